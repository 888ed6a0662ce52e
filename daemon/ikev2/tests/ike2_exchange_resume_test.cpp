// Resumption end to end inside the process: ticket records protected in the crypto provider, the record of a
// keyed IKE SA and the state a new SA takes from it, and the IKE_SESSION_RESUME exchange against a scripted
// gateway (scapy) that answers TICKET_NACK, after which the request falls back to IKE_SA_INIT.
#include "cm_services_table.h"
#include "ike2_test_support.h"
#include "service_doubles.h"

#include <wire/bytes.h>

#include <ike/bindings.h>
#include <ike/crypto_adapter.h>
#include <ike/ike_receive.h>
#include <ikev2/payloads/ike2_sk_wire.h>
#include <ike/in_message.h>
#include <ike/notify_names.h>
#include <ike/out_message.h>
#include <ike/tickets.h>
#include <ikev2/ike2_exchange_auth.h>
#include <ikev2/ike2_exchange_init_decisions.h>
#include <ikev2/ike2_exchange_resume.h>
#include <ikev2/ike2_gateway.h>
#include <ikev2/ike2_ticket_cipher.h>
#include <ikev2/ike2_ticket_sa.h>
#include <optstore/groups.h>
#include <optstore/listener.h>
#include <vt_test/python.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <unistd.h>

using namespace ike2_test;

namespace {

using Bytes = std::vector<uint8_t>;

struct Suite {
  IkeAlgId encryption, integrity, prf;
};
// AES-CBC-128 with HMAC-SHA-256-128, AES-CBC-256 with HMAC-SHA1-96, AES-GCM-16 (no integrity).
constexpr Suite kSuites[] = {
    {0x02002F10, 0x67005000, 0x07005000}, {0x02002F20, 0x47001400, 0x07001400}, {0x64002F20, 0, 0x07005100}};

Ike2TicketRecord sample(const Suite& s, size_t ticket_length = 60) {
  Ike2TicketRecord r;
  r.expiry = 5000;
  r.algs = {0, s.encryption, s.integrity, s.prf};
  r.keyId = {8, 7, 6, 5, 4, 3, 2, 1};
  r.created = 1000;
  r.keyExchange = 0;
  r.roleWords = {0x00020001, 0x00010002};
  r.saExpiry = 86400;
  r.localIdType = 2;
  r.localId = {'r', 'o', 'a', 'd'};
  r.peerIdType = 1;
  r.peerId = {10, 0, 0, 2};
  r.skd.assign(32, 0xD5);
  r.ticket.resize(ticket_length);
  for (size_t i = 0; i < ticket_length; ++i) r.ticket[i] = static_cast<uint8_t>(0xA0 + i);
  return r;
}

std::string hex_of(const Bytes& bytes);

bool contains(const Bytes& haystack, const Bytes& needle) {
  return std::search(haystack.begin(), haystack.end(), needle.begin(), needle.end()) != haystack.end();
}

std::vector<Bytes>* g_sent = nullptr;
bool record_send(const IkeEndpointRecord&, const IkeEndpointRecord&, const uint8_t* bytes, uint16_t length) {
  if (g_sent != nullptr) g_sent->emplace_back(bytes, bytes + length);
  return true;
}

// The creation request of a new IKE SA: it runs before the SA is established.
class CreateRequest final : public CountRequest {
public:
  CreateRequest() : CountRequest(IKE_REQ_CREATE_IKE_SA) {}
  bool isReadyFor(IkeSa*) const override { return true; }
};

int g_init_made = 0;
Ike2Exchange* make_init(Ike2Sa& sa, IkeRequest* request) {
  ++g_init_made;
  return new TestCreateIkeSa(&sa, request);
}

class ResumeTest : public ::testing::Test {
protected:
  void SetUp() override {
    char path[] = "/tmp/vt_resume_xchg_XXXXXX";
    ASSERT_NE(mkdtemp(path), nullptr);
    dir_ = path;
    engine.ticketFolder.set(dir_ + "/");
    enabled_ = ZOZIDUV::server.IKE.RESUMPTION_ENABLED.get();
    offers_ = {ZOZIDUV::server.IKE.NATT_POLICY.get(), ZOZIDUV::server.IKE.REDIRECT_POLICY.get(),
               ZOZIDUV::server.IKE.IKE2_FRAGMENTATION.get()};
    // What the request offers besides the ticket: NAT detection, redirects and fragmentation.
    ZOZIDUV::server.IKE.NATT_POLICY.set(1);
    ZOZIDUV::server.IKE.REDIRECT_POLICY.set(2);
    ZOZIDUV::server.IKE.IKE2_FRAGMENTATION.set(1);
    ZOZIDUV::server.IKE.RESUMPTION_ENABLED.set(true);
    ZOZIDUV::server.IKE.EXCHANGE_TIMEOUT.set(60);
    CM::SetPresharedKey(IKE_RESUMPTION_KEY_NAME, "resumption key of this gateway");
    quiet_engine(engine);
    g_sent = &sent;
    ike_send_set_hooks(IkeSendHooks{record_send, ike2_fragment_saved, ike_transport_tcp_connect});
  }
  void TearDown() override {
    for (Ike2Sa* sa : added) {
      sa->markDying(0);
      ike_engine_put_sa(engine, sa);
    }
    ike_send_release_hooks();
    g_sent = nullptr;
    Ike2Sa::registerExchange(IKE2_CLASS_RESUME, nullptr);
    Ike2Sa::registerExchange(IKE2_CLASS_INIT, nullptr);
    CM::ClearPresharedKeys();
    ZOZIDUV::server.IKE.RESUMPTION_ENABLED.set(enabled_);
    ZOZIDUV::server.IKE.NATT_POLICY.set(offers_[0]);
    ZOZIDUV::server.IKE.REDIRECT_POLICY.set(offers_[1]);
    ZOZIDUV::server.IKE.IKE2_FRAGMENTATION.set(offers_[2]);
    std::filesystem::remove_all(dir_);
  }
  Ike2Sa* add(uint8_t creating_class, uint32_t rule = 7) {
    Ike2Sa* sa = ike2_new_initiator_sa(&engine, IKE_SA_KIND_IPSEC, creating_class, IkeEndpoint{0x0A000001, 500, 17},
                                       IkeEndpoint{0x0A000002, 500, 17}, rule);
    sa = static_cast<Ike2Sa*>(ike_engine_add_sa(engine, sa, sa->peerEndpoint(), nullptr));
    added.push_back(sa);
    return sa;
  }
  // An established SA with keys from a made-up IKE_SA_INIT.
  Ike2Sa* keyed(const Suite& s) {
    Ike2Sa* sa = add(IKE2_CLASS_INIT);
    Ike2VuzaroAlgs algs;
    algs.encryption = s.encryption;
    algs.integrity = s.integrity;
    algs.prf = s.prf;
    EXPECT_EQ(sa->vuzaro().openProviders(algs), 0);
    Bytes nonces(64, 0x4E), shared(32, 0x33);
    uint64_t secret = 0, seed = 0;
    EXPECT_EQ(ike_zp_open_key_bytes(0, s.prf, IKE2_CTX_PRF, 0, shared.data(), 32, &secret), 0);
    const Ike2Nonces n{nonces.data(), 64, 32};
    EXPECT_EQ(sa->vuzaro().computeSkeyseed(secret, n, &seed), 0);
    Ike2IkeKeyInput input;
    input.localSpi = sa->localSpi();
    input.remoteSpi = 0x5A5A5A5A5A5A5A5Aull;
    EXPECT_EQ(sa->vuzaro().deriveIkeKeys(seed, input, n), 0);
    ike_zp_close(&seed);
    ike_zp_close(&secret);
    // An FQDN and an IPv4 address, as an ID payload carries them.
    const uint8_t me[] = {'r', 'o', 'a', 'd'}, gw[] = {10, 0, 0, 2};
    sa->setIdentity(IkeSa::MY_ID, 5, me, sizeof me);
    sa->setIdentity(IkeSa::PEER_ID, 3, gw, sizeof gw);
    IkeSa::Negotiated negotiated;
    negotiated.my_auth = 0x00020001;
    negotiated.peer_auth = 0x00010002;
    negotiated.lifetime_seconds = 3600;
    sa->setNegotiated(negotiated);
    sa->setHardExpiry(90000);
    return sa;
  }
  std::string file(uint32_t peer = 0x0A000002) const {
    return dir_ + "/" + ike_ticket_file_name(peer, IKE_SA_KIND_IPSEC);
  }
  // Stores a ticket file as a keyed SA's exchange would after TICKET_LT_OPAQUE.
  void storeTicket(const Suite& s, const Bytes& ticket, uint32_t lifetime = 7200) {
    Ike2Sa* old = keyed(s);
    TestCreateIkeSa exchange(old, nullptr);
    Bytes lt = {static_cast<uint8_t>(lifetime >> 24), static_cast<uint8_t>(lifetime >> 16),
                static_cast<uint8_t>(lifetime >> 8), static_cast<uint8_t>(lifetime)};
    lt.insert(lt.end(), ticket.begin(), ticket.end());
    exchange.ticketState = IKE2_N_TICKET_LT_OPAQUE;
    exchange.ticketData = lt.data();
    exchange.ticketLength = static_cast<uint16_t>(lt.size());
    std::string reason;
    ASSERT_EQ(ike2_finish_ticket(exchange, *old, &reason), Ike2TicketFinish::Stored) << reason;
    oldSpi = old->localSpi();
  }

  IkeEngine engine;
  // Outlives the SAs: a running exchange holds it.
  CreateRequest request;
  std::vector<Ike2Sa*> added;
  std::vector<Bytes> sent;
  std::vector<std::pair<uint32_t, std::string>> logged;
  std::string dir_;
  bool enabled_ = true;
  std::array<int32_t, 3> offers_{};
  uint64_t oldSpi = 0;
};

const Ike2TicketRules accept_rule_7 = [](const Ike2TicketRecord&) { return std::vector<uint32_t>{3, 7}; };

TEST_F(ResumeTest, ProviderRecordsBuildAndLoad) {
  for (const Suite& s : kSuites) {
    SCOPED_TRACE(testing::Message() << std::hex << s.encryption);
    for (size_t ticket_length : {size_t(5), size_t(200)}) {
      Ike2TicketRecord in = sample(s, ticket_length);
      Ike2ProviderTicketCipher cipher;
      ASSERT_EQ(cipher.open(in.algs), 0);
      Bytes bytes;
      ASSERT_EQ(ike2_ticket_build(in, cipher, bytes), Ike2TicketBuild::Ok);
      // Everything behind the IV is encrypted: neither the ticket nor SK_d shows.
      EXPECT_FALSE(contains(bytes, in.ticket));
      EXPECT_FALSE(contains(bytes, in.skd));
      const size_t body = bytes.size() - 30 - cipher.ivLength() - cipher.icvLength();
      EXPECT_EQ(body % cipher.blockSize(), 0u);
      if (cipher.blockSize() == 1) {
        // Padding with a block size of 1 is the pad-length byte 0 alone.
        const size_t fields = 49 + 6 + 6 + 34 + ticket_length + (ticket_length >= 128 ? 3 : 2);
        EXPECT_EQ(body, fields + 1);
      }
      Bytes copy = bytes;
      Ike2TicketRecord out;
      ASSERT_EQ(ike2_ticket_parse(copy, 4000, &ike2_provider_ticket_cipher, out), 0u);
      EXPECT_EQ(out.ticket, in.ticket);
      EXPECT_EQ(out.skd, in.skd);
      EXPECT_EQ(out.peerId, in.peerId);
      EXPECT_EQ(out.roleWords, in.roleWords);

      // Another resumption key, a changed header byte, no key at all.
      struct Case {
        const char* name;
        std::function<void(Bytes&)> edit;
        const char* key;
        uint32_t code;
      };
      const Case cases[] = {
          {"other key", [](Bytes&) {}, "another key", IKE2_TICKET_ICV_FAILED},
          {"key id changed", [](Bytes& b) { b[25] ^= 1; }, "resumption key of this gateway", IKE2_TICKET_ICV_FAILED},
          {"ciphertext changed", [](Bytes& b) { b[b.size() / 2] ^= 0x40; }, "resumption key of this gateway",
           IKE2_TICKET_ICV_FAILED},
          {"no key", [](Bytes&) {}, nullptr, IKE2_TICKET_NO_RESUMPTION_KEY},
      };
      for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CM::ClearPresharedKeys();
        if (c.key != nullptr) CM::SetPresharedKey(IKE_RESUMPTION_KEY_NAME, c.key);
        Bytes b = bytes;
        c.edit(b);
        EXPECT_EQ(ike2_ticket_parse(b, 4000, &ike2_provider_ticket_cipher, out), c.code);
        EXPECT_TRUE(out.skd.empty());
      }
      CM::SetPresharedKey(IKE_RESUMPTION_KEY_NAME, "resumption key of this gateway");
    }
  }
  // Building without the key fails before anything is written.
  CM::ClearPresharedKeys();
  Ike2ProviderTicketCipher cipher;
  ASSERT_EQ(cipher.open(sample(kSuites[0]).algs), 0);
  Bytes bytes;
  std::string reason;
  EXPECT_EQ(ike2_ticket_build(sample(kSuites[0]), cipher, bytes, &reason), Ike2TicketBuild::NoResumptionKey);
  EXPECT_EQ(reason, "Cannot open Resumption Key");
  EXPECT_TRUE(bytes.empty());
}

// Python reads our record on its own: keys by prf+ over the key id, ICV, CBC plaintext, fields and padding.
TEST_F(ResumeTest, ProviderRecordAgainstPython) {
  if (vt_test::python().empty()) GTEST_SKIP() << "python3 is missing";
  for (size_t ticket_length : {size_t(5), size_t(130), size_t(300)}) {
    Ike2TicketRecord in = sample(kSuites[0], ticket_length);
    Ike2ProviderTicketCipher cipher;
    ASSERT_EQ(cipher.open(in.algs), 0);
    Bytes bytes;
    ASSERT_EQ(ike2_ticket_build(in, cipher, bytes), Ike2TicketBuild::Ok);
    const std::string command =
        vt_test::python() + " " + VT_TICKET_ORACLE + " 'resumption key of this gateway' " + hex_of(bytes);
    std::string out;
    FILE* pipe = popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    char buffer[4096];
    for (size_t n; (n = fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, n);
    pclose(pipe);
    const size_t plain = 49 + 6 + 6 + 34 + ticket_length + (ticket_length >= 128 ? 3 : 2);
    const std::string expected = "5000 2:" + hex_of(in.localId) + " 1:" + hex_of(in.peerId) + " 0:" + hex_of(in.skd) +
                                 " 0:" + hex_of(in.ticket) + " " + std::to_string(ike2_ticket_pad_length(plain, 16)) +
                                 "\n";
    EXPECT_EQ(out, expected);
  }
}

TEST_F(ResumeTest, RecordOfAnSaRestoresTheNextOne) {
  for (const Suite& s : kSuites) {
    SCOPED_TRACE(testing::Message() << std::hex << s.encryption);
    const Bytes ticket(90, 0x7C);
    storeTicket(s, ticket);
    ASSERT_TRUE(std::filesystem::exists(file()));
    Bytes old_skd;
    ASSERT_EQ(added.back()->vuzaro().exportSkd(old_skd), 0);

    Ike2TicketRecord record;
    bool found = false;
    ASSERT_EQ(
        ike2_load_ticket(engine.ticketFolder, IKE_SA_KIND_IPSEC, 0x0A000002, 7, 10, accept_rule_7, record, &found), 0u);
    EXPECT_TRUE(found);
    EXPECT_FALSE(std::filesystem::exists(file()));
    EXPECT_EQ(record.ticket, ticket);
    EXPECT_EQ(record.skd, old_skd);
    EXPECT_GE(record.expiry, 7200u);
    EXPECT_LE(record.expiry, static_cast<uint32_t>(engine.now()) + 7200);

    Ike2Sa* fresh = add(IKE2_CLASS_RESUME);
    ASSERT_EQ(ike2_restore_from_ticket(record, *fresh), 0);
    EXPECT_EQ(fresh->predecessorSpi(), oldSpi);
    EXPECT_EQ(fresh->vuzaro().algs().encryption, s.encryption);
    EXPECT_EQ(fresh->vuzaro().algs().prf, s.prf);
    EXPECT_EQ(fresh->hardExpiry, 90000u);
    EXPECT_EQ(fresh->negotiated().my_auth, 0x00020001u);
    EXPECT_EQ(fresh->negotiated().lifetime_seconds, 0u);
    const IkeIdentity& peer = fresh->identityInPlace(IkeSa::PEER_ID);
    ASSERT_EQ(peer.length, 4u);
    EXPECT_EQ(peer.kind, 3u);
    EXPECT_EQ(Bytes(peer.data, peer.data + 4), (Bytes{10, 0, 0, 2}));
    EXPECT_EQ(fresh->peerIdHash(), ike_id_hash64(peer));
  }
}

TEST_F(ResumeTest, LoadRefusalsAndFinishStates) {
  struct Load {
    const char* name;
    bool enabled;
    Ike2TicketRules rules;
    uint32_t code;
    bool fileLeft;
  };
  const Load loads[] = {
      {"switched off", false, accept_rule_7, IKE2_TICKET_NOT_ACCEPTED, true},
      {"no rule accepts", true, [](const Ike2TicketRecord&) { return std::vector<uint32_t>{}; }, 11, false},
      {"built for another rule", true, [](const Ike2TicketRecord&) { return std::vector<uint32_t>{3}; }, 12, false},
      {"good", true, accept_rule_7, 0, false},
  };
  for (const Load& l : loads) {
    SCOPED_TRACE(l.name);
    std::filesystem::remove(file());
    storeTicket(kSuites[0], Bytes(20, 1));
    ZOZIDUV::server.IKE.RESUMPTION_ENABLED.set(l.enabled);
    Ike2TicketRecord record;
    EXPECT_EQ(ike2_load_ticket(engine.ticketFolder, IKE_SA_KIND_IPSEC, 0x0A000002, 7, 10, l.rules, record), l.code);
    EXPECT_EQ(std::filesystem::exists(file()), l.fileLeft);
    EXPECT_EQ(record.skd.empty(), l.code != 0);
    ZOZIDUV::server.IKE.RESUMPTION_ENABLED.set(true);
  }

  // A lifetime of its own only: nothing is stored.
  Ike2Sa* sa = keyed(kSuites[0]);
  std::filesystem::remove(file());
  TestCreateIkeSa exchange(sa, nullptr);
  const uint8_t lt[] = {0, 0, 1, 0};
  exchange.ticketState = IKE2_N_TICKET_LT_OPAQUE;
  exchange.ticketData = lt;
  exchange.ticketLength = 4;
  EXPECT_EQ(ike2_finish_ticket(exchange, *sa), Ike2TicketFinish::NotStored);
  EXPECT_FALSE(std::filesystem::exists(file()));

  sa->setSaFlags(sa->saFlags() | IKE2_SA_RESUMPTION);
  const std::pair<uint16_t, Ike2TicketFinish> states[] = {
      {0, Ike2TicketFinish::None},
      {IKE2_N_TICKET_NACK, Ike2TicketFinish::Refused},
      {IKE2_N_TICKET_REQUEST, Ike2TicketFinish::StopAsking},
  };
  for (const auto& [state, result] : states) {
    exchange.ticketState = state;
    EXPECT_EQ(ike2_finish_ticket(exchange, *sa), result);
    EXPECT_EQ(exchange.ticketState, 0u);
  }
  // The gateway kept silent on TICKET_REQUEST: this SA does not ask again.
  EXPECT_EQ(sa->saFlags() & IKE2_SA_RESUMPTION, 0u);
}

// The creation attempt toward a gateway that gave a ticket under some rule resumes only for a rule that the policy
// still accepts the ticket for; otherwise it makes no IKE_SESSION_RESUME and the attempt falls back to IKE_SA_INIT.
TEST_F(ResumeTest, AttemptResumesOnlyForARuleThePolicyAccepts) {
  ike2_register_resume_exchange();
  struct Row {
    const char* name;
    std::vector<uint32_t> accepting;
    bool resumes;
  };
  const Row rows[] = {
      {"made for another rule", {3}, false},
      {"no rule accepts it", {}, false},
      {"the attempt's rule accepts it", {3, 7}, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    storeTicket(kSuites[0], Bytes(20, 1));
    ike_doubles::set_rebind_rules(row.accepting);
    auto* sa = static_cast<Ike2Sa*>(ike2_attempt_maker(engine, 7, IKE_SA_KIND_IPSEC)(IkeEndpoint{0x0A000001, 500, 17},
                                                                                     IkeEndpoint{0x0A000002, 500, 17}));
    ASSERT_NE(sa, nullptr);
    added.push_back(sa);
    EXPECT_EQ(sa->creationExchange(), IKE2_CLASS_RESUME);
    EXPECT_FALSE(std::filesystem::exists(file()));
    Ike2Exchange* exchange = Ike2Sa::exchangeMaker(IKE2_CLASS_RESUME)(*sa, &request);
    EXPECT_EQ(exchange != nullptr, row.resumes);
    EXPECT_TRUE(sa->resumptionTicket.empty());
    if (exchange != nullptr) IkeExchange::destroy(exchange);
  }
  ike_doubles::reset();
}

std::string hex_of(const Bytes& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string hex;
  for (uint8_t b : bytes) {
    hex.push_back(digits[b >> 4]);
    hex.push_back(digits[b & 15]);
  }
  return hex;
}

// Hands our request to the scripted gateway; the first line of its output is the answer, the rest what it saw.
// The gateway's lines for our request: its answer, then the nonce, the ticket and the four offers of the default
// settings (the two NAT detection hashes, REDIRECT_SUPPORTED, IKEV2_FRAGMENTATION_SUPPORTED).
constexpr size_t kRequestLines = 7;

std::vector<std::string> gateway(const Bytes& request, const char* mode) {
  const std::string command =
      "echo " + hex_of(request) + " | " + vt_test::python() + " " + VT_RESUME_RESPONDER + " " + mode;
  std::vector<std::string> lines;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return lines;
  char line[8192];
  while (fgets(line, sizeof line, pipe) != nullptr) {
    std::string text(line);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    lines.push_back(text);
  }
  pclose(pipe);
  return lines;
}

Bytes from_hex(const std::string& text) {
  Bytes out;
  for (size_t i = 0; i + 1 < text.size(); i += 2)
    out.push_back(static_cast<uint8_t>(std::stoi(text.substr(i, 2), nullptr, 16)));
  return out;
}

// Feeds the gateway's answer to the SA as the engine does with a received datagram.
void receive(Ike2Sa* sa, const Bytes& answer) {
  Bytes bytes = answer;
  IkeInMessage message(IkeEndpointRecord{0x0A000002, 500, 17, 0}, IkeEndpointRecord{0x0A000001, 500, 17, 0},
                       bytes.data(), static_cast<uint32_t>(bytes.size()));
  message.conditionA |= IKE_MSG_HANDED_OVER;
  run_on(sa, [&](IkeSa* s) { message.execute(s); });
}

TEST_F(ResumeTest, TicketNackFallsBackToIkeSaInit) {
  if (vt_test::python().empty()) GTEST_SKIP() << "python3 is missing";
  ike2_register_resume_exchange();
  Ike2Sa::registerExchange(IKE2_CLASS_INIT, &make_init);
  const Bytes ticket(48, 0xE7);
  storeTicket(kSuites[0], ticket);

  // The gateway selection prepares class 6 first: the record is loaded and its file is gone.
  ASSERT_TRUE(ike2_resume_prepare(engine, IKE_SA_KIND_IPSEC, 0x0A000002, 7, 10, accept_rule_7));
  EXPECT_FALSE(std::filesystem::exists(file()));
  EXPECT_TRUE(ike2_resume_prepared(engine, IKE_SA_KIND_IPSEC, 0x0A000002));
  // The record waits in the engine that loaded it only.
  IkeEngine other;
  EXPECT_FALSE(ike2_resume_prepared(other, IKE_SA_KIND_IPSEC, 0x0A000002));

  Ike2Sa* sa = add(IKE2_CLASS_RESUME);
  run_on(sa, [&](IkeSa*) {
    IkeExchange* exchange = sa->createExchange(&request, IKE2_CLASS_RESUME);
    ASSERT_NE(exchange, nullptr);
    EXPECT_EQ(exchange->wireType(), IKE2_TYPE_SESSION_RESUME);
    sa->startExchange(exchange, &request);
  });
  EXPECT_FALSE(ike2_resume_prepared(engine, IKE_SA_KIND_IPSEC, 0x0A000002));
  ASSERT_EQ(sent.size(), 1u);
  // The new SA runs under the old one's suite.
  EXPECT_EQ(sa->vuzaro().algs().encryption, kSuites[0].encryption);
  EXPECT_EQ(sa->predecessorSpi(), oldSpi);

  const auto seen = gateway(sent[0], "nack");
  ASSERT_EQ(seen.size(), kRequestLines) << (seen.empty() ? "" : seen[0]) << " " << hex_of(sent[0]);
  EXPECT_EQ(seen[1], "nonce 32");
  EXPECT_EQ(seen[2], "ticket " + hex_of(ticket));

  receive(sa, from_hex(seen[0]));
  // The exchange failed with the gateway's refusal; the SA keeps it as its reason.
  EXPECT_EQ(sa->ownWindow.count, 0u);
  EXPECT_EQ(sa->deleteReason() >> 16, IKE_XCHG_PEER_ERROR);

  // The next attempt of the request takes IKE_SA_INIT: class 6 cannot be prepared again.
  Ike2FinishedAttempt finished;
  finished.status = sa->deleteReason();
  finished.creatingClass = IKE2_CLASS_RESUME;
  finished.belowEstablishing = true;
  Ike2GatewayAttempt attempt{500, 4500, 4500, 0};
  Ike2AttemptEndpoint remote{0x0A000002, 500, 17}, local{0x0A000001, 500, 17};
  Ike2AttemptHooks hooks;
  std::vector<uint8_t> prepared;
  hooks.prepare = [&](uint8_t cls, const Ike2AttemptEndpoint& r, const Ike2AttemptEndpoint&) {
    prepared.push_back(cls);
    if (cls == IKE2_CLASS_RESUME)
      return ike2_resume_prepare(engine, IKE_SA_KIND_IPSEC, r.address, 7, 10, accept_rule_7);
    Ike2Sa::ExchangeMaker maker = Ike2Sa::exchangeMaker(cls);
    if (maker == nullptr) return false;
    Ike2Exchange* made = maker(*sa, &request);
    IkeExchange::destroy(made);
    return made != nullptr;
  };
  uint8_t cls = 0;
  EXPECT_TRUE(ike2_process_redirect(&finished, attempt, remote, local, Ike2AttemptSettings{}, hooks, cls));
  EXPECT_EQ(cls, IKE2_CLASS_INIT);
  EXPECT_EQ(g_init_made, 1);
  // A new attempt from the start finds no ticket either.
  prepared.clear();
  EXPECT_TRUE(ike2_process_redirect(nullptr, attempt, remote, local, Ike2AttemptSettings{}, hooks, cls));
  EXPECT_EQ(prepared, (std::vector<uint8_t>{IKE2_CLASS_RESUME, IKE2_CLASS_INIT}));
  EXPECT_EQ(g_init_made, 2);
}

TEST_F(ResumeTest, CookieMakesTheRetriedRequestCarryItFirst) {
  if (vt_test::python().empty()) GTEST_SKIP() << "python3 is missing";
  ike2_register_resume_exchange();
  storeTicket(kSuites[2], Bytes(24, 0x11));
  ASSERT_TRUE(ike2_resume_prepare(engine, IKE_SA_KIND_IPSEC, 0x0A000002, 7, 10, accept_rule_7));
  Ike2Sa* sa = add(IKE2_CLASS_RESUME);
  run_on(sa, [&](IkeSa*) {
    IkeExchange* exchange = sa->createExchange(&request, IKE2_CLASS_RESUME);
    ASSERT_NE(exchange, nullptr);
    sa->startExchange(exchange, &request);
  });
  ASSERT_EQ(sent.size(), 1u);
  const auto first = gateway(sent[0], "cookie");
  ASSERT_EQ(first.size(), kRequestLines);
  receive(sa, from_hex(first[0]));
  ASSERT_EQ(sent.size(), 2u);
  const auto second = gateway(sent[1], "nack");
  ASSERT_EQ(second.size(), kRequestLines + 1);
  EXPECT_EQ(second[1], "cookie " + hex_of(Bytes(16, 0xC0)));
  EXPECT_EQ(second[2], first[1]);
  EXPECT_EQ(second[3], first[2]);
  // The retried request names no responder SPI and carries the same nonce.
  EXPECT_EQ(Bytes(sent[1].begin() + 8, sent[1].begin() + 16), Bytes(8, 0));
  EXPECT_TRUE(std::equal(sent[0].begin() + 28, sent[0].begin() + 28 + 36, sent[1].begin() + 28 + 24));
}

// The gateway accepts the ticket: the new SA is keyed from the old SK_d, which Python computes on its own
// (SKEYSEED = prf(SK_d, "Resumption" | Ni | Nr), SK_d = prf+(SKEYSEED, Ni | Nr | SPIi | SPIr)), and IKE_AUTH
// follows at once.
TEST_F(ResumeTest, AcceptedTicketKeysTheNewSa) {
  if (vt_test::python().empty()) GTEST_SKIP() << "python3 is missing";
  ike2_register_resume_exchange();
  ike2_test::use_sk_cipher();
  storeTicket(kSuites[0], Bytes(40, 0x21));
  Bytes old_skd;
  ASSERT_EQ(added.back()->vuzaro().exportSkd(old_skd), 0);
  ASSERT_TRUE(ike2_resume_prepare(engine, IKE_SA_KIND_IPSEC, 0x0A000002, 7, 10, accept_rule_7));
  Ike2Sa* sa = add(IKE2_CLASS_RESUME);
  run_on(sa, [&](IkeSa*) {
    IkeExchange* exchange = sa->createExchange(&request, IKE2_CLASS_RESUME);
    ASSERT_NE(exchange, nullptr);
    sa->startExchange(exchange, &request);
  });
  ASSERT_EQ(sent.size(), 1u);
  const auto seen = gateway(sent[0], "nonce");
  ASSERT_EQ(seen.size(), kRequestLines);
  // The same answer under responder SPI 0 is refused before its nonce is taken: the genuine one still keys the SA.
  Bytes zeroed = from_hex(seen[0]);
  std::fill(zeroed.begin() + 8, zeroed.begin() + 16, 0);
  receive(sa, zeroed);
  EXPECT_EQ(sent.size(), 1u);
  EXPECT_EQ(sa->peerSpi(), 0u);
  EXPECT_EQ(sa->deleteReason(), 0u);
  receive(sa, from_hex(seen[0]));
  // IKE_AUTH went out with message ID 1, protected with the new keys.
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1][18], IKE2_TYPE_AUTH);
  EXPECT_EQ(sent[1][23], 1);
  EXPECT_EQ(sa->ownWindow.count, 1u);
  EXPECT_EQ(sa->deleteReason(), 0u);
  EXPECT_EQ(sa->peerSpi(), 0x5A5A5A5A5A5A5A5Aull);
  Bytes skd;
  ASSERT_EQ(sa->vuzaro().exportSkd(skd), 0);

  const Bytes ni(sent[0].begin() + 28 + 4, sent[0].begin() + 28 + 36);
  Bytes nr;
  for (uint8_t b = 0x40; b < 0x60; ++b) nr.push_back(b);
  const std::string script =
      "import hmac,hashlib,sys\n"
      "k,ni,nr,si,sr=(bytes.fromhex(a) for a in sys.argv[1:6])\n"
      "seed=hmac.new(k,b'Resumption'+ni+nr,hashlib.sha256).digest()\n"
      "print(hmac.new(seed,ni+nr+si+sr+b'\\x01',hashlib.sha256).hexdigest())\n";
  const std::string command = vt_test::python() + " -c \"" + script + "\" " + hex_of(old_skd) + " " + hex_of(ni) + " " +
                              hex_of(nr) + " " + hex_of(Bytes(sent[0].begin(), sent[0].begin() + 8)) + " " +
                              hex_of(Bytes(8, 0x5A));
  std::string out;
  FILE* pipe = popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  char buffer[256];
  for (size_t n; (n = fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, n);
  pclose(pipe);
  EXPECT_EQ(out, hex_of(skd) + "\n");
}

// After an accepted resumption IKE_AUTH runs with the resumption keys alone (RFC 5723 5.1): the scripted gateway
// checks our AUTH = prf(SK_pi, octets) with keys it derives from the old SK_d, and answers with its own under SK_pr.
// A gateway under the identity of the ticket establishes the SA and hands out the next ticket, which the next
// creation towards it resumes with; one presenting another identity is refused (log 110).
TEST_F(ResumeTest, ResumedSaAuthenticatesWithTheResumptionKeys) {
  if (vt_test::python().empty()) GTEST_SKIP() << "python3 is missing";
  ike2_register_resume_exchange();
  ike2_test::use_sk_cipher();
  ike2_auth_set_ticket_keeper(engine, [](Ike2Exchange& x, Ike2Sa& s) { (void)ike2_finish_ticket(x, s); });
  engine.logLevel = 3;
  engine.log = [this](uint32_t id, const std::string& text) { logged.emplace_back(id, text); };
  const Bytes next_ticket(36, 0x6B);
  for (const char* identity : {"same", "other"}) {
    SCOPED_TRACE(identity);
    const bool same = std::string(identity) == "same";
    sent.clear();
    logged.clear();
    std::filesystem::remove(file());
    storeTicket(kSuites[0], Bytes(40, 0x21));
    Bytes old_skd;
    ASSERT_EQ(added.back()->vuzaro().exportSkd(old_skd), 0);
    ASSERT_TRUE(ike2_resume_prepare(engine, IKE_SA_KIND_IPSEC, 0x0A000002, 7, 10, accept_rule_7));
    Ike2Sa* sa = add(IKE2_CLASS_RESUME);
    IkeSa::Negotiated logging = sa->negotiated();
    logging.log_level = 3;
    sa->setNegotiated(logging);
    run_on(sa, [&](IkeSa*) { sa->startExchange(sa->createExchange(&request, IKE2_CLASS_RESUME), &request); });
    ASSERT_EQ(sent.size(), 1u);
    const auto resumed = gateway(sent[0], "nonce");
    ASSERT_EQ(resumed.size(), kRequestLines);
    receive(sa, from_hex(resumed[0]));
    ASSERT_EQ(sent.size(), 2u);

    const std::string command = "echo " + hex_of(sent[1]) + " | " + vt_test::python() + " " + VT_RESUME_RESPONDER +
                                " auth " + hex_of(old_skd) + " " + hex_of(sent[0]) + " " + resumed[0] + " " + identity +
                                " " + hex_of(next_ticket);
    std::vector<std::string> lines;
    FILE* pipe = popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    char line[8192];
    while (fgets(line, sizeof line, pipe) != nullptr) lines.emplace_back(line, std::strcspn(line, "\n"));
    pclose(pipe);
    ASSERT_GE(lines.size(), 2u) << (lines.empty() ? "" : lines[0]);
    const auto saw = [&lines](const std::string& what) {
      return std::find(lines.begin() + 1, lines.end(), what) != lines.end();
    };
    // Our identity is the ticket's, no certificate is asked for or sent, and a new ticket is asked for.
    EXPECT_TRUE(saw("idi 02000000" + hex_of(Bytes{'r', 'o', 'a', 'd'})));
    EXPECT_TRUE(saw("auth ok"));
    EXPECT_TRUE(saw("notify 16410"));
    EXPECT_FALSE(std::any_of(lines.begin() + 1, lines.end(),
                             [](const std::string& l) { return l == "payload 37" || l == "payload 38"; }));

    receive(sa, from_hex(lines[0]));
    const auto refused =
        std::count_if(logged.begin(), logged.end(), [](const auto& l) { return l.first == IKE2_LOG_NOT_AUTHORISED; });
    if (same) {
      EXPECT_GE(sa->state(), 0xF9);
      EXPECT_EQ(sa->deleteReason(), 0u);
      EXPECT_EQ(refused, 0);
      EXPECT_TRUE(sa->ticketReceived);
      // The gateway's new ticket waits in its file; the next creation towards the gateway resumes with it.
      ASSERT_TRUE(std::filesystem::exists(file()));
      ike_doubles::set_rebind_rules({7});
      auto* next = static_cast<Ike2Sa*>(ike2_attempt_maker(engine, 7, IKE_SA_KIND_IPSEC)(
          IkeEndpoint{0x0A000001, 500, 17}, IkeEndpoint{0x0A000002, 500, 17}));
      ASSERT_NE(next, nullptr);
      added.push_back(next);
      EXPECT_EQ(next->creationExchange(), IKE2_CLASS_RESUME);
      const size_t before = sent.size();
      run_on(next, [&](IkeSa*) {
        IkeExchange* exchange = next->createExchange(&request, IKE2_CLASS_RESUME);
        ASSERT_NE(exchange, nullptr);
        next->startExchange(exchange, &request);
      });
      ASSERT_EQ(sent.size(), before + 1);
      const auto again = gateway(sent.back(), "nack");
      ASSERT_EQ(again.size(), kRequestLines);
      EXPECT_EQ(again[2], "ticket " + hex_of(next_ticket));
      // The resumed SA is the predecessor of the next one.
      EXPECT_EQ(next->predecessorSpi(), sa->localSpi());
      ike_doubles::reset();
    } else {
      EXPECT_LT(sa->state(), 0xF7);
      EXPECT_EQ(refused, 1);
      EXPECT_EQ(sa->deleteReason() >> 16, IKE2_AUTH_STATUS_NOT_AUTHORISED);
      EXPECT_FALSE(std::filesystem::exists(file()));
    }
  }
  engine.log = nullptr;
  ike2_auth_set_ticket_keeper(engine, nullptr);
}

// A resumed SA whose SKEYSEED is missing cannot key IKE_AUTH: the exchange fails as the derivation does.
TEST_F(ResumeTest, ResumedAuthWithoutSkeyseedFails) {
  Ike2Sa* sa = add(IKE2_CLASS_RESUME);
  ASSERT_EQ(sa->vuzaro().openProviders(Ike2VuzaroAlgs{kSuites[0].encryption, kSuites[0].integrity, kSuites[0].prf}), 0);
  TestCreateIkeSa previous(sa, nullptr);
  previous.nonces().assign(64, 0x4E);
  Ike2AuthHandOver handOver;
  handOver.resumed = true;
  handOver.initiatorNonceLength = 32;
  auto* auth = new Ike2ExchangeAUTH(previous, std::move(handOver));
  EXPECT_EQ(auth->status(), ike_xchg_status(IKE2_AUTH_STATUS_CRYPTO));
  EXPECT_EQ(auth->statusDetail(), IKE2_AUTH_DETAIL_RESUMED_KEYS);
  EXPECT_FALSE(auth->hasKeys());
  IkeExchange::destroy(auth);
}

TEST_F(ResumeTest, ReceivedResumeRequestIsRefused) {
  ike2_register_resume_exchange();
  Ike2Sa* sa = add(IKE2_CLASS_RESUME);
  EXPECT_EQ(Ike2Sa::exchangeMaker(IKE2_CLASS_RESUME)(*sa, nullptr), nullptr);
  // Without a prepared record there is no resumption either.
  EXPECT_EQ(Ike2Sa::exchangeMaker(IKE2_CLASS_RESUME)(*sa, &request), nullptr);
}

}  // namespace

namespace {

// The notify types of a message's payload chain, in order (0 for a payload of another type).
std::vector<uint16_t> notify_types(const Bytes& m) {
  std::vector<uint16_t> types;
  uint32_t next = m[16], at = 28;
  while (next != 0 && at + 8 <= m.size()) {
    const uint32_t length = static_cast<uint32_t>(m[at + 2]) << 8 | m[at + 3];
    if (length < 4) break;
    types.push_back(next == IKE2_PAYLOAD_NOTIFY ? static_cast<uint16_t>(m[at + 6] << 8 | m[at + 7]) : 0);
    next = m[at];
    at += length;
  }
  return types;
}

}  // namespace

// The request offers what IKE_SA_INIT offers under the same settings: the NAT detection hashes (the source one over
// our address and port, with a zero responder SPI), REDIRECT_SUPPORTED and fragmentation; with the settings off it
// carries the nonce and the ticket alone.
TEST_F(ResumeTest, RequestOffersNatDetectionRedirectAndFragmentation) {
  ike2_register_resume_exchange();
  for (const bool on : {true, false}) {
    SCOPED_TRACE(on ? "on" : "off");
    ZOZIDUV::server.IKE.NATT_POLICY.set(on ? 1 : 0);
    ZOZIDUV::server.IKE.REDIRECT_POLICY.set(on ? 2 : 0);
    ZOZIDUV::server.IKE.IKE2_FRAGMENTATION.set(on ? 1 : 0);
    sent.clear();
    std::filesystem::remove(file());
    storeTicket(kSuites[0], Bytes(48, 0xE7));
    ASSERT_TRUE(ike2_resume_prepare(engine, IKE_SA_KIND_IPSEC, 0x0A000002, 7, 10, accept_rule_7));
    Ike2Sa* sa = add(IKE2_CLASS_RESUME);
    run_on(sa, [&](IkeSa*) { sa->startExchange(sa->createExchange(&request, IKE2_CLASS_RESUME), &request); });
    ASSERT_EQ(sent.size(), 1u);
    const std::vector<uint16_t> types = notify_types(sent[0]);
    if (!on) {
      EXPECT_EQ(types, (std::vector<uint16_t>{0, IKE2_N_TICKET_OPAQUE}));
      continue;
    }
    EXPECT_EQ(types, (std::vector<uint16_t>{0, IKE2_N_TICKET_OPAQUE, IKE2_N_NAT_DETECTION_SOURCE_IP,
                                            IKE2_N_NAT_DETECTION_DESTINATION_IP, IKE2_N_REDIRECT_SUPPORTED,
                                            IKE2_N_IKEV2_FRAGMENTATION_SUPPORTED}));
    const auto source = ike2_nat_detection_hash(sa->localSpi(), 0, 0x0A000001, 500);
    EXPECT_TRUE(contains(sent[0], Bytes(source.begin(), source.end())));
  }
}

// The gateway answers with NAT detection hashes that cannot match (a NAT in between) and with fragmentation: as
// after IKE_SA_INIT the SA knows both sides are behind a NAT, takes fragmentation as a feature and sends IKE_AUTH
// from and to the NAT-T port.
TEST_F(ResumeTest, ResponseSettlesNatAndFragmentationBeforeAuth) {
  ike2_register_resume_exchange();
  ike2_test::use_sk_cipher();
  storeTicket(kSuites[0], Bytes(40, 0x21));
  ASSERT_TRUE(ike2_resume_prepare(engine, IKE_SA_KIND_IPSEC, 0x0A000002, 7, 10, accept_rule_7));
  Ike2Sa* sa = add(IKE2_CLASS_RESUME);
  run_on(sa, [&](IkeSa*) { sa->startExchange(sa->createExchange(&request, IKE2_CLASS_RESUME), &request); });
  ASSERT_EQ(sent.size(), 1u);
  // HDR, N(NAT_DETECTION_SOURCE_IP), N(NAT_DETECTION_DESTINATION_IP), N(IKEV2_FRAGMENTATION_SUPPORTED), Nr
  Bytes r(sent[0].begin(), sent[0].begin() + 8);
  r.insert(r.end(), 8, 0x5A);
  r.insert(r.end(), {IKE2_PAYLOAD_NOTIFY, 0x20, IKE2_TYPE_SESSION_RESUME, 0x20, 0, 0, 0, 0, 0, 0, 0, 0});
  const auto notify = [&r](uint8_t next, uint16_t type, size_t data) {
    r.insert(r.end(), {next, 0, 0, static_cast<uint8_t>(8 + data), 0, 0, static_cast<uint8_t>(type >> 8),
                       static_cast<uint8_t>(type)});
    r.insert(r.end(), data, 0x77);
  };
  notify(IKE2_PAYLOAD_NOTIFY, IKE2_N_NAT_DETECTION_SOURCE_IP, 20);
  notify(IKE2_PAYLOAD_NOTIFY, IKE2_N_NAT_DETECTION_DESTINATION_IP, 20);
  notify(IKE2_PAYLOAD_NONCE, IKE2_N_IKEV2_FRAGMENTATION_SUPPORTED, 0);
  r.insert(r.end(), {0, 0, 0, 36});
  for (uint8_t b = 0x40; b < 0x60; ++b) r.push_back(b);
  wire::store_be32(&r[24], static_cast<uint32_t>(r.size()));
  receive(sa, r);
  // IKE_AUTH, from the NAT-T port behind the non-ESP marker.
  ASSERT_EQ(sent.size(), 2u);
  ASSERT_GT(sent[1].size(), 4u + 28u);
  EXPECT_EQ(Bytes(sent[1].begin(), sent[1].begin() + 4), Bytes(4, 0));
  EXPECT_EQ(sent[1][4 + 18], IKE2_TYPE_AUTH);
  EXPECT_EQ(sa->natState(), 0x40 | 0x80 | 2);
  EXPECT_NE(sa->saFlags() & IKE2_SA_FRAGMENTATION, 0u);
  EXPECT_EQ(sa->localEndpoint().port, ike_receive_natt_port());
  EXPECT_EQ(sa->peerEndpoint().port, 4500);
}
