#pragma once
#include <logsink/export.h>
// Emitting event-log messages: TLogMessage (typed attributes, filtered by level when it goes out of scope),
// TLogMessageDeffered (parked until the event log has started) and add_log_message (printf arguments, no filter).
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace elog {

struct message_t {
  // One attribute: its type, its byte count, then the bytes (copied from the caller) in the same heap block.
  struct attr_t {
    enum type_t : uint32_t {
      TYPE_TEXT = 1,      // text bytes, printed as they are (line breaks escaped)
      TYPE_BYTES = 2,     // raw bytes, printed as hexadecimal
      TYPE_INT32 = 3,     // 32-bit integer
      TYPE_UINT32 = 4,    // 32-bit integer
      TYPE_INT64 = 5,     // 64-bit integer
      TYPE_UINT64 = 6,    // 64-bit integer
      TYPE_IP4 = 7,       // IPv4 address in host order
      TYPE_IP4_TEXT = 8,  // IPv4 address in host order, through ip4_to_str
      TYPE_PKI_ALG = 9,   // 32-bit pki_alg_t, printed by its name
      TYPE_TIME = 10,     // 64-bit seconds since 1970, printed as local time
    };

    type_t type;
    uint64_t size;

    unsigned char* bytes() { return reinterpret_cast<unsigned char*>(this + 1); }
    const unsigned char* bytes() const { return reinterpret_cast<const unsigned char*>(this + 1); }

    // One heap block holding the header and a copy of the bytes; null when it cannot be allocated.
    static attr_t* create(type_t type, const void* data, uint64_t size);
    static void destroy(attr_t* attr);
  };
};

// A text that a client chose (a session name, a program path, a reason, a user name from a request) as it enters a
// log text: every control character, U+2028, U+2029 and every backslash shown as text ("\xNN", "\r", "\n"), so it
// can neither start, continue nor join a record of the log.
LOGSINK_API std::string caller_text(std::string_view text);

// The global log level (0 DISABLED .. 3 VERBOSE) as the event log's settings set it.
void set_global_log_level(int32_t level);
int32_t global_log_level();

}  // namespace elog

// A message under construction on the caller's stack. Its destructor filters it by the verbosity class of its
// catalogue entry against the effective level, formats it and queues it.
class LOGSINK_API TLogMessage {
public:
  static constexpr uint16_t kConsumed = 65535;  // the message has been moved elsewhere: nothing is written
  static constexpr int32_t kGlobalLevel = -1;   // use the global level when the message goes out
  static constexpr int32_t kNeverWrite = -2;

  explicit TLogMessage(uint16_t messageId, int32_t messageLevel = kGlobalLevel) : id(messageId), level(messageLevel) {}
  ~TLogMessage();
  TLogMessage(const TLogMessage&) = delete;
  TLogMessage& operator=(const TLogMessage&) = delete;

  // Copies the bytes into a new attribute record and appends it; the single entry point for attributes.
  TLogMessage& append_attr(elog::message_t::attr_t::type_t type, const void* data, uint64_t size);

  // Typed appenders.
  TLogMessage& text(std::string_view s) { return append_attr(elog::message_t::attr_t::TYPE_TEXT, s.data(), s.size()); }
  TLogMessage& bytes(const void* data, uint64_t size) {
    return append_attr(elog::message_t::attr_t::TYPE_BYTES, data, size);
  }
  TLogMessage& i32(int32_t v) { return append_attr(elog::message_t::attr_t::TYPE_INT32, &v, sizeof v); }
  TLogMessage& u32(uint32_t v) { return append_attr(elog::message_t::attr_t::TYPE_UINT32, &v, sizeof v); }
  TLogMessage& i64(int64_t v) { return append_attr(elog::message_t::attr_t::TYPE_INT64, &v, sizeof v); }
  TLogMessage& u64(uint64_t v) { return append_attr(elog::message_t::attr_t::TYPE_UINT64, &v, sizeof v); }
  TLogMessage& ip4(uint32_t hostOrder) { return append_attr(elog::message_t::attr_t::TYPE_IP4, &hostOrder, 4); }
  TLogMessage& alg(uint32_t pkiAlg) { return append_attr(elog::message_t::attr_t::TYPE_PKI_ALG, &pkiAlg, 4); }
  TLogMessage& time(int64_t seconds) { return append_attr(elog::message_t::attr_t::TYPE_TIME, &seconds, 8); }

  // Appends the formatted text to `out` whatever the level; nothing is written to the log.
  void getText(std::string& out) const;

  uint16_t id;
  int32_t level;
  std::vector<elog::message_t::attr_t*> attrs;
  std::string context;

protected:
  // Hands the attributes and the context of this message to `target` and marks this one consumed.
  void moveInto(TLogMessage& target);
};

// Parks itself while the event log has not started; written when elog::init releases the parked messages.
class LOGSINK_API TLogMessageDeffered : public TLogMessage {
public:
  using TLogMessage::TLogMessage;
  ~TLogMessageDeffered();
};

extern "C" {
// Formats the catalogue text of the id with printf arguments and queues it (no level filter). A null context is
// the empty context. The id is an unsigned int (catalogue ids are 16-bit): va_start needs a parameter that default
// promotion leaves as it is.
LOGSINK_API void add_log_message(const char* context, unsigned message_id, ...);
// The global level; the subsystem number is ignored.
LOGSINK_API int32_t get_subsystem_log_level(int32_t subsystem);
}
