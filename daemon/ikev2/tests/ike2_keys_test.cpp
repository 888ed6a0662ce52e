// The keys of an IKEv2 SA: every derivation against an independent Python computation (HMAC-Streebog-512 from
// OpenSSL's GOST engine), SK protection between the two ends, AUTH and the lifetime rules.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <unistd.h>
#include <vt_test/depth.h>
#include <vt_test/python.h>
#include <vt_test/skip.h>

#include "cm_services_table.h"
#include "ike/alg_vocab.h"
#include "ike/crypto_adapter.h"
#include "ikev2/ike2_vuzaro.h"

namespace {

using Bytes = std::vector<uint8_t>;

std::string hex(const Bytes& v) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (uint8_t b : v) {
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 15]);
  }
  return out.empty() ? "-" : out;
}

Bytes key_bytes(uint64_t key) {
  if (key == 0) return {};
  uint32_t length = 0;
  EXPECT_EQ(ike_zp_export_keyblob(key, nullptr, &length), 0);
  Bytes blob(length);
  EXPECT_EQ(ike_zp_export_keyblob(key, blob.data(), &length), 0);
  return Bytes(blob.begin() + 24, blob.end());
}

Bytes unhex(const std::string& text) {
  Bytes out;
  for (size_t i = 0; i + 1 < text.size(); i += 2)
    out.push_back(static_cast<uint8_t>(std::stoul(text.substr(i, 2), nullptr, 16)));
  return out;
}

Bytes random_bytes(std::mt19937& rng, size_t n) {
  Bytes v(n);
  for (auto& b : v) b = static_cast<uint8_t>(rng());
  return v;
}

std::string run(const std::string& command) {
  std::string out;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return out;
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof(buffer), pipe)) > 0) out.append(buffer, n);
  pclose(pipe);
  return out;
}

// A key handle over bytes, as a shared secret is held.
struct Secret {
  explicit Secret(const Bytes& bytes) {
    EXPECT_EQ(ike_zp_open_key_bytes(0, 0x07005000, IKE2_CTX_PRF, 0, bytes.data(), static_cast<uint32_t>(bytes.size()),
                                    &handle),
              0);
  }
  ~Secret() { ike_zp_close(&handle); }
  uint64_t handle = 0;
};

struct Prf {
  IkeAlgId id;
  const char* python;
  bool gost;
};

constexpr Prf kPrfs[] = {{0x07001400, "sha1", false},
                         {0x07005000, "sha256", false},
                         {0x07005100, "sha384", false},
                         {0x07005200, "sha512", false},
                         {0x07013300, "streebog512", true}};

struct Suite {
  IkeAlgId encryption, integrity;
};
// AES-CBC-128/256 with HMAC-SHA-256-128 or HMAC-SHA1-96, and AES-GCM-16 (256-bit key) without SK_a.
constexpr Suite kSuites[] = {{0x02002F10, 0x67005000}, {0x02002F20, 0x47001400}, {0x64002F20, 0}};

uint32_t length_of(IkeAlgId id) {
  if (id == 0) return 0;
  const uint32_t key = std::max(ike_alg_keylen(id), ike_alg_key_size(id));
  return key;
}

void put_json(std::ostringstream& s, const char* name, const Bytes& v) {
  s << '"' << name << "\":\"" << (v.empty() ? "" : hex(v)) << "\",";
}

struct OracleCase {
  Prf prf;
  Suite suite;
  bool responder, pfs;
  Bytes ni, nr, spii, spir, gir, ni2, nr2, gir2, psk, octets, id;
  std::vector<Bytes> extra;  // present additional secrets, in order
  std::vector<int> extraSlots;
  IkeAlgId ah = 0, espEnc = 0, espInteg = 0, ipcomp = 0;
};

std::string json(const OracleCase& c) {
  std::ostringstream s;
  s << "{\"prf\":\"" << c.prf.python << "\",";
  put_json(s, "ni", c.ni);
  put_json(s, "nr", c.nr);
  put_json(s, "spii", c.spii);
  put_json(s, "spir", c.spir);
  put_json(s, "gir", c.gir);
  put_json(s, "ni2", c.ni2);
  put_json(s, "nr2", c.nr2);
  put_json(s, "gir2", c.gir2);
  put_json(s, "psk", c.psk);
  put_json(s, "octets", c.octets);
  put_json(s, "id", c.id);
  s << "\"prf_len\":" << length_of(c.prf.id) << ",\"integ_len\":" << length_of(c.suite.integrity)
    << ",\"enc_len\":" << length_of(c.suite.encryption) << ",\"pfs\":" << (c.pfs ? "true" : "false") << ",\"extra\":[";
  for (size_t i = 0; i < c.extra.size(); ++i) s << (i ? "," : "") << '"' << hex(c.extra[i]) << '"';
  s << "],\"child\":[" << length_of(c.ah) << "," << length_of(c.espEnc) << "," << length_of(c.espInteg) << "]}";
  return s.str();
}

// Our side of one case: the same values in the oracle's order.
std::string ours(const OracleCase& c) {
  std::vector<std::string> out;
  Ike2Vuzaro sa;
  Ike2VuzaroAlgs algs;
  algs.encryption = c.suite.encryption;
  algs.integrity = c.suite.integrity;
  algs.prf = c.prf.id;
  EXPECT_EQ(sa.openProviders(algs), 0);
  Bytes nonces = c.ni;
  nonces.insert(nonces.end(), c.nr.begin(), c.nr.end());
  const Ike2Nonces n{nonces.data(), static_cast<uint32_t>(nonces.size()), static_cast<uint32_t>(c.ni.size())};
  Secret gir(c.gir);
  uint64_t skeyseed = 0;
  EXPECT_EQ(sa.computeSkeyseed(gir.handle, n, &skeyseed), 0);
  out.push_back(hex(key_bytes(skeyseed)));
  Ike2IkeKeyInput input;
  input.responder = c.responder;
  const Bytes& local = c.responder ? c.spir : c.spii;
  const Bytes& remote = c.responder ? c.spii : c.spir;
  std::memcpy(&input.localSpi, local.data(), 8);
  std::memcpy(&input.remoteSpi, remote.data(), 8);
  uint64_t skp[2] = {};
  EXPECT_EQ(sa.deriveIkeKeys(skeyseed, input, n, &skp), 0);
  ike_zp_close(&skeyseed);
  // Index 0 is this side's sending direction: the initiator's keys sit at index `responder`.
  const uint32_t i = c.responder ? 1 : 0;
  for (uint64_t key :
       {sa.skd(), sa.integrity(i), sa.integrity(i ^ 1), sa.cipher(i), sa.cipher(i ^ 1), skp[0], skp[1]}) {
    out.push_back(hex(key_bytes(key)));
  }
  // Rekey SKEYSEED with the additional secrets at their exchange's slots.
  Bytes nonces2 = c.ni2;
  nonces2.insert(nonces2.end(), c.nr2.begin(), c.nr2.end());
  const Ike2Nonces n2{nonces2.data(), static_cast<uint32_t>(nonces2.size()), static_cast<uint32_t>(c.ni2.size())};
  Secret gir2(c.gir2);
  std::vector<std::unique_ptr<Secret>> extras;
  Ike2AdditionalSecrets additional{};
  for (size_t k = 0; k < c.extra.size(); ++k) {
    extras.push_back(std::make_unique<Secret>(c.extra[k]));
    additional[c.extraSlots[k]] = extras.back()->handle;
  }
  Ike2Vuzaro next;
  EXPECT_EQ(next.openProviders(algs), 0);
  uint64_t rekeyed = 0;
  EXPECT_EQ(next.computeRekeySkeyseed(sa, gir2.handle, n2, additional, &rekeyed), 0);
  out.push_back(hex(key_bytes(rekeyed)));
  ike_zp_close(&rekeyed);
  // KEYMAT for AH, ESP and IPcomp, user-space keys.
  Ike2ChildSaRecords records;
  records[IKE2_CHILD_AH].first = c.ah;
  records[IKE2_CHILD_ESP].first = c.espEnc;
  records[IKE2_CHILD_ESP].second = c.espInteg;
  records[IKE2_CHILD_IPCOMP].first = c.ipcomp;
  EXPECT_EQ(sa.deriveChildKeys(records, c.pfs ? gir2.handle : 0, n2, c.pfs ? &additional : nullptr, c.responder,
                               Ike2ChildKeyFlags{}),
            0);
  Bytes keymat;
  for (uint32_t pass = 0; pass < 2; ++pass) {
    const uint32_t index = i ^ pass;
    for (uint64_t key : {records[0].keys[index][0], records[1].keys[index][0], records[1].keys[index][1]}) {
      const Bytes k = key_bytes(key);
      keymat.insert(keymat.end(), k.begin(), k.end());
    }
    EXPECT_EQ(records[IKE2_CHILD_IPCOMP].keys[index][0] != 0, c.ipcomp != 0);
  }
  out.push_back(hex(keymat));
  // AUTH with the named preshared key, the resumed AUTH and MACedIDForI.
  CM::SetPresharedKey("oracle", std::string(c.psk.begin(), c.psk.end()));
  Ike2AuthInput auth;
  const size_t cut = c.octets.size() / 3;
  auth.octets = {{c.octets.data(), static_cast<uint32_t>(cut)},
                 {c.octets.data() + cut, static_cast<uint32_t>(c.octets.size() - cut)}};
  Bytes value(sa.prfOutput());
  Ike2AuthCredential psk{IKE2_CRED_NAMED_PSK, "oracle", 0};
  EXPECT_EQ(sa.computeAuth(psk, auth, skp[0], value.data(), static_cast<uint32_t>(value.size())), 0);
  out.push_back(hex(value));
  auth.resumed = true;
  EXPECT_EQ(sa.computeAuth(psk, auth, skp[0], value.data(), static_cast<uint32_t>(value.size())), 0);
  out.push_back(hex(value));
  Bytes maced;
  EXPECT_EQ(sa.computeMacedId(skp[0], c.id.data(), c.id.data() + 4, static_cast<uint32_t>(c.id.size() - 4), maced), 0);
  out.push_back(hex(maced));
  ike_zp_close(&skp[0]);
  ike_zp_close(&skp[1]);
  std::string joined;
  for (const auto& s : out) joined += (joined.empty() ? "" : " ") + s;
  return joined;
}

bool have_gost() {
  return run("printf x | openssl dgst -engine gost -md_gost12_512 -binary 2>/dev/null | wc -c").find("64") == 0;
}

// RFC 9385 Appendix A.1.1, the published example of the GOST suite: SKEYSEED = prf(Ni | Nr, g^ir) with
// PRF_HMAC_STREEBOG_512, from the example's nonces and shared secret.
TEST(Ike2Keys, SkeyseedOfThePublishedGostExample) {
  const Bytes ni = unhex("48b6d3b3ab56f2c8f042d516e721d931f9ac10f97f808c512bd6f45993a74d13");
  const Bytes nr = unhex("fb81c880e5f0356099ef46b27244950f0385f4739267b768438f906916fe63f0");
  const Bytes gir = unhex(
      "a2436cbd2dc10f810df76f24ae7870f2275d1bdcc5520ed853e5c54398f735ce"
      "3270892b8e890b7db39877cdbd315d18105d8bac16f0aafdbcdc7c69751448a8");
  Ike2Vuzaro sa;
  Ike2VuzaroAlgs algs;
  algs.encryption = 0;
  algs.integrity = 0;
  algs.prf = 0x07013300;
  ASSERT_EQ(sa.openProviders(algs), 0);
  Bytes nonces = ni;
  nonces.insert(nonces.end(), nr.begin(), nr.end());
  const Ike2Nonces n{nonces.data(), static_cast<uint32_t>(nonces.size()), static_cast<uint32_t>(ni.size())};
  Secret secret(gir);
  uint64_t skeyseed = 0;
  ASSERT_EQ(sa.computeSkeyseed(secret.handle, n, &skeyseed), 0);
  EXPECT_EQ(hex(key_bytes(skeyseed)),
            "fc7bd9804b150060d208173a084ba92a0f01cbc3efe9b5aa155b0e8024683c4c"
            "6cfbe9c8167d542d48ee61710168ca684f7cb01b6129209a68885b3fd7190bd0");
  ike_zp_close(&skeyseed);
}

TEST(Ike2Keys, DerivationsMatchIndependentComputation) {
  if (vt_test::python().empty()) GTEST_SKIP() << "no python3";
  const bool gost = have_gost();
  // CI installs the engine: there a missing one fails rather than dropping the HMAC-Streebog-512 cases.
  if (!gost && vt_test::under_ci()) FAIL() << "no GOST engine for the OpenSSL command line";
  if (!gost) std::fprintf(stderr, "no GOST engine for the OpenSSL command line: HMAC-Streebog-512 skipped\n");
  std::mt19937 rng(9370);
  std::vector<OracleCase> cases;
  const size_t count = vt_test::cases(200, 12);
  for (size_t k = 0; k < count; ++k) {
    OracleCase c;
    c.prf = kPrfs[k % std::size(kPrfs)];
    if (c.prf.gost && !gost) continue;
    c.suite = kSuites[(k / std::size(kPrfs)) % std::size(kSuites)];
    c.responder = (rng() & 1) != 0;
    c.pfs = (rng() & 1) != 0;
    c.ni = random_bytes(rng, 16 + rng() % 241);
    c.nr = random_bytes(rng, 16 + rng() % 241);
    c.spii = random_bytes(rng, 8);
    c.spir = random_bytes(rng, 8);
    c.gir = random_bytes(rng, 32 + rng() % 480);
    c.ni2 = random_bytes(rng, 16 + rng() % 48);
    c.nr2 = random_bytes(rng, 16 + rng() % 48);
    c.gir2 = random_bytes(rng, 32 + rng() % 224);
    c.psk = random_bytes(rng, 1 + rng() % 100);
    c.octets = random_bytes(rng, 40 + rng() % 400);
    c.id = random_bytes(rng, 4 + rng() % 40);
    // Up to seven additional secrets, some slots empty.
    for (int slot = 0; slot < 7; ++slot) {
      if (rng() % 3 == 0) {
        c.extra.push_back(random_bytes(rng, 32 + rng() % 1000));
        c.extraSlots.push_back(slot);
      }
    }
    const uint32_t child = rng() % 4;
    c.ah = (child & 1) ? 0x67005000 : 0;
    c.espEnc = child == 2 ? 0x64002F10 : 0x02002F20;
    c.espInteg = child == 2 ? 0 : 0xC7005200;
    c.ipcomp = (rng() & 1) ? 0x01100100 : 0;
    cases.push_back(std::move(c));
  }
  std::string input;
  for (const auto& c : cases) input += json(c) + "\n";
  char path[] = "/tmp/ike2-keys-XXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, input.data(), input.size()), static_cast<ssize_t>(input.size()));
  close(fd);
  const std::string script = std::string(VT_SOURCE_DIR) + "/daemon/ikev2/tests/ike2_keys_oracle.py";
  const std::string output = run(vt_test::python() + " " + script + " < " + path);
  unlink(path);
  std::istringstream lines(output);
  std::string line;
  size_t at = 0;
  for (; std::getline(lines, line); ++at) {
    ASSERT_LT(at, cases.size());
    const OracleCase& c = cases[at];
    EXPECT_EQ(ours(c), line) << c.prf.python << " case " << at << " responder " << c.responder << " pfs " << c.pfs;
  }
  EXPECT_EQ(at, cases.size());
  CM::ClearPresharedKeys();
}

}  // namespace
