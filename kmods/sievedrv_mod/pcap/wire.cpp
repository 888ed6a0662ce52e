#include "pcap/wire.h"

#include <kdev/frame.h>

#include <cstring>

#include "core/interfaces.h"

namespace sievedrv_mod {

namespace {

void put16(WireBytes& b, uint16_t v) {
  b.push_back(uint8_t(v));
  b.push_back(uint8_t(v >> 8));
}
void put32(WireBytes& b, uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(uint8_t(v >> (8 * i)));
}
void put32_be(WireBytes& b, uint32_t v) {
  for (int i = 3; i >= 0; --i) b.push_back(uint8_t(v >> (8 * i)));
}
void put64(WireBytes& b, uint64_t v) {
  for (int i = 0; i < 8; ++i) b.push_back(uint8_t(v >> (8 * i)));
}
void put_text(WireBytes& b, std::string_view s) {
  // A text ends at its first NUL; the wire carries it with one.
  const size_t n = s.find('\0');
  if (n != std::string_view::npos) s = s.substr(0, n);
  b.insert(b.end(), s.begin(), s.end());
  b.push_back(0);
}
void put_bytes(WireBytes& b, const uint8_t* p, size_t n) {
  if (p)
    b.insert(b.end(), p, p + n);
  else
    b.insert(b.end(), n, 0);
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
  const bool first = ((uint32_t(ip[6]) << 8 | ip[7]) & 0x1FFF) == 0;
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
  const bool first = ((uint32_t(ip[6]) << 8 | ip[7]) & 0x1FFF) == 0;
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

// clang-format off
const LogMethod kDispInLog[47] = {
    {"disp_in_log_bad_header_wrapper", "R U4 PS"},
    {"disp_in_log_bad_pkt_wrapper", "R PS"},
    {"disp_in_log_wrong_fragment_path_wrapper", "R PS"},
    {"disp_in_log_reasm_invalid_wrapper", "R PS"},
    {"disp_in_log_reasm_dupfrag_wrapper", "R PS"},
    {"disp_in_log_reasm_nomem_wrapper", "R PS"},
    {"disp_in_log_no_flt_wrapper", nullptr},
    {"disp_in_log_alien_ipsec_wrapper", "R PS"},
    {"disp_in_log_cant_get_spi_wrapper", "R PS"},
    {"disp_in_log_too_many_contexts_wrapper", "R U4 PS"},
    {"disp_in_log_tcp_syn_wrapper", "R F PS FF FN"},
    {"disp_in_log_wrong_ipsec_wrapper", "R F PS FF FN"},
    {"disp_in_log_filt_action_wrapper", "R F PS FF B1 FN"},
    {"disp_in_log_filt_apply_wrapper", "R F U4 PS FF FN"},
    {"disp_in_log_sa_not_found_wrapper", "R SPI4 PS"},
    {"disp_in_log_ipsec_auth_failure_wrapper", "SA PS SN"},
    {"disp_in_log_ipsec_replay_failure_wrapper", "SA U8 PS SN"},
    {"disp_in_log_ipsec_failure_wrapper", "SA U4 PS SN"},
    {"disp_in_log_no_tunnel_header_wrapper", "SA PS SN"},
    {"disp_in_log_unexpected_tunnel_wrapper", "SA PS SN"},
    {"disp_in_log_middle_tunnel_wrapper", "SA PS SN"},
    {"disp_in_log_inv_tunnel_inner_wrapper", "SA PS SN"},
    {"disp_in_log_tunnel_policy_wrapper", "SA PS SN"},
    {"disp_in_log_inv_tunnel_outer_wrapper", "SA U4 U4 U4 U4 SN"},
    {"disp_in_log_reasm_expired_drop_wrapper", "PS"},
    {"disp_in_log_bad_esp_udp_wrapper", "SA U4 PS SN"},
    {"disp_in_log_esp_udp_failed_wrapper", "SA PS SN"},
    {"disp_in_log_fake_in_sa_wrapper", "SA PS SN"},
    {"disp_in_log_optional_tunnel_wrapper", "SA PS SN"},
    {"disp_in_log_not_leader_wrapper", "SA PS SN"},
    {"disp_in_log_expired_in_sa_wrapper", "SA PS SN"},
    {"disp_in_log_traffic_exceeded_wrapper", "SA U8 PS SN"},
    {"disp_in_log_soft_traffic_wrapper", "SA U8 SN"},
    {"disp_in_log_fw_action_wrapper", "R F PS FF B1 FN T"},
    {"disp_in_log_fw_apply_wrapper", "R F U4 PS FF FN T"},
    {"disp_in_log_fw_err_msg_wrapper", "R F PS FF FN T T"},
    {"disp_in_log_fw_warn_msg_wrapper", "R F PS FF FN T T"},
    {"disp_in_log_fw_info_msg_wrapper", "R F PS FF FN T T"},
    {"disp_in_log_fw_new_symm_dynfilter_wrapper", "SEL SEL2 R F U8 U4 PS FF FN T"},
    {"disp_in_log_fw_new_asymm_dynfilter_wrapper", "SEL SEL2 R F U8 U4 PS FF FN T"},
    {"disp_in_log_fw_dfilt_create_fail_wrapper", "SEL SEL2 R F U8 U4 PS FF FN T"},
    {"disp_in_log_fw_del_dynfilter_wrapper", nullptr},
    {"disp_in_log_fw_dfilt_create_fail_deadparent_wrapper", "SEL SEL2 R F U8 U4 PS FF FN T"},
    {"disp_in_log_fw_dfilt_create_fail_duplicated_wrapper", "SEL SEL2 R F U8 U4 PS FF FN T"},
    {"disp_in_log_sa_ikecfg_wrapper", "SA U4 PS SN"},
    {"disp_in_log_bad_icf_addr_wrapper", "SA U4 PS SN"},
    {"disp_in_log_ipsec_auth_failure_limit_wrapper", "SA PS SN"},
};

const LogMethod kDispOutLog[42] = {
    {"disp_out_log_bad_header_wrapper", "U4 PS"},
    {"disp_out_log_bad_pkt_wrapper", "PS"},
    {"disp_out_log_reasm_invalid_wrapper", "PS"},
    {"disp_out_log_reasm_dupfrag_wrapper", "PS"},
    {"disp_out_log_reasm_nomem_wrapper", "PS"},
    {"disp_out_log_no_flt_wrapper", nullptr},
    {"disp_out_log_filt_action_wrapper", "R F PS FF B1 FN"},
    {"disp_out_log_filt_apply_wrapper", "R F U4 PS FF FN"},
    {"disp_out_log_filt_apply_queue_wrapper", "R F U4 PS FF FN"},
    {"disp_out_log_prepend_fail_drop_wrapper", "SA PS SN"},
    {"disp_out_log_prepend_fail_wrapper", "SA PS SN"},
    {"disp_out_log_ipsec_failure_drop_wrapper", "SA PS SN"},
    {"disp_out_log_ipsec_failure_wrapper", "SA U4 PS SN"},
    {"disp_out_log_sa_reduce_mtu_drop_wrapper", "SA PS SN"},
    {"disp_out_log_sa_reduce_mtu_wrapper", "SA U4 PS SN"},
    {"disp_out_log_sa_cant_reduce_mtu_wrapper", "SA U4 PS SN"},
    {"disp_out_log_sa_segm_fragm_failed_wrapper", "SA U4 PS SN"},
    {"disp_out_log_sa_too_big_pkt_wrapper", "SA U4 PS SN"},
    {"disp_out_log_reasm_expired_drop_wrapper", "PS"},
    {"disp_out_log_traffic_exceeded_wrapper", "SA U8 PS SN"},
    {"disp_out_log_soft_traffic_wrapper", "SA U8 SN"},
    {"disp_out_log_soft_seq_number_wrapper", nullptr},
    {"disp_out_log_sa_ikecfg_wrapper", "SA U4 PS SN"},
    {"disp_out_log_filt_qovf_wrapper", "R F PS FF FN"},
    {"disp_out_log_filt_dup_pkt_wrapper", "R F PS FF FN"},
    {"disp_out_log_fw_action_wrapper", "R F PS FF B1 FN T"},
    {"disp_out_log_fw_err_msg_wrapper", "R F PS FF FN T T"},
    {"disp_out_log_fw_warn_msg_wrapper", "R F PS FF FN T T"},
    {"disp_out_log_fw_info_msg_wrapper", "R F PS FF FN T T"},
    {"disp_out_log_fw_new_symm_dynfilter_wrapper", "SEL SEL2 R F U8 U4 PS FF FN T"},
    {"disp_out_log_fw_new_asymm_dynfilter_wrapper", "SEL SEL2 R F U8 U4 PS FF FN T"},
    {"disp_out_log_fw_dfilt_create_fail_wrapper", "SEL SEL2 R F U8 U4 PS FF FN T"},
    {"disp_out_log_filt_reduce_mtu_wrapper", "R F U4 PS FF FN"},
    {"disp_out_log_filt_cant_reduce_mtu_wrapper", "R F U4 PS FF FN"},
    {"disp_out_log_filt_fragm_failed_wrapper", "R F U4 PS FF FN"},
    {"disp_out_log_fw_del_dynfilter_wrapper", nullptr},
    {"disp_out_log_reinject_failed_wrapper", "PS"},
    {"disp_out_log_fw_out_stat_fragm_wrapper", "R F U4 U4 U4 U4 PS FN T"},
    {"disp_out_log_fw_dfilt_create_fail_deadparent_wrapper", "SEL SEL2 R F U8 U4 PS FF FN T"},
    {"disp_out_log_fw_dfilt_create_fail_duplicated_wrapper", "SEL SEL2 R F U8 U4 PS FF FN T"},
    {"disp_out_log_new_mtu_sa_wrapper", "SA U4 U4 U4 SN"},
    {"disp_out_log_sa_out_stat_fragm_wrapper", "SA U4 U4 U4 PS SN T"},
};
// clang-format on

WireBytes log_encode(const char* layout, const LogArgs& a, const uint8_t* summary, uint32_t summary_len) {
  WireBytes b;
  if (!layout) return b;
  uint32_t u4 = 0, texts = 0;
  std::string_view rest(layout);
  while (!rest.empty()) {
    const size_t sp = rest.find(' ');
    const std::string_view tok = rest.substr(0, sp);
    rest = sp == std::string_view::npos ? std::string_view() : rest.substr(sp + 1);
    if (tok == "R") {
      put64(b, a.r);
    } else if (tok == "F") {
      put64(b, a.filter);
    } else if (tok == "FF") {
      put16(b, a.ff);
    } else if (tok == "FN") {
      put_text(b, a.fn);
    } else if (tok == "SA") {
      put64(b, a.sa);
      put32_be(b, a.spi);
    } else if (tok == "SN") {
      put_text(b, a.sn);
    } else if (tok == "PS") {
      put_bytes(b, summary, summary_len);
    } else if (tok == "U4") {
      put32(b, u4 < 4 ? a.u4[u4] : 0);
      ++u4;
    } else if (tok == "SPI4") {
      put32_be(b, a.spi4);
    } else if (tok == "U8") {
      put64(b, a.u8);
    } else if (tok == "B1") {
      b.push_back(a.b1);
    } else if (tok == "T") {
      put_text(b, texts < 2 ? a.t[texts] : std::string_view());
      ++texts;
    } else if (tok == "SEL") {
      put_bytes(b, a.sel, 32);
    } else if (tok == "SEL2") {
      if (a.sel2) put_bytes(b, a.sel2, 32);
    } else {
      return WireBytes();
    }
  }
  return b;
}

bool wire_send(WrapCaller* caller, uint32_t method, const WireBytes& payload) {
  WrapMessage* m = wrap_message_alloc(uint32_t(payload.size()));
  if (!m) return false;
  if (!payload.empty()) std::memcpy(wrap_message_payload(m), payload.data(), payload.size());
  wrap_call_daemon(caller, method, m, false);
  return true;
}

namespace {

// The channel binds methods by name; the caller list has its own order.
int caller_index(const WrapCaller* caller, const char* name) {
  for (uint32_t i = 0; i < caller->method_count; ++i)
    if (std::strcmp(caller->methods[i].name, name) == 0) return int(i);
  return -1;
}

bool log_send(WrapCaller* caller, const LogMethod* table, uint32_t count, uint32_t index, const LogArgs& args,
              const pkt_desc* packet) {
  if (index >= count || !table[index].layout) return false;
  const int found = caller_index(caller, table[index].name);
  if (found < 0) return false;
  const uint32_t method = uint32_t(found);
  const char* layout = table[index].layout;
  const bool per_segment = std::string_view(layout).find("PS") != std::string_view::npos;
  bool ok = true;
  if (!per_segment || !packet || !packet->first) {
    uint8_t s[20];
    const uint32_t n = pkt_summary(nullptr, 0, s);
    return wire_send(caller, method, log_encode(layout, args, s, n));
  }
  for (const pkt_seg* seg = packet->first; seg; seg = seg->next) {
    uint8_t s[20];
    const uint32_t n = pkt_summary(seg, s);
    ok = wire_send(caller, method, log_encode(layout, args, s, n)) && ok;
  }
  return ok;
}

void put_descriptor_part(WireBytes& b, const pkt_desc* d, const pkt_seg* seg) {
  put16(b, d ? d->iface : 0);
  put16(b, d ? uint16_t(d->flags) : 0);
  const WireBytes h = seg ? pkt_header_bytes(seg->ip(), seg->ip_len) : WireBytes(20, 0);
  put32(b, uint32_t(h.size()));
  b.insert(b.end(), h.begin(), h.end());
}

}  // namespace

bool disp_in_log_send(uint32_t method, const LogArgs& args, const pkt_desc* packet) {
  return log_send(&caller_disp_in_log, kDispInLog, 47, method, args, packet);
}
bool disp_out_log_send(uint32_t method, const LogArgs& args, const pkt_desc* packet) {
  return log_send(&caller_disp_out_log, kDispOutLog, 42, method, args, packet);
}

WireBytes disp_log_no_flt(const pkt_desc* d, const pkt_seg* seg) {
  WireBytes b;
  put32(b, 0);
  put_descriptor_part(b, d, seg);
  return b;
}

WireBytes disp_log_filt(uint64_t dyn_handle, const pkt_desc* d, const pkt_seg* seg, std::string_view name) {
  WireBytes b;
  put32(b, uint32_t(dyn_handle));
  put_descriptor_part(b, d, seg);
  const size_t n = name.find('\0');
  if (n != std::string_view::npos) name = name.substr(0, n);
  put32(b, uint32_t(name.size() + 1));
  put_text(b, name);
  return b;
}

WireBytes disp_log_filt_drop_after_decap(uint64_t dyn_handle, const pkt_desc* d, const pkt_seg* seg,
                                         std::string_view name, uint64_t sa, uint32_t spi) {
  WireBytes b = disp_log_filt(dyn_handle, d, seg, name);
  put64(b, sa);
  put32_be(b, spi);
  return b;
}

WireBytes disp_log_del_dynfilter(uint64_t dyn_handle, uint32_t seconds_left, const uint64_t counters[4]) {
  WireBytes b;
  put32(b, uint32_t(dyn_handle));
  put32(b, seconds_left);
  put32(b, 32);
  for (int i = 0; i < 4; ++i) put64(b, counters[i]);
  return b;
}

WireBytes fwrap_sfilt_bundle_request(uint64_t filter_ref, const uint8_t selector[16]) {
  WireBytes b;
  put64(b, filter_ref);
  put_bytes(b, selector, 16);
  return b;
}

WireBytes fwrap_dfilt_bundle_request(uint64_t handle, uint64_t parent_ref, uint32_t value, const uint8_t selector[16]) {
  WireBytes b;
  put64(b, handle);
  put64(b, parent_ref);
  put32(b, value);
  put_bytes(b, selector, 16);
  return b;
}

WireBytes fwrap_handle(uint64_t value) {
  WireBytes b;
  put64(b, value);
  return b;
}

WireBytes fw_log_load_msg(std::string_view counted, std::string_view text, std::string_view message) {
  WireBytes b;
  b.insert(b.end(), counted.begin(), counted.end());
  b.push_back(0);
  put_text(b, text);
  put_text(b, message.substr(0, 2000));
  return b;
}

WireBytes fw_log_texts(std::initializer_list<std::string_view> texts) {
  WireBytes b;
  for (auto t : texts) put_text(b, t);
  return b;
}

WireBytes ike_sock_send_payload(uint64_t saref, const uint8_t* ip, uint32_t length) {
  WireBytes b;
  if (!ip || length < 20) return b;
  const uint32_t hl = (ip[0] & 0xFu) * 4;
  const uint32_t total = uint32_t(ip[2]) << 8 | ip[3];
  if (hl < 20 || total > length || total < hl) return b;
  put64(b, saref);
  b.insert(b.end(), ip + hl, ip + total);
  return b;
}

bool ike_sock_send_packet(uint64_t saref, const uint8_t* ip, uint32_t length) {
  const WireBytes p = ike_sock_send_payload(saref, ip, length);
  return !p.empty() && wire_send(&caller_ike_sock_send, 0, p);
}

}  // namespace sievedrv_mod
