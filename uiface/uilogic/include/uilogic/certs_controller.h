// The front ends' client of the daemon's certificate module: certificates, CRLs and preshared keys on the tokens,
// file imports, exports, certificate requests, chains and verification. One controller holds one session for its
// whole life: the daemon keeps what a file parse found per session, and the imports refer to it by index.
#pragma once

#include <uilogic/cert_records.h>
#include <uilogic/export.h>

#include <ipclink/client.h>
#include <tokenhub/types.h>

#include <cstdint>
#include <string>
#include <vector>

// Each operation runs its request on a worker thread while OnExecuteCommand keeps the caller's thread busy, and
// returns its failure value at once, without sending, when the daemon was unreachable at construction. A reply
// shorter than its form throws CommandStreamError to the caller.
class UILOGIC_API VpnCertsController : public SendCommandProgress::IdleLoop {
public:
  // Takes the certificates session out of the pool (it may be null).
  VpnCertsController();
  // Gives the session back to the pool.
  ~VpnCertsController() override;
  VpnCertsController(const VpnCertsController&) = delete;
  VpnCertsController& operator=(const VpnCertsController&) = delete;

  // Gives up the rest of the time slice once.
  void OnExecuteCommand(const SendCommandProgress& progress) override;

  // True when the daemon answered.
  bool DeleteCertificate(const PKCS11::TokenInfo& token, const CertInfo& cert);
  // Sends the whole file (UTF-8 path) with its password (empty when it has none). ParseCertFileResult: 3 when the
  // file cannot be read (nothing is sent), 1 when the request failed; the lists are filled only for 0.
  uint32_t ParseCertFile(const char* path, const std::string& password, std::vector<PKCS11::TokenInfo>& tokens,
                         std::vector<CertImportOption>& options, std::vector<CRLInfo>& crls);
  // Imports item `index` of this controller's last parse. `pin`, when not null, is the token's user PIN.
  // ImportCertResult; 3 when the request failed.
  uint32_t ImportCertificate(const PKCS11::TokenInfo& token, uint32_t index, uint32_t mode, bool exportable,
                             const char* pin);
  // Imports CRL `index` of the last parse. ImportCRLResult; 2 when the request failed.
  uint32_t ImportCRL(const PKCS11::TokenInfo& token, uint32_t index);
  // The file's bytes into `data` (the caller writes the file). ExportCertResult; 3 when the request failed or was
  // refused before sending: a private key leaves only under a password, and `why` (when given) says so.
  uint32_t ExportCertificate(const PKCS11::TokenInfo& token, const CertInfo& cert, uint32_t format,
                             const std::string& password, bool includeChain, bool exportKey, std::string& data,
                             std::string* why = nullptr);
  bool GetCertRequestKeyInfo(const PKCS11::TokenInfo& token, std::vector<CertRequestKeyInfo>& keyTypes);
  // Generates a key pair on the token and the request for it (may take minutes). MakeCertRequestResult; 4 when
  // the request failed.
  uint32_t MakeCertRequest(const PKCS11::TokenInfo& token, const CertRequestInfo& request, std::string& text);
  // Pair i: key i on token i.
  bool EnumPresharedKeys(std::vector<PresharedKeyInfo>& keys, std::vector<PKCS11::TokenInfo>& tokens);
  // False also when a key of that name exists.
  bool CreatePresharedKey(const PKCS11::TokenInfo& token, const std::string& name, const std::string& value);
  bool DeletePresharedKey(const PKCS11::TokenInfo& token, const PresharedKeyInfo& key);
  // The CRLs on tokens, then those in the daemon's download cache.
  bool EnumCRLs(std::vector<CRLInfo>& crls, std::vector<PKCS11::TokenInfo>& tokens);
  bool DeleteCRL(const PKCS11::TokenInfo& token, const CRLInfo& crl);
  // The certificate and its issuers, each with the token holding it.
  bool GetCertChain(const PKCS11::TokenInfo& token, const CertInfo& cert, std::vector<PKCS11::TokenInfo>& tokens,
                    std::vector<CertInfo>& chain);
  // `cert` is replaced by the daemon's description; `text` receives the certificate's further text.
  bool GetCertDetails(const PKCS11::TokenInfo& token, CertInfo& cert, CertExtentions& extensions, std::string& text);
  // crlMode: 0 no CRL check, 1 a missing CRL fails, 2 a missing CRL does not fail. True when valid.
  bool VerifyCert(const PKCS11::TokenInfo& token, const CertInfo& cert, uint32_t crlMode, std::string& verdict);
  // The flag goes to the daemon's reload as it is.
  bool ReloadAll(bool flag);
  // selector: 0 personal, 1 trusted, 2 intermediate, 3 other. Pair i: certificate i on token i.
  bool EnumCertificates(uint32_t selector, std::vector<CertInfo>& certs, std::vector<PKCS11::TokenInfo>& tokens);
  // The tokens, from the token module.
  bool GetTokensList(std::vector<PKCS11::TokenInfo>& tokens);

protected:
  BridgeSession* session() const { return session_; }

private:
  // Runs the request with this controller as idle loop; the payload is wiped afterwards.
  bool run(SendCommandProgress& request);

  BridgeSession* session_;
};

// Prints a dot a second on standard output while a request runs.
class UILOGIC_API VpnCertsCLIController : public VpnCertsController {
public:
  void OnExecuteCommand(const SendCommandProgress& progress) override;
};

// Prints nothing.
class UILOGIC_API VpnCertsSilentController : public VpnCertsController {
public:
  void OnExecuteCommand(const SendCommandProgress& progress) override;
};
