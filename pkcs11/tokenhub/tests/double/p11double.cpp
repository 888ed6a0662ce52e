// A PKCS#11 module that the token manager's tests steer (see p11double.h). It keeps everything in one process-wide
// state under one lock and answers CKR_FUNCTION_NOT_SUPPORTED for what the tests do not need.
#include "p11double.h"

#include <openssl/evp.h>
#include <openssl/provider.h>
#include <openssl/rand.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <wire/hex.h>

// Exports a function by its unmangled C name and keeps it visible when the build hides symbols by
// default. The C_ functions inside the unnamed namespace go without it, so a caller reaches them
// through the table that C_GetFunctionList hands out and not by symbol lookup.
#define P11D_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

// Size of the fixed slot array and the upper bound for every slot number. The p11d_ calls check
// against this number, the C_ calls against the possibly smaller SlotCount(), so a test can
// prepare a slot before raising "slot_count".
constexpr unsigned long kSlots = 16;

struct Mechanism {
  CK_MECHANISM_TYPE type;
  CK_MECHANISM_INFO info;
};

// One slot as the test has set it up. Settings live in two open maps by name, so a new knob needs
// no new field: the C_ function that reads it names the key and the default in place.
struct Slot {
  std::map<std::string, unsigned long> values;
  std::map<std::string, std::string> texts;
  std::vector<Mechanism> mechanisms;
  unsigned long openSessions = 0;
  // Belongs to the slot and not to a session, so a login made through one session counts for every
  // other session on the same slot.
  unsigned long login = 0;  // 0 nobody, 1 user, 2 SO

  unsigned long Get(const char* key, unsigned long def) const {
    auto it = values.find(key);
    return it == values.end() ? def : it->second;
  }
  // Tells a setting of 0 from one that was not made, which Get with a default of 0 cannot.
  // Settings such as "login_rv" and "attempts_left" depend on that difference.
  bool Has(const char* key) const { return values.count(key) != 0; }
  std::string Text(const char* key, const char* def) const {
    auto it = texts.find(key);
    return it == texts.end() ? def : it->second;
  }
};

// A DES-CBC-PAD operation begun by C_EncryptInit or C_DecryptInit.
struct DesOperation {
  bool active = false;
  // The direction is kept so that OperationRun can refuse C_Decrypt after C_EncryptInit, and the
  // reverse.
  bool encrypt = false;
  // Copies taken at init time, so the operation no longer depends on the key object and survives
  // its destruction.
  std::string key, iv;
};

// Held by pointer because C_GenerateRandom keeps using a session while the lock is released. It
// must stay at one address, even after its handle has become invalid.
struct Session {
  CK_SLOT_ID slot;
  CK_FLAGS flags;
  // How many C_GenerateRandom calls are in progress on this session. More than one at a time is
  // what the overlap count reports.
  std::atomic<int> users{0};
  // Set by EndSession. C_GenerateRandom reads it to decide whether a session that vanished under
  // it counts as a misuse.
  bool removed = false;  // gone with its token, not closed by the caller
  DesOperation operation;
  std::vector<CK_OBJECT_HANDLE> found;  // what C_FindObjects hands out next
};

// An object of the key transport: its attributes by type, the value bytes as given.
using Object = std::map<CK_ATTRIBUTE_TYPE, std::string>;

// Everything the module knows, guarded by the one lock. The p11d_ calls write settings and read
// back counters and records; the C_ functions read the settings and leave their traces here.
struct State {
  std::mutex lock;
  std::condition_variable events;
  bool initialized = false;
  std::map<std::string, unsigned long> values;
  std::map<std::string, std::string> texts;
  Slot slots[kSlots];
  // Owns the live sessions by handle. A session is in this map or in the ended list, not in both,
  // since the destructor deletes what it finds in each.
  std::map<CK_SESSION_HANDLE, Session*> sessions;
  // Ended sessions stay here until the reset, so a late user can still be told from a misbehaving one.
  std::vector<Session*> ended;
  // Rises with each session opened and goes back to its start in p11d_reset. Between resets a
  // closed handle is therefore not given out again, and a stale one is reliably refused.
  CK_SESSION_HANDLE nextHandle = 0x100;
  // Slots with an unreported insertion or removal, oldest first. Two changes of one slot make two
  // entries, and C_Finalize leaves them queued.
  std::deque<CK_SLOT_ID> pending;
  // Number of calls by function name, refused calls included, plus the extra entry
  // "uninitialised".
  std::map<std::string, unsigned long> calls;
  unsigned long lastOpenFlags = 0;
  // Atomic because p11d_overlaps reads it without taking the lock.
  std::atomic<unsigned long> overlaps{0};
  CK_VENDOR_LOG_CALLBACK logCallback = nullptr;
  // Objects belong to the whole module and not to a slot or session, so a key made through one
  // session can be found through any other. Each has a CKA_VALUE, because both callers of
  // AddObject set it; the at(CKA_VALUE) lookups rely on this.
  std::map<CK_OBJECT_HANDLE, Object> objects;
  CK_OBJECT_HANDLE nextObject = 0x1000;
  // What the key transport calls handed over and gave back, as hex texts (p11d_recorded).
  std::map<std::string, std::string> recorded;

  unsigned long Get(const char* key, unsigned long def) const {
    auto it = values.find(key);
    return it == values.end() ? def : it->second;
  }
  ~State() {
    for (auto& entry : sessions) delete entry.second;
    for (Session* session : ended) delete session;
  }
};

// The state is built on first use, which C++ makes safe between threads, and destroyed at exit
// together with any sessions left over.
State& S() {
  static State state;
  return state;
}

// Needs the lock held, as do the other helpers here that touch S() without locking.
void Count(const char* function) { ++S().calls[function]; }

// Fills a fixed-width PKCS#11 text field, which is padded with blanks and carries no terminating
// NUL. "D1" in the 16-byte model field becomes two letters and 14 blanks; a text longer than the
// field is cut.
void Pad(unsigned char* field, std::size_t size, const std::string& text) {
  std::memset(field, ' ', size);
  std::memcpy(field, text.data(), std::min(size, text.size()));
}

// One slot unless the test sets "slot_count", capped at the array size: a setting of 20 still
// gives 16, so that ValidSlot can guard every index into the array.
unsigned long SlotCount() { return std::min(S().Get("slot_count", 1), kSlots); }

bool ValidSlot(CK_SLOT_ID slot) { return slot < SlotCount(); }

// A slot starts empty, since "present" defaults to 0. The range check comes first because it
// protects the array access after it.
bool Present(CK_SLOT_ID slot) { return ValidSlot(slot) && S().slots[slot].Get("present", 0) != 0; }

// Hands the session to the ended list but does not take it out of the sessions map. The caller
// must do that before releasing the lock, or the session would have two owners.
void EndSession(Session* session, bool removed) {
  session->removed = removed;
  S().ended.push_back(session);
}

void ClearSessions() {
  // Marked as removed, so that a C_GenerateRandom still running during C_Finalize does not count
  // as an overlap.
  for (auto& [handle, session] : S().sessions) EndSession(session, true);
  S().sessions.clear();
  for (Slot& slot : S().slots) slot.openSessions = 0;
}

// Sessions of a slot end with its token.
void DropSlotSessions(CK_SLOT_ID id) {
  for (auto it = S().sessions.begin(); it != S().sessions.end();) {
    if (it->second->slot == id) {
      EndSession(it->second, true);
      it = S().sessions.erase(it);
    } else {
      ++it;
    }
  }
  // The counter is kept beside the sessions map and must agree with it, because C_OpenSession
  // checks its limit against the counter.
  S().slots[id].openSessions = 0;
}

// Calls refused for want of C_Initialize are also counted as "uninitialised".
#define GUARD()                                                                                                    \
  std::unique_lock<std::mutex> guard(S().lock);                                                                    \
  Count(__func__);                                                                                                 \
  if (!S().initialized && std::strcmp(__func__, "C_Initialize") != 0 && std::strcmp(__func__, "C_GetInfo") != 0) { \
    Count("uninitialised");                                                                                        \
    return CKR_CRYPTOKI_NOT_INITIALIZED;                                                                           \
  }                                                                                                                \
  static_assert(true)

// GUARD opens nearly every entry point: it holds the lock until the enclosing scope ends, counts
// the call under its own name and turns it away before initialisation. This function and C_GetInfo
// are exempted there by name, so renaming either would shut it out.
CK_RV C_Initialize(CK_VOID_PTR) {
  GUARD();
  if (S().initialized) return CKR_CRYPTOKI_ALREADY_INITIALIZED;
  S().initialized = true;
  // The callback runs with the lock held, so it must not call back into this module: the mutex is
  // not recursive.
  if (S().logCallback != nullptr) S().logCallback(2, 20, "double", "initialised");
  return CKR_OK;
}

// Ends the sessions and wakes waiters, but keeps settings, objects, call counts and records, so a
// test can still look at them or initialise again. Without a prior C_Initialize, GUARD refuses the
// call.
CK_RV C_Finalize(CK_VOID_PTR) {
  GUARD();
  S().initialized = false;
  ClearSessions();
  // A thread blocked in C_WaitForSlotEvent wakes, sees that the module is no longer initialised
  // and returns.
  S().events.notify_all();
  return CKR_OK;
}

CK_RV C_GetInfo(CK_INFO_PTR info) {
  GUARD();
  if (info == nullptr) return CKR_ARGUMENTS_BAD;
  // A forced answer is given before anything is written, so the caller's structure stays
  // untouched. The other information calls follow the same pattern with their own "_rv" settings.
  CK_RV rv = S().Get("getinfo_rv", CKR_OK);
  if (rv != CKR_OK) return rv;
  // This version can be set freely and is separate from the fixed 2.40 in the function list, which
  // lets a test make the two disagree.
  info->cryptokiVersion.major = static_cast<CK_BYTE>(S().Get("cryptoki_major", 2));
  info->cryptokiVersion.minor = static_cast<CK_BYTE>(S().Get("cryptoki_minor", 40));
  info->libraryVersion.major = 1;
  info->libraryVersion.minor = 7;
  auto m = S().texts.find("manufacturer");
  Pad(info->manufacturerID, sizeof info->manufacturerID, m == S().texts.end() ? "Double Works" : m->second);
  auto d = S().texts.find("description");
  Pad(info->libraryDescription, sizeof info->libraryDescription, d == S().texts.end() ? "Test double" : d->second);
  info->flags = 0;
  return CKR_OK;
}

// Follows the two-call pattern: a null list asks for the number, a second call fetches the slots.
// A buffer that is too small gets the needed number back along with the error.
CK_RV C_GetSlotList(CK_BBOOL present, CK_SLOT_ID_PTR list, CK_ULONG_PTR count) {
  GUARD();
  if (count == nullptr) return CKR_ARGUMENTS_BAD;
  CK_RV rv = S().Get("slotlist_rv", CKR_OK);
  if (rv != CKR_OK) return rv;
  std::vector<CK_SLOT_ID> ids;
  for (CK_SLOT_ID slot = 0; slot < SlotCount(); ++slot) {
    if (!present || Present(slot)) ids.push_back(slot);
  }
  // Plays a module whose list keeps growing: each fetch asks for one more entry than offered, so 4
  // becomes 5, then 6. The length question is still answered normally, which leads the caller into
  // a retry loop it has to bound.
  if (S().Get("slotlist_always_small", 0) != 0 && list != nullptr) {
    *count = *count + 1;
    return CKR_BUFFER_TOO_SMALL;
  }
  if (list == nullptr) {
    *count = ids.size();
    return CKR_OK;
  }
  if (*count < ids.size()) {
    *count = ids.size();
    return CKR_BUFFER_TOO_SMALL;
  }
  std::copy(ids.begin(), ids.end(), list);
  *count = ids.size();
  return CKR_OK;
}

CK_RV C_GetSlotInfo(CK_SLOT_ID id, CK_SLOT_INFO_PTR info) {
  GUARD();
  if (!ValidSlot(id)) return CKR_SLOT_ID_INVALID;
  const Slot& slot = S().slots[id];
  CK_RV rv = slot.Get("slotinfo_rv", CKR_OK);
  if (rv != CKR_OK) return rv;
  Pad(info->slotDescription, sizeof info->slotDescription, slot.Text("slot_description", "Double slot"));
  Pad(info->manufacturerID, sizeof info->manufacturerID, slot.Text("slot_manufacturer", "Double Works"));
  // The token bit follows the slot's real state and is added to whatever "slot_flags" says, so a
  // test need not keep the two in step.
  info->flags = slot.Get("slot_flags", 0) | (Present(id) ? CKF_TOKEN_PRESENT : 0);
  info->hardwareVersion = {1, 0};
  info->firmwareVersion = {1, 0};
  return CKR_OK;
}

CK_RV C_GetTokenInfo(CK_SLOT_ID id, CK_TOKEN_INFO_PTR info) {
  GUARD();
  if (!ValidSlot(id)) return CKR_SLOT_ID_INVALID;
  if (!Present(id)) return CKR_TOKEN_NOT_PRESENT;
  const Slot& slot = S().slots[id];
  CK_RV rv = slot.Get("tokeninfo_rv", CKR_OK);
  if (rv != CKR_OK) return rv;
  Pad(info->label, sizeof info->label, slot.Text("label", "double token"));
  Pad(info->manufacturerID, sizeof info->manufacturerID, slot.Text("manufacturer", "Double Works"));
  Pad(info->model, sizeof info->model, slot.Text("model", "D1"));
  // The default serial is built from the slot number, "SN0" or "SN3", so that tokens in different
  // slots can be told apart without any setup.
  Pad(info->serialNumber, sizeof info->serialNumber, slot.Text("serial", ("SN" + std::to_string(id)).c_str()));
  info->flags = slot.Get("token_flags", CKF_RNG | CKF_LOGIN_REQUIRED | CKF_TOKEN_INITIALIZED);
  info->ulMaxSessionCount = slot.Get("max_session_count", CK_UNAVAILABLE_INFORMATION);
  // The session counts come from settings and not from openSessions, so opening a session does not
  // change what is reported here.
  info->ulSessionCount = slot.Get("session_count", CK_UNAVAILABLE_INFORMATION);
  info->ulMaxRwSessionCount = slot.Get("max_rw_session_count", CK_UNAVAILABLE_INFORMATION);
  info->ulRwSessionCount = slot.Get("rw_session_count", CK_UNAVAILABLE_INFORMATION);
  info->ulMaxPinLen = slot.Get("max_pin", 32);
  info->ulMinPinLen = slot.Get("min_pin", 4);
  info->ulTotalPublicMemory = slot.Get("total_public", CK_UNAVAILABLE_INFORMATION);
  info->ulFreePublicMemory = slot.Get("free_public", CK_UNAVAILABLE_INFORMATION);
  info->ulTotalPrivateMemory = slot.Get("total_private", CK_UNAVAILABLE_INFORMATION);
  info->ulFreePrivateMemory = slot.Get("free_private", CK_UNAVAILABLE_INFORMATION);
  info->hardwareVersion.major = static_cast<CK_BYTE>(slot.Get("hw_major", 1));
  info->hardwareVersion.minor = static_cast<CK_BYTE>(slot.Get("hw_minor", 0));
  info->firmwareVersion.major = static_cast<CK_BYTE>(slot.Get("fw_major", 2));
  info->firmwareVersion.minor = static_cast<CK_BYTE>(slot.Get("fw_minor", 5));
  std::memset(info->utcTime, '0', sizeof info->utcTime);
  return CKR_OK;
}

CK_RV C_GetMechanismList(CK_SLOT_ID id, CK_MECHANISM_TYPE_PTR list, CK_ULONG_PTR count) {
  GUARD();
  if (!ValidSlot(id)) return CKR_SLOT_ID_INVALID;
  if (count == nullptr) return CKR_ARGUMENTS_BAD;
  const Slot& slot = S().slots[id];
  CK_RV rv = slot.Get("mechlist_rv", CKR_OK);
  if (rv != CKR_OK) return rv;
  // A setting of the module, although "mechlist_rv" above belongs to the slot. It is tested before
  // the null check, so here even the length question is answered with CKR_BUFFER_TOO_SMALL.
  if (S().Get("mechlist_always_small", 0) != 0) {
    *count = *count + 1;
    return CKR_BUFFER_TOO_SMALL;
  }
  if (list == nullptr) {
    *count = slot.mechanisms.size();
    return CKR_OK;
  }
  if (*count < slot.mechanisms.size()) {
    *count = slot.mechanisms.size();
    return CKR_BUFFER_TOO_SMALL;
  }
  for (std::size_t i = 0; i < slot.mechanisms.size(); ++i) list[i] = slot.mechanisms[i].type;
  *count = slot.mechanisms.size();
  return CKR_OK;
}

CK_RV C_GetMechanismInfo(CK_SLOT_ID id, CK_MECHANISM_TYPE type, CK_MECHANISM_INFO_PTR info) {
  GUARD();
  if (!ValidSlot(id)) return CKR_SLOT_ID_INVALID;
  const Slot& slot = S().slots[id];
  CK_RV rv = slot.Get("mechinfo_rv", CKR_OK);
  if (rv != CKR_OK) return rv;
  // The first match wins, so of two entries added for the same type the earlier one describes it.
  for (const Mechanism& m : slot.mechanisms) {
    if (m.type == type) {
      *info = m.info;
      return CKR_OK;
    }
  }
  return CKR_MECHANISM_INVALID;
}

CK_RV C_OpenSession(CK_SLOT_ID id, CK_FLAGS flags, CK_VOID_PTR, CK_NOTIFY, CK_SESSION_HANDLE_PTR handle) {
  GUARD();
  if (!ValidSlot(id)) return CKR_SLOT_ID_INVALID;
  if (!Present(id)) return CKR_TOKEN_NOT_PRESENT;
  // PKCS#11 requires this flag on every call; without it the request counts as one for a parallel
  // session, which the standard no longer supports.
  if (!(flags & CKF_SERIAL_SESSION)) return CKR_SESSION_PARALLEL_NOT_SUPPORTED;
  // Noted before the limit and write-protection checks, so a test can see the flags of a request
  // that those checks refused.
  S().lastOpenFlags = flags;
  Slot& slot = S().slots[id];
  unsigned long limit = slot.Get("max_sessions", 0);
  // A limit of 0 means none. With "max_sessions" at 2 and two sessions open, the third request is
  // refused until one closes.
  if (limit != 0 && slot.openSessions >= limit) return CKR_SESSION_COUNT;
  // The default here is 0 and not the one used by C_GetTokenInfo. That makes no difference,
  // because neither contains the write-protected bit.
  if ((flags & CKF_RW_SESSION) && (slot.Get("token_flags", 0) & CKF_WRITE_PROTECTED)) {
    return CKR_TOKEN_WRITE_PROTECTED;
  }
  auto* session = new Session;
  session->slot = id;
  session->flags = flags;
  *handle = S().nextHandle++;
  S().sessions[*handle] = session;
  ++slot.openSessions;
  return CKR_OK;
}

CK_RV C_CloseSession(CK_SESSION_HANDLE handle) {
  GUARD();
  auto it = S().sessions.find(handle);
  if (it == S().sessions.end()) return CKR_SESSION_HANDLE_INVALID;
  // Must come before the erase, since the slot number is read through the iterator.
  --S().slots[it->second->slot].openSessions;
  EndSession(it->second, false);
  S().sessions.erase(it);
  return CKR_OK;
}

// Runs the same loop as DropSlotSessions but marks the sessions as closed by the caller. One that
// is still in use by C_GenerateRandom is then counted as an overlap.
CK_RV C_CloseAllSessions(CK_SLOT_ID id) {
  GUARD();
  if (!ValidSlot(id)) return CKR_SLOT_ID_INVALID;
  for (auto it = S().sessions.begin(); it != S().sessions.end();) {
    if (it->second->slot == id) {
      EndSession(it->second, false);
      it = S().sessions.erase(it);
    } else {
      ++it;
    }
  }
  S().slots[id].openSessions = 0;
  return CKR_OK;
}

// Stands for any work on a session: finds handles used by two holders at once.
CK_RV C_GenerateRandom(CK_SESSION_HANDLE handle, CK_BYTE_PTR data, CK_ULONG len) {
  // The work has three steps: claim the session under the lock, fill the buffer without it, then
  // lock again to release and check. The unlocked middle step is what lets a second thread use the
  // same handle at the same time and be noticed.
  Session* session;
  {
    GUARD();
    auto it = S().sessions.find(handle);
    if (it == S().sessions.end()) return CKR_SESSION_HANDLE_INVALID;
    session = it->second;
    // fetch_add returns the earlier value, so the first user sees 0 and a second one arriving
    // meanwhile sees 1 and is counted.
    if (session->users.fetch_add(1) != 0) ++S().overlaps;
  }
  // The bytes are predictable and depend on the handle: handle 0x101 gives 1, 8, 15 and so on,
  // each reduced to one byte.
  for (CK_ULONG i = 0; i < len; ++i) data[i] = static_cast<CK_BYTE>(i * 7 + handle);
  std::lock_guard<std::mutex> guard(S().lock);
  // The pointer still works if the session was closed meanwhile, because ended sessions are kept
  // and not deleted at once.
  session->users.fetch_sub(1);
  // Only the token's removal may end a session that is in use.
  auto it = S().sessions.find(handle);
  if (it == S().sessions.end()) {
    if (!session->removed) ++S().overlaps;
    return CKR_SESSION_HANDLE_INVALID;
  }
  return CKR_OK;
}

// Takes the oldest change from the queue that p11d_insert and p11d_remove fill. With
// CKF_DONT_BLOCK an empty queue gives CKR_NO_EVENT; without it the call sleeps until there is
// something to report.
CK_RV C_WaitForSlotEvent(CK_FLAGS flags, CK_SLOT_ID_PTR slot, CK_VOID_PTR) {
  GUARD();
  unsigned long mode = S().Get("wait_mode", 0);
  const bool dontBlock = (flags & CKF_DONT_BLOCK) != 0;
  // Mode 0 supports both kinds of call, mode 1 refuses the blocking kind and mode 2 refuses both.
  if (mode == 2 || (mode == 1 && !dontBlock)) return CKR_FUNCTION_NOT_SUPPORTED;
  if (dontBlock) {
    if (S().pending.empty()) return CKR_NO_EVENT;
  } else {
    // Waiting releases the lock, so other calls go on meanwhile. The condition is checked again
    // after each wake-up, because notify_all wakes every waiter while one event serves a single
    // one of them.
    S().events.wait(guard, [] { return !S().initialized || !S().pending.empty(); });
    if (!S().initialized) return CKR_CRYPTOKI_NOT_INITIALIZED;
  }
  *slot = S().pending.front();
  S().pending.pop_front();
  return CKR_OK;
}

// Logins: the PINs are the slot texts "user_pin" (default "1234") and "so_pin" (default "87654321"); "login_rv"
// forces an answer; "init_delay_ms" slows C_InitToken; the label of the last C_InitToken, as the NUL-terminated
// text it was handed, is the slot text "last_label".
[[maybe_unused]] CK_RV C_Login(CK_SESSION_HANDLE handle, CK_USER_TYPE type, CK_UTF8CHAR_PTR pin, CK_ULONG len) {
  GUARD();
  auto it = S().sessions.find(handle);
  if (it == S().sessions.end()) return CKR_SESSION_HANDLE_INVALID;
  Slot& slot = S().slots[it->second->slot];
  // Tested with Has, so a forced CKR_OK also takes effect: the call reports success while the
  // slot's login state stays as it was.
  if (slot.Has("login_rv")) return slot.Get("login_rv", 0);
  if (type != CKU_USER && type != CKU_SO) return CKR_USER_TYPE_INVALID;
  // The same role again and a different role get different errors. With the SO logged in (2),
  // CKU_SO gives "already logged in" and CKU_USER gives "another already logged in".
  if (slot.login != 0)
    return slot.login == (type == CKU_SO ? 2u : 1u) ? CKR_USER_ALREADY_LOGGED_IN : CKR_USER_ANOTHER_ALREADY_LOGGED_IN;
  std::string want = type == CKU_SO ? slot.Text("so_pin", "87654321") : slot.Text("user_pin", "1234");
  if (pin == nullptr || std::string(reinterpret_cast<const char*>(pin), len) != want) return CKR_PIN_INCORRECT;
  slot.login = type == CKU_SO ? 2 : 1;
  return CKR_OK;
}

[[maybe_unused]] CK_RV C_Logout(CK_SESSION_HANDLE handle) {
  GUARD();
  auto it = S().sessions.find(handle);
  if (it == S().sessions.end()) return CKR_SESSION_HANDLE_INVALID;
  Slot& slot = S().slots[it->second->slot];
  if (slot.login == 0) return CKR_USER_NOT_LOGGED_IN;
  slot.login = 0;
  return CKR_OK;
}

[[maybe_unused]] CK_RV C_InitToken(CK_SLOT_ID id, CK_UTF8CHAR_PTR pin, CK_ULONG len, CK_UTF8CHAR_PTR label) {
  // The lock is dropped during the delay so that other threads can keep calling the module while a
  // token is being initialised. Slot and PIN are then handled under a fresh lock.
  unsigned long delay;
  {
    GUARD();
    if (!Present(id)) return CKR_TOKEN_NOT_PRESENT;
    delay = S().slots[id].Get("init_delay_ms", 0);
  }
  if (delay != 0) std::this_thread::sleep_for(std::chrono::milliseconds(delay));
  std::lock_guard<std::mutex> guard(S().lock);
  Slot& slot = S().slots[id];
  if (pin == nullptr || std::string(reinterpret_cast<const char*>(pin), len) != slot.Text("so_pin", "87654321")) {
    return CKR_PIN_INCORRECT;
  }
  slot.texts["last_label"] = label == nullptr ? "" : reinterpret_cast<const char*>(label);
  // C_GetTokenInfo reports this one, limited to the 32 bytes of the label field. Of a 40-character
  // label, "last_label" keeps all 40 and "label" the first 32.
  slot.texts["label"] = slot.texts["last_label"].substr(0, 32);
  return CKR_OK;
}

[[maybe_unused]] CK_RV C_InitPIN(CK_SESSION_HANDLE handle, CK_UTF8CHAR_PTR pin, CK_ULONG len) {
  GUARD();
  auto it = S().sessions.find(handle);
  if (it == S().sessions.end()) return CKR_SESSION_HANDLE_INVALID;
  Slot& slot = S().slots[it->second->slot];
  // Setting the user PIN is the SO's right, so a user login is refused here just like no login at
  // all.
  if (slot.login != 2) return CKR_USER_NOT_LOGGED_IN;
  slot.texts["user_pin"] = pin == nullptr ? "" : std::string(reinterpret_cast<const char*>(pin), len);
  return CKR_OK;
}

[[maybe_unused]] CK_RV C_SetPIN(CK_SESSION_HANDLE handle, CK_UTF8CHAR_PTR oldPin, CK_ULONG oldLen,
                                CK_UTF8CHAR_PTR newPin, CK_ULONG newLen) {
  GUARD();
  auto it = S().sessions.find(handle);
  if (it == S().sessions.end()) return CKR_SESSION_HANDLE_INVALID;
  Slot& slot = S().slots[it->second->slot];
  // Who is logged in decides which PIN is changed: the SO's own for the SO, otherwise the user
  // PIN, also when nobody is logged in. A new SO PIN also applies to the next C_InitToken.
  const char* key = slot.login == 2 ? "so_pin" : "user_pin";
  // The fallbacks must match those in C_Login and C_InitToken, or a PIN that was not set would
  // differ from one call to the next.
  std::string current = slot.Text(key, slot.login == 2 ? "87654321" : "1234");
  if (oldPin == nullptr || std::string(reinterpret_cast<const char*>(oldPin), oldLen) != current) {
    return CKR_PIN_INCORRECT;
  }
  slot.texts[key] = newPin == nullptr ? "" : std::string(reinterpret_cast<const char*>(newPin), newLen);
  return CKR_OK;
}

// ---- Key transport: DES keys, DES-CBC-PAD encryption, decryption, wrapping and unwrapping, key objects -------------
// Each call notes what it was handed and what it gave back (p11d_recorded); "wrap_rv", "unwrap_rv", "encrypt_rv",
// "decrypt_rv" (these two on the call that asks for the bytes) and "destroy_rv" (module settings) force an answer;
// CKR_OK forces none.

std::string Hex(const std::string& bytes) { return wire::to_hex(bytes); }

// A null pointer gives an empty string whatever the size says, so template entries without a value
// can be stored and noted.
std::string Bytes(const void* data, CK_ULONG size) {
  return data == nullptr ? std::string() : std::string(static_cast<const char*>(data), size);
}

// The attributes as "type=value" in hex, in the order given.
std::string TemplateText(CK_ATTRIBUTE_PTR t, CK_ULONG n) {
  // CKA_TOKEN (0x1) and CKA_ENCRYPT (0x104), both true, give "1=01,104=01": the type without
  // leading zeros, then the value bytes in memory order.
  std::string out;
  for (CK_ULONG i = 0; i < n; ++i) {
    char type[32];
    std::snprintf(type, sizeof type, "%lx", t[i].type);
    out += std::string(out.empty() ? "" : ",") + type + "=" + Hex(Bytes(t[i].pValue, t[i].ulValueLen));
  }
  return out;
}

// The order is lost, and if a type occurs twice the last value wins. TemplateText keeps both, so
// the recorded text shows exactly what was passed.
Object FromTemplate(CK_ATTRIBUTE_PTR t, CK_ULONG n) {
  Object o;
  for (CK_ULONG i = 0; i < n; ++i) o[t[i].type] = Bytes(t[i].pValue, t[i].ulValueLen);
  return o;
}

// A missing attribute counts as false, as does one that is not exactly one byte long. A key may
// therefore do only what its template expressly allowed.
bool IsTrue(const Object& o, CK_ATTRIBUTE_TYPE type) {
  auto it = o.find(type);
  return it != o.end() && it->second.size() == 1 && it->second[0] == CK_TRUE;
}

// DES-CBC with PKCS#7 padding from OpenSSL's legacy provider, in a library context of the module's own.
bool DesCbcPad(bool encrypt, const std::string& key, const std::string& iv, const std::string& in, std::string& out) {
  // Built once, on the first call. OpenSSL 3 keeps single DES in its legacy provider; loading that
  // into a separate context leaves the process's default context as it was.
  static OSSL_LIB_CTX* library = [] {
    OSSL_LIB_CTX* c = OSSL_LIB_CTX_new();
    if (c != nullptr) {
      OSSL_PROVIDER_load(c, "legacy");
      OSSL_PROVIDER_load(c, "default");
    }
    return c;
  }();
  if (library == nullptr || key.size() != 8 || iv.size() != 8) return false;
  EVP_CIPHER* cipher = EVP_CIPHER_fetch(library, "DES-CBC", nullptr);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  bool ok = cipher != nullptr && ctx != nullptr;
  int len = 0, tail = 0;
  // Padding adds 1 to 8 bytes, so this size is enough in both directions. An 8-byte key grows to
  // 16 bytes, half from the update and half from the final step.
  out.assign(in.size() + 8, '\0');
  // The chain stops at the first failure, so a cipher that could not be fetched is not used. When
  // decrypting, the final step checks the padding, which is how a wrong key or damaged data
  // usually shows.
  ok = ok &&
       EVP_CipherInit_ex2(ctx, cipher, reinterpret_cast<const unsigned char*>(key.data()),
                          reinterpret_cast<const unsigned char*>(iv.data()), encrypt ? 1 : 0, nullptr) == 1 &&
       EVP_CipherUpdate(ctx, reinterpret_cast<unsigned char*>(out.data()), &len,
                        reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size())) == 1 &&
       EVP_CipherFinal_ex(ctx, reinterpret_cast<unsigned char*>(out.data()) + len, &tail) == 1;
  EVP_CIPHER_CTX_free(ctx);
  EVP_CIPHER_free(cipher);
  // Cut to what was really written. After a failure the content of out means nothing, and callers
  // drop it.
  if (ok) out.resize(static_cast<std::size_t>(len + tail));
  return ok;
}

// The 8-byte IV of a DES-CBC-PAD mechanism; false for any other mechanism.
bool DesIv(CK_MECHANISM_PTR mechanism, std::string& iv) {
  if (mechanism == nullptr || mechanism->mechanism != CKM_DES_CBC_PAD) return false;
  // A missing IV or one of another length also fails, and callers answer all of these cases with
  // CKR_MECHANISM_INVALID.
  if (mechanism->pParameter == nullptr || mechanism->ulParameterLen != 8) return false;
  iv = Bytes(mechanism->pParameter, 8);
  return true;
}

// The two-call pattern: the length when out is null, else the bytes when they fit.
CK_RV Output(const std::string& bytes, CK_BYTE_PTR out, CK_ULONG_PTR outLen) {
  if (outLen == nullptr) return CKR_ARGUMENTS_BAD;
  if (out == nullptr) {
    *outLen = bytes.size();
    return CKR_OK;
  }
  if (*outLen < bytes.size()) {
    *outLen = bytes.size();
    return CKR_BUFFER_TOO_SMALL;
  }
  std::memcpy(out, bytes.data(), bytes.size());
  *outLen = bytes.size();
  return CKR_OK;
}

Session* FindSession(CK_SESSION_HANDLE handle) {
  auto it = S().sessions.find(handle);
  return it == S().sessions.end() ? nullptr : it->second;
}

// The pointer leads into the map and holds until that object is erased; adding other objects does
// not move it. Use it only while the lock is held.
const Object* FindObject(CK_OBJECT_HANDLE handle) {
  auto it = S().objects.find(handle);
  return it == S().objects.end() ? nullptr : &it->second;
}

CK_OBJECT_HANDLE AddObject(Object object) {
  const CK_OBJECT_HANDLE handle = S().nextObject++;
  S().objects[handle] = std::move(object);
  return handle;
}

[[maybe_unused]] CK_RV C_GenerateKey(CK_SESSION_HANDLE handle, CK_MECHANISM_PTR mechanism, CK_ATTRIBUTE_PTR t,
                                     CK_ULONG n, CK_OBJECT_HANDLE_PTR key) {
  GUARD();
  if (FindSession(handle) == nullptr) return CKR_SESSION_HANDLE_INVALID;
  if (mechanism == nullptr || mechanism->mechanism != CKM_DES_KEY_GEN) return CKR_MECHANISM_INVALID;
  if (key == nullptr || (t == nullptr && n != 0)) return CKR_ARGUMENTS_BAD;
  std::string value(8, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(value.data()), 8) != 1) return CKR_FUNCTION_FAILED;
  Object o = FromTemplate(t, n);
  // Stored at the full width of the CK_ types, because C_FindObjectsInit compares values byte by
  // byte with what a caller passes in those same types.
  const CK_OBJECT_CLASS secret = CKO_SECRET_KEY;
  const CK_KEY_TYPE des = CKK_DES;
  // Written after the template has been taken over, so the template cannot change the class, type
  // or value of the generated key.
  o[CKA_CLASS] = Bytes(&secret, sizeof secret);
  o[CKA_KEY_TYPE] = Bytes(&des, sizeof des);
  o[CKA_VALUE] = value;
  S().recorded["generate_template"] = TemplateText(t, n);
  // Lets a test repeat the encryption or wrapping on its own and compare the results.
  S().recorded["des_key"] = Hex(value);
  *key = AddObject(std::move(o));
  return CKR_OK;
}

[[maybe_unused]] CK_RV C_DestroyObject(CK_SESSION_HANDLE handle, CK_OBJECT_HANDLE object) {
  GUARD();
  if (FindSession(handle) == nullptr) return CKR_SESSION_HANDLE_INVALID;
  // A forced error leaves the object in place, so p11d_objects still counts it.
  if (const CK_RV forced = S().Get("destroy_rv", CKR_OK); forced != CKR_OK) return forced;
  return S().objects.erase(object) != 0 ? CKR_OK : CKR_OBJECT_HANDLE_INVALID;
}

[[maybe_unused]] CK_RV C_FindObjectsInit(CK_SESSION_HANDLE handle, CK_ATTRIBUTE_PTR t, CK_ULONG n) {
  GUARD();
  Session* session = FindSession(handle);
  if (session == nullptr) return CKR_SESSION_HANDLE_INVALID;
  if (t == nullptr && n != 0) return CKR_ARGUMENTS_BAD;
  const Object match = FromTemplate(t, n);
  // A new search simply replaces an unfinished one on the same session.
  session->found.clear();
  for (const auto& [object, attributes] : S().objects) {
    // Stays true when there is nothing to compare, so an empty template finds every object. An
    // attribute the object lacks counts as a mismatch.
    bool all = true;
    for (const auto& [type, value] : match) {
      auto it = attributes.find(type);
      all = all && it != attributes.end() && it->second == value;
    }
    // The result is a snapshot in rising handle order. Objects created or destroyed afterwards do
    // not change what C_FindObjects hands out.
    if (all) session->found.push_back(object);
  }
  return CKR_OK;
}

[[maybe_unused]] CK_RV C_FindObjects(CK_SESSION_HANDLE handle, CK_OBJECT_HANDLE_PTR out, CK_ULONG max,
                                     CK_ULONG_PTR count) {
  GUARD();
  Session* session = FindSession(handle);
  if (session == nullptr) return CKR_SESSION_HANDLE_INVALID;
  if (count == nullptr || (out == nullptr && max != 0)) return CKR_ARGUMENTS_BAD;
  *count = std::min<CK_ULONG>(max, session->found.size());
  // What is handed out is removed from the front, so repeated calls walk through the result. Three
  // matches read with max 2 give 2, then 1, then 0, which tells the caller to stop.
  std::copy(session->found.begin(), session->found.begin() + *count, out);
  session->found.erase(session->found.begin(), session->found.begin() + *count);
  return CKR_OK;
}

[[maybe_unused]] CK_RV C_FindObjectsFinal(CK_SESSION_HANDLE handle) {
  GUARD();
  Session* session = FindSession(handle);
  if (session == nullptr) return CKR_SESSION_HANDLE_INVALID;
  session->found.clear();
  return CKR_OK;
}

// Shared first half of encryption and decryption; the caller already holds the lock. It checks
// session, mechanism, key and permission in that order and stores the operation only when all
// pass, so a refused init leaves an earlier operation untouched.
CK_RV OperationInit(CK_SESSION_HANDLE handle, CK_MECHANISM_PTR mechanism, CK_OBJECT_HANDLE key, bool encrypt) {
  Session* session = FindSession(handle);
  if (session == nullptr) return CKR_SESSION_HANDLE_INVALID;
  std::string iv;
  if (!DesIv(mechanism, iv)) return CKR_MECHANISM_INVALID;
  const Object* o = FindObject(key);
  if (o == nullptr) return CKR_KEY_HANDLE_INVALID;
  if (!IsTrue(*o, encrypt ? CKA_ENCRYPT : CKA_DECRYPT)) return CKR_KEY_FUNCTION_NOT_PERMITTED;
  session->operation = DesOperation{true, encrypt, o->at(CKA_VALUE), iv};
  S().recorded[encrypt ? "encrypt_iv" : "decrypt_iv"] = Hex(iv);
  return CKR_OK;
}

CK_RV OperationRun(CK_SESSION_HANDLE handle, bool encrypt, CK_BYTE_PTR in, CK_ULONG inLen, CK_BYTE_PTR out,
                   CK_ULONG_PTR outLen) {
  Session* session = FindSession(handle);
  if (session == nullptr) return CKR_SESSION_HANDLE_INVALID;
  DesOperation& op = session->operation;
  if (!op.active || op.encrypt != encrypt) return CKR_OPERATION_NOT_INITIALIZED;
  // A forced answer comes to the call that asks for the bytes, after the length was given.
  const CK_RV forced = S().Get(encrypt ? "encrypt_rv" : "decrypt_rv", CKR_OK);
  if (out != nullptr && forced != CKR_OK) {
    op.active = false;
    return forced;
  }
  std::string result;
  // The whole input is processed on every call, including the length question. The stored key and
  // IV do not change, so the second call gives the same bytes. Encrypting 8 bytes answers 16 first
  // and then delivers those 16.
  if (!DesCbcPad(encrypt, op.key, op.iv, Bytes(in, inLen), result)) {
    // Input that cannot be processed ends the operation even on the length question, and the
    // caller has to begin again with an init.
    op.active = false;
    return encrypt ? CKR_FUNCTION_FAILED : CKR_ENCRYPTED_DATA_INVALID;
  }
  const CK_RV rv = Output(result, out, outLen);
  // A length question and a buffer too small keep the operation; anything else ends it.
  if (out != nullptr && rv != CKR_BUFFER_TOO_SMALL) {
    op.active = false;
    S().recorded[encrypt ? "encrypt_output" : "decrypt_output"] = Hex(result);
  }
  return rv;
}

[[maybe_unused]] CK_RV C_EncryptInit(CK_SESSION_HANDLE handle, CK_MECHANISM_PTR mechanism, CK_OBJECT_HANDLE key) {
  GUARD();
  return OperationInit(handle, mechanism, key, true);
}

[[maybe_unused]] CK_RV C_Encrypt(CK_SESSION_HANDLE handle, CK_BYTE_PTR in, CK_ULONG inLen, CK_BYTE_PTR out,
                                 CK_ULONG_PTR outLen) {
  GUARD();
  return OperationRun(handle, true, in, inLen, out, outLen);
}

[[maybe_unused]] CK_RV C_DecryptInit(CK_SESSION_HANDLE handle, CK_MECHANISM_PTR mechanism, CK_OBJECT_HANDLE key) {
  GUARD();
  return OperationInit(handle, mechanism, key, false);
}

[[maybe_unused]] CK_RV C_Decrypt(CK_SESSION_HANDLE handle, CK_BYTE_PTR in, CK_ULONG inLen, CK_BYTE_PTR out,
                                 CK_ULONG_PTR outLen) {
  GUARD();
  return OperationRun(handle, false, in, inLen, out, outLen);
}

// Wrapping is a single call: key and IV come with it and nothing is kept in the session, so a
// length question needs no clean-up.
[[maybe_unused]] CK_RV C_WrapKey(CK_SESSION_HANDLE handle, CK_MECHANISM_PTR mechanism, CK_OBJECT_HANDLE wrapping,
                                 CK_OBJECT_HANDLE key, CK_BYTE_PTR out, CK_ULONG_PTR outLen) {
  GUARD();
  if (FindSession(handle) == nullptr) return CKR_SESSION_HANDLE_INVALID;
  std::string iv;
  if (!DesIv(mechanism, iv)) return CKR_MECHANISM_INVALID;
  const Object* w = FindObject(wrapping);
  const Object* k = FindObject(key);
  if (w == nullptr || !IsTrue(*w, CKA_WRAP)) return CKR_WRAPPING_KEY_HANDLE_INVALID;
  if (k == nullptr) return CKR_KEY_HANDLE_INVALID;
  if (!IsTrue(*k, CKA_EXTRACTABLE)) return CKR_KEY_UNEXTRACTABLE;
  // Comes after the checks on keys and permissions, so a forced answer does not hide a caller's
  // mistake in those.
  if (const CK_RV forced = S().Get("wrap_rv", CKR_OK); forced != CKR_OK) return forced;
  std::string wrapped;
  if (!DesCbcPad(true, w->at(CKA_VALUE), iv, k->count(CKA_VALUE) ? k->at(CKA_VALUE) : "", wrapped))
    return CKR_FUNCTION_FAILED;
  S().recorded["wrap_iv"] = Hex(iv);
  // The length question leaves no output record. A fetch with a buffer that is too small does,
  // since the bytes have already been computed.
  if (out != nullptr) S().recorded["wrap_output"] = Hex(wrapped);
  return Output(wrapped, out, outLen);
}

[[maybe_unused]] CK_RV C_UnwrapKey(CK_SESSION_HANDLE handle, CK_MECHANISM_PTR mechanism, CK_OBJECT_HANDLE unwrapping,
                                   CK_BYTE_PTR wrapped, CK_ULONG wrappedLen, CK_ATTRIBUTE_PTR t, CK_ULONG n,
                                   CK_OBJECT_HANDLE_PTR key) {
  GUARD();
  if (FindSession(handle) == nullptr) return CKR_SESSION_HANDLE_INVALID;
  std::string iv;
  if (!DesIv(mechanism, iv)) return CKR_MECHANISM_INVALID;
  if (key == nullptr || wrapped == nullptr || (t == nullptr && n != 0)) return CKR_ARGUMENTS_BAD;
  const Object* u = FindObject(unwrapping);
  if (u == nullptr || !IsTrue(*u, CKA_UNWRAP)) return CKR_UNWRAPPING_KEY_HANDLE_INVALID;
  // Noted before the forced answer and before decrypting, so a test can inspect what was handed
  // over even when unwrapping fails.
  S().recorded["unwrap_iv"] = Hex(iv);
  S().recorded["unwrap_input"] = Hex(Bytes(wrapped, wrappedLen));
  S().recorded["unwrap_template"] = TemplateText(t, n);
  if (const CK_RV forced = S().Get("unwrap_rv", CKR_OK); forced != CKR_OK) return forced;
  std::string plain;
  if (!DesCbcPad(false, u->at(CKA_VALUE), iv, Bytes(wrapped, wrappedLen), plain)) return CKR_WRAPPED_KEY_INVALID;
  Object o = FromTemplate(t, n);
  // The decrypted bytes replace any CKA_VALUE in the template. Unlike in C_GenerateKey, class and
  // key type are taken from the template as they are.
  o[CKA_VALUE] = plain;
  *key = AddObject(std::move(o));
  return CKR_OK;
}

// Built once when the module is loaded and shared by all callers.
CK_FUNCTION_LIST gList = [] {
  CK_FUNCTION_LIST list;
  // An entry that is not assigned below stays a null pointer, so a caller has to test it before
  // calling through it.
  std::memset(&list, 0, sizeof list);
  list.version = {2, 40};
  list.C_Initialize = C_Initialize;
  list.C_Finalize = C_Finalize;
  list.C_GetInfo = C_GetInfo;
  list.C_GetSlotList = C_GetSlotList;
  list.C_GetSlotInfo = C_GetSlotInfo;
  list.C_GetTokenInfo = C_GetTokenInfo;
  list.C_GetMechanismList = C_GetMechanismList;
  list.C_GetMechanismInfo = C_GetMechanismInfo;
  list.C_OpenSession = C_OpenSession;
  list.C_CloseSession = C_CloseSession;
  list.C_CloseAllSessions = C_CloseAllSessions;
  list.C_GenerateRandom = C_GenerateRandom;
  list.C_WaitForSlotEvent = C_WaitForSlotEvent;
#if P11DOUBLE_VENDOR
  // The plain build keeps some entry points empty, as a module may.
  list.C_Login = C_Login;
  list.C_Logout = C_Logout;
  list.C_InitToken = C_InitToken;
  list.C_InitPIN = C_InitPIN;
  list.C_SetPIN = C_SetPIN;
  list.C_GenerateKey = C_GenerateKey;
  list.C_DestroyObject = C_DestroyObject;
  list.C_FindObjectsInit = C_FindObjectsInit;
  list.C_FindObjects = C_FindObjects;
  list.C_FindObjectsFinal = C_FindObjectsFinal;
  list.C_EncryptInit = C_EncryptInit;
  list.C_Encrypt = C_Encrypt;
  list.C_DecryptInit = C_DecryptInit;
  list.C_Decrypt = C_Decrypt;
  list.C_WrapKey = C_WrapKey;
  list.C_UnwrapKey = C_UnwrapKey;
#endif
  return list;
}();

}  // namespace

// Takes no lock, needs no C_Initialize and is not counted; a caller needs the table before it can
// initialise anything.
P11D_EXPORT CK_RV C_GetFunctionList(CK_FUNCTION_LIST_PTR_PTR list) {
  if (list == nullptr) return CKR_ARGUMENTS_BAD;
  *list = &gList;
  return CKR_OK;
}

#if P11DOUBLE_VENDOR
P11D_EXPORT CK_RV C_RegisterLogCallback(CK_VENDOR_LOG_CALLBACK callback) {
  // Locks by hand where its neighbours use GUARD, because the callback has to be registered before
  // C_Initialize in order to receive that function's message.
  std::lock_guard<std::mutex> guard(S().lock);
  Count(__func__);
  S().logCallback = callback;
  return CKR_OK;
}

P11D_EXPORT CK_RV C_GetTokenExtFlags(CK_SLOT_ID id, CK_ULONG_PTR flags) {
  GUARD();
  if (!ValidSlot(id)) return CKR_SLOT_ID_INVALID;
  CK_RV rv = S().slots[id].Get("ext_flags_rv", CKR_OK);
  if (rv != CKR_OK) return rv;
  *flags = S().slots[id].Get("ext_flags", 0);
  return CKR_OK;
}

P11D_EXPORT CK_RV C_ReloadSlotsRequest(CK_ULONG) {
  GUARD();
  // Fails unless the test sets "reload_rv", so success has to be asked for.
  return S().Get("reload_rv", CKR_FUNCTION_FAILED);
}

P11D_EXPORT CK_RV C_GetTokenParent(CK_SLOT_ID id, CK_SLOT_ID_PTR parent) {
  GUARD();
  // A slot without the setting reports failure, not itself, as its parent.
  if (!ValidSlot(id) || !S().slots[id].Has("parent")) return CKR_FUNCTION_FAILED;
  *parent = S().slots[id].Get("parent", id);
  return CKR_OK;
}

P11D_EXPORT CK_RV C_RIDO_GetProfile(CK_SLOT_ID id, CK_VOID_PTR, CK_VOID_PTR, CK_VOID_PTR, CK_VOID_PTR,
                                    CK_BYTE_PTR max_attempts, CK_VOID_PTR, CK_VOID_PTR, CK_VOID_PTR, CK_VOID_PTR,
                                    CK_VOID_PTR, CK_VOID_PTR, CK_VOID_PTR, CK_VOID_PTR, CK_VOID_PTR, CK_VOID_PTR,
                                    CK_VOID_PTR, CK_VOID_PTR) {
  GUARD();
  // Of the many outputs only the attempt limit is filled in; the unnamed parameters are ignored
  // and what they point to is left unchanged.
  if (!ValidSlot(id) || !S().slots[id].Has("max_attempts")) return CKR_FUNCTION_FAILED;
  *max_attempts = static_cast<CK_BYTE>(S().slots[id].Get("max_attempts", 0));
  return CKR_OK;
}

P11D_EXPORT CK_RV C_RIDO_GetPinCounter(CK_SESSION_HANDLE handle, CK_ULONG which, CK_BYTE_PTR counter) {
  GUARD();
  auto it = S().sessions.find(handle);
  if (it == S().sessions.end()) return CKR_SESSION_HANDLE_INVALID;
  const Slot& slot = S().slots[it->second->slot];
  // Answers for counter 1 alone, and only when the test has set "attempts_left". C_Login does not
  // lower that number on a wrong PIN.
  if (which != 1 || !slot.Has("attempts_left")) return CKR_FUNCTION_FAILED;
  *counter = static_cast<CK_BYTE>(slot.Get("attempts_left", 0));
  return CKR_OK;
}

// These three are there so that the symbols can be found. They fail without taking the lock or
// being counted, so p11d_calls shows nothing for them.
P11D_EXPORT CK_RV C_GetRandomSeed(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG_PTR) { return CKR_FUNCTION_FAILED; }
P11D_EXPORT CK_RV C_SetRandomSeed(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG) { return CKR_FUNCTION_FAILED; }
P11D_EXPORT CK_RV C_InitializeUser(CK_VOID_PTR) { return CKR_FUNCTION_FAILED; }
#endif

// Brings the module back to its starting state between tests. The registered log callback is kept.
P11D_EXPORT void p11d_reset(void) {
  std::lock_guard<std::mutex> guard(S().lock);
  S().initialized = false;
  S().values.clear();
  S().texts.clear();
  for (Slot& slot : S().slots) slot = Slot{};
  // Moves the live sessions to the ended list first, so that the loop below frees every session
  // exactly once.
  ClearSessions();
  // C_GenerateRandom holds a session pointer while it works without the lock, so a test must let
  // such calls finish before it resets.
  for (Session* session : S().ended) delete session;
  S().ended.clear();
  S().nextHandle = 0x100;
  S().pending.clear();
  S().calls.clear();
  S().lastOpenFlags = 0;
  S().overlaps = 0;
  S().objects.clear();
  S().nextObject = 0x1000;
  S().recorded.clear();
  // Waiters wake to find the module uninitialised and return instead of sleeping on into the next
  // test.
  S().events.notify_all();
}

// Names are not checked: a misspelt key is stored and simply has no effect. The other setters
// behave the same way.
P11D_EXPORT void p11d_set(const char* key, unsigned long value) {
  std::lock_guard<std::mutex> guard(S().lock);
  S().values[key] = value;
}

P11D_EXPORT void p11d_set_text(const char* key, const char* value) {
  std::lock_guard<std::mutex> guard(S().lock);
  S().texts[key] = value;
}

P11D_EXPORT void p11d_set_slot(unsigned long slot, const char* key, unsigned long value) {
  std::lock_guard<std::mutex> guard(S().lock);
  // A slot number outside the array is silently ignored. Setting "present" this way changes the
  // state without an event, whereas p11d_insert and p11d_remove also queue one.
  if (slot < kSlots) S().slots[slot].values[key] = value;
}

P11D_EXPORT void p11d_set_slot_text(unsigned long slot, const char* key, const char* value) {
  std::lock_guard<std::mutex> guard(S().lock);
  if (slot < kSlots) S().slots[slot].texts[key] = value;
}

P11D_EXPORT void p11d_add_mechanism(unsigned long slot, unsigned long type, unsigned long flags, unsigned long min_key,
                                    unsigned long max_key) {
  std::lock_guard<std::mutex> guard(S().lock);
  // The order changes here: CK_MECHANISM_INFO holds the smallest and largest key size first and
  // the flags last.
  if (slot < kSlots) S().slots[slot].mechanisms.push_back({type, {min_key, max_key, flags}});
}

P11D_EXPORT void p11d_fill_mechanisms(unsigned long slot, unsigned long count) {
  std::lock_guard<std::mutex> guard(S().lock);
  if (slot >= kSlots) return;
  for (unsigned long i = 0; i < count; ++i) {
    // Appends consecutive made-up types, so a count of 3 gives 0x80001000 to 0x80001002. This
    // makes long lists for testing a caller's buffers.
    S().slots[slot].mechanisms.push_back({0x80001000UL + i, {0, 0, CKF_SIGN}});
  }
}

P11D_EXPORT void p11d_insert(unsigned long slot) {
  std::lock_guard<std::mutex> guard(S().lock);
  if (slot >= kSlots) return;
  S().slots[slot].values["present"] = 1;
  S().pending.push_back(slot);
  S().events.notify_all();
}

P11D_EXPORT void p11d_remove(unsigned long slot) {
  std::lock_guard<std::mutex> guard(S().lock);
  if (slot >= kSlots) return;
  S().slots[slot].values["present"] = 0;
  // Sessions end marked as removed, so work in progress on them gets an invalid handle but is not
  // counted as an overlap.
  DropSlotSessions(slot);
  S().pending.push_back(slot);
  S().events.notify_all();
}

P11D_EXPORT const char* p11d_slot_text(unsigned long slot, const char* key) {
  std::lock_guard<std::mutex> guard(S().lock);
  if (slot >= kSlots) return "";
  auto it = S().slots[slot].texts.find(key);
  // The pointer leads into the stored string and outlives the lock. Copy the text before that
  // setting is changed or the module is reset. p11d_recorded returns its texts the same way.
  return it == S().slots[slot].texts.end() ? "" : it->second.c_str();
}

P11D_EXPORT unsigned long p11d_slot_login(unsigned long slot) {
  std::lock_guard<std::mutex> guard(S().lock);
  return slot < kSlots ? S().slots[slot].login : 0;
}

P11D_EXPORT unsigned long p11d_calls(const char* function) {
  std::lock_guard<std::mutex> guard(S().lock);
  // Looks up without inserting, so asking about a function that was not called gives 0 and leaves
  // the map unchanged.
  auto it = S().calls.find(function);
  return it == S().calls.end() ? 0 : it->second;
}

P11D_EXPORT unsigned long p11d_open_sessions(unsigned long slot) {
  std::lock_guard<std::mutex> guard(S().lock);
  return slot < kSlots ? S().slots[slot].openSessions : 0;
}

P11D_EXPORT unsigned long p11d_last_open_flags(void) {
  std::lock_guard<std::mutex> guard(S().lock);
  return S().lastOpenFlags;
}

P11D_EXPORT unsigned long p11d_overlaps(void) { return S().overlaps.load(); }

P11D_EXPORT const char* p11d_recorded(const char* what) {
  std::lock_guard<std::mutex> guard(S().lock);
  auto it = S().recorded.find(what);
  // Each name holds the latest value alone: a second C_EncryptInit, for example, replaces
  // "encrypt_iv".
  return it == S().recorded.end() ? "" : it->second.c_str();
}

// Counts all objects in the module, so a test can check that temporary keys were destroyed.
P11D_EXPORT unsigned long p11d_objects(void) {
  std::lock_guard<std::mutex> guard(S().lock);
  return S().objects.size();
}
