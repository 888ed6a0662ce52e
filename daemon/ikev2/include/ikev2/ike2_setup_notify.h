// The notifications both exchanges that set up an IKE SA (IKE_SA_INIT and IKE_SESSION_RESUME) carry: NAT detection
// (RFC 7296 2.23) with the initiator's move to the NAT-T port, REDIRECT_SUPPORTED, REDIRECTED_FROM and REDIRECT
// (RFC 5685), and the empty feature notifications (IKEV2_FRAGMENTATION_SUPPORTED, CHILDLESS_IKEV2_SUPPORTED): the
// writers and readers of their layout rows, the row conditions those go by and the decisions the response leads to.
#pragma once

#include <ikev2/ike2_exchange_init.h>

#include <array>
#include <cstdint>

class IkeEvent;
class IkeExchange;
class IkeInMessage;
class IkeOutMessage;

// Row conditions: the exchange's flag bits by number (first word from 1, second word from 257).
inline constexpr uint16_t IKE2_SETUP_IF_FRAGMENTATION = 10, IKE2_SETUP_IF_REDIRECT = 13, IKE2_SETUP_IF_NAT = 257 + 3,
                          IKE2_SETUP_IF_CHILDLESS = 257 + 4;
static_assert(1u << (IKE2_SETUP_IF_FRAGMENTATION - 1) == IKE2_INIT_FRAGMENTATION);
static_assert(1u << (IKE2_SETUP_IF_REDIRECT - 1) == IKE2_INIT_REDIRECT);
static_assert(1u << (IKE2_SETUP_IF_NAT - 257) == IKE2_INIT2_NAT_DETECTION);
static_assert(1u << (IKE2_SETUP_IF_CHILDLESS - 257) == IKE2_INIT2_CHILDLESS);
// The exchange's flag bits that the IKE SA keeps as its features once the response is in.
inline constexpr uint32_t IKE2_SETUP_SA_FEATURES = IKE2_INIT_FRAGMENTATION | IKE2_INIT_REDIRECT | IKE2_INIT_OVER_TCP;

// The NAT detection hash a message of x carries in a notification of `type` (RFC 7296 2.23): of this side's
// endpoint for NAT_DETECTION_SOURCE_IP, of the peer's for NAT_DETECTION_DESTINATION_IP; the responder's SPI counts
// when `with_responder_spi` (an initiator's IKE_SA_INIT request has none yet).
std::array<uint8_t, 20> ike2_nat_hash_of(IkeExchange& x, uint16_t type, bool with_responder_spi);

// Writers (IkePayloadWriter). NAT_DETECTION_SOURCE_IP hashes this side's address, NAT_DETECTION_DESTINATION_IP the
// peer's (an initiator's request with a zero responder SPI); REDIRECT_SUPPORTED goes from an SA that no redirect made,
// REDIRECTED_FROM (the gateway that sent us here) from one that a redirect made.
bool ike2_setup_write_nat_hash(IkeExchange& x, IkeOutMessage& m, uint32_t, IkeEvent*, uint16_t type, uint32_t);
bool ike2_setup_write_empty_notify(IkeExchange& x, IkeOutMessage& m, uint32_t, IkeEvent*, uint16_t type, uint32_t);
bool ike2_setup_write_redirect_supported(IkeExchange& x, IkeOutMessage& m, uint32_t, IkeEvent*, uint16_t type,
                                         uint32_t);
bool ike2_setup_write_redirected_from(IkeExchange& x, IkeOutMessage& m, uint32_t, IkeEvent*, uint16_t type, uint32_t);

// Readers (IkePayloadReader) of a Notify of the row's type: presence only, or the NAT detection hashes kept in the
// exchange (an Ike2ExchangeCreateIkeSa).
bool ike2_setup_take_notify(IkeExchange& x, IkeInMessage& m, const uint8_t* payload, uint16_t type);
bool ike2_setup_take_nat_hash(IkeExchange& x, IkeInMessage& m, const uint8_t* payload, uint16_t type);
// A REDIRECT in answer to our REDIRECT_SUPPORTED: the nonce it echoes must be our own; a usable gateway becomes the
// SA's redirect address and ends the exchange (status IKE2_STATUS_REDIRECTED) so that the next attempt goes there.
// The reader's result (false: not a REDIRECT).
bool ike2_setup_take_redirect(IkeExchange& x, IkeInMessage& m, const uint8_t* payload, uint16_t type,
                              const uint8_t* own_nonce, uint32_t own_nonce_length);

// NAT detection over the hashes of a received request (responder; they were made with a zero responder SPI): the
// SA's NAT state and the exchange's condition byte 3. Nothing when detection is off or no destination hash came.
void ike2_setup_detect_nat_in_request(Ike2ExchangeCreateIkeSa& x, const IkeInMessage& request);
// The same over the response (initiator), and the move to the NAT-T port when a NAT is in between.
void ike2_setup_detect_nat_in_response(Ike2ExchangeCreateIkeSa& x, IkeInMessage& response);
