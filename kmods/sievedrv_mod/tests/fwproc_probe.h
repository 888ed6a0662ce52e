#pragma once
// A firewall procedure class of the tests' own, "probe", in a list "test": each run notes its tag, may ask for a
// dynamic filter with a copy of itself, may set the lifetime, and returns the verdict its options give.
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "fwproc/procedure.h"

namespace sievedrv_mod::test {

namespace sm = sievedrv_mod;

// --- the probe class ---
// Options: tag=<char> v=<verdict, hex> lead=1 slot=<n> attach=1 life=<seconds> wide=1 narrow=1 bad=1.
struct Probe : sm::fwproc_instance {
  char tag;
  uint32_t verdict;
  int slot;  // -1: no request
  bool attach;
  bool dynamic;  // a per-connection copy: runs without asking again
  uint32_t life;
  bool wide;
};

inline std::mutex g_mu;
inline std::string g_order;
inline std::vector<uint32_t> g_lifetimes;  // what fwproc_get_lifetime read after a set

inline void probe_release(void* inst) { sm::fwproc_free_arg(inst); }

inline uint32_t probe_run(void* inst, sm::fwproc_ctx* ctx, sm::fwproc_block* const*) {
  auto* p = static_cast<Probe*>(inst);
  {
    std::lock_guard lock(g_mu);
    g_order.push_back(p->dynamic ? char(p->tag + ('a' - 'A')) : p->tag);
  }
  if (p->slot >= 0 && !p->dynamic) {
    sm::fwproc_replace_entry* e = nullptr;
    auto* copy = static_cast<Probe*>(sm::fwproc_alloc_dynamic_arg(ctx, sizeof(Probe), &e));
    if (!copy) return sm::FWPROC_ERROR;
    *copy = *p;
    copy->dynamic = true;
    sm::fwproc_request_dynfilter(ctx, e, uint32_t(p->slot), p->attach);
    // A range on the remote side: every remote port of the protocol.
    if (p->wide) {
      auto& r = ctx->room[p->slot];
      r.out_view[1].lo_port = (17u << 24);
      r.out_view[1].hi_port = (17u << 24) | 0xFFFF;
    }
  }
  if (p->life) {
    sm::fwproc_set_lifetime(ctx, p->life);
    std::lock_guard lock(g_mu);
    g_lifetimes.push_back(sm::fwproc_get_lifetime(ctx));
  }
  return p->verdict;
}

inline constexpr sm::fwproc_entry kProbe = {probe_run, probe_release, nullptr, "probe", 0};
inline constexpr sm::fwproc_entry kProbeLeader = {probe_run, probe_release, nullptr, "probe:lead", sm::kFwprocLeader};

inline const char* option(const char* text, const char* name) {
  const char* at = std::strstr(text, name);
  return at ? at + std::strlen(name) : nullptr;
}

inline sm::fwproc_instance* probe_create(sm::fwproc_load_ctx* ctx, const char* options, sm::RangeSelector*,
                                         sm::RangeSelector* in_sel) {
  // Translated packets come back to port 53 only: the incoming selector narrows.
  if (option(options, "narrow=1")) {
    for (size_t i = in_sel->local_count; i < in_sel->ranges.size(); ++i)
      in_sel->ranges[i].lo_port = in_sel->ranges[i].hi_port = (in_sel->ranges[i].lo_port & 0xFF000000u) | 53;
  }
  if (option(options, "bad=")) {
    sm::fwproc_load_log(3, ctx, "bad params (%s): %s", "no such thing", options);
    return nullptr;
  }
  auto* p = static_cast<Probe*>(sm::fwproc_alloc_static_arg(ctx, sizeof(Probe)));
  if (!p) return nullptr;
  const char* v;
  p->entry = option(options, "lead=1") ? &kProbeLeader : &kProbe;
  p->tag = (v = option(options, "tag=")) ? *v : '?';
  p->verdict = (v = option(options, "v=")) ? uint32_t(std::strtoul(v, nullptr, 16)) : sm::FWPROC_NEXT;
  p->slot = (v = option(options, "slot=")) ? int(*v - '0') : -1;
  p->attach = option(options, "attach=1") != nullptr;
  p->life = (v = option(options, "life=")) ? uint32_t(std::strtoul(v, nullptr, 10)) : 0;
  p->wide = option(options, "wide=1") != nullptr;
  return p;
}

inline constexpr sm::fwproc_class kProbeClass = {
    "probe", "a test procedure\nsecond help line", probe_create, nullptr, nullptr, nullptr};
inline constexpr sm::fwproc_class kLongName = {
    "a_class_with_a_long_name", "help", probe_create, nullptr, nullptr, nullptr};
inline const sm::fwproc_class* const kTestClasses[] = {&kProbeClass, nullptr, &kLongName};
inline constexpr sm::fwproc_list kTestList = {"test", 3, kTestClasses};

}  // namespace sievedrv_mod::test
