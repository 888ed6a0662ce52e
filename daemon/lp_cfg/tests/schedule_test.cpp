// Schedule evaluation at fixed local times (the clock is passed in).
#include <lp_cfg/values.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

namespace {

// Every test here runs in UTC so that the fixed moments are exact.
class LpcfgSchedule : public ::testing::Test {
protected:
  void SetUp() override {
    const char* tz = std::getenv("TZ");
    saved_ = tz ? tz : "";
    hadTz_ = tz != nullptr;
    setenv("TZ", "UTC", 1);
    tzset();
  }
  void TearDown() override {
    if (hadTz_)
      setenv("TZ", saved_.c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
  }
  static time_t at(int y, int mo, int d, int h, int mi) {
    struct tm t {};
    t.tm_year = y - 1900;
    t.tm_mon = mo - 1;
    t.tm_mday = d;
    t.tm_hour = h;
    t.tm_min = mi;
    t.tm_isdst = -1;
    return mktime(&t);
  }

private:
  std::string saved_;
  bool hadTz_ = false;
};

LPCFG::schedule_t mondayNineToSix() {
  LPCFG::schedule_t s;
  s.days = 2;
  s.start_time = {9, 0};
  s.end_time = {18, 0};
  return s;
}

}  // namespace

// 2024-01-08 is a Monday.
TEST_F(LpcfgSchedule, MondayOfficeHours) {
  struct Row {
    time_t now;
    bool active;
    time_t change;
  } rows[] = {
      {at(2024, 1, 8, 8, 59), false, at(2024, 1, 8, 9, 0)},   {at(2024, 1, 8, 9, 0), true, at(2024, 1, 8, 18, 0)},
      {at(2024, 1, 8, 17, 59), true, at(2024, 1, 8, 18, 0)},  {at(2024, 1, 8, 18, 0), false, at(2024, 1, 15, 9, 0)},
      {at(2024, 1, 10, 12, 0), false, at(2024, 1, 15, 9, 0)}, {at(2024, 1, 7, 23, 59), false, at(2024, 1, 8, 9, 0)},
  };
  for (const Row& row : rows) {
    int64_t next = 0;
    EXPECT_EQ(lpcfg_schedule_active(mondayNineToSix(), row.now, next), row.active) << row.now;
    EXPECT_EQ(next, row.change) << row.now;
  }
  // The caller's change time is only lowered.
  int64_t next = at(2024, 1, 8, 10, 0);
  lpcfg_schedule_active(mondayNineToSix(), at(2024, 1, 8, 9, 30), next);
  EXPECT_EQ(next, at(2024, 1, 8, 10, 0));
  next = at(2024, 1, 8, 20, 0);
  lpcfg_schedule_active(mondayNineToSix(), at(2024, 1, 8, 9, 30), next);
  EXPECT_EQ(next, at(2024, 1, 8, 18, 0));
}

TEST_F(LpcfgSchedule, Dates) {
  const time_t now = at(2024, 1, 8, 12, 0);
  LPCFG::schedule_t s;
  s.end_date = {2024, 1, 7};  // yesterday
  int64_t next = 0;
  EXPECT_FALSE(lpcfg_schedule_active(s, now, next));
  EXPECT_EQ(next, 0);
  next = 12345;
  EXPECT_FALSE(lpcfg_schedule_active(s, now, next));
  EXPECT_EQ(next, 12345);

  // Ends today: active until the next day's midnight.
  s.end_date = {2024, 1, 8};
  next = 0;
  EXPECT_TRUE(lpcfg_schedule_active(s, now, next));
  EXPECT_EQ(next, at(2024, 1, 9, 0, 0));

  // Not started yet: inactive until the start date.
  LPCFG::schedule_t later;
  later.start_date = {2024, 2, 1};
  next = 0;
  EXPECT_FALSE(lpcfg_schedule_active(later, now, next));
  EXPECT_EQ(next, at(2024, 2, 1, 0, 0));
  later.start_time = {8, 0};
  next = 0;
  EXPECT_FALSE(lpcfg_schedule_active(later, now, next));
  EXPECT_EQ(next, at(2024, 2, 1, 8, 0));

  // A window that reopens only after the end date never lowers the change time.
  LPCFG::schedule_t monday = mondayNineToSix();
  monday.end_date = {2024, 1, 10};
  next = 0;
  EXPECT_FALSE(lpcfg_schedule_active(monday, at(2024, 1, 8, 19, 0), next));
  EXPECT_EQ(next, 0);
}

TEST_F(LpcfgSchedule, DaysAndWindows) {
  LPCFG::schedule_t weekend;
  weekend.days = 1 | 64;
  int64_t next = 0;
  EXPECT_TRUE(lpcfg_schedule_active(weekend, at(2024, 1, 6, 0, 0), next));  // Saturday
  EXPECT_EQ(next, at(2024, 1, 7, 0, 0));
  next = 0;
  EXPECT_TRUE(lpcfg_schedule_active(weekend, at(2024, 1, 7, 23, 59), next));  // Sunday
  EXPECT_EQ(next, at(2024, 1, 8, 0, 0));
  next = 0;
  EXPECT_FALSE(lpcfg_schedule_active(weekend, at(2024, 1, 8, 10, 0), next));
  EXPECT_EQ(next, at(2024, 1, 13, 0, 0));

  LPCFG::schedule_t none;
  none.days = 0;
  next = 0;
  EXPECT_FALSE(lpcfg_schedule_active(none, at(2024, 1, 8, 10, 0), next));
  EXPECT_EQ(next, 0);

  // An inverted window is never active.
  LPCFG::schedule_t inverted;
  inverted.start_time = {10, 0};
  inverted.end_time = {9, 0};
  for (int h : {0, 9, 10, 12, 23}) {
    next = 0;
    EXPECT_FALSE(lpcfg_schedule_active(inverted, at(2024, 1, 8, h, 30), next)) << h;
  }
}
