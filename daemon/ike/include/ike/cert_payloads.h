// CERT, CERTREQ and Nonce payloads: their length checks, the reader that collects received certificates and
// authority hashes, the writers that ask the policy layer for the local lists through a query, and the nonces of
// both sides.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

class IkeExchange;
class IkeOutMessage;
class IkeQuery;

[[nodiscard]] bool ike_cert_payload_length_ok(const uint8_t* payload, size_t size);
[[nodiscard]] bool ike_certreq_payload_length_ok(const uint8_t* payload, size_t size);
[[nodiscard]] bool ike_nonce_payload_length_ok(const uint8_t* payload, size_t size);

// The name of a certificate encoding code ("X.509 Cert"), or its decimal number.
std::string ike_cert_encoding_name(uint32_t code);
// The credential layer's index of an encoding code (0 None, 1 PKCS7, 2 X.509, 3 CRL, 4 hash and URL, 5 bundle
// hash and URL, 6 OCSP), -1 for the codes it ignores; and back (-1 above 6).
int32_t ike_cert_encoding_index(uint32_t code);
int32_t ike_cert_encoding_code(uint32_t index);

// Received certificates or authority hashes: pointers into the received message.
struct IkeReceivedItem {
  const uint8_t* data;
  uint16_t length;
  uint16_t encoding;  // the credential layer's index
};
class IkeReceivedItems {
public:
  static constexpr uint32_t MAX_ITEMS = 4092;
  IkeReceivedItems() = default;
  IkeReceivedItems(const IkeReceivedItems&) = delete;
  IkeReceivedItems& operator=(const IkeReceivedItems&) = delete;
  ~IkeReceivedItems();
  // False (nothing added) once the list would pass 65,535 bytes.
  [[nodiscard]] bool add(const uint8_t* data, uint16_t length, uint16_t encoding);
  uint32_t size() const { return count_; }
  const IkeReceivedItem& operator[](uint32_t i) const { return items()[i]; }

private:
  const IkeReceivedItem* items() const { return heap_ != nullptr ? heap_ : inline_; }
  IkeReceivedItem inline_[4] = {};
  IkeReceivedItem* heap_ = nullptr;
  uint32_t count_ = 0;
  uint32_t capacity_ = 4;
};

// The reader of CERT (request false) and CERTREQ (true) payloads: true claims the payload.
[[nodiscard]] bool ike_exchange_take_cert_payload(IkeExchange& exchange, const uint8_t* payload, bool request,
                                                  IkeReceivedItems& items);

// The policy layer's list queries (the certificate list, the certificate-request list).
using IkePolicyListQuery = void (*)(IkeQuery& query);
// The writers: ask the policy layer (nothing with resume code 0 or on a resumed SA); the deliveries write the
// payloads. Always true.
bool ike_exchange_query_cert_payloads(IkeExchange& exchange, uint32_t resume, IkePolicyListQuery policy);
bool ike_exchange_query_certreq_payloads(IkeExchange& exchange, uint16_t item, uint32_t resume,
                                         IkePolicyListQuery policy);
// One certificate (item 0) or authority hashes (item not 0) from the policy layer into the slot's message.
[[nodiscard]] bool ike_cert_payload_deliver(IkeExchange& exchange, uint32_t kind, uint16_t item,
                                            uint32_t encoding_index, const uint8_t* bytes, uint32_t length);

// Both sides' nonces: the initiator's, then the responder's.
class IkeNonceStore {
public:
  IkeNonceStore() = default;
  IkeNonceStore(const IkeNonceStore&) = delete;
  IkeNonceStore& operator=(const IkeNonceStore&) = delete;
  ~IkeNonceStore();
  // Appends after the initiator's nonce (append) or puts in front of it.
  [[nodiscard]] bool put(bool append, const uint8_t* bytes, uint32_t length);
  const uint8_t* initiator() const { return data(); }
  uint32_t initiatorLength() const { return split_; }
  const uint8_t* responder() const { return data() + split_; }
  uint32_t responderLength() const { return length_ - split_; }

private:
  const uint8_t* data() const { return heap_ != nullptr ? heap_ : inline_; }
  uint8_t inline_[64] = {};
  uint8_t* heap_ = nullptr;
  uint32_t capacity_ = 64;
  uint16_t length_ = 0;
  uint16_t split_ = 0;
};
// Stores the peer's nonce: after the initiator's when this side is the initiator, else in front.
void ike_nonce_store_put(IkeNonceStore& store, bool this_side_initiates, const uint8_t* bytes, uint32_t length);
// A source of new nonces (0 success, else the provider's error).
using IkeNonceSource = int32_t (*)(uint32_t algorithm, uint8_t* out, uint32_t length);
// The engine's random source as a nonce source.
int32_t ike_nonce_draw(uint32_t algorithm, uint8_t* out, uint32_t length);
// The nonce writer: makes this side's 32-byte nonce from `source` when it has none and writes the Nonce payload.
[[nodiscard]] bool ike_exchange_add_nonce(IkeExchange& exchange, IkeOutMessage& message, IkeNonceStore& store,
                                          uint32_t algorithm, IkeNonceSource source);
