#include <ike/notify_names.h>
#include <ike/engine_service.h>
#include <ike/ike_requests.h>
#include <ike/out_message.h>
#include <ike/pmp_session_request.h>

#include <optstore/groups.h>
#include <optstore/listener.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <thread>

namespace {

inline constexpr uint32_t REQUEST_FROM_SYSTEM = 20;
inline constexpr uint16_t NOTIFY_INVALID_SPI = IKE2_N_INVALID_SPI;
inline constexpr uint16_t NOTIFY_INVALID_SELECTORS = IKE2_N_INVALID_SELECTORS;
// Flags bit 1: the SA may delete its IPsec SAs for the reasons 2 and 3 (expiry by traffic or by time).
inline constexpr uint16_t MAY_DELETE_FOR_EXPIRY = 0x0002;

inline constexpr std::chrono::milliseconds kStopClearingRetry{10};

// A clearing waits for its deletions at most two exchange time-outs and 2 s; the stop waits a little longer.
std::chrono::seconds stop_clearing_limit() {
  return std::chrono::seconds(2 * static_cast<uint64_t>(ZOZIDUV::server.IKE.EXCHANGE_TIMEOUT.get()) + 4);
}

IkeEndpoint endpoint_of(const IkeEndpointRecord& record) {
  return IkeEndpoint{record.address, record.port, record.protocol};
}

// The SA behind a handle, referenced, for the length of one operation.
class HeldSa {
public:
  HeldSa(IkeEngine& engine, uint64_t handle)
      : engine_(engine), sa_(handle != 0 ? ike_engine_get_sa(engine, handle) : nullptr) {}
  HeldSa(IkeEngine& engine, IkeSa* referenced) : engine_(engine), sa_(referenced) {}
  HeldSa(const HeldSa&) = delete;
  HeldSa& operator=(const HeldSa&) = delete;
  ~HeldSa() {
    if (sa_ != nullptr) ike_engine_put_sa(engine_, sa_);
  }
  IkeSa* get() const { return sa_; }
  IkeSa* operator->() const { return sa_; }
  explicit operator bool() const { return sa_ != nullptr; }

private:
  IkeEngine& engine_;
  IkeSa* sa_;
};

bool reason_allowed(IkeSa* sa, uint32_t reason) {
  return (reason != 2 && reason != 3) || (sa->flags() & MAY_DELETE_FOR_EXPIRY) != 0;
}

IkeEngineService::TransportSettings read_transport_settings() {
  auto& ike = ZOZIDUV::server.IKE;
  return IkeEngineService::TransportSettings{ike.IKE2_STATUS.get(), ike.REDIRECT_EXTIP.get(), ike.IKE_PORT.get(),
                                             ike.NATT_PORT.get(),   ike.IKETCP_ENABLED.get(), ike.IKETCP_PORT.get(),
                                             ike.IKE_CLIENT.get()};
}

}  // namespace

void IkeEngineService::settingsChanged(bool before) {
  std::lock_guard<std::mutex> guard(settingsLock_);
  if (before) {
    startedWith_ = read_transport_settings();
    return;
  }
  if (!watching_ || !hooks.scheduleReconfig) return;
  const TransportSettings now = read_transport_settings();
  const TransportSettings& was = startedWith_;
  bool ports = now.ike_port != was.ike_port || now.natt_port != was.natt_port || now.tcp_mode != was.tcp_mode ||
               now.tcp_port != was.tcp_port;
  bool config = now.ike2_status != was.ike2_status || (now.redirect_extip != 0) != (was.redirect_extip != 0);
  const bool client_switched = now.client_only != was.client_only;
  // Compared with the last change from now on: a change back is a change too.
  startedWith_ = now;
  if (client_switched || (!now.client_only && ports))
    hooks.scheduleReconfig(IKE_CLEAR_CHANGE_PORTS);
  else if (config)
    hooks.scheduleReconfig(IKE_CLEAR_CHANGE_CONFIG);
}

bool IkeEngineService::clearRule(uint32_t mode, IkeDoneCallback done, const uint32_t& rule_id) {
  return ike_engine_clear(engine_, mode, done, rule_id);
}

void IkeEngineService::scheduleReconfigConfigChange() {
  if (hooks.scheduleReconfig) hooks.scheduleReconfig(IKE_CLEAR_CHANGE_CONFIG);
}

bool IkeEngineService::pause(IkeDoneCallback done) { return ike_engine_pause(engine_, done); }

void IkeEngineService::resume() { ike_engine_resume(engine_); }

bool IkeEngineService::startPmpSession(uint64_t sa, uint32_t sa_kind, uint64_t context, const uint32_t& ipsec_rule) {
  if (!ike_engine_check_request(engine_) || !hooks.startPmp) return false;
  return hooks.startPmp(sa, sa_kind, context, ipsec_rule);
}

bool IkeEngineService::deleteIkeSa(uint64_t handle) {
  HeldSa sa(engine_, handle);
  if (!sa) return false;
  if (!ike_engine_check_request(engine_)) return false;
  IkeRequestDeleteIkeSa deletion(ike_reason(REQUEST_FROM_SYSTEM));
  sa->runEvents(&deletion, 0);
  return true;
}

void IkeEngineService::updateRemoteIpPort(uint64_t handle, const IkeEndpointRecord& peer) {
  HeldSa sa(engine_, handle);
  if (!sa) return;
  IkeRequestUpdateRemoteIpPort update(endpoint_of(peer));
  sa->runEvents(&update, 0);
}

bool IkeEngineService::rekeyIPsecSa(uint64_t handle, const IkeSelectorPair& selectors, const IkeBundleKey& key,
                                    const uint32_t& ipsec_rule, const uint32_t (&spis)[3], uint32_t reason) {
  if (spis[0] == 0 && spis[1] == 0 && spis[2] == 0) return false;
  HeldSa sa(engine_, handle);
  if (!sa || !hooks.postRekey) return false;
  if (!ike_engine_check_request(engine_)) return false;
  hooks.postRekey(sa.get(), selectors, key, ipsec_rule, spis, reason);
  return true;
}

bool IkeEngineService::deleteIPsecSa(uint64_t handle, uint32_t protocol_kind, uint32_t spi, uint32_t reason) {
  if (spi == 0 || protocol_kind > 2) return false;
  HeldSa sa(engine_, handle);
  if (!sa || !hooks.postDeleteIPsec) return false;
  if (!ike_engine_check_request(engine_) || sa->state() < 0xF9) return false;
  if (!reason_allowed(sa.get(), reason)) return false;
  uint32_t spis[3] = {0, 0, 0};
  spis[protocol_kind] = spi;
  hooks.postDeleteIPsec(sa.get(), spis, reason);
  return true;
}

bool IkeEngineService::deleteIPsecBundle(uint64_t handle, const uint32_t (&spis)[3], uint32_t reason) {
  HeldSa sa(engine_, handle);
  if (!sa || !hooks.postDeleteIPsec) return false;
  if (!ike_engine_check_request(engine_) || !sa->stateAtLeast(0xF9) || sa->isDying()) return false;
  if (!reason_allowed(sa.get(), reason)) return false;
  if (spis[0] != 0 || spis[1] != 0 || spis[2] != 0) hooks.postDeleteIPsec(sa.get(), spis, reason);
  return true;
}

bool IkeEngineService::delayLivenessCheck(uint64_t handle) {
  if (handle == 0) return false;
  if (ZOZIDUV::server.IKE.DPD_IDLE_TIME.get() == 0) return true;
  HeldSa sa(engine_, handle);
  if (!sa) return false;
  if (!ike_engine_check_request(engine_)) return false;
  sa->runEvents(IkeBitRequest::forBit(IKE_BIT_DELAY_CHECK_LIVENESS), 0);
  return true;
}

bool IkeEngineService::sendRawViaSa(uint64_t handle, const uint8_t* data, uint16_t length) {
  HeldSa sa(engine_, handle);
  if (!sa) return false;
  IkeEndpoint local, peer;
  sa->currentEndpoints(local, peer);
  if (local.address == 0) return false;
  return ike_send_raw(peer, local, data, length);
}

bool IkeEngineService::notifyPeer(uint32_t mode, const IkeEndpointRecord& peer, const IkeEndpointRecord& local,
                                  uint32_t protocol_kind, uint32_t spi) {
  if (mode != IKE_NOTIFY_INVALID_SPI && mode != IKE_NOTIFY_INVALID_SELECTORS) return false;
  IkePeerDescriptor descriptor;
  descriptor.peer = endpoint_of(peer);
  uint8_t version_filter = mode == IKE_NOTIFY_INVALID_SPI ? 3 : 2;
  HeldSa sa(engine_,
            ike_engine_find_sa_for_peer(engine_, descriptor, false, version_filter, IKE_SA_KIND_IPSEC, 0, nullptr));
  if (!sa) {
    if (mode != IKE_NOTIFY_INVALID_SPI || ZOZIDUV::server.IKE.IKE2_STATUS.get() == 0 || !hooks.sendOutside)
      return false;
    hooks.sendOutside(peer, local, protocol_kind, spi);
    return true;
  }
  if (!hooks.postNotify || !ike_engine_check_request(engine_) || !sa->stateAtLeast(0xF7)) return false;
  hooks.postNotify(sa.get(), mode == IKE_NOTIFY_INVALID_SPI ? NOTIFY_INVALID_SPI : NOTIFY_INVALID_SELECTORS,
                   protocol_kind, spi);
  return true;
}

bool IkeEngineService::rekeyIkeSa(uint64_t handle, const std::function<void(IkeSa*)>& post_rekey) {
  HeldSa sa(engine_, handle);
  if (!sa || !post_rekey) return false;
  if (!ike_engine_check_request(engine_) || sa->majorVersion() != 2) return false;
  uint8_t state = sa->state();
  uint8_t phase = state > 0xF0 ? state : static_cast<uint8_t>(state & 0xF0);
  // Only an active SA: the 0xF0 phase also covers the negotiating states.
  if (phase <= 0xE0 || (state & 0x0F) < 7) return false;
  sa->setState(0xE0);
  post_rekey(sa.get());
  return true;
}

bool IkeEngineService::readSaInfo(uint64_t handle, IkeSaInfoRecord& record) {
  IkeRequestAccessSaInfo request(&record);
  {
    HeldSa sa(engine_, handle);
    if (!sa) return false;
    sa->runEvents(&request, 0);
  }
  return request.wait();
}

bool IkeEngineService::refreshSaInfo(uint64_t handle) {
  HeldSa sa(engine_, handle);
  if (!sa) return false;
  sa->runEvents(IkeBitRequest::forBit(IKE_BIT_ACCESS_SA_INFO), 0);
  return true;
}

namespace {

// The settings group's callback into one service, recognisable for its removal at the stop.
struct SettingsWatch {
  IkeEngineService* service;
  void operator()(bool before) const { service->settingsChanged(before); }
};

auto watches(IkeEngineService& service) {
  return [&service](const std::function<void(bool)>& callback) {
    const SettingsWatch* target = callback.target<SettingsWatch>();
    return target != nullptr && target->service == &service;
  };
}

}  // namespace

void IkeEngineService::watchSettings(bool on) {
  std::lock_guard<std::mutex> guard(settingsLock_);
  watching_ = on;
  if (on) startedWith_ = read_transport_settings();
}

void ike_engine_start(IkeEngine& engine, IkeEngineService& service) {
  engine.timers.resync();
  service.watchSettings(true);
  auto& callbacks = ZOZIDUV::server.IKE.changeCallbacks;
  if (std::none_of(callbacks.begin(), callbacks.end(), watches(service))) callbacks.push_back(SettingsWatch{&service});
  ike_engine_end_stop(engine);
  ike_engine_register(&service);
  engine.state = IKE_ENGINE_ENABLED;
}

void ike_engine_stop(IkeEngine& engine, IkeEngineService& service) {
  auto& callbacks = ZOZIDUV::server.IKE.changeCallbacks;
  callbacks.erase(std::remove_if(callbacks.begin(), callbacks.end(), watches(service)), callbacks.end());
  service.watchSettings(false);
  ike_engine_register(nullptr);
  engine.state = IKE_ENGINE_DISABLED;
  static const uint32_t every_rule = 0;
  // Refused while another clearing runs (a transport reconfiguration): its wait for deletions ends by its own limit,
  // so the stop tries again until then. Past that the SAs stay as they are; their records outlive the table.
  const auto limit = std::chrono::steady_clock::now() + stop_clearing_limit();
  while (!ike_engine_clear(engine, IKE_CLEAR_ROUGH, nullptr, every_rule) && std::chrono::steady_clock::now() < limit)
    std::this_thread::sleep_for(kStopClearingRetry);
  engine.addressPairs.clear();
}

void ike_engine_service_post_requests(IkeEngineService& service) {
  service.hooks.postRekey = [](IkeSa* sa, const IkeSelectorPair& selectors, const IkeBundleKey& key,
                               uint32_t ipsec_rule, const uint32_t(&spis)[3], uint32_t reason) {
    IkeRequestRekeyIPsecSa rekey(ipsec_rule, reason, spis, key, selectors);
    sa->runEvents(&rekey, 0);
  };
  service.hooks.postDeleteIPsec = [](IkeSa* sa, const uint32_t(&spis)[3], uint32_t reason) {
    IkeSpiLists lists;
    for (uint32_t p = 0; p < 3; ++p)
      if (spis[p] != 0) lists.spis[p].push_back(spis[p]);
    IkeRequestDeleteIPsecSa deletion(reason, std::move(lists));
    sa->runEvents(&deletion, 0);
  };
  IkeEngine* engine = &service.engine();
  service.hooks.startPmp = [engine](uint64_t sa, uint32_t sa_kind, uint64_t context, uint32_t ipsec_rule) {
    return ike_engine_start_pmp_session(*engine, sa, static_cast<uint8_t>(sa_kind), context, ipsec_rule);
  };
}
