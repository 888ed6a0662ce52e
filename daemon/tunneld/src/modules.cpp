// The module table and its runners, the start-up log, the state file, the integrity check, the settings load
// report and the product information listener.
#include "modules.h"

#include "auth_manager.h"
#include "pam_listener.h"
#include "console_watch.h"
#include "runonce.h"
#include "lsp_cmd_listener.h"
#include "sa_info_listener.h"
#include "em_stats_listener.h"
#include "update_status_listener.h"
#include "snmp_listener.h"
#include "shell.h"
#include "timed_list.h"
#include "token_module.h"
#include "wiring.h"
#include "zp_listener.h"

#include <bridge/command_stream.h>
#include <cipherutil/hash_file_checker.h>
#include <derkit/oid_map.h>
#include <diagnose/callstack.h>
#include <dirmap/dirmap.h>
#include <wiring/ike_module.h>
#include <ipclink/server.h>
#include <kernel_link/kcall_callbacks.h>
#include <kernel_link/kcall_stubs.h>
#include <kernel_link/netif.h>
#include <logsink/elog.h>
#include <logsink/message.h>
#include <lp_cfg/ikecfg_client.h>
#include <notifyhub/notifyhub.h>
#include <optstore/listener.h>
#include <pkistore/cert_file.h>
#include <pkistore/cert_manager.h>
#include <pkistore/ike_local_select.h>
#include <policy/lp_module.h>
#include <update/update.h>
#include <sadb/filtdb_dynamic.h>
#include <sadb/filtdb_policy.h>
#include <sadb/sadb_bundle_request.h>
#include <sadb/sadb_events.h>
#include <session/session.h>
#include <textutil/textutil.h>
#include <zp/zp.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <sstream>

#include <wire/bytes.h>

namespace {

// ---- Start-up log -------------------------------------------------------------------------------------------

struct InitLog {
  FILE* stream = nullptr;
  bool lineClosed = true;
};
InitLog* g_currentInitLog = nullptr;  // used only on the service thread while modules_init runs
bool g_elogUp = false;

std::string initLogPath() { return std::string(systemLogDir()) + "tunneld_init.log"; }

bool initLogOpen(InitLog& log, bool append) {
  const int flags = O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | (append ? O_APPEND : O_TRUNC);
  const int fd = open(initLogPath().c_str(), flags, 0644);
  if (fd < 0) return false;
  log.stream = fdopen(fd, append ? "a" : "w");
  if (!log.stream) {
    close(fd);
    return false;
  }
  log.lineClosed = true;
  return true;
}

void initLogClose(InitLog& log) {
  if (log.stream) fclose(log.stream);
  log.stream = nullptr;
}

std::string stamp() {
  std::string s;
  time_append_ctime(std::time(nullptr), s);
  return s;
}

__attribute__((format(printf, 2, 3))) void initLogWrite(InitLog& log, const char* format, ...) {
  if (!log.stream) return;
  va_list args;
  va_start(args, format);
  std::vfprintf(log.stream, format, args);
  va_end(args);
  std::fflush(log.stream);
}

void initLogLine(InitLog& log, const char* head, const std::string& text) {
  initLogWrite(log, "[%s] %s%s\n", stamp().c_str(), head, text.c_str());
}

void initLogBeginModule(InitLog& log, const char* verb, const char* name) {
  initLogWrite(log, "[%s] %s module %-30s", stamp().c_str(), verb, name);
  log.lineClosed = false;
}

void initLogEndModule(InitLog& log, int32_t code) {
  if (log.lineClosed) return;
  if (code == 0)
    initLogWrite(log, "done\n");
  else
    initLogWrite(log, "failed. Error code 0x%x\n", static_cast<unsigned>(code));
  log.lineClosed = true;
}

// What a failed start tells the operator: the module, its code and the reasons its parts recorded (the first line
// of each diagnostics entry, without the source location and the call stack).
std::string startFailureText(const char* module, int32_t code, const std::string& details) {
  char head[512];
  std::snprintf(head, sizeof head, "VPN service (%s) not started. Initialization failed for module: %s, error %d",
                productSpecs(), module, static_cast<int>(code));
  std::string text = head;
  std::istringstream lines(details);
  for (std::string line; std::getline(lines, line);) {
    if (line.empty() || line[0] == ' ') continue;  // call-stack frames
    const size_t colon = line.find(": ");
    text += ": ";
    text += colon == std::string::npos ? line : line.substr(colon + 2);
  }
  return text;
}

// ---- Settings load report -----------------------------------------------------------------------------------

class ZoziduvLoadLog : public ZOZIDUV::Server::LoadLog {
public:
  void unknownParameter(const char* key, const char* section) override { texts(751, {key, section}); }
  void badParameterSyntax(const char* key, const char* section) override { texts(752, {key, section}); }
  void parametersMissing(uint32_t missing, uint32_t total, const char* section) override {
    TLogMessageDeffered m(753);
    m.i32(static_cast<int32_t>(missing)).i32(static_cast<int32_t>(total)).text(safe(section));
  }
  void unknownSection(const char* found, const char* expected) override { texts(754, {found, expected}); }
  void fileLoadFailed(const char* path) override { texts(755, {path}); }
  void valueRejected(const char* key, const char* value) override { texts(756, {key, value}); }
  void restOfLineIgnored(const char* key, const char* rest) override { texts(757, {key, rest}); }
  void valueChanged(const char* key, const char* oldValue, const char* newValue) override {
    texts(758, {key, oldValue, newValue});
  }

private:
  static const char* safe(const char* s) { return s ? s : ""; }
  static void texts(uint16_t id, std::initializer_list<const char*> args) {
    TLogMessageDeffered m(id);
    for (const char* a : args) m.text(safe(a));
  }
};

ZoziduvLoadLog g_zoziduvLoadLog;

// ---- Rows ---------------------------------------------------------------------------------------------------

int32_t rowSettingsInit() {
  ZOZIDUV::server.preSaveCallback = zoziduv_pre_save;
  ZOZIDUV::server.load(&g_zoziduvLoadLog);
  // Values front ends change later are reported to the same static sink for the daemon's whole run.
  ZOZIDUV::Server::setReportSink(&g_zoziduvLoadLog);
  return 0;
}

int32_t rowElogInit() { return elog::init(timed_callbacks_for_elog()) ? 0 : 255; }
void rowElogFini() { elog::fini(); }

int32_t rowIntegrityInit() { return integrity_check("tunneld"); }

int32_t rowCryptoProviderInit() {
  if (ZP_Init("", 1, zp_log_callback) != 1) return 255;
  zp_listener_create();
  return 0;
}
void rowCryptoProviderFini() {
  zp_listener_destroy();
  ZP_Finit();
}

void kernelDroppedCount(kernel_link::KcallChannel*, uint32_t count) { add_log_message(nullptr, 356, count); }

int32_t rowKernelInit() {
  uint32_t error = 9;
  wire_kernel_link();
  if (!kernel_link::kcall_init(kernelDroppedCount, &error)) return static_cast<int32_t>(error);
  kernel_link::kcall_kmain_log_driver_version();
  wire_kernel_log();
  return 0;
}
void rowKernelFini() {
  unwire_kernel_log();
  kernel_link::kcall_fini();
}

int32_t rowEventManagerInit() {
  if (InitNotifyhub() != 0) return 9;
  em_stats_listener_init();
  return 0;
}
void rowEventManagerFini() {
  em_stats_listener_fini();
  FreeNotifyhub();
}

int32_t rowAdminAuthInit() {
  if (!auth_manager_create()) return 9;
  wire_caller_limits();
  return 0;
}
void rowAdminAuthFini() {
  unwire_caller_limits();
  auth_manager_destroy();
}

// The "IKE" row starts the activation worker, with the engine's interface.
int32_t rowLpInit() {
  // The resolver file comes back from any backups an abrupt end left, before anything is assigned.
  wire_ikecfg_client();
  const int32_t code = wire_policy_server();
  if (code != 0) ikecfg_unregister_settings_callback();
  return code;
}
void rowLpFini() {
  lp_stop();
  lp_module_fini();
  lpsadb_release_all();
  ikecfg_unregister_settings_callback();
}

// The filter database: the engine's filter reports and the interfaces' broadcast addresses reach it from now on;
// nothing is loaded into the engine until LP applies the default policy.
int32_t rowFiltdbInit() {
  wire_filter_database();
  return filtdb_module_init(filt_installed_policy_autopass()) ? 0 : 9;
}
void rowFiltdbFini() {
  filtdb_module_fini();
  unwire_filter_database();
}

// The network-interface table: one refresh now, then every second and on the kernel's notices.
int32_t rowPcapInit() { return kernel_link::netif_start(); }
void rowPcapFini() { kernel_link::netif_stop_timer(); }

// The IKE module: its sockets on the interface table's addresses.
// The certificate manager's change slots are set while the activation worker runs.
int32_t rowIkeInit() {
  // The engine's neighbours, before the first socket opens.
  wire_ike_engine();
  const int32_t code = ike_module_init(
      wire_ike_services(),
      [](std::vector<uint32_t>& list) {
        kernel_link::RNetworkInterfacesManager::instance().netif_copy_addresses(list);
      },
      [](const std::string& text) { event_report_error(text.c_str()); });
  if (code == 0) wire_certificate_changes();
  return code;
}
void rowIkeFini() {
  unwire_certificate_changes();
  ike_module_fini();
  unwire_ike_engine();
}

int32_t rowUpdateInit() {
  update::init();
  wire_policy_server_update();
  update_status_listener_init();
  return 0;
}
void rowUpdateFini() {
  update_status_listener_fini();
  unwire_policy_server_update();
  update::fini();
}

// The HTTP filtering proxy: no listener until a policy with http_filter sections is activated.
int32_t rowProxyInit() { return wire_proxy() ? 0 : 9; }

int32_t rowBridgeInit() {
  BridgeServerSide_init();
  return 0;
}
void rowBridgeFini() { BridgeServerSide_finit(); }

// The certificate engine, the certificate manager (database with its handlers, checks and monitor, and the
// certificate command listener), then the token modules, whose first tokens the database's handlers already hear
// of, and one full reload of what they hold.
// Stop runs backwards: the manager leaves the token handlers before the modules unload, so the removals they
// report schedule no reload of a stopped database; the engine stops last.
int32_t rowCertManagerInit() {
  CM::CertEngine_Init();
  CM::Init();
  // The choice of an IKE certificate goes to the user at the console as the rest of the daemon finds that user (the
  // utmp file of a private root included).
  CM::SetConsoleUserSource([]() -> std::optional<uid_t> {
    const auto user = session::activeConsoleUser(console_utmp_path().c_str());
    if (!user) return std::nullopt;
    return user->uid;
  });
  token_module_init();
  CM::Reload();
  pam_module_init();
  return 0;
}
void rowCertManagerFini() {
  pam_module_fini();
  CM::SetConsoleUserSource(nullptr);
  CM::Finit();
  token_module_fini();
  CM::CertEngine_Finit();
}

// Rows whose subsystems are not part of the daemon yet have neither step (no start-up log line either).
const ModuleEntry kModules[kModuleCount] = {
    {"service status", nullptr, state_file_close},
    {"zoziduv", rowSettingsInit, nullptr},
    {"log subsystem", rowElogInit, rowElogFini},
    {"integrity checking", rowIntegrityInit, nullptr},
    {"vuzaro plugins", rowCryptoProviderInit, rowCryptoProviderFini},
    {"kernel modules", rowKernelInit, rowKernelFini},
    {"event manager", rowEventManagerInit, rowEventManagerFini},
    {"admin auth", rowAdminAuthInit, rowAdminAuthFini},
    {"proxy", rowProxyInit, unwire_proxy},
    {"certificates manager", rowCertManagerInit, rowCertManagerFini},
    {"filtdb", rowFiltdbInit, rowFiltdbFini},
    {"pcap", rowPcapInit, rowPcapFini},
    {"LP", rowLpInit, rowLpFini},
    {"IKE", rowIkeInit, rowIkeFini},
    {"SNMP", snmp_listener_init, snmp_listener_fini},
    {"update service", rowUpdateInit, rowUpdateFini},
    {"bridge server", rowBridgeInit, rowBridgeFini},
    {"service status", state_file_open, state_heartbeat_stop},
};

// ---- State file ---------------------------------------------------------------------------------------------

constexpr uint32_t kStateRunning = 0xFACE;
constexpr uint32_t kStateStopped = 0xDEAD;
int g_stateFd = -1;

bool writeState(uint32_t value) {
  const unsigned char bytes[4] = {static_cast<unsigned char>(value), static_cast<unsigned char>(value >> 8),
                                  static_cast<unsigned char>(value >> 16), static_cast<unsigned char>(value >> 24)};
  return g_stateFd >= 0 && pwrite(g_stateFd, bytes, 4, 0) == 4;
}

void stateHeartbeat(em_call_t* call) {
  if (call && call->stop) return;
  writeState(kStateRunning);
}

// ---- Product information listener ---------------------------------------------------------------------------

class InfoBridge : public CommandListener {
public:
  InfoBridge() : CommandListener(MODULE_PRODUCT_INFO), startTime(static_cast<int64_t>(std::time(nullptr))) {
    try {
      AddCommandListener(this);
      registered_ = true;
    } catch (...) {}
  }
  ~InfoBridge() override {
    if (registered_) DelCommandListener(this);
  }
  bool handleCommand(BridgeSession*, uint32_t command, const std::string&, std::string& reply) override {
    CommandStreamOut out(reply);
    switch (command) {
      case 0:
        out.writeString(productName());
        out.writeString(productVersion());
        out.writeString(productSpecs());
        return true;
      case 1:
        out.writeU64(static_cast<uint64_t>(startTime));
        return true;
      default:
        return false;
    }
  }
  const int64_t startTime;

private:
  bool registered_ = false;
};

InfoBridge g_infoBridge;

}  // namespace

int64_t program_start_time() { return g_infoBridge.startTime; }

const ModuleEntry* module_table() { return kModules; }

// ---- Runners ------------------------------------------------------------------------------------------------

int32_t modules_init() {
  InitLog log;
  initLogOpen(log, false);
  g_currentInitLog = &log;
  wire_policy_listeners();
  initLogLine(log, "Initializing VPN service: ", productSpecs());
  set_oid_default_file_dir(systemEtcDir());
  int failed = -1;
  int32_t code = 0;
  for (int i = 0; i < kModuleCount; ++i) {
    const ModuleEntry& row = kModules[i];
    if (!row.init) continue;
    initLogBeginModule(log, "initializing", row.name);
    if (g_elogUp) add_log_message(nullptr, 18, row.name);
    code = row.init();
    if (code != 0) {
      failed = i;
      break;
    }
    initLogEndModule(log, 0);
    if (row.init == rowElogInit) g_elogUp = true;
  }
  if (failed < 0) {
    add_log_message(nullptr, 13, productSpecs());
    g_currentInitLog = nullptr;
    initLogClose(log);
    return 0;
  }
  lsp_cmd_listener_destroy();
  if (g_elogUp) add_log_message(nullptr, 16, productSpecs(), kModules[failed].name, static_cast<int>(code));
  initLogEndModule(log, code);
  const std::string details = GetCallstackInfo();
  if (!details.empty()) initLogLine(log, "detailed error description: ", details);
  // The reason also goes where the operator looks first: standard error (the journal) and the system log.
  event_report_error(startFailureText(kModules[failed].name, code, details).c_str());
  for (int i = failed - 1; i >= 0; --i) {
    if (!kModules[i].fini) continue;
    if (kModules[i].fini == rowElogFini) g_elogUp = false;
    kModules[i].fini();
  }
  g_elogUp = false;
  g_currentInitLog = nullptr;
  initLogClose(log);
  return code;
}

void modules_fini() {
  InitLog log;
  initLogOpen(log, true);
  initLogWrite(log, "[%s] %s\n", stamp().c_str(), "finalization started:");
  // No policy command may arrive while the modules it reaches stop; one that waits for an activation is answered
  // first, or removing the listener would wait for it past the stop's limit.
  lp_release_askers();
  lsp_cmd_listener_destroy();
  for (int i = kModuleCount - 1; i >= 0; --i) {
    const ModuleEntry& row = kModules[i];
    if (!row.fini) continue;
    initLogBeginModule(log, "finalizing", row.name);
    if (g_elogUp) add_log_message(nullptr, 19, row.name);
    if (row.fini == rowElogFini) {
      if (ZOZIDUV::server.isChanged()) {
        settings_save_result_t r;
        r.caller = "VPN_Fini";
        r.saved = ZOZIDUV::server.save(&r.text);
        settings_log_save_result(r);
      }
      add_log_message(nullptr, 14, productSpecs());
      g_elogUp = false;
    }
    row.fini();
    initLogEndModule(log, 0);
  }
  initLogClose(log);
}

// ---- State file ---------------------------------------------------------------------------------------------

int32_t state_file_open() {
  const std::string path = std::string(systemVarDir()) + "tunneld.state";
  const int fd = open(path.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
  if (fd >= 0) {
    unsigned char bytes[4];
    const ssize_t n = pread(fd, bytes, 4, 0);
    const uint32_t value = n == 4 ? wire::load_le32(bytes) : 0;
    if (n != 4 || value != kStateStopped) {
      struct stat st;
      time_text_t when;
      const char* text = "undefined";
      if (fstat(fd, &st) == 0 && st.st_mtime != 0) text = time_format_local(st.st_mtime, when);
      add_log_message(nullptr, 34, text);
    }
    close(fd);
  }
  g_stateFd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (g_stateFd < 0) return 40;
  if (!writeState(kStateRunning)) {
    close(g_stateFd);
    g_stateFd = -1;
    return 40;
  }
  EM_SetTimer(EM_TIMER_AFTER_RUN, 60, stateHeartbeat, 0);
  return 0;
}

void state_heartbeat_stop() { EM_DelTimer(stateHeartbeat); }

void state_file_close() {
  if (g_stateFd < 0) return;
  writeState(kStateStopped);
  fsync(g_stateFd);
  close(g_stateFd);
  g_stateFd = -1;
}

// ---- Integrity check ----------------------------------------------------------------------------------------

int32_t integrity_check(const char* serviceName) {
  const std::string path = std::string(agentBinDir()) + "filelist.hash";
  std::ostringstream stream;
  std::string report;
  try {
    if (HashFileChecker::CheckFiles(path.c_str(), false, stream, nullptr) != 0) report = stream.str() + "\n";
  } catch (const HashFileChecker::FileIOException& e) {
    report = stream.str() + "\n" + "FileIO Error: " + e.what() + " File-[" + e.GetFileName() + "] ErrCode- " +
             std::to_string(e.GetErrCode()) + "\n";
  } catch (...) {
    report = "Unhandled exception in FileChecker\n";
  }
  if (report.empty()) {
    add_log_message(nullptr, 15);
    return 0;
  }
  if (g_currentInitLog) {
    initLogEndModule(*g_currentInitLog, 255);
    initLogLine(*g_currentInitLog, "Files checking failed: ", path + "\n" + report);
  }
  event_report_error(report.c_str());
  for (char& c : report) {
    if (c == '\r') c = ' ';
    if (c == '\n') c = ',';
  }
  add_log_message(nullptr, 17, serviceName, report.c_str());
  return 255;
}

// ---- Settings save ------------------------------------------------------------------------------------------

void settings_log_save_result(settings_save_result_t& r) {
  if (!r.saved)
    add_log_message(nullptr, 748, r.caller, r.text.c_str());
  else if (!r.text.empty())
    add_log_message(nullptr, 749, r.caller, r.text.c_str());
  else
    add_log_message(nullptr, 750, r.caller, r.text.c_str());
  r.text.clear();
}

bool zoziduv_pre_save(const char* caller) {
  settings_save_result_t r;
  r.caller = caller ? caller : "";
  r.saved = ZOZIDUV::server.save(&r.text);
  const bool saved = r.saved;
  settings_log_save_result(r);
  return saved;
}

// ---- Log callbacks ------------------------------------------------------------------------------------------

extern "C" void zp_log_callback(const char* prefix, uint32_t, uint32_t level, const char* text) {
  const char* p = prefix ? prefix : "";
  const char* t = text ? text : "";
  const int32_t current = get_subsystem_log_level(0);
  switch (level) {
    case 0:
      if (current >= 1) add_log_message(nullptr, 255, p, t);
      break;
    case 1:
      if (current >= 1) add_log_message(nullptr, 256, p, t);
      break;
    case 2:
      if (current >= 2) add_log_message(nullptr, 257, p, t);
      break;
    case 3:
      if (current >= 3) add_log_message(nullptr, 258, p, t);
      break;
    default:
      if (ZOZIDUV::server.LOG.VERBOSE_MODE_ON.get()) add_log_message(nullptr, 258, p, t);
      break;
  }
}

extern "C" void driver_lost_messages_log(void*, uint32_t count) { add_log_message(nullptr, 356, count); }
