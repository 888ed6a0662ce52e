// ChPair: comparison, search, trimming, splitting, path parts, getters and parse errors.
#include <basecore/chpair.h>
#include <basecore/charr.h>
#include <basecore/enumnames.h>
#include <basecore/ttt.h>

#include <gtest/gtest.h>
#include <vt_test/depth.h>

#include <cstring>
#include <ctime>
#include <memory>
#include <string>

namespace {

// Dictionary index and text argument of a TTT thrown by a parse member.
struct Raised {
  int index = -1;
  std::string argument;
  bool thrown = false;
};

template <class F>
Raised raised(F f) {
  Raised r;
  try {
    f();
  } catch (const TTT& e) {
    r.thrown = true;
    int dictionary = -1;
    EXPECT_TRUE(e.getIds(&dictionary, &r.index));
    EXPECT_EQ(dictionary, LOCDICT_BASECORE);
    const Bag& b = e.getData();
    if (b.getSize() > 12) r.argument.assign(b.getData() + 12, strnlen(b.getData() + 12, size_t(b.getSize() - 12)));
  }
  return r;
}

PairTag rw[] = {{"READ", 1}, {"WRITE", 2}, {"OLD", 4}, {nullptr, 0}};

}  // namespace

TEST(ChPair, NullAndEmptySlices) {
  ChPair null;
  EXPECT_EQ(null.len(), 0);
  EXPECT_TRUE(null.empty());
  EXPECT_TRUE(null.equal(""));
  EXPECT_EQ(null.compare_i_ascii(""), 0);
  EXPECT_FALSE(null.contains(""));
  EXPECT_EQ(ChPair(static_cast<const char*>(nullptr)).begin, nullptr);
  EXPECT_EQ(ChPair(ChArr()).begin, nullptr);
  const char* text = "abc";
  ChPair empty(text, text);
  EXPECT_TRUE(empty.contains(""));
  EXPECT_FALSE(empty.contains("x"));
  EXPECT_EQ(empty.find('x'), nullptr);
  EXPECT_EQ(empty.std(), "");
  std::string s = "stale";
  EXPECT_EQ(&empty.std(s), &s);
  EXPECT_EQ(s, "");
}

TEST(ChPair, ComparisonFamily) {
  ChPair abc("abc");
  EXPECT_LT(abc.compare("abd"), 0);
  EXPECT_GT(abc.compare(ChPair("ab")), 0);
  EXPECT_TRUE(abc.equal("abcd", 3));
  EXPECT_TRUE(abc.equal_i_ascii(std::string("ABC")));
  EXPECT_EQ(ChPair("a").compare_i_ascii("B"), 1);  // raw bytes decide the order
  EXPECT_EQ(ChPair("ABC").compare_i_ascii("abd"), -1);
  EXPECT_TRUE(ChPair("Жук").equal_i_utf8("жУК"));
  EXPECT_TRUE(abc == "abc");
  EXPECT_TRUE(abc != std::string("ab"));
  EXPECT_TRUE(abc < ChPair("b"));
  EXPECT_TRUE(abc >= "abc");
}

TEST(ChPair, Search) {
  const char* text = "Hello, World";
  ChPair s(text);
  EXPECT_EQ(s.find('o'), text + 4);
  EXPECT_EQ(s.find("World"), text + 7);
  EXPECT_EQ(s.find(""), text + 12);
  EXPECT_EQ(s.find("World!!!!!!!!!!!"), nullptr);
  EXPECT_EQ(s.find_i_ascii('w'), text + 7);
  EXPECT_EQ(s.find_i_ascii(std::string("WORLD")), text + 7);
  const char* zhuk = "жук";
  EXPECT_EQ(ChPair(zhuk).find_i_utf8("УК"), zhuk + 2);
  EXPECT_TRUE(s.contains(ChArr("lo, ")));
  EXPECT_TRUE(s.hasPrefix("Hell"));
  EXPECT_TRUE(s.hasPrefix(""));
  EXPECT_FALSE(ChPair("He").hasPrefix("Hell"));
  EXPECT_TRUE(s.hasPrefix_i_ascii("hELLO"));
  EXPECT_TRUE(ChPair("Жук и").hasPrefix_i_utf8("жУК"));
  EXPECT_FALSE(ChPair("Жу").hasPrefix_i_utf8("жУК"));
}

TEST(ChPair, ChangingBytes) {
  char buf[] = "MiXeD.Жук";
  ChPair s(buf);
  s.lw_ascii();
  EXPECT_STREQ(buf, "mixed.Жук");
  s.up_utf8();
  EXPECT_STREQ(buf, "MIXED.ЖУК");
  s.replace('.', '_');
  EXPECT_STREQ(buf, "MIXED_ЖУК");
}

TEST(ChPair, Trimming) {
  struct Case {
    const char* in;
    int op;
    const char* out;
  };
  const Case cases[] = {
      {" a b ", 0, "a b"}, {"   ", 0, ""},    {"\t x\r\n", 1, "x"}, {"x\r\n", 2, "x"},
      {"x\n\r", 2, "x\n"}, {"\"q\"", 3, "q"}, {"\"", 3, "\""},      {"", 1, ""},
  };
  for (const auto& c : cases) {
    ChPair s(c.in);
    switch (c.op) {
      case 0:
        s.trimSpaces();
        break;
      case 1:
        s.trimWhite();
        break;
      case 2:
        s.trimEOLN();
        break;
      default:
        s.trimQuotes('"', '"');
        break;
    }
    EXPECT_EQ(s.std(), c.out) << c.in;
  }
  const char* spaces = "   ";
  ChPair s(spaces);
  s.trimSpaces();
  EXPECT_EQ(s.begin, spaces + 3);  // empty at its end position
}

TEST(ChPair, Splitting) {
  ChPair first, rest;
  EXPECT_TRUE(ChPair("key=value").split_get(first, '=', rest));
  EXPECT_EQ(first.std(), "key");
  EXPECT_EQ(rest.std(), "value");
  const char* key = "key";
  EXPECT_FALSE(ChPair(key).split_get(first, '=', rest));
  EXPECT_EQ(first.std(), "key");
  EXPECT_TRUE(rest.empty());
  EXPECT_EQ(rest.begin, key + 3);
  ChPair untouched("u");
  EXPECT_FALSE(ChPair("key").split(untouched, '=', rest));
  EXPECT_EQ(untouched.std(), "u");
  EXPECT_TRUE(ChPair("a\r\nb").split_line_get(first, rest));
  EXPECT_EQ(first.std(), "a");
  EXPECT_EQ(rest.std(), "b");
  EXPECT_FALSE(ChPair("last").split_line_get(first, rest));
  EXPECT_EQ(first.std(), "last");
  // Out-parameters may be the slice itself.
  ChPair line("x=y");
  EXPECT_TRUE(line.split(line, '=', rest));
  EXPECT_EQ(line.std(), "x");
  EXPECT_EQ(rest.std(), "y");
}

TEST(ChPair, PathParts) {
  struct Case {
    const char* path;
    const char* item;
    const char* ext;
    const char* name;
  };
  const Case cases[] = {
      {"C:\\dir\\name.tar.gz", "name.tar.gz", "gz", "name.tar"},
      {"/home/u/.profile", ".profile", "profile", ""},
      {"dir.d/file", "file", "", "file"},
      {"C:file", "file", "", "file"},
      {"name", "name", "", "name"},
      {"a/b.", "b.", "", "b"},
      {"", "", "", ""},
  };
  for (const auto& c : cases) {
    ChPair p(c.path);
    EXPECT_EQ(p.findLastPathItem().std(), c.item) << c.path;
    EXPECT_EQ(p.findLastExtension().std(), c.ext) << c.path;
    EXPECT_EQ(p.parsePath().std(), c.name) << c.path;
  }
  const char* profile = ".profile";
  EXPECT_EQ(ChPair(profile).parsePath().begin, profile);
}

TEST(ChPair, GetIP) {
  struct Case {
    const char* text;
    bool ok;
    unsigned value;
  };
  const Case cases[] = {
      {"10.0.0.1", true, 167772161u},
      {"010.0.0.1", true, 167772161u},
      {"255.255.255.255", true, 0xFFFFFFFFu},
      {"0.0.0.0", true, 0},
      {"1.2.3", false, 0},
      {"1.2.3.", false, 0},
      {"1.2.3.4.", false, 0},
      {"256.1.1.1", false, 0},
      {"1..2.3", false, 0},
      {" 1.2.3.4", false, 0},
      {"1.2.3.4 ", false, 0},
      {"", false, 0},
      {".1.2.3", false, 0},
      {"1.2.3.0001", false, 0},
      {"1.2.3.x", false, 0},
  };
  for (const auto& c : cases) {
    unsigned v = 12345;
    EXPECT_EQ(ChPair(c.text).getIP(v), c.ok) << c.text;
    EXPECT_EQ(v, c.value) << c.text;
  }
}

TEST(ChPair, ParseNumbers) {
  int ten = 10;
  EXPECT_EQ(raised([&] { ChPair("15").parseInt(nullptr, &ten); }).index, LCA__Integer_value_is_out_of_range);
  EXPECT_EQ(raised([&] { ChPair("5").parseInt(&ten, nullptr); }).index, LCA__Integer_value_is_out_of_range);
  EXPECT_EQ(raised([] { ChPair("x").parseInt(); }).index, LCA__Invalid_integer_value);
  EXPECT_EQ(ChPair("0x10").parseInt(), 16);
  EXPECT_EQ(ChPair("-12").parseInt(), -12);
  EXPECT_EQ(ChPair("4294967295").parseUInt(), 4294967295u);
  EXPECT_EQ(raised([] { ChPair("-1").parseUInt(); }).index, LCA__Invalid_integer_value);
  EXPECT_EQ(ChPair("-9223372036854775807").parseInt64(), -9223372036854775807LL);
  uint64_t max64 = 100;
  EXPECT_EQ(raised([&] { ChPair("101").parseUInt64(nullptr, &max64); }).index, LCA__Integer_value_is_out_of_range);
  EXPECT_EQ(raised([] { ChPair("").parseInt64(); }).index, LCA__Invalid_integer_value);
  EXPECT_DOUBLE_EQ(ChPair("1.5").parseDouble(), 1.5);
  double one = 1.0;
  EXPECT_EQ(raised([&] { ChPair("1.5").parseDouble(nullptr, &one); }).index, LCA__Integer_value_is_out_of_range);
  EXPECT_EQ(raised([] { ChPair("1,5").parseDouble(); }).index, LCA__Invalid_double_value);
  EXPECT_EQ(ChPair("10.0.0.1").parseIP(), 167772161u);
  EXPECT_EQ(raised([] { ChPair("1.2.3").parseIP(); }).index, LCA__Invalid_IP_address);
  EXPECT_FALSE(raised([] { ChPair("1").parseInt(); }).thrown);
}

TEST(ChPair, ParseEnumAndFlags) {
  EXPECT_EQ(ChPair("write").parseEnum(rw), 2u);
  EXPECT_EQ(raised([] { ChPair("write").parseEnum(rw, 2); }).index, LCA__Invalid_enum_value);
  EXPECT_EQ(raised([] { ChPair("writ").parseEnum(rw); }).index, LCA__Invalid_enum_value);
  EXPECT_EQ(ChPair("READ  write").parseFlags(rw), 3u);
  EXPECT_EQ(ChPair("  ").parseFlags(rw), 0u);
  Raised r = raised([] { ChPair("READ other").parseFlags(rw, 0, true); });
  EXPECT_EQ(r.index, LCA__Invalid_flag_s);
  EXPECT_EQ(r.argument, "other");
  EXPECT_EQ(ChPair("READ other").parseFlags(rw, 0, false), 1u);
  r = raised([] { ChPair("old").parseFlags(rw, 4, true); });
  EXPECT_EQ(r.index, LCA__Deprecated_flag_s);
  EXPECT_EQ(r.argument, "OLD");
  PairTag minus[] = {{"NONE", -1}, {"A", 1}, {nullptr, 0}};
  EXPECT_EQ(raised([&] { ChPair("none").parseEnum(minus); }).index, LCA__Invalid_enum_value);
  EXPECT_EQ(raised([&] { ChPair("none").parseFlags(minus); }).index, LCA__Invalid_flag_s);
}

TEST(ChPair, ParseTimes) {
  EXPECT_EQ(ChPair("2024-01-02T03:04:05").parseTime(), 1704164645);
  EXPECT_EQ(ChPair("2024-01-02T03:04:05").parseGMTTime(), 1704164645);
  std::tm local{};
  local.tm_year = 124;
  local.tm_mon = 0;
  local.tm_mday = 2;
  local.tm_hour = 3;
  local.tm_min = 4;
  local.tm_sec = 5;
  local.tm_isdst = -1;
  EXPECT_EQ(ChPair("02/01/2024 3:04:05").parseTime(), int64_t(mktime(&local)));
  Raised r = raised([] { ChPair("2024-01-02").parseTime(); });
  EXPECT_EQ(r.index, LCA__Invalid_date_required_format_is);
  EXPECT_EQ(r.argument, "DD/MM/YYYY hh:mm:ss");
  r = raised([] { ChPair("2024-13-02T00:00:00").parseGMTTime(); });
  EXPECT_EQ(r.index, LCA__Invalid_date_required_format_is);
  EXPECT_EQ(r.argument, "YYYY-MM-DDThh:ss:mm");
}

// Mutated inputs in exactly sized heap buffers: any read past the slice is caught by ASan.
TEST(ChPairFuzz, ParsersNeverReadOutside) {
  const char* seeds[] = {
      "10.0.0.1",
      "0x10",
      "FFFFFFFFH",
      "-2147483648",
      "18446744073709551615",
      "1.5e300",
      "2024-01-02T03:04:05",
      "02/01/2024 3:04:05",
      "READ  WRITE old",
      "C:\\dir\\name.tar.gz",
      "\"quoted\"",
      "a\r\nb",
      " \t x \r\n",
      "Жук",
      "9999-99-99T99:99:99",
  };
  const char alphabet[] =
      "0123456789.xXH-+ T:/\\\"\r\n\t\xD0\xB6"
      "eE";
  uint32_t state = 12345;
  auto next = [&state] {
    state = state * 1103515245u + 12345u;
    return state >> 8;
  };
  size_t thrown = 0;
  for (size_t iteration = 0; iteration < vt_test::cases(200000); ++iteration) {
    std::string text = seeds[next() % (sizeof seeds / sizeof *seeds)];
    for (int m = int(next() % 4); m >= 0; --m) {
      size_t at = text.empty() ? 0 : next() % (text.size() + 1);
      switch (next() % 4) {
        case 0:
          text.insert(at, 1, alphabet[next() % (sizeof alphabet - 1)]);
          break;
        case 1:
          if (at < text.size()) text.erase(at, 1);
          break;
        case 2:
          if (at < text.size()) text[at] = char(next());
          break;
        default:
          text.resize(next() % (text.size() + 2));
          break;
      }
    }
    std::unique_ptr<char[]> heap(new char[text.size() ? text.size() : 1]);
    std::memcpy(heap.get(), text.data(), text.size());
    ChPair s(heap.get(), heap.get() + text.size());
    unsigned u;
    double d;
    ChPair first, rest;
    s.getIP(u);
    s.getDouble(d);
    s.find("0.");
    s.find_i_utf8("Ж");
    s.split_line_get(first, rest);
    s.parsePath();
    ChPair t = s;
    t.trimWhite().trimQuotes('"', '"');
    auto guard = [&thrown](auto f) {
      try {
        f();
      } catch (const TTT&) {
        ++thrown;
      }
    };
    guard([&] { s.parseInt(); });
    guard([&] { s.parseUInt(); });
    guard([&] { s.parseInt64(); });
    guard([&] { s.parseUInt64(); });
    guard([&] { s.parseDouble(); });
    guard([&] { s.parseIP(); });
    guard([&] { s.parseTime(); });
    guard([&] { s.parseEnum(rw); });
    guard([&] { s.parseFlags(rw, 4, next() & 1); });
  }
  EXPECT_GT(thrown, 0u);
}
