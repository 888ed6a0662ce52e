#include "rng_progress.h"

#include <openssl/crypto.h>

#include <QKeyEvent>
#include <QMouseEvent>

#include <time.h>

namespace {

constexpr int kWidth = 300;
constexpr int kLongestRun = 3;

uint8_t clockByte() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC_RAW, &now);
  return static_cast<uint8_t>(now.tv_nsec & 0xFF);
}

}  // namespace

RngProgressDialog::RngProgressDialog(const QString& title, int byteCount)
    : QProgressDialog(QStringLiteral("Generating random..."), QStringLiteral("Cancel"), 0, byteCount),
      buffer(byteCount > 0 ? byteCount : 0, '\0') {
  setWindowTitle(title);
  setAttribute(Qt::WA_MouseTracking, true);
  setFixedWidth(kWidth);
}

RngProgressDialog::~RngProgressDialog() { OPENSSL_cleanse(buffer.data(), static_cast<size_t>(buffer.size())); }

bool RngProgressDialog::irregular(const uint8_t* previous, uint8_t byte) {
  if (previous && *previous == byte) return false;
  const unsigned bits = previous ? (static_cast<unsigned>(*previous) << 8) | byte : byte;
  const int count = previous ? 16 : 8;
  int run = 0;
  int last = -1;
  for (int i = count - 1; i >= 0; --i) {
    const int bit = static_cast<int>((bits >> i) & 1U);
    run = bit == last ? run + 1 : 1;
    last = bit;
    if (run > kLongestRun) return false;
  }
  return true;
}

bool RngProgressDialog::addSample() { return addSample(clockByte()); }

bool RngProgressDialog::addSample(uint8_t byte) {
  const int i = filled;
  if (i >= buffer.size()) return false;
  auto* bytes = reinterpret_cast<uint8_t*>(buffer.data());
  bytes[i] = byte;
  if (!irregular(i > 0 ? &bytes[i - 1] : nullptr, byte)) return false;
  filled = i + 1;
  setValue(filled);
  return true;
}

void RngProgressDialog::mouseMoveEvent(QMouseEvent* event) {
  QProgressDialog::mouseMoveEvent(event);
  addSample();
}

void RngProgressDialog::keyReleaseEvent(QKeyEvent* event) {
  QProgressDialog::keyReleaseEvent(event);
  const int key = event->key();
  if (key != 0 && key != Qt::Key_unknown && key != lastKey) addSample();
  lastKey = key;
}
