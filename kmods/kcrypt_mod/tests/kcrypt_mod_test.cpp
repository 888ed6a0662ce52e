// The kernel GOST plug-in as the packet engine and its user-mode holder see it: the module is loaded into the test
// process (as the kernel host loads it), its control device is reached through its socket, and the open entry and
// the operations are called at the addresses its configuration reply carries. The holder's side uses the user build
// of the provider; the key tree is checked against OpenSSL's GOST engine (HMAC with Streebog-256) and the packets
// against the user build's one-shot MGM and counter mode.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <cipherkit/gp.h>
#include <kcrypt/abi.h>
#include <kdev/client.h>
#include <kernel/kapi.h>
#include <vt_test/depth.h>
#include <vt_test/private_root.h>
#include <vt_test/wait.h>
#include <wire/bytes.h>

#include <span>

#include <wire/hex.h>

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

namespace {

// Takes two digits at a time, so "0a1b" gives 0a 1b and a lone last digit is dropped. An empty
// string gives no bytes, which is how a failed openssl_kdf shows up in leaf_of as a leaf of the
// wrong size.
Bytes hex(const std::string& h) {
  Bytes out;
  for (size_t i = 0; i + 1 < h.size(); i += 2) out.push_back(uint8_t(std::stoi(h.substr(i, 2), nullptr, 16)));
  return out;
}
std::string to_hex(const uint8_t* p, size_t n) { return wire::to_hex(std::span<const uint8_t>(p, n)); }
std::string to_hex(const Bytes& b) { return to_hex(b.data(), b.size()); }

// ---- The module in this process ----

struct Module {
  void* handle = nullptr;
  kapi::KDriverObject driver;
  // Stays -1 when loading, the driver entry or the connection fails; the fixture checks it before
  // the first test runs.
  int fd = -1;
  kcrypt::K2KOpenFn open = nullptr;
  // Zero until read_table fills them; the row number here is the same one that open_request and
  // Instance take.
  ZPAlgInstance rows[kcrypt::kAlgCount]{};
};

// The load runs once, on the first call, and the object is never freed, so the module stays mapped
// and its addresses stay good until the process ends. A failed step returns early and leaves the
// later fields at their defaults.
Module& module() {
  static Module* m = [] {
    auto* mod = new Module;
    // Set before the driver entry runs, so that the lines printed while the module starts go to
    // the file whose first line a later test reads.
    kapi::dbg_set_file(vt_test::privateRoot() + "/kcrypt_debug.log");
    // RTLD_LOCAL keeps the module's names out of the lookups of other libraries, which matters
    // because this process also uses the user build of the provider.
    mod->handle = dlopen(KCRYPT_MOD, RTLD_NOW | RTLD_LOCAL);
    if (mod->handle == nullptr) return mod;
    auto entry = reinterpret_cast<kapi::KDriverEntry>(dlsym(mod->handle, kapi::kDriverEntryName));
    if (entry == nullptr || entry(&mod->driver, "SYSTEM\\CurrentControlSet\\Services\\kcrypt") != 0) return mod;
    mod->fd = kdev::connect_device(kapi::device_folder() + "/kcrypt");
    return mod;
  }();
  return *m;
}

struct Reply {
  bool ok = false;
  uint32_t transfer = 0;
  Bytes bytes;  // from the reply's length word on
};

// One request with the device's framing: u32 input length, u32 capacity, input.
Reply ask(uint32_t code, const Bytes& input, uint32_t capacity, int fd = -1) {
  if (fd < 0) fd = module().fd;
  Bytes buf;
  wire::Writer(buf).u32le(uint32_t(input.size()));
  wire::Writer(buf).u32le(capacity);
  buf.insert(buf.end(), input.begin(), input.end());
  Reply r;
  // Sized for the capacity and the 8 bytes of framing, with 64 bytes to spare; it is cut to the
  // received length at the end.
  r.bytes.resize(capacity + 8 + 64);
  uint32_t status = 0;
  size_t n = 0;
  // A failed transfer returns with ok false and the bytes still at their full zeroed size, so
  // callers look at ok before they read anything. A request the device refuses also ends with ok
  // false, after a good transfer.
  if (kdev::transact(fd, code, buf.data(), buf.size(), capacity + 8, r.bytes.data(), r.bytes.size(), &status, &n) !=
      kdev::Xfer::ok)
    return r;
  r.ok = status == kapi::STATUS_SUCCESS;
  r.transfer = uint32_t(n);
  r.bytes.resize(n);
  return r;
}

Bytes conf_input(uint32_t with) {
  Bytes b;
  wire::Writer(b).u32le(with);
  return b;
}

// Reads the table (addresses included) from a GETPLUGINCONF with algorithms.
void read_table() {
  Module& m = module();
  // The full table is 548 + 6 x 204 = 1772 bytes behind the length word. The capacity for it is
  // 1768, and the transfer is 1768 + 8 = 1776.
  const Reply r = ask(kcrypt::kIoctlGetPluginConf, conf_input(1), 1772 - 4);
  ASSERT_TRUE(r.ok);
  ASSERT_EQ(r.transfer, 1776u);
  uint64_t entry;
  std::memcpy(&entry, r.bytes.data() + 8, 8);
  // The address is callable as it stands because the module lives in this same process.
  m.open = reinterpret_cast<kcrypt::K2KOpenFn>(static_cast<uintptr_t>(entry));
  for (uint32_t i = 0; i < kcrypt::kAlgCount; ++i) {
    // The 4 skips the length word, then comes the header, then one record per algorithm. Within a
    // record the operations follow the algorithm's description directly.
    const uint8_t* at = r.bytes.data() + 4 + kcrypt::kConfHeaderReply + kcrypt::kConfAlgReply * i;
    std::memcpy(&m.rows[i].Alg, at, sizeof(ZPAlgRecord));
    std::memcpy(&m.rows[i].Ops, at + sizeof(ZPAlgRecord), sizeof(ZPKernelAlgOps));
  }
}

std::atomic_ref<uint32_t> in_use() {
  // Needs read_table to have run, since the block's address comes from row 0. Any row would do:
  // the configuration test checks that they all name the same owner. The count is accessed
  // atomically because the module works on the same word.
  auto* block = reinterpret_cast<kcrypt::ControlBlock*>(static_cast<uintptr_t>(module().rows[0].Ops.Owner));
  return std::atomic_ref<uint32_t>(block->InUse);
}

// ---- The user-mode holder ----

struct Holder {
  GPProvHandle provider = nullptr;
  // The exchange key of the latest successful agreement, null before the first one. wrap uses it
  // by default, so a test calls agree before it wraps a key.
  GPKeyHandle* kek = nullptr;

  Holder() {
    EXPECT_EQ(GPInit(1, 1, nullptr), GP_OK);
    EXPECT_EQ(GPOpenProvider(nullptr, &provider), GP_OK);
  }
  ~Holder() {
    if (kek) GPDestroyKey(kek);
    GPCloseProvider(provider);
  }

  // The key-agreement block for id `id`; `pair` keeps the holder's half.
  Bytes agreement(uint32_t id, GPKeyHandle** pair, uint32_t seed_length = 416, bool bad_point = false) {
    // The block is 8 zero bytes, the seed length, the seed, the id and the public key. With a seed
    // of 416 bytes the id is at 428 and the public key starts at 432.
    Bytes block(8, 0);
    Bytes seed(416);
    uint32_t n = 416;
    EXPECT_EQ(GPGetProvParam(provider, PP_Random, seed.data(), &n), GP_OK);
    // Shortened only after the random bytes are drawn, and the length word below carries the same
    // number. A 415-byte seed therefore makes a consistent block whose only oddity is the seed's
    // length.
    seed.resize(seed_length);
    wire::Writer(block).u32le(seed_length);
    block.insert(block.end(), seed.begin(), seed.end());
    wire::Writer(block).u32le(id);
    EXPECT_EQ(GPGenKeyPair(provider, GP_KEYPAIR_GOST2012_256, GP_KEYPAIR_ALT_PARAMSET, pair), GP_OK);
    uint8_t pub[256];
    uint32_t pub_length = sizeof pub;
    EXPECT_EQ(GPExportPublicKey(*pair, 0, pub, &pub_length), GP_OK);
    // Changes only the last byte of the exported copy. The pair itself stays intact, and the
    // caller still has to destroy it.
    if (bad_point) pub[pub_length - 1] ^= 0x55;
    block.insert(block.end(), pub, pub + pub_length);
    return block;
  }

  // Agrees a key with the plug-in; the plug-in's public key gives the holder the same exchange key.
  bool agree(uint32_t id) {
    GPKeyHandle* pair = nullptr;
    const Bytes block = agreement(id, &pair);
    const Reply r = ask(kcrypt::kIoctlLoadPlugin, block, 256);
    // The transfer must hold more than the length word, otherwise there is no public key behind it
    // to derive from.
    bool ok = r.ok && r.transfer > 4;
    if (ok) {
      const uint32_t len = wire::load_le32(r.bytes.data());
      // The old key is dropped before the new one is derived, so a blob for an earlier id has to
      // be wrapped before the next agreement. When the request itself fails this is not reached
      // and the old key stays.
      if (kek) GPDestroyKey(kek);
      kek = nullptr;
      ok = GPDeriveDHSharedKey(pair, GP_DH_HASH_XY, r.bytes.data() + 4, len, nullptr, 0, &kek) == GP_OK;
    }
    GPDestroyKey(pair);
    return ok;
  }

  GPKeyHandle* make_key(const uint8_t* raw, uint32_t cipher_class) {
    GPHashHandle h = nullptr;
    GPKeyHandle* key = nullptr;
    EXPECT_EQ(GPCreateHash(provider, GP_HASH_STREEBOG256, nullptr, &h), GP_OK);
    // The raw bytes are set as a finished hash value instead of being hashed, and the key is
    // derived from that value. The length is fixed, so raw must point to at least 32 bytes. The
    // tests rely on the result matching a module instance that was given the same bytes directly.
    EXPECT_EQ(GPSetHash(h, raw, 32), GP_OK);
    EXPECT_EQ(GPDeriveKey(provider, cipher_class, h, &key), GP_OK);
    GPDestroyHash(h);
    return key;
  }

  Bytes wrap(const Bytes& raw, uint32_t cipher_class, GPKeyHandle* under = nullptr) {
    GPKeyHandle* key = make_key(raw.data(), cipher_class);
    uint8_t blob[512];
    // Holds the buffer's size on the way in and the blob's length on the way out.
    uint32_t n = sizeof blob;
    EXPECT_EQ(GPExportKey(key, under ? under : kek, blob, &n), GP_OK);
    GPDestroyKey(key);
    return Bytes(blob, blob + n);
  }
};

Holder& holder() {
  // Never deleted, so the provider and the last exchange key outlive each test; tests that open
  // wrapped keys still make their own agreement.
  static Holder* h = new Holder;
  return *h;
}

// The fixed part is 2 + 4 + 4 + 4 = 14 bytes, so the blob starts at offset 14. The salt's length
// and the salt follow it; with a 12-byte salt they are the last 14 bytes. The malformed requests
// further down are cut at these offsets.
Bytes open_request(uint16_t row, uint32_t flags, uint32_t id, const Bytes& blob, const Bytes& salt) {
  Bytes r;
  wire::Writer(r).u16le(row);
  wire::Writer(r).u32le(flags);
  wire::Writer(r).u32le(id);
  wire::Writer(r).u32le(uint32_t(blob.size()));
  r.insert(r.end(), blob.begin(), blob.end());
  wire::Writer(r).u16le(uint16_t(salt.size()));
  r.insert(r.end(), salt.begin(), salt.end());
  return r;
}

// ---- Calling the operations ----

int32_t close_instance(ZPAlgInstance* inst) {
  // Closing does not release the memory of an instance that came from the open entry: the tests
  // follow it with kapi::pool_free, in this order because the close address is read from the
  // instance. An Instance object holds its own storage and needs only the close.
  const auto close = reinterpret_cast<kcrypt::CloseFn>(static_cast<uintptr_t>(inst->Ops.Close));
  return close(inst);
}

// An instance opened through the row's own open with a raw key (and salt), as the packet engine opens it.
struct Instance {
  ZPAlgInstance inst{};
  bool open = false;
  Instance(uint32_t row, const Bytes& key, uint32_t flags = 0) {
    // The whole row is copied first, because the open below and the later packet and close calls
    // take their addresses from the instance's own operations.
    std::memcpy(&inst, &module().rows[row], sizeof inst);
    // Only the first descriptor is filled and the second stays zero. For the MGM rows, key and
    // salt travel together in that first one, for example 32 + 12 = 44 bytes for row 1.
    ZPKeyDescriptor keys[2]{};
    keys[0].Type = ZPA_DATA;
    keys[0].Value = reinterpret_cast<uintptr_t>(key.data());
    keys[0].Length = uint16_t(key.size());
    const auto fn = reinterpret_cast<int32_t (*)(uint64_t, ZPAlgInstance*, ZPKeyDescriptor*, uint32_t)>(
        static_cast<uintptr_t>(inst.Ops.Open));
    status = fn(0, &inst, keys, flags);
    // Remembers whether there is anything to close, so that a refused open is not followed by a
    // close in the destructor.
    open = status == ZP_OK;
  }
  ~Instance() {
    if (open) close_instance(&inst);
  }
  int32_t status;
};

int32_t transform(ZPAlgInstance* inst, bool forward, Bytes& packet, Bytes& icv, uint32_t header, uint32_t tail = 0,
                  ZPAlgInstance* mac = nullptr, uint32_t slot = 0) {
  // The packet and its check value are passed as two separate buffers and changed in place, so a
  // caller that needs the old contents keeps a copy. The packet's length includes the header and
  // the tail.
  kcrypt::PacketBuffer b[2]{};
  b[0].Address = reinterpret_cast<uintptr_t>(packet.data());
  b[0].Length = uint32_t(packet.size());
  b[1].Address = reinterpret_cast<uintptr_t>(icv.data());
  b[1].Length = uint32_t(icv.size());
  // One word carries the slot and both lengths; what lies between header and tail is the payload.
  // A 57-byte packet with a header of 24 and a tail of 2 has 31 payload bytes.
  uint32_t control = kcrypt::make_control(slot, tail, header);
  const auto fn =
      reinterpret_cast<kcrypt::PacketFn>(static_cast<uintptr_t>(forward ? inst->Ops.Forward : inst->Ops.Backward));
  return fn(inst, b, 2, mac, &control, nullptr);
}

// ---- Oracles ----

// KDF_GOSTR3411_2012_256 (R 50.1.113-2016) by OpenSSL's GOST engine: HMAC-Streebog-256 of
// 01 || label || 00 || seed || 01 00 under the key.
std::string openssl_kdf(const Bytes& key, const std::string& label, uint16_t seed) {
  // The label "level1" with seed 1 gives 01, the six letters, 00, 00 01, 01 00: 12 bytes in all,
  // with the seed's high byte first.
  Bytes data{1};
  data.insert(data.end(), label.begin(), label.end());
  data.push_back(0);
  data.push_back(uint8_t(seed >> 8));
  data.push_back(uint8_t(seed));
  data.push_back(1);
  data.push_back(0);
  const std::string in = vt_test::privateRoot() + "/kdf.in";
  {
    // The inner block closes the stream, so the data is written out before openssl opens the file.
    // Each call reuses the same file name, so calls must not overlap.
    std::ofstream f(in, std::ios::binary);
    f.write(reinterpret_cast<const char*>(data.data()), std::streamsize(data.size()));
  }
  // Error text is thrown away; a missing engine or a failed run shows only as output without a
  // digest, which ends as an empty string.
  const std::string cmd =
      "openssl dgst -engine gost -md_gost12_256 -mac hmac -macopt hexkey:" + to_hex(key) + " " + in + " 2>/dev/null";
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return "";
  char line[512] = {};
  std::string out;
  while (std::fgets(line, sizeof line, p)) out += line;
  pclose(p);
  // The digest follows the last "= " of the output, so whatever is printed before it, such as the
  // file's name, does not matter.
  const auto eq = out.rfind("= ");
  if (eq == std::string::npos) return "";
  std::string h = out.substr(eq + 2);
  while (!h.empty() && (h.back() == '\n' || h.back() == '\r')) h.pop_back();
  return h;
}

bool openssl_gost_ready() {
  // One trial run decides for the whole process. A 256-bit result is 64 hex digits, and every
  // failure in openssl_kdf gives an empty string, so the size alone tells whether the engine
  // works.
  static const bool ready = openssl_kdf(Bytes(32, 1), "level1", 0).size() == 64;
  return ready;
}

// Each level's output is the key of the next, with one index per level. The packets of a new
// instance use leaf (0,0,0), and (0,0,1) follows when that one is used up.
Bytes leaf_of(const Bytes& root, uint8_t i1, uint16_t i2, uint16_t i3) {
  const Bytes k1 = hex(openssl_kdf(root, "level1", i1));
  const Bytes k2 = hex(openssl_kdf(k1, "level2", i2));
  return hex(openssl_kdf(k2, "level3", i3));
}

constexpr uint32_t kHeader = 8 + 8;  // SPI and sequence number, then the IV

// The MGM test also uses these 32 bytes as the root key of the Magma rows.
Bytes kuz_key() { return hex("8899aabbccddeeff0011223344556677fedcba98765432100123456789abcdef"); }

struct MgmRow {
  uint32_t row;
  uint32_t cipher_class;
  uint32_t salt;
  uint32_t block;
  // False for the rows that only authenticate: their packets stay readable and the whole packet is
  // covered by the check value.
  bool encrypts;
};
constexpr MgmRow kMgmRows[] = {{0, GP_CIPHER_MAGMA, 4, 8, true},
                               {1, GP_CIPHER_KUZNYECHIK, 12, 16, true},
                               {2, GP_CIPHER_MAGMA, 4, 8, false},
                               {3, GP_CIPHER_KUZNYECHIK, 12, 16, false}};

// The payload is counted from the 16-byte MGM header, so the counter mode tests add 8 for their
// longer one. The bytes depend only on the two arguments, which lets a test rebuild the plain
// packet later instead of keeping it. The IV field gets the pattern too, so a sender has to
// overwrite it.
Bytes sample_packet(uint32_t payload, uint8_t fill) {
  Bytes p(kHeader + payload);
  for (size_t i = 0; i < p.size(); ++i) p[i] = uint8_t(fill + 7 * i);
  return p;
}

// The packet the first leaf (0,0,0) gives, by the user build's one-shot MGM under the OpenSSL-derived leaf.
void expected_mgm(const MgmRow& r, const Bytes& root, const Bytes& salt, Bytes& packet, Bytes& icv) {
  Holder& h = holder();
  const Bytes leaf = leaf_of(root, 0, 0, 0);
  ASSERT_EQ(leaf.size(), 32u);
  GPKeyHandle* key = h.make_key(leaf.data(), r.cipher_class);
  const uint32_t mode = GP_KEYMODE_MGM;
  ASSERT_EQ(GPSetKeyParam(key, KP_Mode, &mode), GP_OK);
  // A new sender's first packet has an all-zero IV. It must be in place before the call below,
  // because the rows that do not encrypt authenticate the IV along with the rest.
  std::memset(packet.data() + kHeader - 8, 0, 8);
  uint8_t nonce[16] = {};
  // The first four bytes stay zero for the first packet, and the salt fills the rest of the block:
  // 4 + 4 = 8 for Magma, 4 + 12 = 16 for Kuznyechik.
  std::memcpy(nonce + 4, salt.data(), salt.size());
  // An encrypting row authenticates the first 8 bytes and encrypts from offset 16, leaving the IV
  // out of both. The other rows pass the entire packet as authenticated data and have nothing to
  // encrypt.
  if (r.encrypts)
    ASSERT_EQ(GPCombinedEncrypt(key, nonce, r.block, packet.data(), kHeader - 8, packet.data() + kHeader,
                                uint32_t(packet.size() - kHeader), icv.data(), uint32_t(icv.size())),
              GP_OK);
  else
    ASSERT_EQ(GPCombinedEncrypt(key, nonce, r.block, packet.data(), uint32_t(packet.size()), nullptr, 0, icv.data(),
                                uint32_t(icv.size())),
              GP_OK);
  GPDestroyKey(key);
}

class KcryptMod : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    ASSERT_NE(module().handle, nullptr) << dlerror();
    ASSERT_GE(module().fd, 0);
  }
  void SetUp() override {
    // Eight zero bytes start the plug-in without agreeing a key. This is done for each test
    // because an earlier one may have left it stopped, and before the table is read because the
    // start changes the flags in it.
    const Reply r = ask(kcrypt::kIoctlLoadPlugin, Bytes(8, 0), 0);
    ASSERT_TRUE(r.ok);
    read_table();
  }
};

// ---- Configuration, start and stop ----

TEST_F(KcryptMod, ConfigurationRepliesHaveTheirSizesAndRecords) {
  struct Case {
    bool input;
    uint32_t with;
    uint32_t capacity;
    bool ok;
    uint32_t transfer;
  } cases[] = {
      {true, 0, 544, true, 552},        // header only
      {false, 0, 544, false, 0},        // no input word
      {true, 1, 544, false, 0},         // algorithms need 548 + 6 x 204
      {true, 1, 1772 - 5, false, 0},    // one byte short
      {true, 1, 1772 - 4, true, 1776},  // with algorithms
      {true, 0, 543, false, 0},         // below the header
      {true, 7, 4000, true, 1776},      // any non-zero word asks for the algorithms
  };
  for (const Case& c : cases) {
    const Reply r = ask(kcrypt::kIoctlGetPluginConf, c.input ? conf_input(c.with) : Bytes{}, c.capacity);
    EXPECT_EQ(r.ok, c.ok) << c.with << " " << c.capacity;
    // A refused request has no reply to look at. An unexpected refusal has already been reported
    // above, and going on would read from bytes that are not there.
    if (!c.ok || !r.ok) continue;
    EXPECT_EQ(r.transfer, c.transfer);
    // The length word does not count itself: 552 transferred bytes carry 548, and 1776 carry 1772.
    EXPECT_EQ(wire::load_le32(r.bytes.data()), c.transfer - 4);
    EXPECT_EQ(wire::load_le32(r.bytes.data() + 4), 1u);
    ZPPluginHeader h;
    std::memcpy(&h, r.bytes.data() + 16, sizeof h);
    EXPECT_STREQ(h.Name, "kcrypt");
    EXPECT_EQ(h.VersionMajor, 2u);
    EXPECT_EQ(h.VersionMinor, 0u);
    // Compared by length, so the field needs no terminating zero.
    EXPECT_EQ(std::string(h.Date, 8), "20190716");
    EXPECT_STREQ(h.Company, "ORMEK-SOFT");
    EXPECT_EQ(h.Flags, 1u);
    EXPECT_EQ(h.AlgCount, 6u);
  }
  struct Row {
    uint32_t id, type, mode, icv, iv, salt;
    const char* name;
  } rows[] = {{833, 65, 6, 8, 8, 4, "ORMEK+ CSP GOST 3412-2015 M AEAD key diversification MGM"},
              {836, 65, 6, 12, 8, 12, "ORMEK+ CSP GOST 3412-2015 K AEAD key diversification MGM"},
              {833, 65, 22, 8, 8, 4, "ORMEK+ CSP GOST 3412-2015 M AEAD key diversification MGMAC"},
              {836, 65, 22, 12, 8, 12, "ORMEK+ CSP GOST 3412-2015 K AEAD key diversification MGMAC"},
              {65, 1, 3, 0, 16, 0, "ORMEK+ CSP GOST 28147-89 cipher key diversification CTR"},
              {64, 64, 9, 4, 0, 32, "ORMEK+ CSP GOST 28147-89 IMIT"}};
  const uint64_t owner = module().rows[0].Ops.Owner;
  EXPECT_NE(owner, 0u);
  for (uint32_t i = 0; i < 6; ++i) {
    const ZPAlgInstance& a = module().rows[i];
    EXPECT_EQ(a.Alg.Id, rows[i].id);
    EXPECT_EQ(a.Alg.Type, rows[i].type);
    EXPECT_EQ(a.Alg.Mode, rows[i].mode);
    EXPECT_EQ(a.Alg.OutputLength, rows[i].icv);
    EXPECT_EQ(a.Alg.IvLength, rows[i].iv);
    EXPECT_EQ(a.Alg.ExtraKeyLength, rows[i].salt);
    EXPECT_STREQ(a.Alg.Name, rows[i].name);
    // Kernel level, made active by the start.
    EXPECT_EQ(a.Alg.Flags, uint32_t(ZP_ALG_KERNEL | ZP_ALG_ACTIVE));
    EXPECT_EQ(a.Ops.Owner, owner);
    EXPECT_NE(a.Ops.Open, 0u);
  }
}

TEST_F(KcryptMod, OnlyTheDriverEntryLeavesTheModule) {
  // dlsym on a handle also looks through the libraries the module depends on, so a null result
  // means that none of those offers the name either.
  for (const char* name : {"GPInit", "GPOpenProvider", "GPImportKey", "ZP_Alg_K2K_Open", "zp_log"})
    EXPECT_EQ(dlsym(module().handle, name), nullptr) << name;
  EXPECT_NE(dlsym(module().handle, kapi::kDriverEntryName), nullptr);
}

TEST_F(KcryptMod, LoadRemoveAndOtherRequests) {
  // The order matters: the plug-in is running until the first remove request, and the second one
  // shows that stopping it again is accepted and still answers 0.
  struct Case {
    uint32_t code;
    Bytes input;
    uint32_t capacity;
    bool ok;
    uint32_t transfer;
  } cases[] = {
      {kcrypt::kIoctlLoadPlugin, Bytes(8, 0), 0, true, 8},     // reply left as sent: capacity + 4 bytes
      {kcrypt::kIoctlLoadPlugin, Bytes(8, 0), 12, true, 20},   //
      {kcrypt::kIoctlLoadPlugin, Bytes(7, 0), 0, false, 0},    // too short: nothing starts
      {kcrypt::kIoctlCreateExchKey, Bytes(3, 9), 0, true, 8},  // answers and changes nothing
      {0x2236A0, Bytes(8, 0), 0, false, 0},                    // unknown request
      {kcrypt::kIoctlRemovePlugin, Bytes{}, 0, true, 8},       // count 0: stopped
      {kcrypt::kIoctlRemovePlugin, Bytes{}, 0, true, 8},       // again: 0
  };
  for (const Case& c : cases) {
    const Reply r = ask(c.code, c.input, c.capacity);
    EXPECT_EQ(r.ok, c.ok) << std::hex << c.code;
    if (!r.ok) continue;
    EXPECT_EQ(r.transfer, c.transfer) << std::hex << c.code;
    if (c.code == kcrypt::kIoctlRemovePlugin) {
      EXPECT_EQ(wire::load_le32(r.bytes.data() + 4), 0u);
    }
  }
  // Length words beyond the bytes received or the reply room fail the request.
  for (const auto& words : {std::pair<uint32_t, uint32_t>{100, 0}, {8, 4096}}) {
    // Built by hand because ask writes the true input length. Only 8 input bytes follow the two
    // words, so a length of 100 runs past them; in the second pair the capacity of 4096 exceeds
    // the 16 bytes of reply room.
    Bytes buf;
    wire::Writer(buf).u32le(words.first);
    wire::Writer(buf).u32le(words.second);
    buf.resize(16, 0);
    uint8_t out[64];
    uint32_t status = 0;
    size_t n = 0;
    ASSERT_EQ(
        kdev::transact(module().fd, kcrypt::kIoctlLoadPlugin, buf.data(), buf.size(), 16, out, sizeof out, &status, &n),
        kdev::Xfer::ok);
    // The transfer itself must succeed; the refusal arrives in the status.
    EXPECT_NE(status, kapi::STATUS_SUCCESS);
  }
  // The printed lines carry the counter and the one level name.
  std::ifstream log(vt_test::privateRoot() + "/kcrypt_debug.log");
  std::string first;
  std::getline(log, first);
  // The counter is padded to 10 places, then come a space, the level name and a space: 10 + 1 + 8
  // + 1 = 20.
  EXPECT_EQ(first.substr(0, 20), "         1 LOG_NOTE ");
}

// ---- Exchange keys ----

TEST_F(KcryptMod, ExchangeKeysCurrentAndPreviousAreAcceptedOthersAreNot) {
  Holder& h = holder();
  Module& m = module();
  const Bytes key = kuz_key(), salt(12, 0x5A);
  std::vector<Bytes> blobs;  // by agreement
  for (uint32_t id : {7u, 8u}) {
    ASSERT_TRUE(h.agree(id));
    // Wrapped right after its own agreement, since the next one replaces the holder's key. Blob 0
    // belongs to id 7 and blob 1 to id 8.
    blobs.push_back(h.wrap(key, GP_CIPHER_KUZNYECHIK));
  }
  struct Case {
    uint32_t id;
    size_t blob;
    // The fourth case pairs an accepted id with a blob made under the other key, so knowing a
    // valid id is not enough. Id 9 is refused here because its agreement comes only later.
    int32_t status;
  } cases[] = {{7, 0, ZP_OK}, {8, 1, ZP_OK}, {9, 1, ZP_ERR_INTERNAL}, {8, 0, ZP_ERR_INTERNAL}, {0, 1, ZP_ERR_INTERNAL}};
  for (const Case& c : cases) {
    ZPAlgInstance* inst = nullptr;
    const Bytes req = open_request(1, 0, c.id, blobs[c.blob], salt);
    EXPECT_EQ(m.open(req.data(), uint32_t(req.size()), &inst), c.status) << c.id;
    if (inst) {
      EXPECT_EQ(close_instance(inst), ZP_OK);
      kapi::pool_free(inst);
    }
  }
  // A third agreement drops the key of id 7.
  ASSERT_TRUE(h.agree(9));
  ZPAlgInstance* inst = nullptr;
  Bytes req = open_request(1, 0, 7, blobs[0], salt);
  EXPECT_EQ(m.open(req.data(), uint32_t(req.size()), &inst), ZP_ERR_INTERNAL);
  // Malformed requests: a table of lengths and fields.
  const Bytes good = open_request(1, 0, 9, h.wrap(key, GP_CIPHER_KUZNYECHIK), salt);
  // The cuts follow the layout of open_request. Dropping 13 bytes removes the 12 salt bytes and
  // half of their length word, and the range from 14 to 15 before the end is the blob without its
  // last byte.
  struct Bad {
    const char* what;
    Bytes request;
  } bad[] = {
      {"15 bytes", Bytes(good.begin(), good.begin() + 15)},
      {"index 6", open_request(6, 0, 9, h.wrap(key, GP_CIPHER_KUZNYECHIK), salt)},
      {"blob longer than sent", Bytes(good.begin(), good.begin() + 40)},
      {"no salt length", Bytes(good.begin(), good.end() - 13)},
      {"salt one byte short", Bytes(good.begin(), good.end() - 1)},
      {"salt of the wrong length", open_request(1, 0, 9, h.wrap(key, GP_CIPHER_KUZNYECHIK), Bytes(4, 1))},
      {"blob of another key", open_request(1, 0, 9, Bytes(good.begin() + 14, good.end() - 15), salt)},
  };
  for (const Bad& b : bad) {
    // Cleared each time, so the check below sees any pointer that a refused open might have
    // stored.
    inst = nullptr;
    EXPECT_EQ(m.open(b.request.data(), uint32_t(b.request.size()), &inst), ZP_ERR_INTERNAL) << b.what;
    EXPECT_EQ(inst, nullptr);
  }
}

TEST_F(KcryptMod, FailedAgreementsStopThePluginUnlessInstancesAreInUse) {
  Holder& h = holder();
  Module& m = module();
  ASSERT_TRUE(h.agree(7));
  // A seed of 415 bytes fails; the plug-in started by the same request is stopped: no key opens.
  GPKeyHandle* pair = nullptr;
  Bytes block = h.agreement(11, &pair, 415);
  GPDestroyKey(pair);
  EXPECT_FALSE(ask(kcrypt::kIoctlLoadPlugin, block, 256).ok);
  // agreement does not touch the holder's exchange key, so this blob is still wrapped under the
  // key of id 7. The refusal below therefore comes from the plug-in's side.
  const Bytes blob = h.wrap(kuz_key(), GP_CIPHER_KUZNYECHIK);
  ZPAlgInstance* inst = nullptr;
  Bytes req = open_request(1, 0, 7, blob, Bytes(12, 3));
  EXPECT_EQ(m.open(req.data(), uint32_t(req.size()), &inst), ZP_ERR_INTERNAL);

  // Two instances in use: REMOVE answers 2 and a renewal with a bad public key fails, both still working.
  ASSERT_TRUE(ask(kcrypt::kIoctlLoadPlugin, Bytes(8, 0), 0).ok);
  ASSERT_TRUE(h.agree(21));
  ZPAlgInstance* a = nullptr;
  ZPAlgInstance* b = nullptr;
  req = open_request(1, 0, 21, h.wrap(kuz_key(), GP_CIPHER_KUZNYECHIK), Bytes(12, 3));
  ASSERT_EQ(m.open(req.data(), uint32_t(req.size()), &a), ZP_OK);
  ASSERT_EQ(m.open(req.data(), uint32_t(req.size()), &b), ZP_OK);
  // Opening does not count as use; the caller raises the count itself. Two instances are open and
  // two are added here, and the remove request answers 2, not 4.
  in_use().fetch_add(2);
  Reply r = ask(kcrypt::kIoctlRemovePlugin, Bytes{}, 0);
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(wire::load_le32(r.bytes.data() + 4), 2u);
  block = h.agreement(22, &pair, 416, true);
  GPDestroyKey(pair);
  EXPECT_FALSE(ask(kcrypt::kIoctlLoadPlugin, block, 256).ok);
  Bytes packet = sample_packet(100, 1), icv(12), plain = packet;
  EXPECT_EQ(transform(a, true, packet, icv, kHeader), ZP_OK);
  EXPECT_EQ(transform(b, false, packet, icv, kHeader), ZP_OK);
  // Compared from the end of the header on, because the sender has written its own IV into the
  // packet.
  EXPECT_EQ(Bytes(packet.begin() + kHeader, packet.end()), Bytes(plain.begin() + kHeader, plain.end()));
  // The key of id 21 is still accepted, now as the previous one.
  ZPAlgInstance* c = nullptr;
  EXPECT_EQ(m.open(req.data(), uint32_t(req.size()), &c), ZP_OK);
  for (ZPAlgInstance* opened : {a, b, c}) {
    EXPECT_EQ(close_instance(opened), ZP_OK);
    kapi::pool_free(opened);
  }
  // Taken back before the last request, which can then answer 0 and stop the plug-in; the count is
  // also left clear for later tests.
  in_use().fetch_sub(2);
  r = ask(kcrypt::kIoctlRemovePlugin, Bytes{}, 0);
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(wire::load_le32(r.bytes.data() + 4), 0u);
}

// ---- MGM rows ----

TEST_F(KcryptMod, MgmRowsFollowTheKeyTreeIvAndNonceThroughBothOpens) {
  if (!openssl_gost_ready()) GTEST_SKIP() << "OpenSSL's GOST engine is not available";
  Holder& h = holder();
  Module& m = module();
  ASSERT_TRUE(h.agree(31));
  const Bytes root = kuz_key();
  for (const MgmRow& r : kMgmRows) {
    SCOPED_TRACE(r.row);
    Bytes salt(r.salt);
    for (size_t i = 0; i < salt.size(); ++i) salt[i] = uint8_t(0xA0 + i);
    // 61 is no multiple of either block size, so the last block is partial: 7 x 8 + 5 for Magma
    // and 3 x 16 + 13 for Kuznyechik.
    Bytes want = sample_packet(61, 3), want_icv(r.block);
    expected_mgm(r, root, salt, want, want_icv);

    // Raw key and salt through the row's open (the road of ZP_K2U_Open), and a wrapped key through the open entry.
    Bytes raw = root;
    raw.insert(raw.end(), salt.begin(), salt.end());
    Instance direct(r.row, raw);
    ASSERT_EQ(direct.status, ZP_OK);
    ZPAlgInstance* wrapped = nullptr;
    const Bytes req = open_request(uint16_t(r.row), 0, 31, h.wrap(root, r.cipher_class), salt);
    ASSERT_EQ(m.open(req.data(), uint32_t(req.size()), &wrapped), ZP_OK);
    // Both instances are new, so each sends its first packet and must give the same bytes as the
    // oracle.
    for (ZPAlgInstance* inst : {&direct.inst, wrapped}) {
      Bytes packet = sample_packet(61, 3), icv(r.block);
      ASSERT_EQ(transform(inst, true, packet, icv, kHeader), ZP_OK);
      EXPECT_EQ(to_hex(packet), to_hex(want));
      EXPECT_EQ(to_hex(icv), to_hex(want_icv));
    }
    // A receiver gets the plain packet back; a tampered one gives 15.
    Instance receiver(r.row, raw);
    Bytes packet = want, icv = want_icv;
    ASSERT_EQ(transform(&receiver.inst, false, packet, icv, kHeader), ZP_OK);
    // Hex digits 16 to 31 are bytes 8 to 15, the IV. It stays as the sender wrote it, all zeros,
    // while the rest returns to the sample pattern.
    EXPECT_EQ(to_hex(packet), to_hex(sample_packet(61, 3)).replace(16, 16, std::string(16, '0')));
    // One place of each kind: the first authenticated byte, the last byte of the IV and the last
    // byte of the payload.
    for (size_t at : {size_t(0), size_t(kHeader - 1), want.size() - 1}) {
      packet = want;
      icv = want_icv;
      packet[at] ^= 0x80;
      EXPECT_EQ(transform(&receiver.inst, false, packet, icv, kHeader), ZP_ERR_NOT_EQUAL) << at;
    }
    packet = want;
    icv = want_icv;
    icv[0] ^= 1;
    EXPECT_EQ(transform(&receiver.inst, false, packet, icv, kHeader), ZP_ERR_NOT_EQUAL);
    // The key state is unchanged by the failures.
    packet = want;
    icv = want_icv;
    EXPECT_EQ(transform(&receiver.inst, false, packet, icv, kHeader), ZP_OK);
    EXPECT_EQ(close_instance(wrapped), ZP_OK);
    kapi::pool_free(wrapped);
  }
}

TEST_F(KcryptMod, MgmPacket32769CarriesTheNextLeaf) {
  if (!openssl_gost_ready()) GTEST_SKIP() << "OpenSSL's GOST engine is not available";
  const MgmRow& r = kMgmRows[1];
  const Bytes root = kuz_key(), salt(12, 0x11);
  Bytes raw = root;
  raw.insert(raw.end(), salt.begin(), salt.end());
  Instance sender(r.row, raw);
  ASSERT_EQ(sender.status, ZP_OK);
  Bytes packet(kHeader + 16), icv(16);
  // One leaf serves 32768 packets. This loop uses up leaf (0,0,0) and feeds each output back in as
  // the next input, since only the IVs are looked at.
  for (uint32_t n = 1; n <= 32768; ++n) {
    ASSERT_EQ(transform(&sender.inst, true, packet, icv, kHeader), ZP_OK);
    const uint8_t* iv = packet.data() + kHeader - 8;
    ASSERT_EQ(to_hex(iv, 5), "0000000000");
    // The last three IV bytes are the packet's number under its leaf, high byte first, running
    // from 0 to 32767. The five before them hold the leaf's indexes in 1, 2 and 2 bytes.
    ASSERT_EQ(uint32_t(iv[5] << 16 | iv[6] << 8 | iv[7]), n - 1);
  }
  packet = sample_packet(40, 9);
  ASSERT_EQ(transform(&sender.inst, true, packet, icv, kHeader), ZP_OK);
  // The third index has moved to 1 and the packet number has started again at 0: 00, 0000, 0001,
  // 000000.
  EXPECT_EQ(to_hex(packet.data() + kHeader - 8, 8), "0000000001000000");
  // The leaf (0,0,1) by the oracle decrypts it.
  Holder& h = holder();
  const Bytes leaf = leaf_of(root, 0, 0, 1);
  GPKeyHandle* key = h.make_key(leaf.data(), r.cipher_class);
  const uint32_t mode = GP_KEYMODE_MGM;
  ASSERT_EQ(GPSetKeyParam(key, KP_Mode, &mode), GP_OK);
  // The packet number is 0 again under the new leaf, so the nonce looks just as it did for the
  // very first packet; only the key differs.
  uint8_t nonce[16] = {};
  std::memcpy(nonce + 4, salt.data(), 12);
  EXPECT_EQ(GPCombinedDecrypt(key, nonce, 16, packet.data(), kHeader - 8, packet.data() + kHeader, 40, icv.data(), 16),
            GP_OK);
  EXPECT_EQ(to_hex(packet.data() + kHeader, 40), to_hex(sample_packet(40, 9).data() + kHeader, 40));
  GPDestroyKey(key);
}

// ---- Counter mode with the MAC row ----

TEST_F(KcryptMod, CounterModeWithImitCarriesKeyIndexesAndChecksTheMacFirst) {
  const Bytes key = hex("0123456789abcdef0123456789abcdeffedcba9876543210fedcba9876543210");
  const Bytes mac_key = hex("aabbccddeeff00112233445566778899aabbccddeeff00112233445566778899");
  Instance sender(4, key), sender_mac(5, mac_key), receiver(4, key), receiver_mac(5, mac_key);
  ASSERT_EQ(sender.status, ZP_OK);
  ASSERT_EQ(sender_mac.status, ZP_OK);
  constexpr uint32_t kCtrHeader = 8 + 16;
  std::vector<Bytes> packets, icvs;
  // A key index covers 4096 packets, so packet 4096 is the last under index 0 and packet 4097 the
  // first under index 1. Packets on both sides of that step are kept for the checks below.
  for (uint32_t n = 1; n <= 4097; ++n) {
    Bytes packet = sample_packet(kCtrHeader - kHeader + 33, uint8_t(n)), icv(4);
    ASSERT_EQ(transform(&sender.inst, true, packet, icv, kCtrHeader, 2, &sender_mac.inst), ZP_OK);
    if (n == 1 || n == 2 || n == 4096 || n == 4097) {
      packets.push_back(packet);
      icvs.push_back(icv);
    }
  }
  // Key index, then packet index under it, then four zero bytes.
  EXPECT_EQ(to_hex(packets[0].data() + 8, 16),
            "00000000"
            "0000000000000000"
            "00000000");
  EXPECT_EQ(to_hex(packets[1].data() + 8, 16),
            "00000000"
            "0000000000000001"
            "00000000");
  EXPECT_EQ(to_hex(packets[2].data() + 8, 16),
            "00000000"
            "0000000000000fff"
            "00000000");
  EXPECT_EQ(to_hex(packets[3].data() + 8, 16),
            "00000001"
            "0000000000000000"
            "00000000");

  // The payload is the user build's counter mode under diversify(diversify(K, 0), k).
  Holder& h = holder();
  GPKeyHandle* base = h.make_key(key.data(), GP_CIPHER_GOST28147);
  // The first step takes the upper half of the index with the lower half zero, the second the full
  // index. For 1 the seeds are 00000000 and 00000001. The caller destroys the returned key.
  auto leaf_for = [&](uint32_t k) {
    uint8_t seed[4] = {uint8_t(k >> 24), uint8_t(k >> 16), 0, 0};
    GPKeyHandle* k1 = nullptr;
    GPKeyHandle* kd = nullptr;
    EXPECT_EQ(GPDiversifyKey(base, GP_DIVERSIFY_CRYPTOPRO, nullptr, 0, seed, 4, &k1), GP_OK);
    seed[2] = uint8_t(k >> 8);
    seed[3] = uint8_t(k);
    EXPECT_EQ(GPDiversifyKey(k1, GP_DIVERSIFY_CRYPTOPRO, nullptr, 0, seed, 4, &kd), GP_OK);
    const uint32_t mode = GP_KEYMODE_CTR;
    EXPECT_EQ(GPSetKeyParam(kd, KP_Mode, &mode), GP_OK);
    GPDestroyKey(k1);
    return kd;
  };
  // The packet has 16 + 41 = 57 bytes; without the 24-byte header and the 2-byte tail, 31 are
  // encrypted.
  const uint32_t payload = uint32_t(packets[3].size() - kCtrHeader - 2);
  Bytes plain = sample_packet(kCtrHeader - kHeader + 33, uint8_t(4097));
  GPKeyHandle* kd = leaf_for(1);
  // Zero because packet 4097 has packet index 0 under its key index.
  uint8_t iv[8] = {};
  ASSERT_EQ(GPEncryptCtr(kd, iv, plain.data() + kCtrHeader, payload, 0), GP_OK);
  EXPECT_EQ(to_hex(packets[3].data() + kCtrHeader, payload), to_hex(plain.data() + kCtrHeader, payload));
  GPDestroyKey(kd);
  GPDestroyKey(base);

  // The receiver's cases as one table: key indexes out of order, a bad MAC (nothing decrypted), no MAC instance.
  struct Case {
    // The receiver goes from index 0 to 1, back to 0, to 1, to 0 and to 1 again. The last packet
    // is accepted twice, so the instance itself does not refuse a repeat.
    size_t packet;
    bool tamper_mac;
    bool with_mac;
    int32_t status;
  } cases[] = {{0, false, true, ZP_OK},           {3, false, true, ZP_OK}, {1, false, true, ZP_OK},
               {3, true, true, ZP_ERR_NOT_EQUAL}, {2, false, true, ZP_OK}, {3, false, false, ZP_OK}};
  for (const Case& c : cases) {
    Bytes packet = packets[c.packet], icv = icvs[c.packet];
    if (c.tamper_mac) icv[3] ^= 0x40;
    const Bytes before = packet;
    EXPECT_EQ(transform(&receiver.inst, false, packet, icv, kCtrHeader, 2, c.with_mac ? &receiver_mac.inst : nullptr),
              c.status)
        << c.packet;
    if (c.status != ZP_OK) {
      // The packet is changed in place, so finding it untouched shows that the MAC was checked
      // before any decryption.
      EXPECT_EQ(packet, before);
      continue;
    }
    // Turns the position in the saved list back into the packet's number, from which the sample's
    // fill byte was made.
    const uint32_t n = c.packet == 0 ? 1 : c.packet == 1 ? 2 : c.packet == 2 ? 4096 : 4097;
    const Bytes original = sample_packet(kCtrHeader - kHeader + 33, uint8_t(n));
    EXPECT_EQ(to_hex(packet.data() + kCtrHeader, packet.size() - kCtrHeader),
              to_hex(original.data() + kCtrHeader, original.size() - kCtrHeader));
  }
}

TEST_F(KcryptMod, ImitRowComputesAndChecksFourByteMacs) {
  const Bytes key = hex("aabbccddeeff00112233445566778899aabbccddeeff00112233445566778899");
  Instance imit(5, key);
  ASSERT_EQ(imit.status, ZP_OK);
  // This row's entry has a different signature from the packet rows: plain data and a MAC buffer,
  // with no buffer list or control word. That is why transform is not used here.
  const auto fn = reinterpret_cast<kcrypt::MacFn>(static_cast<uintptr_t>(imit.inst.Ops.Forward));
  const Bytes data = sample_packet(40, 5);
  uint8_t mac[8] = {};
  uint32_t n = 4;
  ASSERT_EQ(fn(&imit.inst, data.data(), uint32_t(data.size()), mac, &n, nullptr), ZP_OK);
  EXPECT_EQ(n, 4u);
  // The user build's IMIT under the same key agrees.
  Holder& h = holder();
  GPKeyHandle* k = h.make_key(key.data(), GP_CIPHER_GOST28147);
  uint8_t want[64];
  uint32_t want_length = sizeof want;
  ASSERT_EQ(GPGetMac(k, data.data(), uint32_t(data.size()), want, &want_length), GP_OK);
  GPDestroyKey(k);
  EXPECT_EQ(to_hex(mac, 4), to_hex(want, 4));
  // With an expected MAC given, the entry compares instead of returning the value, and the output
  // may be null. A length other than 4 is refused whether or not there is an output buffer.
  struct Case {
    uint32_t out_length;
    bool with_out;
    bool wrong;
    int32_t status;
  } cases[] = {{4, false, false, ZP_OK},
               {4, false, true, ZP_ERR_NOT_EQUAL},
               {8, true, false, ZP_ERR_INTERNAL},
               {8, false, false, ZP_ERR_INTERNAL}};
  for (const Case& c : cases) {
    uint8_t expected[8];
    std::memcpy(expected, mac, 4);
    if (c.wrong) expected[0] ^= 1;
    uint8_t out[8];
    // Set for every call, because the length is passed by address.
    n = c.out_length;
    EXPECT_EQ(fn(&imit.inst, data.data(), uint32_t(data.size()), c.with_out ? out : nullptr, &n, expected), c.status);
  }
  n = 4;
  EXPECT_EQ(fn(&imit.inst, nullptr, 4, mac, &n, nullptr), ZP_ERR_BAD_PARAMETERS);
  EXPECT_EQ(fn(&imit.inst, data.data(), 4, nullptr, &n, nullptr), ZP_ERR_BAD_PARAMETERS);
  const auto backward = reinterpret_cast<kcrypt::MacFn>(static_cast<uintptr_t>(imit.inst.Ops.Backward));
  // Checking also goes through the forward entry, with an expected value; the backward one only
  // answers that it is not supported.
  EXPECT_EQ(backward(&imit.inst, data.data(), 4, mac, &n, nullptr), ZP_ERR_NOT_SUPPORTED);
}

TEST_F(KcryptMod, OpensRefuseBadKeysAndPacketsThatDoNotFit) {
  // The MGM rows want key and salt in one piece, 32 + 4 = 36 or 32 + 12 = 44 bytes, while rows 4
  // and 5 want exactly 32. The error differs by kind of row, and 33 bytes, although too long, gets
  // the same code as 31.
  struct Case {
    uint32_t row;
    uint32_t key_length;
    int32_t status;
  } cases[] = {{0, 36, ZP_OK}, {0, 44, ZP_ERR_INTERNAL},         {1, 44, ZP_OK}, {1, 36, ZP_ERR_INTERNAL},
               {4, 32, ZP_OK}, {4, 33, ZP_ERR_BUFFER_TOO_SMALL}, {5, 32, ZP_OK}, {5, 31, ZP_ERR_BUFFER_TOO_SMALL}};
  for (const Case& c : cases) {
    Instance inst(c.row, Bytes(c.key_length, 0x42));
    EXPECT_EQ(inst.status, c.status) << c.row << " " << c.key_length;
  }
  // Header lengths that leave no room for the IV, or that pass the packet's end, are refused.
  Instance mgm(1, Bytes(44, 0x42));
  // 0 and 7 are shorter than the 8-byte IV that ends the header, and 200 is past the 64-byte
  // packet.
  for (uint32_t header : {0u, 7u, 200u}) {
    Bytes packet(64), icv(16);
    EXPECT_EQ(transform(&mgm.inst, true, packet, icv, header), ZP_ERR_BAD_PARAMETERS) << header;
  }
  Bytes packet(64), icv(16);
  // Here each length fits alone, but 60 + 15 = 75 exceeds the 64 bytes.
  EXPECT_EQ(transform(&mgm.inst, true, packet, icv, 60, 15), ZP_ERR_BAD_PARAMETERS);
  // Without a multicore record the slot of the control word is not read.
  EXPECT_EQ(transform(&mgm.inst, true, packet, icv, 16, 0, nullptr, 200), ZP_OK);
}

}  // namespace
