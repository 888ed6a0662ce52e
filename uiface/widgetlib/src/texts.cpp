// The widget library's texts in English, in table order; a language file overwrites them in place.
#include <widgetlib/texts.h>

namespace {

// One static text per slot: users keep references, so a translation must replace the text, not the object.
QString textSlots[wltext::kCount] = {
    QStringLiteral("Auto"),
    QStringLiteral("< &Back"),
    QStringLiteral("&Cancel"),
    QStringLiteral("Close"),
    QStringLiteral("Confirm password:"),
    QStringLiteral("Direction"),
    QStringLiteral("Don't show this message again"),
    QStringLiteral("&Down"),
    QStringLiteral("Encoding"),
    QStringLiteral("Error"),
    QStringLiteral("File"),
    QStringLiteral("File was modified. Do you want save it?"),
    QStringLiteral("Find..."),
    QStringLiteral("Find"),
    QStringLiteral("Find"),
    QStringLiteral("Find Next"),
    QStringLiteral("Find &Next"),
    QStringLiteral("F&ind in all columns"),
    QStringLiteral("Find what: "),
    QStringLiteral("&Finish"),
    QStringLiteral("Go to Line..."),
    QStringLiteral("Help"),
    QStringLiteral("Help file not found: "),
    QStringLiteral("High"),
    QStringLiteral("%1 already exists.\nDo you want to replace it?"),
    QStringLiteral("Information"),
    QStringLiteral("Keep time, hours:"),
    QStringLiteral("Load from file..."),
    QStringLiteral("Log level:"),
    QStringLiteral("Log packets"),
    QStringLiteral("Low"),
    QStringLiteral("Match cas&e"),
    QStringLiteral("Match &whole word only"),
    QStringLiteral("Medium"),
    QStringLiteral("&Next >"),
    QStringLiteral("Not enough memory"),
    QStringLiteral("&OK"),
    QStringLiteral("On clear log rename it and keep"),
    QStringLiteral("Open..."),
    QStringLiteral("Open file..."),
    QStringLiteral("Parameter"),
    QStringLiteral("Password:"),
    QStringLiteral("Password is not strong enough"),
    QStringLiteral("Password strength:"),
    QStringLiteral("Passwords do not match"),
    QStringLiteral("Path to log file:"),
    QStringLiteral("Question"),
    QStringLiteral("&Save"),
    QStringLiteral("Save"),
    QStringLiteral("Save as..."),
    QStringLiteral("Save to file..."),
    QStringLiteral("Show password"),
    QStringLiteral("Size limit, kB:"),
    QStringLiteral("Specify line number (from 1)"),
    QStringLiteral("Text Files (*.txt);;All Files (*.*);;All Files (*)"),
    QStringLiteral("Text not found"),
    QStringLiteral("Text not found above this point.\nDo you want restart search from end of document?"),
    QStringLiteral("Text not found below this point.\nDo you want restart search from begin of document?"),
    QStringLiteral("Time limit, hours:"),
    QStringLiteral(", UTF-8 will be used"),
    QStringLiteral("Unknown encoding: "),
    QStringLiteral("&Up"),
    QStringLiteral("Value"),
    QStringLiteral("View"),
    QStringLiteral("Warning"),
    QStringLiteral("Zero"),
};

QString* slotTable[wltext::kCount] = {
    &textSlots[0],  &textSlots[1],  &textSlots[2],  &textSlots[3],  &textSlots[4],  &textSlots[5],  &textSlots[6],
    &textSlots[7],  &textSlots[8],  &textSlots[9],  &textSlots[10], &textSlots[11], &textSlots[12], &textSlots[13],
    &textSlots[14], &textSlots[15], &textSlots[16], &textSlots[17], &textSlots[18], &textSlots[19], &textSlots[20],
    &textSlots[21], &textSlots[22], &textSlots[23], &textSlots[24], &textSlots[25], &textSlots[26], &textSlots[27],
    &textSlots[28], &textSlots[29], &textSlots[30], &textSlots[31], &textSlots[32], &textSlots[33], &textSlots[34],
    &textSlots[35], &textSlots[36], &textSlots[37], &textSlots[38], &textSlots[39], &textSlots[40], &textSlots[41],
    &textSlots[42], &textSlots[43], &textSlots[44], &textSlots[45], &textSlots[46], &textSlots[47], &textSlots[48],
    &textSlots[49], &textSlots[50], &textSlots[51], &textSlots[52], &textSlots[53], &textSlots[54], &textSlots[55],
    &textSlots[56], &textSlots[57], &textSlots[58], &textSlots[59], &textSlots[60], &textSlots[61], &textSlots[62],
    &textSlots[63], &textSlots[64], &textSlots[65],
};

}  // namespace

QTLocLoader::Localization widgetlibLocalization = {wltext::kCount, 8, wltext::kStamp, slotTable};

namespace wltext {

const QString& text(int slot) {
  static const QString none;
  return slot >= 0 && slot < kCount ? textSlots[slot] : none;
}

}  // namespace wltext
