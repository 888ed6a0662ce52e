// The protection of our resumption ticket records inside the crypto provider: the record's own suite, keyed by
// prf+ of the resumption key over the record's key id.
#pragma once

#include <ikev2/ike2_tickets.h>
#include <ikev2/ike2_vuzaro.h>

#include <memory>

class Ike2ProviderTicketCipher final : public Ike2TicketCipher {
public:
  // 0 or the provider's status.
  int32_t open(const Ike2TicketAlgs& algs);
  uint32_t ivLength() const override { return keys_.ivLength(); }
  uint32_t icvLength() const override { return keys_.icvLength(); }
  uint32_t blockSize() const override { return keys_.blockSize(); }
  uint32_t deriveKeys(const std::array<uint8_t, 8>& key_id, bool building) override;
  int32_t protect(uint8_t* record, uint32_t iv_offset, uint32_t length) override;
  int32_t unprotect(uint8_t* record, uint32_t iv_offset, uint32_t length) override;

private:
  Ike2Vuzaro keys_;
};

// The factory for ike2_ticket_parse: null when the provider cannot be opened for the algorithms.
std::unique_ptr<Ike2TicketCipher> ike2_provider_ticket_cipher(const Ike2TicketAlgs& algs);
