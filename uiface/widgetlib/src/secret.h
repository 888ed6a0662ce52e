// Wiping the password texts that the library's fields and members hold; the helpers are public, for the front ends'
// own password dialogs.
#pragma once

#include <widgetlib/secret.h>
