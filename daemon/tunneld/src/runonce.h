#pragma once
// Programs queued for the console user: the values of the product's RunOnce key.
#include <string>

// Runs each queued command as the active console user and deletes the values that ran. With no console user
// the queue stays; a value that is no text or no valid command line is logged and left.
void runonce_launch();

// SOFTWARE\<vendor short name>\<product name>\RunOnce
std::string runonce_key();
// The utmp file: the system's, or the one of a private root.
std::string console_utmp_path();
