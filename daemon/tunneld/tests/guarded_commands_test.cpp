// The table of guarded commands: the modules without guarded commands never appear, open commands are absent.
#include <bridge/guarded_commands.h>
#include <bridge/user_budgets.h>

#include <gtest/gtest.h>

namespace {

// Checks the guard table from both sides: a scan of its entries shows that none belongs to an open
// module, then lookups of single module and command pairs show which are found. The conditions on
// some entries are checked at compile time, and the second test holds the budget table against the
// same guard lookup.
TEST(GuardedCommands, Table) {
  for (ModuleIdType open : {MODULE_UPDATE, MODULE_NET_INTERFACES, MODULE_SNMP_SERVICE, MODULE_SNMP_IKE,
                            MODULE_SNMP_FILTER_DB, MODULE_SNMP_IPSEC, MODULE_ADMIN_AUTH, MODULE_NOTIFICATIONS,
                            MODULE_HTTP_PROXY, MODULE_EVENT_MANAGER_STATS, MODULE_PRODUCT_INFO})
    for (const auto& g : bridge::kGuardedCommands) EXPECT_NE(g.module, open);
  struct Case {
    ModuleIdType module;
    uint32_t command;
    bool guarded;
  } cases[] = {
      {MODULE_LOCAL_SETTINGS, 0, true},
      {MODULE_LOCAL_SETTINGS, 1, false},
      {MODULE_LOCAL_SETTINGS, 2, true},
      {MODULE_EVENT_LOG, 0, true},
      {MODULE_EVENT_LOG, 1, true},
      {MODULE_IKE, 5, false},
      {MODULE_IKE, 18, true},
      {MODULE_IPSEC_SA, 0xDEBAF001u, true},
      {MODULE_IPSEC_SA, 20, false},
      {MODULE_FILTER_DB, 6, true},
      {MODULE_FILTER_DB, 1, false},
      {MODULE_POLICY, 13, true},
      {MODULE_TOKENS, 15, true},
      {MODULE_TOKENS, 13, true},
      {MODULE_CERTIFICATES, 7, true},
      {MODULE_CERTIFICATES, 4, false},
      {MODULE_CRYPTO_PLUGINS, 4, false},
      {MODULE_CRYPTO_PLUGINS, 7, true},
      {MODULE_EVENT_LOG, 3, true},
      {MODULE_SMARTCARD_LOGON, 0, false},
      {MODULE_SMARTCARD_LOGON, 4, true},
  };
  // Guarded means here only that an entry exists, whatever its condition: certificates command 7
  // counts although its guard applies just to the private key of a foreign token.
  for (const auto& c : cases)
    EXPECT_EQ(bridge::findGuardedCommand(c.module, c.command) != nullptr, c.guarded) << c.module << "/" << c.command;
  // The lookup runs in a constant expression, so a missing entry (a null result dereferenced)
  // stops the build just as a changed condition does.
  static_assert(bridge::findGuardedCommand(MODULE_CERTIFICATES, 7)->when ==
                bridge::GuardWhen::PrivateKeyOfForeignToken);
  static_assert(bridge::findGuardedCommand(MODULE_EVENT_LOG, 2)->when == bridge::GuardWhen::UnlessLogReader);
  static_assert(bridge::findGuardedCommand(MODULE_SMARTCARD_LOGON, 2)->when == bridge::GuardWhen::OtherUsersAccount);
}

// The users' budgets charge what they may send: never a command the authoriser refuses them always. Each budgeted
// command has a number of its own.
TEST(GuardedCommands, BudgetsChargeNoCommandThatAlwaysAsks) {
  // Runs on across the ranges: if the first held commands 3 to 5 they would have slots 0, 1 and 2,
  // and the next range would start at 3. A command listed in two ranges fails, as its one slot
  // cannot match both counts.
  int slots = 0;
  for (const auto& b : bridge::kBudgetedCommands) {
    // A reversed range would skip the inner loop and pass unchecked.
    ASSERT_LE(b.first, b.last);
    for (uint32_t c = b.first; c <= b.last; ++c) {
      const auto* g = bridge::findGuardedCommand(b.module, c);
      // A command with no guard passes, and so does one guarded under a condition, since some
      // callers may still send it.
      EXPECT_TRUE(!g || g->when != bridge::GuardWhen::Always) << b.module << "/" << c;
      EXPECT_EQ(bridge::budgetSlot(b.module, c), slots++) << b.module << "/" << c;
    }
  }
  // Commands outside the budgets give -1, which cannot be taken for the first slot, 0.
  EXPECT_EQ(bridge::budgetSlot(MODULE_POLICY, 5), -1);
  EXPECT_EQ(bridge::budgetSlot(MODULE_SNMP_SERVICE, 19), -1);
  EXPECT_EQ(bridge::findBudgetedCommand(MODULE_SNMP_IPSEC, 290)->cost, bridge::RequestCost::Walk);
}

}  // namespace
