// The older kernel GOST plug-in's control requests as its device receives them: GETPLUGINCONF, REMOVE, LOAD with or
// without a key-agreement block, OPEN with any blob, CLOSE with any address (only addresses the plug-in handed out
// are closed), PUTKEY, TEST and unknown codes, with length words that may lie. Instances opened by an input are
// closed again by the same input.
#include "bounds.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include <kernel/kapi.h>

#include <cstdlib>
#include <new>
#include <shared_mutex>

#include "older.h"
#include "older_core.h"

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

std::vector<uint8_t> g_blob;  // a key wrapped under the agreed exchange key

int32_t request(uint32_t code, const std::vector<uint8_t>& input, uint32_t capacity, std::vector<uint8_t>& reply) {
  std::vector<uint8_t> buf(8 + std::max<size_t>(input.size(), capacity + 8));
  const uint32_t in = uint32_t(input.size());
  std::memcpy(buf.data(), &in, 4);
  std::memcpy(buf.data() + 4, &capacity, 4);
  if (!input.empty()) std::memcpy(buf.data() + 8, input.data(), input.size());
  uint32_t info = 0;
  const int32_t r = kcrypt::older::handle_request(code, buf.data(), 8 + in, 8 + capacity, &info);
  reply.assign(buf.begin(), buf.begin() + info);
  return r;
}

GPProvHandle g_holder = nullptr;

// Starts the plug-in and agrees an exchange key with the holder, who wraps one key for the opens the inputs ask for.
// Other inputs may stop the plug-in or drop its key, so each such open agrees afresh.
bool agree_and_wrap() {
  std::vector<uint8_t> reply;
  if (request(0x223688, std::vector<uint8_t>(8, 0), 0, reply) != 1) return false;
  GPKeyHandle* pair = nullptr;
  if (GPGenKeyPair(g_holder, GP_KEYPAIR_GOST2012_256, GP_KEYPAIR_ALT_PARAMSET, &pair) != GP_OK) return false;
  std::vector<uint8_t> block(8, 0);
  const uint32_t state_length = kcrypt::older::kStateLength;
  block.insert(block.end(), reinterpret_cast<const uint8_t*>(&state_length),
               reinterpret_cast<const uint8_t*>(&state_length) + 4);
  block.resize(block.size() + state_length, 0x5C);
  uint8_t point[64];
  uint32_t n = sizeof point;
  bool ok = kcrypt::older::core_export_dh_public(pair, 0, point, &n) == GP_OK;
  block.insert(block.end(), point, point + n);
  ok = ok && request(0x223688, block, 64, reply) == 1 && reply.size() == 68;
  GPKeyHandle* kek = nullptr;
  GPKeyHandle* key = nullptr;
  ok = ok && GPDeriveDHSharedKey(pair, GP_DH_HASH_XY, reply.data() + 4, 64, nullptr, 0, &kek) == GP_OK;
  ok = ok && GPGenKey(g_holder, GP_CIPHER_GOST28147, &key) == GP_OK;
  const uint8_t ukm[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  uint8_t wrapped[64];
  uint32_t w = sizeof wrapped;
  ok = ok && GPWrapKey(kek, key, ukm, 8, wrapped, &w) == GP_OK;
  if (ok) {
    const uint32_t magic = kcrypt::older::kBlobMagic;
    g_blob.assign(reinterpret_cast<const uint8_t*>(&magic), reinterpret_cast<const uint8_t*>(&magic) + 4);
    g_blob.insert(g_blob.end(), reinterpret_cast<const uint8_t*>(&w), reinterpret_cast<const uint8_t*>(&w) + 4);
    g_blob.insert(g_blob.end(), wrapped, wrapped + w);
    g_blob.resize(kcrypt::older::kBlobLength, 0);
  }
  if (key) GPDestroyKey(key);
  if (kek) GPDestroyKey(kek);
  GPDestroyKey(pair);
  return ok;
}

// Set up on the first input: the plug-in's own statics are ready by then.
bool setup() {
  kapi::dbg_set_file("/dev/null");
  kcrypt::older::plugin_init("SYSTEM\\CurrentControlSet\\Services\\kcrypt");
  std::vector<uint8_t> reply;
  if (request(0x223688, std::vector<uint8_t>(8, 0), 0, reply) != 1) return false;
  return GPOpenProvider(&kHolder, &g_holder) == GP_OK && agree_and_wrap();
}

bool ready() {
  static const bool ok = setup();
  return ok;
}

}  // namespace

// Input: selector byte (request code), u16 received-length cut, u16 reply room, then the buffer: u32 input length,
// u32 capacity, input bytes.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FUZZ_REQUIRE(ready());
  if (size < 5) return 0;
  static const uint32_t kCodes[] = {0x223680,
                                    0x223684,
                                    0x223688,
                                    kcrypt::older::kIoctlAlgOpen,
                                    kcrypt::older::kIoctlAlgPutKey,
                                    kcrypt::older::kIoctlAlgClose,
                                    kcrypt::older::kIoctlTest,
                                    0x2236A4};
  const uint32_t code = kCodes[data[0] % 8];
  // Selector bit 7 with OPEN: the holder's wrapped key for the row the next byte names (a byte of it flipped when
  // the cut's low bit is set).
  if (code == kcrypt::older::kIoctlAlgOpen && (data[0] & 0x80) && size > 5) {
    FUZZ_REQUIRE(agree_and_wrap());
    std::vector<uint8_t> input(8);
    const uint16_t row = data[5] % 6;
    const uint32_t blob_length = kcrypt::older::kBlobLength;
    std::memcpy(input.data(), &row, 2);
    std::memcpy(input.data() + 4, &blob_length, 4);
    input.insert(input.end(), g_blob.begin(), g_blob.end());
    if (data[1] & 1) input[8 + data[2] % g_blob.size()] ^= uint8_t(data[3] | 1);
    std::vector<uint8_t> reply;
    const int32_t r = request(code, input, 14, reply);
    // The key as wrapped opens every row.
    FUZZ_REQUIRE(r == 1 || row == 5 || (data[1] & 1));
    if (r == 1) {
      FUZZ_REQUIRE(reply.size() == 18);
      std::vector<uint8_t> close(reply.begin() + 10, reply.begin() + 18);
      FUZZ_REQUIRE(request(kcrypt::older::kIoctlAlgClose, close, 4, reply) == 1);
    }
    return 0;
  }
  const uint32_t in_len = uint32_t(std::min<size_t>(size - 5, 0xFFFF));
  const uint32_t out_len = uint32_t(data[3] | data[4] << 8) % 4096;
  const uint32_t cut = uint32_t(data[1] | data[2] << 8) % 16;
  const uint32_t received = in_len > cut ? in_len - cut : in_len;
  std::vector<uint8_t> buf(std::max(received, out_len) + 1, 0xEE);
  std::memcpy(buf.data(), data + 5, received);
  uint32_t info = 0;
  const int32_t r = kcrypt::older::handle_request(code, buf.data(), received, out_len, &info);
  FUZZ_REQUIRE(buf.back() == 0xEE);
  if (r == 1) {
    FUZZ_REQUIRE(info >= 4 && info <= out_len);
    uint32_t word;
    std::memcpy(&word, buf.data(), 4);
    FUZZ_REQUIRE(word + 4 == info);
    // An opened instance is closed through the device again.
    if (code == kcrypt::older::kIoctlAlgOpen && word == 14) {
      uint8_t close[16] = {8, 0, 0, 0, 0, 0, 0, 0};
      std::memcpy(close + 8, buf.data() + 10, 8);
      FUZZ_REQUIRE(kcrypt::older::handle_request(kcrypt::older::kIoctlAlgClose, close, 16, 12, &info) == 1);
    }
  }
  return 0;
}
