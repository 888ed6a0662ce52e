// MGM and MGMAC with the three-level key tree over the CSP, one copy for both levels: the user plug-in calls the CSP
// through the Crypt* layer, its kernel twin through the kernel-mode CSP's entry table, each behind a `Csp` face. The
// position and packet number every packet carries in its IV, leaf keys derived through the CSP's KDF_TREE blob, the
// sender's limits and the receiver's two leaves. The levels keep their own opens (the key forms differ).
#pragma once

#include <cstdint>

#include <extcsp/extcsp.h>

namespace mgmtree {

// The CSP calls the tree makes, on the provider context of the instance's entry. Each answers true, or false with
// the CSP's code in error().
class Csp {
public:
  virtual bool import_key(const void* blob, DWORD length, HCRYPTKEY parent, HCRYPTKEY* out) = 0;
  virtual bool duplicate_key(HCRYPTKEY key, HCRYPTKEY* copy) = 0;
  virtual bool destroy_key(HCRYPTKEY key) = 0;
  virtual bool set_key_param(HCRYPTKEY key, DWORD param, const void* data) = 0;
  virtual bool get_key_param(HCRYPTKEY key, DWORD param, void* data, DWORD* length) = 0;
  virtual bool encrypt(HCRYPTKEY key, DWORD flags, CSP_BUFFER* list, DWORD* total, DWORD count) = 0;
  virtual bool decrypt(HCRYPTKEY key, DWORD flags, CSP_BUFFER* list, DWORD* count) = 0;
  virtual uint32_t error() = 0;
  // One line of the level's log (0 errors, 2 warnings, 3 details).
  virtual void log(int level, const char* line) = 0;

protected:
  ~Csp() = default;
};

inline constexpr int32_t kNone = -1;

struct Position {
  int32_t i1 = kNone, i2 = kNone, i3 = kNone;
  bool operator==(const Position&) const = default;
  bool valid() const { return i1 != kNone; }
};

struct Tree {
  ALG_ID alg = 0;
  uint32_t block = 8;
  uint8_t salt[12] = {};
  uint32_t salt_length = 0;
  // Sender.
  Position send{0xFF, 0xFFFF, 0xFFFF};
  uint32_t packet = 0x7FFF;
  uint64_t kw_blocks = 0;
  bool sent = false;  // the position has left its start
  HCRYPTKEY kd = 0;
  // The tree: ki is the instance's key, which the open sets.
  HCRYPTKEY ki = 0, k0 = 0, k1 = 0, k2 = 0;
  uint32_t k0_uses = 0;
  int32_t k1_i1 = kNone, k2_i2 = kNone;
  // Receiver: the current and the previous leaf with their positions and block counts.
  Position cur, prev;
  HCRYPTKEY cur_key = 0, prev_key = 0;
  uint64_t cur_blocks = 0, prev_blocks = 0;
  uint64_t cur_handle_blocks = 0, prev_handle_blocks = 0;
};

// The cipher, block and salt length of algorithm 833 (Magma) or 836 (Kuznyechik); false for any other.
bool setup(Tree& tree, uint32_t alg_id);
// Destroys every key of the tree (ki included) and wipes the salt.
void release(Tree& tree, Csp& csp);
// The packet transforms (slots 3 and 4): list of two elements {u64 address, u32 length, u32 unused}, message and
// tag; the control word at `control` (bits 16-23 the offset, 12-15 the bytes after the data, 8-11 the ICV words).
int32_t encrypt(Tree& tree, Csp& csp, bool mac_only, const void* list, uint32_t count, const void* control);
int32_t decrypt(Tree& tree, Csp& csp, bool mac_only, const void* list, uint32_t count, const void* control);
// Moves the sender to a position and packet number (the leaf derived at once).
int32_t seek(Tree& tree, Csp& csp, const Position& at, uint32_t packet);

}  // namespace mgmtree
