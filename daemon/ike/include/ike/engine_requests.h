// What the rest of the daemon asks of the IKE engine: the service object handed to the local policy at start
// and the engine's service operations that the policy, the SA database and the policy-server client call.
// The engine registers its operations when it starts; until one is registered every request is refused (false
// or 0) and the calls that answer nothing do nothing, so the policy runs the same with or without an engine.
#pragma once

#include <ike/helpers.h>
#include <ike/log_text.h>

#include <cstdint>

// Clearing modes of the IKE SA table.
enum IkeClearMode : uint32_t {
  IKE_CLEAR_STOP = 0,
  IKE_CLEAR_SMART = 1,
  IKE_CLEAR_SAVE_PMP = 2,
  IKE_CLEAR_CHANGE_CONFIG = 3,
  IKE_CLEAR_CHANGE_PORTS = 4,
  IKE_CLEAR_CHANGE_IP = 5,
  IKE_CLEAR_NO_IP = 6,
  IKE_CLEAR_ROUGH = 7,
  IKE_CLEAR_PASSIVE = 8,
};

// Called once a clearing or a pause has finished, with 0.
using IkeDoneCallback = void (*)(uint32_t result);

// The 16-byte key of an SA bundle (the filter reference it was made for).
struct IkeBundleKey {
  uint8_t bytes[16];
};

// Modes of notifyPeer.
inline constexpr uint32_t IKE_NOTIFY_INVALID_SPI = 1;
inline constexpr uint32_t IKE_NOTIFY_INVALID_SELECTORS = 2;

// The engine's service object. IKE SAs are named by their 64-bit handle (the local SPI); 0 names none.
// Protocol kinds: 0 AH, 1 ESP, 2 IPcomp; SPI triples are in that order, 0 for none.
class IkeRequestsInterface {
public:
  virtual ~IkeRequestsInterface() = default;
  // Clears the IKE SAs of every rule in that mode; false when a clearing is already running.
  [[nodiscard]] virtual bool clear(uint32_t mode, IkeDoneCallback done) = 0;
  // Asks the IKE SA to rekey the bundle whose SPIs are given; false at once when all three are 0.
  [[nodiscard]] virtual bool rekeyIPsecSa(uint64_t sa, const IkeSelectorPair& selectors, const IkeBundleKey& key,
                                          const uint32_t& ipsec_rule, const uint32_t (&spis)[3], uint32_t reason) = 0;
  [[nodiscard]] virtual bool deleteIPsecSa(uint64_t sa, uint32_t protocol_kind, uint32_t spi, uint32_t reason) = 0;
  // Deletes the bundle's SAs with the peer; false when the IKE SA cannot do it (then the caller kills them).
  [[nodiscard]] virtual bool deleteIPsecBundle(uint64_t sa, const uint32_t (&spis)[3], uint32_t reason) = 0;
  // Postpones the IKE SA's liveness check; true at once when liveness checks are off.
  [[nodiscard]] virtual bool delayLivenessCheck(uint64_t sa) = 0;
  // Sends INVALID_SPI (mode 1) or INVALID_SELECTORS (mode 2) to the peer, inside its IKE SA when there is one.
  [[nodiscard]] virtual bool notifyPeer(uint32_t mode, const IkeEndpointRecord& peer, const IkeEndpointRecord& local,
                                        uint32_t protocol_kind, uint32_t spi) = 0;
  // Sends the driver's packet (an ESP packet of a TCP-encapsulated SA) from the IKE SA's current local endpoint to
  // its peer; false when the SA is gone or has no local address. Engines that carry no IPsec traffic send nothing.
  [[nodiscard]] virtual bool sendRawViaSa(uint64_t /*sa*/, const uint8_t* /*data*/, uint16_t /*length*/) {
    return false;
  }
};

// The engine's service operations as one object, so that the engine (and tests) can register them together.
class IkeEngineOperations : public IkeRequestsInterface {
public:
  // Clears in that mode; rule_id (0: every rule) limits Smart and SavePmp to one IKE rule.
  [[nodiscard]] virtual bool clearRule(uint32_t mode, IkeDoneCallback done, const uint32_t& rule_id) = 0;
  bool clear(uint32_t mode, IkeDoneCallback done) override {
    static const uint32_t every_rule = 0;
    return clearRule(mode, done, every_rule);
  }
  // When the transport is up, schedules its reconfiguration with clearing mode 3.
  virtual void scheduleReconfigConfigChange() = 0;
  // False when already paused or a clearing is running.
  [[nodiscard]] virtual bool pause(IkeDoneCallback done) = 0;
  virtual void resume() = 0;
  // Finds or creates the IKE SA of the IKE rule that the IPsec rule names (sa 0) and runs a policy-server session
  // on it; the context comes back when the session ends.
  [[nodiscard]] virtual bool startPmpSession(uint64_t sa, uint32_t sa_kind, uint64_t context,
                                             const uint32_t& ipsec_rule) = 0;
  [[nodiscard]] virtual bool deleteIkeSa(uint64_t sa) = 0;
  // Posts the peer's new address and port to the IKE SA.
  virtual void updateRemoteIpPort(uint64_t sa, const IkeEndpointRecord& peer) = 0;
};

// Registers the engine's operations (null: none); the object must outlive its registration.
void ike_engine_register(IkeEngineOperations* engine);
// The registered engine as the service object, or null.
IkeRequestsInterface* ike_engine_requests();

// The service operations; without a registered engine they refuse or do nothing.
bool ike_clear(uint32_t mode, IkeDoneCallback done, const uint32_t& rule_id);
void ike_schedule_reconfig_config_change();
[[nodiscard]] bool ike_pause(IkeDoneCallback done);
void ike_resume();
[[nodiscard]] bool ike_start_pmp_session(uint64_t sa, uint32_t sa_kind, uint64_t context, const uint32_t& ipsec_rule);
[[nodiscard]] bool ike_delete_ike_sa(uint64_t sa);
[[nodiscard]] bool ike_rekey_ipsec_sa(uint64_t sa, const IkeSelectorPair& selectors, const IkeBundleKey& key,
                                      const uint32_t& ipsec_rule, const uint32_t (&spis)[3], uint32_t reason);
void ike_update_remote_ip_port(uint64_t sa, const IkeEndpointRecord& peer);
