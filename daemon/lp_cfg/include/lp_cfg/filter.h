#pragma once
// The filter section and the expansion of a filter into one filter per compatible pair of selector positions.
#include <lp_cfg/parse.h>

#include <cstddef>
#include <cstdint>

// Whether filters are expanded as they are read (the LOG group's EXPAND_LSP_FILTERS); tests replace it.
extern bool (*lpcfg_expand_filters_enabled)();

// Fields that filter and http_filter sections share; false for a name that is not one of them.
bool lpcfg_read_filter_field(cfg::_rctx& c, LPCFG::cfg_filter_t& f);
// Evaluates the schedule entries up to the first active one and lowers the policy's reload time.
bool lpcfg_filter_schedule_active(cfg::reader_t& r, LPCFG::cfg_filter_t& f);
// A filter its schedule keeps out now: off the table (its id handed back), kept until the driver reports it.
void lpcfg_set_filter_aside(LPCFG::lsp_t& model, LPCFG::cfg_filter_t* f);
// An active filter: listed by each IPsec rule of its chains, whose key managers are marked as in use.
void lpcfg_activate_filter(LPCFG::cfg_filter_t* f);

// Whether a peer and a local position with these protocols (0 none) pair up, and the protocol x that the side
// without one receives.
bool selector_protocol_match(uint8_t peerProtocol, uint8_t localProtocol, uint8_t& x);
LPCFG::cfg_filter_t* lpcfg_clone_filter(LPCFG::id_table_t<LPCFG::cfg_filter_t>& table, const LPCFG::cfg_filter_t& f,
                                        uint32_t n, LPCFG::cfg_filter_t* previous);
// The expansion visits every pair of a peer and a local position, matching or not, and keeps a filter for each
// match. Real policies pair thousands of positions at most; 65536 visits (some 80 MB of filters when all match)
// leaves room for those, while a few hundred bytes of text naming long lists can no longer ask for millions.
inline constexpr uint64_t kExpansionMaxSteps = 65536;
// The same bound over the whole policy: filters that all name one large selector object stay under the limit
// above one by one and would still add up.
inline constexpr size_t kExpansionMaxFilters = 4 * kExpansionMaxSteps;
// Replaces the filter's records by single positions, adding a filter for each further pair after it in the table.
// False when it has too many pairs to expand, its copies would take more than 128 MB (each carries the written
// filter's comment and procedure arguments), or the table would hold too many filters: it is then left as written.
[[nodiscard]] bool lpcfg_expand_filter(LPCFG::id_table_t<LPCFG::cfg_filter_t>& table, LPCFG::cfg_filter_t& f);
