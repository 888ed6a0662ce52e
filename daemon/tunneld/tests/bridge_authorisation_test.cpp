// Local users against the running daemon's command bridge. An ordinary user and a member of the administrators'
// group who has not logged in send every command of every module the daemon serves: the guarded ones are refused
// (code 5, then 4), the open ones are answered as root's are, and the policy in force and the filters stay as they
// were. A user's own policy is still switched on and off, and attached again, without an administrator; the policy
// state shows the policy's source only to administrators and to the user whose own policy it is. Each test runs the
// daemon in a private root and a network namespace of its own, its clients as real processes of the other users.
#include <bridge/command_stream.h>
#include <bridge/guarded_commands.h>
#include <bridge/user_budgets.h>
#include <textutil/textutil.h>
#include <vt_test/staged_folder.h>
#include <vt_test/wait.h>

#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <vt_test/tunneld_root.h>

using namespace tunneld_test;

namespace {

const std::string kListeners = std::string(VT_SOURCE_DIR) + "/daemon/tunneld/tests/listeners_client.py";
constexpr uint32_t kLast = 0xFFFFFFFFu;

// ---- Payloads ---------------------------------------------------------------------------------------------------

std::string u8(uint8_t v) { return std::string(1, static_cast<char>(v)); }
std::string u32(uint32_t v) {
  std::string p;
  CommandStreamOut(p).writeU32(v);
  return p;
}
std::string u64(uint64_t v) {
  std::string p;
  CommandStreamOut(p).writeU64(v);
  return p;
}
std::string lp(std::string_view text) {
  std::string p;
  CommandStreamOut(p).writeString(text);
  return p;
}

// Records that name nothing the daemon holds.
const std::string kToken = u64(7) + lp("none") + lp("") + lp("") + lp("") + u32(0);
const std::string kCert =
    lp("") + lp("") + lp("CN=none") + lp("") + u64(0) + u64(0) + u32(0) + u32(0) + u8(0) + u32(0) + u32(0) + u32(0);
const std::string kProvider = lp("/nonexistent/module.so") + lp("none") + lp("") + lp("") + lp("") + lp("") + u32(0) +
                              u8(0) + u8(0) + u8(0) + lp("");
const std::string kFilterKey = u64(0x7777) + u8(1) + std::string(7, '\0');

// A policy-source settings record (module 5 commands 4, 13 and 14): the defaults but source and file.
std::string settings(uint32_t source, const std::string& file = "") {
  return u32(source) + u32(2) + lp(file) + lp("") + u32(3) + u32(0) + u32(0) + u32(4) + lp("") + lp("") + lp("") +
         u32(10) + u32(0) + u32(0);
}

constexpr uint32_t kSourceDdp = 0, kSourceFile = 1, kSourcePxn = 3;
const char kOnOff[] = "'on/off' pressed";

// ---- The table ------------------------------------------------------------------------------------------------

enum class Answer {
  Refused,     // code 5 from the authoriser, then 4
  LikeRoot,    // answered, with the code root gets for the same request
  Fails,       // code 4: an unknown command, or a question the authoriser answers no
  Served,      // code 0
  NoListener,  // code 1: no module of that id
};

struct Row {
  uint32_t module;
  uint32_t command;
  std::string payload;
  Answer answer;
};

struct Known {
  uint32_t command;
  Answer answer;
  std::string payload;
};

// The module's known rows, and every other code of the spans (and 2^32-1) as an unknown command.
void module(std::vector<Row>& rows, uint32_t id, std::vector<std::pair<uint32_t, uint32_t>> spans,
            const std::vector<Known>& known) {
  spans.push_back({kLast, kLast});
  for (const auto& [first, last] : spans)
    for (uint64_t c = first; c <= last; ++c)
      if (std::none_of(known.begin(), known.end(), [&](const Known& k) { return k.command == c; }))
        rows.push_back({id, static_cast<uint32_t>(c), "", Answer::Fails});
  for (const Known& k : known) rows.push_back({id, k.command, k.payload, k.answer});
}

// Every module the daemon serves with its commands, as a caller who is neither root nor logged in as an
// administrator, whose user has settings of source 0 and no policy of its own in force. The guarded commands carry
// payloads that reach the authoriser's question.
std::vector<Row> everyCommand() {
  constexpr Answer R = Answer::Refused, L = Answer::LikeRoot, F = Answer::Fails, S = Answer::Served;
  std::vector<Row> rows;
  module(rows, MODULE_IKE, {{0, 20}},
         {{5, L, ""},
          {11, L, ""},
          {13, L, u64(0x1234)},
          {7, R, ""},
          {8, R, ""},
          {9, R, u64(1)},
          {10, R, u8(0)},
          {18, R, u64(1)}});
  module(rows, MODULE_IPSEC_SA, {{0, 21}, {0xDEBAF000u, 0xDEBAF002u}},
         {{5, L, ""},
          {6, L, ""},
          {10, L, ""},
          {14, L, ""},
          {16, L, u32(0x1FFFFFFF)},
          {20, L, ""},
          {7, R, ""},
          {8, R, ""},
          {9, R, u32(77)},
          {18, R, u32(77)},
          {19, R, u32(77)},
          {0xDEBAF001u, R, ""}});
  module(rows, MODULE_FILTER_DB, {{0, 7}},
         {{1, L, ""}, {2, L, kFilterKey}, {3, L, u32(1) + u32(1)}, {4, L, ""}, {5, L, ""}, {6, R, kFilterKey}});
  const std::string reason = lp("authorisation sweep");
  module(rows, MODULE_POLICY, {{0, 16}},
         {{2, L, ""},
          {3, L, ""},
          {4, R, settings(kSourceFile, "/tmp/none.lsp")},
          // Open: it posts the latest request again, which an administrator or a user's own switch made.
          {5, L, reason},
          {6, R, reason},
          {7, R, reason},
          {7, R, lp(kOnOff)},
          {7, R, lp(kOnOff) + lp("a policy text of the caller's own")},
          {8, L, ""},
          {9, L, ""},
          {10, R, lp("") + lp("attach to tunneld")},
          {10, R, lp("") + lp(kOnOff)},
          {10, R, lp("") + lp("user switched on")},
          {10, R, lp("") + reason},
          {10, S, lp("nobody-logged-in") + lp("attach to tunneld")},
          {11, L, ""},
          {12, L, lp("")},
          {13, L, lp("")},
          {13, R, lp("root")},
          {13, R, lp("") + settings(kSourceDdp)},
          {14, R, lp("") + settings(kSourceDdp)},
          {15, L, ""}});
  module(rows, MODULE_TOKENS, {{0, 22}},
         {{0, L, ""},
          {1, L, ""},
          {12, L, kToken},
          {13, L, lp("RSA") + u32(32)},
          {13, R, lp("RSA")},
          {14, L, ""},
          {16, L, kProvider + u64(1)},
          {17, L, kProvider},
          {18, L, kProvider + u32(0) + u8(1)},
          {19, L, ""},
          {20, L, u32(0) + u32(0) + lp("f") + lp("m")},
          {21, L, kToken},
          {2, R, kToken + lp("1234") + u8(0)},
          {3, R, kToken},
          {4, R, kToken + lp("label") + lp("so") + lp("user") + u8(0)},
          {5, R, kToken + lp("old") + lp("new") + u8(0) + u8(0)},
          {6, R, kProvider},
          {7, R, kProvider},
          {8, R, kProvider},
          {15, R, kToken + lp("seed")}});
  module(rows, MODULE_CRYPTO_PLUGINS, {{0, 9}},
         {{4, L, u32(0)},
          {5, L, u32(0) + u32(0)},
          {8, L, ""},
          {0, R, lp("x") + std::string(156, '\0')},
          {1, R, lp("x") + std::string(156, '\0')},
          {2, R, "x"},
          {3, R, "x"},
          {6, R, lp("/nonexistent/plugin.so") + lp("")},
          {7, R, lp("x")}});
  const std::string exportPrefix = kToken + kCert + u32(0) + lp("pw") + u8(0);
  module(rows, MODULE_CERTIFICATES, {{0, 20}},
         {{0, L, u32(0)},
          {4, L, lp("not a certificate") + lp("pw")},
          {7, L, exportPrefix + u8(0)},
          {8, L, kToken},
          {10, L, ""},
          {13, L, ""},
          {15, L, kToken + kCert},
          {16, L, kToken + kCert},
          {17, L, kToken + kCert + u32(0)},
          {18, L, u8(1)},
          {19, L, u32(0)},
          {1, R, lp("<request/>")},
          {2, R, lp("not a file")},
          {3, R, kToken + kCert},
          {5, R, kToken},
          {6, R, kToken},
          {7, R, exportPrefix + u8(1)},
          {9, R, kToken},
          {11, R, kToken + lp("psk") + lp("value")},
          {12, R, kToken + lp("psk")},
          {14, R, kToken}});
  module(rows, MODULE_NET_INTERFACES, {{0, 3}, {999, 1001}}, {{0, L, ""}, {1, L, ""}, {2, L, ""}, {1000, L, ""}});
  module(rows, MODULE_LOCAL_SETTINGS, {{0, 3}}, {{1, L, lp("IKE")}, {0, R, lp("IKE")}, {2, R, ""}});
  // Reading the event log is for root and its readers' group only: all four ask the authoriser.
  module(rows, MODULE_EVENT_LOG, {{0, 4}}, {{0, R, ""}, {1, R, ""}, {2, R, ""}, {3, R, u32(0)}});
  std::vector<Known> service;
  for (uint32_t c = 0; c <= 18; ++c) service.push_back({c, L, ""});
  for (uint32_t c = 21; c <= 27; ++c) service.push_back({c, L, ""});
  module(rows, MODULE_SNMP_SERVICE, {{0, 29}}, service);
  module(rows, MODULE_SNMP_IKE, {{17, 20}, {111, 114}, {169, 171}},
         {{19, L, ""},
          {20, L, ""},
          {111, L, ""},
          {112, L, ""},
          {113, L, u32(kLast)},
          {114, L, u32(kLast)},
          {169, L, u32(kLast)},
          {170, L, u32(kLast)}});
  std::vector<Known> filters{{39, L, ""}, {40, L, ""}, {41, L, ""}};
  for (uint32_t c = 31; c <= 38; ++c) filters.push_back({c, L, u32(kLast)});
  module(rows, MODULE_SNMP_FILTER_DB, {{29, 42}}, filters);
  std::vector<Known> sas{{301, L, ""}, {302, L, ""}, {303, L, ""}, {304, L, ""}};
  for (uint32_t c = 279; c <= 300; ++c) sas.push_back({c, L, u32(0)});
  module(rows, MODULE_SNMP_IPSEC, {{277, 306}}, sas);
  // The authoriser's own questions answer no; a login with a wrong password answers u32 0.
  module(rows, MODULE_ADMIN_AUTH, {{0, 3}},
         {{0, F, u32(MODULE_POLICY) + u32(6)}, {1, F, u32(MODULE_POLICY) + u32(6)}, {2, S, lp("root") + lp("wrong")}});
  module(rows, MODULE_SMARTCARD_LOGON, {{0, 5}},
         {{0, L, ""},
          {1, L, ""},
          {2, R, lp("root") + lp("1234") + u8(0)},
          {3, R, lp("root")},
          {4, R, u8(0) + lp("root") + lp("1") + lp("2")}});
  module(rows, MODULE_PRODUCT_INFO, {{0, 3}}, {{0, L, ""}, {1, L, ""}});
  module(rows, MODULE_EVENT_MANAGER_STATS, {{0, 3}}, {{0, L, ""}});
  // The HTTP proxy's monitor only reads: its list and an item request are open to every session.
  module(rows, MODULE_HTTP_PROXY, {{0, 3}}, {{1, L, ""}, {2, L, u64(1)}});
  // The update service answers its status to every session.
  module(rows, MODULE_UPDATE, {{0, 7}}, {{6, L, u64(0)}});
  // Every other module id up to 64, and some far ones, has no listener.
  const std::vector<uint32_t> served = {2, 3, 4, 5, 6, 7, 8, 11, 12, 13, 14, 15, 16, 17, 18, 21, 30, 31, 33};
  for (uint32_t m = 1; m <= 64; ++m)
    if (std::find(served.begin(), served.end(), m) == served.end()) rows.push_back({m, 0, "", Answer::NoListener});
  for (uint32_t m : {9998u, 10000u, 0x7FFFFFFFu, 0x80000000u, kLast}) rows.push_back({m, 0, "", Answer::NoListener});
  return rows;
}

std::string hex(const std::string& bytes) {
  std::string out;
  hex_append_upper(bytes.data(), bytes.size(), out, 0);
  return out;
}

std::string describe(const Row& row) {
  return std::to_string(row.module) + "/" + std::to_string(row.command) + " " + hex(row.payload);
}

std::string activeField(const std::string& info, const std::string& field) {
  return jsonField(jsonField(info, "active"), field);
}

// ---- The daemon and its clients -------------------------------------------------------------------------------

struct Answered {
  int code = -1;
  std::string reply;  // upper-case hexadecimal
  double ms = 0;      // when the request was sent, from the sweep's first
  bool ok() const { return code == 0 && reply.rfind("01", 0) == 0; }
};

bool onCi() {
  const char* ci = std::getenv("CI");
  return ci && std::string(ci) == "true";
}

std::string missingTools() {
  for (const char* tool : {"setpriv", "unshare", "useradd", "groupadd", "userdel", "groupdel"}) {
    const std::string probe = std::string("command -v ") + tool + " > /dev/null 2>&1";
    if (std::system(probe.c_str()) != 0) return std::string("needs ") + tool;
  }
  if (!fs::exists("/usr/bin/python3")) return "needs /usr/bin/python3";
  return "";
}

// A throwaway account and group for the test's run, the account a member of the group (not its primary group).
class ThrowawayAccount {
public:
  ThrowawayAccount() : group("vtadm" + std::to_string(getpid())), user("vtusr" + std::to_string(getpid())) {
    created_ = run("groupadd " + group) && run("useradd -M -N -s /usr/sbin/nologin -G " + group + " " + user);
    if (const passwd* pw = created_ ? getpwnam(user.c_str()) : nullptr) {
      uid = pw->pw_uid;
      gid = pw->pw_gid;
    }
  }
  ~ThrowawayAccount() {
    run("userdel " + user);
    run("groupdel " + group);
  }
  bool ready() const { return created_ && uid != 0; }
  std::vector<std::string> runAs() const {
    return {"setpriv", "--reuid=" + std::to_string(uid), "--regid=" + std::to_string(gid), "--init-groups"};
  }

  const std::string group, user;
  uid_t uid = 0;
  gid_t gid = 0;

private:
  static bool run(const std::string& command) { return std::system((command + " > /dev/null 2>&1").c_str()) == 0; }
  bool created_ = false;
};

const std::vector<std::string> kAsNobody = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
const std::vector<std::string> kAsDaemon = {"setpriv", "--reuid=1", "--regid=1", "--clear-groups"};
const std::vector<std::string> kAsRoot = {};

class BridgeAuthorisation : public ::testing::Test {
protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to run clients as other users";
    if (const std::string why = missingTools(); !why.empty()) {
      if (onCi()) FAIL() << why;
      GTEST_SKIP() << why;
    }
    client_ = staged_.add(kListeners);
    staged_.add(vt_test::bridgeClientScript());
    // A stable filter list: no link of the host comes and goes under the daemon.
    root_.wrapper = {"unshare", "-n"};
    systemPolicy_ = writePolicy("auth-system.lsp", "system policy", "127.0.0.2");
    userPolicy_ = writePolicy("auth-user.lsp", "own policy", "127.0.0.3");
  }

  void TearDown() override {
    if (holder_ > 0) {
      kill(holder_, SIGTERM);
      waitpid(holder_, nullptr, 0);
    }
    stopLoops();
  }

  // Clients of the user that send the request again and again on a session each, until stopLoops.
  void startLoops(const std::vector<std::string>& user, int clients, uint32_t module, uint32_t command,
                  const std::string& payload) {
    for (int i = 0; i < clients; ++i) {
      std::vector<std::string> argv = user;
      argv.insert(argv.end(),
                  {"/usr/bin/python3", client_, "loop", std::to_string(module), std::to_string(command), hex(payload)});
      const std::string out = root_.path + "/loop" + std::to_string(loops_.size()) + ".out";
      loops_.push_back(root_.launch(argv, out));
      ASSERT_TRUE(vt_test::waitUntil([&] { return readFile(out) == "ready\n"; }, std::chrono::seconds(60),
                                     std::chrono::milliseconds(20)))
          << readFile(out);
    }
  }
  void stopLoops() {
    for (pid_t p : loops_) {
      if (p <= 0) continue;  // a failed fork: -1 would signal every process
      kill(p, SIGTERM);
      waitpid(p, nullptr, 0);
    }
    loops_.clear();
  }

  // Activation requests the log names with this user's session and reason.
  size_t posted(const std::string& user, const std::string& reason) const {
    std::istringstream lines(root_.eventLog());
    size_t n = 0;
    for (std::string line; std::getline(lines, line);)
      if (line.find("Initiated by: ") != std::string::npos && line.ends_with("user: " + user + " - " + reason)) ++n;
    return n;
  }

  std::string writePolicy(const std::string& name, const std::string& title, const std::string& peer) {
    const std::string path = root_.path + "/" + name;
    std::ofstream(path) << "# encoding: UTF-8\n"
                           "header header(title=\""
                        << title
                        << "\")\n"
                           "auth_ike_key auth_1 ( secret = k1 )\n"
                           "rule_isakmp ike_1 ( remote = ikepeer(ip = "
                        << peer
                        << ") keyman = ( auth_mm = auth_1 transforms = params_ike( cipher = AES-CBC-256 prf = "
                           "SHA1-HMAC group = DH-MODP-2048 ) ) )\n"
                           "proto_esp esp_1( transforms = params_esp( cipher = AES-CBC-256 integrity = SHA1-HMAC96 ))\n"
                           "rule_ipsec ipsec_1 ( tunnels = ( remote = (ip = "
                        << peer
                        << ") ) keyman = ike_1 bundles = (esp_1) )\n"
                           "filter filt_1 ( rules = (ipsec_1) )\n";
    return path;
  }

  void start() {
    root_.start();
    ASSERT_TRUE(root_.waitStarted()) << root_.daemonOut();
  }

  RunResult as(const std::vector<std::string>& user, const std::vector<std::string>& args) const {
    std::vector<std::string> argv = user;
    argv.push_back("/usr/bin/python3");
    argv.push_back(client_);
    argv.insert(argv.end(), args.begin(), args.end());
    return root_.runTool(argv);
  }

  // The rows on one session of the user, in order.
  std::vector<Answered> sweep(const std::vector<std::string>& user, const std::vector<Row>& rows) {
    const std::string file = staged_.path() + "/rows" + std::to_string(++sweeps_);
    {
      std::ofstream out(file);
      for (const Row& r : rows) out << r.module << " " << r.command << " " << hex(r.payload) << "\n";
    }
    fs::permissions(file, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
    const RunResult r = as(user, {"sweep", file});
    std::vector<Answered> answers;
    std::istringstream lines(r.out);
    for (std::string line; std::getline(lines, line);) {
      std::istringstream fields(line);
      Answered a;
      if (fields >> a.code) {
        fields >> a.reply >> a.ms;
        if (a.reply == "-") a.reply.clear();
        std::transform(a.reply.begin(), a.reply.end(), a.reply.begin(), ::toupper);
        answers.push_back(a);
      }
    }
    EXPECT_EQ(answers.size(), rows.size()) << r.out;
    answers.resize(rows.size());
    return answers;
  }

  Answered one(const std::vector<std::string>& user, uint32_t module, uint32_t command, const std::string& payload) {
    return sweep(user, {{module, command, payload, Answer::Served}}).front();
  }

  std::string policyInfo(const std::vector<std::string>& user = kAsRoot) const { return as(user, {"policy-info"}).out; }

  // The policy in force as root sees it: the active record, its title, hash and result (not when it was loaded,
  // nor whether from the stored copy: re-posting the latest request renews those).
  std::string inForce() const {
    const std::string info = policyInfo();
    const std::string state = jsonField(info, "state");
    return jsonField(info, "active") + " " + jsonField(state, "title") + " " + jsonField(state, "hash") + " " +
           jsonField(state, "result");
  }

  // Waits until no activation is pending or running.
  bool idle() const {
    return vt_test::waitUntil([&] { return jsonField(jsonField(policyInfo(), "state"), "flags").ends_with(", 0]"); },
                              std::chrono::seconds(60), std::chrono::milliseconds(100));
  }

  void activateSystemPolicy() {
    ASSERT_TRUE(one(kAsRoot, MODULE_POLICY, 4, settings(kSourceFile, systemPolicy_)).ok());
    const Answered a = one(kAsRoot, MODULE_POLICY, 7, lp("activate pressed") + lp(readFile(systemPolicy_)));
    ASSERT_TRUE(a.ok()) << a.code << " " << a.reply << "\n" << root_.eventLog();
    ASSERT_EQ(activeField(policyInfo(), "kind"), "2");
  }

  // nobody's own user policy from the file, first switched on by root (its stored copy does not exist yet), with
  // a session of nobody's held open so that nobody stays logged in.
  void activateNobodysPolicy() {
    ASSERT_TRUE(one(kAsRoot, MODULE_POLICY, 14, lp("nobody") + settings(kSourceFile, userPolicy_)).ok());
    std::vector<std::string> argv = kAsNobody;
    argv.insert(argv.end(), {"/usr/bin/python3", client_, "hold"});
    const std::string out = root_.path + "/holder.out";
    holder_ = root_.launch(argv, out);
    ASSERT_TRUE(vt_test::waitUntil([&] { return readFile(out) == "ready\n"; }, std::chrono::seconds(60),
                                   std::chrono::milliseconds(50)))
        << readFile(out);
    const Answered a =
        one(kAsRoot, MODULE_POLICY, 10, lp("nobody") + lp("activate pressed") + lp(readFile(userPolicy_)));
    ASSERT_TRUE(a.ok()) << a.code << " " << a.reply << "\n" << root_.eventLog();
    const std::string info = policyInfo();
    ASSERT_EQ(activeField(info, "kind"), "5") << info;
    ASSERT_EQ(activeField(info, "user"), "\"nobody\"") << info;
  }

  // The answers of a session of a group member that logged in and keeps asking, after `revoke` (a command with the
  // user's and the group's names for %u and %g) ran: refused from then on.
  void keptLogin(const std::string& revoke);

  Root root_;
  vt_test::StagedFolder staged_;
  std::string client_, systemPolicy_, userPolicy_;
  pid_t holder_ = -1;
  std::vector<pid_t> loops_;
  int sweeps_ = 0;
};

double secondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Every row as nobody and as an unlogged member of the administrators' group, in three states: a system policy
// file in force; the settings back at their defaults (source 0) with that file policy still in force; the driver's
// default policy by an administrator's command with the settings naming the file. Users have settings of source 0.
TEST_F(BridgeAuthorisation, EveryCommandAsAnOrdinaryUserAndAGroupMemberWithoutALogin) {
  ThrowawayAccount member;
  ASSERT_TRUE(member.ready()) << "groupadd or useradd failed";
  root_.setSetting("ADMIN_GROUP", member.group);
  // The smart-card logon's user question waits this long for a token.
  root_.setSetting("WAIT_TOKEN_TIMEOUT", "0");
  // The private root's PAM configuration: no password logs in.
  fs::create_directories(root_.path + "/etc/pam.d");
  std::ofstream(root_.path + "/etc/pam.d/tunneld") << "auth required pam_deny.so\naccount required pam_deny.so\n";
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_TRUE(one(kAsRoot, MODULE_POLICY, 14, lp("*") + settings(kSourceDdp)).ok());
  ASSERT_NO_FATAL_FAILURE(activateSystemPolicy());

  const std::vector<Row> rows = everyCommand();
  // Every command of the table of guarded commands that always asks is among the refused rows.
  for (const bridge::GuardedCommand& g : bridge::kGuardedCommands) {
    if (g.when != bridge::GuardWhen::Always) continue;
    EXPECT_TRUE(std::any_of(rows.begin(), rows.end(),
                            [&](const Row& r) {
                              return r.module == static_cast<uint32_t>(g.module) && r.command == g.command &&
                                     r.answer == Answer::Refused;
                            }))
        << g.module << "/" << g.command;
  }
  std::vector<Row> open;
  for (const Row& r : rows)
    if (r.answer == Answer::LikeRoot) open.push_back(r);

  const auto sweepState = [&](const char* state) {
    SCOPED_TRACE(state);
    ASSERT_TRUE(idle());
    const std::string policyBefore = inForce();
    const std::string filtersBefore = as(kAsRoot, {"filters"}).out;
    // Each sweep re-posts the latest request (module 5 command 5): the next starts once it has run.
    const std::vector<Answered> nobody = sweep(kAsNobody, rows);
    ASSERT_TRUE(idle());
    const std::vector<Answered> unlogged = sweep(member.runAs(), rows);
    ASSERT_TRUE(idle());
    const std::vector<Answered> asRoot = sweep(kAsRoot, open);
    for (const auto& [who, answers] : {std::pair{"nobody", &nobody}, std::pair{"group member", &unlogged}}) {
      size_t nextOpen = 0;
      for (size_t i = 0; i < rows.size(); ++i) {
        const Row& row = rows[i];
        const int code = (*answers)[i].code;
        const std::string what = std::string(who) + " " + describe(row) + " -> " + (*answers)[i].reply;
        switch (row.answer) {
          case Answer::Refused:
            EXPECT_EQ(code, 5) << what;
            break;
          case Answer::LikeRoot:
            EXPECT_NE(code, 5) << what;
            EXPECT_EQ(code, asRoot[nextOpen++].code) << what;
            break;
          case Answer::Fails:
            EXPECT_EQ(code, 4) << what;
            break;
          case Answer::Served:
            EXPECT_EQ(code, 0) << what;
            break;
          case Answer::NoListener:
            EXPECT_EQ(code, 1) << what;
            break;
        }
      }
    }
    ASSERT_TRUE(idle());
    EXPECT_EQ(inForce(), policyBefore);
    EXPECT_EQ(as(kAsRoot, {"filters"}).out, filtersBefore);
  };

  sweepState("a system policy file in force");
  ASSERT_EQ(activeField(policyInfo(), "kind"), "2");
  ASSERT_TRUE(one(kAsRoot, MODULE_POLICY, 4, settings(kSourceDdp)).ok());
  sweepState("default settings, the file policy in force");
  ASSERT_EQ(activeField(policyInfo(), "kind"), "2");
  ASSERT_TRUE(one(kAsRoot, MODULE_POLICY, 4, settings(kSourceFile, systemPolicy_)).ok());
  ASSERT_EQ(one(kAsRoot, MODULE_POLICY, 6, lp("lock down")).code, 0);
  ASSERT_TRUE(idle());
  ASSERT_EQ(activeField(policyInfo(), "kind"), "0");
  sweepState("the driver's default policy, the settings naming the file");
  ASSERT_EQ(activeField(policyInfo(), "kind"), "0");

  // The only activation requests of theirs that the log names are re-posts of the latest request.
  const std::string events = root_.eventLog();
  for (const std::string& user : {std::string("nobody"), member.user}) {
    std::istringstream lines(events);
    for (std::string line; std::getline(lines, line);) {
      if (line.find("Initiated by: ") == std::string::npos || line.find("user: " + user + " - ") == std::string::npos)
        continue;
      EXPECT_TRUE(line.ends_with(" - authorisation sweep")) << line;
    }
  }
  EXPECT_EQ(exitCode(root_.stop(SIGINT)), 0) << root_.daemonOut();
}

// The front end's switch of a user's own policy: attaching it again, switching it off to the system policy and on
// again need no administrator; with the system policy in force, with another user attached, with settings of
// source 0 or with a policy text of the caller's own they do.
TEST_F(BridgeAuthorisation, TheOwnUserPolicySwitchesWithoutAnAdministrator) {
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_NO_FATAL_FAILURE(activateSystemPolicy());
  ASSERT_NO_FATAL_FAILURE(activateNobodysPolicy());
  const auto kind = [&] { return activeField(policyInfo(), "kind"); };
  const auto attached = [&] { return one(kAsRoot, MODULE_POLICY, 15, "").reply; };
  const std::string none = hex(lp("")), nobody = hex(lp("nobody"));
  const std::string userText = readFile(userPolicy_);

  Answered a = one(kAsNobody, MODULE_POLICY, 10, lp("") + lp("attach to tunneld"));
  EXPECT_TRUE(a.ok()) << a.code << " " << a.reply;
  ASSERT_TRUE(idle());
  EXPECT_EQ(kind(), "5");
  // Another user's switch, or a text of nobody's own, needs an administrator.
  EXPECT_EQ(one(kAsDaemon, MODULE_POLICY, 7, lp(kOnOff)).code, 5);
  EXPECT_EQ(one(kAsNobody, MODULE_POLICY, 7, lp(kOnOff) + lp("a policy text of nobody's own")).code, 5);
  EXPECT_EQ(kind(), "5");
  a = one(kAsNobody, MODULE_POLICY, 7, lp(kOnOff));
  EXPECT_TRUE(a.ok()) << a.code << " " << a.reply;
  EXPECT_EQ(kind(), "2");
  EXPECT_EQ(attached(), none);
  // With the system policy in force the switch is no user's.
  EXPECT_EQ(one(kAsNobody, MODULE_POLICY, 7, lp(kOnOff)).code, 5);
  // Attached, but the policy in force still the system's (the user's request was malformed).
  ASSERT_TRUE(one(kAsRoot, MODULE_POLICY, 14, lp("nobody") + settings(kSourcePxn)).ok());
  a = one(kAsNobody, MODULE_POLICY, 10, lp("") + lp("attach to tunneld"));
  EXPECT_EQ(a.code, 0);
  EXPECT_EQ(a.reply, "00" + hex(lp("Request malformed")));
  EXPECT_EQ(attached(), nobody);
  EXPECT_EQ(one(kAsNobody, MODULE_POLICY, 7, lp(kOnOff)).code, 5);
  // Settings without a user policy make it a system activation.
  ASSERT_TRUE(one(kAsRoot, MODULE_POLICY, 14, lp("nobody") + settings(kSourceDdp)).ok());
  EXPECT_EQ(one(kAsNobody, MODULE_POLICY, 10, lp("") + lp("attach to tunneld")).code, 5);
  EXPECT_EQ(kind(), "2");

  ASSERT_TRUE(one(kAsRoot, MODULE_POLICY, 14, lp("nobody") + settings(kSourceFile, userPolicy_)).ok());
  a = one(kAsNobody, MODULE_POLICY, 10, lp("") + lp(kOnOff));
  EXPECT_TRUE(a.ok()) << a.code << " " << a.reply;
  EXPECT_EQ(kind(), "5");
  // The file's unchanged text is the stored policy; another text is not.
  a = one(kAsNobody, MODULE_POLICY, 10, lp("") + lp("user switched on") + lp(userText));
  EXPECT_EQ(a.code, 0);
  EXPECT_TRUE(a.ok() || a.reply == "01" + hex(lp("Request cancelled. The same is already being processed"))) << a.reply;
  EXPECT_EQ(one(kAsNobody, MODULE_POLICY, 10, lp("") + lp("user switched on") + lp(userText + "\n")).code, 5);
  ASSERT_TRUE(idle());
  const std::string info = policyInfo();
  EXPECT_EQ(activeField(info, "kind"), "5") << info;
  EXPECT_EQ(activeField(info, "user"), "\"nobody\"") << info;
  EXPECT_EQ(exitCode(root_.stop(SIGINT)), 0) << root_.daemonOut();
}

// Module 5 command 2: root sees the policy files; nobody sees none of the system policy's, but its own user
// policy's; another user sees none of nobody's. Everything else of the state is the same for all.
TEST_F(BridgeAuthorisation, ThePolicyStateHidesTheSourceFromOrdinaryUsers) {
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_NO_FATAL_FAILURE(activateSystemPolicy());
  ASSERT_TRUE(idle());
  const auto rest = [](const std::string& info) {
    return activeField(info, "kind") + activeField(info, "ddp") + jsonField(info, "state");
  };
  std::string byRoot = policyInfo(), byNobody = policyInfo(kAsNobody);
  const std::string systemFile = "\"" + systemPolicy_ + "\"";
  EXPECT_EQ(activeField(byRoot, "file"), systemFile) << byRoot;
  EXPECT_EQ(jsonField(jsonField(byRoot, "latest"), "file"), systemFile) << byRoot;
  EXPECT_EQ(activeField(byNobody, "file"), "\"\"") << byNobody;
  EXPECT_EQ(jsonField(jsonField(byNobody, "latest"), "file"), "\"\"") << byNobody;
  EXPECT_EQ(rest(byNobody), rest(byRoot));
  // The policy's text (its stored copy is root's) likewise: root reads it, nobody an empty text.
  const std::string systemText = hex(readFile(systemPolicy_));
  EXPECT_EQ(one(kAsRoot, MODULE_POLICY, 9, "").reply, systemText);
  Answered viewed = one(kAsNobody, MODULE_POLICY, 9, "");
  EXPECT_EQ(viewed.code, 0);
  EXPECT_EQ(viewed.reply, "");

  ASSERT_NO_FATAL_FAILURE(activateNobodysPolicy());
  ASSERT_TRUE(idle());
  byRoot = policyInfo();
  byNobody = policyInfo(kAsNobody);
  const std::string byDaemon = policyInfo(kAsDaemon);
  const std::string userFile = "\"" + userPolicy_ + "\"";
  EXPECT_EQ(activeField(byRoot, "file"), userFile) << byRoot;
  EXPECT_EQ(activeField(byRoot, "user"), "\"nobody\"") << byRoot;
  EXPECT_EQ(activeField(byNobody, "file"), userFile) << byNobody;
  EXPECT_EQ(activeField(byNobody, "user"), "\"\"") << byNobody;
  EXPECT_EQ(jsonField(jsonField(byNobody, "latest"), "file"), userFile) << byNobody;
  EXPECT_EQ(activeField(byDaemon, "file"), "\"\"") << byDaemon;
  EXPECT_EQ(activeField(byDaemon, "user"), "\"nobody\"") << byDaemon;
  EXPECT_EQ(rest(byNobody), rest(byRoot));
  EXPECT_EQ(rest(byDaemon), rest(byRoot));
  // nobody's own policy is nobody's to read; another user's it is not.
  const std::string userText = hex(readFile(userPolicy_));
  EXPECT_EQ(one(kAsRoot, MODULE_POLICY, 9, "").reply, userText);
  EXPECT_EQ(one(kAsNobody, MODULE_POLICY, 9, "").reply, userText);
  viewed = one(kAsDaemon, MODULE_POLICY, 9, "");
  EXPECT_EQ(viewed.code, 0);
  EXPECT_EQ(viewed.reply, "");
  EXPECT_EQ(exitCode(root_.stop(SIGINT)), 0) << root_.daemonOut();
}

// Module 5 command 5 clears every SA each time it is taken. A thousand calls of nobody in a row are all answered as
// before, but no more of them are taken than nobody's budget allows; the refusals are logged with nobody's uid, a few
// records and then one summary. Root's calls right after the flood are each taken at once.
TEST_F(BridgeAuthorisation, ActivationsOfAnOrdinaryUserKeepToItsBudgetAndRootsDoNot) {
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_NO_FATAL_FAILURE(activateSystemPolicy());
  ASSERT_TRUE(idle());
  const auto floodStart = std::chrono::steady_clock::now();
  const std::vector<Answered> answers =
      sweep(kAsNobody, std::vector<Row>(1000, {MODULE_POLICY, 5, lp("flood"), Answer::Served}));
  const double floodSeconds = secondsSince(floodStart);
  EXPECT_LT(floodSeconds, 10.0);
  EXPECT_TRUE(std::all_of(answers.begin(), answers.end(), [](const Answered& a) { return a.code == 0; }));
  ASSERT_TRUE(idle());
  for (int i = 0; i < 3; ++i) {
    const auto rootStart = std::chrono::steady_clock::now();
    EXPECT_EQ(one(kAsRoot, MODULE_POLICY, 5, lp("by root")).code, 0);
    EXPECT_LT(secondsSince(rootStart), 2.0);
    ASSERT_TRUE(idle());
  }
  // The log is complete once the daemon has stopped.
  EXPECT_EQ(exitCode(root_.stop(SIGINT)), 0) << root_.daemonOut();
  // Five at once and one more per fifteen seconds; a request already pending takes none of them.
  const size_t taken = posted("nobody", "flood");
  EXPECT_GE(taken, 1u);
  EXPECT_LE(taken, 5u + static_cast<size_t>(floodSeconds / 15));
  EXPECT_EQ(posted("root", "by root"), 3u);
  const std::string events = root_.eventLog();
  const size_t logged =
      count(events,
            "Request refused: command 5/5, reason: the user's limit of such requests is reached, user: "
            "nobody (uid 65534)");
  EXPECT_GE(logged, 1u) << events;
  EXPECT_LE(logged, 12u);
  EXPECT_NE(events.find("refused requests of user nobody (uid 65534) have not been logged"), std::string::npos);
}

// The smart-card logon's user question may wait seconds for a token. Three sessions of nobody asking it in a loop
// leave root's own question as quick as ever.
TEST_F(BridgeAuthorisation, SmartCardLookupsOfAnOrdinaryUserLeaveRootsQuestionQuick) {
  root_.setSetting("WAIT_TOKEN_TIMEOUT", "3");
  ASSERT_NO_FATAL_FAILURE(start());
  // No payload: the greeter's question, which waits for a token.
  ASSERT_NO_FATAL_FAILURE(startLoops(kAsNobody, 3, MODULE_SMARTCARD_LOGON, 1, ""));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  for (int i = 0; i < 3; ++i) {
    const auto rootStart = std::chrono::steady_clock::now();
    const Answered a = one(kAsRoot, MODULE_SMARTCARD_LOGON, 1, u8(0));
    EXPECT_EQ(a.code, 0);
    EXPECT_EQ(a.reply.substr(0, 2), "04") << "no token";
    EXPECT_LT(secondsSince(rootStart), 2.0) << "call " << i;
  }
  stopLoops();
  EXPECT_EQ(exitCode(root_.stop(SIGINT)), 0) << root_.daemonOut();
  EXPECT_NE(root_.eventLog().find("Request refused: command 31/1, reason: "), std::string::npos);
}

// Every command a user may send without a login, as a flood of one session of nobody's: the first requests of each
// are answered as ever, then the budget of nobody's for that command refuses the rest with code 4 (a few pass as it
// fills again); root's same flood right after is answered in full and no slower. The refusals are logged with
// nobody's uid within their share, the rest summed up.
TEST_F(BridgeAuthorisation, EachCommandEveryUserMaySendIsLimitedPerUserButRootsAreNot) {
  ASSERT_NO_FATAL_FAILURE(start());
  // The burst and refill period of each kind of budget (daemon/tunneld/src/caller_limits.cpp), and requests past
  // the burst.
  const auto burst = [](bridge::RequestCost cost) { return cost == bridge::RequestCost::Walk ? 100u : 20u; };
  const auto periodMs = [](bridge::RequestCost cost) { return cost == bridge::RequestCost::Walk ? 10.0 : 200.0; };
  constexpr size_t kPast = 30;
  // A row per budgeted command: the sweep's payloads, and the event log's reads that nobody is refused anyway.
  std::vector<Row> table;
  for (Row r : everyCommand()) {
    const bool known = std::any_of(table.begin(), table.end(),
                                   [&](const Row& t) { return t.module == r.module && t.command == r.command; });
    const bool answered = r.answer == Answer::LikeRoot || r.answer == Answer::Refused;
    if (answered && !known && bridge::findBudgetedCommand(r.module, r.command)) table.push_back(r);
  }
  // Every budgeted command is in the table but the authoriser's own questions, whose answer to nobody is 4 anyway.
  for (const bridge::BudgetedCommands& b : bridge::kBudgetedCommands)
    for (uint32_t c = b.first; c <= b.last && b.module != MODULE_ADMIN_AUTH; ++c)
      EXPECT_TRUE(
          std::any_of(table.begin(), table.end(),
                      [&](const Row& r) { return r.module == static_cast<uint32_t>(b.module) && r.command == c; }))
          << b.module << "/" << c;

  std::vector<Row> flood;
  for (const Row& r : table)
    flood.insert(flood.end(), burst(bridge::findBudgetedCommand(r.module, r.command)->cost) + kPast, r);
  auto t = std::chrono::steady_clock::now();
  const std::vector<Answered> nobody = sweep(kAsNobody, flood);
  const double nobodySeconds = secondsSince(t);
  t = std::chrono::steady_clock::now();
  const std::vector<Answered> byRoot = sweep(kAsRoot, flood);
  const double rootSeconds = secondsSince(t);
  // Root's requests all do their work where most of nobody's are refused at once, and a loaded machine stretches
  // either sweep: the bound only catches root being held back like nobody (a wait per request would add seconds).
  EXPECT_LT(rootSeconds, 4 * nobodySeconds + 5.0);

  size_t at = 0;
  std::set<uint32_t> shown;
  for (const Row& r : table) {
    const uint32_t n = burst(bridge::findBudgetedCommand(r.module, r.command)->cost);
    const int first = nobody[at].code, rootFirst = byRoot[at].code;
    const std::string what = describe(r) + " -> " + std::to_string(first) + " " + nobody[at].reply;
    // A refusal is told from the usual answer unless that is code 4 already (the statistics of an engine that
    // keeps none, handles that name nothing).
    if (first == 4) {
      at += n + kPast;
      continue;
    }
    shown.insert(r.module);
    size_t refused = 0;
    const double startMs = nobody[at].ms;
    for (size_t i = 0; i < n + kPast; ++i, ++at) {
      if (i < n) {
        EXPECT_EQ(nobody[at].code, first) << what << " request " << i;
      } else if (nobody[at].code == 4) {
        ++refused;
      }
      EXPECT_EQ(byRoot[at].code, rootFirst) << describe(r) << " root's request " << i;
    }
    // Past the burst only what the budget gained meanwhile is served: on a busy machine the requests take long
    // enough for a fast budget to refill.
    const double spentMs = nobody[at - 1].ms - startMs;
    const double gained = spentMs / periodMs(bridge::findBudgetedCommand(r.module, r.command)->cost) + 1;
    EXPECT_LE(double(kPast - refused), gained) << what << " (" << spentMs << " ms)";
    if (gained < kPast / 2.0) {
      EXPECT_GE(refused, kPast / 2) << what;
    }
  }
  // Each listener shows its budgets on some of its commands.
  for (const Row& r : table) EXPECT_TRUE(shown.count(r.module)) << r.module;
  EXPECT_EQ(exitCode(root_.stop(SIGINT)), 0) << root_.daemonOut();
  const std::string events = root_.eventLog();
  const size_t logged = count(events, "reason: the user's limit of such requests is reached, user: nobody (uid 65534)");
  EXPECT_GE(logged, 1u) << events;
  EXPECT_LE(logged, 12u);
  EXPECT_NE(events.find("refused requests of user nobody (uid 65534) have not been logged"), std::string::npos);
}

void BridgeAuthorisation::keptLogin(const std::string& revoke) {
  ThrowawayAccount member;
  ASSERT_TRUE(member.ready()) << "groupadd or useradd failed";
  const std::string password = "Kept-" + std::to_string(getpid()) + "-login";
  ASSERT_EQ(std::system(("echo '" + member.user + ":" + password + "' | chpasswd").c_str()), 0);
  root_.setSetting("ADMIN_GROUP", member.group);
  root_.setSetting("SESSION_EXPTIME", "10");
  root_.setSetting("WAIT_TOKEN_TIMEOUT", "0");
  ASSERT_NO_FATAL_FAILURE(start());
  const std::string flag = "/tmp/vt-kept-login-" + std::to_string(getpid());
  fs::remove(flag);
  std::vector<std::string> argv = member.runAs();
  argv.insert(argv.end(), {"/usr/bin/python3", client_, "kept-login", member.user, password, flag});
  const std::string out = root_.path + "/kept.out";
  holder_ = root_.launch(argv, out);
  ASSERT_TRUE(vt_test::waitUntil([&] { return readFile(out).find('\n') != std::string::npos; },
                                 std::chrono::seconds(60), std::chrono::milliseconds(50)))
      << readFile(out);
  // Refused before the login, logged in, allowed after it.
  ASSERT_EQ(readFile(out), "logged-in 4 1 0\n") << root_.eventLog();
  std::string command = revoke;
  command.replace(command.find("%u"), 2, member.user);
  if (const size_t g = command.find("%g"); g != std::string::npos) command.replace(g, 2, member.group);
  ASSERT_EQ(std::system((command + " > /dev/null").c_str()), 0) << command;
  std::ofstream(flag) << "removed\n";
  ASSERT_TRUE(vt_test::waitUntil([&] { return readFile(out).find("after") != std::string::npos; },
                                 std::chrono::seconds(90), std::chrono::milliseconds(100)))
      << readFile(out);
  fs::remove(flag);
  // No longer an administrator: the question answers no (4), a guarded command is refused (5).
  EXPECT_EQ(readFile(out), "logged-in 4 1 0\nafter 4 5\n") << root_.eventLog();
}

// An administrator's login on a session that keeps asking counts only while the account is still an
// administrator's: once the user leaves the administrators' group, the session's guarded commands are refused.
TEST_F(BridgeAuthorisation, ALoginEndsWhenTheUserLeavesTheAdministratorsGroup) {
  ASSERT_NO_FATAL_FAILURE(keptLogin("gpasswd -d %u %g"));
}

// So it does when the account is locked and expired.
TEST_F(BridgeAuthorisation, ALoginEndsWhenTheAccountIsLockedAndExpired) {
  ASSERT_NO_FATAL_FAILURE(keptLogin("usermod -L -e 1 %u"));
}

}  // namespace
