// Bridge modules 3 (the monitors' SA bundle information) and 18 (the SNMP agent's SA table).
#include "sa_info_listener.h"

#include <bridge/command_stream.h>
#include <ike/engine_requests.h>
#include <ike/log_text.h>
#include <kernel_link/kcall_stubs.h>
#include <lp_cfg/permanent_sa.h>
#include <policy/json_text.h>
#include <sadb/sadb_bundle_create.h>
#include <sadb/sadb_events.h>
#include <sadb/sadb_reports.h>
#include <sadb/sadb_tables.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>

#include <wire/bytes.h>
#include <wire/hex.h>

namespace {

// Two command listeners answer from the SA database and the kernel driver: one serves the
// monitors, the other hands the SNMP agent one table cell per request. Database hooks pass bundle
// ids through tellInfo into per-session change records, which command 14 turns into incremental
// lists. Code that follows bundle or pair pointers holds the database's shared lock for as long as
// it uses them. The dispatcher statistics have a separate lock over a baseline and two snapshots.
// The module-3 listener is published before its hooks are set, and the hooks are cleared before it
// is deleted.
std::atomic<IPsecSAInfoCmdListener*> g_info{nullptr};
std::atomic<SnmpIPsecSAInfoCmdListener*> g_snmp{nullptr};
// Held by the SA database's hooks while they use the module-3 listener.
std::mutex g_hookLock;

void tellInfo(uint32_t bundleId, bool added) {
  std::lock_guard g(g_hookLock);
  IPsecSAInfoCmdListener* l = g_info.load();
  // Null when the allocation at creation failed, or once destruction has taken the pointer; the
  // change is then dropped.
  if (!l) return;
  if (added)
    l->queueSaAdded(bundleId);
  else
    l->queueSaRemoved(bundleId);
}

// A name's position is its counter's index in a DispatcherRecord (0 to 12), so moving a name
// relabels a counter.
constexpr const char* kOutNames[13] = {
    "DISP_OUT_STAT_CNT",          "DISP_OUT_STAT_TRF",      "DISP_OUT_STAT_PASS",      "DISP_OUT_STAT_ERR",
    "DISP_OUT_STAT_DROP",         "DISP_OUT_STAT_ENCAP",    "DISP_OUT_STAT_DEFRAG",    "DISP_OUT_STAT_FRAGM",
    "DISP_OUT_STAT_SENT",         "DISP_OUT_STAT_REINJECT", "DISP_OUT_STAT_FRAGM_GSO", "DISP_OUT_STAT_DROP_QUEUE",
    "DISP_OUT_STAT_DROP_SA_QUEUE"};
// These follow the outbound counters in the record: position 7, DISP_IN_STAT_AUTH, is record index
// 13 + 7 = 20.
constexpr const char* kInNames[11] = {"DISP_IN_STAT_CNT",        "DISP_IN_STAT_TRF",          "DISP_IN_STAT_PASS",
                                      "DISP_IN_STAT_ERR",        "DISP_IN_STAT_DROP",         "DISP_IN_STAT_DECAP",
                                      "DISP_IN_STAT_DEFRAG",     "DISP_IN_STAT_AUTH",         "DISP_IN_STAT_REPLY",
                                      "DISP_IN_STAT_DROP_QUEUE", "DISP_IN_STAT_DROP_SA_QUEUE"};
constexpr size_t kOutCount = 13;

// False with the record untouched when the driver cannot be asked.
bool readDispatcher(DispatcherRecord& record) {
  // 24 counters of 8 bytes, 192 in all, are fetched into a local buffer first, so a failed call
  // cannot leave a half-filled record.
  uint8_t raw[kDispatcherCounters * 8];
  if (!kernel_link::kcall_disp_stat_get(raw)) return false;
  for (size_t i = 0; i < kDispatcherCounters; ++i) record[i] = wire::load_le64(raw + 8 * i);
  return true;
}

void writeRecord(CommandStreamOut& out, const DispatcherRecord& record) {
  for (uint64_t v : record) out.writeU64(v);
}

// The steady clock keeps the per-second rates independent of changes to the system time. Fractions
// are cut off, so two calls within one second give the same number.
uint64_t steadySecond() {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now().time_since_epoch()).count());
}

// Counter names in the JSON order: inbound, then outbound, with their place in the record.
template <class F>
void forEachCounter(F f) {
  for (size_t i = 0; i < 11; ++i) f(kInNames[i], kOutCount + i);
  for (size_t i = 0; i < kOutCount; ++i) f(kOutNames[i], i);
}

// A full reply with an ESP pair carries this block twice, near the start and at the end of the ESP
// section; a change here moves both.
void writeEndpoints(CommandStreamOut& out, const lpsadb_mode& mode) {
  out.writeU32(mode.flags);
  for (const lpsadb_endpoint* e : {&mode.local, &mode.remote}) {
    out.writeU32(e->address);
    out.writeU16(e->port);
    out.writeU8(e->protocol);
    out.writeU8(0);
  }
}

void writeSelector(CommandStreamOut& out, const IkeTrafficSelector& s) {
  out.writeU8(s.kind);
  out.writeU8(s.protocol);
  out.writeU8(s.reserved[0]);
  out.writeU8(s.reserved[1]);
  out.writeU32(s.first);
  out.writeU32(s.second);
  // The ports leave in the order their bytes have in memory, while first and second go through
  // writeU32. The static_assert stops the build if the field ever changes size.
  uint8_t tail[4];
  static_assert(sizeof s.ports == sizeof tail);
  std::memcpy(tail, &s.ports, sizeof tail);
  for (uint8_t b : tail) out.writeU8(b);
}

void writeSelectorList(CommandStreamOut& out, const IkeTrafficSelector& first, const IkeSelectorArray& rest) {
  // The count includes the first selector, which is sent even when it is all zero, so a list is
  // never empty.
  out.writeU32(static_cast<uint32_t>(1 + rest.size()));
  writeSelector(out, first);
  for (const IkeTrafficSelector& s : rest) writeSelector(out, s);
}

// Bits 17-18 of the first SA's flags, shifted down (the engine's inner-address mode; the monitors read them as the
// DF-bit handling, 0 copy).
uint32_t detailsModeOf(const lpsadb_bundle& b) {
  // AH is preferred, then ESP, then IPcomp. Flags of 0x40000 give 2 and 0x60000 give 3; a bundle
  // without any pair gives 0.
  const lpsadb_sa_pair* first = b.ah ? b.ah : b.esp ? b.esp : b.ipcomp;
  return first ? (first->in.flags >> 17) & 3 : 0;
}

std::string keText(const lpsadb_bundle& b) {
  // Empty texts are passed over and the separator is added only between two texts: "A" with the
  // extras "" and "B" gives "A +\nB".
  std::string text = b.ke_text;
  for (const lpsadb_extra_ke& e : b.extra_ke)
    if (!e.text.empty()) text += (text.empty() ? "" : " +\n") + e.text;
  return text;
}

// The index is tested first: index 0 gives 2 whatever the dead mark says, index 7 gives 1 when
// dead and 0 otherwise.
uint32_t direction_state(uint32_t saIndex, uint8_t dead) { return saIndex == 0 ? 2 : dead ? 1 : 0; }

// The engine's counters of a live SA, else the ones it reported at removal; false when neither exists.
bool inCounters(const lpsadb_sa_pair& p, uint8_t (&out)[80]) {
  // A failed driver call for a live SA also falls through to the final counters. When the result
  // is false the buffer holds nothing usable, and writeSection sends only a 0 byte in its place.
  if (p.in.sa_index && !p.in_dead && kernel_link::kcall_viz_in_sa_stat_get(p.in.sa_index, out)) return true;
  if (!p.final_in) return false;
  std::memcpy(out, p.final_in->c, sizeof out);
  return true;
}
bool outCounters(const lpsadb_sa_pair& p, uint8_t (&out)[64]) {
  if (p.out.sa_index && !p.out_dead && kernel_link::kcall_viz_out_sa_stat_get(p.out.sa_index, out)) return true;
  if (!p.final_out) return false;
  std::memcpy(out, p.final_out->c, sizeof out);
  return true;
}

// The lifetime word: the hard lifetime in seconds in the high half (0: none), the soft one in the low half.
uint64_t lifetimeWord(const lpsadb_sa_pair& p) { return uint64_t(p.in.hard_lifetime) << 32 | p.in.soft_lifetime; }

// The fields carry no tags, so a reader must know which form it asked for, and adding or moving a
// field breaks it. The caller holds the database's shared lock while b and p are in use.
void writeSection(CommandStreamOut& out, const lpsadb_bundle& b, const lpsadb_sa_pair& p, uint32_t slot, bool brief) {
  if (!brief) {
    out.writeU32(p.pair_id);
    out.writeString(p.bundle_name);
    out.writeU32(p.in.spi);
    out.writeU32(p.out.spi);
    out.writeU32(p.rekeyed_to_spi);
    out.writeU64(static_cast<uint64_t>(p.created));
  }
  // Part of both forms. A hard lifetime of 3600 s and a soft one of 3000 s give
  // 0x00000E1000000BB8.
  out.writeU64(lifetimeWord(p));
  if (!brief) {
    // The traffic limits: the soft one, then the hard one (0: none).
    out.writeU64(p.in.soft_bytes);
    out.writeU64(p.in.hard_bytes);
    out.writeU32(p.in.log_level);
  }
  // Room for ten inbound and eight outbound 64-bit counters; they are passed on as raw bytes,
  // without conversion.
  uint8_t in[80], outbound[64];
  const bool haveIn = inCounters(p, in);
  out.writeU8(haveIn ? 1 : 0);
  if (haveIn)
    for (uint8_t c : in) out.writeU8(c);
  const bool haveOut = outCounters(p, outbound);
  out.writeU8(haveOut ? 1 : 0);
  if (haveOut)
    for (uint8_t c : outbound) out.writeU8(c);
  // The states are sent apart from the counters because a deleted SA can still have its final
  // counters.
  out.writeU32(direction_state(p.in.sa_index, p.in_dead));
  out.writeU32(direction_state(p.out.sa_index, p.out_dead));
  if (brief) return;
  out.writeU32(p.in.flags);
  switch (slot) {
    case LPSADB_SLOT_AH:
      out.writeU32(p.in.replay_window);
      out.writeString(p.alg_text);  // AH's only algorithm, its integrity one, is kept as the pair's algorithm text
      break;
    case LPSADB_SLOT_ESP:
      out.writeU32(p.out.flags);
      out.writeU32(p.in.replay_window);
      out.writeString(p.alg_text);
      out.writeString(p.integ_text);
      writeEndpoints(out, b.mode);
      break;
    default:
      out.writeString(p.alg_text);
      break;
  }
}

// Both first selectors must be all zero and both further lists empty. rekey does nothing for such
// a bundle.
bool unsetSelectors(const IkeSelectorPair& s) {
  const IkeTrafficSelector zero{};
  return std::memcmp(&s.local, &zero, sizeof zero) == 0 && std::memcmp(&s.remote, &zero, sizeof zero) == 0 &&
         s.further_local.empty() && s.further_remote.empty();
}

// 0 stands for a missing pair, a dead inbound SA or one without an index; rekey keeps that 0 in
// the protocol's place in its array.
uint32_t liveInSpi(const lpsadb_sa_pair* p) { return p && !p->in_dead && p->in.sa_index ? p->in.spi : 0; }

// ---- SNMP columns ---------------------------------------------------------------------------------------------

std::string addressText(uint32_t a) {
  char buf[20];
  std::snprintf(buf, sizeof buf, "%u.%u.%u.%u", a >> 24, (a >> 16) & 0xFF, (a >> 8) & 0xFF, a & 0xFF);
  return buf;
}

std::string endpointText(const lpsadb_endpoint& e) { return addressText(e.address) + ":" + std::to_string(e.port); }

std::string selectorsText(const IkeTrafficSelector& first, const IkeSelectorArray& rest) {
  std::string text;
  auto add = [&](const IkeTrafficSelector& s) {
    // Each selector gets a fresh log text, so the comma can be placed between finished pieces.
    IkeLogText log;
    log.verbosity = 1;
    ike_log_append_selector(log, s);
    if (!text.empty()) text += ", ";
    text += log.text;
  };
  add(first);
  for (const IkeTrafficSelector& s : rest) add(s);
  return text;
}

// A cell travels as a string even when it is a number: it then holds the stream's binary form, 4
// bytes here and 8 from raw64, not digits, and may contain zero bytes.
std::string raw32(uint32_t v) {
  std::string s;
  CommandStreamOut(s).writeU32(v);
  return s;
}
std::string raw64(uint64_t v) {
  std::string s;
  CommandStreamOut(s).writeU64(v);
  return s;
}

// The hex follows the bytes in memory, not the numeric value: on a little-endian machine
// 0x12345678 comes out as the bytes 78, 56, 34, 12.
std::string spiText(uint32_t in, uint32_t out) {
  uint8_t a[4], b[4];
  std::memcpy(a, &in, 4);
  std::memcpy(b, &out, 4);
  return wire::to_hex(a, wire::HexCase::Upper) + " / " + wire::to_hex(b, wire::HexCase::Upper);
}

// Unlike inCounters and outCounters this does not fall back to the final counters: a failed call
// gives 0. The index must stay below 10 inbound and below 8 outbound.
uint64_t engineCounter(const lpsadb_sa_pair& p, bool inbound, size_t index) {
  if (inbound) {
    uint8_t c[80];
    return kernel_link::kcall_viz_in_sa_stat_get(p.in.sa_index, c) ? wire::load_le64(c + 8 * index) : 0;
  }
  uint8_t c[64];
  return kernel_link::kcall_viz_out_sa_stat_get(p.out.sa_index, c) ? wire::load_le64(c + 8 * index) : 0;
}

// False for a code without a column.
bool column(uint32_t code, const lpsadb_sa_pair& p, std::string& text) {
  // Needs a pair that belongs to a bundle; the table walk checks this before it calls.
  const lpsadb_bundle& b = *p.bundle;
  switch (code) {
    case 279:
      text = raw32(p.pair_id);
      return true;
    case 280:
      text = b.ke_text;
      return true;
    case 281:
      text = selectorsText(b.selectors.remote, b.selectors.further_remote);
      return true;
    case 282:
      text = endpointText(b.mode.remote);
      return true;
    case 283:
      text = selectorsText(b.selectors.local, b.selectors.further_local);
      return true;
    case 284:
      text = endpointText(b.mode.local);
      return true;
    case 285: {
      const uint8_t proto = p.in.protocol;
      // A protocol other than these three is sent as 0xFFFFFFFF rather than failing the request.
      text = raw32(proto == LPSADB_PROTO_AH       ? 1u
                   : proto == LPSADB_PROTO_ESP    ? 2u
                   : proto == LPSADB_PROTO_IPCOMP ? 3u
                                                  : 0xFFFFFFFFu);
      return true;
    }
    case 286:
      text = spiText(p.in.spi, p.out.spi);
      return true;
    case 287:
      text = b.filter_name + "->" + b.rule_name + "->" + p.bundle_name;
      return true;
    case 288:
      // The value the details' short form sends: the lifetime word, not the creation time before it.
      text = raw64(lifetimeWord(p));
      return true;
    case 289:
    case 291:
    case 293:
      // Odd codes are outbound and even ones inbound, in pairs over counters 0 to 2: 291 gives
      // (291 - 289) / 2 = 1, and 294 below gives (294 - 290) / 2 = 2.
      text = raw64(engineCounter(p, false, (code - 289) / 2));
      return true;
    case 290:
    case 292:
    case 294:
      text = raw64(engineCounter(p, true, (code - 290) / 2));
      return true;
    case 295:
      text = raw64(engineCounter(p, true, 3));
      return true;
    case 296:
      text = raw64(engineCounter(p, true, 6));
      return true;
    case 297:
      text = raw64(p.in.hard_lifetime);
      return true;
    case 298:
      text = addressText(b.ikecfg_address) + " (client)";
      return true;
    case 299: {
      // The same two bits as the details' mode, counted from 1; the fourth value has no name: -1.
      const uint32_t mode = detailsModeOf(b);
      text = raw32(mode < 3 ? mode + 1 : UINT32_MAX);
      return true;
    }
    case 300:
      text = lpsadb_bundle_owner_name(&b);
      return true;
    default:
      return false;
  }
}

}  // namespace

// ---- Module 3 ---------------------------------------------------------------------------------------------------

IPsecSAInfoCmdListener::IPsecSAInfoCmdListener() : CommandListener(MODULE_IPSEC_SA) {
  // Registration happens in the body, when all members are already set up. If it throws, the
  // object lives on unregistered, and registered_ keeps the destructor from removing a listener
  // that was never added.
  try {
    AddCommandListener(this);
    registered_ = true;
  } catch (const char*) {}
}

IPsecSAInfoCmdListener::~IPsecSAInfoCmdListener() {
  if (registered_) DelCommandListener(this);
}

void IPsecSAInfoCmdListener::onSessionEnded(BridgeSession* session) {
  std::lock_guard g(sessionLock_);
  // The records are keyed by the session's address. Without this, a later session at the same
  // address would get changes on its first poll instead of the full list.
  polls_.erase(session);
}

void IPsecSAInfoCmdListener::queueSaAdded(uint32_t bundleId) {
  std::lock_guard g(sessionLock_);
  // Only sessions that have polled have a record; the others need none, since their first poll
  // returns the full list.
  for (auto& [session, p] : polls_) p.note(bundleId, true, changeLimit_);
}

void IPsecSAInfoCmdListener::queueSaRemoved(uint32_t bundleId) {
  std::lock_guard g(sessionLock_);
  for (auto& [session, p] : polls_) p.note(bundleId, false, changeLimit_);
}

void IPsecSAInfoCmdListener::setChangeLimit(size_t limit) {
  std::lock_guard g(sessionLock_);
  changeLimit_ = limit;
}

// Both kinds of answer have the same shape, an added list and a removed list. A session's first
// poll gives all bundle ids as added, and later ones give what its record gathered.
void IPsecSAInfoCmdListener::poll(BridgeSession* session, std::string& reply) {
  CommandStreamOut out(reply);
  {
    // This hold ends with the block, before the database lock is requested below; keeping it would
    // reverse the lock order.
    std::lock_guard g(sessionLock_);
    const auto it = polls_.find(session);
    if (it != polls_.end()) {
      const Poll p = it->second.take();
      out.writeList(p.added);
      out.writeList(p.removed);
      return;
    }
  }
  // The record is stored under the same hold of the SA database's lock as the ids are read: a bundle enters the
  // tables and is told to the sessions under that lock held exclusively, so it is either in this list or in the
  // next poll's changes. The session lock may be taken under the SA database's lock, never the other way round.
  std::vector<uint32_t> ids;
  {
    lpsadb_shared_guard guard;
    lpsadb_lock_shared(guard);
    lpsadb_list_bundle_ids(ids);
    std::lock_guard g(sessionLock_);
    polls_[session] = Poll{};
  }
  out.writeList(ids);
  // Stands where later polls send the removed list: nothing can have been removed before the first
  // answer.
  out.writeU32(0);
}

bool IPsecSAInfoCmdListener::details(const std::string& payload, std::string& reply) {
  CommandStreamIn in(payload);
  const uint32_t id = in.readU32();
  // The second word is optional: a payload of the id alone gets the full form, and a nonzero word
  // the short one.
  const bool brief = in.remaining() ? in.readU32() != 0 : false;
  // Held until the return, because the bundle, its owner and its pairs are read in place while the
  // reply is written.
  lpsadb_shared_guard guard;
  lpsadb_lock_shared(guard);
  const lpsadb_bundle* b = lpsadb_find_bundle(id);
  if (!b) return false;
  CommandStreamOut out(reply);
  const lpsadb_owner* owner = lpsadb_bundle_owner(b);
  out.writeU64(owner ? owner->saref : 0);
  if (!brief) out.writeString(lpsadb_bundle_owner_name(b));
  writeEndpoints(out, b->mode);
  if (!brief) {
    writeSelectorList(out, b->selectors.remote, b->selectors.further_remote);
    writeSelectorList(out, b->selectors.local, b->selectors.further_local);
    out.writeU32(b->ikecfg_address);
    out.writeString(keText(*b));
    out.writeString(b->filter_name);
    out.writeString(b->rule_name);
    out.writeU32(detailsModeOf(*b));
    out.writeU16(0xFF00);
  }
  for (uint32_t slot : {LPSADB_SLOT_AH, LPSADB_SLOT_ESP, LPSADB_SLOT_IPCOMP}) {
    const lpsadb_sa_pair* p = b->pair(slot);
    // The present byte is written for an absent pair too, so the three slots keep their fixed
    // order in the reply.
    out.writeU8(p ? 1 : 0);
    if (p) writeSection(out, *b, *p, slot, brief);
  }
  return true;
}

// Everything the request needs is copied out under the shared lock, and the IKE engine is called
// after its release. So no database lock is held during the request and no bundle pointer outlives
// the lock. An unknown bundle or one without selectors is passed over silently.
void IPsecSAInfoCmdListener::rekey(uint32_t bundleId) {
  uint64_t saref = 0;
  IkeSelectorPair selectors{};
  IkeBundleKey key{};
  uint32_t rule = 0;
  uint32_t spis[3] = {0, 0, 0};
  {
    lpsadb_shared_guard guard;
    lpsadb_lock_shared(guard);
    const lpsadb_bundle* b = lpsadb_find_bundle(bundleId);
    if (!b || unsetSelectors(b->selectors)) return;
    const lpsadb_owner* owner = lpsadb_bundle_owner(b);
    saref = owner ? owner->saref : 0;
    spis[0] = liveInSpi(b->ah);
    spis[1] = liveInSpi(b->esp);
    spis[2] = liveInSpi(b->ipcomp);
    selectors = b->selectors;
    static_assert(sizeof key.bytes == sizeof b->filter);
    // The key is the filter field's raw bytes; the assertion above keeps the copy from reading or
    // writing past either side.
    std::memcpy(key.bytes, &b->filter, sizeof key.bytes);
    rule = b->ipsec_rule;
  }
  (void)ike_rekey_ipsec_sa(saref, selectors, key, rule, spis, LPSADB_DEL_FORCED);  // refused: nothing to rekey
}

void IPsecSAInfoCmdListener::statisticsJson(const DispatcherRecord& current, uint64_t second, std::string& text) {
  std::lock_guard g(statsLock_);
  // Command 20 calls the locked variant directly, as it already holds statsLock_ and a std::mutex
  // must not be locked twice by one thread.
  statisticsJsonLocked(current, second, text);
}

void IPsecSAInfoCmdListener::statisticsJsonLocked(const DispatcherRecord& current, uint64_t second, std::string& text) {
  // Snapshots only move forward: an older second would make the interval wrap and the rates absurd.
  if (second > lastSecond_) {
    // The old values must move to the previous_ side before last_ is overwritten. A second request
    // within the same second skips this and repeats the earlier rates, while the totals still come
    // from its own record.
    previousSecond_ = lastSecond_;
    lastSecond_ = second;
    previous_ = last_;
    last_ = current;
  }
  text += "{\n";
  JsonText json(text);
  json.key({"disp"});
  text += "{\n";
  // Totals are relative to the baseline; the rates below use the raw snapshots, so setting or
  // clearing the baseline does not disturb them.
  forEachCounter([&](const char* name, size_t i) { json.key({name}).putU64(current[i] - baseline_[i]); });
  text += "}\n";
  // Zero means that only one snapshot exists, so there is no interval yet. With snapshots at
  // seconds 100 and 105 and a counter going from 1000 to 1500, the interval is 5 and the rate 100.
  if (previousSecond_ != 0) {
    const uint64_t seconds = lastSecond_ - previousSecond_;
    json.key({"disp_ps"});
    text += "{\n";
    json.key({"seconds"}).putU64(seconds);
    forEachCounter([&](const char* name, size_t i) {
      // The divisor is at least 1, because a snapshot is stored only for a later second than the
      // last one.
      json.key({name, "_PS"}).putFloat2(static_cast<float>(last_[i] - previous_[i]) / static_cast<float>(seconds));
    });
    text += "}\n";
  }
  text += "}\n";
}

bool IPsecSAInfoCmdListener::handleCommand(BridgeSession* session, uint32_t command, const std::string& payload,
                                           std::string& reply) {
  constexpr uint32_t kPermanentSas = 0xDEBAF001u;
  switch (command) {
    case 5: {
      // Four 32-bit counts and one 64-bit count make 24 bytes. They are gathered under one hold of
      // the database lock, so they belong together, and are appended to the reply after its
      // release.
      uint8_t stats[24];
      {
        lpsadb_shared_guard guard;
        lpsadb_lock_shared(guard);
        const lpsadb_stats& s = *lpsadb_get_stats();
        std::string r;
        CommandStreamOut out(r);
        out.writeU32(s.esp_pairs);
        out.writeU32(s.ah_pairs);
        out.writeU32(s.ipcomp_pairs);
        out.writeU32(s.bundles_now);
        out.writeU64(s.bundles_created);
        std::memcpy(stats, r.data(), sizeof stats);
      }
      reply.append(reinterpret_cast<const char*>(stats), sizeof stats);
      return true;
    }
    case 6: {
      DispatcherRecord current{};
      // Taken before the driver is read, so that a baseline change cannot fall between the reading
      // and the subtraction.
      std::lock_guard g(statsLock_);
      readDispatcher(current);
      for (size_t i = 0; i < kDispatcherCounters; ++i) current[i] -= baseline_[i];
      CommandStreamOut out(reply);
      writeRecord(out, current);
      return true;
    }
    case 7: {
      if (!_BridgeServerSide_AuthSession(session, MODULE_IPSEC_SA, command)) return false;
      std::lock_guard g(statsLock_);
      // The driver's counters are not cleared; their present values become the baseline for all
      // sessions. A counter at 1000 now and 1250 later is shown as 250. If the driver cannot be
      // asked, the old baseline stays.
      readDispatcher(baseline_);
      return true;
    }
    case 8: {
      if (!_BridgeServerSide_AuthSession(session, MODULE_IPSEC_SA, command)) return false;
      std::lock_guard g(statsLock_);
      // Undoes command 7: with a zero baseline the driver's full counts show again.
      baseline_.fill(0);
      return true;
    }
    case 9:
    case 18:
    case 19: {
      // One check covers all three commands and comes before the payload is read. The result of
      // the action is not reported: the answer is true even when the id matches no bundle.
      if (!_BridgeServerSide_AuthSession(session, MODULE_IPSEC_SA, command)) return false;
      CommandStreamIn in(payload);
      const uint32_t id = in.readU32();
      if (command == 9)
        lp_delete_ipsec_sa_group(id, 1, "SaCmd::DeleteState");
      else if (command == 19)
        lp_delete_ipsec_sa_group(id, 0, "SaCmd::DeleteStateNoDP");
      else
        rekey(id);
      return true;
    }
    // Accepted without any action; the reply is left as it was.
    case 10:
      return true;
    case 14:
      poll(session, reply);
      return true;
    case 16:
      return details(payload, reply);
    case 20: {
      DispatcherRecord current{};
      // The driver call, the clock and the snapshots under one hold of the statistics lock, so two askers see
      // records and seconds in the same order.
      std::lock_guard g(statsLock_);
      readDispatcher(current);
      statisticsJsonLocked(current, steadySecond(), reply);
      return true;
    }
    case kPermanentSas:
      if (!_BridgeServerSide_AuthSession(session, MODULE_IPSEC_SA, command)) return false;
      lp_create_permanent_sas();
      return true;
    default:
      return false;
  }
}

// ---- Module 18 --------------------------------------------------------------------------------------------------

SnmpIPsecSAInfoCmdListener::SnmpIPsecSAInfoCmdListener() : CommandListener(MODULE_SNMP_IPSEC) {
  try {
    AddCommandListener(this);
    registered_ = true;
  } catch (const char*) {}
}

SnmpIPsecSAInfoCmdListener::~SnmpIPsecSAInfoCmdListener() {
  if (registered_) DelCommandListener(this);
}

bool SnmpIPsecSAInfoCmdListener::handleCommand(BridgeSession*, uint32_t command, const std::string& payload,
                                               std::string& reply) {
  CommandStreamOut out(reply);
  // The counts need no row, so they are answered before the payload's size is checked. Code 303
  // picks values[2], the AH pairs.
  if (command >= 301 && command <= 304) {
    lpsadb_shared_guard guard;
    lpsadb_lock_shared(guard);
    const lpsadb_stats& s = *lpsadb_get_stats();
    const uint32_t values[4] = {s.bundles_now, s.esp_pairs, s.ah_pairs, s.ipcomp_pairs};
    out.writeU32(values[command - 301]);
    return true;
  }
  if (payload.size() != 4) return false;
  // The lowest row index wanted, not an exact one: the answer names the row really found, so a
  // caller can go on from there.
  uint32_t row = CommandStreamIn(payload).readU32();
  lpsadb_shared_guard guard;
  lpsadb_lock_shared(guard);
  // The search looks past the index it is given, so row - 1 makes it start at row itself: row 0
  // searches after -1, and row 5 may return pair 5.
  for (;;) {
    // Row indexes fit in 31 bits; one past them is past the table.
    lpsadb_sa_pair* p =
        row > 0x7FFFFFFFu ? nullptr : lpsadb_snmp_next_sa(lpsadb_tables(), static_cast<int32_t>(row) - 1);
    // The end of the table is a 0 index and a 1 byte with no text after them; a found row has a 0
    // byte there, followed by its text.
    if (!p || !p->bundle) {
      out.writeU32(0);
      out.writeU8(1);
      return true;
    }
    // A pair lacking either direction is not shown. The walk goes on behind it, from row 8 after
    // pair 7, so each round moves forward and ends at the 31-bit limit at the latest.
    if (!p->in.sa_index || !p->out.sa_index) {
      row = p->pair_id + 1;
      continue;
    }
    std::string text;
    // The cell is built before anything of the row is written, so an unknown code fails without a
    // partial row in the reply.
    if (!column(command, *p, text)) return false;
    out.writeU32(p->pair_id);
    out.writeU8(0);
    out.writeString(text);
    return true;
  }
}

// ---- Life -------------------------------------------------------------------------------------------------------

void sa_info_listeners_create() {
  // A repeated call changes nothing for a listener that exists, and tries again for one whose
  // allocation failed.
  if (!g_info.load()) {
    IPsecSAInfoCmdListener* info = new (std::nothrow) IPsecSAInfoCmdListener;
    {
      std::lock_guard g(g_hookLock);
      g_info = info;
    }
    // The hooks capture nothing and look up g_info at each event, so they hold no pointer that
    // could outlive the listener.
    lpsadb_set_sa_added_listener([](const lpsadb_bundle& b) { tellInfo(b.id, true); });
    lpsadb_set_sa_removed_listener([](const lpsadb_bundle& b) { tellInfo(b.id, false); });
  }
  if (!g_snmp.load()) g_snmp = new (std::nothrow) SnmpIPsecSAInfoCmdListener;
}

void sa_info_listeners_destroy() {
  delete g_snmp.exchange(nullptr);
  // Clearing the hooks keeps new events from starting; one already under way is waited for by the
  // lock below.
  lpsadb_set_sa_added_listener(nullptr);
  lpsadb_set_sa_removed_listener(nullptr);
  IPsecSAInfoCmdListener* info;
  {
    // A hook that still runs holds the lock; after it nothing reaches the listener.
    std::lock_guard g(g_hookLock);
    info = g_info.exchange(nullptr);
  }
  // Deleted after g_hookLock is released, so that deregistering does not keep a late hook waiting.
  delete info;
}

// The pointer stays owned here: it is null before creation and must not be used once destruction
// has begun.
IPsecSAInfoCmdListener* sa_info_listener() { return g_info.load(); }
