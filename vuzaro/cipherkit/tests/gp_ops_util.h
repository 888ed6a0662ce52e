// Helpers of the operation tests: keys with known values made through the interface itself (a raw-data
// hash object holding the value, then GPDeriveKey), and a key's value read back (GPHashSessionKey into
// a raw-data object).
#pragma once

#include <cipherkit/gp.h>

#include <string>
#include <vector>

#include "gp_test_env.h"
#include "test_util.h"

namespace gpops {

using Bytes = std::vector<uint8_t>;

// Library started, one provider open.
class Ops : public ::testing::Test {
protected:
  GPProvHandle prov = nullptr;
  std::vector<GPKeyHandle*> keys;
  std::vector<GPHashHandle> hashes;

  void SetUp() override {
    gptest::init();
    ASSERT_EQ(GPOpenProvider(nullptr, &prov), GP_OK);
  }
  void TearDown() override {
    for (GPHashHandle h : hashes) GPDestroyHash(h);
    for (GPKeyHandle* k : keys) GPDestroyKey(k);
    if (prov) GPCloseProvider(prov);
  }

  GPKeyHandle* own(GPKeyHandle* k) {
    if (k) keys.push_back(k);
    return k;
  }
  GPHashHandle own(GPHashHandle h) {
    if (h) hashes.push_back(h);
    return h;
  }

  GPHashHandle hash(uint32_t alg, GPKeyHandle* key = nullptr) {
    GPHashHandle h = nullptr;
    EXPECT_EQ(GPCreateHash(prov, alg, key, &h), GP_OK) << "alg " << alg;
    return own(h);
  }

  // A key of the class whose value is the given bytes (32, or 64 for class 4), optionally with a mode.
  GPKeyHandle* key_from(uint32_t cipher_class, const Bytes& value, uint32_t mode = 0) {
    GPHashHandle h = nullptr;
    EXPECT_EQ(GPCreateHash(prov, GP_HASH_RAW, nullptr, &h), GP_OK);
    EXPECT_EQ(GPSetHash(h, value.data(), static_cast<uint32_t>(value.size())), GP_OK);
    GPKeyHandle* k = nullptr;
    EXPECT_EQ(GPDeriveKey(prov, cipher_class, h, &k), GP_OK);
    GPDestroyHash(h);
    if (k && mode) {
      EXPECT_EQ(GPSetKeyParam(k, KP_Mode, &mode), GP_OK);
    }
    return own(k);
  }
  GPKeyHandle* key_from(uint32_t cipher_class, const std::string& hex_value, uint32_t mode = 0) {
    return key_from(cipher_class, cktest::hex(hex_value), mode);
  }

  // The key's value in the byte order in which it was given.
  std::string value_of(GPKeyHandle* key, uint32_t size = 32) {
    GPHashHandle h = nullptr;
    EXPECT_EQ(GPCreateHash(prov, GP_HASH_RAW, nullptr, &h), GP_OK);
    EXPECT_EQ(GPHashSessionKey(h, key), GP_OK);
    Bytes out(size);
    uint32_t n = size;
    EXPECT_EQ(GPGetHash(h, out.data(), &n), GP_OK);
    GPDestroyHash(h);
    return cktest::to_hex(out);
  }

  std::string digest(GPHashHandle h) {
    uint8_t out[64];
    uint32_t n = sizeof(out);
    EXPECT_EQ(GPGetHash(h, out, &n), GP_OK);
    return cktest::to_hex(out, n);
  }

  void set_iv(GPKeyHandle* k, const std::string& iv_hex) {
    const Bytes iv = cktest::hex(iv_hex);
    EXPECT_EQ(GPSetKeyParam(k, KP_IV, iv.data()), GP_OK);
  }
};

inline Bytes bytes(const std::string& s) { return Bytes(s.begin(), s.end()); }

}  // namespace gpops
