// The twelve base filters: the engine default policy ("ddp") and the autopass filters for the daemon's own
// traffic.
#include "filt_db.h"

#include <kernel_link/kcall_stubs.h>
#include <lp_cfg/autopass.h>
#include <lp_cfg/ike_services.h>
#include <lp_cfg/installed.h>
#include <optstore/listener.h>
#include <sadb/filtdb_policy.h>

#include <cstring>

namespace {

struct BaseRow {
  int32_t id;
  const char* name;
  uint8_t action;
};
constexpr BaseRow kBaseRows[] = {
    {-2, "drop all", FILT_DROP},
    {-3, "autopass broadcast in", FILT_PASS},
    {-4, "autopass broadcast out", FILT_PASS},
    {-5, "autopass dns", FILT_PASS},
    {-6, "autopass pmp", FILT_PASS},
    {-7, "autopass ike", FILT_PASS},
    {-8, "autopass incoming iketcp", FILT_PASS},
    {-9, "autopass outgoing iketcp", FILT_PASS},
    {-10, "ddp pass boot clnt", FILT_PASS},
    {-11, "ddp pass boot serv", FILT_PASS},
    {-12, "ddp drop all", FILT_DROP},
    {-13, "ddp pass all", FILT_PASS},
};
constexpr int kBaseCount = 12;

filt_range_entry udp_entry(uint16_t low, uint16_t high, uint8_t protocol = 17) {
  filt_range_entry e = filt_any_entry();
  e[4] = static_cast<uint8_t>(low);
  e[5] = static_cast<uint8_t>(low >> 8);
  e[12] = static_cast<uint8_t>(high);
  e[13] = static_cast<uint8_t>(high >> 8);
  e[6] = e[14] = 0;
  e[7] = e[15] = protocol;
  return e;
}

filt_range_entry exact_address(uint32_t a) {
  filt_range_entry e{};
  for (int i = 0; i < 4; ++i) e[i] = e[8 + i] = static_cast<uint8_t>(a >> (8 * i));
  std::memset(e.data() + 12, 0xFF, 4);
  return e;
}

std::shared_ptr<const filt_selector_buffer> constant(uint32_t peer, std::vector<filt_range_entry> entries) {
  auto b = std::make_shared<filt_selector_buffer>();
  b->peer = peer;
  b->entries = std::move(entries);
  return b;
}

struct BaseTable {
  filt_filter filters[kBaseCount];
  BaseTable() {
    const auto any2 = constant(1, {filt_any_entry(), filt_any_entry()});
    for (int i = 0; i < kBaseCount; ++i) {
      filt_filter& f = filters[i];
      f.name = kBaseRows[i].name;
      f.id = kBaseRows[i].id;
      f.kind = FILT_KIND_SYSTEM;
      f.desc.handle = filt_new_handle();
      f.desc.flags = FILT_F_SYSTEM;
      f.desc.action = kBaseRows[i].action;
    }
    for (int32_t id : {-2, -12, -13}) {
      filters[-id - 2].desc.selectors = any2;
      filters[-id - 2].static_selectors = true;
    }
    filters[8].desc.selectors = constant(1, {udp_entry(0, 65535), udp_entry(68, 68)});
    filters[8].static_selectors = true;
    filters[9].desc.selectors = constant(1, {udp_entry(67, 67), udp_entry(0, 65535)});
    filters[9].static_selectors = true;
  }
};

BaseTable& base_table() {
  // Never destroyed: the engine's reader thread may still report while the process exits.
  static BaseTable* const table = new BaseTable;
  return *table;
}

void (*g_listenerChangeWake)() = nullptr;

// The filter's own heap buffer, kept and rebuilt in place while nobody else holds it (its storage is reused
// while large enough); a new one otherwise. The filter is withdrawn: the engine no longer reads it.
filt_selector_buffer& writable_buffer(filt_filter& f) {
  if (f.static_selectors || !f.desc.selectors || f.desc.selectors.use_count() != 1)
    f.desc.selectors = std::make_shared<filt_selector_buffer>();
  f.static_selectors = false;
  return const_cast<filt_selector_buffer&>(*f.desc.selectors);
}

// Rebuilds the filter's buffer from the selectors; false (and no push) when they are too large.
bool set_selectors(filt_filter& f, const std::vector<SelectorRecord>& peer, const std::vector<SelectorRecord>& local) {
  return filt_build_selector_buffer(peer, local, writable_buffer(f));
}

void repush_if_withdrawn(int32_t id) {
  filt_filter& f = filt_base(id);
  if (filt_withdraw_static(f)) filt_push_static(f);
}

class InstalledPolicyAutopass : public FiltIkeAutopass {
public:
  bool netset_build_ike_udp_autopass(std::vector<SelectorRecord>& peers, std::vector<SelectorRecord>& locals) override {
    auto lock = LPCFG::lsp_lock_shared();
    return ::netset_build_ike_udp_autopass(peers, locals);
  }
  bool netset_build_ike_tcp_autopass(std::vector<SelectorRecord>& in_peers, std::vector<SelectorRecord>& in_locals,
                                     std::vector<SelectorRecord>& out_peers,
                                     std::vector<SelectorRecord>& out_locals) override {
    auto lock = LPCFG::lsp_lock_shared();
    return ::netset_build_ike_tcp_autopass(in_peers, in_locals, out_peers, out_locals);
  }
};

// The filter database's source while the module runs; guarded by the database lock.
FiltIkeAutopass* g_autopass = nullptr;

SelectorRecord record(uint32_t low, uint32_t high, uint8_t protocol, std::vector<PortRange> ports) {
  SelectorRecord r;
  r.ip.push_back(NetRange{low, high});
  r.protocol.push_back(protocol);
  r.port = std::move(ports);
  return r;
}

}  // namespace

filt_filter& filt_base(int32_t id) {
  if (id > -2 || id < -13) id = -2;
  return base_table().filters[-id - 2];
}

void filt_build_base_table() { base_table(); }

FiltIkeAutopass& filt_installed_policy_autopass() {
  static InstalledPolicyAutopass source;
  return source;
}

void filt_use_ike_autopass(FiltIkeAutopass* autopass) {
  filt_db_guard g;
  g_autopass = autopass;
}

bool filt_apply_default_policy() {
  filt_db_guard g;
  uint32_t policy = 1;
  if (!kernel_link::kcall_ldef_get(&policy)) policy = 1;
  for (int32_t id : {-7, -8, -9, -13, -12, -10, -11}) filt_withdraw_static(filt_base(id));
  const auto level = static_cast<uint8_t>(ZOZIDUV::server.POLICY.DDP_LOGLEVEL.get());
  if (policy == 2) {
    filt_base(-13).desc.log_level = level;
    filt_push_static(filt_base(-13));
  } else {
    for (int32_t id : {-12, -10, -11}) filt_base(id).desc.log_level = level;
    filt_push_static(filt_base(-12));
    if (policy != 0) {
      filt_push_static(filt_base(-10));
      filt_push_static(filt_base(-11));
    }
  }
  for (int32_t id : {-6, -5, -4, -3}) repush_if_withdrawn(id);
  filt_activate_temporary(false);
  return true;
}

bool filt_set_broadcast_autopass(const std::vector<uint32_t>& addresses) {
  filt_db_guard g;
  filt_filter& out = filt_base(-4);
  filt_filter& in = filt_base(-3);
  filt_withdraw_static(out);
  filt_withdraw_static(in);
  const size_t n = addresses.size();
  if (n == 0) return true;
  if (n + 1 > filt_max_entries()) return true;
  auto& ob = writable_buffer(out);
  ob.peer = 1;
  ob.entries.clear();
  ob.entries.push_back(filt_any_entry());
  for (uint32_t a : addresses) ob.entries.push_back(exact_address(a));
  auto& ib = writable_buffer(in);
  ib.peer = static_cast<uint32_t>(n);
  ib.entries.clear();
  for (uint32_t a : addresses) ib.entries.push_back(exact_address(a));
  ib.entries.push_back(filt_any_entry());
  filt_push_static(out);
  filt_push_static(in);
  return true;
}

bool filt_open_autopass_dns(uint8_t log_level) {
  filt_db_guard g;
  filt_filter& f = filt_base(-5);
  filt_withdraw_static(f);
  auto& b = writable_buffer(f);
  b.peer = 2;
  b.entries = {udp_entry(53, 53, 17), udp_entry(53, 53, 6), udp_entry(0, 65535, 17), udp_entry(0, 65535, 6)};
  f.desc.log_level = log_level;
  return filt_push_static(f);
}

void filt_kill_autopass_dns() {
  filt_db_guard g;
  filt_withdraw_static(filt_base(-5));
}

uint32_t filt_rebuild_pmp_filter(const std::vector<filt_pmp_endpoint>& endpoints, uint8_t log_level) {
  filt_db_guard g;
  std::vector<SelectorRecord> peer, local;
  bool udp = false, tcp = false;
  for (const auto& e : endpoints) {
    if (e.udp_port1 || e.udp_port2) {
      std::vector<PortRange> ports;
      if (e.udp_port1) ports.push_back({e.udp_port1, e.udp_port1});
      if (e.udp_port2) ports.push_back({e.udp_port2, e.udp_port2});
      peer.push_back(record(e.address, e.address, 17, std::move(ports)));
      udp = true;
    }
    if (e.tcp_port) {
      peer.push_back(record(e.address, e.address, 6, {{e.tcp_port, e.tcp_port}}));
      tcp = true;
    }
  }
  const auto& ike = ZOZIDUV::server.IKE;
  if (ike.REDIRECT_POLICY.get() != 0 && ike.REDIRECT_EXTIP.get() != 0) {
    if (udp) peer.push_back(record(0, 0xFFFFFFFFu, 17, {{500, 500}, {4500, 4500}}));
    if (tcp) peer.push_back(record(0, 0xFFFFFFFFu, 6, {{4500, 4500}}));
  }
  if (udp) {
    // The ports the IKE engine's sockets use, not the settings: in client-only mode the system chooses them. After
    // the sockets change, the listener-change wake makes the policy worker rebuild this filter.
    const IkeTransportPorts ports = ike_transport_ports();
    local.push_back(record(0, 0xFFFFFFFFu, 17, {{ports.ike, ports.ike}, {ports.natt, ports.natt}}));
  }
  if (tcp) local.push_back(record(0, 0xFFFFFFFFu, 6, {}));
  filt_filter& f = filt_base(-6);
  filt_withdraw_static(f);
  if (peer.empty() && local.empty()) return 0;
  f.desc.log_level = log_level;
  if (!set_selectors(f, peer, local) || !filt_push_static(f)) return 0;
  repush_if_withdrawn(-4);
  repush_if_withdrawn(-3);
  return 1;
}

void filt_kill_autopass_pmp() {
  filt_db_guard g;
  filt_withdraw_static(filt_base(-6));
}

void filt_rebuild_ike_autopass() {
  filt_db_guard g;
  filt_filter& ike = filt_base(-7);
  filt_withdraw_static(ike);
  // Stopped: the filters stay withdrawn.
  std::vector<SelectorRecord> peers, locals;
  if (g_autopass && g_autopass->netset_build_ike_udp_autopass(peers, locals) && set_selectors(ike, peers, locals))
    filt_push_static(ike);
  filt_filter& in = filt_base(-8);
  filt_filter& out = filt_base(-9);
  filt_withdraw_static(in);
  filt_withdraw_static(out);
  if (g_autopass == nullptr) return;
  std::vector<SelectorRecord> in_peers, in_locals, out_peers, out_locals;
  if (!g_autopass->netset_build_ike_tcp_autopass(in_peers, in_locals, out_peers, out_locals)) return;
  if ((!in_peers.empty() || !in_locals.empty()) && set_selectors(in, in_peers, in_locals)) filt_push_static(in);
  if ((!out_peers.empty() || !out_locals.empty()) && set_selectors(out, out_peers, out_locals)) filt_push_static(out);
}

void filt_refresh_after_ike_listener_change() {
  {
    filt_db_guard g;
    filt_rebuild_ike_autopass();
    repush_if_withdrawn(-4);
    repush_if_withdrawn(-3);
  }
  if (g_listenerChangeWake) g_listenerChangeWake();
}

void filt_set_listener_change_wake(void (*wake)()) { g_listenerChangeWake = wake; }
