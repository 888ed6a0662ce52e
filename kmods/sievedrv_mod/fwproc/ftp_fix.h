#pragma once
// FTP control-connection text and its fixing: the readers of PORT commands and 227 replies, the rewrite of their
// address texts inside a packet (the payload may grow or shrink), and the sequence adjustment that keeps the TCP
// stream consistent after such a change. The FTP procedures of the legacy list and the translating ones use them.
#include <cstdint>
#include <mutex>

#include "fwproc/procedure.h"

namespace sievedrv_mod {

// One control connection's shift of the local side's sequence numbers (host order). Construct in place.
struct seq_adjust {
  uint32_t high_end = 0;    // highest end of an outbound segment seen
  uint32_t delta = 0;       // bytes added so far, for segments after change_seq
  uint32_t change_seq = 0;  // the segment whose rewrite last changed delta
  uint32_t prev_delta = 0;  // for segments at or before change_seq
  // False until a segment has given the local side's sequence numbers (a first inbound packet without an
  // acknowledgement number gives none).
  bool started = true;
  std::mutex mu;
};

// The address and port of a PORT command or 227 reply, with offsets into the text given to the parser: the first
// digit, the comma after the fourth number and the character after the sixth.
struct ftp_hostport {
  uint32_t addr = 0;  // host order
  uint16_t port = 0;
  uint32_t start = 0;
  uint32_t addr_end = 0;
  uint32_t end = 0;
};

inline constexpr uint32_t kFtpPasvBuffer = 75;
inline constexpr uint32_t kFtpPortBuffer = 31;

// The packet's payload (behind `hl` + `th` header bytes of an IPv4 packet of `total` bytes) copied into `buf`:
// `ftp_find_pasv_reply` at most 74 bytes, at least 17 present, beginning "227 "; `ftp_find_port_cmd` at most 30,
// at least 16, beginning "PORT ". The text behind the keyword, NUL-ended, or null.
const char* ftp_find_pasv_reply(const pkt_desc* d, uint32_t hl, uint32_t th, uint32_t total, char* buf);
const char* ftp_find_port_cmd(const pkt_desc* d, uint32_t hl, uint32_t th, uint32_t total, char* buf);
// "PASV" CR LF at the start of a payload of 6 bytes or more.
bool ftp_is_pasv_cmd(const pkt_desc* d, uint32_t hl, uint32_t th, uint32_t total);
// Copies up to `cap` - 1 payload bytes into `buf`, NUL-ended; the count copied.
uint32_t ftp_copy_payload(const pkt_desc* d, uint32_t hl, uint32_t th, uint32_t total, char* buf, uint32_t cap);

// Six decimal numbers (1 to 3 digits, at most 255) separated by single commas. False on anything else.
bool ftp_parse_hostport(const char* text, ftp_hostport* out);
// The same behind the first "(", closed by ")".
bool ftp_parse_pasv_reply(const char* text, ftp_hostport* out);
// The same closed by CR LF, or by the end of the text.
bool ftp_parse_port_crlf(const char* text, ftp_hostport* out);
bool ftp_parse_port_line(const char* text, ftp_hostport* out);

// Replaces the `old_len` bytes of address text that end `end_off` bytes after the IP header by the dotted-comma
// form of `addr` (host order), keeping the comma that follows; `*change` gets the length change. False when the
// packet cannot be made one buffer.
bool ftp_rewrite_addr(pkt_desc* d, uint32_t total, uint32_t addr, uint32_t old_len, uint32_t end_off, int32_t* change);
// The same for the whole six-number text with a new address and port; logs its failure.
bool ftp_rewrite_hostport(fwproc_ctx* ctx, uint32_t total, uint32_t addr, uint16_t port, uint32_t old_len,
                          uint32_t end_off, int32_t* change);

// Starts the record from a control connection's first packet: S - 1 where S is the sequence number of an
// outbound packet or the acknowledgement number of an inbound one; an inbound packet without ACK (the client's
// SYN) leaves the start to the first outbound segment.
void seq_adjust_init(seq_adjust* a, const uint8_t* tcph, bool inbound);
// The delta to add to an outbound segment's sequence number (`resize`: the change just made to it).
uint32_t seq_adjust_out(seq_adjust* a, uint32_t hl, uint32_t total, const uint8_t* tcph, int32_t resize);
// The delta to take from an inbound segment's acknowledgement number.
uint32_t seq_adjust_in(seq_adjust* a, const uint8_t* tcph);
// Applies a delta to the packet's TCP header with its checksum; false after logging.
bool seq_apply(fwproc_ctx* ctx, uint32_t delta);

}  // namespace sievedrv_mod
