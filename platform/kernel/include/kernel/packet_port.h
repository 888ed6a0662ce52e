#pragma once
// The host's packet port: every IPv4 packet of the host passes through the driver that the port is given to.
// A captured packet waits in the port until the driver gives its verdict (pass, with new bytes when it changed
// them, or drop); packets the driver makes leave through `send` or reach the local stack through
// `deliver_local`. The in-memory port serves tests: packets are fed by hand and everything that leaves is kept.
#include <kernel/export.h>

#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

namespace kapi {

struct KPacket {
  uint64_t id = 0;  // for the verdict
  bool inbound = false;
  uint32_t ifindex = 0;           // the interface it arrived on or leaves by
  const uint8_t* data = nullptr;  // the IPv4 packet
  uint32_t length = 0;
};

struct KAdapterInfo {
  std::string name;
  uint32_t ifindex = 0;
  uint32_t mtu = 1500;
  uint8_t mac[6] = {};
  bool up = false;
  bool running = false;
};

// Packets the policy protects or drops, as they leave the host: the local side is the source, the remote side the
// destination (the other way round when they come in). Addresses in host order; ports count for TCP and UDP only;
// protocol 0 stands for every protocol.
struct KProtectedRange {
  uint32_t local_lo = 0, local_hi = 0xFFFFFFFF;
  uint32_t remote_lo = 0, remote_hi = 0xFFFFFFFF;
  uint8_t protocol = 0;
  uint16_t local_port_lo = 0, local_port_hi = 0xFFFF;
  uint16_t remote_port_lo = 0, remote_port_hi = 0xFFFF;
  bool operator==(const KProtectedRange&) const = default;
};

struct KPacketSink {
  void* ctx = nullptr;
  void (*packet)(void* ctx, const KPacket& packet) = nullptr;
  void (*adapter)(void* ctx, const KAdapterInfo& adapter, bool removed) = nullptr;
};

class KERNEL_API PacketPort {
public:
  virtual ~PacketPort();
  // Reports every adapter, then packets until stop. False with a reason when capture cannot start.
  virtual bool start(const KPacketSink& sink, std::string* error) = 0;
  // Whether packets pass while nobody reads them (the engine's default passes) or wait and are lost (the default
  // blocks, so a dead engine leaks nothing); before start, or while running when the default changes.
  virtual void set_bypass(bool) {}
  // What must never pass without the engine, whatever the default: the ranges of the active filters that protect
  // or drop. Before start, or while running whenever that set changes.
  virtual void set_protected(const std::vector<KProtectedRange>&) {}
  virtual void stop() = 0;
  // The verdict of a captured packet: passed with these bytes, or dropped (data null).
  virtual void verdict(uint64_t id, const uint8_t* data, uint32_t length) = 0;
  // A packet the driver made, leaving the host.
  virtual bool send(const uint8_t* data, uint32_t length) = 0;
  // A packet for this host that did not come from the queue.
  virtual bool deliver_local(const uint8_t* data, uint32_t length) = 0;
};

// The port the host gives to the packet driver; null when the host runs without capture.
KERNEL_API void packet_port_set(PacketPort* port);
KERNEL_API PacketPort* packet_port();

class KERNEL_API MemoryPacketPort : public PacketPort {
public:
  struct Verdict {
    uint64_t id;
    bool passed;
    std::vector<uint8_t> data;
  };
  bool start(const KPacketSink& sink, std::string* error) override;
  void stop() override;
  void verdict(uint64_t id, const uint8_t* data, uint32_t length) override;
  bool send(const uint8_t* data, uint32_t length) override;
  bool deliver_local(const uint8_t* data, uint32_t length) override;
  void set_protected(const std::vector<KProtectedRange>& ranges) override;

  // Test side: adapters and packets as the host would report them. Returns the packet's id.
  void set_adapter(const KAdapterInfo& adapter, bool removed = false);
  uint64_t feed(bool inbound, uint32_t ifindex, const std::vector<uint8_t>& ip);
  std::vector<Verdict> verdicts();
  std::vector<std::vector<uint8_t>> sent();
  std::vector<std::vector<uint8_t>> delivered();
  size_t settled();  // verdicts + sent + delivered
  std::vector<KProtectedRange> protected_ranges();

private:
  std::mutex mu_;
  KPacketSink sink_;
  bool running_ = false;
  uint64_t next_id_ = 1;
  std::vector<KAdapterInfo> adapters_;
  std::vector<Verdict> verdicts_;
  std::vector<std::vector<uint8_t>> sent_;
  std::vector<std::vector<uint8_t>> delivered_;
  std::vector<KProtectedRange> protected_;
};

}  // namespace kapi
