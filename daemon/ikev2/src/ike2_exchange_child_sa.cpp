// The Child SA of a CREATE_CHILD_SA request on the responder's side, under the policy's proposals: the ESP
// proposal chosen and answered with our inbound SPI, the request's selectors written back, and the new SAs
// installed with the exchange's nonces and key exchanges.
#include <ikev2/ike2_exchange_child.h>

#include <ike/bindings.h>
#include <ike/ike2_sa_payload.h>
#include <ike/ike2_ts.h>
#include <ikev2/ike2_auth_child.h>
#include <ikev2/ike2_child_sa.h>
#include <ikev2/ike2_sa.h>
#include <ikev2/ike2_sa_structure.h>

#include <arpa/inet.h>

#include <cstdint>
#include <mutex>
#include <string>

namespace {

std::mutex g_policy_lock;
Ike2ChildSaPolicy g_policy;

Ike2ChildSaPolicy policy() {
  std::lock_guard<std::mutex> guard(g_policy_lock);
  return g_policy;
}

}  // namespace

void ike2_child_set_sa_policy(const Ike2ChildSaPolicy& p) {
  std::lock_guard<std::mutex> guard(g_policy_lock);
  g_policy = p;
}

bool Ike2ExchangeCHILD::answerChildSa(Ike2ChildMessage& message) {
  const Ike2ChildSaPolicy p = policy();
  // Without the policy's proposals the exchange carries nonces and key exchanges only.
  if (!p.proposals) return true;
  IkeSaSingleProposal own(nullptr, 0);
  if (peerSa_.empty() || peerTs_[0].empty() || peerTs_[1].empty() || !p.proposals(*ikeSa(), own)) return false;
  // The received payloads' structure first: they may come from anywhere.
  std::string error_text;
  if (ike2_check_sa_structure(peerSa_, true, &error_text) != 0) {
    logText(105, "Payload malformed (SA): " + error_text);
    return false;
  }
  for (const std::vector<uint8_t>& ts : peerTs_) {
    uint32_t flaws = 0;
    if (ts.size() > UINT16_MAX || ike2_check_ts_payload(ts.data(), static_cast<uint32_t>(ts.size()), flaws) != 0) {
      logText(105, "Payload malformed (TSi/TSr)");
      return false;
    }
  }
  Ike2SaContext context;
  context.initiator = false;
  context.features = (enabledFeatures | announcedFeatures) & 0x1;
  context.hasKeState = ke_.method != 0;
  context.log = [this](uint32_t id, const std::string& text) { logText(id, text); };
  context.rateTransform = [&own](int32_t, uint32_t, IkeSaParams& candidate, uint32_t*) -> uint32_t {
    return ike2_rate_esp_proposal(own, candidate);
  };
  childChoice_ = IkeSaChoice{};
  childChoice_.expected = SA_PROTO_ESP;
  const uint32_t status =
      ike2_process_sa_payload(context, peerSa_.data(), static_cast<uint32_t>(peerSa_.size()), childChoice_, error_text);
  if (context.internalCode != 0 || status != IKE2_SA_CHOSEN || (childChoice_.chosen & SA_PROTO_ESP) == 0) {
    if (!error_text.empty()) logText(105, "Payload malformed (SA): " + error_text);
    return false;
  }
  Ike2ChildSaRecord& record = install.records[IKE2_CHILD_ESP];
  const IkeSaParams& esp = childChoice_.block[1];
  record.outSpi = htonl(context.childSpi[1]);
  record.first = esp.values[SLOT_ENCRYPTION];
  record.second = esp.values[SLOT_INTEGRITY] > 1 ? esp.values[SLOT_INTEGRITY] : 0;
  record.esn = esp.values[SLOT_ESN] == 2 ? 2 : 1;
  if (record.inSpi == 0) record.inSpi = ike_fwd_alloc_spi(IKE2_CHILD_ESP);
  if (record.inSpi == 0) return false;
  Ike2SaContext reply;
  reply.initiator = false;
  reply.features = context.features;
  // With PFS the answer names the key exchange it took.
  reply.hasKeState = context.hasKeState;
  reply.childSpi[1] = ntohl(record.inSpi);
  std::vector<uint8_t> payload;
  if (!ike2_build_sa_payload(reply, nullptr, childChoice_, payload) || payload.size() < 4) {
    ike_fwd_release_spi(IKE2_CHILD_ESP, record.inSpi);
    record.inSpi = 0;
    return false;
  }
  message.append(IKE2_PAYLOAD_SA, std::span<const uint8_t>(payload).subspan(4));
  childAgreed_ = true;
  return true;
}

bool Ike2ExchangeCHILD::answerChildTs(Ike2ChildMessage& message) {
  // Our side of the selectors: local from TSr, remote from TSi, as the request named them.
  Ike2TsExchange ts;
  ts.responder = true;
  ts.localAddress = sa_->localEndpoint().address;
  ts.remoteAddress = sa_->peerEndpoint().address;
  for (const bool tsr : {false, true}) {
    const std::vector<uint8_t>& whole = peerTs_[tsr ? 1 : 0];
    const Ike2TsResult read = ike2_process_ts_payload(ts, whole.data(), static_cast<uint32_t>(whole.size()), tsr);
    if (read.code != 0) {
      setStatus(ike_xchg_status(IKE2_LP, read.code), read.detail);
      return false;
    }
    message.append(tsr ? IKE2_PAYLOAD_TSR : IKE2_PAYLOAD_TSI, std::span<const uint8_t>(whole).subspan(4));
  }
  install.selectors = ts.received;
  install.transport = false;
  const Ike2ChildSaPolicy p = policy();
  if (!p.install || !p.install(*this)) {
    if (status() == 0) setStatus(IKE2_STATUS_CHILD_ADD, 0);
    return false;
  }
  return true;
}
