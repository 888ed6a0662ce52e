// Message-ID synchronisation on an IKEv2 SA: recognising a synchronisation message (its SK payload is opened in
// place), building the IKEV2_MESSAGE_ID_SYNC data and taking the peer's values. The sender of a request moves the
// SA only after its values were accepted, so an old request replayed from a forged source moves nothing.
#pragma once

#include <ike/ike_event.h>
#include <ikev2/ike2_msgid_sync.h>

#include <cstdint>
#include <string>

class Ike2Exchange;
class Ike2Sa;
class IkeInMessage;

// Whether the message is a well-formed synchronisation message: message ID 0, an SK payload first that verifies
// and decrypts (the message is then marked decrypted and its sender held on the SA), an INFORMATIONAL whose inner
// payloads are IKEV2_MESSAGE_ID_SYNC alone or with IPSEC_REPLAY_COUNTER_SYNC before or after it. With force a
// message that cannot be one is opened too. `nonce` gets the request's nonce.
[[nodiscard]] bool ike2_is_mid_sync_request(Ike2Sa& sa, IkeInMessage& message, bool force, uint32_t* nonce = nullptr);

// The 12 data bytes of the exchange's IKEV2_MESSAGE_ID_SYNC. An initiator draws the nonce, computes the expected
// IDs into `kept` and restarts both windows at them (their pending exchanges end with 107); a responder sends the
// values that its request's processing left in `kept`.
void ike2_build_mid_sync_data(Ike2Exchange& exchange, Ike2MidSyncValues& kept, uint8_t out[IKE2_MID_SYNC_DATA_LENGTH]);

// Takes a received IKEV2_MESSAGE_ID_SYNC Notify (payload, its length) for the exchange of a last-reply slot:
// the error word (also set on the message: 0x990010, 0x900010, 0xB30000 or 0xB40000), 0 when accepted. Accepted:
// the windows restart at the agreed IDs, the held sender moves the SA and `report` gets the result text.
uint32_t ike2_take_mid_sync_notify(Ike2Exchange& exchange, IkeInMessage& message, const uint8_t* payload,
                                   uint32_t length, Ike2MidSyncValues& kept, std::string* report = nullptr);

// The request kind of our own synchronisation (an INFORMATIONAL in the own window's last-reply slot).
inline constexpr uint32_t IKE2_REQ_MID_SYNC = 0x97;

class Ike2RequestMidSync final : public IkeStaticRequest {
public:
  uint32_t kind() const override { return IKE2_REQ_MID_SYNC; }
  uint32_t kindBit() const override { return 1u << (IKE2_REQ_MID_SYNC - 0x81); }
  uint32_t defaultExchangeClass(IkeSa*) const override { return IKE_EXCHANGE_CLASS_INFORMATIONAL; }
  static Ike2RequestMidSync& instance();
};

// Starts our own synchronisation request (message ID 0, in the own window's last-reply slot) on the SA's event
// thread: only on an established SA whose peer announced the synchronisation and with none of ours running.
bool ike2_start_mid_sync(Ike2Sa& sa);
