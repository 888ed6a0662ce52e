// The monitor's readers of the statistics replies over any bytes, and their printers over what the readers accept
// (printed to /dev/null): a fixed-size record is taken only at its exact size, the event manager's queues only
// from 32 bytes on, and a dispatcher text either prints or throws the text reader's error.
#include <monitor/stats_printers.h>
#include <monitor/stats_records.h>

#include <bridge/command_stream.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

int g_stdout = -1;
int g_null = -1;

template <class Record>
bool readFixed(std::string_view reply, Record& record, size_t size) {
  const bool accepted = MON::mon_read_stats(reply, record);
  if (accepted != (reply.size() == size)) std::abort();
  return accepted;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  setenv("LC_ALL", "C.UTF-8", 1);
  g_stdout = dup(STDOUT_FILENO);
  g_null = open("/dev/null", O_WRONLY);
  if (g_stdout < 0 || g_null < 0) std::abort();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 8192) return 0;
  const std::string_view reply(reinterpret_cast<const char*>(data), size);
  std::fflush(stdout);
  dup2(g_null, STDOUT_FILENO);

  MON::FiltDBStatistics_t filters;
  MON::IPsecStatistics_t sas;
  IkeInfo ike{};
  MON::_filth_stats cache;
  MON::em_stats_t em;
  const bool haveFilters = readFixed(reply, filters, MON::FiltDBStatistics_t::kSize);
  const bool haveSas = readFixed(reply, sas, MON::IPsecStatistics_t::kSize);
  const bool haveIke = readFixed(reply, ike, sizeof(IkeInfo));
  const bool haveCache = readFixed(reply, cache, MON::_filth_stats::kSize);
  bool haveEm = false;
  try {
    haveEm = MON::mon_read_stats(reply, em);
  } catch (const char*) {}
  if (haveEm != (size >= MON::em_stats_t::kSize)) std::abort();

  std::string text(reply);
  MON::DispatcherText_t dispatcher;
  if (!MON::mon_read_stats(text, dispatcher) || dispatcher.text.size() != size) std::abort();

  for (const uint32_t format : {4u, 5u, 0u}) {
    auto view = ConsoleXfmtView::create(format);
    view->setShowEmpty(true);
    view->beginRow();
    view->cell("param", 30);
    view->cell("value", 15);
    view->cell("speed", 15);
    view->endRow();
    view->beginItem();
    try {
      mon_print_ipsec_dispatcher(*view, &dispatcher);
    } catch (const MonTextError&) {}
    mon_print_ikev2_sas(*view, haveIke ? &ike : nullptr);
    mon_print_ikev2_exchanges(*view, haveIke ? &ike : nullptr);
    mon_print_ike_messages(*view, haveIke ? &ike : nullptr);
    mon_print_ike_errors(*view, haveIke ? &ike : nullptr);
    mon_print_filtdb_cache(*view, haveCache ? &cache : nullptr);
    mon_print_em(*view, haveEm ? &em : nullptr);
    view->endItem();
  }
  uint32_t printed = 0;
  mon_print_ike_counts(printed, haveIke ? &ike : nullptr);
  mon_print_ipsec_counts(printed, haveSas ? &sas : nullptr);
  mon_print_filtdb_counts(printed, haveFilters ? &filters : nullptr);

  std::fflush(stdout);
  dup2(g_stdout, STDOUT_FILENO);
  return 0;
}
