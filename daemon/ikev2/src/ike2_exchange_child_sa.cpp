// The Child SA of a CREATE_CHILD_SA request on the responder's side, under the policy's proposals: the ESP
// proposal chosen and answered with our inbound SPI, the request's selectors written back, and the new SAs
// installed with the exchange's nonces and key exchanges.
#include "ike2_child_ipcomp.h"

#include <ikev2/ike2_engine_slots.h>
#include <ikev2/ike2_exchange_child.h>

#include <ike/alg_vocab.h>
#include <ike/bindings.h>
#include <ikev2/payloads/ike2_sa_payload.h>
#include <ikev2/payloads/ike2_ts.h>
#include <ikev2/ike2_auth_child.h>
#include <ikev2/ike2_child_ke_plan.h>
#include <ikev2/ike2_child_mode.h>
#include <ikev2/ike2_child_sa.h>
#include <ikev2/ike2_sa.h>
#include <ikev2/ike2_sa_structure.h>

#include <arpa/inet.h>

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <string>

namespace {

// The policy built no selectors for the request (LP 604, as for TSi).
inline constexpr uint32_t kNoSelectors = 604;

// An engine's policy: handed over at its start (and again by a test); copied for each use.
struct PolicyPart final : IkeEnginePart {
  static constexpr size_t kEngineSlot = IKE2_ENGINE_SLOT_CHILD_SA_POLICY;
  explicit PolicyPart(IkeEngine&) {}
  std::mutex lock;
  Ike2ChildSaPolicy policy;
};

Ike2ChildSaPolicy policy(IkeEngine& engine) {
  PolicyPart& part = engine.part<PolicyPart>();
  std::lock_guard<std::mutex> guard(part.lock);
  return part.policy;
}

}  // namespace

void ike2_child_set_sa_policy(IkeEngine& engine, const Ike2ChildSaPolicy& p) {
  PolicyPart& part = engine.part<PolicyPart>();
  std::lock_guard<std::mutex> guard(part.lock);
  part.policy = p;
}

bool Ike2ExchangeCHILD::fetchTriggerSelectors() {
  const Ike2ChildSaPolicy p = policy(*sa()->engine());
  if (!p.selectors) {
    selectors.local = trigger.selectors.local;
    selectors.remote = trigger.selectors.remote;
    return true;
  }
  if (p.selectors(*ikeSa(), trigger, messageId(), selectors, transport_)) return true;
  // The filter or its rule left the policy.
  setStatus(ike_xchg_status(IKE2_LP, kNoSelectors), 0);
  return false;
}

bool Ike2ExchangeCHILD::chooseChildSa(const IkeSaSingleProposal& own) {
  // The received payload's structure first: it may come from anywhere.
  std::string error_text;
  if (ike2_check_sa_structure(peerSa_, responder(), &error_text) != 0) {
    logText(105, "Payload malformed (SA): " + error_text);
    return false;
  }
  Ike2SaContext context;
  context.initiator = !responder();
  context.features = (enabledFeatures | announcedFeatures) & 0x1;
  context.hasKeState = ke_.method != 0;
  // The processing's texts carry their own prefix.
  context.log = [this](uint32_t id, const std::string& message_text) { logEvent(id, message_text); };
  wantedKe_ = 0;
  // A request with a KE payload asks for PFS: a responder prefers proposals of that method and takes none without
  // one; a proposal with another group our policy lists is chosen only to ask for that group.
  const uint32_t sent_ke = responder() ? ke_.method : 0;
  context.rateTransform = [&own, sent_ke](int32_t, uint32_t, IkeSaParams& candidate, uint32_t*) -> uint32_t {
    const uint32_t rating = ike2_rate_esp_proposal(own, candidate);
    if (sent_ke == 0 || rating >= 255) return rating;
    if (candidate.values[SLOT_KE] == sent_ke) return std::min<uint32_t>(2 * rating, 253);
    if (candidate.values[SLOT_KE] <= 1) return 255 | 1u << (8 + SLOT_KE);
    return std::min<uint32_t>(2 * rating + 1, 254);
  };
  if (!responder() && !sentSa_.empty()) {
    context.offer = sentSa_.data();
    context.offerLength = static_cast<uint32_t>(sentSa_.size());
  }
  childChoice_ = IkeSaChoice{};
  childChoice_.expected = SA_PROTO_ESP;
  const uint32_t status =
      ike2_process_sa_payload(context, peerSa_.data(), static_cast<uint32_t>(peerSa_.size()), childChoice_, error_text);
  if (context.internalCode != 0 || status != IKE2_SA_CHOSEN || (childChoice_.chosen & SA_PROTO_ESP) == 0 ||
      context.childSpi[1] == 0) {
    if (!error_text.empty()) logText(105, "Payload malformed (SA): " + error_text);
    return false;
  }
  const IkeSaParams& esp = childChoice_.block[1];
  if (sent_ke != 0 && esp.values[SLOT_KE] != sent_ke) {
    wantedKe_ = ike2_ke_methods_of(esp)[IKE2_KE_INDEX_KE];
    return false;
  }
  Ike2ChildSaRecord& record = install.records[IKE2_CHILD_ESP];
  record.outSpi = htonl(context.childSpi[1]);
  record.first = esp.values[SLOT_ENCRYPTION];
  record.second = esp.values[SLOT_INTEGRITY] > 1 ? esp.values[SLOT_INTEGRITY] : 0;
  record.esn = esp.values[SLOT_ESN] == 2 ? 2 : 1;
  return true;
}

bool Ike2ExchangeCHILD::answerChildSa(Ike2ChildMessage& message) {
  const Ike2ChildSaPolicy p = policy(*sa()->engine());
  // Without the policy's proposals the exchange carries nonces and key exchanges only.
  if (!p.proposals) return true;
  IkeSaSingleProposal own(nullptr, 0);
  if (peerSa_.empty() || peerTs_[0].empty() || peerTs_[1].empty() || !p.proposals(*ikeSa(), own)) return false;
  for (const std::vector<uint8_t>& ts : peerTs_) {
    uint32_t flaws = 0;
    if (ts.size() > UINT16_MAX || ike2_check_ts_payload(ts.data(), static_cast<uint32_t>(ts.size()), flaws) != 0) {
      logText(105, "Payload malformed (TSi/TSr)");
      return false;
    }
  }
  // The rule the request comes under decides, with its PFS: another rule of the IKE SA may ask for none.
  IkeSelectorPair asked;
  const bool readable = requestSelectors(asked);
  IkeSaSingleProposal ruled(nullptr, 0);
  if (p.requestProposals && readable && p.requestProposals(*ikeSa(), rekeyIn_, asked, ruled)) {
    own.clear();
    ruled.moveTo(own);
  }
  if (!chooseChildSa(own)) return false;
  // The chosen proposal names the additional key exchanges that follow the request's KE.
  if (ke_.method != 0 && childChoice_.block[1].values[SLOT_KE] > 1)
    keMethods_ = ike2_ke_methods_of(childChoice_.block[1]);
  // One offered compressor the rule lists, or none (the offer goes unanswered).
  ike2_ipcomp_choose(*this, own);
  // The rule must have a bundle of what was agreed: IPcomp its bundles lack is declined, and without a bundle of
  // what remains no proposal is chosen, before anything of it is answered. Unreadable selectors are refused where
  // they are answered.
  if (readable) {
    install.selectors = asked;
    install.transport = transport_;
    if (!protocolsFit(p) && ike2_ipcomp_agreed(*this)) ike2_ipcomp_drop(*this);
    if (!protocolsFit(p)) {
      std::vector<Ike2SaContext::IpcompEntry> offered;
      for (const auto& [alg, cpi] : ipcompOffers()) offered.push_back({{alg, cpi}, 0});
      logEvent(IKE2_MSG_NO_PROPOSAL_CHOSEN,
               ike2_no_proposal_text(peerSa_.data(), static_cast<uint32_t>(peerSa_.size()),
                                     (enabledFeatures | announcedFeatures) & 0x1, offered));
      ike2_ipcomp_drop(*this);
      return false;
    }
  }
  Ike2ChildSaRecord& record = install.records[IKE2_CHILD_ESP];
  if (record.inSpi == 0) record.inSpi = ike_fwd_alloc_spi(IKE2_CHILD_ESP);
  if (record.inSpi == 0) {
    ike2_ipcomp_drop(*this);
    return false;
  }
  Ike2SaContext reply;
  reply.initiator = false;
  reply.features = (enabledFeatures | announcedFeatures) & 0x1;
  // With PFS the answer names the key exchange it took.
  reply.hasKeState = ke_.method != 0;
  reply.childSpi[1] = ntohl(record.inSpi);
  std::vector<uint8_t> payload;
  if (!ike2_build_sa_payload(reply, nullptr, childChoice_, payload) || payload.size() < 4) {
    ike_fwd_release_spi(IKE2_CHILD_ESP, record.inSpi);
    record.inSpi = 0;
    ike2_ipcomp_drop(*this);
    return false;
  }
  message.append(IKE2_PAYLOAD_SA, std::span<const uint8_t>(payload).subspan(4));
  // The compressor taken, answered with our CPI.
  Ike2IpcompData ipcomp{};
  if (ike2_ipcomp_answer(*this, ipcomp)) message.appendNotify(IKE2_N_IPCOMP_SUPPORTED, 0, {}, ipcomp);
  childAgreed_ = true;
  return true;
}

bool Ike2ExchangeCHILD::protocolsFit(const Ike2ChildSaPolicy& p) {
  return !p.protocols || p.protocols(*this, ike2_child_protocol_mask(install.records));
}

bool Ike2ExchangeCHILD::ownProposals(const Ike2ChildSaPolicy& p, IkeSaSingleProposal& own) {
  if (!responder() && purpose() == IKE2_PURPOSE_REKEY_CHILD_SA && p.rekeyProposals)
    return p.rekeyProposals(*ikeSa(), rekeyIn_, own);
  return p.proposals && p.proposals(*ikeSa(), own);
}

bool Ike2ExchangeCHILD::policyListsKe(IkeAlgId method) {
  const Ike2ChildSaPolicy p = policy(*sa()->engine());
  // Without the policy's proposals any method goes.
  if (!p.proposals) return true;
  IkeSaSingleProposal own(nullptr, 0);
  if (!ownProposals(p, own)) return false;
  for (uint32_t k = 0; k < own.proposalCount(SA_PROTO_ESP); ++k)
    for (uint32_t n = 0; n < own.count(SA_PROTO_ESP, SLOT_KE, k); ++n)
      if (own.get(SA_PROTO_ESP, SLOT_KE, k, n) == method) return true;
  return false;
}

Ike2KeMethods Ike2ExchangeCHILD::policyKePlan(uint16_t asked) {
  const Ike2ChildSaPolicy p = policy(*sa()->engine());
  IkeSaSingleProposal own(nullptr, 0);
  if (!ownProposals(p, own)) own.clear();
  // The first proposal's key exchanges stand for the rule's PFS; the peer may ask for another (INVALID_KE_PAYLOAD).
  return ike2_child_ke_plan(own, asked);
}

bool Ike2ExchangeCHILD::installAgreed() {
  installDue_ = false;
  const Ike2ChildSaPolicy p = policy(*sa()->engine());
  if (!p.install || !p.install(*this)) {
    if (status() == 0) setStatus(IKE2_STATUS_CHILD_ADD, 0);
    return false;
  }
  return true;
}

bool Ike2ExchangeCHILD::installWhenKeyed() {
  // With additional key exchanges to run, the keys wait for the last follow-up (takeAdditionalSecret).
  if (akePending()) {
    installDue_ = true;
    return true;
  }
  return installAgreed();
}

bool Ike2ExchangeCHILD::offerChildSa(Ike2ChildMessage& message) {
  const Ike2ChildSaPolicy p = policy(*sa()->engine());
  // Without the policy's proposals the exchange carries nonces and key exchanges only.
  if (!p.proposals) return true;
  IkeSaSingleProposal own(nullptr, 0);
  if (!ownProposals(p, own) || own.proposalCount(SA_PROTO_ESP) == 0) {
    setStatus(ike_xchg_status(IKE2_LP, 1), 0);
    return false;
  }
  // A key exchange the rule does not list (the peer asked for it) is offered with the proposal.
  // The rule's variants without PFS come first: the method counts as listed when any proposal holds it.
  bool listed = false;
  for (uint32_t k = 0; k < own.proposalCount(SA_PROTO_ESP) && !listed; ++k)
    for (uint32_t n = 0; n < own.count(SA_PROTO_ESP, SLOT_KE, k) && !listed; ++n)
      listed = own.get(SA_PROTO_ESP, SLOT_KE, k, n) == ke_.method;
  if (ke_.method != 0 && !listed) own.add(SA_PROTO_ESP, SLOT_KE, ke_.method, false);
  Ike2ChildSaRecord& record = install.records[IKE2_CHILD_ESP];
  if (record.inSpi == 0) record.inSpi = ike_fwd_alloc_spi(IKE2_CHILD_ESP);
  if (record.inSpi == 0) {
    setStatus(IKE2_STATUS_CHILD_ADD, 0);
    return false;
  }
  Ike2SaContext context;
  context.initiator = true;
  context.features = (enabledFeatures | announcedFeatures) & 0x1;
  context.hasKeState = ke_.method != 0;
  context.childSpi[1] = ntohl(record.inSpi);
  std::vector<uint8_t> payload;
  IkeSaChoice scratch;
  if (!ike2_build_sa_payload(context, &own, scratch, payload) || payload.size() < 4) {
    // The reserved SPI goes back with the failed exchange.
    setStatus(ike_xchg_status(IKE2_LP, context.internalCode != 0 ? context.internalCode : 1), context.internalDetail);
    return false;
  }
  message.append(IKE2_PAYLOAD_SA, std::span<const uint8_t>(payload).subspan(4));
  // The rule's (or the rekeyed bundle's) compressors, each in its own IPCOMP_SUPPORTED.
  std::vector<Ike2IpcompData> ipcomp;
  if (!ike2_ipcomp_offer(*this, own, ipcomp)) return false;
  for (const Ike2IpcompData& data : ipcomp) message.appendNotify(IKE2_N_IPCOMP_SUPPORTED, 0, {}, data);
  sentSa_ = std::move(payload);
  childOffered_ = true;
  return true;
}

bool Ike2ExchangeCHILD::acceptChildSa() {
  if (!childOffered_) return true;
  const Ike2ChildSaPolicy p = policy(*sa()->engine());
  IkeSaSingleProposal own(nullptr, 0);
  const bool answered = !peerSa_.empty();
  bool fits = answered && !peerTs_[0].empty() && !peerTs_[1].empty() && ownProposals(p, own) && chooseChildSa(own);
  // A chosen key exchange needs the peer's value, one we did not offer is no answer.
  const bool pfs_chosen = childChoice_.block[1].values[SLOT_KE] > 1;
  if (fits && pfs_chosen != (ke_.method != 0 && ke_.peerValue != nullptr)) fits = false;
  // The answer's proposal names the additional key exchanges that follow; without PFS there are none.
  if (fits) keMethods_ = pfs_chosen ? ike2_ke_methods_of(childChoice_.block[1]) : Ike2KeMethods{};
  if (fits && pfs_chosen && keMethods_[IKE2_KE_INDEX_KE] != ke_.peerTransformId) fits = false;
  // Our side of the selectors: local from TSi, remote from TSr, within what we asked for.
  Ike2TsExchange ts;
  ts.responder = false;
  ts.localAddress = sa_->localEndpoint().address;
  ts.remoteAddress = sa_->peerEndpoint().address;
  ts.sent = selectors;
  for (const bool is_tsr : {false, true}) {
    if (!fits) break;
    const std::vector<uint8_t>& whole = peerTs_[is_tsr ? 1 : 0];
    uint32_t flaws = 0;
    fits = whole.size() <= UINT16_MAX &&
           ike2_check_ts_payload(whole.data(), static_cast<uint32_t>(whole.size()), flaws) == 0 &&
           ike2_process_ts_payload(ts, whole.data(), static_cast<uint32_t>(whole.size()), is_tsr).code == 0;
  }
  if (fits) {
    install.selectors = ts.received;
    install.transport = ike2_child_mode_agreed(transport_, peerTransport_);
    // Compression the peer did not answer is declined; the rule decides whether the Child SA goes without it.
    if (!ike2_ipcomp_agreed(*this)) ike2_ipcomp_drop(*this);
    fits = protocolsFit(p);
    if (!fits) logEvent(IKE2_MSG_REPLY_MISMATCH, "IKE\tReturned parameters don't match sent parameters");
  }
  if (!fits) {
    logText(105, "Peer's answer does not fit the IPsec SA(s) offered");
    // The peer installed what it answered: our inbound SPI tells it which pair to delete.
    if (answered && install.records[IKE2_CHILD_ESP].inSpi != 0) deleteChildSpis(IKE2_CHILD_REFUSED_REASON);
    setStatus(IKE2_STATUS_CHILD_ADD, 0);
    return false;
  }
  return installWhenKeyed();
}

Ike2TsResult Ike2ExchangeCHILD::readRequestTs(Ike2TsExchange& ts, bool is_tsr) {
  // Our side of the selectors: local from TSr, remote from TSi.
  ts.responder = true;
  ts.localAddress = sa_->localEndpoint().address;
  ts.remoteAddress = sa_->peerEndpoint().address;
  const std::vector<uint8_t>& whole = peerTs_[is_tsr ? 1 : 0];
  return ike2_process_ts_payload(ts, whole.data(), static_cast<uint32_t>(whole.size()), is_tsr);
}

bool Ike2ExchangeCHILD::requestSelectors(IkeSelectorPair& out) {
  if (tsNarrowed_) {
    out = narrowedTs_;
    return true;
  }
  Ike2TsExchange ts;
  for (const bool is_tsr : {false, true})
    if (readRequestTs(ts, is_tsr).code != 0) return false;
  out = ts.received;
  return true;
}

bool Ike2ExchangeCHILD::rekeyedTransport() {
  const Ike2ChildSaPolicy p = policy(*sa()->engine());
  return p.rekeyTransport && p.rekeyTransport(*ikeSa(), rekeyIn_);
}

bool Ike2ExchangeCHILD::narrowRequestTs() {
  const Ike2ChildSaPolicy p = policy(*sa()->engine());
  // A rekey keeps the rekeyed bundle's selectors, and its transport mode when the peer asks for it again.
  if (purpose() == IKE2_PURPOSE_REKEY_CHILD_SA) {
    transport_ = transport_ && rekeyedTransport();
    // A rekey no rule takes (under other selectors than its bundle's, or of a bundle whose rule lists nothing) is
    // refused now, before anything of it is answered: the installation would refuse it only once the answer was
    // built, and the peer get no answer at all (or, with additional key exchanges, one for a Child SA never
    // installed). Unreadable selectors are refused where they are answered.
    IkeSelectorPair asked;
    IkeSaSingleProposal ruled(nullptr, 0);
    return !p.requestProposals || !requestSelectors(asked) || p.requestProposals(*ikeSa(), rekeyIn_, asked, ruled);
  }
  // Unreadable selectors are refused where they are answered.
  if (!p.narrow) return true;
  IkeSelectorPair offered;
  if (!requestSelectors(offered)) return true;
  IkeSelectorPair answer{};
  // The rule may answer a transport-mode wish with tunnel mode, never the other way round.
  bool transport = transport_;
  const uint16_t narrowed = p.narrow(*ikeSa(), offered, transport, answer);
  if (narrowed != 0 && narrowed != IKE2_N_ADDITIONAL_TS_POSSIBLE) return false;
  if (narrowed == IKE2_N_ADDITIONAL_TS_POSSIBLE) flags |= IKE2_XF_ADDITIONAL_TS;
  transport_ = transport_ && transport;
  narrowedTs_ = answer;
  tsNarrowed_ = true;
  return true;
}

bool Ike2ExchangeCHILD::answerChildTs(Ike2ChildMessage& message) {
  if (tsNarrowed_) {
    // The narrowed selectors: TSi the peer's list, TSr ours.
    for (const bool is_tsr : {false, true}) {
      std::vector<uint8_t> ts;
      Ike2TsResult status;
      if (!ike2_build_ts_payload(narrowedTs_, ike2_ts_list_index(true, is_tsr), ts, status)) {
        setStatus(ike_xchg_status(IKE_XCHG_POLICY_ERROR, status.code), status.detail);
        return false;
      }
      message.append(is_tsr ? IKE2_PAYLOAD_TSR : IKE2_PAYLOAD_TSI, std::span<const uint8_t>(ts).subspan(4));
    }
    install.selectors = narrowedTs_;
    install.transport = transport_;
    return installWhenKeyed();
  }
  // The selectors go back as the request named them.
  Ike2TsExchange ts;
  for (const bool is_tsr : {false, true}) {
    const Ike2TsResult read = readRequestTs(ts, is_tsr);
    if (read.code != 0) {
      setStatus(ike_xchg_status(IKE2_LP, read.code), read.detail);
      return false;
    }
    message.append(is_tsr ? IKE2_PAYLOAD_TSR : IKE2_PAYLOAD_TSI,
                   std::span<const uint8_t>(peerTs_[is_tsr ? 1 : 0]).subspan(4));
  }
  install.selectors = ts.received;
  install.transport = transport_;
  return installWhenKeyed();
}
