// The user's "usersettings.xml": the "Active" mark of the user's own policy, and the policy-source settings the
// front end kept locally. Read from the product's per-user data folder or else the per-user base folder; written
// (the mark only, the other elements as they were) to the product's folder through a synced temporary file, so a
// crash leaves the old file or the new one. Used under the policy controller's lock.
#pragma once

#include <uilogic/lsp_records.h>

#include <functional>
#include <string>

namespace uilogic::user_settings {

inline constexpr const char kFileName[] = "usersettings.xml";

// Folder texts end with their separator; an empty one is skipped.
struct Folders {
  std::string data;                       // read first
  std::string base;                       // read when the data folder's file cannot be
  std::function<std::string()> forWrite;  // the data folder, created when missing; empty when it cannot be
};

// The user's folders as the paths library gives them.
Folders userFolders();

// Fills the fields by the file (those without an element keep their values); false, with the record untouched, when
// neither file could be read. `holdsSettings`: the file has an element of the settings, not just the mark.
bool readSettings(const Folders& folders, LSPcmd::LSPsettings_t& settings, bool* holdsSettings = nullptr);
bool readActiveMark(const Folders& folders);
// Failures leave the old file as it was; nothing is reported.
void writeActiveMark(const Folders& folders, bool active);

}  // namespace uilogic::user_settings
