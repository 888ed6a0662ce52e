#include <lp_cfg/lp_cfg.h>
#include <lpcfg/idref.h>
#include <policy/server_address.h>
#include <sadb/filtdb_policy.h>
#include <textutil/textutil.h>

#include "lsp_log.h"

#include <algorithm>
#include <cstring>

namespace {

constexpr uint16_t kHttpDefaultPort = 3118;

bool is_blank(char c) { return c == '\t' || c == '\n' || c == '\r' || c == ' '; }
bool is_list_separator(char c) { return c == ',' || c == ';'; }

std::string trim(const std::string& s) {
  size_t b = 0, e = s.size();
  while (b < e && is_blank(s[b])) ++b;
  while (e > b && is_blank(s[e - 1])) --e;
  return s.substr(b, e - b);
}

std::vector<std::string> split_blanks(const std::string& s) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && is_blank(s[i])) ++i;
    size_t j = i;
    while (j < s.size() && !is_blank(s[j])) ++j;
    if (j > i) out.push_back(s.substr(i, j - i));
    i = j;
  }
  return out;
}

void log_text(uint16_t id, const idref* context, const std::string& text) {
  LspLogMessage m(id);
  if (context) lp_log_set_idref(m, *context);
  m.text(text);
}

void log_bad_port(const idref* context, const std::string& text) {
  LspLogMessage m(620);
  if (context) lp_log_set_idref(m, *context);
  m.u32(1).u32(65535).text(text);
}

void set_error(std::string* error, const std::string& text) {
  if (error) *error = text;
}

// Host and the rest of an entry. `separator` is the character that ended the host ('[' for a bracketed host, 0
// when the whole entry is the host).
struct HostSplit {
  std::string host;
  std::string rest;
  char separator = 0;
};

bool whole_ipv6(const std::string& s) {
  uint16_t groups[8];
  return s.find(':') != std::string::npos && ip6_from_str(s.data(), s.size(), groups);
}

HostSplit address_split_host_port(const std::string& entry, bool splitAtBlank) {
  HostSplit out;
  if (!entry.empty() && entry[0] == '[') {
    const size_t close = entry.find(']');
    if (close == std::string::npos) {
      out.host = entry;
      return out;
    }
    out.host = entry.substr(0, close + 1);
    size_t restAt = close + 1;
    if (restAt < entry.size() && entry[restAt] == ':') ++restAt;
    out.rest = entry.substr(restAt);
    out.separator = '[';
    return out;
  }
  if (whole_ipv6(entry)) {
    out.host = entry;
    return out;
  }
  size_t at = entry.find('#');
  if (at == std::string::npos) at = entry.find(':');
  if (at == std::string::npos && splitAtBlank) {
    const auto it = std::find_if(entry.begin(), entry.end(), is_blank);
    if (it != entry.end()) at = static_cast<size_t>(it - entry.begin());
  }
  if (at == std::string::npos) {
    out.host = entry;
    return out;
  }
  out.host = entry.substr(0, at);
  out.rest = entry.substr(at + 1);
  out.separator = entry[at];
  return out;
}

// An ikepeer value through the policy reader; false when it does not parse.
bool peer_text_parse(const std::string& value, LPCFG::ikepeer_t& out) {
  const std::string text = "# encoding: UTF-8\nikepeer peer" + value + "\n";
  LPCFG::ikepeer_t peer;
  std::string collector;
  if (!lpcfg_parse_peer_text(text.data(), text.size(), &collector, peer)) return false;
  out = peer;
  return true;
}

// Appends one copy of the template per address the host resolves to; a resolver that names the same address
// once per socket type counts it once.
void address_host_resolve(std::vector<LPCFG::ikepeer_t>& endpoints, const std::string& host,
                          const LPCFG::ikepeer_t& templ, LspHostResolver& resolver, const idref* context) {
  std::vector<uint32_t> addresses;
  if (!resolver.resolve_ipv4(host, addresses)) {
    log_text(618, context, host);
    return;
  }
  std::vector<uint32_t> seen;
  for (uint32_t address : addresses) {
    if (address == 0 || std::find(seen.begin(), seen.end(), address) != seen.end()) continue;
    seen.push_back(address);
    LPCFG::ikepeer_t p = templ;
    p.ip = address;
    endpoints.push_back(p);
  }
}

bool peer_parenthesised(std::vector<LPCFG::ikepeer_t>& endpoints, const std::string& entry, const idref* context,
                        std::string* error) {
  LPCFG::ikepeer_t p;
  if (!peer_text_parse(entry, p) || p.ip == 0) {
    log_text(619, context, entry);
    set_error(error, "Server address malformed");
    return false;
  }
  endpoints.push_back(p);
  return true;
}

bool peer_fields(std::vector<LPCFG::ikepeer_t>& endpoints, LspHostResolver& resolver, const std::string& entry,
                 const idref* context, std::string* error) {
  const HostSplit s = address_split_host_port(entry, true);
  if (s.host.empty()) {
    log_text(619, context, s.rest);
    set_error(error, "Server address empty");
    return false;
  }
  const bool skipWrapped = (s.separator == '#' || s.separator == ':') && !s.rest.empty();
  const std::string candidates[] = {"( " + s.rest + " )", "( udp_port = " + s.rest + " )", s.rest};
  for (size_t i = skipWrapped ? 1 : 0; i < 3; ++i) {
    LPCFG::ikepeer_t p;
    if (peer_text_parse(candidates[i], p)) {
      address_host_resolve(endpoints, s.host, p, resolver, context);
      return true;
    }
  }
  log_bad_port(context, s.rest);
  set_error(error, "Bad ports specified: " + s.rest);
  return false;
}

bool peer_token(std::vector<LPCFG::ikepeer_t>& endpoints, LspHostResolver& resolver, const std::string& token,
                const idref* context, std::string* error) {
  const HostSplit s = address_split_host_port(token, false);
  if (s.host.empty()) {
    log_text(619, context, s.rest);
    set_error(error, "Server address empty");
    return false;
  }
  std::string ports;
  size_t from = 0;
  while (from <= s.rest.size() && !s.rest.empty()) {
    size_t to = s.rest.find(':', from);
    if (to == std::string::npos) to = s.rest.size();
    const std::string piece = trim(s.rest.substr(from, to - from));
    if (!piece.empty()) ports += " udp_port=" + piece;
    from = to + 1;
  }
  LPCFG::ikepeer_t p;
  if (!peer_text_parse("( " + ports + " )", p)) {
    log_bad_port(context, ports);
    set_error(error, "Bad ports specified: " + ports);
    return false;
  }
  address_host_resolve(endpoints, s.host, p, resolver, context);
  return true;
}

bool http_token(std::vector<LPCFG::ikepeer_t>& endpoints, LspHostResolver& resolver, const std::string& token,
                const idref* context, std::string* error) {
  const HostSplit s = address_split_host_port(token, false);
  if (s.host.empty()) {
    log_text(619, context, s.rest);
    set_error(error, "Server http address empty");
    return false;
  }
  LPCFG::ikepeer_t p;
  p.udp_port = kHttpDefaultPort;
  if (!s.rest.empty()) {
    bool digits = true;
    uint32_t port = 0;
    for (char c : s.rest) {
      if (c < '0' || c > '9') {
        digits = false;
        break;
      }
      // Saturates above the range so that long digit runs cannot wrap into it.
      if (port <= 65535) port = port * 10 + static_cast<uint32_t>(c - '0');
    }
    if (digits && port >= 1 && port <= 65535) {
      p.udp_port = static_cast<uint16_t>(port);
    } else {
      log_bad_port(context, s.rest);
      set_error(error, "Bad http port specified: " + s.rest);
    }
  }
  address_host_resolve(endpoints, s.host, p, resolver, context);
  return true;
}

}  // namespace

bool server_address_list_parse(std::vector<LPCFG::ikepeer_t>& endpoints, const std::string& text,
                               LspHostResolver& resolver, const idref* context, std::string* error, bool http) {
  const size_t before = endpoints.size();
  bool handled = false;
  size_t i = 0;
  while (i <= text.size()) {
    while (i < text.size() && is_blank(text[i])) ++i;
    if (i >= text.size()) break;
    size_t end = i;
    while (end < text.size() && !is_list_separator(text[end])) ++end;
    const std::string entry = trim(text.substr(i, end - i));
    i = end + 1;
    if (http) {
      for (const std::string& token : split_blanks(entry)) {
        handled = true;
        if (!http_token(endpoints, resolver, token, context, error)) return false;
      }
      continue;
    }
    handled = true;
    if (!entry.empty() && entry[0] == '(') {
      if (!peer_parenthesised(endpoints, entry, context, error)) return false;
    } else if (entry.empty() || entry.find('=') != std::string::npos) {
      if (!peer_fields(endpoints, resolver, entry, context, error)) return false;
    } else {
      for (const std::string& token : split_blanks(entry))
        if (!peer_token(endpoints, resolver, token, context, error)) return false;
    }
  }
  if (endpoints.size() > before) return true;
  log_text(619, context, text);
  set_error(error, handled ? "Can't resolve server IP address" : "Server address malformed");
  return false;
}

bool server_address_list_resolve(std::vector<LPCFG::ikepeer_t>& endpoints, const std::string& text,
                                 LspHostResolver& resolver, uint8_t logLevel, const idref* context, std::string* error,
                                 bool http) {
  // A refused filter still lets names resolve that the installed policy passes: try anyway.
  filt_open_autopass_dns(logLevel);
  const bool ok = server_address_list_parse(endpoints, text, resolver, context, error, http);
  filt_kill_autopass_dns();
  return ok;
}

bool SystemHostResolver::resolve_ipv4(const std::string& host, std::vector<uint32_t>& addresses) {
  ip4_addrinfo_t it;
  ip4_addrinfo_open(&it, host.c_str());
  if (ip4_addrinfo_failed(&it)) return false;
  uint32_t address = 0;
  while (ip4_addrinfo_next(&it, &address)) addresses.push_back(address);
  ip4_addrinfo_close(&it);
  return true;
}
