#pragma once
// Address translation of single packets: the static shift of basic_nat with its ICMP-error rules, the address and
// port (or ICMP identifier) translation by deltas that the NAPT, redirect and port-forwarding procedures share,
// and the checksum repairs under them. Addresses in packets are network order; in selectors host order.
#include <cstdint>
#include <cstdio>

#include "core/selector.h"
#include "fwproc/procedure.h"

namespace sievedrv_mod {

// Writes `addr` (network order) as the source (outgoing) or destination (incoming) of the first IPv4 header and
// of every further fragment's header, repairing each header checksum (not that of an outgoing packet whose
// checksum the card computes). 1, or 0 when a header is out of reach.
int nat_set_frag_addrs(pkt_desc* packet, uint8_t* ip, uint32_t addr);
// Repair the TCP or UDP checksum for the address that is to become `addr` (the source when outgoing, the
// destination when incoming). The IP header, or null when the transport header is out of reach.
uint8_t* nat_fix_tcp_cksum(pkt_desc* packet, uint8_t* ip, uint32_t addr);
uint8_t* nat_fix_udp_cksum(pkt_desc* packet, uint8_t* ip, uint32_t addr);
// The address in the packet quoted by an ICMP error (its destination for an outgoing error, its source for an
// incoming one) becomes `addr`, with the quoted header's and the ICMP checksums. With *force 0 nothing is done
// unless the quoted address equals the outer one being replaced; when done, *force is 1 and *old_inner holds the
// quoted address before. The IP header, or null when the quoted header is out of reach.
uint8_t* nat_fix_icmp_inner(pkt_desc* packet, uint8_t* ip, uint32_t addr, int* force, uint32_t* old_inner);

// The lowest low address of `a`'s local records; when not 0, every local record of `b` moves by
// base - lowest, which is returned. `base` unchanged when the lowest is 0.
uint32_t nat_shift_for_base(uint32_t base, const RangeSelector& a, RangeSelector& b);
// Registers the selector's local records with the engine's ARP responder (which takes every range); nonzero.
int nat_add_arp_ranges(fwproc_load_ctx* ctx, const RangeSelector& sel);
// Registers the local addresses lo..hi the same way; false with the load error logged.
bool nat_add_arp_range(fwproc_load_ctx* ctx, uint32_t lo, uint32_t hi);

// The run of basic_nat: the selector's local address moves by `shift` (out: +, in: -).
uint32_t _nat_translate(uint32_t shift, fwproc_ctx* ctx, bool set_outer_src);
// A basic_nat instance for `shift`; `arp_sel`, when given, has its local records registered for ARP.
fwproc_instance* basic_nat_make(fwproc_load_ctx* ctx, uint32_t shift, bool set_outer_src, const RangeSelector* arp_sel);

// Translation by deltas (translated - untranslated): outgoing packets get old + delta in their source fields,
// incoming ones old - delta in their destination fields. FWPROC_NEXT or FWPROC_ERROR.
uint32_t _napt_translate_tcp_udp(uint32_t addr_delta, uint16_t port_delta, fwproc_ctx* ctx);
uint32_t _napt_translate_icmp(uint32_t addr_delta, uint16_t id_delta, fwproc_ctx* ctx);
// An ICMP error matched by its quoted packet: the quoted packet, and the error's own address by rule.
uint32_t _napt_translate_icmp_unreach(uint32_t addr_delta, uint16_t delta, fwproc_ctx* ctx, uint32_t set_outer);
uint32_t _napt_translate_tcp_udp_port(uint16_t port_delta, fwproc_ctx* ctx);

// The lowest low address among the selector's local records (0 when it has none).
uint32_t nat_lowest_local(const RangeSelector& sel);
// A value reader's end is where the option value ends (a space or the end of the text).
bool nat_value_ends(const char* end);

// basic_natr's selector rule, also for the redirecting classes: `check` (the selector of incoming packets) and
// `rewrite` must each have one local record of one address and one TCP or UDP port of the same protocol; the
// public address and port word come from `check`, and `rewrite`'s record becomes the translated address (when
// not 0) and port. Nonzero, or 0 after the load message.
int natr_check_selector(fwproc_load_ctx* ctx, RangeSelector* rewrite, const RangeSelector* check,
                        uint32_t translated_ip, uint16_t translated_port, uint32_t* public_addr, uint32_t* public_port);
// The basic_natr instance for a public endpoint published at (translated_ip, translated_port); port only when
// translated_ip is 0.
fwproc_instance* natr_static_arg(fwproc_load_ctx* ctx, uint32_t public_addr, uint32_t translated_ip,
                                 uint32_t public_port, uint16_t translated_port, bool set_outer, bool arp);

// A host-order address as the translation messages write it ("%u.%u.%u.%u").
struct nat_addr_text {
  char s[16];
  explicit nat_addr_text(uint32_t a) {
    std::snprintf(s, sizeof s, "%u.%u.%u.%u", a >> 24, (a >> 16) & 0xFF, (a >> 8) & 0xFF, a & 0xFF);
  }
};

// The packet is an ICMP error (by the selector's protocol and type); `inner` then gets the quoted packet's selector
// with our side as its local end. False for any other packet or an unreadable quoted header.
bool nat_icmp_error_inner(fwproc_ctx* ctx, pkt_selector* inner);

// The option value of the translating classes' boolean flags: 0 or 1 by the first character, `def` when absent.
// False for anything else.
bool nat_parse_flag(const char* value, bool def, bool* out);

}  // namespace sievedrv_mod
