#include <ike/ike_query_impl.h>

#include <ike/exchange.h>
#include <ike/ike_engine.h>
#include <ike/ike_sa.h>
#include <ike/log_records.h>

#include <new>

namespace {

const IkeIdentity& empty_identity() {
  static const IkeIdentity none = [] {
    IkeIdentity id;
    ike_id_init(id);
    return id;
  }();
  return none;
}

IkeEndpointRecord record_of(const IkeEndpoint& e) { return IkeEndpointRecord{e.address, e.port, e.protocol, 0}; }

// The result of a step on the exchange: an error fails it with the step, a cancel without error cancels it.
void apply_result(IkeExchange& exchange, uint32_t step, uint32_t error) {
  if (error != 0)
    exchange.setStatus(ike_xchg_status(IKE_XCHG_QUERY_FAILED, step), error);
  else if (step == IKE_QUERY_CANCEL)
    exchange.setStatus(ike_xchg_status(IKE_XCHG_CANCELLED), 0);
}

}  // namespace

IkeSyncQuery::IkeSyncQuery(IkeExchange* exchange, IkeQueryDelivery delivery, uint16_t item, uint16_t resume)
    : exchange_(exchange), delivery_(delivery), item_(item), resume_(resume) {
  if (exchange_ == nullptr) return;
  IkeSa* sa = exchange_->sa();
  ref_ = ike_sa_idref(ike_make_sa_ref(sa->localSpi(), sa->majorVersion(), exchange_->messageId(),
                                      static_cast<uint16_t>(sa->logLevel()), exchange_->responder() ? 1 : 0));
  rule_ = sa->ikeRule();
}

IkeSyncQuery::IkeSyncQuery(const IkeSyncQuery& other, int)
    : exchange_(other.exchange_),
      delivery_(other.delivery_),
      item_(other.item_),
      resume_(other.resume_),
      ref_(other.ref_),
      rule_(0) {}

IkeQuery* IkeSyncQuery::asyncCopy() {
  if (resume_ == 0 || exchange_ == nullptr || exchange_->pendingQuery != nullptr) return nullptr;
  auto* copy = new (std::nothrow) IkeAsyncQuery(*this);
  if (copy == nullptr) return nullptr;
  exchange_->pendingQuery = copy;
  return copy;
}

uint64_t IkeSyncQuery::saHandle() const { return exchange_ != nullptr ? exchange_->sa()->localSpi() : 0; }
uint8_t IkeSyncQuery::majorVersion() const { return exchange_ != nullptr ? exchange_->sa()->majorVersion() : 0; }
uint32_t IkeSyncQuery::purpose() const { return exchange_ != nullptr ? exchange_->sa()->kind() : 0; }
uint32_t IkeSyncQuery::exchangeKind() const { return exchange_ != nullptr ? exchange_->kind() : 0; }
bool IkeSyncQuery::isResponder() const { return exchange_ != nullptr && exchange_->responder(); }
IkeEndpointRecord IkeSyncQuery::localEndpoint() const {
  return exchange_ != nullptr ? record_of(exchange_->localEndpoint()) : IkeEndpointRecord{0, 0, 0, 0};
}
IkeEndpointRecord IkeSyncQuery::peerEndpoint() const {
  return exchange_ != nullptr ? record_of(exchange_->peerEndpoint()) : IkeEndpointRecord{0, 0, 0, 0};
}
const IkeIdentity& IkeSyncQuery::peerIdentity() const {
  return exchange_ != nullptr ? exchange_->sa()->identityInPlace(IkeSa::PEER_ID) : empty_identity();
}

void IkeSyncQuery::complete(uint32_t step, uint32_t error) {
  if (exchange_ != nullptr) apply_result(*exchange_, step, error);
}

uint32_t IkeSyncQuery::receivedCount(uint32_t kind) const {
  return exchange_ != nullptr ? exchange_->receivedCount(kind) : 0;
}
bool IkeSyncQuery::receivedValue(uint32_t kind, uint32_t index, IkeQueryValue& value) const {
  return exchange_ != nullptr && exchange_->receivedValue(kind, index, value);
}
const void* IkeSyncQuery::storedValue(uint32_t kind) const {
  return exchange_ != nullptr ? exchange_->storedValue(kind, item_) : nullptr;
}
bool IkeSyncQuery::offerValue(uint32_t kind, const void* value) {
  return exchange_ != nullptr && exchange_->acceptValue(kind, item_, value);
}
bool IkeSyncQuery::offerTyped(uint32_t kind, uint32_t type, const uint8_t* bytes, uint32_t length) {
  if (exchange_ == nullptr) return false;
  if (delivery_ != nullptr) return delivery_(*exchange_, kind, item_, type, bytes, length);
  return exchange_->acceptTyped(kind, type, bytes, length);
}

// ---------------------------------------------------------------------------------------------------------------

IkeAsyncQuery::IkeAsyncQuery(const IkeSyncQuery& query) : IkeSyncQuery(query, 0) {}

bool IkeAsyncQuery::alive() const {
  std::lock_guard<std::mutex> guard(lock_);
  return exchange_ != nullptr;
}

const IkeIdentity& IkeAsyncQuery::peerIdentity() const { return empty_identity(); }

bool IkeAsyncQuery::offerValue(uint32_t kind, const void* value) {
  std::lock_guard<std::mutex> guard(lock_);
  return exchange_ != nullptr && exchange_->acceptValue(kind, item_, value);
}

bool IkeAsyncQuery::offerTyped(uint32_t kind, uint32_t type, const uint8_t* bytes, uint32_t length) {
  std::lock_guard<std::mutex> guard(lock_);
  if (exchange_ == nullptr) return false;
  if (delivery_ != nullptr) return delivery_(*exchange_, kind, item_, type, bytes, length);
  return exchange_->acceptTyped(kind, type, bytes, length);
}

void IkeAsyncQuery::complete(uint32_t step, uint32_t error) {
  IkeSa* sa = nullptr;
  {
    std::unique_lock<std::mutex> guard(lock_);
    if (!answerHold_) return;  // completed twice
    step_ = step;
    error_ = error;
    if (exchange_ != nullptr) {
      IkeSa* candidate = exchange_->sa();
      bool alive;
      {
        std::shared_lock<IkeSa> sa_guard(*candidate);
        alive = candidate->state() >= 0x10;
      }
      if (alive && ike_sa_try_ref(candidate)) {
        sa = candidate;
      } else {
        // The SA is going: the exchange's destruction frees the query.
        exchange_ = nullptr;
      }
    }
    if (sa == nullptr) {
      answerHold_ = false;
      const bool last = lastHoldGone();
      guard.unlock();
      if (last) delete this;
      return;
    }
  }
  // The resumption applies the result on the SA's thread; the posted event keeps the answering side's hold.
  IkeEngine& engine = *sa->engine();
  sa->runEvents(this, 0);
  ike_engine_put_sa(engine, sa);
}

void IkeAsyncQuery::execute(IkeSa* sa) {
  IkeExchange* exchange;
  uint32_t step, error;
  {
    std::lock_guard<std::mutex> guard(lock_);
    exchange = exchange_;
    exchange_ = nullptr;
    step = step_;
    error = error_;
    if (exchange != nullptr) exchangeHold_ = false;  // the answer's hold keeps the query alive until disposed
  }
  if (exchange != nullptr) {
    exchange->pendingQuery = nullptr;
    apply_result(*exchange, step, error);
    exchange->step(this, resume_);
  }
  sa->onHandlerDone(exchange);
}

void IkeAsyncQuery::release() {
  std::unique_lock<std::mutex> guard(lock_);
  answerHold_ = false;
  const bool last = lastHoldGone();
  guard.unlock();
  if (last) delete this;
}

void IkeAsyncQuery::exchangeGone(IkeExchange* exchange) {
  std::unique_lock<std::mutex> guard(lock_);
  if (exchange_ == exchange) exchange_ = nullptr;
  exchangeHold_ = false;
  const bool last = lastHoldGone();
  guard.unlock();
  if (last) delete this;
}
