// TLogMessage, TLogMessageDeffered, add_log_message and the global log level.
#include <logsink/catalogue.h>
#include <logsink/message.h>

#include "caller_limit.h"
#include "deferral.h"
#include "format.h"
#include "log_file.h"
#include "network_limit.h"
#include "log_settings.h"
#include "output_queue.h"

#include <atomic>
#include <cstdarg>
#include <cstdlib>
#include <list>
#include <mutex>
#include <new>

namespace elog {

namespace {

std::atomic<int8_t> g_level{0};

// Messages parked before the event log started.
struct deferral_t {
  std::mutex lock;
  bool over = false;
  std::list<TLogMessage*> parked;
};

deferral_t& deferral() {
  static deferral_t d;
  return d;
}

// The effective level of a message: its own, or the global one; verbose mode raises it to 3.
int32_t effective_level(int32_t level) {
  int32_t effective = level == TLogMessage::kGlobalLevel ? global_log_level() : level;
  if (effective != 3 && settings::verbose_mode_on()) effective = 3;
  return effective;
}

// The text of an id the catalogue does not hold: logged under id 0, naming the bad id.
void format_unknown_id(text_buffer_t& out, const catalogue_entry_t& zero, uint32_t id) {
  char note[64];
  const size_t n = format_printf_escaped(note, sizeof note, kUnknownIdText, id);
  message_t::attr_t* attr = message_t::attr_t::create(message_t::attr_t::TYPE_TEXT, note, n);
  std::vector<message_t::attr_t*> attrs;
  if (attr) attrs.push_back(attr);
  format_with_attrs(out, zero.text, attrs);
  message_t::attr_t::destroy(attr);
}

}  // namespace

void set_global_log_level(int32_t level) { g_level.store(static_cast<int8_t>(level), std::memory_order_relaxed); }
int32_t global_log_level() { return g_level.load(std::memory_order_relaxed); }

message_t::attr_t* message_t::attr_t::create(type_t type, const void* data, uint64_t size) {
  if (size > SIZE_MAX - sizeof(attr_t)) return nullptr;
  void* block = ::operator new(sizeof(attr_t) + static_cast<size_t>(size), std::nothrow);
  if (!block) return nullptr;
  auto* a = new (block) attr_t{type, size};
  if (size) std::memcpy(a->bytes(), data, static_cast<size_t>(size));
  return a;
}

void message_t::attr_t::destroy(attr_t* attr) {
  if (attr) ::operator delete(static_cast<void*>(attr));
}

// Called by elog::init once the settings are applied: each parked message is filtered by the level in force now.
void release_deferred_messages() {
  deferral_t& d = deferral();
  std::lock_guard<std::mutex> g(d.lock);
  for (TLogMessage* m : d.parked) delete m;
  d.parked.clear();
  d.over = true;
}

// For tests and a restart of the event log: park again until the next release.
void restart_deferral() {
  deferral_t& d = deferral();
  std::lock_guard<std::mutex> g(d.lock);
  d.over = false;
}

}  // namespace elog

using elog::message_t;

TLogMessage& TLogMessage::append_attr(message_t::attr_t::type_t type, const void* data, uint64_t size) {
  message_t::attr_t* a = message_t::attr_t::create(type, data, size);
  if (!a) return *this;  // an attribute that cannot be allocated is left out
  try {
    attrs.push_back(a);
  } catch (const std::bad_alloc&) {
    message_t::attr_t::destroy(a);
  }
  return *this;
}

void TLogMessage::getText(std::string& out) const {
  if (id == kConsumed) return;
  elog::text_buffer_t text;
  {
    elog::catalogue_reader reader;
    if (const elog::catalogue_entry_t* entry = reader.find(id))
      elog::format_with_attrs(text, entry->text, attrs);
    else if (const elog::catalogue_entry_t* zero = reader.find(0))
      elog::format_unknown_id(text, *zero, id);
  }
  out.append(text.data(), text.size());
}

TLogMessage::~TLogMessage() {
  if (id != kConsumed && level != kNeverWrite) {
    const int32_t effective = elog::effective_level(level);
    const elog::catalogue_entry_t* entry = elog::catalogue_lookup(id);
    const bool known = entry != nullptr;
    if (!known) entry = elog::catalogue_lookup_unlocked(0);  // the lock is still held from the lookup
    // A record a client's request causes is let through by that user's bucket before it costs any formatting.
    const elog::limit::admission_t admitted = entry && static_cast<int32_t>(elog::flags_class(entry->flags)) < effective
                                                  ? elog::limit::admit_record()
                                                  : elog::limit::admission_t{false, false, false};
    if (admitted.write) {
      elog::text_buffer_t text;
      if (known)
        elog::format_with_attrs(text, entry->text, attrs);
      else
        elog::format_unknown_id(text, *entry, id);
      const uint32_t flags = entry->flags;
      elog::catalogue_release();
      elog::queue::push(context.c_str(), flags, text.data(), text.size(), false, admitted.by_client);
    } else {
      elog::catalogue_release();
      if (admitted.arm_summary) elog::limit::arm_summary();
    }
  }
  for (message_t::attr_t* a : attrs) message_t::attr_t::destroy(a);
}

void TLogMessage::moveInto(TLogMessage& target) {
  target.attrs.swap(attrs);
  target.context.swap(context);
  id = kConsumed;
}

TLogMessageDeffered::~TLogMessageDeffered() {
  elog::deferral_t& d = elog::deferral();
  std::lock_guard<std::mutex> g(d.lock);
  if (d.over || id == kConsumed) return;  // the base destructor writes it now
  try {
    auto* parked = new TLogMessage(id, level);
    moveInto(*parked);
    d.parked.push_back(parked);
  } catch (const std::bad_alloc&) {
    // Without memory to park it the message goes out at once, filtered by the level of the moment.
  }
}

extern "C" void add_log_message(const char* context, unsigned message_id, ...) {
  const uint16_t id = static_cast<uint16_t>(message_id);
  // The reports of what was lost are never lost themselves, nor held back.
  const bool report = id == 24 || id == elog::limit::kSummaryMessage || id == elog::network::kSummaryMessage ||
                      id == elog::kLostLinesMessage;
  const elog::limit::admission_t admitted = report ? elog::limit::admission_t{} : elog::limit::admit_record();
  if (!admitted.write) {
    if (admitted.arm_summary) elog::limit::arm_summary();
    return;
  }
  char text[8192];
  va_list ap;
  va_start(ap, message_id);
  const elog::catalogue_entry_t* entry = elog::catalogue_lookup(id);
  size_t length = 0;
  uint32_t flags = 0;
  if (entry) {
    length = elog::vformat_printf_escaped(text, sizeof text, entry->text, ap);
    flags = entry->flags;
  } else if ((entry = elog::catalogue_lookup_unlocked(0))) {
    char note[64];
    elog::format_printf_escaped(note, sizeof note, elog::kUnknownIdText, static_cast<unsigned>(id));
    // Entry 0 is one %s in every language; g++ cannot see that through the table.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    length = elog::format_printf_escaped(text, sizeof text, entry->text, note);
#pragma GCC diagnostic pop
    flags = entry->flags;
  }
  elog::catalogue_release();
  va_end(ap);
  if (length == 0) return;
  elog::queue::push(context, flags, text, length, report, admitted.by_client);
}

extern "C" int32_t get_subsystem_log_level(int32_t) { return elog::global_log_level(); }
