// An IKE query whose exchange context is plain fields, for tests, fuzz targets and benchmarks of the code the
// engine asks through a query. Completions are recorded; the value calls answer "nothing" unless a derived
// double gives them the meaning its exchange needs.
#pragma once

#include <ike/ike_query.h>

#include <cstdint>
#include <utility>
#include <vector>

namespace ike_test {

class QueryStub : public IkeQuery {
public:
  QueryStub() { ike_id_init(peerId); }
  ~QueryStub() override { ike_id_free(peerId); }
  // A copy owns its own copy of the peer's identity.
  QueryStub(const QueryStub& other) : QueryStub() { *this = other; }
  QueryStub& operator=(const QueryStub& other) {
    if (this == &other) return *this;
    handle = other.handle;
    major = other.major;
    purposeValue = other.purposeValue;
    exchange = other.exchange;
    responder = other.responder;
    local = other.local;
    peer = other.peer;
    ike_id_assign(peerId, other.peerId.kind, other.peerId.data, other.peerId.length);
    ref = other.ref;
    ruleId = other.ruleId;
    credType = other.credType;
    method = other.method;
    completions = other.completions;
    return *this;
  }

  IkeQuery* asyncCopy() override { return nullptr; }
  bool alive() const override { return true; }
  uint64_t saHandle() const override { return handle; }
  uint8_t majorVersion() const override { return major; }
  uint32_t purpose() const override { return purposeValue; }
  uint32_t exchangeKind() const override { return exchange; }
  bool isResponder() const override { return responder; }
  IkeEndpointRecord localEndpoint() const override { return local; }
  IkeEndpointRecord peerEndpoint() const override { return peer; }
  const IkeIdentity& peerIdentity() const override { return peerId; }
  const idref& logReference() const override { return ref; }
  uint64_t ownerId() const override { return ref.id; }
  const uint32_t& ikeRuleId() const override { return ruleId; }
  uint32_t credentialType() const override { return credType; }
  uint32_t authMethod() const override { return method; }
  void complete(uint32_t step, uint32_t error) override { completions.emplace_back(step, error); }
  uint32_t receivedCount(uint32_t) const override { return 0; }
  bool receivedValue(uint32_t, uint32_t, IkeQueryValue&) const override { return false; }
  const void* storedValue(uint32_t) const override { return nullptr; }
  bool offerValue(uint32_t, const void*) override { return false; }
  bool offerTyped(uint32_t, uint32_t, const uint8_t*, uint32_t) override { return false; }

  uint64_t handle = 1;
  uint8_t major = 2;
  uint32_t purposeValue = 0;
  uint32_t exchange = 0;
  bool responder = false;
  IkeEndpointRecord local{0x7F000001, 500, 17, 0};
  IkeEndpointRecord peer{0x7F000002, 500, 17, 0};
  IkeIdentity peerId;
  idref ref{};
  uint32_t ruleId = 0;
  uint32_t credType = 0;
  uint32_t method = 0;
  std::vector<std::pair<uint32_t, uint32_t>> completions;
};

}  // namespace ike_test
