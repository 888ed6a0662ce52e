// The progress dialog that gathers a token generator's seed from the user's own mouse and keyboard timing: one
// byte of a fine clock per mouse move or key release, kept only when it looks irregular enough.
#pragma once

#include <QByteArray>
#include <QProgressDialog>

#include <cstdint>

class RngProgressDialog : public QProgressDialog {
  Q_OBJECT

public:
  RngProgressDialog(const QString& title, int byteCount);
  ~RngProgressDialog() override;
  RngProgressDialog(const RngProgressDialog&) = delete;
  RngProgressDialog& operator=(const RngProgressDialog&) = delete;

  // Takes the low byte of the clock as the next sample; true when it was kept.
  virtual bool addSample();
  // The same with a given byte.
  bool addSample(uint8_t byte);
  // The bytes gathered; complete once the progress reached the maximum.
  const QByteArray& samples() const { return buffer; }
  // Every byte was gathered (the dialog then resets and closes itself).
  bool complete() const { return filled == buffer.size(); }

  // Whether `byte` may follow `previous` (or stand first when there is none): it differs from it, and the bits of
  // both, read from the first byte's top bit to the last one's lowest, never hold four equal bits in a row.
  static bool irregular(const uint8_t* previous, uint8_t byte);

protected:
  void mouseMoveEvent(QMouseEvent* event) override;
  void keyReleaseEvent(QKeyEvent* event) override;

private:
  QByteArray buffer;
  int lastKey = 0;
  int filled = 0;  // the progress, kept past the dialog's own reset at the end
};
