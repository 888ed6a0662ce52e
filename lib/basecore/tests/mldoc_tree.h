// Test helper: a document read by MLDoc as a plain tree, and its one-line rendering.
#pragma once

#include <basecore/mldoc.h>

#include <string>
#include <utility>
#include <vector>

struct DocNode {
  std::string name;
  std::vector<std::pair<std::string, std::string>> attrs;  // decoded values
  std::vector<DocNode> kids;

  bool operator==(const DocNode& o) const { return name == o.name && attrs == o.attrs && kids == o.kids; }

  // name(a=1,b=2)[child child]
  std::string render() const {
    std::string out = name + "(";
    for (size_t i = 0; i < attrs.size(); ++i) out += (i ? "," : "") + attrs[i].first + "=" + attrs[i].second;
    out += ")";
    if (!kids.empty()) {
      out += "[";
      for (size_t i = 0; i < kids.size(); ++i) out += (i ? " " : "") + kids[i].render();
      out += "]";
    }
    return out;
  }
};

inline void walkElement(MLDoc& doc, MLDoc::Token& token, DocNode& node) {
  {
    MLDoc::AttributeIterator attributes(&doc, token);
    MLDoc::Attribute a;
    while (attributes(a)) {
      std::string value;
      doc.convertEscape(a.value, value);
      node.attrs.emplace_back(a.name.std(), value);
    }
  }
  MLDoc::ChildIterator children(&doc, token);
  while (children()) {
    DocNode child;
    child.name = token.name.std();
    walkElement(doc, token, child);
    node.kids.push_back(std::move(child));
  }
}

// The document's top-level elements (for JSON and YAML: the one unnamed outermost element).
inline DocNode readTree(MLDoc& doc) {
  DocNode top;
  MLDoc::Token token;
  MLDoc::ChildIterator children(&doc, token);
  while (children()) {
    DocNode child;
    child.name = token.name.std();
    walkElement(doc, token, child);
    top.kids.push_back(std::move(child));
  }
  return top;
}
