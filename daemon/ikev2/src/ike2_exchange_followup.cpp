/*
 * Carries out the additional key exchanges that follow a CREATE_CHILD_SA exchange, one per
 * follow-up, while that exchange waits. On the initiator an IkeRequestAKE holds the waiting
 * exchange and the link data; a response supplies the next link data, and continueFollowUps()
 * hands both to a fresh request. On the responder the waiting exchange sits in the SA's akeSlots:
 * takeRequest() takes it out by its link key, and buildResponse() files it under a new key or
 * finishes it. Ownership has one holder at a time, so a handover must clear the old pointer.
 */
#include <ikev2/ike2_exchange_followup.h>

#include <ike/alg_vocab.h>
#include <ike/crypto_adapter.h>
#include <ike/ike_engine.h>
#include <ikev2/ike2_collisions.h>
#include <ikev2/ike2_sa.h>
#include <ikev2/ike2_exchange_followup_decisions.h>
#include <optstore/groups.h>
#include <optstore/listener.h>

#include <new>

namespace {

// ike2_read_link_data() returns the same 144 for a link of the wrong size; keep the two values
// equal.
inline constexpr uint32_t INVALID_LENGTH = 144;
inline constexpr uint32_t INVALID_KE = 174;
inline constexpr uint32_t MISSING_NEXT_AKE = 194;
inline constexpr int32_t LEVEL_EVENTS = 1;
inline constexpr uint32_t LOG_NOTE = 105;

IkeAlgId ke_alg(uint16_t transform_id) {
  return transform_id == 0 ? 0 : ike_iana_to_alg(IKE_TRANSFORM_KE, transform_id, true);
}

}  // namespace

IkeRequestAKE::IkeRequestAKE(const IkeRequestAKE& other)
    : IkeRequest(other), exchange_(other.exchange_), linkData_(other.linkData_), purpose_(other.purpose_) {
  // Copying moves the exchange, since two requests holding it would both destroy it.
  other.exchange_ = nullptr;
}

IkeRequestAKE::~IkeRequestAKE() { IkeExchange::destroy(exchange_); }

IkeExchange* IkeRequestAKE::carriedExchange() const { return exchange_; }

bool IkeRequestAKE::isReadyFor(IkeSa* sa) const {
  return IkeRequest::isReadyFor(sa) || ike2_state_phase(sa->state()) == IKE2_PHASE_REKEYING;
}

// A heap request is passed on as it is. Otherwise the heap copy takes the exchange; without memory
// the copy constructor does not run and the exchange stays here.
IkeEvent* IkeRequestAKE::clone() {
  if (isHeapOwned()) return this;
  auto* copy = new (std::nothrow) IkeRequestAKE(*this);
  if (copy != nullptr) copy->markHeapCopy();
  return copy;
}

// Unlike clone(), this copies a heap request too, because the current one must complete while its
// successor is queued. The emptied exchange_ then makes onComplete() return early.
IkeRequestAKE* IkeRequestAKE::forNextFollowUp() {
  auto* copy = new (std::nothrow) IkeRequestAKE(*this);
  if (copy != nullptr) copy->markHeapCopy();
  return copy;
}

bool IkeRequestAKE::onComplete(IkeExchange* exchange) {
  if (exchange_ == nullptr) return true;
  if (exchange != nullptr) {
    if (exchange->status() != 0) exchange_->followUpFailed(exchange->status(), exchange->statusDetail(), 0);
    return true;
  }
  // No exchange ran, so the SA's delete reason explains the failure if its upper half is at least
  // 91: 0x005B0000 is passed on, while 0x005A0000 (90) is replaced by IKE_XCHG_SA_DELETED.
  const uint32_t reason = exchange_->sa()->deleteReason();
  exchange_->followUpFailed((reason >> 16) >= 91 ? reason : ike_xchg_status(IKE_XCHG_SA_DELETED), 0, 0);
  return true;
}

Ike2ExchangeFollowupKe::Ike2ExchangeFollowupKe(Ike2Sa* sa, IkeRequest* request) : Ike2Exchange(sa, request) {
  reportTakesOver = false;
}

Ike2ExchangeFollowupKe::~Ike2ExchangeFollowupKe() {
  // entry_ is still set only if takeRequest() took an entry that buildResponse() neither filed
  // again nor finished.
  if (entry_ != nullptr) {
    // The responder's follow-up ended before it finished: the waiting exchange fails with it.
    entry_->unbind();
    if (child_ != nullptr) {
      child_->followUpFailed(status(), statusDetail(), error_);
      IkeExchange::destroy(child_);
    }
    entry_.reset();
  }
  // While key exchanges remain, the request stays for the next follow-up.
  if (!responder() && status() == 0 && started() && child_ != nullptr && child_->akePending()) request_ = nullptr;
  writeReport();
}

void Ike2ExchangeFollowupKe::continueFollowUps() {
  if (responder() || status() != 0 || child_ == nullptr || !child_->akePending()) return;
  // The copy takes the CREATE_CHILD_SA exchange and the link data just received with it; this request completes.
  if (auto* ake = dynamic_cast<IkeRequestAKE*>(request_)) {
    if (IkeRequestAKE* next = ake->forNextFollowUp()) {
      sa_->postEvent(next, 0);
      // The copy owns the exchange now. A null child_ also keeps the destructor from clearing
      // request_, so this request can complete.
      child_ = nullptr;
    }
  }
}

void Ike2ExchangeFollowupKe::initFromRequest(Ike2Sa*, IkeRequest* request) {
  // A responder walks the request before its first step.
  table = initialTable();
  tablePosition = 0;
  auto* ake = dynamic_cast<IkeRequestAKE*>(request);
  // Without an exchange in the request, as on a responder, child_ stays null until takeRequest()
  // finds the waiting one.
  if (ake == nullptr || ake->exchange() == nullptr) return;
  child_ = ake->exchange();
  linkData_ = ake->linkData();
  purpose_ = static_cast<uint8_t>(ake->purpose());
  child_->advanceKe();
  // Read after advanceKe(), so that the method belongs to the key exchange this follow-up carries.
  ke_.method = ke_alg(child_->keMethod(child_->keIndex()));
}

void Ike2ExchangeFollowupKe::fail(uint32_t status, uint32_t detail, uint16_t notify) {
  setStatus(ike_xchg_status(status), detail);
  if (notify != 0) {
    error_ = notify;
    notifications[0] = notify;
  }
  // The member status() is passed, not the parameter of the same name, which lacks the
  // ike_xchg_status() wrapping.
  if (child_ != nullptr) child_->followUpFailed(this->status(), detail, notify);
}

// Hands the shared secret to the waiting exchange. child_ must not be null; a false return leaves
// a nonzero status on this exchange.
bool Ike2ExchangeFollowupKe::completeKe() {
  if (ke_.secret == 0 && ike2_ke_derive(ke_) != 0) {
    fail(IKE2_STATUS_INTERNAL_VUZARO, IKE2_DETAIL_SECRET, 0);
    return false;
  }
  // ke_ gives the secret up before it is closed, so no stale value remains there whether or not
  // child_ accepts it.
  uint64_t secret = ke_.secret;
  ke_.secret = 0;
  const bool keyed = child_->takeAdditionalSecret(secret);
  ike_zp_close(&secret);
  if (!keyed) {
    // A refusal by child_ that left no status still has to count as a failure here, hence the
    // internal error as fallback.
    setStatus(child_->status() != 0 ? child_->status() : ike_xchg_status(IKE2_STATUS_INTERNAL_VUZARO),
              child_->statusDetail());
    return false;
  }
  return true;
}

Ike2ChildMessage Ike2ExchangeFollowupKe::buildRequest() {
  Ike2ChildMessage m;
  markStarted();
  if (child_ == nullptr) return m;
  // The link data goes back to the responder as received; it is the key under which the waiting
  // exchange is filed there.
  m.appendNotify(IKE2_N_ADDITIONAL_KEY_EXCHANGE, 0, {}, linkData_);
  const Ike2KeBuildResult built = ike2_append_ke(ke_, false, m);
  if (built.code != 0) fail(IKE2_STATUS_INTERNAL_VUZARO, static_cast<uint32_t>(built.detail), 0);
  return m;
}

uint32_t Ike2ExchangeFollowupKe::takeRequest(const Ike2ChildMessage& request, bool& ignored) {
  ignored = false;
  markStarted();
  std::vector<Ike2ChildMessage::Payload> list;
  if (!request.payloads(list)) return INVALID_LENGTH;
  Ike2Sa& sa = *ikeSa();
  bool linked = false;
  for (const auto& p : list) {
    Ike2NotifyView n;
    if (p.type != IKE2_PAYLOAD_NOTIFY || !ike2_read_notify(p.whole, n) || n.type != IKE2_N_ADDITIONAL_KEY_EXCHANGE)
      continue;
    uint32_t key = 0;
    if (const uint32_t error = ike2_read_link_data(n.data, key)) return error;
    linked = true;
    std::unique_ptr<Ike2WindowSlot> entry = ike2_ake_take(sa.akeSlots, key);
    auto* waiting = entry != nullptr ? dynamic_cast<Ike2ExchangeCHILD*>(entry->exchange()) : nullptr;
    if (waiting == nullptr) break;
    if (waiting->onHold()) {
      // The entry goes back under the same key, so a later request with this link still finds it
      // once the collision is resolved.
      ike2_ake_enter(sa.akeSlots, key, std::move(entry));
      ignored = true;
      if (sa.logLevel() >= LEVEL_EVENTS && sa.engine()->log)
        sa.engine()->log(LOG_NOTE, "IKE\tMessage ignored due to unresolved collision");
      return 0;
    }
    entry_ = std::move(entry);
    // The timer guarded the wait for this request; from here on the destructor deals with an
    // unfinished entry.
    entry_->cancelTimer();
    child_ = waiting;
    purpose_ = entry_->purpose;
    child_->advanceKe();
    ke_.method = ke_alg(child_->keMethod(child_->keIndex()));
    break;
  }
  if (child_ == nullptr) {
    // No such state: the answer says so and the initiator starts over.
    stateNotFound_ = linked;
    // A link without an entry is no error at this point: 0 lets buildResponse() send
    // STATE_NOT_FOUND. A request with no link at all is refused with 144.
    return linked ? 0 : INVALID_LENGTH;
  }
  // Kept for comparison, so that a KE payload that leaves another method in ke_ is refused.
  const IkeAlgId wanted = ke_.method;
  for (const auto& p : list) {
    if (p.type != IKE2_PAYLOAD_KE) continue;
    bool taken = false;
    if (const uint32_t error = ike2_take_ke_value(ke_, p.whole, true, taken)) return error;
    if (ke_.method != wanted) return INVALID_KE;
  }
  return ke_.peerValue != nullptr ? 0 : INVALID_KE;
}

Ike2ChildMessage Ike2ExchangeFollowupKe::buildResponse() {
  Ike2ChildMessage m;
  if (stateNotFound_) {
    m.appendNotify(IKE2_N_STATE_NOT_FOUND, 0, {}, {});
    error_ = IKE2_N_STATE_NOT_FOUND;
    notifications[0] = IKE2_N_STATE_NOT_FOUND;
    flags = (flags & ~IKE_XCHG_STAGE_MASK) | IKE_XCHG_NOTIFY_SENT;
    return m;
  }
  if (child_ == nullptr) return m;
  const Ike2KeBuildResult built = ike2_append_ke(ke_, true, m);
  if (built.code != 0) {
    fail(IKE2_STATUS_INTERNAL_VUZARO, static_cast<uint32_t>(built.detail), 0);
    return m;
  }
  if (!completeKe()) return m;
  Ike2Sa& sa = *ikeSa();
  if (child_->akePending()) {
    // With message ID 5 the link is 00 00 00 05; the initiator's next follow-up returns it and
    // takeRequest() looks up slot 5.
    const auto link = ike2_link_data(messageId());
    m.appendNotify(IKE2_N_ADDITIONAL_KEY_EXCHANGE, 0, {}, link);
    // The waiting exchange moves to an entry under this exchange's message ID.
    entry_->messageId = messageId();
    child_->waitFor(ZOZIDUV::server.IKE.SHORT_EXCHANGE_TIMEOUT.get());
    entry_->startTimer(ZOZIDUV::server.IKE.SHORT_EXCHANGE_TIMEOUT.get());
    ike2_ake_enter(sa.akeSlots, messageId(), std::move(entry_));
    // The exchange now belongs to the entry in the map, and this exchange must not touch it again.
    child_ = nullptr;
    return m;
  }
  // The last one: the CREATE_CHILD_SA exchange finishes.
  entry_->unbind();
  IkeExchange::destroy(child_);
  child_ = nullptr;
  entry_.reset();
  return m;
}

// Returns an error code for a malformed or incomplete response. When the peer reports an error or
// the key step fails, it returns 0, as the status is already set.
uint32_t Ike2ExchangeFollowupKe::takeResponse(const Ike2ChildMessage& response) {
  std::vector<Ike2ChildMessage::Payload> list;
  if (!response.payloads(list)) return INVALID_LENGTH;
  if (child_ == nullptr) return 0;
  std::vector<uint8_t> next_link;
  for (const auto& p : list) {
    if (p.type == IKE2_PAYLOAD_KE) {
      bool taken = false;
      if (const uint32_t error = ike2_take_ke_value(ke_, p.whole, false, taken)) return error;
      continue;
    }
    Ike2NotifyView n;
    if (p.type != IKE2_PAYLOAD_NOTIFY) continue;
    // Stricter than takeRequest(), which skips a notification it cannot read.
    if (!ike2_read_notify(p.whole, n)) return INVALID_LENGTH;
    if (n.type == IKE2_N_STATE_NOT_FOUND || n.type == IKE2_N_TEMPORARY_FAILURE) {
      if (n.type == IKE2_N_STATE_NOT_FOUND) text.text = "Peer reported no AKE state found";
      fail(IKE_XCHG_PEER_ERROR, n.type, static_cast<uint16_t>(n.type));
      return 0;
    }
    if (n.type == IKE2_N_ADDITIONAL_KEY_EXCHANGE) {
      uint32_t key = 0;
      if (const uint32_t error = ike2_read_link_data(n.data, key)) return error;
      next_link.assign(n.data.begin(), n.data.end());
    }
  }
  if (ke_.peerValue == nullptr) return INVALID_KE;
  if (!completeKe()) return 0;
  if (child_->akePending()) {
    if (next_link.empty()) return MISSING_NEXT_AKE;
    // Stored in the request because continueFollowUps() copies the link data from there; it must
    // therefore run after this.
    if (auto* ake = dynamic_cast<IkeRequestAKE*>(request_)) ake->setLinkData(next_link);
  }
  return 0;
}

Ike2Exchange* ike2_make_followup_exchange(Ike2Sa& sa, IkeRequest* request) {
  return new Ike2ExchangeFollowupKe(&sa, request);
}
