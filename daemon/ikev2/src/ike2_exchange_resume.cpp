// The IKE_SESSION_RESUME exchange of a resuming initiator.
#include <wire/bytes.h>
#include <ikev2/payloads/ike2_wire_types.h>
#include <ikev2/ike2_exchange_resume.h>

#include <ike/crypto_adapter.h>
#include <ike/ike_engine.h>
#include <ikev2/payloads/ike2_notify.h>
#include <ike/in_message.h>
#include <ike/notify_names.h>
#include <ike/out_message.h>
#include <ike/payload_table.h>
#include <ikev2/ike2_engine_slots.h>
#include <ikev2/ike2_sa.h>
#include <ikev2/ike2_exchange_resume_decisions.h>
#include <ikev2/ike2_exchange_auth.h>
#include <ikev2/ike2_exchange_init.h>
#include <ikev2/ike2_setup_notify.h>
#include <optstore/groups.h>
#include <optstore/listener.h>

#include <openssl/crypto.h>

#include <algorithm>
#include <cstring>
#include <iterator>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <utility>

namespace {

constexpr uint32_t kNattForcedSaFlag = 0x800000;

Ike2ExchangeResume& as_resume(IkeExchange& x) { return static_cast<Ike2ExchangeResume&>(x); }

void request_control(IkeExchange& x, IkeEvent*, uint32_t, uint32_t role, const IkePayloadEntry* built) {
  if (role == 0 && built == nullptr) as_resume(x).prepareRequest();
}

void response_control(IkeExchange& x, IkeEvent* event, uint32_t, uint32_t role, const IkePayloadEntry*) {
  // The walk calls a section's control before its readers, and the step again after them: the end of the
  // response is the second call.
  if (role != 0 || event == nullptr || event->isInMessage() == 0 || as_resume(x).processing()) return;
  as_resume(x).finishResponse(*static_cast<IkeInMessage*>(event));
}

bool cookie_writer(IkeExchange& x, IkeOutMessage& m, uint32_t, IkeEvent*, uint16_t, uint32_t) {
  return as_resume(x).writeCookie(m);
}
bool nonce_writer(IkeExchange& x, IkeOutMessage& m, uint32_t, IkeEvent*, uint16_t, uint32_t) {
  return as_resume(x).writeNonce(m);
}
bool ticket_writer(IkeExchange& x, IkeOutMessage& m, uint32_t, IkeEvent*, uint16_t, uint32_t) {
  return as_resume(x).writeTicket(m);
}
bool notify_reader(IkeExchange& x, IkeInMessage& m, const uint8_t* payload, uint16_t) {
  return payload != nullptr && as_resume(x).readNotify(m, payload);
}
bool nonce_reader(IkeExchange& x, IkeInMessage& m, const uint8_t* payload, uint16_t) {
  return payload != nullptr && as_resume(x).readNonce(m, payload);
}
bool vendor_reader(IkeExchange&, IkeInMessage&, const uint8_t* payload, uint16_t) { return payload != nullptr; }
// REDIRECT (RFC 5685) echoes the nonce of our request.
bool redirect_reader(IkeExchange& x, IkeInMessage& m, const uint8_t* payload, uint16_t type) {
  return ike2_setup_take_redirect(
      x, m, payload, type, as_resume(x).nonces().data(),
      std::min<uint32_t>(static_cast<uint32_t>(as_resume(x).nonces().size()), IKE2_RESUME_NONCE));
}

// Every entry belongs to the exchange's first stage.
constexpr uint16_t kS1 = ike_pt_stage(1);

// Request: the cookie of an earlier reply, the own nonce, the ticket, and as in IKE_SA_INIT the NAT detection
// hashes (under the NAT-T policy), REDIRECT_SUPPORTED or REDIRECTED_FROM (under the redirect policy) and the
// fragmentation offer. Response: a REDIRECT first (pass 7); NAT detection, CHILDLESS_IKEV2_SUPPORTED and
// IKEV2_FRAGMENTATION_SUPPORTED (pass 1) before the catch-all for the other notifications (TICKET_NACK, COOKIE,
// errors); the gateway's nonce; vendor IDs.
constexpr IkePayloadEntry kResumeTable[] = {
    {0, 0, kS1 | IKE_PT_CRITICAL, 0, 0, nullptr, nullptr, request_control, nullptr},
    {IKE2_PAYLOAD_NOTIFY, 0, kS1, 0, IKE2_N_COOKIE, cookie_writer, nullptr, nullptr, nullptr},
    {IKE2_PAYLOAD_NONCE, 0, kS1, 0, 0, nonce_writer, nullptr, nullptr, nullptr},
    {IKE2_PAYLOAD_NOTIFY, 0, kS1, 0, IKE2_N_TICKET_OPAQUE, ticket_writer, nullptr, nullptr, nullptr},
    {IKE2_PAYLOAD_NOTIFY, 0, kS1, IKE2_SETUP_IF_NAT, IKE2_N_NAT_DETECTION_SOURCE_IP, ike2_setup_write_nat_hash, nullptr,
     nullptr, nullptr},
    {IKE2_PAYLOAD_NOTIFY, 0, kS1, IKE2_SETUP_IF_NAT, IKE2_N_NAT_DETECTION_DESTINATION_IP, ike2_setup_write_nat_hash,
     nullptr, nullptr, nullptr},
    {IKE2_PAYLOAD_NOTIFY, 0, kS1, IKE2_SETUP_IF_REDIRECT, IKE2_N_REDIRECT_SUPPORTED,
     ike2_setup_write_redirect_supported, nullptr, nullptr, nullptr},
    {IKE2_PAYLOAD_NOTIFY, 0, kS1, IKE2_SETUP_IF_REDIRECT, IKE2_N_REDIRECTED_FROM, ike2_setup_write_redirected_from,
     nullptr, nullptr, nullptr},
    {IKE2_PAYLOAD_NOTIFY, 0, kS1, IKE2_SETUP_IF_FRAGMENTATION, IKE2_N_IKEV2_FRAGMENTATION_SUPPORTED,
     ike2_setup_write_empty_notify, nullptr, nullptr, nullptr},
    {0, 0, kS1, 0, 0, nullptr, nullptr, response_control, nullptr},
    {IKE2_PAYLOAD_NOTIFY, 0, kS1 | IKE_PT_OPTIONAL | 7, IKE2_SETUP_IF_REDIRECT, IKE2_N_REDIRECT, nullptr,
     redirect_reader, nullptr, nullptr},
    {IKE2_PAYLOAD_NOTIFY, 0, kS1 | IKE_PT_OPTIONAL | IKE_PT_REPEATED, 0, 0, nullptr, notify_reader, nullptr, nullptr},
    {IKE2_PAYLOAD_NONCE, 0, kS1 | IKE_PT_OPTIONAL, 0, 0, nullptr, nonce_reader, nullptr, nullptr},
    {IKE2_PAYLOAD_NOTIFY, 0, kS1 | IKE_PT_ABSENCE_CLEARS | IKE_PT_REPEATED | 1, IKE2_SETUP_IF_NAT,
     IKE2_N_NAT_DETECTION_SOURCE_IP, nullptr, ike2_setup_take_nat_hash, nullptr, nullptr},
    {IKE2_PAYLOAD_NOTIFY, 0, kS1 | IKE_PT_OPTIONAL | 1, IKE2_SETUP_IF_NAT, IKE2_N_NAT_DETECTION_DESTINATION_IP, nullptr,
     ike2_setup_take_nat_hash, nullptr, nullptr},
    {IKE2_PAYLOAD_NOTIFY, 0, kS1 | IKE_PT_PRESENCE_SETS | 1, IKE2_SETUP_IF_CHILDLESS, IKE2_N_CHILDLESS_IKEV2_SUPPORTED,
     nullptr, ike2_setup_take_notify, nullptr, nullptr},
    {IKE2_PAYLOAD_NOTIFY, 0, kS1 | IKE_PT_ABSENCE_CLEARS | 1, IKE2_SETUP_IF_FRAGMENTATION,
     IKE2_N_IKEV2_FRAGMENTATION_SUPPORTED, nullptr, ike2_setup_take_notify, nullptr, nullptr},
    {IKE2_PAYLOAD_VENDOR, 0, kS1 | IKE_PT_OPTIONAL | IKE_PT_REPEATED, 0, 0, nullptr, vendor_reader, nullptr, nullptr},
    {0, IKE_PT_END, 0, 0, 0, nullptr, nullptr, nullptr, nullptr},
};
constexpr uint32_t kEndEntry = std::size(kResumeTable) - 1;
static_assert(kResumeTable[kEndEntry].feature == IKE_PT_END);

uint64_t prepared_key(uint8_t sa_kind, uint32_t peer) { return uint64_t{sa_kind} << 32 | peer; }

void wipe(Ike2TicketRecord& record) {
  if (!record.skd.empty()) OPENSSL_cleanse(record.skd.data(), record.skd.size());
  record.skd.clear();
}

// An engine's records loaded for its next SA of a kind towards a gateway; their keys are wiped with the engine.
struct PreparedResumptions final : IkeEnginePart {
  static constexpr size_t kEngineSlot = IKE2_ENGINE_SLOT_RESUMPTIONS;
  explicit PreparedResumptions(IkeEngine&) {}
  ~PreparedResumptions() override {
    for (auto& [key, record] : records)
      if (record != nullptr) wipe(*record);
  }
  std::mutex lock;
  std::map<uint64_t, std::unique_ptr<Ike2TicketRecord>> records;
};

std::unique_ptr<Ike2TicketRecord> take_prepared(IkeEngine& engine, uint8_t sa_kind, uint32_t peer) {
  PreparedResumptions& prepared = engine.part<PreparedResumptions>();
  std::lock_guard<std::mutex> guard(prepared.lock);
  auto it = prepared.records.find(prepared_key(sa_kind, peer));
  if (it == prepared.records.end()) return nullptr;
  std::unique_ptr<Ike2TicketRecord> record = std::move(it->second);
  prepared.records.erase(it);
  return record;
}

}  // namespace

Ike2ExchangeResume::Ike2ExchangeResume(Ike2Sa* sa, IkeRequest* request, std::unique_ptr<Ike2TicketRecord> record)
    : Ike2ExchangeCreateIkeSa(sa, request), record_(std::move(record)) {
  table = kResumeTable;
  carriedInTheClear_ = true;
}

Ike2ExchangeResume::~Ike2ExchangeResume() {
  Ike2Sa* sa = ikeSa();
  const bool pending = status() == ike_xchg_status(IKE_XCHG_NOT_STARTED);
  if (status() != 0 || pending || !keyed_) {
    writeReport();
    // The SA's start logic falls back to IKE_SA_INIT on this reason.
    if (sa != nullptr) sa->noteFailure(status() != 0 && !pending ? status() : ike_xchg_status(IKE_XCHG_PEER_ERROR));
  } else {
    writeReport();
    if (!responder()) startAuth();
  }
  ike_zp_close(&skeyseed_);
  discardTicket();
}

void Ike2ExchangeResume::startAuth() {
  Ike2Sa* sa = ikeSa();
  if (slot_ == nullptr) {
    sa->noteFailure(ike_xchg_status(IKE_XCHG_INTERNAL_ERROR));
    return;
  }
  // IKE_AUTH signs the two messages of this exchange as they went over the wire (RFC 5723 5.1) and keys the SA
  // from the resumption SKEYSEED.
  Ike2AuthHandOver handOver;
  handOver.request = sentRequest_;
  handOver.response = storedResponse;
  handOver.nonces = nonces();
  handOver.initiatorNonceLength = IKE2_RESUME_NONCE;
  handOver.resumed = true;
  handOver.skeyseed = std::exchange(skeyseed_, 0);
  auto* next = new Ike2ExchangeAUTH(*this, std::move(handOver));
  // The request goes on with IKE_AUTH, which takes message ID 1 in this exchange's slot.
  if (!passRequestTo(next)) return;
  if (!sa->isDying()) sa->runEvents(IkeBitRequest::forBit(IKE_BIT_START_NEXT_EXCHANGE), 0);
}

const IkePayloadEntry* Ike2ExchangeResume::initialTable() const { return kResumeTable; }

void Ike2ExchangeResume::initFromRequest(Ike2Sa* sa, IkeRequest* request) {
  Ike2Exchange::initFromRequest(sa, request);
  const auto& ike = ZOZIDUV::server.IKE;
  if (request != nullptr && ike.REDIRECT_POLICY.get() != 0) flags |= IKE2_INIT_REDIRECT;
  const uint32_t natt = static_cast<uint32_t>(ike.NATT_POLICY.get());
  nattPolicy_ = static_cast<uint8_t>(natt % 64);
  if ((natt & 0x80) != 0 && sa != nullptr) sa->setSaFlags(sa->saFlags() | kNattForcedSaFlag);
  // The new SA takes the old one's suite, identities and expiry from the record.
  if (sa != nullptr && record_ != nullptr && ike2_restore_from_ticket(*record_, *sa) != 0)
    setStatus(ike_xchg_status(IKE2_RESUME_STATUS_KEYS, IKE2_RESUME_DETAIL_KEYS), 0);
}

void Ike2ExchangeResume::prepareRequest() {
  // What IKE_SA_INIT offers, also in the request retried after a COOKIE, whose reply cleared what it lacked.
  if (nattPolicy_ != 0) flags2 |= IKE2_INIT2_NAT_DETECTION;
  if (ZOZIDUV::server.IKE.IKE2_FRAGMENTATION.get() != 0) flags |= IKE2_INIT_FRAGMENTATION;
  // The retried request after a COOKIE keeps its nonce.
  if (!nonces().empty()) return;
  nonces().resize(IKE2_RESUME_NONCE);
  ike_random(nonces().data(), IKE2_RESUME_NONCE);
}

bool Ike2ExchangeResume::writeCookie(IkeOutMessage& message) {
  if (cookie_.empty()) return true;
  uint8_t* data = ike2_build_notify(message, IKE2_N_COOKIE, static_cast<uint32_t>(cookie_.size()));
  if (data == nullptr) return false;
  std::memcpy(data, cookie_.data(), cookie_.size());
  return true;
}

bool Ike2ExchangeResume::writeNonce(IkeOutMessage& message) {
  if (nonces().size() < IKE2_RESUME_NONCE) return false;
  const uint32_t at = message.reserve(4 + IKE2_RESUME_NONCE);
  if (at == UINT32_MAX) return false;
  uint8_t* p = message.data() + at;
  std::memset(p, 0, 4);
  p[3] = 4 + IKE2_RESUME_NONCE;
  std::memcpy(p + 4, nonces().data(), IKE2_RESUME_NONCE);
  return true;
}

bool Ike2ExchangeResume::writeTicket(IkeOutMessage& message) {
  if (record_ == nullptr || record_->ticket.empty()) return false;
  uint8_t* data = ike2_build_notify(message, IKE2_N_TICKET_OPAQUE, static_cast<uint32_t>(record_->ticket.size()));
  if (data == nullptr) return false;
  std::memcpy(data, record_->ticket.data(), record_->ticket.size());
  return true;
}

bool Ike2ExchangeResume::maySend(const void* out_message) {
  // The walk hands over the slot's own message.
  if (out_message == nullptr) return false;
  auto& message = *static_cast<IkeOutMessage*>(const_cast<void*>(out_message));
  if (!finalizeHeader(message)) return false;
  // The initiator's AUTH value covers the request as it goes out.
  sentRequest_.assign(message.header(), message.data() + message.length());
  return true;
}

bool Ike2ExchangeResume::acceptMessage(IkeInMessage& message) {
  // Refused before its nonce is taken, so that the genuine reply, which may still come, finds the exchange as it was.
  if (ike2_init_refuses_reply_without_spi(*this, message)) return false;
  return Ike2ExchangeCreateIkeSa::acceptMessage(message);
}

void Ike2ExchangeResume::processPayloads(IkeInMessage& message) {
  processing_ = true;
  Ike2ExchangeCreateIkeSa::processPayloads(message);
  processing_ = false;
}

bool Ike2ExchangeResume::readNotify(IkeInMessage& message, const uint8_t* payload) {
  const uint16_t length = wire::load_be16(payload + 2);
  if (ike2_check_notify_payload(payload, length) != 0) {
    message.setError(IKE_MSG_PAYLOAD_MALFORMED, IKE_NOTIFY_MALFORMED, IKE2_PAYLOAD_NOTIFY);
    return true;
  }
  const uint16_t type = wire::load_be16(payload + 6);
  const uint32_t data_at = 8u + payload[5];
  if (data_at > length) {
    message.setError(IKE_MSG_PAYLOAD_MALFORMED, IKE_NOTIFY_MALFORMED, IKE2_PAYLOAD_NOTIFY);
    return true;
  }
  if (type == IKE2_N_TICKET_NACK) {
    refused_ = true;
  } else if (type == IKE2_N_COOKIE) {
    cookie_.assign(payload + data_at, payload + length);
  } else if (type < 16384 && notifications[0] == 0) {
    // An error notification of the gateway: the exchange fails on it.
    refused_ = true;
  }
  return true;
}

bool Ike2ExchangeResume::readNonce(IkeInMessage& message, const uint8_t* payload) {
  const uint16_t length = wire::load_be16(payload + 2);
  // RFC 7296 2.10: 16 to 256 octets.
  if (length < 4 + 16 || length > 4 + 256 || nonces().size() != IKE2_RESUME_NONCE || peerNonce_) {
    message.setError(IKE_MSG_PAYLOAD_MALFORMED, IKE_NOTIFY_MALFORMED, IKE2_PAYLOAD_NONCE);
    return true;
  }
  nonces().insert(nonces().end(), payload + 4, payload + length);
  peerNonce_ = true;
  return true;
}

void Ike2ExchangeResume::finishResponse(IkeInMessage& message) {
  if (refused_) {
    // TICKET_NACK: the ticket is spent; the request goes on with IKE_SA_INIT.
    discardTicket();
    setStatus(ike_xchg_status(IKE_XCHG_PEER_ERROR), IKE2_N_TICKET_NACK);
    return;
  }
  if (!cookie_.empty() && !peerNonce_) {
    // The gateway asks for the request again with its cookie in front; the retried request names no responder
    // SPI yet.
    Ike2Sa* sa = ikeSa();
    if (sa->engine() != nullptr) ike_engine_set_peer_spi(*sa->engine(), sa, 0);
    clearNatHashes();
    tablePosition = kEndEntry;
    flags |= IKE_XCHG_RESTART;
    return;
  }
  if (!peerNonce_) {
    setStatus(ike_xchg_status(IKE_XCHG_INVALID_MESSAGE, IKE_NOTIFY_MALFORMED), IKE2_PAYLOAD_NONCE);
    return;
  }
  // The SA's keys follow from this SKEYSEED in the IKE_AUTH exchange that comes next.
  if (!computeResumeSkeyseed(&skeyseed_)) return;
  // The features and the NAT state the response settles, as after IKE_SA_INIT: IKE_AUTH goes out with them (to the
  // NAT-T port when a NAT is in between).
  Ike2Sa* sa = ikeSa();
  sa->setSaFlags(sa->saFlags() | (flags & IKE2_SETUP_SA_FEATURES));
  ike2_setup_detect_nat_in_response(*this, message);
  const uint8_t* header = message.header();
  storedResponse.assign(header, header + (message.length() - message.headerOffset()));
  keyed_ = true;
  discardTicket();
  tablePosition = kEndEntry;
}

bool Ike2ExchangeResume::computeResumeSkeyseed(uint64_t* out) {
  int32_t status = ZP_ERR_BAD_PARAMETERS;
  const uint32_t ni = IKE2_RESUME_NONCE;
  if (record_ != nullptr && !record_->skd.empty() && nonces().size() > ni) {
    const Ike2Nonces n{nonces().data(), static_cast<uint32_t>(nonces().size()), ni};
    status = ike2_resumption_skeyseed(ikeSa()->vuzaro(), record_->skd.data(),
                                      static_cast<uint32_t>(record_->skd.size()), n, out);
  }
  if (status != 0)
    setStatus(ike_xchg_status(IKE2_RESUME_STATUS_KEYS, IKE2_RESUME_DETAIL_KEYS), static_cast<uint32_t>(status));
  return status == 0;
}

uint32_t Ike2ExchangeResume::compareWithRequest(IkeInMessage& message) {
  const uint32_t length = message.length() - message.headerOffset();
  if (storedRequest.empty() || length < IKE_HEADER_LENGTH) return 0;
  const uint32_t body = length - IKE_HEADER_LENGTH;
  return body == storedRequest.size() &&
                 std::memcmp(message.header() + IKE_HEADER_LENGTH, storedRequest.data(), body) == 0
             ? 2
             : 0;
}

void Ike2ExchangeResume::discardTicket() {
  if (record_ == nullptr) return;
  wipe(*record_);
  record_.reset();
}

bool ike2_resume_prepare(IkeEngine& engine, uint8_t sa_kind, uint32_t peer, uint32_t rule, uint32_t now,
                         const Ike2TicketRules& rules) {
  auto record = std::make_unique<Ike2TicketRecord>();
  if (ike2_load_ticket(engine.ticketFolder, sa_kind, peer, rule, now, rules, *record) != IKE2_TICKET_OK) return false;
  PreparedResumptions& prepared = engine.part<PreparedResumptions>();
  std::lock_guard<std::mutex> guard(prepared.lock);
  auto& slot = prepared.records[prepared_key(sa_kind, peer)];
  if (slot != nullptr) wipe(*slot);
  slot = std::move(record);
  return true;
}

bool ike2_resume_prepared(IkeEngine& engine, uint8_t sa_kind, uint32_t peer) {
  PreparedResumptions& prepared = engine.part<PreparedResumptions>();
  std::lock_guard<std::mutex> guard(prepared.lock);
  return prepared.records.count(prepared_key(sa_kind, peer)) != 0;
}

Ike2Exchange* ike2_make_resume_exchange(Ike2Sa& sa, IkeRequest* request) {
  // We never answer a resumption: a received request finds no exchange.
  if (request == nullptr) return nullptr;
  uint8_t kind = 0;
  IkeEndpoint local, remote;
  {
    std::shared_lock<IkeSa> guard(sa);
    kind = sa.kind();
    local = sa.localEndpoint();
    remote = sa.peerEndpoint();
  }
  std::unique_ptr<Ike2TicketRecord> record = take_prepared(*sa.engine(), kind, remote.address);
  if (record == nullptr && !sa.resumptionTicket.empty()) {
    // The creation attempt loaded the ticket file for this gateway: open it here, where the cipher lives. The file
    // is the gateway's, whichever rule it was made under: only a rule the policy still accepts it for resumes.
    record = std::make_unique<Ike2TicketRecord>();
    const uint32_t now = sa.engine() != nullptr ? static_cast<uint32_t>(sa.engine()->now()) : 0;
    const uint32_t code = ike2_open_ticket(sa.resumptionTicket, sa.ikeRule(), now,
                                           ike2_ticket_policy_rules(kind, local, remote), *record);
    if (code != IKE2_TICKET_OK) {
      wipe(*record);
      record.reset();
    }
  }
  if (record == nullptr) return nullptr;
  return new Ike2ExchangeResume(&sa, request, std::move(record));
}

void ike2_register_resume_exchange() { Ike2Sa::registerExchange(IKE2_CLASS_RESUME, &ike2_make_resume_exchange); }
