// The kernel twin over the kernel-mode CSP module, both in this process: start-up and its refusals, exchange keys
// agreed with a user half made here over the user-mode CSP, kernel opens of keys wrapped under them, and the rows'
// packets: IMIT values equal to the user-mode CSP's, MGM and MGMAC and counter mode with IMIT round trips with
// forged tags refused.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <kernel/kapi.h>
#include <vt_test/depth.h>
#include <vt_test/private_root.h>
#include <vt_test/tree.h>

#include <atomic>
#include <cstring>
#include <vector>

#include <registry/registry.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include <zpm/kplugin.h>

#include "plugin.h"

using namespace extprov_mod;
using Bytes = std::vector<uint8_t>;

namespace {

// The kernel-mode CSP module, loaded once it is wanted.
struct CspModule {
  // The library handle stays null until load() and goes back to null in unload(), so unload() can
  // tell whether there is a library to close.
  void* handle = nullptr;
  kapi::KDriverObject driver;
  // Fills the same driver object that unload() later passes back to the module's own unload
  // routine. The function returns void because the ASSERT_ macros leave by a plain return.
  void load() {
    handle = dlopen(CPDRVLIB_MOD, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(handle, nullptr) << dlerror();
    auto entry = reinterpret_cast<kapi::KDriverEntry>(dlsym(handle, kapi::kDriverEntryName));
    ASSERT_EQ(entry(&driver, "\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Services\\cpdrvlib"),
              kapi::STATUS_SUCCESS);
  }
  // The driver's unload routine lives in the library, so it has to run before dlclose. Resetting
  // both members afterwards makes a second call do nothing, and TearDown relies on that for tests
  // that never loaded the module.
  void unload() {
    if (driver.unload) driver.unload(&driver);
    driver = kapi::KDriverObject{};
    if (handle) dlclose(handle);
    handle = nullptr;
  }
};

// One control request; the reply's data after the length word.
bool request(uint32_t code, const Bytes& payload, Bytes& reply, uint32_t capacity = 1024) {
  // One buffer carries the request in and the reply out, so it is sized for the larger of the two.
  // A 44-byte payload with capacity 1024 gives 1032 bytes, of which the handler is told that 52
  // are input.
  Bytes buf(8 + std::max<size_t>(payload.size(), capacity));
  const uint32_t n = uint32_t(payload.size());
  std::memcpy(buf.data(), &n, 4);
  std::memcpy(buf.data() + 4, &capacity, 4);
  // The removal request has no payload, and data() of an empty vector may be null, which memcpy
  // does not allow even for zero bytes.
  if (!payload.empty()) std::memcpy(buf.data() + 8, payload.data(), payload.size());
  uint32_t info = 0;
  // False means the handler refused the request as a whole, and reply is left as it was. A refusal
  // by the plug-in itself still returns true and shows up in the status word.
  if (!handle_request(code, buf.data(), uint32_t(8 + payload.size()), uint32_t(buf.size()), &info)) return false;
  uint32_t length = 0;
  std::memcpy(&length, buf.data(), 4);
  // The handler overwrites the request with a length word and the data after it. A 12-byte
  // start-up reply lies in bytes 4 to 15 of the buffer.
  reply.assign(buf.begin() + 4, buf.begin() + 4 + length);
  return true;
}

// A reply shorter than 4 bytes reads as 0, so a test for which a missing status matters has to
// check the size as well.
int32_t status_of(const Bytes& reply) {
  int32_t st = 0;
  if (reply.size() >= 4) std::memcpy(&st, reply.data(), 4);
  return st;
}

// Four words, then the random bytes. The last word always announces random_length, while extra
// shortens what really follows: (5, 32, 1) gives 47 bytes where the words promise 48.
Bytes load_payload(uint32_t major, uint32_t random_length, uint32_t extra = 0) {
  Bytes p(16 + random_length - extra, 0x42);
  const uint32_t words[4] = {major, 12000, PROV_GOST_2012_256, random_length};
  std::memcpy(p.data(), words, 16);
  return p;
}

// Appends the object's bytes in host order without padding. The argument's type sets the field
// width, which is why callers cast lengths to uint32_t or uint16_t explicitly.
template <typename T>
void put(Bytes& out, const T& v) {
  const auto* p = reinterpret_cast<const uint8_t*>(&v);
  out.insert(out.end(), p, p + sizeof v);
}

// Plays both sides of the protocol in one process: user_ and exch_ stand for the user half, while
// requests and opens go straight to the plug-in's functions. A test that needs a running plug-in
// calls start(), then agree() on an entry, and can then build requests with open_request() under
// the agreed id.
class ExtprovMod : public ::testing::Test {
protected:
  static void SetUpTestSuite() { init_table(); }
  void SetUp() override {
    vt_test::privateRoot();
    // CRYPT_VERIFYCONTEXT opens the provider without a stored key container, so the keys made here
    // live no longer than this context.
    ASSERT_TRUE(CryptAcquireContextA(&user_, nullptr, nullptr, PROV_GOST_2012_256, CRYPT_VERIFYCONTEXT));
  }
  // The exchange keys go before the context they belong to, and the plug-in is shut down while the
  // kernel-mode CSP is still loaded, since it works through that module.
  void TearDown() override {
    for (auto& [id, key] : exch_) CryptDestroyKey(key);
    uint32_t in_use = 0;
    finit_plugin(nullptr);
    (void)in_use;
    module_.unload();
    CryptReleaseContext(user_, 0);
  }
  // The CSP module has to be loaded first: without it the start-up request answers
  // ZP_ERR_CANT_OPEN, as StartUpRefusalsAndRetry shows.
  void start() {
    module_.load();
    Bytes reply;
    ASSERT_TRUE(request(kcrypt::kIoctlLoadPlugin, load_payload(5, 128), reply));
    ASSERT_EQ(status_of(reply), ZP_OK);
    EXPECT_EQ(reply.size(), 12u);
  }
  // The user half of an agreement on an entry: the kernel's reply turned into the user's exchange key.
  int32_t agree(uint32_t ctx, uint32_t id) {
    HCRYPTKEY eph = 0;
    EXPECT_TRUE(CryptGenKey(user_, CALG_DH_GR3410_12_256_EPHEM, CRYPT_EXPORTABLE, &eph));
    uint8_t blob[256];
    DWORD n = sizeof blob;
    EXPECT_TRUE(CryptExportKey(eph, 0, PUBLICKEYBLOB, 0, blob, &n));
    Bytes payload;
    // The request is the provider cache entry, the id the new key will be known by, the blob
    // length and the ephemeral public key blob.
    put(payload, ctx);
    put(payload, id);
    put(payload, uint32_t(n));
    payload.insert(payload.end(), blob, blob + n);
    Bytes reply;
    EXPECT_TRUE(request(kcrypt::kIoctlCreateExchKey, payload, reply));
    const int32_t st = status_of(reply);
    if (st == ZP_OK) {
      uint32_t m = 0;
      // The reply holds the status at 0, the IV at 4, the blob length at 12 and the kernel's
      // public key blob from 16, hence the expected size of 16 + m.
      std::memcpy(&m, reply.data() + 12, 4);
      EXPECT_EQ(reply.size(), 16u + m);
      HCRYPTKEY agreed = 0;
      // Importing the kernel's public key with the ephemeral private key as the import key
      // performs the Diffie-Hellman agreement. The result must then take the IV the kernel sent,
      // so that both sides hold the same key state.
      EXPECT_TRUE(CryptImportKey(user_, reply.data() + 16, m, eph, CRYPT_EXPORTABLE, &agreed));
      EXPECT_TRUE(CryptSetKeyParam(agreed, KP_IV, reply.data() + 4, 0));
      const ALG_ID g = CALG_G28147, pro = CALG_PRO_EXPORT;
      // The agreed key is first made a GOST 28147-89 key and then switched to CALG_PRO_EXPORT, the
      // wrapping that CryptExportKey applies when open_request() exports a key under it.
      EXPECT_TRUE(CryptSetKeyParam(agreed, KP_ALGID, reinterpret_cast<const BYTE*>(&g), 0));
      EXPECT_TRUE(CryptSetKeyParam(agreed, KP_ALGID, reinterpret_cast<const BYTE*>(&pro), 0));
      // exch_ owns the agreed key from here on and TearDown destroys it. The entry number is not
      // kept, so open_request() finds the key by id alone. A refused agreement adds nothing.
      exch_.push_back({id, agreed});
    }
    CryptDestroyKey(eph);
    return st;
  }
  // Makes a CSP key from raw bytes by setting them as a hash value and deriving the key from that
  // hash. CryptSetHashParam takes no length and reads a whole 256-bit digest, so bytes must hold
  // at least 32. The caller destroys the returned key.
  HCRYPTKEY user_key(ALG_ID alg, const Bytes& bytes) {
    HCRYPTHASH h = 0;
    HCRYPTKEY k = 0;
    EXPECT_TRUE(CryptCreateHash(user_, CALG_GR3411_2012_256, 0, 0, &h));
    EXPECT_TRUE(CryptSetHashParam(h, HP_HASHVAL, bytes.data(), 0));
    EXPECT_TRUE(CryptDeriveKey(user_, alg, h, CRYPT_EXPORTABLE, &k));
    CryptDestroyHash(h);
    return k;
  }
  // A kernel open request: the key of these bytes wrapped under the user's exchange key of that id.
  Bytes open_request(uint16_t row, uint32_t ctx, uint32_t id, ALG_ID alg, const Bytes& key, const Bytes& salt) {
    HCRYPTKEY wrap = 0;
    // The last match wins, so if a test agreed twice under one id, the newer key would do the
    // wrapping.
    for (auto& [i, k] : exch_)
      if (i == id) wrap = k;
    EXPECT_NE(wrap, 0u);
    HCRYPTKEY k = user_key(alg, key);
    uint8_t blob[256];
    DWORD n = sizeof blob;
    EXPECT_TRUE(CryptExportKey(k, wrap, SIMPLEBLOB, 0, blob, &n));
    CryptDestroyKey(k);
    Bytes r;
    // Field offsets that the tests below patch by number: row at 0 (two bytes), entry at 2, flags
    // at 6, key id at 10, blob length at 14, blob from 18. The two-byte salt length and the salt
    // follow the blob, so with an empty salt the request ends in that length.
    put(r, row);
    put(r, ctx);
    put(r, uint32_t(0));
    put(r, id);
    put(r, uint32_t(n));
    r.insert(r.end(), blob, blob + n);
    put(r, uint16_t(salt.size()));
    r.insert(r.end(), salt.begin(), salt.end());
    return r;
  }
  // For instances that ZP_Alg_K2K_Open allocated: the row's Close runs first because it still
  // needs the instance, then the memory goes back to the pool. Null is accepted, so a refused open
  // needs no special case, and the caller's pointer is cleared.
  static void close(ZPAlgInstance*& instance) {
    if (!instance) return;
    reinterpret_cast<kcrypt::CloseFn>(instance->Ops.Close)(instance);
    kapi::pool_free(instance);
    instance = nullptr;
  }

  CspModule module_;
  HCRYPTPROV user_ = 0;
  // Pairs of key id and agreed key, in the order of agreement.
  std::vector<std::pair<uint32_t, HCRYPTKEY>> exch_;
};

TEST_F(ExtprovMod, StartUpRefusalsAndRetry) {
  struct Case {
    const char* what;
    Bytes payload;
    int32_t status;
  };
  // Without the kernel-mode CSP.
  Bytes reply;
  // This runs before module_.load() on purpose. The same plug-in must start later in the test, so
  // a failed start-up may not leave it stuck.
  ASSERT_TRUE(request(kcrypt::kIoctlLoadPlugin, load_payload(5, 32), reply));
  EXPECT_EQ(status_of(reply), ZP_ERR_CANT_OPEN);
  EXPECT_EQ(reply.size(), 12u);
  module_.load();
  // The cases run in order against one plug-in: the refusals come first and must not hinder the
  // good start-up after them, and "again" repeats a start-up without a removal in between. 15
  // bytes is one short of the four leading words.
  const Case cases[] = {
      {"15 bytes", Bytes(15, 0), ZP_ERR_INTERNAL},
      {"random longer than the payload", load_payload(5, 32, 1), ZP_ERR_INTERNAL},
      {"version 3", load_payload(3, 32), ZP_ERR_CANT_INIT},
      {"version 6", load_payload(6, 32), ZP_ERR_CANT_INIT},
      {"version 5", load_payload(5, 32), ZP_OK},
      {"again", load_payload(5, 32), ZP_OK},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(request(kcrypt::kIoctlLoadPlugin, c.payload, reply)) << c.what;
    EXPECT_EQ(status_of(reply), c.status) << c.what;
  }
  // Removal while an instance is held, then for real; a new start-up follows.
  std::atomic_ref<uint32_t>(control_block().InUse).store(1);
  // The reply is the number of instances in use. While it is 1 the plug-in stays up and the CSP
  // session remains ready; once the count is 0 the same request really shuts it down.
  ASSERT_TRUE(request(kcrypt::kIoctlRemovePlugin, {}, reply));
  uint32_t count = 0;
  std::memcpy(&count, reply.data(), 4);
  EXPECT_EQ(count, 1u);
  EXPECT_TRUE(csp::ready());
  std::atomic_ref<uint32_t>(control_block().InUse).store(0);
  ASSERT_TRUE(request(kcrypt::kIoctlRemovePlugin, {}, reply));
  std::memcpy(&count, reply.data(), 4);
  EXPECT_EQ(count, 0u);
  EXPECT_FALSE(csp::ready());
  ASSERT_TRUE(request(kcrypt::kIoctlLoadPlugin, load_payload(4, 16), reply));
  EXPECT_EQ(status_of(reply), ZP_OK);

  // The configuration reply: the open entry and the six rows with their operations.
  Bytes conf_req;
  put(conf_req, uint32_t(1));
  ASSERT_TRUE(request(kcrypt::kIoctlGetPluginConf, conf_req, reply, 4096));
  ASSERT_EQ(reply.size(), kcrypt::kConfHeaderReply + 6 * kcrypt::kConfAlgReply);
  // The plug-in header starts at 12, after a 4-byte word and the 8-byte address of the open entry.
  ZPPluginHeader h;
  std::memcpy(&h, reply.data() + 12, sizeof h);
  EXPECT_STREQ(h.Name, "extprov");
  EXPECT_EQ(h.AlgCount, 6u);
}

TEST_F(ExtprovMod, ExchangeKeysAndKernelOpens) {
  start();
  ASSERT_EQ(agree(5, 1), ZP_OK);
  const Bytes key(32, 0x33);
  ZPAlgInstance* inst = nullptr;
  // Row 1 is the IMIT row, which takes a GOST 28147-89 key and no salt.
  Bytes req = open_request(1, 5, 1, CALG_G28147, key, {});
  ASSERT_EQ(ZP_Alg_K2K_Open(req.data(), uint32_t(req.size()), &inst), ZP_OK);

  // The IMIT value is the user-mode CSP's for the same key.
  Bytes data(1000);
  for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(i * 7);
  HCRYPTKEY uk = user_key(CALG_G28147, key);
  HCRYPTHASH uh = 0;
  ASSERT_TRUE(CryptCreateHash(user_, CALG_G28147_IMIT, uk, 0, &uh));
  ASSERT_TRUE(CryptHashData(uh, data.data(), DWORD(data.size()), 0));
  uint8_t want[4];
  DWORD n = 4;
  ASSERT_TRUE(CryptGetHashParam(uh, HP_HASHVAL, want, &n, 0));
  CryptDestroyHash(uh);
  CryptDestroyKey(uk);
  uint8_t got[4] = {};
  uint32_t len = 4;
  // With a null last argument the value is computed into got; with a pointer there, as in the next
  // calls, it is checked against those 4 bytes instead.
  EXPECT_EQ(mac_transform(inst, data.data(), uint32_t(data.size()), got, &len, nullptr), ZP_OK);
  EXPECT_EQ(0, std::memcmp(got, want, 4));
  EXPECT_EQ(mac_transform(inst, data.data(), uint32_t(data.size()), got, &len, want), ZP_OK);
  uint8_t wrong[4] = {want[0], want[1], want[2], uint8_t(want[3] ^ 1)};
  // Repeating the refusal shows that a failed check does not change how the instance treats the
  // next one.
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(mac_transform(inst, data.data(), uint32_t(data.size()), got, &len, wrong), ZP_ERR_NOT_EQUAL);
  // An IMIT value is 4 bytes, so a length of 5 is refused as a bad parameter.
  len = 5;
  EXPECT_EQ(mac_transform(inst, data.data(), 1, got, &len, nullptr), ZP_ERR_BAD_PARAMETERS);
  close(inst);

  // The second agreement keeps the first key as previous; the third drops it.
  ASSERT_EQ(agree(5, 2), ZP_OK);
  // This request is kept for the table below: the same bytes open now, while id 1 is the previous
  // key, and are refused once the third agreement has dropped it.
  Bytes under1 = open_request(1, 5, 1, CALG_G28147, key, {});
  ASSERT_EQ(ZP_Alg_K2K_Open(under1.data(), uint32_t(under1.size()), &inst), ZP_OK);
  close(inst);
  ASSERT_EQ(agree(5, 3), ZP_OK);
  Bytes under2 = open_request(1, 5, 2, CALG_G28147, key, {});

  struct Case {
    const char* what;
    Bytes request;
    int32_t status;
  };
  Bytes bad_row = under2, bad_ctx = under2, long_blob = under2, long_salt = under2;
  // Each edit breaks one field of a good request: row 6 is one past the last row, the entry at
  // offset 2 becomes 64, the blob length at 14 runs past the end, and the salt length in the last
  // two bytes claims one byte that is not there.
  bad_row[0] = 6;
  const uint32_t ctx64 = 64, big = 0x7FFFFFFF;
  std::memcpy(bad_ctx.data() + 2, &ctx64, 4);
  std::memcpy(long_blob.data() + 14, &big, 4);
  long_salt[long_salt.size() - 2] = 1;
  const Case cases[] = {
      {"17 bytes", Bytes(under2.begin(), under2.begin() + 17), ZP_ERR_INTERNAL},
      {"row 6", bad_row, ZP_ERR_INTERNAL},
      {"entry 64", bad_ctx, ZP_ERR_INTERNAL},
      {"key of two agreements ago", under1, ZP_ERR_INTERNAL},
      {"blob past the end", long_blob, ZP_ERR_INTERNAL},
      {"salt past the end", long_salt, ZP_ERR_INTERNAL},
      {"previous key", under2, ZP_OK},
  };
  // An instance must come out exactly when the status is ZP_OK. The last case opens the unedited
  // request, which ties each refusal of an edited copy to its edit.
  for (const Case& c : cases) {
    ZPAlgInstance* got_inst = nullptr;
    EXPECT_EQ(ZP_Alg_K2K_Open(c.request.data(), uint32_t(c.request.size()), &got_inst), c.status) << c.what;
    EXPECT_EQ(got_inst != nullptr, c.status == ZP_OK) << c.what;
    close(got_inst);
  }

  // Agreement refusals.
  Bytes reply;
  // An agreement request needs three words, 12 bytes, before the blob, so 11 is refused as
  // malformed. A bad entry number or an unusable blob gives ZP_ERR_FAILURE instead.
  Bytes short_payload(11, 0);
  ASSERT_TRUE(request(kcrypt::kIoctlCreateExchKey, short_payload, reply));
  EXPECT_EQ(status_of(reply), ZP_ERR_INTERNAL);
  Bytes far;
  put(far, uint32_t(64));
  put(far, uint32_t(1));
  put(far, uint32_t(0));
  ASSERT_TRUE(request(kcrypt::kIoctlCreateExchKey, far, reply));
  EXPECT_EQ(status_of(reply), ZP_ERR_FAILURE);
  Bytes garbage;
  put(garbage, uint32_t(7));
  put(garbage, uint32_t(1));
  put(garbage, uint32_t(16));
  garbage.resize(garbage.size() + 16, 0xEE);
  ASSERT_TRUE(request(kcrypt::kIoctlCreateExchKey, garbage, reply));
  EXPECT_EQ(status_of(reply), ZP_ERR_FAILURE);
  // A failed agreement replies with the status word alone, without IV or public key.
  EXPECT_EQ(reply.size(), 4u);
}

// A packet: header (with the IV field at its end), data and the trailing count; the tag apart.
struct TestPacket {
  Bytes message, tag;
  uint32_t control;
  // The entries hold raw addresses into message and tag. A copied TestPacket therefore still
  // points at the original's buffers until its two addresses are set again, as the tests do for
  // each forged copy.
  PacketBuffer list[2];
  TestPacket(uint32_t header, uint32_t data, uint32_t tail, uint32_t tag_length, uint32_t icv) {
    message.resize(header + data + tail);
    for (size_t i = 0; i < message.size(); ++i) message[i] = uint8_t(i * 13 + 1);
    tag.assign(tag_length, 0);
    // The tag length goes into bits 8 to 11 in units of 4 bytes: a 12-byte tag is passed as 3 and
    // adds 0x300.
    control = kcrypt::make_control(0, tail, header) | (icv & 0xF) << 8;
    list[0] = {reinterpret_cast<uintptr_t>(message.data()), uint32_t(message.size()), 0};
    list[1] = {reinterpret_cast<uintptr_t>(tag.data()), tag_length, 0};
  }
};

TEST_F(ExtprovMod, MgmRowsRoundTripAndRefuseForgedTags) {
  start();
  ASSERT_EQ(agree(3, 1), ZP_OK);
  const Bytes key(32, 0x5C);
  struct Row {
    uint16_t index;
    ALG_ID alg;
    uint32_t salt;
  };
  // Rows 2 and 3 are Magma with a 4-byte salt, rows 4 and 5 Kuznyechik with a 12-byte salt.
  for (const Row& r : {Row{2, CALG_GR3412_2015_M, 4}, Row{3, CALG_GR3412_2015_M, 4}, Row{4, CALG_GR3412_2015_K, 12},
                       Row{5, CALG_GR3412_2015_K, 12}}) {
    const Bytes salt(r.salt, 0xA5);
    Bytes req = open_request(r.index, 3, 1, r.alg, key, salt);
    ZPAlgInstance *tx = nullptr, *rx = nullptr;
    // Sender and receiver are separate instances opened from one request, so neither can lean on
    // state the other has built up.
    ASSERT_EQ(ZP_Alg_K2K_Open(req.data(), uint32_t(req.size()), &tx), ZP_OK) << r.index;
    ASSERT_EQ(ZP_Alg_K2K_Open(req.data(), uint32_t(req.size()), &rx), ZP_OK) << r.index;
    // Mode 22 authenticates without encrypting, so for these rows the data must leave the sender
    // unchanged.
    const bool mac_only = tx->Alg.Mode == 22;
    for (uint32_t size : {1u, 64u, 1400u}) {
      // Magma rows use 8-byte tags. Kuznyechik uses 16 bytes when it only authenticates and 12
      // when it also encrypts.
      const uint32_t tag = mac_only ? (r.salt == 4 ? 8 : 16) : (r.salt == 4 ? 8 : 12);
      TestPacket p(24, size, 2, tag, tag / 4);
      const Bytes plain = p.message;
      ASSERT_EQ(mgm_encrypt(tx, p.list, 2, nullptr, &p.control, nullptr), ZP_OK) << r.index;
      // The IV carries position (0, 0, 0) and the packet number.
      EXPECT_EQ(p.message[16], 0);
      EXPECT_EQ(Bytes(p.message.begin() + 24, p.message.end() - 2) == Bytes(plain.begin() + 24, plain.end() - 2),
                mac_only)
          << r.index;
      // The forged copy goes first, because decryption works in place and would consume p. The
      // genuine packet must then still be accepted, so a refused tag may not spoil the receiver's
      // state.
      TestPacket forged = p;
      forged.list[0].Address = reinterpret_cast<uintptr_t>(forged.message.data());
      forged.list[1].Address = reinterpret_cast<uintptr_t>(forged.tag.data());
      forged.tag[0] ^= 1;
      EXPECT_EQ(mgm_decrypt(rx, forged.list, 2, nullptr, &forged.control, nullptr), ZP_ERR_NOT_EQUAL) << r.index;
      ASSERT_EQ(mgm_decrypt(rx, p.list, 2, nullptr, &p.control, nullptr), ZP_OK) << r.index;
      // The comparison starts at byte 24 because the sender has overwritten the IV field in bytes
      // 16 to 23.
      EXPECT_EQ(Bytes(p.message.begin() + 24, p.message.end()), Bytes(plain.begin() + 24, plain.end())) << r.index;
    }
    close(tx);
    close(rx);
  }
}

TEST_F(ExtprovMod, CounterModeWithImitRoundTripsAcrossGenerations) {
  start();
  ASSERT_EQ(agree(0, 9), ZP_OK);
  const Bytes key(32, 0x17), mac_key(32, 0x71);
  Bytes creq = open_request(0, 0, 9, CALG_G28147, key, {});
  Bytes mreq = open_request(1, 0, 9, CALG_G28147, mac_key, {});
  ZPAlgInstance *tx = nullptr, *rx = nullptr, *tmac = nullptr, *rmac = nullptr;
  ASSERT_EQ(ZP_Alg_K2K_Open(creq.data(), uint32_t(creq.size()), &tx), ZP_OK);
  ASSERT_EQ(ZP_Alg_K2K_Open(creq.data(), uint32_t(creq.size()), &rx), ZP_OK);
  ASSERT_EQ(ZP_Alg_K2K_Open(mreq.data(), uint32_t(mreq.size()), &tmac), ZP_OK);
  ASSERT_EQ(ZP_Alg_K2K_Open(mreq.data(), uint32_t(mreq.size()), &rmac), ZP_OK);
  // The count comes from vt_test::cases, and the check at packet 4096 below takes place only when
  // it is above 4096.
  const uint32_t packets = uint32_t(vt_test::cases(5000));
  for (uint32_t i = 0; i < packets; ++i) {
    // Even packets carry an IMIT tag and odd ones pass no MAC instance, so one pair of cipher
    // instances has to handle both kinds in turn.
    const bool with_mac = i % 2 == 0;
    // The IV field is the last 16 bytes of the 32-byte header. The data runs from 8 to 107 bytes,
    // followed by one trailing byte.
    TestPacket p(32, 8 + i % 100, 1, 4, 1);
    const Bytes plain = p.message;
    ASSERT_EQ(diver_encrypt(tx, p.list, 2, with_mac ? tmac : nullptr, &p.control, nullptr), ZP_OK) << i;
    // Packets 0 to 4095 form the first generation. Packet 4096 opens the second, so byte 19 of the
    // IV field has gone from 0 to 1 while the index byte at 27 is 0 again.
    if (i == 0 || i == 4096) {
      // Each generation starts at index 0 with its state number.
      const uint8_t want_state = i == 0 ? 0 : 1;
      EXPECT_EQ(p.message[19], want_state) << i;
      EXPECT_EQ(p.message[27], 0) << i;
    }
    if (with_mac && i % 10 == 0) {
      TestPacket forged = p;
      forged.list[0].Address = reinterpret_cast<uintptr_t>(forged.message.data());
      forged.list[1].Address = reinterpret_cast<uintptr_t>(forged.tag.data());
      // Byte 40 exists even in the shortest packet, which is 32 + 8 + 1 = 41 bytes long. There it
      // is the trailing byte, while in longer packets it is encrypted data; both are covered by
      // the tag.
      forged.message[40] ^= 0x80;
      EXPECT_EQ(diver_decrypt(rx, forged.list, 2, rmac, &forged.control, nullptr), ZP_ERR_NOT_EQUAL) << i;
    }
    ASSERT_EQ(diver_decrypt(rx, p.list, 2, with_mac ? rmac : nullptr, &p.control, nullptr), ZP_OK) << i;
    // All but the IV field the sender filled in.
    std::copy(p.message.begin() + 16, p.message.begin() + 32, p.message.begin() + 16);
    EXPECT_EQ(Bytes(p.message.begin(), p.message.begin() + 16), Bytes(plain.begin(), plain.begin() + 16)) << i;
    ASSERT_EQ(Bytes(p.message.begin() + 32, p.message.end()), Bytes(plain.begin() + 32, plain.end())) << i;
  }
  for (ZPAlgInstance** x : {&tx, &rx, &tmac, &rmac}) close(*x);

  // The packet engine's direct open passes no entry and gets entry 0; keys as bytes need no exchange key.
  for (uint32_t row : {0u, 2u, 4u}) {
    // These are plain copies of table rows, opened in place, so they are closed through their own
    // Close and never returned to the pool.
    ZPAlgInstance a = alg_table()[row], b = alg_table()[row];
    // The cipher key and the salt are passed as one run of bytes: 32 alone for row 0, 32 + 4 for
    // row 2 and 32 + 12 for row 4.
    Bytes key_bytes(row == 0 ? 32 : row == 2 ? 36 : 44, 0x66);
    ZPKeyDescriptor keys[3] = {};
    keys[0].Type = ZPA_DATA;
    keys[0].Value = reinterpret_cast<uintptr_t>(key_bytes.data());
    keys[0].Length = uint16_t(key_bytes.size());
    auto open = reinterpret_cast<kcrypt::OpenFn>(a.Ops.Open);
    ASSERT_EQ(open(0, &a, keys, 0), ZP_OK) << row;
    ASSERT_EQ(open(0, &b, keys, 0), ZP_OK) << row;
    TestPacket p(32, 100, 0, row == 4 ? 12 : 8, row == 4 ? 3 : 2);
    const Bytes plain = p.message;
    // Row 0 runs here without a MAC instance, so it is given just the message buffer; the MGM rows
    // also need the tag buffer.
    ASSERT_EQ(reinterpret_cast<kcrypt::PacketFn>(a.Ops.Forward)(&a, p.list, row ? 2 : 1, nullptr, &p.control, nullptr),
              ZP_OK)
        << row;
    ASSERT_EQ(reinterpret_cast<kcrypt::PacketFn>(b.Ops.Backward)(&b, p.list, row ? 2 : 1, nullptr, &p.control, nullptr),
              ZP_OK)
        << row;
    EXPECT_EQ(Bytes(p.message.begin() + 32, p.message.end()), Bytes(plain.begin() + 32, plain.end())) << row;
    reinterpret_cast<kcrypt::CloseFn>(a.Ops.Close)(&a);
    reinterpret_cast<kcrypt::CloseFn>(b.Ops.Close)(&b);
  }
}

}  // namespace

namespace {

// Mutated requests never crash and never hand out an instance for a request that is not whole.
TEST_F(ExtprovMod, MutatedRequestsAreRefusedOrServed) {
  start();
  ASSERT_EQ(agree(1, 4), ZP_OK);
  const Bytes valid = open_request(4, 1, 4, CALG_GR3412_2015_K, Bytes(32, 0x21), Bytes(12, 0x12));
  uint32_t seed = 12345;
  // A fixed seed makes the sequence of mutations repeatable. The low 8 bits are dropped because
  // they repeat soonest in a generator of this kind.
  auto next = [&] {
    seed = seed * 1103515245u + 12345u;
    return seed >> 8;
  };
  const uint64_t count = vt_test::cases(20000);
  for (uint64_t i = 0; i < count; ++i) {
    Bytes r = valid;
    const uint32_t edits = 1 + next() % 4;
    for (uint32_t e = 0; e < edits; ++e) {
      // Kind 0 changes one byte by a nonzero mask, kind 1 cuts the request or pads it with zeros
      // by up to 7 bytes, and kind 2 overwrites a byte of the blob length at 14 to 17.
      const uint32_t kind = next() % 3;
      if (kind == 0 && !r.empty()) r[next() % r.size()] ^= uint8_t(1 + next() % 255);
      if (kind == 1) r.resize(next() % (r.size() + 8), 0);
      if (kind == 2 && r.size() > 18) r[14 + next() % 4] = uint8_t(next());
    }
    ZPAlgInstance* inst = nullptr;
    const int32_t st = ZP_Alg_K2K_Open(r.data(), uint32_t(r.size()), &inst);
    // Some mutations may still leave a request that opens, so either outcome is accepted as long
    // as the status and the instance agree.
    EXPECT_EQ(inst != nullptr, st == ZP_OK);
    if (inst) {
      // The row number may have been mutated too, so the packet goes through the instance's own
      // Forward. Its status is ignored, as the packet need not suit that row.
      TestPacket p(24, 40, 1, 8, 2);
      reinterpret_cast<kcrypt::PacketFn>(inst->Ops.Forward)(inst, p.list, 2, nullptr, &p.control, nullptr);
      close(inst);
    }
    Bytes reply;
    // The first 60 mutated bytes also serve as an agreement or start-up payload in turn. Whatever
    // the verdict, the reply must hold at least a status word.
    const uint32_t code = i % 2 ? kcrypt::kIoctlCreateExchKey : kcrypt::kIoctlLoadPlugin;
    ASSERT_TRUE(request(code, Bytes(r.begin(), r.begin() + std::min<size_t>(r.size(), 60)), reply));
    EXPECT_GE(reply.size(), 4u);
  }
}

}  // namespace

namespace {

// A registry MaxHandles above 0x1000000 is used as 0x1000000, and said so.
TEST_F(ExtprovMod, MaxHandlesFromTheRegistryIsBounded) {
  const std::string key = "SYSTEM\\CurrentControlSet\\Services\\extprov";
  std::filesystem::create_directories(std::filesystem::path(registry::defaultPath()).parent_path());
  registry::Store store(registry::defaultPath());
  ASSERT_TRUE(store.load(nullptr));
  // 0x2000000 is twice the limit of 0x1000000, which the log prints in decimal as 16777216.
  const uint32_t big = 0x2000000;
  store.setValue(key + "\\Parameters", registry::Value{"MaxHandles", registry::REG_DWORD,
                                                       std::string(reinterpret_cast<const char*>(&big), 4)});
  ASSERT_TRUE(store.save(nullptr));
  // The service key has to be set and the store saved before start(), because start-up is when
  // MaxHandles is read. It is set back to null at the end so that later tests do not run with this
  // value.
  set_service_key(("\\Registry\\Machine\\" + key).c_str());
  const std::string log = vt_test::privateRoot() + "/kernel_debug.log";
  // The debug output goes to the file just for the duration of start() and is switched away before
  // the file is read.
  kapi::dbg_set_file(log);
  start();
  kapi::dbg_set_file("");
  std::ifstream in(log);
  const std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_NE(text.find("InitPlugin extprov: MaxHandles - erroneous value, max value will be used: 16777216"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("Handles:16777216"), std::string::npos) << text;
  set_service_key(nullptr);
}

}  // namespace

namespace {

// The plug-in manager may call only what the module listed: every value of the configuration reply's rows, the
// open entry, the control block and its two entries, listed once and taken back whole.
TEST(ExtprovModRegistration, ListsWhatTheConfigurationHandsOut) {
  // This test does not use the fixture, so it has to fill the table itself before the module can
  // list its entries.
  init_table();
  ASSERT_TRUE(register_module());
  EXPECT_TRUE(register_module());  // a second call keeps the one listing
  std::vector<uintptr_t> handed;
  for (uint32_t i = 0; i < kAlgCount; ++i) {
    const ZPKernelAlgOps& o = alg_table()[i].Ops;
    // Owner is collected along with the functions: it is the control block's address, as checked
    // for row 2 below, so the block itself is looked up too.
    for (uint64_t v : {o.Open, o.Param, o.Close, o.Forward, o.Backward, o.Owner}) handed.push_back(uintptr_t(v));
  }
  handed.push_back(reinterpret_cast<uintptr_t>(&ZP_Alg_K2K_Open));
  const ControlBlock& block = control_block();
  handed.push_back(uintptr_t(block.AddRef));
  handed.push_back(uintptr_t(block.Release));
  EXPECT_EQ(alg_table()[2].Ops.Owner, reinterpret_cast<uintptr_t>(&block));
  for (uintptr_t v : handed) {
    ASSERT_NE(v, 0u);
    EXPECT_EQ(zpm_entry_registered(v), 1) << std::hex << v;
  }
  // The provider object's entries are callable with the block, as the engine calls them.
  auto* provider = reinterpret_cast<ZpmProvider*>(&control_block());
  // The control block is used directly as the provider object. The two calls are paired so that
  // the use count ends where it began.
  provider->AddRef(provider);
  provider->Release(provider);
  // The lookup matches exact entry addresses, so one byte into a function is not accepted.
  EXPECT_EQ(zpm_entry_registered(reinterpret_cast<uintptr_t>(&not_supported) + 1), 0);
  // One call takes everything back although register_module() ran twice, so registrations are not
  // counted.
  unregister_module();
  for (uintptr_t v : handed) EXPECT_EQ(zpm_entry_registered(v), 0) << std::hex << v;
  unregister_module();  // harmless when nothing is listed
}

}  // namespace
