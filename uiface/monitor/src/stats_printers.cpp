// The IKE, filter cache and event-manager sections and the summary lines.
#include <monitor/format_buffer.h>
#include <monitor/mon_lang.h>
#include <monitor/stats_printers.h>

#include <uilogic/console.h>

#include <cstddef>
#include <string>
#include <string_view>

namespace {

// Byte offsets of the IKE record's counters.
namespace ike {
// Turns statistics records into labelled fields of a console view, and into one-line summaries for
// a FILE stream. A field printer returns at once on a null record; otherwise it offers a heading,
// then formats each value into a reused MonFormatBuffer and passes it to view.field before
// formatting the next one. The IKE printers find their counters by byte offset in a flat array of
// 32-bit words. The summary functions fill a SummaryLine, which collects its items and writes the
// whole line from its destructor when the function returns.
constexpr size_t kIkev2Initiated = 16;
constexpr size_t kIkev2Responded = 20;
constexpr size_t kIkev2HalfOpen = 176;
constexpr size_t kSasCreatedInit = 196;
constexpr size_t kSasCreatedResp = 200;
constexpr size_t kSasFailedInit = 220;
constexpr size_t kSasFailedResp = 224;
// The exchange counters form two parallel blocks, completed from 276 and failed from 420. Within a
// block each kind takes two words, so kind 3 has its completed pair at 300 (initiated) and 304
// (responded).
constexpr size_t kExchangesCompleted = 276;  // + 8 per exchange kind, initiated then responded
constexpr size_t kExchangesFailed = 420;
constexpr size_t kSasDenied = 524;
constexpr size_t kBundlesCreated = 536;
constexpr size_t kCookiesSent = 540;
constexpr size_t kCookiesRequested = 544;
constexpr size_t kResumedInit = 548;
constexpr size_t kResumedResp = 552;
constexpr size_t kRedirectsReceived = 556;
constexpr size_t kRedirectsSent = 560;
constexpr size_t kIkeRekeysInit = 564;
constexpr size_t kIkeRekeysResp = 568;
constexpr size_t kIpsecRekeysInit = 572;
constexpr size_t kIpsecRekeysResp = 576;
constexpr size_t kIkeRekeyCollisions = 580;
constexpr size_t kIpsecRekeyCollisions = 584;
constexpr size_t kMissingSaRekeysHere = 588;
constexpr size_t kMissingSaRekeysPeer = 592;
constexpr size_t kTemporaryFailuresHere = 596;
constexpr size_t kTemporaryFailuresPeer = 600;
constexpr size_t kMessagesReceived = 604;
constexpr size_t kMessagesSent = 608;
constexpr size_t kMessagesOld = 612;
constexpr size_t kMessagesResent = 616;
}  // namespace ike

// Converts a byte offset to a word index: 196 becomes words[49]. Offsets must be multiples of 4,
// because the division drops any remainder and would read the preceding word, and they must lie
// within the record, since nothing is checked here.
uint32_t at(const IkeInfo& info, size_t offset) { return info.words[offset / 4]; }

// Only the label goes through the language choice. The key given to view.field beside it is the
// same literal for both languages.
const char* title(const char* english, const char* russian) { return mon_lang_str(english, russian); }

// A heading is a field with an empty value, so it is emitted only for views that show empty
// fields.
void heading(ConsoleXfmtView& view, const char* key, const char* text) {
  if (view.showEmpty()) view.field(key, text, "");
}

// One row of the exchange section. The title is a single string, used for both languages, unlike
// the rows of the error table.
struct ExchangeLine {
  const char* key;
  const char* title;
  // Position of the exchange in the record's counter blocks, multiplied by 8 to get the byte
  // offset.
  size_t kind;
};

// Rows stand in display order, which is not record order, so each carries its own kind. The first
// row shown, ike_sa_init, has kind 2 and reads its completed pair from 276 + 16 = 292. Rows can be
// moved freely as long as each keeps its kind.
constexpr ExchangeLine kExchanges[] = {
    {"ike_sa_init", "IKE SA Init", 2},         {"ike_sa_resume", "IKE SA Resume", 0},
    {"intermediate", "Intermediate", 6},       {"ike_sa_auth", "IKE SA Auth", 3},
    {"create_child_sa", "Create Child SA", 4}, {"followup_ke", "Followup KE", 7},
    {"informational", "Informational", 5},
};

// One row of the error section. It holds no offset: the row's position in the table decides which
// counter it shows.
struct ErrorLine {
  const char* key;
  const char* english;
  const char* russian;
};

// In record order from offset 620, one u32 each.
constexpr size_t kFirstError = 620;
// The order here is part of the record layout. The fourth row, authorization_failed, reads 620 + 3
// * 4 = 632, and the tenth and last reads 656. Inserting, removing or moving a row shifts the
// counters of the rows after it.
constexpr ErrorLine kErrors[] = {
    {"exchange_timeout", "Exchange Timeout", "Превышено время ожидания ответа"},
    {"peer_error_notification", "Error Notification from Peer", "Сообщение об ошибке от партнера"},
    {"authentication_failed", "Authentication Failed", "Партнер не аутентифицирован"},
    {"authorization_failed", "Authorization Failed", "Партнер не авторизован"},
    {"no_proposal_chosen", "No Proposal Chosen", "Не выбрано ни одного предложения"},
    {"incorrect_ke_method_guess", "Incorrect KE Method Guess", "Ошибочный выбор алгоритма ключевого обмена"},
    {"collision", "Collision", "Коллизия"},
    {"invalid_resumption_ticket", "Invalid Resumption Ticket", "Невалидный тикет для возобновления сессии"},
    {"crypto_internal_error", "Vuzaro Internal Error", "Внутренняя ошибка крипто"},
    {"other_internal_error", "Other Internal Error", "Иная внутренняя ошибка"},
};

// One summary line: the name, then each item with a value; written whole when it ends.
class SummaryLine {
public:
  // The item count lives in the caller's variable, which is reset here and grows with each item,
  // so the caller can read it after the line is gone.
  SummaryLine(uint32_t& printed, const char* name, FILE* stream) : printed_(printed), stream_(stream) {
    printed_ = 0;
    line_.append(name).append(":\t");
  }
  // Writes the line even if no item was added, in which case it holds just the name, the colon and
  // the tab.
  ~SummaryLine() {
    line_ += '\n';
    // Console output goes through cli_printf, while other streams get the text directly. The "%s"
    // format keeps a percent sign in the text from being read as a conversion.
    if (stream_ == stdout)
      cli_printf("%s", line_.c_str());
    else
      std::fputs(line_.c_str(), stream_);
  }
  // A copy would write the same line a second time from its own destructor and share the caller's
  // counter.
  SummaryLine(const SummaryLine&) = delete;
  SummaryLine& operator=(const SummaryLine&) = delete;

  // An empty value adds nothing and is not counted. The running count also selects the separator:
  // the first item gets none and later ones get a comma, as in "init: 3, resp: 5".
  void item(const char* name, std::string_view value) {
    if (value.empty()) return;
    line_.append(printed_ == 0 ? "" : ", ").append(name).append(": ").append(value);
    ++printed_;
  }
  // A count shown only when it is not 0.
  void optional(const char* name, uint32_t value) {
    // Zero is left out altogether, so it affects neither the count nor the separators.
    if (value != 0) item(name, text(value));
  }
  // Formats into the one number_ buffer of this line, so the result has to be consumed by item()
  // before the next call. item() copies it into line_ straight away.
  const char* text(uint32_t value) { return mon_format_uint(value, number_); }

private:
  // Refers to the caller's variable, which must outlive this object.
  uint32_t& printed_;
  FILE* stream_;
  std::string line_;
  // The largest uint32_t, 4294967295, has ten digits and needs 11 bytes with its terminator.
  char number_[12];
};

}  // namespace

// A null record prints nothing, not even the heading. All rows share one buffer, so each
// view.field call must come before the next format call.
void mon_print_ikev2_sas(ConsoleXfmtView& view, const IkeInfo* current) {
  if (current == nullptr) return;
  const IkeInfo& r = *current;
  MonFormatBuffer value;
  heading(view, "ikev2", "IKEv2");
  using namespace ike;
  // The record keeps the created pair (196, 200) apart from the failed pair (220, 224). The
  // arguments interleave them, so that each created count is followed by the failed count of the
  // same side, as the label's "created (failed) initiated/responded" promises.
  const char* text = value.formatDoublePair32(at(r, kSasCreatedInit), at(r, kSasFailedInit), at(r, kSasCreatedResp),
                                              at(r, kSasFailedResp));
  view.field(
      "ike_sas_created",
      title("IKE SAs created (failed) initiated/responded", "IKE SA создано (не создано) инициированных/отвеченных"),
      text);
  text = value.formatPair32(at(r, kResumedInit), at(r, kResumedResp));
  view.field("ike_sas_resumed",
             title("Resumed IKE SAs initiated/responded", "IKE SA возобновлено инициированных/отвеченных"), text);
  text = value.formatPair32(at(r, kRedirectsReceived), at(r, kRedirectsSent));
  view.field("ike_sa_redirections",
             title("IKE SA redirections received/sent", "Перенаправлений при создании IKE SA получено/послано"), text);
  // The record stores sent (540) before requested (544). The arguments are swapped to match the
  // order in the label.
  text = value.formatPair32(at(r, kCookiesRequested), at(r, kCookiesSent));
  view.field("cookies", title("COOKIE requested/sent", "COOKIE запрошено/отослано"), text);
  text = value.formatUInt(at(r, kSasDenied));
  view.field("ike_sa_requests_denied", title("Denied IKE SA requests", "Отвергнуто запросов на создание IKE SA"), text);
  // The third number is a counter of its own at 580, apart from the initiated and responded pair
  // at 564 and 568.
  text = value.formatTriple32(at(r, kIkeRekeysInit), at(r, kIkeRekeysResp), at(r, kIkeRekeyCollisions));
  view.field("ike_sa_rekeys",
             title("IKE SA rekeys initiated/responded/collisions",
                   "Обновлений ключей IKE SA инициированых/отвеченых/коллизий"),
             text);
  text = value.formatUInt(at(r, kBundlesCreated));
  view.field("ipsec_sas_created", title("IPsec SA bundles created", "IPsec SA создано"), text);
  text = value.formatTriple32(at(r, kIpsecRekeysInit), at(r, kIpsecRekeysResp), at(r, kIpsecRekeyCollisions));
  view.field("ipsec_sa_rekeys",
             title("IPsec SA rekeys initiated/responded/collisions",
                   "Обновлений ключей IPsec SA инициированых/отвеченых/коллизий"),
             text);
  text = value.formatPair32(at(r, kMissingSaRekeysHere), at(r, kMissingSaRekeysPeer));
  view.field("missing_ipsec_sa_rekeys",
             title("Attempts to rekey non-existent IPsec SA by this host/by peer",
                   "Попыток обновления ключей несуществующей IPsec SA данным хостом/партнером"),
             text);
  text = value.formatPair32(at(r, kTemporaryFailuresHere), at(r, kTemporaryFailuresPeer));
  view.field("temporary_rekey_failures",
             title("Temporary rekey failures on this host/on peer",
                   "Временных отказов в обновлении ключей данным хостом/партнером"),
             text);
}

// The row titles are bare exchange names, so the heading is what explains the four numbers in each
// row. It appears only when the view shows empty fields.
void mon_print_ikev2_exchanges(ConsoleXfmtView& view, const IkeInfo* current) {
  if (current == nullptr) return;
  const IkeInfo& r = *current;
  heading(view, "ikev2_exchanges",
          title("IKEv2 exchanges completed (failed) initiated/responded",
                "IKEv2 обменов успешных (неуспешных) инициировано/отвечено"));
  MonFormatBuffer value;
  for (const ExchangeLine& line : kExchanges) {
    // For create_child_sa, kind 4, this gives 276 + 32 = 308 for completed and 420 + 32 = 452 for
    // failed.
    const size_t completed = ike::kExchangesCompleted + 8 * line.kind;
    const size_t failed = ike::kExchangesFailed + 8 * line.kind;
    // The responded counter sits one word after the initiated one, hence the + 4. For kind 4 the
    // words read are at 308, 452, 312 and 456, in that order.
    view.field(line.key, line.title,
               value.formatDoublePair32(at(r, completed), at(r, failed), at(r, completed + 4), at(r, failed + 4)));
  }
}

// Each row pairs a total with a second counter from the record. The two are printed as stored,
// with nothing subtracted from the total.
void mon_print_ike_messages(ConsoleXfmtView& view, const IkeInfo* current) {
  if (current == nullptr) return;
  const IkeInfo& r = *current;
  heading(view, "ike_messages", "IKE Messages");
  MonFormatBuffer value;
  view.field("messages_sent", title("Messages Sent Total/Resent", "Сообщений послано всего/повторно"),
             value.formatPair32(at(r, ike::kMessagesSent), at(r, ike::kMessagesResent)));
  view.field("messages_received", title("Messages Received Total/Old", "Сообщений получено всего/повторно"),
             value.formatPair32(at(r, ike::kMessagesReceived), at(r, ike::kMessagesOld)));
}

void mon_print_ike_errors(ConsoleXfmtView& view, const IkeInfo* current) {
  if (current == nullptr) return;
  heading(view, "ike_exchange_errors", "IKE Exchange Errors");
  MonFormatBuffer value;
  // Moves in step with the table, one word per row, so the first row reads offset 620.
  size_t offset = kFirstError;
  for (const ErrorLine& line : kErrors) {
    view.field(line.key, title(line.english, line.russian), value.formatUInt(at(*current, offset)));
    offset += 4;
  }
}

// Prints the geometry, counters and derived figures of the filter cache. Several figures are
// computed here from separately sampled counters, so the divisions and subtractions below are
// guarded against zero and wrap-around.
void mon_print_filtdb_cache(ConsoleXfmtView& view, const MON::_filth_stats* current) {
  if (current == nullptr) return;
  const MON::_filth_stats& s = *current;
  heading(view, "filtdb_cache", title("FiltDB Cache", "FiltDB Кэш"));
  MonFormatBuffer value;
  // A second buffer is needed because a formatted float is appended to value while value is still
  // being assembled.
  MonFormatBuffer number;

  // The append calls build on the current position, so a composed text starts by going back to 0.
  value.setPosition(0);
  // The factors are shown unmultiplied: 4 processors, multiplier 2, factor 1024 and 8 entries per
  // line read as "4 * 2 * 1024 * 8", followed by the two byte sizes in parentheses.
  value.appendUInt(s.processors);
  value.append(" * ");
  value.appendUInt(s.lineMultiplier);
  value.append(" * ");
  value.appendUInt(s.lineFactor);
  value.append(" * ");
  value.appendUInt(s.entriesPerLine);
  value.append(" (");
  value.appendGrouped(s.maxBytes());
  value.append("/");
  value.appendGrouped(s.allocatedBytes());
  value.append(")");
  view.field("hash_table_size",
             title("Hash table size (bytes max/alloc)", "Размер хэш-таблицы (байт максимум/выделено)"), value.text());

  // Without processors there is no tag per processor to show.
  value.setPosition(0);
  if (s.processors != 0) {
    value.appendGrouped(s.validityTag);
    value.append(" (");
    // The figure in parentheses is the tag divided by the number of processors: 10 over 4 gives
    // 2.5.
    value.append(number.formatFloat(static_cast<float>(s.validityTag) / static_cast<float>(s.processors)));
    value.append(")");
  }
  view.field("validity_tag", title("Validity tag", "Метка валидности"), value.text());
  value.setPosition(0);

  view.field("live_entries", title("Live entries", "Активных записей"), value.formatGrouped(s.liveEntries));
  view.field("dead_entries", title("Dead entries", "Удаленных записей"), value.formatGrouped(s.deadEntries));
  view.field("allocated_entries", title("Allocated entries", "Аллоцированных записей"),
             value.formatGrouped(s.allocatedEntries));
  view.field("dead_reused", title("Dead reused", "Удаленных записей повторно использовано"),
             value.formatGrouped(s.deadReused));
  view.field("line_reused", title("Line reused", "Записей в линиях повторно использовано"),
             value.formatGrouped(s.lineReused));
  // The ratio is a percentage of all lookups, hits plus misses in both directions. With 90 found,
  // 6 incoming misses and 4 outgoing misses it is 9000 over 100, which is 90.
  view.field("lookup_efficiency", title("Lookup efficiency", "Эффективность поиска"),
             value.formatRatio(s.found * 100, s.found + s.inNotFound + s.outNotFound));
  view.field("full_lines", title("Full lines", "Заполненных линий"), value.formatGrouped(s.fullLines));
  view.field("empty_lines", title("Empty lines", "Пустых линий"), value.formatGrouped(s.emptyLines));

  // Counts taken at slightly different moments may overlap: the rest never goes below 0.
  const uint64_t lines = s.lines();
  const uint64_t counted = s.fullLines + s.emptyLines;
  // The first test catches a sum that wrapped around, the second a sum larger than the number of
  // lines. Of 100 lines, 30 full and 50 empty leave 20 others, while 60 full and 50 empty give 0.
  const uint64_t other = counted < s.fullLines || counted > lines ? 0 : lines - counted;
  view.field("other_lines", title("Other lines", "Остальных линий"), value.formatGrouped(other));

  // The comparison keeps the unsigned subtraction from wrapping when more empty lines were counted
  // than lines exist.
  const uint64_t nonEmpty = lines > s.emptyLines ? lines - s.emptyLines : 0;
  const char* average = "";
  // With no non-empty lines the average stays an empty string, which avoids dividing by zero. For
  // example, 300 live entries in 50 non-empty lines give 6.
  if (nonEmpty != 0) average = value.formatFloat(static_cast<float>(s.liveEntries) / static_cast<float>(nonEmpty));
  view.field("average_line_length", title("Average length of non-empty lines", "Средняя длина непустых линий"),
             average);

  view.field("in_not_found",
             title("Incoming packets not found in hash table",
                   "Количество промахов для входящих пакетов при поиске фильтра в хэш-таблице"),
             value.formatGrouped(s.inNotFound));
  view.field("out_not_found",
             title("Outgoing packets not found in hash table",
                   "Количество промахов для исходящих пакетов при поиске фильтра в хэш-таблице"),
             value.formatGrouped(s.outNotFound));
}

void mon_print_em(ConsoleXfmtView& view, const MON::em_stats_t* current) {
  if (current == nullptr) return;
  heading(view, "em", "EM");
  MonFormatBuffer value;
  // Captures the shared buffer and the view by reference. It rewinds the buffer and emits the
  // field within one call, so no text has to survive into the next row.
  const auto line = [&](const char* key, const char* english, const char* russian, uint64_t count) {
    value.setPosition(0);
    value.appendULL(count);
    view.field(key, title(english, russian), value.text());
  };
  line("task_queue", "Task queue size", "Задач в очереди", current->taskQueue);
  line("udp_queue", "UDP queue size", "UDP пакетов в очереди", current->udpQueue);
  line("timer_queue", "Timer queue size", "Таймерных задач в очереди", current->timerQueue);
  line("wait_timers", "Wait timers count", "Ожидающих таймеров", current->waitingTimers);
}

void mon_print_ike_counts(uint32_t& printed, const IkeInfo* current, FILE* stream) {
  // Cleared before the null test, so the caller sees 0 items when there is no record and no line
  // is written.
  printed = 0;
  if (current == nullptr) return;
  // The text reaches the stream when this object is destroyed on return, after the last item has
  // been added.
  SummaryLine line(printed, "IKEv2", stream);
  line.item("init", line.text(at(*current, ike::kIkev2Initiated)));
  line.item("resp", line.text(at(*current, ike::kIkev2Responded)));
  // Half-open SAs appear only when there are some: counts of 3, 5 and 0 print "init: 3, resp: 5".
  line.optional("halfopen", at(*current, ike::kIkev2HalfOpen));
}

void mon_print_ipsec_counts(uint32_t& printed, const MON::IPsecStatistics_t* current, FILE* stream) {
  printed = 0;
  if (current == nullptr) return;
  SummaryLine line(printed, "IPsec", stream);
  line.item("bundles", line.text(current->bundles));
  line.item("ESP", line.text(current->esp));
  line.item("AH", line.text(current->ah));
  line.item("IPcomp", line.text(current->ipcomp));
}

void mon_print_filtdb_counts(uint32_t& printed, const MON::FiltDBStatistics_t* current, FILE* stream) {
  printed = 0;
  if (current == nullptr) return;
  SummaryLine line(printed, "FiltDB", stream);
  line.item("alt", line.text(current->alt));
  line.item("main", line.text(current->main));
  line.item("dynamic", line.text(current->dynamic));
  line.optional("deleted", current->deleted);
}
