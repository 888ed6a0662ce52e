#include <ike/ike_sa.h>
#include <ike/pmp_notice.h>
#include <ike/request_texts.h>

std::optional<IkePmpNotice> ike_pmp_session_notice(const IkePmpOutcome& outcome) {
  if (outcome.context == 0) return std::nullopt;
  const char* failure = nullptr;
  if (outcome.exchange && outcome.succeeded) {
    if (outcome.statusDetail != 0) return std::nullopt;
  } else if (outcome.exchange && outcome.sa != nullptr) {
    // deleteReason takes the SA's shared lock itself: locking again here would hold it twice on one thread.
    const uint32_t reason = outcome.sa->deleteReason();
    failure = ike_request_failure_text(static_cast<uint16_t>(reason >> 16));
  } else {
    failure = ike_request_failure_text(outcome.resultCode);
  }
  uint64_t spi = outcome.exchange && outcome.sa != nullptr ? outcome.sa->localSpi() : 0;
  return IkePmpNotice{outcome.context, outcome.ruleWord, spi, failure};
}
