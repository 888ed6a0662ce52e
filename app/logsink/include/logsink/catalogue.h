#pragma once
#include <logsink/export.h>
// The message catalogue: 780 event messages (ids 0 to 779), each with an English and a Russian text and one flags
// word. Every text is "<TAG>\t<message>" with printf conversions; continuation lines inside a message are a
// backslash, a line feed and a TAB. Both tables are constant for the life of the process; only the reference to
// the current one changes, under a reader-writer lock, so a formatter holding the lock shared keeps its text valid.
// The lock lets a waiting language switch go before new readers: a thread must not take it shared a second time
// while it holds it (that could wait for ever behind a switch).
#include <cstdint>

namespace elog {

// Entries in each language table; valid ids are 0 .. kCatalogueSize - 1.
inline constexpr uint32_t kCatalogueSize = 780;

// One message: its text in the table's language and its flags word (identical in both languages):
// bits 0-15 id, 16-19 category, 20-21 severity, 22-23 verbosity class, 24-31 zero.
struct catalogue_entry_t {
  const char* text;
  uint32_t flags;
};

// A language table: its entries and their count (kCatalogueSize for both tables).
struct language_table_t {
  const catalogue_entry_t* entries;
  uint32_t count;
};

extern const language_table_t english_table;
extern const language_table_t russian_table;

enum severity_t : uint32_t {
  SEVERITY_ERROR = 0,
  SEVERITY_WARN = 1,
  SEVERITY_NOTICE = 2,
  SEVERITY_INFO = 3,
};

enum category_t : uint32_t {
  CATEGORY_GENERAL = 0,
  CATEGORY_POLICY = 1,
  CATEGORY_IKE = 2,
  CATEGORY_SA = 3,  // kernel-side
  CATEGORY_CERTIFICATES = 4,
  CATEGORY_FILTER = 5,  // kernel-side
};

enum verbosity_class_t : uint32_t {
  CLASS_EVENT = 0,
  CLASS_DETAIL = 1,
  CLASS_VERBOSE = 2,
};

// Values of the LANGUAGE setting: 1 selects Russian, every other value English.
enum language_t : uint32_t {
  LANGUAGE_ENGLISH = 0,
  LANGUAGE_RUSSIAN = 1,
};

constexpr uint32_t flags_id(uint32_t flags) { return flags & 0xFFFFu; }
constexpr uint32_t flags_category(uint32_t flags) { return (flags >> 16) & 0xFu; }
constexpr uint32_t flags_severity(uint32_t flags) { return (flags >> 20) & 0x3u; }
constexpr uint32_t flags_class(uint32_t flags) { return (flags >> 22) & 0x3u; }
constexpr uint32_t make_flags(uint32_t id, uint32_t category, uint32_t severity, uint32_t verbosity_class) {
  return (id & 0xFFFFu) | ((category & 0xFu) << 16) | ((severity & 0x3u) << 20) | ((verbosity_class & 0x3u) << 22);
}

// Categories whose verbose messages follow SNMP_VERBOSE_KERNEL instead of SNMP_VERBOSE.
constexpr bool category_is_kernel(uint32_t category) { return category == CATEGORY_SA || category == CATEGORY_FILTER; }

// "ERROR", "WARN", "NOTICE" or "INFO" for the severity bits of a flags word.
const char* severity_name(uint32_t flags);

// The table that LANGUAGE value selects (1 Russian, anything else English).
const language_table_t& table_for_language(uint32_t language);

// Takes the catalogue lock shared and returns the entry of the id in the current table, or null when the id is not
// in the catalogue (id >= kCatalogueSize). In both cases the lock is held: the caller formats with the text while
// holding it and then calls catalogue_release().
const catalogue_entry_t* catalogue_lookup(uint32_t id);
// Releases the shared lock taken by catalogue_lookup.
void catalogue_release();

// The entry of the id in the current table without taking the lock (the log file's own direct lines, written on
// the thread that also switches languages); null when the id is not in the catalogue.
const catalogue_entry_t* catalogue_lookup_unlocked(uint32_t id);

// Holds the catalogue lock shared for its lifetime; find() may be called any number of times meanwhile.
class LOGSINK_API catalogue_reader {
public:
  catalogue_reader();
  ~catalogue_reader();
  catalogue_reader(const catalogue_reader&) = delete;
  catalogue_reader& operator=(const catalogue_reader&) = delete;
  // Null when the id is not in the catalogue.
  const catalogue_entry_t* find(uint32_t id) const;
};

// Points the current-table reference at the table of the LANGUAGE value, under the lock held exclusively.
LOGSINK_API void catalogue_select_language(uint32_t language);
// The LANGUAGE value of the current table (LANGUAGE_ENGLISH or LANGUAGE_RUSSIAN).
uint32_t catalogue_language();

// Start of the event log: selects the table of LANGUAGE before anything is logged. elog::init sets the global log
// level beside it.
void catalogue_start(uint32_t language);

}  // namespace elog
