// MLDocOut: framing, items and attribute names for the five output formats.
#include <basecore/mldocout.h>

#include <basecore/ttt.h>

#include <cstdarg>
#include <cstdio>

namespace {

[[noreturn]] void failUse(int id) { throw TTT(LOCDICT_BASECORE, id); }

const char* xmlEscape(unsigned char byte, int& length) {
  switch (byte) {
    case '"':
      length = 6;
      return "&quot;";
    case '&':
      length = 5;
      return "&amp;";
    case '\'':
      length = 6;
      return "&apos;";
    case '<':
      length = 4;
      return "&lt;";
    case '>':
      length = 4;
      return "&gt;";
    default:
      return nullptr;
  }
}

const char* backslashEscape(unsigned char byte, int& length) {
  length = 2;
  switch (byte) {
    case '"':
      return "\\\"";
    case '\b':
      return "\\b";
    case '\t':
      return "\\t";
    case '\n':
      return "\\n";
    case '\f':
      return "\\f";
    case '\r':
      return "\\r";
    case '\\':
      return "\\\\";
    default:
      return nullptr;
  }
}

}  // namespace

MLDocOut::MLDocOut(MLDocBase::Format format) { setFormat(format); }

void MLDocOut::setFormat(MLDocBase::Format format) {
  m_format = format;
  m_tabSize = format == MLDocBase::XML ? 0 : 2;
  m_escape = (format == MLDocBase::XML || format == MLDocBase::HTML) ? xmlEscape : backslashEscape;
}

void MLDocOut::setCompactMode(bool on) noexcept {
  if (on)
    m_flags |= COMPACT;
  else
    m_flags &= ~COMPACT;
}

int MLDocOut::pushCompactMode() noexcept {
  const int previous = (m_flags & COMPACT) ? 1 : 0;
  m_flags |= COMPACT;
  return previous;
}

void MLDocOut::popCompactMode(int previous) noexcept { setCompactMode(previous != 0); }

// ---- raw output ----

void MLDocOut::write(const char* data, int length) {
  if (m_writer && data && length > 0) m_writer->write_doc(data, length);
}

void MLDocOut::writeLn(const char* text) {
  if (text) write(text, int(strlen(text)));
  lineEnd();
}

void MLDocOut::writef(const char* format, ...) {
  char buffer[4096];
  va_list args;
  va_start(args, format);
  int n = vsnprintf(buffer, sizeof buffer, format, args);
  va_end(args);
  if (n > int(sizeof buffer) - 1) n = int(sizeof buffer) - 1;
  if (n > 0) write(buffer, n);
}

void MLDocOut::writeChars(int n, char c) {
  if (n <= 0) return;
  if (int(m_indentBuffer.size()) < n || m_indentBuffer[0] != c) m_indentBuffer.assign(size_t(n), c);
  write(m_indentBuffer.data(), n);
}

void MLDocOut::writeIndent() {
  if (m_tabSize > 0)
    writeChars(m_tabSize * m_indent, ' ');
  else
    writeChars(m_indent, '\t');
}

void MLDocOut::writeEscaped(const ChPair& text) {
  ChArr escaped;
  escapeString(m_escape, text, escaped);
  if (!escaped.empty()) write(escaped.asCharPtr(), escaped.len());
}

// ---- escaping ----

void MLDocOut::escapeString(EscapeFunction escape, const ChPair& text, ChArr& out) {
  out.del();
  if (!text.begin) return;
  size_t total = 0;
  int n;
  for (const char* p = text.begin; p < text.end; ++p)
    total += escape(static_cast<unsigned char>(*p), n) ? size_t(n) : 1;
  if (total == 0) return;
  std::string result;
  result.reserve(total);
  for (const char* p = text.begin; p < text.end; ++p) {
    if (const char* r = escape(static_cast<unsigned char>(*p), n))
      result.append(r, size_t(n));
    else
      result += *p;
  }
  out = ChArr(result.data(), result.data() + result.size());
}

void MLDocOut::escapeString(EscapeFunction escape, const ChPair& text, Bag& out) {
  if (!text.begin) return;
  int n;
  for (const char* p = text.begin; p < text.end; ++p) {
    if (const char* r = escape(static_cast<unsigned char>(*p), n))
      out.putData(r, n);
    else
      out.putData(p, 1);
  }
}

void MLDocOut::escapeStringXMLHTML(const ChPair& text, ChArr& out) { escapeString(xmlEscape, text, out); }
void MLDocOut::escapeStringXMLHTML(const ChPair& text, Bag& out) { escapeString(xmlEscape, text, out); }
void MLDocOut::escapeStringJSONYAML(const ChPair& text, ChArr& out) { escapeString(backslashEscape, text, out); }
void MLDocOut::escapeStringJSONYAML(const ChPair& text, Bag& out) { escapeString(backslashEscape, text, out); }

// ---- framing ----

void MLDocOut::begin(Writer& writer) {
  m_writer = &writer;
  switch (m_format) {
    case MLDocBase::XML:
      writeLn("<?xml version= \"1.0\" encoding=\"utf-8\"?>");
      break;
    case MLDocBase::JSON:
      write('{');
      if (!(m_flags & COMPACT)) lineEnd();
      m_indent = 1;
      break;
    case MLDocBase::YAML:
      writeLn("---");
      break;
    default:
      break;
  }
}

void MLDocOut::end() {
  if (m_depth > 0) failUse(LCA__Not_enough_closing_tags);
  if (m_format == MLDocBase::JSON) {
    if (!m_pendingList.isNull()) lineEnd();
    writeLn("}");
    --m_indent;
  }
  if (m_indent >= 1) failUse(LCA__Bad_indent);
  if (m_writer) m_writer->end_doc();
}

// ---- items ----

void MLDocOut::beginItem(const char* name) {
  if (!name || !*name) failUse(LCA__Empty_token_name);
  const ChPair itemName(name);
  switch (m_format) {
    case MLDocBase::XML:
      if (m_flags & CONTENT) failUse(LCA__Attempt_start_nested_token);
      if (m_flags & TAG_OPEN) {
        write('>');
        lineEnd();
      }
      writeIndent();
      write('<');
      write(itemName);
      m_flags |= TAG_OPEN;
      ++m_indent;
      break;
    case MLDocBase::JSON:
      if (m_depth == 0) {
        // Top-level items after the first are separated by commas, so the output stays JSON.
        if (m_flags & WRITTEN) {
          write(',');
          lineEnd();
        }
        if (m_flags & COMPACT)
          writeChars(m_tabSize - 1, ' ');
        else
          writeIndent();
        quoted(itemName);
        write(": ", 2);
      } else {
        if (m_pendingList.isNull()) {
          if (m_flags & WRITTEN) write(',');
          if ((m_flags & COMPACT) && !(m_flags & WRITTEN)) {
            writeChars(m_tabSize - 1, ' ');
          } else {
            lineEnd();
            writeIndent();
          }
          quoted(itemName);
          writeLn(": [");
          ++m_indent;
        } else if (m_pendingList == itemName) {
          if (m_flags & WRITTEN) write(',');
          lineEnd();
        } else {
          lineEnd();
          --m_indent;
          writeIndent();
          writeLn("],");
          writeIndent();
          quoted(itemName);
          writeLn(": [");
          ++m_indent;
        }
        writeIndent();
      }
      write('{');
      ++m_indent;
      m_pendingList.clear();
      m_flags &= ~WRITTEN;
      break;
    case MLDocBase::YAML:
      if (m_depth == 0) {
        write(itemName);
        writeLn(":");
      } else if (m_pendingList.isNull()) {
        if (m_flags & WRITTEN) {
          writeIndent();
        } else {
          writeChars(m_tabSize * m_indent - 2, ' ');
          write("- ", 2);
        }
        write(itemName);
        writeLn(":");
      } else if (m_pendingList != itemName) {
        writeIndent();
        write(itemName);
        writeLn(":");
      }
      m_pendingList.clear();
      m_flags &= ~WRITTEN;
      ++m_indent;
      break;
    case MLDocBase::HTML:
      write("<tr>", 4);
      break;
    default:
      break;
  }
  m_flags |= ATTRIBUTES;
  ++m_depth;
}

void MLDocOut::beginItemContent() {
  if (m_format != MLDocBase::XML) failUse(LCA__Cannot_write_content_for_non);
  if (m_flags & TAG_OPEN) write('>');
  m_flags &= ~(TAG_OPEN | ATTRIBUTES);
  m_flags |= CONTENT;
}

void MLDocOut::endItem(const char* name) {
  if (!name || !*name) failUse(LCA__Empty_token_name);
  --m_depth;
  const ChPair itemName(name);
  switch (m_format) {
    case MLDocBase::XML:
      --m_indent;
      if (m_flags & TAG_OPEN) {
        m_flags &= ~TAG_OPEN;
        if (!(m_flags & COMPACT)) {
          lineEnd();
          writeIndent();
        }
        writeLn("/>");
      } else {
        if (!(m_flags & CONTENT)) writeIndent();
        m_flags &= ~CONTENT;
        write("</", 2);
        write(itemName);
        writeLn(">");
      }
      m_flags &= ~ATTRIBUTES;
      break;
    case MLDocBase::JSON:
      --m_indent;
      if (!m_pendingList.isNull()) {
        lineEnd();
        writeIndent();
        writeLn("]");
        --m_indent;
        writeIndent();
      } else if (m_flags & COMPACT) {
        writeChars(m_tabSize - 1, ' ');
      } else {
        lineEnd();
        writeIndent();
      }
      write('}');
      m_pendingList = itemName;
      m_flags |= WRITTEN;
      m_flags &= ~ATTRIBUTES;
      break;
    case MLDocBase::YAML:
      --m_indent;
      m_pendingList = itemName;
      m_flags |= WRITTEN;
      m_flags &= ~ATTRIBUTES;
      break;
    case MLDocBase::HTML:
      write("</tr>\r\n", 7);
      m_flags &= ~ATTRIBUTES;
      break;
    default:
      write("\r\n", 2);
      m_flags &= ~(WRITTEN | ATTRIBUTES);
      break;
  }
}

// ---- attribute names ----

void MLDocOut::writeAttrName(const char* name) {
  if (!(m_flags & ATTRIBUTES)) failUse(LCA__Could_not_write_attribute);
  const ChPair attrName(name ? name : "");
  switch (m_format) {
    case MLDocBase::XML:
      if (m_flags & COMPACT) {
        write(' ');
      } else {
        lineEnd();
        writeIndent();
      }
      write(attrName);
      write('=');
      break;
    case MLDocBase::JSON: {
      const bool after = (m_flags & WRITTEN) != 0;
      if (after) write(',');
      if (m_flags & COMPACT) {
        if (after)
          write(' ');
        else
          writeChars(m_tabSize - 1, ' ');
      } else {
        lineEnd();
        writeIndent();
      }
      m_flags |= WRITTEN;
      quoted(attrName);
      write(": ", 2);
      break;
    }
    case MLDocBase::YAML:
      if (m_flags & WRITTEN) {
        writeIndent();
      } else {
        writeChars(m_tabSize * m_indent - 2, ' ');
        write("- ", 2);
        m_flags |= WRITTEN;
      }
      write(attrName);
      write(": ", 2);
      break;
    case MLDocBase::CSV:
      if (m_flags & WRITTEN)
        write(',');
      else
        m_flags |= WRITTEN;
      break;
    default:
      break;
  }
}

void MLDocOut::quoted(const ChPair& text) {
  write('"');
  write(text);
  write('"');
}

MLDocOut::FileWriter::FileWriter(const char* path) : UTF8File(true) { open(path, UTF8File::WRITE); }

MLDocOut::FileWriter::~FileWriter() { clear(); }

void MLDocOut::FileWriter::write_doc(const char* data, int length) { UTF8File::write(data, length); }

void MLDocOut::FileWriter::end_doc() {
  if (!flush() && isOpened()) erro(LOCDICT_BASECORE, LCA__Could_not_flush_file, nullptr, 0);
  close();
}
