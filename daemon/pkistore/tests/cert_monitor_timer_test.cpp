// The expiry monitor's timer on the event manager, on a clock set by faketime: armed at 09:59:59 with the check
// at 10:00:00, the first run comes a second later and reports the database's due personal certificates; a changed
// check time arms it anew; after stop a settings change arms nothing.
//
// The test runs itself again under faketime (the clock of the whole process moves from 09:59:56) and checks the
// run there; the certificates are made beforehand by openssl under faketime too, with fixed end dates.
#include <pkistore/cert_database.h>
#include <pkistore/cert_monitor.h>
#include <pkistore/token_sources.h>

#include "pki_fixture.h"

#include <logsink/message.h>
#include <notifyhub/notifyhub.h>
#include <optstore/groups.h>
#include <optstore/listener.h>

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <thread>

namespace {

using namespace CM;

constexpr char kChildVariable[] = "VT_MONITOR_TIMER_DIR";
constexpr std::time_t kCheckingTime = 10 * 3600;

struct Report {
  uint16_t id;
  std::string subject;
  std::string last;  // the days for 200 and 202, else the validity text
  std::time_t timeOfDay;
};

class OneTokenSource : public TokenObjectSource {
public:
  class Session : public TokenObjectSession {
  public:
    explicit Session(std::vector<TokenCertObject> certs) : certs_(std::move(certs)) {}
    void EnumCertificates(std::vector<TokenCertObject>& out) override { out = certs_; }
    bool ContainPubKeyObject(const std::string&) override { return false; }
    bool GetRawPubKeyObjectData(pki_alg_t, const std::string&, std::string&) override { return false; }
    void EnumPresharedKeys(std::vector<std::string>&) override {}
    void EnumCRLs(std::vector<TokenCrlRecord>&) override {}

  private:
    std::vector<TokenCertObject> certs_;
  };

  void EnumTokens(std::vector<PKCS11::TokenInfo>& out) override {
    PKCS11::TokenInfo token;
    token.id = 1;
    token.label = "monitor";
    token.serial = "M1";
    out.push_back(token);
  }
  std::unique_ptr<TokenObjectSession> Open(const PKCS11::TokenInfo&) override {
    return std::make_unique<Session>(certs);
  }

  std::vector<TokenCertObject> certs;
};

std::time_t timeOfDay() { return std::time(nullptr) % 86400; }

// Written through its base: the time-of-day class is not exported. Only this thread reads it meanwhile.
void setCheckingTime(std::time_t seconds) {
  ZOZIDUV::Server::SimpleParam<uint64_t, 9>& checkingTime = ZOZIDUV::server.CERTMON.CHECKING_TIME;
  checkingTime.value = static_cast<uint64_t>(seconds);
}

// The child's part: everything after the process start runs on the fake clock.
void runUnderFakeClock(const std::string& dir) {
  ASSERT_EQ(InitNotifyhub(), 0);
  ZOZIDUV::Server::CERTMON_t& settings = ZOZIDUV::server.CERTMON;
  settings.ENABLE.set(true);
  settings.SEND_EMAIL.set(false);
  settings.DAYS_TO_EXPIRE.set(30);
  setCheckingTime(kCheckingTime);

  std::mutex lock;
  std::vector<Report> reports;
  SetExpiryMessageHook([&](TLogMessage& m) {
    Report r{m.id, {}, {}, timeOfDay()};
    for (size_t i = 0; i < m.attrs.size(); ++i) {
      const auto* a = m.attrs[i];
      std::string text;
      if (a->type == elog::message_t::attr_t::TYPE_UINT32) {
        uint32_t v;
        std::memcpy(&v, a->bytes(), 4);
        text = std::to_string(v);
      } else {
        text.assign(reinterpret_cast<const char*>(a->bytes()), a->size);
      }
      if (i == 0) r.subject = text;
      r.last = text;
    }
    std::lock_guard<std::mutex> g(lock);
    reports.push_back(r);
    m.id = TLogMessage::kConsumed;
  });
  const auto reportsFrom = [&](std::time_t from) {
    std::lock_guard<std::mutex> g(lock);
    std::vector<Report> out;
    for (const Report& r : reports)
      if (r.timeOfDay >= from) out.push_back(r);
    return out;
  };
  const auto waitReports = [&](std::time_t from, size_t n, int milliseconds) {
    for (int i = 0; i < milliseconds / 10 && reportsFrom(from).size() < n; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return reportsFrom(from);
  };

  OneTokenSource source;
  for (const char* name : {"due", "expired", "keyonly", "far", "key"}) {
    TokenCertObject o;
    o.id = name;
    o.value = pki_test::readFile(dir + "/" + name + ".der");
    o.category = 1;
    source.certs.push_back(o);
  }
  CertDatabase& db = CertDatabase::instance();
  db.SetTokenSource(&source);
  db.SetChangeNotifier([] {});
  db.ReloadAll();
  ASSERT_EQ(db.CopyStore(CertStore::Personal).size(), 5u);
  for (X509Cert* c : db.CopyStore(CertStore::Personal)) {
    X509Cert::Release(c);
    X509Cert::Release(c);
  }

  // Arm at 09:59:59 (the process began at 09:59:56, leaving it time to start).
  for (int i = 0; i < 500 && timeOfDay() < kCheckingTime - 1; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(timeOfDay(), kCheckingTime - 1) << "the process started too late on the fake clock";
  EXPECT_EQ(SecondsToCheckingTime(std::time(nullptr)), 1u);
  std::vector<std::function<void(bool)>>& callbacks = settings.changeCallbacks;
  const size_t hooks = callbacks.size();
  CertMonitorInit();
  EXPECT_EQ(callbacks.size(), hooks + 1);

  std::vector<Report> run = waitReports(kCheckingTime, 4, 4000);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  run = reportsFrom(kCheckingTime);
  ASSERT_EQ(run.size(), 4u) << [&] {
    std::string all;
    for (const Report& r : reportsFrom(0))
      all += std::to_string(r.id) + " " + r.subject + " " + r.last + " at " + std::to_string(r.timeOfDay) + "\n";
    return all + "now " + std::to_string(timeOfDay());
  }();
  std::sort(run.begin(), run.end(), [](const Report& a, const Report& b) { return a.id < b.id; });
  const struct {
    uint16_t id;
    const char* subject;
    const char* last;
  } expected[] = {
      {200, "CN=due", "9"},                        // ends 2026-12-24 12:00, its key later
      {201, "CN=expired", "12:00:00 01.12.2026"},  // ended 2026-12-01 12:00, its key later
      {202, "CN=key", "5"},                        // its key ends 2026-12-20 12:00
      {203, "CN=keyonly", "12:00:00 01.12.2026"},  // a key without an end of its own ends with the certificate
  };
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(run[i].id, expected[i].id) << i;
    EXPECT_EQ(run[i].subject, expected[i].subject) << i;
    EXPECT_EQ(run[i].last, expected[i].last) << i;
    // One second after arming, not a day later and not at once.
    EXPECT_EQ(run[i].timeOfDay, kCheckingTime) << i;
  }

  // A new check time through the group's change callbacks: the monitor's own arms the timer for it.
  const std::time_t next = timeOfDay() + 2;
  setCheckingTime(next);
  for (auto& callback : callbacks) callback(false);
  EXPECT_EQ(waitReports(next, 4, 5000).size(), 4u);
  EXPECT_EQ(reportsFrom(next).front().timeOfDay, next);

  // Stopped: the hook is gone, and a change arms nothing.
  CertMonitorFinit();
  EXPECT_EQ(callbacks.size(), hooks);
  const std::time_t after = timeOfDay() + 1;
  setCheckingTime(after);
  for (auto& callback : callbacks) callback(false);
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  EXPECT_TRUE(reportsFrom(after).empty());

  SetExpiryMessageHook({});
  db.StopDatabase();
  db.SetTokenSource(&DefaultTokenObjectSource());
  FreeNotifyhub();
}

TEST(CertMonitorTimer, FirstRunAtTheCheckingTimeOnAFakeClock) {
  if (const char* dir = getenv(kChildVariable)) {
    runUnderFakeClock(dir);
    return;
  }
  if (system("command -v faketime openssl >/dev/null 2>&1") != 0) GTEST_SKIP() << "faketime or openssl is missing";
  char tmpl[] = "/tmp/monitor_timer_XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  const char* kKeyEnds2027 = " -addext 2.5.29.16=DER:3011810F32303237313233313132303030305A";
  // Each made on a stopped clock at a fixed instant (faketime -f), so its end date is fixed too however slowly openssl
  // starts; the key's end is a private key usage period.
  const struct {
    const char* name;
    const char* made;
    const char* days;
    const char* extra;
  } certs[] = {
      {"due", "2026-12-04 12:00:00", "20", kKeyEnds2027},
      {"expired", "2026-11-01 12:00:00", "30", kKeyEnds2027},
      {"keyonly", "2026-11-01 12:00:00", "30", ""},
      {"far", "2026-12-01 12:00:00", "400", ""},
      {"key", "2026-12-01 12:00:00", "400", " -addext 2.5.29.16=DER:3011810F32303236313232303132303030305A"},
  };
  for (const auto& c : certs) {
    int status = -1;
    const std::string out =
        pki_test::runWithErrors(std::string("cd ") + dir + " && TZ=UTC faketime -f '" + c.made +
                                    "' openssl req -x509 -nodes -newkey ec -pkeyopt ec_paramgen_curve:P-256 -keyout " +
                                    c.name + ".key -outform DER -out " + c.name + ".der -subj /CN=" + c.name +
                                    " -days " + c.days + " -addext basicConstraints=CA:false" + c.extra,
                                &status);
    ASSERT_EQ(status, 0) << out;
  }

  char self[4096];
  const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  ASSERT_GT(n, 0);
  self[n] = '\0';
  const std::string output = dir + "/child.out";
  const pid_t child = fork();
  if (child == 0) {
    setenv(kChildVariable, dir.c_str(), 1);
    setenv("TZ", "UTC", 1);
    // Only the wall clock moves: waits are measured on the real monotonic clock, whose fake the condition
    // variables' waits would not see.
    setenv("FAKETIME_DONT_FAKE_MONOTONIC", "1", 1);
    // The clock library comes before the sanitizer's runtime in the load order.
    const char* asan = getenv("ASAN_OPTIONS");
    setenv("ASAN_OPTIONS", (std::string(asan ? asan : "") + ":verify_asan_link_order=0").c_str(), 1);
    if (freopen(output.c_str(), "w", stdout) == nullptr || dup2(fileno(stdout), 2) < 0) _exit(126);
    execlp("faketime", "faketime", "2026-12-14 09:59:56", self,
           "--gtest_filter=CertMonitorTimer.FirstRunAtTheCheckingTimeOnAFakeClock", static_cast<char*>(nullptr));
    _exit(127);
  }
  ASSERT_GT(child, 0);
  int status = -1;
  for (int i = 0; i < 600 && waitpid(child, &status, WNOHANG) == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  if (!WIFEXITED(status) && !WIFSIGNALED(status)) {
    kill(child, SIGKILL);
    waitpid(child, &status, 0);
  }
  const std::string out = pki_test::readFile(output);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << out;
  EXPECT_NE(out.find("[  PASSED  ] 1 test"), std::string::npos) << out;
  std::filesystem::remove_all(dir);
}

}  // namespace
