// An XML document: the root element, reading and writing, files, and the optional "Hash"
// attribute that carries an MD5 of the tree (off by default; detects accidental edits only).
#pragma once

#include <basekit/export.h>

#include <basekit/xmldeclaration.h>
#include <basekit/xmlerrors.h>

#include <iosfwd>
#include <string>

// Tests reach the private switches below through this.
struct XMLDocumentTestAccess;

class BASEKIT_API XMLDocument : public XMLDeclaration {
public:
  explicit XMLDocument(const std::string& rootName);

  // Adds what it reads to the document; throws XMLParserError or XMLHashError. A "Hash"
  // attribute of the root is always removed, and checked when hash protection is on.
  void Read(std::istream& in);
  // Writes the root without an XML declaration. False when the stream failed.
  bool Write(std::ostream& out, unsigned level);
  // False, after a line on the standard error stream, when the file cannot be read or parsed
  // (the document is then emptied down to its name).
  bool Load(const char* path);

private:
  friend struct XMLDocumentTestAccess;

  // Replaces the file at level 1 through a synced temporary file, so a crash leaves either
  // the old or the new file. False, after a line on the standard error stream, on failure.
  bool Save(const char* path, bool unused);
  void SetHashProtected(bool on) { m_hashProtected = on; }
  void processXMLheader(std::istream& in);

  bool m_hashProtected = false;
};
