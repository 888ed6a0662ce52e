#pragma once
// Shared by the policy-server suites and rules: their event-log output and the crypto plug-in query of the
// algorithm resolution, each behind a pointer that tests replace.
#include <lp_cfg/model.h>
#include <lpcfg/idref.h>

#include <cstdint>
#include <string>

namespace lpcfg_pmp {

// Writes one message; text is its one text attribute (none when empty).
using log_sink_t = void (*)(uint16_t id, const std::string& text, const idref* context);
extern log_sink_t logSink;
void log(uint16_t id, const std::string& text, const idref* context = nullptr);

// Whether a crypto plug-in of the location offers the algorithm (engine id, kind of the entry).
using plugin_query_t = bool (*)(uint32_t algId, uint32_t kind, uint32_t location);
extern plugin_query_t pluginQuery;

// Resolves every entry of the table; appends the descriptions of the entries that stay undefined to `undefined`
// and tells whether some entry was undefined before.
void resolveTable(LPCFG::alg_table_t& table, std::string& undefined, bool& someWereUndefined);

}  // namespace lpcfg_pmp
