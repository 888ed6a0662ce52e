#include <kernel/khost.h>

#include <dirmap/dirmap.h>
#include <dlfcn.h>

#include <strings.h>

#include <algorithm>
#include <cstdio>

namespace kapi {

struct KernelHost::Module {
  std::string name;
  void* handle = nullptr;
  KDriverObject driver;
};

std::string debug_log_path() { return std::string(systemLogDir()) + "kernel_debug.log"; }

KernelHost::KernelHost(std::vector<svc::Service> services) : services_(std::move(services)) {}

KernelHost::KernelHost(std::vector<svc::Service> services, std::string list_path)
    : services_(std::move(services)), list_path_(std::move(list_path)) {}

const svc::Service* KernelHost::find_service(const std::string& name) {
  svc::Service* known = nullptr;
  for (auto& s : services_)
    if (strcasecmp(s.name.c_str(), name.c_str()) == 0) known = &s;
  // A loaded service keeps what it was loaded with; the list is read again only for one that is not loaded, so a
  // driver installed, enabled or moved while the host runs loads without a restart.
  if (known)
    for (const auto& m : modules_)
      if (m->name == known->name) return known;
  if (list_path_.empty()) return known;
  std::vector<svc::Service> fresh;
  if (!svc::load(list_path_, fresh, nullptr)) return known;
  const svc::Service* s = svc::find(fresh, name);
  if (!s) return known;
  if (known) {
    *known = *s;
    return known;
  }
  services_.push_back(*s);
  return &services_.back();
}

KernelHost::~KernelHost() { stop(); }

bool KernelHost::start(std::string* error) {
  bool ok = true;
  for (const auto& s : services_) {
    if (s.type != svc::Type::driver || s.start != svc::Start::automatic) continue;
    std::string why;
    if (!load(s.name, &why)) {
      if (error && ok) *error = why;
      ok = false;
    }
  }
  KDeviceOps ops;
  ops.ctx = this;
  ops.ioctl = &KernelHost::host_ioctl;
  ops.read = &KernelHost::host_read;
  std::lock_guard lock(mu_);
  if (!device_) device_ = device_create("KHOST", ops);
  if (!device_) {
    if (error && ok) *error = "cannot serve " + device_folder() + "/KHOST";
    ok = false;
  }
  return ok;
}

void KernelHost::stop() {
  KDevice* device = nullptr;
  {
    std::lock_guard lock(mu_);
    device = device_;
    device_ = nullptr;
  }
  // No request may load a module once the unloading has begun.
  device_delete(device);
  std::lock_guard lock(mu_);
  while (!modules_.empty()) {
    std::unique_ptr<Module> m = std::move(modules_.back());
    modules_.pop_back();
    if (m->driver.unload) {
      m->driver.unload(&m->driver);
      dlclose(m->handle);
    }
    // A module without an unload routine keeps its code and devices until the host's process ends.
  }
}

bool KernelHost::load(const std::string& name, std::string* error) {
  std::lock_guard lock(mu_);
  auto fail = [&](const std::string& why) {
    if (error) *error = name + ": " + why;
    return false;
  };
  const svc::Service* s = find_service(name);
  if (!s || s->type != svc::Type::driver) return fail("no such driver service");
  if (s->start == svc::Start::disabled) return fail("the service is disabled");
  for (const auto& m : modules_)
    if (m->name == s->name) return fail("already loaded");
  auto m = std::make_unique<Module>();
  m->name = s->name;
  m->handle = dlopen(s->path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!m->handle) {
    const char* why = dlerror();
    return fail(why ? why : "cannot load the module");
  }
  auto entry = reinterpret_cast<KDriverEntry>(dlsym(m->handle, kDriverEntryName));
  if (!entry) {
    dlclose(m->handle);
    return fail("the module has no driver entry");
  }
  const std::string key = svc::serviceKey(s->name);
  NTSTATUS st = entry(&m->driver, key.c_str());
  if (st != STATUS_SUCCESS) {
    dlclose(m->handle);
    char text[16];
    std::snprintf(text, sizeof(text), "0x%08X", st);
    return fail(std::string("the driver entry failed with ") + text);
  }
  modules_.push_back(std::move(m));
  return true;
}

bool KernelHost::unload(const std::string& name, std::string* error) {
  std::lock_guard lock(mu_);
  auto it = std::find_if(modules_.begin(), modules_.end(),
                         [&](const auto& m) { return strcasecmp(m->name.c_str(), name.c_str()) == 0; });
  if (it == modules_.end()) {
    if (error) *error = name + ": not loaded";
    return false;
  }
  // Without an unload routine nothing can take its devices down: such a module ignores the stop and stays.
  if (!(*it)->driver.unload) {
    if (error) *error = name + ": the module cannot be stopped";
    return false;
  }
  auto m = std::move(*it);
  modules_.erase(it);
  if (m->driver.unload) m->driver.unload(&m->driver);
  dlclose(m->handle);
  return true;
}

std::vector<std::string> KernelHost::loaded() {
  std::lock_guard lock(mu_);
  std::vector<std::string> names;
  for (const auto& m : modules_) names.push_back(m->name);
  return names;
}

NTSTATUS KernelHost::host_ioctl(void* ctx, KFile*, uint32_t code, uint8_t* buf, uint32_t in_len, uint32_t out_len,
                                uint32_t* info) {
  auto* host = static_cast<KernelHost*>(ctx);
  *info = 0;
  if ((code != kHostLoad && code != kHostUnload) || out_len != 0 || in_len == 0 || in_len > 64)
    return STATUS_UNSUCCESSFUL;
  std::string name(reinterpret_cast<const char*>(buf), in_len);
  // The name is the client's: only a valid service name may reach the log.
  if (!svc::valid_name(name)) {
    dbg_print("khost: a request named no valid service\n");
    return STATUS_UNSUCCESSFUL;
  }
  std::string why;
  const bool ok = code == kHostLoad ? host->load(name, &why) : host->unload(name, &why);
  if (!ok) dbg_print(("khost: " + why + "\n").c_str());
  return ok ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
}

NTSTATUS KernelHost::host_read(void*, KFile*, uint8_t*, uint32_t, uint32_t* info) {
  *info = 0;
  return STATUS_NOT_IMPLEMENTED;
}

}  // namespace kapi
