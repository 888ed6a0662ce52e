#include <ike/engine_requests.h>
#include <ike/ike_query.h>
#include <ike/sa_proposal.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Records every call, answers what the test sets.
class RecordingEngine : public IkeEngineOperations {
public:
  std::vector<std::string> calls;
  bool answer = true;

  bool clearRule(uint32_t mode, IkeDoneCallback, const uint32_t& rule) override {
    calls.push_back("clear " + std::to_string(mode) + " " + std::to_string(rule));
    return answer;
  }
  void scheduleReconfigConfigChange() override { calls.push_back("reconfig"); }
  bool pause(IkeDoneCallback) override {
    calls.push_back("pause");
    return answer;
  }
  void resume() override { calls.push_back("resume"); }
  bool startPmpSession(uint64_t sa, uint32_t kind, uint64_t, const uint32_t& rule) override {
    calls.push_back("pmp " + std::to_string(sa) + " " + std::to_string(kind) + " " + std::to_string(rule));
    return answer;
  }
  bool deleteIkeSa(uint64_t sa) override {
    calls.push_back("delete ike " + std::to_string(sa));
    return answer;
  }
  void updateRemoteIpPort(uint64_t sa, const IkeEndpointRecord& peer) override {
    calls.push_back("peer " + std::to_string(sa) + " " + std::to_string(peer.port));
  }
  bool rekeyIPsecSa(uint64_t sa, const IkeSelectorPair&, const IkeBundleKey&, const uint32_t& rule,
                    const uint32_t (&spis)[3], uint32_t reason) override {
    calls.push_back("rekey " + std::to_string(sa) + " " + std::to_string(rule) + " " + std::to_string(spis[1]) + " " +
                    std::to_string(reason));
    return answer;
  }
  bool deleteIPsecSa(uint64_t, uint32_t, uint32_t, uint32_t) override { return answer; }
  bool deleteIPsecBundle(uint64_t, const uint32_t (&)[3], uint32_t) override { return answer; }
  bool delayLivenessCheck(uint64_t) override { return answer; }
  bool notifyPeer(uint32_t, const IkeEndpointRecord&, const IkeEndpointRecord&, uint32_t, uint32_t) override {
    return answer;
  }
};

void call_everything(std::vector<bool>& results) {
  const uint32_t rule = 7;
  const uint32_t spis[3] = {0, 0x1234, 0};
  const uint32_t none[3] = {0, 0, 0};
  IkeSelectorPair selectors{};
  IkeBundleKey key{};
  results.push_back(ike_clear(IKE_CLEAR_SMART, nullptr, rule));
  ike_schedule_reconfig_config_change();
  results.push_back(ike_pause(nullptr));
  ike_resume();
  results.push_back(ike_start_pmp_session(0, 5, 99, rule));
  results.push_back(ike_delete_ike_sa(42));
  results.push_back(ike_rekey_ipsec_sa(42, selectors, key, rule, spis, 2));
  results.push_back(ike_rekey_ipsec_sa(42, selectors, key, rule, none, 2));
  ike_update_remote_ip_port(42, IkeEndpointRecord{0x0a000001, 4500, 17, 0});
  ike_update_remote_ip_port(0, IkeEndpointRecord{0x0a000001, 4501, 17, 0});
}

}  // namespace

TEST(EngineRequests, WithoutAnEngineEverythingIsRefused) {
  ike_engine_register(nullptr);
  EXPECT_EQ(ike_engine_requests(), nullptr);
  std::vector<bool> results;
  call_everything(results);
  EXPECT_EQ(results, std::vector<bool>(6, false));
}

TEST(EngineRequests, ARegisteredEngineGetsEveryCall) {
  RecordingEngine engine;
  ike_engine_register(&engine);
  ASSERT_EQ(ike_engine_requests(), &engine);
  std::vector<bool> results;
  call_everything(results);
  // A rekey without any SPI never reaches the engine, nor a peer update without an IKE SA.
  EXPECT_EQ(results, (std::vector<bool>{true, true, true, true, true, false}));
  EXPECT_EQ(engine.calls, (std::vector<std::string>{"clear 1 7", "reconfig", "pause", "resume", "pmp 0 5 7",
                                                    "delete ike 42", "rekey 42 7 4660 2", "peer 42 4500"}));
  // The service object clears every rule.
  engine.calls.clear();
  EXPECT_TRUE(ike_engine_requests()->clear(IKE_CLEAR_SAVE_PMP, nullptr));
  EXPECT_EQ(engine.calls, std::vector<std::string>{"clear 2 0"});
  ike_engine_register(nullptr);
}
