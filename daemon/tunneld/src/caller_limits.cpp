// Per-user budgets of the requests every user may send.
#include "caller_limits.h"

#include "auth_manager.h"
#include "refusal_log.h"

#include <ratelimit/token_bucket.h>

#include <chrono>
#include <mutex>

namespace {

// A front end asks a handful of questions when it starts and a few a second at most while a user watches it.
constexpr ratelimit::Limits kRead{20, 200};
// A logon asks for the user, then authenticates and reads the PIN state: a few lookups per logon.
constexpr ratelimit::Limits kLookup{10, 1000};
// Each activation costs every tunnel a new key exchange: a user's own switch on and off, and a retry or two.
constexpr ratelimit::Limits kClearsSas{5, 15000};
// Users tracked at once per kind; past it newcomers share one budget.
constexpr size_t kMaxUsers = 1024;

struct Budgets {
  std::mutex lock;
  ratelimit::KeyedBuckets<uid_t> read{kRead, kMaxUsers};
  ratelimit::KeyedBuckets<uid_t> lookup{kLookup, kMaxUsers};
  ratelimit::KeyedBuckets<uid_t> clearsSas{kClearsSas, kMaxUsers};
};

Budgets& budgets() {
  static Budgets* b = new Budgets;  // used by session threads until the process ends
  return *b;
}

int64_t nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

bool caller_may_run(BridgeSession* session, int32_t module, uint32_t command, RequestCost cost) {
  if (!session || auth_session_is_admin(session)) return true;
  const uid_t uid = session->peer().uid;
  bool allowed = false;
  {
    Budgets& b = budgets();
    std::lock_guard<std::mutex> g(b.lock);
    auto& buckets = cost == RequestCost::Read ? b.read : cost == RequestCost::Lookup ? b.lookup : b.clearsSas;
    allowed = buckets.take(uid, nowMs());
  }
  if (!allowed) refusal_note(session, module, command, "the user's limit of such requests is reached");
  return allowed;
}
