// The outgoing message of an exchange slot: the buffer a message is built in (4 bytes of room for the non-ESP
// marker, then the IKE header and the payloads), its fragments, and what its sends and retransmissions counted.
#pragma once

#include <ike/log_text.h>

#include <atomic>
#include <cstdint>
#include <vector>

class IkeExchange;
struct IkeEndpoint;

// Where the building of a message stands (kept by the exchange).
struct IkeBuildCursor {
  static constexpr uint32_t MAX_DEFERRED = 10;
  uint32_t writePosition = 0;
  // Offset of the Next Payload byte of the last payload header written (20: the IKE header's, after the marker).
  uint32_t lastHeader = 20;
  uint32_t deferredPositions[MAX_DEFERRED] = {};
  uint8_t deferredEntries[MAX_DEFERRED] = {};
  uint8_t deferredCount = 0;
};

struct IkeOutFragment {
  uint32_t length = 0;
  uint8_t* buffer = nullptr;
};

class IkeOutMessage {
public:
  static constexpr uint8_t SENT = 0x01;
  static constexpr uint8_t EVERY_SECOND = 0x02;
  static constexpr uint32_t MARKER_ROOM = 4;

  IkeOutMessage() = default;
  IkeOutMessage(const IkeOutMessage&) = delete;
  IkeOutMessage& operator=(const IkeOutMessage&) = delete;
  ~IkeOutMessage() { clear(); }

  // Prepares a new message of the exchange: marker room and header, no payloads, never sent.
  [[nodiscard]] bool reset(IkeExchange& exchange, IkeBuildCursor& cursor);
  // Frees the buffer and the fragments and zeroes everything.
  void clear();
  // Takes over the other message as it stands; the other is left empty.
  void moveFrom(IkeOutMessage& other);
  // Reserves n bytes at the end; the offset of the first, or UINT32_MAX when memory ran out.
  uint32_t reserve(uint32_t n);
  // Inserts a payload of `size` bytes (header included) of type T at an earlier offset; its offset, or
  // UINT32_MAX when memory ran out or the offset is not a payload boundary of the message.
  uint32_t insertPayload(uint8_t type, uint32_t position, uint32_t size);
  // Takes over fragments (each a malloc block beginning with the marker room, like the message).
  void setFragments(std::vector<IkeOutFragment> fragments);
  void freeFragments();

  uint8_t* data() { return buffer_; }
  const uint8_t* data() const { return buffer_; }
  uint32_t length() const { return length_; }
  uint32_t capacity() const { return capacity_; }
  uint32_t growthStep() const { return growthStep_; }
  uint8_t* header() { return buffer_ + MARKER_ROOM; }
  const std::vector<IkeOutFragment>& fragments() const { return fragments_; }

  uint8_t flags = 0;
  uint8_t sendCount = 0;
  uint32_t payloadStart = 0;
  uint32_t features = 0;
  // Engine time of the last send; 0: never sent.
  uint64_t lastSendTime = 0;
  IkeLogText text;
  IkeLogText innerText;
  // The message before encryption (from its IKE header) and its SK payload's offset there, kept while the peer
  // supports fragmentation so that a retransmission can go out in fragments.
  std::vector<uint8_t> plainCopy;
  uint32_t plainSkOffset = 0;

private:
  [[nodiscard]] bool grow(uint32_t n);

  uint8_t* buffer_ = nullptr;
  uint32_t length_ = 0;
  uint32_t capacity_ = 0;
  uint32_t growthStep_ = 0;
  std::vector<IkeOutFragment> fragments_;
};

// Interval tables of retransmission (seconds, by the send count after the send).
uint32_t ike_retransmit_interval(bool initiator_side, uint32_t send_count);

// What the sending asks of others: the transport, the fragmentation of a message and the TCP connect. The daemon
// hands over the transport's operations and ike2_fragment_saved with the engine's services; a send before any were
// handed over is a fault.
struct IkeSendHooks {
  bool (&send)(const IkeEndpointRecord& remote, const IkeEndpointRecord& local, const uint8_t* bytes, uint16_t length);
  // Splits the slot's message into fragments (IkeOutMessage::setFragments); false when it cannot.
  bool (&fragment)(IkeExchange& exchange, IkeOutMessage& message);
  void (&tcpConnect)(uint64_t sa_handle, const IkeEndpointRecord& remote, uint32_t local_address);
};
void ike_send_set_hooks(const IkeSendHooks& hooks);
// Takes them away again (a test's end).
void ike_send_release_hooks();
// Opens an IKE-over-TCP connection for the SA through the hook; local address 0: any.
void ike_send_tcp_connect(uint64_t sa_handle, const IkeEndpointRecord& remote, uint32_t local_address);
// Sends bytes that are not an IKE message (the driver's ESP packets) between the endpoints through the send hook;
// over TCP they go out as one frame without the non-ESP marker.
[[nodiscard]] bool ike_send_raw(const IkeEndpoint& remote, const IkeEndpoint& local, const uint8_t* bytes,
                                uint16_t length);
