// The kernel GOST plug-in's open entry as the packet engine calls it: open requests as they come (any bytes), and
// requests built around keys wrapped under the current exchange key with fields, blob bytes, salt and length taken
// from the input. An opened instance runs one packet each way and is closed; nothing reads past the request.
#include "bounds.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <shared_mutex>
#include <vector>

#include <kernel/kapi.h>

#include "plugin.h"

namespace {

// The user-mode holder's provider, on the same provider code, with plain services.
void* h_alloc(size_t n, uint32_t) { return std::calloc(1, n ? n : 1); }
void h_free(void* p) { std::free(p); }
uint32_t h_lock_init(void* p, uint32_t n) {
  if (n < sizeof(std::shared_mutex)) return 9;
  new (p) std::shared_mutex;
  return 1;
}
void h_lock_destroy(void* p) { static_cast<std::shared_mutex*>(p)->~shared_mutex(); }
void h_lock_x(void* p) { static_cast<std::shared_mutex*>(p)->lock(); }
void h_lock_s(void* p) { static_cast<std::shared_mutex*>(p)->lock_shared(); }
void h_unlock_s(void* p) { static_cast<std::shared_mutex*>(p)->unlock_shared(); }
void h_unlock_x(void* p) { static_cast<std::shared_mutex*>(p)->unlock(); }
const GPOsServices kHolder = {h_alloc,  h_free,     h_lock_init, h_lock_destroy, h_lock_x,
                              h_lock_s, h_unlock_s, h_unlock_x,  nullptr};

constexpr uint32_t kKeyId = 5;
std::vector<uint8_t> g_blobs[4];  // by cipher class

#define STEP(cond)                                                        \
  if (!(cond)) {                                                          \
    std::fprintf(stderr, "fuzz_kcrypt_open: set-up failed: %s\n", #cond); \
    return false;                                                         \
  }

bool setup() {
  kapi::dbg_set_file("/dev/null");
  kcrypt::init_table();
  uint32_t info = 0;
  std::vector<uint8_t> buf(16, 0);
  buf[0] = 8;
  STEP(kcrypt::handle_request(kcrypt::kIoctlLoadPlugin, buf.data(), 16, 8, &info) == ZP_OK);
  GPProvHandle holder = nullptr;
  STEP(GPOpenProvider(&kHolder, &holder) == GP_OK);
  GPKeyHandle* pair = nullptr;
  STEP(GPGenKeyPair(holder, GP_KEYPAIR_GOST2012_256, GP_KEYPAIR_ALT_PARAMSET, &pair) == GP_OK);
  std::vector<uint8_t> block(8, 0);
  block[0] = 0;
  std::vector<uint8_t> seed(416);
  uint32_t n = 416;
  STEP(GPGetProvParam(holder, PP_Random, seed.data(), &n) == GP_OK);
  const uint32_t seed_length = 416;
  block.insert(block.end(), reinterpret_cast<const uint8_t*>(&seed_length),
               reinterpret_cast<const uint8_t*>(&seed_length) + 4);
  block.insert(block.end(), seed.begin(), seed.end());
  block.insert(block.end(), reinterpret_cast<const uint8_t*>(&kKeyId), reinterpret_cast<const uint8_t*>(&kKeyId) + 4);
  uint8_t pub[256];
  uint32_t pub_length = sizeof pub;
  STEP(GPExportPublicKey(pair, 0, pub, &pub_length) == GP_OK);
  block.insert(block.end(), pub, pub + pub_length);
  std::vector<uint8_t> req(8 + std::max<size_t>(block.size(), 256 + 8));
  const uint32_t in_len = uint32_t(block.size()), capacity = 256;
  std::memcpy(req.data(), &in_len, 4);
  std::memcpy(req.data() + 4, &capacity, 4);
  std::memcpy(req.data() + 8, block.data(), block.size());
  STEP(kcrypt::handle_request(kcrypt::kIoctlLoadPlugin, req.data(), 8 + in_len, 8 + capacity, &info) == ZP_OK);
  uint32_t kernel_length;
  std::memcpy(&kernel_length, req.data(), 4);
  GPKeyHandle* kek = nullptr;
  STEP(GPDeriveDHSharedKey(pair, GP_DH_HASH_XY, req.data() + 4, kernel_length, nullptr, 0, &kek) == GP_OK);
  const uint8_t raw[32] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22};
  for (uint32_t cls = 1; cls <= 3; ++cls) {
    GPHashHandle h = nullptr;
    GPKeyHandle* key = nullptr;
    STEP(GPCreateHash(holder, GP_HASH_STREEBOG256, nullptr, &h) == GP_OK);
    STEP(GPSetHash(h, raw, 32) == GP_OK);
    STEP(GPDeriveKey(holder, cls, h, &key) == GP_OK);
    GPDestroyHash(h);
    uint8_t blob[512];
    uint32_t blob_length = sizeof blob;
    STEP(GPExportKey(key, kek, blob, &blob_length) == GP_OK);
    g_blobs[cls].assign(blob, blob + blob_length);
    GPDestroyKey(key);
  }
  GPDestroyKey(pair);
  GPDestroyKey(kek);
  GPCloseProvider(holder);
  return true;
}

// Set up on the first input: the plug-in's own statics are ready by then.
bool ready() {
  static const bool ok = setup();
  return ok;
}

void run_instance(ZPAlgInstance* inst, const uint8_t* data, size_t size) {
  std::vector<uint8_t> packet(data, data + std::min<size_t>(size, 512));
  packet.resize(std::max<size_t>(packet.size(), 24));
  std::vector<uint8_t> icv(inst->Alg.OutputLength ? inst->Alg.OutputLength : 4);
  if (inst->Alg.Mode == 9) {
    uint32_t n = 4;
    uint8_t mac[4];
    const auto fn = reinterpret_cast<kcrypt::MacFn>(static_cast<uintptr_t>(inst->Ops.Forward));
    FUZZ_REQUIRE(fn(inst, packet.data(), uint32_t(packet.size()), mac, &n, nullptr) == ZP_OK);
    FUZZ_REQUIRE(fn(inst, packet.data(), uint32_t(packet.size()), nullptr, &n, mac) == ZP_OK);
  } else {
    kcrypt::PacketBuffer b[2]{};
    b[0].Address = reinterpret_cast<uintptr_t>(packet.data());
    b[0].Length = uint32_t(packet.size());
    b[1].Address = reinterpret_cast<uintptr_t>(icv.data());
    b[1].Length = uint32_t(icv.size());
    const uint32_t header = size > 0 ? data[0] % 40 : 16;
    uint32_t control = kcrypt::make_control(size > 1 ? data[1] : 0, size > 2 ? data[2] % 16 : 0, header);
    const auto forward = reinterpret_cast<kcrypt::PacketFn>(static_cast<uintptr_t>(inst->Ops.Forward));
    const auto backward = reinterpret_cast<kcrypt::PacketFn>(static_cast<uintptr_t>(inst->Ops.Backward));
    if (forward(inst, b, 2, nullptr, &control, nullptr) == ZP_OK)
      FUZZ_REQUIRE(backward(inst, b, 2, nullptr, &control, nullptr) == ZP_OK);
  }
  const auto close = reinterpret_cast<kcrypt::CloseFn>(static_cast<uintptr_t>(inst->Ops.Close));
  FUZZ_REQUIRE(close(inst) == ZP_OK);
  kapi::pool_free(inst);
}

}  // namespace

// Input: mode byte. Even: the rest is the request itself. Odd: row, open flags, key-id choice, blob flip, salt
// length, cut, then salt bytes and packet bytes.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FUZZ_REQUIRE(ready());
  if (size < 1) return 0;
  const uint8_t mode = data[0];
  ++data;
  --size;
  std::vector<uint8_t> request;
  const uint8_t* rest = data;
  size_t rest_size = size;
  if ((mode & 1) == 0) {
    request.assign(data, data + size);
  } else {
    if (size < 6) return 0;
    const uint16_t row = data[0] % 7;
    const uint32_t flags = data[1];
    const uint32_t id = data[2] & 1 ? kKeyId : data[2];
    static const uint32_t kClass[7] = {2, 3, 2, 3, 1, 1, 1};
    std::vector<uint8_t> blob = g_blobs[kClass[row]];
    if (data[3] != 0 && !blob.empty()) blob[data[3] % blob.size()] ^= data[3];
    const uint16_t salt_length = data[4] % 16;
    const size_t cut = data[5] % 4;
    rest = data + 6;
    rest_size = size - 6;
    auto put = [&](const void* p, size_t n) {
      request.insert(request.end(), static_cast<const uint8_t*>(p), static_cast<const uint8_t*>(p) + n);
    };
    put(&row, 2);
    put(&flags, 4);
    put(&id, 4);
    const uint32_t blob_size = uint32_t(blob.size());
    put(&blob_size, 4);
    put(blob.data(), blob.size());
    put(&salt_length, 2);
    const size_t salt_taken = std::min<size_t>(salt_length, rest_size);
    put(rest, salt_taken);
    rest += salt_taken;
    rest_size -= salt_taken;
    request.resize(request.size() - std::min(cut, request.size()));
  }
  // The request lies in a block of its own size, so a read past it is seen.
  uint8_t* exact = static_cast<uint8_t*>(std::malloc(request.size() ? request.size() : 1));
  if (!request.empty()) std::memcpy(exact, request.data(), request.size());
  ZPAlgInstance* inst = nullptr;
  const int32_t r = kcrypt::ZP_Alg_K2K_Open(exact, uint32_t(request.size()), &inst);
  std::free(exact);
  if (r == ZP_OK) {
    FUZZ_REQUIRE(inst != nullptr);
    run_instance(inst, rest, rest_size);
  } else {
    FUZZ_REQUIRE(inst == nullptr);
  }
  return 0;
}
