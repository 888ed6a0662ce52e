// Steps of the driver whose readers come with the IKE, IPsec and filter sections. Until then a filter or
// http_filter section is only read (and reported unused), a rule named in smc_ask is only resolved, and the
// consistency pass has nothing to index.
#include <lp_cfg/parse.h>

void lpcfg_parse_filter_section(cfg::reader_t&, cfg::section_t*) {}

void lpcfg_parse_http_filter_section(cfg::reader_t&, cfg::section_t*) {}

LPCFG::rule_isakmp_t* lpcfg_parse_smc_ask_value(cfg::_rctx& c, cfg::section_t* section) {
  if (section->outer_pos) {
    // An inline rule: move the field's position past its body.
    const char* p = section->body_begin;
    if (!c.reader->skipBody(p)) cfg::report_error(c, CFGLOG_RVALUE_EXPECTED);
    section->body_end = p;
    *section->outer_pos = p;
  }
  return nullptr;
}

void lpcfg_parse_ikepeer_section(cfg::_rctx&, LPCFG::ikepeer_t&) {}

void lpcfg_consistency_check(LPCFG::lsp_t&, cfg::reader_t&) {}
