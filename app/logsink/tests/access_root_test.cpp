// Module 14 against other local users (root only): nobody neither writes into the log nor reads it, members of the
// log readers group read it, and only they hear of backups; what a user's requests write is limited, root's is not.
#include "event_log_fixture.h"

#include "../src/caller_limit.h"

#include <vt_test/python.h>

#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

using namespace logsink_test;

namespace {

const std::vector<std::string> kNobody = {"--reuid=65534", "--regid=65534", "--clear-groups"};
const std::vector<std::string> kLogReader = {"--reuid=65534", "--regid=65534", "--groups=adm"};

class OtherUsers : public EventLogTest {
protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to run clients as other users";
    if (access("/usr/bin/setpriv", X_OK) != 0 || access(python().c_str(), X_OK) != 0)
      GTEST_SKIP() << "setpriv or python3 missing";
    if (!getgrnam("adm")) GTEST_SKIP() << "no group adm";
    EventLogTest::SetUp();
    started_ = true;
    // The clients' scripts and logs live where nobody may read them (the source tree may sit in a 0700 folder).
    shared_ = root() + "/shared/";
    fs::create_directories(shared_);
    chmod(shared_.c_str(), 0777);
    for (const std::string& script : {testFile("eventlog_client.py"), vt_test::bridgeClientScript()}) {
      const std::string copy = shared_ + fs::path(script).filename().string();
      fs::copy_file(script, copy, fs::copy_options::overwrite_existing);
      chmod(copy.c_str(), 0644);
    }
  }
  void TearDown() override {
    for (pid_t p : children_) stop(p);
    if (started_) EventLogTest::TearDown();
  }
  std::vector<std::string> as(const std::vector<std::string>& who, const std::string& script,
                              const std::vector<std::string>& args) {
    std::vector<std::string> argv{"/usr/bin/setpriv"};
    argv.insert(argv.end(), who.begin(), who.end());
    argv.push_back(python());
    argv.push_back(shared_ + script);
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
  }
  std::string clientAs(const std::vector<std::string>& who, const std::vector<std::string>& args) {
    std::string out;
    EXPECT_EQ(run(as(who, "eventlog_client.py", args), &out), 0) << out;
    return out;
  }
  // The log once the queue has surely been flushed.
  static std::string settledLog() {
    std::this_thread::sleep_for(std::chrono::milliseconds(1300));
    return readFile(logPath());
  }

  bool started_ = false;
  std::string shared_;
  std::vector<pid_t> children_;
};

}  // namespace

TEST_F(OtherUsers, NobodyNeitherWritesIntoTheLogNorReadsIt) {
  add_log_message(nullptr, 13, "1.0");
  waitForText("started normally");
  const std::string before = settledLog();
  struct Row {
    const std::vector<std::string>* who;
    const char* command;
    const char* expected;
  } rows[] = {
      {&kNobody, "0", "codes 5 4\n"}, {&kNobody, "1", "codes 5 4\n"},    {&kNobody, "2", "codes 5 4\n"},
      {&kNobody, "3", "codes 5 4\n"}, {&kLogReader, "0", "codes 5 4\n"}, {&kLogReader, "1", "codes 5 4\n"},
  };
  for (const Row& row : rows)
    EXPECT_EQ(clientAs(*row.who, {"try", row.command}), row.expected)
        << (row.who == &kNobody ? "nobody" : "adm") << " command " << row.command;
  // Pipelined floods change nothing either: no message 25, no rotation, no message 31.
  EXPECT_EQ(clientAs(kNobody, {"flood", "1", "3000"}), "answered 3000 refused 3000\n");
  EXPECT_EQ(clientAs(kNobody, {"flood", "3", "300"}), "answered 300 refused 300\n");
  EXPECT_EQ(settledLog(), before);
  EXPECT_TRUE(backups().empty());
}

TEST_F(OtherUsers, LogReadersAndAdministratorsReadTheLog) {
  add_log_message(nullptr, 13, "1.0");
  waitForText("started normally");
  EXPECT_EQ(clientAs(kLogReader, {"try", "2"}), "code 0\n");
  EXPECT_EQ(clientAs(kLogReader, {"try", "3"}), "code 0\n");
  const std::string lines = clientAs(kLogReader, {"lines"});
  EXPECT_EQ(lines.rfind("count ", 0), 0u) << lines;
  EXPECT_EQ(lines.find("line 0 \n"), std::string::npos) << lines;
  // A session of nobody with an administrator's login reads too (the authoriser decides).
  EXPECT_EQ(clientAs(kNobody, {"login-try", "2"}), "code 0\n");
  const std::string text = waitForText("Read access to the event log, session: ", 3);
  EXPECT_GE(count(text, " user: nobody"), 3);
}

TEST_F(OtherUsers, OnlyLogReadersHearOfBackups) {
  const std::string nobodyLog = shared_ + "nobody.log", readerLog = shared_ + "reader.log";
  for (const auto& [who, log] : {std::pair{&kNobody, nobodyLog}, std::pair{&kLogReader, readerLog}}) {
    children_.push_back(spawn(as(*who, "bridge_client.py", {"receiver", "1", "0", "", "0", log})));
    ASSERT_TRUE(waitFor([&] { return readFile(log).find("ready 0") != std::string::npos; })) << readFile(log);
  }
  add_log_message(nullptr, 13, "1.0");
  waitForText("started normally");
  EXPECT_EQ(client({"backup"}), "code 0\n");
  EXPECT_TRUE(waitFor([&] { return readFile(readerLog).find("req 25 8") != std::string::npos; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ(readFile(nobodyLog).find("req 25"), std::string::npos) << readFile(nobodyLog);
}

// Each command 1 writes the levels into the log. A session of nobody, even with an administrator's login, has them
// written within its bucket, and the summary names what was left out; root's session has every one written.
TEST_F(OtherUsers, RecordsThatAUsersRequestsCauseAreLimitedRootsAreNot) {
  using namespace elog::limit;
  const std::string levels = "Application log level: ";
  add_log_message(nullptr, 13, "1.0");
  waitForText("started normally");
  const int before = count(settledLog(), levels);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(clientAs(kNobody, {"login-flood", "1", "3000"}), "answered 3000 refused 0\n");
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  onService([] { write_summaries(); });
  const std::string limited = waitForText("ATTENTION: ");
  const int written = count(limited, levels) - before;
  EXPECT_GE(written, static_cast<int>(kBurst));
  EXPECT_LE(written, static_cast<int>(kBurst + kRecordsPerSecond * (seconds + 1)));
  const std::string summary = "ATTENTION: " + std::to_string(3000 - written) +
                              " log messages caused by requests of user nobody (uid 65534) have not been written: "
                              "the user exceeded the limit of " +
                              std::to_string(kRecordsPerSecond) + " messages per second";
  EXPECT_EQ(count(limited, summary), 1) << limited;

  EXPECT_EQ(client({"login-flood", "1", "3000"}), "answered 3000 refused 0\n");
  EXPECT_EQ(count(waitForText(levels, before + written + 3000), levels), before + written + 3000);
}
