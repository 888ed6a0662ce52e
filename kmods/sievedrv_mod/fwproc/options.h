#pragma once
// A procedure's option text (the part of the filter's procedure item between "<" and ">"): the split into named
// values and the small number readers the procedures use on them. Values are not copied: each is a pointer to its
// first character inside the option text, and every reader stops at the first character it cannot use.
#include <cstddef>
#include <cstdint>

namespace sievedrv_mod {

// One row of a procedure's option table: the name to look for and, after the split, where its value starts (null
// when the option was not given).
struct fwproc_option {
  const char* name;
  const char* value = nullptr;
};

// Where the split reports a name that no row knows ("unknown option: %s\n", level 2); an unknown option is not an
// error. A null sink drops the report.
struct fwproc_option_sink {
  void (*unknown)(void* ctx, const char* name, size_t len) = nullptr;
  void* ctx = nullptr;
};

// Splits the text at *pos into the table's values. Null on success (*pos unchanged), else an error text with *pos
// set to the place of the error.
const char* fwproc_parse_options(const fwproc_option_sink* sink, const char** pos, fwproc_option* table, size_t rows);

// Decimal readers: digits 0 to 9 only, no sign. Each returns the position after what it took, or null. A digit
// after the last one taken is left for the caller.
const char* fwproc_parse_u8(const char* s, uint8_t* out);     // 1 to 3 digits, at most 255
const char* fwproc_parse_port(const char* s, uint16_t* out);  // 1 to 5 digits, at most 65535
const char* fwproc_parse_u32(const char* s, uint32_t* out);   // 1 to 10 digits, at most 4294967295
// a.b.c.d, each part as fwproc_parse_u8; the result in host order a<<24 | b<<16 | c<<8 | d.
const char* fwproc_parse_ipv4(const char* s, uint32_t* out);

// The closing double quote after `s` (the character after an opening quote); a backslash takes the next character
// whatever it is. Null when the text ends first.
const char* fwproc_quoted_end(const char* s);
// The first space or NUL after the value's first character.
const char* fwproc_token_end(const char* s);

}  // namespace sievedrv_mod
