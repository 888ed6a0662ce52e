// The timer bound to its parent, the code-page transcoder and the hex converter.
#include <widgetlib/ehexconverter.h>
#include <widgetlib/etimer.h>
#include <widgetlib/etranscoder.h>

#include <textconv/textconv.h>

#include "slot_text.h"

#include <cstring>
#include <vector>

ETimer::ETimer(QObject* parent) : QTimer(parent) {}

ETimer::ETimer(QObject* parent, int msec, const char* slot, bool start) : QTimer(parent) { init(msec, slot, start); }

void ETimer::init(int msec, const char* slot, bool start) {
  if (slot && *slot && parent())
    connect(this, SIGNAL(timeout()), parent(), widgetlib_detail::slotSignature(slot).constData());
  if (start)
    QTimer::start(msec);
  else
    setInterval(msec);
}

ETranscoder::ETranscoder() = default;
ETranscoder::~ETranscoder() = default;

void ETranscoder::setEncoding(codepage_t newPage) {
  std::lock_guard<std::mutex> hold(lock);
  if (newPage == page) return;
  page = newPage;
  converter.reset();
  if (page != kUtf8) converter = std::make_unique<textconv>(page, kUtf8);
}

QString ETranscoder::doTranscode(const char* text, size_t length) {
  std::lock_guard<std::mutex> hold(lock);
  if (!text) return QString();
  if (!converter) return QString::fromUtf8(text, int(length));
  const size_t outSize = converter->get_outsize(text, length);
  if (outSize == 0) return QString::fromUtf8(text, int(length));
  std::vector<char> out(outSize + 1, '\0');  // room for the NUL the converter adds
  const size_t written = converter->convert_safe(text, length, out.data(), out.size());
  return QString::fromUtf8(out.data(), int(strnlen(out.data(), written)));
}

void EHexConverter::string2array(const QString& text, QByteArray& bytes) { bytes = text.toUtf8(); }

int EHexConverter::array2string(const QByteArray& bytes, QString& text, QChar placeholder) {
  text.clear();
  text.reserve(bytes.size());
  int replaced = 0;
  for (char byte : bytes) {
    const QChar c = QChar::fromLatin1(byte);
    if (c.isPrint()) {
      text.append(c);
    } else {
      text.append(placeholder);
      ++replaced;
    }
  }
  return replaced;
}

void EHexConverter::array2hex(const QByteArray& bytes, QString& hex) {
  static const char kDigits[] = "0123456789ABCDEF";
  hex.clear();
  hex.reserve(bytes.size() * 2);
  for (char byte : bytes) {
    const auto b = static_cast<unsigned char>(byte);
    hex.append(QLatin1Char(kDigits[b >> 4]));
    hex.append(QLatin1Char(kDigits[b & 0x0F]));
  }
}

namespace {

int hexValue(QChar c) {
  const ushort u = c.unicode();
  if (u >= '0' && u <= '9') return u - '0';
  if (u >= 'A' && u <= 'F') return u - 'A' + 10;
  if (u >= 'a' && u <= 'f') return u - 'a' + 10;
  return -1;
}

}  // namespace

bool EHexConverter::hex2array(const QString& hex, QByteArray& bytes) {
  if (hex.size() % 2 != 0) return false;
  bytes.clear();
  for (int i = 0; i < hex.size(); i += 2) {
    const int high = hexValue(hex.at(i));
    const int low = hexValue(hex.at(i + 1));
    if (high < 0 || low < 0) return false;
    bytes.append(static_cast<char>((high << 4) | low));
  }
  return true;
}
