#include <pkistore/cert_listener.h>

#include <pkistore/cert_chain.h>
#include <pkistore/cert_describe.h>
#include <pkistore/cert_manager.h>
#include <pkistore/cert_request_make.h>
#include <pkistore/cert_validate.h>
#include <pkistore/crl_download.h>
#include <pkistore/ike_local_select.h>
#include <pkistore/pkcs12_file.h>
#include <pkistore/token_commands.h>
#include <secret/secret_string.h>

#include <bridge/command_stream.h>
#include <bridge/guarded_commands.h>
#include <bridge/ids.h>
#include <logsink/message.h>
#include <tokenhub/manager.h>
#include <tokenhub/wire.h>

#include <algorithm>
#include <cstdint>

namespace CM {

namespace {

constexpr uint32_t kChainFlags = ChainTrustedFirst | ChainOtherAfter | ChainPersonalLast;
// The catalogue's warning of one text, always written.
constexpr uint16_t kMsgText = 7;

void writeLegacyToken(CommandStreamOut& out, const PKCS11::TokenInfo& token) {
  out.writeU64(token.id);
  out.writeString(token.label);
  out.writeString(token.model);
  out.writeString(token.manufacturer);
  out.writeString(token.serial);
  out.writeString("");
  out.writeString("");
  for (uint32_t bit : {0x1u, 0x2u, 0x4u, 0x8u, 0x40u, 0x80u}) {
    out.writeBool((token.flags & bit) != 0);
  }
}

void writeCrlInfo(CommandStreamOut& out, const CRLInfo& info) {
  out.writeString(info.label);
  out.writeString(info.issuer);
  out.writeU64(info.thisUpdate);
  out.writeU64(info.nextUpdate);
  out.writeU32(info.signAlg);
  out.writeString(info.crlNumber);
  out.writeString(info.deltaCrlNumber);
}

void readCrlInfo(CommandStreamIn& in, CRLInfo& info) {
  in.readString(info.label);
  in.readString(info.issuer);
  info.thisUpdate = in.readU64();
  info.nextUpdate = in.readU64();
  info.signAlg = in.readU32();
  in.readString(info.crlNumber);
  in.readString(info.deltaCrlNumber);
}

void writeExtensions(CommandStreamOut& out, const CertExtentions& e) {
  for (const std::string* text :
       {&e.md5Fingerprint, &e.sha1Fingerprint, &e.subjectAltNameText, &e.issuerAltNameText, &e.keyUsageText,
        &e.authorityKeyIdText, &e.subjectKeyIdHex, &e.privateKeyUsagePeriodText, &e.policiesText, &e.policyMappingsText,
        &e.nameConstraintsText, &e.policyConstraintsText, &e.extKeyUsageNames, &e.basicConstraintsText,
        &e.authorityInfoAccessText, &e.crlDistributionPointsText}) {
    out.writeString(*text);
  }
  out.writeU32(static_cast<uint32_t>(e.otherExtensions.size()));
  for (const OtherExtension& other : e.otherExtensions) {
    out.writeString(other.name);
    out.writeString(other.value);
  }
  out.writeU64(e.keyExpiry);
  out.writeString(e.extKeyUsageOids);
}

void readRequestInfo(CommandStreamIn& in, CertRequestInfo& r) {
  r.keyAlg = in.readU32();
  r.keyBits = in.readU32();
  r.hashAlg = in.readU32();
  r.keyValidityMonths = in.readI32();
  in.readString(r.subject);
  in.readString(r.ipAddress);
  in.readString(r.email);
  in.readString(r.dnsName);
  in.readString(r.upn);
  in.readString(r.extKeyUsage);
  r.exportable = in.readBool();
  in.readString(r.seed);
  in.readString(r.signer);
  r.outFormat = in.readU32();
  // The front end writes the months twice; the last copy counts.
  r.keyValidityMonths = in.readI32();
}

// What a result holds of the file: the DER of each object, a CRL's bytes as received, a key OpenSSL could not take.
uint64_t keptBytes(const CertFileContents& contents) {
  uint64_t n = 0;
  for (const X509Cert* cert : contents.certs) {
    n += cert->der.size() + (cert->rawKey ? cert->rawKey->encryptedKey.size() : 0);
  }
  for (const X509Crl* crl : contents.crls) n += crl->der.size() + crl->rawData.size();
  return n;
}

struct Held {
  X509Cert* cert;
  ~Held() { X509Cert::Release(cert); }
};

}  // namespace

bool CertCommandGuarded(uint32_t command) {
  const bridge::GuardedCommand* guard = bridge::findGuardedCommand(MODULE_CERTIFICATES, command);
  return guard != nullptr && guard->when == bridge::GuardWhen::ForeignToken;
}

CertListener::CertListener(CertDatabase& db, ParseKeepLimits limits)
    : CommandListener(MODULE_CERTIFICATES), db_(db), limits_(limits) {
  AddCommandListener(this);
}

CertListener::~CertListener() {
  DelCommandListener(this);
  std::lock_guard<std::mutex> g(lock_);
  parsed_.clear();
}

void CertListener::onSessionEnded(BridgeSession* session) {
  std::unique_ptr<Parsed> gone;
  std::lock_guard<std::mutex> g(lock_);
  auto it = parsed_.find(session);
  if (it != parsed_.end()) {
    gone = std::move(it->second);
    parsed_.erase(it);
    uncharge(*gone);
  }
}

bool CertListener::charge(uid_t uid, uint64_t bytes) {
  UserShare& share = shares_[uid];
  if (share.bytes > limits_.bytesPerUser || bytes > limits_.bytesPerUser - share.bytes) {
    if (share.bytes == 0 && !share.noted) shares_.erase(uid);
    return false;
  }
  share.bytes += bytes;
  return true;
}

void CertListener::uncharge(Parsed& parsed) {
  if (parsed.charged == 0) return;
  auto it = shares_.find(parsed.uid);
  if (it != shares_.end()) {
    it->second.bytes -= std::min(it->second.bytes, parsed.charged);
    if (it->second.bytes == 0 && !it->second.noted) shares_.erase(it);
  }
  parsed.charged = 0;
}

bool CertListener::firstRefusal(uid_t uid) {
  UserShare& share = shares_[uid];
  const bool first = !share.noted;
  share.noted = true;
  return first;
}

void CertListener::logRefusal(BridgeSession* session, size_t length, const std::string& reason) {
  std::string text = "CM::CertListener: ParseCertFile of " + std::to_string(length) + " bytes refused: " + reason +
                     "; further refusals of the user are not logged until a file of his is kept again. Caller: ";
  InitiatorText(session, text);
  TLogMessage m(kMsgText);
  m.text(text);
  db_.PassMessage(m);
}

bool CertListener::authorised(BridgeSession* session, uint32_t command) {
  return session != nullptr && _BridgeServerSide_AuthSession(session, MODULE_CERTIFICATES, command);
}

bool CertListener::ownUserToken(BridgeSession* session, const PKCS11::TokenInfo& token, PKCS11::TokenInfo* reached) {
  if (session == nullptr || session->peer().app.userName.empty()) return false;
  // Judged is the token the work will open: the manager picks it by the four strings, the id only choosing among
  // equals, so a record with the id of the user's token and the strings of another (or a user's module reporting
  // another token's strings) would pass a check of the id and land elsewhere. The id must name the token reached, so
  // the certificates looked up by id are that token's too. The flags a client sends are not believed either.
  PKCS11::TokenInfo resolved;
  std::string user;
  if (!PKCS11::Manager::Instance().ResolveToken(token, resolved, user) || resolved.id != token.id ||
      (resolved.flags & PKCS11::TOKEN_USER_MODULE) == 0 || user != session->peer().app.userName) {
    return false;
  }
  if (reached != nullptr) *reached = resolved;
  return true;
}

void CertListener::enumCertificates(CommandStreamIn& in, CommandStreamOut& out, bool legacy) {
  const uint32_t selector = in.readU32();
  CertDatabase::ReadLock lock(db_);
  std::vector<const X509Cert*> listed;
  switch (selector) {
    case 0:
      for (CertStore store : {CertStore::Personal, CertStore::Underdone}) {
        for (const X509Cert* cert : db_.Store(store)) listed.push_back(cert);
      }
      break;
    case 1:
      for (const X509Cert* cert : db_.Store(CertStore::Trusted)) listed.push_back(cert);
      break;
    case 2:
    case 3:
      for (const X509Cert* cert : db_.Store(CertStore::Other)) {
        if (cert->info.isCA == (selector == 2)) listed.push_back(cert);
      }
      break;
    default:
      return;
  }
  out.writeU32(static_cast<uint32_t>(listed.size()));
  for (const X509Cert* cert : listed) {
    if (legacy) {
      writeLegacyToken(out, cert->token);
    } else {
      PKCS11::WriteWire(out, cert->token);
    }
    WriteCertInfoWire(out, cert->info);
  }
}

void CertListener::parseCertFile(BridgeSession* session, CommandStreamIn& in, CommandStreamOut& out) {
  const std::string content = in.readString();
  secret::SecretString password;  // the file's password: overwritten once the file is read
  in.readString(password.str());
  // Results outlive their request and a session may idle for ever: what a user other than root or an administrator
  // keeps is counted over all his sessions, the file in parsing by its length (never less than its objects' DER).
  const bool limited = BridgeServerSide_CallerLimited(session);
  auto parsed = std::make_unique<Parsed>();
  parsed->uid = limited ? session->peer().uid : 0;
  std::string refusal;
  {
    std::unique_ptr<Parsed> previous;  // freed after the lock
    std::lock_guard<std::mutex> g(lock_);
    // The session's last result goes whatever this parse gives: it neither counts against the new one nor stays
    // beside it while the file is read.
    auto it = parsed_.find(session);
    if (it != parsed_.end()) {
      previous = std::move(it->second);
      parsed_.erase(it);
      uncharge(*previous);
    }
    if (limited) {
      if (charge(parsed->uid, content.size())) {
        parsed->charged = content.size();
      } else {
        refusal = "the user's parsed files would hold more than " + std::to_string(limits_.bytesPerUser) + " bytes";
      }
    }
  }
  if (refusal.empty()) {
    (void)CertEngine_ParseCertFile(parsed->contents, content.data(), content.size(), password.str().c_str(),
                                   limited ? limits_.objectsPerParse : SIZE_MAX);  // the status is kept in contents
    if (parsed->contents.tooMany) {
      refusal = "the file holds more than " + std::to_string(limits_.objectsPerParse) + " certificates and CRLs";
    }
  }
  bool log = false;
  {
    std::lock_guard<std::mutex> g(lock_);
    if (limited && refusal.empty()) {
      // The count moves from the file's length to what is kept.
      const uint64_t kept = keptBytes(parsed->contents);
      uncharge(*parsed);
      if (charge(parsed->uid, kept)) {
        parsed->charged = kept;
        UserShare& share = shares_[parsed->uid];
        share.noted = false;
        if (share.bytes == 0) shares_.erase(parsed->uid);
      } else {
        refusal = "the user's parsed files would hold more than " + std::to_string(limits_.bytesPerUser) + " bytes";
      }
    }
    if (!refusal.empty()) {
      // Answered as a file that does not read, which keeps nothing.
      uncharge(*parsed);
      CertEngine_ReleaseFileContents(parsed->contents);
      parsed->contents.status = PKCS12_READ_UNREADABLE;
      log = firstRefusal(parsed->uid);
    }
  }
  if (log) logRefusal(session, content.size(), refusal);
  const uint32_t status = parsed->contents.status;
  std::vector<CertImportOption> options;
  std::vector<PKCS11::TokenInfo> tokens;
  std::vector<CRLInfo> crls;
  if (status == 0) {
    if (TokenObjectSource* source = db_.Source()) source->EnumTokens(tokens);
    const TokenQueries queries = ManagerTokenQueries();
    for (const X509Cert* cert : parsed->contents.certs) {
      CertImportOption option;
      CertEngine_ImportCandidates(tokens, *cert, option, queries);
      options.push_back(std::move(option));
    }
    for (const X509Crl* crl : parsed->contents.crls) crls.push_back(crl->info);
  }
  {
    std::unique_ptr<Parsed> previous;  // none unless a parse of the same session ran beside this one
    std::lock_guard<std::mutex> g(lock_);
    std::unique_ptr<Parsed>& slot = parsed_[session];
    previous = std::move(slot);
    if (previous) uncharge(*previous);
    slot = std::move(parsed);
  }
  out.writeU32(status);
  if (status != 0) return;
  out.writeU32(static_cast<uint32_t>(tokens.size()));
  for (const PKCS11::TokenInfo& token : tokens) PKCS11::WriteWire(out, token);
  out.writeU32(static_cast<uint32_t>(options.size()));
  for (const CertImportOption& option : options) {
    WriteCertInfoWire(out, option.info);
    out.writeU32(option.mode);
    out.writeList(option.tokens);
  }
  out.writeU32(static_cast<uint32_t>(crls.size()));
  for (const CRLInfo& info : crls) writeCrlInfo(out, info);
}

void CertListener::importFromParse(BridgeSession* session, CommandStreamIn& in, CommandStreamOut& out, bool crl,
                                   const PKCS11::TokenInfo* own) {
  PKCS11::TokenInfo token;
  PKCS11::ReadWire(in, token);
  if (own != nullptr) token = *own;
  const uint32_t index = in.readU32();
  uint32_t mode = 0;
  bool exportable = false;
  secret::SecretString pin;
  bool withPin = false;
  if (!crl) {
    mode = in.readU32();
    exportable = in.readBool();
    if (in.remaining() > 0) {
      in.readString(pin.str());
      withPin = true;
    }
  }
  X509Cert* cert = nullptr;
  X509Crl* list = nullptr;
  {
    std::lock_guard<std::mutex> g(lock_);
    auto it = parsed_.find(session);
    if (it != parsed_.end()) {
      const CertFileContents& c = it->second->contents;
      if (!crl && index < c.certs.size()) {
        cert = c.certs[index];
        cert->AddRef();
      }
      if (crl && index < c.crls.size()) {
        list = c.crls[index];
        list->AddRef();
      }
    }
  }
  uint32_t result;
  if (crl) {
    result = list ? ImportCrl(db_, token, *list) : static_cast<uint32_t>(ImportCrlError);
    X509Crl::Release(list);
  } else {
    result = cert ? ImportCertificate(db_, token, *cert, mode, exportable, withPin ? &pin.str() : nullptr)
                  : static_cast<uint32_t>(ImportCertError);
    X509Cert::Release(cert);
  }
  out.writeU32(result);
}

bool CertListener::handleCommand(BridgeSession* session, uint32_t command, const std::string& payload,
                                 std::string& reply) {
  if (command > CertCmdEnumCertificates) return false;
  bool own = false;            // let through as a change of the session user's own token, without the authoriser
  PKCS11::TokenInfo ownToken;  // then the manager's record of that token, which the work is handed
  if (CertCommandGuarded(command)) {
    // The commands that name a token give it first; the others (requests and file imports choose their tokens
    // themselves) always ask.
    if (command != CertCmdMakeCertRequestXml && command != CertCmdImportCertsFromFile) {
      CommandStreamIn peek(payload);
      PKCS11::TokenInfo token;
      PKCS11::ReadWire(peek, token);
      own = ownUserToken(session, token, &ownToken);
    }
    if (!own && !authorised(session, command)) return false;
  }
  CommandStreamIn in(payload);
  CommandStreamOut out(reply);
  const TLogIdent& ident = DefaultLogIdent();
  // An exempted command works on the token its check judged, never on the client's record: the two cannot part.
  const auto readToken = [&](PKCS11::TokenInfo& token) {
    PKCS11::ReadWire(in, token);
    if (own) token = ownToken;
  };
  switch (command) {
    case CertCmdEnumCertificatesLegacy:
    case CertCmdEnumCertificates:
      enumCertificates(in, out, command == CertCmdEnumCertificatesLegacy);
      break;
    case CertCmdMakeCertRequestXml: {
      const std::string xml = in.readString();
      std::string result;
      const bool ok = MakeCertRequest(xml, result, ident, session);
      out.writeBool(ok);
      out.writeString(result);
      break;
    }
    case CertCmdImportCertsFromFile: {
      const std::string content = in.readString();
      std::string error;
      const bool ok = ImportCertsFromFile(content, "", &error, db_);
      out.writeBool(ok);
      out.writeString(error);
      break;
    }
    case CertCmdDeleteCertificate: {
      PKCS11::TokenInfo token;
      CertInfo info;
      readToken(token);
      ReadCertInfoWire(in, info);
      std::string initiator;
      DeleteCertificate(db_, token, info, ident, InitiatorText(session, initiator));
      break;
    }
    case CertCmdParseCertFile:
      parseCertFile(session, in, out);
      break;
    case CertCmdImportCertificate:
      importFromParse(session, in, out, false, own ? &ownToken : nullptr);
      break;
    case CertCmdImportCrl:
      importFromParse(session, in, out, true, own ? &ownToken : nullptr);
      break;
    case CertCmdExportCertificate: {
      PKCS11::TokenInfo token;
      CertInfo info;
      PKCS11::ReadWire(in, token);
      ReadCertInfoWire(in, info);
      const uint32_t format = in.readU32();
      std::string password = in.readString();
      const bool withChain = in.readBool();
      const bool withKey = in.readBool();
      // The private key leaves the machine only for an administrator, or from the user's own session token (then
      // the one judged).
      if (withKey) {
        PKCS11::TokenInfo reached;
        if (ownUserToken(session, token, &reached)) {
          token = reached;
        } else if (!authorised(session, command)) {
          explicit_bzero(password.data(), password.size());
          return false;
        }
      }
      std::string data;
      const uint32_t result = ExportCertificate(db_, token, info, format, password, withChain, withKey, data);
      explicit_bzero(password.data(), password.size());
      out.writeU32(result);
      out.writeString(data);
      explicit_bzero(data.data(), data.size());
      break;
    }
    case CertCmdGetCertRequestKeyInfo: {
      PKCS11::TokenInfo token;
      PKCS11::ReadWire(in, token);
      std::vector<CertRequestKeyInfo> infos;
      GetCertRequestKeyInfo(token, infos);
      out.writeU32(static_cast<uint32_t>(infos.size()));
      for (const CertRequestKeyInfo& info : infos) {
        out.writeU32(info.keyAlg);
        out.writeList(info.keySizes);
        out.writeList(info.digests);
      }
      break;
    }
    case CertCmdMakeCertRequest: {
      PKCS11::TokenInfo token;
      CertRequestInfo request;
      readToken(token);
      readRequestInfo(in, request);
      // The exemption for the user's own token covers the new key there, not another token's key signing the
      // envelope: that needs the authoriser, and without it only certificates on his own tokens sign.
      bool anySigner = !own;
      if (own && request.outFormat == 1) {
        const std::vector<PKCS11::TokenInfo> signers = CmsSignerTokens(request);
        const bool foreign = std::any_of(signers.begin(), signers.end(),
                                         [&](const PKCS11::TokenInfo& t) { return !ownUserToken(session, t); });
        if (foreign && !authorised(session, command)) return false;
        anySigner = foreign;
      }
      const auto signerAllowed = [&](const PKCS11::TokenInfo& signer) {
        return anySigner || ownUserToken(session, signer);
      };
      std::string result;
      const uint32_t code = MakeCertRequestOnToken(token, request, result, ident, session, signerAllowed);
      out.writeU32(code);
      out.writeString(result);
      break;
    }
    case CertCmdEnumPresharedKeys: {
      CertDatabase::ReadLock lock(db_);
      const std::vector<PresharedKeyRecord>& keys = db_.PresharedKeys();
      out.writeU32(static_cast<uint32_t>(keys.size()));
      for (const PresharedKeyRecord& key : keys) {
        PKCS11::WriteWire(out, key.token);
        out.writeString(key.name);
      }
      break;
    }
    case CertCmdCreatePresharedKey: {
      PKCS11::TokenInfo token;
      readToken(token);
      const std::string name = in.readString();
      std::string value = in.readString();
      const bool ok = CreatePresharedKey(db_, token, name, value);
      explicit_bzero(value.data(), value.size());
      out.writeBool(ok);
      break;
    }
    case CertCmdDeletePresharedKey: {
      PKCS11::TokenInfo token;
      readToken(token);
      DeletePresharedKey(db_, token, in.readString());
      break;
    }
    case CertCmdEnumCrls: {
      CertDatabase::ReadLock lock(db_);
      const std::vector<X509Crl*>& crls = db_.Crls();
      out.writeU32(static_cast<uint32_t>(crls.size()));
      for (const X509Crl* crl : crls) {
        PKCS11::WriteWire(out, crl->token);
        writeCrlInfo(out, crl->info);
      }
      // The downloaded CRLs follow without a count; a client reads pairs until the payload ends.
      std::vector<X509Crl*> downloaded = CacheCopy();
      for (const X509Crl* crl : downloaded) {
        PKCS11::WriteWire(out, crl->token);
        writeCrlInfo(out, crl->info);
        X509Crl::Release(crl);
      }
      break;
    }
    case CertCmdDeleteCrl: {
      PKCS11::TokenInfo token;
      CRLInfo info;
      readToken(token);
      readCrlInfo(in, info);
      // A downloaded CRL lives in the cache, not on the token.
      if (!CacheContains(token, info)) DeleteCrl(db_, token, info);
      break;
    }
    case CertCmdGetCertChain:
    case CertCmdGetCertDetails:
    case CertCmdVerifyCert: {
      PKCS11::TokenInfo token;
      CertInfo info;
      PKCS11::ReadWire(in, token);
      ReadCertInfoWire(in, info);
      const uint32_t crlMode = command == CertCmdVerifyCert ? in.readU32() : 0;
      Held held{db_.FindCertByInfo(token, info)};
      if (held.cert == nullptr) {
        if (command == CertCmdVerifyCert) {
          out.writeBool(false);
          out.writeString("Certificate not found");
        }
        break;
      }
      if (command == CertCmdGetCertChain) {
        std::vector<X509Cert*> chain{held.cert};
        held.cert->AddRef();
        const ChainResult result = BuildCertChain(db_, chain, {}, kChainFlags);
        out.writeU32(result);
        out.writeU32(static_cast<uint32_t>(chain.size()));
        for (const X509Cert* c : chain) {
          PKCS11::WriteWire(out, c->token);
          WriteCertInfoWire(out, c->info);
        }
        ReleaseCerts(chain);
      } else if (command == CertCmdGetCertDetails) {
        WriteCertInfoWire(out, held.cert->info);
        writeExtensions(out, held.cert->extensions);
        out.writeString(held.cert->spki);
      } else {
        std::string verdict;
        const bool ok = VerifyCertificate(db_, *held.cert, crlMode, verdict);
        out.writeBool(ok);
        out.writeString(verdict);
      }
      break;
    }
    case CertCmdReloadAll: {
      const bool databaseOnly = in.remaining() > 0 && in.readBool();
      if (!databaseOnly) PKCS11::Manager::Instance().ReloadTokensContent(1, "CertCmd::ReloadAll");
      db_.ReloadAll();
      break;
    }
    default:
      return false;
  }
  return true;
}

}  // namespace CM
