// Slots over the CSP's readers and key containers: the slot-table operations, the enumeration pass, the removal
// checks and the slot thread that runs them in the background.
#include <dirmap/dirmap.h>
#include <secret/secret_string.h>

#include <chrono>
#include <cstring>
#include <ctime>

#include "cfg_file.h"
#include "module_state.h"
#include "slot_names.h"

namespace emutoken1 {

using softtoken::kLogDebug;
using softtoken::kLogError;
using softtoken::kLogWarning;
using softtoken::kSeverityError;
using softtoken::kSeverityInfo;
using softtoken::kSeverityWarning;

namespace {

constexpr DWORD kMachineOpen = CRYPT_SILENT | CRYPT_MACHINE_KEYSET;
constexpr DWORD kTypeBase = PROV_GOST_2001_DH;
constexpr size_t kNameBuffer = 260;
constexpr char kKeygenSerial[] = "41437621        ";

bool starts_nocase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    char c = text[i];
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (c != prefix[i]) return false;
  }
  return true;
}

bool text_param(HCRYPTPROV prov, DWORD param, std::string& out, DWORD* error = nullptr) {
  char buffer[kNameBuffer] = {};
  DWORD length = sizeof buffer;
  if (!CryptGetProvParam(prov, param, reinterpret_cast<BYTE*>(buffer), &length, 0)) {
    if (error) *error = GetLastError();
    return false;
  }
  out.assign(buffer, strnlen(buffer, sizeof buffer));
  return true;
}

bool in_list(const std::vector<std::string>& list, const std::string& item) {
  for (const std::string& s : list)
    if (s == item) return true;
  return false;
}

std::string label_of(const SlotData& slot) { return slot.label.empty() ? slot.reader_name : slot.label; }

}  // namespace

ReaderKind reader_kind(std::string_view name) {
  if (starts_nocase(name, "HDIMAGE")) return kHdImage;
  if (starts_nocase(name, "REGISTRY")) return kRegistry;
  if (starts_nocase(name, "FAT12")) return kFat12;
  if (starts_nocase(name, "FLASH")) return kFlash;
  return kSmartCard;
}

const char* reader_kind_name(ReaderKind kind) {
  switch (kind) {
    case kRegistry:
      return "REGISTRY";
    case kHdImage:
      return "HDIMAGE";
    case kFat12:
      return "FAT12";
    case kFlash:
      return "FLASH";
    default:
      return "SCARD";
  }
}

void wipe(std::string& value) { secret::wipe(value); }

void raise_event(SlotData& slot) {
  ++slot.events;
  module().slot_events.release();
}

CK_SLOT_ID new_slot_row() {
  ModuleData& m = module();
  for (CK_SLOT_ID id = 0; id < m.slots.size(); ++id) {
    if (!m.slots[id]->present) {
      m.slots[id]->events = 0;
      return id;
    }
  }
  m.slots.push_back(std::make_unique<SlotData>());
  return m.slots.size() - 1;
}

void init_slot(SlotData& slot, ReaderKind kind) {
  slot.present = true;
  slot.removable = kind == kSmartCard || kind == kFat12 || kind == kFlash;
  slot.kind = kind;
  slot.no_login = false;
  for (auto& s : slot.sessions) {
    s->handle = 0;
    end_search(*s);
    s->op_key = 0;
    s->child_slots.clear();
    std::lock_guard<std::mutex> hold(s->cache_lock);
    s->provider_cache.clear();
  }
  slot.session_count = 0;
  slot.logged_in = false;
  slot.objects.clear();
  slot.containers.clear();
  wipe(slot.pin);
  slot.reader_name.clear();
  slot.label.clear();
  slot.parent = -1;
  slot.serial = std::string(16, ' ');
  slot.card_serial = slot.serial;
}

void end_search(SessionData& session) {
  session.find_template.clear();
  session.cursor = -1;
}

void close_session(SlotData& slot, SessionData& session) {
  if (session.cursor >= 0 || !session.find_template.empty()) {
    log().write(kLogWarning, kSeverityWarning, "close_session(): application didn't do C_FindObjectsFinal");
    end_search(session);
  }
  session.handle = 0;
  slot.application = nullptr;
  slot.notify = nullptr;
  session.op_key = 0;
  if (slot.session_count > 0) --slot.session_count;
  session.child_slots.clear();
  std::lock_guard<std::mutex> hold(session.cache_lock);
  session.provider_cache.clear();
}

namespace {

// A session reaches the objects of the tokens its key generation made by their slot ids. A vanished token's id
// goes to the next new token, which is someone else's: no session may keep reaching it through the old id.
void forget_child_slot(const SlotData& gone) {
  ModuleData& m = module();
  CK_SLOT_ID id = 0;
  while (id < m.slots.size() && m.slots[id].get() != &gone) ++id;
  if (id == m.slots.size()) return;
  for (auto& slot : m.slots)
    for (auto& s : slot->sessions) std::erase(s->child_slots, id);
}

}  // namespace

void clear_slot(SlotData& slot) {
  forget_child_slot(slot);
  slot.objects.clear();
  slot.containers.clear();
  slot.reader_name.clear();
  slot.label.clear();
  wipe(slot.pin);
  for (auto& s : slot.sessions)
    if (s->handle != 0) close_session(slot, *s);
  slot.logged_in = false;
}

void set_slot_name(SlotData& slot, const std::string& name) {
  const SlotName n = slot_name(slot.kind == kSmartCard, name);
  slot.serial = n.serial;
  slot.label = n.label;
}

void set_keygen_name(SlotData& slot) {
  slot.label = std::string(reader_kind_name(slot.kind)) + " keygen" + (module().mode == 1 ? " user" : "");
  slot.serial = kKeygenSerial;
}

namespace {

// A card named itself after its first container: with the last one gone it is the card again, as it was inserted,
// which is also what the next pass reads from the reader.
void restore_card_name(SlotData& slot) {
  if (slot.kind != kSmartCard || !slot.containers.empty()) return;
  slot.label.clear();
  slot.serial = slot.card_serial;
}

}  // namespace

int add_container(SlotData& slot, const std::string& display, DWORD flags, const std::string& fqcn,
                  const std::string& open_name, DWORD type) {
  log().write(kLogDebug, kSeverityInfo, "Adding container %s (fqcn: %s)", display.c_str(), fqcn.c_str());
  ContainerData c;
  c.machine = (flags & CRYPT_MACHINE_KEYSET) != 0;
  c.fqcn = fqcn;
  c.open_name = open_name;
  c.display = display;
  if (!module().options.delayed) c.provider = ProviderRef(new ProviderData(open_name.c_str(), flags, type, 0));
  slot.containers.push_back(std::move(c));
  if (slot.containers.size() == 1) set_slot_name(slot, display);
  return static_cast<int>(slot.containers.size()) - 1;
}

ProviderRef container_provider(SlotData& slot, const ContainerData& container, DWORD flags, DWORD type) {
  if (valid(container.provider.get())) return container.provider;
  if (flags == 0) flags = container.machine ? kMachineOpen : 0;
  ProviderRef p(new ProviderData(container.open_name.c_str(), flags, type, 0));
  if (valid(p.get()) && slot.logged_in && !slot.pin.empty()) login(p.get(), slot.pin);
  return p;
}

ProviderRef object_provider(SlotData& slot, const ObjectData& object) {
  if (object.container < 0) return module().module_provider;
  if (static_cast<size_t>(object.container) >= slot.containers.size()) return ProviderRef();
  return container_provider(slot, slot.containers[object.container], 0);
}

ProviderRef session_provider(SlotData& slot, int container, SessionData& session) {
  if (container < 0) return module().module_provider;
  if (static_cast<size_t>(container) >= slot.containers.size()) return ProviderRef();
  const ContainerData& c = slot.containers[container];
  std::lock_guard<std::mutex> hold(session.cache_lock);
  auto it = session.provider_cache.find(c.open_name);
  if (it != session.provider_cache.end() && valid(it->second.get())) return it->second;
  ProviderRef p(new ProviderData(c.open_name.c_str(), c.machine ? kMachineOpen : 0, kTypeBase, 0));
  // The layer keeps a login per context: a new context of a logged-in token presents the token's PIN.
  if (valid(p.get()) && slot.logged_in && !slot.pin.empty()) login(p.get(), slot.pin);
  session.provider_cache[c.open_name] = p;
  return p;
}

KeyRef AcquireKey(const ProviderRef& provider, const ObjectData* object) {
  if (!valid(provider.get()) || object == nullptr) return KeyRef();
  if (object->container < 0) {
    if (object->kind == kPublicKey || object->kind == kCipherKey) return object->own;
    return KeyRef();
  }
  if (object->kind == kCipherKey) return KeyRef();
  KeyRef key = valid(object->cached.get()) ? object->cached : KeyRef(new KeyData(provider.get(), 0));
  if (!valid(key.get())) return KeyRef();
  if (object->kind == kCertificate) {
    DWORD length = 0;
    std::lock_guard<std::mutex> hold(key->key_lock());
    if (!CryptGetKeyParam(key->handle(), KP_CERTIFICATE, nullptr, &length, 0)) {
      log().write(kLogError, kSeverityError,
                  "AcquireKey(): failed to get VADI key parameter (CPGetKeyParam returns 0x%x)", GetLastError());
      return KeyRef();
    }
  }
  return key;
}

bool set_id_attr(ObjectData& object, ProviderData* provider, const uint8_t* bytes, size_t length) {
  if (bytes != nullptr && length > 0) {
    object.has_id = true;
    object.id.assign(bytes, bytes + length);
    return true;
  }
  std::vector<uint8_t> id;
  if (!container_id(provider, id)) return false;
  object.has_id = true;
  object.id = std::move(id);
  return true;
}

ObjectData* find_object_by_id(SlotData& slot, ObjectKind kind, const uint8_t* bytes, size_t length) {
  for (auto& o : slot.objects) {
    if (!o || o->kind != kind || o->container < 0 || !o->has_id) continue;
    if (o->id.size() == length && (length == 0 || std::memcmp(o->id.data(), bytes, length) == 0)) return o.get();
  }
  return nullptr;
}

CK_OBJECT_HANDLE add_object(SlotData& slot, std::unique_ptr<ObjectData> object, int container) {
  ModuleData& m = module();
  size_t index = slot.objects.size();
  for (size_t i = 0; i < slot.objects.size(); ++i) {
    if (!slot.objects[i]) {
      index = i;
      break;
    }
  }
  // The low 12 bits are the entry; the generation keeps handles of reused entries apart.
  ++m.object_generation;
  uint32_t high = (m.object_generation << 12) & 0xFFFFF000u;
  if (high == 0) {
    m.object_generation = 1;
    high = 4096;
  }
  object->handle = static_cast<CK_OBJECT_HANDLE>(high | (index & 0xFFF));
  object->container = container;
  const CK_OBJECT_HANDLE handle = object->handle;
  if (index == slot.objects.size())
    slot.objects.push_back(std::move(object));
  else
    slot.objects[index] = std::move(object);
  return handle;
}

void remove_container(SlotData& slot, int index, bool erase) {
  if (index < 0 || static_cast<size_t>(index) >= slot.containers.size()) return;
  ContainerData& c = slot.containers[index];
  log().write(kLogDebug, kSeverityInfo, "Removing container %s from token %s", c.fqcn.c_str(), label_of(slot).c_str());
  for (auto& o : slot.objects) {
    if (!o || o->container < 0) continue;
    if (o->container == index)
      o.reset();
    else if (o->container > index)
      --o->container;
  }
  if (erase) {
    ProviderRef p = container_provider(slot, c, 0);
    if (valid(p.get()) && !CryptSetProvParam(p->handle(), PP_DELETE_KEYSET, nullptr, 0))
      log().write(kLogError, kSeverityError,
                  "remove_container(): failed to set VADI provider parameter (CPSetProvParam returns 0x%x)",
                  GetLastError());
  }
  for (auto& s : slot.sessions) {
    std::lock_guard<std::mutex> hold(s->cache_lock);
    s->provider_cache.erase(c.open_name);
  }
  slot.containers.erase(slot.containers.begin() + index);
  restore_card_name(slot);
  // A keygen slot named itself after the container it made: with the container gone it is the keygen slot again.
  if (slot.containers.empty() && slot.kind != kSmartCard && slot.no_login) set_keygen_name(slot);
  if (slot.containers.empty() && slot.kind != kSmartCard && !slot.no_login) {
    slot.present = false;
    clear_slot(slot);
    raise_event(slot);
  }
}

int create_container(SlotData& slot, DWORD type) {
  const std::string name = new_container_name(slot.reader_name, static_cast<uint64_t>(std::time(nullptr)));
  const DWORD flags = machine_module() ? (CRYPT_NEWKEYSET | CRYPT_MACHINE_KEYSET | CRYPT_SILENT) : CRYPT_NEWKEYSET;
  const int index = add_container(slot, name, flags, name, name, type);
  ProviderRef p = valid(slot.containers[index].provider.get())
                      ? slot.containers[index].provider
                      : ProviderRef(new ProviderData(name.c_str(), flags, kTypeBase, 0));
  bool ok = valid(p.get()) && login(p.get(), slot.pin);
  std::string text;
  DWORD error = 0;
  if (ok && text_param(p->handle(), PP_UNIQUE_CONTAINER, text, &error)) {
    slot.containers[index].display = text;
  } else if (ok) {
    log().write(kLogError, kSeverityError, "Failed to get unique name from %s (CPGetProvParam returns 0x%x)",
                name.c_str(), error);
    ok = false;
  }
  if (ok && text_param(p->handle(), PP_FQCN, text, &error)) {
    slot.containers[index].fqcn = text;
    slot.containers[index].open_name = text;
  } else if (ok) {
    log().write(kLogError, kSeverityError, "Failed to get FQCN from %s (CPGetProvParam returns 0x%x)", name.c_str(),
                error);
    ok = false;
  }
  if (!ok) {
    // Kept from the token: a later remove would make the token vanish before the caller decides.
    const bool keep_present = slot.present;
    if (valid(p.get())) CryptSetProvParam(p->handle(), PP_DELETE_KEYSET, nullptr, 0);
    for (auto& o : slot.objects)
      if (o && o->container == index) o.reset();
    slot.containers.erase(slot.containers.begin() + index);
    restore_card_name(slot);
    slot.present = keep_present;
    return -1;
  }
  if (slot.containers.size() == 1) set_slot_name(slot, slot.containers[index].display);
  if (slot.kind == kRegistry) slot.containers[index].is_new = true;
  return index;
}

namespace {

// Public key and certificate objects of a container; 0 or CKR_GENERAL_ERROR.
CK_RV read_certificate_container(SlotData& slot, int index) {
  ContainerData& c = slot.containers[index];
  log().write(kLogDebug, kSeverityInfo, "Reading container %s public content", c.fqcn.c_str());
  ProviderRef p = container_provider(slot, c, c.machine ? kMachineOpen : 0);
  if (!valid(p.get())) return CKR_GENERAL_ERROR;
  KeyRef key(new KeyData(p.get(), 0));
  if (!valid(key.get())) return CKR_GENERAL_ERROR;
  const bool hold = !module().options.delayed;
  auto pub = std::make_unique<ObjectData>();
  pub->kind = kPublicKey;
  if (hold) pub->cached = key;
  set_id_attr(*pub, p.get(), nullptr, 0);
  add_object(slot, std::move(pub), index);
  DWORD length = 0;
  if (CryptGetKeyParam(key->handle(), KP_CERTIFICATE, nullptr, &length, 0)) {
    auto cert = std::make_unique<ObjectData>();
    cert->kind = kCertificate;
    if (hold) cert->cached = key;
    set_id_attr(*cert, p.get(), nullptr, 0);
    add_object(slot, std::move(cert), index);
  } else {
    log().write(kLogWarning, kSeverityWarning,
                "Failed to read certificate from container %s on token %s (CPGetKeyParam returns 0x%x)", c.fqcn.c_str(),
                label_of(slot).c_str(), GetLastError());
  }
  return CKR_OK;
}

bool read_container(SlotData& slot, DWORD flags, const std::string& display, const std::string& fqcn) {
  const int index = add_container(slot, display, flags, fqcn, fqcn, kTypeBase);
  if (read_certificate_container(slot, index) != CKR_OK) {
    log().write(kLogDebug, kSeverityWarning, "Failed to read container %s (%s) public content", display.c_str(),
                fqcn.c_str());
    for (auto& o : slot.objects)
      if (o && o->container == index) o.reset();
    slot.containers.erase(slot.containers.begin() + index);
    restore_card_name(slot);
    return false;
  }
  if (slot.logged_in) {
    ProviderRef p = container_provider(slot, slot.containers[index], 0);
    if (login(p.get(), slot.pin)) {
      read_private_keys(slot);
    } else {
      slot.logged_in = false;
      wipe(slot.pin);
    }
  }
  return true;
}

// The serial of the card in a reader, or nothing when no card is in it. The probe container is deleted again.
std::optional<std::string> token_plugged(const std::string& reader, uint32_t quiet) {
  const std::string bare = "\\\\.\\" + reader;
  ProviderRef p(new ProviderData(bare.c_str(), CRYPT_SILENT, kTypeBase, quiet | kQuietOther));
  bool probe = false;
  if (!valid(p.get())) {
    if (p->error() == SCARD_W_REMOVED_CARD) return std::nullopt;
    const std::string temp = bare + "\\temp-container";
    p = ProviderRef(new ProviderData(temp.c_str(), CRYPT_SILENT | CRYPT_NEWKEYSET, kTypeBase, 3));
    if (!valid(p.get())) return std::nullopt;
    probe = true;
  }
  std::string unique;
  DWORD error = 0;
  const bool ok = text_param(p->handle(), PP_UNIQUE_CONTAINER, unique, &error);
  if (probe) CryptSetProvParam(p->handle(), PP_DELETE_KEYSET, nullptr, 0);
  if (!ok) {
    log().write(kLogWarning, kSeverityWarning,
                "token_plugged(): failed to get VADI provider parameter (CPGetProvParam returns 0x%x)", error);
    return std::nullopt;
  }
  return serial_from_name(unique);
}

void add_keygen_slot(ReaderKind kind) {
  ModuleData& m = module();
  const CK_SLOT_ID id = new_slot_row();
  SlotData& s = *m.slots[id];
  init_slot(s, kind);
  s.reader_name = reader_kind_name(kind);
  set_keygen_name(s);
  s.pin = m.options.keygen_pin;
  s.logged_in = true;
  s.no_login = true;
  raise_event(s);
}

// Gives the slot that received the container, or -1.
long take_container(const std::string& name, DWORD flags, std::vector<std::string>& found, bool traces) {
  ModuleData& m = module();
  const ReaderKind kind = reader_kind(name);
  if (m.mode == 1 && !m.options.read_removable && kind != kRegistry) return -1;
  long old_slot = -1;
  int old_container = -1;
  for (CK_SLOT_ID id = 0; id < m.slots.size() && old_slot < 0; ++id) {
    SlotData& s = *m.slots[id];
    if (!s.present) continue;
    for (size_t i = 0; i < s.containers.size(); ++i) {
      if (s.containers[i].display != name) continue;
      if (!s.containers[i].is_new) {
        if (traces)
          log().write(kLogDebug, kSeverityInfo, "Enumerated container %s (%s) already exist", name.c_str(),
                      s.containers[i].fqcn.c_str());
        found.push_back(s.containers[i].fqcn);
        return -1;
      }
      old_slot = static_cast<long>(id);
      old_container = static_cast<int>(i);
      break;
    }
  }
  const std::string open = "\\\\.\\" + name;
  std::string fqcn;
  {
    ProviderRef p(new ProviderData(open.c_str(), flags, kTypeBase, kQuietRemovedCard));
    DWORD error = valid(p.get()) ? 0 : p->error();
    if (!valid(p.get()) || !text_param(p->handle(), PP_FQCN, fqcn, &error)) {
      log().write(kLogError, kSeverityError, "Failed to get FQCN from %s (CPGetProvParam returns 0x%x)", name.c_str(),
                  error);
      return -1;
    }
  }
  found.push_back(fqcn);
  if (kind == kSmartCard) {
    const std::string serial = serial_from_name(name);
    long target = -1;
    for (CK_SLOT_ID id = 0; id < m.slots.size() && target < 0; ++id) {
      const SlotData& s = *m.slots[id];
      if (s.present && s.kind == kSmartCard && !s.reader_name.empty() && fqcn.find(s.reader_name) != std::string::npos)
        target = static_cast<long>(id);
    }
    for (CK_SLOT_ID id = 0; id < m.slots.size() && target < 0; ++id) {
      const SlotData& s = *m.slots[id];
      if (s.present && s.kind == kSmartCard && s.serial == serial) target = static_cast<long>(id);
    }
    if (target < 0) return -1;
    return read_container(*m.slots[target], flags, name, fqcn) ? target : -1;
  }
  const CK_SLOT_ID id = new_slot_row();
  SlotData& s = *m.slots[id];
  init_slot(s, kind);
  const size_t end = fqcn.find('\\', 4);
  s.reader_name = fqcn.size() > 4 ? fqcn.substr(4, end == std::string::npos ? std::string::npos : end - 4) : "";
  if (!read_container(s, flags, name, fqcn)) {
    s.present = false;
    clear_slot(s);
    return -1;
  }
  if (old_slot >= 0) {
    SlotData& old = *m.slots[old_slot];
    ProviderRef p = container_provider(s, s.containers[0], 0);
    if (login(p.get(), old.pin)) {
      s.pin = old.pin;
      s.logged_in = true;
      s.parent = static_cast<int>(old_slot);
      read_private_keys(s);
      remove_container(old, old_container, false);
    }
  }
  return static_cast<long>(id);
}

// Removed: present cleared by the caller.
bool is_token_removed(SlotData& slot, const std::vector<std::string>& found) {
  ModuleData& m = module();
  // A keygen slot follows its readers; containers unwrapped into it move out at the next pass.
  if (slot.no_login && slot.kind != kSmartCard) return !m.keygen_seen[slot.kind];
  if (slot.kind == kSmartCard) {
    std::optional<std::string> serial;
    bool listed = false;
    for (const ContainerData& c : slot.containers) listed = listed || in_list(found, c.fqcn);
    if (listed)
      serial = serial_from_name(slot.containers[0].display);
    else
      serial = token_plugged(slot.reader_name, 0);
    if (!serial) {
      log().write(kLogDebug, kSeverityInfo, "Token %s unplugged", label_of(slot).c_str());
      return true;
    }
    if (*serial != slot.serial) {
      log().write(kLogDebug, kSeverityInfo, "Token %s removed, containers: %u, serial not equal",
                  label_of(slot).c_str(), static_cast<unsigned>(slot.containers.size()));
      return true;
    }
    return false;
  }
  if (slot.containers.empty()) return true;
  for (const ContainerData& c : slot.containers) {
    if (c.is_new) continue;
    if (in_list(found, c.fqcn)) return false;
    break;
  }
  log().write(kLogDebug, kSeverityInfo, "Token %s removed, containers: %u", label_of(slot).c_str(),
              static_cast<unsigned>(slot.containers.size()));
  return true;
}

bool check_smartcard_containers(SlotData& slot, const std::vector<std::string>& found) {
  if (slot.kind != kSmartCard) return false;
  bool removed = false;
  for (size_t i = slot.containers.size(); i-- > 0;) {
    if (in_list(found, slot.containers[i].fqcn)) continue;
    remove_container(slot, static_cast<int>(i), false);
    removed = true;
  }
  return removed;
}

// Reads text records of a provider parameter, CRYPT_FIRST then `next`, one per call.
template <class F>
void read_records(HCRYPTPROV prov, DWORD param, DWORD first, DWORD next, F each) {
  std::vector<BYTE> buffer(4096);
  for (DWORD flags = first;; flags = next) {
    DWORD length = static_cast<DWORD>(buffer.size());
    if (!CryptGetProvParam(prov, param, buffer.data(), &length, flags)) return;
    if (!module().initialised) return;
    if (!each(buffer.data(), std::min<DWORD>(length, static_cast<DWORD>(buffer.size())))) return;
  }
}

}  // namespace

void read_private_keys(SlotData& slot) {
  for (size_t i = 0; i < slot.containers.size(); ++i) {
    ProviderRef p = container_provider(slot, slot.containers[i], 0);
    KeyRef key(new KeyData(p.get(), 0));
    if (!valid(key.get())) continue;
    bool exists = false;
    const ObjectData* first = nullptr;
    for (auto& o : slot.objects) {
      if (!o || o->container != static_cast<int>(i)) continue;
      if (o->kind == kPrivateKey) exists = true;
      if (first == nullptr && o->has_id) first = o.get();
    }
    if (exists) continue;
    auto priv = std::make_unique<ObjectData>();
    priv->kind = kPrivateKey;
    if (!module().options.delayed) priv->cached = key;
    if (first)
      set_id_attr(*priv, p.get(), first->id.data(), first->id.size());
    else
      set_id_attr(*priv, p.get(), nullptr, 0);
    add_object(slot, std::move(priv), static_cast<int>(i));
  }
}

CK_SLOT_ID new_child_slot(CK_SLOT_ID parent) {
  ModuleData& m = module();
  const CK_SLOT_ID id = new_slot_row();
  SlotData& p = *m.slots[parent];
  SlotData& s = *m.slots[id];
  init_slot(s, p.kind);
  s.logged_in = p.logged_in;
  s.pin = p.pin;
  s.reader_name = p.reader_name;
  return id;
}

void enum_containers(std::vector<std::string>& found, bool traces) {
  ModuleData& m = module();
  found.clear();
  std::vector<std::string> readers;
  bool seen[5] = {};
  {
    ProviderRef p(new ProviderData(
        nullptr, CRYPT_VERIFYCONTEXT | CRYPT_SILENT | (machine_module() ? CRYPT_MACHINE_KEYSET : 0), kTypeBase, 0));
    if (valid(p.get()))
      read_records(p->handle(), PP_ENUMREADERS, CRYPT_FIRST, 0, [&](const BYTE* data, DWORD length) {
        const char* text = reinterpret_cast<const char*>(data);
        const size_t first = strnlen(text, length);
        if (first + 1 >= length) return true;
        std::string name(text + first + 1, strnlen(text + first + 1, length - first - 1));
        if (traces) log().write(kLogDebug, kSeverityInfo, "Enum reader: %s", name.c_str());
        seen[reader_kind(name)] = true;
        readers.push_back(std::move(name));
        return true;
      });
  }
  for (ReaderKind kind : {kRegistry, kHdImage, kFat12, kFlash}) {
    if (seen[kind] == m.keygen_seen[kind]) continue;
    if (seen[kind]) add_keygen_slot(kind);
    m.keygen_seen[kind] = seen[kind];
  }
  if (traces) log().write(kLogDebug, kSeverityInfo, "Enumerating %s containers", machine_module() ? "machine" : "user");
  std::vector<std::string> names;
  {
    ProviderRef p(new ProviderData(nullptr, CRYPT_VERIFYCONTEXT | (machine_module() ? kMachineOpen : CRYPT_SILENT),
                                   kTypeBase, 0));
    if (valid(p.get()))
      read_records(
          p->handle(), PP_ENUMCONTAINERS, CRYPT_FIRST | CRYPT_FQCN, CRYPT_FQCN, [&](const BYTE* data, DWORD length) {
            std::string fqcn(reinterpret_cast<const char*>(data), strnlen(reinterpret_cast<const char*>(data), length));
            // Unique names: the reader, a backslash and the container's name.
            if (fqcn.rfind("\\\\.\\", 0) == 0) names.push_back(fqcn.substr(4));
            return true;
          });
  }
  for (const std::string& reader : readers) {
    if (reader_kind(reader) != kSmartCard || !m.initialised) continue;
    bool known = false;
    for (const auto& s : m.slots) known = known || (s->present && s->kind == kSmartCard && s->reader_name == reader);
    if (known) continue;
    if (m.mode == 1 && !m.options.read_removable) continue;
    const auto serial = token_plugged(reader, kQuietRemovedCard);
    if (!serial) continue;
    const CK_SLOT_ID id = new_slot_row();
    SlotData& s = *m.slots[id];
    init_slot(s, kSmartCard);
    s.reader_name = reader;
    s.serial = *serial;
    s.card_serial = *serial;
    raise_event(s);
  }
  for (const std::string& name : names) {
    if (!m.initialised) break;
    const long id = take_container(name, machine_module() ? kMachineOpen : CRYPT_SILENT, found, traces);
    if (id >= 0) raise_event(*m.slots[id]);
  }
}

void check_removed(const std::vector<std::string>& found) {
  ModuleData& m = module();
  for (auto& slot : m.slots) {
    if (!m.initialised) return;
    if (!slot->present) continue;
    if (is_token_removed(*slot, found)) {
      slot->present = false;
      slot->no_login = false;
      clear_slot(*slot);
      raise_event(*slot);
    } else if (check_smartcard_containers(*slot, found)) {
      raise_event(*slot);
    }
  }
}

void read_options() {
  ModuleData& m = module();
  const char* folder = m.mode == 1 ? userDataDir_utf8() : systemEtcDir();
  PKCS11::CfgReader reader(std::string(folder != nullptr ? folder : "") + "pkcs11.cfg");
  const std::string header = "[" + m.section + "]";
  Options& o = m.options;
  try {
    PKCS11::CfgReader::Entry entry;
    while (reader.ReadLine(entry, false)) {
      if (entry.value || entry.name != header) continue;
      o.delayed = reader.ReadUint32Param("delayed", false, 0, nullptr) != 0;
      o.enum_slots_on_init = reader.ReadUint32Param("enum_slots_on_init", false, 1, nullptr) != 0;
      o.debug = reader.ReadUint32Param("debug", false, 0, nullptr) != 0;
      o.read_removable = reader.ReadUint32Param("read_removable", false, 1, nullptr) != 0;
      std::string pin = o.keygen_pin;
      reader.ReadStringParam("keygen_pin", pin, false);
      if (!pin.empty()) o.keygen_pin = pin;
    }
  } catch (const PKCS11::CfgReader::ParseError&) {
    // A broken file keeps what was read before the fault.
  }
  log().set_debug(o.debug);
}

void slot_thread() {
  ModuleData& m = module();
  std::vector<std::string> found;
  for (;;) {
    uint64_t number;
    {
      std::lock_guard<std::mutex> hold(m.reload_lock);
      number = ++m.passes_started;
    }
    {
      std::unique_lock<std::shared_mutex> hold(m.slot_lock);
      if (!m.initialised) break;
      enum_containers(found, false);
      check_removed(found);
    }
    {
      std::unique_lock<std::mutex> hold(m.reload_lock);
      m.passes_done = number;
      m.reload_cv.notify_all();
      if (m.reload_requests == 0)
        m.reload_cv.wait_for(hold, std::chrono::milliseconds(15000), [&] { return m.reload_requests > 0; });
      m.reload_requests = 0;
    }
    std::unique_lock<std::shared_mutex> hold(m.slot_lock);
    if (!m.initialised) break;
    read_options();
  }
  std::lock_guard<std::mutex> hold(m.reload_lock);
  m.reload_requests = 0;
  m.thread_running = false;
  m.reload_cv.notify_all();
}

}  // namespace emutoken1
