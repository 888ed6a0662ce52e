// The token manager's two text files: the line reader they share, the provider list, and the save through a
// backup file.
#pragma once

#include <tokenhub/logger.h>
#include <tokenhub/types.h>

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace PKCS11 {

// Files larger than this are not read at all.
constexpr std::size_t kMaxCfgFileSize = 1024 * 1024;
// The longest PIN the token manager passes to a module or keeps, in bytes (the CSP layer's bound for its PINs). A
// caller's or a user's front end's longer PIN is refused before any module call, and no saved PIN grows the PIN file.
constexpr std::size_t kMaxPinSize = 256;

// A text-to-number pair of a ReadUint32Param table; the list ends with a pair whose text is null.
struct NamedValue {
  const char* text;
  uint32_t value;
};

class CfgReader {
public:
  struct Entry {
    std::string name;  // empty: no line (the end)
    std::optional<std::string> value;
    uint32_t line = 0;
    // The name, then "=" and the value when there is one.
    std::string Text() const { return value ? name + "=" + *value : name; }
  };

  struct ParseError {
    std::string where;
    uint32_t line = 0;
    std::string text;
  };

  // Opens the file without following a link and under a shared lock; a file that cannot be opened, is empty, is
  // larger than kMaxCfgFileSize or cannot be read whole gives a reader without lines.
  explicit CfgReader(const std::string& path);
  CfgReader(CfgReader&&) = default;
  ~CfgReader();
  // Splits text that is already in memory (the same rules, no size check).
  static CfgReader FromText(std::string_view text);

  bool ReadLine(Entry& entry, bool throwAtEnd);
  void ReadStringParam(const char* name, std::string& value, bool required);
  uint32_t ReadUint32Param(const char* name, bool required, uint32_t defaultValue, const NamedValue* table);
  uint32_t ConvertUint32Value(const NamedValue* table);
  std::size_t LineCount() const { return lines_.size(); }
  // True when the file is there but was not taken: not a regular file, larger than kMaxCfgFileSize, unreadable or
  // changed while it was read. A missing or empty file is no refusal.
  bool Refused() const { return refused_; }

private:
  CfgReader() = default;
  void Split(std::string_view text);
  uint32_t Convert(const Entry& entry, const NamedValue* table) const;

  std::vector<Entry> lines_;
  std::size_t next_ = 0;
  bool refused_ = false;
};

// Writes content to path + ".bak" (created with the file's owner and mode, else root-only), flushes it to disk, moves
// it onto path and flushes the folder. Failures are logged under function with the file texts of the backup
// protocol; false leaves the previous file in place. ownerOnly makes the new file 0600 whatever the old one was.
bool SaveThroughBackup(const std::string& path, const std::string& content, const char* function, Logger* logger,
                       bool ownerOnly = false);
// True when path + ".bak" exists (a save stopped half way).
bool BackupExists(const std::string& path);

// "[PROVIDER]" / "[PROVIDER USER]" sections of the provider list; records read before a broken section are kept.
void LoadProvidersInfoCfg(std::vector<ProviderInfo>& out, Logger* logger);
// Refuses (false, logged) a list with a record that ProviderFitsCfg refuses, leaving the file as it was.
bool SaveProvidersInfoCfg(const std::vector<ProviderInfo>& list, Logger* logger);
// False when name, path or user holds a CR, LF or NUL: written as they are, they would start lines of their own.
bool ProviderFitsCfg(const ProviderInfo& info);
// The text SaveProvidersInfoCfg writes, and the reading of one file's text into records.
std::string ProvidersInfoCfgText(const std::vector<ProviderInfo>& list);
void ParseProvidersInfoCfg(CfgReader& reader, const std::string& path, std::vector<ProviderInfo>& out, Logger* logger);
std::string ProvidersCfgPath();

}  // namespace PKCS11
