// The stubs of the engine's procedures and the records they send.
#include <kernel_link/kcall_stubs.h>
#include <kernel_link/klog.h>
#include <logsink/message.h>
#include <registry/registry.h>

#include <cstring>
#include <mutex>
#include <span>
#include <string_view>

#include <wire/bytes.h>

namespace kernel_link {

namespace {

// The calls below name a method by its position in these arrays, so the order is part of the
// interface: call(viz_sa_wrap, 4, ...) means the fifth entry of kVizSa. Inserting, removing or
// moving an entry renumbers those after it and the literal numbers in the stubs must follow.
constexpr CallingMethod kKmain[] = {{"kmain_drv_ver_wrapper", 1}};
constexpr CallingMethod kPcap[] = {{"pcap_zoziduv_set_wrapper", 1}};
constexpr CallingMethod kKlog[] = {{"system_log_level_set_wrapper", 1}, {"verbose_log_level_change_wrapper", 1}};
constexpr CallingMethod kNiid[] = {{"niid_update_wrapper", 1}};
constexpr CallingMethod kIkeSockRecv[] = {{"ike_sock_recv_wrapper", 1}};
constexpr CallingMethod kVizSa[] = {
    {"viz_sadb_add_sa_wrapper", 1},
    {"viz_sa_kill_wrapper", 1},
    {"viz_in_sa_kill_wrapper", 1},
    {"viz_out_sa_kill_wrapper", 1},
    {"viz_sadb_ike_sa_ref_update_wrapper", 1},
    {"viz_sadb_ike_sa_delete_wrapper", 1},
    {"viz_sadb_ike_sa_ref_has_any_wrapper", 1},
    {"viz_sadb_stop_dpd_wrapper", 1},
    {"viz_sadb_update_encap_wrapper", 1},
    {"viz_out_sadb_get_esp_udp_traffic_timestamp_wrapper", 1},
    {"viz_sadb_clear_wrapper", 1},
    {"viz_out_sa_exists_any_wrapper", 1},
    {"viz_sadb_set_esp_udp_local_port_wrapper", 1},
    {"viz_out_sadb_get_saref_traffic_timestamp_wrapper", 1},
    {"viz_sadb_check_may_rekey_wrapper", 1},
};
constexpr CallingMethod kSaStat[] = {{"viz_in_sa_stat_get_wrapper", 1}, {"viz_out_sa_stat_get_wrapper", 1}};
constexpr CallingMethod kFilt[] = {
    {"filt_activate_tmp_filters_wrapper", 1},
    {"filt_kill_tmp_filters_wrapper", 1},
    {"filt_push_static_filter_wrapper", 1},
    {"sfilt_kill_by_handle_wrapper", 1},
    {"sfilt_push_bundle_wrapper", 1},
    {"sfilt_push_tmp_bundle_wrapper", 1},
    {"dfilt_kill_by_handle_request_wrapper", 1},
    {"dfilt_kill_by_handle_wrapper", 1},
    {"dfilt_push_bundle_wrapper", 1},
    {"fw_loopback_get_orig_info", 1},
};
constexpr CallingMethod kFiltStat[] = {
    {"sfilt_stat_get_wrapper", 1}, {"dfilt_stat_get_wrapper", 1}, {"filth_stats_get_wrapper", 1}};
constexpr CallingMethod kDispStat[] = {{"disp_stat_get_wrapper", 1}};
constexpr CallingMethod kLdef[] = {{"ldef_set_wrapper", 1}, {"ldef_get_wrapper", 1}};

// The engine's records are little-endian. A value the engine takes as it sits in memory is written as its bytes.
template <typename T>
std::span<const uint8_t> memory_of(const T& v) {
  // The span does not own the bytes. The object must outlive it, which holds for the stubs that
  // pass their own parameters.
  return {reinterpret_cast<const uint8_t*>(&v), sizeof v};
}

// {u32 length, bytes}
void put_blob(wire::Writer& w, const std::vector<uint8_t>& v) {
  // The length prefix is written for an empty vector too, as four zero bytes, so the reader can
  // find the next field.
  w.u32le(uint32_t(v.size()));
  w.bytes(v);
}

// {u32 total, u32 first, ranges}
void put_block(wire::Writer& w, const SelectorBlock& s) {
  // The first count splits the list in two: three ranges with first = 2 are written as 3, 2 and
  // then 48 bytes, the leading two ranges belonging to one side and the last to the other.
  w.u32le(uint32_t(s.ranges.size()));
  w.u32le(s.first);
  for (const auto& r : s.ranges) w.bytes(r);
}

// One call with a payload in a buffer of the given capacity; the reply is copied out.
bool call(CallingInterface& iface, uint32_t method, const std::vector<uint8_t>& payload, uint32_t capacity,
          std::vector<uint8_t>* reply = nullptr) {
  // Refuses a payload that does not fit, before the buffer is allocated. The capacity is widened
  // to size_t so that adding the header size cannot wrap in 32 bits.
  if (payload.size() > capacity || size_t(capacity) + sievedrv::kCallHeaderSize > sievedrv::kMaxCallBuffer)
    return false;
  CallBuffer buf(capacity);
  if (!buf.set_payload(payload.data(), payload.size())) return false;
  if (!kcall_channel().call(iface, method, buf)) return false;
  if (reply) {
    const uint32_t len = buf.reply_length();
    // A reply may be up to 8 bytes longer than the capacity, and several stubs depend on it:
    // kcall_disp_stat_get asks with 184 and expects 192. Anything longer is rejected before it is
    // read.
    if (len > capacity + 8) return false;
    // Replaces what the vector held, so a caller may reuse one vector for a second call. When the
    // call fails the vector keeps its old contents.
    reply->assign(buf.reply(), buf.reply() + len);
  }
  return true;
}

// For replies of a fixed size: a shorter or a longer one counts as failure, and out is written
// only on success, so the caller's buffer is never half filled.
bool call_exact(CallingInterface& iface, uint32_t method, const std::vector<uint8_t>& payload, uint32_t capacity,
                size_t want, uint8_t* out) {
  std::vector<uint8_t> reply;
  if (!call(iface, method, payload, capacity, &reply) || reply.size() != want) return false;
  if (want) std::memcpy(out, reply.data(), want);
  return true;
}

std::vector<uint8_t> u64_payload(uint64_t v) {
  std::vector<uint8_t> b;
  wire::Writer(b).u64le(v);
  return b;
}
std::vector<uint8_t> u32_payload(uint32_t v) {
  std::vector<uint8_t> b;
  wire::Writer(b).u32le(v);
  return b;
}

// Rename chains: a rename sent and not yet confirmed, with the renames waiting behind it.
struct Rename {
  uint64_t old_ref, new_ref;
};
// The renames form an unbroken line: the first waiting one starts from sent.new_ref, and each
// later one starts from the new_ref before it. With 1 to 2 sent, waiting may hold 2 to 3 and then
// 3 to 4. Code that edits a chain must keep this, since the waiting renames are sent one by one in
// that order.
struct RenameChain {
  Rename sent;
  std::vector<Rename> waiting;
};
// Guards chains and is also held while a rename is sent. A confirmation handled on another thread
// therefore waits until the new chain has been stored and cannot miss it.
std::mutex chains_mutex;
std::vector<RenameChain> chains;  // newest first

bool send_rename(const Rename& r) {
  std::vector<uint8_t> b;
  wire::Writer w(b);
  w.u64le(r.old_ref);
  w.u64le(r.new_ref);
  return call(viz_sa_wrap, 4, b, 16);
}

}  // namespace

// The last value is the length of the method array. Where it is a literal, adding a method to the
// array means changing the number here as well.
CallingInterface kmain_wrap = {"kmain", kKmain, 1};
CallingInterface pcap_zoziduv_wrap = {"pcap_zoziduv", kPcap, 1};
CallingInterface klog_settings_wrap = {"klog_settings", kKlog, 2};
CallingInterface niid_wrap = {"niid", kNiid, 1};
CallingInterface ike_sock_recv_wrap = {"ike_sock_recv", kIkeSockRecv, 1};
CallingInterface viz_sa_wrap = {"viz_sa", kVizSa, uint32_t(std::size(kVizSa))};
CallingInterface sa_stat_wrap = {"sa_stat", kSaStat, 2};
CallingInterface filt_wrap = {"filt", kFilt, uint32_t(std::size(kFilt))};
CallingInterface filt_stat_wrap = {"filt_stat", kFiltStat, 3};
CallingInterface disp_stat_wrap = {"disp_stat", kDispStat, 1};
CallingInterface ldef_wrap = {"ldef", kLdef, 2};

// Constructed on the first call, which the language makes safe between threads. The stubs and the
// init and fini functions all go through this one object.
KcallChannel& kcall_channel() {
  static KcallChannel channel;
  return channel;
}

// Builds the record without sending it and gives nullopt for a protocol whose layout is not known
// here. The result contains key material, so the caller has to wipe it, as kcall_viz_sadb_add_sa
// does.
std::optional<std::vector<uint8_t>> kcall_sa_add_record(const lpsadb_sa_params& sa) {
  if (sa.protocol != 50 && sa.protocol != 51 && sa.protocol != 108) return std::nullopt;
  const bool outbound = (sa.flags & 3) != 0;
  std::vector<uint8_t> b;
  // The record carries the keys' contexts: one buffer from the start, so no growth leaves a copy behind.
  b.reserve(256 + (sa.name ? std::strlen(sa.name) : 0) + sa.blob1.size() + sa.blob2.size() +
            (sa.selectors ? 8 + sa.selectors->ranges.size() * sizeof(sa.selectors->ranges[0]) : 0));
  // The fixed fields come to at most 108 bytes, in the protocol 50 layout with a name, selectors'
  // counts aside, so the 256 reserved above leave room. The variable parts are counted separately
  // there; a new variable field must be added to that sum, or the vector may reallocate and leave
  // key bytes in freed memory.
  wire::Writer w(b);
  w.u8(sa.protocol);
  w.u8(uint8_t(sa.flags & 3));
  // Protocol 108 has no replay window in its record, so all later fields sit four bytes earlier
  // for it.
  if (sa.protocol != 108) w.u32le(sa.replay_window);
  for (uint32_t v : {sa.flags, sa.sa_index, sa.spi, sa.dpd_idle}) w.u32le(v);
  w.u64le(sa.ike_sa_ref);
  w.u32le(sa.peer_address);
  w.u32le(sa.local_address);
  w.u16le(sa.peer_port);
  w.u16le(sa.local_port);
  w.u32le(sa.soft_lifetime);
  w.u32le(sa.hard_lifetime);
  w.u64le(sa.soft_bytes);
  w.u64le(sa.hard_bytes);
  w.u8(sa.log_level);
  // A presence byte comes first, which keeps a null name apart from an empty one: null gives a
  // single 0, while "" gives 1 and a zero length. The name is written without its NUL.
  w.u8(sa.name ? 1 : 0);
  if (sa.name) {
    const std::string_view name(sa.name);
    w.u32le(uint32_t(name.size()));
    w.bytes(name);
  }
  w.u64le(sa.ike_sa_ref);
  w.u8(sa.tos);
  for (uint32_t v : {sa.inner_address, sa.prenat_source, sa.prenat_destination}) w.u32le(v);
  // Outbound SAs carry no selectors: the engine skips these 13 bytes for them.
  const bool selectors = !outbound && sa.selectors;
  // This byte is written in either case. An inbound SA without selectors gets 0 here just as an
  // outbound one does.
  w.u8(selectors ? 1 : 0);
  if (selectors) put_block(w, *sa.selectors);
  // The tail depends on the protocol: 51 takes one transform word and one blob, 50 takes three
  // words and both blobs. The default branch serves 108 alone, because other values were turned
  // away at the top.
  switch (sa.protocol) {
    case 51:
      w.u16le(sa.transform[0]);
      put_blob(w, sa.blob1);
      break;
    case 50:
      for (int i = 0; i < 3; ++i) w.u16le(sa.transform[i]);
      put_blob(w, sa.blob1);
      put_blob(w, sa.blob2);
      break;
    default:
      put_blob(w, sa.blob1);
      break;
  }
  return b;
}

std::vector<uint8_t> kcall_static_filter_record(uint8_t list, const StaticFilter& f) {
  std::vector<uint8_t> b;
  wire::Writer w(b);
  w.u8(list);
  w.u64le(f.handle);
  w.u32le(f.flags);
  w.u8(f.kind);
  w.u8(f.log_level);
  // The same layout as put_block, with the local ranges as the first part: two local and one
  // remote range give the counts 3 and 2, then the local ranges and then the remote one.
  w.u32le(uint32_t(f.local.size() + f.remote.size()));
  w.u32le(uint32_t(f.local.size()));
  for (const auto& r : f.local) w.bytes(r);
  for (const auto& r : f.remote) w.bytes(r);
  w.u32le(uint32_t(f.name.size()));
  w.bytes(f.name);
  w.u8(f.procedures.empty() ? 0 : 1);
  if (!f.procedures.empty()) {
    // The names, each with its NUL, and one NUL more.
    std::vector<uint8_t> text;
    wire::Writer t(text);
    for (const auto& p : f.procedures) {
      t.bytes(p);
      t.u8(0);
    }
    t.u8(0);
    // The length includes the NULs: the names "ab" and "c" take 3 + 2 + 1 = 6 bytes.
    w.u32le(uint32_t(text.size()));
    w.bytes(text);
  }
  return b;
}

// Names and address lists carry their own counts, and nothing is padded. One interface with two
// addresses and the name "eth0" takes 4 + 4 + 8 + 4 + 4 = 24 bytes.
std::vector<uint8_t> kcall_niid_record(const std::vector<NiidInterface>& interfaces) {
  std::vector<uint8_t> b;
  wire::Writer w(b);
  w.u32le(uint32_t(interfaces.size()));
  for (const auto& i : interfaces) {
    w.u32le(uint32_t(i.addresses.size()));
    for (uint32_t a : i.addresses) w.u32le(a);
    w.u32le(uint32_t(i.name.size()));
    w.bytes(i.name);
  }
  return b;
}

bool kcall_kmain_log_driver_version() {
  std::vector<uint8_t> reply;
  // The reply is handed to the log as a C string, so it must end in a NUL. The test for an empty
  // reply has to come first, since back() on an empty vector is undefined.
  if (!call(kmain_wrap, 0, {}, 248, &reply) || reply.empty() || reply.back() != 0) return false;
  add_log_message(nullptr, 12, reinterpret_cast<const char*>(reply.data()));
  return true;
}

// The braces make a payload of one byte holding the level, not a vector of that many zeros.
bool kcall_klog_set_system_log_level(uint8_t level) { return call(klog_settings_wrap, 0, {level}, 1); }

int32_t kcall_klog_set_verbose_log_level(uint8_t level) { return call(klog_settings_wrap, 1, {level}, 1) ? 1 : 0; }

bool kcall_disp_stat_get(uint8_t out[192]) { return call_exact(disp_stat_wrap, 0, {}, 184, 192, out); }

bool kcall_ike_sock_recv(const uint8_t* header, size_t header_length, const uint8_t* packet, size_t packet_length) {
  std::vector<uint8_t> b;
  wire::Writer w(b);
  w.bytes(std::span<const uint8_t>(header, header_length));
  w.bytes(std::span<const uint8_t>(packet, packet_length));
  w.u32le(0);
  // Packets that fit use a buffer of 4084 bytes; a larger one gets exactly its own size, including
  // the four zero bytes appended above.
  const size_t capacity = b.size() > 4084 ? b.size() : 4084;
  // Checked while the capacity is still a size_t. After the narrowing to uint32_t below, a huge
  // size could wrap to a small one and call() could not notice.
  if (capacity + sievedrv::kCallHeaderSize > sievedrv::kMaxCallBuffer) return false;
  return call(ike_sock_recv_wrap, 0, b, uint32_t(capacity));
}

bool kcall_viz_sadb_add_sa(lpsadb_sa_params& sa) {
  auto record = kcall_sa_add_record(sa);
  if (!record) return false;
  std::vector<uint8_t> reply;
  const bool called = call(viz_sa_wrap, 0, *record, kSaAddCapacity, &reply);
  // Wiped before the result is looked at, so the key material goes on the failure path as well.
  secret::wipe(*record);
  if (!called || reply.size() != 4) return false;
  // Takes over bit 0x8000 from the engine's answer and leaves the other flags alone: flags 0x0001
  // with a reply of 0x8002 become 0x8001. On failure sa is unchanged.
  sa.flags = (sa.flags & ~0x8000u) | (kdev::get_u32(reply.data()) & 0x8000u);
  return true;
}

bool kcall_viz_sa_kill(uint32_t sa_index) { return call(viz_sa_wrap, 1, u32_payload(sa_index), 4); }

// Sends a rename at once unless it continues one that is still unconfirmed; then it is queued in
// that chain. True therefore means sent or queued, not confirmed.
bool kcall_viz_sadb_ike_sa_ref_update(uint64_t old_ref, uint64_t new_ref) {
  std::lock_guard lock(chains_mutex);
  const Rename r{old_ref, new_ref};
  for (auto& c : chains) {
    if (c.sent.new_ref == old_ref) {
      // The new rename starts where the sent one ends, so it replaces the whole queue: with 1 to 2
      // sent and 2 to 3, 3 to 4 waiting, a request for 2 to 5 leaves just 2 to 5.
      c.waiting.assign(1, r);
      return true;
    }
    for (size_t i = 0; i < c.waiting.size(); ++i) {
      if (c.waiting[i].old_ref == old_ref) {
        c.waiting.resize(i);
        c.waiting.push_back(r);
        return true;
      }
      if (c.waiting[i].new_ref == old_ref) {
        // Keeps the queue up to the rename that produced old_ref and drops what followed it: with
        // 2 to 3 and 3 to 4 waiting, a request for 3 to 6 leaves 2 to 3 and 3 to 6.
        c.waiting.resize(i + 1);
        c.waiting.push_back(r);
        return true;
      }
    }
  }
  // A chain is stored only after the send succeeded; otherwise it would wait for a confirmation of
  // a rename that was not sent.
  if (!send_rename(r)) return false;
  chains.insert(chains.begin(), RenameChain{r, {}});
  return true;
}

// Closes the chain whose sent rename began at old_ref and starts its next one. An old_ref that
// matches no chain has no effect.
void kcall_rename_confirmed(uint64_t old_ref) {
  std::lock_guard lock(chains_mutex);
  for (auto it = chains.begin(); it != chains.end(); ++it) {
    if (it->sent.old_ref != old_ref) continue;
    // Moved out first, because erase destroys the chain that owns the queue.
    std::vector<Rename> waiting = std::move(it->waiting);
    chains.erase(it);
    // With 2 to 3 and 3 to 4 waiting, 2 to 3 is sent and a new chain keeps 3 to 4 behind it. If
    // the send fails, the rest of the queue is dropped with it.
    if (!waiting.empty() && send_rename(waiting.front()))
      chains.insert(chains.begin(), RenameChain{waiting.front(), {waiting.begin() + 1, waiting.end()}});
    // The erase and the insert invalidate the iterator, so the loop must not go on.
    return;
  }
}

// Forgets sent and waiting renames without telling the engine. The SA group's fini calls it, so a
// later start does not queue behind renames from the earlier run.
void kcall_rename_reset() {
  std::lock_guard lock(chains_mutex);
  chains.clear();
}

// Counts chains, not renames: one sent rename with three waiting counts as one.
size_t kcall_rename_chains() {
  std::lock_guard lock(chains_mutex);
  return chains.size();
}

bool kcall_viz_sadb_stop_dpd(uint64_t ref) { return call(viz_sa_wrap, 7, u64_payload(ref), 8); }

bool kcall_viz_sadb_update_encap(uint64_t ref, uint32_t local_address, uint32_t remote_address, uint16_t local_port,
                                 uint16_t remote_port, uint8_t kind, uint8_t flag) {
  std::vector<uint8_t> b;
  wire::Writer w(b);
  // The payload is exactly the capacity given below: 8 + 4 + 4 + 2 + 2 + 1 + 1 = 22 bytes. Another
  // field would need a larger capacity, or call() refuses the request. Addresses and ports go out
  // in whatever byte order the caller holds them.
  w.u64le(ref);
  for (auto field :
       {memory_of(local_address), memory_of(remote_address), memory_of(local_port), memory_of(remote_port)})
    w.bytes(field);
  w.u8(kind);
  w.u8(flag);
  return call(viz_sa_wrap, 8, b, 22);
}

bool kcall_viz_out_get_esp_udp_traffic_timestamp(uint32_t local_address, uint32_t remote_address, uint16_t local_port,
                                                 uint16_t remote_port, uint32_t* seconds) {
  std::vector<uint8_t> b;
  wire::Writer w(b);
  for (auto field :
       {memory_of(local_address), memory_of(remote_address), memory_of(local_port), memory_of(remote_port)})
    w.bytes(field);
  std::vector<uint8_t> reply;
  if (!call(viz_sa_wrap, 9, b, 12, &reply) || reply.size() != 4) return false;
  uint32_t v = kdev::get_u32(reply.data());
  // The two highest values are brought into the range of a signed 32-bit integer: 0xFFFFFFFF
  // becomes 0x7FFFFFFF and 0xFFFFFFFE becomes 0x7FFFFFFE. Other values pass unchanged.
  if (v == 0xFFFFFFFF) v = 0x7FFFFFFF;
  if (v == 0xFFFFFFFE) v = 0x7FFFFFFE;
  *seconds = v;
  return true;
}

bool kcall_viz_sadb_clear() { return call(viz_sa_wrap, 10, {}, 0); }

bool kcall_viz_out_get_saref_traffic_timestamp(uint64_t ref, uint32_t* seconds) {
  std::vector<uint8_t> reply;
  if (!call(viz_sa_wrap, 13, u64_payload(ref), 8, &reply) || reply.size() != 4) return false;
  // The mapping here differs from the one for ESP in UDP: 0xFFFFFFFF becomes 0x7FFFFFFE and
  // nothing else is changed, so the two cannot share a helper as they stand.
  uint32_t v = kdev::get_u32(reply.data());
  *seconds = v == 0xFFFFFFFF ? 0x7FFFFFFE : v;
  return true;
}

bool kcall_viz_sadb_check_may_rekey(uint32_t sa_index) {
  std::vector<uint8_t> reply;
  // A failed call, an empty reply and a zero byte all give false; the caller cannot tell them
  // apart.
  return call(viz_sa_wrap, 14, u32_payload(sa_index), 4, &reply) && !reply.empty() && reply[0] != 0;
}

bool kcall_viz_in_sa_stat_get(uint32_t sa_index, uint8_t out[80]) {
  return call_exact(sa_stat_wrap, 0, u32_payload(sa_index), 72, 80, out);
}

bool kcall_viz_out_sa_stat_get(uint32_t sa_index, uint8_t out[64]) {
  return call_exact(sa_stat_wrap, 1, u32_payload(sa_index), 56, 64, out);
}

// This stub and the four after it discard the result, so a failed call goes unreported to the
// caller.
void kcall_filt_activate_tmp_filters() { call(filt_wrap, 0, {}, 0); }
void kcall_filt_kill_tmp_filters() { call(filt_wrap, 1, {}, 0); }
void kcall_sfilt_kill_by_handle(uint64_t handle) { call(filt_wrap, 3, u64_payload(handle), 8); }
void kcall_dfilt_kill_by_handle_request(uint64_t handle) { call(filt_wrap, 6, u64_payload(handle), 8); }
void kcall_dfilt_kill_by_handle(uint64_t handle) { call(filt_wrap, 7, u64_payload(handle), 8); }

namespace {

bool push_bundle(uint32_t method, uint64_t handle, const Bundle& bundle) {
  // One count is sent for both lists, so they must be equally long: two ids each way are written
  // as 2 followed by four ids.
  if (bundle.outbound.size() != bundle.inbound.size()) return false;
  std::vector<uint8_t> b;
  wire::Writer w(b);
  w.u64le(handle);
  w.u32le(uint32_t(bundle.outbound.size()));
  for (uint32_t id : bundle.outbound) w.u32le(id);
  for (uint32_t id : bundle.inbound) w.u32le(id);
  put_block(w, bundle.selectors);
  w.u32le(bundle.flags);
  // A fixed capacity, which also limits the bundle: beyond 8200 bytes of record call() returns
  // false and nothing is sent.
  return call(filt_wrap, method, b, 8200);
}

// {u32 total, u32 first, ranges} from the reply; false when it runs past the end.
bool read_block(const std::vector<uint8_t>& r, size_t& at, SelectorBlock& out) {
  // The subtraction relies on at not being past the end. The caller checks for four bytes before
  // starting at 4, and a successful read leaves at within the reply.
  if (r.size() - at < 8) return false;
  const uint32_t total = kdev::get_u32(r.data() + at), first = kdev::get_u32(r.data() + at + 4);
  at += 8;
  // Dividing the remaining bytes avoids the overflow that total * 16 could have, and the check
  // comes before the resize so that a wrong count allocates nothing: 40 bytes left allow two
  // ranges. Later code subtracts first from the number of ranges, hence first <= total.
  if (first > total || total > (r.size() - at) / 16) return false;
  out.first = first;
  out.ranges.resize(total);
  for (auto& range : out.ranges) {
    std::memcpy(range.data(), r.data() + at, 16);
    at += 16;
  }
  return true;
}

}  // namespace

bool kcall_sfilt_push_bundle(uint64_t handle, const Bundle& bundle) { return push_bundle(4, handle, bundle); }
bool kcall_dfilt_push_bundle(uint64_t handle, const Bundle& bundle) { return push_bundle(8, handle, bundle); }

std::optional<StaticFilterResult> kcall_filt_push_static_filter(uint8_t list, const StaticFilter& filter,
                                                                bool auxiliary) {
  const auto record = kcall_static_filter_record(list, filter);
  uint32_t capacity = record.size() > 512 ? uint32_t(record.size()) : 512;
  std::vector<uint8_t> reply;
  if (!call(filt_wrap, 2, record, capacity, &reply)) return std::nullopt;
  StaticFilterResult result;
  // Without this flag the reply is not read. The filter's own ranges, local before remote, stand
  // as the result for both directions.
  if (!(filter.flags & 2)) {
    result.outbound.first = uint32_t(filter.local.size());
    result.outbound.ranges = filter.local;
    result.outbound.ranges.insert(result.outbound.ranges.end(), filter.remote.begin(), filter.remote.end());
    result.inbound = result.outbound;
    return result;
  }
  // The reply opens with the total length of the answer. If that is more than arrived, for example
  // 900 in a reply of 4 bytes, the request is repeated with a capacity of 900.
  if (reply.size() >= 4 && kdev::get_u32(reply.data()) > reply.size()) {
    // The engine needs a larger buffer for its answer: the same request again with that capacity.
    capacity = kdev::get_u32(reply.data());
    if (size_t(capacity) + sievedrv::kCallHeaderSize > sievedrv::kMaxCallBuffer) return std::nullopt;
    if (!call(filt_wrap, 2, record, capacity, &reply)) return std::nullopt;
  }
  // The announced length must now match exactly. There is one repeat at most, so an answer that
  // still asks for more ends as nullopt.
  if (reply.size() < 4 || kdev::get_u32(reply.data()) != reply.size()) return std::nullopt;
  size_t at = 4;
  if (!read_block(reply, at, result.outbound) || !read_block(reply, at, result.inbound)) return std::nullopt;
  if (at < reply.size()) {
    // Entries "name<options>" each with its NUL, then one more NUL.
    std::string text(reinterpret_cast<const char*>(reply.data() + at), reply.size() - at);
    result.copy_request = text;
  }
  // From here on the code only writes to the log; the result is already complete, and the
  // comparisons are skipped at lower levels.
  if (get_subsystem_log_level(0) >= 2) {
    SelectorBlock own;
    own.first = uint32_t(filter.local.size());
    own.ranges = filter.local;
    own.ranges.insert(own.ranges.end(), filter.remote.begin(), filter.remote.end());
    auto same = [](const SelectorBlock& a, const SelectorBlock& b) {
      return a.first == b.first && a.ranges == b.ranges;
    };
    auto text = [](const SelectorBlock& b, int direction) {
      const uint8_t* r = b.ranges.empty() ? nullptr : b.ranges.front().data();
      // The block is passed as two runs: b.first ranges from the start, and the rest from 16 *
      // b.first bytes further on. An empty block has no front() to point at, so both pointers are
      // null.
      return klog_selector_block_text(r, b.first, r ? r + 16 * b.first : nullptr, b.ranges.size() - b.first, direction);
    };
    const char* suffix = auxiliary ? "(auxiliary)" : "";
    const bool split = !same(result.outbound, result.inbound);
    // Logged only if the engine's selectors differ between directions or from the filter's own.
    // Equal directions are shown once with direction 0, differing ones as 1 and -1.
    if (split || !same(result.outbound, own)) {
      std::string selectors = text(result.outbound, split ? 1 : 0);
      if (split) selectors += ", " + text(result.inbound, -1);
      add_log_message(nullptr, 266, filter.name.c_str(), suffix, selectors.c_str());
    }
    if (result.copy_request) {
      // The entries are separated by NULs: the log shows them separated by spaces.
      std::string entries;
      for (char c : *result.copy_request) entries += c ? c : ' ';
      while (!entries.empty() && entries.back() == ' ') entries.pop_back();
      add_log_message(nullptr, 265, filter.name.c_str(), suffix, entries.c_str());
    }
  }
  return result;
}

bool kcall_fw_loopback_get_orig_info(uint8_t key[16], uint64_t* a, uint64_t* b) {
  std::vector<uint8_t> reply;
  // The 32 bytes expected are the 16 of the key and two 64-bit values. The key is both input and
  // output: the reply overwrites it, but on failure it and the two results stay as they were.
  if (!call(filt_wrap, 9, std::vector<uint8_t>(key, key + 16), 24, &reply) || reply.size() != 32) return false;
  std::memcpy(key, reply.data(), 16);
  *a = kdev::get_u64(reply.data() + 16);
  *b = kdev::get_u64(reply.data() + 24);
  return true;
}

bool kcall_sfilt_stat_get(uint64_t handle, uint8_t out[80]) {
  return call_exact(filt_stat_wrap, 0, u64_payload(handle), 72, 80, out);
}
bool kcall_dfilt_stat_get(uint64_t handle, uint8_t out[80]) {
  return call_exact(filt_stat_wrap, 1, u64_payload(handle), 72, 80, out);
}
bool kcall_filth_stats_get(uint8_t out[120]) { return call_exact(filt_stat_wrap, 2, {}, 112, 120, out); }

// The setting is stored before the engine is told. If storing fails the engine is not called; if
// the engine call fails the function returns false but the stored value remains.
bool kcall_ldef_set(uint32_t policy) {
  std::string error;
  const bool saved = registry::Store::update(
      registry::defaultPath(),
      [&](registry::Store& store) {
        // The string gets its four bytes first because put_u32 writes into existing storage.
        std::string data(4, '\0');
        kdev::put_u32(reinterpret_cast<uint8_t*>(data.data()), policy);
        store.setValue(kEngineParametersKey, {kDefaultPolicyValue, registry::REG_DWORD, data});
        return true;
      },
      &error);
  if (!saved) return false;
  return call(ldef_wrap, 0, u32_payload(policy), 4);
}

bool kcall_ldef_get(uint32_t* policy) {
  uint8_t out[4];
  if (!call_exact(ldef_wrap, 1, {}, 0, 4, out)) return false;
  *policy = kdev::get_u32(out);
  return true;
}

bool kcall_niid_update(const std::vector<NiidInterface>& interfaces) {
  const auto record = kcall_niid_record(interfaces);
  const uint32_t capacity = record.size() > 512 ? uint32_t(record.size()) : 512;
  return call(niid_wrap, 0, record, capacity);
}

// The record fills the capacity exactly: eight mask words and eight values of four bytes make 64.
bool kcall_pcap_zoziduv_set(const PcapParams& params) {
  return call(pcap_zoziduv_wrap, 0, std::vector<uint8_t>(params.begin(), params.end()), 64);
}

}  // namespace kernel_link
