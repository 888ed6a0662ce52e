// Case-insensitive text tests of the filtering rules and the lookup of named etalon values.
#include <monitor/filter_operations.h>

#include <strings.h>

#include <cctype>
#include <cstring>

namespace {

// A Russian letter as its two UTF-8 bytes (first byte high), folded to the capital; Ё and ё fold to Е. Zero for
// any pair that is no Russian letter.
unsigned foldRussian(unsigned pair) {
  if (pair >= 0xD090 && pair <= 0xD0AF) return pair;         // А..Я
  if (pair >= 0xD0B0 && pair <= 0xD0BF) return pair - 0x20;  // а..п
  if (pair >= 0xD180 && pair <= 0xD18F) return pair - 0xE0;  // р..я
  if (pair == 0xD081 || pair == 0xD191) return 0xD095;       // Ё, ё
  return 0;
}

// The two bytes at p; the second may be the terminator.
unsigned pairAt(const unsigned char* p) { return p[0] ? (static_cast<unsigned>(p[0]) << 8) | p[1] : 0; }

}  // namespace

bool mon_text_starts_with_ci(const char* text, const char* pattern) {
  auto t = reinterpret_cast<const unsigned char*>(text);
  auto p = reinterpret_cast<const unsigned char*>(pattern);
  if (*p == 0) return true;
  // Whether a position holds a Russian letter is decided by the text; the pattern must hold the same letter.
  while (*t) {
    const unsigned letter = foldRussian(pairAt(t));
    if (letter) {
      if (foldRussian(pairAt(p)) != letter) return false;
      t += 2;
      p += 2;
    } else {
      if (std::toupper(*t) != std::toupper(*p)) return false;
      ++t;
      ++p;
    }
    if (*p == 0) return true;
  }
  return false;
}

bool mon_text_contains_ci(const char* value, const char* etalon) {
  const size_t valueLength = std::strlen(value);
  const size_t etalonLength = std::strlen(etalon);
  if (valueLength == 0) return etalonLength == 0;
  if (valueLength < etalonLength) return false;
  for (size_t at = 0; at <= valueLength - etalonLength; ++at) {
    if (mon_text_starts_with_ci(value + at, etalon)) return true;
  }
  return false;
}

namespace MON {

const EtalonValueDescr* OperationsSet::findValue(const char* text) const {
  for (const EtalonValueDescr& v : values) {
    if (strcasecmp(text, v.keyword.c_str()) == 0 || mon_text_starts_with_ci(text, v.displayText.c_str())) return &v;
  }
  return nullptr;
}

}  // namespace MON
