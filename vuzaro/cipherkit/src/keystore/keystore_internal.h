// Shared pieces of the key container's session and record code.
#pragma once

#include <cipherkit/key_container.h>
#include <cipherkit/pfx.h>

#include <cstdint>
#include <string>

#include "../provider/gp_internal.h"

namespace cipherkit {

// Session-key and policy slot of a role: 1 the user, every other value the security officer.
inline int role_slot(uint32_t role) { return role == GP_ROLE_USER ? 0 : 1; }

// The passphrase key: the Streebog-256 digest of the passphrase bytes.
void passphrase_key(const uint8_t* passphrase, uint32_t length, uint8_t out[32]);
// The passphrase key of the configured default passphrase.
void default_passphrase_key(uint8_t out[32]);

// The bytes of a new container: an empty security officer's part under so_key and, when user_key is
// given, an empty user part under it; counters zero. False when an encoding failed.
bool storage_create_bytes(GPProviderObject* provider, const uint8_t* so_key, const uint8_t* user_key, asn_bytes& file);

// Loads the container under a hold; a missing or damaged one is replaced by the default container
// (both parts under the default passphrase) made with the provider.
bool storage_load(ContainerStore& store, const ContainerStore::Hold& hold, GPProviderObject* provider,
                  GPContainerContents& out);
// A snapshot of the container taken under a short hold.
bool storage_snapshot(GPProviderObject* provider, GPContainerContents& out);

// Friendly names of the container's bags (UTF-16LE, no terminator).
asn_bytes utf16_name(const char* ascii);
extern const char kNamePubkey[];
extern const char kNameCert[];
extern const char kNameCertHash[];
extern const char kNameParams[];

bool bag_has_id(const pkcs12_bag_t& bag, uint64_t id);
bool bag_named(const pkcs12_bag_t& bag, const asn_bytes& name);
asn_bytes key_id_bytes(uint64_t id);
// The 8-byte local key id as a number; false when it is not 8 bytes long.
bool bag_id(const pkcs12_bag_t& bag, uint64_t& id);

void wipe_bytes(asn_bytes& b);

// The decrypted PrivateKeyInfo of a PKCS#8 import: the key d (L bytes, little-endian), its curve and
// hash id. GP_ERR_INVALID_ARG for a malformed structure, an unknown key or parameter-set OID, masked
// octets that are not a non-zero multiple of L, or a key outside 1..q-1.
GPStatus pkcs8_read_key_info(const uint8_t* data, size_t length, uint8_t d[64], uint32_t& curve, uint32_t& hash_id);

}  // namespace cipherkit

// Container operations beside those the key objects call (declared in gp_internal.h).
bool gp_storage_write_counters(GPProviderObject* provider, const GPLoginPolicy* user, const GPLoginPolicy* so);
// The next stored pair after previous (null: the first): out = a new kind-3 handle, or null when there
// is none. False when the container cannot be read.
bool gp_storage_next_pair(GPProviderObject* provider, const GPStoredPairRef* previous, GPKeyHandle** out);
