// The smart-card lookups of users other than root: one per user at a time, a limit on each wait, late results
// dropped, and the end waiting for every lookup still running.
#include "pam_lookups.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace {

using namespace std::chrono_literals;
using Outcome = PamLookups::Outcome;

CM::PamCert withStatus(uint32_t status) {
  CM::PamCert r;
  r.status = status;
  return r;
}

TEST(PamLookups, OnePerUserAtATimeWithALimitOnTheWait) {
  std::mutex m;
  std::condition_variable cv;
  bool release = false;
  const auto slow = [&] {
    std::unique_lock<std::mutex> g(m);
    cv.wait(g, [&] { return release; });
    return withStatus(CM::PamCertVerifyError);
  };
  const auto quick = [] { return withStatus(CM::PamCertNotFound); };
  {
    PamLookups lookups;
    CM::PamCert out = withStatus(CM::PamTokenNotFound);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(lookups.run(1000, slow, 100ms, out), Outcome::TimedOut);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    // The user's lookup still runs: the next is busy at once; another user's is served.
    EXPECT_EQ(lookups.run(1000, quick, 5s, out), Outcome::Busy);
    EXPECT_EQ(lookups.run(1001, quick, 5s, out), Outcome::Done);
    EXPECT_EQ(out.status, CM::PamCertNotFound);
    {
      std::lock_guard<std::mutex> g(m);
      release = true;
    }
    cv.notify_all();
    lookups.drain();
    // The late result was dropped, and the user may look up again.
    out = withStatus(CM::PamTokenNotFound);
    EXPECT_EQ(lookups.run(1000, quick, 5s, out), Outcome::Done);
    EXPECT_EQ(out.status, CM::PamCertNotFound);
  }
  // The end waits for a lookup nobody waits for any more.
  bool ended = false;
  {
    PamLookups lookups;
    CM::PamCert out;
    EXPECT_EQ(lookups.run(
                  7,
                  [&] {
                    std::this_thread::sleep_for(200ms);
                    ended = true;
                    return withStatus(CM::PamCertFound);
                  },
                  10ms, out),
              Outcome::TimedOut);
  }
  EXPECT_TRUE(ended);
}

}  // namespace
