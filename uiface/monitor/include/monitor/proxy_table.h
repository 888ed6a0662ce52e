// The proxy table of the console monitor: one row per socket of the daemon's HTTP filtering proxy (bridge module
// 30), its six filterable fields, the decoding of the daemon's replies and the row texts.
#pragma once

#include <monitor/filter_ip_operations.h>
#include <monitor/filter_operations.h>
#include <monitor/filter_validators.h>
#include <monitor/filter_value_sets.h>
#include <monitor/filtering_rules.h>
#include <monitor/mon_lang.h>

#include <bridge/command_stream.h>

#include <cstdint>
#include <string>
#include <vector>

struct PROXY_CmdLineData {
  bool visible = true;
  bool stale = false;
  uint32_t generation = 0;
  uint64_t key = 0;
  uint64_t session_ref = 0;
  uint32_t laddr = 0;
  uint16_t lport = 0;
  uint32_t raddr = 0;
  uint16_t rport = 0;
  std::string logid;
  std::string rule_name;
};

namespace MON::PROXY {

inline constexpr int32_t kModule = 30;
inline constexpr uint32_t kListCommand = 1;
inline constexpr uint32_t kItemCommand = 2;

using container_t = PROXY_CmdLineData;

MON_FIELD_VALIDATOR(laddr, ipaddr_Operations, row.laddr)
MON_FIELD_VALIDATOR(lport, ipport_Operations, row.lport)
MON_FIELD_VALIDATOR(raddr, ipaddr_Operations, row.raddr)
MON_FIELD_VALIDATOR(rport, ipport_Operations, row.rport)
MON_FIELD_VALIDATOR(logid, stropers_Operations, row.logid)
MON_FIELD_VALIDATOR(rule_name, stropers_Operations, row.rule_name)

struct Validators : t_ValidatorRegistry<container_t> {
  static constexpr const char* kTableName = "PROXY";

  MON_FIELD_DESCRIPTION(laddr, ipaddr_Operations, "Address", "Адрес")
  MON_FIELD_DESCRIPTION(lport, ipport_Operations, "Port", "Порт")
  MON_FIELD_DESCRIPTION(raddr, ipaddr_Operations, "Peer IP", "Адрес партнера")
  MON_FIELD_DESCRIPTION(rport, ipport_Operations, "Peer Port", "Порт партнера")
  MON_FIELD_DESCRIPTION(logid, stropers_Operations, "Log Id", "Log Id")
  MON_FIELD_DESCRIPTION(rule_name, stropers_Operations, "Rule name", "Правило")

  Validators();
};

using FilteringRules = ::MON::FilteringRules<container_t>;

// The list reply: the keys to fetch and, when the reply goes on, the keys removed since the previous list.
struct ListReply {
  std::vector<uint64_t> keys;
  std::vector<uint64_t> removed;
};
// A reply shorter than its fields throws CommandStreamError.
ListReply decode_list(const std::string& reply);
// The item request's payload: the key and the row's generation.
std::string item_request(const container_t& row);
// Decodes an item reply into the row and advances its generation (0 becomes 1).
void decode_item(container_t& row, const std::string& reply);

// The texts of a row in field order: (title, text).
std::vector<std::pair<std::string, std::string>> row_texts(const container_t& row);

}  // namespace MON::PROXY
