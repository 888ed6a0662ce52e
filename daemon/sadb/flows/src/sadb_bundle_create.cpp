// Bundle creation from a negotiated Child SA: fill, load each SA pair, push onto the filter, enter the tables; on
// any failure kill what was loaded and destroy the bundle.
#include <sadb/sadb_bundle_create.h>
#include <sadb/sadb_events.h>
#include <sadb/sadb_reports.h>

#include "sadb_log.h"
#include "sadb_policy_ref.h"

#include <arpa/inet.h>

#include <ike/alg_vocab.h>
#include <lp_cfg/ikecfg_client.h>
#include <lp_cfg/installed.h>
#include <optstore/listener.h>
#include <policy/lsp_names.h>

#include <ctime>
#include <mutex>
#include <optional>

namespace {

constexpr uint16_t kMsgInfo = 409, kMsgLoadFailed = 417, kMsgBundleCreated = 421, kMsgCreateFailed = 424;

// Flags of the SA records this step sets (sadb_tables.h names the ones other steps read).
// 0x20000 and 0x40000 carry the IKE-CFG address choice inbound and the tunnel's DF choice outbound.
constexpr uint32_t kSafSingle = 0x2000, kSafInner = 0x4000, kSafEncapMask5C = 0x5C, kSafEncapMask6C = 0x6C,
                   kSafEncapMask3C = 0x3C, kSaf20000 = 0x20000, kSaf40000 = 0x40000, kSafOutTfc = 0x4000000;
// Both are two-bit fields, so fill_record clears a field before setting it; a plain "or" over an
// earlier value could blend two settings into a third.
constexpr uint32_t kSafReplayBits = 3u << LPSADB_SAF_REPLAY_SHIFT, kSafCipherBits = 0xC0000000u;

// Guards g_added alone. It is separate from the SA database's lock, which the creating thread
// already holds when it calls tell_added.
std::mutex g_hooks_lock;
std::function<void(const lpsadb_bundle&)> g_added;

// The hook is copied under the lock and called after its release, so a listener may set another
// listener without deadlocking, and the copy stays alive while it runs.
void tell_added(const lpsadb_bundle& b) {
  std::function<void(const lpsadb_bundle&)> hook;
  {
    std::lock_guard lock(g_hooks_lock);
    hook = g_added;
  }
  if (hook) hook(b);
}

void set_log_owner(TLogMessage& m, const idref* log) {
  if (log) lp_log_set_idref(m, *log);
}

std::string ke_text(uint32_t id) {
  if (id == 0) return {};
  if (id == LPSADB_KE_FROM_IKE_SA) return "from IKE SA";
  if (const char* name = ike_ke_name(IkeAlgId(id), nullptr)) return name;
  // Swapped to network order so that the bytes, read from memory, show the id with its most
  // significant byte first.
  const uint32_t shown = htonl(id);
  return "Unknown(" + lpsadb_hex(&shown, 4) + ")";
}

// Both directions' provider names, once each.
void append_provider_names(std::string& text, const std::optional<lpsadb_crypto_context>& in,
                           const std::optional<lpsadb_crypto_context>& out) {
  // A missing context counts as an empty name. An empty string is found in every text, so it does
  // not stop the early return below.
  const std::string in_name = in ? in->name : std::string(), out_name = out ? out->name : std::string();
  if (text.find(in_name) != std::string::npos && text.find(out_name) != std::string::npos) return;
  const bool was_empty = text.empty();
  // Existing text gets the names in parentheses, an empty one gets them bare. "X" with providers p
  // and q becomes "X (p / q)"; with p in both directions it becomes "X (p)".
  if (!was_empty) text += " (";
  text += in_name;
  if (text.find(out_name) == std::string::npos) text += " / " + out_name;
  if (!was_empty) text += ")";
}

lpsadb_blob key_of(const lpsadb_crypto_context& c) {
  // The address is that of the caller's own context, not of a local copy, so the context must stay
  // in place until the engine has taken the key.
  if (c.inline_key != 0) return {reinterpret_cast<const uint8_t*>(&c.inline_key), 8};
  return {c.key, c.key_length};
}

// One direction of one protocol. inbound: our SPI, else the peer's.
void fill_record(lpsadb_sa_params& p, uint8_t protocol, const lpsadb_proposal_section& s, bool inbound) {
  p.protocol = protocol;
  p.spi = inbound ? s.in_spi : s.out_spi;
  p.log_level = 3;
  // The engine is handed zero lifetimes; add_sa_pair notes the seconds on the inbound record after
  // loading.
  p.soft_lifetime = p.hard_lifetime = 0;
  // hard_bytes decides for both limits: when it is 0, soft_bytes is ignored even if set, and the
  // kilobyte values count, so 4 kilobytes become 4096.
  p.hard_bytes = s.hard_bytes != 0 ? s.hard_bytes : s.hard_kbytes * 1024;
  p.soft_bytes = s.hard_bytes != 0 ? s.soft_bytes : s.soft_kbytes * 1024;
  // Only a hard limit raises the flag; a soft limit alone is stored without it.
  if (p.hard_bytes != 0) p.flags |= LPSADB_SAF_BYTE_LIMIT;
  const auto& first = inbound ? s.in_first : s.out_first;
  const auto& second = inbound ? s.in_second : s.out_second;
  if (protocol != LPSADB_PROTO_IPCOMP) {
    if (protocol == LPSADB_PROTO_ESP) p.flags &= ~kSafCipherBits;
    const int32_t window = ZOZIDUV::server.IKE.IPSEC_ANTI_REPLAY_WINDOW.get();
    p.flags &= ~kSafReplayBits;
    if (window != 0) {
      // The replay field becomes 2 when esn is 2 and 1 for other values. With a window of 0 the
      // field stays cleared, whatever esn says.
      p.flags |= (s.esn == 2 ? 2u : 1u) << LPSADB_SAF_REPLAY_SHIFT;
      p.replay_window = uint32_t(window);
    } else {
      p.replay_window = 0;
    }
  }
  if (protocol == LPSADB_PROTO_AH) {
    if (first) p.integ_key = key_of(*first);
    p.icv_length = uint8_t(ike_alg_output_size(IkeAlgId(s.integ)));
  } else if (protocol == LPSADB_PROTO_ESP) {
    if (first) {
      p.enc_key = key_of(*first);
      p.iv_length = uint16_t(first->length2);
      // Modes 3 to 5 get a block length of 1 whatever length1 holds.
      p.block_length = (first->mode >= 3 && first->mode <= 5) ? 1 : uint16_t(first->length1);
      if (first->combined) {
        // Shifting by 27 puts mode bit 3 at bit 30 and mode bit 4 at bit 31. The forced 8 sets bit
        // 30 for every combined cipher: mode 6 gives 0x40000000, mode 16 gives 0xC0000000.
        p.flags = (p.flags & ~kSafCipherBits) | ((((first->mode & ~7u) | 8u) << 27) & kSafCipherBits);
        p.icv_length = uint8_t(ike_alg_output_size(IkeAlgId(s.enc)));
      }
    }
    if (second) {
      // This runs after the first context, so a separate integrity transform overrides the ICV
      // length a combined cipher has just set.
      p.flags = (p.flags & ~LPSADB_SAF_COMBINED) | LPSADB_SAF_SEPARATE_INTEG;
      p.integ_key = key_of(*second);
      p.icv_length = uint8_t(ike_alg_output_size(IkeAlgId(s.integ)));
    }
  } else {
    p.flags |= LPSADB_SAF_COMPRESSION;
    if (first) p.context = key_of(*first);
  }
}

// The ESP records' encapsulation by the mode byte.
void esp_encapsulation(lpsadb_sa_pair& pair, const lpsadb_mode& mode) {
  // The low hex digit is 1 for a tunnel, as bundle_init tests it, and the high digit tells the
  // encapsulation: 17 is 0x11, 49 is 0x31 and 33 is 0x21.
  const uint32_t m = mode.flags & 0xFF;
  // The other encapsulation bits are cleared first, so that a record ends up with one kind. The
  // mask differs for each kind.
  auto udp = [](lpsadb_sa_params& p) { p.flags = (p.flags & ~kSafEncapMask5C) | LPSADB_SAF_UDP_ENCAP; };
  auto orig = [&](lpsadb_sa_params& p) {
    p.orig_src = htonl(mode.local.address);
    p.orig_dst = htonl(mode.remote.address);
  };
  switch (m) {
    case 1:
    case 2:
      if (m == 1 && (mode.flags & LPSADB_MODE_TFC)) pair.out.flags |= kSafOutTfc;
      // Without an encapsulating mode, a known port on either end still makes the inbound record
      // accept UDP; the outbound one stays as it is.
      if (mode.local.port != 0 || mode.remote.port != 0) {
        udp(pair.in);
        orig(pair.in);
      }
      break;
    case 17:
    case 49:
    case 18:
    case 50:
      if ((m == 17 || m == 49) && (mode.flags & LPSADB_MODE_TFC)) pair.out.flags |= kSafOutTfc;
      for (auto* p : {&pair.in, &pair.out}) {
        // TCP or UDP is chosen by the remote endpoint's protocol number, 6 being TCP, and not by
        // the mode byte: 17 and 49 take the same path.
        if (mode.remote.protocol == 6)
          p->flags = (p->flags & ~kSafEncapMask6C) | LPSADB_SAF_TCP_ENCAP;
        else
          udp(*p);
        // Only the non-tunnel modes record the original addresses, in network order like the other
        // addresses of the record.
        if (m == 18 || m == 50) orig(*p);
      }
      break;
    case 33:
    case 34:
      for (auto* p : {&pair.in, &pair.out}) p->flags = (p->flags & ~kSafEncapMask3C) | LPSADB_SAF_OLD_UDP_ENCAP;
      break;
    default:
      break;
  }
}

// Loads the inbound SA, then the outbound one. A non-zero sa_index afterwards means that the
// engine holds that SA, which is what the caller's cleanup goes by. If the outbound load fails,
// the inbound index is therefore left set for the caller to kill.
bool add_sa_pair(lpsadb_sa_pair& pair, lpsadb_proposal_section& s, const idref* log) {
  const char* proto = lpsadb_proto_name(pair.in.protocol);
  // The index is derived from pair_id, so the caller must have set that before this call.
  pair.in.sa_index = lpsadb_sa_index(pair.pair_id, 0);
  if (!lpsadb_add_sa(pair.in)) {
    std::string text = std::string(proto) + " In ";
    lpsadb_log_append_sa_params(text, pair.in);
    LpsadbLogMessage m(kMsgLoadFailed);
    set_log_owner(m, log);
    m.text(pair.bundle_name).text(text);
    // Back to 0 because this SA did not reach the engine; otherwise the cleanup would kill an
    // index that was not loaded.
    pair.in.sa_index = 0;
    return false;
  }
  // The inbound keys are wiped as soon as their own load succeeds, even if the outbound load fails
  // later. The proposal cannot be loaded a second time after this.
  if (s.in_first) s.in_first->inline_key = 0;
  if (s.in_second) s.in_second->inline_key = 0;
  pair.out.sa_index = lpsadb_sa_index(pair.pair_id, 1);
  if (!lpsadb_add_sa(pair.out)) {
    std::string text = std::string(proto) + " Out ";
    lpsadb_log_append_sa_params(text, pair.out);
    LpsadbLogMessage m(kMsgLoadFailed);
    set_log_owner(m, log);
    m.text(pair.bundle_name).text(text);
    pair.out.sa_index = 0;
    return false;
  }
  if (s.out_first) s.out_first->inline_key = 0;
  if (s.out_second) s.out_second->inline_key = 0;
  if (lpsadb_verbose()) {
    std::string text = std::string(proto) + " contexts loaded to kernel (#" + std::to_string(pair.pair_id) +
                       "): rule: " + pair.bundle_name + " \\\n\tIn ";
    lpsadb_log_append_sa_params(text, pair.in);
    text += " \\\n\tOut ";
    lpsadb_log_append_sa_params(text, pair.out);
    LpsadbLogMessage m(kMsgInfo);
    set_log_owner(m, log);
    m.text(text);
  }
  // Only the inbound record carries the lifetime in seconds; the engine has already been given
  // zeros.
  pair.in.soft_lifetime = s.soft_seconds;
  pair.in.hard_lifetime = s.hard_seconds;
  return true;
}

// Exclusive lock held.
void link_rekey(lpsadb_sa_pair& pair, const idref* log) {
  // 0 means that the pair replaces nothing.
  if (pair.rekey_of_spi == 0) return;
  // Callers link a pair before indexing it, so the search runs over the earlier pairs. Finding
  // nothing is no error: the old pair may be gone by now, and only the verbose text says so.
  lpsadb_sa_pair* old = lpsadb_find_in_sa_pair(pair.in.protocol, pair.rekey_of_spi);
  if (old) {
    // The ring ties the generations of a pair together, and rekeyed_to_spi leads from the old pair
    // to its successor.
    lpsadb_ring_join(&pair.rekey_ring, &old->rekey_ring);
    old->rekeyed_to_spi = pair.in.spi;
  }
  if (!lpsadb_verbose()) return;
  std::string text =
      std::string("lp_sadb_sa_pair_link_rekeysa_ proto: ") + lpsadb_proto_name(pair.in.protocol) + ", rekey spi: ";
  text += lpsadb_hex(&pair.rekey_of_spi, 4);
  text += old ? " found, rekey in idx: " + std::to_string(old->in.sa_index) : std::string(" not found");
  text += ", sa in idx: " + std::to_string(pair.in.sa_index);
  LpsadbLogMessage m(kMsgInfo);
  set_log_owner(m, log);
  m.text(text);
}

// What the steps of one creation share. It owns the bundle until lpsadb_insert_bundle takes it
// over, so an early return destroys an unfinished one.
struct Creation {
  std::unique_ptr<lpsadb_bundle> bundle;
  uint32_t shared_ipcomp = 0;  // pair id of an indexed IPcomp pair to share
  uint32_t protocols = 0;      // 1 AH, 2 ESP, 4 IPcomp
};

// Makes the pair for one protocol from the two template records and hangs it into the bundle's
// slot. c.protocols must be complete before the first call, since the name is built from it.
lpsadb_sa_pair* new_pair(Creation& c, uint32_t slot, const lpsadb_sa_params& in, const lpsadb_sa_params& out,
                         const lpsadb_proposal_section& s) {
  lpsadb_bundle& b = *c.bundle;
  auto* pair = new lpsadb_sa_pair;
  pair->bundle = &b;
  // The templates are copied first because fill_record adds to their flags instead of replacing
  // them.
  pair->in = in;
  pair->out = out;
  const uint8_t proto = slot == LPSADB_SLOT_AH    ? LPSADB_PROTO_AH
                        : slot == LPSADB_SLOT_ESP ? LPSADB_PROTO_ESP
                                                  : LPSADB_PROTO_IPCOMP;
  fill_record(pair->in, proto, s, true);
  fill_record(pair->out, proto, s, false);
  uint32_t level = 0;
  // The slot number, counted from 1, becomes a single bit in the same form as c.protocols: slot 1
  // gives 1 and slot 3 gives 4.
  lsp_rule_ipsec_bundle_name(b.ipsec_rule, c.protocols, 1u << (slot - 1), pair->bundle_name, level);
  // Both records point at the name inside the pair, which is why the pair sits on the heap and
  // must not be copied or moved afterwards.
  pair->in.bundle_name = pair->out.bundle_name = &pair->bundle_name;
  // Replaces the default of 3 from fill_record with the level that came with the name.
  pair->in.log_level = pair->out.log_level = level;
  pair->enc_transform = s.enc;
  pair->integ_transform = s.integ;
  pair->comp_transform = s.comp;
  pair->rekey_of_spi = s.rekey_of_spi;
  pair->created = b.created;
  if (slot == LPSADB_SLOT_AH) b.ah = pair;
  if (slot == LPSADB_SLOT_ESP) b.esp = pair;
  if (slot == LPSADB_SLOT_IPCOMP) b.ipcomp = pair;
  return pair;
}

void take_lifetime(lpsadb_bundle& b, const lpsadb_proposal_section& s) {
  // The bundle lives as long as its shortest-lived protocol, and the soft value comes from that
  // same one. AH with 3600 and ESP with 1800 seconds give 1800 and ESP's soft value; a hard value
  // of 0 is passed over.
  if (s.hard_seconds != 0 && (b.hard_lifetime == 0 || b.hard_lifetime >= s.hard_seconds)) {
    b.hard_lifetime = s.hard_seconds;
    b.soft_lifetime = s.soft_seconds;
  }
}

void bundle_init(Creation& c, const lpsadb_filter_ref& filter, uint32_t rule, uint64_t saref, const lpsadb_mode& mode,
                 const IkeSelectorPair& selectors, const lpsadb_proposal& p, const idref* log) {
  lpsadb_bundle& b = *c.bundle;
  b.filter = filter;
  b.ipsec_rule = rule;
  b.mode = mode;
  b.created = int64_t(std::time(nullptr));
  b.selectors = selectors;
  lsp_filter_name(lpsadb_policy_ref(filter), b.filter_name);
  lsp_rule_ipsec_name(rule, b.rule_name);
  {
    // The filter pointer is used only inside this block, while the configuration lock is held.
    auto guard = LPCFG::lsp_lock_shared();
    const LPCFG::cfg_filter_t* f = LPCFG::lsp_find_filter(filter.filter_id);
    // Any non-zero count makes the filter a multibundle one, a count of one included.
    if (f && f->multi_bundle_count != 0) b.rule_name += " (multibundle)";
  }
  // A protocol counts as negotiated only when both its SPIs are set; with one of them 0 it is left
  // out entirely.
  const bool has_ah = p.ah.in_spi && p.ah.out_spi, has_esp = p.esp.in_spi && p.esp.out_spi,
             has_ipcomp = p.ipcomp.in_spi && p.ipcomp.out_spi;
  // The key exchange is reported from ESP when it is present, else from AH.
  const lpsadb_proposal_section& ke = has_esp ? p.esp : p.ah;
  b.ke_method = ke.ke;
  b.ke_text = ke_text(ke.ke);
  for (size_t i = 0; i < 7; ++i) {
    b.extra_ke[i].id = ke.ake[i];
    if (ke.ake[i] != 1) b.extra_ke[i].text = ke_text(ke.ake[i]);
  }

  // Templates for the records of all protocols. Inbound and outbound mirror each other: what is
  // source in one is destination in the other.
  lpsadb_sa_params in, out;
  out.flags = LPSADB_SAF_OUTBOUND;
  if (mode.flags & LPSADB_MODE_DPD) {
    const uint32_t idle = ZOZIDUV::server.IKE.DPD_IDLE_TIME.get();
    out.dpd_idle = idle;
    // The inbound idle time is one less than the outbound one, so 10 gives 9. A value of 1 is
    // kept, because subtracting would make it 0.
    in.dpd_idle = idle > 1 ? idle - 1 : idle;
  }
  in.saref = out.saref = saref;
  in.dst_address = out.src_address = htonl(mode.local.address);
  in.src_address = out.dst_address = htonl(mode.remote.address);
  in.dst_port = out.src_port = htons(mode.local.port);
  in.src_port = out.dst_port = htons(mode.remote.port);
  if (mode.flags & LPSADB_MODE_SAF_800) {
    in.flags |= 0x800;
    out.flags |= 0x800;
  }
  if ((mode.flags & 0xF) == 1) {
    if (b.ikecfg_address) {
      in.ikecfg_address = out.ikecfg_address = htonl(b.ikecfg_address);
      in.flags = (in.flags | kSaf20000) & ~kSaf40000;
    }
    in.flags |= LPSADB_SAF_TUNNEL;
    out.flags |= LPSADB_SAF_TUNNEL;
    const LPCFG::tunnel_t t = lsp_rule_ipsec_find_tunnel(rule, mode.local.address, mode.remote.address);
    // The DF choice uses two bits: 0 clears both, 1 sets 0x40000 and 2 sets 0x20000. Any other
    // value leaves the flags as they were.
    if (t.df_bit == 0) out.flags &= ~(kSaf20000 | kSaf40000);
    if (t.df_bit == 1) out.flags = (out.flags | kSaf40000) & ~kSaf20000;
    if (t.df_bit == 2) out.flags = (out.flags | kSaf20000) & ~kSaf40000;
    // A fixed TOS is stored only when the tunnel does not copy it; the flag tells that
    // tunnel_entry holds a value, which may itself be 0.
    if (!t.tos_copy) {
      out.tunnel_entry = t.tos;
      out.flags |= LPSADB_SAF_TOS_VALID;
    }
  }
  c.protocols = (has_ah ? 1 : 0) | (has_esp ? 2 : 0) | (has_ipcomp ? 4 : 0);
  if (has_ah) {
    lpsadb_sa_pair* pair = new_pair(c, LPSADB_SLOT_AH, in, out, p.ah);
    pair->in.flags |= kSafSingle;
    // With AH and ESP together, the flag goes to AH's inbound and ESP's outbound record. A
    // protocol without the other gets it on both.
    if (!has_esp) pair->out.flags |= kSafSingle;
    pair->alg_text = ike_integrity_name(IkeAlgId(p.ah.integ), "");
    append_provider_names(pair->alg_text, p.ah.in_first, p.ah.out_first);
    take_lifetime(b, p.ah);
  }
  if (has_esp) {
    lpsadb_sa_pair* pair = new_pair(c, LPSADB_SLOT_ESP, in, out, p.esp);
    esp_encapsulation(*pair, mode);
    for (auto* r : {&pair->in, &pair->out}) {
      if (mode.flags & LPSADB_MODE_ESP_80) r->flags |= 0x80;
      if (mode.flags & LPSADB_MODE_ESP_100) r->flags |= 0x100;
    }
    if (!has_ah) pair->in.flags |= kSafSingle;
    pair->out.flags |= kSafSingle;
    pair->alg_text = ike_cipher_name(IkeAlgId(p.esp.enc), "");
    append_provider_names(pair->alg_text, p.esp.in_first, p.esp.out_first);
    const uint32_t key_bytes = ike_alg_keylen_attr(IkeAlgId(p.esp.enc));
    // The key length comes in bytes, so 32 is shown as "(256 bit)"; 0 adds nothing.
    if (key_bytes != 0) pair->alg_text += "(" + std::to_string(8 * key_bytes) + " bit)";
    if (p.esp.integ != 0) {
      pair->integ_text = ike_integrity_name(IkeAlgId(p.esp.integ), "");
      append_provider_names(pair->integ_text, p.esp.in_second, p.esp.out_second);
    }
    take_lifetime(b, p.esp);
  }
  if (has_ipcomp) {
    lpsadb_sa_pair* found = nullptr;
    {
      lpsadb_shared_guard guard;
      lpsadb_lock_shared(guard);
      found = lpsadb_find_in_sa_pair(LPSADB_PROTO_IPCOMP, p.ipcomp.in_spi);
      // Only the pair id is kept from under the lock. Past this block the pair may be deleted, so
      // found may be tested for null but not followed.
      if (found) c.shared_ipcomp = found->pair_id;
    }
    if (lpsadb_verbose()) {
      LpsadbLogMessage m(kMsgInfo);
      set_log_owner(m, log);
      m.text("lp_sadb_sa_bundle_init_ ipcomp rekey spi: " + lpsadb_hex(&p.ipcomp.in_spi, 2) +
             (found ? " found" : " not found"));
    }
    if (!found) {
      lpsadb_sa_pair* pair = new_pair(c, LPSADB_SLOT_IPCOMP, in, out, p.ipcomp);
      for (auto* r : {&pair->in, &pair->out}) {
        // The IPcomp pair can be shared by several bundles, so its records carry no saref and no
        // idle time of their own.
        r->saref = 0;
        r->dpd_idle = 0;
        r->flags |= kSafSingle;
        if ((mode.flags & 0xF) == 1) r->flags |= kSafInner;
      }
      // In tunnel mode the IPcomp records carry kSafInner in place of the tunnel flag they
      // inherited from the templates.
      pair->in.flags &= ~(LPSADB_SAF_TUNNEL | kSaf20000 | kSaf40000);
      pair->out.flags &= ~LPSADB_SAF_TUNNEL;
      pair->alg_text = ike_compression_name(IkeAlgId(p.ipcomp.comp), "");
      append_provider_names(pair->alg_text, p.ipcomp.in_first, p.ipcomp.out_first);
      take_lifetime(b, p.ipcomp);
    }
  }
}

// The outbound indexes fill the first half and the inbound ones the second, in the order IPcomp,
// ESP, AH. ESP with AH gives count 2 and {ESP out, AH out, ESP in, AH in}.
lpsadb_push_record build_push_record(const lpsadb_bundle& b, uint32_t shared, bool ipcomp) {
  lpsadb_push_record rec;
  uint32_t out[3], in[3], n = 0;
  auto add = [&](uint32_t pair_id) {
    out[n] = lpsadb_sa_index(pair_id, 1);
    in[n++] = lpsadb_sa_index(pair_id, 0);
  };
  // A shared IPcomp pair is another bundle's: its pair id is given.
  if (ipcomp || shared) add(shared ? shared : lpsadb_pair_id(b.id, LPSADB_SLOT_IPCOMP));
  if (b.esp) add(lpsadb_pair_id(b.id, LPSADB_SLOT_ESP));
  if (b.ah) add(lpsadb_pair_id(b.id, LPSADB_SLOT_AH));
  rec.count = n;
  for (uint32_t i = 0; i < n; ++i) {
    rec.indexes[i] = out[i];
    rec.indexes[n + i] = in[i];
  }
  return rec;
}

}  // namespace

// Replaces the previous listener; an empty function switches the notice off.
void lpsadb_set_sa_added_listener(std::function<void(const lpsadb_bundle&)> listener) {
  std::lock_guard lock(g_hooks_lock);
  g_added = std::move(listener);
}

bool sadbCreateSaBundle(const lpsadb_filter_ref& filter, uint32_t ipsec_rule, const void* /*ike_sa*/,
                        const lpsadb_peer_identity& peer, uint64_t saref, const lpsadb_mode& mode,
                        const IkeSelectorPair& selectors, lpsadb_proposal& proposal, uint32_t ikecfg_address,
                        const idref* log) {
  // Nothing has been taken or created yet, so this return needs no cleanup and writes no message.
  if (filter.filter_id == lpsadb_filter_ref{}.filter_id || ipsec_rule == 0) return false;
  Creation c;
  c.bundle = std::make_unique<lpsadb_bundle>();
  lpsadb_bundle& b = *c.bundle;
  b.lifetime_timer.bundle = &b;
  if (ikecfg_address != 0 && (mode.flags & 0xF) == 1) {
    b.ikecfg_address = ikecfg_address;
    // Takes a reference on the address, which the failure path must give back. It comes before
    // bundle_init, which reads b.ikecfg_address for the records.
    lpIkeCfgClientAddRef(peer.value, ikecfg_address, &b.ikecfg_original, log);
  }
  bundle_init(c, filter, ipsec_rule, saref, mode, selectors, proposal, log);
  {
    lpsadb_exclusive_guard guard;
    lpsadb_lock_exclusive(guard);
    // The lock is held just for the id and is free again while the SAs are loaded and pushed. An
    // id of 0 means that none could be given.
    b.id = lpsadb_next_bundle_id();
  }
  // Declared outside the block below because rec keeps a pointer to it that is read later, when
  // the bundle is pushed.
  std::unique_ptr<lpsadb_selector_list> push_selectors;
  bool ok = b.id != 0;
  lpsadb_push_record rec;
  if (ok) {
    const bool ipcomp_present = b.ipcomp != nullptr || c.shared_ipcomp != 0;
    // The indexes are computed from the bundle id and the slot, so the record can be built before
    // the pairs get their pair_id; both use lpsadb_pair_id and agree.
    rec = build_push_record(b, c.shared_ipcomp, ipcomp_present);
    const lpsadb_selector_list sa_selectors = lpsadb_build_selector_list(b.selectors);
    // The filter's copy names the original address where the SAs name the one the IKE configuration gave.
    push_selectors = std::make_unique<lpsadb_selector_list>(sa_selectors);
    if (b.ikecfg_address)
      for (size_t i = push_selectors->remote_count; i < push_selectors->ranges.size(); ++i) {
        auto& r = push_selectors->ranges[i];
        // Ranges before remote_count are skipped, and of the rest only one that is exactly the
        // given address is rewritten. A wider range that contains it stays.
        if (r.low.address == b.ikecfg_address && r.high.address == b.ikecfg_address)
          r.low.address = r.high.address = b.ikecfg_original;
      }
    rec.selectors = push_selectors.get();
    struct Slot {
      lpsadb_sa_pair* pair;
      uint32_t slot;
      lpsadb_proposal_section* section;
    } slots[] = {{b.ah, LPSADB_SLOT_AH, &proposal.ah},
                 {b.esp, LPSADB_SLOT_ESP, &proposal.esp},
                 {c.shared_ipcomp ? nullptr : b.ipcomp, LPSADB_SLOT_IPCOMP, &proposal.ipcomp}};
    for (const auto& s : slots) {
      // After the first failure the remaining protocols are not loaded.
      if (!s.pair || !ok) continue;
      s.pair->in.selectors = &sa_selectors;
      s.pair->pair_id = lpsadb_pair_id(b.id, s.slot);
      ok = add_sa_pair(*s.pair, *s.section, log);
      // sa_selectors ends with this block, so the record must not keep pointing at it.
      s.pair->in.selectors = nullptr;
    }
  }
  // The filter learns of the bundle only when every SA is in the engine, since the record refers
  // to them by index.
  if (ok) ok = filt_push_bundle(filter, rec, log);
  if (ok) {
    lpsadb_owner owner;
    owner.saref = saref;
    owner.identity_value = peer.value;
    owner.remote = mode.remote;
    owner.identity_text = peer.text;
    lpsadb_exclusive_guard guard;
    lpsadb_lock_exclusive(guard);
    // Written only for a bundle that enters the tables, before the lock lets anyone else see (and delete) it.
    std::optional<LpsadbLogMessage> created;
    lpsadb_sa_pair* shared = nullptr;
    if (c.shared_ipcomp) {
      // Looked up again because the lock was free since bundle_init and the owner may have removed
      // the pair. If it is gone, the creation fails.
      shared = lpsadb_find_in_sa_pair(LPSADB_PROTO_IPCOMP, proposal.ipcomp.in_spi);
      if (!shared) {
        // Released early so that the failure path below logs and kills outside the table lock.
        guard.unlock();
        ok = false;
      }
    }
    if (ok) {
      // The text is taken before the bundle enters the tables, as its fields were when the SAs were added.
      created.emplace(kMsgBundleCreated);
      lpsadb_build_bundle_created(*created, b, mode.remote, log ? *log : idref{});
      if (shared) b.ipcomp = shared;
      // c.bundle is empty from here on; the object is now reached through raw.
      lpsadb_bundle* raw = lpsadb_insert_bundle(std::move(c.bundle), owner);
      for (lpsadb_sa_pair* p : {raw->ah, raw->esp}) {
        if (!p) continue;
        // Linked before it is indexed, so that the search for the replaced pair does not meet the
        // new one.
        link_rekey(*p, log);
        lpsadb_index_sa_pair(p);
      }
      if (raw->ipcomp) {
        // Joins the ring of the bundles that use this IPcomp pair. For a pair of its own, both
        // arguments are the bundle's own ring.
        lpsadb_ring_join(&raw->ipcomp_ring, &raw->ipcomp->bundle->ipcomp_ring);
        // A shared pair was linked and indexed by the bundle that owns it, so this is done only
        // for the bundle's own.
        if (raw->ipcomp->bundle == raw) {
          link_rekey(*raw->ipcomp, log);
          lpsadb_index_sa_pair(raw->ipcomp);
        }
      }
      lpsadb_start_lifetime_timer(raw);
      // Told under the lock, once the bundle can be found: a monitor that hears of it and asks for its details at
      // once is answered, and its removal, which needs this lock, is told after its addition.
      tell_added(*raw);
      // Locals are destroyed in reverse order, so created goes before guard releases the lock.
      return true;
    }
  }
  // Failure: kill whatever reached the engine.
  if (!(mode.flags & LPSADB_MODE_QUIET_FAILURE)) {
    // The quiet flag suppresses only this message; the kills below happen either way.
    LpsadbLogMessage m(kMsgCreateFailed);
    set_log_owner(m, log);
    m.text(lpsadb_bundle_selectors_text(b.selectors))
        .text(b.filter_name)
        .text(b.rule_name)
        .text(peer.text)
        .text(std::to_string(mode.remote.address));
  }
  // A pair that belongs to another bundle is still in use there and must not be killed.
  lpsadb_sa_pair* own_ipcomp = (b.ipcomp && b.ipcomp->bundle == &b) ? b.ipcomp : nullptr;
  const struct {
    lpsadb_sa_pair* pair;
    const char* in;
    const char* out;
  } kills[] = {{own_ipcomp, "sadbCreateSaBundle ipcomp in", "sadbCreateSaBundle ipcomp out"},
               {b.esp, "sadbCreateSaBundle esp in", "sadbCreateSaBundle esp out"},
               {b.ah, "sadbCreateSaBundle ah in", "sadbCreateSaBundle ah out"}};
  for (const auto& k : kills) {
    if (!k.pair) continue;
    // A zero index marks an SA that was not loaded or whose load failed, so a half-loaded pair
    // loses just the half that the engine holds.
    if (k.pair->in.sa_index != 0) lpsadb_sa_kill(k.pair->in.sa_index, k.in, log);
    if (k.pair->out.sa_index != 0) lpsadb_sa_kill(k.pair->out.sa_index, k.out, log);
  }
  // Gives back the reference taken by lpIkeCfgClientAddRef at the start; on success the bundle
  // keeps it.
  if (b.ikecfg_address) lpIkeCfgClientReleaseParams(peer.value, b.ikecfg_address, "IPsec SA create failed", log);
  // A shared IPcomp pair stays with its owner.
  if (b.ipcomp && b.ipcomp->bundle != &b) b.ipcomp = nullptr;
  return false;
}
