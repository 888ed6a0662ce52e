// IKE_AUTH's certificate parts between two of our SAs in one process: received CERT and CERTREQ payloads kept for
// the policy (X.509 signature certificates only, CERTREQ bodies whole), and the peer's signature AUTH checked with
// the verifier the policy gives for the certificates it accepts, or refused with status 116 and log 110.
#include <ike/log_text.h>
#include <ikev2/ike2_exchange_auth_decisions.h>

#include <vt_test/depth.h>

#include <openssl/bn.h>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>

#include <memory>

#include "ike2_auth_pair.h"

using namespace ike2_auth_test;

namespace {

using Ike2AuthCertTest = Ike2AuthPair;

// Builds a payload as it lies on the wire: next payload 0, flags 0, a big-endian 16-bit length,
// the encoding byte, then the body. The length counts the 4-byte header and the encoding byte, so
// a 300-byte body gives 305, bytes 0x01 0x31. length_change shifts only the length field, not the
// bytes that follow.
Bytes payload(uint8_t encoding, const Bytes& body, int length_change = 0) {
  const auto length = static_cast<uint32_t>(body.size() + 5 + length_change);
  Bytes p = {0, 0, static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length), encoding};
  p.insert(p.end(), body.begin(), body.end());
  return p;
}

TEST_F(Ike2AuthCertTest, ReceivedCertAndCertreqPayloadsTable) {
  start();
  // Filler instead of a real certificate: the table expects it to be kept, so receiving decides by
  // encoding and size and does not parse the data. 40 bytes stand for two 20-byte authority
  // hashes.
  const Bytes der(300, 0x30), hashes(40, 0xA5);
  struct Case {
    const char* what;
    bool request;
    Bytes payload;
    size_t certificates, requests;  // kept afterwards
  };
  const Case cases[] = {
      {"X.509 signature certificate", false, payload(4, der), 1, 0},
      {"PKCS #7 wrapped certificates are passed over", false, payload(1, der), 0, 0},
      {"an encoding without index", false, payload(2, der), 0, 0},
      {"CERT without data", false, payload(4, {}), 0, 0},
      {"CERTREQ with two authorities", true, payload(4, hashes), 0, 1},
      {"CERTREQ not a multiple of 20 bytes", true, payload(4, Bytes(19, 1)), 0, 0},
      {"empty CERTREQ", true, payload(4, {}), 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // All rows share one responder, so what an earlier row left must go before the counts mean
    // anything.
    responder->peerCertificates.clear();
    responder->peerCertRequests.clear();
    // A payload that is passed over still counts as handled: the call returns true in every row,
    // and only the two vectors tell whether something was kept.
    EXPECT_TRUE(responder->takeCertPayload(c.payload.data(), c.request));
    // The sizes are asserted, not just expected, because the checks below index element 0.
    ASSERT_EQ(responder->peerCertificates.size(), c.certificates);
    ASSERT_EQ(responder->peerCertRequests.size(), c.requests);
    if (c.certificates != 0) {
      EXPECT_EQ(responder->peerCertificates[0], der);
    }
    if (c.requests != 0) {
      // Only the 4-byte header is dropped, so the encoding byte stays in front of the hashes: the
      // 45-byte payload is kept as 41 bytes. A certificate is kept without that byte.
      EXPECT_EQ(responder->peerCertRequests[0], Bytes(c.payload.begin() + 4, c.payload.end()));
    }
  }
  // A null pointer is the one input here that makes the call return false.
  EXPECT_FALSE(responder->takeCertPayload(nullptr, false));
}

TEST_F(Ike2AuthCertTest, PeerSignatureCheckedWithThePolicysCertificate) {
  const Bytes alg_id = {0x30, 0x0a, 0x06, 0x08, 0x2a, 0x86, 0x48, 0xce, 0x3d, 0x04, 0x03, 0x02};
  // The signature is filler too. The policy's verifier below answers with the row's verdict, so
  // the test is about what reaches it and what follows from its answer.
  const Bytes signature(72, 0x5C), der(200, 0x30);
  struct Case {
    const char* what;
    bool accepted;  // the policy accepts a certificate
    bool matches;   // its verifier says the signature is good
    uint32_t status;
  };
  const Case cases[] = {
      {"verified", true, true, 0},
      {"signature does not verify", true, false, ike_xchg_status(IKE2_AUTH_STATUS_NOT_VERIFIED, 24)},
      {"no certificate accepted", false, false, ike_xchg_status(IKE2_AUTH_STATUS_NOT_AUTHORISED, 24)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The test framework runs SetUp and TearDown once around the whole body, so the loop repeats
    // them to give each row a new pair. Otherwise the status and the verified state of one row
    // would carry into the next. The last SetUp is matched by the framework's own TearDown.
    TearDown();
    logged.clear();
    initiator = responder = nullptr;
    SetUp();
    start();
    identities();
    Bytes auth;
    // The initiator calls the signer with its octets and writes the complete AUTH payload, header
    // included, into auth. That whole payload is what peerAuth takes below.
    ASSERT_TRUE(initiator->buildSignatureAuth(
        alg_id,
        [&](const Bytes&, Bytes& out) {
          out = signature;
          return true;
        },
        auth));
    // The temporary payload is gone after this statement, so the later comparison of given[0] with
    // der holds only if the responder copied the data.
    ASSERT_TRUE(responder->takeCertPayload(payload(4, der).data(), false));
    responder->peerAuth = auth;
    std::vector<Bytes> given;
    Bytes checked_octets, checked_alg_id, checked_signature;
    Ike2AuthPolicy policy;
    // Returning false means that no certificate is acceptable and leaves verify unset. Returning
    // true hands over the verifier the responder then calls. Both lambdas refer to locals of this
    // pass of the loop, so the policy is replaced by an empty one once the check has run.
    policy.peerCertificate = [&](Ike2Sa&, const IkeIdentity&, const std::vector<Bytes>& certs,
                                 Ike2AuthVerifier& verify) {
      given = certs;
      if (!c.accepted) return false;
      verify = [&](const Bytes& octets, const uint8_t* id, size_t id_length, const uint8_t* sig, size_t sig_length) {
        checked_octets = octets;
        checked_alg_id.assign(id, id + id_length);
        checked_signature.assign(sig, sig + sig_length);
        return c.matches;
      };
      return true;
    };
    ike2_auth_set_policy(engine, policy);
    // A verified peer leaves the status the exchange had.
    const uint32_t before = responder->status();
    EXPECT_EQ(responder->verifyPeerCertificateAuth(), c.status == 0);
    ike2_auth_set_policy(engine, Ike2AuthPolicy{});
    EXPECT_EQ(responder->status(), c.status == 0 ? before : c.status);
    EXPECT_EQ(responder->peerVerified(), c.status == 0);
    // The certificates are stored before the callback decides, so this holds for the refused row
    // as well.
    ASSERT_EQ(given.size(), 1u);
    EXPECT_EQ(given[0], der);
    // The log line belongs to a refused certificate alone; a signature that fails to verify
    // changes the status but writes no such line.
    EXPECT_EQ(lines(IKE2_LOG_NOT_AUTHORISED).size(), c.accepted ? 0u : 1u);
    // After a refusal the verifier never ran, so the checked values are still empty.
    if (!c.accepted) continue;
    // The responder rebuilds the initiator's signed octets from its own side of the exchange; the
    // signature can verify only if both sides arrive at the same bytes.
    EXPECT_EQ(checked_octets, initiator->ownSignedOctets());
    EXPECT_EQ(checked_alg_id, alg_id);
    EXPECT_EQ(checked_signature, signature);
    // The kind is recorded even when the signature did not verify.
    EXPECT_EQ(responder->peerAuthKind(), 3);
  }
}

// A peer that sent no SIGNATURE_HASH_ALGORITHMS gets the classic method of the key: RSA PKCS#1 v1.5 with SHA-1 as
// method 1, ECDSA P-256 with SHA2-256 as method 9 with r | s (RFC 4754). The signer and the verifier work in the RFC
// 7427 form with the AlgorithmIdentifier the method fixes; the wire form is checked here with OpenSSL directly.
TEST_F(Ike2AuthCertTest, ClassicSignatureMethodsWithoutThePeersHashList) {
  struct Case {
    const char* what;
    uint8_t method;
    const EVP_MD* md;
  };
  const Case cases[] = {{"RSA", IKE2_AUTH_METHOD_RSA, EVP_sha1()},
                        {"ECDSA P-256", IKE2_AUTH_METHOD_ECDSA_256, EVP_sha256()}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TearDown();
    logged.clear();
    initiator = responder = nullptr;
    SetUp();
    start();
    identities();
    // EVP_PKEY_Q_keygen is variadic and reads the RSA size as a size_t, so a plain int literal
    // would be the wrong type. The shared_ptr frees the key at the end of the pass.
    std::shared_ptr<EVP_PKEY> key(c.method == IKE2_AUTH_METHOD_RSA
                                      ? EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t{2048})
                                      : EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"),
                                  EVP_PKEY_free);
    ASSERT_NE(key, nullptr);
    // The first EVP_DigestSign call only reports the largest possible size, the second signs and
    // sets the real one. A DER-coded ECDSA signature is often shorter than that maximum, hence the
    // second resize. If the setup fails, length stays 0 and out ends up empty.
    const auto digest_sign = [&](const Bytes& octets, Bytes& out) {
      EVP_MD_CTX* ctx = EVP_MD_CTX_new();
      size_t length = 0;
      bool ok = EVP_DigestSignInit(ctx, nullptr, c.md, nullptr, key.get()) == 1 &&
                EVP_DigestSign(ctx, nullptr, &length, octets.data(), octets.size()) == 1;
      out.resize(length);
      ok = ok && EVP_DigestSign(ctx, out.data(), &length, octets.data(), octets.size()) == 1;
      out.resize(length);
      EVP_MD_CTX_free(ctx);
      return ok;
    };
    const auto digest_verify = [&](const Bytes& octets, const uint8_t* sig, size_t sig_length) {
      EVP_MD_CTX* ctx = EVP_MD_CTX_new();
      // EVP_DigestVerify can return 0 or a negative value on failure, so only 1 counts as
      // verified.
      const bool ok = EVP_DigestVerifyInit(ctx, nullptr, c.md, nullptr, key.get()) == 1 &&
                      EVP_DigestVerify(ctx, sig, sig_length, octets.data(), octets.size()) == 1;
      EVP_MD_CTX_free(ctx);
      return ok;
    };
    // Starts with one byte so that finding it empty later proves both that the policy was asked
    // and that it was given an empty hash list.
    Bytes given_hashes{1};
    Ike2AuthPolicy policy;
    policy.ownCertificate = [&](Ike2Sa&, const Ike2AuthCredential&, const Bytes& hashes, const std::vector<Bytes>&,
                                Ike2OwnCertificate& out) {
      given_hashes = hashes;
      out.method = c.method;
      out.algId = ike2_classic_signature_alg_id(c.method, false);
      out.sign = digest_sign;
      return true;
    };
    Bytes checked_alg_id;
    policy.peerCertificate = [&](Ike2Sa&, const IkeIdentity&, const std::vector<Bytes>&, Ike2AuthVerifier& verify) {
      verify = [&](const Bytes& octets, const uint8_t* id, size_t id_length, const uint8_t* sig, size_t sig_length) {
        checked_alg_id.assign(id, id + id_length);
        return digest_verify(octets, sig, sig_length);
      };
      return true;
    };
    ike2_auth_set_policy(engine, policy);
    initiator->ownCredential = Ike2AuthCredential{IKE2_CRED_CERTIFICATE, nullptr, 0};
    // This asks the policy and keeps the method and signer it returns; buildCertificateAuth
    // depends on them and so comes after.
    ASSERT_TRUE(initiator->prepareOwnCertificate());
    EXPECT_TRUE(given_hashes.empty());
    Bytes auth;
    ASSERT_TRUE(initiator->buildCertificateAuth(auth));
    ASSERT_GT(auth.size(), 8u);
    // The method follows the 4-byte header, then come three reserved bytes, so the value starts at
    // offset 8. With 64 bytes of r | s the length field reads 72.
    EXPECT_EQ(auth[4], c.method);
    EXPECT_EQ(size_t(auth[2] << 8 | auth[3]), auth.size());
    const Bytes value(auth.begin() + 8, auth.end());
    if (c.method == IKE2_AUTH_METHOD_RSA) {
      EXPECT_TRUE(digest_verify(initiator->ownSignedOctets(), value.data(), value.size()));
    } else {
      // r | s, 32 bytes each.
      ASSERT_EQ(value.size(), 64u);
      // OpenSSL verifies ECDSA signatures in DER form, so the two halves are put back into that
      // form first. ECDSA_SIG_set0 takes over both numbers, which is why only sig is freed.
      ECDSA_SIG* sig = ECDSA_SIG_new();
      ECDSA_SIG_set0(sig, BN_bin2bn(value.data(), 32, nullptr), BN_bin2bn(value.data() + 32, 32, nullptr));
      // A null pointer makes i2d_ECDSA_SIG allocate the buffer itself, to be released with
      // OPENSSL_free.
      unsigned char* der = nullptr;
      const int der_length = i2d_ECDSA_SIG(sig, &der);
      EXPECT_TRUE(digest_verify(initiator->ownSignedOctets(), der, static_cast<size_t>(der_length)));
      OPENSSL_free(der);
      ECDSA_SIG_free(sig);
    }
    // The responder checks it with the algorithm the method fixes; a changed signature does not verify.
    for (bool changed : {false, true}) {
      SCOPED_TRACE(changed ? "changed signature" : "as signed");
      responder->peerAuth = auth;
      // Flipping the lowest bit of the last byte keeps the length and the method intact, so the
      // refusal comes from the signature check and not from parsing.
      if (changed) responder->peerAuth.back() ^= 0x01;
      const uint32_t before = responder->status();
      EXPECT_EQ(responder->verifyPeerCertificateAuth(), !changed);
      // The same responder has just verified the unchanged signature, so the second pass also
      // shows that a failed check takes the verified state back.
      EXPECT_EQ(responder->peerVerified(), !changed);
      EXPECT_EQ(checked_alg_id, ike2_classic_signature_alg_id(c.method, false));
      EXPECT_EQ(responder->status(),
                changed ? ike_xchg_status(IKE2_AUTH_STATUS_NOT_VERIFIED, IKE2_N_AUTHENTICATION_FAILED) : before);
      EXPECT_EQ(responder->peerAuthKind(), 3);
    }
    ike2_auth_set_policy(engine, Ike2AuthPolicy{});
  }
}

// A method-14 AUTH whose AlgorithmIdentifier names RSA over MD5, a digest a collision breaks and none of the
// accepted ones (SHA-2 by default). The signature itself is good (made and checked with the digest the identifier
// names, as the policy's verifier does); the responder refuses it before asking the verifier. The same over SHA-256
// passes.
TEST_F(Ike2AuthCertTest, SignatureOverAnMdDigestIsRefused) {
  struct Case {
    const char* what;
    Bytes algId;
    const EVP_MD* md;
    bool accepted;
  };
  const Case cases[] = {
      {"md5WithRSAEncryption",
       {0x30, 0x0d, 0x06, 0x09, 0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x01, 0x04, 0x05, 0x00},
       EVP_md5(),
       false},
      {"sha256WithRSAEncryption",
       {0x30, 0x0d, 0x06, 0x09, 0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x01, 0x0b, 0x05, 0x00},
       EVP_sha256(),
       true},
  };
  // One key serves both rows, so they differ only in the digest and the identifier that names it.
  std::shared_ptr<EVP_PKEY> key(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t{2048}), EVP_PKEY_free);
  ASSERT_NE(key, nullptr);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TearDown();
    logged.clear();
    initiator = responder = nullptr;
    SetUp();
    start();
    identities();
    Bytes auth;
    ASSERT_TRUE(initiator->buildSignatureAuth(
        c.algId,
        [&](const Bytes& octets, Bytes& out) {
          EVP_MD_CTX* ctx = EVP_MD_CTX_new();
          size_t length = 0;
          bool ok = EVP_DigestSignInit(ctx, nullptr, c.md, nullptr, key.get()) == 1 &&
                    EVP_DigestSign(ctx, nullptr, &length, octets.data(), octets.size()) == 1;
          out.resize(length);
          ok = ok && EVP_DigestSign(ctx, out.data(), &length, octets.data(), octets.size()) == 1;
          out.resize(length);
          EVP_MD_CTX_free(ctx);
          return ok;
        },
        auth));
    responder->peerAuth = auth;
    int verified_by_policy = 0;
    Ike2AuthPolicy policy;
    policy.peerCertificate = [&](Ike2Sa&, const IkeIdentity&, const std::vector<Bytes>&, Ike2AuthVerifier& verify) {
      verify = [&](const Bytes& octets, const uint8_t* id, size_t id_length, const uint8_t* sig, size_t sig_length) {
        // The verifier works with the row's digest, so it first makes sure that the identifier
        // handed to it is the one the initiator sent.
        if (Bytes(id, id + id_length) != c.algId) return false;
        EVP_MD_CTX* ctx = EVP_MD_CTX_new();
        const bool ok = EVP_DigestVerifyInit(ctx, nullptr, c.md, nullptr, key.get()) == 1 &&
                        EVP_DigestVerify(ctx, sig, sig_length, octets.data(), octets.size()) == 1;
        EVP_MD_CTX_free(ctx);
        if (ok) ++verified_by_policy;
        return ok;
      };
      return true;
    };
    ike2_auth_set_policy(engine, policy);
    EXPECT_EQ(responder->verifyPeerCertificateAuth(), c.accepted);
    EXPECT_EQ(responder->peerVerified(), c.accepted);
    // The MD5 signature would pass this verifier and be counted, so a count of 0 shows that the
    // responder decided without calling it.
    EXPECT_EQ(verified_by_policy, c.accepted ? 1 : 0);
    ike2_auth_set_policy(engine, Ike2AuthPolicy{});
  }
}

// An own certificate credential without the policy's certificate writes nothing and fails the exchange; a
// preshared key sends no certificate and asks nothing.
TEST_F(Ike2AuthCertTest, OwnCertificateNeedsThePolicy) {
  start();
  int asked = 0;
  Ike2AuthPolicy policy;
  policy.ownCertificate = [&](Ike2Sa&, const Ike2AuthCredential&, const Bytes&, const std::vector<Bytes>&,
                              Ike2OwnCertificate&) {
    ++asked;
    return false;
  };
  ike2_auth_set_policy(engine, policy);
  // With a preshared key, writeCertificates must return without calling the policy and without
  // touching the status.
  initiator->ownCredential = Ike2AuthCredential{IKE2_CRED_OWN_KEY, nullptr, 0};
  initiator->haveOwnCredential = true;
  const uint32_t before = initiator->status();
  initiator->writeCertificates();
  EXPECT_EQ(asked, 0);
  EXPECT_EQ(initiator->status(), before);
  initiator->ownCredential = Ike2AuthCredential{IKE2_CRED_CERTIFICATE, nullptr, 0};
  initiator->writeCertificates();
  EXPECT_EQ(asked, 1);
  EXPECT_EQ(initiator->status(), ike_xchg_status(IKE2_AUTH_STATUS_CREDENTIAL));
  Bytes auth;
  // The policy supplied no signer, so there is nothing to build the payload with, and auth must
  // stay empty instead of half written.
  EXPECT_FALSE(initiator->buildCertificateAuth(auth));
  EXPECT_TRUE(auth.empty());
  ike2_auth_set_policy(engine, Ike2AuthPolicy{});
}

// RFC 8784 with signatures: the PPK step decides the keys of the signed octets on both sides. The signer "signs"
// with the octets themselves, so the responder's verifier sees whether both sides' octets agree.
TEST_F(Ike2AuthCertTest, PpkWithSignaturesTable) {
  const Bytes alg_id = {0x30, 0x0a, 0x06, 0x08, 0x2a, 0x86, 0x48, 0xce, 0x3d, 0x04, 0x03, 0x02};
  // sentId is the key the initiator mixes in; rule lists the ids the responder takes and whether
  // it insists on one. The last two rows send the same unknown id and differ only in that flag:
  // without it the responder falls back to NO_PPK_AUTH, with it the exchange fails.
  struct Case {
    const char* what;
    bool initiatorMandatory;
    std::string sentId;
    Ike2PpkRule rule;
    bool verified, ppkUsed;
    uint32_t log;
  };
  const Case cases[] = {
      {"mandatory PPK", true, "ppk-one", {{text_bytes("ppk-one")}, true}, true, true, IKE2_LOG_PPK_USED},
      {"optional, unknown: NO_PPK_AUTH signed without the PPK",
       false,
       "ppk-two",
       {{text_bytes("ppk-one")}, false},
       true,
       false,
       IKE2_LOG_PPK_NOT_VALID},
      {"unknown to a responder that insists",
       false,
       "ppk-two",
       {{text_bytes("ppk-one")}, true},
       false,
       false,
       IKE2_LOG_PPK_NOT_VALID},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TearDown();
    logged.clear();
    initiator = responder = nullptr;
    SetUp();
    start();
    identities();
    // The initiator needs a key under this id to mix it in; the responder's rule names only
    // ppk-one, so the id does not match there.
    CM::SetPresharedKey("ppk-two", "the initiator's other post-quantum key");
    Ike2AuthPolicy policy;
    policy.ownCertificate = [&](Ike2Sa&, const Ike2AuthCredential&, const Bytes&, const std::vector<Bytes>&,
                                Ike2OwnCertificate& out) {
      out.algId = alg_id;
      out.sign = [](const Bytes& octets, Bytes& signature) {
        signature = octets;
        return true;
      };
      return true;
    };
    Bytes checked;
    policy.peerCertificate = [&](Ike2Sa&, const IkeIdentity&, const std::vector<Bytes>&, Ike2AuthVerifier& verify) {
      verify = [&](const Bytes& octets, const uint8_t*, size_t, const uint8_t* sig, size_t sig_length) {
        checked = octets;
        return Bytes(sig, sig + sig_length) == octets;
      };
      return true;
    };
    ike2_auth_set_policy(engine, policy);
    const Ike2AuthCredential certificate{IKE2_CRED_CERTIFICATE, nullptr, 0};
    initiator->ownCredential = certificate;
    ASSERT_TRUE(initiator->prepareOwnCertificate());
    // Both values are taken before useOwnPpk, which changes the signed octets; they are the
    // reference for the fallback row.
    const Bytes unmixed = initiator->ownSignedOctets();
    const Bytes skd_before = key_bytes(sa[0]->vuzaro().skd());
    Identity ppk_id{10, c.sentId};
    ASSERT_TRUE(initiator->useOwnPpk(ppk_id.id, c.sentId.c_str(), c.initiatorMandatory, certificate));
    // NO_PPK_AUTH exists only while the initiator can do without the PPK, so the mandatory row has
    // none.
    EXPECT_EQ(initiator->noPpkAuth().empty(), c.initiatorMandatory);
    EXPECT_NE(initiator->ownSignedOctets(), unmixed);
    Bytes auth;
    ASSERT_TRUE(initiator->buildCertificateAuth(auth));
    responder->peerAuth = auth;
    // Drops what the setup and the initiator logged, so the line looked for below comes from the
    // responder's step.
    logged.clear();
    // The signature is passed without the 8 bytes of payload header, method and reserved bytes.
    // The responder checks it over the mixed octets, or NO_PPK_AUTH over the unmixed ones when it
    // falls back.
    const bool ok =
        responder->responderPpk({true, text_bytes(c.sentId), !c.initiatorMandatory}, c.rule, "ppk-one",
                                Ike2AuthCredential{}, Bytes(auth.begin() + 8, auth.end()), initiator->noPpkAuth());
    // Done before the checks so that the continue for a refused row also leaves no policy behind.
    ike2_auth_set_policy(engine, Ike2AuthPolicy{});
    EXPECT_EQ(ok, c.verified);
    EXPECT_EQ(responder->ppkUsed(), c.ppkUsed);
    EXPECT_FALSE(lines(c.log).empty());
    if (!c.verified) {
      EXPECT_EQ(responder->status(), ike_xchg_status(IKE_XCHG_AUTH_FAILED, IKE2_N_AUTHENTICATION_FAILED));
      continue;
    }
    // The octets checked are the initiator's with the PPK when it was used, else those before it.
    EXPECT_EQ(checked, c.ppkUsed ? initiator->ownSignedOctets() : unmixed);
    // The peer's AUTH payload stays as it came.
    EXPECT_EQ(responder->peerAuth, auth);
    // SK_d: mixed on both sides exactly when the PPK was used.
    ASSERT_TRUE(initiator->ppkAfterResponse(c.ppkUsed));
    // Equality alone would also hold if neither side had mixed anything; the comparison with the
    // earlier SK_d tells the two cases apart.
    EXPECT_EQ(key_bytes(sa[0]->vuzaro().skd()), key_bytes(sa[1]->vuzaro().skd()));
    EXPECT_EQ(key_bytes(sa[0]->vuzaro().skd()) != skd_before, c.ppkUsed);
  }
}

}  // namespace
