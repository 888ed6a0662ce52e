// One IKEv2 request/response exchange on an Ike2Sa, with the two abstract layers of the exchanges that build an
// IKE SA and of those that create Child SAs. The engine's IkeExchange drives the cycle; this layer adds the
// message IDs from the SA's windows, the header flags, the exchange-type check, the failure rules and the
// clean-up that decides, when an exchange goes, whether its message ID is reused or the IKE SA ends.
#pragma once

#include <ikev2/payloads/ike2_wire_types.h>
#include <ikev2/ike2_classes.h>
#include <ike/exchange.h>
#include <ike/ike_event.h>
#include <ikev2/ike2_child_sa.h>

#include <cstdint>
#include <utility>
#include <vector>

class IkeInMessage;
class Ike2Sa;

// IKEv2 exchange types (header byte 18) and the engine's exchange classes.
inline constexpr uint8_t IKE2_CLASS_INIT = 8;
inline constexpr uint8_t IKE2_CLASS_AUTH = 9;
inline constexpr uint8_t IKE2_CLASS_CHILD = 10;
inline constexpr uint8_t IKE2_CLASS_INFO = 11;
inline constexpr uint8_t IKE2_CLASS_INTERMEDIATE = 12;
inline constexpr uint8_t IKE2_CLASS_FOLLOWUP_KE = 13;

// Status codes this layer sets or reads (high half of the status word).
inline constexpr uint32_t IKE2_XCHG_MID_SYNC = 107;
inline constexpr uint32_t IKE2_MSG_INVALID_EXCHANGE_TYPE = 138;
inline constexpr uint32_t IKE2_XCHG_PEER_ERROR_LAST = 120;

// Exchange flag bits of this layer.
inline constexpr uint32_t IKE2_XCHG_TICKET_REQUESTED = 0x400000;
// SA feature bits an exchange reads.
inline constexpr uint32_t IKE2_FEATURE_RESUMPTION = 0x100;

// The payload of that type in a received IKEv2 message (header at `message`, `length` bytes from it), after the
// payload `after` (null: from the first). A Notify must pass its structural check and carry the notify type.
// The walk stops at a length below 5 or past the end, or at next type 0. Null when none.
const uint8_t* ike2_find_payload(const uint8_t* message, uint32_t length, uint8_t type, uint16_t notify_type,
                                 const uint8_t* after);

// Writes the IKE header's flags and length into an outgoing message that starts with its 4-byte marker room:
// Initiator unless the SA was created as responder, Response for a response.
[[nodiscard]] bool ike2_finalize_header(uint8_t* buffer, uint32_t length, bool sa_responder, bool response);

class Ike2Exchange : public IkeExchange {
public:
  // request null: a responder exchange for a received request.
  Ike2Exchange(Ike2Sa* sa, IkeRequest* request);
  // The follow-up of another exchange of the SA: takes over its request, flags and features.
  explicit Ike2Exchange(Ike2Exchange& previous) : IkeExchange(previous) {}
  ~Ike2Exchange() override;

  // The IKEv2 exchange type and the engine's class: wireType() and kind() of the engine.
  uint8_t wireType() const override = 0;
  uint8_t kind() const override = 0;
  uint32_t messageId() const override { return messageId_; }
  void setMessageId(uint32_t id) { messageId_ = id; }

  // Whether a received message for this exchange is to be dropped.
  bool isFailed() const;
  // Ended, unless a responder that refused the request still has to send its error notification.
  bool completed() const override;
  // A message of the peer opened under the SA's keys: the exchange counts as a sign of the peer's life when it
  // goes, and an authenticated request takes its message ID from the peer's window for good.
  void messageAuthenticated(IkeInMessage& message) override;
  // The engine's version check, preceded by the exchange-type check.
  bool versionAcceptable(IkeInMessage& message) override;
  // Header byte 18 must be the exchange's type, then the version check; otherwise the message's error becomes
  // 138 unless it already holds one.
  [[nodiscard]] bool checkExchangeType(IkeInMessage& message);
  bool finalizeHeader(IkeOutMessage& message) const;
  // An error in a received message: true when an error notification will be sent for it.
  bool invalidMessage(IkeInMessage& message) override;
  // Before a received message is processed: false when its processing stops here (an initiator's response that
  // reports INVALID_IKE_SPI, a fragment held back, an error).
  bool acceptMessage(IkeInMessage& message) override;
  const uint8_t* findPayload(const IkeInMessage& message, uint8_t type, uint16_t notify_type,
                             const uint8_t* after) const;

  IkeEndpoint localEndpoint() const override;
  IkeEndpoint peerEndpoint() const override;
  // A responder exchange answers from the addresses its request came to.
  void setAddresses(const IkeEndpoint& local, const IkeEndpoint& remote);

  // Feature negotiation: what this side offers, and what the request asks for.
  void offerFeatures();
  void acceptFeatures(uint32_t request_features);
  // A received message's Vendor IDs: the SA learns the peer's product and, from this system's own ID, its version.
  void takeFeatures(IkeInMessage& message) override;
  // The values the policy layer reads by kind: the IKEv2 counts of kinds 8, 9, 10 and 19, the SA's bytes for
  // the others.
  uint8_t saCondition(uint32_t kind) const override;

  void writeReport() override;
  // Copies what the request asks for; the concrete exchanges fill it.
  virtual void initFromRequest(Ike2Sa* sa, IkeRequest* request);
  // Hands the negotiated state over to a follow-up exchange; true when it did.
  [[nodiscard]] virtual bool handOver() { return false; }
  // The same for the received next request (its exchange type and payloads decide); the exchange may put its
  // successor into its slot and end itself.
  [[nodiscard]] virtual bool handOver(IkeInMessage& message) {
    (void)message;
    return handOver();
  }
  // Resizes the SA's windows to the sizes the exchange learnt (SET_WINDOW_SIZE).
  virtual void applyWindowSizes();
  Ike2Sa* ikeSa() const;

  // Event-manager buffers of the exchange (message and fragments), returned when it goes.
  void keepBuffer(uint8_t* block, uint32_t length);
  size_t bufferCount() const { return buffers_.size(); }

  uint32_t initiatorWindowSize = 0;
  uint32_t responderWindowSize = 0;
  // A received TICKET_LT_OPAQUE and the last ticket notify type seen.
  const uint8_t* ticketData = nullptr;
  uint16_t ticketLength = 0;
  uint16_t ticketState = 0;

protected:
  uint32_t messageId_ = 0;
  // Set by the exchanges whose messages have no SK payload (IKE_SA_INIT, IKE_SESSION_RESUME): none of their
  // messages opens under the SA's keys, and they count for the peer when they go without one. Kept here because
  // the settling runs in this class's destructor, where the exchange's type is no longer known.
  bool carriedInTheClear_ = false;

private:
  // The clean-up of a finished exchange that still holds its window slot.
  void settleWithSa();

  IkeEndpoint localAddress_{0, 0, 17};
  IkeEndpoint remoteAddress_{0, 0, 17};
  bool ownAddresses_ = false;
  // Set by messageAuthenticated; a follow-up exchange proves the peer by messages of its own.
  bool authenticated_ = false;
  std::vector<std::pair<uint8_t*, uint32_t>> buffers_;
};

// The exchanges that build a new IKE SA (IKE_SA_INIT, IKE_INTERMEDIATE, IKE_SESSION_RESUME).
class Ike2ExchangeCreateIkeSa : public Ike2Exchange {
public:
  using Ike2Exchange::Ike2Exchange;
  ~Ike2ExchangeCreateIkeSa() override;

  // The report is written once, whoever asks again.
  void writeReport() override;
  // The following IKE_AUTH or IKE_INTERMEDIATE exchange takes over this one's negotiated features.
  virtual bool isSetupStep() const = 0;
  // Ni followed by Nr.
  std::vector<uint8_t>& nonces() { return nonces_; }
  bool reportWritten() const { return reportWritten_; }

  // The stored request and response messages.
  std::vector<uint8_t> storedRequest;
  std::vector<uint8_t> storedResponse;
  // The NAT detection hashes of the received message (RFC 7296 2.23).
  std::vector<std::vector<uint8_t>> natSourceHashes;
  std::vector<uint8_t> natDestinationHash;
  bool natDestinationSeen = false;
  // Before the message of another attempt.
  void clearNatHashes() {
    natSourceHashes.clear();
    natDestinationHash.clear();
    natDestinationSeen = false;
  }

protected:
  // Initiator: the next set-up exchange takes the request over and the next message ID in this exchange's slot;
  // false (the SA noted the failure, `next` destroyed) when the window has no ID for it.
  [[nodiscard]] bool passRequestTo(Ike2Exchange* next);
  // Responder: the next set-up exchange takes this one's slot for the request that came; the caller then destroys
  // this exchange.
  void passSlotTo(Ike2Exchange* next);

private:
  bool reportWritten_ = false;
  std::vector<uint8_t> nonces_;
};

// Traffic selector summary of one side: kind 1 single address, 2 range.
struct Ike2TsSummary {
  uint8_t kind = 0;
  uint8_t protocol = 0;
  uint32_t startAddress = 0;
  uint32_t endAddress = 0;
  uint16_t startPort = 0;
  uint16_t endPort = 0;
};

// The exchanges that create Child SAs (IKE_AUTH, CREATE_CHILD_SA).
class Ike2ExchangeCreateSa : public Ike2Exchange {
public:
  using Ike2Exchange::Ike2Exchange;
  explicit Ike2ExchangeCreateSa(Ike2Exchange& previous) : Ike2Exchange(previous) {}
  // A failed exchange deletes the Child SAs it installed, or releases the SPIs it reserved.
  ~Ike2ExchangeCreateSa() override;

  // An IPCOMP_SUPPORTED offer (algorithm, CPI); equal pairs are kept once.
  void addIpcompOffer(uint32_t algorithm, uint32_t cpi);
  const std::vector<std::pair<uint32_t, uint32_t>>& ipcompOffers() const { return ipcompOffers_; }
  // Initiator: the compressors offered in IPCOMP_SUPPORTED, all with the CPI of the IPcomp record.
  std::vector<IkeAlgId> ipcompOffered;
  // Posts the deletion of the Child SAs' SPIs to the IKE SA (rejected at once when the SA is dying).
  void deleteChildSpis(uint32_t reason);

  // The installation's context: AH, ESP and IPcomp records with the inbound SPI (IPcomp: CPI) reserved for each
  // and its keys, and what the installation reads of the exchange.
  Ike2ChildInstall install;
  Ike2ChildSaRecords& children() { return install.records; }
  Ike2TsSummary localTs;
  Ike2TsSummary remoteTs;
  std::vector<uint8_t> tsi;
  std::vector<uint8_t> tsr;
  std::vector<uint8_t> nonces;
  uint32_t encapsulationMode = 0;

private:
  std::vector<std::pair<uint32_t, uint32_t>> ipcompOffers_;
};
