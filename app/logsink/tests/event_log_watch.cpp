#include "event_log_watch.h"

#include <logsink/catalogue.h>
#include <logsink/elog.h>
#include <optstore/listener.h>

#include <cctype>
#include <filesystem>
#include <mutex>
#include <sstream>

#include "log_records.h"
#include "test_support.h"

namespace logsink_test {

namespace {

// A catalogue text as the literal pieces between its conversions, with line breaks, TABs and backslashes left out
// (the log file writes a continuation line differently from the catalogue).
struct Pattern {
  std::vector<std::string> parts;
  size_t literal = 0;
  std::string severity;  // the record's level column: "ERROR", "WARN", "NOTICE" or "INFO"
};

std::string squeezed(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text)
    if (c != '\\' && c != '\n' && c != '\t' && c != '\r') out += c;
  return out;
}

// The conversions the formatter fills (see format_with_attrs); anything else after '%' stays as it is.
bool is_conversion(char c) {
  switch (c) {
    case 'X':
    case 'd':
    case 'i':
    case 'o':
    case 's':
    case 'u':
    case 'x':
      return true;
    default:
      return false;
  }
}

Pattern compile(const std::string& format) {
  Pattern p;
  p.parts.emplace_back();
  for (size_t i = 0; i < format.size(); ++i) {
    if (format[i] == '%') {
      size_t j = i + 1;
      if (j < format.size() && format[j] == 'l') ++j;
      if (j < format.size() && format[j] == '%') {
        p.parts.back() += '%';
        i = j;
        continue;
      }
      if (j < format.size() && is_conversion(format[j])) {
        p.parts.emplace_back();
        i = j;
        continue;
      }
    }
    p.parts.back() += format[i];
  }
  for (std::string& part : p.parts) {
    part = squeezed(part);
    p.literal += part.size();
  }
  return p;
}

bool fits(const Pattern& p, const std::string& text) {
  const std::string& first = p.parts.front();
  if (p.parts.size() == 1) return text == first;
  const std::string& last = p.parts.back();
  if (text.size() < first.size() + last.size() || text.compare(0, first.size(), first) != 0 ||
      text.compare(text.size() - last.size(), last.size(), last) != 0)
    return false;
  size_t at = first.size();
  const size_t end = text.size() - last.size();
  for (size_t k = 1; k + 1 < p.parts.size(); ++k) {
    const size_t found = text.find(p.parts[k], at);
    if (found == std::string::npos || found + p.parts[k].size() > end) return false;
    at = found + p.parts[k].size();
  }
  return true;
}

// The severities of the catalogue's source table (id, tag, category, severity, class, text), by id.
std::vector<std::string> severities() {
  std::vector<std::string> out(elog::kCatalogueSize);
  std::istringstream table(readFile(std::string(VT_SOURCE_DIR) + "/app/logsink/catalogue/messages.en.tsv"));
  std::string line;
  while (std::getline(table, line)) {
    std::istringstream row(line);
    std::string id, tag, category, severity;
    if (!std::getline(row, id, '\t') || !std::getline(row, tag, '\t') || !std::getline(row, category, '\t') ||
        !std::getline(row, severity, '\t') || id.empty() || !std::isdigit(static_cast<unsigned char>(id[0])))
      continue;
    const unsigned long n = std::stoul(id);
    if (n < out.size()) out[n] = severity;
  }
  return out;
}

const std::vector<Pattern>& patterns() {
  static const std::vector<Pattern> all = [] {
    const std::vector<std::string> severity = severities();
    std::vector<Pattern> out;
    for (uint32_t id = 0; id < elog::kCatalogueSize; ++id) {
      std::string format;
      TLogMessage message(static_cast<uint16_t>(id), TLogMessage::kNeverWrite);
      message.getText(format);
      out.push_back(compile(format));
      out.back().severity = severity[id];
    }
    return out;
  }();
  return all;
}

bool fits_record(const Pattern& p, const std::string& level, const std::string& squeezed_text) {
  return (p.severity.empty() || level.empty() || p.severity == level) && fits(p, squeezed_text);
}

// The event log's messages about itself: queue losses, levels, verbose modes, readers and backups.
bool own_report(uint16_t id) { return id >= 24 && id <= 33; }

// The id whose text the record fits with the most literal text; the catalogue size when none fits.
uint16_t best_fit(const std::string& level, const std::string& text) {
  const std::string s = squeezed(text);
  uint16_t best = elog::kCatalogueSize;
  size_t literal = 0;
  const std::vector<Pattern>& all = patterns();
  for (size_t id = 0; id < all.size(); ++id) {
    if ((best == elog::kCatalogueSize || all[id].literal > literal) && fits_record(all[id], level, s)) {
      best = static_cast<uint16_t>(id);
      literal = all[id].literal;
    }
  }
  return best;
}

// The record's text as the file holds it (continuation lines with their backslash), without the final line feed.
std::string as_written(const log_record_t& r) {
  size_t at = 0;
  for (int column = 0; column < 4 && at != std::string::npos; ++column) {
    at = r.raw.find('\t', at);
    if (at != std::string::npos) ++at;
  }
  if (at == std::string::npos) return r.text;
  std::string text = r.raw.substr(at);
  if (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

std::mutex g_lock;
int g_watches = 0;

struct SavedLevels {
  int32_t level;
  bool file, syslog, snmp;
  int32_t language;
} g_saved;

std::string log_path() { return logDir() + "bin_log.txt"; }

void start_log() {
  auto& log = ZOZIDUV::server.LOG;
  g_saved = {log.LOG_LEVEL.get(), log.FILELOG_ON.get(), log.SYSLOG_ON.get(), log.SNMP_ON.get(), log.LANGUAGE.get()};
  std::filesystem::create_directories(logDir());
  std::filesystem::remove(log_path());
  log.LOG_LEVEL.set(3);
  log.FILELOG_ON.set(true);
  log.SYSLOG_ON.set(false);
  log.SNMP_ON.set(false);
  log.LANGUAGE.set(0);
  DaemonTimers::instance().startThread();
  DaemonTimers::instance().runOnServiceThread([] { elog::init(DaemonTimers::callbacks()); });
}

void stop_log() {
  DaemonTimers::instance().runOnServiceThread([] { elog::fini(); });
  DaemonTimers::instance().stopThread();
  auto& log = ZOZIDUV::server.LOG;
  log.LOG_LEVEL.set(g_saved.level);
  log.FILELOG_ON.set(g_saved.file);
  log.SYSLOG_ON.set(g_saved.syslog);
  log.SNMP_ON.set(g_saved.snmp);
  log.LANGUAGE.set(g_saved.language);
}

// Everything queued is written: the service thread runs the flushes at once.
std::vector<log_record_t> written() {
  DaemonTimers::instance().runOnServiceThread([] { DaemonTimers::instance().runAll(); });
  return read_log_records(log_path());
}

}  // namespace

EventLogWatch::EventLogWatch() {
  {
    std::lock_guard<std::mutex> g(g_lock);
    if (g_watches++ == 0) start_log();
  }
  clear();
}

EventLogWatch::~EventLogWatch() {
  std::lock_guard<std::mutex> g(g_lock);
  if (--g_watches == 0) stop_log();
}

std::vector<EventLogWatch::Record> EventLogWatch::records() {
  std::vector<Record> out;
  for (const log_record_t& r : written()) {
    if (r.end - static_cast<int64_t>(r.raw.size()) < from_) continue;
    const uint16_t id = best_fit(r.level, r.text);
    if (!own_report(id)) out.push_back({id, r.level, as_written(r)});
  }
  return out;
}

std::vector<std::pair<uint16_t, std::string>> EventLogWatch::messages() {
  std::vector<std::pair<uint16_t, std::string>> out;
  for (const Record& r : records()) out.emplace_back(r.id, r.text);
  return out;
}

std::vector<uint16_t> EventLogWatch::ids() {
  std::vector<uint16_t> out;
  for (const auto& m : messages()) out.push_back(m.first);
  return out;
}

std::vector<std::string> EventLogWatch::texts(uint16_t id) {
  std::vector<std::string> out;
  for (const Record& r : records())
    if (id < elog::kCatalogueSize && fits_record(patterns()[id], r.level, squeezed(r.text))) out.push_back(r.text);
  return out;
}

std::string EventLogWatch::text(uint16_t id) {
  const std::vector<std::string> all = texts(id);
  return all.empty() ? std::string() : all.front();
}

bool EventLogWatch::has(uint16_t id) { return !texts(id).empty(); }

void EventLogWatch::clear() {
  const std::vector<log_record_t> records = written();
  if (!records.empty()) from_ = records.back().end;
}

}  // namespace logsink_test
