// The outcome of an outgoing IKE-over-TCP connection, delivered to the IKE SA that asked for it.
#pragma once

#include <ike/ike_event.h>

#include <cstdint>

class IkeEngine;

// Carries the connection's two endpoints; a local address 0 means the connection failed. The SA decides what
// follows (IkeSa::onTcpConnected).
class IkeRequestTcpConnected final : public IkeRequest {
public:
  IkeRequestTcpConnected(const IkeEndpoint& local, const IkeEndpoint& remote) : local_(local), remote_(remote) {}
  IkeEvent* clone() override;
  uint32_t kind() const override { return IKE_REQ_TCP_CONNECTED; }
  uint32_t kindBit() const override { return 1u << (IKE_REQ_TCP_CONNECTED - 0x81); }
  void execute(IkeSa* sa) override;
  const IkeEndpoint& local() const { return local_; }
  const IkeEndpoint& remote() const { return remote_; }
  bool failed() const { return local_.address == 0; }

private:
  IkeRequestTcpConnected(const IkeRequestTcpConnected&) = default;
  IkeEndpoint local_;
  IkeEndpoint remote_;
};

// The transport's report for the SA with that local SPI: posts the outcome to it; nothing when the SA is gone.
void ike_tcp_connected(IkeEngine& engine, uint64_t sa_handle, const IkeEndpoint& local, const IkeEndpoint& remote);
