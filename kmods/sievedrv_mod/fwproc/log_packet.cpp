// log_packet: writes a fixed text to the packet log when the matched filter's log level lets it through.
#include <algorithm>
#include <cstddef>
#include <cstring>
#include <new>

#include "fwproc/action_common.h"
#include "fwproc/action_texts.h"
#include "fwproc/classes.h"
#include "fwproc/selector_lang.h"

namespace sievedrv_mod {

namespace {

struct LogPacket {
  fwproc_instance base;
  uint32_t level;  // 3 EVENTS, 2 DETAILS, 0 VERBOSE: the message levels these filter log levels let through
  uint32_t text_len;
  char text[1];  // text_len bytes and a NUL
};

uint32_t run_log_packet(void* instance, fwproc_ctx* ctx, fwproc_block* const*) {
  const auto* p = static_cast<const LogPacket*>(instance);
  if (p->level >= ctx->log_threshold) fwproc_log(p->level, ctx, "[LOG]: %s", p->text);
  return FWPROC_NEXT;
}

void release(void* instance) { fwproc_free_arg(instance); }

const fwproc_entry kLogPacketEntry{run_log_packet, release, nullptr, "log_packet", 0};

// The message text: a quoted value up to its closing quote (backslashes kept as written), else the first word.
const char* message_text(const char* value, const char** begin, size_t* len) {
  if (*value == '"') {
    const char* close = fwproc_quoted_end(value + 1);
    if (!close) return "unmatched quote in message text";
    *begin = value + 1;
    *len = size_t(close - *begin);
    return nullptr;
  }
  *begin = value;
  *len = size_t(fwproc_token_end(value) - value);
  return nullptr;
}

fwproc_instance* create_log_packet(fwproc_load_ctx* ctx, const char* options, RangeSelector*, RangeSelector*) {
  fwproc_option table[] = {{"msg_level"}, {"text"}};
  const char* at = nullptr;
  const char* error = fwproc_split_options(ctx, options, table, 2, &at);
  uint32_t level = 3;
  const char* text = nullptr;
  size_t text_len = 0;
  if (!error) {
    at = options;
    if (table[0].value) {
      static constexpr uint32_t kMessageLevel[] = {3, 2, 0};
      const int l = fw_parse_msg_level(table[0].value);
      if (l < 0) {
        error = "bad msg_level value";
      } else {
        level = kMessageLevel[l];
      }
    }
  }
  if (!error) {
    error = table[1].value ? message_text(table[1].value, &text, &text_len) : "log message text is not specified";
  }
  if (error) {
    fwproc_load_log(kFwprocLogError, ctx, FWPROC_LOG_PACKET_BAD_PARAMS, error, at);
    return nullptr;
  }
  const size_t size = std::max(sizeof(LogPacket), offsetof(LogPacket, text) + text_len + 1);
  void* mem = fwproc_alloc_static_arg(ctx, uint32_t(size));
  if (!mem) return nullptr;
  auto* p = new (mem) LogPacket{{&kLogPacketEntry}, level, uint32_t(text_len), {}};
  char* stored = static_cast<char*>(mem) + offsetof(LogPacket, text);  // the text runs past the declared array
  std::memcpy(stored, text, text_len);
  stored[text_len] = '\0';
  return &p->base;
}

}  // namespace

const fwproc_class fwc_log_packet{"log_packet", kLogPacketHelp, create_log_packet, nullptr, nullptr, nullptr};

}  // namespace sievedrv_mod
