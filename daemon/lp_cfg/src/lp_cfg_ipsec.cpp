// The IPsec sections: rules, tunnels, SA bundles, their protocol sections and transforms.
#include <lp_cfg/ike.h>

#include "lp_cfg_fields.h"

#include <algorithm>
#include <cstdlib>

using cfg::_rctx;
using cfg::report_error;
using cfg::section_t;
using lpcfg_fields::list;
using lpcfg_fields::parseFields;
using lpcfg_fields::single;

namespace {

// Algorithm kinds of the transforms (kernel location).
constexpr uint32_t kCipher = 0;
constexpr uint32_t kIntegrity = 3;
constexpr uint32_t kCompression = 5;
constexpr uint32_t kKernel = 1;

// Runs lpcfg_parse_alg for the elements of the current list field, all of them filling the same
// out.
void readAlgs(_rctx& c, LPCFG::alg_list_t& out, uint32_t kind, uint32_t location, bool noneAllowed) {
  list(c, [&] { lpcfg_parse_alg(c, out, kind, location, noneAllowed); });
}

// Lifetimes common to the three transform kinds.
template <class T>
bool readLifetime(_rctx& c, T& t) {
  // Works for any type that has both lifetime members. The limits admit the whole 32-bit range, 0
  // included. A false return means the field is not a lifetime, and the caller goes on to test its
  // own names.
  if (c.field == "expiry_time")
    single(c, [&] { t.expiry_time = lpcfg_read_uint(c, 0, 0xFFFFFFFFu); });
  else if (c.field == "expiry_traffic")
    single(c, [&] { t.expiry_traffic = lpcfg_read_uint(c, 0, 0xFFFFFFFFu); });
  else
    return false;
  return true;
}

// Lifetimes are tried first, then the protocol's own field. The callback returns false for a name
// it does not handle, which leaves the unknown field to parseFields; the ESP and IPcomp parsers
// work the same way.
void parseAh(const _rctx& ref, section_t* section, LPCFG::params_ah_t& t) {
  lpcfg_check_section_type(&ref, section, {"params_ah"});
  parseFields(*ref.reader, section, &ref, [&](_rctx& c) {
    if (readLifetime(c, t)) return true;
    if (c.field != "integrity") return false;
    readAlgs(c, t.integrity, kIntegrity, kKernel, false);
    return true;
  });
}

void parseEsp(const _rctx& ref, section_t* section, LPCFG::params_esp_t& t) {
  lpcfg_check_section_type(&ref, section, {"params_esp"});
  // Unlike AH, ESP passes noneAllowed as true for integrity; the cipher gets false.
  parseFields(*ref.reader, section, &ref, [&](_rctx& c) {
    if (readLifetime(c, t)) return true;
    if (c.field == "cipher")
      readAlgs(c, t.cipher, kCipher, kKernel, false);
    else if (c.field == "integrity")
      readAlgs(c, t.integrity, kIntegrity, kKernel, true);
    else
      return false;
    return true;
  });
}

void parseIpcomp(const _rctx& ref, section_t* section, LPCFG::params_ipcomp_t& t) {
  lpcfg_check_section_type(&ref, section, {"params_ipcomp"});
  parseFields(*ref.reader, section, &ref, [&](_rctx& c) {
    if (readLifetime(c, t)) return true;
    if (c.field != "compression") return false;
    readAlgs(c, t.compression, kCompression, kKernel, false);
    return true;
  });
}

// One protocol of the bundle; `at` is where its element begins, for the order error.
void parseProtocol(const _rctx& ref, section_t* section, LPCFG::PROTO_IPSEC_t& b, const char* at) {
  // kind is the position of the section's type in this list: 0 for AH, 1 for ESP, 2 for IPcomp.
  // The choices below and kTypes depend on that order, so a change here must be made there too.
  const size_t kind = lpcfg_check_section_type(&ref, section, {"proto_ah", "proto_esp", "proto_ipcomp"});
  // AH, ESP, IPcomp: each at most once and in that order.
  const bool ordered = kind == 0   ? b.transforms_ah.empty() && b.transforms_esp.empty() && b.transforms_ipcomp.empty()
                       : kind == 1 ? b.transforms_esp.empty() && b.transforms_ipcomp.empty()
                                   : b.transforms_ipcomp.empty();
  // An element is in order if its own list and those of the later protocols are still empty. AH
  // followed by ESP passes; ESP followed by AH fails because transforms_esp is already filled, and
  // a second ESP fails for the same reason.
  if (!ordered) {
    // The error is reported through a copy of the context, so it points at the start of the
    // element without moving the real read position.
    _rctx e = ref;
    e._pos = &at;
    report_error(e, CFGLOG_BAD_CHAIN_PROTO_IPSEC);
  }
  // The bundle keeps a separate name, log level and multicore flag per protocol; these references
  // select the set once, so the field code below needs no further cases for them.
  std::string& name = kind == 0 ? b.name_ah : kind == 1 ? b.name_esp : b.name_ipcomp;
  uint32_t& logLevel = kind == 0 ? b.log_level_ah : kind == 1 ? b.log_level_esp : b.log_level_ipcomp;
  bool& multicore = kind == 0 ? b.multicore_ah : kind == 1 ? b.multicore_esp : b.multicore_ipcomp;
  name = lpcfg_section_name(ref, section);
  parseFields(*ref.reader, section, &ref, [&](_rctx& c) {
    if (c.field == "transforms") {
      static constexpr std::string_view kTypes[] = {"params_ah", "params_esp", "params_ipcomp"};
      list(c, [&] {
        // Each transform is appended first and then filled in place, so the lists keep the order
        // of the configuration.
        lpcfg_read_section_value(c, kTypes[kind], [&](section_t* s) {
          if (kind == 0)
            parseAh(c, s, b.transforms_ah.emplace_back());
          else if (kind == 1)
            parseEsp(c, s, b.transforms_esp.emplace_back());
          else
            parseIpcomp(c, s, b.transforms_ipcomp.emplace_back());
        });
      });
    } else if (c.field == "log_level") {
      single(c, [&] { logLevel = lpcfg_read_enum(c, emap_log_level); });
    } else if (c.field == "multicore") {
      single(c, [&] { multicore = lpcfg_read_bool(c); });
    } else {
      return false;
    }
    return true;
  });
}

// rand() as a uniform random bit generator for std::shuffle.
struct crand_t {
  using result_type = unsigned;
  // std::shuffle needs an unsigned result type and the exact bounds of the generator, here 0 to
  // RAND_MAX. The sequence comes from the process-wide rand() state and so depends on how that was
  // seeded.
  static constexpr result_type min() { return 0; }
  static constexpr result_type max() { return RAND_MAX; }
  result_type operator()() const { return static_cast<result_type>(std::rand()); }
};

}  // namespace

// The links of one chain all fill the same bundle, and this is what lets parseProtocol check their
// order against what is already there.
void lpcfg_parse_bundle(_rctx& c, LPCFG::PROTO_IPSEC_t& out) {
  lpcfg_read_chain(c, [&](_rctx& e, uint32_t) {
    // Blanks are skipped before the position is saved, so an order error points at the element
    // itself and not at the space before it.
    e.reader->skipSpaces(*e._pos);
    const char* at = *e._pos;
    lpcfg_read_section_value(e, "PROTO_IPSEC", [&](section_t* s) { parseProtocol(e, s, out, at); });
  });
}

// Fills a tunnel that the caller has already placed in its rule; a field that is not given keeps
// the value it had on entry.
void lpcfg_parse_tunnel(const _rctx& ref, section_t* section, LPCFG::tunnel_t& out) {
  lpcfg_check_section_type(&ref, section, {"tunnel"});
  parseFields(*ref.reader, section, &ref, [&](_rctx& c) {
    const std::string_view f = c.field;
    if (f == "remote" || f == "local") {
      uint32_t& target = f == "remote" ? out.remote : out.local;
      single(c, [&] { lpcfg_read_section_value(c, "netip", [&](section_t* s) { lpcfg_parse_netip(c, s, target); }); });
    } else if (f == "df_bit") {
      single(c, [&] { out.df_bit = lpcfg_read_enum(c, emap_df_bit); });
    } else if (f == "tos") {
      single(c, [&] {
        // The word COPY has to be tried before the number, since it cannot be read as one. It sets
        // only tos_copy; a number from 0 to 255 is stored in tos and turns copying off.
        if (c.reader->skipLiteral(*c._pos, "COPY", 4)) {
          out.tos_copy = 1;
        } else {
          out.tos = static_cast<uint8_t>(lpcfg_read_uint(c, 0, 0xFF));
          out.tos_copy = 0;
        }
      });
    } else {
      return false;
    }
    return true;
  });
}

// Builds a rule on the first reference to its section and returns the same object on later ones,
// so two references to one section share a single rule.
void lpcfg_parse_rule_ipsec(const _rctx& ref, section_t* section, LPCFG::rule_ipsec_t*& out) {
  lpcfg_check_section_type(&ref, section, {"rule_ipsec"});
  if (section->object) {
    out = static_cast<LPCFG::rule_ipsec_t*>(section->object);
    section->used = true;
    return;
  }
  auto* rule = new LPCFG::rule_ipsec_t;
  // The rule is entered in the model before its fields are read, so it already belongs to a table
  // if reading stops on an error.
  ref.reader->model->ipsec.add(rule);
  // Recorded before the body is read: a reference back to this section met while parsing then
  // finds the object instead of starting a second parse.
  section->object = rule;
  rule->name = lpcfg_section_name(ref, section);
  out = rule;
  // group and pfs are collected locally because the fields may come in any order, while rule->pfs
  // needs the group entry first.
  LPCFG::alg_list_t group;
  std::vector<LPCFG::params_pfs_t> pfs;
  bool nopfs = false;
  // The body is read with a position of its own, and the context links back to ref as its parent.
  const char* pos = section->body_begin;
  _rctx c{ref.reader, &pos, section, {}, {}, &ref};
  // Shared by "tunnel" and "tunnels", so both forms append to the same rule->tunnels.
  auto readTunnel = [&] {
    lpcfg_read_section_value(c, "tunnel",
                             [&](section_t* s) { lpcfg_parse_tunnel(c, s, rule->tunnels.emplace_back()); });
  };
  while (__lpcfg_auto_read_next_field(c)) {
    const std::string_view f = c.field;
    if (f == "tunnel") {
      single(c, readTunnel);
    } else if (f == "tunnels") {
      list(c, readTunnel);
    } else if (f == "transport") {
      single(c, [&] { rule->transport = lpcfg_read_enum(c, emap_transport); });
    } else if (f == "keyman") {
      single(c, [&] {
        lpcfg_read_section_value(c, "rule_isakmp", [&](section_t* s) { lpcfg_parse_rule_isakmp(c, s, rule->keyman); });
      });
    } else if (f == "group") {
      list(c, [&] { lpcfg_parse_alg(c, group, 4, 0, false); });
    } else if (f == "pfs") {
      list(c, [&] {
        // Kept so that an error about a repeated word points at the word and not behind it.
        const char* at = *c._pos;
        if (c.reader->skipLiteral(*c._pos, "NOPFS", 5)) {
          if (nopfs) {
            *c._pos = at;
            report_error(c, CFGLOG_ASSIGMENT_MULTIPLE_INSTANCES, {"NOPFS"});
          }
          nopfs = true;
          // NOPFS and INHERITED each add an empty entry that holds their place among the choices,
          // so the order written in the configuration is kept. Each word may appear once.
          pfs.emplace_back();
        } else if (c.reader->skipLiteral(*c._pos, "INHERITED", 9)) {
          if (rule->inherited != LPCFG::rule_ipsec_t::kNoInherited) {
            *c._pos = at;
            report_error(c, CFGLOG_ASSIGMENT_MULTIPLE_INSTANCES, {"INHERITED"});
          }
          // The index counts the pfs list as written, without the group entry placed in front
          // later. With NOPFS followed by INHERITED it is 1, while the entry itself ends up at
          // rule->pfs[2]. kNoInherited means the word has not been seen.
          rule->inherited = static_cast<uint32_t>(pfs.size());
          pfs.emplace_back();
        } else {
          lpcfg_read_section_value(c, "params_pfs",
                                   [&](section_t* s) { lpcfg_parse_params_pfs(c, s, pfs.emplace_back()); });
        }
      });
    } else if (f == "bundles") {
      list(c, [&] {
        auto* bundle = new LPCFG::PROTO_IPSEC_t;
        // Attached to the rule before parsing, so a bundle that is only partly read can still be
        // reached through its rule.
        rule->bundles.push_back(bundle);
        lpcfg_parse_bundle(c, *bundle);
      });
    } else if (f == "replay_window") {
      single(c, [&] { rule->replay_window = lpcfg_read_enum(c, emap_replay_window); });
    } else if (f == "randomize_tunnel_order") {
      single(c, [&] { rule->randomize_tunnel_order = lpcfg_read_bool(c); });
    } else if (f == "enable_permanent_sa") {
      single(c, [&] { rule->enable_permanent_sa = lpcfg_read_bool(c); });
    } else {
      report_error(c, CFGLOG_FIELD_UNKNOWN);
    }
  }
  // keyman is the one field required here, because the rule is entered in that ISAKMP rule's
  // ipsec_rules below. The check waits for the end of the body since fields have no fixed order.
  if (!rule->keyman)
    c.reader->error(CFGLOG_SECTION_FIELD_MISSING,
                    {section->type, section->name, c.reader->positionText(section->body_begin), "keyman"});
  // The group entry leads the PFS choices, also when empty.
  rule->pfs.reserve(pfs.size() + 1);
  // A rule with a group and two pfs elements ends with three entries; one with neither still has a
  // single entry with an empty ke. Code that reads rule->pfs can therefore count on a first
  // element.
  rule->pfs.emplace_back().ke = std::move(group);
  for (LPCFG::params_pfs_t& p : pfs) rule->pfs.push_back(std::move(p));
  // The link back from the ISAKMP rule. It is made once per rule, since a repeated reference
  // returns early above.
  rule->keyman->ipsec_rules.push_back(rule);
  // Shuffled once, when the rule is built, so the order then stays fixed for the life of this
  // rule. It must come after the loop, when all tunnels are present.
  if (rule->randomize_tunnel_order) std::shuffle(rule->tunnels.begin(), rule->tunnels.end(), crand_t{});
  lpcfg_section_end(c);
}
