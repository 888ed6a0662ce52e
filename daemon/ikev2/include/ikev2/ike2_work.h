// Work items an IKEv2 SA runs for itself: announcing a QCD token, setting the window size, asking for a
// resumption ticket, announcing additional addresses, checking the NAT mapping (static objects posted again and
// again), checking return routability of a new peer address (copied to the heap when queued), and the retry rule
// of a failed IKE-over-TCP reconnection.
#pragma once

#include <ike/ike_event.h>

#include <cstdint>

// The SA state from which the INFORMATIONAL work items may run.
inline constexpr uint8_t IKE2_WORK_READY_STATE = 0xF5;

class Ike2WorkRequest : public IkeStaticRequest {
public:
  constexpr Ike2WorkRequest(uint32_t kind, uint32_t bit) : kind_(kind), bit_(bit) {}
  uint32_t kind() const override { return kind_; }
  uint32_t kindBit() const override { return bit_; }
  bool isReadyFor(IkeSa* sa) const override;
  uint32_t defaultExchangeClass(IkeSa*) const override { return IKE_EXCHANGE_CLASS_INFORMATIONAL; }
  // A QCD token goes out only while QCD_SECRET is not "no", a ticket is asked for only while the resumption key
  // exists; otherwise the request ends without exchange.
  void execute(IkeSa* sa) override;

private:
  uint32_t kind_;
  uint32_t bit_;
};

// Whether the work item has anything to do now (the settings and keys it depends on).
[[nodiscard]] bool ike2_work_wanted(uint32_t kind);

// The static objects.
Ike2WorkRequest& ike2_request_send_qcd_token();
Ike2WorkRequest& ike2_request_set_window_size();
Ike2WorkRequest& ike2_request_request_ticket();
Ike2WorkRequest& ike2_request_additional_addresses();
Ike2WorkRequest& ike2_request_check_nat();

// A return-routability check of a new peer endpoint (COOKIE2), built on the poster's stack.
class Ike2RequestRrCheck final : public IkeRequest {
public:
  Ike2RequestRrCheck(const IkeEndpoint& local, const IkeEndpoint& remote) : local_(local), remote_(remote) {}
  uint32_t kind() const override { return IKE_REQ_RR_CHECK; }
  uint32_t kindBit() const override { return 0x20000000; }
  bool isReadyFor(IkeSa* sa) const override;
  uint32_t defaultExchangeClass(IkeSa*) const override { return IKE_EXCHANGE_CLASS_INFORMATIONAL; }
  // A heap copy when the request must be queued; a heap copy is its own clone.
  IkeEvent* clone() override;
  const IkeEndpoint& local() const { return local_; }
  const IkeEndpoint& remote() const { return remote_; }
  // The check's one retry goes between the SA's current endpoints.
  void retarget(const IkeEndpoint& local, const IkeEndpoint& remote) {
    local_ = local;
    remote_ = remote;
  }

private:
  Ike2RequestRrCheck(const Ike2RequestRrCheck&) = default;
  IkeEndpoint local_;
  IkeEndpoint remote_;
};

// What a failed IKE-over-TCP connection does.
enum class Ike2TcpFailure {
  DeleteSa,    // the first connection failed (state 0x10)
  RetryLater,  // reconnect after the returned number of seconds
  ResendAll,   // retries are used up (or a responder): resend the stored requests and let them time out
  UseCurrent,  // not yet established: go on with the SA's current TCP endpoints
};
// `retries` is the SA's tcpRetries (incremented here when a retry is armed); `timer_armed` whether timer kind 6
// runs already (then no second retry is counted).
Ike2TcpFailure ike2_tcp_connect_failed(uint8_t state, bool initiator, bool timer_armed, uint8_t& retries,
                                       uint32_t& delay);
