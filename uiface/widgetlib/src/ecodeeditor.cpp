// The code editor and the policy text editor: encoding declarations, decoding for display, encoding for saving.
#include <widgetlib/ecodeeditor.h>
#include <widgetlib/emessage.h>
#include <widgetlib/eutils.h>
#include <widgetlib/texts.h>

#include <basecore/bag.h>
#include <basecore/ttt.h>
#include <basecore/utf8file.h>

#include <QAbstractTextDocumentLayout>
#include <QScrollBar>
#include <QTextBlock>
#include <QTextCodec>

#include <algorithm>
#include <cstring>
#include <new>
#include <string>

namespace {

const QString kNoDeclaration = QStringLiteral("Windows-1251");

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\0'; }

bool endsLine(char c) { return c == '\r' || c == '\n' || c == '\0'; }

QTextCodec* codecFor(const QString& name) {
  if (name.isEmpty()) return nullptr;
  return QTextCodec::codecForName(name.toUtf8());
}

// The first occurrence of the needle in [from, end), or end.
int findIn(const char* raw, int from, int end, const char* needle) {
  const int length = int(std::strlen(needle));
  for (int i = from; i + length <= end; ++i) {
    if (std::memcmp(raw + i, needle, size_t(length)) == 0) return i;
  }
  return end;
}

int unitOf(char c) { return static_cast<unsigned char>(c); }
int unitOf(QChar c) { return c.unicode(); }

// The line end that saving writes between the lines: the commonest of CR LF, LF and a lone CR in the text it came
// from, so that a file with one kind round-trips and a mixed one keeps the kind most of its lines have (LF, this
// editor's own, on a tie or with no line end at all). The document keeps no line ends of its own: loading turns
// each of them into a block break.
template <class Unit>
QString lineEndOf(const Unit* text, int size) {
  int crlf = 0, lf = 0, cr = 0;
  for (int i = 0; i < size; ++i) {
    const int unit = unitOf(text[i]);
    if (unit == '\n') {
      ++lf;
    } else if (unit == '\r') {
      if (i + 1 < size && unitOf(text[i + 1]) == '\n') {
        ++crlf;
        ++i;
      } else {
        ++cr;
      }
    }
  }
  if (crlf > lf && crlf >= cr) return QStringLiteral("\r\n");
  if (cr > lf && cr > crlf) return QStringLiteral("\r");
  return QStringLiteral("\n");
}

// The text as a save writes it. The raw text, not toPlainText(): that one turns a no-break space into a space and a
// line separator (U+2028) into a line end, bytes the user never touched. Only the block breaks become line ends.
QString textWithLineEnds(const QTextDocument* document, const QString& lineEnd) {
  QString text = document->toRawText();
  text.replace(QChar::ParagraphSeparator, lineEnd);
  return text;
}

// Runs the busy cursor for one scope.
class WaitCursor {
public:
  WaitCursor() { EUtils::waitCursor(true); }
  ~WaitCursor() { EUtils::waitCursor(false); }
  WaitCursor(const WaitCursor&) = delete;
  WaitCursor& operator=(const WaitCursor&) = delete;
};

// Runs one file step: a failure that the foundation reports, or running out of memory, is shown and gives false.
template <class Step>
bool reportFailures(QWidget* widget, Step step) {
  try {
    step();
    return true;
  } catch (const TTT& error) {
    EMessage::erro(widget, error);
  } catch (const std::bad_alloc& error) {
    EMessage::erro(widget, error);  // "Not enough memory"
  }
  return false;
}

// The whole file, refused above the limit.
std::string loadFile(const QString& path, unsigned long long limit) {
  std::string raw;
  (void)UTF8File::load(path.toUtf8().constData(), raw, limit);  // the size is raw.size()
  return raw;
}

// Replaces the file whole, or leaves it as it was.
void saveFile(const QString& path, const QByteArray& bytes) {
  UTF8File::safe_save(path.toUtf8().constData(), std::string(bytes.constData(), size_t(bytes.size())));
}

}  // namespace

ECodeEditor::ECodeEditor(bool withShortcuts) : EPlainTextEdit(withShortcuts) {
  connect(document(), &QTextDocument::contentsChange, this, &ECodeEditor::onContentsChange);
}

QString ECodeEditor::detectEncoding(const char* raw, int size, int* headerLength, int* headerStart) {
  int unused = 0, unusedStart = 0;
  int& header = headerLength ? *headerLength : unused;
  int& start = headerStart ? *headerStart : unusedStart;
  header = 0;
  start = 0;
  if (raw == nullptr || size <= 0) return kNoDeclaration;
  int p = 0;
  while (p < size && isBlank(raw[p])) ++p;
  start = p;
  if (p == size) return kNoDeclaration;
  int end = p;
  while (end < size && !endsLine(raw[end])) ++end;
  header = end - p;
  if (raw[p] == '#') {
    const char* marker = "encoding:";
    int i = findIn(raw, p, end, marker);
    if (i == end) return kNoDeclaration;
    i += int(std::strlen(marker));
    while (i < end && isBlank(raw[i])) ++i;
    if (i >= end) return kNoDeclaration;
    int valueEnd = i;
    while (valueEnd < end && !isBlank(raw[valueEnd])) ++valueEnd;
    return QString::fromUtf8(raw + i, valueEnd - i);
  }
  if (end - p >= 6 && std::memcmp(raw + p, "<?xml ", 6) == 0) {
    const char* marker = "encoding=\"";
    int i = findIn(raw, p, end, marker);
    if (i == end) return kNoDeclaration;
    i += int(std::strlen(marker));
    if (i >= end) return kNoDeclaration;
    int close = i;
    while (close < end && raw[close] != '"') ++close;
    if (close == end) return kNoDeclaration;
    return QString::fromUtf8(raw + i, close - i);
  }
  return kNoDeclaration;
}

void ECodeEditor::onContentsChange(int position, int charsRemoved, int charsAdded) {
  if (charsRemoved == 0 && charsAdded == 0) return;
  edited = true;
  // The header is counted in bytes from the start of the text, which are never fewer than the document positions
  // they span: an edit at or before the end of the first non-blank line is always looked at.
  if (position > headerStart + headerLength) return;
  const QByteArray utf8 = textWithLineEnds(document(), lineEnd).toUtf8();
  const QString now = detectEncoding(utf8.constData(), int(utf8.size()), &headerLength, &headerStart);
  if (now != detectedEncoding) {
    detectedEncoding = now;
    emit saveWithEncodingChanged();
  }
}

void ECodeEditor::setText(const char* raw, int size) {
  if (raw == nullptr || size < 0) size = 0;
  bytes = QByteArray(raw ? raw : "", size);
  lineEnd = lineEndOf(bytes.constData(), size);
  detectedEncoding = detectEncoding(bytes.constData(), size, &headerLength, &headerStart);
  if (!forced) encoding = detectedEncoding;
  QString display;
  if (QTextCodec* codec = codecFor(encoding)) {
    display = codec->toUnicode(bytes);
  } else {
    encoding = QStringLiteral("Unknown encoding, using UTF-8 to open");
    forced = false;
    display = QString::fromUtf8(bytes);
  }
  EPlainTextEdit::setText(display);
  edited = false;
}

void ECodeEditor::setText(const QString& text) {
  lineEnd = lineEndOf(text.constData(), int(text.size()));
  bytes = text.toUtf8();
  detectedEncoding = detectEncoding(bytes.constData(), int(bytes.size()), &headerLength, &headerStart);
  if (!forced) encoding = detectedEncoding;
  if (QTextCodec* codec = codecFor(encoding)) {
    bytes = codec->fromUnicode(text);
  } else {
    encoding = QStringLiteral("Unknown encoding, using UTF-8 to open");
    forced = false;
  }
  EPlainTextEdit::setText(text);
  edited = false;
}

const QByteArray& ECodeEditor::getTextRef() {
  encoding = detectedEncoding;
  forced = false;
  // Unedited, the text is saved as the bytes it came from: decoding and encoding again would change what the codec
  // cannot map back, and whatever encoding the display was switched to.
  if (!edited) {
    if (codecFor(encoding) == nullptr) encoding = QStringLiteral("Unknown encoding, using UTF-8 to save");
    return bytes;
  }
  const QString text = textWithLineEnds(document(), lineEnd);
  bytes = text.toUtf8();
  detectedEncoding = detectEncoding(bytes.constData(), int(bytes.size()), &headerLength, &headerStart);
  encoding = detectedEncoding;
  if (QTextCodec* codec = codecFor(encoding)) {
    bytes = codec->fromUnicode(text);
  } else {
    encoding = QStringLiteral("Unknown encoding, using UTF-8 to save");
  }
  edited = false;  // the bytes are the text's again
  return bytes;
}

void ECodeEditor::getText(QByteArray& out) { out = getTextRef(); }

void ECodeEditor::setEncoding(const QString& name) {
  const int horizontal = horizontalScrollBar() ? horizontalScrollBar()->value() : 0;
  const int vertical = verticalScrollBar() ? verticalScrollBar()->value() : 0;
  if (!name.isEmpty()) {
    encoding = name;
    forced = true;
  } else {
    encoding = detectedEncoding;
    forced = false;
  }
  if (QTextCodec* codec = codecFor(encoding)) {
    EPlainTextEdit::setText(codec->toUnicode(bytes));
  } else {
    encoding = QStringLiteral("Unknown encoding, using UTF-8");
    forced = false;
    EPlainTextEdit::setText(QString::fromUtf8(bytes.constData()));  // up to the first NUL byte
  }
  edited = false;  // another view of the same bytes
  if (verticalScrollBar()) verticalScrollBar()->setValue(vertical);
  if (horizontalScrollBar()) {
    // The width of the text is known once its lines are laid out: lay out a screenful from the top line.
    const int lines = viewport()->height() / std::max(fontMetrics().lineSpacing(), 1) + 1;
    QTextBlock block = document()->findBlockByNumber(vertical);
    for (int i = 0; i < lines && block.isValid(); ++i, block = block.next()) {
      (void)document()->documentLayout()->blockBoundingRect(block);  // lays the block out
    }
    horizontalScrollBar()->setValue(horizontal);
  }
}

void ECodeEditor::setSynchronizedWithDB(bool flag) {
  synchronized = flag;
  if (flag) document()->setModified(false);
}

// The text is replaced only once the file has been read: a file that cannot be read leaves the text as it was.
bool ECodeEditor::loadFromFile(const QString& path) {
  return reportFailures(this, [&] {
    const std::string raw = loadFile(path, kFileLimit);
    setText(raw.data(), int(raw.size()));
  });
}

bool ECodeEditor::saveToFile(const QString& path) {
  return reportFailures(this, [&] {
    saveFile(path, getTextRef());
    document()->setModified(false);
  });
}

const QString ELSPTextEdit::defaultEncodingForLSP = QStringLiteral("Windows-1251");
const QString ELSPTextEdit::defaultEncodingForFile = QStringLiteral("utf-8");
const QString ELSPTextEdit::defaultEncodingForCustomLSP = QStringLiteral("utf-8");
const QString ELSPTextEdit::defaultEncodingForCertificate = QStringLiteral("utf-8");
const QString ELSPTextEdit::defaultEncodingForDescriptor = QStringLiteral("utf-8");

ELSPTextEdit::ELSPTextEdit(bool withShortcuts) : EPlainTextEdit(withShortcuts) {}

QString ELSPTextEdit::detectEncoding(const char* raw, int size, const QString& defaultEncoding) {
  if (raw == nullptr || size < 10) return defaultEncoding;
  auto byte = [raw](int i) { return static_cast<unsigned char>(raw[i]); };
  int i = 0;
  if (raw[0] == '#') {
    i = 1;
    while (i < size && byte(i) <= 32) ++i;
    if (i == size) return defaultEncoding;
    if (size - i < 8 || std::memcmp(raw + i, "encoding", 8) != 0) return defaultEncoding;
    i += 8;
    if (i == size) return defaultEncoding;
    while (i < size && (byte(i) < 32 || raw[i] == ' ' || raw[i] == ':' || raw[i] == '=')) ++i;
    if (i == size) return defaultEncoding;
  } else {
    if (std::memcmp(raw, "<?xml", 5) != 0) return defaultEncoding;
    i = 5;
    while (true) {
      if (size - i < 8) return defaultEncoding;
      if (raw[i] == '>') return defaultEncoding;
      if (std::memcmp(raw + i, "encoding", 8) == 0) break;
      ++i;
    }
    i += 8;
    while (i < size && (byte(i) < 32 || raw[i] == ' ' || raw[i] == '"' || raw[i] == '=')) ++i;
    if (i == size) return defaultEncoding;
  }
  int end = i;
  while (end < size) {
    const char c = raw[end];
    const bool nameByte =
        c == '-' || c == '_' || (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
    if (!nameByte) break;
    ++end;
  }
  if (end == i) return defaultEncoding;
  return QString::fromLatin1(raw + i, end - i);
}

void ELSPTextEdit::setText(const QString& text) {
  lineEnd = lineEndOf(text.constData(), int(text.size()));
  EPlainTextEdit::setText(text);
}

void ELSPTextEdit::setText(const char* raw, int size, const QString& defaultEncoding) {
  if (raw == nullptr || size < 0) size = 0;
  lineEnd = lineEndOf(raw, size);
  const QString name = detectEncoding(raw, size, defaultEncoding);
  QString display;
  if (QTextCodec* codec = codecFor(name)) {
    display = codec->toUnicode(raw, size);
  } else {
    display = QString::fromUtf8(raw, size);
  }
  EPlainTextEdit::setText(display);
}

void ELSPTextEdit::setText(const QByteArray& raw, const QString& defaultEncoding) {
  if (raw.isEmpty()) {
    setText(QString());
  } else {
    setText(raw.constData(), int(raw.size()), defaultEncoding);
  }
}

void ELSPTextEdit::setText(const Bag& raw, const QString& defaultEncoding) {
  if (raw.getSize() <= 0) {
    setText(QString());
  } else {
    setText(raw.getData(), raw.getSize(), defaultEncoding);
  }
}

void ELSPTextEdit::getText(const QString& text, QByteArray& out, const QString& defaultEncoding) {
  const QByteArray latin1 = text.toLatin1();
  const QString name = detectEncoding(latin1.constData(), int(latin1.size()), defaultEncoding);
  if (QTextCodec* codec = codecFor(name)) {
    out = codec->fromUnicode(text);
  } else {
    out = text.toUtf8();
  }
}

void ELSPTextEdit::getText(QByteArray& out, const QString& defaultEncoding) const {
  getText(textWithLineEnds(document(), lineEnd), out, defaultEncoding);
}

bool ELSPTextEdit::loadFromFile(const QString& path, const QString& defaultEncoding) {
  const WaitCursor busy;
  return reportFailures(this, [&] {
    const std::string raw = loadFile(path, kFileLimit);
    if (!raw.empty()) setText(raw.data(), int(raw.size()), defaultEncoding);
  });
}

bool ELSPTextEdit::saveToFile(const QString& path, const QString& defaultEncoding) {
  const WaitCursor busy;
  return reportFailures(this, [&] {
    QByteArray raw;
    getText(raw, defaultEncoding);
    saveFile(path, raw);
    document()->setModified(false);
  });
}
