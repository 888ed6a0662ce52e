#include "ike2_cfg_exchange.h"

#include <ike/exchange.h>
#include <ike/ike_query_impl.h>
#include <ike/neighbours.h>
#include <ikev2/ike2_exchange_auth.h>
#include <ikev2/ike2_sa.h>
#include <lp_cfg/ikecfg_client.h>

namespace {

inline constexpr uint32_t CFG_NETWORK = 1;

// CFG 801 to 803 carry their value as the detail; a payload grown too long is status 97 with sub-code 1.
void set_cfg_status(IkeExchange& x, const Ike2CfgStatus& status) {
  if (status.code == IKE2_CFG_TOO_LONG)
    x.setStatus(ike_xchg_status(IKE2_CFG_TOO_LONG, 1), 0);
  else if (status.code != 0)
    x.setStatus(ike_xchg_status(status.code), status.detail);
  else
    x.setStatus(ike_xchg_status(IKE_XCHG_INTERNAL_ERROR, IKE_XCHG_INTERNAL_BUILD), 0);
}

// The client's fill query: the attributes it offers become the request's, in its order; all else goes to the
// exchange as any query's would.
class CfgRequestQuery final : public IkeSyncQuery {
public:
  CfgRequestQuery(IkeExchange& x, std::vector<uint8_t>& payload) : IkeSyncQuery(&x, nullptr, 0, 0), payload_(payload) {}

  bool offerTyped(uint32_t kind, uint32_t code, const uint8_t* bytes, uint32_t length) override {
    if (kind != IKECFG_QUERY_ATTRIBUTE) return IkeSyncQuery::offerTyped(kind, code, bytes, length);
    if (failed_ || (bytes == nullptr && length != 0)) return false;
    Ike2CfgStatus status;
    if (ike2_cp_add_attribute(payload_, code, CFG_NETWORK, bytes, length, false, status)) return true;
    // An attribute the table does not allow, or one that outgrows the payload, fails the exchange; one the encoding
    // cannot carry is left out.
    if (status.code != 0) {
      failed_ = true;
      status_ = status;
    }
    return false;
  }
  bool failed() const { return failed_; }
  const Ike2CfgStatus& status() const { return status_; }

private:
  std::vector<uint8_t>& payload_;
  bool failed_ = false;
  Ike2CfgStatus status_;
};

}  // namespace

bool ike2_cfg_build_request(IkeExchange& x, Ike2CfgState& cfg, std::vector<uint8_t>& payload) {
  ike2_cp_start(payload);
  cfg.cls = CFG_NETWORK;
  CfgRequestQuery query(x, payload);
  // A client that does not answer leaves the request without attributes; the gateway assigns what it assigns.
  (void)ike_neighbours().cfgClient.lpIkeCfgClientFillRequest(&query);
  if (query.failed()) {
    set_cfg_status(x, query.status());
    return false;
  }
  Ike2CfgStatus status;
  if (!ike2_cp_write_type(cfg, payload, status)) {
    set_cfg_status(x, status);
    return false;
  }
  return true;
}

uint32_t ike2_cfg_take(IkeExchange& x, Ike2CfgState& cfg, const uint8_t* payload, uint32_t length, uint32_t& flaws) {
  const uint32_t error = ike2_check_cp_payload(payload, length, false, flaws);
  if (error != 0) return error;
  uint32_t purpose = 0;
  return ike2_process_cp_payload(cfg, payload, length, x.responder(), false, false, purpose,
                                 ike2_cp_skipped_log(*x.sa()));
}

void ike2_cfg_apply_reply(Ike2Sa& sa, const Ike2CfgState& cfg) {
  if (cfg.receivedType != IKE2_CFG_REPLY) return;
  const Ike2AuthPolicy p = ike2_auth_policy(*sa.engine());
  if (p.configReceived) p.configReceived(sa, cfg.received);
}
