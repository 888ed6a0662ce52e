// CERT and CERTREQ payloads and the AUTH signatures of IKE.
#include <policy/ike_auth.h>
#include <policy/ike_cm.h>

#include <lp_cfg/installed.h>

#include <algorithm>

#include "ike_policy_util.h"

using namespace lp_ike;

namespace {

const char* requestModeName(uint32_t mode) {
  switch (mode) {
    case 0:
      return "NEVER";
    case 1:
      return "ALWAYS";
    case 2:
      return "CHAIN";
    case 3:
      return "AUTO";
    default:
      return "UNKNOWN";
  }
}

// Carries the query and the protocol version through the untyped context pointer of
// CM::IkeBuildCertRequestList. It lives on the caller's stack, so it is valid only during that
// call.
struct CertReqDelivery {
  IkeQuery* query;
  bool ikev1;
};

void deliverCertReqEntry(const std::string& hashes, void* context) {
  auto* d = static_cast<CertReqDelivery*>(context);
  const auto* bytes = reinterpret_cast<const uint8_t*>(hashes.data());
  const auto length = static_cast<uint32_t>(hashes.size());
  // IKEv1 gets the same hashes twice, under encodings 1 and 2, so that the peer may answer with a
  // PKCS#7 bundle or with single certificates. IKEv2 gets encoding 2 alone.
  if (d->ikev1) d->query->offerTyped(LPQ_CERTREQ, 1, bytes, length);
  d->query->offerTyped(LPQ_CERTREQ, 2, bytes, length);
}

// True for hashes over the key, false for hashes over the SubjectPublicKeyInfo, which is also the
// result when no form is stored.
bool certReqForm2(const IkeQuery& query) {
  const auto* form = static_cast<const uint32_t*>(query.storedValue(LPQ_CERTREQ_FORM));
  return form && *form == 2;
}

// The pieces of a received value kind joined in order.
std::string joined(const IkeQuery& query, uint32_t kind) {
  // Pieces that cannot be read are left out, and without any piece the result is empty. IKEv2
  // hands over its signed octets this way, in several parts that are signed as one string.
  std::string out;
  const uint32_t n = query.receivedCount(kind);
  for (uint32_t i = 0; i < n; ++i) {
    IkeQueryValue v;
    if (query.receivedValue(kind, i, v) && v.data) out.append(reinterpret_cast<const char*>(v.data), v.length);
  }
  return out;
}

// Takes only the first piece, as for a signature or the IKEv1 octets; empty when there is none.
std::string first(const IkeQuery& query, uint32_t kind) {
  IkeQueryValue v;
  if (query.receivedCount(kind) == 0 || !query.receivedValue(kind, 0, v) || !v.data) return {};
  return std::string(reinterpret_cast<const char*>(v.data), v.length);
}

void offerX509(IkeQuery& query, CM::X509Cert* cert) {
  std::string der;
  // A certificate that cannot be encoded is left out, and the remaining ones still go.
  if (CM::VCertHandleToRawX509(cert, der, query.logReference()))
    query.offerTyped(LPQ_CERT, 2, reinterpret_cast<const uint8_t*>(der.data()), static_cast<uint32_t>(der.size()));
}

// The cut length by the first received request of that encoding that names an authority of the chain; 0 when
// none does, -1 when there is no request of that encoding at all.
int64_t cutByCertReq(const IkeQuery& query, const CM::VCertsList& chain, uint32_t encoding, bool& emptyRequest) {
  // The hash form has to be the one negotiated, otherwise the peer's hashes would match no
  // authority of the chain.
  const CM::CertDataFormat format = certReqForm2(query) ? CM::CERT_DATA_KEY_SHA1 : CM::CERT_DATA_SPKI_SHA1;
  const uint32_t n = query.receivedCount(LPQ_CERTREQ);
  for (uint32_t i = 0; i < n; ++i) {
    IkeQueryValue v;
    if (!query.receivedValue(LPQ_CERTREQ, i, v) || v.type != encoding) continue;
    if (!v.data || v.length == 0) {
      // A request without a body names no authority and so cannot cut the chain. It is only noted,
      // and helps the caller to choose the encoding.
      emptyRequest = true;
      continue;
    }
    const uint32_t k = CM::CutCertChainLength(chain, format, v.data, v.length);
    if (k != 0) return k;
  }
  // Also the result when no request of this encoding was received.
  return 0;
}

// AUTO leaves out the chain's self-signed root, which the peer trusts anyway or not at all; the local certificate,
// and an authority whose issuer is not known here, always go.
bool endsInRoot(const CM::VCertsList& chain) {
  CM::CertInfo info;
  // A chain of one is never taken to end in a root, so that a self-signed local certificate is
  // still sent.
  return chain.size() > 1 && CM::GetCertInfo(chain.back(), info) && info.subject == info.issuer;
}

}  // namespace

void queryFormCertRequestList(IkeQuery& query) {
  const idref& log = query.logReference();
  auto guard = LPCFG::lsp_lock_shared();
  // The general mode of the policy applies unless a suitable entry is found below, whose
  // send_request then replaces it.
  const uint32_t policyMode = LPCFG::lsp_cert_request_mode();
  uint32_t mode = policyMode;
  const LPCFG::auth_ike_t* found = nullptr;
  // Without a rule there is no entry to look for: `found` stays null, and the list is built for
  // the general mode.
  if (query.ikeRuleId() != kNoRule) {
    const std::string params = " \\\n" + queryText(query, 0);
    std::string reason;
    std::unique_ptr<AuthIterator> it = makeAuthIterator(query, reason);
    if (!it) {
      Message(512, log).text("queryFormCertRequestList").text(reason).text(params);
      query.complete(IKE_QUERY_FORM_CERTREQ_LIST, static_cast<uint32_t>(-19));
      return;
    }
    std::string checked;
    for (; !it->atEnd(); it->next()) {
      appendCandidate(checked, *it->rule(), *it->auth());
      if (!authSuitable(*it->rule(), *it->auth(), 0, query, checked)) continue;
      found = it->auth();
      mode = found->send_request;
      Message m(514, log);
      m.text("queryFormCertRequestList").text(it->rule()->name).text(found->name).text(requestModeName(mode));
      m.text(params);
      if (lp_verbose())
        m.text("\\\n\tChecked rules: ").text(checked + "ok");
      else
        m.text("").text("");
      break;
    }
    // No suitable entry is not an error here: it is logged and the general mode stays in force.
    if (!found)
      Message(515, log).text("queryFormCertRequestList").text(requestModeName(policyMode)).text(params).text(checked);
  }
  if (mode != 0) {
    const bool ikev1 = query.majorVersion() != 2;
    bool built = false;
    // IKEv1 in mode 1 skips the list, since it sends an empty request instead. IKEv2 builds the
    // list in every mode but 0.
    if (!ikev1 || mode != 1) {
      CertReqDelivery d{&query, ikev1};
      built = CM::IkeBuildCertRequestList(
          deliverCertReqEntry, &d, certReqForm2(query) ? CM::CERT_DATA_KEY_SHA1 : CM::CERT_DATA_SPKI_SHA1, found, log);
    }
    // An empty request asks for a certificate without naming an authority. It is also the fallback
    // for IKEv1 when no list could be built, and goes out under both encodings.
    if (ikev1 && (mode == 1 || !built)) {
      query.offerTyped(LPQ_CERTREQ, 1, nullptr, 0);
      query.offerTyped(LPQ_CERTREQ, 2, nullptr, 0);
    }
  }
  query.complete(IKE_QUERY_FORM_CERTREQ_LIST, 0);
}

void queryFormMyCertificate(IkeQuery& query) {
  const idref& log = query.logReference();
  auto guard = LPCFG::lsp_lock_shared();
  // The record left by queryOpenMyCredential, which has to run first; its entry also says how much
  // of the chain to send.
  const auto* credential = static_cast<const LpCredential*>(query.storedValue(LPQ_MY_CREDENTIAL));
  if (!LPCFG::lsp_find_rule_isakmp(query.ikeRuleId())) {
    query.complete(IKE_QUERY_FORM_CERT_LIST, static_cast<uint32_t>(-16));
    return;
  }
  // Only certificate records carry a handle; a preshared key sends no CERT.
  if (!credential || !credential->pointer || credential->type < 128 || !credential->auth) {
    query.complete(IKE_QUERY_FORM_CERT_LIST, 0);
    return;
  }
  auto* cert = static_cast<CM::X509Cert*>(credential->pointer);
  // 0 sends nothing, 1 the local certificate alone, 3 a chain fitted to the peer's requests, and
  // other values the full chain.
  const uint32_t sendCert = credential->auth->send_cert;
  if (sendCert == 1) {
    offerX509(query, cert);
  } else if (sendCert != 0) {
    CM::VCertsList chain;
    if (!CM::BuildLocalCertChain(chain, cert, log) || chain.empty()) {
      // Without a chain the local certificate still goes out by itself.
      offerX509(query, cert);
    } else if (sendCert != 3) {
      for (CM::X509Cert* c : chain) offerX509(query, c);
    } else {
      // `rest` only borrows the handles of `chain`. They are closed once, through `chain`, after
      // the last use.
      CM::VCertsList rest(chain.begin(), chain.end() - (endsInRoot(chain) ? 1 : 0));
      if (query.receivedCount(LPQ_CERTREQ) == 0) {
        for (CM::X509Cert* c : rest) offerX509(query, c);
      } else {
        bool empty1 = false, empty2 = false;
        bool pkcs7 = true;
        // Requests of encoding 1 are tried first and lead to a bundle; only if none of them cuts
        // the chain does encoding 2 decide.
        int64_t k = cutByCertReq(query, chain, 1, empty1);
        if (k == 0) {
          k = cutByCertReq(query, chain, 2, empty2);
          pkcs7 = false;
          // No request named an authority of the chain, so the empty ones decide: single
          // certificates if only encoding 2 came empty, otherwise a bundle.
          if (k == 0) pkcs7 = empty1 || !empty2;
        }
        size_t keep = rest.size();
        // The cut counts one more than the certificates to send: k = 3 keeps 2. It was measured on
        // the whole chain, which may be longer than `rest`: with 3 left in `rest`, k = 5 would ask
        // for 4, and the minimum holds it at 3.
        if (k > 0) keep = std::min(rest.size(), static_cast<size_t>(k - 1));
        // IKEv2 has no PKCS#7 bundle among its certificate encodings: the IKEv2 query drops one, and the
        // exchange would then go out without even our own certificate.
        if (query.majorVersion() == 2) pkcs7 = false;
        // A bundle is made only for two or more certificates; a single one goes as plain X.509.
        if (pkcs7 && keep >= 2) {
          std::string der;
          if (CM::VCertsListToRawPKCS7(rest, static_cast<uint32_t>(keep), der, log))
            query.offerTyped(LPQ_CERT, 1, reinterpret_cast<const uint8_t*>(der.data()),
                             static_cast<uint32_t>(der.size()));
        } else {
          for (size_t i = 0; i < keep; ++i) offerX509(query, rest[i]);
        }
      }
    }
    for (CM::X509Cert* c : chain) CM::VCertHandleClose(c);
  }
  query.complete(IKE_QUERY_FORM_CERT_LIST, 0);
}

void querySignAuthData(IkeQuery& query) {
  const auto* credential = static_cast<const LpCredential*>(query.storedValue(LPQ_MY_CREDENTIAL));
  std::string signature;
  bool ok = false;
  // Only types from 128 carry a certificate handle. For a preshared key or a missing credential
  // nothing is signed, and the query completes with -13.
  if (credential && credential->pointer && credential->type >= 128) {
    auto* cert = static_cast<CM::X509Cert*>(credential->pointer);
    if (query.majorVersion() == 2)
      ok = CM::Ike2Sign(cert, credential->signAlg, joined(query, LPQ_SIGNED_OCTETS), signature,
                        query.receivedCount(LPQ_SIGNATURE_FORMAT) == 1, query.logReference());
    else
      ok = CM::IkeSign(cert, first(query, LPQ_SIGNED_OCTETS), signature, query.logReference());
  }
  if (!ok) {
    query.complete(IKE_QUERY_MAKE_AUTH, static_cast<uint32_t>(-13));
    return;
  }
  query.offerTyped(LPQ_SIGNATURE, 0, reinterpret_cast<const uint8_t*>(signature.data()),
                   static_cast<uint32_t>(signature.size()));
  query.complete(IKE_QUERY_MAKE_AUTH, 0);
}

void queryVerifyPeerAuthData(IkeQuery& query) {
  const auto* credential = static_cast<const LpCredential*>(query.storedValue(LPQ_PEER_CREDENTIAL));
  // Starts as false, so a missing credential, or one that is not a certificate, counts as a failed
  // verification.
  bool result = false;
  if (credential && credential->pointer && credential->type >= 128) {
    auto* cert = static_cast<CM::X509Cert*>(credential->pointer);
    const std::string signature = first(query, LPQ_SIGNATURE);
    if (query.majorVersion() == 2)
      result = CM::Ike2Verify(cert, credential->signAlg, joined(query, LPQ_SIGNED_OCTETS), signature,
                              query.receivedCount(LPQ_SIGNATURE_FORMAT) == 1, query.logReference());
    else
      result = CM::IkeVerify(cert, first(query, LPQ_SIGNED_OCTETS), signature, query.logReference());
  }
  // The outcome travels only in this value. The completion status is 0 for a bad signature as
  // well, so the status must not be read as success of the authentication.
  query.offerValue(LPQ_VERIFY_RESULT, &result);
  query.complete(IKE_QUERY_VERIFY_AUTH, 0);
}
