// Path cutting, hex and printable text, code-page transcoding (against iconv), the timer and the image table.
#include <widgetlib/edirs.h>
#include <widgetlib/ehexconverter.h>
#include <widgetlib/etimer.h>
#include <widgetlib/etranscoder.h>
#include <widgetlib/resource.h>

#include "qt_app.h"

#include <vt_test/skip.h>

#include <gtest/gtest.h>

#include <QEventLoop>
#include <QPointer>

#include <fstream>
#include <string>

namespace {

using widgetlib_test::runCommand;

// Each stripper edits the QString it is given, so a row needs three separate copies of the path.
TEST(WidgetPaths, StripFolderFileAndExtension) {
  struct Case {
    const char* path;
    const char* folder;  // stripFileFromPath
    const char* file;    // stripFolderFromPath
    const char* noExt;   // stripExtFromPath
  };
  // Only '/' separates folders. The all-backslash row therefore has no folder to cut, and its
  // extension is cut at the last dot of the whole string, inside "dir.x", which leaves "C:\dir".
  // For "/top" the slash goes with the name, so the folder is empty.
  const Case cases[] = {
      {"C:/dir\\sub/file.txt", "C:/dir\\sub", "file.txt", "C:/dir\\sub/file"},
      {"/home/u/.config/x.tar.gz", "/home/u/.config", "x.tar.gz", "/home/u/.config/x.tar"},
      {"C:\\dir.x\\file", "C:\\dir.x\\file", "C:\\dir.x\\file", "C:\\dir"},
      {"plain", "plain", "plain", "plain"},
      {"/top", "", "top", "/top"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    QString a = QString::fromUtf8(c.path), b = a, d = a;
    EDirs::stripFileFromPath(a);
    EDirs::stripFolderFromPath(b);
    EDirs::stripExtFromPath(d);
    EXPECT_EQ(a, QString::fromUtf8(c.folder));
    EXPECT_EQ(b, QString::fromUtf8(c.file));
    EXPECT_EQ(d, QString::fromUtf8(c.noExt));
  }
}

TEST(WidgetHex, BytesTextAndHex) {
  QString hex;
  // The length is passed because the first byte is zero; without it QByteArray would stop there
  // and be empty.
  EHexConverter::array2hex(QByteArray("\x00\xAB", 2), hex);
  EXPECT_EQ(hex, QStringLiteral("00AB"));

  struct Case {
    const char* hex;
    bool ok;
    QByteArray bytes;  // what the array holds afterwards (it starts as "keep")
  };
  // An odd number of digits is refused before the array is touched, so "ABC" leaves "keep". A bad
  // digit is found on the way, so "41zz" fails but leaves the decoded "A".
  const Case cases[] = {
      {"00ab", true, QByteArray("\x00\xAB", 2)},
      {"", true, QByteArray()},
      {"0G", false, QByteArray()},
      {"41zz", false, QByteArray("A")},
      {"ABC", false, QByteArray("keep")},
      {"7f80FfFF", true, QByteArray("\x7F\x80\xFF\xFF", 4)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.hex);
    QByteArray bytes("keep");
    EXPECT_EQ(EHexConverter::hex2array(QString::fromLatin1(c.hex), bytes), c.ok);
    EXPECT_EQ(bytes, c.bytes);
  }

  QString text;
  // The result is the number of bytes replaced: the newline becomes '.', which gives 1.
  EXPECT_EQ(EHexConverter::array2string(QByteArray("A\n", 2), text, QLatin1Char('.')), 1);
  EXPECT_EQ(text, QStringLiteral("A."));
  // The text still holds "A." here, so an empty result shows that the output is overwritten, not
  // appended to.
  EXPECT_EQ(EHexConverter::array2string(QByteArray(), text, QLatin1Char('.')), 0);
  EXPECT_TRUE(text.isEmpty());
  // 0x01 and 0x7F are replaced, while 0xE9 passes as the Latin-1 letter é and is not counted.
  EXPECT_EQ(EHexConverter::array2string(QByteArray("\x01\x7F\xE9", 3), text, QLatin1Char('?')), 2);
  EXPECT_EQ(text, QStringLiteral("??é"));

  QByteArray utf8;
  EHexConverter::string2array(QStringLiteral("Ж1"), utf8);
  // The literal is split because a hex escape takes in all hex digits after it: "\x961" would be
  // one escape.
  EXPECT_EQ(utf8, QByteArray("\xD0\x96"
                             "1"));
}

TEST(WidgetTranscoder, MatchesIconvForEveryByte) {
  int status = 0;
  runCommand("command -v iconv >/dev/null", &status);
  if (status != 0) {
    // FAIL returns from the test, so the skip below is reached only outside CI.
    if (vt_test::under_ci()) FAIL() << "iconv missing";
    GTEST_SKIP() << "iconv missing";
  }
  widgetlib_test::TempDir dir;
  struct Case {
    codepage_t page;
    const char* iconvName;
  };
  // One transcoder serves all the pages and then UTF-8, so anything left over from the previous
  // page would spoil the next comparison.
  ETranscoder transcoder;
  for (const Case c : {Case{1251, "CP1251"}, Case{866, "CP866"}, Case{20866, "KOI8-R"}}) {
    SCOPED_TRACE(c.iconvName);
    // Every byte from the space up, except those the page leaves undefined.
    std::string bytes;
    // The counter is an int because a char type could not pass 0xFF to end the loop.
    for (int b = 0x20; b <= 0xFF; ++b) {
      if (c.page == 1251 && b == 0x98) continue;
      bytes.push_back(char(b));
    }
    const std::string in = dir.path + "/in";
    // The temporary stream is destroyed at the end of the statement, which flushes and closes the
    // file before iconv reads it.
    std::ofstream(in, std::ios::binary) << bytes;
    const std::string reference = runCommand(std::string("iconv -f ") + c.iconvName + " -t UTF-8 " + in, &status);
    ASSERT_EQ(status, 0);
    transcoder.setCodePage(c.page);
    EXPECT_EQ(transcoder.toUnicode(bytes.data(), bytes.size()).toUtf8().toStdString(), reference);

    const std::string sample = "Съешь же ещё этих мягких французских булок";
    std::ofstream(in, std::ios::binary) << sample;
    // The second check goes the other way round: iconv encodes the sample into the page and the
    // transcoder has to bring the same text back.
    const std::string encoded = runCommand(std::string("iconv -f UTF-8 -t ") + c.iconvName + " " + in, &status);
    ASSERT_EQ(status, 0);
    EXPECT_EQ(transcoder.toUnicode(encoded.data(), encoded.size()), QString::fromStdString(sample));
  }
  transcoder.setCodePage(ETranscoder::kUtf8);
  EXPECT_EQ(transcoder.toUnicode("\xD0\x96x", 3), QStringLiteral("Жx"));
  // The length decides where the input ends, not the terminating zero: two of the three letters
  // are read.
  EXPECT_EQ(transcoder.toUnicode("abc", 2), QStringLiteral("ab"));
}

TEST(WidgetTimer, DrivesItsParentsSlot) {
  // Made with new because the timer's slot, deleteLater, destroys it; the QPointer turns null when
  // that happens.
  auto* parent = new QObject;
  QPointer<QObject> watch = parent;
  ETimer idle(nullptr, 250, nullptr, false);
  EXPECT_FALSE(idle.isActive());
  EXPECT_EQ(idle.interval(), 250);

  // The last argument starts the timer at once. With interval 0 it fires as soon as the loop runs,
  // deleteLater removes the parent, and its destroyed signal ends the loop.
  auto* timer = new ETimer(parent, 0, SLOT(deleteLater()), true);
  EXPECT_TRUE(timer->isActive());
  QEventLoop loop;
  QObject::connect(parent, &QObject::destroyed, &loop, &QEventLoop::quit);
  QTimer::singleShot(30000, &loop, &QEventLoop::quit);  // a limit, never reached when the slot runs
  loop.exec();
  EXPECT_TRUE(watch.isNull());
}

TEST(WidgetImages, CachedPerNumber) {
  QPixmap* first = Resource::getPixmap(0);
  ASSERT_NE(first, nullptr);
  EXPECT_TRUE(first->isNull());  // the program's resources are not linked here
  EXPECT_EQ(Resource::getPixmap(0), first);
  EXPECT_EQ(Resource::getPixmap(82), Resource::getPixmap(82));
  // Numbers outside the table give a null pointer, whereas number 0 gives a real pixmap object
  // that merely has no picture.
  EXPECT_EQ(Resource::getPixmap(83), nullptr);
  EXPECT_EQ(Resource::getPixmap(-1), nullptr);
}

}  // namespace
