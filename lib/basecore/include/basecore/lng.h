// Localization modules: each knows its ".lng" file ("<module>.<language>.lng") and where its
// texts go; a Loc::Loader loads all of a program's modules from one folder for one language.
#pragma once

#include <basecore/export.h>
#include <basecore/lngloader.h>
#include <basecore/ttt.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace Loc {

class BASECORE_API Module {
public:
  Module();
  virtual ~Module();
  // Loads "<folder><name>.<language>.lng"; false with *error set when it fails.
  virtual bool load(const char* folder, const char* language, std::string* error);
  // Reads an opened file into the module's texts; returns an IDLocLoader::ErrorCode.
  virtual int loadFile(FILE* file);

  // path = folder + name + "." + language ("eng" when null) + ".lng"; the folder ends with
  // its separator.
  static void makePath(const std::string& folder, const std::string& name, const char* language, std::string& path);
  // "Localization loading failed[: <reason>]\n(file: <path>)".
  static void makeError(const std::string& path, int code, std::string* error);

  std::string name;  // file name stem
  bool required = false;

protected:
  Module(const char* name, bool required);
};

// Texts stored straight into program variables.
class BASECORE_API CCModule : public Module {
public:
  CCModule(const char* name, CCLocLoader::Localization& description, bool required);
  int loadFile(FILE* file) override;

  CCLocLoader::Localization* description;  // not owned
  CCLocLoader loader;
};

// Texts of a TTT dictionary; construction registers the dictionary under its id.
class BASECORE_API IdModule : public Module {
public:
  IdModule(const char* name, IDLocLoader::Localization& description, const char** stringIds, IDLocLoader& loader,
           LocDictionaryId id);
  int loadFile(FILE* file) override;

  IDLocLoader::Localization* description;  // not owned
  IDLocLoader* loader;                     // not owned
};

// The core library's own messages: "basecore", dictionary LOCDICT_BASECORE.
class BASECORE_API BasecoreModule : public IdModule {
public:
  BasecoreModule();
};

// A program's modules, loaded in the order added.
class BASECORE_API Loader {
public:
  Loader() = default;
  ~Loader();
  Loader(const Loader&) = delete;
  Loader& operator=(const Loader&) = delete;

  void addModule(Module* module);  // the loader owns the module from now on
  bool load(const char* folder, const char* language, std::string* error);

private:
  std::vector<std::unique_ptr<Module>> modules;
};

}  // namespace Loc

// The core library's dictionary: description (79 texts, UTF-8, its stamp) and string id names.
extern IDLocLoader::Localization basecoreLocalization;
extern const char* basecoreStringIds[LCA__COUNT];
