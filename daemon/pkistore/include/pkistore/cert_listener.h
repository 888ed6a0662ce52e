// The certificate command listener of bridge module 8: the front ends' certificate controller and the
// configuration tool list, import, export and delete certificates, preshared keys and CRLs, make certificate
// requests and look at chains through it. Commands that change tokens or give out key material ask the
// authoriser first.
#pragma once

#include <pkistore/export.h>

#include <pkistore/cert_database.h>
#include <pkistore/cert_file.h>

#include <bridge/command_stream.h>
#include <ipclink/server.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include <sys/types.h>

namespace CM {

enum CertCommand : uint32_t {
  CertCmdEnumCertificatesLegacy = 0,
  CertCmdMakeCertRequestXml = 1,
  CertCmdImportCertsFromFile = 2,
  CertCmdDeleteCertificate = 3,
  CertCmdParseCertFile = 4,
  CertCmdImportCertificate = 5,
  CertCmdImportCrl = 6,
  CertCmdExportCertificate = 7,
  CertCmdGetCertRequestKeyInfo = 8,
  CertCmdMakeCertRequest = 9,
  CertCmdEnumPresharedKeys = 10,
  CertCmdCreatePresharedKey = 11,
  CertCmdDeletePresharedKey = 12,
  CertCmdEnumCrls = 13,
  CertCmdDeleteCrl = 14,
  CertCmdGetCertChain = 15,
  CertCmdGetCertDetails = 16,
  CertCmdVerifyCert = 17,
  CertCmdReloadAll = 18,
  CertCmdEnumCertificates = 19,
};

// What a user other than root or an administrator may keep from file parses, over all his sessions: each session
// keeps its last parse until its next one or its end, and may idle for ever. The largest files users import are CRLs
// of a few MB and bundles of some hundred certificates (a few hundred KB): a user's two front ends holding one such
// result each stay far inside 32 MiB, while the decoded objects, about eight times the bytes of their DER, stay
// within some 256 MB per user. The count keeps both the memory of many small certificates and the work of decoding
// them and proposing tokens for each (a session thread and token sessions per certificate) to what one such bundle
// needs.
struct ParseKeepLimits {
  uint64_t bytesPerUser = uint64_t{32} << 20;  // DER of the certificates and CRLs kept, with the files in parsing
  size_t objectsPerParse = 1000;               // certificates and CRLs of one file
};

// Whether the command asks the authoriser unless its token is a user-session token of the session's own user
// (7 asks only when the private key is asked for).
PKISTORE_API bool CertCommandGuarded(uint32_t command);

class PKISTORE_API CertListener : public CommandListener {
public:
  // Registers itself; throws the character pointer "Dup mod" when module 8 has a listener.
  explicit CertListener(CertDatabase& db, ParseKeepLimits limits = {});
  ~CertListener() override;
  CertListener(const CertListener&) = delete;
  CertListener& operator=(const CertListener&) = delete;

  // A payload shorter than its fields throws CommandStreamError to the bridge.
  bool handleCommand(BridgeSession* session, uint32_t command, const std::string& payload, std::string& reply) override;
  void onSessionEnded(BridgeSession* session) override;

private:
  struct Parsed {
    CertFileContents contents;
    uid_t uid = 0;
    uint64_t charged = 0;  // bytes counted in shares_[uid]
    ~Parsed() { CertEngine_ReleaseFileContents(contents); }
  };
  // The bytes a limited user's results (and files in parsing) hold, and whether his refusal is logged already.
  struct UserShare {
    uint64_t bytes = 0;
    bool noted = false;
  };

  bool authorised(BridgeSession* session, uint32_t command);
  // Whether the token a session opened on the client's record reaches is the one its id names and belongs to a
  // user-session module of the session's own user; reached (when given) receives the manager's record of it.
  static bool ownUserToken(BridgeSession* session, const PKCS11::TokenInfo& token,
                           PKCS11::TokenInfo* reached = nullptr);
  void enumCertificates(CommandStreamIn& in, CommandStreamOut& out, bool legacy);
  void parseCertFile(BridgeSession* session, CommandStreamIn& in, CommandStreamOut& out);
  // Under lock_: counts bytes more for the user when his share allows them.
  bool charge(uid_t uid, uint64_t bytes);
  // Under lock_: gives back what the result counted.
  void uncharge(Parsed& parsed);
  // Under lock_: marks the user's refusal; true when it is the first since his last kept parse.
  bool firstRefusal(uid_t uid);
  void logRefusal(BridgeSession* session, size_t length, const std::string& reason);
  // own: the token judged for an exempted session, which replaces the payload's record.
  void importFromParse(BridgeSession* session, CommandStreamIn& in, CommandStreamOut& out, bool crl,
                       const PKCS11::TokenInfo* own);

  CertDatabase& db_;
  const ParseKeepLimits limits_;
  std::mutex lock_;  // guards parsed_ and shares_ only
  std::map<BridgeSession*, std::unique_ptr<Parsed>> parsed_;
  std::map<uid_t, UserShare> shares_;  // limited users with bytes counted or a refusal logged
};

}  // namespace CM
