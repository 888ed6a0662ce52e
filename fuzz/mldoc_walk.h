// Shared by the MLDoc targets: reads a whole document the way the settings readers do (children,
// attributes, decoded values, element content) and checks that a second reading gives the same tree.
#pragma once

#include "bounds.h"

#include "bounds.h"

#include <basecore/mldoc.h>
#include <basecore/ttt.h>

#include <cstdint>
#include <cstdlib>
#include <string>

namespace fuzz_mldoc {

inline void walk(MLDoc& doc, MLDoc::Token& token, std::string& out, int depth) {
  {
    MLDoc::AttributeIterator attributes(&doc, token);
    MLDoc::Attribute a;
    while (attributes(a)) {
      std::string value;
      doc.convertEscape(a.value, value);
      out += a.name.std() + "=" + value + ";";
      MLDoc::getInt32(a.value);
      MLDoc::getDouble(a.value);
    }
  }
  MLDoc::ChildIterator children(&doc, token);
  while (children()) {
    out += "(" + token.name.std();
    walk(doc, token, out, depth + 1);
    out += ")";
  }
}

// The tree as text, or "!" and the error's position when the document is refused.
inline std::string read(const std::string& text) {
  MLDoc doc;
  std::string out;
  try {
    doc.load("fuzz", text.data(), static_cast<int>(text.size()));
    MLDoc::Token token;
    MLDoc::ChildIterator top(&doc, token);
    while (top()) {
      out += "(" + token.name.std();
      walk(doc, token, out, 1);
      out += ")";
    }
  } catch (const TTT&) {
    int line = 0, column = 0;
    doc.getPosition(line, column);
    out += "!" + std::to_string(line) + ":" + std::to_string(column);
  }
  return out;
}

inline void check(const uint8_t* data, size_t size, const char* prefix) {
  std::string text(reinterpret_cast<const char*>(data), size);
  if (text.compare(0, std::char_traits<char>::length(prefix), prefix) != 0) text.insert(0, prefix);
  const std::string first = read(text);
  FUZZ_REQUIRE(read(text) == first);  // reading depends on something besides the text
}

}  // namespace fuzz_mldoc
