// Bridge modules 4 and 17 with any payload on any code, between dynamic-filter reports and expiries in any order.
// A refused request changes no table; every list reply parses, adds only keys its session does not hold and
// removes only keys it does, and leaves the session holding exactly the filter index's keys.
#include "leaks_at_exit.h"
#include <sadb/filtdb_dynamic.h>
#include <sadb/filtdb_listeners.h>

#include "filt_db.h"

#include <bridge/command_stream.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <map>
#include <set>
#include <shared_mutex>
#include <vector>

namespace {

class GrantAll : public CommandListener {
public:
  GrantAll() : CommandListener(MODULE_ADMIN_AUTH) {}
  bool handleCommand(BridgeSession*, uint32_t, const std::string&, std::string&) override { return true; }
};

using Key = std::pair<uint64_t, uint8_t>;

std::set<Key> index_keys() {
  auto& db = filt_db();
  std::shared_lock table(db.table_lock);
  std::set<Key> keys;
  for (const auto& [k, f] : db.index) keys.insert({k.handle, k.dynamic});
  return keys;
}

std::vector<size_t> snapshot() {
  const auto c = filt_get_counts();
  return {c.static_count, c.policy, c.dynamic, c.deleted, c.index};
}

BridgeSession* session(size_t n) { return reinterpret_cast<BridgeSession*>(0x1000 * (n + 1)); }

}  // namespace

// What an input leaves (SAs and records the engine or the tables release later) would have libFuzzer scan the heap
// after nearly every input.
extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  fuzz_leaks::atExitOnly(argc, argv);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static FiltDBMonitorListener* monitor = new FiltDBMonitorListener;
  static FiltDbSnmpListener* snmp = new FiltDbSnmpListener;
  static GrantAll* grant = [] {
    auto* g = new GrantAll;
    AddCommandListener(g);
    return g;
  }();
  (void)grant;

  std::map<size_t, std::set<Key>> views;  // what each session was told
  std::set<uint64_t> handles;
  size_t at = 0;
  while (at < size) {
    const uint8_t op = data[at++];
    switch (op % 5) {
      case 0: {
        if (size - at < 4) break;
        kernel_link::DynamicFilterInfo info;
        info.value1 = data[at] & 2;
        info.kind = uint8_t(1 + data[at + 1] % 5);
        info.value2 = data[at + 2] & 1;
        info.handle = data[at + 3] & 15;
        info.value3 = data[at + 2] >> 4;
        at += 4;
        filt_on_dynamic_info(info);
        handles.insert(info.handle);
        break;
      }
      case 1:
        if (at < size) filt_on_dynamic_expired(data[at++] & 15);
        break;
      case 2:
      case 3: {
        if (size - at < 3) {
          at = size;
          break;
        }
        const size_t s = data[at] & 3;
        const bool to_snmp = op % 5 == 3;
        const uint32_t code = to_snmp ? 29u + data[at + 1] % 14 : data[at + 1] % 8;
        size_t length = data[at + 2] % 36;
        at += 3;
        if (length > size - at) length = size - at;
        const std::string payload(reinterpret_cast<const char*>(data + at), length);
        at += length;
        const auto before = snapshot();
        std::string reply;
        const bool ok = to_snmp ? snmp->handleCommand(session(s), code, payload, reply)
                                : monitor->handleCommand(session(s), code, payload, reply);
        if (!ok && snapshot() != before) __builtin_trap();
        if (!ok || to_snmp || code != 1) break;
        // The list: every key added is new to the session, every key removed was held.
        CommandStreamIn in(reply);
        std::set<Key>& view = views[s];
        try {
          for (uint32_t n = in.readU32(); n > 0; --n) {
            const Key k{in.readU64(), in.readU8()};
            for (int i = 0; i < 7; ++i)
              if (in.readU8() != 0) __builtin_trap();
            if (!view.insert(k).second) __builtin_trap();
          }
          for (uint32_t n = in.readU32(); n > 0; --n) {
            const Key k{in.readU64(), in.readU8()};
            for (int i = 0; i < 7; ++i)
              if (in.readU8() != 0) __builtin_trap();
            if (view.erase(k) != 1) __builtin_trap();
          }
        } catch (const char*) {
          __builtin_trap();
        }
        if (in.remaining() != 0 || view != index_keys()) __builtin_trap();
        break;
      }
      default:
        if (at < size) {
          monitor->onSessionEnded(session(data[at] & 3));
          views.erase(data[at++] & 3);
        }
        break;
    }
  }
  for (uint64_t h : handles) filt_on_dynamic_expired(h);
  for (size_t s = 0; s < 4; ++s) monitor->onSessionEnded(session(s));
  if (filt_get_counts().dynamic != 0 || filt_get_counts().deleted != 0 || monitor->cursorCount() != 0) __builtin_trap();
  return 0;
}
