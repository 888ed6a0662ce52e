#include <kernel/packet_port.h>

#include <atomic>

namespace kapi {

namespace {
std::atomic<PacketPort*> g_port{nullptr};
}

PacketPort::~PacketPort() = default;

void packet_port_set(PacketPort* port) { g_port.store(port); }
PacketPort* packet_port() { return g_port.load(); }

bool MemoryPacketPort::start(const KPacketSink& sink, std::string*) {
  std::vector<KAdapterInfo> adapters;
  {
    std::lock_guard guard(mu_);
    sink_ = sink;
    running_ = true;
    adapters = adapters_;
  }
  if (sink.adapter)
    for (const auto& a : adapters) sink.adapter(sink.ctx, a, false);
  return true;
}

void MemoryPacketPort::stop() {
  std::lock_guard guard(mu_);
  running_ = false;
  sink_ = KPacketSink{};
}

void MemoryPacketPort::verdict(uint64_t id, const uint8_t* data, uint32_t length) {
  std::lock_guard guard(mu_);
  verdicts_.push_back(
      Verdict{id, data != nullptr, data ? std::vector<uint8_t>(data, data + length) : std::vector<uint8_t>{}});
}

bool MemoryPacketPort::send(const uint8_t* data, uint32_t length) {
  std::lock_guard guard(mu_);
  sent_.emplace_back(data, data + length);
  return true;
}

bool MemoryPacketPort::deliver_local(const uint8_t* data, uint32_t length) {
  std::lock_guard guard(mu_);
  delivered_.emplace_back(data, data + length);
  return true;
}

void MemoryPacketPort::set_adapter(const KAdapterInfo& adapter, bool removed) {
  KPacketSink sink;
  {
    std::lock_guard guard(mu_);
    std::erase_if(adapters_, [&](const KAdapterInfo& a) { return a.ifindex == adapter.ifindex; });
    if (!removed) adapters_.push_back(adapter);
    if (running_) sink = sink_;
  }
  if (sink.adapter) sink.adapter(sink.ctx, adapter, removed);
}

uint64_t MemoryPacketPort::feed(bool inbound, uint32_t ifindex, const std::vector<uint8_t>& ip) {
  KPacketSink sink;
  uint64_t id;
  {
    std::lock_guard guard(mu_);
    id = next_id_++;
    if (running_) sink = sink_;
  }
  if (!sink.packet) return 0;
  KPacket p;
  p.id = id;
  p.inbound = inbound;
  p.ifindex = ifindex;
  p.data = ip.data();
  p.length = uint32_t(ip.size());
  sink.packet(sink.ctx, p);
  return id;
}

std::vector<MemoryPacketPort::Verdict> MemoryPacketPort::verdicts() {
  std::lock_guard guard(mu_);
  return verdicts_;
}
std::vector<std::vector<uint8_t>> MemoryPacketPort::sent() {
  std::lock_guard guard(mu_);
  return sent_;
}
std::vector<std::vector<uint8_t>> MemoryPacketPort::delivered() {
  std::lock_guard guard(mu_);
  return delivered_;
}
void MemoryPacketPort::set_protected(const std::vector<KProtectedRange>& ranges) {
  std::lock_guard guard(mu_);
  protected_ = ranges;
}
std::vector<KProtectedRange> MemoryPacketPort::protected_ranges() {
  std::lock_guard guard(mu_);
  return protected_;
}
size_t MemoryPacketPort::settled() {
  std::lock_guard guard(mu_);
  return verdicts_.size() + sent_.size() + delivered_.size();
}

}  // namespace kapi
