// The registry of usable CSPs over the layer: all three types, the ones the settings offer, the required type
// 75, and the library description.
#include <filesystem>
#include <string>

#include <gtest/gtest.h>
#include <vt_test/private_root.h>

#include <dirmap/dirmap.h>
#include <registry/registry.h>

#include "../src/providers.h"

using namespace emutoken1;

namespace {

void offer(uint32_t mask) {
  std::filesystem::create_directories(systemEtcDir());
  std::string error;
  ASSERT_TRUE(registry::Store::update(
      registry::defaultPath(),
      [&](registry::Store& s) {
        s.setValue(std::string(regKeyAgentParams()) + "\\ExtCsp",
                   registry::Value{"Providers", registry::REG_DWORD, std::string(reinterpret_cast<char*>(&mask), 4)});
        return true;
      },
      &error))
      << error;
}

TEST(Emutoken1Providers, RegistryFollowsTheInstalledProviders) {
  ProviderRegistry& r = ProviderRegistry::instance();
  struct Row {
    uint32_t mask;
    bool ok;
    uint32_t best;
    const char* description;
  };
  const Row rows[] = {
      {7, true, 81, "Vuzaro-Pro GOST R 34.10-2012 Strong CSP"},
      {3, true, 80, "Vuzaro-Pro GOST R 34.10-2012 CSP"},
      {1, true, 75, "Vuzaro-Pro GOST R 34.10-2001 CSP"},
      {6, false, 81, "Vuzaro-Pro GOST R 34.10-2012 Strong CSP"},
      {0, false, 0, ""},
  };
  for (const Row& row : rows) {
    r.reset();
    offer(row.mask);
    EXPECT_EQ(r.find_providers(false), row.ok) << row.mask;
    EXPECT_EQ(r.best_type(), row.best) << row.mask;
    EXPECT_EQ(r.library_description(), row.description) << row.mask;
    EXPECT_EQ(r.name(75).has_value(), (row.mask & 1) != 0) << row.mask;
  }
  // Entries stay: a provider withdrawn later keeps its registration.
  r.reset();
  offer(7);
  ASSERT_TRUE(r.find_providers(true));
  offer(1);
  EXPECT_TRUE(r.find_providers(true));
  EXPECT_EQ(r.best_type(), 81u);
  EXPECT_FALSE(r.name(76).has_value());
}

}  // namespace
