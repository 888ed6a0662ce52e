// The filter section, the chains of its rules and the expansion of a filter into one filter per selector pair.
#include <lp_cfg/filter.h>
#include <lp_cfg/ike.h>

#include "lp_cfg_fields.h"

#include <optstore/listener.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>

using cfg::_rctx;
using cfg::report_error;
using cfg::section_t;
using lpcfg_fields::list;
using lpcfg_fields::parseFields;
using lpcfg_fields::single;

bool (*lpcfg_expand_filters_enabled)() = [] { return ZOZIDUV::server.LOG.EXPAND_LSP_FILTERS.get(); };

// ---- expansion ----

namespace {

// One position inside a selector record; -1 where the record's sequence is empty (or does not apply).
struct SelectorCursor {
  const SelectorRecord* record;
  int ip = -1;
  int protocol = -1;
  int port = -1;
  int icmp_type = -1;
  int icmp_code = -1;

  uint8_t protocolValue() const { return protocol < 0 ? 0 : record->protocol[static_cast<size_t>(protocol)]; }
};

// Indexes 0..n-1, or the one pass -1 for an empty sequence.
template <class F>
void forEachIndex(size_t n, F&& f) {
  if (n == 0) {
    f(-1);
    return;
  }
  for (size_t i = 0; i < n; ++i) f(static_cast<int>(i));
}

void positions(const SelectorRecord& r, std::vector<SelectorCursor>& out) {
  forEachIndex(r.ip.size(), [&](int ip) {
    forEachIndex(r.protocol.size(), [&](int proto) {
      SelectorCursor c{&r, ip, proto};
      const uint8_t p = c.protocolValue();
      if (p == 6 || p == 17) {
        forEachIndex(r.port.size(), [&](int port) {
          c.port = port;
          out.push_back(c);
        });
      } else if (p == 1) {
        forEachIndex(r.icmp_type.size(), [&](int type) {
          forEachIndex(r.icmp_code.size(), [&](int code) {
            c.icmp_type = type;
            c.icmp_code = code;
            out.push_back(c);
          });
        });
      } else {
        out.push_back(c);
      }
    });
  });
}

// Counts are held at kExpansionMaxSteps + 1 once past it, so no product or sum of two of them can overflow.
uint64_t capped(uint64_t n) { return std::min<uint64_t>(n, kExpansionMaxSteps + 1); }
uint64_t cappedPasses(size_t n) { return capped(std::max<size_t>(n, 1)); }

// The number of positions positions() yields for the record.
uint64_t positionCount(const SelectorRecord& r) {
  uint64_t perIp = r.protocol.empty() ? 1 : 0;
  for (uint8_t p : r.protocol) {
    if (p == 6 || p == 17)
      perIp += cappedPasses(r.port.size());
    else if (p == 1)
      perIp += capped(cappedPasses(r.icmp_type.size()) * cappedPasses(r.icmp_code.size()));
    else
      ++perIp;
    perIp = capped(perIp);
    if (perIp > kExpansionMaxSteps) break;
  }
  return capped(cappedPasses(r.ip.size()) * perIp);
}

uint64_t positionCount(const std::vector<SelectorRecord>& records) {
  uint64_t n = 0;
  for (const SelectorRecord& r : records) {
    n = capped(n + positionCount(r));
    if (n > kExpansionMaxSteps) break;
  }
  return n;
}

SelectorRecord selector_from_cursor(const SelectorCursor& c, uint8_t x) {
  const SelectorRecord& r = *c.record;
  SelectorRecord s;
  if (c.ip >= 0) s.ip.push_back(r.ip[static_cast<size_t>(c.ip)]);
  if (c.protocol >= 0)
    s.protocol.push_back(r.protocol[static_cast<size_t>(c.protocol)]);
  else if (x != 0)
    s.protocol.push_back(x);
  if (c.port >= 0) s.port.push_back(r.port[static_cast<size_t>(c.port)]);
  if (c.icmp_type >= 0) s.icmp_type.push_back(r.icmp_type[static_cast<size_t>(c.icmp_type)]);
  if (c.icmp_code >= 0) s.icmp_code.push_back(r.icmp_code[static_cast<size_t>(c.icmp_code)]);
  return s;
}

// Every filter the expansion adds is a copy of the written one with a single position on each side, so what the
// written filter carries besides its selectors (its comment, the argument texts of its firewall procedures, its
// interfaces, schedules and chains) is paid again for every pair. A plain copy takes about a kilobyte, some 70 MB
// at the pair bound; this bound keeps a filter that carries kilobytes of comment or arguments to the same order,
// where the pairs alone would let a text of a few kilobytes ask for gigabytes.
constexpr uint64_t kExpansionMaxBytes = uint64_t{128} << 20;
// A heap block of n bytes with what the allocator adds to it; none for an empty field.
uint64_t block(uint64_t n) { return n ? n + 32 : 0; }

// The bytes one copy of the filter costs: the filter itself, its name with the number added, the one-position
// selector records on both sides (address, protocol, and port or ICMP type and code) and what its fields hold.
uint64_t copyCost(const LPCFG::cfg_filter_t& f) {
  uint64_t n = block(sizeof(LPCFG::cfg_filter_t)) + block(f.name.size() + 12);
  n += 2 * (block(sizeof(SelectorRecord)) + 4 * block(sizeof(NetRange)));
  n += block(f.comment.size());
  for (const LPCFG::fwproc_t& p : f.firewall)
    n += block(sizeof(LPCFG::fwproc_t) + 2 * sizeof(void*)) + block(p.name.size()) + block(p.args.size());
  n += block(f.interfaces.size() * sizeof(uint32_t));
  n += block(f.schedule.size() * sizeof(LPCFG::schedule_t));
  for (const LPCFG::chain_rule_ipsec_t& chain : f.rules)
    n += block(sizeof(chain) + 2 * sizeof(void*)) + block(chain.size() * sizeof(void*));
  return n;
}

}  // namespace

bool selector_protocol_match(uint8_t peerProtocol, uint8_t localProtocol, uint8_t& x) {
  x = 0;
  if (peerProtocol == localProtocol) return true;
  if (peerProtocol != 0 && localProtocol != 0) return false;
  x = peerProtocol ? peerProtocol : localProtocol;
  return true;
}

LPCFG::cfg_filter_t* lpcfg_clone_filter(LPCFG::id_table_t<LPCFG::cfg_filter_t>& table, const LPCFG::cfg_filter_t& f,
                                        uint32_t n, LPCFG::cfg_filter_t* previous) {
  auto* clone = new LPCFG::cfg_filter_t(f);
  table.add(clone);
  clone->expanded_next = nullptr;
  previous->expanded_next = clone;
  char suffix[16];
  std::snprintf(suffix, sizeof suffix, "_#%u", n);
  clone->name += suffix;
  return clone;
}

bool lpcfg_expand_filter(LPCFG::id_table_t<LPCFG::cfg_filter_t>& table, LPCFG::cfg_filter_t& f) {
  if (!f.peer_modified.empty() || !f.local_modified.empty()) return true;
  // Every record yields at least one position, so this product also covers reading the local positions once for
  // each peer record.
  const uint64_t peerPositions = positionCount(f.peer);
  const uint64_t localPositions = positionCount(f.local);
  const uint64_t steps = f.peer.empty() || f.local.empty() ? capped(peerPositions + localPositions)
                                                           : capped(peerPositions * localPositions);
  const uint64_t added = steps > 1 ? steps - 1 : 0;
  if (steps > kExpansionMaxSteps || (added > 0 && table.items.size() + added > kExpansionMaxFilters)) return false;
  // steps is at most kExpansionMaxSteps here and a copy's cost is bounded by the text, so the product fits.
  if (added > 0 && added * copyCost(f) > kExpansionMaxBytes) return false;
  std::vector<SelectorRecord> P = std::move(f.peer);
  std::vector<SelectorRecord> L = std::move(f.local);
  f.peer.clear();
  f.local.clear();
  std::vector<SelectorRecord> P1, L1;
  uint32_t k = 0;
  LPCFG::cfg_filter_t* previous = &f;
  auto combination = [&](const SelectorCursor* p, const SelectorCursor* l, uint8_t x) {
    ++k;
    std::vector<SelectorRecord>* peer = &P1;
    std::vector<SelectorRecord>* local = &L1;
    if (k > 1) {
      previous = lpcfg_clone_filter(table, f, k, previous);
      peer = &previous->peer;
      local = &previous->local;
    }
    if (p) peer->push_back(selector_from_cursor(*p, x));
    if (l) local->push_back(selector_from_cursor(*l, x));
  };
  std::vector<SelectorCursor> pp, lp;
  if (P.empty() != L.empty()) {
    const bool peerSide = !P.empty();
    for (const SelectorRecord& r : peerSide ? P : L) {
      pp.clear();
      positions(r, pp);
      for (const SelectorCursor& c : pp) combination(peerSide ? &c : nullptr, peerSide ? nullptr : &c, 0);
    }
  } else if (!P.empty()) {
    for (const SelectorRecord& p : P) {
      pp.clear();
      positions(p, pp);
      for (const SelectorRecord& l : L) {
        lp.clear();
        positions(l, lp);
        for (const SelectorCursor& a : pp) {
          for (const SelectorCursor& b : lp) {
            uint8_t x = 0;
            if (selector_protocol_match(a.protocolValue(), b.protocolValue(), x)) combination(&a, &b, x);
          }
        }
      }
    }
    if (k == 0) {
      // No pair can meet: left empty the filter would match any address, so it keeps what was written.
      f.peer = std::move(P);
      f.local = std::move(L);
      return true;
    }
  }
  f.peer = std::move(P1);
  f.local = std::move(L1);
  if (k > 1) f.name += "_#1";
  return true;
}

// ---- filter section ----

namespace {

// The catalogue's free-text warning; its policy warnings have no text for a filter kept unexpanded.
constexpr uint16_t kMsgWarning = 7;

// One chain of the rules field, from its "(" to its ")": PASS, DROP or one IPsec rule.
void readRuleChain(_rctx& c, LPCFG::cfg_filter_t& f) {
  if (!c.reader->skipChar(*c._pos, '(')) report_error(c, CFGLOG_CHAIN_EXPECTED);
  if (c.reader->skipChar(*c._pos, ')')) return;
  // Reported with the position of the filter's body.
  auto badChain = [&] {
    c.reader->error(CFGLOG_BAD_CHAIN_RULE_IPSEC,
                    {c.section->type, c.section->name, c.reader->positionText(c.section->body_begin)});
  };
  bool canAdd = true;
  for (;;) {
    const bool pass = c.reader->skipLiteral(*c._pos, "PASS", 4);
    if (pass || c.reader->skipLiteral(*c._pos, "DROP", 4)) {
      if (!canAdd || f.action != 0) badChain();
      f.action = pass ? 1 : 2;
      if (c.reader->skipChar(*c._pos, ')')) return;
      if (c.reader->skipChar(*c._pos, ',')) badChain();
      report_error(c, CFGLOG_CHIAN_END_EXPECTED);
    }
    if (!canAdd) badChain();
    lpcfg_read_section_value(c, "rule_ipsec", [&](section_t* s) {
      LPCFG::rule_ipsec_t* rule = nullptr;
      lpcfg_parse_rule_ipsec(c, s, rule);
      f.rules.push_back({rule});
      if (f.action == 0) f.action = rule->id;
    });
    canAdd = false;
    if (c.reader->skipChar(*c._pos, ')')) return;
    if (!c.reader->skipChar(*c._pos, ',')) report_error(c, CFGLOG_CHIAN_END_EXPECTED);
    if (c.reader->skipChar(*c._pos, ')')) return;
  }
}

}  // namespace

bool lpcfg_read_filter_field(_rctx& c, LPCFG::cfg_filter_t& f) {
  const std::string_view name = c.field;
  auto selectors = [&](std::vector<SelectorRecord>& target) {
    list(c, [&] {
      lpcfg_read_section_value(c, "netobj", [&](section_t* s) { lpcfg_parse_netobj(c, s, target.emplace_back()); });
    });
  };
  if (name == "peer") {
    selectors(f.peer);
  } else if (name == "local") {
    selectors(f.local);
  } else if (name == "peer_modified") {
    selectors(f.peer_modified);
  } else if (name == "local_modified") {
    selectors(f.local_modified);
  } else if (name == "interfaces") {
    list(c, [&] {
      const char* p = *c._pos;
      std::string_view alias;
      if (!c.reader->readIdentifier(p, alias)) report_error(c, CFGLOG_EXTREF_EXPECTED);
      f.interfaces.push_back(lpcfg_read_interface_alias(c));
    });
  } else if (name == "firewall") {
    list(c, [&] { __lp_cfg_parse_fwproc(c, f.firewall.emplace_back()); });
  } else if (name == "schedule") {
    list(c, [&] {
      lpcfg_read_section_value(c, "schedule",
                               [&](section_t* s) { lpcfg_parse_schedule(c, s, f.schedule.emplace_back()); });
    });
  } else if (name == "log_level") {
    single(c, [&] { f.log_level = lpcfg_read_enum(c, emap_log_level); });
  } else if (name == "refuse_tcp") {
    single(c, [&] { f.refuse_tcp = lpcfg_read_bool(c); });
  } else if (name == "multi_bundle_count") {
    single(c, [&] { f.multi_bundle_count = lpcfg_read_uint(c, 0, 255); });
  } else {
    return false;
  }
  return true;
}

bool lpcfg_filter_schedule_active(cfg::reader_t& r, LPCFG::cfg_filter_t& f) {
  if (f.schedule.empty()) return true;
  int64_t next = 0;
  bool active = false;
  for (const LPCFG::schedule_t& s : f.schedule) {
    if (lpcfg_schedule_active(s, r.now, next)) {
      active = true;
      break;
    }
  }
  LPCFG::lsp_t& model = *r.model;
  if (next != 0 && (model.nextReloadTime_ == 0 || model.nextReloadTime_ > next)) model.nextReloadTime_ = next;
  return active;
}

void lpcfg_set_filter_aside(LPCFG::lsp_t& model, LPCFG::cfg_filter_t* f) {
  auto& table = model.filters_;
  if (!table.items.empty() && table.items.back() == f) {
    table.items.pop_back();
    table.nextId = table.nextId == table.minId ? table.maxId : table.nextId - 1;
  }
  model.inactiveFilters.push_back(f);
  f->id = 0;
  for (const LPCFG::chain_rule_ipsec_t& chain : f->rules)
    for (LPCFG::rule_ipsec_t* rule : chain)
      if (rule->keyman) rule->keyman->usage |= 4;
}

void lpcfg_activate_filter(LPCFG::cfg_filter_t* f) {
  for (const LPCFG::chain_rule_ipsec_t& chain : f->rules) {
    for (LPCFG::rule_ipsec_t* rule : chain) {
      rule->filters.push_back(f);
      if (rule->keyman) rule->keyman->usage |= 2;
    }
  }
}

void lpcfg_parse_filter_section(cfg::reader_t& r, section_t* section) {
  if (section->object) return;
  LPCFG::lsp_t& model = *r.model;
  auto* f = new LPCFG::cfg_filter_t;
  model.filters_.add(f);
  section->object = f;
  f->name = std::string(section->name);
  const char* cb = nullptr;
  const char* ce = nullptr;
  if (r.sectionComment(section, cb, ce)) f->comment.assign(cb, static_cast<size_t>(ce - cb));
  parseFields(r, section, nullptr, [&](_rctx& c) {
    if (c.field == "rules") {
      list(c, [&] { readRuleChain(c, *f); });
      return true;
    }
    return lpcfg_read_filter_field(c, *f);
  });
  f->has_rules = !f->rules.empty();
  if (f->action == 0 && f->rules.empty()) f->action = 2;
  if (!lpcfg_filter_schedule_active(r, *f)) {
    lpcfg_set_filter_aside(model, f);
    return;
  }
  lpcfg_activate_filter(f);
  if (lpcfg_expand_filters_enabled() && !lpcfg_expand_filter(model.filters_, *f)) {
    const std::string text = "Local Policy parse warning at line: " + r.positionText(section->body_begin) +
                             ", in section: " + std::string(section->type) + " " + f->name +
                             " ( ... not expanded: its selectors give more than " + std::to_string(kExpansionMaxSteps) +
                             " combinations, copies of more than " + std::to_string(kExpansionMaxBytes) +
                             " bytes, or the policy more than " + std::to_string(kExpansionMaxFilters) + " filters";
    r.warning(kMsgWarning, {text});
  }
}
