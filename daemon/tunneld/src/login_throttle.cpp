// The waits of administrator logins: per user name and for all sessions together.
#include "login_throttle.h"

#include <algorithm>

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

void LoginThrottle::refillLocked(Clock::time_point now) {
  const double burst = limits_.burst;
  if (tries_ < 0) {
    tries_ = burst;
    refilled_ = now;
    return;
  }
  if (limits_.refill.count() <= 0) {
    tries_ = burst;
    refilled_ = now;
    return;
  }
  const auto periods = (now - refilled_) / limits_.refill;
  if (periods <= 0) return;
  tries_ = std::min(burst, tries_ + static_cast<double>(periods));
  refilled_ += periods * limits_.refill;
  if (tries_ >= burst) refilled_ = now;
}

void LoginThrottle::forgetLocked(Clock::time_point now) {
  std::erase_if(names_, [&](const auto& entry) {
    const Name& n = entry.second;
    return !n.busy && n.notBefore + limits_.forget <= now;
  });
}

bool LoginThrottle::enter(const std::string& user, const std::function<bool()>& gone) {
  std::unique_lock<std::mutex> g(lock_);
  const Clock::time_point giveUp = Clock::now() + limits_.maxWait;
  for (;;) {
    const Clock::time_point now = Clock::now();
    refillLocked(now);
    forgetLocked(now);
    const auto it = names_.find(user);
    const bool nameFree = it == names_.end() || (!it->second.busy && it->second.notBefore <= now);
    if (nameFree && tries_ >= 1) {
      tries_ -= 1;
      names_[user].busy = true;
      return true;
    }
    if (now >= giveUp || (gone && gone())) return false;
    // The next moment something may change on its own: the name's delay ends or the budget gains a try.
    Clock::time_point wake = std::min(giveUp, now + kPoll);
    if (it != names_.end() && !it->second.busy && it->second.notBefore > now)
      wake = std::min(wake, it->second.notBefore);
    if (nameFree && tries_ < 1) wake = std::min(wake, refilled_ + limits_.refill);
    changed_.wait_until(g, wake);
  }
}

void LoginThrottle::leave(const std::string& user, bool success) {
  {
    std::lock_guard<std::mutex> g(lock_);
    const Clock::time_point now = Clock::now();
    if (success) {
      names_.erase(user);
      // A good login does not use up the budget.
      refillLocked(now);
      tries_ = std::min<double>(limits_.burst, tries_ + 1);
    } else {
      Name& n = names_[user];
      n.busy = false;
      if (n.failures < UINT32_MAX) ++n.failures;
      n.notBefore = now + delayAfter(n.failures);
    }
  }
  changed_.notify_all();
}

uint32_t LoginThrottle::failures(const std::string& user) {
  std::lock_guard<std::mutex> g(lock_);
  const auto it = names_.find(user);
  return it == names_.end() ? 0 : it->second.failures;
}
