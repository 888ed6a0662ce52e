#include <ike/notify_names.h>
#include <ikev2/ike2_exchange_auth_decisions.h>

#include <algorithm>

namespace {

// Types from here on are status notifications, not errors.

}  // namespace

Ike2PpkChoice ike2_responder_ppk_choice(const Ike2PpkRequest& request, const Ike2PpkRule& rule) {
  if (!request.peerSentPpkId) {
    // A rule that insists on a PPK does not accept a peer that used none.
    return rule.mandatory && !rule.ppkIds.empty() ? Ike2PpkChoice::FAILED : Ike2PpkChoice::NONE;
  }
  if (rule.ppkIds.empty()) return Ike2PpkChoice::NO_VALID_PPK_ID;
  if (std::find(rule.ppkIds.begin(), rule.ppkIds.end(), request.peerPpkId) != rule.ppkIds.end())
    return Ike2PpkChoice::USE_PPK;
  if (!rule.mandatory && request.noPpkAuthReceived) return Ike2PpkChoice::USE_NO_PPK_AUTH;
  return Ike2PpkChoice::FAILED;
}

Ike2PpkAfterResponse ike2_initiator_ppk_after_response(bool offered, bool confirmed, bool mandatory) {
  if (!offered) return Ike2PpkAfterResponse::NONE;
  return confirmed || mandatory ? Ike2PpkAfterResponse::REDERIVE : Ike2PpkAfterResponse::DROP;
}

uint32_t ike2_init_ppk_status(bool mandatory, bool peer_use_ppk) {
  return mandatory && !peer_use_ppk ? IKE2_AUTH_STATUS_NOT_VERIFIED << 16 | IKE2_AUTH_DETAIL_AUTH_FAILED : 0;
}

Ike2AuthErrorEffect ike2_auth_error_effect(uint16_t notify_type) {
  switch (notify_type) {
    case 0:
      return Ike2AuthErrorEffect::NONE;
    case IKE2_N_NO_PROPOSAL_CHOSEN:
    case IKE2_N_SINGLE_PAIR_REQUIRED:
    case IKE2_N_NO_ADDITIONAL_SAS:
    case IKE2_N_TS_UNACCEPTABLE:
      return Ike2AuthErrorEffect::DROP_CHILD;
    case IKE2_N_INTERNAL_ADDRESS_FAILURE:
    case IKE2_N_FAILED_CP_REQUIRED:
      return Ike2AuthErrorEffect::DROP_CFG_CHILD;
    case IKE2_N_AUTHENTICATION_FAILED:
      return Ike2AuthErrorEffect::FAIL_AUTH;
    default:
      return notify_type < wire::ikev2::kFirstStatusNotify ? Ike2AuthErrorEffect::FAIL : Ike2AuthErrorEffect::NONE;
  }
}

uint32_t ike2_auth_config_mode(uint8_t sa_kind) { return sa_kind == 1 ? 4 : 0; }

std::string ike2_text_ppk_used(bool optional, const std::string& ppk_id) {
  return std::string("IKE\t") + (optional ? "Optional " : "") + "PPK (" + ppk_id + ") will be used for creating IKE SA";
}

std::string ike2_text_ppk_not_valid(bool optional, const std::string& ppk_id, const std::string& peer) {
  return std::string("IKE\t") + (optional ? "Optional " : "") + "PPK (" + ppk_id +
         ") is not valid for creating IKE SA with peer " + peer;
}

std::string ike2_text_not_authorised(const std::string& identity, const std::string& address) {
  return "IKE\tPeer " + identity + " (IP address: " + address + ") is not authorized to communicate with this host";
}
