// The certificate manager's IKE services as the policy decisions call them (policy/ike_cm.h), served by pkistore:
// the rule's authentication section and identities become pkistore's records, log references become identities,
// and the handles are pkistore's reference-counted certificates.
#include <policy/ike_cm.h>
#include <policy/pmp_cm_commands.h>

#include <pkistore/cert_chain.h>
#include <pkistore/cert_database.h>
#include <pkistore/cert_manager.h>
#include <pkistore/cert_request_make.h>
#include <pkistore/ike_cert_request.h>
#include <pkistore/ike_local_select.h>
#include <pkistore/ike_peer_verify.h>
#include <pkistore/ike_sign.h>

#include <lpcfg/idref.h>

#include <openssl/sha.h>
#include <openssl/x509.h>

#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace CM {

namespace {

TLogIdent identOf(const idref& ref) {
  TLogIdent ident;
  std::memcpy(ident.spi, &ref.id, sizeof ident.spi);
  std::memcpy(ident.id, &ref.value, sizeof ident.id);
  ident.level = static_cast<int16_t>(ref.tag);
  ident.kind = ref.kind;
  ident.role = ref.role;
  return ident;
}

PeerIdentity identityOf(const LPCFG::ipsecid_t& id) {
  PeerIdentity out;
  out.type = id.type;
  out.takeFromCert = id.user_specific != 0;
  if (id.type == 3) {
    out.value = id.data;
    out.dnText = id.text;
  } else {
    out.value = id.data.empty() ? id.text : id.data;
  }
  return out;
}

std::vector<PeerIdentity> identitiesOf(const std::vector<LPCFG::ipsecid_t>& ids) {
  std::vector<PeerIdentity> out;
  for (const LPCFG::ipsecid_t& id : ids) out.push_back(identityOf(id));
  return out;
}

std::vector<CertSearchPattern> patternsOf(const std::vector<LPCFG::cert_t>& certs) {
  std::vector<CertSearchPattern> out;
  for (const LPCFG::cert_t& c : certs) {
    CertSearchPattern p;
    p.keyAlg = c.method;
    p.serial = c.cert_sn;
    p.md5 = c.cert_md5;
    p.sha1 = c.cert_sha1;
    p.subject = c.x509s_dn;
    p.subjectExact = c.has_subject != 0;
    p.issuer = c.x509i_dn;
    p.issuerExact = c.has_issuer != 0;
    out.push_back(std::move(p));
  }
  return out;
}

// The SHA-1 of a certificate's subject public key bits (the peer's second request form).
bool keyBitsSha1(const X509Cert& cert, uint8_t out[20]) {
  if (cert.x509 == nullptr) return false;
  const ASN1_BIT_STRING* bits = X509_get0_pubkey_bitstr(cert.x509);
  if (bits == nullptr) return false;
  SHA1(bits->data, static_cast<size_t>(bits->length), out);
  return true;
}

bool hashOf(const X509Cert& cert, CertDataFormat format, uint8_t out[20]) {
  if (format == CERT_DATA_KEY_SHA1) return keyBitsSha1(cert, out);
  if (cert.spkiSha1.size() != 20) return false;
  std::memcpy(out, cert.spkiSha1.data(), 20);
  return true;
}

// pkistore names an authority by the SHA-1 of its SubjectPublicKeyInfo; the request may use the key bits instead.
struct RequestBridge {
  const IkeCertRequestIter* iter;
};

bool acceptsRequested(const std::string& data, void* context) {
  const RequestBridge& bridge = *static_cast<RequestBridge*>(context);
  if (data.size() != 20) return false;
  if (bridge.iter->format != CERT_DATA_KEY_SHA1) {
    return bridge.iter->accepts(reinterpret_cast<const uint8_t*>(data.data()), bridge.iter->context);
  }
  CertDatabase& db = CertDatabase::instance();
  CertDatabase::ReadLock lock(db);
  for (CertStore store : {CertStore::Trusted, CertStore::Other, CertStore::Personal}) {
    for (const X509Cert* cert : db.Store(store)) {
      uint8_t hash[20];
      if (cert->spkiSha1 == data && keyBitsSha1(*cert, hash) && bridge.iter->accepts(hash, bridge.iter->context)) {
        return true;
      }
    }
  }
  return false;
}

std::vector<const X509Cert*> constList(const VCertsList& list) { return {list.begin(), list.end()}; }

// The local certificate chosen for an authentication entry (by the user when several fit), kept by what names it:
// subject, serial number and issuer. The entry is known by its name and what it asks of a local certificate, so a
// changed entry chooses anew.
struct ChosenCert {
  std::string subject, serial, issuer;
};
std::mutex g_chosenLock;
std::map<std::string, ChosenCert> g_chosen;

std::string entryKey(const LPCFG::auth_ike_t& auth) {
  std::string key = auth.name;
  const auto add = [&key](const std::string& field) {
    key += '\0';
    key += std::to_string(field.size());
    key += ':';
    key += field;
  };
  add(std::to_string(auth.method));
  add(std::to_string(auth.no_map_id_local));
  for (const LPCFG::ipsecid_t& id : auth.id_local) {
    add(std::to_string(id.type) + "/" + std::to_string(id.user_specific));
    add(id.data);
    add(id.text);
  }
  for (const LPCFG::cert_t& c : auth.cert_local) {
    add(std::to_string(c.method));
    add(c.cert_sn);
    add(c.cert_md5);
    add(c.cert_sha1);
    add(std::to_string(c.has_subject) + c.x509s_dn);
    add(std::to_string(c.has_issuer) + c.x509i_dn);
  }
  return key;
}

// The entry's chosen certificate while the personal store holds it and it is usable (a new reference), else null;
// an unusable choice is forgotten.
X509Cert* chosenFor(const std::string& key) {
  ChosenCert chosen;
  {
    std::lock_guard<std::mutex> hold(g_chosenLock);
    const auto it = g_chosen.find(key);
    if (it == g_chosen.end()) return nullptr;
    chosen = it->second;
  }
  std::vector<X509Cert*> same;
  GetLocalCertificatesBySubject(same, chosen.subject);
  X509Cert* found = nullptr;
  for (X509Cert* cert : same) {
    if (found == nullptr && cert->info.serial == chosen.serial && cert->info.issuer == chosen.issuer &&
        IsValidLocalCertificateHandle(cert)) {
      found = cert;
    } else {
      X509Cert::Release(cert);
    }
  }
  if (found == nullptr) {
    std::lock_guard<std::mutex> hold(g_chosenLock);
    g_chosen.erase(key);
  }
  return found;
}

void keepChosen(const std::string& key, const X509Cert& cert) {
  std::lock_guard<std::mutex> hold(g_chosenLock);
  g_chosen[key] = ChosenCert{cert.info.subject, cert.info.serial, cert.info.issuer};
}

}  // namespace

static_assert(kSelectLocalSelected == LocalSelected && kSelectLocalNotRequested == LocalNotRequested &&
                  kSelectLocalNothing == LocalNothing,
              "the policy decisions name the certificate manager's codes");

SelectLocalResult IkeSelectLocalCertificate(LPCFG::ipsecid_t& identity, const LPCFG::auth_ike_t& auth,
                                            UseHandleFromAuthType use, const char* certText,
                                            const IkeCertRequestIter* requests, const idref& log) {
  LocalAuthSection section;
  section.name = auth.name;
  section.authAlg = auth.method;
  section.idLocal = identitiesOf(auth.id_local);
  section.certLocal = patternsOf(auth.cert_local);
  section.noMapIdLocal = auth.no_map_id_local != 0;
  const std::string excluded = certText ? certText : "";
  RequestBridge bridge{requests};
  CertRequestFilter filter;
  filter.format = CertDataSpkiSha1;
  filter.accepts = acceptsRequested;
  filter.context = &bridge;
  const bool withRequests = requests != nullptr && requests->accepts != nullptr;
  PeerIdentity chosen = identityOf(identity);
  const std::string key = use == USE_HANDLE_CHOSEN ? entryKey(auth) : std::string();
  if (use == USE_HANDLE_CHOSEN) section.handle = chosenFor(key);
  LocalSelection selection = CM::IkeSelectLocalCertificate(&chosen, section, static_cast<uint32_t>(use),
                                                           excluded.empty() ? nullptr : &excluded,
                                                           withRequests ? &filter : nullptr, identOf(log));
  X509Cert::Release(section.handle);
  section.handle = nullptr;
  // Nobody to ask (no user at the console, no front end of theirs): the first certificate that fits, as without a
  // choice; a user who cancelled has refused them all.
  bool keep = use == USE_HANDLE_CHOSEN;
  if (keep && selection.code == LocalAskFailed) {
    keep = false;
    X509Cert::Release(selection.cert);
    chosen = identityOf(identity);
    selection = CM::IkeSelectLocalCertificate(&chosen, section, SelectFirst, excluded.empty() ? nullptr : &excluded,
                                              withRequests ? &filter : nullptr, identOf(log));
  }
  SelectLocalResult result;
  if (selection.code == LocalSelected && selection.cert != nullptr) {
    if (keep) keepChosen(key, *selection.cert);
    result.code = kSelectLocalSelected;
    result.cert = selection.cert;
    // Without local identities the certificate's subject names this side.
    if (auth.id_local.empty()) {
      identity.type = 3;
      identity.data = selection.cert->subjectDer;
      identity.text = selection.cert->info.subject;
      return result;
    }
    identity.type = chosen.type;
    if (chosen.type == 3) {
      identity.data = chosen.value.empty() ? selection.cert->subjectDer : chosen.value;
      identity.text = chosen.dnText.empty() ? selection.cert->info.subject : chosen.dnText;
    } else {
      identity.data = chosen.value;
      identity.text = chosen.value;
    }
    return result;
  }
  // The failing certificate (when the search met a single one) stays with the result for GetInfo's date.
  result.code = selection.code;
  result.cert = selection.cert;
  return result;
}

void SelectLocalResult::GetInfo(const SelectLocalResult& result, std::string* text) {
  LocalSelection::GetInfo(LocalSelection{result.code, result.cert}, text);
}

bool IsValidPresharedKey(const char* name, const idref&) {
  return name != nullptr && CertDatabase::instance().IsValidPresharedKey(name);
}

bool GetCertInfo(X509Cert* cert, CertInfo& info) {
  if (cert == nullptr || cert->x509 == nullptr) return false;
  info = cert->info;
  return true;
}

int64_t GetCertExpireTime(X509Cert* cert) { return cert ? GetCertExpireTime(static_cast<const X509Cert*>(cert)) : 0; }

int64_t GetCertPrivKeyExpireTime(X509Cert* cert) {
  return cert ? GetCertPrivKeyExpireTime(static_cast<const X509Cert*>(cert)) : 0;
}

PKCS11::TokenInfo GetCertToken(X509Cert* cert) { return cert ? cert->token : PKCS11::TokenInfo{}; }

std::string GetCertAltSubject(X509Cert* cert) {
  if (cert == nullptr) return {};
  const AltSubject& alt = cert->extensions;
  if (!alt.dnsName.empty()) return alt.dnsName;
  if (!alt.email.empty()) return alt.email;
  return alt.upn;
}

void VCertHandleClose(X509Cert* cert) { X509Cert::Release(cert); }

bool Ike2CheckHashAlg(X509Cert* cert, pki_alg_t alg) {
  return Ike2CheckHashAlg(static_cast<const X509Cert*>(cert), alg);
}

X509Cert* IkeVerifyPeerCertificate(const LPCFG::auth_ike_t& auth, const LPCFG::ipsecid_t& peer, const VCertsList& certs,
                                   ZOZIDUV::CRL_PROC_t crl, std::string& text, const idref& log) {
  PeerAuthSection section;
  section.name = auth.name;
  section.authAlg = auth.method;
  section.certRemote = patternsOf(auth.cert_remote);
  section.certTrust = patternsOf(auth.cert_trust);
  section.noMapIdRemote = auth.no_map_id_remote != 0;
  X509Cert* accepted =
      CM::IkeVerifyPeerCertificate(section, identityOf(peer), certs, static_cast<uint32_t>(crl), "", identOf(log));
  if (accepted == nullptr) text = "peer certificate not accepted";
  return accepted;
}

bool VCertsListAddRawPKCS7(VCertsList& list, const uint8_t* bytes, uint32_t length, const idref& log) {
  return CM::VCertsListAddRawPKCS7(list, bytes, length, identOf(log));
}

bool VCertsListAddRawX509(VCertsList& list, const uint8_t* bytes, uint32_t length, const idref& log) {
  return CM::VCertsListAddRawX509(list, bytes, length, identOf(log));
}

bool VCertHandleToRawX509(X509Cert* cert, std::string& der, const idref& log) {
  return VCertHandleToRawX509(static_cast<const X509Cert*>(cert), der, identOf(log));
}

bool BuildLocalCertChain(VCertsList& out, X509Cert* cert, const idref&) {
  if (cert == nullptr) return false;
  std::vector<X509Cert*> chain{cert};
  cert->AddRef();
  BuildCertChain(CertDatabase::instance(), chain, {}, ChainTrustedFirst | ChainOtherAfter | ChainPersonalLast);
  out.insert(out.end(), chain.begin(), chain.end());
  return true;
}

bool VCertsListToRawPKCS7(const VCertsList& list, uint32_t count, std::string& der, const idref& log) {
  return VCertsListToRawPKCS7(constList(list), count, der, identOf(log));
}

uint32_t CutCertChainLength(const VCertsList& chain, CertDataFormat format, const uint8_t* body, uint32_t length) {
  for (size_t i = 0; i < chain.size(); ++i) {
    uint8_t hash[20];
    if (chain[i] == nullptr || !hashOf(*chain[i], format, hash)) continue;
    for (uint32_t at = 0; at + 20 <= length; at += 20) {
      if (std::memcmp(body + at, hash, 20) == 0) return static_cast<uint32_t>(i + 1);
    }
  }
  return 0;
}

namespace {

struct Collected {
  CertDataFormat format;
  std::string hashes;
};

void collect(const std::string& data, void* context) {
  Collected& c = *static_cast<Collected*>(context);
  if (data.size() != 20) return;
  if (c.format != CERT_DATA_KEY_SHA1) {
    c.hashes += data;
    return;
  }
  CertDatabase& db = CertDatabase::instance();
  // Called under the database's reader lock, which nests.
  CertDatabase::ReadLock lock(db);
  for (const X509Cert* cert : db.Store(CertStore::Trusted)) {
    uint8_t hash[20];
    if (cert->spkiSha1 == data && keyBitsSha1(*cert, hash)) {
      c.hashes.append(reinterpret_cast<const char*>(hash), 20);
      return;
    }
  }
}

}  // namespace

bool IkeBuildCertRequestList(CertRequestCallback callback, void* context, CertDataFormat format,
                             const LPCFG::auth_ike_t* auth, const idref& log) {
  CertTrustSection section;
  if (auth != nullptr) {
    section.name = auth->name;
    section.certTrust = patternsOf(auth->cert_trust);
  }
  Collected collected{format, {}};
  CM::IkeBuildCertRequestList(collect, &collected, CertDataSpkiSha1, auth ? &section : nullptr, identOf(log));
  if (collected.hashes.empty()) return false;
  callback(collected.hashes, context);
  return true;
}

bool IkeSign(X509Cert* cert, const std::string& data, std::string& signature, const idref& log) {
  return IkeSign(static_cast<const X509Cert*>(cert), data, signature, identOf(log));
}

bool Ike2Sign(X509Cert* cert, pki_alg_t alg, const std::string& data, std::string& signature, bool digitalSignature,
              const idref& log) {
  return Ike2Sign(static_cast<const X509Cert*>(cert), alg, data, signature, !digitalSignature, identOf(log));
}

bool IkeVerify(X509Cert* cert, const std::string& data, const std::string& signature, const idref& log) {
  std::string copy = signature;
  return IkeVerify(static_cast<const X509Cert*>(cert), data, copy, identOf(log));
}

bool Ike2Verify(X509Cert* cert, pki_alg_t alg, const std::string& data, const std::string& signature,
                bool digitalSignature, const idref& log) {
  std::string copy = signature;
  return Ike2Verify(static_cast<const X509Cert*>(cert), alg, data, copy, !digitalSignature, identOf(log));
}

}  // namespace CM

bool PmpPkistoreCertCommands::export_certs(std::string& pkcs7) {
  return CM::LocalCertsExportToRawPKCS7(pkcs7, CM::DefaultLogIdent());
}

bool PmpPkistoreCertCommands::make_cert_request(const std::string& description, std::string& out, const idref& ident) {
  // No front-end session asked: the log names no initiator.
  return CM::MakeCertRequest(description, out, CM::identOf(ident), nullptr);
}

bool PmpPkistoreCertCommands::import_certs(const std::string& data, const std::string& password, std::string& error) {
  error.clear();
  return CM::ImportCertsFromFile(data, password, &error);
}
