// The engine's log records: shape checks, their texts and the one event-log message each gives.
#include <kernel_link/klog.h>
#include <logsink/catalogue.h>
#include <logsink/message.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace kernel_link {

namespace {

enum class Shape {
  A,
  B,
  C_code,
  C_count,
  C_spi,
  C0,
  D,
  DV,
  E,
  EP,
  F,
  FP,
  G,
  GV,
  H,
  I1,
  I2,
  J,
  K,
  L,
  M_translated,
  M_expected,
  O,
  P,
  Q,
  R,
  S,
  T,
  refused
};

struct Row {
  const char* method;
  Shape shape;
  uint16_t id;
};

// Messages whose text has no empty argument before the verb.
bool has_lead(uint16_t id) { return !(id == 354 || id == 347 || id == 348 || id == 349 || id == 330); }

constexpr Row kInRows[] = {
    {"disp_in_log_bad_header_wrapper", Shape::C_code, 259},
    {"disp_in_log_bad_pkt_wrapper", Shape::B, 260},
    {"disp_in_log_wrong_fragment_path_wrapper", Shape::B, 355},
    {"disp_in_log_reasm_invalid_wrapper", Shape::B, 261},
    {"disp_in_log_reasm_dupfrag_wrapper", Shape::B, 262},
    {"disp_in_log_reasm_nomem_wrapper", Shape::B, 263},
    {"disp_in_log_no_flt_wrapper", Shape::B, 264},
    {"disp_in_log_alien_ipsec_wrapper", Shape::B, 269},
    {"disp_in_log_cant_get_spi_wrapper", Shape::B, 271},
    {"disp_in_log_too_many_contexts_wrapper", Shape::C_count, 272},
    {"disp_in_log_tcp_syn_wrapper", Shape::D, 273},
    {"disp_in_log_wrong_ipsec_wrapper", Shape::D, 274},
    {"disp_in_log_fw_action_wrapper", Shape::EP, 0},
    {"disp_in_log_fw_apply_wrapper", Shape::FP, 280},
    {"disp_in_log_fw_err_msg_wrapper", Shape::H, 281},
    {"disp_in_log_fw_warn_msg_wrapper", Shape::H, 282},
    {"disp_in_log_fw_info_msg_wrapper", Shape::H, 283},
    {"disp_in_log_fw_new_symm_dynfilter_wrapper", Shape::I1, 284},
    {"disp_in_log_fw_new_asymm_dynfilter_wrapper", Shape::I2, 284},
    {"disp_in_log_fw_dfilt_create_fail_wrapper", Shape::I2, 286},
    {"disp_in_log_fw_del_dynfilter_wrapper", Shape::refused, 0},
    {"disp_in_log_fw_dfilt_create_fail_deadparent_wrapper", Shape::I2, 287},
    {"disp_in_log_fw_dfilt_create_fail_duplicated_wrapper", Shape::I2, 288},
    {"disp_in_log_filt_action_wrapper", Shape::E, 0},
    {"disp_in_log_filt_apply_wrapper", Shape::F, 295},
    {"disp_in_log_sa_not_found_wrapper", Shape::C_spi, 314},
    {"disp_in_log_ipsec_auth_failure_wrapper", Shape::G, 316},
    {"disp_in_log_ipsec_replay_failure_wrapper", Shape::O, 318},
    {"disp_in_log_ipsec_failure_wrapper", Shape::GV, 319},
    {"disp_in_log_no_tunnel_header_wrapper", Shape::G, 323},
    {"disp_in_log_unexpected_tunnel_wrapper", Shape::G, 322},
    {"disp_in_log_middle_tunnel_wrapper", Shape::G, 324},
    {"disp_in_log_inv_tunnel_inner_wrapper", Shape::G, 325},
    {"disp_in_log_tunnel_policy_wrapper", Shape::G, 326},
    {"disp_in_log_inv_tunnel_outer_wrapper", Shape::Q, 334},
    {"disp_in_log_reasm_expired_drop_wrapper", Shape::A, 354},
    {"disp_in_log_bad_esp_udp_wrapper", Shape::P, 327},
    {"disp_in_log_esp_udp_failed_wrapper", Shape::G, 328},
    {"disp_in_log_fake_in_sa_wrapper", Shape::G, 329},
    {"disp_in_log_optional_tunnel_wrapper", Shape::G, 332},
    {"disp_in_log_not_leader_wrapper", Shape::G, 331},
    {"disp_in_log_expired_in_sa_wrapper", Shape::G, 333},
    {"disp_in_log_traffic_exceeded_wrapper", Shape::J, 345},
    {"disp_in_log_soft_traffic_wrapper", Shape::K, 347},
    {"disp_in_log_sa_ikecfg_wrapper", Shape::M_translated, 312},
    {"disp_in_log_bad_icf_addr_wrapper", Shape::M_expected, 268},
    {"disp_in_log_ipsec_auth_failure_limit_wrapper", Shape::G, 317},
};

constexpr Row kOutRows[] = {
    {"disp_out_log_bad_header_wrapper", Shape::C0, 259},
    {"disp_out_log_bad_pkt_wrapper", Shape::A, 260},
    {"disp_out_log_reasm_invalid_wrapper", Shape::A, 261},
    {"disp_out_log_reasm_dupfrag_wrapper", Shape::A, 262},
    {"disp_out_log_reasm_nomem_wrapper", Shape::A, 263},
    {"disp_out_log_no_flt_wrapper", Shape::A, 264},
    {"disp_out_log_filt_action_wrapper", Shape::E, 0},
    {"disp_out_log_filt_apply_wrapper", Shape::F, 296},
    {"disp_out_log_filt_apply_queue_wrapper", Shape::F, 297},
    {"disp_out_log_prepend_fail_drop_wrapper", Shape::G, 338},
    {"disp_out_log_prepend_fail_wrapper", Shape::G, 337},
    {"disp_out_log_ipsec_failure_drop_wrapper", Shape::G, 321},
    {"disp_out_log_ipsec_failure_wrapper", Shape::GV, 320},
    {"disp_out_log_sa_reduce_mtu_drop_wrapper", Shape::G, 339},
    {"disp_out_log_sa_reduce_mtu_wrapper", Shape::GV, 340},
    {"disp_out_log_sa_cant_reduce_mtu_wrapper", Shape::GV, 341},
    {"disp_out_log_sa_segm_fragm_failed_wrapper", Shape::GV, 342},
    {"disp_out_log_sa_too_big_pkt_wrapper", Shape::GV, 343},
    {"disp_out_log_reasm_expired_drop_wrapper", Shape::A, 354},
    {"disp_out_log_traffic_exceeded_wrapper", Shape::J, 346},
    {"disp_out_log_soft_traffic_wrapper", Shape::K, 348},
    {"disp_out_log_soft_seq_number_wrapper", Shape::L, 349},
    {"disp_out_log_sa_ikecfg_wrapper", Shape::M_translated, 313},
    {"disp_out_log_filt_qovf_wrapper", Shape::D, 335},
    {"disp_out_log_filt_dup_pkt_wrapper", Shape::D, 336},
    {"disp_out_log_fw_action_wrapper", Shape::EP, 0},
    {"disp_out_log_fw_err_msg_wrapper", Shape::H, 281},
    {"disp_out_log_fw_warn_msg_wrapper", Shape::H, 282},
    {"disp_out_log_fw_info_msg_wrapper", Shape::H, 283},
    {"disp_out_log_fw_new_symm_dynfilter_wrapper", Shape::I1, 284},
    {"disp_out_log_fw_new_asymm_dynfilter_wrapper", Shape::I2, 284},
    {"disp_out_log_fw_dfilt_create_fail_wrapper", Shape::I2, 286},
    {"disp_out_log_filt_reduce_mtu_wrapper", Shape::DV, 350},
    {"disp_out_log_filt_cant_reduce_mtu_wrapper", Shape::DV, 351},
    {"disp_out_log_filt_fragm_failed_wrapper", Shape::DV, 352},
    {"disp_out_log_fw_del_dynfilter_wrapper", Shape::refused, 0},
    {"disp_out_log_reinject_failed_wrapper", Shape::A, 278},
    {"disp_out_log_fw_out_stat_fragm_wrapper", Shape::T, 353},
    {"disp_out_log_fw_dfilt_create_fail_deadparent_wrapper", Shape::I2, 287},
    {"disp_out_log_fw_dfilt_create_fail_duplicated_wrapper", Shape::I2, 288},
    {"disp_out_log_new_mtu_sa_wrapper", Shape::R, 330},
    {"disp_out_log_sa_out_stat_fragm_wrapper", Shape::S, 344},
};

const char* const kDispRows[] = {
    "disp_log_app_EVENT_DRV_NO_FLT",           "disp_log_app_EVENT_DRV_FILT_PASS",
    "disp_log_app_EVENT_DRV_FILT_DROP",        "disp_log_app_EVENT_DRV_FILT_DROP_AFTER_DECAP",
    "disp_log_app_EVENT_DRV_FW_DEL_DYNFILTER",
};

const char* const kFwRows[] = {
    "fw_log_app_EVENT_DRV_FWPROC_LOAD_MSG",
    "fw_log_app_EVENT_DRV_FWPROC_LOAD_FAILED",
    "fw_log_app_EVENT_DRV_FWPROC_NOT_FOUND",
};

// Message by action code 0-17; 18 depends on the direction.
const uint16_t kActionIds[] = {293, 294, 311, 275, 276, 277, 279, 298, 299,
                               300, 301, 302, 304, 303, 305, 306, 307, 310};

uint32_t le32(const uint8_t* p) { return kdev::get_u32(p); }
uint32_t be32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }

std::string addr_text(const uint8_t* p) {
  char b[16];
  std::snprintf(b, sizeof(b), "%u.%u.%u.%u", p[0], p[1], p[2], p[3]);
  return b;
}

std::string context_text(const uint8_t* p, bool always) {
  static const char digits[] = "0123456789ABCDEF";
  std::string s;
  bool zero = true;
  for (int i = 0; i < 8; ++i) {
    s += digits[p[i] >> 4];
    s += digits[p[i] & 15];
    zero = zero && p[i] == 0;
  }
  return zero && !always ? std::string() : s;
}

std::string suffix(uint32_t filter, uint8_t flags) {
  if (!(flags & 1)) return {};
  char b[16];
  std::snprintf(b, sizeof(b), "(#%x)", filter);
  return b;
}

const char* natt_kind_name(uint16_t k) {
  switch (k) {
    case 0:
      return "NONE";
    case 4:
      return "TCP";
    case 8:
      return "NATT";
    case 16:
      return "HUTTUNEN";
    default:
      return "UNKNOWN";
  }
}

KlogArg S(std::string s) { return {KlogArg::text, std::move(s), 0}; }
KlogArg N(uint32_t v) { return {KlogArg::u32, {}, v}; }
KlogArg Q(uint64_t v) { return {KlogArg::u64, {}, v}; }

// NUL-terminated strings from `at`: the record is zero-ended and each string after the first starts inside it.
bool take_strings(const uint8_t* p, size_t n, size_t at, size_t count, std::vector<std::string>& out) {
  if (n == 0 || p[n - 1] != 0 || at >= n) return false;
  for (size_t i = 0; i < count; ++i) {
    if (at >= n) return false;
    const void* nul = std::memchr(p + at, 0, n - at);
    if (!nul) return false;
    size_t end = size_t(static_cast<const uint8_t*>(nul) - p);
    out.emplace_back(reinterpret_cast<const char*>(p + at), end - at);
    at = end + 1;
  }
  return true;
}

constexpr size_t kSelectorTextMax = 335;

std::optional<KlogEvent> decode_shaped(const Row& row, bool inbound, const uint8_t* p, size_t n) {
  // Where the summary sits, the fixed minimum length, where the strings start after it and how many there are.
  size_t ps = 0, min = 0, extra = 0, strings = 0;
  bool exact = false;
  switch (row.shape) {
    case Shape::A:
      ps = 0, min = 16, exact = true;
      break;
    case Shape::B:
      ps = 8, min = 24, exact = true;
      break;
    case Shape::C_code:
    case Shape::C_count:
    case Shape::C_spi:
      ps = 12, min = 28, exact = true;
      break;
    case Shape::C0:
      ps = 4, min = 20, exact = true;
      break;
    case Shape::D:
      ps = 16, min = 35, extra = 2, strings = 1;
      break;
    case Shape::DV:
      ps = 20, min = 39, extra = 2, strings = 1;
      break;
    case Shape::E:
      ps = 16, min = 36, extra = 3, strings = 1;
      break;
    case Shape::EP:
      ps = 16, min = 37, extra = 3, strings = 2;
      break;
    case Shape::F:
      ps = 20, min = 39, extra = 2, strings = 1;
      break;
    case Shape::FP:
      ps = 20, min = 40, extra = 2, strings = 2;
      break;
    case Shape::G:
      ps = 12, min = 29, strings = 1;
      break;
    case Shape::GV:
      ps = 16, min = 33, strings = 1;
      break;
    case Shape::H:
      ps = 16, min = 37, extra = 2, strings = 3;
      break;
    case Shape::I1:
      ps = 60, min = 80, extra = 2, strings = 2;
      break;
    case Shape::I2:
      ps = 92, min = 112, extra = 2, strings = 2;
      break;
    case Shape::J:
      ps = 20, min = 37, strings = 1;
      break;
    case Shape::K:
      min = 21;
      break;
    case Shape::L:
      min = 13;
      break;
    case Shape::M_translated:
    case Shape::M_expected:
    case Shape::P:
      ps = 16, min = 33, strings = 1;
      break;
    case Shape::O:
      ps = 20, min = 37, strings = 1;
      break;
    case Shape::Q:
      min = 29;
      break;
    case Shape::R:
      min = 25;
      break;
    case Shape::S:
      ps = 24, min = 40, strings = 2;
      break;
    case Shape::T:
      ps = 32, min = 48, strings = 2;
      break;
    case Shape::refused:
      return std::nullopt;
  }
  if (n < min) return std::nullopt;
  const bool has_summary =
      row.shape != Shape::K && row.shape != Shape::L && row.shape != Shape::Q && row.shape != Shape::R;
  size_t h = 0;
  if (has_summary) {
    h = klog_summary_length(p + ps);
    if (exact ? n != ps + h : n < ps + h + extra + strings) return std::nullopt;
  }
  std::vector<std::string> str;
  KlogEvent ev;
  ev.id = row.id;
  const bool context = row.shape != Shape::A && row.shape != Shape::C0;
  if (context) ev.context = context_text(p, false);
  if (has_lead(row.id)) ev.args.push_back(S(""));
  uint8_t summary[20];
  if (has_summary) std::memcpy(summary, p + ps, h);
  if (row.shape == Shape::S || row.shape == Shape::T) {
    // The text describes the packet as it was before fragmentation.
    const uint8_t* total = p + (row.shape == Shape::S ? 20 : 28);
    summary[8] = total[1];
    summary[9] = total[0];
    summary[12] = summary[13] = 0;
  }
  const std::string packet = has_summary ? klog_packet_text(summary, h, inbound) : std::string();
  const size_t after = ps + h + extra;
  auto spi = [&](size_t at) { return N(be32(p + at)); };

  switch (row.shape) {
    case Shape::A:
    case Shape::B:
      ev.args.push_back(S(packet));
      break;
    case Shape::C_code:
    case Shape::C_spi:
      ev.args.push_back(S(packet));
      ev.args.push_back(row.shape == Shape::C_spi ? spi(8) : N(le32(p + 8)));
      break;
    case Shape::C_count:
      ev.args.push_back(S(packet));
      ev.args.push_back(N(le32(p + 8)));
      break;
    case Shape::C0:
      ev.args.push_back(S(packet));
      ev.args.push_back(N(le32(p)));
      break;
    case Shape::D:
    case Shape::DV:
      if (!take_strings(p, n, after, 1, str)) return std::nullopt;
      ev.args.push_back(S(packet));
      ev.args.push_back(S(str[0]));
      ev.args.push_back(S(suffix(le32(p + 8), p[ps + h])));
      if (row.shape == Shape::DV) ev.args.push_back(N(le32(p + 16)));
      break;
    case Shape::E:
    case Shape::EP: {
      const int8_t action = int8_t(p[ps + h + 2]);
      if (action < 0 || action > 18) return std::nullopt;
      ev.id = action == 18 ? (inbound ? 309 : 308) : kActionIds[action];
      if (!take_strings(p, n, after, row.shape == Shape::EP ? 2 : 1, str)) return std::nullopt;
      ev.args.push_back(S(packet));
      // Only the firewall-procedure actions (codes 3 to 6) have a place for the procedure's name.
      if (row.shape == Shape::EP && action >= 3 && action <= 6) ev.args.push_back(S(str[1]));
      ev.args.push_back(S(str[0]));
      ev.args.push_back(S(suffix(le32(p + 8), p[ps + h])));
      break;
    }
    case Shape::F:
    case Shape::FP:
      if (!take_strings(p, n, after, row.shape == Shape::FP ? 2 : 1, str)) return std::nullopt;
      ev.args.push_back(S(packet));
      ev.args.push_back(spi(16));
      if (row.shape == Shape::FP) ev.args.push_back(S(str[1]));
      ev.args.push_back(S(str[0]));
      ev.args.push_back(S(suffix(le32(p + 8), p[ps + h])));
      break;
    case Shape::G:
    case Shape::GV:
      if (!take_strings(p, n, after, 1, str)) return std::nullopt;
      ev.args.push_back(S(packet));
      ev.args.push_back(spi(8));
      ev.args.push_back(S(str[0]));
      if (row.shape == Shape::GV) ev.args.push_back(N(le32(p + 12)));
      break;
    case Shape::H:
      if (!take_strings(p, n, after, 3, str)) return std::nullopt;
      ev.args.push_back(S(packet));
      ev.args.push_back(S(str[1]));
      ev.args.push_back(S(str[0]));
      ev.args.push_back(S(suffix(le32(p + 8), p[ps + h])));
      ev.args.push_back(S(str[2]));
      break;
    case Shape::I1:
    case Shape::I2: {
      const size_t block = row.shape == Shape::I1 ? 32 : 64;
      ev.context = context_text(p + block, false);
      if (!take_strings(p, n, after, 2, str)) return std::nullopt;
      std::string selector = row.shape == Shape::I1
                                 ? klog_selector_pair_text(p, 0)
                                 : klog_selector_pair_text(p + 32, 1) + "," + klog_selector_pair_text(p, -1);
      if (selector.size() >= kSelectorTextMax) return std::nullopt;
      ev.args.push_back(S(packet));
      ev.args.push_back(S(str[1]));
      ev.args.push_back(S(str[0]));
      ev.args.push_back(S(suffix(le32(p + block + 8), p[ps + h])));
      ev.args.push_back(N(le32(p + block + 16)));
      ev.args.push_back(N(le32(p + block + 24)));
      ev.args.push_back(S(selector));
      break;
    }
    case Shape::J:
      if (!take_strings(p, n, after, 1, str)) return std::nullopt;
      ev.args.push_back(S(packet));
      ev.args.push_back(spi(8));
      ev.args.push_back(S(str[0]));
      ev.args.push_back(Q(kdev::get_u64(p + 12)));
      break;
    case Shape::K:
    case Shape::L:
      if (!take_strings(p, n, row.shape == Shape::K ? 20 : 12, 1, str)) return std::nullopt;
      ev.args.push_back(spi(8));
      ev.args.push_back(S(str[0]));
      if (row.shape == Shape::K) ev.args.push_back(Q(kdev::get_u64(p + 12)));
      break;
    case Shape::M_translated:
    case Shape::M_expected:
      if (!take_strings(p, n, after, 1, str)) return std::nullopt;
      ev.args.push_back(S(packet));
      ev.args.push_back(spi(8));
      ev.args.push_back(S(str[0]));
      ev.args.push_back(S(addr_text(p + 12)));
      if (row.shape == Shape::M_translated) ev.args.push_back(S(addr_text(p + ps + (inbound ? 4 : 0))));
      break;
    case Shape::O:
      if (!take_strings(p, n, after, 1, str)) return std::nullopt;
      ev.args.push_back(S(packet));
      ev.args.push_back(spi(8));
      ev.args.push_back(S(str[0]));
      ev.args.push_back(N(le32(p + 16)));
      ev.args.push_back(N(le32(p + 12)));
      break;
    case Shape::P:
      if (!take_strings(p, n, after, 1, str)) return std::nullopt;
      ev.args.push_back(S(packet));
      ev.args.push_back(spi(8));
      ev.args.push_back(S(str[0]));
      ev.args.push_back(S(natt_kind_name(uint16_t(p[14] | p[15] << 8))));
      ev.args.push_back(S(natt_kind_name(uint16_t(p[12] | p[13] << 8))));
      break;
    case Shape::Q:
      if (!take_strings(p, n, 28, 1, str)) return std::nullopt;
      ev.args.push_back(S(addr_text(p + 20) + " <= " + addr_text(p + 16)));
      ev.args.push_back(spi(8));
      ev.args.push_back(S(str[0]));
      ev.args.push_back(N(le32(p + 24)));
      break;
    case Shape::R:
      if (!take_strings(p, n, 24, 1, str)) return std::nullopt;
      ev.args.push_back(spi(8));
      ev.args.push_back(S(str[0]));
      ev.args.push_back(S(addr_text(p + 20) + " <= " + addr_text(p + 16)));
      ev.args.push_back(N(le32(p + 12)));
      break;
    case Shape::S:
      if (!take_strings(p, n, after, 2, str)) return std::nullopt;
      ev.args.push_back(S(packet));
      ev.args.push_back(spi(8));
      ev.args.push_back(S(str[0]));
      ev.args.push_back(N(le32(p + 12)));
      ev.args.push_back(N(le32(p + 16)));
      ev.args.push_back(S(str[1]));
      break;
    case Shape::T:
      if (!take_strings(p, n, after, 2, str)) return std::nullopt;
      ev.args.push_back(S(packet));
      ev.args.push_back(N(le32(p + 20)));
      ev.args.push_back(N(le32(p + 24)));
      ev.args.push_back(S(str[0]));
      ev.args.push_back(S(suffix(le32(p + 8), p[16])));
      ev.args.push_back(S(str[1]));
      break;
    case Shape::refused:
      return std::nullopt;
  }
  return ev;
}

// Reads the fixed fields and blocks of a whole-packet record in order; any read past the end fails.
struct Cursor {
  const uint8_t* p;
  size_t n;
  size_t at = 0;
  bool u32(uint32_t& v) {
    if (n - at < 4) return false;
    v = le32(p + at);
    at += 4;
    return true;
  }
  bool block(const uint8_t*& b, uint32_t& len) {
    if (!u32(len) || n - at < len) return false;
    b = p + at;
    at += len;
    return true;
  }
};

std::optional<KlogEvent> decode_disp(uint32_t method, const uint8_t* p, size_t n) {
  Cursor c{p, n};
  KlogEvent ev;
  if (method == 4) {
    // Deleted dynamic filter: number, ttl and 32-byte counter elements, summed.
    uint32_t number = 0, ttl = 0, len = 0;
    const uint8_t* b = nullptr;
    if (!c.u32(number) || !c.u32(ttl) || !c.block(b, len) || c.at != n) return std::nullopt;
    if (len == 0 || len % 32 != 0) return std::nullopt;
    uint64_t sum[4] = {};
    for (uint32_t e = 0; e < len; e += 32)
      for (int k = 0; k < 4; ++k) sum[k] += kdev::get_u64(b + e + 8 * k);
    ev.id = 285;
    ev.args = {N(number), N(ttl), Q(sum[0]), Q(sum[2]), Q(sum[1]), Q(sum[3])};
    return ev;
  }
  if (n < 8) return std::nullopt;
  const uint32_t filter = le32(p);
  const bool inbound = p[6] & 1;
  c.at = 8;
  uint32_t plen = 0, rlen = 0;
  const uint8_t* packet = nullptr;
  const uint8_t* rule = nullptr;
  if (!c.block(packet, plen)) return std::nullopt;
  std::string rule_name;
  if (method >= 1) {
    if (!c.block(rule, rlen) || rlen == 0) return std::nullopt;
    const void* nul = std::memchr(rule, 0, rlen);
    if (!nul) return std::nullopt;
    rule_name.assign(reinterpret_cast<const char*>(rule), static_cast<const uint8_t*>(nul) - rule);
  }
  uint32_t sa = 0;
  if (method == 3) {
    if (n - c.at < 12) return std::nullopt;
    ev.context = context_text(p + c.at, true);
    sa = be32(p + c.at + 8);
    c.at += 12;
  }
  if (c.at != n) return std::nullopt;
  char sfx[16] = "";
  if (filter) std::snprintf(sfx, sizeof(sfx), "(#%x)", filter);
  ev.args.push_back(S(""));
  ev.args.push_back(S(klog_packet_dump(packet, plen, inbound)));
  switch (method) {
    case 0:
      ev.id = 264;
      break;
    case 1:
      ev.id = 294;
      break;
    case 2:
      ev.id = 293;
      break;
    case 3:
      ev.id = 292;
      ev.args.push_back(N(sa));
      break;
    default:
      return std::nullopt;
  }
  if (method >= 1) {
    ev.args.push_back(S(rule_name));
    ev.args.push_back(S(sfx));
  }
  return ev;
}

std::optional<KlogEvent> decode_fw(uint32_t method, const uint8_t* p, size_t n) {
  if (method > 2 || n < 2) return std::nullopt;
  std::vector<std::string> str;
  if (!take_strings(p, n, 0, method == 2 ? 2 : 3, str)) return std::nullopt;
  KlogEvent ev;
  ev.id = uint16_t(289 + method);
  ev.args.push_back(S(str[1]));
  ev.args.push_back(S(str[0]));
  if (method == 0) {
    // A backslash before each line feed keeps the message's lines together in the log.
    std::string msg;
    for (char ch : str[2]) {
      if (ch == '\n') {
        if (msg.size() + 2 > 4095) break;
        msg += '\\';
      } else if (msg.size() + 1 > 4095) {
        break;
      }
      msg += ch;
    }
    ev.args.push_back(S(msg));
  } else if (method == 1) {
    ev.args.push_back(S(str[2]));
  }
  return ev;
}

// Calls f with the event's arguments as printf wants them, by the signature of the event's kinds.
template <class F>
void with_args(const KlogEvent& e, F&& f) {
  std::string sig;
  for (const auto& a : e.args) sig += a.kind == KlogArg::text ? 's' : a.kind == KlogArg::u64 ? 'q' : 'n';
  auto s = [&](size_t i) { return e.args[i].s.c_str(); };
  auto n = [&](size_t i) { return unsigned(e.args[i].v); };
  auto q = [&](size_t i) { return static_cast<unsigned long long>(e.args[i].v); };
  if (sig == "s")
    f(s(0));
  else if (sig == "n")
    f(n(0));
  else if (sig == "ss")
    f(s(0), s(1));
  else if (sig == "ns")
    f(n(0), s(1));
  else if (sig == "ssn")
    f(s(0), s(1), n(2));
  else if (sig == "nsq")
    f(n(0), s(1), q(2));
  else if (sig == "sss")
    f(s(0), s(1), s(2));
  else if (sig == "ssss")
    f(s(0), s(1), s(2), s(3));
  else if (sig == "ssns")
    f(s(0), s(1), n(2), s(3));
  else if (sig == "nssn")
    f(n(0), s(1), s(2), n(3));
  else if (sig == "sssss")
    f(s(0), s(1), s(2), s(3), s(4));
  else if (sig == "ssssn")
    f(s(0), s(1), s(2), s(3), n(4));
  else if (sig == "ssnss")
    f(s(0), s(1), n(2), s(3), s(4));
  else if (sig == "ssnsn")
    f(s(0), s(1), n(2), s(3), n(4));
  else if (sig == "ssnsq")
    f(s(0), s(1), n(2), s(3), q(4));
  else if (sig == "ssssss")
    f(s(0), s(1), s(2), s(3), s(4), s(5));
  else if (sig == "ssnsss")
    f(s(0), s(1), n(2), s(3), s(4), s(5));
  else if (sig == "ssnsnn")
    f(s(0), s(1), n(2), s(3), n(4), n(5));
  else if (sig == "nnqqqq")
    f(n(0), n(1), q(2), q(3), q(4), q(5));
  else if (sig == "ssssnns")
    f(s(0), s(1), s(2), s(3), n(4), n(5), s(6));
  else if (sig == "sssssnns")
    f(s(0), s(1), s(2), s(3), s(4), n(5), n(6), s(7));
  else if (sig == "ssnsnns")
    f(s(0), s(1), n(2), s(3), n(4), n(5), s(6));
  else if (sig == "ssnnsss")
    f(s(0), s(1), n(2), n(3), s(4), s(5), s(6));
  else if (sig == "nqqqqqq")
    f(n(0), q(1), q(2), q(3), q(4), q(5), q(6));
}

int handle(KlogInterface iface, uint32_t method, const uint8_t* p, uint32_t n) {
  auto ev = klog_decode(iface, method, p, n);
  if (!ev) return 0;
  klog_write(*ev);
  return 1;
}

template <KlogInterface I, uint32_t M>
int handler(KcallChannel*, const uint8_t* p, uint32_t n) {
  return handle(I, M, p, n);
}

template <KlogInterface I, size_t... M>
constexpr auto make_methods(const char* const* names, std::index_sequence<M...>) {
  return std::array<ImplMethod, sizeof...(M)>{ImplMethod{names[M], handler<I, M>, 0}...};
}

template <size_t N>
constexpr std::array<const char*, N> row_names(const Row (&rows)[N]) {
  std::array<const char*, N> names{};
  for (size_t i = 0; i < N; ++i) names[i] = rows[i].method;
  return names;
}

constexpr auto kInNames = row_names(kInRows);
constexpr auto kOutNames = row_names(kOutRows);
const auto kInMethods =
    make_methods<KlogInterface::disp_in>(kInNames.data(), std::make_index_sequence<std::size(kInRows)>());
const auto kOutMethods =
    make_methods<KlogInterface::disp_out>(kOutNames.data(), std::make_index_sequence<std::size(kOutRows)>());
const auto kDispMethods =
    make_methods<KlogInterface::disp>(kDispRows, std::make_index_sequence<std::size(kDispRows)>());
const auto kFwMethods = make_methods<KlogInterface::fw>(kFwRows, std::make_index_sequence<std::size(kFwRows)>());

}  // namespace

const ImplInterface disp_in_log = {"disp_in_log", kInMethods.size(), kInMethods.data()};
const ImplInterface disp_out_log = {"disp_out_log", kOutMethods.size(), kOutMethods.data()};
const ImplInterface disp_log = {"disp_log", kDispMethods.size(), kDispMethods.data()};
const ImplInterface fw_log = {"fw_log", kFwMethods.size(), kFwMethods.data()};

std::optional<KlogEvent> klog_decode(KlogInterface iface, uint32_t method, const uint8_t* p, size_t n) {
  if (!p && n) return std::nullopt;
  switch (iface) {
    case KlogInterface::disp_in:
      if (method >= std::size(kInRows)) return std::nullopt;
      return decode_shaped(kInRows[method], true, p, n);
    case KlogInterface::disp_out:
      if (method >= std::size(kOutRows)) return std::nullopt;
      // The soft-traffic record without its byte limit is the soft sequence-number form.
      if (method == 20 && n >= 13 && n < 21) return decode_shaped(kOutRows[21], false, p, n);
      return decode_shaped(kOutRows[method], false, p, n);
    case KlogInterface::disp:
      return decode_disp(method, p, n);
    case KlogInterface::fw:
      return decode_fw(method, p, n);
  }
  return std::nullopt;
}

std::string klog_event_text(const KlogEvent& e) {
  std::string format;
  {
    elog::catalogue_reader reader;
    const elog::catalogue_entry_t* entry = reader.find(e.id);
    if (!entry) return {};
    format = entry->text;
  }
  std::string out;
  with_args(e, [&](auto... a) {
    char buf[8192];
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
#pragma GCC diagnostic ignored "-Wformat-security"
    int len = std::snprintf(buf, sizeof(buf), format.c_str(), a...);
#pragma GCC diagnostic pop
    if (len > 0) out.assign(buf, size_t(len) < sizeof(buf) ? size_t(len) : sizeof(buf) - 1);
  });
  return out;
}

void klog_write(const KlogEvent& e) {
  const char* context = e.context.empty() ? nullptr : e.context.c_str();
  with_args(e, [&](auto... a) { add_log_message(context, e.id, a...); });
}

}  // namespace kernel_link
