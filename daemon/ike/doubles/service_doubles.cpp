// Recording stand-ins of the engine's neighbours, and of the SA database's allocators, the transport, the
// policy's transform checks, the configuration client and the ASN.1 library that the engine reaches by name.
#include "service_doubles.h"

#include <cstdint>
#include <mutex>

#include "ike/log_text.h"
#include "ike/neighbours.h"
#include "ike/services.h"

namespace ike_doubles {

namespace {
std::mutex g_lock;
uint32_t g_rule_id = 1;
uint64_t g_tcp_connection = 0;
// The default that reset puts back. It has to stand before g_rebind_rules, which is initialised
// from it.
const std::vector<uint32_t> kRebindRules{7};
std::vector<uint32_t> g_rebind_rules = kRebindRules;
}  // namespace

// A function-local static, so the list exists even for a call recorded while other globals are
// still being constructed.
std::vector<std::string>& calls() {
  static std::vector<std::string> list;
  return list;
}

// Brings back the state of a fresh program between tests, apart from real_data_blocks(), which
// keeps its value. calls() takes no lock itself, so it can be used while g_lock is held.
void reset() {
  std::lock_guard<std::mutex> lock(g_lock);
  calls().clear();
  g_rule_id = 1;
  g_tcp_connection = 0;
  g_rebind_rules = kRebindRules;
}

void set_rule_id(uint32_t id) { g_rule_id = id; }

void set_tcp_connection(uint64_t connection) { g_tcp_connection = connection; }

void set_rebind_rules(const std::vector<uint32_t>& rules) {
  std::lock_guard<std::mutex> lock(g_lock);
  g_rebind_rules = rules;
}

// Returns a copy, so the caller can walk the rules after the lock is released.
std::vector<uint32_t> rebind_rules() {
  std::lock_guard<std::mutex> lock(g_lock);
  return g_rebind_rules;
}

// Adds one line per call, in the order of the calls. The mutex is not recursive, so this must not
// be called with g_lock held.
void record(const std::string& line) {
  std::lock_guard<std::mutex> lock(g_lock);
  calls().push_back(line);
}

}  // namespace ike_doubles

using ike_doubles::record;

void lpsadb_release_spi(uint32_t set, uint32_t spi) {
  record("release " + std::to_string(set) + " " + std::to_string(spi));
}
// The answer shows which set it was made for: set 3 records "alloc 3" and returns 0x1003, easy to
// tell from the fixed 0x2000 of lpsadb_alloc_cpi.
uint32_t lpsadb_alloc_spi(uint32_t set) {
  record("alloc " + std::to_string(set));
  return 0x1000 + set;
}
uint32_t lpsadb_alloc_cpi() {
  record("alloc cpi");
  return 0x2000;
}
// The name's bytes are not parsed. The line keeps the length and the two options, and any input
// yields "CN=test" and success.
bool asn_dn_to_printable(const uint8_t*, uint32_t length, std::string& out, uint32_t order, uint32_t map) {
  record("dn " + std::to_string(length) + " " + std::to_string(order) + " " + std::to_string(map));
  out = "CN=test";
  return true;
}

// Gives the address, port and protocol as one word, so port 500 with protocol 17 ends in
// ":500/17".
static std::string endpoint(const IkeEndpointRecord& e) {
  return ike_ipv4_text(e.address) + ":" + std::to_string(e.port) + "/" + std::to_string(e.protocol);
}
// A switch handed out by reference, so a caller both reads and sets it through this function. It
// starts as false.
bool& ike_doubles::real_data_blocks() {
  static bool real = false;
  return real;
}

// The neighbours: the call line and the recognisable answer.
#define IKE_DOUBLE_MEMBER(ret, name, params, args)                             \
  ret name params override {                                                   \
    ike_doubles::record(ike_doubles::line(#name, std::forward_as_tuple args)); \
    return ike_doubles::answer_of<ret>(#name, std::forward_as_tuple args);     \
  }

namespace {

// The list macro turns each member it names into an override that records its name and arguments
// and returns answer_of's value. The members written out by hand need an answer of their own,
// mostly one that fills an output.
class RecordingRules final : public IkeRulePolicy {
public:
  IKE_DOUBLE_RULES(IKE_DOUBLE_MEMBER)
  bool lp_rebind_ike_rule_hook(const IkeResumedSa* resumed, const IkeIdentity* first, const IkeIdentity* second,
                               std::vector<uint32_t>* rules) override {
    // Recorded before the rules are filled in, so the line describes the arguments as the engine
    // passed them.
    record(ike_doubles::line("lp_rebind_ike_rule_hook", std::forward_as_tuple(resumed, first, second, rules)));
    // The rules are appended to what the vector already holds. Unless a test sets others, that is
    // the single rule 7.
    if (rules != nullptr)
      for (uint32_t rule : ike_doubles::rebind_rules()) rules->push_back(rule);
    return true;
  }
  // The three name lookups answer with a fixed text and leave no line in the call list.
  bool lsp_log_rule_isakmp_name(const uint32_t* rule, std::string* name) override {
    return named(rule, name, "ike-rule");
  }
  bool lsp_log_rule_ipsec_name(const uint32_t* rule, std::string* name) override {
    return named(rule, name, "ipsec-rule");
  }
  bool lsp_log_filter_name(const lpsadb_filter_ref* filter, std::string* name) override {
    return named(filter, name, "filter");
  }

private:
  // Without an object or a place for the name the answer is false and nothing is written, so the
  // engine's path for an unnamed rule can be exercised too.
  static bool named(const void* object, std::string* name, const char* text) {
    if (object == nullptr || name == nullptr) return false;
    *name = text;
    return true;
  }
};
class RecordingPpks final : public IkePpkPolicy {
public:
  IKE_DOUBLE_PPKS(IKE_DOUBLE_MEMBER)
};
// The hand-written checks return fixed codes, so a test can see the value come back through the
// engine: 3 from the transform check, 4 from grouping. They write nothing to their output
// parameters.
class RecordingProposals final : public IkeProposalPolicy {
public:
  IKE_DOUBLE_PROPOSALS(IKE_DOUBLE_MEMBER)
  uint32_t lpValidateIke2SaTransform(const uint32_t*, IkeSaTransform*, uint32_t*, const idref*) override {
    record("validate");
    return 3;
  }
  uint32_t lp_check_params_ike_grouping(IkeSaTransform*, uint32_t*, const idref*) override {
    record("grouping");
    return 4;
  }
  // Answers with the id from set_rule_id, or 1 after a reset, and is not recorded.
  uint32_t lp_rule_ike_id(const uint32_t*) override { return ike_doubles::g_rule_id; }
  // Leaves the selectors untouched and returns 2, where lp_optimize_ike2_ts returns 4, so the two
  // results can be told apart.
  uint32_t lpGetIke2IPsecTrSel(const lpsadb_filter_ref* filter, uint32_t ipsec_rule, const IkeIdentity* peer_identity,
                               uint32_t transport, uint32_t cfg_address, IkeSelectorPair* selectors,
                               const idref* log_reference) override {
    record(ike_doubles::line("lpGetIke2IPsecTrSel", std::forward_as_tuple(filter, ipsec_rule, peer_identity, transport,
                                                                          cfg_address, selectors, log_reference)));
    return 2;
  }
  uint32_t lp_optimize_ike2_ts(const lpsadb_filter_ref* filter, uint32_t ipsec_rule, const IkeIdentity* peer_identity,
                               const IkeSelectorPair* proposal, uint32_t transport, uint32_t cfg_address, bool optimise,
                               IkeSelectorPair* selectors, const idref* log_reference) override {
    record(ike_doubles::line("lp_optimize_ike2_ts",
                             std::forward_as_tuple(filter, ipsec_rule, peer_identity, proposal, transport, cfg_address,
                                                   optimise, selectors, log_reference)));
    return 4;
  }
};
class RecordingCredentials final : public IkeCredentialPolicy {
public:
  IKE_DOUBLE_CREDENTIALS(IKE_DOUBLE_MEMBER)
};
class RecordingPmpClient final : public IkePmpClient {
public:
  IKE_DOUBLE_PMP_CLIENT(IKE_DOUBLE_MEMBER)
};
class RecordingCfgClient final : public IkeCfgClient {
public:
  IKE_DOUBLE_CFG_CLIENT(IKE_DOUBLE_MEMBER)
  void lpIkeCfgClientAddRef(uint64_t sa, uint32_t value, const idref* identity) override {
    record(ike_doubles::line("lpIkeCfgClientAddRef", std::forward_as_tuple(sa, value, identity)));
  }
  void lpIkeCfgClientReleaseParams(uint64_t sa, uint32_t value, const char* reason, const idref* identity) override {
    // The identity is written before the value, unlike the parameter order, and the reason ends
    // the line. The reason is joined as a C string, so it must not be null.
    record("cfg-release " + std::to_string(sa) + " " + ike_doubles::show(identity) + " " + std::to_string(value) + " " +
           reason);
  }
};
class RecordingSadb final : public IkeSadb {
public:
  IKE_DOUBLE_SADB(IKE_DOUBLE_MEMBER)
  void lpsadb_log_selector_pair(const idref* owner, const IkeSelectorPair* pair, uint8_t flag, uint8_t wide,
                                const idref* log_context) override {
    record(ike_doubles::line("lpsadb_log_selector_pair", std::forward_as_tuple(owner, pair, flag, wide, log_context)));
  }
};
class RecordingDataBlocks final : public IkeDataBlocks {
public:
  IKE_DOUBLE_DATA_BLOCKS(IKE_DOUBLE_MEMBER)
};

// The transport's lines show "T" when the call reached the transport the engine was given.
class RecordingTransport final : public IkeTransportOps {
public:
  uint64_t ike_transport_tcp_hold_op(const IkeEndpointRecord& local, const IkeEndpointRecord&) override {
    record("hold " + mark() + std::to_string(local.port));
    // With no connection set the hold still succeeds, with 1 as the handle; a test that needs a
    // particular handle uses set_tcp_connection.
    return ike_doubles::g_tcp_connection != 0 ? ike_doubles::g_tcp_connection : 1;
  }
  bool ike_transport_tcp_established_op(const IkeEndpointRecord& local, const IkeEndpointRecord&,
                                        uint64_t connection) override {
    record("established-tcp " + mark() + std::to_string(local.port) + " " + std::to_string(connection));
    return true;
  }
  void ike_transport_tcp_release_op(const IkeEndpointRecord& local, const IkeEndpointRecord&, uint64_t, bool force,
                                    bool established) override {
    // The two flags show up as words only when true, so a plain release on port 500 reads
    // "release-tcp T 500". The connection is left out of the line.
    record("release-tcp " + mark() + std::to_string(local.port) + (force ? " force" : "") +
           (established ? " established" : ""));
  }
  // Not recorded. Answers 0 until a test sets a connection, even after a hold has returned 1.
  uint64_t ike_transport_tcp_connection_op(const IkeEndpointRecord&, const IkeEndpointRecord&) override {
    return ike_doubles::g_tcp_connection;
  }
  bool ike_transport_send_op(const IkeEndpointRecord& remote, const IkeEndpointRecord& local, const uint8_t* bytes,
                             uint16_t length) override {
    // Nothing is sent: the line holds the remote endpoint, then the local one, the bytes as show
    // renders them and the length, and success is reported.
    record("send " + mark() + endpoint(remote) + " " + endpoint(local) + " " + ike_doubles::show(bytes) + " " +
           std::to_string(length));
    return true;
  }
  void ike_transport_tcp_connect_op(uint64_t sa, const IkeEndpointRecord& remote, uint32_t local) override {
    record("connect " + mark() + std::to_string(sa) + " " + endpoint(remote) + " " + ike_ipv4_text(local));
  }
  bool ike_transport_pick_local_endpoint_op(const IkeEndpointRecord& remote, IkeEndpointRecord& local,
                                            bool* unreachable) override {
    // Recorded before the port is changed, so the line shows the local endpoint as it came in.
    // Then only the port is set, to 500; the address and the unreachable flag stay as they were.
    record("pick " + mark() + endpoint(remote) + " " + endpoint(local) + " " + ike_doubles::show(unreachable));
    local.port = 500;
    return true;
  }
  bool ike_transport_has_endpoint_op(const IkeEndpointRecord& local, const IkeEndpointRecord& remote) override {
    record("has " + mark() + endpoint(local) + " " + endpoint(remote));
    return false;
  }

private:
  // Compares this object with the transport the engine currently holds: "T" when they are the same
  // object, "?" when the call came by another way.
  std::string mark() const { return &ike_neighbours().transport == this ? "T " : "? "; }
};

}  // namespace
#undef IKE_DOUBLE_MEMBER

// Each double exists once and is built on the first call, before the bundle that refers to it.
// Being static, they last as long as the engine may use them, and mark() can rely on the
// transport's address.
const IkeNeighbours& ike_doubles::neighbours() {
  static RecordingRules rules;
  static RecordingPpks ppks;
  static RecordingProposals proposals;
  static RecordingCredentials credentials;
  static RecordingPmpClient pmp_client;
  static RecordingCfgClient cfg_client;
  static RecordingSadb sadb;
  static RecordingDataBlocks data_blocks;
  static RecordingTransport transport;
  static const IkeNeighbours bundle{rules,      ppks, proposals,   credentials, pmp_client,
                                    cfg_client, sadb, data_blocks, transport};
  return bundle;
}

namespace {

// The engine works with the recording neighbours from the program's start.
[[maybe_unused]] const bool given = [] {
  // Runs while globals are initialised, so a program linked with these doubles needs no setup
  // call. It works at that stage because neighbours() builds what it returns on demand.
  ike_engine_init_neighbours(ike_doubles::neighbours());
  return true;
}();

}  // namespace
