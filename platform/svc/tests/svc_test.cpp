/*
 * Checks the text form of a service list, its round trip through a file, and the rule that keeps
 * the packet driver listed. Parsing is tried on text in memory, while the file tests create the
 * parent folder of svc::defaultPath(), save there and load the result back. Each file test saves
 * its own starting list before it compares anything.
 */
#include <dirmap/dirmap.h>
#include <svc/svc.h>
#include <vt_test/private_root.h>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

namespace {

TEST(ServiceList, ParsesAndRefusesLines) {
  struct Case {
    const char* text;
    bool ok;
    size_t count;
  };
  // Names are compared without regard to case, so "a" and "A" clash and the whole text is refused.
  // One carriage return before the line feed is accepted, but a doubled one is not. A tab inside a
  // path passes, unlike the octets 0x1b and 0x7f.
  const Case cases[] = {
      {"", true, 0},
      {"# comment\n\n  \nSIEVEDRV driver auto /lib/a b.so\r\n", true, 1},
      {"a driver demand /x\nb user disabled /y\n", true, 2},
      {"a driver auto /x\nA user auto /y\n", false, 0},
      {"a kernel auto /x\n", false, 0},
      {"a driver sometimes /x\n", false, 0},
      {"a driver auto relative.so\n", false, 0},
      {"a driver auto\n", false, 0},
      {"a/b driver auto /x\n", false, 0},
      {"a driver auto /x.so \r\r\n", false, 0},
      {"a driver auto /x\x1b.so\n", false, 0},
      {"a driver auto /x\x7f\n", false, 0},
      {"a driver auto /x\t y.so\n", true, 1},
  };
  for (const auto& c : cases) {
    std::vector<svc::Service> out;
    std::string err;
    EXPECT_EQ(svc::parse(c.text, out, &err), c.ok) << c.text << " " << err;
    // The count is compared only for accepted texts; what a refused one leaves in the vector is
    // not checked.
    if (c.ok) {
      EXPECT_EQ(out.size(), c.count) << c.text;
    }
  }
  std::vector<svc::Service> out;
  // The blank before the line feed is dropped while the one inside the path stays.
  ASSERT_TRUE(svc::parse("SIEVEDRV driver auto /lib/a b.so \n", out, nullptr));
  EXPECT_EQ(out[0].path, "/lib/a b.so");
  EXPECT_EQ(out[0].start, svc::Start::automatic);
  ASSERT_NE(svc::find(out, "sievedrv"), nullptr);
  EXPECT_EQ(svc::serviceKey("SIEVEDRV"), "SYSTEM\\CurrentControlSet\\Services\\SIEVEDRV");
  // The length of 19 is given because a plain C string would end at the NUL and leave the
  // acceptable line "a driver auto /x".
  EXPECT_FALSE(svc::parse(std::string_view("a driver auto /x\0y\n", 19), out, nullptr));
}

TEST(ServiceList, SavesLoadsAndRefusesOpenFiles) {
  const std::string path = svc::defaultPath();
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::vector<svc::Service> list = {{"SIEVEDRV", svc::Type::driver, svc::Start::automatic, "/opt/m.so"},
                                    {"trayapp", svc::Type::user, svc::Start::demand, "/opt/trayapp"}};
  std::vector<svc::Service> back;
  // A list file that does not exist counts as an empty list, not as an error.
  ASSERT_TRUE(svc::load(path + ".missing", back, nullptr));
  EXPECT_TRUE(back.empty());
  std::string err;
  ASSERT_TRUE(svc::save(path, list, &err)) << err;
  ASSERT_TRUE(svc::load(path, back, &err)) << err;
  EXPECT_EQ(back, list);
  // Mode 0666 lets every user write the file, so the same content that loaded a moment ago must
  // now be refused.
  ASSERT_EQ(chmod(path.c_str(), 0666), 0);
  EXPECT_FALSE(svc::load(path, back, &err));
}

// The list is written only as it reads back: an entry the reader would refuse or change leaves the file as it was.
TEST(ServiceList, SaveRefusesWhatWouldNotReadBack) {
  const std::string path = svc::defaultPath();
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  const svc::Service good{"SIEVEDRV", svc::Type::driver, svc::Start::automatic, "/opt/m.so"};
  // This one-entry list is the known content that each refused save below must leave in place.
  ASSERT_TRUE(svc::save(path, {good}, nullptr));
  struct Case {
    svc::Service entry;
    const char* reason;
  };
  // The "nl" entry shows why control characters matter: written out, its path would become a
  // second line that reads as a driver named "evil". The last entry repeats the first service's
  // name in lower case, which still counts as a duplicate.
  const Case cases[] = {
      {{"", svc::Type::driver, svc::Start::demand, "/x"}, "bad service name"},
      {{"a b", svc::Type::driver, svc::Start::demand, "/x"}, "bad service name"},
      {{std::string(65, 'n'), svc::Type::driver, svc::Start::demand, "/x"}, "bad service name"},
      {{"rel", svc::Type::user, svc::Start::demand, "x"}, "the path must be absolute"},
      {{"empty", svc::Type::user, svc::Start::demand, ""}, "the path must be absolute"},
      {{"cr", svc::Type::user, svc::Start::demand, "/x\r"}, "a control character in the path"},
      {{"nl", svc::Type::user, svc::Start::demand, "/x\nevil driver auto /y"}, "a control character in the path"},
      {{"blank", svc::Type::user, svc::Start::demand, "/x "}, "blanks at the end of the path"},
      {{"sievedrv", svc::Type::user, svc::Start::demand, "/x"}, "a service listed twice"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reason);
    std::string err;
    EXPECT_FALSE(svc::save(path, {good, c.entry}, &err));
    // Entries are counted from 1, and the valid one comes first, so the reason must name entry 2.
    EXPECT_EQ(err, path + ": entry 2: " + c.reason);
    std::vector<svc::Service> back;
    ASSERT_TRUE(svc::load(path, back, &err)) << err;
    EXPECT_EQ(back, std::vector<svc::Service>{good});
  }
  // What is accepted reads back as written, inner blanks of a path included.
  const std::vector<svc::Service> list = {good, {"tray-app_2", svc::Type::user, svc::Start::disabled, "/a b\tc"}};
  ASSERT_TRUE(svc::save(path, list, nullptr));
  std::vector<svc::Service> back;
  ASSERT_TRUE(svc::load(path, back, nullptr));
  EXPECT_EQ(back, list);
  EXPECT_TRUE(svc::valid_name("SIEVEDRV"));
  EXPECT_FALSE(svc::valid_name("../x"));
}

// Whatever a list holds, the packet driver stays in it, first when it was missing, as it was when it is there.
TEST(ServiceList, KeepsThePacketDriver) {
  const svc::Service driver = svc::packetDriver();
  EXPECT_EQ(driver.name, "SIEVEDRV");
  EXPECT_EQ(driver.type, svc::Type::driver);
  EXPECT_EQ(driver.start, svc::Start::automatic);
  EXPECT_EQ(driver.path, std::string(agentLibDir()) + "libsievedrv_mod.so");
  const svc::Service plugin{"KGOST", svc::Type::driver, svc::Start::automatic, "/opt/kgost.so"};
  // The lower-case name still counts as the packet driver, so this entry keeps its own start mode
  // and path and no default is added.
  const svc::Service own{"sievedrv", svc::Type::driver, svc::Start::demand, "/opt/own.so"};
  struct Case {
    const char* what;
    std::vector<svc::Service> list, kept;
  };
  const Case cases[] = {
      {"empty", {}, {driver}},
      {"a plug-in only", {plugin}, {driver, plugin}},
      {"named already", {plugin, own}, {plugin, own}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<svc::Service> list = c.list;
    svc::keepPacketDriver(list);
    EXPECT_EQ(list, c.kept);
  }
}

}  // namespace
