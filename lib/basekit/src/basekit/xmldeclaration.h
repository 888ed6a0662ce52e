// One XML element: name, ordered attributes (names may repeat), text body and owned children.
#pragma once

#include <basekit/export.h>

#include <cstddef>
#include <iosfwd>
#include <list>
#include <memory>
#include <string>
#include <utility>
#include <vector>

class BASEKIT_API XMLDeclaration {
public:
  // An element's name and attributes, plus the reader's end-tag marker.
  struct tag {
    // A list keeps the reference returned by AddAttr valid while other attributes come and go.
    using attribute_list = std::list<std::pair<std::string, std::string>>;

    tag() = default;
    explicit tag(const std::string& tagName) : name(tagName) {}

    std::string name;
    attribute_list attributes;
    bool closing = false;  // set by the reader on end tags and self-closing tags
  };

  using element_list = std::vector<XMLDeclaration*>;

  // Elements nested deeper than this are refused by the reader, so hostile input cannot
  // exhaust the stack.
  static constexpr unsigned kMaxNestingDepth = 256;

  // An element with an empty name and nothing else; never modified.
  static const XMLDeclaration* const Empty;

  explicit XMLDeclaration(const std::string& name);
  ~XMLDeclaration();
  XMLDeclaration(const XMLDeclaration&) = delete;
  XMLDeclaration& operator=(const XMLDeclaration&) = delete;

  const std::string& GetName() const { return m_tag->name; }
  bool NameEqual(const std::string& name) const { return m_tag->name == name; }

  // Attribute lookups take the first match from the front.
  std::string& AddAttr(const std::string& name);
  void PutAttr(const std::string& name, const std::string& value);
  void PutAttr(const std::string& name, unsigned value);
  void PutAttr(unsigned name, unsigned value);
  const std::string* FindAttr(const std::string& name) const;
  std::string GetAttr(const std::string& name) const;
  void DelAttr(const std::string& name);

  const std::string& GetBody() const { return m_body; }
  void SetBody(const std::string& body);
  void SetBody(unsigned value);
  void SetBody(int value);
  void SetBinBody(const void* data, size_t length);
  // Body of the first child named by the decimal id: as bytes from hex, or as a number.
  bool GetBinBody(unsigned id, std::string& out) const;
  bool GetBinBody(unsigned id, long& out) const;

  size_t GetElementsCount() const { return m_elements.size(); }
  // index < GetElementsCount() is the caller's obligation.
  XMLDeclaration* GetElement(size_t index) const { return m_elements[index]; }
  element_list& GetElements() { return m_elements; }
  const element_list& GetElements() const { return m_elements; }
  // Takes ownership of child.
  void AddElement(XMLDeclaration* child);
  // Gives ownership back to the caller; removes every entry equal to child.
  void RemoveElement(XMLDeclaration* child);
  XMLDeclaration* GetElementByName(const std::string& name) const;
  XMLDeclaration* GetElementByAttr(const std::string& name, const std::string& attrName,
                                   const std::string& attrValue) const;
  // Destroys the children and clears attributes and body; the name stays.
  void EraseAll();

  // TAB-indented output; level 0 writes no indentation. False when the stream failed.
  bool Write(std::ostream& out, unsigned level) const;
  void WriteToString(std::string& out, unsigned level) const;
  void FormatLineIndents(unsigned) {}

protected:
  friend std::string xmlTreeDigestHex(const XMLDeclaration& root);

  explicit XMLDeclaration(std::shared_ptr<tag> readTag);

  // Content and end tag of an element whose start tag has been read; depth is this
  // element's nesting level (the root is 1).
  void Read(std::istream& in, unsigned depth = 1);
  // Children up to an end tag, which is returned.
  std::shared_ptr<tag> ReadElements(std::istream& in, unsigned depth = 1);

  std::shared_ptr<tag> m_tag;
  element_list m_elements;
  std::string m_body;
};
