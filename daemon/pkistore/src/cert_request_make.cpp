/*
 * Makes a key pair on a PKCS#11 token, signs a certificate request with it and, if asked, wraps
 * that request in a CMS envelope signed by a personal certificate. An XML request is parsed, a
 * token is picked and leftover pairs are cleared from it; then it joins the path that callers with
 * a token already chosen enter directly. A list file, guarded by one mutex, holds the ids of pairs
 * made here, which is how the clearing tells them from other keys on the token. A new pair is
 * listed once its request is signed, and deleted again if the envelope fails.
 */
#include <pkistore/cert_request_make.h>

#include <pkistore/cert_database.h>
#include <pkistore/cert_describe.h>
#include <pkistore/cert_validate.h>
#include <pkistore/ike_local_select.h>
#include <pkistore/ike_sign.h>
#include <pkistore/token_commands.h>
#include <pkistore/token_sign.h>

#include <basekit/xmldocument.h>
#include <basekit/xmlerrors.h>
#include <cipherutil/base64.h>
#include <dirmap/dirmap.h>
#include <ipclink/bridge_session.h>
#include <logsink/message.h>
#include <optstore/groups.h>
#include <optstore/listener.h>
#include <tokenhub/manager.h>
#include <tokenhub/token_session.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>

#include <wire/hex.h>

namespace CM {

namespace {

using PKCS11::TokenSession;

// Indexed by result code, so the order must follow the numeric values of the MakeCertRequest
// codes. Slot 0 is success and has no name.
const char* const kResultNames[] = {
    nullptr,
    "GenerateKeyPairError",
    "MakeCertRequestDigestError",
    "MakeCertRequestSignatureError",
    "MakeCertRequestError",
    "MakeCertRequestErrorLogin",
    "SetRandomSeedError",
    "MakeCertRequestCmsSettingsError",
    "MakeCertRequestCmsNoCertsError",
    "MakeCertRequestCmsSignatureError",
    "MakeCertRequestCmsFormError",
};

// A token session as the signing helper sees it.
class SessionCrypto : public TokenCryptoSession {
public:
  // Keeps a reference and no ownership: the session must outlive this object, so both are made in
  // the same scope.
  explicit SessionCrypto(TokenSession& s) : s_(s) {}
  // The key id and the algorithm change places between the two interfaces.
  bool Sign(const std::string& keyId, pki_alg_t alg, const std::string& data, std::string& signature) override {
    return s_.Sign(alg, keyId, data, signature);
  }
  bool Digest(pki_alg_t hash, const std::string& data, std::string& digest) override {
    return s_.Digest(hash, data, digest);
  }
  bool Verify(pki_alg_t alg, const std::string& spki, const std::string& data, const std::string& signature) override {
    return s_.Verify(alg, spki, data, signature);
  }

private:
  TokenSession& s_;
};

// The list is searched by comparing text, so the letter case has to stay the same for as long as
// old list files are read. The bytes 0A FF give "0AFF".
std::string hex(const std::string& bytes) { return wire::to_hex(bytes, wire::HexCase::Upper); }

// The token as the list names it: its serial and label, so that another token with a reused label does not match.
std::string tokenKey(const PKCS11::TokenInfo& token) { return hex(token.serial) + ":" + hex(token.label); }

// Held over the whole read, change and write of the list, so that two requests cannot lose each
// other's entry. readList and writeList rely on the caller holding it, and it is not recursive:
// the public list functions must not call one another.
std::mutex g_listLock;

// A list file that cannot be opened reads as an empty list, as before the first key pair is made.
// Blank lines are dropped.
std::vector<std::string> readList() {
  std::vector<std::string> lines;
  std::ifstream in(GeneratedKeyListPath());
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty()) lines.push_back(line);
  }
  return lines;
}

// Whole through a temporary file made for root alone, flushed before it replaces the list.
bool writeList(const std::vector<std::string>& lines) {
  const std::string path = GeneratedKeyListPath();
  const std::string tmp = path + ".tmp";
  // A temporary file left by an interrupted run would make the O_EXCL open below fail each time.
  unlink(tmp.c_str());
  const int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  std::string text;
  for (const std::string& line : lines) text += line + "\n";
  // The mode given to open is narrowed by the umask; this sets it exactly.
  bool ok = fchmod(fd, 0600) == 0;
  size_t done = 0;
  // write may take part of the text, so the loop goes on from what is done. A return of zero or
  // less gives up, and the old list stays in place.
  while (ok && done < text.size()) {
    const ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n <= 0) {
      ok = false;
      break;
    }
    done += static_cast<size_t>(n);
  }
  ok = ok && fsync(fd) == 0;
  // close stands first in the expression so that the descriptor is closed even when an earlier
  // step failed.
  ok = close(fd) == 0 && ok;
  // rename swaps the file in one step: a reader sees the old list or the new one, never half of
  // either.
  if (!ok || rename(tmp.c_str(), path.c_str()) != 0) {
    unlink(tmp.c_str());
    return false;
  }
  // The rename itself lasts through a power loss once the directory is flushed too. The new list
  // is already in place by then, so a failure here does not change the result.
  const std::string dir = path.substr(0, path.find_last_of('/') + 1);
  const int dfd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    fsync(dfd);
    close(dfd);
  }
  return true;
}

// An absent attribute (null) counts as false, and so does any other spelling, such as "True".
bool trueText(const std::string* v) { return v != nullptr && (*v == "1" || *v == "yes" || *v == "on" || *v == "true"); }

// Through the database's message hook, as every message of the certificate manager.
void logFailed(const TLogIdent& ident, const std::string& error, const CertRequestInfo* request,
               const PKCS11::TokenInfo* token, BridgeSession* session) {
  // The request is null when the XML did not parse, and the token is null when none could be
  // chosen.
  TLogMessage message(0);
  std::string initiator;
  BuildKeyPairFailed(message, ident, error, request, token, InitiatorText(session, initiator));
  CertDatabase::instance().PassMessage(message);
}

void logCreated(const TLogIdent& ident, const CertRequestInfo& request, const PKCS11::TokenInfo& token,
                const std::string& publicKey, const std::string& id, BridgeSession* session) {
  TLogMessage message(0);
  std::string initiator;
  BuildKeyPairCreated(message, ident, request, token, publicKey, id, InitiatorText(session, initiator));
  CertDatabase::instance().PassMessage(message);
}

// Step 3 of an XML request: key pairs that this system generated for earlier requests on the token and that still
// have no certificate are deleted; entries whose pair is gone or has its certificate are dropped from the list.
void removeStalePairs(const PKCS11::TokenInfo& token, const TLogIdent& ident, BridgeSession* session) {
  const std::vector<std::string> ours = GeneratedKeyIds(token);
  if (ours.empty()) return;
  CertDatabase& db = CertDatabase::instance();
  std::vector<X509Cert*> stale;
  // Starts as every listed id and loses those found without a certificate. With A, B and C listed
  // and B still underdone, A and C are only struck from the list, while B goes to the stale ones.
  std::vector<std::string> gone = ours;
  {
    // The lock covers the search alone. The references taken under it keep the certificates alive
    // for the token work that follows.
    CertDatabase::ReadLock lock(db);
    for (X509Cert* cert : db.Store(CertStore::Underdone)) {
      if (cert->info.state != CertKindUnderdone || cert->token.id != token.id) continue;
      auto it = std::find(gone.begin(), gone.end(), cert->info.label);
      if (it == gone.end()) continue;
      gone.erase(it);
      cert->AddRef();
      stale.push_back(cert);
    }
  }
  for (const std::string& id : gone) RemoveGeneratedKeyId(token, id);
  if (stale.empty()) return;
  // If the silent login fails, the stale pairs stay both on the token and in the list, and the
  // next XML request for this token tries again.
  TokenSession s(token, TokenSession::LoginSilent, nullptr, nullptr);
  if (s.IsValid()) {
    for (X509Cert* cert : stale) {
      const bool deleted = s.DeleteKeyPairObject(cert->info.label);
      // The entry goes only after the pair is really deleted; otherwise the pair would no longer
      // be known as one made here. The attempt is logged either way.
      if (deleted) RemoveGeneratedKeyId(token, cert->info.label);
      LogCertDeleted(ident, cert, cert->info, token, deleted, session);
    }
  }
  for (X509Cert* cert : stale) X509Cert::Release(cert);
}

// Whether a request of this session (null: the daemon's own) may make its key pair on the token. A user-session
// module's front end is that user's own program answering every call, so a key made there is the user's: only a
// request from his own session may put one there. Judged is the token a session on the record reaches.
bool mayMakeKeyOn(const PKCS11::TokenInfo& token, const BridgeSession* session) {
  PKCS11::TokenInfo reached;
  std::string user;
  if (!PKCS11::Manager::Instance().ResolveToken(token, reached, user)) return false;
  if ((reached.flags & PKCS11::TOKEN_USER_MODULE) == 0) return true;
  // The daemon's own request (null session) never passes here. A session without a user name is
  // refused before the names are compared, so two empty names cannot match.
  return session != nullptr && !session->peer().app.userName.empty() && reached.id == token.id &&
         user == session->peer().app.userName;
}

// A token that already holds a local certificate for the same subject comes first. Failing that,
// it is a logged-in token among those able to do the job, else the first of them.
bool chooseToken(const CertRequestInfo& request, const BridgeSession* session, PKCS11::TokenInfo& chosen) {
  // Digest and key algorithm occupy different bits, so they combine by OR: a digest of 0x040000
  // and a key of 0x10F give 0x04010F.
  const pki_alg_t code = (request.hashAlg & 0xFFFFFF) | request.keyAlg;
  PKCS11::Manager& manager = PKCS11::Manager::Instance();
  std::vector<X509Cert*> local;
  GetLocalCertificatesBySubject(local, request.subject);
  bool found = false;
  for (X509Cert* cert : local) {
    // There is no break on a match, because the loop must still release the references to the
    // remaining certificates.
    if (!found && mayMakeKeyOn(cert->token, session) && manager.IsTokenSupportMechanism(cert->token, code, 1)) {
      chosen = cert->token;
      found = true;
    }
    X509Cert::Release(cert);
  }
  if (found) return true;
  std::vector<PKCS11::TokenInfo> tokens;
  manager.EnumTokens(tokens, nullptr, code);
  std::erase_if(tokens, [&](const PKCS11::TokenInfo& t) { return !mayMakeKeyOn(t, session); });
  if (tokens.empty()) return false;
  chosen = tokens.front();
  for (const PKCS11::TokenInfo& t : tokens) {
    if (t.flags & PKCS11::TOKEN_LOGGED_IN) {
      chosen = t;
      break;
    }
  }
  return true;
}

struct ReqFree {
  void operator()(X509_REQ* r) const { X509_REQ_free(r); }
};

// Generate and sign; newId and publicKey receive the new pair's object id and raw public key.
uint32_t generateAndSign(const PKCS11::TokenInfo& token, const CertRequestInfo& request, std::string& out,
                         std::string& newId, std::string& publicKey) {
  // Built before the session is opened, so a request that cannot be formed costs no login and
  // leaves no key.
  std::unique_ptr<X509_REQ, ReqFree> req(CertEngine_NewRequest(request));
  if (!req) return MakeCertRequestError;
  TokenSession s(token, TokenSession::Login, nullptr, nullptr);
  if (!s.IsValid()) return s.WasLoginError() ? MakeCertRequestErrorLogin : MakeCertRequestError;
  newId = NewObjectId();
  // Until the pair exists an error can return at once. After GenerateKeyPair each failure is put
  // in code instead, so that the deletion at the end is reached.
  if (!request.seed.empty() && !s.SeedRandom(request.seed)) return SetRandomSeedError;
  if (!s.GenerateKeyPair(request.keyAlg, request.keyBits, newId, request.exportable)) return GenerateKeyPairError;
  uint32_t code = MakeCertRequestOk;
  std::string tbs, signature;
  if (!s.GetRawPubKeyObjectData(request.keyAlg, newId, publicKey)) {
    code = GenerateKeyPairError;
  } else if (!CertEngine_SetRequestKey(req.get(), publicKey.data(), static_cast<uint32_t>(publicKey.size())) ||
             !CertEngine_RequestTbs(req.get(), tbs)) {
    code = MakeCertRequestError;
  } else {
    const pki_alg_t hash = request.hashAlg;
    // A hash code that already carries a key part is used whole; a bare digest gets the key
    // algorithm added. 0x040001 stays as it is, while 0x040000 with a key of 0x10F becomes
    // 0x04010F.
    const pki_alg_t alg = ((hash & 0xFFFF) && (hash & 0xFF0000)) ? hash : ((hash & 0xFFFFFF) | request.keyAlg);
    SessionCrypto crypto(s);
    // The bytes signed were taken after the public key was set, since the key is part of what the
    // signature covers. Changing the request after this point would make the signature invalid.
    const uint32_t signedResult = TokenSign(crypto, newId, alg, tbs, signature);
    if (signedResult == SignDigestFailed) {
      code = MakeCertRequestDigestError;
    } else if (signedResult != SignOk) {
      code = MakeCertRequestSignatureError;
    } else if (!CertEngine_SetRequestSignature(req.get(), alg, signature.data(),
                                               static_cast<uint32_t>(signature.size()))) {
      code = MakeCertRequestSignatureError;
    } else if (!CertEngine_RequestPem(req.get(), out)) {
      code = MakeCertRequestError;
    }
  }
  // The id is not in the list yet, so a pair left here would not be found by a later clearing.
  if (code != MakeCertRequestOk) s.DeleteKeyPairObject(newId);
  return code;
}

// The signer text of a CMS envelope: the request's, else the local setting.
std::string cmsSigner(const CertRequestInfo& request) {
  return request.signer.empty() ? ZOZIDUV::server.ADMIN.CMS_SIGN_CERT.get() : request.signer;
}

// The personal certificates, valid now with their keys, that the signer text names, each with a reference.
std::vector<X509Cert*> cmsCandidates(const std::string& signer) {
  CertDatabase& db = CertDatabase::instance();
  const PackedTime now = NowPackedUtc();
  std::vector<X509Cert*> candidates;
  CertDatabase::ReadLock lock(db);
  for (X509Cert* cert : db.Store(CertStore::Personal)) {
    if (cert->x509 == nullptr || cert->info.notBefore > now || cert->info.notAfter < now) continue;
    if (EffectivePrivKeyExpireTime(*cert) < now) continue;
    // The text must equal the subject, the SHA-1 fingerprint or the subject key id exactly, letter
    // case included.
    if (cert->info.subject != signer && cert->extensions.sha1Fingerprint != signer &&
        cert->extensions.subjectKeyIdHex != signer) {
      continue;
    }
    // Taken while the read lock is held, as the caller uses the certificates after it ends. The
    // caller must release each one.
    cert->AddRef();
    candidates.push_back(cert);
  }
  return candidates;
}

// On entry out holds the PEM request from generateAndSign; on success it holds the envelope.
uint32_t wrapInCms(const CertRequestInfo& request, std::string& out,
                   const std::function<bool(const PKCS11::TokenInfo&)>& signerAllowed) {
  const std::string signer = cmsSigner(request);
  if (signer.empty()) return MakeCertRequestCmsSettingsError;
  std::string der;
  {
    // The envelope signs the DER form, so the PEM text is parsed back first.
    std::unique_ptr<X509_REQ, ReqFree> req(CertEngine_ParseRequest(out.data(), out.size()));
    if (!req || !CertEngine_RequestDer(req.get(), der)) return MakeCertRequestError;
  }
  std::vector<X509Cert*> candidates = cmsCandidates(signer);
  // This answer stands when no candidate exists, when signerAllowed turns all of them down, or
  // when their sessions fail for reasons other than login.
  uint32_t code = MakeCertRequestCmsNoCertsError;
  for (X509Cert* cert : candidates) {
    if (signerAllowed && !signerAllowed(cert->token)) continue;
    TokenSession s(cert->token, TokenSession::Login, nullptr, nullptr);
    if (!s.IsValid()) {
      // A refused login ends the search, whereas another session failure moves on to the next
      // candidate. Once a session is open, that certificate decides the result.
      if (s.WasLoginError()) {
        code = MakeCertRequestErrorLogin;
        break;
      }
      continue;
    }
    const pki_alg_t alg = Ike2GetSignAlg(cert, request.hashAlg);
    SessionCrypto crypto(s);
    std::string signature;
    if (TokenSign(crypto, cert->info.label, alg, der, signature) != SignOk) {
      code = MakeCertRequestCmsSignatureError;
      break;
    }
    // The envelope names the digest and key parts of the signature code apart.
    code = CertEngine_SignedRequestEnvelope(cert->x509, alg & ~0xFF0000u, alg & ~0xFFFFu, der, signature, out)
               ? MakeCertRequestOk
               : MakeCertRequestCmsFormError;
    break;
  }
  // Covers the candidates that were skipped or never reached as well.
  for (X509Cert* cert : candidates) X509Cert::Release(cert);
  return code;
}

}  // namespace

const char* MakeCertRequestResultName(uint32_t code) {
  // Code 0 is kept out because its slot is null; it and codes past the table get the fallback
  // text.
  if (code > 0 && code < sizeof kResultNames / sizeof kResultNames[0]) return kResultNames[code];
  return "Internal error";
}

std::string GeneratedKeyListPath() { return std::string(systemVarDir()) + "request_keys.lst"; }

std::vector<std::string> GeneratedKeyIds(const PKCS11::TokenInfo& token) {
  std::lock_guard<std::mutex> g(g_listLock);
  // The space closes the token key, so a token whose label merely begins with this one's does not
  // match.
  const std::string prefix = tokenKey(token) + " ";
  std::vector<std::string> ids;
  for (const std::string& line : readList()) {
    if (line.compare(0, prefix.size(), prefix) != 0) continue;
    const std::string text = line.substr(prefix.size());
    std::string id;
    // Two hex digits make one byte: "4A6F" gives the bytes 4A and 6F. An odd length or a pair such
    // as "4G", where strtoul stops early, makes the line be skipped, though it stays in the file.
    bool ok = text.size() % 2 == 0;
    for (size_t i = 0; ok && i < text.size(); i += 2) {
      char* end = nullptr;
      const std::string pair = text.substr(i, 2);
      const unsigned long v = strtoul(pair.c_str(), &end, 16);
      ok = end == pair.c_str() + 2;
      id.push_back(static_cast<char>(v));
    }
    if (ok && !id.empty()) ids.push_back(id);
  }
  return ids;
}

bool AddGeneratedKeyId(const PKCS11::TokenInfo& token, const std::string& id) {
  std::lock_guard<std::mutex> g(g_listLock);
  std::vector<std::string> lines = readList();
  const std::string line = tokenKey(token) + " " + hex(id);
  // An id already listed is a success and the file is not written again.
  if (std::find(lines.begin(), lines.end(), line) != lines.end()) return true;
  lines.push_back(line);
  return writeList(lines);
}

bool RemoveGeneratedKeyId(const PKCS11::TokenInfo& token, const std::string& id) {
  std::lock_guard<std::mutex> g(g_listLock);
  std::vector<std::string> lines = readList();
  const std::string line = tokenKey(token) + " " + hex(id);
  // Every equal line goes, not just the first. When none is found the wanted state already holds,
  // so the result is true without a write.
  auto it = std::remove(lines.begin(), lines.end(), line);
  if (it == lines.end()) return true;
  lines.erase(it, lines.end());
  return writeList(lines);
}

// Elements and attributes that are absent mostly leave their fields in info as they were, and the
// checks at the end catch a missing algorithm, key length or subject. On false, error holds the
// text for the requester.
bool ParseCertGenReq(const std::string& xml, CertRequestInfo& info, std::string& error, const TLogIdent& ident) {
  XMLDocument doc("cert-genreq");
  try {
    std::istringstream in(xml);
    doc.Read(in);
  } catch (const std::logic_error& e) {
    TLogMessage m(370);
    ApplyLogIdent(m, ident);
    m.text(e.what());
    CertDatabase::instance().PassMessage(m);
    error = std::string("Bad xml format: ") + e.what();
    return false;
  }
  if (doc.GetName() != "cert-genreq") {
    error = "Bad xml format: invalid root item: " + doc.GetName();
    return false;
  }
  if (const std::string* seed = doc.FindAttr("seed")) {
    std::string decoded(seed->size() + 1, '\0');
    const int n =
        base64_decode(seed->c_str(), reinterpret_cast<uint8_t*>(decoded.data()), static_cast<uint32_t>(seed->size()));
    // A seed that does not decode as base64 is used as its plain text. "AQID" gives the three
    // bytes 1, 2 and 3.
    info.seed = n > 0 ? decoded.substr(0, static_cast<size_t>(n)) : *seed;
  }
  if (const XMLDeclaration* e = doc.GetElementByName("outformat")) {
    if (const std::string* v = e->FindAttr("signer")) info.signer = *v;
    if (const std::string* type = e->FindAttr("type")) {
      // The plain and "base64-" names mean the same here. Format 1 is what later sends the request
      // through wrapInCms.
      if (*type == "pkcs10" || *type == "base64-pkcs10") {
        info.outFormat = 0;
      } else if (*type == "cms" || *type == "base64-cms") {
        info.outFormat = 1;
      } else {
        error = "Unsupported output format: " + *type;
        return false;
      }
    }
  }
  if (const XMLDeclaration* e = doc.GetElementByName("key")) {
    if (const std::string* v = e->FindAttr("alg")) info.keyAlg = CertEngine_KeyAlgFromText(*v);
    // Text that is not a number becomes 0, which the key check below refuses.
    if (const std::string* v = e->FindAttr("len")) info.keyBits = static_cast<uint32_t>(atoi(v->c_str()));
    info.exportable = trueText(e->FindAttr("exportable"));
  }
  if (const XMLDeclaration* e = doc.GetElementByName("digest")) {
    if (const std::string* v = e->FindAttr("alg")) info.hashAlg = CertEngine_HashAlgFromText(*v);
  }
  if (const XMLDeclaration* e = doc.GetElementByName("subject")) {
    if (const std::string* v = e->FindAttr("dn")) info.subject = *v;
  }
  if (const XMLDeclaration* e = doc.GetElementByName("alt-subject")) {
    if (const std::string* v = e->FindAttr("ip")) info.ipAddress = *v;
    if (const std::string* v = e->FindAttr("email")) info.email = *v;
    if (const std::string* v = e->FindAttr("dns")) info.dnsName = *v;
    if (const std::string* v = e->FindAttr("upn")) info.upn = *v;
  }
  if (const XMLDeclaration* e = doc.GetElementByName("extended-key-usage")) {
    if (const std::string* v = e->FindAttr("value")) info.extKeyUsage = *v;
  }
  // The key code must have its low byte set and bits 16 to 23 clear, and the digest code the
  // reverse. This is what lets chooseToken and generateAndSign join the two by OR.
  if (info.keyAlg == 0 || (info.keyAlg & 0xFF) == 0 || (info.keyAlg & 0xFF0000) != 0 || info.keyBits == 0) {
    error = "Key alg unknown or key len not specified";
    return false;
  }
  if (info.hashAlg == 0 || (info.hashAlg & 0xFF) != 0 || (info.hashAlg & 0xFF0000) == 0) {
    error = "Digest alg unknown";
    return false;
  }
  if (info.subject.empty()) {
    error = "DN not specified";
    return false;
  }
  return true;
}

// On true, result holds the finished request, otherwise the error text. Failures before a token is
// chosen are logged here; later ones are logged by MakeCertRequestOnToken, so they must not be
// logged again.
bool MakeCertRequest(const std::string& xml, std::string& result, const TLogIdent& ident, BridgeSession* session) {
  CertRequestInfo request;
  if (!ParseCertGenReq(xml, request, result, ident)) {
    logFailed(ident, result, nullptr, nullptr, session);
    return false;
  }
  PKCS11::TokenInfo token;
  if (!chooseToken(request, session, token)) {
    result = "Token not found";
    logFailed(ident, result, &request, nullptr, session);
    return false;
  }
  // Runs before the new pair is made. A pair from an earlier request on this token that still
  // waits for its certificate is deleted here.
  removeStalePairs(token, ident, session);
  const uint32_t code = MakeCertRequestOnToken(token, request, result, ident, session);
  if (code != MakeCertRequestOk) {
    result = MakeCertRequestResultName(code);
    return false;
  }
  return true;
}

// Returns a result code, with out filled only on success. signerAllowed can rule out tokens for
// the CMS signature; an empty function admits all of them.
uint32_t MakeCertRequestOnToken(const PKCS11::TokenInfo& token, const CertRequestInfo& request, std::string& out,
                                const TLogIdent& ident, BridgeSession* session,
                                const std::function<bool(const PKCS11::TokenInfo&)>& signerAllowed) {
  std::string newId, publicKey;
  uint32_t code = generateAndSign(token, request, out, newId, publicKey);
  if (code == MakeCertRequestOk) {
    // Listed before anything else can fail, so that a crash leaves no pair this system forgets it made.
    AddGeneratedKeyId(token, newId);
    if (request.outFormat == 1) {
      code = wrapInCms(request, out, signerAllowed);
      if (code != MakeCertRequestOk) {
        // The session that made the pair ended with generateAndSign, so a new one is needed. If
        // the deletion fails the id stays listed, and removeStalePairs can try again later.
        TokenSession s(token, TokenSession::Login, nullptr, nullptr);
        if (s.IsValid() && s.DeleteKeyPairObject(newId)) RemoveGeneratedKeyId(token, newId);
      }
    }
  }
  if (code == MakeCertRequestOk) {
    CertDatabase::instance().ReloadCertificates();
    logCreated(ident, request, token, publicKey, newId, session);
    return code;
  }
  // After a failed envelope out may still hold the bare PEM request, whose key pair was to be
  // deleted.
  out.clear();
  logFailed(ident, MakeCertRequestResultName(code), &request, &token, session);
  return code;
}

// Uses the same signer text and search as wrapInCms, so the order is the one in which it would try
// them. A token holding several matching certificates appears once for each.
std::vector<PKCS11::TokenInfo> CmsSignerTokens(const CertRequestInfo& request) {
  std::vector<PKCS11::TokenInfo> tokens;
  const std::string signer = cmsSigner(request);
  if (signer.empty()) return tokens;
  for (X509Cert* cert : cmsCandidates(signer)) {
    tokens.push_back(cert->token);
    X509Cert::Release(cert);
  }
  return tokens;
}

void GetCertRequestKeyInfo(const PKCS11::TokenInfo& token, std::vector<CertRequestKeyInfo>& out) {
  std::vector<PKCS11::MechanismInfo> generators, digests;
  PKCS11::Manager::Instance().GetKeyPairGenMechanisms(token, generators, digests);
  for (const PKCS11::MechanismInfo& m : generators) {
    CertRequestKeyInfo info;
    info.keyAlg = m.alg;
    switch (m.alg & 0xFFFF) {
      case 0x10E:
      case 0x10F:
        info.keySizes = {512};
        break;
      case 0x110:
        info.keySizes = {1024};
        break;
      case 17:
        info.keySizes = {192, 224, 256, 384, 521};
        break;
      default:
        // Sizes double from 1024 up to the token's limit: a maximum of 4096 gives 1024, 2048 and
        // 4096, and one of 3072 gives 1024 and 2048.
        if (((m.alg & 0xFFFF) == 1 || (m.alg & 0xFFFF) == 3) && m.maxKeySize >= 1024) {
          for (uint64_t size = 1024; size <= m.maxKeySize; size *= 2)
            info.keySizes.push_back(static_cast<uint32_t>(size));
        } else {
          // Here the two entries are the ends of the token's range, not a list of all the sizes it
          // takes.
          info.keySizes = {m.minKeySize, m.maxKeySize};
        }
        break;
    }
    for (const PKCS11::MechanismInfo& d : digests) {
      // A digest is offered only when its combination with this key algorithm has a name in the
      // algorithm table.
      if (PKI_ALG_TO_STR((d.alg & 0xFFFFFF) | m.alg, nullptr) != nullptr) info.digests.push_back(d.alg);
    }
    out.push_back(std::move(info));
  }
}

}  // namespace CM
