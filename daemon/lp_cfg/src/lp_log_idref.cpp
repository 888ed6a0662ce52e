// An owner reference as the context of a log message.
#include <lpcfg/idref.h>

#include <logsink/message.h>

#include <span>

#include <wire/hex.h>

void lp_log_set_idref(TLogMessage& message, const idref& ref) {
  message.level = idref_level(ref);
  if (ref.kind != 1 && ref.kind != 2) return;
  // The id and the value are written byte by byte as they sit in memory.
  auto hex = [&message](const void* data, size_t n) {
    wire::append_hex(message.context, std::span<const uint8_t>(static_cast<const uint8_t*>(data), n),
                     wire::HexCase::Upper);
  };
  hex(&ref.id, sizeof ref.id);
  if (ref.kind == 1) return;
  message.context.push_back('.');
  hex(&ref.value, sizeof ref.value);
  if (ref.role == 1) message.context += ",I";
  if (ref.role == 2) message.context += ",R";
}
