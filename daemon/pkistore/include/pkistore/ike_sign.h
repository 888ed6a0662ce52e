// The AUTH signatures of IKE with keys that never leave their tokens: IKEv1 signs and checks the hash the caller
// gives, IKEv2 the octets with a chosen signature algorithm. DSA and ECDSA signatures travel as r || s on the IKE
// side and as DER on the tokens; IKEv1 carries GOST R 34.10-2001 signatures byte-reversed.
#pragma once

#include <pkistore/export.h>

#include <pkistore/cert_objects.h>
#include <pkistore/log_ident.h>

#include <derkit/pki_alg.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace CM {

// DER SEQUENCE { INTEGER r, INTEGER s } to r || s, each half left-padded with zeros to orderBytes (the size of the
// group order). With orderBytes 0 the halves take the longer integer's length. False when the input is not
// exactly that SEQUENCE, an integer is negative or longer than orderBytes.
PKISTORE_API bool SignatureDerToRaw(const std::string& der, size_t orderBytes, std::string& raw);
// r || s (two halves of equal length) to a DER SEQUENCE of two minimal INTEGERs. False for an odd or empty input.
PKISTORE_API bool SignatureRawToDer(const std::string& raw, std::string& der);
// Reverses the 64 bytes of a GOST R 34.10-2001 signature; false for any other length.
PKISTORE_API bool ReverseGostSignature(std::string& signature);
// The size in bytes of the group order of a DSA or EC key (its q or n), 0 when the SubjectPublicKeyInfo is no
// such key.
PKISTORE_API size_t SignatureOrderBytes(const std::string& spki);

PKISTORE_API bool IkeCalculateMD5(const void* data, uint64_t length, void* out);
PKISTORE_API bool IkeCalculateSHA1(const void* data, uint64_t length, void* out);

// IKEv1: the hash signed with the certificate's key (its key algorithm); DSA comes out as r || s, GOST R 34.10-2001
// reversed.
PKISTORE_API bool IkeSign(const X509Cert* cert, const std::string& hash, std::string& signature,
                          const TLogIdent& ident);
// IKEv1: the peer's signature (converted in place to the tokens' form) over the hash, checked on the first token
// that supports the key and opens.
PKISTORE_API bool IkeVerify(const X509Cert* cert, const std::string& hash, std::string& signature,
                            const TLogIdent& ident);

// The signature algorithm for the certificate's key: fixed hashes for DSA and GOST, else the wanted hash (or, for
// 0, the hash the certificate itself was signed with).
PKISTORE_API pki_alg_t Ike2GetSignAlg(const X509Cert* cert, pki_alg_t wanted);
// Whether the certificate's token has a mechanism for the algorithm.
PKISTORE_API bool Ike2CheckHashAlg(const X509Cert* cert, pki_alg_t alg);
// raw: DSA and ECDSA in r || s form rather than DER.
PKISTORE_API bool Ike2Sign(const X509Cert* cert, pki_alg_t alg, const std::string& data, std::string& signature,
                           bool raw, const TLogIdent& ident);
// alg may be a key code alone; the hash is then found from the signature (RSA) or the key and the certificate.
PKISTORE_API bool Ike2Verify(const X509Cert* cert, pki_alg_t alg, const std::string& data, std::string& signature,
                             bool raw, const TLogIdent& ident);

}  // namespace CM
