// The configuration interface with a user plug-in library of the tree: start on an empty database, install from a
// description file with a map section, lookups and instance counts, uninstall refused while an instance is open,
// enable and disable, a restart that loads the plug-in from "zpm.cfg".
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

#include <dirmap/dirmap.h>
#include <provset/provset.h>
#include <vt_test/private_root.h>

namespace {

std::vector<std::string> g_messages;

// Keeps messages of all levels, since a host's sink is called without filtering, and drops the
// prefix so that tests can compare plain text.
void sink(const char*, int32_t, int32_t, const char* text) { g_messages.emplace_back(text); }

// The whole message must match, counts and punctuation included.
bool logged(const std::string& text) {
  for (const auto& m : g_messages)
    if (m == text) return true;
  return false;
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void write_file(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

ZPAlgRecord request(uint32_t id, uint32_t type, uint32_t mode, uint32_t flags) {
  ZPAlgRecord r{};
  r.Id = id;
  r.Type = type;
  r.Mode = mode;
  r.Flags = flags;
  return r;
}

// Each test begins without a database, backup or map left by an earlier one, and with the library
// started. Tests that need a restart call ZP_Conf_Finit and then start() themselves.
class ConfTest : public ::testing::Test {
protected:
  void SetUp() override {
    etc_ = systemEtcDir();
    std::filesystem::create_directories(etc_);
    for (const char* f : {"zpm.cfg", "zpm.cfg.bak", "zpm.map"}) ::unlink((etc_ + f).c_str());
    start();
  }
  void TearDown() override { ZP_Conf_Finit(); }
  // The log comes before ZP_Conf_Init because the tests read the messages written while plug-ins
  // load. Older messages are cleared first, so a match after a restart belongs to that restart.
  void start() {
    g_messages.clear();
    ASSERT_EQ(ZP_Conf_InitLog(sink), 1);
    ZP_SetLogLevel(4);
    ASSERT_EQ(ZP_Conf_Init(3, 0, nullptr, 0), 1);
  }
  // Name, version, date and maker agree with what the test plug-in reports. The map gives one id
  // in hexadecimal and one in decimal on purpose: 0x132 is 306, the HMAC's id, and 833 is the
  // MGM's.
  std::string description() {
    const std::string path = etc_ + "testplug.cfg";
    write_file(path, std::string("[plg]\nName=testplug\nCompanyName=Test maker\nVersion=3.7\nDate=31.01.2024\n"
                                 "Algs=2\nActiveAlgs=2\nFlags=user, enable\nService=\nPath=") +
                         PROVSET_TEST_PLUGIN + "\n[alg_map]\nTEST_HMAC=0x132\nTEST_MGM=833\n");
    return path;
  }
  std::string etc_;
};

TEST_F(ConfTest, EmptyDatabaseAndBuiltins) {
  EXPECT_TRUE(logged("Conf_LoadPlugins: OK. (all=0; active=0; success load=0)"));
  ZPPluginRecord rec;
  EXPECT_EQ(ZP_Conf_GetPluginInfo(0, &rec), 12);
  ZPAlgRecord r = request(26, 1, 1, ZP_ALG_KERNEL);
  std::strcpy(r.Name, "");
  // A value the algorithm does not have, to show that a successful lookup overwrites the caller's
  // record.
  r.KeyLength = 99;
  EXPECT_EQ(ZP_Conf_GetAlg(nullptr, &r, nullptr), 1);
  EXPECT_STREQ(r.Name, "NULL");
  EXPECT_EQ(r.KeyLength, 0u);
  ZPAlgInstance* inst = nullptr;
  r = request(26, 1, 1, ZP_ALG_KERNEL);
  ASSERT_EQ(ZP_Conf_GetAlg(nullptr, &r, &inst), 1);
  EXPECT_EQ(inst->Alg.Flags, 0x89u);
  // The instance belongs to the caller, who deletes it.
  delete inst;
  // The same id, type and mode asked for as a user algorithm finds nothing, so the flags take part
  // in the search.
  r = request(26, 1, 1, ZP_ALG_USER);
  EXPECT_EQ(ZP_Conf_GetAlg(nullptr, &r, nullptr), 12);
}

TEST_F(ConfTest, InstallLookupUninstall) {
  const ZPPluginRecord* seen = nullptr;
  // The callback is a plain function pointer, so the lambda cannot capture; a static carries the
  // record out of it.
  static ZPPluginRecord installed;
  ASSERT_EQ(ZP_Conf_InstallPlugin(description().c_str(), nullptr, [](const ZPPluginRecord* r) { installed = *r; }), 1);
  (void)seen;
  EXPECT_STREQ(installed.Header.Name, "testplug");
  EXPECT_EQ(ZP_Conf_ChkDB((etc_ + "zpm.cfg").c_str()), 1);
  // The map is rewritten in hexadecimal under a section that carries the plug-in's name: 833 comes
  // back as 0x341, which is 768 + 64 + 1.
  EXPECT_NE(read_file(etc_ + "zpm.map").find("[testplug_alg_map]\nTEST_HMAC=0x132\nTEST_MGM=0x341\n"),
            std::string::npos);
  EXPECT_EQ(ZP_Conf_DMapLookTable("TEST_MGM"), 833u);

  ZPPluginRecord rec;
  ASSERT_EQ(ZP_Conf_GetPluginInfo(0, &rec), 1);
  // The plug-in reports itself with ZP_PLG_NOT_LOADED; once installed that flag is gone and the
  // one for the unseeded generator is set until the seeding below.
  EXPECT_EQ(rec.Header.Flags, uint32_t{ZP_PLG_USER | ZP_PLG_ENABLE | ZP_PLG_RNG_NOT_SEEDED});
  EXPECT_EQ(rec.ActiveAlgs, 2u);
  EXPECT_EQ(std::string(rec.Header.Date, 8), "20240131");
  // 32 bytes is the shortest seed the test plug-in accepts.
  uint8_t seed[32] = {1};
  EXPECT_EQ(ZP_Conf_InitPluginRNG("testplug", seed, sizeof seed, "test"), 1);
  ASSERT_EQ(ZP_Conf_GetPluginInfo(0, &rec), 1);
  EXPECT_EQ(rec.Header.Flags & ZP_PLG_RNG_NOT_SEEDED, 0u);

  // An instance raises the open count; uninstall is refused until it is returned.
  ZPAlgRecord r = request(306, 64, 7, ZP_ALG_USER);
  // The output length is the caller's choice and must reach the instance, while KeySize1 must come
  // from the plug-in's own record.
  r.OutputLength = 16;
  ZPAlgInstance* inst = nullptr;
  ASSERT_EQ(ZP_Conf_GetAlg(nullptr, &r, &inst), 1);
  EXPECT_EQ(inst->Alg.OutputLength, 16u);
  EXPECT_EQ(inst->Alg.KeySize1, 32u);
  EXPECT_EQ(inst->Alg.Flags & ZP_ALG_DRIVER_OWNED, 0u);
  ASSERT_EQ(ZP_Conf_GetPluginInfo(0, &rec), 1);
  EXPECT_EQ(rec.OpenInstances, 1u);
  uint32_t in_use = 0;
  EXPECT_EQ(ZP_Conf_UninstallPlugin("testplug", &in_use), 29);
  EXPECT_EQ(in_use, 1u);
  // Returning lowers the open count but does not free the object, so the delete is still needed,
  // and in this order.
  ZP_Conf_ReturnAlg(inst);
  delete inst;
  EXPECT_EQ(ZP_Conf_UninstallPlugin("testplug", &in_use), 1);
  EXPECT_EQ(in_use, 0u);
  EXPECT_EQ(ZP_Conf_GetPluginInfo(0, &rec), 12);
  // Uninstalling takes the map section away too, and a name that is no longer mapped looks up as
  // 0.
  EXPECT_EQ(read_file(etc_ + "zpm.map").find("testplug"), std::string::npos);
  EXPECT_EQ(ZP_Conf_DMapLookTable("TEST_MGM"), 0u);
  EXPECT_EQ(ZP_Conf_ChkDB((etc_ + "zpm.cfg").c_str()), 1);
}

TEST_F(ConfTest, TwinsAndLibraryPath) {
  ASSERT_EQ(ZP_Conf_InstallPlugin(description().c_str(), nullptr, nullptr), 1);
  // The plug-in is still installed from the line above, so the same description is refused with
  // 18.
  EXPECT_EQ(ZP_Conf_InstallPlugin(description().c_str(), nullptr, nullptr), 18);
  uint32_t in_use = 0;
  ASSERT_EQ(ZP_Conf_UninstallPlugin("testplug", &in_use), 1);
  // A library path installs straight from the library, whatever the case of its ending.
  const std::string upper = etc_ + "TESTPLUG.SO";
  std::filesystem::copy_file(PROVSET_TEST_PLUGIN, upper, std::filesystem::copy_options::overwrite_existing);
  ASSERT_EQ(ZP_Conf_InstallPlugin(upper.c_str(), nullptr, nullptr), 1);
  ZPPluginRecord rec;
  ASSERT_EQ(ZP_Conf_GetPluginInfo(0, &rec), 1);
  EXPECT_EQ(std::string(rec.Path), upper);
  EXPECT_EQ(ZP_Conf_UninstallPlugin("testplug", &in_use), 1);
  // A path the database would read back cut (';') or as lines of its own is refused, the file untouched.
  const std::string before = read_file(etc_ + "zpm.cfg");
  for (const std::string folder : {"a;b", "n\n[vuzaro_plugins]\nplg_all=5\n"}) {
    SCOPED_TRACE(folder);
    const std::string dir = etc_ + folder + "/";
    std::filesystem::create_directories(dir);
    std::filesystem::copy_file(PROVSET_TEST_PLUGIN, dir + "testplug.so",
                               std::filesystem::copy_options::overwrite_existing);
    EXPECT_EQ(ZP_Conf_InstallPlugin((dir + "testplug.so").c_str(), nullptr, nullptr), 10);
    EXPECT_EQ(read_file(etc_ + "zpm.cfg"), before);
  }
}

TEST_F(ConfTest, EnableDisableAndRestart) {
  ASSERT_EQ(ZP_Conf_InstallPlugin(description().c_str(), nullptr, nullptr), 1);
  // Only the id is set: zero in type, mode and flags does not narrow the match.
  ZPAlgRecord t = request(833, 0, 0, 0);
  // The name is given in capitals to check that plug-ins are found whatever the case.
  EXPECT_EQ(ZP_Conf_DisableAlg("TESTPLUG", &t), 1);
  ZPAlgRecord r = request(833, 65, 6, ZP_ALG_USER);
  EXPECT_EQ(ZP_Conf_GetAlg(nullptr, &r, nullptr), 12);
  EXPECT_EQ(ZP_Conf_EnableAlg("testplug", &t), 1);
  // Enabling looks for a disabled algorithm that matches; the call before has already enabled the
  // only one, so this one answers 12.
  EXPECT_EQ(ZP_Conf_EnableAlg("testplug", &t), 12);
  EXPECT_EQ(ZP_Conf_GetAlg(nullptr, &r, nullptr), 1);
  // With all fields zero the request matches every algorithm. Disabling takes both at once,
  // whereas enabling below needs one call for each.
  ZPAlgRecord zero{};
  EXPECT_EQ(ZP_Conf_DisableAlg("testplug", &zero), 1);
  ZPAlgEntry e;
  ASSERT_EQ(ZP_Conf_GetAlgInfo(0, 1, &e), 1);
  EXPECT_EQ(e.Alg.Flags & ZP_ALG_ENABLED, 0u);
  // The plug-in has two algorithms, at index 0 and 1, so index 2 is past the end.
  EXPECT_EQ(ZP_Conf_GetAlgInfo(0, 2, &e), 12);
  // One call enables one algorithm.
  EXPECT_EQ(ZP_Conf_EnableAlg("testplug", &zero), 1);
  ASSERT_EQ(ZP_Conf_GetAlgInfo(0, 1, &e), 1);
  EXPECT_EQ(e.Alg.Flags & ZP_ALG_ENABLED, 0u);
  EXPECT_EQ(ZP_Conf_EnableAlg("testplug", &zero), 1);

  // A provider handle selects its plug-in; a disabled plug-in answers 12 through it.
  void* handle = nullptr;
  ASSERT_EQ(ZP_Conf_GetProvider(&r, nullptr, &handle), 1);
  EXPECT_EQ(ZP_Conf_GetAlg(static_cast<uint64_t*>(handle), &r, nullptr), 1);
  EXPECT_EQ(ZP_Conf_DisablePlugin("testplug"), 1);
  EXPECT_EQ(ZP_Conf_GetAlg(static_cast<uint64_t*>(handle), &r, nullptr), 12);
  // The handle outlives the disabling of its plug-in and still has to be returned.
  EXPECT_EQ(ZP_Conf_ReturnProvider(handle), 1);
  EXPECT_EQ(ZP_Conf_EnablePlugin("nosuch"), 12);

  // The next start keeps it disabled, then loads it when enabled.
  ZP_Conf_Finit();
  start();
  EXPECT_TRUE(logged("Conf_LoadPlugins: OK. (all=1; active=0; success load=0; disable=1)"));
  ZPPluginRecord rec;
  ASSERT_EQ(ZP_Conf_GetPluginInfo(0, &rec), 1);
  // A disabled plug-in keeps its place in the list and can be queried, but its library is not
  // loaded.
  EXPECT_EQ(rec.Header.Flags & ZP_PLG_NOT_LOADED, uint32_t{ZP_PLG_NOT_LOADED});
  g_messages.clear();
  EXPECT_EQ(ZP_Conf_EnablePlugin("testplug"), 1);
  // Enabling an active plug-in succeeds again, unlike enabling an algorithm that is already
  // enabled.
  EXPECT_EQ(ZP_Conf_EnablePlugin("testplug"), 1);
  EXPECT_TRUE(logged("ZP_Conf_EnablePlugin: plugin testplug is active."));
  // Enabling loaded the library in the running process, so the lookup works before any restart.
  EXPECT_EQ(ZP_Conf_GetAlg(nullptr, &r, nullptr), 1);
  ZP_Conf_Finit();
  start();
  EXPECT_TRUE(logged("Conf_LoadPlugins: OK. (all=1; active=1; success load=1)"));
  // The map is read again at start, so the names from the description survive the restart.
  EXPECT_EQ(ZP_Conf_DMapLookTable("TEST_HMAC"), 0x132u);
  uint32_t in_use = 0;
  EXPECT_EQ(ZP_Conf_UninstallPlugin("testplug", &in_use), 1);
}

// start() asks for mode 3, so this test repeats its steps by hand with mode 1. The user plug-in
// then counts as active but not loaded, and the start as a whole still succeeds.
TEST_F(ConfTest, LoadModeWithoutUserPlugins) {
  ASSERT_EQ(ZP_Conf_InstallPlugin(description().c_str(), nullptr, nullptr), 1);
  ZP_Conf_Finit();
  g_messages.clear();
  ASSERT_EQ(ZP_Conf_InitLog(sink), 1);
  ASSERT_EQ(ZP_Conf_Init(1, 0, nullptr, 0), 1);
  EXPECT_TRUE(logged("Conf_LoadPlugins: plugin not loaded (not needed) (testplug). Status=52"));
  EXPECT_TRUE(logged("Conf_LoadPlugins: End. (all=1; active=1; success load=0; unsuccess load=1)"));
}

TEST_F(ConfTest, FailedCheckStopsStart) {
  ZP_Conf_Finit();
  // A handwritten database that announces one plug-in but has no section for it.
  write_file(etc_ + "zpm.cfg", "[vuzaro_plugins]\nplg_all=1\nplg_enable=0\nplg_kernel=0\nplg_user=0\n");
  ASSERT_EQ(ZP_Conf_InitLog(sink), 1);
  EXPECT_EQ(ZP_Conf_Init(3, 0, nullptr, 0), 53);
  ZPPluginRecord rec;
  // 5 and not 12: after the failed start the interface is not running at all, so the question of
  // an index does not arise.
  EXPECT_EQ(ZP_Conf_GetPluginInfo(0, &rec), 5);
  ZPAlgRecord t{};
  EXPECT_EQ(ZP_Conf_EnableAlg("x", &t), 5);
  ::unlink((etc_ + "zpm.cfg").c_str());
  // Once the bad file is gone the same process can start again, with the log still set up from
  // before.
  EXPECT_EQ(ZP_Conf_Init(3, 0, nullptr, 0), 1);
}

// A bare library name in the description lies beside the description file.
TEST_F(ConfTest, BarePathBesideDescription) {
  const std::string dir = etc_ + "plugins/";
  std::filesystem::create_directories(dir);
  std::filesystem::copy_file(PROVSET_TEST_PLUGIN, dir + "testplug.so",
                             std::filesystem::copy_options::overwrite_existing);
  write_file(dir + "testplug.cfg",
             "[plg]\nName=testplug\nCompanyName=Test maker\nVersion=3.7\nDate=31.01.2024\n"
             "Algs=2\nActiveAlgs=2\nFlags=user, enable\nService=\nPath=testplug.so\n");
  ASSERT_EQ(ZP_Conf_InstallPlugin((dir + "testplug.cfg").c_str(), nullptr, nullptr), 1);
  ZPPluginRecord rec;
  ASSERT_EQ(ZP_Conf_GetPluginInfo(0, &rec), 1);
  EXPECT_EQ(std::string(rec.Path), dir + "testplug.so");
  uint32_t in_use = 0;
  EXPECT_EQ(ZP_Conf_UninstallPlugin("testplug", &in_use), 1);
  // A library that does not load: 38, and nothing is added.
  EXPECT_EQ(ZP_Conf_InstallPlugin((dir + "missing.so").c_str(), nullptr, nullptr), 38);
  // Index 0 is empty again after the uninstall, so the failed install added no record.
  EXPECT_EQ(ZP_Conf_GetPluginInfo(0, &rec), 12);
}

TEST_F(ConfTest, PacketDriverMissing) {
  ZP_Conf_Finit();
  ASSERT_EQ(ZP_Conf_InitLog(sink), 1);
  // The second argument asks for the packet driver, which the test environment does not provide.
  // The start fails with 14 and the device handle keeps its all-ones value.
  EXPECT_EQ(ZP_Conf_Init(3, 1, nullptr, 0), 14);
  EXPECT_EQ(ZP_Conf_GetCPMDevHandle(), ~uint64_t{0});
  // The call answers 5 although the entry pointer is null, as nothing is started.
  EXPECT_EQ(ZP_Conf_GetAlgInfo(0, 0, nullptr), 5);
}

}  // namespace
