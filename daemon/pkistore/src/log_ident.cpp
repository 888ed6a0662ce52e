/*
 * Stamps a log message with the level and a context text taken from an ident.
 */
#include <pkistore/log_ident.h>

#include <logsink/message.h>
#include <textutil/textutil.h>

namespace CM {

const TLogIdent& DefaultLogIdent() {
  static const TLogIdent ident;
  return ident;
}

void ApplyLogIdent(TLogMessage& message, const TLogIdent& ident) {
  message.level = ident.level;
  message.context.clear();
  // Kind 1 gives the spi alone, kind 2 "spi.id" plus any role suffix; other kinds leave the
  // context empty.
  if (ident.kind == 1 || ident.kind == 2) {
    hex_append_upper(ident.spi, sizeof ident.spi, message.context, '\0');
  }
  if (ident.kind == 2) {
    message.context += '.';
    hex_append_upper(ident.id, sizeof ident.id, message.context, '\0');
    if (ident.role == 1) {
      message.context += ",I";
    } else if (ident.role == 2) {
      message.context += ",R";
    }
  }
}

}  // namespace CM
