// What the policy-server client is told when a request of its session ends.
#pragma once

#include <cstdint>
#include <optional>

class IkeSa;

// The end of a policy-server request: whether an exchange ran it and how it ended, and the exchange's IKE SA
// (null when the exchange had no slot).
struct IkePmpOutcome {
  uint64_t context = 0;
  uint32_t ruleWord = 0;
  uint16_t resultCode = 0;
  bool exchange = false;
  bool succeeded = false;
  uint32_t statusDetail = 0;
  IkeSa* sa = nullptr;
};

struct IkePmpNotice {
  uint64_t context;
  uint32_t ruleWord;
  uint64_t spi;
  const char* failure;  // null: the session succeeded
};

// The notice to hand to the policy-server client, or none (no session, or a success with a status detail).
std::optional<IkePmpNotice> ike_pmp_session_notice(const IkePmpOutcome& outcome);
