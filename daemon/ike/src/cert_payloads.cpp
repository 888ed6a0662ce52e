#include <ike/cert_payloads.h>

#include <ike/crypto_adapter.h>
#include <ike/exchange.h>
#include <ike/ike_engine.h>
#include <ike/ike_query_impl.h>
#include <ike/ike_sa.h>
#include <ike/out_message.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

namespace {

inline constexpr int32_t LEVEL_DETAILS = 2;
inline constexpr uint32_t MSG_PAYLOAD_IGNORED = 80;
// Sub-code of a failed nonce draw (crypto-provider status 102).
inline constexpr uint32_t NONCE_FAILED = 210;
inline constexpr uint32_t NONCE_LENGTH = 32;

uint32_t declared_length(const uint8_t* payload, size_t size) {
  if (payload == nullptr || size < 4) return 0;
  return std::min<uint32_t>(static_cast<uint32_t>(payload[2] << 8 | payload[3]), static_cast<uint32_t>(size));
}

void ignored(IkeExchange& exchange, const char* what, const char* reason) {
  IkeSa* sa = exchange.sa();
  if (sa->logLevel() < LEVEL_DETAILS || !sa->engine()->log) return;
  sa->engine()->log(MSG_PAYLOAD_IGNORED, std::string("IKE\t") + what + " Payload ignored: " + reason);
}

// Writes a CERT or CERTREQ payload at the end of the message and records where it starts.
bool write_payload(IkeOutMessage& m, uint8_t code, const uint8_t* bytes, uint32_t length) {
  if (length > 0xFFFF - 5) return false;
  const uint32_t at = m.reserve(length + 5);
  if (at == UINT32_MAX) return false;
  uint8_t* p = m.data() + at;
  p[0] = 0;
  p[1] = 0;
  p[2] = static_cast<uint8_t>((length + 5) >> 8);
  p[3] = static_cast<uint8_t>(length + 5);
  p[4] = code;
  if (length != 0) std::memcpy(p + 5, bytes, length);
  m.payloadStart = at;
  return true;
}

}  // namespace

bool ike_cert_payload_length_ok(const uint8_t* payload, size_t size) { return declared_length(payload, size) >= 5; }

bool ike_certreq_payload_length_ok(const uint8_t* payload, size_t size) {
  const uint32_t n = declared_length(payload, size);
  return n >= 5 && (n - 5) % 20 == 0;
}

bool ike_nonce_payload_length_ok(const uint8_t* payload, size_t size) {
  const uint32_t n = declared_length(payload, size);
  return n >= 12 && n <= 260;
}

std::string ike_cert_encoding_name(uint32_t code) {
  static const char* const names[] = {
      "None",      "PKCS7",     "PGP",       "DNS Signed Key",  "X.509 Cert",  "X.509 KE Cert",   "Kerberos Token",
      "X.509 CRL", "X.509 ARL", "SPKI Cert", "X.509 Attr Cert", "Raw RSA Key", "Cert Hash & URL", "Bundle Hash & URL",
      "OCSP"};
  return code <= 14 ? names[code] : std::to_string(code);
}

int32_t ike_cert_encoding_index(uint32_t code) {
  switch (code) {
    case 0:
      return 0;
    case 1:
      return 1;
    case 4:
      return 2;
    case 7:
      return 3;
    case 12:
      return 4;
    case 13:
      return 5;
    case 14:
      return 6;
    default:
      return -1;
  }
}

int32_t ike_cert_encoding_code(uint32_t index) {
  static constexpr int32_t codes[] = {0, 1, 4, 7, 12, 13, 14};
  return index <= 6 ? codes[index] : -1;
}

// ---------------------------------------------------------------------------------------------------------------

IkeReceivedItems::~IkeReceivedItems() { std::free(heap_); }

bool IkeReceivedItems::add(const uint8_t* data, uint16_t length, uint16_t encoding) {
  if (count_ >= MAX_ITEMS) return false;
  if (count_ == capacity_) {
    const uint32_t capacity = capacity_ + 4;
    auto* block = static_cast<IkeReceivedItem*>(std::malloc(capacity * sizeof(IkeReceivedItem)));
    if (block == nullptr) return false;
    std::memcpy(block, items(), count_ * sizeof(IkeReceivedItem));
    std::free(heap_);
    heap_ = block;
    capacity_ = capacity;
  }
  IkeReceivedItem* list = heap_ != nullptr ? heap_ : inline_;
  list[count_++] = IkeReceivedItem{data, length, encoding};
  return true;
}

bool ike_exchange_take_cert_payload(IkeExchange& exchange, const uint8_t* payload, bool request,
                                    IkeReceivedItems& items) {
  const char* what = request ? "CERTREQ" : "CERT";
  if ((exchange.sa()->flags() & IKE_SA_RESUMED) != 0) {
    ignored(exchange, what, "resumed SA");
    return false;
  }
  const uint32_t n = declared_length(payload, 0xFFFF);
  if (n < 5) return true;
  const uint32_t data_length = n - 5;
  if (request && data_length % 20 != 0) {
    ignored(exchange, what, "invalid length");
    return true;
  }
  const int32_t index = ike_cert_encoding_index(payload[4]);
  if (index < 0) return true;
  const uint8_t* data = payload + 5;
  if (!request) {
    (void)items.add(data, static_cast<uint16_t>(data_length), static_cast<uint16_t>(index));  // past the cap: left out
    return true;
  }
  for (uint32_t at = 0; at < data_length; at += 20)
    if (!items.add(data + at, 20, static_cast<uint16_t>(index))) break;
  return true;
}

bool ike_exchange_query_cert_payloads(IkeExchange& exchange, uint32_t resume, IkePolicyListQuery policy) {
  if (resume == 0 || (exchange.sa()->flags() & IKE_SA_RESUMED) != 0 || policy == nullptr) return true;
  IkeSyncQuery query(&exchange, &ike_cert_payload_deliver, 0, static_cast<uint16_t>(resume));
  policy(query);
  return true;
}

bool ike_exchange_query_certreq_payloads(IkeExchange& exchange, uint16_t item, uint32_t resume,
                                         IkePolicyListQuery policy) {
  if (resume == 0 || (exchange.sa()->flags() & IKE_SA_RESUMED) != 0 || policy == nullptr) return true;
  if (exchange.slot() != nullptr) exchange.slot()->out.payloadStart = 0;
  IkeSyncQuery query(&exchange, &ike_cert_payload_deliver, item, static_cast<uint16_t>(resume));
  policy(query);
  return true;
}

bool ike_cert_payload_deliver(IkeExchange& exchange, uint32_t, uint16_t item, uint32_t encoding_index,
                              const uint8_t* bytes, uint32_t length) {
  const int32_t code = ike_cert_encoding_code(encoding_index);
  if (code < 0 || exchange.slot() == nullptr) return false;
  IkeOutMessage& m = exchange.slot()->out;
  if (length != 0 && bytes == nullptr) return false;
  if (item == 0) return write_payload(m, static_cast<uint8_t>(code), bytes, length);
  if (length == 0) return true;
  // Hashes of one encoding share the CERTREQ payload this writer wrote last.
  const uint32_t start = m.payloadStart;
  if (start != 0 && start + 5 <= m.length() && m.data()[start + 4] == code) {
    const uint32_t current = static_cast<uint32_t>(m.data()[start + 2] << 8 | m.data()[start + 3]);
    if (start + current == m.length() && current + length <= 0xFFFF) {
      const uint32_t at = m.reserve(length);
      if (at == UINT32_MAX) return false;
      std::memcpy(m.data() + at, bytes, length);
      m.data()[start + 2] = static_cast<uint8_t>((current + length) >> 8);
      m.data()[start + 3] = static_cast<uint8_t>(current + length);
      return true;
    }
  }
  return write_payload(m, static_cast<uint8_t>(code), bytes, length);
}

// ---------------------------------------------------------------------------------------------------------------

IkeNonceStore::~IkeNonceStore() { std::free(heap_); }

bool IkeNonceStore::put(bool append, const uint8_t* bytes, uint32_t length) {
  if (length == 0 || bytes == nullptr) return true;
  const uint32_t total = length_ + length;
  if (total > 0xFFFF) return false;
  if (total > capacity_) {
    auto* block = static_cast<uint8_t*>(std::malloc(total));
    if (block == nullptr) return false;
    std::memcpy(block, data(), length_);
    std::free(heap_);
    heap_ = block;
    capacity_ = total;
  }
  uint8_t* target = heap_ != nullptr ? heap_ : inline_;
  if (append) {
    std::memcpy(target + length_, bytes, length);
  } else {
    std::memmove(target + length, target, length_);
    std::memcpy(target, bytes, length);
    split_ = static_cast<uint16_t>(split_ + length);
  }
  length_ = static_cast<uint16_t>(total);
  return true;
}

void ike_nonce_store_put(IkeNonceStore& store, bool this_side_initiates, const uint8_t* bytes, uint32_t length) {
  // The payload's length was checked before: only memory can fail here, and then the keys differ from the peer's
  // and its authentication fails.
  (void)store.put(this_side_initiates, bytes, length);
}

int32_t ike_nonce_draw(uint32_t, uint8_t* out, uint32_t length) {
  ike_random(out, length);
  return 0;
}

bool ike_exchange_add_nonce(IkeExchange& exchange, IkeOutMessage& message, IkeNonceStore& store, uint32_t algorithm,
                            IkeNonceSource source) {
  const bool initiator = !exchange.responder();
  uint32_t own_length = initiator ? store.initiatorLength() : store.responderLength();
  if (own_length == 0) {
    uint8_t nonce[NONCE_LENGTH];
    const int32_t status = source(algorithm, nonce, NONCE_LENGTH);
    if (status != 0) {
      exchange.setStatus(ike_xchg_status(IKE_XCHG_CRYPTO_FAILED, NONCE_FAILED), static_cast<uint32_t>(status));
      return true;
    }
    if (!store.put(!initiator, nonce, NONCE_LENGTH)) {
      exchange.setStatus(ike_xchg_status(IKE_XCHG_INTERNAL_ERROR, IKE_XCHG_INTERNAL_BUILD), 0);
      return true;
    }
    own_length = NONCE_LENGTH;
  }
  const uint8_t* own = initiator ? store.initiator() : store.responder();
  const uint32_t at = message.reserve(own_length + 4);
  if (at == UINT32_MAX) return true;
  uint8_t* p = message.data() + at;
  p[0] = 0;
  p[1] = 0;
  p[2] = static_cast<uint8_t>((own_length + 4) >> 8);
  p[3] = static_cast<uint8_t>(own_length + 4);
  std::memcpy(p + 4, own, own_length);
  message.payloadStart = at;
  return true;
}
