#include "plugin/zpm.h"

#include <wire/bytes.h>
#include <kernel/kapi.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>
#include <unordered_map>

#include "core/drv.h"
#include "core/interfaces.h"
#include "plugin/deflate.h"
#include "plugin/lzs.h"

namespace sievedrv_mod {

namespace {

// Allocation sites of the manager.
constexpr uint32_t kSiteInstance = 701;
constexpr uint32_t kSiteStates = 702;
constexpr uint32_t kSiteTemp = 703;

void zpm_log(const PluginState& ps, int level, const char* format, ...) __attribute__((format(printf, 3, 4)));
void zpm_log(const PluginState& ps, int level, const char* format, ...) {
  if (level > ps.log_level || !ps.core) return;
  va_list args;
  va_start(args, format);
  drv_debug_logv(ps.core->log, LOG_CONT, format, args);
  va_end(args);
}

uint64_t context_of(const zpm_instance* inst) { return reinterpret_cast<uintptr_t>(inst); }
zpm_instance* instance_of(ZPAlgInstance* ctx) { return reinterpret_cast<zpm_instance*>(ctx); }

void wipe(void* p, size_t n) {
  volatile uint8_t* b = static_cast<volatile uint8_t*>(p);
  while (n--) *b++ = 0;
}

void free_instance(zpm_instance* inst) {
  if (inst->states) kapi::pool_free(inst->states);
  wipe(inst, sizeof *inst);
  kapi::pool_free(inst);
}

// NULL: every operation succeeds without touching its arguments.
int32_t null_open(uint64_t, ZPAlgInstance*, const ZPKeyDescriptor*, uint32_t) { return ZP_OK; }
int32_t null_aux(ZPAlgInstance*, void*) { return ZP_ERR_NOT_SUPPORTED; }
int32_t null_close(ZPAlgInstance*) { return ZP_OK; }
int32_t null_transform(ZPAlgInstance*, const void*, uint32_t, void*, uint32_t*, const void*) { return ZP_OK; }

// The compressors.
size_t state_size(uint32_t type) {
  if (type == kAlgLzs) return std::max(sizeof(lzs_compressor), sizeof(lzs_decompressor));
  return sizeof(deflate_state);
}

int32_t builtin_open(uint64_t, ZPAlgInstance* ctx, const ZPKeyDescriptor* params, uint32_t open_flags) {
  if (!ctx) return ZP_ERR_INVALID_HANDLE;
  zpm_instance* inst = instance_of(ctx);
  const bool multicore = (ctx->Alg.Flags & kZpmMulticore) && params && (open_flags & kZpmMulticore);
  if (!multicore) ctx->Alg.Flags &= ~kZpmMulticore;
  const uint32_t count = multicore ? std::clamp<uint32_t>(kapi::active_processors(), 1, 256) : 1;
  const size_t size = state_size(ctx->Alg.Id);
  auto* states = static_cast<uint8_t*>(drv_alloc_tagged(size * count, kSiteStates));
  if (!states) return ZP_ERR_NO_MEMORY;
  std::memset(states, 0, size * count);
  inst->states = states;
  inst->state_count = count;
  inst->state_size = size;
  return ZP_OK;
}

int32_t builtin_close(ZPAlgInstance* ctx) {
  if (!ctx) return ZP_ERR_INVALID_HANDLE;
  zpm_instance* inst = instance_of(ctx);
  if (inst->states) {
    if (ctx->Alg.Id == kAlgDeflate)
      for (uint32_t i = 0; i < inst->state_count; ++i)
        deflate_release(reinterpret_cast<deflate_state*>(inst->states + i * inst->state_size));
    wipe(inst->states, inst->state_size * inst->state_count);
    kapi::pool_free(inst->states);
  }
  inst->states = nullptr;
  inst->state_count = 0;
  return ZP_OK;
}

int32_t builtin_transform(bool compress, ZPAlgInstance* ctx, const void* in_ptr, uint32_t in_len, void* out_ptr,
                          uint32_t* len, const void* cpu_ptr) {
  if (!ctx) return ZP_ERR_INVALID_HANDLE;
  if (!in_ptr || !out_ptr || !len) return ZP_ERR_BAD_PARAMETERS;
  zpm_instance* inst = instance_of(ctx);
  uint32_t index = 0;
  if (ctx->Alg.Flags & kZpmMulticore) index = (cpu_ptr ? *static_cast<const uint32_t*>(cpu_ptr) : 0) & 255;
  if (!inst->states || index >= inst->state_count) return ZP_ERR_BAD_PARAMETERS;
  uint8_t* state = inst->states + index * inst->state_size;
  const auto* in = static_cast<const uint8_t*>(in_ptr);
  auto* out = static_cast<uint8_t*>(out_ptr);
  const uint32_t room = *len;
  // Overlapping buffers (in place) go through a temporary buffer of the room's size.
  const auto in_at = reinterpret_cast<uintptr_t>(in);
  const auto out_at = reinterpret_cast<uintptr_t>(out);
  const bool overlap = out_at < in_at + in_len && in_at < out_at + room;
  uint8_t* target = out;
  if (overlap) {
    target = static_cast<uint8_t*>(drv_alloc_tagged(std::max<uint32_t>(room, 1), kSiteTemp));
    if (!target) return ZP_ERR_NO_MEMORY;
  }
  int32_t st;
  if (ctx->Alg.Id == kAlgLzs) {
    st = compress ? lzs_compress(reinterpret_cast<lzs_compressor*>(state), in, in_len, target, len)
                  : lzs_decompress(reinterpret_cast<lzs_decompressor*>(state), in, in_len, target, len);
  } else {
    st = compress ? deflate_compress(reinterpret_cast<deflate_state*>(state), in, in_len, target, len)
                  : deflate_decompress(reinterpret_cast<deflate_state*>(state), in, in_len, target, len);
  }
  if (overlap) {
    if (st == ZP_OK) std::memcpy(out, target, *len);
    kapi::pool_free(target);
  }
  return st;
}

int32_t builtin_compress(ZPAlgInstance* ctx, const void* a, uint32_t b, void* c, uint32_t* d, const void* e) {
  return builtin_transform(true, ctx, a, b, c, d, e);
}
int32_t builtin_decompress(ZPAlgInstance* ctx, const void* a, uint32_t b, void* c, uint32_t* d, const void* e) {
  return builtin_transform(false, ctx, a, b, c, d, e);
}

// A plug-in's values: each one that is set must be listed by a loaded module, and so must the provider's two
// functions.
bool plugin_values_ok(const ZPKernelAlgOps& ops) {
  const uint64_t values[] = {ops.Open, ops.Param, ops.Close, ops.Forward, ops.Backward, ops.Owner};
  if (ops.Open == 0 || ops.Close == 0) return false;
  for (uint64_t v : values)
    if (v && !zpm_entry_registered(uintptr_t(v))) return false;
  if (ops.Owner) {
    const auto* provider = reinterpret_cast<const ZpmProvider*>(uintptr_t(ops.Owner));
    if (provider->AddRef && !zpm_entry_registered(reinterpret_cast<uintptr_t>(provider->AddRef))) return false;
    if (provider->Release && !zpm_entry_registered(reinterpret_cast<uintptr_t>(provider->Release))) return false;
  }
  return true;
}

}  // namespace

bool zpm_drv_init(PluginState& ps) {
  ps.log_level = 1;
  zpm_log(ps, 3, "zpm_drv_init()\n");
  // The provider core needs no set-up here.
  zpm_log(ps, 3, "zpm_drv_init() successfull\n");
  return true;
}

void zpm_drv_fini(PluginState& ps) { zpm_log(ps, 3, "zpm_drv_fini()\n"); }

int32_t zpm_open(PluginState& ps, const uint8_t* request, size_t supplied, uint32_t stated, uint32_t* flags,
                 uint64_t* context) {
  if (!request || stated < kZpOpenMinRecord || stated > supplied) return ZP_ERR_INTERNAL;
  const uint16_t param_len = wire::load_le16(request + kZpOpenParamLenAt);
  if (kZpOpenMinRecord + size_t(param_len) > stated) return ZP_ERR_INTERNAL;
  const uint32_t open_flags = wire::load_le32(request + kZpOpenFlagsAt);

  auto* inst = static_cast<zpm_instance*>(drv_alloc_tagged(sizeof(zpm_instance), kSiteInstance));
  if (!inst) return ZP_ERR_NO_MEMORY;
  std::memset(inst, 0, sizeof *inst);
  inst->owner = &ps;
  std::memcpy(&inst->base.Alg, request, sizeof(ZPAlgRecord));
  std::memcpy(&inst->base.Ops, request + kZpOpenOpsAt, sizeof(ZPKernelAlgOps));
  inst->base.Alg.Name[sizeof inst->base.Alg.Name - 1] = 0;

  switch (inst->base.Alg.Id) {
    case kAlgNull:
      inst->open = null_open;
      inst->aux = null_aux;
      inst->close = null_close;
      inst->forward = null_transform;
      inst->backward = null_transform;
      inst->base.Alg.Flags |= kZpmMulticore;  // stateless
      break;
    case kAlgDeflate:
    case kAlgLzs:
      inst->open = builtin_open;
      inst->aux = null_aux;
      inst->close = builtin_close;
      inst->forward = builtin_compress;
      inst->backward = builtin_decompress;
      inst->base.Alg.Flags |= kZpmMulticore;
      break;
    default: {
      const ZPKernelAlgOps& ops = inst->base.Ops;
      if (!plugin_values_ok(ops)) {
        zpm_log(ps, 0, "ZP_K2U_Open: Algorithm %s: an entry lies outside the loaded modules\n", inst->base.Alg.Name);
        free_instance(inst);
        return ZP_ERR_BAD_PARAMETERS;
      }
      inst->open = reinterpret_cast<ZpmOpenFn>(uintptr_t(ops.Open));
      inst->aux = reinterpret_cast<ZpmAuxFn>(uintptr_t(ops.Param));
      inst->close = reinterpret_cast<ZpmCloseFn>(uintptr_t(ops.Close));
      inst->forward = reinterpret_cast<ZpmTransformFn>(uintptr_t(ops.Forward));
      inst->backward = reinterpret_cast<ZpmTransformFn>(uintptr_t(ops.Backward));
      inst->provider = reinterpret_cast<ZpmProvider*>(uintptr_t(ops.Owner));
    }
  }

  ZPKeyDescriptor desc{};
  const ZPKeyDescriptor* params = nullptr;
  if (param_len) {
    desc.Type = ZPA_DATA;
    desc.Value = reinterpret_cast<uintptr_t>(request + kZpOpenMinRecord);
    desc.Length = param_len;
    params = &desc;
    if (!(inst->base.Alg.Flags & kZpmMulticore) && (open_flags & kZpmMulticore)) {
      zpm_log(ps, 0, "ZP_K2U_Open: Algorithm %s don't support multicore\n", inst->base.Alg.Name);
      free_instance(inst);
      return ZP_ERR_NOT_SUPPORTED;
    }
    inst->base.Alg.Flags = (inst->base.Alg.Flags & ~kZpmMulticore) | (open_flags & kZpmMulticore);
  }

  const int32_t st = inst->open(0, &inst->base, params, open_flags);
  if (st != ZP_OK) {
    zpm_log(ps, 3, "ZP_K2U_Open: Open failed, status %d\n", st);
    free_instance(inst);
    return st;
  }
  if (inst->provider) {
    __atomic_add_fetch(&inst->provider->Refs, 1, __ATOMIC_SEQ_CST);
    if (inst->provider->AddRef) inst->provider->AddRef(inst->provider);
    inst->provider_raised = true;
  }
  {
    std::lock_guard<std::mutex> lock(ps.live_mu);
    try {
      ps.live.emplace(context_of(inst), false);
    } catch (...) {
      // Without its place among the live instances nobody could close it: undo the open.
      inst->close(&inst->base);
      if (inst->provider_raised) {
        __atomic_sub_fetch(&inst->provider->Refs, 1, __ATOMIC_SEQ_CST);
        if (inst->provider->Release) inst->provider->Release(inst->provider);
      }
      free_instance(inst);
      return ZP_ERR_NO_MEMORY;
    }
  }
  *flags = inst->base.Alg.Flags;
  *context = context_of(inst);
  return ZP_OK;
}

namespace {

int32_t close_instance(zpm_instance* inst) {
  const int32_t st = inst->close(&inst->base);
  // The reference goes back exactly when the open took one.
  if (inst->provider_raised) {
    __atomic_sub_fetch(&inst->provider->Refs, 1, __ATOMIC_SEQ_CST);
    if (inst->provider->Release) inst->provider->Release(inst->provider);
  }
  free_instance(inst);
  return st;
}

// Removes the context from the live instances when it is there and owned as asked.
bool unlink_live(PluginState& ps, uint64_t context, bool owned) {
  std::lock_guard<std::mutex> lock(ps.live_mu);
  auto it = ps.live.find(context);
  if (it == ps.live.end() || it->second != owned) return false;
  ps.live.erase(it);
  return true;
}

}  // namespace

int32_t zpm_close(PluginState& ps, uint64_t context) {
  if (context == 0) {
    zpm_log(ps, 0, "ZP_Close: bad input params (null handle).\n");
    return ZP_ERR_INVALID_HANDLE;
  }
  if (!unlink_live(ps, context, false)) {
    zpm_log(ps, 0, "ZP_Close: no such instance.\n");
    return ZP_ERR_INVALID_HANDLE;
  }
  return close_instance(reinterpret_cast<zpm_instance*>(uintptr_t(context)));
}

zpm_instance* zpm_take(PluginState& ps, uint64_t context) {
  std::lock_guard<std::mutex> lock(ps.live_mu);
  auto it = ps.live.find(context);
  if (it == ps.live.end() || it->second) return nullptr;
  it->second = true;
  return reinterpret_cast<zpm_instance*>(uintptr_t(context));
}

void zpm_give_back(zpm_instance* inst) {
  PluginState& ps = *inst->owner;
  std::lock_guard<std::mutex> lock(ps.live_mu);
  auto it = ps.live.find(context_of(inst));
  if (it != ps.live.end()) it->second = false;
}

int32_t zpm_close_taken(zpm_instance* inst) {
  if (!inst || !unlink_live(*inst->owner, context_of(inst), true)) return ZP_ERR_INVALID_HANDLE;
  return close_instance(inst);
}

size_t zpm_live_instances(PluginState& ps) {
  std::lock_guard<std::mutex> lock(ps.live_mu);
  return ps.live.size();
}

int32_t zpm_forward(zpm_instance* inst, const void* a, uint32_t b, void* c, uint32_t* d, const void* e) {
  if (!inst) return ZP_ERR_INVALID_HANDLE;
  if (!inst->forward) return ZP_ERR_NOT_SUPPORTED;
  return inst->forward(&inst->base, a, b, c, d, e);
}

int32_t zpm_backward(zpm_instance* inst, const void* a, uint32_t b, void* c, uint32_t* d, const void* e) {
  if (!inst) return ZP_ERR_INVALID_HANDLE;
  if (!inst->backward) return ZP_ERR_NOT_SUPPORTED;
  return inst->backward(&inst->base, a, b, c, d, e);
}

int32_t zpm_key_open(PluginState& ps, uint64_t entry, const uint8_t* key_block, uint32_t length, const uint8_t* end,
                     uint64_t* context) {
  *context = 0;
  if (!entry || !zpm_entry_registered(uintptr_t(entry))) return ZP_ERR_BAD_PARAMETERS;
  uint64_t ctx = 0;
  const int32_t st = reinterpret_cast<ZpmKeyOpenFn>(uintptr_t(entry))(key_block, length, &ctx, end);
  if (st != ZP_OK) return st;
  {
    std::lock_guard<std::mutex> lock(ps.live_mu);
    auto it = ps.live.find(ctx);
    if (it == ps.live.end() || it->second) return ZP_ERR_INVALID_HANDLE;
  }
  *context = ctx;
  return ZP_OK;
}

kapi::NTSTATUS zpm_ioctl(PluginState& ps, uint32_t code, uint8_t* buf, uint32_t in_len, uint32_t out_len,
                         uint32_t* info) {
  *info = 0;
  if (in_len < 8) return kapi::STATUS_UNSUCCESSFUL;
  int32_t st;
  uint32_t reply_len = 4;
  if (out_len < kZpIoctlMinOutput) {
    st = ZP_ERR_INTERNAL;
  } else if (code == kIoctlZpOpen) {
    uint32_t flags = 0;
    uint64_t context = 0;
    st = zpm_open(ps, buf + 8, in_len - 8, wire::load_le32(buf), &flags, &context);
    // The request carried key material.
    wipe(buf + 8, in_len - 8);
    if (st == ZP_OK) {
      wire::store_le32(buf + 8, flags);
      wire::store_le64(buf + 12, context);
      reply_len = 16;
    }
  } else if (code == kIoctlZpClose) {
    st = in_len < 16 ? ZP_ERR_BAD_PARAMETERS : zpm_close(ps, wire::load_le64(buf + 8));
  } else {
    return kapi::STATUS_NOT_IMPLEMENTED;
  }
  wire::store_le32(buf, reply_len);
  wire::store_le32(buf + 4, uint32_t(st));
  if (st != ZP_OK) return kapi::STATUS_UNSUCCESSFUL;
  *info = reply_len + 4;
  return kapi::STATUS_SUCCESS;
}

}  // namespace sievedrv_mod
