// Outside texts (certificate subjects, policy file paths, token labels, file names) where Qt would render a text that
// looks like markup as markup: in tool tips and message boxes.
#pragma once

#include <QString>
#include <QTextDocument>

namespace widgetlib_detail {

// The text as written: escaped into markup when Qt would take it for markup, else unchanged. Tool tips keep their
// blanks and line breaks (Qt::WhiteSpacePre); message boxes wrap (Qt::WhiteSpaceNormal).
inline QString shownAsWritten(const QString& text, Qt::WhiteSpaceMode mode = Qt::WhiteSpacePre) {
  return Qt::mightBeRichText(text) ? Qt::convertFromPlainText(text, mode) : text;
}

}  // namespace widgetlib_detail
