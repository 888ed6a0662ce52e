// Loading a filter's procedure items into attached procedures, their static argument blocks and load reports.
#include <cstdio>
#include <cstring>
#include <string>

#include "core/drv.h"
#include "core/interfaces.h"
#include "filter/filt_db.h"
#include "fwproc/fwproc.h"

namespace sievedrv_mod {

namespace {

// Every block of the firewall procedures carries this site's tag.
constexpr uint32_t kFwprocSite = 168;
// A load message's text is cut to this many characters.
constexpr size_t kLoadMessageMax = 1999;

// Compares names exactly, case included, and takes the first match in list order, so a class in an
// earlier list hides one of the same name in a later list. Empty slots are skipped.
const fwproc_class* find_class(const FilterState& fs, const char* name) {
  for (uint32_t l = 0; l < fs.proc_list_count; ++l) {
    const fwproc_list* list = fs.proc_lists[l];
    for (uint32_t i = 0; i < list->count; ++i) {
      const fwproc_class* c = list->classes[i];
      if (c && std::strcmp(c->name, name) == 0) return c;
    }
  }
  return nullptr;
}

// The kernel log level lets the loader's own reports through when it is not 0.
bool loader_reports(FilterState& fs) { return (drv_log_level(fs.core->log) & 0x7F) != 0; }

}  // namespace

fwproc_block* fwproc_load(FilterState& fs, const char* filter_name, uint32_t filter_name_len, const char* proc_name,
                          const char* options, RangeSelector* out_sel, RangeSelector* in_sel) {
  // The filter name comes with a length and is not relied on to end in a NUL; the copy supplies
  // one for the log fields.
  const std::string fname(filter_name, filter_name_len);
  const fwproc_class* c = find_class(fs, proc_name);
  if (!c) {
    if (loader_reports(fs)) {
      const char* fields[] = {fname.c_str(), proc_name};
      const uint32_t lengths[] = {uint32_t(fname.size()), uint32_t(std::strlen(proc_name))};
      fw_log_send(fs, kFwLogNotFound, fields, lengths, 2);
    }
    return nullptr;
  }
  // Lives on this stack frame, so a create function must not keep the pointer after it returns.
  fwproc_load_ctx ctx{c, filter_name, filter_name_len, &fs};
  fwproc_instance* inst = c->create(&ctx, options, out_sel, in_sel);
  if (inst) return fwproc_block_of(inst);
  if (loader_reports(fs)) {
    const char* fields[] = {fname.c_str(), proc_name, options};
    const uint32_t lengths[] = {uint32_t(fname.size()), uint32_t(std::strlen(proc_name)),
                                uint32_t(std::strlen(options))};
    // Follows whatever the create function has already reported through fwproc_load_log, which
    // does not check loader_reports; one failed load can thus send two messages.
    fw_log_send(fs, kFwLogLoadFailed, fields, lengths, 3);
  }
  return nullptr;
}

// Header and argument share one allocation, and the caller gets the address of the argument,
// zeroed, with one reference already counted.
void* fwproc_alloc_static_arg(fwproc_load_ctx* ctx, uint32_t size) {
  void* mem = drv_alloc_tagged(sizeof(fwproc_block) + size_t(size), kFwprocSite);
  if (!mem) {
    fwproc_load_log(kFwprocLogError, ctx, "failed to allocate firewall procedure static argument of %u bytes", size);
    return nullptr;
  }
  auto* b = new (mem) fwproc_block{};
  b->refs.store(1, std::memory_order_relaxed);
  std::memset(b->instance(), 0, size);
  return b->instance();
}

// Expects the pointer given out at allocation, as it steps back from it to the header. It neither
// looks at the reference count nor runs the argument's own destructor; an argument that needs one
// must be destroyed first.
void fwproc_free_arg(void* instance) {
  fwproc_block* b = fwproc_block_of(instance);
  b->~fwproc_block();
  kapi::pool_free(b);
}

// The level is ignored, so every message is sent. An overlong text is cut by vsnprintf, which
// still ends it with a NUL, so strlen below stays within the buffer.
void fwproc_load_log(uint32_t, fwproc_load_ctx* ctx, const char* format, ...) {
  char text[kLoadMessageMax + 1];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof(text), format, args);
  va_end(args);
  FilterState& fs = *ctx->filters;
  const std::string fname(ctx->filter_name, ctx->filter_name_len);
  const char* fields[] = {fname.c_str(), ctx->cls->name, text};
  const uint32_t lengths[] = {uint32_t(fname.size()), uint32_t(std::strlen(ctx->cls->name)),
                              uint32_t(std::strlen(text))};
  fw_log_send(fs, kFwLogLoadMsg, fields, lengths, 3);
}

}  // namespace sievedrv_mod
