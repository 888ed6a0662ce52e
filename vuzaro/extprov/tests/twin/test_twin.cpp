// A stand-in for the plug-in's kernel twin as a module of the kernel host, over the same CSP layer: it answers the
// load, the configuration with the six kernel-level rows, the exchange-key agreement (keeping each entry's current
// and previous key; a marker file makes the load answer that the kernel-mode CSP is missing) and the removal, and one
// request of its own for the tests: the open of a kernel key blob, answered with the HMAC of "probe" under the
// unwrapped key and the salt, so that the whole chain can be checked.
#include <kernel/kapi.h>

#include <dirmap/dirmap.h>
#include <unistd.h>

#include <extcsp/extcsp.h>
#include <zp/zp_record.h>

#include <cstring>
#include <mutex>
#include <string>
#include <vector>

namespace {

constexpr uint32_t kGetPluginConf = 0x223680;
constexpr uint32_t kRemovePlugin = 0x223684;
constexpr uint32_t kLoadPlugin = 0x223688;
constexpr uint32_t kCreateExchKey = 0x22369C;
constexpr uint32_t kTestOpen = 0x2236F0;

struct Alg {
  uint32_t id, type, mode;
  const char* name;
};
constexpr Alg kAlgs[] = {
    {65, 1, 3, "VuzaroPro-CSP GOST 28147-89 cipher key diversification CTR"},
    {64, 64, 9, "VuzaroPro-CSP GOST 28147-89 IMIT"},
    {833, 65, 6, "VuzaroPro-CSP GOST 3412-2015 M AEAD key diversification MGM"},
    {833, 65, 22, "VuzaroPro-CSP GOST 3412-2015 M AEAD key diversification MGMAC"},
    {836, 65, 6, "VuzaroPro-CSP GOST 3412-2015 K AEAD key diversification MGM"},
    {836, 65, 22, "VuzaroPro-CSP GOST 3412-2015 K AEAD key diversification MGMAC"},
};

struct ExchangeKey {
  uint32_t id = 0;
  HCRYPTKEY key = 0;
};
struct Context {
  ExchangeKey current, previous;
};

std::mutex g_lock;
HCRYPTPROV g_prov = 0;
Context g_contexts[64];
uint32_t g_open_instances = 0;

void k2k_open() {}

template <typename T>
void put(std::vector<uint8_t>& out, const T& v) {
  const auto* p = reinterpret_cast<const uint8_t*>(&v);
  out.insert(out.end(), p, p + sizeof v);
}
uint32_t u32_at(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

std::vector<uint8_t> plugin_conf(bool with_algs) {
  std::vector<uint8_t> out;
  put<uint32_t>(out, 1);
  put<uint64_t>(out, reinterpret_cast<uintptr_t>(&k2k_open));
  ZPPluginHeader h{};
  std::strcpy(h.Name, "extprov");
  h.VersionMajor = 2;
  std::memcpy(h.Date, "20190716", 8);
  std::strcpy(h.Company, "ORMEK+");
  h.Flags = ZP_PLG_KERNEL;
  h.AlgCount = sizeof kAlgs / sizeof kAlgs[0];
  put(out, h);
  if (!with_algs) return out;
  for (const Alg& alg : kAlgs) {
    ZPAlgRecord a{};
    a.Id = alg.id;
    a.Type = alg.type;
    a.Mode = alg.mode;
    std::strcpy(a.Name, alg.name);
    a.Flags = ZP_ALG_KERNEL | ZP_ALG_ACTIVE;
    const uint64_t entry = reinterpret_cast<uintptr_t>(&k2k_open);
    put(out, a);
    put(out, ZPKernelAlgOps{entry, 0, entry, 0, 0, reinterpret_cast<uintptr_t>(&g_open_instances)});
  }
  return out;
}

std::vector<uint8_t> create_exchange_key(const uint8_t* in, uint32_t length) {
  std::vector<uint8_t> out;
  if (length < 12 || u32_at(in) >= 64 || u32_at(in + 8) > length - 12 || u32_at(in + 8) > 256) {
    put<uint32_t>(out, ZP_ERR_BAD_PARAMETERS);
    return out;
  }
  const uint32_t ctx = u32_at(in), id = u32_at(in + 4), n = u32_at(in + 8);
  HCRYPTKEY eph = 0, agreed = 0;
  uint8_t blob[256], iv[8];
  DWORD blob_length = sizeof blob;
  const ALG_ID pro = CALG_PRO_EXPORT;
  if (!CryptGenKey(g_prov, CALG_DH_GR3410_12_256_EPHEM, CRYPT_EXPORTABLE, &eph) ||
      !CryptExportKey(eph, 0, PUBLICKEYBLOB, 0, blob, &blob_length) ||
      !CryptImportKey(g_prov, in + 12, n, eph, CRYPT_EXPORTABLE, &agreed) ||
      !CryptSetKeyParam(agreed, KP_ALGID, reinterpret_cast<const BYTE*>(&pro), 0) ||
      !CryptGenRandom(g_prov, sizeof iv, iv)) {
    if (eph) CryptDestroyKey(eph);
    put<uint32_t>(out, ZP_ERR_INTERNAL);
    return out;
  }
  CryptDestroyKey(eph);
  Context& c = g_contexts[ctx];
  if (c.previous.key) CryptDestroyKey(c.previous.key);
  c.previous = c.current;
  c.current = ExchangeKey{id, agreed};
  put<uint32_t>(out, ZP_OK);
  out.insert(out.end(), iv, iv + 8);
  put<uint32_t>(out, blob_length);
  out.insert(out.end(), blob, blob + blob_length);
  return out;
}

// The kernel key blob after its entry address: kernel index, context, flags, key id, n, SIMPLEBLOB, salt.
std::vector<uint8_t> test_open(const uint8_t* in, uint32_t length) {
  std::vector<uint8_t> out;
  if (length < 20 || u32_at(in + 2) >= 64 || u32_at(in + 14) > length - 20) {
    put<uint32_t>(out, ZP_ERR_BAD_PARAMETERS);
    return out;
  }
  const Context& c = g_contexts[u32_at(in + 2)];
  const uint32_t id = u32_at(in + 10), n = u32_at(in + 14);
  HCRYPTKEY under = c.current.key && c.current.id == id     ? c.current.key
                    : c.previous.key && c.previous.id == id ? c.previous.key
                                                            : 0;
  HCRYPTKEY key = 0;
  HCRYPTHASH h = 0;
  uint8_t mac[32];
  DWORD mac_length = sizeof mac;
  if (!under || !CryptImportKey(g_prov, in + 18, n, under, CRYPT_EXPORTABLE, &key) ||
      !CryptCreateHash(g_prov, CALG_GR3411_2012_256_HMAC, key, 0, &h) ||
      !CryptHashData(h, reinterpret_cast<const BYTE*>("probe"), 5, 0) ||
      !CryptGetHashParam(h, HP_HASHVAL, mac, &mac_length, 0)) {
    if (key) CryptDestroyKey(key);
    if (h) CryptDestroyHash(h);
    put<uint32_t>(out, ZP_ERR_INTERNAL);
    return out;
  }
  CryptDestroyHash(h);
  CryptDestroyKey(key);
  put<uint32_t>(out, ZP_OK);
  out.insert(out.end(), mac, mac + 32);
  out.insert(out.end(), in + 18 + n, in + length);
  return out;
}

kapi::NTSTATUS control(void*, kapi::KFile*, uint32_t code, uint8_t* buf, uint32_t in_len, uint32_t out_len,
                       uint32_t* info) {
  *info = 0;
  std::lock_guard<std::mutex> hold(g_lock);
  std::vector<uint8_t> out;
  // A request is its length word, the reply capacity, then the payload.
  if (in_len < 8) return kapi::STATUS_UNSUCCESSFUL;
  const uint8_t* payload = buf + 8;
  const uint32_t length = in_len - 8;
  if (code == kGetPluginConf && length >= 4) {
    out = plugin_conf(u32_at(payload + length - 4) == 1);
  } else if (code == kLoadPlugin) {
    // A marker file in the variable-data folder stands for a system without the kernel-mode CSP.
    const bool no_csp = ::access((std::string(systemVarDir()) + "no_kernel_csp").c_str(), F_OK) == 0;
    put<uint32_t>(out, no_csp                                         ? ZP_ERR_CANT_OPEN
                       : length == 144 && u32_at(payload + 12) == 128 ? ZP_OK
                                                                      : ZP_ERR_BAD_PARAMETERS);
    put<uint64_t>(out, 0);
  } else if (code == kCreateExchKey) {
    out = create_exchange_key(payload, length);
  } else if (code == kTestOpen) {
    out = test_open(payload, length);
  } else if (code == kRemovePlugin) {
    put<uint32_t>(out, g_open_instances);
  } else {
    return kapi::STATUS_NOT_IMPLEMENTED;
  }
  std::vector<uint8_t> reply;
  put<uint32_t>(reply, static_cast<uint32_t>(out.size()));
  reply.insert(reply.end(), out.begin(), out.end());
  if (reply.size() > out_len) return kapi::STATUS_UNSUCCESSFUL;
  std::memcpy(buf, reply.data(), reply.size());
  *info = static_cast<uint32_t>(reply.size());
  return kapi::STATUS_SUCCESS;
}

kapi::NTSTATUS no_read(void*, kapi::KFile*, uint8_t*, uint32_t, uint32_t* info) {
  *info = 0;
  return kapi::STATUS_NOT_IMPLEMENTED;
}

void unload(kapi::KDriverObject* driver) {
  kapi::device_delete(static_cast<kapi::KDevice*>(driver->context));
  driver->context = nullptr;
  for (Context& c : g_contexts) {
    if (c.current.key) CryptDestroyKey(c.current.key);
    if (c.previous.key) CryptDestroyKey(c.previous.key);
    c = Context{};
  }
  CryptReleaseContext(g_prov, 0);
  g_prov = 0;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) kapi::NTSTATUS kmod_driver_entry(kapi::KDriverObject* driver,
                                                                                   const char* registry_path) {
  const std::string key = registry_path ? registry_path : "";
  const std::string name = key.substr(key.rfind('\\') + 1);
  if (!CryptAcquireContextA(&g_prov, nullptr, nullptr, PROV_GOST_2012_256, CRYPT_VERIFYCONTEXT))
    return kapi::STATUS_UNSUCCESSFUL;
  kapi::KDeviceOps ops;
  ops.ioctl = &control;
  ops.read = &no_read;
  kapi::KDevice* device = kapi::device_create(name.c_str(), ops);
  if (!device) return kapi::STATUS_UNSUCCESSFUL;
  driver->context = device;
  driver->unload = &unload;
  return kapi::STATUS_SUCCESS;
}
