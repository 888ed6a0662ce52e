// The module of the kernel host: registers its table with the driver's plug-in manager and answers the plug-in
// requests (LOAD, GETPLUGINCONF, REMOVE) on the control device named after its service.
#include <kernel/kapi.h>

#include <cstring>
#include <string>
#include <vector>

#include "intlcrypt.h"

namespace {

constexpr uint32_t kGetPluginConf = 0x223680;
constexpr uint32_t kRemovePlugin = 0x223684;
constexpr uint32_t kLoadPlugin = 0x223688;

template <typename T>
void put(std::vector<uint8_t>& out, const T& v) {
  const auto* p = reinterpret_cast<const uint8_t*>(&v);
  out.insert(out.end(), p, p + sizeof v);
}

std::vector<uint8_t> plugin_conf(bool with_algs) {
  std::vector<uint8_t> out;
  put(out, uint32_t{1});
  // No key-blob open entry: keys come to the driver as instances opened through ZP_K2U_Open.
  put(out, uint64_t{0});
  ZPPluginHeader h{};
  std::strncpy(h.Name, "intlcrypt", sizeof h.Name - 1);
  h.VersionMajor = 1;
  std::memcpy(h.Date, "20261214", 8);
  std::strncpy(h.Company, "tunneld", sizeof h.Company - 1);
  h.Flags = ZP_PLG_KERNEL;
  h.AlgCount = uint32_t(intlcrypt::alg_count());
  put(out, h);
  if (!with_algs) return out;
  for (size_t i = 0; i < intlcrypt::alg_count(); ++i) {
    put(out, intlcrypt::alg_at(i).record);
    put(out, intlcrypt::alg_at(i).ops);
  }
  return out;
}

kapi::NTSTATUS control(void*, kapi::KFile*, uint32_t code, uint8_t* buf, uint32_t in_len, uint32_t out_len,
                       uint32_t* info) {
  *info = 0;
  std::vector<uint8_t> out;
  if (code == kGetPluginConf && in_len >= 4) {
    uint32_t with_algs = 0;
    std::memcpy(&with_algs, buf + in_len - 4, 4);
    out = plugin_conf(with_algs == 1);
  } else if (code == kLoadPlugin) {
    put(out, uint32_t{1});
  } else if (code == kRemovePlugin) {
    put(out, intlcrypt::open_instances());
  } else {
    return kapi::STATUS_NOT_IMPLEMENTED;
  }
  std::vector<uint8_t> reply;
  put(reply, uint32_t(out.size()));
  reply.insert(reply.end(), out.begin(), out.end());
  if (reply.size() > out_len) return kapi::STATUS_UNSUCCESSFUL;
  std::memcpy(buf, reply.data(), reply.size());
  *info = uint32_t(reply.size());
  return kapi::STATUS_SUCCESS;
}

kapi::NTSTATUS no_read(void*, kapi::KFile*, uint8_t*, uint32_t, uint32_t* info) {
  *info = 0;
  return kapi::STATUS_NOT_IMPLEMENTED;
}

void unload(kapi::KDriverObject* driver) {
  kapi::device_delete(static_cast<kapi::KDevice*>(driver->context));
  driver->context = nullptr;
  zpm_unregister_module(&intlcrypt::module_table());
}

}  // namespace

extern "C" __attribute__((visibility("default"))) kapi::NTSTATUS kmod_driver_entry(kapi::KDriverObject* driver,
                                                                                   const char* registry_path) {
  const std::string key = registry_path ? registry_path : "";
  const std::string name = key.substr(key.rfind('\\') + 1);
  if (!zpm_register_module(&intlcrypt::module_table())) return kapi::STATUS_UNSUCCESSFUL;
  kapi::KDeviceOps ops;
  ops.ioctl = &control;
  ops.read = &no_read;
  kapi::KDevice* device = kapi::device_create(name.empty() ? "intlcrypt" : name.c_str(), ops);
  if (!device) {
    zpm_unregister_module(&intlcrypt::module_table());
    return kapi::STATUS_UNSUCCESSFUL;
  }
  driver->context = device;
  driver->unload = &unload;
  return kapi::STATUS_SUCCESS;
}
