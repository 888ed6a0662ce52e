// Helpers shared by the cipherutil tests: temporary folders, files, hex, running programs.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace cipherutil_test {

class TempDir {
public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return m_path; }
  std::string file(const std::string& name) const { return m_path + "/" + name; }

private:
  std::string m_path;
};

void writeFile(const std::string& path, const std::string& bytes);
std::string readFile(const std::string& path);
std::string toHex(const uint8_t* bytes, size_t n);
std::string reverseHex(const std::string& hex);  // byte-reverses a hex text
std::vector<uint8_t> randomBytes(size_t n, uint32_t seed);

struct CommandResult {
  int status = -1;  // exit status, or -1 when the command did not exit normally
  std::string out;  // standard output
  std::string err;  // standard error
};
// Runs a shell command line; stdout and stderr are captured separately.
CommandResult runCommand(const std::string& commandLine);
std::string shellQuote(const std::string& s);

}  // namespace cipherutil_test
