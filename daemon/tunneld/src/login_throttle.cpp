// The waits of administrator logins: per caller and user name, and for all sessions of a caller together.
#include "login_throttle.h"

#include <algorithm>
#include <iterator>

namespace {

// How often a waiting attempt asks whether its caller is still there.
constexpr LoginThrottle::Ms kPoll{200};

}  // namespace

LoginThrottle::Ms LoginThrottle::delayAfter(uint32_t failures) const {
  if (failures == 0) return Ms{0};
  Ms delay = limits_.firstDelay;
  for (uint32_t i = 1; i < failures && delay < limits_.maxDelay; ++i) delay *= 2;
  return std::min(delay, limits_.maxDelay);
}

void LoginThrottle::refillLocked(Budget& budget, Clock::time_point now) const {
  const double burst = limits_.burst;
  if (budget.tries < 0 || limits_.refill.count() <= 0) {
    budget.tries = burst;
    budget.refilled = now;
    return;
  }
  const auto periods = (now - budget.refilled) / limits_.refill;
  if (periods <= 0) return;
  budget.tries = std::min(burst, budget.tries + static_cast<double>(periods));
  budget.refilled += periods * limits_.refill;
  if (budget.tries >= burst) budget.refilled = now;
}

void LoginThrottle::forgetLocked(Clock::time_point now) {
  std::erase_if(names_, [&](const auto& entry) {
    const Name& n = entry.second;
    return !n.busy && n.notBefore + limits_.forget <= now;
  });
  // A full budget is what a caller seen for the first time gets: kept only while it is short.
  for (auto it = budgets_.begin(); it != budgets_.end();) {
    refillLocked(it->second, now);
    it = it->second.tries >= limits_.burst ? budgets_.erase(it) : std::next(it);
  }
}

bool LoginThrottle::enter(uid_t caller, const std::string& user, const std::function<bool()>& gone) {
  std::unique_lock<std::mutex> g(lock_);
  const Key key{caller, user};
  const Clock::time_point giveUp = Clock::now() + limits_.maxWait;
  for (;;) {
    const Clock::time_point now = Clock::now();
    forgetLocked(now);
    Budget& budget = budgets_[caller];
    refillLocked(budget, now);
    const auto it = names_.find(key);
    const bool nameFree = it == names_.end() || (!it->second.busy && it->second.notBefore <= now);
    if (nameFree && budget.tries >= 1) {
      budget.tries -= 1;
      names_[key].busy = true;
      return true;
    }
    if (now >= giveUp || (gone && gone())) return false;
    // The next moment something may change on its own: the name's delay ends or the budget gains a try.
    Clock::time_point wake = std::min(giveUp, now + kPoll);
    if (it != names_.end() && !it->second.busy && it->second.notBefore > now)
      wake = std::min(wake, it->second.notBefore);
    if (nameFree && budget.tries < 1) wake = std::min(wake, budget.refilled + limits_.refill);
    changed_.wait_until(g, wake);
  }
}

void LoginThrottle::leave(uid_t caller, const std::string& user, bool success) {
  {
    std::lock_guard<std::mutex> g(lock_);
    const Clock::time_point now = Clock::now();
    const Key key{caller, user};
    if (success) {
      names_.erase(key);
      // A good login does not use up the budget.
      Budget& budget = budgets_[caller];
      refillLocked(budget, now);
      budget.tries = std::min<double>(limits_.burst, budget.tries + 1);
    } else {
      Name& n = names_[key];
      n.busy = false;
      if (n.failures < UINT32_MAX) ++n.failures;
      n.notBefore = now + delayAfter(n.failures);
    }
  }
  changed_.notify_all();
}

uint32_t LoginThrottle::failures(uid_t caller, const std::string& user) {
  std::lock_guard<std::mutex> g(lock_);
  const auto it = names_.find(Key{caller, user});
  return it == names_.end() ? 0 : it->second.failures;
}
