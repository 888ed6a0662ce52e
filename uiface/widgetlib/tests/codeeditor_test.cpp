// The encoding declarations of the code editor and the policy text editor, and their loads and saves against iconv.
#include <widgetlib/ecodeeditor.h>
#include <widgetlib/emessage.h>
#include <widgetlib/esettings.h>

#include "modal.h"
#include "qt_app.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTest>
#include <QTextCodec>
#include <QTextCursor>

#include <string>

namespace {

using widgetlib_test::runCommand;
using widgetlib_test::TempDir;
using widgetlib_test::whenModal;

std::string shellQuote(const std::string& text) { return "'" + text + "'"; }

void writeFile(const std::string& path, const QByteArray& bytes) {
  QFile file(QString::fromStdString(path));
  ASSERT_TRUE(file.open(QIODevice::WriteOnly));
  ASSERT_EQ(file.write(bytes), bytes.size());
}

QByteArray readFile(const std::string& path) {
  QFile file(QString::fromStdString(path));
  if (!file.open(QIODevice::ReadOnly)) return QByteArray();
  return file.readAll();
}

// The bytes iconv makes of a UTF-8 file in the given encoding.
std::string iconvTo(const std::string& utf8Path, const char* encoding, const std::string& outPath) {
  int status = 0;
  runCommand("iconv -f utf-8 -t " + std::string(encoding) + " " + shellQuote(utf8Path) + " > " + shellQuote(outPath),
             &status);
  EXPECT_EQ(status, 0) << "iconv to " << encoding;
  return outPath;
}

bool sameFiles(const std::string& a, const std::string& b) {
  int status = 0;
  runCommand("cmp -s " + shellQuote(a) + " " + shellQuote(b), &status);
  return status == 0;
}

const char kPolicy[] =
    "rule \"Офис\" {\n  peer 10.0.0.1;\n  # доступ к серверу\n  action pass;\n}\nrule \"Склад\" { action drop; }\n";

TEST(WidgetCodeEditor, DeclarationParsers) {
  struct Case {
    const char* text;
    const char* code;    // the code editor's name
    int header;          // and header length
    const char* policy;  // the policy editor's name with the default "DEF"
  };
  const Case cases[] = {
      {"", "Windows-1251", 0, "DEF"},
      {" \t\r\n", "Windows-1251", 0, "DEF"},
      {"# encoding: UTF-8\nrule", "UTF-8", 17, "UTF-8"},
      {"#encoding=KOI8-R\nrule x;", "Windows-1251", 16, "KOI8-R"},
      {"#encoding:KOI8-R\nrule x;", "KOI8-R", 16, "KOI8-R"},
      {"\n\n   # encoding: IBM866\nx", "IBM866", 18, "DEF"},
      {"# set encoding: cp1251 here\n", "cp1251", 27, "DEF"},
      {"rule x;\n# encoding: UTF-8\n", "Windows-1251", 7, "DEF"},
      {"# encoding:\nrule x;", "Windows-1251", 11, "rule"},
      {"# encoding:   \nrule x;", "Windows-1251", 14, "rule"},
      {"# encoding: utf-8.x y\n", "utf-8.x", 21, "utf-8"},
      {"# encoding: UTF-8 tail\n", "UTF-8", 22, "UTF-8"},
      {"#  encoding \n UTF-8", "Windows-1251", 12, "UTF-8"},
      {"# enc: UTF8", "Windows-1251", 11, "DEF"},
      {"#encoding:X", "X", 11, "X"},
      {"#encoding", "Windows-1251", 9, "DEF"},
      {"<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<a/>", "UTF-8", 38, "UTF-8"},
      {"<?xml version='1.0' encoding='KOI8-R'?>\n", "Windows-1251", 39, "DEF"},
      {"<?xml version=\"1.0\"?>\n<a encoding=\"x\"/>", "Windows-1251", 21, "DEF"},
      {"<?xml encoding=\"\"?>\n<a/>", "", 19, "DEF"},
      {"<?xml encoding=\"UTF-8\n\"?>", "Windows-1251", 21, "UTF-8"},
      {"<?xmlencoding=\"KOI8-R\"?>", "Windows-1251", 24, "KOI8-R"},
      {"<?xml-stylesheet encoding=\"ab_c\" ?>", "Windows-1251", 35, "ab_c"},
      {"  <?xml encoding=\"UTF-8\"?>", "UTF-8", 24, "DEF"},
      {"#\x01\x02 encoding\x05:=\tWin_1", "Windows-1251", 21, "Win_1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const int size = int(std::strlen(c.text));
    int header = -1;
    EXPECT_EQ(ECodeEditor::detectEncoding(c.text, size, &header), QString::fromUtf8(c.code));
    EXPECT_EQ(header, c.header);
    EXPECT_EQ(ELSPTextEdit::detectEncoding(c.text, size, QStringLiteral("DEF")), QString::fromUtf8(c.policy));
  }
  // Texts under ten bytes always take the default.
  EXPECT_EQ(ELSPTextEdit::detectEncoding("#encoding", 9, QStringLiteral("D")), QStringLiteral("D"));
  EXPECT_EQ(ELSPTextEdit::detectEncoding(nullptr, 0, QStringLiteral("D")), QStringLiteral("D"));
  EXPECT_EQ(ECodeEditor::detectEncoding(nullptr, 0, nullptr), QStringLiteral("Windows-1251"));
}

TEST(WidgetCodeEditor, PolicyWithoutDeclarationRoundTripsThroughWindows1251) {
  TempDir dir;
  const std::string source = dir.path + "/policy.utf8", cp1251 = dir.path + "/policy.cp1251",
                    saved = dir.path + "/saved.txt";
  writeFile(source, QByteArray(kPolicy));
  iconvTo(source, "cp1251", cp1251);
  ELSPTextEdit editor(false);
  ASSERT_TRUE(editor.loadFromFile(QString::fromStdString(cp1251), ELSPTextEdit::defaultEncodingForLSP));
  EXPECT_EQ(editor.getText(), QString::fromUtf8(kPolicy));
  EXPECT_FALSE(editor.isModified());
  ASSERT_TRUE(editor.saveToFile(QString::fromStdString(saved), ELSPTextEdit::defaultEncodingForLSP));
  EXPECT_TRUE(sameFiles(cp1251, saved));

  // The UTF-8 source read with the file encoding.
  ASSERT_TRUE(editor.loadFromFile(QString::fromStdString(source), ELSPTextEdit::defaultEncodingForFile));
  EXPECT_EQ(editor.getText(), QString::fromUtf8(kPolicy));
  // An empty file keeps the text and succeeds.
  writeFile(dir.path + "/empty", QByteArray());
  EXPECT_TRUE(editor.loadFromFile(QString::fromStdString(dir.path + "/empty"), ELSPTextEdit::defaultEncodingForLSP));
  EXPECT_EQ(editor.getText(), QString::fromUtf8(kPolicy));
  // The byte array forms.
  editor.setText(readFile(cp1251), ELSPTextEdit::defaultEncodingForLSP);
  EXPECT_EQ(editor.getText(), QString::fromUtf8(kPolicy));
  editor.setText(QByteArray(), ELSPTextEdit::defaultEncodingForLSP);
  EXPECT_TRUE(editor.getText().isEmpty());
}

TEST(WidgetCodeEditor, DeclaredEncodingsMatchIconv) {
  struct Case {
    const char* declaration;
    const char* iconvName;
  };
  const Case cases[] = {
      {"# encoding: KOI8-R\n", "koi8-r"},
      {"# encoding: IBM866\n", "ibm866"},
      {"#encoding=cp866\n", "cp866"},
      {"<?xml version=\"1.0\" encoding=\"windows-1251\"?>\n", "cp1251"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.declaration);
    TempDir dir;
    const std::string source = dir.path + "/source", encoded = dir.path + "/encoded", saved = dir.path + "/saved";
    const QByteArray utf8 = QByteArray(c.declaration) + kPolicy;
    writeFile(source, utf8);
    iconvTo(source, c.iconvName, encoded);
    const bool codeDeclares = c.declaration[1] == ' ' || c.declaration[0] == '<';
    // The policy editor reads "#encoding=..." and XML; the code editor "# ...encoding: ..." and XML.
    ELSPTextEdit policy(false);
    ASSERT_TRUE(policy.loadFromFile(QString::fromStdString(encoded), QStringLiteral("utf-8")));
    if (c.declaration[0] == '<' || std::strncmp(c.declaration, "#encoding", 9) == 0 ||
        std::strncmp(c.declaration, "# encoding", 10) == 0) {
      EXPECT_EQ(policy.getText(), QString::fromUtf8(utf8));
      ASSERT_TRUE(policy.saveToFile(QString::fromStdString(saved), QStringLiteral("utf-8")));
      EXPECT_TRUE(sameFiles(encoded, saved));
    }
    ECodeEditor code(false);
    ASSERT_TRUE(code.loadFromFile(QString::fromStdString(encoded)));
    if (codeDeclares) {
      EXPECT_EQ(code.getText(), QString::fromUtf8(utf8));
      ASSERT_TRUE(code.saveToFile(QString::fromStdString(saved)));
      EXPECT_TRUE(sameFiles(encoded, saved));
    }
  }
}

TEST(WidgetCodeEditor, EditingTheDeclarationChangesTheSavedBytes) {
  ECodeEditor editor(false);
  const QByteArray utf8 = QByteArray("# encoding: UTF-8\n") + kPolicy;
  editor.setText(utf8.constData(), int(utf8.size()));
  EXPECT_EQ(editor.getDetectedEncoding(), QStringLiteral("UTF-8"));
  EXPECT_EQ(editor.getTextRef(), utf8);
  QSignalSpy changed(&editor, &ECodeEditor::saveWithEncodingChanged);

  // Typing below the first line never announces a change.
  QTextCursor cursor = editor.textCursor();
  cursor.movePosition(QTextCursor::End);
  editor.setTextCursor(cursor);
  QTest::keyClicks(&editor, "# end");
  QTest::keyClick(&editor, Qt::Key_Return);
  EXPECT_EQ(changed.count(), 0);

  // Replace "UTF-8" by "KOI8-R" in the first line, key by key.
  cursor.setPosition(12);
  cursor.setPosition(17, QTextCursor::KeepAnchor);
  editor.setTextCursor(cursor);
  QTest::keyClick(&editor, Qt::Key_Delete);
  EXPECT_EQ(changed.count(), 1);  // nothing declared: Windows-1251
  QTest::keyClicks(&editor, "KOI8-R");
  EXPECT_GE(changed.count(), 2);
  EXPECT_EQ(editor.getDetectedEncoding(), QStringLiteral("KOI8-R"));
  const QByteArray saved = editor.getTextRef();
  EXPECT_EQ(editor.getEncoding(), QStringLiteral("KOI8-R"));
  EXPECT_EQ(saved, QTextCodec::codecForName("KOI8-R")->fromUnicode(editor.getText()));
  EXPECT_NE(saved, editor.getText().toUtf8());

  // The policy editor applies the same rule when its text is read back.
  ELSPTextEdit policy(false);
  policy.EPlainTextEdit::setText(QStringLiteral("#encoding=KOI8-R\nпривет"));
  QByteArray out;
  policy.getText(out, QStringLiteral("utf-8"));
  EXPECT_EQ(out, QTextCodec::codecForName("KOI8-R")->fromUnicode(policy.getText()));
  policy.EPlainTextEdit::setText(QStringLiteral("#encoding=nonesuch\nпривет"));
  policy.getText(out, QStringLiteral("utf-8"));
  EXPECT_EQ(out, policy.getText().toUtf8());

  // A declaration below blank lines is followed as well: "R" becomes "U" in one edit.
  const QByteArray koi8 = "\n\n\n\n\n\n# encoding: KOI8-R\nx\n";
  editor.setText(koi8.constData(), int(koi8.size()));
  ASSERT_EQ(editor.getDetectedEncoding(), QStringLiteral("KOI8-R"));
  changed.clear();
  QTextCursor r(editor.document());
  r.setPosition(koi8.indexOf("R\n"));
  r.setPosition(koi8.indexOf("R\n") + 1, QTextCursor::KeepAnchor);
  r.insertText(QStringLiteral("U"));
  EXPECT_EQ(changed.count(), 1);
  EXPECT_EQ(editor.getDetectedEncoding(), QStringLiteral("KOI8-U"));
}

TEST(WidgetCodeEditor, SetEncodingRedecodesAndKeepsTheScrollPosition) {
  QByteArray text;
  for (int i = 0; i < 400; ++i) text += "строка " + QByteArray::number(i) + " " + QByteArray(300, 'x') + "\n";
  const QByteArray cp1251 = QTextCodec::codecForName("Windows-1251")->fromUnicode(QString::fromUtf8(text));
  ECodeEditor editor(false);
  editor.setLineWrapMode(QPlainTextEdit::NoWrap);
  editor.resize(400, 300);
  editor.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&editor));
  editor.setText(cp1251.constData(), int(cp1251.size()));
  QTest::qWait(50);  // painted once: the widest visible line sets the horizontal range
  EXPECT_EQ(editor.getEncoding(), QStringLiteral("Windows-1251"));
  EXPECT_EQ(editor.getText(), QString::fromUtf8(text));
  editor.verticalScrollBar()->setValue(150);
  editor.horizontalScrollBar()->setValue(40);
  ASSERT_EQ(editor.verticalScrollBar()->value(), 150);
  ASSERT_EQ(editor.horizontalScrollBar()->value(), 40);
  editor.setEncoding(QStringLiteral("UTF-8"));
  EXPECT_EQ(editor.getEncoding(), QStringLiteral("UTF-8"));
  EXPECT_NE(editor.getText(), QString::fromUtf8(text));
  EXPECT_EQ(editor.verticalScrollBar()->value(), 150);
  EXPECT_EQ(editor.horizontalScrollBar()->value(), 40);
  editor.setEncoding(QString());
  EXPECT_EQ(editor.getText(), QString::fromUtf8(text));
  editor.setEncoding(QStringLiteral("UTF-8"));
  // Saving still writes what the text declares (nothing: Windows-1251): unedited, the very bytes it was given, not
  // the display's decoding encoded again.
  EXPECT_EQ(editor.getTextRef(), cp1251);
  EXPECT_EQ(editor.getEncoding(), QStringLiteral("Windows-1251"));
  editor.setEncoding(QStringLiteral("no-such-codec"));
  EXPECT_EQ(editor.getEncoding(), QStringLiteral("Unknown encoding, using UTF-8"));

  // An unknown declaration opens and saves as UTF-8.
  const QByteArray unknown = QByteArray("# encoding: nonesuch\n") + kPolicy;
  editor.setText(unknown.constData(), int(unknown.size()));
  EXPECT_EQ(editor.getEncoding(), QStringLiteral("Unknown encoding, using UTF-8 to open"));
  EXPECT_EQ(editor.getText(), QString::fromUtf8(unknown));
  EXPECT_EQ(editor.getTextRef(), unknown);
  EXPECT_EQ(editor.getEncoding(), QStringLiteral("Unknown encoding, using UTF-8 to save"));
}

TEST(WidgetCodeEditor, FailedLoadsAndSavesAreReportedAndChangeNothing) {
  ASSERT_TRUE(widgetlib_test::loadFoundationTexts());
  TempDir dir;
  ECodeEditor code(false);
  ELSPTextEdit policy(false);
  policy.EPlainTextEdit::setText(QStringLiteral("kept"));
  EMessage::setCumulativeErrorMode();
  code.setText(QStringLiteral("unsaved"));
  EXPECT_FALSE(code.loadFromFile(QString::fromStdString(dir.path + "/missing")));
  EXPECT_EQ(code.getText(), QStringLiteral("unsaved"));
  EXPECT_FALSE(policy.loadFromFile(QString::fromStdString(dir.path + "/missing"), QStringLiteral("utf-8")));
  EXPECT_EQ(policy.getText(), QStringLiteral("kept"));
  QTest::keyClicks(&policy, "!");
  ASSERT_TRUE(policy.isModified());
  EXPECT_FALSE(policy.saveToFile(QString::fromStdString(dir.path + "/no/such/folder/x"), QStringLiteral("utf-8")));
  EXPECT_TRUE(policy.isModified());
  const QStringList messages = EMessage::getCumulativeError().split(QStringLiteral("\r\n"));
  ASSERT_EQ(messages.size(), 3);
  for (const QString& message : messages) {
    EXPECT_TRUE(message.contains(QString::fromStdString(dir.path))) << message.toStdString();
  }
}

}  // namespace
