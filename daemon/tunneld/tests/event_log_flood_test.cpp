// The daemon's event log against local clients (root only: the flooding clients run as nobody). A user's flood of
// record-causing requests through many rotations leaves the records of a root login and of the last policy
// activation in the log or its kept backup, and that user's records keep to its limit; texts that clients choose
// stay inside their records.
#include <vt_test/tunneld_root.h>

#include "log_records.h"

#include <vt_test/depth.h>
#include <vt_test/staged_folder.h>
#include <vt_test/wait.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>
#include <map>
#include <vt_test/hex.h>

using namespace tunneld_test;

namespace {

const std::string kClient = std::string(VT_SOURCE_DIR) + "/daemon/tunneld/tests/event_log_client.py";
const std::string kPamMatrix = "/usr/lib/x86_64-linux-gnu/pam_wrapper/pam_matrix.so";
const std::string kLogDir = "/var/log/veltran/";

// The limit the event log puts on one user's records (app/logsink/src/caller_limit.h).
constexpr double kRecordsPerSecond = 20;
constexpr double kBurst = 200;

bool haveSetpriv() { return system("command -v setpriv > /dev/null 2>&1") == 0; }

// A tool the test cannot run without: a skip, but a failure under CI.
std::string missingTool() {
  if (geteuid() != 0) return "needs root to run clients as nobody";
  if (!haveSetpriv()) return "needs setpriv";
  if (!fs::exists("/usr/bin/python3")) return "needs /usr/bin/python3";
  if (!fs::exists(kPamMatrix)) return "needs pam_matrix from libpam-wrapper";
  return "";
}

#define SKIP_WITHOUT_TOOLS()                                  \
  do {                                                        \
    const std::string missing = missingTool();                \
    if (!missing.empty()) {                                   \
      const char* ci = std::getenv("CI");                     \
      if (ci && std::string(ci) == "true") FAIL() << missing; \
      GTEST_SKIP() << missing;                                \
    }                                                         \
  } while (0)

// A root whose PAM configuration knows root with the password "root-password".
void allowRootLogin(Root& root) {
  const std::string services = root.path + "/etc/pam.d";
  fs::create_directories(services);
  const std::string passdb = root.path + "/passdb";
  std::ofstream(passdb) << "root:root-password:tunneld\n";
  std::ofstream(services + "/tunneld") << "auth required " << kPamMatrix << " passdb=" << passdb << "\n"
                                       << "account required " << kPamMatrix << " passdb=" << passdb << "\n";
}

// The log file and its backups, oldest first.
std::vector<std::string> logFiles(const Root& root) {
  std::map<uint32_t, std::string> backups;
  for (const auto& e : fs::directory_iterator(root.path + kLogDir)) {
    const std::string name = e.path().filename();
    uint32_t n = 0;
    if (std::sscanf(name.c_str(), "bin_log_%10u.bak", &n) == 1 && name.size() == 22) backups[n] = e.path();
  }
  std::vector<std::string> files;
  for (const auto& [n, path] : backups) files.push_back(path);
  files.push_back(root.path + kLogDir + "bin_log.txt");
  return files;
}

// The number of the newest backup of the log, 0 with none.
uint32_t newestBackup(const Root& root) {
  const std::vector<std::string> files = logFiles(root);
  uint32_t n = 0;
  if (files.size() >= 2) std::sscanf(fs::path(files[files.size() - 2]).filename().c_str(), "bin_log_%10u.bak", &n);
  return n;
}

// Seconds since 1970 of a record's time column ("%Y.%m.%d %H:%M:%S.%06u", local time).
double recordTime(const std::string& column) {
  std::tm tm{};
  unsigned micros = 0;
  if (std::sscanf(column.c_str(), "%d.%d.%d %d:%d:%d.%u", &tm.tm_year, &tm.tm_mon, &tm.tm_mday, &tm.tm_hour, &tm.tm_min,
                  &tm.tm_sec, &micros) != 7)
    return -1;
  tm.tm_year -= 1900;
  tm.tm_mon -= 1;
  tm.tm_isdst = -1;
  return static_cast<double>(std::mktime(&tm)) + micros / 1e6;
}

std::vector<std::string> asNobody(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "/usr/bin/python3"};
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

using vt_test::hex;

TEST(EventLogFlood, AUsersFloodLeavesTheEvidenceAndKeepsToItsLimit) {
  SKIP_WITHOUT_TOOLS();
  Root root;
  allowRootLogin(root);
  const int depth = 2;
  root.setSetting("LOG_LEVEL", "_LL_DETAILS");  // the smart-card logon's slot answer is a detail
  root.setSetting("MAX_LOG_SIZE", "4096");
  root.setSetting("BACKUP_DEPTH", std::to_string(depth));
  root.setSetting("SESSION_EXPTIME", "86400");  // the flooding sessions' logins last the whole flood
  root.start();
  ASSERT_TRUE(root.waitStarted()) << root.daemonOut();
  vt_test::StagedFolder staged;
  const std::string client = staged.add(kClient);
  const std::string listeners = staged.add(kListenersClient);
  staged.add(vt_test::bridgeClientScript());

  // nobody asks for the smart-card logon's token slot, each answer a record, from several processes at once. Its
  // sessions log in as an administrator before the evidence is made, so that no budget of its requests stands
  // between the flood and the log's own limit of nobody's records, and end their logins with a failed one (a
  // logout would be newer evidence of an administrator's).
  const size_t total = vt_test::cases(5000000, 100000);
  const int processes = 4, sessions = 4;
  const std::string go = root.path + "/go";
  std::vector<pid_t> floods;
  for (int p = 0; p < processes; ++p) {
    const std::string out = root.path + "/flood" + std::to_string(p) + ".out";
    floods.push_back(root.launch(asNobody({client, "flood", "31", "0", std::to_string(total / processes),
                                           std::to_string(sessions), "root", "root-password", go}),
                                 out));
    ASSERT_TRUE(vt_test::waitUntil([&] { return readFile(out) == "ready\n"; }, std::chrono::seconds(60),
                                   std::chrono::milliseconds(20)))
        << readFile(out);
  }

  // The evidence, in a log file of its own (the logins above may have filled the last one): root's login and an
  // activation of the policy.
  const uint32_t before = newestBackup(root);
  RunResult r = root.runTool({"/usr/bin/python3", client, "backup"});
  ASSERT_EQ(r.out, "backup 0\n");
  ASSERT_TRUE(vt_test::waitUntil([&] { return newestBackup(root) > before; }, std::chrono::seconds(10),
                                 std::chrono::milliseconds(10)));
  r = root.runTool({"/usr/bin/python3", client, "login", "root", "root-password"});
  ASSERT_EQ(r.out, "login 1\n");
  const std::string policy = root.path + "/flood.lsp";
  std::ofstream(policy) << "# encoding: UTF-8\nheader header(title=\"flood\")\n";
  r = root.runTool({"/usr/bin/python3", listeners, "activate", policy});
  ASSERT_EQ(exitCode(r.status), 0) << r.out;

  const auto start = std::chrono::steady_clock::now();
  std::ofstream(go).close();
  for (int p = 0; p < processes; ++p) {
    int status = 0;
    waitpid(floods[p], &status, 0);
    EXPECT_EQ(exitCode(status), 0) << readFile(root.path + "/flood" + std::to_string(p) + ".out");
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::cerr << total << " requests in " << seconds << " s\n";
  EXPECT_EQ(exitCode(root.stop(SIGINT)), 0) << root.daemonOut();

  const std::vector<std::string> files = logFiles(root);
  ASSERT_GE(files.size(), 2u);
  EXPECT_LE(files.size(), static_cast<size_t>(depth + 2));  // the file, the depth and the kept backup
  uint32_t newest = 0;
  std::sscanf(fs::path(files[files.size() - 2]).filename().c_str(), "bin_log_%10u.bak", &newest);
  EXPECT_GT(newest, static_cast<uint32_t>(depth + 3)) << "the flood did not rotate the log away";

  bool login = false, request = false, outcome = false;
  std::vector<double> nobody;
  uint64_t summarised = 0;
  for (const std::string& file : files) {
    int64_t rest = -1;
    for (const logsink_test::log_record_t& rec : logsink_test::read_log_records(file, &rest)) {
      for (const std::string& line : logsink_test::continuation_lines(rec.raw))
        EXPECT_EQ(line.substr(0, 1), "\t") << file << ": " << rec.raw;
      if (rec.text.find("Administrator login: OK, name: 'root'") != std::string::npos) login = true;
      if (rec.text.find("Initiated by: ") != std::string::npos &&
          rec.text.find("user: root - activation test") != std::string::npos)
        request = true;
      if (request && rec.text.find("Default driver policy activated successfully") != std::string::npos) outcome = true;
      if (rec.text.find("CMD_GET_SLOT_NO_TOKEN") != std::string::npos &&
          rec.text.find("user: nobody") != std::string::npos)
        nobody.push_back(recordTime(rec.time));
      unsigned dropped = 0;
      if (std::sscanf(rec.text.c_str(), "SYSTEM\tATTENTION: %u log messages caused by requests of user nobody",
                      &dropped) == 1)
        summarised += dropped;
    }
    EXPECT_EQ(rest, 0) << file;
  }
  EXPECT_TRUE(login) << "the record of root's login is gone";
  EXPECT_TRUE(request && outcome) << "the records of the last activation are gone";
  EXPECT_GT(summarised, 0u) << "no summary of nobody's dropped records";
  EXPECT_LE(summarised, total);
  // A flood shorter than the summaries' interval is summed up once, at the stop, in the file itself: what was
  // written of it is what the bucket let through.
  if (seconds < 55) {
    EXPECT_GE(total - summarised, kBurst);
    EXPECT_LE(total - summarised, kBurst + kRecordsPerSecond * (seconds + 1));
  }

  // nobody's records in the files, second by second and over any stretch: within its burst and its rate.
  ASSERT_FALSE(nobody.empty());
  std::sort(nobody.begin(), nobody.end());
  std::map<int64_t, int> perSecond;
  for (double t : nobody) ++perSecond[static_cast<int64_t>(t)];
  for (const auto& [second, n] : perSecond) EXPECT_LE(n, kBurst + kRecordsPerSecond) << "second " << second;
  for (size_t i = 0; i < nobody.size(); ++i) {
    // The records from the i-th on, up to the last within each stretch: the rate since the i-th plus the burst.
    const size_t j = nobody.size() - 1;
    ASSERT_LE(static_cast<double>(j - i + 1), kBurst + kRecordsPerSecond * (nobody[j] - nobody[i]) + 1) << i;
  }
}

// Session names and user names with control characters, line breaks, backslashes and text shaped like a record
// reach the daemon's records shown as text: each row is one record of one physical line.
TEST(EventLogFlood, TextsThatClientsChooseStayInsideTheirRecords) {
  SKIP_WITHOUT_TOOLS();
  Root root;
  allowRootLogin(root);
  root.setSetting("LOG_LEVEL", "_LL_DETAILS");
  root.start();
  ASSERT_TRUE(root.waitStarted()) << root.daemonOut();
  vt_test::StagedFolder staged;
  const std::string client = staged.add(kClient);
  staged.add(vt_test::bridgeClientScript());

  struct Row {
    std::string text, shown;
  };
  const std::vector<Row> rows = {
      {std::string("nul") + '\0' + "cr\rlf\n", "nul\\x00cr\\rlf\\n"},
      {"esc\x1b"
       "del\x7f"
       "nel\xc2\x85"
       "ls\xe2\x80\xa8",
       "esc\\x1Bdel\\x7Fnel\\xC2\\x85ls\\xE2\\x80\\xA8"},
      {"tail\\", "tail\\x5C"},
      {"cont\\\n\tnext", "cont\\x5C\\n\\x09next"},
      {"x\\\n2026.01.01 00:00:00.000000\t\t\tNOTICE\tADMIN\tAdministrator logout: reason - GUI request",
       "x\\x5C\\n2026.01.01 00:00:00.000000\\x09\\x09\\x09NOTICE\\x09ADMIN\\x09Administrator logout: reason - GUI "
       "request"},
  };
  // Each row names a session and logs in under its text as a user name (a refusal after a second).
  std::vector<pid_t> clients;
  for (size_t i = 0; i < rows.size(); ++i) {
    const std::string text = "row" + std::to_string(i) + ":" + rows[i].text;
    clients.push_back(root.launch({"/usr/bin/python3", client, "named", hex(text), hex(text), "wrong"},
                                  root.path + "/named" + std::to_string(i) + ".out"));
  }
  for (size_t i = 0; i < rows.size(); ++i) {
    int status = 0;
    waitpid(clients[i], &status, 0);
    EXPECT_EQ(readFile(root.path + "/named" + std::to_string(i) + ".out"), "login 0 code 0\n") << i;
  }
  EXPECT_EQ(exitCode(root.stop(SIGINT)), 0) << root.daemonOut();

  int64_t rest = -1;
  const auto records = logsink_test::read_log_records(root.path + kLogDir + "bin_log.txt", &rest);
  EXPECT_EQ(rest, 0);
  for (size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(hex(rows[i].text));
    const std::string shown = "row" + std::to_string(i) + ":" + rows[i].shown;
    int session = 0, user = 0;
    for (const auto& rec : records) {
      for (const std::string& line : logsink_test::continuation_lines(rec.raw)) EXPECT_EQ(line.substr(0, 1), "\t");
      if (rec.raw.find("row" + std::to_string(i) + ":") == std::string::npos) continue;
      // The slot answer names the session; the refusal names the user and the session.
      if (rec.text.find("CMD_GET_SLOT_NO_TOKEN") != std::string::npos) {
        EXPECT_NE(rec.raw.find("[" + shown + "] "), std::string::npos) << rec.raw;
        ++session;
      }
      if (rec.text.find("Permission denied. Login name: '" + shown + "'") != std::string::npos) ++user;
    }
    EXPECT_EQ(session, 1);
    EXPECT_EQ(user, 1);
  }
  for (const auto& rec : records) EXPECT_EQ(rec.text.rfind("ADMIN\tAdministrator logout", 0), std::string::npos);
}

}  // namespace
