// The registry file: values of every type survive a save and a load, keys compare without case, malformed
// and foreign files are refused, and random texts never crash the reader.
#include <registry/registry.h>

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>

#include <vt_test/depth.h>

namespace {

struct TempDir {
  TempDir() {
    char t[] = "/tmp/registry_test_XXXXXX";
    path = mkdtemp(t);
  }
  ~TempDir() { std::filesystem::remove_all(path); }
  std::string path;
};

std::string le(uint64_t v, int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += static_cast<char>(v >> (8 * i));
  return s;
}

TEST(Registry, RoundTripEveryType) {
  TempDir dir;
  const std::string file = dir.path + "/registry";
  registry::Store s(file);
  const std::vector<registry::Value> values = {
      {"Text", registry::REG_SZ, "C:\\a b\t%c\x01 \xD0\x96"},
      {"Empty", registry::REG_SZ, ""},
      {"List", registry::REG_MULTI_SZ, std::string("one\0two\0", 8)},
      {"Dword", registry::REG_DWORD, le(0xFFFFFFFFu, 4)},
      {"Qword", registry::REG_QWORD, le(0x0123456789ABCDEFull, 8)},
      {"Blob", registry::REG_BINARY, std::string("\0\xFF\x10", 3)},
      {"name\twith\ntabs%", registry::REG_SZ, "x"},
  };
  for (const auto& v : values) s.setValue("SOFTWARE\\Vendor\\Product\\RunOnce", v);
  s.setValue("SOFTWARE\\Vendor\\Other", {"v", registry::REG_DWORD, le(7, 4)});
  std::string error;
  ASSERT_TRUE(s.save(&error)) << error;
  struct stat st;
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  registry::Store back(file);
  ASSERT_TRUE(back.load(&error)) << error;
  EXPECT_EQ(back.values("software\\vendor\\product\\runonce"), values);
  ASSERT_NE(back.find("SOFTWARE\\VENDOR\\PRODUCT\\RUNONCE", "dWoRd"), nullptr);
  EXPECT_TRUE(back.deleteValue("SOFTWARE\\Vendor\\Product\\RunOnce", "TEXT"));
  EXPECT_FALSE(back.deleteValue("SOFTWARE\\Vendor\\Product\\RunOnce", "TEXT"));
  EXPECT_TRUE(back.deleteKey("software\\vendor"));
  EXPECT_FALSE(back.hasKey("SOFTWARE\\Vendor\\Other"));
  EXPECT_TRUE(back.keys().empty());
}

TEST(Registry, RefusesForeignAndMalformedFiles) {
  TempDir dir;
  const std::string file = dir.path + "/registry";
  std::string error;
  registry::Store missing(file);
  EXPECT_TRUE(missing.load(&error));  // no file: empty

  struct Case {
    const char* text;
    mode_t mode;
  } cases[] = {
      {"# tunneld registry 1\nK\tv\tSZ\tok\n", 0644},  // readable by others
      {"# tunneld registry 1\nK\tv\tSZ\tok\n", 0660},
      {"# other\nK\tv\tSZ\tok\n", 0600},
      {"# tunneld registry 1\nK\tv\tNOPE\tok\n", 0600},
      {"# tunneld registry 1\nK\tv\tDWORD\t4294967296\n", 0600},
      {"# tunneld registry 1\nK\tv\tSZ\tbad%0\n", 0600},
      {"# tunneld registry 1\nK\tv\tSZ\tnul%00\n", 0600},
      {"# tunneld registry 1\nK\tv\tBINARY\tABC\n", 0600},
      {"# tunneld registry 1\nK\tv\tSZ\n", 0600},
      {"# tunneld registry 1\n\\K\n", 0600},
      {"# tunneld registry 1\nK\\\\L\n", 0600},
      {"# tunneld registry 1\nK\tv\tSZ\ta\nK\tV\tSZ\tb\n", 0600},
      {"", 0600},
  };
  for (const auto& c : cases) {
    unlink(file.c_str());
    std::ofstream(file) << c.text;
    chmod(file.c_str(), c.mode);
    registry::Store s(file);
    EXPECT_FALSE(s.load(&error)) << c.text;
    EXPECT_FALSE(error.empty());
  }
  // A symlink at the path is not followed.
  unlink(file.c_str());
  const std::string target = dir.path + "/target";
  std::ofstream(target) << "# tunneld registry 1\nK\n";
  chmod(target.c_str(), 0600);
  ASSERT_EQ(symlink(target.c_str(), file.c_str()), 0);
  registry::Store linked(file);
  EXPECT_FALSE(linked.load(&error));
}

TEST(Registry, UpdateEditsUnderTheLock) {
  TempDir dir;
  const std::string file = dir.path + "/registry";
  std::string error;
  ASSERT_TRUE(registry::Store::update(
      file,
      [](registry::Store& s) {
        s.setValue("A\\B", {"x", registry::REG_SZ, "1"});
        return true;
      },
      &error));
  ASSERT_TRUE(registry::Store::update(
      file,
      [](registry::Store& s) {
        s.setValue("a\\b", {"y", registry::REG_SZ, "2"});
        return true;
      },
      &error));
  registry::Store s(file);
  ASSERT_TRUE(s.load(&error));
  EXPECT_EQ(s.values("A\\B").size(), 2u);
}

// A value the reader would refuse is refused when saved, so the file keeps what it had and stays readable.
TEST(Registry, SaveRefusesWhatWouldNotReadBack) {
  TempDir dir;
  const std::string file = dir.path + "/registry";
  std::string error;
  ASSERT_TRUE(registry::Store::update(
      file,
      [](registry::Store& s) {
        s.setValue("K", {"kept", registry::REG_SZ, "1"});
        return true;
      },
      &error))
      << error;
  const registry::Value bad[] = {
      {"nul", registry::REG_SZ, std::string("a\0b", 3)},
      {"list", registry::REG_MULTI_SZ, "no end"},
      {"dword", registry::REG_DWORD, std::string(3, 'x')},
      {"qword", registry::REG_QWORD, std::string(4, 'x')},
      {"type", 99, "x"},
  };
  for (const registry::Value& v : bad) {
    error.clear();
    EXPECT_FALSE(registry::Store::update(
        file,
        [&](registry::Store& s) {
          s.setValue("K", v);
          return true;
        },
        &error))
        << v.name;
    EXPECT_NE(error.find("would not read back"), std::string::npos) << v.name << ": " << error;
    registry::Store s(file);
    ASSERT_TRUE(s.load(&error)) << v.name << ": " << error;
    EXPECT_EQ(s.values("K").size(), 1u) << v.name;
  }
}

// Random and mutated texts: the reader answers, and whatever it accepts serializes to a text it reads back
// to the same keys.
TEST(Registry, RandomTextsNeverCrash) {
  std::mt19937 rng(3);
  const std::string seed =
      "# tunneld registry 1\nSOFTWARE\\V\\P\tname\tSZ\tvalue%25\nK\tq\tQWORD\t18446744073709551615\n"
      "K\tb\tBINARY\t00FF\nK\tm\tMULTI_SZ\ta%00b%00\nEmpty\\Key\n";
  const size_t n = vt_test::cases(20000);
  for (size_t i = 0; i < n; ++i) {
    std::string t = seed;
    const int edits = 1 + static_cast<int>(rng() % 4);
    for (int e = 0; e < edits; ++e) {
      const size_t at = rng() % (t.size() + 1);
      switch (rng() % 3) {
        case 0:
          if (at < t.size()) t.erase(at, 1);
          break;
        case 1:
          t.insert(at, 1, static_cast<char>(rng()));
          break;
        default:
          if (at < t.size()) t[at] = "\t\n%\\0AZ"[rng() % 7];
          break;
      }
    }
    registry::KeyMap keys;
    std::string error;
    if (!registry::parse(t, keys, &error)) continue;
    registry::KeyMap again;
    ASSERT_TRUE(registry::parse(registry::serialize(keys), again, &error)) << error;
    ASSERT_EQ(registry::serialize(again), registry::serialize(keys));
  }
}

}  // namespace
