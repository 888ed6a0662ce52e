// Resumption ticket records: build and load with every load code, the two-byte field form, padding, one use of a
// file, and the ticket notifications.
#include <ikev2/ike2_tickets.h>

#include <ike/tickets.h>
#include <optstore/groups.h>
#include <optstore/listener.h>

#include <gtest/gtest.h>
#include <vt_test/depth.h>

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstring>
#include <filesystem>
#include <random>
#include <unistd.h>

namespace {

// A record cipher for the tests: AES-128-CBC (block 16) or AES-128-CTR (block 1) with HMAC-SHA-256-128, keyed by
// prf+ of a fixed resumption key over the key id.
class TestCipher : public Ike2TicketCipher {
public:
  enum Fault { None, NoResumptionKey, NoKeys, DecryptError };
  TestCipher(bool blocks, Fault fault = None) : blocks_(blocks), fault_(fault) {}
  uint32_t ivLength() const override { return 16; }
  uint32_t icvLength() const override { return 16; }
  uint32_t blockSize() const override { return blocks_ ? 16 : 1; }
  uint32_t deriveKeys(const std::array<uint8_t, 8>& id, bool) override {
    if (fault_ == NoResumptionKey) return IKE2_TICKET_NO_RESUMPTION_KEY;
    if (fault_ == NoKeys) return IKE2_TICKET_NO_KEYS;
    static const uint8_t key[] = "resumption key of the tests";
    uint8_t t[64];
    uint8_t in[8 + 1];
    std::memcpy(in, id.data(), 8);
    in[8] = 1;
    unsigned n = 0;
    HMAC(EVP_sha256(), key, sizeof key, in, sizeof in, t, &n);
    std::vector<uint8_t> in2(t, t + 32);
    in2.insert(in2.end(), id.begin(), id.end());
    in2.push_back(2);
    HMAC(EVP_sha256(), key, sizeof key, in2.data(), in2.size(), t + 32, &n);
    std::memcpy(integ_, t, 32);
    std::memcpy(enc_, t + 32, 16);
    return 0;
  }
  int32_t protect(uint8_t* r, uint32_t iv_offset, uint32_t length) override {
    for (uint32_t i = 0; i < 16; ++i) r[iv_offset + i] = static_cast<uint8_t>(i * 7 + length);
    if (!crypt(r + iv_offset, r + iv_offset + 16, length - iv_offset - 16, true)) return 0x1234;
    mac(r, length, r + length);
    return 0;
  }
  int32_t unprotect(uint8_t* r, uint32_t iv_offset, uint32_t length) override {
    uint8_t m[16];
    mac(r, length, m);
    if (std::memcmp(m, r + length, 16) != 0) return -1;
    if (fault_ == DecryptError) return 0x77;
    return crypt(r + iv_offset, r + iv_offset + 16, length - iv_offset - 16, false) ? 0 : 0x55;
  }

private:
  void mac(const uint8_t* r, uint32_t length, uint8_t out[16]) {
    uint8_t full[32];
    unsigned n = 0;
    HMAC(EVP_sha256(), integ_, 32, r, length, full, &n);
    std::memcpy(out, full, 16);
  }
  bool crypt(const uint8_t* iv, uint8_t* data, uint32_t length, bool enc) {
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    int out = 0, fin = 0;
    bool ok = EVP_CipherInit_ex(ctx, blocks_ ? EVP_aes_128_cbc() : EVP_aes_128_ctr(), nullptr, enc_, iv, enc) == 1 &&
              EVP_CIPHER_CTX_set_padding(ctx, 0) == 1 &&
              EVP_CipherUpdate(ctx, data, &out, data, static_cast<int>(length)) == 1 &&
              EVP_CipherFinal_ex(ctx, data + out, &fin) == 1 && static_cast<uint32_t>(out + fin) == length;
    EVP_CIPHER_CTX_free(ctx);
    return ok;
  }
  bool blocks_;
  Fault fault_;
  uint8_t integ_[32] = {};
  uint8_t enc_[16] = {};
};

Ike2TicketCipherFactory factory(bool blocks, TestCipher::Fault fault = TestCipher::None) {
  return [blocks, fault](const Ike2TicketAlgs&) { return std::make_unique<TestCipher>(blocks, fault); };
}

Ike2TicketRecord sample(size_t ticket_length = 40) {
  Ike2TicketRecord r;
  r.expiry = 5000;
  r.algs = {12, 12, 12, 5};
  r.keyId = {1, 2, 3, 4, 5, 6, 7, 8};
  r.created = 1000;
  r.keyExchange = 31;
  r.additional = {0, 1, 2, 3, 4, 5, 6};
  r.roleWords = {0x01020304, 0xA0B0C0D0};
  r.saExpiry = 90000;
  r.localIdType = 2;
  r.localId = {'c', 'l', 'i', 'e', 'n', 't'};
  r.peerIdType = 1;
  r.peerId = {10, 0, 0, 1};
  r.skd.assign(32, 0x5D);
  r.ticket.resize(ticket_length);
  for (size_t i = 0; i < ticket_length; ++i) r.ticket[i] = static_cast<uint8_t>(i);
  return r;
}

void expect_same(const Ike2TicketRecord& a, const Ike2TicketRecord& b) {
  EXPECT_EQ(a.expiry, b.expiry);
  EXPECT_EQ(a.algs.provider, b.algs.provider);
  EXPECT_EQ(a.algs.encryption, b.algs.encryption);
  EXPECT_EQ(a.algs.integrity, b.algs.integrity);
  EXPECT_EQ(a.algs.prf, b.algs.prf);
  EXPECT_EQ(a.keyId, b.keyId);
  EXPECT_EQ(a.created, b.created);
  EXPECT_EQ(a.keyExchange, b.keyExchange);
  EXPECT_EQ(a.additional, b.additional);
  EXPECT_EQ(a.roleWords, b.roleWords);
  EXPECT_EQ(a.saExpiry, b.saExpiry);
  EXPECT_EQ(a.localIdType, b.localIdType);
  EXPECT_EQ(a.localId, b.localId);
  EXPECT_EQ(a.peerIdType, b.peerIdType);
  EXPECT_EQ(a.peerId, b.peerId);
  EXPECT_EQ(a.skd, b.skd);
  EXPECT_EQ(a.ticket, b.ticket);
}

TEST(Ike2Tickets, FieldForms) {
  struct Case {
    uint32_t type;
    size_t length;
    std::vector<uint8_t> head;
  };
  const Case cases[] = {
      {0, 0, {0x00, 0x00}},
      {2, 127, {0x7F, 0x02}},
      {0, 128, {0x80, 0x80, 0x00}},
      {200, 300, {0x81, 0x2C, 0x80, 0xC8}},
      {1, 0x7FFF, {0xFF, 0xFF, 0x01}},
  };
  for (const auto& c : cases) {
    std::vector<uint8_t> data(c.length, 0xEE), out;
    ASSERT_TRUE(ike2_ticket_put_field(out, c.type, data.data(), data.size()));
    ASSERT_EQ(out.size(), c.head.size() + c.length);
    EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.begin() + static_cast<long>(c.head.size())), c.head);
    size_t pos = 0;
    uint32_t type = 0;
    const uint8_t* field = nullptr;
    size_t length = 0;
    ASSERT_TRUE(ike2_ticket_get_field(out.data(), out.size(), pos, type, field, length));
    EXPECT_EQ(type, c.type);
    EXPECT_EQ(length, c.length);
    EXPECT_EQ(pos, out.size());
    pos = 0;
    EXPECT_FALSE(ike2_ticket_get_field(out.data(), out.size() - 1, pos, type, field, length));
  }
  std::vector<uint8_t> out, big(0x8000);
  EXPECT_FALSE(ike2_ticket_put_field(out, 0, big.data(), big.size()));
}

TEST(Ike2Tickets, PaddingTable) {
  const uint32_t cases[][3] = {{49, 16, 14}, {63, 16, 0}, {64, 16, 15}, {100, 8, 3}, {49, 1, 0}, {1000, 1, 0}};
  for (const auto& c : cases) EXPECT_EQ(ike2_ticket_pad_length(c[0], c[1]), c[2]) << c[0] << "/" << c[1];
}

TEST(Ike2Tickets, BuildAndLoad) {
  for (bool blocks : {true, false}) {
    for (size_t ticket_length : {size_t(5), size_t(127), size_t(128), size_t(1000)}) {
      SCOPED_TRACE(testing::Message() << "blocks " << blocks << " ticket " << ticket_length);
      Ike2TicketRecord in = sample(ticket_length);
      TestCipher cipher(blocks);
      std::vector<uint8_t> bytes;
      ASSERT_EQ(ike2_ticket_build(in, cipher, bytes), Ike2TicketBuild::Ok);
      EXPECT_EQ(bytes[0], 1);
      EXPECT_EQ(bytes[1], 2);
      EXPECT_EQ(bytes[22], 1);
      EXPECT_EQ(bytes[29], 8);
      size_t body = bytes.size() - 30 - 16 - 16;
      if (blocks) {
        EXPECT_EQ(body % 16, 0u);
      } else {
        // Block size 1: the padding is the single pad-length byte 0.
        size_t fields = 49 + (2 + 6) + (2 + 4) + (2 + 32) + ticket_length + (ticket_length >= 128 ? 3 : 2);
        EXPECT_EQ(body, fields + 1);
      }
      Ike2TicketRecord out;
      ASSERT_EQ(ike2_ticket_parse(bytes, 4000, factory(blocks), out), 0u);
      expect_same(in, out);
      if (!blocks) {
        EXPECT_EQ(bytes[bytes.size() - 17], 0);
      }
    }
  }
}

// Decrypts, lets `edit` change the plaintext and protects it again.
std::vector<uint8_t> reseal(std::vector<uint8_t> bytes, const std::function<void(std::vector<uint8_t>&)>& edit) {
  TestCipher c(true);
  c.deriveKeys({1, 2, 3, 4, 5, 6, 7, 8}, false);
  uint32_t length = static_cast<uint32_t>(bytes.size() - 16);
  EXPECT_EQ(c.unprotect(bytes.data(), 30, length), 0);
  edit(bytes);
  length = static_cast<uint32_t>(bytes.size() - 16);
  EXPECT_EQ(c.protect(bytes.data(), 30, length), 0);
  return bytes;
}

TEST(Ike2Tickets, LoadCodeTable) {
  TestCipher cipher(true);
  std::vector<uint8_t> good;
  ASSERT_EQ(ike2_ticket_build(sample(), cipher, good), Ike2TicketBuild::Ok);
  auto with = [&](const std::function<void(std::vector<uint8_t>&)>& f) {
    std::vector<uint8_t> b = good;
    f(b);
    return b;
  };
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    Ike2TicketCipherFactory open;
    uint32_t now;
    uint32_t code;
  };
  const Case cases[] = {
      {"good", good, factory(true), 4000, 0},
      {"expiry now", good, factory(true), 5000, 0},
      {"expired", good, factory(true), 5001, 1},
      {"shorter than the header", with([](auto& b) { b.resize(29); }), factory(true), 0, 2},
      {"shorter than 80 plus the IV", with([](auto& b) { b.resize(95); }), factory(true), 0, 2},
      {"record version", with([](auto& b) { b[0] = 2; }), factory(true), 0, 3},
      {"IKE version", with([](auto& b) { b[1] = 1; }), factory(true), 0, 4},
      {"pad length past the fixed part", reseal(good, [](auto& b) { b[b.size() - 17] = 200; }), factory(true), 0, 5},
      {"field past the plaintext", reseal(good, [](auto& b) { b[30 + 16 + 49] = 0x7F; }), factory(true), 0, 5},
      {"header changed", with([](auto& b) { b[25] ^= 1; }), factory(true), 0, 6},
      {"ICV changed", with([](auto& b) { b.back() ^= 1; }), factory(true), 0, 6},
      {"no resumption key", good, factory(true, TestCipher::NoResumptionKey), 0, 7},
      {"no keys", good, factory(true, TestCipher::NoKeys), 0, 8},
      {"decryption error", good, factory(true, TestCipher::DecryptError), 0, 9},
      {"provider", good, [](const Ike2TicketAlgs&) { return std::unique_ptr<Ike2TicketCipher>(); }, 0, 10},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> b = c.bytes;
    Ike2TicketRecord out;
    EXPECT_EQ(ike2_ticket_parse(b, c.now, c.open, out), c.code);
    EXPECT_STRNE(ike2_ticket_load_text(c.code), c.code ? "" : "x");
    if (c.code != 0) {
      EXPECT_TRUE(out.skd.empty());
    }
  }
  EXPECT_EQ(ike2_ticket_check_rules({}, 3), 11u);
  EXPECT_EQ(ike2_ticket_check_rules({1, 2}, 3), 12u);
  EXPECT_EQ(ike2_ticket_check_rules({1, 3}, 3), 0u);
  EXPECT_STREQ(ike2_ticket_load_text(11), "Invalid Ticket");
  EXPECT_STREQ(ike2_ticket_load_text(12), "Invalid ticket");
  EXPECT_STREQ(ike2_ticket_load_text(6), "ICV check failed for Ticket");
}

TEST(Ike2Tickets, BuildFailures) {
  std::vector<uint8_t> out;
  std::string reason;
  Ike2TicketRecord no_skd = sample();
  no_skd.skd.clear();
  TestCipher plain(true);
  EXPECT_EQ(ike2_ticket_build(no_skd, plain, out, &reason), Ike2TicketBuild::NoSkd);
  EXPECT_EQ(reason, "Cannot get SKd");
  TestCipher no_key(true, TestCipher::NoResumptionKey);
  EXPECT_EQ(ike2_ticket_build(sample(), no_key, out, &reason), Ike2TicketBuild::NoResumptionKey);
  EXPECT_EQ(reason, "Cannot open Resumption Key");
  TestCipher no_keys(true, TestCipher::NoKeys);
  EXPECT_EQ(ike2_ticket_build(sample(), no_keys, out, &reason), Ike2TicketBuild::NoKeys);
  EXPECT_EQ(reason, "Cannot compute Ticket Keys");
  EXPECT_TRUE(out.empty());
}

class TicketFiles : public testing::Test {
protected:
  void SetUp() override {
    char path[] = "/tmp/vt_tickets_XXXXXX";
    ASSERT_NE(mkdtemp(path), nullptr);
    dir_ = path;
    files_.set(dir_ + "/");
    enabled_ = ZOZIDUV::server.IKE.RESUMPTION_ENABLED.get();
  }
  void TearDown() override {
    ZOZIDUV::server.IKE.RESUMPTION_ENABLED.set(enabled_);
    std::filesystem::remove_all(dir_);
  }
  IkeTicketFolder files_;
  std::string dir_;
  bool enabled_ = true;
};

TEST_F(TicketFiles, OneUseAndSetting) {
  const uint32_t peer = 0x0A000001;
  TestCipher cipher(true);
  std::vector<uint8_t> bytes;
  ASSERT_EQ(ike2_ticket_build(sample(), cipher, bytes), Ike2TicketBuild::Ok);
  ASSERT_TRUE(ike2_ticket_store(files_, peer, 3, bytes));
  const std::string file = dir_ + "/" + ike_ticket_file_name(peer, 3);
  ASSERT_TRUE(std::filesystem::exists(file));
  EXPECT_EQ(std::filesystem::status(file).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

  Ike2TicketRecord out;
  bool found = true;
  ZOZIDUV::server.IKE.RESUMPTION_ENABLED.set(false);
  EXPECT_NE(ike2_ticket_take(files_, peer, 3, 4000, factory(true), out, &found), 0u);
  EXPECT_FALSE(found);
  EXPECT_TRUE(std::filesystem::exists(file));

  ZOZIDUV::server.IKE.RESUMPTION_ENABLED.set(true);
  EXPECT_EQ(ike2_ticket_take(files_, peer, 3, 4000, factory(true), out, &found), 0u);
  EXPECT_TRUE(found);
  expect_same(sample(), out);
  EXPECT_FALSE(std::filesystem::exists(file));
  EXPECT_NE(ike2_ticket_take(files_, peer, 3, 4000, factory(true), out, &found), 0u);
  EXPECT_FALSE(found);

  // An expired record is refused, and it was used up by reading it.
  ASSERT_TRUE(ike2_ticket_store(files_, peer, 3, bytes));
  EXPECT_EQ(ike2_ticket_take(files_, peer, 3, 6000, factory(true), out, &found), 1u);
  EXPECT_TRUE(found);
  EXPECT_FALSE(std::filesystem::exists(file));
}

std::vector<uint8_t> notify(uint16_t type, size_t data) {
  std::vector<uint8_t> p = {0, 0, 0, 0, 0, 0, static_cast<uint8_t>(type >> 8), static_cast<uint8_t>(type)};
  p.resize(8 + data, 0x42);
  p[2] = static_cast<uint8_t>(p.size() >> 8);
  p[3] = static_cast<uint8_t>(p.size());
  return p;
}

TEST(Ike2Tickets, NotifyTable) {
  struct Case {
    const char* name;
    uint16_t handler;
    uint16_t type;
    size_t data;
    bool asked;
    bool result;
    uint16_t state;
    uint32_t error;
  };
  const uint16_t LT = IKE2_N_TICKET_LT_OPAQUE, ACK = IKE2_N_TICKET_ACK, NACK = IKE2_N_TICKET_NACK,
                 REQ = IKE2_N_TICKET_REQUEST;
  const Case cases[] = {
      {"ticket", LT, LT, 20, true, true, LT, 0},
      {"lifetime only", LT, LT, 4, true, true, REQ, 0x900010},
      {"not asked", LT, LT, 20, false, false, REQ, 0},
      {"other handler", ACK, LT, 20, true, false, REQ, 0},
      {"ack", ACK, ACK, 0, true, true, ACK, 0},
      {"nack", NACK, NACK, 0, true, true, NACK, 0},
      {"nack with data", NACK, NACK, 2, true, true, REQ, 0x900010},
      {"request in an informational", REQ, REQ, 0, true, false, REQ, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = notify(c.type, c.data);
    Ike2TicketExchangeState state;
    state.asked = c.asked;
    state.state = REQ;
    uint32_t error = 0;
    EXPECT_EQ(ike2_take_ticket_notify(c.handler, true, p.data(), p.size(), state, error), c.result);
    EXPECT_EQ(state.state, c.state);
    EXPECT_EQ(error, c.error);
    if (c.state == LT) {
      EXPECT_EQ(state.ticket, p.data() + 8);
      EXPECT_EQ(state.ticketLength, c.data);
    }
  }
}

TEST(Ike2Tickets, RandomRecords) {
  std::mt19937 rng(5723);
  TestCipher cipher(true);
  std::vector<uint8_t> good;
  ASSERT_EQ(ike2_ticket_build(sample(), cipher, good), Ike2TicketBuild::Ok);
  for (size_t i = 0; i < vt_test::cases(5000); ++i) {
    std::vector<uint8_t> b = good;
    if (rng() % 2) b.resize(rng() % (b.size() + 1));
    for (int k = rng() % 4; k > 0 && !b.empty(); --k) b[rng() % b.size()] = static_cast<uint8_t>(rng());
    // Unsealed edits of the plaintext reach the parser too.
    std::vector<uint8_t> r = b.size() == good.size() && rng() % 2
                                 ? reseal(good,
                                          [&](auto& x) {
                                            for (int k = 0; k < 3; ++k)
                                              x[46 + rng() % (x.size() - 62)] = static_cast<uint8_t>(rng());
                                          })
                                 : b;
    Ike2TicketRecord out;
    uint32_t code = ike2_ticket_parse(r, 0, factory(true), out);
    ASSERT_LE(code, 10u);
  }
}

}  // namespace
