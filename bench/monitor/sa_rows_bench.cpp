// The monitor's SA tables: bundle and IKE SA details replies decoded into rows with all their texts (rows per
// second), ten rules evaluated over 20,000 bundle rows, and the case-insensitive `icontain` beside a plain
// towlower-and-wcsstr loop over the same texts (the ratio of the two is the figure to watch).
#include "sa_reply_builders.h"

#include <monitor/filtering_rules.h>
#include <monitor/filter_value_sets.h>
#include <monitor/sa_rows.h>
#include <monitor/sa_validators.h>

#include <benchmark/benchmark.h>

#include <clocale>
#include <cstdlib>
#include <cwchar>
#include <cwctype>
#include <memory>
#include <string>
#include <vector>

namespace {

// A full bundle reply with an ESP record; its counters, SPIs and peer vary with i.
std::string bundleReply(uint32_t i) {
  BundleReplyBuilder b;
  b.endpoints.encap_flags = 0x101;
  b.endpoints.peer_ip = 0x0A010100 + (i & 0xFF);
  b.endpoints.peer_port = static_cast<uint16_t>(500 + (i % 2) * 4000);
  b.endpoints.local_ip = 0xC0000201;
  b.endpoints.local_port = 500;
  b.esp.spiIn = 0x10000000 + i;
  b.esp.spiOut = 0x20000000 + i;
  b.esp.created = 1700000000 + i;
  b.esp.lifetime = uint64_t(28800) << 32;
  b.esp.in.bytes_decap = i * 1500ull;
  b.esp.out.bytes_encap = i * 1400ull;
  b.esp.out.pmtu = 1400 + (i % 100);
  b.esp.text1 = i % 3 == 0 ? "Кузнечик-MGM" : "AES-GCM128";
  b.esp.text2 = i % 5 == 0 ? "Стрибог-HMAC" : "";
  b.filter = "filter " + std::to_string(i % 50);
  b.rule = i % 7 == 0 ? "Привет, мир" : "rule " + std::to_string(i % 20);
  return b.bytes(true);
}

const std::vector<std::string>& bundleReplies(size_t n) {
  static std::vector<std::string> all;
  while (all.size() < n) all.push_back(bundleReply(static_cast<uint32_t>(all.size())));
  return all;
}

std::vector<std::unique_ptr<CmdLineIPsecSaData>> decodedBundles(size_t n) {
  std::vector<std::unique_ptr<CmdLineIPsecSaData>> rows;
  const std::vector<std::string>& replies = bundleReplies(n);
  for (size_t i = 0; i < n; ++i) {
    rows.push_back(std::make_unique<CmdLineIPsecSaData>(static_cast<uint32_t>(i + 1)));
    CommandStreamIn in(replies[i]);
    rows.back()->read(in);
  }
  return rows;
}

void BM_BundleRowsDecoded(benchmark::State& state) {
  const std::vector<std::string>& replies = bundleReplies(1000);
  for (auto _ : state) {
    for (size_t i = 0; i < replies.size(); ++i) {
      CmdLineIPsecSaData row(static_cast<uint32_t>(i + 1));
      CommandStreamIn in(replies[i]);
      row.read(in);
      benchmark::DoNotOptimize(row.esp);
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * replies.size()));
}
BENCHMARK(BM_BundleRowsDecoded)->Unit(benchmark::kMillisecond);

void BM_IkeRowsDecoded(benchmark::State& state) {
  std::vector<std::string> replies;
  for (uint32_t i = 0; i < 1000; ++i) {
    IkeReplyBuilder b;
    b.info.peer_ip = 0x0A010100 + (i & 0xFF);
    b.info.peer_port = 500;
    b.keyLength = 256;
    b.texts[1] = "client" + std::to_string(i) + "@example";
    b.texts[5] = "ike rule " + std::to_string(i % 20);
    b.keyExchange[0] = {"ECP-256", ""};
    replies.push_back(b.bytes());
  }
  for (auto _ : state) {
    for (size_t i = 0; i < replies.size(); ++i) {
      CmdLineIkeSaData row(i + 1);
      CommandStreamIn in(replies[i]);
      row.read(in);
      benchmark::DoNotOptimize(row.algcipher);
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * replies.size()));
}
BENCHMARK(BM_IkeRowsDecoded)->Unit(benchmark::kMillisecond);

// Ten rules of every kind the bundle table has: text, child text, address, port, number and the mode set.
void BM_TenRulesOver20kBundles(benchmark::State& state) {
  const auto rows = decodedBundles(20000);
  const std::vector<std::string> words = {
      "rule",       "icontain", "мир",      "or",          "filter",    "contain",   "filter 1",
      "and",        "peer_ip",  "inrange",  "10.1.1.0/24", "and",       "peer_port", "inrange",
      "500..4500",  "and",      "esp_pmtu", "gt",          "1420",      "or",        "esp_transform",
      "icontain",   "КУЗНЕЧИК", "or",       "esp_auth",    "not_equal", "",          "and",
      "esp_spi_in", "contain",  "1",        "or",          "mode",      "equal",     "tunnel",
      "and",        "role",     "equal",    "initiator"};
  MON::ValidatorChain<CmdLineIPsecSaData> chain;
  if (!MON::parseValidatorChain<MON::IPsec::Validators>(words, chain) || chain.size() != 10) {
    state.SkipWithError("the rules did not parse");
    return;
  }
  for (auto _ : state) {
    size_t kept = 0;
    for (const auto& row : rows) kept += chain.matches(*row) ? 1 : 0;
    benchmark::DoNotOptimize(kept);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * rows.size()));
}
BENCHMARK(BM_TenRulesOver20kBundles)->Unit(benchmark::kMillisecond);

// The texts both containment loops search: the rows' rule and transform texts.
std::vector<std::string> searchedTexts() {
  std::vector<std::string> texts;
  for (const auto& row : decodedBundles(20000)) {
    texts.push_back(row->rule);
    if (row->esp) texts.push_back(row->esp->transform);
  }
  return texts;
}

void BM_IcontainOperation(benchmark::State& state) {
  const std::vector<std::string> texts = searchedTexts();
  const std::string etalon = "КУЗНЕЧИК";
  const MON::stropers_Operations::icontain_Operation op;
  for (auto _ : state) {
    size_t hits = 0;
    for (const std::string& t : texts) hits += op.apply(t, etalon) ? 1 : 0;
    benchmark::DoNotOptimize(hits);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * texts.size()));
}
BENCHMARK(BM_IcontainOperation)->Unit(benchmark::kMillisecond);

// The same search done the obvious way: both texts widened, lowered with towlower, then wcsstr.
void BM_TowlowerWcsstrLoop(benchmark::State& state) {
  std::setlocale(LC_CTYPE, "C.UTF-8");
  const std::vector<std::string> texts = searchedTexts();
  const auto lowered = [](const std::string& s) {
    std::wstring w(s.size() + 1, L'\0');
    std::mbstate_t st{};
    const char* p = s.c_str();
    const size_t n = std::mbsrtowcs(w.data(), &p, w.size(), &st);
    w.resize(n == static_cast<size_t>(-1) ? 0 : n);
    for (wchar_t& c : w) c = static_cast<wchar_t>(std::towlower(static_cast<wint_t>(c)));
    return w;
  };
  const std::wstring etalon = lowered("КУЗНЕЧИК");
  for (auto _ : state) {
    size_t hits = 0;
    for (const std::string& t : texts) hits += std::wcsstr(lowered(t).c_str(), etalon.c_str()) ? 1 : 0;
    benchmark::DoNotOptimize(hits);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * texts.size()));
}
BENCHMARK(BM_TowlowerWcsstrLoop)->Unit(benchmark::kMillisecond);

}  // namespace
