/*
 * Checks code-page conversion octet by octet, in the strict mode that fails on malformed input and
 * in the mode that replaces it. Strict conversion takes two calls: get_outsize measures the
 * result, then convert_safe fills a buffer of that size, and both must agree. The remaining tests
 * cover short buffers, unknown pages and the lookup of pages by name or number.
 */
#include <textconv/textconv.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// Returns a marker text instead of failing, so the caller's comparison shows what went wrong. The
// buffer has exactly the measured size, which leaves no room for a terminator and exposes a wrong
// count.
std::string convert(uint32_t from, uint32_t to, const std::string& in) {
  textconv cv(from, to);
  size_t n = cv.get_outsize(in.data(), in.size());
  if (n == 0) return "<fail>";
  std::string out(n, '\0');
  size_t w = cv.convert_safe(in.data(), in.size(), out.data(), out.size());
  if (w != n) return "<size mismatch>";
  return out;
}

const std::string privet_utf8 = "\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82";  // "Привет"

struct Case {
  uint32_t from, to;
  std::string in, out;
};

TEST(Textconv, ConvertsBetweenKnownPages) {
  // Texts with NUL octets carry an explicit length, since a C string would end at the first one.
  // Literals are split where a following letter such as "A" or "b" would be read as part of the
  // hex escape. In the last row U+1F600 becomes the surrogates D83D and DE00, stored low octet
  // first as 3D D8 00 DE.
  const std::vector<Case> cases = {
      {2, 65001,
       std::string("\x00"
                   "A\x04\x1F\x20\xAC",
                   6),
       "A\xD0\x9F\xE2\x82\xAC"},
      {4, 65001,
       std::string("\x00\x00\x00"
                   "a\x00\x01\xF6\x00",
                   8),
       "a\xF0\x9F\x98\x80"},
      {1251, 65001, "\xCF\xF0\xE8\xE2\xE5\xF2", privet_utf8},
      {866, 65001, "\x8F\xE0\xA8\xA2\xA5\xE2", privet_utf8},
      {20866, 65001, "\xF0\xD2\xC9\xD7\xC5\xD4", privet_utf8},
      {65001, 1251, privet_utf8, "\xCF\xF0\xE8\xE2\xE5\xF2"},
      {65001, 866, privet_utf8, "\x8F\xE0\xA8\xA2\xA5\xE2"},
      {65001, 20866, privet_utf8, "\xF0\xD2\xC9\xD7\xC5\xD4"},
      {65001, 1200, "A\xD0\x9F", std::string("A\x00\x1F\x04", 4)},
      {1200, 65001, std::string("A\x00\x1F\x04", 4), "A\xD0\x9F"},
      {65001, 65001, privet_utf8, privet_utf8},
      // Characters the target page lacks become "?".
      {65001, 1251,
       "a\xE2\x82\xAC\xE4\xB8\xAD"
       "b",
       "a\x88?b"},
      {65001, 866, "x\xE4\xB8\xADy", "x?y"},
      {65001, 1200, "\xF0\x9F\x98\x80", std::string("\x3D\xD8\x00\xDE", 4)},
  };
  for (const auto& c : cases) EXPECT_EQ(convert(c.from, c.to, c.in), c.out) << c.from << "->" << c.to;
}

TEST(Textconv, MalformedInputGivesZero) {
  const std::vector<Case> cases = {
      {2, 65001,
       std::string("\x00"
                   "A\x00",
                   3),
       ""},                                                // odd BMP length
      {2, 65001, std::string("\xD8\x00\xDC\x00", 4), ""},  // surrogates are not UCS-2
      {4, 65001, std::string("\x00\x00\xD8\x00", 4), ""},  // surrogate code point
      {4, 65001, std::string("\x00\x11\x00\x00", 4), ""},  // beyond U+10FFFF
      {4, 65001, std::string("\x00\x00\x00", 3), ""},      // incomplete
      {65001, 1251, "a\xC3", ""},                          // cut UTF-8 sequence
      {65001, 1251,
       "a\xFF"
       "b",
       ""},                                           // invalid UTF-8
      {65001, 1200, "\xED\xA0\x80", ""},              // encoded surrogate
      {1200, 65001, std::string("\x00\xDC", 2), ""},  // lone low surrogate
  };
  // Both calls return 0 even when good characters came first, as with the "a" before a cut
  // sequence. The expected text of these rows is therefore not used.
  for (const auto& c : cases) {
    textconv cv(c.from, c.to);
    EXPECT_EQ(cv.get_outsize(c.in.data(), c.in.size()), 0u) << c.from << "->" << c.to;
    char out[64];
    EXPECT_EQ(cv.convert_safe(c.in.data(), c.in.size(), out, sizeof out), 0u) << c.from << "->" << c.to;
  }
}

TEST(Textconv, ReplacingModeKeepsTheTextAroundMalformedOctets) {
  // The skip is one code unit, not the length a lead octet announces: E9 opens a three-octet
  // sequence, yet only that octet is replaced and " here" survives. At the end of the input the
  // skip is limited to what is left, so the odd third BMP octet gives one "?".
  const std::vector<Case> cases = {
      {65001, 1251, "Jos\xE9 here", "Jos? here"},  // a Latin-1 octet in UTF-8
      {65001, 1251, "a\xFFz", "a?z"},
      {65001, 1251, "a\xD0\x98\xD0", "a\xC8?"},  // cut inside the last character
      {65001, 1251, "\xED\xA0\x80z", "???z"},    // an encoded surrogate, octet by octet
      {65001, 1251,
       "a\xE2\x82\xAC\xE4\xB8\xAD"
       "b",
       "a\x88?b"},  // a lacking character is one "?" as in convert_safe
      {1200, 65001,
       std::string("\x00\xDC"
                   "A\x00",
                   4),
       "?A"},  // one UTF-16 unit skipped
      {4, 65001,
       std::string("\x00\x11\x00\x00"
                   "\x00\x00\x00z",
                   8),
       "?z"},  // one UCS-4 unit skipped
      {2, 65001,
       std::string("\x00"
                   "A\x00",
                   3),
       "A?"},  // odd BMP length
      {65001, 1251, privet_utf8, "\xCF\xF0\xE8\xE2\xE5\xF2"},
  };
  for (const auto& c : cases) {
    textconv cv(c.from, c.to);
    char out[64];
    const size_t n = cv.convert_replacing(c.in.data(), c.in.size(), out, sizeof out);
    EXPECT_EQ(std::string(out, n), c.out) << c.from << "->" << c.to << " " << c.in;
  }
  // The output limit still cuts at a whole character.
  textconv cv(65001, 1200);
  // With five octets of room, "a" and "?" take four and "b" needs two more, so it is left out
  // whole.
  const std::string stray = std::string("a\xFF") + "b";  // six octets in UTF-16
  char out[5];
  EXPECT_EQ(cv.convert_replacing(stray.data(), stray.size(), out, sizeof out), 4u);
  EXPECT_EQ(std::string(out, 4), std::string("a\x00?\x00", 4));
  EXPECT_EQ(textconv(437, 65001).convert_replacing("abc", 3, out, sizeof out), 0u);
}

TEST(Textconv, UnknownPagesAndEmptyInput) {
  // Page 437 is not in the table, so the converter is invalid and every conversion returns 0.
  textconv bad(437, 65001);
  EXPECT_FALSE(bad.valid());
  EXPECT_EQ(bad.get_outsize("abc", 3), 0u);
  textconv good(1251, 65001);
  EXPECT_TRUE(good.valid());
  // Empty input also gives 0, so the size alone cannot tell it from a failure.
  EXPECT_EQ(good.get_outsize("", 0), 0u);
  char out[4];
  EXPECT_EQ(good.convert_safe("abc", 3, out, 0), 0u);
}

TEST(Textconv, ShortBufferCutsAtCharacterBoundary) {
  textconv cv(1251, 65001);
  const std::string in = "\xCF\xF0\xE8";  // three two-octet characters in UTF-8
  char out[8];
  // The filler makes an octet that the conversion did not touch recognizable.
  std::memset(out, 'x', sizeof out);
  // Two characters fill four of the five octets; the third does not fit, and the octet left over
  // takes the terminator.
  EXPECT_EQ(cv.convert_safe(in.data(), in.size(), out, 5), 4u);
  EXPECT_EQ(std::string(out, 4), privet_utf8.substr(0, 4));
  EXPECT_EQ(out[4], '\0');
  EXPECT_EQ(cv.convert_safe(in.data(), in.size(), out, 6), 6u);
  EXPECT_EQ(out[6], 'x');  // no room was left for a terminator
  // Long input is counted across the internal scratch window.
  std::string many(5000, '\xE8');
  // Each window of 256 octets holds 128 of these characters, so the total is 39 full windows and
  // 16 octets more: 9984 + 16 = 10000.
  EXPECT_EQ(cv.get_outsize(many.data(), many.size()), 10000u);
}

TEST(Textconv, CodePageNamesAndValues) {
  struct {
    const char* name;
    uint32_t value;
  } rows[] = {
      {"utf-8", 65001},   {"UTF8", 65001}, {"65001", 65001}, {"windows-1251", 1251}, {"CP1251", 1251},
      {"1251", 1251},     {"cp866", 866},  {"IBM866", 866},  {"koi8-r", 20866},      {"20866", 20866},
      {"utf-16le", 1200}, {"1200", 1200},  {"ucs-2be", 2},   {"ucs-4be", 4},         {"437", 0},
      {"latin-9", 0},     {"", 0},         {"1251x", 0},     {"-1251", 0},           {"99999999999999999999", 0},
  };
  // "1251" is no alias and is found as a number, while "437" is a number without a page. "1251x"
  // fails on the trailing letter, "-1251" because the first character must be a digit, and the
  // twenty nines because they overflow.
  for (const auto& r : rows) EXPECT_EQ(textconv::get_codepage_value(r.name), r.value) << r.name;
  EXPECT_EQ(textconv::get_codepage_value(nullptr), 0u);
  // Each canonical name must lead back to its own page number.
  for (uint32_t v : {2u, 4u, 866u, 1200u, 1251u, 20866u, 65001u})
    EXPECT_EQ(textconv::get_codepage_value(textconv::get_codepage_name(v)), v);
  EXPECT_STREQ(textconv::get_codepage_name(65001), "utf-8");
  EXPECT_STREQ(textconv::get_codepage_name(437), "");
}

}  // namespace
