// Character tables and byte-string primitives: the lowest layer of basecore.
//
// Texts are NUL-terminated, or byte ranges given as (begin, end) or (pointer, length). A null text
// pointer counts as the empty text wherever a routine says so. The routines work byte by byte; the
// UTF-8 aware ones live in <basecore/utf8.h>.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// ---- Tables (filled while the library loads; chr_tables_prepare() may be called again harmlessly) ----

extern unsigned char chr_lower_table_ascii[256];
extern unsigned char chr_upper_table_ascii[256];
// Class letter per byte: 'L' lower-case, 'U' upper-case, 'D' digit, 'W' space/tab/LF/CR, '.' other.
extern unsigned char chr_types_table_ascii[256];
extern char16_t chr_lower_table_utf16[65536];
extern char16_t chr_upper_table_utf16[65536];
extern bool chr_tables_prepare_done;

// ---- Shared constants ----

extern const char empty_string[1];
extern const char16_t empty_string16[1];
extern const std::string std_null_string;
// Shared sentinel node for red-black trees of other components: three null links
// (left, right, parent), then a byte 0 and a byte 1.
extern void* const RB_TREE_NIL_VOID;

// Fills the tables once; later calls return at once.
void chr_tables_prepare();

// ---- Comparison and equality ----

// Byte-wise (unsigned) comparison of NUL-terminated texts; null = empty. Returns -1, 0 or 1.
int strcmp0(const char* a, const char* b);
// Compares two ranges; the shorter is smaller when the common part is equal. Returns -1, 0 or 1.
int strcompare(const char* a, size_t alen, const char* b, size_t blen);
bool streq(const char* a, size_t alen, const char* b, size_t blen);
// ASCII case-insensitive comparison; the raw bytes of the first differing pair decide the order.
int strcmp_i_ascii(const char* a, const char* b);
int strcmp_i_ascii(const char* abegin, const char* aend, const char* bbegin, const char* bend);
bool streq_i_ascii(const char* a, size_t alen, const char* b, size_t blen);

// ---- Search ----

const char* strfind(const char* p, size_t len, char ch);
// Position of q in p; p + len when q is null or empty (null when p is null); null when not found.
const char* strfind(const char* p, size_t len, const char* q, size_t qlen);
const char* strfind_i_ascii(const char* begin, const char* end, char ch);
const char* strfind_i_ascii(const char* p, size_t len, const char* q, size_t qlen);
// Last occurrence of ch in [begin, end), or null.
const char* strbchr(const char* begin, const char* end, char ch);
// Just after the last '/', ':' or '\\' in the range, or begin.
const char* strfind_last_path_item(const char* begin, const char* end);
// Just after the last '.' of the last path item, or end when it has none.
const char* strfind_last_extension(const char* begin, const char* end);

// ---- Copy and concatenation (new arrays are freed with delete[]) ----

// Bounded copy that always stores a NUL at dst[size - 1]; shorter texts are NUL-padded.
void strzcpy(char* dst, size_t size, const char* src);
char* strnew(const char* src, size_t len);
char16_t* strnew16(const char16_t* src, size_t len);
// Appends len bytes of src to the owned text p of length plen (p is replaced by a new array).
void stradd(char*& p, size_t plen, const char* src, size_t len);

// ---- Case conversion in place ----

void strlw_ascii(char* begin, char* end);
void strup_ascii(char* begin, char* end);
void strlw_utf16(char16_t* first, char16_t* last);
void strup_utf16(char16_t* first, char16_t* last);

// ---- Buffer growth ----

// Capacity for a buffer that must hold n bytes or elements: 16, 256, then powers of two from a
// start value chosen by n. A negative result means the buffer cannot grow that far.
int memory_recommend(int64_t n);
