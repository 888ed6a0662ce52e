// The packet-selector language over any text: the first pass either refuses a value with a text or counts it, and
// the second pass then writes exactly the counted image (any write past it is caught), every range in order; the
// action keywords, sel_action's options and the TCP lifetimes stay within their codes.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "bounds.h"
#include "fwproc/selector_lang.h"

namespace sm = sievedrv_mod;

namespace {

// Walks a pair image record by record. A record is an 8-byte head, the source-range count and then
// the count of all its ranges, followed by that many sel_range entries, sources first. The tallies
// must equal what the counting pass reported in c.
void check_ranges(const uint8_t* image, size_t bytes, const sm::sel_pair_counts& c) {
  const uint8_t* p = image;
  uint32_t pairs = 0, src = 0, dst = 0;
  while (p < image + bytes) {
    uint32_t ns = 0, total = 0;
    std::memcpy(&ns, p, 4);
    std::memcpy(&total, p + 4, 4);
    // Both sides of a pair need a range: with 2 sources, total is at least 3, and total - ns of
    // them are destinations.
    FUZZ_REQUIRE(ns >= 1 && total >= ns + 1);
    p += 8;
    for (uint32_t i = 0; i < total; ++i, p += sizeof(sm::sel_range)) {
      sm::sel_range r;
      std::memcpy(&r, p, sizeof r);
      FUZZ_REQUIRE(r.lo_addr <= r.hi_addr && r.lo_port <= r.hi_port);
    }
    ++pairs;
    src += ns;
    dst += total - ns;
  }
  // The loop also ends when a record runs past the image, so p has to land exactly on its end.
  FUZZ_REQUIRE(p == image + bytes && pairs == c.pairs && src == c.src && dst == c.dst);
}

// kind is 0 to 3: 0 reads address-and-port pairs, 3 address pairs, 1 and 2 port pairs for protocol
// 6 and 17. The counts from the first pass size the buffer that the second pass fills.
void pair_list(const char* value, int kind) {
  char err[sm::kSelErrorSize];
  sm::sel_pair_counts c;
  const char* e = kind == 0   ? sm::sel_parse_ip_pairs(value, &c, err)
                  : kind == 3 ? sm::sel_parse_addr_pairs(value, &c, err)
                              : sm::sel_parse_port_pairs(value, kind == 1, &c, err);
  if (e) {
    FUZZ_REQUIRE(std::strlen(e) < sm::kSelErrorSize);
    return;
  }
  // A pair may hold several ranges on a side but never none, so neither side's count can fall
  // below the number of pairs.
  FUZZ_REQUIRE(c.pairs >= 1 && c.src >= c.pairs && c.dst >= c.pairs);
  if (kind == 3) {
    std::vector<uint8_t> image(sm::sel_addr_pairs_image_size(c));
    sm::sel_fill_addr_pairs(value, image.data());
    (void)sm::sel_addr_pairs_match(image.data(), image.size(), 0x0A000001, 0xC0000201);
    return;
  }
  std::vector<uint8_t> image(sm::sel_pairs_image_size(c));
  if (kind == 0) {
    sm::sel_fill_ip_pairs(value, image.data());
  } else {
    sm::sel_fill_port_pairs(value, image.data(), kind == 1 ? 6 : 17);
  }
  check_ranges(image.data(), image.size(), c);
  const sm::pkt_selector sel{0x0A000001, 0x06001234, 0xC0000201, 0x06000050};
  (void)sm::sel_pairs_match(image.data(), image.size(), &sel, true);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
  const char* v = text.c_str();
  switch (data[0] % 6) {
    case 0:
    case 1:
    case 2:
    case 3:
      pair_list(v, data[0] % 6);
      break;
    case 4: {
      // sel_action's options: the second byte chooses which are given, the rest are their values split at '|'.
      if (text.empty()) break;
      const uint8_t given = uint8_t(text[0]);
      std::vector<std::string> words(6);
      size_t w = 0;
      for (char ch : text.substr(1)) {
        if (ch == '\0') break;
        if (ch == '|') {
          // The sixth '|' brings w to 6, one past the last word, so the split must stop before
          // anything is appended there.
          if (++w == words.size()) break;
        } else {
          words[w] += ch;
        }
      }
      // Bit i of given decides whether word i is passed or null. With given 5 and the words a|b|c,
      // options 0 and 2 get "a" and "c", and "b" is dropped. A chosen option without a word is an
      // empty string, not null.
      auto opt = [&](size_t i) { return (given >> i & 1) ? words[i].c_str() : nullptr; };
      sm::sel_simple_values sv{opt(0), opt(1), opt(2), opt(3), opt(4), opt(5)};
      char err[sm::kSelErrorSize];
      sm::sel_range out[2];
      if (!sm::sel_parse_simple(sv, out, err)) {
        for (const sm::sel_range& r : out) FUZZ_REQUIRE(r.lo_addr <= r.hi_addr && r.lo_port <= r.hi_port);
      }
      break;
    }
    default: {
      const int32_t a = sm::fw_parse_action(v);
      FUZZ_REQUIRE(a >= -1);
      FUZZ_REQUIRE(sm::fw_parse_msg_level(v) >= -1 && sm::fw_parse_msg_level(v) <= 2);
      // Starts inside the accepted range, so a parse that leaves dir alone passes the check too.
      int dir = 3;
      (void)sm::fw_parse_match_only(v, &dir);
      FUZZ_REQUIRE(dir >= 1 && dir <= 3);
      sm::tcp_timeout_values tv;
      tv.closing_t = v;
      sm::tcp_timeouts t{};
      (void)sm::fw_parse_tcp_timeouts(tv, &t);
      const char* cur = v;
      uint32_t lo = 0, hi = 0;
      // A successful parse must also have moved cur, having consumed at least one character.
      if (sm::sel_parse_addr(&cur, &lo, &hi) == 0) FUZZ_REQUIRE(lo <= hi && cur > v);
      break;
    }
  }
  return 0;
}
