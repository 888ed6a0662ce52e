// Conversions between bytes, printable text and hexadecimal text.
#pragma once

#include <widgetlib/export.h>

#include <QByteArray>
#include <QChar>
#include <QString>

class WIDGETLIB_API EHexConverter {
public:
  // The UTF-8 bytes of the text.
  static void string2array(const QString& text, QByteArray& bytes);
  // One Latin-1 character per byte, the placeholder for each unprintable one; returns how many were replaced.
  static int array2string(const QByteArray& bytes, QString& text, QChar placeholder);
  // Two upper-case hex digits per byte.
  static void array2hex(const QByteArray& bytes, QString& hex);
  // Odd length: false, bytes untouched. Otherwise the bytes are replaced; a non-hex digit stops with false,
  // keeping the bytes converted before it.
  static bool hex2array(const QString& hex, QByteArray& bytes);
};
