// Objects behind the handles of the crypto-provider core.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include <zp/zp.h>

namespace zp {

// Key bytes that are wiped when they go.
class SecretBytes {
public:
  SecretBytes() = default;
  SecretBytes(const uint8_t* data, size_t length) : bytes_(data, data + length) {}
  SecretBytes(const SecretBytes&) = default;
  SecretBytes& operator=(const SecretBytes& other);
  ~SecretBytes() { wipe(); }
  // Overwrites the whole buffer, also what an earlier, longer value left past the end.
  void wipe();
  void append(const uint8_t* data, size_t length) {
    if (bytes_.capacity() - bytes_.size() < length) grow(bytes_.size() + length);
    bytes_.insert(bytes_.end(), data, data + length);
  }
  const uint8_t* data() const { return bytes_.data(); }
  uint8_t* data() { return bytes_.data(); }
  size_t size() const { return bytes_.size(); }
  void resize(size_t n) {
    if (n > bytes_.capacity()) grow(n);
    bytes_.resize(n);
  }

private:
  // Moves the bytes to a buffer of at least `need` and overwrites the old one, which the vector would free as is.
  void grow(size_t need);

  std::vector<uint8_t> bytes_;
};

enum class Kind { Provider, KeyExchange, Key, KeyMaterial, KernelKey };

struct Object {
  explicit Object(Kind k) : kind(k) {}
  virtual ~Object() = default;
  const Kind kind;
};

struct Provider : Object {
  Provider() : Object(Kind::Provider) {}
  ZPAlgRecord alg{};
};

// A MAC or PRF over one key: update, then final writes the output and restarts under the same key.
class Mac {
public:
  virtual ~Mac() = default;
  virtual bool update(const uint8_t* data, size_t length) = 0;
  virtual bool final(uint8_t* out) = 0;
  virtual size_t size() const = 0;
};

// Builds the MAC of a vocabulary type and mode over key bytes; null when the algorithm is not one or the
// key does not fit it.
std::unique_ptr<Mac> make_mac(uint32_t type, uint32_t mode, const uint8_t* key, size_t key_length);
// The PRF output length of a type with HMAC (mode 7); 0 when not a PRF.
size_t prf_output_size(uint32_t type);
// One-shot HMAC; false when the type is not a PRF.
bool prf_once(uint32_t type, const uint8_t* key, size_t key_length, const uint8_t* data, size_t length,
              SecretBytes& out);

struct KeyMaterial : Object {
  KeyMaterial() : Object(Kind::KeyMaterial) {}
  SecretBytes bytes;
  size_t taken = 0;  // bytes already given to contexts
};

// One key-exchange method.
class KeyExchange {
public:
  virtual ~KeyExchange() = default;
  virtual int32_t generate() = 0;
  virtual int32_t set_param(uint32_t param, const uint8_t* data, size_t length) = 0;
  virtual int32_t public_value(std::vector<uint8_t>& out) = 0;
  virtual int32_t derive(const uint8_t* peer, size_t length, SecretBytes& secret) = 0;
};

// null when the type is no key-exchange method.
std::unique_ptr<KeyExchange> make_key_exchange(uint32_t type);

struct KeyExchangeContext : Object {
  KeyExchangeContext() : Object(Kind::KeyExchange) {}
  ZPAlgRecord alg{};
  uint32_t flags = 0;
  bool generated = false;
  std::unique_ptr<KeyExchange> method;
};

// A cipher over one key (and salt). Buffers are in place; aad may be empty.
class Cipher {
public:
  virtual ~Cipher() = default;
  virtual int32_t encrypt(const uint8_t* aad, size_t aad_length, uint8_t* data, size_t length, const uint8_t* iv,
                          uint8_t* icv, size_t icv_length) = 0;
  virtual int32_t decrypt(const uint8_t* aad, size_t aad_length, uint8_t* data, size_t length, const uint8_t* iv,
                          const uint8_t* icv, size_t icv_length) = 0;
  virtual int32_t keystream(uint8_t* /*out*/, size_t /*length*/) { return ZP_ERR_NOT_SUPPORTED; }
  virtual size_t iv_size() const = 0;
  virtual size_t icv_size() const = 0;
};

// Builds the cipher of a vocabulary type and mode; key = key bytes then salt. null with *status set
// when the algorithm or the key does not fit.
std::unique_ptr<Cipher> make_cipher(uint32_t type, uint32_t mode, uint32_t icv_length, const uint8_t* key,
                                    size_t key_length, size_t salt_length, int32_t* status);

// A key object. It is also a PRF object (bytes mixed in wait in pending) and, once used so, a keyed
// MAC or cipher context built from its algorithm on first use.
struct Key : Object {
  Key() : Object(Kind::Key) {}
  ZPAlgRecord alg{};
  uint32_t usage = 0;  // usage class of a keyed context, 0 for a plain key object
  SecretBytes bytes;   // the key, then the salt of a combined mode
  SecretBytes pending;
  std::unique_ptr<Mac> mac;
  std::unique_ptr<Cipher> cipher;
};

// The message key of the key tree under a root key for an 8-byte IV (Kuznyechik layout).
void gost_tree_leaf(const uint8_t root[32], const uint8_t iv[8], uint8_t out[32]);

// MGM under a 32-byte key in the byte order of the wire (Kuznyechik words little-endian, Magma words
// big-endian) with a whole-block nonce; false when the tag does not verify.
bool gost_mgm(bool encrypt, bool is128, const uint8_t key[32], const uint8_t* nonce, const uint8_t* aad,
              size_t aad_length, uint8_t* data, size_t length, uint8_t* tag, size_t tag_length);

// The CCM built over a block cipher's ECB (used for Camellia), over any libcrypto ECB cipher: lets the
// tests hold it against libcrypto's own AES-CCM.
std::unique_ptr<Cipher> make_ccm_over_ecb_for_tests(const char* ecb_name, const uint8_t* key, const uint8_t* salt,
                                                    size_t icv);

// Unloads the libcrypto providers that the ciphers loaded (at the end of the core).
void release_providers();

// A key for the packet engine (flag bit 31 of an open): an algorithm instance in the driver, opened with
// ZP_K2U_Open through the kernel plug-in that offers the algorithm. The object holds only the instance's context;
// closing it sends ZP_K2U_Close, which the driver refuses once an SA took the instance over.
struct KernelKey : Object {
  KernelKey() : Object(Kind::KernelKey) {}
  ~KernelKey() override;
  uint64_t context = 0;
  int device = -1;
};
inline constexpr uint32_t kOpenForEngine = 0x80000000u;
// Looks the algorithm up among the kernel plug-ins and opens it in the driver with the key (key then salt).
int32_t open_kernel_key(const ZPAlgRecord& alg, const uint8_t* key, size_t length, ZPHandle* out);
// The open itself, with the plug-in's record and six values, on the driver's control device (the connection the
// kernel calls started with).
int32_t open_kernel_key_with(const ZPAlgInstance& plugin_alg, int device, const uint8_t* key, size_t length,
                             ZPHandle* out);
// The driver's control device for kernel keys: the plug-in configuration's connection (which stays its own) and
// more connections to the same device as opens and closes from several threads meet it busy.
void start_kernel_calls();
// Ends every open or close in flight and closes the connections the calls opened; before the configuration's
// connection is closed.
void stop_kernel_calls();

// Handle table.
ZPHandle register_object(std::shared_ptr<Object> object);
std::shared_ptr<Object> find_object(ZPHandle handle);
std::shared_ptr<Object> take_object(ZPHandle handle);

template <typename T>
std::shared_ptr<T> find_as(ZPHandle handle, Kind kind) {
  std::shared_ptr<Object> object = find_object(handle);
  if (!object || object->kind != kind) return nullptr;
  return std::static_pointer_cast<T>(object);
}

// Core state.
bool started();
void log(uint32_t level, const char* format, ...) __attribute__((format(printf, 2, 3)));
bool random_bytes(uint8_t* out, size_t length);

// GOST helpers shared by the MACs, the ciphers and the key exchange.
void streebog(int bits, const uint8_t* data, size_t length, uint8_t* out);
// KDF_GOSTR3411_2012_256 (R 50.1.113-2016): HMAC-Streebog-256(K, 01 || label || 00 || seed || 01 00).
void kdf_gost_256(const uint8_t key[32], const uint8_t* label, size_t label_length, const uint8_t* seed,
                  size_t seed_length, uint8_t out[32]);

}  // namespace zp
