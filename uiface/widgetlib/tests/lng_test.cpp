// The ".lng" reader into QString slots and the library's modules.
#include <widgetlib/qtloc.h>
#include <widgetlib/texts.h>

#include "qt_app.h"

#include <gtest/gtest.h>

#include <QCoreApplication>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

// Builds the bytes of a ".lng" file in memory. Seven words of 4 bytes come first (zero, magic,
// version, encoding, stamp, count, data size), then the offsets, then the strings. The defaults
// match the library's table, so a test fills in the texts and changes just the field it is about.
struct LngFile {
  uint32_t zero = 0, version = 1, encoding = 8, stamp = wltext::kStamp;
  int32_t count = wltext::kCount;
  std::vector<std::string> texts;
  std::vector<uint32_t> offsets;  // computed from texts unless set
  bool swapped = false;

  Bytes bytes() const {
    std::string data;
    std::vector<uint32_t> at;
    // Each string ends with a zero byte and its offset is where it starts: "ab" and "c" give
    // offsets 0 and 3 and a data size of 5.
    for (const auto& t : texts) {
      at.push_back(uint32_t(data.size()));
      data += t;
      data += '\0';
    }
    // Offsets set by a test replace the computed ones while the string block stays the same, so
    // wrong offsets can be paired with good strings.
    if (!offsets.empty()) at = offsets;
    Bytes out;
    auto put = [&](uint32_t v) {
      // For 0x01020304 the plain order writes 04 03 02 01 and the swapped one 01 02 03 04.
      for (int i = 0; i < 4; ++i) out.push_back(uint8_t(swapped ? v >> (24 - 8 * i) : v >> (8 * i)));
    };
    put(zero);
    // The magic is turned round like any other word; the strings are plain bytes and keep their
    // order.
    const char* magic = swapped ? "RLCL" : "LCLR";
    out.insert(out.end(), magic, magic + 4);
    put(version);
    put(encoding);
    put(stamp);
    // The count is written as it stands, without regard to how many offsets follow, so a test can
    // make the two disagree.
    put(uint32_t(count));
    put(uint32_t(data.size()));
    for (uint32_t v : at) put(v);
    out.insert(out.end(), data.begin(), data.end());
    return out;
  }
};

std::vector<std::string> russianTexts() {
  std::vector<std::string> texts;
  for (int i = 0; i < wltext::kCount; ++i) texts.push_back("Текст " + std::to_string(i));
  texts[24] = "%1 уже есть.\nЗаменить?";
  // Its terminator still takes one byte, so the next offset is larger by 1 and the offsets keep
  // rising.
  texts[40] = "";  // an empty translation is a text too
  return texts;
}

int loadBytes(const Bytes& bytes, QTLocLoader::Localization& table) {
  // fmemopen wants a buffer it may write to, hence the copy of the const bytes.
  Bytes copy = bytes;
  // A memory stream of size 0 is not portable, so an empty file is played by /dev/null.
  FILE* f = copy.empty() ? std::fopen("/dev/null", "rb") : fmemopen(copy.data(), copy.size(), "rb");
  EXPECT_NE(f, nullptr);
  const int code = QTLocLoader().load(f, table);
  std::fclose(f);
  return code;
}

// A table of the library's shape, separate from the library's own slots.
struct LocalTable {
  std::vector<QString> slots_;
  std::vector<QString*> pointers;
  QTLocLoader::Localization table{};

  // Both vectors get their full size here and must not grow later: the pointers hold the addresses
  // of the slots. A copy of this struct would still point into the original. The slots start with
  // the library's current texts.
  LocalTable() : slots_(wltext::kCount), pointers(wltext::kCount) {
    for (int i = 0; i < wltext::kCount; ++i) {
      slots_[size_t(i)] = wltext::text(i);
      pointers[size_t(i)] = &slots_[size_t(i)];
    }
    table = {wltext::kCount, 8, wltext::kStamp, pointers.data()};
  }
};

TEST(QtLngReader, NativeAndSwappedFilesLoadAlike) {
  const auto texts = russianTexts();
  for (bool swapped : {false, true}) {
    SCOPED_TRACE(swapped ? "swapped" : "native");
    LngFile file;
    file.texts = texts;
    file.swapped = swapped;
    // A fresh table for each pass, so the second cannot succeed on texts loaded by the first.
    LocalTable local;
    ASSERT_EQ(loadBytes(file.bytes(), local.table), QTLocLoader::LOADED);
    for (int i = 0; i < wltext::kCount; ++i)
      EXPECT_EQ(local.slots_[size_t(i)], QString::fromStdString(texts[size_t(i)])) << i;
  }
}

TEST(QtLngReader, BadFilesChangeNoSlot) {
  const auto texts = russianTexts();
  struct Case {
    const char* name;
    std::function<void(LngFile&)> change;
    size_t cut;  // bytes removed from the end
    int code;
  };
  // The offsets must start at 0, rise strictly and stay inside the data, and each of these rules
  // is broken once. The bad last offset, number 65, comes after many good ones, so a reader that
  // stored texts as it went would already have changed slots.
  const std::vector<Case> cases = {
      {"foreign stamp", [](LngFile& f) { f.stamp = 0x11111111; }, 0, QTLocLoader::STAMP_MISMATCH},
      {"wrong count", [](LngFile& f) { f.count = 65; }, 0, QTLocLoader::INVALID_DATA},
      {"cut string block", [](LngFile&) {}, 3, QTLocLoader::READ_ERROR},
      {"cut header", [](LngFile& f) { f.texts.clear(); }, 10000, QTLocLoader::READ_ERROR},
      {"falling offsets", [](LngFile& f) { std::swap(f.offsets[5], f.offsets[6]); }, 0, QTLocLoader::INVALID_DATA},
      {"repeated offset", [](LngFile& f) { f.offsets[9] = f.offsets[8]; }, 0, QTLocLoader::INVALID_DATA},
      {"first offset not 0", [](LngFile& f) { f.offsets[0] = 1; }, 0, QTLocLoader::INVALID_DATA},
      {"offset past the data", [](LngFile& f) { f.offsets[65] = 100000; }, 0, QTLocLoader::INVALID_DATA},
      {"version 2", [](LngFile& f) { f.version = 2; }, 0, QTLocLoader::UNSUPPORTED_VERSION},
      {"encoding 7", [](LngFile& f) { f.encoding = 7; }, 0, QTLocLoader::WRONG_ENCODING},
      {"nonzero first word", [](LngFile& f) { f.zero = 1; }, 0, QTLocLoader::INVALID_DATA},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LngFile file;
    file.texts = texts;
    std::string data;
    // The offsets are worked out beforehand because the changes index into them; left empty, they
    // would be computed only inside bytes().
    for (const auto& t : texts) {
      file.offsets.push_back(uint32_t(data.size()));
      data += t + '\0';
    }
    c.change(file);
    Bytes bytes = file.bytes();
    // A cut at least as long as the file leaves 12 bytes: the zero word, the magic and the
    // version, so reading breaks off before the encoding. Otherwise just the given number of bytes
    // goes.
    bytes.resize(c.cut >= bytes.size() ? 12 : bytes.size() - c.cut);
    // The library's own table: every slot must stay English.
    std::vector<QString> before;
    for (int i = 0; i < wltext::kCount; ++i) before.push_back(wltext::text(i));
    EXPECT_EQ(loadBytes(bytes, widgetlibLocalization), c.code);
    // A failed load must be all or nothing; a half-filled table would mix two languages on the
    // screen.
    for (int i = 0; i < wltext::kCount; ++i) EXPECT_EQ(wltext::text(i), before[size_t(i)]) << i;
  }
  // Fixed English texts are checked as well, since comparing before with after would not notice a
  // table that was already changed.
  EXPECT_EQ(wltext::text(wltext::OK), QStringLiteral("&OK"));
  EXPECT_EQ(wltext::text(wltext::AlreadyExistsReplace),
            QStringLiteral("%1 already exists.\nDo you want to replace it?"));
}

TEST(QtLngModules, LoaderNamesTheFileAndTheReason) {
  widgetlib_test::TempDir dir;
  LngFile file;
  file.texts = russianTexts();
  // A stamp other than the table's marks a file made for another set of texts.
  file.stamp = 0x22222222;
  const Bytes bytes = file.bytes();
  const std::string path = dir.path + "/widgetlib.rus.lng";
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));

  Loc::Loader loader;
  loader.addModule(new Loc::GUIModule);
  std::string error;
  // The folder is passed with its closing slash; the module's name, the language and ".lng" follow
  // it. The message joins a general opening, the reason and the full path.
  EXPECT_FALSE(loader.load((dir.path + "/").c_str(), "rus", &error));
  EXPECT_EQ(error, "Localization loading failed: Localization and executable file versions are different\n(file: " +
                       path + ")");
  EXPECT_EQ(wltext::text(wltext::Cancel), QStringLiteral("&Cancel"));

  // A language without a file keeps English and is no error.
  error.clear();
  EXPECT_TRUE(loader.load((dir.path + "/").c_str(), "deu", &error));
  EXPECT_TRUE(error.empty());

  // A program's own module over its own table.
  LocalTable local;
  // The same file becomes valid by its stamp alone, and saved under another module's name it is
  // found by that module.
  file.stamp = wltext::kStamp;
  const Bytes good = file.bytes();
  std::ofstream(dir.path + "/trayapp.rus.lng", std::ios::binary)
      .write(reinterpret_cast<const char*>(good.data()), std::streamsize(good.size()));
  Loc::QTModule module("trayapp", local.table);
  EXPECT_TRUE(module.load((dir.path + "/").c_str(), "rus", &error));
  EXPECT_EQ(local.slots_[3], QStringLiteral("Текст 3"));
}

TEST(QtLngModules, ShippedRussianFileFitsTheTable) {
  LocalTable local;
  Loc::QTModule module("widgetlib", local.table);
  std::string error;
  ASSERT_TRUE(module.load(vt_build_path(WIDGETLIB_LNG_FOLDER), "rus", &error)) << error;
  for (int i = 0; i < wltext::kCount; ++i) {
    SCOPED_TRACE(i);
    // The library's own table serves as the English side, so a test that loads another language
    // into it would upset this comparison.
    const QString& english = wltext::text(i);
    const QString& russian = local.slots_[size_t(i)];
    // The local slots start in English, so a text the file leaves untranslated shows up as equal.
    EXPECT_NE(russian, english);
    // What the program fills in or shows around the text stays.
    EXPECT_EQ(russian.count(QStringLiteral("%1")), english.count(QStringLiteral("%1")));
    EXPECT_EQ(russian.count(QLatin1Char('\n')), english.count(QLatin1Char('\n')));
    EXPECT_EQ(russian.endsWith(QLatin1Char(' ')), english.endsWith(QLatin1Char(' ')));
    // '&' marks the shortcut letter, and a label can have only one.
    EXPECT_LE(russian.count(QLatin1Char('&')), 1);
  }
}

TEST(QtLngModules, QtLibraryTranslationOnlyForRussian) {
  std::string error = "untouched";
  Loc::QTLibModule module;
  // The folder does not exist, yet the load succeeds and leaves the error alone: this module does
  // not need a file from it.
  EXPECT_TRUE(module.load("/nonexistent/", "eng", &error));
  EXPECT_EQ(error, "untouched");
  // English has to be checked before Russian is loaded, because a translation applies to the whole
  // application.
  EXPECT_EQ(QCoreApplication::translate("QPlatformTheme", "Cancel"), QStringLiteral("Cancel"));

  EXPECT_TRUE(module.load("/nonexistent/", "rus", &error));
  // The text belongs to Qt itself, not to the library's table, and is looked up by Qt's context
  // name.
  EXPECT_EQ(QCoreApplication::translate("QPlatformTheme", "Cancel"), QStringLiteral("Отмена"));
}

}  // namespace
