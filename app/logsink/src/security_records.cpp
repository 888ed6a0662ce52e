// The catalogue ids of the records whose backup rotation keeps.
#include "security_records.h"

namespace elog {

namespace {

// Who can cause a message of the range.
enum class cause_t {
  administrator,  // needs an administrator's rights or a login: counts whoever's request caused it
  anyone,         // any client may cause it: counts when root or the daemon itself caused it
};

struct security_range_t {
  uint16_t first, last;
  cause_t cause;
};

constexpr security_range_t kSecurityRecords[] = {
    {142, 142, cause_t::anyone},         // the settings could not be saved
    {537, 557, cause_t::anyone},         // requests to activate a policy, their rejections and cancellations
    {558, 615, cause_t::anyone},         // activations of a policy and their outcomes
    {685, 685, cause_t::anyone},         // network interface settings changed
    {694, 694, cause_t::administrator},  // administrator login
    {695, 695, cause_t::anyone},         // administrator login failed
    {696, 700, cause_t::administrator},  // administrator login expired, logouts
    {703, 703, cause_t::administrator},  // administrator login changed
    {704, 706, cause_t::anyone},         // administrator login not found or blocked, permission denied
    {748, 749, cause_t::anyone},         // the settings saved or not
    {758, 758, cause_t::anyone},         // a setting changed
};

}  // namespace

bool is_security_record(uint32_t id, bool by_client) {
  for (const security_range_t& r : kSecurityRecords)
    if (id >= r.first && id <= r.last) return !by_client || r.cause == cause_t::administrator;
  return false;
}

}  // namespace elog
