// Code levels: the probe rules, the PP_FastVuzaro write and read rules, and the level chosen on emulated
// processors (qemu-user with CPU models lacking AVX2, PCLMULQDQ, SSE4.2 ...).
#include <gtest/gtest.h>

#include <cipherkit/code_level.h>
#include <cipherkit/gost89_fast.h>

#include <sys/wait.h>

#include <cstdio>
#include <map>
#include <string>
#include <vt_test/skip.h>

namespace {

TEST(CipherkitCpuLevel, RulesForFeatureSets) {
  constexpr uint32_t L1 = GP_CPU_SSE42 | GP_CPU_SSSE3 | GP_CPU_SSE41;
  constexpr uint32_t L2 = L1 | GP_CPU_PCLMUL;
  constexpr uint32_t L3 = L2 | GP_CPU_AVX | GP_CPU_AVX2 | GP_CPU_OS_YMM;
  const struct {
    uint32_t features;
    int level;
  } cases[] = {
      {L3, 3},
      {L3 & ~GP_CPU_OS_YMM, 2},  // the OS does not save the ymm registers
      {L3 & ~GP_CPU_AVX, 2},     // AVX2 reported without AVX
      {L3 & ~GP_CPU_PCLMUL, 1},  // level 3 builds on the level-2 kernels
      {L2, 2},
      {L1, 1},
      {L1 & ~GP_CPU_SSE41, 0},  // the level-1 kernels execute SSE4.1
      {L1 & ~GP_CPU_SSSE3, 0},
      {GP_CPU_SSE42, 0},
      {GP_CPU_PCLMUL | GP_CPU_SSSE3 | GP_CPU_SSE41, 0},  // PCLMULQDQ without SSE4.2
      {0, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(gp_cpu_level_for(c.features), c.level) << std::hex << c.features;
  EXPECT_EQ(gp_cpu_level(), gp_cpu_level_for(gp_cpu_features()));
}

TEST(CipherkitCpuLevel, SelectionTakesTheMinimum) {
  const int cpu = gp_cpu_level();
  for (int wanted = -1; wanted <= 4; ++wanted) {
    const int expect = wanted < 0 ? 0 : wanted < cpu ? wanted : cpu;
    EXPECT_EQ(gp_select_code_level(wanted), expect) << wanted;
  }
}

TEST(CipherkitFastCodeParameter, ArgumentChecks) {
  uint32_t value = 2, length = 2;
  EXPECT_EQ(gp_fast_code_write(nullptr, 4, nullptr), GP_ERR_INVALID_ARG);
  EXPECT_EQ(gp_fast_code_write(&value, 3, nullptr), GP_ERR_INVALID_ARG);
  uint64_t wide = 2;
  EXPECT_EQ(gp_fast_code_write(&wide, 8, nullptr), GP_ERR_INVALID_ARG);
  EXPECT_EQ(gp_fast_code_read(&value, nullptr), GP_ERR_INVALID_ARG);
  EXPECT_EQ(gp_fast_code_read(&value, &length), GP_ERR_MORE_DATA);
  EXPECT_EQ(length, 4u);
  length = 0;
  EXPECT_EQ(gp_fast_code_read(nullptr, &length), GP_OK);
  EXPECT_EQ(length, 4u);
}

struct SelfTestProbe {
  static inline int runs = 0;
  static inline uint32_t seen_level = 0, seen_stored = 0;
  static inline int result = 0;
  static int run() {
    ++runs;
    seen_level = gp_code_level();
    seen_stored = gp_stored_code_level();
    return result;
  }
};

uint32_t read_parameter() {
  uint32_t v = 0, len = 4;
  EXPECT_EQ(gp_fast_code_read(&v, &len), GP_OK);
  return v;
}

GPStatus write_parameter(uint32_t v) { return gp_fast_code_write(&v, 4, SelfTestProbe::run); }

TEST(CipherkitFastCodeParameter, SwitchesRunSelfTestsUnderTheNewLevel) {
  if (gp_cpu_level() < 2) VT_SKIP_NOT_THIS_PROCESSOR() << "needs a processor of level 2 or 3";
  // Initialised without fast code: a switch builds the fast tables before the level takes effect.
  EXPECT_EQ(gp_code_level_init(0), 0u);
  EXPECT_EQ(read_parameter(), 1u);
  SelfTestProbe::runs = 0;
  EXPECT_EQ(write_parameter(2), GP_OK);
  EXPECT_TRUE(gost89_fast_tables_built());
  EXPECT_EQ(SelfTestProbe::runs, 1);
  EXPECT_EQ(SelfTestProbe::seen_level, 2u);   // the candidate is in force for the tests ...
  EXPECT_EQ(SelfTestProbe::seen_stored, 0u);  // ... and published only after they pass
  EXPECT_EQ(gp_stored_code_level(), 2u);
  EXPECT_EQ(read_parameter(), 2u);
  // The same level again: no self-test. 2 -> 0 -> 2 runs them both times.
  EXPECT_EQ(write_parameter(2), GP_OK);
  EXPECT_EQ(SelfTestProbe::runs, 1);
  EXPECT_EQ(write_parameter(4), GP_OK);
  EXPECT_EQ(read_parameter(), 1u);
  EXPECT_EQ(write_parameter(2), GP_OK);
  EXPECT_EQ(SelfTestProbe::runs, 3);
  // A failing self-test keeps the old level.
  SelfTestProbe::result = 7;
  EXPECT_EQ(write_parameter(0), GP_ERR_SELFTEST);
  EXPECT_EQ(gp_stored_code_level(), 2u);
  EXPECT_EQ(read_parameter(), 2u);
  SelfTestProbe::result = 0;
  if (gp_cpu_level() == 3) {
    EXPECT_EQ(write_parameter(3), GP_OK);
    EXPECT_EQ(read_parameter(), 3u);
  } else {
    EXPECT_EQ(write_parameter(3), GP_ERR_UNSUPPORTED);
    EXPECT_EQ(gp_stored_code_level(), 2u);
  }
  EXPECT_EQ(gp_code_level(), gp_stored_code_level());
}

// Runs the probe program under qemu-user and collects its name=value lines (the first line per name).
bool run_probe(const std::string& cpu, std::map<std::string, std::string>& out, int& status) {
  const std::string cmd = "qemu-x86_64 -cpu " + cpu + " " + CIPHERKIT_LEVEL_PROBE + " 2>/dev/null";
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return false;
  char line[512];
  while (fgets(line, sizeof(line), p)) {
    std::string text(line);
    if (!text.empty() && text.back() == '\n') text.pop_back();
    const auto eq = text.find('=');
    if (eq == std::string::npos) continue;
    // "name=value", or for the parameter table the whole line under its first name ("write3").
    const std::string name = text.substr(0, eq);
    if (!out.count(name)) out[name] = name.rfind("write", 0) == 0 ? text : text.substr(eq + 1);
  }
  status = pclose(p);
  return true;
}

TEST(CipherkitEmulatedProcessors, LevelAndParameterTable) {
  if (std::system("command -v qemu-x86_64 >/dev/null 2>&1") != 0) GTEST_SKIP() << "qemu-user is not installed";
  const struct {
    const char* cpu;
    int level;
  } cases[] = {
      {"core2duo", 0},         // SSSE3 only
      {"Nehalem,-sse4.1", 0},  // SSE4.2 reported but no SSE4.1
      {"Nehalem", 1},          // SSE4.2, no PCLMULQDQ
      {"Westmere,-pclmulqdq", 1},
      {"Westmere", 2},
      {"Haswell,-xsave", 2},  // AVX2 reported, but the OS cannot save ymm registers
      {"Haswell", 3},
  };
  for (const auto& c : cases) {
    std::map<std::string, std::string> out;
    int status = 0;
    ASSERT_TRUE(run_probe(c.cpu, out, status)) << c.cpu;
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << c.cpu << ": status " << status;
    EXPECT_EQ(out["level"], std::to_string(c.level)) << c.cpu;
    EXPECT_EQ(out["init_level"], std::to_string(c.level)) << c.cpu;
    EXPECT_EQ(out["kernels"], c.level == 0 ? "skipped" : "ok") << c.cpu;
    EXPECT_EQ(out["mgm"], c.level == 0 ? "skipped" : "ok") << c.cpu;
    // Table of writes, in order 3, 2, 2, 1, 0, 4, 3, starting at the processor's level.
    const std::string unsupported = "=" + std::to_string(GP_ERR_UNSUPPORTED) + " ";
    const std::string ok = "=" + std::to_string(GP_OK) + " ";
    if (c.level == 3) {
      EXPECT_NE(out["write3"].find("write3" + ok + "read=3"), std::string::npos) << out["write3"];
      EXPECT_NE(out["write2"].find("write2" + ok + "read=2 stored=2 selftests=1"), std::string::npos) << out["write2"];
    } else if (c.level == 2) {
      EXPECT_NE(out["write3"].find("write3" + unsupported + "read=2 stored=2 selftests=0"), std::string::npos);
      EXPECT_NE(out["write2"].find("write2" + ok + "read=2 stored=2 selftests=0"), std::string::npos);
    } else if (c.level == 1) {
      EXPECT_NE(out["write3"].find("write3" + unsupported + "read=2 stored=1"), std::string::npos);
      EXPECT_NE(out["write2"].find("write2" + ok + "read=2 stored=1"), std::string::npos);  // 2 takes level 1
    } else {
      EXPECT_NE(out["write3"].find("write3" + unsupported + "read=1 stored=0"), std::string::npos);
      EXPECT_NE(out["write2"].find("write2" + unsupported + "read=1 stored=0"), std::string::npos);
    }
    if (c.level != 0) {
      EXPECT_NE(out["write1"].find("write1" + ok + "read=1 stored=0 selftests=1"), std::string::npos) << out["write1"];
    }
    EXPECT_NE(out["write4"].find("write4" + ok + "read=1 stored=0 selftests=0"), std::string::npos) << out["write4"];
  }
}

}  // namespace
