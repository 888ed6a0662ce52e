#pragma once
// The packet engine's log records, as both ends of the channel see them: per interface and method, the method
// number, the name the daemon registers and the engine binds, and the fields of the record in order. The engine
// writes its records from these rows and the daemon reads them by walking the same rows, so the two cannot drift.
#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string_view>

namespace sievedrv {

// A field's kind fixes its form on the wire. Integers the engine produces are little-endian; SPIs keep network
// order. A text is its bytes up to and with the first NUL.
enum class LogField : uint8_t {
  ref,           // u64 LE: the rule's context reference (the message's context)
  filter,        // u64 LE: the filter's reference, or a dynamic filter's handle
  filter_flags,  // u16 LE: the filter's flags
  filter_name,   // text: the filter's name
  sa,            // u64 LE: the SA's reference (the message's context)
  sa_spi,        // u32, network order: the SA's SPI
  sa_name,       // text: the SA's name
  summary,       // 16 or 20 bytes: the packet's summary; its bytes 14 and 15 tell which
  value,         // u32 LE: a number of the event (a code, a length, an MTU, an address as it lies in memory)
  count,         // u64 LE: a byte count, or two sequence numbers
  code,          // u8: the filter's action code
  text,          // text: one of the event's texts
  selector,      // 32 bytes: a selector's two 16-byte ranges
  spi,           // u32, network order: the SPI looked for
  iface,         // u16 LE: the packet's interface id
  packet_flags,  // u16 LE: the packet's flags
  block,         // u32 LE length, then that many bytes
  counted_text,  // u32 LE length, then that many bytes: a text and its NUL
};

// Bytes of a fixed-width field; 0 for the summary, texts and blocks, whose length the record itself tells.
constexpr size_t log_field_width(LogField f) {
  switch (f) {
    case LogField::ref:
    case LogField::filter:
    case LogField::sa:
    case LogField::count:
      return 8;
    case LogField::sa_spi:
    case LogField::value:
    case LogField::spi:
      return 4;
    case LogField::filter_flags:
    case LogField::iface:
    case LogField::packet_flags:
      return 2;
    case LogField::code:
      return 1;
    case LogField::selector:
      return 32;
    case LogField::filter_name:
    case LogField::sa_name:
    case LogField::summary:
    case LogField::text:
    case LogField::block:
    case LogField::counted_text:
      return 0;
  }
  return 0;
}

constexpr bool log_field_is_text(LogField f) {
  return f == LogField::filter_name || f == LogField::sa_name || f == LogField::text;
}

inline constexpr size_t kMaxLogFields = 12;

// The fields of one record, in order.
struct LogFields {
  std::array<LogField, kMaxLogFields> items{};
  size_t count = 0;

  constexpr LogFields() = default;
  constexpr LogFields(std::initializer_list<LogField> fields) {
    for (LogField f : fields) items[count++] = f;
  }
  constexpr const LogField* begin() const { return items.data(); }
  constexpr const LogField* end() const { return items.data() + count; }
  constexpr size_t size() const { return count; }
  constexpr LogField operator[](size_t i) const { return items[i]; }
  constexpr bool has(LogField f) const {
    for (LogField g : *this)
      if (g == f) return true;
    return false;
  }
  constexpr bool operator==(const LogFields& o) const {
    if (count != o.count) return false;
    for (size_t i = 0; i < count; ++i)
      if (items[i] != o.items[i]) return false;
    return true;
  }
};

struct LogRecord {
  uint32_t method;  // the method number in the call word: the record's place in its interface
  const char* name;
  LogFields fields;  // empty: the method carries no record the daemon reads
};

namespace log_fields {
using enum LogField;
// The shapes most records share.
inline constexpr LogFields kPacket = {summary};
inline constexpr LogFields kRulePacket = {ref, summary};
inline constexpr LogFields kRuleValuePacket = {ref, value, summary};
inline constexpr LogFields kFilter = {ref, filter, summary, filter_flags, filter_name};
inline constexpr LogFields kFilterValue = {ref, filter, value, summary, filter_flags, filter_name};
inline constexpr LogFields kFilterAction = {ref, filter, summary, filter_flags, code, filter_name};
inline constexpr LogFields kFilterMessage = {ref, filter, summary, filter_flags, filter_name, text, text};
inline constexpr LogFields kSa = {sa, sa_spi, summary, sa_name};
inline constexpr LogFields kSaValue = {sa, sa_spi, value, summary, sa_name};
inline constexpr LogFields kSaCount = {sa, sa_spi, count, summary, sa_name};
inline constexpr LogFields kSymmetricDynamicFilter = {selector, ref,          filter,      count, value,
                                                      summary,  filter_flags, filter_name, text};
inline constexpr LogFields kDynamicFilter = {selector, selector, ref,          filter,      count,
                                             value,    summary,  filter_flags, filter_name, text};
}  // namespace log_fields

// disp_in_log: events of the inbound path, one record per packet segment.
inline constexpr LogRecord kDispInLogRecords[] = {
    {0, "disp_in_log_bad_header_wrapper", log_fields::kRuleValuePacket},
    {1, "disp_in_log_bad_pkt_wrapper", log_fields::kRulePacket},
    {2, "disp_in_log_wrong_fragment_path_wrapper", log_fields::kRulePacket},
    {3, "disp_in_log_reasm_invalid_wrapper", log_fields::kRulePacket},
    {4, "disp_in_log_reasm_dupfrag_wrapper", log_fields::kRulePacket},
    {5, "disp_in_log_reasm_nomem_wrapper", log_fields::kRulePacket},
    {6, "disp_in_log_no_flt_wrapper", log_fields::kRulePacket},
    {7, "disp_in_log_alien_ipsec_wrapper", log_fields::kRulePacket},
    {8, "disp_in_log_cant_get_spi_wrapper", log_fields::kRulePacket},
    {9, "disp_in_log_too_many_contexts_wrapper", log_fields::kRuleValuePacket},
    {10, "disp_in_log_tcp_syn_wrapper", log_fields::kFilter},
    {11, "disp_in_log_wrong_ipsec_wrapper", log_fields::kFilter},
    {12,
     "disp_in_log_fw_action_wrapper",
     {LogField::ref, LogField::filter, LogField::summary, LogField::filter_flags, LogField::code, LogField::filter_name,
      LogField::text}},
    {13,
     "disp_in_log_fw_apply_wrapper",
     {LogField::ref, LogField::filter, LogField::value, LogField::summary, LogField::filter_flags,
      LogField::filter_name, LogField::text}},
    {14, "disp_in_log_fw_err_msg_wrapper", log_fields::kFilterMessage},
    {15, "disp_in_log_fw_warn_msg_wrapper", log_fields::kFilterMessage},
    {16, "disp_in_log_fw_info_msg_wrapper", log_fields::kFilterMessage},
    {17, "disp_in_log_fw_new_symm_dynfilter_wrapper", log_fields::kSymmetricDynamicFilter},
    {18, "disp_in_log_fw_new_asymm_dynfilter_wrapper", log_fields::kDynamicFilter},
    {19, "disp_in_log_fw_dfilt_create_fail_wrapper", log_fields::kDynamicFilter},
    {20, "disp_in_log_fw_del_dynfilter_wrapper", {}},
    {21, "disp_in_log_fw_dfilt_create_fail_deadparent_wrapper", log_fields::kDynamicFilter},
    {22, "disp_in_log_fw_dfilt_create_fail_duplicated_wrapper", log_fields::kDynamicFilter},
    {23, "disp_in_log_filt_action_wrapper", log_fields::kFilterAction},
    {24, "disp_in_log_filt_apply_wrapper", log_fields::kFilterValue},
    {25, "disp_in_log_sa_not_found_wrapper", {LogField::ref, LogField::spi, LogField::summary}},
    {26, "disp_in_log_ipsec_auth_failure_wrapper", log_fields::kSa},
    {27, "disp_in_log_ipsec_replay_failure_wrapper", log_fields::kSaCount},
    {28, "disp_in_log_ipsec_failure_wrapper", log_fields::kSaValue},
    {29, "disp_in_log_no_tunnel_header_wrapper", log_fields::kSa},
    {30, "disp_in_log_unexpected_tunnel_wrapper", log_fields::kSa},
    {31, "disp_in_log_middle_tunnel_wrapper", log_fields::kSa},
    {32, "disp_in_log_inv_tunnel_inner_wrapper", log_fields::kSa},
    {33, "disp_in_log_tunnel_policy_wrapper", log_fields::kSa},
    {34,
     "disp_in_log_inv_tunnel_outer_wrapper",
     {LogField::sa, LogField::sa_spi, LogField::value, LogField::value, LogField::value, LogField::value,
      LogField::sa_name}},
    {35, "disp_in_log_reasm_expired_drop_wrapper", log_fields::kPacket},
    {36, "disp_in_log_bad_esp_udp_wrapper", log_fields::kSaValue},
    {37, "disp_in_log_esp_udp_failed_wrapper", log_fields::kSa},
    {38, "disp_in_log_fake_in_sa_wrapper", log_fields::kSa},
    {39, "disp_in_log_optional_tunnel_wrapper", log_fields::kSa},
    {40, "disp_in_log_not_leader_wrapper", log_fields::kSa},
    {41, "disp_in_log_expired_in_sa_wrapper", log_fields::kSa},
    {42, "disp_in_log_traffic_exceeded_wrapper", log_fields::kSaCount},
    {43, "disp_in_log_soft_traffic_wrapper", {LogField::sa, LogField::sa_spi, LogField::count, LogField::sa_name}},
    {44, "disp_in_log_sa_ikecfg_wrapper", log_fields::kSaValue},
    {45, "disp_in_log_bad_icf_addr_wrapper", log_fields::kSaValue},
    {46, "disp_in_log_ipsec_auth_failure_limit_wrapper", log_fields::kSa},
};

// disp_out_log: events of the outbound path, one record per packet segment.
inline constexpr LogRecord kDispOutLogRecords[] = {
    {0, "disp_out_log_bad_header_wrapper", {LogField::value, LogField::summary}},
    {1, "disp_out_log_bad_pkt_wrapper", log_fields::kPacket},
    {2, "disp_out_log_reasm_invalid_wrapper", log_fields::kPacket},
    {3, "disp_out_log_reasm_dupfrag_wrapper", log_fields::kPacket},
    {4, "disp_out_log_reasm_nomem_wrapper", log_fields::kPacket},
    {5, "disp_out_log_no_flt_wrapper", log_fields::kPacket},
    {6, "disp_out_log_filt_action_wrapper", log_fields::kFilterAction},
    {7, "disp_out_log_filt_apply_wrapper", log_fields::kFilterValue},
    {8, "disp_out_log_filt_apply_queue_wrapper", log_fields::kFilterValue},
    {9, "disp_out_log_prepend_fail_drop_wrapper", log_fields::kSa},
    {10, "disp_out_log_prepend_fail_wrapper", log_fields::kSa},
    {11, "disp_out_log_ipsec_failure_drop_wrapper", log_fields::kSa},
    {12, "disp_out_log_ipsec_failure_wrapper", log_fields::kSaValue},
    {13, "disp_out_log_sa_reduce_mtu_drop_wrapper", log_fields::kSa},
    {14, "disp_out_log_sa_reduce_mtu_wrapper", log_fields::kSaValue},
    {15, "disp_out_log_sa_cant_reduce_mtu_wrapper", log_fields::kSaValue},
    {16, "disp_out_log_sa_segm_fragm_failed_wrapper", log_fields::kSaValue},
    {17, "disp_out_log_sa_too_big_pkt_wrapper", log_fields::kSaValue},
    {18, "disp_out_log_reasm_expired_drop_wrapper", log_fields::kPacket},
    {19, "disp_out_log_traffic_exceeded_wrapper", log_fields::kSaCount},
    {20, "disp_out_log_soft_traffic_wrapper", {LogField::sa, LogField::sa_spi, LogField::count, LogField::sa_name}},
    {21, "disp_out_log_soft_seq_number_wrapper", {LogField::sa, LogField::sa_spi, LogField::sa_name}},
    {22, "disp_out_log_sa_ikecfg_wrapper", log_fields::kSaValue},
    {23, "disp_out_log_filt_qovf_wrapper", log_fields::kFilter},
    {24, "disp_out_log_filt_dup_pkt_wrapper", log_fields::kFilter},
    {25,
     "disp_out_log_fw_action_wrapper",
     {LogField::ref, LogField::filter, LogField::summary, LogField::filter_flags, LogField::code, LogField::filter_name,
      LogField::text}},
    {26, "disp_out_log_fw_err_msg_wrapper", log_fields::kFilterMessage},
    {27, "disp_out_log_fw_warn_msg_wrapper", log_fields::kFilterMessage},
    {28, "disp_out_log_fw_info_msg_wrapper", log_fields::kFilterMessage},
    {29, "disp_out_log_fw_new_symm_dynfilter_wrapper", log_fields::kSymmetricDynamicFilter},
    {30, "disp_out_log_fw_new_asymm_dynfilter_wrapper", log_fields::kDynamicFilter},
    {31, "disp_out_log_fw_dfilt_create_fail_wrapper", log_fields::kDynamicFilter},
    {32, "disp_out_log_filt_reduce_mtu_wrapper", log_fields::kFilterValue},
    {33, "disp_out_log_filt_cant_reduce_mtu_wrapper", log_fields::kFilterValue},
    {34, "disp_out_log_filt_fragm_failed_wrapper", log_fields::kFilterValue},
    {35, "disp_out_log_fw_del_dynfilter_wrapper", {}},
    {36, "disp_out_log_reinject_failed_wrapper", log_fields::kPacket},
    {37,
     "disp_out_log_fw_out_stat_fragm_wrapper",
     {LogField::ref, LogField::filter, LogField::value, LogField::value, LogField::value, LogField::value,
      LogField::summary, LogField::filter_name, LogField::text}},
    {38, "disp_out_log_fw_dfilt_create_fail_deadparent_wrapper", log_fields::kDynamicFilter},
    {39, "disp_out_log_fw_dfilt_create_fail_duplicated_wrapper", log_fields::kDynamicFilter},
    {40,
     "disp_out_log_new_mtu_sa_wrapper",
     {LogField::sa, LogField::sa_spi, LogField::value, LogField::value, LogField::value, LogField::sa_name}},
    {41,
     "disp_out_log_sa_out_stat_fragm_wrapper",
     {LogField::sa, LogField::sa_spi, LogField::value, LogField::value, LogField::value, LogField::summary,
      LogField::sa_name, LogField::text}},
};

// disp_log: policy events with the packet's header bytes, and the counters of a deleted dynamic filter. The first
// value is the dynamic filter's number (0 for a static filter).
inline constexpr LogRecord kDispLogRecords[] = {
    {0, "disp_log_app_EVENT_DRV_NO_FLT", {LogField::value, LogField::iface, LogField::packet_flags, LogField::block}},
    {1,
     "disp_log_app_EVENT_DRV_FILT_PASS",
     {LogField::value, LogField::iface, LogField::packet_flags, LogField::block, LogField::counted_text}},
    {2,
     "disp_log_app_EVENT_DRV_FILT_DROP",
     {LogField::value, LogField::iface, LogField::packet_flags, LogField::block, LogField::counted_text}},
    {3,
     "disp_log_app_EVENT_DRV_FILT_DROP_AFTER_DECAP",
     {LogField::value, LogField::iface, LogField::packet_flags, LogField::block, LogField::counted_text, LogField::sa,
      LogField::sa_spi}},
    // Number, seconds left and the counters: 32-byte elements of four u64 LE.
    {4, "disp_log_app_EVENT_DRV_FW_DEL_DYNFILTER", {LogField::value, LogField::value, LogField::block}},
};

// fw_log: firewall procedure loading; rule name, procedure name and (but for NOT_FOUND) a message.
inline constexpr LogRecord kFwLogRecords[] = {
    {0, "fw_log_app_EVENT_DRV_FWPROC_LOAD_MSG", {LogField::text, LogField::text, LogField::text}},
    {1, "fw_log_app_EVENT_DRV_FWPROC_LOAD_FAILED", {LogField::text, LogField::text, LogField::text}},
    {2, "fw_log_app_EVENT_DRV_FWPROC_NOT_FOUND", {LogField::text, LogField::text}},
};

struct LogInterface {
  const char* name;
  std::span<const LogRecord> records;
};
inline constexpr LogInterface kDispInLogInterface = {"disp_in_log", kDispInLogRecords};
inline constexpr LogInterface kDispOutLogInterface = {"disp_out_log", kDispOutLogRecords};
inline constexpr LogInterface kDispLogInterface = {"disp_log", kDispLogRecords};
inline constexpr LogInterface kFwLogInterface = {"fw_log", kFwLogRecords};

// The record of a method name; a name not in the interface does not compile where a constant is needed.
constexpr const LogRecord& log_record(const LogInterface& iface, std::string_view name) {
  for (const LogRecord& r : iface.records)
    if (std::string_view(r.name) == name) return r;
  throw "no such log method";
}

constexpr bool log_methods_in_order(const LogInterface& iface) {
  for (size_t i = 0; i < iface.records.size(); ++i)
    if (iface.records[i].method != i) return false;
  return true;
}
static_assert(log_methods_in_order(kDispInLogInterface));
static_assert(log_methods_in_order(kDispOutLogInterface));
static_assert(log_methods_in_order(kDispLogInterface));
static_assert(log_methods_in_order(kFwLogInterface));

}  // namespace sievedrv
