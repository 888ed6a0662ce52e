// Slot names as users write them ("accept()") and as QObject::connect wants them (SLOT(accept())).
#pragma once

#include <QByteArray>

namespace widgetlib_detail {

// Adds the slot mark unless the text already carries a slot or signal mark.
inline QByteArray slotSignature(const char* slot) {
  QByteArray text(slot ? slot : "");
  if (!text.isEmpty() && text[0] != '1' && text[0] != '2') text.prepend('1');
  return text;
}

}  // namespace widgetlib_detail
