// The folders of the tree as test programs find them at run time.
#include <vt_test/tree.h>

#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <optional>
#include <string>

#include <stdlib.h>

namespace {

std::string real(const std::string& path) {
  char resolved[PATH_MAX];
  return realpath(path.c_str(), resolved) != nullptr ? std::string(resolved) : "";
}

// Unsets a variable for the scope, then restores it.
class WithoutVariable {
public:
  explicit WithoutVariable(const char* name) : name_(name) {
    if (const char* value = std::getenv(name)) saved_ = value;
    unsetenv(name);
  }
  ~WithoutVariable() {
    if (saved_)
      setenv(name_, saved_->c_str(), 1);
    else
      unsetenv(name_);
  }
  WithoutVariable(const WithoutVariable&) = delete;
  WithoutVariable& operator=(const WithoutVariable&) = delete;

private:
  const char* name_;
  std::optional<std::string> saved_;
};

TEST(Tree, FoldersHoldTheBuildAndTheSources) {
  EXPECT_TRUE(vt_test::tree_detail::isFile(std::string(vt_binary_dir()) + "/CMakeCache.txt"));
  EXPECT_TRUE(vt_test::tree_detail::isFile(std::string(vt_source_dir()) + "/tests/support/include/vt_test/tree.h"));
  EXPECT_EQ(std::string(VT_BINARY_DIR), vt_binary_dir());
  EXPECT_EQ(std::string(VT_SOURCE_DIR), vt_source_dir());
}

TEST(Tree, PathsJoinTheFolderAndStayPut) {
  const struct {
    const char* relative;
    bool build;
  } cases[] = {{"tests/vt_test_support_tests", true}, {"CMakeCache.txt", true}, {"tests/support/python", false}};
  for (const auto& c : cases) {
    const char* path = c.build ? vt_build_path(c.relative) : vt_source_path(c.relative);
    EXPECT_EQ(std::string(path), std::string(c.build ? vt_binary_dir() : vt_source_dir()) + "/" + c.relative);
    EXPECT_EQ(path, c.build ? vt_build_path(c.relative) : vt_source_path(c.relative)) << "kept once";
    EXPECT_FALSE(real(path).empty()) << path;
  }
}

// Without the environment (a program run by hand) the build folder is the one above the program's and the
// source folder is read from its CMakeCache.txt: both name the same folders as the environment does.
TEST(Tree, WithoutEnvironmentTheProgramsPlaceGivesTheSameFolders) {
  const std::string build = real(vt_binary_dir());
  const std::string source = real(vt_source_dir());
  WithoutVariable noBuild("VT_BINARY_DIR");
  WithoutVariable noSource("VT_SOURCE_DIR");
  const std::string found = vt_test::tree_detail::findBinaryDir();
  EXPECT_EQ(real(found), build);
  EXPECT_EQ(real(vt_test::tree_detail::findSourceDir(found)), source);
}

TEST(Tree, RelativeOrEmptyVariablesAreIgnored) {
  for (const char* value : {"", "relative/build", "."}) {
    WithoutVariable keep("VT_BINARY_DIR");
    setenv("VT_BINARY_DIR", value, 1);
    EXPECT_EQ(vt_test::tree_detail::fromEnvironment("VT_BINARY_DIR"), "") << value;
  }
  WithoutVariable keep("VT_BINARY_DIR");
  setenv("VT_BINARY_DIR", "/some/build//", 1);
  EXPECT_EQ(vt_test::tree_detail::fromEnvironment("VT_BINARY_DIR"), "/some/build");
}

}  // namespace
