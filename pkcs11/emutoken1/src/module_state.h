// The module's state shared by its entry-point files: slots with their tokens, containers, objects and sessions,
// and the slot-table operations the entry points and the slot thread use.
#pragma once

#include <p11vendor/vendor.h>

#include <condition_variable>
#include <cstdint>
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <semaphore>
#include <shared_mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "holders.h"

namespace emutoken1 {

// One reference to a holder: adopts a new holder, adds a reference when copied.
template <class T>
class Ref {
public:
  Ref() = default;
  explicit Ref(T* adopted) : p_(adopted) {}
  Ref(const Ref& other) : p_(other.p_) {
    if (p_) p_->AddRef();
  }
  Ref(Ref&& other) noexcept : p_(std::exchange(other.p_, nullptr)) {}
  Ref& operator=(Ref other) {
    std::swap(p_, other.p_);
    return *this;
  }
  ~Ref() {
    if (p_) p_->Release();
  }
  T* get() const { return p_; }
  T* operator->() const { return p_; }

private:
  T* p_ = nullptr;
};

using ProviderRef = Ref<ProviderData>;
using KeyRef = Ref<KeyData>;

enum ReaderKind : uint32_t { kRegistry = 0, kHdImage = 1, kSmartCard = 2, kFat12 = 3, kFlash = 4 };
ReaderKind reader_kind(std::string_view name);
const char* reader_kind_name(ReaderKind kind);

enum ObjectKind : uint32_t { kCertificate = 0, kPrivateKey = 1, kPublicKey = 2, kCipherKey = 3 };

struct ObjectData {
  CK_OBJECT_HANDLE handle = 0;
  ObjectKind kind = kPublicKey;
  KeyRef own;     // keys outside containers
  KeyRef cached;  // the container's key, unless delayed
  int container = -1;
  bool has_id = false;
  std::vector<uint8_t> id;
};

struct ContainerData {
  bool machine = false;
  bool is_new = false;
  std::string fqcn;
  std::string open_name;
  std::string display;
  ProviderRef provider;
};

struct FindAttribute {
  CK_ATTRIBUTE_TYPE type;
  std::vector<uint8_t> value;
};

struct SessionData {
  // Calls that run under the shared slot-table lock change the session's fields under this one.
  std::mutex op_lock;
  std::vector<FindAttribute> find_template;
  long cursor = -1;
  CK_SESSION_HANDLE handle = 0;
  CK_OBJECT_HANDLE op_key = 0;
  CK_MECHANISM_TYPE op_mechanism = 0;
  bool raw = false;
  std::vector<CK_SLOT_ID> child_slots;
  // Filled under the shared slot-table lock, so it has its own.
  std::mutex cache_lock;
  std::map<std::string, ProviderRef> provider_cache;
};

struct SlotData {
  CK_VOID_PTR application = nullptr;
  CK_NOTIFY notify = nullptr;
  ReaderKind kind = kSmartCard;
  std::vector<std::unique_ptr<ObjectData>> objects;
  bool logged_in = false;
  uint32_t session_count = 0;
  std::vector<std::unique_ptr<SessionData>> sessions;
  std::vector<ContainerData> containers;
  std::string serial = std::string(16, ' ');
  // A card's own serial, read when it was inserted: what its slot shows again once it holds no container.
  std::string card_serial = std::string(16, ' ');
  std::string reader_name;
  std::string label;
  std::string pin;
  bool present = false;
  bool removable = false;
  std::atomic<uint32_t> events{0};
  bool no_login = false;
  int parent = -1;
};

struct Options {
  bool delayed = false;
  bool enum_slots_on_init = true;
  bool debug = false;
  bool read_removable = false;
  std::string keygen_pin = "90817263";
};

struct ModuleData {
  std::vector<std::unique_ptr<SlotData>> slots;
  std::shared_mutex slot_lock;
  std::counting_semaphore<0x7FFFFFFF> slot_events{0};
  ProviderRef module_provider;
  Options options;
  bool keygen_seen[5] = {};
  uint32_t mode = 0;
  std::string section = "VuzaroPro";
  bool initialised = false;  // under slot_lock
  std::mutex reload_lock;
  std::condition_variable reload_cv;
  uint32_t reload_requests = 0;
  uint32_t reload_waiters = 0;
  // Passes of the slot thread begun and finished, so a reload request can wait for one begun after it.
  uint64_t passes_started = 0;
  uint64_t passes_done = 0;
  bool thread_running = false;
  uint32_t csp_major = 0;
  uint32_t csp_minor = 0;
  uint32_t object_generation = 0;
  uint32_t session_counter = 0;
  std::thread slot_thread;
  std::mutex init_lock;  // orders C_Initialize and C_Finalize
};

ModuleData& module();
bool machine_module();

// Writes `pin` over with zeros before it is emptied.
void wipe(std::string& secret);

// Slot-table operations; the caller holds the slot lock exclusively.
CK_SLOT_ID new_slot_row();
void init_slot(SlotData& slot, ReaderKind kind);
void clear_slot(SlotData& slot);
void close_session(SlotData& slot, SessionData& session);
// Ends the session's search: no template, no cursor. The caller also holds the session's op_lock when the slot
// lock is shared.
void end_search(SessionData& session);
int add_container(SlotData& slot, const std::string& display, DWORD flags, const std::string& fqcn,
                  const std::string& open_name, DWORD type);
void set_slot_name(SlotData& slot, const std::string& name);
// The keygen slot's fixed label and serial for its reader kind.
void set_keygen_name(SlotData& slot);
void remove_container(SlotData& slot, int index, bool erase);
int create_container(SlotData& slot, DWORD type);
CK_OBJECT_HANDLE add_object(SlotData& slot, std::unique_ptr<ObjectData> object, int container);
void raise_event(SlotData& slot);
CK_SLOT_ID new_child_slot(CK_SLOT_ID parent);
void read_private_keys(SlotData& slot);

// Holders for a container, an object or a session's use of a container.
// A new context of a logged-in token presents the token's PIN: the layer keeps a login per context.
ProviderRef container_provider(SlotData& slot, const ContainerData& container, DWORD flags,
                               DWORD type = PROV_GOST_2001_DH);
ProviderRef object_provider(SlotData& slot, const ObjectData& object);
ProviderRef session_provider(SlotData& slot, int container, SessionData& session);
KeyRef AcquireKey(const ProviderRef& provider, const ObjectData* object);
bool set_id_attr(ObjectData& object, ProviderData* provider, const uint8_t* bytes, size_t length);
ObjectData* find_object_by_id(SlotData& slot, ObjectKind kind, const uint8_t* bytes, size_t length);

// The session by handle in the present slots; logs and answers CKR_SESSION_HANDLE_INVALID when unknown.
CK_RV find_session(const char* function, CK_SESSION_HANDLE handle, SessionData*& session, CK_SLOT_ID& slot);
// The object by handle in the session's slot, then its child slots; the slot where it was found replaces `slot`.
ObjectData* find_object(CK_OBJECT_HANDLE handle, SessionData& session, CK_SLOT_ID& slot);

// One enumeration pass (the caller holds the slot lock exclusively) and the removal checks after it.
void enum_containers(std::vector<std::string>& found, bool traces);
void check_removed(const std::vector<std::string>& found);
void slot_thread();
void read_options();

}  // namespace emutoken1
