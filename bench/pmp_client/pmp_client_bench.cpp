// The policy-server client fetching a 1 MB policy from an in-process server behind a recording engine: the time of
// one whole fetch (every exchange, inflation, MD5 and the checks) with the exchanges counted, and the time of
// inflating the same body alone. Python's one-shot zlib.decompress of that body is timed in the same run and
// reported beside it (python_ns and the ratio), so the numbers can be compared across machines.
#include <policy/configdb.h>
#include <policy/pmp_client.h>
#include <wire/bytes.h>

#include <query_stub.h>
#include <ike/engine_requests.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

namespace {

// Times a complete policy fetch and, separately, the inflation of the same compressed body. The
// server side runs on the thread that Engine::startPmpSession starts: it passes a Query to the
// client, reads back whether and from which position the client wants more, and answers with the
// next piece until the client stops asking. Both benchmarks share one generated fixture. Each
// started session has to be joined before the next fetch starts.
constexpr size_t kPolicySize = 1 << 20;
// Pieces are cut from the compressed body, so its size decides how many exchanges a fetch needs. A
// body of 40,000 bytes goes out as 16,384, 16,384 and 7,232 bytes.
constexpr size_t kChunk = 16 * 1024;

std::string policyText() {
  // The fixed seed gives repeated runs of one build the same text, and so the same body and
  // exchange count.
  std::mt19937 rng(1);
  static const char* words[] = {"rule_ipsec", "filter", "peer", "esp", "AES256", "10.0.", "proto_ike", "\n", "(", ")"};
  std::string out;
  while (out.size() < kPolicySize) out += words[rng() % 10] + std::to_string(rng() % 1000) + " ";
  // The loop overshoots by part of a word. The cut makes the size exact, which BM_FetchPolicy
  // checks.
  out.resize(kPolicySize);
  return out;
}

struct Fixture {
  std::string policy = policyText();
  std::string body;
  std::string hash;
  // Member initialisation has already filled policy here. The hash covers the plain text, not the
  // compressed body.
  Fixture() {
    pmp_compress(policy, body);
    policy_text_hash(policy, hash);
  }
};
// Built on the first call, then shared by the session thread and the benchmark thread. Concurrent
// first callers wait for the one construction.
Fixture& fixture() {
  static Fixture f;
  return f;
}

struct Attr {
  uint16_t code;
  std::string bytes;
};

class Query : public ike_test::QueryStub {
public:
  Query() {
    purposeValue = 5;
    exchange = 5;
    ruleId = 1;
  }
  uint32_t receivedCount(uint32_t kind) const override {
    return kind == 21 ? configKind : kind == 22 ? static_cast<uint32_t>(received.size()) : 0;
  }
  bool receivedValue(uint32_t kind, uint32_t index, IkeQueryValue& value) const override {
    if (kind != 22 || index >= received.size()) return false;
    // Points into received without copying, so the pointer lasts only until run() assigns the next
    // set of attributes.
    value.data = reinterpret_cast<const uint8_t*>(received[index].bytes.data());
    // The length field has 16 bits, so kChunk has to stay below 65,536.
    value.length = static_cast<uint16_t>(received[index].bytes.size());
    value.type = received[index].code;
    return true;
  }
  // Hands back the pointer last offered under kind 25, which lets state last from one message to
  // the next.
  const void* storedValue(uint32_t kind) const override { return kind == 25 ? slot : nullptr; }
  bool offerValue(uint32_t kind, const void* value) override {
    if (kind == 21) send = true;
    if (kind == 25) slot = value;
    return true;
  }
  bool offerTyped(uint32_t, uint32_t type, const uint8_t* bytes, uint32_t length) override {
    // The position arrives as four bytes, highest first: 00 00 40 00 gives 0x40 << 8 = 16,384, the
    // start of the second piece.
    if (type == 3 && length == 4)
      position = uint32_t{bytes[0]} << 24 | uint32_t{bytes[1]} << 16 | uint32_t{bytes[2]} << 8 | bytes[3];
    return true;
  }

  uint32_t configKind = 0;
  std::vector<Attr> received;
  bool send = false;
  const void* slot = nullptr;
  uint32_t position = 0;
};

// The server's side inside the engine: answers each message with the chunk at the position asked for.
class Engine : public IkeEngineOperations {
public:
  Engine() { ike_engine_register(this); }
  ~Engine() override { ike_engine_register(nullptr); }
  bool clearRule(uint32_t, IkeDoneCallback, const uint32_t&) override { return true; }
  void scheduleReconfigConfigChange() override {}
  bool pause(IkeDoneCallback) override { return true; }
  void resume() override {}
  bool startPmpSession(uint64_t, uint32_t, uint64_t context, const uint32_t&) override {
    // Returns while the session is still running. Assigning to a std::thread that is still
    // joinable ends the process, so join() must come between two sessions.
    session_ = std::thread([this, context] { run(context); });
    return true;
  }
  bool deleteIkeSa(uint64_t) override { return true; }
  void updateRemoteIpPort(uint64_t, const IkeEndpointRecord&) override {}
  bool rekeyIPsecSa(uint64_t, const IkeSelectorPair&, const IkeBundleKey&, const uint32_t&, const uint32_t (&)[3],
                    uint32_t) override {
    return false;
  }
  bool deleteIPsecSa(uint64_t, uint32_t, uint32_t, uint32_t) override { return false; }
  bool deleteIPsecBundle(uint64_t, const uint32_t (&)[3], uint32_t) override { return false; }
  bool delayLivenessCheck(uint64_t) override { return false; }
  bool notifyPeer(uint32_t, const IkeEndpointRecord&, const IkeEndpointRecord&, uint32_t, uint32_t) override {
    return false;
  }
  void join() {
    if (session_.joinable()) session_.join();
  }
  // A plain integer is enough: the session thread writes it, and the benchmark reads it after
  // join().
  uint64_t exchanges = 0;

private:
  void run(uint64_t context) {
    const Fixture& f = fixture();
    Query q;
    // This opening call carries no attributes and is not counted as an exchange.
    pmp_client_on_ike_attributes(q);
    while (q.send) {
      ++exchanges;
      const size_t at = q.position;
      // With >=, a body of exactly 16,384 bytes is a single, last piece and no empty one follows.
      const bool last = at + kChunk >= f.body.size();
      std::string offset;
      wire::StringWriter(offset).u32(static_cast<uint32_t>(at));
      // The explicit length 2 keeps the leading zero byte, at which a plain literal would end.
      // Attribute 3 repeats the position served, and the code of the data attribute is 2 for the
      // last piece and 1 before it.
      q.received = {{9, std::string("\0\4", 2)},
                    {4, f.hash},
                    {8, "cookie"},
                    {3, offset},
                    {static_cast<uint16_t>(last ? 2 : 1), f.body.substr(at, kChunk)}};
      q.configKind = 2;
      // Cleared before the call so that only a new offer from the client keeps the loop going; a
      // stale true would never let it end.
      q.send = false;
      q.position = 0;
      pmp_client_on_ike_attributes(q);
    }
    pmp_client_session_done(context, nullptr);
  }
  std::thread session_;
};

// Python's one-shot zlib.decompress of the body, in nanoseconds per call; 0 when Python is missing.
double pythonInflateNs() {
  const std::string path = "/tmp/pmp_client_bench." + std::to_string(::getpid()) + ".z";
  // The temporary stream closes at the end of this statement, so the file is complete before
  // Python opens it.
  std::ofstream(path, std::ios::binary) << fixture().body;
  // The clock starts after the interpreter is up and the file is read, so the mean of 50 calls
  // covers decompression alone.
  const std::string command =
      "python3 -c 'import sys,time,zlib\nd=open(sys.argv[1],\"rb\").read()\nn=50\n"
      "t=time.perf_counter()\nfor _ in range(n): zlib.decompress(d)\n"
      "print((time.perf_counter()-t)/n*1e9)' " +
      path + " 2>/dev/null";
  double ns = 0;
  if (FILE* p = ::popen(command.c_str(), "r")) {
    // A failed command prints nothing to stdout, so no number is read and the result stays 0.
    if (std::fscanf(p, "%lf", &ns) != 1) ns = 0;
    ::pclose(p);
  }
  std::remove(path.c_str());
  return ns;
}

void BM_FetchPolicy(benchmark::State& state) {
  Engine engine;
  uint64_t fetches = 0;
  for (auto _ : state) {
    PMP::LspRequest_t request("bench");
    const uint32_t result = PMP::client_execute(request, 1);
    engine.join();
    if (result != PMP::PMP_RESULT_DONE || request.body.size() != kPolicySize) state.SkipWithError("fetch failed");
    ++fetches;
  }
  state.counters["exchanges"] = fetches ? static_cast<double>(engine.exchanges) / static_cast<double>(fetches) : 0;
  state.counters["body_bytes"] = static_cast<double>(fixture().body.size());
  // Counts inflated bytes, not the compressed bytes exchanged.
  state.SetBytesProcessed(static_cast<int64_t>(fetches * kPolicySize));
}
BENCHMARK(BM_FetchPolicy)->Unit(benchmark::kMillisecond);

void BM_Inflate(benchmark::State& state) {
  // Fetched before the clock starts, which keeps building the fixture out of the measurement.
  const Fixture& f = fixture();
  std::string out;
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    if (!pmp_uncompress(f.body, out)) state.SkipWithError("inflate failed");
    benchmark::DoNotOptimize(out.data());
  }
  // The ratio needs the time per call inside this function, hence its own clock: 400 ms over 200
  // iterations gives 2,000,000 ns. The lower bound of 1 avoids dividing by zero.
  const double ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count() /
                    static_cast<double>(std::max<benchmark::IterationCount>(state.iterations(), 1));
  const double python = pythonInflateNs();
  state.counters["ns"] = ns;
  state.counters["python_ns"] = python;
  // Above 1: slower than Python's one-shot inflation of the same body.
  state.counters["ratio_to_python"] = python > 0 ? ns / python : 0;
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kPolicySize));
}
BENCHMARK(BM_Inflate)->Unit(benchmark::kMicrosecond);

}  // namespace
