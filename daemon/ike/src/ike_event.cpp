#include <ike/ike_event.h>
#include <ike/ike_requests.h>
#include <ike/ike_sa.h>
#include <ike/sa_info_access.h>

#include <optstore/groups.h>
#include <optstore/listener.h>

uint8_t IkeRequest::resolveExchangeClass(IkeSa* sa) {
  if (exchangeClass_ != 0 || sa->majorVersion() != 2) return exchangeClass_;
  // A static request keeps no state: it asks for its default class every time.
  auto cls = static_cast<uint8_t>(defaultExchangeClass(sa));
  setExchangeClass(cls);
  return cls;
}

void IkeRequest::execute(IkeSa* sa) {
  uint8_t cls = resolveExchangeClass(sa);
  IkeExchange* exchange = sa->createExchange(this, cls);
  if (exchange != nullptr) sa->startExchange(exchange, this);
  sa->onHandlerDone(exchange);
}

void IkeRequest::dispose() {
  if ((flags_ & FLAG_PARKED) == 0) complete(nullptr);
}

bool IkeRequest::isReadyFor(IkeSa* sa) const { return sa->state() >= 0xF7; }

IkeRequest* IkeRequest::cloneParked() {
  auto* copy = static_cast<IkeRequest*>(clone());
  if (copy != nullptr) copy->markParked();
  return copy;
}

void IkeRequest::complete(IkeExchange* exchange) {
  if ((flags_ & FLAG_COMPLETED) == 0 && onComplete(exchange)) flags_ = static_cast<uint8_t>(flags_ | FLAG_COMPLETED);
  if ((flags_ & FLAG_COMPLETED) == 0 || !isHeapOwned()) return;
  // The exchange that ran the request still holds it.
  if (exchange != nullptr && (flags_ & FLAG_PARKED) == 0) return;
  delete this;
}

IkeEventDummy& IkeEventDummy::instance() {
  static IkeEventDummy dummy;
  return dummy;
}

IkeBitRequest* IkeBitRequest::forBit(uint32_t bit) {
  static IkeBitRequestNoTcpConnection no_tcp;
  static IkeBitRequestSaCreated created;
  static IkeBitRequestStartNextExchange next;
  static IkeBitRequestShortenTimeout shorten;
  static IkeBitRequestContinue cont;
  static IkeBitRequestDelayCheckLiveness delay;
  static IkeBitRequestAccessSaInfo info;
  switch (bit) {
    case IKE_BIT_NO_TCP_CONNECTION:
      return &no_tcp;
    case IKE_BIT_SA_CREATED:
      return &created;
    case IKE_BIT_START_NEXT_EXCHANGE:
      return &next;
    case IKE_BIT_SHORTEN_TIMEOUT:
      return &shorten;
    case IKE_BIT_CONTINUE:
      return &cont;
    case IKE_BIT_DELAY_CHECK_LIVENESS:
      return &delay;
    case IKE_BIT_ACCESS_SA_INFO:
      return &info;
    default:
      return nullptr;
  }
}

void IkeBitRequestNoTcpConnection::execute(IkeSa* sa) { sa->onNoTcpConnection(); }

void IkeBitRequestSaCreated::execute(IkeSa* sa) {
  sa->setState(0xF7);
  sa->logReport(0, 0);
  sa->startNextExchange(0);
}

void IkeBitRequestStartNextExchange::execute(IkeSa* sa) {
  IkeExchange* exchange = sa->createExchange(nullptr, 0);
  if (exchange != nullptr && sa->exchangeReadyToStart(exchange)) sa->startExchange(exchange, this);
  sa->onHandlerDone(exchange);
}

void IkeBitRequestShortenTimeout::execute(IkeSa* sa) {
  sa->shortenTimeouts(ZOZIDUV::server.IKE.SHORT_EXCHANGE_TIMEOUT.get());
}

void IkeBitRequestContinue::execute(IkeSa* sa) { sa->startNextExchange(0); }

void IkeBitRequestDelayCheckLiveness::execute(IkeSa* sa) { sa->delayLivenessCheck(); }

void IkeBitRequestAccessSaInfo::execute(IkeSa* sa) {
  IkeSaInfoAccessor accessor(sa);
  sa->getInfo(accessor.infoRecord());
  sa->writeSaDetails(accessor);
}

IkeEvent* IkeRequestDeleteIkeSa::clone() {
  if (isHeapOwned()) return this;
  auto* copy = new IkeRequestDeleteIkeSa(*this);
  copy->markHeapCopy();
  return copy;
}

void IkeRequestDeleteIkeSa::execute(IkeSa* sa) { ike_delete_ike_sa_execute(*this, sa); }

IkeRequestCheckLiveness& IkeRequestCheckLiveness::instance() {
  static IkeRequestCheckLiveness request;
  return request;
}

void IkeRequestCheckLiveness::execute(IkeSa* sa) {
  if (sa->hasInitiatedExchange()) return;
  IkeRequest::execute(sa);
}

bool IkeRequestCheckLiveness::isReadyFor(IkeSa* sa) const {
  uint8_t state = sa->state();
  uint8_t phase = state > 0xF0 ? state : static_cast<uint8_t>(state & 0xF0);
  return phase >= 0xC0 && (state | 0xF0) >= 0xF7;
}

IkeRequestAccessSaInfo::IkeRequestAccessSaInfo(IkeSaInfoRecord* record)
    : record_(record), reader_(std::this_thread::get_id()) {}

IkeRequestAccessSaInfo::IkeRequestAccessSaInfo(IkeSaFullInfo* full)
    : record_(&full->record), full_(full), reader_(std::this_thread::get_id()) {}

void IkeRequestAccessSaInfo::execute(IkeSa* sa) {
  if (full_ != nullptr)
    full_->fill(sa);
  else
    sa->getInfo(*record_);
  filled_ = true;
  // Run inline by the reader itself: nobody touches the request after its runEvents returns.
  if (std::this_thread::get_id() == reader_) release();
}

void IkeRequestAccessSaInfo::release() {
  std::lock_guard<std::mutex> guard(mutex_);
  released_ = true;
  cv_.notify_all();
}

bool IkeRequestAccessSaInfo::wait() {
  std::unique_lock<std::mutex> guard(mutex_);
  cv_.wait(guard, [this] { return released_; });
  return filled_;
}

IkeEvent* IkeRequestUpdateRemoteIpPort::clone() {
  if (heap_) return this;
  auto* copy = new IkeRequestUpdateRemoteIpPort(peer_);
  copy->heap_ = true;
  return copy;
}

void IkeRequestUpdateRemoteIpPort::execute(IkeSa* sa) { sa->updateRemoteAddress(peer_, false); }
