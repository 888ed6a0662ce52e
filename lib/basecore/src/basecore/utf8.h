// UTF-8 routines: counting, walking, conversion to and from UTF-16, case-insensitive comparison and
// search, and console output.
//
// The UTF-16 side holds one 16-bit unit per encoded UTF-8 sequence (1 to 3 bytes per unit); a
// four-byte sequence decodes to the low 16 bits of its code point. Texts that must keep characters
// outside the Basic Multilingual Plane (paths, user names) stay in UTF-8 and never go through here.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdio>

class StringVector;

// ---- Counting and walking ----

// Characters (bytes that are not continuation bytes) of a UTF-8 text; 0 for null.
size_t strlen_utf8(const char* text);
size_t strlen_utf8(const char* begin, const char* end);
// UTF-8 bytes needed for a UTF-16 text; 0 for null.
size_t strlen_utf8(const char16_t* wtext);
size_t strlen_utf8(const char16_t* first, const char16_t* last);

// Position of the first ill-formed byte among len bytes, or null when they are well formed.
const char* strchk_utf8(const char* p, size_t len);
// Start of the next character after p, or end.
const char* chrpass_utf8(const char* p, const char* end);
// Start of the character before p, or begin.
const char* chrback_utf8(const char* begin, const char* p);
// Decodes one character at p into unit; at p == end the unit is 0xFFFF and p is returned.
const char* getch_utf8(char16_t& unit, const char* p, const char* end);
// Encodes one unit at out, never writing at or past end; returns the position after it.
char* putch_utf8(char16_t unit, char* out, char* end);

// ---- Conversion ----

// Encode / decode while output room remains; no terminator is written.
void utf16_to_utf8(const char16_t* first, const char16_t* last, char* out, char* outend);
void utf8_to_utf16(const char* p, const char* end, char16_t* first, char16_t* last);
// New NUL-terminated texts (freed with delete[]); null input gives null.
char* strnew(const char16_t* first, const char16_t* last);
char16_t* strnew16(const char* p, const char* end);

// ---- Case and comparison ----

void strup_utf8(char* p, char* end);
void strlw_utf8(char* p, char* end);
int strcmp_i_utf8(const char* abegin, const char* aend, const char* bbegin, const char* bend);
// Case-insensitive search of [nbegin, nend) in [hbegin, hend): position, hend for an empty needle,
// null when absent.
const char* strfind_i_utf8(const char* hbegin, const char* hend, const char* nbegin, const char* nend);

// ---- Console output and arguments ----

void utf8printf_s(FILE* stream, const char* text);
void utf8printf_s(FILE* stream, const char* begin, const char* end);
void utf8printf_va(FILE* stream, const char* format, va_list args) __attribute__((format(printf, 2, 0)));
void utf8printf(const char* format, ...) __attribute__((format(printf, 1, 2)));
void utf8printf(FILE* stream, const char* format, ...) __attribute__((format(printf, 2, 3)));

// Replaces the contents of list with the UTF-8 form of each argv entry (up to its null entry) and
// returns the list's array of items.
char** utf8args(int argc, char** argv, StringVector& list);
