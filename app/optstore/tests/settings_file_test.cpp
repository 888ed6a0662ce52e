// "localsettings.ini": the golden file of a fresh store, the reader's edge cases, saves and crash safety.
#include "test_support.h"

#include <optstore/groups.h>

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <thread>

using namespace ZOZIDUV::Server;
using optstore_test::readFile;
using optstore_test::RecordingSink;
using optstore_test::writeFile;

namespace {

RecordingSink g_sink;  // outlives every store: the sink stays installed after a load

std::string goldenPath() { return std::string(VT_SOURCE_DIR) + "/app/optstore/tests/golden/localsettings.ini"; }

void removeSettings() {
  unlink(settingsFilePath().c_str());
  unlink((settingsFilePath() + ".bak").c_str());
  unlink((settingsFilePath() + ".bad").c_str());
  unlink((optstore_test::varDir() + "localsettings.xml").c_str());
}

std::string crlf(const std::string& lf) {
  std::string out;
  for (char c : lf) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

}  // namespace

TEST(SettingsFile, FreshStoreSavesTheGoldenFileAndLoadsItBackUnchanged) {
  removeSettings();
  Server_t fresh;
  std::string text;
  ASSERT_TRUE(fresh.save(&text));
  EXPECT_EQ(text, "file: " + settingsFilePath());
  const std::string written = readFile(settingsFilePath());
  EXPECT_EQ(written, readFile(goldenPath()));
  EXPECT_EQ(access((settingsFilePath() + ".bak").c_str(), F_OK), -1) << "the temporary file is renamed away";
  struct stat st {};
  ASSERT_EQ(stat(settingsFilePath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_uid, geteuid());

  Server_t loaded;
  ASSERT_TRUE(loaded.load(&g_sink));
  EXPECT_TRUE(g_sink.take().empty());
  EXPECT_FALSE(loaded.isChanged());
  EXPECT_EQ(crlf(loaded.serialize()), written);
  // Unchanged: no write at all, and the caller's text is left alone.
  ASSERT_EQ(stat(settingsFilePath().c_str(), &st), 0);
  const ino_t inode = st.st_ino;
  text = "untouched";
  EXPECT_TRUE(loaded.save(&text));
  EXPECT_EQ(text, "untouched");
  ASSERT_EQ(stat(settingsFilePath().c_str(), &st), 0);
  EXPECT_EQ(st.st_ino, inode);
}

struct LoadCase {
  const char* what;
  std::string file;  // with LF; written with CR LF unless `raw`
  bool raw;
  bool result;
  std::function<bool(Server_t&)> check;
  std::vector<std::string> reports;
};

static std::string ikeFile(const std::string& lines) { return "/ROOT=\n    /IKE=\n" + lines + "    end=\nend=\n"; }

TEST(SettingsFile, LoadEdgeCases) {
  const std::vector<LoadCase> cases = {
      {"port 0 clamps to 1",
       ikeFile("        IKE_PORT=0\n"),
       false,
       true,
       [](Server_t& s) { return s.IKE.IKE_PORT.get() == 1; },
       {}},
      {"u32 above its range clamps",
       ikeFile("        EXCHANGE_TIMEOUT=1000\n"),
       false,
       true,
       [](Server_t& s) { return s.IKE.EXCHANGE_TIMEOUT.get() == 300; },
       {}},
      {"port too large is rejected",
       ikeFile("        IKE_PORT=70000\n"),
       false,
       true,
       [](Server_t& s) { return s.IKE.IKE_PORT.get() == 500; },
       {"valueRejected|IKE_PORT|70000"}},
      {"letters are rejected",
       ikeFile("        IKE_PORT=abc\n"),
       false,
       true,
       [](Server_t& s) { return s.IKE.IKE_PORT.get() == 500; },
       {"valueRejected|IKE_PORT|abc"}},
      {"rest of line ignored",
       ikeFile("        IKE_PORT=501 x\n"),
       false,
       true,
       [](Server_t& s) { return s.IKE.IKE_PORT.get() == 501; },
       {"restOfLineIgnored|IKE_PORT| x"}},
      {"an empty number does not eat the next line",
       ikeFile("        IKE_PORT=\n        NATT_PORT=4501\n"),
       false,
       true,
       [](Server_t& s) { return s.IKE.IKE_PORT.get() == 500 && s.IKE.NATT_PORT.get() == 4501; },
       {"valueRejected|IKE_PORT|"}},
      {"bool 1 and 0",
       ikeFile("        TRY_USE_EXISTING_IP=1\n        IKE_CLIENT=0\n"),
       false,
       true,
       [](Server_t& s) { return s.IKE.TRY_USE_EXISTING_IP.get() && !s.IKE.IKE_CLIENT.get(); },
       {}},
      {"bool 2 is rejected",
       ikeFile("        IKE_CLIENT=2\n"),
       false,
       true,
       [](Server_t& s) { return s.IKE.IKE_CLIENT.get(); },
       {"valueRejected|IKE_CLIENT|2"}},
      {"enum name in any case",
       ikeFile("        NATT_POLICY=natt_policy_std_force\n"),
       false,
       true,
       [](Server_t& s) { return s.IKE.NATT_POLICY.get() == 129; },
       {}},
      {"enum alternatives",
       ikeFile("        NATT_POLICY=NOPE|NATT_POLICY_DISABLED\n"),
       false,
       true,
       [](Server_t& s) { return s.IKE.NATT_POLICY.get() == 0; },
       {}},
      {"unknown enum name keeps the default",
       ikeFile("        NATT_POLICY=NOPE\n"),
       false,
       true,
       [](Server_t& s) { return s.IKE.NATT_POLICY.get() == 1; },
       {"valueRejected|NATT_POLICY|NOPE"}},
      {"blank before an enum name",
       ikeFile("        NATT_POLICY= NATT_POLICY_DISABLED\n"),
       false,
       true,
       [](Server_t& s) { return s.IKE.NATT_POLICY.get() == 1; },
       {"valueRejected|NATT_POLICY| NATT_POLICY_DISABLED"}},
      {"a text keeps its leading blank",
       "/ROOT=\n    /LOG=\n        DESTINATION= 10.1.2.3\n    end=\nend=\n",
       false,
       true,
       [](Server_t& s) { return s.LOG.DESTINATION.get() == " 10.1.2.3"; },
       {}},
      {"a lone CR in a text is refused, since the saved file could not hold it",
       "/ROOT=\n    /LOG=\n        DESTINATION=a\rb\n    end=\nend=\n",
       false,
       true,
       [](Server_t& s) { return s.LOG.DESTINATION.get().find('\r') == std::string::npos; },
       {"valueRejected|DESTINATION|a\rb"}},
      // The report reaches the event log: a refused secret is named, its text is not.
      {"a secret with a lone CR is refused without its text",
       ikeFile("        QCD_SECRET=TopSecret\rX\n"),
       false,
       true,
       [](Server_t& s) { return s.IKE.QCD_SECRET.get().empty(); },
       {"valueRejected|QCD_SECRET|********"}},
      {"a password with a NUL is refused without its text",
       "/ROOT=\n    /CERTMON=\n        SMTP_PASSWORD=pw" + std::string(1, '\0') + "\n    end=\nend=\n",
       false,
       true,
       [](Server_t& s) { return s.CERTMON.SMTP_PASSWORD.get().empty(); },
       {"valueRejected|SMTP_PASSWORD|********"}},
      {"byte-order mark before the root",
       "\xEF\xBB\xBF" + ikeFile("        IKE_PORT=600\n"),
       false,
       true,
       [](Server_t& s) { return s.IKE.IKE_PORT.get() == 600; },
       {}},
      {"blank line before the root",
       "\n" + ikeFile("        IKE_PORT=600\n"),
       false,
       false,
       [](Server_t& s) { return s.IKE.IKE_PORT.get() == 500; },
       {"unknownSection|\n/ROOT|ROOT", "fileLoadFailed||"}},
      {"empty file", "", true, false, [](Server_t&) { return true; }, {"fileLoadFailed||"}},
      {"no = at all",
       "garbage",
       true,
       false,
       [](Server_t&) { return true; },
       {"unknownSection|garbage|ROOT", "fileLoadFailed||"}},
      {"unknown nested block is reported and skipped",
       ikeFile("        /MYSTERY=\n            INNER=1\n        end=\n        IKE_PORT=700\n"),
       false,
       true,
       [](Server_t& s) { return s.IKE.IKE_PORT.get() == 700; },
       {"unknownParameter|MYSTERY|IKE", "unknownParameter|INNER|MYSTERY"}},
      {"unknown key is skipped with its line",
       ikeFile("        NOSUCH=1=2\n        IKE_PORT=701\n"),
       false,
       true,
       [](Server_t& s) { return s.IKE.IKE_PORT.get() == 701; },
       {"unknownParameter|NOSUCH|IKE"}},
      {"a USER with only its name",
       "/ROOT=\n    /USERS=\n        /USER=\n            NAME=alice\n        end=\n    end=\nend=\n",
       false,
       true,
       [](Server_t& s) {
         return s.USERS.records.size() == 1 && s.USERS.records[0]->NAME.get() == "alice" &&
                s.USERS.records[0]->PMP_TIMEOUT.get() == 10 && s.USERS.records[0]->LSP_GATES.records.empty();
       },
       {"parametersMissing|11|12|USER"}},
      {"a key written twice counts once (the later value stands)",
       "/ROOT=\n    /USERS=\n        /USER=\n            NAME=alice\n            NAME=bob\n        end=\n    "
       "end=\nend=\n",
       false,
       true,
       [](Server_t& s) { return s.USERS.records.size() == 1 && s.USERS.records[0]->NAME.get() == "bob"; },
       {"parametersMissing|11|12|USER"}},
      {"a gate inside a user",
       "/ROOT=\n/USERS=\n/USER=\nNAME=*\n/LSP_GATES=\n/LSP_GATE=\nGATE_ADDRESS=10.0.0.1\nCERT_SUBJECT=CN=g\n"
       "DST_SELECTOR=any\nend=\nend=\nend=\nend=\nend=\n",
       false,
       true,
       [](Server_t& s) {
         return s.USERS.records.size() == 1 && s.USERS.records[0]->LSP_GATES.records.size() == 1 &&
                s.USERS.records[0]->LSP_GATES.records[0]->CERT_SUBJECT.get() == "CN=g";
       },
       {"parametersMissing|10|12|USER"}},
      {"input ends inside a block",
       "/ROOT=\n    /IKE=\n        IKE_PORT=702\n",
       false,
       false,
       [](Server_t& s) { return s.IKE.IKE_PORT.get() == 702; },
       {"badParameterSyntax|IKE|ROOT", "fileLoadFailed||"}},
      {"deeply nested unknown blocks end without a crash",
       "/ROOT=\n" +
           [] {
             std::string s;
             for (int i = 0; i < 5000; ++i) s += "/X=\n";
             return s;
           }(),
       false,
       false,
       [](Server_t&) { return true; },
       {}},
  };
  for (const LoadCase& c : cases) {
    SCOPED_TRACE(c.what);
    removeSettings();
    writeFile(settingsFilePath(), c.raw ? c.file : crlf(c.file));
    Server_t s;
    g_sink.take();
    EXPECT_EQ(s.load(&g_sink), c.result);
    EXPECT_TRUE(c.check(s));
    // Every case leaves most keys out; the counts of the root's and the groups' missing keys are not the point.
    std::vector<std::string> reports;
    for (const std::string& r : g_sink.take()) {
      const bool groupCount = r.rfind("parametersMissing|", 0) == 0 && r.find("|USER") == std::string::npos;
      if (!groupCount) reports.push_back(r);
    }
    if (std::string(c.what).find("deeply") != std::string::npos) {
      EXPECT_FALSE(reports.empty());
      EXPECT_EQ(reports.back(), "fileLoadFailed||");
    } else {
      EXPECT_EQ(reports, c.reports);
    }
    EXPECT_FALSE(s.isChanged()) << "the text of the load is remembered, whatever the result";
  }
}

// IKE over TCP: the mode takes "0", "1" and "2" and is written back by its number; the IKE status is 3 under its
// name; a file from before the TCP keys loads with their defaults and reports them missing.
TEST(SettingsFile, IkeTcpModeStatusAndKeysOfOlderFiles) {
  struct {
    const char* value;
    int32_t mode;
    const char* report;
  } rows[] = {{"0", 0, nullptr}, {"1", 1, nullptr}, {"2", 2, nullptr}, {"3", 1, "valueRejected|IKETCP_ENABLED|3"}};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.value);
    removeSettings();
    writeFile(settingsFilePath(), crlf(ikeFile(std::string("        IKETCP_ENABLED=") + r.value + "\n")));
    Server_t s;
    g_sink.take();
    ASSERT_TRUE(s.load(&g_sink));
    EXPECT_EQ(s.IKE.IKETCP_ENABLED.get(), r.mode);
    const std::vector<std::string> reports = g_sink.take();
    if (r.report) {
      EXPECT_NE(std::find(reports.begin(), reports.end(), r.report), reports.end());
    }
    EXPECT_NE(s.serialize().find(std::string("        IKETCP_ENABLED=") + std::to_string(r.mode) + "\n"),
              std::string::npos);
  }

  Server_t fresh;
  EXPECT_EQ(fresh.IKE.IKE2_STATUS.get(), 3);
  EXPECT_EQ(fresh.IKE.IKETCP_PORT.get(), 4500);
  EXPECT_EQ(fresh.IKE.IKETCP_RECV_TIMEOUT.get(), 30u);
  EXPECT_EQ(fresh.IKE.IKETCP_IDLE_TIMEOUT.get(), 60u);
  EXPECT_TRUE(fresh.IKE.IKETCP_ESP.get());
  // The COOKIE secret lifetime is in the file only: 300 seconds by default, 0 keeps the first secret.
  EXPECT_EQ(fresh.IKE.COOKIE_SECRET_LIFETIME.get(), 300u);
  EXPECT_EQ(std::find(fresh.IKE.bridgeParams.begin(), fresh.IKE.bridgeParams.end(), &fresh.IKE.COOKIE_SECRET_LIFETIME),
            fresh.IKE.bridgeParams.end());
  const std::string text = fresh.serialize();
  EXPECT_NE(text.find("        IKE2_STATUS=IKE_STATUS_ENABLED\n"), std::string::npos);
  // Together and in this order, after CRL_TIMEOUT and inside the IKE group.
  const size_t crl = text.find("        CRL_TIMEOUT=0\n");
  const size_t tcp = text.find(
      "        IKETCP_PORT=4500\n        IKETCP_RECV_TIMEOUT=30\n"
      "        IKETCP_IDLE_TIMEOUT=60\n        IKETCP_ESP=1\n");
  const size_t log = text.find("    /LOG=\n");
  ASSERT_NE(crl, std::string::npos);
  ASSERT_NE(tcp, std::string::npos) << text;
  EXPECT_LT(crl, tcp);
  EXPECT_LT(tcp, log);

  // The golden file without the four keys: their defaults, and the IKE group reports four missing.
  std::string older = readFile(goldenPath());
  for (const char* key : {"IKETCP_PORT", "IKETCP_RECV_TIMEOUT", "IKETCP_IDLE_TIMEOUT", "IKETCP_ESP"}) {
    const size_t at = older.find(std::string("        ") + key + "=");
    ASSERT_NE(at, std::string::npos) << key;
    older.erase(at, older.find('\n', at) + 1 - at);
  }
  removeSettings();
  writeFile(settingsFilePath(), older);
  Server_t loaded;
  g_sink.take();
  ASSERT_TRUE(loaded.load(&g_sink));
  const std::vector<std::string> reports = g_sink.take();
  const std::string missing = "parametersMissing|4|" + std::to_string(loaded.IKE.iniParams.size()) + "|IKE";
  EXPECT_NE(std::find(reports.begin(), reports.end(), missing), reports.end()) << missing;
  EXPECT_EQ(loaded.IKE.IKETCP_PORT.get(), 4500);
  EXPECT_TRUE(loaded.IKE.IKETCP_ESP.get());
  EXPECT_EQ(loaded.IKE.IKE2_STATUS.get(), 3);
}

TEST(SettingsFile, NoFileAtAllKeepsDefaults) {
  removeSettings();
  Server_t s;
  EXPECT_FALSE(s.load(&g_sink));
  EXPECT_EQ(g_sink.take(), std::vector<std::string>{"fileLoadFailed||"});
  EXPECT_FALSE(s.isChanged());
  EXPECT_EQ(s.IKE.IKE_PORT.get(), 500);
}

// A file that did not load holds what the defaults stood in for: the first save over it keeps its bytes beside it,
// replacing an older copy, and says so; later saves and saves over a file that loaded leave the copy alone. A file
// that is there but cannot be opened is no missing file: the old XML form is not imported over it.
TEST(SettingsFile, AFileThatDidNotLoadIsKeptBeforeTheFirstSaveOverIt) {
  const std::string copy = settingsFilePath() + ".bad";
  const std::string xml = optstore_test::varDir() + "localsettings.xml";
  struct Case {
    const char* what;
    std::string file;
    bool loads;
  } const cases[] = {
      {"blank line before the root", crlf("\n" + ikeFile("        IKE_PORT=600\n")), false},
      {"cut inside a block", crlf("/ROOT=\n    /IKE=\n        IKE_PORT=702\n"), false},
      {"a file that loads", crlf(ikeFile("        IKE_PORT=600\n")), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    removeSettings();
    writeFile(settingsFilePath(), c.file);
    writeFile(copy, "an older copy");
    Server_t s;
    EXPECT_EQ(s.load(&g_sink), c.loads);
    g_sink.take();
    s.LOG.DESTINATION.set("10.9.9.9");
    std::string text;
    ASSERT_TRUE(s.save(&text));
    EXPECT_EQ(readFile(copy), c.loads ? "an older copy" : c.file);
    EXPECT_EQ(text, "file: " + settingsFilePath() + (c.loads ? "" : ", the file that did not load kept as " + copy));
    EXPECT_NE(readFile(settingsFilePath()).find("DESTINATION=10.9.9.9\r\n"), std::string::npos);
    s.LOG.DESTINATION.set("10.9.9.8");
    text.clear();
    ASSERT_TRUE(s.save(&text));
    EXPECT_EQ(readFile(copy), c.loads ? "an older copy" : c.file) << "kept once";
    EXPECT_EQ(text, "file: " + settingsFilePath());
  }

  removeSettings();
  ASSERT_EQ(symlink("localsettings.ini", settingsFilePath().c_str()), 0);  // opening it fails with ELOOP
  writeFile(xml, "<?xml version=\"1.0\"?>\n<LocalSettings/>\n");
  Server_t s;
  EXPECT_FALSE(s.load(&g_sink));
  EXPECT_EQ(g_sink.take(), std::vector<std::string>{"fileLoadFailed||"});
  EXPECT_EQ(access(xml.c_str(), F_OK), 0) << "imported over a file that is there";
  unlink(xml.c_str());
  removeSettings();
}

TEST(SettingsFile, BridgeValuesOutsideTheRulesAreRepairedByTheFile) {
  removeSettings();
  Server_t s;
  s.load(&g_sink);
  // Over the bridge a u32 above its maximum and an enumeration without variant are stored as sent.
  std::string payload;
  CommandStreamOut out(payload);
  out.writeU32(999);
  CommandStreamIn in(payload);
  ASSERT_TRUE(s.IKE.EXCHANGE_TIMEOUT.readValue(in));
  EXPECT_EQ(s.IKE.EXCHANGE_TIMEOUT.get(), 999u);
  s.IKE.NATT_POLICY.set(7);
  EXPECT_TRUE(s.isChanged());
  EXPECT_EQ(s.IKE.NATT_POLICY.get(), 1) << "comparing serialises, which repairs the enumeration";
  std::string text;
  ASSERT_TRUE(s.save(&text));
  EXPECT_NE(readFile(settingsFilePath()).find("EXCHANGE_TIMEOUT=999\r\n"), std::string::npos);
  Server_t again;
  ASSERT_TRUE(again.load(&g_sink));
  EXPECT_EQ(again.IKE.EXCHANGE_TIMEOUT.get(), 300u);
}

TEST(SettingsFile, AntiReplayWindowTravelsAsNumberAndIsWrittenByName) {
  removeSettings();
  Server_t s;
  s.IKE.IPSEC_ANTI_REPLAY_WINDOW.set(2048);
  std::string text;
  ASSERT_TRUE(s.save(&text));
  EXPECT_NE(readFile(settingsFilePath()).find("        IPSEC_ANTI_REPLAY_WINDOW=64*32\r\n"), std::string::npos);
  Server_t again;
  ASSERT_TRUE(again.load(&g_sink));
  EXPECT_EQ(again.IKE.IPSEC_ANTI_REPLAY_WINDOW.get(), 2048);
}

TEST(SettingsFile, FailedWriteReportsAndKeepsTheOldFile) {
  removeSettings();
  Server_t s;
  std::string text;
  ASSERT_TRUE(s.save(&text));
  const std::string before = readFile(settingsFilePath());
  // A folder in the temporary file's place makes every attempt fail.
  ASSERT_EQ(mkdir((settingsFilePath() + ".bak").c_str(), 0700), 0);
  s.IKE.IKE_PORT.set(900);
  text.clear();
  EXPECT_FALSE(s.save(&text));
  EXPECT_EQ(text.rfind("write failed: " + settingsFilePath() + ".bak, error: ", 0), 0u) << text;
  EXPECT_EQ(readFile(settingsFilePath()), before);
  rmdir((settingsFilePath() + ".bak").c_str());
  text.clear();
  EXPECT_TRUE(s.save(&text));
  EXPECT_NE(readFile(settingsFilePath()).find("IKE_PORT=900\r\n"), std::string::npos);
}

TEST(SettingsFile, SavesKilledMidwayNeverLeaveAPartialFile) {
  removeSettings();
  {
    Server_t s;
    std::string text;
    ASSERT_TRUE(s.save(&text));
  }
  const std::string tail = "end=\r\n";
  for (int round = 0; round < 12; ++round) {
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      Server_t s;
      for (uint32_t i = 1;; ++i) {
        s.IKE.DPD_IDLE_TIME.set(i % 600);
        s.LOG.DESTINATION.set(std::string(i % 4000, 'd'));
        std::string text;
        s.save(&text);
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5 + round * 7));
    kill(child, SIGKILL);
    int status = 0;
    waitpid(child, &status, 0);
    const std::string file = readFile(settingsFilePath());
    ASSERT_GE(file.size(), tail.size());
    EXPECT_EQ(file.compare(file.size() - tail.size(), tail.size(), tail), 0);
    Server_t check;
    EXPECT_TRUE(check.load(&g_sink));
    g_sink.take();
  }
}

// The sink given to a load is the caller's, often on its stack: reports go to it only while the load runs, and
// what was installed before is back afterwards.
TEST(SettingsFile, ALoadReportsToItsSinkOnlyWhileItRuns) {
  removeSettings();
  writeFile(settingsFilePath(), "/ROOT=\r\n    /IKE=\r\n        NOSUCH=1\r\n    /IKE\r\n/ROOT\r\n");
  RecordingSink before;
  setReportSink(&before);
  {
    RecordingSink during;
    Server_t s;
    s.load(&during);
    EXPECT_FALSE(during.take().empty()) << "the load reported nothing to its own sink";
    EXPECT_EQ(reportSink(), &before);
  }
  // A change reported now reaches the sink of before the load, not the one that has gone out of scope.
  reportSink()->valueChanged("KEY", "1", "2");
  EXPECT_EQ(before.take(), std::vector<std::string>{"valueChanged|KEY|1|2"});
  setReportSink(&g_sink);
  removeSettings();
}
