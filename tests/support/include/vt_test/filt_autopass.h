#pragma once
// The filter database's source of IKE autopass lists in tests: the functions the test sets, changed between steps
// as it likes; with none set there is no list. One per test program, handed to filtdb_module_init.
#include <sadb/filtdb_core.h>

#include <functional>
#include <utility>
#include <vector>

namespace vt_test {

class FiltAutopass : public FiltIkeAutopass {
public:
  using Udp = std::function<bool(std::vector<SelectorRecord>& peers, std::vector<SelectorRecord>& locals)>;
  using Tcp = std::function<bool(std::vector<SelectorRecord>& in_peers, std::vector<SelectorRecord>& in_locals,
                                 std::vector<SelectorRecord>& out_peers, std::vector<SelectorRecord>& out_locals)>;

  void set(Udp udp, Tcp tcp) {
    udp_ = std::move(udp);
    tcp_ = std::move(tcp);
  }
  bool netset_build_ike_udp_autopass(std::vector<SelectorRecord>& peers, std::vector<SelectorRecord>& locals) override {
    return udp_ && udp_(peers, locals);
  }
  bool netset_build_ike_tcp_autopass(std::vector<SelectorRecord>& in_peers, std::vector<SelectorRecord>& in_locals,
                                     std::vector<SelectorRecord>& out_peers,
                                     std::vector<SelectorRecord>& out_locals) override {
    return tcp_ && tcp_(in_peers, in_locals, out_peers, out_locals);
  }

private:
  Udp udp_;
  Tcp tcp_;
};

inline FiltAutopass& filt_autopass() {
  static FiltAutopass source;
  return source;
}

}  // namespace vt_test
