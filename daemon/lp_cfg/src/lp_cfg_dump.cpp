// The model as JSON, for administrators and for golden-file tests.
#include <lp_cfg/dump.h>

#include <arpa/inet.h>

#include <cstdio>
#include <map>

#include <wire/hex.h>

namespace {

using namespace LPCFG;

// Builds compact JSON by appending to one string, with first_ deciding whether the next item needs
// a comma. Nesting is not checked, so callers must pair each open with the matching close and
// write a key before each object member. As an example, open('{').kn("a", 1).kn("b", 2).close('}')
// gives {"a":1,"b":2}.
class json_t {
public:
  std::string out;

  json_t& open(char c) {
    sep();
    out += c;
    // The container has taken its own comma by now, and its first member must not get one.
    first_ = true;
    return *this;
  }
  json_t& close(char c) {
    out += c;
    // Whatever follows the closed container is a sibling, so it needs a comma even if the
    // container was empty.
    first_ = false;
    return *this;
  }
  json_t& key(std::string_view k) {
    sep();
    str(k);
    out += ':';
    // Keeps the value's own sep() from putting a comma after the colon.
    first_ = true;
    return *this;
  }
  json_t& s(std::string_view v) {
    sep();
    str(v);
    return *this;
  }
  json_t& n(uint64_t v) {
    sep();
    out += std::to_string(v);
    return *this;
  }
  json_t& b(bool v) {
    sep();
    out += v ? "true" : "false";
    return *this;
  }
  json_t& null() {
    sep();
    out += "null";
    return *this;
  }
  json_t& kv(std::string_view k, std::string_view v) { return key(k).s(v); }
  json_t& kn(std::string_view k, uint64_t v) { return key(k).n(v); }
  json_t& kb(std::string_view k, bool v) { return key(k).b(v); }

private:
  void sep() {
    if (!first_) out += ',';
    first_ = false;
  }
  void str(std::string_view v) {
    out += '"';
    for (char ch : v) {
      // Where char is signed, bytes from 0x80 up would be negative and pass the control character
      // test. The cast lets them through unchanged, so the output is valid UTF-8 only if the input
      // is.
      const auto u = static_cast<unsigned char>(ch);
      if (ch == '"' || ch == '\\') {
        out += '\\';
        out += ch;
      } else if (u < 0x20) {
        char buf[8];
        std::snprintf(buf, sizeof buf, "\\u%04x", u);
        out += buf;
      } else {
        out += ch;
      }
    }
    out += '"';
  }
  // Starts as true so that the outermost value has no leading comma.
  bool first_ = true;
};

// Addresses are kept in host byte order in the model, while inet_ntop expects network order. A
// failed conversion yields an empty string.
std::string ip(uint32_t a) {
  char buf[INET_ADDRSTRLEN];
  const uint32_t be = htonl(a);
  return inet_ntop(AF_INET, &be, buf, sizeof buf) ? buf : "";
}

// Identity data may hold arbitrary bytes, which could not go into a JSON string as they are.
std::string hex(std::string_view bytes) { return wire::to_hex(bytes, wire::HexCase::Upper); }

// The names in order, with ACCEPT where the list has its accept position.
void algs(json_t& j, std::string_view k, const alg_list_t& l) {
  j.key(k).open('[');
  // The loop runs one step past the last name so that an accept position at the end is printed
  // too. With two names, accept 1 puts ACCEPT between them and accept 2 puts it last. A larger
  // value prints none.
  for (size_t i = 0; i <= l.algs.size(); ++i) {
    if (l.accept == i) j.s("ACCEPT");
    if (i < l.algs.size()) j.s(l.algs[i]->name);
  }
  j.close(']');
}

// The seven lists are written even when empty, so a list's place in the outer array is its index
// in the model.
void akes(json_t& j, const alg_list_t (&ake)[7]) {
  j.key("ake").open('[');
  for (const alg_list_t& l : ake) {
    j.open('[');
    for (size_t i = 0; i <= l.algs.size(); ++i) {
      if (l.accept == i) j.s("ACCEPT");
      if (i < l.algs.size()) j.s(l.algs[i]->name);
    }
    j.close(']');
  }
  j.close(']');
}

void selectors(json_t& j, std::string_view k, const std::vector<SelectorRecord>& v) {
  j.key(k).open('[');
  for (const SelectorRecord& r : v) {
    j.open('{');
    j.key("ip").open('[');
    for (const NetRange& n : r.ip) {
      // A subnet is written as address and dotted mask, anything else as both ends, even if the
      // range holds a single address.
      if (n.is_subnet)
        j.s(ip(n.min_addr) + "/" + ip(n.mask));
      else
        j.s(ip(n.min_addr) + ".." + ip(n.max_addr));
    }
    j.close(']');
    j.key("protocol").open('[');
    // n() takes a wide integer, so the byte is printed as a number and not as a character.
    for (uint8_t p : r.protocol) j.n(p);
    j.close(']');
    j.key("port").open('[');
    for (const PortRange& p : r.port) j.s(std::to_string(p.min_port) + "-" + std::to_string(p.max_port));
    j.close(']');
    // Pointers to the two sequences let one loop body write both without copying them.
    for (const auto& [name, seq] : {std::pair{"icmp_type", &r.icmp_type}, std::pair{"icmp_code", &r.icmp_code}}) {
      j.key(name).open('[');
      for (const ByteRange& b : *seq) j.s(std::to_string(b.min) + "-" + std::to_string(b.max));
      j.close(']');
    }
    j.close('}');
  }
  j.close(']');
}

void identities(json_t& j, std::string_view k, const std::vector<ipsecid_t>& ids) {
  j.key(k).open('[');
  for (const ipsecid_t& id : ids) {
    // The raw bytes go out in hex next to the readable text, so identities with equal text but
    // different encodings can be told apart.
    j.open('{').kn("type", id.type).kb("user_specific", id.user_specific).kv("data", hex(id.data));
    j.kv("text", id.text).close('}');
  }
  j.close(']');
}

void certs(json_t& j, std::string_view k, const std::vector<cert_t>& v) {
  j.key(k).open('[');
  for (const cert_t& c : v) {
    j.open('{').kn("method", c.method).kv("cert_sn", c.cert_sn).kv("cert_md5", c.cert_md5);
    j.kv("cert_sha1", c.cert_sha1).kv("x509s_dn", c.x509s_dn).kb("has_subject", c.has_subject);
    j.kv("x509i_dn", c.x509i_dn).kb("has_issuer", c.has_issuer).close('}');
  }
  j.close(']');
}

// The order of the entries is kept as in the model, since it is part of what a golden file
// compares.
void auths(json_t& j, std::string_view k, const std::list<auth_ike_t>& v) {
  j.key(k).open('[');
  for (const auth_ike_t& a : v) {
    j.open('{').kv("name", a.name).kn("method", a.method);
    identities(j, "id_local", a.id_local);
    identities(j, "id_remote", a.id_remote);
    certs(j, "cert_local", a.cert_local);
    certs(j, "cert_remote", a.cert_remote);
    certs(j, "cert_trust", a.cert_trust);
    j.kb("no_map_id_local", a.no_map_id_local).kb("no_map_id_remote", a.no_map_id_remote);
    j.kn("send_request", a.send_request).kn("send_cert", a.send_cert).kv("secret", a.secret).close('}');
  }
  j.close(']');
}

void schedules(json_t& j, const std::vector<schedule_t>& v) {
  j.key("schedule").open('[');
  // One buffer serves both texts, which works because kv() copies its argument into the output
  // before the buffer is written again.
  char buf[64];
  for (const schedule_t& s : v) {
    // Zero padding keeps the fields at fixed width, as in 08:00-17:30.
    std::snprintf(buf, sizeof buf, "%02u:%02u-%02u:%02u", s.start_time.hh, s.start_time.mm, s.end_time.hh,
                  s.end_time.mm);
    j.open('{').kn("days", s.days).kv("time", buf);
    std::snprintf(buf, sizeof buf, "%04u.%02u.%02u-%04u.%02u.%02u", s.start_date.yyyy, s.start_date.mm, s.start_date.dd,
                  s.end_date.yyyy, s.end_date.mm, s.end_date.dd);
    j.kv("date", buf).close('}');
  }
  j.close(']');
}

void headers(json_t& j, const std::vector<http_header_t>& v) {
  j.key("header").open('[');
  for (const http_header_t& h : v) {
    // A header may have several values, so they form an array even when there is just one.
    j.open('{').kv("name", h.name).key("value").open('[');
    for (const std::string& s : h.value) j.s(s);
    j.close(']').close('}');
  }
  j.close(']');
}

void texts(json_t& j, std::string_view k, const std::vector<std::string>& v) {
  j.key(k).open('[');
  for (const std::string& s : v) j.s(s);
  j.close(']');
}

// Two-space indentation, one member or element a line; empty arrays and objects stay on one line.
std::string pretty(const std::string& in) {
  std::string out;
  out.reserve(in.size() * 2);
  size_t depth = 0;
  bool inString = false;
  auto newline = [&] {
    out += '\n';
    out.append(depth * 2, ' ');
  };
  for (size_t i = 0; i < in.size(); ++i) {
    const char ch = in[i];
    // Inside a string, brackets, commas and colons are plain text and must not change the depth or
    // break the line.
    if (inString) {
      out += ch;
      // The character after a backslash is copied along with it, so an escaped quote does not end
      // the string. str() always writes something after a backslash, which keeps the index in
      // range.
      if (ch == '\\')
        out += in[++i];
      else if (ch == '"')
        inString = false;
      continue;
    }
    switch (ch) {
      case '"':
        inString = true;
        out += ch;
        break;
      case '{':
      case '[':
        out += ch;
        // Looks one character ahead, writes both brackets of an empty container and leaves the
        // depth alone.
        if (i + 1 < in.size() && (in[i + 1] == '}' || in[i + 1] == ']')) {
          out += in[++i];
          break;
        }
        ++depth;
        newline();
        break;
      case '}':
      case ']':
        // The depth drops before the line break, which puts the closing bracket level with the
        // line that opened the container. It is unsigned, so an unmatched bracket would wrap it
        // around.
        --depth;
        newline();
        out += ch;
        break;
      case ',':
        out += ch;
        newline();
        break;
      case ':':
        out += ": ";
        break;
      default:
        out += ch;
    }
  }
  out += '\n';
  return out;
}

}  // namespace

// Objects that have a section of their own are referred to by id or index elsewhere. Rules and
// filters point at each other, so writing them in place would not end. The member order is fixed
// by the calls below, and changing it changes every golden file.
std::string lpcfg_dump_json(const LPCFG::lsp_t& m) {
  json_t j;
  // Shared transform sets get an index in the order they are first met.
  std::map<const params_ike_t*, size_t> shared;
  // The map is used for lookup only, and the output follows this vector. Walking the map would
  // order the sets by address, which can differ between runs.
  std::vector<const params_ike_t*> order;
  // emplace fails for a set already met, so the first index stays. If one rule uses A and B and
  // the next B and C, the indexes are 0, 1 and 2, and the second rule lists 1 and 2.
  for (const rule_isakmp_t* r : m.isakmpRules())
    for (const params_ike_t* p : r->keyman.transforms)
      if (shared.emplace(p, order.size()).second) order.push_back(p);

  j.open('{');
  const header_t& h = m.header();
  j.key("header").open('{').kv("title", h.title).kv("version", h.version).kv("sn", h.sn);
  j.key("smc_ask").open('[');
  for (const rule_isakmp_t* r : h.smc_ask) j.n(r->id);
  j.close(']').close('}');

  j.key("isakmp").open('[');
  for (const rule_isakmp_t* r : m.isakmpRules()) {
    j.open('{').kn("id", r->id).kv("name", r->name).kn("usage", r->usage);
    j.key("remote").open('[');
    for (const ikepeer_t& p : r->remote) {
      j.open('{').kv("ip", ip(p.ip)).kn("protocol", p.protocol).kn("protocol_written", p.protocol_written);
      j.kn("udp_port", p.udp_port).kn("ike_port", p.ike_port).kn("natt_port", p.natt_port);
      j.kn("tcp_port", p.tcp_port).close('}');
    }
    j.close(']');
    j.kb("no_dpd", r->no_dpd).kn("dpd_idle_time", r->dpd_idle_time).kn("dpd_response_time", r->dpd_response_time);
    j.kn("dpd_retries", r->dpd_retries).kn("peer_type", r->peer_type).kb("autopass", r->autopass);
    const proto_ike_t& k = r->keyman;
    j.key("keyman").open('{').kv("name", k.name);
    auths(j, "auth_am", k.auth_am);
    auths(j, "auth_mm", k.auth_mm);
    j.kb("am_priority", k.am_priority).key("transforms").open('[');
    // Each set was entered by the loop at the top, so the lookup finds it. A set missing from
    // there would silently be added with index 0.
    for (const params_ike_t* p : k.transforms) j.n(shared[p]);
    j.close(']');
    // The unset marker is written as null, so a reader cannot take it for a real level.
    if (k.log_level == proto_ike_t::kLogLevelUnset)
      j.key("log_level").null();
    else
      j.kn("log_level", k.log_level);
    j.key("ppk").open('[');
    for (const ppk_t& p : k.ppk)
      j.open('{').kv("name", p.name).kn("type", p.ppk_id.type).kv("id", p.ppk_id.id).kv("secret", p.secret).close('}');
    j.close(']');
    j.kb("ppk_mandatory", k.ppk_mandatory).kv("internal_address", ip(k.internal_address)).close('}');
    j.key("ipsec_rules").open('[');
    for (const rule_ipsec_t* x : r->ipsec_rules) j.n(x->id);
    j.close(']').close('}');
  }
  j.close(']');

  j.key("params_ike").open('[');
  for (size_t i = 0; i < order.size(); ++i) {
    const params_ike_t& p = *order[i];
    // The index repeats the position in the array, so references from the keyman sections can be
    // followed by eye.
    j.open('{').kn("index", i).kv("name", p.name).kn("expiry_time", p.expiry_time);
    j.kn("expiry_traffic", p.expiry_traffic).kn("expiry_qm", p.expiry_qm);
    algs(j, "cipher", p.cipher);
    algs(j, "hash", p.hash);
    algs(j, "prf", p.prf);
    algs(j, "integrity", p.integrity);
    algs(j, "group", p.group);
    akes(j, p.ake);
    j.kb("no_rekeying", p.no_rekeying).close('}');
  }
  j.close(']');

  j.key("ipsec").open('[');
  for (const rule_ipsec_t* r : m.ipsecRules()) {
    // A rule without an IKE rule shows 0 here, not null.
    j.open('{').kn("id", r->id).kv("name", r->name).kn("keyman", r->keyman ? r->keyman->id : 0);
    j.key("tunnels").open('[');
    for (const tunnel_t& t : r->tunnels) {
      j.open('{').kv("remote", ip(t.remote)).kv("local", ip(t.local)).kn("df_bit", t.df_bit).kn("tos", t.tos);
      j.kb("tos_copy", t.tos_copy).close('}');
    }
    j.close(']').kn("transport", r->transport);
    // As with the log level, the marker for no value becomes null and not a large number.
    if (r->inherited == rule_ipsec_t::kNoInherited)
      j.key("inherited").null();
    else
      j.kn("inherited", r->inherited);
    j.key("pfs").open('[');
    for (const params_pfs_t& p : r->pfs) {
      j.open('{');
      algs(j, "ke", p.ke);
      akes(j, p.ake);
      j.close('}');
    }
    j.close(']').key("bundles").open('[');
    // A bundle has its ah, esp and ipcomp sections in any case. A protocol it does not use can be
    // seen from the empty transforms array.
    for (const PROTO_IPSEC_t* b : r->bundles) {
      j.open('{');
      j.key("ah").open('{').kv("name", b->name_ah).kn("log_level", b->log_level_ah).kb("multicore", b->multicore_ah);
      j.key("transforms").open('[');
      for (const params_ah_t& t : b->transforms_ah) {
        j.open('{').kn("expiry_time", t.expiry_time).kn("expiry_traffic", t.expiry_traffic);
        algs(j, "integrity", t.integrity);
        j.close('}');
      }
      j.close(']').close('}');
      j.key("esp").open('{').kv("name", b->name_esp).kn("log_level", b->log_level_esp);
      j.kb("multicore", b->multicore_esp).key("transforms").open('[');
      for (const params_esp_t& t : b->transforms_esp) {
        j.open('{').kn("expiry_time", t.expiry_time).kn("expiry_traffic", t.expiry_traffic);
        algs(j, "cipher", t.cipher);
        algs(j, "integrity", t.integrity);
        j.close('}');
      }
      j.close(']').close('}');
      j.key("ipcomp").open('{').kv("name", b->name_ipcomp).kn("log_level", b->log_level_ipcomp);
      j.kb("multicore", b->multicore_ipcomp).key("transforms").open('[');
      for (const params_ipcomp_t& t : b->transforms_ipcomp) {
        j.open('{').kn("expiry_time", t.expiry_time).kn("expiry_traffic", t.expiry_traffic);
        algs(j, "compression", t.compression);
        j.close('}');
      }
      // Closes the transforms array, the ipcomp object and the bundle, in that order.
      j.close(']').close('}').close('}');
    }
    j.close(']').kb("randomize_tunnel_order", r->randomize_tunnel_order).kn("replay_window", r->replay_window);
    j.key("filters").open('[');
    for (const cfg_filter_t* f : r->filters) j.n(f->id);
    j.close(']').kb("enable_permanent_sa", r->enable_permanent_sa).close('}');
  }
  j.close(']');

  j.key("filters").open('[');
  for (const cfg_filter_t* f : m.filters()) {
    // Null for an ordinary filter. The result chooses the kind text here and decides further down
    // whether the HTTP members are written.
    const auto* hf = dynamic_cast<const http_filter_t*>(f);
    j.open('{').kn("id", f->id).kv("name", f->name).kv("kind", hf ? "http_filter" : "filter");
    selectors(j, "peer", f->peer);
    selectors(j, "local", f->local);
    j.key("interfaces").open('[');
    for (uint32_t i : f->interfaces) j.n(i);
    j.close(']').key("rules").open('[');
    // Each chain becomes an inner array of rule ids, which keeps the grouping and the order within
    // a chain.
    for (const chain_rule_ipsec_t& c : f->rules) {
      j.open('[');
      for (const rule_ipsec_t* r : c) j.n(r->id);
      j.close(']');
    }
    j.close(']').kn("action", f->action).kb("has_rules", f->has_rules).key("firewall").open('[');
    for (const fwproc_t& p : f->firewall) j.open('{').kv("name", p.name).kv("args", p.args).close('}');
    j.close(']').kn("log_level", f->log_level);
    schedules(j, f->schedule);
    j.kb("refuse_tcp", f->refuse_tcp);
    selectors(j, "peer_modified", f->peer_modified);
    selectors(j, "local_modified", f->local_modified);
    j.kv("comment", f->comment);
    // Only the id of the next clone is written, so an expanded filter appears as a linked list
    // through these ids.
    if (f->expanded_next)
      j.kn("expanded_next", f->expanded_next->id);
    else
      j.key("expanded_next").null();
    j.kn("multi_bundle_count", f->multi_bundle_count);
    // These members are left out entirely for ordinary filters, so readers of the dump must not
    // expect them on each entry.
    if (hf) {
      j.key("proxy").open('{').kn("port", hf->proxy.port).kv("addr", ip(hf->proxy.addr));
      j.kv("fake_addr", ip(hf->proxy.fake_addr)).close('}');
      j.key("http_rules").open('[');
      for (const http_rule_t& r : hf->http_rules) {
        j.open('{');
        texts(j, "method", r.method);
        texts(j, "host", r.host);
        texts(j, "path", r.path);
        headers(j, r.header);
        j.key("response").open('[');
        // A response carries its own headers and action, separate from those of the rule around
        // it.
        for (const http_response_t& resp : r.response) {
          j.open('{');
          headers(j, resp.header);
          j.kn("action", resp.action).close('}');
        }
        j.close(']').key("action").open('{').kn("kind", r.action.kind).kv("ip", ip(r.action.ip));
        j.kn("port", r.action.port).kn("rule", r.action.rule).close('}').close('}');
      }
      j.close(']');
    }
    j.close('}');
  }
  j.close(']');

  texts(j, "interfaces", m.interfaceAliases());
  j.key("ppks").open('[');
  // The key is a pair of type and identity, split here into two members.
  for (const auto& [k, secret] : m.ppks)
    j.open('{').kn("type", k.first).kv("id", k.second).kv("secret", secret).close('}');
  j.close(']');
  j.kn("certRequestDefault", m.certRequestDefault);
  j.key("algorithms").open('[');
  // Only the configured properties are written. Ids, availability and plug-in values are left out,
  // so the result of resolution does not show in this section.
  for (const alg_t* a : m.algs.byName) {
    j.open('{').kv("name", a->name).kn("kind", a->kind).kn("location", a->location);
    // An entry that is not derived from another has an empty source. The conditional makes a
    // temporary string, which lives until kv() has copied it.
    j.kv("source", a->source ? a->source->name : "").close('}');
  }
  j.close(']');
  j.close('}');
  // Indentation comes last, over the finished text, so the writers above need no knowledge of
  // layout.
  return pretty(j.out);
}
