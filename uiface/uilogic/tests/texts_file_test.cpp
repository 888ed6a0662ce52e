// The library's text list and its language files: the list sorted by English text without repeats, the Russian
// source naming the same texts in the same order, the English file built from the list, and a file of another
// build refused.
#include <uilogic/texts.h>

#include <vt_test/tree.h>

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

struct ListedText {
  const char* name;
  const char* english;
  const char** variable;
};

const ListedText kList[] = {
#define UI_TEXT(name, english) {#name, english, &uilogic::txt::name},
#include <uilogic/ui_texts.def>
#undef UI_TEXT
};

std::string readFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// The names of a dictionary source, in order.
std::vector<std::string> sourceNames(const std::string& path) {
  std::vector<std::string> names;
  std::istringstream in(readFile(path));
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    const size_t eq = line.find(" = ");
    if (eq == std::string::npos) continue;
    const std::string name = line.substr(0, eq);
    if (name != "stamp") names.push_back(name);
  }
  return names;
}

// Puts every variable back as the list has it, whatever a test loaded.
class TextsFile : public ::testing::Test {
protected:
  void SetUp() override {
    for (const ListedText& t : kList) saved_.push_back(*t.variable);
  }
  void TearDown() override {
    for (size_t i = 0; i < saved_.size(); ++i) *kList[i].variable = saved_[i];
  }
  static std::string folder() { return vt_build_path(UILOGIC_LNG_FOLDER); }

  std::vector<const char*> saved_;
};

TEST(TextList, SortedByEnglishTextWithoutRepeats) {
  ASSERT_EQ(static_cast<size_t>(uilogic::textCount()), std::size(kList));
  for (size_t i = 1; i < std::size(kList); ++i)
    EXPECT_LT(std::string(kList[i - 1].english), std::string(kList[i].english))
        << kList[i - 1].name << " before " << kList[i].name;
}

TEST(TextList, TheRussianSourceNamesEveryTextInOrder) {
  std::vector<std::string> listed;
  for (const ListedText& t : kList) listed.push_back(t.name);
  EXPECT_EQ(sourceNames(vt_source_path("uiface/uilogic/lng/uilogic.rus.txt")), listed);
}

TEST_F(TextsFile, TheEnglishFileLoadsAndAnotherStampIsRefused) {
  Loc::UIModule module;
  std::string error;
  ASSERT_TRUE(module.load(folder().c_str(), "eng", &error)) << error;
  for (const ListedText& t : kList) EXPECT_STREQ(*t.variable, t.english) << t.name;

  ASSERT_TRUE(module.load(folder().c_str(), "rus", &error)) << error;
  EXPECT_STREQ(uilogic::txt::txt_Type, "Тип");
  EXPECT_STREQ(uilogic::txt::txt_Error_Service_isn_t_running, "Ошибка: служба не запущена.");

  // The same file with the stamp of another build: refused, the Russian texts stay.
  std::string bytes = readFile(folder() + "uilogic.eng.lng");
  constexpr size_t kStampOffset = 16;
  ASSERT_GT(bytes.size(), kStampOffset + 4);
  uint32_t stamp = 0;
  std::memcpy(&stamp, bytes.data() + kStampOffset, 4);
  EXPECT_EQ(stamp, uilogic::kTextsStamp);
  stamp ^= 1;
  std::memcpy(bytes.data() + kStampOffset, &stamp, 4);
  char pattern[] = "/tmp/uilogic_lng_XXXXXX";
  const std::string other = std::string(mkdtemp(pattern)) + "/";
  std::ofstream(other + "uilogic.eng.lng", std::ios::binary) << bytes;
  EXPECT_FALSE(module.load(other.c_str(), "eng", &error));
  EXPECT_FALSE(error.empty());
  EXPECT_STREQ(uilogic::txt::txt_Type, "Тип");
  fs::remove_all(other);
}

}  // namespace
