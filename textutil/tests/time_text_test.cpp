// Times, log levels and hexadecimal texts.
#include <textutil/textutil.h>

#include <gtest/gtest.h>

#include <unistd.h>

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>

#include <vt_test/depth.h>

namespace {

PackedTime pack(uint64_t y, uint64_t mon0, uint64_t d, uint64_t h, uint64_t mi, uint64_t s) {
  return y << 40 | mon0 << 32 | d << 24 | h << 16 | mi << 8 | s;
}

struct TzScope {
  explicit TzScope(const char* tz) {
    const char* old = std::getenv("TZ");
    had = old != nullptr;
    if (had) saved = old;
    setenv("TZ", tz, 1);
    tzset();
  }
  ~TzScope() {
    if (had)
      setenv("TZ", saved.c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
  }
  bool had;
  std::string saved;
};

TEST(PackedTime, ParseTable) {
  struct Case {
    const char* text;
    PackedTime want;
  } cases[] = {
      {"2024.2.29 13:5:9", pack(2024, 1, 29, 13, 5, 9)},
      {"2024.02.29 13:05:09", pack(2024, 1, 29, 13, 5, 9)},
      {"1900.1.1 0:0:0", pack(1900, 0, 1, 0, 0, 0)},
      {"16777215.12.31 23:59:59", pack(16777215, 11, 31, 23, 59, 59)},
      {"2024.02.31 1:2:3", pack(2024, 1, 31, 1, 2, 3)},  // kept: not checked against the month
      {" 2024. 2. 29   13: 5: 9 trailing", pack(2024, 1, 29, 13, 5, 9)},
      {"2024.2.2913:5:9", kNoPackedTime},
      {"2024-2-29 13:5:9", kNoPackedTime},
      {"1899.12.31 23:59:59", kNoPackedTime},
      {"16777216.1.1 0:0:0", kNoPackedTime},
      {"2024.0.1 0:0:0", kNoPackedTime},
      {"2024.13.1 0:0:0", kNoPackedTime},
      {"2024.1.0 0:0:0", kNoPackedTime},
      {"2024.1.32 0:0:0", kNoPackedTime},
      {"2024.1.1 24:0:0", kNoPackedTime},
      {"2024.1.1 256:0:0", kNoPackedTime},
      {"2024.1.1 0:60:0", kNoPackedTime},
      {"2024.1.1 0:0:60", kNoPackedTime},
      {"2024.1.1 0:0", kNoPackedTime},
      {"2024.-1.1 0:0:0", kNoPackedTime},
      {"4294967297.1.1 0:0:0", kNoPackedTime},
      {"", kNoPackedTime},
  };
  for (const auto& c : cases) EXPECT_EQ(packed_time_parse(c.text), c.want) << c.text;
  EXPECT_EQ(packed_time_parse(nullptr), kNoPackedTime);
}

TEST(PackedTime, FormatTable) {
  TzScope tz("UTC0");
  const PackedTime t = pack(2024, 1, 29, 13, 5, 9);
  const PackedTime badMonth = pack(2024, 12, 1, 0, 0, 0);
  const PackedTime old = pack(1899, 0, 1, 0, 0, 0);
  const PackedTime leap = pack(2030, 11, 31, 23, 59, 60);
  struct Case {
    PackedTime t;
    const char *dotted, *iso, *gmt, *local;
  } cases[] = {
      {t, "2024.02.29 13:05:09 GMT", "2024-02-29T13:05:09", "29.02.2024 13:05:09 GMT", "29.02.2024 13:05:09"},
      {kNoPackedTime, "0000.00.00 00:00:00", "0000-00-00T00:00:00", "Error time", "Error time"},
      {badMonth, "0000.00.00 00:00:00", "0000-00-00T00:00:00", "Error time", "Error time"},
      {old, "0000.00.00 00:00:00", "0000-00-00T00:00:00", "Error time", "Error time"},
      {leap, "2030.12.31 23:59:60 GMT", "2030-12-31T23:59:60", "31.12.2030 23:59:60 GMT", "01.01.2031 00:00:00"},
      {leap + 1, "0000.00.00 00:00:00", "0000-00-00T00:00:00", "Error time", "Error time"},
  };
  for (const auto& c : cases) {
    std::string s = "x";
    packed_time_format_dotted(c.t, s);
    EXPECT_EQ(s, c.dotted);
    packed_time_format_iso(c.t, s);
    EXPECT_EQ(s, c.iso);
    s = ">";
    packed_time_append_gmt(c.t, s);
    EXPECT_EQ(s, std::string(">") + c.gmt);
    s = ">";
    packed_time_append_local(c.t, s);
    EXPECT_EQ(s, std::string(">") + c.local);
  }
  EXPECT_EQ(packed_time_to_time_t(t), 1709211909);
  EXPECT_EQ(packed_time_to_time_t(kNoPackedTime), -1);
  EXPECT_EQ(packed_time_to_time_t(old), -1);
  EXPECT_EQ(packed_time_to_time_t(leap), 1924992000);
  EXPECT_EQ(packed_time_to_time_t(leap + 1), -1);
}

TEST(PackedTime, LocalTimeFollowsZone) {
  TzScope tz("MSK-3");
  std::string s;
  packed_time_append_local(pack(2024, 1, 29, 22, 0, 0), s);
  EXPECT_EQ(s, "01.03.2024 01:00:00");
}

// Parse and format agree with the C library's own calendar (timegm) over random valid times.
TEST(PackedTime, RoundTripAgainstTimegm) {
  std::mt19937_64 rng(7);
  const size_t n = vt_test::cases(20000);
  for (size_t i = 0; i < n; ++i) {
    const time_t when = static_cast<time_t>(rng() % 8000000000ull);
    struct tm parts;
    ASSERT_TRUE(gmtime_r(&when, &parts));
    char text[64];
    std::snprintf(text, sizeof text, "%d.%d.%d %d:%d:%d", parts.tm_year + 1900, parts.tm_mon + 1, parts.tm_mday,
                  parts.tm_hour, parts.tm_min, parts.tm_sec);
    const PackedTime t = packed_time_parse(text);
    ASSERT_NE(t, kNoPackedTime) << text;
    ASSERT_EQ(packed_time_to_time_t(t), when) << text;
    char iso[64];
    std::strftime(iso, sizeof iso, "%Y-%m-%dT%H:%M:%S", &parts);
    std::string s;
    packed_time_format_iso(t, s);
    ASSERT_EQ(s, iso);
  }
}

TEST(TimeText, CtimeAndLocal) {
  TzScope tz("UTC0");
  std::string s = "[";
  time_append_ctime(0, s);
  EXPECT_EQ(s, "[Thu Jan  1 00:00:00 1970");
  s.clear();
  time_append_ctime(1709211909, s);
  EXPECT_EQ(s, "Thu Feb 29 13:05:09 2024");
  s.clear();
  time_append_ctime(static_cast<time_t>(1) << 60, s);
  EXPECT_EQ(s, "Bad time");

  time_text_t t;
  EXPECT_STREQ(time_format_local(1709211909, t), "2024.02.29 13:05:09");
  EXPECT_EQ(t.text, t.buffer);
  EXPECT_STREQ(time_format_local(INT64_MAX, t), "0000.00.00 00:00:00");
  EXPECT_NE(t.text, t.buffer);
}

// Sets LC_TIME to a locale whose day and month names are not English: an installed one, else one built with
// localedef into a fresh folder that LOCPATH points at. Puts back "C" and the environment when it goes.
class ForeignTimeLocale {
public:
  ForeignTimeLocale() {
    for (const char* name : {"de_DE.UTF-8", "ru_RU.UTF-8", "fr_FR.UTF-8"})
      if (use(name)) return;
    char folder[] = "/tmp/textutil_locale_XXXXXX";
    if (!mkdtemp(folder)) return;
    folder_ = folder;
    const std::string command = "localedef -i de_DE -f UTF-8 " + folder_ + "/de_DE.UTF-8 >/dev/null 2>&1";
    if (std::system(command.c_str()) == -1) return;
    const char* old = std::getenv("LOCPATH");
    hadLocpath_ = old != nullptr;
    if (hadLocpath_) savedLocpath_ = old;
    setenv("LOCPATH", folder_.c_str(), 1);
    (void)use("de_DE.UTF-8");  // name_ stays empty when the built one does not load either
  }
  ~ForeignTimeLocale() {
    std::setlocale(LC_TIME, "C");
    if (!folder_.empty()) {
      if (hadLocpath_)
        setenv("LOCPATH", savedLocpath_.c_str(), 1);
      else
        unsetenv("LOCPATH");
      std::error_code ignored;
      std::filesystem::remove_all(folder_, ignored);
    }
  }
  ForeignTimeLocale(const ForeignTimeLocale&) = delete;
  ForeignTimeLocale& operator=(const ForeignTimeLocale&) = delete;

  // Empty when no such locale could be set.
  const std::string& name() const { return name_; }

private:
  bool use(const char* name) {
    if (!std::setlocale(LC_TIME, name)) return false;
    // Only a locale that really renames Thursday (the 1st of January 1970) is of use.
    struct tm parts = {};
    parts.tm_wday = 4;
    char day[64];
    if (std::strftime(day, sizeof day, "%a", &parts) == 0 || std::string(day) == "Thu") {
      std::setlocale(LC_TIME, "C");
      return false;
    }
    name_ = name;
    return true;
  }

  std::string name_, folder_, savedLocpath_;
  bool hadLocpath_ = false;
};

// ctime's text is English under any LC_TIME.
TEST(TimeText, CtimeIgnoresTimeLocale) {
  TzScope tz("UTC0");
  ForeignTimeLocale locale;
  if (locale.name().empty()) GTEST_SKIP() << "no locale with other day names is installed or can be built";
  for (const time_t t : {time_t{0}, time_t{1709211909}, time_t{1766232000}, time_t{253402300799}}) {
    char want[32];
    ASSERT_NE(ctime_r(&t, want), nullptr);
    std::string s;
    time_append_ctime(t, s);
    EXPECT_EQ(s, std::string(want, 24)) << locale.name() << " " << t;
  }
}

TEST(LogLevel, Names) {
  const char* names[] = {"DISABLED", "EVENTS", "DETAILS", "VERBOSE"};
  for (uint32_t i = 0; i < 4; ++i) EXPECT_STREQ(log_level_name(i, "?"), names[i]);
  EXPECT_STREQ(log_level_name(4, "dflt"), "dflt");
  EXPECT_STREQ(log_level_name(0xFFFFFFFFu, "dflt"), "dflt");
}

TEST(Hex, Table) {
  struct Case {
    std::vector<uint8_t> bytes;
    char sep;
    const char* want;
  } cases[] = {
      {{0x0A, 0xFF}, ':', "0A:FF"},
      {{0x0A, 0xFF}, 0, "0AFF"},
      {{}, ':', ""},
      {{0x00}, '-', "00"},
      {{0x12, 0x34, 0xAB, 0xCD, 0xEF}, ' ', "12 34 AB CD EF"},
  };
  for (const auto& c : cases) {
    std::string s = "p";
    hex_append_upper(c.bytes.data(), c.bytes.size(), s, c.sep);
    EXPECT_EQ(s, std::string("p") + c.want);
  }
  // Every byte value against printf.
  for (unsigned b = 0; b < 256; ++b) {
    const uint8_t byte = static_cast<uint8_t>(b);
    char want[3];
    std::snprintf(want, sizeof want, "%02X", b);
    std::string s;
    hex_append_upper(&byte, 1, s, ':');
    ASSERT_EQ(s, want);
  }
}

}  // namespace
