// Date and time texts: GMT and local writers and readers, and the locale's date formats.
#include <basecore/numtext.h>

#include <basecore/utf8.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <cwchar>

namespace {

constexpr int64_t kBadTime = -1;

bool is_separator(char c) { return c == ' ' || c == '-' || c == '.' || c == '/' || c == ':' || c == 'T'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The writers' texts have four-digit years; a year outside 0..9999 cannot be shown in them
// (and would overrun the 20-byte output).
bool breakdown(int64_t t, bool local, struct tm* tm) {
  if (t == -1) return false;
  time_t tt = static_cast<time_t>(t);
  if (!(local ? localtime_r(&tt, tm) : gmtime_r(&tt, tm))) return false;
  return tm->tm_year >= -1900 && tm->tm_year <= 9999 - 1900;
}

// Reads a date field: digits up to one separator (consumed) or the end of the range.
bool read_date_field(const char*& p, const char* end, int max_digits, int lo, int hi, int* out) {
  int value = 0, digits = 0;
  for (; p < end && !is_separator(*p); ++p) {
    if (!is_digit(*p) || ++digits > max_digits) return false;
    value = value * 10 + (*p - '0');
  }
  if (digits == 0) return false;
  if (p < end) ++p;
  if (value < lo || value > hi) return false;
  *out = value;
  return true;
}

// Reads a time field: up to two digits (a third only as the last byte of the range), then a
// separator or the end. ended_at_separator tells whether a separator closed it.
bool read_time_field(const char*& p, const char* end, int hi, int* out, bool* ended_at_separator) {
  int value = 0, digits = 0;
  for (; p < end && !is_separator(*p); ++p) {
    if (!is_digit(*p)) return false;
    ++digits;
    if (digits > 3 || (digits == 3 && p + 1 != end)) return false;
    value = value * 10 + (*p - '0');
  }
  if (digits == 0) return false;
  *ended_at_separator = p < end;
  if (p < end) ++p;
  if (value > hi) return false;
  *out = value;
  return true;
}

bool read_date_time(const char* begin, const char* end, bool day_first, struct tm* tm) {
  if (!begin || end < begin) return false;
  const char* p = begin;
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  bool ok = day_first ? read_date_field(p, end, 3, 1, 31, &day) && read_date_field(p, end, 3, 1, 12, &month) &&
                            read_date_field(p, end, 5, 1900, 2999, &year)
                      : read_date_field(p, end, 5, 1900, 2999, &year) && read_date_field(p, end, 3, 1, 12, &month) &&
                            read_date_field(p, end, 3, 1, 31, &day);
  if (!ok) return false;
  bool sep = false;
  if (p < end && !read_time_field(p, end, 23, &hour, &sep)) return false;
  if (p < end && !read_time_field(p, end, 59, &minute, &sep)) return false;
  // After the seconds the rest of the range is ignored, but only behind a separator.
  if (p < end && !read_time_field(p, end, 59, &second, &sep)) return false;
  *tm = {};
  tm->tm_year = year - 1900;
  tm->tm_mon = month - 1;
  tm->tm_mday = day;
  tm->tm_hour = hour;
  tm->tm_min = minute;
  tm->tm_sec = second;
  return true;
}

// The broken-down fields are in range, so the text has at most 19 characters.
void copy_text(const char* text, char* out) {
  size_t len = std::strlen(text);
  if (len > 19) len = 0;
  std::memcpy(out, text, len);
  out[len] = 0;
}

size_t encode_wide(const wchar_t* text, char* out, size_t outsize) {
  char* p = out;
  char* end = out + outsize;
  for (const wchar_t* s = text;; ++s) {
    // The locale's texts are BMP characters; anything beyond would not fit a 16-bit unit.
    char16_t unit = static_cast<unsigned>(*s) <= 0xFFFF ? static_cast<char16_t>(*s) : u'?';
    p = putch_utf8(unit, p, end);
    if (!*s || p >= end) break;
  }
  return static_cast<size_t>(p - out);
}

bool sprintf_local(int64_t t, char* out, size_t outsize, const wchar_t* format) {
  auto write_empty = [&] {
    if (out && outsize) *out = 0;
  };
  if (t == 0) {
    write_empty();
    return true;
  }
  struct tm tm;
  time_t tt = static_cast<time_t>(t);
  if (!localtime_r(&tt, &tm)) {
    write_empty();
    return false;
  }
  wchar_t text[100];
  if (wcsftime(text, 100, format, &tm) == 0) {
    write_empty();
    return false;
  }
  if (out) encode_wide(text, out, outsize);
  return true;
}

}  // namespace

void from_gmt_time_t_to_gmt_date_time_string_YYYYMMDDThhmmss(int64_t t, char* out) {
  struct tm tm;
  if (!breakdown(t, false, &tm)) {
    *out = 0;
    return;
  }
  char text[64];
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec);
  copy_text(text, out);
}

void from_gmt_time_t_to_local_date_time_string_DDMMYYYY_hhmmss(int64_t t, char* out) {
  struct tm tm;
  if (!breakdown(t, true, &tm)) {
    *out = 0;
    return;
  }
  char text[64];
  std::snprintf(text, sizeof text, "%02d/%02d/%04d %d:%02d:%02d", tm.tm_mday, tm.tm_mon + 1, tm.tm_year + 1900,
                tm.tm_hour, tm.tm_min, tm.tm_sec);
  copy_text(text, out);
}

bool sprintf_date(int64_t t, char* out, size_t outsize) { return sprintf_local(t, out, outsize, L"%x"); }

bool sprintf_date_time(int64_t t, char* out, size_t outsize) { return sprintf_local(t, out, outsize, L"%x %X"); }

int64_t from_gmt_date_time_string_YYYYMMDDThhmmss_to_gmt_time_t(const char* begin, const char* end) {
  struct tm tm;
  if (!read_date_time(begin, end, false, &tm)) return kBadTime;
  return static_cast<int64_t>(timegm(&tm));
}

int64_t from_local_date_time_string_DDMMYYYY_hhmmss_to_gmt_time_t(const char* begin, const char* end) {
  struct tm tm;
  if (!read_date_time(begin, end, true, &tm)) return kBadTime;
  // Let the zone rules decide whether daylight saving applies: the writer breaks times down
  // with it, so a fixed "standard time" would read summer times back an hour off.
  tm.tm_isdst = -1;
  return static_cast<int64_t>(mktime(&tm));
}
