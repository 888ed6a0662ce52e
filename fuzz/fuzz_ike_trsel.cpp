// libFuzzer target: a peer's proposed Child SA selectors (16-byte entries as the engine hands them over) through
// the responder's narrowing and answer, and a triggering packet's selectors through the initiator's building and
// cutting, against an installed policy. Input: byte 0 the number of entries on the local side, byte 1 flags
// (bit 0 transport, bit 1 optimise, bit 2 an IKE-CFG address, bit 3 messages written, bits 4-6 the filter, bit 7 a
// dynamic key), bytes 2-5 the IKE-CFG address, byte 6 IPSEC_TRSEL_MAX_SIZE, then the entries.
#include "bounds.h"

#include <lp_cfg/installed.h>
#include <lp_cfg/lp_cfg.h>
#include <optstore/groups.h>
#include <optstore/listener.h>
#include <policy/ike_trsel.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace {

const char* const kPolicy =
    "# encoding: UTF-8\nheader h ( title = \"fuzz\" smc_ask = lone )\n"
    "filter fweb ( local = netobj( ip = 198.51.100.0/24 ) peer = netobj( ip = 192.0.2.0/24 ) rules = ( rtun ) )\n"
    "filter fports ( local = netobj( ip = 10.1.0.0/16 protocol = 6, 17 port = 500, 1000..2000 ),\n"
    "                        netobj( ip = 10.2.0.1 protocol = 1 icmp_type = 8 icmp_code = 0..3 )\n"
    "                peer = netobj( ip = 10.3.0.0/24, 10.4.0.1..10.4.0.9 protocol = 50, 17 ) rules = ( rtun ) )\n"
    "filter ftr ( local = netobj( ip = 192.0.2.10 ) peer = netobj( ip = 203.0.113.5 ) rules = ( rtun ) )\n"
    "filter fpass ( peer = netobj( ip = 10.9.0.0/16 ) rules = ( PASS ) )\n"
    "filter fnat ( local = netobj( ip = 192.0.2.20 ) peer = netobj( ip = 203.0.113.20 protocol = 6 port = 80 )\n"
    "              rules = ( rtr ) )\n"
    "rule_ipsec rtun ( keyman = ike1 tunnel = tunnel( remote = netip( ip = 203.0.113.1 ) )\n"
    "  bundles = ( proto_esp( transforms = params_esp( cipher = AES-CBC-256 integrity = SHA2.256-HMAC128 ) ) ) )\n"
    "rule_ipsec rtr ( keyman = ike2\n"
    "  bundles = ( proto_esp( transforms = params_esp( cipher = AES-CBC-256 integrity = SHA2.256-HMAC128 ) ) ) )\n"
    "rule_isakmp ike1 ( remote = ikepeer( ip = 203.0.113.1 ) keyman = proto_ike( auth_mm = a1 ) )\n"
    "rule_isakmp ike2 ( remote = ikepeer( ip = 203.0.113.9 ) keyman = proto_ike( auth_mm = a1 ) )\n"
    "rule_isakmp lone ( keyman = proto_ike( auth_mm = a2 ) )\n"
    "auth_ike_key a1 ( secret = k1 id_remote = ipsecid( name_host = \"peer.example\" ) )\n"
    "auth_ike_key a2 ( secret = k2 id_remote = ipsecid( name_host = \"other.example\" ) )\n";

struct Installed {
  std::vector<uint32_t> ike;
  uint32_t rtun = 0;
  std::vector<lpsadb_filter_ref> filters;
  IkeIdentity peer;
};

const Installed& installed() {
  static const Installed ids = [] {
    Installed out;
    std::string collector;
    LPCFG::lsp_t* lsp = lpcfg_load_lsp(kPolicy, std::strlen(kPolicy), nullptr, &collector);
    if (lsp == nullptr) __builtin_trap();
    LPCFG::lsp_install(lsp, nullptr);
    auto g = LPCFG::lsp_lock_shared();
    for (const LPCFG::rule_isakmp_t* r : LPCFG::lsp_isakmp_rules()) out.ike.push_back(r->id);
    out.ike.push_back(0x7FFFFFF0u);  // a rule the policy does not have
    for (const LPCFG::rule_ipsec_t* r : LPCFG::lsp_ipsec_rules())
      if (r->name == "rtun") out.rtun = r->id;
    for (const LPCFG::cfg_filter_t* f : LPCFG::lsp_filters()) out.filters.push_back(lpsadb_filter_ref{f->id, 0, 0});
    out.filters.push_back(lpsadb_filter_ref{0x7FFFFFF0u, 0, 0});
    ike_id_init(out.peer);
    ike_id_assign(out.peer, 5, reinterpret_cast<const uint8_t*>("peer.example"), 12);
    return out;
  }();
  return ids;
}

size_t sideSize(const IkeSelectorPair& p, uint32_t side) {
  const IkeTrafficSelector& first = side == 0 ? p.local : p.remote;
  return first.kind == 0 ? 0 : 1 + (side == 0 ? p.further_local : p.further_remote).size();
}

// Every selector of the side lies in some selector of the same side of `outer`.
bool sideInside(const IkeSelectorPair& inner, const IkeSelectorPair& outer, uint32_t side) {
  const IkeTrafficSelector& first = side == 0 ? inner.local : inner.remote;
  if (first.kind == 0) return true;
  const IkeTrafficSelector& outerFirst = side == 0 ? outer.local : outer.remote;
  const IkeSelectorArray& outerMore = side == 0 ? outer.further_local : outer.further_remote;
  auto inside = [&](const IkeTrafficSelector& s) {
    return ike_ts_contains(outerFirst, s) || ike_ts_list_contains(outerMore, s);
  };
  if (!inside(first)) return false;
  for (const IkeTrafficSelector& s : side == 0 ? inner.further_local : inner.further_remote)
    if (!inside(s)) return false;
  return true;
}

bool wellFormed(const IkeSelectorPair& p) {
  auto ok = [](const IkeTrafficSelector& s) { return s.kind >= 1 && s.kind <= 3; };
  if (!ok(p.local) || !ok(p.remote)) return false;
  for (const IkeTrafficSelector& s : p.further_local)
    if (!ok(s)) return false;
  for (const IkeTrafficSelector& s : p.further_remote)
    if (!ok(s)) return false;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const Installed& ids = installed();
  if (size < 7) return 0;
  const size_t localCount = data[0];
  const uint8_t flags = data[1];
  uint32_t cfg = 0;
  std::memcpy(&cfg, data + 2, 4);
  if (!(flags & 4)) cfg = 0;
  const uint32_t max = 1 + data[6] % 255;
  ZOZIDUV::server.IKE.IPSEC_TRSEL_MAX_SIZE.set(max);
  const idref ref{0x0102030405060708u, 1, static_cast<uint16_t>(flags & 8 ? 3 : 0), 2, 2};

  IkeSelectorPair proposal;
  std::memset(&proposal.local, 0, sizeof proposal.local);
  std::memset(&proposal.remote, 0, sizeof proposal.remote);
  size_t n = 0;
  for (size_t at = 7; at + sizeof(IkeTrafficSelector) <= size && n < 256; at += sizeof(IkeTrafficSelector), ++n) {
    IkeTrafficSelector s;
    std::memcpy(&s, data + at, sizeof s);
    const bool local = n < localCount;
    IkeTrafficSelector& first = local ? proposal.local : proposal.remote;
    if (first.kind == 0 && (local ? proposal.further_local : proposal.further_remote).empty())
      first = s;
    else
      (local ? proposal.further_local : proposal.further_remote).push_back(s);
  }

  // The responder.
  IkeSelectorPair narrowed = proposal;
  bool transport = flags & 1;
  lpsadb_filter_ref found{};
  uint32_t rule = 0;
  const uint32_t ike = ids.ike[data[6] % ids.ike.size()];
  const uint32_t r =
      lp_narrow_ike2_ts(ike, ids.peer, nullptr, 0xC000020Au, 0xCB007105u, narrowed, transport, cfg, found, rule, ref);
  FUZZ_REQUIRE(r == LP_TS_REFUSED || r == LP_TS_SPECIFIC || r == LP_TS_ACCEPTED);
  if (r != LP_TS_REFUSED) {
    {
      auto g = LPCFG::lsp_lock_shared();
      const LPCFG::cfg_filter_t* f = LPCFG::lsp_find_filter(found.filter_id);
      FUZZ_REQUIRE(f != nullptr);
      bool named = false;
      for (const auto& chain : f->rules)
        for (const LPCFG::rule_ipsec_t* x : chain) named = named || (x && x->id == rule);
      FUZZ_REQUIRE(named);
    }
    IkeSelectorPair answer{};
    FUZZ_REQUIRE(lp_optimize_ike2_ts(found, rule, ids.peer, narrowed, transport, 0, flags & 2, answer, ref) ==
                 LP_TS_ACCEPTED);
    // The answer never widens what the peer proposed.
    if (wellFormed(narrowed)) {
      FUZZ_REQUIRE(sideInside(answer, narrowed, 0));
      FUZZ_REQUIRE(sideInside(answer, narrowed, 1));
    }
    IkeSelectorPair withCfg{};
    lp_optimize_ike2_ts(found, rule, ids.peer, narrowed, transport, cfg, flags & 2, withCfg, ref);
  }

  // The initiator: the first entry of each side as the packet's selectors.
  lpsadb_filter_ref filter = ids.filters[(flags >> 4) % ids.filters.size()];
  if (flags & 0x80) filter.second = 0x1122334455667788u;
  IkeSelectorPair built;
  built.local = proposal.local;
  built.remote = proposal.remote;
  const IkeTrafficSelector packetRemote = built.remote;
  const uint32_t b = lpGetIke2IPsecTrSel(filter, ids.rtun, ids.peer, flags & 1, cfg, built, ref);
  FUZZ_REQUIRE(b == LP_TRSEL_GONE || b == LP_TRSEL_DYN_GONE || b == LP_TRSEL_BUILT);
  if (b == LP_TRSEL_BUILT) {
    FUZZ_REQUIRE(sideSize(built, 0) <= max && sideSize(built, 1) <= max);
    if (ike_ts_is_specific(packetRemote)) FUZZ_REQUIRE(std::memcmp(&built.remote, &packetRemote, 16) == 0);
  }

  // Cutting the proposal itself: the first selector stays, at most max remain.
  IkeSelectorPair cut = proposal;
  const bool specific = ike_ts_is_specific(cut.remote);
  lp_trim_ike2_ts(cut, 1, proposal.remote, specific, max);
  FUZZ_REQUIRE(std::memcmp(&cut.remote, &proposal.remote, 16) == 0);
  FUZZ_REQUIRE(cut.further_remote.size() + 1 <= max || cut.further_remote.size() == proposal.further_remote.size());
  if (proposal.further_remote.size() + 1 > max) FUZZ_REQUIRE(cut.further_remote.size() + 1 <= max);
  (void)lp_ts_pair_text(cut);
  return 0;
}
