#pragma once
// The settings file of a fresh installation ("tunneld --write-default-settings").

// Makes the daemon's folders, then writes the store's defaults when there is no settings file. An existing file
// keeps every value it holds: parameters it lacks are added, and a file the store would not read back unchanged
// (unknown or malformed entries, rejected values) is left alone with the reasons on standard error.
// 0 when the file is complete afterwards, 1 otherwise.
int write_default_settings();
