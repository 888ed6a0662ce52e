// Text of the console helpers: output and arguments in the locale's codeset, and widths of UTF-8 text.
#include <uilogic/console.h>

#include <textconv/textconv.h>

#include <langinfo.h>

#include <clocale>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <vector>

namespace {

constexpr uint32_t kUtf8 = 65001;

// The terminal's code page, read once from the locale of the environment (0: unknown, text stays UTF-8).
uint32_t consoleCodepage() {
  static std::once_flag once;
  static uint32_t codepage = 0;
  std::call_once(once, [] {
    std::setlocale(LC_CTYPE, "");
    codepage = textconv::get_codepage_value(nl_langinfo(CODESET));
  });
  return codepage;
}

// `text` converted from `from` to `to`; false when the pages are the same or unknown, or the text does not convert.
bool convert(uint32_t from, uint32_t to, const std::string& text, std::string& out) {
  if (from == 0 || to == 0 || from == to || text.empty()) return false;
  const textconv converter(from, to);
  const size_t size = converter.get_outsize(text.data(), text.size());
  if (size == 0) return false;
  std::vector<char> buffer(size + 1);
  const size_t written = converter.convert_safe(text.data(), text.size(), buffer.data(), buffer.size());
  if (written == 0) return false;
  out.assign(buffer.data(), written);
  return true;
}

bool format(std::string& out, const char* fmt, va_list args) {
  va_list copy;
  va_copy(copy, args);
  const int length = std::vsnprintf(nullptr, 0, fmt, copy);
  va_end(copy);
  if (length <= 0) return false;
  out.resize(static_cast<size_t>(length) + 1);
  std::vsnprintf(out.data(), out.size(), fmt, args);
  out.resize(static_cast<size_t>(length));
  return true;
}

// Bytes of the character that starts at `p` (not at the terminator).
size_t characterBytes(const unsigned char* p) {
  const unsigned char lead = p[0];
  size_t n = 4;
  if (lead < 0xC0 || lead >= 0xF8)  // ASCII, or a byte that cannot start a character
    n = 1;
  else if ((lead & 0x20) == 0)
    n = 2;
  else if ((lead & 0x10) == 0)
    n = 3;
  for (size_t i = 1; i < n; ++i)
    if (p[i] == 0) return i;
  return n;
}

}  // namespace

int cli_printf(const char* fmt, ...) {
  std::string text;
  va_list args;
  va_start(args, fmt);
  const bool formatted = format(text, fmt, args);
  va_end(args);
  if (!formatted) return 0;
  std::string converted;
  const std::string& shown = convert(kUtf8, consoleCodepage(), text, converted) ? converted : text;
  const int written = std::printf("%s", shown.c_str());
  return written > 0 ? written : 0;
}

int cli_sprintf(std::string* out, const char* fmt, ...) {
  std::string text;
  va_list args;
  va_start(args, fmt);
  const bool formatted = format(text, fmt, args);
  va_end(args);
  if (!formatted || !out) return 0;
  const uint32_t codepage = consoleCodepage();
  if (codepage == 0 || codepage == kUtf8) {
    *out = text;
    return static_cast<int>(out->size());
  }
  std::string converted;
  if (!convert(kUtf8, codepage, text, converted)) return 0;
  *out = converted;
  return static_cast<int>(out->size());
}

void convert_argv_to_utf8(const char* arg, std::string& out) {
  const std::string text = arg ? arg : "";
  if (!convert(consoleCodepage(), kUtf8, text, out)) out = text;
}

int get_utf8_strlen(const char* text) {
  if (!text) return 0;
  int count = 0;
  for (auto* p = reinterpret_cast<const unsigned char*>(text); *p; p += characterBytes(p)) ++count;
  return count;
}

void pad_utf8_string(std::string& text, int width) {
  const int blanks = width - get_utf8_strlen(text.c_str());
  if (blanks > 0) text.append(static_cast<size_t>(blanks), ' ');
}

void cli_print_progress(double fraction) {
  constexpr int kWidth = 60;
  // Outside 0..1 the bar stays within its columns; the percentage shows what was given.
  const int filled = fraction <= 0 ? 0 : fraction >= 1 ? kWidth : static_cast<int>(fraction * kWidth);
  const int percent = static_cast<int>(fraction * 100);
  const std::string bar =
      std::string(static_cast<size_t>(filled), '=') + std::string(static_cast<size_t>(kWidth - filled), ' ');
  std::printf("\r%3d%% [%s]", percent, bar.c_str());
  std::fflush(stdout);
}
