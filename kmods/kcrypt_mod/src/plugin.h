#pragma once
// The kernel GOST plug-in's own state and services: the plug-in log, tagged memory, the provider with its two
// exchange keys, the algorithm table and the operations of its rows.
#include <kcrypt/abi.h>
#include <cipherkit/gp.h>
#include <zp/zp_record.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>

namespace kcrypt {

// ---- Log: printed when the level is at most 1 (errors and notable events). ----
inline constexpr int kLogLevel = 1;
void zp_log(int level, const char* format, ...) __attribute__((format(printf, 2, 3)));

// ---- Memory: kernel pool blocks tagged "p" and three digits naming the place of allocation. ----
inline constexpr unsigned kPlaceRegistry = 0, kPlaceProvider = 34, kPlaceImit = 50, kPlaceInstance = 51,
                          kPlaceState = 55;
// Cleared memory; the block is wiped again when it is freed. Null on failure.
void* zp_alloc(size_t size, unsigned place);
void zp_free(void* block);
// Blocks of one place now outstanding.
int64_t zp_outstanding(unsigned place);

// The services handed to the provider: the memory above, the 72-byte reader-writer lock, the plug-in log.
const GPOsServices* provider_services();

// ---- The plug-in: its provider and exchange keys. ----
struct Plugin {
  std::mutex control;  // LOAD, REMOVE and the teardown, one at a time
  GPProvHandle provider = nullptr;
  std::mutex exch;  // the two exchange keys and their ids
  GPKeyHandle* current = nullptr;
  uint32_t current_id = 0;
  GPKeyHandle* previous = nullptr;
  uint32_t previous_id = 0;
};
Plugin& plugin();
ControlBlock& control_block();
extern const char kPluginName[];

// ---- The algorithm table ----
ZPAlgInstance* alg_table();
// Copies a table row, its flags read atomically.
void copy_row(ZPAlgInstance* out, ZPAlgInstance* row);
// Marks the rows the provider offers as active (every start).
void set_active();
// Fills slot 5 of every row with the control block's address and the operations of each row.
void init_table();

int32_t ZP_Alg_K2K_Open(const uint8_t* request, uint32_t length, ZPAlgInstance** out);

// Row operations, reachable for white-box tests.
int32_t mgm_open(uint64_t reserved, ZPAlgInstance* instance, const ZPKeyDescriptor* keys, uint32_t flags);
int32_t mgm_close(ZPAlgInstance* instance);
int32_t mgm_encrypt(ZPAlgInstance* instance, PacketBuffer* buffers, uint32_t count, ZPAlgInstance* mac,
                    uint32_t* control, void* extra);
int32_t mgm_decrypt(ZPAlgInstance* instance, PacketBuffer* buffers, uint32_t count, ZPAlgInstance* mac,
                    uint32_t* control, void* extra);
int32_t ctr_open(uint64_t reserved, ZPAlgInstance* instance, const ZPKeyDescriptor* keys, uint32_t flags);
int32_t ctr_close(ZPAlgInstance* instance);
int32_t ctr_encrypt(ZPAlgInstance* instance, PacketBuffer* buffers, uint32_t count, ZPAlgInstance* mac,
                    uint32_t* control, void* extra);
int32_t ctr_decrypt(ZPAlgInstance* instance, PacketBuffer* buffers, uint32_t count, ZPAlgInstance* mac,
                    uint32_t* control, void* extra);
int32_t imit_open(uint64_t reserved, ZPAlgInstance* instance, const ZPKeyDescriptor* keys, uint32_t flags);
int32_t imit_close(ZPAlgInstance* instance);
int32_t imit_transform(ZPAlgInstance* instance, const uint8_t* data, uint32_t length, uint8_t* out,
                       uint32_t* out_length, const uint8_t* expected);

// ---- Key tree position of the MGM rows (white-box tests move it) ----
struct TreeIndex {
  uint8_t i1;
  uint16_t i2;
  uint16_t i3;
  bool operator==(const TreeIndex&) const = default;
};
inline constexpr TreeIndex kNoIndex{0xFF, 0xFFFF, 0xFFFF};
// Sets the sender's current position and packet number of an MGM instance (single use).
void mgm_test_position(ZPAlgInstance* instance, TreeIndex index, uint32_t packet);
// How many leaf keys an MGM instance has derived so far (all slots).
uint32_t mgm_test_leaves(ZPAlgInstance* instance);
// Sets the count of failed checks of an IMIT instance.
void imit_test_failures(ZPAlgInstance* instance, uint32_t failures);
// Sets the counter-mode sender's key number (single use).
void ctr_test_key_number(ZPAlgInstance* instance, uint32_t key_number);

// One control request as the device receives it: buf holds max(in_len, out_len) bytes, beginning with u32 input
// length and u32 capacity. The handler's status (1 success), or 0 when the two length words do not fit the bytes
// received or the reply room; on success *info is the number of bytes that go back.
int32_t handle_request(uint32_t code, uint8_t* buf, uint32_t in_len, uint32_t out_len, uint32_t* info);

}  // namespace kcrypt
