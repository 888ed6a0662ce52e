// Value tables of the enumerated settings: each row gives a value, its display text and the name under which the
// settings store writes it; a row whose text and store name are both null ends a table. Searches go in row order,
// so the first match wins.
#pragma once

#include <uilogic/export.h>

#include <cstdint>

namespace ZOZIDUV {

struct Variant {
  int32_t value;
  const char* const* text;  // the variable that holds the current display text
  const char* storeName;

  // Called on a table's first row: the current text of the first row of that value, or the fallback.
  UILOGIC_API const char* getName(int wanted, const char* fallback) const;
  // Called on a table's first row: the value of the first row whose current text equals `shown` ignoring ASCII
  // case, or the fallback.
  UILOGIC_API int getValue(const char* shown, int fallback) const;
};

extern UILOGIC_API const Variant IKE1_STATUS_VARIANTS[];
extern UILOGIC_API const Variant IKE2_STATUS_VARIANTS[];
extern UILOGIC_API const Variant IKE2_FRAGM_VARIANTS[];
extern UILOGIC_API const Variant SERVERS_POLICY_VARIANTS[];
extern UILOGIC_API const Variant PUZZLES_POLICY_VARIANTS[];
extern UILOGIC_API const Variant MOBIKE_RRCHECK_VARIANTS[];
extern UILOGIC_API const Variant ERRNTF_POLICY_VARIANTS[];
extern UILOGIC_API const Variant ANTI_REPLAY_WINDOW_SIZE_VARIANTS[];
extern UILOGIC_API const Variant TFC_PADDING_VARIANTS[];
extern UILOGIC_API const Variant IKECFG_DNS_MODE_VARIANTS[];
extern UILOGIC_API const Variant CRL_PROC_VARIANTS[];
extern UILOGIC_API const Variant LOG_LEVEL_VARIANTS[];
extern UILOGIC_API const Variant LOG_LANGUAGE_VARIANTS[];
extern UILOGIC_API const Variant ENCODINGS_VARIANTS[];
extern UILOGIC_API const Variant SYSLOG_PROTO_VARIANTS[];
extern UILOGIC_API const Variant PMP_ID_TYPE_VARIANTS[];
extern UILOGIC_API const Variant PMP_AUTH_VARIANTS[];
extern UILOGIC_API const Variant IKETCP_MODE_VARIANTS[];
extern UILOGIC_API const Variant NATT_POLICY_VARIANTS[];
extern UILOGIC_API const Variant REDIRECT_POLICY_VARIANTS[];
extern UILOGIC_API const Variant LSP_SOURCE_VARIANTS[];
extern UILOGIC_API const Variant MIXED_TRANSPORT_VARIANTS[];
extern UILOGIC_API const Variant REDIRECT_EXTIP_VARIANTS[];

}  // namespace ZOZIDUV
