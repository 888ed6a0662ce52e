// elog::init and elog::fini, the application of the LOG settings, the backup and the driver's log settings.
#include "lifecycle.h"

#include "caller_limit.h"
#include "deferral.h"
#include "events_listener.h"
#include "log_access.h"
#include "network_limit.h"
#include "log_file.h"
#include "log_settings.h"
#include "output_queue.h"
#include "snmp_traps.h"
#include "syslog_sender.h"
#include "text_helpers.h"

#include <dirmap/dirmap.h>
#include <ipclink/server_pool.h>
#include <logsink/catalogue.h>
#include <logsink/elog.h>
#include <notifyhub/notifyhub.h>

#include <memory>
#include <mutex>

namespace elog {

namespace {

// What the event log last acted on. Written on the service thread (or by init and fini).
struct applied_t {
  _elog_timer_callbacks timers{};
  std::string log_path;
  bool file_open = false;
  uint32_t depth = 0;
  uint32_t max_size = 0;

  bool syslog_running = false;
  uint32_t encoding_from = 65001;
  uint32_t encoding_to = 65001;
  uint32_t facility = 0;
  std::string destination;
  int32_t syslog_proto = 17;
  bool put_msg_len = false;
  bool single_line = false;

  uint32_t language = 0;
  uint32_t level = 0;
  bool verbose = false;

  _elog_kernel_callbacks kernel_pending{};
  _elog_kernel_callbacks kernel_active{};
  bool kernel_is_active = false;
  uint32_t kernel_level = 255;  // unknown until the driver takes a value
  bool kernel_level_known = false;
  bool kernel_verbose = false;
  bool kernel_verbose_known = false;
};

applied_t g_applied;
std::mutex g_names_lock;  // the level names are read by the log file during rotation and by tests

_elog_timer_record g_backup_record;
_elog_timer_record g_apply_record;
_elog_timer_record g_kernel_record;
_elog_timer_record g_summary_record;
_elog_timer_record g_network_record;
std::unique_ptr<VpnEventsLogger> g_listener;

const char* on_off(bool on) { return on ? "on" : "off"; }

level_names_t applied_level_names() {
  std::lock_guard<std::mutex> g(g_names_lock);
  return {log_level_name(static_cast<int32_t>(g_applied.level)), on_off(g_applied.verbose),
          log_level_name(static_cast<int32_t>(g_applied.kernel_level)), on_off(g_applied.kernel_verbose)};
}

// The output callbacks of the queue.
void write_one(const queue::queued_message_t& m) {
  if (g_applied.file_open)
    log_file().write_message(m.flags, m.time_us, m.context(), m.text(), m.text_length, m.by_client);
  const int64_t seconds = static_cast<int64_t>(m.time_us / 1000000u);
  if (g_applied.syslog_running)
    syslog_sender().compose_and_send(m.flags, m.context(), m.context_length, m.text(), m.text_length,
                                     g_applied.single_line);
  snmp::send_for_message(m.flags, seconds, m.context(), m.text(), m.text_length);
}

void flush_outputs() {
  if (g_applied.file_open) log_file().flush();
}

void start_syslog(const settings::log_values_t& v) {
  g_applied.encoding_from = static_cast<uint32_t>(v.encoding_from);
  g_applied.encoding_to = static_cast<uint32_t>(v.encoding_to);
  g_applied.facility = v.facility;
  g_applied.destination = v.destination;
  g_applied.syslog_proto = v.syslog_proto;
  g_applied.put_msg_len = v.syslog_put_msg_len;
  const syslog_mode_t mode =
      v.syslog_proto == 6 ? (v.syslog_put_msg_len ? SYSLOG_TCP_COUNTED : SYSLOG_TCP_NUL) : SYSLOG_UDP;
  syslog_sender().set_destination(v.destination, mode);
  syslog_sender().start("tunneld", v.facility, g_applied.encoding_from, g_applied.encoding_to);
  g_applied.syslog_running = true;
}

void on_apply_record(_elog_timer_record*) { apply_settings(); }

void on_summary_record(_elog_timer_record*) { limit::write_summaries(); }

// Called on a bridge thread at the first record a user's bucket drops since the last summary.
void schedule_summary() {
  if (g_applied.timers.schedule_in) g_applied.timers.schedule_in(&g_summary_record, limit::kSummarySeconds);
}

void on_network_record(_elog_timer_record*) { network::write_summaries(); }

// Called on the thread that handles a packet or message, at the first record a kind drops since its last summary.
void schedule_network_summary() {
  if (g_applied.timers.schedule_in) g_applied.timers.schedule_in(&g_network_record, network::kSummarySeconds);
}

void on_kernel_record(_elog_timer_record*) {
  g_applied.kernel_active = g_applied.kernel_pending;
  g_applied.kernel_is_active = true;
  apply_settings();
}

void notify_backup(em_call_t* call) {
  if (call->stop) return;  // the event manager is stopping: nobody to tell
  // Only clients that may read the log hear of its backups.
  bridge::server::NotifyClientsWhere(NOTIFY_LOG_BACKUP, std::string(), 0, access::may_receive_reports);
}

void on_backup_record(_elog_timer_record*) {
  const bool was_on = settings::filelog_on();
  if (!was_on || !g_applied.file_open) {
    settings::set_filelog_on(true);
    apply_settings();
  }
  if (g_applied.file_open) {
    log_file().rotate_if_not_empty();
    EM_AsyncCall(notify_backup, nullptr);
  }
  if (!was_on) {
    settings::set_filelog_on(false);
    apply_settings();
  }
}

void on_settings_changed(bool before) {
  if (before || !g_applied.timers.schedule_in) return;
  g_applied.timers.cancel(&g_apply_record);
  g_applied.timers.schedule_in(&g_apply_record, 0);
}

}  // namespace

void apply_settings() {
  const settings::log_values_t v = settings::read_log_values();

  // 1. The log file.
  if (g_applied.file_open) {
    if (!v.filelog_on) {
      log_file().close();
      g_applied.file_open = false;
    } else if (v.backup_depth != g_applied.depth || v.max_log_size != g_applied.max_size) {
      if (log_file().reconfigure(v.backup_depth, v.max_log_size, g_applied.log_path)) {
        g_applied.depth = v.backup_depth;
        g_applied.max_size = v.max_log_size;
      }
    }
  } else if (v.filelog_on) {
    g_applied.depth = v.backup_depth;
    g_applied.max_size = v.max_log_size;
    g_applied.file_open = log_file().open(v.backup_depth, v.max_log_size, g_applied.log_path);
  }

  // 2. Syslog.
  if (!g_applied.syslog_running && v.syslog_on) {
    start_syslog(v);
  } else if (g_applied.syslog_running && v.syslog_on) {
    if (v.facility != g_applied.facility || v.destination != g_applied.destination ||
        v.syslog_proto != g_applied.syslog_proto || v.syslog_put_msg_len != g_applied.put_msg_len) {
      syslog_sender().stop();
      start_syslog(v);
    } else if (static_cast<uint32_t>(v.encoding_from) != g_applied.encoding_from ||
               static_cast<uint32_t>(v.encoding_to) != g_applied.encoding_to) {
      g_applied.encoding_from = static_cast<uint32_t>(v.encoding_from);
      g_applied.encoding_to = static_cast<uint32_t>(v.encoding_to);
      syslog_sender().set_codepages(g_applied.encoding_from, g_applied.encoding_to);
    }
  } else if (g_applied.syslog_running && !v.syslog_on) {
    syslog_sender().stop();
    g_applied.syslog_running = false;
  }
  if (g_applied.syslog_running) g_applied.single_line = v.syslog_singleline;

  // 3. Language.
  if (static_cast<uint32_t>(v.language) != g_applied.language) {
    g_applied.language = static_cast<uint32_t>(v.language);
    catalogue_select_language(g_applied.language);
  }

  // 4. Application level and verbose mode.
  bool changed = false;
  const uint32_t level = v.verbose_mode_on ? 3u : static_cast<uint32_t>(v.log_level);
  if (level != g_applied.level) {
    {
      std::lock_guard<std::mutex> g(g_names_lock);
      g_applied.level = level;
    }
    set_global_log_level(static_cast<int32_t>(level));
    changed = true;
  }
  if (v.verbose_mode_on != g_applied.verbose) {
    {
      std::lock_guard<std::mutex> g(g_names_lock);
      g_applied.verbose = v.verbose_mode_on;
    }
    if (v.verbose_mode_on)
      add_log_message(nullptr, 26);
    else
      add_log_message(nullptr, 27, log_level_name(static_cast<int32_t>(g_applied.level)));
    changed = true;
  }

  // 5. The driver's verbose mode.
  if (g_applied.kernel_is_active && g_applied.kernel_active.set_verbose &&
      (!g_applied.kernel_verbose_known || v.verbose_mode_on_kernel != g_applied.kernel_verbose)) {
    changed = true;
    if (g_applied.kernel_active.set_verbose(v.verbose_mode_on_kernel ? 1 : 0)) {
      {
        std::lock_guard<std::mutex> g(g_names_lock);
        g_applied.kernel_verbose = v.verbose_mode_on_kernel;
        g_applied.kernel_verbose_known = true;
      }
      if (v.verbose_mode_on_kernel)
        add_log_message(nullptr, 29);
      else
        add_log_message(nullptr, 30, log_level_name(static_cast<int32_t>(g_applied.kernel_level)));
    }
  }

  // 6. The driver's level.
  if (g_applied.kernel_is_active && g_applied.kernel_active.set_level) {
    if (!(g_applied.kernel_level_known && static_cast<uint32_t>(v.log_level_kernel) == g_applied.kernel_level)) {
      changed = true;  // a change was attempted: message 25 follows even when the driver refused it
      if (g_applied.kernel_active.set_level(static_cast<uint8_t>(v.log_level_kernel))) {
        {
          std::lock_guard<std::mutex> g(g_names_lock);
          g_applied.kernel_level = static_cast<uint32_t>(v.log_level_kernel);
          g_applied.kernel_level_known = true;
        }
        add_log_message(nullptr, 28, log_level_name(v.log_level_kernel));
      }
    }
  }
  if (!changed) return;

  // 7. The levels now in force.
  const level_names_t names = applied_level_names();
  add_log_message(nullptr, 25, names.application, names.application_verbose, names.kernel, names.kernel_verbose);
}

void schedule_backup() {
  if (g_applied.timers.schedule_in) g_applied.timers.schedule_in(&g_backup_record, 0);
}

bool log_file_is_open() { return log_file().is_open(); }

void log_configured_levels() {
  const int32_t level = settings::log_level();
  const bool verbose = settings::verbose_mode_on();
  const int32_t kernel = settings::log_level_kernel();
  const bool kernel_verbose = settings::verbose_mode_on_kernel();
  add_log_message(nullptr, 25, log_level_name(level), on_off(verbose), log_level_name(kernel), on_off(kernel_verbose));
}

bool init(const _elog_timer_callbacks* callbacks) {
  g_applied = applied_t{};
  g_applied.timers = *callbacks;
  g_applied.log_path = std::string(systemLogDir()) + "bin_log.txt";
  g_backup_record = {-1, on_backup_record, 0};
  g_apply_record = {-1, on_apply_record, 0};
  g_kernel_record = {-1, on_kernel_record, 0};
  g_summary_record = {-1, on_summary_record, 0};
  g_network_record = {-1, on_network_record, 0};

  const int32_t level = settings::log_level();
  const settings::log_values_t v = settings::read_log_values();
  g_applied.level = static_cast<uint32_t>(level);
  g_applied.language = static_cast<uint32_t>(v.language);
  catalogue_start(g_applied.language);
  set_global_log_level(level);

  log_file().set_level_names(applied_level_names);
  queue::start(callbacks->schedule, callbacks->cancel, write_one, flush_outputs);
  limit::start(schedule_summary);
  network::start(schedule_network_summary);
  apply_settings();
  release_deferred_messages();

  g_listener = std::make_unique<VpnEventsLogger>();
  AddCommandListener(g_listener.get());
  settings::add_change_callback(on_settings_changed);
  return true;
}

void fini() {
  settings::remove_change_callback(on_settings_changed);
  g_listener.reset();
  if (g_applied.timers.cancel) {
    g_applied.timers.cancel(&g_backup_record);
    g_applied.timers.cancel(&g_apply_record);
  }
  // What the users' buckets dropped since the last summary is written before the outputs close.
  limit::stop();
  if (g_applied.timers.cancel) g_applied.timers.cancel(&g_summary_record);
  limit::write_summaries();
  network::stop();
  if (g_applied.timers.cancel) g_applied.timers.cancel(&g_network_record);
  network::write_summaries();
  queue::stop();
  if (g_applied.syslog_running) {
    syslog_sender().stop();
    g_applied.syslog_running = false;
  }
  if (g_applied.file_open) {
    log_file().close();
    g_applied.file_open = false;
  }
  ClearSnmpParams();
  restart_deferral();
}

bool init_kernel(const _elog_kernel_callbacks* callbacks) {
  g_applied.kernel_pending = *callbacks;
  if (g_applied.timers.schedule_in) g_applied.timers.schedule_in(&g_kernel_record, 0);
  return true;
}

void fini_kernel() {
  if (g_applied.timers.cancel) g_applied.timers.cancel(&g_kernel_record);
}

}  // namespace elog
