#pragma once
// What the policy activations, the gate policies and the policy-server client need of their neighbours: the
// certificate manager, the policy-server client's execution, the IKE decisions and the update service. The daemon's
// start hands the implementations over when it builds the LP module; tests pass their own.
#include <lp_cfg/model.h>
#include <policy/lsp_types.h>

#include <cstdint>
#include <string>
#include <vector>

struct idref;
namespace PMP {
class Request_t;
}

// The certificate status (the certificate manager's selection code) for a credential that is missing without a
// more telling code: "nothing found", which front ends show as a missing certificate.
inline constexpr uint32_t kCertStatusNothingFound = 11;

// The certificate manager's credential selection and checks for the activations.
class LspCredentials {
public:
  virtual ~LspCredentials() = default;
  // Selects the local certificate for the section and fills the identity; true with a handle and the certificate's
  // record as the state report carries it (subject, key algorithm, issuer, serial). On failure `status` is the
  // selection's code (the state report's certificate status) and `detail` the date that goes with it (empty for most
  // codes). excludeSubject (null: none) names a certificate subject that must not be chosen.
  virtual bool select_cert(LPCFG::ipsecid_t& identity, const LPCFG::auth_ike_t& auth, const char* excludeSubject,
                           uint64_t& handle, LspCertRecord& cert, uint32_t& status, std::string& detail) = 0;
  virtual bool cert_valid(uint64_t handle) = 0;
  virtual void cert_close(uint64_t handle) = 0;
  virtual bool psk_valid(const std::string& name) = 0;
  // A gate's local certificate: the key algorithm of the chosen certificate (its handle released), or false when
  // none fits. `mode` is passed through unchanged.
  virtual bool select_gate_cert(const LPCFG::ipsecid_t& requested, const LPCFG::auth_ike_t& auth, uint32_t mode,
                                const idref* context, uint32_t* keyAlg) = 0;
};

// The packet engine's default-policy query: its current mode (true), or false when the engine does not answer.
class LspDriverPolicy {
public:
  virtual ~LspDriverPolicy() = default;
  virtual bool kcall_ldef_get(uint32_t* mode) = 0;
};

// The IPv4 look-up of the host names in server address lists; false when the name does not resolve.
class LspHostResolver {
public:
  virtual ~LspHostResolver() = default;
  virtual bool resolve_ipv4(const std::string& host, std::vector<uint32_t>& addresses) = 0;
};

// Runs a policy-server request in a session of the IPsec rule and waits for its result.
class PmpExecutor {
public:
  virtual ~PmpExecutor() = default;
  virtual uint32_t client_execute(PMP::Request_t& request, uint32_t rule) = 0;
};

// What the server's certificate commands need of the certificate manager.
class PmpCertCommands {
public:
  virtual ~PmpCertCommands() = default;
  // The local certificates as raw (DER) PKCS#7.
  virtual bool export_certs(std::string& pkcs7) = 0;
  // A certificate request from its description; on failure out is the error text.
  virtual bool make_cert_request(const std::string& description, std::string& out, const idref& ident) = 0;
  virtual bool import_certs(const std::string& data, const std::string& password, std::string& error) = 0;
};

// The IKE rule named by an IPsec rule, for the client's reset (the IKE decisions).
class PmpRuleLookup {
public:
  virtual ~PmpRuleLookup() = default;
  virtual bool lp_rule_ipsec_keyman_id(const uint32_t& ipsecRule, uint32_t& ikeRule) = 0;
};

// The update service as the policy requests and the server's update commands use it.
class PmpUpdateService {
public:
  virtual ~PmpUpdateService() = default;
  // The state lines for the first message of an update request (state, message; either may stay empty).
  virtual void get_status(std::string& state, std::string& message, bool sendIdentity) = 0;
  // Appends the update status document.
  virtual void get_status_xml(std::string& out) = 0;
  // Queues update command 0 check, 1 download, 2 install or 5 unknown with its addresses.
  virtual void process_async(uint32_t command, const std::vector<std::string>& addresses, const std::string& commandId,
                             uint32_t version, const std::string& agent, const std::string& cookie,
                             const idref& ident) = 0;
};

// What the operator must see besides the event log: the machine's policy did not load and the default driver
// policy stands in for it (the daemon's error event).
class LspErrorReport {
public:
  virtual ~LspErrorReport() = default;
  virtual void report(const std::string& text) = 0;
};

// What the activations take when they are installed. Without an error report the failures are only logged.
struct LspServices {
  LspCredentials& credentials;
  LspHostResolver& resolver;
  PmpExecutor& executor;
  LspErrorReport* errors = nullptr;
};

// What the policy-server client takes at its start.
struct PmpClientServices {
  PmpRuleLookup& rules;
  PmpCertCommands& certificates;
};

// What the LP module takes at its start.
struct LpServices {
  LspServices activations;
  PmpClientServices client;
};
