/*
 * Gives a packet port its default ways to settle and send packets, a shared pointer to the current
 * port, and an in-memory port that records traffic in vectors. In that port, feed hands a packet
 * to the sink given to start, and whatever comes back as verdicts, sends or deliveries is appended
 * to lists that the getters copy out. One mutex guards its state, and the sink's callbacks run
 * only after it is dropped.
 */
#include <kernel/packet_port.h>

#include <atomic>

namespace kapi {

namespace {
// Not owned: setting it deletes nothing, so a port must outlive its use through this pointer.
std::atomic<PacketPort*> g_port{nullptr};
}

PacketPort::~PacketPort() = default;

// With a count of 0, extra is not read and may be null.
void PacketPort::release(uint64_t id, bool inbound, const uint8_t* data, uint32_t length, const KPacketOut* extra,
                         uint32_t count) {
  verdict(id, data, length);
  if (count) leave(inbound, extra, count);
}

// Goes on after a failure, so the result is a number of successes, not a position: three packets
// with the second refused give 2.
uint32_t PacketPort::leave(bool inbound, const KPacketOut* packets, uint32_t count) {
  uint32_t left = 0;
  for (uint32_t i = 0; i < count; ++i)
    left += (inbound ? deliver_local(packets[i].data, packets[i].length) : send(packets[i].data, packets[i].length))
                ? 1
                : 0;
  return left;
}

void packet_port_set(PacketPort* port) { g_port.store(port); }
PacketPort* packet_port() { return g_port.load(); }

bool MemoryPacketPort::start(const KPacketSink& sink, std::string*) {
  std::vector<KAdapterInfo> adapters;
  {
    std::lock_guard guard(mu_);
    sink_ = sink;
    running_ = true;
    // Copied so that the callbacks below run without mu_, which send or verdict would take again
    // if called from them.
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
  ++calls_;
  put_verdict(id, data, length);
}

// The caller holds mu_. Null data is recorded as false with no bytes, which keeps it apart from a
// non-null packet of length 0.
void MemoryPacketPort::put_verdict(uint64_t id, const uint8_t* data, uint32_t length) {
  std::vector<uint8_t> bytes = data ? std::vector<uint8_t>(data, data + length) : std::vector<uint8_t>{};
  verdicts_.push_back(Verdict{id, data != nullptr, bytes});
  trail_.push_back(Left{Left::kVerdict, id, std::move(bytes)});
}

void MemoryPacketPort::put_left(bool inbound, const uint8_t* data, uint32_t length) {
  (inbound ? delivered_ : sent_).emplace_back(data, data + length);
  trail_.push_back(Left{inbound ? Left::kDelivered : Left::kSent, 0, std::vector<uint8_t>(data, data + length)});
}

// One lock keeps the verdict and its extras adjacent in trail_, and the whole counts as one call,
// where the base version would make two.
void MemoryPacketPort::release(uint64_t id, bool inbound, const uint8_t* data, uint32_t length, const KPacketOut* extra,
                               uint32_t count) {
  std::lock_guard guard(mu_);
  ++calls_;
  put_verdict(id, data, length);
  for (uint32_t i = 0; i < count; ++i) put_left(inbound, extra[i].data, extra[i].length);
}

bool MemoryPacketPort::send(const uint8_t* data, uint32_t length) {
  std::lock_guard guard(mu_);
  ++calls_;
  put_left(false, data, length);
  return true;
}

bool MemoryPacketPort::deliver_local(const uint8_t* data, uint32_t length) {
  std::lock_guard guard(mu_);
  ++calls_;
  put_left(true, data, length);
  return true;
}

uint32_t MemoryPacketPort::leave(bool inbound, const KPacketOut* packets, uint32_t count) {
  std::lock_guard guard(mu_);
  ++calls_;
  for (uint32_t i = 0; i < count; ++i) put_left(inbound, packets[i].data, packets[i].length);
  return count;
}

void MemoryPacketPort::set_adapter(const KAdapterInfo& adapter, bool removed) {
  KPacketSink sink;
  {
    std::lock_guard guard(mu_);
    // Dropping the old entry first makes a repeated ifindex replace it instead of adding a
    // duplicate.
    std::erase_if(adapters_, [&](const KAdapterInfo& a) { return a.ifindex == adapter.ifindex; });
    if (!removed) adapters_.push_back(adapter);
    if (running_) sink = sink_;
  }
  if (sink.adapter) sink.adapter(sink.ctx, adapter, removed);
}

uint64_t MemoryPacketPort::feed(bool inbound, uint32_t ifindex, const std::vector<uint8_t>& ip) {
  KPacket p;
  p.inbound = inbound;
  p.ifindex = ifindex;
  p.data = ip.data();
  p.length = uint32_t(ip.size());
  return feed(p);
}

uint64_t MemoryPacketPort::feed(KPacket p) {
  KPacketSink sink;
  {
    std::lock_guard guard(mu_);
    // An id is used up even when no sink takes the packet and 0 is returned.
    p.id = next_id_++;
    if (running_) sink = sink_;
  }
  if (!sink.packet) return 0;
  sink.packet(sink.ctx, p);
  return p.id;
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
std::vector<MemoryPacketPort::Left> MemoryPacketPort::trail() {
  std::lock_guard guard(mu_);
  return trail_;
}
size_t MemoryPacketPort::calls() {
  std::lock_guard guard(mu_);
  return calls_;
}
void MemoryPacketPort::set_protected(const std::vector<KProtectedRange>& ranges) {
  std::lock_guard guard(mu_);
  protected_ = ranges;
}
std::vector<KProtectedRange> MemoryPacketPort::protected_ranges() {
  std::lock_guard guard(mu_);
  return protected_;
}
// Counts packets, not calls: a release with two extras adds 3 here but 1 to calls_.
size_t MemoryPacketPort::settled() {
  std::lock_guard guard(mu_);
  return verdicts_.size() + sent_.size() + delivered_.size();
}

}  // namespace kapi
