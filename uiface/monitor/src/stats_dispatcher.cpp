// The IPsec dispatcher section: counters and rates from the daemon's object text.
#include <monitor/format_buffer.h>
#include <monitor/mon_lang.h>
#include <monitor/stats_printers.h>

#include <charconv>
#include <string>

namespace {

enum class Form {
  Single,  // the value and the rate as they come, digits grouped
  Pair,    // "packets (bytes)"
  InOut,   // "in+out (in / out)"
};

struct DispatcherLine {
  const char* key;
  const char* english;
  const char* russian;
  Form form;
  const char* first;   // counter name in "disp"; its rate is the same name with "_PS" in "disp_ps"
  const char* second;  // the pair's or the in/out line's second counter
};

constexpr DispatcherLine kLines[] = {
    {"received", "Packets (bytes) received", "Получено пакетов (байт)", Form::Pair, "DISP_IN_STAT_CNT",
     "DISP_IN_STAT_TRF"},
    {"sent", "Packets (bytes) sent", "Послано пакетов (байт)", Form::Pair, "DISP_OUT_STAT_CNT", "DISP_OUT_STAT_TRF"},
    {"decapsulated", "Decapsulated packets", "Расшифровано пакетов", Form::Single, "DISP_IN_STAT_DECAP", nullptr},
    {"encapsulated", "Encapsulated packets", "Зашифровано пакетов", Form::Single, "DISP_OUT_STAT_ENCAP", nullptr},
    {"received_unsecure", "Packets received unsecure", "Получено незашифрованных пакетов", Form::Single,
     "DISP_IN_STAT_PASS", nullptr},
    {"sent_unsecure", "Packets sent unsecure", "Послано незашифрованных пакетов", Form::Single, "DISP_OUT_STAT_PASS",
     nullptr},
    {"in_errors", "Incoming errors", "Ошибки во входящих пакетах", Form::Single, "DISP_IN_STAT_ERR", nullptr},
    {"out_errors", "Outgoing errors", "Ошибки в исходящих пакетах", Form::Single, "DISP_OUT_STAT_ERR", nullptr},
    {"in_auth_errors", "Incoming auth errors", "Ошибки аутентификации во входящих пакетах", Form::Single,
     "DISP_IN_STAT_AUTH", nullptr},
    {"in_replay_errors", "Incoming anti-replay errors",
     "Ошибки при подавлении атак воспроизведения во входящих пакетах", Form::Single, "DISP_IN_STAT_REPLY", nullptr},
    {"dropped", "Dropped packets (in/out)", "Отброшено пакетов (входящих/исходящих)", Form::InOut, "DISP_IN_STAT_DROP",
     "DISP_OUT_STAT_DROP"},
    {"dropped_queue_limit", "Dropped packets by queue limit (in/out)",
     "Отброшено пакетов по лимиту на очередь (вх/исх)", Form::InOut, "DISP_IN_STAT_DROP_QUEUE",
     "DISP_OUT_STAT_DROP_QUEUE"},
    {"dropped_sa_queue_limit", "Dropped packets by SA queue limit (in/out)",
     "Отброшено пакетов по лимиту на очередь SA (вх/исх)", Form::InOut, "DISP_IN_STAT_DROP_SA_QUEUE",
     "DISP_OUT_STAT_DROP_SA_QUEUE"},
    {"in_frags_consumed", "Input frags consumed", "Количество использованных входных фрагментов", Form::Single,
     "DISP_IN_STAT_DEFRAG", nullptr},
    {"out_frags_consumed", "Output frags consumed", "Количество использованных выходных фрагментов", Form::Single,
     "DISP_OUT_STAT_DEFRAG", nullptr},
    {"out_frags_created", "Output frags created", "Количество созданных выходных фрагментов", Form::Single,
     "DISP_OUT_STAT_FRAGM", nullptr},
    {"out_frags_created_gso", "Output frags created (GSO)", "Количество созданных выходных фрагментов (GSO)",
     Form::Single, "DISP_OUT_STAT_FRAGM_GSO", nullptr},
    {"decrease_mtu_requests", "Decrease MTU requests", "Количество пакетов - запросов на понижение MTU", Form::Single,
     "DISP_OUT_STAT_SENT", nullptr},
    {"out_reinjected", "Outgoing packets reinjected as input",
     "Количество исходящих пакетов преобразованных во входящие", Form::Single, "DISP_OUT_STAT_REINJECT", nullptr},
};

// The daemon may quote a value: a text of two or more characters that begins with a quote loses both ends.
MonTextRange unquoted(MonTextRange text) {
  if (text.size() >= 2 && (text.front() == '"' || text.front() == '\'')) return text.substr(1, text.size() - 2);
  return text;
}

MonTextRange lookup(MonTextObject& object, const char* name, const char* suffix = "") {
  return unquoted(object.get(std::string(name) + suffix));
}

// "first (second)", or nothing when both are missing.
const char* pairText(MonFormatBuffer& buffer, MonTextRange first, MonTextRange second) {
  if (first.empty() && second.empty()) return "";
  return buffer.formatTextPair(first, second);
}

}  // namespace

bool mon_read_counter(MonTextRange text, uint64_t& value) {
  if (text.empty()) return false;
  for (const char c : text)
    if (c < '0' || c > '9') return false;
  uint64_t read = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), read);
  if (error != std::errc() || end != text.data() + text.size()) return false;
  value = read;
  return true;
}

void mon_print_ipsec_dispatcher(ConsoleXfmtView& view, const MON::DispatcherText_t* current) {
  if (current == nullptr) return;
  // Both members are read before the first line, so a malformed text leaves no half section behind.
  MonTextObject whole(current->text);
  MonTextObject counters = MonTextObject::member(whole.get("disp"));
  MonTextObject rates = MonTextObject::member(whole.get("disp_ps"));
  (void)counters.get("");  // reads every member now; throws on a malformed one
  (void)rates.get("");

  if (view.showEmpty()) view.field("ipsec", "IPsec", "");
  MonFormatBuffer valueText;
  MonFormatBuffer rateText;
  for (const DispatcherLine& line : kLines) {
    const MonTextRange value = lookup(counters, line.first);
    const MonTextRange rate = lookup(rates, line.first, "_PS");
    const char* shownValue = "";
    const char* shownRate = "";
    switch (line.form) {
      case Form::Single:
        shownValue = valueText.formatGroupedText(value);
        shownRate = rateText.formatGroupedText(rate);
        break;
      case Form::Pair:
        shownValue = pairText(valueText, value, lookup(counters, line.second));
        shownRate = pairText(rateText, rate, lookup(rates, line.second, "_PS"));
        break;
      case Form::InOut: {
        uint64_t in = 0;
        uint64_t out = 0;
        // Counters that are not numbers show nothing rather than a made-up sum.
        if (mon_read_counter(value, in) && mon_read_counter(lookup(counters, line.second), out))
          shownValue = valueText.formatSumPair(in, out);
        shownRate = rateText.formatRateSum(rate, lookup(rates, line.second, "_PS"));
        break;
      }
    }
    view.fieldWithRate(line.key, mon_lang_str(line.english, line.russian), shownValue, shownRate);
  }
}
