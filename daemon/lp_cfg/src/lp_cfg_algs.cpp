// Algorithm resolution: the policy's names against the crypto-provider core and the plug-in configuration.
#include <lp_cfg/algs.h>

#include <ike/crypto_adapter.h>
#include <logsink/message.h>
#include <zp/zp.h>
#include <zp/zp_conf.h>

#include <cstring>

// query_plugins reaches the plug-in configuration through this pointer, so assigning another
// function with the same signature redirects the lookups. It must stay non-null because the call
// is unconditional.
int32_t (*lpcfg_conf_get_alg)(uint32_t, ZPAlgRecord&, uint32_t, uint32_t) = &ZP_Conf_GetAlg;

namespace LPCFG {

namespace {

constexpr uint32_t kKernelFlag = 0x80000000u;

uint32_t location_flag(const alg_t& a) { return a.location == 1 ? kKernelFlag : 0; }

// The ICV class of an ICV length in bytes; false for a length that has none.
bool icv_class(uint32_t icv, uint32_t& cls) {
  // The class must fit in three bits, since alg_resolve_by_name shifts it to bit 29. A length
  // outside this list makes the whole name unresolvable.
  switch (icv) {
    case 0:
      cls = 0;
      return true;
    case 8:
      cls = 1;
      return true;
    case 12:
      cls = 2;
      return true;
    case 16:
      cls = 3;
      return true;
    case 24:
      cls = 5;
      return true;
    case 32:
      cls = 6;
      return true;
    default:
      return false;
  }
}

// Asks the plug-ins for the entry's algId; fills the plug-in values on success.
bool query_plugins(alg_t& a) {
  ZPAlgRecord record;
  ike_zp_make_descriptor(record, a.algId, alg_usage_code(a), location_flag(a));
  if (lpcfg_conf_get_alg(0, record, 0, location_flag(a)) != 1) return false;
  a.pluginValue = record.PluginParam;
  a.pluginFlags = record.UseLimit;
  // strnlen bounds the copy by the array, so a name that fills it without a terminator is not read
  // past its end.
  a.providerName.assign(record.Name, strnlen(record.Name, sizeof record.Name));
  a.available = 1;
  return true;
}

void append_description(std::string& list, const alg_t& a) {
  if (!list.empty()) list += ", ";
  alg_describe(a, list);
}

}  // namespace

uint32_t alg_usage_code(const alg_t& a) {
  switch (a.kind) {
    case 0:
      // A cipher with an ICV gets 65, the sum of the plain cipher code 1 and the mac code 64.
      return a.icvLength != 0 ? 65 : 1;
    case 1:
      return 3;
    case 2:
      return 5;
    case 3:
      return 64;
    case 4:
      return 4;
    case 5:
      return 2;
    default:
      return 0;
  }
}

void alg_describe(const alg_t& a, std::string& out) {
  static const char* const kKinds[] = {"cipher", "hash", "kdf", "mac", "genkey", "compression"};
  out += a.name;
  out += '(';
  out += a.location != 0 ? "kernel" : "user";
  out += ',';
  if (a.kind < std::size(kKinds)) out += kKinds[a.kind];
  out += ')';
}

// Bits 8 to 23 of the source id select the row, and zero means no derivation exists. For a source
// id of 0x5000 the type is 0x50, or 80, which gives kdf 0x07005000 or mac 0x67005000. Any kind
// other than 2 gets the mac value.
uint32_t alg_derived_id(uint32_t sourceAlgId, uint32_t kind) {
  struct row_t {
    uint32_t type, kdf, mac;
  };
  static constexpr row_t kRows[] = {
      {18, 0x07001200, 0x47001200},  {20, 0x07001400, 0x47001400},  {50, 0x07003200, 0x47003200},
      {80, 0x07005000, 0x67005000},  {81, 0x07005100, 0xA7005100},  {82, 0x07005200, 0xC7005200},
      {306, 0x07013200, 0x67013200}, {307, 0x07013300, 0xC7013300},
  };
  const uint32_t type = (sourceAlgId >> 8) & 0xFFFF;
  for (const row_t& r : kRows)
    if (r.type == type) return kind == 2 ? r.kdf : r.mac;
  return 0;
}

bool alg_resolve_by_name(alg_t& a) {
  uint32_t t = 0, m = 0, c = 0, k = 0;
  if (zp_vpn_app_str2algorithm(a.name.c_str(), &t, &m, &c, &k) != 1) return false;
  k &= 0xFF;
  uint32_t id = k < 128 ? k : ((k / 32) | 0x80);
  // The type sits in bits 8 to 23, where alg_derived_id reads it back. The next field takes bits
  // 24 to 28, leaving the top three for the ICV class: an ICV of 16 bytes is class 3 and adds
  // 0x60000000.
  id |= (t & 0xFFFF) << 8;
  id |= (m & 0x1F) << 24;
  if (a.kind == 3 || (a.kind == 0 && c != 0)) {
    uint32_t cls = 0;
    if (!icv_class(c, cls)) return false;
    id |= cls << 29;
  }
  // The id is stored before the query, so it survives a failed lookup. The ICV length must also be
  // set first, because alg_usage_code reads it while the descriptor is built.
  a.algId = id;
  a.icvLength = c;
  return query_plugins(a);
}

bool alg_resolve_by_id(alg_t& a) { return query_plugins(a); }

alg_resolve_result_t alg_table_resolve(alg_table_t& table, uint16_t undefinedMessage, uint16_t definedMessage,
                                       const idref* owner) {
  alg_resolve_result_t result;
  bool wasUnavailable = false;
  // Entries with a name of their own go first, because the second loop computes its ids from
  // theirs.
  for (alg_t* a : table.byName) {
    if (a->source) continue;
    if (a->algId == 0 && a->available) continue;  // "NONE"
    // The old state is noted before the reset, so definedMessage is logged only when something was
    // unavailable earlier and nothing is undefined now.
    wasUnavailable |= !a->available;
    a->available = 0;
    a->algId = 0;
    a->pluginValue = 0;
    a->pluginFlags = 0;
    if (!alg_resolve_by_name(*a)) append_description(result.undefined, *a);
  }
  for (alg_t* a : table.byName) {
    if (!a->source) continue;
    wasUnavailable |= !a->available;
    a->available = 0;
    // Only the source's id matters here, not its availability: a derived entry can resolve
    // although the plug-ins refused its source.
    if (a->source->algId != 0) {
      a->algId = alg_derived_id(a->source->algId, a->kind);
      alg_resolve_by_id(*a);
    }
    if (!a->available) append_description(result.undefined, *a);
  }
  alg_table_rebuild_ids(table);
  uint16_t message = kNoAlgMessage;
  if (!result.undefined.empty())
    message = undefinedMessage;
  else if (wasUnavailable)
    message = definedMessage;
  if (message != kNoAlgMessage) {
    TLogMessage m(message);
    if (owner) lp_log_set_idref(m, *owner);
    if (message == undefinedMessage) m.text(result.undefined);
    result.message = message;
  }
  return result;
}

// The table frees its old entries and takes over those of the other table, which ends up empty.
// Pointers to the old entries held elsewhere dangle afterwards. Recovery is not announced, since
// kNoAlgMessage is passed as the defined message.
alg_resolve_result_t alg_table_replace(alg_table_t& table, alg_table_t& other, uint16_t undefinedMessage,
                                       const idref* owner) {
  table.byId.clear();
  for (alg_t* a : table.byName) delete a;
  table.byName.clear();
  table.byName.swap(other.byName);
  other.byId.clear();
  return alg_table_resolve(table, undefinedMessage, kNoAlgMessage, owner);
}

}  // namespace LPCFG
