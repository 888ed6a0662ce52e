/*
 * Builds the octets that IKE_INTERMEDIATE messages contribute to IKE_AUTH and picks the next
 * additional key exchange. Each message is rebuilt in unencrypted form, appended to the running
 * value and put through the prf, whose output becomes the new running value. The two directions'
 * values are finally joined with the IKE_AUTH message ID. Separately, a finished key exchange
 * replaces the SA's keys, using the current SK_d.
 */
#include <wire/bytes.h>
#include <ikev2/payloads/ike2_wire_types.h>
#include <ike/crypto_adapter.h>
#include <ikev2/ike2_exchange.h>
#include <ikev2/ike2_vuzaro.h>
#include <ikev2/ike2_exchange_intermediate_decisions.h>

namespace {

constexpr uint32_t kHeaderLength = 28;

}  // namespace

// The returned function holds a reference to keys, so keys must outlive it; skp is copied.
Ike2IntAuthPrf ike2_intauth_prf(const Ike2Vuzaro& keys, uint64_t skp) {
  return [&keys, skp](const std::vector<uint8_t>& data, std::vector<uint8_t>& out) {
    // The MACed-identity prf is prf(key, 4 octets | rest): the same prf over any input of 4 octets or more.
    if (data.size() < 4) return false;
    out.clear();
    const int32_t rc =
        keys.computeMacedId(skp, data.data(), data.data() + 4, static_cast<uint32_t>(data.size() - 4), out);
    return rc == 0 && !out.empty();
  };
}

std::vector<uint8_t> ike2_intauth_octets(const Ike2IntAuthMessage& message) {
  if (message.head == nullptr || message.headLength < kHeaderLength) return {};
  if (message.inner == nullptr && message.innerLength != 0) return {};
  // Where the type of the payload that follows the head is kept: the IKE header's, or the last payload's.
  uint32_t type_at = 16;
  // Walks the unencrypted payloads between IKE header and encrypted payload. They must end exactly
  // at headLength; a length below 4 is refused, as zero would never advance the walk.
  for (uint32_t at = kHeaderLength; at < message.headLength;) {
    if (message.headLength - at < 4) return {};
    const uint32_t length = (uint32_t{message.head[at + 2]} << 8) | message.head[at + 3];
    if (length < 4 || length > message.headLength - at) return {};
    type_at = at;
    at += length;
  }
  const uint8_t sk_type = message.head[type_at];
  if (sk_type != IKE2_PAYLOAD_SK && sk_type != IKE2_PAYLOAD_SKF) return {};
  const uint64_t sk_length = 4ull + message.innerLength;
  const uint64_t total = uint64_t{message.headLength} + sk_length;
  // The payload length field has 16 bits, so inner data may be at most 65531 octets.
  if (sk_length > 0xFFFF || total > 0xFFFFFFFFull) return {};
  std::vector<uint8_t> out(message.head, message.head + message.headLength);
  // A fragmented message is authenticated as if sent whole, so SKF becomes SK. The lengths leave
  // out IV, padding and checksum: a 28-octet head with 100 inner octets gives 104 here and 132 in
  // the header.
  out[type_at] = IKE2_PAYLOAD_SK;
  wire::store_be32(out.data() + 24, static_cast<uint32_t>(total));
  out.push_back(message.firstInner);
  out.push_back(message.critical);
  out.push_back(static_cast<uint8_t>(sk_length >> 8));
  out.push_back(static_cast<uint8_t>(sk_length));
  if (message.innerLength != 0) out.insert(out.end(), message.inner, message.inner + message.innerLength);
  return out;
}

bool ike2_intauth_update(std::vector<uint8_t>& running, const Ike2IntAuthMessage& message, const Ike2IntAuthPrf& prf) {
  const std::vector<uint8_t> octets = ike2_intauth_octets(message);
  if (octets.empty() || !prf) return false;
  std::vector<uint8_t> data(running);
  data.insert(data.end(), octets.begin(), octets.end());
  std::vector<uint8_t> value;
  if (!prf(data, value) || value.empty()) return false;
  // Replaced only on success; a failed message leaves the earlier value intact.
  running = std::move(value);
  return true;
}

std::vector<uint8_t> ike2_intauth_for_auth(const Ike2IntAuth& values, uint32_t auth_message_id) {
  // Empty when no intermediate exchange contributed a value.
  if (values.initiator.empty() && values.responder.empty()) return {};
  std::vector<uint8_t> out(values.initiator);
  out.insert(out.end(), values.responder.begin(), values.responder.end());
  uint8_t id[4];
  wire::store_be32(id, auth_message_id);
  out.insert(out.end(), id, id + 4);
  return out;
}

uint8_t ike2_next_addke(const Ike2AddKe& negotiated, uint8_t current) {
  // With ids set at 7 and 9 only, current 0 gives 7, 7 gives 9, and 9 gives 0, meaning none is
  // left.
  for (uint8_t type = current < 6 ? 6 : static_cast<uint8_t>(current + 1); type <= 12; ++type)
    if (negotiated.ids[type] != 0) return type;
  return 0;
}

bool ike2_intermediate_accepts(const Ike2AddKe& negotiated, uint8_t current, uint8_t exchange_type) {
  // IKE_AUTH is refused while a negotiated key exchange is outstanding.
  if (ike2_next_addke(negotiated, current) != 0) return exchange_type == IKE2_TYPE_INTERMEDIATE;
  return exchange_type == IKE2_TYPE_AUTH || exchange_type == IKE2_TYPE_INTERMEDIATE;
}

int32_t ike2_intermediate_update_keys(Ike2Vuzaro& keys, uint64_t secret, const Ike2Nonces& nonces,
                                      const Ike2IkeKeyInput& input, uint64_t (*skp)[2]) {
  if (secret == 0) return ZP_ERR_BAD_PARAMETERS;
  // The rekey SKEYSEED with no further secrets is prf(SK_d, secret | Ni | Nr): the same SA's SK_d is the old one.
  uint64_t seed = 0;
  int32_t status = keys.computeRekeySkeyseed(keys, secret, nonces, Ike2AdditionalSecrets{}, &seed);
  // Must follow the seed computation, which still needs the old SK_d from the same keys object.
  if (status == 0) status = keys.deriveIkeKeys(seed, input, nonces, skp);
  ike_zp_close(&seed);
  return status;
}
