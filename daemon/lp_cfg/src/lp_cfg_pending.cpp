// The consistency pass of the policy indexes comes with the policy decisions; until then it has nothing to index.
#include <lp_cfg/parse.h>

void lpcfg_consistency_check(LPCFG::lsp_t&, cfg::reader_t&) {}
