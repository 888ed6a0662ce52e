// PPK_IDENTITY both ways and the mixing of RFC 8784 against a Python prf+.
#include <ikev2/payloads/ike2_ppk.h>

#include "cm_services_table.h"
#include <ike/crypto_adapter.h>

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <vt_test/python.h>

namespace {

using Bytes = std::vector<uint8_t>;

std::string hex(const Bytes& b) {
  std::string out;
  char t[3];
  for (uint8_t x : b) {
    std::snprintf(t, sizeof(t), "%02x", x);
    out += t;
  }
  return out;
}

std::string run(const std::string& command) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return out;
  char buffer[1024];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof(buffer), pipe)) > 0) out.append(buffer, n);
  ::pclose(pipe);
  return out;
}

Bytes octets(uint64_t key) {
  uint32_t length = 0;
  EXPECT_EQ(ike_zp_export_keyblob(key, nullptr, &length), 0);
  Bytes blob(length);
  EXPECT_EQ(ike_zp_export_keyblob(key, blob.data(), &length), 0);
  return Bytes(blob.begin() + 24, blob.end());
}

}  // namespace

TEST(Ike2Ppk, IdentityWrittenAndRead) {
  IkeIdentity id;
  ike_id_init(id);
  const uint8_t name[] = {'p', 'q', '1'};
  ASSERT_TRUE(ike_id_assign(id, IKE2_PPK_ID_OPAQUE_KIND, name, 3));
  bool bad = false;
  EXPECT_EQ(hex(ike2_build_ppk_identity(false, id, bad)),
            "0000000c00004034"
            "01"
            "707131");
  EXPECT_EQ(hex(ike2_build_ppk_identity(true, id, bad)), "0000000800004034");
  IkeIdentity wrong;
  ike_id_init(wrong);
  ASSERT_TRUE(ike_id_assign(wrong, 2, name, 3));
  EXPECT_TRUE(ike2_build_ppk_identity(false, wrong, bad).empty());
  EXPECT_TRUE(bad);

  IkeIdentity got;
  ike_id_init(got);
  int32_t unknown = 0;
  const Bytes fixed = {0, 0, 0, 11, 0, 0, 0x40, 0x34, 2, 0xAA, 0xBB};
  EXPECT_EQ(ike2_process_ppk_identity(fixed.data(), 11, true, got, unknown), 0u);
  EXPECT_EQ(got.kind, IKE2_PPK_ID_FIXED_KIND);
  ASSERT_EQ(got.length, 2);
  EXPECT_EQ(got.data[0], 0xAA);
  EXPECT_EQ(got.hash, ike_id_hash64(got));
  EXPECT_EQ(unknown, -1);
  // An initiator keeps its own identity.
  IkeIdentity mine;
  ike_id_init(mine);
  ASSERT_TRUE(ike_id_assign(mine, IKE2_PPK_ID_OPAQUE_KIND, name, 3));
  EXPECT_EQ(ike2_process_ppk_identity(fixed.data(), 11, false, mine, unknown), 0u);
  EXPECT_EQ(mine.kind, IKE2_PPK_ID_OPAQUE_KIND);
  EXPECT_EQ(mine.length, 3);
  const Bytes empty = {0, 0, 0, 8, 0, 0, 0x40, 0x34};
  EXPECT_EQ(ike2_process_ppk_identity(empty.data(), 8, true, got, unknown), 144u);
  const Bytes spi = {0, 0, 0, 12, 0, 1, 0x40, 0x34, 9, 1, 'x', 'y'};
  EXPECT_EQ(ike2_process_ppk_identity(spi.data(), 12, true, got, unknown), 147u);
  const Bytes other = {0, 0, 0, 10, 0, 0, 0x40, 0x34, 7, 'z'};
  EXPECT_EQ(ike2_process_ppk_identity(other.data(), 10, true, got, unknown), 0u);
  EXPECT_EQ(unknown, 7);
  EXPECT_EQ(got.kind, 0);
  ike_id_free(id);
  ike_id_free(wrong);
  ike_id_free(got);
  ike_id_free(mine);
}

// prf+ (PPK, SK_d) cut to 32 and 64 octets (T1 only, T1 and T2 for SHA-256) equals Python's.
TEST(Ike2Ppk, MixingEqualsPythonPrfPlus) {
  const std::string python = vt_test::python();
  if (python.empty()) GTEST_SKIP() << "python3 is missing";
  CM::SetPresharedKey("pq-office", "post quantum preshared key of the office");
  struct Case {
    IkeAlgId prf;
    const char* hash;
    uint32_t key_size;
  } cases[] = {
      {0x07005000, "sha256", 32}, {0x07005000, "sha256", 64}, {0x07005200, "sha512", 64}, {0x07001400, "sha1", 20}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.hash + std::to_string(c.key_size));
    Bytes sk_d(ike_alg_key_size(c.prf));
    for (size_t i = 0; i < sk_d.size(); ++i) sk_d[i] = static_cast<uint8_t>(0x30 + i);
    uint64_t slot = 0;
    ASSERT_EQ(ike_zp_open_key_bytes(0, c.prf, 5, 0, sk_d.data(), static_cast<uint32_t>(sk_d.size()), &slot), 0);
    ASSERT_EQ(ike2_ppk_mix_key(c.prf, &slot, "pq-office", c.key_size), 0);
    const Bytes mixed = octets(slot);
    const std::string script =
        std::string("import hmac,hashlib; k=b'post quantum preshared key of the office'; s=bytes.fromhex('") +
        hex(sk_d) + "'); out=b''; t=b''; i=1\nwhile len(out) < " + std::to_string(c.key_size) +
        ":\n    t=hmac.new(k, t+s+bytes([i]), hashlib." + c.hash +
        ").digest(); out+=t; i+=1\nprint(out[:" + std::to_string(c.key_size) + "].hex())";
    // A file of this process's own: another run of the program may be checking its keys at the same time.
    const std::string path = "/tmp/ikepay45_ppk_" + std::to_string(getpid()) + ".py";
    std::FILE* f = std::fopen(path.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fputs(script.c_str(), f);
    std::fclose(f);
    EXPECT_EQ(hex(mixed) + "\n", run(python + " " + path));
    std::remove(path.c_str());
    ike_zp_close(&slot);
  }
  // A PPK missing from the store: 55, and the old key stays.
  uint64_t slot = 0;
  const Bytes key(32, 1);
  ASSERT_EQ(ike_zp_open_key_bytes(0, 0x07005000, 5, 0, key.data(), 32, &slot), 0);
  const uint64_t before = slot;
  EXPECT_EQ(ike2_ppk_mix_key(0x07005000, &slot, "no such ppk"), 55);
  EXPECT_EQ(slot, before);
  EXPECT_EQ(octets(slot), key);
  ike_zp_close(&slot);
}
