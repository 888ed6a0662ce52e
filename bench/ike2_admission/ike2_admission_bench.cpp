// IKE_SA_INIT requests from spoofed sources at the half-open limit: each costs one SHA-1 and one reply and leaves
// no state; and the same requests returned with their COOKIE, each checked in constant time and admitted.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <ike/in_message.h>
#include <ikev2/ike2_admission.h>
#include <wire/bytes.h>

namespace {

class BenchHost : public Ike2AdmissionHost {
public:
  uint32_t limit = 0;
  std::vector<uint8_t> reply;
  uint64_t admitted = 0;

  Settings settings() override {
    Settings s;
    s.maxHalfOpen = limit;
    return s;
  }
  Pending findBeingCreated(IkeInMessage&, uint64_t, uint64_t, IkeSa*&) override { return Pending::None; }
  void checkLivenessOfSpi(IkeInMessage&, uint32_t) override {}
  bool accepting(IkeInMessage&) override { return true; }
  uint32_t halfOpenCount() override { return limit; }
  bool checkPayloadChain(IkeInMessage&) override { return true; }
  bool sendUnprotectedError(IkeInMessage&, uint32_t, uint8_t) override { return false; }
  bool send(IkeInMessage&, const uint8_t* bytes, uint32_t length) override {
    reply.assign(bytes, bytes + length);
    return true;
  }
  IkeSa* createResponderSa(IkeInMessage&, uint32_t, uint32_t) override {
    ++admitted;
    return nullptr;
  }
  bool logEnabled() override { return false; }
  void log(uint32_t, const std::string&) override {}
  void countIgnored() override {}
  void countCookieReply() override {}
};

// IKE_SA_INIT with SA, KE (P-256) and a 32-byte nonce; the cookie, when given, in front.
std::vector<uint8_t> request(uint64_t spi, const std::vector<uint8_t>& cookie) {
  std::vector<uint8_t> m(28, 0);
  for (int i = 0; i < 8; ++i) m[i] = static_cast<uint8_t>(spi >> (56 - 8 * i));
  m[17] = 0x20;
  m[18] = 34;
  m[19] = 0x08;
  auto add = [&](uint8_t type, const std::vector<uint8_t>& body, uint8_t& link) {
    link = type;
    const size_t at = m.size();
    m.resize(at + 4);
    wire::store_be16(m.data() + at + 2, static_cast<uint16_t>(body.size() + 4));
    m.insert(m.end(), body.begin(), body.end());
    return at;
  };
  size_t link = 16;
  if (!cookie.empty()) {
    std::vector<uint8_t> n = {0, 0, 0x40, 0x06};
    n.insert(n.end(), cookie.begin(), cookie.end());
    link = add(41, n, m[link]);
  }
  // One IKE proposal: AES-CBC-128, PRF HMAC-SHA-256, HMAC-SHA-256-128, group 19.
  const std::vector<uint8_t> sa = {0, 0, 0, 40, 1, 1, 0, 4, 3, 0, 0, 8,  1, 0, 0, 12, 3, 0, 0, 8,
                                   2, 0, 0, 5,  3, 0, 0, 8, 3, 0, 0, 12, 0, 0, 0, 8,  4, 0, 0, 19};
  link = add(33, sa, m[link]);
  std::vector<uint8_t> ke = {0, 19, 0, 0};
  ke.resize(68, 0x42);
  link = add(34, ke, m[link]);
  link = add(40, std::vector<uint8_t>(32, 0x5A), m[link]);
  const uint32_t total = static_cast<uint32_t>(m.size());
  for (int i = 0; i < 4; ++i) m[24 + i] = static_cast<uint8_t>(total >> (24 - 8 * i));
  return m;
}

void admit(BenchHost& host, Ike2Admission& admission, std::vector<uint8_t>& bytes, uint32_t source) {
  IkeInMessage message(IkeEndpointRecord{source, 500, 17, 0}, IkeEndpointRecord{0x0A000001, 500, 17, 0}, bytes.data(),
                       static_cast<uint32_t>(bytes.size()));
  message.conditionA |= IKE_MSG_HANDED_OVER;
  if (message.checkHeader()) benchmark::DoNotOptimize(admission.accept(message));
  (void)host;
}

void CookieReplies(benchmark::State& state) {
  BenchHost host;
  Ike2CookieSecrets secrets(nullptr, nullptr, [] { return 300u; });
  Ike2Admission admission(host, secrets);
  std::vector<uint8_t> bytes = request(1, {});
  uint32_t source = 0x0A100000;
  uint64_t spi = 1;
  for (auto _ : state) {
    for (int i = 0; i < 8; ++i) bytes[i] = static_cast<uint8_t>(spi >> (56 - 8 * i));
    admit(host, admission, bytes, ++source);
    ++spi;
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["replies/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(CookieReplies);

void ReturnedCookies(benchmark::State& state) {
  BenchHost host;
  Ike2CookieSecrets secrets(nullptr, nullptr, [] { return 300u; });
  Ike2Admission admission(host, secrets);
  std::vector<uint8_t> first = request(7, {});
  admit(host, admission, first, 0x0A200001);
  const std::vector<uint8_t> cookie(host.reply.begin() + 36, host.reply.begin() + 64);
  std::vector<uint8_t> bytes = request(7, cookie);
  for (auto _ : state) admit(host, admission, bytes, 0x0A200001);
  if (host.admitted != static_cast<uint64_t>(state.iterations())) state.SkipWithError("a returned COOKIE was refused");
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(ReturnedCookies);

}  // namespace
