// Helpers shared by the XML tests: access to the document's private switches, a private
// temporary folder, and running reference programs.
#pragma once

#include <basekit/xmldocument.h>

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

struct XMLDocumentTestAccess {
  static void SetHashProtected(XMLDocument& doc, bool on) { doc.SetHashProtected(on); }
  static bool Save(XMLDocument& doc, const std::string& path) { return doc.Save(path.c_str(), false); }
};

namespace xmltest {

inline XMLDeclaration* element(const std::string& name, const std::string& body = {}) {
  auto* e = new XMLDeclaration(name);
  e->SetBody(body);
  return e;
}

// The tree as the writer puts it at level 0: a compact, ordered picture of everything read.
inline std::string picture(const XMLDeclaration& e) {
  std::string text;
  e.WriteToString(text, 0);
  return text;
}

// Reads input into a fresh document; the error text, prefixed by its class, or the picture.
inline std::string readResult(const std::string& input, bool hashProtected = false) {
  XMLDocument doc("doc");
  XMLDocumentTestAccess::SetHashProtected(doc, hashProtected);
  std::istringstream in(input);
  try {
    doc.Read(in);
  } catch (const XMLParserError& e) {
    return std::string("parser: ") + e.what();
  } catch (const XMLHashError& e) {
    return std::string("hash: ") + e.what();
  }
  return picture(doc);
}

// Runs a shell command; its exit status, with standard output in *out.
inline int run(const std::string& command, std::string* out = nullptr) {
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return -1;
  std::string text;
  char buffer[4096];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) text.append(buffer, n);
  const int status = ::pclose(pipe);
  if (out) *out = text;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

inline bool haveProgram(const std::string& name) { return run("command -v " + name + " >/dev/null 2>&1") == 0; }

// A folder of its own for each test, removed afterwards.
class TempFolderTest : public ::testing::Test {
protected:
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "basekit-xml-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    folder = pattern;
  }
  void TearDown() override {
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
  }
  std::string path(const std::string& name) const { return (folder / name).string(); }

  std::filesystem::path folder;
};

inline std::string fileText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

inline void writeFile(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

}  // namespace xmltest
