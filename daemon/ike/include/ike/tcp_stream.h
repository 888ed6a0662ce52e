// The IKE-over-TCP stream: the "IKETCP" prefix of the side that connected, then frames of a big-endian u16
// length that counts itself and the message. A message starting with four zero bytes is IKE (the marker stays
// part of it), one byte 0xFF is a NAT keep-alive, anything else is an ESP packet.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

inline constexpr char IKE_TCP_PREFIX[6] = {'I', 'K', 'E', 'T', 'C', 'P'};
// A frame's length field is a u16 counting its own two bytes.
inline constexpr uint32_t IKE_TCP_MAX_MESSAGE = 65533;
// The longest ESP packet that fits an IPv4 packet behind its header; longer ones are dropped.
inline constexpr uint16_t IKE_TCP_MAX_ESP = 65515;

// Whether a received message goes to the engine (IKE message or keep-alive) rather than to the packet driver.
[[nodiscard]] bool ike_tcp_message_is_ike(const uint8_t* message, size_t length);

// The 20-byte IPv4 header put in front of an ESP packet received over TCP (addresses in host order).
void ike_tcp_esp_header(uint8_t (&header)[20], uint32_t peer_address, uint32_t local_address, uint16_t packet_length);

// Reads one connection's stream. Each complete message is handed over in an event-manager data block of its
// own size, which the receiver frees; bytes are copied once, into that block.
class IkeTcpStreamReader {
public:
  enum State : uint32_t { AWAIT_PREFIX = 0, READ_LENGTH = 1, READ_MESSAGE = 2 };
  using Deliver = void (*)(void* context, uint8_t* message, uint16_t length);

  // An outgoing connection expects no prefix: it starts in READ_LENGTH once its own prefix went out.
  explicit IkeTcpStreamReader(State initial = AWAIT_PREFIX) : state_(initial) {}
  IkeTcpStreamReader(const IkeTcpStreamReader&) = delete;
  IkeTcpStreamReader& operator=(const IkeTcpStreamReader&) = delete;
  ~IkeTcpStreamReader();

  // Consumes one block of received bytes. Null when all is well, else the error text; after an error the
  // connection must be closed (the reader takes nothing more).
  const char* read(const uint8_t* bytes, size_t count, Deliver deliver, void* context);

  void skipPrefix();
  State state() const { return state_; }
  // Inside a frame: a message under way or one length byte read.
  bool insideMessage() const { return state_ != READ_LENGTH || position_ != 0; }

  // Seconds without the start of a message: the owner's tick counts them against the receive time-out, the reader
  // restarts them.
  std::atomic<uint32_t> idle{0};

private:
  State state_;
  uint16_t length_ = 0;
  uint16_t position_ = 0;
  uint8_t* buffer_ = nullptr;
  bool broken_ = false;
};
