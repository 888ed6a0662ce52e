// ".lng" files and localization modules: the format, its result codes and error texts, the
// library's built dictionaries, and a randomized run of damaged files through the loader.
#include <basecore/lng.h>
#include <basecore/ttt.h>

#include <gtest/gtest.h>
#include <vt_test/depth.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <fstream>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace {

using Bytes = std::string;

const uint32_t kStamp = 0xA1B2C3D4;

std::string env(const char* name, const char* fallback) {
  const char* v = getenv(name);
  return v ? v : fallback;
}
// The build tree: VT_BINARY_DIR when the test runner sets it, else the folder above the
// test program's own ("<build>/tests/<program>").
std::string buildDir() {
  if (const char* dir = getenv("VT_BINARY_DIR")) return dir;
  char exe[4096];
  const ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (n <= 0) return "..";
  std::string path(exe, size_t(n));
  path.resize(path.rfind('/'));
  path.resize(path.rfind('/'));
  return path;
}
std::string sourceDir() { return env("VT_SOURCE_DIR", "../../.."); }
std::string lngFolder() { return buildDir() + "/lib/"; }

// Writes a file with the given numbers in either byte order (independent of the tool).
Bytes number(uint32_t v, bool big) {
  Bytes b(4, '\0');
  for (int i = 0; i < 4; ++i) b[big ? 3 - i : i] = char((v >> (8 * i)) & 0xFF);
  return b;
}

// The two-text example "ab", "c": 41 bytes.
Bytes example(bool big) {
  Bytes f = number(0, big) + (big ? "RLCL" : "LCLR");
  for (uint32_t v : {1u, 8u, kStamp, 2u, 5u, 0u, 3u}) f += number(v, big);
  f += Bytes("ab\0c\0", 5);
  return f;
}

// Runs the loader over bytes held in memory.
IDLocLoader::ErrorCode loadBytes(IDLocLoader& loader, IDLocLoader::Localization& description, const Bytes& bytes) {
  Bytes copy = bytes;
  FILE* f = copy.empty() ? fopen("/dev/null", "rb") : fmemopen(copy.data(), copy.size(), "rb");
  EXPECT_NE(nullptr, f);
  const IDLocLoader::ErrorCode code = loader.load(f, description);
  fclose(f);
  return code;
}

Bytes readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class TempFolder {
public:
  TempFolder() {
    char tmpl[] = "/tmp/lng_test_XXXXXX";
    path = mkdtemp(tmpl);
    path += '/';
  }
  ~TempFolder() { std::system(("rm -rf '" + path + "'").c_str()); }
  void write(const std::string& name, const Bytes& bytes) const {
    std::ofstream(path + name, std::ios::binary) << bytes;
  }
  std::string path;
};

TEST(LngFormat, ExampleAndItsBigEndianTwinLoad) {
  for (bool big : {false, true}) {
    const Bytes file = example(big);
    ASSERT_EQ(41u, file.size());
    IDLocLoader::Localization description{2, 8, kStamp};
    IDLocLoader loader;
    ASSERT_EQ(IDLocLoader::LOADED, loadBytes(loader, description, file)) << big;
    EXPECT_STREQ("ab", loader.text(0));
    EXPECT_STREQ("c", loader.text(1));
    EXPECT_EQ(nullptr, loader.text(2));
  }
  const unsigned char expected[41] = {0, 0, 0,    0,    0x4C, 0x43, 0x4C, 0x52, 1,    0,    0, 0,    8, 0,
                                      0, 0, 0xD4, 0xC3, 0xB2, 0xA1, 2,    0,    0,    0,    5, 0,    0, 0,
                                      0, 0, 0,    0,    3,    0,    0,    0,    0x61, 0x62, 0, 0x63, 0};
  EXPECT_EQ(Bytes(reinterpret_cast<const char*>(expected), 41), example(false));
}

TEST(LngFormat, WriterToolProducesTheExampleBytes) {
  TempFolder dir;
  dir.write("ex.txt", "# example\nstamp = 0xA1B2C3D4\nFIRST = ab\nSECOND = c\n");
  const std::string cmd = buildDir() + "/bin/lngwrite " + dir.path + "ex.txt " + dir.path + "ex.lng";
  ASSERT_EQ(0, std::system(cmd.c_str()));
  EXPECT_EQ(example(false), readFile(dir.path + "ex.lng"));

  dir.write("bad.txt", "FIRST = no stamp\n");
  const std::string bad = buildDir() + "/bin/lngwrite " + dir.path + "bad.txt " + dir.path + "bad.lng 2>/dev/null";
  const int status = std::system(bad.c_str());
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) != 0);
}

TEST(LngFormat, ResultCodes) {
  auto patched = [](size_t offset, uint32_t v, bool big = false) {
    Bytes f = example(big);
    f.replace(offset, 4, number(v, big));
    return f;
  };
  struct Case {
    const char* name;
    Bytes file;
    int code;
  };
  Bytes noNul = example(false);
  noNul[40] = 'x';
  Bytes badMagic = example(false);
  badMagic[7] = 'X';
  const Case cases[] = {
      {"leading number", patched(0, 1), 2},
      {"magic", badMagic, 2},
      {"version", patched(8, 2), 3},
      {"encoding", patched(12, 16), 4},
      {"stamp", patched(16, kStamp + 1), 5},
      {"count", patched(20, 3), 2},
      {"text length 0", patched(24, 0), 2},
      {"negative text length", patched(24, 0x80000000u), 2},
      {"offset past block", patched(32, 5), 2},
      {"offset past block, big-endian", patched(32, 5, true), 2},
      {"huge offset", patched(28, 0xFFFFFFFFu), 2},
      {"block without final NUL", noNul, 2},
      {"text length beyond the file", patched(24, 0x7FFFFFFF), 6},
      {"empty file", Bytes(), 6},
  };
  for (const Case& c : cases) {
    IDLocLoader::Localization description{2, 8, kStamp};
    IDLocLoader loader;
    EXPECT_EQ(c.code, loadBytes(loader, description, c.file)) << c.name;
    EXPECT_FALSE(loader.loaded()) << c.name;
  }
  // Every truncation of a valid file is an early end.
  for (size_t n = 0; n < 41; ++n) {
    IDLocLoader::Localization description{2, 8, kStamp};
    IDLocLoader loader;
    EXPECT_EQ(IDLocLoader::READ_ERROR, loadBytes(loader, description, example(n % 2).substr(0, n))) << n;
  }
}

// A stream that cannot seek (a pipe) is read in steps; a short one still ends with code 6.
TEST(LngFormat, NonSeekableStreams) {
  auto viaPipe = [](const Bytes& bytes, IDLocLoader& loader, IDLocLoader::Localization& description) {
    int fds[2];
    EXPECT_EQ(0, pipe(fds));
    EXPECT_EQ(ssize_t(bytes.size()), write(fds[1], bytes.data(), bytes.size()));
    close(fds[1]);
    FILE* f = fdopen(fds[0], "rb");
    const int code = loader.load(f, description);
    fclose(f);
    return code;
  };
  IDLocLoader::Localization description{2, 8, kStamp};
  IDLocLoader loader;
  EXPECT_EQ(IDLocLoader::LOADED, viaPipe(example(true), loader, description));
  EXPECT_STREQ("c", loader.text(1));
  Bytes longer = example(false);
  longer.replace(24, 4, number(70000, false));
  IDLocLoader other;
  EXPECT_EQ(IDLocLoader::READ_ERROR, viaPipe(longer, other, description));
}

TEST(LngFormat, FailedLoadKeepsPreviousTextsAndCountZeroLoads) {
  IDLocLoader::Localization description{2, 8, kStamp};
  IDLocLoader loader;
  ASSERT_EQ(IDLocLoader::LOADED, loadBytes(loader, description, example(false)));
  Bytes bad = example(false);
  bad[32] = 9;
  EXPECT_EQ(IDLocLoader::INVALID_DATA, loadBytes(loader, description, bad));
  EXPECT_STREQ("c", loader.text(1));

  IDLocLoader::Localization none{0, 8, kStamp};
  IDLocLoader empty;
  const Bytes zero = example(false).substr(0, 20) + number(0, false);
  EXPECT_EQ(24u, zero.size());
  EXPECT_EQ(IDLocLoader::LOADED, loadBytes(empty, none, zero));
  EXPECT_EQ(0, empty.loadedCount());
}

TEST(LngFormat, ProgramVariablesReceiveTexts) {
  static const char* first = nullptr;
  static const char* second = nullptr;
  static const char** targets[] = {&first, &second};
  CCLocLoader::Localization description{2, 8, kStamp, targets};
  TempFolder dir;
  dir.write("vars.rus.lng", example(true));
  Loc::CCModule module("vars", description, true);
  Loc::CCModule copy(module);  // copied before loading, as modules are
  std::string error;
  ASSERT_TRUE(module.load(dir.path.c_str(), "rus", &error)) << error;
  EXPECT_STREQ("ab", first);
  EXPECT_STREQ("c", second);
}

TEST(LngModule, PathsAndErrorTexts) {
  std::string path;
  Loc::Module::makePath("/x/", "basecore", nullptr, path);
  EXPECT_EQ("/x/basecore.eng.lng", path);
  Loc::Module::makePath("dir", "m", "rus", path);
  EXPECT_EQ("dirm.rus.lng", path);

  const char* reasons[] = {nullptr,
                           "Could not find or access localization",
                           "Localization data is invalid",
                           "Localization data has unsupported version",
                           "Localization character encoding is wrong",
                           "Localization and executable file versions are different",
                           "Error during file reading",
                           "Not enough memory"};
  for (int code = 0; code <= 8; ++code) {
    std::string error;
    Loc::Module::makeError("/p/f.lng", code, &error);
    const std::string reason = code >= 1 && code <= 7 ? std::string(": ") + reasons[code] : "";
    EXPECT_EQ("Localization loading failed" + reason + "\n(file: /p/f.lng)", error) << code;
  }
  Loc::Module::makeError("/p", 2, nullptr);  // no text wanted
}

TEST(LngModule, LoadOutcomes) {
  TempFolder dir;
  Bytes badOffset = example(false);
  badOffset[32] = 5;
  dir.write("good.eng.lng", example(false));
  dir.write("bad.eng.lng", badOffset);
  dir.write("stamp.eng.lng", example(false).replace(16, 4, number(1, false)));

  IDLocLoader::Localization description{2, 8, kStamp};
  static IDLocLoader loaders[4];
  const char* names[] = {"A", "B"};
  struct Case {
    const char* module;
    const char* language;
    bool required;
    bool result;
    const char* reason;
    const char* file;
  };
  const Case cases[] = {
      {"good", nullptr, true, true, nullptr, nullptr},
      {"bad", "eng", true, false, "Localization data is invalid", "bad.eng.lng"},
      {"stamp", "eng", true, false, "Localization and executable file versions are different", "stamp.eng.lng"},
      {"missing", "eng", true, false, "Could not find or access localization", "missing.eng.lng"},
      {"good", "rus", true, false, "Could not find or access localization", "good.rus.lng"},
  };
  for (const Case& c : cases) {
    Loc::IdModule module(c.module, description, names, loaders[0], LocDictionaryId(5));
    std::string error = "untouched";
    EXPECT_EQ(c.result, module.load(dir.path.c_str(), c.language, &error)) << c.module;
    if (c.reason)
      EXPECT_EQ(std::string("Localization loading failed: ") + c.reason + "\n(file: " + dir.path + c.file + ")", error);
    else
      EXPECT_EQ("untouched", error);
  }
  TTT::dictionaries[5] = nullptr;
  TTT::localizations[5] = nullptr;
  TTT::stringids[5] = nullptr;

  static const char* var = nullptr;
  static const char** targets[] = {&var, &var};
  CCLocLoader::Localization ccDescription{2, 8, kStamp, targets};
  Loc::CCModule optional("missing", ccDescription, false);
  std::string error = "untouched";
  EXPECT_TRUE(optional.load(dir.path.c_str(), "eng", &error));
  EXPECT_EQ("untouched", error);

  // A loader stops at its first failing module; the modules before it keep their texts.
  IDLocLoader::Localization d1{2, 8, kStamp};
  Loc::Loader loader;
  loader.addModule(new Loc::CCModule("missing", ccDescription, false));
  loader.addModule(new Loc::IdModule("good", d1, names, loaders[1], LocDictionaryId(5)));
  loader.addModule(new Loc::IdModule("bad", d1, names, loaders[2], LocDictionaryId(5)));
  loader.addModule(new Loc::IdModule("good", d1, names, loaders[3], LocDictionaryId(5)));
  EXPECT_FALSE(loader.load(dir.path.c_str(), "eng", &error));
  EXPECT_NE(std::string::npos, error.find("bad.eng.lng"));
  EXPECT_STREQ("ab", loaders[1].text(0));
  EXPECT_FALSE(loaders[2].loaded());
  EXPECT_FALSE(loaders[3].loaded());
  TTT::dictionaries[5] = nullptr;
  TTT::localizations[5] = nullptr;
  TTT::stringids[5] = nullptr;

  Loc::Loader empty;
  EXPECT_TRUE(empty.load(dir.path.c_str(), "eng", &error));
}

// Names and texts of a dictionary source: "NAME = text" lines.
std::vector<std::pair<std::string, std::string>> sourceEntries(const std::string& language) {
  std::ifstream in(sourceDir() + "/lib/basecore/lng/basecore." + language + ".txt");
  std::vector<std::pair<std::string, std::string>> entries;
  std::string line;
  while (std::getline(in, line)) {
    const size_t eq = line.find(" = ");
    if (line.rfind("LCA__", 0) == 0 && eq != std::string::npos)
      entries.emplace_back(line.substr(0, eq), line.substr(eq + 3));
  }
  return entries;
}

TEST(LngBasecore, BuiltDictionariesHoldEveryMessage) {
  EXPECT_EQ(79, basecoreLocalization.count);
  EXPECT_EQ(8, basecoreLocalization.encoding);
  EXPECT_EQ(0xB81A2C30u, basecoreLocalization.stamp);

  std::vector<std::string> texts[2];
  const char* languages[] = {"eng", "rus"};
  for (int l = 0; l < 2; ++l) {
    // The sources list the names in the library's order.
    const auto entries = sourceEntries(languages[l]);
    ASSERT_EQ(size_t(LCA__COUNT), entries.size()) << languages[l];
    for (int i = 0; i < LCA__COUNT; ++i) EXPECT_EQ(basecoreStringIds[i], entries[i].first) << languages[l];

    Loc::BasecoreModule module;
    std::string error;
    ASSERT_TRUE(module.load(lngFolder().c_str(), languages[l], &error)) << error;
    for (int i = 0; i < LCA__COUNT; ++i) {
      const char* text = TTT::get(LOCDICT_BASECORE, i);
      ASSERT_NE(nullptr, text) << languages[l] << " " << i;
      EXPECT_NE('\0', text[0]) << languages[l] << " " << i;
      texts[l].push_back(text);
    }
    EXPECT_EQ(nullptr, TTT::get(LOCDICT_BASECORE, LCA__COUNT));
  }

  // Every message takes exactly the arguments its name announces, in both languages.
  const std::regex directive("%[^%]|%%");
  for (int i = 0; i < LCA__COUNT; ++i) {
    const std::string name = basecoreStringIds[i];
    std::string expected;
    if (name == "LCA__Line_d_Column_d")
      expected = "%d%d";
    else if (name == "LCA__Error_code_d")
      expected = "%d";
    else if (name.size() > 2 && name.compare(name.size() - 2, 2, "_s") == 0)
      expected = "%s";
    else if (name == "LCA__Could_not_get_information_for" || name == "LCA__Invalid_date_required_format_is")
      expected = "%s";
    for (int l = 0; l < 2; ++l) {
      std::string found;
      for (auto it = std::sregex_iterator(texts[l][i].begin(), texts[l][i].end(), directive);
           it != std::sregex_iterator(); ++it)
        found += it->str();
      EXPECT_EQ(expected, found) << languages[l] << " " << name;
    }
    EXPECT_NE(texts[0][i], texts[1][i]) << name;
  }
}

TEST(LngBasecore, LanguageSelection) {
  Loc::BasecoreModule module;
  std::string error;
  ASSERT_TRUE(module.load(lngFolder().c_str(), "eng", &error)) << error;

  IDLocLoader russian;
  FILE* f = fopen((lngFolder() + "basecore.rus.lng").c_str(), "rb");
  ASSERT_NE(nullptr, f);
  ASSERT_EQ(IDLocLoader::LOADED, russian.load(f, basecoreLocalization));
  fclose(f);
  IDLocLoader* rusTable[LOC_DICTIONARY_COUNT] = {};
  rusTable[LOCDICT_BASECORE] = &russian;

  TTT e(LOCDICT_BASECORE, LCA__Cannot_open_file);
  e.append(LOCDICT_BASECORE, LCA__Path_s) < "/etc/x";
  e.append(LOCDICT_BASECORE, LCA__Line_d_Column_d) < 3 < 14;
  std::string eng, rus;
  e.translate(eng);
  e.translate(rus, rusTable);
  EXPECT_EQ("Cannot open file\nPath: /etc/x\nLine 3, column 14", eng);
  EXPECT_EQ("Не удалось открыть файл\nПуть: /etc/x\nСтрока 3, столбец 14", rus);

  // The same module reloaded in Russian switches the registry's texts.
  ASSERT_TRUE(module.load(lngFolder().c_str(), "rus", &error)) << error;
  e.translate(rus);
  EXPECT_EQ("Не удалось открыть файл\nПуть: /etc/x\nСтрока 3, столбец 14", rus);
  ASSERT_TRUE(module.load(lngFolder().c_str(), nullptr, &error)) << error;  // "eng" by default
  EXPECT_STREQ("Cannot open file", TTT::get(LOCDICT_BASECORE, LCA__Cannot_open_file));
}

// Damaged images of valid files never crash the loader nor read outside them (ASan watches);
// whatever loads holds NUL-terminated texts inside its block.
TEST(LngRobustness, MutatedFilesGiveCodes) {
  struct Seed {
    Bytes bytes;
    IDLocLoader::Localization description;
  };
  std::vector<Seed> seeds = {{example(false), {2, 8, kStamp}},
                             {example(true), {2, 8, kStamp}},
                             {readFile(lngFolder() + "basecore.eng.lng"), basecoreLocalization},
                             {readFile(lngFolder() + "basecore.rus.lng"), basecoreLocalization}};
  ASSERT_GT(seeds[2].bytes.size(), 1000u);
  std::mt19937 rng(20240611);
  const int kImages = static_cast<int>(vt_test::cases(300000));
  int loaded = 0;
  for (int n = 0; n < kImages; ++n) {
    Seed& seed = seeds[n % seeds.size()];
    Bytes image = seed.bytes;
    const int edits = 1 + int(rng() % 4);
    for (int e = 0; e < edits; ++e) {
      const size_t at = rng() % image.size();
      switch (rng() % 5) {
        case 0:
          image[at] = char(rng());
          break;  // a random byte
        case 1:
          image[at] ^= char(1u << (rng() % 8));
          break;  // a bit flip
        case 2:
          image.resize(at + 1);
          break;   // truncation
        case 3: {  // a header or offset number
          const size_t fields = std::min<size_t>(image.size() / 4, 12);
          if (fields) image.replace(4 * (rng() % fields), 4, number(uint32_t(rng()), rng() % 2));
          break;
        }
        default:
          image.insert(at, 1, char(rng()));
          break;  // an extra byte
      }
    }
    IDLocLoader loader;
    const int code = loadBytes(loader, seed.description, image);
    ASSERT_GE(code, 0);
    ASSERT_LE(code, 7);
    if (code == IDLocLoader::LOADED) {
      ++loaded;
      for (int i = 0; i < seed.description.count; ++i) ASSERT_GE(strlen(loader.text(i)), 0u);
    }
  }
  EXPECT_GT(loaded, 0);
}

}  // namespace
