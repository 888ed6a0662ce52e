// The IPv4 and TCP header-field options over any text: each value is refused with a text or packed into ranges
// whose ends are in order and within the fields' limits.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "bounds.h"
#include "fwproc/header_fields.h"
#include "fwproc/selector_lang.h"

namespace sm = sievedrv_mod;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  // Two bytes choose which options are given; the rest, split at '|', are their values in table order.
  const uint16_t given = uint16_t(data[0] | data[1] << 8);
  std::vector<std::string> words(14);
  size_t w = 0;
  for (size_t i = 2; i < size && data[i] != 0; ++i) {
    if (data[i] == '|') {
      if (++w == words.size()) break;
    } else {
      words[w] += char(data[i]);
    }
  }
  auto opt = [&](size_t i) { return (given >> i & 1) ? words[i].c_str() : nullptr; };
  char err[sm::kSelErrorSize];

  sm::iph_option_values iv{opt(0), opt(1), opt(2), opt(3),  opt(4),  opt(5),  opt(6),
                           opt(7), opt(8), opt(9), opt(10), opt(11), opt(12), opt(13)};
  sm::iph_match m{};
  if (const char* e = sm::iph_parse_options(iv, &m, err)) {
    FUZZ_REQUIRE(std::strlen(e) < sm::kSelErrorSize);
  } else {
    FUZZ_REQUIRE(m.ver_ihl_lo >= 0x45 && m.ver_ihl_lo <= m.ver_ihl_hi && m.ver_ihl_hi <= 0x4F);
    FUZZ_REQUIRE(m.len_lo >= 20 && m.len_lo <= m.len_hi);
    FUZZ_REQUIRE(m.id_lo <= m.id_hi && m.ttl_lo <= m.ttl_hi);
    FUZZ_REQUIRE((m.frag_lo & 0x1FFF) <= (m.frag_hi & 0x1FFF) && (m.frag_hi & 0x1FFF) <= 8191);
    FUZZ_REQUIRE(m.opt_len_lo >= 2 && m.opt_len_lo <= m.opt_len_hi && m.opt_len_hi <= 40);
  }

  sm::tcph_option_values tv{opt(0), opt(1), opt(2), opt(3)};
  sm::tcph_match t{};
  if (const char* e = sm::tcph_parse_options(tv, &t, err)) {
    FUZZ_REQUIRE(std::strlen(e) < sm::kSelErrorSize);
  } else {
    FUZZ_REQUIRE((t.lo & 0x7F) >= 5 && (t.lo & 0x7F) <= (t.hi & 0x7F) && (t.hi & 0x7F) <= 15);
    FUZZ_REQUIRE(t.kind_lo <= t.kind_hi && t.opt_len_lo >= 2 && t.opt_len_lo <= t.opt_len_hi && t.opt_len_hi <= 40);
  }
  return 0;
}
