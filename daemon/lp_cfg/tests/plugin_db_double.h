#pragma once
// A crypto plug-in database double for the algorithm resolution: user-level algorithms come from the core's own
// answer; a kernel plug-in offers the algorithms put into it; algorithms and the kernel plug-in can be disabled and
// enabled again. Install() puts it in place of the plug-in configuration's query until the object goes.
#include <lp_cfg/algs.h>

#include <ike/crypto_adapter.h>
#include <zp/zp_conf.h>

#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <tuple>

namespace lpcfg_test {

class PluginDb {
public:
  using key_t = std::tuple<uint32_t, uint32_t, uint32_t, uint32_t, bool>;  // Id, Mode, usage, output, kernel

  PluginDb() {
    std::lock_guard<std::mutex> g(lock());
    saved_ = lpcfg_conf_get_alg;
    current() = this;
    lpcfg_conf_get_alg = &answer;
  }
  ~PluginDb() {
    std::lock_guard<std::mutex> g(lock());
    lpcfg_conf_get_alg = saved_;
    current() = nullptr;
  }
  PluginDb(const PluginDb&) = delete;
  PluginDb& operator=(const PluginDb&) = delete;

  // The kernel plug-in offers the algorithm with this id for this usage class.
  void addKernel(uint32_t algId, uint32_t usage) {
    std::lock_guard<std::mutex> g(lock());
    kernel_.insert(key(algId, usage, true));
  }
  void disable(uint32_t algId, uint32_t usage, bool kernel) {
    std::lock_guard<std::mutex> g(lock());
    disabled_.insert(key(algId, usage, kernel));
  }
  void enable(uint32_t algId, uint32_t usage, bool kernel) {
    std::lock_guard<std::mutex> g(lock());
    disabled_.erase(key(algId, usage, kernel));
  }
  void setKernelPluginEnabled(bool on) {
    std::lock_guard<std::mutex> g(lock());
    kernelOn_ = on;
  }
  unsigned queries() const { return queries_; }

private:
  // The record the resolution asks with, as the key.
  static key_t key(uint32_t algId, uint32_t usage, bool kernel) {
    ZPAlgRecord r;
    ike_zp_make_descriptor(r, algId, usage, kernel ? kZpConfKernel : 0);
    return key(r, kernel);
  }
  static key_t key(const ZPAlgRecord& r, bool kernel) { return {r.Id, r.Mode, r.Type, r.OutputLength, kernel}; }
  static std::mutex& lock() {
    static std::mutex m;
    return m;
  }
  static PluginDb*& current() {
    static PluginDb* db = nullptr;
    return db;
  }
  static int32_t answer(uint32_t a, ZPAlgRecord& record, uint32_t b, uint32_t location) {
    std::lock_guard<std::mutex> g(lock());
    PluginDb* db = current();
    ++db->queries_;
    const bool kernel = (location & kZpConfKernel) != 0;
    const key_t k = key(record, kernel);
    if (db->disabled_.count(k)) return 12;
    if (!kernel) return db->saved_(a, record, b, location);
    if (!db->kernelOn_ || !db->kernel_.count(k)) return 12;
    record.PluginParam = 0x4B000000u | record.Id;
    record.UseLimit = 7;
    std::memset(record.Name, 0, sizeof record.Name);
    std::strncpy(record.Name, "kernel-double", sizeof record.Name - 1);
    return 1;
  }

  int32_t (*saved_)(uint32_t, ZPAlgRecord&, uint32_t, uint32_t) = nullptr;
  std::set<key_t> kernel_;
  std::set<key_t> disabled_;
  bool kernelOn_ = true;
  unsigned queries_ = 0;
};

}  // namespace lpcfg_test
