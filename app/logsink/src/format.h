#pragma once
// Formatting of catalogue texts: with TLogMessage attributes (the event log's own conversion scanner) and with
// printf arguments. Values that come from outside have their control characters shown as text (see escape.h), so
// they cannot forge log lines or records; the catalogue's own continuation sequences are left alone.
#include <logsink/message.h>

#include <cstdarg>
#include <cstddef>
#include <cstring>
#include <memory>
#include <vector>

namespace elog {

// A text buffer with 4096 bytes in place; when more room is needed it moves to the heap, sized to the need rounded
// down to a multiple of 4096 plus 4096.
class text_buffer_t {
public:
  text_buffer_t() = default;
  text_buffer_t(const text_buffer_t&) = delete;
  text_buffer_t& operator=(const text_buffer_t&) = delete;

  void append(const char* data, size_t n) {
    if (n == 0) return;
    reserve(size_ + n);
    std::memcpy(data_ + size_, data, n);
    size_ += n;
  }
  void append(char c) { append(&c, 1); }
  void append(const char* text) { append(text, std::strlen(text)); }
  const char* data() const { return data_; }
  size_t size() const { return size_; }

private:
  void reserve(size_t need);

  char local_[4096];
  std::unique_ptr<char[]> heap_;
  char* data_ = local_;
  size_t size_ = 0;
  size_t capacity_ = sizeof local_;
};

// Appends the bytes with every control character shown as text (escape.h).
void append_escaped(text_buffer_t& out, const char* data, size_t n);
// True when the bytes hold a control character.
bool needs_escape(const char* data, size_t n);

// The catalogue text formatted with the attributes (see TLogMessage).
void format_with_attrs(text_buffer_t& out, const char* text, const std::vector<message_t::attr_t*>& attrs);

// printf into a fixed buffer of `capacity` bytes (cut, always terminated), with the control characters of %s and
// %c arguments escaped. Returns the bytes written (at most capacity - 1). %n is never honoured.
size_t vformat_printf_escaped(char* out, size_t capacity, const char* format, va_list args);
size_t format_printf_escaped(char* out, size_t capacity, const char* format, ...) __attribute__((format(printf, 3, 4)));

// The text logged in place of a message whose id is not in the catalogue.
inline constexpr const char* kUnknownIdText = "Message id %u is not in the catalogue";

}  // namespace elog
