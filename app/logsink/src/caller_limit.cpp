// Per-user limits on the records that clients cause.
#include "caller_limit.h"

#include <ipclink/server.h>
#include <logsink/message.h>

#include <pwd.h>

#include <algorithm>
#include <mutex>
#include <string>

namespace elog::limit {

namespace {

struct state_t {
  std::mutex lock;
  buckets_t buckets;
  bool armed = false;  // the summary record is scheduled
  void (*schedule_summary)() = nullptr;
};

state_t& state() {
  static state_t s;
  return s;
}

std::string user_name(uid_t uid) {
  std::vector<char> buffer(16384);
  passwd pw;
  passwd* found = nullptr;
  if (getpwuid_r(uid, &pw, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_name) return found->pw_name;
  return std::to_string(uid);
}

}  // namespace

void buckets_t::forget_idle(int64_t now_ms) {
  for (auto it = users_.begin(); it != users_.end();) {
    if (it->second.dropped == 0 && it->second.tokens.full(kLimits, now_ms))
      it = users_.erase(it);
    else
      ++it;
  }
}

bool buckets_t::admit(uid_t uid, int64_t now_ms) {
  auto it = users_.find(uid);
  if (it == users_.end()) {
    if (users_.size() >= kMaxUsers) forget_idle(now_ms);
    if (users_.size() >= kMaxUsers) uid = kSharedUid;
    it = users_.try_emplace(uid, bucket_t{ratelimit::TokenBucket(kLimits, now_ms)}).first;
  }
  bucket_t& b = it->second;
  if (b.tokens.take(kLimits, now_ms)) return true;
  ++b.dropped;
  return false;
}

std::vector<buckets_t::dropped_t> buckets_t::take_dropped() {
  std::vector<dropped_t> out;
  for (auto& [uid, b] : users_) {
    if (!b.dropped) continue;
    out.push_back({uid, b.dropped});
    b.dropped = 0;
  }
  std::sort(out.begin(), out.end(), [](const dropped_t& a, const dropped_t& b) { return a.uid < b.uid; });
  return out;
}

admission_t admit_record() {
  admission_t a;
  uid_t uid;
  if (!BridgeServerSide_CallingUid(uid) || uid == 0) return a;
  a.by_client = true;
  state_t& s = state();
  std::lock_guard<std::mutex> g(s.lock);
  a.write = s.buckets.admit(uid, ratelimit::monotonicMs());
  if (!a.write && !s.armed && s.schedule_summary) {
    s.armed = true;
    a.arm_summary = true;
  }
  return a;
}

void arm_summary() {
  void (*schedule)() = nullptr;
  {
    std::lock_guard<std::mutex> g(state().lock);
    schedule = state().schedule_summary;
  }
  if (schedule) schedule();
}

void start(void (*schedule_summary)()) {
  state_t& s = state();
  std::lock_guard<std::mutex> g(s.lock);
  s.buckets = buckets_t{};
  s.armed = false;
  s.schedule_summary = schedule_summary;
}

void stop() {
  state_t& s = state();
  std::lock_guard<std::mutex> g(s.lock);
  s.schedule_summary = nullptr;
  s.armed = false;
}

void write_summaries() {
  std::vector<buckets_t::dropped_t> dropped;
  {
    std::lock_guard<std::mutex> g(state().lock);
    dropped = state().buckets.take_dropped();
    state().armed = false;
  }
  for (const auto& d : dropped) {
    const unsigned count = d.count > UINT32_MAX ? UINT32_MAX : static_cast<unsigned>(d.count);
    const std::string name = d.uid == buckets_t::kSharedUid ? "*" : user_name(d.uid);
    add_log_message(nullptr, kSummaryMessage, count, name.c_str(), static_cast<unsigned>(d.uid), kRecordsPerSecond);
  }
}

}  // namespace elog::limit
