#pragma once
// Activation requests: built from the settings, checked (rejections are logged), logged, compared; the
// authentication section of the policy-server rule; the log of policy-server connections.
#include <policy/export.h>
#include <policy/lp_services.h>
#include <policy/lsp_types.h>

#include <cstdint>
#include <string>

class TLogMessage;
struct idref;
namespace LPCFG {
struct auth_ike_t;
}

// Who asked for an activation, as the log's "Initiated by" attribute shows it: the session's description and the
// reason, joined by " - " (either may be null).
struct LspInitiator {
  const char* session = nullptr;
  const char* reason = nullptr;
};

// Appends the initiator as one text attribute.
void log_append_joined(TLogMessage& message, const char* text, const char* ctext);

POLICY_API void lsp_request_params_init(LSPrequest_t& request);

// Fills the machine's request from the POLICY settings, then validates it. Fields that the source does not name
// keep their values; the default policy's mode is the driver's.
POLICY_API bool lsp_request_from_settings(LSPrequest_t& request, const LspInitiator& initiator,
                                          LspDriverPolicy& driver);
// Checks the request; the first failed check is logged (547 to 553) and gives false. A policy-server request's
// time-out 0 becomes 10 and its certificate subject is normalised.
POLICY_API bool lsp_request_validate(LSPrequest_t& request, const LspInitiator& initiator);
// Normalises a non-empty certificate subject; one that does not parse is logged (622) and kept. Always true.
POLICY_API bool lsp_request_normalize_cert(LSPrequest_t& request);
// Both are certificate-authenticated policy-server requests naming the same local certificate.
POLICY_API bool lsp_request_same_cert(const LSPrequest_t& a, const LSPrequest_t& b);
// Logs the request (537, 539 to 543, 546) with the initiator.
POLICY_API void lsp_request_log(const LSPrequest_t& request, const LspInitiator& initiator);

// The IKE id type's name for logs; "UNKNOWN" above 5.
POLICY_API const char* lsp_id_type_name(uint32_t idType);

// The PMP id under which stored policy-server policies are filed: an identity-type prefix and the credential.
POLICY_API std::string lsp_pmp_identity_text(const LspSourceRecord& source);
// Equal bridge forms.
POLICY_API bool lsp_source_record_equal(const LspSourceRecord& a, const LspSourceRecord& b);

// Fills the authentication section of the policy-server rule from the request's parameters; false (nothing
// changed) for an unknown authentication kind.
POLICY_API bool pmp_auth_from_source(LPCFG::auth_ike_t& auth, const LspSourceRecord& source);

// Logs a policy-server connection message (624, 625) under the session's owner reference with the server's
// address (host order) and the text.
POLICY_API void pmp_log_event(uint16_t messageId, const idref& owner, uint32_t serverAddress, const char* text);
