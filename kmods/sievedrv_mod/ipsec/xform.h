#pragma once
// The IPsec transforms of an SA: AH, ESP and IPcomp both ways over the driver's packet buffers, with padding, TFC,
// ESN, AH mutable options, sequence and traffic limits and the result codes the packet path acts on. Algorithms
// are instances of the plug-in manager; the anti-replay window is ipsec/replay.h.
#include <atomic>
#include <cstdint>

#include "core/pkt.h"
#include "plugin/zpm.h"
#include "ipsec/replay.h"

namespace sievedrv_mod {

// Protocol index of an IPsec SA.
inline constexpr uint32_t kProtoAh = 0;
inline constexpr uint32_t kProtoEsp = 1;
inline constexpr uint32_t kProtoIpcomp = 2;

// SA flag bits the transforms read.
inline constexpr uint32_t kSaByteLimits = 0x200;
inline constexpr uint32_t kSaConcurrent = 0x8000;  // applied on several processors at once
inline constexpr uint32_t kSaTfc = 0x04000000;
inline constexpr uint32_t kSaSeqMask = 0x30000000;
inline constexpr uint32_t kSaSeq32 = 0x10000000;
inline constexpr uint32_t kSaSeqEsn = 0x20000000;
inline constexpr uint32_t kSaArrangementShift = 30;  // ESP: 0 encryption only, 1 or 3 combined, 2 separate MAC

// Result codes of apply_in and apply_out.
enum : int {
  kXfOk = 0,
  kXfNoBuffer = 1,
  kXfHardTraffic = 2,
  kXfSoftTraffic = 3,
  kXfIcv = 4,
  kXfShort = 5,
  kXfReplay = 6,
  kXfStatus15 = 7,
  kXfStatus8 = 8,
  kXfAhLength = 9,
  kXfHardSeq = 10,
  kXfSoftSeq = 11,
};

inline constexpr uint64_t kSeqHard32 = 0xFFFFFEFFull;
inline constexpr uint64_t kSeqSoft32 = 0xDC3CB8FFull;
inline constexpr uint64_t kSeqHard64 = 0xFFFFFFFFFFFFFEFFull;
inline constexpr uint64_t kSeqSoft64 = 0xFFFFFFFFDC3CB8FFull;

// What the packet path logs about an outcome.
struct xf_report {
  uint32_t seq;     // replay: the received number
  uint32_t top;     // replay: the window's top
  uint32_t status;  // AH: 101 option error, 103 ICV computation failed; else the algorithm's status
};

// An IPcomp work buffer: one per SA, or one per processor for an SA applied on several at once.
struct xf_work {
  uint8_t* buf;
  uint32_t len;
};

struct xf_sa {
  uint32_t proto;  // kProtoAh, kProtoEsp, kProtoIpcomp
  bool inbound;
  uint32_t flags;
  uint32_t spi;  // host order; IPcomp: the CPI in the low 16 bits
  uint16_t block;
  uint16_t iv_len;
  uint16_t icv_len;
  zpm_instance* cipher;   // ESP
  zpm_instance* auth;     // AH, and ESP's separate integrity
  zpm_instance* comp;     // IPcomp
  replay_window* window;  // inbound with sequence numbers
  std::atomic<uint64_t> seq;
  std::atomic<uint64_t> bytes;
  std::atomic<uint64_t> packets;
  uint64_t soft_bytes;
  uint64_t hard_bytes;
  // IPcomp.
  xf_work* work;
  uint32_t work_count;
  std::atomic<uint64_t> comp_packets;
  std::atomic<uint64_t> comp_bytes_before;
  std::atomic<uint64_t> comp_bytes_after;
  std::atomic<uint64_t> decomp_bytes;
};

// Outbound sequence numbers taken ahead of the transforms: `left` of them from `next` on.
struct xf_seq_block {
  uint64_t next = 0;
  uint32_t left = 0;
};
// Takes up to `n` consecutive numbers of an AH or ESP SA in one step, fewer when its hard limit comes first; none
// for IPcomp. The transforms use them before they step the SA themselves.
void xf_seq_take(xf_sa* sa, uint32_t n, xf_seq_block* block);
// Whether the outbound transform takes sequence numbers (AH, ESP).
inline bool xf_takes_seq(const xf_sa* sa) { return sa->proto == kProtoAh || sa->proto == kProtoEsp; }

// Checks and settles a new SA after its fields are set (ESP block rounding, ICV limits, the concurrency flag,
// the window, the IPcomp work buffers). False refuses the SA.
bool xf_init(xf_sa* sa);
// Closes the algorithm instances still present and frees the window and work buffers.
void xf_release(xf_sa* sa);

// The packet starts with its IPv4 header. `offset`: bytes of UDP encapsulation between the IPv4 header and the
// protocol header on receive, and the header room to leave for it on send. `ip_cksum_offload`: only the header
// fields are written, not the checksum. `seqs`: numbers taken before (the next one is used while any is left).
int xf_apply_out(xf_sa* sa, pkt_seg** pkt, uint32_t offset, xf_report* report, uint32_t cpu,
                 bool ip_cksum_offload = false, xf_seq_block* seqs = nullptr);
int xf_apply_in(xf_sa* sa, pkt_seg** pkt, uint32_t offset, xf_report* report, uint32_t cpu,
                bool ip_cksum_offload = false);

// The size of an n-byte payload after the transform, with e bytes of extra header room.
uint32_t xf_grown_size(const xf_sa* sa, uint32_t n, uint32_t e);

// The largest IPcomp payload an inbound SA decompresses: the IPv4 datagram limit less the IPv4 header.
inline constexpr uint32_t kIpcompMaxOutput = 65535 - 20;

}  // namespace sievedrv_mod
