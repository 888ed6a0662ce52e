// The algorithm resolution against the real plug-in configuration: a start on an empty database, where the kernel
// level offers only the configuration's built-ins and the user level the core's own algorithms, and a user plug-in
// installed from its description file, whose algorithms answer the daemon's query before the core's.
#include <lp_cfg/algs.h>

#include <dirmap/dirmap.h>
#include <ike/crypto_adapter.h>
#include <provset/provset.h>
#include <zp/alg_vocabulary.h>
#include <zp/zp_conf.h>

#include <vt_test/depth.h>
#include <vt_test/private_root.h>

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <unistd.h>
#include <vector>

using namespace LPCFG;

namespace {

void quiet(const char*, int32_t, int32_t, const char*) {}

class PluginQuery : public ::testing::Test {
protected:
  void SetUp() override {
    etc_ = systemEtcDir();
    std::filesystem::create_directories(etc_);
    for (const char* f : {"zpm.cfg", "zpm.cfg.bak", "zpm.map"}) ::unlink((etc_ + f).c_str());
    ASSERT_EQ(ZP_Conf_InitLog(quiet), 1);
    ASSERT_EQ(ZP_Conf_Init(3, 0, nullptr, 0), 1);
  }
  void TearDown() override { ZP_Conf_Finit(); }

  // Installs the test user plug-in ("testplug": "TEST HMAC" 0x132/64/7 and "TEST MGM" 0x341/65/6, user level).
  void installTestPlugin() {
    const std::string path = etc_ + "testplug.cfg";
    std::ofstream(path, std::ios::trunc) << "[plg]\nName=testplug\nCompanyName=Test maker\nVersion=3.7\n"
                                            "Date=31.01.2024\nAlgs=2\nActiveAlgs=2\nFlags=user, enable\nService=\n"
                                            "Path="
                                         << PROVSET_TEST_PLUGIN << "\n";
    ASSERT_EQ(ZP_Conf_InstallPlugin(path.c_str(), nullptr, nullptr), 1);
  }

  std::string etc_;
};

struct Case {
  const char* name;
  uint32_t kind;
  uint32_t location;
  const char* provider;  // null: unavailable
  uint32_t pluginValue;
};

void expectResolves(const Case& c) {
  alg_t a;
  a.name = c.name;
  a.kind = c.kind;
  a.location = c.location;
  const bool available = alg_resolve_by_name(a);
  if (!c.provider) {
    EXPECT_FALSE(available) << c.name << " at " << c.location << " from " << a.providerName;
    EXPECT_EQ(a.available, 0);
    return;
  }
  ASSERT_TRUE(available) << c.name << " at " << c.location;
  EXPECT_EQ(a.available, 1);
  EXPECT_EQ(a.providerName, c.provider) << c.name << " at " << c.location;
  EXPECT_EQ(a.pluginValue, c.pluginValue) << c.name << " at " << c.location;
}

}  // namespace

// Empty database: the kernel level has the built-in NULL, LZS and DEFLATE and nothing else; the user level has the
// core's algorithms, which compress nothing.
TEST_F(PluginQuery, EmptyDatabaseKernelBuiltinsAndTheCoreAtUserLevel) {
  ZPPluginRecord rec;
  ASSERT_EQ(ZP_Conf_GetPluginInfo(0, &rec), 12);
  const Case cases[] = {
      {"NULL", 0, 1, "NULL", 0},
      {"DEFLATE", 5, 1, "DEFLATE", 0},
      {"LZS", 5, 1, "LZS", 0},
      {"AES-CBC-256", 0, 1, nullptr, 0},
      {"SHA2.256-HMAC128", 3, 1, nullptr, 0},
      {"STREEBOG256", 1, 1, nullptr, 0},
      {"DH-MODP-2048", 4, 1, nullptr, 0},
      {"DEFLATE", 5, 0, nullptr, 0},
      {"LZS", 5, 0, nullptr, 0},
      {"NULL", 0, 0, "NULL", 0x01001A00},
      {"AES-CBC-256", 0, 0, "AES-CBC", 0x02002F00},
      {"SHA2.256-HMAC128", 3, 0, "SHA2.256-HMAC128", 0x67005000},
      {"STREEBOG256-HMAC128", 3, 0, "STREEBOG256-HMAC128", 0x67013200},
      {"MAGMA-MGM", 0, 0, "MAGMA-MGM", 0x26034100},
  };
  for (const Case& c : cases) expectResolves(c);

  // The built-in's record comes back whole, its level bits included.
  ZPAlgRecord r{};
  r.Id = 4097;
  r.Type = 2;
  r.Mode = 1;
  ASSERT_EQ(ZP_Conf_GetAlg(0, r, 0, kZpConfKernel), 1);
  EXPECT_STREQ(r.Name, "DEFLATE");
  EXPECT_EQ(r.Flags, 0x9u);
  r = ZPAlgRecord{};
  r.Id = 4097;
  r.Type = 2;
  r.Mode = 1;
  r.Flags = ZP_ALG_KERNEL;  // the location flag decides, not the level bits brought in
  EXPECT_EQ(ZP_Conf_GetAlg(0, r, 0, 0), 12);
}

// A user plug-in answers the daemon's user-level query before the core, opens nothing doing so, is not asked at
// kernel level, and leaves the answer to the core again when it is disabled.
TEST_F(PluginQuery, UserPluginAnswersBeforeTheCore) {
  installTestPlugin();
  const Case withPlugin[] = {
      {"STREEBOG256-HMAC128", 3, 0, "TEST HMAC", 0},
      {"MAGMA-MGM", 0, 0, "TEST MGM", 0},
      {"SHA2.256-HMAC128", 3, 0, "SHA2.256-HMAC128", 0x67005000},  // not the plug-in's: the core's
      {"STREEBOG256-HMAC128", 3, 1, nullptr, 0},
      {"MAGMA-MGM", 0, 1, nullptr, 0},
      {"DEFLATE", 5, 1, "DEFLATE", 0},
  };
  for (const Case& c : withPlugin) expectResolves(c);

  ZPPluginRecord rec;
  ASSERT_EQ(ZP_Conf_GetPluginInfo(0, &rec), 1);
  EXPECT_EQ(rec.OpenInstances, 0u);

  ASSERT_EQ(ZP_Conf_DisablePlugin("testplug"), 1);
  const Case disabled[] = {
      {"STREEBOG256-HMAC128", 3, 0, "STREEBOG256-HMAC128", 0x67013200},
      {"MAGMA-MGM", 0, 0, "MAGMA-MGM", 0x26034100},
  };
  for (const Case& c : disabled) expectResolves(c);

  ASSERT_EQ(ZP_Conf_EnablePlugin("testplug"), 1);
  expectResolves({"STREEBOG256-HMAC128", 3, 0, "TEST HMAC", 0});
  uint32_t in_use = 5;
  EXPECT_EQ(ZP_Conf_UninstallPlugin("testplug", &in_use), 1);
  EXPECT_EQ(in_use, 0u);
  expectResolves({"STREEBOG256-HMAC128", 3, 0, "STREEBOG256-HMAC128", 0x67013200});
}

// Random requests at both levels, with stray level bits, asked with the plug-in enabled and again with it disabled:
// the plug-in changes exactly the user-level answers for its two algorithms, the kernel level answers only the
// built-ins, and the daemon's query never opens an instance.
TEST_F(PluginQuery, RandomRequestsDifferOnlyWhereThePluginAnswers) {
  installTestPlugin();
  struct Triple {
    uint32_t id, type, mode;
    const char* name;
  };
  const Triple plugin[] = {{306, 64, 7, "TEST HMAC"}, {833, 65, 6, "TEST MGM"}};
  const Triple builtin[] = {{26, 1, 1, "NULL"}, {4098, 2, 1, "LZS"}, {4097, 2, 1, "DEFLATE"}};
  auto is = [](const ZPAlgRecord& r, const Triple& t) { return r.Id == t.id && r.Type == t.type && r.Mode == t.mode; };
  static constexpr uint32_t kUsages[] = {0, 1, 2, 3, 4, 5, 7, 64, 65};

  std::mt19937 rng(20261214);
  struct Asked {
    ZPAlgRecord request;
    uint32_t location;
    int32_t status;
    ZPAlgRecord answer;
  };
  std::vector<Asked> asked;
  const std::size_t n = vt_test::cases(20000, 200);
  for (std::size_t i = 0; i < n; ++i) {
    ZPAlgRecord r{};
    switch (rng() % 3) {
      case 0: {
        const IkeAlgRow& row = kIkeAlgTable[rng() % std::size(kIkeAlgTable)];
        ike_zp_make_descriptor(r, row.id, kUsages[rng() % std::size(kUsages)], 0);
        break;
      }
      case 1: {
        const Triple& t = rng() % 2 ? plugin[rng() % 2] : builtin[rng() % 3];
        r.Id = t.id;
        r.Type = t.type;
        r.Mode = t.mode;
        r.KeyLength = rng() % 40;
        r.OutputLength = rng() % 40;
        break;
      }
      default:
        r.Id = rng() % 1100;
        r.Type = kUsages[rng() % std::size(kUsages)];
        r.Mode = rng() % 32;
        break;
    }
    r.Flags = rng() % 4;
    const uint32_t location = rng() % 2 ? kZpConfKernel : 0;
    Asked a{r, location, 0, r};
    a.status = ZP_Conf_GetAlg(0, a.answer, 0, location);
    asked.push_back(a);
  }
  ZPPluginRecord rec;
  ASSERT_EQ(ZP_Conf_GetPluginInfo(0, &rec), 1);
  EXPECT_EQ(rec.OpenInstances, 0u);

  ASSERT_EQ(ZP_Conf_DisablePlugin("testplug"), 1);
  for (const Asked& a : asked) {
    ZPAlgRecord alone = a.request;
    const int32_t status = ZP_Conf_GetAlg(0, alone, 0, a.location);
    const bool kernel = a.location != 0;
    const Triple* offered = nullptr;
    for (const Triple& t : plugin)
      if (!kernel && is(a.request, t)) offered = &t;
    const std::string what = std::to_string(a.request.Id) + "/" + std::to_string(a.request.Type) + "/" +
                             std::to_string(a.request.Mode) + (kernel ? " kernel" : " user");
    if (a.request.Id == 0 || a.request.Type == 0) {
      EXPECT_EQ(a.status, 10) << what;
      EXPECT_EQ(status, 10) << what;
      continue;
    }
    if (offered) {
      ASSERT_EQ(a.status, 1) << what;
      EXPECT_STREQ(a.answer.Name, offered->name) << what;
      EXPECT_EQ(a.answer.Flags & (ZP_ALG_USER | ZP_ALG_KERNEL), uint32_t{ZP_ALG_USER}) << what;
    } else {
      ASSERT_EQ(a.status, status) << what;
      EXPECT_EQ(std::memcmp(&a.answer, &alone, sizeof alone), 0) << what;
    }
    if (kernel) {
      bool isBuiltin = false;
      for (const Triple& t : builtin)
        if (is(a.request, t)) {
          isBuiltin = true;
          EXPECT_STREQ(alone.Name, t.name) << what;
        }
      EXPECT_EQ(status, isBuiltin ? 1 : 12) << what;
    }
  }
}
