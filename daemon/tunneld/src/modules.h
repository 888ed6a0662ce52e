#pragma once
// The module table: the fixed start order of the daemon's modules, the start-up log, the state file, the
// integrity check, the settings load report and the product information listener (module 9999).
#include <cstdint>
#include <string>

struct ModuleEntry {
  const char* name;
  int32_t (*init)();  // null: the row has no start step
  void (*fini)();     // null: the row has no stop step
};

// The 18 rows, in start order.
const ModuleEntry* module_table();
inline constexpr int kModuleCount = 18;

// 0 when every row started; otherwise the code of the first failure, the earlier rows stopped again.
int32_t modules_init();
// Stops every row in reverse order; only after a successful modules_init.
void modules_fini();

int32_t state_file_open();
void state_heartbeat_stop();
void state_file_close();

// 0, or 255 after the start-up log lines, the error event and message 17.
int32_t integrity_check(const char* serviceName);

// The settings store's save hook: saves and logs the result.
bool zoziduv_pre_save(const char* caller);
struct settings_save_result_t {
  std::string text;
  bool saved = false;
  const char* caller = "";
};
void settings_log_save_result(settings_save_result_t& result);

// Log callbacks of the crypto-provider core and of the driver link.
extern "C" void zp_log_callback(const char* prefix, uint32_t unused, uint32_t level, const char* text);
extern "C" void driver_lost_messages_log(void* unused, uint32_t count);

// The program's load time, as module 9999 reports it.
int64_t program_start_time();
