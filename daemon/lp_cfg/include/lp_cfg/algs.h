#pragma once
// Resolution of the algorithms a policy names: name -> (type, mode, ICV length, key length) through the
// crypto-provider core, the engine's algorithm id built from them, and the crypto plug-in that offers it.
#include <lp_cfg/model.h>
#include <lpcfg/idref.h>
#include <zp/zp_record.h>

#include <cstdint>
#include <string>

namespace LPCFG {

// A message id that means "write no message".
inline constexpr uint16_t kNoAlgMessage = 0xFFFF;

enum : uint16_t {
  LPLOG_ALGS_UNDEFINED = 627,          // installation
  LPLOG_ALGS_CHANGED_UNDEFINED = 629,  // refresh after a plug-in change
  LPLOG_ALGS_CHANGED_DEFINED = 631,
};

struct alg_resolve_result_t {
  uint16_t message = kNoAlgMessage;  // the message written, kNoAlgMessage for none
  std::string undefined;             // descriptions of the entries nothing offers, joined by ", "
};

// Resolves every entry of the table again and rebuilds its by-id index; writes at most one message: the first id
// (with the list) when some entry is undefined, the second when none is and some entry was unavailable before.
alg_resolve_result_t alg_table_resolve(alg_table_t& table, uint16_t undefinedMessage, uint16_t definedMessage,
                                       const idref* owner);
// Deletes the table's entries, takes over the other's (which is left empty) and resolves them with the message for
// undefined algorithms only.
alg_resolve_result_t alg_table_replace(alg_table_t& table, alg_table_t& other, uint16_t undefinedMessage,
                                       const idref* owner);
// True when the entry became available.
bool alg_resolve_by_name(alg_t& entry);
bool alg_resolve_by_id(alg_t& entry);
// Appends "name(user,cipher)" or "name(kernel,mac)" and so on.
void alg_describe(const alg_t& entry, std::string& out);
// The id of a "(KDF)" (kind 2) or "(MAC)" entry derived from a hash with that id; 0 for a hash without one.
uint32_t alg_derived_id(uint32_t sourceAlgId, uint32_t kind);
// The plug-in usage class of an entry.
uint32_t alg_usage_code(const alg_t& entry);

}  // namespace LPCFG

// The plug-in configuration's algorithm query the resolution asks (ZP_Conf_GetAlg); tests put a plug-in database
// double here.
extern int32_t (*lpcfg_conf_get_alg)(uint32_t reserved, ZPAlgRecord& record, uint32_t reserved2, uint32_t location);
