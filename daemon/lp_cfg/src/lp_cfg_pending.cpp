// Steps of the driver whose readers come with the HTTP filter sections and the consistency pass. Until then an
// http_filter section is only read (and reported unused) and the consistency pass has nothing to index.
#include <lp_cfg/parse.h>

void lpcfg_parse_http_filter_section(cfg::reader_t&, cfg::section_t*) {}

void lpcfg_consistency_check(LPCFG::lsp_t&, cfg::reader_t&) {}
