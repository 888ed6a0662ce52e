#pragma once
// The policy server's algorithm suites ("policy_server_algs.xml" in the configuration folder) and the
// policy-server rules: the IKE and IPsec rule pair, answering to id 0xFFFFFFFF, that carries the connection to a
// policy server beside the installed policy.
#include <lp_cfg/algs.h>
#include <lp_cfg/model.h>
#include <lpcfg/idref.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

class XMLDocument;

namespace LPCFG {

// The id both policy-server rules answer to; no table of a parsed policy hands it out.
inline constexpr uint32_t kPmpRuleId = 0xFFFFFFFFu;
// The undefined rule id: what a failed creation gives.
inline constexpr uint32_t kUndefinedRuleId = 0;
// The signature algorithm of an authentication entry that is no signature entry whatever its secret.
inline constexpr uint32_t kNoSignatureAlg = 0xFFFFFFFFu;

}  // namespace LPCFG

// A fault of the suites file that abandons it; what() is the text of message 616.
class pmpalgs_error : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

// The file's path: the configuration folder and "policy_server_algs.xml".
std::string pmpalgs_path();

// The name of an authentication method (the low 24 bits count) in the "auth" attribute; null when it has none.
const char* pmpalgs_auth_name(uint32_t method);
// A signature entry has an empty preshared secret and a signature algorithm other than 0xFFFFFFFF.
bool pmpalgs_is_signature_entry(const LPCFG::auth_ike_t& entry);
// "auth_ike_key", "auth_ike_sign" or "unknown auth alg": the kind of an entry in messages and rule names.
const char* pmpalgs_entry_kind(const LPCFG::auth_ike_t& entry);

// Reads the file into the document and checks its root; throws pmpalgs_error or XMLParserError.
void pmpalgs_read_file(XMLDocument& document);

// True when the attribute admits the method: it is empty, or the method's name occurs in it between commas
// (blanks around it allowed). An occurrence joined to other characters does not count; when the name occurs only
// so, warning 617 is logged.
bool pmpalgs_auth_matches(const std::string& attribute, uint32_t method);
// The first method of the list that the attribute admits; false for an empty list.
bool pmpalgs_auth_matches_any(const std::string& attribute, const std::vector<uint32_t>& methods);

// Splits a comma-separated attribute and interns each name (user location) into the table and the list. Blanks
// before a name are dropped; blanks after it stay; two adjacent commas give the empty name.
void pmpalgs_alg_list(LPCFG::alg_table_t& table, const std::string& text, uint32_t kind,
                      std::vector<LPCFG::alg_t*>& list);

// The proposal reader: appends one proposal (owned by the list) per "ike" suite that fits the entry, writes the
// entry's send_cert and send_request, and gives the CRL settings. Throws pmpalgs_error or XMLParserError; the
// proposals appended before a fault stay in the list.
void pmpalgs_load(LPCFG::alg_table_t& table, LPCFG::auth_ike_t& entry, std::vector<LPCFG::params_ike_t*>& proposals,
                  bool& crlProcessing, std::string& crlSource);
// pmpalgs_load with every fault logged as message 616; true only when at least one proposal was made.
bool pmpalgs_load_for_rules(LPCFG::alg_table_t& table, LPCFG::auth_ike_t& entry,
                            std::vector<LPCFG::params_ike_t*>& proposals);

// The gate text generator: appends the suites that fit the methods as params_ike, params_ah, params_esp and
// params_ipcomp sections of the policy language. False after a fault, which it has logged as message 616.
bool pmpalgs_make_policy(const std::vector<uint32_t>& methods, std::string& ike, std::string& ah, std::string& esp,
                         std::string& ipcomp);

// Builds the policy-server rule pair for the peers and the entry and installs it under the installed policy's
// lock. kPmpRuleId on success; kUndefinedRuleId on failure, with any pair in place left as it was. The resolution of
// the new table (message 628 with the context) goes to `resolved` when given; it is untouched on failure.
uint32_t pmpalgs_make_pmp_rules(const std::vector<LPCFG::ikepeer_t>& peers, const LPCFG::auth_ike_t& entry,
                                bool useMainMode, uint32_t logLevel, const idref* logContext,
                                LPCFG::alg_resolve_result_t* resolved = nullptr);
// Points the pair at one server; nothing without a pair.
void lsp_pmp_rules_set_peer(const LPCFG::ikepeer_t& peer);
// Frees the pair and empties the policy-server algorithm table.
void lsp_pmp_rules_free();

// The pair and its algorithm table; the caller holds the installed policy's lock (shared) while it uses them.
LPCFG::rule_ipsec_t* lsp_pmp_rule_ipsec();
LPCFG::rule_isakmp_t* lsp_pmp_rule_isakmp();
LPCFG::alg_table_t& lsp_pmp_algorithms();
// The policy-server rule for an id: the pair's rule for kPmpRuleId, else null. The rule lookups of the installed
// policy answer the id through these.
LPCFG::rule_ipsec_t* lsp_pmp_find_rule_ipsec(const uint32_t& id);
LPCFG::rule_isakmp_t* lsp_pmp_find_rule_isakmp(const uint32_t& id);
// Resolves the policy-server table again after a crypto plug-in change (messages 630 and 632) and gives the
// result; the caller holds the lock exclusive.
LPCFG::alg_resolve_result_t lsp_pmp_algorithms_refresh();
