// The pool of a token's sessions.
#include "th_test.h"

#include "text.h"

#include <vt_test/wait.h>

#include <atomic>
#include <thread>

namespace {

using namespace std::chrono_literals;

class SessionPoolTest : public ::testing::Test {
protected:
  void SetUp() override {
    d.set("slot_count", 1);
    d.Token(0, "pool", "PL0");
  }
  void Load() {
    entry = th_test::Start(th_test::Info(d.Path()));
    token = th_test::FindToken(entry.get(), 0);
    ASSERT_NE(token, nullptr);
  }
  void TearDown() override {
    if (token != nullptr) PKCS11::ReleaseTokenRef(token);
  }

  th_test::RecordingLogger log;
  th_test::Double d;
  std::unique_ptr<PKCS11::ProviderEntry> entry;
  PKCS11::TokenEntry* token = nullptr;
};

TEST_F(SessionPoolTest, HandlesComeBackInReleaseOrder) {
  Load();
  CK_SESSION_HANDLE a = token->AcquireSession(&log);
  CK_SESSION_HANDLE b = token->AcquireSession(&log);
  ASSERT_NE(a, 0u);
  ASSERT_NE(b, 0u);
  EXPECT_NE(a, b);
  EXPECT_EQ(log.Starting("L2 C_OpenSession["),
            (std::vector<std::string>{"L2 C_OpenSession[1] " + PKCS11::Hex(a) + " token: pool / PL0 (RW)",
                                      "L2 C_OpenSession[2] " + PKCS11::Hex(b) + " token: pool / PL0 (RW)"}));
  token->ReleaseSessionHandle(b, CKR_OK, &log);
  token->ReleaseSessionHandle(a, CKR_FUNCTION_FAILED, &log);  // any other error keeps the handle
  EXPECT_EQ(token->AcquireSession(&log), b);
  EXPECT_EQ(token->AcquireSession(&log), a);
  EXPECT_EQ(d.calls("C_OpenSession"), 2u);
  EXPECT_EQ(d.lastOpenFlags(), CKF_RW_SESSION | CKF_SERIAL_SESSION);
  token->ReleaseSessionHandle(a, CKR_OK, &log);
  token->ReleaseSessionHandle(b, CKR_OK, &log);
}

TEST_F(SessionPoolTest, SecondAcquirerOfAOneSessionTokenWaitsForTheSameHandle) {
  d.setSlot(0, "max_sessions", 1);
  Load();
  CK_SESSION_HANDLE first = token->AcquireSession(&log);
  ASSERT_NE(first, 0u);
  std::atomic<CK_SESSION_HANDLE> second{0};
  std::thread waiter([&] { second = token->AcquireSession(&log); });
  ASSERT_TRUE(vt_test::waitUntil([&] { return d.calls("C_OpenSession") == 2; }));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(second.load(), 0u);  // still waiting
  token->ReleaseSessionHandle(first, CKR_OK, &log);
  waiter.join();
  EXPECT_EQ(second.load(), first);
  EXPECT_EQ(d.openSessions(0), 1u);
  EXPECT_EQ(token->OpenSessionCount(), 1u);
  EXPECT_TRUE(log.Starting("E0 C_OpenSession").empty());
  token->ReleaseSessionHandle(second, CKR_OK, &log);
}

TEST_F(SessionPoolTest, WriteProtectedTokenGetsReadOnlySessions) {
  d.setSlot(0, "token_flags", CKF_WRITE_PROTECTED | CKF_TOKEN_INITIALIZED);
  Load();
  EXPECT_EQ(token->Flags() & PKCS11::TOKEN_WRITE_PROTECTED, PKCS11::TOKEN_WRITE_PROTECTED);
  CK_SESSION_HANDLE s = token->AcquireSession(&log);
  ASSERT_NE(s, 0u);
  EXPECT_EQ(d.lastOpenFlags(), CKF_SERIAL_SESSION);
  EXPECT_EQ(log.Starting("L2 C_OpenSession[").at(0),
            "L2 C_OpenSession[1] " + PKCS11::Hex(s) + " token: pool / PL0 (RO)");
  token->ReleaseSessionHandle(s, CKR_OK, &log);
}

TEST_F(SessionPoolTest, OpenFailureIsReportedWithTheMode) {
  Load();
  d.setSlot(0, "present", 0);
  EXPECT_EQ(token->AcquireSession(&log), 0u);
  EXPECT_EQ(log.Starting("E0 ").at(0), "E0 C_OpenSession CKR_TOKEN_NOT_PRESENT token: pool / PL0 (RW)");
}

TEST_F(SessionPoolTest, ReleaseResults) {
  struct Case {
    CK_RV rv;
    unsigned long closes;
    uint64_t openAfter;
    std::size_t pooled;
    bool logged;
  } cases[] = {
      {CKR_OK, 0, 1, 1, false},
      {CKR_FUNCTION_FAILED, 0, 1, 1, false},
      {CKR_SESSION_HANDLE_INVALID, 0, 0, 0, true},
      {CKR_TOKEN_NOT_PRESENT, 1, 0, 0, true},
      {CKR_DEVICE_ERROR, 1, 0, 0, true},  // the session's state is unknown: closed, not handed out again
  };
  Load();
  for (const Case& c : cases) {
    token->CloseAllSessions(&log, "test");
    log.Clear();
    unsigned long closes = d.calls("C_CloseSession");
    CK_SESSION_HANDLE s = token->AcquireSession(&log);
    ASSERT_NE(s, 0u);
    token->SetFlags(PKCS11::TOKEN_LOGGED_IN, true);
    token->ReleaseSessionHandle(s, c.rv, &log);
    EXPECT_EQ(d.calls("C_CloseSession") - closes, c.closes) << c.rv;
    EXPECT_EQ(token->OpenSessionCount(), c.openAfter) << c.rv;
    EXPECT_EQ(token->PooledSessionCount(), c.pooled) << c.rv;
    // A token without sessions has no logged-in user.
    EXPECT_EQ((token->Flags() & PKCS11::TOKEN_LOGGED_IN) != 0, c.openAfter != 0) << c.rv;
    auto lines = log.Starting("L2 ReleaseSessionHandle[");
    if (c.logged) {
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_EQ(lines[0], "L2 ReleaseSessionHandle[1] " + PKCS11::Hex(s) +
                              " token: pool / PL0, because of error: " + PKCS11::Logger::ResCodeToStr(c.rv));
    } else {
      EXPECT_TRUE(lines.empty());
    }
  }
}

TEST_F(SessionPoolTest, CloseAllSessionsWaitsForSessionsInUse) {
  Load();
  CK_SESSION_HANDLE a = token->AcquireSession(&log);
  CK_SESSION_HANDLE b = token->AcquireSession(&log);
  token->ReleaseSessionHandle(a, CKR_OK, &log);
  token->SetFlags(PKCS11::TOKEN_LOGGED_IN, true);
  std::atomic<bool> closed{false};
  std::thread closer([&] {
    token->CloseAllSessions(&log, "test");
    closed = true;
  });
  std::this_thread::sleep_for(150ms);
  EXPECT_FALSE(closed.load());
  token->ReleaseSessionHandle(b, CKR_OK, &log);
  closer.join();
  EXPECT_EQ(log.Starting("L2 Close all sessions: ").at(0),
            "L2 Close all sessions: 2, token: pool / PL0, called from: test");
  EXPECT_EQ(d.openSessions(0), 0u);
  EXPECT_EQ(token->OpenSessionCount(), 0u);
  EXPECT_EQ(token->PooledSessionCount(), 0u);
  EXPECT_EQ(token->Flags() & PKCS11::TOKEN_LOGGED_IN, 0u);
}

TEST_F(SessionPoolTest, BusyTokenHoldsAcquisitionsBack) {
  Load();
  token->SetBusy(true);
  std::atomic<CK_SESSION_HANDLE> got{0};
  std::thread acquirer([&] { got = token->AcquireSession(&log); });
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(d.calls("C_OpenSession"), 0u);
  token->SetBusy(false);
  acquirer.join();
  EXPECT_NE(got.load(), 0u);
  token->ReleaseSessionHandle(got, CKR_OK, &log);
}

}  // namespace
