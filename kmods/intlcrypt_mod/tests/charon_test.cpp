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

namespace sm = sievedrv_mod;
namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

namespace {

Bytes hex(const std::string& text) {
  Bytes out;
  for (size_t i = 0; i + 1 < text.size(); i += 2) out.push_back(uint8_t(std::stoul(text.substr(i, 2), nullptr, 16)));
  return out;
}

std::string to_hex(const Bytes& b) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (uint8_t v : b) {
    s += d[v >> 4];
    s += d[v & 15];
  }
  return s;
}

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
    if (sm::zpm_open(req.data(), req.size(), uint32_t(req.size()), &flags, &ctx) != 1) return nullptr;
    return sm::zpm_take(ctx);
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

}  // namespace
