// The procedures' option split and number readers: tables of texts with the values, positions and error texts
// they give.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "fwproc/options.h"

namespace sm = sievedrv_mod;

namespace {

// Result of one split, copied into owned strings so that a row can be compared after the option
// table is gone. The error text stays a borrowed pointer, null on success.
struct Split {
  const char* error = nullptr;
  size_t error_at = 0;
  std::string a, b;  // "-" for an option not given
  std::vector<std::string> unknown;
};

// Copies from the value's start to the end of the whole text, because a value is a pointer into
// the input with no terminator of its own. For "a=1 a=2" the last match wins, giving "2"; for "a="
// the result is empty, which differs from the "-" of a null pointer.
std::string value_of(const char* v) { return v ? std::string(v) : "-"; }

Split split(const char* text) {
  Split r;
  sm::fwproc_option table[] = {{"a"}, {"b"}, {"ab"}};
  // The lambda captures nothing, so it converts to a plain function pointer and reaches the result
  // through ctx. The name comes with a length because it is not terminated inside the text.
  sm::fwproc_option_sink sink{
      [](void* ctx, const char* name, size_t len) { static_cast<Split*>(ctx)->unknown.emplace_back(name, len); }, &r};
  const char* pos = text;
  r.error = sm::fwproc_parse_options(&sink, &pos, table, 3);
  // Must follow the parse, which moves pos to the fault: 2 for "a 2=3". On success the table
  // expects pos still at the start, hence 0.
  r.error_at = size_t(pos - text);
  r.a = value_of(table[0].value);
  r.b = value_of(table[1].value);
  return r;
}

TEST(FwOptions, SplitTable) {
  struct Case {
    const char* text;
    const char* error;
    size_t error_at;
    // Checked on failing rows too: options read before the error keep their values, as b does in
    // "b=1 =2".
    const char* a;
    const char* b;
  } cases[] = {
      {"", nullptr, 0, "-", "-"},
      {"   a=1   b = 2", nullptr, 0, "1   b = 2", "2"},
      {"a=\"x y\"b=3", nullptr, 0, "\"x y\"b=3", "3"},
      {"a=\"x\\\" y\" b=4", nullptr, 0, "\"x\\\" y\" b=4", "4"},
      {"a=\"x y", "unterminated string", 2, "\"x y", "-"},
      {"a=\"x\\", "unterminated string", 2, "\"x\\", "-"},
      {"1a=2", "expecting option name", 0, "-", "-"},
      {"a 2=3", "expecting '=' after option name", 2, "-", "-"},
      {"a=", nullptr, 0, "", "-"},
      {"a=1 a=2", nullptr, 0, "2", "-"},
      {"b=1 =2", "expecting option name", 4, "-", "1 =2"},
      {"ab=1 a=2", nullptr, 0, "2", "-"},
      {"_x9=1 b=2", nullptr, 0, "-", "2"},
  };
  for (const Case& c : cases) {
    const Split r = split(c.text);
    EXPECT_STREQ(r.error, c.error) << c.text;
    EXPECT_EQ(r.error_at, c.error_at) << c.text;
    EXPECT_EQ(r.a, c.a) << c.text;
    EXPECT_EQ(r.b, c.b) << c.text;
  }
}

TEST(FwOptions, UnknownNamesAreReportedAndSkipped) {
  const Split r = split("zz=\"q r\"a=1 yy=2");
  EXPECT_EQ(r.error, nullptr);
  EXPECT_EQ(r.a, "1 yy=2");
  EXPECT_EQ(r.unknown, (std::vector<std::string>{"zz", "yy"}));
  // A null sink drops the report and the split goes on.
  sm::fwproc_option table[] = {{"a"}};
  const char* text = "q=1 a=2";
  const char* pos = text;
  EXPECT_EQ(sm::fwproc_parse_options(nullptr, &pos, table, 1), nullptr);
  EXPECT_STREQ(table[0].value, "2");
}

TEST(FwOptions, NumberReaders) {
  struct Case {
    // Readers stop at their digit limit, not at the first non-digit: "2555" as 8 bits takes three
    // digits and gives 255, while "256" fails on range.
    const char* text;
    int kind;  // 8, 16, 32 bits or 4 for an IPv4 address
    bool ok;
    // An IPv4 address is expected with its first octet highest, and "010" reads as decimal 10, not
    // octal.
    uint32_t value;
    size_t used;
  } cases[] = {
      {"0", 8, true, 0, 1},
      {"255", 8, true, 255, 3},
      {"256", 8, false, 0, 0},
      {"2555", 8, true, 255, 3},
      {"x", 8, false, 0, 0},
      {"-1", 8, false, 0, 0},
      {"65536", 16, false, 0, 0},
      {"99999", 16, false, 0, 0},
      {"6553", 16, true, 6553, 4},
      {"80x", 16, true, 80, 2},
      {"655350", 16, true, 65535, 5},
      {"", 16, false, 0, 0},
      {"4294967296", 32, false, 0, 0},
      {"4294967295", 32, true, 0xFFFFFFFFu, 10},
      {"42949672950", 32, true, 0xFFFFFFFFu, 10},
      {"1.2.3.256", 4, false, 0, 0},
      {"1.2.3.4", 4, true, 0x01020304, 7},
      {"1.2.3", 4, false, 0, 0},
      {"010.0.0.1", 4, true, 0x0A000001, 9},
      {"1.2.3.4.5", 4, true, 0x01020304, 7},
      {"1..2.3.4", 4, false, 0, 0},
  };
  for (const Case& c : cases) {
    const char* end = nullptr;
    uint32_t v = 0;
    switch (c.kind) {
      case 8: {
        uint8_t b = 0;
        end = sm::fwproc_parse_u8(c.text, &b);
        v = b;
        break;
      }
      case 16: {
        uint16_t w = 0;
        end = sm::fwproc_parse_port(c.text, &w);
        v = w;
        break;
      }
      case 32:
        end = sm::fwproc_parse_u32(c.text, &v);
        break;
      default:
        end = sm::fwproc_parse_ipv4(c.text, &v);
        break;
    }
    EXPECT_EQ(end != nullptr, c.ok) << c.text;
    // A refused text has no end to measure from, so the value and used columns of failing rows are
    // not compared.
    if (!end) continue;
    EXPECT_EQ(v, c.value) << c.text;
    EXPECT_EQ(size_t(end - c.text), c.used) << c.text;
  }
}

TEST(FwOptions, QuotedAndTokenEnds) {
  const char* q = "\"a\\\"b\" c";
  // The scan starts after the opening quote and returns the closing quote itself, at index 5; the
  // escaped quote at index 3 does not end it.
  EXPECT_EQ(sm::fwproc_quoted_end(q + 1), q + 5);
  EXPECT_EQ(sm::fwproc_quoted_end("abc"), nullptr);
  EXPECT_EQ(sm::fwproc_quoted_end("ab\\"), nullptr);
  const char* t = "word next";
  EXPECT_EQ(sm::fwproc_token_end(t), t + 4);
  const char* s = " x";
  EXPECT_EQ(sm::fwproc_token_end(s), s + 2);  // the first character always belongs to the value
  const char* e = "";
  EXPECT_EQ(sm::fwproc_token_end(e), e);
}

}  // namespace
