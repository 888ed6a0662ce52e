// Pieces of the hash-list checker that stay inside the library.
#pragma once

#include <cipherutil/hash_file_checker.h>

#include <string>
#include <vector>

namespace HashFileChecker {

// Longest file name the system accepts (PATH_MAX less its NUL). Lines are limited so that
// such a name still fits: a hash-list line holds a name, '=', the longest tag and 64 digits;
// a file-list entry may hold a name, '=' and a second path.
inline constexpr size_t kMaxPathChars = 4095;
inline constexpr size_t kMaxHashListLine = kMaxPathChars + 1 + 19 + 64;
inline constexpr size_t kMaxFileListLine = 2 * kMaxPathChars + 1;

void ReadHashList(const char* fileName, std::vector<FileHashPair>& list);
void ReadFileList(const char* fileName, std::vector<std::string>& list);
// Feeds the whole file into calc, or throws FileIOException.
void HashFile(const char* fileName, IHash_Calc& calc);
// Opens a regular file for reading; returns a descriptor or -1 with errno set (EISDIR for a
// folder, EINVAL for any other file that is not a regular one).
int OpenShared(const char* fileName);

}  // namespace HashFileChecker
