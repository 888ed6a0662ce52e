// The catalogue of procedure classes: its two lists, their start and stop, and the fwrun call that lists them.
#include <kdev/frame.h>

#include <algorithm>
#include <cstring>
#include <iterator>

#include "core/interfaces.h"
#include "filter/filt_db.h"
#include "fwproc/classes.h"
#include "fwproc/fwproc.h"
#include "fwproc/napt_tables.h"

namespace sievedrv_mod {

namespace {

// The order counts: classes start in it, stop in reverse, and the list call numbers them by it.
const fwproc_class* const kMainClasses[] = {
    &fwc_log_packet, &fwc_sel_action, &fwc_range_action, &fwc_iph_action, &fwc_tcph_action, &fwc_basic_nat,
    &fwc_basic_natr, &fwc_basic_napt, &fwc_tos_modify,   &fwc_loopback,   &fwc_loopback_in, &fwc_ipopt_sec,
};
const fwproc_class* const kLegacyClasses[] = {
    &fwc_generic_ip, &fwc_ip,  &fwc_generic_udp, &fwc_udp,          &fwc_generic_tcp, &fwc_tcp,       &fwc_generic_ftp,
    &fwc_ftp,        &fwc_nat, &fwc_napt,        &fwc_nat_redirect, &fwc_icmp,        &fwc_icmp_echo, &fwc_sip,
};
constexpr fwproc_list kMain = {"main", uint32_t(std::size(kMainClasses)), kMainClasses};
constexpr fwproc_list kLegacy = {"legacy", uint32_t(std::size(kLegacyClasses)), kLegacyClasses};

constexpr WrapMethod kFwrunMethods[] = {
    {"list_fw_procs_wrapper", 0, list_fw_procs_wrapper},
};
constexpr WrapInterface kFwrun = {"fwrun", uint32_t(std::size(kFwrunMethods)), kFwrunMethods};

// Starts the classes of a list in table order; on a failure stops those started, in reverse order.
bool start_classes(const fwproc_list& list) {
  const uint32_t n = fwproc_list_size(&list);
  for (uint32_t i = 0; i < n; ++i) {
    const fwproc_class* c = fwproc_list_class(&list, i);
    // A class without an init function counts as started.
    if (!c->init || c->init()) continue;
    // i is the class that failed, and the decrement skips it: if class 3 fails, classes 2, 1 and 0
    // are stopped, but 3 is not.
    while (i-- > 0) {
      const fwproc_class* d = fwproc_list_class(&list, i);
      if (d->fini) d->fini();
    }
    return false;
  }
  return true;
}

void stop_classes(const fwproc_list& list) {
  // The decrement sits in the condition so that the unsigned index ends cleanly after 0; an empty
  // list runs no step.
  for (uint32_t i = fwproc_list_size(&list); i-- > 0;) {
    const fwproc_class* c = fwproc_list_class(&list, i);
    if (c->fini) c->fini();
  }
}

}  // namespace

// Counts the filled slots only, so the result can be smaller than list->count.
uint32_t fwproc_list_size(const fwproc_list* list) {
  uint32_t n = 0;
  for (uint32_t i = 0; i < list->count; ++i) n += list->classes[i] ? 1 : 0;
  return n;
}

// n numbers the filled slots, skipping null ones: in {A, null, B}, 1 gives B. Past the end the
// result is null.
const fwproc_class* fwproc_list_class(const fwproc_list* list, uint32_t n) {
  for (uint32_t i = 0; i < list->count; ++i) {
    if (!list->classes[i]) continue;
    if (n-- == 0) return list->classes[i];
  }
  return nullptr;
}

const fwproc_list& fwproc_main_list() { return kMain; }
const fwproc_list& fwproc_legacy_list() { return kLegacy; }

// Puts the list at the head, so the one registered last has number 0. Returns false when the table
// is full.
bool fwproc_register_list(FilterState& fs, const fwproc_list* list) {
  if (fs.proc_list_count >= kMaxProcLists) return false;
  // The ranges overlap and move up by one, so the copy has to run from the end.
  std::copy_backward(fs.proc_lists, fs.proc_lists + fs.proc_list_count, fs.proc_lists + fs.proc_list_count + 1);
  fs.proc_lists[0] = list;
  ++fs.proc_list_count;
  return true;
}

bool fwproc_module_init(WrapState& ws, FilterState& fs) { return fwproc_start(ws, fs, kMain, kLegacy); }

// The classes stop before the binding tables they may use are released.
void fwproc_module_fini(FilterState& fs) {
  fwproc_stop(kMain, kLegacy);
  napt_tables_fini(fs);
}

bool fwproc_start(WrapState& ws, FilterState& fs, const fwproc_list& main, const fwproc_list& legacy) {
#ifndef SIEVEDRV_BUILD_21575
  wrap_register_caller(ws, &fs.core->callers.fw_log);
#endif
  if (!wrap_register_interface(ws, &kFwrun, &fs)) return false;
  if (!napt_tables_init(fs)) return false;
  if (!start_classes(main)) return false;
  if (!start_classes(legacy)) {
    stop_classes(main);
    return false;
  }
  // A new start sets up the chain anew: legacy first, so that main heads it.
  fs.proc_list_count = 0;
  // After both calls main is list 0 and legacy is list 1.
  fwproc_register_list(fs, &legacy);
  fwproc_register_list(fs, &main);
  fs.proc_loader = fwproc_load;
  fs.loopback_orig = loopback_orig_info;
  return true;
}

void fwproc_stop(const fwproc_list& main, const fwproc_list& legacy) {
  stop_classes(legacy);
  stop_classes(main);
}

// Answers in the buffer that holds the request. Capacity is read at offset 8, list number at 12
// and entry at 16; the reply has its length at 0 and text from 4. Entry 0 asks for the name of the
// list, entry n for class n - 1. Returns 0 on a bad request.
int list_fw_procs_wrapper(void* ctx, WrapChannel*, uint8_t* buf, uint32_t, uint64_t total) {
  FilterState& fs = *static_cast<FilterState*>(ctx);
  if (total < 20 || wrap_payload_length(buf) != 8) return 0;
  const uint32_t list_no = kdev::get_u32(buf + 12);
  const uint32_t entry = kdev::get_u32(buf + 16);
  if (fs.proc_list_count == 0 || list_no >= fs.proc_list_count) return 0;
  const fwproc_list* list = fs.proc_lists[list_no];
  // Equality is allowed because entry numbers of classes start at 1. The reply overwrites the
  // request fields, so they are all read before any text is written.
  if (entry > fwproc_list_size(list)) return 0;
  // The text with its NUL takes at most capacity + 8 bytes, and never more than the buffer holds.
  const uint64_t limit = std::min<uint64_t>(uint64_t(kdev::get_u32(buf + 8)) + 8, total - 4);
  if (limit == 0) return 0;
  char* out = reinterpret_cast<char*>(buf + 4);
  uint64_t n = 0;
  auto put = [&](const char* text, uint64_t len) {
    std::memmove(out + n, text, len);
    n += len;
  };
  if (entry == 0) {
    put(list->name, std::min<uint64_t>(std::strlen(list->name), limit - 1));
  } else {
    const fwproc_class* c = fwproc_list_class(list, entry - 1);
    const uint64_t a = std::strlen(c->name);
    const uint64_t b = c->help ? std::strlen(c->help) : 0;
    // Name, newline and NUL need a + 2 bytes; with less room the name goes out alone, cut if
    // necessary.
    if (a + 2 < limit) {
      put(c->name, a);
      put("\n", 1);
      // Help is cut to what remains. With a = 9 and limit = 20, at most 9 bytes of it fit: 9 + 1 +
      // 9 and the NUL make 20.
      put(c->help ? c->help : "", a + 1 + b < limit ? b : limit - a - 2);
    } else {
      put(c->name, std::min(a, limit - 1));
    }
  }
  out[n] = '\0';
  // The reported length includes the NUL.
  kdev::put_u32(buf, uint32_t(n + 1));
  return 1;
}

}  // namespace sievedrv_mod
