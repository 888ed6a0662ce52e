#include "stop_watchdog.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

using namespace std::chrono;

TEST(StopWatchdog, ExpiresOnlyWhenTheStopOutlastsItsLimit) {
  struct Case {
    milliseconds limit;
    milliseconds stop;
    bool expires;
  };
  const Case cases[] = {{milliseconds(50), milliseconds(400), true}, {seconds(30), milliseconds(0), false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.limit.count());
    std::atomic<bool> expired{false};
    const auto begun = steady_clock::now();
    {
      StopWatchdog watchdog(c.limit, [&] { expired = true; });
      std::this_thread::sleep_for(c.stop);
    }
    EXPECT_EQ(expired.load(), c.expires);
    // A disarmed watchdog does not hold its owner for the limit.
    EXPECT_LT(steady_clock::now() - begun, seconds(10));
  }
}
