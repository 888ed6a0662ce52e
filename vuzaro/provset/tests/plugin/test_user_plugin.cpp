// A user plug-in for the configuration library's tests: the eleven exports over two algorithms, counting its
// open instances in the u32 after its header, as the library expects of every user plug-in.
#include <atomic>
#include <cstring>

#include <provset/provset.h>

namespace {

// The count must directly follow the header. The plug-in itself only reads it: the library raises
// and lowers it through the Owner address that fill_alg puts into each record.
struct ControlBlock {
  ZPPluginHeader header;
  uint32_t open_count;  // byte 536
};
ControlBlock g_block;
int g_started = 0;
int g_installed = 0;
int g_providers = 0;
bool g_seeded = false;
int g_dummy_provider = 0;

void fill_header(ZPPluginHeader* h) {
  std::memset(h, 0, sizeof *h);
  std::strcpy(h->Name, "testplug");
  h->VersionMajor = 3;
  h->VersionMinor = 7;
  // The date fills its eight bytes without a terminator, hence memcpy and not strcpy.
  std::memcpy(h->Date, "20240131", 8);
  std::strcpy(h->Company, "Test maker");
  h->Flags = ZP_PLG_USER | ZP_PLG_ENABLE | ZP_PLG_NOT_LOADED;
  h->AlgCount = 2;
}

void fill_alg(ZPAlgInstance& r, uint32_t id, uint32_t type, uint32_t mode, const char* name) {
  std::memset(&r, 0, sizeof r);
  r.Alg.Id = id;
  r.Alg.Type = type;
  r.Alg.Mode = mode;
  r.Alg.KeySize1 = 32;
  std::strcpy(r.Alg.Name, name);
  r.Alg.Flags = ZP_ALG_USER | ZP_ALG_ACTIVE;
  r.Ops.Open = 0x1111;
  // Ties the algorithm to this plug-in's block, so that opening an instance is counted in
  // open_count.
  r.Ops.Owner = reinterpret_cast<uint64_t>(&g_block);
}

}  // namespace

extern "C" {

// Meant to be called twice: with null records it gives the count, then with room for at least two
// it fills them. The header is filled in both cases, and also when the room is too small.
__attribute__((visibility("default"))) int32_t ZP_GetPluginConf(ZPPluginHeader* header, ZPAlgInstance* records,
                                                                uint32_t* count) {
  if (!header || !count) return ZP_ERR_BAD_PARAMETERS;
  fill_header(header);
  if (!records) {
    *count = 2;
    return ZP_OK;
  }
  if (*count < 2) return ZP_ERR_BUFFER_TOO_SMALL;
  fill_alg(records[0], 306, 64, 7, "TEST HMAC");
  fill_alg(records[1], 833, 65, 6, "TEST MGM");
  *count = 2;
  return ZP_OK;
}

// A second start without a ZP_FinitPlugin between is refused. Only the header of the block is
// rewritten; open_count is left as it is.
__attribute__((visibility("default"))) int32_t ZP_InitPlugin(uint32_t, ZPLogSink, int32_t) {
  if (g_started) return ZP_ERR_ALREADY_EXISTS;
  g_started = 1;
  fill_header(&g_block.header);
  return ZP_OK;
}

// The count is handed out before the refusal, so the caller learns how many instances are open.
// After a refusal the plug-in stays started and the call can be repeated.
__attribute__((visibility("default"))) int32_t ZP_FinitPlugin(uint32_t* in_use) {
  // The field is a plain u32 shared with the library, so it is read through an atomic_ref.
  uint32_t n = std::atomic_ref<uint32_t>(g_block.open_count).load();
  if (in_use) *in_use = n;
  if (n) return ZP_ERR_CANT_DELETE;
  g_started = 0;
  return ZP_OK;
}

__attribute__((visibility("default"))) int32_t ZP_GetOpenedAlgsCnt(uint32_t* count) {
  if (!count) return ZP_ERR_BAD_PARAMETERS;
  *count = std::atomic_ref<uint32_t>(g_block.open_count).load();
  return ZP_OK;
}

__attribute__((visibility("default"))) int32_t ZP_InstallPlugin(const ZPPluginRecord*) {
  ++g_installed;
  return ZP_OK;
}

__attribute__((visibility("default"))) int32_t ZP_UninstallPlugin(void) {
  --g_installed;
  return ZP_OK;
}

__attribute__((visibility("default"))) int32_t ZP_SetPlgCryptKey(const void* key, uint32_t length) {
  return key && length ? ZP_OK : ZP_ERR_BAD_PARAMETERS;
}

// Only the presence and length of the seed matter here, 32 bytes being the least. The flag is not
// cleared by ZP_FinitPlugin.
__attribute__((visibility("default"))) int32_t ZP_InitPluginRNG(const void* seed, uint32_t length) {
  if (!seed || length < 32) return ZP_ERR_BAD_PARAMETERS;
  g_seeded = true;
  return ZP_OK;
}

__attribute__((visibility("default"))) int32_t ZP_CheckPluginRNG(void) {
  return g_seeded ? ZP_OK : ZP_ERR_NOT_INITIALIZED;
}

// All callers get the same dummy object, so g_providers alone tells whether each one handed out
// has come back.
__attribute__((visibility("default"))) int32_t ZP_GetProvider(void** provider) {
  ++g_providers;
  *provider = &g_dummy_provider;
  return ZP_OK;
}

__attribute__((visibility("default"))) int32_t ZP_ReturnProvider(void* provider) {
  if (provider == &g_dummy_provider) --g_providers;
  return ZP_OK;
}

// For the tests: providers handed out and not returned.
__attribute__((visibility("default"))) int test_plugin_providers(void) { return g_providers; }

}  // extern "C"
