// Helpers of the token manager's tests: a logger that records, the steered test module, token lookups.
#pragma once

#include "double/p11double.h"
#include "provider_entry.h"
#include "softhsm_store.h"
#include "token_entry.h"

#include <tokenhub/logger.h>

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace th_test {

// Keeps every report as one line: "L<level> <text>", "E<level> <function> <rv name> <text>",
// "I|W|X<level> <a> | <b>" for the generic reports.
class RecordingLogger : public PKCS11::Logger {
public:
  RecordingLogger() { PKCS11::Manager::SetDefaultLogger(this); }
  ~RecordingLogger() override { PKCS11::Manager::SetDefaultLogger(nullptr); }

  void LogCallError(Level_t level, const char* function, unsigned long rv, const char* text) override {
    Add("E" + std::to_string(level) + " " + function + " " + ResCodeToStr(rv) + " " + text);
  }
  void LogCallFailure(const char* text, unsigned long rv) override {
    Add(std::string("F ") + text + " " + ResCodeToStr(rv));
  }
  void LogMessage(Level_t level, const char* text) override { Add("L" + std::to_string(level) + " " + text); }
  void pkcs11Info(Level_t level, const char* a, const char* b) override { Generic("I", level, a, b); }
  void pkcs11Warning(Level_t level, const char* a, const char* b) override { Generic("W", level, a, b); }
  void pkcs11Error(Level_t level, const char* a, const char* b) override { Generic("X", level, a, b); }

  std::vector<std::string> Lines() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
  }
  // Lines that start with prefix.
  std::vector<std::string> Starting(const std::string& prefix) const {
    std::vector<std::string> out;
    for (const std::string& line : Lines()) {
      if (line.compare(0, prefix.size(), prefix) == 0) out.push_back(line);
    }
    return out;
  }
  // Lines that contain part.
  std::vector<std::string> Containing(const std::string& part) const {
    std::vector<std::string> out;
    for (const std::string& line : Lines()) {
      if (line.find(part) != std::string::npos) out.push_back(line);
    }
    return out;
  }
  void Clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.clear();
  }

protected:
  void Add(std::string line) {
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.push_back(std::move(line));
  }

private:
  void Generic(const char* kind, Level_t level, const char* a, const char* b) {
    Add(kind + std::to_string(level) + " " + (a ? a : "(null)") + " | " + (b ? b : "(null)"));
  }

  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

// The steering functions of one build of the test module; the module stays loaded while this object lives.
class Double {
public:
  explicit Double(const char* path = P11DOUBLE_PATH) : path_(path) {
    handle_ = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (handle_ == nullptr) throw std::runtime_error(std::string("cannot load the test module: ") + dlerror());
    reset = Get<p11d_reset_t>("p11d_reset");
    set = Get<p11d_set_t>("p11d_set");
    setText = Get<p11d_set_text_t>("p11d_set_text");
    setSlot = Get<p11d_set_slot_t>("p11d_set_slot");
    setSlotText = Get<p11d_set_slot_text_t>("p11d_set_slot_text");
    addMechanism = Get<p11d_add_mechanism_t>("p11d_add_mechanism");
    fillMechanisms = Get<p11d_fill_mechanisms_t>("p11d_fill_mechanisms");
    insert = Get<p11d_slot_event_t>("p11d_insert");
    remove = Get<p11d_slot_event_t>("p11d_remove");
    calls = Get<p11d_calls_t>("p11d_calls");
    openSessions = Get<p11d_count_t>("p11d_open_sessions");
    lastOpenFlags = Get<p11d_value_t>("p11d_last_open_flags");
    overlaps = Get<p11d_value_t>("p11d_overlaps");
    slotText = Get<p11d_slot_text_t>("p11d_slot_text");
    slotLogin = Get<p11d_count_t>("p11d_slot_login");
    recorded = Get<p11d_recorded_t>("p11d_recorded");
    objects = Get<p11d_value_t>("p11d_objects");
    reset();
  }
  ~Double() {
    reset();
    dlclose(handle_);
  }
  Double(const Double&) = delete;
  Double& operator=(const Double&) = delete;

  const char* Path() const { return path_; }

  // A present token in a slot, with a label and serial of its own.
  void Token(unsigned long slot, const std::string& label, const std::string& serial) {
    setSlot(slot, "present", 1);
    setSlotText(slot, "label", label.c_str());
    setSlotText(slot, "serial", serial.c_str());
  }

  p11d_reset_t reset;
  p11d_set_t set;
  p11d_set_text_t setText;
  p11d_set_slot_t setSlot;
  p11d_set_slot_text_t setSlotText;
  p11d_add_mechanism_t addMechanism;
  p11d_fill_mechanisms_t fillMechanisms;
  p11d_slot_event_t insert;
  p11d_slot_event_t remove;
  p11d_calls_t calls;
  p11d_count_t openSessions;
  p11d_value_t lastOpenFlags;
  p11d_value_t overlaps;
  p11d_slot_text_t slotText;
  p11d_count_t slotLogin;
  p11d_recorded_t recorded;
  p11d_value_t objects;

private:
  template <typename F>
  F Get(const char* name) {
    auto f = reinterpret_cast<F>(dlsym(handle_, name));
    if (f == nullptr) throw std::runtime_error(std::string("test module lacks ") + name);
    return f;
  }

  const char* path_;
  void* handle_;
};

inline PKCS11::ProviderInfo Info(const std::string& path, const std::string& name = "double",
                                 uint32_t pollInterval = 0) {
  PKCS11::ProviderInfo info;
  info.path = path;
  info.name = name;
  info.pollInterval = pollInterval;
  return info;
}

// Loads a module and makes its first token scan, as the manager does when a provider is added.
inline std::unique_ptr<PKCS11::ProviderEntry> Start(const PKCS11::ProviderInfo& info, bool watcher = false) {
  auto entry = std::make_unique<PKCS11::ProviderEntry>();
  if (entry->LoadModule(info) && entry->IsLoaded()) {
    PKCS11::ReloadTokens(entry.get(), false, true, "AddProvider");
    if (watcher) entry->StartSlotWatcher();
  }
  return entry;
}

// The token of a slot with one reference for the caller, or null.
inline PKCS11::TokenEntry* FindToken(PKCS11::ProviderEntry* entry, CK_SLOT_ID slot) {
  std::shared_lock<std::shared_mutex> list(entry->tokenListLock);
  for (PKCS11::TokenEntry* token : entry->tokens) {
    if (token->SlotId() == slot) {
      token->AddRef();
      return token;
    }
  }
  return nullptr;
}

struct TokenRef {
  PKCS11::TokenEntry* token;
  explicit TokenRef(PKCS11::TokenEntry* t) : token(t) {}
  ~TokenRef() { PKCS11::ReleaseTokenRef(token); }
  PKCS11::TokenEntry* operator->() const { return token; }
  TokenRef(const TokenRef&) = delete;
  TokenRef& operator=(const TokenRef&) = delete;
};

inline std::size_t TokenCount(PKCS11::ProviderEntry* entry) {
  std::shared_lock<std::shared_mutex> list(entry->tokenListLock);
  return entry->tokens.size();
}

}  // namespace th_test
