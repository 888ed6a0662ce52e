// libFuzzer target: the transform ids a peer proposes (reaching the policy through the engine) rated against an
// installed policy: IKE SA ratings with and without a rule, Child SA protocol sets and transforms. Every answer is
// a rating of the scale or a missing-algorithm code; nothing else.
#include <lp_cfg/installed.h>
#include <lp_cfg/lp_cfg.h>
#include <policy/ike_proposals.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

namespace {

const char* const kPolicy =
    "# encoding: UTF-8\nheader h ( title = \"fuzz\" )\n"
    "filter f1 ( peer = netobj( ip = 10.1.0.1 ) rules = ( r1 ) )\n"
    "filter f2 ( peer = netobj( ip = 10.1.0.2 ) rules = ( r2 ) )\n"
    "rule_ipsec r1 ( keyman = ike1 tunnel = tunnel( remote = netip( ip = 203.0.113.1 ) )\n"
    "  group = DH-MODP-2048 pfs = params_pfs( ke = ECDH-ECP-256 ake1 = ECDH-X25519, NONE ), INHERITED\n"
    "  bundles = ( proto_ah( transforms = params_ah( integrity = SHA2.256-HMAC128 ) ),\n"
    "              proto_esp( transforms = params_esp( cipher = AES-CBC-256, ACCEPT, AES-GCM128-128 ) ) ),\n"
    "            ( proto_esp( transforms = params_esp( cipher = AES-CBC-128 integrity = SHA2.256-HMAC128 ) ),\n"
    "              proto_ipcomp( transforms = params_ipcomp( compression = DEFLATE ) ) ) )\n"
    "rule_ipsec r2 ( keyman = ike1 transport = PREFERRED\n"
    "  bundles = ( proto_esp( transforms = params_esp( cipher = AES-GCM128-256 ) ) ) )\n"
    "rule_isakmp ike1 ( remote = ikepeer( ip = 203.0.113.1 )\n"
    "  keyman = proto_ike( auth_mm = auth_ike_key( secret = k1 )\n"
    "    transforms = params_ike( cipher = AES-CBC-256, ACCEPT, AES-CBC prf = SHA2.256-HMAC\n"
    "                             integrity = SHA2.256-HMAC128, NONE ke = DH-MODP-2048 ake1 = ECDH-X25519 ),\n"
    "                 params_ike( cipher = AES-GCM128-128 prf = SHA2.384-HMAC ke = ECDH-ECP-256 ) ) )\n";

struct Ids {
  uint32_t ike = 0;
  uint32_t ipsec[2] = {};
};

const Ids& installed() {
  static const Ids ids = [] {
    Ids out;
    std::string collector;
    LPCFG::lsp_t* lsp = lpcfg_load_lsp(kPolicy, std::strlen(kPolicy), nullptr, &collector);
    if (lsp == nullptr) __builtin_trap();
    LPCFG::lsp_install(lsp, nullptr);
    auto g = LPCFG::lsp_lock_shared();
    out.ike = LPCFG::lsp_isakmp_rules().front()->id;
    out.ipsec[0] = LPCFG::lsp_ipsec_rules()[0]->id;
    out.ipsec[1] = LPCFG::lsp_ipsec_rules()[1]->id;
    return out;
  }();
  return ids;
}

uint32_t take(const uint8_t*& data, size_t& size) {
  uint32_t v = 0;
  const size_t n = size < 4 ? size : 4;
  std::memcpy(&v, data, n);
  data += n;
  size -= n;
  return v;
}

bool ikeResult(uint32_t r) { return r == LP_MAX_RATING || r == LP_NO_RATING || (r > 0xFF && (r & 0xFF) == 0xFF); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const Ids& ids = installed();
  while (size > 0) {
    const uint32_t control = take(data, size);
    IkeSaTransform x;
    x.protocol = 1u << (control & 3);
    x.mode = (control >> 2) & 0xF;
    x.cipher = take(data, size);
    x.prf = take(data, size);
    x.integrity = take(data, size);
    x.compression = take(data, size);
    x.ke = take(data, size);
    for (uint32_t& a : x.ake) a = (control >> 6) & 1 ? take(data, size) : 0;
    x.carrierKe = (control >> 7) & 1 ? x.ke : take(data, size);
    x.requestedSeconds = take(data, size);
    x.requestedTraffic = take(data, size);
    const uint32_t mask = (control >> 8) & 7;
    const bool noPfs = (control >> 11) & 1;
    const uint32_t version = (control >> 12) & 3;
    // Rule ids of the policy, one that is gone, and any other.
    const uint32_t pick = (control >> 14) & 3;
    const uint32_t ipsec = pick < 2 ? ids.ipsec[pick] : pick == 2 ? 0x7FFFFFF0u : control;
    const uint32_t ike = pick < 2 ? ids.ike : control;

    if (!ikeResult(lpValidateIke2SaTransform(ike, x, nullptr))) __builtin_trap();
    if (!ikeResult(lp_check_params_ike_grouping(x, nullptr))) __builtin_trap();
    const uint32_t set = lpRateIPsecProtoSet(ipsec, mask, nullptr);
    if (set != LP_RULE_GONE && set > LP_NO_RATING) __builtin_trap();
    const uint32_t r = lpRateIPsecSaTransform(version, ipsec, mask, x, noPfs, nullptr);
    if (r != LP_MAX_RATING && r != LP_NO_RATING && r != LP_RULE_GONE) __builtin_trap();
  }
  return 0;
}
