// The table of guarded commands: the modules without guarded commands never appear, open commands are absent.
#include <bridge/guarded_commands.h>

#include <gtest/gtest.h>

namespace {

TEST(GuardedCommands, Table) {
  for (ModuleIdType open : {MODULE_UPDATE, MODULE_NET_INTERFACES, MODULE_SNMP_SERVICE, MODULE_SNMP_IKE,
                            MODULE_SNMP_FILTER_DB, MODULE_SNMP_IPSEC, MODULE_ADMIN_AUTH, MODULE_NOTIFICATIONS,
                            MODULE_HTTP_PROXY, MODULE_SMARTCARD_LOGON, MODULE_EVENT_MANAGER_STATS, MODULE_PRODUCT_INFO})
    for (const auto& g : bridge::kGuardedCommands) EXPECT_NE(g.module, open);
  struct Case {
    ModuleIdType module;
    uint32_t command;
    bool guarded;
  } cases[] = {
      {MODULE_LOCAL_SETTINGS, 0, true}, {MODULE_LOCAL_SETTINGS, 1, false},
      {MODULE_LOCAL_SETTINGS, 2, true}, {MODULE_EVENT_LOG, 0, true},
      {MODULE_EVENT_LOG, 1, false},     {MODULE_IKE, 5, false},
      {MODULE_IKE, 18, true},           {MODULE_IPSEC_SA, 0xDEBAF001u, true},
      {MODULE_IPSEC_SA, 20, false},     {MODULE_FILTER_DB, 6, true},
      {MODULE_FILTER_DB, 1, false},     {MODULE_POLICY, 13, true},
      {MODULE_TOKENS, 15, true},        {MODULE_CERTIFICATES, 7, true},
      {MODULE_CERTIFICATES, 4, false},  {MODULE_CRYPTO_PLUGINS, 4, false},
      {MODULE_CRYPTO_PLUGINS, 7, true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(bridge::findGuardedCommand(c.module, c.command) != nullptr, c.guarded) << c.module << "/" << c.command;
  static_assert(bridge::findGuardedCommand(MODULE_CERTIFICATES, 7)->when ==
                bridge::GuardWhen::PrivateKeyOfForeignToken);
}

}  // namespace
