// Reports, listings and the SNMP walk of the SA database.
#include <sadb/sadb_reports.h>

#include <cstdio>
#include <cstring>
#include <ctime>

#include <ike/log_text.h>
#include <logsink/message.h>

#include "sadb_log.h"

namespace {

bool is_ipcomp(const lpsadb_sa_pair& p) { return p.in.protocol == LPSADB_PROTO_IPCOMP; }

// An SPI as its 4 stored bytes, a CPI as its 2.
std::string spi_text(const lpsadb_sa_pair& p, uint32_t spi) { return lpsadb_hex(&spi, is_ipcomp(p) ? 2 : 4); }

const char* mode_name(uint32_t mode) {
  switch (mode & 0xFF) {
    case 1:
      return "Tunnel";
    case 2:
      return "Transport";
    case 17:
      return "Tunnel with UDP-encapsulation";
    case 18:
      return "Transport with UDP-encapsulation";
    case 33:
      return "Tunnel with old UDP-encapsulation";
    case 34:
      return "Transport with old UDP-encapsulation";
    case 49:
      return "Tunnel (TCP encapsulated)";
    case 50:
      return "Transport (TCP encapsulated)";
    default:
      return "";
  }
}

std::string u64text(uint64_t v) { return std::to_string(v); }

bool pair_alive(const lpsadb_sa_pair* p) {
  return !p->in_dead && !p->out_dead && p->in.sa_index != 0 && p->out.sa_index != 0;
}

}  // namespace

void lp_outbuf1k::append(const void* bytes, size_t length) {
  if (length == 0) return;
  if (size_ + length > capacity_) {
    const size_t capacity = size_ + length + 32;
    auto heap = std::make_unique<char[]>(capacity);
    std::memcpy(heap.get(), heap_ ? heap_.get() : inline_, size_);
    heap_ = std::move(heap);
    capacity_ = capacity;
  }
  std::memcpy((heap_ ? heap_.get() : inline_) + size_, bytes, length);
  size_ += length;
}

void lp_outbuf1k_append(lp_outbuf1k& writer, const void* bytes, size_t length) { writer.append(bytes, length); }

void lpsadb_log_append_bundle_selectors(TLogMessage& message, const IkeSelectorPair& selectors) {
  message.text(lpsadb_bundle_selectors_text(selectors));
}

void lpsadb_log_sa_params_block(lp_outbuf1k& t, const lpsadb_sa_pair& p) {
  const uint8_t proto = p.in.protocol;
  const bool ipsec = proto == LPSADB_PROTO_AH || proto == LPSADB_PROTO_ESP;
  t.append("\t");
  t.append(lpsadb_proto_name(proto));
  t.append(" params (#" + std::to_string(p.pair_id) + "):");
  t.append(ipsec ? " \\\n\t\tSPI(in/out): \t" : " \\\n\t\tCPI(in/out): \t");
  t.append(spi_text(p, p.in.spi) + "/" + spi_text(p, p.out.spi));
  if (proto == LPSADB_PROTO_AH) {
    t.append(" \\\n\t\tAuthentication: \t" + p.alg_text);
  } else if (proto == LPSADB_PROTO_ESP) {
    if (!p.integ_text.empty()) t.append(" \\\n\t\tAuthentication: \t" + p.integ_text);
    t.append(" \\\n\t\tEncryption: \t" + p.alg_text);
  } else if (proto == LPSADB_PROTO_IPCOMP) {
    t.append(" \\\n\t\tCompression: \t" + p.alg_text);
  }
  if (p.in.flags & LPSADB_SAF_MULTICORE) t.append(" (multicore)");
  t.append(" \\\n\t\tExpire traffic: \t" + u64text(p.in.hard_bytes / 1024) + "(" + u64text(p.in.soft_bytes / 1024) +
           ") kB");
  t.append(" \\\n\t\tLife time: \t" + std::to_string(p.in.hard_lifetime) + "(" + std::to_string(p.in.soft_lifetime) +
           ") sec");
  t.append(" \\\n\t\tRule: \t" + p.bundle_name);
  if (ipsec) {
    const uint32_t replay = (p.in.flags >> LPSADB_SAF_REPLAY_SHIFT) & 3;
    t.append(" \\\n\t\tAnti-Replay Service: \t");
    t.append(replay == 2 ? "On (ESN)" : replay == 1 ? "On" : "Off");
    if (p.in.replay_window) t.append(", window size: " + std::to_string(p.in.replay_window));
  }
  if (p.rekey_of_spi)
    t.append((is_ipcomp(p) ? " \\\n\t\tRekey from SA with CPI: " : " \\\n\t\tRekey from SA with SPI: ") +
             spi_text(p, p.rekey_of_spi));
}

std::string lpsadb_mode_text(const lpsadb_bundle& b, const lpsadb_endpoint& peer) {
  std::string text = mode_name(b.mode.flags);
  if (b.mode.flags & 1) {
    text += " (" + ike_ipv4_text(peer.address);
    if (peer.port) text += ":" + std::to_string(peer.port);
    text += ")";
  }
  text += (b.mode.flags & LPSADB_MODE_QUIET_FAILURE) ? " Initiator" : " Responder";
  if (b.ikecfg_address) text += ", IKE-CFG client: " + ike_ipv4_text(b.ikecfg_address);
  if (b.mode.flags & LPSADB_MODE_TFC) text += ", TFC on";
  return text;
}

void lpsadb_build_bundle_created(TLogMessage& m, const lpsadb_bundle& b, const lpsadb_endpoint& peer,
                                 const idref& owner) {
  lp_log_set_idref(m, owner);
  m.i32(int32_t(b.id));
  lpsadb_log_append_bundle_selectors(m, b.selectors);
  m.text(lpsadb_mode_text(b, peer));
  m.text(b.filter_name);
  m.text(b.rule_name);
  std::string pfs = b.ke_text;
  for (const auto& ke : b.extra_ke)
    if (!ke.text.empty()) pfs += "+" + ke.text;
  m.text(pfs);
  lp_outbuf1k blocks;
  bool first = true;
  for (const lpsadb_sa_pair* p : {b.ah, b.esp, b.ipcomp}) {
    if (!p) continue;
    if (!first) blocks.append(" \\\n");
    first = false;
    lpsadb_log_sa_params_block(blocks, *p);
  }
  m.text(blocks.view());
}

void lpsadb_build_sa_pair_deleted(TLogMessage& m, const lpsadb_sa_pair& p, uint32_t reason, const idref& owner,
                                  int64_t now) {
  const bool cpi = is_ipcomp(p);
  const size_t spi_len = cpi ? 2 : 4;
  lp_log_set_idref(m, owner);
  m.text(lpsadb_proto_name(p.in.protocol));
  m.i32(int32_t(p.pair_id));
  m.text(cpi ? "CPI" : "SPI");
  m.bytes(&p.in.spi, spi_len);
  m.bytes(&p.out.spi, spi_len);

  std::string traffic;
  if (p.final_out)
    traffic += u64text(p.final_out->c[0]) + " (" + u64text(p.final_out->c[6]) + ")";
  else
    traffic += "-";
  traffic += " / ";
  if (p.final_in)
    traffic += u64text(p.final_in->c[0]) + " (" + u64text(p.final_in->c[8]) + ")";
  else
    traffic += "-";
  m.text(traffic);
  m.i64(int64_t(p.in.hard_bytes / 1024));

  std::string errors;
  if (p.final_in)
    lpsadb_log_append_error_counts(errors, p.final_in->c);
  else
    errors += "-";
  errors += " / ";
  errors += p.final_out ? u64text(p.final_out->c[2]) : "-";
  if (p.final_out) {
    // The path MTU is the 32-bit word after the seventh counter.
    uint32_t pmtu;
    std::memcpy(&pmtu, &p.final_out->c[7], 4);
    if (pmtu) errors += ", PMTU: " + std::to_string(pmtu);
  }
  m.text(errors);
  m.time(p.created);
  m.i64(now - p.created);
  m.i32(int32_t(p.in.hard_lifetime));
  std::string why = lpsadb_delete_reason_name(reason);
  if (p.rekeyed_to_spi)
    why += std::string(cpi ? ", rekey to SA with CPI: " : ", rekey to SA with SPI: ") + spi_text(p, p.rekeyed_to_spi);
  m.text(why);
}

void lpsadb_build_bundle_deleted(TLogMessage& m, const lpsadb_bundle& b, const idref& owner) {
  lp_log_set_idref(m, owner);
  m.i32(int32_t(b.id));
  lp_outbuf1k list;
  for (const lpsadb_sa_pair* p : {b.ah, b.esp, b.ipcomp}) {
    if (!p) continue;
    list.append(" \\\n\t");
    list.append(lpsadb_proto_name(p->in.protocol));
    list.append(" params (#" + std::to_string(p->pair_id));
    list.append(is_ipcomp(*p) ? "):\tCPI(in/out)=" : "):\tSPI(in/out)=");
    list.append(spi_text(*p, p->in.spi) + "/" + spi_text(*p, p->out.spi));
  }
  m.text(list.view());
  m.text(b.filter_name);
  m.text(b.rule_name);
  m.text(lpsadb_delete_reason_name(b.delete_reason));
}

void lpsadb_log_bundle_created(const lpsadb_bundle& bundle, const lpsadb_endpoint& peer, const idref& owner) {
  TLogMessage m(421);
  lpsadb_build_bundle_created(m, bundle, peer, owner);
}

void lpsadb_log_sa_pair_deleted(const lpsadb_sa_pair& pair, uint32_t reason, const idref& owner) {
  TLogMessage m(425);
  lpsadb_build_sa_pair_deleted(m, pair, reason, owner, int64_t(std::time(nullptr)));
}

void lpsadb_log_bundle_deleted(const lpsadb_bundle& bundle, const idref& owner) {
  TLogMessage m(426);
  lpsadb_build_bundle_deleted(m, bundle, owner);
}

void sadbGetBundleList(uint64_t saref, std::vector<uint32_t>& ids) {
  lpsadb_shared_guard guard;
  lpsadb_lock_shared(guard);
  const lpsadb_owner* owner = lpsadb_find_owner(saref);
  if (!owner) {
    TLogMessage m(410, -1);
    m.text("sadbGetBundleList saref not found: ");
    m.bytes(&saref, 8);
    return;
  }
  ids.reserve(ids.size() + owner->bundle_count);
  lpsadb_for_each_owner_bundle(owner, [&](const lpsadb_bundle* bp) {
    const lpsadb_bundle& b = *bp;
    for (const lpsadb_sa_pair* p : {b.ah, b.esp, b.ipcomp})
      if (p && !pair_alive(p)) return;
    ids.push_back(b.id);
  });
}

bool sadbGetBundleParams(uint64_t saref, uint32_t bundle_id, IkeSelectorPair& selectors, lpsadb_filter_ref& filter,
                         uint32_t& ipsec_rule) {
  lpsadb_shared_guard guard;
  lpsadb_lock_shared(guard);
  const lpsadb_bundle* b = lpsadb_find_bundle(bundle_id);
  if (!b) {
    TLogMessage m(409);
    m.text("sadbGetBundleParams bundle not found saref: " + lpsadb_hex(&saref, 8) +
           ", bnd id: " + std::to_string(bundle_id));
    return false;
  }
  filter = b->filter;
  ipsec_rule = b->ipsec_rule;
  selectors = b->selectors;
  return true;
}

void sadbGetSaList(uint64_t saref, std::vector<uint32_t> (&spis)[3], const idref& ref) {
  lpsadb_shared_guard guard;
  lpsadb_lock_shared(guard);
  std::string text = "sadbGetSaList saref: " + lpsadb_hex(&saref, 8);
  const lpsadb_owner* owner = lpsadb_find_owner(saref);
  if (owner) {
    for (auto& v : spis) v.reserve(v.size() + owner->bundle_count);
    lpsadb_for_each_owner_bundle(owner, [&](const lpsadb_bundle* bp) {
      const lpsadb_bundle& b = *bp;
      const lpsadb_sa_pair* pairs[3] = {b.ah, b.esp, b.ipcomp};
      for (int i = 0; i < 3; ++i)
        if (pairs[i] && !pairs[i]->in_dead && pairs[i]->in.sa_index) spis[i].push_back(pairs[i]->in.spi);
    });
    text += ", found, bundles: " + std::to_string(owner->bundle_count);
  } else {
    text += ", not found";
  }
  TLogMessage m(409);
  lp_log_set_idref(m, ref);
  m.text(text);
}

namespace {

lpsadb_sa_pair* slot_pair(const lpsadb_bundle& b, uint32_t slot) {
  lpsadb_sa_pair* p = b.pair(slot);
  // A shared IPcomp pair belongs to the walk of its owning bundle.
  if (p && slot == LPSADB_SLOT_IPCOMP && p->bundle != &b) return nullptr;
  return p;
}

lpsadb_sa_pair* first_pair(const lpsadb_bundle& b, uint32_t from_slot) {
  for (uint32_t s = from_slot; s <= LPSADB_SLOT_IPCOMP; ++s)
    if (lpsadb_sa_pair* p = slot_pair(b, s)) return p;
  return nullptr;
}

}  // namespace

lpsadb_sa_pair* lpsadb_snmp_next_sa(lpsadb_db& db, int32_t index) {
  auto it = db.bundles.begin();
  uint32_t slot = LPSADB_SLOT_AH;
  if (index != -1) {
    const uint32_t id = uint32_t(index) >> 2;
    it = db.bundles.lower_bound(id);
    if (it != db.bundles.end() && it->first == id) slot = (uint32_t(index) & 3) + 1;
  }
  // A bundle whose only pair is an IPcomp pair owned by another yields nothing: the walk goes on to the next one.
  for (; it != db.bundles.end(); ++it, slot = LPSADB_SLOT_AH)
    if (lpsadb_sa_pair* p = first_pair(*it->second, slot)) return p;
  return nullptr;
}

const lpsadb_stats* lpsadb_get_stats() { return &lpsadb_tables().stats; }
