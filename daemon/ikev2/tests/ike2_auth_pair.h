// Two of our SAs, one per role, keyed from one SKEYSEED, with IKE_AUTH exchanges over a made-up IKE_SA_INIT's
// hand-over: the fixture of the IKE_AUTH tests.
#pragma once

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "cm_services_table.h"
#include "ike/crypto_adapter.h"
#include "ike/ike_engine.h"
#include "ike2_test_support.h"
#include "ikev2/ike2_exchange_auth.h"
#include "ikev2/ike2_sa.h"
#include "optstore/groups.h"
#include "optstore/listener.h"

namespace ike2_auth_test {

using namespace ike2_test;
using Bytes = std::vector<uint8_t>;

inline constexpr IkeAlgId kPrf = 0x07005000;  // HMAC-SHA-256

// Asks twice: the first call, without a buffer, only yields the length, and the second fills a
// blob of that size. The first 24 bytes of the blob are dropped and the rest is returned as the
// raw key, so a 56-byte blob gives 32 key bytes; a blob of 24 bytes or fewer gives an empty
// result.
inline Bytes key_bytes(uint64_t key) {
  uint32_t length = 0;
  EXPECT_EQ(ike_zp_export_keyblob(key, nullptr, &length), 0);
  Bytes blob(length);
  EXPECT_EQ(ike_zp_export_keyblob(key, blob.data(), &length), 0);
  return blob.size() > 24 ? Bytes(blob.begin() + 24, blob.end()) : Bytes{};
}

inline Bytes hmac(const Bytes& key, const Bytes& data) {
  unsigned int length = 0;
  // Sized for the largest digest OpenSSL has, then cut to the length HMAC reports, which is 32
  // bytes for SHA-256.
  Bytes out(EVP_MAX_MD_SIZE);
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), data.data(), data.size(), out.data(), &length);
  out.resize(length);
  return out;
}

inline Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

inline Bytes text_bytes(const std::string& s) { return Bytes(s.begin(), s.end()); }

struct Identity {
  Identity(uint16_t kind, const std::string& bytes) {
    ike_id_init(id);
    ike_id_assign(id, kind, reinterpret_cast<const uint8_t*>(bytes.data()), static_cast<uint16_t>(bytes.size()));
  }
  ~Identity() { ike_id_free(id); }
  IkeIdentity id;
};

// Two SAs of one engine, one per role, with the keys of one IKE SA derived from the same SKEYSEED; the hand-overs
// carry the messages and nonces of a made-up IKE_SA_INIT.
class Ike2AuthPair : public ::testing::Test {
protected:
  void SetUp() override {
    quiet_engine(engine);
    // Set after quiet_engine() so that these two settings are the ones that stand; lines() reads
    // what the callback collects.
    engine.logLevel = 3;
    engine.log = [this](uint32_t id, const std::string& text) { logged.emplace_back(id, text); };
    ZOZIDUV::server.IKE.EXCHANGE_TIMEOUT.set(60);
    nonces.resize(64);
    // The initiator's nonce is bytes 0 to 31 and the responder's 32 to 63. As 7 is odd, i * 7 + 1
    // gives 64 different bytes modulo 256 (the halves start with 1 and 225), so mixing up the two
    // nonces changes the AUTH value.
    for (size_t i = 0; i < nonces.size(); ++i) nonces[i] = static_cast<uint8_t>(i * 7 + 1);
    request = text_bytes("IKE_SA_INIT request as it went out");
    response = text_bytes("IKE_SA_INIT response as it came back");
    CM::SetPresharedKey("office", "correct horse battery staple");
    CM::SetPresharedKey("ppk-one", "a post-quantum preshared key of some length");
    for (int side = 0; side < 2; ++side) {
      IkeSaSetup setup = initiator_setup();
      if (side == 1) setup.flags = 0x07;
      sa[side] = static_cast<Ike2Sa*>(ike_engine_add_sa(engine, new Ike2Sa(setup, &engine), setup.peer, nullptr));
      sa[side]->setState(0x10);
      Ike2VuzaroAlgs algs;
      algs.encryption = 0x02002F10;
      algs.integrity = 0x67005000;
      algs.prf = kPrf;
      Ike2Vuzaro& keys = sa[side]->vuzaro();
      ASSERT_EQ(keys.openProviders(algs), 0);
      const Bytes gir(256, 0x5A);
      uint64_t secret = 0;
      // Both sides open the same 256 bytes as their shared secret and use the same nonces, which
      // is what makes their SKEYSEEDs equal.
      ASSERT_EQ(ike_zp_open_key_bytes(0, kPrf, IKE2_CTX_PRF, 0, gir.data(), 256, &secret), 0);
      const Ike2Nonces n{nonces.data(), 64, 32};
      uint64_t skeyseed = 0;
      ASSERT_EQ(keys.computeSkeyseed(secret, n, &skeyseed), 0);
      Ike2IkeKeyInput input;
      input.responder = side == 1;
      // The SPIs mirror each other: one side's local SPI is the other's remote one. Together with
      // the role they must describe one IKE SA, or the two sides would derive different keys.
      input.localSpi = side == 0 ? 0x1111111111111111ull : 0x2222222222222222ull;
      input.remoteSpi = side == 0 ? 0x2222222222222222ull : 0x1111111111111111ull;
      ASSERT_EQ(keys.deriveIkeKeys(skeyseed, input, n, &skp[side]), 0);
      ike_zp_close(&skeyseed);
      ike_zp_close(&secret);
    }
    // Exported now because start() gives the handles away; expected_auth() needs the raw bytes
    // later.
    skPi = key_bytes(skp[0][0]);
    skPr = key_bytes(skp[0][1]);
    ASSERT_EQ(skPi, key_bytes(skp[1][0]));
  }
  void TearDown() override {
    for (auto* x : {initiator, responder}) IkeExchange::destroy(x);
    for (Ike2Sa* s : sa) {
      s->markDying(0);
      ike_engine_put_sa(engine, s);
    }
    // Slots emptied by start() hold 0 by now; a test that never called it still has its handles
    // here.
    for (auto& side : skp)
      for (uint64_t& k : side) ike_zp_close(&k);
    CM::ClearPresharedKeys();
  }
  // Both exchanges with their hand-overs (each side its own copies of SK_pi and SK_pr).
  void start() {
    initiator = new Ike2ExchangeAUTH(sa[0], &IkeRequestCheckLiveness::instance());
    responder = new Ike2ExchangeAUTH(sa[1], nullptr);
    for (int side = 0; side < 2; ++side) {
      Ike2AuthHandOver h;
      h.request = request;
      h.response = response;
      h.nonces = nonces;
      h.initiatorNonceLength = 32;
      // The exchange leaves 0 in the fixture's slot, so TearDown() does not close a handle that
      // has passed to the hand-over.
      h.skPi = std::exchange(skp[side][0], 0);
      h.skPr = std::exchange(skp[side][1], 0);
      ASSERT_TRUE((side == 0 ? initiator : responder)->takeHandOver(h));
      EXPECT_EQ(h.skPi, 0u);
    }
  }
  // Identities both ways: IDi goes to the responder, IDr to the initiator.
  void identities() {
    // Needs start() first, and has to run before expected_auth(), which reads the ID bodies set
    // here.
    Bytes idi, idr;
    ASSERT_TRUE(initiator->setOwnIdentity(client.id, idi));
    ASSERT_TRUE(responder->takePeerIdentity(ReceivedMessage().get(), idi.data(), static_cast<uint32_t>(idi.size())));
    ASSERT_TRUE(responder->setOwnIdentity(gateway.id, idr));
    ASSERT_TRUE(initiator->takePeerIdentity(ReceivedMessage().get(), idr.data(), static_cast<uint32_t>(idr.size())));
  }
  // The AUTH value that RFC 7296 gives for the side, computed here with OpenSSL.
  Bytes expected_auth(bool from_initiator, const std::string& secret, const Bytes& sk_p) {
    // Each side signs its own IKE_SA_INIT message, the other side's nonce and the MAC of its own
    // ID body. The caller therefore passes skPi for the initiator and skPr for the responder.
    const Bytes body = from_initiator ? initiator->ownIdBody() : responder->ownIdBody();
    const Bytes maced = hmac(sk_p, body);
    const Bytes octets = from_initiator ? cat({request, Bytes(nonces.begin() + 32, nonces.end()), maced})
                                        : cat({response, Bytes(nonces.begin(), nonces.begin() + 32), maced});
    // The inner HMAC turns the preshared key into the MAC key; the pad text goes in without a
    // terminating zero.
    return hmac(hmac(text_bytes(secret), text_bytes("Key Pad for IKEv2")), octets);
  }
  std::vector<std::string> lines(uint32_t id) const {
    std::vector<std::string> out;
    for (const auto& [n, text] : logged)
      if (n == id) out.push_back(text);
    return out;
  }

  IkeEngine engine;
  std::vector<std::pair<uint32_t, std::string>> logged;
  Ike2Sa* sa[2] = {};
  // Indexed by side (0 initiator, 1 responder), then by key: 0 is SK_pi, 1 is SK_pr.
  uint64_t skp[2][2] = {};
  Bytes skPi, skPr, nonces, request, response;
  Ike2ExchangeAUTH* initiator = nullptr;
  Ike2ExchangeAUTH* responder = nullptr;
  Identity client{5, "client.example"};  // FQDN
  Identity gateway{6, "gw@example"};     // RFC 822 address
  // The name must match a key registered in SetUp(); expected_auth() takes that key's text, not
  // its name.
  const Ike2AuthCredential psk{IKE2_CRED_NAMED_PSK, "office", 0};
};

}  // namespace ike2_auth_test
