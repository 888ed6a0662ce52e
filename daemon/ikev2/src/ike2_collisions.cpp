#include <ikev2/ike2_collisions.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

uint8_t ike2_state_phase(uint8_t state) { return state < 0xF1 ? static_cast<uint8_t>(state & 0xF0) : state; }

int ike2_nonce_compare(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  const size_t common = std::min(a.size(), b.size());
  if (common != 0) {
    const int c = std::memcmp(a.data(), b.data(), common);
    if (c != 0) return c < 0 ? -1 : 1;
  }
  if (a.size() == b.size()) return 0;
  return a.size() < b.size() ? -1 : 1;
}

std::span<const uint8_t> ike2_lowest_nonce(const Ike2NoncePair& pair) {
  return ike2_nonce_compare(pair.ni, pair.nr) < 0 ? pair.ni : pair.nr;
}

bool ike2_own_nonce_lowest(const Ike2NoncePair& own, const Ike2NoncePair& other) {
  return ike2_nonce_compare(ike2_lowest_nonce(own), ike2_lowest_nonce(other)) < 0;
}

const char* ike2_collision_text(uint8_t purpose, bool own_lowest, bool own_ake_pending, bool other_ake_pending) {
  const bool ike = purpose == IKE2_PURPOSE_REKEY_IKE_SA;
  if (!own_lowest) {
    if (other_ake_pending)
      return ike ? "peer lost and should stop rekeying IKE SA" : "peer lost and should stop rekeying IPsec SA(s)";
    return ike ? "peer lost and should delete erroneous IKE SA" : "peer lost and should delete erroneous IPsec SA(s)";
  }
  if (own_ake_pending) return ike ? "peer won, stop rekeying IKE SA" : "peer won, stop rekeying IPsec SA(s)";
  return ike ? "peer won, erroneous IKE SA will be deleted" : "peer won, erroneous IPsec SA(s) will be deleted";
}

void ike2_count_collision(IkeEngine& engine, uint8_t purpose) {
  engine.stats.count(purpose == IKE2_PURPOSE_REKEY_IKE_SA ? IkeStat::IkeRekeyCollisions
                                                          : IkeStat::ChildRekeyCollisions);
}

namespace {

const char* proto_name(uint8_t protocol) { return protocol == IKE2_PROTO_AH ? "AH" : "ESP"; }

// Rules 1 to 3 for one named SA: 0 when the SA may be rekeyed.
int not_found_rule(const Ike2RekeyTarget& t) {
  if (!t.present) return 0;
  switch (t.status) {
    case Ike2OutSaStatus::None:
      return 1;
    case Ike2OutSaStatus::Rekeyed:
      return 2;
    case Ike2OutSaStatus::Active:
      return t.erroneous ? 3 : 0;
  }
  return 0;
}

Ike2Refusal temporary(int rule, std::string report) {
  Ike2Refusal r;
  r.rule = rule;
  r.notify = IKE2_N_TEMPORARY_FAILURE;
  r.report = std::move(report);
  return r;
}

}  // namespace

Ike2Refusal ike2_child_refusal(const Ike2RefusalInput& in) {
  if (in.purpose == IKE2_PURPOSE_REKEY_CHILD_SA) {
    const struct {
      uint8_t protocol;
      const Ike2RekeyTarget& target;
    } named[] = {{IKE2_PROTO_AH, in.ah}, {IKE2_PROTO_ESP, in.esp}};
    Ike2Refusal r;
    for (const auto& n : named) {
      const int rule = not_found_rule(n.target);
      if (rule == 0) continue;
      if (r.rule == 0 || rule < r.rule) r.rule = rule;
      r.spis.push_back({n.protocol, n.target.outSpi, rule != 1});
    }
    if (r.rule != 0) {
      r.notify = IKE2_N_CHILD_SA_NOT_FOUND;
      r.report = r.rule == 1   ? "Peer tried to rekey nonexistent IPsec SA(s)"
                 : r.rule == 2 ? "Peer tried to rekey IPsec SA(s) that are already rekeyed, SA(s) deleted:"
                               : "Peer tried to rekey erroneously created IPsec SA(s), SA(s) deleted:";
      if (r.rule != 1) {
        for (const auto& s : r.spis) {
          if (!s.deleteOutbound) continue;
          char spi[16];
          std::snprintf(spi, sizeof spi, "%08X", s.spi);
          r.report += std::string(" \\\n\t\t") + proto_name(s.protocol) + " with SPI (out):\t" + spi;
        }
      }
      return r;
    }
  }
  const uint8_t phase = in.ikePhase;
  if (phase == IKE2_PHASE_REKEYING && in.concernsChild)
    return temporary(4, "Peer tried to create or rekey IPsec SA(s) while IKE SA is being rekeyed");
  if (in.purpose == IKE2_PURPOSE_REKEY_IKE_SA) {
    if (phase == IKE2_PHASE_DELETING) return temporary(5, "Peer tried to rekey IKE SA while it is being deleted");
    if (in.childExchangeRunning)
      return temporary(6, "Peer tried to rekey IKE SA while it is busy with creating/rekeying/deleting IPsec SA(s)");
    if (!in.newIkeSaMade) return temporary(7, "Cannot create IKE SA");
  }
  if (in.purpose == IKE2_PURPOSE_REKEY_CHILD_SA &&
      ((in.ah.present && in.ah.beingDeleted) || (in.esp.present && in.esp.beingDeleted)))
    return temporary(8, "Peer tried to rekey IPsec SA(s) that is/are being deleted");
  if (in.akePending && !ike2_ake_slot_free(in.akeInProgress, in.responderWindowSlots))
    return temporary(9, "No more exchanges with AKE allowed (" + std::to_string(in.akeInProgress) + " in progress)");
  return {};
}

Ike2NotFound ike2_read_child_sa_not_found(uint8_t protocol, uint8_t spi_size, std::span<const uint8_t> spi) {
  Ike2NotFound n;
  n.protocol = protocol;
  if (protocol == IKE2_PROTO_IKE) {
    n.ignore = true;
    return n;
  }
  if (protocol != IKE2_PROTO_AH && protocol != IKE2_PROTO_ESP) {
    n.error = 154;
    return n;
  }
  if (spi_size != spi.size() || spi_size != 4) {
    n.error = 144;
    return n;
  }
  n.spi = static_cast<uint32_t>(spi[0]) << 24 | static_cast<uint32_t>(spi[1]) << 16 |
          static_cast<uint32_t>(spi[2]) << 8 | spi[3];
  if (n.spi == 0) n.error = 148;
  return n;
}

bool ike2_not_found_is_ours(const Ike2NotFound& n, uint32_t requested_ah_in, uint32_t requested_esp_in) {
  if (n.error != 0 || n.ignore || n.spi == 0) return false;
  if (n.protocol == IKE2_PROTO_AH) return n.spi == requested_ah_in;
  if (n.protocol == IKE2_PROTO_ESP) return n.spi == requested_esp_in;
  return false;
}

bool ike2_take_rerun(uint16_t& retry_count) {
  if (retry_count >= 3) return false;
  ++retry_count;
  return true;
}

bool ike2_ake_slot_free(size_t in_progress, uint32_t responder_window_slots) {
  return in_progress < std::max<size_t>(1, responder_window_slots);
}

const char* ike2_purpose_text(uint8_t purpose) {
  switch (purpose) {
    case IKE2_PURPOSE_REKEY_IKE_SA:
      return "Rekey IKE SA";
    case IKE2_PURPOSE_CREATE_CHILD_SA:
      return "Create IPsec SA(s)";
    case IKE2_PURPOSE_REKEY_CHILD_SA:
      return "Rekey IPsec SA";
    default:
      return "-";
  }
}

Ike2CollisionPlan ike2_plan_collision(const Ike2CollisionInput& in) {
  Ike2CollisionPlan p;
  const bool ike = in.purpose == IKE2_PURPOSE_REKEY_IKE_SA;
  p.ownLowest = ike2_own_nonce_lowest(in.own, in.other);
  p.text = ike2_collision_text(in.purpose, p.ownLowest, in.ownAkePending, in.otherAkePending);
  if (!p.ownLowest) {
    if (ike && !in.otherAkePending) p.otherNewIkeSaErroneous = true;
    if (in.otherAkePending) p.cancelOther = true;
    // A responder holds the SPIs of this side's own rekey, whose nonce is the lowest: this side started the
    // redundant pair and deletes it.
    if (!ike && in.responder && !in.otherAkePending) {
      p.deleteNewChildSas = true;
      p.deleteHandedOverSpis = true;
    }
    return p;
  }
  if (in.ownAkePending) {
    if (ike) {
      p.dropOwnNewIkeSa = true;
      p.hold = true;
    }
  } else if (ike) {
    p.dropOwnNewIkeSa = true;
    p.ownNewIkeSaErroneous = true;
    p.takeOtherNewIkeSa = true;
  } else if (!in.responder) {
    // The peer started the redundant pair when the lowest nonce is in the pair of its own request, and deletes
    // it; deleting the pair this side started instead would leave neither.
    p.deleteNewChildSas = true;
  }
  if (in.otherAkePending) p.yieldToOther = true;
  return p;
}

std::string ike2_not_found_line(uint8_t protocol, uint32_t in_spi, uint32_t out_spi) {
  char line[80];
  if (out_spi != 0)
    std::snprintf(line, sizeof line, " \\\n\t\t%s with SPI (in/out):\t%08X/%08X", proto_name(protocol), in_spi,
                  out_spi);
  else
    std::snprintf(line, sizeof line, " \\\n\t\t%s with SPI (in/out):\t%08X/-", proto_name(protocol), in_spi);
  return line;
}

std::string ike2_not_found_ignored(uint8_t protocol, uint32_t spi) {
  char line[120];
  std::snprintf(line, sizeof line, "Peer reported %s SA with SPI %08X not found, which this exchange did not rekey",
                proto_name(protocol), spi);
  return line;
}

Ike2FailAction ike2_failed_initiator(const Ike2FailInput& in, uint16_t& retry_count) {
  if (in.waitingFollowUps) {
    if (in.stateNotFound && ike2_take_rerun(retry_count)) return Ike2FailAction::RETRY;
    return Ike2FailAction::DIE_FATAL;
  }
  if (in.purpose == IKE2_PURPOSE_REKEY_IKE_SA && in.midSync) return Ike2FailAction::RETRY;
  if (in.temporaryFailure) return in.retryAllowed ? Ike2FailAction::RETRY : Ike2FailAction::DIE_MESHED;
  return Ike2FailAction::NONE;
}
