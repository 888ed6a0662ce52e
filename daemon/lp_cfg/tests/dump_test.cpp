// lpcfg_check --dump on the reference policy (every section kind) against its golden JSON.
#include "test_util.h"

#include <lp_cfg/dump.h>
#include <vt_test/depth.h>

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdio>
#include <fstream>
#include <random>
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
  // Its algorithm names show the syntax; they are not names the crypto-provider core knows.
  FILE* p =
      popen((std::string("env -u LANGUAGE ") + LPCFG_CHECK + " --syntax-only --dump '" + base + ".lsp'").c_str(), "r");
  ASSERT_NE(p, nullptr);
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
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

// Mutations of the reference policy: the syntax check and a load agree, a failed parse always says why, and the
// JSON of every good parse is well nested.
TEST(LpcfgDump, MutatedReferencePolicies) {
  const std::string text = readAll(std::string(LPCFG_GOLDEN) + "/reference.lsp");
  ASSERT_FALSE(text.empty());
  static constexpr const char* kTokens[] = {
      "(",      ")",      ",",           "=",           "\"",      "PASS", "NOPFS", "INHERITED",
      "ACCEPT", "NONE",   "rule_ipsec(", "proto_ah(",   "netobj(", "0",    "65536", "USER_SPECIFIC_DATA",
      "cert(",  "ipsec(", "main_ipsec",  "shared_rule", "/*",      "#"};
  std::mt19937 rng(7);
  const int n = vt_test::cases(3000);
  int parsed = 0;
  for (int i = 0; i < n; ++i) {
    std::string t = text;
    for (int edits = 1 + static_cast<int>(rng() % 3); edits > 0; --edits) {
      const size_t at = rng() % t.size();
      switch (rng() % 3) {
        case 0:
          t.erase(at, 1 + rng() % 12);
          break;
        case 1:
          t.insert(at, std::string(" ") + kTokens[rng() % std::size(kTokens)] + " ");
          break;
        default:
          t[at] = static_cast<char>(rng() % 256);
      }
    }
    std::string checkCollector, loadCollector, json;
    auto cb = [](LPCFG::lsp_t& m, void* ctx) {
      *static_cast<std::string*>(ctx) = lpcfg_dump_json(m);
      return true;
    };
    const bool ok = lpcfg_check_text(t.data(), t.size(), &checkCollector, cb, &json);
    LPCFG::lsp_t* m = lpcfg_load_lsp(t.data(), t.size(), nullptr, &loadCollector);
    EXPECT_EQ(ok, m != nullptr) << t;
    if (m) m->release();
    if (!ok) {
      EXPECT_FALSE(checkCollector.empty());
      EXPECT_EQ(checkCollector.rfind("#warn: ", 0), std::string::npos);
      continue;
    }
    ++parsed;
    int depth = 0;
    bool inString = false;
    for (size_t k = 0; k < json.size(); ++k) {
      if (inString) {
        if (json[k] == '\\')
          ++k;
        else if (json[k] == '"')
          inString = false;
      } else if (json[k] == '"') {
        inString = true;
      } else if (json[k] == '{' || json[k] == '[') {
        ++depth;
      } else if (json[k] == '}' || json[k] == ']') {
        ASSERT_GT(depth, 0);
        --depth;
      }
    }
    EXPECT_EQ(depth, 0);
    EXPECT_FALSE(inString);
  }
  EXPECT_GT(parsed, 0);
}
