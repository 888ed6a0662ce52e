#include "ike2_cfg_exchange.h"
#include "ike2_child_ipcomp.h"

#include <wire/bytes.h>
#include <ikev2/ike2_exchange_child.h>

#include <ikev2/ike2_exchange_followup.h>

#include <ike/alg_vocab.h>
#include <ike/bindings.h>
#include <ike/vendor_ids.h>
#include <ike/cert_payloads.h>
#include <ike/crypto_adapter.h>
#include <ikev2/payloads/ike2_notify.h>
#include <ikev2/payloads/ike2_proposals.h>
#include <ikev2/payloads/ike2_sa_payload.h>
#include <ikev2/payloads/ike2_ts.h>
#include <ike/ike_engine.h>
#include <ike/ike_requests.h>
#include <ike/in_message.h>
#include <ike/neighbours.h>
#include <ikev2/ike2_child_ke_plan.h>
#include <ikev2/ike2_child_mode.h>
#include <ikev2/ike2_errors.h>
#include <ikev2/ike2_exchange_auth.h>
#include <ikev2/ike2_qcd.h>
#include <ikev2/ike2_sa.h>
#include <ikev2/ike2_sa_structure.h>
#include <ikev2/ike2_exchange_info_sadb.h>
#include <optstore/groups.h>
#include <optstore/listener.h>

#include <endian.h>

#include <openssl/crypto.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace {

inline constexpr uint32_t CHILD_SA_FLAG = 0x1000000;
inline constexpr uint32_t NONCE_LENGTH = 32;
inline constexpr uint8_t PROTO_IPCOMP = 4;
inline constexpr uint32_t INVALID_LENGTH = 144;
inline constexpr uint32_t PAYLOAD_MALFORMED = 153;
inline constexpr uint32_t UNKNOWN_PROTOCOL = 154;
inline constexpr uint32_t MISSING_NEXT_AKE = 194;
inline constexpr uint32_t INVALID_KE = 174;
inline constexpr int32_t LEVEL_EVENTS = 1;
// Log message numbers of the collision lines and of the exchange's notes.
inline constexpr uint32_t LOG_COLLISION = 72;
inline constexpr uint32_t LOG_COLLISION_RESOLVED = 73;
inline constexpr uint32_t LOG_NOTE = 105;
// The IKE SA's state once it is up and holds no Child SA (it holds them from 0xF9).
inline constexpr uint8_t SA_UP_WITHOUT_CHILD = 0xF7;

// SPIs are kept as the SA tables hold them (the wire's bytes); reports show them as read on the wire.
uint32_t table_spi(uint32_t wire_value) {
  const uint8_t bytes[4] = {static_cast<uint8_t>(wire_value >> 24), static_cast<uint8_t>(wire_value >> 16),
                            static_cast<uint8_t>(wire_value >> 8), static_cast<uint8_t>(wire_value)};
  uint32_t spi;
  std::memcpy(&spi, bytes, 4);
  return spi;
}
uint32_t wire_spi(uint32_t table_value) {
  uint8_t bytes[4];
  std::memcpy(bytes, &table_value, 4);
  return uint32_t(bytes[0]) << 24 | uint32_t(bytes[1]) << 16 | uint32_t(bytes[2]) << 8 | bytes[3];
}

void kill_sa(IkeSa* sa, uint32_t code) {
  if (sa->markDying(ike_reason(code))) ike_engine_kill_sa(*sa->engine(), sa, ike_reason(code));
}

// The peer address as the SA tables key this IKE SA's outbound SAs: the endpoint the Child SAs were installed with
// (getPeerAddress drops the IKE port, under which the tables hold them).
IkeEndpointRecord peer_record(Ike2Sa& sa) {
  const IkeEndpoint& peer = sa.peerEndpoint();
  return ike2_info_delete_remote({peer.address, peer.port, peer.protocol, 0}, sa.natState() != 0 || peer.protocol == 6);
}

// The tables through the engine's SA database neighbour.
class NeighbourSadb final : public Ike2ChildSadb {
public:
  Ike2OutSaStatus outSaStatus(Ike2Sa& sa, uint32_t protocol_index, uint32_t out_spi) override {
    const IkeEndpointRecord peer = peer_record(sa);
    switch (ike_neighbours().sadb.sadbOutSaStatus(sa.localSpi(), &peer, protocol_index, out_spi)) {
      case 1:
        return Ike2OutSaStatus::Rekeyed;
      case 2:
        return Ike2OutSaStatus::Active;
      default:
        return Ike2OutSaStatus::None;
    }
  }
  uint32_t inOfOut(Ike2Sa& sa, uint32_t protocol_index, uint32_t out_spi) override {
    const IkeEndpointRecord peer = peer_record(sa);
    return ike_neighbours().sadb.sadbGetInSa(sa.localSpi(), &peer, protocol_index, out_spi);
  }
  uint32_t outOfIn(Ike2Sa& sa, uint32_t protocol_index, uint32_t in_spi) override {
    return ike_neighbours().sadb.sadbGetOutSa(sa.localSpi(), in_spi, protocol_index);
  }
  void deleteOutSa(Ike2Sa& sa, uint32_t protocol_index, uint32_t out_spi) override {
    const IkeEndpointRecord peer = peer_record(sa);
    ike_neighbours().sadb.sadbDeleteOutSa(sa.localSpi(), &peer, protocol_index, out_spi, 0, 0);
  }
  uint32_t deleteInPair(Ike2Sa& sa, uint32_t protocol_index, uint32_t in_spi, uint8_t reason) override {
    const uint32_t out = outOfIn(sa, protocol_index, in_spi);
    ike_neighbours().sadb.sadbDeleteInSa(protocol_index, in_spi, reason);
    return out;
  }
};

// An engine's tables: handed over at its start (and again by a test); read on its threads afterwards.
struct ChildSadb final : IkeEnginePart {
  static constexpr size_t kEngineSlot = IKE2_ENGINE_SLOT_CHILD_SADB;
  explicit ChildSadb(IkeEngine&) {}
  std::atomic<Ike2ChildSadb*> inUse{nullptr};
};

uint32_t protocol_index_of(uint8_t protocol) {
  switch (protocol) {
    case IKE2_PROTO_AH:
      return 0;
    case IKE2_PROTO_ESP:
      return 1;
    case PROTO_IPCOMP:
      return 2;
    default:
      return 3;
  }
}

std::array<uint8_t, 4> spi_bytes(uint32_t table_value) {
  std::array<uint8_t, 4> b;
  std::memcpy(b.data(), &table_value, 4);
  return b;
}

// The KE method (transform id) of the IKE SA's own suite, 0 when it has none.
uint16_t own_ke_transform(Ike2Sa& sa) {
  const uint32_t id = ike_alg_to_iana(IKE_TRANSFORM_KE, sa.vuzaro().algs().keyExchange, true);
  return id == 0xFFFFFFFFu || id > 0xFFFF ? 0 : static_cast<uint16_t>(id);
}

// The SPI of a new IKE SA as the SA payload carries it.
std::array<uint8_t, 8> ike_spi_bytes(uint64_t spi) {
  std::array<uint8_t, 8> out{};
  for (size_t i = 0; i < 8; ++i) out[i] = static_cast<uint8_t>(spi >> (56 - 8 * i));
  return out;
}
uint64_t ike_spi_value(const std::array<uint8_t, 8>& bytes) {
  uint64_t spi = 0;
  for (const uint8_t b : bytes) spi = spi << 8 | b;
  return spi;
}

// An IKE SA is rekeyed with its own algorithms and the key exchange of the rekey.
void own_ike_proposal(Ike2Sa& sa, IkeAlgId ke, IkeSaSingleProposal& set) {
  const Ike2VuzaroAlgs& algs = sa.vuzaro().algs();
  set.add(SA_PROTO_IKE, SLOT_ENCRYPTION, algs.encryption, false);
  if (algs.integrity != 0) set.add(SA_PROTO_IKE, SLOT_INTEGRITY, algs.integrity, false);
  set.add(SA_PROTO_IKE, SLOT_PRF, algs.prf, false);
  if (ke != 0) set.add(SA_PROTO_IKE, SLOT_KE, ke, false);
  for (uint32_t a = 0; a < algs.additional.size(); ++a)
    if (algs.additional[a] != 0) set.add(SA_PROTO_IKE, SLOT_AKE1 + a, algs.additional[a], false);
}

// The key exchange methods an IKE SA rekey may take: the IKE SA's own and those of its IKE rule's proposals.
std::vector<uint32_t> rekey_groups(Ike2Sa& sa) {
  std::vector<uint32_t> groups;
  if (const uint32_t own = sa.vuzaro().algs().keyExchange; own > 1) groups.push_back(own);
  const uint32_t rule = sa.ikeRule();
  IkeSaSingleProposal offered(nullptr, 0);
  if (rule == 0 || !ike_neighbours().proposals.lp_build_ike2_sa_proposals(&rule, 0, &offered, nullptr)) return groups;
  for (uint32_t k = 0; k < offered.proposalCount(SA_PROTO_IKE); ++k)
    for (uint32_t n = 0; n < offered.count(SA_PROTO_IKE, SLOT_KE, k); ++n)
      if (const uint32_t ke = offered.get(SA_PROTO_IKE, SLOT_KE, k, n); ke > 1) groups.push_back(ke);
  return groups;
}

}  // namespace

Ike2ChildSadb& ike2_child_sadb(IkeEngine& engine) {
  Ike2ChildSadb* sadb = engine.part<ChildSadb>().inUse.load();
  if (sadb == nullptr) {
    std::fprintf(stderr, "IKEv2: CREATE_CHILD_SA reached the SA tables before it got them\n");
    std::abort();
  }
  return *sadb;
}

void ike2_child_set_sadb(IkeEngine& engine, Ike2ChildSadb* sadb) { engine.part<ChildSadb>().inUse.store(sadb); }

Ike2ChildSadb& ike2_child_sadb_of_neighbours() {
  static NeighbourSadb tables;
  return tables;
}

void Ike2ChildMessage::append(uint8_t type, std::span<const uint8_t> body) {
  const size_t length = body.size() + 4;
  if (bytes.empty()) {
    first = type;
  } else {
    // The last payload of the chain names the new one.
    size_t at = 0, last = 0;
    while (at + 4 <= bytes.size()) {
      last = at;
      at += wire::load_be16(bytes.data() + at + 2);
    }
    bytes[last] = type;
  }
  bytes.push_back(0);
  bytes.push_back(0);
  bytes.push_back(static_cast<uint8_t>(length >> 8));
  bytes.push_back(static_cast<uint8_t>(length));
  bytes.insert(bytes.end(), body.begin(), body.end());
}

void Ike2ChildMessage::appendNotify(uint16_t type, uint8_t protocol, std::span<const uint8_t> spi,
                                    std::span<const uint8_t> data) {
  std::vector<uint8_t> body{protocol, static_cast<uint8_t>(spi.size()), static_cast<uint8_t>(type >> 8),
                            static_cast<uint8_t>(type)};
  body.insert(body.end(), spi.begin(), spi.end());
  body.insert(body.end(), data.begin(), data.end());
  append(IKE2_PAYLOAD_NOTIFY, body);
}

bool Ike2ChildMessage::payloads(std::vector<Payload>& out) const {
  out.clear();
  uint8_t type = first;
  size_t at = 0;
  while (type != 0) {
    if (bytes.size() - at < 4) return false;
    const uint16_t length = wire::load_be16(bytes.data() + at + 2);
    if (length < 4 || length > bytes.size() - at) return false;
    out.push_back({type, std::span<const uint8_t>(bytes.data() + at, length)});
    type = bytes[at];
    at += length;
  }
  return at == bytes.size();
}

bool ike2_read_notify(std::span<const uint8_t> whole, Ike2NotifyView& out) {
  if (whole.size() > UINT16_MAX || ike2_check_notify_payload(whole.data(), static_cast<uint32_t>(whole.size())) != 0)
    return false;
  out.protocol = whole[4];
  out.spiSize = whole[5];
  out.type = wire::load_be16(whole.data() + 6);
  if (whole.size() < 8u + out.spiSize) return false;
  out.spi = whole.subspan(8, out.spiSize);
  out.data = whole.subspan(8u + out.spiSize);
  return true;
}

// The new SAs and what the exchange negotiated are set as the exchange goes: the report only logs.
Ike2ExchangeCHILD::Ike2ExchangeCHILD(Ike2Sa* sa, IkeRequest* request) : Ike2ExchangeCreateSa(sa, request) {
  reportTakesOver = false;
  // A peer that runs this system takes our own transform ids here as it did in IKE_SA_INIT: without the feature
  // an SA negotiated with them could not be rekeyed.
  enabledFeatures |= sa->saFlags() & IKE_VID_OWN_PRODUCT;
}

Ike2ExchangeCHILD::~Ike2ExchangeCHILD() {
  // The report comes first, while the successor of an IKE SA rekey is still this exchange's.
  writeReport();
  finish();
  for (uint64_t& secret : addSecrets_) ike_zp_close(&secret);
  if (!ticket_.empty()) OPENSSL_cleanse(ticket_.data(), ticket_.size());
}

uint8_t Ike2ExchangeCHILD::purpose() const { return purpose_ != 0 ? purpose_ : IkeExchange::purpose(); }

void Ike2ExchangeCHILD::initFromRequest(Ike2Sa* sa, IkeRequest* request) {
  // A responder walks the request before its first step.
  table = initialTable();
  tablePosition = 0;
  link_ = nullptr;
  newSa_ = nullptr;
  newSpi_ = 0;
  // Without TFC padding a Child SA says so, and pads nothing itself.
  if (static_cast<uint32_t>(ZOZIDUV::server.IKE.IPSEC_TFC_PADDING.get()) == IKE2_TFC_PADDING_OFF)
    flags2 |= IKE2_XF2_NO_TFC;
  if (request == nullptr) {
    proposalKind_ = 0;
    return;
  }
  retries_ = request->retryCount;
  pfsMethod = request->pfsMethod;
  switch (request->kind()) {
    case IKE_REQ_REKEY_IKE_SA:
      sa->setState(IKE2_PHASE_REKEYING);
      purpose_ = IKE2_PURPOSE_REKEY_IKE_SA;
      proposalKind_ = IKE2_PROPOSALS_IKE;
      break;
    case IKE_REQ_CREATE_IPSEC_SA:
    case IKE_REQ_REKEY_IPSEC_SA:
      purpose_ =
          request->kind() == IKE_REQ_CREATE_IPSEC_SA ? IKE2_PURPOSE_CREATE_CHILD_SA : IKE2_PURPOSE_REKEY_CHILD_SA;
      flags |= CHILD_SA_FLAG;
      proposalKind_ = IKE2_PROPOSALS_IPSEC;
      if (auto* rekey = dynamic_cast<IkeRequestRekeyIPsecSa*>(request)) {
        std::copy(rekey->spis(), rekey->spis() + 3, rekeyIn_);
        selectors = rekey->selectors();
      }
      if (auto* create = dynamic_cast<IkeRequestCreateIPsecSa*>(request)) {
        hasTrigger = true;
        trigger = {create->ipsecRule(), create->packetSelector(), create->selectors()};
      }
      if (request->kind() == IKE_REQ_CREATE_IPSEC_SA) asksForConfig_ = wantsConfig(*sa);
      break;
    default:
      break;
  }
}

bool Ike2ExchangeCHILD::wantsConfig(Ike2Sa& sa) const {
  // An IPsec IKE SA that is up without a Child SA of its own and was assigned no inner address (its IKE_AUTH asked
  // for none, or the gateway gave none) asks with its first new Child SA, as IKE_AUTH would have.
  if (ike2_auth_config_mode(sa.kind()) != IKE2_AUTH_CFG_REQUEST || sa.negotiated().internal_address != 0 ||
      sa.state() != SA_UP_WITHOUT_CHILD)
    return false;
  const uint32_t rule = sa.ikeRule();
  return ike_neighbours().rules.lp_ikecfg_client_check(&rule, this);
}

bool Ike2ExchangeCHILD::isDeletingSpi(uint32_t protocol_index, uint32_t spi, bool old) const {
  if (protocol_index > 1 || spi == 0) return false;
  const uint8_t p = purpose();
  if (p == IKE2_PURPOSE_CREATE_CHILD_SA) return install.records[protocol_index].inSpi == spi;
  if (p != IKE2_PURPOSE_REKEY_CHILD_SA) return false;
  if (!old) return install.records[protocol_index].inSpi == spi;
  return responder() ? rekeyOut_[protocol_index] == spi : rekeyIn_[protocol_index] == spi;
}

void Ike2ExchangeCHILD::applyWindowSizes() {
  if (purpose() != IKE2_PURPOSE_REKEY_IKE_SA) {
    Ike2Exchange::applyWindowSizes();
    return;
  }
  if (newSa_ == nullptr) return;
  newSa_->ownWindow.resizeWindow(initiatorWindowSize, true);
  newSa_->peerWindow.resizeWindow(responderWindowSize, true);
}

void Ike2ExchangeCHILD::setStep(uint32_t step) {
  flags = (flags & ~IKE_XCHG_STAGE_MASK) | step << IKE_XCHG_STAGE_SHIFT;
}

void Ike2ExchangeCHILD::addError(uint16_t notify) {
  errors_.erase(std::remove(errors_.begin(), errors_.end(), notify), errors_.end());
  errors_.insert(errors_.begin(), notify);
  // The report names the first four.
  for (size_t i = 0; i < 4; ++i) notifications[i] = i < errors_.size() ? errors_[i] : 0;
}

bool Ike2ExchangeCHILD::received(uint16_t notify) const {
  return std::find(errors_.begin(), errors_.end(), notify) != errors_.end();
}

uint32_t Ike2ExchangeCHILD::takeIpcomp(const Ike2NotifyView& notify) {
  // The intake's texts carry their own prefix.
  const auto log = [this](uint32_t id, const std::string& message_text) { logEvent(id, message_text); };
  // The message error's detail has no way out of the intake (takeRequest, takeResponse).
  uint32_t detail = 0;
  return ike2_ipcomp_take_notify(*this, notify.protocol, notify.spiSize, notify.data, log, detail);
}

void Ike2ExchangeCHILD::logText(uint32_t id, const std::string& message_text) const {
  logEvent(id, "IKE\t" + message_text);
}

void Ike2ExchangeCHILD::logEvent(uint32_t id, const std::string& message_text) const {
  IkeSa* sa = sa_;
  if (sa->logLevel() < LEVEL_EVENTS || !sa->engine()->log) return;
  sa->engine()->log(id, message_text);
}

void Ike2ExchangeCHILD::advanceKe() { keIndex_ = ike2_next_ke(keMethods_, keIndex_).index; }

bool Ike2ExchangeCHILD::mayAskForTicket() const {
  if (purpose() != IKE2_PURPOSE_REKEY_IKE_SA || newSa_ == nullptr || status() != 0 || completed()) return false;
  // A refused or retried request gets no more than its error notification.
  if (responder() && stage() != IKE2_CHILD_STEP_NORMAL) return false;
  return ZOZIDUV::server.IKE.RESUMPTION_ENABLED.get();
}

void Ike2ExchangeCHILD::holdTicket() {
  // Held already: a later malformed answer leaves the pointer as it was.
  if (ticketData == nullptr || ticketData == ticket_.data()) return;
  if (!ticket_.empty()) OPENSSL_cleanse(ticket_.data(), ticket_.size());
  ticket_.assign(ticketData, ticketData + ticketLength);
  ticketData = ticket_.data();
}

bool Ike2ExchangeCHILD::prepare() {
  markStarted();
  if (purpose() != IKE2_PURPOSE_REKEY_IKE_SA || responder()) return true;
  Ike2Sa* sa = ikeSa();
  // The successor's window for the peer's requests, which applyWindowSizes sets up.
  responderWindowSize = ZOZIDUV::server.IKE.WNDSIZE_RESPONDER.get();
  IkeSa* added =
      ike_engine_add_sa(*sa->engine(), new Ike2Sa(*sa, 0, 0), sa->peerEndpoint(), nullptr, IkePeerSpiTaken::Refuse);
  if (added == nullptr) {
    setStatus(ike_xchg_status(IKE2_STATUS_CANNOT_CREATE_IKE_SA), 0);
    return false;
  }
  newSa_ = static_cast<Ike2Sa*>(added);
  newSpi_ = newSa_->localSpi();
  return true;
}

Ike2ChildMessage Ike2ExchangeCHILD::buildRequest() {
  Ike2ChildMessage m;
  markStarted();
  const uint8_t p = purpose();
  if (p == IKE2_PURPOSE_REKEY_CHILD_SA) {
    // One per rekeyed protocol; IPcomp is never named.
    const uint8_t ids[2] = {IKE2_PROTO_AH, IKE2_PROTO_ESP};
    for (uint32_t i = 0; i < 2; ++i)
      if (rekeyIn_[i] != 0) m.appendNotify(IKE2_N_REKEY_SA, ids[i], spi_bytes(rekeyIn_[i]), {});
    // The replacement keeps the rekeyed bundle's mode.
    transport_ = rekeyedTransport();
  }
  // An IKE SA rekey always brings a new key exchange, of the IKE SA's own method unless the peer asked for another.
  uint16_t method = pfsMethod;
  if (method == 0 && p == IKE2_PURPOSE_REKEY_IKE_SA) method = own_ke_transform(*ikeSa());
  if ((flags & CHILD_SA_FLAG) != 0 &&
      std::all_of(keMethods_.begin(), keMethods_.end(), [](uint16_t k) { return k == 0; })) {
    // The rule's PFS with its additional key exchanges; the peer's INVALID_KE_PAYLOAD chose the first one.
    keMethods_ = policyKePlan(pfsMethod);
    if (method == 0) method = pfsMethod = keMethods_[IKE2_KE_INDEX_KE];
  }
  if (method != 0) ke_.method = ike_iana_to_alg(IKE_TRANSFORM_KE, method, true);
  if (p == IKE2_PURPOSE_REKEY_IKE_SA &&
      std::all_of(keMethods_.begin(), keMethods_.end(), [](uint16_t k) { return k == 0; })) {
    // The offer's key exchanges: the rekey's own and the IKE SA's additional ones.
    IkeSaSingleProposal offer(nullptr, 0);
    own_ike_proposal(*ikeSa(), ke_.method, offer);
    IkeSaParams params;
    for (uint32_t slot = SLOT_KE; slot <= SLOT_AKE1 + 6; ++slot)
      params.values[slot] = offer.get(SA_PROTO_IKE, slot, 0, 0);
    keMethods_ = ike2_ke_methods_of(params);
  }
  if (hasTrigger && p == IKE2_PURPOSE_CREATE_CHILD_SA && !fetchTriggerSelectors()) return {};
  if (asksForConfig_) {
    std::vector<uint8_t> cp;
    if (!ike2_cfg_build_request(*this, cfg, cp)) return {};
    // The builder gives the whole payload; the chain takes its body.
    m.append(IKE2_PAYLOAD_CP, std::span<const uint8_t>(cp).subspan(4));
  }
  if (!writeSa(m)) return {};
  if ((flags & CHILD_SA_FLAG) != 0 && !offerChildSa(m)) return {};
  std::vector<uint8_t> nonce(NONCE_LENGTH);
  sa_->engine()->random(nonce.data(), NONCE_LENGTH);
  nonces.assign(nonce.begin(), nonce.end());
  niLength_ = nonce.size();
  m.append(IKE2_PAYLOAD_NONCE, nonce);
  if (method != 0 && !writeKe(m)) return {};
  if ((flags & CHILD_SA_FLAG) != 0) {
    for (const bool is_tsr : {false, true}) {
      std::vector<uint8_t> ts;
      Ike2TsResult status;
      if (!ike2_build_ts_payload(selectors, is_tsr ? 1 : 0, ts, status)) {
        setStatus(ike_xchg_status(IKE_XCHG_POLICY_ERROR, status.code), status.detail);
        return {};
      }
      // The writer gives the whole payload; the chain takes its body.
      m.append(is_tsr ? IKE2_PAYLOAD_TSR : IKE2_PAYLOAD_TSI, std::span<const uint8_t>(ts).subspan(4));
    }
    if ((flags2 & IKE2_XF2_NO_TFC) != 0) m.appendNotify(IKE2_N_ESP_TFC_PADDING_NOT_SUPPORTED, 0, {}, {});
    if (transport_) m.appendNotify(IKE2_N_USE_TRANSPORT_MODE, 0, {}, {});
  }
  return m;
}

uint32_t Ike2ExchangeCHILD::takeRequest(const Ike2ChildMessage& request) {
  markStarted();
  std::vector<Ike2ChildMessage::Payload> list;
  if (!request.payloads(list)) return INVALID_LENGTH;
  for (const auto& p : list) {
    if (p.type == IKE2_PAYLOAD_TSI) {
      childMessage_ = true;
      flags |= CHILD_SA_FLAG;
    }
  }
  for (const auto& p : list) {
    if (childMessage_ && (p.type == IKE2_PAYLOAD_SA || p.type == IKE2_PAYLOAD_TSI || p.type == IKE2_PAYLOAD_TSR)) {
      // Kept for the policy's choice (answerChildSa, answerChildTs).
      auto& kept = p.type == IKE2_PAYLOAD_SA ? peerSa_ : peerTs_[p.type == IKE2_PAYLOAD_TSR ? 1 : 0];
      kept.assign(p.whole.begin(), p.whole.end());
      continue;
    }
    if (p.type == IKE2_PAYLOAD_NONCE) {
      if (!ike_nonce_payload_length_ok(p.whole.data(), p.whole.size())) return INVALID_LENGTH;
      nonces.assign(p.whole.begin() + 4, p.whole.end());
      niLength_ = nonces.size();
      continue;
    }
    if (p.type == IKE2_PAYLOAD_KE) {
      if (const uint32_t error = takeKe(p.whole)) return error;
      continue;
    }
    if (p.type == IKE2_PAYLOAD_CP) {
      // As in IKE_AUTH: the request is checked and taken in; we serve no configuration, so nothing answers it.
      if (const uint32_t error = takeCfg(p.whole)) return error;
      continue;
    }
    if (p.type != IKE2_PAYLOAD_NOTIFY) continue;
    Ike2NotifyView n;
    if (!ike2_read_notify(p.whole, n)) return INVALID_LENGTH;
    if (n.type == IKE2_N_ESP_TFC_PADDING_NOT_SUPPORTED && childMessage_) install.peerNoTfc = true;
    if (n.type == IKE2_N_USE_TRANSPORT_MODE && childMessage_)
      ike2_child_mode_received(true, transport_, peerTransport_);
    if (n.type == IKE2_N_IPCOMP_SUPPORTED && childMessage_)
      if (const uint32_t error = takeIpcomp(n)) return error;
    if (n.type != IKE2_N_REKEY_SA || !childMessage_) continue;
    // Only a peer of our own make rekeys a bundle of several protocols in one request.
    if (purpose_ == IKE2_PURPOSE_REKEY_CHILD_SA && ((enabledFeatures | announcedFeatures) & 0x1) == 0) continue;
    if (n.protocol == IKE2_PROTO_IKE) continue;
    const uint32_t index = protocol_index_of(n.protocol);
    if (index > 2) return UNKNOWN_PROTOCOL;
    const size_t want = index == 2 ? 2 : 4;
    if (n.spiSize != want || !n.data.empty()) return INVALID_LENGTH;
    uint32_t spi = 0;
    std::memcpy(&spi, n.spi.data(), want);
    rekeyOut_[index] = spi;
    rekeyIn_[index] = ike2_child_sadb(*ikeSa()->engine()).inOfOut(*ikeSa(), index, spi);
    purpose_ = IKE2_PURPOSE_REKEY_CHILD_SA;
  }
  if (childMessage_) {
    proposalKind_ = IKE2_PROPOSALS_IPSEC;
    if (purpose_ == 0) purpose_ = IKE2_PURPOSE_CREATE_CHILD_SA;
  } else {
    proposalKind_ = IKE2_PROPOSALS_IKE;
    purpose_ = IKE2_PURPOSE_REKEY_IKE_SA;
  }
  if (!childMessage_) {
    // The successor's SPI comes with the proposal.
    for (const auto& p : list)
      if (p.type == IKE2_PAYLOAD_SA)
        if (const uint32_t error = takeSa(p.whole)) return error;
  }
  // Until the proposal choice says otherwise: the IKE SA's own method for its rekey, the offered one for PFS.
  if (keMethods_[IKE2_KE_INDEX_KE] == 0)
    keMethods_[IKE2_KE_INDEX_KE] = childMessage_ ? receivedKeMethod : own_ke_transform(*ikeSa());
  return 0;
}

bool Ike2ExchangeCHILD::writeKe(Ike2ChildMessage& message) {
  const Ike2KeBuildResult built = ike2_append_ke(ke_, responder(), message);
  if (built.code == 0) return true;
  setStatus(ike_xchg_status(IKE2_STATUS_INTERNAL_VUZARO, built.code), static_cast<uint32_t>(built.detail));
  return false;
}

uint32_t ike2_take_ke_value(Ike2KeState& state, std::span<const uint8_t> whole, bool responder, bool& taken) {
  taken = false;
  if (whole.size() < 8) return INVALID_LENGTH;
  const uint16_t id = wire::load_be16(whole.data() + 4);
  // One value per exchange, in one payload.
  if (id == 0 || state.ownsBuffer) return INVALID_KE;
  if (!responder) {
    // A KE answer to a request without one is not taken; another method than ours is no answer to it.
    if (state.method == 0) return 0;
    if (ike_iana_to_alg(IKE_TRANSFORM_KE, id, true) != state.method) return INVALID_KE;
  } else {
    state.method = ike_iana_to_alg(IKE_TRANSFORM_KE, id, true);
  }
  state.peerTransformId = id;
  state.owned.assign(whole.begin() + 8, whole.end());
  state.peerValue = state.owned.data();
  state.peerTotal = state.gathered = static_cast<uint32_t>(state.owned.size());
  state.ownsBuffer = true;
  taken = true;
  return 0;
}

Ike2KeBuildResult ike2_append_ke(Ike2KeState& state, bool responder, Ike2ChildMessage& message) {
  std::vector<uint8_t> payloads;
  const Ike2KeBuildResult built = ike2_build_ke_payload(state, !responder, 1, payloads);
  if (built.code != 0) return built;
  // The writer gives whole payloads; the chain takes their bodies.
  for (size_t at = 0; at + 4 <= payloads.size();) {
    const uint16_t length = wire::load_be16(payloads.data() + at + 2);
    if (length < 4 || length > payloads.size() - at) break;
    message.append(IKE2_PAYLOAD_KE, std::span<const uint8_t>(payloads).subspan(at + 4, length - 4u));
    at += length;
  }
  return built;
}

uint32_t Ike2ExchangeCHILD::takeCfg(std::span<const uint8_t> whole) {
  if (whole.size() > UINT16_MAX) return INVALID_LENGTH;
  // A reserved octet set is only a flaw, which the message walk has no place for here.
  uint32_t flaws = 0;
  return ike2_cfg_take(*this, cfg, whole.data(), static_cast<uint32_t>(whole.size()), flaws);
}

uint32_t Ike2ExchangeCHILD::takeKe(std::span<const uint8_t> whole) {
  bool taken = false;
  const uint32_t error = ike2_take_ke_value(ke_, whole, responder(), taken);
  if (taken) receivedKeMethod = static_cast<uint16_t>(ke_.peerTransformId);
  return error;
}

bool Ike2ExchangeCHILD::writeSa(Ike2ChildMessage& message) {
  if (purpose() != IKE2_PURPOSE_REKEY_IKE_SA) return true;
  Ike2SaContext context;
  context.initiator = !responder();
  context.features = (enabledFeatures | announcedFeatures) & 0x1;
  context.hasKeState = true;
  std::array<uint8_t, 8> spi = ike_spi_bytes(newSpi_);
  context.ikeSpi = spi.data();
  std::vector<uint8_t> out;
  bool built;
  if (responder()) {
    built = ike2_build_sa_payload(context, nullptr, choice_, out);
  } else {
    IkeSaSingleProposal offer(nullptr, 0);
    own_ike_proposal(*ikeSa(), ke_.method, offer);
    IkeSaChoice scratch;
    built = ike2_build_sa_payload(context, &offer, scratch, out);
  }
  if (!built || out.size() < 4) {
    setStatus(ike_xchg_status(IKE2_LP, context.internalCode != 0 ? context.internalCode : 1), context.internalDetail);
    return false;
  }
  message.append(IKE2_PAYLOAD_SA, std::span<const uint8_t>(out).subspan(4));
  if (!responder()) sentSa_ = std::move(out);
  return true;
}

uint32_t Ike2ExchangeCHILD::takeSa(std::span<const uint8_t> whole) {
  // The structure first: the received chain may come from anywhere.
  if (const uint32_t error = ike2_check_sa_structure(whole, responder())) return error;
  Ike2SaContext context;
  context.initiator = !responder();
  context.features = (enabledFeatures | announcedFeatures) & 0x1;
  context.hasKeState = true;
  std::array<uint8_t, 8> spi{};
  context.ikeSpi = spi.data();
  context.log = [this](uint32_t id, const std::string& message_text) { logText(id, message_text); };
  IkeSaSingleProposal own(nullptr, 0);
  std::vector<uint32_t> groups;
  if (responder()) {
    // The successor keeps the IKE SA's algorithms; its key exchange is the IKE SA's own method or one the IKE rule
    // offers, never a group the policy does not name (the KE payload is checked against the choice).
    own_ike_proposal(*ikeSa(), 0, own);
    groups = rekey_groups(*ikeSa());
    context.rateTransform = [&own, &groups](int32_t, uint32_t, IkeSaParams& candidate, uint32_t*) -> uint32_t {
      // 0 and 1 both say "none" for a slot (Integrity beside an AEAD cipher). A value refused is refused with
      // every combination: the search passes over its transform.
      const auto value = [](uint32_t v) { return v > 1 ? v : 0; };
      uint32_t refused = 0;
      for (uint32_t slot = SLOT_INTEGRITY; slot <= SLOT_AKE1 + 6; ++slot)
        if (slot != SLOT_KE && value(candidate.values[slot]) != value(own.get(SA_PROTO_IKE, slot, 0, 0)))
          refused |= 1u << (8 + slot);
      const uint32_t ke = value(candidate.values[SLOT_KE]);
      if (ke == 0 || std::find(groups.begin(), groups.end(), ke) == groups.end()) refused |= 1u << (8 + SLOT_KE);
      return refused != 0 ? 255 | refused : 0;
    };
  } else {
    // The reply must name what was offered: the IKE SA's algorithms and the rekey's key exchange.
    const Ike2VuzaroAlgs& algs = ikeSa()->vuzaro().algs();
    context.currentAlgs[2] = algs.encryption;
    context.currentAlgs[3] = algs.integrity;
    context.currentAlgs[4] = algs.prf;
    context.currentAlgs[5] = ke_.method;
    for (uint32_t a = 0; a < algs.additional.size() && a < 7; ++a) context.currentAlgs[6 + a] = algs.additional[a];
    context.rateTransform = [](int32_t, uint32_t, IkeSaParams&, uint32_t*) { return 0u; };
    if (!sentSa_.empty()) {
      context.offer = sentSa_.data();
      context.offerLength = static_cast<uint32_t>(sentSa_.size());
    }
  }
  choice_ = IkeSaChoice{};
  choice_.expected = SA_PROTO_IKE;
  std::string error_text;
  const uint32_t status =
      ike2_process_sa_payload(context, whole.data(), static_cast<uint32_t>(whole.size()), choice_, error_text);
  if (context.internalCode != 0) {
    setStatus(ike_xchg_status(IKE2_LP, context.internalCode), context.internalDetail);
    return 0;
  }
  if (status != IKE2_SA_CHOSEN) {
    if (!responder()) {
      setStatus(status, 0);
      return 0;
    }
    return status >> 16;
  }
  peerNewSpi = ike_spi_value(spi);
  // An IKE SPI of zero stands for "not yet known" in a header: a successor under it could not be told from a new
  // SA's first message, nor would the peer ever address it. The proposal is refused as one with an SPI of the wrong
  // size is (NO_PROPOSAL_CHOSEN); the initiator checks the answer's SPI itself.
  if (responder() && peerNewSpi == 0) return IKE2_SA_NO_PROPOSAL >> 16;
  // The chosen proposal names the key exchanges, unless they were given before.
  if (std::all_of(keMethods_.begin(), keMethods_.end(), [](uint16_t m) { return m == 0; }))
    keMethods_ = ike2_ke_methods_of(choice_.block[0]);
  return 0;
}

bool Ike2ExchangeCHILD::keyNewIkeSa() {
  Ike2Sa& old = *ikeSa();
  if (newSa_ == nullptr) return true;
  Ike2Vuzaro& next = newSa_->vuzaro();
  Ike2VuzaroAlgs algs = old.vuzaro().algs();
  if (ke_.method != 0) algs.keyExchange = ke_.method;
  if (next.openProviders(algs) != 0) {
    setStatus(ike_xchg_status(IKE2_STATUS_INTERNAL_VUZARO), IKE2_DETAIL_PROVIDERS);
    return false;
  }
  // The successor reports this exchange's key exchange, not the one its predecessor was made with.
  newSa_->recordAlgorithms();
  if (ke_.secret == 0 && ike2_ke_derive(ke_) != 0) {
    setStatus(ike_xchg_status(IKE2_STATUS_INTERNAL_VUZARO), IKE2_DETAIL_SECRET);
    return false;
  }
  const Ike2Nonces n{nonces.data(), static_cast<uint32_t>(nonces.size()), static_cast<uint32_t>(niLength_)};
  uint64_t skeyseed = 0;
  if (next.computeRekeySkeyseed(old.vuzaro(), ke_.secret, n, addSecrets_, &skeyseed) != 0) {
    setStatus(ike_xchg_status(IKE2_STATUS_INTERNAL_VUZARO), IKE2_DETAIL_KEYS);
    return false;
  }
  // The SPIs' wire bytes.
  Ike2IkeKeyInput input;
  input.responder = responder();
  input.localSpi = htobe64(newSa_->localSpi());
  input.remoteSpi = htobe64(newSa_->peerSpi());
  const int32_t derived = next.deriveIkeKeys(skeyseed, input, n);
  ike_zp_close(&skeyseed);
  if (derived != 0) {
    setStatus(ike_xchg_status(IKE2_STATUS_INTERNAL_VUZARO), IKE2_DETAIL_KEYS);
    return false;
  }
  return true;
}

Ike2RefusalInput Ike2ExchangeCHILD::refusalInput() {
  Ike2Sa& sa = *ikeSa();
  Ike2ChildSadb& db = ike2_child_sadb(*sa.engine());
  Ike2RefusalInput in;
  in.purpose = purpose();
  in.ikePhase = ike2_state_phase(sa.state());
  in.concernsChild = childMessage_;
  Ike2RekeyTarget* targets[2] = {&in.ah, &in.esp};
  for (uint32_t i = 0; i < 2; ++i) {
    if (rekeyOut_[i] == 0) continue;
    Ike2RekeyTarget& t = *targets[i];
    t.present = true;
    t.outSpi = wire_spi(rekeyOut_[i]);
    t.status = db.outSaStatus(sa, i, rekeyOut_[i]);
    // An SA that lost a collision here is deleted by this side: the peer may not rekey it.
    t.erroneous = t.status == Ike2OutSaStatus::Active && sa.erroneousChildSas.contains({i, rekeyIn_[i]});
    uint32_t index = 0;
    while (Ike2Exchange* own = sa.nextExchangeWith(1u << (IKE_REQ_DELETE_IPSEC_SA - 0x81), index)) {
      auto* deletion = dynamic_cast<IkeRequestDeleteIPsecSa*>(own->request());
      if (deletion == nullptr) continue;
      for (const uint32_t in_spi : deletion->spis().spis[i])
        if (db.outOfIn(sa, i, in_spi) == rekeyOut_[i]) t.beingDeleted = true;
    }
  }
  const uint32_t child_kinds = 1u << (IKE_REQ_CREATE_IPSEC_SA - 0x81) | 1u << (IKE_REQ_REKEY_IPSEC_SA - 0x81) |
                               1u << (IKE_REQ_DELETE_IPSEC_SA - 0x81);
  in.childExchangeRunning = sa.findExchange(child_kinds, 0, 0);
  in.newIkeSaMade = newSa_ != nullptr;
  in.akePending = akePending();
  in.akeInProgress = sa.akeSlots.size();
  in.responderWindowSlots = sa.peerWindow.size();
  return in;
}

Ike2ChildMessage Ike2ExchangeCHILD::buildResponse() {
  Ike2ChildMessage m;
  Ike2Sa* sa = ikeSa();
  const uint8_t p = purpose();
  if (p == IKE2_PURPOSE_REKEY_IKE_SA && newSa_ == nullptr) {
    // A successor that cannot be made is refused below (TEMPORARY_FAILURE). A new SPI the peer already uses for an
    // SA with us (this one or another) makes none: that SA must not become the successor, nor die with a refusal.
    IkeSa* added = ike_engine_add_sa(*sa->engine(), new Ike2Sa(*sa, peerNewSpi, IKE_SA_RESPONDER), sa->peerEndpoint(),
                                     nullptr, IkePeerSpiTaken::Refuse);
    if (added != nullptr) {
      newSa_ = static_cast<Ike2Sa*>(added);
      newSpi_ = newSa_->localSpi();
    }
  }
  // The KE payload must carry the chosen method; only a Child SA request may go without one.
  const auto askForKe = [this, &m](uint16_t chosen) {
    logText(LOG_NOTE, "Peer proposed KE Method that did not fit to local policy (" + std::to_string(receivedKeMethod) +
                          " instead of " + std::to_string(chosen) + ")");
    const uint8_t wanted[2] = {static_cast<uint8_t>(chosen >> 8), static_cast<uint8_t>(chosen)};
    m.appendNotify(IKE2_N_INVALID_KE_PAYLOAD, 0, {}, wanted);
    setStep(IKE2_CHILD_STEP_RETRY);
    finishExchange();
  };
  const uint16_t chosen = keMethods_[IKE2_KE_INDEX_KE];
  if (chosen != 0 && receivedKeMethod != chosen && !(receivedKeMethod == 0 && childMessage_)) {
    askForKe(chosen);
    return m;
  }
  const Ike2Refusal refusal = ike2_child_refusal(refusalInput());
  if (refusal.rule != 0) {
    refuse(refusal, m);
    finishExchange();
    return m;
  }
  if (childMessage_ && !narrowRequestTs()) {
    const Ike2Refusal unacceptable{
        0, IKE2_N_TS_UNACCEPTABLE, "Traffic selectors of the IPsec SA(s) not acceptable", {}};
    refuse(unacceptable, m);
    finishExchange();
    return m;
  }
  if (!writeSa(m)) return m;
  if (childMessage_ && !answerChildSa(m)) {
    if (wantedKe_ != 0) {
      askForKe(wantedKe_);
      return m;
    }
    const Ike2Refusal none{0, IKE2_N_NO_PROPOSAL_CHOSEN, "No proposal chosen for the IPsec SA(s)", {}};
    refuse(none, m);
    finishExchange();
    return m;
  }
  if (childAgreed_) {
    // A Child SA's additional key exchanges are known from the proposal just chosen: the limit on sequences in
    // progress applies now, or a peer could hold any number of them open.
    const Ike2Refusal late = ike2_child_refusal(refusalInput());
    if (late.rule != 0) {
      Ike2ChildSaRecord& record = install.records[IKE2_CHILD_ESP];
      ike_fwd_release_spi(IKE2_CHILD_ESP, record.inSpi);
      record.inSpi = 0;
      ike2_ipcomp_drop(*this);
      childAgreed_ = false;
      // Only the refusal goes back, not the proposal chosen.
      m = Ike2ChildMessage{};
      refuse(late, m);
      finishExchange();
      return m;
    }
  }
  std::vector<uint8_t> nonce(NONCE_LENGTH);
  sa->engine()->random(nonce.data(), NONCE_LENGTH);
  nonces.insert(nonces.end(), nonce.begin(), nonce.end());
  m.append(IKE2_PAYLOAD_NONCE, nonce);
  if (ke_.method != 0 && !writeKe(m)) return m;
  // The successor keeps crash detection: the token over its SPI pair, as IKE_AUTH hands one out.
  uint8_t token[IKE2_QCD_TOKEN_LENGTH];
  if (p == IKE2_PURPOSE_REKEY_IKE_SA && newSa_ != nullptr && ike2_qcd_sa_token(*newSa_, token))
    m.appendNotify(IKE2_N_QCD_TOKEN, 0, {}, token);
  OPENSSL_cleanse(token, sizeof token);
  if (childAgreed_ && !answerChildTs(m)) return m;
  // The policy narrowed the request's selectors: the peer may ask for the rest in further Child SAs.
  if (childAgreed_ && (flags & IKE2_XF_ADDITIONAL_TS) != 0) m.appendNotify(IKE2_N_ADDITIONAL_TS_POSSIBLE, 0, {}, {});
  if (childAgreed_ && (flags2 & IKE2_XF2_NO_TFC) != 0) m.appendNotify(IKE2_N_ESP_TFC_PADDING_NOT_SUPPORTED, 0, {}, {});
  // Transport mode as granted; without the notification the peer installs tunnel mode, as this side does.
  if (childAgreed_ && transport_) m.appendNotify(IKE2_N_USE_TRANSPORT_MODE, 0, {}, {});
  if (akePending()) {
    const auto link = ike2_link_data(messageId());
    m.appendNotify(IKE2_N_ADDITIONAL_KEY_EXCHANGE, 0, {}, link);
  }
  detectCollision();
  finishExchange();
  return m;
}

void Ike2ExchangeCHILD::refuse(const Ike2Refusal& refusal, Ike2ChildMessage& response) {
  if (refusal.notify == IKE2_N_CHILD_SA_NOT_FOUND) {
    for (const Ike2Refusal::Spi& s : refusal.spis) {
      const uint32_t spi = table_spi(s.spi);
      if (s.deleteOutbound)
        ike2_child_sadb(*ikeSa()->engine()).deleteOutSa(*ikeSa(), protocol_index_of(s.protocol), spi);
      response.appendNotify(IKE2_N_CHILD_SA_NOT_FOUND, s.protocol, spi_bytes(spi), {});
    }
  } else {
    response.appendNotify(refusal.notify, 0, {}, {});
  }
  setStep(IKE2_CHILD_STEP_ERROR);
  addError(refusal.notify);
  if (refusal.notify == IKE2_N_CHILD_SA_NOT_FOUND)
    ikeSa()->engine()->stats.count(IkeStat::MissingChildPeer);
  else if (refusal.notify == IKE2_N_TEMPORARY_FAILURE)
    ikeSa()->engine()->stats.count(IkeStat::TemporaryFailuresOwn);
  text.text = refusal.report;
}

void Ike2ExchangeCHILD::detectCollision() {
  Ike2Sa& sa = *ikeSa();
  const uint8_t p = purpose();
  const uint8_t phase = ike2_state_phase(sa.state());
  if (p == IKE2_PURPOSE_REKEY_IKE_SA && phase != IKE2_PHASE_REKEYING) {
    sa.setState(IKE2_PHASE_REKEYING);
    return;
  }
  if ((p != IKE2_PURPOSE_REKEY_IKE_SA && p != IKE2_PURPOSE_REKEY_CHILD_SA) || link_ != nullptr) return;
  std::vector<Ike2ExchangeCHILD*> mine;
  std::vector<Ike2OwnExchange> view;
  uint32_t index = 0;
  while (Ike2Exchange* e = sa.nextExchangeWith(IKE2_KIND_BIT_REKEY_IKE | IKE2_KIND_BIT_REKEY_IPSEC, index)) {
    auto* own = dynamic_cast<Ike2ExchangeCHILD*>(e);
    if (own == nullptr || own == this || own->hold_) continue;
    mine.push_back(own);
    view.push_back({own->request()->kindBit(), own->rekeyIn_[0], own->rekeyIn_[1], own->link_ != nullptr});
  }
  const char* reason = "";
  auto out_of = [&](uint8_t protocol, uint32_t in_spi) {
    return ike2_child_sadb(*sa.engine()).outOfIn(sa, protocol_index_of(protocol), in_spi);
  };
  const int at = ike2_detect_collision(p, phase, view, rekeyOut_[0], rekeyOut_[1], out_of, &reason);
  if (at >= 0) link(*mine[static_cast<size_t>(at)], reason);
}

void Ike2ExchangeCHILD::link(Ike2ExchangeCHILD& other, const char* reason) {
  link_ = &other;
  other.link_ = this;
  logText(LOG_COLLISION, std::string("Collision detected: ") + reason);
}

void Ike2ExchangeCHILD::unlink(bool count) {
  if (link_ == nullptr) return;
  link_->link_ = nullptr;
  link_ = nullptr;
  if (count) ike2_count_collision(*ikeSa()->engine(), purpose());
}

void Ike2ExchangeCHILD::handOverToLinked() {
  Ike2ExchangeCHILD& other = *link_;
  other.otherNonces_ = nonces;
  other.otherNiLength_ = niLength_;
  other.haveOtherNonces_ = true;
  other.otherAkePending_ = akePending();
  other.otherMessageId_ = messageId();
  if (purpose() == IKE2_PURPOSE_REKEY_IKE_SA) {
    other.otherNewSa_ = newSa_;
    newSa_ = nullptr;
  } else {
    other.otherNewSpis_[0] = install.records[0].inSpi;
    other.otherNewSpis_[1] = install.records[1].inSpi;
  }
  if (!responder() && request_ != nullptr) {
    other.request_ = request_;
    request_ = nullptr;
  }
  unlink(false);
  hold_ = true;
  statusDetail_ = 1;
}

void Ike2ExchangeCHILD::finishExchange() {
  if (responder()) {
    const uint32_t st = stage();
    if (st == IKE2_CHILD_STEP_RETRY) addError(IKE2_N_INVALID_KE_PAYLOAD);
    if (st == IKE2_CHILD_STEP_ERROR) flags |= IKE_XCHG_NOTIFY_SENT;
    if (st == IKE2_CHILD_STEP_RETRY || st == IKE2_CHILD_STEP_ERROR) setStep(IKE2_CHILD_STEP_DONE);
  }
  if (stage() == IKE2_CHILD_STEP_DONE || status() != 0) return;
  // The new shared secret: the responder derived it as it answered, the initiator does it now.
  if (ke_.method != 0 && ke_.peerValue != nullptr && ke_.secret == 0 && ike2_ke_derive(ke_) != 0) {
    setStatus(ike_xchg_status(IKE2_STATUS_INTERNAL_VUZARO), IKE2_DETAIL_SECRET);
    unlink(true);
    return;
  }
  // With additional key exchanges to run, the keys wait for the follow-ups.
  if (!akePending() && purpose() == IKE2_PURPOSE_REKEY_IKE_SA && !keyNewIkeSa()) {
    unlink(true);
    return;
  }
  resolveCollision();
  startFollowUps();
}

void Ike2ExchangeCHILD::startFollowUps() {
  // A responder that finished first in a collision waits for its follow-ups all the same (they are ignored until the
  // other exchange decided), so that the winner's sequence finds its state.
  if (!akePending() || stopFollowUps_ || (hold_ && !responder()) || status() != 0) return;
  if (responder() && deferFollowUps) {
    deferFollowUps = false;
    return;
  }
  Ike2Sa& sa = *ikeSa();
  waitingFollowUps_ = true;
  purpose_ = purpose();
  // The window slot is free for the next message; the exchange waits outside it.
  if (IkeExchangeSlot* slot = slot_) {
    slot->unbind();
    sa.exchangeFinished(slot);
  }
  if (!responder()) return;
  // The responder waits for the initiator's first IKE_FOLLOWUP_KE under this exchange's message ID.
  auto entry = std::make_unique<Ike2WindowSlot>(&sa, IKE2_SLOT_OUTSIDE, sa.logLevel());
  entry->bind(this);
  entry->messageId = messageId();
  entry->purpose = purpose_;
  const uint32_t wait = ike2_ake_wait(sa.saFlags(), ZOZIDUV::server.IKE.EXCHANGE_TIMEOUT.get(),
                                      ZOZIDUV::server.IKE.SHORT_EXCHANGE_TIMEOUT.get());
  waitFor(wait);
  entry->startTimer(wait);
  ike2_ake_enter(sa.akeSlots, messageId(), std::move(entry));
}

void Ike2ExchangeCHILD::waitFor(uint32_t seconds) {
  // The wait ends the exchange when its timer fires: the deadline is the end of the wait.
  const uint64_t now = sa_->engine()->now();
  deadline_ = now + seconds;
}

bool Ike2ExchangeCHILD::takeAdditionalSecret(uint64_t& secret) {
  if (keIndex_ < IKE2_KE_INDEX_FIRST_ADD || keIndex_ >= IKE2_KE_INDEX_DONE) return false;
  uint64_t& slot = addSecrets_[keIndex_ - IKE2_KE_INDEX_FIRST_ADD];
  ike_zp_close(&slot);
  slot = secret;
  secret = 0;
  if (akePending()) return true;
  waitingFollowUps_ = false;
  if (purpose() == IKE2_PURPOSE_REKEY_IKE_SA && !keyNewIkeSa()) return false;
  // The Child SA's keys take every additional secret: it is installed after the last one.
  if (installDue_ && !installAgreed()) return false;
  return true;
}

void Ike2ExchangeCHILD::followUpFailed(uint32_t status, uint32_t detail, uint16_t notify) {
  if (notify != 0) addError(notify);
  setStatus(status != 0 ? status : ike_xchg_status(IKE_XCHG_PEER_ERROR), detail);
}

void Ike2ExchangeCHILD::resolveCollision() {
  Ike2Sa& sa = *ikeSa();
  sa.restartStartTimer();
  if (link_ != nullptr && !haveOtherNonces_) {
    handOverToLinked();
    return;
  }
  if (!haveOtherNonces_) return;
  const uint8_t p = purpose();
  const std::span<const uint8_t> own(nonces), other(otherNonces_);
  Ike2CollisionInput in;
  in.purpose = p;
  in.responder = responder();
  in.own = {own.first(std::min(niLength_, own.size())), own.subspan(std::min(niLength_, own.size()))};
  in.other = {other.first(std::min(otherNiLength_, other.size())),
              other.subspan(std::min(otherNiLength_, other.size()))};
  in.ownAkePending = akePending();
  in.otherAkePending = otherAkePending_;
  const Ike2CollisionPlan plan = ike2_plan_collision(in);
  IkeEngine& engine = *sa.engine();
  if (plan.otherNewIkeSaErroneous && otherNewSa_ != nullptr) {
    otherNewSa_->restartTimer(IKE2_OLD_SA_GRACE);
    otherNewSa_->setState(IKE2_COLLISION_LOSER_STATE);
    ike_engine_put_sa(engine, otherNewSa_);
    otherNewSa_ = nullptr;
  }
  if (plan.dropOwnNewIkeSa && newSa_ != nullptr) {
    if (plan.ownNewIkeSaErroneous) {
      newSa_->restartTimer(IKE2_OLD_SA_GRACE);
      newSa_->setState(IKE2_COLLISION_LOSER_STATE);
      // This side made the redundant SA, so it deletes it on the wire: the peer keeps it until told (the grace
      // timer only ends it here).
      IkeRequestDeleteIkeSa deletion(ike_reason(IKE2_STATUS_ERRONEOUS_SA));
      newSa_->runEvents(&deletion, 0);
    } else {
      kill_sa(newSa_, IKE2_STATUS_ERRONEOUS_SA);
    }
    ike_engine_put_sa(engine, newSa_);
    newSa_ = nullptr;
    newSpi_ = 0;
  }
  if (plan.takeOtherNewIkeSa) {
    if (request_ != nullptr) request_->setResultCode(IKE2_STATUS_ERRONEOUS_SA);
    // The survivor is the peer's request's, so the old SA is the peer's to delete once it has its answer. Our
    // request completes here, not with the exchange, whose completion would delete the old SA at once: the peer's
    // rekey, its answer perhaps lost, would end on that, and the peer keep the SA this side deletes as redundant.
    // The old SA's grace timer ends it should the peer not.
    if (!responder() && request_ != nullptr) {
      IkeRequest* done = request_;
      request_ = nullptr;
      done->complete(nullptr);
    }
    newSa_ = otherNewSa_;
    newSpi_ = newSa_ != nullptr ? newSa_->localSpi() : 0;
    otherNewSa_ = nullptr;
  }
  if (plan.hold) {
    hold_ = true;
    statusDetail_ = 1;
    stopFollowUps_ = true;
  }
  if (plan.cancelOther || plan.yieldToOther) settleOtherFollowUps(plan.yieldToOther);
  if (plan.deleteNewChildSas) {
    IkeSpiLists lists;
    for (uint32_t i = 0; i < 2; ++i) {
      const uint32_t spi = plan.deleteHandedOverSpis ? otherNewSpis_[i] : install.records[i].inSpi;
      collisionDeleteSpis_[i] = spi;
      if (spi == 0) continue;
      lists.spis[i].push_back(spi);
      sa.erroneousChildSas.insert({i, spi});
    }
    collisionDeleteReason_ = IKE2_DELETE_REASON_COLLISION;
    if (lists.total() != 0) {
      IkeRequestDeleteIPsecSa deletion(IKE2_DELETE_REASON_COLLISION, std::move(lists));
      if (IkeEvent* copy = deletion.clone()) sa.postEvent(copy, 0);
    }
  }
  logText(LOG_COLLISION_RESOLVED, std::string("Previously detected collision resolved: ") + plan.text);
  ike2_count_collision(*ikeSa()->engine(), p);
  otherNonces_.clear();
}

void Ike2ExchangeCHILD::settleOtherFollowUps(bool other_won) {
  Ike2Sa& sa = *ikeSa();
  std::unique_ptr<Ike2WindowSlot> entry = ike2_ake_take(sa.akeSlots, otherMessageId_);
  auto* other = entry != nullptr ? dynamic_cast<Ike2ExchangeCHILD*>(entry->exchange()) : nullptr;
  if (!other_won) {
    // The loser's sequence ends here; its follow-ups find no state.
    if (other != nullptr) {
      entry->unbind();
      other->setStatus(ike_xchg_status(IKE_XCHG_CANCELLED), 0);
      IkeExchange::destroy(other);
    }
    return;
  }
  if (other != nullptr) {
    // The winner takes part again: its follow-ups are answered, and it makes the SAs it negotiated.
    other->hold_ = false;
    other->statusDetail_ = 0;
    if (purpose() == IKE2_PURPOSE_REKEY_IKE_SA) {
      Ike2Sa*& theirs = otherNewSa_ != nullptr ? otherNewSa_ : newSa_;
      other->newSa_ = theirs;
      other->newSpi_ = theirs != nullptr ? theirs->localSpi() : 0;
      if (theirs == newSa_) newSpi_ = 0;
      theirs = nullptr;
    }
    ike2_ake_enter(sa.akeSlots, otherMessageId_, std::move(entry));
  }
  // This exchange ends without result: its request completes, its reserved SPIs go back.
  if (request_ != nullptr) {
    IkeRequest* done = request_;
    request_ = nullptr;
    done->complete(nullptr);
  }
  for (uint32_t i = 0; i < 3; ++i) {
    uint32_t& spi = install.records[i].inSpi;
    if (spi != 0 && (flags & IKE2_XF_CHILD_INSTALLED) == 0) ike_fwd_release_spi(i, spi);
    spi = 0;
  }
  installDue_ = false;
  hold_ = true;
  statusDetail_ = 1;
  stopFollowUps_ = true;
}

uint32_t Ike2ExchangeCHILD::takeResponse(const Ike2ChildMessage& response) {
  std::vector<Ike2ChildMessage::Payload> list;
  if (!response.payloads(list)) return INVALID_LENGTH;
  const uint8_t p = purpose();
  std::vector<Ike2NotFound> not_found;
  for (const auto& payload : list) {
    if (childOffered_ &&
        (payload.type == IKE2_PAYLOAD_SA || payload.type == IKE2_PAYLOAD_TSI || payload.type == IKE2_PAYLOAD_TSR)) {
      // Kept for the check against our offer (acceptChildSa).
      auto& kept = payload.type == IKE2_PAYLOAD_SA ? peerSa_ : peerTs_[payload.type == IKE2_PAYLOAD_TSR ? 1 : 0];
      kept.assign(payload.whole.begin(), payload.whole.end());
      continue;
    }
    if (payload.type == IKE2_PAYLOAD_SA) {
      if (p != IKE2_PURPOSE_REKEY_IKE_SA || stage() != IKE2_CHILD_STEP_NORMAL) continue;
      if (const uint32_t error = takeSa(payload.whole)) return error;
      continue;
    }
    if (payload.type == IKE2_PAYLOAD_NONCE) {
      if (!ike_nonce_payload_length_ok(payload.whole.data(), payload.whole.size())) return INVALID_LENGTH;
      nonces.resize(niLength_);
      nonces.insert(nonces.end(), payload.whole.begin() + 4, payload.whole.end());
      continue;
    }
    if (payload.type == IKE2_PAYLOAD_KE) {
      if (const uint32_t error = takeKe(payload.whole)) return error;
      continue;
    }
    if (payload.type == IKE2_PAYLOAD_CP) {
      // Only the answer to our CFG_REQUEST counts; a refusal's or an unasked one is passed over.
      if (!asksForConfig_ || stage() != IKE2_CHILD_STEP_NORMAL) continue;
      if (const uint32_t error = takeCfg(payload.whole)) return error;
      continue;
    }
    if (payload.type != IKE2_PAYLOAD_NOTIFY) continue;
    Ike2NotifyView n;
    if (!ike2_read_notify(payload.whole, n)) return INVALID_LENGTH;
    switch (n.type) {
      case IKE2_N_INVALID_KE_PAYLOAD: {
        if (stage() != IKE2_CHILD_STEP_NORMAL) break;
        if (n.data.size() != 2) return INVALID_LENGTH;
        const uint16_t wanted = wire::load_be16(n.data.data());
        // Only a group our policy takes is tried again: the peer may not talk us into another.
        if (!keAcceptable(wanted)) {
          refused(n.type,
                  "Peer requested KE Method that does not fit to local policy (" + std::to_string(wanted) + ")");
          break;
        }
        pfsMethod = wanted;
        setStep(IKE2_CHILD_STEP_RETRY);
        break;
      }
      case IKE2_N_CHILD_SA_NOT_FOUND: {
        if (p != IKE2_PURPOSE_REKEY_CHILD_SA) break;
        const Ike2NotFound found = ike2_read_child_sa_not_found(n.protocol, n.spiSize, n.spi);
        if (found.error != 0) return found.error;
        if (found.ignore) break;
        // One rekey attempt of ours, however many of its SAs the peer names.
        if (not_found.empty()) ikeSa()->engine()->stats.count(IkeStat::MissingChildOwn);
        not_found.push_back(found);
        break;
      }
      case IKE2_N_ESP_TFC_PADDING_NOT_SUPPORTED:
        install.peerNoTfc = true;
        break;
      case IKE2_N_USE_TRANSPORT_MODE:
        if ((flags & CHILD_SA_FLAG) != 0) ike2_child_mode_received(false, transport_, peerTransport_);
        break;
      case IKE2_N_IPCOMP_SUPPORTED:
        if (!childOffered_) break;
        if (const uint32_t error = takeIpcomp(n)) return error;
        break;
      case IKE2_N_TEMPORARY_FAILURE:
        ikeSa()->engine()->stats.count(IkeStat::TemporaryFailuresPeer);
        refused(n.type, "Peer reported request cannot be processed now, it will be retried later");
        break;
      case IKE2_N_NO_ADDITIONAL_SAS:
        refused(n.type, "Peer reported no more SAs allowed");
        break;
      case IKE2_N_QCD_TOKEN:
        // The peer's token of the successor, which it presents should this side lose the SA.
        if (p != IKE2_PURPOSE_REKEY_IKE_SA || stage() != IKE2_CHILD_STEP_NORMAL) break;
        if (!ike2_qcd_peer_token_length_ok(n.data.size())) return INVALID_LENGTH;
        if (newSa_ != nullptr) newSa_->peerQcdToken.assign(n.data.begin(), n.data.end());
        break;
      case IKE2_N_ADDITIONAL_KEY_EXCHANGE: {
        uint32_t key = 0;
        if (const uint32_t error = ike2_read_link_data(n.data, key)) return error;
        linkData_.assign(n.data.begin(), n.data.end());
        break;
      }
      default:
        // Any other error notification ends the exchange as the peer's error.
        if (n.type < 16384) {
          addError(n.type);
          setStep(IKE2_CHILD_STEP_DONE);
          setStatus(ike_xchg_status(IKE_XCHG_PEER_ERROR), n.type);
        }
        break;
    }
  }
  if (!not_found.empty()) {
    Ike2Sa& sa = *ikeSa();
    auto delete_pair = [&](uint8_t protocol, uint32_t spi) {
      return wire_spi(ike2_child_sadb(*sa.engine())
                          .deleteInPair(sa, protocol_index_of(protocol), table_spi(spi), IKE2_CHILD_NOT_FOUND_REASON));
    };
    const Ike2NotFoundIntake intake =
        ike2_not_found_intake(not_found, wire_spi(rekeyIn_[0]), wire_spi(rekeyIn_[1]), delete_pair);
    for (const std::string& line : intake.ignored) logText(LOG_NOTE, line);
    refused(IKE2_N_CHILD_SA_NOT_FOUND, intake.report);
  }
  if (stage() == IKE2_CHILD_STEP_RETRY) {
    // The peer wants another KE method: the request runs again with it, at most three times.
    addError(IKE2_N_INVALID_KE_PAYLOAD);
    setStep(IKE2_CHILD_STEP_DONE);
    text.text.clear();
    if (request_ != nullptr && ike2_take_rerun(request_->retryCount)) {
      request_->pfsMethod = pfsMethod;
      if (p == IKE2_PURPOSE_REKEY_IKE_SA) {
        // The IKE SA is still "being rekeyed", under which no request starts: it goes back to the SA as a rekey to
        // be retried, which the SA starts again.
        retryRequest(IKE2_STATE_REKEY_RETRY);
      } else {
        IkeRequest* again = request_;
        request_ = nullptr;
        if (IkeEvent* copy = again->clone()) sa_->postEvent(copy, 0);
      }
    } else {
      setStatus(ike_xchg_status(IKE2_STATUS_KE_GUESS_FAILED), 0);
    }
    return 0;
  }
  if (stage() != IKE2_CHILD_STEP_NORMAL || status() != 0) return 0;
  // Every key of the new SAs is made with the responder's nonce: an answer without one agrees to nothing.
  if (nonces.size() <= niLength_) return PAYLOAD_MALFORMED;
  // A Child SA's follow-ups are known from the answer's proposal (acceptChildSa).
  if (!childOffered_ && akePending() && linkData_.empty()) return MISSING_NEXT_AKE;
  if (p == IKE2_PURPOSE_REKEY_IKE_SA && ((choice_.chosen & SA_PROTO_IKE) == 0 || peerNewSpi == 0)) {
    // Without the chosen proposal and the peer's SPI nothing says which SA the peer made: the successor is dropped
    // and the IKE SA goes on.
    setStatus(ike_xchg_status(IKE_XCHG_INVALID_MESSAGE, IKE_MSG_MISSING_PAYLOAD), IKE2_PAYLOAD_SA);
    dropNewSa(true);
    return IKE_MSG_MISSING_PAYLOAD;
  }
  if (p == IKE2_PURPOSE_REKEY_IKE_SA && newSa_ != nullptr) {
    if (!ike_engine_set_unique_peer_spi(*sa_->engine(), newSa_, peerNewSpi)) {
      // The peer's new SPI is one it already uses for another SA with us: two SAs under one peer SPI would take
      // each other's lookups. The successor is dropped and the IKE SA goes on.
      setStatus(ike_xchg_status(IKE2_STATUS_CANNOT_CREATE_IKE_SA), 0);
      dropNewSa(true);
      return 0;
    }
    // The peer must answer an IKE SA rekey with its own key exchange.
    if (ke_.peerValue == nullptr) return INVALID_KE;
  }
  // Without the peer's value a Child SA goes on without PFS.
  if (ke_.method != 0 && ke_.peerValue == nullptr) pfsMethod = 0;
  // The gateway's configuration before the Child SA, whose bundle carries the internal address it assigned.
  if (asksForConfig_) ike2_cfg_apply_reply(*ikeSa(), cfg);
  if (!acceptChildSa()) return 0;
  if (akePending() && linkData_.empty()) {
    installDue_ = false;
    return MISSING_NEXT_AKE;
  }
  finishExchange();
  return 0;
}

bool Ike2ExchangeCHILD::keAcceptable(uint16_t method) {
  const IkeAlgId alg = ike_iana_to_alg(IKE_TRANSFORM_KE, method, true);
  if (alg <= 1) return false;
  if (purpose() == IKE2_PURPOSE_REKEY_IKE_SA) {
    const std::vector<uint32_t> groups = rekey_groups(*ikeSa());
    return std::find(groups.begin(), groups.end(), alg) != groups.end();
  }
  return policyListsKe(alg);
}

void Ike2ExchangeCHILD::refused(uint16_t notify, const std::string& report) {
  setStep(IKE2_CHILD_STEP_DONE);
  addError(notify);
  text.text = report;
  // The request must not take a refusal for success: a rekey would delete the SAs it failed to replace.
  setStatus(ike_xchg_status(IKE_XCHG_PEER_ERROR), notify);
}

void Ike2ExchangeCHILD::dropNewSa(bool dying) {
  if (newSa_ == nullptr) return;
  if (dying) kill_sa(newSa_, status() != 0 ? statusCode() : IKE_XCHG_CANCELLED);
  ike_engine_put_sa(*sa_->engine(), newSa_);
  newSa_ = nullptr;
}

bool Ike2ExchangeCHILD::otherIkeSaRekeyRuns() {
  uint32_t index = 0;
  while (Ike2Exchange* e = ikeSa()->nextExchangeWith(IKE2_KIND_BIT_REKEY_IKE, index))
    if (e != this) return true;
  return false;
}

void Ike2ExchangeCHILD::retryRequest(uint8_t ike_state) {
  IkeRequest* request = request_;
  request_ = nullptr;
  sa_->finishHandler(request, true);
  if (ike_state != 0) sa_->setState(ike_state);
}

void Ike2ExchangeCHILD::finish() {
  Ike2Sa& sa = *ikeSa();
  IkeEngine& engine = *sa.engine();
  const uint8_t p = purpose();
  const bool success = started() && status() == 0 && stage() != IKE2_CHILD_STEP_DONE && !waitingFollowUps_;
  const uint32_t role = responder() ? 1 : 0;
  if (success && !hold_) {
    if (p == IKE2_PURPOSE_REKEY_IKE_SA && newSa_ != nullptr) {
      engine.stats.count(role == 0 ? IkeStat::IkeRekeysInitiated : IkeStat::IkeRekeysResponded);
      applyWindowSizes();
      sa.setSuccessorSpi(newSa_->localSpi());
      sa.setState(IKE2_STATE_OLD_SA);
      sa.restartTimer(IKE2_OLD_SA_GRACE);
      // The successor takes over the old SA's work. It is idle, so the event becomes its handler and runs here:
      // left posted, it would stay the handler and hold every later event (messages, timers) in the queue.
      const bool idle = newSa_->postEvent(IkeBitRequest::forBit(IKE_BIT_SA_CREATED), 0);
      // The gateway's answer to our ticket request belongs to the successor, whose keys its record holds. What the
      // keeping posts to the successor (a further request after TICKET_ACK) queues behind the takeover.
      if (!responder() && (flags & IKE2_XCHG_TICKET_REQUESTED) != 0) ike2_keep_ticket(*this, *newSa_);
      if (idle) newSa_->runEvents(nullptr, 0);
      ike_engine_put_sa(engine, newSa_);
      newSa_ = nullptr;
    } else if (p == IKE2_PURPOSE_REKEY_CHILD_SA) {
      engine.stats.count(role == 0 ? IkeStat::ChildRekeysInitiated : IkeStat::ChildRekeysResponded);
    }
    return;
  }
  if (success) return;  // held: the other exchange of the collision did the work
  if (waitingFollowUps_ && statusCode() == IKE_XCHG_TIMEOUT)
    logText(LOG_NOTE, ike2_ake_abandoned_report(p, messageId()));
  if (!started()) {
    dropNewSa(true);
    return;
  }
  if (p == IKE2_PURPOSE_REKEY_IKE_SA) {
    dropNewSa(true);
    if (haveOtherNonces_ && !otherAkePending_ && otherNewSa_ != nullptr) {
      // A collision was decided here: the other exchange's successor stands.
      if (responder() && request_ != nullptr) {
        request_->setResultCode(IKE2_STATUS_ERRONEOUS_SA);
      } else {
        sa.restartTimer(IKE2_OLD_SA_GRACE);
        otherNewSa_->setState(IKE2_STATE_OTHER_NEW_SA);
      }
      ike_engine_put_sa(engine, otherNewSa_);
      otherNewSa_ = nullptr;
      ike2_count_collision(engine, p);
    }
  }
  if (otherNewSa_ != nullptr) {
    ike_engine_put_sa(engine, otherNewSa_);
    otherNewSa_ = nullptr;
  }
  // A failed rekey that no collision decided leaves the IKE SA as it was: still "being rekeyed", it would start no
  // request of its own and refuse the peer's Child SAs for good. A retry (or the end of the SA) sets it anew below.
  if (p == IKE2_PURPOSE_REKEY_IKE_SA && link_ == nullptr && !haveOtherNonces_ &&
      ike2_state_phase(sa.state()) == IKE2_PHASE_REKEYING && !otherIkeSaRekeyRuns())
    sa.setState(IKE2_PHASE_NORMAL);
  unlink(true);
  if (responder() || request_ == nullptr) return;
  Ike2FailInput in;
  in.purpose = p;
  in.midSync = statusCode() == IKE2_XCHG_MID_SYNC;
  in.temporaryFailure = received(IKE2_N_TEMPORARY_FAILURE);
  in.waitingFollowUps = waitingFollowUps_;
  in.stateNotFound = received(IKE2_N_STATE_NOT_FOUND);
  // An IKE SA rekey is retried at once, Child SA requests after the engine's delays.
  if (in.temporaryFailure && !in.waitingFollowUps)
    in.retryAllowed = sa.scheduleStartRetry(p == IKE2_PURPOSE_REKEY_IKE_SA);
  switch (ike2_failed_initiator(in, request_->retryCount)) {
    case Ike2FailAction::RETRY:
      retryRequest(p == IKE2_PURPOSE_REKEY_IKE_SA ? IKE2_STATE_REKEY_RETRY : 0);
      break;
    case Ike2FailAction::DIE_MESHED:
      kill_sa(&sa, IKE2_STATUS_MESHED);
      break;
    case Ike2FailAction::DIE_FATAL:
      kill_sa(&sa, IKE2_STATUS_PEER_FATAL);
      break;
    case Ike2FailAction::NONE:
      break;
  }
}

Ike2Exchange* ike2_make_child_exchange(Ike2Sa& sa, IkeRequest* request) { return new Ike2ExchangeCHILD(&sa, request); }

void ike2_register_child_exchanges() {
  Ike2Sa::registerExchange(IKE2_CLASS_CHILD, ike2_make_child_exchange);
  Ike2Sa::registerExchange(IKE2_CLASS_FOLLOWUP_KE, ike2_make_followup_exchange);
}
