// The first Child SA of IKE_AUTH installed by both roles into the packet engine's double: the SA add records carry
// the SPIs of both sides and the ESP keys of KEYMAT = prf+(SK_d, Ni | Nr), computed here with OpenSSL, also after a
// PPK was mixed into SK_d.
#include <arpa/inet.h>

#include <algorithm>

#include <engine_double.h>
#include <engine_fixture.h>

#include <kernel_link/kcall_callbacks.h>
#include <lp_cfg/installed.h>
#include <lp_cfg/lp_cfg.h>
#include <notifyhub/notifyhub.h>
#include <sadb/filtdb_core.h>
#include <sadb/filtdb_dynamic.h>
#include <sadb/filtdb_policy.h>
#include <sadb/sadb_bundle_request.h>
#include <sadb/sadb_queries.h>
#include <sadb/sadb_tables.h>
#include <vt_test/filt_autopass.h>

#include "ike2_auth_pair.h"

using namespace ike2_auth_test;

namespace {

// SetUp finds fOne and rOne by these names to get the ids that agree() needs. The ESP cipher and
// integrity must stay the algorithms of kAesCbc256 and kHmacSha256 below.
const char* const kPolicy = R"(
filter fOne ( peer = netobj( ip = 10.1.0.0/16 ) rules = ( rOne ) )
rule_ipsec rOne ( keyman = ikeA tunnel = tunnel( remote = netip( ip = 203.0.113.1 ) )
  bundles = ( proto_esp( transforms = params_esp( cipher = AES-CBC-256 integrity = SHA2.256-HMAC128 ) ) ) )
rule_isakmp ikeA ( remote = ikepeer( ip = 203.0.113.1 )
  keyman = proto_ike( auth_mm = auth_ike_key( secret = k1 )
    transforms = params_ike( cipher = AES-CBC-128 prf = SHA2.256-HMAC ke = DH-MODP-2048 ) ) )
)";

inline constexpr IkeAlgId kAesCbc256 = 0x02002F20;
inline constexpr IkeAlgId kHmacSha256 = 0x67005000;

// prf+(key, seed) of RFC 7296 2.13 with HMAC-SHA-256, n bytes.
Bytes prf_plus(const Bytes& key, const Bytes& seed, size_t n) {
  Bytes out, t;
  // Each block is HMAC(key, previous block | seed | counter), and the first block has an empty
  // predecessor. The one-octet counter limits n to 255 * 32 = 8160 bytes; the callers here ask for
  // 32 and 128.
  for (uint8_t i = 1; out.size() < n; ++i) {
    t = hmac(key, cat({t, seed, {i}}));
    out.insert(out.end(), t.begin(), t.end());
  }
  // Cuts the surplus of the last block: n = 40 would make two blocks, 64 bytes, of which 40 stay.
  out.resize(n);
  return out;
}

// Looks for one contiguous run, so a key split up inside a record would not count as found.
bool holds(const Bytes& haystack, const Bytes& needle) {
  return std::search(haystack.begin(), haystack.end(), needle.begin(), needle.end()) != haystack.end();
}

class Ike2AuthChildTest : public Ike2AuthPair {
protected:
  // The kernel bindings are complete before the engine starts with them, and the policy is
  // installed before its filters are pushed. The base class comes last here and first in TearDown.
  void SetUp() override {
    kernel_link::KcallBindings b;
    b.sfilt_destroyed = filt_on_static_destroyed;
    lpsadb_fill_bundle_request_bindings(b);
    filt_fill_dynamic_bindings(b);
    ASSERT_TRUE(engine_.start(b, {.filter_reports = true})) << engine_.error();
    dbl_ = &engine_.engine();
    dbl_->set_reply("viz_sa", "viz_sadb_add_sa_wrapper", {0, 0, 0, 0});
    ASSERT_EQ(InitNotifyhub(), 0);
    ASSERT_TRUE(filtdb_module_init(vt_test::filt_autopass()));
    vt_test::filt_autopass().set([](auto&, auto&) { return false; }, [](auto&, auto&, auto&, auto&) { return false; });
    const std::string text = std::string("# encoding: UTF-8\nheader h ( title = \"t\" )\n") + kPolicy;
    std::string collector;
    LPCFG::lsp_t* lsp = lpcfg_load_lsp(text.data(), text.size(), nullptr, &collector);
    ASSERT_NE(lsp, nullptr) << collector;
    LPCFG::lsp_install(lsp, nullptr);
    std::vector<LPCFG::cfg_filter_t*> filters;
    {
      // The ids are read by name under the shared lock. A name missing from the policy would leave
      // its id at 0.
      auto g = LPCFG::lsp_lock_shared();
      filters = LPCFG::lsp_filters();
      for (const auto* f : filters)
        if (f->name == "fOne") filter_ = f->id;
      for (const auto* r : LPCFG::lsp_ipsec_rules())
        if (r->name == "rOne") rule_ = r->id;
    }
    ASSERT_EQ(filt_push_policy_filters(filters), 1u);
    filt_reload_from_policy();
    ZOZIDUV::server.IKE.IKE2_LIFETIME_JITTER.set(false);
    Ike2AuthPair::SetUp();
  }
  // Undoes SetUp and puts the global settings back. The test body also calls it between its two
  // passes, so it must leave a state from which SetUp can run again.
  void TearDown() override {
    Ike2AuthPair::TearDown();
    ZOZIDUV::server.IKE.IKE2_LIFETIME_JITTER.set(true);
    filtdb_module_fini();
    FreeNotifyhub();
    vt_test::filt_autopass().set(nullptr, nullptr);
    engine_.stop();
    { auto g = LPCFG::lsp_lock_exclusive(); }
    LPCFG::lsp_clear();
  }
  // The agreed Child SA of one side: its inbound SPI reserved, the peer's as outbound.
  void agree(Ike2ExchangeAUTH& x, uint32_t in_spi, uint32_t out_spi, uint64_t saref) {
    // Fills by hand the record that installChild() works from. Both roles get the same addresses
    // and selectors; only the SPIs are crosswise and the saref differs.
    Ike2ChildInstall& install = x.install;
    install.filter = {filter_, 0, 0};
    install.ipsecRule = rule_;
    install.peer = {0x99, "peer.example"};
    install.saref = saref;
    install.local = {0xC0A80002, 500, 17};
    install.remote = {0xCB007101, 500, 17};
    install.selectors.local.kind = 1;
    install.selectors.local.first = install.selectors.local.second = 0xC0A80002;
    install.selectors.remote.kind = 2;
    install.selectors.remote.first = 0x0A010000;
    install.selectors.remote.second = 0x0A01FFFF;
    install.keyFlags = {0, 0, 0};
    auto& esp = install.records[IKE2_CHILD_ESP];
    esp.inSpi = in_spi;
    esp.outSpi = out_spi;
    esp.first = kAesCbc256;
    esp.second = kHmacSha256;
    esp.hardSeconds = 3600;
  }
  // The ESP add records since the last call: (SPI, payload).
  std::vector<std::pair<uint32_t, Bytes>> espAdds() {
    std::vector<std::pair<uint32_t, Bytes>> out;
    const auto calls = dbl_->calls();
    for (size_t i = mark_; i < calls.size(); ++i) {
      // 50 is the IP protocol number of ESP. The method is compared first, so at(0) reads only the
      // payloads of SA add calls.
      if (calls[i].method != "viz_sadb_add_sa_wrapper" || calls[i].payload.at(0) != 50) continue;
      uint32_t spi = 0;
      // The SPI sits at offset 14 and is copied without swapping bytes, so it compares directly
      // with what lpsadb_alloc_spi returned.
      std::memcpy(&spi, calls[i].payload.data() + 6 + 8, 4);
      out.emplace_back(spi, calls[i].payload);
    }
    // The next call starts behind everything seen now, including calls that were passed over.
    mark_ = calls.size();
    return out;
  }

  kernel_link_test::EngineFixture engine_{"ike2-auth-child"};
  // Points into engine_, which owns it; set once the engine has started.
  kernel_link_test::EngineDouble* dbl_ = nullptr;
  uint32_t filter_ = 0, rule_ = 0;
  size_t mark_ = 0;
};

TEST_F(Ike2AuthChildTest, BothRolesInstallKeymatOfSkd) {
  for (bool with_ppk : {false, true}) {
    SCOPED_TRACE(with_ppk ? "with PPK" : "without PPK");
    if (with_ppk) {
      // The second pass needs fresh SAs and an SK_d without a PPK. The test framework makes the
      // first SetUp and the last TearDown, so this pair keeps the calls balanced.
      TearDown();
      SetUp();
    }
    start();
    identities();
    // Read before the PPK step, which replaces SK_d; the old value is the seed of the new one.
    const Bytes skd_before = key_bytes(sa[0]->vuzaro().skd());
    if (with_ppk) {
      Identity ppk_id{10, "ppk-one"};
      ASSERT_TRUE(initiator->useOwnPpk(ppk_id.id, "ppk-one", true, psk));
      Bytes auth;
      ASSERT_TRUE(initiator->buildAuth(psk, auth));
      // Drops the payload's 4-octet generic header and the 4 octets of method and reserved bits,
      // since the responder is given the bare AUTH data.
      auth.erase(auth.begin(), auth.begin() + 8);
      ASSERT_TRUE(responder->responderPpk({true, text_bytes("ppk-one"), false}, {{text_bytes("ppk-one")}, true},
                                          "ppk-one", psk, auth, {}));
      // The initiator changes its SK_d only here, after the responder has accepted the PPK.
      ASSERT_TRUE(initiator->ppkAfterResponse(true));
    }
    mark_ = dbl_->calls().size();
    const uint32_t spi_i = lpsadb_alloc_spi(1), spi_r = lpsadb_alloc_spi(1);
    // Each side's inbound SPI is the other's outbound one, so two SPIs name all four SAs.
    agree(*initiator, spi_i, spi_r, 0x5151);
    agree(*responder, spi_r, spi_i, 0x5252);
    ASSERT_TRUE(initiator->installChild());
    ASSERT_TRUE(responder->installChild());
    EXPECT_NE(initiator->flags & IKE2_XF_CHILD_INSTALLED, 0u);

    // KEYMAT: the initiator-to-responder ESP keys first (cipher, integrity), then those of the other direction.
    const Bytes skd =
        with_ppk ? prf_plus(text_bytes("a post-quantum preshared key of some length"), skd_before, 32) : skd_before;
    // With a PPK, SK_d becomes prf+(PPK, old SK_d) as in RFC 8784; 32 bytes are a single HMAC
    // block.
    EXPECT_EQ(key_bytes(sa[0]->vuzaro().skd()), skd);
    // Two directions of a 32-byte cipher key and a 32-byte integrity key: 2 * 64 = 128.
    const Bytes keymat = prf_plus(skd, nonces, 128);
    const Bytes i_to_r(keymat.begin(), keymat.begin() + 64), r_to_i(keymat.begin() + 64, keymat.end());
    const auto added = espAdds();
    // Each role adds an inbound and an outbound SA, so each SPI turns up twice with the same keys:
    // spi_r as the initiator's outbound and the responder's inbound, both with bytes 0 to 63.
    ASSERT_EQ(added.size(), 4u);
    for (const auto& [spi, payload] : added) {
      // The SA of SPI x carries the traffic towards the side that chose x.
      const Bytes& keys = spi == spi_r ? i_to_r : r_to_i;
      // The choice of keys above takes r_to_i for anything but spi_r, so a foreign SPI has to be
      // ruled out here.
      ASSERT_TRUE(spi == spi_i || spi == spi_r) << std::hex << spi;
      EXPECT_TRUE(holds(payload, Bytes(keys.begin(), keys.begin() + 32))) << std::hex << spi;
      EXPECT_TRUE(holds(payload, Bytes(keys.begin() + 32, keys.end()))) << std::hex << spi;
    }
  }
}

TEST_F(Ike2AuthChildTest, FailedInstallationFailsTheExchange) {
  start();
  agree(*initiator, lpsadb_alloc_spi(1), htonl(0x8123), 0x5353);
  // A cipher the rule's bundle does not hold.
  initiator->install.records[IKE2_CHILD_ESP].first = 0x02002F10;
  // No filter was pushed under this id, so the request is wrong in its filter as well as in its
  // cipher.
  initiator->install.filter = {filter_ + 1000, 0, 0};
  EXPECT_FALSE(initiator->installChild());
  EXPECT_NE(initiator->status(), 0u);
  // A status of "not started" would also be nonzero; the failure must have left a status of its
  // own.
  EXPECT_NE(initiator->status(), ike_xchg_status(IKE_XCHG_NOT_STARTED));
  EXPECT_EQ(initiator->flags & IKE2_XF_CHILD_INSTALLED, 0u);
}

}  // namespace
