// Redirect notification data: parsing, acceptance in an initial exchange's response, and the printers.
#include <ikev2/ike2_redirect.h>

#include <gtest/gtest.h>
#include <vt_test/depth.h>

#include <atomic>
#include <chrono>
#include <random>
#include <thread>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// Builds a whole Notify payload: the eight-octet header, gateway type, identity length, identity,
// then nonce. length_delta alters only the identity length octet, never the payload length, so a
// case can claim more identity than it carries while the header stays consistent.
Bytes redirect(uint8_t gw_type, const Bytes& identity, const Bytes& nonce, uint16_t type = IKE2_N_REDIRECT,
               int length_delta = 0) {
  Bytes p = {0,
             0,
             0,
             0,
             0,
             0,
             static_cast<uint8_t>(type >> 8),
             static_cast<uint8_t>(type),
             gw_type,
             static_cast<uint8_t>(identity.size() + length_delta)};
  p.insert(p.end(), identity.begin(), identity.end());
  p.insert(p.end(), nonce.begin(), nonce.end());
  // The length counts the header too, so it is filled in after the inserts: IPv4 with a 32-octet
  // nonce gives 8 + 2 + 4 + 32 = 46, stored as 0x00 0x2E.
  p[2] = static_cast<uint8_t>(p.size() >> 8);
  p[3] = static_cast<uint8_t>(p.size());
  return p;
}

uint32_t fake_resolver(const std::string& name) { return name == "gw2.example" ? 0x0A000202 : 0; }

TEST(Ike2Redirect, TakeTable) {
  const Bytes nonce(32, 0x4E);
  Bytes other_nonce = nonce;
  // Only the last bit of the last octet differs, so a comparison that stops short of the end would
  // accept this nonce.
  other_nonce[31] ^= 1;
  const Bytes v4 = {10, 0, 2, 1};
  const Bytes name = {'g', 'w', '2', '.', 'e', 'x', 'a', 'm', 'p', 'l', 'e'};
  const Bytes lost = {'n', 'o', 'w', 'h', 'e', 'r', 'e'};
  struct Case {
    const char* name;
    Bytes payload;
    bool handled;
    uint32_t error;
    uint32_t detail;
    uint32_t address;
    const char* report;
  };
  // An unresolved name counts as handled without error, with address 0 and no report. The row with
  // the long identity length claims 7 octets and has 4; its nonce is left out because the missing
  // 3 would otherwise be taken from it.
  const Case cases[] = {
      {"IPv4", redirect(1, v4, nonce), true, 0, 0, 0x0A000201, "Redirected by peer to IP4=10.0.2.1"},
      {"FQDN", redirect(3, name, nonce), true, 0, 0, 0x0A000202, "Redirected by peer to FQDN=\"gw2.example\""},
      {"FQDN that does not resolve", redirect(3, lost, nonce), true, 0, 0, 0, ""},
      {"nonce differs", redirect(1, v4, other_nonce), true, IKE2_REDIRECT_INVALID, 0, 0, ""},
      {"nonce missing", redirect(1, v4, {}), true, IKE2_REDIRECT_INVALID, 0, 0, ""},
      {"IPv6 identity", redirect(2, Bytes(16, 0x20), nonce), true, IKE2_REDIRECT_INVALID, 0, 0, ""},
      {"type 7", redirect(7, v4, nonce), true, IKE2_REDIRECT_BAD_TYPE, 7, 0, ""},
      {"IPv4 of 5 bytes", redirect(1, Bytes(5, 1), nonce), true, IKE2_REDIRECT_BAD_LENGTH, 0, 0, ""},
      {"IPv6 of 4 bytes", redirect(2, v4, nonce), true, IKE2_REDIRECT_BAD_LENGTH, 0, 0, ""},
      {"ident length past the data", redirect(1, v4, {}, IKE2_N_REDIRECT, 3), true, IKE2_REDIRECT_BAD_LENGTH, 0, 0, ""},
      {"not a REDIRECT", redirect(1, v4, nonce, IKE2_N_REDIRECTED_FROM), false, 0, 0, 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Ike2RedirectTaken t =
        ike2_take_redirect(c.payload.data(), c.payload.size(), nonce.data(), nonce.size(), &fake_resolver);
    EXPECT_EQ(t.handled, c.handled);
    EXPECT_EQ(t.error, c.error);
    EXPECT_EQ(t.detail, c.detail);
    EXPECT_EQ(t.address, c.address);
    EXPECT_EQ(t.report, c.report);
  }
  // Only data of two bytes: too short.
  Bytes tiny = {0, 0, 0, 9, 0, 0, 0x40, 0x17, 1};
  bool ignored = false;
  uint32_t detail = 0;
  Ike2GwIdentity id;
  // The payload length of 9 leaves one octet after the header: a gateway type with no identity
  // length behind it.
  EXPECT_EQ(ike2_parse_gw_identity(tiny.data(), tiny.size(), 0, id, detail, ignored), IKE2_REDIRECT_BAD_LENGTH);
  // A Notify failing the generic check is ignored.
  Bytes broken = {0, 0, 0, 8, 0, 9, 0x40, 0x17};
  // The SPI size of 9 cannot fit in a payload of 8. The result is 0, as for a good payload, so a
  // caller has to look at ignored as well.
  EXPECT_EQ(ike2_parse_gw_identity(broken.data(), broken.size(), 0, id, detail, ignored), 0u);
  EXPECT_TRUE(ignored);
}

TEST(Ike2Redirect, RedirectedFromAndPrinters) {
  uint8_t out[IKE2_REDIRECTED_FROM_LENGTH];
  ike2_build_redirected_from(IKE2_N_REDIRECTED_FROM, 0xC0A80001, out);
  const Bytes expected = {0, 0, 0, 14, 0, 0, 0x40, 0x18, 1, 4, 192, 168, 0, 1};
  EXPECT_EQ(Bytes(out, out + 14), expected);
  // The printers take the notification data alone, hence the skip of 8 header octets.
  EXPECT_EQ(ike2_print_redirected_from(out + 8, 6), "IP4=192.168.0.1");
  // One address octet is cut off while the length still says 4, so the data is printed as plain
  // hex.
  EXPECT_EQ(ike2_print_redirected_from(out + 8, 5), "0104C0A800");

  const Bytes with_nonce = {3, 2, 'g', 'w', 0xAB, 0xCD};
  // Two identity octets leave two for the nonce. Level 1 shows only its size; level 3 adds its
  // octets.
  EXPECT_EQ(ike2_print_redirect(with_nonce.data(), with_nonce.size(), 1), "FQDN=\"gw\", Nonce[2]");
  EXPECT_EQ(ike2_print_redirect(with_nonce.data(), with_nonce.size(), 3), "FQDN=\"gw\", Nonce[2]=ABCD");
  const Bytes v6 = {2, 16, 0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  EXPECT_EQ(ike2_print_redirect(v6.data(), v6.size(), 1), "IP6=2001:db8::1");
  const Bytes odd = {9, 2, 0xFE, 0xED};
  EXPECT_EQ(ike2_print_redirected_from(odd.data(), odd.size()), "9[2]=FEED");
  // The newline and the quote both print as dots, so a peer's name cannot break the log line or
  // close the quotes early.
  const Bytes ctl = {3, 3, 'a', '\n', '"'};
  EXPECT_EQ(ike2_print_redirected_from(ctl.data(), ctl.size()), "FQDN=\"a..\"");
  EXPECT_EQ(ike2_redirect_delete_reason(0), IKE2_REDIRECT_DELETE_REASON);
  EXPECT_EQ(ike2_redirect_delete_reason(0x100), 0x100u);
  EXPECT_EQ(ike2_redirect_delete_reason(0x5B0000), IKE2_REDIRECT_DELETE_REASON);
}

TEST(Ike2Redirect, GwIdentityAddress) {
  uint32_t address = 1;
  EXPECT_TRUE(ike2_gw_identity_address({IKE2_GW_IPV4, {1, 2, 3, 4}}, nullptr, address));
  EXPECT_EQ(address, 0x01020304u);
  EXPECT_TRUE(
      ike2_gw_identity_address({IKE2_GW_FQDN, {'l', 'o', 'c', 'a', 'l', 'h', 'o', 's', 't'}}, nullptr, address));
  EXPECT_EQ(address, 0x7F000001u);
  EXPECT_TRUE(ike2_gw_identity_address({IKE2_GW_FQDN, {'g', 0, 'w'}}, &fake_resolver, address));
  EXPECT_EQ(address, 0u);
  EXPECT_FALSE(ike2_gw_identity_address({IKE2_GW_IPV6, Bytes(16, 1)}, nullptr, address));
}

// A resolver that hangs (a name server that never answers) holds the caller only up to the limit; one that
// answers in time gives its address.
std::atomic<int> g_hanging{0};
uint32_t hanging_resolver(const std::string&) {
  // Longer than both the 200 ms limit and the 1000 ms bound in the test, so waiting for this
  // look-up to finish would fail the test.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  g_hanging.fetch_sub(1);
  return 0x0A000202;
}
uint32_t quick_resolver(const std::string&) { return 0x0A000203; }

TEST(Ike2Redirect, ResolutionWaitsOnlyUpToItsLimit) {
  // Set before the call, because the look-up's thread counts it down when it ends.
  g_hanging = 1;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(ike2_resolve_ipv4_within("gw2.example", 200, &hanging_resolver), 0u);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1000));
  EXPECT_EQ(ike2_resolve_ipv4_within("gw3.example", 2000, &quick_resolver), 0x0A000203u);
  // The abandoned look-up ends on its own thread.
  for (int i = 0; i < 300 && g_hanging.load() != 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // The loop above allows about 3 s, twice the resolver's sleep, so the thread has finished before
  // the test returns.
  EXPECT_EQ(g_hanging.load(), 0);
}

TEST(Ike2Redirect, RandomPayloads) {
  // The fixed seed repeats the same payloads on each run. No results are compared: the calls only
  // have to return without a crash, for sizes from 0 to 63.
  std::mt19937 rng(5685);
  const Bytes nonce(16, 7);
  for (size_t i = 0; i < vt_test::cases(20000); ++i) {
    Bytes p(rng() % 64);
    // About a fifth of the octets are drawn from 0 to 3, which makes known gateway types and short
    // identity lengths frequent.
    for (auto& b : p) b = static_cast<uint8_t>(rng() % 5 == 0 ? rng() % 4 : rng());
    if (p.size() >= 8) {
      // Sets the type to REDIRECT; a random one would rarely match, and the payload would be
      // passed over before its data is parsed.
      p[6] = 0x40;
      p[7] = 0x17;
    }
    Ike2RedirectTaken t = ike2_take_redirect(p.data(), p.size(), nonce.data(), nonce.size(), &fake_resolver);
    (void)t;
    (void)ike2_print_redirect(p.data(), p.size(), 3);
    (void)ike2_print_redirected_from(p.data(), p.size());
  }
}

}  // namespace
