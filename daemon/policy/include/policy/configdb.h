#pragma once
// The policy-source database: "configdb.xml" in the variable configuration folder remembers, for the machine and
// for each user, the policy last activated from each source; the policy texts live beside it in body files named
// by the upper-case hexadecimal MD5 of the text and ".dat", shared by the entries whose texts are equal.
//
// Every save and load reads the file afresh; a save writes the body first and then the whole file through a
// temporary file and a rename, so a crash leaves the old or the new file and no entry names a missing body.
#include <policy/export.h>

#include <string>

namespace CONFIGDB {

class POLICY_API CONFIG_t {
public:
  virtual ~CONFIG_t();
  // Stores the entry (with its body when `text` is set), replacing the entry of the same section, owner, source
  // and source id. False when the body or the file could not be written, or the hash is not 32 upper-case hex
  // digits.
  virtual bool save() = 0;
  // Fills hash, body, the source's field, time and title from the stored entry; true only when the entry and
  // all five of its children exist (fields read before a missing child keep their new values).
  virtual bool load() = 0;

  std::string section;  // "system" or "user"
  std::string owner;    // the user id for "user"
  std::string source;   // "file" or "pmp"
  std::string hash;
  std::string body;  // filled by load
  std::string time;  // filled by load
  std::string title;
  const std::string* text = nullptr;  // the policy text that save stores as the body, or null

protected:
  CONFIG_t(const char* sourceName);                             // the machine's entry
  CONFIG_t(const std::string& userId, const char* sourceName);  // a user's entry
  bool saveEntry(const std::string& sourceId, const char* fieldName, const std::string& field);
  bool loadEntry(const std::string& sourceId, const char* fieldName, std::string& field);
};

// An entry whose policy came from a policy file.
class POLICY_API FROM_FILE_t : public CONFIG_t {
public:
  FROM_FILE_t();
  explicit FROM_FILE_t(const std::string& userId);
  bool save() override;
  bool load() override;

  std::string path;
};

// An entry whose policy came from the policy server, one per PMP id.
class POLICY_API FROM_PMP_t : public CONFIG_t {
public:
  explicit FROM_PMP_t(const std::string& pmpId);
  FROM_PMP_t(const std::string& userId, const std::string& pmpId);
  bool save() override;
  bool load() override;

  std::string pmp_id;
  std::string server;
};

}  // namespace CONFIGDB

// The 32 upper-case hexadecimal digits of the MD5 of the text.
POLICY_API void policy_text_hash(const std::string& text, std::string& out);
// The body file of a hash: false for anything but 32 upper-case hexadecimal digits.
POLICY_API bool policy_body_path_of(const std::string& name, std::string& out);
// Writes the text as the body file of the hash (temporary file, rename; mode 0600). False when it was not stored.
POLICY_API bool policy_body_store(const std::string& name, const std::string& text);
// The path of "configdb.xml".
POLICY_API std::string configdb_path();
