/*
 * Decodes log bytes in two stages: a converter turns them from the chosen code page into UTF-8,
 * and utf8_text makes the string. No converter exists while the page is UTF-8, so the bytes then
 * go straight to the second stage.
 */
#include "log_text_codec.h"

#include <textconv/textconv.h>

#include <cstring>
#include <vector>

LogTextCodec::LogTextCodec() = default;
LogTextCodec::~LogTextCodec() = default;

namespace {

// UTF-8 text of at most length bytes, ending at the first NUL.
QString utf8_text(const char* text, int length) {
  if (!text || length <= 0) return QString();
  const void* end = std::memchr(text, 0, size_t(length));
  const int n = end ? int(static_cast<const char*>(end) - text) : length;
  return QString::fromUtf8(text, n);
}

}  // namespace

QString LogTextCodec::toQString(const char* text, int length) {
  std::lock_guard<std::mutex> hold(lock_);
  if (!converter_ || !text || length <= 0) return utf8_text(text, length);
  const void* end = std::memchr(text, 0, size_t(length));
  const size_t n = end ? size_t(static_cast<const char*>(end) - text) : size_t(length);
  const size_t size = converter_->get_outsize(text, n);
  // A size of zero, like a zero result from the conversion below, counts as failure, and the
  // original bytes are then read as UTF-8, so the line is not lost.
  if (size == 0) return utf8_text(text, length);
  std::vector<char> out(size + 1);
  const size_t written = converter_->convert_safe(text, n, out.data(), out.size());
  if (written == 0) return utf8_text(text, length);
  return utf8_text(out.data(), int(written));
}

void LogTextCodec::setCodePage(int codePage) {
  std::lock_guard<std::mutex> hold(lock_);
  if (codePage == codePage_) return;
  codePage_ = codePage;
  // The old converter goes first, so a switch to UTF-8 leaves none behind.
  converter_.reset();
  if (codePage != kUtf8) converter_ = std::make_unique<textconv>(uint32_t(codePage), uint32_t(kUtf8));
}

int LogTextCodec::codePage() {
  std::lock_guard<std::mutex> hold(lock_);
  return codePage_;
}
