// Bindings that adapt their arguments, and the Child SA protocol records.
#include <string>
#include <tuple>
#include <utility>

#include <gtest/gtest.h>

#include "ike/bindings.h"
#include "ike/child_proto.h"
#include "ike/crypto_adapter.h"
#include "ike/log_text.h"
#include "ike/neighbours.h"
#include "ike/services.h"
#include "service_doubles.h"

namespace {

using Calls = std::vector<std::string>;

TEST(IkeBindings, SpiAllocationByProtocol) {
  // The call list compared at the end shows what the return values can't: releasing for protocols
  // 0 and 3 reaches no service, 1 and 2 are passed on, and allocation for 2 goes to a separate CPI
  // allocator. Protocol 3 gets SPI 0 without the service being asked.
  ike_doubles::reset();
  ike_fwd_release_spi(0, 5);
  ike_fwd_release_spi(1, 6);
  ike_fwd_release_spi(2, 7);
  ike_fwd_release_spi(3, 8);
  EXPECT_EQ(ike_fwd_alloc_spi(1), 0x1001u);
  EXPECT_EQ(ike_fwd_alloc_spi(2), 0x2000u);
  EXPECT_EQ(ike_fwd_alloc_spi(3), 0u);
  EXPECT_EQ(ike_doubles::calls(), (Calls{"release 0 5", "release 1 6", "release 2 7", "alloc 1", "alloc cpi"}));
}

TEST(IkeBindings, TransportHoldsOnlyForTcp) {
  ike_doubles::reset();
  // The protocol of the first endpoint decides. The peer is TCP (6) throughout, so the empty call
  // list after the UDP (17) half proves that the peer's protocol alone doesn't start a hold.
  const IkeEndpointRecord udp{1, 500, 17, 0}, tcp{1, 4500, 6, 0}, peer{2, 4500, 6, 0};
  EXPECT_EQ(ike_transport_tcp_hold(udp, peer), 0u);
  EXPECT_FALSE(ike_transport_tcp_established(udp, peer, 1));
  ike_transport_tcp_release(udp, peer, 1, true);
  ike_transport_tcp_close_if_unused(udp, peer);
  EXPECT_TRUE(ike_doubles::calls().empty());
  EXPECT_EQ(ike_transport_tcp_hold(tcp, peer), 1u);
  EXPECT_FALSE(ike_transport_tcp_established(tcp, peer, 0));  // no connection held: nothing to mark
  EXPECT_TRUE(ike_transport_tcp_established(tcp, peer, 1));
  ike_transport_tcp_release(tcp, peer, 1, true);
  // Closing an unused connection ends in the same recorded release operation as the call above,
  // but with "force" where that one has "established".
  ike_transport_tcp_close_if_unused(tcp, peer);
  EXPECT_EQ(ike_doubles::calls(), (Calls{"hold T 4500", "established-tcp T 4500 1", "release-tcp T 4500 established",
                                         "release-tcp T 4500 force"}));
}

TEST(IkeBindings, TransformRatingRouter) {
  ike_doubles::reset();
  uint32_t out = 0;
  // Index and rule together pick the route: -1 goes to validation (3), and 0 goes to the grouping
  // check (4) unless the rule is the PMP rule, when 0 is validated as well.
  EXPECT_EQ(ike_fwd_rate_ike_transform(nullptr, -1, 8, nullptr, &out, nullptr), 3u);
  EXPECT_EQ(ike_fwd_rate_ike_transform(nullptr, 0, 8, nullptr, &out, nullptr), 4u);
  ike_doubles::set_rule_id(kIkePmpRuleId);
  EXPECT_EQ(ike_fwd_rate_ike_transform(nullptr, 0, 8, nullptr, &out, nullptr), 3u);
  // Indexes above 0 answer 255 without reaching either service, which is why the call list below
  // ends with the second "validate".
  for (int32_t index : {1, 2, 7})
    EXPECT_EQ(ike_fwd_rate_ike_transform(nullptr, index, 8, nullptr, &out, nullptr), 255u);
  EXPECT_EQ(ike_doubles::calls(), (Calls{"validate", "grouping", "validate"}));
}

TEST(IkeBindings, ConfigurationReleaseAndDn) {
  ike_doubles::reset();
  // The caller gives a handle, a number and a null pointer; the record shows them reordered and
  // with a reason text that the caller never passed.
  ike_fwd_lpIkeCfgClientReleaseParams(77, 3, nullptr);
  std::string text;
  const uint8_t der[2] = {0x30, 0};
  // Only the bytes, their length and the text are passed here; the two zeros after the length in
  // the recorded call are not the caller's.
  EXPECT_TRUE(ike_fwd_asn_dn_to_printable(der, 2, text));
  EXPECT_EQ(text, "CN=test");
  EXPECT_EQ(ike_doubles::calls(), (Calls{"cfg-release 77 null 3 IKE SA removed", "dn 2 0 0"}));
}

// A distinct value for the i-th argument of a given type; no double reads through a pointer.
template <typename T>
T sample(size_t i) {
  using U = std::remove_cv_t<std::remove_reference_t<T>>;
  // bool has to be tested before the integral types, since it is one of them: 40 + i converted to
  // bool would be true at each position. With the parity of i, two adjacent bool arguments differ
  // and a swap of them shows.
  if constexpr (std::is_same_v<U, bool>) {
    return i % 2 == 1;
  } else if constexpr (std::is_integral_v<U>) {
    // Argument 2 becomes 42. The values are small enough for a one-byte integer too, so narrowing
    // doesn't make two of them equal.
    return static_cast<U>(40 + i);
  } else if constexpr (std::is_same_v<U, const char*>) {
    // The array is static so that a text has the same address each time it is asked for. It covers
    // positions 0 to 11; a member with a string at a later position needs more entries.
    static const char* const texts[] = {"t0", "t1", "t2", "t3", "t4", "t5", "t6", "t7", "t8", "t9", "t10", "t11"};
    return texts[i];
  } else {
    // A parameter of class type stops the build here, instead of reaching the cast below with
    // something that can't be made from an address.
    static_assert(std::is_pointer_v<U>);
    // Argument 3 becomes address 0x1030, well away from the integers used above, so a pointer
    // can't be mistaken for a number in the recorded line.
    return reinterpret_cast<U>(static_cast<std::uintptr_t>(0x1000 + 0x10 * i));
  }
}

// Calls a neighbour's member with distinct arguments; answers whether the recording double saw exactly them, in
// order, and whether the call returned the double's answer.
template <typename C, typename R, typename... A, size_t... I>
std::string check_member(C& neighbour, R (C::*member)(A...), const char* name, std::index_sequence<I...>) {
  ike_doubles::reset();
  // The samples are made twice, here and in the call below. That works because sample depends on
  // nothing but type and position, so both expansions give the same values.
  const std::string expected = ike_doubles::line(name, std::make_tuple(sample<A>(I)...));
  // A void result can't be compared, so those members are called in a branch of their own; for the
  // others, call and comparison happen in one expression.
  if constexpr (std::is_void_v<R>) {
    (neighbour.*member)(sample<A>(I)...);
  } else if ((neighbour.*member)(sample<A>(I)...) != ike_doubles::answer<R>()) {
    return "the result is not the double's";
  }
  // The whole list is compared, so a call that is missing, repeated or sent to another member
  // fails as surely as a wrong argument. The message below shows only the first call recorded.
  if (ike_doubles::calls() != Calls{expected}) {
    return "expected " + expected + ", got " + (ike_doubles::calls().empty() ? "no call" : ike_doubles::calls()[0]);
  }
  return "";
}

// Deduces the parameter types from the member pointer and numbers them for the overload above:
// three parameters give positions 0, 1 and 2, which sample turns into values.
template <typename C, typename R, typename... A>
std::string check_member(C& neighbour, R (C::*member)(A...), const char* name) {
  return check_member(neighbour, member, name, std::index_sequence_for<A...>{});
}

// The names of a parameter list "(T a, U* b, V (*c)[3])" or an argument list "(a, b, c)", in order.
std::vector<std::string> names_of(const std::string& list) {
  std::vector<std::string> names;
  std::string item;
  // The outer brackets are cut off and a comma is added so that the last item is flushed like the
  // others. Each comma ends an item, so a parameter's type must not contain one. An empty list
  // "()" yields one empty name, the same on both sides of the comparison.
  for (char c : list.substr(1, list.size() - 2) + ",") {
    if (c != ',') {
      item += c;
      continue;
    }
    // The bracketed form needs its own branch: in "V (*c)[3]" the name stands between "(*" and
    // ")", while the general rule below would cut out "c)[3]".
    if (const size_t open = item.find("(*"); open != std::string::npos) {
      const size_t close = item.find(')', open);
      names.push_back(item.substr(open + 2, close - open - 2));
    } else {
      size_t end = item.find_last_not_of(" \n");
      size_t start = item.find_last_of(" *&", end);
      // In " U* b" the last separator is the space, so "b" is left. A bare "a" has no separator:
      // start is npos, and end - npos wraps round to end + 1, the full length of the name.
      names.push_back(item.substr(start == std::string::npos ? 0 : start + 1, end - start));
    }
    item.clear();
  }
  return names;
}

TEST(IkeBindings, EveryNeighbourMemberReachesTheNeighbourGiven) {
  // The engine works with the neighbours the test program gave it.
  const IkeNeighbours& given = ike_neighbours();
  // Addresses are compared, not contents: the calls below are recorded by the doubles, so the
  // engine has to hold those very objects.
  EXPECT_EQ(&given.rules, &ike_doubles::neighbours().rules);
  EXPECT_EQ(&given.sadb, &ike_doubles::neighbours().sadb);
  EXPECT_EQ(&given.dataBlocks, &ike_doubles::neighbours().dataBlocks);

  // Each entry of the double lists becomes a row through the macros below: the member's name, its
  // parameter and argument lists as text, and a lambda that runs check_member on the matching
  // field. The lambdas capture nothing, so they convert to the plain function pointer in the last
  // field.
  const struct {
    const char* member;
    const char* params;
    const char* args;
    std::string (*check)();
  } rows[] = {
#define IKE_NEIGHBOUR_ROW(field, iface, name, params, args) \
  {#name, #params, #args, [] { return check_member<iface>(ike_neighbours().field, &iface::name, #name); }},
#define ROW_RULES(ret, name, params, args) IKE_NEIGHBOUR_ROW(rules, IkeRulePolicy, name, params, args)
#define ROW_PPKS(ret, name, params, args) IKE_NEIGHBOUR_ROW(ppks, IkePpkPolicy, name, params, args)
#define ROW_PROPOSALS(ret, name, params, args) IKE_NEIGHBOUR_ROW(proposals, IkeProposalPolicy, name, params, args)
#define ROW_CREDENTIALS(ret, name, params, args) IKE_NEIGHBOUR_ROW(credentials, IkeCredentialPolicy, name, params, args)
#define ROW_PMP(ret, name, params, args) IKE_NEIGHBOUR_ROW(pmpClient, IkePmpClient, name, params, args)
#define ROW_CFG(ret, name, params, args) IKE_NEIGHBOUR_ROW(cfgClient, IkeCfgClient, name, params, args)
#define ROW_SADB(ret, name, params, args) IKE_NEIGHBOUR_ROW(sadb, IkeSadb, name, params, args)
#define ROW_BLOCKS(ret, name, params, args) IKE_NEIGHBOUR_ROW(dataBlocks, IkeDataBlocks, name, params, args)
      IKE_DOUBLE_RULES(ROW_RULES) IKE_DOUBLE_PPKS(ROW_PPKS) IKE_DOUBLE_PROPOSALS(ROW_PROPOSALS)
          IKE_DOUBLE_CREDENTIALS(ROW_CREDENTIALS) IKE_DOUBLE_PMP_CLIENT(ROW_PMP) IKE_DOUBLE_CFG_CLIENT(ROW_CFG)
              IKE_DOUBLE_SADB(ROW_SADB) IKE_DOUBLE_DATA_BLOCKS(ROW_BLOCKS)
#undef ROW_RULES
#undef ROW_PPKS
#undef ROW_PROPOSALS
#undef ROW_CREDENTIALS
#undef ROW_PMP
#undef ROW_CFG
#undef ROW_SADB
#undef ROW_BLOCKS
#undef IKE_NEIGHBOUR_ROW
  };
  // Guards against a list that silently loses entries. Adding a member to the lists, or dropping
  // one, means changing this number too.
  EXPECT_EQ(std::size(rows), 57u);
  for (const auto& row : rows) {
    // The doubles record the arguments in the list's order: it must be the parameters' order.
    EXPECT_EQ(names_of(row.args), names_of(row.params)) << row.member;
    // An empty answer means success. The checks don't stop the loop, so one broken member doesn't
    // hide the others.
    EXPECT_EQ(row.check(), "") << row.member;
  }

  // The names of rules and filters pass the text they fill.
  std::string name;
  const uint32_t rule = 0;
  const lpsadb_filter_ref filter{};
  IkeRulePolicy& policy = ike_neighbours().rules;
  EXPECT_TRUE(policy.lsp_log_rule_isakmp_name(&rule, &name));
  EXPECT_EQ(name, "ike-rule");
  EXPECT_TRUE(policy.lsp_log_rule_ipsec_name(&rule, &name));
  EXPECT_EQ(name, "ipsec-rule");
  EXPECT_TRUE(policy.lsp_log_filter_name(&filter, &name));
  EXPECT_EQ(name, "filter");
  // Without a filter the answer is false; the name still holds the text of the call before, so
  // only the result is tested.
  EXPECT_FALSE(policy.lsp_log_filter_name(nullptr, &name));
}

TEST(IkeBindings, AdaptingBindings) {
  ike_doubles::reset();
  // Recognisable addresses; no double reads through them.
  const auto* filter = reinterpret_cast<const lpsadb_filter_ref*>(0x10);
  // An address may stand for different types in different calls, but within one call no address is
  // used twice, so swapped pointers show in the record.
  const auto* owner = reinterpret_cast<const idref*>(0x10);
  const auto* resumed = reinterpret_cast<const IkeResumedSa*>(0x10);
  const auto* peer = reinterpret_cast<const IkeIdentity*>(0x20);
  auto* const pair = reinterpret_cast<IkeSelectorPair*>(0x20);
  auto* const selectors = reinterpret_cast<IkeSelectorPair*>(0x30);
  const auto* proposal = reinterpret_cast<const IkeSelectorPair*>(0x30);
  const auto* log30 = reinterpret_cast<const idref*>(0x30);
  const auto* log40 = reinterpret_cast<const idref*>(0x40);
  auto* const selectors40 = reinterpret_cast<IkeSelectorPair*>(0x40);
  const auto* log50 = reinterpret_cast<const idref*>(0x50);
  EXPECT_EQ(ike_fwd_lpGetIke2IPsecTrSel(filter, 7, peer, 1, 99, selectors, log40), 2u);
  EXPECT_EQ(ike_fwd_lp_optimize_ike2_ts(filter, 7, peer, proposal, 1, 99, true, selectors40, log50), 4u);
  // Both logging bindings end in the same neighbour member. This one keeps the 9 and adds a 1
  // after it; the narrow one, which takes no number, passes 0 for both.
  ike_fwd_lpsadb_log_selector_pair(owner, pair, 9, log30);
  ike_fwd_lpsadb_log_selector_pair_narrow(owner, pair, log30);
  ike_fwd_lpIkeCfgClientAddRef(77, 3, owner);
  const IkeIdentity* const first = reinterpret_cast<const IkeIdentity*>(0x60);
  const IkeIdentity* const second = reinterpret_cast<const IkeIdentity*>(0x70);
  std::vector<uint32_t> rules;
  // The braces build a single argument from three pointers, and the binding takes it apart again:
  // the record shows them one by one, followed by the address of the caller's own vector.
  EXPECT_TRUE(ike_fwd_lp_rebind_ike_rule_hook({resumed, first, second}, &rules));
  EXPECT_EQ(rules, std::vector<uint32_t>{7});
  EXPECT_EQ(ike_doubles::calls(),
            (Calls{"lpGetIke2IPsecTrSel(0x10, 7, 0x20, 1, 99, 0x30, 0x40)",
                   "lp_optimize_ike2_ts(0x10, 7, 0x20, 0x30, 1, 99, true, 0x40, 0x50)",
                   "lpsadb_log_selector_pair(0x10, 0x20, 9, 1, 0x30)",
                   "lpsadb_log_selector_pair(0x10, 0x20, 0, 0, 0x30)", "lpIkeCfgClientAddRef(77, 3, 0x10)",
                   "lp_rebind_ike_rule_hook(0x10, 0x60, 0x70, " + ike_doubles::show(&rules) + ")"}));

  // The transport's operations get the daemon's transport object first, whatever the protocol.
  ike_doubles::reset();
  const IkeEndpointRecord remote{0x0A000001, 4500, 17, 0}, local_tcp{0x0A000002, 4500, 6, 0};
  // Port 0 leaves the choice to the pick operation. The double records the endpoint before filling
  // it, so the pick line shows port 0, while the later "has" line shows the 500 written into this
  // same object.
  IkeEndpointRecord local{0x0A000002, 0, 17, 0};
  const uint8_t bytes[4] = {1, 2, 3, 4};
  bool unreachable = false;
  EXPECT_TRUE(ike_transport_send(remote, local_tcp, bytes, 4));
  ike_transport_tcp_connect(5, remote, 0x0A000002);
  EXPECT_TRUE(ike_transport_pick_local_endpoint(remote, local, &unreachable));
  EXPECT_EQ(local.port, 500);
  EXPECT_FALSE(ike_transport_has_endpoint(local, remote));
  // The cast turns the array into a pointer, the type in which the send operation receives the
  // buffer.
  const std::string ptr = ike_doubles::show(&unreachable), data = ike_doubles::show(static_cast<const uint8_t*>(bytes));
  EXPECT_EQ(ike_doubles::calls(),
            (Calls{"send T 10.0.0.1:4500/17 10.0.0.2:4500/6 " + data + " 4", "connect T 5 10.0.0.1:4500/17 10.0.0.2",
                   "pick T 10.0.0.1:4500/17 10.0.0.2:0/17 " + ptr, "has T 10.0.0.2:500/17 10.0.0.1:4500/17"}));
}

TEST(IkeChildProto, RecordsSpisKeysAndRotation) {
  ike_doubles::reset();
  IkeChildProtos records{};
  // Only this record has an SPI. The others stay 0, and the single expected call shows that a zero
  // SPI is not released.
  records[1].spi = 0xABCD;
  ike_release_proposal_spis(records);
  EXPECT_EQ(ike_doubles::calls(), (Calls{"release 1 " + std::to_string(0xABCD)}));

  // Rotation: only ESP (kind 2 at position 1) and IPcomp (kind 3 at position 2) carry transforms.
  records[1].transforms[1] = 0x02002F20;
  records[2].transforms[2] = 0x01100100;
  records[0].transforms[1] = 0x02002F20;  // a kind that does not belong to position 0
  // Index 3 starts the walk from the front. Position 0 is passed over because its transform sits
  // under a kind it can't carry, so the first stop is position 1 with kind 2.
  uint32_t index = 3, kind = 0;
  ASSERT_TRUE(ike_rotate_index(records, index, kind));
  EXPECT_EQ(index, 1u);
  EXPECT_EQ(kind, 2u);
  ASSERT_TRUE(ike_rotate_index(records, index, kind));
  EXPECT_EQ(index, 2u);
  EXPECT_EQ(kind, 3u);
  // Position 2 was the last with a transform of its own; the walk ends here and doesn't wrap round
  // to position 1.
  EXPECT_FALSE(ike_rotate_index(records, index, kind));
  index = 0;
  EXPECT_TRUE(ike_rotate_index(records, index, kind));
  EXPECT_EQ(index, 1u);

  EXPECT_EQ(ike_transform_flag(1, 0), 64u);
  // 65 is 64 + 1: this transform adds the bit that kind 1 gets to the bit of kind 2. The next one,
  // with another top byte, gets only the 1.
  EXPECT_EQ(ike_transform_flag(2, 0x64002F20), 65u);
  EXPECT_EQ(ike_transform_flag(2, 0x02002F20), 1u);
  EXPECT_EQ(ike_transform_flag(3, 0x01100100), 2u);
  EXPECT_EQ(ike_transform_flag(4, 0), 0u);

  const uint8_t key[32] = {};
  ASSERT_EQ(ike_zp_open_key_bytes(0, 0x02002F20, 1, 0, key, 32, &records[1].keys[2]), 0);
  ike_child_keys_release(records);
  EXPECT_EQ(records[1].keys[2], 0u);
  // A second release must be harmless: the first one set the handle to 0, so there is no key left
  // to close in that place.
  ike_child_keys_release(records);
}

}  // namespace
