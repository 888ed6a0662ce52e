// The activation controller: the newest request wins and each asker gets its own request's outcome; pending
// requests, the schedule, repeated attaches, stopping, fallbacks, user activations and the stored-entry check.
#include <policy/configdb.h>
#include <policy/lsp_load_control.h>

#include "log_watch.h"
#include "lp_services_double.h"
#include "test_util.h"

#include <dirmap/dirmap.h>
#include <optstore/groups.h>
#include <optstore/listener.h>

#include <vt_test/private_root.h>
#include <vt_test/wait.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <thread>

using namespace policy_test;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// Holds the loaders that go through it until released.
class Gate {
public:
  void pass() {
    std::unique_lock<std::mutex> g(lock_);
    ++entered_;
    signal_.notify_all();
    signal_.wait(g, [&] { return open_; });
  }
  bool waitEntered(int count) {
    std::unique_lock<std::mutex> g(lock_);
    return signal_.wait_for(g, 10s, [&] { return entered_ >= count; });
  }
  void open() {
    std::lock_guard<std::mutex> g(lock_);
    open_ = true;
    signal_.notify_all();
  }

private:
  std::mutex lock_;
  std::condition_variable signal_;
  int entered_ = 0;
  bool open_ = false;
};

struct LoaderRun {
  uint32_t kind;
  std::string file;
  std::string text;
};

class Control : public ::testing::Test {
protected:
  void SetUp() override {
    auto& p = ZOZIDUV::server.POLICY;
    p.SYSTEM_LSP_SOURCE.set(1);
    p.SYSTEM_LSP_FROM_FILE.set("/etc/system.lsp");
    p.PMP_SERVERS.set("");
    p.PMP_AUTH.set(0);
    p.LOCAL_CERT_SUBJECT.set("");
    for (const auto& e : fs::directory_iterator(systemVarEtcDir())) fs::remove_all(e.path());
  }
  void TearDown() override { control.stop(); }

  // Every loader records its run, waits at the gate (when one is set) and fails for files named "bad*".
  void recordAll(Gate* run_gate = nullptr) {
    auto loader = [this, run_gate](const LSPrequest_t& r, std::string& text, std::string& result) {
      {
        std::lock_guard<std::mutex> g(runsLock);
        runs.push_back(LoaderRun{r.kind, r.file, text});
      }
      if (run_gate) run_gate->pass();
      if (r.file.rfind("bad", 0) == 0 || r.file.find("/bad") != std::string::npos) {
        result = "parse error in " + r.file;
        control.completeError(result.c_str());
        return false;
      }
      control.completeOk();
      return true;
    };
    control.loaders.ddp = control.loaders.system_stored = control.loaders.system_file = control.loaders.user_stored =
        control.loaders.user_file = control.loaders.gate = loader;
  }
  std::vector<LoaderRun> takeRuns() {
    std::lock_guard<std::mutex> g(runsLock);
    return runs;
  }
  bool idle() {
    LSPinfo_t a;
    LSPrequest_t l;
    control.getPolicyInfo(a, l);
    return a.loading == 0;
  }

  // Declared before the controller: the worker may still be inside the gate when a test body ends, and
  // TearDown's stop joins it before either goes.
  Gate gate;
  policy_test::DriverDouble driver;
  LspLoadControl control{driver};
  LogWatch log;
  std::mutex runsLock;
  std::vector<LoaderRun> runs;
};

}  // namespace

// Two activations 100 ms apart while the loaders take 2 s each: the first asker is answered "request canceled"
// at once, the second gets its own request's outcome (not the first one's), both ways round.
TEST_F(Control, NewestRequestWinsAndEachAskerGetsItsOwnOutcome) {
  for (const bool firstFails : {true, false}) {
    SCOPED_TRACE(firstFails ? "first fails" : "second fails");
    LspLoadControl local{driver};
    std::mutex lock;
    std::vector<LoaderRun> seen;
    std::atomic<int> entered{0};
    const std::string firstFile = firstFails ? "bad-first.lsp" : "first.lsp";
    const std::string secondFile = firstFails ? "second.lsp" : "bad-second.lsp";
    local.loaders.system_file = [&](const LSPrequest_t& r, std::string& text, std::string& result) {
      {
        std::lock_guard<std::mutex> g(lock);
        seen.push_back(LoaderRun{r.kind, r.file, text});
      }
      ++entered;
      std::this_thread::sleep_for(2s);
      if (r.file.rfind("bad", 0) == 0) {
        result = "parse error in " + r.file;
        local.completeError(result.c_str());
        return false;
      }
      local.completeOk();
      return true;
    };
    // A fallback that answers success: it must not reach the asker of another request.
    local.loaders.ddp = [&](const LSPrequest_t&, std::string&, std::string&) {
      local.completeOk();
      return true;
    };
    ASSERT_TRUE(local.startThread());

    ZOZIDUV::server.POLICY.SYSTEM_LSP_FROM_FILE.set(firstFile);
    auto first = std::async(std::launch::async, [&] {
      std::string text = "POLICY-A";
      const bool ok = local.activateSystem("session A", text, "first");
      return std::make_pair(ok, text);
    });
    ASSERT_TRUE(vt_test::waitUntil([&] { return entered.load() == 1; }, 10000ms));
    std::this_thread::sleep_for(100ms);
    ZOZIDUV::server.POLICY.SYSTEM_LSP_FROM_FILE.set(secondFile);
    const auto posted = std::chrono::steady_clock::now();
    auto second = std::async(std::launch::async, [&] {
      std::string text = "POLICY-B";
      const bool ok = local.activateSystem("session B", text, "second");
      return std::make_pair(ok, text);
    });
    const auto a = first.get();
    EXPECT_LT(std::chrono::steady_clock::now() - posted, 1500ms) << "the replaced asker is answered at once";
    EXPECT_FALSE(a.first);
    EXPECT_EQ(a.second, "request canceled");
    const auto b = second.get();
    EXPECT_EQ(b.first, firstFails);
    EXPECT_EQ(b.second, firstFails ? "" : "parse error in bad-second.lsp");
    EXPECT_GE(std::chrono::steady_clock::now() - posted, 3500ms) << "the second request ran after the first";
    std::lock_guard<std::mutex> g(lock);
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].file, firstFile);
    EXPECT_EQ(seen[0].text, "POLICY-A");
    EXPECT_EQ(seen[1].file, secondFile);
    EXPECT_EQ(seen[1].text, "POLICY-B");
    local.stop();
  }
}

// Two activations before the worker picks up the first: only the second runs.
TEST_F(Control, ReplacedBeforePickUpNeverRuns) {
  recordAll(&gate);
  ASSERT_TRUE(control.startThread());
  std::string t0;
  ASSERT_TRUE(control.activateSystem(nullptr, t0, "hold the worker"));
  ASSERT_TRUE(gate.waitEntered(1));
  auto first = std::async(std::launch::async, [&] {
    std::string text = "A";
    return std::make_pair(control.activateSystem("A", text, "r"), text);
  });
  ASSERT_TRUE(vt_test::waitUntil([&] { return log.ids().size() >= 2; }));
  ZOZIDUV::server.POLICY.SYSTEM_LSP_FROM_FILE.set("/etc/other.lsp");
  auto second = std::async(std::launch::async, [&] {
    std::string text = "B";
    return std::make_pair(control.activateSystem("B", text, "r"), text);
  });
  EXPECT_EQ(first.get(), std::make_pair(false, std::string("request canceled")));
  gate.open();
  EXPECT_EQ(second.get(), std::make_pair(true, std::string()));
  const auto r = takeRuns();
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[1].file, "/etc/other.lsp");
  EXPECT_EQ(r[1].text, "B");
}

TEST_F(Control, PendingRequestRefusesActivateCurrentAndCancelsTheSchedule) {
  recordAll(&gate);
  ASSERT_TRUE(control.startThread());
  std::string text;
  ASSERT_TRUE(control.activateSystem(nullptr, text, "one"));
  ASSERT_TRUE(gate.waitEntered(1));
  ASSERT_TRUE(control.activateSystem(nullptr, text, "two"));  // pending behind the running one
  log.clear();
  EXPECT_FALSE(control.activateCurrent("s", "again"));
  EXPECT_TRUE(log.ids().empty());
  control.onSchedule();
  EXPECT_EQ(log.ids(), std::vector<uint16_t>{556});
  EXPECT_NE(log.text(556).find("canceled (hasEvent)"), std::string::npos) << log.text(556);
  gate.open();
  ASSERT_TRUE(vt_test::waitUntil([&] { return idle(); }));
  EXPECT_EQ(takeRuns().size(), 2u);

  log.clear();
  EXPECT_TRUE(control.activateCurrent("s", "again"));
  EXPECT_NE(log.text(542).find("Initiated by: s - again"), std::string::npos) << log.text(542);
  ASSERT_TRUE(vt_test::waitUntil([&] { return takeRuns().size() == 3 && idle(); }));
  log.clear();
  control.onSchedule();
  EXPECT_EQ(log.ids(), (std::vector<uint16_t>{555, 542}));
  EXPECT_NE(log.text(542).find("Initiated by: on schedule"), std::string::npos) << log.text(542);
  ASSERT_TRUE(vt_test::waitUntil([&] { return takeRuns().size() == 4; }));
}

TEST_F(Control, RepeatedAttachForTheSameUserIsNotPostedAgain) {
  recordAll(&gate);
  ASSERT_TRUE(control.startThread());
  ZOZIDUV::server.POLICY.SYSTEM_LSP_SOURCE.set(0);
  ZOZIDUV::Server::USER_t alice;
  alice.LSP_SOURCE.set(1);
  alice.LSP_FILE.set("/home/alice/a.lsp");
  std::string text;
  ASSERT_TRUE(control.activateUser(nullptr, "alice", alice, text, "attach to tunneld"));
  ASSERT_TRUE(gate.waitEntered(1));

  const struct {
    const char* reason;
    const char* file;
    const char* user;
    bool posted;
  } cases[] = {
      {"attach to tunneld", "/home/alice/a.lsp", "alice", false},
      {"user switched on", "/home/alice/a.lsp", "alice", false},
      {"user request", "/home/alice/a.lsp", "alice", true},
      {"attach to tunneld", "/home/alice/b.lsp", "alice", true},
      {"attach to tunneld", "/home/alice/b.lsp", "bob", true},
  };
  for (const auto& c : cases) {
    alice.LSP_FILE.set(c.file);
    log.clear();
    std::string answer = "handed";
    // No session: the worker is held, so nobody waits for these.
    EXPECT_TRUE(control.activateUser(nullptr, c.user, alice, answer, c.reason));
    if (c.posted) {
      EXPECT_FALSE(log.has(557)) << c.reason;
      // Swapped with the text of the request it replaced before pick-up.
      EXPECT_NE(answer, "Request cancelled. The same is already being processed");
    } else {
      EXPECT_NE(log.text(557).find("already being processed: " + std::string(c.reason)), std::string::npos)
          << log.text(557);
      EXPECT_EQ(answer, "Request cancelled. The same is already being processed");
    }
    LSPinfo_t a;
    LSPrequest_t latest;
    control.getPolicyInfo(a, latest);
    if (c.posted) {
      EXPECT_EQ(latest.user_id, c.user);
      EXPECT_EQ(latest.file, c.file);
    }
  }
  gate.open();
}

TEST_F(Control, StopAnswersTheWaitingAsker) {
  recordAll(&gate);
  ASSERT_TRUE(control.startThread());
  std::string text;
  ASSERT_TRUE(control.activateSystem(nullptr, text, "running"));
  ASSERT_TRUE(gate.waitEntered(1));
  auto asker = std::async(std::launch::async, [&] {
    std::string t;
    return std::make_pair(control.activateSystem("waiting", t, "r"), t);
  });
  ASSERT_TRUE(vt_test::waitUntil([&] { return log.ids().size() >= 2; }));
  auto stopper = std::async(std::launch::async, [&] { control.stop(); });
  EXPECT_EQ(asker.get(), std::make_pair(false, std::string("request canceled")));
  gate.open();
  stopper.get();
  EXPECT_EQ(takeRuns().size(), 1u);

  // Without a worker the asker is answered all the same.
  LspLoadControl idleControl{driver};
  const size_t logged = log.ids().size();
  auto waiting = std::async(std::launch::async, [&] {
    std::string t;
    return std::make_pair(idleControl.activateSystem("waiting", t, "r"), t);
  });
  // Stopped once the request is logged, i.e. posted: a stop before it would leave nobody to answer it.
  ASSERT_TRUE(vt_test::waitUntil([&] { return log.ids().size() > logged; }, 30s));
  idleControl.stop();
  EXPECT_EQ(waiting.get(), std::make_pair(false, std::string("request canceled")));
}

// An asker whose request gets no outcome, with no worker or with a loader that never answers, is answered
// "request timed out" once the limit passes; the late outcome reaches nobody and the next asker gets its own.
TEST_F(Control, AskerWithoutAnOutcomeIsAnsweredAtTheLimit) {
  control.outcomeLimit = 200ms;
  auto ask = [&](const char* who) {
    return std::async(std::launch::async, [&, who] {
      std::string t;
      return std::make_pair(control.activateSystem(who, t, "r"), t);
    });
  };
  // Past the limit a stop answers the asker instead, so a wait without a limit fails here and does not hang.
  auto outcome = [&](auto& asker) {
    if (asker.wait_for(10s) != std::future_status::ready) control.stop();
    return asker.get();
  };
  const auto timedOut = std::make_pair(false, std::string("request timed out"));

  auto noWorker = ask("no worker");
  EXPECT_EQ(outcome(noWorker), timedOut);
  const auto texts = log.texts(406);
  ASSERT_EQ(texts.size(), 1u);
  EXPECT_NE(texts[0].find("no outcome of the policy activation"), std::string::npos) << texts[0];

  // The worker takes the request still posted and holds it at the gate.
  recordAll(&gate);
  ASSERT_TRUE(control.startThread());
  ASSERT_TRUE(gate.waitEntered(1));
  auto stuck = ask("stuck");
  EXPECT_EQ(outcome(stuck), timedOut);
  gate.open();
  ASSERT_TRUE(vt_test::waitUntil([&] { return takeRuns().size() == 2 && idle(); }));
  control.outcomeLimit = 10s;
  auto answered = ask("answered");
  EXPECT_EQ(outcome(answered), std::make_pair(true, std::string()));
}

// When the daemon stops, an asker held by an activation that does not end is answered at once, and so is one
// that asks after it: the policy listener can then be removed within the stop's limit.
TEST_F(Control, StoppingDaemonAnswersItsAskersAtOnce) {
  recordAll(&gate);
  ASSERT_TRUE(control.startThread());
  auto ask = [&](const char* who) {
    return std::async(std::launch::async, [&, who] {
      std::string t;
      return std::make_pair(control.activateSystem(who, t, "r"), t);
    });
  };
  auto held = ask("held");
  ASSERT_TRUE(gate.waitEntered(1));
  const auto start = std::chrono::steady_clock::now();
  control.releaseAskers();
  const auto canceled = std::make_pair(false, std::string("request canceled"));
  ASSERT_EQ(held.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(held.get(), canceled);
  auto late = ask("late");
  ASSERT_EQ(late.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(late.get(), canceled);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  gate.open();
}

TEST_F(Control, KindsWithoutLoadersAnswerGeneralError) {
  ASSERT_TRUE(control.startThread());
  for (int32_t source : {0, 1}) {
    ZOZIDUV::server.POLICY.SYSTEM_LSP_SOURCE.set(source);
    log.clear();
    std::string text = source == 1 ? "some policy" : "";
    EXPECT_FALSE(control.activateSystem("s", text, "r"));
    EXPECT_EQ(text, "general error");
    EXPECT_TRUE(log.has(406));
  }
  ASSERT_TRUE(vt_test::waitUntil([&] { return idle(); }));
  LSPinfo_t a;
  LSPrequest_t l;
  control.getPolicyInfo(a, l);
  EXPECT_EQ(a.result, "general error");

  ZOZIDUV::server.POLICY.SYSTEM_LSP_SOURCE.set(4);
  std::string text = "kept?";
  EXPECT_FALSE(control.activateSystem("s", text, "r"));
  EXPECT_EQ(text, "Request malformed");
}

// What happens after a failed file or gate activation, by the active policy's kind.
TEST_F(Control, FallbacksOfFailedActivations) {
  const struct {
    uint32_t requestKind;
    uint32_t activeKind;
    bool fromConfigDb;
    const char* fallback;  // "ddp", a fallback reason, or ""
  } cases[] = {
      {2, 2, true, ""},
      {2, 0, false, "ddp"},
      {2, 5, false, "ddp"},
      {5, 5, true, ""},
      {5, 2, false, "user_activate_file failed"},
      {7, 7, false, "user_activate_gate failed"},
      {7, 0, false, "user_activate_gate failed"},
  };
  ZOZIDUV::Server::USER_t user;
  user.LSP_FILE.set("/bad.lsp");
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.requestKind) + " over " + std::to_string(c.activeKind));
    LspLoadControl local{driver};
    std::string fallback;
    LSPrequest_t fallbackRequest;
    auto fail = [&](const LSPrequest_t&, std::string&, std::string& result) {
      result = "broken";
      return false;
    };
    local.loaders.system_file = local.loaders.user_file = local.loaders.gate = fail;
    // Fallbacks that succeed: the asker still learns that its own policy failed.
    local.loaders.ddp = [&](const LSPrequest_t&, std::string&, std::string&) {
      fallback = "ddp";
      local.completeOk();
      return true;
    };
    local.loaders.system_fallback = [&](const LSPrequest_t& system, const char* reason, std::string&) {
      fallback = reason;
      fallbackRequest = system;
      local.completeOk();
      return true;
    };
    local.updateActive([&](LSPinfo_t& a) { a.request.kind = c.activeKind; });
    ASSERT_TRUE(local.startThread());
    ZOZIDUV::server.POLICY.SYSTEM_LSP_SOURCE.set(1);
    ZOZIDUV::server.POLICY.SYSTEM_LSP_FROM_FILE.set("/bad.lsp");
    std::string text = "policy text";
    if (c.requestKind == 2) {
      EXPECT_FALSE(local.activateSystem("s", text, "r"));
    } else {
      user.LSP_SOURCE.set(c.requestKind == 5 ? 1 : 5);
      EXPECT_FALSE(local.activateUser("s", "u", user, text, "r"));
    }
    EXPECT_EQ(text, std::string(c.fallback) == "ddp" ? "general error" : "broken");
    LSPinfo_t a;
    LSPrequest_t l;
    ASSERT_TRUE(vt_test::waitUntil([&] {
      local.getPolicyInfo(a, l);
      return a.loading == 0;
    }));
    EXPECT_EQ(a.from_configdb, c.fromConfigDb ? 1 : 0);
    EXPECT_EQ(fallback, c.fallback);
    if (c.requestKind != 2 && *c.fallback) {
      // The machine's request as it was when the user asked.
      EXPECT_EQ(fallbackRequest.kind, 2u);
      EXPECT_EQ(fallbackRequest.file, "/bad.lsp");
    }
    local.stop();
  }
}

TEST_F(Control, UserActivationChecks) {
  recordAll();
  ASSERT_TRUE(control.startThread());
  auto& p = ZOZIDUV::server.POLICY;
  p.SYSTEM_LSP_SOURCE.set(2);
  p.PMP_SERVERS.set("pmp.example");
  p.PMP_AUTH.set(0);
  p.LOCAL_CERT_SUBJECT.set("CN=shared");
  ZOZIDUV::Server::USER_t u;
  u.LSP_SOURCE.set(2);
  u.PMP_SERVERS.set("pmp.example");
  u.PMP_CERT_SUBJECT.set("cn=shared");
  std::string text;
  EXPECT_FALSE(control.activateUser("s", "u", u, text, "r"));
  EXPECT_EQ(text, "Same local certificate used in system policy");
  EXPECT_NE(log.text(554).find("certificate: CN=shared"), std::string::npos) << log.text(554);

  u.LSP_SOURCE.set(4);
  text.clear();
  EXPECT_FALSE(control.activateUser("s", "u", u, text, "r"));
  EXPECT_EQ(text, "Request malformed");
  EXPECT_TRUE(log.has(552));
}

TEST_F(Control, UserLogOffReturnsToTheMachinePolicy) {
  recordAll();
  ASSERT_TRUE(control.startThread());
  ZOZIDUV::Server::USER_t u;
  u.LSP_SOURCE.set(1);
  u.LSP_FILE.set("/home/u/u.lsp");
  std::string text;
  ASSERT_TRUE(control.activateUser("s", "u", u, text, "r"));

  for (const bool switchedOff : {false, true}) {
    ASSERT_TRUE(control.activateUser("s", "u", u, text, "r"));
    log.clear();
    control.userLoggedOff("u", switchedOff);
    const uint16_t expected = switchedOff ? 545 : 544;
    EXPECT_NE(log.text(expected).find("User 'u'"), std::string::npos);
    EXPECT_NE(log.text(542).find(switchedOff ? "user switched off" : "user logged out"), std::string::npos);
    LSPinfo_t a;
    LSPrequest_t latest;
    control.getPolicyInfo(a, latest);
    EXPECT_EQ(latest.kind, 2u);
  }
  // The latest request is the machine's: nothing happens.
  log.clear();
  control.userLoggedOff("u", false);
  EXPECT_TRUE(log.ids().empty());
}

TEST_F(Control, DefaultDriverPolicyInTheDriversMode) {
  recordAll();
  driver.mode = 0;
  driver.answers = true;
  ASSERT_TRUE(control.startThread());
  EXPECT_TRUE(control.activateDdp("admin", "command 6"));
  ASSERT_TRUE(vt_test::waitUntil([&] { return takeRuns().size() == 1 && idle(); }));
  LSPinfo_t a;
  LSPrequest_t latest;
  control.getPolicyInfo(a, latest);
  EXPECT_EQ(latest.kind, 0u);
  EXPECT_EQ(latest.ddp_kind, 0u);
  EXPECT_NE(log.text(537).find("Initiated by: admin - command 6"), std::string::npos) << log.text(537);
}

// Whether a requested text is the stored policy (no administrator rights needed) or not.
TEST_F(Control, StoredEntryCheck) {
  auto& p = ZOZIDUV::server.POLICY;
  const std::string stored = "the stored policy\n";
  p.SYSTEM_LSP_SOURCE.set(0);
  EXPECT_FALSE(control.onOffPressed("anything"));
  p.SYSTEM_LSP_SOURCE.set(1);
  p.SYSTEM_LSP_FROM_FILE.set("/etc/system.lsp");
  EXPECT_TRUE(control.onOffPressed("")) << "nothing stored yet";

  CONFIGDB::FROM_FILE_t entry;
  entry.path = "/etc/system.lsp";
  policy_text_hash(stored, entry.hash);
  entry.text = &stored;
  ASSERT_TRUE(entry.save());
  const struct {
    const char* setting;
    std::string text;
    bool differs;
  } cases[] = {
      {"/etc/system.lsp", "", false},
      {"/etc/system.lsp", stored, false},
      {"/etc/system.lsp", "another policy\n", true},
      {"/etc/system.lsp", stored + " ", true},
      {"/etc/other.lsp", "", true},
      {"/etc/other.lsp", stored, true},
  };
  for (const auto& c : cases) {
    p.SYSTEM_LSP_FROM_FILE.set(c.setting);
    EXPECT_EQ(control.onOffPressed(c.text), c.differs) << c.setting << " " << c.text;
  }
  // A body that cannot be read back.
  p.SYSTEM_LSP_FROM_FILE.set("/etc/system.lsp");
  fs::remove(systemVarEtcDir() + entry.hash + ".dat");
  EXPECT_TRUE(control.onOffPressed(stored));
  EXPECT_FALSE(control.onOffPressed(""));

  ZOZIDUV::Server::USER_t u;
  u.LSP_SOURCE.set(2);
  EXPECT_FALSE(control.userRequest("u", u, "x"));
  // A gate activation that brings its own text would load it machine-wide in place of the generated one.
  u.LSP_SOURCE.set(SOURCE_GATE);
  EXPECT_TRUE(control.userRequest("u", u, "filter all ( rules = ( PASS ) )"));
  EXPECT_FALSE(control.userRequest("u", u, ""));
  u.LSP_SOURCE.set(1);
  u.LSP_FILE.set("/home/u/p.lsp");
  EXPECT_TRUE(control.userRequest("u", u, stored));
  CONFIGDB::FROM_FILE_t userEntry("u");
  userEntry.path = "/home/u/p.lsp";
  policy_text_hash(stored, userEntry.hash);
  userEntry.text = &stored;
  ASSERT_TRUE(userEntry.save());
  EXPECT_FALSE(control.userRequest("u", u, stored));
  EXPECT_TRUE(control.userRequest("u", u, "changed"));
  EXPECT_TRUE(control.userRequest("U", u, stored));
}

// A waiting policy-server activation is woken by the credential callbacks, the filter database and new requests.
TEST_F(Control, WaitingActivationSeesTheWakeFlags) {
  std::mutex lock;
  std::vector<LspWakeFlags> flags;
  std::atomic<size_t> waits{0};
  bool early = false;
  // Each wait is sent its flag only after the one before has returned (a flag set early is kept for the next).
  control.loaders.system_pmp = [&](const LSPrequest_t&, std::string&, std::string&) {
    control.completeOk();
    const auto before = std::chrono::steady_clock::now();
    LspWakeFlags f = control.waitWake(50ms, true);
    early = std::chrono::steady_clock::now() - before < 50ms;
    for (int i = 0; i < 4; ++i) {
      {
        std::lock_guard<std::mutex> g(lock);
        flags.push_back(f);
      }
      ++waits;
      if (i < 3) f = control.waitWake(-1ms, true);
    }
    return true;
  };
  // A flag set twice before a wait takes it wakes once (checked before the worker runs: a worker could take the
  // first before the second is set).
  control.credentialAppeared();
  control.credentialAppeared();
  EXPECT_TRUE(control.waitWake(0ms, false).credentialAppeared);
  const LspWakeFlags none = control.waitWake(0ms, false);
  EXPECT_FALSE(none.pending || none.credentialAppeared || none.credentialDisappeared || none.filtersChanged);
  auto& p = ZOZIDUV::server.POLICY;
  p.SYSTEM_LSP_SOURCE.set(2);
  p.PMP_SERVERS.set("pmp.example");
  p.PMP_AUTH.set(1);
  p.PSK_NAME.set("k");
  ASSERT_TRUE(control.startThread());
  std::string text;
  ASSERT_TRUE(control.activateSystem("s", text, "r"));
  ASSERT_TRUE(vt_test::waitUntil([&] { return waits.load() == 1; }));
  EXPECT_TRUE(idle()) << "loading is clear while it waits";
  control.credentialAppeared();
  ASSERT_TRUE(vt_test::waitUntil([&] { return waits.load() == 2; }));
  control.credentialDisappeared();
  ASSERT_TRUE(vt_test::waitUntil([&] { return waits.load() == 3; }));
  control.wake();
  ASSERT_TRUE(vt_test::waitUntil([&] { return waits.load() == 4; }));
  std::lock_guard<std::mutex> g(lock);
  ASSERT_EQ(flags.size(), 4u);
  EXPECT_FALSE(early);
  EXPECT_FALSE(flags[0].pending || flags[0].credentialAppeared || flags[0].filtersChanged);
  EXPECT_TRUE(flags[1].credentialAppeared);
  EXPECT_FALSE(flags[1].pending || flags[1].credentialDisappeared);
  EXPECT_TRUE(flags[2].credentialDisappeared);
  EXPECT_FALSE(flags[2].credentialAppeared);
  EXPECT_TRUE(flags[3].filtersChanged);
  EXPECT_FALSE(control.wakePending());
}

TEST_F(Control, WakeFlagsAndStartStopAreSafeInAnyOrder) {
  control.wake();
  control.credentialAppeared();
  control.credentialDisappeared();
  control.stop();
  ASSERT_TRUE(control.startThread());
  ASSERT_TRUE(control.startThread());
  control.wake();
  control.credentialAppeared();
  control.credentialDisappeared();
  control.stop();
  control.stop();
}
