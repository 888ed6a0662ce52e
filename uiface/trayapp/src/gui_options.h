// The tray options of the front end ("GUIOptions" in "widgetlib.ini"), read once per process.
#pragma once

struct GUIOptions {
  bool trayAnimation = true;
  bool notifySuccess = true;
  bool notifyError = true;
  bool notifyProgress = false;
  bool notifyDown = true;
  bool notifyForceHide = true;
};

// The flags in memory; the first call reads them from the file (missing keys give the defaults).
GUIOptions& loadGUIOptions();
// Writes all six flags.
void saveGUIOptions();
// Forgets what was read, so that the next load reads the file again (the options window after saving).
void resetGUIOptions();
