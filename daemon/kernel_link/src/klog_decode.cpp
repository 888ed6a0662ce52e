// The engine's log records: the one event-log message each gives, from the fields its shared row reads.
#include <kernel_link/klog.h>
#include <logsink/catalogue.h>
#include <logsink/message.h>
#include <logsink/network_limit.h>
#include <wire/bytes.h>
#include <wire/hex.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace kernel_link {

namespace {

// The arguments a method's message takes from its record's fields.
enum class Shape {
  packet,                    // the packet
  packet_value,              // the packet and the first value
  packet_spi,                // the packet and the SPI looked for
  filter,                    // the packet, the filter's name and number
  filter_value,              // ... and the first value
  action,                    // the message of the filter's action code
  procedure_action,          // ... with the procedure's name for the procedure actions
  apply,                     // the packet, the value as an SPI, the filter's name and number
  procedure_apply,           // ... with the procedure's name
  sa,                        // the packet, the SA's SPI and name
  sa_value,                  // ... and the first value
  procedure_message,         // a firewall procedure's message
  symmetric_dynamic_filter,  // a dynamic filter with one selector
  dynamic_filter,            // a dynamic filter with two
  sa_count,                  // the packet, the SA and its byte count
  soft_traffic,              // the SA and its byte count, no packet
  soft_sequence,             // the SA only
  translated,                // the SA, the expected address and the packet's
  unexpected_address,        // the SA and the expected address
  replay,                    // the SA and the two sequence numbers in the count
  encapsulation,             // the SA's and the packet's encapsulation kinds
  outer_tunnel,              // the outer addresses and the error code
  new_mtu,                   // the SA's new MTU and its addresses
  sa_fragments,              // fragments of an SA's packet
  filter_fragments,          // fragments of a filter's packet
  refused
};

// How a method's record becomes its message (the fields come from the method's row) and the message's id.
struct Row {
  Shape shape;
  uint16_t id;
};

// Messages whose text has no empty argument before the verb.
bool has_lead(uint16_t id) { return !(id == 354 || id == 347 || id == 348 || id == 349 || id == 330); }

// By method number.
constexpr Row kInRows[] = {
    {Shape::packet_value, 259},
    {Shape::packet, 260},
    {Shape::packet, 355},
    {Shape::packet, 261},
    {Shape::packet, 262},
    {Shape::packet, 263},
    {Shape::packet, 264},
    {Shape::packet, 269},
    {Shape::packet, 271},
    {Shape::packet_value, 272},
    {Shape::filter, 273},
    {Shape::filter, 274},
    {Shape::procedure_action, 0},
    {Shape::procedure_apply, 280},
    {Shape::procedure_message, 281},
    {Shape::procedure_message, 282},
    {Shape::procedure_message, 283},
    {Shape::symmetric_dynamic_filter, 284},
    {Shape::dynamic_filter, 284},
    {Shape::dynamic_filter, 286},
    {Shape::refused, 0},
    {Shape::dynamic_filter, 287},
    {Shape::dynamic_filter, 288},
    {Shape::action, 0},
    {Shape::apply, 295},
    {Shape::packet_spi, 314},
    {Shape::sa, 316},
    {Shape::replay, 318},
    {Shape::sa_value, 319},
    {Shape::sa, 323},
    {Shape::sa, 322},
    {Shape::sa, 324},
    {Shape::sa, 325},
    {Shape::sa, 326},
    {Shape::outer_tunnel, 334},
    {Shape::packet, 354},
    {Shape::encapsulation, 327},
    {Shape::sa, 328},
    {Shape::sa, 329},
    {Shape::sa, 332},
    {Shape::sa, 331},
    {Shape::sa, 333},
    {Shape::sa_count, 345},
    {Shape::soft_traffic, 347},
    {Shape::translated, 312},
    {Shape::unexpected_address, 268},
    {Shape::sa, 317},
};

constexpr Row kOutRows[] = {
    {Shape::packet_value, 259},
    {Shape::packet, 260},
    {Shape::packet, 261},
    {Shape::packet, 262},
    {Shape::packet, 263},
    {Shape::packet, 264},
    {Shape::action, 0},
    {Shape::apply, 296},
    {Shape::apply, 297},
    {Shape::sa, 338},
    {Shape::sa, 337},
    {Shape::sa, 321},
    {Shape::sa_value, 320},
    {Shape::sa, 339},
    {Shape::sa_value, 340},
    {Shape::sa_value, 341},
    {Shape::sa_value, 342},
    {Shape::sa_value, 343},
    {Shape::packet, 354},
    {Shape::sa_count, 346},
    {Shape::soft_traffic, 348},
    {Shape::soft_sequence, 349},
    {Shape::translated, 313},
    {Shape::filter, 335},
    {Shape::filter, 336},
    {Shape::procedure_action, 0},
    {Shape::procedure_message, 281},
    {Shape::procedure_message, 282},
    {Shape::procedure_message, 283},
    {Shape::symmetric_dynamic_filter, 284},
    {Shape::dynamic_filter, 284},
    {Shape::dynamic_filter, 286},
    {Shape::filter_value, 350},
    {Shape::filter_value, 351},
    {Shape::filter_value, 352},
    {Shape::refused, 0},
    {Shape::packet, 278},
    {Shape::filter_fragments, 353},
    {Shape::dynamic_filter, 287},
    {Shape::dynamic_filter, 288},
    {Shape::new_mtu, 330},
    {Shape::sa_fragments, 344},
};
static_assert(std::size(kInRows) == std::size(sievedrv::kDispInLogRecords));
static_assert(std::size(kOutRows) == std::size(sievedrv::kDispOutLogRecords));

// Message by action code 0-17; 18 depends on the direction.
const uint16_t kActionIds[] = {293, 294, 311, 275, 276, 277, 279, 298, 299,
                               300, 301, 302, 304, 303, 305, 306, 307, 310};

using sievedrv::LogField;

std::string addr_text(std::span<const uint8_t> p) {
  if (p.size() < 4) return {};
  char b[16];
  std::snprintf(b, sizeof(b), "%u.%u.%u.%u", p[0], p[1], p[2], p[3]);
  return b;
}

// The rule's or SA's reference as hex in the order of its bytes; empty when it is zero (unless `always`) or the
// record has none.
std::string context_text(std::span<const uint8_t> ref, bool always) {
  const bool zero = std::all_of(ref.begin(), ref.end(), [](uint8_t b) { return b == 0; });
  return zero && !always ? std::string() : wire::to_hex(ref, wire::HexCase::Upper);
}
std::string context_text(const KlogFields& f) {
  const auto ref = f.get(LogField::ref);
  return context_text(ref.empty() ? f.get(LogField::sa) : ref, false);
}

std::string suffix(uint32_t filter, uint8_t flags) {
  if (!(flags & 1)) return {};
  char b[16];
  std::snprintf(b, sizeof(b), "(#%x)", filter);
  return b;
}
// The filter's number and the low byte of its flags.
std::string filter_suffix(const KlogFields& f) {
  return suffix(uint32_t(f.number(LogField::filter)), uint8_t(f.number(LogField::filter_flags)));
}

const char* natt_kind_name(uint16_t k) {
  switch (k) {
    case 0:
      return "NONE";
    case 4:
      return "TCP";
    case 8:
      return "NATT";
    case 16:
      return "HUTTUNEN";
    default:
      return "UNKNOWN";
  }
}

uint32_t be32_of(std::span<const uint8_t> b) { return b.size() == 4 ? wire::load_be32(b.data()) : 0; }

KlogArg S(std::string s) { return {KlogArg::text, std::move(s), 0}; }
KlogArg N(uint32_t v) { return {KlogArg::u32, {}, v}; }
KlogArg Q(uint64_t v) { return {KlogArg::u64, {}, v}; }

constexpr size_t kSelectorTextMax = 335;

std::optional<KlogEvent> decode_shaped(const Row& row, const sievedrv::LogRecord& record, bool inbound,
                                       const uint8_t* p, size_t n) {
  if (row.shape == Shape::refused) return std::nullopt;
  const auto fields = klog_read_fields(record, p, n);
  if (!fields) return std::nullopt;
  const KlogFields& f = *fields;
  auto value = [&](size_t k) { return uint32_t(f.number(LogField::value, k)); };
  const uint32_t spi = uint32_t(f.number(record.fields.has(LogField::spi) ? LogField::spi : LogField::sa_spi));

  KlogEvent ev;
  ev.id = row.id;
  ev.context = context_text(f);
  if (has_lead(row.id)) ev.args.push_back(S(""));
  std::string packet;
  const auto sum = f.get(LogField::summary);
  if (!sum.empty()) {
    uint8_t summary[20];
    std::memcpy(summary, sum.data(), sum.size());
    if (row.shape == Shape::sa_fragments || row.shape == Shape::filter_fragments) {
      // The text describes the packet as it was before fragmentation: its total length is a value of the record.
      const uint32_t total = value(row.shape == Shape::sa_fragments ? 2 : 3);
      wire::store_be16(summary + 8, uint16_t(total));
      summary[12] = summary[13] = 0;
    }
    packet = klog_packet_text(summary, sum.size(), inbound);
  }
  const std::string name = f.text(LogField::filter_name), sa_name = f.text(LogField::sa_name);

  switch (row.shape) {
    case Shape::packet:
      ev.args.push_back(S(packet));
      break;
    case Shape::packet_value:
      ev.args.push_back(S(packet));
      ev.args.push_back(N(value(0)));
      break;
    case Shape::packet_spi:
      ev.args.push_back(S(packet));
      ev.args.push_back(N(spi));
      break;
    case Shape::filter:
    case Shape::filter_value:
      ev.args.push_back(S(packet));
      ev.args.push_back(S(name));
      ev.args.push_back(S(filter_suffix(f)));
      if (row.shape == Shape::filter_value) ev.args.push_back(N(value(0)));
      break;
    case Shape::action:
    case Shape::procedure_action: {
      const int8_t action = int8_t(f.number(LogField::code));
      if (action < 0 || action > 18) return std::nullopt;
      ev.id = action == 18 ? (inbound ? 309 : 308) : kActionIds[action];
      ev.args.push_back(S(packet));
      // Only the firewall-procedure actions (codes 3 to 6) have a place for the procedure's name; a record without
      // one leaves it empty, so that the arguments still match the message's text.
      if (action >= 3 && action <= 6)
        ev.args.push_back(S(row.shape == Shape::procedure_action ? f.text(LogField::text) : std::string()));
      ev.args.push_back(S(name));
      ev.args.push_back(S(filter_suffix(f)));
      break;
    }
    case Shape::apply:
    case Shape::procedure_apply:
      ev.args.push_back(S(packet));
      // The value's bytes read in network order, as an SPI.
      ev.args.push_back(N(be32_of(f.get(LogField::value))));
      if (row.shape == Shape::procedure_apply) ev.args.push_back(S(f.text(LogField::text)));
      ev.args.push_back(S(name));
      ev.args.push_back(S(filter_suffix(f)));
      break;
    case Shape::sa:
    case Shape::sa_value:
      ev.args.push_back(S(packet));
      ev.args.push_back(N(spi));
      ev.args.push_back(S(sa_name));
      if (row.shape == Shape::sa_value) ev.args.push_back(N(value(0)));
      break;
    case Shape::procedure_message:
      ev.args.push_back(S(packet));
      ev.args.push_back(S(f.text(LogField::text, 0)));
      ev.args.push_back(S(name));
      ev.args.push_back(S(filter_suffix(f)));
      ev.args.push_back(S(f.text(LogField::text, 1)));
      break;
    case Shape::symmetric_dynamic_filter:
    case Shape::dynamic_filter: {
      const auto first = f.get(LogField::selector, 0), second = f.get(LogField::selector, 1);
      if (first.size() != 32 || (row.shape == Shape::dynamic_filter && second.size() != 32)) return std::nullopt;
      std::string selector =
          row.shape == Shape::symmetric_dynamic_filter
              ? klog_selector_pair_text(first.data(), 0)
              : klog_selector_pair_text(second.data(), 1) + "," + klog_selector_pair_text(first.data(), -1);
      if (selector.size() >= kSelectorTextMax) return std::nullopt;
      ev.args.push_back(S(packet));
      ev.args.push_back(S(f.text(LogField::text)));
      ev.args.push_back(S(name));
      ev.args.push_back(S(filter_suffix(f)));
      ev.args.push_back(N(uint32_t(f.number(LogField::count))));
      ev.args.push_back(N(value(0)));
      ev.args.push_back(S(selector));
      break;
    }
    case Shape::sa_count:
      ev.args.push_back(S(packet));
      ev.args.push_back(N(spi));
      ev.args.push_back(S(sa_name));
      ev.args.push_back(Q(f.number(LogField::count)));
      break;
    case Shape::soft_traffic:
    case Shape::soft_sequence:
      ev.args.push_back(N(spi));
      ev.args.push_back(S(sa_name));
      if (row.shape == Shape::soft_traffic) ev.args.push_back(Q(f.number(LogField::count)));
      break;
    case Shape::translated:
    case Shape::unexpected_address:
      ev.args.push_back(S(packet));
      ev.args.push_back(N(spi));
      ev.args.push_back(S(sa_name));
      ev.args.push_back(S(addr_text(f.get(LogField::value))));
      if (row.shape == Shape::translated) ev.args.push_back(S(addr_text(sum.subspan(inbound ? 4 : 0))));
      break;
    case Shape::replay: {
      // The count holds the last sequence number in its high half and the packet's in its low half.
      const uint64_t seq = f.number(LogField::count);
      ev.args.push_back(S(packet));
      ev.args.push_back(N(spi));
      ev.args.push_back(S(sa_name));
      ev.args.push_back(N(uint32_t(seq >> 32)));
      ev.args.push_back(N(uint32_t(seq)));
      break;
    }
    case Shape::encapsulation:
      // The value holds the SA's encapsulation kind in its low half and the packet's in its high half.
      ev.args.push_back(S(packet));
      ev.args.push_back(N(spi));
      ev.args.push_back(S(sa_name));
      ev.args.push_back(S(natt_kind_name(uint16_t(value(0) >> 16))));
      ev.args.push_back(S(natt_kind_name(uint16_t(value(0)))));
      break;
    case Shape::outer_tunnel:
      ev.args.push_back(S(addr_text(f.get(LogField::value, 2)) + " <= " + addr_text(f.get(LogField::value, 1))));
      ev.args.push_back(N(spi));
      ev.args.push_back(S(sa_name));
      ev.args.push_back(N(value(3)));
      break;
    case Shape::new_mtu:
      ev.args.push_back(N(spi));
      ev.args.push_back(S(sa_name));
      ev.args.push_back(S(addr_text(f.get(LogField::value, 2)) + " <= " + addr_text(f.get(LogField::value, 1))));
      ev.args.push_back(N(value(0)));
      break;
    case Shape::sa_fragments:
      ev.args.push_back(S(packet));
      ev.args.push_back(N(spi));
      ev.args.push_back(S(sa_name));
      ev.args.push_back(N(value(0)));
      ev.args.push_back(N(value(1)));
      ev.args.push_back(S(f.text(LogField::text)));
      break;
    case Shape::filter_fragments:
      // The filter's flags come as the first value, a 32-bit word; the suffix takes its low byte.
      ev.args.push_back(S(packet));
      ev.args.push_back(N(value(1)));
      ev.args.push_back(N(value(2)));
      ev.args.push_back(S(name));
      ev.args.push_back(S(suffix(uint32_t(f.number(LogField::filter)), uint8_t(value(0)))));
      ev.args.push_back(S(f.text(LogField::text)));
      break;
    case Shape::refused:
      return std::nullopt;
  }
  return ev;
}

std::optional<KlogEvent> decode_disp(uint32_t method, const uint8_t* p, size_t n) {
  if (method >= std::size(sievedrv::kDispLogRecords)) return std::nullopt;
  const auto fields = klog_read_fields(sievedrv::kDispLogRecords[method], p, n);
  if (!fields) return std::nullopt;
  const KlogFields& f = *fields;
  KlogEvent ev;
  if (method == 4) {
    // Deleted dynamic filter: number, ttl and 32-byte counter elements, summed.
    const auto counters = f.get(LogField::block);
    if (counters.empty() || counters.size() % 32 != 0) return std::nullopt;
    uint64_t sum[4] = {};
    for (size_t e = 0; e < counters.size(); e += 32)
      for (size_t k = 0; k < 4; ++k) sum[k] += wire::load_le64(counters.data() + e + 8 * k);
    ev.id = 285;
    ev.args = {N(uint32_t(f.number(LogField::value, 0))),
               N(uint32_t(f.number(LogField::value, 1))),
               Q(sum[0]),
               Q(sum[2]),
               Q(sum[1]),
               Q(sum[3])};
    return ev;
  }
  const uint32_t filter = uint32_t(f.number(LogField::value));
  const bool inbound = f.number(LogField::packet_flags) & 1;
  const auto packet = f.get(LogField::block);
  if (method == 3) ev.context = context_text(f.get(LogField::sa), true);
  char sfx[16] = "";
  if (filter) std::snprintf(sfx, sizeof(sfx), "(#%x)", filter);
  ev.args.push_back(S(""));
  ev.args.push_back(S(klog_packet_dump(packet.data(), packet.size(), inbound)));
  static const uint16_t kIds[] = {264, 294, 293, 292};
  ev.id = kIds[method];
  if (method == 3) ev.args.push_back(N(uint32_t(f.number(LogField::sa_spi))));
  if (method >= 1) {
    ev.args.push_back(S(f.text(LogField::counted_text)));
    ev.args.push_back(S(sfx));
  }
  return ev;
}

std::optional<KlogEvent> decode_fw(uint32_t method, const uint8_t* p, size_t n) {
  if (method >= std::size(sievedrv::kFwLogRecords)) return std::nullopt;
  const auto fields = klog_read_fields(sievedrv::kFwLogRecords[method], p, n);
  if (!fields) return std::nullopt;
  const KlogFields& f = *fields;
  KlogEvent ev;
  ev.id = uint16_t(289 + method);
  ev.args.push_back(S(f.text(LogField::text, 1)));
  ev.args.push_back(S(f.text(LogField::text, 0)));
  if (method == 0) {
    // A backslash before each line feed keeps the message's lines together in the log.
    std::string msg;
    for (char ch : f.text(LogField::text, 2)) {
      if (ch == '\n') {
        if (msg.size() + 2 > 4095) break;
        msg += '\\';
      } else if (msg.size() + 1 > 4095) {
        break;
      }
      msg += ch;
    }
    ev.args.push_back(S(msg));
  } else if (method == 1) {
    ev.args.push_back(S(f.text(LogField::text, 2)));
  }
  return ev;
}

// Calls f with the event's arguments as printf wants them, by the signature of the event's kinds.
template <class F>
void with_args(const KlogEvent& e, F&& f) {
  std::string sig;
  for (const auto& a : e.args) sig += a.kind == KlogArg::text ? 's' : a.kind == KlogArg::u64 ? 'q' : 'n';
  auto s = [&](size_t i) { return e.args[i].s.c_str(); };
  auto n = [&](size_t i) { return unsigned(e.args[i].v); };
  auto q = [&](size_t i) { return static_cast<unsigned long long>(e.args[i].v); };
  if (sig == "s")
    f(s(0));
  else if (sig == "n")
    f(n(0));
  else if (sig == "ss")
    f(s(0), s(1));
  else if (sig == "ns")
    f(n(0), s(1));
  else if (sig == "ssn")
    f(s(0), s(1), n(2));
  else if (sig == "nsq")
    f(n(0), s(1), q(2));
  else if (sig == "sss")
    f(s(0), s(1), s(2));
  else if (sig == "ssss")
    f(s(0), s(1), s(2), s(3));
  else if (sig == "ssns")
    f(s(0), s(1), n(2), s(3));
  else if (sig == "nssn")
    f(n(0), s(1), s(2), n(3));
  else if (sig == "sssss")
    f(s(0), s(1), s(2), s(3), s(4));
  else if (sig == "ssssn")
    f(s(0), s(1), s(2), s(3), n(4));
  else if (sig == "ssnss")
    f(s(0), s(1), n(2), s(3), s(4));
  else if (sig == "ssnsn")
    f(s(0), s(1), n(2), s(3), n(4));
  else if (sig == "ssnsq")
    f(s(0), s(1), n(2), s(3), q(4));
  else if (sig == "ssssss")
    f(s(0), s(1), s(2), s(3), s(4), s(5));
  else if (sig == "ssnsss")
    f(s(0), s(1), n(2), s(3), s(4), s(5));
  else if (sig == "ssnsnn")
    f(s(0), s(1), n(2), s(3), n(4), n(5));
  else if (sig == "nnqqqq")
    f(n(0), n(1), q(2), q(3), q(4), q(5));
  else if (sig == "ssssnns")
    f(s(0), s(1), s(2), s(3), n(4), n(5), s(6));
  else if (sig == "sssssnns")
    f(s(0), s(1), s(2), s(3), s(4), n(5), n(6), s(7));
  else if (sig == "ssnsnns")
    f(s(0), s(1), n(2), s(3), n(4), n(5), s(6));
  else if (sig == "ssnnsss")
    f(s(0), s(1), n(2), n(3), s(4), s(5), s(6));
  else if (sig == "nqqqqqq")
    f(n(0), q(1), q(2), q(3), q(4), q(5), q(6));
}

// The engine's records of received packets that anyone on the network can cause: an unknown SPI, a packet that
// fails its integrity or replay check, a malformed header. They are limited before they cost any decoding.
std::optional<elog::network::record_kind_t> network_kind(KlogInterface iface, uint32_t method) {
  using elog::network::record_kind_t;
  if (iface != KlogInterface::disp_in || method >= std::size(sievedrv::kDispInLogRecords)) return std::nullopt;
  const std::string_view name = sievedrv::kDispInLogRecords[method].name;
  if (name == "disp_in_log_sa_not_found_wrapper") return record_kind_t::unknown_spi;
  static constexpr std::string_view kChecks[] = {
      "disp_in_log_bad_header_wrapper",           "disp_in_log_bad_pkt_wrapper",
      "disp_in_log_alien_ipsec_wrapper",          "disp_in_log_cant_get_spi_wrapper",
      "disp_in_log_ipsec_auth_failure_wrapper",   "disp_in_log_ipsec_auth_failure_limit_wrapper",
      "disp_in_log_ipsec_replay_failure_wrapper", "disp_in_log_ipsec_failure_wrapper",
      "disp_in_log_bad_esp_udp_wrapper",
  };
  for (std::string_view check : kChecks)
    if (name == check) return record_kind_t::packet_check;
  return std::nullopt;
}

int handle(KlogInterface iface, uint32_t method, const uint8_t* p, uint32_t n) {
  if (const auto kind = network_kind(iface, method); kind && !elog::network::admit(*kind)) return 1;
  auto ev = klog_decode(iface, method, p, n);
  if (!ev) return 0;
  klog_write(*ev);
  return 1;
}

template <KlogInterface I, uint32_t M>
int handler(KcallChannel*, const uint8_t* p, uint32_t n) {
  return handle(I, M, p, n);
}

template <KlogInterface I, size_t... M>
constexpr auto make_methods(const char* const* names, std::index_sequence<M...>) {
  return std::array<ImplMethod, sizeof...(M)>{ImplMethod{names[M], handler<I, M>, 0}...};
}

// The names the daemon registers, by method number, from the shared rows.
template <size_t N>
constexpr std::array<const char*, N> record_names(const sievedrv::LogRecord (&records)[N]) {
  std::array<const char*, N> names{};
  for (size_t i = 0; i < N; ++i) names[i] = records[i].name;
  return names;
}

constexpr auto kInNames = record_names(sievedrv::kDispInLogRecords);
constexpr auto kOutNames = record_names(sievedrv::kDispOutLogRecords);
constexpr auto kDispNames = record_names(sievedrv::kDispLogRecords);
constexpr auto kFwNames = record_names(sievedrv::kFwLogRecords);
const auto kInMethods =
    make_methods<KlogInterface::disp_in>(kInNames.data(), std::make_index_sequence<kInNames.size()>());
const auto kOutMethods =
    make_methods<KlogInterface::disp_out>(kOutNames.data(), std::make_index_sequence<kOutNames.size()>());
const auto kDispMethods =
    make_methods<KlogInterface::disp>(kDispNames.data(), std::make_index_sequence<kDispNames.size()>());
const auto kFwMethods = make_methods<KlogInterface::fw>(kFwNames.data(), std::make_index_sequence<kFwNames.size()>());

}  // namespace

const ImplInterface disp_in_log = {sievedrv::kDispInLogInterface.name, kInMethods.size(), kInMethods.data()};
const ImplInterface disp_out_log = {sievedrv::kDispOutLogInterface.name, kOutMethods.size(), kOutMethods.data()};
const ImplInterface disp_log = {sievedrv::kDispLogInterface.name, kDispMethods.size(), kDispMethods.data()};
const ImplInterface fw_log = {sievedrv::kFwLogInterface.name, kFwMethods.size(), kFwMethods.data()};

std::optional<KlogEvent> klog_decode(KlogInterface iface, uint32_t method, const uint8_t* p, size_t n) {
  if (!p && n) return std::nullopt;
  switch (iface) {
    case KlogInterface::disp_in:
      if (method >= std::size(kInRows)) return std::nullopt;
      return decode_shaped(kInRows[method], sievedrv::kDispInLogRecords[method], true, p, n);
    case KlogInterface::disp_out:
      if (method >= std::size(kOutRows)) return std::nullopt;
      // The soft-traffic record without its byte limit is the soft sequence-number form.
      if (method == 20 && n >= 13 && n < 21)
        return decode_shaped(kOutRows[21], sievedrv::kDispOutLogRecords[21], false, p, n);
      return decode_shaped(kOutRows[method], sievedrv::kDispOutLogRecords[method], false, p, n);
    case KlogInterface::disp:
      return decode_disp(method, p, n);
    case KlogInterface::fw:
      return decode_fw(method, p, n);
  }
  return std::nullopt;
}

std::string klog_event_text(const KlogEvent& e) {
  std::string format;
  {
    elog::catalogue_reader reader;
    const elog::catalogue_entry_t* entry = reader.find(e.id);
    if (!entry) return {};
    format = entry->text;
  }
  std::string out;
  with_args(e, [&](auto... a) {
    char buf[8192];
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
#pragma GCC diagnostic ignored "-Wformat-security"
    int len = std::snprintf(buf, sizeof(buf), format.c_str(), a...);
#pragma GCC diagnostic pop
    if (len > 0) out.assign(buf, size_t(len) < sizeof(buf) ? size_t(len) : sizeof(buf) - 1);
  });
  return out;
}

void klog_write(const KlogEvent& e) {
  const char* context = e.context.empty() ? nullptr : e.context.c_str();
  with_args(e, [&](auto... a) { add_log_message(context, e.id, a...); });
}

}  // namespace kernel_link
