// The kernel twin over the outside CSP: its start-up, exchange-key and kernel-open payloads as they come (any
// bytes), and kernel opens built around a key wrapped under a real exchange key with the row, flags and salt taken
// from the input. An opened instance runs one packet each way and is closed. The first input byte chooses.
#include <dlfcn.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include <extcsp/extcsp.h>
#include <kernel/kapi.h>

#include "plugin.h"

namespace {

using Bytes = std::vector<uint8_t>;
constexpr uint32_t kCtx = 2, kKeyId = 7;
Bytes g_open;  // a valid kernel open request (row 0) under exchange key kKeyId of entry kCtx

bool request(uint32_t code, const uint8_t* payload, size_t length, Bytes& reply) {
  Bytes buf(8 + std::max<size_t>(length, 1024));
  const uint32_t n = uint32_t(length), capacity = 1024;
  std::memcpy(buf.data(), &n, 4);
  std::memcpy(buf.data() + 4, &capacity, 4);
  if (length) std::memcpy(buf.data() + 8, payload, length);
  uint32_t info = 0;
  if (!extprov_mod::handle_request(code, buf.data(), uint32_t(8 + length), uint32_t(buf.size()), &info)) return false;
  uint32_t size = 0;
  std::memcpy(&size, buf.data(), 4);
  reply.assign(buf.begin() + 4, buf.begin() + 4 + size);
  return true;
}

template <typename T>
void put(Bytes& out, const T& v) {
  const auto* p = reinterpret_cast<const uint8_t*>(&v);
  out.insert(out.end(), p, p + sizeof v);
}

// Loads the kernel-mode CSP beside this program's build, starts the twin and agrees one exchange key. Without the
// CSP the inputs still reach the refusals.
bool setup() {
  kapi::dbg_set_file("/dev/null");
  extprov_mod::init_table();
  void* module = dlopen(CPDRVLIB_MOD_PATH, RTLD_NOW | RTLD_LOCAL);
  static kapi::KDriverObject driver;
  if (!module) return false;
  auto entry = reinterpret_cast<kapi::KDriverEntry>(dlsym(module, kapi::kDriverEntryName));
  if (!entry || entry(&driver, "cpdrvlib") != kapi::STATUS_SUCCESS) return false;
  Bytes load(16 + 32, 0x11), reply;
  const uint32_t words[4] = {5, 12000, PROV_GOST_2012_256, 32};
  std::memcpy(load.data(), words, 16);
  if (!request(0x223688, load.data(), load.size(), reply) || reply.size() < 4 || reply[0] != ZP_OK) return false;
  HCRYPTPROV user = 0;
  HCRYPTKEY eph = 0, agreed = 0, key = 0;
  uint8_t blob[256];
  DWORD n = sizeof blob;
  if (!CryptAcquireContextA(&user, nullptr, nullptr, PROV_GOST_2012_256, CRYPT_VERIFYCONTEXT) ||
      !CryptGenKey(user, CALG_DH_GR3410_12_256_EPHEM, CRYPT_EXPORTABLE, &eph) ||
      !CryptExportKey(eph, 0, PUBLICKEYBLOB, 0, blob, &n))
    return false;
  Bytes payload;
  put(payload, kCtx);
  put(payload, kKeyId);
  put(payload, uint32_t(n));
  payload.insert(payload.end(), blob, blob + n);
  if (!request(0x22369C, payload.data(), payload.size(), reply) || reply.size() < 16 || reply[0] != ZP_OK) return false;
  uint32_t m = 0;
  std::memcpy(&m, reply.data() + 12, 4);
  const ALG_ID g = CALG_G28147, pro = CALG_PRO_EXPORT;
  if (!CryptImportKey(user, reply.data() + 16, m, eph, CRYPT_EXPORTABLE, &agreed) ||
      !CryptSetKeyParam(agreed, KP_IV, reply.data() + 4, 0) ||
      !CryptSetKeyParam(agreed, KP_ALGID, reinterpret_cast<const BYTE*>(&g), 0) ||
      !CryptSetKeyParam(agreed, KP_ALGID, reinterpret_cast<const BYTE*>(&pro), 0) ||
      !CryptGenKey(user, CALG_G28147, CRYPT_EXPORTABLE, &key))
    return false;
  n = sizeof blob;
  if (!CryptExportKey(key, agreed, SIMPLEBLOB, 0, blob, &n)) return false;
  put(g_open, uint16_t(0));
  put(g_open, kCtx);
  put(g_open, uint32_t(0));
  put(g_open, kKeyId);
  put(g_open, uint32_t(n));
  g_open.insert(g_open.end(), blob, blob + n);
  return true;
}

void run_packets(ZPAlgInstance* instance) {
  uint8_t message[64] = {};
  uint8_t tag[16] = {};
  kcrypt::PacketBuffer list[2] = {{reinterpret_cast<uintptr_t>(message), sizeof message, 0},
                                  {reinterpret_cast<uintptr_t>(tag), 8, 0}};
  uint32_t control = kcrypt::make_control(0, 1, 24) | 8 << 8;
  const uint32_t mode = instance->Alg.Mode;
  if (instance->Alg.Type == 64) {
    uint8_t out[4];
    uint32_t len = 4;
    reinterpret_cast<kcrypt::MacFn>(instance->Ops.Forward)(instance, message, sizeof message, out, &len, nullptr);
    return;
  }
  (void)mode;
  auto forward = reinterpret_cast<kcrypt::PacketFn>(instance->Ops.Forward);
  auto backward = reinterpret_cast<kcrypt::PacketFn>(instance->Ops.Backward);
  forward(instance, list, 2, nullptr, &control, nullptr);
  backward(instance, list, 2, nullptr, &control, nullptr);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool ready = [] {
    const bool ok = setup();
    if (!ok) std::fprintf(stderr, "fuzz_extprov_mod: set-up failed, only the refusals are reached\n");
    return ok;
  }();
  if (size < 1) return 0;
  const uint8_t* in = data + 1;
  const size_t n = size - 1;
  Bytes reply;
  ZPAlgInstance* instance = nullptr;
  switch (data[0] % 4) {
    case 0:
      request(0x223688, in, n, reply);
      break;
    case 1:
      request(0x22369C, in, n, reply);
      break;
    case 2:
      extprov_mod::ZP_Alg_K2K_Open(in, uint32_t(n), &instance);
      break;
    default: {
      if (!ready || n < 7) return 0;
      // Row, flags and the salt from the input; the wrapped key from set-up, possibly cut short.
      Bytes r = g_open;
      r[0] = in[0];
      std::memcpy(r.data() + 6, in + 1, 4);
      const size_t keep = std::min<size_t>(r.size(), 18 + (in[5] == 0xFF ? r.size() : in[5]));
      r.resize(keep);
      const uint16_t salt = in[6];
      put(r, salt);
      r.insert(r.end(), in + 7, in + n);
      extprov_mod::ZP_Alg_K2K_Open(r.data(), uint32_t(r.size()), &instance);
    }
  }
  if (instance) {
    run_packets(instance);
    reinterpret_cast<kcrypt::CloseFn>(instance->Ops.Close)(instance);
    kapi::pool_free(instance);
  }
  return 0;
}
