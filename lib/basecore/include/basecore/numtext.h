// Number, date and time text conversion. Readers report success by their result (or -1 for the time
// readers), write their output only on success (except where noted) and never throw.
#pragma once

#include <basecore/export.h>
#include <cstddef>
#include <cstdint>

// ---- Readers of whole NUL-terminated texts (null or empty fails) ----

// Base 10, or base 16 after a leading "0x"; the whole text must be consumed and fit 32 bits.
BASECORE_API bool strtoint(const char* text, int* value);
bool strtouint(const char* text, unsigned* value);
// Base 10 only.
bool strtoint64(const char* text, int64_t* value);
bool strtouint64(const char* text, uint64_t* value);
// Hexadecimal digits up to the NUL or an 'H' (optional leading "0x"); stores the value (0 without
// digits) on reaching the end even when no digit was read.
bool strtohex(const char* text, unsigned* value);
// Binary digits up to the NUL or a 'B'; stores like strtohex.
bool strtobin(const char* text, unsigned* value);
// Decimal floating point in the "C" numeric locale.
bool strtodouble(const char* text, double* value);
// Sets the C library's numeric locale to "C" once per process.
void strtodouble_init();

// ---- Readers of byte ranges (null begin or end before begin fails) ----

// Optional "0x", optional trailing 'H', then 1 to 8 hex digits; an empty remainder stores 0 and fails.
bool strtohex(const char* begin, const char* end, unsigned* value);
// Decimal with an optional sign (magnitude at most 2147483647), or hexadecimal by "0x" or a
// trailing 'H' (stored as the bit pattern).
bool strtoint(const char* begin, const char* end, int* value);
bool strtouint(const char* begin, const char* end, unsigned* value);
bool strtoint64(const char* begin, const char* end, int64_t* value);
bool strtouint64(const char* begin, const char* end, uint64_t* value);
// 1 to 49 bytes, read like the text form.
bool strtodouble(const char* begin, const char* end, double* value);

// ---- Byte strings ----

// Clears len bytes of buffer, then stores one byte per pair of hex digits until a non-digit.
void str2bin(const char* hex, void* buffer, size_t len);
// Writes 2 * len upper-case hex digits (no NUL).
void bin2str(const void* buffer, size_t len, char* out);

// ---- Date and time (t: seconds since 1970-01-01 00:00:00 UTC) ----

// "YYYY-MM-DDThh:mm:ss" in UTC into out (at least 20 bytes); the empty text when t cannot be shown.
void from_gmt_time_t_to_gmt_date_time_string_YYYYMMDDThhmmss(int64_t t, char* out);
// "DD/MM/YYYY h:mm:ss" in local time into out (at least 20 bytes); the empty text on failure.
void from_gmt_time_t_to_local_date_time_string_DDMMYYYY_hhmmss(int64_t t, char* out);
// The locale's date ("%x") or date and time ("%x %X") in UTF-8, never passing outsize bytes.
bool sprintf_date(int64_t t, char* out, size_t outsize);
bool sprintf_date_time(int64_t t, char* out, size_t outsize);

// Read a date with optional time; -1 on any failure.
int64_t from_gmt_date_time_string_YYYYMMDDThhmmss_to_gmt_time_t(const char* begin, const char* end);
int64_t from_local_date_time_string_DDMMYYYY_hhmmss_to_gmt_time_t(const char* begin, const char* end);
