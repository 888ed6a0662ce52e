// Hostile local users against a daemon-like server (root only): while attackers run as other users, root's client
// keeps being answered in time, and the server's descriptors and memory come back when the attackers go.
#include "bridge_fixture.h"

#include "../src/server_internal.h"
#include "../src/wire.h"

#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

#if defined(__SANITIZE_ADDRESS__)
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#endif

#include <filesystem>
#include <fstream>
#include <thread>

namespace bridge_test {
namespace {

constexpr uid_t kNobody = 65534;
constexpr uid_t kOtherAccount = 65533;
constexpr uint32_t k64MiB = 64u << 20;

size_t heapInUse() {
#if defined(__SANITIZE_ADDRESS__)
  return __sanitizer_get_current_allocated_bytes();
#else
  const struct mallinfo2 m = mallinfo2();
  return m.uordblks + m.hblkhd;
#endif
}

size_t openDescriptors() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

int64_t nowMs() { return bridge::monotonicMs(); }

// Root's front end: opens a session, asks for an echo and closes it, again and again; remembers the slowest round.
class RootProbe {
public:
  static bool once() {
    BridgeSession* s = CommandSender::Instance().OpenNewSession("probe", kReadWriteModeTimed);
    if (!s) return false;
    std::string reply;
    const bool ok = s->__SendCommand(MODULE_POLICY, 1, "ping", 4, &reply) && reply == "ping";
    CommandSender::CloseSession(s);
    return ok;
  }
  void start() {
    thread_ = std::thread([this] {
      while (!stop_) {
        const int64_t t0 = nowMs();
        failures += !once();
        worstMs = std::max<int64_t>(worstMs, nowMs() - t0);
        ++rounds;
        std::this_thread::sleep_for(std::chrono::milliseconds(40));
      }
    });
  }
  void finish() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  ~RootProbe() { finish(); }

  std::atomic<int> failures{0};
  std::atomic<int> rounds{0};
  std::atomic<int64_t> worstMs{0};

private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

class Attack;

struct AttackCase {
  const char* name;
  const char* kind;  // what the attacker's connections do (see the client script's attack mode)
  int count;         // connections per attacking account
  uint32_t size;     // bytes announced or sent
  std::vector<uid_t> accounts;
  // Runs while the attack is on, after every account reported how many connections the server took.
  std::function<void(Attack&, const std::vector<int>& taken)> during;
};

void PrintTo(const AttackCase& c, std::ostream* os) { *os << c.name; }

class Attack : public ServerTest, public ::testing::WithParamInterface<AttackCase> {
protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to attack as other users";
    if (python().empty() || access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "python3 or setpriv missing";
    ServerTest::SetUp();
    bridge::tuning::setTimedModeWaitMs(3000);
    bridge::tuning::setRequestDeadlineMs(1500);
    bridge::tuning::setReceiverWaitMs(800);
    bridge::tuning::setUserBufferBudget(16u << 20);
    // The clone may sit inside a folder other users cannot enter: what they run and write lives in the root.
    attackDir_ = root_.path() + "/attack";
    mkdir(attackDir_.c_str(), 0777);
    chmod(attackDir_.c_str(), 0777);
    script_ = attackDir_ + "/bridge_client.py";
    std::filesystem::copy_file(clientScript(), script_, std::filesystem::copy_options::overwrite_existing);
    chmod(script_.c_str(), 0644);
  }
  void TearDown() override {
    killAttackers();
    if (started_) {
      ServerTest::TearDown();
      bridge::tuning::setRequestDeadlineMs(30000);
      bridge::tuning::setReceiverWaitMs(60000);
      bridge::tuning::setUserBufferBudget(128u << 20);
    }
  }

public:
  using ServerTest::waitFor;
  void killAttackers() {
    for (pid_t p : attackers_) stop(p);
    attackers_.clear();
  }
  // The last "<word> N" line an account's attacker wrote, or -1.
  int lastCount(size_t account, const std::string& word) {
    std::istringstream in(readFile(logOf(account)));
    std::string line;
    int n = -1;
    while (std::getline(in, line))
      if (line.rfind(word + " ", 0) == 0) n = std::stoi(line.substr(word.size() + 1));
    return n;
  }
  bool logHas(size_t account, const std::string& line) {
    return readFile(logOf(account)).find(line + "\n") != std::string::npos;
  }
  // Samples the bytes buffered for incoming frames until `done` holds or `ms` pass; the largest seen.
  static size_t worstBuffered(const std::function<bool()>& done, int ms) {
    size_t worst = 0;
    const int64_t end = nowMs() + ms;
    while (!done() && nowMs() < end) {
      worst = std::max(worst, bridge::detail::bufferedBytes());
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return std::max(worst, bridge::detail::bufferedBytes());
  }

  std::string logOf(size_t account) const { return attackDir_ + "/attacker" + std::to_string(account) + ".log"; }
  std::string attackDir_;
  std::string script_;
  std::vector<pid_t> attackers_;
};

TEST_P(Attack, RootIsAnsweredAndTheServerRecovers) {
  const AttackCase& c = GetParam();
  ASSERT_TRUE(RootProbe::once());  // warms up what root's client builds once
  // The server ends the warm-up session on its own time; the counts are taken once it has.
  ASSERT_TRUE(waitFor([] { return bridge::detail::liveSessionCount() == 0; }));
  const size_t fdBase = openDescriptors();
  const size_t heapBase = heapInUse();
  const size_t liveBase = 0;

  RootProbe probe;
  probe.start();
  for (size_t i = 0; i < c.accounts.size(); ++i) {
    const std::string uid = std::to_string(c.accounts[i]);
    attackers_.push_back(spawn({"/usr/bin/setpriv", "--reuid=" + uid, "--regid=" + uid, "--clear-groups", python(),
                                script_, "attack", c.kind, std::to_string(c.count), std::to_string(c.size), logOf(i)}));
  }
  std::vector<int> taken(c.accounts.size(), -1);
  for (size_t i = 0; i < c.accounts.size(); ++i) {
    ASSERT_TRUE(waitFor([&] { return lastCount(i, "ready") >= 0; }, 10000)) << "attacker " << i << " never ready";
    taken[i] = lastCount(i, "ready");
  }
  c.during(*this, taken);
  killAttackers();

  // Everything the attackers held is given back.
  EXPECT_TRUE(waitFor([&] { return bridge::detail::liveSessionCount() == liveBase; }, 3000));
  EXPECT_TRUE(waitFor([&] { return bridge::detail::poolCount() == 0; }, 3000)) << bridge::detail::poolCount();
  EXPECT_TRUE(waitFor([&] { return openDescriptors() <= fdBase; }, 3000))
      << openDescriptors() << " descriptors, " << fdBase << " before";
  EXPECT_TRUE(waitFor([&] { return bridge::detail::bufferedBytes() == 0; }, 3000));
  EXPECT_TRUE(waitFor([&] { return heapInUse() <= heapBase + (4u << 20); }, 3000))
      << heapInUse() << " bytes in use, " << heapBase << " before";
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  probe.finish();
  EXPECT_GT(probe.rounds.load(), 3);
  EXPECT_EQ(probe.failures.load(), 0);
  EXPECT_LT(probe.worstMs.load(), 2000) << "root's slowest round";
}

const AttackCase kAttacks[] = {
    {"ReceiverFlood",
     "receivers",
     200,
     0,
     {kNobody},
     [](Attack& t, const std::vector<int>& taken) {
       EXPECT_EQ(taken[0], static_cast<int>(bridge::tuning::kMaxReceiversPerUser));
       EXPECT_EQ(bridge::detail::poolCountOfUser(kNobody), bridge::tuning::kMaxReceiversPerUser);
       // Its receivers count against its session quota: its command sessions fill only the rest.
       const std::string uid = std::to_string(kNobody);
       std::string out;
       ASSERT_EQ(run({"/usr/bin/setpriv", "--reuid=" + uid, "--regid=" + uid, "--clear-groups", python(), t.script_,
                      "hold", "40"},
                     &out),
                 0)
           << out;
       EXPECT_NE(out.find("served " + std::to_string(32 - bridge::tuning::kMaxReceiversPerUser)), std::string::npos)
           << out;
     }},
    {"DeadReceivers",
     "dead",
     16,
     0,
     {kNobody},
     [](Attack&, const std::vector<int>& taken) {
       EXPECT_EQ(taken[0], 16);
       // The attacker has exited: its receivers leave the pool without anyone borrowing them.
       EXPECT_TRUE(Attack::waitFor([] { return bridge::detail::poolCountOfUser(kNobody) == 0; }, 1000));
     }},
    {"AnnouncedSixtyFourMiB",
     "announce",
     40,
     k64MiB,
     {kNobody},
     [](Attack& t, const std::vector<int>& taken) {
       EXPECT_LE(taken[0], 32);
       // Nothing is allocated for bytes that never come, and the requests end at their deadline.
       const size_t worst = Attack::worstBuffered([&] { return t.lastCount(0, "closed") == taken[0]; }, 4000);
       EXPECT_EQ(t.lastCount(0, "closed"), taken[0]);
       EXPECT_LE(worst, static_cast<size_t>(taken[0]) * (256u << 10));
     }},
    {"BulkRequestsPastTheBudget",
     "bulk",
     4,
     12u << 20,
     {kNobody},
     [](Attack& t, const std::vector<int>&) {
       const size_t budget = bridge::tuning::userBufferBudget();
       const size_t worst = Attack::worstBuffered([&] { return t.logHas(0, "sent"); }, 8000);
       EXPECT_LE(worst, budget + (1u << 20));  // root's echo may be in flight too
       EXPECT_TRUE(Attack::waitFor([&] { return t.lastCount(0, "closed") >= 2; }, 4000))
           << "sessions past the budget are ended";
     }},
    {"SlowDripAnswer",
     "drip",
     1,
     k64MiB,
     {kNobody},
     [](Attack&, const std::vector<int>& taken) {
       ASSERT_EQ(taken[0], 1);
       std::string text = "question";
       const int64_t t0 = nowMs();
       size_t worst = 0;
       std::atomic<bool> done{false};
       std::thread ask([&] {
         EXPECT_FALSE(bridge::server::NotifyClientAndWaitResponse(NOTIFY_UPDATE_AVAILABLE, text, 1));
         done = true;
       });
       worst = Attack::worstBuffered([&] { return done.load(); }, 5000);
       ask.join();
       EXPECT_LT(nowMs() - t0, 1700) << "a 1-s question ends within its second";
       EXPECT_EQ(text, "question");
       EXPECT_LE(worst, 1u << 20);
       EXPECT_EQ(bridge::detail::poolCountOfUser(kNobody), 0u) << "the dripping receiver is dropped";
     }},
    {"SilentReceiversDuringLogBackups",
     "silent",
     10,
     0,
     {kNobody},
     [](Attack&, const std::vector<int>& taken) {
       ASSERT_EQ(taken[0], 10);
       // Ten log backups notify at once with no time-out of their own: each ends within the receiver wait.
       const int64_t t0 = nowMs();
       std::vector<std::thread> backups;
       for (int i = 0; i < 10; ++i)
         backups.emplace_back([] { bridge::server::NotifyClients(NOTIFY_LOG_BACKUP, std::string(), 0); });
       for (std::thread& b : backups) b.join();
       EXPECT_LT(nowMs() - t0, 2500);
       EXPECT_EQ(bridge::detail::poolCountOfUser(kNobody), 0u) << "receivers that never answered are dropped";
       const int64_t t1 = nowMs();
       bridge::server::NotifyClients(NOTIFY_LOG_BACKUP, std::string(), 0);
       EXPECT_LT(nowMs() - t1, 200);
     }},
    {"TwoAccountsHoldSessions",
     "hold",
     40,
     0,
     {kNobody, kOtherAccount},
     [](Attack&, const std::vector<int>& taken) {
       EXPECT_LE(taken[0], 32);
       EXPECT_LE(taken[1], 32);
       EXPECT_LE(taken[0] + taken[1],
                 static_cast<int>(bridge::tuning::kMaxLiveSessions - bridge::tuning::kRootReservedSessions));
       // Root still opens sessions of its own beside the probe's.
       std::vector<BridgeSession*> held;
       for (int i = 0; i < 2; ++i)
         held.push_back(CommandSender::Instance().OpenNewSession("admin", kReadWriteModeTimed));
       for (BridgeSession* s : held) {
         ASSERT_NE(s, nullptr);
         std::string reply;
         EXPECT_TRUE(s->__SendCommand(MODULE_POLICY, 1, "x", 1, &reply));
       }
       std::this_thread::sleep_for(std::chrono::milliseconds(300));
       for (BridgeSession* s : held) CommandSender::CloseSession(s);
     }},
};

// Front ends of another user that take a notification and never answer, all pooled before root's.
class SilentFrontEnds : public ServerTest {
protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to run front ends as other users";
    if (python().empty() || access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "python3 or setpriv missing";
    ServerTest::SetUp();
    dir_ = root_.path() + "/silent";
    mkdir(dir_.c_str(), 0777);
    chmod(dir_.c_str(), 0777);
    script_ = dir_ + "/bridge_client.py";
    std::filesystem::copy_file(clientScript(), script_, std::filesystem::copy_options::overwrite_existing);
    chmod(script_.c_str(), 0644);
  }
  void TearDown() override {
    for (pid_t p : children_) stop(p);
    if (started_) ServerTest::TearDown();
  }
  // One receiver of its own process, as `uid`; the path of its log once the receiver may be borrowed.
  std::string frontEnd(uid_t uid, const std::string& name, int delay) {
    const std::string log = dir_ + "/" + name + ".log";
    const size_t before = bridge::detail::poolIdleCount();
    const std::string id = std::to_string(uid);
    children_.push_back(spawn({"/usr/bin/setpriv", "--reuid=" + id, "--regid=" + id, "--clear-groups", python(),
                               script_, "receiver", "1", "0", "", std::to_string(delay), log}));
    EXPECT_TRUE(waitFor([&] { return bridge::detail::poolIdleCount() == before + 1; }));
    return log;
  }
  std::string dir_;
  std::string script_;
  std::vector<pid_t> children_;
};

// One silent front end costs a notification to all one wait before the other users' front ends hear it; more of
// the same user's wait until the others have heard it, and the call stays within its few waits.
TEST_F(SilentFrontEnds, AUsersSilentFrontEndsGoLastInANotificationToAll) {
  std::vector<std::string> silent;
  for (int i = 0; i < 6; ++i) silent.push_back(frontEnd(kNobody, "silent" + std::to_string(i), 30));
  const std::string quick = frontEnd(0, "quick", 0);
  const int64_t t0 = nowMs();
  bridge::server::NotifyClients(NOTIFY_CERTIFICATE_LIST_CHANGED, std::string(), 1);
  EXPECT_LT(nowMs() - t0, 5500);
  EXPECT_EQ(countLines(readFile(quick), "req 25 9"), 1);
  int asked = 0;
  for (const std::string& log : silent) asked += countLines(readFile(log), "req 25 9");
  EXPECT_GE(asked, 1);
  EXPECT_LE(asked, 5);
  EXPECT_EQ(bridge::detail::poolCountOfUser(kNobody), static_cast<size_t>(6 - asked)) << "the silent ones asked go";
}

INSTANTIATE_TEST_SUITE_P(HostileLocalUsers, Attack, ::testing::ValuesIn(kAttacks),
                         [](const ::testing::TestParamInfo<AttackCase>& param_info) { return param_info.param.name; });

}  // namespace
}  // namespace bridge_test
