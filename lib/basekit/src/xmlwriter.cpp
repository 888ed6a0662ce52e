// Element output: TAB indentation by level, escaped attribute values and bodies.
#include <basekit/xmldeclaration.h>

#include <cstring>
#include <ostream>
#include <sstream>
#include <string_view>

namespace {

// Texts are written up to their first zero byte, which XML cannot carry.
std::string_view untilNul(const std::string& text) {
  return std::string_view(text.data(), strnlen(text.data(), text.size()));
}

void writeIndent(std::ostream& out, unsigned level) {
  for (unsigned i = 1; i < level; ++i) out.put('\t');
}

void writeAttributeValue(std::ostream& out, std::string_view value) {
  for (char c : value) {
    switch (c) {
      case '"':
        out << "&quot;";
        break;
      case '&':
        out << "&amp;";
        break;
      case '<':
        out << "&lt;";
        break;
      case '>':
        out << "&gt;";
        break;
      default:
        out.put(c);
    }
  }
}

void writeText(std::ostream& out, std::string_view text) {
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    switch (c) {
      case '&':
        out << "&amp;";
        break;
      case '<':
        out << "&lt;";
        break;
      case '>':
        out << "&gt;";
        break;
      case '\r': {
        // CRs before an LF go (CR LF becomes LF, CR CR LF too, so that writing again changes nothing);
        // a CR that no LF follows stays.
        size_t next = i + 1;
        while (next < text.size() && text[next] == '\r') ++next;
        if (next < text.size() && text[next] == '\n') break;
        out.put(c);
        break;
      }
      default:
        out.put(c);
    }
  }
}

}  // namespace

bool XMLDeclaration::Write(std::ostream& out, unsigned level) const {
  if (level >= 2) writeIndent(out, level);
  out << '<' << untilNul(m_tag->name);
  for (const auto& [name, value] : m_tag->attributes) {
    out << ' ' << untilNul(name) << "=\"";
    writeAttributeValue(out, untilNul(value));
    out << '"';
  }
  out << '>';
  if (!m_elements.empty()) {
    out << std::endl;
    for (const XMLDeclaration* child : m_elements)
      if (child) child->Write(out, level == 0 ? 0 : level + 1);
    if (level >= 2) writeIndent(out, level);
  } else {
    writeText(out, untilNul(m_body));
  }
  out << "</" << untilNul(m_tag->name) << '>' << std::endl;
  return out.good();
}

void XMLDeclaration::WriteToString(std::string& out, unsigned level) const {
  std::ostringstream text;
  Write(text, level);
  out = text.str();
}
