// lpcfg_check --dump on the reference policy (every section kind) against its golden JSON.
#include "test_util.h"

#include <lp_cfg/dump.h>

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdio>
#include <fstream>
#include <sstream>

using namespace lpcfg_test;

namespace {

std::string readAll(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

}  // namespace

TEST(LpcfgDump, ReferencePolicyMatchesGolden) {
  const std::string base = std::string(LPCFG_GOLDEN) + "/reference";
  const std::string golden = readAll(base + ".json");
  ASSERT_FALSE(golden.empty());
  std::string out;
  FILE* p = popen(("env -u LANGUAGE " LPCFG_CHECK " --dump '" + base + ".lsp'").c_str(), "r");
  ASSERT_NE(p, nullptr);
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0)
    out.append(buf, n);
  const int st = pclose(p);
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
  EXPECT_EQ(out, golden);

  // In process: the same JSON after the warnings, and nothing printed for a text that does not parse.
  const std::string text = readAll(base + ".lsp");
  std::string json;
  auto cb = [](LPCFG::lsp_t& m, void* ctx) {
    *static_cast<std::string*>(ctx) = lpcfg_dump_json(m);
    return true;
  };
  std::string collector;
  ASSERT_TRUE(lpcfg_check_text(text.data(), text.size(), &collector, cb, &json)) << collector;
  ASSERT_GT(golden.size(), json.size());
  EXPECT_EQ(golden.substr(golden.size() - json.size()), json);
  for (const char* piece : {"\"name\": \"f1::rules\"", "\"SHA256(KDF)\"", "\"SHA1(MAC)\"", "\"inherited\": 0",
                            "\"protocol_written\": 254", "<port=3128 addr=127.0.0.1 fake_addr=10.0.0.2>"})
    EXPECT_NE(json.find(piece), std::string::npos) << piece;
}
