// iph_action and tcph_action: one verdict when the packet's IPv4 or TCP header fields lie in the configured
// ranges, another when they do not.
#include <cstddef>
#include <cstdint>
#include <new>

#include "core/pkt.h"
#include "fwproc/action_common.h"
#include "fwproc/action_texts.h"
#include "fwproc/classes.h"
#include "fwproc/header_fields.h"
#include "fwproc/selector_lang.h"
#include "wire/bytes.h"

namespace sievedrv_mod {

namespace {

constexpr uint32_t kProtoTcp = 6;
// Entry flags of the TCP header tests: the dispatcher prepares the TCP header before the chain runs.
constexpr uint32_t kTcpHeaderEntryFlags = 0x31;

void release(void* instance) { fwproc_free_arg(instance); }

bool in_range(uint32_t v, uint32_t lo, uint32_t hi) { return lo <= v && v <= hi; }
// The bits of `mask` of v lie between the same bits of lo and hi.
bool bits_in_range(uint8_t v, uint8_t lo, uint8_t hi, uint8_t mask) { return in_range(v & mask, lo & mask, hi & mask); }

// The first option's bytes behind a header of `header_len` bytes that starts at datagram offset `offset`: its
// kind/type byte and, with `want_len`, its length byte. False when the header holds no such bytes.
bool first_option(pkt_seg* first, uint32_t offset, uint32_t header_len, uint32_t fixed_len, bool want_len,
                  uint8_t out[2]) {
  const uint32_t need = want_len ? 2 : 1;
  // The wanted option bytes must fit inside the header: a 20-byte header fails as 20 < 20 + 1, so
  // payload bytes are not taken for an option.
  if (header_len < fixed_len + need) return false;
  return pkt_copy(first, offset + fixed_len, out, need, 0);
}

// ---- iph_action ----

struct IphAction {
  // Stays the first member: create_iph_action hands out the address of base, and run_iph casts the
  // instance pointer straight back to IphAction.
  fwproc_instance base;
  iph_match m;
  uint32_t match;
  uint32_t else_verdict;
};

// The first miss ends with false, which run_iph turns into the else verdict. A first segment with
// fewer than 20 IP bytes counts as a miss, because the tests read the fixed header directly
// through h.
bool iph_matches(const iph_match& m, pkt_seg* first) {
  if (first->ip_len < 20) return false;
  const uint8_t* h = first->ip();
  if (!in_range(h[0], m.ver_ihl_lo, m.ver_ihl_hi)) return false;
  // DSCP and ECN are compared apart because one range over the whole byte would mix them: with
  // dscp=10..20 and ecn=1 the ends are 0x29 and 0x51, and 0x30 lies between them although its ECN
  // is 0.
  if (!bits_in_range(h[1], m.tos_lo, m.tos_hi, 0xFC) || !bits_in_range(h[1], m.tos_lo, m.tos_hi, 0x03)) return false;
  if (!in_range(wire::load_be16(h + 2), m.len_lo, m.len_hi)) return false;
  if (!in_range(wire::load_be16(h + 4), m.id_lo, m.id_hi)) return false;
  const uint16_t w = wire::load_be16(h + 6);
  // The top three bits of frag_lo select the flags to look at, those of frag_hi give their wanted
  // state. With flags=DF:DF both hold 0x4000 and MF is ignored; without the option both are 0 and
  // the test holds.
  if (((w & m.frag_lo) & 0xE000) != (m.frag_hi & 0xE000)) return false;
  if (!in_range(w & 0x1FFFu, m.frag_lo & 0x1FFFu, m.frag_hi & 0x1FFFu)) return false;
  if (!in_range(h[8], m.ttl_lo, m.ttl_hi)) return false;
  if (!iph_option_test_set(m)) return true;
  // End and NOP options are one byte without a length, so the second byte is fetched and tested
  // only when the length range was narrowed.
  const bool len_set = m.opt_len_lo != 2 || m.opt_len_hi != 40;
  uint8_t opt[2] = {0, 0};
  if (!first_option(first, 0, (h[0] & 0xFu) * 4u, 20, len_set, opt)) return false;
  // Copy bit, class and number are three ranges in one byte: option_number=7 alone gives
  // 0x07..0xE7, where 0x87 passes under the three masks and 0x88 fails on the number.
  for (const uint8_t mask : {uint8_t(0x80), uint8_t(0x60), uint8_t(0x1F)}) {
    if (!bits_in_range(opt[0], m.opt_type_lo, m.opt_type_hi, mask)) return false;
  }
  return !len_set || in_range(opt[1], m.opt_len_lo, m.opt_len_hi);
}

uint32_t run_iph(void* instance, fwproc_ctx* ctx, fwproc_block* const*) {
  const auto* p = static_cast<const IphAction*>(instance);
  return iph_matches(p->m, ctx->packet->first) ? p->match : p->else_verdict;
}

const fwproc_entry kIphEntry{run_iph, release, nullptr, "iph_action", 0};

fwproc_instance* create_iph_action(fwproc_load_ctx* ctx, const char* options, RangeSelector*, RangeSelector*) {
  // The values are picked by position below, so a new name must keep the existing indexes and the
  // count given to fwproc_split_options in step.
  fwproc_option table[] = {{"match"},        {"else"},        {"ihl"},         {"dscp"},
                           {"ecn"},          {"tos"},         {"len"},         {"id"},
                           {"offs"},         {"flags"},       {"ttl"},         {"option_number"},
                           {"option_class"}, {"option_copy"}, {"option_type"}, {"option_length"}};
  const char* at = nullptr;
  // Formatted error texts live here, so the buffer has to stay in scope until fwproc_load_log has
  // used `error`.
  char err[kSelErrorSize];
  iph_match m{};
  uint32_t match = FWPROC_NEXT, else_verdict = FWPROC_NEXT;
  const char* error = fwproc_split_options(ctx, options, table, 16, &at);
  if (!error) {
    at = options;
    iph_option_values v;
    v.ihl = table[2].value;
    v.dscp = table[3].value;
    v.ecn = table[4].value;
    v.tos = table[5].value;
    v.len = table[6].value;
    v.id = table[7].value;
    v.offs = table[8].value;
    v.flags = table[9].value;
    v.ttl = table[10].value;
    v.option_number = table[11].value;
    v.option_class = table[12].value;
    v.option_copy = table[13].value;
    v.option_type = table[14].value;
    v.option_length = table[15].value;
    error = iph_parse_options(v, &m, err);
  }
  if (!error)
    error = fw_parse_match_else(table[0].value, table[1].value, &match, &else_verdict, FWPROC_NEXT, FWPROC_NEXT);
  if (error) {
    fwproc_load_log(kFwprocLogError, ctx, FWPROC_IPH_ACTION_BAD_PARAMS, error, at);
    return nullptr;
  }
  void* mem = fwproc_alloc_static_arg(ctx, sizeof(IphAction));
  if (!mem) return nullptr;
  return &(new (mem) IphAction{{&kIphEntry}, m, match, else_verdict})->base;
}

// ---- tcph_action ----

struct TcphAction {
  fwproc_instance base;
  uint16_t lo;  // data-offset minimum, flags mask
  uint16_t hi;  // data-offset maximum, wanted flags
  uint32_t match;
  uint32_t else_verdict;
  uint8_t kind_lo, kind_hi, len_lo, len_hi;  // the options form only
};

// The nine flags laid out as in the tcph_match words: FIN 0x8000 down to CWR 0x0100, NS 0x0080.
uint16_t flag_word(const uint8_t* tcp) {
  // Reverses the bit order of byte 13: 0x12, SYN and ACK, has bits 1 and 4 set and becomes 0x4000
  // | 0x0800 = 0x4800. NS comes from the low bit of byte 12 and lands below CWR.
  uint16_t w = 0;
  for (int bit = 0; bit < 8; ++bit) {
    if (tcp[13] & (1u << bit)) w |= uint16_t(0x8000u >> bit);
  }
  if (tcp[12] & 1) w |= kTcpFlagNS;
  return w;
}

// A packet the test does not apply to, or whose fields miss, gets the else verdict; a TCP packet
// too short for its header is dropped whatever match and else say.
uint32_t run_tcph(const TcphAction* p, fwproc_ctx* ctx, bool with_options) {
  if ((ctx->selector->local_port >> 24) != kProtoTcp) return p->else_verdict;
  pkt_seg* first = ctx->packet->first;
  const uint8_t* ip = first->ip();
  // A later fragment carries no TCP header: its bytes are data, not header fields.
  if ((wire::load_be16(ip + 6) & 0x1FFF) != 0) return p->else_verdict;
  const uint32_t header = (ip[0] & 0xFu) * 4u;
  const uint64_t total = pkt_length(first);
  // Clamped to 0, since a header length beyond the packet would wrap the unsigned difference into
  // a huge byte count.
  const uint64_t tcp_bytes = total > header ? total - header : 0;
  uint8_t tcp[20];
  if (tcp_bytes < sizeof tcp || !pkt_copy(first, header, tcp, sizeof tcp, 0)) {
    if (ctx->log_threshold <= kFwprocLogWarn) {
      if (with_options) {
        fwproc_log(kFwprocLogWarn, ctx, "[TCPH]: too small packet without 20 bytes of TCP header");
      } else {
        fwproc_log(kFwprocLogWarn, ctx, "[TCPH]: too small packet without full TCP header");
      }
    }
    return FWPROC_DROP;
  }
  const uint32_t data_offset = tcp[12] >> 4;
  // Only the options form reads past the 20 fixed bytes, so only it insists on the whole header:
  // data offset 8 needs 32 bytes.
  if (with_options && tcp_bytes < data_offset * 4u) {
    if (ctx->log_threshold <= kFwprocLogWarn) {
      fwproc_log(kFwprocLogWarn, ctx, "[TCPH]: too small packet without full TCP header with options");
    }
    return FWPROC_DROP;
  }
  if (!in_range(data_offset, p->lo & 0x7Fu, p->hi & 0x7Fu)) return p->else_verdict;
  // For tcp_flags=SYN,ACK:SYN the mask is 0x4800 and the wanted value 0x4000: SYN without ACK
  // matches, while SYN with ACK gives 0x4800 and does not.
  if ((flag_word(tcp) & p->lo & kTcpFlagsAll) != (p->hi & kTcpFlagsAll)) return p->else_verdict;
  if (!with_options) return p->match;
  const bool len_set = p->len_lo != 2 || p->len_hi != 40;
  uint8_t opt[2] = {0, 0};
  if (!first_option(first, header, data_offset * 4u, 20, len_set, opt)) return p->else_verdict;
  if (!in_range(opt[0], p->kind_lo, p->kind_hi)) return p->else_verdict;
  if (len_set && !in_range(opt[1], p->len_lo, p->len_hi)) return p->else_verdict;
  return p->match;
}

uint32_t run_tcph_plain(void* instance, fwproc_ctx* ctx, fwproc_block* const*) {
  return run_tcph(static_cast<const TcphAction*>(instance), ctx, false);
}

uint32_t run_tcph_options(void* instance, fwproc_ctx* ctx, fwproc_block* const*) {
  return run_tcph(static_cast<const TcphAction*>(instance), ctx, true);
}

const fwproc_entry kTcphEntry{run_tcph_plain, release, nullptr, "tcph_action", kTcpHeaderEntryFlags};
const fwproc_entry kTcphOptionsEntry{run_tcph_options, release, nullptr, "tcph_options_action", kTcpHeaderEntryFlags};

fwproc_instance* create_tcph_action(fwproc_load_ctx* ctx, const char* options, RangeSelector*, RangeSelector*) {
  fwproc_option table[] = {{"match"}, {"else"}, {"th_off"}, {"tcp_flags"}, {"option_kind"}, {"option_length"}};
  const char* at = nullptr;
  char err[kSelErrorSize];
  tcph_match m{};
  uint32_t match = FWPROC_NEXT, else_verdict = FWPROC_NEXT;
  const char* error = fwproc_split_options(ctx, options, table, 6, &at);
  if (!error) {
    at = options;
    tcph_option_values v;
    v.th_off = table[2].value;
    v.tcp_flags = table[3].value;
    v.option_kind = table[4].value;
    v.option_length = table[5].value;
    error = tcph_parse_options(v, &m, err);
  }
  if (!error)
    error = fw_parse_match_else(table[0].value, table[1].value, &match, &else_verdict, FWPROC_NEXT, FWPROC_NEXT);
  if (error) {
    fwproc_load_log(kFwprocLogError, ctx, FWPROC_TCPH_ACTION_BAD_PARAMS, error, at);
    return nullptr;
  }
  void* mem = fwproc_alloc_static_arg(ctx, sizeof(TcphAction));
  if (!mem) return nullptr;
  // Chosen once at load: kind and length ranges equal to 0..255 and 2..40, by default or spelled
  // out, take the plain entry, which skips the option read and the stricter size check.
  const fwproc_entry* entry = tcph_option_test_set(m) ? &kTcphOptionsEntry : &kTcphEntry;
  return &(new (mem)
               TcphAction{{entry}, m.lo, m.hi, match, else_verdict, m.kind_lo, m.kind_hi, m.opt_len_lo, m.opt_len_hi})
              ->base;
}

}  // namespace

const fwproc_class fwc_iph_action{"iph_action", kIphActionHelp, create_iph_action, nullptr, nullptr, nullptr};
const fwproc_class fwc_tcph_action{"tcph_action", kTcphActionHelp, create_tcph_action, nullptr, nullptr, nullptr};

}  // namespace sievedrv_mod
