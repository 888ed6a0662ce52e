// One 32-bit code for every public-key, hash and signature algorithm, with names and OIDs.
#pragma once

#include <derkit/export.h>
#include <cstddef>
#include <cstdint>
#include <string>

// Bits 0-15: key algorithm; bits 16-23: hash algorithm; bits 24-31: vendor variant.
// A signature algorithm is hash << 16 | key; 0 means no algorithm.
using pki_alg_t = uint32_t;

// Octets of an OID (or of a whole DER element, for the IKE signature table). Records returned by the
// lookups live in static tables; an unknown code yields a shared record with a null pointer and size 0.
struct PKI_OID {
  const unsigned char* data;
  size_t size;
};

// Name of the code (all 32 bits compared), or def when the code has no name.
DERKIT_API const char* PKI_ALG_TO_STR(pki_alg_t alg, const char* def);
// Code of a name as spelled in the name table; 0 when none.
DERKIT_API pki_alg_t PKI_STR_TO_ALG(const char* name);

// OID content octets of a hash, key or certificate-signature code (vendor bits count).
DERKIT_API const PKI_OID& PKI_HASH_ALG_TO_OID(pki_alg_t alg);
DERKIT_API const PKI_OID& PKI_KEY_ALG_TO_OID(pki_alg_t alg);
const PKI_OID& PKI_CERT_SIGN_ALG_TO_OID(pki_alg_t alg);

// Replaces the digest in d with a DER DigestInfo for the hash code.
DERKIT_API void asn_add_alg_to_digest(std::string& d, pki_alg_t hash);

// Code of OID content octets: the first row of the table with exactly those octets, else 0.
DERKIT_API pki_alg_t PKI_OID_TO_HASH_ALG(const void* oid, size_t len);
DERKIT_API pki_alg_t PKI_OID_TO_KEY_ALG(const void* oid, size_t len);
DERKIT_API pki_alg_t PKI_OID_TO_CERT_SIGN_ALG(const void* oid, size_t len);
// Hash table first, then key, then certificate signature.
pki_alg_t PKI_OID_TO_ALG(const void* oid, size_t len);

// Complete DER AlgorithmIdentifier of an IKEv2 digital-signature AUTH payload for a hash-and-key code; the empty
// record for a code without one.
DERKIT_API const PKI_OID& asn_form_ike_signalg(pki_alg_t alg);

// Reads the AlgorithmIdentifier of an IKEv2 digital-signature AUTH payload: false when the bytes are no
// SEQUENCE opening with an OID; else the OID's content octets (within data) and its signature code (0 when it
// names none).
DERKIT_API bool asn_ike_signalg_parse(const void* data, size_t len, const unsigned char*& oid, size_t& oidLen,
                                      pki_alg_t& alg);
