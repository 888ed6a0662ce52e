// The text editor window and the policy text dialog: menus, titles, the encoding menu, asking before discarding,
// and their file dialogs.
#include <widgetlib/ecodeeditor.h>
#include <widgetlib/emessage.h>
#include <widgetlib/esettings.h>
#include <widgetlib/etexteditor.h>

#include "modal.h"
#include "qt_app.h"

#include <gtest/gtest.h>

#include <QAction>
#include <QElapsedTimer>
#include <QFile>
#include <QFileDialog>
#include <QMenu>
#include <QMenuBar>
#include <QPlainTextEdit>
#include <QSettings>
#include <QTest>
#include <QTextCodec>
#include <QTextCursor>
#include <QDir>

#include <sys/resource.h>

#include <functional>
#include <string>

namespace {

using widgetlib_test::runCommand;
using widgetlib_test::TempDir;
using widgetlib_test::whenModal;
using widgetlib_test::whenModalOf;

// Drives the editor windows with menu actions, key presses and real files, then compares titles,
// texts and the bytes on disk. Each test gets one folder for settings and another for its files. A
// modal dialog blocks the call that raises it, so the answer is queued with answerBox or
// answerFileDialog before that call. Where one dialog leads to another, the second answer is
// queued inside the handler of the first. Saved policies are also handed to an external checker,
// whose exit status must be zero.
const char kPolicy[] =
    "# encoding: UTF-8\n# Политика филиала\nheader h ( title = \"Филиал\" version = \"1.0\" )\n"
    "netpeer mgr ( ip = 192.168.1.10 port = 162 protocol = udp )\n";

// Gives one "text|shortcut" string per action, so an action without a shortcut ends in a bare bar,
// as in "Save as...|". A null menu gives an empty list, which fails a comparison instead of
// crashing.
QStringList captions(QMenu* menu) {
  QStringList all;
  if (menu == nullptr) return all;
  for (QAction* act : menu->actions()) all << act->text() + QLatin1Char('|') + act->shortcut().toString();
  return all;
}

// Matches the whole caption, dots included, and returns null when no action has it. Unlike
// captions, it needs a menu that is not null.
QAction* actionNamed(QMenu* menu, const QString& text) {
  for (QAction* act : menu->actions()) {
    if (act->text() == text) return act;
  }
  return nullptr;
}

// A failed ASSERT leaves only this helper: the failure is recorded, but the calling test runs on.
// The file is closed on return, so its bytes are on disk for the next reader.
void writeFile(const QString& path, const QByteArray& bytes) {
  QFile file(path);
  ASSERT_TRUE(file.open(QIODevice::WriteOnly));
  ASSERT_EQ(file.write(bytes), bytes.size());
}

// A file that cannot be opened reads as empty, so a missing file shows up as a content mismatch in
// the caller.
QByteArray readFile(const QString& path) {
  QFile file(path);
  return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// The default settings folder is shared by the whole process. It is redirected before a test makes
// its windows, so that remembered folders and geometry land in a throwaway place, and reset in
// TearDown, while both folders still exist.
class WidgetTextWindows : public testing::Test {
protected:
  void SetUp() override {
    ESettings::setDefaultSettingsDir(settings.path.c_str());
    root = QString::fromStdString(files.path);
  }
  void TearDown() override { ESettings::setDefaultSettingsDir(""); }

  // Answers the next file dialog with a file name (empty: cancel); its title goes to *title.
  static void answerFileDialog(const QString& name, QString* title = nullptr, QString* openedIn = nullptr) {
    // Captures by copy because the handler runs after this function has returned. The strings
    // behind title and openedIn must outlive the dialog.
    whenModalOf<QFileDialog>([=](QFileDialog* dialog) {
      // Title and folder are read before the dialog is answered, so they are also reported for a
      // cancelled one, and the folder is the one it opened in.
      if (title) *title = dialog->windowTitle();
      if (openedIn) *openedIn = dialog->directory().absolutePath();
      if (name.isEmpty()) {
        dialog->reject();
        return;
      }
      dialog->selectFile(name);
      // accept is protected in QFileDialog but public in QDialog. It is virtual, so the call
      // through the base still runs the file dialog's own version.
      static_cast<QDialog*>(dialog)->accept();
    });
  }

  // The box must really have the given button, since button() returns null for one it lacks.
  static void answerBox(QMessageBox::StandardButton button, QString* text = nullptr) {
    whenModal([=](QMessageBox* box) {
      if (text) *text = box->text();
      box->button(button)->click();
    });
  }

  TempDir settings;
  TempDir files;
  QString root;
};

// The last constructor argument is a set of bits. 15 sets the four lowest and gives all three
// menus; 14 clears bit 1, and only "Open..." goes; 1 alone leaves a File menu with just that
// entry; 0 creates no menus, so the getters return null.
TEST_F(WidgetTextWindows, EditorWindowMenusFollowTheFlags) {
  ETextEditor all(nullptr, "Text", root, 15);
  EXPECT_EQ(captions(all.getFileMenu()), (QStringList{"Open...|Ctrl+O", "Save|Ctrl+S", "Save as...|"}));
  EXPECT_EQ(captions(all.getViewMenu()), (QStringList{"Find...|Ctrl+F", "Find Next|F3", "Go to Line...|Ctrl+G"}));
  EXPECT_EQ(captions(all.getEncodingMenu()), (QStringList{"Auto|", "Windows-1251|", "UTF-8|"}));
  EXPECT_EQ(all.getMenuBar()->actions().size(), 3);

  ETextEditor policy(nullptr, "Policy", root, 14);
  EXPECT_EQ(captions(policy.getFileMenu()), (QStringList{"Save|Ctrl+S", "Save as...|"}));
  ETextEditor bare(nullptr, "Bare", root, 0);
  EXPECT_EQ(bare.getFileMenu(), nullptr);
  EXPECT_EQ(bare.getViewMenu(), nullptr);
  EXPECT_EQ(bare.getEncodingMenu(), nullptr);
  ETextEditor openOnly(nullptr, "Open", root, 1);
  EXPECT_EQ(captions(openOnly.getFileMenu()), (QStringList{"Open...|Ctrl+O"}));

  // Opening another file over unsaved changes asks first; Cancel keeps them.
  all.getEditor()->setText(QStringLiteral("draft"));
  // The key goes in at the cursor, which is at the start after setText, hence "!draft" below.
  QTest::keyClicks(all.getEditor(), "!");
  QString asked;
  answerBox(QMessageBox::Cancel, &asked);
  EXPECT_FALSE(all.doOpen());
  EXPECT_EQ(asked, QStringLiteral("File was modified. Do you want save it?"));
  EXPECT_EQ(all.getEditor()->getText(), QStringLiteral("!draft"));
  // No: the file dialog comes; cancelled, nothing changes.
  whenModal([&](QMessageBox* box) {
    // Queued before the click, because the click lets doOpen go on to the file dialog, which then
    // blocks until it is answered.
    answerFileDialog(QString());
    box->button(QMessageBox::No)->click();
  });
  EXPECT_FALSE(all.doOpen());
  EXPECT_EQ(all.getEditor()->getText(), QStringLiteral("!draft"));

  // "Save" without a file asks for one; cancelling saves nothing.
  QString title;
  answerFileDialog(QString(), &title);
  EXPECT_FALSE(policy.doSave());
  // With no file loaded the caption carries no encoding in brackets, unlike the captions in the
  // next test.
  EXPECT_EQ(title, QStringLiteral("Save to file..."));
}

// Follows one Windows-1251 file through opening, a forced decoding, typing and saving. The
// encoding chosen for display and the one used for saving are separate, and both are checked.
TEST_F(WidgetTextWindows, EditorWindowTitleEncodingMenuAndSaveCaption) {
  const QString path = root + QStringLiteral("/plain.txt");
  // The text has no encoding line, so the window has to arrive at Windows-1251 by itself for the
  // comparison after openFile to hold.
  const QByteArray cp1251 = QTextCodec::codecForName("Windows-1251")->fromUnicode(QStringLiteral("Привет\nмир\n"));
  writeFile(path, cp1251);
  ETextEditor window(nullptr, "Policy", root, 14);
  window.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
  ASSERT_TRUE(window.openFile(path));
  EXPECT_EQ(window.windowTitle(), QStringLiteral("Policy - ") + path);
  EXPECT_EQ(window.getEditor()->getText(), QStringLiteral("Привет\nмир\n"));
  EXPECT_TRUE(window.getEncodingMenu()->isEnabled());

  // UTF-8 re-decodes the display; the save dialog's caption names the encoding that saving will use.
  actionNamed(window.getEncodingMenu(), QStringLiteral("UTF-8"))->trigger();
  EXPECT_EQ(window.getEditor()->getEncoding(), QStringLiteral("UTF-8"));
  // The first letter is the byte 0xCF, which in UTF-8 starts a two-byte sequence, but 0xF0 follows
  // and cannot continue it. The decoded text therefore cannot match.
  EXPECT_NE(window.getEditor()->getText(), QStringLiteral("Привет\nмир\n"));
  QString caption;
  answerFileDialog(QString(), &caption);
  EXPECT_FALSE(window.doSaveAs());
  // The display is now UTF-8, yet the caption still names the file's own encoding: viewing a file
  // differently must not change how it is written.
  EXPECT_EQ(caption, QStringLiteral("Save to file... [Windows-1251]"));
  actionNamed(window.getEncodingMenu(), QStringLiteral("Auto"))->trigger();
  EXPECT_EQ(window.getEditor()->getText(), QStringLiteral("Привет\nмир\n"));

  // Typing marks the title and locks the encoding menu until the text is saved.
  QTest::keyClicks(window.getEditor(), "x");
  EXPECT_EQ(window.windowTitle(), QStringLiteral("Policy - ") + path + QLatin1Char('*'));
  EXPECT_FALSE(window.getEncodingMenu()->isEnabled());
  // setChecked moves the mark without emitting triggered, so nothing is decoded again. It gives
  // the save something to undo: afterwards the first entry, Auto, must be checked.
  actionNamed(window.getEncodingMenu(), QStringLiteral("Windows-1251"))->setChecked(true);
  ASSERT_TRUE(window.saveFile());
  EXPECT_EQ(window.windowTitle(), QStringLiteral("Policy - ") + path);
  EXPECT_TRUE(window.getEncodingMenu()->isEnabled());
  EXPECT_TRUE(window.getEncodingMenu()->actions().first()->isChecked());
  // Exactly one byte is added in front. The remaining bytes are the original ones, which shows
  // that the save stayed in Windows-1251.
  EXPECT_EQ(readFile(path), QByteArray("x") + cp1251);

  // A declaration that no codec knows: the caption says UTF-8 will be used.
  window.setPlainText("# encoding: nonesuch\nabc", 24);
  answerFileDialog(QString(), &caption);
  EXPECT_FALSE(window.doSaveAs());
  EXPECT_EQ(caption, QStringLiteral("Save to file... [Unknown encoding: nonesuch, UTF-8 will be used]"));
  // The star follows this flag as well as typed edits. modified() is called after each change,
  // before the title is compared.
  window.getEditor()->setSynchronizedWithDB(false);
  window.modified();
  EXPECT_TRUE(window.windowTitle().endsWith(QLatin1Char('*')));
  window.getEditor()->setSynchronizedWithDB(true);
  window.modified();
  EXPECT_FALSE(window.windowTitle().endsWith(QLatin1Char('*')));
}

// Tries to close the same modified window three times. Cancel keeps it open, Yes with a cancelled
// file dialog keeps it open too, and Yes with a file name saves the text and lets it close.
TEST_F(WidgetTextWindows, EditorWindowAsksBeforeClosing) {
  ETextEditor window(nullptr, "Text", root, 14);
  window.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
  QTest::keyClicks(window.getEditor(), "changed");
  ASSERT_TRUE(window.getEditor()->isModified());
  QString asked;
  answerBox(QMessageBox::Cancel, &asked);
  // close() returns only after the box is answered, so asked is already filled on the next line.
  window.close();
  EXPECT_EQ(asked, QStringLiteral("File was modified. Do you want save it?"));
  EXPECT_TRUE(window.isVisible());
  // Yes, then the file dialog cancelled: still open.
  whenModal([&](QMessageBox* box) {
    answerFileDialog(QString());
    box->button(QMessageBox::Yes)->click();
  });
  window.close();
  EXPECT_TRUE(window.isVisible());
  // Yes and a file: saved and closed.
  const QString path = root + QStringLiteral("/saved.txt");
  whenModal([&](QMessageBox* box) {
    answerFileDialog(path);
    box->button(QMessageBox::Yes)->click();
  });
  window.close();
  EXPECT_FALSE(window.isVisible());
  EXPECT_EQ(readFile(path), QByteArray("changed"));
  QSettings ini(QString::fromStdString(settings.path) + QStringLiteral("/widgetlib.ini"), QSettings::IniFormat);
  // The key ends in the window's class name, so each class remembers its own folder; the policy
  // dialog test looks for DirELSPDialog.
  EXPECT_EQ(ini.value(QStringLiteral("EFileDialog/DirETextEditor")).toString(), root);
  // Either way of storing the window's placement is accepted.
  EXPECT_TRUE(ini.contains(QStringLiteral("ETextEditor/Geometry")) || ini.contains(QStringLiteral("ETextEditor/Size")));
}

// Each editor loads a file, saves it untouched, then saves it with one line added, and the bytes
// must differ by that line alone. The samples are chosen against a plain toPlainText() save: Qt
// turns a no-break space into a space and U+2028 into a line feed there, which would alter lines
// nobody edited.
TEST_F(WidgetTextWindows, SavesChangeOnlyTheLinesEdited) {
  // A Windows-1251 policy with CR LF line ends and a no-break space (0xA0), and a UTF-8 text with a no-break space
  // and a line separator (U+2028) inside its line.
  const QByteArray cp1251 =
      "# \xcf\xee\xeb\xe8\xf2\xe8\xea\xe0\xa0\xf4\xe8\xeb\xe8\xe0\xeb\xe0\r\n"
      "header h ( title = \"\xd4\xe8\xeb\xe8\xe0\xeb\" version = \"1.0\" )\r\n";
  // A hex escape takes in every hex digit that follows, so the characters right after \xa0 and
  // \xa8 must not be digits or the letters a to f.
  const QByteArray utf8 = "# encoding: UTF-8\nname \xc2\xa0x \xe2\x80\xa8y\n";
  ECodeEditor code(false);
  ELSPTextEdit policy(false);
  ETextEditor window(nullptr, "Policy", root, 14);
  window.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
  // The three editors take different arguments to load and save, so each row wraps them in
  // functions of a path. The wrappers hold references, so the editors are declared before the rows
  // and outlive them.
  struct Row {
    const char* name;
    QPlainTextEdit* editor;
    std::function<bool(const QString&)> load, save;
  };
  const Row rows[] = {
      {"code editor", &code, [&](const QString& path) { return code.loadFromFile(path); },
       [&](const QString& path) { return code.saveToFile(path); }},
      {"policy text editor", &policy,
       [&](const QString& path) { return policy.loadFromFile(path, ELSPTextEdit::defaultEncodingForLSP); },
       [&](const QString& path) { return policy.saveToFile(path, ELSPTextEdit::defaultEncodingForLSP); }},
      {"text editor window", window.getEditor(), [&](const QString& path) { return window.openFile(path); },
       [&](const QString& path) { return window.saveFile(path); }},
  };
  const QString source = root + QStringLiteral("/source.txt"), unedited = root + QStringLiteral("/unedited.txt"),
                edited = root + QStringLiteral("/edited.txt");
  for (const Row& row : rows) {
    // The order matters: the last pass leaves the Windows-1251 policy, saved by the window, in the
    // edited file, and the checker reads that file after the loops. The UTF-8 sample has no header
    // line.
    for (const QByteArray& text : {utf8, cp1251}) {
      SCOPED_TRACE(std::string(row.name) + (text == cp1251 ? ", Windows-1251" : ", UTF-8"));
      writeFile(source, text);
      ASSERT_TRUE(row.load(source));
      ASSERT_TRUE(row.save(unedited));
      // Hex with spaces makes a failure show which bytes differ, including those that do not
      // print.
      EXPECT_EQ(readFile(unedited).toHex(' '), text.toHex(' '));
      // A cursor made from the document edits it without touching the view's own cursor. Both
      // samples end in a line break, so the insertion fills the empty last line.
      QTextCursor end(row.editor->document());
      end.movePosition(QTextCursor::End);
      end.insertText(QStringLiteral("# конец"));
      ASSERT_TRUE(row.save(edited));
      // The addition is expected in the file's own encoding: the five Russian letters take five
      // bytes in Windows-1251 and ten in UTF-8.
      const QByteArray added = text == cp1251 ? QByteArray("# \xea\xee\xed\xe5\xf6") : QByteArray("# конец");
      EXPECT_EQ(readFile(edited).toHex(' '), (text + added).toHex(' '));
    }
  }
  // The last one saved, the policy with CR LF line ends from the window, is still a valid policy.
  int status = -1;
  // The quotes keep the path one shell word, and 2>&1 brings the checker's complaints into out,
  // which is printed if the status is not zero.
  const std::string out = runCommand(std::string(LPCFG_CHECK) + " '" + edited.toStdString() + "' 2>&1", &status);
  EXPECT_EQ(status, 0) << out;
}

// Goes through one session in order: open, edit, refuse to discard, save under a new name, open
// again, turn read-only. Later steps rely on the path and folder that earlier ones left behind.
TEST_F(WidgetTextWindows, PolicyDialogOpensEditsAndSavesInUtf8) {
  const QString path = root + QStringLiteral("/branch.lsp");
  writeFile(path, QByteArray(kPolicy));
  ELSPDialog dialog(nullptr, "Policy", root, nullptr);
  dialog.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&dialog));
  EXPECT_EQ(dialog.windowTitle(), QStringLiteral("Policy"));
  EXPECT_EQ(dialog.getMenuBar()->actions().size(), 2);

  // Open through the menu's command: the folder is remembered for the class.
  answerFileDialog(path);
  ASSERT_TRUE(dialog.doOpen());
  EXPECT_EQ(dialog.getFilePath(), path);
  EXPECT_EQ(dialog.windowTitle(), QStringLiteral("Policy - ") + path);
  EXPECT_EQ(dialog.getEditor()->getText(), QString::fromUtf8(kPolicy));
  QSettings ini(QString::fromStdString(settings.path) + QStringLiteral("/widgetlib.ini"), QSettings::IniFormat);
  EXPECT_EQ(ini.value(QStringLiteral("EFileDialog/DirELSPDialog")).toString(), root);

  // textCursor() returns a copy, so the moved cursor has to be set back. Without this the keys
  // would land elsewhere than after the last line.
  QTextCursor end = dialog.getEditor()->textCursor();
  end.movePosition(QTextCursor::End);
  dialog.getEditor()->setTextCursor(end);
  QTest::keyClicks(dialog.getEditor(), "# end");
  EXPECT_EQ(dialog.windowTitle(), QStringLiteral("Policy - ") + path + QLatin1Char('*'));

  // Opening another file asks first; Cancel keeps everything.
  QString asked;
  answerBox(QMessageBox::Cancel, &asked);
  EXPECT_FALSE(dialog.doOpen());
  EXPECT_EQ(asked, QStringLiteral("File was modified. Do you want save it?"));
  EXPECT_TRUE(dialog.getEditor()->isModified());

  // Save as, to a name without extension: ".txt" comes from the filter; the next dialog opens in that folder.
  ASSERT_TRUE(QDir(root).mkpath(QStringLiteral("out")));
  QString openedIn;
  answerFileDialog(root + QStringLiteral("/out/copy"), nullptr, &openedIn);
  ASSERT_TRUE(dialog.doSaveAs());
  const QString saved = root + QStringLiteral("/out/copy.txt");
  // The save dialog started in the folder of the open file; openedIn was taken before the new name
  // was selected.
  EXPECT_EQ(openedIn, root);
  EXPECT_EQ(dialog.getFilePath(), saved);
  EXPECT_EQ(dialog.windowTitle(), QStringLiteral("Policy - ") + saved);
  EXPECT_EQ(readFile(saved), QByteArray(kPolicy) + "# end");
  // The save cleared the modified state, so doOpen goes straight to the file dialog and no message
  // box needs an answer.
  answerFileDialog(QString(), nullptr, &openedIn);
  EXPECT_FALSE(dialog.doOpen());
  EXPECT_EQ(openedIn, root + QStringLiteral("/out"));

  // The saved policy is still a valid policy.
  int status = -1;
  const std::string out = runCommand(std::string(LPCFG_CHECK) + " '" + saved.toStdString() + "' 2>&1", &status);
  EXPECT_EQ(status, 0) << out;

  // A read-only dialog still offers "Save as...".
  dialog.setReadOnly(true);
  EXPECT_TRUE(dialog.getEditor()->isReadOnly());
  EXPECT_NE(actionNamed(dialog.getMenuBar()->actions().first()->menu(), QStringLiteral("Save as...")), nullptr);
}

// Cancel must keep the window and its text, while No closes it without writing a file, so the path
// stays empty to the end.
TEST_F(WidgetTextWindows, PolicyDialogClosesOnlyWhenAllowed) {
  ELSPDialog dialog(nullptr, "Policy", root, nullptr);
  dialog.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&dialog));
  QTest::keyClicks(dialog.getEditor(), "x");
  // With no file the star follows the bare title, without the dash and path.
  EXPECT_EQ(dialog.windowTitle(), QStringLiteral("Policy*"));
  answerBox(QMessageBox::Cancel);
  dialog.close();
  EXPECT_TRUE(dialog.isVisible());
  // Ctrl+S without a file runs "Save as"; cancelling it keeps the text.
  dialog.activateWindow();
  QString title;
  answerFileDialog(QString(), &title);
  EXPECT_FALSE(dialog.doSave());
  EXPECT_EQ(title, QStringLiteral("Save to file..."));
  answerBox(QMessageBox::No);
  dialog.close();
  EXPECT_FALSE(dialog.isVisible());
  EXPECT_TRUE(dialog.getFilePath().isEmpty());
  // Text forms.
  dialog.setText("#encoding=KOI8-R\n\xf0\xd2\xc9\xd7\xc5\xd4", 23, QStringLiteral("utf-8"));
  // The declaration in the text wins over the "utf-8" argument. The length of 23 is 17 bytes for
  // the first line with its line feed and 6 for the KOI8-R letters.
  EXPECT_EQ(dialog.getEditor()->getText(), QStringLiteral("#encoding=KOI8-R\nПривет"));
  dialog.setText(QStringLiteral("plain"));
  EXPECT_EQ(dialog.getEditor()->getText(), QStringLiteral("plain"));
}

// Linux reports ru_maxrss in kilobytes. It is a high-water mark that never falls, so a difference
// between two calls shows only growth beyond the earlier peak.
long peakKilobytes() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

// Tries both sides of the limit: 100000001 bytes must be refused with the old text kept, and
// 99999999 bytes must load.
TEST_F(WidgetTextWindows, PolicyDialogTakesFilesUpToTheLimit) {
  ASSERT_TRUE(widgetlib_test::loadFoundationTexts());
  constexpr qint64 kLimit = 100000000;
  const QString below = root + QStringLiteral("/below.txt"), above = root + QStringLiteral("/above.txt");
  {
    // Lines of a policy-like comment, padded to one byte under the limit.
    QFile file(below);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    // 2 + 77 + 1 makes 80 bytes a line, so a block of 1000 lines is 80000 bytes.
    const QByteArray line = QByteArray("# ") + QByteArray(77, 'p') + "\n";
    QByteArray block;
    for (int i = 0; i < 1000; ++i) block += line;
    qint64 written = 0;
    while (written + block.size() <= kLimit - 1) written += file.write(block);
    // 1249 blocks give 99920000 bytes and one more would pass the target, so the last 79999 bytes
    // are filled here.
    written += file.write(QByteArray(int(kLimit - 1 - written), 'e'));
    ASSERT_EQ(written, kLimit - 1);
  }
  // The copy reads from disk, so the scope above has to close the file first.
  ASSERT_TRUE(QFile::copy(below, above));
  {
    QFile file(above);
    ASSERT_TRUE(file.open(QIODevice::Append));
    file.write("xx");
  }

  ELSPDialog dialog(nullptr, "Policy", root, nullptr);
  dialog.setText(QStringLiteral("kept"));
  // Errors are now collected for getCumulativeError, which is why no answer to a message box is
  // queued here.
  EMessage::setCumulativeErrorMode();
  EXPECT_FALSE(dialog.openFile(above));
  const QString message = EMessage::getCumulativeError();
  EXPECT_TRUE(message.contains(above)) << message.toStdString();
  EXPECT_EQ(dialog.getEditor()->getText(), QStringLiteral("kept"));
  EXPECT_TRUE(dialog.getFilePath().isEmpty());

  // Taken after the refused file, so the growth up to the second reading belongs to the successful
  // load.
  const long before = peakKilobytes();
  QElapsedTimer clock;
  clock.start();
  ASSERT_TRUE(dialog.openFile(below));
  const qint64 loadMs = clock.elapsed();
  const long peak = peakKilobytes();
  EXPECT_EQ(dialog.getFilePath(), below);
  EXPECT_EQ(dialog.getEditor()->document()->characterCount(), kLimit);  // and the closing paragraph mark
  clock.restart();
  int status = -1;
  // Converting the same file with iconv gives a yardstick for the speed of the machine. The times
  // and the memory are printed and recorded, but no bound is checked.
  runCommand("iconv -f utf-8 -t utf-16le '" + below.toStdString() + "' > /dev/null", &status);
  const qint64 iconvMs = clock.elapsed();
  EXPECT_EQ(status, 0);
  std::printf("policy file of %lld bytes: loaded in %lld ms, peak memory %ld MB (%ld MB before); iconv %lld ms\n",
              static_cast<long long>(kLimit - 1), static_cast<long long>(loadMs), peak / 1024, before / 1024,
              static_cast<long long>(iconvMs));
  RecordProperty("load_ms", int(loadMs));
  RecordProperty("peak_mb", int(peak / 1024));
  RecordProperty("iconv_ms", int(iconvMs));
}

}  // namespace
