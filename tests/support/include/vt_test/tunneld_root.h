// A private root for the daemon as a program: a copy of tunneld with its hash list and the default settings, the
// packet engine's stand-in, and the helpers the tests that run it share. Needs the build paths TUNNELD_PROGRAM and
// SIEVEDRV_DOUBLE.
#pragma once

#include <vt_test/exec_image.h>
#include <vt_test/python.h>
#include <vt_test/wait.h>
#include <cipherutil/hash_file_checker.h>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace tunneld_test {

namespace fs = std::filesystem;

// The interpreter by its path: a "python3" found first on the search path may be a version manager's shim, which
// spends about a second of shell scripts on every start.
inline const std::string kPython = vt_test::python().empty() ? "python3" : vt_test::python();

inline std::string readFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

inline size_t count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + 1)) ++n;
  return n;
}

struct RunResult {
  int status = -1;
  std::string out;
};

class Root {
public:
  Root() {
    char t[] = "/tmp/tunneld_test_XXXXXX";
    path = mkdtemp(t);
    // Traversable so that a client of another user reaches the bridge; every folder below is the daemon's.
    chmod(path.c_str(), 0755);
    bin = path + "/bin/";
    fs::create_directories(bin);
    fs::copy_file(TUNNELD_PROGRAM, bin + "tunneld");
    extra = bin + "extra.dat";
    std::ofstream(extra) << "listed data";
    writeHashList();
    fs::create_directories(path + "/var/lib/veltran");
    writeDefaultSettings();
    // The PAM service of administrator logins, as an installation has it; tests with accounts of their own
    // write another.
    fs::create_directories(path + "/etc/pam.d");
    fs::copy_file(std::string(VT_SOURCE_DIR) + "/daemon/tunneld/pam/tunneld", path + "/etc/pam.d/tunneld");
  }
  ~Root() {
    stop(SIGKILL);
    stopEngine();
    fs::remove_all(path);
  }

  // The packet engine's stand-in, which the daemon needs to start; serves until stopEngine.
  void startEngine() {
    if (enginePid > 0) return;
    std::vector<std::string> argv = {engineProgram};
    argv.insert(argv.end(), engineArgs.begin(), engineArgs.end());
    enginePid = spawn(argv, path + "/engine.out");
    const std::string device = path + "/run/veltran/dev/SIEVEDRV";
    // A sanitized program starts slowly on a loaded machine: the wait ends as soon as the device is there.
    EXPECT_TRUE(
        vt_test::waitUntil([&] { return fs::exists(device); }, std::chrono::seconds(30), std::chrono::milliseconds(10)))
        << readFile(path + "/engine.out");
  }
  void stopEngine() {
    if (enginePid <= 0) return;
    kill(enginePid, SIGTERM);
    waitpid(enginePid, nullptr, 0);
    enginePid = -1;
  }

  // The list line of the daemon's copy carries the built program's digest, computed once per build of it for all
  // the test processes (the program is tens of megabytes with the sanitizers: each hashing took a second).
  void writeHashList(const std::string& program = TUNNELD_PROGRAM) {
    std::ostringstream out;
    out << "[files]\n" << bin << "tunneld=" << programDigest(program) << "\n";
    HashFileChecker::ProcessFiles(nullptr, extra.c_str(), false, out);
    std::ofstream(bin + "filelist.hash") << out.str();
  }

  static std::string programDigest(const std::string& program = TUNNELD_PROGRAM) {
    if (programKey(program).empty()) return "";
    const std::string key = programKey(program) + " ";
    const std::string cache =
        std::string(VT_BINARY_DIR) + "/test-files/" + fs::path(program).filename().string() + ".digest";
    const std::string cached = readFile(cache);
    if (cached.rfind(key, 0) == 0) return cached.substr(key.size());
    std::ostringstream line;
    HashFileChecker::ProcessFiles(nullptr, program.c_str(), false, line);
    std::string digest = line.str();
    digest = digest.substr(digest.rfind('=') + 1);
    while (!digest.empty() && (digest.back() == '\n' || digest.back() == '\r')) digest.pop_back();
    writeCache(cache, key + digest);
    return digest;
  }

  // The settings file of a fresh installation, as "tunneld --write-default-settings" writes it (the same text in
  // every root): written by the program once per build of it for all the test processes and copied from then on,
  // since each sanitized start of the program took a second or more.
  void writeDefaultSettings() {
    const std::string file = path + "/var/lib/veltran/localsettings.ini";
    const std::string key = programKey() + "\n";
    const std::string cache = std::string(VT_BINARY_DIR) + "/test-files/tunneld.settings";
    const std::string cached = readFile(cache);
    if (key.size() > 1 && cached.rfind(key, 0) == 0) {
      std::ofstream(file, std::ios::binary | std::ios::trunc) << cached.substr(key.size());
      fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write);
      return;
    }
    const RunResult r = runTool({bin + "tunneld", "--write-default-settings"});
    EXPECT_EQ(r.status, 0) << r.out;
    if (r.status == 0 && key.size() > 1) writeCache(cache, key + readFile(file));
  }

  // Another build of the daemon (a test's far end) in place of the root's copy, with its hash list; the settings
  // stay the daemon's defaults.
  void useProgram(const std::string& program) {
    fs::copy_file(program, bin + "tunneld", fs::copy_options::overwrite_existing);
    writeHashList(program);
  }

  // Size and modification time of the built program, "" when it cannot be read.
  static std::string programKey(const std::string& program = TUNNELD_PROGRAM) {
    struct stat st {};
    if (stat(program.c_str(), &st) != 0) return "";
    return std::to_string(st.st_size) + " " + std::to_string(st.st_mtim.tv_sec) + "." +
           std::to_string(st.st_mtim.tv_nsec);
  }

  // Written whole under another name, then renamed: a reader sees the old file or the new one.
  static void writeCache(const std::string& cache, const std::string& text) {
    const std::string temporary = cache + "." + std::to_string(getpid());
    fs::create_directories(fs::path(cache).parent_path());
    std::ofstream(temporary, std::ios::binary | std::ios::trunc) << text;
    fs::rename(temporary, cache);
  }

  // Changes one setting line of the settings file.
  void setSetting(const std::string& key, const std::string& value) {
    const std::string file = path + "/var/lib/veltran/localsettings.ini";
    std::string text = readFile(file);
    const std::regex line("(^|\\n)(\\s*)" + key + "=[^\\r\\n]*");
    ASSERT_TRUE(std::regex_search(text, line)) << key;
    text = std::regex_replace(text, line, "$1$2" + key + "=" + value, std::regex_constants::format_first_only);
    std::ofstream(file, std::ios::binary | std::ios::trunc) << text;
  }

  std::map<std::string, std::string> env() const {
    std::map<std::string, std::string> e = extraEnv;
    e["VELTRAN_ROOT"] = path;
    // The crypto core's generator state of a non-root run stays in the private root too.
    e["XDG_DATA_HOME"] = path + "/user";
    return e;
  }

  // Runs a program to its end with the root's environment; stdout and stderr together.
  RunResult runTool(const std::vector<std::string>& argv) const {
    const std::string out = path + "/tool.out";
    const pid_t tool_pid = spawn(argv, out);
    RunResult r;
    waitpid(tool_pid, &r.status, 0);
    r.out = readFile(out);
    return r;
  }

  void start(const std::vector<std::string>& args = {"-f"}) {
    std::vector<std::string> argv = wrapper;
    argv.push_back(bin + "tunneld");
    argv.insert(argv.end(), args.begin(), args.end());
    if (withEngine) startEngine();
    // The log of an earlier run must not count as this run's start.
    fs::remove(path + "/var/log/veltran/tunneld_init.log");
    pid = spawn(argv, path + "/daemon.out");
  }

  // True once row 17 started (its line is the last "initializing" line); false when the daemon ended first.
  bool waitStarted(int seconds = 60) {
    for (int i = 0; i < seconds * 20; ++i) {
      // The state file is the last row's: written once every module has started.
      if (count(initLog(), "done\n") >= 11 && stateFile().size() == 4) return true;
      int status;
      if (waitpid(pid, &status, WNOHANG) == pid) {
        exitStatus = status;
        pid = -1;
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }

  int stop(int sig = SIGINT) {
    if (pid <= 0) return exitStatus;
    kill(pid, sig);
    return waitExit();
  }

  // Waits at most two minutes; a daemon that does not end by then has its threads' stacks written to the test's
  // output (gdb) and is killed, so a hang fails the test with its cause instead of stalling the run.
  int waitExit() {
    if (pid <= 0) return exitStatus;
    for (int i = 0; i < 1200; ++i) {
      if (waitpid(pid, &exitStatus, WNOHANG) == pid) {
        pid = -1;
        return exitStatus;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    const std::string stacks = path + "/hang-stacks.txt";
    const std::string command =
        "gdb -batch -nx -p " + std::to_string(pid) + " -ex 'thread apply all bt' > '" + stacks + "' 2>&1";
    if (std::system(command.c_str()) == -1) {
      // No gdb: the kill below still ends the wait.
    }
    ADD_FAILURE() << "the daemon did not end within two minutes; its threads:\n" << readFile(stacks);
    kill(pid, SIGKILL);
    waitpid(pid, &exitStatus, 0);
    pid = -1;
    return exitStatus;
  }

  // Runs a program in the background with the root's environment; the caller waits for it.
  pid_t launch(const std::vector<std::string>& argv, const std::string& out) const { return spawn(argv, out); }

  std::string initLog() const { return readFile(path + "/var/log/veltran/tunneld_init.log"); }
  std::string eventLog() const { return readFile(path + "/var/log/veltran/bin_log.txt"); }
  std::string stateFile() const { return readFile(path + "/var/lib/veltran/tunneld.state"); }
  std::string daemonOut() const { return readFile(path + "/daemon.out"); }

  std::string path, bin, extra;
  std::map<std::string, std::string> extraEnv;
  std::vector<std::string> wrapper;  // a program that runs the daemon (it must exec it in the same process)
  pid_t pid = -1;
  int exitStatus = -1;
  bool withEngine = true;
  std::string engineProgram = SIEVEDRV_DOUBLE;
  std::vector<std::string> engineArgs;
  pid_t enginePid = -1;

private:
  pid_t spawn(const std::vector<std::string>& argv, const std::string& out) const {
    std::map<std::string, std::optional<std::string>> changes;
    for (const auto& [k, v] : env()) changes[k] = v;
    const vt_test::ExecImage image(argv.at(0), argv, changes);
    const pid_t child = fork();
    if (child == 0) {
      const int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      dup2(fd, 1);
      dup2(fd, 2);
      image.exec();
    }
    return child;
  }
};

// The value of a JSON field as the Python clients print it (json.dumps order), up to the next ", \"" or "}".
inline std::string jsonField(const std::string& json, const std::string& name) {
  const std::string head = "\"" + name + "\": ";
  const size_t at = json.find(head);
  if (at == std::string::npos) return "<missing " + name + ">";
  const size_t from = at + head.size();
  int depth = 0;
  for (size_t i = from; i < json.size(); ++i) {
    const char c = json[i];
    if (c == '{' || c == '[') ++depth;
    if ((c == '}' || c == ']') && depth-- == 0) return json.substr(from, i - from);
    if (depth == 0 && c == ',' && json.compare(i, 3, ", \"") == 0) return json.substr(from, i - from);
  }
  return json.substr(from);
}

inline int exitCode(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : 1000 + WTERMSIG(status); }

constexpr char kSoftHsm[] = "/usr/lib/softhsm/libsofthsm2.so";

inline bool softTokenToolsMissing() {
  return access(kSoftHsm, R_OK) != 0 || system("command -v softhsm2-util pkcs11-tool openssl >/dev/null 2>&1") != 0 ||
         vt_test::python().empty();
}

inline const std::string kListenersClient = std::string(VT_SOURCE_DIR) + "/daemon/tunneld/tests/listeners_client.py";

// A SoftHSM2 store in the root with an empty token `label` (user PIN `pin`, security officer PIN 12345678), and the
// provider list naming the module with these extra lines.
inline void makeSoftToken(Root& root, const std::string& label, const std::string& pin,
                          const std::string& providerLines = "") {
  const std::string hsm = root.path + "/hsm";
  fs::create_directories(hsm + "/tokens");
  std::ofstream(hsm + "/softhsm2.conf") << "directories.tokendir = " << hsm
                                        << "/tokens\nobjectstore.backend = file\nlog.level = ERROR\n";
  root.extraEnv["SOFTHSM2_CONF"] = hsm + "/softhsm2.conf";
  const RunResult made =
      root.runTool({"softhsm2-util", "--init-token", "--free", "--label", label, "--so-pin", "12345678", "--pin", pin});
  ASSERT_EQ(exitCode(made.status), 0) << made.out;
  fs::create_directories(root.path + "/etc/veltran");
  std::ofstream(root.path + "/etc/veltran/pkcs11_providers.cfg")
      << "[PROVIDER]\r\nname=softhsm2\r\npath=" << kSoftHsm << "\r\n"
      << providerLines;
}

// The store above with the token "daemon" holding a key pair and its certificate. An extractable key may be
// exported.
inline void makeTokenWithPersonalCertificate(Root& root, const std::string& providerLines,
                                             const std::string& pin = "1234", bool extractable = false) {
  ASSERT_NO_FATAL_FAILURE(makeSoftToken(root, "daemon", pin, providerLines));
  const std::string hsm = root.path + "/hsm";
  const std::string tool = std::string("pkcs11-tool --module ") + kSoftHsm + " --login --pin '" + pin + "'";
  const RunResult made = root.runTool(
      {"sh", "-c",
       "set -e; cd " + hsm +
           "; openssl req -x509 -nodes -newkey rsa:2048 -keyout ca.key -out ca.pem -subj '/CN=Token Test CA' -days 30"
           " -addext basicConstraints=critical,CA:true"
           "; openssl req -x509 -nodes -newkey rsa:2048 -keyout leaf.key -out leaf.pem -CA ca.pem -CAkey ca.key"
           " -subj '/O=Test/CN=Token Test Leaf' -days 30 -addext basicConstraints=CA:false"
           "; openssl pkey -in leaf.key -outform DER -out leaf.key.der"
           "; openssl pkey -in leaf.key -pubout -outform DER -out leaf.pub.der"
           "; openssl x509 -in leaf.pem -outform DER -out leaf.der"
           "; " +
           tool + " --write-object leaf.key.der --type privkey --id 01" + (extractable ? " --extractable" : "") + "; " +
           tool +
           " --write-object leaf.pub.der --type pubkey --id 01"
           "; " +
           tool + " --write-object leaf.der --type cert --id 01"});
  ASSERT_EQ(exitCode(made.status), 0) << made.out;
}

}  // namespace tunneld_test
