// The engine's service operations over one engine, and the engine's start and stop around their registration.
// The operations take the SA by its handle, check that the engine takes system requests, post and release.
// Operations whose requests are supplied as hooks refuse while the hook is unset (a refused bundle deletion makes
// the SA database kill the SAs itself).
#pragma once

#include <ike/engine_requests.h>
#include <ike/ike_engine.h>

#include <functional>
#include <mutex>

class IkeEngineService final : public IkeEngineOperations {
public:
  explicit IkeEngineService(IkeEngine& engine) : engine_(engine) {}
  IkeEngine& engine() { return engine_; }

  // What the exchanges and the transport supply.
  struct Hooks {
    // Posts a rekey of the bundle on the SA.
    std::function<void(IkeSa*, const IkeSelectorPair&, const IkeBundleKey&, uint32_t ipsec_rule,
                       const uint32_t (&spis)[3], uint32_t reason)>
        postRekey;
    // Posts the deletion of the listed SPIs (0: none), one per protocol kind.
    std::function<void(IkeSa*, const uint32_t (&spis)[3], uint32_t reason)> postDeleteIPsec;
    // Posts a notification of that type (11 INVALID_SPI, 39 INVALID_SELECTORS) to the peer of the SA.
    std::function<void(IkeSa*, uint16_t type, uint32_t protocol_kind, uint32_t spi)> postNotify;
    // Sends INVALID_SPI outside any IKE SA.
    std::function<void(const IkeEndpointRecord& peer, const IkeEndpointRecord& local, uint32_t protocol_kind,
                       uint32_t spi)>
        sendOutside;
    // Finds or creates the IKE SA for a policy-server session and posts it there.
    std::function<bool(uint64_t sa, uint32_t sa_kind, uint64_t context, uint32_t ipsec_rule)> startPmp;
    // Schedules the transport's reconfiguration with that clearing mode, when the transport is up.
    std::function<void(uint32_t mode)> scheduleReconfig;
  } hooks;

  bool clearRule(uint32_t mode, IkeDoneCallback done, const uint32_t& rule_id) override;
  void scheduleReconfigConfigChange() override;
  bool pause(IkeDoneCallback done) override;
  void resume() override;
  bool startPmpSession(uint64_t sa, uint32_t sa_kind, uint64_t context, const uint32_t& ipsec_rule) override;
  bool deleteIkeSa(uint64_t sa) override;
  void updateRemoteIpPort(uint64_t sa, const IkeEndpointRecord& peer) override;
  bool rekeyIPsecSa(uint64_t sa, const IkeSelectorPair& selectors, const IkeBundleKey& key, const uint32_t& ipsec_rule,
                    const uint32_t (&spis)[3], uint32_t reason) override;
  bool deleteIPsecSa(uint64_t sa, uint32_t protocol_kind, uint32_t spi, uint32_t reason) override;
  bool deleteIPsecBundle(uint64_t sa, const uint32_t (&spis)[3], uint32_t reason) override;
  bool delayLivenessCheck(uint64_t sa) override;
  bool notifyPeer(uint32_t mode, const IkeEndpointRecord& peer, const IkeEndpointRecord& local, uint32_t protocol_kind,
                  uint32_t spi) override;
  bool sendRawViaSa(uint64_t sa, const uint8_t* data, uint16_t length) override;

  // Rekeys the IKE SA itself (asked by the bridge listener); false unless it is an established IKEv2 SA.
  [[nodiscard]] bool rekeyIkeSa(uint64_t sa, const std::function<void(IkeSa*)>& post_rekey);
  // Reads the SA's information record synchronously; false for a gone or dying SA.
  [[nodiscard]] bool readSaInfo(uint64_t sa, IkeSaInfoRecord& record);
  // Has the SA write its details to the listener; false for a handle of 0 or a gone SA.
  [[nodiscard]] bool refreshSaInfo(uint64_t sa);

  // The settings the transport's reconfiguration depends on, as they were at the start or the last change.
  struct TransportSettings {
    int32_t ike2_status = 0;
    int32_t redirect_extip = 0;
    uint16_t ike_port = 0;
    uint16_t natt_port = 0;
    int32_t tcp_mode = 0;
    uint16_t tcp_port = 0;
    bool client_only = false;
  };
  // The IKE settings group's change callback (registered while the engine runs): before a change it remembers the
  // transport's settings, after one it schedules the transport's reconfiguration, with ChangePorts when the
  // ports, the TCP mode or the client-only switch changed, ChangeConfig when IKEv2 or the external-address
  // redirect was switched.
  void settingsChanged(bool before);
  // The start (on: the settings remembered from now) and the stop (off: changes ignored) of the watch.
  void watchSettings(bool on);

private:
  IkeEngine& engine_;
  std::mutex settingsLock_;
  TransportSettings startedWith_;
  bool watching_ = false;
};

// Starts the engine: engine time back on the wall clock, the service registered and watching the settings, the
// engine enabled.
void ike_engine_start(IkeEngine& engine, IkeEngineService& service);
// Stops it: the service unregistered and its settings watch ended, the engine disabled, every SA cleared roughly,
// the keep-alive records emptied. Returns when the cleared SAs are gone.
void ike_engine_stop(IkeEngine& engine, IkeEngineService& service);

// The rekey, IPsec SA deletion and policy-server session hooks as the engine's own requests.
void ike_engine_service_post_requests(IkeEngineService& service);
