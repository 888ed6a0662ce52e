// IPcomp of a Child SA, negotiated by IPCOMP_SUPPORTED notifications beside the SA payload (RFC 7296 2.22), for
// IKE_AUTH and CREATE_CHILD_SA alike: the initiator offers each compressor of the rule's IPcomp proposals with one
// CPI of its own, the responder takes the first offered compressor its rule lists and answers with its own CPI (or
// declines by writing none), and the agreed pair goes into the exchange's IPcomp record beside ESP.
#pragma once

#include <ikev2/ike2_exchange.h>
#include <ikev2/payloads/ike2_proposals.h>

#include <array>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

// Log catalogue id of an ignored notification.
inline constexpr uint32_t IKE2_MSG_NOTIFY_IGNORED = 102;
// Exchange status detail (category LP) of a compressor without an IPcomp transform id.
inline constexpr uint32_t IKE2_LP_IPCOMP_UNKNOWN = 103;

// The data of one IPCOMP_SUPPORTED: the CPI as the SA tables hold it, then the transform id.
using Ike2IpcompData = std::array<uint8_t, 3>;
using Ike2IpcompLog = std::function<void(uint32_t id, const std::string& text)>;

// The compressors of the IPcomp proposals in `own`, in order, each once.
std::vector<IkeAlgId> ike2_ipcomp_compressors(const IkeSaSingleProposal& own);

// Initiator: reserves the IPcomp record's CPI and fills `out` with one notification per compressor of `own`
// (nothing when the rule has no IPcomp, or no CPI could be reserved). False, with the exchange status LP 103, for a
// compressor that has no transform id.
[[nodiscard]] bool ike2_ipcomp_offer(Ike2ExchangeCreateSa& x, const IkeSaSingleProposal& own,
                                     std::vector<Ike2IpcompData>& out);
// Responder: the single answer for the compressor chosen; false when none was (the offer is declined).
[[nodiscard]] bool ike2_ipcomp_answer(const Ike2ExchangeCreateSa& x, Ike2IpcompData& out);

// The outcome of reading one received IPCOMP_SUPPORTED.
enum class Ike2IpcompIntake : uint8_t { Taken, BadLength, Ignored };
// Reads the data of a received IPCOMP_SUPPORTED: the responder records the offer, the initiator takes the answer
// for a compressor it offered. A payload of another transform id, or one not asked for, is logged and ignored.
Ike2IpcompIntake ike2_ipcomp_take(Ike2ExchangeCreateSa& x, std::span<const uint8_t> data, const Ike2IpcompLog& log);
// A received IPCOMP_SUPPORTED as IKE_AUTH and CREATE_CHILD_SA read it (its protocol id, SPI size and the octets
// behind the SPI): the plain checks of a notification whose value is taken, then ike2_ipcomp_take. 0, or the
// message error with its detail (an SPI refuses the payload; the CPI follows the header).
uint32_t ike2_ipcomp_take_notify(Ike2ExchangeCreateSa& x, uint8_t protocol, uint8_t spi_size,
                                 std::span<const uint8_t> data, const Ike2IpcompLog& log, uint32_t& detail);

// Responder: chooses the first offered compressor that `own` lists and reserves its CPI; no offer fits: none.
void ike2_ipcomp_choose(Ike2ExchangeCreateSa& x, const IkeSaSingleProposal& own);
// Gives the IPcomp record's CPI back and forgets the pair (declined, or the Child SA did not come about).
void ike2_ipcomp_drop(Ike2ExchangeCreateSa& x);
// Whether the IPcomp record holds an agreed pair.
[[nodiscard]] bool ike2_ipcomp_agreed(const Ike2ExchangeCreateSa& x);

// The protocols of the agreed Child SA as the policy counts them (AH 1, ESP 2, IPcomp 4).
uint32_t ike2_child_protocol_mask(const Ike2ChildSaRecords& records);
