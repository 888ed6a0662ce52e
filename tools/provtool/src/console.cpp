#include "console.h"

#include <langinfo.h>

#include <clocale>
#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <vector>

#include <textconv/textconv.h>

namespace provtool {

namespace {

constexpr uint32_t kUtf8 = 65001;

// The locale's code page, taken once: the console's output page and the page of the arguments.
uint32_t locale_page() {
  static const uint32_t page = [] {
    std::setlocale(LC_CTYPE, "");
    const char* name = nl_langinfo(CODESET);
    const uint32_t value = name ? textconv::get_codepage_value(name) : 0;
    return value ? value : kUtf8;
  }();
  return page;
}

// Converts between the locale's page and UTF-8; the text unchanged when the pages agree or the conversion gives
// nothing.
std::string convert(const std::string& text, uint32_t from, uint32_t to) {
  if (from == to || text.empty()) return text;
  const textconv conv(from, to);
  const size_t size = conv.get_outsize(text.data(), text.size());
  if (size == 0) return text;
  std::vector<char> out(size + 4);
  const size_t n = conv.convert_safe(text.data(), text.size(), out.data(), out.size());
  if (n == 0) return text;
  return std::string(out.data(), n);
}

}  // namespace

int cli_printf(const char* format, ...) {
  va_list args;
  va_start(args, format);
  va_list again;
  va_copy(again, args);
  const int n = std::vsnprintf(nullptr, 0, format, args);
  va_end(args);
  if (n < 0) {
    va_end(again);
    return n;
  }
  std::string text(size_t(n) + 1, '\0');
  std::vsnprintf(text.data(), text.size(), format, again);
  va_end(again);
  text.resize(size_t(n));
  const std::string out = convert(text, kUtf8, locale_page());
  std::fwrite(out.data(), 1, out.size(), stdout);
  return int(out.size());
}

void convert_argv_to_utf8(const char* text, std::string& out) { out = convert(text ? text : "", locale_page(), kUtf8); }

}  // namespace provtool
