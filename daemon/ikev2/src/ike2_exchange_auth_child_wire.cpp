// The first Child SA of IKE_AUTH on the wire: the writers and readers of its SA, TSi and TSr payloads and
// notifications, the responder's choice once the initiator is authenticated, the initiator's check of the answer,
// and the installation through the policy. A Child SA that cannot be agreed is refused alone: the IKE SA stands.
#include "ike2_exchange_auth_child_rows.h"

#include "ike2_child_ipcomp.h"

#include <wire/bytes.h>
#include <ike/ike_engine.h>
#include <ike/notify_names.h>
#include <ikev2/ike2_engine_slots.h>
#include <ikev2/payloads/ike2_notify.h>
#include <ikev2/payloads/ike2_sa_payload.h>
#include <ikev2/payloads/ike2_ts.h>
#include <ike/ike_creation.h>
#include <ike/in_message.h>
#include <ike/out_message.h>
#include <ike/bindings.h>
#include <ikev2/ike2_auth_child.h>
#include <ikev2/ike2_child_mode.h>
#include <ikev2/ike2_exchange_auth.h>
#include <ikev2/ike2_sa.h>
#include <ikev2/ike2_sa_structure.h>
#include <optstore/groups.h>
#include <optstore/listener.h>

#include <arpa/inet.h>

#include <cstring>
#include <mutex>
#include <string>

namespace {

inline constexpr uint32_t LOG_MALFORMED = 105;
inline constexpr uint16_t N_NO_ADDITIONAL_SAS = IKE2_N_NO_ADDITIONAL_SAS;

// An engine's policy: handed over at its start (and again by a test); copied for each use.
struct PolicyPart final : IkeEnginePart {
  static constexpr size_t kEngineSlot = IKE2_ENGINE_SLOT_AUTH_CHILD_POLICY;
  explicit PolicyPart(IkeEngine&) {}
  std::mutex lock;
  Ike2AuthChildPolicy policy;
};

Ike2AuthChildPolicy policy(IkeEngine& engine) {
  PolicyPart& part = engine.part<PolicyPart>();
  std::lock_guard<std::mutex> guard(part.lock);
  return part.policy;
}

Ike2ExchangeAUTH& auth(IkeExchange& x) { return static_cast<Ike2ExchangeAUTH&>(x); }

bool append_bytes(IkeExchange& x, IkeOutMessage& m, const std::vector<uint8_t>& bytes) {
  const uint32_t at = m.reserve(static_cast<uint32_t>(bytes.size()));
  if (at == UINT32_MAX) {
    x.setStatus(ike_xchg_status(IKE_XCHG_INTERNAL_ERROR, IKE_XCHG_INTERNAL_BUILD), 0);
    return false;
  }
  std::memcpy(m.data() + at, bytes.data(), bytes.size());
  m.payloadStart = at;
  return true;
}

// Whether this side writes the Child SA's payloads into the message being built. The initiator decides at the
// request's first Child SA row: it asks for a Child SA when the rule has ESP proposals and selectors for it.
bool writes_child(Ike2ExchangeAUTH& e) {
  Ike2AuthChild& c = e.child;
  if (!e.responder() && !c.decided) {
    const Ike2AuthChildPolicy p = policy(*e.sa()->engine());
    IkeSaSingleProposal own(nullptr, 0);
    c.decided = true;
    const bool offered =
        !e.refused() && p.proposals && p.proposals(*e.ikeSa(), own) && own.proposalCount(SA_PROTO_ESP) != 0;
    c.fromTrigger = offered && c.hasTrigger && p.triggered && p.triggered(e, c.sent, c.transport);
    c.requested = c.fromTrigger || (offered && p.selectors && p.selectors(*e.ikeSa(), c.sent, c.transport));
  }
  if (e.refused() || !c.requested || c.refusal != 0) return false;
  return !e.responder() || c.agreed;
}

// The ESP record of the agreed Child SA from the choice; the peer's SPI as the SA tables hold it.
void take_choice(Ike2ExchangeAUTH& e, uint32_t peer_spi) {
  const IkeSaParams& esp = e.child.choice.block[1];
  Ike2ChildSaRecord& record = e.install.records[IKE2_CHILD_ESP];
  record.outSpi = htonl(peer_spi);
  record.first = esp.values[SLOT_ENCRYPTION];
  record.second = esp.values[SLOT_INTEGRITY] > 1 ? esp.values[SLOT_INTEGRITY] : 0;
  record.esn = esp.values[SLOT_ESN] == 2 ? 2 : 1;
}

// Processes the peer's SA payload: the responder chooses among its proposals, the initiator checks the answer
// against its offer. The peer's SPI on success.
bool process_sa(Ike2ExchangeAUTH& e, const IkeSaSingleProposal& own, std::string& error_text) {
  Ike2AuthChild& c = e.child;
  Ike2SaContext context;
  context.initiator = !e.responder();
  context.features = (e.enabledFeatures | e.announcedFeatures) & 0x1;
  context.hasKeState = false;
  context.log = [&e](uint32_t id, const std::string& text) { e.log(id, text); };
  context.rateTransform = [&own](int32_t, uint32_t, IkeSaParams& candidate, uint32_t*) -> uint32_t {
    return ike2_rate_esp_proposal(own, candidate);
  };
  if (!e.responder() && !c.sentSa.empty()) {
    context.offer = c.sentSa.data();
    context.offerLength = static_cast<uint32_t>(c.sentSa.size());
  }
  c.choice = IkeSaChoice{};
  c.choice.expected = SA_PROTO_ESP;
  const uint32_t status =
      ike2_process_sa_payload(context, c.peerSa.data(), static_cast<uint32_t>(c.peerSa.size()), c.choice, error_text);
  if (context.internalCode != 0 || status != IKE2_SA_CHOSEN || (c.choice.chosen & SA_PROTO_ESP) == 0) return false;
  take_choice(e, context.childSpi[1]);
  return true;
}

void refuse(Ike2ExchangeAUTH& e, uint16_t notify, const std::string& what, const std::string& why) {
  if (e.child.refusal == 0) e.child.refusal = notify;
  e.child.agreed = false;
  if (!why.empty()) e.log(LOG_MALFORMED, "IKE\tPayload malformed (" + what + "): " + why);
}

// The deletion reason of a Child SA the initiator refused after the gateway installed it: that of a failed
// exchange's own Child SAs.
inline constexpr uint32_t REFUSED_CHILD_REASON = 6;

// Gives back the inbound SPI (and the CPI) reserved for a Child SA that did not come about.
void release_spi(Ike2ExchangeAUTH& e) {
  uint32_t& spi = e.install.records[IKE2_CHILD_ESP].inSpi;
  if (spi != 0 && (e.flags & IKE2_XF_CHILD_INSTALLED) == 0) ike_fwd_release_spi(IKE2_CHILD_ESP, spi);
  spi = 0;
  ike2_ipcomp_drop(e);
}

// Whether the rule the Child SA comes under has a bundle of exactly the agreed protocols; without the policy's
// answer any set goes.
bool protocols_fit(Ike2ExchangeAUTH& e, const Ike2AuthChildPolicy& p) {
  return !p.protocols || p.protocols(e, ike2_child_protocol_mask(e.install.records));
}

// IPCOMP_SUPPORTED of the request (one per compressor of the rule's proposals) or of the response (the one taken).
void write_ipcomp(Ike2ExchangeAUTH& e, IkeOutMessage& m) {
  std::vector<Ike2IpcompData> entries;
  if (e.responder()) {
    Ike2IpcompData answer{};
    if (ike2_ipcomp_answer(e, answer)) entries.push_back(answer);
  } else {
    const Ike2AuthChildPolicy p = policy(*e.sa()->engine());
    IkeSaSingleProposal own(nullptr, 0);
    if (!p.proposals || !p.proposals(*e.ikeSa(), own) || !ike2_ipcomp_offer(e, own, entries)) return;
  }
  for (const Ike2IpcompData& data : entries) {
    uint8_t* at = ike2_build_notify(m, IKE2_N_IPCOMP_SUPPORTED, static_cast<uint32_t>(data.size()));
    if (at == nullptr) {
      e.setStatus(ike_xchg_status(IKE_XCHG_INTERNAL_ERROR, IKE_XCHG_INTERNAL_BUILD), 0);
      return;
    }
    std::memcpy(at, data.data(), data.size());
    m.payloadStart = static_cast<uint32_t>(at - 8 - m.data());
  }
}

}  // namespace

// Rates a received ESP proposal against the rule's own: the index of the first own proposal that holds it (lower
// is better), 255 when none does.
uint32_t ike2_rate_esp_proposal(const IkeSaSingleProposal& own, const IkeSaParams& candidate) {
  // A key exchange slot our proposal names takes only the methods it lists, so that a rule's PFS cannot be dropped
  // or swapped for another group. A slot it leaves empty takes what the peer adds: more key exchanges than the rule
  // asks for weaken nothing.
  return ike_proposal_rate(own, SA_PROTO_ESP, candidate, true);
}

bool ike2_auth_child_wants_inner_address(Ike2ExchangeAUTH& x) {
  const Ike2AuthChildPolicy p = policy(*x.sa()->engine());
  return !p.innerAddress || p.innerAddress(x);
}

void ike2_auth_set_child_policy(IkeEngine& engine, const Ike2AuthChildPolicy& p) {
  PolicyPart& part = engine.part<PolicyPart>();
  std::lock_guard<std::mutex> guard(part.lock);
  part.policy = p;
}

namespace ike2_auth_child_rows {

bool write_sa(IkeExchange& x, IkeOutMessage& m, uint32_t, IkeEvent*, uint16_t, uint32_t) {
  Ike2ExchangeAUTH& e = auth(x);
  Ike2AuthChild& c = e.child;
  const Ike2AuthChildPolicy p = policy(*x.sa()->engine());
  if (!writes_child(e)) return true;
  // The initiator offers the rule's proposals (which asked for the Child SA); the responder writes its choice.
  IkeSaSingleProposal own(nullptr, 0);
  if (!e.responder() && !(p.proposals && p.proposals(*e.ikeSa(), own))) {
    c.requested = false;
    return true;
  }
  Ike2ChildSaRecord& record = e.install.records[IKE2_CHILD_ESP];
  if (record.inSpi == 0) record.inSpi = ike_fwd_alloc_spi(IKE2_CHILD_ESP);
  if (record.inSpi == 0) {
    // No SPI to receive with: the Child SA is left out, the IKE SA goes on.
    if (e.responder()) refuse(e, N_NO_ADDITIONAL_SAS, "", "");
    c.requested = e.responder();
    return true;
  }
  Ike2SaContext context;
  context.initiator = !e.responder();
  context.features = (e.enabledFeatures | e.announcedFeatures) & 0x1;
  context.childSpi[1] = ntohl(record.inSpi);
  std::vector<uint8_t> payload;
  IkeSaChoice scratch;
  const bool built = e.responder() ? ike2_build_sa_payload(context, nullptr, c.choice, payload)
                                   : ike2_build_sa_payload(context, &own, scratch, payload);
  if (!built || payload.size() < 4) {
    release_spi(e);
    if (e.responder()) {
      refuse(e, N_NO_ADDITIONAL_SAS, "", "");
    } else {
      c.requested = false;
      x.setStatus(ike_xchg_status(IKE2_LP, context.internalCode != 0 ? context.internalCode : 1),
                  context.internalDetail);
    }
    return true;
  }
  if (!e.responder()) c.sentSa = payload;
  append_bytes(x, m, payload);
  return true;
}

bool take_sa(IkeExchange& x, IkeInMessage&, const uint8_t* payload, uint16_t) {
  if (payload == nullptr) return false;
  Ike2ExchangeAUTH& e = auth(x);
  const uint16_t length = wire::load_be16(payload + 2);
  if (length < 4) return false;
  if (x.responder()) e.child.requested = true;
  // The structure first: a malformed proposal refuses the Child SA, not the IKE SA.
  std::string error_text;
  if (ike2_check_sa_structure(std::span<const uint8_t>(payload, length), x.responder(), &error_text) != 0) {
    refuse(e, IKE2_N_NO_PROPOSAL_CHOSEN, "SA", error_text);
    return true;
  }
  e.child.peerSa.assign(payload, payload + length);
  return true;
}

bool write_ts(IkeExchange& x, IkeOutMessage& m, uint32_t, IkeEvent*, uint16_t tsr, uint32_t) {
  Ike2ExchangeAUTH& e = auth(x);
  if (!writes_child(e)) return true;
  std::vector<uint8_t> payload;
  Ike2TsResult status;
  if (!ike2_build_ts_payload(e.child.sent, ike2_ts_list_index(x.responder(), tsr != 0), payload, status)) {
    x.setStatus(ike_xchg_status(IKE2_LP, status.code), status.detail);
    return true;
  }
  append_bytes(x, m, payload);
  return true;
}

bool take_ts(IkeExchange& x, IkeInMessage&, const uint8_t* payload, uint16_t tsr) {
  if (payload == nullptr) return false;
  Ike2ExchangeAUTH& e = auth(x);
  Ike2AuthChild& c = e.child;
  const char* name = tsr != 0 ? "TSr" : "TSi";
  const uint16_t length = wire::load_be16(payload + 2);
  uint32_t flaws = 0;
  if (ike2_check_ts_payload(payload, length, flaws) != 0) {
    refuse(e, IKE2_N_TS_UNACCEPTABLE, name, ike2_message_error_text(IKE_MSG_BAD_PAYLOAD_LENGTH));
    return true;
  }
  if (c.refusal != 0 || (!x.responder() && !c.requested)) return true;
  Ike2TsExchange ts;
  ts.responder = x.responder();
  ts.transportMode = c.transport;
  ts.carriesCp = e.configMode() == IKE2_AUTH_CFG_REQUEST;
  ts.localAddress = x.sa()->localEndpoint().address;
  ts.remoteAddress = x.sa()->peerEndpoint().address;
  ts.sent = c.sent;
  ts.received = std::move(c.received);
  const Ike2TsResult result = ike2_process_ts_payload(ts, payload, length, tsr != 0);
  c.received = std::move(ts.received);
  if (result.code != 0) {
    refuse(e, IKE2_N_TS_UNACCEPTABLE, name, ike2_message_error_text(result.code, result.detail));
    return true;
  }
  c.haveTs[tsr != 0 ? 1 : 0] = true;
  return true;
}

bool write_notify(IkeExchange& x, IkeOutMessage& m, uint32_t, IkeEvent*, uint16_t type, uint32_t) {
  Ike2ExchangeAUTH& e = auth(x);
  if (!writes_child(e)) return true;
  if (type == IKE2_N_IPCOMP_SUPPORTED) {
    write_ipcomp(e, m);
    return true;
  }
  bool send = false;
  if (type == IKE2_N_USE_TRANSPORT_MODE) send = e.child.transport;
  if (type == IKE2_N_ESP_TFC_PADDING_NOT_SUPPORTED) send = (e.flags2 & IKE2_AUTH_XF2_NO_TFC) != 0;
  if (send && ike2_build_notify(m, type, 0) == nullptr)
    x.setStatus(ike_xchg_status(IKE_XCHG_INTERNAL_ERROR, IKE_XCHG_INTERNAL_BUILD), 0);
  return true;
}

bool take_notify(IkeExchange& x, IkeInMessage& m, const uint8_t* payload, uint16_t type) {
  if (payload == nullptr || wire::load_be16(payload + 2) < 8 || wire::load_be16(payload + 6) != type) return false;
  Ike2AuthChild& c = auth(x).child;
  if (type == IKE2_N_IPCOMP_SUPPORTED) {
    Ike2ExchangeAUTH& e = auth(x);
    // The value follows the SPI (of which the plain checks allow none).
    const uint16_t length = wire::load_be16(payload + 2);
    const uint8_t spi_size = payload[5];
    if (length < 8u + spi_size) return false;
    const auto log = [&e](uint32_t id, const std::string& text) { e.log(id, text); };
    uint32_t detail = 0;
    const std::span<const uint8_t> data(payload + 8 + spi_size, length - 8u - spi_size);
    if (const uint32_t error = ike2_ipcomp_take_notify(e, payload[4], spi_size, data, log, detail))
      m.setError(error, IKE_NOTIFY_MALFORMED, detail);
    return true;
  }
  switch (type) {
    case IKE2_N_USE_TRANSPORT_MODE:
      ike2_child_mode_received(x.responder(), c.transport, c.peerTransport);
      break;
    case IKE2_N_ESP_TFC_PADDING_NOT_SUPPORTED:
      c.peerNoTfc = true;
      break;
    case IKE2_N_NON_FIRST_FRAGMENTS_ALSO:
      c.nonFirstFragments = true;
      break;
    default:
      break;
  }
  return true;
}

bool write_refusal(IkeExchange& x, IkeOutMessage& m, uint32_t, IkeEvent*, uint16_t, uint32_t) {
  Ike2ExchangeAUTH& e = auth(x);
  if (!x.responder() || e.refused()) return true;
  // After the selectors: a refused Child SA's error, or for one agreed on narrowed selectors the word that others
  // may be asked for.
  uint16_t type = e.child.refusal;
  if (type == 0 && writes_child(e) && (e.flags & IKE2_XF_ADDITIONAL_TS) != 0) type = IKE2_N_ADDITIONAL_TS_POSSIBLE;
  if (type == 0) return true;
  if (ike2_build_notify(m, type, 0) == nullptr)
    x.setStatus(ike_xchg_status(IKE_XCHG_INTERNAL_ERROR, IKE_XCHG_INTERNAL_BUILD), 0);
  return true;
}

}  // namespace ike2_auth_child_rows

void ike2_auth_child_choose(Ike2ExchangeAUTH& e) {
  Ike2AuthChild& c = e.child;
  if (!e.responder() || !c.requested || c.refusal != 0 || e.completed()) return;
  const Ike2AuthChildPolicy p = policy(*e.sa()->engine());
  IkeSaSingleProposal own(nullptr, 0);
  if (c.peerSa.empty() || !c.haveTs[0] || !c.haveTs[1]) {
    refuse(e, c.peerSa.empty() ? IKE2_N_NO_PROPOSAL_CHOSEN : IKE2_N_TS_UNACCEPTABLE,
           c.peerSa.empty() ? "SA" : "TSi/TSr", "missing");
    return;
  }
  std::string error_text;
  if (!p.proposals || !p.proposals(*e.ikeSa(), own) || !process_sa(e, own, error_text)) {
    refuse(e, IKE2_N_NO_PROPOSAL_CHOSEN, "SA", error_text.empty() ? "no proposal chosen" : error_text);
    return;
  }
  // One of the compressors offered that our proposals list, or none (the offer goes unanswered).
  ike2_ipcomp_choose(e, own);
  // The policy may answer a transport-mode wish with tunnel mode (no USE_TRANSPORT_MODE in the response).
  const uint16_t narrowed =
      p.narrow ? p.narrow(e, c.received, c.transport, c.sent) : static_cast<uint16_t>(IKE2_N_TS_UNACCEPTABLE);
  if (narrowed != 0 && narrowed != IKE2_N_ADDITIONAL_TS_POSSIBLE) {
    refuse(e, narrowed, "TSi/TSr", "not acceptable");
    release_spi(e);
    return;
  }
  // The rule the selectors chose must have a bundle of the agreed protocols: IPcomp its bundles lack is declined,
  // and without a bundle of what remains the Child SA is refused.
  if (!protocols_fit(e, p) && ike2_ipcomp_agreed(e)) ike2_ipcomp_drop(e);
  if (!protocols_fit(e, p)) {
    refuse(e, IKE2_N_NO_PROPOSAL_CHOSEN, "SA", "no bundle of the protocols agreed");
    release_spi(e);
    return;
  }
  if (narrowed == IKE2_N_ADDITIONAL_TS_POSSIBLE) e.flags |= IKE2_XF_ADDITIONAL_TS;
  c.agreed = true;
}

void ike2_auth_child_accept(Ike2ExchangeAUTH& e) {
  Ike2AuthChild& c = e.child;
  if (e.responder() || !c.requested || e.completed()) return;
  // The gateway answered with an SA and no error notification: it installed the Child SA. One we refuse is deleted
  // on its side (RFC 7296 section 1.3) with the inbound SPI we gave it, before the SPI goes back.
  const bool peer_installed = !e.childDropped() && !c.peerSa.empty();
  const auto drop = [&e, peer_installed] {
    if (peer_installed && e.install.records[IKE2_CHILD_ESP].inSpi != 0) e.deleteChildSpis(REFUSED_CHILD_REASON);
    release_spi(e);
  };
  if (e.childDropped() || c.refusal != 0 || c.peerSa.empty() || !c.haveTs[0] || !c.haveTs[1]) {
    // The gateway made no Child SA (refused it, or answered without one): the IKE SA stands alone.
    if (c.refusal == 0 && !e.childDropped() && !c.peerSa.empty())
      refuse(e, IKE2_N_TS_UNACCEPTABLE, "TSi/TSr", "missing");
    drop();
    return;
  }
  IkeSaSingleProposal own(nullptr, 0);
  const Ike2AuthChildPolicy p = policy(*e.sa()->engine());
  std::string error_text;
  if (!p.proposals || !p.proposals(*e.ikeSa(), own) || !process_sa(e, own, error_text)) {
    refuse(e, IKE2_N_NO_PROPOSAL_CHOSEN, "SA", error_text.empty() ? "reply not offered" : error_text);
    drop();
    return;
  }
  // Compression the gateway did not answer is declined; the rule decides whether it goes without.
  if (!ike2_ipcomp_agreed(e)) ike2_ipcomp_drop(e);
  if (!protocols_fit(e, p)) {
    refuse(e, IKE2_N_NO_PROPOSAL_CHOSEN, "SA", "no bundle of the protocols agreed");
    drop();
    return;
  }
  c.transport = ike2_child_mode_agreed(c.transport, c.peerTransport);
  c.agreed = true;
}

void ike2_auth_child_install(Ike2ExchangeAUTH& e) {
  Ike2AuthChild& c = e.child;
  if (!c.agreed || c.installed || e.completed()) {
    if (!c.agreed) release_spi(e);
    return;
  }
  const Ike2AuthChildPolicy p = policy(*e.sa()->engine());
  // Our side's selectors: the answer we sent (responder), the one we received (initiator).
  e.install.selectors = e.responder() ? c.sent : c.received;
  e.install.transport = c.transport;
  e.install.peerNoTfc = c.peerNoTfc;
  c.installed = p.install && p.install(e);
  if (!c.installed && e.status() == 0) e.setStatus(IKE2_STATUS_CHILD_ADD, 0);
  // The packet's request needs no CREATE_CHILD_SA of its own any more.
  if (c.installed && c.fromTrigger)
    if (auto* creating = dynamic_cast<IkeRequestCreateIkeSa*>(e.request())) creating->creation().childServed();
}
