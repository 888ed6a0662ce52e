// The session pool against a bridge server of the test's own: which sessions it opens, shares, hands out and
// replaces.
#include "scripted_server.h"

#include <uilogic/sessions_pool.h>

#include <bridge/command_stream.h>
#include <ipclink/tuning.h>

#include <algorithm>

namespace uilogic_test {
namespace {

size_t countOf(const std::vector<std::string>& names, const std::string& name) {
  return static_cast<size_t>(std::count(names.begin(), names.end(), name));
}

// A request that outlasts the session's wait, so the session ends in a read time-out.
void breakSession(BridgeSession* session) {
  std::string payload;
  CommandStreamOut(payload).writeU32(1500);
  EXPECT_FALSE(session->__SendCommand(static_cast<ModuleIdType>(SessionRecorder::kModule), 2, payload.data(),
                                      static_cast<uint32_t>(payload.size()), nullptr));
  EXPECT_EQ(session->errorState(), bridge::SessionErrorReadTimeout);
}

class Pool : public ::testing::Test {
protected:
  void SetUp() override {
    bridge::tuning::setTimedModeWaitMs(400);
    server_.start();
  }
  void TearDown() override {
    for (SessionId_t id : {SessionCommon, SessionCertificates, SessionTokens, SessionMonitor})
      SessionsPool::CloseSession(id);
    server_.stop();
    bridge::tuning::setTimedModeWaitMs(60000);
    bridge::tuning::setConnectWaitMs(10000);
  }
  // The names of the sessions opened and ended so far, once the server has seen `ended` sessions end.
  std::vector<std::string> endedOnce(size_t ended) {
    EXPECT_TRUE(waitFor([&] { return server_.recorder.ended().size() >= ended; }));
    return server_.recorder.ended();
  }

  ScriptedServer server_;
};

TEST_F(Pool, SettingsPolicyInterfacesAndUpdateShareOneCommonSession) {
  BridgeSession* common = SessionsPool::GetSession(SessionCommon);
  ASSERT_NE(common, nullptr);
  for (SessionId_t id : {SessionLSP, SessionNetInterfaces, SessionUpdate, SessionCommon})
    EXPECT_EQ(SessionsPool::GetSession(id), common) << id;
  BridgeSession* monitor = SessionsPool::GetSession(SessionMonitor);
  ASSERT_NE(monitor, nullptr);
  EXPECT_NE(monitor, common);
  std::string reply;
  EXPECT_TRUE(common->__SendCommand(static_cast<ModuleIdType>(SessionRecorder::kModule), 1, "hi", 2, &reply));
  EXPECT_EQ(reply, "hi");
  EXPECT_EQ(server_.recorder.opened(), (std::vector<std::string>{"Common", "Monitor"}));
  // An id outside the table has no session.
  EXPECT_EQ(SessionsPool::GetSession(static_cast<SessionId_t>(7)), nullptr);
}

TEST_F(Pool, ALockedSessionIsTheHoldersAndTheCachedOneWinsOnItsReturn) {
  BridgeSession* locked = SessionsPool::LockSession(SessionCertificates);
  ASSERT_NE(locked, nullptr);
  BridgeSession* cached = SessionsPool::GetSession(SessionCertificates);
  ASSERT_NE(cached, nullptr);
  EXPECT_NE(cached, locked);
  EXPECT_EQ(countOf(server_.recorder.opened(), "Certificates"), 2u);
  SessionsPool::UnlockSession(SessionCertificates, locked);
  EXPECT_EQ(endedOnce(1), (std::vector<std::string>{"Certificates"}));
  EXPECT_EQ(SessionsPool::GetSession(SessionCertificates), cached);

  // Given back to an empty slot, a healthy session is cached again.
  BridgeSession* tokens = SessionsPool::LockSession(SessionTokens);
  ASSERT_NE(tokens, nullptr);
  SessionsPool::UnlockSession(SessionTokens, tokens);
  EXPECT_EQ(SessionsPool::GetSession(SessionTokens), tokens);
  EXPECT_EQ(server_.recorder.ended().size(), 1u);
}

TEST_F(Pool, AFailedSessionReplacesEveryCachedOne) {
  BridgeSession* common = SessionsPool::GetSession(SessionCommon);
  ASSERT_NE(common, nullptr);
  ASSERT_NE(SessionsPool::GetSession(SessionCertificates), nullptr);
  ASSERT_NE(SessionsPool::GetSession(SessionTokens), nullptr);
  BridgeSession* monitor = SessionsPool::GetSession(SessionMonitor);
  ASSERT_NE(monitor, nullptr);
  breakSession(monitor);

  // The next ask for the failed slot closes all four and opens only its own again.
  BridgeSession* again = SessionsPool::GetSession(SessionMonitor);
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(again->errorState(), bridge::SessionErrorNone);
  std::vector<std::string> ended = endedOnce(4);
  std::sort(ended.begin(), ended.end());
  EXPECT_EQ(ended, (std::vector<std::string>{"Certificates", "Common", "Monitor", "Tokens"}));
  EXPECT_EQ(countOf(server_.recorder.opened(), "Monitor"), 2u);
  EXPECT_EQ(countOf(server_.recorder.opened(), "Common"), 1u);
  ASSERT_NE(SessionsPool::GetSession(SessionCommon), nullptr);
  EXPECT_EQ(countOf(server_.recorder.opened(), "Common"), 2u);
}

TEST_F(Pool, AFailedSessionGivenBackIsClosedEvenToAnEmptySlot) {
  BridgeSession* tokens = SessionsPool::LockSession(SessionTokens);
  ASSERT_NE(tokens, nullptr);
  breakSession(tokens);
  SessionsPool::UnlockSession(SessionTokens, tokens);
  EXPECT_EQ(endedOnce(1), (std::vector<std::string>{"Tokens"}));
  BridgeSession* fresh = SessionsPool::GetSession(SessionTokens);
  ASSERT_NE(fresh, nullptr);
  EXPECT_EQ(fresh->errorState(), bridge::SessionErrorNone);
  EXPECT_EQ(countOf(server_.recorder.opened(), "Tokens"), 2u);
}

TEST_F(Pool, WithoutADaemonEveryCallTriesAgainAndCachesNothing) {
  server_.stop();
  bridge::tuning::setConnectWaitMs(200);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(SessionsPool::GetSession(SessionCommon), nullptr);
    EXPECT_EQ(SessionsPool::LockSession(SessionMonitor), nullptr);
  }
  // The daemon back: the very next call reaches it.
  server_.start();
  EXPECT_NE(SessionsPool::GetSession(SessionCommon), nullptr);
  EXPECT_EQ(server_.recorder.opened(), (std::vector<std::string>{"Common"}));
}

}  // namespace
}  // namespace uilogic_test
