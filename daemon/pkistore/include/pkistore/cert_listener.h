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

// Whether the command asks the authoriser unless its token is a user-session token of the session's own user
// (7 asks only when the private key is asked for).
PKISTORE_API bool CertCommandGuarded(uint32_t command);

class PKISTORE_API CertListener : public CommandListener {
public:
  // Registers itself; throws the character pointer "Dup mod" when module 8 has a listener.
  explicit CertListener(CertDatabase& db);
  ~CertListener() override;
  CertListener(const CertListener&) = delete;
  CertListener& operator=(const CertListener&) = delete;

  // A payload shorter than its fields throws CommandStreamError to the bridge.
  bool handleCommand(BridgeSession* session, uint32_t command, const std::string& payload, std::string& reply) override;
  void onSessionEnded(BridgeSession* session) override;

private:
  struct Parsed {
    CertFileContents contents;
    ~Parsed() { CertEngine_ReleaseFileContents(contents); }
  };

  bool authorised(BridgeSession* session, uint32_t command);
  // Whether the token a session opened on the client's record reaches is the one its id names and belongs to a
  // user-session module of the session's own user; reached (when given) receives the manager's record of it.
  static bool ownUserToken(BridgeSession* session, const PKCS11::TokenInfo& token,
                           PKCS11::TokenInfo* reached = nullptr);
  void enumCertificates(CommandStreamIn& in, CommandStreamOut& out, bool legacy);
  void parseCertFile(BridgeSession* session, CommandStreamIn& in, CommandStreamOut& out);
  // own: the token judged for an exempted session, which replaces the payload's record.
  void importFromParse(BridgeSession* session, CommandStreamIn& in, CommandStreamOut& out, bool crl,
                       const PKCS11::TokenInfo* own);

  CertDatabase& db_;
  std::mutex lock_;  // guards parsed_ only
  std::map<BridgeSession*, std::unique_ptr<Parsed>> parsed_;
};

}  // namespace CM
