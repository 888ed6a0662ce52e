// Lookups on threads of their own, one per user, with a limit on the wait for each.
#include "pam_lookups.h"

#include <memory>
#include <system_error>
#include <thread>

namespace {

struct Job {
  CM::PamCert result;
  bool done = false;
  bool abandoned = false;  // the caller stopped waiting: the thread releases the result
};

}  // namespace

PamLookups::Outcome PamLookups::run(uid_t uid, std::function<CM::PamCert()> lookup, std::chrono::milliseconds limit,
                                    CM::PamCert& result) {
  auto job = std::make_shared<Job>();
  {
    std::lock_guard<std::mutex> g(lock_);
    if (!running_.insert(uid).second) return Outcome::Busy;
    ++threads_;
  }
  try {
    std::thread([this, job, uid, lookup = std::move(lookup)] {
      CM::PamCert found;
      try {
        found = lookup();
      } catch (...) {
        found = CM::PamCert{};  // no memory for the lookup: nothing found
      }
      std::lock_guard<std::mutex> g(lock_);
      if (job->abandoned)
        CM::X509Cert::Release(found.cert);
      else
        job->result = found;
      job->done = true;
      running_.erase(uid);
      --threads_;
      // Under the lock: once it is released drain() may return and this object go.
      changed_.notify_all();
    }).detach();
  } catch (const std::system_error&) {
    std::lock_guard<std::mutex> g(lock_);
    running_.erase(uid);
    --threads_;
    return Outcome::Busy;
  }
  std::unique_lock<std::mutex> g(lock_);
  if (!changed_.wait_for(g, limit, [&] { return job->done; })) {
    job->abandoned = true;
    return Outcome::TimedOut;
  }
  result = job->result;
  return Outcome::Done;
}

void PamLookups::drain() {
  std::unique_lock<std::mutex> g(lock_);
  changed_.wait(g, [&] { return threads_ == 0; });
}
