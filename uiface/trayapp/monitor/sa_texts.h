// The SA texts of the monitor window in their three forms: the export form (the console monitor's list lines, into
// an export text), the details form (the groups and rows of a details pane) and the search form (which field of an
// SA holds a text); and the SA tree's five columns in its two display modes.
#pragma once

#include <monitor/sa_rows.h>

#include <cstdint>
#include <string>

class DetailsViewCtrl;
class ExtListView;
class QTreeWidgetItem;

// Where the export form writes: the text and the nesting level of the record being written (0 for a top-level
// item); the print functions raise the level for nested records and restore it.
struct SaExportSink {
  std::string text;
  uint32_t level = 0;
};

// Each function takes the first block index it may use and returns the index after the last one it used: an IKE SA
// uses 5 blocks, an AH, ESP or IPcomp SA 3, a bundle 1 and those of its SAs.
uint32_t printIkeSa(SaExportSink& sink, const CmdLineIkeSaData& ike, uint32_t block);
uint32_t printIPsecBundle(SaExportSink& sink, const CmdLineIPsecSaData& bundle, uint32_t block);

uint32_t showIkeSa(DetailsViewCtrl* view, const CmdLineIkeSaData& ike, QTreeWidgetItem* parent, uint32_t block);
uint32_t showIPsecBundle(DetailsViewCtrl* view, const CmdLineIPsecSaData& bundle, QTreeWidgetItem* parent,
                         uint32_t block);

// The title of the first heading or row whose value contains `text` (any case, Ё as Е); empty when none does.
// `counter`, when given, grows by one for every value tested without a match.
std::string findInIkeSa(const CmdLineIkeSaData& ike, const char* text, uint32_t* counter);
std::string findInIPsecBundle(const CmdLineIPsecSaData& bundle, const char* text, uint32_t* counter);

// The five column values of a row.
std::string ikeSaColumnText(const CmdLineIkeSaData& ike, uint32_t column);
std::string ipsecSaColumnText(const CmdLineIPsecSaData& bundle, uint32_t column);
// The header title of the first column whose value contains `text`; null when none does. `counter` (set to 0 by
// the caller) grows by one for every column passed, so that it names the column found.
const char* findInIkeSaColumns(const CmdLineIkeSaData& ike, const char* text, uint32_t* counter);
const char* findInIPsecSaColumns(const CmdLineIPsecSaData& bundle, const char* text, uint32_t* counter);

// The five column headers of a mode from column `first` on; each header's text is also its tooltip.
void setIkeSaColumns(ExtListView* view, int first);
void setIPsecSaColumns(ExtListView* view, int first);
