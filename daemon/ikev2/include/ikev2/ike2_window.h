// The two message-ID windows of an IKEv2 SA: the requests this side sends and the requests the peer sends. A
// window maps message IDs to slots (ID modulo the width); a slot holds the exchange serving the ID and, after it,
// the stored response that answers a retransmitted request. Touched only on the SA's event thread.
#pragma once

#include <ike/exchange.h>
#include <ike/in_message.h>

#include <cstdint>
#include <memory>
#include <vector>

class Ike2Exchange;

inline constexpr uint32_t IKE2_NO_MESSAGE_ID = 0xFFFFFFFFu;
inline constexpr uint32_t IKE2_MAX_WINDOW = 256;
// Slot tags: the direction bit of a window slot; slots outside any window are tagged 255.
inline constexpr uint8_t IKE2_SLOT_OWN = 0;
inline constexpr uint8_t IKE2_SLOT_PEER = 1;
inline constexpr uint8_t IKE2_SLOT_OUTSIDE = 255;

class Ike2WindowSlot final : public IkeExchangeSlot {
public:
  Ike2WindowSlot(IkeSa* sa, uint8_t slot_tag, int32_t level) : IkeExchangeSlot(sa), tag(slot_tag), logLevel(level) {}
  // A bound exchange or a stored message.
  bool holdsSomething() const { return exchange() != nullptr || out.length() != 0; }
  // Ends what the slot holds: the exchange (with the SA's reason), the stored message and the timer.
  void clear();
  // Takes over the other slot's content, including its fatal mark.
  void takeFrom(Ike2WindowSlot& other);

  // The request the slot's reply answers, as it arrived once its integrity was checked: a repetition gets the
  // reply again only when it is this request, from where it came or from the SA's peer.
  struct AnsweredRequest {
    uint32_t id = IKE2_NO_MESSAGE_ID;
    // The digest of its bytes; none for a request put together from fragments (its fragments are checked
    // against the keys instead).
    bool whole = false;
    uint8_t digest[IkeInMessage::DIGEST_LENGTH] = {};
    IkeEndpoint from{0, 0, 0};
  };
  AnsweredRequest answered;
  // Records the authenticated request of message ID `id` (digested before its decryption).
  void recordAnswered(uint32_t id, const IkeInMessage& request);
  // Whether the message repeats the recorded request of its message ID byte for byte.
  bool repeatsAnswered(uint32_t id, const IkeInMessage& message) const;

  uint8_t tag;
  // A failure of the slot's exchange ends the IKE SA.
  bool fatal = false;
  // The slot is one of the window's count of slots in use.
  bool counted = false;
  int32_t logLevel;
};

class Ike2MessageWindow {
public:
  enum Accept : uint32_t { ACCEPTED = 0, OLD = 1, REFUSED = 2 };

  // direction: IKE2_SLOT_OWN or IKE2_SLOT_PEER.
  Ike2MessageWindow(IkeSa* owner, uint8_t direction, int32_t log_level);
  Ike2MessageWindow(const Ike2MessageWindow&) = delete;
  Ike2MessageWindow& operator=(const Ike2MessageWindow&) = delete;
  ~Ike2MessageWindow();

  // Peer window: whether a request with that ID may run now (bound to the exchange when one is given);
  // IKE2_NO_MESSAGE_ID never may.
  Accept acceptRequestId(Ike2Exchange* exchange, uint32_t id);
  // Own window: whether the next ID can be used; with an exchange, the exchange takes it. IKE2_NO_MESSAGE_ID is
  // never handed out: the exchange that takes the ID below it leaves the window used up, which ends the SA.
  [[nodiscard]] bool allocateRequestId(Ike2Exchange* exchange);
  // The message with the exchange's ID was received and accepted: the window slides.
  void completeRequestId(Ike2Exchange* exchange);
  // Puts the exchange into the last-reply slot, ending what it held.
  void bindSyncSlot(Ike2Exchange* exchange);
  // Ends everything the window holds.
  void resetWindow();
  // The index-th slot that holds something (base slot, vector slots, last-reply slot), or null.
  Ike2WindowSlot* slotAt(uint32_t index);
  Ike2WindowSlot* slotForId(uint32_t id);
  // Ends every exchange of the window with status 107 and starts it over at the ID (at IKE2_NO_MESSAGE_ID the
  // window is used up, which ends the SA).
  void restartAt(uint32_t id);
  // True when the ID was the newest allocated one; it is then allocated again next.
  bool giveBackId(uint32_t id);
  // Grows the window to the width (2..256; smaller or equal widths are ignored); with move, the slots keep their
  // content under the new mapping.
  void resizeWindow(uint32_t width, bool move);

  // The slot an ID maps to (the base slot while the width is 0).
  Ike2WindowSlot& slotOf(uint32_t id);
  Ike2WindowSlot& baseSlot() { return base_; }
  Ike2WindowSlot& lastReplySlot() { return lastReply_; }
  uint32_t width() const { return static_cast<uint32_t>(slots_.size()); }
  // The number of requests that may be under way at once.
  uint32_t size() const { return slots_.empty() ? 1 : width(); }
  uint32_t lowest = 0;
  uint32_t next = 0;
  uint32_t count = 0;
  uint8_t direction() const { return direction_; }

private:
  void bindTo(Ike2WindowSlot& slot, Ike2Exchange* exchange, uint32_t id);
  // No request can go out of this window any more: the SA is to end.
  void usedUp();

  IkeSa* owner_;
  uint8_t direction_;
  int32_t logLevel_;
  Ike2WindowSlot base_;
  std::vector<std::unique_ptr<Ike2WindowSlot>> slots_;
  Ike2WindowSlot lastReply_;
};
