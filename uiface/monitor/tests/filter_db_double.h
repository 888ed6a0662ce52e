// A stand-in for the daemon's filter-database module (bridge module 4) on a bridge server of the test's own: the
// filters the test sets, the list with a per-session cursor, full and brief records, details by position, counts
// and deletion of dynamic filters, and a log of the requests it saw.
#pragma once

#include <monitor/filter_rows.h>

#include <bridge/command_stream.h>
#include <bridge/ids.h>
#include <ipclink/server.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace monitor_test {

struct FakeFilter {
  MON::FiltDB::FilterKey key;
  MON::FiltDB::FilterKey parent;
  std::string name;
  uint32_t action = 2;
  uint32_t logLevel = 1;
  uint32_t flags = 0;
  std::string comment;
  std::string selectorSrc, selectorDst;  // 16-byte elements
  bool loaded = true;
  MON::FiltDB::FilterStats stats;
  std::string fwprocs;
  uint32_t order = 0;  // the daemon's order number, last in every record
};

inline MON::FiltDB::FilterKey filter_key(uint64_t id, bool dynamic = false) {
  MON::FiltDB::FilterKey k;
  k.id = id;
  k.type = dynamic ? 1 : 0;
  return k;
}

// One selector element: addresses in host order, ports, one protocol at both ends.
inline std::string selector_element(uint32_t low, uint32_t high, uint16_t lowPort, uint16_t highPort, uint8_t proto) {
  std::string e;
  CommandStreamOut out(e);
  out.writeU32(low);
  out.writeU16(lowPort);
  out.writeU8(0);
  out.writeU8(proto);
  out.writeU32(high);
  out.writeU16(highPort);
  out.writeU8(0);
  out.writeU8(proto);
  return e;
}

class FilterDbDouble : public CommandListener {
public:
  FilterDbDouble() : CommandListener(MODULE_FILTER_DB) {}

  bool handleCommand(BridgeSession* session, uint32_t command, const std::string& payload,
                     std::string& reply) override {
    std::lock_guard<std::mutex> g(lock);
    requests.push_back(command);
    payloads.push_back(payload);
    try {
      CommandStreamIn in(payload);
      CommandStreamOut out(reply);
      switch (command) {
        case 1: {
          if (refuseList) return false;
          const bool first = listed.insert(session).second;
          out.writeU32(first ? static_cast<uint32_t>(filters.size()) : static_cast<uint32_t>(addedNext.size()));
          if (first)
            for (const FakeFilter& f : filters) MON::FiltDB::write_filter_key(out, f.key);
          else
            for (const MON::FiltDB::FilterKey& k : addedNext) MON::FiltDB::write_filter_key(out, k);
          out.writeU32(first ? 0 : static_cast<uint32_t>(removedNext.size()));
          if (!first)
            for (const MON::FiltDB::FilterKey& k : removedNext) MON::FiltDB::write_filter_key(out, k);
          addedNext.clear();
          removedNext.clear();
          return true;
        }
        case 2: {
          FakeFilter* f = find(MON::FiltDB::read_filter_key(in));
          const uint32_t generation = in.readU32();
          if (!f || refuseItems) return false;
          if (emptyItems) return true;
          if (shortRecords) {
            out.writeU32(0);
            return true;
          }
          f->stats.bytes_in += static_cast<uint64_t>(bytesStep);
          writeRecord(out, *f, generation == 0);
          return true;
        }
        case 3: {
          std::vector<uint32_t> path;
          in.readList(path);
          const uint32_t generation = in.readU32();
          FakeFilter* f = byPath(path);
          if (!f) return false;
          if (shortRecords) {
            out.writeU32(0);
            return true;
          }
          f->stats.bytes_in += static_cast<uint64_t>(bytesStep);
          MON::FiltDB::write_filter_key(out, f->key);
          writeRecord(out, *f, generation == 0);
          return true;
        }
        case 4: {
          uint64_t statics = 0, dynamics = 0;
          for (const FakeFilter& f : filters) (f.key.dynamic() ? dynamics : statics) += 1;
          out.writeU64(statics);
          out.writeU64(0);
          out.writeU64(dynamics);
          out.writeU64(0);
          return true;
        }
        case 6: {
          if (guardDelete && !_BridgeServerSide_AuthSession(session, MODULE_FILTER_DB, 6)) return false;
          const MON::FiltDB::FilterKey k = MON::FiltDB::read_filter_key(in);
          deleted.push_back(k);
          const FakeFilter* f = find(k);
          return f != nullptr && f->key.dynamic();
        }
        default:
          return false;
      }
    } catch (const char*) {
      return false;
    }
  }
  void onSessionEnded(BridgeSession* session) override {
    std::lock_guard<std::mutex> g(lock);
    listed.erase(session);
  }

  std::vector<uint32_t> requestsSeen() {
    std::lock_guard<std::mutex> g(lock);
    return requests;
  }
  size_t count(uint32_t command) {
    std::lock_guard<std::mutex> g(lock);
    size_t n = 0;
    for (uint32_t c : requests) n += c == command;
    return n;
  }

  std::mutex lock;
  std::vector<FakeFilter> filters;
  std::vector<uint32_t> requests;
  std::vector<std::string> payloads;
  std::vector<MON::FiltDB::FilterKey> deleted;
  // Keys the next list reply (after a session's first) names as new and as removed.
  std::vector<MON::FiltDB::FilterKey> addedNext, removedNext;
  std::set<BridgeSession*> listed;
  int64_t bytesStep = 0;  // added to bytes_in at every item and details request
  bool refuseList = false;
  bool refuseItems = false;
  bool emptyItems = false;
  bool shortRecords = false;  // records cut after four bytes
  bool guardDelete = false;

private:
  FakeFilter* find(const MON::FiltDB::FilterKey& k) {
    for (FakeFilter& f : filters)
      if (f.key == k) return &f;
    return nullptr;
  }
  // Position n among the filters under `parent`, in the order the test set them.
  FakeFilter* byPath(const std::vector<uint32_t>& path) {
    MON::FiltDB::FilterKey parent;
    FakeFilter* found = nullptr;
    for (uint32_t position : path) {
      found = nullptr;
      uint32_t seen = 0;
      for (FakeFilter& f : filters)
        if (f.parent == parent && seen++ == position) {
          found = &f;
          break;
        }
      if (!found) return nullptr;
      parent = found->key;
    }
    return found;
  }
  static void writeRecord(CommandStreamOut& out, const FakeFilter& f, bool full) {
    MON::FiltDB::write_filter_key(out, f.parent);
    if (full) {
      out.writeString(f.name);
      out.writeU32(f.action);
      out.writeU32(f.logLevel);
      out.writeU32(f.flags);
      out.writeString(f.comment);
      out.writeU8(0);
      out.writeString(f.selectorSrc);
      out.writeString("");
      out.writeString("");
      out.writeString(f.selectorDst);
      out.writeString("");
      out.writeString("");
    }
    out.writeU8(f.loaded ? 1 : 0);
    if (f.loaded) {
      const MON::FiltDB::FilterStats& s = f.stats;
      for (uint64_t v :
           {s.pkt_in, s.pkt_out, s.bytes_in, s.bytes_out, s.drop_in, s.drop_out, s.miss_in, s.miss_out, s.fh_count})
        out.writeU64(v);
      out.writeU32(s.reserved);
      out.writeU32(s.ttl);
    }
    if (full) out.writeString(f.fwprocs);
    out.writeU32(f.order);
  }
};

}  // namespace monitor_test
