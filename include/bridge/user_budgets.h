// What users other than root and logged-in administrators may ask of the daemon without a login, and what each such
// request costs that user's budget. The bridge server charges the commands of this table before it hands them to
// their listener; a few listeners charge their own costlier requests (activations, smart-card lookups) themselves.
#pragma once
#include <bridge/ids.h>

#include <cstddef>
#include <cstdint>

namespace bridge {

enum class RequestCost : uint8_t {
  Read,       // state, settings and texts the listener answers from memory or a small file; a budget per command
  Walk,       // tables read row by row (statistics, the event log's lines); a larger budget per command
  Lookup,     // the smart-card logon's lookups: token waits, token and certificate reloads; one budget for all
  ClearsSas,  // activations that load the policy again, which clears every IKE and IPsec SA; one budget for all
};

struct BudgetedCommands {
  ModuleIdType module;
  uint32_t first;
  uint32_t last;
  RequestCost cost;
};

// Commands that ask the authoriser always are not here: they are refused to these users anyway. Those that ask it
// only for what is not the caller's own (tokens, certificates, a user's settings) are.
inline constexpr BudgetedCommands kBudgetedCommands[] = {
    {MODULE_IKE, 5, 5, RequestCost::Read},
    {MODULE_IKE, 11, 11, RequestCost::Read},
    {MODULE_IKE, 13, 13, RequestCost::Read},
    {MODULE_IPSEC_SA, 5, 6, RequestCost::Read},
    {MODULE_IPSEC_SA, 10, 10, RequestCost::Read},
    {MODULE_IPSEC_SA, 14, 14, RequestCost::Read},
    {MODULE_IPSEC_SA, 16, 16, RequestCost::Read},
    {MODULE_IPSEC_SA, 20, 20, RequestCost::Read},
    {MODULE_FILTER_DB, 1, 5, RequestCost::Read},
    {MODULE_POLICY, 2, 3, RequestCost::Read},
    {MODULE_POLICY, 8, 9, RequestCost::Read},
    {MODULE_POLICY, 11, 13, RequestCost::Read},
    {MODULE_POLICY, 15, 15, RequestCost::Read},
    {MODULE_TOKENS, 0, 5, RequestCost::Read},
    {MODULE_TOKENS, 12, 21, RequestCost::Read},
    {MODULE_CRYPTO_PLUGINS, 4, 5, RequestCost::Read},
    {MODULE_CRYPTO_PLUGINS, 8, 8, RequestCost::Read},
    {MODULE_CERTIFICATES, 0, 19, RequestCost::Read},
    {MODULE_UPDATE, 6, 6, RequestCost::Read},
    {MODULE_NET_INTERFACES, 0, 2, RequestCost::Read},
    {MODULE_NET_INTERFACES, 1000, 1000, RequestCost::Read},
    {MODULE_LOCAL_SETTINGS, 1, 1, RequestCost::Read},
    {MODULE_EVENT_LOG, 2, 2, RequestCost::Read},
    {MODULE_EVENT_LOG, 3, 3, RequestCost::Walk},
    {MODULE_SNMP_SERVICE, 0, 18, RequestCost::Walk},
    {MODULE_SNMP_SERVICE, 21, 27, RequestCost::Walk},
    {MODULE_SNMP_IKE, 19, 20, RequestCost::Walk},
    {MODULE_SNMP_IKE, 111, 114, RequestCost::Walk},
    {MODULE_SNMP_IKE, 169, 170, RequestCost::Walk},
    {MODULE_SNMP_FILTER_DB, 31, 41, RequestCost::Walk},
    {MODULE_SNMP_IPSEC, 279, 304, RequestCost::Walk},
    // The authoriser's questions; its login has a throttle of its own.
    {MODULE_ADMIN_AUTH, 0, 1, RequestCost::Read},
    {MODULE_SMARTCARD_LOGON, 0, 0, RequestCost::Read},
    {MODULE_PRODUCT_INFO, 0, 1, RequestCost::Read},
    {MODULE_EVENT_MANAGER_STATS, 0, 0, RequestCost::Read},
};

// A number per budgeted command, from 0 up to kBudgetSlots - 1, or -1 when the command is not in the table.
constexpr int budgetSlot(int32_t module, uint32_t command) {
  int slot = 0;
  for (const BudgetedCommands& b : kBudgetedCommands) {
    if (b.module == module && command >= b.first && command <= b.last)
      return slot + static_cast<int>(command - b.first);
    slot += static_cast<int>(b.last - b.first + 1);
  }
  return -1;
}

constexpr const BudgetedCommands* findBudgetedCommand(int32_t module, uint32_t command) {
  for (const BudgetedCommands& b : kBudgetedCommands)
    if (b.module == module && command >= b.first && command <= b.last) return &b;
  return nullptr;
}

}  // namespace bridge
