// Traffic selector payloads (TSi 44, TSr 45) from and into the selector lists of an exchange, with the initiator's
// checks of the answer (no widening, the initial packet kept), and the structural checks of TS and EAP (48)
// payloads. Only IPv4 selectors are written and accepted. Payloads under construction are their own buffers,
// generic header first.
#pragma once

#include <ikev2/payloads/ike2_wire_types.h>
#include <ike/helpers.h>

#include <cstdint>
#include <vector>

// Message errors of the TS readers.
inline constexpr uint32_t IKE2_ERR_TS_WIDENED = 165;
inline constexpr uint32_t IKE2_ERR_TS_INITIAL_PACKET = 166;
inline constexpr uint32_t IKE2_ERR_TS_IPV6 = 167;
inline constexpr uint32_t IKE2_ERR_TS_TYPE = 168;
inline constexpr uint32_t IKE2_ERR_TS_PROTOCOL = 171;

// Exchange statuses (LP facility) of the TS writers.
inline constexpr uint32_t IKE2_TS_BAD_KIND_LOCAL = 702;
inline constexpr uint32_t IKE2_TS_BAD_KIND_REMOTE = 703;
inline constexpr uint32_t IKE2_TS_PORTS_WITHOUT_PORTS = 708;
inline constexpr uint32_t IKE2_TS_TOO_MANY = 710;
inline constexpr uint32_t IKE2_TS_TOO_LONG = 1;

struct Ike2TsResult {
  uint32_t code = 0;  // status (writers) or message error (readers); 0 none
  uint32_t detail = 0;
};

// The list of a TS payload: the responder bit exclusive-or 1 for TSr, 0 for TSi.
inline uint32_t ike2_ts_list_index(bool responder, bool tsr) { return (responder ? 1u : 0u) ^ (tsr ? 1u : 0u); }

// Appends one 16-octet TS of type 7; false with the status set.
[[nodiscard]] bool ike2_build_ts(const IkeTrafficSelector& selector, uint32_t list, std::vector<uint8_t>& out,
                                 Ike2TsResult& status);
// Writes a whole TS payload from list `list` (0 local, 1 remote) of the pair; false with the status set.
[[nodiscard]] bool ike2_build_ts_payload(const IkeSelectorPair& selectors, uint32_t list, std::vector<uint8_t>& payload,
                                         Ike2TsResult& status);

// Converts one received TS (`available` octets from `ts` on): true when usable; false with `error` set when it is
// refused, or with no error when it is skipped (IPv6).
[[nodiscard]] bool ike2_parse_ts(const uint8_t* ts, uint32_t available, IkeTrafficSelector& out, Ike2TsResult& error);

// Structural checks for the message walk: 0 or 144. A TS payload holds exactly the number of TSs it announces (at
// least one) and nothing after them. A non-zero reserved octet adds flaw 0x8.
uint32_t ike2_check_ts_payload(const uint8_t* payload, uint32_t length, uint32_t& flaws);
uint32_t ike2_check_eap_payload(const uint8_t* payload, uint32_t length);

// What reading TS payloads needs of the exchange and its IKE SA.
struct Ike2TsExchange {
  bool responder = false;
  bool transportMode = false;  // the mode byte asks for transport mode
  bool carriesCp = false;      // the exchange also requests configuration: no initial-packet check
  uint32_t localAddress = 0;   // the IKE SA's endpoints, for transport mode
  uint32_t remoteAddress = 0;
  IkeSelectorPair sent{};
  IkeSelectorPair received{};
  // In transport mode: the single address the peer returned in each received list (0 when not one address).
  uint32_t transportAddress[2] = {};
};

// Reads a TSi (tsr false) or TSr payload into the received lists and, for an initiator's TSr, checks widening and
// the initial packet. The message error (144 when it fails the structural check), or code 0.
Ike2TsResult ike2_process_ts_payload(Ike2TsExchange& exchange, const uint8_t* payload, uint32_t length, bool tsr);
