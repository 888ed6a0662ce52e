// Digital-signature AUTH data, the hash-algorithm list and their printers.
#include <wire/bytes.h>
#include <ikev2/ike2_sig_auth.h>

#include <derkit/oid_map.h>
#include <derkit/pki_alg.h>
#include <ike/in_message.h>
#include <ike/notify_names.h>
#include <ike/neighbours.h>
#include <ikev2/payloads/ike2_payload_print.h>

#include <openssl/bn.h>
#include <openssl/ecdsa.h>

#include <algorithm>
#include <memory>
#include <string>

namespace {

// The hash bits of an algorithm code, and the codes of the two digests broken by collisions.
constexpr pki_alg_t kHashBits = 0xFF0000, kHashMd2 = 0x070000, kHashMd5 = 0x080000;

struct HashRow {
  uint32_t iana;
  const char* name;
  uint32_t digest;
  bool isPrivate;
};

// IANA hash ids and the private ones of peers running this system, with the token's digest identifiers.
constexpr HashRow kHashes[] = {
    {1, "SHA1", 0x20000, false},
    {2, "SHA2.256", 0x40000, false},
    {3, "SHA2.384", 0x50000, false},
    {4, "SHA2.512", 0x60000, false},
    {5, "<IDENTITY>", 0, false},
    {6, "STREEBOG256", 0xA0000, false},
    {7, "STREEBOG512", 0xB0000, false},
    {65000, "GOST3411.94", 0x90000, true},
    {65001, "_STREEBOG256", 0xA0000, true},
    {65002, "_STREEBOG512", 0xB0000, true},
};

const HashRow* find_hash(uint32_t id, bool private_ids) {
  for (const HashRow& row : kHashes) {
    if (row.iana == id && (private_ids || !row.isPrivate)) return &row;
  }
  return nullptr;
}

// The classic signature methods: the signature code each fixes and, for DSS and ECDSA, the length of r and of s.
struct ClassicRow {
  uint8_t method;
  pki_alg_t alg;
  size_t half;
  bool isPrivate;
};
constexpr ClassicRow kClassic[] = {
    {IKE2_AUTH_METHOD_RSA, 0x20001, 0, false},
    {IKE2_AUTH_METHOD_DSS, 0x20003, 20, false},
    {IKE2_AUTH_METHOD_ECDSA_256, 0x40011, 32, false},
    {IKE2_AUTH_METHOD_ECDSA_384, 0x50011, 48, false},
    {IKE2_AUTH_METHOD_ECDSA_521, 0x60011, 66, false},
    {201, 0x9000E, 0, true},
    {202, 0x9010E, 0, true},
    {232, 0xA010F, 0, true},
    {235, 0xB0110, 0, true},
};

const ClassicRow* find_classic(uint8_t method) {
  for (const ClassicRow& row : kClassic)
    if (row.method == method) return &row;
  return nullptr;
}

}  // namespace

std::vector<uint8_t> ike2_classic_signature_alg_id(uint8_t method, bool private_ids) {
  const ClassicRow* row = find_classic(method);
  if (row == nullptr || (row->isPrivate && !private_ids)) return {};
  const PKI_OID& form = asn_form_ike_signalg(row->alg);
  if (form.data == nullptr || form.size == 0) return {};
  return {form.data, form.data + form.size};
}

uint8_t ike2_classic_signature_method(const uint8_t* alg_id, size_t length, bool private_ids) {
  const unsigned char* oid = nullptr;
  size_t oid_length = 0;
  pki_alg_t alg = 0;
  if (alg_id == nullptr || !asn_ike_signalg_parse(alg_id, length, oid, oid_length, alg) || alg == 0) return 0;
  for (const ClassicRow& row : kClassic)
    if (row.alg == alg && (private_ids || !row.isPrivate)) return row.method;
  return 0;
}

bool ike2_classic_signature_from_der(uint8_t method, const uint8_t* der, size_t length, std::vector<uint8_t>& out) {
  out.clear();
  const ClassicRow* row = find_classic(method);
  if (row == nullptr || der == nullptr || length == 0) return false;
  if (row->half == 0) {
    out.assign(der, der + length);
    return true;
  }
  // One SEQUENCE {r, s} that fills the input, both non-negative and no longer than a half.
  const unsigned char* p = der;
  const std::unique_ptr<ECDSA_SIG, decltype(&ECDSA_SIG_free)> sig(d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(length)),
                                                                  ECDSA_SIG_free);
  if (!sig || p != der + length) return false;
  const BIGNUM* r = ECDSA_SIG_get0_r(sig.get());
  const BIGNUM* s = ECDSA_SIG_get0_s(sig.get());
  const auto half = static_cast<int>(row->half);
  if (BN_is_negative(r) || BN_is_negative(s) || BN_num_bytes(r) > half || BN_num_bytes(s) > half) return false;
  out.assign(2 * row->half, 0);
  BN_bn2binpad(r, out.data(), half);
  BN_bn2binpad(s, out.data() + row->half, half);
  return true;
}

bool ike2_classic_signature_to_der(uint8_t method, const uint8_t* raw, size_t length, std::vector<uint8_t>& out) {
  out.clear();
  const ClassicRow* row = find_classic(method);
  if (row == nullptr || raw == nullptr || length == 0) return false;
  if (row->half == 0) {
    out.assign(raw, raw + length);
    return true;
  }
  if (length != 2 * row->half) return false;
  const std::unique_ptr<ECDSA_SIG, decltype(&ECDSA_SIG_free)> sig(ECDSA_SIG_new(), ECDSA_SIG_free);
  const auto half = static_cast<int>(row->half);
  BIGNUM* r = BN_bin2bn(raw, half, nullptr);
  BIGNUM* s = BN_bin2bn(raw + row->half, half, nullptr);
  if (!sig || r == nullptr || s == nullptr || ECDSA_SIG_set0(sig.get(), r, s) != 1) {
    BN_free(r);
    BN_free(s);
    return false;
  }
  const int der_length = i2d_ECDSA_SIG(sig.get(), nullptr);
  if (der_length <= 0) return false;
  out.resize(static_cast<size_t>(der_length));
  unsigned char* q = out.data();
  if (i2d_ECDSA_SIG(sig.get(), &q) != der_length) {
    out.clear();
    return false;
  }
  return true;
}

bool ike2_build_signature_auth(std::vector<uint8_t>& out, uint32_t kind_word, const uint8_t* alg_id,
                               size_t alg_id_length, const Ike2SignStart& start_sign, uint32_t& exchange_status) {
  if ((kind_word >> 24) != IKE2_AUTH_KIND_SIGNATURE || alg_id == nullptr || alg_id_length == 0) return false;
  if (alg_id_length > 255) {
    exchange_status = IKE2_STATUS_ALGID_TOO_LONG;
    return true;
  }
  const size_t at = out.size();
  // The length is completed when the signature is appended.
  const size_t length = alg_id_length + 9;
  out.push_back(0);
  out.push_back(0);
  out.push_back(static_cast<uint8_t>(length >> 8));
  out.push_back(static_cast<uint8_t>(length));
  out.push_back(IKE2_AUTH_METHOD_DIGITAL_SIGNATURE);
  out.push_back(0);
  out.push_back(0);
  out.push_back(0);
  out.push_back(static_cast<uint8_t>(alg_id_length));
  out.insert(out.end(), alg_id, alg_id + alg_id_length);
  if (!start_sign || !start_sign(at)) {
    out.resize(at);
    exchange_status = IKE2_STATUS_SIGN_NOT_STARTED;
  }
  return true;
}

Ike2AlgIdParser ike2_policy_alg_id_parser(const idref* log_reference) {
  return [log_reference](const uint8_t* alg_id, uint32_t length) {
    return ike_neighbours().credentials.parseIke2AlgorithmIdentifier(alg_id, length, log_reference);
  };
}

bool ike2_take_signature_auth(const uint8_t* payload, size_t size, uint32_t& kind_word, const uint8_t*& alg_id,
                              size_t& alg_id_length, const uint8_t*& signature, size_t& signature_length,
                              const std::vector<uint32_t>& acceptable_hashes, const Ike2AlgIdParser& parser,
                              uint32_t& error) {
  error = 0;
  alg_id = signature = nullptr;
  alg_id_length = signature_length = 0;
  if (acceptable_hashes.empty() || (kind_word != 0 && (kind_word >> 24) != IKE2_AUTH_KIND_SIGNATURE)) {
    error = IKE2_ERR_AUTH_METHOD;
    return false;
  }
  size_t length = 0;
  if (payload != nullptr && size >= 4) length = wire::load_be16(payload + 2);
  if (length > size) length = size;
  if (length <= 8) {
    error = IKE2_ERR_PAYLOAD_MALFORMED;
    return false;
  }
  const size_t d = length - 8;
  const size_t id_length = payload[8];
  if (id_length >= d - 1) {
    error = IKE2_ERR_PAYLOAD_MALFORMED;
    return false;
  }
  alg_id = payload + 9;
  alg_id_length = id_length;
  signature = alg_id + id_length;
  signature_length = d - 1 - id_length;
  // A signature over MD2 or MD5 is refused whatever the accepted list says: a collision moves the peer's signature
  // onto octets it never signed.
  const unsigned char* oid = nullptr;
  size_t oid_length = 0;
  pki_alg_t alg = 0;
  if (asn_ike_signalg_parse(alg_id, alg_id_length, oid, oid_length, alg) &&
      ((alg & kHashBits) == kHashMd2 || (alg & kHashBits) == kHashMd5)) {
    alg_id = signature = nullptr;
    alg_id_length = signature_length = 0;
    error = IKE2_ERR_AUTH_METHOD;
    return false;
  }
  const uint32_t code = parser ? parser(alg_id, static_cast<uint32_t>(alg_id_length)) : 0;
  kind_word = (code | 0x300u) << 16;
  return true;
}

bool ike2_take_signature_auth(IkeInMessage& message, const uint8_t* payload, size_t size, uint32_t& kind_word,
                              const uint8_t*& alg_id, size_t& alg_id_length, const uint8_t*& signature,
                              size_t& signature_length, const std::vector<uint32_t>& acceptable_hashes,
                              const Ike2AlgIdParser& parser) {
  uint32_t error = 0;
  if (ike2_take_signature_auth(payload, size, kind_word, alg_id, alg_id_length, signature, signature_length,
                               acceptable_hashes, parser, error)) {
    return true;
  }
  message.setError(error, IKE_NOTIFY_MALFORMED);
  return false;
}

uint32_t ike2_hash_algorithm_digest(uint32_t iana_id, bool private_ids) {
  const HashRow* row = find_hash(iana_id, private_ids);
  return row != nullptr ? row->digest : 0;
}

const char* ike2_hash_algorithm_name(uint32_t iana_id, bool private_ids) {
  const HashRow* row = find_hash(iana_id, private_ids);
  return row != nullptr ? row->name : nullptr;
}

void ike2_take_hash_algorithms(const uint8_t* payload, size_t size, std::vector<uint32_t>& out, bool private_ids) {
  if (payload == nullptr || size < 8) return;
  size_t length = wire::load_be16(payload + 2);
  if (length > size) length = size;
  const size_t start = 8u + payload[5];
  if (length <= start) return;
  const size_t data_length = length - start;
  if (data_length % 2 != 0) return;
  for (size_t at = start; at < length; at += 2) {
    const uint32_t digest = ike2_hash_algorithm_digest(wire::load_be16(payload + at), private_ids);
    if (digest != 0) out.push_back(digest);
  }
}

bool ike2_print_signature_alg_id(const uint8_t* data, size_t length, IkeLogText& log) {
  if (log.verbosity == 0) return true;
  const unsigned char* oid = nullptr;
  size_t oid_length = 0;
  pki_alg_t alg = 0;
  if (data == nullptr || length <= 2 || data[0] != 0x30 || data[1] != length - 2 ||
      !asn_ike_signalg_parse(data, length, oid, oid_length, alg)) {
    ike_log_append_hex(log, data, data == nullptr ? 0 : length, true);
    return true;
  }
  const char* name = alg != 0 ? PKI_ALG_TO_STR(alg, nullptr) : nullptr;
  ike_log_append_text(log, name != nullptr ? name : "unknown");
  if (name == nullptr || log.verbosity >= 3) {
    std::string dotted;
    if (oid_asn_to_str_(oid, oid + oid_length, dotted)) {
      ike_log_append_text(log, "(");
      ike_log_append_text(log, dotted.c_str());
      ike_log_append_text(log, ")");
    }
  }
  // Whatever follows the OID element inside the SEQUENCE are the parameters.
  const uint8_t* params = oid + oid_length;
  const uint8_t* end = data + length;
  if (params < end && params[0] != 0x05) ike_log_append_text(log, "...");
  return true;
}

void ike2_print_hash_algorithms(const uint8_t* data, size_t length, IkeLogText& log, bool private_ids) {
  if (log.verbosity == 0 || (data == nullptr && length != 0)) return;
  if (length % 2 != 0) {
    ike_log_append_hex(log, data, length, true);
    return;
  }
  for (size_t at = 0; at < length; at += 2) {
    if (at != 0) ike_log_append_text(log, ", ");
    const uint32_t id = wire::load_be16(data + at);
    const char* name = ike2_hash_algorithm_name(id, private_ids);
    if (name != nullptr) {
      ike_log_append_text(log, name);
    } else {
      ike_log_append_uint(log, id);
    }
  }
}

void ike2_print_ticket_lifetime(const uint8_t* data, size_t length, IkeLogText& log, bool full) {
  if (log.verbosity == 0 || (data == nullptr && length != 0)) return;
  size_t at = 0;
  if (length >= 4) {
    const uint32_t seconds = wire::load_be32(data);
    ike_log_append_text(log, "Lifetime=");
    ike_log_append_uint(log, seconds);
    ike_log_append_text(log, " sec, ");
    at = 4;
  }
  if (full) {
    ike_log_append_hex(log, data + at, length - at, true);
  } else {
    ike_log_append_hex_short(log, data + at, length - at);
  }
}

bool ike2_print_sig_notify_data(uint32_t type, const uint8_t* data, size_t length, IkeLogText& log, uint32_t flags) {
  switch (type) {
    case IKE2_N_SIGNATURE_HASH_ALGORITHMS:
      ike2_print_hash_algorithms(data, length, log, (flags & IKE2_FEATURE_OWN_PRODUCT) != 0);
      return true;
    case IKE2_N_TICKET_LT_OPAQUE:
      ike2_print_ticket_lifetime(data, length, log, log.verbosity >= 3);
      return true;
    default:
      return false;
  }
}

void ike2_install_sig_printers() {
  // The Notify data printer is the IKEv2 SA's, which hands this share's two types to ike2_print_sig_notify_data.
  ike_set_signature_alg_printer(&ike2_print_signature_alg_id);
}
