// The driver's IPsec data path on one worker: ESP out and in at 64, 512 and 1,400 bytes with AES-GCM-256,
// AES-CBC-256 with HMAC-SHA-256-128 and ChaCha20-Poly1305 (Gbit/s of payload), the anti-replay check and
// update (ns), LZS and DEFLATE per 1,400-byte packet beside zlib called directly (µs); then `openssl speed -evp`
// of the same ciphers at the same sizes.
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "core/pkt.h"
#include "intlcrypt.h"
#include "ipsec/xform.h"
#include "plugin/deflate.h"
#include "plugin/lzs.h"
#include "plugin/zpm.h"
#include "ipsec/replay.h"
#include "tests/engine.h"

namespace sm = sievedrv_mod;
using Bytes = std::vector<uint8_t>;

namespace {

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

struct Suite {
  const char* cipher;
  uint32_t key;
  const char* mac;
  uint32_t arrangement;
  uint16_t block, iv, icv;
};
const Suite kSuites[] = {
    {"AES-GCM", 36, nullptr, 1, 4, 8, 16},
    {"AES-CBC", 32, "SHA2.256-HMAC", 2, 16, 16, 16},
    {"Chacha20-Poly1305", 36, nullptr, 1, 4, 8, 16},
};

// An SA of the suite; inbound without sequence numbers, so that one packet can be opened again and again.
std::unique_ptr<sm::xf_sa> make_sa(const Suite& s, bool inbound, uint32_t seq_bits) {
  auto sa = std::make_unique<sm::xf_sa>();
  sa->proto = sm::kProtoEsp;
  sa->inbound = inbound;
  sa->flags = seq_bits | s.arrangement << sm::kSaArrangementShift;
  sa->spi = 0x1234;
  sa->block = s.block;
  sa->iv_len = s.iv;
  sa->icv_len = s.icv;
  sa->cipher = open_alg(s.cipher, Bytes(s.key, 0x42));
  sa->auth = s.mac ? open_alg(s.mac, Bytes(32, 0x24)) : nullptr;
  sm::xf_init(sa.get());
  return sa;
}

sm::pkt_seg* packet(const Bytes& ip) {
  sm::pkt_seg* seg = nullptr;
  std::memcpy(sm::pkt_alloc(&seg, 64, 0, uint32_t(ip.size()), 64), ip.data(), ip.size());
  return seg;
}

Bytes plain_packet(size_t payload) {
  Bytes p(20 + payload, 0x5A);
  const uint8_t head[20] = {0x45, 0, uint8_t((20 + payload) >> 8), uint8_t(20 + payload), 0, 0, 0x40, 0, 64, 17};
  std::memcpy(p.data(), head, 20);
  return p;
}

void BM_EspOut(benchmark::State& state, const Suite& s) {
  auto sa = make_sa(s, false, sm::kSaSeqEsn);
  const Bytes ip = plain_packet(size_t(state.range(0)));
  for (auto _ : state) {
    sm::pkt_seg* pkt = packet(ip);
    if (sm::xf_apply_out(sa.get(), &pkt, 0, nullptr, 0) != sm::kXfOk) state.SkipWithError("ESP out failed");
    sm::pkt_free(pkt);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
  state.counters["Gbit/s"] =
      benchmark::Counter(double(state.iterations()) * double(state.range(0)) * 8 / 1e9, benchmark::Counter::kIsRate);
  sm::xf_release(sa.get());
}

void BM_EspIn(benchmark::State& state, const Suite& s) {
  auto out = make_sa(s, false, 0);
  auto in = make_sa(s, true, 0);
  sm::pkt_seg* pkt = packet(plain_packet(size_t(state.range(0))));
  sm::xf_apply_out(out.get(), &pkt, 0, nullptr, 0);
  const uint8_t* ip = pkt->ip();
  const Bytes wire(ip, ip + (ip[2] << 8 | ip[3]));
  sm::pkt_free(pkt);
  for (auto _ : state) {
    sm::pkt_seg* p = packet(wire);
    if (sm::xf_apply_in(in.get(), &p, 0, nullptr, 0) != sm::kXfOk) state.SkipWithError("ESP in failed");
    sm::pkt_free(p);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
  state.counters["Gbit/s"] =
      benchmark::Counter(double(state.iterations()) * double(state.range(0)) * 8 / 1e9, benchmark::Counter::kIsRate);
  sm::xf_release(out.get());
  sm::xf_release(in.get());
}

void BM_ReplayCheckUpdate(benchmark::State& state) {
  std::vector<uint32_t> bits(state.range(0) / 32);
  sm::replay_window w{};
  sm::replay_init(&w, uint32_t(state.range(0)), bits.data());
  uint32_t s = 1;
  std::mt19937 rng(1);
  std::vector<uint32_t> jitter(4096);
  for (auto& j : jitter) j = rng() % 8;
  size_t i = 0;
  for (auto _ : state) {
    const uint32_t n = s + jitter[i++ & 4095];
    uint64_t seq = 0;
    if (!sm::replay_check(&w, n, true, &seq)) sm::replay_update(&w, n);
    ++s;
  }
}

Bytes packet_text() {
  Bytes b;
  const char* words[] = {"GET ", "/index.html ", "HTTP/1.1\r\n", "Host: example ", "Accept: */* ", "0123456789 "};
  std::mt19937 rng(3);
  while (b.size() < 1400) {
    const char* w = words[rng() % 6];
    b.insert(b.end(), w, w + std::strlen(w));
  }
  b.resize(1400);
  return b;
}

void BM_LzsPacket(benchmark::State& state) {
  auto c = std::make_unique<sm::lzs_compressor>();
  auto d = std::make_unique<sm::lzs_decompressor>();
  std::memset(c.get(), 0, sizeof *c);
  const Bytes in = packet_text();
  Bytes out(1400), back(1400);
  for (auto _ : state) {
    uint32_t len = 1400;
    sm::lzs_compress(c.get(), in.data(), 1400, out.data(), &len);
    uint32_t blen = 1400;
    sm::lzs_decompress(d.get(), out.data(), len, back.data(), &blen);
  }
}

void BM_DeflatePacket(benchmark::State& state) {
  sm::deflate_state c{}, d{};
  const Bytes in = packet_text();
  Bytes out(1400), back(1400);
  for (auto _ : state) {
    uint32_t len = 1400;
    sm::deflate_compress(&c, in.data(), 1400, out.data(), &len);
    uint32_t blen = 1400;
    sm::deflate_decompress(&d, out.data(), len, back.data(), &blen);
  }
  sm::deflate_release(&c);
  sm::deflate_release(&d);
}

// zlib on its own, its streams kept and reset per packet (as the driver does), at the same level.
void BM_ZlibPacketReset(benchmark::State& state) {
  const Bytes in = packet_text();
  Bytes out(1400), back(1400);
  z_stream c{}, d{};
  deflateInit2(&c, 1, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
  inflateInit2(&d, -15);
  for (auto _ : state) {
    deflateReset(&c);
    c.next_in = const_cast<Bytef*>(in.data());
    c.avail_in = 1400;
    c.next_out = out.data();
    c.avail_out = 1400;
    deflate(&c, Z_FINISH);
    inflateReset(&d);
    d.next_in = out.data();
    d.avail_in = 1400 - c.avail_out;
    d.next_out = back.data();
    d.avail_out = 1400;
    inflate(&d, Z_FINISH);
  }
  deflateEnd(&c);
  inflateEnd(&d);
}

// zlib on its own: a fresh raw stream each way per packet, at the same level.
void BM_ZlibPacket(benchmark::State& state) {
  const Bytes in = packet_text();
  Bytes out(1400), back(1400);
  for (auto _ : state) {
    z_stream c{};
    deflateInit2(&c, 1, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
    c.next_in = const_cast<Bytef*>(in.data());
    c.avail_in = 1400;
    c.next_out = out.data();
    c.avail_out = 1400;
    deflate(&c, Z_FINISH);
    const uint32_t len = 1400 - c.avail_out;
    deflateEnd(&c);
    z_stream d{};
    inflateInit2(&d, -15);
    d.next_in = out.data();
    d.avail_in = len;
    d.next_out = back.data();
    d.avail_out = 1400;
    inflate(&d, Z_FINISH);
    inflateEnd(&d);
  }
}

const int64_t kSizes[] = {64, 512, 1400};

void register_all() {
  for (const Suite& s : kSuites) {
    const std::string name = std::string(s.cipher) + (s.mac ? std::string("+") + s.mac : "");
    auto* o = benchmark::RegisterBenchmark(("BM_EspOut/" + name).c_str(), BM_EspOut, s);
    auto* i = benchmark::RegisterBenchmark(("BM_EspIn/" + name).c_str(), BM_EspIn, s);
    for (int64_t n : kSizes) {
      o->Arg(n);
      i->Arg(n);
    }
  }
  benchmark::RegisterBenchmark("BM_ReplayCheckUpdate", BM_ReplayCheckUpdate)->Arg(64)->Arg(1024);
  benchmark::RegisterBenchmark("BM_LzsPacket", BM_LzsPacket)->Unit(benchmark::kMicrosecond);
  benchmark::RegisterBenchmark("BM_DeflatePacket", BM_DeflatePacket)->Unit(benchmark::kMicrosecond);
  benchmark::RegisterBenchmark("BM_ZlibPacketReset", BM_ZlibPacketReset)->Unit(benchmark::kMicrosecond);
  benchmark::RegisterBenchmark("BM_ZlibPacket", BM_ZlibPacket)->Unit(benchmark::kMicrosecond);
}

std::string run(const std::string& command) {
  std::string out;
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return out;
  char buf[512];
  while (std::fgets(buf, sizeof buf, pipe)) out += buf;
  pclose(pipe);
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  zpm_register_module(&intlcrypt::module_table());
  register_all();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  zpm_unregister_module(&intlcrypt::module_table());
  // openssl speed of the bare ciphers (bytes per second; ×8/1e9 for Gbit/s), the upper bound of the ESP path.
  std::printf("\nopenssl speed -evp, one core (1000s of bytes per second):\n");
  for (const char* cipher : {"aes-256-gcm", "aes-256-cbc", "chacha20-poly1305"}) {
    for (int64_t n : kSizes) {
      const std::string out =
          run("openssl speed -seconds 1 -bytes " + std::to_string(n) + " -evp " + cipher + " 2>/dev/null | tail -1");
      std::printf("  %s", out.c_str());
    }
  }
  const std::string hmac = run("openssl speed -seconds 1 -bytes 1400 -hmac sha256 2>/dev/null | tail -1");
  std::printf("  %s", hmac.c_str());
  return 0;
}
