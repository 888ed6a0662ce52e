// Holders over the CSP layer: failed opens and their log lines, PIN login (also on a busy container), user keys,
// the public key and its copy in a container extension, and container identifiers.
#include <filesystem>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <vt_test/private_root.h>

#include <dirmap/dirmap.h>
#include <registry/registry.h>

#include "../src/holders.h"
#include "../src/providers.h"

using namespace emutoken1;

namespace {

std::vector<std::string> g_lines;
void capture(int, int, const char*, const char* message) { g_lines.emplace_back(message); }

std::string set_registry_reader() {
  const std::string folder = vt_test::privateRoot() + "/holders-registry";
  std::filesystem::create_directories(folder);
  std::filesystem::create_directories(systemEtcDir());
  std::string error;
  EXPECT_TRUE(registry::Store::update(
      registry::defaultPath(),
      [&](registry::Store& s) {
        s.setValue(std::string(regKeyAgentParams()) + "\\ExtCsp\\Readers",
                   registry::Value{"REGISTRY", registry::REG_SZ, folder});
        return true;
      },
      &error));
  return folder;
}

class Emutoken1Holders : public ::testing::Test {
protected:
  void SetUp() override {
    folder_ = set_registry_reader();
    ASSERT_TRUE(ProviderRegistry::instance().find_providers(false));
    log().set_callback(capture);
    g_lines.clear();
  }
  void TearDown() override { log().set_callback(nullptr); }
  std::string folder_;
};

TEST_F(Emutoken1Holders, FailedOpensAreLoggedUnlessQuiet) {
  const struct {
    const char* container;
    uint32_t quiet;
    DWORD error;
    const char* line;  // empty: nothing logged
  } rows[] = {
      {"\\\\.\\REGISTRY\\absent", 0, NTE_KEYSET_NOT_DEF,
       "Failed to acquire container \\\\.\\REGISTRY\\absent context (CPAcquireContext returns 0x80090019: "
       "Ключевой контейнер не существует.)"},
      {"\\\\.\\REGISTRY\\absent", kQuietOther, NTE_KEYSET_NOT_DEF, ""},
      {"\\\\.\\REGISTRY\\absent", kQuietRemovedCard, NTE_KEYSET_NOT_DEF, "Failed to acquire"},
      {"\\\\.\\NOREADER\\x", 0, NTE_BAD_KEYSET_PARAM, "Используется некорректное значение параметра pszContainer."},
  };
  for (const auto& r : rows) {
    g_lines.clear();
    auto* p = new ProviderData(r.container, 0, PROV_GOST_2012_256, r.quiet);
    EXPECT_FALSE(valid(p));
    EXPECT_EQ(p->error(), r.error);
    if (*r.line == 0) {
      EXPECT_TRUE(g_lines.empty()) << r.container;
    } else {
      ASSERT_EQ(g_lines.size(), 1u) << r.container;
      EXPECT_NE(g_lines[0].find(r.line), std::string::npos) << g_lines[0];
    }
    p->Release();
  }
  EXPECT_STREQ(csp_error_description(0x12345), "unknown");
  EXPECT_FALSE(valid(static_cast<ProviderData*>(nullptr)));
}

TEST_F(Emutoken1Holders, LoginKeysAndPublicKeyCopy) {
  const char* fqcn = "\\\\.\\REGISTRY\\holder";
  auto* made = new ProviderData(fqcn, CRYPT_NEWKEYSET, PROV_GOST_2012_256, 0);
  ASSERT_TRUE(valid(made)) << std::hex << made->error();
  ASSERT_TRUE(login(made, "1234"));
  HCRYPTKEY generated = 0;
  ASSERT_TRUE(CryptGenKey(made->handle(), AT_KEYEXCHANGE, 0, &generated));
  auto* key = new KeyData(made, generated);
  made->Release();  // the key holds the provider now
  ASSERT_TRUE(valid(key));
  DWORD n = 0;
  ASSERT_TRUE(ExportPublicKey(key->provider(), key, nullptr, &n, fqcn, "test"));
  std::vector<uint8_t> blob(n);
  ASSERT_TRUE(ExportPublicKey(key->provider(), key, blob.data(), &n, fqcn, "test"));
  add_pubkey_to_prov_extension(key->provider(), key);
  EXPECT_TRUE(g_lines.empty());
  std::vector<uint8_t> id;
  ASSERT_TRUE(container_id(key->provider(), id));
  EXPECT_EQ(std::string(id.begin(), id.end()), std::string(fqcn) + '\0');
  key->Release();

  // Opened again: a wrong PIN fails with its line; the user key comes without a handle; without a key the public
  // key comes from the extension, and a short buffer is refused.
  auto* p = new ProviderData(fqcn, 0, PROV_GOST_2012_256, 0);
  ASSERT_TRUE(valid(p));
  EXPECT_FALSE(login(p, "0000"));
  ASSERT_EQ(g_lines.size(), 1u);
  EXPECT_EQ(g_lines[0], "login(): failed to set VADI provider parameter (CPSetProvParam returns 0x8010006b)");
  auto* user = new KeyData(p, 0);
  EXPECT_TRUE(valid(user));
  DWORD m = static_cast<DWORD>(blob.size());
  std::vector<uint8_t> copy(m);
  ASSERT_TRUE(ExportPublicKey(p, nullptr, copy.data(), &m, fqcn, "test"));
  EXPECT_EQ(copy, blob);
  m = static_cast<DWORD>(blob.size() - 1);
  g_lines.clear();
  EXPECT_FALSE(ExportPublicKey(p, nullptr, copy.data(), &m, fqcn, "test"));
  EXPECT_EQ(m, blob.size());
  ASSERT_EQ(g_lines.size(), 1u);
  EXPECT_NE(g_lines[0].find("test->ExportPublicKey(): CPExportKey failed"), std::string::npos);
  user->Release();
  p->Release();
}

TEST_F(Emutoken1Holders, BusyContainerFailsAfterItsRetries) {
  const char* fqcn = "\\\\.\\REGISTRY\\busy-holder";
  auto* p = new ProviderData(fqcn, CRYPT_NEWKEYSET, PROV_GOST_2012_256, 0);
  ASSERT_TRUE(valid(p));
  const int fd = open((folder_ + "/busy-holder").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(flock(fd, LOCK_EX), 0);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(login(p, "1234", 3));
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(300));
  ASSERT_FALSE(g_lines.empty());
  EXPECT_NE(g_lines.back().find("0xaa"), std::string::npos) << g_lines.back();
  close(fd);
  EXPECT_TRUE(login(p, "1234", 3));
  p->Release();
}

}  // namespace
