// The console watch: a timed-list entry that compares the console user with the one seen before.
#include "console_watch.h"

#include "runonce.h"
#include "timed_list.h"

#include <logsink/message.h>
#include <optstore/listener.h>
#include <session/session.h>

#include <atomic>
#include <cstdlib>
#include <string>

namespace {

constexpr uint32_t kPeriod = 2;  // seconds

std::atomic<ConsoleHook> g_connect{nullptr};
std::atomic<ConsoleHook> g_disconnect{nullptr};
TimedCallback g_entry{-1, nullptr, 0};
bool g_present = false;
// The pid is part of it, so the same user logging in again on the same line counts as a new
// session.
std::string g_identity;  // user, line and login process of the console session seen last
uint32_t g_sessionId = 0;

void verbose(const std::string& text) {
  if (ZOZIDUV::server.LOG.VERBOSE_MODE_ON.get()) add_log_message(nullptr, 0, text.c_str());
}

// The whole text must be a decimal number: "12" gives 12, while "c2" or an empty text gives 0.
uint32_t sessionNumber(const std::string& text) {
  char* end = nullptr;
  const unsigned long v = std::strtoul(text.c_str(), &end, 10);
  return end && *end == 0 ? static_cast<uint32_t>(v) : 0;
}

void look(TimedCallback* entry) {
  const auto user = session::activeConsoleUser(console_utmp_path().c_str());
  const std::string identity = user ? user->user + "\n" + user->line + "\n" + std::to_string(user->pid) : "";
  if (identity != g_identity) {
    // The disconnect goes out before g_sessionId is overwritten, so the hook gets the old number.
    // When one user replaces another between two looks, a single pass reports both, disconnect
    // first.
    if (g_present) {
      verbose("Console session " + std::to_string(g_sessionId) + " disconnected");
      if (ConsoleHook h = g_disconnect.load()) h(g_sessionId);
    }
    g_present = user.has_value();
    g_identity = identity;
    if (user) {
      g_sessionId = sessionNumber(user->sessionId);
      verbose("Console session " + std::to_string(g_sessionId) + " connected: " + user->user + " on " + user->line);
      if (ConsoleHook h = g_connect.load()) h(g_sessionId);
    }
  }
  // Each look books the next one, after the hooks have returned; without this the watch would end
  // here.
  timed_schedule_in(entry, kPeriod);
}

}  // namespace

void console_set_hooks(ConsoleHook connect, ConsoleHook disconnect) {
  g_connect = connect;
  g_disconnect = disconnect;
}

// Reads utmp afresh instead of the watch's state, so the answer can be ahead of the hooks by a
// period.
uint32_t console_session_of(pid_t pid) {
  const auto user = session::activeConsoleUser(console_utmp_path().c_str());
  if (!user) return 0;
  const uint32_t id = sessionNumber(user->sessionId);
  return session::inProcessSession(pid, id) ? id : 0;
}

void console_watch_start() {
  // The session present at start is the starting point, not a change.
  const auto user = session::activeConsoleUser(console_utmp_path().c_str());
  g_present = user.has_value();
  g_identity = user ? user->user + "\n" + user->line + "\n" + std::to_string(user->pid) : "";
  g_sessionId = user ? sessionNumber(user->sessionId) : 0;
  // The starting state is set before the entry is scheduled, or the first look would report the
  // present session as a new one.
  g_entry = {-1, look, 0};
  timed_schedule_in(&g_entry, kPeriod);
}

// Hooks and the last seen state stay; a later start takes a new starting point.
void console_watch_stop() { timed_cancel_wait(&g_entry); }
