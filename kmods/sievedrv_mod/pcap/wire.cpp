#include "pcap/wire.h"

#include <kdev/frame.h>
#include <wire/bytes.h>

#include <cstring>

#include "core/interfaces.h"

namespace sievedrv_mod {

namespace {

using sievedrv::LogField;
using sievedrv::LogRecord;

// A text ends at its first NUL; the wire carries it with one.
std::string_view to_nul(std::string_view s) {
  const size_t n = s.find('\0');
  return n == std::string_view::npos ? s : s.substr(0, n);
}
void put_text(wire::Writer& w, std::string_view s) {
  w.bytes(to_nul(s));
  w.u8(0);
}
void put_bytes(wire::Writer& w, const uint8_t* p, size_t n) {
  if (p)
    w.bytes(std::span<const uint8_t>(p, n));
  else
    w.zeros(n);
}

const uint8_t kZeroHeader[20] = {};

}  // namespace

uint32_t pkt_summary(const uint8_t* ip, uint32_t held, uint8_t out[20]) {
  if (held < 20 || !ip) {
    ip = kZeroHeader;
    held = 20;
  }
  std::memcpy(out, ip + 12, 8);      // source, destination
  std::memcpy(out + 8, ip + 2, 2);   // total length
  std::memcpy(out + 10, ip + 4, 2);  // identification
  std::memcpy(out + 12, ip + 6, 2);  // flags and fragment offset
  const uint32_t ihl = ip[0] & 0xF;
  out[14] = uint8_t(ihl);
  out[15] = ip[9];
  const uint32_t hl = ihl * 4;
  const bool first = (wire::load_be16(ip + 6) & 0x1FFF) == 0;
  const uint8_t proto = ip[9];
  const uint32_t need = proto == 6 ? 20 : 8;
  if (!first || hl < 20 || (proto != 1 && proto != 6 && proto != 17) || held < hl + need) return 16;
  out[14] |= 0x80;
  const uint8_t* l4 = ip + hl;
  if (proto == 1) {
    out[16] = l4[0];
    out[17] = l4[1];
    out[18] = l4[4];
    out[19] = l4[5];
  } else {
    std::memcpy(out + 16, l4, 4);
  }
  return 20;
}

uint32_t pkt_summary(const pkt_seg* seg, uint8_t out[20]) {
  return seg ? pkt_summary(seg->ip(), seg->ip_len, out) : pkt_summary(nullptr, 0, out);
}

WireBytes pkt_header_bytes(const uint8_t* ip, uint32_t held) {
  if (!ip || held < 20) return WireBytes(20, 0);
  uint32_t hl = (ip[0] & 0xFu) * 4;
  if (hl < 20) hl = 20;
  uint32_t n = hl;
  const bool first = (wire::load_be16(ip + 6) & 0x1FFF) == 0;
  if (first) {
    if (ip[9] == 1 || ip[9] == 17) {
      n += 8;
    } else if (ip[9] == 6) {
      n += 20;
      // A SYN carries its options.
      if (held >= hl + 14 && (ip[hl + 13] & 0x02)) {
        const uint32_t thl = (ip[hl + 12] >> 4) * 4u;
        if (thl > 20) n = hl + thl;
      }
    }
  }
  if (n > held) n = held;
  return WireBytes(ip, ip + n);
}

namespace {

constexpr const LogRecord* in(std::string_view name) {
  return &sievedrv::log_record(sievedrv::kDispInLogInterface, name);
}
constexpr const LogRecord* out(std::string_view name) {
  return &sievedrv::log_record(sievedrv::kDispOutLogInterface, name);
}

}  // namespace

constinit const LogRecord* const kDispInLog[kDispInEvents] = {
    in("disp_in_log_bad_header_wrapper"),
    in("disp_in_log_bad_pkt_wrapper"),
    in("disp_in_log_wrong_fragment_path_wrapper"),
    in("disp_in_log_reasm_invalid_wrapper"),
    in("disp_in_log_reasm_dupfrag_wrapper"),
    in("disp_in_log_reasm_nomem_wrapper"),
    nullptr,  // no_flt
    in("disp_in_log_alien_ipsec_wrapper"),
    in("disp_in_log_cant_get_spi_wrapper"),
    in("disp_in_log_too_many_contexts_wrapper"),
    in("disp_in_log_tcp_syn_wrapper"),
    in("disp_in_log_wrong_ipsec_wrapper"),
    in("disp_in_log_filt_action_wrapper"),
    in("disp_in_log_filt_apply_wrapper"),
    in("disp_in_log_sa_not_found_wrapper"),
    in("disp_in_log_ipsec_auth_failure_wrapper"),
    in("disp_in_log_ipsec_replay_failure_wrapper"),
    in("disp_in_log_ipsec_failure_wrapper"),
    in("disp_in_log_no_tunnel_header_wrapper"),
    in("disp_in_log_unexpected_tunnel_wrapper"),
    in("disp_in_log_middle_tunnel_wrapper"),
    in("disp_in_log_inv_tunnel_inner_wrapper"),
    in("disp_in_log_tunnel_policy_wrapper"),
    in("disp_in_log_inv_tunnel_outer_wrapper"),
    in("disp_in_log_reasm_expired_drop_wrapper"),
    in("disp_in_log_bad_esp_udp_wrapper"),
    in("disp_in_log_esp_udp_failed_wrapper"),
    in("disp_in_log_fake_in_sa_wrapper"),
    in("disp_in_log_optional_tunnel_wrapper"),
    in("disp_in_log_not_leader_wrapper"),
    in("disp_in_log_expired_in_sa_wrapper"),
    in("disp_in_log_traffic_exceeded_wrapper"),
    in("disp_in_log_soft_traffic_wrapper"),
    in("disp_in_log_fw_action_wrapper"),
    in("disp_in_log_fw_apply_wrapper"),
    in("disp_in_log_fw_err_msg_wrapper"),
    in("disp_in_log_fw_warn_msg_wrapper"),
    in("disp_in_log_fw_info_msg_wrapper"),
    in("disp_in_log_fw_new_symm_dynfilter_wrapper"),
    in("disp_in_log_fw_new_asymm_dynfilter_wrapper"),
    in("disp_in_log_fw_dfilt_create_fail_wrapper"),
    nullptr,  // fw_del_dynfilter
    in("disp_in_log_fw_dfilt_create_fail_deadparent_wrapper"),
    in("disp_in_log_fw_dfilt_create_fail_duplicated_wrapper"),
    in("disp_in_log_sa_ikecfg_wrapper"),
    in("disp_in_log_bad_icf_addr_wrapper"),
    in("disp_in_log_ipsec_auth_failure_limit_wrapper"),
};

constinit const LogRecord* const kDispOutLog[kDispOutEvents] = {
    out("disp_out_log_bad_header_wrapper"),
    out("disp_out_log_bad_pkt_wrapper"),
    out("disp_out_log_reasm_invalid_wrapper"),
    out("disp_out_log_reasm_dupfrag_wrapper"),
    out("disp_out_log_reasm_nomem_wrapper"),
    nullptr,  // no_flt
    out("disp_out_log_filt_action_wrapper"),
    out("disp_out_log_filt_apply_wrapper"),
    out("disp_out_log_filt_apply_queue_wrapper"),
    out("disp_out_log_prepend_fail_drop_wrapper"),
    out("disp_out_log_prepend_fail_wrapper"),
    out("disp_out_log_ipsec_failure_drop_wrapper"),
    out("disp_out_log_ipsec_failure_wrapper"),
    out("disp_out_log_sa_reduce_mtu_drop_wrapper"),
    out("disp_out_log_sa_reduce_mtu_wrapper"),
    out("disp_out_log_sa_cant_reduce_mtu_wrapper"),
    out("disp_out_log_sa_segm_fragm_failed_wrapper"),
    out("disp_out_log_sa_too_big_pkt_wrapper"),
    out("disp_out_log_reasm_expired_drop_wrapper"),
    out("disp_out_log_traffic_exceeded_wrapper"),
    out("disp_out_log_soft_traffic_wrapper"),
    out("disp_out_log_soft_seq_number_wrapper"),
    out("disp_out_log_sa_ikecfg_wrapper"),
    out("disp_out_log_filt_qovf_wrapper"),
    out("disp_out_log_filt_dup_pkt_wrapper"),
    out("disp_out_log_fw_action_wrapper"),
    out("disp_out_log_fw_err_msg_wrapper"),
    out("disp_out_log_fw_warn_msg_wrapper"),
    out("disp_out_log_fw_info_msg_wrapper"),
    out("disp_out_log_fw_new_symm_dynfilter_wrapper"),
    out("disp_out_log_fw_new_asymm_dynfilter_wrapper"),
    out("disp_out_log_fw_dfilt_create_fail_wrapper"),
    out("disp_out_log_filt_reduce_mtu_wrapper"),
    out("disp_out_log_filt_cant_reduce_mtu_wrapper"),
    out("disp_out_log_filt_fragm_failed_wrapper"),
    nullptr,  // fw_del_dynfilter
    out("disp_out_log_reinject_failed_wrapper"),
    out("disp_out_log_fw_out_stat_fragm_wrapper"),
    out("disp_out_log_fw_dfilt_create_fail_deadparent_wrapper"),
    out("disp_out_log_fw_dfilt_create_fail_duplicated_wrapper"),
    out("disp_out_log_new_mtu_sa_wrapper"),
    out("disp_out_log_sa_out_stat_fragm_wrapper"),
};

WireBytes log_encode_values(const LogRecord& record, std::span<const LogValue> values) {
  WireBytes b;
  if (values.size() != record.fields.size()) return b;
  wire::Writer w(b);
  for (size_t i = 0; i < values.size(); ++i) {
    const LogValue& v = values[i];
    switch (const LogField f = record.fields[i]) {
      case LogField::ref:
      case LogField::filter:
      case LogField::sa:
      case LogField::count:
        w.u64le(v.number);
        break;
      case LogField::filter_flags:
      case LogField::iface:
      case LogField::packet_flags:
        w.u16le(uint16_t(v.number));
        break;
      case LogField::value:
        w.u32le(uint32_t(v.number));
        break;
      case LogField::code:
        w.u8(uint8_t(v.number));
        break;
      case LogField::sa_spi:
      case LogField::spi:
        w.u32(uint32_t(v.number));
        break;
      case LogField::filter_name:
      case LogField::sa_name:
      case LogField::text:
        put_text(w, v.text);
        break;
      case LogField::summary:
      case LogField::selector:
        put_bytes(w, v.bytes, f == LogField::selector ? sievedrv::log_field_width(f) : v.size);
        break;
      case LogField::block:
        w.u32le(uint32_t(v.size));
        put_bytes(w, v.bytes, v.size);
        break;
      case LogField::counted_text: {
        const std::string_view t = to_nul(v.text);
        w.u32le(uint32_t(t.size() + 1));
        put_text(w, t);
        break;
      }
    }
  }
  return b;
}

WireBytes log_encode(const LogRecord* record, const LogArgs& a, const uint8_t* summary, uint32_t summary_len) {
  if (!record) return WireBytes();
  LogValue v[sievedrv::kMaxLogFields];
  size_t values = 0, texts = 0, selectors = 0;
  for (size_t i = 0; i < record->fields.size(); ++i) {
    LogValue& x = v[i];
    switch (record->fields[i]) {
      case LogField::ref:
        x.number = a.r;
        break;
      case LogField::filter:
        x.number = a.filter;
        break;
      case LogField::filter_flags:
        x.number = a.ff;
        break;
      case LogField::filter_name:
        x.text = a.fn;
        break;
      case LogField::sa:
        x.number = a.sa;
        break;
      case LogField::sa_spi:
        x.number = a.spi;
        break;
      case LogField::sa_name:
        x.text = a.sn;
        break;
      case LogField::summary:
        x.bytes = summary;
        x.size = summary_len;
        break;
      case LogField::value:
        x.number = values < 4 ? a.u4[values] : 0;
        ++values;
        break;
      case LogField::count:
        x.number = a.u8;
        break;
      case LogField::code:
        x.number = a.b1;
        break;
      case LogField::text:
        x.text = texts < 2 ? a.t[texts] : std::string_view();
        ++texts;
        break;
      case LogField::selector:
        x.bytes = selectors++ == 0 ? a.sel : a.sel2;
        break;
      case LogField::spi:
        x.number = a.spi4;
        break;
      case LogField::iface:
      case LogField::packet_flags:
      case LogField::block:
      case LogField::counted_text:
        return WireBytes();
    }
  }
  return log_encode_values(*record, std::span<const LogValue>(v, record->fields.size()));
}

bool wire_send(WrapCaller* caller, uint32_t method, const WireBytes& payload) {
  WrapMessage* m = wrap_message_alloc(uint32_t(payload.size()));
  if (!m) return false;
  if (!payload.empty()) std::memcpy(wrap_message_payload(m), payload.data(), payload.size());
  wrap_call_daemon(caller, method, m, false);
  return true;
}

namespace {

// The method number is the record's: the caller lists name the methods in the rows' order.
bool log_send(WrapCaller* caller, const LogRecord* const* table, uint32_t count, uint32_t index, const LogArgs& args,
              const pkt_desc* packet) {
  if (index >= count || !table[index]) return false;
  const LogRecord& record = *table[index];
  if (record.method >= caller->method_count) return false;
  const bool per_segment = record.fields.has(LogField::summary);
  bool ok = true;
  if (!per_segment || !packet || !packet->first) {
    uint8_t s[20];
    const uint32_t n = pkt_summary(nullptr, 0, s);
    return wire_send(caller, record.method, log_encode(&record, args, s, n));
  }
  for (const pkt_seg* seg = packet->first; seg; seg = seg->next) {
    uint8_t s[20];
    const uint32_t n = pkt_summary(seg, s);
    ok = wire_send(caller, record.method, log_encode(&record, args, s, n)) && ok;
  }
  return ok;
}

// A policy event's first fields: the dynamic filter's number, the packet's interface and flags, its header bytes.
WireBytes disp_log_record(uint32_t method, uint64_t dyn_handle, const pkt_desc* d, const pkt_seg* seg,
                          std::string_view name, uint64_t sa, uint32_t spi) {
  const WireBytes h = seg ? pkt_header_bytes(seg->ip(), seg->ip_len) : WireBytes(20, 0);
  const LogValue v[] = {LogValue::num(uint32_t(dyn_handle)),
                        LogValue::num(d ? d->iface : 0u),
                        LogValue::num(d ? uint16_t(d->flags) : 0u),
                        LogValue::raw(h.data(), h.size()),
                        LogValue::str(name),
                        LogValue::num(sa),
                        LogValue::num(spi)};
  const LogRecord& record = sievedrv::kDispLogRecords[method];
  return log_encode_values(record, std::span<const LogValue>(v, record.fields.size()));
}

}  // namespace

bool disp_in_log_send(CallerState& cs, uint32_t method, const LogArgs& args, const pkt_desc* packet) {
  return log_send(&cs.disp_in_log, kDispInLog, kDispInEvents, method, args, packet);
}
bool disp_out_log_send(CallerState& cs, uint32_t method, const LogArgs& args, const pkt_desc* packet) {
  return log_send(&cs.disp_out_log, kDispOutLog, kDispOutEvents, method, args, packet);
}

WireBytes disp_log_no_flt(const pkt_desc* d, const pkt_seg* seg) { return disp_log_record(0, 0, d, seg, {}, 0, 0); }

// PASS and DROP share their form; the caller's method number tells them apart.
WireBytes disp_log_filt(uint64_t dyn_handle, const pkt_desc* d, const pkt_seg* seg, std::string_view name) {
  return disp_log_record(1, dyn_handle, d, seg, name, 0, 0);
}

WireBytes disp_log_filt_drop_after_decap(uint64_t dyn_handle, const pkt_desc* d, const pkt_seg* seg,
                                         std::string_view name, uint64_t sa, uint32_t spi) {
  return disp_log_record(3, dyn_handle, d, seg, name, sa, spi);
}

WireBytes disp_log_del_dynfilter(uint64_t dyn_handle, uint32_t seconds_left, const uint64_t counters[4]) {
  uint8_t element[32];
  for (int i = 0; i < 4; ++i) wire::store_le64(element + 8 * i, counters[i]);
  const LogValue v[] = {LogValue::num(uint32_t(dyn_handle)), LogValue::num(seconds_left),
                        LogValue::raw(element, sizeof(element))};
  return log_encode_values(sievedrv::kDispLogRecords[4], v);
}

WireBytes fwrap_sfilt_bundle_request(uint64_t filter_ref, const uint8_t selector[16]) {
  WireBytes b;
  wire::Writer w(b);
  w.u64le(filter_ref);
  put_bytes(w, selector, 16);
  return b;
}

WireBytes fwrap_dfilt_bundle_request(uint64_t handle, uint64_t parent_ref, uint32_t value, const uint8_t selector[16]) {
  WireBytes b;
  wire::Writer w(b);
  w.u64le(handle);
  w.u64le(parent_ref);
  w.u32le(value);
  put_bytes(w, selector, 16);
  return b;
}

WireBytes fwrap_handle(uint64_t value) {
  WireBytes b;
  wire::Writer(b).u64le(value);
  return b;
}

WireBytes fw_log_load_msg(std::string_view rule, std::string_view procedure, std::string_view message) {
  const LogValue v[] = {LogValue::str(rule), LogValue::str(procedure), LogValue::str(message.substr(0, 2000))};
  return log_encode_values(sievedrv::kFwLogRecords[0], v);
}

WireBytes fw_log_texts(uint32_t method, std::initializer_list<std::string_view> texts) {
  if (method >= std::size(sievedrv::kFwLogRecords) || texts.size() > sievedrv::kMaxLogFields) return WireBytes();
  LogValue v[sievedrv::kMaxLogFields];
  size_t n = 0;
  for (std::string_view t : texts) v[n++].text = t;
  return log_encode_values(sievedrv::kFwLogRecords[method], std::span<const LogValue>(v, n));
}

WireBytes ike_sock_send_payload(uint64_t saref, const uint8_t* ip, uint32_t length) {
  WireBytes b;
  if (!ip || length < 20) return b;
  const uint32_t hl = (ip[0] & 0xFu) * 4;
  const uint32_t total = wire::load_be16(ip + 2);
  if (hl < 20 || total > length || total < hl) return b;
  wire::Writer w(b);
  w.u64le(saref);
  w.bytes(std::span<const uint8_t>(ip + hl, total - hl));
  return b;
}

bool ike_sock_send_packet(CallerState& cs, uint64_t saref, const uint8_t* ip, uint32_t length) {
  const WireBytes p = ike_sock_send_payload(saref, ip, length);
  return !p.empty() && wire_send(&cs.ike_sock_send, 0, p);
}

}  // namespace sievedrv_mod
