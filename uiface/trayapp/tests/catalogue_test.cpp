// The text catalogue and its language files: a file made for it translates every text it carries, a file of another
// catalogue version is refused whole.
#include "catalogue.h"
#include "entry.h"

#include <basecore/lng.h>
#include <vt_test/tree.h>
#include <widgetlib/qtloc.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace {

namespace fs = std::filesystem;

class CatalogueFiles : public testing::Test {
protected:
  void SetUp() override {
    char t[] = "/tmp/trayapp_lng_XXXXXX";
    folder = mkdtemp(t);
    folder += "/";
    for (const char* language : {"eng", "rus"}) {
      const std::string name = std::string("trayapp.") + language + ".lng";
      fs::copy_file(std::string(vt_build_path(TRAYAPP_LNG_FOLDER)) + name, folder + name);
    }
  }
  void TearDown() override {
    // Back to English for the other tests of the process.
    Loc::QTModule module("trayapp", tt::localization());
    std::string error;
    EXPECT_TRUE(module.load(folder.c_str(), "eng", &error)) << error;
    fs::remove_all(folder);
  }
  bool load(const char* language, std::string& error) {
    Loc::QTModule module("trayapp", tt::localization());
    return module.load(folder.c_str(), language, &error);
  }
  std::string folder;
};

TEST_F(CatalogueFiles, RussianReplacesTheTextsItCarries) {
  EXPECT_EQ(tt::P1ControlPanel, "%1 - Control Panel");
  EXPECT_EQ(tt::localization().count, tt::kCount);
  EXPECT_EQ(tt::localization().stamp, tt::kStamp);
  std::string error;
  ASSERT_TRUE(load("rus", error)) << error;
  EXPECT_EQ(tt::P1ControlPanel, QString::fromUtf8("%1 - Панель управления"));
  EXPECT_EQ(tt::AdminLogin, QString::fromUtf8("Вход администратора"));
  // A text the translation lacks stays English.
  EXPECT_EQ(tt::DownloadAndInstall, "Download and Install");
}

TEST_F(CatalogueFiles, AnotherStampOrCountIsRefusedWhole) {
  const std::string path = folder + "trayapp.rus.lng";
  std::string bytes;
  {
    std::ifstream in(path, std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(in), {});
  }
  ASSERT_GT(bytes.size(), 24u);
  // Header: u32 0, "LCLR", u32 layout version, u32 encoding, u32 stamp, u32 count.
  std::string otherStamp = bytes;
  otherStamp[16] = static_cast<char>(otherStamp[16] ^ 0x5A);
  std::ofstream(path, std::ios::binary | std::ios::trunc) << otherStamp;
  std::string error;
  EXPECT_FALSE(load("rus", error));
  EXPECT_NE(error.find("versions are different"), std::string::npos) << error;
  EXPECT_EQ(tt::P1ControlPanel, "%1 - Control Panel");

  std::string otherCount = bytes;
  otherCount[20] = static_cast<char>(otherCount[20] + 1);
  std::ofstream(path, std::ios::binary | std::ios::trunc) << otherCount;
  error.clear();
  EXPECT_FALSE(load("rus", error));
  EXPECT_EQ(tt::P1ControlPanel, "%1 - Control Panel");
}

TEST(StartUp, CommandLineAndUsage) {
  const struct {
    const char* first;
    trayapp::StartMode mode;
  } cases[] = {
      {"-tray", trayapp::StartMode::TrayOnly}, {"/TRAY", trayapp::StartMode::TrayOnly},
      {"-Bar", trayapp::StartMode::Bar},       {"/bar", trayapp::StartMode::Bar},
      {"--help", trayapp::StartMode::Help},    {"-help", trayapp::StartMode::Help},
      {"/HELP", trayapp::StartMode::Help},     {"-?", trayapp::StartMode::Help},
      {"/?", trayapp::StartMode::Help},        {"-other", trayapp::StartMode::Normal},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.first);
    char program[] = "trayapp";
    std::string first = c.first;
    char second[] = "-bar";
    char* argv[] = {program, first.data(), second, nullptr};
    EXPECT_EQ(trayapp::parseCommandLine(3, argv), c.mode);
  }
  char program[] = "trayapp";
  char* alone[] = {program, nullptr};
  EXPECT_EQ(trayapp::parseCommandLine(1, alone), trayapp::StartMode::Normal);
}

}  // namespace
