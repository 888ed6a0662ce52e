// The activations of kinds 0, 2, 5 and 7 on the worker against the packet engine's double and a recording IKE
// engine: the order of a load, the rollback when the engine refuses a filter, the stored copies, the outcomes the
// askers and the state report see, and the fallbacks.
#include <policy/configdb.h>
#include <policy/gate_policy.h>
#include <policy/lp_module.h>
#include <policy/lsp_load_control.h>
#include <policy/lsp_loaders.h>
#include <policy/lsp_pmp_loaders.h>
#include <policy/lsp_request.h>
#include <policy/pmp_client.h>
#include <policy/server_address.h>

#include "log_watch.h"
#include "lp_services_double.h"
#include "pmp_engine_double.h"
#include "test_util.h"

#include <engine_double.h>
#include <ike/engine_requests.h>
#include <kernel_link/kcall_callbacks.h>
#include <kernel_link/kcall_stubs.h>
#include <lp_cfg/installed.h>
#include <lp_cfg/pmp.h>
#include <optstore/groups.h>
#include <optstore/listener.h>
#include <sadb/filtdb_core.h>
#include <sadb/filtdb_policy.h>
#include <sadb/sadb_tables.h>
#include <wire/bytes.h>

#include <dirmap/dirmap.h>
#include <vt_test/filt_autopass.h>
#include <vt_test/depth.h>
#include <vt_test/private_root.h>
#include <vt_test/python.h>
#include <vt_test/wait.h>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <thread>

using namespace policy_test;
namespace fs = std::filesystem;

namespace {

using kernel_link_test::EngineDouble;
using Bytes = std::vector<uint8_t>;

uint32_t u32(const Bytes& b, size_t at) { return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | uint32_t(b[at + 3]) << 24; }
uint64_t u64(const Bytes& b, size_t at) { return u32(b, at) | uint64_t(u32(b, at + 4)) << 32; }

// The list byte and name of a static filter record as the engine reads it.
std::pair<uint8_t, std::string> pushed(const Bytes& b) {
  const uint32_t total = u32(b, 15);
  const size_t at = 23 + size_t(total) * 16;
  return {b.at(0), std::string(reinterpret_cast<const char*>(b.data() + at + 4), u32(b, at))};
}

// The IKE engine's requests as the policy makes them, each with the number of engine calls made before it and
// whether the reload flag was set at that moment.
class RecordingIke : public IkeEngineOperations {
public:
  struct Clear {
    uint32_t mode;
    size_t engineCalls;
    bool reloadFlag;
  };
  explicit RecordingIke(EngineDouble& engine) : engine_(engine) {}
  bool clearRule(uint32_t mode, IkeDoneCallback, const uint32_t&) override {
    std::lock_guard<std::mutex> g(lock_);
    clears_.push_back({mode, engine_.calls().size(), lpsadb_reload_in_progress()});
    return true;
  }
  void scheduleReconfigConfigChange() override {
    std::lock_guard<std::mutex> g(lock_);
    ++reconfigs_;
  }
  bool pause(IkeDoneCallback) override { return false; }
  void resume() override {}
  bool startPmpSession(uint64_t, uint32_t, uint64_t, const uint32_t&) override { return false; }
  bool deleteIkeSa(uint64_t) override { return false; }
  void updateRemoteIpPort(uint64_t, const IkeEndpointRecord&) override {}
  bool rekeyIPsecSa(uint64_t, const IkeSelectorPair&, const IkeBundleKey&, const uint32_t&, const uint32_t (&)[3],
                    uint32_t) override {
    return false;
  }
  bool deleteIPsecSa(uint64_t, uint32_t, uint32_t, uint32_t) override { return false; }
  bool deleteIPsecBundle(uint64_t, const uint32_t (&)[3], uint32_t) override { return false; }
  bool delayLivenessCheck(uint64_t) override { return false; }
  bool notifyPeer(uint32_t, const IkeEndpointRecord&, const IkeEndpointRecord&, uint32_t, uint32_t) override {
    return false;
  }

  std::vector<Clear> clears() {
    std::lock_guard<std::mutex> g(lock_);
    return clears_;
  }
  int reconfigs() {
    std::lock_guard<std::mutex> g(lock_);
    return reconfigs_;
  }

private:
  EngineDouble& engine_;
  std::mutex lock_;
  std::vector<Clear> clears_;
  int reconfigs_ = 0;
};

bool oneIkePeer(std::vector<SelectorRecord>& peers, std::vector<SelectorRecord>& locals) {
  SelectorRecord r;
  r.ip.push_back(NetRange{0xC0000201u, 0xC0000201u});
  r.protocol = {17};
  r.port = {{500, 500}};
  peers = {r};
  SelectorRecord l;
  l.protocol = {17};
  l.port = {{500, 500}};
  locals = {l};
  return true;
}
bool noRulesTcp(std::vector<SelectorRecord>&, std::vector<SelectorRecord>&, std::vector<SelectorRecord>&,
                std::vector<SelectorRecord>&) {
  return false;
}

// A policy of two pass filters with the title given.
std::string policyText(const std::string& title) {
  return "# encoding: UTF-8\nheader h ( title = \"" + title +
         "\" )\n"
         "filter first ( peer = netobj( ip = 10.0.0.0/8 ) rules = ( PASS ) )\n"
         "filter second ( rules = ( PASS ) )\n";
}

// Fields 15 and 21 of command 2's reply: the latest request, then the active state (its request, the activation
// time, four flags, title, hash, result).
std::pair<int, std::string> reportFields15And21(const std::string& payload) {
  size_t at = 0;
  auto number = [&](size_t width) {
    uint64_t v = 0;
    for (size_t i = 0; i < width && at + i < payload.size(); ++i) v |= uint64_t(uint8_t(payload[at + i])) << (8 * i);
    at += width;
    return v;
  };
  auto text = [&] {
    const size_t n = number(4);
    std::string t = payload.substr(std::min(at, payload.size()), n);
    at += n;
    return t;
  };
  auto request = [&] {
    number(4);
    for (int i = 0; i < 3; ++i) text();
    for (int i = 0; i < 4; ++i) number(4);
    for (int i = 0; i < 3; ++i) text();
    number(4);
    number(4);
  };
  request();
  request();
  number(8);
  const int fromConfigdb = static_cast<int>(number(1));
  number(3);
  text();
  text();
  return {fromConfigdb, text()};
}

constexpr const char* kSuites =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<policy_server_algs>\n"
    "  <ike cipher=\"AES-CBC-256\" prf=\"SHA1-HMAC\" group=\"DH-MODP-2048\"/>\n"
    "  <ipsec>\n    <esp>cipher = AES-CBC-256 integrity = SHA1-HMAC96</esp>\n  </ipsec>\n</policy_server_algs>\n";

bool anyCertificate(const LPCFG::ipsecid_t&, const LPCFG::auth_ike_t&, uint32_t, const idref*, uint32_t* keyAlg) {
  *keyAlg = 1;
  return true;
}

const char* const kSteps[] = {
    "lp_sadb_load_configuration_ parse lsp started",    "lp_sadb_load_configuration_ parse lsp stopped",
    "lp_sadb_load_configuration_ load filters started", "lp_sadb_load_configuration_ load filters stopped",
    "lp_sadb_load_configuration_ IkeClear started",     "lp_sadb_load_configuration_ IkeClear stopped",
    "lp_sadb_load_configuration_ sadb clear started",   "lp_sadb_load_configuration_ sadb clear stopped",
    "lp_sadb_load_configuration_ swap filters started", "lp_sadb_load_configuration_ swap filters stopped",
};

class Loaders : public ::testing::Test {
protected:
  void SetUp() override {
    char tmpl[] = "/tmp/loadersXXXXXX";
    dir_ = mkdtemp(tmpl);
    mkdir((dir_ + "/dev").c_str(), 0700);
    dbl_ = std::make_unique<EngineDouble>(dir_ + "/dev/SIEVEDRV");
    dbl_->set_filter_reports(true);
    dbl_->set_reply("ldef", "ldef_get_wrapper", {DDP_PASS_ALL, 0, 0, 0});
    ASSERT_TRUE(dbl_->start());
    kernel_link::KcallBindings b;
    b.sfilt_destroyed = filt_on_static_destroyed;
    kernel_link::kcall_set_bindings(b);
    uint32_t error = 0;
    ASSERT_TRUE(kernel_link::kcall_init_at(dir_ + "/dev/SIEVEDRV", nullptr, &error)) << error;
    ASSERT_TRUE(filtdb_module_init(vt_test::filt_autopass()));
    vt_test::filt_autopass().set(oneIkePeer, noRulesTcp);
    ike_ = std::make_unique<RecordingIke>(*dbl_);
    ike_engine_register(ike_.get());
    ZOZIDUV::server.LOG.VERBOSE_MODE_ON.set(true);
    ZOZIDUV::server.IKE.PERSISTENT_SA.set(false);
    auto& p = ZOZIDUV::server.POLICY;
    p.SYSTEM_LSP_SOURCE.set(SOURCE_FILE);
    p.SYSTEM_LSP_FROM_FILE.set(dir_ + "/system.lsp");
    p.PMP_SERVERS.set("");
    p.PMP_AUTH.set(0);
    p.LOCAL_CERT_SUBJECT.set("");
    for (const auto& e : fs::directory_iterator(systemVarEtcDir())) fs::remove_all(e.path());
    ASSERT_TRUE(filt_apply_default_policy());
    lsp_loaders_install(control_, LspServices{credentials_, resolver_, executor_});
    ASSERT_TRUE(control_.startThread());
  }
  void TearDown() override {
    control_.stop();
    ike_engine_register(nullptr);
    filtdb_module_fini();
    vt_test::filt_autopass().set(nullptr, nullptr);
    kernel_link::kcall_fini();
    kernel_link::kcall_set_bindings({});
    dbl_.reset();
    ike_.reset();
    LPCFG::lsp_clear();
    std::filesystem::remove_all(dir_);
  }

  std::string writePolicy(const std::string& name, const std::string& text) {
    const std::string path = dir_ + "/" + name;
    writeFile(path, text);
    return path;
  }
  // A system activation of the file with the text handed over; the asker's outcome.
  std::pair<bool, std::string> activateSystem(const std::string& file, std::string text) {
    ZOZIDUV::server.POLICY.SYSTEM_LSP_FROM_FILE.set(file);
    const bool ok = control_.activateSystem("test session", text, "test");
    return {ok, text};
  }
  LSPinfo_t waitIdle() {
    LSPinfo_t active;
    LSPrequest_t latest;
    EXPECT_TRUE(vt_test::waitUntil([&] {
      control_.getPolicyInfo(active, latest);
      return active.loading == 0;
    }));
    return active;
  }
  // The engine's calls from `from` on, as "push <list> <name>", "kill <name>", "activate", "kill temporary",
  // "sa clear"; the IKE clears made meanwhile are put in their places as "ike clear <mode>".
  std::vector<std::string> trace(size_t from) {
    const auto calls = dbl_->calls();
    std::multimap<size_t, std::string> clears;
    for (const auto& c : ike_->clears())
      if (c.engineCalls >= from) clears.emplace(c.engineCalls, "ike clear " + std::to_string(c.mode));
    std::vector<std::string> out;
    for (size_t i = from; i <= calls.size(); ++i) {
      for (auto [it, end] = clears.equal_range(i); it != end; ++it) out.push_back(it->second);
      if (i == calls.size()) break;
      const auto& c = calls[i];
      if (c.method == "filt_push_static_filter_wrapper") {
        const auto [list, name] = pushed(c.payload);
        names_[u64(c.payload, 1)] = name;
        out.push_back("push " + std::to_string(list) + " " + name);
      } else if (c.method == "sfilt_kill_by_handle_wrapper") {
        out.push_back("kill " + names_[u64(c.payload, 0)]);
      } else if (c.method == "filt_activate_tmp_filters_wrapper") {
        out.push_back("activate");
      } else if (c.method == "filt_kill_tmp_filters_wrapper") {
        out.push_back("kill temporary");
      } else if (c.method == "viz_sadb_clear_wrapper") {
        out.push_back("sa clear");
      }
    }
    return out;
  }
  size_t mark() {
    trace(0);
    return dbl_->calls().size();
  }

  std::string dir_;
  std::unique_ptr<EngineDouble> dbl_;
  std::unique_ptr<RecordingIke> ike_;
  std::map<uint64_t, std::string> names_;
  LogWatch log_;
  policy_test::CredentialsDouble credentials_;
  SystemHostResolver resolver_;
  policy_test::ExecutorDouble executor_;
  KernelDriverPolicy driver_;
  LspLoadControl control_{driver_};
};

}  // namespace

// A system file activation: the new filters go in as temporary ones, then with the reload flag set IKE is cleared,
// the SA database emptied and the filter sets swapped (the default-policy filters withdrawn, the IKE autopass filter
// pushed); the stored copy, the active state and the messages follow.
TEST_F(Loaders, SystemFileActivationInOrder) {
  const std::string text = policyText("First policy");
  const std::string file = writePolicy("first.lsp", text);
  const size_t from = mark();
  log_.clear();
  EXPECT_EQ(activateSystem(file, text), std::make_pair(true, std::string()));
  const LSPinfo_t active = waitIdle();

  EXPECT_EQ(trace(from), (std::vector<std::string>{"push 1 second", "push 1 first", "ike clear 1", "sa clear",
                                                   "kill ddp pass all", "activate", "push 2 autopass ike"}));
  ASSERT_EQ(ike_->clears().size(), 1u);
  EXPECT_TRUE(ike_->clears()[0].reloadFlag) << "bundle requests get drop bundles while IKE is cleared";
  EXPECT_FALSE(lpsadb_reload_in_progress());
  EXPECT_EQ(ike_->reconfigs(), 1);

  // The loader's steps among the SA database's messages.
  std::vector<std::string> steps;
  for (const std::string& t : log_.texts(409))
    if (t.find("lp_sadb_load_configuration_ ") != std::string::npos) steps.push_back(t);
  ASSERT_EQ(steps.size(), std::size(kSteps));
  for (size_t i = 0; i < steps.size(); ++i) EXPECT_NE(steps[i].find(kSteps[i]), std::string::npos) << steps[i];

  std::string hash;
  policy_text_hash(text, hash);
  EXPECT_EQ(active.request.kind, LSP_KIND_SYSTEM_FILE);
  EXPECT_EQ(active.request.file, file);
  EXPECT_EQ(active.hash, hash);
  EXPECT_EQ(active.title, "First policy");
  EXPECT_EQ(active.result, "");
  EXPECT_EQ(active.from_configdb, 0);
  EXPECT_NE(active.activated_at, 0u);
  EXPECT_NE(log_.text(567).find(file), std::string::npos) << log_.text(567);
  EXPECT_NE(log_.text(567).find(hash), std::string::npos) << log_.text(567);
  CONFIGDB::FROM_FILE_t entry;
  ASSERT_TRUE(entry.load());
  EXPECT_EQ(entry.path, file);
  EXPECT_EQ(entry.hash, hash);
  EXPECT_EQ(entry.title, "First policy");
  std::string viewed;
  control_.viewCurrent(viewed);
  EXPECT_EQ(viewed, text);

  // Without verbose mode the steps stay out of the log.
  ZOZIDUV::server.LOG.VERBOSE_MODE_ON.set(false);
  log_.clear();
  EXPECT_EQ(activateSystem(file, text).first, true);
  waitIdle();
  EXPECT_FALSE(log_.has(409));
}

// Filters the engine refuses leave the old policy, its filters and IKE state untouched; the asker and the state
// report get "can't load filters to driver" and the active state is marked as the stored copy.
TEST_F(Loaders, RefusedFiltersKeepTheOldPolicy) {
  const std::string oldText = policyText("Old");
  ASSERT_TRUE(activateSystem(writePolicy("old.lsp", oldText), oldText).first);
  const LSPinfo_t before = waitIdle();
  const size_t clears = ike_->clears().size();
  const size_t from = mark();
  dbl_->refuse_nth_call("filt", "filt_push_static_filter_wrapper", 2);
  const auto outcome = activateSystem(writePolicy("new.lsp", policyText("New")), policyText("New"));
  EXPECT_FALSE(outcome.first);
  EXPECT_NE(outcome.second.find("can't load filters to driver"), std::string::npos) << outcome.second;
  const LSPinfo_t after = waitIdle();
  EXPECT_EQ(trace(from), (std::vector<std::string>{"push 1 second", "push 1 first", "kill temporary"}));
  EXPECT_EQ(ike_->clears().size(), clears);
  EXPECT_EQ(after.request.kind, LSP_KIND_SYSTEM_FILE);
  EXPECT_EQ(after.hash, before.hash);
  EXPECT_EQ(after.from_configdb, 1);
  EXPECT_NE(after.result.find("can't load filters to driver"), std::string::npos) << after.result;
  std::string title;
  LPCFG::lsp_get_header_string(title);
  EXPECT_EQ(title, "Old");
  EXPECT_TRUE(log_.has(569));
}

// What the asker and the state report see for the kinds and failures of this part.
TEST_F(Loaders, Outcomes) {
  // A file of zero bytes is unreadable: "can't read file" and message 570.
  {
    const std::string empty = writePolicy("empty.lsp", "");
    LSPrequest_t r;
    r.kind = LSP_KIND_SYSTEM_FILE;
    r.file = empty;
    std::string text, result;
    log_.clear();
    EXPECT_FALSE(control_.loaders.system_file(r, text, result));
    EXPECT_EQ(result, "can't read file");
    EXPECT_NE(log_.text(570).find(empty), std::string::npos) << log_.text(570);
  }
  // A failed kind 2 over an active kind 2: fields 15 and 21 of the report.
  const std::string good = policyText("Good");
  ASSERT_TRUE(activateSystem(writePolicy("good.lsp", good), good).first);
  waitIdle();
  const auto bad = activateSystem(writePolicy("bad.lsp", "header h ( title = \"x\" \n"), "header h ( title = \"x\" \n");
  EXPECT_FALSE(bad.first);
  EXPECT_FALSE(bad.second.empty());
  LSPinfo_t active = waitIdle();
  LSPrequest_t latest;
  control_.getPolicyInfo(active, latest);
  EXPECT_EQ(active.from_configdb, 1);
  EXPECT_EQ(active.result, bad.second);
  EXPECT_EQ(active.title, "Good");
  std::string payload;
  lsp_policy_info_payload(latest, active, "", payload);
  const auto [field15, field21] = reportFields15And21(payload);
  EXPECT_EQ(field15, 1);
  EXPECT_EQ(field21, bad.second);

  // The stored copy again: from the database, flag set.
  std::string none;
  EXPECT_TRUE(control_.activateSystem("s", none, "stored"));
  EXPECT_EQ(none, "");
  active = waitIdle();
  EXPECT_EQ(active.from_configdb, 1);
  EXPECT_EQ(active.title, "Good");
  EXPECT_TRUE(log_.has(568));

  // A kind-0 request: the default policy, answered with success.
  log_.clear();
  EXPECT_TRUE(control_.activateDdp("s", "ddp"));
  active = waitIdle();
  EXPECT_EQ(active.request.kind, LSP_KIND_DDP);
  EXPECT_EQ(active.request.ddp_kind, uint32_t(DDP_PASS_ALL));
  EXPECT_TRUE(log_.has(558));
  std::string viewed;
  control_.viewCurrent(viewed);
  EXPECT_EQ(viewed, "DDP: PASS ALL");

  // A kind 2 without a stored copy ends in the default policy and answers "general error".
  for (const auto& e : fs::directory_iterator(systemVarEtcDir())) fs::remove_all(e.path());
  log_.clear();
  std::string text;
  EXPECT_FALSE(control_.activateSystem("s", text, "no stored copy"));
  EXPECT_EQ(text, "general error");
  active = waitIdle();
  EXPECT_EQ(active.request.kind, LSP_KIND_DDP);
  EXPECT_TRUE(log_.has(573));
  EXPECT_TRUE(log_.has(558));
}

// User policies: a file, its stored copy, and the return to the machine's stored policy when the user's fails.
TEST_F(Loaders, UserFileStoredCopyAndFallback) {
  const std::string system = policyText("Machine");
  ASSERT_TRUE(activateSystem(writePolicy("machine.lsp", system), system).first);
  waitIdle();

  ZOZIDUV::Server::USER_t user;
  user.LSP_SOURCE.set(SOURCE_FILE);
  // A user's own policy file: its title, the user's text, is logged as text.
  const std::string mine = policyText("Mine \\\n\tForged: x");
  const std::string file = writePolicy("mine.lsp", mine);
  user.LSP_FILE.set(file);
  std::string text = mine;
  log_.clear();
  EXPECT_TRUE(control_.activateUser("s", "alice", user, text, "user"));
  EXPECT_EQ(text, "");
  LSPinfo_t active = waitIdle();
  EXPECT_EQ(active.request.kind, LSP_KIND_USER_FILE);
  EXPECT_EQ(active.request.user_id, "alice");
  EXPECT_EQ(active.request.file, file);
  EXPECT_EQ(active.title, "Mine \\\n\tForged: x");
  ASSERT_TRUE(log_.has(590));
  EXPECT_NE(log_.text(590).find("Mine \\x5C\\n\\x09Forged: x"), std::string::npos) << log_.text(590);
  EXPECT_EQ(log_.text(590).find("Mine \\\n"), std::string::npos) << log_.text(590);
  CONFIGDB::FROM_FILE_t entry("alice");
  ASSERT_TRUE(entry.load());
  EXPECT_EQ(entry.path, file);

  // The stored copy.
  text.clear();
  EXPECT_TRUE(control_.activateUser("s", "alice", user, text, "stored"));
  active = waitIdle();
  EXPECT_EQ(active.request.kind, LSP_KIND_USER_FILE);
  EXPECT_EQ(active.from_configdb, 1);
  EXPECT_TRUE(log_.has(591));

  // A stored copy that is missing, has lost its body or does not load: the asker is told so, whatever the
  // machine's stored policy that comes back does, and the state report keeps the reason.
  const std::string body = entry.body;
  const struct {
    const char* user;
    const char* body;  // written over alice's body file, or null to remove it; unused for bob
    uint16_t message;
    const char* reason;
  } failures[] = {
      {"bob", nullptr, 596, "user_activate_file_from_db failed: can't load lsp from db"},
      {"alice", nullptr, 596, "user_activate_file_from_db failed: can't parse lsp from db"},
      {"alice", "header h ( title = \"x\" \n", 594, "user_activate_file_from_db failed: can't activate lsp from db"},
  };
  for (const auto& f : failures) {
    SCOPED_TRACE(f.reason);
    if (std::string(f.user) == "alice") {
      if (f.body)
        writeFile(body, f.body);
      else
        fs::remove(body);
    }
    log_.clear();
    text.clear();
    EXPECT_FALSE(control_.activateUser("s", f.user, user, text, "stored"));
    EXPECT_EQ(text.rfind(f.reason, 0), 0u) << text;
    active = waitIdle();
    EXPECT_TRUE(log_.has(f.message));
    EXPECT_EQ(active.request.kind, LSP_KIND_SYSTEM_FILE);
    EXPECT_EQ(active.title, "Machine");
    EXPECT_EQ(active.from_configdb, 1);
    EXPECT_EQ(active.result, text);
  }
}

// Gate policies: success is answered once the gates are found, the generated text is what command 9 shows, and a
// user without gates is answered "User params not found" and falls back.
TEST_F(Loaders, GatePolicies) {
  std::filesystem::create_directories(systemEtcDir());
  writeFile(pmpalgs_path(), kSuites);
  credentials_.gateCert = anyCertificate;
  auto& users = ZOZIDUV::server.USERS;
  ZOZIDUV::Server::USER_t* carol;
  {
    ZOZIDUV::Server::Guard g(users.lock());
    carol = users.add();
    carol->NAME.set("carol");
    carol->LSP_SOURCE.set(SOURCE_GATE);
    ZOZIDUV::Server::LSP_GATE_t* gate = carol->LSP_GATES.add();
    gate->GATE_ADDRESS.set("127.0.0.2");
  }
  std::string text;
  log_.clear();
  EXPECT_TRUE(control_.activateUser("s", "carol", *carol, text, "gate"));
  EXPECT_EQ(text, "");
  LSPinfo_t active = waitIdle();
  EXPECT_EQ(active.request.kind, LSP_KIND_USER_GATE);
  EXPECT_EQ(active.request.user_id, "carol");
  EXPECT_EQ(active.title, "IPsec Gate");
  EXPECT_TRUE(log_.has(597));
  std::string viewed;
  control_.viewCurrent(viewed);
  EXPECT_EQ(viewed.rfind("# encoding: UTF-8\n", 0), 0u) << viewed;
  std::string hash;
  policy_text_hash(viewed, hash);
  EXPECT_EQ(active.hash, hash);

  ZOZIDUV::Server::USER_t nobody;
  nobody.LSP_SOURCE.set(SOURCE_GATE);
  log_.clear();
  text.clear();
  EXPECT_FALSE(control_.activateUser("s", "dave", nobody, text, "gate"));
  EXPECT_EQ(text, "User params not found");
  active = waitIdle();
  EXPECT_NE(log_.text(599).find("User params not found"), std::string::npos) << log_.text(599);
  EXPECT_EQ(active.request.kind, LSP_KIND_DDP);
  {
    ZOZIDUV::Server::Guard g(users.lock());
    users.records.clear();
  }
}

// A user file that does not load while no user file policy is active: back to the machine's stored policy.
TEST_F(Loaders, FailedUserFileFallsBackToTheMachinePolicy) {
  const std::string system = policyText("Machine");
  ASSERT_TRUE(activateSystem(writePolicy("machine.lsp", system), system).first);
  waitIdle();
  ZOZIDUV::Server::USER_t user;
  user.LSP_SOURCE.set(SOURCE_FILE);
  user.LSP_FILE.set(writePolicy("broken.lsp", "filter ("));
  std::string text = "filter (";
  log_.clear();
  EXPECT_FALSE(control_.activateUser("s", "erin", user, text, "user"));
  EXPECT_FALSE(text.empty());
  const LSPinfo_t active = waitIdle();
  EXPECT_TRUE(log_.has(592));
  EXPECT_TRUE(log_.has(568));
  EXPECT_EQ(active.request.kind, LSP_KIND_SYSTEM_FILE);
  EXPECT_EQ(active.title, "Machine");
  EXPECT_EQ(active.from_configdb, 1);
}

// A gate request is answered with success once the gates are found, even when the load then fails.
TEST_F(Loaders, GateAnsweredBeforeTheLoad) {
  std::filesystem::create_directories(systemEtcDir());
  writeFile(pmpalgs_path(), kSuites);
  credentials_.gateCert = anyCertificate;
  ZOZIDUV::Server::USER_t* frank;
  {
    ZOZIDUV::Server::Guard g(ZOZIDUV::server.USERS.lock());
    frank = ZOZIDUV::server.USERS.add();
    frank->NAME.set("frank");
    frank->LSP_SOURCE.set(SOURCE_GATE);
    frank->LSP_GATES.add()->GATE_ADDRESS.set("127.0.0.3");
  }
  dbl_->refuse_method("filt", "filt_push_static_filter_wrapper");
  std::string text;
  log_.clear();
  EXPECT_TRUE(control_.activateUser("s", "frank", *frank, text, "gate"));
  EXPECT_EQ(text, "");
  const LSPinfo_t active = waitIdle();
  EXPECT_TRUE(log_.has(598));
  EXPECT_EQ(active.request.kind, LSP_KIND_DDP);
  EXPECT_NE(active.result.find("can't load filters to driver"), std::string::npos) << active.result;
  {
    ZOZIDUV::Server::Guard g(ZOZIDUV::server.USERS.lock());
    ZOZIDUV::server.USERS.records.clear();
  }
}

// A policy whose filter has a schedule names a reload time (message 482); with persistent SAs asked for, the load
// ends with a pause of a second.
TEST_F(Loaders, ReloadScheduleAndPersistentSas) {
  const std::string text =
      "# encoding: UTF-8\nheader h ( title = \"Timed\" )\n"
      "filter timed ( schedule = ( time = 00:00-23:59 ) rules = ( PASS ) )\n";
  ZOZIDUV::server.IKE.PERSISTENT_SA.set(true);
  log_.clear();
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(activateSystem(writePolicy("timed.lsp", text), text), std::make_pair(true, std::string()));
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(1000));
  ZOZIDUV::server.IKE.PERSISTENT_SA.set(false);
  EXPECT_TRUE(log_.has(482));
  EXPECT_EQ(waitIdle().title, "Timed");
}

// Stopping the worker clears IKE, the SA database and the policy and puts the engine's default policy back.
TEST_F(Loaders, StopClearsAndAppliesTheDefaultPolicy) {
  const std::string text = policyText("Before stop");
  ASSERT_TRUE(activateSystem(writePolicy("p.lsp", text), text).first);
  waitIdle();
  const size_t from = mark();
  control_.stop();
  // The policy filters go with the activation of the default ones.
  EXPECT_EQ(trace(from), (std::vector<std::string>{"ike clear 1", "sa clear", "kill autopass ike",
                                                   "push 2 ddp pass all", "activate"}));
  ASSERT_TRUE(dbl_->wait_for([] { return filt_get_counts().deleted == 0; }));
  EXPECT_EQ(filt_get_counts().policy, 0u);
  EXPECT_TRUE(ike_->clears().back().reloadFlag);
  EXPECT_FALSE(lpsadb_reload_in_progress());
  std::string title;
  LPCFG::lsp_get_header_string(title);
  EXPECT_EQ(title, "");
}

// Random sequences of activations that load, fail to parse, have a filter refused, fall back to the default policy
// or reload the stored copy: after each, the state report agrees with the installed policy and the engine's filters,
// the reload flag is clear and no temporary filter is left.
TEST_F(Loaders, RandomSequencesKeepTheStateConsistent) {
  std::mt19937 random(2812);
  uint32_t activeKind = LSP_KIND_DDP;
  std::string activeTitle, storedTitle;
  int fromConfigdb = 0;
  const size_t steps = vt_test::cases(200, 10);
  for (size_t i = 0; i < steps; ++i) {
    const int what = static_cast<int>(random() % 5);
    SCOPED_TRACE("step " + std::to_string(i) + " action " + std::to_string(what));
    const std::string title = "P" + std::to_string(i);
    std::pair<bool, std::string> outcome;
    switch (what) {
      case 0: {  // loads
        const std::string text = policyText(title);
        outcome = activateSystem(writePolicy("p.lsp", text), text);
        EXPECT_EQ(outcome, std::make_pair(true, std::string()));
        activeKind = LSP_KIND_SYSTEM_FILE;
        activeTitle = storedTitle = title;
        fromConfigdb = 0;
        break;
      }
      case 1:    // does not parse
      case 2: {  // a filter refused
        const std::string text = what == 1 ? std::string("filter ( ") : policyText(title);
        if (what == 2) dbl_->refuse_nth_call("filt", "filt_push_static_filter_wrapper", 1 + random() % 2);
        outcome = activateSystem(writePolicy("p.lsp", text), text);
        EXPECT_FALSE(outcome.first);
        if (what == 2) {
          EXPECT_NE(outcome.second.find("can't load filters to driver"), std::string::npos) << outcome.second;
        }
        if (activeKind == LSP_KIND_SYSTEM_FILE) {
          fromConfigdb = 1;
        } else {
          activeKind = LSP_KIND_DDP;
          activeTitle.clear();
          fromConfigdb = 0;
        }
        break;
      }
      case 3:
        EXPECT_TRUE(control_.activateDdp("s", "random"));
        activeKind = LSP_KIND_DDP;
        activeTitle.clear();
        fromConfigdb = 0;
        break;
      default: {
        std::string none;
        outcome.first = control_.activateSystem("s", none, "stored");
        outcome.second = none;
        if (storedTitle.empty()) {
          EXPECT_EQ(outcome, std::make_pair(false, std::string("general error")));
          activeKind = LSP_KIND_DDP;
          activeTitle.clear();
          fromConfigdb = 0;
        } else {
          EXPECT_EQ(outcome, std::make_pair(true, std::string()));
          activeKind = LSP_KIND_SYSTEM_FILE;
          activeTitle = storedTitle;
          fromConfigdb = 1;
        }
      }
    }
    const LSPinfo_t active = waitIdle();
    EXPECT_EQ(active.request.kind, activeKind);
    EXPECT_EQ(active.title, activeTitle);
    EXPECT_EQ(active.from_configdb, fromConfigdb);
    std::string installed;
    LPCFG::lsp_get_header_string(installed);
    EXPECT_EQ(installed, activeTitle);
    EXPECT_FALSE(lpsadb_reload_in_progress());
    ASSERT_TRUE(dbl_->wait_for([] { return filt_get_counts().deleted == 0; }));
    const auto counts = filt_get_counts();
    EXPECT_EQ(counts.temporary, 0u);
    EXPECT_EQ(counts.policy, activeKind == LSP_KIND_DDP ? 0u : (activeTitle.empty() ? 0u : 2u));
    if (HasFailure()) break;
  }
}

// The message and the view of the default policy follow the engine's mode; called directly (as the policy-server
// activations do), it answers nobody and records the running activation's result.
TEST_F(Loaders, DefaultPolicyByTheEnginesMode) {
  const struct {
    uint8_t mode;
    uint16_t message;
    const char* view;
  } cases[] = {{DDP_PASS_ALL, 558, "DDP: PASS ALL"},
               {DDP_DROP_ALL_BUT_DHCP, 560, "DDP: DROP ALL"},
               {DDP_DROP_ALL, 559, "DDP: DROP ALL"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    dbl_->set_reply("ldef", "ldef_get_wrapper", {c.mode, 0, 0, 0});
    log_.clear();
    EXPECT_TRUE(control_.activateDdp("s", "mode"));
    const LSPinfo_t active = waitIdle();
    EXPECT_EQ(active.request.ddp_kind, c.mode);
    EXPECT_TRUE(log_.has(c.message));
    std::string viewed;
    control_.viewCurrent(viewed);
    EXPECT_EQ(viewed, c.view);
  }
  log_.clear();
  lsp_loader_activate_ddp_now(control_, IKE_CLEAR_SAVE_PMP, nullptr, "from the policy server");
  EXPECT_EQ(ike_->clears().back().mode, uint32_t(IKE_CLEAR_SAVE_PMP));
  LSPinfo_t active;
  LSPrequest_t latest;
  control_.getPolicyInfo(active, latest);
  EXPECT_EQ(active.result, "from the policy server");
  EXPECT_TRUE(log_.has(559));
  // The fallback of a controller that never ran a user request: the default policy, logged with the reason.
  std::string result;
  lsp_loader_fallback_system(control_, "test fallback", nullptr, result);
  EXPECT_NE(log_.text(537).find("test fallback"), std::string::npos) << log_.text(537);
}

// ---- The machine's policy from the policy server (kind 3), with a scripted policy-server client.
namespace {

// What the scripted client answers, by the server the policy-server rule points at.
struct ScriptedServer {
  std::mutex lock;
  std::vector<uint32_t> servers;     // the server of each session, in order
  std::vector<std::string> reports;  // the load error each request reported ("code message")
  std::vector<std::string> hashes;   // the hash each request held
  std::map<uint32_t, uint32_t> answer;
  std::string body;  // handed out once with the next answer 1
  std::string hash;
  bool pskValid = true;
  std::string missingSubject;                                   // a certificate subject no selection finds
  std::vector<std::pair<std::string, std::string>> selections;  // each certificate selection: subject, excluded
};
ScriptedServer* g_script = nullptr;

uint32_t scriptedExecute(PMP::Request_t& request, uint32_t) {
  uint32_t server = 0;
  {
    auto g = LPCFG::lsp_lock_shared();
    if (LPCFG::rule_isakmp_t* r = lsp_pmp_rule_isakmp(); r && !r->remote.empty()) server = r->remote[0].ip;
  }
  std::lock_guard<std::mutex> g(g_script->lock);
  g_script->servers.push_back(server);
  request.server_addr = server;
  {
    auto& sent = static_cast<PMP::LspRequest_t&>(request);
    g_script->reports.push_back(std::to_string(sent.lsp_code) + " " + sent.lsp_message);
    g_script->hashes.push_back(sent.lsp_hash);
  }
  const auto it = g_script->answer.find(server);
  const uint32_t r = it == g_script->answer.end() ? PMP::PMP_RESULT_FAILED : it->second;
  auto& lsp = static_cast<PMP::LspRequest_t&>(request);
  if (r == PMP::PMP_RESULT_DONE) {
    lsp.body = std::move(g_script->body);
    g_script->body.clear();
    lsp.lsp_hash = g_script->hash;
  }
  if (r == PMP::PMP_RESULT_BAD) lsp.lsp_message = "bad answer";
  return r;
}
// The record of the scripted certificate: subject, key algorithm (RSA, so that the rules get signature proposals),
// issuer and serial.
const LspCertRecord kAgentCert{"CN=agent", 1, "CN=Agent CA", "0A1B"};

// One local certificate while the script says so.
bool scriptedCert(LPCFG::ipsecid_t& identity, const LPCFG::auth_ike_t& auth, const char* exclude, uint64_t& handle,
                  LspCertRecord& cert, uint32_t& status, std::string& detail) {
  std::lock_guard<std::mutex> g(g_script->lock);
  const std::string subject = auth.cert_local.empty() ? std::string() : auth.cert_local[0].x509s_dn;
  g_script->selections.emplace_back(subject, exclude != nullptr ? exclude : "");
  if (!g_script->pskValid || (!g_script->missingSubject.empty() && subject == g_script->missingSubject)) {
    status = 2;
    detail = "none fits";
    return false;
  }
  identity.type = 3;
  handle = 0x1234;
  cert = kAgentCert;
  return true;
}
bool scriptedCertValid(uint64_t handle) {
  std::lock_guard<std::mutex> g(g_script->lock);
  return handle == 0x1234 && g_script->pskValid;
}
bool scriptedPsk(const std::string& name) {
  std::lock_guard<std::mutex> g(g_script->lock);
  return name == "pmp-key" && g_script->pskValid;
}

class PmpLoop : public Loaders {
protected:
  void SetUp() override {
    Loaders::SetUp();
    fs::create_directories(fs::path(pmpalgs_path()).parent_path());
    writeFile(pmpalgs_path(), kSuites);
    g_script = &script_;
    executor_.execute = scriptedExecute;
    credentials_.pskValid = scriptedPsk;
    credentials_.selectCert = scriptedCert;
    credentials_.certValid = scriptedCertValid;
    lsp_pmp_loaders_install(control_, LspServices{credentials_, resolver_, executor_});
    auto& p = ZOZIDUV::server.POLICY;
    p.SYSTEM_LSP_SOURCE.set(SOURCE_PMP);
    p.PMP_AUTH.set(PMPAUTH_PSK);
    p.PSK_NAME.set("pmp-key");
    p.PMP_IDTYPE.set(PMPID_DNS);
    p.PMP_IDDATA.set("agent.example");
    p.PMP_TIMEOUT.set(1);
  }
  void TearDown() override {
    control_.stop();
    g_script = nullptr;
    ZOZIDUV::server.POLICY.SYSTEM_LSP_SOURCE.set(SOURCE_FILE);
    Loaders::TearDown();
  }
  LspSourceRecord source() {
    LSPrequest_t r;
    EXPECT_TRUE(lsp_request_from_settings(r, LspInitiator{}, driver_));
    return r.source;
  }
  size_t sessions() {
    std::lock_guard<std::mutex> g(script_.lock);
    return script_.servers.size();
  }
  std::vector<uint32_t> sessionServers() {
    std::lock_guard<std::mutex> g(script_.lock);
    return script_.servers;
  }
  bool activate() {
    std::string text;
    return control_.activateSystem("test session", text, "test");
  }
  int count(uint16_t id) { return static_cast<int>(log_.texts(id).size()); }
  bool logged(uint16_t id, const std::string& part) {
    for (const std::string& t : log_.texts(id))
      if (t.find(part) != std::string::npos) return true;
    return false;
  }
  std::pair<int, std::string> report() {
    std::string payload;
    LSPinfo_t active;
    LSPrequest_t latest;
    control_.getPolicyInfo(active, latest);
    lsp_policy_info_payload(latest, active, "", payload);
    return reportFields15And21(payload);
  }
  void credentialCycle(uint32_t auth, uint16_t pausedId, uint16_t renewedId);
  // Files the text as the stored copy of the server identity, titled "Stored server policy"; gives its hash.
  std::string storeServerPolicy(const std::string& text) {
    CONFIGDB::FROM_PMP_t entry(lsp_pmp_identity_text(source()));
    policy_text_hash(text, entry.hash);
    entry.text = &text;
    entry.server = "127.0.0.2";
    entry.title = "Stored server policy";
    EXPECT_TRUE(entry.save());
    return entry.hash;
  }
  // The stored copy and its body file are as storeServerPolicy left them (loaded before as `before`), and no body
  // file of `other` was written.
  void expectStoredCopyKept(const CONFIGDB::FROM_PMP_t& before, const std::string& text, const std::string& other) {
    CONFIGDB::FROM_PMP_t after(lsp_pmp_identity_text(source()));
    ASSERT_TRUE(after.load());
    EXPECT_EQ(after.hash, before.hash);
    EXPECT_EQ(after.title, "Stored server policy");
    EXPECT_EQ(after.time, before.time);
    EXPECT_EQ(after.server, before.server);
    EXPECT_EQ(readFile(after.body), text);
    std::string otherBody;
    ASSERT_TRUE(policy_body_path_of(other, otherBody));
    EXPECT_FALSE(fs::exists(otherBody));
    LSPinfo_t active;
    LSPrequest_t latest;
    control_.getPolicyInfo(active, latest);
    EXPECT_EQ(active.hash, before.hash);
    EXPECT_EQ(active.title, "Stored server policy");
  }
  // Files the text as erin's stored copy under the scripted certificate's subject; gives the entry as saved.
  CONFIGDB::FROM_PMP_t storeUserPolicy(const std::string& text) {
    CONFIGDB::FROM_PMP_t entry("erin", kAgentCert.text);
    policy_text_hash(text, entry.hash);
    entry.text = &text;
    entry.server = "127.0.0.3";
    entry.title = "User stored";
    EXPECT_TRUE(entry.save());
    CONFIGDB::FROM_PMP_t saved("erin", kAgentCert.text);
    EXPECT_TRUE(saved.load());
    return saved;
  }
  // erin's policy from the server at 127.0.0.3, authenticated by the scripted certificate.
  bool activateUserByCertificate() {
    ZOZIDUV::Server::USER_t user;
    user.LSP_SOURCE.set(SOURCE_PMP);
    user.PMP_SERVERS.set("127.0.0.3");
    user.PMP_AUTH.set(PMPAUTH_SIG);
    user.PMP_CERT_SUBJECT.set(kAgentCert.text);
    user.PMP_IDTYPE.set(PMPID_DN);
    user.PMP_TIMEOUT.set(1);
    std::string none;
    return control_.activateUser("s", "erin", user, none, "user");
  }
  LSPinfo_t activeInfo() {
    LSPinfo_t active;
    LSPrequest_t latest;
    control_.getPolicyInfo(active, latest);
    return active;
  }
  static void expectAgentCert(const LspCertRecord& cert) {
    EXPECT_EQ(cert.text, kAgentCert.text);
    EXPECT_EQ(cert.key_alg, kAgentCert.key_alg);
    EXPECT_EQ(cert.second, kAgentCert.second);
    EXPECT_EQ(cert.third, kAgentCert.third);
  }
  ScriptedServer script_;
};

}  // namespace

// A restart with the server unreachable: the stored copy of the same server identity is active at once (575, kept
// from the database), and the loop keeps retrying the one server after each time-out. Sessions that the engine
// would not start, and failed ones, never count as connected.
TEST_F(PmpLoop, UnreachableServerActivatesTheStoredCopy) {
  ZOZIDUV::server.POLICY.PMP_SERVERS.set("127.0.0.2");
  const std::string text = policyText("Stored server policy");
  CONFIGDB::FROM_PMP_t entry(lsp_pmp_identity_text(source()));
  policy_text_hash(text, entry.hash);
  entry.text = &text;
  entry.server = "127.0.0.2";
  entry.title = "Stored server policy";
  ASSERT_TRUE(entry.save());
  script_.answer[0x7F000002] = PMP::PMP_RESULT_NOT_STARTED;

  ASSERT_TRUE(activate());
  // The asker is answered before the stored copy is loaded.
  ASSERT_TRUE(vt_test::waitUntil([&] { return count(575) == 1; }));
  LSPinfo_t active;
  LSPrequest_t latest;
  control_.getPolicyInfo(active, latest);
  EXPECT_EQ(active.request.kind, LSP_KIND_SYSTEM_PMP);
  EXPECT_EQ(active.hash, entry.hash);
  EXPECT_EQ(active.title, "Stored server policy");
  EXPECT_EQ(report().first, 1);
  // One server: each failure waits the time-out (1 s) and tries the same server again.
  ASSERT_TRUE(vt_test::waitUntil([&] { return sessions() >= 3; }, std::chrono::seconds(20)));
  for (uint32_t s : sessionServers()) EXPECT_EQ(s, 0x7F000002u);
  EXPECT_EQ(count(624), 0);
  EXPECT_EQ(count(625), 0);
}

// Without a stored copy the default policy stands in (589) until the server answers; the first policy is loaded,
// filed and active as kind 3; an unchanged answer after it logs 576.
TEST_F(PmpLoop, ReceivedPolicyIsLoadedAndFiled) {
  ZOZIDUV::server.POLICY.PMP_SERVERS.set("127.0.0.2");
  const std::string text = policyText("From the server");
  std::string hash;
  policy_text_hash(text, hash);
  {
    std::lock_guard<std::mutex> g(script_.lock);
    script_.answer[0x7F000002] = PMP::PMP_RESULT_DONE;
    script_.body = text;
    script_.hash = hash;
  }
  ASSERT_TRUE(activate());
  ASSERT_TRUE(vt_test::waitUntil([&] { return count(589) == 1; }));
  ASSERT_TRUE(vt_test::waitUntil([&] { return count(576) >= 1; }, std::chrono::seconds(20)));
  EXPECT_EQ(count(574), 1);
  // Both name the policy by its title and hash.
  for (const uint16_t id : {574, 576}) {
    EXPECT_TRUE(logged(id, "Title: From the server")) << id;
    EXPECT_TRUE(logged(id, "Hash: " + hash)) << id;
  }
  EXPECT_EQ(count(624), 1);
  EXPECT_TRUE(logged(624, "PMP_LOAD"));
  LSPinfo_t active;
  LSPrequest_t latest;
  control_.getPolicyInfo(active, latest);
  EXPECT_EQ(active.request.kind, LSP_KIND_SYSTEM_PMP);
  EXPECT_EQ(active.hash, hash);
  EXPECT_EQ(active.pmp_connected, 1);
  CONFIGDB::FROM_PMP_t stored(lsp_pmp_identity_text(source()));
  ASSERT_TRUE(stored.load());
  EXPECT_EQ(stored.hash, hash);
  EXPECT_EQ(readFile(stored.body), text);
  EXPECT_EQ(stored.server, "127.0.0.2");
  // A new request ends the loop: 625 "stop pmp" and the policy is kept as from the database.
  ZOZIDUV::server.POLICY.SYSTEM_LSP_SOURCE.set(SOURCE_DDP);
  std::string none;
  control_.activateSystem("test session", none, "test");
  EXPECT_TRUE(logged(625, "Server: 127.0.0.2, reason: stop pmp"));
}

// Two servers, the first answering with an error: 624 "PMP_ERROR", 625 "change tunnel" and a session with the
// second.
TEST_F(PmpLoop, ErrorAnswerMovesToTheNextServer) {
  ZOZIDUV::server.POLICY.PMP_SERVERS.set("127.0.0.2, 127.0.0.3");
  {
    std::lock_guard<std::mutex> g(script_.lock);
    script_.answer[0x7F000002] = PMP::PMP_RESULT_BAD;
    script_.answer[0x7F000003] = PMP::PMP_RESULT_DONE;
  }
  ASSERT_TRUE(activate());
  ASSERT_TRUE(vt_test::waitUntil(
      [&] {
        const auto s = sessionServers();
        return std::find(s.begin(), s.end(), 0x7F000003u) != s.end();
      },
      std::chrono::seconds(20)));
  const auto s = sessionServers();
  ASSERT_GE(s.size(), 2u);
  EXPECT_EQ(s[0], 0x7F000002u);
  EXPECT_EQ(s[1], 0x7F000003u);
  EXPECT_TRUE(logged(624, "PMP_ERROR"));
  // The session that ended: the first server's.
  EXPECT_TRUE(logged(625, "Server: 127.0.0.2, reason: change tunnel"));
}

// The credential (a preshared key, then a certificate) disappears during a session: "auth is changed", 585 or 584
// once and a pause without sessions; its return gives 587 or 586 and a new session.
TEST_F(PmpLoop, CredentialDisappearsAndReturns) {
  for (const uint32_t auth : {PMPAUTH_PSK, PMPAUTH_SIG}) {
    SCOPED_TRACE(auth);
    credentialCycle(auth, auth == PMPAUTH_PSK ? 585 : 584, auth == PMPAUTH_PSK ? 587 : 586);
  }
}

void PmpLoop::credentialCycle(uint32_t auth, uint16_t pausedId, uint16_t renewedId) {
  log_.clear();
  {
    std::lock_guard<std::mutex> g(script_.lock);
    script_.servers.clear();
    script_.pskValid = true;
  }
  ZOZIDUV::server.POLICY.PMP_AUTH.set(auth);
  ZOZIDUV::server.POLICY.LOCAL_CERT_SUBJECT.set("CN=agent");
  ZOZIDUV::server.POLICY.PMP_SERVERS.set("127.0.0.2");
  script_.answer[0x7F000002] = PMP::PMP_RESULT_DONE;
  ASSERT_TRUE(activate());
  ASSERT_TRUE(vt_test::waitUntil([&] { return count(624) == 1; }, std::chrono::seconds(20)));
  {
    std::lock_guard<std::mutex> g(script_.lock);
    script_.pskValid = false;
  }
  control_.credentialDisappeared();
  ASSERT_TRUE(vt_test::waitUntil([&] { return count(pausedId) == 1; }, std::chrono::seconds(20)));
  EXPECT_TRUE(logged(625, "auth is changed"));
  const size_t paused = sessions();
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  EXPECT_EQ(sessions(), paused);
  LSPinfo_t active;
  LSPrequest_t latest;
  control_.getPolicyInfo(active, latest);
  EXPECT_EQ(active.credential_ready, 0);
  {
    std::lock_guard<std::mutex> g(script_.lock);
    script_.pskValid = true;
  }
  control_.credentialAppeared();
  ASSERT_TRUE(
      vt_test::waitUntil([&] { return count(renewedId) == 1 && sessions() > paused; }, std::chrono::seconds(20)));
  EXPECT_EQ(count(pausedId), 1);
}

// A user policy that does not load while the machine's policy comes from the server: back to the server identity's
// stored copy (575), kept as from the database, without a new session.
TEST_F(PmpLoop, FailedUserFileFallsBackToTheStoredServerPolicy) {
  ZOZIDUV::server.POLICY.PMP_SERVERS.set("127.0.0.2");
  const std::string text = policyText("Stored server policy");
  CONFIGDB::FROM_PMP_t entry(lsp_pmp_identity_text(source()));
  policy_text_hash(text, entry.hash);
  entry.text = &text;
  entry.server = "127.0.0.2";
  entry.title = "Stored server policy";
  ASSERT_TRUE(entry.save());
  ASSERT_TRUE(activate());
  ASSERT_TRUE(vt_test::waitUntil([&] { return sessions() >= 1; }));
  ZOZIDUV::Server::USER_t user;
  user.LSP_SOURCE.set(SOURCE_FILE);
  user.LSP_FILE.set(writePolicy("broken.lsp", "filter ("));
  std::string broken = "filter (";
  EXPECT_FALSE(control_.activateUser("s", "erin", user, broken, "user"));
  ASSERT_TRUE(vt_test::waitUntil([&] { return count(575) == 2; }));
  const size_t after = sessions();
  LSPinfo_t active;
  LSPrequest_t latest;
  control_.getPolicyInfo(active, latest);
  EXPECT_EQ(active.request.kind, LSP_KIND_SYSTEM_PMP);
  EXPECT_EQ(active.title, "Stored server policy");
  EXPECT_EQ(active.from_configdb, 1);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(sessions(), after);
}

// A received policy that does not load: 577, the stored copy comes back, and the next request reports
// "lsp_parse_error" with code 1 to the server.
TEST_F(PmpLoop, UnloadablePolicyIsReportedBack) {
  ZOZIDUV::server.POLICY.PMP_SERVERS.set("127.0.0.2");
  const std::string text = policyText("Stored server policy");
  CONFIGDB::FROM_PMP_t entry(lsp_pmp_identity_text(source()));
  policy_text_hash(text, entry.hash);
  entry.text = &text;
  entry.server = "127.0.0.2";
  entry.title = "Stored server policy";
  ASSERT_TRUE(entry.save());
  {
    std::lock_guard<std::mutex> g(script_.lock);
    script_.answer[0x7F000002] = PMP::PMP_RESULT_DONE;
    script_.body = "filter (";
    policy_text_hash(script_.body, script_.hash);
  }
  ASSERT_TRUE(activate());
  ASSERT_TRUE(vt_test::waitUntil([&] { return sessions() >= 2; }, std::chrono::seconds(20)));
  EXPECT_EQ(count(577), 1);
  EXPECT_EQ(count(575), 2);
  std::vector<std::string> reports;
  {
    std::lock_guard<std::mutex> g(script_.lock);
    reports = script_.reports;
  }
  EXPECT_EQ(reports[0], "0 ");
  EXPECT_EQ(reports[1].rfind("1 lsp_parse_error: ", 0), 0u) << reports[1];
  LSPinfo_t active;
  LSPrequest_t latest;
  control_.getPolicyInfo(active, latest);
  EXPECT_EQ(active.title, "Stored server policy");
  EXPECT_EQ(active.hash, entry.hash);
}

// An answer whose body is not the policy of its hash (a cut transfer) is neither loaded nor filed: 372, the stored
// copy stays in force and in the database, and the next request reports a bad answer holding the stored hash.
TEST_F(PmpLoop, UncheckedBodyIsNeitherLoadedNorFiled) {
  ZOZIDUV::server.POLICY.PMP_SERVERS.set("127.0.0.2");
  const std::string text = policyText("Stored server policy");
  const std::string storedHash = storeServerPolicy(text);
  CONFIGDB::FROM_PMP_t before(lsp_pmp_identity_text(source()));
  ASSERT_TRUE(before.load());
  const std::string full = policyText("Full policy");
  std::string fullHash;
  policy_text_hash(full, fullHash);
  {
    std::lock_guard<std::mutex> g(script_.lock);
    script_.answer[0x7F000002] = PMP::PMP_RESULT_DONE;
    script_.body = full.substr(0, full.find("filter second"));  // loadable on its own
    script_.hash = fullHash;
  }
  ASSERT_TRUE(activate());
  ASSERT_TRUE(vt_test::waitUntil([&] { return sessions() >= 2; }, std::chrono::seconds(20)));
  EXPECT_EQ(count(372), 1);
  EXPECT_EQ(count(574), 0);
  EXPECT_TRUE(logged(624, "PMP_ERROR"));
  expectStoredCopyKept(before, text, fullHash);
  std::lock_guard<std::mutex> g(script_.lock);
  EXPECT_EQ(script_.reports[1], "2 received_bad_response_from_server");
  EXPECT_EQ(script_.hashes[1], storedHash);
}

// The first answer of an activation saying that the stored copy it started with is unchanged keeps the stored
// entry as it was: its title and saved time.
TEST_F(PmpLoop, UnchangedFirstAnswerKeepsTheStoredEntry) {
  ZOZIDUV::server.POLICY.PMP_SERVERS.set("127.0.0.2");
  const std::string text = policyText("Stored server policy");
  const std::string storedHash = storeServerPolicy(text);
  CONFIGDB::FROM_PMP_t before(lsp_pmp_identity_text(source()));
  ASSERT_TRUE(before.load());
  const std::string database = readFile(configdb_path());
  {
    std::lock_guard<std::mutex> g(script_.lock);
    script_.answer[0x7F000002] = PMP::PMP_RESULT_DONE;
    script_.hash = storedHash;
  }
  // A save now would carry another time.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  ASSERT_TRUE(activate());
  ASSERT_TRUE(vt_test::waitUntil([&] { return count(576) >= 1; }, std::chrono::seconds(20)));
  EXPECT_TRUE(logged(576, "Title: Stored server policy"));
  expectStoredCopyKept(before, text, std::string(32, 'F'));
  EXPECT_EQ(readFile(configdb_path()), database);
}

// A machine policy received over a session authenticated by certificate: the active state carries the selected
// certificate's whole record (subject, key algorithm, issuer, serial) for the front ends.
TEST_F(PmpLoop, ReceivedPolicyCarriesTheCertificateRecord) {
  auto& p = ZOZIDUV::server.POLICY;
  p.PMP_SERVERS.set("127.0.0.2");
  p.PMP_AUTH.set(PMPAUTH_SIG);
  p.LOCAL_CERT_SUBJECT.set(kAgentCert.text);
  const std::string text = policyText("From the server");
  {
    std::lock_guard<std::mutex> g(script_.lock);
    script_.answer[0x7F000002] = PMP::PMP_RESULT_DONE;
    script_.body = text;
    policy_text_hash(text, script_.hash);
  }
  ASSERT_TRUE(activate());
  ASSERT_TRUE(vt_test::waitUntil([&] { return count(574) == 1; }, std::chrono::seconds(20)));
  const LSPinfo_t active = activeInfo();
  EXPECT_EQ(active.request.kind, LSP_KIND_SYSTEM_PMP);
  expectAgentCert(active.cert);
}

// The user's stored copy, activated as soon as the user's certificate is found (601) and before any answer,
// carries that certificate's record.
TEST_F(PmpLoop, UserStoredCopyCarriesTheCertificateRecord) {
  const CONFIGDB::FROM_PMP_t entry = storeUserPolicy(policyText("User stored"));
  ASSERT_TRUE(activateUserByCertificate());
  ASSERT_TRUE(vt_test::waitUntil([&] { return count(601) == 1; }, std::chrono::seconds(20)));
  const LSPinfo_t active = activeInfo();
  EXPECT_EQ(active.request.kind, LSP_KIND_USER_PMP);
  EXPECT_EQ(active.hash, entry.hash);
  EXPECT_EQ(active.from_configdb, 1);
  expectAgentCert(active.cert);
}

// A user's first answer saying that the stored copy in force is unchanged (602) keeps the user's entry as it was,
// its saved time included.
TEST_F(PmpLoop, UnchangedFirstAnswerKeepsTheUsersStoredEntry) {
  const CONFIGDB::FROM_PMP_t before = storeUserPolicy(policyText("User stored"));
  const std::string database = readFile(configdb_path());
  {
    std::lock_guard<std::mutex> g(script_.lock);
    script_.answer[0x7F000003] = PMP::PMP_RESULT_DONE;
    script_.hash = before.hash;
  }
  // A save now would carry another time.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  ASSERT_TRUE(activateUserByCertificate());
  ASSERT_TRUE(vt_test::waitUntil([&] { return count(602) >= 1; }, std::chrono::seconds(20)));
  CONFIGDB::FROM_PMP_t after("erin", kAgentCert.text);
  ASSERT_TRUE(after.load());
  EXPECT_EQ(after.time, before.time);
  EXPECT_EQ(after.title, "User stored");
  EXPECT_EQ(readFile(configdb_path()), database);
}

// A user's policy from the server: answered at once, the received policy is active as kind 6 for the user and filed
// under the user; when the user's certificate disappears the machine's policy stands in (612) until it returns (613).
TEST_F(PmpLoop, UserPolicyFromTheServer) {
  ZOZIDUV::server.POLICY.PMP_SERVERS.set("127.0.0.2");
  const std::string text = policyText("User from the server");
  std::string hash;
  policy_text_hash(text, hash);
  {
    std::lock_guard<std::mutex> g(script_.lock);
    script_.answer[0x7F000003] = PMP::PMP_RESULT_DONE;
    script_.body = text;
    script_.hash = hash;
  }
  ZOZIDUV::Server::USER_t user;
  user.LSP_SOURCE.set(SOURCE_PMP);
  user.PMP_SERVERS.set("127.0.0.3");
  user.PMP_AUTH.set(PMPAUTH_SIG);
  user.PMP_CERT_SUBJECT.set("CN=agent");
  user.PMP_IDTYPE.set(PMPID_DNS);
  user.PMP_IDDATA.set("erin.example");
  user.PMP_TIMEOUT.set(1);
  std::string none;
  ASSERT_TRUE(control_.activateUser("s", "erin", user, none, "user")) << none;
  ASSERT_TRUE(vt_test::waitUntil([&] { return count(600) == 1; }, std::chrono::seconds(20)));
  EXPECT_EQ(count(615), 1);  // nothing stored for the user yet
  LSPinfo_t active;
  LSPrequest_t latest;
  control_.getPolicyInfo(active, latest);
  EXPECT_EQ(active.request.kind, LSP_KIND_USER_PMP);
  EXPECT_EQ(active.request.user_id, "erin");
  EXPECT_EQ(active.hash, hash);
  EXPECT_TRUE(logged(624, "PMP_LOAD"));

  {
    std::lock_guard<std::mutex> g(script_.lock);
    script_.pskValid = false;
  }
  control_.credentialDisappeared();
  ASSERT_TRUE(vt_test::waitUntil([&] { return count(612) == 1; }, std::chrono::seconds(20)));
  EXPECT_TRUE(logged(625, "auth is changed (user)"));
  {
    std::lock_guard<std::mutex> g(script_.lock);
    script_.pskValid = true;
  }
  control_.credentialAppeared();
  ASSERT_TRUE(vt_test::waitUntil([&] { return count(613) == 1; }, std::chrono::seconds(20)));
  // The user's stored copy comes back before the new session.
  ASSERT_TRUE(vt_test::waitUntil([&] { return count(601) >= 1; }, std::chrono::seconds(20)));
  control_.getPolicyInfo(active, latest);
  EXPECT_EQ(active.request.kind, LSP_KIND_USER_PMP);
}

// ---- The same loop through the policy-server client: Python policy servers behind an IKE engine double.
namespace {

// Sessions go to the Python server of the address the policy-server rule points at, each on a thread of its own;
// an address without a server is unreachable (the session ends with an error).
class ServingIke : public RecordingIke {
public:
  using RecordingIke::RecordingIke;
  ~ServingIke() override { join(); }
  struct Start {
    uint32_t server;
    std::chrono::steady_clock::time_point at;
  };
  void serve(uint32_t address, pmp_test::Server* server) {
    std::lock_guard<std::mutex> g(sessionLock_);
    servers_[address] = server;
  }
  bool startPmpSession(uint64_t, uint32_t, uint64_t context, const uint32_t&) override {
    uint32_t peer = 0;
    {
      auto g = LPCFG::lsp_lock_shared();
      if (LPCFG::rule_isakmp_t* r = lsp_pmp_rule_isakmp(); r && !r->remote.empty()) peer = r->remote[0].ip;
    }
    std::lock_guard<std::mutex> g(sessionLock_);
    starts_.push_back({peer, std::chrono::steady_clock::now()});
    if (refuse) return false;
    const auto it = servers_.find(peer);
    pmp_test::Server* server = it == servers_.end() ? nullptr : it->second;
    sessions_.emplace_back([server, context, peer] { pmp_test::runSession(server, context, peer); });
    return true;
  }
  void join() {
    std::vector<std::thread> sessions;
    {
      std::lock_guard<std::mutex> g(sessionLock_);
      sessions.swap(sessions_);
    }
    for (auto& t : sessions) t.join();
  }
  std::vector<Start> starts() {
    std::lock_guard<std::mutex> g(sessionLock_);
    return starts_;
  }

  std::atomic<bool> refuse{false};

private:
  std::mutex sessionLock_;
  std::map<uint32_t, pmp_test::Server*> servers_;
  std::vector<Start> starts_;
  std::vector<std::thread> sessions_;
};

class PmpServed : public PmpLoop {
protected:
  void SetUp() override {
    PmpLoop::SetUp();
    if (vt_test::python().empty()) GTEST_SKIP() << "python3 is missing";
    auto serving = std::make_unique<ServingIke>(*dbl_);
    serving_ = serving.get();
    ike_engine_register(serving_);
    ike_ = std::move(serving);
    // The loop runs the real client; the credentials stay the script's.
    executor_.execute = nullptr;
    for (const char* suffix : {"", ".lsp", ".zip"})
      ::unlink((std::string(systemLogDir()) + "pxnresponse.dat" + suffix).c_str());
  }
  void TearDown() override {
    control_.stop();
    if (serving_ != nullptr) serving_->join();
    PmpLoop::TearDown();
    servers_.clear();
  }
  // Starts a policy server for the address with the configuration (JSON text); its received messages are logged
  // in <name>.log.
  void serve(uint32_t address, const std::string& name, const std::string& config) {
    writeFile(dir_ + "/" + name + ".json", config);
    servers_.push_back(std::make_unique<pmp_test::Server>(dir_ + "/" + name + ".json", dir_ + "/" + name + ".log"));
    serving_->serve(address, servers_.back().get());
  }
  std::vector<std::string> received(const std::string& name) {
    std::vector<std::string> lines;
    std::istringstream in(readFile(dir_ + "/" + name + ".log"));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  static std::string attrText(uint16_t wire, const std::string& value) {
    return "[" + std::to_string(wire) + ", \"" + pmp_test::hex(value) + "\"]";
  }
  size_t starts() { return serving_->starts().size(); }

  ServingIke* serving_ = nullptr;
  std::vector<std::unique_ptr<pmp_test::Server>> servers_;
};

}  // namespace

// A policy in three chunks, the session cut after the second: the next session resumes at LSP.Position, the policy
// is active as kind 3 and "pxnresponse.dat.lsp" and the stored copy equal it byte for byte. A restart with the
// server unreachable brings the stored copy back at once (575, report field 15 = 1) and never counts as connected.
TEST_F(PmpServed, ChunkedPolicyResumesAndOutlivesARestart) {
  ZOZIDUV::server.POLICY.PMP_SERVERS.set("127.0.0.2");
  const std::string text = policyText("Served in chunks");
  std::string hash, packed;
  policy_text_hash(text, hash);
  ASSERT_TRUE(pmp_compress(text, packed));
  const size_t chunk = packed.size() / 3 + 1;
  writeFile(dir_ + "/policy", text);
  serve(0x7F000002, "a",
        "{\"policy_file\": \"" + dir_ + "/policy\", \"chunk\": " + std::to_string(chunk) +
            ", \"drop_after\": 2, \"unchanged_when_held\": true}");
  ASSERT_TRUE(activate());
  ASSERT_TRUE(vt_test::waitUntil([&] { return count(574) == 1; }, std::chrono::seconds(20)));
  LSPinfo_t active;
  LSPrequest_t latest;
  control_.getPolicyInfo(active, latest);
  EXPECT_EQ(active.request.kind, LSP_KIND_SYSTEM_PMP);
  EXPECT_EQ(active.hash, hash);
  EXPECT_EQ(active.title, "Served in chunks");
  EXPECT_EQ(active.request.source.servers, "127.0.0.2");
  EXPECT_EQ(readFile(std::string(systemLogDir()) + "pxnresponse.dat.lsp"), text);
  CONFIGDB::FROM_PMP_t stored(lsp_pmp_identity_text(source()));
  ASSERT_TRUE(stored.load());
  EXPECT_EQ(stored.hash, hash);
  EXPECT_EQ(readFile(stored.body), text);
  const auto lines = received("a");
  ASSERT_GE(lines.size(), 4u);
  // Two sessions: three messages (the third cut), then one resumed at the length already held.
  std::string first_offset, second_offset;
  wire::StringWriter(first_offset).u32(uint32_t(chunk));
  wire::StringWriter(second_offset).u32(uint32_t(2 * chunk));
  EXPECT_NE(lines[1].find(attrText(30002, first_offset)), std::string::npos) << lines[1];
  EXPECT_NE(lines[3].find(attrText(30002, second_offset)), std::string::npos) << lines[3];
  EXPECT_GE(starts(), 2u);
  EXPECT_TRUE(logged(624, "PMP_LOAD"));

  // Restart: the worker stops (the default policy comes back), the server is gone.
  control_.stop();
  serving_->join();
  serving_->serve(0x7F000002, nullptr);
  log_.clear();
  ASSERT_TRUE(control_.startThread());
  const auto before = starts();
  ASSERT_TRUE(activate());
  ASSERT_TRUE(vt_test::waitUntil([&] { return count(575) == 1; }));
  control_.getPolicyInfo(active, latest);
  EXPECT_EQ(active.request.kind, LSP_KIND_SYSTEM_PMP);
  EXPECT_EQ(active.hash, hash);
  EXPECT_EQ(active.title, "Served in chunks");
  EXPECT_EQ(report().first, 1);
  ASSERT_TRUE(vt_test::waitUntil([&] { return starts() >= before + 2; }, std::chrono::seconds(20)));
  EXPECT_EQ(count(624), 0);
  EXPECT_EQ(count(574), 0);
}

// Servers "127.0.0.2, 127.0.0.3", the first answering <response code="1">: 373, 624 "PMP_ERROR", 625 "change
// tunnel", and a session with the second whose first message reports the error; its policy becomes active.
TEST_F(PmpServed, ErrorAnswerMovesToTheSecondServer) {
  ZOZIDUV::server.POLICY.PMP_SERVERS.set("127.0.0.2, 127.0.0.3");
  writeFile(dir_ + "/denied", "<?xml version=\"1.0\"?><response code=\"1\">denied</response>");
  const std::string text = policyText("From the second server");
  writeFile(dir_ + "/policy", text);
  serve(0x7F000002, "a", "{\"policy_file\": \"" + dir_ + "/denied\"}");
  serve(0x7F000003, "b", "{\"policy_file\": \"" + dir_ + "/policy\", \"unchanged_when_held\": true}");
  ASSERT_TRUE(activate());
  ASSERT_TRUE(vt_test::waitUntil([&] { return count(574) == 1; }, std::chrono::seconds(20)));
  EXPECT_EQ(count(373), 1);
  EXPECT_TRUE(logged(624, "PMP_ERROR"));
  EXPECT_TRUE(logged(625, "change tunnel"));
  EXPECT_TRUE(logged(574, "127.0.0.3"));
  const auto starts = serving_->starts();
  ASSERT_GE(starts.size(), 2u);
  EXPECT_EQ(starts[0].server, 0x7F000002u);
  EXPECT_EQ(starts[1].server, 0x7F000003u);
  const auto second = received("b");
  ASSERT_GE(second.size(), 1u);
  EXPECT_NE(second[0].find(attrText(30004, std::string("\0\2", 2))), std::string::npos) << second[0];
  EXPECT_NE(second[0].find(attrText(30005, "received_error_response_from_server: denied")), std::string::npos)
      << second[0];
  LSPinfo_t active;
  LSPrequest_t latest;
  control_.getPolicyInfo(active, latest);
  EXPECT_EQ(active.request.source.servers, "127.0.0.3");
  EXPECT_EQ(active.title, "From the second server");
}

// The error text of the only server reaches the state the console tools and the front end show as they get it:
// its backslash and line feed are text there.
TEST_F(PmpServed, ErrorTextIsKeptAsText) {
  ZOZIDUV::server.POLICY.PMP_SERVERS.set("127.0.0.2");
  writeFile(dir_ + "/denied", "<?xml version=\"1.0\"?><response code=\"1\">den\\\nied</response>");
  serve(0x7F000002, "a", "{\"policy_file\": \"" + dir_ + "/denied\"}");
  ASSERT_TRUE(activate());
  LSPinfo_t active;
  LSPrequest_t latest;
  ASSERT_TRUE(vt_test::waitUntil(
      [&] {
        control_.getPolicyInfo(active, latest);
        return !active.result.empty();
      },
      std::chrono::seconds(20)));
  EXPECT_EQ(active.result, "PMP_ERROR: received_error_response_from_server: den\\x5C\\nied");
}

// A title with a backslash and a line feed: the received record shows them as text and holds no line of the
// server's, while the active state and the stored copy keep the title as the server wrote it.
TEST_F(PmpServed, TitleIsLoggedAsText) {
  ZOZIDUV::server.POLICY.PMP_SERVERS.set("127.0.0.2");
  const std::string title = "Corp \\\n\tForged: policy activated by admin";
  writeFile(dir_ + "/policy", policyText(title));
  serve(0x7F000002, "a", "{\"policy_file\": \"" + dir_ + "/policy\", \"unchanged_when_held\": true}");
  ASSERT_TRUE(activate());
  ASSERT_TRUE(vt_test::waitUntil([&] { return count(574) == 1; }, std::chrono::seconds(20)));
  const std::string record = log_.text(574);
  EXPECT_NE(record.find("Corp \\x5C\\n\\x09Forged: policy activated by admin"), std::string::npos) << record;
  EXPECT_EQ(record.find("Corp \\\n"), std::string::npos) << record;
  LSPinfo_t active;
  LSPrequest_t latest;
  control_.getPolicyInfo(active, latest);
  EXPECT_EQ(active.title, title);
  CONFIGDB::FROM_PMP_t stored(lsp_pmp_identity_text(source()));
  ASSERT_TRUE(stored.load());
  EXPECT_EQ(stored.title, title);
}

// The server sends the first part of a policy, then answers the continuation with its version alone: the cut body
// is not loaded or filed, the stored copy stays in force, and the next session reports a bad answer and holds the
// stored hash instead of resuming at the cut.
TEST_F(PmpServed, CutTransferKeepsTheStoredCopy) {
  ZOZIDUV::server.POLICY.PMP_SERVERS.set("127.0.0.2");
  const std::string text = policyText("Stored server policy");
  const std::string storedHash = storeServerPolicy(text);
  CONFIGDB::FROM_PMP_t before(lsp_pmp_identity_text(source()));
  ASSERT_TRUE(before.load());
  const std::string full = policyText("Full policy");
  std::string fullHash;
  policy_text_hash(full, fullHash);
  std::string part;
  for (const char c : full.substr(0, full.find("filter second")))
    part += c == '\n' ? "\\n" : c == '"' ? "\\\"" : std::string(1, c);
  serve(0x7F000002, "a",
        "{\"script\": [[[30003, \"" + fullHash + "\"], [30000, \"" + part + "\"]], []], \"version\": 3}");
  ASSERT_TRUE(activate());
  ASSERT_TRUE(vt_test::waitUntil([&] { return received("a").size() >= 3; }, std::chrono::seconds(20)));
  EXPECT_EQ(count(574), 0);
  EXPECT_EQ(count(577), 0);
  EXPECT_TRUE(logged(624, "PMP_ERROR"));
  expectStoredCopyKept(before, text, fullHash);
  const auto lines = received("a");
  EXPECT_NE(lines[2].find(attrText(30004, std::string("\0\2", 2))), std::string::npos) << lines[2];
  EXPECT_NE(lines[2].find(attrText(30005, "received_bad_response_from_server")), std::string::npos) << lines[2];
  EXPECT_NE(lines[2].find(attrText(30003, storedHash)), std::string::npos) << lines[2];
  EXPECT_EQ(lines[2].find("[30002,"), std::string::npos) << lines[2];
}

// One server: refused session starts are retried after each PMP_TIMEOUT and log no 624 or 625; once the engine
// starts sessions the policy comes in, the loop asks again at once, then once per time-out (576: unchanged).
TEST_F(PmpServed, OneServerWaitsTheTimeOutBetweenSessions) {
  ZOZIDUV::server.POLICY.PMP_SERVERS.set("127.0.0.2");
  writeFile(dir_ + "/policy", policyText("Polled"));
  serve(0x7F000002, "a", "{\"policy_file\": \"" + dir_ + "/policy\", \"unchanged_when_held\": true}");
  serving_->refuse = true;
  ASSERT_TRUE(activate());
  ASSERT_TRUE(vt_test::waitUntil([&] { return starts() >= 3; }, std::chrono::seconds(20)));
  serving_->refuse = false;
  EXPECT_EQ(count(624), 0);
  EXPECT_EQ(count(625), 0);
  EXPECT_TRUE(received("a").empty());
  ASSERT_TRUE(vt_test::waitUntil([&] { return count(576) >= 2; }, std::chrono::seconds(20)));
  EXPECT_EQ(count(574), 1);
  EXPECT_EQ(count(624), 1);
  // Every session waited the time-out after the one before, except the one asked at once after a new policy.
  const auto s = serving_->starts();
  int quick = 0;
  for (size_t i = 1; i < s.size(); ++i) quick += s[i].at - s[i - 1].at < std::chrono::milliseconds(900);
  EXPECT_LE(quick, 1);
}

// The certificate disappears during a session: 625 "auth is changed", 584 once and no session while paused; its
// return gives 586 and a new session with the server.
TEST_F(PmpServed, CertificatePauseAndReturn) {
  auto& p = ZOZIDUV::server.POLICY;
  p.PMP_AUTH.set(PMPAUTH_SIG);
  p.LOCAL_CERT_SUBJECT.set("CN=agent");
  p.PMP_SERVERS.set("127.0.0.2");
  p.PMP_TIMEOUT.set(30);
  writeFile(dir_ + "/policy", policyText("Certified"));
  serve(0x7F000002, "a", "{\"policy_file\": \"" + dir_ + "/policy\", \"unchanged_when_held\": true}");
  ASSERT_TRUE(activate());
  ASSERT_TRUE(vt_test::waitUntil([&] { return count(574) == 1; }, std::chrono::seconds(20)));
  {
    std::lock_guard<std::mutex> g(script_.lock);
    script_.pskValid = false;
  }
  control_.credentialDisappeared();
  ASSERT_TRUE(vt_test::waitUntil([&] { return count(584) == 1; }, std::chrono::seconds(20)));
  EXPECT_TRUE(logged(625, "auth is changed"));
  const size_t paused = starts();
  const size_t messages = received("a").size();
  control_.credentialDisappeared();
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  EXPECT_EQ(starts(), paused);
  EXPECT_EQ(count(584), 1);
  {
    std::lock_guard<std::mutex> g(script_.lock);
    script_.pskValid = true;
  }
  control_.credentialAppeared();
  ASSERT_TRUE(
      vt_test::waitUntil([&] { return count(586) == 1 && received("a").size() > messages; }, std::chrono::seconds(20)));
  EXPECT_GT(starts(), paused);
  EXPECT_TRUE(logged(586, "CN=agent"));
}

// A user's policy from the server while the machine's policy also comes from a server, the user's certificate
// missing: the machine's loop runs in its place (612, its stored copy 575, sessions with its server, its own
// certificate chosen without exclusion); when the user's certificate appears the machine's loop selects it passing
// over the machine's certificate, ends, and the user's loop takes over (613, sessions with the user's server, 600).
TEST_F(PmpLoop, MachineLoopStandsInUntilTheUsersCertificateAppears) {
  auto& p = ZOZIDUV::server.POLICY;
  p.PMP_AUTH.set(PMPAUTH_SIG);
  p.LOCAL_CERT_SUBJECT.set("CN=machine");
  p.PMP_SERVERS.set("127.0.0.2");
  const std::string machine = policyText("Machine from the server");
  std::string machineHash;
  policy_text_hash(machine, machineHash);
  {
    std::lock_guard<std::mutex> g(script_.lock);
    script_.answer[0x7F000002] = PMP::PMP_RESULT_DONE;
    script_.answer[0x7F000003] = PMP::PMP_RESULT_DONE;
    script_.body = machine;
    script_.hash = machineHash;
    script_.missingSubject = "CN=user";
  }
  ASSERT_TRUE(activate());
  ASSERT_TRUE(vt_test::waitUntil([&] { return count(574) == 1; }, std::chrono::seconds(20)));

  ZOZIDUV::Server::USER_t user;
  user.LSP_SOURCE.set(SOURCE_PMP);
  user.PMP_SERVERS.set("127.0.0.3");
  user.PMP_AUTH.set(PMPAUTH_SIG);
  user.PMP_CERT_SUBJECT.set("CN=user");
  user.PMP_IDTYPE.set(PMPID_DNS);
  user.PMP_IDDATA.set("erin.example");
  user.PMP_TIMEOUT.set(1);
  log_.clear();
  size_t before;
  {
    std::lock_guard<std::mutex> g(script_.lock);
    before = script_.servers.size();
    script_.selections.clear();
  }
  std::string none;
  ASSERT_TRUE(control_.activateUser("s", "erin", user, none, "user")) << none;
  ASSERT_TRUE(vt_test::waitUntil([&] { return count(612) == 1 && count(575) == 1; }, std::chrono::seconds(20)));
  // The machine's loop keeps polling its server for the user.
  ASSERT_TRUE(vt_test::waitUntil([&] { return sessions() >= before + 2; }, std::chrono::seconds(20)));
  for (size_t i = before; i < sessionServers().size(); ++i) EXPECT_EQ(sessionServers()[i], 0x7F000002u);
  LSPinfo_t active;
  LSPrequest_t latest;
  control_.getPolicyInfo(active, latest);
  EXPECT_EQ(active.request.kind, LSP_KIND_SYSTEM_PMP);
  EXPECT_EQ(active.hash, machineHash);
  EXPECT_EQ(active.credential_ready, 0) << "the machine's loop leaves the user's credential state alone";
  // A credential that is not the user's: the machine's loop looks, finds nothing and goes on with its server.
  const size_t polled = sessions();
  control_.credentialAppeared();
  ASSERT_TRUE(vt_test::waitUntil([&] { return sessions() >= polled + 2; }, std::chrono::seconds(20)));
  EXPECT_EQ(count(613), 0);
  EXPECT_EQ(sessionServers().back(), 0x7F000002u);
  control_.getPolicyInfo(active, latest);
  EXPECT_EQ(active.request.kind, LSP_KIND_SYSTEM_PMP);

  const std::string userText = policyText("User from the server");
  std::string userHash;
  policy_text_hash(userText, userHash);
  {
    std::lock_guard<std::mutex> g(script_.lock);
    script_.missingSubject.clear();
    script_.body = userText;
    script_.hash = userHash;
  }
  control_.credentialAppeared();
  ASSERT_TRUE(vt_test::waitUntil([&] { return count(600) == 1; }, std::chrono::seconds(20)));
  EXPECT_EQ(count(613), 1);
  EXPECT_TRUE(logged(625, "stop pmp"));
  EXPECT_EQ(sessionServers().back(), 0x7F000003u);
  control_.getPolicyInfo(active, latest);
  EXPECT_EQ(active.request.kind, LSP_KIND_USER_PMP);
  EXPECT_EQ(active.hash, userHash);
  EXPECT_EQ(active.credential_ready, 1);
  // The selections in order: the user's (passing over the machine's certificate), the machine's own, the machine's
  // loop looking for the user's twice (not there, then there), the user's again.
  std::vector<std::pair<std::string, std::string>> selections;
  {
    std::lock_guard<std::mutex> g(script_.lock);
    selections = script_.selections;
  }
  const std::vector<std::pair<std::string, std::string>> expected = {{"CN=user", "CN=machine"},
                                                                     {"CN=machine", ""},
                                                                     {"CN=user", "CN=machine"},
                                                                     {"CN=user", "CN=machine"},
                                                                     {"CN=user", "CN=machine"}};
  EXPECT_EQ(selections, expected);
}

// A new request while the machine's loop stands in for a user ends both loops: the default policy is activated
// and no session follows.
TEST_F(PmpLoop, NewRequestEndsTheStandingInLoop) {
  auto& p = ZOZIDUV::server.POLICY;
  p.PMP_SERVERS.set("127.0.0.2");
  {
    std::lock_guard<std::mutex> g(script_.lock);
    script_.answer[0x7F000002] = PMP::PMP_RESULT_DONE;
    script_.missingSubject = "CN=user";
  }
  ASSERT_TRUE(activate());
  ASSERT_TRUE(vt_test::waitUntil([&] { return sessions() >= 1; }, std::chrono::seconds(20)));
  ZOZIDUV::Server::USER_t user;
  user.LSP_SOURCE.set(SOURCE_PMP);
  user.PMP_SERVERS.set("127.0.0.3");
  user.PMP_AUTH.set(PMPAUTH_SIG);
  user.PMP_CERT_SUBJECT.set("CN=user");
  user.PMP_TIMEOUT.set(1);
  std::string none;
  ASSERT_TRUE(control_.activateUser("s", "erin", user, none, "user")) << none;
  const size_t before = sessions();
  ASSERT_TRUE(
      vt_test::waitUntil([&] { return count(612) == 1 && sessions() >= before + 1; }, std::chrono::seconds(20)));
  EXPECT_TRUE(control_.activateDdp("s", "mode"));
  const LSPinfo_t active = waitIdle();
  EXPECT_EQ(active.request.kind, uint32_t(LSP_KIND_DDP));
  const size_t after = sessions();
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  EXPECT_EQ(sessions(), after);
  for (uint32_t s : sessionServers()) EXPECT_EQ(s, 0x7F000002u);
}
