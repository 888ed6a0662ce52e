#include "checker_internal.h"

#include <cerrno>
#include <memory>

namespace HashFileChecker {

namespace {

void requireName(const char* name) {
  if (name == nullptr || *name == '\0') {
    throw FileIOException("", "File name is empty", 0);
  }
}

// Errors of a listed file that only warn: the check goes on with the next entry.
bool isNotFound(uint32_t code) { return code == ENOENT; }
bool isAccessDenied(uint32_t code) { return code == EACCES || code == EPERM; }

}  // namespace

int CheckFiles(const std::vector<FileHashPair>& list, bool verbose, std::ostream& out, Statistics* stats,
               bool stopOnError) {
  int r = 0;
  for (const FileHashPair& entry : list) {
    if (stopOnError && r != 0) {
      return r;
    }
    std::unique_ptr<IHashFactory> factory(createHashFactory(entry.hash));
    if (!factory) {
      out << "Can't create hash calculator for " << entry.fileName << " [" << entry.hash << "]." << std::endl;
      if (stats) {
        ++stats->changed;
      }
      r = -1;
      continue;
    }
    std::unique_ptr<IHash_Calc> calc(factory->CreateCalc());
    if (stats) {
      ++stats->processed;
    }
    std::unique_ptr<IHash> digest;
    try {
      HashFile(entry.fileName.c_str(), *calc);
      digest.reset(factory->CreateHash(*calc, true));
    } catch (const FileIOException& e) {
      if (isAccessDenied(e.GetErrCode())) {
        out << "Warning: File access denied: " << e.GetFileName() << "." << std::endl;
        if (stats) {
          ++stats->notAccessed;
        }
        if (stopOnError) {
          r = -2;
        }
        continue;
      }
      if (isNotFound(e.GetErrCode())) {
        out << "Warning: File not found: " << entry.fileName << "." << std::endl;
        if (stats) {
          ++stats->notFound;
        }
        if (stopOnError) {
          r = -3;
        }
        continue;
      }
      throw;
    }
    const bool match = digest->Check(entry.hash, false) || digest->Check(entry.hash, true);
    const std::string actual = digest->ToString(false, true);
    if (match) {
      if (verbose) {
        out << "File " << entry.fileName << " [" << actual << "] OK." << std::endl;
      }
      continue;
    }
    out << "File changed: " << entry.fileName << " [" << actual << "]";
    if (verbose) {
      out << ". Expected hashsum " << entry.hash;
    }
    out << "." << std::endl;
    if (stats) {
      ++stats->changed;
    }
    r = -1;
  }
  return r;
}

int CheckFiles(const char* hashListFile, bool verbose, std::ostream& out, Statistics* stats) {
  requireName(hashListFile);
  std::vector<FileHashPair> list;
  ReadHashList(hashListFile, list);
  return CheckFiles(list, verbose, out, stats, false);
}

bool CalcHash(const std::string& fileName, const std::string& algText, std::string& out) {
  std::unique_ptr<IHashFactory> factory(createHashFactory(algText));
  if (!factory) {
    factory.reset(createHashFactory(ALG_GOST3411_256_2012));
  }
  try {
    std::unique_ptr<IHash_Calc> calc(factory->CreateCalc());
    HashFile(fileName.c_str(), *calc);
    std::unique_ptr<IHash> digest(factory->CreateHash(*calc, true));
    out = digest->ToString(true, true);
    return true;
  } catch (const FileIOException&) {
    return false;
  }
}

void ProcessFiles(const char* baseFolder, const char* name, bool isList, std::ostream& out) {
  requireName(name);
  std::vector<std::string> entries;
  if (isList) {
    ReadFileList(name, entries);
  } else {
    entries.emplace_back(name);
  }
  if (entries.empty()) {
    throw FileIOException("", "No files to process", 0);
  }
  std::unique_ptr<IHashFactory> factory(createHashFactory(ALG_GOST3411_256_2012));
  std::vector<std::pair<std::string, std::string>> lines;
  for (const std::string& entry : entries) {
    // An entry is "listed name=file to hash" or just the name.
    const size_t eq = entry.find('=');
    std::string path;
    if (baseFolder != nullptr && *baseFolder != '\0') {
      path = baseFolder;
      if (path.back() != '/' && entry[0] != '/') {
        path += '/';
      }
      path += entry.substr(0, eq);
    } else if (eq != std::string::npos) {
      path = entry.substr(eq + 1);
    } else if (isList) {
      // A listed full path is hashed from the current folder by its last component.
      const size_t slash = entry.rfind('/');
      path = slash == std::string::npos ? entry : entry.substr(slash + 1);
    } else {
      path = entry;
    }
    std::unique_ptr<IHash_Calc> calc(factory->CreateCalc());
    HashFile(path.c_str(), *calc);
    std::unique_ptr<IHash> digest(factory->CreateHash(*calc, true));
    lines.emplace_back(entry.substr(0, eq).substr(0, kMaxPathChars), digest->ToString(false, true));
  }
  // Only a complete set of lines is written.
  for (const auto& [listed, hash] : lines) {
    out << listed << "=" << hash << std::endl;
  }
}

}  // namespace HashFileChecker
