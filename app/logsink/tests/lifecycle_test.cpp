// The event log inside a daemon double: settings application, the driver's levels, backups and bridge module 14
// with front ends played by Python clients.
#include "event_log_fixture.h"
#include "syslog_collector.h"

#include "../src/log_file.h"
#include "../src/syslog_sender.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <regex>

#include <wire/hex.h>

using namespace logsink_test;
namespace fs = std::filesystem;

// Three kinds of record go into the file first: message 89, which spans several physical lines,
// the plain message 13, and message 14, whose argument holds a line feed and a made-up line. The
// client's hex dump is then compared with records rebuilt from the file text.
TEST_F(EventLogTest, Module14ServesTheLinesOfTheFileByteForByte) {
  add_log_message("SA-1", 89, 2u, "policy", "tunnel", "initiator", "rule 7");
  add_log_message(nullptr, 13, "1.0");
  TLogMessage(14).text("forged\n2026.01.01 00:00:00.000000\t\t\tERROR\tSYSTEM\tfake");
  const std::string text = waitForText("fake");
  ASSERT_TRUE(waitFor([] { return readFile(logPath()).find("fake") != std::string::npos; }));
  const std::string out = client({"lines"});
  const auto reply = splitLines(out);
  ASSERT_GE(reply.size(), 3u);
  // The count starts at index 6 of the first reply line. The n record lines follow at 1 to n, so
  // the two closing answers sit at 1 + n and 2 + n.
  const int n = std::stoi(reply[0].substr(6));
  // Lines of the file, a continuation line belonging to its message (the index of the writer).
  std::vector<std::string> fileLines;
  const std::regex start("^" + kRegexLine);
  for (const std::string& l : splitLines(text)) {
    // A line that matches the format opens a new record, any other is joined to the one before.
    // The empty check keeps back() from being called on an empty vector. The line feeds that
    // splitLines took off are put back because the served bytes include them.
    if (std::regex_search(l, start) || fileLines.empty())
      fileLines.push_back(l + "\n");
    else
      fileLines.back() += l + "\n";
  }
  ASSERT_EQ(n, static_cast<int>(fileLines.size()));
  for (int i = 0; i < n; ++i) {
    const std::string hex = wire::to_hex(fileLines[i]);
    EXPECT_EQ(reply[1 + i], "line 0 " + hex) << fileLines[i];
  }
  EXPECT_EQ(reply[1 + n], "past-end 0 0");
  EXPECT_EQ(reply[2 + n], "short 4");
  // The forged line feed is shown, not obeyed; the continuation of message 89 stays one line.
  EXPECT_NE(text.find("VPN service (forged\\n2026.01.01"), std::string::npos);
  EXPECT_NE(text.find("IKE\tIKEv2 SA created: \\\n\tCause:\tpolicy \\\n\tPurpose:\ttunnel"), std::string::npos);
  // The first read of a session is logged once (class 1 at level 2), and again for the next session.
  client({"lines"});
  const std::string after = waitForText("Read access to the event log, session: ", 2);
  // An exact count also fails on a third record, which would mean that a session logged more than
  // its first read.
  EXPECT_EQ(count(after, "Read access to the event log, session: "), 2);
  EXPECT_NE(after.find("[viewer] "), std::string::npos);
  EXPECT_NE(after.find(" user: "), std::string::npos);
}

TEST_F(EventLogTest, BackupNeedsAuthorisationAndNotifiesTheFrontEnds) {
  add_log_message(nullptr, 13, "1.0");
  waitForText("started normally");
  EXPECT_EQ(client({"backup-refused"}), "codes 5 4\n");
  // There is no event to wait for when nothing should happen, so the pause gives a wrongly
  // accepted backup time to appear.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_TRUE(backups().empty());

  char tmpl[] = "/tmp/logsink_receiver_XXXXXX";
  close(mkstemp(tmpl));
  const std::string receiverLog = tmpl;
  const pid_t receiver = spawn({python(), vt_test::bridgeClientScript(), "receiver", "1", "0", "", "0", receiverLog});
  // The receiver must be ready before the backup is asked for, or the notification could go out
  // before it listens and the wait for "req 25 8" would fail.
  ASSERT_TRUE(waitFor([&] { return readFile(receiverLog).find("ready 0") != std::string::npos; }));
  EXPECT_EQ(client({"backup"}), "code 0\n");
  EXPECT_TRUE(waitFor([] { return backups().size() == 1; }));
  EXPECT_TRUE(waitFor([&] { return readFile(receiverLog).find("req 25 8") != std::string::npos; }));
  stop(receiver);
  unlink(tmpl);
  const std::string fresh = waitForText("Event log was backed up to file");
  // The folder held no backup, so numbering starts at 0, written with ten digits. The notice of
  // the finished backup stands in the new file, while "Creating event log backup" is in the file
  // that was moved away.
  EXPECT_NE(fresh.find(logDir() + "bin_log_0000000000.bak"), std::string::npos);
  EXPECT_NE(readFile(logDir() + "bin_log_0000000000.bak").find("SYSTEM\tCreating event log backup"), std::string::npos);
}

TEST_F(EventLogTest, BackupWithTheFileSwitchedOffOpensRotatesAndClosesIt) {
  add_log_message(nullptr, 13, "1.0");
  waitForText("started normally");
  changeLog([](auto& log) { log.FILELOG_ON.set(false); });
  // The file must be seen closed before the backup is scheduled, so that the rotation really
  // starts from a closed file.
  ASSERT_TRUE(waitFor([] { return !elog::log_file_is_open(); }));
  onService([] { elog::schedule_backup(); });
  EXPECT_TRUE(waitFor([] { return backups().size() == 1; }));
  // Checked only after the backup exists: the file opened for the rotation has to be closed again,
  // and the setting itself must still be off.
  EXPECT_TRUE(waitFor([] { return !elog::log_file_is_open(); }));
  EXPECT_FALSE(ZOZIDUV::server.LOG.FILELOG_ON.get());
}

TEST_F(EventLogTest, LogLevelChangeThroughModule13WritesMessage25Once) {
  add_log_message(nullptr, 13, "1.0");
  waitForText("started normally");
  // The start may already have written message 25, so the test compares with a count taken
  // beforehand instead of expecting exactly one.
  const int before = count(readFile(logPath()), "Application log level");
  EXPECT_EQ(client({"set-log-level", "3"}), "code 0\n");
  waitForText("Application log level: VERBOSE", 1);
  // Leaves time for a second, unwanted message 25 to arrive before the records are counted.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  const std::string settled = readFile(logPath());
  EXPECT_EQ(count(settled, "Application log level"), before + 1) << settled;
  EXPECT_EQ(elog::global_log_level(), 3);
}

TEST_F(EventLogTest, VerboseModeWritesMessages26And27) {
  changeLog([](auto& log) { log.VERBOSE_MODE_ON.set(true); });
  std::string text = waitForText("Application log level: VERBOSE (verbose mode: on)");
  EXPECT_NE(text.find("SYSTEM\tVerbose logging mode is enabled"), std::string::npos);
  changeLog([](auto& log) { log.VERBOSE_MODE_ON.set(false); });
  text = waitForText("Application log level: DETAILS (verbose mode: off)");
  EXPECT_NE(text.find("Verbose logging mode is disabled. The default log level: DETAILS"), std::string::npos);
  // Command 1 writes the configured levels: with verbose mode on, LOG_LEVEL itself.
  changeLog([](auto& log) { log.VERBOSE_MODE_ON.set(true); });
  // The first switch-on already left one such record in the file, so the wait asks for two. With
  // one it would end at once on the old record.
  waitForText("(verbose mode: on)", 2);
  EXPECT_EQ(client({"levels"}), "code 0\n");  // after an administrator's login: the command writes into the log
  // No settings change in this test writes DETAILS together with "on": switching on gives VERBOSE
  // (on), switching off DETAILS (off). The record can therefore only come from the command.
  text = waitForText("Application log level: DETAILS (verbose mode: on)");
  EXPECT_NE(text.find("Application log level: DETAILS (verbose mode: on)"), std::string::npos);
}

TEST_F(EventLogTest, DriverLevelsFollowTheSettings) {
  KernelDouble& k = KernelDouble::instance();
  // Connected and cancelled within one turn of the service thread: the driver is never called.
  onService([] {
    elog::init_kernel(KernelDouble::callbacks());
    elog::fini_kernel();
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(1200));
  {
    // The block gives the lock back before the test connects the driver again and waits for its
    // levels.
    std::lock_guard<std::mutex> g(k.lock);
    EXPECT_TRUE(k.levels.empty() && k.verboses.empty());
  }
  onService([] { elog::init_kernel(KernelDouble::callbacks()); });
  std::string text = waitForText("Kernel log level: EVENTS (verbose mode: off)");
  EXPECT_NE(text.find("The default log level for kernel module is EVENTS"), std::string::npos);
  EXPECT_NE(text.find("Verbose logging mode is disabled for kernel module"), std::string::npos);
  {
    std::lock_guard<std::mutex> g(k.lock);
    EXPECT_EQ(k.levels, std::vector<int>{1});
    EXPECT_EQ(k.verboses, std::vector<int>{0});
  }
  // A refused level stays unknown and is tried again at the next application; message 25 still follows.
  k.fail = true;
  changeLog([](auto& log) { log.LOG_LEVEL_KERNEL.set(3); });
  // The first such record came from connecting the driver. Waiting for the second makes sure that
  // the refusal has happened before the double is told to accept again.
  waitForText("Application log level", 2);
  k.fail = false;
  changeLog([](auto& log) { log.VERBOSE_MODE_ON_KERNEL.set(true); });
  text = waitForText("Kernel log level: VERBOSE (verbose mode: on)");
  EXPECT_NE(text.find("Verbose logging mode is enabled for kernel module"), std::string::npos);
  std::lock_guard<std::mutex> g(k.lock);
  // 1 comes from connecting, the first 3 was refused and the second 3 is the retry. The verbose
  // flag was not refused, so it is passed again only when it changes, from 0 to 1.
  EXPECT_EQ(k.levels, (std::vector<int>{1, 3, 3}));
  EXPECT_EQ(k.verboses, (std::vector<int>{0, 1}));
}

TEST_F(EventLogTest, SettingsReconfigureTheFileAndSwitchLanguages) {
  changeLog([](auto& log) { log.LANGUAGE.set(1); });
  // The language must have taken effect before message 13 is added, since the test expects its
  // Russian text.
  ASSERT_TRUE(waitFor([] { return elog::catalogue_language() == elog::LANGUAGE_RUSSIAN; }));
  add_log_message(nullptr, 13, "1.0");
  waitForText("VPN сервис (1.0) стартовал успешно");
  changeLog([](auto& log) {
    log.BACKUP_DEPTH.set(1);
    log.MAX_LOG_SIZE.set(400);
    log.LANGUAGE.set(0);
  });
  ASSERT_TRUE(waitFor([] { return elog::catalogue_language() == elog::LANGUAGE_ENGLISH; }));
  // The time stamp alone takes 26 characters, so 20 lines hold more than 20 x 26 = 520 bytes and
  // must pass the limit of 400.
  for (int i = 0; i < 20; ++i) add_log_message(nullptr, 13, "1.0");
  EXPECT_TRUE(waitFor([] { return backups().size() == 1; }));  // depth 1: one backup at most
  std::this_thread::sleep_for(std::chrono::milliseconds(1200));
  EXPECT_EQ(backups().size(), 1u);
  // The 200 bytes above the limit are slack for a record that carries the file past it.
  EXPECT_LE(fs::file_size(logPath()), 400u + 200u);
}

TEST_F(EventLogTest, CommandsThatWriteIntoTheLogNeedALoginReadingDoesNotForRoot) {
  add_log_message(nullptr, 13, "1.0");
  const std::string before = waitForText("started normally");
  // The rows: command, what a session without a login gets (this process runs as root, who reads the log).
  const std::vector<std::pair<std::string, std::string>> rows = {
      {"0", "codes 5 4\n"}, {"1", "codes 5 4\n"}, {"2", "code 0\n"}, {"3", "code 0\n"}, {"4", "code 4\n"}};
  for (const auto& [command, expected] : rows) EXPECT_EQ(client({"try", command}), expected) << "command " << command;
  std::this_thread::sleep_for(std::chrono::milliseconds(1200));
  const std::string after = readFile(logPath());
  // Records written at the start are in both counts, so only a level record caused by one of the
  // commands makes them differ.
  EXPECT_EQ(count(after, "Application log level"), count(before, "Application log level")) << after;
  EXPECT_TRUE(backups().empty());
}

namespace {

// Frames of an octet-counted stream ("<length> <bytes>"); false when the stream does not split exactly.
bool octetFrames(const std::string& stream, std::vector<std::string>& frames) {
  // Example: in "5 hello2 ok" the first blank is at 1 and n is 5, so "hello" is taken and at
  // becomes 7. The next blank is at 8, n is 2, and at becomes 11, the size, so the result is true.
  // An empty stream gives true and no frames.
  size_t at = 0;
  while (at < stream.size()) {
    const size_t space = stream.find(' ', at);
    if (space == std::string::npos || space == at) return false;
    const size_t n = std::stoul(stream.substr(at, space - at));
    // A frame still incomplete, such as "5 hel", ends here with false. Frames found before it stay
    // in the vector, so the caller has to clear it.
    if (space + 1 + n > stream.size()) return false;
    frames.push_back(stream.substr(space + 1, n));
    at = space + 1 + n;
  }
  return true;
}

bool hasRawControl(const std::string& s) {
  // The bytes are taken as unsigned: with a signed char, bytes from 0x80 up would be negative and
  // count as below 0x20. TAB and line feed pass because the file format itself uses them.
  for (unsigned char c : s)
    if ((c < 0x20 && c != '\t' && c != '\n') || c == 0x7F) return true;
  // C2 9B is the UTF-8 form of U+009B, a control character that terminals may take as the start of
  // an escape sequence.
  return s.find("\xC2\x9B") != std::string::npos;
}

}  // namespace

TEST_F(EventLogTest, AHostileSessionNameIsOneEscapedRecordEverywhere) {
  // NUL splits a NUL-framed syslog record, ESC and DEL drive terminals, CR LF and TABs forge file lines.
  const std::string name = std::string("ev") + '\0' + "<14>Dec 13 00:00:00 host tunneld: forged\x1b[2J\x7f\r\n" +
                           "2026.01.01 00:00:00.000000\t\t\tERROR\tSYSTEM\tforged\xc2\x9b!";
  // The same name as it must appear everywhere: each control byte becomes visible text, for
  // example NUL the four characters \x00 and a TAB \x09. The brackets and the last blank are the
  // record's own, not part of the name.
  const std::string shown =
      "[ev\\x00<14>Dec 13 00:00:00 host tunneld: forged\\x1B[2J\\x7F\\r\\n"
      "2026.01.01 00:00:00.000000\\x09\\x09\\x09ERROR\\x09SYSTEM\\x09forged\\xC2\\x9B!] ";
  // A program argument ends at its first NUL, so the name is handed to the client in hex.
  const std::string nameHex = wire::to_hex(name);

  // snmptrapd takes a trap for every message 31.
  pid_t trapd = -1;
  char dir[] = "/tmp/logsink_hostile_XXXXXX";
  ASSERT_TRUE(mkdtemp(dir));
  const std::string trapOut = std::string(dir) + "/traps.txt";
  // Without an executable snmptrapd the trap checks are left out, and the syslog and file checks
  // still run.
  const bool withTraps = access("/usr/sbin/snmptrapd", X_OK) == 0;
  if (withTraps) {
    const uint16_t port = freePort(SOCK_DGRAM);
    std::ofstream(std::string(dir) + "/t.conf") << "authCommunity log hostile-test\n";
    ZOZIDUV::server.LOG.SNMP_COMMUNITY.set("hostile-test");
    ZOZIDUV::server.LOG.SNMP_ON.set(true);
    trapd = spawn({"/usr/sbin/snmptrapd", "-f", "-Lo", "-On", "-C", "-c", std::string(dir) + "/t.conf", "-M",
                   "/dev/null", "-p", std::string(dir) + "/pid", "udp:127.0.0.1:" + std::to_string(port)},
                  trapOut);
    // Traps travel by UDP, and one sent before the daemon listens would be lost, so its start
    // banner is awaited first.
    ASSERT_TRUE(waitFor([&] { return readFile(trapOut).find("NET-SNMP version") != std::string::npos; }, 10000));
    LPCFG::netpeer_t local, manager;
    local.ip = manager.ip = 0x7F000001;
    manager.port = port;
    ASSERT_TRUE(elog::SetSnmpParams(local, {manager}, {31}));
  }

  struct Row {
    const char* kind;
    int proto;
    bool counted;
  };
  // One row for each framing: a datagram per record, a TCP stream with a NUL after each record,
  // and a TCP stream with a length before each. 17 and 6 are the IP protocol numbers of UDP and
  // TCP.
  const Row rows[] = {{"udp", 17, false}, {"tcp", 6, false}, {"tcp", 6, true}};
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.kind) + (row.counted ? " octet-counted" : ""));
    const uint16_t port = freePort(row.proto == 17 ? SOCK_DGRAM : SOCK_STREAM);
    Collector collector(row.kind, port);
    ASSERT_TRUE(collector.ready());
    changeLog([&](auto& log) {
      log.SYSLOG_ON.set(true);
      log.DESTINATION.set("127.0.0.1:" + std::to_string(port));
      log.SYSLOG_PROTO.set(row.proto);
      log.SYSLOG_PUT_MSG_LEN.set(row.counted);
    });
    ASSERT_TRUE(waitFor([] { return elog::syslog_sender().connected(); }));
    EXPECT_EQ(client({"named", nameHex}), "code 0\n");
    std::vector<std::string> records;
    // The result is not checked here, since the count below fails if nothing arrived. The records
    // are rebuilt on each poll, so earlier tries are not counted twice.
    waitFor([&] {
      records.clear();
      if (row.proto == 17) {
        records = collector.datagrams();
      } else if (row.counted) {
        if (!octetFrames(collector.stream(), records)) records.clear();
      } else {
        const std::string stream = collector.stream();
        // A stream that does not end in NUL is still incomplete. The check also guarantees that
        // the search below finds an end for each record.
        if (stream.empty() || stream.back() != '\0') return false;
        for (size_t at = 0; at < stream.size();) {
          const size_t end = stream.find('\0', at);
          records.push_back(stream.substr(at, end - at));
          at = end + 1;
        }
      }
      return std::any_of(records.begin(), records.end(),
                         [](const std::string& r) { return r.find("forged") != std::string::npos; });
    });
    const auto forged = std::count_if(records.begin(), records.end(),
                                      [](const std::string& r) { return r.find("forged") != std::string::npos; });
    EXPECT_EQ(forged, 1);
    for (const std::string& r : records) {
      if (r.find("forged") == std::string::npos) continue;
      // Had the raw NUL ended the record, the piece with "forged" would start at "<14>" and lack
      // this text, although the count would still be 1.
      EXPECT_NE(r.find("Read access to the event log, session: "), std::string::npos) << r;
      EXPECT_NE(r.find(shown), std::string::npos) << r;
      EXPECT_FALSE(hasRawControl(r)) << r;
      // Needed besides hasRawControl, which lets line feeds pass.
      EXPECT_EQ(r.find('\n'), std::string::npos) << r;
    }
    changeLog([](auto& log) { log.SYSLOG_ON.set(false); });
  }

  // The file: three lines of message 31, each one line of the format holding the escaped name.
  const std::string text = waitForText(shown, 3);
  EXPECT_EQ(count(text, shown), 3) << text;
  EXPECT_FALSE(hasRawControl(text));
  const std::regex line("^" + kRegexLine);
  for (const std::string& l : splitLines(text)) EXPECT_TRUE(std::regex_search(l, line)) << l;
  {
    std::lock_guard<std::mutex> g(elog::log_file().lock());
    // The index counts records and splitLines physical lines. They agree only when no record spans
    // several lines, so a name that broke its line would show here.
    EXPECT_EQ(elog::log_file().published_count_locked(), splitLines(text).size());
  }

  if (withTraps) {
    // snmptrapd shows a backslash of a string as two. Each trap is one binding of one line.
    std::string trapShown;
    for (char c : shown) trapShown += c == '\\' ? std::string("\\\\") : std::string(1, c);
    EXPECT_TRUE(waitFor([&] { return count(readFile(trapOut), trapShown) == 3; }, 5000)) << readFile(trapOut);
    // The daemon is stopped before its output is read for the last time, so the text checked below
    // no longer grows.
    stop(trapd);
    const std::string traps = readFile(trapOut);
    for (const std::string& l : splitLines(traps)) {
      if (l.find("forged") != std::string::npos) {
        EXPECT_NE(l.find("= STRING: \""), std::string::npos) << l;
      }
    }
    // snmptrapd prints a string with unprintable bytes as Hex-STRING, so its absence shows that
    // the bindings were sent as plain text.
    EXPECT_EQ(traps.find("Hex-STRING"), std::string::npos) << traps;
    EXPECT_FALSE(hasRawControl(traps)) << traps;
    // The trap parameters and the settings belong to the whole process, so they are put back for
    // the tests that follow.
    elog::ClearSnmpParams();
    ZOZIDUV::server.LOG.SNMP_ON.set(false);
  }
  fs::remove_all(dir);
}
