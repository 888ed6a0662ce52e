// CREATE_CHILD_SA's policy answers over an installed policy text and SA database: the ESP proposals of the rules the
// SA's IKE rule keys, a new Child SA's bundle by the narrowing, a rekey's by the rekeyed bundle.
#include <ike/alg_vocab.h>
#include <ike/helpers.h>
#include <ikev2/payloads/ike2_sa_payload.h>
#include <ike/ike_engine.h>
#include <ikev2/ike2_auth_child.h>
#include <ikev2/ike2_child_ke_plan.h>
#include <ikev2/ike2_child_sa_policy_queries.h>
#include <ikev2/ike2_sa.h>
#include <lp_cfg/installed.h>
#include <lp_cfg/lp_cfg.h>
#include <policy/ike_trsel.h>
#include <sadb/sadb_bundle_create.h>
#include <sadb/sadb_tables.h>

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "ike2_child_policy_shared.h"
#include "ike2_test_support.h"

namespace {

using namespace ike2_test;

// Host order, as the engine's endpoints hold addresses.
constexpr uint32_t kLocal = 0xC0A80001;    // 192.168.0.1
constexpr uint32_t kGateway = 0xCB007101;  // 203.0.113.1

const char* const kPolicy = R"(# encoding: UTF-8
header h ( title = "child" )
filter f ( local = netobj( ip = 10.6.0.0/24 ) peer = netobj( ip = 10.7.0.0/24 ) rules = ( viaGw ) )
rule_ipsec viaGw ( keyman = gw tunnels = tunnel( remote = netip( ip = 203.0.113.1 ) local = netip( ip = 192.168.0.1 ) )
  bundles = ( proto_esp( transforms = params_esp( cipher = AES-CBC-256 integrity = SHA2.256-HMAC128 ) ) ),
            ( proto_esp( transforms = params_esp( cipher = AES-GCM128-256 ) ) ) )
rule_isakmp gw ( remote = ikepeer( ip = 203.0.113.1 ) keyman = proto_ike( auth_mm = office ) )
auth_ike_key office ( secret = k1 id_local = ipsecid( name_host = "gw.example" )
                      id_remote = ipsecid( name_host = "peer.example" ) )
)";

// An IPv4 address range selector over all protocols and ports.
IkeTrafficSelector range(uint32_t first, uint32_t last) {
  IkeTrafficSelector ts{};
  ts.kind = 2;
  ts.first = first;
  ts.second = last;
  ts.ports.high = 0xFFFF;
  return ts;
}

IkeSelectorPair pair_of(const IkeTrafficSelector& local, const IkeTrafficSelector& remote) {
  IkeSelectorPair p{};
  p.local = local;
  p.remote = remote;
  return p;
}

const IkeTrafficSelector kOurNet = range(0x0A060000, 0x0A0600FF);     // 10.6.0.0/24
const IkeTrafficSelector kPeerNet = range(0x0A070000, 0x0A0700FF);    // 10.7.0.0/24
const IkeTrafficSelector kOurHost = range(0x0A060005, 0x0A060005);    // 10.6.0.5
const IkeTrafficSelector kOurWide = range(0x0A060000, 0x0A06FFFF);    // 10.6.0.0/16
const IkeTrafficSelector kElsewhere = range(0x0A080000, 0x0A0800FF);  // 10.8.0.0/24

// A bundle's transforms, key exchange (0 none, 1 the IKE SA's, else its own) and ESN choice (1 none, 2 ESN).
struct Keyed {
  uint32_t encryption = 0, integrity = 0, ke = 0, esn = 1;
  uint32_t rule = 0;  // 0: the fixture's viaGw
};

class Ike2ChildSaPolicyQueries : public ::testing::Test {
protected:
  void SetUp() override {
    quiet_engine(engine);
    std::string why;
    LPCFG::lsp_t* lsp = lpcfg_load_lsp(kPolicy, std::char_traits<char>::length(kPolicy), nullptr, &why);
    ASSERT_NE(lsp, nullptr) << why;
    LPCFG::lsp_install(lsp, nullptr);
    {
      // The kernel-level algorithms active, as a kernel crypto plug-in offering them makes them.
      auto guard = LPCFG::lsp_lock_exclusive();
      for (LPCFG::alg_t* a : LPCFG::lsp_installed().algs.byName)
        if (a->location == 1 && a->algId != 0) a->available = 1;
    }
    {
      auto guard = LPCFG::lsp_lock_shared();
      for (const LPCFG::rule_isakmp_t* r : LPCFG::lsp_isakmp_rules())
        if (r->name == "gw") gwRule = r->id;
      for (const LPCFG::rule_ipsec_t* r : LPCFG::lsp_ipsec_rules())
        if (r->name == "viaGw") viaGw = r->id;
      for (const LPCFG::cfg_filter_t* f : LPCFG::lsp_filters())
        if (f->name == "f") filter = f->id;
    }
    ASSERT_NE(gwRule, 0u);
    ASSERT_NE(viaGw, 0u);
    ASSERT_NE(filter, 0u);
    policy = ike2_child_sa_policy_queries();
  }
  void TearDown() override {
    for (Ike2Sa* sa : added) {
      sa->markDying(0);
      ike_engine_put_sa(engine, sa);
    }
    {
      lpsadb_exclusive_guard guard;
      lpsadb_lock_exclusive(guard);
      lpsadb_clear_tables();
    }
    LPCFG::lsp_clear();
  }
  Ike2Sa* make_sa(uint32_t rule) {
    IkeSaSetup setup = initiator_setup();
    setup.local = IkeEndpoint{kLocal, 500, 17};
    setup.peer = IkeEndpoint{kGateway, 500, 17};
    setup.ike_rule = rule;
    auto* sa = static_cast<Ike2Sa*>(ike_engine_add_sa(engine, new Ike2Sa(setup, &engine), setup.peer, nullptr));
    sa->setState(0x10);
    added.push_back(sa);
    const std::string peer = "peer.example";
    sa->setIdentity(IkeSa::PEER_ID, 5, reinterpret_cast<const uint8_t*>(peer.data()),
                    static_cast<uint16_t>(peer.size()));
    return sa;
  }
  // An ESP bundle of the filter's rule in the SA database, owned by that IKE SA; its inbound SPI (as stored).
  // With its transforms, key exchange and ESN choice when given.
  uint32_t add_bundle(uint32_t id, uint64_t saref, const IkeSelectorPair& selectors, uint32_t mode,
                      const Keyed& keyed = {}) {
    auto b = std::make_unique<lpsadb_bundle>();
    b->ke_method = keyed.ke;
    b->id = id;
    b->selectors = selectors;
    b->filter.filter_id = filter;
    b->ipsec_rule = keyed.rule != 0 ? keyed.rule : viaGw;
    b->mode.flags = mode;
    auto* p = new lpsadb_sa_pair;
    p->bundle = b.get();
    p->pair_id = lpsadb_pair_id(id, LPSADB_SLOT_ESP);
    p->in.protocol = p->out.protocol = LPSADB_PROTO_ESP;
    p->out.flags = LPSADB_SAF_OUTBOUND;
    p->in.sa_index = lpsadb_sa_index(p->pair_id, 0);
    p->out.sa_index = lpsadb_sa_index(p->pair_id, 1);
    p->enc_transform = keyed.encryption;
    p->integ_transform = keyed.integrity;
    p->in.flags = keyed.esn << LPSADB_SAF_REPLAY_SHIFT;
    p->in.spi = htonl(0x1000 + id);
    p->out.spi = htonl(0x2000 + id);
    b->esp = p;
    lpsadb_owner owner;
    owner.saref = saref;
    owner.remote = {kGateway, 500, 17};
    lpsadb_exclusive_guard guard;
    lpsadb_lock_exclusive(guard);
    lpsadb_bundle* raw = lpsadb_insert_bundle(std::move(b), owner);
    lpsadb_index_sa_pair(raw->esp);
    return raw->esp->in.spi;
  }

  IkeEngine engine;
  std::vector<Ike2Sa*> added;
  Ike2ChildSaPolicy policy;
  uint32_t gwRule = 0, viaGw = 0, filter = 0;
  // A rule the policy does not hold: no IPsec rule is keyed by it.
  const uint32_t bareRule = 0x7FFF;
};

// Each bundle of the keyed IPsec rule is one ESP proposal; an IKE rule that keys no IPsec rule has none.
TEST_F(Ike2ChildSaPolicyQueries, ProposalsOfTheKeyedIpsecRule) {
  for (const bool keyed : {true, false}) {
    SCOPED_TRACE(keyed ? "keyed" : "no IPsec rule");
    Ike2Sa* sa = make_sa(keyed ? gwRule : bareRule);
    IkeSaSingleProposal out(nullptr, 0);
    EXPECT_EQ(policy.proposals(*sa, out), keyed);
    EXPECT_EQ(out.proposalCount(SA_PROTO_ESP), keyed ? 2 : 0);
  }
}

// A new Child SA goes under the narrowing's filter and rule when the request's selectors stand as they are; a
// rekey under the rekeyed bundle of this IKE SA with that bundle's selectors. Everything else is refused with
// TS_UNACCEPTABLE.
TEST_F(Ike2ChildSaPolicyQueries, BundleOfTheRequest) {
  enum Spi { kNone, kOwn, kOthers, kUnknown };
  struct Row {
    const char* what;
    bool keyed;
    Spi rekeyed;
    IkeTrafficSelector local, remote;  // the request's, ours local
    uint32_t status;
  } rows[] = {
      {"new: the filter's networks", true, kNone, kOurNet, kPeerNet, 0},
      {"new: a host inside the filter", true, kNone, kOurHost, kPeerNet, 0},
      {"new: wider than the filter", true, kNone, kOurWide, kPeerNet, IKE2_STATUS_TS_UNACCEPTABLE},
      {"new: outside the filter", true, kNone, kElsewhere, kPeerNet, IKE2_STATUS_TS_UNACCEPTABLE},
      {"new: IKE rule without IPsec rule", false, kNone, kOurNet, kPeerNet, IKE2_STATUS_TS_UNACCEPTABLE},
      {"rekey: the bundle's selectors", true, kOwn, kOurHost, kPeerNet, 0},
      {"rekey: other selectors", true, kOwn, kOurNet, kPeerNet, IKE2_STATUS_TS_UNACCEPTABLE},
      {"rekey: another IKE SA's bundle", true, kOthers, kOurHost, kPeerNet, IKE2_STATUS_TS_UNACCEPTABLE},
      {"rekey: SA no longer there", true, kUnknown, kOurHost, kPeerNet, IKE2_STATUS_TS_UNACCEPTABLE},
  };
  uint32_t id = 0;
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    Ike2Sa* sa = make_sa(r.keyed ? gwRule : bareRule);
    // The existing bundle: the host's selectors, in transport mode so that the rekey visibly keeps it.
    const uint64_t saref = r.rekeyed == kOthers ? sa->localSpi() + 1 : sa->localSpi();
    const uint32_t spi = add_bundle(++id, saref, pair_of(kOurHost, kPeerNet), IKE2_MODE_TRANSPORT);
    uint32_t rekeyed[3] = {0, 0, 0};
    if (r.rekeyed != kNone) rekeyed[1] = r.rekeyed == kUnknown ? spi + htonl(0x100) : spi;
    Ike2ChildInstall install;
    install.selectors = pair_of(r.local, r.remote);
    // A rekey asks for (or grants) transport mode for a bundle of this IKE SA in it.
    if (r.rekeyed != kNone) {
      EXPECT_EQ(policy.rekeyTransport(*sa, rekeyed), r.rekeyed == kOwn);
    }
    // Transport mode negotiated: the bundle's mode or the rule's decides whether it stands.
    install.transport = true;
    EXPECT_EQ(ike2_child_sa_choose_bundle(*sa, rekeyed, install), r.status);
    if (r.status == 0) {
      EXPECT_EQ(install.filter.filter_id, filter);
      EXPECT_EQ(install.ipsecRule, viaGw);
      EXPECT_EQ(install.transport, r.rekeyed == kOwn) << "a rekey keeps the bundle's mode, a new SA takes the rule's";
    }
  }
}

// The agreed protocols must be those of a bundle of the rule the installation chooses: ESP alone fits viaGw, whose
// bundles are ESP, ESP with IPcomp does not; a request no rule takes is left to the installation, which refuses it
// with its own status.
TEST_F(Ike2ChildSaPolicyQueries, ProtocolsOfTheRequestsRule) {
  struct Row {
    const char* what;
    IkeTrafficSelector local;  // the request's, ours local
    uint32_t protocols;
    bool fits;
  } rows[] = {
      {"ESP", kOurNet, SA_PROTO_ESP, true},
      {"ESP and IPcomp", kOurNet, SA_PROTO_ESP | SA_PROTO_IPCOMP, false},
      {"outside the filter", kElsewhere, SA_PROTO_ESP, true},
  };
  Ike2Sa* sa = make_sa(gwRule);
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    auto* x = new Ike2ExchangeCHILD(sa, nullptr);
    x->install.selectors = pair_of(r.local, kPeerNet);
    EXPECT_EQ(policy.protocols(*x, r.protocols), r.fits);
    IkeExchange::destroy(x);
  }
}

// A Child SA's hard lifetimes come from the rule's bundle of the agreed protocols and, in it, the transform of the
// chosen algorithms: AH from its own transform, ESP from its own, whichever of several bundles of the same
// protocols offered what was chosen.
TEST_F(Ike2ChildSaPolicyQueries, HardLifetimesOfTheAgreedBundle) {
  const char* const lifetimes = R"(# encoding: UTF-8
header h ( title = "child" )
filter f ( local = netobj( ip = 10.6.0.0/24 ) peer = netobj( ip = 10.7.0.0/24 ) rules = ( viaGw ) )
rule_ipsec viaGw ( keyman = gw tunnels = tunnel( remote = netip( ip = 203.0.113.1 ) local = netip( ip = 192.168.0.1 ) )
  bundles = ( proto_ah( transforms = params_ah( integrity = SHA2.256-HMAC128 expiry_time = 600 expiry_traffic = 5000 ) ),
              proto_esp( transforms = params_esp( cipher = AES-CBC-256 integrity = SHA2.256-HMAC128 expiry_time = 900 ) ) ),
            ( proto_ah( transforms = params_ah( integrity = SHA2.256-HMAC128 expiry_time = 700 ) ) ),
            ( proto_esp( transforms = params_esp( cipher = AES-CBC-256 integrity = SHA2.256-HMAC128 expiry_time = 3600 ) ) ),
            ( proto_esp( transforms = params_esp( cipher = AES-GCM128-256 expiry_time = 600 expiry_traffic = 7 ) ) ) )
rule_isakmp gw ( remote = ikepeer( ip = 203.0.113.1 ) keyman = proto_ike( auth_mm = office ) )
auth_ike_key office ( secret = k1 id_local = ipsecid( name_host = "gw.example" )
                      id_remote = ipsecid( name_host = "peer.example" ) )
)";
  std::string why;
  LPCFG::lsp_t* lsp = lpcfg_load_lsp(lifetimes, std::char_traits<char>::length(lifetimes), nullptr, &why);
  ASSERT_NE(lsp, nullptr) << why;
  LPCFG::lsp_install(lsp, nullptr);
  uint32_t rule = 0, ipsec = 0;
  // The kernel's algorithm ids, as a negotiated record names them.
  std::map<std::string, IkeAlgId> id;
  {
    auto guard = LPCFG::lsp_lock_shared();
    for (const LPCFG::rule_isakmp_t* r : LPCFG::lsp_isakmp_rules())
      if (r->name == "gw") rule = r->id;
    for (const LPCFG::rule_ipsec_t* r : LPCFG::lsp_ipsec_rules())
      if (r->name == "viaGw") ipsec = r->id;
    for (const LPCFG::alg_t* a : LPCFG::lsp_installed().algs.byName)
      if (a->location == 1) id[a->name] = a->algId;
  }
  const IkeAlgId cbc = id["AES-CBC-256"], gcm = id["AES-GCM128-256"], sha256 = id["SHA2.256-HMAC128"];
  ASSERT_TRUE(rule != 0 && ipsec != 0 && cbc != 0 && gcm != 0 && sha256 != 0);
  Ike2Sa* sa = make_sa(rule);
  struct Row {
    const char* what;
    bool ah;
    IkeAlgId cipher, integrity;  // ESP's, cipher 0: no ESP
    uint32_t ahSeconds;
    uint64_t ahBytes;
    uint32_t espSeconds;
    uint64_t espBytes;
  } rows[] = {
      {"AH with ESP", true, cbc, sha256, 600, 5000 * 1024, 900, 0},
      {"AH alone", true, 0, 0, 700, 0, 0, 0},
      {"ESP, AES-CBC of the first ESP bundle", false, cbc, sha256, 0, 0, 3600, 0},
      {"ESP, AES-GCM of the second", false, gcm, 0, 0, 0, 600, 7 * 1024},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    Ike2ChildInstall in;
    in.ipsecRule = ipsec;
    if (r.ah) {
      Ike2ChildSaRecord& ah = in.records[IKE2_CHILD_AH];
      ah.inSpi = htonl(0x1111);
      ah.outSpi = htonl(0x2222);
      ah.first = sha256;
    }
    if (r.cipher != 0) {
      Ike2ChildSaRecord& esp = in.records[IKE2_CHILD_ESP];
      esp.inSpi = htonl(0x3333);
      esp.outSpi = htonl(0x4444);
      esp.first = r.cipher;
      esp.second = r.integrity;
    }
    ike2_policy_fill_install(*sa, in);
    EXPECT_EQ(in.records[IKE2_CHILD_AH].hardSeconds, r.ahSeconds);
    EXPECT_EQ(in.records[IKE2_CHILD_AH].hardBytes, r.ahBytes);
    EXPECT_EQ(in.records[IKE2_CHILD_ESP].hardSeconds, r.espSeconds);
    EXPECT_EQ(in.records[IKE2_CHILD_ESP].hardBytes, r.espBytes);
  }
}

// The bundle's owner names the peer as the IKE SA's Remote IKE ID does, typed and escaped: a line break in a peer's
// FQDN must not start a line of its own in a listing, nor a binary id print as raw bytes.
TEST_F(Ike2ChildSaPolicyQueries, OwnerNamesThePeerAsTheIdentityPrinterWritesIt) {
  struct Row {
    const char* what;
    uint16_t kind;
    std::string bytes;
    const char* text;
  } rows[] = {
      {"FQDN with a line break", 5, "a\nb", "(FQDN) \"a\\nb\""},
      {"IPv4 address", 3, std::string("\xC0\x00\x02\x02", 4), "(IP4) 192.0.2.2"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    Ike2Sa* sa = make_sa(gwRule);
    ASSERT_TRUE(sa->setIdentity(IkeSa::PEER_ID, r.kind, reinterpret_cast<const uint8_t*>(r.bytes.data()),
                                static_cast<uint16_t>(r.bytes.size())));
    Ike2ChildInstall in;
    in.ipsecRule = viaGw;
    ike2_policy_fill_install(*sa, in);
    EXPECT_EQ(in.peer.text, r.text);
  }
}

// Our rekey offers what the rekeyed bundle was made with, whatever the rule says now: one proposal of the bundle's
// transforms, key exchange and ESN choice, which an SA payload carries; nothing for a bundle that is gone or that
// another IKE SA owns.
TEST_F(Ike2ChildSaPolicyQueries, RekeyOffersTheBundlesOwnProposal) {
  Ike2Sa* sa = make_sa(gwRule);
  IkeSaSingleProposal rule(nullptr, 0);
  ASSERT_TRUE(policy.proposals(*sa, rule));
  ASSERT_EQ(rule.proposalCount(SA_PROTO_ESP), 2);
  const uint32_t cbc = rule.get(SA_PROTO_ESP, SLOT_ENCRYPTION, 0, 0),
                 sha256 = rule.get(SA_PROTO_ESP, SLOT_INTEGRITY, 0, 0);
  const uint32_t gcm = rule.get(SA_PROTO_ESP, SLOT_ENCRYPTION, 1, 0);
  // A cipher the rule does not list (it was changed after the bundle was made): AES-GCM of the other key length.
  constexpr uint32_t kGcm128 = 0x64002F10, kGcm256 = 0x64002F20;
  ASSERT_TRUE(gcm == kGcm128 || gcm == kGcm256) << std::hex << gcm;
  const uint32_t dropped = gcm == kGcm128 ? kGcm256 : kGcm128;
  const IkeAlgId ecp256 = ike_iana_to_alg(IKE_TRANSFORM_KE, 19, true);
  enum Owner { kOwn, kOthers, kGone };
  struct Row {
    const char* what;
    Keyed keyed;
    Owner owner;
    bool built;
  } rows[] = {
      {"the rule's second variant", {gcm, 0, 0, 1}, kOwn, true},
      {"its own key exchange and ESN", {cbc, sha256, uint32_t(ecp256), 2}, kOwn, true},
      {"the IKE SA's key exchange", {gcm, 0, LPSADB_KE_FROM_IKE_SA, 1}, kOwn, true},
      {"a cipher the rule dropped", {dropped, 0, 0, 1}, kOwn, true},
      {"another IKE SA's bundle", {gcm, 0, 0, 1}, kOthers, false},
      {"bundle gone", {gcm, 0, 0, 1}, kGone, false},
  };
  uint32_t id = 0;
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    const uint64_t saref = r.owner == kOthers ? sa->localSpi() + 1 : sa->localSpi();
    const uint32_t spi = add_bundle(++id, saref, pair_of(kOurHost, kPeerNet), IKE2_MODE_TUNNEL, r.keyed);
    const uint32_t rekeyed[3] = {0, r.owner == kGone ? spi + htonl(0x100) : spi, 0};
    IkeSaSingleProposal out(nullptr, 0);
    ASSERT_EQ(policy.rekeyProposals(*sa, rekeyed, out), r.built);
    if (!r.built) continue;
    ASSERT_EQ(out.proposalCount(SA_PROTO_ESP), 1);
    EXPECT_EQ(out.count(SA_PROTO_ESP, SLOT_ENCRYPTION, 0), 1u);
    EXPECT_EQ(out.get(SA_PROTO_ESP, SLOT_ENCRYPTION, 0, 0), r.keyed.encryption);
    EXPECT_EQ(out.count(SA_PROTO_ESP, SLOT_INTEGRITY, 0), r.keyed.integrity != 0 ? 1u : 0u);
    EXPECT_EQ(out.get(SA_PROTO_ESP, SLOT_INTEGRITY, 0, 0), r.keyed.integrity);
    EXPECT_EQ(out.get(SA_PROTO_ESP, SLOT_ESN, 0, 0), r.keyed.esn);
    // Without PFS in the rule, a bundle keyed from the IKE SA names no key exchange either.
    EXPECT_EQ(out.get(SA_PROTO_ESP, SLOT_KE, 0, 0), r.keyed.ke > LPSADB_KE_FROM_IKE_SA ? r.keyed.ke : 0u);
    // The offer an SA payload carries.
    Ike2SaContext context;
    context.initiator = true;
    context.hasKeState = r.keyed.ke > LPSADB_KE_FROM_IKE_SA;
    context.childSpi[1] = 0x12345678;
    std::vector<uint8_t> payload;
    IkeSaChoice scratch;
    EXPECT_TRUE(ike2_build_sa_payload(context, &out, scratch, payload)) << context.internalCode;
  }
}

// A rule whose PFS is "as the IKE SA" offers the IKE SA's own key exchange and additional ones; an IKE SA without a
// key exchange leaves that entry out.
TEST_F(Ike2ChildSaPolicyQueries, InheritedPfsOffersTheIkeSasKeyExchanges) {
  const char* const inherited = R"(# encoding: UTF-8
header h ( title = "child" )
filter f ( local = netobj( ip = 10.6.0.0/24 ) peer = netobj( ip = 10.7.0.0/24 ) rules = ( viaGw ) )
rule_ipsec viaGw ( keyman = gw tunnels = tunnel( remote = netip( ip = 203.0.113.1 ) local = netip( ip = 192.168.0.1 ) )
  pfs = INHERITED bundles = ( proto_esp( transforms = params_esp( cipher = AES-GCM128-256 ) ) ) )
rule_isakmp gw ( remote = ikepeer( ip = 203.0.113.1 ) keyman = proto_ike( auth_mm = office ) )
auth_ike_key office ( secret = k1 id_local = ipsecid( name_host = "gw.example" )
                      id_remote = ipsecid( name_host = "peer.example" ) )
)";
  std::string why;
  LPCFG::lsp_t* lsp = lpcfg_load_lsp(inherited, std::char_traits<char>::length(inherited), nullptr, &why);
  ASSERT_NE(lsp, nullptr) << why;
  LPCFG::lsp_install(lsp, nullptr);
  uint32_t rule = 0, ipsecRule = 0;
  {
    auto guard = LPCFG::lsp_lock_exclusive();
    for (LPCFG::alg_t* a : LPCFG::lsp_installed().algs.byName)
      if (a->location == 1 && a->algId != 0) a->available = 1;
    for (const LPCFG::rule_isakmp_t* r : LPCFG::lsp_isakmp_rules())
      if (r->name == "gw") rule = r->id;
    for (const LPCFG::rule_ipsec_t* r : LPCFG::lsp_ipsec_rules())
      if (r->name == "viaGw") ipsecRule = r->id;
  }
  ASSERT_NE(rule, 0u);
  ASSERT_NE(ipsecRule, 0u);
  uint32_t bundle = 0;
  const IkeAlgId ecp256 = ike_iana_to_alg(IKE_TRANSFORM_KE, 19, true);
  const IkeAlgId modp2048 = ike_iana_to_alg(IKE_TRANSFORM_KE, 14, true);
  const IkeAlgId x25519 = ike_iana_to_alg(IKE_TRANSFORM_KE, 31, true);
  struct Row {
    const char* what;
    IkeAlgId ke, ake1, ake3;
  } rows[] = {
      {"KE only", ecp256, 0, 0},
      {"KE, ADDKE1 and ADDKE3", ecp256, modp2048, x25519},
      {"no key exchange", 0, 0, 0},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    Ike2Sa* sa = make_sa(rule);
    Ike2VuzaroAlgs algs;
    algs.encryption = 0x64002F10;
    algs.prf = 0x07005000;
    algs.keyExchange = r.ke;
    algs.additional[0] = r.ake1;
    algs.additional[2] = r.ake3;
    ASSERT_EQ(sa->vuzaro().openProviders(algs), 0);
    IkeSaSingleProposal out(nullptr, 0);
    ASSERT_TRUE(policy.proposals(*sa, out));
    // One variant: the IKE SA's key exchanges (none without one); the rule's unwritten `group` offers nothing.
    ASSERT_EQ(out.proposalCount(SA_PROTO_ESP), 1);
    EXPECT_EQ(out.get(SA_PROTO_ESP, SLOT_KE, 0, 0), r.ke);
    EXPECT_EQ(out.get(SA_PROTO_ESP, SLOT_AKE1, 0, 0), r.ake1);
    EXPECT_EQ(out.get(SA_PROTO_ESP, SLOT_AKE1 + 1, 0, 0), 0u);
    EXPECT_EQ(out.get(SA_PROTO_ESP, SLOT_AKE1 + 2, 0, 0), r.ake3);
    // The initiator's plan takes the IKE SA's methods.
    const Ike2KeMethods plan = ike2_child_ke_plan(out, 0);
    EXPECT_EQ(plan[IKE2_KE_INDEX_KE], r.ke != 0 ? ike_alg_to_iana(IKE_TRANSFORM_KE, r.ke, true) : 0u);
    // The rekey of a bundle keyed from the IKE SA offers its transforms in the rule's variant, with the same key
    // exchanges.
    const uint32_t gcm = out.get(SA_PROTO_ESP, SLOT_ENCRYPTION, 0, 0);
    const uint32_t spi = add_bundle(++bundle, sa->localSpi(), pair_of(kOurNet, kPeerNet), IKE2_MODE_TUNNEL,
                                    {gcm, 0, LPSADB_KE_FROM_IKE_SA, 1, ipsecRule});
    const uint32_t rekeyed[3] = {0, spi, 0};
    IkeSaSingleProposal again(nullptr, 0);
    ASSERT_TRUE(policy.rekeyProposals(*sa, rekeyed, again));
    ASSERT_EQ(again.proposalCount(SA_PROTO_ESP), 1);
    EXPECT_EQ(again.get(SA_PROTO_ESP, SLOT_ENCRYPTION, 0, 0), gcm);
    EXPECT_EQ(again.get(SA_PROTO_ESP, SLOT_ESN, 0, 0), 1u);
    for (const uint32_t slot : {uint32_t(SLOT_KE), uint32_t(SLOT_AKE1), uint32_t(SLOT_AKE1 + 2)})
      EXPECT_EQ(again.get(SA_PROTO_ESP, slot, 0, 0), out.get(SA_PROTO_ESP, slot, 0, 0)) << slot;
  }
}

// The responder chooses under the rule the request comes under: a rule of the same IKE rule that asks for no PFS
// does not let a request for the other rule's selectors (or a rekey of its bundle) go without its group.
TEST_F(Ike2ChildSaPolicyQueries, RequestProposalsHoldTheRequestsRulePfs) {
  const char* const twoRules = R"(# encoding: UTF-8
header h ( title = "child" )
filter f ( local = netobj( ip = 10.6.0.0/24 ) peer = netobj( ip = 10.7.0.0/24 ) rules = ( plain ) )
filter g ( local = netobj( ip = 10.8.0.0/24 ) peer = netobj( ip = 10.7.0.0/24 ) rules = ( forward ) )
rule_ipsec plain ( keyman = gw tunnels = tunnel( remote = netip( ip = 203.0.113.1 ) local = netip( ip = 192.168.0.1 ) )
  bundles = ( proto_esp( transforms = params_esp( cipher = AES-GCM128-256 ) ) ) )
rule_ipsec forward ( keyman = gw tunnels = tunnel( remote = netip( ip = 203.0.113.1 ) local = netip( ip = 192.168.0.1 ) )
  group = ECDH-ECP-256 bundles = ( proto_esp( transforms = params_esp( cipher = AES-GCM128-256 ) ) ) )
rule_isakmp gw ( remote = ikepeer( ip = 203.0.113.1 ) keyman = proto_ike( auth_mm = office ) )
auth_ike_key office ( secret = k1 id_local = ipsecid( name_host = "gw.example" )
                      id_remote = ipsecid( name_host = "peer.example" ) )
)";
  std::string why;
  LPCFG::lsp_t* lsp = lpcfg_load_lsp(twoRules, std::char_traits<char>::length(twoRules), nullptr, &why);
  ASSERT_NE(lsp, nullptr) << why;
  LPCFG::lsp_install(lsp, nullptr);
  uint32_t rule = 0, forward = 0;
  {
    auto guard = LPCFG::lsp_lock_exclusive();
    for (LPCFG::alg_t* a : LPCFG::lsp_installed().algs.byName)
      if (a->algId != 0) a->available = 1;
    for (const LPCFG::rule_isakmp_t* r : LPCFG::lsp_isakmp_rules())
      if (r->name == "gw") rule = r->id;
    for (const LPCFG::rule_ipsec_t* r : LPCFG::lsp_ipsec_rules())
      if (r->name == "forward") forward = r->id;
  }
  ASSERT_NE(rule, 0u);
  ASSERT_NE(forward, 0u);
  Ike2Sa* sa = make_sa(rule);
  IkeSaSingleProposal every(nullptr, 0);
  ASSERT_TRUE(policy.proposals(*sa, every));
  const uint32_t gcm = every.get(SA_PROTO_ESP, SLOT_ENCRYPTION, 0, 0);
  const IkeAlgId ecp256 = ike_iana_to_alg(IKE_TRANSFORM_KE, 19, true);
  const uint32_t spi = add_bundle(1, sa->localSpi(), pair_of(range(0x0A080000, 0x0A0800FF), kPeerNet), IKE2_MODE_TUNNEL,
                                  {gcm, 0, uint32_t(ecp256), 1, forward});
  struct Row {
    const char* what;
    IkeTrafficSelector local;
    bool rekey;
    bool pfs;  // the rule asks for ECP-256
  } rows[] = {
      {"new, the rule without PFS", kOurNet, false, false},
      {"new, the rule with PFS", range(0x0A080000, 0x0A0800FF), false, true},
      {"rekey of the PFS rule's bundle", range(0x0A080000, 0x0A0800FF), true, true},
  };
  IkeSaParams without{}, with{};
  without.values[SLOT_ENCRYPTION] = with.values[SLOT_ENCRYPTION] = gcm;
  without.values[SLOT_ESN] = with.values[SLOT_ESN] = 1;
  with.values[SLOT_KE] = ecp256;
  // Over every rule of the IKE rule, a request without PFS would find the rule that has none.
  EXPECT_LT(ike2_rate_esp_proposal(every, without), 255u);
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    const uint32_t rekeyed[3] = {0, r.rekey ? spi : 0, 0};
    IkeSaSingleProposal own(nullptr, 0);
    ASSERT_TRUE(policy.requestProposals(*sa, rekeyed, pair_of(r.local, kPeerNet), own));
    EXPECT_EQ(ike2_rate_esp_proposal(own, without) < 255, !r.pfs);
    EXPECT_LT(ike2_rate_esp_proposal(own, with), 255u) << "more key exchanges than the rule asks for are taken";
  }
  // The first Child SA, of IKE_AUTH, has no key exchange by design: the rules' proposals there name none and take
  // the request without one.
  IkeSaSingleProposal auth(nullptr, 0);
  ASSERT_TRUE(ike2_rule_proposals(*sa, forward, 9, auth));
  EXPECT_EQ(auth.count(SA_PROTO_ESP, SLOT_KE, 0), 0u);
  EXPECT_LT(ike2_rate_esp_proposal(auth, without), 255u);
  // Selectors no rule takes: none.
  IkeSaSingleProposal none(nullptr, 0);
  const uint32_t fresh[3] = {0, 0, 0};
  EXPECT_FALSE(policy.requestProposals(*sa, fresh, pair_of(kElsewhere, kElsewhere), none));
}

}  // namespace
