// MLDocOut: attribute values by kind and format (quoting, escaping, skipping empty values).
#include <basecore/mldocout.h>

#include <basecore/enumnames.h>
#include <basecore/ttt.h>

#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <ctime>

bool MLDocOut::skipped(bool skip, bool empty) const noexcept {
  return skip && empty && m_format != MLDocBase::HTML && m_format != MLDocBase::CSV;
}

// Raw text after the name; quoteJson: quoted in JSON too (only XML quotes the simplest form).
void MLDocOut::simpleValue(const ChPair& value, bool quoteJson) {
  switch (m_format) {
    case MLDocBase::XML:
      quoted(value);
      break;
    case MLDocBase::JSON:
      if (quoteJson)
        quoted(value);
      else
        write(value);
      break;
    case MLDocBase::YAML:
      if (quoteJson && value.empty())
        write("''", 2);
      else
        write(value);
      lineEnd();
      break;
    case MLDocBase::HTML:
      write("<td>", 4);
      write(value);
      write("</td>", 5);
      break;
    default:
      write(value);
      break;
  }
}

void MLDocOut::writeSimpleAttr(const char* name, const ChPair& value) {
  writeAttrName(name);
  simpleValue(value, true);
}

void MLDocOut::writeSimplestAttr(const char* name, const ChPair& value) {
  writeAttrName(name);
  simpleValue(value, false);
}

void MLDocOut::writeEmptyAttr(const char* name) {
  writeAttrName(name);
  switch (m_format) {
    case MLDocBase::XML:
    case MLDocBase::JSON:
      write("\"\"", 2);
      break;
    case MLDocBase::YAML:
      writeLn("''");
      break;
    case MLDocBase::HTML:
      write("<td></td>", 9);
      break;
    default:
      break;
  }
}

namespace {

// YAML needs double quotes (with escapes) for these bytes.
bool yamlNeedsEscapes(const ChPair& v) {
  for (const char* p = v.begin; p < v.end; ++p) {
    const unsigned char c = static_cast<unsigned char>(*p);
    if (c == '"' || c == '\'' || c == '-' || c == '\\' || c == ':' || c < 0x20) return true;
  }
  return false;
}

bool yamlPlainStart(char c) {
  const unsigned char u = static_cast<unsigned char>(c);
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || u >= 0x80;
}

}  // namespace

void MLDocOut::writeStrAttr(const char* name, const ChPair& value, bool skip) {
  const ChPair v = value.begin ? value : ChPair("");
  if (skipped(skip, v.empty())) return;
  writeAttrName(name);
  switch (m_format) {
    case MLDocBase::YAML:
      if (yamlNeedsEscapes(v)) {
        write('"');
        writeEscaped(v);
        write('"');
      } else if (v.empty()) {
        write("''", 2);
      } else if (v.end[-1] == ' ' || !yamlPlainStart(v.begin[0])) {
        write('\'');
        write(v);
        write('\'');
      } else {
        write(v);
      }
      lineEnd();
      break;
    case MLDocBase::HTML:
      write("<td>", 4);
      writeEscaped(v);
      write("</td>", 5);
      break;
    default:
      write('"');
      writeEscaped(v);
      write('"');
      break;
  }
}

void MLDocOut::writeStrAttr(const char* name, const char* value, bool skip) { writeStrAttr(name, ChPair(value), skip); }
void MLDocOut::writeStrAttr(const char* name, const ChArr& value, bool skip) {
  writeStrAttr(name, ChPair(value), skip);
}
void MLDocOut::writeStrAttr(const char* name, const std::string& value, bool skip) {
  writeStrAttr(name, ChPair(value), skip);
}
void MLDocOut::writeStrAttr(const char* name, const CharVector& value, bool skip) {
  writeStrAttr(name, ChPair(value), skip);
}

void MLDocOut::writeStrAttr(const char* name, const TTT& text) {
  std::string translated;
  text.translate(translated);
  if (!translated.empty()) writeStrAttr(name, ChPair(translated), false);
}

void MLDocOut::writeFormatAttr(const char* name, const char* format, ...) {
  char buffer[4096];
  va_list args;
  va_start(args, format);
  int n = vsnprintf(buffer, sizeof buffer, format, args);
  va_end(args);
  if (n < 0) n = 0;
  if (n > int(sizeof buffer) - 1) n = int(sizeof buffer) - 1;
  writeStrAttr(name, ChPair(buffer, n), false);
}

void MLDocOut::writeEnumAttr(const char* name, unsigned key, const PairTag* table) {
  if (!table) return;
  for (const PairTag* row = table; row->name; ++row) {
    if (unsigned(row->value) == key) {
      writeSimpleAttr(name, ChPair(row->name));
      return;
    }
  }
}

void MLDocOut::writeFlagsAttr(const char* name, unsigned bits, const PairTag* table) {
  std::string list;
  unsigned left = bits;
  for (const PairTag* row = table; row && row->name; ++row) {
    if (unsigned(row->value) & left) {
      if (!list.empty()) list += ' ';
      list += row->name;
      left &= ~unsigned(row->value);
    }
  }
  writeAttrName(name);
  const ChPair v(list);
  switch (m_format) {
    case MLDocBase::YAML:
      if (list.empty())
        write("''", 2);
      else
        write(v);
      lineEnd();
      break;
    case MLDocBase::HTML:
      write("<td>", 4);
      write(v);
      write("</td>", 5);
      break;
    default:
      quoted(v);
      break;
  }
}

void MLDocOut::writeIPAttr(const char* name, unsigned address, bool skip) {
  if (skipped(skip, address == 0)) return;
  char text[16];
  const int n = snprintf(text, sizeof text, "%u.%u.%u.%u", address >> 24, (address >> 16) & 0xFF, (address >> 8) & 0xFF,
                         address & 0xFF);
  writeSimpleAttr(name, ChPair(text, n));
}

void MLDocOut::writeIPPortAttr(const char* name, unsigned address, unsigned short port, bool skip) {
  if (skipped(skip, address == 0)) return;
  char text[32];
  const int n = snprintf(text, sizeof text, "%u.%u.%u.%u:%u", address >> 24, (address >> 16) & 0xFF,
                         (address >> 8) & 0xFF, address & 0xFF, unsigned(port));
  writeSimpleAttr(name, ChPair(text, n));
}

void MLDocOut::writeDateAttr(const char* name, int64_t time, bool skip) {
  if (skipped(skip, time == 0)) return;
  char text[64] = "";
  int n = 0;
  struct tm parts;
  const time_t t = time_t(time);
  if (time != 0 && time != -1 && gmtime_r(&t, &parts)) {
    n = snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d", parts.tm_year + 1900, parts.tm_mon + 1,
                 parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec);
    if (n < 0 || n >= int(sizeof text)) n = 0;
  }
  writeStrAttr(name, ChPair(text, n), false);
}

void MLDocOut::writeDateAttr(const char* name, BagTime time, bool skip) { writeDateAttr(name, time.time, skip); }

namespace {

// The text as far as it fits: vsnprintf counts what it would have written.
__attribute__((format(printf, 3, 4))) ChPair formatted(char* buffer, size_t size, const char* format, ...) {
  va_list args;
  va_start(args, format);
  const int n = vsnprintf(buffer, size, format, args);
  va_end(args);
  if (n < 0) return ChPair(buffer, 0);
  return ChPair(buffer, size_t(n) < size ? n : int(size - 1));
}

}  // namespace

void MLDocOut::writeDoubleAttr(const char* name, double value, bool skip) {
  if (skipped(skip, value == 0)) return;
  // "%f" of DBL_MAX takes 309 digits, a sign and ".000000".
  char text[512];
  writeSimplestAttr(name, formatted(text, sizeof text, "%f", value));
}

void MLDocOut::writeIntAttr(const char* name, int value, bool skip) {
  if (skipped(skip, value == 0)) return;
  char text[64];
  writeSimplestAttr(name, formatted(text, sizeof text, "%d", value));
}

void MLDocOut::writeUIntAttr(const char* name, unsigned value, bool skip) {
  if (skipped(skip, value == 0)) return;
  char text[64];
  writeSimplestAttr(name, formatted(text, sizeof text, "%u", value));
}

void MLDocOut::writeInt64Attr(const char* name, int64_t value, bool skip) {
  if (skipped(skip, value == 0)) return;
  char text[64];
  writeSimplestAttr(name, formatted(text, sizeof text, "%" PRId64, value));
}

void MLDocOut::writeUInt64Attr(const char* name, uint64_t value, bool skip) {
  if (skipped(skip, value == 0)) return;
  char text[64];
  writeSimplestAttr(name, formatted(text, sizeof text, "%" PRIu64, value));
}

void MLDocOut::writeHexAttr(const char* name, unsigned value, bool skip) {
  if (skipped(skip, value == 0)) return;
  char text[64];
  writeSimpleAttr(name, formatted(text, sizeof text, "0x%X", value));
}

void MLDocOut::writeBoolAttr(const char* name, bool value) {
  writeSimplestAttr(name, ChPair(value ? "true" : "false"));
}
