// The IKE engine's bridge listeners, modules 2 and 16.
#include <ike/listeners.h>

#include <ike/alg_vocab.h>
#include <ike/log_text.h>
#include <ike/sa_info_access.h>

#include <bridge/command_stream.h>
#include <bridge/ike_info.h>
#include <bridge/ids.h>

#include <chrono>
#include <cstdio>
#include <cstring>

namespace {

// handleCommand of the module 2 listener switches on these codes and answers false for a code that
// is not among them.
constexpr uint32_t CODE_STATISTICS = 5;
constexpr uint32_t CODE_CLEAR_STATISTICS = 7;
constexpr uint32_t CODE_RESTORE_STATISTICS = 8;
constexpr uint32_t CODE_DELETE = 9;
constexpr uint32_t CODE_CLEAR_ALL = 10;
constexpr uint32_t CODE_LIST = 11;
constexpr uint32_t CODE_DETAILS = 13;
constexpr uint32_t CODE_REKEY = 18;

// ike_engine_read_statistics is handed the word array without its length, so a difference in size
// has to stop the build.
static_assert(IkeInfo::kWords == IKE_STATISTICS_WORDS, "the engine fills the monitors' record");

// An IkeInfo as the engine fills it now.
IkeInfo fresh_info(IkeEngine& engine) {
  IkeInfo info{};
  ike_engine_read_statistics(engine, info.words);
  return info;
}

// The layout of a full information record that the SNMP columns count in: the first part, four identity records
// of 56 bytes (not sent), the counters block.
constexpr size_t FULL_COUNTERS = sizeof(IkeSaInfoRecord) + 4 * 56;
// Four u64 and eighteen u32 values: 4 * 8 + 18 * 4 = 104. read_full copies the block that
// append_counters wrote to the very end of a buffer sized with this number, so a counter added
// there must be counted here too.
constexpr size_t COUNTERS_SIZE = 104;
constexpr size_t FULL_SIZE = FULL_COUNTERS + COUNTERS_SIZE;

// The default for the listener's replaceable authorise member: it leaves the decision about a
// session and a command to the bridge.
bool default_authorise(BridgeSession* session, int32_t module, uint32_t command) {
  return _BridgeServerSide_AuthSession(session, static_cast<ModuleIdType>(module), command);
}

// A u32 length and the bytes.
void write_text(CommandStreamOut& out, const std::string& text) { out.writeString(text); }

// An identity with neither kind nor data becomes an empty string. Without the early return
// ike_print_id would print "?" for it, or "?=" when form is not 0.
std::string identity_text(const IkeIdentity& id, uint32_t form) {
  if (id.length == 0 && id.kind == 0) return {};
  // A text record prints nothing at level 0.
  IkeLogText log;
  log.verbosity = 1;
  ike_print_id(id, log, form);
  return log.text;
}

// The counters block (104 bytes): four u64 byte counts, fifteen u32 counters, the exchange count and the
// exchanges in progress on each side.
void append_counters(std::string& out, const IkeSa::Statistics& s, uint32_t exchanges,
                     const uint32_t (&in_progress)[2]) {
  // The order of the two lists is the layout that column() computes its offsets from. The u32 run
  // starts 32 bytes into the block, so moving or inserting a value shifts what the SNMP codes from
  // 151 upwards return.
  CommandStreamOut w(out);
  for (uint64_t v : {s.bytes_sent, s.bytes_received, s.encrypted_sent, s.encrypted_received}) w.writeU64(v);
  for (uint32_t v : {s.messages_sent, s.messages_received, s.reserved[0], s.reserved[1], s.exchanges[0], s.exchanges[1],
                     s.failed_exchanges[0], s.failed_exchanges[1], s.ipsec_exchanges[0], s.ipsec_exchanges[1],
                     s.retransmitted, s.old_messages, s.invalid_messages, s.peer_address_updates,
                     s.local_address_changes, exchanges, in_progress[0], in_progress[1]})
    w.writeU32(v);
}

using NameOf = const char* (*)(IkeAlgId, const char*);

// Id 0 stands for no algorithm and gives an empty string. An id that name_of does not know is
// printed as its number: 42 becomes "Unknown(0000002A)", 17 characters, which fits the buffer with
// its terminator.
std::string alg_name(NameOf name_of, uint32_t id) {
  if (id == 0) return {};
  if (const char* name = name_of(id, nullptr)) return name;
  char text[24];
  std::snprintf(text, sizeof text, "Unknown(%08X)", id);
  return text;
}

// The value 0x0102 gives "0201000000000000". Each snprintf writes two digits and a terminator that
// the next round overwrites; the 17th byte is there for the last terminator.
std::string hex_of(uint64_t value) {
  // Bytes in memory order, lowest first.
  char text[17];
  for (int i = 0; i < 8; ++i) std::snprintf(text + 2 * i, 3, "%02X", static_cast<unsigned>(value >> (8 * i) & 0xFF));
  return std::string(text, 16);
}

double wall_seconds() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// The full information of an SA read synchronously, flattened; false when the SA is gone.
bool read_full(IkeEngine& engine, uint64_t handle, std::vector<uint8_t>& flat) {
  // Declared before the request, which keeps a pointer to it, so that the record is destroyed
  // after the request.
  IkeSaFullInfo full;
  IkeRequestAccessSaInfo request(&full);
  {
    IkeSa* sa = handle != 0 ? ike_engine_get_sa(engine, handle) : nullptr;
    if (sa == nullptr) return false;
    // The SA is borrowed from the engine just long enough to hand it the request. It is put back
    // before the wait below, so the wait holds no reference to it.
    sa->runEvents(&request, 0);
    ike_engine_put_sa(engine, sa);
  }
  if (!request.wait()) return false;
  // Zeroes also fill the stretch between the first part and the counters, where the identity
  // records would be.
  flat.assign(FULL_SIZE, 0);
  std::memcpy(flat.data(), &full.record, sizeof full.record);
  std::string counters;
  append_counters(counters, full.statistics, full.exchange_count, full.exchanges_in_progress);
  std::memcpy(flat.data() + FULL_COUNTERS, counters.data(), counters.size());
  return true;
}

template <typename T>
T at(const std::vector<uint8_t>& flat, size_t offset) {
  // The copy makes an offset that is not aligned for T harmless. The offset is not checked: offset
  // + sizeof(T) must stay within the vector, which read_full sizes to FULL_SIZE.
  T value;
  std::memcpy(&value, flat.data() + offset, sizeof value);
  return value;
}

std::string u32_bytes(uint32_t value) { return std::string(reinterpret_cast<const char*>(&value), 4); }

// The value of an SNMP column of the IKE SA table (codes 115 to 170) from the flat record.
std::string column(uint32_t code, const std::vector<uint8_t>& flat, const IkePolicyNames& names) {
  // Columns are picked by fixed byte offsets into the flat record, so a change to the layout of
  // IkeSaInfoRecord has to be carried over to the numbers below. The code must be in the range 115
  // to 170, because the last return works out an offset for whatever is left without checking it.
  const auto u32 = [&](size_t offset) { return u32_bytes(at<uint32_t>(flat, offset)); };
  const auto bytes8 = [&](size_t offset) {
    return std::string(reinterpret_cast<const char*>(flat.data() + offset), 8);
  };
  switch (code) {
    case 115:
      return u32(0);
    case 116:
      return u32(4);
    case 117:
      // This field is a single byte, widened to the four bytes that a number column has.
      return u32_bytes(flat[8]);
    case 118:
    case 119:
    case 120:
    case 121:
      // Four consecutive u32 fields: code 120 reads offset 12 + 4 * 2 = 20.
      return u32(12 + 4 * (code - 118));
    case 122:
      return bytes8(32);
    case 123:
    case 124:
    case 125:
      // Three u64 values from offset 40 on, given as hex text: code 125 reads offset 56.
      return hex_of(at<uint64_t>(flat, 40 + 8 * (code - 123)));
    case 126:
    case 127: {
      const uint32_t host = at<uint32_t>(flat, code == 126 ? 64 : 72);
      // The addresses at 64 and 72 go out with their byte order reversed; the ports next to them,
      // at 68 and 76, are only widened from 16 to 32 bits.
      return u32_bytes(__builtin_bswap32(host));
    }
    case 128:
    case 129:
      return u32_bytes(at<uint16_t>(flat, code == 128 ? 68 : 76));
    case 138:
      return u32(116);
    case 139:
      return u32(120);
    case 140:
      return alg_name(ike_cipher_name, at<uint32_t>(flat, 124));
    case 141:
      return alg_name(ike_hash_name, at<uint32_t>(flat, 128));
    case 142:
      return alg_name(ike_integrity_name, at<uint32_t>(flat, 132));
    case 143:
      return alg_name(ike_prf_name, at<uint32_t>(flat, 136));
    case 144:
      return alg_name(ike_ke_name, at<uint32_t>(flat, 140));
    case 145: {
      std::string name;
      // Without a rule callback the column is an empty string, not an error.
      if (names.rule) names.rule(at<uint32_t>(flat, 172), name);
      return name;
    }
    case 146:
      return u32(176);
    case 147:
      return bytes8(184);
    case 148:
      return bytes8(192);
    case 149:
      return u32(200);
    case 150:
      return u32(204);
    default:
      break;
  }
  // Eight u32 fields in a row: code 130 reads offset 80 and code 137 offset 108.
  if (code >= 130 && code <= 137) return u32(80 + 4 * (code - 130));
  if (code >= 151 && code <= 154) return bytes8(FULL_COUNTERS + 8 * (code - 151));
  // Code 155 reads the first u32 counter, 32 bytes into the block, and code 170 the one at 92, the
  // exchange count. The two in-progress counts behind it have no column.
  return u32(FULL_COUNTERS + 32 + 4 * (code - 155));  // 155 to 170
}

}  // namespace

// ---- Module 2 -----------------------------------------------------------------------------------------------

IkeCommandListener::IkeCommandListener(IkeEngine& engine, IkeEngineService& service, bool listen)
    : CommandListener(MODULE_IKE), authorise(default_authorise), engine_(engine), service_(service) {
  if (!listen) return;
  try {
    AddCommandListener(this);
    // Set after AddCommandListener has returned, so the destructor deregisters nothing that was
    // not registered. If the registration throws, the listener still exists but is not attached to
    // the bridge.
    registered_ = true;
  } catch (...) {}
}

IkeCommandListener::~IkeCommandListener() {
  if (registered_) DelCommandListener(this);
}

bool IkeCommandListener::handleCommand(BridgeSession* session, uint32_t command, const std::string& payload,
                                       std::string& reply) {
  // Arguments are read from the payload first; the commands that delete, clear, rekey or move the
  // baseline then ask authorise before they act. A false return refuses the command.
  CommandStreamIn in(payload);
  CommandStreamOut out(reply);
  switch (command) {
    case CODE_STATISTICS: {
      IkeInfo info = fresh_info(engine_);
      {
        // The lock covers the baseline, which the clear and restore commands replace. It is
        // subtracted from the cumulative words alone; the words outside that range are reported as
        // the engine gave them.
        std::lock_guard<std::mutex> guard(lockB_);
        for (size_t i = IkeInfo::kFirstCumulative; i <= IkeInfo::kLastCumulative; ++i)
          info.words[i] -= baseline_.words[i];
      }
      reply.append(reinterpret_cast<const char*>(&info), sizeof info);
      return true;
    }
    case CODE_CLEAR_STATISTICS:
    case CODE_RESTORE_STATISTICS: {
      if (!authorise(session, moduleId, command)) return false;
      // Clearing does not touch the engine's counters: it stores their present values as the
      // baseline. A counter cleared at 500 reads 30 once the engine has reached 530; restoring
      // stores a baseline of zeroes, and it reads 530 again.
      const IkeInfo info = command == CODE_CLEAR_STATISTICS ? fresh_info(engine_) : IkeInfo{};
      std::lock_guard<std::mutex> guard(lockB_);
      baseline_ = info;
      return true;
    }
    case CODE_DELETE: {
      const uint64_t handle = in.readU64();
      if (!authorise(session, moduleId, command)) return false;
      return service_.deleteIkeSa(handle);
    }
    case CODE_CLEAR_ALL: {
      const uint8_t flag = in.readU8();
      if (!authorise(session, moduleId, command)) return false;
      static const uint32_t every_rule = 0;
      // A flag of 1 selects IKE_CLEAR_SAVE_PMP, and other values fall back to IKE_CLEAR_SMART.
      service_.clearRule(flag == 1 ? IKE_CLEAR_SAVE_PMP : IKE_CLEAR_SMART, nullptr, every_rule);
      return true;
    }
    case CODE_LIST: {
      SaList list;
      bool known;
      {
        std::lock_guard<std::mutex> guard(lockA_);
        // The first list request of a session creates its entry, and from then on saAdded and
        // saRemoved note changes for it. A later request finds the entry and takes the changes
        // collected there instead of the whole table.
        const auto [it, added] = sessions_.try_emplace(session);
        known = !added;
        if (known) list = it->second.take();
      }
      // The session hears of changes before the table is read: an SA that enters it meanwhile is in this list, in
      // the next one's changes, or in both (the monitors keep one row for an id listed again). The table's lock is
      // not taken under lockA_, which the engine's notices take.
      if (!known) ike_engine_list_spis(engine_, list.added);
      // Two runs follow each other, added then removed, each a u32 count and that many u64 ids.
      // One added SA and no removed one make 4 + 8 + 4 = 16 bytes.
      for (const auto* handles : {&list.added, &list.removed}) {
        out.writeU32(static_cast<uint32_t>(handles->size()));
        for (uint64_t h : *handles) out.writeU64(h);
      }
      return true;
    }
    case CODE_DETAILS:
      return details(in.readU64(), reply);
    case CODE_REKEY: {
      const uint64_t handle = in.readU64();
      if (!authorise(session, moduleId, command)) return false;
      // Without a postRekey callback the command fails before the service is asked.
      return postRekey && service_.rekeyIkeSa(handle, postRekey);
    }
    default:
      return false;
  }
}

// An entry of pending_ has two states: a null pointer while an answer is awaited, and a text once
// writeSaDetails has stored one. A call hands out a finished text and erases the entry; otherwise
// it leaves a null entry and asks the service to refresh the SA. True with nothing put into reply
// therefore means that the caller should ask again later.
bool IkeCommandListener::details(uint64_t handle, std::string& reply) {
  const auto take = [&] {
    std::lock_guard<std::mutex> guard(lockA_);
    auto it = pending_.find(handle);
    if (it != pending_.end() && it->second) {
      reply = std::move(*it->second);
      pending_.erase(it);
      return true;
    }
    if (it == pending_.end()) pending_.emplace(handle, nullptr);
    return false;
  };
  if (take()) return true;
  // lockA_ must be free during this call: the request may run on this very thread, and
  // writeSaDetails takes the same non-recursive mutex.
  if (!service_.refreshSaInfo(handle)) {
    std::lock_guard<std::mutex> guard(lockA_);
    // Nobody will answer a request that was refused, so its entry is removed again.
    pending_.erase(handle);
    return false;
  }
  // The request may have run at once on this thread.
  take();
  return true;
}

void IkeCommandListener::onSessionEnded(BridgeSession* session) {
  std::lock_guard<std::mutex> guard(lockA_);
  sessions_.erase(session);
  // Pending texts are kept by SA and not by session, so they can go only when no listed session is
  // left that might fetch them.
  if (sessions_.empty()) pending_.clear();
}

void IkeCommandListener::saAdded(uint64_t handle) {
  std::lock_guard<std::mutex> guard(lockA_);
  // Sessions that have not asked for a list yet are not in the map; their first request reads the
  // whole table instead.
  for (auto& [session, list] : sessions_) list.note(handle, true, changeLimit);
}

void IkeCommandListener::saRemoved(uint64_t handle) {
  std::lock_guard<std::mutex> guard(lockA_);
  for (auto& [session, list] : sessions_) list.note(handle, false, changeLimit);
  // A waiting entry or an unfetched text goes with its SA. writeSaDetails finds the entry missing
  // and drops what it built.
  pending_.erase(handle);
}

// Builds the answer to a details request: the raw record, the counters block, five identity texts,
// the rule name, the cipher's key length attribute and the algorithm names. The reader finds
// fields by position, so a missing value is written as an empty string and not left out.
void IkeCommandListener::writeSaDetails(IkeSaInfoAccess& access) {
  const IkeSaInfoRecord& record = access.infoRecord();
  {
    std::lock_guard<std::mutex> guard(lockA_);
    // The local SPI is the key, the same number that details() gets as its handle. When nobody has
    // asked, the work of building the text is skipped.
    if (pending_.find(record.local_spi) == pending_.end()) return;
  }
  std::string text;
  CommandStreamOut out(text);
  text.append(reinterpret_cast<const char*>(&record), sizeof record);
  const uint32_t in_progress[2] = {access.exchangesInProgress(0), access.exchangesInProgress(1)};
  append_counters(text, access.statistics(), access.exchangeCount(), in_progress);
  // An EAP identity is looked up only for EAP type 1; another type leaves the empty string in its
  // place.
  write_text(out, record.my_eap_type == 1 ? identity_text(access.eapIdentity(false), 0) : std::string());
  write_text(out, identity_text(access.ikeIdentity(false), 0));
  write_text(out, record.peer_eap_type == 1 ? identity_text(access.eapIdentity(true), 0) : std::string());
  write_text(out, identity_text(access.ikeIdentity(true), 0));
  write_text(out, identity_text(access.ppkIdentity(), 1));
  std::string rule;
  if (names.rule) names.rule(record.ike_rule, rule);
  write_text(out, rule);
  out.writeU32(ike_alg_keylen_attr(record.cipher));
  struct Slot {
    uint32_t id;
    NameOf name_of;
    uint32_t category;
  };
  // Twelve slots in the order in which they go out, each with two strings: the built-in name and
  // the policy's name. An unused slot has id 0 and sends both empty, so the slots behind it keep
  // their places.
  const Slot slots[] = {
      {record.cipher, ike_cipher_name, 0},       {record.hash, ike_hash_name, 1},
      {record.key_exchange[0], ike_ke_name, 4},  {record.key_exchange[1], ike_ke_name, 4},
      {record.key_exchange[2], ike_ke_name, 4},  {record.key_exchange[3], ike_ke_name, 4},
      {record.key_exchange[4], ike_ke_name, 4},  {record.key_exchange[5], ike_ke_name, 4},
      {record.key_exchange[6], ike_ke_name, 4},  {record.key_exchange[7], ike_ke_name, 4},
      {record.integrity, ike_integrity_name, 1}, {record.prf, ike_prf_name, 4},
  };
  for (const Slot& slot : slots) {
    std::string policy_name;
    if (slot.id != 0 && names.algorithm) names.algorithm(slot.id, slot.category, policy_name);
    write_text(out, alg_name(slot.name_of, slot.id));
    write_text(out, policy_name);
  }
  std::lock_guard<std::mutex> guard(lockA_);
  // The lock was released while the text was built, so the entry is looked up afresh: saRemoved or
  // the end of the last session may have erased it. A text that was not fetched yet is replaced by
  // the newer one.
  const auto it = pending_.find(record.local_spi);
  if (it == pending_.end()) return;
  it->second = std::make_unique<std::string>(std::move(text));
}

// ---- Module 16 ----------------------------------------------------------------------------------------------

IkeSnmpListener::IkeSnmpListener(IkeEngine& engine, bool listen)
    : CommandListener(MODULE_SNMP_IKE), engine_(engine), refreshed_(wall_seconds()) {
  // The table is read before the listener is registered, so the first request already finds rows
  // and no lock is needed for this read.
  ike_engine_list_spis(engine_, rows_);
  if (!listen) return;
  try {
    AddCommandListener(this);
    registered_ = true;
  } catch (...) {}
}

IkeSnmpListener::~IkeSnmpListener() {
  if (registered_) DelCommandListener(this);
}

// Translates an SNMP code into an index of the IkeInfo words. The ranges cover 19 to 112 without a
// gap, and handleCommand relies on that when it indexes with the result unchecked.
int32_t IkeSnmpListener::counterWord(uint32_t c) {
  struct Range {
    uint32_t first, last;
    int32_t word, step;
  };
  static const Range ranges[] = {
      {19, 20, 2, 1},    {21, 25, 8, 2},  {26, 30, 9, 2},   {31, 31, 43, 1},  {32, 33, 47, 1},  {34, 35, 53, 1},
      {36, 40, 59, 2},   {41, 45, 95, 2}, {46, 50, 60, 2},  {51, 55, 96, 2},  {56, 56, 130, 1}, {57, 57, 133, 1},
      {58, 59, 4, 1},    {60, 60, 18, 1}, {61, 64, 22, 2},  {65, 65, 19, 1},  {66, 69, 23, 2},  {70, 70, 44, 1},
      {71, 72, 49, 1},   {73, 74, 55, 1}, {75, 75, 69, 1},  {76, 79, 73, 2},  {80, 80, 105, 1}, {81, 84, 109, 2},
      {85, 85, 70, 1},   {86, 89, 74, 2}, {90, 90, 106, 1}, {91, 94, 110, 2}, {95, 95, 131, 1}, {96, 96, 134, 1},
      {97, 112, 135, 1},
  };
  // A step of 2 picks alternate words where two series are interleaved. Code 23 lies in {21, 25,
  // 8, 2} and gives 8 + 2 * 2 = 12, while code 28 of the next range gives 9 + 2 * 2 = 13.
  for (const Range& r : ranges)
    if (c >= r.first && c <= r.last) return r.word + r.step * static_cast<int32_t>(c - r.first);
  return -1;
}

bool IkeSnmpListener::handleCommand(BridgeSession*, uint32_t command, const std::string& payload, std::string& reply) {
  CommandStreamOut out(reply);
  if (command >= 19 && command <= 112) {
    out.writeU32(fresh_info(engine_).words[counterWord(command)]);
    return true;
  }
  if (command < 113 || command > 170) return false;
  if (payload.size() != 4) return false;
  uint32_t previous;
  std::memcpy(&previous, payload.data(), 4);
  // The caller names the row it had last and gets the one after it: 4 asks for row 5, and
  // 0xFFFFFFFF for row 0.
  const uint32_t row = previous == 0xFFFFFFFFu ? 0 : previous + 1;
  uint64_t handle;
  {
    std::lock_guard<std::mutex> guard(lock_);
    const double now = wall_seconds();
    // Row numbers are indexes into this snapshot, so it is kept for five seconds rather than read
    // for each request; a walk through the columns within that time meets the same SA under the
    // same number.
    if (now - refreshed_ > 5.0) {
      rows_.clear();
      ike_engine_list_spis(engine_, rows_);
      refreshed_ = now;
    }
    if (row >= rows_.size()) {
      // Past the last row the reply is a zero and the end flag 1, with no value. A found row sends
      // its number, the flag 0 and the value.
      out.writeU32(0);
      out.writeU8(1);
      return true;
    }
    // The handle is copied so that read_full, which waits for the SA, runs without the lock.
    handle = rows_[row];
  }
  std::string value;
  if (command == 113) {
    value = u32_bytes(row);
  } else if (command == 114) {
    value = hex_of(handle);
  } else {
    std::vector<uint8_t> flat;
    // The snapshot may still list an SA that has gone since; such a row fails the command and does
    // not signal the end of the table.
    if (!read_full(engine_, handle, flat)) return false;
    value = column(command, flat, names);
  }
  out.writeU32(row);
  out.writeU8(0);
  write_text(out, value);
  return true;
}
