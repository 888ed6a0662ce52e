// An owner reference as the context of a log message.
#include <lpcfg/idref.h>

#include <logsink/message.h>

#include <cstdio>

void lp_log_set_idref(TLogMessage& message, const idref& ref) {
  message.level = idref_level(ref);
  char text[64];
  int n = 0;
  if (ref.kind == 1)
    n = std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(ref.id));
  else if (ref.kind == 2)
    n = std::snprintf(text, sizeof text, "%016llx.%08x,%c", static_cast<unsigned long long>(ref.id),
                      static_cast<unsigned>(ref.value), ref.role == 0 ? 'I' : 'R');
  if (n > 0) message.context.append(text, static_cast<size_t>(n));
}
