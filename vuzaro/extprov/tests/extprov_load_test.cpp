// The plug-in as provset loads it: installed from its library file (which installs and starts its twin beside it in
// the kernel host), looked up and opened through the configuration interface, counted while an instance is open,
// and removed again.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <extcsp/extcsp.h>
#include <extprov/extprov.h>
#include <provset/provset.h>
#include <vt_test/exec_image.h>

#include "khost_harness.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

std::vector<std::string> g_log;
void sink(const char*, int32_t, int32_t, const char* text) { g_log.emplace_back(text); }
std::string all_log() {
  std::string s;
  for (const auto& l : g_log) s += l + "\n";
  return s;
}

class ExtprovLoad : public extprov_test::KhostFixture {
protected:
  // The real twin runs over the kernel-mode CSP module, which the host loads at its start.
  std::vector<svc::Service> extra_services() const override {
    return {{"cpdrvlib", svc::Type::driver, svc::Start::automatic, CPDRVLIB_MOD}};
  }
  void TearDown() override {
    ZP_Conf_Finit();
    stop_host();
  }
};

TEST_F(ExtprovLoad, InstalledLookedUpOpenedAndRemoved) {
  // The plug-in's file and its twin's module side by side.
  const fs::path dir = vt_test::privateRoot() + "/plugins";
  fs::create_directories(dir);
  fs::copy_file(EXTPROV_LIBRARY, dir / "libextprov.so");
  fs::copy_file(EXTPROV_TWIN, dir / "extprov.sys");
  fs::create_directories(systemEtcDir());

  ASSERT_EQ(ZP_Conf_InitLog(sink), 1);
  const char key[] = "the daemon's crypt key";
  ASSERT_EQ(ZP_Conf_Init(3, 0, key, sizeof key), ZP_OK);
  ASSERT_EQ(ZP_Conf_InstallPlugin((dir / "libextprov.so").c_str(), nullptr, nullptr), ZP_OK)
      << all_log() << extprov_test::read_file(out_);
  ZPPluginRecord rec;
  ASSERT_EQ(ZP_Conf_GetPluginInfo(0, &rec), ZP_OK);
  EXPECT_STREQ(rec.Header.Name, "extprov");
  EXPECT_EQ(rec.Header.AlgCount, 14u);
  EXPECT_TRUE(fs::exists(std::string(systemTmpDir()) + "dev/extprov"));
  for (uint32_t i = 0; i < 14; ++i) {
    ZPAlgEntry e;
    ASSERT_EQ(ZP_Conf_GetAlgInfo(0, i, &e), ZP_OK);
    EXPECT_NE(e.Alg.Flags & ZP_ALG_ACTIVE, 0u) << e.Alg.Name;
    if (e.Alg.Flags & ZP_ALG_KERNEL) {
      EXPECT_NE(e.KernelIndex, 0u) << e.Alg.Name;
    }
  }

  // The 256-bit HMAC row, opened with the RFC 7836 key.
  ZPAlgRecord request{};
  request.Id = 306;
  request.Type = 64;
  request.Mode = 7;
  request.Flags = ZP_ALG_USER;
  ZPAlgInstance* inst = nullptr;
  ASSERT_EQ(ZP_Conf_GetAlg(nullptr, &request, &inst), ZP_OK) << all_log();
  void* handle = nullptr;
  ASSERT_EQ(ZP_Conf_GetProvider(&request, nullptr, &handle), ZP_OK);
  void* provider = reinterpret_cast<void*>(static_cast<uintptr_t>(static_cast<uint64_t*>(handle)[1]));
  Bytes k(32);
  for (uint32_t i = 0; i < 32; ++i) k[i] = static_cast<uint8_t>(i);
  ZPKeyDescriptor keys[3] = {};
  keys[0].Type = ZPA_DATA;
  keys[0].Value = reinterpret_cast<uint64_t>(k.data());
  keys[0].Length = 32;
  ASSERT_EQ(reinterpret_cast<ZPUserOpen>(inst->Ops.Open)(provider, inst, keys, 0), ZP_OK);
  Bytes data = {0x01, 0x26, 0xbd, 0xb8, 0x78, 0x00, 0xaf, 0x21, 0x43, 0x41, 0x45, 0x65, 0x63, 0x78, 0x01, 0x00};
  Bytes mac(32);
  uint32_t want = 32;
  ASSERT_EQ(
      reinterpret_cast<ZPUserTransform>(inst->Ops.Forward)(inst, data.data(), data.size(), mac.data(), &want, nullptr),
      ZP_OK);
  EXPECT_EQ(mac[0], 0xa1);
  EXPECT_EQ(mac[31], 0xd9);

  // While the instance is counted the plug-in cannot go.
  uint32_t in_use = 0;
  EXPECT_EQ(ZP_Conf_UninstallPlugin("extprov", &in_use), ZP_ERR_CANT_DELETE);
  EXPECT_EQ(in_use, 1u);
  ASSERT_EQ(reinterpret_cast<ZPUserClose>(inst->Ops.Close)(inst), ZP_OK);
  ZP_Conf_ReturnAlg(inst);
  delete inst;
  ZP_Conf_ReturnProvider(handle);
  EXPECT_EQ(ZP_Conf_UninstallPlugin("extprov", &in_use), ZP_OK) << all_log();
  EXPECT_EQ(in_use, 0u);
  EXPECT_FALSE(fs::exists(std::string(systemTmpDir()) + "dev/extprov"));
}

struct ToolRun {
  int code = -1000;
  std::string out, err;
};

// The administrator's tool with no daemon to answer: it works on the configuration itself (direct mode).
ToolRun provtool(const std::vector<std::string>& args) {
  const std::string out = vt_test::privateRoot() + "/provtool.out", err = vt_test::privateRoot() + "/provtool.err";
  std::vector<std::string> argv{"provtool"};
  argv.insert(argv.end(), args.begin(), args.end());
  const vt_test::ExecImage image(PROVTOOL_PROGRAM, argv, {{"LC_ALL", "C.UTF-8"}});
  const pid_t pid = fork();
  if (pid == 0) {
    const int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (o < 0 || e < 0 || dup2(o, 1) < 0 || dup2(e, 2) < 0) _exit(126);
    image.exec();
  }
  int st = 0;
  waitpid(pid, &st, 0);
  ToolRun r;
  r.code = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  r.out = extprov_test::read_file(out);
  r.err = extprov_test::read_file(err);
  return r;
}

TEST_F(ExtprovLoad, ProvtoolInstallsItDirectlyAndListsItsAlgorithms) {
  const fs::path dir = vt_test::privateRoot() + "/plugins";
  fs::create_directories(dir);
  fs::copy_file(EXTPROV_LIBRARY, dir / "libextprov.so", fs::copy_options::overwrite_existing);
  fs::copy_file(EXTPROV_TWIN, dir / "extprov.sys", fs::copy_options::overwrite_existing);
  fs::create_directories(systemEtcDir());

  ToolRun r = provtool({"-i", (dir / "libextprov.so").string()});
  ASSERT_EQ(r.code, 0) << r.out << r.err << extprov_test::read_file(out_);
  EXPECT_NE(r.err.find("Using direct access"), std::string::npos) << r.err;
  EXPECT_NE(r.out.find("[ok]"), std::string::npos) << r.out;
  // The twin runs in the host, beside the kernel-mode CSP the host loaded first.
  EXPECT_TRUE(fs::exists(std::string(systemTmpDir()) + "dev/extprov")) << extprov_test::read_file(out_);
  EXPECT_TRUE(fs::exists(std::string(systemTmpDir()) + "dev/cpdrvlib")) << extprov_test::read_file(out_);

  r = provtool({"-p", "extprov", "-a"});
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("Algorithms:\n"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("not available"), std::string::npos) << r.out;
  const std::string listed = r.out.substr(r.out.find("Algorithms:\n"));
  // One line a row: "  <name> | <flags>"; the six packet-engine rows run in the kernel.
  size_t rows = 0, kernel = 0;
  for (size_t at = 0, end; (end = listed.find('\n', at)) != std::string::npos; at = end + 1) {
    const std::string line = listed.substr(at, end - at);
    if (line.find(" | ") == std::string::npos) continue;
    ++rows;
    if (line.find("| kernel,enable") != std::string::npos) ++kernel;
  }
  EXPECT_EQ(kernel, 6u) << r.out;
  EXPECT_EQ(rows, 14u) << r.out;

  r = provtool({"-r", "extprov"});
  EXPECT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_FALSE(fs::exists(std::string(systemTmpDir()) + "dev/extprov")) << extprov_test::read_file(out_);
}

// A host whose service list knows no kernel-mode CSP.
class ExtprovLoadAlone : public extprov_test::KhostFixture {
protected:
  void TearDown() override { stop_host(); }
};

// The kernel-mode CSP's module beside the plug-in: provtool's install makes it the service "cpdrvlib", listed ahead of
// the twin, so the host runs it without anyone setting it up, the plug-in starts on it, and a host started afresh
// from the list loads both again. Removing the plug-in leaves the CSP.
TEST_F(ExtprovLoadAlone, ProvtoolInstallsTheKernelCspComingWithThePlugIn) {
  const fs::path dir = vt_test::privateRoot() + "/plugins";
  fs::create_directories(dir);
  fs::copy_file(EXTPROV_LIBRARY, dir / "libextprov.so", fs::copy_options::overwrite_existing);
  fs::copy_file(EXTPROV_TWIN, dir / "extprov.sys", fs::copy_options::overwrite_existing);
  fs::copy_file(CPDRVLIB_MOD, dir / "cpdrvlib_mod.so", fs::copy_options::overwrite_existing);
  fs::create_directories(systemEtcDir());
  const std::string devices = std::string(systemTmpDir()) + "dev/";

  ToolRun r = provtool({"-i", (dir / "libextprov.so").string()});
  ASSERT_EQ(r.code, 0) << r.out << r.err << extprov_test::read_file(out_);
  EXPECT_NE(r.out.find("[ok]"), std::string::npos) << r.out;
  EXPECT_TRUE(fs::exists(devices + "cpdrvlib")) << extprov_test::read_file(out_);
  EXPECT_TRUE(fs::exists(devices + "extprov")) << extprov_test::read_file(out_);
  auto listed = [] {
    std::vector<svc::Service> services;
    EXPECT_TRUE(svc::load(svc::defaultPath(), services, nullptr));
    return services;
  };
  std::vector<svc::Service> services = listed();
  const svc::Service* csp = svc::find(services, "cpdrvlib");
  const svc::Service* twin = svc::find(services, "extprov");
  ASSERT_NE(csp, nullptr);
  ASSERT_NE(twin, nullptr);
  EXPECT_LT(csp, twin);
  EXPECT_EQ(csp->path, (dir / "cpdrvlib_mod.so").string());
  EXPECT_EQ(csp->start, svc::Start::automatic);

  restart_host();
  EXPECT_TRUE(fs::exists(devices + "cpdrvlib")) << extprov_test::read_file(out_);
  EXPECT_TRUE(fs::exists(devices + "extprov")) << extprov_test::read_file(out_);
  r = provtool({"-p", "extprov", "-a"});
  ASSERT_EQ(r.code, 0) << r.out << r.err << extprov_test::read_file(out_);
  EXPECT_NE(r.out.find("Algorithms:\n"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("not available"), std::string::npos) << r.out;

  r = provtool({"-r", "extprov"});
  EXPECT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_FALSE(fs::exists(devices + "extprov"));
  EXPECT_TRUE(fs::exists(devices + "cpdrvlib"));
  services = listed();
  EXPECT_NE(svc::find(services, "cpdrvlib"), nullptr);
  EXPECT_EQ(svc::find(services, "extprov"), nullptr);
}

}  // namespace
