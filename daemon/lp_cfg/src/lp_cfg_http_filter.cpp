// The http_filter section: the proxy endpoint, HTTP rules with their headers, responses and actions, and the
// loopback procedure that hands the filter's traffic to the HTTP filtering proxy.
#include <lp_cfg/filter.h>
#include <lp_cfg/http_filter.h>
#include <lp_cfg/ike.h>

#include "lp_cfg_fields.h"

#include <logsink/message.h>
#include <optstore/listener.h>

#include <arpa/inet.h>

using cfg::_rctx;
using cfg::report_error;
using cfg::section_t;
using lpcfg_fields::list;
using lpcfg_fields::parseFields;
using lpcfg_fields::single;

uint16_t (*lpcfg_proxy_listener_port)(uint32_t address) = [](uint32_t) -> uint16_t { return 0; };

std::pair<std::string, uint16_t> (*lpcfg_proxy_settings)() = [] {
  return std::pair<std::string, uint16_t>(ZOZIDUV::server.PROXY.HTTP_LISTEN_ADDR.get(),
                                          ZOZIDUV::server.PROXY.HTTP_LISTEN_PORT.get());
};

namespace {

std::string dotted(uint32_t addr) {
  char buf[INET_ADDRSTRLEN];
  const uint32_t be = htonl(addr);
  return inet_ntop(AF_INET, &be, buf, sizeof buf) ? std::string(buf) : std::string();
}

// Checks the fields a section requires once its body is read.
void requireFields(const _rctx& ref, section_t* section, std::initializer_list<std::pair<const char*, bool>> fields) {
  std::vector<required_field_t> table;
  for (const auto& [name, seen] : fields) table.push_back({0, static_cast<uint8_t>(seen), name});
  table.push_back({1, 0, nullptr});
  const char* pos = section->body_end;
  _rctx c{ref.reader, &pos, section, {}, {}, &ref};
  lpcfg_required_fields_report(c, table.data());
}

void parseProxy(const _rctx& ref, section_t* section, LPCFG::http_proxy_t& out, bool& addrGiven) {
  lpcfg_check_section_type(&ref, section, {"http_proxy"});
  parseFields(*ref.reader, section, &ref, [&](_rctx& c) {
    if (c.field == "port") {
      single(c, [&] { out.port = lpcfg_read_port(c); });
    } else if (c.field == "addr") {
      single(c, [&] { cfg::read_ip4addr(c, out.addr); });
      addrGiven = true;
    } else if (c.field == "fake_addr") {
      single(c, [&] { cfg::read_ip4addr(c, out.fake_addr); });
    } else {
      return false;
    }
    return true;
  });
}

void parseHeader(const _rctx& ref, section_t* section, LPCFG::http_header_t& out) {
  lpcfg_check_section_type(&ref, section, {"http_header"});
  bool named = false;
  parseFields(*ref.reader, section, &ref, [&](_rctx& c) {
    if (c.field == "name") {
      single(c, [&] { out.name = lpcfg_read_string(c); });
      named = true;
    } else if (c.field == "value") {
      list(c, [&] { out.value.push_back(lpcfg_read_string(c)); });
    } else {
      return false;
    }
    return true;
  });
  requireFields(ref, section, {{"name", named}});
}

void readHeaders(_rctx& c, std::vector<LPCFG::http_header_t>& out) {
  list(c, [&] {
    lpcfg_read_section_value(c, "http_header", [&](section_t* s) { parseHeader(c, s, out.emplace_back()); });
  });
}

void parseResponse(const _rctx& ref, section_t* section, LPCFG::http_response_t& out) {
  lpcfg_check_section_type(&ref, section, {"http_response"});
  bool acted = false;
  parseFields(*ref.reader, section, &ref, [&](_rctx& c) {
    if (c.field == "header") {
      readHeaders(c, out.header);
    } else if (c.field == "action") {
      single(c, [&] {
        if (c.reader->skipLiteral(*c._pos, "PASS", 4)) {
          out.action = 1;
        } else if (c.reader->skipLiteral(*c._pos, "DROP", 4)) {
          out.action = 0;
        } else {
          c.reader->error(CFGLOG_BAD_CHAIN_RULE_IPSEC,
                          {c.section->type, c.section->name, c.reader->positionText(c.section->body_begin)});
        }
      });
      acted = true;
    } else {
      return false;
    }
    return true;
  });
  requireFields(ref, section, {{"action", acted}});
}

void parseAction(const _rctx& ref, section_t* section, LPCFG::HTTP_ACTION_t& out, LPCFG::http_filter_t& filter) {
  const size_t kind = lpcfg_check_section_type(&ref, section, {"redirect", "ipsec"});
  out.kind = static_cast<uint32_t>(kind) + 2;
  LPCFG::rule_ipsec_t* rule = nullptr;
  parseFields(*ref.reader, section, &ref, [&](_rctx& c) {
    if (kind == 0 && c.field == "ip") {
      single(c, [&] { cfg::read_ip4addr(c, out.ip); });
    } else if (kind == 0 && c.field == "port") {
      single(c, [&] { out.port = lpcfg_read_port(c); });
    } else if (kind == 1 && c.field == "rule") {
      single(c, [&] {
        lpcfg_read_section_value(c, "rule_ipsec", [&](section_t* s) {
          lpcfg_parse_rule_ipsec(c, s, rule);
          out.rule = rule->id;
        });
      });
    } else {
      return false;
    }
    return true;
  });
  if (kind == 1) {
    requireFields(ref, section, {{"rule", rule != nullptr}});
    rule->filters.push_back(&filter);
    if (rule->keyman) rule->keyman->usage |= 2;
  }
}

void parseRule(const _rctx& ref, section_t* section, LPCFG::http_rule_t& out, LPCFG::http_filter_t& filter) {
  lpcfg_check_section_type(&ref, section, {"http_rule"});
  bool acted = false;
  parseFields(*ref.reader, section, &ref, [&](_rctx& c) {
    const std::string_view f = c.field;
    if (f == "method") {
      list(c, [&] {
        std::string_view word;
        if (!c.reader->readIdentifier(*c._pos, word)) report_error(c, CFGLOG_EXTREF_EXPECTED);
        out.method.emplace_back(word);
      });
    } else if (f == "host") {
      list(c, [&] { out.host.push_back(lpcfg_read_string(c)); });
    } else if (f == "path") {
      list(c, [&] { out.path.push_back(lpcfg_read_string(c)); });
    } else if (f == "header") {
      readHeaders(c, out.header);
    } else if (f == "response") {
      list(c, [&] {
        lpcfg_read_section_value(c, "http_response",
                                 [&](section_t* s) { parseResponse(c, s, out.response.emplace_back()); });
      });
    } else if (f == "action") {
      single(c, [&] {
        if (c.reader->skipLiteral(*c._pos, "PASS", 4)) {
          out.action = LPCFG::HTTP_ACTION_t{};
        } else if (c.reader->skipLiteral(*c._pos, "DROP", 4)) {
          out.action = LPCFG::HTTP_ACTION_t{};
          out.action.kind = 1;
        } else {
          lpcfg_read_section_value(c, "HTTP_ACTION", [&](section_t* s) {
            out.action = LPCFG::HTTP_ACTION_t{};
            parseAction(c, s, out.action, filter);
          });
        }
      });
      acted = true;
    } else {
      return false;
    }
    return true;
  });
  requireFields(ref, section, {{"action", acted}});
}

}  // namespace

void lpcfg_parse_http_filter_section(cfg::reader_t& r, section_t* section) {
  if (section->object) return;
  LPCFG::lsp_t& model = *r.model;
  auto* f = new LPCFG::http_filter_t;
  model.filters_.add(f);
  section->object = f;
  model.httpFilters_.push_back(f);
  f->name = std::string(section->name);
  const char* cb = nullptr;
  const char* ce = nullptr;
  if (r.sectionComment(section, cb, ce)) f->comment.assign(cb, static_cast<size_t>(ce - cb));
  bool addrGiven = false;
  parseFields(r, section, nullptr, [&](_rctx& c) {
    const std::string_view name = c.field;
    if (name == "proxy") {
      single(c, [&] {
        // A later proxy replaces the earlier one whole, its missing address included.
        lpcfg_read_section_value(c, "http_proxy", [&](section_t* s) {
          f->proxy = LPCFG::http_proxy_t{};
          addrGiven = false;
          parseProxy(c, s, f->proxy, addrGiven);
        });
      });
      return true;
    }
    if (name == "rules") {
      list(c, [&] {
        lpcfg_read_section_value(c, "http_rule",
                                 [&](section_t* s) { parseRule(c, s, f->http_rules.emplace_back(), *f); });
      });
      return true;
    }
    if (name == "peer" || name == "local" || name == "interfaces" || name == "log_level")
      return lpcfg_read_filter_field(c, *f);
    return false;
  });
  f->action = 1;
  const auto [settingAddr, settingPort] = lpcfg_proxy_settings();
  if (!addrGiven && !settingAddr.empty() && settingAddr != "0" && settingAddr != "0.0.0.0") {
    in_addr a{};
    if (inet_pton(AF_INET, settingAddr.c_str(), &a) == 1) f->proxy.addr = ntohl(a.s_addr);
    if (f->proxy.addr == 0) {
      TLogMessage m(5);
      r.prepareMessage(m);
      m.text("LPCFG: ")
          .text("Local Settings param HTTP_LISTEN_ADDR malformed: ")
          .text(settingAddr)
          .text(", proxy filter: ")
          .text(f->name);
    }
  }
  if (f->proxy.port == 0) f->proxy.port = settingPort;
  // A syntax check starts no listener; the port it shows is the fallback.
  if (f->proxy.port == 0 && !r.checkOnly) f->proxy.port = lpcfg_proxy_listener_port(f->proxy.addr);
  if (f->proxy.port == 0) f->proxy.port = 80;
  std::string args = "<port=" + std::to_string(f->proxy.port);
  if (f->proxy.addr) args += " addr=" + dotted(f->proxy.addr);
  if (f->proxy.fake_addr) args += " fake_addr=" + dotted(f->proxy.fake_addr);
  args += ">";
  f->firewall.push_back({"loopback", std::move(args)});
}
