// Refused bridge requests: counts per uid, records within a budget per uid, one summary a minute for the rest.
#include "refusal_log.h"

#include "auth_manager.h"

#include <logsink/message.h>
#include <notifyhub/notifyhub.h>
#include <ratelimit/token_bucket.h>

#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace {

// Refusals logged per user: ten at once, then one per six seconds (ten a minute).
constexpr ratelimit::Limits kLogged{10, 6000};
constexpr uint32_t kLoggedPerMinute = 10;
// A user's left-out refusals are summed up at most once per this many seconds.
constexpr uint64_t kSummarySeconds = 60;
// Users whose counts are kept; past it the counts of further users go to one shared entry.
constexpr size_t kMaxUsers = 1024;
constexpr uid_t kOtherUsers = static_cast<uid_t>(-2);
constexpr unsigned kRecordMessage = 776;
constexpr unsigned kSummaryMessage = 777;

struct UserCounts {
  uint64_t refused = 0;
  uint64_t leftOut = 0;  // since the last summary
  std::string name;
};

struct State {
  std::mutex lock;
  ratelimit::KeyedBuckets<uid_t> logged{kLogged, kMaxUsers};
  std::map<uid_t, UserCounts> users;
  uint64_t total = 0;
  bool armed = false;
};

State& state() {
  static State* s = new State;  // used by session threads until the process ends
  return *s;
}

int64_t nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

void writeSummaries() {
  struct Due {
    uid_t uid;
    uint64_t count;
    std::string name;
  };
  std::vector<Due> due;
  {
    State& s = state();
    std::lock_guard<std::mutex> g(s.lock);
    for (auto& [uid, c] : s.users) {
      if (c.leftOut) due.push_back({uid, c.leftOut, c.name});
      c.leftOut = 0;
    }
    s.armed = false;
  }
  for (const Due& d : due) {
    const unsigned count = d.count > UINT32_MAX ? UINT32_MAX : static_cast<unsigned>(d.count);
    add_log_message(nullptr, kSummaryMessage, count, d.name.c_str(), static_cast<unsigned>(d.uid), kLoggedPerMinute);
  }
}

void summaryTimer(em_call_t* call) {
  if (call && !call->stop) writeSummaries();
}

}  // namespace

void refusal_note(BridgeSession* session, int32_t module, uint32_t command, const char* reason) {
  if (!session) return;
  uid_t uid = session->peer().uid;
  const std::string name = elog::caller_text(session->peer().app.userName);
  bool write = false, arm = false;
  {
    State& s = state();
    std::lock_guard<std::mutex> g(s.lock);
    ++s.total;
    if (!s.users.count(uid) && s.users.size() >= kMaxUsers) uid = kOtherUsers;
    UserCounts& c = s.users[uid];
    if (c.name.empty()) c.name = uid == kOtherUsers ? "*" : name;
    ++c.refused;
    write = s.logged.take(uid, nowMs());
    if (!write) {
      ++c.leftOut;
      arm = !s.armed;
      s.armed = true;
    }
  }
  if (arm) EM_SetTimer(EM_TIMER_ONCE, kSummarySeconds, summaryTimer, 0);
  if (write)
    add_log_message(nullptr, kRecordMessage, static_cast<int>(module), static_cast<int>(command), reason, name.c_str(),
                    static_cast<unsigned>(uid), auth_session_text(session).c_str());
}

uint64_t refusal_count(uid_t uid) {
  State& s = state();
  std::lock_guard<std::mutex> g(s.lock);
  const auto it = s.users.find(uid);
  return it == s.users.end() ? 0 : it->second.refused;
}

uint64_t refusal_total() {
  State& s = state();
  std::lock_guard<std::mutex> g(s.lock);
  return s.total;
}

void refusal_log_stop() {
  EM_DelTimer(summaryTimer);
  writeSummaries();
}
