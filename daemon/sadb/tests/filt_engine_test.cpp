// The filter database against the packet engine's double: default policy, policy loads and rollbacks, generated
// filters, autopass filters, and the release of waiting withdrawals when the engine goes away.
#include <engine_double.h>
#include "../src/filt_db.h"
#include <sadb/filtdb_bundle.h>
#include <sadb/filtdb_core.h>
#include <sadb/filtdb_dynamic.h>
#include <sadb/filtdb_policy.h>

#include <gtest/gtest.h>
#include <kernel_link/kcall_callbacks.h>
#include <kernel_link/kcall_stubs.h>
#include <kdev/frame.h>
#include <lp_cfg/ike_services.h>
#include <optstore/listener.h>
#include <sys/stat.h>

#include <logsink/elog.h>
#include <vt_test/filt_autopass.h>
#include <vt_test/depth.h>
#include <vt_test/private_root.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <map>
#include <set>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <future>
#include <thread>
#include <span>

#include <wire/hex.h>

namespace {

using kernel_link_test::EngineDouble;
using Bytes = std::vector<uint8_t>;

std::string hex(const uint8_t* p, size_t n) { return wire::to_hex(std::span<const uint8_t>(p, n)); }

uint32_t u32(const Bytes& b, size_t at) { return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | uint32_t(b[at + 3]) << 24; }
uint64_t u64(const Bytes& b, size_t at) { return u32(b, at) | uint64_t(u32(b, at + 4)) << 32; }

// A static filter record as the engine reads it, the entries put back peer side first.
struct Pushed {
  uint8_t list = 0;
  uint64_t handle = 0;
  uint32_t flags = 0;
  uint8_t action = 0, level = 0;
  uint32_t peer = 0;
  std::vector<std::string> entries;
  std::string name;
  std::string procedures;
};

Pushed decode(const Bytes& b) {
  Pushed p;
  p.list = b.at(0);
  p.handle = u64(b, 1);
  p.flags = u32(b, 9);
  p.action = b.at(13);
  p.level = b.at(14);
  const uint32_t total = u32(b, 15), local = u32(b, 19);
  size_t at = 23;
  std::vector<std::string> l, r;
  for (uint32_t i = 0; i < total; ++i, at += 16) (i < local ? l : r).push_back(hex(b.data() + at, 16));
  p.peer = total - local;
  p.entries = r;
  p.entries.insert(p.entries.end(), l.begin(), l.end());
  const uint32_t name = u32(b, at);
  p.name.assign(reinterpret_cast<const char*>(b.data() + at + 4), name);
  at += 4 + name;
  if (b.at(at) == 1) p.procedures.assign(reinterpret_cast<const char*>(b.data() + at + 5), u32(b, at + 1));
  return p;
}

const std::string kAny = "0000000000000000ffffffffffffffff";

class FiltEngineTest : public ::testing::Test {
protected:
  void SetUp() override {
    char tmpl[] = "/tmp/filtdbXXXXXX";
    dir_ = mkdtemp(tmpl);
    mkdir((dir_ + "/dev").c_str(), 0700);
    dbl_ = std::make_unique<EngineDouble>(dir_ + "/dev/SIEVEDRV");
    dbl_->set_filter_reports(true);
    ASSERT_TRUE(dbl_->start());
    kernel_link::KcallBindings b;
    b.sfilt_destroyed = filt_on_static_destroyed;
    kernel_link::kcall_set_bindings(b);
    kernel_link::kcall_channel().set_lost_hook([](const std::string&) { filt_on_channel_lost(); });
    uint32_t error = 0;
    ASSERT_TRUE(kernel_link::kcall_init_at(dir_ + "/dev/SIEVEDRV", nullptr, &error)) << error;
    ASSERT_TRUE(filtdb_module_init(vt_test::filt_autopass()));
    vt_test::filt_autopass().set(no_rules_udp, no_rules_tcp);
    mark_ = dbl_->calls().size();
  }
  void TearDown() override {
    filtdb_module_fini();
    for (int32_t id : {-3, -4, -5, -6}) filt_withdraw_static(filt_base(id));
    const auto c = filt_get_counts();
    EXPECT_EQ(c.static_count + c.policy + c.temporary + c.deleted, 0u);
    vt_test::filt_autopass().set(nullptr, nullptr);
    kernel_link::kcall_fini();
    kernel_link::kcall_channel().set_lost_hook(nullptr);
    kernel_link::kcall_set_bindings({});
    dbl_.reset();
    std::filesystem::remove_all(dir_);
  }

  static bool no_rules_udp(std::vector<SelectorRecord>&, std::vector<SelectorRecord>&) { return false; }
  static bool no_rules_tcp(std::vector<SelectorRecord>&, std::vector<SelectorRecord>&, std::vector<SelectorRecord>&,
                           std::vector<SelectorRecord>&) {
    return false;
  }

  // The filter calls since the mark: "push <list> <name>", "kill <name>", "activate", "kill temporary".
  std::vector<std::string> filter_calls(std::vector<Pushed>* pushes = nullptr) {
    std::vector<std::string> out;
    const auto calls = dbl_->calls();
    for (size_t i = mark_; i < calls.size(); ++i) {
      const auto& c = calls[i];
      if (c.interface != "filt") continue;
      if (c.method == "filt_push_static_filter_wrapper") {
        Pushed p = decode(c.payload);
        names_[p.handle] = p.name;
        out.push_back("push " + std::to_string(p.list) + " " + p.name);
        if (pushes) pushes->push_back(p);
      } else if (c.method == "sfilt_kill_by_handle_wrapper") {
        out.push_back("kill " + names_[u64(c.payload, 0)]);
      } else if (c.method == "filt_activate_tmp_filters_wrapper") {
        out.push_back("activate");
      } else if (c.method == "filt_kill_tmp_filters_wrapper") {
        out.push_back("kill temporary");
      }
    }
    return out;
  }
  void mark() {
    filter_calls();
    mark_ = dbl_->calls().size();
  }
  void set_default_policy(int32_t value) {
    if (value < 0) {
      dbl_->refuse_method("ldef", "ldef_get_wrapper");
    } else {
      dbl_->set_reply("ldef", "ldef_get_wrapper", {uint8_t(value), 0, 0, 0});
    }
  }
  bool settled() {
    return dbl_->wait_for([] { return filt_get_counts().deleted == 0; });
  }

  std::string dir_;
  std::unique_ptr<EngineDouble> dbl_;
  size_t mark_ = 0;
  std::map<uint64_t, std::string> names_;
};

TEST_F(FiltEngineTest, DefaultPolicyPushesTheDdpFilters) {
  struct Case {
    int32_t policy;  // -1: the read fails
    std::vector<std::string> calls;
  } cases[] = {
      {1, {"push 2 ddp drop all", "push 2 ddp pass boot clnt", "push 2 ddp pass boot serv", "activate"}},
      {-1, {"push 2 ddp drop all", "push 2 ddp pass boot clnt", "push 2 ddp pass boot serv", "activate"}},
      {2, {"push 2 ddp pass all", "activate"}},
      {0, {"push 2 ddp drop all", "activate"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.policy);
    TearDown();
    SetUp();
    set_default_policy(c.policy);
    ASSERT_TRUE(filt_apply_default_policy());
    std::vector<Pushed> pushes;
    EXPECT_EQ(filter_calls(&pushes), c.calls);
    for (const auto& p : pushes) {
      EXPECT_EQ(p.flags, 8u);
      EXPECT_EQ(p.peer, 1u);
      ASSERT_EQ(p.entries.size(), 2u);
      if (p.name == "ddp pass boot clnt") {
        EXPECT_EQ(p.entries[0], "0000000000000011ffffffffffff0011");
        EXPECT_EQ(p.entries[1], "0000000044000011ffffffff44000011");  // local UDP 68
      } else if (p.name == "ddp pass boot serv") {
        EXPECT_EQ(p.entries[0], "0000000043000011ffffffff43000011");  // peer UDP 67
        EXPECT_EQ(p.entries[1], "0000000000000011ffffffffffff0011");
      } else {
        EXPECT_EQ(p.entries, (std::vector<std::string>{kAny, kAny}));
        EXPECT_EQ(p.action, p.name == "ddp pass all" ? FILT_PASS : FILT_DROP);
      }
    }
  }
  // Applying again withdraws the loaded ones first and waits for each to be destroyed.
  mark();
  set_default_policy(2);
  ASSERT_TRUE(filt_apply_default_policy());
  EXPECT_EQ(filter_calls(), (std::vector<std::string>{"kill ddp drop all", "push 2 ddp pass all", "activate"}));
  EXPECT_EQ(filt_get_counts().static_count, 1u);
  EXPECT_EQ(filt_get_counts().deleted, 0u);
}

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

TEST_F(FiltEngineTest, PolicyFiltersLoadOrRollBack) {
  set_default_policy(1);
  filt_apply_default_policy();
  auto a = compiled("a", 11, 1), b = compiled("b", 12, 2, true), c = compiled("c", 13, 77);
  const std::vector<LPCFG::cfg_filter_t*> policy = {&a, &b, &c};

  // The second push refused: the first is killed and the default policy stays.
  mark();
  const auto before = filt_rows(filt_list_id::static_list);
  dbl_->refuse_nth_call("filt", "filt_push_static_filter_wrapper", 2);
  EXPECT_EQ(filt_push_policy_filters(policy), 0u);
  EXPECT_EQ(filter_calls(), (std::vector<std::string>{"push 1 c", "push 1 b", "kill temporary"}));
  ASSERT_TRUE(settled());
  EXPECT_EQ(filt_get_counts().temporary, 0u);
  EXPECT_EQ(filt_rows(filt_list_id::static_list).size(), before.size());
  EXPECT_TRUE(filt_rows(filt_list_id::policy).empty());

  // Accepted: ids in push order, the ddp filters withdrawn, the IKE autopass filter rebuilt.
  vt_test::filt_autopass().set(
      [](std::vector<SelectorRecord>& peers, std::vector<SelectorRecord>& locals) {
        SelectorRecord r;
        r.ip.push_back(NetRange{0xC0000201u, 0xC0000201u});
        r.protocol = {17};
        r.port = {{500, 500}, {4500, 4500}};
        peers = {r};
        SelectorRecord l;
        l.protocol = {17};
        l.port = {{500, 500}};
        locals = {l};
        return true;
      },
      no_rules_tcp);
  mark();
  std::vector<Pushed> pushes;
  ASSERT_EQ(filt_push_policy_filters(policy), 1u);
  filt_reload_from_policy();
  EXPECT_EQ(filter_calls(&pushes), (std::vector<std::string>{"push 1 c", "push 1 b", "push 1 a", "kill ddp drop all",
                                                             "kill ddp pass boot clnt", "kill ddp pass boot serv",
                                                             "activate", "push 2 autopass ike"}));
  ASSERT_EQ(pushes.size(), 4u);
  EXPECT_EQ(pushes[0].action, FILT_APPLY);
  EXPECT_EQ(pushes[0].flags, unsigned(FILT_F_APPLY));
  EXPECT_EQ(pushes[1].action, FILT_APPLY_DROP);
  EXPECT_EQ(pushes[1].flags, 0u);
  EXPECT_EQ(pushes[2].action, FILT_PASS);
  EXPECT_EQ(pushes[2].entries, (std::vector<std::string>{"0b00000a00000011"
                                                         "0b00000affffff11",
                                                         kAny}));
  EXPECT_EQ(pushes[3].entries.size(), 3u);
  const auto rows = filt_rows(filt_list_id::policy);
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].name, "a");
  EXPECT_EQ(rows[0].id, 3);
  EXPECT_EQ(rows[1].id, 2);
  EXPECT_EQ(rows[2].name, "c");
  EXPECT_EQ(rows[2].id, 1);
  EXPECT_EQ(filt_get_counts().index, 4u);  // the policy filters and "autopass ike"
  const auto statics = filt_rows(filt_list_id::static_list);
  ASSERT_EQ(statics.size(), 1u);
  EXPECT_EQ(statics[0].name, "autopass ike");

  // The next default policy retires the policy filters.
  mark();
  filt_apply_default_policy();
  EXPECT_EQ(filter_calls(),
            (std::vector<std::string>{"kill autopass ike", "push 2 ddp drop all", "push 2 ddp pass boot clnt",
                                      "push 2 ddp pass boot serv", "activate"}));
  ASSERT_TRUE(settled());
  EXPECT_TRUE(filt_rows(filt_list_id::policy).empty());
  EXPECT_EQ(filt_get_counts().index, 3u);
}

// A filter the engine refuses is named in the event log (message 633) before the load rolls back.
TEST_F(FiltEngineTest, ARefusedFilterIsLogged) {
  // The event log of this process, flushed to its file when it stops; no timed record ever runs meanwhile.
  static const _elog_timer_callbacks kNoTimers = {[](_elog_timer_record*) { return 1; },
                                                  [](_elog_timer_record*, uint32_t) { return 1; },
                                                  [](_elog_timer_record*) { return 0; }};
  ASSERT_TRUE(elog::init(&kNoTimers));
  set_default_policy(1);
  filt_apply_default_policy();
  auto a = compiled("kept out", 11, 1);
  dbl_->refuse_nth_call("filt", "filt_push_static_filter_wrapper", 1);
  EXPECT_EQ(filt_push_policy_filters({&a}), 0u);
  elog::fini();
  std::ifstream log(vt_test::privateRoot() + "/var/log/veltran/bin_log.txt");
  const std::string text((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
  EXPECT_NE(text.find("LP\tFail to load filter to driver. kept out\n"), std::string::npos) << text;
}

// "Pass all" is searched before the policy's filters: it leaves the engine before they are activated, or what the
// new policy protects would pass in clear meanwhile.
TEST_F(FiltEngineTest, PassAllLeavesBeforeThePolicyIsActivated) {
  set_default_policy(2);
  filt_apply_default_policy();
  auto a = compiled("a", 11, 0, true);
  ASSERT_EQ(filt_push_policy_filters({&a}), 1u);
  mark();
  filt_reload_from_policy();
  EXPECT_EQ(filter_calls(), (std::vector<std::string>{"kill ddp pass all", "activate"}));
  ASSERT_TRUE(settled());
  EXPECT_TRUE(filt_rows(filt_list_id::static_list).empty());
  EXPECT_EQ(filt_rows(filt_list_id::policy).size(), 1u);
}

// The engine asks for a bundle for a new policy filter as soon as it is active, while the activation still
// runs: the filter is known by its handle from the engine's activation on, so that the request is answered (with a
// drop bundle while the reload runs) rather than left pending in the engine for good.
TEST_F(FiltEngineTest, NewPolicyFiltersAnswerBundleRequestsFromTheirActivation) {
  set_default_policy(0);
  filt_apply_default_policy();
  auto a = compiled("a", 11, 0, true);
  ASSERT_EQ(filt_push_policy_filters({&a}), 1u);
  filt_activate_temporary(false);
  const auto rows = filt_rows(filt_list_id::policy);
  ASSERT_EQ(rows.size(), 1u);
  uint32_t rule = 0;
  EXPECT_EQ(filt_get_filter_ref(rows[0].handle, rule).filter_id, 11u);
  lpsadb_selector_list any;
  any.remote_count = 1;
  lpsadb_driver_range everything{};
  std::memset(&everything.high, 0xFF, sizeof everything.high);
  any.ranges = {everything, everything};
  lpsadb_push_record drop;
  drop.selectors = &any;
  drop.flags = LPSADB_PUSH_DROP;
  mark();
  EXPECT_TRUE(filt_push_bundle_to(rows[0].handle, drop, nullptr));
  const auto calls = dbl_->calls();
  EXPECT_TRUE(std::any_of(calls.begin() + std::ptrdiff_t(mark_), calls.end(),
                          [](const auto& c) { return c.method == "sfilt_push_bundle_wrapper"; }));
  filt_reload_from_policy();
  ASSERT_TRUE(settled());
}

Bytes block(uint32_t local, const std::vector<std::string>& entries) {
  Bytes b(8);
  b[0] = uint8_t(entries.size());
  b[4] = uint8_t(local);
  for (const auto& e : entries)
    for (size_t i = 0; i < e.size(); i += 2) b.push_back(uint8_t(std::stoul(e.substr(i, 2), nullptr, 16)));
  return b;
}

Bytes push_reply(const Bytes& out, const Bytes& in, const std::string& generated) {
  Bytes r(4);
  r.insert(r.end(), out.begin(), out.end());
  r.insert(r.end(), in.begin(), in.end());
  r.insert(r.end(), generated.begin(), generated.end());
  r[0] = uint8_t(r.size());
  r[1] = uint8_t(r.size() >> 8);
  return r;
}

TEST_F(FiltEngineTest, ProceduresChangeSelectorsAndGenerateFilters) {
  auto f = compiled("nat", 21, 1);
  f.firewall.push_back({"nat", "x"});
  f.firewall.push_back({"fw2", "y"});
  const std::string peer =
      "1500000a00000011"
      "1500000affffff11";
  const std::string changed =
      "1600000a00000011"
      "1600000affffff11";
  // The engine answers local side first.
  dbl_->queue_reply("filt", "filt_push_static_filter_wrapper",
                    push_reply(block(1, {kAny, changed}), block(1, {kAny, peer}), std::string("gen1\0gen2\0\0", 11)));
  dbl_->queue_reply("filt", "filt_push_static_filter_wrapper",
                    push_reply(block(1, {kAny, peer}), block(1, {kAny, peer}), ""));
  std::vector<Pushed> pushes;
  const std::vector<LPCFG::cfg_filter_t*> policy = {&f};
  ASSERT_EQ(filt_push_policy_filters(policy), 1u);
  filter_calls(&pushes);
  ASSERT_EQ(pushes.size(), 2u);
  EXPECT_EQ(pushes[0].procedures, std::string("natx\0fw2y\0\0", 11));
  EXPECT_EQ(pushes[0].flags, unsigned(FILT_F_FWPROC));
  EXPECT_EQ(pushes[1].procedures, std::string("gen1\0gen2\0\0", 11));
  EXPECT_EQ(pushes[1].entries, pushes[0].entries);
  EXPECT_NE(pushes[1].handle, pushes[0].handle);
  const auto rows = filt_rows(filt_list_id::temporary);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].fwprocs, "gen1,gen2");
  EXPECT_FALSE(rows[0].modified);
  EXPECT_EQ(rows[0].id, 1);
  EXPECT_EQ(rows[0].comment, "# nat\n# kernel generated fw filter: base filter: nat");
  EXPECT_EQ(rows[1].fwprocs, "natx,fw2y");
  EXPECT_TRUE(rows[1].modified);
  filt_kill_temporary();
  ASSERT_TRUE(settled());

  // A refused generated filter rolls the whole load back.
  mark();
  dbl_->queue_reply("filt", "filt_push_static_filter_wrapper",
                    push_reply(block(1, {kAny, peer}), block(1, {kAny, peer}), std::string("gen\0\0", 5)));
  dbl_->refuse_nth_call("filt", "filt_push_static_filter_wrapper", 2);
  EXPECT_EQ(filt_push_policy_filters(policy), 0u);
  EXPECT_EQ(filter_calls(), (std::vector<std::string>{"push 1 nat", "push 1 nat", "kill temporary"}));
  ASSERT_TRUE(settled());
  EXPECT_EQ(filt_get_counts().temporary, 0u);
}

TEST_F(FiltEngineTest, AutopassBuffers) {
  std::vector<Pushed> pushes;
  EXPECT_TRUE(filt_set_broadcast_autopass({}));
  EXPECT_TRUE(filter_calls().empty());
  EXPECT_TRUE(filt_set_broadcast_autopass({0xC0A801FF}));
  const std::string exact = "ff01a8c000000000ff01a8c0ffffffff";
  filter_calls(&pushes);
  ASSERT_EQ(pushes.size(), 2u);
  EXPECT_EQ(pushes[0].name, "autopass broadcast out");
  EXPECT_EQ(pushes[0].peer, 1u);
  EXPECT_EQ(pushes[0].entries, (std::vector<std::string>{kAny, exact}));
  EXPECT_EQ(pushes[1].name, "autopass broadcast in");
  EXPECT_EQ(pushes[1].peer, 1u);
  EXPECT_EQ(pushes[1].entries, (std::vector<std::string>{exact, kAny}));

  mark();
  pushes.clear();
  ASSERT_TRUE(filt_open_autopass_dns(3));
  filter_calls(&pushes);
  ASSERT_EQ(pushes.size(), 1u);
  EXPECT_EQ(pushes[0].level, 3);
  EXPECT_EQ(pushes[0].peer, 2u);
  EXPECT_EQ(pushes[0].entries,
            (std::vector<std::string>{"0000000035000011ffffffff35000011", "0000000035000006ffffffff35000006",
                                      "0000000000000011ffffffffffff0011", "0000000000000006ffffffffffff0006"}));
  filt_kill_autopass_dns();

  // Policy servers: no port leaves the filter withdrawn; UDP port 2 alone gives one port range.
  auto& ike = ZOZIDUV::server.IKE;
  const int32_t policy = ike.REDIRECT_POLICY.get(), extip = ike.REDIRECT_EXTIP.get();
  ike.REDIRECT_POLICY.set(0);
  mark();
  EXPECT_EQ(filt_rebuild_pmp_filter({filt_pmp_endpoint{0x0A000001}}, 0), 0u);
  EXPECT_TRUE(filter_calls().empty());
  filt_pmp_endpoint udp2{0x0A000001};
  udp2.udp_port2 = 9000;
  pushes.clear();
  // The local side passes the ports the IKE engine's sockets use (here chosen by the system), not the settings'.
  lp_ike_transport_ports_source = [] { return IkeTransportPorts{41234, 41235}; };
  EXPECT_EQ(filt_rebuild_pmp_filter({udp2}, 0), 1u);
  lp_ike_transport_ports_source = nullptr;
  EXPECT_EQ(
      filter_calls(&pushes),
      (std::vector<std::string>{"push 2 autopass pmp", "kill autopass broadcast out", "push 2 autopass broadcast out",
                                "kill autopass broadcast in", "push 2 autopass broadcast in"}));
  ASSERT_FALSE(pushes.empty());
  EXPECT_EQ(pushes[0].peer, 1u);
  EXPECT_EQ(pushes[0].entries, (std::vector<std::string>{"0100000a28230011"
                                                         "0100000a28230011",
                                                         "0000000012a10011"
                                                         "ffffffff12a10011",
                                                         "0000000013a10011"
                                                         "ffffffff13a10011"}));
  filt_kill_autopass_pmp();

  // TCP endpoints with both redirect settings on: {any, TCP, 4500} ends the peer side, no UDP record.
  ike.REDIRECT_POLICY.set(1);
  ike.REDIRECT_EXTIP.set(1);
  filt_pmp_endpoint tcp{0x0A000002};
  tcp.tcp_port = 443;
  mark();
  pushes.clear();
  EXPECT_EQ(filt_rebuild_pmp_filter({tcp}, 0), 1u);
  ike.REDIRECT_POLICY.set(policy);
  ike.REDIRECT_EXTIP.set(extip);
  filter_calls(&pushes);
  ASSERT_FALSE(pushes.empty());
  EXPECT_EQ(pushes[0].peer, 2u);
  EXPECT_EQ(pushes[0].entries, (std::vector<std::string>{"0200000abb010006"
                                                         "0200000abb010006",
                                                         "0000000094110006"
                                                         "ffffffff94110006",
                                                         "0000000000000006"
                                                         "ffffffffffffff06"}));
  filt_kill_autopass_pmp();
}

TEST_F(FiltEngineTest, IkeTcpAutopassPushesOnlyTheNonEmptySides) {
  vt_test::filt_autopass().set(no_rules_udp, [](std::vector<SelectorRecord>& in_peers, std::vector<SelectorRecord>&,
                                                std::vector<SelectorRecord>&, std::vector<SelectorRecord>&) {
    SelectorRecord r;
    r.protocol = {6};
    r.port = {{4500, 4500}};
    in_peers = {r};
    return true;
  });
  {
    filt_db_guard g;
    filt_rebuild_ike_autopass();
  }
  std::vector<Pushed> pushes;
  EXPECT_EQ(filter_calls(&pushes), std::vector<std::string>{"push 2 autopass incoming iketcp"});
  ASSERT_EQ(pushes.size(), 1u);
  EXPECT_EQ(pushes[0].entries, (std::vector<std::string>{"0000000094110006"
                                                         "ffffffff94110006",
                                                         kAny}));
  // Rebuilt with no autopass rule: all three stay withdrawn.
  vt_test::filt_autopass().set(no_rules_udp, no_rules_tcp);
  mark();
  {
    filt_db_guard g;
    filt_rebuild_ike_autopass();
  }
  EXPECT_EQ(filter_calls(), std::vector<std::string>{"kill autopass incoming iketcp"});
  EXPECT_EQ(filt_get_counts().static_count, 0u);
}

TEST_F(FiltEngineTest, LostEngineReleasesAWaitingWithdrawal) {
  ASSERT_TRUE(filt_open_autopass_dns(0));
  dbl_->set_filter_reports(false);
  auto done = std::async(std::launch::async, [] { return filt_withdraw_static(filt_base(-5)); });
  ASSERT_TRUE(dbl_->wait_for([&] {
    const auto calls = filter_calls();
    return std::find(calls.begin(), calls.end(), "kill autopass dns") != calls.end();
  }));
  EXPECT_EQ(done.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  dbl_->kill();
  ASSERT_EQ(done.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_TRUE(done.get());
  EXPECT_EQ(filt_get_counts().deleted, 0u);
  EXPECT_EQ(filt_get_counts().index, 0u);
  // With no engine, further withdrawals do not wait.
  filt_open_autopass_dns(0);
  EXPECT_FALSE(filt_withdraw_static(filt_base(-5)));
}

// Dynamic filters retired by an activation after the engine died are released at once: they leave the index and
// the bound list with them, and a late expiry report for one finds nothing.
TEST_F(FiltEngineTest, DynamicFiltersRetiredAfterTheLossLeaveNoTrace) {
  set_default_policy(2);
  filt_apply_default_policy();
  auto a = compiled("a", 11, 0, true);
  ASSERT_EQ(filt_push_policy_filters({&a}), 1u);
  filt_reload_from_policy();
  ASSERT_TRUE(settled());
  std::vector<Pushed> pushes;
  filter_calls(&pushes);
  uint64_t root = 0;
  for (const Pushed& p : pushes)
    if (p.name == "a") root = p.handle;
  ASSERT_NE(root, 0u);
  const size_t before = filt_get_counts().index;  // the policy's filter
  kernel_link::DynamicFilterInfo bound, unbound;
  bound.kind = unbound.kind = FILT_APPLY;
  bound.handle = 0x7001;
  bound.value2 = 300;  // the remaining lifetime
  bound.flags = 1;     // the parent is a static filter
  bound.value3 = root;
  unbound.handle = 0x7002;
  unbound.value1 = FILT_DYNAMIC_UNBOUND;
  unbound.value3 = root;
  filt_on_dynamic_info(bound);
  filt_on_dynamic_info(unbound);
  ASSERT_EQ(filt_get_counts().index, before + 2);
  ASSERT_EQ(filt_get_counts().bound, 1u);
  dbl_->kill();
  ASSERT_TRUE(dbl_->wait_for([] { return !kernel_link::kcall_channel().reader_running(); }));
  filt_activate_temporary(false);
  EXPECT_EQ(filt_get_counts().dynamic + filt_get_counts().deleted, 0u);
  EXPECT_EQ(filt_get_counts().bound, 0u);
  {
    auto& db = filt_db();
    std::shared_lock table(db.table_lock);
    EXPECT_EQ(filt_find_locked(db, 0x7001, 1), nullptr);
    EXPECT_EQ(filt_find_locked(db, 0x7002, 1), nullptr);
  }
  filt_on_dynamic_expired(0x7001);
  filt_on_dynamic_expired(0x7002);
}

// The engine's report of a dynamic filter with one exact selector for both directions, written as the engine writes
// it: flags, kind, log level, remaining lifetime, handle, parent, two (local, remote) range pairs, parent-is-static.
Bytes engine_dynamic_info(uint64_t handle, uint64_t parent, bool parent_static, uint32_t local, uint32_t local_port,
                          uint32_t remote, uint32_t remote_port) {
  Bytes b(91, 0);
  kdev::put_u32(b.data(), 1);
  b[4] = FILT_APPLY;
  kdev::put_u32(b.data() + 6, 300);
  kdev::put_u64(b.data() + 10, handle);
  kdev::put_u64(b.data() + 18, parent);
  const uint32_t w[8] = {local, local_port, local, local_port, remote, remote_port, remote, remote_port};
  for (size_t pair : {size_t(26), size_t(58)})
    for (size_t i = 0; i < 8; ++i) kdev::put_u32(b.data() + pair + 4 * i, w[i]);
  b[90] = parent_static ? 1 : 0;
  return b;
}

// A dynamic filter under the policy's APPLY filter and a second one under the first: the remote half of each pair is
// the peer side, and the second is bound through its dynamic parent.
TEST_F(FiltEngineTest, DynamicFiltersAsTheEngineReportsThem) {
  kernel_link::KcallBindings bindings;
  bindings.sfilt_destroyed = filt_on_static_destroyed;
  filt_fill_dynamic_bindings(bindings);
  kernel_link::kcall_set_bindings(bindings);
  set_default_policy(2);
  filt_apply_default_policy();
  auto a = compiled("a", 11, 0, true);
  ASSERT_EQ(filt_push_policy_filters({&a}), 1u);
  filt_reload_from_policy();
  ASSERT_TRUE(settled());
  std::vector<Pushed> pushes;
  filter_calls(&pushes);
  uint64_t root = 0;
  for (const Pushed& p : pushes)
    if (p.name == "a") root = p.handle;
  ASSERT_NE(root, 0u);
  const uint32_t local = 0x0A010005, remote = 0xC0000207, tcp = 6u << 24;  // 10.1.0.5 here, 192.0.2.7 there
  ASSERT_TRUE(dbl_->inject("fwrap", "dfilt_info_wrapper",
                           engine_dynamic_info(0x7001, root, true, local, tcp | 40000, remote, tcp | 443)));
  ASSERT_TRUE(dbl_->inject("fwrap", "dfilt_info_wrapper",
                           engine_dynamic_info(0x7002, 0x7001, false, local, tcp | 40001, remote, tcp | 443)));
  ASSERT_TRUE(dbl_->wait_for([] { return filt_get_counts().dynamic == 2; }));
  EXPECT_EQ(filt_get_counts().bound, 2u);

  for (uint8_t direction : {0, 1}) {
    SelectorRecord peer, mine;
    ASSERT_TRUE(filt_get_dynamic_filter_selectors(lpsadb_filter_ref{11, 0, 0x7001}, peer, mine, direction));
    ASSERT_EQ(peer.ip.size(), 1u);
    ASSERT_EQ(mine.ip.size(), 1u);
    ASSERT_EQ(peer.port.size(), 1u);
    ASSERT_EQ(mine.port.size(), 1u);
    EXPECT_EQ(peer.ip[0].min_addr, remote);
    EXPECT_EQ(peer.port[0].min_port, 443);
    EXPECT_EQ(mine.ip[0].min_addr, local);
    EXPECT_EQ(mine.port[0].min_port, 40000);
  }
  auto selector = [](uint32_t address, uint16_t port) {
    IkeTrafficSelector s{};
    s.kind = 1;
    s.first = s.second = address;
    s.protocol = 6;
    s.ports.low = s.ports.high = port;
    return s;
  };
  EXPECT_EQ(filt_find_filter_enclosing(selector(local, 40000), selector(remote, 443)),
            (lpsadb_filter_ref{11, 0, 0x7001}));
  EXPECT_EQ(filt_find_filter_enclosing(selector(local, 40001), selector(remote, 443)),
            (lpsadb_filter_ref{11, 0, 0x7002}));
  EXPECT_EQ(filt_find_filter_enclosing(selector(remote, 443), selector(local, 40000)), lpsadb_filter_ref{});
  {
    auto& db = filt_db();
    std::shared_lock table(db.table_lock);
    const filt_filter* child = filt_find_locked(db, 0x7002, 1);
    ASSERT_NE(child, nullptr);
    EXPECT_EQ(child->parent_dynamic, 1);
    EXPECT_TRUE(child->on_bound);
    EXPECT_EQ(filt_owner_ref(*child), (lpsadb_filter_ref{11, 0, 0x7002}));
  }
  ASSERT_TRUE(dbl_->inject("fwrap", "dfilt_expired_wrapper", {0x02, 0x70, 0, 0, 0, 0, 0, 0}));
  ASSERT_TRUE(dbl_->inject("fwrap", "dfilt_expired_wrapper", {0x01, 0x70, 0, 0, 0, 0, 0, 0}));
  ASSERT_TRUE(dbl_->wait_for([] { return filt_get_counts().dynamic == 0; }));
}

// The module's stop after the engine died: the policy filters it withdraws get no report, and the stop must not
// wait for one.
TEST_F(FiltEngineTest, TheStopAfterTheEngineDiedDoesNotWait) {
  set_default_policy(2);
  filt_apply_default_policy();
  auto a = compiled("a", 11, 0, true), b = compiled("b", 12, 1);
  ASSERT_EQ(filt_push_policy_filters({&a, &b}), 1u);
  filt_reload_from_policy();
  ASSERT_TRUE(settled());
  ASSERT_EQ(filt_rows(filt_list_id::policy).size(), 2u);
  dbl_->kill();
  ASSERT_TRUE(dbl_->wait_for([] { return !kernel_link::kcall_channel().reader_running(); }));
  const auto start = std::chrono::steady_clock::now();
  filtdb_module_fini();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  const auto c = filt_get_counts();
  EXPECT_EQ(c.policy + c.deleted, 0u);
}

// An engine restarted at once serves the device again before the daemon's stop is through: what the stop withdraws
// or pushes must not go to it (it knows none of the filters, so the withdrawals waited for reports that never came
// and the stop ran past its limit).
TEST_F(FiltEngineTest, NoCallReachesAnEngineThatServesTheDeviceAfterTheLoss) {
  ASSERT_TRUE(filt_open_autopass_dns(0));
  dbl_->kill();
  ASSERT_TRUE(dbl_->wait_for([] { return !kernel_link::kcall_channel().reader_running(); }));
  EngineDouble next(dir_ + "/dev/SIEVEDRV");
  next.set_filter_reports(true);
  ASSERT_TRUE(next.start());
  const auto start = std::chrono::steady_clock::now();
  set_default_policy(2);
  filt_apply_default_policy();
  (void)filt_withdraw_static(filt_base(-5));  // false when the default policy's change took it already
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  EXPECT_EQ(filt_get_counts().deleted, 0u);
  EXPECT_TRUE(next.calls().empty());
  next.stop();
}

TEST_F(FiltEngineTest, AWithdrawalWithoutReportEndsAtItsLimit) {
  ASSERT_TRUE(filt_open_autopass_dns(0));
  const uint64_t old_handle = filt_base(-5).desc.handle;
  dbl_->set_filter_reports(false);
  const auto limit = filt_db().withdraw_limit;
  filt_db().withdraw_limit = std::chrono::milliseconds(300);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(filt_withdraw_static(filt_base(-5)));
  const auto waited = std::chrono::steady_clock::now() - start;
  filt_db().withdraw_limit = limit;
  EXPECT_GE(waited, std::chrono::milliseconds(300));
  EXPECT_LT(waited, std::chrono::seconds(10));
  // The filter left the tables, so it can be opened again; the engine's late report does not take the live filter.
  EXPECT_EQ(filt_get_counts().deleted, 0u);
  dbl_->set_filter_reports(true);
  ASSERT_TRUE(filt_open_autopass_dns(0));
  Bytes payload(8);
  for (int i = 0; i < 8; ++i) payload[i] = uint8_t(old_handle >> (8 * i));
  ASSERT_TRUE(dbl_->inject("fwrap", "sfilt_destroyed_wrapper", payload));
  filt_kill_autopass_dns();
  EXPECT_EQ(filt_get_counts().deleted, 0u);
  EXPECT_EQ(filt_base(-5).list, filt_list_id::none);
}

TEST_F(FiltEngineTest, UnknownDestroyedReportIsIgnored) {
  ASSERT_TRUE(dbl_->inject("fwrap", "sfilt_destroyed_wrapper", {0xEF, 0xBE, 0xAD, 0xDE, 0, 0, 0, 0}));
  filt_set_broadcast_autopass({0x0A0000FF});
  // The report of a loaded filter that was not withdrawn does not take it off its list.
  const uint64_t handle = filt_base(-4).desc.handle;
  Bytes payload(8);
  for (int i = 0; i < 8; ++i) payload[i] = uint8_t(handle >> (8 * i));
  ASSERT_TRUE(dbl_->inject("fwrap", "sfilt_destroyed_wrapper", payload));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(filt_get_counts().static_count, 2u);
  EXPECT_EQ(filt_base(-4).active, 1);
}

// The interface thread's broadcast updates, the activation worker's default policy, the IKE engine's listener
// refreshes and policy-server sessions, all at once while a monitor reads: every push and kill the engine gets
// matches what it holds (no push of a loaded handle, no kill of an unknown one), and at the end the engine holds
// exactly the daemon's static list, the broadcast filters with the last list among them.
TEST_F(FiltEngineTest, ConcurrentBaseFilterChangesLoseNoFilter) {
  set_default_policy(1);
  const size_t rounds = vt_test::cases(100, 10);
  std::atomic<bool> done{false};
  std::atomic<uint32_t> most{0};
  std::thread monitor([&] {
    while (!done) {
      const auto c = filt_get_counts();
      most = std::max<uint32_t>(most, c.static_count + c.deleted);
      filt_rows(filt_list_id::static_list);
    }
  });
  std::vector<std::thread> callers;
  callers.emplace_back([&] {
    for (size_t i = 0; i < rounds; ++i)
      filt_set_broadcast_autopass(i % 2 == 0 || i + 1 == rounds ? std::vector<uint32_t>{0x0A0000FF, 0x0A0100FF}
                                                                : std::vector<uint32_t>{0x0A0000FF});
  });
  callers.emplace_back([&] {
    for (size_t i = 0; i < rounds; ++i) filt_apply_default_policy();
  });
  callers.emplace_back([&] {
    for (size_t i = 0; i < rounds; ++i) filt_refresh_after_ike_listener_change();
  });
  callers.emplace_back([&] {
    filt_pmp_endpoint server{0x0A000001};
    server.udp_port1 = 500;
    for (size_t i = 0; i < rounds; ++i) {
      filt_rebuild_pmp_filter({server}, 0);
      filt_kill_autopass_pmp();
    }
  });
  for (auto& t : callers) t.join();
  done = true;
  monitor.join();

  const auto c = filt_get_counts();
  EXPECT_EQ(c.deleted, 0u);
  EXPECT_LE(most.load(), 12u);
  std::set<uint64_t> daemon_side;
  for (const auto& r : filt_rows(filt_list_id::static_list)) daemon_side.insert(r.handle);
  EXPECT_EQ(daemon_side.size(), c.static_count);
  for (int32_t id : {-3, -4, -10, -11, -12}) EXPECT_EQ(daemon_side.count(filt_base(id).desc.handle), 1u) << id;

  std::set<uint64_t> loaded;
  Pushed last_in;
  for (const auto& call : dbl_->calls()) {
    if (call.interface != "filt") continue;
    if (call.method == "filt_push_static_filter_wrapper") {
      const Pushed p = decode(call.payload);
      EXPECT_TRUE(loaded.insert(p.handle).second) << "pushed while loaded: " << p.name;
      if (p.name == "autopass broadcast in") last_in = p;
    } else if (call.method == "sfilt_kill_by_handle_wrapper") {
      EXPECT_EQ(loaded.erase(u64(call.payload, 0)), 1u) << "killed while not loaded";
    }
  }
  EXPECT_EQ(loaded, daemon_side);
  EXPECT_EQ(last_in.peer, 2u);
}

}  // namespace
