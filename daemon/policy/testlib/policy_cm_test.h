#pragma once
// The certificate manager's IKE services over OpenSSL for the tests: local certificates with their keys from
// PEM files, known authorities, preshared key names, chains, certificate requests (SHA-1 of the authorities'
// SubjectPublicKeyInfo or key bits), verification of a peer's chain against the trusted roots, and the AUTH
// signatures (RSA PKCS#1, RSA-PSS with a salt as long as the hash and MGF1 of that hash, ECDSA, GOST through
// the GOST engine).
#include <policy/ike_cm.h>

#include <string>
#include <vector>

namespace lp_cm_test {

// Forgets every certificate, key name and token restriction.
void reset();
void addPresharedKey(const std::string& name);
// A local certificate with its private key; false when the files do not read.
bool addLocalCertificate(const std::string& certPem, const std::string& keyPem, const std::string& tokenLabel = "soft",
                         const std::string& tokenModel = "OpenSSL");
// An authority for chains and verification; trusted ones end a peer's chain and are named in requests.
bool addAuthority(const std::string& certPem, bool trusted);
// The signature algorithms the tokens support; empty (the default) is every one OpenSSL can make.
void setSupportedAlgs(const std::vector<pki_alg_t>& algs);
// A new handle of a certificate file without a key (the caller closes it).
CM::X509Cert* openCertificate(const std::string& certPem);
// Handles given out and not closed yet.
int openHandles();
// Whether the GOST engine is loaded.
bool gostAvailable();

}  // namespace lp_cm_test
