// Child SA traffic selectors with the filter database behind them (the packet engine's double): a dynamic filter's
// selectors on the initiator and in the responder's answer, the responder's search for the filter that encloses a
// specific pair, and a dynamic filter gone in between.
#include <engine_double.h>
#include <policy/ike_trsel.h>
#include <sadb/filtdb_core.h>
#include <sadb/filtdb_dynamic.h>
#include <sadb/filtdb_policy.h>

#include <kernel_link/kcall_callbacks.h>
#include <kernel_link/kcall_stubs.h>
#include <lp_cfg/installed.h>
#include <lp_cfg/lp_cfg.h>
#include <notifyhub/notifyhub.h>
#include <optstore/groups.h>
#include <optstore/listener.h>
#include <vt_test/filt_autopass.h>
#include <vt_test/wait.h>
#include <wire/bytes.h>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "log_watch.h"
#include "test_util.h"

using namespace policy_test;

namespace {

using Bytes = std::vector<uint8_t>;

constexpr uint32_t ip(uint32_t a, uint32_t b, uint32_t c, uint32_t d) { return a << 24 | b << 16 | c << 8 | d; }

void put64(Bytes& b, uint64_t v) {
  for (int i = 0; i < 8; ++i) b.push_back(uint8_t(v >> (8 * i)));
}
// One range entry of the engine: low point {address, port, ICMP type, protocol}, then the high point.
void putEntry(Bytes& b, uint32_t address, uint16_t port, uint8_t protocol) {
  for (int point = 0; point < 2; ++point) {
    wire::Writer(b).u32le(address);
    b.push_back(uint8_t(port));
    b.push_back(uint8_t(port >> 8));
    b.push_back(0);
    b.push_back(protocol);
  }
}

// The engine's report of a dynamic filter made under a static APPLY filter: one connection, the same pair for
// both directions, each written as the engine writes it (local, then remote).
Bytes dynamicInfo(uint64_t handle, uint64_t parent) {
  Bytes p;
  wire::Writer(p).u32le(0);
  p.push_back(5);  // APPLY
  p.push_back(0);
  wire::Writer(p).u32le(300);  // seconds left
  put64(p, handle);
  put64(p, parent);
  for (int direction = 0; direction < 2; ++direction) {
    putEntry(p, ip(172, 21, 0, 9), 40000, 6);
    putEntry(p, ip(172, 20, 0, 7), 443, 6);
  }
  p.push_back(1);  // the parent is a static filter
  return p;
}

IkeTrafficSelector ts(uint8_t kind, uint32_t first, uint32_t second, uint8_t protocol = 0, uint16_t port = 0) {
  IkeTrafficSelector s;
  std::memset(&s, 0, sizeof s);
  s.kind = kind;
  s.first = first;
  s.second = second;
  s.protocol = protocol;
  s.ports.low = port;
  s.ports.high = port;
  return s;
}

const char* const kPolicy =
    "# encoding: UTF-8\nheader h ( title = \"trsel\" )\n"
    "filter fweb ( local = netobj( ip = 198.51.100.0/24 ) peer = netobj( ip = 192.0.2.0/24 ) rules = ( rtun ) )\n"
    "rule_ipsec rtun ( keyman = ike1 tunnel = tunnel( remote = netip( ip = 203.0.113.1 ) )\n"
    "  bundles = ( proto_esp( transforms = params_esp( cipher = AES-CBC-256 integrity = SHA2.256-HMAC128 ) ) ) )\n"
    "rule_isakmp ike1 ( remote = ikepeer( ip = 203.0.113.1 ) keyman = proto_ike( auth_mm = a1 ) )\n"
    "auth_ike_key a1 ( secret = k1 id_remote = ipsecid( name_host = \"peer.example\" ) )\n";

class TrselFiltdb : public ::testing::Test {
protected:
  void SetUp() override {
    char tmpl[] = "/tmp/trselXXXXXX";
    dir_ = mkdtemp(tmpl);
    mkdir((dir_ + "/dev").c_str(), 0700);
    dbl_ = std::make_unique<kernel_link_test::EngineDouble>(dir_ + "/dev/SIEVEDRV");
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
    std::string collector;
    LPCFG::lsp_t* lsp = lpcfg_load_lsp(kPolicy, std::strlen(kPolicy), nullptr, &collector);
    ASSERT_NE(lsp, nullptr) << collector;
    LPCFG::lsp_install(lsp, nullptr);
    std::vector<LPCFG::cfg_filter_t*> filters;
    {
      auto g = LPCFG::lsp_lock_shared();
      filters = LPCFG::lsp_filters();
      fweb_ = filters.front()->id;
      rtun_ = LPCFG::lsp_ipsec_rules().front()->id;
      ike1_ = LPCFG::lsp_isakmp_rules().front()->id;
    }
    ASSERT_EQ(filt_push_policy_filters(filters), 1u);
    filt_reload_from_policy();
    for (const auto& r : filt_rows(filt_list_id::policy)) handles_[r.name] = r.handle;
    ASSERT_TRUE(handles_.count("fweb"));
    ike_id_init(peer_);
    ike_id_assign(peer_, 5, reinterpret_cast<const uint8_t*>("peer.example"), 12);
  }
  void TearDown() override {
    ike_id_free(peer_);
    filtdb_module_fini();
    FreeNotifyhub();
    vt_test::filt_autopass().set(nullptr, nullptr);
    kernel_link::kcall_fini();
    kernel_link::kcall_set_bindings({});
    dbl_.reset();
    LPCFG::lsp_clear();
    std::filesystem::remove_all(dir_);
  }
  void addDynamic() {
    ASSERT_TRUE(dbl_->inject("fwrap", "dfilt_info_wrapper", dynamicInfo(0xD001, handles_["fweb"])));
    ASSERT_TRUE(vt_test::waitUntil([] { return filt_get_counts().dynamic == 1; }));
  }
  // The engine's expiry report; a dynamic filter still held at the end would be waited for as a deleted one.
  void expireDynamic() {
    ASSERT_TRUE(dbl_->inject("fwrap", "dfilt_expired_wrapper", {0x01, 0xD0, 0, 0, 0, 0, 0, 0}));
    ASSERT_TRUE(vt_test::waitUntil([] { return filt_get_counts().dynamic == 0; }));
  }

  std::string dir_;
  std::unique_ptr<kernel_link_test::EngineDouble> dbl_;
  std::map<std::string, uint64_t> handles_;
  uint32_t fweb_ = 0, rtun_ = 0, ike1_ = 0;
  IkeIdentity peer_;
  const idref ref_{0x55u, 1, 3, 2, 1};
};

TEST_F(TrselFiltdb, InitiatorTakesTheDynamicFiltersSelectors) {
  addDynamic();
  LogWatch log;
  IkeSelectorPair p{};
  p.local = ts(1, ip(172, 21, 0, 9), ip(172, 21, 0, 9), 6, 40000);
  p.remote = ts(1, ip(172, 20, 0, 7), ip(172, 20, 0, 7), 6, 443);
  const lpsadb_filter_ref dynamic{fweb_, 0, 0xD001};
  ASSERT_EQ(lpGetIke2IPsecTrSel(dynamic, rtun_, peer_, false, 0, p, ref_), LP_TRSEL_BUILT);
  // Not the policy filter's 198.51.100.0/24 and 192.0.2.0/24: the connection's own.
  EXPECT_EQ(lp_ts_pair_text(p),
            "172.21.0.9:tcp:40000, 0.0.0.0-255.255.255.255:tcp:40000 -- 172.20.0.7:tcp:443, "
            "172.20.0.7:tcp:443");
  EXPECT_NE(log.text(530).find("Filter: fweb(#d001)->rtun, tunnel"), std::string::npos) << log.text(530);

  // The engine drops the filter before the IKE engine asks.
  expireDynamic();
  log.clear();
  IkeSelectorPair q{};
  EXPECT_EQ(lpGetIke2IPsecTrSel(dynamic, rtun_, peer_, false, 0, q, ref_), LP_TRSEL_DYN_GONE);
  EXPECT_NE(log.text(408).find("lpGetIke2IPsecTrSel(dyn filter)"), std::string::npos);
  IkeSelectorPair out{};
  EXPECT_EQ(lp_optimize_ike2_ts(dynamic, rtun_, peer_, p, false, 0, true, out, ref_), 0u);
}

// A specific pair that no policy filter's selectors hold but a bound dynamic filter's do: the filter database
// names it, and the answer is cut to the connection.
TEST_F(TrselFiltdb, ResponderFindsTheEnclosingDynamicFilter) {
  IkeSelectorPair p{};
  p.local = ts(1, ip(172, 21, 0, 9), ip(172, 21, 0, 9), 6, 40000);
  p.further_local = {ts(2, ip(172, 21, 0, 0), ip(172, 21, 0, 255))};
  p.remote = ts(1, ip(172, 20, 0, 7), ip(172, 20, 0, 7), 6, 443);
  p.further_remote = {ts(2, ip(172, 20, 0, 0), ip(172, 20, 0, 255))};
  const IkeSelectorPair proposal = p;
  bool transport = false;
  lpsadb_filter_ref found{};
  uint32_t rule = 0;
  // Without the dynamic filter nothing covers the pair.
  EXPECT_EQ(lp_narrow_ike2_ts(ike1_, peer_, nullptr, ip(172, 21, 0, 1), ip(203, 0, 113, 1), p, transport, 0, found,
                              rule, ref_),
            LP_TS_REFUSED);
  addDynamic();
  LogWatch log;
  p = proposal;
  ASSERT_EQ(lp_narrow_ike2_ts(ike1_, peer_, nullptr, ip(172, 21, 0, 1), ip(203, 0, 113, 1), p, transport, 0, found,
                              rule, ref_),
            LP_TS_SPECIFIC);
  EXPECT_EQ(found, (lpsadb_filter_ref{fweb_, 0, 0xD001}));
  EXPECT_EQ(rule, rtun_);
  EXPECT_NE(log.text(522).find("Filter found: fweb(#d001)->rtun"), std::string::npos) << log.text(522);

  IkeSelectorPair out{};
  ASSERT_EQ(lp_optimize_ike2_ts(found, rule, peer_, p, transport, 0, true, out, ref_), LP_TS_ACCEPTED);
  EXPECT_EQ(lp_ts_pair_text(out), "172.21.0.9:tcp:40000 -- 172.20.0.7:tcp:443");
  EXPECT_NE(log.text(523).find("Filter narrowed: fweb(#d001), selector: 172.21.0.9:tcp:40000 -- 172.20.0.7:tcp:443 "
                               "(optimize), specific"),
            std::string::npos)
      << log.text(523);
  expireDynamic();
}

}  // namespace
