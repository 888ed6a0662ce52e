// The parse driver, the field scheme, the entry points and the header and object sections.
#include <lp_cfg/lp_cfg.h>
#include <lp_cfg/parse.h>

#include "lp_cfg_fields.h"

#include <logsink/message.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <new>
#include <stdexcept>

using cfg::_rctx;
using cfg::report_error;
using cfg::section_t;

time_t (*lpcfg_clock)() = [] { return time(nullptr); };

// ---- field scheme ----

bool __lpcfg_auto_read_next_field(_rctx& c) {
  cfg::charge_work(c, cfg::kParseWorkPerValue);
  if (c.reader->skipChar(*c._pos, ')')) return false;
  std::string_view name;
  if (!c.reader->readIdentifier(*c._pos, name))
    c.reader->error(CFGLOG_SECTION_FIELD_EXPECTED, {c.reader->positionText(*c._pos), c.section->type, c.section->name,
                                                    c.reader->positionText(c.section->body_begin)});
  c.field = name;
  return true;
}

bool __lpcfg_auto_moveto_next_rvalue(_rctx& c, bool single, uint32_t index) {
  if (index == 0) {
    const char* p = *c._pos;
    if (c.reader->skipChar(p, '=') || (c.reader->skipChar(p, '*') && c.reader->skipChar(p, '='))) {
      *c._pos = p;
      cfg::charge_work(c, cfg::kParseWorkPerValue);
      return true;
    }
    c.reader->skipSpaces(*c._pos);
    report_error(c, CFGLOG_ASSIGMENT_EXPECTED);
  }
  const char* p = *c._pos;
  if (!c.reader->skipChar(p, ',')) return false;
  if (single) report_error(c, CFGLOG_ASSIGMENT_MUSTBE_ONEVALUE);
  *c._pos = p;
  cfg::charge_work(c, cfg::kParseWorkPerValue);
  return true;
}

uint32_t __lpcfg_auto_moveto_last_rvalue(_rctx& c, uint32_t index) {
  if (index == 0) __lpcfg_auto_moveto_next_rvalue(c, false, 0);
  uint32_t count = 0;
  do {
    if (!c.reader->skipRValue(*c._pos)) {
      c.reader->skipSpaces(*c._pos);
      report_error(c, CFGLOG_RVALUE_EXPECTED);
    }
    ++count;
  } while (c.reader->skipChar(*c._pos, ','));
  return count;
}

section_t* lpcfg_read_type(_rctx& c, section_t& inlineRecord, std::string_view defaultType) {
  std::string_view id;
  if (!c.reader->readIdentifierEmpty(*c._pos, id)) report_error(c, CFGLOG_RVALUE_EXPECTED);
  c._field_rvalue = id;
  const char* p = *c._pos;
  if (c.reader->skipChar(p, '(')) {
    inlineRecord = section_t{};
    inlineRecord.type = id.empty() ? defaultType : id;
    inlineRecord.body_begin = p;
    inlineRecord.outer_pos = c._pos;
    *c._pos = p;
    return &inlineRecord;
  }
  if (id.empty()) report_error(c, CFGLOG_RVALUE_EXPECTED);
  section_t* found = c.reader->findSection(id);
  if (!found) report_error(c, CFGLOG_SECTION_NOTFOUND, {id});
  return found;
}

bool __lpcfg_auto_required_field_check(const required_field_t* table) {
  for (; !table->end; ++table)
    if (!table->seen) return false;
  return true;
}

void __lpcfg_auto_required_fields_enum(const required_field_t* table, std::vector<std::string>& names) {
  for (; !table->end; ++table)
    if (!table->seen) names.emplace_back(table->name);
}

void lpcfg_required_fields_report(const _rctx& c, const required_field_t* table) {
  if (__lpcfg_auto_required_field_check(table)) return;
  std::vector<std::string> names;
  __lpcfg_auto_required_fields_enum(table, names);
  std::string joined;
  for (const std::string& n : names) joined += (joined.empty() ? "" : ", ") + n;
  c.reader->error(names.size() == 1 ? CFGLOG_FIELD_REQUIRED : CFGLOG_FIELDS_REQUIRED,
                  {c.reader->positionText(*c._pos - 1), c.section->type, c.section->name, joined});
}

size_t lpcfg_check_section_type(const _rctx* ref, const section_t* section,
                                std::initializer_list<std::string_view> types) {
  size_t i = 0;
  for (std::string_view t : types) {
    if (section->type == t) return i;
    ++i;
  }
  const std::string declared = ref ? ref->reader->positionText(section->body_begin) : std::string();
  if (ref) report_error(*ref, CFGLOG_SECTION_WRONG_TYPE, {section->type, section->name, declared});
  throw cfg::parse_error_t();
}

void lpcfg_section_end(_rctx& c) {
  cfg::charge_work(c, static_cast<uint64_t>(*c._pos - c.section->body_begin) + cfg::kParseWorkPerBody);
  if (!c.section->body_end) {
    c.section->body_end = *c._pos;
  } else if (c.section->body_end != *c._pos) {
    // The scan that found where the section ends and this parse disagree: the text between the two ends would be
    // read by nobody, neither parsed nor reported unused, so the policy is refused rather than loaded without it.
    c.reader->error(CFGLOG_SECTION_END_EXPECTED, {c.reader->positionText(*c._pos - 1), c.section->type, c.section->name,
                                                  c.reader->positionText(c.section->body_begin)});
  }
  if (c.section->outer_pos) *c.section->outer_pos = *c._pos;
  c.section->used = true;
}

std::string lpcfg_section_name(const _rctx& ref, const section_t* section) {
  if (!section->name.empty()) return std::string(section->name);
  std::string suffix = "::" + std::string(ref.field);
  const _rctx* r = &ref;
  while (r->section && r->section->name.empty() && r->outer) {
    suffix = "::" + std::string(r->outer->field) + suffix;
    r = r->outer;
  }
  return std::string(r->section ? r->section->name : std::string_view()) + suffix;
}

using lpcfg_fields::list;
using lpcfg_fields::parseFields;
using lpcfg_fields::single;

// ---- object sections ----

void lpcfg_parse_netobj(const _rctx& ref, section_t* section, SelectorRecord& out) {
  lpcfg_check_section_type(&ref, section, {"netobj"});
  bool anyProtocol = false;
  parseFields(*ref.reader, section, &ref, [&](_rctx& c) {
    if (c.field == "ip") {
      list(c, [&] {
        NetRange r;
        cfg::read_ip4_range_subnet(c, r);
        out.ip.push_back(r);
      });
    } else if (c.field == "protocol") {
      list(c, [&] {
        const uint32_t p = lpcfg_read_uint(c, 0, 255);
        if (p == 0) anyProtocol = true;
        out.protocol.push_back(static_cast<uint8_t>(p));
      });
    } else if (c.field == "port") {
      list(c, [&] {
        port_range_t p;
        lpcfg_read_port_range(c, p);
        out.port.push_back({p.min_port, p.max_port});
      });
    } else if (c.field == "icmp_type" || c.field == "icmp_code") {
      auto& target = c.field == "icmp_type" ? out.icmp_type : out.icmp_code;
      list(c, [&] {
        ByteRange b;
        lpcfg_read_byte_range(c, b.min, b.max);
        target.push_back(b);
      });
    } else {
      return false;
    }
    return true;
  });
  // A protocol of 0 means any protocol: the others written beside it are dropped.
  if (anyProtocol) {
    if (out.protocol.size() >= 2) {
      const char* pos = section->body_end;
      _rctx w{ref.reader, &pos, section, "protocol", {}, &ref};
      cfg::report_warning(w, CFGLOG_PROTOCOL_ANY);
    }
    out.protocol.clear();
  }
}

void lpcfg_parse_netpeer(const _rctx& ref, section_t* section, LPCFG::netpeer_t& out) {
  lpcfg_check_section_type(&ref, section, {"netpeer"});
  parseFields(*ref.reader, section, &ref, [&](_rctx& c) {
    if (c.field == "ip") {
      single(c, [&] { cfg::read_ip4addr(c, out.ip); });
    } else if (c.field == "protocol") {
      single(c, [&] {
        out.protocol = static_cast<uint8_t>(lpcfg_read_enum(c, emap_netpeer_protocol));
        out.protocol_written = out.protocol;
      });
    } else if (c.field == "port") {
      single(c, [&] { out.port = lpcfg_read_port(c); });
    } else {
      return false;
    }
    return true;
  });
}

void lpcfg_parse_netip(const _rctx& ref, section_t* section, uint32_t& out) {
  lpcfg_check_section_type(&ref, section, {"netip"});
  parseFields(*ref.reader, section, &ref, [&](_rctx& c) {
    if (c.field != "ip") return false;
    single(c, [&] { cfg::read_ip4addr(c, out); });
    return true;
  });
}

void lpcfg_parse_schedule(const _rctx& ref, section_t* section, LPCFG::schedule_t& out) {
  lpcfg_check_section_type(&ref, section, {"schedule"});
  uint8_t days = 0;
  parseFields(*ref.reader, section, &ref, [&](_rctx& c) {
    if (c.field == "days")
      list(c, [&] { lpcfg_read_day(c, days); });
    else if (c.field == "time")
      single(c, [&] { lpcfg_read_time_range(c, out.start_time, out.end_time); });
    else if (c.field == "start_time")
      single(c, [&] { lpcfg_read_time(c, out.start_time, false, false); });
    else if (c.field == "end_time")
      single(c, [&] { lpcfg_read_time(c, out.end_time, false, false); });
    else if (c.field == "date")
      single(c, [&] { lpcfg_read_date_range(c, out.start_date, out.end_date); });
    else if (c.field == "start_date")
      single(c, [&] { lpcfg_read_date(c, out.start_date, false, false); });
    else if (c.field == "end_date")
      single(c, [&] { lpcfg_read_date(c, out.end_date, false, false); });
    else
      return false;
    return true;
  });
  if (days) out.days = days;
}

uint32_t lpcfg_read_interface_alias(_rctx& c) {
  std::string_view name;
  if (!c.reader->readIdentifier(*c._pos, name)) report_error(c, CFGLOG_RVALUE_EXPECTED);
  c._field_rvalue = name;
  return LPCFG::lpcfg_interface_alias_index(*c.reader->model, std::string(name));
}

// ---- header ----

void lpcfg_parse_header(_rctx& top, LPCFG::header_t& h) {
  section_t* section = top.section;
  if (section->type != "header") lpcfg_check_section_type(top.outer, section, {"header"});
  cfg::reader_t& r = *top.reader;
  const char* pos = section->body_begin;
  _rctx c{&r, &pos, section, {}, {}, top.outer};
  while (__lpcfg_auto_read_next_field(c)) {
    const std::string_view f = c.field;
    if (f == "title") {
      single(c, [&] { h.title = lpcfg_read_string(c); });
    } else if (f == "version") {
      single(c, [&] { h.version = lpcfg_read_string(c); });
    } else if (f == "sn") {
      single(c, [&] { lpcfg_read_hexstr(c, h.sn, 0); });
    } else if (f == "snmp_traps") {
      list(c, [&] { lpcfg_read_trap_event(c, h.snmp_traps); });
    } else if (f == "snmp_remote") {
      list(c, [&] {
        lpcfg_read_section_value(c, "netpeer", [&](section_t* s) {
          LPCFG::netpeer_t p;
          lpcfg_parse_netpeer(c, s, p);
          h.snmp_remote.push_back(p);
        });
      });
    } else if (f == "snmp_local") {
      single(c, [&] {
        lpcfg_read_section_value(c, "netpeer", [&](section_t* s) {
          LPCFG::netpeer_t p;
          lpcfg_parse_netpeer(c, s, p);
          h.snmp_local = p;
        });
      });
    } else if (f == "snmp_autopass") {
      single(c, [&] { h.snmp_autopass = lpcfg_read_bool(c); });
    } else if (f == "host_id") {
      single(c, [&] { h.host_id = lpcfg_read_string(c); });
    } else if (f == "log_ldap") {
      single(c, [&] { h.log_ldap = lpcfg_read_enum(c, emap_log_level); });
    } else if (f == "log_system") {
      single(c, [&] { h.log_system = lpcfg_read_enum(c, emap_log_level); });
    } else if (f == "log_policy") {
      single(c, [&] { h.log_policy = lpcfg_read_enum(c, emap_log_level); });
    } else if (f == "log_certs") {
      single(c, [&] { h.log_certs = lpcfg_read_enum(c, emap_log_level); });
    } else if (f == "smc_ask") {
      list(c, [&] {
        lpcfg_read_section_value(c, "rule_isakmp", [&](section_t* s) {
          if (LPCFG::rule_isakmp_t* rule = lpcfg_parse_smc_ask_value(c, s)) {
            rule->usage |= 1;
            h.smc_ask.push_back(rule);
          }
        });
      });
    } else if (f == "update_mode") {
      single(c, [&] { h.update_mode = lpcfg_read_enum(c, emap_update_mode); });
    } else if (f == "update_url") {
      single(c, [&] { h.update_url = lpcfg_read_string(c); });
    } else if (f == "update_schedule") {
      single(c, [&] {
        lpcfg_read_section_value(c, "schedule", [&](section_t* s) {
          LPCFG::schedule_t sched;
          lpcfg_parse_schedule(c, s, sched);
          h.update_schedule = sched;
        });
      });
    } else {
      // The header alone skips the fields it does not know.
      __lpcfg_auto_moveto_last_rvalue(c, 0);
    }
  }
  lpcfg_section_end(c);
}

// ---- driver ----

void lp_cfg_parse(cfg::reader_t& r, LPCFG::lsp_t& model) {
  model.nextReloadTime_ = 0;
  r.now = lpcfg_clock();
  r.model = &model;
  if (!r.readSection()) return;
  r.rewind();
  section_t* header = r.readSection();
  if (header->type != "header") r.error(CFGLOG_HEADER_EXPECTED, {header->type, header->name});
  r.rewind();
  r.readSection();
  while (section_t* s = r.readSection()) {
    if (s->type == "filter")
      lpcfg_parse_filter_section(r, s);
    else if (s->type == "http_filter")
      lpcfg_parse_http_filter_section(r, s);
  }
  {
    _rctx top{&r, nullptr, header, {}, {}, nullptr};
    lpcfg_parse_header(top, model.header_);
  }
  if (!model.inactiveFilters.empty()) {
    std::string names;
    for (const LPCFG::cfg_filter_t* f : model.inactiveFilters) names += (names.empty() ? "" : ", ") + f->name;
    {
      TLogMessage m(CFGLOG_FILTERS_INACTIVE);
      r.prepareMessage(m);
      m.text(names).time(model.nextReloadTime_);
    }
    for (LPCFG::cfg_filter_t* f : model.inactiveFilters) delete f;
    model.inactiveFilters.clear();
  }
  lpcfg_consistency_check(model, r);
  r.rewind();
  while (section_t* s = r.readSection()) {
    if (!s->used) r.warning(CFGLOG_SECTION_UNUSED, {r.positionText(s->body_begin), s->type, s->name});
  }
}

// ---- entry points ----

void lpcfg_read_encoding_header(const char* begin, const char* end, std::string& encoding) {
  static constexpr std::string_view kKey = "encoding: ";
  const char* p = begin;
  for (;;) {
    while (p < end && (*p == ' ' || *p == '\t' || *p == '\r' || *p == '\n')) ++p;
    if (p >= end) return;
    const char* lineEnd = p;
    while (lineEnd < end && *lineEnd != '\r' && *lineEnd != '\n') ++lineEnd;
    const char* next = lineEnd < end ? lineEnd + 1 : lineEnd;
    while (lineEnd > p && (lineEnd[-1] == ' ' || lineEnd[-1] == '\t' || lineEnd[-1] == '\r' || lineEnd[-1] == '\n'))
      --lineEnd;
    if (*p != '#') return;
    const std::string_view line(p + 1, static_cast<size_t>(lineEnd - p - 1));
    const size_t at = line.find(kKey);
    if (at != std::string_view::npos) {
      encoding.assign(line.substr(at + kKey.size()));
      return;
    }
    p = next;
  }
}

bool lpcfg_open_reader(cfg::reader_t& r, const char* text, size_t length, const idref* context,
                       std::string* collector) {
  r.setLogContext(context);
  std::string encoding = "Windows-1251";
  lpcfg_read_encoding_header(text, text + length, encoding);
  const bool ok = r.open(text, length, encoding.c_str());
  r.setCollector(collector);
  return ok;
}

namespace {

constexpr idref kCheckContext{0, 0, 65534, 0, 0};

// Allocation and container-size failures end a parse like a syntax error.
template <class F>
bool guarded(F&& body) {
  try {
    return body();
  } catch (const cfg::parse_error_t&) {
    return false;
  } catch (const std::bad_alloc&) {
    return false;
  } catch (const std::length_error&) {
    return false;
  }
}

}  // namespace

LPCFG::lsp_t* lpcfg_load_lsp(const char* text, size_t length, const void*, std::string* collector) {
  cfg::reader_t r;
  LPCFG::lsp_t* model = nullptr;
  const bool ok = guarded([&] {
    lpcfg_open_reader(r, text, length, nullptr, collector);
    model = new LPCFG::lsp_t;
    LPCFG::lsp_seed_ids(*model);
    lp_cfg_parse(r, *model);
    return true;
  });
  r.reset();
  if (!ok && model) {
    model->release();
    model = nullptr;
  }
  return model;
}

bool lpcfg_check_text(const char* text, size_t length, std::string* collector, lpcfg_check_callback_t callback,
                      void* context) {
  cfg::reader_t r;
  LPCFG::lsp_t model;
  const bool ok = guarded([&] {
    lpcfg_open_reader(r, text, length, &kCheckContext, collector);
    r.checkOnly = true;
    lp_cfg_parse(r, model);
    return callback ? callback(model, context) : true;
  });
  r.reset();
  return ok;
}

bool lpcfg_parse_peer_text(const char* text, size_t length, std::string* collector, LPCFG::ikepeer_t& out) {
  cfg::reader_t r;
  LPCFG::lsp_t model;
  const bool ok = guarded([&] {
    lpcfg_open_reader(r, text, length, &kCheckContext, collector);
    r.checkOnly = true;
    r.model = &model;
    r.now = lpcfg_clock();
    section_t* s = r.readSection();
    if (!s) return true;
    if (s->type == "ikepeer" || s->type == "netpeer") {
      _rctx top{&r, nullptr, s, {}, {}, nullptr};
      lpcfg_parse_ikepeer_section(top, out);
    }
    return true;
  });
  r.reset();
  return ok;
}

bool lpcfg_read_file(const char* path, std::string& out) {
  // Opened without blocking: a FIFO would hold the caller without a limit before the check below refuses it.
  const int fd = ::open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return false;
  struct stat st {};
  bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0;
  if (ok) {
    try {
      std::string data(static_cast<size_t>(st.st_size), '\0');
      size_t got = 0;
      while (got < data.size()) {
        const ssize_t n = ::read(fd, data.data() + got, data.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<size_t>(n);
      }
      ok = got == data.size();
      if (ok) out.swap(data);
    } catch (const std::bad_alloc&) {
      ok = false;
    }
  }
  ::close(fd);
  return ok;
}
