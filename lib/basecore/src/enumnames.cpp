// Name tables: name <-> value lookups (case-insensitive through the upper byte table) and the
// names of flag sets.
#include <basecore/enumnames.h>

#include <basecore/charr.h>
#include <basecore/chartables.h>

#include "charr_length.h"

#include <atomic>
#include <cstring>

using basecore_detail::slice_length;

namespace {

// Name ends are written once, possibly by two threads at the same time with the same values;
// atomic access keeps that well defined.
const char* load_end(const PairTag& row) noexcept {
  return std::atomic_ref<const char*>(row.nameEnd).load(std::memory_order_acquire);
}

void store_end(const PairTag& row, const char* end) noexcept {
  std::atomic_ref<const char*>(row.nameEnd).store(end, std::memory_order_release);
}

// Name end of a row: filled by init(), computed when not yet filled.
const char* row_end(const PairTag& row) noexcept {
  const char* e = load_end(row);
  return e ? e : row.name + std::strlen(row.name);
}

int lookup_range(const PairTag* table, const char* key, size_t n, int defaultValue) {
  for (const PairTag* row = table; row->name; ++row) {
    const char* name = row->name;
    if (streq_i_ascii(name, size_t(row_end(*row) - name), key, n)) return row->value;
  }
  return defaultValue;
}

template <class Row>
int lookup_text(const Row* table, const char* key, int defaultValue) {
  size_t n = key ? std::strlen(key) : 0;
  for (const Row* row = table; row->name; ++row)
    if (streq_i_ascii(row->name, std::strlen(row->name), key, n)) return row->value;
  return defaultValue;
}

template <class Out>
void flag_names(const PairTag* table, int flags, Out& out) {
  table->init();
  unsigned remaining = unsigned(flags);
  for (const PairTag* row = table; row->name; ++row) {
    unsigned bits = unsigned(row->value);
    if (!(bits & remaining)) continue;
    if (out.len() > 0) out.append(' ');
    out.append(row->name, size_t(row_end(*row) - row->name));
    remaining &= ~bits;
  }
}

// std::string with the two calls flag_names needs.
struct StdOut {
  std::string& s;
  int len() const { return int(s.size()); }
  void append(char c) { s.push_back(c); }
  void append(const char* p, size_t n) { s.append(p, n); }
};

}  // namespace

void PairTag::init() const {
  if (!name || load_end(*this)) return;
  // The first row marks the table as prepared, so it is written last.
  for (const PairTag* row = this + 1; row->name; ++row) store_end(*row, row->name + std::strlen(row->name));
  store_end(*this, name + std::strlen(name));
}

int PairTag::translate(const ChPair& key, int defaultValue) const {
  init();
  return lookup_range(this, key.begin, slice_length(key), defaultValue);
}

int PairTag::translate(const CharVector& key, int defaultValue) const {
  return translate(static_cast<ChPair>(key), defaultValue);
}

int PairTag::translate(const std::string& key, int defaultValue) const { return translate(ChPair(key), defaultValue); }

int PairTag::translate(const char* key, int defaultValue) const { return lookup_text(this, key, defaultValue); }

int PairTag::translate(const ChArr& key, int defaultValue) const { return translate(key.asCharPtr(), defaultValue); }

const char* PairTag::translate(int wanted) const {
  for (const PairTag* row = this; row->name; ++row)
    if (row->value == wanted) return row->name;
  return nullptr;
}

ChPair PairTag::ptranslate(int wanted) const {
  init();
  for (const PairTag* row = this; row->name; ++row)
    if (row->value == wanted) return ChPair(row->name, row_end(*row));
  return ChPair();
}

void PairTag::translate(int flags, std::string& out) const {
  out.clear();
  StdOut sink{out};
  flag_names(this, flags, sink);
}

void PairTag::translate(int flags, CharVector& out) const {
  out.clear();
  flag_names(this, flags, out);
}

int StrTag::translate(const char* key, int defaultValue) const { return lookup_text(this, key, defaultValue); }

const char* StrTag::translate(int wanted) const {
  for (const StrTag* row = this; row->name; ++row)
    if (row->value == wanted) return row->name;
  return nullptr;
}

int StrPtrTag::translate(const char* key, int defaultValue) const {
  size_t n = key ? std::strlen(key) : 0;
  for (const StrPtrTag* row = this; row->name; ++row) {
    const char* text = *row->name ? *row->name : "";
    if (streq_i_ascii(text, std::strlen(text), key, n)) return row->value;
  }
  return defaultValue;
}

const char* StrPtrTag::translate(int wanted) const {
  for (const StrPtrTag* row = this; row->name; ++row)
    if (row->value == wanted) return *row->name;
  return nullptr;
}

// Defined here (not defaulted inline) so that a guard on the stack counts as used.
COMInitSingleThread::COMInitSingleThread() noexcept {}
COMInitSingleThread::~COMInitSingleThread() {}
COMInitMultiThread::COMInitMultiThread() noexcept {}
COMInitMultiThread::~COMInitMultiThread() {}
