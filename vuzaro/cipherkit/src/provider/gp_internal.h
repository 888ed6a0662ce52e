// The provider's objects as the GP* functions see them: the global context, provider objects, the
// generator state, secret keys, key pairs and stored-pair references, and the internal services that
// every operation uses (seeding, random bytes, key creation and destruction, key meshing).
//
// The engine helpers of provider_helpers.h know a smaller view of the same objects; each object here
// starts with that view, so a pointer to the object is also a pointer to the view.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <shared_mutex>
#include <string>

#include <cipherkit/cipher_context.h>
#include <cipherkit/gp.h>
#include <cipherkit/mgm.h>
#include <cipherkit/provider_helpers.h>

// ---- Generator ---------------------------------------------------------------------------------------

// One generator state: Kuznyechik in counter mode under a 256-bit key kept as its plain round keys.
struct GPRandomState {
  uint8_t round_keys[160];
  uint8_t counter[16];  // 128-bit big-endian counter
  uint8_t output[32];   // the last draw
};
static_assert(sizeof(GPRandomState) == GP_RANDOM_STATE_SIZE);

// Which state of a provider a draw comes from.
enum GPRandomStream : uint32_t {
  GP_STREAM_B = 0,  // key values, private keys and their masks, round-key masks, key-meshing masks
  GP_STREAM_A = 1,  // GPGenRandom, IV generators, identifiers, nonces, salts
};

// ---- Key container records (the container itself lives in the key store) ------------------------------

struct GPLoginPolicy {
  uint32_t limit;       // failed logins before the role is locked (0: no limit)
  uint32_t block_time;  // lock-out period in seconds
  uint32_t failures;
  int64_t last_failure;  // seconds since 1970, 0 none
};

// One stored key pair. Buffers come from the provider's allocate entry.
struct GPStoredKeyPair {
  uint32_t curve;
  uint32_t hash_alg;
  uint32_t part;         // 0 user part, else the security officer's
  uint32_t option16;     // KP_exportable
  uint32_t flags;        // KP_flags
  uint8_t* private_key;  // masked big-endian scalar
  uint8_t* mask;
  uint32_t private_length;
  uint8_t* public_key;  // X then Y, big-endian
  uint32_t public_length;
  uint8_t* certificate;
  uint32_t certificate_length;
};

// ---- Provider ------------------------------------------------------------------------------------------

inline constexpr int kGpSlotCount = 5;

struct GPProviderObject {
  GPProvider base;  // engine view: seeded flag (rng_seeded), allocate/free, generator services
  GPRandomState rng_a;
  GPProviderObject* rng_a_owner;
  GPRandomState rng_b;
  GPProviderObject* rng_b_owner;
  uint8_t session_keys[2][32];  // key-container passphrase keys: [0] user, [1] security officer
  GPOsServices services;        // the nine entries after the defaults are filled in
  void* lock;                   // prepared by services.lock_init
  uint32_t lock_size;
  int32_t slot;  // index in the slot table
};

inline GPProviderObject* gp_prov(GPProvider* p) { return reinterpret_cast<GPProviderObject*>(p); }
inline GPProvider* gp_prov_base(GPProviderObject* p) { return &p->base; }

// ---- Global context ----------------------------------------------------------------------------------

struct GPGlobalContext {
  GPRandomState rng_a;
  GPRandomState rng_b;
  uint32_t rng_seeded;
  std::atomic<uint32_t> initialized;
  GPStatus status;
  uint32_t mode;
  GPProviderObject* slots[kGpSlotCount];
  int32_t slot_count;
  GPLoginPolicy login[2];  // [0] user, [1] security officer
  std::mutex slot_lock;
  std::mutex rng_lock;
  std::shared_mutex container_lock;
  // A forked child starts with copies of every generator state of its parent: forks counts the forks
  // this process came out of (the fork handler adds one in each child), forks_seen the count at which
  // the states were last made this process's own, and pid the process they were made for (watched
  // instead when the handler could not be installed).
  std::atomic<uint32_t> forks;
  std::atomic<uint32_t> forks_seen;
  std::atomic<int32_t> pid;
  bool fork_handler;
};

GPGlobalContext* gp_global_context();
// True once GPInit has run (whatever its self-tests gave).
bool gp_initialized();

// ---- Provider services -------------------------------------------------------------------------------

void* gp_prov_alloc(GPProviderObject* provider, size_t size);
void gp_prov_free(GPProviderObject* provider, void* memory);
void gp_prov_lock_exclusive(GPProviderObject* provider);
void gp_prov_unlock_exclusive(GPProviderObject* provider);
void gp_prov_lock_shared(GPProviderObject* provider);
void gp_prov_unlock_shared(GPProviderObject* provider);

GPProviderObject* gp_provider_open(const GPOsServices* services);
bool gp_provider_close(GPProviderObject* provider);
void gp_provider_destroy(GPProviderObject* provider);

// Library defaults of the service table.
void* gp_default_allocate(size_t size, uint32_t tag);
uint32_t gp_default_lock_init(void* lock, uint32_t size);
void gp_default_lock_destroy(void* lock);
void gp_default_lock_exclusive(void* lock);
void gp_default_lock_shared(void* lock);
void gp_default_unlock_shared(void* lock);
void gp_default_unlock_exclusive(void* lock);
void gp_default_log(uint32_t level, const char* format, ...) __attribute__((format(printf, 2, 3)));
int gp_print_stdout(const char* format, ...) __attribute__((format(printf, 1, 2)));

// ---- Generator services --------------------------------------------------------------------------------

// Sets the state's round keys from a 256-bit key (the counter is left alone).
void gp_rng_set_key(GPRandomState* state, const uint8_t key[32]);
// One draw into state->output; tested draws retry up to five times. 1 produced, 0 failed.
int gp_rng_draw(GPRandomState* state, int tested);
int gp_rng_draw_state(GPRandomState* state, int tested);
// 0 pass, -1 ones, -2 transitions, -3 runs, -4 patterns. Modes 1 and 2 first write the self-check vectors.
int gp_rng_health_test(uint8_t bytes[32], int mode);
int gp_rng_check_state(GPRandomState* state);
// n bytes from a provider state, 32 per tested draw, under the provider's exclusive lock. 1 or 0.
int gp_random_bytes(GPProviderObject* provider, uint32_t stream, uint32_t length, uint8_t* out);
// Seeds a provider from the global generator (generator lock, then provider lock). 1 done or nothing
// to seed from (the provider stays unseeded), 0 failure.
int gp_rng_seed_provider(GPGlobalContext* global, GPProviderObject* provider);
// The seeding step that opens every operation drawing from a provider: GP_OK, GP_ERR_FAILED or
// GP_ERR_RND_NOT_INITIALIZED.
GPStatus gp_ensure_seeded(GPProvider* provider);
int gp_rng_load(GPGlobalContext* global);
int gp_rng_save(GPGlobalContext* global);
// Re-keys both global states with fresh bytes of the kernel's random source. 1 or 0.
int gp_rng_mix_fresh(GPGlobalContext* global);
// Re-keys one state with 32 fresh bytes of the kernel's random source. 1, or 0 when none could be had.
int gp_rng_mix_state_fresh(GPRandomState* state);
// Installs the fork handler and notes this process; the library start calls it once.
void gp_rng_watch_forks(GPGlobalContext* global);
// In a process forked since the states were made its own: re-keys the global generator and every seeded
// provider with fresh bytes (slot lock, generator lock, then each provider's lock). Called with none of
// them held, before a draw from a provider. 1 when the states are this process's own, 0 when no fresh
// bytes could be had (nothing may be drawn then).
int gp_rng_after_fork(GPGlobalContext* global);
// Seeds the global generator from the kernel's random source, checks and saves it. 1 or 0.
int gp_rng_seed_fresh(GPGlobalContext* global);
// Where the saved generator state lives for this process (empty when no folder can be found).
const char* gp_rng_state_path();
// That folder, made private (0700) with its missing parents; empty when there is none or it is no folder of ours.
std::string gp_rng_make_state_folder();

// ---- Keys ----------------------------------------------------------------------------------------------

enum GPKeyKind : uint32_t { GP_KIND_SECRET = 1, GP_KIND_PAIR = 2, GP_KIND_STORED = 3 };

inline constexpr uint32_t kGpMgmAreaSize = 944;

// A secret key (kind 1). The engine view holds key words 0..7; a class-4 secret keeps words 8..15 in
// key_hi/mask_hi.
struct GPSecretKeyObject {
  GPSecretKey core;  // counter block, key, mask, mode, IV flags, class, S-box set, section size, round keys
  uint32_t key_hi[8];
  uint32_t mask_hi[8];
  uint64_t byte_count;  // bytes processed since the last key meshing
  uint8_t fingerprint[32];
  uint8_t mix_mode;  // KP_MixMode: 32 meshing, 16 none
  GPRandomState iv_gen;
  GPProviderObject* iv_provider;
  uint32_t mgm_phase;  // state of the streamed MGM operation in mgm (0 = none open)
  MgmContext mgm;
};

// A key pair held in memory (kind 2).
struct GPKeyPairObject {
  uint32_t curve;
  uint32_t hash_id;
  uint8_t private_key[64];  // masked big-endian scalar (first private_length bytes)
  uint8_t mask[64];
  uint8_t public_key[128];  // X then Y, big-endian
  uint32_t private_length;
  uint32_t public_length;
};

// A reference to a pair in the key container (kind 3).
struct GPStoredPairRef {
  uint32_t curve;
  uint32_t hash_id;
  uint64_t id;
  GPStoredKeyPair* record;  // loaded copy, or null
};

inline GPSecretKeyObject* gp_secret(const GPKeyHandle* h) { return reinterpret_cast<GPSecretKeyObject*>(h->key); }
inline GPKeyPairObject* gp_pair(const GPKeyHandle* h) { return reinterpret_cast<GPKeyPairObject*>(h->key); }
inline GPStoredPairRef* gp_stored(const GPKeyHandle* h) { return reinterpret_cast<GPStoredPairRef*>(h->key); }
inline GPProviderObject* gp_key_provider(const GPKeyHandle* h) { return gp_prov(h->provider); }

// Bytes of a class's key value: 64 for class 4, else 32.
inline uint32_t gp_key_value_size(uint32_t cipher_class) { return cipher_class == GP_CLASS_SECRET ? 64 : 32; }
// The IV a key reports and takes (KP_IV): half of Magma's block, 8 bytes for the others.
inline uint32_t gp_iv_length(uint32_t cipher_class) { return cipher_class == GP_CLASS_MAGMA ? 4 : 8; }

// Creates a kind-1 key on the provider. make 0: defaults only, no value. make 1: a given value (class 2
// values byte-reversed per word), or a tested draw from state B; a fresh mask from state B; fingerprint.
// Class 3 round keys are the caller's step (kuz_key_remask). Null on failure, nothing left allocated.
GPKeyHandle* gp_key_new_secret(GPProvider* provider, uint32_t kind, uint32_t cipher_class, int make,
                               const uint8_t* value);
GPKeyHandle* gp_keypair_new(GPProvider* provider, uint32_t curve, uint32_t hash_id, uint32_t flags);
GPKeyHandle* gp_keypair_new_stored(GPProvider* provider, uint32_t curve, uint32_t hash_id, uint32_t flags);
void gp_key_destroy(GPKeyHandle* handle);
void gp_secret_free(GPProviderObject* provider, GPSecretKeyObject* key);
void gp_stored_record_free(GPProviderObject* provider, GPStoredKeyPair* record);
void gp_stored_ref_free(GPProviderObject* provider, GPStoredPairRef* ref);
// The stored reference's record, loaded from the container when missing. Null when it cannot be had.
GPStoredKeyPair* gp_stored_load(GPProviderObject* provider, GPStoredPairRef* ref);

const GPCipherContext* gp_key_context(const GPSecretKeyObject* key);
int gp_key_start_iv(GPSecretKeyObject* key);
int gp_key_mesh(GPKeyHandle* handle);

// The key's plain value in memory form (32 or 64 bytes; class 2 words as stored). The caller wipes it.
void gp_key_plain_value(const GPSecretKeyObject* key, uint8_t* out);
// Stores a plain value (memory form) under the key's current mask and recomputes the fingerprint.
void gp_key_store_plain(GPSecretKeyObject* key, const uint8_t* value);
void gp_key_update_fingerprint(GPSecretKeyObject* key);
// The pair's plain private scalar (private_length bytes, big-endian). The caller wipes it.
void gp_pair_plain_private(const GPKeyPairObject* pair, uint8_t* out);

// Curve and hash of a key-pair algorithm id (1..6). for_import picks the GPImportPublicKey column of
// the alternative parameter set. False for an unknown id.
bool gp_keypair_alg_curve(int32_t alg_id, uint32_t flags, bool for_import, uint32_t* curve, uint32_t* hash_id);
// Scalar length L and coordinate length F of a curve context (0 when the index names none).
uint32_t gp_curve_scalar_length(uint32_t curve);
uint32_t gp_curve_coord_length(uint32_t curve);
// True when a private key (L bytes, little-endian) lies in 1..q-1 of the curve's subgroup order. The
// signing code takes d as it is: a key of q or more, or one that is 0 modulo q, must never reach it.
bool gp_private_scalar_is_valid(uint32_t curve, const uint8_t* d_le);

void gp_words_sub(uint32_t* destination, const uint32_t* a, const uint32_t* b, uint32_t byte_count);
void gp_streebog_digest(int is512, const uint8_t* data, uint32_t length, uint8_t* out);

// ---- Key container operations (provided by the key store when the build has one) -------------------------

bool gp_storage_check_key(GPProviderObject* provider, uint32_t role, const uint8_t key[32]) __attribute__((weak));
GPStoredKeyPair* gp_storage_find_pair(GPProviderObject* provider, uint64_t id) __attribute__((weak));
bool gp_storage_put_pair(GPProviderObject* provider, uint64_t id, const GPStoredKeyPair* pair) __attribute__((weak));
bool gp_storage_delete_pair(GPProviderObject* provider, uint64_t id) __attribute__((weak));
void gp_storage_read_counters(GPLoginPolicy* user, GPLoginPolicy* so) __attribute__((weak));
