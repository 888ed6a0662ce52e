// libFuzzer target: a peer's traffic selectors (16-byte entries; the first byte says how many go to the local
// side) against the selector records of a filter, and the bytes as a peer's DER distinguished name.
#include "bounds.h"

#include <lp_cfg/tssel.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace {

SelectorRecord record(std::vector<NetRange> ip, std::vector<uint8_t> protocol, std::vector<PortRange> port) {
  SelectorRecord r;
  r.ip = std::move(ip);
  r.protocol = std::move(protocol);
  r.port = std::move(port);
  return r;
}

const LPCFG::cfg_filter_t& filter() {
  static const LPCFG::cfg_filter_t f = [] {
    LPCFG::cfg_filter_t x("fuzz");
    x.has_rules = true;
    x.local = {record({NetRange{0x0A000000, 0x0A00FFFF, 1, 0xFFFF0000}}, {}, {}),
               record({NetRange{0x0A010000, 0x0A0100FF, 0, 0}, NetRange{0x0A020001, 0x0A020001, 0, 0}}, {6, 17},
                      {PortRange{500, 500}, PortRange{1000, 2000}})};
    x.peer = {record({NetRange{0xC0000200, 0xC00002FF, 0, 0}}, {1, 50}, {}), record({}, {17}, {PortRange{4500, 4500}})};
    return x;
  }();
  return f;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string dn;
  lpcfg_dn_text_from_der(data, size, dn);
  if (size == 0) return 0;
  const size_t localCount = data[0] % 8;
  std::vector<IkeTrafficSelector> entries;
  for (size_t at = 1; at + sizeof(IkeTrafficSelector) <= size && entries.size() < 64;
       at += sizeof(IkeTrafficSelector)) {
    IkeTrafficSelector t;
    std::memcpy(&t, data + at, sizeof t);
    entries.push_back(t);
  }
  ts_lists lists;
  std::memset(&lists.local, 0, sizeof lists.local);
  std::memset(&lists.remote, 0, sizeof lists.remote);
  for (size_t i = 0; i < entries.size(); ++i) {
    IkeTrafficSelector& first = i < localCount ? lists.local : lists.remote;
    if (first.kind == 0 && entries[i].kind != 0)
      first = entries[i];
    else if (first.kind != 0)
      (i < localCount ? lists.further_local : lists.further_remote).push_back(entries[i]);
  }
  const LPCFG::cfg_filter_t& f = filter();
  auto side = [&](uint32_t s) {
    std::vector<IkeTrafficSelector> v;
    const IkeTrafficSelector& first = s == 0 ? lists.local : lists.remote;
    if (first.kind != 0) v.push_back(first);
    for (const IkeTrafficSelector& t : s == 0 ? lists.further_local : lists.further_remote) v.push_back(t);
    return v;
  };
  // Both of the filter's lists restrict, so some entry of each side is covered exactly when some pair is.
  bool pair = false;
  for (const IkeTrafficSelector& e0 : side(0)) {
    for (const IkeTrafficSelector& e1 : side(1)) {
      IkeTrafficSelector o0 = e0, o1 = e1;
      if (!tssel_find_containing(f, e0, e1, &o0, &o1)) continue;
      pair = true;
      // The covering forms hold what they cover and are covered themselves.
      FUZZ_REQUIRE(ike_ts_contains(o0, e0));
      FUZZ_REQUIRE(ike_ts_contains(o1, e1));
      FUZZ_REQUIRE(tssel_find_containing(f, o0, o1, nullptr, nullptr));
    }
  }
  FUZZ_REQUIRE(tssel_filter_matches_any(f, lists) == pair);
  for (const IkeTrafficSelector& q : entries) {
    ts_lists built;
    std::memset(&built.local, 0, sizeof built.local);
    std::memset(&built.remote, 0, sizeof built.remote);
    for (const SelectorRecord& r : f.peer) tssel_build(r, q, 1, nullptr, built);
    FUZZ_REQUIRE(built.local.kind == 0 && built.further_local.empty());
    // What is offered lies inside the request.
    if (built.remote.kind != 0) {
      FUZZ_REQUIRE(ike_ts_contains(q, built.remote));
      for (const IkeTrafficSelector& t : built.further_remote) FUZZ_REQUIRE(ike_ts_contains(q, t));
    }
    tssel_from_filter(f.local[1], q.first, 0, built, static_cast<uint8_t>(data[0] % 3));
  }
  return 0;
}
