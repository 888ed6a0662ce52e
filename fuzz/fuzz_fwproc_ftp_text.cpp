// The FTP control-connection text of a TCP segment from any payload: the readers of PORT commands and 227
// replies, and for each address they find the rewrite in place, which must leave a packet of the new length
// with both checksums right, and the sequence adjustment it feeds.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include <wire/bytes.h>

#include "bounds.h"
#include "core/cksum.h"
#include "core/pkt.h"
#include "core/pkt_life.h"
#include "fwproc/ftp_fix.h"

namespace sm = sievedrv_mod;

namespace {

std::vector<uint8_t> segment(const uint8_t* payload, size_t n) {
  std::vector<uint8_t> p(40, 0);
  p[0] = 0x45;
  p[8] = 64;
  p[9] = 6;
  wire::store_be32(p.data() + 12, 0x0A000005);
  wire::store_be32(p.data() + 16, 0xC0000215);
  wire::store_be16(p.data() + 20, 40000);
  wire::store_be16(p.data() + 22, 21);
  wire::store_be32(p.data() + 24, 1000);
  p[32] = 0x50;
  p.insert(p.end(), payload, payload + n);
  wire::store_be16(p.data() + 2, uint16_t(p.size()));
  // The total length has to be stored before this sum covers it, and both checksum fields are
  // still zero when their sums are taken.
  wire::store_be16(p.data() + 10, sm::inet_cksum(p.data(), 20));
  const uint16_t c = sm::transport_cksum(p.data(), 20, uint32_t(p.size() - 20));
  std::memcpy(p.data() + 36, &c, 2);
  return p;
}

// Copies the bytes into a newly allocated packet, so a rewrite there leaves p as it was. The
// caller releases a non-null result with pkt_release.
sm::pkt_desc* hold(const std::vector<uint8_t>& p) {
  sm::pkt_seg* s = nullptr;
  uint8_t* ip = sm::pkt_alloc(&s, 0, 0, uint32_t(p.size()), 0);
  if (!ip) return nullptr;
  std::memcpy(ip, p.data(), p.size());
  return sm::pkt_desc_alloc(s, 0);
}

void check_rewritten(const sm::pkt_desc* d, size_t before, int32_t change) {
  const uint8_t* ip = d->first->ip();
  const uint32_t total = wire::load_be16(ip + 2);
  FUZZ_REQUIRE(int64_t(total) == int64_t(before) + change && d->first->ip_len == total);
  // Summing a header together with its correct checksum gives 0. The TCP sum is instead recomputed
  // on a copy with its field, bytes 36 and 37, cleared.
  FUZZ_REQUIRE(sm::inet_cksum(ip, 20) == 0);
  std::vector<uint8_t> copy(ip, ip + total);
  copy[36] = copy[37] = 0;
  const uint16_t c = sm::transport_cksum(copy.data(), 20, total - 20);
  FUZZ_REQUIRE(std::memcmp(&c, ip + 36, 2) == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 1400) return 0;
  const std::vector<uint8_t> p = segment(data, size);
  const uint32_t total = uint32_t(p.size());
  sm::pkt_desc* d = hold(p);
  if (!d) return 0;
  char buf[sm::kFtpPasvBuffer];
  sm::ftp_hostport hp;
  (void)sm::ftp_is_pasv_cmd(d, 20, 20, total);
  if (const char* text = sm::ftp_find_port_cmd(d, 20, 20, total, buf)) {
    // buf has the size meant for the PASV reader, so this holds the PORT reader to its own limit.
    FUZZ_REQUIRE(std::strlen(buf) < sm::kFtpPortBuffer);
    (void)sm::ftp_parse_port_crlf(text, &hp);
    if (sm::ftp_parse_hostport(text, &hp)) {
      FUZZ_REQUIRE(hp.addr_end < hp.end && hp.end <= std::strlen(text));
      int32_t change = 0;
      // 45 is the 40 header bytes plus the 5 of "PORT ". Replacing "10,0,0,5" has addr_end 8 and
      // so ends at offset 53; the new "192,168,100,200" is 15 characters long, which makes change
      // 7.
      if (sm::ftp_rewrite_addr(d, total, 0xC0A864C8, hp.addr_end, 45 + hp.addr_end, &change))
        check_rewritten(d, total, change);
      sm::seq_adjust a;
      sm::seq_adjust_init(&a, p.data() + 20, false);
      // Runs even if the rewrite failed, then with the change it left, and uses the header in p,
      // which the rewrite of d did not touch.
      FUZZ_REQUIRE(sm::seq_adjust_out(&a, 20, total, p.data() + 20, change) == 0);
      FUZZ_REQUIRE(sm::seq_adjust_in(&a, p.data() + 20) == 0);
    }
  }
  if (const char* text = sm::ftp_find_pasv_reply(d, 20, 20, total, buf)) {
    if (sm::ftp_parse_pasv_reply(text, &hp)) {
      FUZZ_REQUIRE(hp.start < hp.addr_end && hp.addr_end < hp.end && text[hp.end] == ')');
      sm::pkt_desc* again = hold(p);
      if (again) {
        sm::fwproc_ctx ctx{};
        ctx.packet = again;
        ctx.log_threshold = 4;
        int32_t change = 0;
        // 44 is the 40 header bytes plus the 4 of "227 ". The replaced text stops before the ')':
        // "10,0,0,5,156,64" becomes "203,0,113,1,199,56", as 51000 is 199 * 256 + 56, and the
        // packet grows by 3.
        const uint32_t end = 44 + hp.end;
        if (sm::ftp_rewrite_hostport(&ctx, total, 0xCB007101, 51000, hp.end - hp.start, end, &change))
          check_rewritten(again, total, change);
        sm::pkt_release(again);
      }
    }
  }
  sm::pkt_release(d);
  return 0;
}
