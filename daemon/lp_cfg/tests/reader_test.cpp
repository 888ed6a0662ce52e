// The text reader: lexical rules, positions, sections, strings, numbers, addresses and the collector.
#include "test_util.h"

#include <gtest/gtest.h>

#include <chrono>
#include <iterator>
#include <random>
#include <vector>

using namespace lpcfg_test;

namespace {

struct ReaderFixture {
  explicit ReaderFixture(std::string_view t) : text(t) { openReader(r, text, &collector, &model); }
  std::string text;
  std::string collector;
  LPCFG::lsp_t model;
  cfg::reader_t r;
  const char* at(size_t offset) const { return r.textBegin() + offset; }
};

}  // namespace

TEST(LpcfgReader, PositionText) {
  struct Row {
    const char* text;
    size_t offset;
    const char* expected;
  } rows[] = {
      {"abc", 0, "1:1"},     {"abc", 2, "1:3"},        {"ab\r\ncd", 4, "2:1"}, {"ab\r\ncd", 5, "2:2"},
      {"\n\nx", 2, "3:1"},   {"a\n\rb", 3, "2:1"},     {"a\r\rb", 3, "3:1"},   {"a\n\nb", 3, "3:1"},
      {"a\rb\nc", 4, "3:1"}, {"x\r\n\r\ny", 5, "3:1"}, {"abc", 3, "1:4"},
  };
  for (const Row& row : rows) {
    ReaderFixture f(row.text);
    EXPECT_EQ(f.r.positionText(f.at(row.offset)), row.expected) << row.text << " @" << row.offset;
  }
  // Positions asked in any order give the same answers as fresh ones.
  ReaderFixture f("l1\nl2\r\nl3\n\rl4\n");
  // Between the CR and the LF of a pair the CR alone has broken the line.
  const char* expected[] = {"1:1", "1:2", "1:3", "2:1", "2:2", "2:3", "3:1", "3:1"};
  for (int i = 7; i >= 0; --i) EXPECT_EQ(f.r.positionText(f.at(static_cast<size_t>(i))), expected[i]);
  for (int i = 0; i < 8; ++i) EXPECT_EQ(f.r.positionText(f.at(static_cast<size_t>(i))), expected[i]);
}

// Over a long text of mixed breaks, positions asked in a random order (each also right after itself and after its
// neighbours, so answers are taken up again inside pairs) give what counting from the start gives.
TEST(LpcfgReader, PositionTextInAnyOrder) {
  std::mt19937 rng(20261220);
  static const char* const kPieces[] = {"\r\n", "\n\r", "\r", "\n", "\r\n\r", "\n\n", "ab", "x", "\r\r\n"};
  std::string text;
  while (text.size() < 50000) text += kPieces[rng() % std::size(kPieces)];
  // The answer at every offset, counted once from the start.
  std::vector<std::string> naive(text.size() + 1);
  uint32_t line = 1;
  size_t lineStart = 0;
  for (size_t i = 0; i <= text.size(); ++i) {
    naive[i] = std::to_string(line) + ":" + std::to_string(i - lineStart + 1);
    if (i == text.size()) break;
    const char c = text[i];
    if (c != '\r' && c != '\n') continue;
    ++line;
    lineStart = i + 1;
    if (i + 1 < text.size() && text[i + 1] == (c == '\r' ? '\n' : '\r')) {
      naive[i + 1] = std::to_string(line) + ":1";  // between the two bytes of a pair
      lineStart = ++i + 1;
    }
  }
  ReaderFixture f(text);
  for (int k = 0; k < 3000; ++k) {
    const size_t at = rng() % (text.size() + 1);
    for (size_t q : {at, at, at + 1, at == 0 ? at : at - 1}) {
      if (q > text.size()) continue;
      ASSERT_EQ(f.r.positionText(f.at(q)), naive[q]) << "offset " << q;
    }
  }
}

// A text without line breaks: asking far apart positions by turns (an early section's warning, then the next
// filter's) does not count from the start of the text each time.
TEST(LpcfgReader, PositionTextOnOneLongLine) {
  const std::string text(4u << 20, 'x');
  ReaderFixture f(text);
  const auto start = std::chrono::steady_clock::now();
  for (size_t i = 0; i < 2000; ++i) {
    ASSERT_EQ(f.r.positionText(f.at(7)), "1:8");
    const size_t late = text.size() / 2 + i * 997;
    ASSERT_EQ(f.r.positionText(f.at(late)), "1:" + std::to_string(late + 1));
  }
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  EXPECT_LT(took.count(), 2.0);
}

TEST(LpcfgReader, Numbers) {
  struct Row {
    const char* text;
    bool ok;
    uint32_t value;
    size_t consumed;
  } rows[] = {
      {"4294967295", true, 4294967295u, 10},
      {"4294967296", false, 0, 0},
      {"99999999999", false, 0, 0},
      {"abc", false, 0, 0},
      {"007", true, 7, 3},
      {"12ab", true, 12, 2},
      {"  5", true, 5, 3},
      {"-1", false, 0, 0},
      {"", false, 0, 0},
  };
  for (const Row& row : rows) {
    ReaderFixture f(row.text);
    const char* p = f.r.textBegin();
    uint32_t v = 0;
    EXPECT_EQ(f.r.readUint(p, true, v, 0, 0xFFFFFFFFu), row.ok) << row.text;
    if (row.ok) {
      EXPECT_EQ(v, row.value) << row.text;
    }
    EXPECT_EQ(static_cast<size_t>(p - f.r.textBegin()), row.consumed) << row.text;
  }
  ReaderFixture f("300");
  const char* p = f.r.textBegin();
  uint32_t v = 0;
  EXPECT_FALSE(f.r.readUint(p, true, v, 1, 10));
}

TEST(LpcfgReader, TokensAndComments) {
  ReaderFixture f("a.b-c:d/e'f a/*x*/b # to end\n c\"q\" /*/ still */ d /**/e");
  const char* p = f.r.textBegin();
  std::string_view t;
  const char* expected[] = {"a.b-c:d/e'f", "a", "b", "c"};
  for (const char* e : expected) {
    ASSERT_TRUE(f.r.readIdentifier(p, t));
    EXPECT_EQ(t, e);
  }
  std::string s;
  ASSERT_TRUE(f.r.readString(p, s));
  EXPECT_EQ(s, "q");
  ASSERT_TRUE(f.r.readIdentifier(p, t));
  EXPECT_EQ(t, "d");
  ASSERT_TRUE(f.r.readIdentifier(p, t));
  EXPECT_EQ(t, "e");
  EXPECT_FALSE(f.r.readIdentifier(p, t));
  // Unterminated block comments.
  for (const char* text : {"/*", "/* x", "/*x", "a /* b */ /* c"}) {
    ReaderFixture g(text);
    const char* q = g.r.textBegin();
    std::string_view tok;
    if (std::string_view(text).rfind("a", 0) == 0) {
      ASSERT_TRUE(g.r.readIdentifier(q, tok));
    }
    EXPECT_FALSE(g.r.skipSpaces(q)) << text;
  }
}

TEST(LpcfgReader, Strings) {
  struct Row {
    const char* text;
    bool ok;
    const char* value;
    const char* raw;
  } rows[] = {
      {R"('it\'s')", true, "it's", R"(it\'s)"},
      {R"("a\nb")", true, "a\\nb", R"(a\nb)"},
      {R"("a\\b")", true, "a\\b", R"(a\\b)"},
      {R"("say \"x\"")", true, "say \"x\"", R"(say \"x\")"},
      {R"("it's")", true, "it's", "it's"},
      {R"("")", true, "", ""},
      {R"("open)", false, "", ""},
      {R"("ends in \")", false, "", ""},
      {"x", false, "", ""},
  };
  for (const Row& row : rows) {
    ReaderFixture f(row.text);
    const char* p = f.r.textBegin();
    std::string s;
    EXPECT_EQ(f.r.readString(p, s), row.ok) << row.text;
    if (row.ok) {
      EXPECT_EQ(s, row.value) << row.text;
    }
    p = f.r.textBegin();
    std::string_view raw;
    EXPECT_EQ(f.r.readStringRaw(p, raw), row.ok) << row.text;
    if (row.ok) {
      EXPECT_EQ(raw, row.raw) << row.text;
    }
  }
}

TEST(LpcfgReader, BodiesAndValues) {
  struct Row {
    const char* text;  // starts just after "("
    bool ok;
    size_t end;
  } rows[] = {
      {"a = \")\" # )\n /* ) */ )x", true, 22},
      {"(()) )", true, 6},
      {"'(' ", false, 4},
      {"\"unterminated )", false, 15},
      {"/* ) ", false, 0},
      {"", false, 0},
      // A quote inside a word is a byte of the word; after a word, "<" to the first ">" is raw text.
      {"note = don't ) 'x)' )", true, 14},
      {"firewall = log<it's> ) ' )", true, 22},
      {"firewall = a /* */ <(\"> ) \" )", true, 25},
      {"firewall = log<x ) ", false, 0},
  };
  for (const Row& row : rows) {
    ReaderFixture f(row.text);
    const char* p = f.r.textBegin();
    EXPECT_EQ(f.r.skipBody(p), row.ok) << row.text;
    if (row.ok) {
      EXPECT_EQ(static_cast<size_t>(p - f.r.textBegin()), row.end) << row.text;
    }
  }
  struct RV {
    const char* text;
    bool ok;
    size_t end;
  } values[] = {
      {" 'x,y' , z", true, 6}, {"name", true, 4}, {"netpeer ( ip = 1.1.1.1 ) ,", true, 24},
      {"(1)", false, 0},       {"\"x", false, 0}, {"", false, 0},
  };
  for (const RV& row : values) {
    ReaderFixture f(row.text);
    const char* p = f.r.textBegin();
    EXPECT_EQ(f.r.skipRValue(p), row.ok) << row.text;
    if (row.ok) {
      EXPECT_EQ(static_cast<size_t>(p - f.r.textBegin()), row.end) << row.text;
    }
  }
}

TEST(LpcfgReader, Ip4RangesAndSubnets) {
  struct Row {
    const char* text;
    bool ok;
    uint32_t min, max;
    uint8_t subnet;
    uint32_t mask;
  } rows[] = {
      {"10.1.2.3/8", true, 0x0A010203, 0x0AFFFFFF, 1, 0xFF000000},
      {"10.0.0.0/0", true, 0x0A000000, 0xFFFFFFFF, 1, 0},
      {"10.0.0.0 / 255.255.0.0", true, 0x0A000000, 0x0A00FFFF, 1, 0xFFFF0000},
      {"10.0.0.0/255.0.255.0", true, 0x0A000000, 0x0AFF00FF, 1, 0xFF00FF00},
      {"1.2.3.4..1.2.3.9", true, 0x01020304, 0x01020309, 0, 0},
      {"1.2.3.4 .. 1.2.3.4", true, 0x01020304, 0x01020304, 0, 0},
      {"192.168.1.1", true, 0xC0A80101, 0xC0A80101, 0, 0},
      {"1.2.3.4/32", true, 0x01020304, 0x01020304, 1, 0xFFFFFFFF},
      {"1.2.3.4 .. 1.2.3.1", false, 0, 0, 0, 0},
      {"256.1.1.1", false, 0, 0, 0, 0},
      {"1.2.3", false, 0, 0, 0, 0},
      {"1. 2.3.4", false, 0, 0, 0, 0},
      {"1.2.3.4/33", false, 0, 0, 0, 0},
      {"1.2.3.4/", false, 0, 0, 0, 0},
  };
  for (const Row& row : rows) {
    std::string text = std::string("netobj n ( ip = ") + row.text + " )";
    ReaderFixture f(text);
    cfg::section_t* s = f.r.readSection();
    ASSERT_NE(s, nullptr);
    const char* pos = s->body_begin;
    cfg::_rctx c{&f.r, &pos, s, "ip", {}, nullptr};
    ASSERT_TRUE(f.r.skipLiteral(pos, "ip =", 4));
    NetRange n;
    if (!row.ok) {
      EXPECT_THROW(cfg::read_ip4_range_subnet(c, n), cfg::parse_error_t) << row.text;
      EXPECT_NE(f.collector.find("IPv4 addr expected"), std::string::npos) << f.collector;
      continue;
    }
    ASSERT_NO_THROW(cfg::read_ip4_range_subnet(c, n)) << row.text << f.collector;
    EXPECT_EQ(n.min_addr, row.min) << row.text;
    EXPECT_EQ(n.max_addr, row.max) << row.text;
    EXPECT_EQ(n.is_subnet, row.subnet) << row.text;
    EXPECT_EQ(n.mask, row.mask) << row.text;
  }
}

TEST(LpcfgReader, DuplicateSectionName) {
  ReaderFixture f("filter f1 (a = 1) filter f1 (b = 2)");
  ASSERT_NE(f.r.readSection(), nullptr);
  EXPECT_THROW(f.r.readSection(), cfg::parse_error_t);
  EXPECT_EQ(f.collector, messageText(441, {"1:30", "f1", "filter", "f1", "1:12"}));
}

TEST(LpcfgReader, SectionErrors) {
  struct Row {
    const char* text;
    std::string expected;
  } rows[] = {
      {"header h", messageText(437, {"1:9", "header", "h"})},
      {"header h ( x = (1)", messageText(438, {"1:19", "header", "h", "1:11"})},
      {"header (", messageText(436, {"1:8"})},
      {"header h x", messageText(437, {"1:10", "header", "h"})},
      {"header h () ) x", messageText(435, {"1:13"})},
      {"header h () /*", messageText(435, {"1:13"})},
      {"header h /* x", messageText(437, {"1:10", "header", "h"})},
      {"filter f ( firewall = log<x ) ", messageText(438, {"1:26", "filter", "f", "1:11"})},
  };
  for (const Row& row : rows) {
    ReaderFixture f(row.text);
    EXPECT_THROW(
        {
          while (f.r.readSection()) {}
        },
        cfg::parse_error_t)
        << row.text;
    EXPECT_EQ(f.collector, row.expected) << row.text;
  }
  // A long unterminated comment ends the section list quietly; so does the end of the text.
  for (const char* text : {"header h () /* no end", "header h ()  ", "# only\n/* comments */"}) {
    ReaderFixture f(text);
    EXPECT_NO_THROW({
      while (f.r.readSection()) {}
    }) << text;
    EXPECT_EQ(f.collector, "") << text;
  }
}

// A section whose parse ends elsewhere than the scan of its body is refused: the text between the two ends would be
// read by nobody.
TEST(LpcfgReader, SectionParseEndsWhereItsScanEnded) {
  ReaderFixture f("header h ( ) x ( )");
  cfg::section_t* s = f.r.readSection();
  ASSERT_NE(s, nullptr);
  const char* pos = s->body_end;
  cfg::_rctx c{&f.r, &pos, s, {}, {}, nullptr};
  EXPECT_NO_THROW(lpcfg_section_end(c));
  s->body_end = f.at(18);  // a scan that took the next section's ")" for this one's
  EXPECT_THROW(lpcfg_section_end(c), cfg::parse_error_t);
  EXPECT_EQ(f.collector, messageText(438, {"1:12", "header", "h", "1:11"}));
}

TEST(LpcfgReader, FindSectionReadsAheadAndRestores) {
  ReaderFixture f("a x (1) b y (2) c z (3) d w (4)");
  cfg::section_t* first = f.r.readSection();
  ASSERT_NE(first, nullptr);
  cfg::section_t* z = f.r.findSection("z");
  ASSERT_NE(z, nullptr);
  EXPECT_EQ(z->type, "c");
  EXPECT_EQ(f.r.findSection("nope"), nullptr);
  // The current section is still the first: the next one read is y.
  cfg::section_t* next = f.r.readSection();
  ASSERT_NE(next, nullptr);
  EXPECT_EQ(next->name, "y");
  EXPECT_EQ(f.r.findSection("x"), first);
  f.r.rewind();
  EXPECT_EQ(f.r.readSection(), first);
  // A ")" in a string or comment does not close a body.
  ReaderFixture g("t n ( a = \")\" # )\n b = 'x)' /* ) */ ) u m ()");
  cfg::section_t* n = g.r.readSection();
  ASSERT_NE(n, nullptr);
  EXPECT_EQ(*(n->body_end - 1), ')');
  EXPECT_EQ(std::string_view(n->body_end, 6), " u m (");
}

TEST(LpcfgReader, SectionCommentsAndBodySlots) {
  ReaderFixture f(
      "# one\n# two\nnetobj a ( ip = 1.1.1.1 )\n#x\n\n# near\nnetobj b ( ip = 1.1.1.1 )\n  netobj c "
      "(ip=1.1.1.1)\n#\nnetobj d ( ip = 1.1.1.1 )");
  cfg::section_t* a = f.r.readSection();
  cfg::section_t* b = f.r.readSection();
  cfg::section_t* c = f.r.readSection();
  cfg::section_t* d = f.r.readSection();
  ASSERT_TRUE(a && b && c && d);
  const char *cb = nullptr, *ce = nullptr;
  // The byte at the text start is the lower bound and is never examined: only "# two" is taken.
  ASSERT_TRUE(f.r.sectionComment(a, cb, ce));
  EXPECT_EQ(std::string_view(cb, static_cast<size_t>(ce - cb)), "# two");
  ASSERT_TRUE(f.r.sectionComment(b, cb, ce));
  EXPECT_EQ(std::string_view(cb, static_cast<size_t>(ce - cb)), "# near");
  ASSERT_TRUE(f.r.sectionComment(c, cb, ce));
  EXPECT_EQ(cb, ce);
  ASSERT_TRUE(f.r.sectionComment(d, cb, ce));
  EXPECT_EQ(cb, ce);
  EXPECT_EQ(&f.r.bodySlot(a), &f.r.bodySlot(b));
  EXPECT_NE(&f.r.bodySlot(a), &f.r.bodySlot(c));
}

TEST(LpcfgReader, CollectorRules) {
  ReaderFixture f("x");
  f.r.warning(480, {"1:1", "t", "n"});
  f.r.warning(480, {"2:1", "t", "m"});
  EXPECT_EQ(f.collector, warnText(480, {"1:1", "t", "n"}) + "\n" + messageText(480, {"2:1", "t", "m"}));
  EXPECT_THROW(f.r.error(435, {"3:1"}), cfg::parse_error_t);
  EXPECT_EQ(f.collector, messageText(435, {"3:1"}));
  f.r.warning(480, {"4:1", "t", "n"});
  EXPECT_EQ(f.collector, messageText(435, {"3:1"}));
}

TEST(LpcfgReader, EncodingHeader) {
  struct Row {
    const char* text;
    const char* expected;
  } rows[] = {
      {"# encoding: UTF-8\nheader h ()", "UTF-8"},
      {"\r\n  # first\n# encoding: KOI8-R  \nheader h ()", "KOI8-R"},
      {"#x encoding: CP866\t", "CP866"},
      {"header h ()\n# encoding: UTF-8", "Windows-1251"},
      {"/* c */\n# encoding: UTF-8", "Windows-1251"},
      {"# Encoding: UTF-8", "Windows-1251"},
      {"# encoding:UTF-8", "Windows-1251"},
      {"", "Windows-1251"},
  };
  for (const Row& row : rows) {
    std::string name = "Windows-1251";
    std::string_view t(row.text);
    lpcfg_read_encoding_header(t.data(), t.data() + t.size(), name);
    EXPECT_EQ(name, row.expected) << row.text;
  }
}
