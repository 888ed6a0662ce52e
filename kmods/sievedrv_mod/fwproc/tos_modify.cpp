// tos_modify: rewrites the DSCP and ECN parts of the IPv4 TOS byte, with separate values for incoming and outgoing
// packets.
#include <cstdint>
#include <cstring>
#include <new>

#include "core/cksum.h"
#include "fwproc/action_common.h"
#include "fwproc/classes.h"

namespace sievedrv_mod {

namespace {

// A part of the TOS byte that is left as it is.
constexpr uint8_t kKeep = 255;

constexpr const char* kTosModifyHelp =
    "change TOS in ip-header\nparameters:\ndscp_{in,out}=0..63\necn_{in,out}=0..3\nwhere:\n"
    "dscp  - differentiated services code point\necn   - explicit congestion notification\n";

struct TosModify {
  fwproc_instance base;
  uint8_t dscp_in;
  uint8_t dscp_out;
  uint8_t ecn_in;
  uint8_t ecn_out;
};

void release(void* instance) { fwproc_free_arg(instance); }

uint32_t run_tos_modify(void* instance, fwproc_ctx* ctx, fwproc_block* const*) {
  const auto* p = static_cast<const TosModify*>(instance);
  pkt_seg* first = ctx->packet->first;
  if (!first || first->ip_len < 20) return FWPROC_NEXT;
  uint8_t* ip = first->ip();
  const bool incoming = fwproc_incoming(ctx);
  const uint8_t dscp = incoming ? p->dscp_in : p->dscp_out;
  const uint8_t ecn = incoming ? p->ecn_in : p->ecn_out;
  const uint8_t old_tos = ip[1];
  uint8_t tos = old_tos;
  if (dscp != kKeep) tos = uint8_t((tos & 0x03) | (dscp << 2));
  if (ecn != kKeep) tos = uint8_t((tos & 0xFC) | ecn);
  if (tos == old_tos) return FWPROC_NEXT;
  uint16_t old_sum;
  std::memcpy(&old_sum, ip + 10, 2);
  // An outgoing header whose checksum the card computes is left to the card.
  const bool repair = incoming || !(ctx->packet->flags & kPktIpCksum);
  // Every fragment of the datagram carries its own header: all of them leave with the same TOS.
  for (pkt_seg* s = first; s; s = s->next) {
    if (s->ip_len < 20) continue;
    uint8_t* h = s->ip();
    if (h[1] != old_tos) continue;
    if (repair) ip_cksum_update(h, uint16_t(h[0] << 8 | old_tos), uint16_t(h[0] << 8 | tos));
    h[1] = tos;
  }
  if (ctx->log_threshold == 0) {
    uint16_t new_sum;
    std::memcpy(&new_sum, ip + 10, 2);
    fwproc_log(kFwprocLogVerbose, ctx, "modify tos from %u to %u (csum: 0x%x -> 0x%x)", unsigned(old_tos),
               unsigned(tos), unsigned(old_sum), unsigned(new_sum));
  }
  return FWPROC_NEXT;
}

const fwproc_entry kTosModifyEntry{run_tos_modify, release, nullptr, "tos_modify", 0x84};

// One optional value: absent keeps kKeep; null on success, else the error text.
const char* read_part(const char* value, uint8_t max, const char* parse_error, const char* range_error, uint8_t* out) {
  *out = kKeep;
  if (!value) return nullptr;
  uint8_t v = 0;
  if (!fwproc_parse_u8(value, &v)) return parse_error;
  if (v > max) return range_error;
  *out = v;
  return nullptr;
}

fwproc_instance* create_tos_modify(fwproc_load_ctx* ctx, const char* options, RangeSelector*, RangeSelector*) {
  fwproc_option table[] = {{"dscp_in"}, {"dscp_out"}, {"ecn_in"}, {"ecn_out"}};
  const char* at = nullptr;
  const char* error = fwproc_split_options(ctx, options, table, 4, &at);
  TosModify v{};
  if (!error) {
    at = options;
    error =
        read_part(table[0].value, 63, "failed to parse dscp_in value", "dscp_in value out of range: 0..63", &v.dscp_in);
  }
  if (!error) {
    error = read_part(table[1].value, 63, "failed to parse dscp_out value", "dscp_out value out of range: 0..63",
                      &v.dscp_out);
  }
  if (!error) {
    error = read_part(table[2].value, 3, "failed to parse ecn_in value", "ecn_in value out of range: 0..3", &v.ecn_in);
  }
  if (!error) {
    error =
        read_part(table[3].value, 3, "failed to parse ecn_out value", "ecn_out value out of range: 0..3", &v.ecn_out);
  }
  if (error) {
    fwproc_load_log(kFwprocLogError, ctx,
                    "bad params (%s): \"%s\", correct format:\ndscp_{in,out}=0..63\necn_{in,out}=0..3\n", error, at);
    return nullptr;
  }
  void* mem = fwproc_alloc_static_arg(ctx, sizeof(TosModify));
  if (!mem) return nullptr;
  return &(new (mem) TosModify{{&kTosModifyEntry}, v.dscp_in, v.dscp_out, v.ecn_in, v.ecn_out})->base;
}

}  // namespace

const fwproc_class fwc_tos_modify{"tos_modify", kTosModifyHelp, create_tos_modify, nullptr, nullptr, nullptr};

}  // namespace sievedrv_mod
