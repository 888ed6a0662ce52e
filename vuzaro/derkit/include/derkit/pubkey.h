// Readers of a DER SubjectPublicKeyInfo and of the RSA, GOST and EC keys inside it, for the libraries that store
// public keys elsewhere (PKCS#11 tokens). The records point into the caller's input, which must outlive them.
#pragma once

#include <derkit/export.h>

#include <cstddef>

struct asn_pubkey_t {
  size_t alg_len = 0;
  const unsigned char* alg = nullptr;  // algorithm OID content
  size_t params_len = 0;
  const unsigned char* params = nullptr;  // every octet of the AlgorithmIdentifier after the OID element
  size_t key_len = 0;
  const unsigned char* key = nullptr;  // BIT STRING content after the padding-count octet
};

struct asn_rsa_pubkey_t {
  size_t modulus_len = 0;
  const unsigned char* modulus = nullptr;  // leading zero octets removed
  size_t exponent_len = 0;
  const unsigned char* exponent = nullptr;
};

struct asn_gost_pubkey_t {
  // Parameter sets as whole OID elements (tag and length included); absent ones are 0 and null.
  size_t pubkey_params_len = 0;
  const unsigned char* pubkey_params = nullptr;
  size_t digest_params_len = 0;
  const unsigned char* digest_params = nullptr;
  size_t cipher_params_len = 0;
  const unsigned char* cipher_params = nullptr;
  size_t key_len = 0;
  const unsigned char* key = nullptr;  // content of the OCTET STRING inside the key bits
};

struct asn_ecdsa_pubkey_t {
  size_t curve_len = 0;
  const unsigned char* curve = nullptr;  // the whole parameters element (the EC parameters of PKCS#11)
  size_t point_len = 0;
  const unsigned char* point = nullptr;  // the key bits: the encoded point (04 || X || Y or compressed)
};

DERKIT_API bool asn_read_pubkey(const void* data, size_t len, asn_pubkey_t& out);
// The SubjectPublicKeyInfo element (header included) of a DER X.509 certificate, found by its outline alone: the
// fields before it are stepped over, not read.
DERKIT_API bool asn_read_cert_pubkey(const void* data, size_t len, const unsigned char*& spki, size_t& spki_len);
DERKIT_API bool asn_read_rsa_pubkey(const asn_pubkey_t& pk, asn_rsa_pubkey_t& out);
// Also accepts a parameter SEQUENCE holding only the public-key parameter set (how TC26 keys are
// encoded); the digest parameter set is then empty.
DERKIT_API bool asn_read_gost_pubkey(const asn_pubkey_t& pk, asn_gost_pubkey_t& out);
DERKIT_API bool asn_read_ecdsa_pubkey(const asn_pubkey_t& pk, asn_ecdsa_pubkey_t& out);
