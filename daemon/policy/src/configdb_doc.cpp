// The tree of "configdb.xml" in memory.
#include "configdb_doc.h"

#include <sstream>

namespace {

constexpr const char* kDeclaration = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>";
constexpr const char* kRootName = "configdb";

// The file's line ends are CR LF; the tree is read with plain line feeds.
std::string withoutCr(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i)
    if (!(text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n')) out.push_back(text[i]);
  return out;
}

std::string withCrLf(const std::string& text) {
  std::string out;
  out.reserve(text.size() + text.size() / 16);
  for (char c : text) {
    if (c == '\n') out.push_back('\r');
    out.push_back(c);
  }
  return out;
}

XMLDeclaration* findEntry(const XMLDeclaration* parent, const std::string& name, const std::string& id) {
  for (XMLDeclaration* e : parent->GetElements())
    if (e->NameEqual(name) && e->GetAttr("id") == id) return e;
  return nullptr;
}

// Removes every source element of the name and id from the section; returns the bodies they named.
std::vector<std::string> dropEntries(XMLDeclaration* section, const std::string& source, const std::string& id) {
  std::vector<std::string> bodies;
  while (XMLDeclaration* e = findEntry(section, source, id)) {
    if (const XMLDeclaration* b = e->GetElementByName("body")) bodies.push_back(b->GetBody());
    section->RemoveElement(e);
    delete e;
  }
  return bodies;
}

void appendLeaf(XMLDeclaration* parent, const char* name, const std::string& text) {
  auto* e = new XMLDeclaration(name);
  e->SetBody(text);
  parent->AddElement(e);
}

}  // namespace

void configdb_parse(const std::string& fileText, XMLDocument& doc) {
  // The writer stops a text at a zero byte, so a tree holding one would not read back as itself.
  if (fileText.find('\0') != std::string::npos) throw XMLParserError("a zero byte in the file");
  std::istringstream in(withoutCr(fileText));
  doc.Read(in);
  if (!doc.NameEqual(kRootName)) throw XMLParserError("the root element is not \"configdb\"");
}

std::string configdb_serialize(XMLDocument& doc) {
  std::ostringstream out;
  out << kDeclaration << '\n';
  doc.Write(out, 1);
  return withCrLf(out.str());
}

std::vector<std::string> configdb_put_entry(XMLDocument& doc, const ConfigDbKey& key, const char* fieldName,
                                            const ConfigDbEntry& entry) {
  XMLDeclaration* section = findEntry(&doc, key.section, key.owner);
  std::vector<std::string> dropped;
  if (!section) {
    section = new XMLDeclaration(key.section);
    if (!key.owner.empty()) section->PutAttr("id", key.owner);
    doc.AddElement(section);
  } else {
    dropped = dropEntries(section, key.source, key.sourceId);
  }
  auto* e = new XMLDeclaration(key.source);
  if (!key.sourceId.empty()) e->PutAttr("id", key.sourceId);
  section->AddElement(e);
  appendLeaf(e, "hash", entry.hash);
  appendLeaf(e, "body", entry.body);
  appendLeaf(e, fieldName, entry.field);
  appendLeaf(e, "time", entry.time);
  appendLeaf(e, "title", entry.title);
  return dropped;
}

int configdb_get_entry(const XMLDocument& doc, const ConfigDbKey& key, const char* fieldName, ConfigDbEntry& out) {
  const XMLDeclaration* section = findEntry(&doc, key.section, key.owner);
  if (!section) return -1;
  const XMLDeclaration* e = findEntry(section, key.source, key.sourceId);
  if (!e) return -1;
  std::string* const targets[] = {&out.hash, &out.body, &out.field, &out.time, &out.title};
  const char* const names[] = {"hash", "body", fieldName, "time", "title"};
  for (int i = 0; i < 5; ++i) {
    const XMLDeclaration* child = e->GetElementByName(names[i]);
    if (!child) return i;
    *targets[i] = child->GetBody();
  }
  return 5;
}

size_t configdb_count_bodies(const XMLDeclaration& root, const std::string& path) {
  size_t n = 0;
  for (const XMLDeclaration* section : root.GetElements())
    for (const XMLDeclaration* entry : section->GetElements())
      for (const XMLDeclaration* child : entry->GetElements())
        if (child->NameEqual("body") && child->GetBody() == path) ++n;
  return n;
}
