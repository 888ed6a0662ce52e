#include "ike2_enable_services.h"

#include <ikev2/ike2_admission.h>
#include <ikev2/ike2_admission_sa.h>
#include <ikev2/ike2_creation_redirect.h>
#include <ikev2/ike2_enable.h>
#include <ikev2/ike2_exchange_init.h>
#include <ikev2/ike2_exchange_info.h>
#include <ikev2/ike2_exchanges.h>
#include <ikev2/ike2_exchange_auth.h>
#include <ikev2/ike2_mobike.h>
#include <ikev2/ike2_msgid_sync.h>
#include <ikev2/ike2_redirect.h>
#include <ikev2/ike2_sa.h>
#include <ikev2/ike2_sig_auth.h>
#include <ikev2/ike2_ticket_sa.h>
#include <ikev2/ike2_qcd.h>
#include <ikev2/ike2_work.h>

#include <ikev2/payloads/ike2_notify.h>
#include <ikev2/payloads/ike2_payload_print.h>
#include <ikev2/payloads/ike2_sk_wire.h>
#include <ike/bindings.h>
#include <ike/ike_engine.h>
#include <ike/ike_request_service.h>
#include <ike/ike_sa_requests.h>
#include <ike/in_message.h>
#include <ike/log_text.h>
#include <ike/notify_names.h>
#include <ike/out_message.h>
#include <ike/tickets.h>
#include <ike/vendor_ids.h>
#include <optstore/groups.h>
#include <optstore/listener.h>
#include <tokenhub/manager.h>

#include <algorithm>
#include <mutex>

namespace {

IkeSa* find_sa(IkeInMessage& message) { return ike2_find_sa_for_message(message); }

bool ike2_enabled() { return ZOZIDUV::server.IKE.IKE2_STATUS.get() != 0; }

constexpr uint32_t REASON_SUPERFLUOUS = 0x00260000;

// The successor of a finished rekey hands out a fresh QCD token (unless the old SA went as superfluous) and, with
// resumption negotiated and no ticket yet, asks for one.
void rekey_follow_up(IkeSa* successor, uint32_t reason) {
  if (reason != REASON_SUPERFLUOUS) successor->runEvents(&ike2_request_send_qcd_token(), 0);
  auto* v2 = dynamic_cast<Ike2Sa*>(successor);
  if (v2 != nullptr && (v2->saFlags() & IKE2_SA_RESUMPTION) != 0 && !v2->ticketReceived)
    successor->runEvents(&ike2_request_request_ticket(), 0);
}

uint64_t last_address_change(IkeEngine& engine) { return engine.lastAddressChange.load(); }

// A request of a later major version outside any SA gets the unprotected INVALID_MAJOR_VERSION answer, as many a
// second as ERRNTF_POLICY lets through.
void answer_major_version(IkeInMessage& message) {
  if (message.engine() == nullptr) return;
  const auto limit = static_cast<uint32_t>(ZOZIDUV::server.IKE.ERRNTF_POLICY.get());
  ike2_send_unprotected_error(*message.engine(), message, IKE_NOTIFY_INVALID_MAJOR_VERSION, 0, limit);
}

// The notification data that the IKEv2 SA's own parts define, for the Notify printer of the message log: the
// redirects, NO_NATS_ALLOWED and the synchronisation notifications here, the signature share's two through its
// printer. Their printers keep a gateway's name printable; the nonce of a REDIRECT shows only in the most detailed
// log.
bool print_notify_data(uint32_t type, const uint8_t* data, size_t length, IkeLogText& log, uint32_t flags) {
  std::string text;
  switch (type) {
    case IKE2_N_REDIRECT:
      text = ike2_print_redirect(data, length, static_cast<int>(log.verbosity));
      break;
    case IKE2_N_REDIRECTED_FROM:
      text = ike2_print_redirected_from(data, length);
      break;
    case IKE2_N_NO_NATS_ALLOWED:
      text = ike2_print_no_nats(data, length);
      break;
    case IKE2_N_IKEV2_MESSAGE_ID_SYNC:
      text = ike2_print_mid_sync_data(data, length);
      break;
    case IKE2_N_IPSEC_REPLAY_COUNTER_SYNC:
      text = ike2_print_replay_counter_data(data, length);
      break;
    default:
      return ike2_print_sig_notify_data(type, data, length, log, flags);
  }
  ike_log_append_text(log, text.c_str());
  return true;
}

}  // namespace

std::vector<uint32_t> ike2_token_digests() {
  std::vector<uint32_t> mechanisms;
  PKCS11::Manager::Instance().GetDigestMechanisms(mechanisms);
  // A digest's algorithm lives in bits 16-23 of the token manager's algorithm word.
  std::vector<uint32_t> out;
  for (uint32_t alg : mechanisms) {
    const uint32_t digest = alg & 0xFF0000u;
    if (digest != 0 && std::find(out.begin(), out.end(), digest) == out.end()) out.push_back(digest);
  }
  return out;
}

void ike2_enable(IkeEngine& engine, const Ike2Services& services) {
  static std::once_flag once;
  std::call_once(once, [] {
    ike2_install_sig_printers();
    ike_set_notify_data_printer(&print_notify_data);
    // Vendor IDs show by name in the payload log.
    ike_vid_install_printer();
    ike2_register_init_exchange();
    ike2_register_auth_exchange();
    ike2_register_child_exchanges();
    ike2_register_info_exchange();
    ike2_register_intermediate_exchange();
    ike2_register_resume_exchange();
    ike_set_attempt_maker(ike2_attempt_maker, ike2_fallback_attempt_maker);
    ike_set_redirect_hooks_maker(ike2_creation_redirects);
    ike_rekey_set_follow_up(rekey_follow_up);
    // The SA's address retry runs the address update again while the SA has no usable local address; a MOBIKE
    // initiator behind a NAT checks the NAT on its timer.
    Ike2SaHooks sa_hooks = ike2_sa_hooks();
    if (sa_hooks.checkNat == nullptr) sa_hooks.checkNat = &ike2_request_check_nat();
    if (sa_hooks.updateAddresses == nullptr) sa_hooks.updateAddresses = &IkeRequestUpdateSaAddresses::instance(0);
    if (sa_hooks.addressTimestamp == nullptr) sa_hooks.addressTimestamp = last_address_change;
    if (sa_hooks.tcpReconnect == nullptr) sa_hooks.tcpReconnect = ike2_tcp_reconnect;
    ike2_sa_set_hooks(sa_hooks);
    ike2_set_message_codec();
    IkeReceiveHooks hooks = ike_receive_hooks();
    hooks.findSa = find_sa;
    hooks.skCipher = ike2_sa_sk_cipher;
    if (hooks.answerMajorVersion == nullptr) hooks.answerMajorVersion = answer_major_version;
    if (hooks.ike2Enabled == nullptr) hooks.ike2Enabled = ike2_enabled;
    ike_receive_set_hooks(hooks);
  });
  // The engine admits new responder SAs as IKEv2 SAs, answering lost SAs with QCD tokens.
  ike2_admission_use_ike2_sa(engine);
  ike2_engine_admission_host(engine).setQcdTokens(ike2_qcd_chained_tokens);
  // A local address change tells each IKEv2 SA's peer about the addresses.
  if (engine.additionalAddresses == nullptr) engine.additionalAddresses = &ike2_request_additional_addresses();
  Ike2InitPolicy init_policy;
  init_policy.digests = services.tokenDigests;
  init_policy.tcpPortOffered = services.tcpPortOffered;
  ike2_init_set_policy(engine, init_policy);
  ike2_info_set_sadb_source(engine, &services.infoSadb);
  ike_set_dn_printer(&services.dnText);
  engine.ticketFolder.set(services.ticketFolder);
  engine.ruleText = services.ikeRuleName;
  engine.notices.internalAddressHeld = [](uint64_t owner, uint32_t address) {
    ike_fwd_lpIkeCfgClientAddRef(owner, address, nullptr);
  };
  engine.notices.internalAddressReleased = services.internalAddressReleased;
  ike_send_set_hooks(services.send);
  ike2_creation_set_local_picker(engine, services.localEndpoint);
  ike_address_update_set_link(engine, services.addressUpdate);
  ike2_take_policy_services(engine, services);
  // The tickets gateways give our IKE SAs go into the engine's ticket folder for the next SA towards them.
  ike2_auth_set_ticket_keeper(engine,
                              [](Ike2Exchange& exchange, Ike2Sa& sa) { (void)ike2_finish_ticket(exchange, sa); });
}
