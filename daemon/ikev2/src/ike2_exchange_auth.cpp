#include <ike/notify_names.h>
#include <ikev2/ike2_exchange_auth.h>

#include <ike/crypto_adapter.h>
#include <ikev2/payloads/ike2_id_auth.h>
#include <ikev2/payloads/ike2_ppk.h>
#include <ike/ike_creation.h>
#include <ike/ike_engine.h>
#include <ike/ike_sa.h>
#include <ike/log_text.h>
#include <ikev2/ike2_child_sa.h>
#include <ikev2/ike2_exchange_init.h>
#include <ikev2/ike2_redirect.h>
#include <ikev2/ike2_sa.h>
#include <ike/in_message.h>
#include <wire/bytes.h>
#include <optstore/groups.h>
#include <optstore/listener.h>

#include <algorithm>
#include <cstring>
#include <endian.h>
#include <utility>

namespace {

inline constexpr uint16_t NOTIFY_AUTHENTICATION_FAILED = IKE2_N_AUTHENTICATION_FAILED;
inline constexpr uint32_t FRAGMENTATION_ON = 2;
inline constexpr uint32_t MOBIKE_FEATURE = 0x2000;
inline constexpr uint8_t ID_HEADER = 8;
inline constexpr uint32_t IKE2_REASON_INITIAL_CONTACT = 66;
inline constexpr uint8_t PHASE_REDIRECTED = 0x50;

std::vector<uint8_t> nonce_part(const std::vector<uint8_t>& nonces, uint32_t initiator_length, bool initiator) {
  if (initiator_length > nonces.size()) return {};
  if (initiator) return {nonces.begin(), nonces.begin() + initiator_length};
  return {nonces.begin() + initiator_length, nonces.end()};
}

// The identity of an ID payload body of that kind, for log texts.
std::string id_text(uint16_t kind, const std::vector<uint8_t>& body) {
  if (body.size() < 4) return {};
  IkeIdentity id;
  ike_id_init(id);
  ike_id_assign(id, kind, body.data() + 4, static_cast<uint16_t>(body.size() - 4));
  IkeLogText log;
  log.verbosity = 1;
  ike_print_id(id, log, 0);
  ike_id_free(id);
  return log.text;
}

// A PPK identity as the log writes it: its type and its bytes (form 1 of the identity printer).
std::string ppk_text(const IkeIdentity& ppk_id) {
  IkeLogText log;
  log.verbosity = 1;
  ike_print_id(ppk_id, log, 1);
  return log.text;
}

// The peer's PPK identity as it named it: its bytes under the kind of its PPK ID type.
std::string ppk_text(const Ike2PpkRequest& request) {
  IkeIdentity id;
  ike_id_init(id);
  ike_id_assign(id, request.peerPpkKind, request.peerPpkId.data(), static_cast<uint16_t>(request.peerPpkId.size()));
  std::string text = ppk_text(id);
  ike_id_free(id);
  return text;
}

}  // namespace

Ike2AuthInput Ike2AuthOctets::input(bool resumed, uint32_t log_level) const {
  Ike2AuthInput in;
  in.resumed = resumed;
  in.logLevel = log_level;
  for (const std::vector<uint8_t>* part : {&message, &nonce, &macedId, &intAuth})
    if (!part->empty()) in.octets.push_back({part->data(), static_cast<uint32_t>(part->size())});
  return in;
}

std::vector<uint8_t> ike2_auth_id_body(const IkeIdentity& identity) {
  std::vector<uint8_t> payload;
  Ike2BuildStatus status;
  if (!ike2_build_id_payload(identity, payload, status)) return {};
  return {payload.begin() + 4, payload.end()};
}

// What IKE_AUTH negotiates (MOBIKE, message-ID synchronisation, fragments) goes to the IKE SA as it is taken: the
// report only logs.
Ike2ExchangeAUTH::Ike2ExchangeAUTH(Ike2Sa* sa, IkeRequest* request) : Ike2ExchangeCreateSa(sa, request) {
  reportTakesOver = false;
}

Ike2ExchangeAUTH::Ike2ExchangeAUTH(Ike2ExchangeCreateIkeSa& previous, Ike2AuthHandOver handOver)
    : Ike2ExchangeCreateSa(previous) {
  reportTakesOver = false;
  if (handOver.request.empty()) handOver.request = previous.storedRequest;
  if (handOver.response.empty()) handOver.response = previous.storedResponse;
  if (handOver.nonces.empty()) handOver.nonces = previous.nonces();
  if (handOver.resumed && handOver.skPi == 0 && handOver.skPr == 0) deriveResumedKeys(handOver);
  ike_zp_close(&handOver.skeyseed);
  takeHandOver(handOver);
  settle(previous.isSetupStep());
}

void Ike2ExchangeAUTH::deriveResumedKeys(Ike2AuthHandOver& handOver) {
  // RFC 5723 5.1: the resumed SA's keys, SK_pi and SK_pr among them, come from the new SKEYSEED as after
  // IKE_SA_INIT; this side only ever resumes as initiator.
  Ike2Sa* sa = ikeSa();
  Ike2IkeKeyInput input;
  input.responder = responder();
  input.localSpi = htobe64(sa->localSpi());
  input.remoteSpi = htobe64(sa->peerSpi());
  const Ike2Nonces n{handOver.nonces.data(), static_cast<uint32_t>(handOver.nonces.size()),
                     handOver.initiatorNonceLength};
  uint64_t skp[2] = {};
  const int32_t rc = handOver.skeyseed == 0 || handOver.nonces.empty()
                         ? ZP_ERR_BAD_PARAMETERS
                         : keys().deriveIkeKeys(handOver.skeyseed, input, n, &skp);
  if (rc != 0) {
    ike_zp_close(&skp[0]);
    ike_zp_close(&skp[1]);
    fail(ike_xchg_status(IKE2_AUTH_STATUS_CRYPTO), IKE2_AUTH_DETAIL_RESUMED_KEYS);
    return;
  }
  handOver.skPi = skp[0];
  handOver.skPr = skp[1];
}

void Ike2ExchangeAUTH::takeInitHandOver(Ike2InitHandOver& record) {
  Ike2AuthHandOver handOver;
  handOver.request = record.request;
  handOver.response = record.response;
  handOver.nonces = record.nonces;
  handOver.initiatorNonceLength = record.initiatorNonceLength;
  handOver.skPi = std::exchange(record.skp[0], 0);
  handOver.skPr = std::exchange(record.skp[1], 0);
  handOver.intAuth = record.intAuth;
  takeHandOver(handOver);
  // What IKE_SA_INIT negotiated: its flag words' low halves, condition bytes and features.
  if (const Ike2ExchangeCreateIkeSa* init = record.init) {
    flags = (flags & ~0xFFFFu) | (init->flags & 0xFFFF);
    flags2 |= init->flags2 & 0xFFFF;
    std::copy(init->conditions, init->conditions + 6, conditions);
    enabledFeatures |= init->enabledFeatures;
    announcedFeatures |= init->announcedFeatures;
  }
  if (record.ppkAgreed) flags2 |= IKE2_AUTH_XF2_USE_PPK;
  ppkMandatory_ = record.ppkMandatory;
  peerSignatureHashes = record.peerSignatureHashes;
  peerCertRequests = record.peerCertRequests;
  puzzlePrf = record.puzzlePrf;
  puzzleDifficulty = record.puzzleDifficulty;
  if (puzzlePrf != 0) puzzleNonce = nonce_part(record.nonces, record.initiatorNonceLength, false);
  puzzleOwnProduct = (record.peerFeatures & 1) != 0;
  settle(record.init != nullptr && record.init->isSetupStep());
}

void Ike2ExchangeAUTH::settle(bool after_setup_step) {
  // Both sides announced fragmentation in IKE_SA_INIT: the SA supports it from here on (a responder's IKE_SA_INIT
  // hands over without ending, so its SA has not learnt it yet), and IKE_AUTH messages are fragmented.
  if (after_setup_step && (flags & IKE2_AUTH_XF_FRAGMENTATION) != 0) {
    ikeSa()->setSaFlags(ikeSa()->saFlags() | IKE2_SA_FRAGMENTATION);
    if (static_cast<uint32_t>(ZOZIDUV::server.IKE.IKE2_FRAGMENTATION.get()) == FRAGMENTATION_ON)
      ikeSa()->setSaFlags(ikeSa()->saFlags() | IKE2_AUTH_SAF_FRAGMENTS);
  }
  // Without TFC padding we say so with the Child SA, and pad nothing ourselves.
  if (static_cast<uint32_t>(ZOZIDUV::server.IKE.IPSEC_TFC_PADDING.get()) == IKE2_TFC_PADDING_OFF)
    flags2 |= IKE2_AUTH_XF2_NO_TFC;
  if (responder()) return;
  if (ZOZIDUV::server.IKE.MOBIKE_ENABLED.get()) enabledFeatures |= MOBIKE_FEATURE;
  if (ZOZIDUV::server.IKE.RESUMPTION_ENABLED.get()) flags |= IKE2_AUTH_XF_TICKET;
  flags |= IKE2_AUTH_XF_ALWAYS;
  if (auto* creating = dynamic_cast<IkeRequestCreateIkeSa*>(request()))
    child.hasTrigger = creating->creation().childTrigger(child.trigger);
  if (request() != nullptr && request()->kind() == IKE2_REQUEST_PACKET) {
    flags |= IKE2_AUTH_XF_CHILD;
    conditions[IKE2_AUTH_CHILD_BYTE] = 1;
  }
}

Ike2ExchangeAUTH::~Ike2ExchangeAUTH() {
  if (!redirectReport_.empty() && text.verbosity != 0) text.text += redirectReport_;
  writeReport();
  // An initiator whose IKE_AUTH failed holds an IKE SA that nobody authenticated: it goes with the exchange's
  // reason (a peer's error notification, a refused AUTH, a timeout) rather than waiting half-open for its timers.
  // A refusing responder's SA goes with the AUTHENTICATION_FAILED it sent.
  const bool ended =
      status_ != 0 && status_ != ike_xchg_status(IKE_XCHG_NOT_STARTED) && status_ != ike_xchg_status(IKE_XCHG_PARKED);
  if (!responder() && ended) ikeSa()->noteFailure(status_);
  ike_zp_close(&own_.key);
  ike_zp_close(&peer_.key);
}

bool Ike2ExchangeAUTH::takeHandOver(Ike2AuthHandOver& handOver) {
  ike_zp_close(&own_.key);
  ike_zp_close(&peer_.key);
  const bool initiator = !responder();
  // The initiator signs its request, Nr and prf(SK_pi, IDi'); the responder its response, Ni and prf(SK_pr, IDr').
  Ike2AuthOctets& i = initiator ? own_ : peer_;
  Ike2AuthOctets& r = initiator ? peer_ : own_;
  i.key = std::exchange(handOver.skPi, 0);
  r.key = std::exchange(handOver.skPr, 0);
  i.message = std::move(handOver.request);
  r.message = std::move(handOver.response);
  i.nonce = nonce_part(handOver.nonces, handOver.initiatorNonceLength, false);
  r.nonce = nonce_part(handOver.nonces, handOver.initiatorNonceLength, true);
  // Ni | Nr stay for the first Child SA's KEYMAT.
  nonces = handOver.nonces;
  initiatorNonceLength_ = std::min<uint32_t>(handOver.initiatorNonceLength, static_cast<uint32_t>(nonces.size()));
  i.intAuth = handOver.intAuth;
  r.intAuth = std::move(handOver.intAuth);
  resumed_ = handOver.resumed;
  return hasKeys();
}

std::string Ike2ExchangeAUTH::peerIdText() const { return id_text(peerIdKind_, peer_.idBody); }

Ike2Vuzaro& Ike2ExchangeAUTH::keys() { return ikeSa()->vuzaro(); }

void Ike2ExchangeAUTH::log(uint32_t id, const std::string& message_text) {
  IkeSa* sa = this->sa();
  if (sa->logLevel() < 1 || !sa->engine()->log) return;
  sa->engine()->log(id, message_text);
}

void Ike2ExchangeAUTH::fail(uint32_t status, uint32_t detail) { setStatus(status, detail); }

bool Ike2ExchangeAUTH::refreshMacedId(Ike2AuthOctets& octets) {
  if (octets.idBody.size() < 4) return true;
  if (keys().computeMacedId(octets.key, octets.idBody.data(), octets.idBody.data() + 4,
                            static_cast<uint32_t>(octets.idBody.size() - 4), octets.macedId) == 0)
    return true;
  fail(ike_xchg_status(IKE2_AUTH_STATUS_CRYPTO), IKE2_AUTH_DETAIL_HASH);
  return false;
}

bool Ike2ExchangeAUTH::setOwnIdentity(const IkeIdentity& identity, std::vector<uint8_t>& payload) {
  std::vector<uint8_t> body = identity.length != 0 ? ike2_auth_id_body(identity) : std::vector<uint8_t>{};
  if (body.empty()) {
    fail(ike_xchg_status(IKE2_AUTH_STATUS_CREDENTIAL), IKE2_AUTH_DETAIL_NO_CREDENTIAL);
    return false;
  }
  own_.idBody = std::move(body);
  if (!refreshMacedId(own_)) return false;
  sa()->setIdentity(IkeSa::MY_ID, identity.kind, identity.data, identity.length);
  const auto size = static_cast<uint32_t>(own_.idBody.size() + 4);
  payload = {0, 0, static_cast<uint8_t>(size >> 8), static_cast<uint8_t>(size)};
  payload.insert(payload.end(), own_.idBody.begin(), own_.idBody.end());
  return true;
}

bool Ike2ExchangeAUTH::takePeerIdentity(IkeInMessage& message, const uint8_t* payload, uint32_t length) {
  if (payload == nullptr || length < ID_HEADER || (uint32_t(payload[2]) << 8 | payload[3]) != length) return false;
  // An ID type outside the table, or an address of the wrong length, is the message's error.
  const auto kind = static_cast<uint16_t>(ike2_parse_id_type(message, payload, length));
  if (kind == 0) return false;
  peer_.idBody.assign(payload + 4, payload + length);
  peerIdKind_ = kind;
  const auto* data = payload + ID_HEADER;
  const auto data_length = static_cast<uint16_t>(length - ID_HEADER);
  IkeSa* sa = this->sa();
  const IkeIdentity& had = sa->identityInPlace(IkeSa::PEER_ID);
  if (resumed_ && had.length != 0 &&
      (had.kind != kind || had.length != data_length || std::memcmp(had.data, data, data_length) != 0)) {
    log(IKE2_LOG_NOT_AUTHORISED, ike2_text_not_authorised(peerIdText(), ike_ipv4_text(peerEndpoint().address)));
    fail(ike_xchg_status(IKE2_AUTH_STATUS_NOT_AUTHORISED, NOTIFY_AUTHENTICATION_FAILED), 0);
    return false;
  }
  if (!sa->setIdentity(IkeSa::PEER_ID, kind, data, data_length)) {
    fail(ike_xchg_status(IKE2_AUTH_STATUS_INTERNAL), 0);
    return false;
  }
  ike_engine_set_peer_identity(*sa->engine(), sa, ike_id_hash64(sa->identityInPlace(IkeSa::PEER_ID)));
  return refreshMacedId(peer_);
}

bool Ike2ExchangeAUTH::takeRequestedIdentity(IkeInMessage& message, const uint8_t* payload, uint32_t length) {
  if (payload == nullptr || length < ID_HEADER || (uint32_t(payload[2]) << 8 | payload[3]) != length) return false;
  const auto kind = static_cast<uint16_t>(ike2_parse_id_type(message, payload, length));
  if (kind == 0) return false;
  IkeIdentity& requested = ikeSa()->requestedResponder();
  if (ike_id_assign(requested, kind, payload + ID_HEADER, static_cast<uint16_t>(length - ID_HEADER))) return true;
  fail(ike_xchg_status(IKE2_AUTH_STATUS_INTERNAL), 0);
  return false;
}

bool Ike2ExchangeAUTH::takePeerAuth(IkeInMessage& message, const uint8_t* payload, uint32_t length) {
  // The private methods count for a peer known to run this system, as they do when its signature is verified.
  if (peerRunsThisSystem()) message.features |= IKE2_FEATURE_OWN_PRODUCT;
  uint32_t word = 0;
  const uint8_t* data = nullptr;
  uint16_t data_length = 0;
  if (!ike2_parse_auth_payload(message, payload, length, keys().prfOutput(), resumed_, word, data, data_length))
    return false;
  peerAuth.assign(payload, payload + length);
  return true;
}

uint32_t Ike2ExchangeAUTH::afterAuthentication() {
  if (!initialContact_ || !peerVerified_) return 0;
  IkeSa* sa = this->sa();
  return ike_engine_collect_duplicate_sas(*sa->engine(), sa, sa->peerIdHash(), ike_reason(IKE2_REASON_INITIAL_CONTACT),
                                          nullptr);
}

bool Ike2ExchangeAUTH::computeOwnAuth(const Ike2AuthCredential& credential, std::vector<uint8_t>& out) {
  out.assign(keys().prfOutput(), 0);
  const Ike2AuthInput input = own_.input(resumed_, static_cast<uint32_t>(std::max<int32_t>(sa()->logLevel(), 0)));
  const int32_t rc = keys().computeAuth(credential, input, own_.key, out.data(), static_cast<uint32_t>(out.size()));
  if (rc == 0) return true;
  out.clear();
  fail(ike_xchg_status(IKE2_AUTH_STATUS_CRYPTO), IKE2_AUTH_DETAIL_CHECK);
  return false;
}

bool Ike2ExchangeAUTH::buildAuth(const Ike2AuthCredential& credential, std::vector<uint8_t>& payload) {
  if (!hasKeys() || own_.macedId.empty()) {
    fail(ike_xchg_status(IKE2_AUTH_STATUS_CREDENTIAL), IKE2_AUTH_DETAIL_NO_CREDENTIAL);
    return false;
  }
  Ike2AuthContext context;
  context.resumed = resumed_;
  context.prfLength = keys().prfOutput();
  context.computeMic = [&](const uint8_t*, uint32_t, const IkeIdentity*, uint32_t, uint8_t* out) -> int32_t {
    std::vector<uint8_t> value;
    if (!computeOwnAuth(credential, value)) return -1;
    std::copy(value.begin(), value.end(), out);
    return 0;
  };
  payload.clear();
  Ike2BuildStatus status;
  ike2_build_auth_payload(context, payload, nullptr, 0, nullptr, IKE_AUTH_PSK, 0, status);
  if (!status.failed()) return true;
  payload.clear();
  fail(ike_xchg_status(status.category), status.code);
  return false;
}

bool Ike2ExchangeAUTH::checkPeerAuth(const Ike2AuthCredential& credential, const uint8_t* data, uint32_t length,
                                     bool& matches) {
  matches = false;
  if (!hasKeys() || peer_.macedId.empty()) {
    fail(ike_xchg_status(IKE2_AUTH_STATUS_CRYPTO), IKE2_AUTH_DETAIL_CHECK);
    return false;
  }
  const Ike2AuthInput input = peer_.input(resumed_, static_cast<uint32_t>(std::max<int32_t>(sa()->logLevel(), 0)));
  if (keys().verifyAuth(credential, input, peer_.key, data, length, &matches) == 0) return true;
  fail(ike_xchg_status(IKE2_AUTH_STATUS_CRYPTO), IKE2_AUTH_DETAIL_CHECK);
  return false;
}

bool Ike2ExchangeAUTH::verifyPeerAuth(const Ike2AuthCredential& credential, const uint8_t* data, uint32_t length) {
  bool matches = false;
  if (!checkPeerAuth(credential, data, length, matches)) return false;
  peerVerified_ = matches;
  if (matches) return true;
  log(IKE2_LOG_AUTH_FAILED, "IKE\tAuthentication failed");
  fail(ike_xchg_status(IKE2_AUTH_STATUS_NOT_VERIFIED, NOTIFY_AUTHENTICATION_FAILED), 0);
  return false;
}

namespace {

std::vector<uint8_t> joined(const Ike2AuthOctets& octets) {
  std::vector<uint8_t> out;
  for (const std::vector<uint8_t>* part : {&octets.message, &octets.nonce, &octets.macedId, &octets.intAuth})
    out.insert(out.end(), part->begin(), part->end());
  return out;
}

}  // namespace

std::vector<uint8_t> Ike2ExchangeAUTH::ownSignedOctets() const { return joined(own_); }

std::vector<uint8_t> Ike2ExchangeAUTH::peerSignedOctets() const { return joined(peer_); }

bool Ike2ExchangeAUTH::buildSignatureAuth(const std::vector<uint8_t>& alg_id, const Ike2AuthSigner& sign,
                                          std::vector<uint8_t>& payload) {
  payload.clear();
  if (own_.macedId.empty() || !sign) {
    fail(ike_xchg_status(IKE2_AUTH_STATUS_CREDENTIAL), IKE2_AUTH_DETAIL_NO_CREDENTIAL);
    return false;
  }
  Ike2BuildStatus ready;
  const auto start = [&](size_t auth_at) {
    std::vector<uint8_t> signature;
    if (!sign(ownSignedOctets(), signature) || signature.empty()) return false;
    return ike2_auth_signature_ready(payload, auth_at, signature.data(), static_cast<uint32_t>(signature.size()),
                                     ready);
  };
  uint32_t status = 0;
  if (!ike2_build_signature_auth(payload, IKE2_AUTH_KIND_SIGNATURE << 24, alg_id.data(), alg_id.size(), start,
                                 status)) {
    fail(ike_xchg_status(IKE2_AUTH_STATUS_CREDENTIAL), IKE2_AUTH_DETAIL_NO_CREDENTIAL);
    return false;
  }
  if (ready.failed()) status = ike_xchg_status(ready.category, ready.code);
  if (status == 0) return true;
  payload.clear();
  fail(status, 0);
  return false;
}

bool Ike2ExchangeAUTH::buildClassicSignatureAuth(uint8_t method, const Ike2AuthSigner& sign,
                                                 std::vector<uint8_t>& payload) {
  payload.clear();
  const bool own = peerRunsThisSystem();
  if (own_.macedId.empty() || !sign || ike2_classic_signature_alg_id(method, own).empty()) {
    fail(ike_xchg_status(IKE2_AUTH_STATUS_CREDENTIAL), IKE2_AUTH_DETAIL_NO_CREDENTIAL);
    return false;
  }
  Ike2BuildStatus status;
  // The signer gives the RFC 7427 form; the method's own form follows the AUTH header.
  const auto signed_into = [&](size_t auth_at) {
    std::vector<uint8_t> made, signature;
    if (!sign(ownSignedOctets(), made) || !ike2_classic_signature_from_der(method, made.data(), made.size(), signature))
      return false;
    return ike2_auth_signature_ready(payload, auth_at, signature.data(), static_cast<uint32_t>(signature.size()),
                                     status);
  };
  const uint32_t word = ike2_auth_word_of_method(method, own);
  if (word != 0) {
    Ike2AuthContext context;
    context.features = own ? IKE2_FEATURE_OWN_PRODUCT : 0;
    context.sign = [&](const uint8_t*, uint32_t, uint32_t, uint16_t) { return signed_into(0); };
    ike2_build_auth_payload(context, payload, nullptr, 0, nullptr, word, 0, status);
  } else {
    // ECDSA (RFC 4754): the AUTH payload codec knows no ECDSA method; the header is the one it writes.
    payload = {0, 0, 0, 8, method, 0, 0, 0};
    if (!signed_into(0) && !status.failed()) status = {IKE_XCHG_POLICY_ERROR, 405, method};
  }
  if (!status.failed()) return true;
  payload.clear();
  fail(ike_xchg_status(status.category, status.code), status.detail);
  return false;
}

bool Ike2ExchangeAUTH::verifyPeerClassicSignature(const Ike2AuthVerifier& verify) {
  const uint8_t method = peerAuth.size() > 8 ? peerAuth[4] : 0;
  const std::vector<uint8_t> alg_id = ike2_classic_signature_alg_id(method, peerRunsThisSystem());
  if (alg_id.empty()) {
    fail(ike_xchg_status(IKE_XCHG_INVALID_MESSAGE, IKE2_ERR_AUTH_METHOD), 0);
    return false;
  }
  // The kind word as for RFC 7427, with the algorithm the method fixes.
  const uint32_t code = ike2_policy_alg_id_parser(nullptr)(alg_id.data(), static_cast<uint32_t>(alg_id.size()));
  peerKindWord_ = (code | IKE2_AUTH_KIND_SIGNATURE << 8) << 16;
  std::vector<uint8_t> signature;
  peerVerified_ = !peer_.macedId.empty() && verify &&
                  ike2_classic_signature_to_der(method, peerAuth.data() + 8, peerAuth.size() - 8, signature) &&
                  verify(peerSignedOctets(), alg_id.data(), alg_id.size(), signature.data(), signature.size());
  if (peerVerified_) return true;
  log(IKE2_LOG_AUTH_FAILED, "IKE\tAuthentication failed");
  fail(ike_xchg_status(IKE2_AUTH_STATUS_NOT_VERIFIED, NOTIFY_AUTHENTICATION_FAILED), 0);
  return false;
}

bool Ike2ExchangeAUTH::verifyPeerSignature(const uint8_t* payload, uint32_t length,
                                           const std::vector<uint32_t>& acceptable_hashes,
                                           const Ike2AlgIdParser& parser, const Ike2AuthVerifier& verify) {
  const uint8_t *alg_id = nullptr, *signature = nullptr;
  size_t alg_id_length = 0, signature_length = 0;
  uint32_t kind = 0, error = 0;
  if (!ike2_take_signature_auth(payload, length, kind, alg_id, alg_id_length, signature, signature_length,
                                acceptable_hashes, parser, error)) {
    fail(ike_xchg_status(IKE_XCHG_INVALID_MESSAGE, error), 0);
    return false;
  }
  peerKindWord_ = kind;
  peerVerified_ = peer_.macedId.size() != 0 && verify &&
                  verify(peerSignedOctets(), alg_id, alg_id_length, signature, signature_length);
  if (peerVerified_) return true;
  log(IKE2_LOG_AUTH_FAILED, "IKE\tAuthentication failed");
  fail(ike_xchg_status(IKE2_AUTH_STATUS_NOT_VERIFIED, NOTIFY_AUTHENTICATION_FAILED), 0);
  return false;
}

bool Ike2ExchangeAUTH::mixPpk(Ike2AuthOctets& octets, const char* ppk_name) {
  if (ike2_ppk_mix_key(keys().algs().prf, &octets.key, ppk_name) != 0) {
    fail(ike_xchg_status(IKE2_AUTH_STATUS_INTERNAL), IKE2_AUTH_DETAIL_PPK_MISSING);
    return false;
  }
  return refreshMacedId(octets);
}

bool Ike2ExchangeAUTH::mixPpkIntoSkd(const char* ppk_name) {
  if (keys().mixPpkIntoSkd(ppk_name) == 0) return true;
  fail(ike_xchg_status(IKE2_AUTH_STATUS_INTERNAL), IKE2_AUTH_DETAIL_PPK_MISSING);
  return false;
}

bool Ike2ExchangeAUTH::useOwnPpk(const IkeIdentity& ppk_id, const char* ppk_name, bool mandatory,
                                 const Ike2AuthCredential& credential) {
  ppkMandatory_ = mandatory;
  ppkName_ = ppk_name != nullptr ? ppk_name : "";
  noPpkAuth_.clear();
  if (!mandatory) {
    // NO_PPK_AUTH: the AUTH value under the keys without the PPK; its method is the AUTH payload's.
    if (credential.kind >= IKE2_CRED_CERTIFICATE) {
      std::vector<uint8_t> payload;
      if (!buildCertificateAuth(payload) || payload.size() <= 8) return false;
      noPpkAuth_.assign(payload.begin() + 8, payload.end());
    } else if (!computeOwnAuth(credential, noPpkAuth_)) {
      return false;
    }
  }
  if (!mixPpk(own_, ppk_name)) return false;
  ike_id_assign(ikeSa()->ppkIdentity(), ppk_id.kind, ppk_id.data, ppk_id.length);
  flags2 |= IKE2_AUTH_XF2_PPK_SENT;
  log(IKE2_LOG_PPK_USED, ike2_text_ppk_used(!mandatory, ppk_text(ppk_id)));
  return true;
}

bool Ike2ExchangeAUTH::ppkAfterResponse(bool confirmed) {
  switch (ike2_initiator_ppk_after_response(!ppkName_.empty(), confirmed, ppkMandatory_)) {
    case Ike2PpkAfterResponse::NONE:
      return true;
    case Ike2PpkAfterResponse::DROP:
      ppkUsed_ = false;
      ike_id_free(ikeSa()->ppkIdentity());
      ike_id_init(ikeSa()->ppkIdentity());
      return true;
    case Ike2PpkAfterResponse::REDERIVE:
      if (!mixPpk(peer_, ppkName_.c_str()) || !mixPpkIntoSkd(ppkName_.c_str())) return false;
      ppkUsed_ = true;
      return true;
  }
  return false;
}

bool Ike2ExchangeAUTH::responderPpk(const Ike2PpkRequest& request, const Ike2PpkRule& rule, const char* ppk_name,
                                    const Ike2AuthCredential& credential, const std::vector<uint8_t>& auth,
                                    const std::vector<uint8_t>& no_ppk_auth) {
  const Ike2PpkChoice choice = ike2_responder_ppk_choice(request, rule);
  const bool optional = !rule.mandatory;
  const auto refuse = [&](uint32_t log_id, const std::string& message_text) {
    log(log_id, message_text);
    fail(ike_xchg_status(IKE2_AUTH_STATUS_NOT_VERIFIED, NOTIFY_AUTHENTICATION_FAILED), 0);
    return false;
  };
  switch (choice) {
    case Ike2PpkChoice::NONE:
      return verifyPeerAuthValue(credential, auth.data(), static_cast<uint32_t>(auth.size()));
    case Ike2PpkChoice::USE_PPK:
      log(IKE2_LOG_PPK_USED, ike2_text_ppk_used(optional, ppk_text(request)));
      if (!mixPpk(peer_, ppk_name) || !mixPpk(own_, ppk_name) || !mixPpkIntoSkd(ppk_name)) return false;
      ike_id_assign(ikeSa()->ppkIdentity(), request.peerPpkKind, request.peerPpkId.data(),
                    static_cast<uint16_t>(request.peerPpkId.size()));
      ppkUsed_ = true;
      return verifyPeerAuthValue(credential, auth.data(), static_cast<uint32_t>(auth.size()));
    case Ike2PpkChoice::USE_NO_PPK_AUTH:
      log(IKE2_LOG_PPK_NOT_VALID, ike2_text_ppk_not_valid(optional, ppk_text(request), peerIdText()));
      // NO_PPK_AUTH holds the AUTH value alone, under the AUTH payload's method.
      if (no_ppk_auth.empty()) return refuse(IKE2_LOG_AUTH_FAILED, "IKE\tAuthentication failed");
      return verifyPeerAuthValue(credential, no_ppk_auth.data(), static_cast<uint32_t>(no_ppk_auth.size()));
    case Ike2PpkChoice::NO_VALID_PPK_ID:
      return refuse(IKE2_LOG_NO_VALID_PPK_ID, "IKE\tNo valid PPK ID found in received message");
    case Ike2PpkChoice::FAILED:
      if (request.peerSentPpkId)
        log(IKE2_LOG_PPK_NOT_VALID, ike2_text_ppk_not_valid(optional, ppk_text(request), peerIdText()));
      return refuse(IKE2_LOG_AUTH_FAILED, "IKE\tAuthentication failed");
  }
  return false;
}

bool Ike2ExchangeAUTH::takeErrorNotify(uint16_t type) {
  switch (ike2_auth_error_effect(type)) {
    case Ike2AuthErrorEffect::NONE:
      return true;
    case Ike2AuthErrorEffect::DROP_CFG_CHILD:
      configMode_ = 0;
      [[fallthrough]];
    case Ike2AuthErrorEffect::DROP_CHILD:
      childDropped_ = true;
      conditions[IKE2_AUTH_CHILD_BYTE] = 0;
      flags &= ~IKE2_AUTH_XF_CHILD;
      return true;
    case Ike2AuthErrorEffect::FAIL_AUTH:
      log(IKE2_LOG_PEER_AUTH_FAILED, "IKE\tPeer reported authentication failed");
      [[fallthrough]];
    case Ike2AuthErrorEffect::FAIL:
      fail(ike_xchg_status(IKE2_AUTH_STATUS_PEER_ERROR, type), 0);
      return false;
  }
  return false;
}

bool Ike2ExchangeAUTH::takeRedirect(IkeInMessage& message, const uint8_t* payload) {
  if (payload == nullptr || wire::load_be16(payload + 2) < 8) return false;
  const uint16_t length = wire::load_be16(payload + 2);
  // No nonce follows the gateway's identity here (RFC 5685 section 8.2): the SK payload already ties the message to
  // this SA. A name is not looked up yet: nothing of what the gateway says is acted on before its AUTH verified.
  const Ike2RedirectTaken t =
      ike2_take_redirect(payload, length, nullptr, 0, [](const std::string&) { return uint32_t{0}; });
  if (!t.handled) return false;
  if (t.error != 0) {
    message.setError(t.error >> 16, t.error & 0xFFFF, t.detail);
    return true;
  }
  if (!t.identity.bytes.empty()) redirectPayload_.assign(payload, payload + length);
  return true;
}

bool Ike2ExchangeAUTH::followRedirect() {
  if (redirectPayload_.empty() || !peerVerified_ || responder()) return false;
  const Ike2RedirectTaken t =
      ike2_take_redirect(redirectPayload_.data(), redirectPayload_.size(), nullptr, 0, Ike2Resolver());
  redirectPayload_.clear();
  // A name that resolves to nothing leaves us with this gateway.
  if (t.address == 0) return false;
  Ike2Sa& sa = *ikeSa();
  sa.setRedirectAddress(t.address);
  redirectReport_ = t.report;
  // The gateway that sends us elsewhere made no Child SA and serves no configuration for us.
  childDropped_ = true;
  conditions[IKE2_AUTH_CHILD_BYTE] = 0;
  flags &= ~IKE2_AUTH_XF_CHILD;
  configMode_ = IKE2_AUTH_CFG_REDIRECTED;
  sa.engine()->redirects.count.fetch_add(1, std::memory_order_relaxed);
  sa.engine()->stats.count(IkeStat::RedirectsReceived);
  sa.noteLowestReason(ike2_redirect_delete_reason(sa.deleteReason()));
  // The creation's redirect check reads the phase and the address, and makes the attempt at the new gateway.
  sa.setState(PHASE_REDIRECTED);
  return true;
}

Ike2Exchange* ike2_make_auth_exchange(Ike2Sa& sa, IkeRequest* request) {
  auto* exchange = new Ike2ExchangeAUTH(&sa, request);
  if (Ike2InitHandOver* record = ike2_init_hand_over(sa)) exchange->takeInitHandOver(*record);
  return exchange;
}

void ike2_register_auth_exchange() { Ike2Sa::registerExchange(IKE2_CLASS_AUTH, &ike2_make_auth_exchange); }
