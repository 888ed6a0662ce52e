// Driver entry and unload, registry values, the subsystem table, the crash marker, the version text and the
// kernel-log and default-policy settings.
#include <registry/registry.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <new>
#include <shared_mutex>
#include <string>
#include <thread>

#include "core/drv.h"
#include "start/start.h"
#include "core/interfaces.h"
#include "start/interfaces.h"
#include "start/state.h"
#include "core/wrap.h"
#include "disp/disp.h"
#include "filter/fcache.h"
#include "filter/filt_db.h"
#include "fwproc/fwproc.h"
#include "pcap/protect.h"
#include "filter/timer_wheel.h"
#include "pcap/niid.h"
#include "pcap/params.h"
#include "sadb/expiry.h"
#include "pcap/port.h"
#include "pcap/workers.h"
#include "plugin/zpm.h"
#include "sadb/sadb.h"

namespace sievedrv_mod {

using kapi::NTSTATUS;

namespace {

constexpr uint32_t kMarkerRunning = 0xFACE;
constexpr uint32_t kMarkerStopped = 0xDEAD;
constexpr uint64_t kEpochDelta = 116444736000000000ull;

// Registry: a value of another type or size counts as absent.
bool reg_read(const std::string& key, const char* name, uint32_t type, size_t size, std::string* data) {
  registry::Store store(registry::defaultPath());
  if (!store.load(nullptr)) return false;
  const registry::Value* v = store.find(key, name);
  if (!v || v->type != type || v->data.size() != size) return false;
  *data = v->data;
  return true;
}
bool reg_read_u32(const std::string& key, const char* name, uint32_t* out) {
  std::string d;
  if (!reg_read(key, name, registry::REG_DWORD, 4, &d)) return false;
  *out = kdev::get_u32(reinterpret_cast<const uint8_t*>(d.data()));
  return true;
}
bool reg_read_u64(const std::string& key, const char* name, uint64_t* out) {
  std::string d;
  if (!reg_read(key, name, registry::REG_QWORD, 8, &d)) return false;
  *out = kdev::get_u64(reinterpret_cast<const uint8_t*>(d.data()));
  return true;
}
bool reg_write(const std::string& key, const char* name, uint32_t type, const uint8_t* data, size_t size) {
  return registry::Store::update(
      registry::defaultPath(),
      [&](registry::Store& s) {
        s.setValue(key, {name, type, std::string(reinterpret_cast<const char*>(data), size)});
        return true;
      },
      nullptr);
}

void drv_registry_read(const StartState& st, PolicyState& policy) {
  uint32_t v = 0;
  if (reg_read_u32(st.parameters_key, "DefaultPolicy", &v)) drv_default_policy_set(policy, v);
  if (reg_read_u32(st.parameters_key, "pcap_defcfg", &v)) drv_default_policy_set(policy, v);
}

bool crash_marker_write(const StartState& st, uint32_t value) {
  uint8_t b[8];
  kdev::put_u32(b, value);
  if (!reg_write(st.service_key, "VPNDriverState", registry::REG_DWORD, b, 4)) return false;
  kdev::put_u64(b, kapi::local_time(kapi::system_time()));
  reg_write(st.service_key, "VPNDriverTime", registry::REG_QWORD, b, 8);
  return true;
}

void heartbeat(void* arg) { crash_marker_write(*static_cast<const StartState*>(arg), kMarkerRunning); }

NTSTATUS crash_marker_start(StartState& st, DrvLog& log) {
  uint32_t state = 0;
  if (reg_read_u32(st.service_key, "VPNDriverState", &state) && state != kMarkerStopped) {
    uint64_t when = 0;
    if (reg_read_u64(st.service_key, "VPNDriverTime", &when) && when >= kEpochDelta) {
      time_t t = time_t((when - kEpochDelta) / 10000000ull);
      tm f{};
      gmtime_r(&t, &f);
      drv_debug_log(log, LOG_WARN,
                    "Driver has been stopped incorrectly. Approximate failure time %02d.%02d.%04d %02d:%02d:%02d\n",
                    f.tm_mday, f.tm_mon + 1, f.tm_year + 1900, f.tm_hour, f.tm_min, f.tm_sec);
    } else {
      drv_debug_log(log, LOG_WARN, "Driver has been stopped incorrectly. Approximate failure time unknown\n");
    }
  }
  if (!crash_marker_write(st, kMarkerRunning)) return kapi::STATUS_REGISTRY_IO_FAILED;
  st.heartbeat = drv_periodic_start(60000000, heartbeat, &st);
  if (!st.heartbeat) return kapi::STATUS_UNSUCCESSFUL;
  return kapi::STATUS_SUCCESS;
}

void crash_marker_stop(StartState& st) {
  drv_periodic_stop(st.heartbeat);
  st.heartbeat = nullptr;
  crash_marker_write(st, kMarkerStopped);
}

// kmain.
int kmain_drv_ver_wrapper(void* ctx, WrapChannel*, uint8_t* buf, uint32_t, uint64_t total) {
  if (wrap_payload_length(buf) != 0) return 0;
  const uint32_t room = uint32_t(total - 4);
  // The room is 8 + capacity in 32 bits: a capacity of 0xFFFFFFF8 leaves none.
  const uint32_t capacity = kdev::get_u32(buf + 8);
  if (uint32_t(capacity + 8) == 0 || room == 0) return 0;
  const size_t n = drv_version_text(static_cast<DriverState*>(ctx)->policy, reinterpret_cast<char*>(buf + 4), room);
  kdev::put_u32(buf, uint32_t(n));
  drv_debug_log(static_cast<DriverState*>(ctx)->core.log, LOG_CONT, "sievedrv: requested version info: %s\n",
                reinterpret_cast<const char*>(buf + 4));
  return 1;
}
constexpr WrapMethod kKmainMethods[] = {{"kmain_drv_ver_wrapper", 0, kmain_drv_ver_wrapper}};
constexpr WrapInterface kKmain = {"kmain", 1, kKmainMethods};

// klog_settings.
int system_log_level_set_wrapper(void* ctx, WrapChannel*, uint8_t* buf, uint32_t, uint64_t) {
  if (wrap_payload_length(buf) < 1) return 0;
  const uint8_t level = buf[12];
  if (level > 3) return 0;
  drv_log_level_keep_verbose(static_cast<DriverState*>(ctx)->core.log, level);
  return 1;
}
int verbose_log_level_change_wrapper(void* ctx, WrapChannel*, uint8_t* buf, uint32_t, uint64_t) {
  if (wrap_payload_length(buf) != 1) return 0;
  DriverState& ds = *static_cast<DriverState*>(ctx);
  drv_log_verbose_set(ds.core.log, buf[12] != 0);
  sadb_set_verbose(ds.sadb, buf[12] != 0);
  filt_set_verbose(ds.filter, buf[12] != 0);
  return 1;
}
constexpr WrapMethod kKlogMethods[] = {{"system_log_level_set_wrapper", 0, system_log_level_set_wrapper},
                                       {"verbose_log_level_change_wrapper", 0, verbose_log_level_change_wrapper}};
constexpr WrapInterface kKlogSettings = {"klog_settings", 2, kKlogMethods};

// ldef: the default policy value. Its boot filters come with the filter database.
int ldef_set_wrapper(void* ctx, WrapChannel*, uint8_t* buf, uint32_t, uint64_t) {
  if (wrap_payload_length(buf) != 4) return 0;
  const uint32_t value = kdev::get_u32(buf + 12);
  if (value > 2) return 0;
  DriverState& ds = *static_cast<DriverState*>(ctx);
  drv_default_policy_set(ds.policy, value);
  // A dead engine's packets follow the default too, as they would after a restart: they pass only with "pass all".
  // Before capture starts, start-up hands the port the default itself.
  std::shared_lock lock(ds.port.mu);
  if (ds.port.port) ds.port.port->set_bypass(value == 2);
  return 1;
}
int ldef_get_wrapper(void* ctx, WrapChannel*, uint8_t* buf, uint32_t, uint64_t total) {
  if (wrap_payload_length(buf) != 0 || total - 4 < 4) return 0;
  kdev::put_u32(buf + 4, drv_default_policy(static_cast<DriverState*>(ctx)->policy));
  kdev::put_u32(buf, 4);
  return 1;
}
constexpr WrapMethod kLdefMethods[] = {{"ldef_set_wrapper", 0, ldef_set_wrapper},
                                       {"ldef_get_wrapper", 0, ldef_get_wrapper}};
constexpr WrapInterface kLdef = {"ldef", 2, kLdefMethods};

int disp_stat_get_wrapper(void* ctx, WrapChannel*, uint8_t* buf, uint32_t, uint64_t total) {
  if (kdev::get_u32(buf + 8) != 184 || total != 196) return 0;
  const WorkerState& ws = static_cast<DriverState*>(ctx)->workers;
  kdev::put_u32(buf, 192);
  for (int i = 0; i < 24; ++i) kdev::put_u64(buf + 4 + 8 * i, disp_stat_get(ws, uint32_t(i)));
  return 1;
}
constexpr WrapMethod kDispStatMethods[] = {{"disp_stat_get_wrapper", 0, disp_stat_get_wrapper}};
constexpr WrapInterface kDispStat = {"disp_stat", 1, kDispStatMethods};

constexpr WrapMethod kKernWrapMethods[] = {{"set_daemon_wrapper", 0, wrap_set_daemon}};
constexpr WrapInterface kKernWrap = {"kern_wrap", 1, kKernWrapMethods};

// The daemon's policy alone decides while it is attached.
void on_daemon_connected(void* arg) {
  DriverState& ds = *static_cast<DriverState*>(arg);
  ldef_boot_filters_free(ds.filter);
  protect_daemon_attached(ds.protect);
}

bool ldef_apply(FilterState& fs, uint32_t value);

void on_daemon_disconnected(void* arg) {
  DriverState& ds = *static_cast<DriverState*>(arg);
  drv_debug_log(ds.core.log, LOG_CONT, "sievedrv: on_daemon_disconnected\n");
  wrk_apply_mask(ds.workers, Mask256{});
  // What its policy protected stays kept until a daemon's policy is in force again: a daemon that stopped took its
  // policy out first (nothing is left to hold), one that crashed did not.
  protect_hold_published(ds.protect);
  // A new daemon starts from nothing: no SA of this one may report to it or answer its queries.
  filt_full_flush(ds.filter);
  sadb_clear(ds.sadb);
  ldef_apply(ds.filter, drv_default_policy(ds.policy));
  niid_reset(ds.niid, drv_default_policy(ds.policy) != 2);
}

void not_present(DriverState& ds, const char* what) {
  drv_debug_log(ds.core.log, LOG_NOTE, "sievedrv: %s: not present\n", what);
}

// The subsystem table.
bool init_channel(DriverState& ds) {
  if (!wrap_init(ds.wrap, on_daemon_disconnected, on_daemon_connected, &ds)) return false;
  return wrap_register_interface(ds.wrap, &kKernWrap, &ds.wrap);
}
void fini_channel(DriverState& ds) { wrap_fini(ds.wrap); }
bool init_parameters([[maybe_unused]] DriverState& ds) {
#ifndef SIEVEDRV_BUILD_21575
  pcap_params_reset(ds.params);
  return wrap_register_interface(ds.wrap, &if_pcap_zoziduv, &ds.filter);
#else
  not_present(ds, "driver parameters");
  return true;
#endif
}
bool init_version(DriverState& ds) { return wrap_register_interface(ds.wrap, &kKmain, &ds); }
bool init_klog(DriverState& ds) {
  drv_log_level_set(ds.core.log, 3);
  return wrap_register_interface(ds.wrap, &kKlogSettings, &ds);
}
bool init_transforms(DriverState& ds) {
  not_present(ds, "IPsec transform table");
  return zpm_drv_init(ds.plugins);
}
void fini_transforms(DriverState& ds) { zpm_drv_fini(ds.plugins); }
bool init_ike_sock([[maybe_unused]] DriverState& ds) {
  not_present(ds, "IKE socket relay");
#ifndef SIEVEDRV_BUILD_21575
  wrap_register_caller(ds.wrap, &ds.core.callers.ike_sock_send);
  return wrap_register_interface(ds.wrap, &if_ike_sock_recv, &ds.capture);
#else
  return true;
#endif
}
bool init_sadb(DriverState& ds) {
  if (!sadb_init(ds.sadb)) return false;
  wrap_register_caller(ds.wrap, &ds.core.callers.sa_app);
  return wrap_register_interface(ds.wrap, &if_sa_stat, &ds.sadb) &&
         wrap_register_interface(ds.wrap, &if_viz_sa, &ds.sadb);
}
bool init_filter_cache(DriverState&) { return true; }
void fini_filter_cache(DriverState& ds) { fcache_fini(ds.filter.fcache); }
bool init_filter_db(DriverState& ds) { return filt_db_init(ds.filter); }
void fini_filter_db(DriverState& ds) { filt_db_fini(ds.filter); }
bool init_fwproc(DriverState& ds) { return fwproc_module_init(ds.wrap, ds.filter); }
void fini_fwproc(DriverState& ds) { fwproc_module_fini(ds.filter); }
bool init_sadb_state(DriverState& ds) { return sadb_expiry_start(ds.sadb); }
void fini_sadb_state(DriverState& ds) { sadb_expiry_stop(ds.sadb); }
void fini_sadb(DriverState& ds) { sadb_fini(ds.sadb); }
bool init_filter_interfaces(DriverState& ds) {
  wrap_register_caller(ds.wrap, &ds.core.callers.fwrap);
  return wrap_register_interface(ds.wrap, &if_filt_stat, &ds.filter) &&
         wrap_register_interface(ds.wrap, &if_filt, &ds.filter);
}
bool init_log_events(DriverState& ds) {
  wrap_register_caller(ds.wrap, &ds.core.callers.disp_in_log);
  wrap_register_caller(ds.wrap, &ds.core.callers.disp_out_log);
#ifndef SIEVEDRV_BUILD_21575
  wrap_register_caller(ds.wrap, &ds.core.callers.disp_log);
#else
  wrap_register_caller(ds.wrap, &ds.core.callers.pcap_wrap);
#endif
  return true;
}
bool init_dispatcher(DriverState& ds) { return disp_init(ds.disp, true); }
void fini_dispatcher(DriverState& ds) { disp_fini(ds.disp); }
bool init_dispatcher_tables(DriverState& ds) {
  not_present(ds, "dispatcher tables");
  return true;
}
bool init_dispatcher_stats(DriverState& ds) {
  disp_stat_reset(ds.workers);
  return wrap_register_interface(ds.wrap, &kDispStat, &ds);
}
bool init_default_policy(DriverState& ds) { return wrap_register_interface(ds.wrap, &kLdef, &ds); }
void fini_default_policy(DriverState& ds) { ldef_boot_filters_free(ds.filter); }

// A part's stop that needs no state of the engine's yet.
template <void (*F)()>
void fini_of(DriverState&) {
  F();
}

struct Subsystem {
  bool (*init)(DriverState&);
  void (*fini)(DriverState&);
};
const Subsystem kSubsystems[] = {
    {init_channel, fini_channel},
    {init_parameters, fini_of<drv_nop>},
    {init_version, fini_of<drv_nop>},
    {init_klog, fini_of<drv_nop>},
    {init_transforms, fini_transforms},
    {init_ike_sock, fini_of<drv_nop>},
    {init_sadb, fini_sadb},
    {init_filter_cache, fini_filter_cache},
    {init_filter_db, fini_filter_db},
    {init_fwproc, fini_fwproc},
    {init_sadb_state, fini_sadb_state},
    {init_filter_interfaces, fini_of<drv_nop>},
    {init_log_events, fini_of<drv_nop>},
    {init_dispatcher, fini_dispatcher},
    {init_dispatcher_tables, fini_of<drv_nop>},
    {init_dispatcher_stats, fini_of<drv_nop>},
    {init_default_policy, fini_default_policy},
};
constexpr int kSubsystemCount = int(std::size(kSubsystems));
static_assert(kSubsystemCount == 17);

void run_finis(DriverState& ds, int from) {
  for (int k = from; k >= 0; --k) kSubsystems[k].fini(ds);
}

// Policy 1 lets DHCP through until the daemon attaches.
bool ldef_apply(FilterState& fs, uint32_t value) { return value != 1 || ldef_boot_filters_build(fs); }

}  // namespace

bool viz_kern_init(DriverState& ds) {
  for (int k = 0; k < kSubsystemCount; ++k) {
    if (!kSubsystems[k].init(ds)) {
      run_finis(ds, k - 1);
      drv_debug_log(ds.core.log, LOG_CONT, "sievedrv: subsystems init failed\n");
      return false;
    }
  }
  const uint32_t policy = drv_default_policy(ds.policy);
  if (!ldef_apply(ds.filter, policy)) {
    drv_debug_log(ds.core.log, LOG_CONT, "sievedrv: setting default policy failed: %s\n", drv_policy_name(policy));
    run_finis(ds, kSubsystemCount - 1);
    return false;
  }
  if (!viz_niid_init(ds.wrap, ds.niid, policy != 2)) {
    drv_debug_log(ds.core.log, LOG_CONT, "sievedrv: viz_niid_init failed\n");
    run_finis(ds, kSubsystemCount - 1);
    return false;
  }
  return true;
}

void viz_kern_fini(DriverState& ds) {
  niid_free(ds.niid);
  run_finis(ds, kSubsystemCount - 1);
  char text[138];
  drv_version_text(ds.policy, text, sizeof(text));
  drv_debug_log(ds.core.log, LOG_CONT, "sievedrv: finit: %s\n", text);
}

namespace {

bool drv_init(DriverState& state) {
  StartState& st = state.start;
  const uint32_t processors = kapi::active_processors();
  if (processors == 0) {
    drv_debug_log(state.core.log, LOG_CONT, "sievedrv: pcap_wrap_init_ fail");
    return false;
  }
  st.processor_contexts = processors > 128 ? 128 : processors;
  if (!pcap_wrap_init_(state.workers, processors, 512)) {
    drv_debug_log(state.core.log, LOG_CONT, "sievedrv: pcap_wrap_init_ fail");
    return false;
  }
  if (!pcap_wrap_threads_init(state.workers, disp_packet, &state.disp)) {
    drv_debug_log(state.core.log, LOG_CONT, "sievedrv: pcap_wrap_threads_init fail");
    pcap_wrap_fini(state.workers);
    return false;
  }
  const int err = vpn_timers_table_init(state.filter.timers);
  if (err != 0) {
    drv_debug_log(state.core.log, LOG_CONT, "sievedrv: vpn_timers_table_init fail, err=%d", err);
    pcap_wrap_fini(state.workers);
    return false;
  }
  wrap_set_limits(state.wrap, WrapLimits{});
  if (!viz_kern_init(state)) {
    drv_debug_log(state.core.log, LOG_CONT, "sievedrv: viz_kern_init fail");
    vpn_timers_table_fini(state.filter.timers);
    pcap_wrap_fini(state.workers);
    return false;
  }
  // Capture starts last, when everything a packet meets is ready.
  if (kapi::PacketPort* port = kapi::packet_port()) {
    std::string error;
    state.protect.port = port;
    port->set_bypass(drv_default_policy(state.policy) == 2);
    // What a host that died kept from passing stays so from the first rule on, until the daemon's policy is back.
    if (protect_hold_recorded(state.protect) > 0) filt_publish_protected(state.filter);
    if (!pcap_port_attach(state.capture, port, &error)) {
      drv_debug_log(state.core.log, LOG_CONT, "sievedrv: packet capture fail: %s", error.c_str());
      pcap_wrap_threads_stop(state.workers);
      viz_kern_fini(state);
      vpn_timers_table_fini(state.filter.timers);
      pcap_wrap_fini(state.workers);
      return false;
    }
  }
  return true;
}

void drv_fini(DriverState& state) {
  pcap_port_detach(state.capture);
  // The workers finish what the ring holds while everything a packet meets is still there; the parts then stop
  // with no packet in flight (calls on every worker run in the caller from now on).
  pcap_wrap_threads_stop(state.workers);
  viz_kern_fini(state);
  vpn_timers_table_fini(state.filter.timers);
  pcap_wrap_fini(state.workers);
}

NTSTATUS dev_ioctl(void* ctx, kapi::KFile* file, uint32_t code, uint8_t* buf, uint32_t in_len, uint32_t out_len,
                   uint32_t* info) {
  auto* ds = static_cast<DriverState*>(ctx);
  if (code == kIoctlZpOpen || code == kIoctlZpClose) return zpm_ioctl(ds->plugins, code, buf, in_len, out_len, info);
  return wrap_ioctl(ds->wrap, file, code, buf, in_len, out_len, info);
}
NTSTATUS dev_read(void*, kapi::KFile* file, uint8_t* buf, uint32_t len, uint32_t* info) {
  return wrap_read(file, buf, len, info);
}
void dev_create(void*, kapi::KFile* file) { file->context = nullptr; }
void dev_cleanup(void*, kapi::KFile* file) { wrap_cleanup(file); }

}  // namespace

size_t drv_version_text(const PolicyState& policy, char* out, size_t size) {
  if (size == 0) return 0;
  const uint32_t v = drv_default_policy(policy);
  const int n = std::snprintf(out, size, "Linux %s, pcap_defcfg=%s (%d)", kBuildText, drv_policy_name(v), int(v));
  if (n < 0) {
    out[0] = 0;
    return 1;
  }
  if (size_t(n) + 1 > size) {
    out[size - 1] = 0;
    return size;
  }
  return size_t(n) + 1;
}

NTSTATUS drv_entry(kapi::KDriverObject* driver, const char* registry_path) {
  if (!registry_path || !*registry_path) return kapi::STATUS_UNSUCCESSFUL;
  auto* state = new (std::nothrow) DriverState;
  if (!state) return kapi::STATUS_UNSUCCESSFUL;
  StartState& st = state->start;
  st.service_key = registry_path;
  st.parameters_key = st.service_key + "\\Parameters";
  drv_registry_read(st, state->policy);
  if (!drv_init(*state)) {
    delete state;
    return kapi::NTSTATUS(-1);
  }
  kapi::KDeviceOps ops;
  ops.ctx = state;
  ops.create = dev_create;
  ops.ioctl = dev_ioctl;
  ops.read = dev_read;
  ops.cleanup = dev_cleanup;
  st.device = kapi::device_create("SIEVEDRV", ops);
  if (!st.device) {
    drv_fini(*state);
    delete state;
    return kapi::STATUS_UNSUCCESSFUL;
  }
  const NTSTATUS status = crash_marker_start(st, state->core.log);
  if (status != kapi::STATUS_SUCCESS) {
    kapi::device_delete(st.device);
    drv_fini(*state);
    delete state;
    return status;
  }
  char text[138];
  drv_version_text(state->policy, text, sizeof(text));
  drv_debug_log(state->core.log, LOG_CONT, "sievedrv: init: %s\n", text);
  driver->context = state;
  driver->unload = drv_unload;
  return kapi::STATUS_SUCCESS;
}

void drv_unload(kapi::KDriverObject* driver) {
  auto* state = static_cast<DriverState*>(driver->context);
  if (!state) return;
  StartState& st = state->start;
  kapi::device_delete(st.device);
  st.device = nullptr;
  drv_fini(*state);
  // A clean stop: the port's rules are gone, and the next host has nothing to hold.
  protect_record_remove(state->core.log);
  crash_marker_stop(st);
  driver->context = nullptr;
  delete state;
}

}  // namespace sievedrv_mod
