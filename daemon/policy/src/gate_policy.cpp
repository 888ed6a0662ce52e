#include <derkit/oid_map.h>
#include <derkit/printable_dn.h>
#include <logsink/message.h>
#include <lp_cfg/lp_cfg.h>
#include <lp_cfg/pmp.h>
#include <optstore/groups.h>
#include <policy/gate_policy.h>
#include <policy/server_address.h>

#include <atomic>
#include <cstdio>

namespace {

constexpr uint32_t kSelectUseHandle = 0x8003;
constexpr const char* kHead = "# encoding: UTF-8\nheader header(title=\"IPsec Gate\")\n";

// Appends at a cursor over a string.
class StringWriter {
public:
  explicit StringWriter(std::string& s) : s_(s), cursor_(s.size()) {}
  StringWriter& write(const char* data, size_t n) {
    s_.resize(cursor_ + n);
    s_.replace(cursor_, n, data, n);
    cursor_ += n;
    return *this;
  }
  StringWriter& put(const std::string& t) { return write(t.data(), t.size()); }
  StringWriter& put(const char* t) { return write(t, std::char_traits<char>::length(t)); }
  StringWriter& putIp4(uint32_t a) {
    char b[16];
    const int n = std::snprintf(b, sizeof b, "%u.%u.%u.%u", a >> 24, (a >> 16) & 0xFF, (a >> 8) & 0xFF, a & 0xFF);
    return write(b, static_cast<size_t>(n));
  }
  StringWriter& putInt(int v) {
    char b[16];
    const int n = std::snprintf(b, sizeof b, "%d", v);
    return write(b, static_cast<size_t>(n));
  }
  StringWriter& putName(const char* prefix, int index) { return put(prefix).put("_").putInt(index); }
  StringWriter& putEscaped(const std::string& t) {
    for (char c : t) {
      if (c == '"' || c == '\\') write("\\", 1);
      write(&c, 1);
    }
    return *this;
  }
  // Drops a trailing ", ".
  void trimSeparator() {
    if (cursor_ >= 2 && s_.compare(cursor_ - 2, 2, ", ") == 0) {
      cursor_ -= 2;
      s_.resize(cursor_);
    }
  }

private:
  std::string& s_;
  size_t cursor_;
};

std::string name(const char* prefix, int index) { return std::string(prefix) + "_" + std::to_string(index); }

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Letters, digits, blanks and the punctuation of addresses, ranges and field lists: anything else (quotes,
// comment and separator characters, line ends) could end the peer value early and add sections of its own.
bool destination_characters_allowed(const std::string& d) {
  for (unsigned char c : d) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == ' ' ||
                    c == '\t' || c == '_' || c == '.' || c == '/' || c == '-' || c == ',' || c == '(' || c == ')' ||
                    c == '=';
    if (!ok) return false;
  }
  return true;
}

bool parentheses_balance(const std::string& d) {
  int depth = 0;
  for (char c : d) {
    if (c == '(') ++depth;
    if (c == ')' && --depth < 0) return false;
  }
  return depth == 0;
}

// A text that starts with "(" goes into the filter as it stands, so outside its parentheses only the blanks and
// commas of a list of values may appear: anything else would add fields of its own to the filter (a second peer,
// local, rules).
bool only_parenthesised_values(const std::string& d) {
  int depth = 0;
  for (char c : d) {
    if (c == '(') {
      ++depth;
    } else if (c == ')') {
      --depth;
    } else if (depth == 0 && c != ',' && !is_space(c)) {
      return false;
    }
  }
  return true;
}

// Every field of a section is "name = value": a text taken as it stands (a name, or an inline section such as
// netobj(...)) with a "=" outside its parentheses would add a field of its own to the filter.
bool assigns_outside_parentheses(const std::string& d) {
  int depth = 0;
  for (char c : d) {
    if (c == '(') {
      ++depth;
    } else if (c == ')') {
      --depth;
    } else if (depth == 0 && c == '=') {
      return true;
    }
  }
  return false;
}

bool peer_candidate_passes(const std::string& candidate) {
  const std::string text = std::string(kHead) + "filter f( peer = " + candidate + " )\n";
  std::string collector;
  return lpcfg_check_text(text.data(), text.size(), &collector, nullptr, nullptr);
}

bool has_control_characters(const std::string& s) {
  for (unsigned char c : s)
    if (c < 0x20 || c == 0x7F) return true;
  return false;
}

// One gate's sections appended to the text; false with `error` set.
bool append_gate(StringWriter& w, const gate_params_t& gate, int i, LspCredentials& credentials,
                 LspHostResolver& resolver, const idref* context, std::string& error) {
  std::string subject;
  if (!gate.subject.empty()) {
    if (has_control_characters(gate.subject) ||
        !printable_dn_normalize_r(gate.subject, subject, nullptr, OID_MAP_HANDLE_DEFAULT_FILE)) {
      error = "Local certificate subject name malformed";
      return false;
    }
  }
  LPCFG::auth_ike_t auth;
  auth.cert_local.resize(1);
  auth.cert_local[0].x509s_dn = subject;
  auth.cert_local[0].has_subject = 1;
  auth.id_local.resize(1);
  auth.id_local[0].type = 3;
  auth.id_local[0].user_specific = 1;
  LPCFG::ipsecid_t requested;
  requested.type = 3;

  uint32_t keyAlg = 0;
  if (!credentials.select_gate_cert(requested, auth, kSelectUseHandle, context, &keyAlg)) {
    error = "Local certificate not found";
    return false;
  }
  // Each gate's suites follow its own certificate only.
  std::string ike, ah, esp, ipcomp;
  if (!pmpalgs_make_policy({keyAlg}, ike, ah, esp, ipcomp)) {
    error = "Can't get params from policy_server_algs.xml";
    return false;
  }
  if (ike.empty()) {
    error = "Can't get IKE params from policy_server_algs.xml";
    return false;
  }
  if (esp.empty()) {
    error = "Can't get ESP params from policy_server_algs.xml";
    return false;
  }
  if (gate.address.empty()) {
    error = "Gate address not specified";
    return false;
  }
  std::vector<LPCFG::ikepeer_t> endpoints;
  std::string addressError;
  const auto level = static_cast<uint8_t>(get_subsystem_log_level(0));
  if (!server_address_list_resolve(endpoints, gate.address, resolver, level, context, &addressError, false)) {
    error = addressError.empty() ? "Server address malformed" : addressError;
    return false;
  }

  w.put("\n").put("auth_ike_sign ").putName("auth", i).put("\n(\n");
  if (!subject.empty()) {
    w.put("\t\tid_local = (name_dn = cert(x509s_dn = \"").putEscaped(subject).put("\"))\n");
    w.put("\t\tcert_local = (x509s_dn = \"").putEscaped(subject).put("\")\n");
  } else {
    w.put("\t\tid_local = (name_dn = USER_SPECIFIC_DATA)\n");
  }
  w.put(")\n\n");

  w.put("rule_isakmp ").putName("ike", i).put("\n(\n\t\tremote = ");
  for (const auto& e : endpoints) {
    w.put("ikepeer(ip = ").putIp4(e.ip);
    if (e.ike_port != 500) w.put(" udp_port = ").putInt(e.ike_port);
    if (e.natt_port != 4500) w.put(" natt_port = ").putInt(e.natt_port);
    if (e.tcp_port != 4500 && e.tcp_port != 0) w.put(" tcp_port = ").putInt(e.tcp_port);
    w.put("), ");
  }
  w.trimSeparator();
  w.put("\n");
  w.put("\t\tkeyman = ( auth_mm = ").putName("auth", i).put(" transforms = ").put(ike).put(" )\n");
  w.put("\t\tautopass = 1\n)\n\n");

  std::string bundles;
  if (!ah.empty()) {
    w.put("proto_ah ").putName("ah", i).put("( transforms = ").put(ah).put(")\n");
    bundles += name("ah", i) + ", ";
  }
  w.put("proto_esp ").putName("esp", i).put("( transforms = ").put(esp).put(")\n");
  bundles += name("esp", i) + ", ";
  if (!ipcomp.empty()) {
    w.put("proto_ipcomp ").putName("ipcomp", i).put("( transforms = ").put(ipcomp).put(")\n");
    bundles += name("ipcomp", i) + ", ";
  }
  w.put("\n");
  bundles.resize(bundles.size() - 2);

  w.put("rule_ipsec ").putName("ipsec", i).put("\n(\n\t\ttunnels = ");
  for (const auto& e : endpoints) w.put("( remote = (ip = ").putIp4(e.ip).put(") ), ");
  w.trimSeparator();
  w.put("\n");
  w.put("\t\tkeyman = ").putName("ike", i).put("\n\t\tbundles = (").put(bundles).put(")\n)\n\n");

  w.put("filter ").putName("filt", i).put("\n(\n\t\trules = (").putName("ipsec", i).put(")\n");
  std::string peer;
  if (!gate_peer_value(peer, gate.destination)) {
    error = "Destination malformed: " + gate.destination;
    return false;
  }
  if (!peer.empty()) w.put("\t\tpeer = ").put(peer).put("\n");
  w.put(")\n\n");
  return true;
}

}  // namespace

bool gate_peer_value(std::string& out, const std::string& destination) {
  out.clear();
  size_t first = 0;
  while (first < destination.size() && is_space(destination[first])) ++first;
  if (first == destination.size()) return true;
  if (!destination_characters_allowed(destination) || !parentheses_balance(destination)) return false;
  const std::string d = destination.substr(first);
  std::vector<std::string> candidates;
  if (d[0] != '(') {
    candidates.push_back("( ip = " + d + " )");
    candidates.push_back("( " + d + " )");
  } else if (!only_parenthesised_values(d)) {
    return false;
  }
  if (d[0] == '(' || !assigns_outside_parentheses(d)) candidates.push_back(d);
  for (const auto& c : candidates) {
    if (peer_candidate_passes(c)) {
      out = c;
      return true;
    }
  }
  return false;
}

bool gate_policy_generate(const std::vector<gate_params_t>& gates, LspCredentials& credentials,
                          LspHostResolver& resolver, std::string& out, const idref* context) {
  if (gates.empty()) {
    out = "Internal error: no params";
    return false;
  }
  std::string text;
  StringWriter w(text);
  w.put(kHead).put("\n");
  int index = 0;
  for (const auto& gate : gates) {
    std::string error;
    if (!append_gate(w, gate, ++index, credentials, resolver, context, error)) {
      out = error;
      return false;
    }
  }
  out = std::move(text);
  return true;
}

bool settings_collect_user_gates(ZOZIDUV::Server::USER_t& user, std::vector<gate_params_t>& out) {
  out.clear();
  auto& list = user.LSP_GATES;
  ZOZIDUV::Server::Guard g(list.lock());
  for (const auto& r : list.records)
    out.push_back({r->GATE_ADDRESS.get(), r->CERT_SUBJECT.get(), r->DST_SELECTOR.get()});
  return !out.empty();
}
