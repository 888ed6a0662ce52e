// Handlers of the engine's callbacks: payload checks, then the binding.
#include <kernel_link/kcall_callbacks.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>

#include <wire/bytes.h>

namespace kernel_link {

namespace {

// Guards only the pointer swap and the pointer copy. No handler holds it while a binding runs, so
// a binding may itself call kcall_set_bindings without deadlock.
std::mutex bindings_mutex;
// Starts as an empty set rather than null, so handlers test the single binding they need and never
// the pointer.
std::shared_ptr<const KcallBindings> current_bindings = std::make_shared<KcallBindings>();

// Returns a counted reference, which keeps the set alive for the whole handler even if
// kcall_set_bindings replaces it meanwhile. A handler already running can therefore still call
// into the old set after the replacement.
std::shared_ptr<const KcallBindings> bindings() {
  std::lock_guard lock(bindings_mutex);
  return current_bindings;
}

void unbound(const char* what) { std::fprintf(stderr, "engine callback %s dropped: nothing handles it yet\n", what); }

// The engine's records are little-endian. A record that ends early leaves the reader failed: the fields after
// the end read as zero and the handler drops the record.
std::vector<SaEntry> read_entries(wire::Reader& r, uint32_t count) {
  std::vector<SaEntry> out;
  // Checked before the resize, so a bad count cannot cause a huge allocation. With 20 bytes left,
  // 20 / 8 = 2, so a count of 3 is refused. Skipping one byte more than remains puts the reader in
  // its failed state, which the caller's read_all then sees.
  if (count > r.remaining() / 8) {
    r.skip(r.remaining() + 1);
    return out;
  }
  out.resize(count);
  for (SaEntry& e : out) r.u32le(e.spi) && r.u32le(e.protocol);
  return out;
}

// {u32 k, u32 m, m ranges} with k <= m.
SelectorBlock read_block(wire::Reader& r) {
  SelectorBlock b;
  uint32_t m = 0;
  r.u32le(b.first) && r.u32le(m);
  // Same guard as in read_entries, at 16 bytes a range. With k = 1 and m = 3 the block takes 8 +
  // 48 = 56 bytes, and the first range belongs to side 1, the other two to side 2.
  if (!r.ok() || b.first > m || m > r.remaining() / 16) {
    r.skip(r.remaining() + 1);
    return b;
  }
  b.ranges.resize(m);
  for (auto& range : b.ranges) r.copy(range);
  return b;
}

// True only for an exact fit: a short record has failed the reader, a long one leaves bytes over.
bool read_all(const wire::Reader& r) { return r.ok() && r.empty(); }

// Handlers return 0 for a malformed payload and 1 otherwise, also when no binding is set. The data
// after the 8-byte reference is passed in place, in the channel's receive buffer, so the binding
// must copy what it keeps. A length of 8 gives an empty packet.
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

// Needs no binding: the result depends on the length alone.
int stop_dpd(KcallChannel*, const uint8_t*, uint32_t n) { return n == 8 ? 1 : 0; }

int peer_changed(KcallChannel*, const uint8_t* p, uint32_t n) {
  // 8 + 4 + 2 bytes; the exact length means the reads below cannot run short.
  if (n != 14) return 0;
  wire::Reader r(p, n);
  uint64_t ref = 0;
  uint32_t address = 0;
  uint16_t port = 0;
  r.u64le(ref) && r.u32le(address) && r.u16le(port);
  auto b = bindings();
  if (!b->sa_esp_udp_peer_changed) return unbound("viz_sa_esp_udp_peer_changed"), 1;
  b->sa_esp_udp_peer_changed(ref, address, port);
  return 1;
}

int ref_updated(KcallChannel*, const uint8_t* p, uint32_t n) {
  if (n != 8) return 0;
  const uint64_t ref = kdev::get_u64(p);
  // Done before the binding is looked up, so the confirmation counts even when nobody handles the
  // callback.
  kcall_rename_confirmed(ref);
  auto b = bindings();
  if (!b->sa_ref_updated) return unbound("viz_ike_sa_ref_updated"), 1;
  b->sa_ref_updated(ref);
  return 1;
}

// One count serves both entry lists. One pair and a block of two ranges make 16 + 8 + 8 + 40 = 72
// bytes; any other length is dropped before a binding sees it.
int soft(SoftExpiry kind, const uint8_t* p, uint32_t n) {
  wire::Reader r(p, n);
  uint64_t ref = 0;
  uint32_t index = 0, pairs = 0;
  r.u64le(ref) && r.u32le(index) && r.u32le(pairs);
  auto in = read_entries(r, pairs);
  auto out = read_entries(r, pairs);
  auto block = read_block(r);
  if (!read_all(r)) return 0;
  auto b = bindings();
  if (!b->soft_expired) return unbound("soft group expiry"), 1;
  b->soft_expired(kind, ref, in, out, block, index);
  return 1;
}

int soft_traffic(KcallChannel*, const uint8_t* p, uint32_t n) { return soft(SoftExpiry::traffic, p, n); }
int soft_sequence(KcallChannel*, const uint8_t* p, uint32_t n) { return soft(SoftExpiry::sequence, p, n); }
int soft_lifetime(KcallChannel*, const uint8_t* p, uint32_t n) { return soft(SoftExpiry::lifetime, p, n); }

// Unlike the soft record, each direction has its own count, and 9 fixed bytes follow the block.
// The smallest valid record is 20 + 8 + 9 = 37 bytes.
int hard(KcallChannel*, const uint8_t* p, uint32_t n) {
  wire::Reader r(p, n);
  uint64_t ref = 0;
  uint32_t index = 0, count_in = 0, count_out = 0;
  r.u64le(ref) && r.u32le(index) && r.u32le(count_in) && r.u32le(count_out);
  auto in = read_entries(r, count_in);
  auto out = read_entries(r, count_out);
  auto block = read_block(r);
  uint32_t address = 0;
  uint16_t port = 0;
  uint8_t events = 0;
  r.u32le(address) && r.u16le(port) && r.skip(1) /* group flags */ && r.u8(events) && r.skip(1) /* spare */;
  if (!read_all(r)) return 0;
  auto b = bindings();
  // Independent of the hard bits: a record may give a soft notice, a hard one, both or neither,
  // and the soft one goes first.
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
  // Traffic is tested first here, whereas the soft choice falls back to it last. So 0x44 reports
  // lifetime twice, while 0x40 alone gives a soft traffic notice and leaves this empty.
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
  wire::Reader r(p, n);
  uint32_t spi = 0, a1 = 0, a2 = 0;
  uint16_t p1 = 0, p2 = 0;
  uint8_t kind = 0;
  r.u32le(spi) && r.u32le(a1) && r.u32le(a2) && r.u16le(p1) && r.u16le(p2) && r.u8(kind);
  // Maps the engine's kind to the IP protocol number: 51 is AH, 50 ESP, 108 IPComp; 255 marks an
  // unknown kind.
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
  // Two 8-byte values, a 4-byte one and 16 raw bytes make up the 36.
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
  // A minimum, not an exact size: 26 bytes of fixed fields, 64 of selectors and 1 of flags. Extra
  // bytes at the end are ignored.
  if (n < 91) return 0;
  wire::Reader r(p, n);
  DynamicFilterInfo info;
  r.u32le(info.value1) && r.u8(info.kind) && r.u8(info.level) && r.u32le(info.value2) && r.u64le(info.handle) &&
      r.u64le(info.value3);
  if (r.remaining() < 64) return 0;
  r.copy(info.selector1) && r.copy(info.selector2) && r.u8(info.flags);
  if (!r.ok() || info.kind < 1 || info.kind > 5 || info.level > 3) return 0;
  auto b = bindings();
  if (!b->dfilt_info) return unbound("dfilt_info"), 1;
  // A result of 0 from the binding makes the daemon kill the filter by its handle. Without a
  // binding the filter is left alone.
  if (b->dfilt_info(info) == 0) kcall_dfilt_kill_by_handle(info.handle);
  return 1;
}

constexpr ImplMethod kIkeSockSend[] = {{"ike_sock_send_wrapper", ike_sock_send_wrapper, 0}};
// A row's position is the method number the channel dispatches on, and registration announces the
// names in this same order.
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

// The channel keeps pointers to these descriptors after registration, so they need static
// lifetime.
const ImplInterface ike_sock_send_iface = {"ike_sock_send", 1, kIkeSockSend};
const ImplInterface sa_app_iface = {"sa_app", std::size(kSaApp), kSaApp};
const ImplInterface fwrap_iface = {"fwrap", std::size(kFwrap), kFwrap};

// Replaces the whole set, not merging it: a binding left unset in the new one becomes unhandled,
// even if the old set had it.
void kcall_set_bindings(KcallBindings b) {
  auto fresh = std::make_shared<const KcallBindings>(std::move(b));
  std::lock_guard lock(bindings_mutex);
  current_bindings = std::move(fresh);
}

}  // namespace kernel_link
