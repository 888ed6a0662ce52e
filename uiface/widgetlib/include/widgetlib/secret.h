// Wiping the password texts that password fields and the members of dialogs hold.
#pragma once

#include <QLineEdit>
#include <QString>

#include <openssl/crypto.h>

namespace widgetlib_detail {

// Overwrites the characters of a text that no one else shares, then empties it.
inline void wipeText(QString& text) {
  if (!text.isEmpty()) {
    QChar* chars = text.data();  // detaches a shared text, so that only this copy is overwritten
    OPENSSL_cleanse(chars, size_t(text.size()) * sizeof(QChar));
  }
  text.clear();
}

// Empties a field and overwrites the text it held: once the field has let go of it, the copy taken here is the
// last one, so the characters are overwritten in place. A field that shows its text (echo mode Normal) keeps a
// second copy for display, wiped the same way.
inline void wipeField(QLineEdit* field) {
  if (field == nullptr) return;
  QString held = field->text();
  QString shown = field->displayText();
  field->setText(QString());
  for (QString* text : {&held, &shown}) {
    if (text->isDetached() && !text->isEmpty()) OPENSSL_cleanse(text->data(), size_t(text->size()) * sizeof(QChar));
    text->clear();
  }
}

}  // namespace widgetlib_detail
