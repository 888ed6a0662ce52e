// IPcomp of a Child SA by IPCOMP_SUPPORTED notifications: offers, the single answer, their intake and the choice.
#include "ike2_child_ipcomp.h"

#include <ike/alg_vocab.h>
#include <ike/bindings.h>
#include <ike/in_message.h>
#include <ikev2/payloads/ike2_notify.h>
#include <ikev2/payloads/ike2_sa_payload.h>

#include <algorithm>
#include <cstring>

namespace {

// The SA database's CPI allocator (AH 0, ESP 1, IPcomp 2).
inline constexpr uint32_t kCpiKind = IKE2_CHILD_IPCOMP;

Ike2ChildSaRecord& record_of(Ike2ExchangeCreateSa& x) { return x.install.records[IKE2_CHILD_IPCOMP]; }

bool data_of(IkeAlgId alg, uint32_t cpi, Ike2IpcompData& out) {
  const uint32_t id = ike_alg_to_iana(IKE_TRANSFORM_IPCOMP, alg, false);
  if (id > 0xFF) return false;
  // The CPI's two bytes are kept as they travel.
  std::memcpy(out.data(), &cpi, 2);
  out[2] = static_cast<uint8_t>(id);
  return true;
}

void ignored(const Ike2IpcompLog& log, const std::string& why) {
  if (log)
    log(IKE2_MSG_NOTIFY_IGNORED,
        "IKE\tWhile parsing Notification Payload of type IPCOMP_SUPPORTED: " + why + " Payload ignored");
}

}  // namespace

std::vector<IkeAlgId> ike2_ipcomp_compressors(const IkeSaSingleProposal& own) {
  std::vector<IkeAlgId> out;
  for (uint32_t k = 0; k < own.proposalCount(SA_PROTO_IPCOMP); ++k) {
    for (uint32_t n = 0; n < own.count(SA_PROTO_IPCOMP, SLOT_IPCOMP_VALUES, k); ++n) {
      const IkeAlgId alg = own.get(SA_PROTO_IPCOMP, SLOT_IPCOMP_VALUES, k, n);
      if (alg != 0 && std::find(out.begin(), out.end(), alg) == out.end()) out.push_back(alg);
    }
  }
  return out;
}

bool ike2_ipcomp_offer(Ike2ExchangeCreateSa& x, const IkeSaSingleProposal& own, std::vector<Ike2IpcompData>& out) {
  out.clear();
  x.ipcompOffered = ike2_ipcomp_compressors(own);
  if (x.ipcompOffered.empty()) return true;
  Ike2ChildSaRecord& record = record_of(x);
  if (record.inSpi == 0) record.inSpi = ike_fwd_alloc_spi(kCpiKind);
  // Without a CPI the Child SA goes without IPcomp (and the policy's protocol check decides on it).
  if (record.inSpi == 0) {
    x.ipcompOffered.clear();
    return true;
  }
  for (const IkeAlgId alg : x.ipcompOffered) {
    Ike2IpcompData data{};
    if (!data_of(alg, record.inSpi, data)) {
      x.setStatus(ike_xchg_status(IKE2_LP, IKE2_LP_IPCOMP_UNKNOWN), alg);
      out.clear();
      return false;
    }
    out.push_back(data);
  }
  return true;
}

bool ike2_ipcomp_answer(const Ike2ExchangeCreateSa& x, Ike2IpcompData& out) {
  const Ike2ChildSaRecord& record = x.install.records[IKE2_CHILD_IPCOMP];
  // A responder names only the compressor it took.
  return ike2_ipcomp_agreed(x) && data_of(record.first, record.inSpi, out);
}

Ike2IpcompIntake ike2_ipcomp_take(Ike2ExchangeCreateSa& x, std::span<const uint8_t> data, const Ike2IpcompLog& log) {
  // The CPI and the transform id; more octets may follow (RFC 7296 3.10.1 leaves them to the transform).
  if (data.size() < 3) return Ike2IpcompIntake::BadLength;
  if (!x.responder() && x.ipcompOffered.empty()) {
    ignored(log, "Payload is unexpected, no IPComp proposals were sent.");
    return Ike2IpcompIntake::Ignored;
  }
  const uint8_t id = data[2];
  const IkeAlgId alg = id == 2 || id == 3 ? ike_iana_to_alg(IKE_TRANSFORM_IPCOMP, id, false) : 0;
  if (alg == 0) {
    ignored(log, "Invalid IPComp Transform ID (" + std::to_string(id) + ").");
    return Ike2IpcompIntake::Ignored;
  }
  uint32_t cpi = 0;
  std::memcpy(&cpi, data.data(), 2);
  if (x.responder()) {
    x.addIpcompOffer(alg, cpi);
    return Ike2IpcompIntake::Taken;
  }
  // An answer names one compressor we offered; a second answer is no answer.
  Ike2ChildSaRecord& record = record_of(x);
  if (std::find(x.ipcompOffered.begin(), x.ipcompOffered.end(), alg) == x.ipcompOffered.end() ||
      (record.outSpi != 0 && (record.outSpi != cpi || record.first != alg))) {
    ignored(log, std::string("Unexpected IPComp Transform ID (") + ike_compression_name(alg, "?") +
                     "), no such Transform ID were proposed.");
    return Ike2IpcompIntake::Ignored;
  }
  // A CPI of 0 names no SA the peer could find again.
  if (cpi == 0) return Ike2IpcompIntake::Ignored;
  record.outSpi = cpi;
  record.first = alg;
  return Ike2IpcompIntake::Taken;
}

uint32_t ike2_ipcomp_take_notify(Ike2ExchangeCreateSa& x, uint8_t protocol, uint8_t spi_size,
                                 std::span<const uint8_t> data, const Ike2IpcompLog& log, uint32_t& detail) {
  if (const uint32_t error = ike2_check_notify_value(protocol, spi_size, detail)) return error;
  detail = IKE2_PAYLOAD_NOTIFY;
  if (ike2_ipcomp_take(x, data, log) == Ike2IpcompIntake::BadLength) return IKE_MSG_BAD_PAYLOAD_LENGTH;
  return 0;
}

void ike2_ipcomp_choose(Ike2ExchangeCreateSa& x, const IkeSaSingleProposal& own) {
  const std::vector<IkeAlgId> allowed = ike2_ipcomp_compressors(own);
  for (const auto& [alg, cpi] : x.ipcompOffers()) {
    if (cpi == 0 || std::find(allowed.begin(), allowed.end(), alg) == allowed.end()) continue;
    Ike2ChildSaRecord& record = record_of(x);
    if (record.inSpi == 0) record.inSpi = ike_fwd_alloc_spi(kCpiKind);
    // No CPI to receive with: declined.
    if (record.inSpi == 0) return;
    record.outSpi = cpi;
    record.first = alg;
    return;
  }
}

void ike2_ipcomp_drop(Ike2ExchangeCreateSa& x) {
  Ike2ChildSaRecord& record = record_of(x);
  if (record.inSpi != 0 && (x.flags & IKE2_XF_CHILD_INSTALLED) == 0) ike_fwd_release_spi(kCpiKind, record.inSpi);
  record.inSpi = 0;
  record.outSpi = 0;
  record.first = 0;
}

bool ike2_ipcomp_agreed(const Ike2ExchangeCreateSa& x) {
  const Ike2ChildSaRecord& record = x.install.records[IKE2_CHILD_IPCOMP];
  return record.inSpi != 0 && record.outSpi != 0 && record.first != 0;
}

uint32_t ike2_child_protocol_mask(const Ike2ChildSaRecords& records) {
  constexpr uint32_t kBit[3] = {1, 2, 4};
  uint32_t mask = 0;
  for (uint32_t slot = 0; slot < 3; ++slot)
    if (records[slot].inSpi != 0 || records[slot].outSpi != 0) mask |= kBit[slot];
  return mask;
}
