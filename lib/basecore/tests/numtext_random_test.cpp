// Randomized inputs for the text parsers: random and mutated byte ranges, each in an exact-size heap
// block so that any read past the end is caught by AddressSanitizer. Decimal readers are also checked
// against an independent reference.
#include <basecore/chartables.h>
#include <basecore/numtext.h>
#include <basecore/utf8.h>

#include <gtest/gtest.h>
#include <vt_test/depth.h>

#include <charconv>
#include <chrono>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace {

const std::vector<std::string> kSeeds = {
    "-12",
    "+7",
    "1FH",
    "0x10",
    "FFFFFFFFH",
    "2147483647",
    "4294967295",
    "18446744073709551615",
    "-9223372036854775808",
    "1.5",
    "1e308",
    "0x",
    "2024-03-09T07:05:00",
    "09/03/2024 7:05:00",
    "2024.3.9",
    "101B",
    "1AH9",
    "\xD0\x96\xD1\x83\xD0\xBA",
    "\xE2\x82\xAC",
    "\xF0\x9F\x98\x80",
    "",
};
const char kAlphabet[] = "0123456789+-xXHhBb.:/T eE\xD0\x96\xB6\x80\xC3\xE2\xF0\xFF";

std::string random_input(std::mt19937& rng) {
  std::string s;
  if (rng() % 2) {
    s = kSeeds[rng() % kSeeds.size()];
    for (unsigned m = rng() % 4; m > 0; --m) {
      size_t pos = s.empty() ? 0 : rng() % (s.size() + 1);
      switch (rng() % 3) {
        case 0:
          s.insert(pos, 1, kAlphabet[rng() % (sizeof kAlphabet - 1)]);
          break;
        case 1:
          if (pos < s.size()) s.erase(pos, 1);
          break;
        default:
          if (pos < s.size()) s[pos] = static_cast<char>(rng());
      }
    }
  } else {
    size_t len = rng() % 28;
    for (size_t i = 0; i < len; ++i)
      s += rng() % 8 ? kAlphabet[rng() % (sizeof kAlphabet - 1)] : static_cast<char>(rng());
  }
  return s;
}

// Reference for the decimal range form: optional sign (when allowed), 1 to 20 bytes, digits only.
bool reference_decimal(const std::string& s, bool sign_allowed, uint64_t hi, bool* negative, uint64_t* mag) {
  if (s.empty() || s.size() > 20) return false;
  size_t i = 0;
  *negative = false;
  if (sign_allowed && (s[0] == '-' || s[0] == '+')) {
    *negative = s[0] == '-';
    i = 1;
  }
  if (i == s.size() || s.find_first_not_of("0123456789", i) != std::string::npos) return false;
  auto [p, ec] = std::from_chars(s.data() + i, s.data() + s.size(), *mag);
  (void)p;
  if (ec != std::errc()) return false;
  return *mag <= hi;
}

bool hex_like(const std::string& s) {
  return (s.size() >= 2 && s[0] == '0' && s[1] == 'x') || (!s.empty() && s.back() == 'H');
}

TEST(TextParsersRandom, NoCrashAndDecimalAgreesWithReference) {
  std::mt19937 rng(4242);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  const int wanted = int(vt_test::cases(300000, 1000));
  int rounds = 0;
  for (; rounds < wanted && std::chrono::steady_clock::now() < deadline; ++rounds) {
    std::string s = random_input(rng);
    std::unique_ptr<char[]> block(new char[s.size() ? s.size() : 1]);
    std::memcpy(block.get(), s.data(), s.size());
    char* b = block.get();
    char* e = b + s.size();

    int i = 0;
    unsigned u = 0;
    int64_t i64 = 0;
    uint64_t u64 = 0;
    double d = 0;
    bool neg = false;
    uint64_t mag = 0;
    bool ok = strtoint(b, e, &i);
    if (!hex_like(s)) {
      ASSERT_EQ(ok, reference_decimal(s, true, INT32_MAX, &neg, &mag)) << s;
      if (ok) {
        ASSERT_EQ(i, neg ? -static_cast<int64_t>(mag) : static_cast<int64_t>(mag)) << s;
      }
    }
    ok = strtouint(b, e, &u);
    if (!hex_like(s)) {
      ASSERT_EQ(ok, reference_decimal(s, false, UINT32_MAX, &neg, &mag)) << s;
      if (ok) {
        ASSERT_EQ(u, mag) << s;
      }
    }
    ok = strtoint64(b, e, &i64);
    ASSERT_EQ(ok, reference_decimal(s, true, INT64_MAX, &neg, &mag)) << s;
    if (ok) {
      ASSERT_EQ(i64, neg ? -static_cast<int64_t>(mag) : static_cast<int64_t>(mag)) << s;
    }
    ok = strtouint64(b, e, &u64);
    ASSERT_EQ(ok, reference_decimal(s, false, UINT64_MAX, &neg, &mag)) << s;
    if (ok) {
      ASSERT_EQ(u64, mag) << s;
    }
    strtohex(b, e, &u);
    strtodouble(b, e, &d);
    from_gmt_date_time_string_YYYYMMDDThhmmss_to_gmt_time_t(b, e);
    from_local_date_time_string_DDMMYYYY_hhmmss_to_gmt_time_t(b, e);

    // The whole-text readers see the same bytes NUL-terminated.
    std::string z(s.c_str());
    std::unique_ptr<char[]> zblock(new char[z.size() + 1]);
    std::memcpy(zblock.get(), z.c_str(), z.size() + 1);
    strtoint(zblock.get(), &i);
    strtouint(zblock.get(), &u);
    strtoint64(zblock.get(), &i64);
    strtouint64(zblock.get(), &u64);
    strtohex(zblock.get(), &u);
    strtobin(zblock.get(), &u);
    strtodouble(zblock.get(), &d);
    unsigned char bytes[8];
    str2bin(zblock.get(), bytes, sizeof bytes);

    // UTF-8 walkers, comparison, search and in-place case change.
    const char* bad = strchk_utf8(b, s.size());
    ASSERT_TRUE(bad == nullptr || (bad >= b && bad < e));
    size_t units = 0;
    for (const char* p = b; p < e; ++units) {
      char16_t unit;
      const char* next = getch_utf8(unit, p, e);
      ASSERT_TRUE(next > p && next <= e);
      p = next;
    }
    std::unique_ptr<char16_t[]> wide(strnew16(b, e));
    size_t half = s.size() / 2;
    int c1 = strcmp_i_utf8(b, e, b + half, e);
    int c2 = strcmp_i_utf8(b + half, e, b, e);
    ASSERT_TRUE(c1 >= -1 && c1 <= 1 && c2 >= -1 && c2 <= 1);
    ASSERT_EQ(strcmp_i_utf8(b, e, b, e), 0);
    const char* found = strfind_i_utf8(b, e, b + half, e);
    ASSERT_TRUE(found == nullptr || (found >= b && found <= e));
    found = strfind_i_utf8(b + half, e, b, b + half / 2);
    ASSERT_TRUE(found == nullptr || (found >= b + half && found <= e));
    strup_utf8(b, e);
    strlw_utf8(b, e);
    ASSERT_EQ(strcmp_i_ascii(b, e, b, e), 0);
    strfind_i_ascii(b, s.size(), b + half, s.size() - half);
  }
  EXPECT_GE(rounds, 1000);
  std::printf("random inputs checked: %d\n", rounds);
}

}  // namespace
