// The layer's objects behind the handles: contexts, keys and hash objects, each kept alive by the handle table
// while a call uses it and serialised by its own lock.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <cipherkit/gost89_modes.h>
#include <cipherkit/gost94.h>
#include <cipherkit/streebog.h>
#include <extcsp/extcsp.h>

namespace extcsp {

struct ContainerContext;
}  // namespace extcsp
typedef struct GPKeyHandle GPKeyHandle;
namespace extcsp {

struct Provider {
  std::mutex lock;
  uint32_t index = 0;
  DWORD type = 0;
  uint32_t major = 5;
  uint32_t build = 0;
  uint32_t enum_position = 0;
  uint32_t sbox = 0;     // default parameter set of new 28147-89 keys
  bool machine = false;  // acquired with CRYPT_MACHINE_KEYSET: lists the machine's readers and containers
  // Contexts on a key container.
  std::shared_ptr<ContainerContext> container;
  std::vector<std::string> enum_names;  // PP_ENUMCONTAINERS, read at CRYPT_FIRST
  uint32_t enum_container = 0;
  std::vector<std::string> enum_readers;  // PP_ENUMREADERS, read at CRYPT_FIRST
  uint32_t enum_reader = 0;
  uint32_t enum_extension = 0;
};

enum class KeyKind { Secret, Pair };

struct Key {
  std::mutex lock;
  KeyKind kind = KeyKind::Secret;
  ALG_ID alg = 0;
  bool exportable = false;
  // Secret keys.
  uint8_t bytes[64] = {};
  uint32_t size = 0;
  uint32_t sbox = 0;
  uint32_t mode = 0;
  uint32_t mix = CRYPT_PROMIX_MODE;  // governs the IMIT of the key; the layer's ciphers never mesh
  uint8_t iv[16] = {};
  bool iv_set = false;
  uint64_t gamma = 0;  // the 28147-89 counter-mode register between calls of one message
  bool gamma_running = false;
  uint8_t cbc[8] = {};
  bool cbc_running = false;
  uint8_t tag[16] = {};
  uint32_t tag_size = 0;
  // Kuznyechik round keys, expanded at the first use (the key's bytes and cipher never change after its creation):
  // an expansion per call cost more than a short packet's encryption.
  mutable uint8_t round_keys[160] = {};
  mutable bool round_keys_ready = false;
  // Key pairs.
  uint32_t curve = 0;
  uint32_t scalar = 0;  // bytes of the private key and of a coordinate
  uint8_t d[64] = {};   // big-endian
  uint8_t q[128] = {};  // big-endian x || y
  bool has_private = false;
  bool pregen = false;  // made with CRYPT_PREGEN: waits for KP_X
  // The user key of a container: its public key in q, the private key (once logged in) in cipherkit.
  std::shared_ptr<ContainerContext> owner;
  std::shared_ptr<GPKeyHandle> sealed;
  uint32_t key_spec = 0;

  Key() = default;
  Key(const Key& other);
  ~Key();
};

struct Hash {
  std::mutex lock;
  ALG_ID alg = 0;
  uint32_t size = 0;
  bool finished = false;  // the value is fixed (read or set) until the next restart
  uint8_t value[64] = {};
  // Running state by algorithm.
  StreebogContext streebog{};
  Gost94Context gost94{};
  uint8_t key[64] = {};  // HMAC key, or the IMIT key
  uint32_t key_size = 0;
  uint32_t sbox = 0;
  uint64_t start = 0;    // IMIT start vector
  bool meshing = false;  // IMIT: the key's mix mode asked for meshing
  std::vector<uint8_t> imit_data;
  std::vector<uint8_t> material;  // key material, read front to back
  size_t material_read = 0;
  uintptr_t prov = 0;  // the context it was made on: the one whose user key signs it

  Hash() = default;
  Hash(const Hash& other);
  ~Hash();
  void restart();
  void absorb(const uint8_t* data, size_t length);
  void finish();
};

}  // namespace extcsp
