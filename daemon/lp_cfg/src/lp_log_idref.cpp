// An owner reference as the context of a log message.
#include <lpcfg/idref.h>

#include <logsink/message.h>

void lp_log_set_idref(TLogMessage& message, const idref& ref) {
  message.level = idref_level(ref);
  if (ref.kind != 1 && ref.kind != 2) return;
  static const char digits[] = "0123456789ABCDEF";
  // The id and the value are written byte by byte as they sit in memory.
  auto hex = [&message](const void* data, size_t n) {
    const auto* b = static_cast<const unsigned char*>(data);
    for (size_t i = 0; i < n; ++i) {
      message.context.push_back(digits[b[i] >> 4]);
      message.context.push_back(digits[b[i] & 15]);
    }
  };
  hex(&ref.id, sizeof ref.id);
  if (ref.kind == 1) return;
  message.context.push_back('.');
  hex(&ref.value, sizeof ref.value);
  if (ref.role == 1) message.context += ",I";
  if (ref.role == 2) message.context += ",R";
}
