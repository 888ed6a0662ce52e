#include "ipsec/xform.h"

#include <wire/bytes.h>
#include <kernel/kapi.h>

#include <algorithm>
#include <cstring>
#include <new>

#include "core/cksum.h"
#include "core/drv.h"

namespace sievedrv_mod {

namespace {

constexpr uint32_t kSiteWork = 712;

// The header takes its new length and protocol.
void set_ip(uint8_t* ip, uint32_t total, uint8_t proto, bool offload) {
  const uint16_t old_len = wire::load_be16(ip + 2);
  const uint16_t old_word = wire::load_be16(ip + 8);  // TTL and protocol
  wire::store_be16(ip + 2, uint16_t(total));
  ip[9] = proto;
  if (offload) return;
  ip_cksum_update(ip, old_len, uint16_t(total));
  ip_cksum_update(ip, old_word, wire::load_be16(ip + 8));
}

bool esn(const xf_sa* sa) { return (sa->flags & kSaSeqMask) == kSaSeqEsn; }
bool has_seq(const xf_sa* sa) { return (sa->flags & kSaSeqMask) != 0; }
bool concurrent(const xf_sa* sa) { return sa->flags & kSaConcurrent; }
uint32_t arrangement(const xf_sa* sa) { return sa->flags >> kSaArrangementShift; }

enum class Acct { ok, soft, hard };

// Counts n bytes against the SA's byte limits.
Acct account(xf_sa* sa, uint64_t n) {
  const uint64_t now = sa->bytes.fetch_add(n) + n;
  if (!(sa->flags & kSaByteLimits)) return Acct::ok;
  if (now > sa->hard_bytes) {
    sa->bytes.fetch_sub(n);
    return Acct::hard;
  }
  return now >= sa->soft_bytes ? Acct::soft : Acct::ok;
}

// The cipher's packet limit (its record's use limit; 0 for none) against the SA's packet count.
Acct packet_limit(xf_sa* sa, const zpm_instance* ctx) {
  const uint64_t count = sa->packets.fetch_add(1) + 1;
  const uint32_t limit = ctx ? ctx->base.Alg.UseLimit : 0;
  if (!limit) return Acct::ok;
  if (count > limit) return Acct::hard;
  return count > limit / 2 ? Acct::soft : Acct::ok;
}

enum class Seq { ok, soft, hard };

uint64_t seq_hard(const xf_sa* sa) { return esn(sa) ? kSeqHard64 : kSeqHard32; }

// Raises the outbound sequence number by up to n at once (fewer up to the hard limit); the first number taken goes
// to *first. A refused step leaves it as it was.
uint32_t take_seq(xf_sa* sa, uint32_t n, uint64_t* first) {
  const bool limited = has_seq(sa);
  const uint64_t hard = seq_hard(sa);
  uint64_t cur = sa->seq.load();
  for (;;) {
    const uint64_t room = !limited ? n : cur < hard ? hard - cur : 0;
    const uint32_t got = uint32_t(std::min<uint64_t>(n, room));
    if (got == 0) return 0;
    if (sa->seq.compare_exchange_weak(cur, cur + got)) {
      *first = cur + 1;
      return got;
    }
  }
}

// The next outbound sequence number: one taken before when `seqs` has any left, else a step of the SA.
Seq step_seq(xf_sa* sa, xf_seq_block* seqs, uint64_t* out) {
  if (seqs && seqs->left) {
    *out = seqs->next++;
    --seqs->left;
  } else if (take_seq(sa, 1, out) == 0) {
    return Seq::hard;
  }
  const uint64_t soft = esn(sa) ? kSeqSoft64 : kSeqSoft32;
  return has_seq(sa) && *out >= soft ? Seq::soft : Seq::ok;
}

// The window check before the ICV; with concurrent use under the window's mutex.
bool replay_seen(xf_sa* sa, uint32_t s, uint64_t* seq64, xf_report* report) {
  bool seen;
  if (concurrent(sa)) {
    std::lock_guard<std::mutex> lock(sa->window->mu);
    seen = replay_check(sa->window, s, esn(sa), seq64);
  } else {
    seen = replay_check(sa->window, s, esn(sa), seq64);
  }
  if (seen && report) {
    report->seq = s;
    report->top = uint32_t(*seq64);
  }
  return seen;
}

// The window update after the ICV; false when the re-check finds a replay.
bool replay_commit(xf_sa* sa, uint64_t seq64, xf_report* report) {
  if (concurrent(sa)) {
    if (replay_check_update(sa->window, seq64, esn(sa))) return true;
    if (report) {
      report->seq = uint32_t(seq64);
      report->top = sa->window->top;
    }
    return false;
  }
  replay_update(sa->window, uint32_t(seq64));
  return true;
}

int32_t call_forward(zpm_instance* inst, const void* a, uint32_t b, void* c, uint32_t* d, const void* e) {
  return zpm_forward(inst, a, b, c, d, e);
}

// --- AH ---------------------------------------------------------------------------------------------------------

struct AhOption {
  uint8_t type;
  bool mutable_;
};
constexpr AhOption kAhOptions[22] = {{0, false},   {1, false},  {130, false}, {131, true}, {68, true},  {133, false},
                                     {134, false}, {7, true},   {136, true},  {137, true}, {10, true},  {11, true},
                                     {12, true},   {205, true}, {142, true},  {15, true},  {144, true}, {145, true},
                                     {82, true},   {147, true}, {148, false}, {149, false}};

// Zeroes the mutable fields of the header in place (the caller keeps a copy); false for a bad option.
bool ah_mute_header(uint8_t* ip, uint32_t hl) {
  ip[1] = 0;                     // TOS
  wire::store_be16(ip + 6, 0);   // flags and fragment offset
  ip[8] = 0;                     // TTL
  wire::store_be16(ip + 10, 0);  // checksum
  uint32_t at = 20;
  while (at < hl) {
    const uint8_t type = ip[at];
    const uint8_t number = type & 0x1F;
    if (number < 22 && kAhOptions[number].type != type) return false;
    if (type == 0) {  // end of options: the rest is padding
      break;
    }
    if (type == 1) {
      ++at;
      continue;
    }
    if (at + 1 >= hl) return false;
    const uint8_t len = ip[at + 1];
    if (len < 2 || at + len > hl) return false;
    if (number >= 22 || kAhOptions[number].mutable_) std::memset(ip + at, 0, len);
    at += len;
  }
  return true;
}

int ah_out(xf_sa* sa, pkt_seg** pkt, uint32_t offset, xf_report* report, bool offload, xf_seq_block* seqs) {
  uint64_t seq = 0;
  const Seq s = step_seq(sa, seqs, &seq);
  if (s == Seq::hard) return kXfHardSeq;
  uint8_t* ip = (*pkt)->ip();
  const uint32_t hl = (ip[0] & 15) * 4u;
  const uint32_t total = wire::load_be16(ip + 2);
  const uint32_t ah_len = sa->icv_len + 12u;
  const uint8_t next = ip[9];
  const bool e = esn(sa);
  ip = pkt_make_room(pkt, hl, int32_t(offset + ah_len), e ? 4 : 0, offload);
  if (!ip) return kXfNoBuffer;
  const uint32_t new_total = total + offset + ah_len;
  uint8_t* ah = ip + hl + offset;
  ah[0] = next;
  ah[1] = uint8_t(ah_len / 4 - 2);
  wire::store_be16(ah + 2, 0);
  wire::store_be32(ah + 4, sa->spi);
  wire::store_be32(ah + 8, uint32_t(seq));
  std::memset(ah + 12, 0, sa->icv_len);
  const Acct acct = account(sa, new_total + (e ? 4 : 0));
  if (acct == Acct::hard) return kXfHardTraffic;
  if (e) wire::store_be32(ip + new_total, uint32_t(seq >> 32));
  set_ip(ip, new_total, 51, offload);
  uint8_t saved[60];
  std::memcpy(saved, ip, hl);
  int rc = kXfOk;
  if (!ah_mute_header(ip, hl)) {
    if (report) report->status = 101;
    rc = kXfIcv;
  } else {
    uint32_t icv_len = sa->icv_len;
    const int32_t st = call_forward(sa->auth, ip, new_total + (e ? 4 : 0), ah + 12, &icv_len, nullptr);
    if (st != ZP_OK) {
      if (report) report->status = 103;
      rc = kXfIcv;
    }
  }
  std::memcpy(ip, saved, hl);
  if (e) pkt_trim(*pkt, new_total);
  if (rc != kXfOk) return rc;
  if (s == Seq::soft) return kXfSoftSeq;
  return acct == Acct::soft ? kXfSoftTraffic : kXfOk;
}

int ah_in(xf_sa* sa, pkt_seg** pkt, uint32_t offset, xf_report* report, bool offload) {
  uint8_t* ip = pkt_make_room(pkt, 0, 0, 0, offload);
  if (!ip) return kXfNoBuffer;
  const uint32_t hl = (ip[0] & 15) * 4u;
  const uint32_t total = wire::load_be16(ip + 2);
  const uint32_t ah_len = sa->icv_len + 12u;
  if (total > (*pkt)->ip_len || total < hl + offset + ah_len) return kXfShort;
  uint8_t* ah = ip + hl + offset;
  if (ah[1] * 4u + 8 != ah_len) return kXfAhLength;
  uint64_t seq64 = wire::load_be32(ah + 8);
  if (sa->window && replay_seen(sa, wire::load_be32(ah + 8), &seq64, report)) return kXfReplay;
  const bool e = esn(sa);
  if (e) {
    ip = pkt_make_room(pkt, total, 0, 4, offload);
    if (!ip) return kXfNoBuffer;
    ah = ip + hl + offset;
    wire::store_be32(ip + total, uint32_t(seq64 >> 32));
  }
  uint8_t saved[60];
  uint8_t icv[32];
  std::memcpy(saved, ip, hl);
  std::memcpy(icv, ah + 12, sa->icv_len);
  std::memset(ah + 12, 0, sa->icv_len);
  int rc = kXfOk;
  if (!ah_mute_header(ip, hl)) {
    if (report) report->status = 101;
    rc = kXfIcv;
  } else {
    uint32_t icv_len = sa->icv_len;
    const int32_t st = call_forward(sa->auth, ip, total + (e ? 4 : 0), nullptr, &icv_len, icv);
    if (st == ZP_ERR_NOT_EQUAL) {
      rc = kXfStatus15;
    } else if (st == ZP_ERR_WEAK_KEY) {
      rc = kXfStatus8;
    } else if (st != ZP_OK) {
      if (report) report->status = 103;
      rc = kXfIcv;
    }
  }
  std::memcpy(ip, saved, hl);
  std::memcpy(ah + 12, icv, sa->icv_len);
  if (rc != kXfOk) return rc;
  // Counted only once the ICV verified: forged packets must not push the SA to its limits.
  const Acct acct = account(sa, total + (e ? 4 : 0));
  if (acct == Acct::hard) return kXfHardTraffic;
  if (sa->window && !replay_commit(sa, seq64, report)) return kXfReplay;
  const uint8_t next = ah[0];
  const uint32_t cut = offset + ah_len;
  std::memmove(ip + hl, ip + hl + cut, total - hl - cut);
  const uint32_t new_total = total - cut;
  pkt_trim(*pkt, new_total);
  set_ip(ip, new_total, next, offload);
  return acct == Acct::soft ? kXfSoftTraffic : kXfOk;
}

// --- ESP --------------------------------------------------------------------------------------------------------

uint32_t esp_padded(const xf_sa* sa, uint32_t p) {
  const uint32_t b = sa->block;
  return (p + 2 + b - 1) / b * b;
}

int esp_out(xf_sa* sa, pkt_seg** pkt, uint32_t offset, xf_report* report, uint32_t cpu, bool offload,
            xf_seq_block* seqs) {
  uint64_t seq = 0;
  const Seq s = step_seq(sa, seqs, &seq);
  if (s == Seq::hard) return kXfHardSeq;
  uint8_t* ip = (*pkt)->ip();
  const uint32_t hl = (ip[0] & 15) * 4u;
  const uint32_t total = wire::load_be16(ip + 2);
  const uint8_t next = ip[9];
  const uint32_t payload = total - hl;
  const uint32_t tfc = (sa->flags & kSaTfc) && total < 800 ? 800 - total : 0;
  const uint32_t p = payload + tfc;
  const uint32_t padded = esp_padded(sa, p);
  const uint32_t pad = padded - p - 2;
  const uint32_t front = offset + 8 + sa->iv_len;
  ip = pkt_make_room(pkt, hl, int32_t(front), int32_t(tfc + pad + 2 + sa->icv_len), offload);
  if (!ip) return kXfNoBuffer;
  Acct acct = account(sa, padded);
  if (acct == Acct::hard) return kXfHardTraffic;
  const Acct limit = packet_limit(sa, sa->cipher);
  if (limit == Acct::hard) return kXfHardTraffic;
  if (limit == Acct::soft) acct = Acct::soft;
  uint8_t* esp = ip + hl + offset;
  uint8_t* body = esp + 8 + sa->iv_len;
  wire::store_be32(esp, sa->spi);
  wire::store_be32(esp + 4, uint32_t(seq));
  std::memset(body + payload, 0, tfc);
  for (uint32_t i = 0; i < pad; ++i) body[p + i] = uint8_t(i + 1);
  body[p + pad] = uint8_t(pad);
  body[p + pad + 1] = next;
  uint8_t* icv = body + padded;

  const uint32_t arr = arrangement(sa);
  const bool e = esn(sa);
  ZpmEspSpan span{esp, 8u + sa->iv_len + padded, icv, sa->icv_len, 0, uint32_t(seq)};
  int32_t st;
  if (arr == 0) {
    span.Icv = nullptr;
    span.IcvLength = 0;
    uint32_t ctrl = zpm_esp_control(cpu, 0, false, 8 + sa->iv_len);
    st = zpm_forward(sa->cipher, &span, kZpmEspEncrypt, nullptr, &ctrl, nullptr);
  } else if (arr == 2) {
    // ESN: the high half stands where the ICV goes, at the end of the span as its unencrypted tail, so the MAC
    // covers it; the ICV then takes its place.
    if (e) {
      wire::store_be32(icv, uint32_t(seq >> 32));
      span.Length += 4;
    }
    uint32_t ctrl = zpm_esp_control(cpu, sa->icv_len, e, 8 + sa->iv_len);
    st = zpm_forward(sa->cipher, &span, kZpmEspWithMac, &sa->auth->base, &ctrl, nullptr);
  } else if (e) {
    // The associated data are SPI, the high and the low half: the SPI moves 4 bytes forward for the call.
    uint8_t before[4];
    std::memcpy(before, esp - 4, 4);
    wire::store_be32(esp - 4, sa->spi);
    wire::store_be32(esp, uint32_t(seq >> 32));
    span.Start = esp - 4;
    span.Length += 4;
    uint32_t ctrl = zpm_esp_control(cpu, sa->icv_len, false, 12 + sa->iv_len);
    st = zpm_forward(sa->cipher, &span, kZpmEspCombined, nullptr, &ctrl, nullptr);
    std::memcpy(esp - 4, before, 4);
    wire::store_be32(esp, sa->spi);
  } else {
    uint32_t ctrl = zpm_esp_control(cpu, sa->icv_len, false, 8 + sa->iv_len);
    st = zpm_forward(sa->cipher, &span, kZpmEspCombined, nullptr, &ctrl, nullptr);
  }
  if (st != ZP_OK) {
    if (report) report->status = uint32_t(st);
    return kXfIcv;
  }
  set_ip(ip, total + front + tfc + pad + 2 + sa->icv_len, 50, offload);
  if (s == Seq::soft) return kXfSoftSeq;
  return acct == Acct::soft ? kXfSoftTraffic : kXfOk;
}

int esp_in(xf_sa* sa, pkt_seg** pkt, uint32_t offset, xf_report* report, uint32_t cpu, bool offload) {
  uint8_t* ip = pkt_make_room(pkt, 0, 0, 0, offload);
  if (!ip) return kXfNoBuffer;
  const uint32_t hl = (ip[0] & 15) * 4u;
  const uint32_t total = wire::load_be16(ip + 2);
  const uint32_t b = sa->block;
  const uint32_t arr = arrangement(sa);
  const uint32_t icv_len = arr == 0 ? 0 : sa->icv_len;
  // The IV and one block of body: the largest multiple of b not above iv_len + 1 + b. The body is then at least
  // 2 bytes (the pad length and next header read below), and a one-block body (an empty UDP datagram over CBC)
  // passes.
  const uint64_t least = uint64_t(hl) + offset + icv_len + 8 + (sa->iv_len + 1u + b) / b * b;
  if (total > (*pkt)->ip_len || total < least) return kXfShort;
  uint8_t* esp = ip + hl + offset;
  const uint32_t esp_len = total - hl - offset;
  const uint32_t s = wire::load_be32(esp + 4);
  uint64_t seq64 = s;
  if (sa->window && replay_seen(sa, s, &seq64, report)) return kXfReplay;
  const bool e = esn(sa);
  uint8_t* icv = esp + esp_len - icv_len;
  ZpmEspSpan span{esp, esp_len - icv_len, icv, icv_len, 0, 0};
  int32_t st;
  if (arr == 1 || arr == 3) {
    if (e) {
      uint8_t before[4];
      std::memcpy(before, esp - 4, 4);
      std::memmove(esp - 4, esp, 4);
      wire::store_be32(esp, uint32_t(seq64 >> 32));
      span.Start = esp - 4;
      span.Length += 4;
      uint32_t ctrl = zpm_esp_control(cpu, icv_len, false, 12 + sa->iv_len);
      st = zpm_backward(sa->cipher, &span, kZpmEspCombined, nullptr, &ctrl, nullptr);
      std::memmove(esp, esp - 4, 4);
      std::memcpy(esp - 4, before, 4);
    } else {
      uint32_t ctrl = zpm_esp_control(cpu, icv_len, false, 8 + sa->iv_len);
      st = zpm_backward(sa->cipher, &span, kZpmEspCombined, nullptr, &ctrl, nullptr);
    }
  } else {
    uint8_t aside[32];
    const bool esn_at_icv = e && arr == 2;
    if (esn_at_icv) {
      std::memcpy(aside, icv, icv_len);
      wire::store_be32(icv, uint32_t(seq64 >> 32));
      span.Icv = aside;
      span.Length += 4;
    }
    if (arr == 0) {
      span.Icv = nullptr;
      span.IcvLength = 0;
    }
    uint32_t ctrl = zpm_esp_control(cpu, icv_len, esn_at_icv, 8 + sa->iv_len);
    st = zpm_backward(sa->cipher, &span, kZpmEspCombined, arr == 2 ? &sa->auth->base : nullptr, &ctrl, nullptr);
    // The received ICV goes back in place, so a refused packet leaves as it came.
    if (esn_at_icv) std::memcpy(icv, aside, icv_len);
  }
  if (st != ZP_OK) {
    if (report) report->status = uint32_t(st);
    if (st == ZP_ERR_NOT_EQUAL) return kXfStatus15;
    if (st == ZP_ERR_WEAK_KEY && (arr == 0 || arr == 2)) return kXfStatus8;
    return kXfIcv;
  }
  // RFC 4303 padding: n bytes 1..n before the pad length, all after the IV.
  const uint32_t body_len = esp_len - icv_len - 8 - sa->iv_len;
  uint8_t* body = esp + 8 + sa->iv_len;
  const uint32_t n = body[body_len - 2];
  if (n + 2 > body_len) return kXfShort;
  for (uint32_t i = 0; i < n; ++i)
    if (body[body_len - 2 - n + i] != uint8_t(i + 1)) return kXfShort;
  // Counted only once the ICV verified.
  Acct acct = account(sa, body_len);
  if (acct == Acct::hard) return kXfHardTraffic;
  const Acct limit = packet_limit(sa, sa->cipher);
  if (limit == Acct::hard) return kXfHardTraffic;
  if (limit == Acct::soft) acct = Acct::soft;
  if (sa->window && !replay_commit(sa, seq64, report)) return kXfReplay;
  const uint8_t next = body[body_len - 1];
  const uint32_t inner = body_len - 2 - n;
  std::memmove(ip + hl, body, inner);
  pkt_trim(*pkt, hl + inner);
  set_ip(ip, hl + inner, next, offload);
  return acct == Acct::soft ? kXfSoftTraffic : kXfOk;
}

// --- IPcomp -----------------------------------------------------------------------------------------------------

xf_work* work_of(xf_sa* sa, uint32_t cpu) {
  if (!sa->work || sa->work_count == 0) return nullptr;
  return &sa->work[sa->work_count == 1 ? 0 : (cpu & 255) % sa->work_count];
}

bool grow_work(xf_work* w, uint32_t len) {
  if (w->len >= len) return true;
  auto* buf = static_cast<uint8_t*>(drv_alloc_tagged(len, kSiteWork));
  if (!buf) return false;
  if (w->buf) kapi::pool_free(w->buf);
  w->buf = buf;
  w->len = len;
  return true;
}

int ipcomp_out(xf_sa* sa, pkt_seg** pkt, uint32_t cpu, bool offload) {
  uint8_t* ip = pkt_make_room(pkt, 0, 0, 0, offload);
  if (!ip) return kXfNoBuffer;
  const uint32_t hl = (ip[0] & 15) * 4u;
  const uint32_t total = wire::load_be16(ip + 2);
  if (total > (*pkt)->ip_len || total < hl) return kXfShort;
  const uint32_t payload = total - hl;
  if (payload < 4) return kXfOk;
  sa->bytes.fetch_add(payload);
  xf_work* w = work_of(sa, cpu);
  if (!w || !grow_work(w, std::max<uint32_t>(payload - 4, 1))) return kXfNoBuffer;
  uint32_t out_len = payload - 4;
  const int32_t st = zpm_forward(sa->comp, ip + hl, payload, w->buf, &out_len, &cpu);
  // Sent as it is when compression failed or saved nothing (RFC 3173, 2.2).
  if (st != ZP_OK || out_len + 4 >= payload) return kXfOk;
  uint8_t* hdr = ip + hl;
  const uint8_t next = ip[9];
  hdr[0] = next;
  hdr[1] = 0;
  wire::store_be16(hdr + 2, uint16_t(sa->spi));
  std::memcpy(hdr + 4, w->buf, out_len);
  const uint32_t new_total = hl + 4 + out_len;
  pkt_trim(*pkt, new_total);
  set_ip(ip, new_total, 108, offload);
  sa->comp_packets.fetch_add(1);
  sa->comp_bytes_before.fetch_add(payload);
  sa->comp_bytes_after.fetch_add(out_len + 4);
  return kXfOk;
}

int ipcomp_in(xf_sa* sa, pkt_seg** pkt, uint32_t offset, uint32_t cpu, bool offload) {
  uint8_t* ip = pkt_make_room(pkt, 0, 0, 0, offload);
  if (!ip) return kXfNoBuffer;
  const uint32_t hl = (ip[0] & 15) * 4u;
  const uint32_t total = wire::load_be16(ip + 2);
  if (total > (*pkt)->ip_len || total < hl + offset + 4) return kXfShort;
  const uint32_t payload = total - hl - offset;
  sa->bytes.fetch_add(payload);
  xf_work* w = work_of(sa, cpu);
  if (!w) return kXfNoBuffer;
  uint8_t* data = ip + hl + offset + 4;
  const uint32_t in_len = payload - 4;
  uint32_t room = std::max<uint32_t>(w->len, std::min<uint32_t>(2 * in_len + 64, kIpcompMaxOutput));
  for (;;) {
    if (!grow_work(w, room)) return kXfNoBuffer;
    uint32_t out_len = w->len;
    const int32_t st = zpm_backward(sa->comp, data, in_len, w->buf, &out_len, &cpu);
    if (st == ZP_OK) {
      room = out_len;
      break;
    }
    // A bomb stops here: nothing may decompress past what one IPv4 datagram holds.
    if (st != ZP_ERR_BUFFER_TOO_SMALL || w->len >= kIpcompMaxOutput) return kXfNoBuffer;
    room = std::min<uint32_t>(std::max<uint32_t>(out_len, w->len + 1), kIpcompMaxOutput);
  }
  const uint32_t out_len = room;
  if (out_len <= in_len || hl + out_len > 65535) return kXfNoBuffer;
  const uint8_t next = ip[hl + offset];
  // The output replaces the IPcomp header too, so it may be up to 3 bytes shorter than what it replaces: the
  // packet only ever grows here, and the trim below cuts it to its new length.
  const int32_t grow = int32_t(out_len) - int32_t(payload);
  if (grow > 0) {
    ip = pkt_make_room(pkt, total, 0, grow, offload);
    if (!ip) return kXfNoBuffer;
  }
  std::memcpy(ip + hl, w->buf, out_len);
  pkt_trim(*pkt, hl + out_len);
  set_ip(ip, hl + out_len, next, offload);
  sa->decomp_bytes.fetch_add(total);
  return kXfOk;
}

}  // namespace

bool xf_init(xf_sa* sa) {
  sa->seq = 0;
  sa->bytes = 0;
  sa->packets = 0;
  switch (sa->proto) {
    case kProtoAh:
      if (sa->icv_len > 32 || !sa->auth) return false;
      sa->flags = (sa->flags & ~kSaConcurrent) | ((sa->auth->base.Alg.Flags & kZpmMulticore) ? kSaConcurrent : 0);
      break;
    case kProtoEsp: {
      if (sa->iv_len % 4 || !sa->cipher) return false;
      const uint32_t arr = arrangement(sa);
      if (arr == 2 && (!sa->auth || sa->icv_len > 32 || (esn(sa) && sa->icv_len < 4))) return false;
      if (arr != 0 && arr != 2 && (sa->icv_len == 0 || sa->icv_len > 32)) return false;
      uint32_t b = sa->block ? sa->block : 4;
      while (b % 4) b *= 2;
      if (b > 255) return false;
      sa->block = uint16_t(b);
      const bool cipher_mc = sa->cipher->base.Alg.Flags & kZpmMulticore;
      const bool auth_mc = arr != 2 || (sa->auth->base.Alg.Flags & kZpmMulticore);
      sa->flags = (sa->flags & ~kSaConcurrent) | (cipher_mc && auth_mc ? kSaConcurrent : 0);
      break;
    }
    case kProtoIpcomp: {
      if (!sa->comp) return false;
      sa->flags = (sa->flags & ~kSaConcurrent) | ((sa->comp->base.Alg.Flags & kZpmMulticore) ? kSaConcurrent : 0);
      // Workers applying the SA at once each need their own buffer.
      sa->work_count = concurrent(sa) ? std::clamp<uint32_t>(kapi::active_processors(), 1, 256) : 1;
      sa->work = static_cast<xf_work*>(drv_alloc_tagged(sizeof(xf_work) * sa->work_count, kSiteWork));
      if (!sa->work) return false;
      std::memset(sa->work, 0, sizeof(xf_work) * sa->work_count);
      return true;
    }
    default:
      return false;
  }
  return true;
}

void xf_release(xf_sa* sa) {
  for (zpm_instance** inst : {&sa->cipher, &sa->auth, &sa->comp}) {
    if (*inst) zpm_close_taken(*inst);
    *inst = nullptr;
  }
  if (sa->work) {
    for (uint32_t i = 0; i < sa->work_count; ++i)
      if (sa->work[i].buf) kapi::pool_free(sa->work[i].buf);
    kapi::pool_free(sa->work);
    sa->work = nullptr;
  }
}

void xf_seq_take(xf_sa* sa, uint32_t n, xf_seq_block* block) {
  block->left = 0;
  if (xf_takes_seq(sa) && n) block->left = take_seq(sa, n, &block->next);
}

int xf_apply_out(xf_sa* sa, pkt_seg** pkt, uint32_t offset, xf_report* report, uint32_t cpu, bool offload,
                 xf_seq_block* seqs) {
  if (!pkt || !*pkt || (*pkt)->ip_len < 20) return kXfShort;
  if (!pkt_make_room(pkt, 0, 0, 0, offload)) return kXfNoBuffer;
  const uint8_t* ip = (*pkt)->ip();
  const uint32_t hl = (ip[0] & 15) * 4u;
  if (hl < 20 || wire::load_be16(ip + 2) < hl || wire::load_be16(ip + 2) > (*pkt)->ip_len) return kXfShort;
  switch (sa->proto) {
    case kProtoAh:
      return ah_out(sa, pkt, offset, report, offload, seqs);
    case kProtoEsp:
      return esp_out(sa, pkt, offset, report, cpu, offload, seqs);
    default:
      return ipcomp_out(sa, pkt, cpu, offload);
  }
}

int xf_apply_in(xf_sa* sa, pkt_seg** pkt, uint32_t offset, xf_report* report, uint32_t cpu, bool offload) {
  if (!pkt || !*pkt || (*pkt)->ip_len < 20) return kXfShort;
  if (!pkt_make_room(pkt, 0, 0, 0, offload)) return kXfNoBuffer;
  const uint8_t* ip = (*pkt)->ip();
  const uint32_t hl = (ip[0] & 15) * 4u;
  if (hl < 20 || wire::load_be16(ip + 2) < hl || wire::load_be16(ip + 2) > (*pkt)->ip_len) return kXfShort;
  switch (sa->proto) {
    case kProtoAh:
      return ah_in(sa, pkt, offset, report, offload);
    case kProtoEsp:
      return esp_in(sa, pkt, offset, report, cpu, offload);
    default:
      return ipcomp_in(sa, pkt, offset, cpu, offload);
  }
}

uint32_t xf_grown_size(const xf_sa* sa, uint32_t n, uint32_t e) {
  switch (sa->proto) {
    case kProtoAh:
      return n + sa->icv_len + 12;
    case kProtoEsp:
      return e + 8 + sa->iv_len + esp_padded(sa, n) + sa->icv_len;
    default:
      return n;
  }
}

}  // namespace sievedrv_mod
