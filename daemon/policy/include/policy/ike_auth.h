#pragma once
// The policy's answers to the IKE engine's authentication queries: which auth entry of which IKE rule applies,
// the local and peer credentials, the CERT and CERTREQ payloads and the AUTH signatures. Each query holds the
// installed policy's lock shared for its search and keeps nothing of the policy afterwards, except the entry
// pointer inside a credential record (valid while the policy the SA was set up with is installed).
#include <policy/credential_types.h>
#include <policy_ike/export.h>

#include <ike/ike_query.h>
#include <lp_cfg/model.h>
#include <lpcfg/idref.h>

#include <derkit/pki_alg.h>

#include <cstdint>
#include <string>

// Value kinds exchanged with the query.
enum LpQueryValueKind : uint32_t {
  LPQ_SIGNATURE_FORMAT = 9,
  LPQ_SIGNED_OCTETS = 10,
  LPQ_SIGNATURE = 11,
  LPQ_VERIFY_RESULT = 12,
  LPQ_MY_CREDENTIAL = 13,
  LPQ_PEER_CREDENTIAL = 14,
  LPQ_MY_IDENTITY = 15,
  LPQ_PEER_IDENTITY_EXPECTED = 16,
  LPQ_CERT = 17,
  LPQ_CERTREQ = 18,
  LPQ_CERTREQ_FORM = 19,
  LPQ_EXPIRY = 27,
  LPQ_AUTH_CHOICE = 36,
  LPQ_PEER_HASHES = 37,
  LPQ_SIGNATURE_ALGID = 38,
  LPQ_AUX_PEER_IDENTITY = 39,
};

// The credential a query hands to an exchange (values 13 and 14); all zero means none. The exchange owns what
// the pointer points at (a heap std::string for types 1-3, a CM::X509Cert for 128 and up) until
// lp_credential_release.
struct LpCredential {
  uint32_t type = 0;
  void* pointer = nullptr;
  const LPCFG::auth_ike_t* auth = nullptr;
  pki_alg_t signAlg = 0;
};

POLICY_IKE_API void queryOpenMyCredential(IkeQuery& query);
POLICY_IKE_API void queryOpenPeerCredential(IkeQuery& query);
POLICY_IKE_API void queryFormCertRequestList(IkeQuery& query);
POLICY_IKE_API void queryFormMyCertificate(IkeQuery& query);
POLICY_IKE_API void querySignAuthData(IkeQuery& query);
POLICY_IKE_API void queryVerifyPeerAuthData(IkeQuery& query);

// The credential type (128-136) an IKEv2 AUTH AlgorithmIdentifier names; 0 (with message 4) for missing,
// unreadable or unknown bytes.
POLICY_IKE_API uint32_t parseIke2AlgorithmIdentifier(const uint8_t* bytes, uint32_t length, const idref& log);
// Frees what the record owns and clears its pointer; a second call does nothing.
POLICY_IKE_API void lp_credential_release(LpCredential& credential);

// The name of a signature algorithm for the logs: its table name, else "unknown (" + its bytes + parts + ")".
POLICY_IKE_API std::string lp_sign_alg_text(pki_alg_t alg);
