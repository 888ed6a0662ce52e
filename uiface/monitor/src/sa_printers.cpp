// The SA printers. Each record is described once as a table of lines (level under the header, heading or value,
// key, English and Russian label, value); the list form prints the table with indentation, the keyed form hands
// it to a view.
#include <monitor/sa_printers.h>

#include <monitor/mon_lang.h>

#include <uilogic/console.h>

#include <cstdio>
#include <string>
#include <type_traits>

namespace {

// One entry of a record table. The value is a plain function pointer, so captureless lambdas and
// ordinary functions both fit and the tables can be constexpr. A heading entry has a null key and
// a null value function, so code that goes through a table must test the heading flag before it
// calls value.
template <class Row>
struct Line {
  uint32_t level;  // depth below the record's header
  bool heading;
  const char* key;
  const char* english;
  const char* russian;  // null: the same as the English label
  std::string (*value)(const Row&);
};

// The language is looked up on each call, not when the tables are built, so a switch takes effect
// with the next record printed. Labels such as "PMTU" have no Russian text and stay English.
template <class Row>
const char* label(const Line<Row>& line) {
  return line.russian == nullptr ? line.english : mon_lang_str(line.english, line.russian);
}

// Two blanks per level, ten from level 5 on.
const char* indentOf(uint32_t depth) {
  static constexpr const char* kIndents[] = {"", "  ", "    ", "      ", "        ", "          "};
  // The clamp keeps the index inside the six entries: depth 3 gives six blanks, depth 7 uses entry
  // 5 and gives ten.
  return kIndents[depth < 5 ? depth : 5];
}

// A record walked for a visitor: its header (always), then its headings and value lines in table order.
template <class Row, size_t N>
void walkRecord(MonSaTextVisitor& visitor, const char* title, const std::string& header, const Row& row,
                const Line<Row> (&lines)[N]) {
  // The header goes out at level 0 even when its text is empty; the table entries bring their own
  // levels.
  visitor.heading(0, title, header);
  for (const Line<Row>& line : lines) {
    // This test must come first, because the value pointer of a heading is null.
    if (line.heading)
      visitor.heading(line.level, label(line), std::string());
    else
      visitor.row(line.level, line.key, label(line), line.value(row));
  }
}

// The list form: a heading line always, a value line when the value is not empty; every value through `shown`.
class ListFormVisitor final : public MonSaTextVisitor {
public:
  using Emit = void (*)(void* context, const char* indent, const std::string& title, const std::string& value);
  // The depth is copied, so the caller's variable is neither changed nor needed afterwards. The
  // context must outlive the visitor when the emit function uses it.
  ListFormVisitor(uint32_t depth, std::string (*shown)(std::string_view), Emit emit, void* context)
      : depth_(depth), shown_(shown), emit_(emit), context_(context) {}
  // The title is converted as well as the value, since it can come from the record itself, as the
  // IKE SA type does.
  void heading(uint32_t level, const char* title, const std::string& value) override {
    emit_(context_, indentOf(depth_ + level), shown_(title), shown_(value));
  }
  // The key has no place in the list form and is dropped. The title is one of the fixed table
  // labels and is passed on unconverted. Emptiness is tested on the raw value, before conversion.
  void row(uint32_t level, const char*, const char* title, const std::string& value) override {
    if (!value.empty()) emit_(context_, indentOf(depth_ + level), title, shown_(value));
  }

private:
  // Added to the level of each line: depth 1 and level 2 make 3, which is six blanks.
  uint32_t depth_;
  // Either mon_console_text for console output or unchanged for text collected in a string.
  std::string (*shown_)(std::string_view);
  Emit emit_;
  // The target string for emitToText; emitToConsole ignores it and gets null.
  void* context_;
};

// Stands in for mon_console_text where the text does not go to the console, so that both outputs
// share one visitor.
std::string unchanged(std::string_view value) { return std::string(value); }

// Title and value are passed as arguments with explicit lengths, never as the format, so a percent
// sign in a rule name or an ID is printed as it is.
void emitToConsole(void*, const char* indent, const std::string& title, const std::string& value) {
  cli_printf("%s%.*s:\t%.*s\n", indent, static_cast<int>(title.size()), title.data(), static_cast<int>(value.size()),
             value.data());
}

// Appends without clearing, so several records can be collected in one string. The context must
// point to a std::string. The line layout matches emitToConsole and the two should be changed
// together.
void emitToText(void* context, const char* indent, const std::string& title, const std::string& value) {
  std::string& out = *static_cast<std::string*>(context);
  out += indent;
  out += title;
  out += ":\t";
  out += value;
  out += '\n';
}

// A record in the keyed form: its header without a key when it has a value, every value line with its key, the
// headings only when the view shows empty fields.
template <class Row, size_t N>
void printKeyedRecord(ConsoleXfmtView& view, const char* title, const std::string& header, const Row& row,
                      const Line<Row> (&lines)[N]) {
  // The level of the entries is not used in this form; the output is a flat sequence of fields.
  if (!header.empty() || view.showEmpty()) view.field(nullptr, title, header);
  for (const Line<Row>& line : lines) {
    if (line.heading) {
      // A heading has neither key nor value, so with empty fields hidden there would be nothing to
      // show for it.
      if (view.showEmpty()) view.field(nullptr, label(line), std::string_view());
      continue;
    }
    // Empty values are handed over too, unlike in ListFormVisitor::row; leaving them out is up to
    // the view.
    view.field(line.key, label(line), line.value(row));
  }
}

// The lambda names Row, so the macro works only where a type of that name is in scope. That is why
// each table below is a template whose Row parameter defaults to its record type.
#define MON_TEXT(member) [](const Row& r) { return std::string(r.member); }
// A zero counter becomes "0", not an empty string, so the list form prints it as well.
#define MON_COUNTER(block, member) [](const Row& r) { return std::to_string(r.block.member); }

// ---- IKE SA ----

template <class Row = CmdLineIkeSaData>
constexpr Line<Row> kIkeLines[] = {
    {1, false, "state", "IKE SA State", "Состояние IKE SA", MON_TEXT(state)},
    {1, false, "rule_name", "Rule name", "Правило", MON_TEXT(rule_name)},
    {1, false, "spi", "IKE SPI", nullptr, MON_TEXT(spi)},
    {1, false, "eapid_remote", "Remote EAP ID", "EAP ID партнера", MON_TEXT(eapid_remote)},
    {1, false, "ikeid_remote", "Remote IKE ID", "IKE ID партнера", MON_TEXT(ikeid_remote)},
    {1, false, "eapid_local", "Local EAP ID", "EAP ID собственный", MON_TEXT(eapid_local)},
    {1, false, "ikeid_local", "Local IKE ID", "IKE ID собственный", MON_TEXT(ikeid_local)},
    {1, false, "ppk_id", "PPK ID", nullptr, MON_TEXT(ppk_id)},
    {1, false, "peer_type", "Peer", "Партнер", MON_TEXT(peer_type)},
    {1, false, "features", "Supported Features", "Поддерживаемые опции", MON_TEXT(features)},
    {0, true, nullptr, "Net", "Сетевые", nullptr},
    {1, false, "peer_ip_port", "Peer  IP:Port", "Адрес:порт  партнера", MON_TEXT(peer_ip_port)},
    {1, false, "local_ip_port", "Local IP:Port", "Адрес:порт локальный", MON_TEXT(local_ip_port)},
    {1, false, "redirect_ip", "Redirected from IP", "Перенаправлен с адреса", MON_TEXT(redirect_ip_str)},
    {1, false, "nat_traversal", "NAT-T", nullptr, MON_TEXT(nat_traversal)},
    {1, false, "nat_detected", "NAT detected", "NAT обнаружен", MON_TEXT(nat_detected)},
    {0, true, nullptr, "Vuzaro", "Крипто", nullptr},
    {1, false, "peer_auth_method", "Peer Auth method", "Метод аутентификации партнера", MON_TEXT(peer_auth_method)},
    {1, false, "auth_method", "Auth method", "Метод аутентификации", MON_TEXT(auth_method)},
    {1, false, "algcipher", "Encryption", "Алгоритм шифрования", MON_TEXT(algcipher)},
    {1, false, "alghash", "Hash", "Хэш-функция", MON_TEXT(alghash)},
    {1, false, "dhgroup", "Key Exchange", "Алгоритм ключевого обмена", MON_TEXT(dhgroup)},
    {1, false, "algprf", "PRF", nullptr, MON_TEXT(algprf)},
    {1, false, "algintegrity", "Integrity", "Алгоритм контроля целостности", MON_TEXT(algintegrity)},
    {0, true, nullptr, "Statistics", "Статистика", nullptr},
    {1, false, "bytesSentRecv", "Bytes sent/received", "Байт послано/получено", MON_TEXT(bytesSentRecv)},
    {1, false, "bytesEncrDecr", "Bytes encrypted/decrypted", "Байт зашифровано/расшифровано", MON_TEXT(bytesEncrDecr)},
    {1, false, "msgsSentRecv", "Messages sent/received", "Сообщений послано/получено", MON_TEXT(msgsSentRecv)},
    {1, false, "msgfragsSentRecv", "Messages fragments sent/received", "Фрагментов послано/получено",
     MON_TEXT(msgfragsSentRecv)},
    {1, false, "msgsRetrans", "Messages retransmitted", "Повторно послано сообщений", MON_TEXT(msgsRetrans)},
    {1, false, "msgsRecvOld", "Old messages received", "Получено старых сообщений", MON_TEXT(msgsRecvOld)},
    {1, false, "msgsRecvInvalid", "Invalid messages received", "Получено ошибочных сообщений",
     MON_TEXT(msgsRecvInvalid)},
    {1, false, "exchsInitResp", "Exchanges initiated/responded", "Обменов начато/отвечено", MON_TEXT(exchsInitResp)},
    {1, false, "exchsInitRespFailed", "Failed exchanges initiated/responded", "Неудавшихся обменов начато/отвечено",
     MON_TEXT(exchsInitRespFailed)},
    {1, false, "ipsecsInitResp", "Exchanges to create IPsec SA initiated/responded",
     "Обменов, создающих IPsec SA начато/отвечено", MON_TEXT(ipsecsInitResp)},
    {1, false, "addrUpdated", "Peer address updates", "Обновлений адреса партнера", MON_TEXT(addrUpdated)},
    {0, true, nullptr, "Other", "Прочее", nullptr},
    {1, false, "created", "Created", "Время создания", MON_TEXT(created)},
    {1, false, "lifetime", "Life time (sec.)", "Время жизни (сек.)", MON_TEXT(lifetime)},
    {1, false, "exptraffic", "Expire traffic (kB)", "Ограничение по трафику (Кбайт)", MON_TEXT(exptraffic)},
    {1, false, "expchildren", "Expire children", nullptr, MON_TEXT(expchildren)},
    {1, false, "log_level", "Log level", "Уровень лога", MON_TEXT(log_level_str)},
};

// ---- IPsec SA bundle ----

template <class Row = CmdLineIPsecSaData>
constexpr Line<Row> kBundleLines[] = {
    {1, false, "idstr", "ID", nullptr, MON_TEXT(idstr)},
    {1, false, "filter_rule", "Rule", "Правило", mon_bundle_rule_text},
    {1, false, "selector", "Selector", "Селектор", mon_bundle_selector_text},
    {1, false, "peer_ip_port", "Peer  IP:Port", "Адрес:порт  партнера", mon_bundle_peer_text},
    {1, false, "local_ip_port", "Local IP:Port", "Адрес:порт локальный", mon_bundle_local_text},
    {1, false, "ike_cfg_client_str", "IKE-CFG address (client)", "IKE-CFG адрес (клиент)", mon_bundle_ike_cfg_text},
    {1, false, "df_bit", "DF bit", "DF бит", MON_TEXT(df_bit)},
    {1, false, "tos", "TOS", nullptr, MON_TEXT(tos)},
    {1, false, "dhgroup", "Key Exchange", "Алгоритм ключевого обмена", MON_TEXT(dhgroup)},
    {1, false, "ike_saref_str", "IKE SA reference", "Ссылка на IKE SA", MON_TEXT(ike_saref_str)},
    {1, false, "ike_id_remote", "IKE SA Remote ID", "IKE SA ID партнера", MON_TEXT(ike_id_remote)},
};

// ---- AH, ESP and IPcomp records ----

template <class Row>
std::string childPmtu(const Row& r) {
  // The table needs a function that takes exactly Row, and a pointer to mon_pmtu_text, which takes
  // the common child type, would not convert. The wrapper lets the argument convert at the call
  // instead.
  return mon_pmtu_text(r);
}
template <class Row>
std::string childSpis(const Row& r) {
  // Wrapped for the same reason as childPmtu.
  return mon_spi_pair_text(r);
}
// Here the wrapper also picks the overload by Row. Overloads exist for AH and ESP, so only those
// two tables may use it.
template <class Row>
std::string childReplay(const Row& r) {
  return mon_replay_text(r);
}

// The lines before the statistics that the three records share, and those after.
#define MON_CHILD_HEAD(spiLabel, rekeyLabel)                               \
  {1, false, "spi_in_out", spiLabel, nullptr, childSpis<Row>},             \
      {1, false, "rekey_spi", rekeyLabel, nullptr, MON_TEXT(rekey_spi)}, { \
    1, false, "proto", "Rule", "Правило", MON_TEXT(proto)                  \
  }
// These lines have level 2 and belong under the level 1 "Statistics" heading, so the macro has to
// follow that section's own lines. The first five counters come from the inbound statistics, the
// last from the outbound ones. The final entry has no comma; the place of use adds it.
#define MON_CHILD_ERRORS                                                                      \
  {2,                                                                                         \
   false,                                                                                     \
   "pkts_decap_ce",                                                                           \
   "Decrypt errors (packets)",                                                                \
   "Ошибки дешифрации (пакетов)",                                                             \
   MON_COUNTER(in_stats, pkts_decap_ce)},                                                     \
      {2,                                                                                     \
       false,                                                                                 \
       "pkts_decap_ae",                                                                       \
       "Auth errors (packets)",                                                               \
       "Ошибки аутентификации (пакетов)",                                                     \
       MON_COUNTER(in_stats, pkts_decap_ae)},                                                 \
      {2,                                                                                     \
       false,                                                                                 \
       "pkts_decap_re",                                                                       \
       "Reply errors (packets)",                                                              \
       "Ошибки атак воспроизведения (пакетов)",                                               \
       MON_COUNTER(in_stats, pkts_decap_re)},                                                 \
      {2,                                                                                     \
       false,                                                                                 \
       "pkts_decap_tl",                                                                       \
       "Traffic limit errors (packets)",                                                      \
       "Ошибки ограничения трафика (пакетов)",                                                \
       MON_COUNTER(in_stats, pkts_decap_tl)},                                                 \
      {2,                                                                                     \
       false,                                                                                 \
       "pkts_decap_oe",                                                                       \
       "Other decap errors (packets)",                                                        \
       "Прочие ошибки декапсуляции (пакетов)",                                                \
       MON_COUNTER(in_stats, pkts_decap_oe)},                                                 \
  {                                                                                           \
    2, false, "pkts_encap_ce", "Encrypt/Other errors (packets)", "Ошибки шифрации (пакетов)", \
        MON_COUNTER(out_stats, pkts_encap_ce)                                                 \
  }
// Brings its own level 1 heading, so it must close a table: a level 2 line placed after it would
// appear under "Other".
#define MON_CHILD_TAIL                                                                                                 \
  {1, true, nullptr, "Other", "Прочее", nullptr},                                                                      \
      {2, false, "created", "Created", "Время создания", MON_TEXT(created)},                                           \
      {2, false, "lifetime", "Life time (sec.)", "Время жизни (сек.)", MON_TEXT(lifetime)},                            \
      {2, false, "expire_traffic", "Expire traffic (kB)", "Ограничение по трафику (Кбайт)", MON_TEXT(expire_traffic)}, \
  {                                                                                                                    \
    2, false, "log_level", "Log level", "Уровень лога", MON_TEXT(log_level_str)                                        \
  }

// In the child tables the section headings stand at level 1 and their lines at level 2, one deeper
// than in the IKE table, where headings share level 0 with the header. The order of entries is the
// order of output in both the list and the keyed form.
template <class Row = CmdLineAhSaData>
constexpr Line<Row> kAhLines[] = {
    MON_CHILD_HEAD("SPI in/out", "Rekey SPI in"),
    {1, false, "auth", "Authentication", "Аутентификация", MON_TEXT(auth)},
    {1, false, "replay_service", "Anti Replay Service", "Подавление атак воспроизведения", childReplay<Row>},
    {1, false, "pmtu", "PMTU", nullptr, childPmtu<Row>},
    {1, false, "status", "Status", "Состояние", MON_TEXT(status)},
    {1, true, nullptr, "Statistics", "Статистика", nullptr},
    {2, false, "pkts_encap_decap", "Packets(bytes) encapsulated / decapsulated",
     "Инкапсулировано / Декапсулировано пакетов(байт)", MON_TEXT(pkts_encap_decap)},
    MON_CHILD_ERRORS,
    MON_CHILD_TAIL,
};

// Differs from the AH table by the transform and the encapsulation line. When udp_enc is empty the
// list form leaves its line out, while the keyed form still passes it to the view.
template <class Row = CmdLineEspSaData>
constexpr Line<Row> kEspLines[] = {
    MON_CHILD_HEAD("SPI in/out", "Rekey SPI in"),
    {1, false, "transform", "Transform", "Преобразование", MON_TEXT(transform)},
    {1, false, "auth", "Authentication", "Аутентификация", MON_TEXT(auth)},
    {1, false, "udp_enc", "ESP encapsulation", nullptr, MON_TEXT(udp_enc)},
    {1, false, "replay_service", "Anti Replay Service", "Подавление атак воспроизведения", childReplay<Row>},
    {1, false, "pmtu", "PMTU", nullptr, childPmtu<Row>},
    {1, false, "status", "Status", "Состояние", MON_TEXT(status)},
    {1, true, nullptr, "Statistics", "Статистика", nullptr},
    {2, false, "pkts_encap_decap", "Packets(bytes) encapsulated / decapsulated",
     "Инкапсулировано / Декапсулировано пакетов(байт)", MON_TEXT(pkts_encap_decap)},
    MON_CHILD_ERRORS,
    MON_CHILD_TAIL,
};

// Only the labels say CPI; the keys and members are the SPI ones shared with AH and ESP. The
// packet line has the key packs_encap_decap here and pkts_encap_decap in the other two tables,
// though all three read the same member, so a reader of the keyed form must look for both.
template <class Row = CmdLineIPcompSaData>
constexpr Line<Row> kIpcompLines[] = {
    MON_CHILD_HEAD("CPI in/out", "Rekey CPI in"),
    {1, false, "compression", "Transform", "Преобразование", MON_TEXT(compression)},
    {1, false, "pmtu", "PMTU", nullptr, childPmtu<Row>},
    {1, false, "status", "Status", "Состояние", MON_TEXT(status)},
    {1, true, nullptr, "Statistics", "Статистика", nullptr},
    {2, false, "packs_encap_decap", "Packets(bytes) encapsulated / decapsulated",
     "Инкапсулировано / Декапсулировано пакетов(байт)", MON_TEXT(pkts_encap_decap)},
    {2, false, "packs_pcp_comp", "Packets successfully compressed ", "Пакетов сжато", MON_TEXT(packs_pcp_comp)},
    {2, false, "bytes_pcp_comp", "Bytes before/after compression", "Байт перед/после сжатия", MON_TEXT(bytes_pcp_comp)},
    {2, false, "bytes_pcp_decomp", "Bytes before/after decompression", "Байт перед/после декомпрессии",
     MON_TEXT(bytes_pcp_decomp)},
    {2, false, "comp_ratio_in", "Compression ratio in", "Степень сжатия на входе", MON_TEXT(comp_ratio_in)},
    {2, false, "comp_ratio_out", "Compression ratio out", "Степень сжатия на выходе", MON_TEXT(comp_ratio_out)},
    MON_CHILD_TAIL,
};

#undef MON_CHILD_HEAD
#undef MON_CHILD_ERRORS
#undef MON_CHILD_TAIL
#undef MON_COUNTER
#undef MON_TEXT

// Two flag bits select the text: bit 28 alone gives "On", bit 29 alone gives "On (ESN)", and
// neither gives a bare "Off" with no window. With bit 29 alone and a window of 64 the result is
// "On (ESN), window size: 64". The template needs only sa_flags and replay_window, so it serves
// both record types.
template <class Child>
std::string replayText(const Child& child) {
  const bool plain = (child.sa_flags & (1u << 28)) != 0;
  const bool esn = (child.sa_flags & (1u << 29)) != 0;
  std::string text;
  if (esn && !plain)
    text = mon_lang_str("On (ESN)", "Включено (ESN)");
  else if (plain && !esn)
    text = mon_lang_str("On", "Включено");
  else
    text = mon_lang_str("Off", "Нет");
  if (plain || esn) {
    text += mon_lang_str(", window size: ", ", размер окна: ");
    text += std::to_string(child.replay_window);
  }
  return text;
}

// An empty value adds no tab either, so the values after it move one column to the left. Each
// value kept is followed by a tab, the last one included.
void appendUnlessEmpty(std::string& line, const std::string& value) {
  if (value.empty()) return;
  line += mon_console_text(value);
  line += '\t';
}

// Adds no line break; the output ends with the tab after the last value.
void printOneLine(const std::string& line) { cli_printf("%.*s", static_cast<int>(line.size()), line.data()); }

}  // namespace

// ---- value texts ----

std::string mon_child_header_text(const CmdLineSaChildData& child) {
  // A proto_id of 7 gives "(#7)". The text is never empty, so the keyed form prints the header of
  // every child record.
  return "(#" + std::to_string(child.proto_id) + ")";
}

// The separator is there even when both sides are empty, so the list form always prints this line.
std::string mon_spi_pair_text(const CmdLineSaChildData& child) { return child.spi_in + " / " + child.spi_out; }

// A path MTU of 0 gives an empty text instead of "0", which makes the list form drop the line.
std::string mon_pmtu_text(const CmdLineSaChildData& child) {
  return child.out_stats.pmtu == 0 ? std::string() : std::to_string(child.out_stats.pmtu);
}

std::string mon_replay_text(const CmdLineAhSaData& ah) { return replayText(ah); }
std::string mon_replay_text(const CmdLineEspSaData& esp) { return replayText(esp); }

// Names the protocols present, then mode and role. With AH and ESP, mode "Tunnel", role
// "Initiator" and bit 0x2000 set, the parts grow to "AH + ESP + ", lose the last separator and end
// as "AH + ESP(Tunnel) Initiator / TFC on".
std::string mon_bundle_transform_text(const CmdLineIPsecSaData& bundle) {
  std::string text;
  if (bundle.ah) text += "AH + ";
  if (bundle.esp) text += "ESP + ";
  if (bundle.ipcomp) text += "IPcomp + ";
  // Cuts the three characters of the last " + ". Without the check a bundle with no child records
  // would make the unsigned size wrap and resize would throw.
  if (!text.empty()) text.resize(text.size() - 3);
  text += "(" + bundle.mode_str + ") " + bundle.role_str;
  if ((bundle.endpoints.encap_flags & 0x2000u) != 0) text += " / TFC on";
  return text;
}

// Never empty, as the arrow remains when both names are missing. The same holds for the dashes in
// the selector text.
std::string mon_bundle_rule_text(const CmdLineIPsecSaData& bundle) { return bundle.filter + "->" + bundle.rule; }

std::string mon_bundle_selector_text(const CmdLineIPsecSaData& bundle) {
  return bundle.local_id + " -- " + bundle.peer_id;
}

std::string mon_bundle_peer_text(const CmdLineIPsecSaData& bundle) {
  std::string text = bundle.peer_ip_str;
  // The separator belongs to the port, so an address without a port stands alone.
  if (!bundle.peer_port_str.empty()) text += " : " + bundle.peer_port_str;
  return text;
}

std::string mon_bundle_local_text(const CmdLineIPsecSaData& bundle) {
  // The numeric address decides, whatever local_ip_str holds. The peer text has no such case.
  if (bundle.endpoints.local_ip == 0) return "?";
  std::string text = bundle.local_ip_str;
  if (!bundle.local_port_str.empty()) text += " : " + bundle.local_port_str;
  return text;
}

// Zero counts as no address and gives an empty text, so the list form omits the line.
std::string mon_bundle_ike_cfg_text(const CmdLineIPsecSaData& bundle) {
  if (bundle.ike_cfg_client == 0) return std::string();
  const uint32_t a = bundle.ike_cfg_client;
  char text[16];
  // The highest byte comes first: 0x0A000001 starts with 10. Each part is at most 255, so the
  // result fits the 16 bytes with its terminator.
  std::snprintf(text, sizeof text, "%u.%u.%u.%u", a >> 24, (a >> 16) & 0xFFu, (a >> 8) & 0xFFu, a & 0xFFu);
  return text;
}

// ---- walks and list form ----

void mon_walk_ike_sa(MonSaTextVisitor& visitor, const CmdLineIkeSaData& ike) {
  // The title is taken from the record and the pointer is valid only as long as the record is
  // unchanged, so a visitor that keeps it must copy the text.
  walkRecord(visitor, ike.type.c_str(), ike.role_mode_str, ike, kIkeLines<>);
}

void mon_walk_ah(MonSaTextVisitor& visitor, const CmdLineAhSaData& ah) {
  walkRecord(visitor, "AH", mon_child_header_text(ah), ah, kAhLines<>);
}

void mon_walk_esp(MonSaTextVisitor& visitor, const CmdLineEspSaData& esp) {
  walkRecord(visitor, "ESP", mon_child_header_text(esp), esp, kEspLines<>);
}

void mon_walk_ipcomp(MonSaTextVisitor& visitor, const CmdLineIPcompSaData& ipcomp) {
  walkRecord(visitor, "IPcomp", mon_child_header_text(ipcomp), ipcomp, kIpcompLines<>);
}

// Each child walk starts again at level 0, so the AH, ESP and IPcomp headers stand at the same
// indentation as the bundle header, not below it. The order matches the one in
// mon_bundle_transform_text, and a missing child is skipped.
void mon_walk_bundle(MonSaTextVisitor& visitor, const CmdLineIPsecSaData& bundle, bool withChildren) {
  walkRecord(visitor, "IPsec bundle", mon_bundle_transform_text(bundle), bundle, kBundleLines<>);
  if (!withChildren) return;
  if (bundle.ah) mon_walk_ah(visitor, *bundle.ah);
  if (bundle.esp) mon_walk_esp(visitor, *bundle.esp);
  if (bundle.ipcomp) mon_walk_ipcomp(visitor, *bundle.ipcomp);
}

// Appends to out, with the values as they are stored, not converted for the console.
void mon_ike_sa_list_text(std::string& out, uint32_t depth, const CmdLineIkeSaData& ike) {
  ListFormVisitor visitor(depth, unchanged, emitToText, &out);
  mon_walk_ike_sa(visitor, ike);
}

void mon_bundle_list_text(std::string& out, uint32_t depth, const CmdLineIPsecSaData& bundle) {
  ListFormVisitor visitor(depth, unchanged, emitToText, &out);
  mon_walk_bundle(visitor, bundle, true);
}

// The depth is taken by reference but only read, so it has the same value after the call. All
// values pass through mon_console_text.
void mon_print_ike_sa_list(uint32_t& depth, const CmdLineIkeSaData& ike) {
  ListFormVisitor visitor(depth, mon_console_text, emitToConsole, nullptr);
  mon_walk_ike_sa(visitor, ike);
}

void mon_print_ah_list(uint32_t& depth, const CmdLineAhSaData& ah) {
  ListFormVisitor visitor(depth, mon_console_text, emitToConsole, nullptr);
  mon_walk_ah(visitor, ah);
}

void mon_print_esp_list(uint32_t& depth, const CmdLineEspSaData& esp) {
  ListFormVisitor visitor(depth, mon_console_text, emitToConsole, nullptr);
  mon_walk_esp(visitor, esp);
}

void mon_print_ipcomp_list(uint32_t& depth, const CmdLineIPcompSaData& ipcomp) {
  ListFormVisitor visitor(depth, mon_console_text, emitToConsole, nullptr);
  mon_walk_ipcomp(visitor, ipcomp);
}

// The child records are always included; a caller that wants the bundle alone has to use
// mon_walk_bundle.
void mon_print_bundle_list(uint32_t& depth, const CmdLineIPsecSaData& bundle) {
  ListFormVisitor visitor(depth, mon_console_text, emitToConsole, nullptr);
  mon_walk_bundle(visitor, bundle, true);
}

// ---- keyed form ----

void mon_print_ike_sa_fields(ConsoleXfmtView& view, const CmdLineIkeSaData& ike) {
  printKeyedRecord(view, ike.type.c_str(), ike.role_mode_str, ike, kIkeLines<>);
}

void mon_print_ah_fields(ConsoleXfmtView& view, const CmdLineAhSaData& ah) {
  printKeyedRecord(view, "AH", mon_child_header_text(ah), ah, kAhLines<>);
}

void mon_print_esp_fields(ConsoleXfmtView& view, const CmdLineEspSaData& esp) {
  printKeyedRecord(view, "ESP", mon_child_header_text(esp), esp, kEspLines<>);
}

void mon_print_ipcomp_fields(ConsoleXfmtView& view, const CmdLineIPcompSaData& ipcomp) {
  printKeyedRecord(view, "IPcomp", mon_child_header_text(ipcomp), ipcomp, kIpcompLines<>);
}

// The children are written into the same item as the bundle, with no nesting. Keys such as
// "spi_in_out" or "created" therefore repeat when a bundle has several children, and the header
// field without a key marks where each record begins.
void mon_print_bundle_fields(ConsoleXfmtView& view, const CmdLineIPsecSaData& bundle) {
  printKeyedRecord(view, "IPsec bundle", mon_bundle_transform_text(bundle), bundle, kBundleLines<>);
  if (bundle.ah) mon_print_ah_fields(view, *bundle.ah);
  if (bundle.esp) mon_print_esp_fields(view, *bundle.esp);
  if (bundle.ipcomp) mon_print_ipcomp_fields(view, *bundle.ipcomp);
}

// Gives headings for three columns only; the SPI that mon_print_ike_sa_line puts first has none
// here. The numbers passed to the view have no effect on that line, which is separated by tabs.
void mon_print_ike_sa_columns(ConsoleXfmtView& view) {
  view.cell(mon_lang_str("Peer IP", "Адрес партнера"), 16);
  view.cell(mon_lang_str("Remote ID", "ID партнера"), 36);
  view.cell(mon_lang_str("Auth method", "Метод аутентификации"), 28);
}

void mon_print_bundle_columns(ConsoleXfmtView& view) {
  view.cell(mon_lang_str("Peer  IP:Port", "Адрес:порт  партнера"), 16);
  view.cell(mon_lang_str("Selector", "Селектор"), 32);
  view.cell(mon_lang_str("Rule", "Правило"), 32);
}

void mon_print_ike_sa_line(const CmdLineIkeSaData& ike) {
  std::string line;
  // Pointers are listed so that the four strings are not copied.
  for (const std::string* value : {&ike.spi, &ike.peer_ip_str, &ike.id_remote, &ike.auth_summary})
    appendUnlessEmpty(line, *value);
  printOneLine(line);
}

void mon_print_bundle_line(const CmdLineIPsecSaData& bundle) {
  std::string line;
  // Three of these texts are computed, so the list holds strings, not pointers; it lives until the
  // loop ends. Only idstr can be empty here, because the other texts contain fixed separators or
  // brackets.
  for (const std::string& value : {bundle.idstr, mon_bundle_transform_text(bundle), mon_bundle_selector_text(bundle),
                                   mon_bundle_rule_text(bundle)})
    appendUnlessEmpty(line, value);
  printOneLine(line);
}

void mon_print_ike_tree_fields(ConsoleXfmtView& view, const std::vector<IkeSaNode*>& nodes, bool onlyWithChildren) {
  for (const IkeSaNode* node : nodes) {
    // Null nodes are tolerated here, but the row of a node and the entries of its bundle list are
    // dereferenced unchecked and must be valid.
    if (node == nullptr || !node->row->visible) continue;
    bool counting = false;
    for (const IpsecSaNode* bundle : node->bundles) counting = counting || mon_bundle_counts(*bundle);
    // Decided before beginItem, so a skipped SA leaves no opened item behind in the view.
    if (onlyWithChildren && !counting) continue;
    view.beginItem();
    mon_print_ike_sa_fields(view, *node->row);
    // The key names the list that follows and is the same in both languages. When no bundle
    // counts, the list is still opened and closed, so the item has an empty list.
    view.key("IPsec states");
    view.beginList();
    for (const IpsecSaNode* bundle : node->bundles) {
      // The same test as in the count above, so an SA kept by onlyWithChildren has at least one
      // bundle listed.
      if (!mon_bundle_counts(*bundle)) continue;
      view.beginItem();
      mon_print_bundle_fields(view, *bundle->row);
      view.endItem();
    }
    // The list lies inside the SA's item and has to be closed before it.
    view.endList();
    view.endItem();
  }
}
