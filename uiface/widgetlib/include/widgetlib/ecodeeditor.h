// Editors of byte texts that declare their character encoding in their first bytes: the code editor (a "#" line
// with "encoding:" or an XML declaration) and the policy text editor (a stricter declaration at the very start,
// with a fallback encoding chosen by the caller).
#pragma once

#include <widgetlib/eplaintextedit.h>
#include <widgetlib/export.h>

#include <QByteArray>
#include <QString>

class Bag;

class WIDGETLIB_API ECodeEditor : public EPlainTextEdit {
  Q_OBJECT

public:
  static constexpr unsigned long long kFileLimit = 1073741824;

  explicit ECodeEditor(bool withShortcuts);

  // The declared encoding ("Windows-1251" when there is none); headerLength (may be null) receives the length of
  // the first non-blank line, headerStart (may be null) the offset where that line starts.
  static QString detectEncoding(const char* data, int size, int* headerLength, int* headerStart = nullptr);

  void setText(const char* data, int size);
  void setText(const QString& text);
  // The bytes a save writes: the bytes it was given while the text is unedited, else the text with the line ends
  // it came with, encoded with the encoding that it declares now.
  const QByteArray& getTextRef();
  using EPlainTextEdit::getText;
  void getText(QByteArray& out);
  // An empty name goes back to the declared encoding.
  void setEncoding(const QString& name);
  const QString& getEncoding() const { return encoding; }
  const QString& getDetectedEncoding() const { return detectedEncoding; }
  bool isSynchronizedWithDB() const { return synchronized; }
  void setSynchronizedWithDB(bool flag);
  bool loadFromFile(const QString& path);
  bool saveToFile(const QString& path);

signals:
  void saveWithEncodingChanged();

private slots:
  void onContentsChange(int position, int charsRemoved, int charsAdded);

private:
  QString detectedEncoding;
  QString encoding;
  QByteArray bytes;
  QString lineEnd = QStringLiteral("\n");
  int headerStart = 0;
  int headerLength = 0;
  bool synchronized = true;
  bool forced = false;
  bool edited = false;
};

class WIDGETLIB_API ELSPTextEdit : public EPlainTextEdit {
public:
  static constexpr unsigned long long kFileLimit = 100000000;

  static const QString defaultEncodingForLSP;
  static const QString defaultEncodingForFile;
  static const QString defaultEncodingForCustomLSP;
  static const QString defaultEncodingForCertificate;
  static const QString defaultEncodingForDescriptor;

  explicit ELSPTextEdit(bool withShortcuts);

  static QString detectEncoding(const char* data, int size, const QString& defaultEncoding);

  void setText(const QString& text);
  void setText(const char* data, int size, const QString& defaultEncoding);
  void setText(const QByteArray& data, const QString& defaultEncoding);
  void setText(const Bag& data, const QString& defaultEncoding);
  using EPlainTextEdit::getText;
  static void getText(const QString& text, QByteArray& out, const QString& defaultEncoding);
  // The bytes a save writes: the text with the line ends it came with, in the encoding it declares.
  void getText(QByteArray& out, const QString& defaultEncoding) const;
  bool loadFromFile(const QString& path, const QString& defaultEncoding);
  bool saveToFile(const QString& path, const QString& defaultEncoding);

private:
  QString lineEnd = QStringLiteral("\n");
};
