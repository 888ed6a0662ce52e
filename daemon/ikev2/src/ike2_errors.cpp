#include <wire/bytes.h>
#include <ikev2/payloads/ike2_wire_types.h>
#include <ikev2/ike2_errors.h>
#include <ikev2/ike2_qcd.h>

#include <ike/exchange.h>
#include <ike/ike_engine.h>
#include <ike/in_message.h>
#include <ike/payload_table.h>
#include <ikev2/ike2_exchange.h>
#include <ikev2/ike2_sa.h>
#include <optstore/groups.h>
#include <optstore/listener.h>

#include <algorithm>
#include <string>

namespace {

inline constexpr int32_t LEVEL_DETAILS = 2;
inline constexpr uint32_t LOG_RCVD_INVALID = 48;
// Severity from which an error is fatal to the exchange.
inline constexpr uint32_t SEVERITY_FATAL = 6;

// The exchange stops processing: its table cursor goes to the end entry.
void move_to_end(IkeExchange& exchange) {
  if (exchange.table == nullptr) return;
  uint32_t i = exchange.tablePosition;
  while (!(exchange.table[i].type == 0 && exchange.table[i].feature == IKE_PT_END)) ++i;
  exchange.tablePosition = i;
}

void write_log(IkeSa& sa, uint32_t id, const std::string& text) {
  if (sa.engine() != nullptr && sa.engine()->log) sa.engine()->log(id, text);
}

void finish_with(IkeExchange& exchange, uint32_t status, uint32_t detail) {
  move_to_end(exchange);
  exchange.setStatus(status, detail);
}

}  // namespace

void ike2_set_error_notify(IkeExchange& exchange, uint32_t status, uint32_t detail) {
  if (status == 0) return;
  exchange.setStatus(status, detail);
  exchange.flags = (exchange.flags & ~(IKE_XCHG_STAGE_MASK | 0x200000u)) | IKE2_XCHG_ERROR_NOTIFY;
  const auto notification = static_cast<uint16_t>(status & 0xFFFF);
  if (notification == 0) return;
  uint16_t* list = exchange.notifications;
  for (size_t i = 0; i < 4 && list[i] != 0; ++i)
    if (list[i] == notification) return;
  std::copy_backward(list, list + 3, list + 4);
  list[0] = notification;
}

bool ike2_check_qcd_token(Ike2Sa& sa, const IkeInMessage& message) {
  const uint32_t length = message.length() > message.headerOffset() ? message.length() - message.headerOffset() : 0;
  const Ike2QcdVerdict verdict = ike2_qcd_verify_message(sa.peerQcdToken, message.header(), length);
  if (verdict == Ike2QcdVerdict::NoStoredToken) return false;
  if (sa.logLevel() > 0) {
    write_log(sa, verdict == Ike2QcdVerdict::Match ? IKE2_LOG_QCD_MATCH : IKE2_LOG_QCD_MISMATCH,
              verdict == Ike2QcdVerdict::Match ? "IKE\tQCD token verification successful"
                                               : "IKE\tQCD token doesn't match IKE SA");
  }
  return verdict == Ike2QcdVerdict::Match;
}

bool Ike2Exchange::invalidMessage(IkeInMessage& message) {
  const uint32_t error = message.status();
  const uint32_t status = error >> 4;
  const uint32_t severity = error & 15;
  const bool has_notification = (status & 0xFFFF) != 0;
  if (!responder()) {
    // An initiator never answers a response; a fatal error in it ends the IKE SA.
    if (!has_notification || severity < SEVERITY_FATAL) return false;
    finish_with(*this, status, message.detail());
    IkeRequestDeleteIkeSa request(status);
    // A heap copy, which a dying SA rejects (and so frees) at once.
    if (IkeEvent* copy = request.clone()) sa_->postEvent(copy, 0);
    return false;
  }
  if (severity >= SEVERITY_FATAL) {
    if (has_notification) {
      ike2_set_error_notify(*this, status, message.detail());
      return true;
    }
    finish_with(*this, status, message.detail());
    return false;
  }
  // Below the fatal severity nothing authenticated the message: anyone on the path may have sent it. Only an
  // exchange that holds this very error answers or ends over it (the IKE SA's setup rounds take a message's error
  // over before these rules); any other, running or ended for another reason, neither answers nor ends, and stays
  // in its slot for the genuine request.
  if (this->status() != status) return false;
  const auto limit = static_cast<uint32_t>(ZOZIDUV::server.IKE.ERRNTF_POLICY.get());
  if (has_notification && ike_engine_rate_allow(*sa_->engine(), IKE2_RATE_ERROR_NOTIFY, limit)) {
    ike2_set_error_notify(*this, status, message.detail());
    return true;
  }
  finish_with(*this, status, message.detail());
  return false;
}

bool Ike2Exchange::acceptMessage(IkeInMessage& message) {
  if (!responder()) {
    const uint8_t* header = message.header();
    const uint32_t length = message.length() - message.headerOffset();
    if (ike2_find_payload(header, length, IKE2_PAYLOAD_NOTIFY, IKE_NOTIFY_INVALID_IKE_SPI, nullptr) != nullptr) {
      const int32_t level = sa_->logLevel();
      const uint32_t declared = std::max<uint32_t>(wire::load_be32(header + 24), IKE_HEADER_LENGTH);
      const uint32_t chain = std::min(length, declared) - IKE_HEADER_LENGTH;
      if (message.parsePayloadChain(header[16], header + IKE_HEADER_LENGTH, chain, IKE_CHAIN_OUTER, sa_)) {
        if (level >= LEVEL_DETAILS)
          write_log(*sa_, IKE2_LOG_RCVD_UNPROTECTED_INFO,
                    std::string("IKE\tReceived unprotected Informaional Message: ") + message.summary + " " +
                        message.text.text);
        Ike2Sa* sa = ikeSa();
        if (sa == nullptr) return false;
        if (!ike2_check_qcd_token(*sa, message)) {
          // Unprotected, so it ends nothing by itself; but a peer that lost the SA (it restarted) never answers: the
          // request waits only the short time for a protected answer, then the SA goes and a new one follows. A
          // peer that is alive still answers within that time; a peer that gave us a crash-detection token proves a
          // loss with it: without a matching one nothing changes.
          if (sa->peerQcdToken.empty())
            shortenDeadline(sa->engine()->now() + ZOZIDUV::server.IKE.SHORT_EXCHANGE_TIMEOUT.get());
          return false;
        }
        reportText_.clear();
        if (text.verbosity != 0) reportText_ = "Peer reported no IKE SA found presenting valid QCD token";
        if (sa->markDying(ike_xchg_status(IKE2_REASON_PEER_LOST_SA)))
          ike_engine_kill_sa(*sa->engine(), sa, ike_xchg_status(IKE2_REASON_PEER_LOST_SA));
        return false;
      }
      if (level >= LEVEL_DETAILS) {
        IkeLogText scratch;
        write_log(*sa_, LOG_RCVD_INVALID,
                  std::string("IKE\tRcvd invalid message: ") + message.summary + " " + message.text.text +
                      "\\\n\tReason: " + message.errorText(scratch));
      }
      return false;
    }
  }
  // The response's SK payload and SKF fragments are opened by the message's execution right after this.
  return !message.hasError();
}
