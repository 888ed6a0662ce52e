// A kernel plug-in module for the kernel host: its driver entry serves the control device named after its service
// and answers the plug-in requests with two algorithms, whose slot 5 holds an address of the host. Built a second
// time without an unload routine, as a module that ignores the stop.
#include <kernel/kapi.h>

#include <zp/zp_record.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr uint32_t kGetPluginConf = 0x223680;
constexpr uint32_t kRemovePlugin = 0x223684;
constexpr uint32_t kLoadPlugin = 0x223688;

// Where the host-side instance count of the algorithms lies: the calling side must never write it.
uint32_t g_open_instances = 0;

struct Alg {
  uint32_t id, type, mode;
  const char* name;
};
constexpr Alg kAlgs[] = {{833, 65, 6, "K MGM"}, {64, 64, 9, "IMIT"}};

void put_u32(std::vector<uint8_t>& out, uint32_t v) {
  const auto* p = reinterpret_cast<const uint8_t*>(&v);
  out.insert(out.end(), p, p + sizeof v);
}

template <typename T>
void put(std::vector<uint8_t>& out, const T& v) {
  const auto* p = reinterpret_cast<const uint8_t*>(&v);
  out.insert(out.end(), p, p + sizeof v);
}

void open_entry() {}

std::vector<uint8_t> plugin_conf(bool with_algs) {
  std::vector<uint8_t> out;
  put_u32(out, 1);
  put(out, static_cast<uint64_t>(reinterpret_cast<uintptr_t>(&open_entry)));
  ZPPluginHeader h{};
  std::strcpy(h.Name, "kgost");
  h.VersionMajor = 5;
  std::memcpy(h.Date, "20250102", 8);
  std::strcpy(h.Company, "Kernel maker");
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
    a.Flags = ZP_ALG_KERNEL | ZP_ALG_ACTIVE | ZP_ALG_MULTICORE;
    const uint64_t entry = reinterpret_cast<uintptr_t>(&open_entry);
    ZPKernelAlgOps ops{entry, 0, entry, 0, 0, reinterpret_cast<uintptr_t>(&g_open_instances)};
    put(out, a);
    put(out, ops);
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
    put_u32(out, 1);
  } else if (code == kRemovePlugin) {
    put_u32(out, g_open_instances);
  } else {
    return kapi::STATUS_NOT_IMPLEMENTED;
  }
  // The reply starts with the length of what follows it.
  std::vector<uint8_t> reply;
  put_u32(reply, static_cast<uint32_t>(out.size()));
  reply.insert(reply.end(), out.begin(), out.end());
  out.swap(reply);
  if (out.size() > out_len) return kapi::STATUS_UNSUCCESSFUL;
  std::memcpy(buf, out.data(), out.size());
  *info = static_cast<uint32_t>(out.size());
  return kapi::STATUS_SUCCESS;
}

kapi::NTSTATUS no_read(void*, kapi::KFile*, uint8_t*, uint32_t, uint32_t* info) {
  *info = 0;
  return kapi::STATUS_NOT_IMPLEMENTED;
}

void unload(kapi::KDriverObject* driver) {
  kapi::device_delete(static_cast<kapi::KDevice*>(driver->context));
  driver->context = nullptr;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) kapi::NTSTATUS kmod_driver_entry(kapi::KDriverObject* driver,
                                                                                   const char* registry_path) {
  const std::string key = registry_path ? registry_path : "";
  const std::string name = key.substr(key.rfind('\\') + 1);
  kapi::KDeviceOps ops;
  ops.ioctl = &control;
  ops.read = &no_read;
  kapi::KDevice* device = kapi::device_create(name.c_str(), ops);
  if (!device) return kapi::STATUS_UNSUCCESSFUL;
  driver->context = device;
#ifndef TEST_KERNEL_PLUGIN_NO_UNLOAD
  driver->unload = &unload;
#else
  // This build cannot be stopped: the host refuses to unload it.
  (void)&unload;
#endif
  return kapi::STATUS_SUCCESS;
}
