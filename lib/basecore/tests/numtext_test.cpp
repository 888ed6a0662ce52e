#include <basecore/numtext.h>

#include <gtest/gtest.h>
#include <vt_test/depth.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <random>
#include <string>

namespace {

// Runs a range reader over an exact-size heap copy, so a read past the end is caught by ASan.
template <typename T, typename F>
bool read_range(F reader, const std::string& text, T* value) {
  char* copy = new char[text.size() ? text.size() : 1];
  std::memcpy(copy, text.data(), text.size());
  bool ok = reader(copy, copy + text.size(), value);
  delete[] copy;
  return ok;
}

constexpr int64_t kFail = INT64_MIN;  // "the reader failed" in the tables below

TEST(NumText, IntRangeReaders) {
  struct Case {
    const char* text;
    int64_t as_int, as_uint;
  } cases[] = {
      {"-12", -12, kFail},
      {"+7", 7, kFail},
      {"-", kFail, kFail},
      {"", kFail, kFail},
      {"1FH", 31, 31},
      {"0x10", 16, 16},
      {"0x1FH", 31, 31},
      {"FFFFFFFFH", -1, 4294967295},
      {"2147483647", 2147483647, 2147483647},
      {"2147483648", kFail, 2147483648},
      {"-2147483648", kFail, kFail},
      {"4294967295", kFail, 4294967295},
      {"5000000000", kFail, kFail},
      {"9999999999", kFail, kFail},
      {"-1", -1, kFail},
      {"000000000000000000042", kFail, kFail},  // 21 bytes
      {"00000000000000000042", 42, 42},         // 20 bytes
      {" 1", kFail, kFail},
      {"1 ", kFail, kFail},
      {"12a", kFail, kFail},
      {"0x", kFail, kFail},
      {"H", kFail, kFail},
      {"0xG1", kFail, kFail},
      {"123456789H", kFail, kFail},
      {"--1", kFail, kFail},
  };
  for (const Case& c : cases) {
    int i = 12345;
    bool ok = read_range(static_cast<bool (*)(const char*, const char*, int*)>(strtoint), c.text, &i);
    EXPECT_EQ(ok, c.as_int != kFail) << "int " << c.text;
    EXPECT_EQ(i, ok ? c.as_int : 12345) << "int " << c.text;
    unsigned u = 12345;
    ok = read_range(static_cast<bool (*)(const char*, const char*, unsigned*)>(strtouint), c.text, &u);
    EXPECT_EQ(ok, c.as_uint != kFail) << "uint " << c.text;
    EXPECT_EQ(u, ok ? c.as_uint : 12345) << "uint " << c.text;
  }
  int i = 0;
  EXPECT_FALSE(strtoint(nullptr, nullptr, &i));
  const char* t = "12";
  EXPECT_FALSE(strtoint(t + 2, t, &i));
}

TEST(NumText, Int64RangeReaders) {
  int64_t v = 0;
  auto i64 = static_cast<bool (*)(const char*, const char*, int64_t*)>(strtoint64);
  auto u64 = static_cast<bool (*)(const char*, const char*, uint64_t*)>(strtouint64);
  EXPECT_FALSE(read_range(i64, "60000000000000000000", &v));
  EXPECT_TRUE(read_range(i64, "-9223372036854775807", &v));
  EXPECT_EQ(v, -9223372036854775807LL);
  EXPECT_TRUE(read_range(i64, "9223372036854775807", &v));
  EXPECT_EQ(v, INT64_MAX);
  EXPECT_FALSE(read_range(i64, "9223372036854775808", &v));
  EXPECT_FALSE(read_range(i64, "0x10", &v));
  EXPECT_FALSE(read_range(i64, "+", &v));
  uint64_t u = 0;
  EXPECT_TRUE(read_range(u64, "18446744073709551615", &u));
  EXPECT_EQ(u, UINT64_MAX);
  EXPECT_FALSE(read_range(u64, "18446744073709551616", &u));
  EXPECT_FALSE(read_range(u64, "+1", &u));
  EXPECT_FALSE(read_range(u64, "", &u));
}

TEST(NumText, HexRangeReader) {
  auto hex = static_cast<bool (*)(const char*, const char*, unsigned*)>(strtohex);
  unsigned v = 99;
  EXPECT_FALSE(read_range(hex, "0x", &v));
  EXPECT_EQ(v, 0u);  // an empty remainder stores 0
  v = 99;
  EXPECT_FALSE(read_range(hex, "ABCDEF012", &v));
  EXPECT_EQ(v, 99u);
  EXPECT_FALSE(read_range(hex, "12G", &v));
  EXPECT_EQ(v, 99u);
  EXPECT_TRUE(read_range(hex, "0xdeadBEEFH", &v));
  EXPECT_EQ(v, 0xDEADBEEFu);
  EXPECT_TRUE(read_range(hex, "7", &v));
  EXPECT_EQ(v, 7u);
}

TEST(NumText, WholeTextReaders) {
  struct Case {
    const char* text;
    int64_t as_int, as_uint;
  } cases[] = {
      {"42", 42, 42},
      {"  -42", -42, 4294967254},
      {"0x1f", 31, 31},
      {"0x", kFail, kFail},
      {"", kFail, kFail},
      {"2147483647", INT_MAX, 2147483647},
      {"2147483648", kFail, 2147483648},
      {"-2147483648", INT_MIN, 2147483648},
      {"4294967295", kFail, 4294967295},
      {"4294967296", kFail, kFail},
      {"-4294967295", kFail, 1},
      {"-4294967296", kFail, kFail},
      {"0xFFFFFFFF", kFail, 4294967295},
      {"12x", kFail, kFail},
      {"99999999999999999999999", kFail, kFail},
  };
  for (const Case& c : cases) {
    int i = 12345;
    bool ok = strtoint(c.text, &i);
    EXPECT_EQ(ok, c.as_int != kFail) << "int " << c.text;
    EXPECT_EQ(i, ok ? c.as_int : 12345) << "int " << c.text;
    unsigned u = 12345;
    ok = strtouint(c.text, &u);
    EXPECT_EQ(ok, c.as_uint != kFail) << "uint " << c.text;
    EXPECT_EQ(u, ok ? c.as_uint : 12345) << "uint " << c.text;
  }
  int i = 0;
  EXPECT_FALSE(strtoint(static_cast<const char*>(nullptr), &i));

  int64_t v = 0;
  EXPECT_TRUE(strtoint64("-9223372036854775808", &v));
  EXPECT_EQ(v, INT64_MIN);
  EXPECT_FALSE(strtoint64("9223372036854775808", &v));
  EXPECT_FALSE(strtoint64("0x10", &v));
  uint64_t u = 0;
  EXPECT_TRUE(strtouint64("18446744073709551615", &u));
  EXPECT_FALSE(strtouint64("18446744073709551616", &u));

  unsigned h = 99;
  EXPECT_TRUE(strtohex("1AH9", &h));
  EXPECT_EQ(h, 26u);
  EXPECT_FALSE(strtohex("100000000", &h));
  EXPECT_TRUE(strtohex("000000001", &h));
  EXPECT_EQ(h, 1u);
  EXPECT_TRUE(strtohex("0xffffffff", &h));
  EXPECT_EQ(h, 0xFFFFFFFFu);
  h = 99;
  EXPECT_FALSE(strtohex("H", &h));
  EXPECT_EQ(h, 0u);
  h = 99;
  EXPECT_FALSE(strtohex("1h", &h));
  EXPECT_EQ(h, 99u);

  unsigned b = 99;
  EXPECT_TRUE(strtobin("101B", &b));
  EXPECT_EQ(b, 5u);
  b = 99;
  EXPECT_FALSE(strtobin("102", &b));
  EXPECT_EQ(b, 99u);
  EXPECT_TRUE(strtobin(std::string(33, '1').insert(0, "0").c_str(), &b));
  EXPECT_EQ(b, 0xFFFFFFFFu);
  EXPECT_TRUE(strtobin((std::string("1") + std::string(32, '0')).c_str(), &b));
  EXPECT_EQ(b, 0u);  // more than 32 digits keep the last 32
}

TEST(NumText, DoubleReaders) {
  strtodouble_init();
  double d = 0;
  auto dr = static_cast<bool (*)(const char*, const char*, double*)>(strtodouble);
  EXPECT_TRUE(read_range(dr, "1.5", &d));
  EXPECT_EQ(d, 1.5);
  EXPECT_FALSE(read_range(dr, "1,5", &d));
  EXPECT_FALSE(read_range(dr, std::string(50, '1'), &d));
  EXPECT_TRUE(read_range(dr, std::string(49, '1'), &d));
  EXPECT_FALSE(read_range(dr, "", &d));
  EXPECT_FALSE(read_range(dr,
                          std::string("1.5\0"
                                      "9",
                                      5),
                          &d));
  EXPECT_TRUE(strtodouble("-2.25e3", &d));
  EXPECT_EQ(d, -2250.0);
  EXPECT_FALSE(strtodouble("1e999", &d));
  EXPECT_FALSE(strtodouble("", &d));
  EXPECT_FALSE(strtodouble("abc", &d));
}

TEST(NumText, ByteStrings) {
  unsigned char buf[4];
  std::memset(buf, 0xEE, sizeof buf);
  str2bin("0aZZ", buf, 2);
  EXPECT_EQ(buf[0], 0x0A);
  EXPECT_EQ(buf[1], 0x00);
  EXPECT_EQ(buf[2], 0xEE);
  str2bin("00ff1A2b99", buf, 4);
  EXPECT_EQ(buf[0], 0x00);
  EXPECT_EQ(buf[1], 0xFF);
  EXPECT_EQ(buf[2], 0x1A);
  EXPECT_EQ(buf[3], 0x2B);
  str2bin("1", buf, 4);  // a lone nibble is not a byte
  EXPECT_EQ(buf[0], 0);
  char out[7] = {0};
  const unsigned char bytes[] = {0x00, 0xFF, 0x1A};
  bin2str(bytes, 3, out);
  EXPECT_STREQ(out, "00FF1A");
}

int64_t gmt_read(const std::string& s) {
  char* copy = new char[s.size() ? s.size() : 1];
  std::memcpy(copy, s.data(), s.size());
  int64_t t = from_gmt_date_time_string_YYYYMMDDThhmmss_to_gmt_time_t(copy, copy + s.size());
  delete[] copy;
  return t;
}

int64_t local_read(const std::string& s) {
  return from_local_date_time_string_DDMMYYYY_hhmmss_to_gmt_time_t(s.data(), s.data() + s.size());
}

TEST(NumText, GmtDateTimeTexts) {
  const int64_t t = 1709967900;  // 2024-03-09T07:05:00Z
  char out[20];
  from_gmt_time_t_to_gmt_date_time_string_YYYYMMDDThhmmss(t, out);
  EXPECT_STREQ(out, "2024-03-09T07:05:00");
  from_gmt_time_t_to_gmt_date_time_string_YYYYMMDDThhmmss(-1, out);
  EXPECT_STREQ(out, "");
  from_gmt_time_t_to_gmt_date_time_string_YYYYMMDDThhmmss(INT64_MAX, out);
  EXPECT_STREQ(out, "");
  from_gmt_time_t_to_gmt_date_time_string_YYYYMMDDThhmmss(400000000000LL, out);  // year 14645
  EXPECT_STREQ(out, "");

  struct Case {
    const char* text;
    int64_t expected;
  } cases[] = {
      {"2024-03-09T07:05:00", t},
      {"2024-03-09 07:05", t - 0},
      {"2024.3.9", t - 7 * 3600 - 5 * 60},
      {"2024-03-09T07:05:00 extra", t},
      {"2024-03-09T07:05:00Z", -1},
      {"1899-12-31", -1},
      {"2024-13-01", -1},
      {"-2024-01-01", -1},
      {"2024--01-01", -1},
      {"2024-03", -1},
      {"2024-03-", -1},
      {"2024-03-09T24:00", -1},
      {"2024-03-09T07:60", -1},
      {"2024-03-09T07:05:60", -1},
      {"2024-03-09T7:5:0", t},
      {"2024-03-09T007", t - 5 * 60},
      {"2024-03-09T007:05", -1},
      {"2024-03-09T07:005", t},
      {"2024-03-09T 07", -1},
      {"2024-04-31", 1714521600},  // normalised to 1 May
      {"02024-03-09T07:05", t},
      {"3000-01-01", -1},
      {"", -1},
      {"2024-03-09x", -1},
  };
  for (const Case& c : cases) EXPECT_EQ(gmt_read(c.text), c.expected) << c.text;
  EXPECT_EQ(from_gmt_date_time_string_YYYYMMDDThhmmss_to_gmt_time_t(nullptr, nullptr), -1);
}

TEST(NumText, GmtRoundTripAcrossTheWholeRange) {
  const int64_t last = 32503679999;  // 2999-12-31T23:59:59Z
  std::mt19937_64 rng(20240309);
  char out[20];
  auto check = [&](int64_t t) {
    from_gmt_time_t_to_gmt_date_time_string_YYYYMMDDThhmmss(t, out);
    ASSERT_EQ(gmt_read(out), t) << out;
  };
  for (int64_t day = 0; day * 86400 <= last; ++day) check(day * 86400 + static_cast<int64_t>(rng() % 86400));
  for (size_t i = 0; i < vt_test::cases(100000); ++i)
    check(static_cast<int64_t>(rng() % static_cast<uint64_t>(last + 1)));
  check(0);
  check(last);
}

class TimeZone {
public:
  explicit TimeZone(const char* zone) {
    const char* old = std::getenv("TZ");
    had_ = old != nullptr;
    if (had_) old_ = old;
    setenv("TZ", zone, 1);
    tzset();
  }
  ~TimeZone() {
    if (had_)
      setenv("TZ", old_.c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
  }

private:
  bool had_ = false;
  std::string old_;
};

TEST(NumText, LocalDateTimeRoundTripsInSummerAndWinter) {
  struct Case {
    const char* zone;
    int64_t t;
    const char* text;
  } cases[] = {
      {"Europe/Berlin", 1709967900, "09/03/2024 8:05:00"},     // winter, UTC+1
      {"Europe/Berlin", 1721199930, "17/07/2024 9:05:30"},     // summer, UTC+2
      {"America/New_York", 1709967900, "09/03/2024 2:05:00"},  // winter, UTC-5
      {"America/New_York", 1721199930, "17/07/2024 3:05:30"},  // summer, UTC-4
      {"America/New_York", 1735689599, "31/12/2024 18:59:59"},
  };
  for (const Case& c : cases) {
    TimeZone tz(c.zone);
    char out[20];
    from_gmt_time_t_to_local_date_time_string_DDMMYYYY_hhmmss(c.t, out);
    EXPECT_STREQ(out, c.text) << c.zone;
    EXPECT_EQ(local_read(out), c.t) << c.zone << " " << out;
  }
  // Every hour of a year, both zones (the repeated autumn hour is ambiguous and skipped).
  for (const char* zone : {"Europe/Berlin", "America/New_York"}) {
    TimeZone tz(zone);
    for (int64_t t = 1704067200; t < 1735689600; t += 3600 + 17) {
      char out[20];
      from_gmt_time_t_to_local_date_time_string_DDMMYYYY_hhmmss(t, out);
      time_t later = static_cast<time_t>(t + 3600), earlier = static_cast<time_t>(t - 3600);
      struct tm a, b, cur;
      time_t tt = static_cast<time_t>(t);
      localtime_r(&tt, &cur);
      localtime_r(&later, &a);
      localtime_r(&earlier, &b);
      if (a.tm_isdst != cur.tm_isdst || b.tm_isdst != cur.tm_isdst) continue;
      ASSERT_EQ(local_read(out), t) << zone << " " << out;
    }
  }
  EXPECT_EQ(local_read("31/12/1899"), -1);
  EXPECT_EQ(local_read("32/01/2024"), -1);
}

TEST(NumText, LocaleDates) {
  TimeZone tz("UTC");
  char out[64];
  EXPECT_TRUE(sprintf_date(0, out, sizeof out));
  EXPECT_STREQ(out, "");
  EXPECT_TRUE(sprintf_date(1709967900, out, sizeof out));
  EXPECT_STREQ(out, "03/09/24");  // "%x" of the C locale
  EXPECT_TRUE(sprintf_date_time(1709967900, out, sizeof out));
  EXPECT_STREQ(out, "03/09/24 07:05:00");
  char small[5];
  std::memset(small, '#', sizeof small);
  EXPECT_TRUE(sprintf_date(1709967900, small, sizeof small));
  EXPECT_EQ(std::string(small, 5), "03/09");  // cut, no NUL
  EXPECT_FALSE(sprintf_date(INT64_MAX, out, sizeof out));
  EXPECT_STREQ(out, "");
}

}  // namespace
