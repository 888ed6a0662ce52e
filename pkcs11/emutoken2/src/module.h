// The module state that the entry-point files share.
#pragma once

#include <softtoken/log_writer.h>

namespace emutoken2 {

// True between a successful C_Initialize (or C_InitializeUser) and C_Finalize.
bool initialised();
softtoken::LogWriter& log();

}  // namespace emutoken2
