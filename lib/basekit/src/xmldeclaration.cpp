// The element tree: attributes, body and owned children.
#include <basekit/hexstring.h>
#include <basekit/xmldeclaration.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <string>

namespace {

const XMLDeclaration emptyElement{std::string()};

}  // namespace

const XMLDeclaration* const XMLDeclaration::Empty = &emptyElement;

XMLDeclaration::XMLDeclaration(const std::string& name) : m_tag(std::make_shared<tag>(name)) {}

XMLDeclaration::XMLDeclaration(std::shared_ptr<tag> readTag) : m_tag(std::move(readTag)) {}

XMLDeclaration::~XMLDeclaration() { EraseAll(); }

std::string& XMLDeclaration::AddAttr(const std::string& name) {
  m_tag->attributes.emplace_back(name, std::string());
  return m_tag->attributes.back().second;
}

void XMLDeclaration::PutAttr(const std::string& name, const std::string& value) {
  m_tag->attributes.emplace_back(name, value);
}

void XMLDeclaration::PutAttr(const std::string& name, unsigned value) { PutAttr(name, std::to_string(value)); }

void XMLDeclaration::PutAttr(unsigned name, unsigned value) { PutAttr(std::to_string(name), std::to_string(value)); }

const std::string* XMLDeclaration::FindAttr(const std::string& name) const {
  for (const auto& attr : m_tag->attributes)
    if (attr.first == name) return &attr.second;
  return nullptr;
}

std::string XMLDeclaration::GetAttr(const std::string& name) const {
  const std::string* value = FindAttr(name);
  return value ? *value : std::string();
}

void XMLDeclaration::DelAttr(const std::string& name) {
  auto& attrs = m_tag->attributes;
  auto it = std::find_if(attrs.begin(), attrs.end(), [&](const auto& a) { return a.first == name; });
  if (it != attrs.end()) attrs.erase(it);
}

void XMLDeclaration::SetBody(const std::string& body) { m_body = body; }

void XMLDeclaration::SetBody(unsigned value) { m_body = std::to_string(value); }

void XMLDeclaration::SetBody(int value) { m_body = std::to_string(value); }

void XMLDeclaration::SetBinBody(const void* data, size_t length) {
  toHexString(m_body, static_cast<const char*>(data), length);
}

bool XMLDeclaration::GetBinBody(unsigned id, std::string& out) const {
  const XMLDeclaration* child = GetElementByName(std::to_string(id));
  if (!child) return false;
  fromHexString(out, child->m_body);
  return true;
}

bool XMLDeclaration::GetBinBody(unsigned id, long& out) const {
  const XMLDeclaration* child = GetElementByName(std::to_string(id));
  if (!child) return false;
  // atoi semantics on a 32-bit int, with out-of-range texts clamped instead of undefined.
  long value = std::strtol(child->m_body.c_str(), nullptr, 10);
  out = std::clamp<long>(value, INT_MIN, INT_MAX);
  return true;
}

void XMLDeclaration::AddElement(XMLDeclaration* child) { m_elements.push_back(child); }

void XMLDeclaration::RemoveElement(XMLDeclaration* child) {
  m_elements.erase(std::remove(m_elements.begin(), m_elements.end(), child), m_elements.end());
}

XMLDeclaration* XMLDeclaration::GetElementByName(const std::string& name) const {
  for (XMLDeclaration* child : m_elements)
    if (child && child->NameEqual(name)) return child;
  return nullptr;
}

XMLDeclaration* XMLDeclaration::GetElementByAttr(const std::string& name, const std::string& attrName,
                                                 const std::string& attrValue) const {
  for (XMLDeclaration* child : m_elements) {
    if (!child || !child->NameEqual(name)) continue;
    for (const auto& attr : child->m_tag->attributes)
      if (attr.first == attrName && attr.second == attrValue) return child;
  }
  return nullptr;
}

void XMLDeclaration::EraseAll() {
  // Detach first, so the list never holds a pointer to a destroyed child. A child added
  // twice is destroyed once.
  element_list children;
  children.swap(m_elements);
  std::sort(children.begin(), children.end());
  children.erase(std::unique(children.begin(), children.end()), children.end());
  for (XMLDeclaration* child : children) delete child;
  m_tag->attributes.clear();
  m_body.clear();
}
