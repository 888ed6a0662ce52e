// extprov: the user plug-in over the outside CSP (the Crypt* layer of vuzaro/extcsp). provset loads it by path and
// calls the eleven exports below; its algorithm records carry the operations whose argument forms follow.
#pragma once

#include <cstdint>

#include <extprov/export.h>
#include <provset/provset.h>
#include <zp/zp_record.h>

extern "C" {

// An element of a transform's buffer list: element 0 the message, element 1 the ICV or tag.
struct ZPBuffer {
  uint64_t Address;
  uint32_t Length;
  uint32_t Unused;
};
static_assert(sizeof(ZPBuffer) == 16);

// What the state of a kernel-level instance points to after its open: the kernel key blob and its allocated size
// (the salt length + 128). Its first 8 bytes are the twin's ZP_Alg_K2K_Open address; the rest is the request that
// entry takes: u16 kernel index - 1, u32 cache entry, u32 open flags, u32 exchange key id, u32 n, the SIMPLEBLOB of
// the key under that exchange key (n bytes), u16 salt length, the salt.
struct ZPKernelKeyBlob {
  uint8_t* Data;
  uint32_t Size;
};

// Slot 0: (provider cache entry from ZP_GetProvider, instance, key arguments, open flags).
typedef int32_t (*ZPUserOpen)(void* provider, ZPAlgInstance* instance, ZPKeyDescriptor* keys, uint32_t flags);
// Slot 1: (instance, parameter, output, in/out length). Parameter 0 exports the key under the cluster exchange key
// (MGM: the salt, then the blob); parameter 1 of HMAC gives a key descriptor (output is a ZPKeyDescriptor).
typedef int32_t (*ZPUserParam)(ZPAlgInstance* instance, uint32_t param, void* out, uint32_t* length);
// Slot 2.
typedef int32_t (*ZPUserClose)(ZPAlgInstance* instance);
// Slots 3 and 4, six words whose meaning is the family's (the packet forms are those of the kernel plug-ins):
// - cipher CTR and MGM: (instance, ZPBuffer* list, count, MAC instance or null, uint32_t* control word, unused);
//   control word bits 16-23 the offset of the encrypted part in element 0, 12-15 the bytes at its end that are not
//   encrypted, 8-11 the ICV length in 32-bit words, 0-7 the caller's thread number;
// - HMAC forward: (instance, data or ZPKeyDescriptor*, length, output bytes or ZPKeyDescriptor*, uint32_t* wanted
//   length, expected value);
// - HMAC backward: (ZPKeyDescriptor* key material or null, instance, unused, ZPKeyDescriptor* output, other, unused);
// - key agreement forward: (instance, peer public key or null, its length, output bytes or ZPKeyDescriptor*,
//   uint32_t* length, random buffer); backward: (instance, ZPKeyDescriptor* key, 0, null, null, null).
typedef int32_t (*ZPUserTransform)(void* a0, void* a1, uint32_t a2, void* a3, void* a4, void* a5);

EXTPROV_API int32_t ZP_InitPlugin(uint32_t unused, ZPLogSink sink, int32_t level);
EXTPROV_API int32_t ZP_FinitPlugin(uint32_t* in_use);
EXTPROV_API int32_t ZP_GetOpenedAlgsCnt(uint32_t* count);
EXTPROV_API int32_t ZP_GetPluginConf(ZPPluginHeader* header, ZPAlgInstance* records, uint32_t* count);
EXTPROV_API int32_t ZP_GetProvider(void** provider);
EXTPROV_API int32_t ZP_ReturnProvider(void* provider);
EXTPROV_API int32_t ZP_InitPluginRNG(const void* seed, uint32_t length);
EXTPROV_API int32_t ZP_CheckPluginRNG(void);
EXTPROV_API int32_t ZP_SetPlgCryptKey(const void* key, uint32_t length);
EXTPROV_API int32_t ZP_InstallPlugin(const ZPPluginRecord* record);
EXTPROV_API int32_t ZP_UninstallPlugin(void);

}  // extern "C"
