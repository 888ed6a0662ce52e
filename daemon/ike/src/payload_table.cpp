#include <wire/bytes.h>
#include <ike/payload_table.h>

#include <ike/exchange.h>
#include <ike/ike_engine.h>
#include <ike/ike_query_impl.h>
#include <ike/ike_sa.h>
#include <ike/in_message.h>
#include <ike/notify_names.h>
#include <ike/payload_print.h>
#include <ike/neighbours.h>
#include <ike/vendor_ids.h>

#include <algorithm>
#include <vector>

namespace {

inline constexpr int32_t LEVEL_EVENTS = 1;
inline constexpr int32_t LEVEL_DETAILS = 2;
// saFlags bit 26: entries with IKE_PT_REPEATED_IF_SA take several payloads.
inline constexpr uint32_t SA_REPEATED_PAYLOADS = 0x4000000;

struct Words {
  uint32_t* a;
  uint32_t* b;
  uint8_t* bytes;
};

bool condition_holds(uint16_t condition, const Words& w) {
  if (condition == 0) return true;
  if ((condition & 0x8000) != 0) {
    const uint32_t index = condition & 127;
    return index < 6 && w.bytes[index] == ((condition >> 7) & 255);
  }
  if (condition < 256) return condition <= 32 && (*w.a & (1u << (condition - 1))) != 0;
  return (*w.b & (1u << ((condition - 257u) % 32))) != 0;
}

void set_condition(uint16_t condition, const Words& w, bool on) {
  if (condition == 0) return;
  if ((condition & 0x8000) != 0) {
    const uint32_t index = condition & 127;
    if (index < 6) w.bytes[index] = on ? static_cast<uint8_t>((condition >> 7) & 255) : 0;
    return;
  }
  uint32_t* word = condition < 256 ? w.a : w.b;
  if (condition < 256 && condition > 32) return;
  const uint32_t bit = condition < 256 ? 1u << (condition - 1) : 1u << ((condition - 257u) % 32);
  *word = on ? (*word | bit) : (*word & ~bit);
}

bool feature_on_send(const IkeExchange& x, uint8_t feature) {
  if (feature == 0) return true;
  if (feature > 31) return false;
  const uint32_t bit = 1u << (feature - 1);
  return ((x.enabledFeatures | (x.announcedFeatures & ~IKE_VID_NATT_MASK)) & bit) != 0;
}

bool feature_on_receive(const IkeExchange& x, const IkeInMessage& m, uint8_t feature) {
  if (feature == 0) return true;
  if (feature > 31) return false;
  return (m.features & (1u << (feature - 1))) != 0 || feature_on_send(x, feature);
}

bool is_end(const IkePayloadEntry& e) { return e.type == 0 && e.feature == IKE_PT_END; }

IkeControlFunction control_of(const IkeExchange& x, const IkePayloadEntry& e) {
  return x.responder() ? e.responderControl : e.initiatorControl;
}

uint32_t section_end(const IkePayloadEntry* table, uint32_t first) {
  uint32_t i = first;
  while (table[i].type != 0) ++i;
  return i;
}

// The payloads of the message's chain in order, as many as the claims block holds.
void chain_payloads(const IkeInMessage& m, std::vector<const uint8_t*>& out) {
  out.clear();
  if (m.length() < m.headerOffset() + IKE_HEADER_LENGTH) return;
  const uint8_t* h = m.header();
  const uint32_t declared = static_cast<uint32_t>(h[24]) << 24 | static_cast<uint32_t>(h[25]) << 16 |
                            static_cast<uint32_t>(h[26]) << 8 | h[27];
  const uint32_t end = std::min(declared, m.length() - m.headerOffset());
  uint32_t next = h[16], at = IKE_HEADER_LENGTH;
  while (next != 0 && out.size() < m.claims.size() && end - at >= 4) {
    const uint32_t length = wire::load_be16(h + at + 2);
    if (length < 4 || length > end - at) break;
    out.push_back(h + at);
    // A decrypted SK payload was cut to its header and IV: its inner payloads follow it.
    if (next == 53 || (next == 46 && m.state() != IKE_MSG_STATE_PROTECTED)) break;
    next = h[at];
    at += length;
  }
}

std::string payload_name(uint32_t type, const uint8_t* payload, uint32_t notify_type) {
  std::string name = ike_payload_short_name(type, 2, "");
  if (name.empty()) name = std::to_string(type);
  if (type == 41) {
    const uint32_t t = payload != nullptr ? wire::load_be16(payload + 6) : notify_type;
    const char* n = ike2_notify_name(t, 0);
    name += ":" + (n != nullptr ? std::string(n) : std::to_string(t));
  }
  return name;
}

void log_at(IkeExchange& x, int32_t level, uint32_t id, const std::string& text) {
  IkeSa* sa = x.sa();
  if (sa->logLevel() < level) return;
  if (sa->engine()->log) sa->engine()->log(id, text);
}

// Sets the Next Payload bytes of the payloads a writer appended from `from` on and their critical bytes.
void link_appended(IkeOutMessage& m, IkeBuildCursor& cursor, uint32_t from, const IkePayloadEntry& e) {
  uint8_t* d = m.data();
  d[cursor.lastHeader] = e.type;
  uint32_t at = from, last = from;
  while (at + 4 <= m.length()) {
    const uint32_t length = wire::load_be16(d + at + 2);
    d[at + 1] = (e.flags & IKE_PT_CRITICAL) != 0 ? 0x80 : 0;
    last = at;
    if (length < 4 || length > m.length() - at) break;
    d[at] = at + length < m.length() ? e.type : 0;
    at += length;
  }
  cursor.lastHeader = last;
  cursor.writePosition = m.length();
}

}  // namespace

void ike_message_payloads(const IkeInMessage& m, std::vector<const uint8_t*>& out) { chain_payloads(m, out); }

bool ike_table_stage_matches(const IkePayloadEntry& entry, uint32_t stage) {
  const uint32_t e = entry.flags & IKE_PT_STAGE_MASK;
  const uint32_t s = (stage & 15) << 12;
  return (e & s) != 0 || (e == 0 && s == 0) || (e == 0xF000 && s == 0);
}

uint32_t ike_item_list_first(const IkePayloadEntry* table, uint32_t position) {
  while (!is_end(table[position]) && table[position].type == 0) ++position;
  return position;
}

uint32_t ike_table_next_section(const IkeExchange& x, uint32_t position) {
  for (uint32_t i = position;; ++i) {
    const IkePayloadEntry& e = x.table[i];
    if (is_end(e)) return i == 0 ? 0 : std::max(position, i - 1);
    if (e.type == 0 && ike_table_stage_matches(e, x.stage())) return i;
  }
}

bool ike_table_at_end(const IkeExchange& x) {
  if (x.pendingQuery != nullptr) return false;
  for (uint32_t i = x.tablePosition; !is_end(x.table[i]); ++i)
    if (x.table[i].type != 0) return false;
  return true;
}

bool IkeExchange::hasWork() const { return pendingQuery != nullptr || (table != nullptr && !ike_table_at_end(*this)); }

void IkeExchange::restartTable() {
  table = initialTable();
  tablePosition = 0;
}

void IkeExchange::processPayloads(IkeInMessage& m) {
  if (table == nullptr) return;
  const uint32_t role = responder() ? 1 : 0;
  const uint32_t section = tablePosition;
  if (table[section].type == 0 && !is_end(table[section])) {
    if (IkeControlFunction control = control_of(*this, table[section])) control(*this, &m, 0, role, nullptr);
    if (completed() || m.hasError()) return;
  }
  const uint32_t first = ike_item_list_first(table, section);
  const uint32_t last = section_end(table, first);
  Words words{&m.conditionA, &m.conditionB, m.conditions};
  std::vector<const uint8_t*> payloads;
  chain_payloads(m, payloads);
  const bool repeat_sa = (sa_->saFlags() & SA_REPEATED_PAYLOADS) != 0;

  for (int pass = 7; pass >= 0;) {
    for (uint32_t k = first; k < last; ++k) {
      const IkePayloadEntry& e = table[k];
      if ((e.flags & IKE_PT_PASS_MASK) != static_cast<uint32_t>(pass)) continue;
      if (!ike_table_stage_matches(e, stage()) || !feature_on_receive(*this, m, e.feature)) continue;
      const uint16_t presence = e.flags & IKE_PT_PRESENCE_MASK;
      const bool active = condition_holds(e.condition, words) != ((e.flags & IKE_PT_NEGATE) != 0);
      if (!active && presence != IKE_PT_PRESENCE_SETS) continue;
      bool matched = false;
      for (size_t i = 0; i < payloads.size(); ++i) {
        if (m.claims[i] != 0) continue;
        // The type of payload i is named by the header or by the payload before it.
        const uint8_t type = i == 0 ? m.header()[16] : payloads[i - 1][0];
        if (type != e.type || e.reader == nullptr || !e.reader(*this, m, payloads[i], e.parameter)) continue;
        m.claims[i] = static_cast<uint8_t>(k);
        matched = true;
        if (m.hasError()) {
          if (pass == 7) m.logReceived(this);
          markStarted();
          IkeLogText scratch;
          log_at(*this, LEVEL_EVENTS, 105,
                 "IKE\tPayload malformed (" + payload_name(type, payloads[i], 0) + "): " + m.errorText(scratch));
          return;
        }
        if (completed()) return;
        if (presence == IKE_PT_PRESENCE_SETS && (e.flags & IKE_PT_NEGATE) == 0 && !active)
          set_condition(e.condition, words, true);
        if ((e.flags & IKE_PT_REPEATED) == 0 && !((e.flags & IKE_PT_REPEATED_IF_SA) != 0 && repeat_sa)) break;
      }
      if (!matched && (e.flags & IKE_PT_CALL_WHEN_ABSENT) != 0 && e.reader != nullptr &&
          e.reader(*this, m, nullptr, e.parameter)) {
        if (m.hasError() || completed()) return;
        continue;
      }
      if (matched) continue;
      if (presence == IKE_PT_MANDATORY && active) {
        m.setError(IKE_MSG_MISSING_PAYLOAD, IKE_NOTIFY_MALFORMED, e.type);
        if (pass == 7) m.logReceived(this);
        const std::string name = payload_name(e.type, nullptr, e.parameter);
        m.text.text = name;
        log_at(*this, LEVEL_EVENTS, 103, "IKE\tNo mandatory Payload (" + name + ")");
        return;
      }
      if (presence == IKE_PT_ABSENCE_CLEARS && (e.flags & IKE_PT_NEGATE) == 0) set_condition(e.condition, words, false);
    }
    if (pass == 7) m.logReceived(this);
    // The next pass: the highest pass below this one that an entry of the section carries.
    int next = -1;
    for (uint32_t k = first; k < last; ++k) {
      const int p = table[k].flags & IKE_PT_PASS_MASK;
      if (p < pass && p > next) next = p;
    }
    pass = next;
  }

  // Unclaimed payloads and the order of the claimed ones.
  uint32_t highest = 0;
  for (size_t i = 0; i < payloads.size(); ++i) {
    const uint8_t type = i == 0 ? m.header()[16] : payloads[i - 1][0];
    if (type == 46 && m.state() == IKE_MSG_STATE_PROTECTED) {
      m.claims[i] = 0;  // the opened SK payload is claimed by its reader, not unexpected
      continue;
    }
    if (m.claims[i] != 0) {
      const uint32_t k = m.claims[i];
      if ((table[k].flags & IKE_PT_ORDER_CHECK) != 0 && k < highest) m.addFlaws(IKE_FLAW_PAYLOAD_ORDER);
      highest = std::max(highest, k);
      m.claims[i] = 0;
      continue;
    }
    if ((payloads[i][1] & 0x80) != 0) {
      const bool known = ike_payload_short_name(type, 2, nullptr) != nullptr;
      m.setError(known ? IKE_MSG_PAYLOAD_MALFORMED : IKE_MSG_UNEXPECTED_PAYLOAD,
                 known ? IKE_NOTIFY_MALFORMED : IKE_NOTIFY_UNSUPPORTED_CRITICAL_PAYLOAD, type);
      markStarted();
      log_at(*this, LEVEL_EVENTS, 104, "IKE\tUnexpected Payload (" + payload_name(type, payloads[i], 0) + ")");
      return;
    }
    m.addFlaws(IKE_FLAW_UNEXPECTED_PAYLOADS);
    m.claims[i] = type;
  }
  if (!m.hasError() && (m.conditionA & IKE_MSG_NO_FLAWS) == 0 && sa_->logLevel() >= LEVEL_DETAILS && m.flawsText(this))
    log_at(*this, LEVEL_DETAILS, 60, "IKE\tIgnored message flaws: " + m.text.text);
}

void IkeExchange::step(IkeEvent* event, uint32_t resume) {
  if (table == nullptr) table = initialTable();
  if (table == nullptr) return;
  const uint32_t role = responder() ? 1 : 0;
  const uint32_t start_position = tablePosition;
  IkeInMessage* message = event != nullptr && event->isInMessage() != 0 ? static_cast<IkeInMessage*>(event) : nullptr;
  bool had_error = false;
  if (resume == IKE_RESUME_MESSAGE && message != nullptr) {
    if ((flags & IKE_XCHG_RETRANSMITS) != 0 && slot_ != nullptr) slot_->cancelTimer();
    flags = (flags & ~0xFFFFu) | (message->conditionA & 0xFFFF);
    flags2 = (flags2 & ~0xFEu) | (message->conditionB & 0xFE);
    std::copy(message->conditions, message->conditions + 6, conditions);
    had_error = message->hasError();
    markStarted();
  } else if (resume == IKE_RESUME_START || resume == IKE_RESUME_SEND) {
    markStarted();
  }
  if (resume == IKE_RESUME_MESSAGE || resume == IKE_RESUME_START || resume == IKE_RESUME_CONTINUE ||
      resume == IKE_RESUME_SEND) {
    tablePosition = ike_table_next_section(*this, tablePosition);
    if ((table[tablePosition].flags & 3) == 1 && table[tablePosition].type == 0) flags2 |= 1;
  }
  if (completed()) return;
  while (resume < IKE_RESUME_BUILD) {
    if (table[tablePosition].type == 0 && !is_end(table[tablePosition]))
      if (IkeControlFunction control = control_of(*this, table[tablePosition]))
        control(*this, event, resume, role, nullptr);
    if (completed() || pendingQuery != nullptr) return;
    if (resume == IKE_RESUME_MESSAGE && message != nullptr && !had_error && message->hasError()) {
      sa_->countInvalid();
      if (!invalidMessage(*message)) {
        tablePosition = start_position;
        return;
      }
    }
    if (!ike_table_at_end(*this)) break;
    if ((flags & IKE_XCHG_RESTART) == 0) break;
    flags &= ~IKE_XCHG_RESTART;
    restartTable();
    if (table == nullptr) return;
    resume = IKE_RESUME_MESSAGE;
    tablePosition = ike_table_next_section(*this, 0);
  }
  if (ike_table_at_end(*this)) return;
  if (slot_ == nullptr) return;
  if (resume < IKE_RESUME_BUILD) {
    beforeBuild();
    if (!slot_->out.reset(*this, cursor)) {
      setStatus(ike_xchg_status(IKE_XCHG_INTERNAL_ERROR, IKE_XCHG_INTERNAL_BUILD), 0);
      return;
    }
    resume = 0;
  }
  transmit(slot_->out, event, resume);
  if (completed() || pendingQuery != nullptr) return;
  tablePosition = ike_table_next_section(*this, tablePosition);
  if (ike_table_at_end(*this)) {
    if (IkeControlFunction control = control_of(*this, table[tablePosition]))
      control(*this, event, resume, role, nullptr);
    if ((flags & IKE_XCHG_RESTART) == 0) return;
    flags &= ~(IKE_XCHG_RESTART | IKE_XCHG_NOTIFY_SENT);
    restartTable();
  }
  // The request waits for the answer beyond its handler: the SA lets go of it and the exchange keeps a parked
  // copy, completed when the exchange ends.
  if (event != nullptr && event->isInMessage() == 0 && event->kind() >= IKE_REQ_CREATE_IKE_SA && request_ == event) {
    auto* request = static_cast<IkeRequest*>(event);
    sa_->detachHandler(request);
    request_ = request->cloneParked();
  }
}

void IkeExchange::transmit(IkeOutMessage& m, IkeEvent* event, uint32_t resume) {
  const uint32_t role = responder() ? 1 : 0;
  const uint32_t control_entry = tablePosition;
  const uint32_t first = ike_item_list_first(table, control_entry);
  const uint32_t last = section_end(table, first);
  Words words{&flags, &flags2, conditions};
  if (resume < IKE_RESUME_SEND) {
    for (uint32_t k = first; k < last; ++k) {
      const IkePayloadEntry& e = table[k];
      const uint32_t code = IKE_RESUME_BUILD + k;
      if (code < resume) continue;
      if (!ike_table_stage_matches(e, stage()) || !feature_on_send(*this, e.feature)) continue;
      if (condition_holds(e.condition, words) == ((e.flags & IKE_PT_NEGATE) != 0)) continue;
      if (e.writer == nullptr) continue;
      const uint32_t before = m.length();
      if (!e.writer(*this, m, UINT32_MAX, event, e.parameter, code == resume ? 0 : code)) {
        if (cursor.deferredCount < IkeBuildCursor::MAX_DEFERRED) {
          cursor.deferredPositions[cursor.deferredCount] = m.length();
          cursor.deferredEntries[cursor.deferredCount] = static_cast<uint8_t>(k);
          ++cursor.deferredCount;
        } else {
          setStatus(ike_xchg_status(IKE_XCHG_INTERNAL_ERROR, IKE_XCHG_INTERNAL_DEFERRED), k);
        }
      }
      if (completed() || (event != nullptr && pendingQuery != nullptr)) {
        tablePosition = control_entry;
        return;
      }
      if (m.length() > before) link_appended(m, cursor, before, e);
    }
    if (event == nullptr) return;
  }
  const uint32_t id = messageId();
  uint8_t* h = m.header();
  h[20] = static_cast<uint8_t>(id >> 24);
  h[21] = static_cast<uint8_t>(id >> 16);
  h[22] = static_cast<uint8_t>(id >> 8);
  h[23] = static_cast<uint8_t>(id);
  for (uint32_t pass = 1; pass <= 7; ++pass) {
    for (uint32_t d = 0; d < cursor.deferredCount; ++d) {
      const uint32_t k = cursor.deferredEntries[d];
      const IkePayloadEntry& e = table[k];
      const uint32_t code = IKE_RESUME_SEND + k;
      if ((e.flags & IKE_PT_PASS_MASK) != pass || code < resume) continue;
      const uint32_t before = m.length();
      m.payloadStart = 0;
      e.writer(*this, m, cursor.deferredPositions[d], event, e.parameter, code == resume ? 0 : code);
      if (completed() || pendingQuery != nullptr) return;
      if (m.payloadStart == 0 || m.length() <= before) continue;
      const uint32_t at = m.payloadStart, inserted = m.length() - before;
      m.data()[at + 1] = (e.flags & IKE_PT_CRITICAL) != 0 ? 0x80 : 0;
      if (at > cursor.lastHeader) cursor.lastHeader = at;
      cursor.writePosition = m.length();
      for (uint32_t o = 0; o < cursor.deferredCount; ++o)
        if (o != d && cursor.deferredPositions[o] >= at) cursor.deferredPositions[o] += inserted;
    }
  }
  if (m.text.verbosity != 0) {
    // The payload text of the message log.
    uint32_t next = m.header()[16], at = IkeOutMessage::MARKER_ROOM + IKE_HEADER_LENGTH;
    while (next != 0 && m.length() - at >= 4) {
      const uint32_t length = wire::load_be16(m.data() + at + 2);
      if (length < 4 || length > m.length() - at) break;
      if (next == 46 || next == 53) {
        m.text.text += m.innerText.text;
        break;
      }
      ike_log_append_payload(m.data() + at, length, next, m.text, 2, m.features, nullptr, true);
      next = m.data()[at];
      at += length;
    }
  }
  const IkePayloadEntry& control = table[control_entry];
  if ((control.flags & IKE_PT_CRITICAL) != 0)
    if (IkeControlFunction fn = control_of(*this, control)) fn(*this, nullptr, 2, role, &control);
  if (completed() || !maySend(&m) || slot_ == nullptr) return;
  uint32_t kept_length = 0;
  if (uint8_t* kept = takeKeptMessage(kept_length)) ike_neighbours().dataBlocks.EM_FreeData(kept);
  // A failed send is logged there; the retransmission timer or the exchange's time-out deals with it.
  (void)sendMessage(m, *slot_, localEndpoint(), peerEndpoint(), (flags & IKE_XCHG_RETRANSMITS) != 0);
  tablePosition = last;
}
