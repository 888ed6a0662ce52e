// The GOST suite of RFC 9385 between our initiator and responder on two engines: IKE_SA_INIT offers
// Kuznyechik-MGM-KTREE, PRF_HMAC_STREEBOG_512 and a GOST R 34.10-2012 key exchange (256- and 512-bit curves), the
// responder chooses it, and IKE_AUTH with a preshared key under the Streebog prf establishes both SAs with the
// same suite on both sides. Each side learns from the other's Vendor ID that its peer runs this system.
#include "ike2_test_support.h"

#include <wire/bytes.h>
#include <ike/alg_vocab.h>
#include <ike/bindings.h>
#include <ike/crypto_adapter.h>
#include <ikev2/payloads/ike2_sk.h>
#include <ikev2/payloads/ike2_sk_wire.h>
#include <ike/in_message.h>
#include <ikev2/ike2_exchange_auth.h>
#include <ikev2/ike2_exchange_init.h>
#include <optstore/groups.h>
#include <optstore/listener.h>
#include <service_doubles.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

using namespace ike2_test;

namespace {

using Bytes = std::vector<uint8_t>;

// IANA numbers: ENCR_KUZNYECHIK_MGM_KTREE, PRF_HMAC_STREEBOG_512, GOST3410_2012_256 and GOST3410_2012_512.
constexpr uint32_t kIanaKuznyechikMgmKtree = 32, kIanaStreebog512 = 9, kIanaGost256 = 33, kIanaGost512 = 34;
constexpr uint32_t kRuleI = 7, kRuleR = 9;
const IkeEndpoint kAddrI{0x0A000001, 500, 17}, kAddrR{0x0A000002, 500, 17};

IkeAlgId g_ke = 0;
uint64_t g_psk = 0;

std::vector<Bytes>* g_sent = nullptr;
bool record_send(const IkeEndpointRecord&, const IkeEndpointRecord&, const uint8_t* bytes, uint16_t length) {
  if (g_sent != nullptr) g_sent->emplace_back(bytes, bytes + length);
  return true;
}

IkeAlgId alg(uint32_t type, uint32_t number) { return ike_iana_to_alg(type, number, false); }

bool gost_proposals(Ike2Sa&, uint32_t, IkeSaProposal& out) {
  auto& set = static_cast<IkeSaSingleProposal&>(out);
  set.add(SA_PROTO_IKE, SLOT_ENCRYPTION, alg(IKE_TRANSFORM_ENCR, kIanaKuznyechikMgmKtree), false);
  set.add(SA_PROTO_IKE, SLOT_PRF, alg(IKE_TRANSFORM_PRF, kIanaStreebog512), false);
  set.add(SA_PROTO_IKE, SLOT_KE, g_ke, false);
  return true;
}

bool own_psk(Ike2Sa& sa, IkeIdentity& own, Ike2AuthCredential& credential) {
  const std::string name = (sa.flags() & IKE_SA_RESPONDER) != 0 ? "gw.example" : "client.example";
  ike_id_assign(own, 5, reinterpret_cast<const uint8_t*>(name.data()), static_cast<uint16_t>(name.size()));
  credential = Ike2AuthCredential{IKE2_CRED_OWN_KEY, nullptr, g_psk};
  return true;
}

bool peer_psk(Ike2Sa&, const IkeIdentity& peer, Ike2AuthCredential& credential) {
  if (peer.length == 0) return false;
  credential = Ike2AuthCredential{IKE2_CRED_OWN_KEY, nullptr, g_psk};
  return true;
}

class CreateRequest : public IkeRequest {
public:
  IkeEvent* clone() override {
    if (isHeapOwned()) return this;
    auto* copy = new CreateRequest(*this);
    copy->markHeapCopy();
    return copy;
  }
  uint32_t kind() const override { return IKE_REQ_CREATE_IPSEC_SA; }
  uint32_t kindBit() const override { return 1u << (IKE_REQ_CREATE_IPSEC_SA - 0x81); }
  bool isReadyFor(IkeSa*) const override { return true; }
  uint32_t defaultExchangeClass(IkeSa*) const override { return IKE2_CLASS_INIT; }
};

// The payload of that type in the unprotected chain of an IKE_SA_INIT message (generic header first); empty when
// absent.
Bytes find_payload(const Bytes& message, uint8_t wanted) {
  uint8_t type = message[16];
  size_t at = 28;
  while (type != 0 && at + 4 <= message.size()) {
    const size_t length = static_cast<size_t>(message[at + 2] << 8 | message[at + 3]);
    if (length < 4 || at + length > message.size()) break;
    if (type == wanted)
      return Bytes(message.begin() + static_cast<long>(at), message.begin() + static_cast<long>(at + length));
    type = message[at];
    at += length;
  }
  return {};
}

// The {type, number} pairs of the SA payload's first proposal.
std::vector<std::pair<uint8_t, uint16_t>> transforms(const Bytes& sa) {
  std::vector<std::pair<uint8_t, uint16_t>> out;
  if (sa.size() < 12) return out;
  size_t at = 4 + 8 + sa[4 + 6];  // proposal header and SPI
  for (uint8_t n = 0; n < sa[4 + 7] && at + 8 <= sa.size(); ++n) {
    const size_t length = static_cast<size_t>(sa[at + 2] << 8 | sa[at + 3]);
    out.emplace_back(sa[at + 4], static_cast<uint16_t>(sa[at + 6] << 8 | sa[at + 7]));
    if (length < 8) break;
    at += length;
  }
  return out;
}

class Ike2GostLoopbackTest : public ::testing::Test {
protected:
  void SetUp() override {
    for (IkeEngine* e : {&engineI, &engineR}) {
      quiet_engine(*e);
      e->logLevel = 3;
      e->log = [this](uint32_t id, const std::string& text) { logs.push_back(std::to_string(id) + " " + text); };
    }
    ZOZIDUV::server.IKE.EXCHANGE_TIMEOUT.set(60);
    ZOZIDUV::server.IKE.NATT_POLICY.set(1);
    ike_doubles::reset();
    g_sent = &sent;
    ike_send_set_hooks(IkeSendHooks{record_send, ike2_fragment_saved, ike_transport_tcp_connect});
    Ike2InitPolicy init;
    init.proposals = &gost_proposals;
    init.ruleFacts = [](uint32_t) { return Ike2InitRuleFacts{}; };
    for (IkeEngine* e : {&engineI, &engineR}) ike2_init_set_policy(*e, init);
    Ike2AuthPolicy auth;
    auth.ownCredential = &own_psk;
    auth.peerCredential = &peer_psk;
    for (IkeEngine* e : {&engineI, &engineR}) ike2_auth_set_policy(*e, auth);
    ike2_register_init_exchange();
    ike2_register_auth_exchange();
    ike2_test::use_sk_cipher();
    const std::string secret = "correct horse battery staple";
    ASSERT_EQ(ike_zp_open_key_bytes(0, alg(IKE_TRANSFORM_PRF, kIanaStreebog512), IKE2_CTX_PRF, 0, secret.data(),
                                    static_cast<uint32_t>(secret.size()), &g_psk),
              0);
  }
  void TearDown() override {
    engineI.log = engineR.log = nullptr;
    for (auto& [engine, sa] : added) {
      sa->markDying(0);
      sa->shutdown();
      ike_engine_put_sa(*engine, sa);
    }
    Ike2Sa::registerExchange(IKE2_CLASS_INIT, nullptr);
    Ike2Sa::registerExchange(IKE2_CLASS_AUTH, nullptr);
    for (IkeEngine* e : {&engineI, &engineR}) ike2_init_set_policy(*e, Ike2InitPolicy{});
    for (IkeEngine* e : {&engineI, &engineR}) ike2_auth_set_policy(*e, Ike2AuthPolicy{});
    ike_send_release_hooks();
    ike_receive_set_hooks(IkeReceiveHooks{});
    g_sent = nullptr;
    ike_zp_close(&g_psk);
  }
  void deliver(Ike2Sa* sa, Bytes bytes) {
    const bool to_initiator = (sa->flags() & IKE_SA_RESPONDER) == 0;
    const IkeEndpoint from = to_initiator ? kAddrR : kAddrI, to = to_initiator ? kAddrI : kAddrR;
    IkeInMessage m(IkeEndpointRecord{from.address, from.port, 17, 0}, IkeEndpointRecord{to.address, to.port, 17, 0},
                   bytes.data(), static_cast<uint32_t>(bytes.size()));
    m.conditionA |= IKE_MSG_HANDED_OVER;
    ASSERT_TRUE(m.checkHeader());
    sa->runEvents(&m, 0);
  }
  std::string allLogs() const {
    std::string out;
    for (const std::string& line : logs) out += line + "\n";
    return out;
  }

  IkeEngine engineI, engineR;
  std::vector<std::pair<IkeEngine*, Ike2Sa*>> added;
  std::vector<Bytes> sent;
  std::vector<std::string> logs;
};

TEST_F(Ike2GostLoopbackTest, GostSuiteIsOfferedAndNegotiated) {
  struct Row {
    const char* name;
    uint32_t ke;
    size_t publicKey;  // KE data: the point's two coordinates
    const char* keName;
  };
  const Row rows[] = {{"GOST R 34.10-2012 512-bit", kIanaGost512, 128, "GOST3410.2012.512"},
                      {"GOST R 34.10-2012 256-bit", kIanaGost256, 64, "GOST3410.2012.256"}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    g_ke = alg(IKE_TRANSFORM_KE, row.ke);
    ASSERT_NE(g_ke, 0u);
    sent.clear();
    logs.clear();
    Ike2Sa* i = ike2_new_initiator_sa(&engineI, IKE_SA_KIND_IPSEC, IKE2_CLASS_INIT, kAddrI, kAddrR, kRuleI);
    i = static_cast<Ike2Sa*>(ike_engine_add_sa(engineI, i, kAddrR, nullptr));
    added.emplace_back(&engineI, i);
    auto* request = static_cast<IkeRequest*>(CreateRequest().clone());
    request->setExchangeClass(IKE2_CLASS_INIT);
    i->runEvents(request, 0);
    ASSERT_EQ(sent.size(), 1u) << allLogs();
    Ike2Sa* r =
        ike2_new_responder_sa(&engineR, 0x20, IKE2_CLASS_INIT, wire::load_be64(sent[0].data()), kAddrR, kAddrI, 0);
    r = static_cast<Ike2Sa*>(ike_engine_add_sa(engineR, r, kAddrI, nullptr));
    added.emplace_back(&engineR, r);
    ike_doubles::set_rule_id(kRuleR);
    for (size_t n = 0; n < 4 && n < sent.size(); ++n) deliver(n % 2 == 0 ? r : i, sent[n]);
    ASSERT_EQ(sent.size(), 4u) << allLogs();

    // The offer and the choice name the suite by its IANA numbers; each KE payload carries the group and a point.
    const std::vector<std::pair<uint8_t, uint16_t>> suite = {{IKE_TRANSFORM_ENCR, kIanaKuznyechikMgmKtree},
                                                             {IKE_TRANSFORM_PRF, kIanaStreebog512},
                                                             {IKE_TRANSFORM_KE, static_cast<uint16_t>(row.ke)}};
    for (size_t n : {0, 1}) {
      EXPECT_EQ(transforms(find_payload(sent[n], 33)), suite) << n;
      const Bytes ke = find_payload(sent[n], 34);
      ASSERT_EQ(ke.size(), 8 + row.publicKey) << n;
      EXPECT_EQ(ke[4] << 8 | ke[5], static_cast<int>(row.ke));
    }
    // Both sides derived the same keys: each verified the other's AUTH under the Streebog prf inside MGM.
    EXPECT_GE(i->state(), 0xF9) << allLogs();
    EXPECT_GE(r->state(), 0xF9) << allLogs();
    for (Ike2Sa* sa : {i, r}) {
      const Ike2VuzaroAlgs& algs = sa->vuzaro().algs();
      EXPECT_EQ(algs.encryption, alg(IKE_TRANSFORM_ENCR, kIanaKuznyechikMgmKtree));
      EXPECT_EQ(algs.integrity, 0u);
      EXPECT_EQ(algs.prf, alg(IKE_TRANSFORM_PRF, kIanaStreebog512));
      EXPECT_EQ(algs.keyExchange, g_ke);
      EXPECT_EQ(sa->vuzaro().prfOutput(), 64u);
    }
    // The responder's creation event (the initiator's comes with its creating request) names both methods and the
    // suite.
    const std::string suite_text = std::string("Vuzaro params:\tKE=") + row.keName +
                                   ", Authenticated Encryption=KUZNECHIK-MGM, PRF=STREEBOG512-HMAC \\\n";
    // Each IKE_SA_INIT message carries this system's own Vendor ID with the product's version: each SA knows
    // that its peer runs this system, and which version.
    const Bytes vid_i = find_payload(sent[0], 43), vid_r = find_payload(sent[1], 43);
    ASSERT_EQ(vid_i.size(), 26u);
    ASSERT_EQ(vid_r.size(), 26u);
    EXPECT_TRUE(std::equal(vid_i.begin() + 4, vid_i.end(), vid_r.begin() + 4));
    const uint8_t version = vid_i[24];
    ASSERT_NE(version, 0);
    for (Ike2Sa* sa : {i, r}) {
      EXPECT_EQ(sa->peerProductFlags(), 1u);
      EXPECT_EQ(sa->peerVersion(), version);
    }
    const std::string peer_type =
        "Peer Type:\tVeltran " + std::to_string(version >> 4) + "." + std::to_string(version & 0x0F) + " \\\n";
    size_t created = 0;
    for (const std::string& line : logs) {
      if (line.find("IKEv2 SA created") == std::string::npos) continue;
      ++created;
      EXPECT_NE(line.find(peer_type), std::string::npos) << line;
      EXPECT_NE(line.find("Peer Auth:\tMethod=Preshared Key, ID="), std::string::npos) << line;
      EXPECT_NE(line.find("My Auth:\tMethod=Preshared Key, ID="), std::string::npos) << line;
      EXPECT_NE(line.find(suite_text), std::string::npos) << line;
    }
    EXPECT_EQ(created, 1u) << allLogs();
  }
}

}  // namespace
