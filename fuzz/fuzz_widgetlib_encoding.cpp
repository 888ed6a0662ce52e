// The encoding declarations that the code editor and the policy text editor read from the first bytes of a file:
// the input is the file. A name found must lie inside the input; the header length stays within it.
#include <widgetlib/ecodeeditor.h>

#include <QByteArray>
#include <QString>

#include <climits>
#include <cstdlib>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > INT_MAX) return 0;
  // A copy of exactly the input's size, so that a read past its end is caught.
  std::vector<char> bytes(data, data + size);
  const char* text = bytes.empty() ? nullptr : bytes.data();
  const int length = int(size);
  int header = -1;
  const QString code = ECodeEditor::detectEncoding(text, length, &header);
  if (header < 0 || header > length) std::abort();
  if (code.size() > length && code != QStringLiteral("Windows-1251")) std::abort();  // at most one character a byte
  const QString fallback = QStringLiteral("fallback");
  const QString policy = ELSPTextEdit::detectEncoding(text, length, fallback);
  if (policy != fallback) {
    if (policy.isEmpty() || policy.size() > length) std::abort();
    for (QChar c : policy) {
      if (!(c.isLetterOrNumber() || c == QLatin1Char('-') || c == QLatin1Char('_')) || c.unicode() > 0x7f) std::abort();
    }
  }
  return 0;
}
