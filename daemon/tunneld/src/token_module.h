#pragma once
// The daemon's token module: the token manager's modules of the provider list are loaded at start and unloaded at
// stop, and a burst of device arrivals and removals gives one reload of the token lists.

// Loads the modules of the provider list and takes the device events; always succeeds (a module that fails to
// load is left out by the token manager and reported by it).
void token_module_init();
// Leaves the device events, then unloads every module; each token still listed is reported removed.
void token_module_fini();
