#pragma once
// The smart-card logon's certificate lookups of users other than root. A lookup may wait for a token and reload the
// tokens and certificates: it runs on a thread of its own, without the listener's lock, one per user at a time, and
// the session waits for it at most a total time; a result that comes later is dropped.
#include <pkistore/pam_cert.h>

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <set>

class PamLookups {
public:
  enum class Outcome { Done, Busy, TimedOut };

  PamLookups() = default;
  ~PamLookups() { drain(); }
  PamLookups(const PamLookups&) = delete;
  PamLookups& operator=(const PamLookups&) = delete;

  // Runs the lookup for the user and waits at most `limit` for it. Busy, with nothing started, while another lookup
  // of the user runs (also one whose caller stopped waiting) or no thread can be had.
  Outcome run(uid_t uid, std::function<CM::PamCert()> lookup, std::chrono::milliseconds limit, CM::PamCert& result);
  // Waits until every lookup has ended.
  void drain();

private:
  std::mutex lock_;
  std::condition_variable changed_;
  std::set<uid_t> running_;
  size_t threads_ = 0;
};
