#pragma once
// The packet port over the Linux netfilter queue. Its own iptables chains (raw table) queue every IPv4 packet
// entering at prerouting and leaving at local output, fanned out over one queue per reader; `lo`, the port's
// TUN device and packets carrying the port's mark are never queued, so the engine's own output is not seen again.
// Extra packets leave on a raw IPv4 socket with the mark; packets for this host reach the stack through the TUN
// device. Each queue has a sender thread: a large batch (the pieces of a large send, a run of decrypted segments)
// goes out on it while the worker that made it goes on with the next packets; a lone packet goes out at once. Adapters
// are the host's interfaces, read again whenever rtnetlink reports a link change.
#include <kernel/export.h>
#include <kernel/packet_port.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kapi {

struct NfqOptions {
  uint16_t queue_base = 0;
  // One reader thread each. UDP goes through as many queues again, numbered from queue_base + queues: the kernel
  // cuts large UDP sends into their datagrams before it queues them there.
  uint16_t queues = 1;
  // With bypass the kernel passes packets while no reader is bound (a dead host never cuts the machine off);
  // without it, packets wait for a reader and a dead host leaks nothing.
  bool bypass = true;
  uint32_t mark = 0x56540001;
  std::string chain = "VTCAP";  // chains <chain>_IN and <chain>_OUT
  std::string tun = "vtcap0";
  uint32_t queue_len = 4096;
  // Verdicts reach the kernel in the order the queue delivered the packets, whatever order the workers finish
  // them in: a flow spread over workers keeps its order (TCP, anti-replay windows). A packet without a verdict
  // after order_wait_ms stops holding the ones behind it.
  bool ordered = true;
  uint32_t order_wait_ms = 20;
  // Several queues: packets are spread by the processor that queues them (cpu_fanout) or by their addresses and
  // protocol (the default: a flow, or one SA's ESP, stays in one queue and so in order).
  bool cpu_fanout = false;
  // ESP for this host is read from a packet socket's ring (the chain then drops it) instead of the queue, and what
  // comes out of it goes up through the TUN device in the order the ring gave the packets.
  bool esp_ring = true;
};

// The most rules a chain gives to protected ranges. Beyond it the ranges lose their protocols and ports and those
// inside another go; when still too many, the chain's last rule queues everything without bypass.
inline constexpr size_t kNfqMaxProtectedRules = 64;

// The input of `iptables-restore --noflush` that fills both chains in one step: the RETURN rules, with bypass one
// queue rule without bypass per protected range, then the queue rule that ends each chain. UDP goes to the UDP
// queues: a rule for any protocol comes after a rule of its own for UDP.
KERNEL_API std::string nfq_rules_text(const NfqOptions& options, const std::vector<KProtectedRange>& ranges);

class EspReceiver;

class KERNEL_API NfqPacketPort : public PacketPort {
public:
  explicit NfqPacketPort(NfqOptions options);
  ~NfqPacketPort() override;
  bool start(const KPacketSink& sink, std::string* error) override;
  // While running, the queue rules are replaced in place (the engine's default policy changed).
  void set_bypass(bool bypass) override;
  // Ranges queued without bypass even while the default passes, so that a dead host lets none of them out in clear.
  // The rules stay when the host dies and are replaced at its next start.
  void set_protected(const std::vector<KProtectedRange>& ranges) override;
  void stop() override;
  void verdict(uint64_t id, const uint8_t* data, uint32_t length) override;
  // Passes the queued packet without sending its bytes back: the kernel keeps it as it was (large, checksum
  // left to the device).
  void accept(uint64_t id, const uint8_t* data, uint32_t length) override;
  void release(uint64_t id, bool inbound, const uint8_t* data, uint32_t length, const KPacketOut* extra,
               uint32_t count) override;
  bool send(const uint8_t* data, uint32_t length) override;
  bool deliver_local(const uint8_t* data, uint32_t length) override;
  uint32_t leave(bool inbound, const KPacketOut* packets, uint32_t count) override;
  void hold(bool on) override;

  // Verdicts given and the system calls that carried them to the kernel; packets the port sent or delivered on
  // its own and the system calls that carried them.
  struct Stats {
    uint64_t verdicts = 0;
    uint64_t verdict_sends = 0;
    uint64_t held_back = 0;  // verdicts that waited for an earlier packet's
    uint64_t overtaken = 0;  // packets whose verdict came too late to keep their place
    uint64_t large = 0;      // large segments queued whole
    uint64_t packets_sent = 0;
    uint64_t packet_sends = 0;
    uint64_t esp_ring = 0;       // ESP packets read from the packet socket's ring
    uint64_t esp_ring_lost = 0;  // and those the ring had no room for
  };
  Stats stats() const;

  // Removes the port's chains (also those a killed host left); true when none is left.
  static bool remove_rules(const NfqOptions& options);

  struct Queue;

private:
  void give(uint64_t id, bool accept, const uint8_t* data, uint32_t length, const KPacketOut* extra, uint32_t count,
            const uint8_t* lead, uint32_t lead_len, bool inbound);
  bool send_fragments(const uint8_t* data, uint32_t length);
  bool install_rules(std::string* error);
  // Both chains filled again in one step (under rules_mu_).
  bool fill_chains(std::string* error);
  void release_stale(Queue* q);
  int stale_wait_ms(Queue* q);
  bool held_back(Queue* q);
  void report_adapters();
  void report_addresses();
  void link_watch();
  bool start_esp_ring(std::string* error);
  Queue* queue_of(uint64_t id) const;

  NfqOptions opt_;
  std::vector<KProtectedRange> protected_;
  // Guards the rules, the bypass option and the protected ranges against a change while the port starts or stops.
  std::mutex rules_mu_;
  KPacketSink sink_;
  std::vector<std::unique_ptr<Queue>> queues_;
  std::atomic<bool> running_{false};
  // This run filled the chains (under rules_mu_): only then does its stop take them away. A start that fails before
  // leaves the chains a dead host left, which keep protecting.
  bool rules_filled_ = false;
  // Names one run of the port (start to stop): what a thread holds belongs to the run it was held in.
  std::atomic<uint64_t> run_{0};
  int raw_fd_ = -1;
  int tun_fd_ = -1;
  int link_fd_ = -1;
  int wake_fd_ = -1;  // written once at stop: every reader's poll returns
  std::unique_ptr<EspReceiver> esp_;
  std::atomic<uint64_t> packets_sent_{0}, packet_sends_{0};
  // The counts of the queues of earlier runs.
  mutable std::mutex stats_mu_;
  Stats done_;
  std::thread link_thread_;
  std::vector<uint32_t> known_links_;
};

}  // namespace kapi
