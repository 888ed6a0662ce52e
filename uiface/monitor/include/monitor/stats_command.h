// A statistics request of the monitors: one bridge request that decodes the daemon's reply into its record. The
// request is its own queue: it tracks itself at construction, so one pass and one drain fetch the record, and
// `current` then points at it. The console monitor and the monitor window use the same requests.
#pragma once

#include <monitor/stats_records.h>
#include <monitor/sync_queue.h>

#include <cstdint>
#include <memory>
#include <string>
#include <type_traits>

namespace MON {

template <class Stats, uint32_t Module, uint32_t Command>
class UpdateStatsCommand_t : public AsyncCommand_t, public synchronizable_t {
public:
  UpdateStatsCommand_t() { track(*this); }

  void getRequest(uint32_t& module, uint32_t& command, std::string& payload) override {
    module = Module;
    command = Command;
    payload.clear();
  }
  bool onReply(bool sent, const std::string& reply) override {
    if (!sent) return false;
    if constexpr (std::is_same_v<Stats, DispatcherText_t>) {
      std::string text = reply;
      return mon_read_stats(text, *buffer);
    } else {
      return mon_read_stats(reply, *buffer);
    }
  }
  // Runs on the thread that drains the queue, while the worker leaves this request alone: the reply buffer is
  // copied out, so the worker may decode the next reply while `current` is being read.
  bool commit(uint64_t&) override {
    *committed = *buffer;
    current = committed.get();
    return true;
  }
  bool finalize() override { return true; }

  // The fetched record; null until a reply was accepted and committed.
  const Stats* current = nullptr;

private:
  std::unique_ptr<Stats> buffer = std::make_unique<Stats>();
  std::unique_ptr<Stats> committed = std::make_unique<Stats>();
};

namespace FiltDB {
class count_Stats : public UpdateStatsCommand_t<FiltDBStatistics_t, 4, 4> {};
class fhstats_Stats : public UpdateStatsCommand_t<_filth_stats, 4, 5> {};
}  // namespace FiltDB
namespace IPsec {
class count_Stats : public UpdateStatsCommand_t<IPsecStatistics_t, 3, 5> {};
class total_Stats : public UpdateStatsCommand_t<DispatcherText_t, 3, 20> {};
}  // namespace IPsec
namespace IKE {
class total_Stats : public UpdateStatsCommand_t<IkeInfo, 2, 5> {};
}  // namespace IKE
namespace EM {
class total_Stats : public UpdateStatsCommand_t<em_stats_t, 33, 0> {};
}  // namespace EM

}  // namespace MON
