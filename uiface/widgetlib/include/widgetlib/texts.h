// The widget library's own text table: English until a language file replaces the slots.
#pragma once

#include <widgetlib/export.h>
#include <widgetlib/qtloc.h>

#include <QString>

#include <cstdint>

namespace wltext {

constexpr int32_t kCount = 66;
constexpr uint32_t kStamp = 0x6B37D124u;

// Slot numbers, in the order of the strings in "widgetlib.<language>.lng".
enum Slot : int {
  Auto = 0,
  Back = 1,
  Cancel = 2,
  Close = 3,
  ConfirmPassword = 4,
  Direction = 5,
  DontShowAgain = 6,
  Down = 7,
  Encoding = 8,
  Error = 9,
  File = 10,
  FileModifiedSave = 11,
  FindEllipsis = 12,
  FindCaption = 13,
  FindButton = 14,
  FindNextCaption = 15,
  FindNextButton = 16,
  FindInAllColumns = 17,
  FindWhat = 18,
  Finish = 19,
  GoToLine = 20,
  Help = 21,
  HelpFileNotFound = 22,
  High = 23,
  AlreadyExistsReplace = 24,
  Information = 25,
  KeepTimeHours = 26,
  LoadFromFile = 27,
  LogLevel = 28,
  LogPackets = 29,
  Low = 30,
  MatchCase = 31,
  MatchWholeWord = 32,
  Medium = 33,
  Next = 34,
  NotEnoughMemory = 35,
  OK = 36,
  RenameOnClearLog = 37,
  OpenEllipsis = 38,
  OpenFile = 39,
  Parameter = 40,
  Password = 41,
  PasswordNotStrong = 42,
  PasswordStrength = 43,
  PasswordsDoNotMatch = 44,
  LogFilePath = 45,
  Question = 46,
  SaveButton = 47,
  SaveCaption = 48,
  SaveAs = 49,
  SaveToFile = 50,
  ShowPassword = 51,
  SizeLimitKB = 52,
  SpecifyLineNumber = 53,
  TextFileFilters = 54,
  TextNotFound = 55,
  NotFoundAbove = 56,
  NotFoundBelow = 57,
  TimeLimitHours = 58,
  Utf8WillBeUsed = 59,
  UnknownEncoding = 60,
  Up = 61,
  Value = 62,
  View = 63,
  Warning = 64,
  Zero = 65,
};

// The text of a slot (an empty text outside the table).
WIDGETLIB_API const QString& text(int slot);

}  // namespace wltext

// The table that Loc::GUIModule loads.
extern WIDGETLIB_API QTLocLoader::Localization widgetlibLocalization;
