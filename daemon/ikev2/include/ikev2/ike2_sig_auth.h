// Digital-signature AUTH data (RFC 7427): the AUTH payload body that starts with the signature's DER
// AlgorithmIdentifier, the peer's SIGNATURE_HASH_ALGORITHMS list as token digest identifiers, and the log
// printers of the signature AlgorithmIdentifier, the hash list and the TICKET_LT_OPAQUE lifetime.
#pragma once

#include <ikev2_admission/export.h>

#include <ikev2/payloads/ike2_cp.h>
#include <ike/log_text.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

struct idref;

class IkeInMessage;

inline constexpr uint8_t IKE2_AUTH_METHOD_DIGITAL_SIGNATURE = 14;
// The classic signature methods, each with the one algorithm it fixes: RSA PKCS#1 v1.5 and DSS with SHA-1 (RFC 7296
// 2.15), ECDSA with SHA2-256, SHA2-384 and SHA2-512 over P-256, P-384 and P-521 (RFC 4754), and this system's GOST
// methods 201, 202, 232 and 235 (towards a peer that runs this system only).
inline constexpr uint8_t IKE2_AUTH_METHOD_RSA = 1, IKE2_AUTH_METHOD_DSS = 3, IKE2_AUTH_METHOD_ECDSA_256 = 9,
                         IKE2_AUTH_METHOD_ECDSA_384 = 10, IKE2_AUTH_METHOD_ECDSA_521 = 11;
// Authentication kind of the kind word's top byte.
inline constexpr uint32_t IKE2_AUTH_KIND_SIGNATURE = 3;
// Exchange status of an AlgorithmIdentifier that does not fit its one-byte length.
inline constexpr uint32_t IKE2_STATUS_ALGID_TOO_LONG = 0x610008;
// Exchange status when the signing query could not be started.
inline constexpr uint32_t IKE2_STATUS_SIGN_NOT_STARTED = 0x620195;
// Message errors of a refused AUTH payload.
inline constexpr uint32_t IKE2_ERR_AUTH_METHOD = 175;
// IKE2_ERR_PAYLOAD_MALFORMED (153) comes with the payload codecs' message errors (ikev2/payloads/ike2_cp.h).

// Feature bit of the exchange's feature words: the peer runs this system (private ids count).
inline constexpr uint32_t IKE2_FEATURE_OWN_PRODUCT = 0x1;

// Starts the signing of the AUTH octets for the payload that begins at `auth_at` of the message being built; its
// completion appends the signature with ike2_auth_signature_ready. False when the query could not be started.
using Ike2SignStart = std::function<bool(size_t auth_at)>;

// Begins the AUTH payload (generic header, method 14, three zero bytes, the length byte, the AlgorithmIdentifier)
// at the end of `out` and starts the signing. False when the kind word is not of kind 3 or the AlgorithmIdentifier
// is empty. An AlgorithmIdentifier over 255 bytes, or a query that does not start, sets `exchange_status` and
// returns true with nothing appended.
IKEV2_ADMISSION_API bool ike2_build_signature_auth(std::vector<uint8_t>& out, uint32_t kind_word, const uint8_t* alg_id,
                                                   size_t alg_id_length, const Ike2SignStart& start_sign,
                                                   uint32_t& exchange_status);

// The policy's reading of a peer's AlgorithmIdentifier (parseIke2AlgorithmIdentifier): the signature algorithm
// code, 0 when it names none.
using Ike2AlgIdParser = std::function<uint32_t(const uint8_t* alg_id, uint32_t length)>;

// The policy's reader through the engine's credential policy, for the IKE SA of that log reference (or none).
IKEV2_ADMISSION_API Ike2AlgIdParser ike2_policy_alg_id_parser(const idref* log_reference);

// Takes a received method-14 AUTH payload apart (generic header first, at most `size` bytes of it). Refused with
// message error 175 when no hash algorithm is acceptable or the kind word is set to another kind, with 153 when
// there is no AlgorithmIdentifier followed by a signature. On success the kind word becomes
// (code | 0x300) << 16 with the parser's code, and the views point into the payload.
IKEV2_ADMISSION_API bool ike2_take_signature_auth(IkeInMessage& message, const uint8_t* payload, size_t size,
                                                  uint32_t& kind_word, const uint8_t*& alg_id, size_t& alg_id_length,
                                                  const uint8_t*& signature, size_t& signature_length,
                                                  const std::vector<uint32_t>& acceptable_hashes,
                                                  const Ike2AlgIdParser& parser);
// The same without a message: the refusal's error code in `error` (0 on success).
IKEV2_ADMISSION_API bool ike2_take_signature_auth(const uint8_t* payload, size_t size, uint32_t& kind_word,
                                                  const uint8_t*& alg_id, size_t& alg_id_length,
                                                  const uint8_t*& signature, size_t& signature_length,
                                                  const std::vector<uint32_t>& acceptable_hashes,
                                                  const Ike2AlgIdParser& parser, uint32_t& error);

// A peer that sent no SIGNATURE_HASH_ALGORITHMS knows only the classic methods. The AlgorithmIdentifier of the
// algorithm a classic method fixes (the GOST methods only with `private_ids`); empty for any other method.
IKEV2_ADMISSION_API std::vector<uint8_t> ike2_classic_signature_alg_id(uint8_t method, bool private_ids);
// The classic method whose algorithm an AlgorithmIdentifier names; 0 when no classic method has it.
IKEV2_ADMISSION_API uint8_t ike2_classic_signature_method(const uint8_t* alg_id, size_t length, bool private_ids);
// A classic method's signature from the form RFC 7427 carries and back: DSS and ECDSA carry r | s, each half as long
// as the group order, where RFC 7427 carries the DER SEQUENCE of the two INTEGERs; the other methods' signatures are
// the same in both. False for a signature not of its method's form.
IKEV2_ADMISSION_API bool ike2_classic_signature_from_der(uint8_t method, const uint8_t* der, size_t length,
                                                         std::vector<uint8_t>& out);
IKEV2_ADMISSION_API bool ike2_classic_signature_to_der(uint8_t method, const uint8_t* raw, size_t length,
                                                       std::vector<uint8_t>& out);

// The token digest identifier of a SIGNATURE_HASH_ALGORITHMS id; 0 for none (0, IDENTITY, unknown, a private id
// without `private_ids`).
IKEV2_ADMISSION_API uint32_t ike2_hash_algorithm_digest(uint32_t iana_id, bool private_ids);
// Its printed name, or null.
IKEV2_ADMISSION_API const char* ike2_hash_algorithm_name(uint32_t iana_id, bool private_ids);

// Appends the digest identifiers of a SIGNATURE_HASH_ALGORITHMS Notify payload (generic header first, SPI size
// taken into account, at most `size` bytes) to `out`. Nothing for no payload, an odd or empty data length.
IKEV2_ADMISSION_API void ike2_take_hash_algorithms(const uint8_t* payload, size_t size, std::vector<uint32_t>& out,
                                                   bool private_ids);

// Printers. The AlgorithmIdentifier as its algorithm name (with the OID when unnamed or in the most detailed mode,
// and "..." for parameters other than NULL), else hex.
IKEV2_ADMISSION_API bool ike2_print_signature_alg_id(const uint8_t* data, size_t length, IkeLogText& log);
// The ids by name, separated by ", "; an odd length as hex.
IKEV2_ADMISSION_API void ike2_print_hash_algorithms(const uint8_t* data, size_t length, IkeLogText& log,
                                                    bool private_ids);
// "Lifetime=<seconds> sec, " and the rest as generic data; data under 4 bytes as generic data only.
IKEV2_ADMISSION_API void ike2_print_ticket_lifetime(const uint8_t* data, size_t length, IkeLogText& log, bool full);
// The notification data of the two types above, for the IKEv2 SA's Notify data printer; false for others.
IKEV2_ADMISSION_API bool ike2_print_sig_notify_data(uint32_t type, const uint8_t* data, size_t length, IkeLogText& log,
                                                    uint32_t flags);
// Installs the AlgorithmIdentifier printer into the engine's payload printers.
IKEV2_ADMISSION_API void ike2_install_sig_printers();
