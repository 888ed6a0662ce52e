// sip: admits SIP signalling by address ranges and, for an INVITE, opens dynamic filters for the call's
// signalling and its RTP media streams, whose ports come from the SDP body or from the data_port option.
#include <wire/bytes.h>

#include <cstring>
#include <iterator>
#include <new>

#include "core/drv.h"
#include "fwproc/classes.h"
#include "fwproc/legacy_common.h"
#include "fwproc/legacy_texts.h"
#include "fwproc/options.h"
#include "fwproc/sip_text.h"

namespace sievedrv_mod {

namespace {

// Both kinds of text matched here are seven bytes long: "INVITE " with its trailing space, and the
// SDP tokens "m=audio" and "m=video". A token of another length would need its own constant.
constexpr uint32_t kTokenLength = 7;
constexpr uint32_t kSipSite = 168;

// Per-filter settings, written by create_sip and read by both run functions. The loader gets a
// pointer to base and the run functions cast the instance pointer straight back to SipStatic, so
// base has to stay the first member.
struct SipStatic {
  fwproc_instance base;
  legacy_range_pair ranges;
  uint16_t session_timeout;
  uint16_t sip_port;
  uint16_t data_port;
};

// Declared ahead of its definition because the request code below stores its address in each
// dynamic argument.
extern const fwproc_entry kSipTrack;

// True when a message of this level reaches the context's log threshold, so callers can skip the
// logging call otherwise.
bool admits(const fwproc_ctx* ctx, uint32_t level) { return ctx->log_threshold <= level; }

// A media filter in slot index + 1: its incoming view takes the media port on both endpoints.
bool sip_rtp_request(fwproc_ctx* ctx, uint16_t seconds, uint16_t port, uint32_t index) {
  fwproc_replace_entry* entry = nullptr;
  auto* arg = static_cast<legacy_track_arg*>(fwproc_alloc_dynamic_arg(ctx, sizeof(legacy_track_arg), &entry));
  if (!arg) return false;
  arg->base.entry = &kSipTrack;
  arg->lifetime = seconds;
  // Slot 0 belongs to the signalling filter, so media index 0 lands in slot 1 and index 1 in slot
  // 2.
  fwproc_request_dynfilter(ctx, entry, index + 1, false);
  fwproc_dynfilter_request* r = ctx->requests[index + 1];
  // An empty slot leaves nothing to adjust and counts as success; false is kept for a failed
  // argument allocation.
  if (!r) return true;
  for (sel_range& rec : r->in_view) {
    // The low 16 bits of a port word hold the port and the top byte the protocol. Masking with
    // 0xFFFF0000 keeps the upper half, and setting both bounds to one port narrows the range to
    // that port.
    rec.lo_port = (rec.lo_port & 0xFFFF0000u) | port;
    rec.hi_port = (rec.hi_port & 0xFFFF0000u) | port;
  }
  r->timeout = seconds;
  return true;
}

uint32_t run_sip_control(void* instance, fwproc_ctx* ctx, fwproc_block* const*) {
  const auto* st = static_cast<const SipStatic*>(instance);
  pkt_selector room;
  const pkt_selector* sel = legacy_match_selector(ctx, &room);
  if (!legacy_in_ranges(st->ranges, sel, fwproc_incoming(ctx))) return legacy_unmatched(ctx);
  // This has to come before any transport header is read: a later fragment does not start with
  // one, and an ICMP error is not a SIP message. Both are accepted without opening filters.
  if (legacy_is_icmp_error(ctx) || legacy_later_fragment(ctx)) return legacy_matched(ctx);
  const pkt_desc* d = ctx->packet;
  const uint8_t* ip = d->first->ip();
  const uint32_t hl = (ip[0] & 0x0Fu) * 4u;
  const uint32_t total = wire::load_be16(ip + 2);
  const uint32_t protocol = ctx->selector->local_port >> 24;
  uint32_t th = 0;
  if (protocol == kProtoUdp) {
    th = 8;
  } else if (protocol == kProtoTcp) {
    uint8_t tcph[20];
    if (total < hl + 20 || !pkt_copy(d->first, hl, tcph, 20, 0)) {
      if (admits(ctx, kFwprocLogWarn))
        fwproc_log(kFwprocLogWarn, ctx, "[SIP]: too small control packet without 20 bytes of TCP header");
      return FWPROC_DROP;
    }
    // The upper four bits of byte 12 give the TCP header length in 32-bit words: 0x50 yields 5, so
    // 20 bytes, and 0x80 yields 32 with options. The SIP text starts after that.
    th = (tcph[12] >> 4) * 4u;
  } else {
    return FWPROC_ERROR;
  }
  // Other SIP messages, and packets too short to hold the token, are accepted here without new
  // filters.
  if (!sip_is_invite(d, hl, th, total)) return legacy_matched(ctx);
  fwproc_dynfilter_request* made = nullptr;
  fwproc_replace_entry* entry = nullptr;
  auto* arg = static_cast<legacy_track_arg*>(fwproc_alloc_dynamic_arg(ctx, sizeof(legacy_track_arg), &entry));
  if (!arg) return FWPROC_ERROR;
  arg->base.entry = &kSipTrack;
  arg->lifetime = st->session_timeout;
  // Signalling filter for the call, in slot 0. Its timeout can be set only if the slot was
  // actually filled.
  fwproc_request_dynfilter(ctx, entry, 0, true);
  if ((made = ctx->requests[0])) made->timeout = st->session_timeout;
  bool ok = true;
  if (st->data_port == 0) {
    uint16_t audio = 0, video = 0;
    const bool has_audio = sdp_find_media_port("m=audio", d, hl, th, total, &audio);
    if (has_audio) ok = sip_rtp_request(ctx, st->session_timeout, audio, 0);
    // Video is skipped when it shares the audio port, since that filter is already requested, or
    // when its port is 0 and there is no audio. Audio 4000 with video 4002 fills slots 1 and 2;
    // video alone takes slot 1.
    if (ok && sdp_find_media_port("m=video", d, hl, th, total, &video) && video != (has_audio ? audio : 0))
      ok = sip_rtp_request(ctx, st->session_timeout, video, has_audio ? 1 : 0);
  } else {
    // A configured data_port replaces the SDP search, giving one media filter whatever the body
    // says.
    ok = sip_rtp_request(ctx, st->session_timeout, st->data_port, 0);
  }
  if (!ok) return FWPROC_ERROR;
  return legacy_matched(ctx);
}

uint32_t run_sip_drop(void* instance, fwproc_ctx* ctx, fwproc_block* const*) {
  const auto* st = static_cast<const SipStatic*>(instance);
  pkt_selector room;
  const pkt_selector* sel = legacy_match_selector(ctx, &room);
  return legacy_in_ranges(st->ranges, sel, fwproc_incoming(ctx)) ? FWPROC_DROP : legacy_unmatched(ctx);
}

const fwproc_entry kSipTrack{legacy_track_run, legacy_release, nullptr, "sip:track_ip", 0x0};
const fwproc_entry kSipDrop{run_sip_drop, legacy_release, nullptr, "sip:drop", 0x0};
const fwproc_entry kSipControl{run_sip_control, legacy_release, nullptr, "sip:control", 0x39};

fwproc_instance* create_sip(fwproc_load_ctx* ctx, const char* options, RangeSelector*, RangeSelector*) {
  // The parsing below picks values by position, so t[5] is session_timeout and t[8] is sip_proto.
  // Reordering this table means renumbering those uses.
  fwproc_option t[] = {{"pass"},     {"ip_src1"},   {"ip_src2"},  {"ip_dst1"}, {"ip_dst2"}, {"session_timeout"},
                       {"sip_port"}, {"data_port"}, {"sip_proto"}};
  char err[kSelErrorSize];
  int pass = 1;
  uint16_t timeout = 120, sip_port = 5060, data_port = 0;
  uint8_t sip_proto = 0;
  legacy_range_pair ranges;
  // Each later step runs only while error is null, so the first failure is the one logged, and the
  // defaults above stand for options that are left out.
  const char* error = legacy_split(ctx, options, t, std::size(t));
  if (!error) error = legacy_parse_bool(t[0].value, "pass", 1, &pass, err);
  if (!error) {
    legacy_range_values v;
    v.ip_src1 = t[1].value, v.ip_src2 = t[2].value, v.ip_dst1 = t[3].value, v.ip_dst2 = t[4].value;
    error = legacy_parse_ranges(v, &ranges);
  }
  if (!error) error = legacy_parse_timeout(t[5].value, &timeout);
  if (!error && t[6].value && !fwproc_parse_port(t[6].value, &sip_port)) error = "failed to parse sip_port value";
  if (!error && t[8].value) {
    if (!fwproc_parse_u8(t[8].value, &sip_proto))
      error = "failed to parse sip_proto value";
    else if (sip_proto != kProtoTcp && sip_proto != kProtoUdp)
      error = "invalid sip_proto value";
  }
  if (!error && t[7].value && !fwproc_parse_port(t[7].value, &data_port)) error = "failed to parse data_port value";
  if (error) {
    fwproc_load_log(kFwprocLogError, ctx, FWPROC_SIP_BAD_PARAMS, error, options);
    return nullptr;
  }
  // Port words compared whole: from protocol 0 with the SIP port to protocol 255, so every protocol between
  // lies inside whatever its ports.
  ranges.src.lo_port = sip_port;
  ranges.src.hi_port = 0xFF000000u | (sip_proto == kProtoUdp ? sip_port : 0xFFFFu);
  ranges.dst.lo_port = 0;
  ranges.dst.hi_port = 0xFF00FFFFu;
  void* mem = fwproc_alloc_static_arg(ctx, sizeof(SipStatic));
  if (!mem) return nullptr;
  auto* p = new (mem) SipStatic{};
  // Both entries share the same static layout; the drop variant reads just the ranges from it.
  p->base.entry = pass ? &kSipControl : &kSipDrop;
  p->ranges = ranges;
  p->session_timeout = timeout;
  p->sip_port = sip_port;
  p->data_port = data_port;
  return &p->base;
}

}  // namespace

bool sip_is_invite(const pkt_desc* d, uint32_t hl, uint32_t th, uint32_t total) {
  char head[kTokenLength];
  const uint32_t off = hl + th;
  // The length test comes first so that the seven bytes lie within the IP datagram. With a 20-byte
  // IP header and 8 bytes of UDP, total must be at least 35.
  if (!d || !d->first || total < off + kTokenLength) return false;
  return pkt_copy(d->first, off, head, kTokenLength, 0) && std::memcmp(head, "INVITE ", kTokenLength) == 0;
}

bool sdp_find_media_port(const char* token, const pkt_desc* d, uint32_t hl, uint32_t th, uint32_t total,
                         uint16_t* port) {
  const uint32_t off = hl + th;
  // Also keeps the subtraction below from wrapping around when the headers fill the whole
  // datagram.
  if (!d || !d->first || total <= off) return false;
  const uint32_t len = total - off;
  // The text is copied into one contiguous buffer, with an extra byte for the terminator that
  // bounds the port parsing.
  auto* body = static_cast<char*>(drv_alloc_tagged(len + 1, kSipSite));
  if (!body) return false;
  bool found = false;
  if (pkt_copy(d->first, off, body, len, 0)) {
    body[len] = '\0';
    for (uint32_t p = 0; p + kTokenLength <= len; ++p) {
      if (std::memcmp(body + p, token, kTokenLength) != 0) continue;
      // The port digits start 8 bytes after the match, past the token and one separator: in
      // "m=audio 4000 RTP/AVP" parsing begins at the 4. Thirteen bytes must remain, enough for
      // five digits, and a match at offset 0 is refused. The first match decides, even if its port
      // does not parse.
      found = p >= 1 && p + 13 <= len && fwproc_parse_port(body + p + 8, port) != nullptr;
      break;
    }
  }
  kapi::pool_free(body);
  return found;
}

const fwproc_class fwc_sip{"sip", FWPROC_SIP_HELP, create_sip, nullptr, nullptr, nullptr};

}  // namespace sievedrv_mod
