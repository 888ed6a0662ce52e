/*
 * Runs an IKEv2 SA from creation to shutdown, with one message window for its own requests and one
 * for the peer's. An own request passes canStart, gets an exchange from a registered maker and a
 * window slot in createExchange, and runs through startExchange; settleExchange destroys it when
 * it has nothing left to do, and releaseSlot frees the slot. Protected messages go through
 * skCipher to countSent and countReceived, whose totals let checkVolume start a rekey or end the
 * SA. Timers are one per queue, with an ID of 0 when idle. Makers and hooks are shared by the SAs
 * of the process.
 */
#include <ikev2/ike2_sa.h>

#include <ike/ike_engine.h>
#include <ike/ike_redirect_sa.h>
#include <ike/ike_requests.h>
#include <ike/payload_table.h>
#include <ike/tickets.h>
#include <ikev2/ike2_exchange.h>
#include <ikev2/ike2_work.h>
#include <ikev2/payloads/ike2_sk.h>
#include <optstore/groups.h>
#include <optstore/listener.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <mutex>
#include <new>
#include <random>
#include <shared_mutex>

namespace {

// Contains ROLE_INITIATOR_BIT (0x16 & 0x10), which the NAT check and the TCP liveness timer test.
// ROLE_RESPONDER does not contain it.
inline constexpr uint16_t ROLE_INITIATOR = 0x16;
inline constexpr uint16_t ROLE_RESUMED = 0x400;
inline constexpr uint16_t ROLE_RESPONDER = 0x07;
inline constexpr uint16_t ROLE_INITIATOR_BIT = 0x10;
inline constexpr uint8_t BEHIND_NAT = 0x80;
inline constexpr uint8_t TRANSPORT_TCP = 6;
// Seconds between attempts to start a waiting request, 21 in all. Further attempts repeat the last
// delay until the deadline in scheduleStartRetry.
inline constexpr uint32_t RETRY_DELAYS[10] = {1, 1, 1, 1, 2, 2, 2, 3, 3, 5};
// Seconds for which an address timestamp counts as recent when the health timer fires.
inline constexpr uint32_t HEALTH_WINDOW = 10;
inline constexpr uint32_t REASON_DEAD_PEER = 62;
// Purposes of the peer's exchanges that findPeerExchange looks for, and the request kind bits that ask for them.
inline constexpr uint8_t PURPOSE_REKEY_IPSEC = 6;
inline constexpr uint8_t PURPOSE_DELETE_IPSEC = 13;
// Request kinds map to mask bits by their distance from 0x81. The masks given to findExchange and
// findPeerExchange are built this way.
inline constexpr uint32_t KIND_BIT_REKEY_IPSEC = 1u << (IKE_REQ_REKEY_IPSEC_SA - 0x81);
inline constexpr uint32_t KIND_BIT_DELETE_IPSEC = 1u << (IKE_REQ_DELETE_IPSEC_SA - 0x81);

// Indexed by exchange class, null until registered. The entries are atomic, so a look-up can run
// beside a registration.
std::array<std::atomic<Ike2Sa::ExchangeMaker>, 32> g_makers{};
std::mutex g_hooks_lock;
Ike2SaHooks g_hooks;

uint32_t exchange_timeout() { return ZOZIDUV::server.IKE.EXCHANGE_TIMEOUT.get(); }
bool jitter_on() { return ZOZIDUV::server.IKE.IKE2_LIFETIME_JITTER.get(); }

// The phase of a state byte: its high nibble, or the whole byte from 0xF1 up.
uint8_t phase_of(uint8_t state) { return state >= 0xF1 ? state : static_cast<uint8_t>(state & 0xF0); }

// Only these classes are looked up in the maker table. For another class createExchange notes a
// bad class, even if a maker was registered for it.
bool starts_initiator_exchange(uint32_t exchange_class) {
  return exchange_class == IKE2_CLASS_RESUME || exchange_class == IKE2_CLASS_INIT ||
         exchange_class == IKE2_CLASS_CHILD || exchange_class == IKE2_CLASS_INFO ||
         exchange_class == IKE2_CLASS_FOLLOWUP_KE;
}

// A peer's request of which verified fragments arrived and others are missing: its exchange waits for them in the
// slot of its message ID. The ID is taken from the window now, so that the further fragments come to this exchange
// and not to a new one (a slot that serves an exchange takes no other request, so the window's width bounds what
// a peer keeps waiting); the slot's timer ends the exchange, and what it collected, at its deadline.
bool waits_for_fragments(Ike2Sa& sa, IkeExchange& exchange) {
  if (!exchange.responder() || exchange.started() || !exchange.reassembly ||
      !static_cast<const Ike2Reassembly&>(*exchange.reassembly).collecting())
    return false;
  auto* slot = dynamic_cast<Ike2WindowSlot*>(exchange.slot());
  // The wait needs a slot of the peer window proper: without one there is no message ID to hold
  // and no timer to end it.
  if (slot == nullptr || slot->tag != IKE2_SLOT_PEER || slot == &sa.peerWindow.lastReplySlot()) return false;
  // Only the ID: the request to be recognised in a repetition is the whole one, once it is put together.
  sa.peerWindow.completeRequestId(static_cast<Ike2Exchange*>(&exchange));
  // Set anew with each fragment, from the deadline the exchange got with the first: later ones do not prolong it.
  const uint64_t now = sa.engine()->now();
  // The minimum keeps the difference from wrapping: deadline 130 at time 110 gives 20 seconds, at
  // time 140 it gives 0.
  slot->startTimer(static_cast<uint32_t>(exchange.deadline() - std::min(exchange.deadline(), now)));
  return true;
}

}  // namespace

void ike2_sa_set_hooks(const Ike2SaHooks& hooks) {
  std::lock_guard<std::mutex> guard(g_hooks_lock);
  g_hooks = hooks;
}

const Ike2SaHooks& ike2_sa_hooks() { return g_hooks; }

// A request already on the heap returns itself, so the caller may get the same object back. Null
// means that memory ran out.
IkeEvent* Ike2RequestRekeyIkeSa::clone() {
  if (isHeapOwned()) return this;
  auto* copy = new (std::nothrow) Ike2RequestRekeyIkeSa(*this);
  if (copy != nullptr) copy->markHeapCopy();
  return copy;
}

// Besides what the base class accepts, this request may run in phase 0xE0 from step 5 on: 0xE5
// passes here, 0xE4 does not.
bool Ike2RequestRekeyIkeSa::isReadyFor(IkeSa* sa) const {
  if (IkeRequest::isReadyFor(sa)) return true;
  const uint8_t state = sa->state();
  return phase_of(state) == 0xE0 && (state & 0x0F) >= 5;
}

// A class beyond the table is dropped silently, and a second registration replaces the first.
void Ike2Sa::registerExchange(uint32_t exchange_class, ExchangeMaker maker) {
  if (exchange_class < g_makers.size()) g_makers[exchange_class].store(maker);
}

Ike2Sa::ExchangeMaker Ike2Sa::exchangeMaker(uint32_t exchange_class) {
  return exchange_class < g_makers.size() ? g_makers[exchange_class].load() : nullptr;
}

Ike2Sa::Ike2Sa(const IkeSaSetup& setup, IkeEngine* engine)
    : IkeSa(setup, engine), ownWindow(this, IKE2_SLOT_OWN, logLevel()), peerWindow(this, IKE2_SLOT_PEER, logLevel()) {
  ike_id_init(ppkIdentity_);
  ike_id_init(requestedResponder_);
  // random16() / 8 lies between 0 and 8191, so with jitter the margin is 8192 to 16383 bytes. SAs
  // with equal limits then reach their soft limits at different counts.
  volumeMargin = 8192 + (jitter_on() ? random16() / 8u : 0u);
}

// Builds the successor of old: limits, redirect address and extra addresses carry over, while the
// windows are its own.
Ike2Sa::Ike2Sa(const Ike2Sa& old, uint64_t peer_spi, uint16_t role_bits)
    : IkeSa(old, peer_spi, role_bits),
      ownWindow(this, IKE2_SLOT_OWN, logLevel()),
      peerWindow(this, IKE2_SLOT_PEER, logLevel()) {
  ike_id_init(ppkIdentity_);
  ike_id_init(requestedResponder_);
  volumeMargin = 8192 + (jitter_on() ? random16() / 8u : 0u);
  // An absolute time, not a span, so rekeying does not move it: the successors end at the same
  // moment as the first SA.
  hardExpiry = old.hardExpiry;
  // The successor counts afresh against the same limits.
  byteLimit = old.byteLimit;
  messageLimit = old.messageLimit;
  redirectAddress_ = old.redirectAddress_;
  // lastNatHash starts empty: a NAT detection hash covers the SPIs, so the predecessor's says nothing of this SA's.
  peerExtraAddresses = old.peerExtraAddresses;
  handedOnWord = old.handedOnWord;
  ike_redirect_inherit(&old, this);
  if (!ike_id_assign(ppkIdentity_, old.ppkIdentity_.kind, old.ppkIdentity_.data, old.ppkIdentity_.length))
    ike_id_init(ppkIdentity_);
}

Ike2Sa::~Ike2Sa() {
  // Exchanges and timers refer to this SA, so they are ended while its members still exist.
  shutdown();
  ike_id_free(ppkIdentity_);
  ike_id_free(requestedResponder_);
}

void Ike2Sa::shutdown() {
  shutDown_ = true;
  // Slots are cancelled before the exchanges go, so no exchange reaches back into a window being emptied.
  ownWindow.resetWindow();
  peerWindow.resetWindow();
  // The waiting exchanges end with their entries; taken out first, so that their ends find no entry to remove.
  auto waiting = std::move(akeSlots);
  // A moved-from map is only in some valid state. Clearing it makes sure that it is empty.
  akeSlots.clear();
  for (auto& entry : waiting) entry.second->clear();
  // Comes after the exchanges, so that a timer set while they ended is cancelled too.
  cancelOwnTimers();
}

// Uses the engine's generator, and the system's when there is no engine or it has none set.
uint16_t Ike2Sa::random16() {
  uint16_t value = 0;
  if (engine() != nullptr && engine()->random) {
    engine()->random(&value, sizeof value);
  } else {
    std::random_device device;
    value = static_cast<uint16_t>(device());
  }
  return value;
}

// Finds the field that keeps a queue's timer ID. An unknown queue falls to the sync timer, so a
// new queue needs its own case or the two would overwrite each other's ID.
uint32_t& Ike2Sa::timerSlot(uint16_t queue) {
  switch (queue) {
    case IKE2_TIMER_NAT:
      return natTimer_;
    case IKE2_TIMER_START:
      return startTimer_;
    case IKE2_TIMER_HEALTH:
      return healthTimer_;
    case IKE2_TIMER_TCP_RETRY:
      return tcpRetryTimer_;
    default:
      return syncTimer_;
  }
}

uint32_t Ike2Sa::timerIdOf(uint16_t queue) const { return const_cast<Ike2Sa*>(this)->timerSlot(queue); }

// Cancels first, so a queue has at most one timer for this SA and its ID is not lost by
// overwriting.
void Ike2Sa::armTimer(uint16_t queue, uint32_t seconds) {
  cancelTimer(queue);
  timerSlot(queue) = engine()->timers.add(seconds, queue, static_cast<IkeSa*>(this));
}

void Ike2Sa::cancelTimer(uint16_t queue) {
  uint32_t& slot = timerSlot(queue);
  uint32_t id = slot;
  // Zeroed before the timer is cancelled; cancel works on the copy. From here on the queue counts
  // as idle.
  slot = 0;
  // A timer that fired already waits in the SA's queue: it goes too.
  if (id != 0 && !engine()->timers.cancel(&id, queue, static_cast<IkeSa*>(this))) purgeTimerEvent(queue);
}

void Ike2Sa::cancelOwnTimers() {
  cancelTimer(IKE2_TIMER_SYNC);
  cancelTimer(IKE2_TIMER_TCP_RETRY);
  cancelTimer(IKE2_TIMER_NAT);
  cancelTimer(IKE2_TIMER_START);
  // With no timer left, the next scheduleStartRetry has to count as a first attempt and get a new
  // deadline.
  startRetries_ = 0;
  cancelTimer(IKE2_TIMER_HEALTH);
}

// Seconds from creation to the earlier of the SA's own lifetime and the hard expiry: created at
// 1000 with lifetime 3600 and hard expiry 2800 gives 1800. A result of 0 means no limit when
// hardExpiry is 0, otherwise that the expiry was not after creation.
uint32_t Ike2Sa::lifetimeSeconds() const {
  const uint32_t lifetime = IkeSa::lifetimeSeconds();
  const uint64_t end = static_cast<uint64_t>(createdAt()) + lifetime;
  // No lifetime of its own is no limit: the hard expiry still ends the SA.
  if (hardExpiry != 0 && (lifetime == 0 || end >= hardExpiry))
    return hardExpiry > createdAt() ? hardExpiry - createdAt() : 0;
  return lifetime;
}

// Picks the age at which to rekey, with r as a fraction of 65536. A long lifetime leaves between
// one and two timeouts: 3600 with timeout 30 gives 3570 for r = 0 and 3555 for r = 32768. Up to
// three timeouts it falls in the middle third instead: 60 gives 41 and 31.
uint32_t Ike2Sa::rekeyAge(uint32_t lifetime, uint32_t timeout, uint16_t r) {
  const uint64_t l = lifetime, t = timeout;
  if (l > 3 * t) return static_cast<uint32_t>(l - ((r * t) >> 16) - t);
  const uint64_t third = l / 3;
  return static_cast<uint32_t>(2 * third - ((r * third) >> 16) + 1);
}

void Ike2Sa::armLifetimeTimer() {
  const uint32_t lifetime = lifetimeSeconds();
  if (lifetime == 0 && hardExpiry == 0) {
    // An SA without a lifetime lives on: the half-open limit that a responder armed must not end it as expired.
    stopTimer();
    return;
  }
  const uint16_t r = jitter_on() ? random16() : 0;
  // Signed, so that a due time already past shows as such instead of wrapping. The timer is then
  // set to one second.
  const int64_t due = static_cast<int64_t>(createdAt()) + rekeyAge(lifetime, exchange_timeout(), r);
  const int64_t now = static_cast<int64_t>(engine()->now());
  restartTimer(due > now ? static_cast<uint32_t>(std::min<int64_t>(due - now, UINT32_MAX)) : 1);
}

// May start a rekey, then either deletes the SA at its end or sets the timer for that end. The
// deadline thus holds even when the rekey does not finish.
void Ike2Sa::checkLifetime(bool force) {
  const uint64_t now = engine()->now();
  if (force || kind() == IKE_SA_KIND_PMP || kind() == IKE_SA_KIND_DIZO2) {
    // No rekey when the hard expiry comes before a rekey could finish.
    if (hardExpiry == 0 || hardExpiry > now + exchange_timeout()) startRekey(ike_reason(IKE2_REASON_LIFETIME), 1);
  }
  const uint32_t lifetime = lifetimeSeconds();
  const uint64_t deadline = static_cast<uint64_t>(createdAt()) + lifetime;
  if (lifetime == 0 || now >= deadline) {
    IkeRequestDeleteIkeSa deletion(ike_reason(IKE2_REASON_LIFETIME));
    post(deletion);
    return;
  }
  // The timer now stands for the end of the SA: created at 1000 with lifetime 3600, at time 4555
  // it is set to 45 seconds.
  restartTimer(static_cast<uint32_t>(deadline - now));
}

// The caller may pass a request from its stack, since only the clone is queued. If cloning fails,
// nothing is posted.
void Ike2Sa::post(IkeRequest& request) {
  // A heap copy: when the SA is idle the posted event becomes its handler as it is, and a dying SA rejects (and
  // so frees) it.
  if (IkeEvent* copy = request.clone()) postEvent(copy, 0);
}

void Ike2Sa::startRekey(uint32_t reason, uint32_t flag) {
  // Makes repeated calls harmless: the first one lowers the state to 0xE0, so later calls, such as
  // checkVolume makes after each further message, stop here.
  if (phase_of(state()) <= 0xE0) return;
  setState(0xE0);
  Ike2RequestRekeyIkeSa rekey(reason, flag);
  post(rekey);
}

// Compares each direction on its own with the limits, where 0 means no limit. The soft limit comes
// early enough for the exchanges now running and the rekey itself, the hard one ends the SA.
void Ike2Sa::checkVolume() {
  const uint64_t n = static_cast<uint64_t>(exchangesRunning(0)) + exchangesRunning(1);
  bool soft = false, hard = false;
  if (byteLimit != 0) {
    // Reserves 2048 bytes for each running exchange and one more. With one running and a
    // volumeMargin of 8192 that is 4096 + 8192 = 12288, so a limit of 1000000 turns soft at
    // 987712.
    const uint64_t margin = ((n + 1) << 11) + volumeMargin;
    soft = bytesSent + margin >= byteLimit || bytesReceived + margin >= byteLimit;
    hard = bytesSent >= byteLimit || bytesReceived >= byteLimit;
  }
  if (messageLimit != 0) {
    // In messages: a volumeMargin of 8192 gives 4, one running exchange 2, and 34 are fixed. The
    // margin is 40, and a limit of 1000 turns soft at 960.
    const uint64_t margin = (volumeMargin >> 11) + 2 * n + 34;
    soft = soft || messagesSent + margin >= messageLimit || messagesReceived + margin >= messageLimit;
    hard = hard || messagesSent >= messageLimit || messagesReceived >= messageLimit;
  }
  // Past the hard limit a rekey comes too late.
  if (hard) {
    if (markDying(ike_reason(IKE2_REASON_VOLUME))) ike_engine_kill_sa(*engine(), this, ike_reason(IKE2_REASON_VOLUME));
  } else if (soft) {
    startRekey(ike_reason(IKE2_REASON_VOLUME), 1);
  }
}

void Ike2Sa::recordAlgorithms() {
  IkeSa::Negotiated n = negotiated();
  const Ike2VuzaroAlgs& algs = vuzaro_.algs();
  n.cipher = algs.encryption;
  n.integrity = algs.integrity;
  n.prf = algs.prf;
  n.key_exchange[0] = algs.keyExchange;
  // Entry 0 is the main key exchange, so additional ones shift by one: entry 1 takes
  // additional[0]. Entries beyond the list become 0, which clears values from before.
  for (size_t i = 1; i < std::size(n.key_exchange); ++i)
    n.key_exchange[i] = i - 1 < algs.additional.size() ? algs.additional[i - 1] : 0;
  setNegotiated(n);
}

void Ike2Sa::countProtected(bool sent, uint32_t length, uint32_t offset, uint32_t icv_length) {
  // Counts what lies between the offset and the ICV: length 128, offset 28 and ICV 16 give 84.
  // Adding in 64 bits keeps the comparison from overflowing, and a message too short counts 0
  // bytes.
  const uint64_t counted = length > static_cast<uint64_t>(offset) + icv_length ? length - offset - icv_length : 0;
  if (sent) {
    bytesSent += counted;
    // Stays at the maximum instead of wrapping, as a restart from 0 would put the SA below its
    // limits again.
    if (messagesSent != UINT32_MAX) ++messagesSent;
  } else {
    bytesReceived += counted;
    if (messagesReceived != UINT32_MAX) ++messagesReceived;
  }
  // Runs for each message after counting, so sealing or opening a message can itself start a rekey
  // or mark the SA dying.
  checkVolume();
}

// length includes the ICV, while protectOutbound wants it without. Bad bounds give 1, otherwise
// its result is passed on, 0 being success. Only a message that was really protected is counted.
int32_t Ike2Sa::countSent(uint8_t* message, uint32_t iv_offset, uint32_t length) {
  const uint32_t icv = vuzaro_.icvLength();
  if (message == nullptr || length < icv || length - icv < iv_offset) return 1;
  const int32_t result = vuzaro_.protectOutbound(message, iv_offset, length - icv);
  if (result == 0) countProtected(true, length, iv_offset, icv);
  return result;
}

int32_t Ike2Sa::countReceived(uint8_t* message, uint32_t iv_offset, uint32_t length) {
  const uint32_t icv = vuzaro_.icvLength();
  // The ICV is compared first, so that length - icv in the next test cannot wrap.
  if (message == nullptr || length < icv || length - icv < iv_offset) return 1;
  const int32_t result = vuzaro_.unprotectInbound(message, iv_offset, length - icv);
  // A message that fails its check is not counted, so forged traffic does not bring the SA nearer
  // to its limits.
  if (result == 0) countProtected(false, length, iv_offset, icv);
  return result;
}

namespace {

// The SA's keys in the shape of the SK framing; lengths there include the ICV.
class SaSkCipher final : public Ike2SkCipher {
public:
  explicit SaSkCipher(Ike2Sa& sa) : sa_(sa) {}
  uint32_t blockSize() const override { return sa_.vuzaro().blockSize(); }
  uint32_t ivLength() const override { return sa_.vuzaro().ivLength(); }
  uint32_t icvLength() const override { return sa_.vuzaro().icvLength(); }
  int32_t encrypt(uint8_t* message, uint32_t iv_offset, uint32_t length) override {
    return sa_.countSent(message, iv_offset, length);
  }
  int32_t decrypt(uint8_t* message, uint32_t iv_offset, uint32_t length) override {
    return sa_.countReceived(message, iv_offset, length);
  }

private:
  Ike2Sa& sa_;
};

}  // namespace

// Null until both cipher entries are set, so callers must expect it early in the SA's life. The
// adapter is built once and asks the SA for sizes and keys at each call, so it does not go stale.
Ike2SkCipher* Ike2Sa::skCipher() {
  if (vuzaro_.cipher(0) == 0 || vuzaro_.cipher(1) == 0) return nullptr;
  if (!skCipher_) skCipher_ = std::make_unique<SaSkCipher>(*this);
  return skCipher_.get();
}

bool Ike2Sa::canStart(IkeRequest* request, bool paused) {
  if (request == nullptr || !request->isReadyFor(this)) return false;
  const uint32_t kind = request->kind();
  const bool deletion = kind == IKE_REQ_DELETE_IKE_SA || kind == IKE_REQ_DELETE_IPSEC_SA;
  // Deletions pass while the engine is paused or a start retry is pending. Other requests wait.
  if (!deletion && (paused || startTimer_ != 0)) return false;
  // Without an exchange this only asks whether the window has room. createExchange takes the slot
  // later with a second call.
  return ownWindow.allocateRequestId(nullptr);
}

// Null has two meanings: a request that cannot start yet goes back through finishHandler, while
// one without a usable class or maker leaves a failure reason. A null request just returns the
// exchange of the base slot.
IkeExchange* Ike2Sa::createExchange(IkeRequest* request, uint32_t exchange_class) {
  if (request == nullptr) return ownWindow.baseSlot().exchange();
  if (!canStart(request, engine()->paused.load() != 0)) {
    finishHandler(request, false);
    return nullptr;
  }
  if (exchange_class == 0) {
    noteFailure(ike_reason(IKE2_REASON_NO_EXCHANGE));
    return nullptr;
  }
  ExchangeMaker maker = starts_initiator_exchange(exchange_class) ? exchangeMaker(exchange_class) : nullptr;
  Ike2Exchange* exchange = maker != nullptr ? maker(*this, request) : nullptr;
  if (exchange == nullptr) {
    noteFailure(ike_reason(IKE2_REASON_BAD_CLASS));
    return nullptr;
  }
  if (!ownWindow.allocateRequestId(exchange)) {
    // The window filled between the test and now: the request waits for a free slot.
    IkeExchange::destroy(exchange);
    finishHandler(request, false);
    return nullptr;
  }
  // Comes after the slot is taken, so an exchange that found no room is dropped before it was set
  // up from the request.
  exchange->initFromRequest(this, request);
  return exchange;
}

void Ike2Sa::startExchange(IkeExchange* exchange, IkeEvent* event) {
  if (exchange != nullptr) exchange->step(event, IKE_RESUME_START);
}

// Ends an exchange unless it still has work or waits for fragments. True tells the caller that it
// timed out; a timed-out liveness check returns false, because the SA's end is dealt with here.
bool Ike2Sa::settleExchange(IkeExchange* exchange) {
  if (exchange == nullptr) return false;
  if (exchange->started() && !exchange->completed() && exchange->hasWork()) return false;
  if (waits_for_fragments(*this, *exchange)) return false;
  // Both facts are read before the exchange is destroyed, since they cannot be asked of it
  // afterwards.
  const bool liveness = exchange->request() != nullptr && exchange->request()->kind() == IKE_REQ_CHECK_LIVENESS;
  const bool timed_out = exchange->statusCode() == IKE_XCHG_TIMEOUT;
  IkeExchange::destroy(exchange);
  // A liveness check without an answer: the peer is gone (another check would only time out again).
  if (timed_out && liveness && markDying(ike_reason(REASON_DEAD_PEER)))
    ike_engine_kill_sa(*engine(), this, ike_reason(REASON_DEAD_PEER));
  return timed_out && !liveness;
}

// Brings the deadlines of running exchanges in both windows forward to at most the given seconds
// from now. True if at least one exchange reports a change.
bool Ike2Sa::shortenTimeouts(uint32_t seconds) {
  const uint64_t limit = engine()->now() + seconds;
  bool any = false;
  for (Ike2MessageWindow* window : {&ownWindow, &peerWindow}) {
    for (uint32_t i = 0; Ike2WindowSlot* slot = window->slotAt(i); ++i) {
      if (slot->exchange() != nullptr && slot->exchange()->shortenDeadline(limit)) any = true;
    }
  }
  return any;
}

// Applies to an initiator with MOBIKE whose NAT bit is set and which does not run over TCP. It is
// asked again at each timer, so the checks stop by themselves when this changes.
bool Ike2Sa::natCheckApplies() {
  return (flags() & ROLE_INITIATOR_BIT) != 0 && (saFlags() & IKE2_SA_MOBIKE) != 0 && (natState() & BEHIND_NAT) != 0 &&
         localEndpoint().protocol != TRANSPORT_TCP;
}

void Ike2Sa::onTimer(uint16_t queue) {
  Ike2SaHooks hooks;
  {
    std::lock_guard<std::mutex> guard(g_hooks_lock);
    // Works on a copy, so the lock is not held while a hook runs.
    hooks = g_hooks;
  }
  switch (queue) {
    case IKE2_TIMER_NAT:
      // The timer has fired, so its ID is spent. Each case clears it first, or the queue would
      // still count as armed.
      natTimer_ = 0;
      if (natCheckApplies()) {
        // At least one second: an interval of 0 would make the timer fire again without pause.
        armTimer(IKE2_TIMER_NAT, std::max<uint32_t>(ZOZIDUV::server.IKE.NATKA_INTERVAL.get(), 1));
        if (hooks.checkNat != nullptr) postEvent(hooks.checkNat, 0);
      }
      return;
    case IKE2_TIMER_START:
      // Has to be cleared before the handler call, because canStart refuses ordinary requests
      // while this timer is set.
      startTimer_ = 0;
      onHandlerDone(nullptr);
      return;
    case IKE2_TIMER_HEALTH:
      healthTimer_ = 0;
      // Updates addresses only in phase 0x10 and while the timestamp is at most 10 seconds old.
      // Without a timestamp hook, age does not matter.
      if (phase_of(state()) == 0x10 && hooks.updateAddresses != nullptr &&
          (hooks.addressTimestamp == nullptr || hooks.addressTimestamp(*engine()) + HEALTH_WINDOW >= engine()->now()))
        hooks.updateAddresses->execute(this);
      return;
    case IKE2_TIMER_TCP_RETRY:
      tcpRetryTimer_ = 0;
      if (phase_of(state()) == 0x10 && hooks.tcpReconnect != nullptr) hooks.tcpReconnect(*this);
      return;
    case IKE2_TIMER_SYNC:
      syncTimer_ = 0;
      armTcpLivenessTimer(0);
      return;
    default:
      IkeSa::onTimer(queue);
  }
}

// Takes an ended exchange off its window and tells whether others still run. Slots tagged
// IKE2_SLOT_OUTSIDE or higher live in akeSlots instead and are removed there, always with true.
bool Ike2Sa::releaseSlot(IkeExchangeSlot* slot) {
  auto* window_slot = dynamic_cast<Ike2WindowSlot*>(slot);
  if (window_slot == nullptr) return exchangesRunning(0) + exchangesRunning(1) != 0;
  if (window_slot->tag < IKE2_SLOT_OUTSIDE) {
    // The lowest tag bit tells the windows apart: set for the peer's, clear for the own one.
    Ike2MessageWindow& window = (window_slot->tag & 1) != 0 ? peerWindow : ownWindow;
    // A slot whose held message expired comes here too, without an exchange to count off.
    if (!window_slot->counted) return exchangesRunning(0) + exchangesRunning(1) != 0;
    // Makes the release count once: a second call for the same slot leaves at the test above.
    window_slot->counted = false;
    if (window.count != 0) --window.count;
    // An own request's messages are of no more use; a response stays to answer retransmissions.
    if ((window_slot->tag & 1) == 0) window_slot->out.clear();
    window_slot->cancelTimer();
    window_slot->kindRole = window_slot->kindRole & 1;
    return exchangesRunning(0) + exchangesRunning(1) != 0;
  }
  auto found = akeSlots.find(window_slot->messageId);
  // The ID may by now belong to another slot, so the pointer is compared too. After the erase
  // window_slot must not be used.
  if (found != akeSlots.end() && found->second.get() == window_slot) akeSlots.erase(found);
  return true;
}

// Numbers the slots of both windows in one row, own ones first: with 4 own slots, index 5 is the
// peer's slot 1. Null marks the end.
IkeExchangeSlot* Ike2Sa::exchangeAt(uint32_t index) {
  uint32_t own = 0;
  for (; Ike2WindowSlot* slot = ownWindow.slotAt(own); ++own) {
    if (own == index) return slot;
  }
  return peerWindow.slotAt(index - own);
}

// The peer's exchanges are recognised by their purpose, since it is the peer that holds the
// request. Only rekeys and deletions of IPsec SAs can match, and only with an SPI.
bool Ike2Sa::findPeerExchange(uint32_t kind_mask, uint32_t protocol, uint32_t spi) {
  if (spi == 0) return false;
  for (uint32_t i = 0; Ike2WindowSlot* slot = peerWindow.slotAt(i); ++i) {
    IkeExchange* exchange = slot->exchange();
    if (exchange == nullptr) continue;
    const uint8_t purpose = exchange->purpose();
    const bool wanted = (purpose == PURPOSE_REKEY_IPSEC && (kind_mask & KIND_BIT_REKEY_IPSEC) != 0) ||
                        (purpose == PURPOSE_DELETE_IPSEC && (kind_mask & KIND_BIT_DELETE_IPSEC) != 0);
    if (wanted && exchange->concernsSpi(protocol, spi)) return true;
  }
  return false;
}

// Looks for a running own exchange by the kind of its request. SPI 0 accepts the first of a wanted
// kind; otherwise the SPI must match too, which only the three IPsec SA kinds can do.
bool Ike2Sa::findExchange(uint32_t kind_mask, uint32_t protocol, uint32_t spi) {
  for (uint32_t i = 0; Ike2WindowSlot* slot = ownWindow.slotAt(i); ++i) {
    IkeExchange* exchange = slot->exchange();
    IkeRequest* request = exchange != nullptr ? exchange->request() : nullptr;
    // A CREATE_CHILD_SA exchange that runs its additional key exchanges has left the window: its follow-up's
    // request carries it, and it is what is running.
    if (IkeExchange* carried = request != nullptr ? request->carriedExchange() : nullptr) {
      exchange = carried;
      request = exchange->request();
    }
    if (request == nullptr || (request->kindBit() & kind_mask) == 0) continue;
    if (spi == 0) return true;
    const uint32_t kind = request->kind();
    if ((kind == IKE_REQ_CREATE_IPSEC_SA || kind == IKE_REQ_REKEY_IPSEC_SA || kind == IKE_REQ_DELETE_IPSEC_SA) &&
        exchange->concernsSpi(protocol, spi))
      return true;
  }
  return false;
}

bool Ike2Sa::hasExchangeFor(uint32_t side, uint32_t kind_mask, uint32_t protocol, uint32_t spi) {
  // SPI 0 is stopped here, because findExchange would take it as "any SPI". Side 0 is the own
  // window, other values the peer's.
  if (side == 0) return spi != 0 && findExchange(kind_mask, protocol, spi);
  return findPeerExchange(kind_mask, protocol, spi);
}

// Gives an exchange the next own message ID, also when its message is already built: the ID in the
// header is then overwritten in place.
void Ike2Sa::nextMessageId(Ike2Exchange& exchange) {
  const uint32_t id = ownWindow.next;
  exchange.setMessageId(id);
  if (IkeExchangeSlot* slot = exchange.slot()) {
    slot->messageId = id;
    // Only when the buffer holds the marker room and a whole 28-byte IKE header. Bytes 20 to 23
    // are the message ID, high byte first: 0x102 becomes 00 00 01 02.
    if (slot->out.length() >= IkeOutMessage::MARKER_ROOM + 28) {
      uint8_t* header = slot->out.header();
      header[20] = static_cast<uint8_t>(id >> 24);
      header[21] = static_cast<uint8_t>(id >> 16);
      header[22] = static_cast<uint8_t>(id >> 8);
      header[23] = static_cast<uint8_t>(id);
    }
  }
  ++ownWindow.next;
  ownWindow.lowest = ownWindow.next;
}

// Steps through the own exchanges of the wanted kinds. Start with index 0 and pass it back
// unchanged: it already points behind the slot just returned.
Ike2Exchange* Ike2Sa::nextExchangeWith(uint32_t kind_bits, uint32_t& index) {
  while (Ike2WindowSlot* slot = ownWindow.slotAt(index)) {
    ++index;
    IkeExchange* exchange = slot->exchange();
    if (exchange != nullptr && exchange->request() != nullptr && (exchange->request()->kindBit() & kind_bits) != 0)
      return static_cast<Ike2Exchange*>(exchange);
  }
  return nullptr;
}

bool Ike2Sa::stateIsStep0() const { return (state() & 0x0F) == 0; }

bool Ike2Sa::stateAtLeastPhase(uint8_t phase, uint8_t step) const {
  const uint8_t now = state();
  // Both conditions must hold. The step is compared with the high nibble filled up, so callers
  // pass it as 0xF0 plus the step: state 0xE5 becomes 0xF5 and passes for 0xF3.
  return phase_of(now) >= phase && static_cast<uint8_t>(now | 0xF0) >= step;
}

void Ike2Sa::noteFailure(uint32_t code) { noteLowestReason(code); }

// Stops the timer without setting it. The cleared count lets the next scheduleStartRetry open a
// new period.
void Ike2Sa::restartStartTimer() {
  cancelTimer(IKE2_TIMER_START);
  startRetries_ = 0;
}

// True while a retry is pending or newly set, false once the period is over. With a timeout of 30
// and a retry at each firing, attempts come at 1, 2, 3, 4, 6, 8, 10, 13, 16, 21, 26 and 30
// seconds, then it gives up.
bool Ike2Sa::scheduleStartRetry(bool immediate) {
  if (startTimer_ != 0) return true;
  const uint64_t now = engine()->now();
  if (startRetries_ == 0) startDeadline_ = now + exchange_timeout();
  if (now >= startDeadline_) return false;
  uint64_t delay = immediate ? 1 : RETRY_DELAYS[std::min<uint32_t>(startRetries_, 9)];
  // The last delay is cut so that an attempt falls on the deadline and not behind it.
  delay = std::min<uint64_t>(delay, startDeadline_ - now);
  armTimer(IKE2_TIMER_START, static_cast<uint32_t>(delay));
  // Stops at 255, because a count back at 0 would read as a first attempt and set a new deadline.
  if (startRetries_ != 255) ++startRetries_;
  return true;
}

// Checks once now and then at each interval. A running timer is left alone, so repeated calls do
// not postpone it.
void Ike2Sa::scheduleNatCheck() {
  if (natTimer_ != 0 || !natCheckApplies()) return;
  armTimer(IKE2_TIMER_NAT, std::max<uint32_t>(ZOZIDUV::server.IKE.NATKA_INTERVAL.get(), 1));
  IkeEvent* check = ike2_sa_hooks().checkNat;
  if (check != nullptr) postEvent(check, 0);
}

void Ike2Sa::scheduleHealthCheck() { armTimer(IKE2_TIMER_HEALTH, 1); }

// Sets the timer to one interval after the last activity, or posts a liveness check when that
// moment has passed. It concerns an initiator over TCP with one of the sync flags; an interval of
// 0 turns it off. A reference of 0 means that the last activity is worked out here.
void Ike2Sa::armTcpLivenessTimer(uint64_t reference, bool rearm) {
  if (rearm) cancelTimer(IKE2_TIMER_SYNC);
  // Exchanges that end while the SA shuts down arm nothing.
  if (syncTimer_ != 0 || shutDown_) return;
  if ((flags() & ROLE_INITIATOR_BIT) == 0 || localEndpoint().protocol != TRANSPORT_TCP ||
      (saFlags() & (IKE2_SA_MID_SYNC | IKE2_SA_SN_SYNC)) == 0)
    return;
  const uint32_t interval = ZOZIDUV::server.IKE.IKETCP_LIVENESS_INTERVAL.get();
  if (interval == 0) return;
  const uint64_t now = engine()->now();
  if (reference == 0) {
    // The most recent of the last exchange and the last ESP-in-UDP traffic between the SA's addresses.
    const uint32_t last = lastCheckTime();
    // Without a usable last check the age is the whole clock, which puts the reference at 0 and
    // the check overdue.
    uint64_t age = last != 0 && last <= now ? now - last : now;
    if (engine()->sadb.checkForOutTraffic) {
      const uint32_t udp_age = engine()->sadb.checkForOutTraffic(getLocalAddress(), getPeerAddress());
      // 0 means that no traffic was seen. At time 1000 with a last check at 940 and traffic 20
      // seconds ago, the reference is 980, so an interval of 60 sets 40 seconds.
      if (udp_age != 0) age = std::min<uint64_t>(age, udp_age);
    }
    reference = now - age;
  }
  if (now >= reference + interval) {
    // A dying SA runs the check's reject path at once.
    postEvent(&IkeRequestCheckLiveness::instance(), 0);
    return;
  }
  armTimer(IKE2_TIMER_SYNC, static_cast<uint32_t>(std::min<uint64_t>(reference + interval - now, UINT32_MAX)));
}

void Ike2Sa::noteActivity(uint64_t now) {
  // The delayed liveness check counts from the last check time; the keep-alive over TCP starts over.
  setLastCheckTime(static_cast<uint32_t>(now));
  armTcpLivenessTimer(now, true);
}

// Applies the held sender address once; pending is cleared before the updates. A TCP sender is
// taken over by a responder only, which then passes the new encapsulation on.
void Ike2Sa::takeHeldSender() {
  if (!heldSender.pending) return;
  heldSender.pending = false;
  const IkeEndpoint& remote = heldSender.remote;
  if (remote.protocol != TRANSPORT_TCP) {
    updateRemoteAddress(IkeEndpoint{remote.address, remote.port, 17}, false);
  } else if ((flags() & ROLE_INITIATOR_BIT) == 0) {
    updateAddresses(heldSender.local, remote, nullptr);
    pushEncap();
  }
}

// Returns null when memory runs out, in the constructor as well. The caller owns the SA until it
// hands it to the engine.
Ike2Sa* ike2_new_initiator_sa(IkeEngine* engine, uint8_t kind, uint8_t creating_class, const IkeEndpoint& local,
                              const IkeEndpoint& remote, uint32_t ike_rule) {
  IkeSaSetup setup;
  // The version byte of the IKE header: major 2 in the high nibble, minor 0.
  setup.version = 0x20;
  setup.kind = kind;
  setup.creation_exchange = creating_class;
  setup.local = local;
  setup.peer = remote;
  setup.ike_rule = ike_rule;
  setup.flags = creating_class == IKE2_CLASS_RESUME ? ROLE_INITIATOR | ROLE_RESUMED : ROLE_INITIATOR;
  try {
    return new Ike2Sa(setup, engine);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

Ike2Sa* ike2_new_responder_sa(IkeEngine* engine, uint8_t version, uint8_t creating_class, uint64_t initiator_spi,
                              const IkeEndpoint& local, const IkeEndpoint& remote, uint32_t header_offset) {
  IkeSaSetup setup;
  setup.version = version;
  setup.creation_exchange = creating_class;
  setup.peer_spi = initiator_spi;
  setup.local = local;
  setup.peer = remote;
  setup.flags = ROLE_RESPONDER;
  setup.sa_flags = header_offset;
  try {
    return new Ike2Sa(setup, engine);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

// The returned function keeps a reference to the engine, which must outlive it; rule and kind are
// copied. Each call makes a new SA and tries resumption if a ticket can be loaded.
std::function<IkeSa*(const IkeEndpoint& local, const IkeEndpoint& remote)> ike2_attempt_maker(IkeEngine& engine,
                                                                                              uint32_t ike_rule,
                                                                                              uint8_t kind) {
  return [&engine, ike_rule, kind](const IkeEndpoint& local, const IkeEndpoint& remote) -> IkeSa* {
    std::vector<uint8_t> ticket;
    // Loading consumes the ticket: only when a resumption can be tried at all.
    const bool resume = Ike2Sa::exchangeMaker(IKE2_CLASS_RESUME) != nullptr &&
                        ZOZIDUV::server.IKE.RESUMPTION_ENABLED.get() && ike_resumption_key_present() &&
                        ike_ticket_load(engine.ticketFolder, remote.address, kind, ticket);
    Ike2Sa* sa =
        ike2_new_initiator_sa(&engine, kind, resume ? IKE2_CLASS_RESUME : IKE2_CLASS_INIT, local, remote, ike_rule);
    if (sa == nullptr) return nullptr;
    sa->resumptionTicket = std::move(ticket);
    return ike_engine_add_sa(engine, sa, remote, nullptr);
  };
}

// Like ike2_attempt_maker, but starts with a full IKE_SA_INIT each time and leaves a stored ticket
// alone.
std::function<IkeSa*(const IkeEndpoint& local, const IkeEndpoint& remote)> ike2_fallback_attempt_maker(
    IkeEngine& engine, uint32_t ike_rule, uint8_t kind) {
  return [&engine, ike_rule, kind](const IkeEndpoint& local, const IkeEndpoint& remote) -> IkeSa* {
    Ike2Sa* sa = ike2_new_initiator_sa(&engine, kind, IKE2_CLASS_INIT, local, remote, ike_rule);
    if (sa == nullptr) return nullptr;
    return ike_engine_add_sa(engine, sa, remote, nullptr);
  };
}

// Tells whether the peer's NAT detection hash differs from the one before, and keeps the new one.
// The first hash is not a change, as there is nothing to compare it with. At most 20 bytes, a
// SHA-1 digest, are kept, and a different length counts as different.
bool ike2_remember_natd_hash(Ike2Sa& sa, const uint8_t* hash, uint32_t length) {
  const size_t kept = std::min<size_t>(length, 20);
  const bool changed =
      !sa.lastNatHash.empty() && !std::equal(sa.lastNatHash.begin(), sa.lastNatHash.end(), hash, hash + kept);
  sa.lastNatHash.assign(hash, hash + kept);
  return changed;
}
