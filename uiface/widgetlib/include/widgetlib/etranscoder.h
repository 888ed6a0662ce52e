// Byte text in a selectable code page turned into QString; one object may be shared by threads.
#pragma once

#include <widgetlib/export.h>

#include <QString>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>

class textconv;

using codepage_t = uint32_t;  // Windows code-page numbers: 65001 UTF-8, 1251, 866, 20866 KOI8-R

class WIDGETLIB_API ETranscoder {
public:
  static constexpr codepage_t kUtf8 = 65001;

  ETranscoder();
  ~ETranscoder();
  ETranscoder(const ETranscoder&) = delete;
  ETranscoder& operator=(const ETranscoder&) = delete;

  void setCodePage(codepage_t codePage) { setEncoding(codePage); }
  QString toUnicode(const char* text, size_t length) { return doTranscode(text, length); }

private:
  void setEncoding(codepage_t newPage);
  QString doTranscode(const char* text, size_t length);

  std::mutex lock;
  std::unique_ptr<textconv> converter;  // none while the page is UTF-8
  codepage_t page = kUtf8;
};
