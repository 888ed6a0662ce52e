#pragma once
// What the selector- and header-driven procedures share at load time: the option split with unknown names sent
// as load messages.
#include <cstddef>

#include "fwproc/options.h"
#include "fwproc/procedure.h"

namespace sievedrv_mod {

// Splits `options` into the table; null on success, else the error text with *at set to where it was found.
const char* fwproc_split_options(fwproc_load_ctx* ctx, const char* options, fwproc_option* table, size_t rows,
                                 const char** at);

}  // namespace sievedrv_mod
