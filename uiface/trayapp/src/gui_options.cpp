/*
 * Keeps one process-wide set of option flags between the settings file and its users. The kKeys
 * table pairs a key name with a struct member, so loading and saving are the same loop in opposite
 * directions.
 */
#include "gui_options.h"

#include <widgetlib/esettings.h>

namespace {

const char* const kGroup = "GUIOptions";

struct Store {
  GUIOptions flags;
  bool loaded = false;
};

Store& store() {
  static Store s;
  return s;
}

struct Key {
  const char* name;
  bool GUIOptions::*flag;
  bool fallback;
};

const Key kKeys[] = {
    {"TrayAnimation", &GUIOptions::trayAnimation, true}, {"NotifySuccess", &GUIOptions::notifySuccess, true},
    {"NotifyError", &GUIOptions::notifyError, true},     {"NotifyProgress", &GUIOptions::notifyProgress, false},
    {"NotifyDown", &GUIOptions::notifyDown, true},       {"NotifyForceHide", &GUIOptions::notifyForceHide, true},
};

}  // namespace

GUIOptions& loadGUIOptions() {
  Store& s = store();
  if (!s.loaded) {
    ESettings settings(kGroup);
    for (const Key& k : kKeys) s.flags.*k.flag = settings.value(k.name, k.fallback).toBool();
    s.loaded = true;
  }
  return s.flags;
}

void saveGUIOptions() {
  ESettings settings(kGroup);
  for (const Key& k : kKeys) settings.setValue(k.name, store().flags.*k.flag);
}

// Drops just the mark: references handed out earlier stay valid, and the next load overwrites the
// same flags.
void resetGUIOptions() { store().loaded = false; }
