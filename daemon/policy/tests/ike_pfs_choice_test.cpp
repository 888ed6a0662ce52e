// The PFS choices of an IPsec rule as its Child SA proposals offer them and its rating takes them: `pfs` values
// without `group` ask for their groups only; no PFS needs NOPFS.
#include "ike_test_util.h"
#include "test_util.h"

#include <policy/ike_proposals.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace ike_policy_test;

namespace {

constexpr uint32_t kModp2048 = 0x01006300;
constexpr uint32_t kEcp256 = 0x01007400;

const char* const kPolicy = R"(
filter f1 ( peer = netobj( ip = 10.1.0.1 ) rules = ( rPfs ) )
filter f2 ( peer = netobj( ip = 10.1.0.2 ) rules = ( rOptional ) )
filter f3 ( peer = netobj( ip = 10.1.0.3 ) rules = ( rGroup ) )
filter f4 ( peer = netobj( ip = 10.1.0.4 ) rules = ( rInherited ) )
rule_ipsec rPfs ( keyman = ikeA tunnel = tunnel( remote = netip( ip = 203.0.113.1 ) )
  pfs = params_pfs( ke = ECDH-ECP-256 )
  bundles = ( proto_esp( transforms = params_esp( cipher = AES-GCM128-256 ) ) ) )
rule_ipsec rOptional ( keyman = ikeA tunnel = tunnel( remote = netip( ip = 203.0.113.1 ) )
  pfs = NOPFS, params_pfs( ke = ECDH-ECP-256 )
  bundles = ( proto_esp( transforms = params_esp( cipher = AES-GCM128-256 ) ) ) )
rule_ipsec rGroup ( keyman = ikeA tunnel = tunnel( remote = netip( ip = 203.0.113.1 ) )
  group = DH-MODP-2048 pfs = params_pfs( ke = ECDH-ECP-256 )
  bundles = ( proto_esp( transforms = params_esp( cipher = AES-GCM128-256 ) ) ) )
rule_ipsec rInherited ( keyman = ikeA tunnel = tunnel( remote = netip( ip = 203.0.113.1 ) )
  pfs = INHERITED
  bundles = ( proto_esp( transforms = params_esp( cipher = AES-GCM128-256 ) ) ) )
rule_isakmp ikeA ( remote = ikepeer( ip = 203.0.113.1 )
  keyman = proto_ike( auth_mm = auth_ike_key( secret = k1 ) transforms = params_ike( cipher = AES-CBC-128 ke = ECDH-ECP-256 ) ) )
)";

// The KE of each Child SA proposal variant of the rule (0 for none), for an IKE SA with that KE.
std::vector<uint32_t> offered(const std::string& rule, uint32_t ikeSaKe) {
  std::vector<uint32_t> out;
  for (uint32_t n = 0; n < 8; ++n) {
    RecordingProposal b;
    b.ke = ikeSaKe;
    EXPECT_TRUE(lp_build_ike2_child_proposals(2, ipsecRule(rule), n, b, nullptr)) << rule << " " << n;
    if (b.ends() == 0) break;
    const std::vector<uint32_t> ke = b.values(2, IKE_FIELD_KE);
    out.push_back(ke.empty() ? 0 : ke.front());
  }
  return out;
}

}  // namespace

TEST(IkePfsChoice, PfsWithoutGroupAsksForItsGroups) {
  ASSERT_TRUE(install(kPolicy));
  enableKernelAlgs();
  const uint32_t gcm = algId("AES-GCM128-256", 0);
  struct Row {
    const char* rule;
    uint32_t ikeSaKe;
    std::vector<uint32_t> variants;  // the KE each offered variant names
    std::vector<uint32_t> taken;     // KEs the rating takes (0: none)
    std::vector<uint32_t> refused;
  } rows[] = {
      {"rPfs", kEcp256, {kEcp256}, {kEcp256}, {0, kModp2048}},
      {"rOptional", kEcp256, {0, kEcp256}, {0, kEcp256}, {kModp2048}},
      {"rGroup", kEcp256, {kModp2048, kEcp256}, {kModp2048, kEcp256}, {0}},
      {"rInherited", kEcp256, {kEcp256}, {kEcp256}, {0, kModp2048}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.rule);
    EXPECT_EQ(offered(r.rule, r.ikeSaKe), r.variants);
    for (const bool take : {true, false}) {
      for (const uint32_t ke : take ? r.taken : r.refused) {
        SCOPED_TRACE(ke);
        IkeSaTransform x;
        x.protocol = 2;
        x.mode = 1;
        x.cipher = gcm;
        x.ke = ke;
        x.carrierKe = r.ikeSaKe;
        EXPECT_EQ(lpRateIPsecSaTransform(2, ipsecRule(r.rule), 0, x, false, nullptr), take ? 0u : 255u);
      }
    }
  }
}
