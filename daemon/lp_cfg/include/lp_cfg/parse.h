#pragma once
// The field scheme every section parser follows, the parse driver and the readers of the header, netobj,
// netpeer, netip, interface alias and schedule sections.
#include <lp_cfg/model.h>
#include <lp_cfg/reader.h>
#include <lp_cfg/values.h>

#include <ctime>
#include <string>
#include <string_view>
#include <vector>

// False at the ")" that ends the body; otherwise reads the next field name into the context.
bool __lpcfg_auto_read_next_field(cfg::_rctx& c);
// Index 0 requires "=" or "*="; a later index is true when "," follows (an error for a single-value field).
bool __lpcfg_auto_moveto_next_rvalue(cfg::_rctx& c, bool single, uint32_t index);
// Skips the assignment (at index 0) and every remaining value; gives the number of values.
uint32_t __lpcfg_auto_moveto_last_rvalue(cfg::_rctx& c, uint32_t index);
// A section reference: a top-level section found by name, or the inline record filled in place.
cfg::section_t* lpcfg_read_type(cfg::_rctx& c, cfg::section_t& inlineRecord, std::string_view defaultType);

struct required_field_t {
  uint8_t end;
  uint8_t seen;
  const char* name;
};
bool __lpcfg_auto_required_field_check(const required_field_t* table);
void __lpcfg_auto_required_fields_enum(const required_field_t* table, std::vector<std::string>& names);
// Reports CFGLOG_FIELD_REQUIRED (one name) or its plural form when a required field was not seen.
void lpcfg_required_fields_report(const cfg::_rctx& c, const required_field_t* table);

// Reports CFGLOG_SECTION_WRONG_TYPE unless the section's type is one of the accepted ones; gives the index of the
// type that was written.
size_t lpcfg_check_section_type(const cfg::_rctx* ref, const cfg::section_t* section,
                                std::initializer_list<std::string_view> types);
// Closes a body at its ")": body end, the enclosing parser's position, the used flag.
void lpcfg_section_end(cfg::_rctx& c);
// The name of the record built from a section: its own, or the enclosing names and fields joined by "::".
std::string lpcfg_section_name(const cfg::_rctx& ref, const cfg::section_t* section);

// One chain "(e1, e2, ...)"; element is called at each element with its index.
template <class F>
void lpcfg_read_chain(cfg::_rctx& c, F&& element) {
  if (!c.reader->skipChar(*c._pos, '(')) cfg::report_error(c, CFGLOG_CHAIN_EXPECTED);
  if (c.reader->skipChar(*c._pos, ')')) return;
  for (uint32_t i = 0;; ++i) {
    element(c, i);
    if (c.reader->skipChar(*c._pos, ')')) return;
    if (!c.reader->skipChar(*c._pos, ',')) cfg::report_error(c, CFGLOG_CHIAN_END_EXPECTED);
    if (c.reader->skipChar(*c._pos, ')')) return;
  }
}

// Section readers; `ref` is the context of the referencing field.
void lpcfg_parse_header(cfg::_rctx& top, LPCFG::header_t& out);
void lpcfg_parse_netobj(const cfg::_rctx& ref, cfg::section_t* section, SelectorRecord& out);
void lpcfg_parse_netpeer(const cfg::_rctx& ref, cfg::section_t* section, LPCFG::netpeer_t& out);
void lpcfg_parse_netip(const cfg::_rctx& ref, cfg::section_t* section, uint32_t& out);
void lpcfg_parse_schedule(const cfg::_rctx& ref, cfg::section_t* section, LPCFG::schedule_t& out);
// The value of an "interfaces" field: an alias name and its index in the policy's table.
uint32_t lpcfg_read_interface_alias(cfg::_rctx& c);

// Reads one section-reference value of the field and parses it with the given reader.
template <class F>
void lpcfg_read_section_value(cfg::_rctx& c, std::string_view defaultType, F&& parse) {
  cfg::section_t inlineRecord;
  cfg::section_t* s = lpcfg_read_type(c, inlineRecord, defaultType);
  parse(s);
}

// Steps of the driver that the IKE, IPsec and filter sections provide.
void lpcfg_parse_filter_section(cfg::reader_t& r, cfg::section_t* section);
void lpcfg_parse_http_filter_section(cfg::reader_t& r, cfg::section_t* section);
LPCFG::rule_isakmp_t* lpcfg_parse_smc_ask_value(cfg::_rctx& c, cfg::section_t* section);
void lpcfg_parse_ikepeer_section(cfg::_rctx& top, LPCFG::ikepeer_t& out);
void lpcfg_consistency_check(LPCFG::lsp_t& model, cfg::reader_t& r);

// The time a parse takes as "now"; tests replace it.
extern time_t (*lpcfg_clock)();

// Fills the model or throws cfg::parse_error_t.
void lp_cfg_parse(cfg::reader_t& r, LPCFG::lsp_t& model);
