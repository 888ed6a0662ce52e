/*
 * Turns IKE and IPsec SA records into text for the monitor window. The details and search forms
 * are two visitors given to the same record walk, so a title found by a search is one the details
 * pane also shows; the export form appends list lines to the sink instead. Block indexes pass
 * through the print and show functions: the caller hands in the next free one and gets back the
 * one after the last used. For the tree columns, a header table per mode is paired with a function
 * giving the text by column number.
 */
#include "sa_texts.h"

#include "details_view.h"
#include "ext_list_view.h"

#include <monitor/filter_operations.h>
#include <monitor/mon_lang.h>
#include <monitor/sa_printers.h>

namespace {

constexpr uint32_t kSaColumns = 5;
constexpr uint32_t kIkeBlocks = 5;
constexpr uint32_t kChildBlocks = 3;

struct ColumnTitle {
  const char* english;
  const char* russian;
  int width;
};

// The order must follow the case numbers of ikeSaColumnText, because findInColumns tests text k
// and returns title k. The same holds for kIpsecColumns and ipsecSaColumnText.
constexpr ColumnTitle kIkeColumns[kSaColumns] = {
    {"ID", "ID", 50},
    {"Peer IP", "Адрес партнера", 120},
    {"Remote ID", "ID партнера", 200},
    {"Auth method", "Метод аутентификации", 70},
    {"Created", "Время создания", 70},
};

constexpr ColumnTitle kIpsecColumns[kSaColumns] = {
    {"ID", "ID", 50},
    {"Peer  IP:Port", "Адрес:порт  партнера", 120},
    {"Selector", "Селектор", 200},
    {"Rule", "Правило", 70},
    {"Created", "Время создания", 70},
};

const char* titleOf(const ColumnTitle& column) { return mon_lang_str(column.english, column.russian); }

// The columns are taken as a reference to an array of exactly kSaColumns elements, so a table of
// another length does not compile.
void setColumns(ExtListView* view, int first, const ColumnTitle (&columns)[kSaColumns]) {
  for (uint32_t k = 0; k < kSaColumns; ++k)
    view->setColumnHeader(first + static_cast<int>(k), titleOf(columns[k]), columns[k].width);
}

// The details form: every level-0 heading opens a group under the caller's parent, a nested heading a group under
// the record's own group; rows go to the open group by their position, empty ones hidden.
class DetailsForm final : public MonSaTextVisitor {
public:
  DetailsForm(DetailsViewCtrl* view, QTreeWidgetItem* parent, uint32_t block)
      : view_(view), parent_(parent), block_(block) {}

  void heading(uint32_t level, const char* title, const std::string& value) override {
    // The group still open gets its finishGroup before the next one starts, since a visitor is not
    // told where a group ends.
    close();
    if (level == 0) {
      group_ = view_->groupItem(parent_, block_++, title, value);
      recordGroup_ = group_;
    } else {
      // Hung under the level-0 group and not under group_, so successive nested headings become
      // siblings instead of nesting ever deeper.
      group_ = view_->groupItem(recordGroup_, block_++, title, value);
    }
    row_ = 0;
  }

  void row(uint32_t, const char*, const char* title, const std::string& value) override {
    // Rows that come before a heading have no group to go to and are dropped.
    if (group_) view_->setRow(group_, row_++, title, title, value);
  }

  // Must be called after the walk: no further heading follows the last group, so nothing else
  // would close it.
  uint32_t finish() {
    close();
    return block_;
  }

private:
  void close() {
    if (group_) view_->finishGroup(group_);
    group_ = nullptr;
  }

  DetailsViewCtrl* view_;
  QTreeWidgetItem* parent_;
  uint32_t block_;
  ParentPropertyItem* group_ = nullptr;
  ParentPropertyItem* recordGroup_ = nullptr;
  uint32_t row_ = 0;
};

// The search form: the first value that contains the text names its title.
class SearchForm final : public MonSaTextVisitor {
public:
  // Without a caller's counter the form counts into its own local_, so test() needs no null check.
  SearchForm(const char* text, uint32_t* counter) : text_(text), counter_(counter ? counter : &local_) {}

  void heading(uint32_t, const char* title, const std::string& value) override { test(title, value); }
  void row(uint32_t, const char*, const char* title, const std::string& value) override { test(title, value); }

  std::string found;

private:
  void test(const char* title, const std::string& value) {
    // The walk has no way to stop early, so after the first match the remaining values are
    // ignored. This keeps the first title and leaves the counter at the number of values before
    // it.
    if (done_) return;
    if (mon_text_contains_ci(value.c_str(), text_)) {
      found = title;
      done_ = true;
      return;
    }
    ++*counter_;
  }

  const char* text_;
  uint32_t local_ = 0;
  uint32_t* counter_;
  bool done_ = false;
};

template <class Row>
const char* findInColumns(const Row& row, const char* text, uint32_t* counter, const ColumnTitle (&columns)[kSaColumns],
                          std::string (*columnText)(const Row&, uint32_t)) {
  for (uint32_t k = 0; k < kSaColumns; ++k) {
    if (mon_text_contains_ci(columnText(row, k).c_str(), text)) return titleOf(columns[k]);
    if (counter) ++*counter;
  }
  return nullptr;
}

// Three blocks for each SA present: a bundle with AH and ESP gives 6, so printIPsecBundle called
// with block 0 returns 0 + 1 + 6 = 7.
uint32_t childBlocks(const CmdLineIPsecSaData& bundle) {
  return kChildBlocks * static_cast<uint32_t>((bundle.ah ? 1 : 0) + (bundle.esp ? 1 : 0) + (bundle.ipcomp ? 1 : 0));
}

}  // namespace

uint32_t printIkeSa(SaExportSink& sink, const CmdLineIkeSaData& ike, uint32_t block) {
  mon_ike_sa_list_text(sink.text, sink.level, ike);
  // The export text has no blocks; the index is advanced only so that the print functions count as
  // the show functions do.
  return block + kIkeBlocks;
}

uint32_t printIPsecBundle(SaExportSink& sink, const CmdLineIPsecSaData& bundle, uint32_t block) {
  mon_bundle_list_text(sink.text, sink.level, bundle);
  return block + 1 + childBlocks(bundle);
}

uint32_t showIkeSa(DetailsViewCtrl* view, const CmdLineIkeSaData& ike, QTreeWidgetItem* parent, uint32_t block) {
  DetailsForm form(view, parent, block);
  mon_walk_ike_sa(form, ike);
  return form.finish();
}

uint32_t showIPsecBundle(DetailsViewCtrl* view, const CmdLineIPsecSaData& bundle, QTreeWidgetItem* parent,
                         uint32_t block) {
  DetailsForm form(view, parent, block);
  mon_walk_bundle(form, bundle, true);
  return form.finish();
}

std::string findInIkeSa(const CmdLineIkeSaData& ike, const char* text, uint32_t* counter) {
  SearchForm form(text, counter);
  mon_walk_ike_sa(form, ike);
  return form.found;
}

std::string findInIPsecBundle(const CmdLineIPsecSaData& bundle, const char* text, uint32_t* counter) {
  SearchForm form(text, counter);
  mon_walk_bundle(form, bundle, true);
  return form.found;
}

std::string ikeSaColumnText(const CmdLineIkeSaData& ike, uint32_t column) {
  switch (column) {
    case 0:
      return ike.ike_sa_id_str;
    case 1:
      return ike.info.peer_ip == 0 ? std::string("?") : ike.peer_ip_str;
    case 2:
      return ike.id_remote;
    case 3:
      return ike.auth_summary;
    case 4:
      return ike.created;
    default:
      return {};
  }
}

std::string ipsecSaColumnText(const CmdLineIPsecSaData& bundle, uint32_t column) {
  switch (column) {
    case 0:
      return bundle.idstr;
    case 1:
      return mon_bundle_peer_text(bundle);
    case 2:
      return mon_bundle_selector_text(bundle);
    case 3:
      return mon_bundle_rule_text(bundle);
    case 4:
      // The bundle has no time of its own here: ESP's is taken first, then AH's, and a bundle with
      // neither shows an empty cell.
      return bundle.esp ? bundle.esp->created : bundle.ah ? bundle.ah->created : std::string();
    default:
      return {};
  }
}

const char* findInIkeSaColumns(const CmdLineIkeSaData& ike, const char* text, uint32_t* counter) {
  return findInColumns(ike, text, counter, kIkeColumns, ikeSaColumnText);
}

const char* findInIPsecSaColumns(const CmdLineIPsecSaData& bundle, const char* text, uint32_t* counter) {
  return findInColumns(bundle, text, counter, kIpsecColumns, ipsecSaColumnText);
}

void setIkeSaColumns(ExtListView* view, int first) { setColumns(view, first, kIkeColumns); }

void setIPsecSaColumns(ExtListView* view, int first) { setColumns(view, first, kIpsecColumns); }
