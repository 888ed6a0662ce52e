// Handlers of the engine's callbacks: payload checks, then the binding.
#include <kernel_link/kcall_callbacks.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>

namespace kernel_link {

namespace {

std::mutex bindings_mutex;
std::shared_ptr<const KcallBindings> current_bindings = std::make_shared<KcallBindings>();

std::shared_ptr<const KcallBindings> bindings() {
  std::lock_guard lock(bindings_mutex);
  return current_bindings;
}

void unbound(const char* what) { std::fprintf(stderr, "engine callback %s dropped: nothing handles it yet\n", what); }

struct Reader {
  const uint8_t* p;
  size_t n;
  size_t at = 0;
  bool ok = true;
  bool need(size_t k) {
    if (!ok || n - at < k) ok = false;
    return ok;
  }
  uint8_t u8() { return need(1) ? p[at++] : 0; }
  uint16_t u16() {
    if (!need(2)) return 0;
    uint16_t v = uint16_t(p[at] | p[at + 1] << 8);
    at += 2;
    return v;
  }
  uint32_t u32() {
    if (!need(4)) return 0;
    uint32_t v = kdev::get_u32(p + at);
    at += 4;
    return v;
  }
  uint64_t u64() {
    if (!need(8)) return 0;
    uint64_t v = kdev::get_u64(p + at);
    at += 8;
    return v;
  }
  std::vector<SaEntry> entries(uint32_t count) {
    std::vector<SaEntry> out;
    if (!ok || count > (n - at) / 8) {
      ok = false;
      return out;
    }
    for (uint32_t i = 0; i < count; ++i) {
      SaEntry e;
      e.spi = u32();
      e.protocol = u32();
      out.push_back(e);
    }
    return out;
  }
  // {u32 k, u32 m, m ranges} with k <= m.
  SelectorBlock block() {
    SelectorBlock b;
    b.first = u32();
    const uint32_t m = u32();
    if (!ok || b.first > m || m > (n - at) / 16) {
      ok = false;
      return b;
    }
    b.ranges.resize(m);
    for (auto& r : b.ranges) {
      std::memcpy(r.data(), p + at, 16);
      at += 16;
    }
    return b;
  }
  bool done() const { return ok && at == n; }
};

int ike_sock_send_wrapper(KcallChannel*, const uint8_t* p, uint32_t n) {
  if (n < 8) return 0;
  auto b = bindings();
  if (!b->ike_send_raw) return unbound("ike_sock_send"), 1;
  b->ike_send_raw(kdev::get_u64(p), p + 8, n - 8);
  return 1;
}

int start_dpd(KcallChannel*, const uint8_t* p, uint32_t n) {
  if (n != 8) return 0;
  auto b = bindings();
  if (!b->sa_start_dpd) return unbound("viz_sa_start_dpd"), 1;
  b->sa_start_dpd(kdev::get_u64(p));
  return 1;
}

int stop_dpd(KcallChannel*, const uint8_t*, uint32_t n) { return n == 8 ? 1 : 0; }

int peer_changed(KcallChannel*, const uint8_t* p, uint32_t n) {
  if (n != 14) return 0;
  Reader r{p, n};
  const uint64_t ref = r.u64();
  const uint32_t address = r.u32();
  const uint16_t port = r.u16();
  auto b = bindings();
  if (!b->sa_esp_udp_peer_changed) return unbound("viz_sa_esp_udp_peer_changed"), 1;
  b->sa_esp_udp_peer_changed(ref, address, port);
  return 1;
}

int ref_updated(KcallChannel*, const uint8_t* p, uint32_t n) {
  if (n != 8) return 0;
  const uint64_t ref = kdev::get_u64(p);
  kcall_rename_confirmed(ref);
  auto b = bindings();
  if (!b->sa_ref_updated) return unbound("viz_ike_sa_ref_updated"), 1;
  b->sa_ref_updated(ref);
  return 1;
}

int soft(SoftExpiry kind, const uint8_t* p, uint32_t n) {
  Reader r{p, n};
  const uint64_t ref = r.u64();
  const uint32_t index = r.u32();
  const uint32_t pairs = r.u32();
  auto in = r.entries(pairs);
  auto out = r.entries(pairs);
  auto block = r.block();
  if (!r.done()) return 0;
  auto b = bindings();
  if (!b->soft_expired) return unbound("soft group expiry"), 1;
  b->soft_expired(kind, ref, in, out, block, index);
  return 1;
}

int soft_traffic(KcallChannel*, const uint8_t* p, uint32_t n) { return soft(SoftExpiry::traffic, p, n); }
int soft_sequence(KcallChannel*, const uint8_t* p, uint32_t n) { return soft(SoftExpiry::sequence, p, n); }
int soft_lifetime(KcallChannel*, const uint8_t* p, uint32_t n) { return soft(SoftExpiry::lifetime, p, n); }

int hard(KcallChannel*, const uint8_t* p, uint32_t n) {
  Reader r{p, n};
  const uint64_t ref = r.u64();
  const uint32_t index = r.u32();
  const uint32_t count_in = r.u32();
  const uint32_t count_out = r.u32();
  auto in = r.entries(count_in);
  auto out = r.entries(count_out);
  auto block = r.block();
  const uint32_t address = r.u32();
  const uint16_t port = r.u16();
  r.u8();  // group flags
  const uint8_t events = r.u8();
  r.u8();  // spare
  if (!r.done()) return 0;
  auto b = bindings();
  if (events & 0x40) {
    // The group saw traffic lately: it gets the chance of a rekey first.
    const SoftExpiry s = (events & 0x04)   ? SoftExpiry::lifetime
                         : (events & 0x08) ? SoftExpiry::sequence
                                           : SoftExpiry::traffic;
    if (b->soft_expired)
      b->soft_expired(s, ref, in, out, block, index);
    else
      unbound("soft group expiry");
  }
  std::optional<HardExpiry> h;
  if (events & 0x03)
    h = HardExpiry::traffic;
  else if (events & 0x04)
    h = HardExpiry::lifetime;
  else if (events & 0x08)
    h = HardExpiry::sequence;
  if (h) {
    if (b->hard_expired)
      b->hard_expired(*h, ref, address, port, in, out);
    else
      unbound("hard group expiry");
  }
  return 1;
}

int destroyed(KcallChannel*, const uint8_t* p, uint32_t n) {
  if (n != 88) return 0;
  auto b = bindings();
  if (!b->sa_destroyed) return unbound("viz_sa_destroyed"), 1;
  b->sa_destroyed(p);
  return 1;
}

int invalid_spi(KcallChannel*, const uint8_t* p, uint32_t n) {
  if (n != 17) return 0;
  Reader r{p, n};
  const uint32_t spi = r.u32(), a1 = r.u32(), a2 = r.u32();
  const uint16_t p1 = r.u16(), p2 = r.u16();
  const uint8_t kind = r.u8();
  const uint8_t protocol = kind == 0 ? 51 : kind == 1 ? 50 : kind == 2 ? 108 : 255;
  auto b = bindings();
  if (!b->invalid_spi) return unbound("viz_invalid_spi"), 1;
  b->invalid_spi(a1, p1, a2, p2, protocol, spi);
  return 1;
}

int sfilt_bundle_request(KcallChannel*, const uint8_t* p, uint32_t n) {
  if (n != 24) return 0;
  auto b = bindings();
  if (!b->sfilt_bundle_request) return unbound("sfilt_bundle_request"), 1;
  b->sfilt_bundle_request(kdev::get_u64(p), p + 8);
  return 1;
}

int dfilt_bundle_request(KcallChannel*, const uint8_t* p, uint32_t n) {
  if (n != 36) return 0;
  auto b = bindings();
  if (!b->dfilt_bundle_request) return unbound("dfilt_bundle_request"), 1;
  b->dfilt_bundle_request(kdev::get_u64(p), kdev::get_u64(p + 8), kdev::get_u32(p + 16), p + 20);
  return 1;
}

int sfilt_destroyed(KcallChannel*, const uint8_t* p, uint32_t n) {
  if (n != 8) return 0;
  auto b = bindings();
  if (!b->sfilt_destroyed) return unbound("sfilt_destroyed"), 1;
  b->sfilt_destroyed(kdev::get_u64(p));
  return 1;
}

int dfilt_expired(KcallChannel*, const uint8_t* p, uint32_t n) {
  if (n != 8) return 0;
  auto b = bindings();
  if (!b->dfilt_expired) return unbound("dfilt_expired"), 1;
  b->dfilt_expired(kdev::get_u64(p));
  return 1;
}

int dfilt_info(KcallChannel*, const uint8_t* p, uint32_t n) {
  if (n < 91) return 0;
  Reader r{p, n};
  DynamicFilterInfo info;
  info.value1 = r.u32();
  info.kind = r.u8();
  info.level = r.u8();
  info.value2 = r.u32();
  info.handle = r.u64();
  info.value3 = r.u64();
  if (!r.need(64)) return 0;
  std::memcpy(info.selector1.data(), p + r.at, 32);
  std::memcpy(info.selector2.data(), p + r.at + 32, 32);
  r.at += 64;
  info.flags = r.u8();
  if (!r.ok || info.kind < 1 || info.kind > 5 || info.level > 3) return 0;
  auto b = bindings();
  if (!b->dfilt_info) return unbound("dfilt_info"), 1;
  if (b->dfilt_info(info) == 0) kcall_dfilt_kill_by_handle(info.handle);
  return 1;
}

constexpr ImplMethod kIkeSockSend[] = {{"ike_sock_send_wrapper", ike_sock_send_wrapper, 0}};
constexpr ImplMethod kSaApp[] = {
    {"viz_sa_start_dpd_wrapper", start_dpd, 0},
    {"viz_sa_stop_dpd_wrapper", stop_dpd, 0},
    {"viz_sa_esp_udp_peer_changed_wrapper", peer_changed, 0},
    {"viz_ike_sa_ref_updated_wrapper", ref_updated, 0},
    {"viz_group_soft_trf_expired_wrapper", soft_traffic, 0},
    {"viz_group_soft_seq_expired_wrapper", soft_sequence, 0},
    {"viz_group_soft_lifetime_expired_wrapper", soft_lifetime, 0},
    {"viz_group_hard_expired_wrapper", hard, 0},
    {"viz_sa_destroyed_wrapper", destroyed, 0},
    {"viz_invalid_spi_wrapper", invalid_spi, 0},
};
constexpr ImplMethod kFwrap[] = {
    {"sfilt_bundle_request_wrapper", sfilt_bundle_request, 0},
    {"sfilt_destroyed_wrapper", sfilt_destroyed, 0},
    {"dfilt_bundle_request_wrapper", dfilt_bundle_request, 0},
    {"dfilt_info_wrapper", dfilt_info, 0},
    {"dfilt_expired_wrapper", dfilt_expired, 0},
};

}  // namespace

const ImplInterface ike_sock_send_iface = {"ike_sock_send", 1, kIkeSockSend};
const ImplInterface sa_app_iface = {"sa_app", std::size(kSaApp), kSaApp};
const ImplInterface fwrap_iface = {"fwrap", std::size(kFwrap), kFwrap};

void kcall_set_bindings(KcallBindings b) {
  auto fresh = std::make_shared<const KcallBindings>(std::move(b));
  std::lock_guard lock(bindings_mutex);
  current_bindings = std::move(fresh);
}

}  // namespace kernel_link
