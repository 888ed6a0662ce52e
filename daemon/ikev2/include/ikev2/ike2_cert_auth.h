// The certificate manager behind IKE_AUTH's certificate answers: the own certificate whose key stays on its token
// (the CERT payloads, the RFC 7427 algorithm from the peer's hashes and the token's mechanisms, the token's
// signature) and the peer's certificate accepted through the stores, its chain and its identity.
#pragma once

#include <ikev2/ike2_exchange_auth.h>

#include <pkistore/cert_objects.h>
#include <pkistore/ike_local_select.h>
#include <pkistore/ike_peer_verify.h>

#include <cstdint>
#include <vector>

// What one rule says about certificate authentication.
struct Ike2CertRule {
  // How the own certificate (its key on a token) is selected among the personal ones at each IKE_AUTH.
  CM::LocalAuthSection local;
  // The certificate goes out even when the peer sent no CERTREQ; with the chain, its issuers up to (without) the
  // self-signed root follow it.
  bool sendAlways = false;
  bool sendChain = false;
  // RSA keys sign with RSASSA-PSS rather than PKCS#1 v1.5.
  bool rsaPss = false;
  // The peer's certificate entries and trusted authorities, and the revocation check (CRL_* of crl_check.h).
  CM::PeerAuthSection peer;
  uint32_t crlMode = 0;
};

// The own certificate's answer for Ike2AuthPolicy::ownCertificate: the certificate the selection takes (one under
// an authority the peer's CERTREQ names first; none: false, with the selection's message 144), the first of the
// peer's hashes that its token signs with, else the classic method of its key (RSA with SHA-1, ECDSA by curve;
// none, or a token without it: false); the certificates go out only when the peer sent a CERTREQ or the rule says
// so.
[[nodiscard]] bool ike2_cert_own(const Ike2CertRule& rule, const std::vector<uint8_t>& peer_hashes,
                                 const std::vector<std::vector<uint8_t>>& peer_requests, Ike2OwnCertificate& out);
// The peer's answer for Ike2AuthPolicy::peerCertificate: the accepted certificate's verifier, which takes the
// AlgorithmIdentifiers of the accepted digests only (a classic RSA signature, SHA-1, needs it in the list).
[[nodiscard]] bool ike2_cert_peer(const Ike2CertRule& rule, const IkeIdentity& peer,
                                  const std::vector<std::vector<uint8_t>>& certificates,
                                  const std::vector<uint32_t>& digests, Ike2AuthVerifier& verify);
// The certificate manager's identity for an IKE identity (IPv4 address, FQDN, e-mail address); false for others.
[[nodiscard]] bool ike2_cert_identity(const IkeIdentity& identity, CM::PeerIdentity& out);
