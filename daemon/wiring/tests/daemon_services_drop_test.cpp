// The engine's report of a failed SA request, as its binding reaches the filter database: the driver, which holds
// the packet that asked until a bundle comes, gets a drop bundle, or the flow would never ask again.
#include <wiring/daemon_neighbours.h>
#include <engine_fixture.h>
#include <ike/neighbours.h>
#include <lp_cfg/installed.h>
#include <lp_cfg/lp_cfg.h>
#include <notifyhub/notifyhub.h>
#include <sadb/filtdb_core.h>
#include <sadb/filtdb_policy.h>
#include <sadb/sadb_bundle_request.h>
#include <sadb/sadb_tables.h>
#include <vt_test/filt_autopass.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Loads a one-filter policy into the filter database over a fixture that records driver calls,
// then reports a failed request through the daemon's binding and decodes what was pushed. The
// filter's policy id builds the owner reference that goes in, and its handle must come out, so
// set-up looks up both. Each case notes the call count first and decodes just the calls after it.
const char* const kPolicy = R"(# encoding: UTF-8
header h ( title = "drops" )
filter fOne ( peer = netobj( ip = 10.1.0.0/16 ) rules = ( rOne ) )
rule_ipsec rOne ( keyman = ikeA
  bundles = ( proto_esp( transforms = params_esp( cipher = AES-CBC-256 integrity = SHA2.256-HMAC128 ) ) ) )
rule_isakmp ikeA ( remote = ikepeer( ip = 203.0.113.1 )
  keyman = proto_ike( auth_mm = auth_ike_key( secret = k1 )
    transforms = params_ike( cipher = AES-CBC-128 prf = SHA2.256-HMAC ke = DH-MODP-2048 ) ) )
)";

// Reads little-endian and needs four bytes from at onwards. Each byte is widened before its shift,
// since a promoted int would overflow for a top byte of 0x80 or more.
uint32_t u32(const std::vector<uint8_t>& b, size_t at) {
  return uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]) << 16 | uint32_t(b[at + 3]) << 24;
}
uint64_t u64(const std::vector<uint8_t>& b, size_t at) { return u32(b, at) | uint64_t(u32(b, at + 4)) << 32; }

// Makes a range of exactly one address and one port by setting both ends alike; the memset leaves
// the remaining fields zero.
IkeTrafficSelector flow(uint8_t protocol, uint32_t address, uint16_t port) {
  IkeTrafficSelector t;
  std::memset(&t, 0, sizeof t);
  t.kind = 1;
  t.protocol = protocol;
  t.first = t.second = address;
  t.ports.low = t.ports.high = port;
  return t;
}

class DaemonServicesDrop : public ::testing::Test {
protected:
  void SetUp() override {
    kernel_link::KcallBindings b;
    b.sfilt_destroyed = filt_on_static_destroyed;
    ASSERT_TRUE(engine_.start(b, {.filter_reports = true})) << engine_.error();
    ASSERT_EQ(InitNotifyhub(), 0);
    ASSERT_TRUE(filtdb_module_init(autopass_));
    std::string why;
    LPCFG::lsp_t* lsp = lpcfg_load_lsp(kPolicy, std::char_traits<char>::length(kPolicy), nullptr, &why);
    ASSERT_NE(lsp, nullptr) << why;
    LPCFG::lsp_install(lsp, nullptr);
    std::vector<LPCFG::cfg_filter_t*> filters;
    {
      auto guard = LPCFG::lsp_lock_shared();
      filters = LPCFG::lsp_filters();
      for (const auto* f : filters)
        if (f->name == "fOne") filter_ = f->id;
    }
    ASSERT_EQ(filt_push_policy_filters(filters), 1u);
    filt_reload_from_policy();
    for (const auto& r : filt_rows(filt_list_id::policy))
      if (r.name == "fOne") handle_ = r.handle;
    // Zero means no row named fOne turned up, and the test would then have no real handle to
    // compare with.
    ASSERT_NE(handle_, 0u);
  }
  // Undoes SetUp from the top down: the filter database ends before the hub and the fixture it was
  // started on, and the policy is cleared last.
  void TearDown() override {
    filtdb_module_fini();
    FreeNotifyhub();
    engine_.stop();
    { auto guard = LPCFG::lsp_lock_exclusive(); }
    LPCFG::lsp_clear();
  }
  // The bundle pushes since `from`: the filter's handle, the ranges as sent and the flags.
  struct Push {
    uint64_t handle = 0;
    std::vector<std::vector<uint8_t>> ranges;
    uint32_t flags = 0;
  };
  std::vector<Push> pushes(size_t from) {
    std::vector<Push> out;
    const auto calls = engine_->calls();
    for (size_t i = from; i < calls.size(); ++i) {
      if (calls[i].method != "sfilt_push_bundle_wrapper") continue;
      const std::vector<uint8_t>& p = calls[i].payload;
      Push push;
      push.handle = u64(p, 0);
      // A drop bundle carries no SA: the range count, the local count, the ranges, the flags.
      EXPECT_EQ(u32(p, 8), 0u);
      const uint32_t total = u32(p, 12);
      // The handle takes bytes 0 to 7 and three counts take 8 to 19, so ranges start at 20. Two
      // ranges of 16 bytes end at 51, and the flags are then read at 52.
      size_t at = 20;
      for (uint32_t r = 0; r < total; ++r, at += 16) push.ranges.emplace_back(p.begin() + at, p.begin() + at + 16);
      push.flags = u32(p, at);
      out.push_back(push);
    }
    return out;
  }

  kernel_link_test::EngineFixture engine_{"vt-drop-"};
  vt_test::FiltAutopass autopass_;
  uint32_t filter_ = 0;
  uint64_t handle_ = 0;
};

TEST_F(DaemonServicesDrop, AFailedRequestAnswersTheDriverWithADropBundle) {
  const idref owner = lpsadb_filter_ref_to_idref(lpsadb_filter_ref{filter_, 0, 0});
  IkeSelectorPair pair{};
  pair.local = flow(17, 0xC0A80002, 5353);
  pair.remote = flow(17, 0x0A010005, 53);
  const std::vector<uint8_t> open = [] {
    std::vector<uint8_t> r(16, 0xFF);
    std::fill(r.begin(), r.begin() + 8, 0);
    return r;
  }();
  // Table: the engine's wide mark (the IKE SA was not established): every range open; else the flow's own.
  struct Row {
    const char* name;
    uint8_t wide;
  } rows[] = {{"wide", 1}, {"the flow", 0}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const size_t mark = engine_->calls().size();
    ike_daemon_sadb().lpsadb_log_selector_pair(&owner, &pair, 0, row.wide, nullptr);
    const auto p = pushes(mark);
    ASSERT_EQ(p.size(), 1u);
    EXPECT_EQ(p[0].handle, handle_);
    EXPECT_EQ(p[0].flags, 1u);
    ASSERT_EQ(p[0].ranges.size(), 2u);
    // Tests both ways: wide 1 needs each range to equal the open one, wide 0 needs each to differ,
    // so a binding that ignored the mark would fail one row.
    for (const auto& range : p[0].ranges) EXPECT_EQ(range == open, row.wide != 0);
  }
}

}  // namespace
