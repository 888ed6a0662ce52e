#pragma once
// Records that clients cause through the bridge, limited per user: one token bucket for each user but root, and
// one summary record per interval of what was left out. A record counts as a client's when it is emitted on the
// thread that serves that client's command session; the daemon's own work is never limited.
#include <sys/types.h>

#include <ratelimit/token_bucket.h>

#include <cstddef>
#include <cstdint>
#include <unordered_map>
#include <vector>

namespace elog::limit {

// What one user's requests may cause, sustained and in a burst. A tray, a monitor and an administrator's tool
// together cause a few records a second when busy and some tens when they start (sessions, logins, reads of the
// log, settings), the verbose level included; a user above these is flooding the log to rotate older records
// away.
inline constexpr uint32_t kRecordsPerSecond = 20;
inline constexpr uint32_t kBurst = 200;
// A user's dropped records are summed up in one record at most once per this many seconds.
inline constexpr uint32_t kSummarySeconds = 60;
// Users tracked at once. Past it the users whose buckets are full are forgotten; should none be, the newcomers
// share one bucket.
inline constexpr size_t kMaxUsers = 1024;
// The message that sums up a user's dropped records.
inline constexpr uint16_t kSummaryMessage = 775;

// The buckets, given the time of a monotonic clock in milliseconds.
class buckets_t {
public:
  // True when a record of the user may be written now; counts it as dropped otherwise.
  bool admit(uid_t uid, int64_t now_ms);

  struct dropped_t {
    uid_t uid;
    uint64_t count;
  };
  // The users with dropped records since their last summary, each count then starting again from 0.
  std::vector<dropped_t> take_dropped();
  size_t users() const { return users_.size(); }

  // The bucket newcomers share while kMaxUsers users are tracked.
  static constexpr uid_t kSharedUid = static_cast<uid_t>(-2);

private:
  struct bucket_t {
    ratelimit::TokenBucket tokens;
    uint64_t dropped = 0;
  };
  static constexpr ratelimit::Limits kLimits{kBurst, 1000 / kRecordsPerSecond};
  void forget_idle(int64_t now_ms);

  std::unordered_map<uid_t, bucket_t> users_;
};

// The result of asking whether a record may be written.
struct admission_t {
  bool write = true;
  bool by_client = false;    // caused by a client whose records are limited
  bool arm_summary = false;  // the first drop since the last summary: call arm_summary() (no lock held)
};

// Asks for the record about to be written on the calling thread.
admission_t admit_record();
// Has the summary written in kSummarySeconds through the hook given to start().
void arm_summary();

// The event log's start and stop: the hook that schedules the summary record on the daemon's timer list.
void start(void (*schedule_summary)());
void stop();
// On the service thread: message 775 for every user with dropped records.
void write_summaries();

}  // namespace elog::limit
