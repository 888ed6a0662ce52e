// What each view replaces in a value. JSON: the characters a JSON string cannot hold raw; XML: markup, line ends
// and what XML 1.0 forbids; CSV: the separator and line breaks. On a terminal the remaining controls (C0 but tab
// and line feed, DEL, C1) and, in the plain views, bytes that are not UTF-8 are shown as escapes, so that text
// from the daemon cannot steer the terminal.
#include <monitor/xfmt_view.h>

#include <unistd.h>

#include <cstdio>

#include "utf8_decode.h"

namespace {

constexpr std::string_view kReplacementChar = "\xEF\xBF\xBD";  // U+FFFD

bool isC1(uint32_t cp) { return cp >= 0x80 && cp <= 0x9F; }

// prefix, the value in `digits` upper-case hexadecimal digits, suffix.
std::string hexEscape(const char* prefix, uint32_t value, int digits, const char* suffix) {
  char text[24];
  std::snprintf(text, sizeof text, "%s%0*X%s", prefix, digits, value, suffix);
  return text;
}

// The replacement of the character cp (length bytes at the value's position, 0 for a byte that is not UTF-8),
// or false when it prints as it is.
bool replacement(uint32_t cp, size_t length, unsigned char byte, int style, bool terminal, std::string& out) {
  enum { kJson, kXml, kCsv, kPlain };
  if (length == 0) {  // not UTF-8
    if (style == kJson || style == kXml) {
      out = kReplacementChar;
      return true;
    }
    if (!terminal) return false;
    out = hexEscape("\\x", byte, 2, "");
    return true;
  }
  switch (style) {
    case kJson:
      switch (cp) {
        case '\\':
          out = "\\\\";
          return true;
        case '"':
          out = "\\\"";
          return true;
        case '\n':
          out = "\\n";
          return true;
        case '\t':
          out = "\\t";
          return true;
        default:
          break;
      }
      if (cp < 0x20 || (terminal && (cp == 0x7F || isC1(cp)))) {
        out = hexEscape("\\u", cp, 4, "");
        return true;
      }
      return false;
    case kXml:
      switch (cp) {
        case '<':
          out = "&lt;";
          return true;
        case '>':
          out = "&gt;";
          return true;
        case '&':
          out = "&amp;";
          return true;
        case '\n':
          out = "&#x0A;";
          return true;
        case '\r':
          out = "&#x0D;";
          return true;  // a parser would turn a raw one into a line feed
        case '\t':
          return false;
        default:
          break;
      }
      if (cp < 0x20 || cp == 0xFFFE || cp == 0xFFFF) {
        out = kReplacementChar;
        return true;
      }
      if (terminal && (cp == 0x7F || isC1(cp))) {
        out = hexEscape("&#x", cp, 2, ";");
        return true;
      }
      return false;
    case kCsv:
      switch (cp) {
        case ';':
          out = ",";
          return true;
        case '\t':
        case '\n':
        case '\r':
          out = " ";
          return true;
        default:
          break;
      }
      [[fallthrough]];
    default:
      if (!terminal || cp == '\t' || cp == '\n') return false;
      if (cp < 0x20 || cp == 0x7F) {
        out = hexEscape("\\x", cp, 2, "");
        return true;
      }
      if (isC1(cp)) {
        out = hexEscape("\\u", cp, 4, "");
        return true;
      }
      return false;
  }
}

}  // namespace

namespace {

// The value, or its escaped copy in `scratch` when it holds anything to replace.
std::string_view escapeInto(std::string_view value, int style, bool terminal, std::string& scratch) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(value.data());
  std::string replaced;
  bool copying = false;
  for (size_t i = 0; i < value.size();) {
    uint32_t cp = 0;
    const size_t length = mon_utf8_decode(bytes + i, value.size() - i, &cp);
    const size_t step = length == 0 ? 1 : length;
    if (replacement(cp, length, bytes[i], style, terminal, replaced)) {
      if (!copying) {
        scratch.assign(value.data(), i);
        copying = true;
      }
      scratch += replaced;
    } else if (copying) {
      scratch.append(value.data() + i, step);
    }
    i += step;
  }
  return copying ? std::string_view(scratch) : value;
}

}  // namespace

std::string_view ConsoleXfmtView::escape(std::string_view value, Escape style) {
  return escapeInto(value, static_cast<int>(style), terminal_, scratch_);
}

std::string mon_console_text(std::string_view value) {
  constexpr int kPlainStyle = 3;  // the plain views' rules (Escape::Plain)
  std::string scratch;
  return std::string(escapeInto(value, kPlainStyle, isatty(STDOUT_FILENO) == 1, scratch));
}
