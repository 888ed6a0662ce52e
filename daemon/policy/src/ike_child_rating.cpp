// Rating of proposed Child SA transforms against an IPsec rule: the protocol mask against the bundles, then
// mode, PFS groups and the bundle entries of each transform.
#include <ike/alg_vocab.h>
#include <lp_cfg/installed.h>
#include <policy/ike_proposals.h>

#include "ike_policy_log.h"

using namespace LPCFG;

namespace {

uint32_t bundleMask(const PROTO_IPSEC_t& b) {
  return (b.transforms_ah.empty() ? 0u : 1u) | (b.transforms_esp.empty() ? 0u : 2u) |
         (b.transforms_ipcomp.empty() ? 0u : 4u);
}

template <class T>
T smallerLimit(T a, T b) {
  if (a == 0) return b;
  if (b == 0) return a;
  return a < b ? a : b;
}

void writeVerbose(const std::string& text, const idref* ref) {
  LspLogMessage m(406);
  if (ref) lp_log_set_idref(m, *ref);
  m.text(text);
}

// ", label" name "(" bits " bit)" "[" id "]" for a non-zero id.
void printIpsecAlg(std::string& out, const char* (*nameOf)(IkeAlgId, const char*), const char* label, IkeAlgId id,
                   uint32_t keyBits) {
  if (id == 0) return;
  out += label;
  out += nameOf(id, "unknown");
  if (keyBits != 0) out += "(" + std::to_string(keyBits) + " bit)";
  out += "[";
  lp_hex_bytes(out, id);
  out += "]";
}

bool pfsEntryMatches(const params_pfs_t& e, uint32_t version, const IkeSaTransform& x) {
  if (e.ke.algs.empty()) return x.ke == 0;
  if (!lp_alg_list_contains(e.ke, x.ke)) return false;
  if (version < 2) return true;
  for (int n = 0; n < 7; ++n) {
    if (x.ake[n] != 0) {
      if (e.ake[n].algs.empty() || !lp_alg_list_contains(e.ake[n], x.ake[n])) return false;
    } else if (!e.ake[n].algs.empty() && !lp_alg_list_contains(e.ake[n], 0)) {
      return false;
    }
  }
  return true;
}

void fillLifetimes(IkeSaTransform& x, uint32_t seconds, uint64_t traffic) {
  x.lifeSeconds = smallerLimit<uint32_t>(seconds, x.requestedSeconds);
  x.lifeTraffic = smallerLimit<uint64_t>(traffic, x.requestedTraffic);
}

bool espEntryMatches(const params_esp_t& e, IkeSaTransform& x, const idref* ref) {
  const alg_t* c = nullptr;
  if (!lp_alg_list_contains(e.cipher, x.cipher, &c)) return false;
  if (e.integrity.algs.empty()) {
    if (x.integrity != 0 && x.integrity != 1) return false;
  } else if (x.integrity == 1) {
    // Dropping the rule's integrity is fine only when the cipher authenticates by itself.
    if (c->icvLength == 0 && !ike_cipher_is_aead(x.cipher)) return false;
  } else if (!lp_alg_list_contains(e.integrity, x.integrity)) {
    return false;
  }
  fillLifetimes(x, e.expiry_time, e.expiry_traffic);
  const uint64_t limit = lp_alg_traffic_limit(*c);
  if (limit != 0 && (x.lifeTraffic == 0 || x.lifeTraffic > limit)) {
    x.lifeTraffic = limit;
    LspLogMessage m(414);
    if (ref) lp_log_set_idref(m, *ref);
    m.u32(static_cast<uint32_t>(limit)).text(c->name);
  }
  x.exchangeLimit = lp_alg_exchange_limit(*c);
  return true;
}

uint32_t rateBundleTransform(const rule_ipsec_t& r, uint32_t mask, IkeSaTransform& x, std::string& text,
                             const idref* ref) {
  for (const PROTO_IPSEC_t* b : r.bundles) {
    if (b == nullptr) continue;
    if (mask != 0 && bundleMask(*b) != mask) continue;
    if (x.protocol == IKE_PROPOSAL_AH) {
      for (const params_ah_t& e : b->transforms_ah) {
        const alg_t* a = nullptr;
        if (!lp_alg_list_contains(e.integrity, x.integrity, &a)) continue;
        fillLifetimes(x, e.expiry_time, e.expiry_traffic);
        x.exchangeLimit = lp_alg_exchange_limit(*a);
        text += " - MAX_RATING(AH) rule: " + r.name + "->" + b->name_ah;
        return LP_MAX_RATING;
      }
    } else if (x.protocol == IKE_PROPOSAL_ESP) {
      for (const params_esp_t& e : b->transforms_esp) {
        if (!espEntryMatches(e, x, ref)) continue;
        text += " - MAX_RATING(ESP) rule: " + r.name + "->" + b->name_esp;
        return LP_MAX_RATING;
      }
    } else if (x.protocol == IKE_PROPOSAL_IPCOMP) {
      for (const params_ipcomp_t& e : b->transforms_ipcomp) {
        const alg_t* a = nullptr;
        if (!lp_alg_list_contains(e.compression, x.compression, &a)) continue;
        fillLifetimes(x, e.expiry_time, e.expiry_traffic);
        x.exchangeLimit = lp_alg_exchange_limit(*a);
        text += " - MAX_RATING(IPcomp) rule: " + r.name + "->" + b->name_ipcomp;
        return LP_MAX_RATING;
      }
    }
  }
  text += " - NO_RATING: protoset not found, rule: " + r.name;
  return LP_NO_RATING;
}

}  // namespace

uint32_t lpRateIPsecProtoSet(const uint32_t& ipsecRuleId, uint32_t mask, const idref* ref) {
  auto guard = lsp_lock_shared();
  const rule_ipsec_t* r = lsp_find_rule_ipsec(ipsecRuleId);
  if (r == nullptr) return LP_RULE_GONE;
  const uint32_t n = static_cast<uint32_t>(r->bundles.size());
  uint32_t rating = LP_NO_RATING;
  for (uint32_t p = 1; p <= n; ++p) {
    const PROTO_IPSEC_t* b = r->bundles[p - 1];
    if (b != nullptr && bundleMask(*b) == mask) {
      rating = n - p + 1;
      break;
    }
  }
  if (lp_verbose()) {
    std::string text = "lpRateIPsecProtoSet: ";
    lp_hex_bytes(text, mask);
    text += ", rule: " + r->name;
    text +=
        rating == LP_NO_RATING ? std::string(" - NO_RATING, bundle not found") : " - RATING: " + std::to_string(rating);
    writeVerbose(text, ref);
  }
  return rating;
}

uint32_t lpRateIPsecSaTransform(uint32_t version, const uint32_t& ipsecRuleId, uint32_t mask, IkeSaTransform& x,
                                bool noPfs, const idref* ref) {
  auto guard = lsp_lock_shared();
  const rule_ipsec_t* r = lsp_find_rule_ipsec(ipsecRuleId);
  if (r == nullptr) return LP_RULE_GONE;
  std::string text = "lpRateIPsecSaTransform: ";
  lp_hex_bytes(text, mask);
  text += ":";
  text += x.protocol == IKE_PROPOSAL_AH       ? "AH"
          : x.protocol == IKE_PROPOSAL_ESP    ? "ESP"
          : x.protocol == IKE_PROPOSAL_IPCOMP ? "IPcomp"
                                              : "???";
  printIpsecAlg(text, ike_cipher_name, ", cipher=", x.cipher, ike_alg_keylen_attr(x.cipher) * 8);
  printIpsecAlg(text, ike_integrity_name, ", integrity=", x.integrity, 0);
  printIpsecAlg(text, ike_compression_name, ", compression=", x.compression, 0);
  printIpsecAlg(text, ike_ke_name, ", ke=", x.ke, 0);
  for (int n = 0; n < 7; ++n) {
    const std::string label = ", ake" + std::to_string(n + 1) + "=";
    printIpsecAlg(text, ike_ke_name, label.c_str(), x.ake[n], 0);
  }
  if (noPfs) text += ", nopfs";

  const char* verdict = nullptr;
  if ((x.mode & 15) == 2) {
    text += ", transport";
    if (!r->tunnels.empty() && r->transport == 0) verdict = " - NO_RATING: transport mode not allowed, rule: ";
  } else {
    text += ", tunnel";
    if (r->tunnels.empty()) verdict = " - NO_RATING: no tunnels in LSP, rule: ";
  }
  if (verdict == nullptr && !noPfs && x.protocol != IKE_PROPOSAL_IPCOMP) {
    // The reader always puts the rule's `group` entry first: alone and empty it is no PFS at all.
    const bool noPfsEntries = r->pfs.empty() || (r->pfs.size() == 1 && r->pfs[0].ke.algs.empty());
    if (noPfsEntries) {
      if (x.ke != 0) verdict = " - NO_RATING: no ke in LSP, rule: ";
    } else {
      bool fits = false;
      const uint32_t inherited = lp_pfs_inherited_index(*r);
      for (size_t i = lp_pfs_first_choice(*r); i < r->pfs.size() && !fits; ++i) {
        if (i == inherited) {
          const IkeAlgId ke = x.saKe();
          fits = ke != 0 && x.ke == ke;
          for (uint32_t n = 1; n <= 7 && fits; ++n) fits = x.ake[n - 1] == x.saAke(n);
        } else {
          fits = pfsEntryMatches(r->pfs[i], version, x);
        }
      }
      if (!fits) verdict = " - NO_RATING: ke, ake1, ake2, ake3, ake4, ake5, ake6, ake7 not found, rule: ";
    }
  }
  uint32_t result;
  if (verdict != nullptr) {
    text += verdict;
    text += r->name;
    result = LP_NO_RATING;
  } else {
    result = rateBundleTransform(*r, mask, x, text, ref);
  }
  writeVerbose(text, ref);
  return result;
}
