#pragma once
// Generated policy texts for benchmarks: a header that references every generated section, so that the whole
// text is read, indexed and parsed. Later section kinds add their own generators beside these.
#include <cstdint>
#include <string>

namespace lpcfg_bench {

struct policy_gen_t {
  uint32_t netpeers = 0;     // netpeer sections, referenced from snmp_remote
  uint32_t inlinePeers = 0;  // inline netpeers written in snmp_remote
  uint32_t filters = 0;      // filters, each with its own IPsec rule, IKE rule (with a proposal) and peer
};

inline std::string ip_text(uint32_t n) {
  return std::to_string(10 + (n >> 16 & 0xFF)) + "." + std::to_string(n >> 8 & 0xFF) + "." + std::to_string(n & 0xFF) +
         ".1";
}

inline std::string generate_policy(const policy_gen_t& g) {
  std::string text = "# encoding: UTF-8\n# generated policy\nheader h (\n  title = \"generated\" version = \"1\"\n";
  text += "  snmp_traps = LSP_LOADED, IPSEC_SA_CREATED\n";
  text += "  update_schedule = schedule ( days = MONDAY, FRIDAY time = 01:00-02:00 )\n";
  if (g.netpeers + g.inlinePeers) {
    text += "  snmp_remote =";
    for (uint32_t i = 0; i < g.netpeers; ++i) text += (i ? ",\n    peer_" : " peer_") + std::to_string(i);
    for (uint32_t i = 0; i < g.inlinePeers; ++i)
      text += std::string(i || g.netpeers ? ",\n    " : " ") + "netpeer ( ip = " + ip_text(i) + " port = 162 )";
    text += "\n";
  }
  text += ")\n";
  for (uint32_t i = 0; i < g.netpeers; ++i) {
    text += "# peer number " + std::to_string(i) + "\nnetpeer peer_" + std::to_string(i) + " (\n  ip = " + ip_text(i) +
            "\n  port = " + std::to_string(1024 + i % 60000) + "\n  protocol = " + (i % 2 ? "udp" : "tcp") + "\n)\n";
  }
  for (uint32_t i = 0; i < g.filters; ++i) {
    const std::string n = std::to_string(i);
    text += "filter f_" + n + " (\n  peer = netobj ( ip = " + ip_text(i) + " protocol = 6 port = 80, 443 )\n" +
            "  local = netobj ( ip = 192.168.0.0/16 )\n  rules = ( ipsec_" + n + " )\n)\n";
    text += "rule_ipsec ipsec_" + n + " (\n  keyman = ike_" + n +
            "\n  tunnel = tunnel ( remote = netip ( ip = " + ip_text(i) + " ) )\n" +
            "  bundles = ( proto_esp ( transforms = params_esp ( cipher = AES256 integrity = SHA256 ) ) )\n)\n";
    text += "rule_isakmp ike_" + n + " (\n  remote = peer_ike_" + n +
            "\n  keyman = proto_ike ( auth_am = auth_ike_key ( secret = psk_" + n +
            " ) transforms = params_ike ( cipher = AES256 hash = SHA256 group = MODP2048 ) )\n)\n";
    text += "ikepeer peer_ike_" + n + " ( ip = " + ip_text(i) + " )\n";
  }
  return text;
}

}  // namespace lpcfg_bench
