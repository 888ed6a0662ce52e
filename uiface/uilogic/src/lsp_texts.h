// The printable state of the active policy: the short and the detailed text and the diagnosis, built from the
// library's texts (translated when a language file is loaded).
#pragma once

#include <uilogic/lsp_records.h>

#include <string>

namespace uilogic::lsp_text {

// The active and the required request name the same policy.
bool sameRequest(const LSPcmd::LSPrequest_t& active, const LSPcmd::LSPrequest_t& required);
// Appends why the active policy is not in force, or its error or warning; true when that counts as an error.
bool appendDiagnosis(const LSPcmd::LSPinfo_t& info, const LSPcmd::LSPrequest_t& required, bool tabsToSpaces,
                     std::string& out);
// Appends the one-line state; returns its type (1 loading, 2 active, 3 error).
uint32_t appendShort(const LSPcmd::LSPinfo_t& info, const LSPcmd::LSPrequest_t& required, std::string& out);
// Appends the detailed state and puts the diagnosis (tabs kept) into `diagnosis`; returns the type.
uint32_t appendDetailed(const LSPcmd::LSPinfo_t& info, const LSPcmd::LSPrequest_t& required, std::string& out,
                        std::string& diagnosis);

}  // namespace uilogic::lsp_text
