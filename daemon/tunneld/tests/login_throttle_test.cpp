// The waits of administrator logins with short limits: per caller and name, for all of a caller's names, and who is
// never held.
#include "login_throttle.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

using namespace std::chrono;

namespace {

using Ms = LoginThrottle::Ms;

constexpr uid_t kCaller = 1000;

// A caller's attempt at a name, its wait measured; the attempt fails or succeeds at once.
milliseconds attempt(LoginThrottle& t, const std::string& user, bool success, bool* entered = nullptr,
                     uid_t caller = kCaller) {
  const auto begun = steady_clock::now();
  const bool in = t.enter(caller, user, nullptr);
  const auto waited = duration_cast<milliseconds>(steady_clock::now() - begun);
  if (in) t.leave(caller, user, success);
  if (entered) *entered = in;
  return waited;
}

LoginThrottle::Limits limits(Ms first, Ms max, uint32_t burst, Ms refill) {
  LoginThrottle::Limits l;
  l.firstDelay = first;
  l.maxDelay = max;
  l.burst = burst;
  l.refill = refill;
  return l;
}

TEST(LoginThrottle, TheDelayOfANameDoublesUpToItsCap) {
  const LoginThrottle defaults;
  const std::pair<uint32_t, int64_t> table[] = {{0, 0},     {1, 1000},  {2, 2000},   {3, 4000},          {6, 32000},
                                                {7, 60000}, {8, 60000}, {40, 60000}, {UINT32_MAX, 60000}};
  for (const auto& [failures, ms] : table) EXPECT_EQ(defaults.delayAfter(failures).count(), ms) << failures;

  // The waits themselves: 100, 200, then the cap of 300 ms.
  LoginThrottle t(limits(Ms(100), Ms(300), 100, Ms(1)));
  EXPECT_LT(attempt(t, "admin", false), milliseconds(100));
  for (const int64_t expected : {100, 200, 300, 300}) {
    const milliseconds waited = attempt(t, "admin", false);
    EXPECT_GE(waited.count(), expected - 5) << expected;
  }
  EXPECT_EQ(t.failures(kCaller, "admin"), 5u);
  // Another name is not held by this one's failures.
  EXPECT_LT(attempt(t, "other", false), milliseconds(100));
}

TEST(LoginThrottle, ASuccessClearsTheCountAndGivesItsTryBack) {
  // One try in the budget, refilled only after ten seconds.
  LoginThrottle t(limits(Ms(100), Ms(100), 1, Ms(10000)));
  // Successes spend nothing: any number of them pass at once.
  for (int i = 0; i < 5; ++i) EXPECT_LT(attempt(t, "admin", true), milliseconds(1000));
  EXPECT_LT(attempt(t, "admin", false), milliseconds(1000));
  EXPECT_EQ(t.failures(kCaller, "admin"), 1u);
  // The failure spent the budget's only try: the next attempt, of any name, waits. After the name's delay a success
  // (the right password at last) clears its count.
  LoginThrottle u(limits(Ms(100), Ms(100), 2, Ms(10000)));
  EXPECT_LT(attempt(u, "admin", false), milliseconds(1000));
  bool in = false;
  EXPECT_GE(attempt(u, "admin", true, &in).count(), 95);
  EXPECT_TRUE(in);
  EXPECT_EQ(u.failures(kCaller, "admin"), 0u);
  EXPECT_LT(attempt(u, "admin", true), milliseconds(1000));
}

TEST(LoginThrottle, TheBudgetOfACallersNamesHoldsParallelGuesses) {
  // A burst of 4, then one more try each 50 ms: 20 failing attempts of different names take at least 16 periods.
  LoginThrottle t(limits(Ms(1000), Ms(1000), 4, Ms(50)));
  const auto begun = steady_clock::now();
  std::vector<std::future<bool>> runs;
  for (int i = 0; i < 20; ++i) {
    runs.push_back(std::async(std::launch::async, [&t, i] {
      const std::string name = "user" + std::to_string(i);
      if (!t.enter(kCaller, name, nullptr)) return false;
      t.leave(kCaller, name, false);
      return true;
    }));
  }
  for (auto& r : runs) EXPECT_TRUE(r.get());
  EXPECT_GE(duration_cast<milliseconds>(steady_clock::now() - begun).count(), 16 * 50 - 10);
}

TEST(LoginThrottle, OneAttemptOfANameAtATime) {
  LoginThrottle t(limits(Ms(1000), Ms(1000), 10, Ms(10)));
  ASSERT_TRUE(t.enter(kCaller, "admin", nullptr));
  std::atomic<bool> second{false};
  std::thread other([&] {
    if (t.enter(kCaller, "admin", nullptr)) {
      second = true;
      t.leave(kCaller, "admin", true);
    }
  });
  std::this_thread::sleep_for(milliseconds(300));
  EXPECT_FALSE(second.load());  // still held by the first
  t.leave(kCaller, "admin", true);
  other.join();
  EXPECT_TRUE(second.load());
}

TEST(LoginThrottle, AnAttemptEndsWhenItsCallerLeavesOrItsWaitRunsOut) {
  LoginThrottle::Limits l = limits(Ms(60000), Ms(60000), 10, Ms(10));
  l.maxWait = Ms(300);
  LoginThrottle t(l);
  EXPECT_LT(attempt(t, "admin", false), milliseconds(1000));
  // The name waits a minute now: the longest wait ends the attempt first.
  bool in = true;
  const milliseconds waited = attempt(t, "admin", false, &in);
  EXPECT_FALSE(in);
  EXPECT_GE(waited.count(), 295);
  EXPECT_LT(waited, milliseconds(30000));
  // A caller that has left is let go at once.
  LoginThrottle u(limits(Ms(60000), Ms(60000), 10, Ms(10)));
  EXPECT_LT(attempt(u, "admin", false), milliseconds(1000));
  const auto begun = steady_clock::now();
  EXPECT_FALSE(u.enter(kCaller, "admin", [] { return true; }));
  EXPECT_LT(steady_clock::now() - begun, seconds(10));
  EXPECT_EQ(u.failures(kCaller, "admin"), 1u);  // nothing was tried
}

// One user's sessions guessing at "root" in a loop, with every name it may try spent, hold neither the delay nor the
// budget of another user: that user's logins as "root" are checked at once, while the guesser stays slowed.
TEST(LoginThrottle, OneCallersGuessesNeverHoldAnother) {
  constexpr uid_t kGuesser = 1001, kAdministrator = 1002;
  LoginThrottle::Limits l = limits(Ms(2000), Ms(60000), 3, Ms(60000));
  l.maxWait = Ms(2000);
  LoginThrottle t(l);
  std::atomic<bool> stop{false};
  std::vector<std::thread> guessers;
  for (int i = 0; i < 4; ++i)
    guessers.emplace_back([&, i] {
      for (int n = 0; !stop; ++n) {
        const std::string name = n % 2 ? "guess" + std::to_string(i) + "-" + std::to_string(n) : "root";
        if (t.enter(kGuesser, name, [&] { return stop.load(); })) t.leave(kGuesser, name, false);
      }
    });
  // The guesser has spent its whole budget and failed "root".
  for (int i = 0; i < 100 && t.failures(kGuesser, "root") == 0; ++i) std::this_thread::sleep_for(milliseconds(10));
  ASSERT_GE(t.failures(kGuesser, "root"), 1u);
  for (int i = 0; i < 3; ++i) {
    bool in = false;
    EXPECT_LT(attempt(t, "root", true, &in, kAdministrator), milliseconds(200)) << i;
    EXPECT_TRUE(in) << i;
  }
  EXPECT_EQ(t.failures(kAdministrator, "root"), 0u);
  // The guesser's own next try at "root" still waits its delay (or the spent budget) out.
  bool in = true;
  EXPECT_GE(attempt(t, "root", false, &in, kGuesser).count(), 1500);
  stop = true;
  for (std::thread& g : guessers) g.join();
}

}  // namespace
