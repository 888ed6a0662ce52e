// Modules 4 and 17 over the real command bridge, read by an independent Python monitor while the engine's double
// reports dynamic filters and proxy filters come and go.
#include <engine_double.h>
#include <sadb/filtdb_core.h>
#include <sadb/filtdb_dynamic.h>
#include <sadb/filtdb_listeners.h>
#include <sadb/filtdb_policy.h>
#include <sadb/sadb_events.h>

#include <gtest/gtest.h>
#include <ipclink/server.h>
#include <ipclink/tuning.h>
#include <kernel_link/kcall_callbacks.h>
#include <kernel_link/kcall_stubs.h>
#include <notifyhub/notifyhub.h>
#include <optstore/listener.h>
#include <vt_test/filt_autopass.h>
#include <vt_test/private_root.h>
#include <vt_test/python.h>
#include <vt_test/test_authoriser.h>
#include <vt_test/wait.h>

#include <event_log_watch.h>

#include "sadb_test_util.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <set>
#include <thread>

extern char** environ;

namespace {

using kernel_link_test::EngineDouble;
using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;

Bytes le64(uint64_t v) {
  Bytes b;
  for (int i = 0; i < 8; ++i) b.push_back(uint8_t(v >> (8 * i)));
  return b;
}

std::string key_hex(uint64_t handle, uint8_t dynamic) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "%016llx%02x00000000000000",
                static_cast<unsigned long long>(__builtin_bswap64(handle)), dynamic);
  return buf;
}

std::string key_text(uint64_t handle, uint8_t dynamic) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%llx/%u", static_cast<unsigned long long>(handle), dynamic);
  return buf;
}

// The Python monitor: one line out, one line back.
class Monitor {
public:
  bool start(const std::string& script) {
    int to[2], from[2];
    if (pipe2(to, O_CLOEXEC) != 0 || pipe2(from, O_CLOEXEC) != 0) return false;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, to[0], 0);
    posix_spawn_file_actions_adddup2(&actions, from[1], 1);
    const std::string python = vt_test::python();
    std::vector<char*> args = {const_cast<char*>(python.c_str()), const_cast<char*>(script.c_str()), nullptr};
    const int rc = posix_spawn(&pid_, python.c_str(), &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(to[0]);
    close(from[1]);
    in_ = to[1];
    out_ = fdopen(from[0], "r");
    return rc == 0 && out_;
  }
  std::string ask(const std::string& line) {
    const std::string l = line + "\n";
    if (write(in_, l.data(), l.size()) != ssize_t(l.size())) return "write failed";
    char buf[8192];
    if (!fgets(buf, sizeof buf, out_)) return "no answer";
    std::string s = buf;
    if (!s.empty() && s.back() == '\n') s.pop_back();
    return s;
  }
  ~Monitor() {
    if (in_ >= 0) {
      ask("quit");
      close(in_);
    }
    if (out_) fclose(out_);
    if (pid_ > 0) {
      int status = 0;
      waitpid(pid_, &status, 0);
    }
  }

private:
  pid_t pid_ = 0;
  int in_ = -1;
  FILE* out_ = nullptr;
};

LPCFG::cfg_filter_t compiled(const std::string& name, uint32_t id, uint32_t action, bool rules = false) {
  LPCFG::cfg_filter_t f(name);
  f.id = id;
  f.action = action;
  f.has_rules = rules;
  SelectorRecord r;
  r.ip.push_back(NetRange{0x0A000000u + id, 0x0A000000u + id});
  r.protocol = {17};
  f.peer = {r};
  f.comment = "# " + name;
  return f;
}

class FiltMonitorBridgeTest : public ::testing::Test {
protected:
  void SetUp() override {
    if (vt_test::python().empty()) GTEST_SKIP() << "python3 is missing";
    char tmpl[] = "/tmp/filtmonXXXXXX";
    dir_ = mkdtemp(tmpl);
    mkdir((dir_ + "/dev").c_str(), 0700);
    dbl_ = std::make_unique<EngineDouble>(dir_ + "/dev/SIEVEDRV");
    dbl_->set_filter_reports(true);
    ASSERT_TRUE(dbl_->start());
    kernel_link::KcallBindings b;
    b.sfilt_destroyed = filt_on_static_destroyed;
    filt_fill_dynamic_bindings(b);
    kernel_link::kcall_set_bindings(b);
    uint32_t error = 0;
    ASSERT_TRUE(kernel_link::kcall_init_at(dir_ + "/dev/SIEVEDRV", nullptr, &error)) << error;
    ASSERT_EQ(InitNotifyhub(), 0);
    ASSERT_TRUE(filtdb_module_init(vt_test::filt_autopass()));
    vt_test::filt_autopass().set([](auto&, auto&) { return false; }, [](auto&, auto&, auto&, auto&) { return false; });
    dbl_->set_reply("ldef", "ldef_get_wrapper", {1, 0, 0, 0});
    ASSERT_TRUE(filt_apply_default_policy());
    a_ = compiled("a", 11, 1);
    b_ = compiled("b", 12, 2, true);
    c_ = compiled("c", 13, 77);
    ASSERT_EQ(filt_push_policy_filters({&a_, &b_, &c_}), 1u);
    filt_reload_from_policy();
    ASSERT_TRUE(filt_open_autopass_dns(2));
    ASSERT_TRUE(dbl_->wait_for([] { return filt_get_counts().deleted == 0; }));
    for (const auto& r : filt_rows(filt_list_id::policy)) handles_[r.name] = r.handle;
    for (const auto& r : filt_rows(filt_list_id::static_list)) handles_[r.name] = r.handle;

    AddCommandListener(&auth_);
    bridge::tuning::setConnectWaitMs(3000);
    BridgeServerSide_init();
    const std::string socket = std::string(std::getenv("VELTRAN_ROOT")) + "/run/veltran/pipe/tunneld_bridge_pipe0";
    ASSERT_TRUE(vt_test::waitUntil([&] { return access(socket.c_str(), F_OK) == 0; }));
    setenv("VT_TEST_PYTHON_DIR", vt_test::pythonHelperDir().c_str(), 1);
    monitor_ = std::make_unique<Monitor>();
    ASSERT_TRUE(monitor_->start(std::string(VT_SOURCE_DIR) + "/daemon/sadb/tests/filtdb_monitor_client.py"));
  }
  void TearDown() override {
    if (!dbl_) return;
    monitor_.reset();
    BridgeServerSide_finit();
    DelCommandListener(&auth_);
    std::vector<uint64_t> left;
    for (uint64_t h : dynamic_) left.push_back(h);
    for (uint64_t h : left) filt_on_dynamic_expired(h);
    filtdb_module_fini();
    for (int32_t id : {-3, -4, -5, -6}) filt_withdraw_static(filt_base(id));
    FreeNotifyhub();
    vt_test::filt_autopass().set(nullptr, nullptr);
    kernel_link::kcall_fini();
    kernel_link::kcall_set_bindings({});
    dbl_.reset();
    std::filesystem::remove_all(dir_);
  }

  Bytes dynamic_info(uint64_t handle, uint64_t parent, bool parent_static, uint8_t action) {
    Bytes p = {0, 0, 0, 0, action, 1, 0x2C, 0x01, 0, 0};  // 300 seconds left
    const Bytes h = le64(handle), q = le64(parent);
    p.insert(p.end(), h.begin(), h.end());
    p.insert(p.end(), q.begin(), q.end());
    for (int i = 0; i < 64; ++i) p.push_back(uint8_t(i));
    p.push_back(parent_static ? 1 : 0);
    return p;
  }
  void add_dynamic(uint64_t handle, uint64_t parent, bool parent_static, uint8_t action) {
    const size_t before = filt_get_counts().index;
    ASSERT_TRUE(dbl_->inject("fwrap", "dfilt_info_wrapper", dynamic_info(handle, parent, parent_static, action)));
    ASSERT_TRUE(vt_test::waitUntil([&] { return filt_get_counts().index == before + 1; }));
    dynamic_.insert(handle);
  }
  void expire_dynamic(uint64_t handle) {
    const size_t before = filt_get_counts().index;
    ASSERT_TRUE(dbl_->inject("fwrap", "dfilt_expired_wrapper", le64(handle)));
    ASSERT_TRUE(vt_test::waitUntil([&] { return filt_get_counts().index == before - 1; }));
    dynamic_.erase(handle);
  }
  std::string k(const std::string& name) { return key_text(handles_.at(name), 0); }

  std::string dir_;
  std::unique_ptr<EngineDouble> dbl_;
  LPCFG::cfg_filter_t a_{"a"}, b_{"b"}, c_{"c"};
  std::map<std::string, uint64_t> handles_;
  std::set<uint64_t> dynamic_;
  vt_test::TestAuthoriser auth_;
  std::unique_ptr<Monitor> monitor_;
};

TEST_F(FiltMonitorBridgeTest, MonitorFollowsTheFilterDatabase) {
  Monitor& m = *monitor_;
  ASSERT_EQ(m.ask("open m1"), "ok");
  ASSERT_EQ(m.ask("open m2"), "ok");
  const std::string base = k("autopass dns") + "," + k("a") + "," + k("b") + "," + k("c");
  EXPECT_EQ(m.ask("list m1"), "added " + base + " removed ");
  EXPECT_EQ(m.ask("list m1"), "added  removed ");

  // A dynamic filter with an APPLY root: listed as added, found under its root by path [3, 0].
  add_dynamic(0xD001, handles_["c"], true, FILT_APPLY);
  EXPECT_EQ(m.ask("list m1"), "added d001/1 removed ");
  const std::string d001 = "parent=" + k("c") +
                           " name=#d001 action=5 level=1 flags=0 comment= entries=2,0,0,2,0,0 counters=1 pkt_in=0"
                           " procs= id=-16";
  EXPECT_EQ(m.ask("path m1 3,0"), "key=d001/1 " + d001);
  EXPECT_EQ(m.ask("path m1 3,1"), "code 4");
  EXPECT_EQ(m.ask("path m2 4"), "key=d001/1 " + d001);

  // A bundle made for it goes with its expiry, deleted for that reason; the monitor hears of the removal.
  add_dynamic(0xD002, handles_["c"], true, FILT_APPLY);
  EXPECT_EQ(m.ask("list m1"), "added d002/1 removed ");
  sadb_test::reset_tables();
  auto bundle = sadb_test::make_bundle(9, 1u << LPSADB_SLOT_ESP);
  bundle->filter = {13, 0, 0xD002};
  sadb_test::insert(std::move(bundle), sadb_test::owner_of(77));
  logsink_test::EventLogWatch log;
  // The kill's reason is in the verbose log.
  ZOZIDUV::server.LOG.VERBOSE_MODE_ON.set(true);
  const size_t mark = dbl_->calls().size();
  expire_dynamic(0xD002);
  auto kills = [&] {
    std::vector<uint32_t> out;
    const auto calls = dbl_->calls();
    for (size_t i = mark; i < calls.size(); ++i)
      if (calls[i].method == "viz_sa_kill_wrapper" && calls[i].payload.size() == 4)
        out.push_back(calls[i].payload[0] | calls[i].payload[1] << 8 | calls[i].payload[2] << 16 |
                      uint32_t(calls[i].payload[3]) << 24);
    return out;
  };
  EXPECT_TRUE(vt_test::waitUntil([&] { return kills().size() == 2; }));
  EXPECT_EQ(kills(), (std::vector<uint32_t>{(9u << 3) + 4, (9u << 3) + 5}));
  bool reason = false;
  for (const auto& [id, text] : log.messages()) reason |= text.find("dynamic_filter_expired") != std::string::npos;
  EXPECT_TRUE(reason);
  ZOZIDUV::server.LOG.VERBOSE_MODE_ON.set(false);
  sadb_test::reset_tables();
  EXPECT_EQ(m.ask("list m1"), "added  removed d002/1");

  // Code 2: the full record for 16 bytes, the brief one for 20, response 4 for 17 to 19.
  Bytes counters(80, 0);
  counters[0] = 42;
  dbl_->set_reply("filt_stat", "sfilt_stat_get_wrapper", counters);
  const std::string dns = key_hex(handles_["autopass dns"], 0);
  EXPECT_EQ(m.ask("details m1 " + dns),
            "parent=0/0 name=autopass dns action=2 level=2 flags=8 comment= entries=2,0,0,2,0,0 counters=1 pkt_in=42"
            " procs= id=-5");
  EXPECT_EQ(m.ask("details m1 " + dns + "01000000"), "parent=0/0 counters=1 pkt_in=42 id=-5");
  EXPECT_EQ(m.ask("details m1 " + dns + "00000000"),
            "parent=0/0 name=autopass dns action=2 level=2 flags=8 comment= entries=2,0,0,2,0,0 counters=1 pkt_in=42"
            " procs= id=-5");
  for (const char* extra : {"01", "0100", "010000"}) EXPECT_EQ(m.ask("details m1 " + dns + extra), "code 4") << extra;
  EXPECT_EQ(m.ask("details m1 " + key_hex(0x7777, 0)), "code 4");

  // Code 6 from a session that has not logged in: refused (5, then 4), nothing changes.
  const std::string stats = "static=1 policy=3 dynamic=1 deleted=0";
  EXPECT_EQ(m.ask("stats m2"), stats);
  EXPECT_EQ(m.ask("raw m2 4 6 " + key_hex(0xD001, 1)), "5,4 ");
  EXPECT_EQ(m.ask("stats m2"), stats);
  EXPECT_EQ(m.ask("list m1"), "added  removed ");
  // Logged in, the same request retires it; its expiry report removes it.
  EXPECT_EQ(m.ask("login m2"), "0");
  EXPECT_EQ(m.ask("raw m2 4 6 " + key_hex(0xD001, 1)), "0 ");
  EXPECT_EQ(m.ask("stats m2"), "static=1 policy=3 dynamic=0 deleted=1");
  expire_dynamic(0xD001);
  EXPECT_EQ(m.ask("list m1"), "added  removed d001/1");

  // Two proxy filters opened and released 2 s apart: both go 5 s after the first release, and a session that
  // lists before and after sees neither.
  const uint32_t no_rule = 0;
  const lpsadb_filter_ref p1 = filt_create_proxy_filter({13, 0, 0}, no_rule, 0xC0A80002, 40001, 0x0A010009, 80, 0);
  const lpsadb_filter_ref p2 = filt_create_proxy_filter({13, 0, 0}, no_rule, 0xC0A80002, 40002, 0x0A010009, 80, 0);
  ASSERT_NE(p1.second, 0u);
  ASSERT_NE(p2.second, 0u);
  EXPECT_EQ(m.ask("stats m2"), "static=3 policy=3 dynamic=0 deleted=0");
  const auto t0 = Clock::now();
  filt_proxy_filter_set_expiry(p1);
  std::this_thread::sleep_for(std::chrono::seconds(2));
  filt_proxy_filter_set_expiry(p2);
  EXPECT_EQ(m.ask("poll m2 1 10"), "static 1");
  const double gone = std::chrono::duration<double>(Clock::now() - t0).count();
  EXPECT_GE(gone, 4.0);
  // Had the second waited for its own 5 s, it would have gone at 7 s: the bound leaves a loaded machine room.
  EXPECT_LT(gone, 6.9);
  // The static count drops at the withdrawal; the filter leaves the index, and so the monitors' view, only when
  // the engine reports it destroyed, which comes on its own thread.
  EXPECT_TRUE(vt_test::waitUntil([] { return filt_get_counts().deleted == 0; }));
  EXPECT_EQ(m.ask("list m1"), "added  removed ");

  // SNMP: the row after "none" is row 0, the first static filter.
  EXPECT_EQ(m.ask("snmp m1 31 ffffffff"), "row 0 end 0 block 0400000000000000");
  EXPECT_EQ(m.ask("snmp m1 31 03000000"), "row 0 end 1 block ");
  EXPECT_EQ(m.ask("snmp m1 31 030000"), "code 4");

  // The bridge ends a closed session's cursor.
  EXPECT_EQ(filt_monitor_listener()->cursorCount(), 1u);
  EXPECT_EQ(m.ask("list m2").rfind("added " + base, 0), 0u);
  EXPECT_EQ(filt_monitor_listener()->cursorCount(), 2u);
  EXPECT_EQ(m.ask("close m2"), "ok");
  EXPECT_TRUE(vt_test::waitUntil([] { return filt_monitor_listener()->cursorCount() == 1; }));
}

}  // namespace
