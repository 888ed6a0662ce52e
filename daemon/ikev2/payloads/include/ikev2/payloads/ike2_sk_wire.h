// The Encrypted payload and IKE fragmentation in the message paths. Received messages: fragments are collected by
// the exchange before the chain walk, an SK payload is verified and decrypted after it and its inner payloads
// walked. Outgoing messages: the SK payload is started and closed around the inner payloads, encrypted whole or
// split into SKF fragments. The IKEv2 SA supplies the cipher through IkeReceiveHooks::skCipher.
#pragma once

#include <ikev2/payloads/ike2_sk.h>
#include <ike/in_message.h>

#include <atomic>
#include <cstdint>

class IkeExchange;
class IkeOutMessage;
class IkeSa;

// Fragments received twice, engine-wide.
extern std::atomic<uint32_t> ike2_duplicate_fragments;

// The SA's cipher through the hook; null without hook or keys.
Ike2SkCipher* ike2_sk_cipher(IkeSa& sa);

// Offset from the IKE header of the SK or SKF payload that ends the message's outer chain, 0 when there is none.
uint32_t ike2_find_protected_payload(const IkeInMessage& message, uint8_t& type);

// Whether a received request (for a fragment, the fragment that came) passes its integrity check under the SA's
// keys. Checked on a copy, wiped after: the exchange that takes the request opens it as it arrived.
bool ike2_request_opens_under_keys(IkeSa& sa, const IkeInMessage& message);

// Takes one received SKF payload (at skf_offset from the IKE header). True when it completed the message: the
// message then holds the reassembled bytes, which passed the header checks again. False: the fragment was kept
// or dropped (the message's state is "ignore") or the message has an error.
[[nodiscard]] bool ike2_reassemble_fragment(IkeExchange& exchange, IkeInMessage& message, uint32_t skf_offset,
                                            Ike2SkCipher& cipher);

// What a received SKF payload of a request this side already answered comes to (RFC 7383 2.6.1).
enum class Ike2OldFragment : uint8_t {
  // A fragment other than the first: dropped, only the first may draw the stored reply again.
  IGNORED,
  // Malformed fragment numbers (the error is on the message), or a first fragment that the SA's keys do not
  // protect: dropped.
  INVALID,
  // The first fragment, protected by the SA's keys: the stored reply may go again.
  FIRST,
};
// Takes an SKF payload (at skf_offset from the IKE header) of an answered request of an SA that supports
// fragmentation. A first fragment is verified on a copy, so that a retransmission fragmented otherwise than the
// request that was answered is still recognised; once it passes, fragmentation is in use on the SA (not over TCP).
Ike2OldFragment ike2_process_old_fragment(IkeSa& sa, IkeInMessage& message, uint32_t skf_offset);

// Verifies and decrypts the SK payload at sk_offset (nothing to decrypt in a reassembled message), cuts its
// length to header and IV so that the inner payloads follow in the chain, and walks them. False with the error in
// the message or a failed exchange.
[[nodiscard]] bool ike2_process_sk_payload(IkeExchange& exchange, IkeInMessage& message, uint32_t sk_offset,
                                           Ike2SkCipher& cipher);

// Starts an SK payload at the end of the message (header and IV room) and links it to the previous payload; the
// SK header's offset in the message buffer, UINT32_MAX without cipher or memory.
uint32_t ike2_start_sk_payload(IkeExchange& exchange, IkeOutMessage& message);

// Closes the SK payload at sk_position: pads, then either fragments the message (fragmentation active, a purpose
// that may be fragmented and a message above the limit) or encrypts it whole, keeping an unencrypted copy while
// the peer supports fragmentation. False when the exchange failed (status LP 1 or VUZARO 201).
[[nodiscard]] bool ike2_close_sk_payload(IkeExchange& exchange, IkeOutMessage& message, uint32_t sk_position);

// The send path's fragmentation of a retransmission: splits the saved unencrypted copy into encrypted fragments.
// False when there is no copy or the encryption failed.
[[nodiscard]] bool ike2_fragment_saved(IkeExchange& exchange, IkeOutMessage& message);

// The fragment size limit of the SA's transport.
uint32_t ike2_fragment_limit(IkeSa& sa);

// The reception's IKEv2 steps, as the engine's receive hooks call them: before the walk a received SKF payload is
// collected (a message without one while fragments are being collected is refused); after it the SK payload is
// opened.
IkeFragmentStep ike2_take_fragment(IkeExchange& exchange, IkeInMessage& message, Ike2SkCipher& cipher);
[[nodiscard]] bool ike2_open_protected(IkeExchange& exchange, IkeInMessage& message, Ike2SkCipher& cipher);

// Gives the engine the payload body checks and the two steps above as its message codec, and the IKEv2 payloads'
// body printers to its message log.
void ike2_set_message_codec();
