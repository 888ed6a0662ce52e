// A received IKE message: the datagram with what its checks found (the first error, tolerated flaws), the
// payload claims of the exchange that processes it, and its log texts. Built on the receiving thread's stack;
// a heap clone waits in the SA's queue when the SA is busy.
#pragma once

#include <ike/notify_names.h>
#include <ike/ike_event.h>
#include <ike/log_text.h>

#include <cstddef>
#include <cstdint>
#include <string>

class IkeEngine;
class IkeExchange;
class Ike2SkCipher;

// Error codes of a received message (status bits 20..31).
enum IkeMessageError : uint32_t {
  IKE_MSG_SHORT_FOR_HEADER = 120,
  IKE_MSG_DECLARED_SHORT = 121,
  IKE_MSG_SHORTER_THAN_DECLARED = 122,
  IKE_MSG_SHORT_FOR_PAYLOADS = 123,
  IKE_MSG_LONGER_THAN_PAYLOADS = 124,
  IKE_MSG_TOO_MANY_PAYLOADS = 126,
  IKE_MSG_NO_NON_ESP_MARKER = 127,
  IKE_MSG_BAD_MAJOR_VERSION = 130,
  IKE_MSG_ZERO_RESPONDER_SPI = 133,
  IKE_MSG_PEER_SPI_CHANGED = 135,
  IKE_MSG_UNKNOWN_CRITICAL = 143,
  IKE_MSG_BAD_PAYLOAD_LENGTH = 144,
  IKE_MSG_PAYLOAD_MALFORMED = 153,
  IKE_MSG_MISSING_PAYLOAD = 159,
  IKE_MSG_UNEXPECTED_PAYLOAD = 160,
};

// Flaw bits: deviations that are tolerated and only reported.
enum IkeMessageFlaw : uint32_t {
  IKE_FLAW_MINOR_VERSION = 0x1,
  IKE_FLAW_LONGER_THAN_DECLARED = 0x2,
  IKE_FLAW_EXTRA_BYTES = 0x4,
  IKE_FLAW_RESERVED_BITS = 0x8,
  IKE_FLAW_UNKNOWN_PAYLOADS = 0x10,
  IKE_FLAW_UNEXPECTED_PAYLOADS = 0x20,
  IKE_FLAW_PAYLOAD_ORDER = 0x40,
  IKE_FLAW_ENCRYPTION_PADDING = 0x80,
  IKE_FLAW_NOTIFY_PROTOCOL = 0x100,
  IKE_FLAW_WINDOW_REDUCED = 0x200,
  IKE_FLAW_MIXED_PROTOCOLS = 0x400,
  IKE_FLAW_INNER_EXTRA_BYTES = 0x800,
  IKE_FLAW_PROPOSAL_NUMBERING = 0x1000,
};

// Notification types the checks ask the exchange to report.
inline constexpr uint32_t IKE_NOTIFY_UNSUPPORTED_CRITICAL_PAYLOAD = IKE2_N_UNSUPPORTED_CRITICAL_PAYLOAD;
inline constexpr uint32_t IKE_NOTIFY_INVALID_IKE_SPI = IKE2_N_INVALID_IKE_SPI;
inline constexpr uint32_t IKE_NOTIFY_INVALID_MAJOR_VERSION = IKE2_N_INVALID_MAJOR_VERSION;
// A malformed payload; reported to the peer as INVALID_SYNTAX.
inline constexpr uint32_t IKE_NOTIFY_MALFORMED = 16;

inline constexpr uint32_t IKE_HEADER_LENGTH = 28;
inline constexpr uint32_t IKE_MAX_PAYLOADS = 256;

// Processing states (status bits 0..3).
inline constexpr uint32_t IKE_MSG_STATE_NEW = 0;
inline constexpr uint32_t IKE_MSG_STATE_IGNORE = 3;
inline constexpr uint32_t IKE_MSG_STATE_RESTART = 4;
inline constexpr uint32_t IKE_MSG_STATE_PARSED = 5;
inline constexpr uint32_t IKE_MSG_STATE_PROTECTED = 6;

// Condition word A bits beyond the payload-table flags.
inline constexpr uint32_t IKE_MSG_HANDED_OVER = 1u << 16;
inline constexpr uint32_t IKE_MSG_LOGGED = 1u << 17;
inline constexpr uint32_t IKE_MSG_REASSEMBLED = 1u << 19;
inline constexpr uint32_t IKE_MSG_NO_FLAWS = 1u << 20;

// Walk modes of parsePayloadChain.
enum IkeChainMode : uint32_t {
  IKE_CHAIN_OUTER = 0,
  IKE_CHAIN_EXECUTE = 1,
  IKE_CHAIN_REASSEMBLED = 2,
  IKE_CHAIN_DECRYPTED = 4,
};

// One byte per payload of the chain; 32 held inline.
class IkePayloadClaims {
public:
  IkePayloadClaims() = default;
  IkePayloadClaims(const IkePayloadClaims& other);
  IkePayloadClaims& operator=(const IkePayloadClaims&) = delete;
  ~IkePayloadClaims();

  uint16_t size() const { return count_; }
  uint8_t* data() { return heap_ != nullptr ? heap_ : inline_; }
  const uint8_t* data() const { return heap_ != nullptr ? heap_ : inline_; }
  uint8_t& operator[](size_t i) { return data()[i]; }
  uint8_t operator[](size_t i) const { return data()[i]; }
  // Adds n zero bytes.
  void grow(uint16_t n);

private:
  uint8_t inline_[32] = {};
  uint8_t* heap_ = nullptr;
  uint16_t count_ = 0;
  uint16_t capacity_ = 32;
};

class IkeInMessage final : public IkeEvent {
public:
  // Takes the datagram (an event-manager data block) over. The engine is the one that received it (null for a
  // message only read: it finds no SA and logs nothing outside one).
  IkeInMessage(const IkeEndpointRecord& peer, const IkeEndpointRecord& local, uint8_t* datagram, uint32_t length,
               IkeEngine* engine = nullptr);
  // The copy refers to the same buffers; clone() decides who frees them.
  IkeInMessage(const IkeInMessage& other);
  IkeInMessage& operator=(const IkeInMessage&) = delete;
  ~IkeInMessage() override;

  // IkeEvent.
  IkeEvent* clone() override;
  bool isHeapOwned() const override { return heap_; }
  void execute(IkeSa* sa) override;
  void drop() override;
  IkeSa* findTargetSa() override;
  uint32_t isInMessage() const override { return 1; }
  bool isDuplicateOf(const IkeEvent* queued, IkeSa* sa) const override;

  // The reception checks; false leaves the error in the status.
  [[nodiscard]] bool checkHeader();
  // Walks, checks and prints a payload chain from the given first type; the SA's flags matter in mode 2 only.
  [[nodiscard]] bool parsePayloadChain(uint32_t first_type, const uint8_t* first, uint32_t length, uint32_t mode,
                                       IkeSa* sa);
  // Hands every payload of that type (in the unprotected chain) to the vendor-ID matcher.
  void matchPayloadsOfType(uint32_t type);
  // The error's text (also into the text record, when it produces text).
  std::string errorText(IkeLogText& record) const;
  // The flaws text into the text record; false when nothing is to be reported. Unknown and unexpected
  // payloads are not reported once the exchange (when given) ended its message flow.
  bool flawsText(const IkeExchange* exchange);
  // Message 40 once, with the flaws (message 60) when the message already has an error.
  void logReceived(const IkeExchange* exchange);

  // Status.
  uint32_t status() const { return status_; }
  uint32_t state() const { return status_ & 0xF; }
  uint32_t errorCode() const { return status_ >> 20; }
  uint32_t notification() const { return (status_ >> 4) & 0xFFFF; }
  bool hasError() const { return status_ >= 16; }
  // The first error stays.
  void setError(uint32_t code, uint32_t notification, uint32_t detail = 0);
  void setState(uint32_t state);
  uint32_t detail() const { return detail_; }
  uint32_t flaws() const { return flaws_; }
  void addFlaws(uint32_t bits) { flaws_ |= bits; }

  // The message bytes: the reassembled message when there is one, else the datagram.
  const uint8_t* bytes() const { return reassembled_ != nullptr ? reassembled_ : datagram_; }
  // The same bytes for in-place decryption.
  uint8_t* mutableBytes() { return reassembled_ != nullptr ? reassembled_ : datagram_; }
  uint32_t length() const { return reassembled_ != nullptr ? reassembledLength_ : receivedLength_; }
  uint32_t receivedLength() const { return receivedLength_; }
  const uint8_t* header() const { return bytes() + headerOffset_; }
  uint8_t headerOffset() const { return headerOffset_; }
  const IkeEndpointRecord& localEndpoint() const { return local_; }
  const IkeEndpointRecord& peerEndpoint() const { return peer_; }
  IkeEngine* engine() const { return engine_; }
  uint64_t initiatorSpi() const;
  uint64_t responderSpi() const;
  uint32_t messageId() const;
  uint8_t exchangeType() const { return header()[18]; }
  uint8_t headerFlags() const { return header()[19]; }
  uint8_t majorVersion() const { return static_cast<uint8_t>(header()[17] >> 4); }
  bool isResponse() const { return (headerFlags() & 0x20) != 0; }

  // The reassembled message (taken over, a block of EM_AllocateData).
  void setReassembled(uint8_t* bytes, uint32_t length);
  // Hands the bytes out for a keeper: the reassembled buffer when there is one, else the datagram (then marked
  // handed over). Null when the message holds no bytes of its own.
  uint8_t* takeBytes(uint32_t& length);

  uint32_t conditionA = 0;
  uint32_t conditionB = 0;
  uint32_t features = 0;
  uint32_t peerVendorFlags = 0;
  uint8_t conditions[6] = {};
  IkePayloadClaims claims;
  IkeLogText text;
  // The one-line description: endpoints and IKE header.
  char summary[145] = {};

  // Set when the SPI check learnt the peer's SPI from this message.
  bool taughtPeerSpi = false;
  // The SK payload was verified and decrypted in place before an exchange took the message (a message-ID
  // synchronisation request); its processing only walks the inner payloads.
  bool skDecrypted = false;
  // The sender's address does not move the SA when the SK payload is processed: it is taken over only once the
  // request was accepted.
  bool holdSender = false;

  // SHA-256 of the message as it arrived, from its IKE header to the end of what was received: what tells a
  // retransmitted request from another message under its message ID. Taken before anything is decrypted in place;
  // false when the digest failed.
  bool takeDigest();
  bool digested() const { return digested_; }
  static constexpr size_t DIGEST_LENGTH = 32;
  const uint8_t* digest() const { return digest_; }

private:
  void beginSummary();
  void appendHeaderToSummary();
  void logInvalid(IkeEngine& engine, uint32_t id, int32_t level, const std::string& payload_text);

  IkeEngine* engine_;
  IkeEndpointRecord local_;
  IkeEndpointRecord peer_;
  uint16_t receivedLength_;
  uint32_t reassembledLength_ = 0;
  uint8_t* datagram_;
  uint8_t* reassembled_ = nullptr;
  uint32_t flaws_ = 0;
  uint32_t status_ = 0;
  uint32_t detail_ = 0;
  uint8_t headerOffset_ = 0;
  bool heap_ = false;
  bool digested_ = false;
  uint8_t digest_[DIGEST_LENGTH] = {};
};

// Fixed texts by code; "Error " and the number for codes without one.
std::string ike_message_error_text(uint32_t code);

// What the version's fragment handling made of a received message before its walk.
enum class IkeFragmentStep : uint8_t {
  // Not a fragment, or the last one completing the message: walk it.
  WALK,
  // A fragment kept (or dropped) while the message is incomplete: nothing more to do with it.
  HELD,
  // The message has an error.
  FAILED,
};

// What the protocol layer supplies for reception: the IKEv2 SA lookup (referenced SA or null) and the
// unprotected INVALID_MAJOR_VERSION answer outside any SA. Unset: no SA, no answer.
struct IkeReceiveHooks {
  IkeSa* (*findSa)(IkeInMessage& message) = nullptr;
  void (*answerMajorVersion)(IkeInMessage& message) = nullptr;
  // The IKE2_STATUS setting (answers to version 3+ requests only while it is not 0).
  bool (*ike2Enabled)() = nullptr;
  // Where the reception's log messages go (catalogue id, text); unset: the engine's log.
  void (*log)(uint32_t id, const std::string& text) = nullptr;
  // The IKEv2 SA's message protection once its keys exist (null before): SK payloads are then decrypted and SKF
  // payloads reassembled during execution, and outgoing messages encrypted with it.
  Ike2SkCipher* (*skCipher)(IkeSa& sa) = nullptr;
};
void ike_receive_set_hooks(const IkeReceiveHooks& hooks);
const IkeReceiveHooks& ike_receive_hooks();

// The protocol version's payload codec in the reception, set once as the version is enabled (apart from the
// hooks above, which tests replace per case). Unset: no body checks, protected payloads stay closed.
struct IkeMessageCodec {
  // The structural check of a payload body in the chain walk (false: malformed).
  bool (*checkPayloadBody)(IkeInMessage& message, uint32_t type, const uint8_t* payload, uint32_t length) = nullptr;
  // Before the walk, with the SA's protection: a received fragment is collected, and a message without one while
  // fragments are being collected is refused.
  IkeFragmentStep (*takeFragment)(IkeExchange& exchange, IkeInMessage& message, Ike2SkCipher& cipher) = nullptr;
  // After the walk, with the SA's protection: the SK payload is verified, decrypted and its inner payloads walked.
  // False with the error in the message or a failed exchange.
  bool (*openProtected)(IkeExchange& exchange, IkeInMessage& message, Ike2SkCipher& cipher) = nullptr;
};
void ike_set_message_codec(const IkeMessageCodec& codec);
