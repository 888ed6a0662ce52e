#include <ike/bindings.h>
#include <ike/exchange.h>
#include <ike/ike_dispatch.h>
#include <ike/ike_engine.h>
#include <ike/ike_redirect_sa.h>
#include <ike/ike_request_service.h>
#include <ike/ike_sa.h>
#include <ike/ike_sa_requests.h>
#include <ike/neighbours.h>
#include <ike/pmp_notice.h>
#include <ike/pmp_session_request.h>

namespace {

constexpr uint8_t ANY_VERSION = 3;

}  // namespace

IkeEvent* IkeRequestInitiatePmpSession::clone() {
  if (isHeapOwned()) return this;
  auto* copy = new IkeRequestInitiatePmpSession(*this);
  copy->markHeapCopy();
  return copy;
}

namespace {

// The end of an exchange of the session (or of its request without one), told to the client.
void tell_client(IkeExchange* exchange, uint64_t context, uint32_t rule, uint16_t result_code) {
  IkePmpOutcome outcome;
  outcome.context = context;
  outcome.ruleWord = rule;
  outcome.resultCode = result_code;
  outcome.exchange = exchange != nullptr;
  if (exchange != nullptr) {
    outcome.succeeded = ike_exchange_succeeded(exchange);
    outcome.statusDetail = exchange->statusDetail();
    outcome.sa = exchange->slot() != nullptr ? exchange->sa() : nullptr;
    // A redirect of the SA starts the session again at the new gateway.
    if (outcome.succeeded && outcome.sa != nullptr) ike_redirect_note_pmp_rule(outcome.sa, rule);
  }
  const auto notice = ike_pmp_session_notice(outcome);
  if (notice)
    (void)ike_neighbours().pmpClient.pmp_client_session_done(notice->context, notice->ruleWord,
                                                             static_cast<uint32_t>(notice->spi), notice->failure);
}

}  // namespace

bool IkeRequestInitiatePmpSession::onComplete(IkeExchange* exchange) {
  tell_client(exchange, context_, rule_, resultCode_);
  return true;
}

IkeEvent* IkeRequestTransaction::clone() {
  if (isHeapOwned()) return this;
  auto* copy = new IkeRequestTransaction(*this);
  copy->markHeapCopy();
  return copy;
}

bool IkeRequestTransaction::onComplete(IkeExchange* exchange) {
  tell_client(exchange, context_, rule_, resultCode_);
  return true;
}

bool ike_engine_start_pmp_session(IkeEngine& engine, uint64_t sa_handle, uint8_t sa_kind, uint64_t context,
                                  uint32_t ipsec_rule) {
  if (!ike_engine_check_request(engine)) return false;
  IkeRequestInitiatePmpSession request(ipsec_rule, context);
  if (sa_handle != 0) {
    if (IkeSa* sa = ike_engine_get_sa(engine, sa_handle)) {
      sa->runEvents(&request, 0);
      ike_engine_put_sa(engine, sa);
      return true;
    }
  }
  IkeGetIkeSa get;
  get.kind = sa_kind;
  get.versionFilter = ANY_VERSION;
  // No IPsec rule of that id leaves the IKE rule 0, which the dispatcher refuses.
  (void)ike_neighbours().rules.lp_rule_ipsec_keyman_id(sa_kind, &ipsec_rule, &get.ikeRule);
  const IkeDispatchLink link = ike_dispatch_link(engine, ipsec_rule, 0, get.ikeRule, get.kind);
  // A request the dispatcher could not place was not completed: the client hears of it through the answer.
  return ike_dispatch_request(engine, ike_pending_creations(engine), request, ipsec_rule, get, nullptr, link);
}
