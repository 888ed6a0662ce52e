// ChPair getters (false on failure) and parse members (TTT errors of the core dictionary).
// The input is outside data: every reader stays inside [begin, end).
#include <basecore/chpair.h>

#include <basecore/enumnames.h>
#include <basecore/numtext.h>
#include <basecore/ttt.h>

#include "charr_length.h"

using basecore_detail::slice_length;

namespace {

[[noreturn]] void fail(int index) { throw TTT(LOCDICT_BASECORE, index); }

[[noreturn]] void fail(int index, const ChPair& argument) {
  TTT error(LOCDICT_BASECORE, index);
  error < argument;
  throw error;
}

template <class T>
void check_bounds(T value, const T* min, const T* max) {
  if ((min && value < *min) || (max && value > *max)) fail(LCA__Integer_value_is_out_of_range);
}

}  // namespace

bool ChPair::getInt(int& value) const noexcept { return strtoint(begin, end, &value); }
bool ChPair::getUInt(unsigned& value) const noexcept { return strtouint(begin, end, &value); }
bool ChPair::getInt64(int64_t& value) const noexcept { return strtoint64(begin, end, &value); }
bool ChPair::getUInt64(uint64_t& value) const noexcept { return strtouint64(begin, end, &value); }
bool ChPair::getDouble(double& value) const noexcept { return strtodouble(begin, end, &value); }

bool ChPair::getIP(unsigned& value) const noexcept {
  value = 0;
  size_t n = slice_length(begin, end);
  if (n == 0) return false;
  unsigned address = 0, part = 0;
  int digits = 0, dots = 0;
  for (const char* p = begin; p < begin + n; ++p) {
    char c = *p;
    if (c >= '0' && c <= '9') {
      if (++digits > 3) return false;
      part = part * 10 + unsigned(c - '0');
      if (part > 255) return false;
    } else if (c == '.') {
      if (digits == 0 || ++dots > 3) return false;
      address = (address << 8) | part;
      part = 0;
      digits = 0;
    } else {
      return false;
    }
  }
  if (dots != 3 || digits == 0) return false;
  value = (address << 8) | part;
  return true;
}

int ChPair::parseInt(const int* min, const int* max) const {
  int value;
  if (!getInt(value)) fail(LCA__Invalid_integer_value);
  check_bounds(value, min, max);
  return value;
}

unsigned ChPair::parseUInt(const unsigned* min, const unsigned* max) const {
  unsigned value;
  if (!getUInt(value)) fail(LCA__Invalid_integer_value);
  check_bounds(value, min, max);
  return value;
}

int64_t ChPair::parseInt64(const int64_t* min, const int64_t* max) const {
  int64_t value;
  if (!getInt64(value)) fail(LCA__Invalid_integer_value);
  check_bounds(value, min, max);
  return value;
}

uint64_t ChPair::parseUInt64(const uint64_t* min, const uint64_t* max) const {
  uint64_t value;
  if (!getUInt64(value)) fail(LCA__Invalid_integer_value);
  check_bounds(value, min, max);
  return value;
}

double ChPair::parseDouble(const double* min, const double* max) const {
  double value;
  if (!getDouble(value)) fail(LCA__Invalid_double_value);
  check_bounds(value, min, max);
  return value;
}

unsigned ChPair::parseEnum(const PairTag* table, unsigned excluded) const {
  int value = table ? table->translate(*this, -1) : -1;
  if (value == -1 || (unsigned(value) & excluded)) fail(LCA__Invalid_enum_value);
  return unsigned(value);
}

unsigned ChPair::parseFlags(const PairTag* table, unsigned deprecated, bool strict) const {
  unsigned flags = 0;
  const char* p = begin;
  const char* e = begin + slice_length(begin, end);
  while (true) {
    while (p < e && *p == ' ') ++p;
    if (p >= e) return flags;
    const char* word = p;
    while (p < e && *p != ' ') ++p;
    ChPair key(word, p);
    int value = table ? table->translate(key, -1) : -1;
    if (value != -1) {
      flags |= unsigned(value);
      if (unsigned(value) & deprecated) fail(LCA__Deprecated_flag_s, ChPair(table->translate(value)));
    } else if (strict) {
      fail(LCA__Invalid_flag_s, key);
    }
  }
}

unsigned ChPair::parseIP() const {
  unsigned value;
  if (!getIP(value)) fail(LCA__Invalid_IP_address);
  return value;
}

int64_t ChPair::parseGMTTime() const {
  int64_t t = from_gmt_date_time_string_YYYYMMDDThhmmss_to_gmt_time_t(begin, end);
  if (t == -1) fail(LCA__Invalid_date_required_format_is, ChPair("YYYY-MM-DDThh:ss:mm"));
  return t;
}

int64_t ChPair::parseLocalTime() const {
  int64_t t = from_local_date_time_string_DDMMYYYY_hhmmss_to_gmt_time_t(begin, end);
  if (t == -1) fail(LCA__Invalid_date_required_format_is, ChPair("DD/MM/YYYY hh:mm:ss"));
  return t;
}

int64_t ChPair::parseTime() const { return contains('T') ? parseGMTTime() : parseLocalTime(); }
