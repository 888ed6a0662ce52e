#pragma once
// The policy-server activation's credential checks through the certificate manager's IKE services.
#include <policy_ike/export.h>

// Points the activation's selection and checks (lsp_pmp_set_hooks) at the certificate manager; the client's
// execution stays the policy-server client's.
POLICY_IKE_API void lsp_pmp_use_certificate_manager();
