// Ticket records protected inside the crypto provider.
#include <ikev2/ike2_ticket_cipher.h>

#include <ike/crypto_adapter.h>
#include <ike/tickets.h>

int32_t Ike2ProviderTicketCipher::open(const Ike2TicketAlgs& algs) {
  if (algs.encryption == 0 || algs.prf == 0) return ZP_ERR_BAD_PARAMETERS;
  Ike2VuzaroAlgs suite;
  suite.encryption = algs.encryption;
  suite.integrity = algs.integrity;
  suite.prf = algs.prf;
  return keys_.openProviders(suite, algs.provider);
}

uint32_t Ike2ProviderTicketCipher::deriveKeys(const std::array<uint8_t, 8>& key_id, bool building) {
  uint64_t key = 0;
  if (!ike_open_resumption_key(keys_.provider(), keys_.algs().prf, &key)) return IKE2_TICKET_NO_RESUMPTION_KEY;
  const int32_t status = keys_.deriveDirectionKeys(key, key_id.data(), 8, building ? 0 : 1);
  ike_zp_close(&key);
  return status == 0 ? 0u : static_cast<uint32_t>(IKE2_TICKET_NO_KEYS);
}

int32_t Ike2ProviderTicketCipher::protect(uint8_t* record, uint32_t iv_offset, uint32_t length) {
  return keys_.protectOutbound(record, iv_offset, length);
}

int32_t Ike2ProviderTicketCipher::unprotect(uint8_t* record, uint32_t iv_offset, uint32_t length) {
  return keys_.unprotectInbound(record, iv_offset, length);
}

std::unique_ptr<Ike2TicketCipher> ike2_provider_ticket_cipher(const Ike2TicketAlgs& algs) {
  auto cipher = std::make_unique<Ike2ProviderTicketCipher>();
  if (cipher->open(algs) != 0) return nullptr;
  return cipher;
}
