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
// A monitor walks a table row by row, or a viewer the log line by line: a page at once, then a hundred a second.
constexpr ratelimit::Limits kWalk{100, 10};
// A logon asks for the user, then authenticates and reads the PIN state: a few lookups per logon.
constexpr ratelimit::Limits kLookup{10, 1000};
// Each activation costs every tunnel a new key exchange: a user's own switch on and off, and a retry or two.
constexpr ratelimit::Limits kClearsSas{5, 15000};
// Users tracked at once per kind; past it newcomers share one budget. Reads and walks keep one per user and
// command.
constexpr size_t kMaxUsers = 1024;
constexpr size_t kMaxUserCommands = 16384;

struct Budgets {
  std::mutex lock;
  ratelimit::KeyedBuckets<uint64_t> read{kRead, kMaxUserCommands};
  ratelimit::KeyedBuckets<uint64_t> walk{kWalk, kMaxUserCommands};
  ratelimit::KeyedBuckets<uint64_t> lookup{kLookup, kMaxUsers};
  ratelimit::KeyedBuckets<uint64_t> clearsSas{kClearsSas, kMaxUsers};

  ratelimit::KeyedBuckets<uint64_t>& of(RequestCost cost) {
    switch (cost) {
      case RequestCost::Read:
        return read;
      case RequestCost::Walk:
        return walk;
      case RequestCost::Lookup:
        return lookup;
      case RequestCost::ClearsSas:
        break;
    }
    return clearsSas;
  }
};

Budgets& budgets() {
  static Budgets* b = new Budgets;  // used by session threads until the process ends
  return *b;
}

int64_t nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Reads and walks are counted per command, the costlier kinds over all their commands.
uint64_t budgetKey(uid_t uid, int32_t module, uint32_t command, RequestCost cost) {
  uint64_t slot = 0;
  if (cost == RequestCost::Read || cost == RequestCost::Walk)
    slot = static_cast<uint64_t>(bridge::budgetSlot(module, command) + 1);
  return static_cast<uint64_t>(uid) << 32 | slot;
}

class Limits final : public CallerLimits {
public:
  bool mayRun(BridgeSession* session, int32_t module, uint32_t command, RequestCost cost) override {
    return caller_may_run(session, module, command, cost);
  }
  // A logged-in administrator is held to no per-user bound, as to no request budget.
  bool exempt(BridgeSession* session) override { return auth_session_is_admin(session); }
};

}  // namespace

CallerLimits& caller_limits() {
  static Limits limits;
  return limits;
}

bool caller_may_run(BridgeSession* session, int32_t module, uint32_t command, RequestCost cost) {
  if (!session || auth_session_is_admin(session)) return true;
  const uid_t uid = session->peer().uid;
  bool allowed = false;
  {
    Budgets& b = budgets();
    std::lock_guard<std::mutex> g(b.lock);
    allowed = b.of(cost).take(budgetKey(uid, module, command, cost), nowMs());
  }
  if (!allowed) refusal_note(session, module, command, "the user's limit of such requests is reached");
  return allowed;
}
