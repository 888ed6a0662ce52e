// MLDoc values: escape decoding and typed getters over the slices the reader hands out.
#include <basecore/mldoc.h>

#include <basecore/charr.h>
#include <basecore/chpair.h>
#include <basecore/enumnames.h>
#include <basecore/numtext.h>
#include <basecore/ttt.h>

#include <cstring>
#include <vector>

namespace {

[[noreturn]] void failValue(int id) { throw TTT(LOCDICT_BASECORE, id); }

struct Entity {
  const char* text;
  int length;
  char byte;
};

const Entity kEntities[] = {
    {"&amp;", 5, '&'}, {"&apos;", 6, '\''}, {"&quot;", 6, '"'}, {"&lt;", 4, '<'}, {"&gt;", 4, '>'}};

}  // namespace

int MLDoc::convertEscape(const ChPair& text, char* out) const {
  const char* p = text.begin;
  const char* e = text.end;
  if (!p) return 0;
  char* w = out;
  const bool entities = m_format == XML || m_format == HTML;
  while (p < e) {
    const char c = *p;
    if (entities && c == '&') {
      const Entity* found = nullptr;
      for (const Entity& entity : kEntities) {
        if (e - p >= entity.length && !memcmp(p, entity.text, size_t(entity.length))) {
          found = &entity;
          break;
        }
      }
      if (!found) failValue(LCA__Unsupported_escape_sequence);
      *w++ = found->byte;
      p += found->length;
    } else if (!entities && c == '\\') {
      if (p + 1 >= e) failValue(LCA__Unsupported_escape_sequence);
      switch (p[1]) {
        case 'b':
          *w++ = '\b';
          break;
        case 't':
          *w++ = '\t';
          break;
        case 'n':
          *w++ = '\n';
          break;
        case 'f':
          *w++ = '\f';
          break;
        case 'r':
          *w++ = '\r';
          break;
        case '"':
          *w++ = '"';
          break;
        case '\\':
          *w++ = '\\';
          break;
        default:
          failValue(LCA__Unsupported_escape_sequence);
      }
      p += 2;
    } else {
      *w++ = c;
      ++p;
    }
  }
  return int(w - out);
}

void MLDoc::convertEscape(const ChPair& text, std::string& out) const {
  out.assign(size_t(text.begin ? text.len() : 0), '\0');
  out.resize(size_t(convertEscape(text, out.data())));
}

void MLDoc::convertEscape(const ChPair& text, CharVector& out) const {
  std::string decoded;
  convertEscape(text, decoded);
  out.assign(decoded.data(), decoded.size());
}

void MLDoc::convertEscape(const ChPair& text, ChArr& out) const {
  std::string decoded;
  convertEscape(text, decoded);
  out = decoded;
}

void MLDoc::convertEscape(const ChPair& text, TTT& out) const {
  std::string decoded;
  convertEscape(text, decoded);
  out = decoded;
}

void MLDoc::getString(const ChPair& text, char* buffer, size_t size) {
  const size_t n = text.begin ? size_t(text.len()) : 0;
  if (n >= size) failValue(LCA__Too_long_string);
  if (n) memcpy(buffer, text.begin, n);
  buffer[n] = 0;
}

int MLDoc::getInt32(const ChPair& text) {
  int value;
  if (!text.begin || !strtoint(text.begin, text.end, &value)) failValue(LCA__Invalid_integer_value);
  return value;
}

int MLDoc::getInt32(const ChPair& text, int min, int max) { return text.parseInt(&min, &max); }
unsigned MLDoc::getUInt32(const ChPair& text) { return text.parseUInt(); }
unsigned MLDoc::getUInt32(const ChPair& text, unsigned min, unsigned max) { return text.parseUInt(&min, &max); }
int64_t MLDoc::getInt64(const ChPair& text) { return text.parseInt64(); }
int64_t MLDoc::getInt64(const ChPair& text, int64_t min, int64_t max) { return text.parseInt64(&min, &max); }
uint64_t MLDoc::getUInt64(const ChPair& text) { return text.parseUInt64(); }
uint64_t MLDoc::getUInt64(const ChPair& text, uint64_t min, uint64_t max) { return text.parseUInt64(&min, &max); }

double MLDoc::getDouble(const ChPair& text) {
  double value;
  if (!text.begin || !strtodouble(text.begin, text.end, &value)) failValue(LCA__Invalid_double_value);
  return value;
}

double MLDoc::getDouble(const ChPair& text, double min, double max) { return text.parseDouble(&min, &max); }
unsigned MLDoc::getIP(const ChPair& text) { return text.parseIP(); }
int64_t MLDoc::getGMTTime(const ChPair& text) { return text.parseGMTTime(); }
int64_t MLDoc::getLocalTime(const ChPair& text) { return text.parseLocalTime(); }

int64_t MLDoc::getTime(const ChPair& text) { return text.contains('T') ? text.parseGMTTime() : text.parseLocalTime(); }

unsigned MLDoc::getEnum(const ChPair& text, const PairTag* table) { return text.parseEnum(table, 0); }

unsigned MLDoc::getFlags(const ChPair& text, const PairTag* table, int deprecated, bool strict) {
  return text.parseFlags(table, unsigned(deprecated), strict);
}

unsigned MLDoc::getCountOrInfinity(const ChPair& text) { return unsigned(uint64_t(text.parseInt64()) & 0xFFFFFFFFu); }
