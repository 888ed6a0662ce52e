// Credential queries of IKE authentication: the local credential and identity, the peer credential, the
// signature algorithm of IKEv2 and the reading of the peer's AlgorithmIdentifier.
#include <policy/ike_auth.h>
#include <policy/ike_cm.h>

#include <lp_cfg/tssel.h>

#include <derkit/pki_alg.h>
#include <logsink/message.h>
#include <optstore/groups.h>
#include <optstore/listener.h>
#include <pkistore/cert_describe.h>

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <cstring>

#include "ike_policy_util.h"

using namespace lp_ike;

namespace {

// The first IPv4 address of an interface that is up and not loopback, in network order; 0 when none.
uint32_t hostIpv4() {
  // The list from getifaddrs is heap memory of the C library. There is one exit after it has been
  // obtained, so freeifaddrs runs whether or not an address was found.
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return 0;
  uint32_t found = 0;
  for (ifaddrs* a = list; a && !found; a = a->ifa_next) {
    // An interface without an address has a null ifa_addr, so the pointer is tested before its
    // family is read.
    if (!a->ifa_addr || a->ifa_addr->sa_family != AF_INET) continue;
    if ((a->ifa_flags & IFF_UP) == 0 || (a->ifa_flags & IFF_LOOPBACK) != 0) continue;
    // s_addr is taken over without byte swapping, so offerIdentity can hand out its four bytes as
    // they lie in memory. A non-zero value also ends the loop.
    found = reinterpret_cast<const sockaddr_in*>(a->ifa_addr)->sin_addr.s_addr;
  }
  freeifaddrs(list);
  return found;
}

// Maps the policy's identity type to the number used in the query: 0 to 3, 1 to 5, 2 to 6, 3 to 7,
// 4 to 2. A type of 5 or more gives 0 instead of reading past the table. The switch in
// openPeerCredential is the inverse and has to change together with this table.
uint16_t engineIdType(uint32_t policyType) {
  static const uint16_t map[] = {3, 5, 6, 7, 2};
  return policyType < 5 ? map[policyType] : 0;
}

// Offers the identity of a policy identity record as a value; an empty one as the host's IPv4 address.
void offerIdentity(IkeQuery& query, uint32_t kind, uint32_t policyType, const std::string& data) {
  // Empty data overrides policyType: the value goes out with type 3 and the four address bytes,
  // even if the record was of another type.
  if (data.empty()) {
    const uint32_t address = hostIpv4();
    query.offerTyped(kind, 3, reinterpret_cast<const uint8_t*>(&address), 4);
    return;
  }
  query.offerTyped(kind, engineIdType(policyType), reinterpret_cast<const uint8_t*>(data.data()),
                   static_cast<uint32_t>(data.size()));
}

// Used for preshared key entries. Of several local identities only the first is offered; for
// certificates the identity comes from the certificate selection instead.
void setMyIdentity(IkeQuery& query, const LPCFG::auth_ike_t& entry) {
  // An entry without local identities offers the host address.
  if (entry.id_local.empty()) {
    offerIdentity(query, LPQ_MY_IDENTITY, 0, {});
    return;
  }
  const LPCFG::ipsecid_t& id = entry.id_local.front();
  offerIdentity(query, LPQ_MY_IDENTITY, id.type, id.data);
}

// The caller owns the copy. It travels in LpCredential::pointer and is deleted by
// lp_credential_release, which relies on it being a std::string made with new.
std::string* heapText(const std::string& text) { return new std::string(text); }

// True when the peer sent no hash list at all, since there is then nothing to restrict the choice.
// If it sent a list, the hash must be in it; entries that are unreadable or shorter than four
// bytes are skipped, so a list of only such entries accepts nothing.
bool peerAcceptsHash(const IkeQuery& query, uint32_t hash) {
  const uint32_t n = query.receivedCount(LPQ_PEER_HASHES);
  if (n == 0) return true;
  for (uint32_t i = 0; i < n; ++i) {
    IkeQueryValue v;
    if (!query.receivedValue(LPQ_PEER_HASHES, i, v) || v.length < 4 || !v.data) continue;
    uint32_t h;
    // The value bytes need not be aligned for a uint32_t, so they are copied instead of being read
    // through a cast pointer.
    std::memcpy(&h, v.data, 4);
    if (h == hash) return true;
  }
  return false;
}

// Packs 3 into the top byte and the credential type into the next one: type 128 gives 0x03800000.
// A type outside 128 to 136 leaves that byte 0.
uint32_t authChoice(uint32_t type) { return (3u << 24) | ((type >= 128 && type <= 136 ? type : 0) << 16); }

// The signature algorithm of IKEv2 for a local certificate; 0 with the reason in `checked` when none fits.
pki_alg_t selectIke2SignAlg(IkeQuery& query, CM::X509Cert* cert, std::string& checked) {
  CM::CertInfo info;
  if (!CM::GetCertInfo(cert, info)) {
    checked += "(no local cert)";
    return 0;
  }
  // A pki_alg_t is used here in two parts: the low 16 bits hold the key algorithm and bits 16 to
  // 23 the hash. The candidates below are built by joining the two, and their order is the order
  // of preference.
  const pki_alg_t key = info.keyAlg & 0xFFFFu;
  std::vector<pki_alg_t> candidates;
  auto hashOf = [](pki_alg_t alg) { return (alg >> 16) & 0xFFu; };
  // For this key algorithm the hash follows the key size, and this candidate comes first. A
  // 384-bit key gives hash 5 and so 0x00050011. A size not listed leaves hash 0 and adds no
  // candidate here.
  if (key == 17) {
    uint32_t hash = 0;
    if (info.keyBits == 192 || info.keyBits == 224 || info.keyBits == 256) hash = 4;
    if (info.keyBits == 384) hash = 5;
    if (info.keyBits == 521) hash = 6;
    if (hash && peerAcceptsHash(query, hash)) candidates.push_back(key | hash << 16);
  }
  // The algorithm with which the certificate itself was signed is a candidate only if it belongs
  // to the same kind of key as the certificate holds; key 1 also admits 2. An issuer with another
  // kind of key says nothing about what this key can do, so the other branch picks a hash by the
  // key.
  const pki_alg_t own = info.signAlg;
  if ((own & 0xFFFFu) == key || (key == 1 && (own & 0xFFFFu) == 2)) {
    if (peerAcceptsHash(query, hashOf(own))) candidates.push_back(own);
  } else {
    uint32_t hash;
    pki_alg_t alg;
    switch (key) {
      case 1:
      case 3:
        hash = 2;
        alg = key | hash << 16;
        break;
      // The hash goes with the key algorithm one to one for this case and the next two: 270 with
      // hash 9 gives 0x0009010E.
      case 270:
        hash = 9;
        alg = key | hash << 16;
        break;
      case 271:
        hash = 10;
        alg = key | hash << 16;
        break;
      case 272:
        hash = 11;
        alg = key | hash << 16;
        break;
      default:
        // Keeps the whole upper half of the certificate's signature algorithm, not only the hash
        // byte, and replaces just the key part.
        hash = hashOf(own);
        alg = key | (own & 0xFFFF0000u);
        break;
    }
    if (peerAcceptsHash(query, hash)) candidates.push_back(alg);
  }
  // The peer's own hashes follow as a fallback, in the order received. This may repeat an earlier
  // candidate, which only costs a second check, as the first one that passes ends the search.
  const uint32_t n = query.receivedCount(LPQ_PEER_HASHES);
  for (uint32_t i = 0; i < n; ++i) {
    IkeQueryValue v;
    if (!query.receivedValue(LPQ_PEER_HASHES, i, v) || v.length < 4 || !v.data) continue;
    uint32_t h;
    std::memcpy(&h, v.data, 4);
    candidates.push_back(key | (h & 0xFFu) << 16);
  }
  const bool verb = lp_verbose();
  std::string algs;
  const uint32_t type = lp_sign_alg_to_credential_type(key);
  for (pki_alg_t c : candidates) {
    if (verb) algs += " \\\n\t\t " + lp_sign_alg_text(c);
    // The local tests come before any offer, so that a candidate the certificate cannot use, or
    // one without an encoding to send, leaves nothing in the query.
    if (!CM::Ike2CheckHashAlg(cert, c)) {
      if (verb) algs += ": unsupported";
      continue;
    }
    const PKI_OID& form = asn_form_ike_signalg(c);
    if (!form.data || form.size == 0) {
      if (verb) algs += ": can't form ASN.1 AlgorithmIdentifier";
      continue;
    }
    const uint32_t choice = authChoice(type);
    // The query may still refuse the choice. The AlgorithmIdentifier is offered only after the
    // choice was taken, so the two describe the same candidate.
    if (!query.offerValue(LPQ_AUTH_CHOICE, &choice)) {
      if (verb) algs += std::string(": not suitable for query: ") + lp_credential_type_name(type);
      continue;
    }
    query.offerTyped(LPQ_SIGNATURE_ALGID, 0, form.data, static_cast<uint32_t>(form.size));
    // The caller keeps this value as signAlg of the credential, and querySignAuthData signs with
    // it later. It must therefore be the algorithm whose identifier was just offered.
    return c;
  }
  // The label and model are what the token's module reports of itself: as text, so that they can neither
  // continue the record nor add a line to the checked rules.
  const PKCS11::TokenInfo token = CM::GetCertToken(cert);
  checked += "all peer SIGNATURE_HASH_ALGORITHMS incompatible with local cert token: " + CM::TokenLabelText(token) +
             " / " + elog::caller_text(token.model);
  if (verb) checked += " \\\n\t Checked algs: " + algs;
  return 0;
}

// Message 4 texts for an AlgorithmIdentifier that gives no algorithm; 0 then.
pki_alg_t readPeerSignAlg(const char* operation, const uint8_t* bytes, size_t length, const idref& log) {
  // The three failures are kept apart in the log: nothing received, bytes that do not parse, and a
  // well-formed identifier whose algorithm is not known. The operation name leads each text, as
  // two callers share this function.
  if (!bytes || length == 0) {
    Message(4, log).text(std::string(operation) + " failed: no AlgorithmIdentifier received from peer");
    return 0;
  }
  const unsigned char* oid = nullptr;
  size_t oidLen = 0;
  pki_alg_t alg = 0;
  if (!asn_ike_signalg_parse(bytes, length, oid, oidLen, alg)) {
    Message(4, log).text(std::string(operation) +
                         " failed: can't parse ASN.1 AlgorithmIdentifier: " + lp_hex(bytes, length));
    return 0;
  }
  if (alg == 0) {
    // Long identifiers are shortened to their first and last 32 bytes: of 100 bytes, 0 to 31 and
    // 68 to 99 are shown. The limit of 64 keeps the two parts from overlapping.
    std::string shown =
        length >= 64 ? lp_hex(bytes, 32) + "..." + lp_hex(bytes + length - 32, 32) : lp_hex(bytes, length);
    Message(4, log).text(std::string(operation) + " failed: unknown sign alg, ASN.1 object identifier: " +
                         lp_hex(oid, oidLen) + ", ASN.1 AlgorithmIdentifier: " + shown);
    return 0;
  }
  return alg;
}

// Offers a default-constructed record, so that the failure paths of the peer credential query
// still give the query a value of this kind.
void offerNoCredential(IkeQuery& query, uint32_t kind) {
  LpCredential none;
  query.offerValue(kind, &none);
}

// Fills the query for the entry that was found suitable. An entry with a secret gives a preshared
// key record; otherwise the received certificates are verified against the entry and the peer's
// identity. The caller holds the policy lock, since the entry is used throughout.
void openPeerCredential(IkeQuery& query, const LPCFG::auth_ike_t& entry, pki_alg_t peerAlg) {
  if (!entry.secret.empty()) {
    LpCredential c;
    c.type = LP_CREDENTIAL_PSK;
    c.pointer = heapText(entry.secret);
    c.auth = &entry;
    // The record owns the heap copy. If the query takes it, ownership goes along; if it refuses,
    // the copy has to be released here or it would leak.
    if (!query.offerValue(LPQ_PEER_CREDENTIAL, &c)) lp_credential_release(c);
    return;
  }
  const idref& log = query.logReference();
  CM::VCertsList certs;
  const uint32_t n = query.receivedCount(LPQ_CERT);
  for (uint32_t i = 0; i < n; ++i) {
    IkeQueryValue v;
    if (!query.receivedValue(LPQ_CERT, i, v) || !v.data) continue;
    // Encoding 1 is a PKCS#7 bundle, which can add several certificates, and 2 a single X.509
    // certificate. Values of other encodings are ignored.
    if (v.type == 1)
      CM::VCertsListAddRawPKCS7(certs, v.data, v.length, log);
    else if (v.type == 2)
      CM::VCertsListAddRawX509(certs, v.data, v.length, log);
  }
  LPCFG::ipsecid_t peerId;
  const IkeIdentity& peer = query.peerIdentity();
  // The inverse of engineIdType. The default takes 7, and likewise any kind not listed, as policy
  // type 3.
  switch (peer.kind) {
    case 3:
      peerId.type = 0;
      break;
    case 5:
      peerId.type = 1;
      break;
    case 6:
      peerId.type = 2;
      break;
    case 2:
      peerId.type = 4;
      break;
    default:
      peerId.type = 3;
      break;
  }
  if (peer.data && peer.length) peerId.data.assign(reinterpret_cast<const char*>(peer.data), peer.length);
  // Kind 7 carries a distinguished name in DER, so the text form is derived in addition to the raw
  // bytes.
  if (peer.kind == 7) lpcfg_dn_text_from_der(peer.data, peer.length, peerId.text);
  const auto crl = static_cast<ZOZIDUV::CRL_PROC_t>(ZOZIDUV::server.IKE.CRL_PROCESSING.get());
  std::string text;
  CM::X509Cert* cert = CM::IkeVerifyPeerCertificate(entry, peerId, certs, crl, text, log);
  // The handles of the received certificates are needed only for the verification and are closed
  // whether it succeeded or not. The code below goes on using cert, which must therefore be a
  // handle of its own.
  for (CM::X509Cert* c : certs) CM::VCertHandleClose(c);
  if (!cert) {
    offerNoCredential(query, LPQ_PEER_CREDENTIAL);
  } else {
    const std::string alt = CM::GetCertAltSubject(cert);
    query.offerTyped(LPQ_AUX_PEER_IDENTITY, 0, reinterpret_cast<const uint8_t*>(alt.data()),
                     static_cast<uint32_t>(alt.size()));
    if (lp_verbose() && !alt.empty()) {
      // Logs the identity as the query stored it, and falls back to the offered text when nothing
      // was stored.
      const auto* stored = static_cast<const IkeIdentity*>(query.storedValue(LPQ_AUX_PEER_IDENTITY));
      Message(407, log).text("queryOpenPeerCredential->setAuxPeerId: ").text(stored ? identityText(*stored) : alt);
    }
    LpCredential c;
    // The mask clears the hash byte, so that the type depends on the key algorithm alone:
    // 0x00050011 becomes 0x00000011.
    c.type = lp_sign_alg_to_credential_type(peerAlg & 0xFF00FFFFu);
    // Without a peer algorithm (IKEv1, or no signature method) the certificate's key gives the type, so that the
    // record still owns its handle.
    CM::CertInfo info;
    if (c.type == 0 && CM::GetCertInfo(cert, info)) c.type = lp_sign_alg_to_credential_type(info.keyAlg & 0xFFFFu);
    // Type 0 matches neither branch of lp_credential_release, which would then drop the pointer
    // without closing the certificate. The last fallback rules that out.
    if (c.type == 0) c.type = LP_CREDENTIAL_RSA;
    c.pointer = cert;
    c.auth = &entry;
    c.signAlg = peerAlg;
    // Read before the offer, because a refused record is released at once and cert is no longer
    // valid after that.
    const int64_t expiry = CM::GetCertExpireTime(cert);
    if (!query.offerValue(LPQ_PEER_CREDENTIAL, &c)) lp_credential_release(c);
    if (expiry > 0) query.offerValue(LPQ_EXPIRY, &expiry);
  }
  query.complete(IKE_QUERY_OPEN_PEER_CREDENTIAL, 0);
}

}  // namespace

// Looks the whole value up first. Without a name for it, the hex value is followed by the name of
// the upper half, if that is set, and by that of the rest without the hash byte. For 0x00050011
// these are the lookups of 0x00050000 and 0x00000011, each shown as "unknown" when it has no name
// either.
std::string lp_sign_alg_text(pki_alg_t alg) {
  if (const char* name = PKI_ALG_TO_STR(alg, nullptr)) return name;
  std::string t = "unknown (" + lp_hex4(alg);
  if (alg > 0xFFFFu) {
    const char* part = PKI_ALG_TO_STR(alg & 0xFFFF0000u, nullptr);
    t += std::string(", ") + (part ? part : "unknown");
  }
  if ((alg & 0xFF00FFFFu) != 0) {
    const char* part = PKI_ALG_TO_STR(alg & 0xFF00FFFFu, nullptr);
    t += std::string(", ") + (part ? part : "unknown");
  }
  return t + ")";
}

// Gives only the credential type, with the hash masked out; 0 stands for an identifier that could
// not be read, and the reason has then been logged.
uint32_t parseIke2AlgorithmIdentifier(const uint8_t* bytes, uint32_t length, const idref& log) {
  const pki_alg_t alg = readPeerSignAlg("parseIke2AlgorithmIdentifier", bytes, length, log);
  return alg ? lp_sign_alg_to_credential_type(alg & 0xFF00FFFFu) : 0;
}

// The type alone decides how the pointer is destroyed: 1 to 3 hold a std::string, 128 and above a
// certificate handle. The type must therefore be set correctly before the record is offered or
// released.
void lp_credential_release(LpCredential& credential) {
  if (!credential.pointer) return;
  if (credential.type >= 1 && credential.type <= 3)
    delete static_cast<std::string*>(credential.pointer);
  else if (credential.type >= 128)
    CM::VCertHandleClose(static_cast<CM::X509Cert*>(credential.pointer));
  // Clearing the pointer makes a second release of the same record do nothing.
  credential.pointer = nullptr;
}

// Walks the candidate entries in order and takes the first one that suits the query and for which
// a secret or a certificate is at hand. A failed step adds its reason to `checked` and moves on to
// the next entry, so a later entry can still succeed.
void queryOpenMyCredential(IkeQuery& query) {
  if (query.majorVersion() == 2 && query.isResponder() && query.credentialType() == 0) query.authMethod();
  const idref& log = query.logReference();
  // Held until the function returns, since rule and entry below are references into what the
  // iterator walks.
  auto guard = LPCFG::lsp_lock_shared();
  const std::string params = " \\\n" + queryText(query, 0);
  std::string reason;
  std::unique_ptr<AuthIterator> it = makeAuthIterator(query, reason);
  if (!it) {
    Message(512, log).text("queryOpenMyCredential").text(reason).text(params);
    return;
  }
  std::string checked;
  for (; !it->atEnd(); it->next()) {
    LPCFG::rule_isakmp_t& rule = *it->rule();
    LPCFG::auth_ike_t& entry = *it->auth();
    appendCandidate(checked, rule, entry);
    if (!authSuitable(rule, entry, 0, query, checked)) continue;
    if (isPskEntry(entry)) {
      // Same packing as in authChoice, with 2 in the top byte and 1 in the next. It is offered
      // first, so a query that does not admit a preshared key passes over the entry before an
      // identity is offered.
      const uint32_t choice = 0x02010000u;
      if (!query.offerValue(LPQ_AUTH_CHOICE, &choice)) {
        checked += "PSK (not suitable for query)";
        continue;
      }
      if (!CM::IsValidPresharedKey(entry.secret.c_str(), log)) {
        checked += "PSK not found: " + entry.secret;
        continue;
      }
      setMyIdentity(query, entry);
      const uint32_t kind = query.exchangeKind();
      // For these exchange kinds, or while the peer's identity is not yet known, the secret is
      // offered now. In the other cases only the choice and the identity are offered, and the
      // query still completes.
      if (kind == 2 || kind == 9 || kind == 14 || query.peerIdentity().kind == 0) {
        LpCredential c;
        c.type = LP_CREDENTIAL_PSK;
        c.pointer = heapText(entry.secret);
        c.auth = &entry;
        if (!query.offerValue(LPQ_MY_CREDENTIAL, &c)) lp_credential_release(c);
      }
    } else {
      std::vector<std::string> requests;
      const uint32_t n = query.receivedCount(LPQ_CERTREQ);
      for (uint32_t i = 0; i < n; ++i) {
        IkeQueryValue v;
        if (query.receivedValue(LPQ_CERTREQ, i, v) && v.data && v.length)
          requests.emplace_back(reinterpret_cast<const char*>(v.data), v.length);
      }
      // A stored form of 2 means that the authority hashes are taken over the key; any other
      // value, or none stored, means over the SubjectPublicKeyInfo. The filter must hash the same
      // way as the peer, or no authority would match.
      const auto* form = static_cast<const uint32_t*>(query.storedValue(LPQ_CERTREQ_FORM));
      CM::IkeCertRequestIter filter;
      // The filter keeps a pointer to `requests`, which has to live until the selection below has
      // returned. The lambda captures nothing, so the list reaches it through the context
      // argument.
      filter.format = form && *form == 2 ? CM::CERT_DATA_KEY_SHA1 : CM::CERT_DATA_SPKI_SHA1;
      filter.context = &requests;
      filter.accepts = [](const uint8_t hash[20], void* context) {
        // Each body is a row of 20-byte SHA-1 hashes. One of 50 bytes is compared at offsets 0 and
        // 20, and the last 10 bytes are ignored.
        for (const std::string& body : *static_cast<std::vector<std::string>*>(context))
          for (size_t at = 0; at + 20 <= body.size(); at += 20)
            if (std::memcmp(body.data() + at, hash, 20) == 0) return true;
        return false;
      };
      LPCFG::ipsecid_t myId;
      // Without any usable request the filter is left out altogether; an empty one would accept no
      // authority and so rule out every certificate.
      CM::SelectLocalResult found = CM::IkeSelectLocalCertificate(myId, entry, CM::USE_HANDLE_CHOSEN, nullptr,
                                                                  requests.empty() ? nullptr : &filter, log);
      if (found.code != CM::kSelectLocalSelected || !found.cert) {
        checked += "(no local cert)";
        // The selection can return a handle along with a code other than selected, and that handle
        // needs closing too.
        if (found.cert) CM::VCertHandleClose(found.cert);
        continue;
      }
      // Stays 0 for IKEv1, where no signature algorithm is negotiated here; the credential type
      // then comes from the entry's method.
      pki_alg_t alg = 0;
      if (query.majorVersion() == 2) {
        alg = selectIke2SignAlg(query, found.cert, checked);
        if (alg == 0) {
          // No credential record owns the handle yet, so it is closed by hand before the next
          // entry is tried.
          CM::VCertHandleClose(found.cert);
          continue;
        }
      }
      // myId was filled by the certificate selection, so the offered identity goes with the
      // certificate that was chosen.
      offerIdentity(query, LPQ_MY_IDENTITY, myId.type, myId.data);
      // The lifetime is read and offered while the handle is certainly valid: a refused credential
      // offer further down closes it.
      const int64_t expiry = CM::GetCertPrivKeyExpireTime(found.cert);
      if (expiry > 0) query.offerValue(LPQ_EXPIRY, &expiry);
      LpCredential c;
      c.type = alg ? lp_sign_alg_to_credential_type(alg) : lp_sign_alg_to_credential_type(entry.method);
      // The certificate's own key decides when neither algorithm nor method gives a type, so that
      // the record is released as a certificate.
      if (c.type == 0) {
        CM::CertInfo info;
        if (CM::GetCertInfo(found.cert, info)) c.type = lp_sign_alg_to_credential_type(info.keyAlg & 0xFFFFu);
      }
      c.pointer = found.cert;
      c.auth = &entry;
      c.signAlg = alg;
      if (!query.offerValue(LPQ_MY_CREDENTIAL, &c)) lp_credential_release(c);
    }
    // The responder identity to ask for: only one the rule names exactly ("any" of a kind names none, and an empty
    // one must not become this host's address, as an own identity would).
    if (entry.id_remote.size() == 1 && !entry.id_remote.front().user_specific && !entry.id_remote.front().data.empty())
      offerIdentity(query, LPQ_PEER_IDENTITY_EXPECTED, entry.id_remote.front().type, entry.id_remote.front().data);
    query.complete(IKE_QUERY_OPEN_MY_CREDENTIAL, 0);
    Message m(513, log);
    m.text("queryOpenMyCredential").text(rule.name).text(entry.name).text(params);
    if (lp_verbose())
      m.text(" \\\n\tChecked rules: ").text(checked + "ok");
    else
      m.text("").text("");
    return;
  }
  // Reached when no candidate was left; `checked` then lists each entry with the reason why it was
  // passed over.
  Message(511, log).text("queryOpenMyCredential").text(params).text(checked);
}

// Determines the peer's signature algorithm first, because it takes part in judging the entries,
// and then gives the first suitable entry to openPeerCredential.
void queryOpenPeerCredential(IkeQuery& query) {
  const idref& log = query.logReference();
  pki_alg_t peerAlg = 0;
  if (query.majorVersion() == 2 && query.authMethod() == 3) {
    IkeQueryValue v;
    if (query.receivedCount(LPQ_SIGNATURE_ALGID) == 0 || !query.receivedValue(LPQ_SIGNATURE_ALGID, 0, v) || !v.data ||
        v.length == 0) {
      // A peer that sent no AlgorithmIdentifier is judged by the key algorithm that belongs to the
      // query's credential type.
      peerAlg = lp_credential_type_to_key_alg(query.credentialType());
    } else {
      peerAlg = readPeerSignAlg("queryOpenPeerCredential", v.data, v.length, log);
      if (peerAlg == 0) {
        // An identifier that was sent but cannot be used ends the query without looking at the
        // policy. The completion status is still 0; the failure shows in the credential offered.
        offerNoCredential(query, LPQ_PEER_CREDENTIAL);
        query.complete(IKE_QUERY_OPEN_PEER_CREDENTIAL, 0);
        return;
      }
    }
  }
  {
    // The lock covers the walk and openPeerCredential, and is released before the final offer,
    // which needs nothing of the policy.
    auto guard = LPCFG::lsp_lock_shared();
    const std::string params = " \\\n" + queryText(query, peerAlg);
    std::string reason;
    std::unique_ptr<AuthIterator> it = makeAuthIterator(query, reason);
    if (!it) {
      Message(512, log).text("queryOpenPeerCredential").text(reason).text(params);
    } else {
      std::string checked;
      for (; !it->atEnd(); it->next()) {
        LPCFG::rule_isakmp_t& rule = *it->rule();
        LPCFG::auth_ike_t& entry = *it->auth();
        appendCandidate(checked, rule, entry);
        if (!authSuitable(rule, entry, peerAlg, query, checked)) continue;
        {
          Message m(513, log);
          m.text("queryOpenPeerCredential").text(rule.name).text(entry.name).text(params);
          if (lp_verbose())
            m.text("\\\n\tChecked rules: ").text(checked + "ok");
          else
            m.text("").text("");
        }
        // The first suitable entry is final: if the peer's certificate fails under it, later
        // entries are not tried.
        openPeerCredential(query, entry, peerAlg);
        return;
      }
      Message(511, log).text("queryOpenPeerCredential").text(params).text(checked);
    }
  }
  // Both failures, no iterator and no suitable entry, end here with a record without credential.
  offerNoCredential(query, LPQ_PEER_CREDENTIAL);
  query.complete(IKE_QUERY_OPEN_PEER_CREDENTIAL, 0);
}
