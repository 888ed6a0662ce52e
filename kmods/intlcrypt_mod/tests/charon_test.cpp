// A real peer: two strongSwan charons with kernel-libipsec ping each other through AES-GCM-256,
// ChaCha20-Poly1305 and AES-CBC with HMAC-SHA-256 Child SAs (ESP in UDP on 4500) in two network namespaces
// (charon_esp.py). Their ESP packets, fed to our inbound SAs with the keys charon logged, decrypt to the pings
// and a replay of each is refused; our outbound SAs with the same keys make packets that tshark decrypts.
#include <vt_test/python.h>

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "core/pkt.h"
#include "intlcrypt.h"
#include "ipsec/xform.h"
#include "plugin/zpm.h"
#include "tests/engine.h"

#include <wire/hex.h>

namespace sm = sievedrv_mod;
namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

namespace {

Bytes hex(const std::string& text) {
  Bytes out;
  for (size_t i = 0; i + 1 < text.size(); i += 2) out.push_back(uint8_t(std::stoul(text.substr(i, 2), nullptr, 16)));
  return out;
}

std::string to_hex(const Bytes& b) { return wire::to_hex(b); }

uint32_t addr(const std::string& dotted) {
  unsigned a, b, c, d;
  std::sscanf(dotted.c_str(), "%u.%u.%u.%u", &a, &b, &c, &d);
  return a << 24 | b << 16 | c << 8 | d;
}

struct Suite {
  std::string name;
  const char* cipher;
  const char* mac;  // null for combined modes
  uint32_t arrangement;
  uint16_t block, iv, icv;
  const char* tshark_enc;
  const char* tshark_auth;
  std::vector<std::pair<Bytes, Bytes>> keys;  // per direction: cipher key (with salt), integrity key
};

struct Capture {
  std::vector<Suite> suites;
  struct Esp {
    uint32_t src, dst;
    Bytes bytes;
  };
  std::vector<Esp> packets;
};

const Suite kSuites[] = {
    {"aes256gcm16", "AES-GCM", nullptr, 1, 4, 8, 16, "AES-GCM with 16 octet ICV [RFC4106]", "NULL", {}},
    {"chacha20poly1305", "Chacha20-Poly1305", nullptr, 1, 4, 8, 16, "ChaCha20 with Poly1305 [RFC7634]", "NULL", {}},
    {"aes256-sha256", "AES-CBC", "SHA2.256-HMAC", 2, 16, 16, 16, "AES-CBC [RFC3602]", "HMAC-SHA-256-128 [RFC4868]", {}},
};

bool read_capture(const std::string& path, Capture& cap) {
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream ls(line);
    std::string kind;
    ls >> kind;
    if (kind == "suite") {
      std::string name;
      ls >> name;
      for (const Suite& s : kSuites)
        if (s.name == name) cap.suites.push_back(s);
    } else if (kind == "key" && !cap.suites.empty()) {
      std::string enc, integ;
      ls >> enc >> integ;
      cap.suites.back().keys.emplace_back(hex(enc), integ == "-" ? Bytes{} : hex(integ));
    } else if (kind == "esp") {
      std::string src, dst, bytes;
      ls >> src >> dst >> bytes;
      cap.packets.push_back({addr(src), addr(dst), hex(bytes)});
    }
  }
  return !cap.suites.empty() && !cap.packets.empty();
}

struct Registered {
  Registered() { zpm_register_module(&intlcrypt::module_table()); }
  ~Registered() { zpm_unregister_module(&intlcrypt::module_table()); }
};

sm::zpm_instance* open_alg(const char* name, const Bytes& key) {
  for (size_t i = 0; i < intlcrypt::alg_count(); ++i) {
    const intlcrypt::AlgEntry& a = intlcrypt::alg_at(i);
    if (std::strcmp(a.record.Name, name) != 0) continue;
    Bytes req(sm::kZpOpenMinRecord + key.size());
    std::memcpy(req.data(), &a.record, sizeof a.record);
    std::memcpy(req.data() + sm::kZpOpenOpsAt, &a.ops, sizeof a.ops);
    const uint32_t open_flags = 8;
    std::memcpy(req.data() + sm::kZpOpenFlagsAt, &open_flags, 4);
    const uint16_t k = uint16_t(key.size());
    std::memcpy(req.data() + sm::kZpOpenParamLenAt, &k, 2);
    std::memcpy(req.data() + sm::kZpOpenMinRecord, key.data(), key.size());
    uint32_t flags = 0;
    uint64_t ctx = 0;
    if (sm::zpm_open(sm::test::engine().plugins, req.data(), req.size(), uint32_t(req.size()), &flags, &ctx) != 1)
      return nullptr;
    return sm::zpm_take(sm::test::engine().plugins, ctx);
  }
  return nullptr;
}

struct Sa {
  sm::xf_sa sa{};
  std::vector<uint32_t> bits = std::vector<uint32_t>(2);
  sm::replay_window window{};
  ~Sa() { sm::xf_release(&sa); }
};

std::unique_ptr<Sa> make_sa(const Suite& s, const std::pair<Bytes, Bytes>& key, bool inbound, uint32_t spi) {
  auto sa = std::make_unique<Sa>();
  sa->sa.proto = sm::kProtoEsp;
  sa->sa.inbound = inbound;
  sa->sa.flags = sm::kSaSeq32 | s.arrangement << sm::kSaArrangementShift;
  sa->sa.spi = spi;
  sa->sa.block = s.block;
  sa->sa.iv_len = s.iv;
  sa->sa.icv_len = s.icv;
  sa->sa.cipher = open_alg(s.cipher, key.first);
  sa->sa.auth = s.mac ? open_alg(s.mac, key.second) : nullptr;
  if (inbound) {
    sm::replay_init(&sa->window, 64, sa->bits.data());
    sa->sa.window = &sa->window;
  }
  if (!sa->sa.cipher || (s.mac && !sa->sa.auth) || !sm::xf_init(&sa->sa)) return nullptr;
  return sa;
}

// The received datagram as our receive path holds it: outer IPv4 header, UDP header (the offset), ESP.
sm::pkt_seg* udp_esp_packet(uint32_t src, uint32_t dst, const Bytes& esp) {
  const uint32_t total = 28 + uint32_t(esp.size());
  sm::pkt_seg* seg = nullptr;
  uint8_t* ip = sm::pkt_alloc(&seg, 64, 0, total, 64);
  const uint8_t head[20] = {0x45,
                            0,
                            uint8_t(total >> 8),
                            uint8_t(total),
                            0,
                            1,
                            0x40,
                            0,
                            64,
                            17,
                            0,
                            0,
                            uint8_t(src >> 24),
                            uint8_t(src >> 16),
                            uint8_t(src >> 8),
                            uint8_t(src),
                            uint8_t(dst >> 24),
                            uint8_t(dst >> 16),
                            uint8_t(dst >> 8),
                            uint8_t(dst)};
  std::memcpy(ip, head, 20);
  const uint8_t udp[8] = {0x11, 0x94, 0x11, 0x94, uint8_t((8 + esp.size()) >> 8), uint8_t(8 + esp.size()), 0, 0};
  std::memcpy(ip + 20, udp, 8);
  std::memcpy(ip + 28, esp.data(), esp.size());
  return seg;
}

class Charon : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    const std::string py = vt_test::python();
    if (py.empty()) {
      skip_ = "python3 is missing";
      return;
    }
    work_ = fs::temp_directory_path() / ("vt_charon_" + std::to_string(getpid()));
    fs::create_directories(work_);
    const std::string script = std::string(VT_SOURCE_DIR) + "/kmods/intlcrypt_mod/tests/charon_esp.py";
    const std::string out = (work_ / "capture.txt").string();
    const std::string cmd =
        py + " " + script + " " + out + " " + work_.string() + " > " + (work_ / "run.log").string() + " 2>&1";
    const int rc = std::system(cmd.c_str());
    const int code = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
    if (code == 77) {
      std::ifstream log(work_ / "run.log");
      skip_ = "the strongSwan run cannot be made here: " + std::string(std::istreambuf_iterator<char>(log), {});
      return;
    }
    if (code != 0 || !read_capture(out, capture_)) {
      std::ifstream log(work_ / "run.log");
      failure_ = "charon_esp.py failed (" + std::to_string(code) +
                 "): " + std::string(std::istreambuf_iterator<char>(log), {});
    }
  }
  static void TearDownTestSuite() {
    std::error_code ec;
    if (!work_.empty()) fs::remove_all(work_, ec);
  }
  void SetUp() override {
    if (!skip_.empty()) GTEST_SKIP() << skip_;
    ASSERT_TRUE(failure_.empty()) << failure_;
  }
  static inline std::string skip_, failure_;
  static inline fs::path work_;
  static inline Capture capture_;
};

TEST_F(Charon, TheirEspDecryptsInOurInboundSas) {
  Registered reg;
  ASSERT_EQ(capture_.suites.size(), 3u);
  // One inbound SA per logged direction key; a packet opens under exactly one of them.
  struct Candidate {
    const Suite* suite;
    std::unique_ptr<Sa> sa;
    int opened = 0;
  };
  std::vector<Candidate> candidates;
  for (const Suite& s : capture_.suites) {
    ASSERT_EQ(s.keys.size(), 2u) << s.name;
    for (const auto& key : s.keys) {
      auto sa = make_sa(s, key, true, 0);
      ASSERT_NE(sa, nullptr) << s.name;
      candidates.push_back({&s, std::move(sa)});
    }
  }
  for (const auto& p : capture_.packets) {
    int opened_by = -1;
    Bytes inner;
    for (size_t c = 0; c < candidates.size(); ++c) {
      sm::pkt_seg* pkt = udp_esp_packet(p.src, p.dst, p.bytes);
      const int rc = sm::xf_apply_in(&candidates[c].sa->sa, &pkt, 8, nullptr, 0);
      if (rc == sm::kXfOk) {
        EXPECT_EQ(opened_by, -1) << "two keys open one packet";
        opened_by = int(c);
        const uint8_t* ip = pkt->ip();
        inner.assign(ip, ip + (ip[2] << 8 | ip[3]));
      } else {
        // Another direction's key: its ICV fails, or its window already holds that sequence number.
        EXPECT_TRUE(rc == sm::kXfStatus15 || rc == sm::kXfReplay) << rc << " " << to_hex(p.bytes).substr(0, 16);
      }
      sm::pkt_free(pkt);
    }
    ASSERT_GE(opened_by, 0) << "no logged key opens " << to_hex(p.bytes).substr(0, 16);
    ++candidates[size_t(opened_by)].opened;
    // The decapsulated packet: IPv4 header, then the inner ping between the two inner subnets.
    ASSERT_GE(inner.size(), 20u + 20u + 8u);
    const uint8_t* in = inner.data() + 20;
    EXPECT_EQ(inner[9], 4);  // IPv4 in IPv4: tunnel mode
    EXPECT_EQ(in[9], 1);     // ICMP
    EXPECT_TRUE(in[20 + 0] == 8 || in[20 + 0] == 0) << int(in[20]);
    EXPECT_EQ(in[12], 10);
    EXPECT_EQ(in[16], 10);
    // The same packet again: a replay.
    sm::pkt_seg* again = udp_esp_packet(p.src, p.dst, p.bytes);
    EXPECT_EQ(sm::xf_apply_in(&candidates[size_t(opened_by)].sa->sa, &again, 8, nullptr, 0), sm::kXfReplay);
    sm::pkt_free(again);
  }
  // Every direction of every suite carried its pings.
  for (const Candidate& c : candidates) EXPECT_GE(c.opened, 3) << c.suite->name;
}

// A libpcap file of raw IPv4 packets.
void write_pcap(const std::string& path, const std::vector<Bytes>& packets) {
  std::ofstream f(path, std::ios::binary);
  const uint32_t head[6] = {0xA1B2C3D4, 0x00040002, 0, 0, 65535, 228};
  f.write(reinterpret_cast<const char*>(head), sizeof head);
  uint32_t t = 1;
  for (const Bytes& p : packets) {
    const uint32_t rec[4] = {t++, 0, uint32_t(p.size()), uint32_t(p.size())};
    f.write(reinterpret_cast<const char*>(rec), sizeof rec);
    f.write(reinterpret_cast<const char*>(p.data()), std::streamsize(p.size()));
  }
}

// An inner ping from 10.1.0.9 to 10.2.0.9 under an outer header from 10.88.0.1 to 10.88.0.2 (tunnel mode).
Bytes tunnel_ping(uint16_t seq) {
  Bytes inner = {0x45,        0, 0, 48, 0, 7, 0x40, 0,    64,
                 1,           0, 0, 10, 1, 0, 9,    10,   2,
                 0,           9, 8, 0,  0, 0, 0x12, 0x34, uint8_t(seq >> 8),
                 uint8_t(seq)};
  for (int i = 0; i < 20; ++i) inner.push_back(uint8_t('a' + i));
  Bytes outer = {0x45, 0, 0, 0, 0, 9, 0x40, 0, 64, 4, 0, 0, 10, 88, 0, 1, 10, 88, 0, 2};
  outer.insert(outer.end(), inner.begin(), inner.end());
  outer[2] = uint8_t(outer.size() >> 8);
  outer[3] = uint8_t(outer.size());
  return outer;
}

TEST_F(Charon, OurEspDecryptsInTshark) {
  if (std::system("command -v tshark > /dev/null 2>&1") != 0) GTEST_SKIP() << "tshark is missing";
  Registered reg;
  // tshark 4.0 decrypts AES-GCM and AES-CBC with HMAC-SHA-256 but has no ChaCha20-Poly1305 for ESP; our
  // ChaCha20-Poly1305 packets are opened by the Python test of the transforms and by charon above.
  const fs::path home = work_ / "tshark-home";
  fs::create_directories(home / ".config" / "wireshark");
  std::ofstream uat(home / ".config" / "wireshark" / "esp_sa");
  std::vector<Bytes> packets;
  uint32_t spi = 0xC0DE0001;
  size_t suites = 0;
  for (const Suite& s : capture_.suites) {
    if (std::string(s.cipher) == "Chacha20-Poly1305") continue;
    ++suites;
    auto sa = make_sa(s, s.keys[0], false, spi);
    ASSERT_NE(sa, nullptr);
    uat << "\"IPv4\",\"10.88.0.1\",\"10.88.0.2\",\"0x" << std::hex << spi << std::dec << "\",\"" << s.tshark_enc
        << "\",\"0x" << to_hex(s.keys[0].first) << "\",\"" << s.tshark_auth << "\",\""
        << (s.keys[0].second.empty() ? "" : "0x" + to_hex(s.keys[0].second)) << "\"\n";
    for (uint16_t n = 1; n <= 2; ++n) {
      const Bytes plain = tunnel_ping(n);
      sm::pkt_seg* pkt = nullptr;
      std::memcpy(sm::pkt_alloc(&pkt, 64, 0, uint32_t(plain.size()), 128), plain.data(), plain.size());
      // Room for the UDP header of ESP in UDP (RFC 3948), which the send path writes.
      ASSERT_EQ(sm::xf_apply_out(&sa->sa, &pkt, 8, nullptr, 0), sm::kXfOk);
      uint8_t* ip = pkt->ip();
      const uint32_t total = uint32_t(ip[2] << 8 | ip[3]);
      const uint32_t udp_len = total - 20;
      const uint8_t udp[8] = {0x11, 0x94, 0x11, 0x94, uint8_t(udp_len >> 8), uint8_t(udp_len), 0, 0};
      std::memcpy(ip + 20, udp, 8);
      ip[9] = 17;
      ip[10] = ip[11] = 0;
      uint32_t sum = 0;
      for (int i = 0; i < 20; i += 2) sum += uint32_t(ip[i] << 8 | ip[i + 1]);
      while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
      ip[10] = uint8_t(~sum >> 8);
      ip[11] = uint8_t(~sum);
      packets.emplace_back(ip, ip + total);
      sm::pkt_free(pkt);
    }
    ++spi;
  }
  uat.close();
  const std::string pcap = (work_ / "ours.pcap").string();
  write_pcap(pcap, packets);
  const std::string out = (work_ / "tshark.txt").string();
  const std::string cmd = "HOME=" + home.string() + " XDG_CONFIG_HOME=" + (home / ".config").string() +
                          " tshark -n -r " + pcap + " -o esp.enable_encryption_decode:TRUE -T fields -e esp.spi" +
                          " -e icmp.type -e icmp.seq -E separator=, > " + out + " 2>&1";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  std::ifstream in(out);
  std::string line;
  size_t pings = 0;
  std::string all;
  while (std::getline(in, line)) {
    all += line + "\n";
    if (line.find(",8,") != std::string::npos) ++pings;
  }
  EXPECT_EQ(pings, 2 * suites) << all;
}

}  // namespace
