// The queue chains as iptables-restore receives them: what a dead host keeps queued without bypass.
#include <gtest/gtest.h>
#include <kernel/nfq_port.h>

#include <string>
#include <vector>

namespace {

using kapi::KProtectedRange;

// The queue rules of one chain (the lines that name NFQUEUE), without the chain's name.
std::vector<std::string> queue_rules(const std::string& text, const std::string& chain) {
  std::vector<std::string> out;
  const std::string head = "-A " + chain;
  for (size_t at = 0; at < text.size();) {
    const size_t end = text.find('\n', at);
    const std::string line = text.substr(at, end - at);
    if (line.rfind(head + " ", 0) == 0 && line.find("NFQUEUE") != std::string::npos)
      out.push_back(line.substr(head.size() + 1));
    at = end == std::string::npos ? text.size() : end + 1;
  }
  return out;
}

constexpr uint32_t ip(uint32_t a, uint32_t b, uint32_t c, uint32_t d) { return a << 24 | b << 16 | c << 8 | d; }

KProtectedRange range(uint32_t local_lo, uint32_t local_hi, uint32_t remote_lo = 0, uint32_t remote_hi = 0xFFFFFFFF) {
  KProtectedRange r;
  r.local_lo = local_lo;
  r.local_hi = local_hi;
  r.remote_lo = remote_lo;
  r.remote_hi = remote_hi;
  return r;
}

struct Case {
  const char* name;
  bool bypass;
  std::vector<KProtectedRange> ranges;
  std::vector<std::string> out;  // the OUT chain's queue rules
  std::vector<std::string> in;   // the IN chain's
};

TEST(NfqRules, ProtectedRangesAreQueuedWithoutBypassAheadOfTheDefault) {
  // UDP goes to a queue of its own (where the kernel cuts large UDP sends into their datagrams), ahead of the
  // rule for every protocol.
  const std::string q = "-j NFQUEUE --queue-num 0", uq = "-p 17 -j NFQUEUE --queue-num 1";
  KProtectedRange udp = range(ip(10, 6, 0, 0), ip(10, 6, 0, 255), ip(10, 7, 0, 1), ip(10, 7, 0, 9));
  udp.protocol = 17;
  udp.local_port_lo = udp.local_port_hi = 500;
  udp.remote_port_lo = 1000;
  udp.remote_port_hi = 2000;
  KProtectedRange icmp = range(ip(10, 6, 0, 1), ip(10, 6, 0, 1));
  icmp.protocol = 1;
  icmp.local_port_lo = 7;  // ports count for TCP and UDP only
  const std::vector<Case> cases = {
      {"nothing protected",
       true,
       {},
       {uq + " --queue-bypass", q + " --queue-bypass"},
       {uq + " --queue-bypass", q + " --queue-bypass"}},
      {"a default that blocks needs no more", false, {range(ip(10, 6, 0, 0), ip(10, 6, 0, 255))}, {uq, q}, {uq, q}},
      {"a block each way",
       true,
       {range(ip(10, 6, 0, 0), ip(10, 6, 0, 255))},
       {"-p 17 -s 10.6.0.0/24 -j NFQUEUE --queue-num 1", "-s 10.6.0.0/24 " + q, uq + " --queue-bypass",
        q + " --queue-bypass"},
       {"-p 17 -d 10.6.0.0/24 -j NFQUEUE --queue-num 1", "-d 10.6.0.0/24 " + q, uq + " --queue-bypass",
        q + " --queue-bypass"}},
      {"ranges, protocol and ports",
       true,
       {udp, icmp},
       {"-p 17 -s 10.6.0.0/24 -m iprange --dst-range 10.7.0.1-10.7.0.9 -m udp --sport 500 --dport 1000:2000 -j "
        "NFQUEUE --queue-num 1",
        "-p 1 -s 10.6.0.1/32 " + q, uq + " --queue-bypass", q + " --queue-bypass"},
       {"-p 17 -d 10.6.0.0/24 -m iprange --src-range 10.7.0.1-10.7.0.9 -m udp --sport 1000:2000 --dport 500 -j "
        "NFQUEUE --queue-num 1",
        "-p 1 -d 10.6.0.1/32 " + q, uq + " --queue-bypass", q + " --queue-bypass"}},
      {"everything protected is no bypass at all", true, {KProtectedRange{}}, {uq, q}, {uq, q}},
  };
  for (const auto& c : cases) {
    kapi::NfqOptions o;
    o.bypass = c.bypass;
    const std::string text = kapi::nfq_rules_text(o, c.ranges);
    EXPECT_EQ(queue_rules(text, "VTCAP_OUT"), c.out) << c.name << "\n" << text;
    EXPECT_EQ(queue_rules(text, "VTCAP_IN"), c.in) << c.name << "\n" << text;
    // Both chains declared (emptied by restore) and filled in one commit, the RETURN rules first.
    EXPECT_EQ(
        text.rfind("*raw\n:VTCAP_IN - [0:0]\n:VTCAP_OUT - [0:0]\n-A VTCAP_IN -m mark --mark 0x56540001/0x56540001 "
                   "-j RETURN\n-A VTCAP_IN -i lo -j RETURN\n",
                   0),
        0u)
        << c.name;
    EXPECT_EQ(text.substr(text.size() - 7), "COMMIT\n") << c.name;
  }
}

TEST(NfqRules, ManyRangesAreMergedThenCapped) {
  kapi::NfqOptions o;
  o.queues = 2;
  const std::string q = "-j NFQUEUE --queue-balance 0:1", uq = "-j NFQUEUE --queue-balance 2:3";
  // Twice the cap of port ranges on one host pair: merged into one rule for the addresses.
  std::vector<KProtectedRange> ports;
  for (uint16_t p = 0; p < 2 * kapi::kNfqMaxProtectedRules; ++p) {
    KProtectedRange r = range(ip(10, 6, 0, 1), ip(10, 6, 0, 1), ip(10, 7, 0, 1), ip(10, 7, 0, 1));
    r.protocol = 6;
    r.remote_port_lo = r.remote_port_hi = uint16_t(1000 + p);
    ports.push_back(r);
  }
  // A range inside another goes.
  ports.push_back(range(ip(10, 6, 0, 0), ip(10, 6, 0, 255), ip(10, 7, 0, 0), ip(10, 7, 0, 255)));
  EXPECT_EQ(queue_rules(kapi::nfq_rules_text(o, ports), "VTCAP_OUT"),
            (std::vector<std::string>{"-p 17 -s 10.6.0.0/24 -d 10.7.0.0/24 " + uq, "-s 10.6.0.0/24 -d 10.7.0.0/24 " + q,
                                      "-p 17 " + uq + " --queue-bypass", q + " --queue-bypass"}));
  // More distinct address pairs than the cap: everything waits for the engine.
  std::vector<KProtectedRange> hosts;
  for (uint32_t h = 1; h <= kapi::kNfqMaxProtectedRules + 1; ++h)
    hosts.push_back(range(ip(10, 6, 1, h), ip(10, 6, 1, h)));
  EXPECT_EQ(queue_rules(kapi::nfq_rules_text(o, hosts), "VTCAP_IN"), (std::vector<std::string>{"-p 17 " + uq, q}));
  hosts.pop_back();
  EXPECT_EQ(queue_rules(kapi::nfq_rules_text(o, hosts), "VTCAP_IN").size(), 2 * (kapi::kNfqMaxProtectedRules + 1));
}

}  // namespace
