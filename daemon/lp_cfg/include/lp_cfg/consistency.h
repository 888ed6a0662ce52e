#pragma once
// The consistency pass run once per parse: it builds the peer map, the identity map and the IKE transform list of
// a fresh policy, and reports IKE rules that nothing uses (483) and authentication entries without a remote
// identity that entries with USER_SPECIFIC_DATA identities overlap (485).
#include <lp_cfg/model.h>
#include <lp_cfg/reader.h>

#include <vector>

namespace LPCFG {

enum : uint16_t {
  LPLOG_RULE_ISAKMP_UNUSED = 483,
  LPLOG_EMPTY_ID_REMOTE_OVERLAPS = 485,
};

// Runs the pass; the reader gives the parse's owner reference and its collector. Always true.
bool lsp_check_and_index(lsp_t& lsp, cfg::reader_t& r);
// Indexes one authentication entry: its remote identities and the proposal's transforms. `entry` carries the rule
// and the proposal.
void lsp_index_auth_entry(auth_ike_t& auth, uint8_t mainList, const transform_ref_t& entry, ident_map_t& identities,
                          std::vector<transform_ref_t>& transforms);
// Appends the entry unless its params record is listed already or an equal one is (same cipher, PRF, integrity,
// key-exchange and ake lists); marks the params record listed.
void transform_list_add(std::vector<transform_ref_t>& list, const transform_ref_t& entry);

}  // namespace LPCFG
