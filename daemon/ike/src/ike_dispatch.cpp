#include <ike/ike_dispatch.h>
#include <ike/ike_engine.h>
#include <ike/ike_sa.h>
#include <ike/log_text.h>

namespace {

constexpr uint32_t MSG_INTERNAL = 140;
constexpr uint32_t MSG_REDIRECT_REJECTED = 77;
constexpr uint32_t MSG_INITIATOR_DISABLED = 122;

}  // namespace

std::string ike_peer_identity_text(IkeSa* sa) {
  const IkeIdentity& eap = sa->identityInPlace(IkeSa::PEER_EAP_ID);
  const IkeIdentity& id = eap.length != 0 ? eap : sa->identityInPlace(IkeSa::PEER_ID);
  IkeLogText log;
  log.verbosity = 1;
  ike_print_id(id, log, 0);
  return log.text;
}

bool ike_dispatch_request(IkeEngine& engine, IkeCreationTable& creations, IkeRequest& request, uint32_t ipsec_rule,
                          IkeGetIkeSa get, IkeSa* redirect_from, const IkeDispatchLink& link) {
  if (get.ikeRule == 0) {
    if (engine.logLevel.load() > 0 && engine.log) engine.log(MSG_INTERNAL, "IKE\tInternal error (LP, 303, 0)");
    return false;
  }
  uint32_t target = redirect_from != nullptr ? redirect_from->redirectAddress() : 0;
  if (redirect_from != nullptr && !link.redirectAnyTarget &&
      !(link.tunnelListed && link.tunnelListed(ipsec_rule, get.ikeRule, target))) {
    if (redirect_from->logLevel() > 1 && engine.log)
      engine.log(MSG_REDIRECT_REJECTED, "IKE\tRedirect to IP " + ike_ipv4_text(target) + " issued by " +
                                            ike_peer_identity_text(redirect_from) +
                                            " is rejected: redirect IP not listed in local policy");
    return false;
  }

  std::unique_lock<std::mutex> section(creations.lock());
  IkeSa* existing = link.findSa ? link.findSa(get, request, redirect_from) : nullptr;
  if (existing != nullptr) {
    if (redirect_from == nullptr || existing->peerEndpoint().address != target) {
      section.unlock();
      existing->runEvents(&request, 0);
      ike_engine_put_sa(engine, existing);
      return true;
    }
    ike_engine_put_sa(engine, existing);
  }

  IkeCreationKey key{get.ikeRule, get.kind, target};
  bool created = false;
  uint16_t fixed = redirect_from != nullptr ? 0 : get.fixedPeer;
  IkeCreation& creation = creations.findOrInsert(key, fixed != 0 ? 0 : link.serversPolicy, fixed, created);
  if (created) {
    if (ipsec_rule == 0 || !creation.attach(request)) {
      creations.remove(key);
      return false;
    }
    if (get.versionFilter == 3 && !link.initiatorEnabled) {
      // Any version asked, and this side may not start IKEv2 SAs: no attempt.
      if (engine.logLevel.load() > 0 && engine.log)
        engine.log(MSG_INITIATOR_DISABLED, "IKE\tCannot initiane exchange - Initiator role is disabled");
      creations.remove(key);
      return false;
    }
    if (link.runOnAttempts) creation.bind(creations, link.creation);
    section.unlock();
    if (creation.begin(link.creation, &engine)) return true;
    // No attempt could start: the creation ends and tells the attached request.
    section.lock();
    creations.remove(key);
    return false;
  }
  if (creation.attach(request)) return true;
  uint64_t winner_spi = creation.winnerSpi();
  IkeSa* winner = winner_spi != 0 ? ike_engine_get_sa(engine, winner_spi) : nullptr;
  section.unlock();
  if (winner == nullptr) return false;
  winner->runEvents(&request, 0);
  ike_engine_put_sa(engine, winner);
  return true;
}
