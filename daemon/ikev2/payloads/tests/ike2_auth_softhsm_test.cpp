// The RSA AUTH payload signed through the policy's signing query with the key of a SoftHSM2 token: the payload
// carries method 1 and the signature, which openssl verifies over the signed octets with the certificate's public
// key, and which the policy's peer-side check accepts (and refuses over other octets).
#include <ikev2/payloads/ike2_id_auth.h>

#include <policy/ike_auth.h>

#include "../../../pkistore/tests/ike_softhsm_fixture.h"
#include "../../../policy/tests/ike_query_double.h"

#include <openssl/rand.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

using AuthSoftHsm = ike_softhsm::TokenChain;

int runCommand(const std::string& command, std::string& out) {
  int rc = -1;
  out = pki_test::runWithErrors(command, &rc);
  return rc;
}

// The peer-side check of the policy over the octets and the signature; the credential borrows the certificate.
bool peerAccepts(CM::X509Cert* cert, pki_alg_t alg, const std::string& octets, const std::string& signature) {
  policy_test::RecordingQuery peer;
  peer.major = 2;
  peer.peerCredential = {128, cert, nullptr, alg};
  peer.receive(LPQ_SIGNED_OCTETS, 0, octets);
  peer.receive(LPQ_SIGNATURE, 0, signature);
  queryVerifyPeerAuthData(peer);
  peer.peerCredential.pointer = nullptr;
  const std::vector<policy_test::Offered> result = peer.offeredOf(LPQ_VERIFY_RESULT);
  return result.size() == 1 && result[0].bytes == std::string(1, '\1');
}

TEST_F(AuthSoftHsm, RsaAuthPayloadSignedOnTheTokenVerifiesWithOpenssl) {
  struct Case {
    pki_alg_t alg;
    const char* digest;
  } cases[] = {
      {0x20001, "sha1"},
      {0x40001, "sha256"},
  };
  int rc = -1;
  const std::string pub =
      pki_test::runWithErrors("openssl x509 -in " + path("rsa.pem") + " -pubkey -noout > " + path("rsa_pub.pem"), &rc);
  ASSERT_EQ(rc, 0) << pub;

  for (const Case& c : cases) {
    SCOPED_TRACE(c.digest);
    // Signed octets of the size an IKE_SA_INIT message, a nonce and a PRF output make.
    std::string octets(600, '\0');
    ASSERT_EQ(RAND_bytes(reinterpret_cast<unsigned char*>(octets.data()), static_cast<int>(octets.size())), 1);

    policy_test::RecordingQuery query;
    query.major = 2;
    query.my = {128, rsa_, nullptr, c.alg};

    std::vector<uint8_t> out = {0xAA, 0xBB};  // what the message holds before the AUTH payload
    const size_t authAt = out.size();
    Ike2BuildStatus status;
    Ike2AuthContext context;
    context.sign = [&](const uint8_t* signedOctets, uint32_t length, uint32_t word, uint16_t cookie) {
      EXPECT_EQ(word, IKE_AUTH_RSA_SIG);
      EXPECT_EQ(cookie, 7u);
      query.receive(LPQ_SIGNED_OCTETS, 0, std::string(reinterpret_cast<const char*>(signedOctets), length));
      querySignAuthData(query);
      const std::vector<policy_test::Offered> signature = query.offeredOf(LPQ_SIGNATURE);
      if (query.completions.empty() || query.completions.back().second != 0 || signature.size() != 1) return false;
      return ike2_auth_signature_ready(out, authAt, reinterpret_cast<const uint8_t*>(signature[0].bytes.data()),
                                       static_cast<uint32_t>(signature[0].bytes.size()), status);
    };
    ike2_build_auth_payload(context, out, reinterpret_cast<const uint8_t*>(octets.data()),
                            static_cast<uint32_t>(octets.size()), nullptr, IKE_AUTH_RSA_SIG, 7, status);
    query.my.pointer = nullptr;
    ASSERT_FALSE(status.failed()) << status.category << "/" << status.code << "/" << status.detail;

    // Generic header, method 1 (RSA signature), three reserved bytes, then a 2048-bit signature.
    ASSERT_EQ(out.size(), authAt + 8 + 256);
    EXPECT_EQ(out[authAt], 0);
    EXPECT_EQ(out[authAt + 1], 0);
    EXPECT_EQ((out[authAt + 2] << 8) | out[authAt + 3], 8 + 256);
    EXPECT_EQ(out[authAt + 4], 1);
    EXPECT_EQ(out[authAt + 5] | out[authAt + 6] | out[authAt + 7], 0);
    const std::string signature(out.begin() + static_cast<long>(authAt) + 8, out.end());

    write("octets.bin", octets);
    write("sig.bin", signature);
    const std::string verify = "openssl pkeyutl -verify -pubin -inkey " + path("rsa_pub.pem") +
                               " -pkeyopt rsa_padding_mode:pkcs1 -rawin -digest " + c.digest + " -in " +
                               path("octets.bin") + " -sigfile " + path("sig.bin");
    std::string said;
    EXPECT_EQ(runCommand(verify, said), 0) << said;
    EXPECT_NE(said.find("Signature Verified Successfully"), std::string::npos) << said;

    // Other octets do not verify, in openssl nor in the policy's check.
    std::string other = octets;
    other[0] = static_cast<char>(other[0] ^ 1);
    write("other.bin", other);
    const std::string verifyOther = "openssl pkeyutl -verify -pubin -inkey " + path("rsa_pub.pem") +
                                    " -pkeyopt rsa_padding_mode:pkcs1 -rawin -digest " + c.digest + " -in " +
                                    path("other.bin") + " -sigfile " + path("sig.bin");
    EXPECT_NE(runCommand(verifyOther, said), 0) << said;
    EXPECT_TRUE(peerAccepts(rsa_, c.alg, octets, signature));
    EXPECT_FALSE(peerAccepts(rsa_, c.alg, other, signature));
  }
}

TEST_F(AuthSoftHsm, FailedSigningOnTheTokenFailsTheBuild) {
  // The EC key cannot make an RSA signature: the query fails and the build reports the method.
  policy_test::RecordingQuery query;
  query.major = 2;
  query.my = {128, ec_, nullptr, 0x40001};
  std::vector<uint8_t> out;
  Ike2BuildStatus status;
  Ike2AuthContext context;
  context.sign = [&](const uint8_t* signedOctets, uint32_t length, uint32_t, uint16_t) {
    query.receive(LPQ_SIGNED_OCTETS, 0, std::string(reinterpret_cast<const char*>(signedOctets), length));
    querySignAuthData(query);
    return !query.completions.empty() && query.completions.back().second == 0;
  };
  const uint8_t octets[] = {1, 2, 3, 4};
  ike2_build_auth_payload(context, out, octets, sizeof octets, nullptr, IKE_AUTH_RSA_SIG, 0, status);
  query.my.pointer = nullptr;
  EXPECT_EQ(status.category, 98u);
  EXPECT_EQ(status.code, 405u);
  ASSERT_FALSE(query.completions.empty());
  EXPECT_NE(query.completions.back().second, 0u);
  EXPECT_TRUE(query.offeredOf(LPQ_SIGNATURE).empty());
}

}  // namespace
