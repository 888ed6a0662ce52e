// basic_nat: shifts a range of local addresses into another subnet and back.
#include <cstdint>

#include "fwproc/action_common.h"
#include "fwproc/classes.h"
#include "fwproc/nat_translate.h"

namespace sievedrv_mod {

namespace {

constexpr char kHelp[] =
    "shift output packet source IP-address to subnet defined by base_ip,\n"
    "shift back input packet destination IP-address from that subnet;\n"
    "shift distance - defined as difference between base_ip and minimal output packet source IP-address matched by "
    "filter selector;\n"
    "if arp_reply is 1, then add translated local filter IP-address range to global list of 'local' IP-addresses - "
    "the system will answer on ARP WHO HAS requests asking for these IP-addresses;\n"
    "for ICMP_UNREACH-like packet there is special processing:\n"
    "- for _output_ packet, if outer source ip != inner destination ip then:\n"
    "a) if packet was matched by inner selector, translate inner header anyway,\n"
    "outer header translate only if icmp_unreach_set_outer_src is 1;\n"
    "b) otherwise translate outer header (inner header translated only if outer source ip == inner destination ip);\n"
    "- for _input_ ICMP_UNREACH-like packet, if outer destination ip != inner source ip then:\n"
    "a) if packet was matched by inner selector, translate inner header anyway,\n"
    "don't translate outer header (this is likely invalid ICMP_UNREACH-like packet);\n"
    "b) otherwise translate outer header, inner header translated only if outer destination ip == inner source ip;\n"
    "parameters:\n"
    "base_ip=0.0.0.0\n"
    "icmp_unreach_set_outer_src=1\n"
    "arp_reply=1\n";

// Takes the reason and then the option string as given.
constexpr char kBadParams[] =
    "bad params (%s): \"%s\", correct format:\nbase_ip=0.0.0.0\nicmp_unreach_set_outer_src=1\narp_reply=1\n";

// Works out one shift distance at load time and leaves the per-packet work to the instance from
// basic_nat_make. Of the options only base_ip is required; the flags default to on. The first
// error stops the remaining checks, and nothing is built after an error.
fwproc_instance* create(fwproc_load_ctx* ctx, const char* options, RangeSelector* out_sel, RangeSelector* in_sel) {
  fwproc_option table[] = {{"base_ip"}, {"icmp_unreach_set_outer_src"}, {"arp_reply"}};
  const char* at = nullptr;
  const char* error = fwproc_split_options(ctx, options, table, 3, &at);
  uint32_t base = 0;
  bool set_outer = true, arp = true;
  if (!error && !table[0].value) error = "'base_ip' is not specified";
  if (!error && !nat_value_ends(fwproc_parse_ipv4(table[0].value, &base))) error = "failed to parse 'base_ip' value";
  if (!error && !nat_parse_flag(table[1].value, true, &set_outer))
    error = "failed to parse 'icmp_unreach_set_outer_src' value, expecting 0 or 1";
  if (!error && !nat_parse_flag(table[2].value, true, &arp))
    error = "failed to parse 'arp_reply' value, expecting 0 or 1";
  uint32_t shift = 0;
  // The distance is base_ip minus the lowest local address of the outgoing selector. With the
  // numbers 100 for base_ip and 40 for that lowest address it is 60, so 45 becomes 105.
  if (!error) {
    // The incoming selector moves into the new subnet, so that the filter matches translated packets.
    shift = nat_shift_for_base(base, *out_sel, *in_sel);
    // A lowest address of zero, as in a filter open to every local address, gives no subnet to
    // measure the distance from.
    if (nat_lowest_local(*out_sel) == 0) error = "bad filter selector: minimal local ip address is 0.0.0.0";
  }
  if (error) {
    fwproc_load_log(kFwprocLogError, ctx, kBadParams, error, options);
    return nullptr;
  }
  // in_sel has been moved by now, so the ranges handed over for ARP replies are the translated
  // ones. A null selector turns ARP replies off, which is why the flag itself is not passed.
  return basic_nat_make(ctx, shift, set_outer, arp ? in_sel : nullptr);
}

}  // namespace

// The null entries are init, fini and set_params: this class has no state of its own to start,
// stop or configure.
const fwproc_class fwc_basic_nat = {"basic_nat", kHelp, create, nullptr, nullptr, nullptr};

}  // namespace sievedrv_mod
