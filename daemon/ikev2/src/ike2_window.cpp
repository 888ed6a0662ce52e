#include <ikev2/ike2_window.h>

#include <ikev2/ike2_exchange.h>
#include <ikev2/ike2_sa.h>

#include <openssl/crypto.h>

#include <algorithm>
#include <cstring>

void Ike2WindowSlot::clear() {
  if (exchange() != nullptr) cancel(true);
  out.clear();
  cancelTimer();
  kindRole = kindRole & 1;
  fatal = false;
  counted = false;
  answered = AnsweredRequest{};
}

void Ike2WindowSlot::takeFrom(Ike2WindowSlot& other) {
  moveFrom(other);
  fatal = other.fatal;
  counted = other.counted;
  answered = other.answered;
  other.fatal = false;
  other.counted = false;
  other.answered = AnsweredRequest{};
}

void Ike2WindowSlot::recordAnswered(uint32_t id, const IkeInMessage& request) {
  answered = AnsweredRequest{};
  answered.id = id;
  answered.whole = (request.conditionA & IKE_MSG_REASSEMBLED) == 0 && request.digested();
  if (answered.whole) std::memcpy(answered.digest, request.digest(), sizeof(answered.digest));
  const IkeEndpointRecord& from = request.peerEndpoint();
  answered.from = IkeEndpoint{from.address, from.port, from.protocol};
}

bool Ike2WindowSlot::repeatsAnswered(uint32_t id, const IkeInMessage& message) const {
  return answered.id == id && answered.whole && message.digested() &&
         CRYPTO_memcmp(answered.digest, message.digest(), sizeof(answered.digest)) == 0;
}

Ike2MessageWindow::Ike2MessageWindow(IkeSa* owner, uint8_t direction, int32_t log_level)
    : owner_(owner),
      direction_(direction),
      logLevel_(log_level),
      base_(owner, direction, log_level),
      lastReply_(owner, direction, log_level) {}

Ike2MessageWindow::~Ike2MessageWindow() { resetWindow(); }

Ike2WindowSlot& Ike2MessageWindow::slotOf(uint32_t id) { return slots_.empty() ? base_ : *slots_[id % width()]; }

void Ike2MessageWindow::bindTo(Ike2WindowSlot& slot, Ike2Exchange* exchange, uint32_t id) {
  slot.purpose = 0;
  slot.bind(exchange);
  slot.counted = true;
  exchange->setMessageId(id);
  ++count;
}

void Ike2MessageWindow::usedUp() {
  // Past the last message ID the SA can send nothing, not even its Delete, and reusing IDs under the same keys is
  // no option: it ends like an SA past its message limit. Noted only: the SA is marked dying once the running
  // handler is done.
  if (owner_ != nullptr) owner_->noteLowestReason(ike_reason(IKE2_REASON_VOLUME));
}

Ike2MessageWindow::Accept Ike2MessageWindow::acceptRequestId(Ike2Exchange* exchange, uint32_t id) {
  // The "none" marker is no message ID: taking it would move next past the top of the range.
  if (id == IKE2_NO_MESSAGE_ID) return REFUSED;
  const uint32_t n = width();
  if (n == 0) {
    if (id != next) return id < next ? OLD : REFUSED;
  } else {
    if (id < lowest) return OLD;
    // IDs wrap only after 2^32 requests, which the SA's lifetime never sees; the difference keeps the test exact.
    if (id - lowest > n) return REFUSED;
  }
  Ike2WindowSlot& slot = slotOf(id);
  if (n != 0 && slot.messageId == id) return OLD;
  if (slot.exchange() != nullptr) return REFUSED;
  if (exchange == nullptr) return ACCEPTED;
  bindTo(slot, exchange, id);
  return ACCEPTED;
}

bool Ike2MessageWindow::allocateRequestId(Ike2Exchange* exchange) {
  // The IDs are used up once next reaches the "none" marker; next never wraps to IDs sent before.
  if (next == IKE2_NO_MESSAGE_ID) return false;
  Ike2WindowSlot& slot = slotOf(next);
  if (slot.exchange() != nullptr || next < lowest) return false;
  if (exchange == nullptr) return true;
  const uint32_t id = next;
  ++next;
  slot.messageId = id;
  bindTo(slot, exchange, id);
  if (next - lowest > width()) lowest = next - width();
  slot.out.clear();
  if (next == IKE2_NO_MESSAGE_ID) usedUp();
  return true;
}

void Ike2MessageWindow::completeRequestId(Ike2Exchange* exchange) {
  if (exchange == nullptr || exchange->slot() == &lastReply_) return;
  const uint32_t id = exchange->messageId();
  Ike2WindowSlot& slot = slotOf(id);
  if (slot.messageId != id) {
    // The first IKE_AUTH request keeps the IKE_SA_INIT messages of ID 0 for its AUTH payload.
    if (!(slot.messageId == 0 && exchange->kind() == IKE2_CLASS_AUTH)) slot.out.clear();
    slot.messageId = id;
  }
  if (id >= next) next = id + 1;
  if (width() == 0) lowest = id;
  if (lowest != id) return;
  for (uint32_t steps = 0; steps <= width(); ++steps) {
    if (slotOf(lowest).messageId != lowest) break;
    ++lowest;
  }
}

void Ike2MessageWindow::bindSyncSlot(Ike2Exchange* exchange) {
  if (lastReply_.counted && count != 0) --count;
  lastReply_.clear();
  if (exchange == nullptr) return;
  lastReply_.messageId = 0;
  bindTo(lastReply_, exchange, 0);
}

void Ike2MessageWindow::resetWindow() {
  base_.clear();
  // Destroyed one by one: an exchange's destructor may still look at the vector through its SA.
  for (auto& slot : slots_) slot->clear();
  slots_.clear();
  count = 0;
  lastReply_.clear();
}

Ike2WindowSlot* Ike2MessageWindow::slotAt(uint32_t index) {
  if (base_.holdsSomething()) {
    if (index == 0) return &base_;
    --index;
  }
  for (auto& slot : slots_) {
    if (!slot->holdsSomething()) continue;
    if (index == 0) return slot.get();
    --index;
  }
  if (lastReply_.holdsSomething() && index == 0) return &lastReply_;
  return nullptr;
}

Ike2WindowSlot* Ike2MessageWindow::slotForId(uint32_t id) {
  if (base_.holdsSomething() && base_.messageId == id) return &base_;
  if (!slots_.empty() && id < next) {
    Ike2WindowSlot& slot = slotOf(id);
    if (slot.holdsSomething() && slot.messageId == id) return &slot;
  }
  return nullptr;
}

void Ike2MessageWindow::restartAt(uint32_t id) {
  const uint32_t n = width();
  for (uint32_t i = 0; i <= n; ++i) {
    Ike2WindowSlot& slot = slotOf(lowest + i);
    if (IkeExchange* exchange = slot.exchange()) {
      // Destroyed while still bound, so that its clean-up hands the request back to the SA to run again; the
      // SA's release of the slot takes it off the count.
      exchange->setStatus(ike_xchg_status(IKE2_XCHG_MID_SYNC), 0);
      IkeExchange::destroy(exchange);
    }
    if (slot.counted) {
      slot.counted = false;
      if (count != 0) --count;
    }
    slot.clear();
  }
  next = lowest = id;
  if (id == IKE2_NO_MESSAGE_ID) usedUp();
}

bool Ike2MessageWindow::giveBackId(uint32_t id) {
  if (next != id + 1) return false;
  next = id;
  // A bound of 0 opens the window fully; the next allocation slides it up again.
  lowest = id - lowest > width() ? id - width() : 0;
  return true;
}

void Ike2MessageWindow::resizeWindow(uint32_t new_width, bool move) {
  if (new_width < 2) return;
  new_width = std::min(new_width, IKE2_MAX_WINDOW);
  if (new_width <= width()) return;
  std::vector<std::unique_ptr<Ike2WindowSlot>> grown;
  grown.reserve(new_width);
  for (uint32_t i = 0; i < new_width; ++i)
    grown.push_back(std::make_unique<Ike2WindowSlot>(owner_, direction_, logLevel_));
  if (!slots_.empty()) {
    if (move) {
      for (auto& old : slots_) {
        if (old->messageId == 0 || old->messageId == IKE2_NO_MESSAGE_ID) continue;
        // Two old slots may name IDs of the same new place; the first keeps it, the other ends below.
        Ike2WindowSlot& target = *grown[old->messageId % new_width];
        if (!target.holdsSomething()) target.takeFrom(*old);
      }
    }
    // Whatever did not move ends here.
    for (auto& old : slots_) {
      if (old->counted && count != 0) --count;
      old->clear();
    }
    slots_.swap(grown);
    return;
  }
  slots_.swap(grown);
  if (next == 0) {
    slots_[base_.messageId % new_width]->messageId = IKE2_NO_MESSAGE_ID;
  } else if (move) {
    slots_[base_.messageId % new_width]->takeFrom(base_);
  }
}
