// Verifying files against a hash list ("filelist.hash"), hashing one file, and writing
// hash-list lines.
#pragma once
#include <cipherutil/export.h>

#include <cipherutil/hash_iface.h>

#include <cstdint>
#include <exception>
#include <ostream>
#include <string>
#include <vector>

namespace HashFileChecker {

struct FileHashPair {
  std::string fileName;  // as written in the list
  std::string hash;      // as written, tag included
  std::string extra;     // carried, never read
};

// Only incremented by the checker: the caller zeroes it first.
struct Statistics {
  uint32_t processed = 0;
  uint32_t changed = 0;
  uint32_t notFound = 0;
  uint32_t notAccessed = 0;
};

// errCode is the errno value of the failing call, 0 for errors of the arguments or the list.
class CIPHERUTIL_API FileIOException : public std::exception {
public:
  FileIOException(const char* fileName, const char* message, uint32_t errCode);
  FileIOException(const FileIOException& other);
  FileIOException& operator=(const FileIOException& other);
  ~FileIOException() override;

  const char* what() const noexcept override;
  const std::string& GetFileName() const { return fileName; }
  uint32_t GetErrCode() const { return errCode; }

private:
  uint32_t errCode;
  std::string fileName;
  std::string message;
};

// 0: all entries match; -1: a file changed or an entry named no usable algorithm; with
// stopOnError, -2 stops at a denied file and -3 at a missing one (otherwise those are warnings).
int CheckFiles(const std::vector<FileHashPair>& list, bool verbose, std::ostream& out, Statistics* stats,
               bool stopOnError);
// Reads the hash list and checks it with stopOnError false: the result is 0 or -1.
CIPHERUTIL_API int CheckFiles(const char* hashListFile, bool verbose, std::ostream& out, Statistics* stats);

// Tagged upper-case hash of a file; the algorithm comes from algText (a tag or a hash), by
// default GOST R 34.11-2012. False, with out unchanged, when the file cannot be read.
bool CalcHash(const std::string& fileName, const std::string& algText, std::string& out);

// Writes "name=#GOST3411_256_2012:<hex>" lines for one file or for the entries of a file list;
// nothing is written unless every file could be hashed.
CIPHERUTIL_API void ProcessFiles(const char* baseFolder, const char* name, bool isList, std::ostream& out);

}  // namespace HashFileChecker
