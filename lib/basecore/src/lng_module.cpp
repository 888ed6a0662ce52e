// Localization modules and the loader that loads a program's modules for one language.
#include <basecore/lng.h>
#include <basecore/utf8file.h>

namespace Loc {

namespace {

const char* reasonText(int code) {
  switch (code) {
    case IDLocLoader::NOT_ACCESSIBLE:
      return "Could not find or access localization";
    case IDLocLoader::INVALID_DATA:
      return "Localization data is invalid";
    case IDLocLoader::UNSUPPORTED_VERSION:
      return "Localization data has unsupported version";
    case IDLocLoader::WRONG_ENCODING:
      return "Localization character encoding is wrong";
    case IDLocLoader::STAMP_MISMATCH:
      return "Localization and executable file versions are different";
    case IDLocLoader::READ_ERROR:
      return "Error during file reading";
    case IDLocLoader::OUT_OF_MEMORY:
      return "Not enough memory";
    default:
      return nullptr;
  }
}

}  // namespace

Module::Module() = default;
Module::Module(const char* name_, bool required_) : name(name_ ? name_ : ""), required(required_) {}
Module::~Module() = default;

int Module::loadFile(FILE*) {
  // Every concrete module knows where its texts go; reaching this is a programming error.
  throw TTT("Localization module without a file reader");
}

void Module::makePath(const std::string& folder, const std::string& name, const char* language, std::string& path) {
  path = folder;
  path += name;
  path += '.';
  path += language ? language : "eng";
  path += ".lng";
}

void Module::makeError(const std::string& path, int code, std::string* error) {
  if (!error) return;
  *error = "Localization loading failed";
  if (const char* reason = reasonText(code)) {
    *error += ": ";
    *error += reason;
  }
  *error += "\n(file: ";
  *error += path;
  *error += ")";
}

bool Module::load(const char* folder, const char* language, std::string* error) {
  std::string path;
  makePath(folder ? folder : "", name, language, path);
  UTF8File file(false);
  if (!file.open(path, UTF8File::READ)) {
    if (!required) return true;
    makeError(path, IDLocLoader::NOT_ACCESSIBLE, error);
    return false;
  }
  // The file is closed by its destructor; a failing close changes nothing for a file only read.
  const int code = loadFile(file.stream());
  if (code == IDLocLoader::LOADED) return true;
  makeError(path, code, error);
  return false;
}

CCModule::CCModule(const char* name_, CCLocLoader::Localization& description_, bool required_)
    : Module(name_, required_), description(&description_) {}

int CCModule::loadFile(FILE* file) { return loader.load(file, *description); }

IdModule::IdModule(const char* name_, IDLocLoader::Localization& description_, const char** stringIds,
                   IDLocLoader& loader_, LocDictionaryId id)
    : Module(name_, true), description(&description_), loader(&loader_) {
  if (id >= 0 && id < LOC_DICTIONARY_COUNT) {
    TTT::dictionaries[id] = &loader_;
    TTT::localizations[id] = &description_;
    TTT::stringids[id] = stringIds;
  }
}

int IdModule::loadFile(FILE* file) { return loader->load(file, *description); }

Loader::~Loader() = default;

void Loader::addModule(Module* module) {
  if (module) modules.emplace_back(module);
}

bool Loader::load(const char* folder, const char* language, std::string* error) {
  for (auto& module : modules)
    if (!module->load(folder, language, error)) return false;
  return true;
}

}  // namespace Loc
