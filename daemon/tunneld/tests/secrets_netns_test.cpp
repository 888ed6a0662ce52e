// Secrets of the running daemon (root, network namespaces): after administrator logins, a saved and used token PIN,
// a tunnel authenticated by a preshared key read from the token and a key export, none of the passwords, PINs or
// keys is left anywhere in the daemon's memory or in its logs; and many wrong administrator logins at once of one
// caller take the time of the daemon's budget of failed tries.
#include "charon_psk.h"
#include <vt_test/tunneld_root.h>

#include <vt_test/staged_folder.h>
#include <vt_test/strongswan.h>
#include <vt_test/wait.h>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

using namespace tunneld_test;

namespace {

const std::string kSecretsClient = std::string(VT_SOURCE_DIR) + "/daemon/tunneld/tests/secrets_client.py";

// What is missing to run here (under CI a skip fails the program).
#define NEED(why)                              \
  do {                                         \
    const std::string need_ = (why);           \
    if (!need_.empty()) GTEST_SKIP() << need_; \
  } while (0)

// A text no other run and no other part of the system holds; long enough that a string keeps it on the heap.
std::string canary(const std::string& what) {
  std::random_device random;
  std::ostringstream out;
  out << "vt-canary-" << what << "-" << std::hex;
  for (int i = 0; i < 4; ++i) out << random();
  return out.str();
}

struct Hit {
  std::string what;
  uint64_t address = 0;
  std::string mapping;
  std::string context;  // the bytes around it, printable
};

std::string printable(const char* data, size_t size) {
  std::string out;
  for (size_t i = 0; i < size; ++i) {
    const unsigned char c = static_cast<unsigned char>(data[i]);
    out += c >= 0x20 && c < 0x7F ? static_cast<char>(c) : '.';
  }
  return out;
}

// Every writable mapping of the process (heap, stacks, anonymous memory, data of its libraries), whether in use or
// freed: a secret that was only freed is still found. Mappings above 16 GiB are the address sanitizer's shadow,
// which holds no bytes of the program. `reads` counts the bytes read.
std::vector<Hit> scanMemory(pid_t pid, const std::vector<std::pair<std::string, std::string>>& needles,
                            uint64_t& reads) {
  std::vector<Hit> hits;
  reads = 0;
  std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
  const int mem = open(("/proc/" + std::to_string(pid) + "/mem").c_str(), O_RDONLY | O_CLOEXEC);
  if (mem < 0) {
    ADD_FAILURE() << "cannot open the daemon's memory: " << std::strerror(errno);
    return hits;
  }
  size_t longest = 0;
  for (const auto& [what, text] : needles) longest = std::max(longest, text.size());
  constexpr uint64_t kChunk = 1u << 20;
  std::vector<char> buffer(kChunk + longest);
  std::string line;
  while (std::getline(maps, line)) {
    std::istringstream fields(line);
    std::string range, perms, offset, device, inode, name;
    fields >> range >> perms >> offset >> device >> inode;
    std::getline(fields >> std::ws, name);
    if (perms.size() < 2 || perms[1] != 'w') continue;
    const uint64_t begin = std::stoull(range.substr(0, range.find('-')), nullptr, 16);
    const uint64_t end = std::stoull(range.substr(range.find('-') + 1), nullptr, 16);
    if (end - begin > (uint64_t{16} << 30)) continue;
    for (uint64_t at = begin; at < end; at += kChunk) {
      // Each chunk overlaps the next by a needle's length, so a needle across the border is found.
      const uint64_t want = std::min<uint64_t>(end - at, kChunk + longest);
      const ssize_t got = pread(mem, buffer.data(), want, static_cast<off_t>(at));
      if (got <= 0) continue;  // a guard page or a mapping that went away meanwhile
      reads += static_cast<uint64_t>(got);
      for (const auto& [what, text] : needles) {
        const char* from = buffer.data();
        const char* stop = buffer.data() + got;
        while (from < stop) {
          const void* found = memmem(from, static_cast<size_t>(stop - from), text.data(), text.size());
          if (found == nullptr) break;
          const char* p = static_cast<const char*>(found);
          const uint64_t address = at + static_cast<uint64_t>(p - buffer.data());
          // A hit in the overlap is the next chunk's.
          if (p - buffer.data() < static_cast<ptrdiff_t>(kChunk) || at + kChunk >= end) {
            const char* lo = std::max<const char*>(buffer.data(), p - 32);
            const char* hi = std::min(stop, p + text.size() + 32);
            hits.push_back({what, address, name.empty() ? "[anonymous]" : name, printable(lo, hi - lo)});
          }
          from = p + 1;
        }
      }
    }
  }
  close(mem);
  return hits;
}

std::string describe(const std::vector<Hit>& hits) {
  std::ostringstream out;
  for (const Hit& h : hits)
    out << "  " << h.what << " at 0x" << std::hex << h.address << std::dec << " in " << h.mapping << ": " << h.context
        << "\n";
  return out.str();
}

// Every file below `folder` that holds one of the texts.
std::string filesHolding(const std::string& folder, const std::vector<std::pair<std::string, std::string>>& texts) {
  std::string found;
  std::error_code ec;
  for (const auto& entry : fs::recursive_directory_iterator(folder, ec)) {
    if (!entry.is_regular_file()) continue;
    const std::string content = readFile(entry.path());
    for (const auto& [what, text] : texts)
      if (content.find(text) != std::string::npos) found += "  " + what + " in " + entry.path().string() + "\n";
  }
  return found;
}

// An administrator account of the test's own: copies of the system's account files with the account added, which
// the daemon sees in a mount namespace of its own in place of the real ones (the system's files stay as they are).
struct Accounts {
  std::string user = "vtsecadm";
  std::string group = "vtsecadms";
  std::string passwd, shadow, groups;

  // The program and arguments that run the daemon with these files mounted.
  std::vector<std::string> wrapper() const {
    return {"unshare",
            "-m",
            "--propagation",
            "private",
            "sh",
            "-c",
            "mount --bind \"$1\" /etc/passwd && mount --bind \"$2\" /etc/shadow && mount --bind \"$3\" /etc/group "
            "&& shift 3 && exec \"$@\"",
            "sh",
            passwd,
            shadow,
            groups};
  }
};

void makeAccounts(Root& root, const std::string& password, Accounts& a) {
  const std::string dir = root.path + "/accounts";
  fs::create_directories(dir);
  fs::permissions(dir, fs::perms::owner_all);
  a.passwd = dir + "/passwd";
  a.shadow = dir + "/shadow";
  a.groups = dir + "/group";
  // The password's hash, made by openssl (the password goes there as an argument, never into a file).
  const RunResult hashed = root.runTool({"openssl", "passwd", "-6", password});
  ASSERT_EQ(exitCode(hashed.status), 0) << hashed.out;
  std::string hash = hashed.out;
  while (!hash.empty() && (hash.back() == '\n' || hash.back() == '\r')) hash.pop_back();
  ASSERT_EQ(hash.rfind("$6$", 0), 0u) << hash;
  std::ofstream(a.passwd) << readFile("/etc/passwd") << a.user << ":x:64201:64201::/nonexistent:/usr/sbin/nologin\n";
  std::ofstream(a.groups) << readFile("/etc/group") << a.user << ":x:64201:\n"
                          << a.group << ":x:64202:" << a.user << "\n";
  std::ofstream(a.shadow) << a.user << ":" << hash << ":19000:0:99999:7:::\n";
  fs::permissions(a.shadow, fs::perms::owner_read | fs::perms::owner_write);
}

// secrets_client.py with these arguments, from a staged copy beside the helpers it imports.
RunResult secretsClient(const Root& root, const std::vector<std::string>& args) {
  vt_test::StagedFolder staged;
  const std::string client = staged.add(kSecretsClient);
  staged.add(kListenersClient);
  staged.add(vt_test::bridgeClientScript());
  std::vector<std::string> command = {kPython, client};
  command.insert(command.end(), args.begin(), args.end());
  return root.runTool(command);
}

TEST(TunneldSecrets, NoSecretStaysInTheDaemonsMemoryOrLogs) {
  NEED(geteuid() == 0 ? "" : "needs root: network namespaces and the daemon's memory");
  NEED(softTokenToolsMissing() ? "softhsm2, opensc, openssl or python3 is not installed" : "");
  NEED(vt_test::strongswan::missing({"mount"}));
  const std::vector<std::pair<std::string, std::string>> secrets = {
      {"the token PIN", canary("pin")},
      {"a wrong token PIN", canary("wrong-pin")},
      {"the administrator's password", canary("admin-password")},
      {"a wrong administrator password", canary("wrong-password")},
      {"the preshared key", canary("psk")},
      {"the export password", canary("export-password")}};
  const std::string& pin = secrets[0].second;

  CharonPsk t;
  t.pin = pin;
  t.secret = secrets[4].second;
  t.pinSavedBeforeStart = false;  // the PIN is saved over the bridge below
  t.extractableKey = true;
  Accounts accounts;
  ASSERT_NO_FATAL_FAILURE(makeAccounts(t.root, secrets[2].second, accounts));
  t.inNamespace = accounts.wrapper();
  t.root.setSetting("ADMIN_GROUP", accounts.group);
  // The most the logs say.
  t.root.setSetting("LOG_LEVEL", "_LL_VERBOSE");
  t.root.setSetting("VERBOSE_MODE_ON", "1");
  ASSERT_NO_FATAL_FAILURE(t.setUp(false));

  // An administrator logs in, then types a wrong password; the token's PIN is given and saved.
  RunResult r = secretsClient(t.root, {"admin-logins", accounts.user, secrets[2].second, secrets[3].second});
  ASSERT_EQ(exitCode(r.status), 0) << r.out << t.root.daemonOut();
  r = secretsClient(t.root, {"token-pin", "daemon", pin});
  ASSERT_EQ(exitCode(r.status), 0) << r.out;

  // charon opens the IKE SA: the daemon reads the preshared key from the token.
  const auto listening = [&] {
    std::string out;
    t.ns.runIn(t.ns.a(), t.root.path, "ss -uanH", &out);
    return out.find("192.0.2.1:500") != std::string::npos;
  };
  ASSERT_TRUE(vt_test::waitUntil(listening, std::chrono::seconds(10), std::chrono::milliseconds(50)))
      << t.root.eventLog();
  t.charon->swanctl("--initiate --child c --timeout 8", nullptr, 10);
  std::string list;
  ASSERT_TRUE(t.established(list, std::chrono::seconds(10))) << list << t.charon->tail(40) << t.root.eventLog();

  // A wrong PIN ends the token's login; the export logs in again with the saved PIN.
  r = secretsClient(t.root, {"key-export", "daemon", secrets[1].second, secrets[5].second});
  EXPECT_EQ(exitCode(r.status), 0) << r.out << t.root.daemonOut();

  // A text the daemon does hold (its policy's peer name) must be found: the scan reads what it should.
  std::vector<std::pair<std::string, std::string>> needles = secrets;
  needles.push_back({"the policy's peer name", "id_remote = ipsecid( name_host = \"charon.vt\" )"});
  uint64_t reads = 0;
  const std::vector<Hit> hits = scanMemory(t.root.pid, needles, reads);
  std::vector<Hit> leaks;
  bool control = false;
  for (const Hit& h : hits) {
    if (h.what == needles.back().first)
      control = true;
    else
      leaks.push_back(h);
  }
  EXPECT_TRUE(control) << "the scan of " << reads << " bytes did not find the policy text";
  EXPECT_TRUE(leaks.empty()) << "secrets in the daemon's memory (" << reads << " bytes read):\n" << describe(leaks);
  t.stop();
  const std::string logged =
      filesHolding(t.root.path + "/var/log", secrets) + filesHolding(t.root.path + "/engine.out", secrets);
  EXPECT_EQ(logged, "");
  for (const auto& [what, text] : secrets) EXPECT_EQ(t.root.daemonOut().find(text), std::string::npos) << what;
  // The operations really ran: the logins, the saved PIN, the wrong PIN that ended the token's login and the second
  // login, which only the saved PIN could make.
  const std::string events = t.root.eventLog();
  for (const char* text :
       {"Administrator login: OK, name: 'vtsecadm'", "Permission denied. Login name: 'vtsecadm'",
        "User password for token saved in DB. Token: daemon", "Incorrect PIN for access in user mode on token: daemon"})
    EXPECT_NE(events.find(text), std::string::npos) << text << "\n" << events;
  EXPECT_GE(count(events, "Login in user mode on token: daemon"), 2u) << events;
}

// 61 sessions of one caller (more than all other users' sessions together may be) each try one wrong password of a
// name of its own at the same moment: the budget of the caller's sessions (10 at once, then one a second) makes the
// last answer wait some 51 seconds, where a delay per session would have answered all of them within a few.
TEST(TunneldSecrets, ParallelWrongLoginsTakeTheTimeOfTheBudget) {
  NEED(geteuid() == 0 ? "" : "needs root: more sessions than one other user may open");
  NEED(vt_test::python().empty() ? "python3 is not installed" : "");
  Root root;
  root.start();
  ASSERT_TRUE(root.waitStarted()) << root.daemonOut();
  const RunResult r = secretsClient(root, {"login-flood", "61", canary("flood-password")});
  EXPECT_EQ(exitCode(r.status), 0) << r.out;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(r.out, m, std::regex("\"seconds\": ([0-9.]+)"))) << r.out;
  const double seconds = std::stod(m[1].str());
  EXPECT_GE(seconds, 50.0) << r.out;
  EXPECT_EQ(exitCode(root.stop(SIGINT)), 0) << root.daemonOut();
  EXPECT_EQ(count(root.eventLog(), "Permission denied. Login name: 'vt-nobody-"), 61u);
}

}  // namespace
