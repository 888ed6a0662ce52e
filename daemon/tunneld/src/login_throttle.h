#pragma once
// Failed administrator logins cost time. For each caller (the client's uid) and user name a delay that doubles with
// every failure in a row, and for all sessions of a caller together a budget of failed tries (a burst, then one more
// per refill period). An attempt waits for both before its password is checked, and only one attempt per caller and
// user name runs at a time, so that parallel sessions do not multiply guesses. The waits are the caller's own: one
// user's guesses at a name never hold another user's login with it. A success clears the count and gives its try
// back: logins that succeed are never slowed by their own history.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <utility>

#include <sys/types.h>

class LoginThrottle {
public:
  using Clock = std::chrono::steady_clock;
  using Ms = std::chrono::milliseconds;

  struct Limits {
    Ms firstDelay{1000};  // after the first failure of a name; doubled after each further one
    Ms maxDelay{60000};
    uint32_t burst = 10;  // failed tries all sessions of a caller may spend at once
    Ms refill{1000};      // one more failed try per this period: 60 a minute
    Ms maxWait{120000};   // an attempt that cannot start within this is refused unchecked
    Ms forget{3600000};   // a name's count is dropped this long after its delay ended
  };

  LoginThrottle() = default;
  explicit LoginThrottle(const Limits& limits) : limits_(limits) {}

  // Waits until the caller's attempt for `user` may run and takes its try. False, with nothing taken, when the
  // attempt cannot start within the longest wait or `gone()` (asked a few times a second) says the caller has left.
  bool enter(uid_t caller, const std::string& user, const std::function<bool()>& gone);
  // Ends the attempt that enter() let run.
  void leave(uid_t caller, const std::string& user, bool success);

  // The failures in a row counted for a caller's name, and the wait after that many.
  uint32_t failures(uid_t caller, const std::string& user);
  Ms delayAfter(uint32_t failures) const;

private:
  using Key = std::pair<uid_t, std::string>;
  struct Name {
    uint32_t failures = 0;
    Clock::time_point notBefore{};
    bool busy = false;
  };
  struct Budget {
    double tries = -1;  // failed tries left; the first use fills it
    Clock::time_point refilled{};
  };

  void refillLocked(Budget& budget, Clock::time_point now) const;
  void forgetLocked(Clock::time_point now);

  Limits limits_;
  std::mutex lock_;
  std::condition_variable changed_;
  std::map<Key, Name> names_;
  std::map<uid_t, Budget> budgets_;  // only callers whose budget is not full
};
