#include "fwproc/action_common.h"

namespace sievedrv_mod {

const char* fwproc_split_options(fwproc_load_ctx* ctx, const char* options, fwproc_option* table, size_t rows,
                                 const char** at) {
  const fwproc_option_sink sink{[](void* c, const char* name, size_t len) {
                                  fwproc_load_log(kFwprocLogWarn, static_cast<fwproc_load_ctx*>(c),
                                                  "unknown option: %.*s\n", int(len), name);
                                },
                                ctx};
  *at = options;
  return fwproc_parse_options(&sink, at, table, rows);
}

}  // namespace sievedrv_mod
