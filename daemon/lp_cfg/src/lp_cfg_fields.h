#pragma once
// The field loop and the single-value and list field forms that every section reader uses.
#include <lp_cfg/parse.h>

namespace lpcfg_fields {

using cfg::_rctx;
using cfg::report_error;
using cfg::section_t;

// Runs the field loop of one section body; onField returns false for a name the section does not have.
template <class F>
inline void parseFields(cfg::reader_t& r, section_t* section, const _rctx* ref, F&& onField) {
  const char* pos = section->body_begin;
  _rctx c{&r, &pos, section, {}, {}, ref};
  while (__lpcfg_auto_read_next_field(c)) {
    if (!onField(c)) report_error(c, CFGLOG_FIELD_UNKNOWN);
  }
  lpcfg_section_end(c);
}

// Reads a single-value field: the assignment, the value, and no ",".
template <class F>
inline void single(_rctx& c, F&& read) {
  __lpcfg_auto_moveto_next_rvalue(c, true, 0);
  read();
  __lpcfg_auto_moveto_next_rvalue(c, true, 1);
}

// Reads a list field: the assignment and values separated by ",".
template <class F>
inline void list(_rctx& c, F&& read) {
  __lpcfg_auto_moveto_next_rvalue(c, false, 0);
  uint32_t i = 0;
  do read();
  while (__lpcfg_auto_moveto_next_rvalue(c, false, ++i));
}

}  // namespace lpcfg_fields
