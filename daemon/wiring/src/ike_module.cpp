// The IKE module: start and stop in a fixed order, the engine's service object for the policy side, and the
// transport's schedulers.
#include <wiring/ike_module.h>

#include <basekit/listener_slot.h>
#include <ike/engine_requests.h>
#include <ike/engine_service.h>
#include <ike/ike_engine.h>
#include <ike/ike_receive.h>
#include <ike/ike_request_service.h>
#include <ike/ike_sa_requests.h>
#include <ike/ike_tcp_connected.h>
#include <ike/listeners.h>
#include <ike/log_fields.h>
#include <ike/neighbours.h>
#include <ike/transport.h>

#include <kernel_link/kcall_stubs.h>
#include <logsink/catalogue.h>
#include <logsink/message.h>
#include <notifyhub/notifyhub.h>
#include <lp_cfg/ike_services.h>
#include <lp_cfg/installed.h>
#include <lp_cfg/pmp.h>
#include <policy/lp_module.h>
#include <policy/lsp_names.h>
#include <policy/pmp_client.h>
#include <sadb/filtdb_policy.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <new>
#include <cstring>
#include <string>
#include <mutex>
#include <vector>

namespace {

// How long the stop waits for the answers to its Deletes.
constexpr std::chrono::seconds kStopDeleteLimit{2};

// What the policy side, the SA database and the front-end listeners ask of the engine: the registered engine's
// operations, refused while none runs.
class LpIkeRequests final : public IkeRequestsInterface {
public:
  bool clear(uint32_t mode, IkeDoneCallback done) override {
    static const uint32_t every_rule = 0;
    return ike_clear(mode, done, every_rule);
  }
  bool rekeyIPsecSa(uint64_t sa, const IkeSelectorPair& selectors, const IkeBundleKey& key, const uint32_t& rule,
                    const uint32_t (&spis)[3], uint32_t reason) override {
    return ike_rekey_ipsec_sa(sa, selectors, key, rule, spis, reason);
  }
  bool deleteIPsecSa(uint64_t sa, uint32_t protocol_kind, uint32_t spi, uint32_t reason) override {
    if (spi == 0 || protocol_kind >= 3) return false;
    IkeRequestsInterface* engine = ike_engine_requests();
    return engine != nullptr && engine->deleteIPsecSa(sa, protocol_kind, spi, reason);
  }
  bool deleteIPsecBundle(uint64_t sa, const uint32_t (&spis)[3], uint32_t reason) override {
    IkeRequestsInterface* engine = ike_engine_requests();
    return engine != nullptr && engine->deleteIPsecBundle(sa, spis, reason);
  }
  bool delayLivenessCheck(uint64_t sa) override {
    IkeRequestsInterface* engine = ike_engine_requests();
    return engine != nullptr && engine->delayLivenessCheck(sa);
  }
  bool notifyPeer(uint32_t mode, const IkeEndpointRecord& peer, const IkeEndpointRecord& local, uint32_t protocol_kind,
                  uint32_t spi) override {
    IkeRequestsInterface* engine = ike_engine_requests();
    return engine != nullptr && engine->notifyPeer(mode, peer, local, protocol_kind, spi);
  }
  bool sendRawViaSa(uint64_t sa, const uint8_t* data, uint16_t length) override {
    IkeRequestsInterface* engine = ike_engine_requests();
    return engine != nullptr && engine->sendRawViaSa(sa, data, length);
  }
};

LpIkeRequests g_requests;

// The daemon's engine: made at the first start and kept across restarts (its tickets, counters and settings stay
// where the stop left them), ended with the process.
IkeEngine& engine() {
  static IkeEngine instance;
  return instance;
}

IkeEngineService& service() {
  static IkeEngineService* const instance = [] {
    auto* made = new IkeEngineService(engine());
    ike_engine_service_post_requests(*made);
    return made;
  }();
  return *instance;
}

std::mutex g_module_lock;
bool g_running = false;
// Called by the engine's notices on event-manager threads while the module runs; the stop takes the listener out
// only after the notices in flight have left it.
basekit::ListenerSlot<IkeCommandListener> g_command_listener;
IkeSnmpListener* g_snmp_listener = nullptr;

IkePolicyNames policy_names() {
  IkePolicyNames names;
  names.rule = [](uint32_t rule, std::string& out) { lsp_rule_isakmp_name(rule, out); };
  names.algorithm = [](uint32_t id, uint32_t category, std::string& out) {
    LPCFG::lsp_algorithm_name(id, category, 0, out);
  };
  return names;
}

// The reason word of a rekey an administrator asked for over the bridge.
constexpr uint32_t kAdministratorRekeyReason = 0x00140000;

void start_listeners() {
  std::unique_ptr<IkeCommandListener> command(new (std::nothrow) IkeCommandListener(engine(), service()));
  if (command != nullptr) {
    command->names = policy_names();
    // The administrator's rekey: the SA is already marked rekeying (0xE0); the request runs on it.
    command->postRekey = [](IkeSa* sa) {
      IkeRequestRekeyIkeSa rekey(sa, kAdministratorRekeyReason);
      sa->runEvents(&rekey, 0);
    };
  }
  g_command_listener.install(std::move(command));
  engine().notices.saAdded = [](uint64_t spi) {
    g_command_listener.with([spi](IkeCommandListener& l) { l.saAdded(spi); });
  };
  engine().notices.saForgotten = [](uint64_t spi) {
    g_command_listener.with([spi](IkeCommandListener& l) { l.saRemoved(spi); });
  };
  engine().notices.writeSaDetails = [](IkeSaInfoAccess& access) {
    g_command_listener.with([&access](IkeCommandListener& l) { l.writeSaDetails(access); });
  };
  g_snmp_listener = new (std::nothrow) IkeSnmpListener(engine());
  if (g_snmp_listener != nullptr) g_snmp_listener->names = policy_names();
}

// Their destructors leave the bridge first.
void stop_listeners() {
  delete g_snmp_listener;
  g_snmp_listener = nullptr;
  g_command_listener.take();
}

IkeEndpoint endpoint_of(const IkeEndpointRecord& r) { return IkeEndpoint{r.address, r.port, r.protocol}; }

IkeTransportPorts ports_in_use() {
  IkeTransportPorts ports;
  ike_transport_ports_in_use(ports.ike, ports.natt);
  return ports;
}

uint16_t natt_port_in_use() {
  uint16_t ike = 0, natt = 0;
  ike_transport_ports_in_use(ike, natt);
  return natt;
}

// The engine's own messages come preformatted; the event log takes their arguments.
// The engine's finished line under its catalogue id: the fields are found again under the catalogue text.
bool write_fields(uint32_t id, const std::string& text) {
  std::vector<IkeLogField> fields;
  {
    elog::catalogue_reader reader;
    const elog::catalogue_entry_t* entry = reader.find(id);
    if (entry == nullptr || !ike_log_fields(entry->text, text, fields)) return false;
  }
  TLogMessage message(static_cast<uint16_t>(id));
  for (const IkeLogField& field : fields) {
    if (field.conversion == 'u')
      message.u32(static_cast<uint32_t>(std::stoul(field.text)));
    else if (field.conversion == 'd')
      message.i32(static_cast<int32_t>(std::stol(field.text)));
    else
      message.text(field.text);
  }
  return true;
}

void engine_log(uint32_t id, const std::string& text) {
  if (write_fields(id, text)) return;
  const auto argument = [&](const char* after, const char* until) {
    const size_t from = text.find(after);
    if (from == std::string::npos) return std::string();
    const size_t begin = from + std::strlen(after);
    const size_t end = until != nullptr ? text.find(until, begin) : std::string::npos;
    return text.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
  };
  if (id == 35)
    TLogMessage(35).text(argument("started (", ")"));
  else if (id == 54)
    TLogMessage(54).text(argument("Reason: ", nullptr));
  else if (id == 72)
    TLogMessage(72).text(argument("Collision detected: ", nullptr));
  else if (id == 73)
    TLogMessage(73).text(argument("collision resolved: ", nullptr));
}

// The policy's IPsec SA request: the owner reference is the packet selector of the filter the traffic matched.
bool request_ipsec_sa(const IkeTrafficSelector& local, const IkeTrafficSelector& peer, const idref& owner,
                      const uint32_t& ipsec_rule, uint64_t sa) {
  IkeSelectorPair selectors{};
  selectors.local = local;
  selectors.remote = peer;
  IkeBundleKey packet_selector;
  static_assert(sizeof(packet_selector.bytes) == sizeof(owner));
  std::memcpy(packet_selector.bytes, &owner, sizeof owner);
  return ike_engine_request_ipsec_sa(engine(), selectors, packet_selector, ipsec_rule, sa);
}

// The transports deliver what they receive to the daemon's engine.
void deliver(const IkeEndpointRecord& peer, const IkeEndpointRecord& local, void* datagram, uint32_t length) {
  ike_receive_datagram(engine(), peer, local, datagram, length);
}

bool esp_to_driver(const uint8_t* header, size_t header_length, const uint8_t* packet, size_t length) {
  return kernel_link::kcall_ike_sock_recv(header, header_length, packet, length);
}

}  // namespace

IkeEngine& ike_module_engine() { return engine(); }

IkeEngineService& ike_module_service() { return service(); }

void ike_tick(em_call_t* call) {
  if (call != nullptr && call->stop != 0) return;
  engine().timers.runTick();
}

void ike_schedule_reconfig_ip_change() { ike_transport_schedule_reconfigure(IKE_CLEAR_CHANGE_IP, 1); }

int32_t ike_module_init(const IkeNeighbours& neighbours, IkeAddressSource addresses, IkeErrorReport report) {
  std::lock_guard<std::mutex> guard(g_module_lock);
  if (g_running) return 0;
  ike_engine_init_neighbours(neighbours);

  IkeTransportConfig config;
  config.addresses = std::move(addresses);
  config.deliver = deliver;
  config.clear = [](uint32_t mode) {
    static const uint32_t every_rule = 0;
    ike_clear(mode, nullptr, every_rule);
  };
  config.refreshFilters = filt_refresh_after_ike_listener_change;
  config.esp = esp_to_driver;
  config.tcpLost = [](const IkeEndpointRecord& local, const IkeEndpointRecord& remote) {
    ike_engine_tcp_connection_lost(engine(), endpoint_of(local), endpoint_of(remote));
  };
  config.tcpConnected = [](uint64_t sa, const IkeEndpointRecord& local, const IkeEndpointRecord& remote) {
    ike_tcp_connected(engine(), sa, endpoint_of(local), endpoint_of(remote));
  };
  config.logLevel = [] { return engine().logLevel.load(); };
  config.failed = report;
  ike_receive_set_natt_port_reader(natt_port_in_use);
  lp_ike_transport_ports_source = ports_in_use;
  ike_transport_start(std::move(config));
  if (!ike_transport_reachable()) {
    // Every IKE port is taken on every address: running on would only look like a working daemon.
    if (report) report("IKE cannot start: no IKE socket could be opened on any local address");
    ike_transport_stop();
    lp_ike_transport_ports_source = nullptr;
    ike_receive_set_natt_port_reader(nullptr);
    PMP::client_finit();
    return 9;
  }

  service().hooks.scheduleReconfig = [](uint32_t mode) { ike_transport_schedule_reconfigure(mode, 0); };
  // The clearings keep the policy server's SAs (SavePmp) and move or drop SAs whose local socket is gone.
  engine().pmpIkeRule = [] { return LPCFG::kPmpRuleId; };
  engine().servesLocal = [](const IkeEndpoint& local) {
    return ike_transport_serves_local(IkeEndpointRecord{local.address, local.port, local.protocol, 0});
  };
  engine().log = engine_log;
  engine().logLevel = get_subsystem_log_level(0);
  ike_engine_start(engine(), service());
  EM_SetTimer(EM_TIMER_FIXED_RATE, 1, ike_tick, 0);
  start_listeners();

  lp_ike_request_ipsec_sa = request_ipsec_sa;
  if (lp_start(&g_requests)) {
    g_running = true;
    return 0;
  }
  lp_ike_request_ipsec_sa = ike_request_ipsec_sa;
  EM_DelTimer(ike_tick);
  stop_listeners();
  ike_engine_stop(engine(), service());
  ike_transport_stop();
  lp_ike_transport_ports_source = nullptr;
  ike_receive_set_natt_port_reader(nullptr);
  PMP::client_finit();
  return 9;
}

void ike_module_fini() {
  std::lock_guard<std::mutex> guard(g_module_lock);
  if (!g_running) return;
  g_running = false;
  // The Deletes of the stop's clearing get a short time for their answers, not the exchanges' time-outs.
  ike_engine_begin_stop(engine(), kStopDeleteLimit);
  lp_stop();
  lp_ike_request_ipsec_sa = ike_request_ipsec_sa;
  EM_DelTimer(ike_tick);
  ike_engine_stop(engine(), service());
  ike_transport_stop();
  lp_ike_transport_ports_source = nullptr;
  ike_receive_set_natt_port_reader(nullptr);
  PMP::client_finit();
  stop_listeners();
}

bool ike_module_running() {
  std::lock_guard<std::mutex> guard(g_module_lock);
  return g_running;
}
