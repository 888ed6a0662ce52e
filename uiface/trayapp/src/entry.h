// The program's entry and the pieces of it that tests check on their own.
#pragma once

#include <basecore/lng.h>

#include <string>

namespace trayapp {

enum class StartMode { Normal, TrayOnly, Bar, Help };

// Only the first argument counts; letter case is ignored.
StartMode parseCommandLine(int argc, char** argv);
const char* usageText();
// Adds the logic library's, the widget library's, Qt's and the front end's own modules, then loads the language;
// the monitor window's texts take the same language (English for any other).
bool loadLanguages(Loc::Loader& loader, const char* folder, const char* language, std::string* error);
// The whole run; the process's exit code.
int run(int argc, char** argv);

}  // namespace trayapp
