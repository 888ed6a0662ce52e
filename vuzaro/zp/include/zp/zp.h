// zp: the crypto-provider core. Opaque 64-bit handles for providers, key-exchange contexts, key objects,
// key material and keyed contexts; every call answers a ZPStatus (1 success).
//
// Objects:
// - provider: one per key-exchange method or per family of keyed contexts; closed with
//   zp_vpn_app_close_provider;
// - key-exchange context: a local key pair of one method, its public value and the derivation of the
//   shared secret (a key object);
// - key object: raw key bytes with an algorithm; it is also a PRF object: bytes and other keys mixed into
//   it form the input of the next PRF output (zp_vpn_app_prf_derive_key);
// - key material: a byte stream from which keyed contexts take their keys (and salts) in turn;
// - keyed context: a MAC or PRF (ZP_Transform) or a cipher (zp_vpn_app_encrypt / zp_vpn_app_decrypt).
//
// A handle is used by one thread at a time; calls on different handles may run on any threads at once.
// Handles are checked: a stale, closed or forged value answers ZP_ERR_INVALID_HANDLE.
#pragma once

#include <cstdint>
#include <zp/export.h>

#include <zp/zp_record.h>

using ZPHandle = uint64_t;

// Log callback: (prefix or null, the value given to ZP_Init, level 0 to 3, text).
using ZPLogCallback = void (*)(const char* prefix, uint32_t value, uint32_t level, const char* text);

// Starts the core: seeds the generator and runs the self-tests. 1 on success. A second call while
// started answers 1 and only replaces the callback.
ZP_API int32_t ZP_Init(const char* name, uint32_t value, ZPLogCallback log);
// Ends the core: closes every open handle.
ZP_API void ZP_Finit();
// 1 while started.
ZP_API int32_t ZP_IsStarted();

// Random bytes from the core's generator (the cipherkit provider's). 1 on success.
ZP_API int32_t ZP_getRandomValue(void* buffer, uint32_t length);

// Feeds data into a keyed MAC or PRF context; with out set, writes the output (out_length in: room,
// out: written; a short room answers ZP_ERR_BUFFER_TOO_SMALL with the needed length) and restarts the
// context for the next message under the same key.
ZP_API int32_t ZP_Transform(ZPHandle context, const void* data, uint32_t length, void* out, uint32_t* out_length,
                            uint32_t flags);

// Usage classes carried in ZPAlgRecord::Type by the callers.
enum ZPUsage : uint32_t {
  ZP_USE_CIPHER = 1,
  ZP_USE_COMPRESSION = 2,
  ZP_USE_HASH = 3,
  ZP_USE_KEYEXCHANGE = 4,
  ZP_USE_PRF = 5,
  ZP_USE_MAC = 64,
  ZP_USE_AEAD = 65,
};

// Flags of zp_vpn_app_open_dh: the role in the exchange.
enum : uint32_t { ZP_DH_INITIATOR = 0x1000000, ZP_DH_RESPONDER = 0x2000000 };

// Parameters of zp_vpn_app_set_dh_param.
enum ZPDhParam : uint32_t {
  ZP_DH_PARAM_PRIVATE = 1,  // the private value: big-endian (MODP, ECP), little-endian (GOST), raw (X25519, X448)
  ZP_DH_PARAM_UKM = 2,      // GOST methods: the user keying material, bytes as RFC 7836 prints them
  ZP_DH_PARAM_CURVE = 3,    // GOST methods: 4-byte curve index of cipherkit's built-in contexts
};

ZP_API int32_t zp_vpn_app_open_provider(const ZPAlgRecord* alg, uint32_t count, ZPHandle* out, uint32_t flags);
ZP_API int32_t zp_vpn_app_close_provider(ZPHandle provider);

ZP_API int32_t zp_vpn_app_open_dh(ZPHandle provider, const ZPAlgRecord* alg, ZPHandle* out, uint32_t flags);
ZP_API int32_t zp_vpn_app_generate_dh(ZPHandle context);
ZP_API int32_t zp_vpn_app_set_dh_param(ZPHandle context, uint32_t param, const void* data, uint32_t length);
// buffer null: only the length.
ZP_API int32_t zp_vpn_app_get_public_dh(ZPHandle context, void* buffer, uint32_t* length);
ZP_API int32_t zp_vpn_app_derive_dh(ZPHandle context, const void* peer, uint32_t length, ZPHandle* out_key);

ZP_API int32_t zp_vpn_app_open_str(ZPHandle provider, const ZPAlgRecord* alg, const void* bytes, uint32_t length,
                                   uint32_t flags, ZPHandle* out);
ZP_API int32_t zp_vpn_app_open_hndl(ZPHandle provider, const ZPAlgRecord* alg, ZPHandle keymat, uint32_t flags,
                                    ZPHandle* out);
ZP_API int32_t zp_vpn_app_open_keymat(ZPHandle prf, ZPHandle* out);
ZP_API uint32_t zp_vpn_app_keymat_len(ZPHandle keymat);
ZP_API int32_t zp_vpn_app_keymat_append_key(ZPHandle keymat, ZPHandle key);
ZP_API int32_t zp_vpn_app_mix_key(ZPHandle prf, ZPHandle key);
ZP_API int32_t zp_vpn_app_mix_data(ZPHandle prf, const void* data, uint32_t length);
ZP_API int32_t zp_vpn_app_prf_derive_key(ZPHandle prf, ZPHandle* out);
// A new key object holding a copy of the PRF object's own key.
ZP_API int32_t zp_vpn_app_prf_get_key(ZPHandle prf, ZPHandle* out);
ZP_API int32_t zp_vpn_app_reinit(ZPHandle context, ZPHandle key);
// Key blob: u32 magic 0x4B425A50 ("PZBK"), u32 Id, u32 Type, u32 Mode, u32 key length, u32 salt length,
// then the key and the salt. buffer null: only the length. A key opened for the packet engine (flag bit 31 of
// zp_vpn_app_open_str or zp_vpn_app_open_hndl: an instance in the driver, opened through the kernel plug-in that
// offers the algorithm) exports the instance's 8-byte context instead; closing it closes the instance unless an
// SA took it over.
ZP_API int32_t zp_vpn_app_export_keyblob(ZPHandle key, void* buffer, uint32_t* length);
ZP_API int32_t zp_vpn_app_close(ZPHandle handle);
// The same for a key opened for the packet engine whose instance an SA has taken over (the SA's add succeeded): the
// driver, which would refuse to close it, is not asked. Any other handle is closed as zp_vpn_app_close closes it.
ZP_API int32_t zp_vpn_app_close_taken(ZPHandle handle);
// The usage class a keyed context was opened with; 0 for any other handle.
ZP_API uint32_t zp_vpn_app_context_usage(ZPHandle context);

// Buffers of the cipher entries.
struct ZPBuffer {
  uint8_t* data;
  uint32_t length;
};

// Cipher entries of a keyed cipher context: (context, buffers, count, IV, control word, out).
// Buffer 0 holds the message from its start: bytes [0, start - IV length) are associated data of a
// combined mode, the text runs from start = control >> 16 to the end of buffer 0; buffer 1 (when the
// ICV length ((control >> 6) & 0x3FC) is not 0) receives or holds the ICV. Encryption and decryption
// are in place. With no buffers, the encrypt entry fills out with control bytes of keystream derived
// from the context (counter modes) or answers ZP_ERR_NOT_SUPPORTED. The decrypt entry answers
// ZP_ERR_NOT_EQUAL when the ICV does not verify (the text is then left as it was).
ZP_API int32_t zp_vpn_app_encrypt(ZPHandle context, ZPBuffer* buffers, uint32_t count, const uint8_t* iv,
                                  uint32_t* control, void* out);
ZP_API int32_t zp_vpn_app_decrypt(ZPHandle context, ZPBuffer* buffers, uint32_t count, const uint8_t* iv,
                                  uint32_t* control, void* out);

// Policy algorithm names: 1 with the type, mode, ICV length and key length (bytes) of a known name, 12
// for any other.
ZP_API int32_t zp_vpn_app_str2algorithm(const char* name, uint32_t* type, uint32_t* mode, uint32_t* icv_length,
                                        uint32_t* key_length);
