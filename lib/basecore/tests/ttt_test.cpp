// TTT: entry layouts, translation directives, positional arguments, registry lookups.
#include <basecore/bag.h>
#include <basecore/charr.h>
#include <basecore/chpair.h>
#include <basecore/lng.h>
#include <basecore/numtext.h>
#include <basecore/ttt.h>

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

// The build tree: VT_BINARY_DIR when the test runner sets it, else the folder above the
// test program's own ("<build>/tests/<program>").
std::string buildDir() {
  if (const char* dir = getenv("VT_BINARY_DIR")) return dir;
  char exe[4096];
  const ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (n <= 0) return "..";
  std::string path(exe, size_t(n));
  path.resize(path.rfind('/'));
  path.resize(path.rfind('/'));
  return path;
}

std::string render(const TTT& t) {
  std::string out = "stale";
  t.translate(out);
  return out;
}

std::vector<int32_t> words(const Bag& b, int from, int n) {
  std::vector<int32_t> w(n);
  memcpy(w.data(), b.getData() + from, size_t(n) * 4);
  return w;
}

// A dictionary in slot 4 whose texts come from a real ".lng" file written by the test.
class TestDictionary {
public:
  static constexpr LocDictionaryId kId = LocDictionaryId(4);

  explicit TestDictionary(const std::vector<std::string>& texts) : description{int32_t(texts.size()), 8, 0x1234u} {
    std::string block, file;
    auto u32 = [&file](uint32_t v) { file.append(reinterpret_cast<const char*>(&v), 4); };
    std::vector<uint32_t> offsets;
    for (const auto& t : texts) {
      offsets.push_back(uint32_t(block.size()));
      block += t;
      block += '\0';
    }
    u32(0);
    file += "LCLR";
    u32(1);
    u32(8);
    u32(description.stamp);
    u32(uint32_t(texts.size()));
    u32(uint32_t(block.size()));
    for (uint32_t o : offsets) u32(o);
    file += block;
    FILE* f = fmemopen(file.data(), file.size(), "rb");
    EXPECT_EQ(IDLocLoader::LOADED, loader.load(f, description));
    fclose(f);
    TTT::dictionaries[kId] = &loader;
    TTT::localizations[kId] = &description;
    TTT::stringids[kId] = names;
  }
  ~TestDictionary() {
    TTT::dictionaries[kId] = nullptr;
    TTT::localizations[kId] = nullptr;
    TTT::stringids[kId] = nullptr;
  }

  IDLocLoader::Localization description;
  IDLocLoader loader;
  const char* names[3] = {"T_first", "T_second", "T_third"};
};

TEST(TTTLayout, OpenFailureErrorMatchesByteLayout) {
  TTT e(LOCDICT_BASECORE, LCA__Cannot_open_file);
  e.append(LOCDICT_BASECORE, LCA__Path_s) < ChPair("/a/b");
  e.append(LOCDICT_BASECORE, LCA__System_diagnostic_s) < ChPair("No such file or directory");
  const Bag& b = e.getData();
  ASSERT_EQ(44 + 26, b.getSize());
  EXPECT_EQ((std::vector<int32_t>{-2, 2, 4, -2, 2, 25}), words(b, 0, 6));
  EXPECT_EQ(0, memcmp(b.getData() + 24, "/a/b\0\0\0\0", 8));
  EXPECT_EQ((std::vector<int32_t>{-2, 2, 28}), words(b, 32, 3));
  EXPECT_STREQ("No such file or directory", b.getData() + 44);
}

TEST(TTTLayout, EntriesAndArguments) {
  struct Case {
    const char* name;
    TTT t;
    std::vector<unsigned char> bytes;
  };
  TTT untypedNumbers;
  untypedNumbers <= "x";
  untypedNumbers < 'c' < int64_t(1);
  TTT typed;
  typed << 7 << "ab" << uint64_t(2);
  TTT special;
  special.putSpecial("xyz", 3);
  TTT appended("a");
  appended <= TTT("b");
  std::vector<Case> cases = {
      {"raw", TTT("hi"), {0xFF, 0xFF, 0xFF, 0xFF, 'h', 'i', 0}},
      {"null raw", TTT(static_cast<const char*>(nullptr)), {0xFF, 0xFF, 0xFF, 0xFF, 0}},
      {"message", TTT(TTP(LOCDICT_BASECORE, 3)), {0xFE, 0xFF, 0xFF, 0xFF, 2, 0, 0, 0, 3, 0, 0, 0}},
      {"untyped char and 64-bit", untypedNumbers, {0xFF, 0xFF, 0xFF, 0xFF, 'x', 0, 'c', 0, 1, 0, 0, 0, 0, 0, 0, 0}},
      {"typed", typed, {0xDF, 0xBC, 0x0A, 0x0F, 7, 0, 0, 0, 0xE3, 0xBC, 0x0A, 0x0F, 'a', 'b', 0, 0,
                        0xE2, 0xBC, 0x0A, 0x0F, 0, 0, 0, 0, 2,    0,    0,    0,    0,   0,   0, 0}},
      {"data", special, {0xFD, 0xFF, 0xFF, 0xFF, 3, 0, 0, 0, 'x', 'y', 'z'}},
      {"appended at 4-aligned offset",
       appended,
       {0xFF, 0xFF, 0xFF, 0xFF, 'a', 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 'b', 0}},
  };
  for (const Case& c : cases) {
    const Bag& b = c.t.getData();
    std::vector<unsigned char> got(b.getData(), b.getData() + b.getSize());
    EXPECT_EQ(c.bytes, got) << c.name;
  }
}

TEST(TTTLayout, SaveLoadAndSteal) {
  TTT a("text");
  a << 5;
  Bag store;
  store.putChar('z');
  a.save(store);
  TTT().save(store);
  ASSERT_EQ(4 + 4 + a.getData().getSize() + 4, store.getSize());

  store.toBegin();
  store.getChar();
  TTT b, c("not empty");
  b.load(store);
  c.load(store);
  EXPECT_TRUE(b.getData() == a.getData());
  EXPECT_EQ(0, c.getData().getSize());
  EXPECT_THROW(c.load(store), Bag::Exception);

  TTT d;
  d.stealFrom(b);
  EXPECT_EQ(0, b.getData().getSize());
  d < 'q';  // appends after the stolen entries
  EXPECT_EQ("text", render(d));
  EXPECT_EQ(a.getData().getSize() + 2, d.getData().getSize());
}

TEST(TTTTranslate, RawTextsAndPlainDirectives) {
  struct Case {
    const char* name;
    TTT t;
    const char* expected;
  };
  auto make = [](const char* format, auto fill) {
    TTT t(format);
    fill(t);
    return t;
  };
  std::vector<Case> cases = {
      {"untyped int", make("%d items", [](TTT& t) { t.getData().putLong(3); }), "3 items"},
      {"typed int read by %d", make("%d items", [](TTT& t) { t << 3; }), "252361951 items"},
      {"percent", make("100%%", [](TTT&) {}), "100%"},
      {"unsigned and hex", make("%u %x %X", [](TTT& t) { t < -1 < 0xabcdef < 0xabcdef; }), "4294967295 abcdef ABCDEF"},
      {"64-bit",
       make("%ld %lu %llx %llX|%lld",
            [](TTT& t) {
              t < int64_t(-5) < uint64_t(1) << 40;
              t.getData().putULongLong(0xABCDEF0123ull);
              t.getData().putULongLong(0xABCDEF0123ull);
              t.getData().putLongLong(INT64_MIN);
            }),
       "-5 1099511627776 abcdef0123 ABCDEF0123|-9223372036854775808"},
      {"double", make("%f", [](TTT& t) { t < 2.5; }), "2.500000"},
      {"address", make("%A", [](TTT& t) { t < 0x0A000001u; }), "10.0.0.1"},
      {"text", make("<%s>", [](TTT& t) { t < "abc"; }), "<abc>"},
      {"param source null", make("<%s>", [](TTT& t) { t < static_cast<const TTT::ParamSource*>(nullptr); }), "<>"},
      {"custom without hook shows the text", make("%C", [](TTT& t) { t < "raw"; }), "raw"},
      {"two raw entries", make("a%s", [](TTT& t) { t < "b" <= "c"; }), "abc"},
      {"data entry skipped",
       make("x",
            [](TTT& t) {
              t.putSpecial("zz", 2);
              t <= "y";
            }),
       "xy"},
      {"missing argument keeps the rendered part", make("abc %d", [](TTT&) {}), "abc "},
      {"unknown directive", make("a%qb", [](TTT& t) { t < 1; }), "a"},
      {"percent at end", make("a%", [](TTT&) {}), "a"},
      {"unknown l-directive", make("a%lq", [](TTT& t) { t < int64_t(1); }), "a"},
      {"unterminated text argument", make("%s", [](TTT& t) { t.getData().putData("ab", 2); }), ""},
      {"unknown entry tag",
       make("a",
            [](TTT& t) {
              t.getData().putLong(77);
              t.getData().putLong(-1);
            }),
       "a"},
      {"data entry too long",
       make("a",
            [](TTT& t) {
              t.getData().putLong(TTT::DATA);
              t.getData().putLong(100);
            }),
       "a"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.expected, render(c.t)) << c.name;
}

TEST(TTTTranslate, PositionalArguments) {
  struct Case {
    const char* format;
    const char* expected;
  };
  const Case cases[] = {
      {"%{2} before %{1}", "7 before a"},
      {"%{1}%{1}%{2}", "aa7"},
      {"[%{3}]", "[4294967295]"},
      {"%{4} %{5}", "-9 18446744073709551615"},
      {"x%{0}", "x"},
      {"x%{33}", "x"},
      {"x%{100}", "x"},
      {"x%{}", "x"},
      {"x%{1", "x"},
      {"%{6}", ""},  // reads past the arguments
  };
  for (const Case& c : cases) {
    TTT t(c.format);
    t << "a" << 7 << 0xFFFFFFFFu << int64_t(-9) << uint64_t(UINT64_MAX);
    EXPECT_EQ(c.expected, render(t)) << c.format;
  }
  // Typed arguments are read once per entry; the next entry follows them.
  TTT two("%{1}-");
  two << 1;
  two <= "%{1}";
  two << "b";
  EXPECT_EQ("1-b", render(two));
  // Plain and positional directives share the read position.
  TTT mixed("%s %{1}");
  mixed < "p";
  mixed << 9;
  EXPECT_EQ("p 9", render(mixed));
  // An unknown typed-argument tag stops the translation.
  TTT bad("a%{1}");
  bad.getData().putLong(0x12345678);
  bad.getData().putLong(1);
  EXPECT_EQ("a", render(bad));
}

TEST(TTTTranslate, DatesUseTheDateWriters) {
  const int64_t t = 1700000000;
  char date[256] = {}, dateTime[256] = {};
  ASSERT_TRUE(sprintf_date(t, date, sizeof date));
  ASSERT_TRUE(sprintf_date_time(t, dateTime, sizeof dateTime));
  TTT d("%D|%T");
  d < BagTime(t) < BagTime(t);
  EXPECT_EQ(std::string(date) + "|" + dateTime, render(d));
}

TEST(TTTTranslate, DictionaryMessages) {
  TestDictionary dict({"one %s", "two", "%i!"});
  TTT t(TestDictionary::kId, 0);
  t < "x";
  t.append(TestDictionary::kId, 1);
  t.append(TestDictionary::kId, 2) < TTP(TestDictionary::kId, 1);
  EXPECT_EQ("one xtwotwo!", render(t));

  CharVector cv("stale");
  t.translate(cv);
  EXPECT_STREQ("one xtwotwo!", cv());

  // Another table of loaders: slot 4 empty there, so nothing renders.
  IDLocLoader* none[LOC_DICTIONARY_COUNT] = {};
  std::string out = "stale";
  t.translate(out, none);
  EXPECT_EQ("", out);

  struct Case {
    const char* name;
    int32_t dictionary, index;
  };
  const Case stops[] = {{"index past count", TestDictionary::kId, 3},
                        {"negative index", TestDictionary::kId, -1},
                        {"dictionary above 5", 6, 0},
                        {"negative dictionary", -1, 0},
                        {"unregistered dictionary", 5, 0}};
  for (const Case& c : stops) {
    TTT s("a");
    s.append(LocDictionaryId(c.dictionary), c.index);
    s <= "never";
    EXPECT_EQ("a", render(s)) << c.name;
    TTT i("b%i");
    i < TTP(LocDictionaryId(c.dictionary), c.index);
    EXPECT_EQ("b", render(i)) << c.name;
  }
  EXPECT_STREQ("two", TTT::get(TestDictionary::kId, 1));
  EXPECT_STREQ("two", TTP(TestDictionary::kId, 1).get());
  EXPECT_EQ(nullptr, TTT::get(TestDictionary::kId, 3));
  EXPECT_EQ(nullptr, TTT::get(LocDictionaryId(5), 0));
  EXPECT_EQ(nullptr, TTT::get(LocDictionaryId(9), 0));
  EXPECT_STREQ("T_third", TTT::getStringID(TestDictionary::kId, 2));
  EXPECT_EQ(nullptr, TTT::getStringID(TestDictionary::kId, 3));
  EXPECT_EQ(nullptr, TTT::getStringID(LocDictionaryId(6), 0));
}

TEST(TTTTranslate, CustomHooks) {
  TTT::translate_custom_std_string = [](const char* a, std::string& o) { o += "[" + std::string(a) + "]"; };
  TTT::translate_custom_char_vector = [](const char* a, CharVector& o) { o << "{" << a << "}"; };
  TTT t("%C.");
  t < "k";
  std::string s;
  CharVector cv;
  t.translate(s);
  t.translate(cv);
  TTT::translate_custom_std_string = nullptr;
  TTT::translate_custom_char_vector = nullptr;
  EXPECT_EQ("[k].", s);
  EXPECT_STREQ("{k}.", cv());
}

TEST(TTTTranslate, TranslationKeepsTheTextUnchanged) {
  TTT t("%d");
  t < 1;
  const Bag before = t.getData();
  render(t);
  render(t);
  EXPECT_TRUE(before == t.getData());
  t < 'x';  // still appends at the end
  EXPECT_EQ(before.getSize() + 2, t.getData().getSize());
}

TEST(TTTIds, GetIds) {
  struct Case {
    const char* name;
    TTT t;
    bool result;
    int dictionary, index;
  };
  TTT data;
  data.putSpecial("a", 1);
  std::vector<Case> cases = {
      {"empty", TTT(), false, 0, -1},
      {"message", TTT(LOCDICT_BASECORE, 25), true, 2, 25},
      {"raw", TTT("x"), true, 0, -1},
      {"data entry", data, true, 0, -1},
      {"cut message", TTT("\xFE\xFF\xFF\xFF\x02\x00\x00\x00", 8), false, 0, -1},
      {"cut tag", TTT("\xFE\xFF", 2), false, 0, -1},
      {"raw without NUL",
       TTT("\xFF\xFF\xFF\xFF"
           "ab",
           6),
       false, 0, -1},
  };
  for (const Case& c : cases) {
    int d = 99, i = 99;
    EXPECT_EQ(c.result, c.t.getIds(&d, &i)) << c.name;
    EXPECT_EQ(c.dictionary, d) << c.name;
    EXPECT_EQ(c.index, i) << c.name;
    EXPECT_EQ(c.result, c.t.getIds(nullptr, nullptr)) << c.name;
  }
}

TEST(TTTAssign, ConstructionAndAssignmentReplaceContent) {
  TTT t("old");
  t = std::string("new");
  EXPECT_EQ("new", render(t));
  t = ChArr("chArr");
  EXPECT_EQ("chArr", render(t));
  t = CharVector("vec");
  EXPECT_EQ("vec", render(t));
  t = ChPair("pair");
  EXPECT_EQ("pair", render(t));
  TTT other("other");
  t = other;
  EXPECT_TRUE(t.getData() == other.getData());
  TTT& self = t;  // self-assignment through a reference, which compilers do not flag
  t = self;       // self-assignment keeps the content
  EXPECT_EQ("other", render(t));
  t <= t;  // appending itself doubles it
  EXPECT_EQ("otherother", render(t));
  t.assign(LOCDICT_BASECORE, 1);
  int d, i;
  EXPECT_TRUE(t.getIds(&d, &i));
  EXPECT_EQ(1, i);
  t.clear();
  EXPECT_FALSE(t.getIds(&d, &i));
  t <= 'c';
  EXPECT_EQ("c", render(t));
}

TEST(TTTBasecore, FindByStringIdAndPathMessage) {
  Loc::BasecoreModule module;  // registers dictionary 2
  LocDictionaryId d = LocDictionaryId(0);
  int i = 0;
  ASSERT_TRUE(TTT::findByStringID("LCA__Path_s", d, i));
  EXPECT_EQ(LOCDICT_BASECORE, d);
  EXPECT_EQ(25, i);
  EXPECT_FALSE(TTT::findByStringID("LCA__No_such", d, i));
  EXPECT_FALSE(TTT::findByStringID(nullptr, d, i));
  EXPECT_STREQ("LCA__Cannot_read_plain_content_for", TTT::getStringID(LOCDICT_BASECORE, 78));

  const std::string folder = buildDir() + "/lib/";
  std::string error;
  ASSERT_TRUE(module.load(folder.c_str(), "eng", &error)) << error;
  TTT t(LOCDICT_BASECORE, LCA__Path_s);
  t < "/tmp/x";
  EXPECT_EQ("\nPath: /tmp/x", render(t));
  EXPECT_STREQ("\nPath: %s", TTT::get(LOCDICT_BASECORE, LCA__Path_s));
}

}  // namespace
