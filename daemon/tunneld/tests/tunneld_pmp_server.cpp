// tunneld_pmp_server: the daemon as the far end of policy-server sessions, for the tests. Its policy-server
// neighbour answers the sessions that peers open to it: each message's attributes go as one line to the Python
// policy server (pmp_server.py) and the answer's attributes come back in the acknowledgement. The configuration
// file of pmp_server.py is named by VT_PMP_SERVER_CONFIG; what the server receives goes to that file's name with
// ".received" (and ".received.posted"). The sessions this host opens itself stay the daemon's own client's.
#include "pmp_engine_double.h"
#include "shell.h"

#include <wiring/daemon_neighbours.h>
#include <ike/ike_query.h>

#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace {

class PolicyServerHandler final : public IkePmpClient {
public:
  bool pmp_client_on_ike_attributes(IkeQuery* query) override {
    if (query == nullptr || !query->isResponder()) return ike_daemon_pmp_client().pmp_client_on_ike_attributes(query);
    std::vector<pmp_test::Attr> received;
    for (uint32_t i = 0; i < query->receivedCount(22); ++i) {
      IkeQueryValue v;
      if (!query->receivedValue(22, i, v)) continue;
      received.push_back({v.type, std::string(reinterpret_cast<const char*>(v.data), v.length)});
    }
    pmp_test::Server* server = started();
    std::vector<pmp_test::Attr> answer;
    std::string error;
    // Without a server, or when it ends the session, the acknowledgement goes out empty: the client's request
    // fails on it.
    if (server == nullptr || !server->exchange(received, answer, error)) {
      std::fprintf(stderr, "policy server: %s\n", server == nullptr ? "not started" : error.c_str());
      return true;
    }
    for (const pmp_test::Attr& a : answer)
      query->offerTyped(22, a.code, reinterpret_cast<const uint8_t*>(a.bytes.data()),
                        static_cast<uint32_t>(a.bytes.size()));
    return true;
  }
  bool pmp_client_session_done(uint64_t context, uint32_t rule_word, uint32_t spi, const char* failure) override {
    return ike_daemon_pmp_client().pmp_client_session_done(context, rule_word, spi, failure);
  }

private:
  // One server for the process, started with the first session: its script keeps its place across sessions.
  pmp_test::Server* started() {
    std::lock_guard<std::mutex> guard(lock_);
    if (server_ == nullptr) {
      const char* config = std::getenv("VT_PMP_SERVER_CONFIG");
      if (config == nullptr || *config == '\0' || vt_test::python().empty()) return nullptr;
      server_ = std::make_unique<pmp_test::Server>(config, std::string(config) + ".received");
    }
    return server_.get();
  }

  std::mutex lock_;
  std::unique_ptr<pmp_test::Server> server_;
};

}  // namespace

int main(int argc, char** argv) {
  // Engine threads may still call in while the process exits: never destroyed.
  static auto* handler = new PolicyServerHandler;
  const DaemonParts parts{.pmpClient = *handler};
  return daemon_main(argc, argv, parts);
}
