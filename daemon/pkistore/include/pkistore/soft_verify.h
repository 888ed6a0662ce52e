// Signature checks with a certificate's public key in OpenSSL, for tokens that cannot check the algorithm in one
// step: a public-key check needs no token, and asking a token that refuses the mechanism costs several calls.
// Likewise the digest of what a token without a one-step mechanism signs.
#pragma once

#include <pkistore/export.h>

#include <derkit/pki_alg.h>

#include <string>

namespace CM {

enum class SoftVerifyResult { Ok, BadSignature, Unsupported };

// alg: a hash-and-key code; RSA (PKCS#1 v1.5) and ECDSA (DER signature) with SHA-1 or SHA-2 are checked here, every
// other code (GOST, PSS, DSA, no hash) and a key that does not match the code answer Unsupported.
PKISTORE_API SoftVerifyResult SoftwareVerify(pki_alg_t alg, const std::string& spki, const std::string& data,
                                             const std::string& signature);
// The digest of public data for the hash part of alg when it is SHA-1 or SHA-2 (no vendor bits); false for other
// hashes, which only tokens make.
PKISTORE_API bool SoftwareDigest(pki_alg_t alg, const std::string& data, std::string& digest);

}  // namespace CM
