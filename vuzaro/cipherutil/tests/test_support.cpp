#include "test_support.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <sys/wait.h>

#include <wire/hex.h>

namespace cipherutil_test {

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "cipherutil-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    throw std::runtime_error("mkdtemp failed");
  }
  m_path = pattern;
}

TempDir::~TempDir() {
  std::error_code ec;
  // Restore permissions a test may have taken away, so the folder can be removed.
  for (auto& e : std::filesystem::recursive_directory_iterator(m_path, ec)) {
    std::filesystem::permissions(e.path(), std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ec);
  }
  std::filesystem::remove_all(m_path, ec);
}

void writeFile(const std::string& path, const std::string& bytes) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(bytes.data(), std::streamsize(bytes.size()));
  if (!f) {
    throw std::runtime_error("cannot write " + path);
  }
}

std::string readFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

std::string toHex(const uint8_t* bytes, size_t n) { return wire::to_hex(std::span<const uint8_t>(bytes, n)); }

std::string reverseHex(const std::string& hex) {
  std::string r;
  for (size_t i = hex.size(); i >= 2; i -= 2) {
    r += hex.substr(i - 2, 2);
  }
  return r;
}

std::vector<uint8_t> randomBytes(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<uint8_t> v(n);
  for (auto& b : v) {
    b = uint8_t(rng());
  }
  return v;
}

std::string shellQuote(const std::string& s) {
  std::string q = "'";
  for (char c : s) {
    if (c == '\'') {
      q += "'\\''";
    } else {
      q += c;
    }
  }
  return q + "'";
}

CommandResult runCommand(const std::string& commandLine) {
  TempDir capture;
  const std::string outFile = capture.file("out"), errFile = capture.file("err");
  const std::string full = "(" + commandLine + ") >" + shellQuote(outFile) + " 2>" + shellQuote(errFile);
  const int raw = std::system(full.c_str());
  CommandResult r;
  if (raw != -1 && WIFEXITED(raw)) {
    r.status = WEXITSTATUS(raw);
  }
  r.out = readFile(outFile);
  r.err = readFile(errFile);
  return r;
}

}  // namespace cipherutil_test
