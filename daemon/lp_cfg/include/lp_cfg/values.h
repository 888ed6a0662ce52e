#pragma once
// The value kinds of policy fields, the enumeration tables and the evaluation of a schedule against a time.
#include <lp_cfg/model.h>
#include <lp_cfg/reader.h>

#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

// One row of an enumeration; a row without a name continues the row above it.
struct emap_row_t {
  const char* name;
  uint32_t value;
  uint8_t deprecated;
};

struct emap_t {
  const emap_row_t* rows;
  uint32_t count;
};

extern const emap_t emap_log_level;
extern const emap_t emap_peer_type;
extern const emap_t emap_ikepeer_protocol;
extern const emap_t emap_netpeer_protocol;
extern const emap_t emap_send_cert;
extern const emap_t emap_send_request;
extern const emap_t emap_df_bit;
extern const emap_t emap_transport;
extern const emap_t emap_replay_window;
extern const emap_t emap_update_mode;
extern const emap_t emap_days;
extern const emap_t emap_snmp_traps;

struct port_range_t {
  uint16_t min_port = 0;
  uint16_t max_port = 0;
};

using fwproc_t = LPCFG::fwproc_t;

// Numbers, booleans and strings; each reports its kind's error and so never returns false.
uint32_t lpcfg_read_uint(cfg::_rctx& c, uint32_t min, uint32_t max);
uint16_t lpcfg_read_port(cfg::_rctx& c);
bool lpcfg_read_bool(cfg::_rctx& c);
std::string lpcfg_read_string(cfg::_rctx& c);
void lpcfg_read_port_range(cfg::_rctx& c, port_range_t& res);
void lpcfg_read_byte_range(cfg::_rctx& c, uint8_t& min, uint8_t& max);
// Reports CFGLOG_HEXSTR_EXPECTED (limit 0), CFGLOG_HEXSTR16_EXPECTED (limit 16 or 32) or CFGLOG_HEXSTR20_EXPECTED
// (limit 20 or 40).
void lpcfg_read_hexstr(cfg::_rctx& c, std::string& value, uint32_t limit);
// Pairs of hex digits to bytes; false on an odd length or a non-hex byte.
bool lpcfg_hex_decode(std::string_view hex, std::string& out);

bool lpcfg_read_time(cfg::_rctx& c, LPCFG::time_rec_t& res, bool forrange, bool optional);
void lpcfg_read_time_range(cfg::_rctx& c, LPCFG::time_rec_t& from, LPCFG::time_rec_t& to);
bool lpcfg_read_date(cfg::_rctx& c, LPCFG::date_rec_t& res, bool forrange, bool optional);
void lpcfg_read_date_range(cfg::_rctx& c, LPCFG::date_rec_t& from, LPCFG::date_rec_t& to);
void __lp_cfg_parse_fwproc(cfg::_rctx& c, fwproc_t& out);

// Normalises the DN text in place (and gives its DER form when asked) or reports the DN error.
void X509_DN_NORMALIZE(cfg::_rctx& c, std::string& dn, std::string* der);
// "ASN_DN_ERROR_SPEC_CHAR(pos: 5)" and the like for a DN library result.
std::string lpcfg_dn_result_text(uint32_t result);

uint32_t lpcfg_function_enum_map_find(cfg::_rctx& c, const emap_t& map);
std::vector<std::string> lpcfg_function_enum_map_get_names(const emap_t& map);
uint32_t lpcfg_read_enum(cfg::_rctx& c, const emap_t& map);
// Each listed day ORed into the set.
void lpcfg_read_day(cfg::_rctx& c, uint8_t& days);
// The ids of the matched row and of the nameless rows after it.
void lpcfg_read_trap_event(cfg::_rctx& c, std::vector<log_msg_id>& ids);

// Whether the schedule is active at `now` (local time); lowers nextChange (0 = none yet) to the moment the
// state changes next, when there is one.
bool lpcfg_schedule_active(const LPCFG::schedule_t& s, time_t now, int64_t& nextChange);
