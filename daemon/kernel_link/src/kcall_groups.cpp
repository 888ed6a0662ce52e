// The daemon's channel: its groups of interfaces, the engine parameters it keeps current and the traffic watch.
#include <kernel_link/kcall_callbacks.h>
#include <kernel_link/kcall_stubs.h>
#include <kernel_link/klog.h>
#include <logsink/message.h>
#include <optstore/listener.h>
#include <textutil/cpu_list.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <thread>

namespace kernel_link {

PcapParams kcall_pcap_params(ZOZIDUV::Server::PCAP_t& pcap);

namespace {

// The processor mask's words at the head of the parameter record.
constexpr size_t kPcapMaskWords = 8;
// Entries per filter-cache line: the settings have no key for it, so the engine's own default; 0 here would leave
// every worker without a cache.
constexpr uint32_t kFcacheLineSize = 8;

// ---- Group 1: engine parameters, sent once and again on each change of their settings.
std::shared_ptr<std::atomic<bool>> pcap_alive;

void send_pcap() { kcall_pcap_zoziduv_set(kcall_pcap_params(ZOZIDUV::server.PCAP)); }

bool pcap_init(KcallChannel& ch) {
  if (!ch.bind_interface(pcap_zoziduv_wrap)) return false;
  auto alive = std::make_shared<std::atomic<bool>>(true);
  pcap_alive = alive;
  {
    ZOZIDUV::Server::ParamGroup& group = ZOZIDUV::server.PCAP;
    ZOZIDUV::Server::Guard g(group.lock());
    group.changeCallbacks.push_back([alive](bool before) {
      if (!before && *alive) send_pcap();
    });
  }
  send_pcap();
  return true;
}

void pcap_fini(KcallChannel&) {
  if (pcap_alive) *pcap_alive = false;
  // The callback stays in the group's list, inert: removing it by position could remove another's.
  pcap_alive.reset();
}

// ---- Group 10: the traffic watch on a thread of its own, armed again after each run.
struct TrafficWatch {
  std::mutex mu;
  std::condition_variable cv;
  bool stop = false;
  std::thread thread;
  uint8_t snapshot[kDispStatSize] = {};
  uint32_t period = 10;
};
TrafficWatch* watch = nullptr;

void watch_main(TrafficWatch* w) {
  std::unique_lock lock(w->mu);
  for (;;) {
    if (w->cv.wait_for(lock, std::chrono::seconds(w->period), [w] { return w->stop; })) return;
    lock.unlock();
    uint8_t now[kDispStatSize];
    if (!kcall_disp_stat_get(now)) std::memcpy(now, w->snapshot, sizeof(now));
    auto step = disp_traffic_watch_step(w->snapshot, now, w->period);
    if (step.message) klog_write(*step.message);
    lock.lock();
    std::memcpy(w->snapshot, now, sizeof(now));
    w->period = step.next_period;
  }
}

bool disp_log_init(KcallChannel& ch) {
  // A group that fails gets no fini: the thread starts only once nothing else can fail.
  if (!ch.register_interface(disp_log)) return false;
  auto* w = new TrafficWatch;
  try {
    w->thread = std::thread(watch_main, w);
  } catch (const std::system_error&) {
    delete w;
    return false;
  }
  watch = w;
  return true;
}

void disp_log_fini(KcallChannel&) {
  if (!watch) return;
  {
    std::lock_guard lock(watch->mu);
    watch->stop = true;
  }
  watch->cv.notify_all();
  watch->thread.join();
  delete watch;
  watch = nullptr;
}

bool g_kmain(KcallChannel& ch) { return ch.bind_interface(kmain_wrap); }
bool g_klog(KcallChannel& ch) { return ch.bind_interface(klog_settings_wrap); }
bool g_niid(KcallChannel& ch) { return ch.bind_interface(niid_wrap); }
bool g_ike(KcallChannel& ch) {
  return ch.register_interface(ike_sock_send_iface) && ch.bind_interface(ike_sock_recv_wrap);
}
bool g_sa(KcallChannel& ch) {
  return ch.bind_interface(viz_sa_wrap) && ch.bind_interface(sa_stat_wrap) && ch.register_interface(sa_app_iface);
}
void g_sa_fini(KcallChannel&) { kcall_rename_reset(); }
bool g_filt(KcallChannel& ch) {
  return ch.register_interface(fw_log) && ch.bind_interface(filt_wrap) && ch.bind_interface(filt_stat_wrap) &&
         ch.register_interface(fwrap_iface);
}
bool g_disp_logs(KcallChannel& ch) { return ch.register_interface(disp_in_log) && ch.register_interface(disp_out_log); }
bool g_disp_stat(KcallChannel& ch) { return ch.bind_interface(disp_stat_wrap); }
bool g_ldef(KcallChannel& ch) { return ch.bind_interface(ldef_wrap); }

const std::vector<KcallGroup> kGroups = {
    {g_kmain, nullptr},
    {pcap_init, pcap_fini},
    {g_klog, nullptr},
    {g_niid, nullptr},
    {g_ike, nullptr},
    {g_sa, g_sa_fini},
    {g_filt, nullptr},
    {g_disp_logs, nullptr},
    {g_disp_stat, nullptr},
    {g_ldef, nullptr},
    {disp_log_init, disp_log_fini},
};

}  // namespace

PcapParams kcall_pcap_params(ZOZIDUV::Server::PCAP_t& pcap) {
  PcapParams p{};
  std::string mask;
  {
    ZOZIDUV::Server::Guard g(pcap.THREADS_MASK.lock());
    mask = pcap.THREADS_MASK.value;
  }
  // The text the front ends check, read by their rules. "ALL" and a text that is no processor list both leave the
  // mask empty, which the engine takes as every processor. The record carries processors 0 to 255.
  CpuSet cpus;
  if (!cpu_list_parse(mask, cpus)) cpus.reset();
  for (size_t word = 0; word < kPcapMaskWords; ++word) {
    uint32_t bits = 0;
    for (size_t bit = 0; bit < 32; ++bit)
      if (cpus.test(32 * word + bit)) bits |= uint32_t{1} << bit;
    kdev::put_u32(p.data() + 4 * word, bits);
  }
  const uint32_t values[8] = {pcap.PKT_QUEUE.get(),
                              pcap.PKT_ORDER.get(),
                              pcap.FCACHE_LINES.get(),
                              kFcacheLineSize,
                              pcap.FCACHE_ICMP.get() ? 1u : 0u,
                              pcap.FCACHE_ALWAYS_INVALIDATE.get(),
                              pcap.FWD_PKT_NO_QUEUE.get() ? 1u : 0u,
                              pcap.PKT_LIST.get()};
  for (int i = 0; i < 8; ++i) kdev::put_u32(p.data() + 32 + 4 * i, values[i]);
  return p;
}

bool kcall_init_at(const std::string& device_path, KcallChannel::DroppedCallback dropped, uint32_t* error) {
  return kcall_channel().init(device_path, kGroups, dropped, error);
}

bool kcall_init(KcallChannel::DroppedCallback dropped, uint32_t* error) {
  return kcall_init_at(kcall_device_path(), dropped, error);
}

void kcall_fini() { kcall_channel().fini(); }

}  // namespace kernel_link
