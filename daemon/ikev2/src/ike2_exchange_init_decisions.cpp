/*
 * Small stateless decisions and byte conversions for setting up an IKEv2 SA. They compare NAT
 * detection hashes and choose the port or transport to go on with, encode and check notify data,
 * and judge which message may come next. Inputs come as arguments and results go back by value or
 * through the caller's references, so the order of calls is the caller's concern. The NAT result
 * of one function feeds the port switch of another.
 */
#include <wire/bytes.h>
#include <ikev2/ike2_exchange_init_decisions.h>

#include <ikev2/payloads/ike2_notify.h>
#include <ikev2/ike2_exchange.h>

#include <openssl/crypto.h>

#include <algorithm>

namespace {

inline constexpr uint16_t HASH_SHA1 = 1, HASH_SHA256 = 2, HASH_SHA384 = 3, HASH_SHA512 = 4;
inline constexpr uint16_t HASH_STREEBOG256 = 6, HASH_STREEBOG512 = 7;
inline constexpr uint16_t HASH_PRIVATE_GOST94 = 65000, HASH_PRIVATE_STREEBOG256 = 65001,
                          HASH_PRIVATE_STREEBOG512 = 65002;
// The largest Notify data: the payload's 16-bit length less the 8 bytes of its header.
inline constexpr size_t NOTIFY_DATA_MAX = 65535 - 8;

// The size test comes first so that the compare can't read past a short hash; an empty hash never
// matches.
bool hash_matches(const std::vector<uint8_t>& received, const std::array<uint8_t, 20>& expected) {
  return received.size() == expected.size() && CRYPTO_memcmp(received.data(), expected.data(), expected.size()) == 0;
}

}  // namespace

std::array<uint8_t, 20> ike2_nat_detection_hash(uint64_t initiator_spi, uint64_t responder_spi, uint32_t address,
                                                uint16_t port) {
  uint8_t spis[16];
  for (int i = 0; i < 8; ++i) {
    // Most significant byte first, initiator's SPI before the responder's: i = 0 shifts by 56, i =
    // 7 by 0. Both peers must hash the same byte order or no hash would match.
    spis[i] = static_cast<uint8_t>(initiator_spi >> (56 - 8 * i));
    spis[8 + i] = static_cast<uint8_t>(responder_spi >> (56 - 8 * i));
  }
  std::array<uint8_t, 20> out{};
  // A failed digest leaves zeros, which a peer's hash never matches by chance.
  if (!ike2_natd_hash(spis, address, port, out.data())) out.fill(0);
  return out;
}

Ike2NatResult ike2_nat_detect(uint64_t initiator_spi, uint64_t responder_spi, uint32_t peer_address, uint16_t peer_port,
                              uint32_t local_address, uint16_t local_port,
                              const std::vector<std::vector<uint8_t>>& source_hashes,
                              const std::vector<uint8_t>& destination_hash) {
  Ike2NatResult result;
  const auto source = ike2_nat_detection_hash(initiator_spi, responder_spi, peer_address, peer_port);
  // One match among the hashes is enough, as a peer may list several source addresses. An empty
  // list counts as behind NAT.
  result.peerBehindNat =
      std::none_of(source_hashes.begin(), source_hashes.end(), [&](const auto& h) { return hash_matches(h, source); });
  result.selfBehindNat =
      !hash_matches(destination_hash, ike2_nat_detection_hash(initiator_spi, responder_spi, local_address, local_port));
  return result;
}

bool ike2_switch_to_natt(bool tcp, uint16_t local_port, uint16_t natt_port, const Ike2NatResult& nat) {
  return !tcp && local_port != natt_port && nat.detected();
}

bool ike2_initiator_continues_over_tcp(const Ike2TcpChoice& c) {
  // The initiator needs a TCP port offered by the peer; the responder's twin below asks for the
  // announcement instead. Mode 2 also needs mixedAllowed, and modes other than 1 and 2 stay on
  // UDP.
  if (!c.udpOnNattPort || !c.tcpPortOffered || c.enabled == 0) return false;
  return c.mode == 1 || (c.mode == 2 && c.mixedAllowed);
}

bool ike2_responder_continues_over_tcp(bool announced, const Ike2TcpChoice& c) {
  if (!announced || !c.udpOnNattPort || c.enabled == 0) return false;
  return c.mode == 1 || (c.mode == 2 && c.mixedAllowed);
}

// Keeps the order of the digests and skips unknown ones, so the result may be empty with error 0;
// only a nonzero error means failure.
std::vector<uint8_t> ike2_signature_hash_data(const std::vector<uint32_t>& digests, bool own_peer, uint32_t& error) {
  error = 0;
  std::vector<uint8_t> out;
  wire::Writer w(out);
  for (uint32_t digest : digests) {
    switch (digest) {
      case IKE2_DIGEST_SHA1:
        w.u16(HASH_SHA1);
        break;
      case IKE2_DIGEST_SHA256:
        w.u16(HASH_SHA256);
        break;
      case IKE2_DIGEST_SHA384:
        w.u16(HASH_SHA384);
        break;
      case IKE2_DIGEST_SHA512:
        w.u16(HASH_SHA512);
        break;
      case IKE2_DIGEST_GOST94:
        // No standard id: only a peer of our own make knows it.
        if (own_peer) w.u16(HASH_PRIVATE_GOST94);
        break;
      case IKE2_DIGEST_STREEBOG256:
        w.u16(HASH_STREEBOG256);
        // The peer gets both ids, here 6 and then 65001, so one digest can add four bytes.
        if (own_peer) w.u16(HASH_PRIVATE_STREEBOG256);
        break;
      case IKE2_DIGEST_STREEBOG512:
        w.u16(HASH_STREEBOG512);
        if (own_peer) w.u16(HASH_PRIVATE_STREEBOG512);
        break;
      default:
        break;
    }
    if (out.size() > NOTIFY_DATA_MAX) {
      error = ike_xchg_status(IKE2_XCHG_BUILD_FAILED, 1);
      return {};
    }
  }
  return out;
}

uint32_t ike2_check_signature_hash_data(uint32_t length) {
  // A list of 16-bit ids: 2 and 4 pass, 0 and 5 are refused.
  return length >= 2 && length % 2 == 0 ? 0 : IKE2_MSG_INVALID_PAYLOAD_LENGTH;
}

uint32_t ike2_read_puzzle(const uint8_t* data, uint32_t length, uint16_t& prf, uint8_t& difficulty) {
  // On an error prf and difficulty keep their old values. The bytes 0, 5, 20 give prf 5 and
  // difficulty 20.
  if (data == nullptr || length != 3) return IKE2_MSG_INVALID_PAYLOAD_LENGTH;
  prf = static_cast<uint16_t>(data[0] << 8 | data[1]);
  difficulty = data[2];
  return 0;
}

void ike2_store_peer_nonce(std::vector<uint8_t>& nonces, const uint8_t* nonce, uint32_t length, bool responder) {
  if (nonce == nullptr || length == 0) return;
  // The initiator's nonce ends up first on both sides, whichever was stored earlier. A second call
  // would add the nonce again.
  if (responder)
    nonces.insert(nonces.begin(), nonce, nonce + length);
  else
    nonces.insert(nonces.end(), nonce, nonce + length);
}

uint32_t ike2_init_repeats_request(const std::vector<uint8_t>& stored, const uint8_t* header, uint32_t length) {
  // Equal lengths are required before the bytes are compared, which bounds the read of header.
  if (stored.empty() || header == nullptr || length != stored.size()) return 0;
  return std::equal(stored.begin(), stored.end(), header) ? 2 : 0;
}

bool ike2_init_accepts_next(uint8_t exchange_type, bool intermediate_allowed, bool key_exchange_pending) {
  // While a key exchange is pending IKE_AUTH is refused; without intermediate_allowed the pending
  // flag has no effect.
  if (intermediate_allowed && key_exchange_pending) return exchange_type == IKE2_TYPE_INTERMEDIATE;
  return exchange_type == IKE2_TYPE_AUTH || (intermediate_allowed && exchange_type == IKE2_TYPE_INTERMEDIATE);
}
