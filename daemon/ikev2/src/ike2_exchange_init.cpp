#include <wire/bytes.h>
#include <ikev2/payloads/ike2_wire_types.h>
#include <ikev2/ike2_exchange_init.h>

#include <ike/alg_vocab.h>
#include <ike/cert_payloads.h>
#include <ike/crypto_adapter.h>
#include <ikev2/payloads/ike2_notify.h>
#include <ikev2/payloads/ike2_puzzle.h>
#include <ikev2/payloads/ike2_sa_payload.h>
#include <ikev2/payloads/ike2_sk_wire.h>
#include <ike/ike_engine.h>
#include <ikev2/ike2_engine_slots.h>
#include <ike/ike_receive.h>
#include <ike/in_message.h>
#include <ike/notify_names.h>
#include <ike/out_message.h>
#include <ike/neighbours.h>
#include <ike/payload_table.h>
#include <ike/vendor_ids.h>
#include <ikev2/ike2_dispatch.h>
#include <ikev2/ike2_errors.h>
#include <ikev2/ike2_gateway.h>
#include <ikev2/ike2_sa.h>
#include <ikev2/ike2_setup_notify.h>
#include <ikev2/ike2_exchange_init_decisions.h>
#include <optstore/groups.h>
#include <optstore/listener.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>

namespace {

inline constexpr uint16_t N_INVALID_KE = IKE2_N_INVALID_KE_PAYLOAD, N_COOKIE = IKE2_N_COOKIE,
                          N_NATD_SOURCE = IKE2_N_NAT_DETECTION_SOURCE_IP,
                          N_NATD_DESTINATION = IKE2_N_NAT_DETECTION_DESTINATION_IP,
                          N_HTTP_CERT_LOOKUP = IKE2_N_HTTP_CERT_LOOKUP_SUPPORTED,
                          N_REDIRECT_SUPPORTED = IKE2_N_REDIRECT_SUPPORTED, N_REDIRECT = IKE2_N_REDIRECT,
                          N_REDIRECTED_FROM = IKE2_N_REDIRECTED_FROM, N_CHILDLESS = IKE2_N_CHILDLESS_IKEV2_SUPPORTED,
                          N_FRAGMENTATION = IKE2_N_IKEV2_FRAGMENTATION_SUPPORTED,
                          N_SIGNATURE_HASH = IKE2_N_SIGNATURE_HASH_ALGORITHMS, N_PUZZLE = IKE2_N_PUZZLE,
                          N_USE_PPK = IKE2_N_USE_PPK, N_INTERMEDIATE = IKE2_N_INTERMEDIATE_EXCHANGE_SUPPORTED,
                          N_OVER_TCP = IKE2_N_IKE_OVER_TCP;
inline constexpr uint32_t STATUS_PARKED = ike_xchg_status(IKE_XCHG_PARKED);
inline constexpr int32_t LEVEL_EVENTS = 1;
inline constexpr int32_t LEVEL_DETAILS = 2;
// The SA's feature flag that lets TCP run in mixed mode 2.
inline constexpr uint32_t SA_TCP_MIXED = 0x4000000;
// Conditions of the layout: flag-word bits by number.
inline constexpr uint16_t C_INTERMEDIATE = 8, C_FRAGMENTATION = IKE2_SETUP_IF_FRAGMENTATION,
                          C_REDIRECT = IKE2_SETUP_IF_REDIRECT, C_OVER_TCP = 15;
inline constexpr uint16_t C_NAT = IKE2_SETUP_IF_NAT, C_CHILDLESS = IKE2_SETUP_IF_CHILDLESS, C_PPK = 257 + 5;
// Steps.
inline constexpr uint16_t ANY = ike_pt_stage(1) | ike_pt_stage(2);
inline constexpr uint16_t NORMAL = ike_pt_stage(1);
inline constexpr uint16_t ALL = IKE_PT_STAGE_MASK;
inline constexpr uint32_t STEP_NORMAL = 1, STEP_RETRY = 2;
// The SA waits for its IKE-over-TCP connection.
inline constexpr uint8_t SA_STATE_WAIT_TCP = 0x10;
inline constexpr uint8_t TRANSPORT_TCP = 6;

// An engine's policy: handed over at its start (and again by a test); copied for each use.
struct PolicyPart final : IkeEnginePart {
  static constexpr size_t kEngineSlot = IKE2_ENGINE_SLOT_INIT_POLICY;
  explicit PolicyPart(IkeEngine&) {}
  std::mutex lock;
  Ike2InitPolicy policy;
};

Ike2InitPolicy policy(IkeEngine& engine) {
  PolicyPart& part = engine.part<PolicyPart>();
  std::lock_guard<std::mutex> guard(part.lock);
  return part.policy;
}

Ike2InitRuleFacts rule_facts(IkeEngine& engine, uint32_t rule) {
  const Ike2InitPolicy p = policy(engine);
  if (p.ruleFacts) return p.ruleFacts(rule);
  Ike2InitRuleFacts facts;
  facts.logLevel = ike_neighbours().rules.lp_ike_rule_log_level(&rule);
  facts.ppkCount = ike_neighbours().ppks.lp_ike_rule_ppk_count(&rule);
  facts.ppkMandatory = ike_neighbours().ppks.lp_ike_rule_ppk_mandatory(&rule);
  facts.hasPpk = ike_neighbours().ppks.lp_ike_rule_has_ppk(&rule);
  facts.hasAuthEntry = ike_neighbours().rules.lp_ike_rule_has_auth_entry(&rule);
  return facts;
}

Ike2ExchangeINIT& init(IkeExchange& x) { return static_cast<Ike2ExchangeINIT&>(x); }

uint64_t wire_spi(uint64_t spi) {
  uint64_t out = 0;
  uint8_t bytes[8];
  for (int i = 0; i < 8; ++i) bytes[i] = static_cast<uint8_t>(spi >> (56 - 8 * i));
  std::memcpy(&out, bytes, 8);
  return out;
}

// The bytes from the payload to the end of the received message.
uint32_t available_from(const IkeInMessage& m, const uint8_t* payload) {
  const uint8_t* end = m.header() + (m.length() - m.headerOffset());
  return payload < end ? static_cast<uint32_t>(end - payload) : 0;
}

std::vector<uint8_t> message_bytes(const IkeInMessage& m) {
  const uint8_t* h = m.header();
  return std::vector<uint8_t>(h, h + (m.length() - m.headerOffset()));
}

[[nodiscard]] bool append_bytes(IkeOutMessage& m, const std::vector<uint8_t>& bytes) {
  if (bytes.empty()) return true;
  const uint32_t at = m.reserve(static_cast<uint32_t>(bytes.size()));
  if (at == UINT32_MAX) return false;
  std::memcpy(m.data() + at, bytes.data(), bytes.size());
  m.payloadStart = at;
  return true;
}

[[nodiscard]] bool append_notify(IkeOutMessage& m, uint16_t type, const uint8_t* data, uint32_t length) {
  uint8_t* at = ike2_build_notify(m, type, length);
  if (at == nullptr) return false;
  if (length != 0) std::memcpy(at, data, length);
  return true;
}

std::string ke_name(IkeAlgId id) { return ike_ke_name(id, "unknown"); }

// Our proposal that the candidate fits (by its transforms, not its KE preference), or -1. A responder takes
// additional key exchanges that the peer adds beyond the rule's; an initiator takes only what it offered.
int32_t own_proposal_of(const IkeSaSingleProposal& own, const IkeSaParams& candidate, bool responder) {
  return ike_proposal_index_of(own, SA_PROTO_IKE, candidate, responder);
}

// Lifetimes are not on the wire: the chosen proposal takes them from our proposal that it fits.
void take_own_limits(const IkeSaSingleProposal& own, IkeSaParams& chosen, bool responder) {
  const int32_t k = own_proposal_of(own, chosen, responder);
  if (k < 0) return;
  const uint32_t index = static_cast<uint32_t>(k);
  chosen.lifeSeconds = own.get(SA_PROTO_IKE, SLOT_LIFE_SECONDS, index, 0);
  chosen.lifeKilobytes = own.get(SA_PROTO_IKE, SLOT_LIFE_KB_LOW, index, 0) |
                         static_cast<uint64_t>(own.get(SA_PROTO_IKE, SLOT_LIFE_KB_HIGH, index, 0)) << 32;
}

// The KE methods of the first proposal of a received SA payload (generic header first).
std::vector<uint32_t> first_proposal_kes(const uint8_t* payload, uint32_t length, bool own_peer) {
  std::vector<uint32_t> out;
  if (length < 4 + 8) return out;
  const uint8_t* p = payload + 4;
  const uint32_t proposal_length = std::min<uint32_t>(wire::load_be16(p + 2), length - 4);
  if (proposal_length < 8) return out;
  uint32_t at = 8 + p[6];
  while (at + 8 <= proposal_length) {
    const uint8_t* t = p + at;
    const uint32_t t_length = wire::load_be16(t + 2);
    if (t_length < 8 || at + t_length > proposal_length) break;
    if (t[4] == IKE_TRANSFORM_KE) out.push_back(ike_iana_to_alg(IKE_TRANSFORM_KE, wire::load_be16(t + 6), own_peer));
    at += t_length;
    if (t[0] == 0) break;
  }
  return out;
}

// --- writers ---
// A writer's false asks the table walk to run it again on a later pass. The optional notifications below are done
// either way: one that does not fit for want of memory is left out and the message goes without it, so their
// append results are dropped explicitly.

bool write_cookie(IkeExchange& x, IkeOutMessage& m, uint32_t, IkeEvent*, uint16_t, uint32_t) {
  const auto& cookie = init(x).cookie;
  if (x.responder() || cookie.empty()) return true;
  if (append_notify(m, N_COOKIE, cookie.data(), static_cast<uint32_t>(cookie.size())))
    x.sa()->engine()->stats.count(IkeStat::CookiesSent);
  return true;
}

bool write_puzzle_solution(IkeExchange& x, IkeOutMessage& m, uint32_t, IkeEvent*, uint16_t, uint32_t) {
  Ike2ExchangeINIT& e = init(x);
  if (x.responder() || e.puzzlePrf == 0 || e.cookie.empty()) return true;
  const uint16_t prf = e.puzzlePrf;
  const uint8_t difficulty = e.puzzleDifficulty;
  e.puzzlePrf = 0;
  e.puzzleDifficulty = 0;
  if (!ZOZIDUV::server.IKE.SOLVE_PUZZLES.get()) return true;
  const std::vector<uint8_t> ps = ike2_init_solve_puzzle(
      x, prf, difficulty, e.cookie.data(), static_cast<uint32_t>(e.cookie.size()), (e.peerFeatures & 1) != 0);
  (void)append_bytes(m, ps);
  return true;
}

bool write_sa(IkeExchange& x, IkeOutMessage& m, uint32_t, IkeEvent*, uint16_t, uint32_t) {
  Ike2ExchangeINIT& e = init(x);
  Ike2SaContext context;
  context.initiator = !x.responder();
  context.features = e.peerFeatures;
  context.hasKeState = true;
  std::vector<uint8_t> out;
  bool built;
  if (x.responder()) {
    built = ike2_build_sa_payload(context, nullptr, e.choice(), out);
  } else {
    IkeSaChoice scratch;
    built = ike2_build_sa_payload(context, &e.offer(), scratch, out);
    if (built) e.sentSa = out;
  }
  if (!built || !append_bytes(m, out)) {
    x.setStatus(ike_xchg_status(IKE2_LP, context.internalCode != 0 ? context.internalCode : 1), context.internalDetail);
    return true;
  }
  // Whether the IKE SA goes on over TCP.
  Ike2TcpChoice tcp;
  const IkeEndpoint local = x.localEndpoint();
  tcp.udpOnNattPort = local.protocol == 17 && local.port == ike_receive_natt_port();
  tcp.enabled = static_cast<int32_t>(ZOZIDUV::server.IKE.IKETCP_ENABLED.get());
  tcp.mode = static_cast<int32_t>(ZOZIDUV::server.IKE.MIXED_TRANSPORT_MODE.get());
  tcp.mixedAllowed = (x.sa()->saFlags() & SA_TCP_MIXED) != 0;
  bool over_tcp;
  if (x.responder()) {
    over_tcp = ike2_responder_continues_over_tcp((x.flags & IKE2_INIT_OVER_TCP) != 0, tcp);
  } else {
    const Ike2InitPolicy p = policy(*x.sa()->engine());
    tcp.tcpPortOffered = p.tcpPortOffered && p.tcpPortOffered(local);
    over_tcp = ike2_initiator_continues_over_tcp(tcp);
  }
  x.flags = over_tcp ? x.flags | IKE2_INIT_OVER_TCP : x.flags & ~IKE2_INIT_OVER_TCP;
  return true;
}

bool write_ke(IkeExchange& x, IkeOutMessage& m, uint32_t, IkeEvent*, uint16_t, uint32_t) {
  Ike2ExchangeINIT& e = init(x);
  Ike2KeState& ke = e.keState();
  if (x.responder()) {
    ke.method = e.choice().block[0].values[SLOT_KE];
  } else {
    ke.method = e.wantedKe != 0 ? e.wantedKe : e.offer().get(SA_PROTO_IKE, SLOT_KE, 0, 0);
  }
  std::vector<uint8_t> out;
  const Ike2KeBuildResult result = ike2_build_ke_payload(ke, !x.responder(), e.peerFeatures, out);
  if (result.code != 0) {
    x.setStatus(ike_xchg_status(result.code == 406 ? IKE2_LP : IKE_XCHG_CRYPTO_FAILED, result.code),
                static_cast<uint32_t>(result.detail));
    return true;
  }
  if (!append_bytes(m, out)) x.setStatus(ike_xchg_status(IKE_XCHG_INTERNAL_ERROR, IKE_XCHG_INTERNAL_BUILD), 0);
  return true;
}

bool write_nonce(IkeExchange& x, IkeOutMessage& m, uint32_t, IkeEvent*, uint16_t, uint32_t) {
  Ike2ExchangeINIT& e = init(x);
  const uint32_t method = x.responder() ? 0 : e.keState().method;
  return ike_exchange_add_nonce(x, m, e.nonceStore(), method, ike_nonce_draw);
}

// The responder's CERTREQ list, from the policy layer.
void certreq_binding(IkeQuery& query) { ike_neighbours().credentials.queryFormCertRequestList(&query); }

bool write_certreq(IkeExchange& x, IkeOutMessage&, uint32_t, IkeEvent*, uint16_t, uint32_t resume) {
  if (!x.responder()) return true;
  const Ike2InitPolicy p = policy(*x.sa()->engine());
  return ike_exchange_query_certreq_payloads(x, 1, resume,
                                             p.certRequests != nullptr ? p.certRequests : &certreq_binding);
}

bool write_signature_hashes(IkeExchange& x, IkeOutMessage& m, uint32_t, IkeEvent*, uint16_t, uint32_t) {
  Ike2ExchangeINIT& e = init(x);
  const bool peer_sent = !e.peerSignatureHashes.empty();
  if (x.responder() ? !peer_sent : !peer_sent && !rule_facts(*e.sa()->engine(), e.sa()->ikeRule()).hasAuthEntry)
    return true;
  const Ike2InitPolicy p = policy(*x.sa()->engine());
  const std::vector<uint32_t> digests = p.digests ? p.digests() : std::vector<uint32_t>{};
  uint32_t error = 0;
  const std::vector<uint8_t> data = ike2_signature_hash_data(digests, (e.peerFeatures & 1) != 0, error);
  if (error != 0) {
    x.setStatus(ike_xchg_status(IKE2_XCHG_BUILD_FAILED, 1), 0);
    return true;
  }
  if (data.empty()) return true;
  (void)append_notify(m, N_SIGNATURE_HASH, data.data(), static_cast<uint32_t>(data.size()));
  return true;
}

bool write_vendor_ids(IkeExchange& x, IkeOutMessage& m, uint32_t, IkeEvent*, uint16_t, uint32_t) {
  // The own product's ID, and on a policy-server SA the policy server's: the peer learns the SA's kind from it.
  const uint32_t mask = x.announcedFeatures & (1u << (IKE_VID_OWN_PRODUCT - 1) | kIkePolicyServerFeature);
  const uint32_t length = ike_vid_payloads_length(mask);
  if (length == 0) return true;
  const uint32_t at = m.reserve(length);
  if (at == UINT32_MAX) return true;
  ike_vid_append_payloads(m.data() + at, mask);
  return true;
}

bool write_invalid_ke(IkeExchange& x, IkeOutMessage& m, uint32_t, IkeEvent*, uint16_t, uint32_t) {
  Ike2ExchangeINIT& e = init(x);
  if (!x.responder() || e.wantedKe == 0) return true;
  const uint32_t id = ike_alg_to_iana(IKE_TRANSFORM_KE, e.wantedKe, (e.peerFeatures & 1) != 0);
  if (id == 0xFFFFFFFFu) {
    x.setStatus(ike_xchg_status(IKE2_LP, 406), e.wantedKe);
    return true;
  }
  const uint8_t data[2] = {static_cast<uint8_t>(id >> 8), static_cast<uint8_t>(id)};
  (void)append_notify(m, N_INVALID_KE, data, 2);
  return true;
}

// The error notification a responder answers a refused request with.
bool write_error_notify(IkeExchange& x, IkeOutMessage& m, uint32_t, IkeEvent*, uint16_t, uint32_t) {
  if (!x.responder() || (x.flags & IKE2_XCHG_ERROR_NOTIFY) == 0 || x.notifications[0] == 0) return true;
  (void)append_notify(m, x.notifications[0], nullptr, 0);
  return true;
}

bool write_puzzle(IkeExchange& x, IkeOutMessage& m, uint32_t, IkeEvent*, uint16_t, uint32_t) {
  Ike2ExchangeINIT& e = init(x);
  if (!x.responder() || e.puzzlePrf == 0) return true;
  const uint8_t data[3] = {static_cast<uint8_t>(e.puzzlePrf >> 8), static_cast<uint8_t>(e.puzzlePrf),
                           e.puzzleDifficulty};
  (void)append_notify(m, N_PUZZLE, data, 3);
  return true;
}

// --- readers ---

bool is_notify(const uint8_t* payload, uint16_t type) {
  return payload != nullptr && wire::load_be16(payload + 6) == type;
}

bool take_any(IkeExchange&, IkeInMessage&, const uint8_t* payload, uint16_t) { return payload != nullptr; }

bool take_cookie(IkeExchange& x, IkeInMessage& m, const uint8_t* payload, uint16_t type) {
  if (!is_notify(payload, type)) return false;
  if (x.responder()) return true;  // the admission checked it
  Ike2ExchangeINIT& e = init(x);
  uint32_t flaws = 0;
  const uint32_t error = ike2_process_cookie_notify(payload, wire::load_be16(payload + 2), false, e.cookie, flaws);
  m.addFlaws(flaws);
  if (error != 0) {
    m.setError(error, IKE_NOTIFY_MALFORMED, type);
    return true;
  }
  e.setStep(STEP_RETRY);
  return true;
}

// REDIRECT (RFC 5685) echoes the nonce of our request.
bool take_redirect(IkeExchange& x, IkeInMessage& m, const uint8_t* payload, uint16_t type) {
  const IkeNonceStore& nonces = init(x).nonceStore();
  return ike2_setup_take_redirect(x, m, payload, type, nonces.initiator(), nonces.initiatorLength());
}

// The responder's CERTREQ payloads: the engine's reader checks them; the ones it takes go on to IKE_AUTH as
// their encoding byte and hashes.
bool take_certreq(IkeExchange& x, IkeInMessage&, const uint8_t* payload, uint16_t) {
  if (payload == nullptr) return false;
  IkeReceivedItems items;
  if (!ike_exchange_take_cert_payload(x, payload, true, items)) return false;
  if (items.size() != 0 && !x.responder())
    init(x).peerCertRequests.emplace_back(payload + 4, payload + wire::load_be16(payload + 2));
  return true;
}

bool take_puzzle(IkeExchange& x, IkeInMessage& m, const uint8_t* payload, uint16_t type) {
  if (!is_notify(payload, type) || x.responder()) return is_notify(payload, type);
  // The data follows the header only without an SPI: the plain checks refuse one.
  if (!ike2_check_notify_value(m, payload)) return true;
  Ike2ExchangeINIT& e = init(x);
  const uint32_t length = wire::load_be16(payload + 2);
  const uint32_t error = ike2_read_puzzle(payload + 8, length - 8, e.puzzlePrf, e.puzzleDifficulty);
  if (error != 0) m.setError(error, IKE_NOTIFY_MALFORMED, type);
  return true;
}

bool take_invalid_ke(IkeExchange& x, IkeInMessage& m, const uint8_t* payload, uint16_t type) {
  if (!is_notify(payload, type)) return false;
  if (x.responder()) return true;
  Ike2ExchangeINIT& e = init(x);
  // The method follows the header only without an SPI: the plain checks refuse one, so that no SPI octets are
  // read as the method.
  if (!ike2_check_notify_value(m, payload)) return true;
  const uint32_t length = wire::load_be16(payload + 2);
  if (length != 10) {
    m.setError(IKE_MSG_BAD_PAYLOAD_LENGTH, IKE_NOTIFY_MALFORMED, type);
    return true;
  }
  const uint16_t number = wire::load_be16(payload + 8);
  const IkeAlgId wanted = ike_iana_to_alg(IKE_TRANSFORM_KE, number, (e.peerFeatures & 1) != 0);
  // 0 is no method, 1 the method NONE: neither can be asked for.
  if (wanted <= 1) {
    m.setError(IKE2_MSG_INVALID_KE_METHOD, IKE_NOTIFY_MALFORMED, number);
    return true;
  }
  const IkeAlgId sent = e.keState().method;
  bool offered = false;
  for (uint32_t k = 0; k < e.offer().proposalCount(SA_PROTO_IKE) && !offered; ++k)
    offered = ike_proposal_slot_holds(e.offer(), SA_PROTO_IKE, SLOT_KE, k, wanted);
  if (!offered) {
    // An unprotected answer may ask only for what we proposed: anything else would have us give up our choice.
    m.setError(IKE2_MSG_UNPROPOSED_KE, IKE2_N_NO_PROPOSAL_CHOSEN, number);
    // The received message's record goes first, with its payloads; the logs of the failure that follow do not
    // print them again.
    m.logReceived(&x);
    e.logEvent(LEVEL_EVENTS, IKE2_MSG_REPLY_MISMATCH, "IKE\tReturned parameters don't match sent parameters (KE)");
    m.text.text.clear();
    return true;
  }
  if (wanted == sent) {
    // The method we sent: the exchange cannot go on.
    x.setStatus(ike_xchg_status(IKE_XCHG_PEER_ERROR, N_INVALID_KE), 0);
    return true;
  }
  e.logEvent(LEVEL_EVENTS, 114,
             "IKE\tPeer requested different KE Method (" + ke_name(wanted) + " instead of " + ke_name(sent) +
                 "). Exchange will be restarted");
  e.wantedKe = wanted;
  e.setStep(STEP_RETRY);
  return true;
}

// Error notifications of a response end the exchange; a status notification the layout does not name is left
// unclaimed (a flaw only).
bool take_error_notify(IkeExchange& x, IkeInMessage&, const uint8_t* payload, uint16_t) {
  if (payload == nullptr) return false;
  const uint16_t type = wire::load_be16(payload + 6);
  if (type == 0 || type >= 16384) return false;
  if (!x.responder()) x.setStatus(ike_xchg_status(IKE_XCHG_PEER_ERROR, type), 0);
  return true;
}

// Initiator: checks the chosen proposal. Responder: chooses by the rule's own proposals, preferring the method of
// the KE payload (read before) so that no retry is needed when the rule allows it.
bool take_sa(IkeExchange& x, IkeInMessage& m, const uint8_t* payload, uint16_t) {
  Ike2ExchangeINIT& e = init(x);
  const uint32_t length = wire::load_be16(payload + 2);
  Ike2SaContext context;
  context.initiator = !x.responder();
  context.features = e.peerFeatures;
  context.message = &m;
  context.hasKeState = true;
  context.keOffered = &e.keOffered;
  context.log = [&e](uint32_t id, const std::string& text) { e.logEvent(LEVEL_EVENTS, id, text); };
  if (x.responder()) {
    const IkeAlgId peer_ke = e.keState().method;
    IkeSaSingleProposal& own = e.offer();
    context.rateTransform = [&own, peer_ke](int32_t, uint32_t, IkeSaParams& candidate, uint32_t*) -> uint32_t {
      const uint32_t k = ike_proposal_rate(own, SA_PROTO_IKE, candidate, true);
      if (k >= 255) return k;
      return std::min<uint32_t>(2 * k + (candidate.values[SLOT_KE] == peer_ke ? 0 : 1), 254);
    };
    e.firstProposalKes = first_proposal_kes(payload, length, (e.peerFeatures & 1) != 0);
  } else {
    // The reply must name what one of our proposals offered, with the method our KE payload was made for.
    const IkeAlgId sent_ke = e.keState().method;
    const IkeSaSingleProposal& own = e.offer();
    if (!e.sentSa.empty()) {
      context.offer = e.sentSa.data();
      context.offerLength = static_cast<uint32_t>(e.sentSa.size());
    }
    context.rateTransform = [&own, sent_ke](int32_t, uint32_t, IkeSaParams& candidate, uint32_t*) -> uint32_t {
      return candidate.values[SLOT_KE] == sent_ke && own_proposal_of(own, candidate, false) >= 0 ? 0u : 255u;
    };
  }
  e.choice() = IkeSaChoice{};
  e.choice().expected = SA_PROTO_IKE;
  std::string error_text;
  const uint32_t status = ike2_process_sa_payload(context, payload, length, e.choice(), error_text);
  if (context.internalCode != 0) {
    x.setStatus(ike_xchg_status(IKE2_LP, context.internalCode), context.internalDetail);
    return true;
  }
  if (status != IKE2_SA_CHOSEN) {
    if (x.responder()) {
      m.setError(status >> 16, status & 0xFFFF);
    } else {
      x.setStatus(status, 0);
    }
    return true;
  }
  if (context.flag26) x.sa()->setSaFlags(x.sa()->saFlags() | SA_TCP_MIXED);
  take_own_limits(e.offer(), e.choice().block[0], x.responder());
  if (x.responder()) {
    const IkeAlgId chosen = e.choice().block[0].values[SLOT_KE];
    if (chosen != e.keState().method) {
      e.logEvent(LEVEL_EVENTS, 113,
                 "IKE\tPeer proposed KE Method that did not fit to local policy (" + ke_name(e.keState().method) +
                     " instead of " + ke_name(chosen) + ")");
      e.wantedKe = chosen;
      e.setStep(STEP_RETRY);
    }
  }
  return true;
}

bool take_ke(IkeExchange& x, IkeInMessage& m, const uint8_t* payload, uint16_t) {
  Ike2ExchangeINIT& e = init(x);
  Ike2KeState& ke = e.keState();
  // A method other than the one offered (EVENTS) and an unknown one (DETAILS) are told in the SA's log.
  const auto log = [&e](uint32_t id, const std::string& text) {
    e.logEvent(id == 112 ? LEVEL_DETAILS : LEVEL_EVENTS, id, text);
  };
  if (!ike2_process_ke_payload(m, ke, !x.responder(), e.peerFeatures, payload, available_from(m, payload), log))
    return true;
  // The initiator's secret is made while the peer's value is in the message.
  if (!x.responder() && ke.gathered == ke.peerTotal) {
    if (const int32_t rc = ike2_ke_derive(ke); rc != 0)
      x.setStatus(ike_xchg_status(IKE_XCHG_CRYPTO_FAILED, IKE2_INIT_NO_SHARED_SECRET), static_cast<uint32_t>(rc));
  }
  return true;
}

bool take_nonce(IkeExchange& x, IkeInMessage& m, const uint8_t* payload, uint16_t) {
  const uint32_t length = wire::load_be16(payload + 2);
  if (!ike_nonce_payload_length_ok(payload, length)) {
    m.setError(IKE_MSG_BAD_PAYLOAD_LENGTH, IKE_NOTIFY_MALFORMED, IKE2_PAYLOAD_NONCE);
    return true;
  }
  ike_nonce_store_put(init(x).nonceStore(), !x.responder(), payload + 4, length - 4);
  return true;
}

bool take_signature_hashes(IkeExchange& x, IkeInMessage& m, const uint8_t* payload, uint16_t type) {
  if (!is_notify(payload, type)) return false;
  const uint32_t length = wire::load_be16(payload + 2) - 8;
  if (const uint32_t error = ike2_check_signature_hash_data(length); error != 0) {
    m.setError(error, IKE_NOTIFY_MALFORMED, type);
    return true;
  }
  init(x).peerSignatureHashes.assign(payload + 8, payload + 8 + length);
  return true;
}

bool take_use_ppk(IkeExchange& x, IkeInMessage&, const uint8_t* payload, uint16_t type) {
  if (!is_notify(payload, type)) return false;
  init(x).peerUsePpk = true;
  return true;
}

bool take_vendor_id(IkeExchange& x, IkeInMessage& m, const uint8_t* payload, uint16_t) {
  IkeVendorMatch match;
  (void)ike_vid_match(match, payload, wire::load_be16(payload + 2), 0);  // the record's handler fills match
  m.peerVendorFlags |= match.peerVendorFlags;
  m.features |= match.features;
  init(x).peerFeatures |= match.features;
  return true;
}

// --- control entries ---

void request_control(IkeExchange& x, IkeEvent* event, uint32_t resume, uint32_t role, const IkePayloadEntry* entry);
void response_control(IkeExchange& x, IkeEvent* event, uint32_t resume, uint32_t role, const IkePayloadEntry* entry);
void end_control(IkeExchange& x, IkeEvent* event, uint32_t resume, uint32_t role, const IkePayloadEntry* entry);
void response_start(Ike2ExchangeINIT& e, IkeInMessage& message);

// The layout of IKE_SA_INIT: the request, then the response. Payload rows of the same message are read from pass 7
// down: what decides the step (COOKIE, PUZZLE, INVALID_KE_PAYLOAD, errors, Vendor IDs) first, the KE payload
// before the SA payload on the responder, and INTERMEDIATE_EXCHANGE_SUPPORTED before the SA payload in both
// messages, whose additional key exchanges need it: a response without it has cleared the flag by the time its
// SA payload is checked, so a chosen ADDKE transform is refused there.
constexpr IkePayloadEntry kLayout[] = {
    {0, 0, ANY | IKE_PT_CRITICAL, 0, 0, nullptr, nullptr, request_control, request_control},
    {IKE2_PAYLOAD_NOTIFY, 0, ANY | IKE_PT_OPTIONAL | 7, 0, N_COOKIE, write_cookie, take_cookie, nullptr, nullptr},
    {IKE2_PAYLOAD_PS, 0, ANY | IKE_PT_OPTIONAL | 7, 0, 0, write_puzzle_solution, take_any, nullptr, nullptr},
    {IKE2_PAYLOAD_SA, 0, NORMAL | 5, 0, 0, write_sa, take_sa, nullptr, nullptr},
    {IKE2_PAYLOAD_KE, 0, NORMAL | 6, 0, 0, write_ke, take_ke, nullptr, nullptr},
    {IKE2_PAYLOAD_NONCE, 0, NORMAL, 0, 0, write_nonce, take_nonce, nullptr, nullptr},
    {IKE2_PAYLOAD_NOTIFY, 0, NORMAL | IKE_PT_PRESENCE_SETS | IKE_PT_REPEATED | 1, C_NAT, N_NATD_SOURCE,
     ike2_setup_write_nat_hash, ike2_setup_take_nat_hash, nullptr, nullptr},
    {IKE2_PAYLOAD_NOTIFY, 0, NORMAL | IKE_PT_OPTIONAL, C_NAT, N_NATD_DESTINATION, ike2_setup_write_nat_hash,
     ike2_setup_take_nat_hash, nullptr, nullptr},
    {IKE2_PAYLOAD_NOTIFY, 0, NORMAL | IKE_PT_PRESENCE_SETS, C_FRAGMENTATION, N_FRAGMENTATION,
     ike2_setup_write_empty_notify, ike2_setup_take_notify, nullptr, nullptr},
    {IKE2_PAYLOAD_NOTIFY, 0, NORMAL | IKE_PT_PRESENCE_SETS | 7, C_INTERMEDIATE, N_INTERMEDIATE,
     ike2_setup_write_empty_notify, ike2_setup_take_notify, nullptr, nullptr},
    {IKE2_PAYLOAD_NOTIFY, 0, NORMAL | IKE_PT_PRESENCE_SETS, C_OVER_TCP, N_OVER_TCP, ike2_setup_write_empty_notify,
     ike2_setup_take_notify, nullptr, nullptr},
    {IKE2_PAYLOAD_NOTIFY, 0, NORMAL | IKE_PT_OPTIONAL, 0, N_SIGNATURE_HASH, write_signature_hashes,
     take_signature_hashes, nullptr, nullptr},
    {IKE2_PAYLOAD_NOTIFY, 0, NORMAL | IKE_PT_PRESENCE_SETS, C_REDIRECT, N_REDIRECT_SUPPORTED,
     ike2_setup_write_redirect_supported, ike2_setup_take_notify, nullptr, nullptr},
    {IKE2_PAYLOAD_NOTIFY, 0, NORMAL | IKE_PT_PRESENCE_SETS, C_REDIRECT, N_REDIRECTED_FROM,
     ike2_setup_write_redirected_from, ike2_setup_take_notify, nullptr, nullptr},
    {IKE2_PAYLOAD_NOTIFY, 0, NORMAL | IKE_PT_PRESENCE_SETS, C_PPK, N_USE_PPK, ike2_setup_write_empty_notify,
     take_use_ppk, nullptr, nullptr},
    {IKE2_PAYLOAD_VENDOR, 0, ANY | IKE_PT_OPTIONAL | IKE_PT_REPEATED | 7, 0, 0, write_vendor_ids, take_vendor_id,
     nullptr, nullptr},

    {0, 0, ALL | IKE_PT_CRITICAL, 0, 0, nullptr, nullptr, response_control, response_control},
    {IKE2_PAYLOAD_NOTIFY, 0, ANY | IKE_PT_OPTIONAL | 7, 0, N_COOKIE, nullptr, take_cookie, nullptr, nullptr},
    {IKE2_PAYLOAD_NOTIFY, 0, ANY | IKE_PT_OPTIONAL | 7, 0, N_PUZZLE, nullptr, take_puzzle, nullptr, nullptr},
    {IKE2_PAYLOAD_NOTIFY, 0, ANY | IKE_PT_OPTIONAL | 7, 0, N_INVALID_KE, write_invalid_ke, take_invalid_ke, nullptr,
     nullptr},
    {IKE2_PAYLOAD_NOTIFY, 0, NORMAL | IKE_PT_OPTIONAL | 7, C_REDIRECT, N_REDIRECT, nullptr, take_redirect, nullptr,
     nullptr},
    {IKE2_PAYLOAD_NOTIFY, 0, ALL | IKE_PT_OPTIONAL | IKE_PT_REPEATED | 7, 0, 0, write_error_notify, take_error_notify,
     nullptr, nullptr},
    {IKE2_PAYLOAD_SA, 0, NORMAL | 6, 0, 0, write_sa, take_sa, nullptr, nullptr},
    {IKE2_PAYLOAD_KE, 0, NORMAL | 5, 0, 0, write_ke, take_ke, nullptr, nullptr},
    {IKE2_PAYLOAD_NONCE, 0, NORMAL, 0, 0, write_nonce, take_nonce, nullptr, nullptr},
    {IKE2_PAYLOAD_NOTIFY, 0, NORMAL | IKE_PT_ABSENCE_CLEARS | IKE_PT_REPEATED | 1, C_NAT, N_NATD_SOURCE,
     ike2_setup_write_nat_hash, ike2_setup_take_nat_hash, nullptr, nullptr},
    {IKE2_PAYLOAD_NOTIFY, 0, NORMAL | IKE_PT_OPTIONAL, C_NAT, N_NATD_DESTINATION, ike2_setup_write_nat_hash,
     ike2_setup_take_nat_hash, nullptr, nullptr},
    {IKE2_PAYLOAD_CERTREQ, 0, NORMAL | IKE_PT_OPTIONAL | IKE_PT_REPEATED, 0, 0, write_certreq, take_certreq, nullptr,
     nullptr},
    {IKE2_PAYLOAD_NOTIFY, 0, NORMAL | IKE_PT_OPTIONAL, 0, N_HTTP_CERT_LOOKUP, nullptr, ike2_setup_take_notify, nullptr,
     nullptr},
    {IKE2_PAYLOAD_NOTIFY, 0, NORMAL | IKE_PT_PRESENCE_SETS, C_CHILDLESS, N_CHILDLESS, ike2_setup_write_empty_notify,
     ike2_setup_take_notify, nullptr, nullptr},
    {IKE2_PAYLOAD_NOTIFY, 0, NORMAL | IKE_PT_ABSENCE_CLEARS, C_FRAGMENTATION, N_FRAGMENTATION,
     ike2_setup_write_empty_notify, ike2_setup_take_notify, nullptr, nullptr},
    {IKE2_PAYLOAD_NOTIFY, 0, NORMAL | IKE_PT_ABSENCE_CLEARS | 7, C_INTERMEDIATE, N_INTERMEDIATE,
     ike2_setup_write_empty_notify, ike2_setup_take_notify, nullptr, nullptr},
    {IKE2_PAYLOAD_NOTIFY, 0, NORMAL | IKE_PT_ABSENCE_CLEARS, C_OVER_TCP, N_OVER_TCP, ike2_setup_write_empty_notify,
     ike2_setup_take_notify, nullptr, nullptr},
    {IKE2_PAYLOAD_NOTIFY, 0, NORMAL | IKE_PT_OPTIONAL, 0, N_SIGNATURE_HASH, write_signature_hashes,
     take_signature_hashes, nullptr, nullptr},
    {IKE2_PAYLOAD_NOTIFY, 0, NORMAL | IKE_PT_ABSENCE_CLEARS, C_PPK, N_USE_PPK, ike2_setup_write_empty_notify,
     take_use_ppk, nullptr, nullptr},
    {IKE2_PAYLOAD_NOTIFY, 0, NORMAL | IKE_PT_OPTIONAL, 0, N_PUZZLE, write_puzzle, nullptr, nullptr, nullptr},
    {IKE2_PAYLOAD_VENDOR, 0, ANY | IKE_PT_OPTIONAL | IKE_PT_REPEATED | 7, 0, 0, write_vendor_ids, take_vendor_id,
     nullptr, nullptr},
    {0, 0, ALL, 0, 0, nullptr, nullptr, end_control, end_control},
    {0, IKE_PT_END, 0, 0, 0, nullptr, nullptr, nullptr, nullptr},
};

constexpr uint32_t index_of_control(uint32_t n) {
  uint32_t seen = 0;
  for (uint32_t i = 0;; ++i) {
    if (kLayout[i].type == 0 && kLayout[i].feature != IKE_PT_END && seen++ == n) return i;
  }
}
constexpr uint32_t RESPONSE_SECTION = index_of_control(1);
constexpr uint32_t END_SECTION = index_of_control(2);
static_assert(RESPONSE_SECTION == 16 && END_SECTION == 37, "the layout has 38 rows");

void finalize_sent(Ike2ExchangeINIT& e, IkeOutMessage& m, bool request) {
  e.finalizeHeader(m);
  std::vector<uint8_t>& kept = request ? e.storedRequest : e.storedResponse;
  kept.assign(m.header(), m.data() + m.length());
}

void request_control(IkeExchange& x, IkeEvent* event, uint32_t resume, uint32_t, const IkePayloadEntry* entry) {
  Ike2ExchangeINIT& e = init(x);
  if (!x.responder()) {
    if (entry != nullptr) {
      finalize_sent(e, e.slot()->out, true);
      return;
    }
    if (x.completed()) return;
    if (x.stage() != STEP_NORMAL) {
      // The retry: the request is built again with the COOKIE, the puzzle solution or the KE method asked for.
      e.setStep(STEP_NORMAL);
      return;
    }
    if (e.natPolicy != 0) x.flags2 |= IKE2_INIT2_NAT_DETECTION;
    if (ZOZIDUV::server.IKE.IKE2_FRAGMENTATION.get() != 0) x.flags |= IKE2_INIT_FRAGMENTATION;
    e.offerFeatures();
    (void)resume;
    return;
  }
  auto* message = event != nullptr && event->isInMessage() != 0 ? static_cast<IkeInMessage*>(event) : nullptr;
  if (message == nullptr) return;
  if (!e.inProcessing()) {
    // After the request: the response's decisions, then its build.
    e.toResponseSection();
    response_start(e, *message);
    return;
  }
  if (x.stage() != STEP_NORMAL) {
    // The request after INVALID_KE_PAYLOAD: the exchange starts over on the same SA.
    e.storedResponse.clear();
    e.wantedKe = 0;
    e.responseStarted = false;
    e.keOffered.clear();
    e.clearNatHashes();
    e.setStep(STEP_NORMAL);
  }
  e.storedRequest = message_bytes(*message);
  if (e.ruleChosen) return;
  e.ruleChosen = true;
  IkeSa* sa = x.sa();
  uint32_t rule = 0;
  const IkeEndpointRecord remote = message->peerEndpoint(), local = message->localEndpoint();
  if (!ike_neighbours().rules.lpGetIkeRuleAsResponder(sa->kind(), &remote, &local, &rule, nullptr)) {
    x.setStatus(ike_xchg_status(IKE2_LP, IKE2_INIT_NO_RULE), 0);
    return;
  }
  sa->setIkeRule(rule);
  const int32_t level = rule_facts(*sa->engine(), rule).logLevel;
  if (level >= 0) x.text.verbosity = static_cast<uint32_t>(level);
  const Ike2InitPolicy p = policy(*sa->engine());
  e.offer().clear();
  if (p.proposals) {
    p.proposals(*e.ikeSa(), rule, e.offer());
  } else {
    ike_neighbours().proposals.lp_build_ike2_sa_proposals(&rule, 0, &e.offer(), nullptr);
  }
}

// The responder's decisions before its response is built.
void response_start(Ike2ExchangeINIT& e, IkeInMessage& message) {
  if (e.responseStarted) return;
  e.responseStarted = true;
  if (e.stage() != STEP_NORMAL) return;
  // An initiator that runs this system learns from our own ID in the response that we do too; others get none.
  if ((e.peerFeatures & 1u << (IKE_VID_OWN_PRODUCT - 1)) != 0) e.announcedFeatures |= 1u << (IKE_VID_OWN_PRODUCT - 1);
  // An initiator that speaks the policy-server protocol makes this a policy-server SA, announced back.
  if ((e.peerFeatures & kIkePolicyServerFeature) != 0) {
    e.ikeSa()->setKind(IKE_SA_KIND_DIZO2);
    e.ikeSa()->setSaFlags(e.ikeSa()->saFlags() | kIkePolicyServerFeature);
    e.flags |= kIkePolicyServerFeature;
    e.announcedFeatures |= kIkePolicyServerFeature;
  }
  if (e.natPolicy == 0) e.flags2 &= ~IKE2_INIT2_NAT_DETECTION;
  if (ZOZIDUV::server.IKE.IKE2_FRAGMENTATION.get() == 0) e.flags &= ~IKE2_INIT_FRAGMENTATION;
  if (Ike2Sa::exchangeMaker(IKE2_CLASS_INTERMEDIATE) == nullptr) e.flags &= ~IKE2_INIT_INTERMEDIATE;
  if ((e.flags & IKE2_INIT_REDIRECT) != 0 && ZOZIDUV::server.IKE.REDIRECT_POLICY.get() == 0)
    e.flags &= ~IKE2_INIT_REDIRECT;
  e.flags2 |= IKE2_INIT2_CHILDLESS;
  const IkeAlgId received = e.keState().method;
  if (std::find(e.firstProposalKes.begin(), e.firstProposalKes.end(), received) == e.firstProposalKes.end())
    e.logEvent(
        LEVEL_EVENTS, 98,
        "IKE\tNone of proposed KE Methods in SA Payload matches KE Method in KE Payload (" + ke_name(received) + ")");
  // A puzzle the admission had solved travels with the SA: under PUZZLES_POLICY 2 and 4 the response gives the
  // same PRF and difficulty for IKE_AUTH (RFC 8019 7.2), and handOver checks the solution.
  auto word = static_cast<uint32_t>(e.ikeSa()->handedOnWord);
  if (word != 0 && ike2_puzzle_for_auth(static_cast<uint32_t>(ZOZIDUV::server.IKE.PUZZLES_POLICY.get()), word,
                                        (e.peerFeatures & 1) != 0)) {
    e.puzzlePrf = static_cast<uint16_t>(word >> 8 & 0xFFFF);
    e.puzzleDifficulty = static_cast<uint8_t>(word >> 24);
  }
  if (!rule_facts(*e.sa()->engine(), e.sa()->ikeRule()).hasPpk) e.flags2 &= ~IKE2_INIT2_PPK;
  ike2_setup_detect_nat_in_request(e, message);
}

// Any of ADDKE1..ADDKE7: the negotiated ones need not start at ADDKE1.
bool additional_ke_negotiated(const IkeSaParams& p) {
  for (uint32_t i = 0; i < IKE2_MAX_ADDITIONAL_KE; ++i)
    if (p.values[SLOT_AKE1 + i] != 0) return true;
  return false;
}

void initiator_completion(Ike2ExchangeINIT& e, IkeInMessage& message) {
  IkeSa* sa = e.sa();
  // Redirected: the exchange ends here.
  if (e.stage() == 0) return;
  if (e.stage() != STEP_NORMAL) {
    // COOKIE, PUZZLE or INVALID_KE_PAYLOAD: the same request again, to a responder that holds no state.
    ike_engine_set_peer_spi(*sa->engine(), sa, 0);
    e.storedResponse.clear();
    e.clearNatHashes();
    ++e.attempt;
    e.toEndSection();
    e.flags |= IKE_XCHG_RESTART;
    return;
  }
  e.storedResponse = message_bytes(message);
  e.toEndSection();
  if (e.ppkMandatory && !e.peerUsePpk) {
    e.logEvent(LEVEL_EVENTS, 126, "IKE\tUsing PPK is mandatory, but peer doesn't support it");
    e.setStatus(ike_xchg_status(IKE_XCHG_AUTH_FAILED, IKE2_N_AUTHENTICATION_FAILED), 0);
    return;
  }
  // The additional key exchanges of the chosen proposal run only in IKE_INTERMEDIATE: without it IKE_AUTH would
  // go on with keys of the main key exchange alone, weaker than what both sides chose.
  if (additional_ke_negotiated(e.choice().block[0]) && (e.flags & IKE2_INIT_INTERMEDIATE) == 0) {
    e.setStatus(ike_xchg_status(IKE_XCHG_NO_PROPOSAL, IKE2_N_NO_PROPOSAL_CHOSEN), 0);
    return;
  }
  sa->setSaFlags(sa->saFlags() | (e.flags & IKE2_SETUP_SA_FEATURES));
  // Policy-server attributes go only to a server that announced the protocol back.
  // (kept in the exchange's flags too: the SA takes those over when the exchange ends).
  if ((e.announcedFeatures & e.peerFeatures & kIkePolicyServerFeature) != 0) {
    e.flags |= kIkePolicyServerFeature;
    sa->setSaFlags(sa->saFlags() | kIkePolicyServerFeature);
  }
  ike2_setup_detect_nat_in_response(e, message);
}

void response_control(IkeExchange& x, IkeEvent* event, uint32_t, uint32_t, const IkePayloadEntry* entry) {
  Ike2ExchangeINIT& e = init(x);
  auto* message = event != nullptr && event->isInMessage() != 0 ? static_cast<IkeInMessage*>(event) : nullptr;
  if (x.responder()) {
    if (entry != nullptr) {
      finalize_sent(e, e.slot()->out, false);
      return;
    }
    if (message != nullptr) response_start(e, *message);
    return;
  }
  // Initiator: the response came; the table ran over it before the step that completes.
  if (message == nullptr || e.inProcessing() || x.completed()) return;
  initiator_completion(e, *message);
}

void end_control(IkeExchange& x, IkeEvent*, uint32_t, uint32_t, const IkePayloadEntry*) {
  Ike2ExchangeINIT& e = init(x);
  if (!x.responder() || x.completed()) return;
  IkeSa* sa = x.sa();
  if (x.stage() != STEP_NORMAL) {
    // After INVALID_KE_PAYLOAD the next request starts over.
    e.resetNonces();
    e.retried = true;
    e.flags |= IKE_XCHG_RESTART;
    return;
  }
  // Half-open until IKE_AUTH comes: the exchange stays in its slot, the SA's general timer bounds the wait.
  e.setStatus(STATUS_PARKED, 0);
  if (e.slot() != nullptr) e.slot()->cancelTimer();
  // A peer that needed a retry gets the short wait: the half-open SA has cost us a second round already.
  sa->restartTimer(e.retried ? ZOZIDUV::server.IKE.SHORT_EXCHANGE_TIMEOUT.get()
                             : ZOZIDUV::server.IKE.EXCHANGE_TIMEOUT.get());
}

Ike2Exchange* make_init(Ike2Sa& sa, IkeRequest* request) { return new Ike2ExchangeINIT(&sa, request); }

}  // namespace

std::vector<uint8_t> ike2_init_solve_puzzle(IkeExchange& x, uint16_t prf, uint8_t difficulty, const uint8_t* data,
                                            uint32_t length, bool own_product) {
  // The search holds the SA's event thread: it ends after a fixed time or when the SA stops being active, whatever
  // difficulty the peer asked for.
  constexpr auto kSearchLimit = std::chrono::seconds(30);
  constexpr uint8_t kSaActive = 0x10;
  IkeSa* sa = x.sa();
  const auto start = std::chrono::steady_clock::now();
  int32_t crypto_error = 0;
  uint32_t bits[4] = {};
  std::vector<uint8_t> ps = ike2_puzzle_solve(
      prf, difficulty, data, length, own_product,
      [&] {
        return std::chrono::steady_clock::now() - start <= kSearchLimit && sa->state() >= kSaActive && !sa->isDying();
      },
      crypto_error, bits);
  const auto seconds = static_cast<unsigned>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start).count());
  if (crypto_error != 0) {
    x.setStatus(ike_xchg_status(IKE_XCHG_CRYPTO_FAILED, IKE2_INIT_PUZZLE_CRYPTO), static_cast<uint32_t>(crypto_error));
    return {};
  }
  if (sa->logLevel() >= LEVEL_EVENTS && sa->engine() != nullptr && sa->engine()->log) {
    char text[128];
    if (ps.empty()) {
      std::snprintf(text, sizeof(text), "IKE\tPeer presented PUZZLE (%u), cannot find solution in %u sec",
                    unsigned{difficulty}, seconds);
      sa->engine()->log(IKE2_LOG_PUZZLE_UNSOLVED, text);
    } else {
      std::snprintf(text, sizeof(text), "IKE\tPeer presented PUZZLE (%u), solution found in %u sec (%u, %u, %u, %u)",
                    unsigned{difficulty}, seconds, bits[0], bits[1], bits[2], bits[3]);
      sa->engine()->log(IKE2_LOG_PUZZLE_SOLVED, text);
    }
  }
  return ps;
}

bool ike2_init_refuses_reply_without_spi(IkeExchange& x, IkeInMessage& message) {
  if (x.responder() || !message.isResponse() || message.responderSpi() != 0) return false;
  // The answers a responder gives without keeping state (COOKIE, INVALID_KE_PAYLOAD, REDIRECT, an error
  // notification) carry no nonce of the responder and may name no SPI; a full one names the SPI that identifies the
  // SA from then on.
  const uint32_t length = message.length() - message.headerOffset();
  if (ike2_find_payload(message.header(), length, IKE2_PAYLOAD_NONCE, 0, nullptr) == nullptr) return false;
  message.setError(IKE_MSG_ZERO_RESPONDER_SPI, IKE_NOTIFY_INVALID_IKE_SPI);
  IkeSa* sa = x.sa();
  if (sa->logLevel() >= LEVEL_DETAILS && sa->engine() != nullptr && sa->engine()->log) {
    IkeLogText scratch;
    sa->engine()->log(IKE2_LOG_RCVD_INVALID, std::string("IKE\tRcvd invalid message: ") + message.summary + " " +
                                                 message.text.text + "\\\n\tReason: " + message.errorText(scratch));
  }
  return true;
}

bool ike2_init_auth_puzzle_solved(const Ike2Sa& sa, IkeInMessage& message, uint16_t prf, uint8_t difficulty,
                                  const uint8_t* nr, uint32_t nr_length, bool own_product) {
  if (prf == 0) return true;
  const uint32_t length = message.length() - message.headerOffset();
  const uint8_t* ps = ike2_find_payload(message.header(), length, IKE2_PAYLOAD_PS, 0, nullptr);
  if (ps == nullptr) {
    message.setError(IKE2_MSG_NO_PUZZLE_SOLUTION, 0);
    return false;
  }
  const std::vector<uint8_t> data = ike2_puzzle_auth_data(nr, nr_length, sa.peerSpi(), sa.localSpi());
  if (!ike2_puzzle_verify_auth(ps, wire::load_be16(ps + 2), prf, difficulty, data.data(),
                               static_cast<uint32_t>(data.size()), own_product)) {
    message.setError(IKE2_MSG_INVALID_PUZZLE_SOLUTION, 0);
    return false;
  }
  return true;
}

void ike2_init_set_policy(IkeEngine& engine, const Ike2InitPolicy& p) {
  PolicyPart& part = engine.part<PolicyPart>();
  std::lock_guard<std::mutex> guard(part.lock);
  part.policy = p;
}

Ike2InitHandOver::~Ike2InitHandOver() {
  ike_zp_close(&skp[0]);
  ike_zp_close(&skp[1]);
}

Ike2InitHandOver* ike2_init_hand_over(const Ike2Sa& sa) { return sa.initHandOver(); }

Ike2Exchange* ike2_init_make_next(Ike2Sa& sa, Ike2Exchange* (*maker)(Ike2Sa&, IkeRequest*), IkeRequest* request,
                                  Ike2InitHandOver& record) {
  sa.setInitHandOver(&record);
  Ike2Exchange* next = maker(sa, request);
  sa.setInitHandOver(nullptr);
  return next;
}

void ike2_register_init_exchange() { Ike2Sa::registerExchange(IKE2_CLASS_INIT, &make_init); }

Ike2ExchangeINIT::Ike2ExchangeINIT(Ike2Sa* sa, IkeRequest* request)
    : Ike2ExchangeCreateIkeSa(sa, request),
      ke_(std::make_unique<Ike2KeState>()),
      nonceStore_(std::make_unique<IkeNonceStore>()),
      offer_(std::make_unique<IkeSaSingleProposal>(nullptr, 0)) {
  table = kLayout;
  carriedInTheClear_ = true;
}

const IkePayloadEntry* Ike2ExchangeINIT::initialTable() const { return kLayout; }

void Ike2ExchangeINIT::initFromRequest(Ike2Sa* sa, IkeRequest* request) {
  table = kLayout;
  tablePosition = 0;
  natPolicy = static_cast<uint32_t>(ZOZIDUV::server.IKE.NATT_POLICY.get());
  // Bit 7 forces NAT traversal on the SA; bits 6 and 7 are not part of the policy value.
  if ((natPolicy & 0x80) != 0) sa->setSaFlags(sa->saFlags() | 0x800000);
  natPolicy &= ~0xC0u;
  if (request == nullptr) return;
  const uint32_t rule = sa->ikeRule();
  const Ike2InitRuleFacts facts = rule_facts(*sa->engine(), rule);
  if (facts.logLevel >= 0) text.verbosity = static_cast<uint32_t>(facts.logLevel);
  if (ZOZIDUV::server.IKE.REDIRECT_POLICY.get() != 0) flags |= IKE2_INIT_REDIRECT;
  redirected_ = sa->redirectAddress() != 0;
  ppkMandatory = facts.ppkMandatory;
  if (facts.ppkCount != 0) flags2 |= IKE2_INIT2_PPK;
  if (Ike2Sa::exchangeMaker(IKE2_CLASS_INTERMEDIATE) != nullptr) flags |= IKE2_INIT_INTERMEDIATE;
  const Ike2InitPolicy p = policy(*sa->engine());
  bool have = p.proposals ? p.proposals(*sa, rule, *offer_)
                          : ike_neighbours().proposals.lp_build_ike2_sa_proposals(&rule, 0, offer_.get(), nullptr);
  if (!have || offer_->proposalCount(SA_PROTO_IKE) == 0) setStatus(ike_xchg_status(IKE2_LP, IKE2_MSG_CANNOT_FORM), 0);
  for (uint32_t i = 0; i < offer_->count(SA_PROTO_IKE, SLOT_KE, 0); ++i)
    firstProposalKes.push_back(offer_->get(SA_PROTO_IKE, SLOT_KE, 0, i));
}

uint32_t Ike2ExchangeINIT::compareWithRequest(IkeInMessage& message) {
  if (!responder()) return 0;
  return ike2_init_repeats_request(storedRequest, message.header(), message.length() - message.headerOffset());
}

bool Ike2ExchangeINIT::acceptMessage(IkeInMessage& message) {
  // Refused before any of it is taken: the unprotected reply may be anyone's, and the genuine one may still come.
  if (ike2_init_refuses_reply_without_spi(*this, message)) return false;
  return Ike2ExchangeCreateIkeSa::acceptMessage(message);
}

bool Ike2ExchangeINIT::invalidMessage(IkeInMessage& message) {
  // A reply refused for naming no responder SPI leaves the exchange as it was, waiting.
  if (message.errorCode() == IKE_MSG_ZERO_RESPONDER_SPI) return false;
  // The message's error becomes the exchange's status before the common rules.
  if (message.hasError() && status_ == 0) setStatus(ike_xchg_status(message.errorCode(), message.notification()), 0);
  return Ike2Exchange::invalidMessage(message);
}

void Ike2ExchangeINIT::processPayloads(IkeInMessage& message) {
  inProcessing_ = true;
  Ike2ExchangeCreateIkeSa::processPayloads(message);
  inProcessing_ = false;
}

void Ike2ExchangeINIT::toResponseSection() { tablePosition = RESPONSE_SECTION; }
void Ike2ExchangeINIT::toEndSection() { tablePosition = END_SECTION; }

void Ike2ExchangeINIT::resetNonces() {
  nonceStore_ = std::make_unique<IkeNonceStore>();
  nonces().clear();
}

void Ike2ExchangeINIT::logEvent(int32_t level, uint32_t id, const std::string& message_text) {
  if (sa_->logLevel() < level) return;
  if (sa_->engine() != nullptr && sa_->engine()->log) sa_->engine()->log(id, message_text);
}

bool Ike2ExchangeINIT::deriveKeys() {
  if (keysDerived) return true;
  Ike2Sa* sa = ikeSa();
  Ike2KeState& ke = *ke_;
  if (ke.secret == 0) {
    if (const int32_t rc = ike2_ke_derive(ke); rc != 0) {
      setStatus(ike_xchg_status(IKE_XCHG_CRYPTO_FAILED, IKE2_INIT_NO_SHARED_SECRET), static_cast<uint32_t>(rc));
      return false;
    }
  }
  const IkeSaParams& p = choice_.block[0];
  Ike2VuzaroAlgs algs;
  algs.encryption = p.values[SLOT_ENCRYPTION];
  algs.integrity = p.values[SLOT_INTEGRITY] > 1 ? p.values[SLOT_INTEGRITY] : 0;
  algs.prf = p.values[SLOT_PRF];
  algs.keyExchange = p.values[SLOT_KE];
  for (uint32_t i = 0; i < IKE2_MAX_ADDITIONAL_KE; ++i) algs.additional[i] = p.values[SLOT_AKE1 + i];
  if (const int32_t rc = sa->vuzaro().openProviders(algs); rc != 0) {
    setStatus(ike_xchg_status(IKE_XCHG_CRYPTO_FAILED, IKE2_INIT_NO_PROVIDERS), static_cast<uint32_t>(rc));
    return false;
  }
  nonces().assign(nonceStore_->initiator(),
                  nonceStore_->initiator() + nonceStore_->initiatorLength() + nonceStore_->responderLength());
  const Ike2Nonces n{nonces().data(), static_cast<uint32_t>(nonces().size()), nonceStore_->initiatorLength()};
  uint64_t skeyseed = 0;
  int32_t rc = sa->vuzaro().computeSkeyseed(ke.secret, n, &skeyseed);
  if (rc == 0) {
    Ike2IkeKeyInput input;
    input.responder = responder();
    input.localSpi = wire_spi(sa->localSpi());
    input.remoteSpi = wire_spi(sa->peerSpi());
    rc = sa->vuzaro().deriveIkeKeys(skeyseed, input, n, &skp);
  }
  ike_zp_close(&skeyseed);
  if (rc != 0) {
    setStatus(ike_xchg_status(IKE_XCHG_CRYPTO_FAILED, IKE2_INIT_NO_KEYS), static_cast<uint32_t>(rc));
    return false;
  }
  keysDerived = true;
  return true;
}

bool Ike2ExchangeINIT::hasWork() const {
  // The responder's finished exchange waits in its slot for the first request of the next exchange.
  if (responder() && status_ == STATUS_PARKED) return true;
  return Ike2ExchangeCreateIkeSa::hasWork();
}

void Ike2ExchangeINIT::fillHandOver(Ike2InitHandOver& record) {
  record.init = this;
  record.responder = responder();
  record.nonces = nonces();
  record.initiatorNonceLength = nonceStore_->initiatorLength();
  record.request = storedRequest;
  record.response = storedResponse;
  record.skp[0] = skp[0];
  record.skp[1] = skp[1];
  skp[0] = skp[1] = 0;
  record.proposal = choice_;
  record.peerFeatures = peerFeatures;
  record.peerSignatureHashes = peerSignatureHashes;
  record.peerCertRequests = peerCertRequests;
  record.ppkMandatory = ppkMandatory;
  record.ppkAgreed = (flags2 & IKE2_INIT2_PPK) != 0 && peerUsePpk;
  // The initiator's IKE_AUTH solves the puzzle of the response; the responder checks it when IKE_AUTH comes, here
  // or, after IKE_INTERMEDIATE, in the last IKE_INTERMEDIATE exchange: both roles carry it on.
  record.puzzlePrf = puzzlePrf;
  record.puzzleDifficulty = puzzleDifficulty;
}

bool Ike2ExchangeINIT::handOver(IkeInMessage& message) {
  if (!responder() || slot_ == nullptr || status_ != STATUS_PARKED) return false;
  Ike2Sa* sa = ikeSa();
  // 1. The puzzle demanded at admission, in the IKE_AUTH request. An IKE_INTERMEDIATE first carries none (its
  // initiator solves nothing before IKE_AUTH): the demand goes on with it to the IKE_AUTH that follows.
  if (message.exchangeType() == IKE2_TYPE_AUTH &&
      !ike2_init_auth_puzzle_solved(*sa, message, puzzlePrf, puzzleDifficulty, nonceStore_->responder(),
                                    nonceStore_->responderLength(), (peerFeatures & 1) != 0))
    return false;
  // 2. Which exchange may follow.
  const bool intermediate = (flags & IKE2_INIT_INTERMEDIATE) != 0;
  const bool pending = intermediate && additional_ke_negotiated(choice_.block[0]);
  const uint8_t type = message.exchangeType();
  if (!ike2_init_accepts_next(type, intermediate, pending)) return false;
  // 3. The keys, derived once. Until a request opens under them the message may be anyone's, and its exchange type
  // must not choose the successor: a forgery of the other type would leave the genuine request a slot that refuses
  // it. A forgery leaves this exchange waiting.
  status_ = 0;
  if (!deriveKeys()) return false;
  if (!ike2_request_opens_under_keys(*sa, message)) {
    status_ = STATUS_PARKED;
    return false;
  }
  // 4. The successor takes the slot.
  const uint32_t next_class = type == IKE2_TYPE_INTERMEDIATE ? IKE2_CLASS_INTERMEDIATE : IKE2_CLASS_AUTH;
  Ike2Sa::ExchangeMaker maker = Ike2Sa::exchangeMaker(next_class);
  if (maker == nullptr) {
    status_ = STATUS_PARKED;
    return false;
  }
  Ike2InitHandOver record;
  fillHandOver(record);
  // Checked on a copy only: the successor takes its addresses from the first request that opens under the SA's keys
  // as it receives it.
  Ike2Exchange* next = ike2_init_make_next(*sa, maker, nullptr, record);
  if (next == nullptr) {
    status_ = STATUS_PARKED;
    return false;
  }
  // Request 0 is done with: the peer's window moves on to the request that came.
  passSlotTo(next);
  IkeExchange::destroy(this);
  return true;
}

void Ike2ExchangeINIT::handOverAsInitiator() {
  Ike2Sa* sa = ikeSa();
  const bool intermediate = (flags & IKE2_INIT_INTERMEDIATE) != 0 && additional_ke_negotiated(choice_.block[0]);
  Ike2Sa::ExchangeMaker maker = Ike2Sa::exchangeMaker(intermediate ? IKE2_CLASS_INTERMEDIATE : IKE2_CLASS_AUTH);
  if (maker == nullptr || slot_ == nullptr) {
    sa->noteFailure(ike_reason(IKE2_REASON_BAD_CLASS));
    return;
  }
  const IkeSaParams& p = choice_.block[0];
  // The lifetime is a span from creation (the hard expiry is a point in time and stays as it is).
  IkeSa::Negotiated negotiated = sa->negotiated();
  negotiated.lifetime_seconds = p.lifeSeconds;
  negotiated.lifetime_bytes = p.lifeKilobytes * 1024;
  sa->setNegotiated(negotiated);
  sa->setVolumeLimits(p.lifeKilobytes * 1024, 0);
  Ike2InitHandOver record;
  fillHandOver(record);
  Ike2Exchange* next = ike2_init_make_next(*sa, maker, request_, record);
  if (next == nullptr) {
    sa->noteFailure(ike_reason(IKE2_REASON_BAD_CLASS));
    return;
  }
  // The request goes on with the successor, which takes message ID 1 in this exchange's slot.
  if (!passRequestTo(next)) return;
  if ((flags & IKE2_INIT_OVER_TCP) != 0) {
    // The rest goes over TCP: the next exchange starts once the connection is up.
    keepTcpPair();
    sa->setState(SA_STATE_WAIT_TCP);
    const IkeEndpointRecord remote{sa->peerEndpoint().address,
                                   static_cast<uint16_t>(ZOZIDUV::server.IKE.IKETCP_PORT.get()), TRANSPORT_TCP, 0};
    ike_send_tcp_connect(sa->localSpi(), remote, 0);
    return;
  }
  if (!sa->isDying()) sa->runEvents(IkeBitRequest::forBit(IKE_BIT_START_NEXT_EXCHANGE), 0);
}

void Ike2ExchangeINIT::keepTcpPair() {
  Ike2Sa* sa = ikeSa();
  std::unique_lock<IkeSa> guard(*sa);
  sa->tcpLocal = sa->localEndpoint();
  sa->tcpRemote = sa->peerEndpoint();
}

Ike2ExchangeINIT::~Ike2ExchangeINIT() {
  Ike2Sa* sa = ikeSa();
  const bool never_started = status_ == ike_xchg_status(IKE_XCHG_NOT_STARTED);
  const bool failed = never_started || (status_ != 0 && status_ != STATUS_PARKED);
  if (failed) {
    writeReport();
    sa->noteFailure(status_ != 0 && !never_started ? status_ : ike_xchg_status(IKE_XCHG_PEER_ERROR));
  } else if (responder()) {
    if ((flags & IKE2_INIT_OVER_TCP) != 0 && status_ == 0) keepTcpPair();
  } else if (!responder() && table != nullptr && tablePosition == END_SECTION && stage() == STEP_NORMAL) {
    if (deriveKeys()) {
      writeReport();
      handOverAsInitiator();
    } else {
      writeReport();
      sa->noteFailure(status_);
    }
  }
  ike_zp_close(&skp[0]);
  ike_zp_close(&skp[1]);
}
