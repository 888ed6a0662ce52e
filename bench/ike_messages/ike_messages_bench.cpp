// Header check plus chain walk of the datagrams strongSwan sent in a negotiation (the fuzz corpus keeps them as
// "capture_N": a control byte, then the datagram), per datagram, beside recvfrom of the same datagrams from a
// loopback UDP socket. Compare the two per-datagram times for the ratio.
#include <ike/in_message.h>
#include <ikev2/payloads/ike2_sk_wire.h>

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <wire/bytes.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

struct Captured {
  uint16_t localPort;
  std::vector<uint8_t> bytes;
};

const std::vector<Captured>& captures() {
  static const std::vector<Captured> list = [] {
    std::vector<Captured> out;
    const std::string dir = std::string(VT_SOURCE_DIR) + "/fuzz/corpus/fuzz_ike_message";
    for (int i = 1;; ++i) {
      std::ifstream in(dir + "/capture_" + std::to_string(i), std::ios::binary);
      if (!in) break;
      std::vector<uint8_t> file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      if (file.size() < 2) continue;
      out.push_back(Captured{static_cast<uint16_t>((file[0] % 3) == 1 ? 4500 : 500),
                             std::vector<uint8_t>(file.begin() + 1, file.end())});
    }
    return out;
  }();
  return list;
}

void BM_CheckAndWalk(benchmark::State& state) {
  const auto& list = captures();
  if (list.empty()) {
    state.SkipWithError("no captured datagrams");
    return;
  }
  // The walk checks IKEv2 payload bodies through the codec the daemon gives the engine.
  ike2_set_message_codec();
  std::vector<std::vector<uint8_t>> copies;
  for (const Captured& c : list) copies.push_back(c.bytes);
  size_t bytes = 0;
  for (auto _ : state) {
    for (size_t i = 0; i < list.size(); ++i) {
      IkeInMessage m(IkeEndpointRecord{0xC0000201, 4500, 17, 0},
                     IkeEndpointRecord{0xC0000202, list[i].localPort, 17, 0}, copies[i].data(),
                     static_cast<uint32_t>(copies[i].size()));
      m.conditionA |= IKE_MSG_HANDED_OVER;
      m.text.verbosity = 0;  // the reception path produces no text
      bool ok = m.checkHeader();
      if (ok) {
        const uint8_t* h = m.header();
        const uint32_t declared = wire::load_be32(h + 24);
        ok = m.parsePayloadChain(h[16], h + 28, declared - 28, IKE_CHAIN_OUTER, nullptr);
      }
      benchmark::DoNotOptimize(ok);
      bytes += copies[i].size();
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * list.size()));
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(BM_CheckAndWalk);

void BM_RecvFrom(benchmark::State& state) {
  const auto& list = captures();
  const int in = socket(AF_INET, SOCK_DGRAM, 0), out = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof(address);
  const int buffer_size = 4 << 20;
  setsockopt(in, SOL_SOCKET, SO_RCVBUF, &buffer_size, sizeof(buffer_size));
  if (list.empty() || in < 0 || out < 0 || bind(in, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
      getsockname(in, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    state.SkipWithError("no loopback socket or no captures");
    if (in >= 0) close(in);
    if (out >= 0) close(out);
    return;
  }
  std::vector<uint8_t> buffer(65536);
  size_t bytes = 0;
  for (auto _ : state) {
    state.PauseTiming();
    for (const Captured& c : list)
      sendto(out, c.bytes.data(), c.bytes.size(), 0, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    state.ResumeTiming();
    for (size_t i = 0; i < list.size(); ++i) {
      sockaddr_in from{};
      socklen_t from_length = sizeof(from);
      const ssize_t n = recvfrom(in, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&from), &from_length);
      benchmark::DoNotOptimize(n);
      if (n > 0) bytes += static_cast<size_t>(n);
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * list.size()));
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
  close(in);
  close(out);
}
BENCHMARK(BM_RecvFrom);

}  // namespace
