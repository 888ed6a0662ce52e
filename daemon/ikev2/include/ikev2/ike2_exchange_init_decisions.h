// The decisions of the IKE_SA_INIT exchange that depend only on what the two messages, the settings and the
// transport say: NAT detection and the NAT-T port switch, whether the IKE SA goes on over TCP, the
// SIGNATURE_HASH_ALGORITHMS list, the checks of PUZZLE data, the nonce order, a repeated request, and which
// request may follow IKE_SA_INIT on the responder.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

// Message errors of the exchange.
inline constexpr uint32_t IKE2_MSG_INVALID_PAYLOAD_LENGTH = 144;
inline constexpr uint32_t IKE2_MSG_INVALID_KE_METHOD = 174;
// With NO_PROPOSAL_CHOSEN: the response names a KE method we did not propose.
inline constexpr uint32_t IKE2_MSG_UNPROPOSED_KE = 113;
inline constexpr uint32_t IKE2_MSG_NO_PUZZLE_SOLUTION = 188;
inline constexpr uint32_t IKE2_MSG_INVALID_PUZZLE_SOLUTION = 189;
// Internal error (code 97, detail 1) of a SIGNATURE_HASH_ALGORITHMS list that does not fit a payload.
inline constexpr uint32_t IKE2_XCHG_BUILD_FAILED = 97;

// Digest algorithms as the token manager lists them.
inline constexpr uint32_t IKE2_DIGEST_SHA1 = 0x20000;
inline constexpr uint32_t IKE2_DIGEST_SHA256 = 0x40000;
inline constexpr uint32_t IKE2_DIGEST_SHA384 = 0x50000;
inline constexpr uint32_t IKE2_DIGEST_SHA512 = 0x60000;
inline constexpr uint32_t IKE2_DIGEST_GOST94 = 0x90000;
inline constexpr uint32_t IKE2_DIGEST_STREEBOG256 = 0xA0000;
inline constexpr uint32_t IKE2_DIGEST_STREEBOG512 = 0xB0000;

// RFC 7296 section 2.23: SHA-1 over SPIi, SPIr (network order), the IPv4 address and the port.
std::array<uint8_t, 20> ike2_nat_detection_hash(uint64_t initiator_spi, uint64_t responder_spi, uint32_t address,
                                                uint16_t port);

// What the NAT detection notifications of a received message say (hashes of 20 bytes; others never match).
struct Ike2NatResult {
  bool peerBehindNat = false;  // no NAT_DETECTION_SOURCE_IP matches the address the message came from
  bool selfBehindNat = false;  // the NAT_DETECTION_DESTINATION_IP does not match the address it came to
  bool detected() const { return peerBehindNat || selfBehindNat; }
};
Ike2NatResult ike2_nat_detect(uint64_t initiator_spi, uint64_t responder_spi, uint32_t peer_address, uint16_t peer_port,
                              uint32_t local_address, uint16_t local_port,
                              const std::vector<std::vector<uint8_t>>& source_hashes,
                              const std::vector<uint8_t>& destination_hash);

// The initiator moves to the NAT-T port after IKE_SA_INIT when a NAT was found, unless it runs over TCP or is
// already there.
[[nodiscard]] bool ike2_switch_to_natt(bool tcp, uint16_t local_port, uint16_t natt_port, const Ike2NatResult& nat);

// IKE over TCP: the SA runs over UDP from the NAT-T port and the transport has a TCP port towards the peer; the
// switch IKETCP_ENABLED is on; MIXED_TRANSPORT_MODE is 1, or 2 with the SA's feature flag 0x4000000.
struct Ike2TcpChoice {
  bool udpOnNattPort = false;
  bool tcpPortOffered = true;  // the responder does not look at it
  int32_t enabled = 0;
  int32_t mode = 0;
  bool mixedAllowed = false;  // SA feature flag 0x4000000
};
[[nodiscard]] bool ike2_initiator_continues_over_tcp(const Ike2TcpChoice& choice);
// The responder keeps what the initiator's IKE_OVER_TCP announced only under the same conditions.
[[nodiscard]] bool ike2_responder_continues_over_tcp(bool announced, const Ike2TcpChoice& choice);

// SIGNATURE_HASH_ALGORITHMS data (16-bit ids, network order) for the tokens' digest list, in its order; the
// private GOST ids only for a peer of our own make. Empty for an empty or unknown list; `error` is set when the
// payload would not fit.
std::vector<uint8_t> ike2_signature_hash_data(const std::vector<uint32_t>& digests, bool own_peer, uint32_t& error);
// A received list: 0, or 144 for data shorter than 2 bytes or of odd length.
uint32_t ike2_check_signature_hash_data(uint32_t length);

// PUZZLE data: the PRF transform id and the difficulty; 0, or 144 when it is not 3 bytes.
uint32_t ike2_read_puzzle(const uint8_t* data, uint32_t length, uint16_t& prf, uint8_t& difficulty);

// Puts a received nonce into the buffer so that it reads Ni then Nr.
void ike2_store_peer_nonce(std::vector<uint8_t>& nonces, const uint8_t* nonce, uint32_t length, bool responder);

// 2 when the received message from its IKE header on equals the stored request, byte for byte; else 0.
uint32_t ike2_init_repeats_request(const std::vector<uint8_t>& stored, const uint8_t* header, uint32_t length);

// Whether the responder's IKE_SA_INIT hands the SA on to a request of that exchange type.
[[nodiscard]] bool ike2_init_accepts_next(uint8_t exchange_type, bool intermediate_allowed, bool key_exchange_pending);
