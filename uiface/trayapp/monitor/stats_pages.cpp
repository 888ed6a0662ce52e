// The seven statistics pages of the Statistics tab. The counters, their names and their formats are those the
// console monitor prints; a filler view turns the printers' fields into the rows of the page's group.
#include "total_stats_ctrl.h"

#include <monitor/mon_lang.h>
#include <monitor/stats_command.h>
#include <monitor/stats_printers.h>
#include <monitor/xfmt_view.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace {

// A row whose tooltip opens with a longer title than its name.
struct RowTitles {
  // Compared by strcmp with the key a printer passes, so the spelling must match exactly; an entry
  // that no printer key equals has no effect.
  const char* key;
  const char* name;  // null: the printer's title
  // Both languages are stored side by side, and mon_lang_str is asked for one of them each time a
  // row is written.
  const char* tipEnglish;
  const char* tipRussian;
};

// Every name here is null, so the rows keep the printer's titles and only their tooltips change.
constexpr RowTitles kExchangeTitles[] = {
    {"ike_sa_init", nullptr, "IKE SA Init (INIT) exchanges completed (failed) initiated/responded",
     "IKE SA Init (INIT) обменов успешных (неуспешных) инициировано/отвечено"},
    {"ike_sa_resume", nullptr, "IKE SA Resume (RESUME) exchanges completed (failed) initiated/responded",
     "IKE SA Resume (RESUME) обменов успешных (неуспешных) инициировано/отвечено"},
    {"intermediate", nullptr, "Intermediate (INT) exchanges completed (failed) initiated/responded",
     "Intermediate (INT) обменов успешных (неуспешных) инициировано/отвечено"},
    {"ike_sa_auth", nullptr, "IKE SA Auth (AUTH) exchanges completed (failed) initiated/responded",
     "IKE SA Auth (AUTH) обменов успешных (неуспешных) инициировано/отвечено"},
    {"create_child_sa", nullptr, "Create Child SA (CHILD) exchanges completed (failed) initiated/responded",
     "Create Child SA (CHILD) обменов успешных (неуспешных) инициировано/отвечено"},
    {"followup_ke", nullptr, "Followup KE (FKE) exchanges completed (failed) initiated/responded",
     "Followup KE (FKE) обменов успешных (неуспешных) инициировано/отвечено"},
    {"informational", nullptr, "Informational (INFO) exchanges completed (failed) initiated/responded",
     "Informational (INFO) обменов успешных (неуспешных) инициировано/отвечено"},
};

constexpr RowTitles kCacheTitles[] = {
    {"validity_tag", nullptr,
     "Current tag value, which is used to determine whether the use of entries in the hash table",
     "Текущее значение метки, служащей для определения возможности использования записей в хэш-таблице"},
    {"allocated_entries", nullptr, "Count of entries allocated in memory", "Количество записей выделенных из памяти"},
    {"lookup_efficiency", nullptr,
     "The ratio of the number of successful lookups to the total number of lookups in percent",
     "Отношение количества удачных поисков к общему количеству поисков в процентах"},
};

// The printers' first field (printed empty because empty fields are shown) titles the group; every further field
// is the next row.
class PageFiller final : public ConsoleXfmtView {
public:
  // The table is kept by pointer, not copied, so it must outlive the filler. A null table is fine
  // with a count of 0, because the lookup loop then never runs.
  PageFiller(TotalStatsCtrl& view, uint32_t index, const RowTitles* titles, size_t titleCount)
      : view_(view), index_(index), titles_(titles), titleCount_(titleCount) {
    // Must be on before a printer starts: were the empty title field skipped, the first real
    // counter would be taken for the group's title and lost as a row.
    setShowEmpty(true);
  }
  // Closes the group on every way out, also when a printer throws halfway. If no field ever
  // arrived there is no group, and the view is left untouched.
  ~PageFiller() override {
    if (group_) view_.finishGroup(group_);
  }

  // Nesting is ignored: the fields of all items and lists go into one flat run of rows.
  void beginItem() override {}
  void endItem() override {}
  void beginList() override {}
  void endList() override {}
  void field(const char* key, const char* title, std::string_view value) override { row(key, title, value, nullptr); }
  // Passes the rate by address, so even an empty rate is non-null and still goes to setRateRow.
  void fieldWithRate(const char* key, const char* title, std::string_view value, std::string_view rate) override {
    row(key, title, value, &rate);
  }

private:
  // Both field callbacks end here; a null rate marks a row without a speed.
  void row(const char* key, const char* title, std::string_view value, const std::string_view* rate) {
    // The title field returns before rows_ moves, so the next field lands in row 0. Its value and
    // rate are dropped. groupItem has to return a non-null item, otherwise the following field
    // would be taken for a title too.
    if (!group_) {
      group_ = view_.groupItem(nullptr, index_, title ? title : "", {});
      return;
    }
    const char* name = title;
    const char* tip = title;
    // For example, "ike_sa_auth" on the exchanges page keeps its printed name but gets the longer
    // Auth tooltip. A key without an entry uses the title for both. There is no break, so with
    // duplicate keys the later entry would win.
    for (size_t i = 0; i < titleCount_; ++i) {
      if (std::strcmp(titles_[i].key, key) != 0) continue;
      if (titles_[i].name) name = titles_[i].name;
      tip = mon_lang_str(titles_[i].tipEnglish, titles_[i].tipRussian);
    }
    // Rows are addressed by position, not by key, so a refresh updates the same rows only while
    // the printer emits its fields in the same order.
    if (rate)
      view_.setRateRow(group_, rows_++, name, tip, value, *rate);
    else
      view_.setRow(group_, rows_++, name, tip, value);
  }

  TotalStatsCtrl& view_;
  uint32_t index_;
  const RowTitles* titles_;
  size_t titleCount_;
  ParentPropertyItem* group_ = nullptr;
  // Starts at 0 in each new filler, so every refresh writes the group again from its first row.
  uint32_t rows_ = 0;
};

// One line for the session's log on standard error, control bytes shown as escapes.
void logPageError(const char* page, const char* what) {
  std::string text;
  for (const char* p = what; p && *p; ++p) {
    // Where char is signed, bytes from 0x80 up would be negative and pass for control bytes; the
    // cast lets UTF-8 text through unchanged.
    const auto c = static_cast<unsigned char>(*p);
    if (c < 0x20 || c == 0x7f) {
      // An escape takes four characters and the terminator, so 8 bytes are enough: a newline,
      // 0x0a, becomes \x0a.
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\x%02x", c);
      text += escaped;
    } else {
      text += static_cast<char>(c);
    }
  }
  std::fprintf(stderr, "monitor: the %s statistics could not be read: %s\n", page, text.c_str());
}

}  // namespace

void fillIPsecDispatcherPage(uint32_t index, TotalStatsCtrl& view, const MON::IPsec::total_Stats& holder) {
  // Without a record no filler is made, so the group is neither created nor changed.
  if (!holder.current) return;
  try {
    // Lives inside the try block, so its destructor has already run when the handler below starts.
    PageFiller filler(view, index, nullptr, 0);
    mon_print_ipsec_dispatcher(filler, holder.current);
  } catch (const std::exception& error) {
    // The text is read whole before the first row: the page keeps the rows it had. The same record is read again
    // on every tick until a new one comes; it is reported once.
    static std::string reported;
    // Only the last bad text is remembered: failing records A, A, B, A give three lines, for the
    // first A, for B and for the last A.
    if (holder.current->text != reported) {
      reported = holder.current->text;
      logPageError("IPsec", error.what());
    }
  }
}

// This page and the next three are given the same IKE holder and print different parts of its one
// record.
void fillIkev2SaPage(uint32_t index, TotalStatsCtrl& view, const MON::IKE::total_Stats& holder) {
  if (!holder.current) return;
  PageFiller filler(view, index, nullptr, 0);
  mon_print_ikev2_sas(filler, holder.current);
}

void fillIkev2ExchangesPage(uint32_t index, TotalStatsCtrl& view, const MON::IKE::total_Stats& holder) {
  if (!holder.current) return;
  // The count comes from the array itself, so a new table entry is picked up without another
  // change.
  PageFiller filler(view, index, kExchangeTitles, std::size(kExchangeTitles));
  mon_print_ikev2_exchanges(filler, holder.current);
}

void fillIkeMessagesPage(uint32_t index, TotalStatsCtrl& view, const MON::IKE::total_Stats& holder) {
  if (!holder.current) return;
  PageFiller filler(view, index, nullptr, 0);
  mon_print_ike_messages(filler, holder.current);
}

void fillIkeErrorsPage(uint32_t index, TotalStatsCtrl& view, const MON::IKE::total_Stats& holder) {
  if (!holder.current) return;
  PageFiller filler(view, index, nullptr, 0);
  mon_print_ike_errors(filler, holder.current);
}

void fillFiltDBCachePage(uint32_t index, TotalStatsCtrl& view, const MON::FiltDB::fhstats_Stats& holder) {
  if (!holder.current) return;
  // The titles here replace tooltips only, as on the exchanges page; a cache field without an
  // entry shows its own title as the tooltip.
  PageFiller filler(view, index, kCacheTitles, std::size(kCacheTitles));
  mon_print_filtdb_cache(filler, holder.current);
}

void fillEventManagerPage(uint32_t index, TotalStatsCtrl& view, const MON::EM::total_Stats& holder) {
  if (!holder.current) return;
  PageFiller filler(view, index, nullptr, 0);
  mon_print_em(filler, holder.current);
}
