// Child SA installation against the packet engine's double: the SA add records it recorded (flags, modes,
// lifetimes, addresses), the statuses of the selector choice, and the SPIs given back on every failure.
#include <arpa/inet.h>

#include <cstring>
#include <string>
#include <vector>

#include <engine_double.h>
#include <engine_fixture.h>
#include <gtest/gtest.h>

#include <ike/crypto_adapter.h>
#include <ike/ike_engine.h>
#include <ikev2/ike2_collisions.h>
#include <ikev2/payloads/ike2_ke_payload.h>
#include <kernel_link/kcall_callbacks.h>
#include <lp_cfg/installed.h>
#include <lp_cfg/lp_cfg.h>
#include <notifyhub/notifyhub.h>
#include <optstore/groups.h>
#include <optstore/listener.h>
#include <sadb/filtdb_core.h>
#include <sadb/filtdb_dynamic.h>
#include <sadb/filtdb_policy.h>
#include <sadb/sadb_bundle_request.h>
#include <sadb/sadb_queries.h>
#include <sadb/sadb_tables.h>
#include <vt_test/filt_autopass.h>

#include "ikev2/ike2_child_sa.h"
#include "ikev2/ike2_exchange_info_sadb.h"

namespace {

using Bytes = std::vector<uint8_t>;

// The reads go through at(), so a record shorter than expected throws instead of being read past
// its end. The top byte is widened to uint32_t before the shift, because a uint8_t promotes to int
// and 0x80 << 24 does not fit a signed 32-bit int.
uint32_t le32(const Bytes& b, size_t at) {
  return b.at(at) | b.at(at + 1) << 8 | b.at(at + 2) << 16 | uint32_t(b.at(at + 3)) << 24;
}
// The low word comes first. The high word must be widened before it is shifted by 32, since
// shifting a 32-bit value by its full width is undefined.
uint64_t le64(const Bytes& b, size_t at) { return le32(b, at) | uint64_t(le32(b, at + 4)) << 32; }
// Keeps the four bytes in memory order, so an SPI compares directly with the network-order SPIs of
// the install records. The copy goes through memcpy because the offset need not be aligned: ESP's
// SPI sits at 14.
uint32_t raw32(const Bytes& b, size_t at) {
  uint32_t v;
  std::memcpy(&v, b.data() + at, 4);
  return v;
}

// The head of an SA add record: protocol, direction and the fields up to the byte limits.
struct AddedSa {
  uint8_t protocol = 0, direction = 0;
  // The SPI is kept exactly as the record holds it, unlike the flags, which are decoded from
  // little-endian.
  uint32_t flags = 0, spi = 0;
  uint64_t saref = 0;
  uint32_t peer = 0, local = 0;  // host order
  uint32_t softSeconds = 0, hardSeconds = 0;
  uint64_t softBytes = 0, hardBytes = 0;
};

// Turns one recorded payload into comparable fields. The first two bytes are the same for all
// protocols. The rest is addressed relative to a start that depends on the protocol, so ESP and AH
// records need 66 bytes (6 + 52 + 8) and IPcomp ones 62.
AddedSa decode_add(const Bytes& b) {
  AddedSa a;
  a.protocol = b.at(0);
  a.direction = b.at(1);
  // IPcomp (108) has its flags at byte 2, ESP and AH at byte 6. For ESP that puts the flags at 6,
  // the SPI at 14 and the saref at 22.
  const size_t at = a.protocol == 108 ? 2 : 6;
  a.flags = le32(b, at);
  a.spi = raw32(b, at + 8);
  a.saref = le64(b, at + 16);
  // The addresses are in network order in the record. They are turned to host order here because
  // the endpoints set in fill() are host order.
  a.peer = ntohl(raw32(b, at + 24));
  a.local = ntohl(raw32(b, at + 28));
  a.softSeconds = le32(b, at + 36);
  a.hardSeconds = le32(b, at + 40);
  a.softBytes = le64(b, at + 44);
  a.hardBytes = le64(b, at + 52);
  return a;
}

const char* const kPolicy = R"(
filter fOne ( peer = netobj( ip = 10.1.0.0/16 ) rules = ( rOne ) )
proto_ipcomp ipcOne ( transforms = params_ipcomp( compression = DEFLATE ) log_level = EVENTS )
proto_ah ahOne ( transforms = params_ah( integrity = SHA2.256-HMAC128 ) log_level = EVENTS )
rule_ipsec rOne ( keyman = ikeA tunnel = tunnel( remote = netip( ip = 203.0.113.1 ) )
  bundles = ( ahOne, proto_esp( transforms = params_esp( cipher = AES-CBC-256 integrity = SHA2.256-HMAC128 ) ),
              ipcOne ) )
rule_isakmp ikeA ( remote = ikepeer( ip = 203.0.113.1 )
  keyman = proto_ike( auth_mm = auth_ike_key( secret = k1 )
    transforms = params_ike( cipher = AES-CBC-128 prf = SHA2.256-HMAC ke = DH-MODP-2048 ) ) )
)";

// Runs the installation against an engine double, a loaded policy and derived IKE keys. A test
// calls fill() to get an install with reserved SPIs, passes it to ike2_install_child_sas with
// keys_, and then reads through adds() what reached the engine.
class Ike2ChildSaTest : public ::testing::Test {
protected:
  void SetUp() override {
    // The callbacks have to be complete before start(), which takes the bindings as its argument.
    kernel_link::KcallBindings b;
    b.sfilt_destroyed = filt_on_static_destroyed;
    lpsadb_fill_bundle_request_bindings(b);
    filt_fill_dynamic_bindings(b);
    ASSERT_TRUE(engine_.start(b, {.filter_reports = true})) << engine_.error();
    dbl_ = &engine_.engine();
    // The default answer to each SA add. Installs succeed with it, and the failure test overrides
    // it for a single call through refuse_nth_call.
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
      auto g = LPCFG::lsp_lock_shared();
      filters = LPCFG::lsp_filters();
      for (const auto* f : filters) {
        // Only the ids are kept from the policy objects. fill() writes them into each install as
        // the filter and rule the Child SA belongs to.
        if (f->name == "fOne") filter_ = f->id;
      }
      for (const auto* r : LPCFG::lsp_ipsec_rules()) {
        if (r->name == "rOne") rule_ = r->id;
      }
    }
    // The policy text defines exactly one filter, so any other count means that it was not loaded
    // or not accepted.
    ASSERT_EQ(filt_push_policy_filters(filters), 1u);
    filt_reload_from_policy();
    // With jitter off the soft lifetimes are exact numbers that tests can compare, such as 3600 -
    // 60 = 3540. The option is global, so TearDown switches it on again.
    ZOZIDUV::server.IKE.IKE2_LIFETIME_JITTER.set(false);
    // The IKE SA's keys, from which KEYMAT is taken.
    Ike2VuzaroAlgs algs;
    algs.encryption = 0x02002F10;
    algs.integrity = 0x67005000;
    algs.prf = 0x07005000;
    ASSERT_EQ(keys_.openProviders(algs), 0);
    const Bytes secret(64, 0x21);
    uint64_t gir = 0, skeyseed = 0;
    // The shared secret is opened as a key for the same PRF as in algs. The order is fixed from
    // here: SKEYSEED is computed from this key and the nonces, and the IKE keys, among them the
    // SK_d a Child SA needs, are derived from SKEYSEED.
    ASSERT_EQ(ike_zp_open_key_bytes(0, 0x07005000, IKE2_CTX_PRF, 0, secret.data(), 64, &gir), 0);
    ASSERT_EQ(keys_.computeSkeyseed(gir, {nonces_.data(), 64, 32}, &skeyseed), 0);
    ASSERT_EQ(keys_.deriveIkeKeys(skeyseed, {}, {nonces_.data(), 64, 32}), 0);
    // Both handles are closed only after the derivation, their last use. The derived keys live on
    // in keys_.
    ike_zp_close(&gir);
    ike_zp_close(&skeyseed);
    // Calls recorded during setup are skipped, so the first adds() of a test returns only what
    // that test caused.
    mark_ = dbl_->calls().size();
  }
  void TearDown() override {
    // These options outlive the fixture, so they are put back here for the tests that follow,
    // including after a test that returned early from an ASSERT.
    ZOZIDUV::server.IKE.IKE2_LIFETIME_JITTER.set(true);
    ZOZIDUV::server.IKE.IKETCP_ESP.set(true);
    filtdb_module_fini();
    FreeNotifyhub();
    vt_test::filt_autopass().set(nullptr, nullptr);
    engine_.stop();
    { auto g = LPCFG::lsp_lock_exclusive(); }
    // Follows an exclusive lock that is taken and dropped at once. That lock can be had only when
    // no other holder is left, so readers that were inside the policy have finished by now.
    LPCFG::lsp_clear();
  }

  // An exchange with AH, ESP and IPcomp, fresh inbound SPIs reserved in the SA database.
  void fill(Ike2ChildInstall& install) {
    // Points into the fixture's nonces_, with the same lengths SetUp used for the IKE keys. The
    // buffer has to outlive the install.
    install.nonces = {nonces_.data(), 64, 32};
    install.filter = {filter_, 0, 0};
    install.ipsecRule = rule_;
    install.peer = {0x99, "peer.example"};
    install.saref = 0x5151;
    install.local = {0xC0A80002, 500, 17};
    install.remote = {0xCB007101, 500, 17};
    install.alternateLocal = {0xC0A80063, 4500, 17};
    install.alternateRemote = {0xCB007163, 4500, 17};
    install.selectors.local.kind = 1;
    install.selectors.local.first = install.selectors.local.second = 0xC0A80002;
    install.selectors.remote.kind = 2;
    install.selectors.remote.first = 0x0A010000;
    install.selectors.remote.second = 0x0A01FFFF;
    install.keyFlags = {0, 0, 0};
    auto& ah = install.records[IKE2_CHILD_AH];
    // Really reserves an SPI in the SA database, with 0 for AH and 1 for ESP. The reservation then
    // belongs to the install: ike2_install_child_sas either turns it into an SA or gives it back.
    ah.inSpi = lpsadb_alloc_spi(0);
    // Three increments per fill() keep the values apart. The first call gives 0x7001 for AH,
    // 0x8002 for ESP, and 0x4003 and 0x5003 for IPcomp; the next one starts at 0x7004.
    ah.outSpi = htonl(0x7000 + ++serial_);
    ah.first = 0x67005000;
    auto& esp = install.records[IKE2_CHILD_ESP];
    esp.inSpi = lpsadb_alloc_spi(1);
    esp.outSpi = htonl(0x8000 + ++serial_);
    esp.first = 0x02002F20;
    esp.second = 0x67005000;
    esp.hardBytes = 100000000;
    esp.hardSeconds = 3600;
    auto& ipcomp = install.records[IKE2_CHILD_IPCOMP];
    // An IPcomp CPI has 16 bits, hence htons and the narrowing cast, where the ESP and AH SPIs use
    // htonl.
    ipcomp.inSpi = htons(static_cast<uint16_t>(0x4000 + ++serial_));
    ipcomp.outSpi = htons(static_cast<uint16_t>(0x5000 + serial_));
    ipcomp.first = 0x01100100;
    // Set on purpose to a value that must not survive: the installation clears IPcomp's lifetime,
    // and the tests expect 0.
    ipcomp.hardSeconds = 600;
  }
  // Returns the SA adds recorded since the last call and moves the mark forward. Reading consumes
  // them, so a loop over cases must call it once per case or the records of one case show up in
  // the next.
  std::vector<AddedSa> adds() {
    std::vector<AddedSa> out;
    const auto calls = dbl_->calls();
    for (size_t i = mark_; i < calls.size(); ++i) {
      if (calls[i].method == "viz_sadb_add_sa_wrapper") out.push_back(decode_add(calls[i].payload));
    }
    mark_ = calls.size();
    return out;
  }

  kernel_link_test::EngineFixture engine_{"ike2-child"};
  kernel_link_test::EngineDouble* dbl_ = nullptr;
  uint32_t filter_ = 0, rule_ = 0;
  // The database keeps its bundles across tests: peer SPIs and CPIs stay unique.
  static inline uint32_t serial_ = 0;
  size_t mark_ = 0;
  Bytes nonces_ = Bytes(64, 0x4E);
  Ike2Vuzaro keys_;
};

TEST_F(Ike2ChildSaTest, ModesFlagsAndAddresses) {
  const struct {
    const char* name;
    bool responder;
    uint32_t flags2, features;
    uint8_t nat;
    bool transport, tcp, tcpEsp, alternate;
    // The whole flag word is compared, so a changed bit anywhere shows. Against the first row's
    // 0x2301, a local NAT (0x80) gives 0x2311, and TCP with 0xC0 gives 0x2331.
    uint32_t mode;
    uint32_t encapsulation;  // SA flag bits 2-6 of the outbound ESP record
  } cases[] = {
      {"initiator tunnel", false, 0, 0, 0, false, false, true, false, 0x2301, 0},
      {"responder transport no DPD MOBIKE", true, 0x80, 0x2000, 0, true, false, true, false, 0x1A02, 0},
      {"local NAT", false, 0, 0, 0x80, false, false, true, false, 0x2311, 0x20},
      {"remote NAT only", false, 0, 0, 0x40, true, false, true, false, 0x2712, 0x20},
      {"remote NAT only with MOBIKE", false, 0, 0x2000, 0x40, false, false, true, false, 0x2B11, 0x20},
      {"ESP in TCP", false, 0, 0, 0xC0, false, true, true, false, 0x2331, 0x10},
      // ESP in UDP asked for, but the database keeps ESP on the IKE SA's TCP stream.
      {"TCP without ESP in TCP", true, 0, 0, 0x80, true, true, false, true, 0x3212, 0x10},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ZOZIDUV::server.IKE.IKETCP_ESP.set(c.tcpEsp);
    Ike2ChildInstall install;
    fill(install);
    install.responder = c.responder;
    install.exchangeFlags2 = c.flags2;
    install.features = c.features;
    install.nat = c.nat;
    install.transport = c.transport;
    install.tcp = c.tcp;
    // Over TCP both remote endpoints change from protocol 17 to 6, so the choice between the main
    // and the alternate pair does not alter the transport.
    if (c.tcp) install.remote.protocol = install.alternateRemote.protocol = 6;
    install.ikeSaFlags = c.alternate ? IKE2_SAF_ALTERNATE_PAIR : 0;
    const uint32_t espIn = install.records[IKE2_CHILD_ESP].inSpi, espOut = install.records[IKE2_CHILD_ESP].outSpi;
    // A new engine for each case starts its counters at zero, so the bundle counter must read
    // exactly 1 after one install.
    IkeEngine counting;
    install.engine = &counting;
    // The third argument is the key exchange state. It may be null here because newKeyExchange is
    // not set and the keys come from the IKE SA alone.
    ASSERT_EQ(ike2_install_child_sas(keys_, install, nullptr, nullptr), 0u);
    EXPECT_EQ(install.status, 0u);
    EXPECT_EQ(install.modeFlags, c.mode);
    EXPECT_EQ(install.exchangeFlags & IKE2_XF_CHILD_INSTALLED, IKE2_XF_CHILD_INSTALLED);
    uint32_t record[IKE_STATISTICS_WORDS];
    ike_engine_read_statistics(counting, record);
    EXPECT_EQ(record[134], 1u) << "the statistics record's IPsec SA bundles created";
    // Lifetimes: ESP from the policy, IPcomp none.
    EXPECT_EQ(install.records[IKE2_CHILD_ESP].softSeconds, 3540u);
    // The soft byte limit lies 2 MiB below the hard one: 100000000 - 2097152 = 97902848.
    EXPECT_EQ(install.records[IKE2_CHILD_ESP].softBytes, 97902848u);
    // fill() sets no limits for AH, so it gets the default of 28800 seconds, and the soft limit
    // comes 60 seconds earlier at 28740.
    EXPECT_EQ(install.records[IKE2_CHILD_AH].hardSeconds, 28800u);
    EXPECT_EQ(install.records[IKE2_CHILD_AH].softSeconds, 28740u);
    EXPECT_EQ(install.records[IKE2_CHILD_IPCOMP].hardSeconds, 0u);
    EXPECT_EQ(install.records[IKE2_CHILD_IPCOMP].softSeconds, 0u);
    // The engine got the pairs of all three protocols, with the pair of addresses the IKE SA uses.
    const auto added = adds();
    // Three protocols with an inbound and an outbound SA each.
    ASSERT_EQ(added.size(), 6u);
    const lpsadb_endpoint& local = c.alternate ? install.alternateLocal : install.local;
    const lpsadb_endpoint& remote = c.alternate ? install.alternateRemote : install.remote;
    uint32_t protocols = 0;
    for (const auto& a : added) {
      SCOPED_TRACE(testing::Message() << "protocol " << int(a.protocol) << " direction " << int(a.direction));
      // Collects the protocols seen as a bit set. The number is reduced to 0..31 because a shift
      // by 108 would be undefined; 50, 51 and 108 land on the separate bits 18, 19 and 12.
      protocols |= 1u << (a.protocol & 31);
      if (a.protocol != 108) {
        EXPECT_EQ(a.saref, 0x5151u);
      }
      // Peer and local address keep their roles in both directions: an inbound SA also names the
      // remote side as peer.
      EXPECT_EQ(a.peer, remote.address);
      EXPECT_EQ(a.local, local.address);
      // The daemon runs the time limits itself: the engine gets none.
      EXPECT_EQ(a.softSeconds, 0u);
      EXPECT_EQ(a.hardSeconds, 0u);
      if (a.protocol == 50) {
        // Direction 0 is inbound and carries the SPI we reserved; direction 1 is outbound and
        // carries the peer's.
        EXPECT_EQ(a.spi, a.direction == 0 ? espIn : espOut);
        EXPECT_EQ(a.hardBytes, 100000000u);
        EXPECT_EQ(a.softBytes, 97902848u);
        // Byte limits, unlike the seconds, are passed to the engine, and this flag marks them as
        // set. AH has no byte limit and must not carry it.
        EXPECT_EQ(a.flags & LPSADB_SAF_BYTE_LIMIT, LPSADB_SAF_BYTE_LIMIT);
        if (a.direction == 1) {
          // 0x7C selects bits 2 to 6. The check covers only the outbound record, as the table's
          // value is stated for that one.
          EXPECT_EQ(a.flags & 0x7C, c.encapsulation);
        }
        EXPECT_EQ((a.flags & LPSADB_SAF_TUNNEL) != 0, !c.transport);
      }
      if (a.protocol == 51) {
        EXPECT_EQ(a.flags & LPSADB_SAF_BYTE_LIMIT, 0u);
        // The responder's SAs wait for their first inbound packet.
        EXPECT_EQ((a.flags & 0x800) != 0, c.responder);
      }
    }
    EXPECT_EQ(protocols, (1u << 50 % 32) | (1u << 51 % 32) | (1u << 108 % 32));
    // A successful install keeps the SPI occupied: the reservation has become an SA.
    EXPECT_TRUE(lpsadb_spi_in_use(LPSADB_PROTO_ESP, espIn));
  }
}

// TFC padding only when neither side refused it (our ESP_TFC_PADDING_NOT_SUPPORTED is the exchange's second flag
// 0x80), reaching the engine as the outbound ESP SA's padding flag; the bundle names the IKE SA's key exchange.
TEST_F(Ike2ChildSaTest, TfcPaddingAndKeyExchangeOfTheBundle) {
  const struct {
    const char* name;
    uint32_t flags2;
    bool peerNoTfc;
    bool tfc;
  } cases[] = {
      {"both pad", 0, false, true},
      {"we refused", IKE2_XF2_NO_TFC, false, false},
      {"peer refused", 0, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Ike2ChildInstall install;
    fill(install);
    install.exchangeFlags2 = c.flags2;
    install.peerNoTfc = c.peerNoTfc;
    const uint32_t espIn = install.records[IKE2_CHILD_ESP].inSpi;
    ASSERT_EQ(ike2_install_child_sas(keys_, install, nullptr, nullptr), 0u);
    EXPECT_EQ((install.modeFlags & IKE2_CHILD_SAF_TFC) != 0, c.tfc);
    // Without this flag the test would pass even if no outbound ESP record had been found.
    bool seen = false;
    for (const auto& a : adds())
      if (a.protocol == 50 && a.direction == 1) {
        seen = true;
        EXPECT_EQ((a.flags & 0x04000000) != 0, c.tfc);
      }
    EXPECT_TRUE(seen);
    // The pair returned below lies inside the database, so the shared lock is held until the last
    // access to it at the end of the iteration.
    lpsadb_shared_guard guard;
    lpsadb_lock_shared(guard);
    const lpsadb_sa_pair* pair = lpsadb_find_in_sa_pair(LPSADB_PROTO_ESP, espIn);
    ASSERT_NE(pair, nullptr);
    EXPECT_EQ(pair->bundle->ke_text, "from IKE SA");
  }
}

// The seconds of each record as the SA database keeps them (the inbound SA of each pair and the bundle, whose timer
// runs them), from the policy's hard limits, EXCHANGE_TIMEOUT and the jitter.
TEST_F(Ike2ChildSaTest, SecondsLifetimesReachTheDatabase) {
  // Restores the options in a destructor because a failing ASSERT leaves the test early. The
  // timeout goes back to the value read at the start, the jitter to the off state SetUp chose.
  struct Restore {
    uint32_t timeout = ZOZIDUV::server.IKE.EXCHANGE_TIMEOUT.get();
    ~Restore() {
      ZOZIDUV::server.IKE.EXCHANGE_TIMEOUT.set(timeout);
      ZOZIDUV::server.IKE.IKE2_LIFETIME_JITTER.set(false);
    }
  } restore;
  const struct {
    const char* name;
    // Zero seconds means two things. With a byte limit present the SA has no time limit and stays
    // at 0; with zero bytes as well it gets the default of 28800 seconds.
    uint32_t espSeconds;
    uint64_t espBytes;
    uint32_t timeout;
    bool jitter;
    // With T as the timeout, hard limits above 3T lose T: 181 - 60 = 121. Up to 3T they lose a
    // third less one second: 150 - 50 + 1 = 101 and 180 - 60 + 1 = 121, so the two rules meet at
    // the boundary. Jitter takes off up to 59 more seconds for 3600 (down to 3481) and up to 49
    // more for 150 (down to 52).
    uint32_t espHard, espSoftLow, espSoftHigh;  // soft seconds within [low, high]
    uint32_t ahSoftLow, ahSoftHigh;             // AH: no policy limits, so 28800 s
  } cases[] = {
      {"3600 s", 3600, 100000000, 60, false, 3600, 3540, 3540, 28740, 28740},
      {"0 s and 0 bytes", 0, 0, 60, false, 28800, 28740, 28740, 28740, 28740},
      {"150 s: two thirds", 150, 0, 60, false, 150, 101, 101, 28740, 28740},
      {"180 s = 3T", 180, 0, 60, false, 180, 121, 121, 28740, 28740},
      {"181 s > 3T", 181, 0, 60, false, 181, 121, 121, 28740, 28740},
      {"bytes only", 0, 100000000, 60, false, 0, 0, 0, 28740, 28740},
      {"timeout 30", 3600, 0, 30, false, 3600, 3570, 3570, 28770, 28770},
      // With jitter up to one more T (or third) comes off.
      {"jitter", 3600, 0, 60, true, 3600, 3481, 3540, 28681, 28740},
      {"jitter 150 s", 150, 0, 60, true, 150, 52, 101, 28681, 28740},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both options are set before the install, which computes the soft limits from them.
    ZOZIDUV::server.IKE.EXCHANGE_TIMEOUT.set(c.timeout);
    ZOZIDUV::server.IKE.IKE2_LIFETIME_JITTER.set(c.jitter);
    Ike2ChildInstall install;
    fill(install);
    install.records[IKE2_CHILD_ESP].hardSeconds = c.espSeconds;
    install.records[IKE2_CHILD_ESP].hardBytes = c.espBytes;
    ASSERT_EQ(ike2_install_child_sas(keys_, install, nullptr, nullptr), 0u);
    const uint32_t espSoft = install.records[IKE2_CHILD_ESP].softSeconds;
    const uint32_t ahSoft = install.records[IKE2_CHILD_AH].softSeconds;
    EXPECT_EQ(install.records[IKE2_CHILD_ESP].hardSeconds, c.espHard);
    // In the rows without jitter the low and high bounds are equal, so the two comparisons
    // together demand an exact value.
    EXPECT_GE(espSoft, c.espSoftLow);
    EXPECT_LE(espSoft, c.espSoftHigh);
    EXPECT_EQ(install.records[IKE2_CHILD_AH].hardSeconds, 28800u);
    EXPECT_GE(ahSoft, c.ahSoftLow);
    EXPECT_LE(ahSoft, c.ahSoftHigh);
    for (const auto& a : adds()) {
      EXPECT_EQ(a.softSeconds | a.hardSeconds, 0u);
    }
    // Taken only after the install has returned, and kept while the three pairs and their bundle
    // are read.
    lpsadb_shared_guard guard;
    lpsadb_lock_shared(guard);
    const lpsadb_sa_pair* esp = lpsadb_find_in_sa_pair(LPSADB_PROTO_ESP, install.records[IKE2_CHILD_ESP].inSpi);
    const lpsadb_sa_pair* ah = lpsadb_find_in_sa_pair(LPSADB_PROTO_AH, install.records[IKE2_CHILD_AH].inSpi);
    const lpsadb_sa_pair* ipcomp =
        lpsadb_find_in_sa_pair(LPSADB_PROTO_IPCOMP, install.records[IKE2_CHILD_IPCOMP].inSpi);
    ASSERT_NE(esp, nullptr);
    ASSERT_NE(ah, nullptr);
    ASSERT_NE(ipcomp, nullptr);
    EXPECT_EQ(esp->in.hard_lifetime, c.espHard);
    EXPECT_EQ(esp->in.soft_lifetime, espSoft);
    EXPECT_EQ(ah->in.hard_lifetime, 28800u);
    EXPECT_EQ(ah->in.soft_lifetime, ahSoft);
    EXPECT_EQ(ipcomp->in.hard_lifetime | ipcomp->in.soft_lifetime, 0u);
    // The bundle runs the smallest hard limit with that protocol's soft one.
    const bool espFirst = c.espHard != 0 && c.espHard <= 28800;
    // A limit of 0 means none and must not count as the smallest. For "bytes only" the bundle
    // therefore runs AH's 28800 and 28740 seconds, for 3600 it runs ESP's. If ESP also has 28800,
    // both soft limits are equal in these rows and either choice gives the same result.
    EXPECT_EQ(esp->bundle->hard_lifetime, espFirst ? c.espHard : 28800u);
    EXPECT_EQ(esp->bundle->soft_lifetime, espFirst ? espSoft : ahSoft);
  }
}

TEST_F(Ike2ChildSaTest, FailuresGiveBackReservedSpis) {
  const struct {
    const char* name;
    // Selects the disturbance applied after fill(); each number is handled by one of the
    // conditions in the loop.
    int what;
    uint32_t status;
  } cases[] = {
      {"add refused", 0, IKE2_STATUS_CHILD_ADD},
      {"no key exchange", 1, IKE2_STATUS_CHILD_DH},  // DH without a key exchange state
      {"no SK_d", 2, IKE2_STATUS_CHILD_KEYS},
      {"AH half", 3, IKE2_STATUS_CHILD_ADD},                 // AH agreed without the peer's SPI
      {"AH reserved, not agreed", 4, 0},                     // an AH SPI reserved for nothing agreed
      {"ESP half beside IPcomp", 5, IKE2_STATUS_CHILD_ADD},  // no AH, ESP without the peer's SPI
      {"IPcomp alone", 6, IKE2_STATUS_CHILD_ADD},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Ike2ChildInstall install;
    fill(install);
    const uint32_t ahIn = install.records[IKE2_CHILD_AH].inSpi, espIn = install.records[IKE2_CHILD_ESP].inSpi;
    // Checked first, because finding the SPIs free after the install proves something only if they
    // were taken before it.
    ASSERT_TRUE(lpsadb_spi_in_use(LPSADB_PROTO_AH, ahIn));
    ASSERT_TRUE(lpsadb_spi_in_use(LPSADB_PROTO_ESP, espIn));
    // A key object on which nothing was derived, so it has no SK_d to take KEYMAT from.
    Ike2Vuzaro empty;
    const Ike2Vuzaro& keys = c.what == 2 ? empty : keys_;
    if (c.what == 0) dbl_->refuse_nth_call("viz_sa", "viz_sadb_add_sa_wrapper", 1);
    // Asks for a new key exchange while the install gets a null state.
    if (c.what == 1) install.newKeyExchange = true;
    if (c.what == 3) install.records[IKE2_CHILD_AH].outSpi = 0;
    // Clears what makes AH agreed but leaves its inbound SPI reserved. The install must succeed
    // without AH and still return that SPI.
    if (c.what == 4) install.records[IKE2_CHILD_AH].outSpi = install.records[IKE2_CHILD_AH].first = 0;
    // A protocol the Child SA does not have (IKE_AUTH's first one has no AH).
    const auto leave_out = [&install](uint32_t slot) {
      Ike2ChildSaRecord& record = install.records[slot];
      // The SPI is released before the record is zeroed; the other way round its number would be
      // lost and the reservation would stay. The slot number serves both as record index and as
      // the database's protocol slot.
      lpsadb_release_spi(slot, record.inSpi);
      record.inSpi = record.outSpi = record.first = record.second = 0;
    };
    // Cases 5 and 6 both drop AH here. Case 6 drops ESP as well, which leaves IPcomp with nothing
    // that protects the traffic.
    if (c.what >= 5) leave_out(IKE2_CHILD_AH);
    if (c.what == 5) install.records[IKE2_CHILD_ESP].outSpi = 0;
    if (c.what == 6) leave_out(IKE2_CHILD_ESP);
    EXPECT_EQ(ike2_install_child_sas(keys, install, nullptr, nullptr), c.status);
    EXPECT_EQ(install.status, c.status);
    // Holds in every row, including the successful one, since that Child SA has no AH. The ESP SPI
    // two lines below stays taken only on success.
    EXPECT_FALSE(lpsadb_spi_in_use(LPSADB_PROTO_AH, ahIn));
    EXPECT_EQ(install.records[IKE2_CHILD_AH].inSpi, 0u);
    EXPECT_EQ(lpsadb_spi_in_use(LPSADB_PROTO_ESP, espIn), c.status == 0);
    EXPECT_EQ(install.exchangeFlags & IKE2_XF_CHILD_INSTALLED, c.status == 0 ? IKE2_XF_CHILD_INSTALLED : 0u);
    for (const auto& record : install.records) {
      // The key values must be gone from the records after a success just as after a failure.
      for (const auto& direction : record.keys) EXPECT_EQ(direction[0] | direction[1], 0u);
    }
    const auto added = adds();
    if (c.what == 4) {
      // The ESP and IPcomp pairs, two records each, remain once AH is left out.
      EXPECT_EQ(added.size(), 4u);
      for (const auto& a : added) EXPECT_NE(a.protocol, 51);
    }
    // Nothing reaches the engine, so nothing can carry the traffic without the protection agreed.
    if (c.what != 0 && c.what != 4) {
      EXPECT_TRUE(added.empty());
    }
  }
}

TEST_F(Ike2ChildSaTest, NewKeyExchangeDerivesTheSharedSecretOnce) {
  // A PFS exchange whose state has the peer's value but no secret yet: the secret is derived, then used.
  Ike2KeState ke;
  ke.method = 0x01007400;
  ASSERT_EQ(ike_zp_open_provider(ke.method, &ke.provider), 0);
  ASSERT_EQ(ike_zp_new_dh(ke.provider, ke.method, 0x1000000, &ke.context), 0);
  uint64_t peer = 0;
  // A second key pair with the same provider and method plays the peer; only its public value goes
  // into the exchange state.
  ASSERT_EQ(ike_zp_new_dh(ke.provider, ke.method, 0x1000000, &peer), 0);
  uint8_t value[128];
  // Holds the buffer's capacity on the way in and the size of the public value on the way out,
  // which then becomes peerTotal.
  uint32_t length = sizeof(value);
  ASSERT_EQ(ike_zp_get_public_dh(peer, value, &length), 0);
  // The state only points to the local buffer, so the buffer has to live until the install has
  // derived the secret.
  ke.peerValue = value;
  ke.peerTotal = length;
  Ike2ChildInstall install;
  fill(install);
  install.newKeyExchange = true;
  ASSERT_EQ(ike2_install_child_sas(keys_, install, &ke, nullptr), 0u);
  // The secret was not set before the call, so a value here shows that the install derived it and
  // left it in the caller's state.
  EXPECT_NE(ke.secret, 0u);
  // A peer value that is no point fails with the DH status and gives the SPIs back.
  Ike2KeState bad;
  bad.method = ke.method;
  ASSERT_EQ(ike_zp_open_provider(bad.method, &bad.provider), 0);
  ASSERT_EQ(ike_zp_new_dh(bad.provider, bad.method, 0x1000000, &bad.context), 0);
  const uint8_t junk[64] = {1, 2, 3};
  bad.peerValue = junk;
  bad.peerTotal = sizeof(junk);
  Ike2ChildInstall second;
  fill(second);
  // Copied before the call because a failed install clears the SPIs in its records, and the check
  // below needs the number.
  const uint32_t espIn = second.records[IKE2_CHILD_ESP].inSpi;
  second.newKeyExchange = true;
  EXPECT_EQ(ike2_install_child_sas(keys_, second, &bad, nullptr), IKE2_STATUS_CHILD_DH);
  EXPECT_FALSE(lpsadb_spi_in_use(LPSADB_PROTO_ESP, espIn));
  ike_zp_close(&peer);
}

IkeTrafficSelector range(uint32_t first, uint32_t second) {
  IkeTrafficSelector s;
  // Zeroing the whole selector gives protocol 0 and a low port of 0; together with the high port
  // 0xFFFF set below it covers all protocols and ports.
  std::memset(&s, 0, sizeof s);
  s.kind = 2;
  s.first = first;
  s.second = second;
  s.ports.high = 0xFFFF;
  return s;
}

// The installed policy's decisions behind the selector choice: a proposal inside the filter is accepted as it is
// (nothing narrowed, so no ADDITIONAL_TS_POSSIBLE), one outside is refused.
TEST_F(Ike2ChildSaTest, SelectorChoiceWithTheInstalledPolicy) {
  uint32_t ike_rule = 0;
  {
    auto g = LPCFG::lsp_lock_shared();
    for (const auto* r : LPCFG::lsp_isakmp_rules()) {
      if (r->name == "ikeA") ike_rule = r->id;
    }
  }
  IkeIdentity peer;
  ike_id_init(peer);
  // The length of 12 counts the characters of the name without the terminating zero.
  ike_id_assign(peer, 2, reinterpret_cast<const uint8_t*>("peer.example"), 12);
  const struct {
    uint32_t remoteFirst, remoteLast;
    uint32_t status, flags;
  } cases[] = {
      {0x0A010000, 0x0A01FFFF, 0, 0},                            // the filter's own peer range
      {0x0A010203, 0x0A010203, 0, 0},                            // one host inside it
      {0x0A090000, 0x0A09FFFF, IKE2_STATUS_TS_UNACCEPTABLE, 0},  // outside
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.remoteFirst);
    Ike2ChildTs ts;
    ts.ikeRule = ike_rule;
    // Only a pointer is stored, so the identity is freed after the loop. The loop uses EXPECT and
    // no ASSERT, so the free is always reached.
    ts.peer = &peer;
    ts.localAddress = 0xC0A80002;
    ts.remoteAddress = 0xCB007101;
    // The filter names no local network, so even the full IPv4 range on our side is accepted
    // without narrowing.
    ts.proposal.local = range(0, 0xFFFFFFFF);
    ts.proposal.remote = range(c.remoteFirst, c.remoteLast);
    EXPECT_EQ(ike2_select_child_ts(ts), c.status);
    EXPECT_EQ(ts.exchangeFlags, c.flags);
    if (c.status == 0) {
      EXPECT_EQ(ts.filter.filter_id, filter_);
      EXPECT_EQ(ts.ipsecRule, rule_);
      EXPECT_FALSE(ts.transport);
      EXPECT_EQ(ts.answer.remote.first, c.remoteFirst);
      EXPECT_EQ(ts.answer.remote.second, c.remoteLast);
    }
  }
  ike_id_free(peer);
}

// The peer's Delete of installed Child SAs through the SA tables: the pair goes, the response names our inbound
// SPI; an unknown SPI is reported as "-/"; a Delete crossing our own leaves the inbound SA to it.
TEST_F(Ike2ChildSaTest, PeerDeletesInstalledChildSas) {
  struct Case {
    const char* name;
    bool ownDeleteRunning;
  };
  for (const Case c : {Case{"plain", false}, Case{"crossing our own", true}}) {
    SCOPED_TRACE(c.name);
    Ike2ChildInstall install;
    fill(install);
    ASSERT_EQ(ike2_install_child_sas(keys_, install, nullptr, nullptr), 0u);
    const uint32_t espIn = install.records[IKE2_CHILD_ESP].inSpi, espOut = install.records[IKE2_CHILD_ESP].outSpi;
    // Confirms that the pair is alive and linked before the Delete, since the test later expects 0
    // from the same query.
    ASSERT_EQ(sadbGetOutSa(1, espIn), espOut);
    // Stands for our own Delete exchange. An spi of 0 means that none is running; otherwise it
    // lists exactly that one inbound ESP SPI.
    struct Own : Ike2InfoOwnDeletes {
      bool running() const override { return spi != 0; }
      bool lists(uint32_t index, uint32_t own_spi) const override { return index == 1 && own_spi == spi; }
      uint32_t spi = 0;
    } own;
    if (c.ownDeleteRunning) own.spi = espIn;
    const IkeEndpointRecord remote =
        ike2_info_delete_remote({install.remote.address, install.remote.port, 17, 0}, false);
    // Uses the saref and remote address the Child SA was installed with, so that the lookups meet
    // the owner of the bundle.
    Ike2InfoSadbTables tables(install.saref, remote, LPSADB_DEL_DELETE_PAYLOAD);
    Ike2DeleteLists peer;
    // A Delete names the SPIs its sender receives on. For us that is the outbound SPI, and the
    // response answers with the inbound one.
    peer.esp = {espOut};
    const Ike2InfoDeleteOutcome got = ike2_info_respond_delete(peer, tables, own);
    char pair[40];
    // The report prints SPIs in host order, hence ntohl. Parentheses around the inbound SPI mark
    // the one left to our own Delete.
    std::snprintf(pair, sizeof(pair), c.ownDeleteRunning ? "(%08x)/%08x" : "%08x/%08x", ntohl(espIn), ntohl(espOut));
    EXPECT_NE(got.report.find(pair), std::string::npos) << got.report;
    EXPECT_EQ(got.logs.size(), c.ownDeleteRunning ? 1u : 0u);
    EXPECT_EQ(got.response.esp, c.ownDeleteRunning ? std::vector<uint32_t>{} : std::vector<uint32_t>{espIn});
    // Holds in both cases: even when the inbound SA is left to our own Delete, the query no longer
    // finds an outbound partner.
    EXPECT_EQ(sadbGetOutSa(1, espIn), 0u) << "the pair is no longer alive";
    // Our own delete's response then removes the inbound SA; the peer's repeated Delete finds nothing.
    if (c.ownDeleteRunning) {
      Ike2DeleteLists request, response;
      request.esp = {espIn};
      // The outbound half went with the peer's Delete, so finishing our own reports the inbound
      // SPI with a dash after the slash.
      EXPECT_NE(ike2_info_finish_delete(request, response, LPSADB_DEL_DELETE_PAYLOAD, tables).find("/-"),
                std::string::npos);
    }
    // An SPI the tables never held is reported as "-/" and left out of the response.
    Ike2DeleteLists unknown;
    // Far from the 0x8000 range fill() uses for peer ESP SPIs, so it cannot match an installed SA.
    unknown.esp = {htonl(0xDEAD0000 + serial_)};
    const Ike2InfoDeleteOutcome none = ike2_info_respond_delete(unknown, tables, Own{});
    std::snprintf(pair, sizeof(pair), "-/%08x", 0xDEAD0000 + serial_);
    EXPECT_NE(none.report.find(pair), std::string::npos) << none.report;
    EXPECT_TRUE(none.response.esp.empty());
  }
}

// Needs no fixture: both policy steps are passed in as functions, so each result code can be
// forced and its mapping to a status checked on its own.
TEST(Ike2ChildTs, StatusesOfTheSelectorChoice) {
  const struct {
    // Narrowing results 2 and 4 go on to the second step; 1 is a refusal, 0 and 3 are failures. In
    // the second step 2 and 4 succeed, 4 also raising the additional selectors flag, while 1, 3
    // and the other values each end in their own status.
    uint32_t narrowed, optimised;
    bool askTransport, policyTransport;
    uint32_t status, flags;
    bool transport;
  } cases[] = {
      {1, 2, false, false, IKE2_STATUS_TS_UNACCEPTABLE, 0, false},
      {0, 2, false, false, IKE2_STATUS_TS_NARROW_FAILED, 0, false},
      {3, 2, false, false, IKE2_STATUS_TS_NARROW_FAILED, 0, false},
      {2, 1, false, false, IKE2_STATUS_TS_UNACCEPTABLE, 0, false},
      {2, 2, true, true, 0, 0, true},
      {4, 2, true, false, 0, 0, false},
      {4, 2, false, true, 0, 0, false},  // tunnel unless transport was asked for
      {2, 3, false, false, IKE2_STATUS_SINGLE_PAIR_REQUIRED, 0, false},
      {2, 4, false, false, 0, IKE2_XF_ADDITIONAL_TS, false},
      {2, 0, false, false, IKE2_STATUS_TS_OPTIMISE_FAILED, 0, false},
      {2, 5, false, false, IKE2_STATUS_TS_OPTIMISE_FAILED, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.narrowed << "/" << c.optimised << " " << c.askTransport);
    bool optimised = false;
    Ike2TsPolicy policy;
    policy.narrow = [&](uint32_t rule, const IkeIdentity&, uint32_t local, uint32_t remote, IkeSelectorPair&,
                        bool& transport, uint32_t, lpsadb_filter_ref& filter, uint32_t& ipsecRule, const idref&) {
      EXPECT_EQ(rule, 7u);
      EXPECT_EQ(local, 0xC0A80002u);
      EXPECT_EQ(remote, 0xCB007101u);
      transport = c.policyTransport;
      // The values 33 and 44 are recognisable marks: the second function checks that it receives
      // exactly what this one returned through its references.
      filter.filter_id = 33;
      ipsecRule = 44;
      return c.narrowed;
    };
    policy.optimise = [&](const lpsadb_filter_ref& filter, uint32_t ipsecRule, const IkeIdentity&,
                          const IkeSelectorPair&, bool transport, uint32_t, IkeSelectorPair&, const idref&) {
      optimised = true;
      EXPECT_EQ(filter.filter_id, 33u);
      EXPECT_EQ(ipsecRule, 44u);
      // The mode is already settled when the second step runs: transport only if it was both asked
      // for and allowed by the policy.
      EXPECT_EQ(transport, c.transport);
      return c.optimised;
    };
    Ike2ChildTs ts;
    ts.ikeRule = 7;
    ts.localAddress = 0xC0A80002;
    ts.remoteAddress = 0xCB007101;
    ts.transport = c.askTransport;
    EXPECT_EQ(ike2_select_child_ts(ts, policy), c.status);
    EXPECT_EQ(ts.exchangeFlags, c.flags);
    // After a refusal or failure of the narrowing, the second step must not be called at all.
    EXPECT_EQ(optimised, c.narrowed == 2 || c.narrowed == 4);
    if (optimised) {
      EXPECT_EQ(ts.transport, c.transport);
    }
  }
}

}  // namespace
