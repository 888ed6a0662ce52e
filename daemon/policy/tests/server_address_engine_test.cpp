// Server address lists against the packet engine's double: the "autopass dns" base filter is pushed before the
// look-up and withdrawn after it, also when the look-up or the parse fails.
#include <policy/server_address.h>

#include <vt_test/filt_autopass.h>

#include <engine_double.h>
#include <kernel_link/kcall_callbacks.h>
#include <kernel_link/kcall_stubs.h>
#include <sadb/filtdb_core.h>
#include <sadb/filtdb_policy.h>

#include <gtest/gtest.h>

#include "lp_services_double.h"

#include <sys/stat.h>

#include <filesystem>
#include <memory>

namespace {

using kernel_link_test::EngineDouble;

// Runs server_address_list_resolve with a resolver that takes a snapshot of the filter calls at
// the moment it is asked for a name. The fixture starts the engine double, connects the kernel
// link to it and then opens the filter database, so a filter pushed during the call shows up in
// the double's call log. The free functions below reach that log through g_double, which is set
// only between SetUp and TearDown. The test compares the log before, during and after the call to
// prove the order push, look-up, kill.
EngineDouble* g_double = nullptr;
std::vector<std::string> g_seenAtLookup;

// The engine's filter calls as "push" and "kill".
std::vector<std::string> filterCalls() {
  std::vector<std::string> out;
  for (const auto& c : g_double->calls()) {
    if (c.interface != "filt") continue;
    if (c.method == "filt_push_static_filter_wrapper") out.push_back("push");
    if (c.method == "sfilt_kill_by_handle_wrapper") out.push_back("kill");
  }
  return out;
}

// The snapshot is taken before the host is checked, so a look-up that fails is recorded too.
bool recordingResolver(const std::string& host, std::vector<uint32_t>& out) {
  g_seenAtLookup = filterCalls();
  if (host != "gw.test") return false;
  out = {0x0A000001, 0x0A000002};
  return true;
}

bool noRulesUdp(std::vector<SelectorRecord>&, std::vector<SelectorRecord>&) { return false; }
bool noRulesTcp(std::vector<SelectorRecord>&, std::vector<SelectorRecord>&, std::vector<SelectorRecord>&,
                std::vector<SelectorRecord>&) {
  return false;
}

class ServerAddressEngine : public ::testing::Test {
protected:
  void SetUp() override {
    char tmpl[] = "/tmp/srvaddrXXXXXX";
    dir_ = mkdtemp(tmpl);
    mkdir((dir_ + "/dev").c_str(), 0700);
    dbl_ = std::make_unique<EngineDouble>(dir_ + "/dev/SIEVEDRV");
    dbl_->set_filter_reports(true);
    ASSERT_TRUE(dbl_->start());
    g_double = dbl_.get();
    kernel_link::KcallBindings b;
    b.sfilt_destroyed = filt_on_static_destroyed;
    kernel_link::kcall_set_bindings(b);
    uint32_t error = 0;
    ASSERT_TRUE(kernel_link::kcall_init_at(dir_ + "/dev/SIEVEDRV", nullptr, &error)) << error;
    ASSERT_TRUE(filtdb_module_init(vt_test::filt_autopass()));
    vt_test::filt_autopass().set(noRulesUdp, noRulesTcp);
  }
  void TearDown() override {
    // Undoes SetUp backwards: the filter database closes while the link and the double still
    // exist, and g_double is cleared before its object is freed.
    filtdb_module_fini();
    vt_test::filt_autopass().set(nullptr, nullptr);
    kernel_link::kcall_fini();
    kernel_link::kcall_set_bindings({});
    g_double = nullptr;
    dbl_.reset();
    std::filesystem::remove_all(dir_);
  }

  std::string dir_;
  std::unique_ptr<EngineDouble> dbl_;
  policy_test::ResolverDouble resolver_{recordingResolver};
};

TEST_F(ServerAddressEngine, DnsAutopassAroundEveryLookup) {
  const struct {
    const char* text;
    bool ok;
    size_t endpoints;
    bool lookedUp;
  } cases[] = {
      {"gw.test:4501", true, 2, true},
      {"nowhere.test", false, 0, true},
      {",x", false, 0, false},
      {"", false, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // Without this, a case that ends before any look-up would be judged by the previous case's
    // snapshot.
    g_seenAtLookup.clear();
    // The double's log grows from case to case, so the checks count from here: with 4 filter calls
    // logged before, the new push is at index 4 and the kill at index 5.
    const size_t before = filterCalls().size();
    std::vector<LPCFG::ikepeer_t> endpoints;
    std::string error;
    EXPECT_EQ(server_address_list_resolve(endpoints, c.text, resolver_, 1, nullptr, &error, false), c.ok) << error;
    EXPECT_EQ(endpoints.size(), c.endpoints);
    const auto after = filterCalls();
    ASSERT_EQ(after.size(), before + 2);
    EXPECT_EQ(after[before], "push");
    EXPECT_EQ(after[before + 1], "kill");
    if (c.lookedUp) {
      // During the look-up the filter was in place and not yet withdrawn.
      ASSERT_EQ(g_seenAtLookup.size(), before + 1);
      EXPECT_EQ(g_seenAtLookup.back(), "push");
    } else {
      EXPECT_TRUE(g_seenAtLookup.empty());
    }
  }
}

}  // namespace
