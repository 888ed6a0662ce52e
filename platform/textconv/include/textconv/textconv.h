// Code-page conversion between the text encodings the system exchanges (Windows code-page numbers).
#pragma once

#include <textconv/export.h>
#include <cstddef>
#include <cstdint>

// A converter from one code page to another. Known pages:
//   2      BMPString octets (UCS-2, two octets per character, big-endian)
//   4      UniversalString octets (UCS-4, four octets per character, big-endian)
//   866    CP866, 1200 UTF-16LE, 1251 Windows-1251, 20866 KOI8-R, 65001 UTF-8
// A converter is immutable after construction, so one object may be used from several threads.
class textconv {
public:
  TEXTCONV_API textconv(uint32_t from_codepage, uint32_t to_codepage);

  // True when both pages are known.
  bool valid() const { return from_ != nullptr && to_ != nullptr; }

  // Number of octets the conversion of the input needs (no terminator counted);
  // 0 when the input is empty, malformed in the source page, or the converter is not valid.
  TEXTCONV_API size_t get_outsize(const void* in, size_t in_len) const;

  // Converts the input into out (capacity out_size) and returns the octets written. Characters are
  // written whole: output that does not fit is cut at a character boundary. A NUL follows the result
  // when room is left (not counted). Returns 0 when the input is malformed or the converter is not valid.
  // A character the target page lacks becomes "?".
  TEXTCONV_API size_t convert_safe(const void* in, size_t in_len, void* out, size_t out_size) const;

  // As convert_safe, for text that may hold stray octets (outside data, a text cut at a byte limit): a malformed
  // sequence, also one cut short by the end of the input, becomes "?" and the conversion goes on one code unit
  // (one octet in UTF-8 and the single-octet pages) later. Returns 0 for empty input or an invalid converter.
  TEXTCONV_API size_t convert_replacing(const void* in, size_t in_len, void* out, size_t out_size) const;

  // Canonical name of a known code page ("utf-8", "windows-1251", ...); an empty text otherwise.
  TEXTCONV_API static const char* get_codepage_name(uint32_t codepage);

  // Code page of a name (case-insensitive; canonical names and common aliases) or of a decimal
  // number text naming a known page; 0 when unknown.
  TEXTCONV_API static uint32_t get_codepage_value(const char* name);

  struct page_t;  // one known code page (opaque)

private:
  const page_t* from_;
  const page_t* to_;
};
