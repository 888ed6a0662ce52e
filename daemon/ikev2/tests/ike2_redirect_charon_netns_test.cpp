// A gateway-initiated redirect between two strongSwan charons: charon 1 in namespace B sends our established
// initiator to charon 2 in a third namespace C (swanctl --redirect). The bundle of the old SA is asked for again
// through the engine's dispatcher, a creation makes the attempt toward charon 2, the new IKE SA gets established
// there with its Child SA, and the old SA goes. With REDIRECT_CHAIN 1 charon 2's own redirect is refused with
// message 77. One pair of charons serves every case.
#include <engine_fixture.h>
#include <ike/bindings.h>
#include <ike/crypto_adapter.h>
#include <ikev2/payloads/ike2_sk_wire.h>
#include <ike/ike_redirect_sa.h>
#include <ike/ike_request_service.h>
#include <ike/ike_sa_requests.h>
#include <ikev2/ike2_creation_redirect.h>
#include <ikev2/ike2_exchange_auth.h>
#include <ikev2/ike2_exchange_child.h>
#include <ikev2/ike2_exchange_info.h>
#include <ikev2/ike2_exchange_init.h>
#include <ikev2/ike2_sa.h>
#include <ike/log_text.h>
#include <lp_cfg/installed.h>
#include <lp_cfg/lp_cfg.h>
#include <notifyhub/notifyhub.h>
#include <optstore/groups.h>
#include <optstore/listener.h>
#include <vt_test/strongswan.h>
#include <vt_test/wait.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ike2_charon_packet_engine.h"
#include "ike2_charon_wire.h"
#include "ike2_test_support.h"

namespace {

using namespace ike2_charon;
namespace ss = vt_test::strongswan;

constexpr IkeAlgId kAesGcm16_256 = 0x64002F20, kSha256Prf = 0x07005000, kEcp256 = 0x01007400;
constexpr uint16_t kIdFqdn = 5;
constexpr uint32_t kNoEsn = 1;
// charon 2's address in namespace C, and ours on the link to it.
constexpr uint32_t kAddrC = 0xC6336402;
const std::string kOwnId = "a.vt", kSecret = "vt-test-key";

bool rule_proposals(Ike2Sa&, uint32_t, IkeSaProposal& out) {
  auto& set = static_cast<IkeSaSingleProposal&>(out);
  set.add(SA_PROTO_IKE, SLOT_ENCRYPTION, kAesGcm16_256, false);
  set.add(SA_PROTO_IKE, SLOT_PRF, kSha256Prf, false);
  set.add(SA_PROTO_IKE, SLOT_KE, kEcp256, false);
  return true;
}

uint64_t g_psk = 0;
bool own_credential(Ike2Sa&, IkeIdentity& own, Ike2AuthCredential& credential) {
  ike_id_assign(own, kIdFqdn, reinterpret_cast<const uint8_t*>(kOwnId.data()), static_cast<uint16_t>(kOwnId.size()));
  credential = Ike2AuthCredential{IKE2_CRED_OWN_KEY, nullptr, g_psk};
  return true;
}
bool peer_credential(Ike2Sa&, const IkeIdentity&, Ike2AuthCredential& credential) {
  credential = Ike2AuthCredential{IKE2_CRED_OWN_KEY, nullptr, g_psk};
  return true;
}

// Both gateways are tunnels of the rule, so that a redirect between them is within the policy.
const char* const kPolicy = R"(
filter fOne ( peer = netobj( ip = 192.0.2.2/32 ) rules = ( rOne ) )
rule_ipsec rOne ( keyman = ikeA tunnels = tunnel( remote = netip( ip = 192.0.2.2 ) ),
                  tunnel( remote = netip( ip = 198.51.100.2 ) )
  bundles = ( proto_esp( transforms = params_esp( cipher = AES-GCM128-256 ) ) ) )
rule_isakmp ikeA ( remote = ikepeer( ip = 192.0.2.2 ), ikepeer( ip = 198.51.100.2 )
  keyman = proto_ike( auth_mm = auth_ike_key( secret = k1 )
    transforms = params_ike( cipher = AES-CBC-128 prf = SHA2.256-HMAC ke = DH-MODP-2048 ) ) )
)";
uint32_t g_filter = 0, g_rule = 0;

bool child_proposals(Ike2Sa&, IkeSaSingleProposal& out) {
  out.add(SA_PROTO_ESP, SLOT_ENCRYPTION, kAesGcm16_256, false);
  out.add(SA_PROTO_ESP, SLOT_ESN, kNoEsn, false);
  return true;
}
// As initiator: an inner address of the gateway's pool to the gateway's outer address.
bool child_selectors(Ike2Sa& sa, IkeSelectorPair& out, bool& transport) {
  out = IkeSelectorPair{};
  out.local.kind = 2;
  out.local.second = 0xFFFFFFFF;
  ike_selector_set_single_addr(out, 1, sa.peerEndpoint().address);
  transport = false;
  return true;
}
bool child_install(Ike2ExchangeAUTH& x) {
  Ike2ChildInstall& install = x.install;
  install.filter = {g_filter, 0, 0};
  install.ipsecRule = g_rule;
  install.peer = {0x99, "b.vt"};
  install.saref = x.sa()->localSpi();
  install.local = {x.sa()->localEndpoint().address, 4500, 17};
  install.remote = {x.sa()->peerEndpoint().address, 4500, 17};
  install.keyFlags = {0, 0, 0};
  install.records[IKE2_CHILD_ESP].hardSeconds = 3600;
  return x.installChild();
}

// The bundle asked for again on the new SA: a Child SA of its own by CREATE_CHILD_SA.
bool child_sa_install(Ike2ExchangeCHILD& x) {
  Ike2ChildInstall& install = x.install;
  install.filter = {g_filter, 0, 0};
  install.ipsecRule = g_rule;
  install.peer = {0x99, "b.vt"};
  install.saref = x.ikeSa()->localSpi();
  install.local = {x.ikeSa()->localEndpoint().address, 4500, 17};
  install.remote = {x.ikeSa()->peerEndpoint().address, 4500, 17};
  install.keyFlags = {0, 0, 0};
  install.records[IKE2_CHILD_ESP].hardSeconds = 3600;
  return x.installChild();
}

// charon's responder connection on its own address, handing out inner addresses.
std::string responder_conf(const std::string& address) {
  return "connections { c { local_addrs = " + address +
         "\n  remote_addrs = %any\n  pools = p\n  version = 2\n  proposals = aes256gcm16-prfsha256-ecp256\n"
         "  local { auth = psk\n    id = b.vt }\n  remote { auth = psk\n    id = a.vt }\n"
         "  children { c { esp_proposals = aes256gcm16 } } } }\n"
         "pools { p { addrs = 10.9.0.0/24 } }\n"
         "secrets { ike { id-a = a.vt\n  id-b = b.vt\n  secret = 0sdnQtdGVzdC1rZXk= } }\n";
}

// Namespace C, joined to namespace A by a veth pair: vc 198.51.100.2 in C, vac 198.51.100.1 in A; C reaches A's
// first address through it.
class ThirdNamespace {
public:
  ThirdNamespace(const std::string& tag, const std::string& a) : name_("vtC" + tag + std::to_string(getpid())) {
    ss::shell("ip netns del " + name_ + " 2>/dev/null");
    ok_ = ss::shell("ip netns add " + name_ + " && ip -n " + a + " link add vac type veth peer name vc netns " + name_ +
                    " && ip -n " + a + " addr add 198.51.100.1/24 dev vac && ip -n " + name_ +
                    " addr add 198.51.100.2/24 dev vc && ip -n " + a + " link set vac up && ip -n " + name_ +
                    " link set vc up && ip -n " + name_ + " link set lo up && ip -n " + name_ +
                    " route add default via 198.51.100.1 2>&1") == 0;
  }
  ~ThirdNamespace() { ss::shell("ip netns del " + name_ + " 2>/dev/null"); }
  ThirdNamespace(const ThirdNamespace&) = delete;
  ThirdNamespace& operator=(const ThirdNamespace&) = delete;
  bool ok() const { return ok_; }
  const std::string& name() const { return name_; }

private:
  std::string name_;
  bool ok_ = false;
};

class Ike2RedirectCharonTest : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    peer = new Peer("rd");
    if (!peer->ok()) return;
    third = new ThirdNamespace("rd", peer->ns().a());
    if (!third->ok()) return;
    scratch = new ss::Scratch("ike2_redirect_c");
    second = new ss::Charon(third->name(), scratch->path() + "/c");
    second->options.settings = kQuickRetransmits;
    second->options.log = "default = 1\n    ike = 2\n    enc = 1\n    flush_line = yes";
  }
  static void TearDownTestSuite() {
    delete second;
    delete scratch;
    delete third;
    delete peer;
    second = nullptr;
    scratch = nullptr;
    third = nullptr;
    peer = nullptr;
  }
  void SetUp() override {
    if (const std::string why = ss::missing(); !why.empty()) GTEST_SKIP() << why;
    ASSERT_TRUE(peer->ok());
    ASSERT_TRUE(third != nullptr && third->ok());
    ike2_test::quiet_engine(engine);
    engine.logLevel = 3;
    engine.log = [this](uint32_t id, const std::string& text) {
      std::lock_guard<std::mutex> guard(lock);
      logged.emplace_back(id, text);
    };
    ZOZIDUV::server.IKE.EXCHANGE_TIMEOUT.set(60);
    ZOZIDUV::server.IKE.NATT_POLICY.set(1);
    current_sockets() = &peer->sockets();
    ike_send_set_hooks(IkeSendHooks{send_datagram, ike2_fragment_saved, ike_transport_tcp_connect});
    ike2_test::use_sk_cipher();
    Ike2InitPolicy policy;
    policy.proposals = &rule_proposals;
    policy.ruleFacts = [](uint32_t) { return Ike2InitRuleFacts{}; };
    ike2_init_set_policy(engine, policy);
    Ike2AuthPolicy auth;
    auth.ownCredential = &own_credential;
    auth.peerCredential = &peer_credential;
    ike2_auth_set_policy(engine, auth);
    Ike2AuthChildPolicy child;
    child.proposals = &child_proposals;
    child.selectors = &child_selectors;
    child.install = &child_install;
    ike2_auth_set_child_policy(engine, child);
    Ike2ChildSaPolicy child_sa;
    child_sa.proposals = &child_proposals;
    child_sa.install = &child_sa_install;
    ike2_child_set_sa_policy(engine, child_sa);
    ike2_child_set_sadb(engine, &ike2_child_sadb_of_neighbours());
    start_packet_engine(packetEngine, kPolicy, false, g_filter, g_rule);
    if (HasFatalFailure()) return;
    engineStarted = true;
    {
      auto g = LPCFG::lsp_lock_shared();
      for (const auto* r : LPCFG::lsp_isakmp_rules())
        if (r->name == "ikeA") ikeRule = r->id;
    }
    ASSERT_NE(ikeRule, 0u);
    ike2_register_init_exchange();
    ike2_register_auth_exchange();
    ike2_register_child_exchanges();
    ike2_register_info_exchange();
    // The creations that a redirect starts make their attempts as the daemon's do.
    ike_set_attempt_maker(ike2_attempt_maker);
    ike_set_redirect_hooks_maker(ike2_creation_redirects);
    // Our sockets are namespace A's first address; the route to charon 2 leaves from there too.
    ike2_creation_set_local_picker(engine, [](const IkeEndpoint&, IkeEndpoint& local) {
      local.address = kAddrA;
      return true;
    });
    ASSERT_EQ(ike_zp_open_key_bytes(0, kSha256Prf, IKE2_CTX_PRF, 0, kSecret.data(),
                                    static_cast<uint32_t>(kSecret.size()), &g_psk),
              0);
    ASSERT_TRUE(peer->start(kQuickRetransmits, "default = 1\n    ike = 2\n    enc = 1\n    flush_line = yes"))
        << peer->tail();
    ASSERT_TRUE(second->start()) << second->tail();
    ready = true;
  }
  void TearDown() override {
    if (!ready && !engineStarted) return;
    peer->reset();
    endSecond();
    std::vector<IkeSa*> all;
    engine.referenceSas(all);
    for (IkeSa* sa : all) {
      sa->markDying(0);
      if (auto* v2 = dynamic_cast<Ike2Sa*>(sa)) v2->shutdown();
      ike_engine_put_sa(engine, sa);
    }
    for (IkeSa* sa : held) ike_engine_put_sa(engine, sa);
    held.clear();
    vt_test::waitUntil([this] { return ike_pending_creations(engine).size() == 0; }, std::chrono::seconds(3));
    ike2_creation_set_local_picker(engine, nullptr);
    ike_set_redirect_hooks_maker(nullptr);
    ike_set_attempt_maker(nullptr);
    Ike2Sa::registerExchange(IKE2_CLASS_INIT, nullptr);
    Ike2Sa::registerExchange(IKE2_CLASS_AUTH, nullptr);
    Ike2Sa::registerExchange(IKE2_CLASS_CHILD, nullptr);
    ike2_unregister_info_exchange();
    ike2_init_set_policy(engine, Ike2InitPolicy{});
    ike2_auth_set_policy(engine, Ike2AuthPolicy{});
    ike2_auth_set_child_policy(engine, Ike2AuthChildPolicy{});
    ike2_child_set_sa_policy(engine, Ike2ChildSaPolicy{});
    ike2_child_set_sadb(engine, nullptr);
    if (engineStarted) stop_packet_engine(packetEngine);
    engineStarted = false;
    ike_send_release_hooks();
    current_sockets() = nullptr;
    ZOZIDUV::server.IKE.REDIRECT_CHAIN.set(5);
    ike_zp_close(&g_psk);
  }
  // Ends charon 2's SAs.
  void endSecond() {
    const std::string env =
        "STRONGSWAN_CONF=" + second->dir() + "/strongswan.conf SWANCTL_DIR=" + second->dir() + "/swanctl";
    ss::shell("ip netns exec " + third->name() + " sh -c 'for id in $(env " + env +
              " timeout 5 swanctl --list-sas | sed -n \"s/^[^ :]*: #\\([0-9]*\\),.*/\\1/p\"); do env " + env +
              " timeout 5 swanctl --terminate --force --ike-id $id; done' >/dev/null 2>&1");
  }
  bool loadSecond() {
    endSecond();
    second->writeSwanctlConf(responder_conf("198.51.100.2"));
    return second->loadAll();
  }

  // Our initiator established with charon 1, its Child SA installed.
  Ike2Sa* establishWithFirst() {
    const IkeEndpoint local{kAddrA, 500, 17}, remote{kAddrB, 500, 17};
    Ike2Sa* sa = ike2_new_initiator_sa(&engine, IKE_SA_KIND_IPSEC, IKE2_CLASS_INIT, local, remote, ikeRule);
    sa = static_cast<Ike2Sa*>(ike_engine_add_sa(engine, sa, remote, nullptr));
    held.push_back(sa);
    auto* request = static_cast<IkeRequest*>(CreateRequest().clone());
    request->setExchangeClass(IKE2_CLASS_INIT);
    sa->runEvents(request, 0);
    exchangeUntil([&] { return sa->state() >= 0xF9; });
    return sa;
  }

  // Hands charon's messages to our SA whose local SPI their header names and runs the engine's timers once a
  // second, until `done` holds or the time is up.
  template <typename Done>
  bool exchangeUntil(Done done, std::chrono::seconds limit = std::chrono::seconds(10)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      if (std::chrono::steady_clock::now() >= end) return false;
      Received r;
      if (receive(peer->sockets(), r, std::chrono::milliseconds(50))) deliver(r);
      if (std::chrono::steady_clock::now() >= nextTick) {
        engine.timers.runTick();
        nextTick = std::chrono::steady_clock::now() + std::chrono::seconds(1);
      }
    }
    return true;
  }
  void deliver(const Received& r) {
    const bool from_initiator = (r.bytes[19] & 0x08) != 0;
    IkeSa* sa = ike_engine_get_sa(engine, wire::load_be64(&r.bytes[from_initiator ? 8 : 0]));
    if (sa == nullptr) return;
    // The message owns its bytes as the transport's do: a copy may wait in the SA's queue after this call.
    const auto size = static_cast<uint32_t>(r.datagram.size());
    auto* block = static_cast<uint8_t*>(EM_AllocateData(size));
    if (block != nullptr) {
      std::memcpy(block, r.datagram.data(), size);
      IkeInMessage m(IkeEndpointRecord{r.fromAddress, r.fromPort, 17, 0}, IkeEndpointRecord{kAddrA, r.localPort, 17, 0},
                     block, size);
      if (m.checkHeader()) sa->runEvents(&m, 0);
    }
    ike_engine_put_sa(engine, sa);
  }
  // Our established SA with that gateway (referenced), or null.
  IkeSa* establishedWith(uint32_t gateway) {
    std::vector<IkeSa*> all;
    engine.referenceSas(all);
    IkeSa* found = nullptr;
    for (IkeSa* sa : all) {
      if (found == nullptr && sa->peerEndpoint().address == gateway && !sa->isDying() && sa->state() >= 0xF9 &&
          sa->state() != 0xFF)
        found = sa;
      else
        ike_engine_put_sa(engine, sa);
    }
    return found;
  }
  bool gone(uint64_t spi) {
    IkeSa* sa = ike_engine_get_sa(engine, spi);
    if (sa != nullptr) ike_engine_put_sa(engine, sa);
    return sa == nullptr;
  }
  static std::string sasOf(const ss::Charon& charon) {
    std::string list;
    charon.swanctl("--list-sas", &list);
    return list;
  }
  // The charon's SA list once it holds `text`, within five seconds.
  static std::string sasWith(const ss::Charon& charon, const std::string& text) {
    std::string list;
    vt_test::waitUntil(
        [&] {
          list = sasOf(charon);
          return list.find(text) != std::string::npos;
        },
        std::chrono::seconds(5));
    return list;
  }
  std::string logs() {
    std::lock_guard<std::mutex> guard(lock);
    std::string out;
    for (const auto& [id, text] : logged) out += std::to_string(id) + " " + text + "\n";
    return out;
  }
  bool logged77(const std::string& reason) {
    std::lock_guard<std::mutex> guard(lock);
    for (const auto& [id, text] : logged)
      if (id == 77 && text.find(reason) != std::string::npos) return true;
    return false;
  }

  kernel_link_test::EngineFixture packetEngine{"ike2-redirect-charon"};
  bool engineStarted = false;
  static Peer* peer;
  static ThirdNamespace* third;
  static ss::Scratch* scratch;
  static ss::Charon* second;
  uint32_t ikeRule = 0;
  IkeEngine engine;
  std::chrono::steady_clock::time_point nextTick = std::chrono::steady_clock::now();
  // References the case holds, dropped at its end.
  std::vector<IkeSa*> held;
  std::mutex lock;
  std::vector<std::pair<uint32_t, std::string>> logged;
  bool ready = false;
};
Peer* Ike2RedirectCharonTest::peer = nullptr;
ThirdNamespace* Ike2RedirectCharonTest::third = nullptr;
ss::Scratch* Ike2RedirectCharonTest::scratch = nullptr;
ss::Charon* Ike2RedirectCharonTest::second = nullptr;

}  // namespace

// charon 1 redirects our established initiator to charon 2: the new IKE SA reaches ESTABLISHED with charon 2, its
// Child SA installs there, and the old SA goes. charon 2 then redirects it on, back to charon 1: with
// REDIRECT_CHAIN 1 that next hop is refused with message 77 and the SA with charon 2 stays.
TEST_F(Ike2RedirectCharonTest, RedirectToSecondCharonThenChainLimit) {
  ZOZIDUV::server.IKE.REDIRECT_CHAIN.set(1);
  ASSERT_TRUE(peer->load(responder_conf("192.0.2.2"))) << peer->tail();
  ASSERT_TRUE(loadSecond()) << second->tail();
  Ike2Sa* first = establishWithFirst();
  ASSERT_GE(first->state(), 0xF9) << logs() << peer->tail(40);
  ASSERT_NE(sasWith(peer->charon(), "INSTALLED").find("INSTALLED"), std::string::npos) << peer->tail(40);
  const uint64_t firstSpi = first->localSpi();

  ss::Charon& b = peer->charon();
  std::thread redirect([&b] { b.swanctl("--redirect --ike c --gateway 198.51.100.2", nullptr, 8); });
  IkeSa* moved = nullptr;
  exchangeUntil(
      [&] {
        if (moved == nullptr) moved = establishedWith(kAddrC);
        return moved != nullptr && gone(firstSpi);
      },
      std::chrono::seconds(15));
  redirect.join();
  ASSERT_NE(moved, nullptr) << logs() << peer->tail(30) << second->tail(30);
  EXPECT_NE(logs().find("Redirected by peer to 198.51.100.2"), std::string::npos) << logs();
  const std::string atSecond = sasWith(*second, "INSTALLED");
  EXPECT_NE(atSecond.find("ESTABLISHED"), std::string::npos) << atSecond << second->tail(30);
  EXPECT_NE(atSecond.find("INSTALLED"), std::string::npos) << atSecond << second->tail(30);
  EXPECT_NE(second->log().find("IKE_SA c[1] established"), std::string::npos) << second->tail(30);
  // Our IKE_SA_INIT named the gateway that sent us.
  EXPECT_NE(second->log().find("N(REDIR_FROM)"), std::string::npos) << second->tail(60);
  EXPECT_TRUE(gone(firstSpi)) << logs();

  // The next hop: charon 2 sends the SA back to charon 1.
  std::thread again([] { second->swanctl("--redirect --ike c --gateway 192.0.2.2", nullptr, 8); });
  exchangeUntil([&] { return logged77("max allowed number of Redirects exceeded (1)"); });
  again.join();
  EXPECT_TRUE(logged77(": max allowed number of Redirects exceeded (1)")) << logs();
  EXPECT_FALSE(moved->isDying()) << logs();
  EXPECT_EQ(moved->peerEndpoint().address, kAddrC);
  held.push_back(moved);
}

namespace {

// A gateway-initiated redirect to a target that no tunnel of the rule lists, as the engine's dispatcher takes it
// with the installed policy: REDIRECT_EXTIP 0 refuses it (message 77) and makes no attempt, 1 makes the attempt on
// the default ports, 2 on the tunnel's ports; a listed target is taken whatever the setting.
class Ike2RedirectTargetTest : public ::testing::Test {
protected:
  void SetUp() override {
    ike2_test::quiet_engine(engine);
    engine.logLevel = 3;
    engine.log = [this](uint32_t id, const std::string& text) { logged.emplace_back(id, text); };
    ASSERT_EQ(InitNotifyhub(), 0);
    const std::string text = std::string("# encoding: UTF-8\nheader h ( title = \"t\" )\n") + kPortsPolicy;
    std::string why;
    LPCFG::lsp_t* lsp = lpcfg_load_lsp(text.data(), text.size(), nullptr, &why);
    ASSERT_NE(lsp, nullptr) << why;
    LPCFG::lsp_install(lsp, nullptr);
    {
      auto g = LPCFG::lsp_lock_shared();
      for (const auto* r : LPCFG::lsp_isakmp_rules())
        if (r->name == "ikeA") ikeRule = r->id;
      for (const auto* r : LPCFG::lsp_ipsec_rules())
        if (r->name == "rOne") ipsecRule = r->id;
    }
    ike_set_redirect_hooks_maker(ike2_creation_redirects);
    ike2_creation_set_local_picker(engine, [](const IkeEndpoint&, IkeEndpoint& local) {
      local.address = kAddrA;
      return true;
    });
  }
  void TearDown() override {
    ike2_creation_set_local_picker(engine, nullptr);
    ike_set_redirect_hooks_maker(nullptr);
    ZOZIDUV::server.IKE.REDIRECT_EXTIP.set(0);
    LPCFG::lsp_clear();
    FreeNotifyhub();
  }

  // Our established SA with the first gateway, redirected to `target`; the endpoints of the attempt the redirect
  // makes (none when it is refused).
  std::vector<std::pair<IkeEndpoint, IkeEndpoint>> redirectTo(uint32_t target) {
    const IkeEndpoint local{kAddrA, 500, 17}, remote{kAddrB, 1500, 17};
    auto* sa = static_cast<Ike2Sa*>(ike_engine_add_sa(
        engine, ike2_new_initiator_sa(&engine, IKE_SA_KIND_IPSEC, IKE2_CLASS_INIT, local, remote, ikeRule), remote,
        nullptr));
    sa->setRedirectAddress(target);
    std::vector<std::pair<IkeEndpoint, IkeEndpoint>> attempts;
    IkeRedirectBundle bundle;
    bundle.ipsecRule = ipsecRule;
    IkeCreationTable creations;
    ike_redirect_sa_to(engine, *sa, creations, {bundle}, [&](uint32_t rule) {
      IkeDispatchLink link = ike_redirect_dispatch_link(engine, rule, target, kAddrB, ikeRule, IKE_SA_KIND_IPSEC);
      link.findSa = [](IkeGetIkeSa&, IkeRequest&, IkeSa*) -> IkeSa* { return nullptr; };
      link.creation.newAttempt = [&attempts](const IkeEndpoint& l, const IkeEndpoint& r) -> IkeSa* {
        attempts.emplace_back(l, r);
        return nullptr;
      };
      return link;
    });
    // The delete of the old SA that the redirect posted.
    sa->runEvents(nullptr, 0);
    sa->markDying(0);
    sa->shutdown();
    ike_engine_put_sa(engine, sa);
    return attempts;
  }

  static constexpr const char* kPortsPolicy = R"(
filter fOne ( peer = netobj( ip = 192.0.2.2/32 ) rules = ( rOne ) )
rule_ipsec rOne ( keyman = ikeA tunnels = tunnel( remote = netip( ip = 192.0.2.2 ) )
  bundles = ( proto_esp( transforms = params_esp( cipher = AES-GCM128-256 ) ) ) )
rule_isakmp ikeA ( remote = ikepeer( ip = 192.0.2.2 udp_port = 1500 natt_port = 14500 tcp_port = 1443 )
  keyman = proto_ike( auth_mm = auth_ike_key( secret = k1 ) ) )
)";
  IkeEngine engine;
  uint32_t ikeRule = 0, ipsecRule = 0;
  std::vector<std::pair<uint32_t, std::string>> logged;
};

}  // namespace

TEST_F(Ike2RedirectTargetTest, TargetOutsideThePolicyByRedirectExtIp) {
  ASSERT_NE(ikeRule, 0u);
  ASSERT_NE(ipsecRule, 0u);
  constexpr uint32_t kOutside = 0xCB007109;  // 203.0.113.9
  struct Case {
    int32_t extip;
    uint32_t target;
    bool taken;
    uint16_t port;  // of the attempt's gateway
  };
  const Case cases[] = {
      {0, kOutside, false, 0},
      {1, kOutside, true, 500},
      {2, kOutside, true, 1500},
      {0, kAddrB, true, 1500},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("REDIRECT_EXTIP " + std::to_string(c.extip) + " target " + ike_ipv4_text(c.target));
    ZOZIDUV::server.IKE.REDIRECT_EXTIP.set(c.extip);
    logged.clear();
    const auto attempts = redirectTo(c.target);
    std::string all;
    bool refused = false;
    for (const auto& [id, text] : logged) {
      all += std::to_string(id) + " " + text + "\n";
      refused |= id == 77 && text.starts_with("IKE\tRedirect to IP " + ike_ipv4_text(c.target) + " issued by ") &&
                 text.ends_with(" is rejected: redirect IP not listed in local policy");
    }
    EXPECT_EQ(refused, !c.taken) << all;
    ASSERT_EQ(attempts.size(), c.taken ? 1u : 0u);
    if (!c.taken) continue;
    EXPECT_EQ(attempts[0].second, (IkeEndpoint{c.target, c.port, 17}));
    EXPECT_EQ(attempts[0].first, (IkeEndpoint{kAddrA, 500, 17}));
  }
}
