// Formatting of catalogue texts with typed attributes and with printf arguments.
#include "format.h"

#include "escape.h"
#include "text_helpers.h"

#include <derkit/pki_alg.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <span>

#include <wire/hex.h>

namespace elog {

void text_buffer_t::reserve(size_t need) {
  if (need <= capacity_) return;
  const size_t capacity = need / 4096 * 4096 + 4096;
  std::unique_ptr<char[]> bigger(new char[capacity]);
  std::memcpy(bigger.get(), data_, size_);
  heap_ = std::move(bigger);
  data_ = heap_.get();
  capacity_ = capacity;
}

bool needs_escape(const char* data, size_t n) { return has_control(data, n); }

std::string caller_text(std::string_view text) { return escaped(text.data(), text.size(), escape_t::full); }

void append_escaped(text_buffer_t& out, const char* data, size_t n) {
  escape_each(data, n, [&out](const char* p, size_t k) { out.append(p, k); });
}

namespace {

bool is_conversion(char c) {
  switch (c) {
    case '%':
    case 'X':
    case 'd':
    case 'i':
    case 'o':
    case 's':
    case 'u':
    case 'x':
      return true;
    default:
      return false;
  }
}

// The value of an integer attribute; shorter data is zero-extended, longer data is cut.
uint64_t attr_integer(const message_t::attr_t& a, size_t width) {
  uint64_t v = 0;
  std::memcpy(&v, a.bytes(), a.size < width ? static_cast<size_t>(a.size) : width);
  return v;
}

// An integer attribute through its conversion letter (d, i, o, u, x or X): the low 32 bits, or all 64 when wide.
void append_integer(text_buffer_t& out, char letter, uint64_t value, bool wide) {
  char text[32];
  const auto narrow = static_cast<uint32_t>(value);
  const auto full = static_cast<unsigned long long>(value);
  int n = 0;
  switch (letter) {
    case 'd':
    case 'i':
      n = wide ? std::snprintf(text, sizeof text, "%lld", static_cast<long long>(value))
               : std::snprintf(text, sizeof text, "%d", static_cast<int32_t>(narrow));
      break;
    case 'o':
      n = wide ? std::snprintf(text, sizeof text, "%llo", full) : std::snprintf(text, sizeof text, "%o", narrow);
      break;
    case 'u':
      n = wide ? std::snprintf(text, sizeof text, "%llu", full) : std::snprintf(text, sizeof text, "%u", narrow);
      break;
    case 'x':
      n = wide ? std::snprintf(text, sizeof text, "%llx", full) : std::snprintf(text, sizeof text, "%x", narrow);
      break;
    case 'X':
      n = wide ? std::snprintf(text, sizeof text, "%llX", full) : std::snprintf(text, sizeof text, "%X", narrow);
      break;
    default:
      break;
  }
  if (n > 0) out.append(text, static_cast<size_t>(n) < sizeof text ? static_cast<size_t>(n) : sizeof text - 1);
}

void print_attr(text_buffer_t& out, const message_t::attr_t& a, char conversion) {
  const char letter = conversion == 's' ? 'd' : conversion;
  switch (a.type) {
    case message_t::attr_t::TYPE_TEXT:
      append_escaped(out, reinterpret_cast<const char*>(a.bytes()), static_cast<size_t>(a.size));
      break;
    case message_t::attr_t::TYPE_BYTES: {
      const wire::HexCase letters = conversion == 'x' ? wire::HexCase::Lower : wire::HexCase::Upper;
      for (uint64_t i = 0; i < a.size; ++i) {
        char pair[2];
        wire::write_hex(std::span<const uint8_t>(a.bytes() + i, 1), pair, letters);
        out.append(pair, 2);
      }
      break;
    }
    case message_t::attr_t::TYPE_INT32:
    case message_t::attr_t::TYPE_UINT32:
      append_integer(out, letter, attr_integer(a, 4), false);
      break;
    case message_t::attr_t::TYPE_INT64:
    case message_t::attr_t::TYPE_UINT64:
      append_integer(out, letter, attr_integer(a, 8), true);
      break;
    case message_t::attr_t::TYPE_IP4:
    case message_t::attr_t::TYPE_IP4_TEXT: {
      char text[16];
      out.append(ip4_to_str(static_cast<uint32_t>(attr_integer(a, 4)), text));
      break;
    }
    case message_t::attr_t::TYPE_PKI_ALG:
      out.append(PKI_ALG_TO_STR(static_cast<pki_alg_t>(attr_integer(a, 4)), "Unknown"));
      break;
    case message_t::attr_t::TYPE_TIME: {
      time_text_t t;
      out.append(time_format_local(static_cast<int64_t>(attr_integer(a, 8)), t));
      break;
    }
    default:
      break;  // unknown types print nothing but still take their conversion
  }
}

}  // namespace

void format_with_attrs(text_buffer_t& out, const char* text, const std::vector<message_t::attr_t*>& attrs) {
  const size_t length = std::strlen(text);
  if (attrs.empty()) {
    out.append(text, length);
    return;
  }
  size_t next = 0;     // the next attribute to print
  size_t literal = 0;  // start of the literal text not yet copied
  size_t i = 0;
  while (i < length && next < attrs.size()) {
    if (text[i] != '%') {
      ++i;
      continue;
    }
    size_t j = i + 1;
    if (j < length && text[j] == 'l') ++j;
    if (j >= length || !is_conversion(text[j])) {
      i = j;  // not a conversion: the '%' stays as literal text
      continue;
    }
    out.append(text + literal, i - literal);
    if (text[j] == '%')
      out.append('%');
    else
      print_attr(out, *attrs[next++], text[j]);
    literal = i = j + 1;
  }
  out.append(text + literal, length - literal);
}

namespace {

// Output into a fixed buffer that counts what it could not keep.
struct fixed_out_t {
  char* data;
  size_t capacity;  // including the terminator
  size_t size = 0;

  size_t room() const { return size < capacity ? capacity - size : 0; }
  void put(const char* p, size_t n) {
    const size_t space = room() ? room() - 1 : 0;  // one byte stays for the terminator
    const size_t keep = n < space ? n : space;
    std::memcpy(data + size, p, keep);
    size += keep;
  }
  void terminate() {
    if (capacity) data[size < capacity ? size : capacity - 1] = 0;
  }
};

// One conversion through snprintf straight into the remaining room, with the '*' values it takes.
// This is a printf of its own: the directive is one conversion cut from the caller's format (a catalogue text, or
// one g++ checked at a format_printf_escaped call), given the length modifier of the value read for it.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
template <class T>
void put_with_stars(fixed_out_t& out, const std::string& directive, int stars, int a, int b, T value) {
  if (out.room() <= 1) return;
  int n = 0;
  if (stars == 0)
    n = std::snprintf(out.data + out.size, out.room(), directive.c_str(), value);
  else if (stars == 1)
    n = std::snprintf(out.data + out.size, out.room(), directive.c_str(), a, value);
  else
    n = std::snprintf(out.data + out.size, out.room(), directive.c_str(), a, b, value);
  if (n > 0) out.size += static_cast<size_t>(n) < out.room() ? static_cast<size_t>(n) : out.room() - 1;
}
#pragma GCC diagnostic pop

}  // namespace

size_t vformat_printf_escaped(char* buffer, size_t capacity, const char* format, va_list args) {
  fixed_out_t out{buffer, capacity};
  va_list ap;
  va_copy(ap, args);
  const char* p = format;
  while (*p) {
    const char* percent = std::strchr(p, '%');
    if (!percent) {
      out.put(p, std::strlen(p));
      break;
    }
    out.put(p, static_cast<size_t>(percent - p));
    const char* q = percent + 1;
    if (*q == '%') {
      out.put("%", 1);
      p = q + 1;
      continue;
    }
    std::string directive = "%";
    int stars = 0;
    int star[2] = {0, 0};
    while (*q && std::strchr("-+ #0'", *q)) directive += *q++;
    if (*q == '*') {
      star[stars++] = va_arg(ap, int);
      directive += *q++;
    } else {
      while (*q >= '0' && *q <= '9') directive += *q++;
    }
    if (*q == '.') {
      directive += *q++;
      if (*q == '*') {
        star[stars++] = va_arg(ap, int);
        directive += *q++;
      } else {
        while (*q >= '0' && *q <= '9') directive += *q++;
      }
    }
    std::string length;
    while (*q && std::strchr("hlLqjzt", *q)) length += *q++;
    const char c = *q;
    if (!c) {  // a '%' at the end: copy it as text
      out.put(percent, static_cast<size_t>(q - percent));
      break;
    }
    p = q + 1;
    switch (c) {
      case 'd':
      case 'i': {
        directive += "lld";
        long long v;
        if (length == "ll" || length == "q" || length == "j" || length == "L")
          v = va_arg(ap, long long);
        else if (length == "l" || length == "z" || length == "t")
          v = va_arg(ap, long);
        else if (length == "hh")
          v = static_cast<signed char>(va_arg(ap, int));
        else if (length == "h")
          v = static_cast<short>(va_arg(ap, int));
        else
          v = va_arg(ap, int);
        put_with_stars(out, directive, stars, star[0], star[1], v);
        break;
      }
      case 'u':
      case 'o':
      case 'x':
      case 'X': {
        directive += "ll";
        directive += c;
        unsigned long long v;
        if (length == "ll" || length == "q" || length == "j" || length == "L")
          v = va_arg(ap, unsigned long long);
        else if (length == "l" || length == "z" || length == "t")
          v = va_arg(ap, unsigned long);
        else if (length == "hh")
          v = static_cast<unsigned char>(va_arg(ap, unsigned));
        else if (length == "h")
          v = static_cast<unsigned short>(va_arg(ap, unsigned));
        else
          v = va_arg(ap, unsigned);
        put_with_stars(out, directive, stars, star[0], star[1], v);
        break;
      }
      case 'c': {
        const char ch = static_cast<char>(va_arg(ap, int));
        if (control_length(&ch, 1, 0)) {  // printed as its escape, through %s so width and flags still apply
          const std::string shown = escaped(&ch, 1);
          directive += 's';
          put_with_stars(out, directive, stars, star[0], star[1], shown.c_str());
        } else {
          directive += 'c';
          put_with_stars(out, directive, stars, star[0], star[1], static_cast<int>(static_cast<unsigned char>(ch)));
        }
        break;
      }
      case 'e':
      case 'E':
      case 'f':
      case 'F':
      case 'g':
      case 'G':
      case 'a':
      case 'A': {
        if (length == "L") {
          directive += 'L';
          directive += c;
          put_with_stars(out, directive, stars, star[0], star[1], va_arg(ap, long double));
        } else {
          directive += c;
          put_with_stars(out, directive, stars, star[0], star[1], va_arg(ap, double));
        }
        break;
      }
      case 'p': {
        directive += 'p';
        put_with_stars(out, directive, stars, star[0], star[1], va_arg(ap, void*));
        break;
      }
      case 's': {
        directive += 's';
        if (length == "l") {  // wide texts are not used by the catalogue: print nothing for them
          (void)va_arg(ap, void*);
          break;
        }
        const char* s = va_arg(ap, const char*);
        if (!s) s = "(null)";
        std::string shown;
        if (needs_escape(s, std::strlen(s))) {
          shown = escaped(s, std::strlen(s));
          s = shown.c_str();
        }
        put_with_stars(out, directive, stars, star[0], star[1], s);
        break;
      }
      case 'n':
        (void)va_arg(ap, void*);  // never written through
        break;
      default:  // not a conversion: the text stays as it is
        out.put(percent, static_cast<size_t>(p - percent));
        break;
    }
  }
  va_end(ap);
  out.terminate();
  return out.size;
}

size_t format_printf_escaped(char* out, size_t capacity, const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  const size_t n = vformat_printf_escaped(out, capacity, format, ap);
  va_end(ap);
  return n;
}

}  // namespace elog
