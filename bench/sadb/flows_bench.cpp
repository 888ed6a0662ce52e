// Bundle requests as the engine channel's reader thread handles them (the drop path, which pushes a drop bundle to
// the engine, and the IKE path, which hands the request to the event manager), and the search for the filter
// enclosing a flow among 50,000 bound dynamic filters, beside a bare round trip on a SEQPACKET socketpair.
#include <benchmark/benchmark.h>
#include <engine_fixture.h>
#include <sadb/filtdb_dynamic.h>
#include <sadb/filtdb_policy.h>
#include <sadb/sadb_bundle_request.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <thread>

#include <ike/engine_requests.h>
#include <kernel_link/kcall_callbacks.h>
#include <kernel_link/kcall_stubs.h>
#include <lp_cfg/ike_services.h>
#include <lp_cfg/installed.h>
#include <lp_cfg/lp_cfg.h>
#include <notifyhub/notifyhub.h>

namespace {

// The engine's double and the channel, with the one callback the filters need.
struct Engine {
  kernel_link_test::EngineFixture fixture{"flowbench"};
  Engine() {
    kernel_link::KcallBindings b;
    b.sfilt_destroyed = filt_on_static_destroyed;
    fixture.start(b, {.filter_reports = true, .recording = false});
  }
};

class NoIke : public IkeEngineOperations {
public:
  bool clearRule(uint32_t, IkeDoneCallback, const uint32_t&) override { return false; }
  void scheduleReconfigConfigChange() override {}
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
  bool delayLivenessCheck(uint64_t) override { return true; }
  bool notifyPeer(uint32_t, const IkeEndpointRecord&, const IkeEndpointRecord&, uint32_t, uint32_t) override {
    return false;
  }
};

bool take_request(const IkeTrafficSelector&, const IkeTrafficSelector&, const idref&, const uint32_t&, uint64_t) {
  return true;
}

// A policy with one filter and its rule, loaded into the engine; the filter's handle.
uint64_t load_policy() {
  const std::string text =
      "# encoding: UTF-8\nheader h ( title = \"t\" )\n"
      "filter fOne ( peer = netobj( ip = 10.1.0.0/16 ) rules = ( rOne ) )\n"
      "rule_ipsec rOne ( keyman = ikeA bundles = ( proto_esp( transforms = params_esp( cipher = AES-CBC-256 "
      "integrity = SHA2.256-HMAC128 ) ) ) )\n"
      "rule_isakmp ikeA ( remote = ikepeer( ip = 203.0.113.1 ) keyman = proto_ike( auth_mm = auth_ike_key( secret = "
      "k1 ) transforms = params_ike( cipher = AES-CBC-128 prf = SHA2.256-HMAC ke = DH-MODP-2048 ) ) )\n";
  std::string collector;
  LPCFG::lsp_t* lsp = lpcfg_load_lsp(text.data(), text.size(), nullptr, &collector);
  if (!lsp) return 0;
  LPCFG::lsp_install(lsp, nullptr);
  std::vector<LPCFG::cfg_filter_t*> filters;
  {
    auto g = LPCFG::lsp_lock_shared();
    filters = LPCFG::lsp_filters();
  }
  if (filt_push_policy_filters(filters) != 1) return 0;
  filt_reload_from_policy();
  for (const auto& r : filt_rows(filt_list_id::policy))
    if (r.name == "fOne") return r.handle;
  return 0;
}

lpsadb_driver_selector packet() {
  lpsadb_driver_selector s;
  s.remote = {0x0A010005, 443, 0, 6};
  s.local = {0xC0A80002, 40000, 0, 6};
  return s;
}

void BM_RawSocketpairRoundTrip(benchmark::State& state) {
  int sv[2];
  socketpair(AF_UNIX, SOCK_SEQPACKET, 0, sv);
  std::thread echo([fd = sv[1]] {
    char buf[64];
    ssize_t n;
    while ((n = recv(fd, buf, sizeof buf, 0)) > 0) send(fd, buf, size_t(n), 0);
  });
  char msg[24] = {}, back[64];
  for (auto _ : state) {
    send(sv[0], msg, sizeof msg, 0);
    benchmark::DoNotOptimize(recv(sv[0], back, sizeof back, 0));
  }
  shutdown(sv[0], SHUT_RDWR);
  echo.join();
  close(sv[0]);
  close(sv[1]);
}
BENCHMARK(BM_RawSocketpairRoundTrip);

// During a reload every request ends in a drop bundle pushed to the engine: one channel round trip each.
void BM_BundleRequestDrop(benchmark::State& state) {
  Engine engine;
  filtdb_module_init(filt_installed_policy_autopass());
  const uint64_t handle = load_policy();
  lpsadb_set_reload_in_progress();
  for (auto _ : state) lpsadb_on_bundle_request(handle, packet());
  lpsadb_clear_reload_in_progress();
  filtdb_module_fini();
  LPCFG::lsp_clear();
}
BENCHMARK(BM_BundleRequestDrop);

// The IKE path: the reader thread resolves the filter and rule and posts the request.
void BM_BundleRequestIke(benchmark::State& state) {
  Engine engine;
  InitNotifyhub();
  filtdb_module_init(filt_installed_policy_autopass());
  const uint64_t handle = load_policy();
  NoIke ike;
  ike_engine_register(&ike);
  lp_ike_request_ipsec_sa = take_request;
  for (auto _ : state) lpsadb_on_bundle_request(handle, packet());
  lp_ike_request_ipsec_sa = ike_request_ipsec_sa;
  ike_engine_register(nullptr);
  filtdb_module_fini();
  FreeNotifyhub();
  LPCFG::lsp_clear();
}
BENCHMARK(BM_BundleRequestIke);

// 50,000 bound dynamic filters under one static APPLY root; the flow is enclosed only by the first one bound
// (the list is newest first, so the search walks all of them).
void BM_FindFilterEnclosing(benchmark::State& state) {
  Engine engine;
  filt_filter root;
  root.kind = FILT_KIND_SYSTEM;
  root.id = -100;
  root.owner.id = 7;
  root.desc.handle = filt_new_handle();
  root.desc.flags = FILT_F_SYSTEM;
  root.desc.action = FILT_APPLY;
  auto buffer = std::make_shared<filt_selector_buffer>();
  buffer->peer = 1;
  // A peer entry the flow is outside of, so that the APPLY list's search misses and the bound list is walked.
  filt_range_entry narrow = filt_any_entry();
  const uint8_t other[8] = {1, 0, 3, 10, 0, 0, 0, 6};
  std::memcpy(narrow.data(), other, 8);
  std::memcpy(narrow.data() + 8, other, 4);
  buffer->entries = {narrow, filt_any_entry()};
  root.desc.selectors = buffer;
  if (!filt_push_static(root)) {
    state.SkipWithError("root filter refused");
    return;
  }
  constexpr uint32_t kFilters = 50000;
  for (uint32_t i = 0; i < kFilters; ++i) {
    kernel_link::DynamicFilterInfo info;
    info.kind = FILT_APPLY;
    info.value2 = 1;
    info.handle = 0x100000 + i;
    info.value3 = root.desc.handle;
    // Direction 0: the peer entry is one address of 10.2.0.0/16 (any port, TCP), the local entry anything.
    const uint32_t address = 0x0A020000 + i;
    uint8_t peer[16] = {
        uint8_t(address), uint8_t(address >> 8), uint8_t(address >> 16), uint8_t(address >> 24), 0,    0,    0, 6,
        uint8_t(address), uint8_t(address >> 8), uint8_t(address >> 16), uint8_t(address >> 24), 0xFF, 0xFF, 0, 6};
    std::memcpy(info.selector2.data(), peer, 16);
    const filt_range_entry any = filt_any_entry();
    std::memcpy(info.selector2.data() + 16, any.data(), 16);
    filt_on_dynamic_info(info);
  }
  IkeTrafficSelector local, remote;
  std::memset(&local, 0, sizeof local);
  std::memset(&remote, 0, sizeof remote);
  local.kind = remote.kind = 1;
  local.protocol = remote.protocol = 6;
  local.first = local.second = 0xC0A80002;
  remote.first = remote.second = 0x0A020000;
  local.ports.low = local.ports.high = 40000;
  remote.ports.low = remote.ports.high = 443;
  for (auto _ : state) benchmark::DoNotOptimize(filt_find_filter_enclosing(local, remote));
  for (uint32_t i = 0; i < kFilters; ++i) filt_on_dynamic_expired(0x100000 + i);
  filt_withdraw_static(root);
}
BENCHMARK(BM_FindFilterEnclosing);

}  // namespace
