// provtool as the administrator runs it: through a stand-in for the daemon's crypto plug-in listener (bridge module
// 7, answering from the configuration library in the test process), and in direct mode when no daemon answers.
// The database holds the tree's test user plug-in.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <bridge/ids.h>
#include <dirmap/dirmap.h>
#include <ipclink/server.h>
#include <provset/provset.h>
#include <vt_test/exec_image.h>
#include <vt_test/private_root.h>
#include <vt_test/wait.h>
#include <wire/bytes.h>

namespace fs = std::filesystem;

namespace {

// A file that cannot be opened gives an empty string, the same as an empty file, so missing output
// only shows in the checks on the text.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}
void write_file(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

struct ToolRun {
  // Starts at a value that neither an exit status (0 to 255) nor the -1 used for a signal can
  // equal, so an unfilled result matches no expected code.
  int code = -1000;
  std::string out, err;
};

// Runs the tool with the arguments; its exit status as the shell sees it.
ToolRun provtool(const std::vector<std::string>& args) {
  // Each run reuses these two files and the child empties them on opening, so runs must follow one
  // another and the text is copied out before the next.
  const std::string out = vt_test::privateRoot() + "/provtool.out", err = vt_test::privateRoot() + "/provtool.err";
  std::vector<std::string> argv{"provtool"};
  argv.insert(argv.end(), args.begin(), args.end());
  // Prepared before the fork: if the process has other threads, the child may call only
  // async-signal-safe functions until it executes the tool, which rules out building strings
  // there.
  const vt_test::ExecImage image(PROVTOOL_PROGRAM, argv, {{"LC_ALL", "C.UTF-8"}});
  const pid_t pid = fork();
  if (pid == 0) {
    const int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // A failed redirection ends the child with 126 instead of running the tool with its output
    // lost. _exit leaves the parent's copied stdio buffers and exit handlers alone.
    if (o < 0 || e < 0 || dup2(o, 1) < 0 || dup2(e, 2) < 0) _exit(126);
    image.exec();
  }
  int st = 0;
  // Waiting for the child's end comes before reading the files, so they hold the whole output.
  waitpid(pid, &st, 0);
  ToolRun r;
  r.code = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  r.out = read_file(out);
  r.err = read_file(err);
  return r;
}

// The four bytes are in the host's order; on a little-endian machine 18 becomes 12 00 00 00 in
// hex, the layout wire::load_le32 reads.
std::string u32(uint32_t v) { return std::string(reinterpret_cast<const char*>(&v), 4); }

// Stands in for the daemon's module 7 listener: commands 0 to 7 over the configuration library of this process.
class PluginListener : public CommandListener {
public:
  PluginListener() : CommandListener(MODULE_CRYPTO_PLUGINS) {}
  // Atomic, like the flag below, because a test switches it while the server is up and may be
  // calling handleCommand.
  std::atomic<bool> silent{false};
  std::atomic<bool> short_info{false};

  // A false return refuses the command and leaves the reply untouched: an unknown number, a
  // payload too short, or silence asked for by the test. On true the library has been called, and
  // its own success or failure travels as the number in the reply's first four bytes.
  bool handleCommand(BridgeSession*, uint32_t command, const std::string& payload, std::string& reply) override {
    // A silent daemon answers the information commands only.
    if (silent && command != 4 && command != 5) return false;
    // Copies the bytes out, which gives the library a terminated string. substr throws when the
    // start lies past the end, so each case checks the payload's size first.
    auto text = [&](size_t at, size_t n) { return payload.substr(at, n); };
    switch (command) {
      case 0:
      case 1: {
        if (payload.size() < 4) return false;
        const uint32_t n = wire::load_le32(reinterpret_cast<const uint8_t*>(payload.data()));
        // The length is widened to 64 bits before the sum: with n = 0xFFFFFFFF, 4 + n in 32 bits
        // would wrap to 3 and pass the check.
        if (payload.size() < 4 + uint64_t(n) + sizeof(ZPAlgRecord)) return false;
        const std::string name = text(4, n);
        ZPAlgRecord templ;
        // Copied rather than cast, because the record follows a name of any length and may be
        // unaligned: a name of 5 bytes puts it at offset 9.
        std::memcpy(&templ, payload.data() + 4 + n, sizeof templ);
        const int32_t r =
            command == 0 ? ZP_Conf_EnableAlg(name.c_str(), &templ) : ZP_Conf_DisableAlg(name.c_str(), &templ);
        // The record goes back whatever the result, so a change the library makes to it through
        // the pointer reaches the tool.
        reply = u32(uint32_t(r)) + std::string(reinterpret_cast<const char*>(&templ), sizeof templ);
        return true;
      }
      case 2:
      case 3: {
        // The whole payload is the name, without a length before it; c_str() supplies the
        // terminator, and the library sees the name up to the first zero byte.
        const int32_t r = command == 2 ? ZP_Conf_EnablePlugin(payload.c_str()) : ZP_Conf_DisablePlugin(payload.c_str());
        reply = u32(uint32_t(r));
        return true;
      }
      case 4: {
        if (payload.size() < 4) return false;
        ZPPluginRecord rec;
        const int32_t r =
            ZP_Conf_GetPluginInfo(wire::load_le32(reinterpret_cast<const uint8_t*>(payload.data())), &rec);
        reply = u32(uint32_t(r));
        // The record follows only a result of 1. With short_info the result still says 1 but just
        // 100 bytes of the record come after it, so the tool meets a truncated answer rather than
        // a refusal.
        if (r == 1) reply += std::string(reinterpret_cast<const char*>(&rec), short_info ? 100 : sizeof rec);
        return true;
      }
      case 5: {
        if (payload.size() < 8) return false;
        ZPAlgEntry e;
        const int32_t r = ZP_Conf_GetAlgInfo(wire::load_le32(reinterpret_cast<const uint8_t*>(payload.data())),
                                             wire::load_le32(reinterpret_cast<const uint8_t*>(payload.data()) + 4), &e);
        reply = u32(uint32_t(r));
        if (r == 1) reply += std::string(reinterpret_cast<const char*>(&e), sizeof e);
        return true;
      }
      case 6: {
        if (payload.size() < 4) return false;
        const uint32_t n = wire::load_le32(reinterpret_cast<const uint8_t*>(payload.data()));
        // Two texts, each behind its length: with n = 5 the second length lies at offset 9 and the
        // second text at 13. This check must pass before the second length is read, and the next
        // one before the second text is.
        if (payload.size() < 8 + uint64_t(n)) return false;
        const uint32_t m = wire::load_le32(reinterpret_cast<const uint8_t*>(payload.data()) + 4 + n);
        if (payload.size() < 8 + uint64_t(n) + m) return false;
        const std::string path = text(4, n), bin = text(8 + n, m);
        // An empty text is handed over as a null pointer, since the payload can express a path
        // left out only by a length of 0.
        reply = u32(uint32_t(ZP_Conf_InstallPlugin(path.empty() ? nullptr : path.c_str(),
                                                   bin.empty() ? nullptr : bin.c_str(), nullptr)));
        return true;
      }
      case 7: {
        if (payload.size() < 4) return false;
        const uint32_t n = wire::load_le32(reinterpret_cast<const uint8_t*>(payload.data()));
        if (payload.size() < 4 + uint64_t(n)) return false;
        // Zeroed first, because it is sent after the result even when the uninstall fails.
        uint32_t in_use = 0;
        const int32_t r = ZP_Conf_UninstallPlugin(text(4, n).c_str(), &in_use);
        reply = u32(uint32_t(r)) + u32(in_use);
        return true;
      }
      default:
        return false;
    }
  }
};

// Drops the log lines, so the library has a sink and the test's output stays readable.
void quiet_sink(const char*, int32_t, int32_t, const char*) {}

// Gives each test a fresh database and a description file for the test plug-in. The daemon's side
// runs only in tests that call start_daemon(); without that call the tool has to work on the files
// directly.
class Provtool : public ::testing::Test {
protected:
  void SetUp() override {
    // Must end with a slash, since file names are appended to it as they are.
    etc_ = systemEtcDir();
    fs::create_directories(etc_);
    // Files left by an earlier test would carry its state into this one; a file that is not there
    // is no error here.
    for (const char* f : {"zpm.cfg", "zpm.cfg.bak", "zpm.map"}) ::unlink((etc_ + f).c_str());
    write_file(etc_ + "testplug.cfg", std::string("[plg]\nName=testplug\nCompanyName=Test maker\nVersion=3.7\n"
                                                  "Date=31.01.2024\nAlgs=2\nActiveAlgs=2\nFlags=user, enable\n"
                                                  "Service=\nPath=") +
                                          PROVSET_TEST_PLUGIN + "\n");
  }
  // Runs after a failed ASSERT too, so the server and the library do not stay up into the next
  // test.
  void TearDown() override { stop_daemon(); }

  // The library and the listener are ready before the server starts, so the first command finds
  // both. running_ is set last: an ASSERT that fails here returns early, and stop_daemon() then
  // does nothing.
  void start_daemon() {
    ASSERT_EQ(ZP_Conf_InitLog(quiet_sink), 1);
    ASSERT_EQ(ZP_Conf_Init(3, 0, nullptr, 0), 1);
    AddCommandListener(&listener_);
    BridgeServerSide_init();
    running_ = true;
  }
  // Undoes the start in reverse: the server goes first, so no command arrives for a removed
  // listener or a closed library.
  void stop_daemon() {
    if (!running_) return;
    BridgeServerSide_finit();
    DelCommandListener(&listener_);
    ZP_Conf_Finit();
    running_ = false;
  }
  std::string description() const { return etc_ + "testplug.cfg"; }

  std::string etc_;
  PluginListener listener_;
  bool running_ = false;
};

const char* const kUsageStart = "\nusage: provtool [action <argument>] [options]\n";

// The steps share one database and depend on their order: the second install expects the warning
// with code 18 because the first succeeded, and the listing after the disable expects its effect.
TEST_F(Provtool, BridgeListPrintEnableDisableInstallRemove) {
  start_daemon();
  struct Step {
    std::vector<std::string> args;
    int code;
    // An empty list leaves only the exit status and the absence of direct access to be checked.
    std::vector<std::string> lines;  // each must appear in stdout
  } steps[] = {
      {{"-l"}, 0, {}},
      {{"-i", description()}, 0, {"Install plugin " + description() + " \t - [ok]\n"}},
      {{"-i", description()}, 0, {" \t - [warn]\n", "Warning: Already exist. code = 18\n"}},
      {{"-L"}, 0, {"testplug                        |\tuser,enable,rng not initialized\n"}},
      {{}, 0, {"testplug                        |\tuser,enable,rng not initialized\n"}},
      {{"-l", "x"}, 0, {kUsageStart}},
      {{"-p"},
       0,
       {"NamePlg      = testplug\n", "Version      = 3.7\n", "CompanyName  = Test maker\n", "CntAlg       = 2\n",
        std::string("PathPlg      = ") + PROVSET_TEST_PLUGIN + "\n"}},
      {{"-p", "-a"}, 0, {"Algorithms:\n"}},
      {{"-p", "test", "-a", "MGM"}, 0, {"Algorithms:\n"}},
      {{"-d", "testplug"}, 0, {"Disable plugin testplug                         \t - [ok]\n"}},
      {{"-l"}, 0, {"testplug                        |\tuser,disable\n"}},
      {{"-e", "testplug"}, 0, {"Enable plugin testplug                         \t - [ok]\n"}},
      {{"-r", "testplug", "-x", vt_test::privateRoot() + "/"}, 0, {"Remove plugin testplug"}},
      {{"-l"}, 0, {}},
      {{"-i"}, 0, {kUsageStart}},
  };
  for (const Step& s : steps) {
    const ToolRun r = provtool(s.args);
    std::string joined;
    for (const auto& a : s.args) joined += a + " ";
    EXPECT_EQ(r.code, s.code) << joined << "\n" << r.out << r.err;
    for (const auto& line : s.lines) EXPECT_NE(r.out.find(line), std::string::npos) << joined << "\n" << r.out;
    // Without this check a tool that fell back to direct access could pass the same steps without
    // using the listener.
    EXPECT_EQ(r.err.find("Using direct access"), std::string::npos) << joined;
  }
  // The last listing is empty; the backup holds the plug-in's line and one line per algorithm.
  EXPECT_EQ(provtool({"-l"}).out, "");
  const std::string backup = read_file(vt_test::privateRoot() + "/plgcfg_testplug.bak");
  EXPECT_EQ(backup.rfind("testplug ", 0), 0u) << backup;
  // One line for the plug-in and one for each of the 2 algorithms its description declares make 3
  // line ends.
  EXPECT_EQ(std::count(backup.begin(), backup.end(), '\n'), 3) << backup;
}

TEST_F(Provtool, AlgorithmsAreEnabledAndDisabledOneByOne) {
  start_daemon();
  ASSERT_EQ(provtool({"-i", description()}).code, 0);
  ToolRun r = provtool({"-d", "testplug", "-a"});
  EXPECT_EQ(r.code, 0) << r.out;
  EXPECT_NE(r.out.find("testplug:\n  disable alg "), std::string::npos) << r.out;
  r = provtool({"-p", "-a"});
  EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n') >= 2, true);
  EXPECT_NE(r.out.find(",disable"), std::string::npos) << r.out;
  r = provtool({"-e", "testplug", "-a"});
  EXPECT_EQ(r.code, 0) << r.out;
  EXPECT_NE(r.out.find("  enable alg "), std::string::npos) << r.out;
  // Enabled already: each change finds nothing to do (12), which is not reported as a success.
  r = provtool({"-e", "testplug", "-a"});
  // The library's result becomes the tool's exit status, so a script can tell this case from a
  // success.
  EXPECT_EQ(r.code, 12) << r.out;
  EXPECT_NE(r.out.find(" - [fail]\nError: "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find(". code = 12\n"), std::string::npos) << r.out;
  // The line end matters: "code = 12" also begins with "code = 1", but only a result of exactly 1,
  // the success value, would match here.
  EXPECT_EQ(r.out.find("code = 1\n"), std::string::npos) << r.out;
}

TEST_F(Provtool, SilentDaemonFailsWith255AndShortInfoEndsWithAnError) {
  start_daemon();
  ASSERT_EQ(provtool({"-i", description()}).code, 0);
  // Switched on only after the install, which is itself a command that a silent listener refuses.
  listener_.silent = true;
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"-i", description()}, {"-e", "testplug"}, {"-d", "testplug"}, {"-r", "testplug"}}) {
    const ToolRun r = provtool(args);
    // The shell sees the low 8 bits of an exit status, so a tool ending with -1 shows 255.
    EXPECT_EQ(r.code, 255) << r.out;
    EXPECT_NE(r.out.find(" \t - [fail]\nError: send command to tunneld failed\n"), std::string::npos) << r.out;
  }
  listener_.silent = false;
  // The listing stops at the first failing information call: the enable of a plug-in the daemon no longer answers.
  listener_.short_info = true;
  const ToolRun r = provtool({"-l"});
  // Only a nonzero code is asked for, so an end by a signal, which provtool() gives as -1, passes
  // as well.
  EXPECT_NE(r.code, 0);
  EXPECT_NE(r.err.find("CommandStreamError"), std::string::npos) << r.err;
  listener_.short_info = false;
}

// No listener is started, so each run works on the files the previous one left. The unknown log
// level is reported but does not stop the install, as the listing after it shows, and "test" is
// enough to select testplug.
TEST_F(Provtool, DirectModeWhenNoDaemonAnswers) {
  struct Step {
    std::vector<std::string> args;
    int code;
    std::string line;
  } steps[] = {
      {{"-i", description(), "-b", PROVSET_TEST_PLUGIN, "-loglevel", "verbose"},
       0,
       "\nBad log level name. Avaliable values: ERROR | NOTE | WARNING | DEBUG | DISABLE\n"},
      {{"-l"}, 0, "testplug                        |\tuser,enable,rng not initialized\n"},
      {{"-d", "test"}, 0, "Disable plugin testplug                         \t - [ok]\n"},
      {{"-p", "-a", "GOST"}, 0, "Algorithms:\n"},
      {{"-r", "", "-loglevel", "quiet"}, 0, "Remove plugin testplug"},
      {{"-l"}, 0, ""},
  };
  for (const Step& s : steps) {
    const ToolRun r = provtool(s.args);
    EXPECT_EQ(r.code, s.code) << r.out << r.err;
    EXPECT_NE(r.err.find("Using direct access\n"), std::string::npos) << r.err;
    // An empty line is found in any output, so the last step checks only the status and the direct
    // access message.
    EXPECT_NE(r.out.find(s.line), std::string::npos) << r.out;
  }
}

// A remove asked to keep a backup first must not remove the plug-in when the backup cannot be written, and must
// not end as a success.
TEST_F(Provtool, RemoveKeepsThePluginWhenItsBackupCannotBeWritten) {
  start_daemon();
  ASSERT_EQ(provtool({"-i", description()}).code, 0);
  const std::string missing = vt_test::privateRoot() + "/no-such-folder/";
  // If the folder existed, the backup could be written and the test would prove nothing.
  ASSERT_FALSE(fs::exists(missing));
  const ToolRun r = provtool({"-r", "testplug", "-x", missing});
  EXPECT_NE(r.code, 0) << r.out << r.err;
  EXPECT_FALSE(fs::exists(missing + "plgcfg_testplug.bak"));
  EXPECT_NE(provtool({"-l"}).out.find("testplug"), std::string::npos) << "the plug-in went without its backup";
}

TEST_F(Provtool, OptionsInTableOrder) {
  // -x after -loglevel is not matched: the remove runs with level debug and without a backup.
  start_daemon();
  ASSERT_EQ(provtool({"-i", description()}).code, 0);
  const std::string file = vt_test::privateRoot() + "/nobackup";
  ToolRun r = provtool({"-r", "x", "-loglevel", "debug", "-x", file});
  EXPECT_EQ(r.code, 0);
  EXPECT_FALSE(fs::exists(file));
  for (const auto& help : {"-h", "--help", "/?"}) {
    r = provtool({help});
    EXPECT_EQ(r.code, 0);
    // rfind with position 0 matches only at the very start, so nothing may be printed before the
    // usage text.
    EXPECT_EQ(r.out.rfind(kUsageStart, 0), 0u) << r.out;
  }
  // An unknown option is treated like a request for help: usage text and status 0.
  r = provtool({"-q"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out.rfind(kUsageStart, 0), 0u);
}

}  // namespace
