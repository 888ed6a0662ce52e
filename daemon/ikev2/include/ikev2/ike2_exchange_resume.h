// The IKE_SESSION_RESUME exchange (RFC 5723, type 38, class 6): the first exchange of an IKE SA that is set up
// again from our stored ticket record, in place of IKE_SA_INIT. It presents the gateway's ticket, exchanges
// nonces and computes the new SKEYSEED from the old SK_d; the IKE_AUTH exchange that follows keys the SA with it. This
// side resumes as initiator only: a received IKE_SESSION_RESUME request is refused. When the gateway answers
// TICKET_NACK, or the exchange fails otherwise, the request falls back to IKE_SA_INIT.
#pragma once

#include <ikev2/ike2_exchange.h>
#include <ikev2/ike2_ticket_sa.h>
#include <ikev2/ike2_tickets.h>

#include <cstdint>
#include <memory>
#include <vector>

struct IkePayloadEntry;

// Statuses of the exchange (high half of the status word).
inline constexpr uint32_t IKE2_RESUME_STATUS_KEYS = 0x66;  // detail 0xD0: the resumption SKEYSEED failed
inline constexpr uint32_t IKE2_RESUME_DETAIL_KEYS = 0xD0;
inline constexpr uint8_t IKE2_RESUME_PURPOSE = 3;
// Own nonce length.
inline constexpr uint32_t IKE2_RESUME_NONCE = 32;

class Ike2ExchangeResume final : public Ike2ExchangeCreateIkeSa {
public:
  // The initiator exchange of a request, presenting the record's ticket.
  Ike2ExchangeResume(Ike2Sa* sa, IkeRequest* request, std::unique_ptr<Ike2TicketRecord> record);
  ~Ike2ExchangeResume() override;

  uint8_t wireType() const override { return IKE2_TYPE_SESSION_RESUME; }
  uint8_t kind() const override { return IKE2_CLASS_RESUME; }
  uint8_t purpose() const override { return IKE2_RESUME_PURPOSE; }
  const IkePayloadEntry* initialTable() const override;
  bool isSetupStep() const override { return true; }
  void initFromRequest(Ike2Sa* sa, IkeRequest* request) override;
  // Refuses a full response that names no responder SPI.
  bool acceptMessage(IkeInMessage& message) override;
  void processPayloads(IkeInMessage& message) override;
  // The header's Initiator flag and length go in before the request leaves.
  bool maySend(const void* out_message) override;
  // 2 when the received message from its first payload on equals the stored one.
  uint32_t compareWithRequest(IkeInMessage& message) override;

  // SKEYSEED = prf(SK_d (old), "Resumption" | Ni | Nr) into *out; sets status 0x66/0xD0 on failure.
  [[nodiscard]] bool computeResumeSkeyseed(uint64_t* out);

  const Ike2TicketRecord* record() const { return record_.get(); }
  const std::vector<uint8_t>& cookie() const { return cookie_; }
  uint8_t nattPolicy() const { return nattPolicy_; }
  bool ticketRefused() const { return refused_; }
  bool nonceReceived() const { return peerNonce_; }

  // --- table handlers ---
  void prepareRequest();
  [[nodiscard]] bool writeNonce(IkeOutMessage& message);
  [[nodiscard]] bool writeTicket(IkeOutMessage& message);
  [[nodiscard]] bool writeCookie(IkeOutMessage& message);
  [[nodiscard]] bool readNotify(IkeInMessage& message, const uint8_t* payload);
  [[nodiscard]] bool readNonce(IkeInMessage& message, const uint8_t* payload);
  // The end of the response: fails on TICKET_NACK, otherwise computes the resumption SKEYSEED, which the
  // IKE_AUTH exchange that follows keys the SA with, and keeps the response it signs.
  void finishResponse(IkeInMessage& message);
  bool processing() const { return processing_; }

private:
  // Forgets the ticket: the gateway refused it or it was used.
  void discardTicket();
  // Hands the request, the two messages, the nonces and SKEYSEED over to IKE_AUTH and starts it.
  void startAuth();

  std::unique_ptr<Ike2TicketRecord> record_;
  std::vector<uint8_t> cookie_;
  uint8_t nattPolicy_ = 0;
  bool refused_ = false;
  bool peerNonce_ = false;
  bool processing_ = false;
  bool keyed_ = false;
  // The resumption SKEYSEED until IKE_AUTH takes it, and our request as it went out.
  uint64_t skeyseed_ = 0;
  std::vector<uint8_t> sentRequest_;
};

// Loads the ticket record of the SA kind and gateway from the engine's ticket folder for the request's rule and keeps
// it for the IKE SA that the engine starts next towards that gateway: the gateway selection's preparation of class 6.
// False (and the file is gone when there was one) when no usable record exists.
[[nodiscard]] bool ike2_resume_prepare(IkeEngine& engine, uint8_t sa_kind, uint32_t peer, uint32_t rule, uint32_t now,
                                       const Ike2TicketRules& rules);
// Whether a prepared record waits in the engine for the kind and gateway.
[[nodiscard]] bool ike2_resume_prepared(IkeEngine& engine, uint8_t sa_kind, uint32_t peer);

// The maker of class 6: an initiator exchange for an SA whose record was prepared; null otherwise (also for a
// received request).
Ike2Exchange* ike2_make_resume_exchange(Ike2Sa& sa, IkeRequest* request);
void ike2_register_resume_exchange();
