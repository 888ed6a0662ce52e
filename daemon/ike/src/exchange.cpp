#include <ike/exchange.h>

#include <ike/ike_engine.h>
#include <ike/ike_query_impl.h>
#include <ike/ike_sa.h>
#include <ike/in_message.h>
#include <ike/notify_names.h>
#include <ike/neighbours.h>
#include <optstore/groups.h>
#include <optstore/listener.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>

namespace {

inline constexpr int32_t LEVEL_DETAILS = 2;
inline constexpr uint32_t NOT_STARTED = ike_xchg_status(IKE_XCHG_NOT_STARTED);

uint32_t exchange_timeout() { return ZOZIDUV::server.IKE.EXCHANGE_TIMEOUT.get(); }
uint32_t short_exchange_timeout() { return ZOZIDUV::server.IKE.SHORT_EXCHANGE_TIMEOUT.get(); }

IkeEndpointRecord record_of(const IkeEndpoint& e) { return IkeEndpointRecord{e.address, e.port, e.protocol, 0}; }

std::string endpoint_text(const IkeEndpoint& e) {
  char buffer[64];
  ike_endpoint_to_str(record_of(e), buffer, sizeof(buffer), true);
  return buffer;
}

std::string spi_text(uint64_t spi) {
  char buffer[20];
  std::snprintf(buffer, sizeof(buffer), "%016" PRIX64, spi);
  return buffer;
}

// The notify types the report names.
bool named_in_report(uint32_t type) {
  return type == 1 || type == 4 || type == 5 || type == 7 || type == 9 || type == 11 || type == 14 || type == 17 ||
         type == 24 || (type >= 34 && type <= 41) || type == 43 || type == 44 || type == 47 ||
         (type >= 16384 && type <= 16413) || (type >= 16418 && type <= 16423) || type == 16430 || type == 16431 ||
         (type >= 16434 && type <= 16438) || type == 16441 || type == 50206;
}

const char* query_name(uint32_t sub) {
  static const char* const names[] = {
      "CANCEL",         "OPEN_MY_CREDENTIAL", "OPEN_PEER_CREDENTIAL", "MAKE_AUTH",          "VERIFY_AUTH",
      "FORM_CERT_LIST", "FORM_CERTREQ_LIST",  "PROCESS_PMP",          "REQUEST_CFG_PARAMS", "SET_CFG_PARAMS",
      "GET_CFG_PARAMS", "CONFIRM_CFG_PARAMS", "CLIENT_XAUTH",         "SERVER_XAUTH",       "CLIENT_EAP",
      "SERVER_EAP"};
  return sub >= 1 && sub <= 16 ? names[sub - 1] : nullptr;
}

void log_message(IkeSa* sa, uint32_t id, const std::string& text) {
  IkeEngine* engine = sa->engine();
  if (engine->log) engine->log(id, text);
}

}  // namespace

const char* ike_exchange_kind_name(uint32_t kind) {
  switch (kind) {
    case 6:
      return "IKE SA Resume";
    case 8:
      return "IKE SA Init";
    case 9:
      return "IKE SA Auth";
    case 10:
      return "Create Child SA";
    case 11:
      return "Informational";
    case 12:
      return "Intermediate";
    case 13:
      return "Followup KE";
    default:
      return "Unknown";
  }
}

const char* ike_exchange_purpose_name(uint32_t purpose) {
  static const char* const names[] = {"Create IKE SA",
                                      "Create redirected IKE SA",
                                      "Resume IKE SA",
                                      "Rekey IKE SA",
                                      "Create IPsec SA(s)",
                                      "Rekey IPsec SA(s)",
                                      "Configure network parameters",
                                      "Authenticate user",
                                      "Authenticate user (continue)",
                                      "Check liveness",
                                      "Notify",
                                      "Delete IKE SA",
                                      "Delete IPsec SA(s)",
                                      "Get LSP",
                                      "Transfer LSP",
                                      "Set IKE window size",
                                      "Synchronize MID/SeqN after failover",
                                      "Redirect",
                                      "Renew QCD token",
                                      "Request Ticket",
                                      "Update address",
                                      "Advertise additional addresses",
                                      "Check return routability",
                                      "Switch address"};
  return purpose >= 1 && purpose <= 24 ? names[purpose - 1] : "Unknown";
}

std::string ike_exchange_result_text(uint32_t status, uint32_t detail) {
  const uint32_t code = status >> 16, sub = status & 0xFFFF;
  char buffer[160];
  auto internal = [&](const char* prefix) {
    std::snprintf(buffer, sizeof(buffer), "Internal error (%s%u, %08X)", prefix, sub, detail);
    return std::string(buffer);
  };
  switch (code) {
    case 94:
      return "IKE SA deleted";
    case 95:
      return "Cannot create IKE SA";
    case 97:
      return internal("");
    case 98:
      return internal("LP, ");
    case 99:
      return internal("CFG, ");
    case 100:
      return internal("CRD, ");
    case 101:
      if (const char* name = query_name(sub)) {
        std::snprintf(buffer, sizeof(buffer), "Internal error (%s%s, %u)", "QUERY, ", name, detail);
        return buffer;
      }
      return internal("QUERY, ");
    case 102:
      return internal("VUZARO, ");
    case 103:
      return "Cannot create proposal";
    case 104:
      return "Exchange timeout";
    case 105:
      return "Peer reported error";
    case 106:
      return "Cancelled by user";
    case 107:
      return "Message ID synchronization";
    case 108:
      return "Collision";
    case 110:
      return "Received network parameters from peer";
    case 112:
      return "Peer incorrectly guessed preferred KE Method";
    case 113:
    case 114:
      return "No proposal chosen";
    case 115:
    case 116:
      return "Authentication failed";
    case 117:
      return "Peer presented unusable ticket";
    case 118:
      return "Unexpected NAT detected";
    default:
      if (code >= 121) return "Invalid message from peer";
      return "Exchange error (" + std::to_string(code) + ")";
  }
}

IkeExchange::IkeExchange(IkeSa* sa, uint32_t given_flags, IkeRequest* request)
    : sa_(sa), request_(request), status_(NOT_STARTED) {
  // The SA's bit that a protected message was received shares its place with the role bit: the role is ours.
  flags = 1u << IKE_XCHG_STAGE_SHIFT | (request == nullptr ? IKE_XCHG_RESPONDER : 0) |
          (sa->saFlags() & ~IKE_XCHG_RESPONDER) | given_flags;
  flags |= (flags & IKE_XCHG_RESPONDER) == 0 ? IKE_XCHG_RETRANSMITS : IKE_XCHG_HOLDS_ANSWER;
  conditions[0] = sa->peerVersion();
  conditions[1] = sa->peerVersionByte(0);
  conditions[2] = sa->peerVersionByte(1);
  conditions[3] = sa->natState();
  text.verbosity = static_cast<uint32_t>(std::max<int32_t>(sa->logLevel(), 0));
  startTime_ = sa->engine()->now();
  deadline_ = startTime_ + exchange_timeout();
}

IkeExchange::IkeExchange(IkeExchange& other)
    : flags(other.flags),
      flags2(other.flags2),
      enabledFeatures(other.enabledFeatures),
      sa_(other.sa_),
      request_(other.request_),
      status_(NOT_STARTED) {
  other.request_ = nullptr;
  std::copy(other.conditions, other.conditions + 6, conditions);
  text.verbosity = other.text.verbosity;
  startTime_ = sa_->engine()->now();
  deadline_ = startTime_ + exchange_timeout();
}

void IkeExchange::destroy(IkeExchange* exchange) {
  if (exchange == nullptr) return;
  if (IkeAsyncQuery* query = exchange->pendingQuery) {
    exchange->pendingQuery = nullptr;
    query->exchangeGone(exchange);
  }
  delete exchange;
}

IkeExchange::~IkeExchange() {
  // A query still pending lets go of this exchange under its own lock first.
  if (IkeAsyncQuery* query = pendingQuery) {
    pendingQuery = nullptr;
    query->exchangeGone(this);
  }
  if (request_ != nullptr) request_->complete(this);
  // An exchange whose kind writes no report, or that went before it could, still stops counting as running:
  // a count left behind would hold off every later liveness check of the SA.
  releaseCount(status_ == 0 && stage() != 0);
  if (slot_ != nullptr && slot_->exchange() == this) {
    IkeExchangeSlot* slot = slot_;
    slot->unbind();
    sa_->exchangeFinished(slot);
  }
  if (kept_ != nullptr) ike_neighbours().dataBlocks.EM_FreeData(kept_);
  if (statusCode() == IKE_XCHG_CRYPTO_FAILED && sa_->markDying(status_))
    ike_engine_kill_sa(*sa_->engine(), sa_, status_);
}

uint8_t IkeExchange::purpose() const { return slot_ != nullptr ? slot_->purpose : 0; }
uint32_t IkeExchange::messageId() const { return slot_ != nullptr ? slot_->messageId : 0; }

bool IkeExchange::addFeatures(uint32_t mask) {
  sa_->addPeerProductFlags(mask);
  // What this side offered and the peer confirmed is usable from now on.
  enabledFeatures |= announcedFeatures & mask;
  return true;
}

void IkeExchange::timeOut() {
  const uint32_t code = statusCode();
  if (status_ == 0 || status_ == NOT_STARTED || code >= IKE_XCHG_PEER_ERROR) {
    markStarted();
    sa_->engine()->exchangeCounters.timeouts.fetch_add(1);
    status_ = ike_xchg_status(IKE_XCHG_TIMEOUT);
    statusDetail_ = 0;
  }
}

bool IkeExchange::versionAcceptable(IkeInMessage& message) {
  if (message.header()[17] == sa_->version()) return true;
  message.setError(IKE_MSG_BAD_MAJOR_VERSION, IKE_NOTIFY_INVALID_MAJOR_VERSION, message.majorVersion());
  return false;
}

IkeEndpoint IkeExchange::localEndpoint() const { return sa_->localEndpoint(); }
IkeEndpoint IkeExchange::peerEndpoint() const { return sa_->peerEndpoint(); }

void IkeExchange::keepMessage(IkeInMessage& message) {
  if (pendingQuery == nullptr) return;
  uint32_t length = 0;
  uint8_t* bytes = message.takeBytes(length);
  if (bytes == nullptr) return;
  if (kept_ != nullptr) ike_neighbours().dataBlocks.EM_FreeData(kept_);
  kept_ = bytes;
  keptLength_ = length;
}

uint8_t* IkeExchange::takeKeptMessage(uint32_t& length) {
  uint8_t* bytes = kept_;
  length = keptLength_;
  kept_ = nullptr;
  keptLength_ = 0;
  return bytes;
}

const void* IkeExchange::storedValue(uint32_t kind, uint32_t index) const {
  // Shared and never written: the answer when the exchange has no second value of its own.
  static const IkeIdentity empty_record = {nullptr, 0, 0, {}, 0};
  switch (kind) {
    case 1:
      return index == 1 && slot_ != nullptr ? &slot_->out : nullptr;
    case 16:
      return &empty_record;
    case 26:
      return &sa_->value64();
    default:
      return nullptr;
  }
}

bool IkeExchange::acceptValue(uint32_t kind, uint32_t, const void* value) {
  if (kind != 26 || value == nullptr) return false;
  std::memcpy(&sa_->value64(), value, sizeof(uint64_t));
  return true;
}

bool IkeExchange::acceptTyped(uint32_t kind, uint32_t marker, const uint8_t* bytes, uint32_t length) {
  if (kind != 15) return false;
  IkeIdentity& buffer = sa_->valueBuffer();
  // The first value with a marker wins; later ones are taken without effect.
  if (buffer.kind != 0) return true;
  if (length > 0xFFFF || (bytes == nullptr && length != 0)) return false;
  return ike_id_assign(buffer, static_cast<uint16_t>(marker), bytes, static_cast<uint16_t>(length));
}

uint8_t IkeExchange::saCondition(uint32_t kind) const {
  switch (kind) {
    case 2:
      return sa_->state();
    case 3:
      return sa_->kind();
    case 4:
      return sa_->natState();
    case 5:
      return sa_->peerVersion();
    case 6:
      return static_cast<uint8_t>(sa_->flags());
    case 7:
      return static_cast<uint8_t>(sa_->flags() >> 8);
    default:
      return 0;
  }
}

void IkeExchange::setStatus(uint32_t status, uint32_t detail) {
  bool store = false;
  if (status_ == 0) {
    store = true;
  } else if (status_ == NOT_STARTED) {
    markStarted();
    store = true;
  } else if (statusCode() >= IKE_XCHG_PEER_ERROR && (status >> 16) < IKE_XCHG_PEER_ERROR) {
    store = true;
  }
  if (!store) return;
  status_ = status;
  statusDetail_ = detail;
  const uint32_t code = status >> 16;
  if (code >= 94 && code <= 119) sa_->engine()->exchangeCounters.byStatus[code - 94].fetch_add(1);
}

void IkeExchange::composeHeader() {
  headerText_.clear();
  if (attempt != 0) headerText_ += ", attempt " + std::to_string(attempt + 1);
  headerText_ += " \\\n\tLocal Address:\t" + endpoint_text(localEndpoint());
  headerText_ += " \\\n\tPeer Address:\t" + endpoint_text(peerEndpoint());
  const bool created_here = (sa_->flags() & IKE_SA_RESPONDER) == 0;
  const uint64_t initiator = created_here ? sa_->localSpi() : sa_->peerSpi();
  const uint64_t responder = created_here ? sa_->peerSpi() : sa_->localSpi();
  headerText_ += " \\\n\tIKE SPIs:\t" + spi_text(initiator) + ":" + spi_text(responder);
  char id[16];
  std::snprintf(id, sizeof(id), "%08X", messageId());
  headerText_ += std::string(" \\\n\tMessage-ID:\t") + id;
}

void IkeExchange::markStarted() {
  if (status_ != NOT_STARTED) return;
  status_ = 0;
  composeHeader();
  if ((hasWork() || pendingQuery != nullptr) && (flags & IKE_XCHG_HOLDS_ANSWER) != 0 && slot_ != nullptr) {
    const uint64_t now = sa_->engine()->now();
    const uint64_t due = std::max(retransmitDeadline(), now + 1);
    slot_->cancelTimer();
    slot_->startTimer(static_cast<uint32_t>(due - now));
  }
  startedHook();
  const uint32_t side = responder() ? 1 : 0;
  if (sa_->logLevel() >= LEVEL_DETAILS)
    log_message(sa_, attempt != 0 ? 83 : 82,
                std::string(attempt != 0 ? "IKE\tExchange restarted (" : "IKE\tExchange started (") +
                    ike_exchange_kind_name(kind()) + ", " + (side != 0 ? "Responder" : "Initiator") +
                    "): \\\n\tPurpose:\t" + ike_exchange_purpose_name(purpose()) + headerText_);
  if (side == 1 && (sa_->state() & 0x0F) == 0 && purpose() < 4) sa_->logKindAndOrigin(0, 0);
  sa_->countExchange(side, 1, true, false);
  const uint32_t index = (kind() * 2u + side) & 31;
  IkeExchangeCounters& counters = sa_->engine()->exchangeCounters;
  counters.live[index].fetch_add(1);
  counters.started[index].fetch_add(1);
  {
    std::lock_guard<std::mutex> guard(counters.liveLock);
    ++counters.liveTotal;
  }
  countedIndex_ = static_cast<uint8_t>(index);
  counted_ = true;
}

bool IkeExchange::shortenDeadline(uint64_t t) {
  if (deadline_ <= t) return false;
  if (slot_ != nullptr && slot_->timerArmed() && slot_->timerDue() > t) {
    const uint64_t now = sa_->engine()->now();
    const uint64_t due = slot_->timerDue() - std::min<uint64_t>(slot_->timerDue(), deadline_ - t);
    slot_->cancelTimer();
    slot_->startTimer(static_cast<uint32_t>(due > now ? due - now : 0));
  }
  deadline_ = t;
  if ((flags & IKE_XCHG_RETRANSMITS) == 0) return false;
  if (slot_ != nullptr) slot_->out.flags |= IkeOutMessage::EVERY_SECOND;
  return true;
}

uint64_t IkeExchange::retransmitDeadline() const {
  const uint32_t full = exchange_timeout(), shorter = short_exchange_timeout();
  if ((flags & IKE_XCHG_RETRANSMITS) != 0 && (sa_->state() & 0x0F) <= 1 && full >= shorter)
    return deadline_ - std::min<uint64_t>(deadline_, full - shorter);
  return deadline_;
}

void IkeExchange::writeReport() {
  if (statusCode() == IKE_XCHG_PARKED || status_ == NOT_STARTED) return;
  if (slot_ != nullptr && slot_->kindRole == 255) return;
  const uint32_t side = responder() ? 1 : 0;
  const uint64_t elapsed = sa_->engine()->now() - std::min(startTime_, sa_->engine()->now());
  reportText_ = headerText_ + " \\\n\tElapsed time:\t" +
                (elapsed == 0 ? std::string("< 1 sec.") : std::to_string(elapsed) + " sec.");
  if (notifications[0] != 0) {
    reportText_ += (flags & IKE_XCHG_NOTIFY_SENT) != 0 ? " \\\n\tError notification sent to peer:\t"
                                                       : " \\\n\tError notification(s) from peer:\t";
    const size_t shown = status_ == 0 ? 4 : 1;
    for (size_t i = 0; i < shown && notifications[i] != 0; ++i) {
      if (i != 0) reportText_ += ", ";
      const uint32_t type = notifications[i] == 16 ? 7 : notifications[i];
      const char* name = nullptr;
      if (named_in_report(type)) name = ike2_notify_name(type, 0);
      if (type == 50100 && ((enabledFeatures | announcedFeatures) & 1) != 0) name = ike2_notify_name(type, 1);
      reportText_ += name != nullptr ? std::string(name) : std::to_string(type);
    }
  }
  const bool success = status_ == 0 && stage() != 0;
  const std::string role = side != 0 ? "Responder" : "Initiator";
  const std::string title = std::string(ike_exchange_kind_name(kind())) + ", " + role;
  if (status_ == 0) {
    // The SA takes over what the exchange negotiated: its condition flags, the peer's version with the two bytes
    // after it, and its NAT state. The exchange's own high bits (role, stage) stay with the exchange.
    if (reportTakesOver) {
      sa_->setSaFlags((sa_->saFlags() & 0xFFFF0000u) | (flags & 0xFFFFu));
      sa_->takeExchangeConditions(conditions);
    }
    resultHook();
    if (stateToApply != 0) sa_->setState(stateToApply);
    if (!text.text.empty()) reportText_ += " \\\n\tResult:\t";
    if (!success) sa_->countExchange(side, 0, false, true);
    if (sa_->logLevel() >= LEVEL_DETAILS)
      log_message(sa_, success ? 84 : 85,
                  std::string(success ? "IKE\tExchange completed (" : "IKE\tExchange failed (") + title +
                      "): \\\n\tPurpose:\t" + ike_exchange_purpose_name(purpose()) + reportText_ + text.text);
  } else {
    const uint32_t code = statusCode();
    sa_->countExchange(side, 0, false, true);
    if (sa_->logLevel() >= LEVEL_DETAILS) {
      const bool cancelled = code == 94 || code == 108 || code == 110;
      log_message(sa_, cancelled ? 86 : 87,
                  std::string(cancelled ? "IKE\tExchange was cancelled (" : "IKE\tExchange failed (") + title +
                      "): \\\n\tReason:\t" + ike_exchange_result_text(status_, statusDetail_) + " \\\n\tPurpose:\t" +
                      ike_exchange_purpose_name(purpose()) + reportText_);
    }
  }
  releaseCount(success);
}

void IkeExchange::releaseCount(bool success) {
  if (!counted_) return;
  counted_ = false;
  // Kept from the start: a base destructor no longer sees the kind.
  const uint32_t index = countedIndex_;
  sa_->countExchange(index & 1, -1, false, false);
  IkeExchangeCounters& counters = sa_->engine()->exchangeCounters;
  counters.live[index].fetch_sub(1);
  if (!success) counters.failed[index].fetch_add(1);
  std::lock_guard<std::mutex> guard(counters.liveLock);
  if (counters.liveTotal != 0 && --counters.liveTotal == 0) counters.liveZero.notify_all();
}

void IkeExchangeSlot::bind(IkeExchange* exchange) {
  kindRole = static_cast<uint8_t>(exchange->kind() * 2 + (exchange->responder() ? 1 : 0));
  exchange_ = exchange;
  exchange->slot_ = this;
  exchangeNumber = sa_->statistics().exchanges[0] + sa_->statistics().exchanges[1];
}

void IkeExchangeSlot::bindClosing(IkeExchange* exchange) {
  bind(exchange);
  kindRole = 255;
}

IkeExchange* IkeExchangeSlot::unbind() {
  IkeExchange* exchange = exchange_;
  exchange_ = nullptr;
  if (exchange != nullptr) {
    if (purpose == 0) purpose = exchange->purpose();
    exchange->slot_ = nullptr;
  }
  return exchange;
}

void IkeExchangeSlot::cancel(bool clear) {
  if (clear && exchange_ != nullptr) {
    IkeExchange* exchange = exchange_;
    if (exchange->status() == 0) {
      const uint32_t reason = sa_->deleteReason();
      exchange->status_ = (reason >> 16) >= 91 ? reason : ike_xchg_status(IKE_XCHG_SA_DELETED);
    }
    unbind();
    IkeExchange::destroy(exchange);
    out.clear();
  }
  cancelTimer();
  kindRole = kindRole & 1;
}
