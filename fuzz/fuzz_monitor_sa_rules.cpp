// The SA tables' rule parser over any words: the first byte picks the table (bit 0: bundles) and the monitor
// language (bit 1: Russian), the rest is split at line breaks into words (which may hold blanks and NULs). The
// parser prints nothing when it accepts and exactly one message line naming the table when it refuses; every rule
// it keeps has a validator; the rules then run on rows made from the same bytes, bundles with and without their
// child records; a sample rule is three words.
#include <monitor/filtering_help.h>
#include <monitor/filtering_rules.h>
#include <monitor/mon_lang.h>
#include <monitor/sa_validators.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

int g_stdout = -1;
int g_capture = -1;

// What the body printed on standard output.
template <class Body>
std::string printed(Body body) {
  std::fflush(stdout);
  if (ftruncate(g_capture, 0) != 0 || lseek(g_capture, 0, SEEK_SET) != 0) std::abort();
  dup2(g_capture, STDOUT_FILENO);
  body();
  std::fflush(stdout);
  dup2(g_stdout, STDOUT_FILENO);
  const off_t size = lseek(g_capture, 0, SEEK_CUR);
  std::string out(static_cast<size_t>(size), '\0');
  if (size > 0 && pread(g_capture, out.data(), out.size(), 0) != size) std::abort();
  return out;
}

std::vector<std::string> splitLines(const std::string& text) {
  std::vector<std::string> words;
  size_t start = 0;
  for (size_t i = 0; i <= text.size(); ++i) {
    if (i == text.size() || text[i] == '\n') {
      words.push_back(text.substr(start, i - start));
      start = i + 1;
    }
  }
  return words;
}

uint64_t numberFrom(const uint8_t* data, size_t size) {
  uint64_t n = 0;
  for (size_t i = 0; i < size && i < 8; ++i) n = n << 8 | data[i];
  return n;
}

template <class Validators>
void checkParse(const std::vector<std::string>& words, const char* table,
                MON::ValidatorChain<typename Validators::container_t>& chain) {
  bool ok = false;
  const std::string message = printed([&] { ok = MON::parseValidatorChain<Validators>(words, chain); });
  if (ok != message.empty()) std::abort();
  const std::string prefix = std::string(table) + " validator: ";
  // Words hold no line breaks, so a message is one line.
  if (!ok && (message.rfind(prefix, 0) != 0 || message.find('\n') != message.size() - 1)) std::abort();
  if (chain.size() > words.size() / 3) std::abort();
  for (const auto& rule : chain) {
    if (!rule.validator || rule.connector > MON::kRuleAnd) std::abort();
  }
  if (!chain.empty() && chain.front().connector != MON::kRuleAnd) std::abort();
}

template <class Validators>
void checkSample(uint32_t seed) {
  MON::SampleRuleRandom random(seed);
  const std::string rule = printed([&] { MON::printSampleRule<Validators>("...", random); });
  if (std::count(rule.begin(), rule.end(), ' ') != 2) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  setenv("LC_ALL", "C.UTF-8", 1);
  g_stdout = dup(STDOUT_FILENO);
  g_capture = memfd_create("sa-rules-out", 0);
  if (g_stdout < 0 || g_capture < 0) std::abort();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0 || size > 4096) return 0;
  const bool bundles = data[0] & 1;
  mon_set_lang((data[0] & 2) ? kMonLangRussian : kMonLangEnglish);
  const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
  const std::vector<std::string> words = text.empty() ? std::vector<std::string>{} : splitLines(text);
  const uint64_t number = numberFrom(data + 1, size - 1);

  if (bundles) {
    MON::IPsec::ValidatorChain chain;
    checkParse<MON::IPsec::Validators>(words, "IPsec", chain);
    CmdLineIPsecSaData bare(1);
    CmdLineIPsecSaData full(2);
    full.endpoints.encap_flags = static_cast<uint32_t>(number);
    full.endpoints.peer_ip = static_cast<uint32_t>(number >> 8);
    full.endpoints.local_port = static_cast<uint16_t>(number);
    full.filter = text;
    full.ah = std::make_unique<CmdLineAhSaData>(1);
    full.ah->log_level = static_cast<uint32_t>(number);
    full.ah->in_stats.pkts_decap = number;
    full.esp = std::make_unique<CmdLineEspSaData>(2);
    full.esp->out_stats.pmtu = static_cast<uint32_t>(number);
    full.esp->transform = words.empty() ? std::string() : words.back();
    full.ipcomp = std::make_unique<CmdLineIPcompSaData>(3);
    full.ipcomp->spi_in = words.empty() ? std::string() : words.front();
    (void)chain.matches(bare);
    (void)chain.matches(full);
    checkSample<MON::IPsec::Validators>(static_cast<uint32_t>(number));
  } else {
    MON::IKE::ValidatorChain chain;
    checkParse<MON::IKE::Validators>(words, "IKE", chain);
    CmdLineIkeSaData row(number);
    row.info.mode = static_cast<uint32_t>(number);
    row.info.role = static_cast<uint32_t>(number >> 1);
    row.info.local_ip = static_cast<uint32_t>(number >> 16);
    row.info.peer_port = static_cast<uint16_t>(number);
    row.info.log_level = static_cast<uint32_t>(number >> 32);
    row.spi = text;
    row.features = words.empty() ? std::string() : words.front();
    (void)chain.matches(row);
    (void)chain.matches(CmdLineIkeSaData(0));
    checkSample<MON::IKE::Validators>(static_cast<uint32_t>(number));
  }
  mon_set_lang(kMonLangEnglish);
  return 0;
}
