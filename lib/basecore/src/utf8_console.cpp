// Console output of UTF-8 texts. Terminals here speak UTF-8, so the bytes are written as they are:
// no round trip through 16-bit units (which would lose characters outside the BMP) and no wide
// output (which would fix the stream's orientation and break later narrow writes to it).
#include <basecore/utf8.h>

#include <cstring>
#include <memory>

namespace {

constexpr size_t kFormatBufferSize = 32769;

}  // namespace

void utf8printf_s(FILE* stream, const char* begin, const char* end) {
  if (!stream || !begin || begin >= end || !*begin) return;
  const void* nul = std::memchr(begin, 0, static_cast<size_t>(end - begin));
  const char* stop = nul ? static_cast<const char*>(nul) : end;
  std::fwrite(begin, 1, static_cast<size_t>(stop - begin), stream);
}

void utf8printf_s(FILE* stream, const char* text) {
  if (!text || !*text) return;
  utf8printf_s(stream, text, text + std::strlen(text));
}

void utf8printf_va(FILE* stream, const char* format, va_list args) {
  if (!format) return;
  // One buffer per thread, so printing from two threads at once is safe.
  thread_local std::unique_ptr<char[]> buffer;
  if (!buffer) buffer.reset(new char[kFormatBufferSize]);
  int n = std::vsnprintf(buffer.get(), kFormatBufferSize, format, args);
  if (n <= 0) return;
  size_t len = static_cast<size_t>(n) < kFormatBufferSize ? static_cast<size_t>(n) : kFormatBufferSize - 1;
  utf8printf_s(stream, buffer.get(), buffer.get() + len);
}

void utf8printf(const char* format, ...) {
  va_list args;
  va_start(args, format);
  utf8printf_va(stdout, format, args);
  va_end(args);
}

void utf8printf(FILE* stream, const char* format, ...) {
  va_list args;
  va_start(args, format);
  utf8printf_va(stream, format, args);
  va_end(args);
}
