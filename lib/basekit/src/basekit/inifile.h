// IniFile: reader of INI-style text. Sections and values are kept in file order; a section name may
// repeat, and so may a parameter within a section. Taking a parameter removes it, so what was never
// taken can be listed afterwards. Names compare byte-wise and case-sensitively.
#pragma once

#include <istream>
#include <list>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

class CIniFileFormatError : public std::runtime_error {
public:
  explicit CIniFileFormatError(const std::string& message);
};

class CIniFileGroupNotFound : public std::runtime_error {
public:
  explicit CIniFileGroupNotFound(const std::string& section);
  std::string section() const;
};

class CIniFileVarNameNotFound : public std::runtime_error {
public:
  explicit CIniFileVarNameNotFound(const std::string& param);
  CIniFileVarNameNotFound(const std::string& section, const std::string& param);
  std::string param() const;
  const std::string& section() const;

private:
  std::string section_;
};

class IniFile {
public:
  using ParamTable = std::map<std::string, std::vector<std::string>>;

  struct SectionRecord {
    std::string name;  // empty for the unnamed leading section
    ParamTable params;
  };

  // A parameter value; valid until its parameter is taken or the IniFile is destroyed.
  struct Param {
    Param(const std::string& name, const std::string& value);
    Param(const Param& other) = default;
    const std::string& name;
    const std::string& value;
  };

  // A handle on one section; copies refer to the same section.
  struct Section {
    Section(const std::string& name, ParamTable& params);
    std::string get(const std::string& name, const char* def) const;
    std::string take_one(const std::string& name, const char* def);
    std::vector<std::string> take_all(const std::string& name);
    std::vector<Param> group_by_prefix(const std::string& prefix) const;
    std::vector<Param> unused_params() const;
    bool is_null() const;

    const std::string& name;
    ParamTable& params;
  };

  explicit IniFile(std::istream& in);  // throws CIniFileFormatError
  IniFile(const IniFile& other);
  IniFile& operator=(const IniFile& other);
  IniFile(IniFile&& other) noexcept;
  IniFile& operator=(IniFile&& other) noexcept;
  ~IniFile();

  std::string get(const std::string& section, const std::string& name, const char* def) const;
  static std::string get(const std::vector<Section>& sections, const std::string& section, const std::string& name,
                         const char* def);
  Section section(const std::string& name) const;
  std::vector<Section> sections(const std::string& name) const;
  std::vector<Section> sections_by_prefix(const std::string& prefix) const;

  static bool ParseSectionName(const std::string& line, std::string& name);
  static bool SplitNameValue(std::string& line, std::string& value);
  static void CleanupLine(std::string& line);
  static bool IsCommentLine(const std::string& line);

private:
  void rebuildIndexFrom(const IniFile& other);

  std::map<std::string, SectionRecord*> index_;  // first header-opened section of each name
  std::list<SectionRecord> records_;             // file order; nodes never move
};
