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
  // A large TCP or UDP segment the stack left for the device to cut (its segment size is not known here).
  bool large = false;
  // Its TCP or UDP checksum holds only the pseudo-header's sum: to be filled before the bytes leave changed.
  bool cksum_partial = false;
  // An inbound packet whose IPv4 header the host's stack has checked (its checksum among others) before the queue
  // took it; one taken from a packet socket comes before those checks.
  bool header_checked = true;
};

// The most bytes a verdict carries back (a netlink attribute's limit).
inline constexpr uint32_t kMaxVerdictBytes = 0xFFFF - 4;

// One packet the driver hands back, for the calls that take several.
struct KPacketOut {
  const uint8_t* data = nullptr;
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
  // Around packets that arrived together (optional): the sink may hand them on at the end, all in one step.
  void (*burst)(void* ctx, bool begin) = nullptr;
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
  // A captured packet passes as the queue holds it; `data` are its captured bytes, for a port that must send
  // them again.
  virtual void accept(uint64_t id, const uint8_t* data, uint32_t length) { verdict(id, data, length); }
  // Everything one captured packet became: its verdict (the first packet, or dropped when data is null), then the
  // `extra` packets in their order, sent (delivered to this host when the captured one came in). They leave
  // together when the verdict's turn comes, so that no packet made from a later captured one overtakes them.
  virtual void release(uint64_t id, bool inbound, const uint8_t* data, uint32_t length, const KPacketOut* extra,
                       uint32_t count);
  // A packet the driver made, leaving the host.
  virtual bool send(const uint8_t* data, uint32_t length) = 0;
  // A packet for this host that did not come from the queue.
  virtual bool deliver_local(const uint8_t* data, uint32_t length) = 0;
  // Several packets the driver made, sent (or delivered) in their order; how many left.
  virtual uint32_t leave(bool inbound, const KPacketOut* packets, uint32_t count);
  // While the calling thread holds, what it releases may wait in the port for more to go with it (many verdicts
  // and packets per system call, segments of one flow joined); ending the hold sends what waits. A packet worker
  // holds while more packets wait for it.
  virtual void hold(bool) {}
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
  // Everything that left, in the order it left: verdicts (id set; data empty for a drop), sent and delivered
  // packets (id 0).
  struct Left {
    enum Kind { kVerdict, kSent, kDelivered } kind;
    uint64_t id;
    std::vector<uint8_t> data;
  };
  bool start(const KPacketSink& sink, std::string* error) override;
  void stop() override;
  void verdict(uint64_t id, const uint8_t* data, uint32_t length) override;
  void release(uint64_t id, bool inbound, const uint8_t* data, uint32_t length, const KPacketOut* extra,
               uint32_t count) override;
  bool send(const uint8_t* data, uint32_t length) override;
  bool deliver_local(const uint8_t* data, uint32_t length) override;
  uint32_t leave(bool inbound, const KPacketOut* packets, uint32_t count) override;
  void set_protected(const std::vector<KProtectedRange>& ranges) override;

  // Test side: adapters and packets as the host would report them. Returns the packet's id.
  void set_adapter(const KAdapterInfo& adapter, bool removed = false);
  uint64_t feed(bool inbound, uint32_t ifindex, const std::vector<uint8_t>& ip);
  // The same with the queue's view of the packet (large segment, partial checksum).
  uint64_t feed(KPacket packet);
  std::vector<Verdict> verdicts();
  std::vector<std::vector<uint8_t>> sent();
  std::vector<std::vector<uint8_t>> delivered();
  std::vector<Left> trail();
  // The calls that carried them: one per verdict, send or delivery; one per release and per leave.
  size_t calls();
  size_t settled();  // verdicts + sent + delivered
  std::vector<KProtectedRange> protected_ranges();

private:
  void put_verdict(uint64_t id, const uint8_t* data, uint32_t length);
  void put_left(bool inbound, const uint8_t* data, uint32_t length);

  std::mutex mu_;
  KPacketSink sink_;
  bool running_ = false;
  uint64_t next_id_ = 1;
  std::vector<KAdapterInfo> adapters_;
  std::vector<Verdict> verdicts_;
  std::vector<std::vector<uint8_t>> sent_;
  std::vector<std::vector<uint8_t>> delivered_;
  std::vector<Left> trail_;
  size_t calls_ = 0;
  std::vector<KProtectedRange> protected_;
};

}  // namespace kapi
