#pragma once
// The tree of "configdb.xml" in memory: reading and writing its text, and putting and getting entries. No files
// are touched here.
#include <basekit/xmldocument.h>

#include <cstddef>
#include <string>
#include <vector>

// Which entry: the section ("system" or "user") and its owner, the source element ("file" or "pmp") and its id.
struct ConfigDbKey {
  std::string section;
  std::string owner;
  std::string source;
  std::string sourceId;
};

// The five children of an entry, in file order; `field` is "path" or "server".
struct ConfigDbEntry {
  std::string hash;
  std::string body;
  std::string field;
  std::string time;
  std::string title;
};

// Reads the file's text (CR LF line ends) into the document; throws std::exception on malformed text, a zero
// byte or a root other than "configdb".
void configdb_parse(const std::string& fileText, XMLDocument& doc);
// The file's text: the declaration line and the tree at level 1, every line end CR LF.
std::string configdb_serialize(XMLDocument& doc);

// Replaces the entries of the key with one holding the children; returns the body paths the replaced ones named.
std::vector<std::string> configdb_put_entry(XMLDocument& doc, const ConfigDbKey& key, const char* fieldName,
                                            const ConfigDbEntry& entry);
// Fills the children in file order up to the first missing one: -1 when there is no such entry, else the number
// of children filled (5 when complete).
int configdb_get_entry(const XMLDocument& doc, const ConfigDbKey& key, const char* fieldName, ConfigDbEntry& out);
// The `body` children of every entry of the document that name the path.
size_t configdb_count_bodies(const XMLDeclaration& root, const std::string& path);
