/*
 * Moves IKEv2 Encrypted payloads (SK) and their fragments (SKF) between message objects and the
 * SA's cipher. On receipt, ike2_take_fragment collects SKF payloads in the exchange's reassembly
 * and puts the whole message in place of the last datagram; ike2_open_protected then opens the SK
 * payload and parses the inner chain. On sending, ike2_start_sk_payload reserves header and IV,
 * the inner payloads are appended, and ike2_close_sk_payload encrypts the result whole or in
 * fragments. The SA flag SA_FRAGMENTING links both directions: a verified fragment from the peer
 * sets it over UDP, and sending consults it.
 */
#include <wire/bytes.h>
#include <ikev2/payloads/ike2_sk_wire.h>

#include <ike/bindings.h>
#include <ike/exchange.h>
#include <ikev2/payloads/ike2_sa_payload.h>
#include <ike/ike_engine.h>
#include <ike/ike_sa.h>
#include <ike/in_message.h>
#include <ike/out_message.h>
#include <ike/neighbours.h>
#include <logsink/network_limit.h>
#include <ikev2/payloads/ike2_payload_print.h>
#include <ike/payload_print.h>

#include <openssl/crypto.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

// Atomic with relaxed ordering: it is a plain tally, and no other data is published through it.
std::atomic<uint32_t> ike2_duplicate_fragments{0};

namespace {

inline constexpr uint32_t SK_HEADER = 4;
inline constexpr uint32_t SA_FRAGMENTATION = 0x200;
inline constexpr uint32_t SA_PROTECTED_RECEIVED = 0x10000;
inline constexpr uint32_t SA_FRAGMENTING = 0x200000;
inline constexpr uint32_t SA_LARGE_MESSAGES = 0x4000000;
inline constexpr uint32_t SA_MOBIKE = 0x2000;

// The message's bytes from its IKE header up to its declared length (or what arrived, when less); 0 when not even
// the header is there (a declared length below it would have the payload walk start past the end).
uint32_t walk_length(const IkeInMessage& m) {
  if (m.length() < m.headerOffset() + IKE_HEADER_LENGTH) return 0;
  // Octets 24 to 27 of the IKE header hold the declared length. With 500 octets present, a
  // declared 300 ends the walk at 300 and a declared 900 ends it at 500.
  const uint32_t length = std::min<uint32_t>(wire::load_be32(m.header() + 24), m.length() - m.headerOffset());
  return length < IKE_HEADER_LENGTH ? 0 : length;
}

void log_at(IkeSa& sa, int32_t level, uint32_t id, const std::string& text) {
  if (sa.logLevel() < level) return;
  const IkeReceiveHooks& hooks = ike_receive_hooks();
  // An installed hook takes the record instead of the engine's own log, so a record is not written
  // twice.
  if (hooks.log != nullptr) {
    hooks.log(id, text);
    return;
  }
  if (sa.engine()->log) sa.engine()->log(id, text);
}

// A protected message that fails its check proves nothing about its sender: anyone who saw the SPIs can send
// them, so their records are limited.
void log_unproven(IkeSa& sa, int32_t level, uint32_t id, const std::string& text) {
  // The level is tested first, so the limiter is asked only about records that would be written.
  if (sa.logLevel() < level || !elog::network::admit(elog::network::record_kind_t::malformed_ike)) return;
  log_at(sa, level, id, text);
}

void fail_exchange(IkeExchange& exchange, uint32_t code, uint32_t sub, uint32_t detail) {
  exchange.setStatus(ike_xchg_status(code, sub), detail);
}

uint32_t notification_for(uint32_t error) {
  // Only the two framing errors map to a notification; any other error, a failed integrity check
  // among them, gives 0.
  return error == IKE2_ERR_PAYLOAD_LENGTH || error == IKE2_ERR_FRAGMENT_NUMBER ? IKE_NOTIFY_MALFORMED : 0;
}

// The inner payloads of a chain as the message log prints them, between braces.
void print_inner(IkeLogText& log, const uint8_t* first, uint32_t length, uint32_t type, uint32_t features) {
  ike_log_append_text(log, "{");
  uint32_t at = 0;
  // A size above length - at ends the loop, so at stays within length and the subtraction cannot
  // wrap. A malformed chain is printed up to its first bad payload.
  while (type != 0 && length - at >= 4) {
    const uint32_t size = wire::load_be16(first + at + 2);
    if (size < 4 || size > length - at) break;
    ike_log_append_payload(first + at, size, type, log, 2, features, nullptr, true);
    // A payload's first octet names the type of the one after it, so it is read before at moves
    // on.
    type = first[at];
    at += size;
  }
  ike_log_append_text(log, "}");
}

// Fragments as the send path keeps them: malloc blocks with the marker room in front.
bool to_out_fragments(const std::vector<std::vector<uint8_t>>& pieces, std::vector<IkeOutFragment>& out) {
  out.clear();
  for (const std::vector<uint8_t>& piece : pieces) {
    IkeOutFragment f;
    f.length = IkeOutMessage::MARKER_ROOM + static_cast<uint32_t>(piece.size());
    // calloc leaves the marker room zeroed. On success the caller owns the blocks; on failure
    // those already made are freed here and out comes back empty.
    f.buffer = static_cast<uint8_t*>(std::calloc(f.length, 1));
    if (f.buffer == nullptr) {
      for (IkeOutFragment& made : out) std::free(made.buffer);
      out.clear();
      return false;
    }
    std::memcpy(f.buffer + IkeOutMessage::MARKER_ROOM, piece.data(), piece.size());
    out.push_back(f);
  }
  return true;
}

}  // namespace

Ike2SkCipher* ike2_sk_cipher(IkeSa& sa) {
  const IkeReceiveHooks& hooks = ike_receive_hooks();
  // Null when no hook is installed, so callers have to test the result.
  return hooks.skCipher != nullptr ? hooks.skCipher(sa) : nullptr;
}

uint32_t ike2_fragment_limit(IkeSa& sa) {
  // Protocol 6 is TCP; any other value gets the UDP limit.
  return sa.localEndpoint().protocol == 6 ? IKE2_FRAGMENT_LIMIT_TCP : IKE2_FRAGMENT_LIMIT_UDP;
}

// Gives the payload's offset from the IKE header, or 0 with type 0 when there is none or the chain
// is malformed. 0 cannot be a real offset, since payloads start after the header.
uint32_t ike2_find_protected_payload(const IkeInMessage& m, uint8_t& type) {
  type = 0;
  const uint32_t end = walk_length(m);
  if (end == 0) return 0;
  const uint8_t* h = m.header();
  uint32_t next = h[16], at = IKE_HEADER_LENGTH;
  while (next != 0 && end - at >= 4) {
    const uint32_t length = wire::load_be16(h + at + 2);
    // A reassembled message beyond 65535 octets says 0 for its Encrypted payload, which takes the rest.
    const bool whole_rest = length == 0 && next == IKE2_PAYLOAD_SK && (m.conditionA & IKE_MSG_REASSEMBLED) != 0;
    if (!whole_rest && (length < 4 || length > end - at)) return 0;
    if (next == IKE2_PAYLOAD_SK || next == IKE2_PAYLOAD_SKF) {
      type = static_cast<uint8_t>(next);
      return at;
    }
    next = h[at];
    // Here length is at least 4: a zero length passes the check above only for an SK payload,
    // which has already returned. The walk therefore advances on each pass.
    at += length;
  }
  return 0;
}

bool ike2_request_opens_under_keys(IkeSa& sa, const IkeInMessage& message) {
  const uint8_t* header = message.header();
  const uint32_t length = std::min<uint32_t>(wire::load_be32(header + 24), message.length() - message.headerOffset());
  if (length < IKE_HEADER_LENGTH) return false;
  uint8_t type = 0;
  const uint32_t at = ike2_find_protected_payload(message, type);
  Ike2SkCipher* cipher = ike2_sk_cipher(sa);
  if (at == 0 || cipher == nullptr) return false;
  // Decryption works in place, so the trial runs on a copy and the message stays encrypted for its
  // regular processing. The copy may then hold plaintext and is wiped before it is released.
  std::vector<uint8_t> copy(header, header + length);
  const Ike2SkOpened opened = ike2_sk_open(copy.data(), length, at, *cipher, type == IKE2_PAYLOAD_SKF);
  OPENSSL_cleanse(copy.data(), copy.size());
  return opened.error == 0 && opened.status == 0;
}

// True means that the last missing fragment arrived and m now holds the whole message with a
// header that passed its check. On false, ike2_take_fragment looks at whether m carries an error
// to tell a failed message from one that is merely held back.
bool ike2_reassemble_fragment(IkeExchange& exchange, IkeInMessage& m, uint32_t skf_offset, Ike2SkCipher& cipher) {
  IkeSa& sa = *exchange.sa();
  const uint32_t length = walk_length(m);
  // An SKF payload needs 8 octets before its IV: the 4-octet payload header, the fragment number
  // and the total.
  if (skf_offset < IKE_HEADER_LENGTH || length < skf_offset + 8) {
    m.setError(IKE2_ERR_PAYLOAD_LENGTH, IKE_NOTIFY_MALFORMED, IKE2_PAYLOAD_SKF);
    return false;
  }
  if (!exchange.reassembly) {
    // The collection lives on the exchange from the first fragment until the message is complete.
    // With nothrow, lack of memory ends in an exchange status rather than an exception.
    exchange.reassembly.reset(new (std::nothrow) Ike2Reassembly);
    if (!exchange.reassembly) {
      fail_exchange(exchange, IKE_XCHG_INTERNAL_ERROR, 0, 0);
      return false;
    }
  }
  // The exchange holds the collection through a base type, so this cast relies on nothing but an
  // Ike2Reassembly being stored there.
  Ike2Reassembly& r = static_cast<Ike2Reassembly&>(*exchange.reassembly);
  uint8_t* h = m.mutableBytes() + m.headerOffset();
  const uint32_t number = wire::load_be16(h + skf_offset + 4);
  const bool large = (sa.saFlags() & SA_LARGE_MESSAGES) != 0;
  const Ike2Reassembly::Outcome outcome = r.add(h, length, skf_offset, cipher, large);
  const std::string reason_head = std::string("IKE\tRcvd invalid message fragment: ") + m.summary;
  switch (outcome) {
    case Ike2Reassembly::DUPLICATE:
      sa.addStaleMessage();
      ike2_duplicate_fragments.fetch_add(1, std::memory_order_relaxed);
      log_at(sa, 2, 47, "IKE\tRcvd old message fragment #" + std::to_string(number) + ": " + m.summary);
      m.setState(IKE_MSG_STATE_IGNORE);
      return false;
    case Ike2Reassembly::DROPPED:
      log_unproven(sa, 2, 43, reason_head + " \\\n\tReason: " + ike_message_error_text(IKE2_ERR_INTEGRITY));
      m.setState(IKE_MSG_STATE_IGNORE);
      return false;
    case Ike2Reassembly::REFUSED:
      // A nonzero status is a failure of the crypto operation and fails the exchange, while the
      // message is merely ignored. Otherwise the fragment itself is at fault and the error goes on
      // the message.
      if (r.status() != 0) {
        fail_exchange(exchange, IKE_XCHG_CRYPTO_FAILED, r.status(), 0);
        m.setState(IKE_MSG_STATE_IGNORE);
        return false;
      }
      log_unproven(sa, 2, 43, reason_head + " \\\n\tReason: " + ike_message_error_text(r.error()));
      m.setError(r.error(), notification_for(r.error()), IKE2_PAYLOAD_SKF);
      return false;
    case Ike2Reassembly::STORED:
    case Ike2Reassembly::COMPLETE:
      break;
  }
  m.setState(IKE_MSG_STATE_PROTECTED);
  const bool final_piece = outcome == Ike2Reassembly::COMPLETE;
  log_at(sa, 2, final_piece ? 42 : 41,
         "IKE\tRcvd message fragment #" + std::to_string(number) + (final_piece ? " (final): " : ": ") + m.summary +
             " EF");
  if ((sa.saFlags() & SA_FRAGMENTING) == 0) {
    log_at(sa, 1, 69, "IKE\tPeer activated IKE Fragmentation");
    // From now on this side may also send fragments. Over TCP the flag is left as it is.
    if (sa.localEndpoint().protocol != 6) sa.setSaFlags(sa.saFlags() | SA_FRAGMENTING);
  }
  if (!final_piece) {
    m.setState(IKE_MSG_STATE_IGNORE);
    return false;
  }
  // The reassembled message replaces the datagram, behind the same marker room.
  const std::vector<uint8_t>& whole = r.message();
  const uint32_t offset = m.headerOffset();
  // The header offset is kept so that m's header position stays valid in the new block: offset 4
  // and a message of 3000 octets take 3004.
  const auto total = static_cast<uint32_t>(offset + whole.size());
  auto* block = static_cast<uint8_t*>(ike_neighbours().dataBlocks.EM_AllocateData(total));
  if (block == nullptr) {
    exchange.reassembly.reset();
    fail_exchange(exchange, IKE_XCHG_INTERNAL_ERROR, 0, 0);
    m.setState(IKE_MSG_STATE_IGNORE);
    return false;
  }
  std::memset(block, 0, offset);
  std::memcpy(block + offset, whole.data(), whole.size());
  // whole refers to storage inside the reassembly, so this must come after the copy.
  exchange.reassembly.reset();
  m.setReassembled(block, total);
  // The message starts over as a new one, since its state so far described the last fragment.
  m.setState(IKE_MSG_STATE_NEW);
  return m.checkHeader();
}

// Sorts a fragment of an earlier message. FIRST is returned only for fragment 1 and only once its
// integrity check passes; other well-formed fragments are IGNORED without any decryption, so a
// repeated set of five costs one check rather than five.
Ike2OldFragment ike2_process_old_fragment(IkeSa& sa, IkeInMessage& m, uint32_t skf_offset) {
  const uint32_t length = walk_length(m);
  const uint8_t* h = m.header();
  const std::string reason_head = std::string("IKE\tRcvd invalid message fragment: ") + m.summary;
  const uint32_t error =
      skf_offset < IKE_HEADER_LENGTH || length < skf_offset + 8
          ? IKE2_ERR_PAYLOAD_LENGTH
          : ike2_check_skf_payload(h + skf_offset,
                                   std::min<uint32_t>(wire::load_be16(h + skf_offset + 2), length - skf_offset), h[16]);
  if (error != 0) {
    log_unproven(sa, 2, 43, reason_head + " \\\n\tReason: " + ike_message_error_text(error));
    m.setError(error, notification_for(error), IKE2_PAYLOAD_SKF);
    return Ike2OldFragment::INVALID;
  }
  const uint32_t number = wire::load_be16(h + skf_offset + 4);
  log_at(sa, 2, 47, "IKE\tRcvd old message fragment #" + std::to_string(number) + ": " + m.summary);
  if (number != 1) return Ike2OldFragment::IGNORED;
  // Verified on a copy: the message stays as it arrived.
  Ike2SkCipher* cipher = ike2_sk_cipher(sa);
  std::vector<uint8_t> copy(h, h + length);
  // Without a cipher nothing can be verified, so that case takes the same path as a failed
  // integrity check.
  const Ike2SkOpened opened = cipher != nullptr ? ike2_sk_open(copy.data(), length, skf_offset, *cipher, true)
                                                : Ike2SkOpened{IKE2_ERR_INTEGRITY};
  OPENSSL_cleanse(copy.data(), copy.size());
  if (opened.error != 0 || opened.status != 0) {
    log_unproven(sa, 2, 43, reason_head + " \\\n\tReason: " + ike_message_error_text(IKE2_ERR_INTEGRITY));
    return Ike2OldFragment::INVALID;
  }
  if ((sa.saFlags() & SA_FRAGMENTING) == 0 && sa.localEndpoint().protocol != 6) {
    log_at(sa, 1, 69, "IKE\tPeer activated IKE Fragmentation");
    sa.setSaFlags(sa.saFlags() | SA_FRAGMENTING);
  }
  return Ike2OldFragment::FIRST;
}

// Opens the SK payload, or just locates the plaintext when it is already decrypted, and then
// parses the inner payloads into m. Nothing on the SA or its addresses changes until the content
// counts as authenticated.
bool ike2_process_sk_payload(IkeExchange& exchange, IkeInMessage& m, uint32_t sk_offset, Ike2SkCipher& cipher) {
  IkeSa& sa = *exchange.sa();
  const uint32_t length = walk_length(m);
  uint8_t* h = m.mutableBytes() + m.headerOffset();
  const uint32_t iv = cipher.ivLength();
  uint32_t inner_offset = 0, inner_length = 0;
  uint8_t first = 0;
  uint32_t mode = IKE_CHAIN_DECRYPTED;
  if ((m.conditionA & IKE_MSG_REASSEMBLED) != 0) {
    // Decrypted already: zero IV, plain data, padding, pad length and the two octets of the fragment count.
    const uint32_t declared = sk_offset + SK_HEADER <= length ? wire::load_be16(h + sk_offset + 2) : 0;
    const uint32_t end = declared == 0 ? length : sk_offset + declared;
    // The size test comes first, so h[end - 3] is read only where it exists. With sk_offset 28, a
    // 16-octet IV, end 160 and pad length 9, the inner data starts at 48 and is 160 - 3 - 9 - 48 =
    // 100 octets long.
    if (end > length || end < sk_offset + SK_HEADER + iv + 3 || h[end - 3] + 3u > end - (sk_offset + SK_HEADER + iv)) {
      m.setError(IKE2_ERR_PAYLOAD_LENGTH, IKE_NOTIFY_MALFORMED, IKE2_PAYLOAD_SK);
      return false;
    }
    inner_offset = sk_offset + SK_HEADER + iv;
    inner_length = end - 3 - h[end - 3] - inner_offset;
    first = h[sk_offset];
    mode = IKE_CHAIN_REASSEMBLED;
  } else {
    // A message-ID synchronisation request was opened in place when it was recognised.
    const Ike2SkOpened opened = m.skDecrypted
                                    ? ike2_sk_layout(h, length, sk_offset, cipher.ivLength(), cipher.icvLength())
                                    : ike2_sk_open(h, length, sk_offset, cipher, false);
    // status reports that the crypto operation itself failed, which ends the exchange; error
    // reports a bad message and is recorded on the message alone.
    if (opened.status != 0) {
      ike_log_append_text(m.text, "{...}");
      fail_exchange(exchange, IKE_XCHG_CRYPTO_FAILED, opened.status, static_cast<uint32_t>(opened.code));
      return false;
    }
    if (opened.error == IKE2_ERR_INTEGRITY) {
      ike_log_append_text(m.text, "{...}");
      log_unproven(
          sa, 1, 93,
          std::string("IKE\tRcvd tampered message (integrity check failed): ") + m.summary + " " + m.text.text);
      // Notification 0: the peer is not told, because a message that fails this check does not
      // prove who sent it.
      m.setError(IKE2_ERR_INTEGRITY, 0, IKE2_PAYLOAD_SK);
      return false;
    }
    if (opened.error != 0) {
      m.setError(opened.error, notification_for(opened.error), IKE2_PAYLOAD_SK);
      return false;
    }
    inner_offset = opened.innerOffset;
    inner_length = opened.innerLength;
    first = opened.firstType;
  }
  m.setState(IKE_MSG_STATE_PROTECTED);
  sa.setSaFlags(sa.saFlags() | SA_PROTECTED_RECEIVED);
  exchange.messageAuthenticated(m);
  // An authenticated message takes a parked exchange back to the not-started status.
  if (exchange.statusCode() == IKE_XCHG_PARKED) exchange.setStatus(ike_xchg_status(IKE_XCHG_NOT_STARTED), 0);
  // Cut to header and IV: the inner payloads now follow the SK payload in the message's chain.
  wire::store_be16(h + sk_offset + 2, SK_HEADER + iv);
  m.matchPayloadsOfType(43);
  ike_log_append_text(m.text, "{");
  const bool ok = m.parsePayloadChain(first, h + inner_offset, inner_length, mode, &sa);
  ike_log_append_text(m.text, "}");
  // A chain that fails to parse leaves here with the message already counted as authenticated, but
  // before the peer's address is taken over.
  if (!ok) {
    IkeLogText scratch;
    log_at(sa, 2, 48,
           std::string("IKE\tRcvd invalid message: ") + m.summary + " " + m.text.text +
               "\\\n\tReason: " + m.errorText(scratch));
    return false;
  }
  const IkeEndpointRecord& from = m.peerEndpoint();
  if (m.holdSender) {
    // Taken over by whoever accepts the request.
  } else if (from.protocol != 6) {
    // Follows the peer to the address and port this authenticated message came from, for instance
    // after a NAT mapping changed. 17 is UDP.
    sa.updateRemoteAddress(IkeEndpoint{from.address, from.port, 17}, false);
  } else if ((sa.saFlags() & SA_MOBIKE) == 0) {
    const IkeEndpointRecord& to = m.localEndpoint();
    sa.updateAddresses(IkeEndpoint{to.address, to.port, 6}, IkeEndpoint{from.address, from.port, 6}, &exchange);
    sa.pushEncap();
  }
  exchange.reassembly.reset();
  return true;
}

// The returned position counts from the start of m's buffer, marker room included, and is what
// ike2_close_sk_payload expects. UINT32_MAX reports failure.
uint32_t ike2_start_sk_payload(IkeExchange& exchange, IkeOutMessage& m) {
  Ike2SkCipher* cipher = ike2_sk_cipher(*exchange.sa());
  if (cipher == nullptr || m.data() == nullptr) return UINT32_MAX;
  const uint32_t size = SK_HEADER + cipher->ivLength();
  const uint32_t at = m.reserve(size);
  if (at == UINT32_MAX) return UINT32_MAX;
  // The zeroed first octet means that no payload follows; the next payload added overwrites it
  // through cursor.lastHeader.
  std::memset(m.data() + at, 0, size);
  wire::store_be16(m.data() + at + 2, size);
  // The preceding header must be linked to the SK payload before lastHeader moves on to it.
  m.data()[exchange.cursor.lastHeader] = IKE2_PAYLOAD_SK;
  exchange.cursor.lastHeader = at;
  exchange.cursor.writePosition = m.length();
  return at;
}

// Call it once all inner payloads are appended. It leaves m with either a list of encrypted
// fragments or the encrypted message in its own buffer; on false the exchange status says why.
bool ike2_close_sk_payload(IkeExchange& exchange, IkeOutMessage& m, uint32_t sk_position) {
  IkeSa& sa = *exchange.sa();
  Ike2SkCipher* cipher = ike2_sk_cipher(sa);
  const uint32_t room = IkeOutMessage::MARKER_ROOM;
  if (cipher == nullptr || m.data() == nullptr || sk_position < room + IKE_HEADER_LENGTH ||
      m.length() < sk_position + SK_HEADER + cipher->ivLength()) {
    fail_exchange(exchange, IKE_XCHG_CRYPTO_FAILED, IKE2_STATUS_ENCRYPT, 0);
    return false;
  }
  const uint8_t* plain = m.data() + room;
  const uint32_t plain_length = m.length() - room;
  // From here offsets count from the IKE header, without the marker room. An SK payload at 28 with
  // a 16-octet IV has its inner payloads from 48.
  const uint32_t sk = sk_position - room;
  const uint32_t body = sk + SK_HEADER + cipher->ivLength();
  IkeLogText inner;
  inner.verbosity = m.innerText.verbosity;
  if (inner.verbosity != 0) print_inner(inner, plain + body, plain_length - body, plain[sk], m.features);

  const uint32_t sa_flags = sa.saFlags();
  const bool may_fragment = ike2_purpose_may_fragment(exchange.purpose());
  const uint32_t limit = ike2_fragment_limit(sa);
  // Cleared on each call, so that ike2_fragment_saved cannot send the plaintext of an earlier
  // message.
  m.plainCopy.clear();
  m.plainSkOffset = 0;
  if ((sa_flags & SA_FRAGMENTING) != 0 && may_fragment && ike2_needs_fragments(plain_length, sk, *cipher, limit)) {
    std::vector<std::vector<uint8_t>> pieces;
    std::vector<IkeOutFragment> fragments;
    if (ike2_fragment_message(plain, plain_length, sk, *cipher, limit, pieces) != 0 ||
        !to_out_fragments(pieces, fragments)) {
      fail_exchange(exchange, IKE_XCHG_CRYPTO_FAILED, IKE2_STATUS_ENCRYPT, 0);
      return false;
    }
    m.setFragments(std::move(fragments));
    if (inner.verbosity != 0) {
      const std::string size = std::to_string(plain_length);
      m.innerText.text = "E[" + (plain_length > 65535 ? "(" + size + ")" : size) + "]->" +
                         std::to_string(pieces.size()) + "*EF[...]" + inner.text;
    }
    return true;
  }
  if ((sa_flags & SA_FRAGMENTATION) != 0 && may_fragment) {
    // The message goes out whole for now. Its plaintext is kept because ike2_fragment_saved has to
    // encrypt each piece separately and cannot split the finished ciphertext.
    m.plainCopy.assign(plain, plain + plain_length);
    m.plainSkOffset = sk;
  }
  std::vector<uint8_t> whole(plain, plain + plain_length);
  // Closing works on a copy that may grow by padding and ICV. The message is then extended by the
  // difference: 200 octets that become 240 reserve 40 more.
  const uint32_t result = ike2_sk_close(whole, sk, *cipher, (sa_flags & SA_LARGE_MESSAGES) != 0);
  if (result == IKE2_STATUS_SK_TOO_LONG) {
    fail_exchange(exchange, 98, IKE2_STATUS_SK_TOO_LONG, 0);
    return false;
  }
  if (result != 0 || m.reserve(static_cast<uint32_t>(whole.size()) - plain_length) == UINT32_MAX) {
    fail_exchange(exchange, IKE_XCHG_CRYPTO_FAILED, IKE2_STATUS_ENCRYPT, 0);
    return false;
  }
  std::memcpy(m.data() + room, whole.data(), whole.size());
  if (inner.verbosity != 0) m.innerText.text = "E" + inner.text;
  return true;
}

// Turns the plaintext kept by ike2_close_sk_payload into fragments. False means that the message
// keeps its present form: no copy was kept, no cipher is available, the size does not call for
// fragments, or making them failed.
bool ike2_fragment_saved(IkeExchange& exchange, IkeOutMessage& m) {
  if (m.plainCopy.empty()) return false;
  Ike2SkCipher* cipher = ike2_sk_cipher(*exchange.sa());
  if (cipher == nullptr) return false;
  const auto length = static_cast<uint32_t>(m.plainCopy.size());
  const uint32_t limit = ike2_fragment_limit(*exchange.sa());
  // Once fragmentation is in use only messages above the limit go out in fragments.
  if ((exchange.sa()->saFlags() & SA_FRAGMENTING) != 0 &&
      !ike2_needs_fragments(length, m.plainSkOffset, *cipher, limit))
    return false;
  std::vector<std::vector<uint8_t>> pieces;
  std::vector<IkeOutFragment> fragments;
  if (ike2_fragment_message(m.plainCopy.data(), length, m.plainSkOffset, *cipher, limit, pieces) != 0 ||
      !to_out_fragments(pieces, fragments))
    return false;
  m.setFragments(std::move(fragments));
  return true;
}

IkeFragmentStep ike2_take_fragment(IkeExchange& exchange, IkeInMessage& message, Ike2SkCipher& cipher) {
  uint8_t type = 0;
  const uint32_t at = ike2_find_protected_payload(message, type);
  if (type == IKE2_PAYLOAD_SKF) {
    if (ike2_reassemble_fragment(exchange, message, at, cipher)) return IkeFragmentStep::WALK;
    return message.hasError() ? IkeFragmentStep::FAILED : IkeFragmentStep::HELD;
  }
  // While fragments are being collected, a message that carries no SKF payload is refused instead
  // of being mixed into the collection.
  if (exchange.reassembly && static_cast<const Ike2Reassembly&>(*exchange.reassembly).collecting()) {
    message.setError(IKE2_ERR_UNFRAGMENTED, 0);
    return IkeFragmentStep::FAILED;
  }
  return IkeFragmentStep::WALK;
}

bool ike2_open_protected(IkeExchange& exchange, IkeInMessage& message, Ike2SkCipher& cipher) {
  uint8_t type = 0;
  const uint32_t at = ike2_find_protected_payload(message, type);
  // A message without an SK payload also returns true, so true alone does not show that anything
  // was decrypted.
  return type != IKE2_PAYLOAD_SK || ike2_process_sk_payload(exchange, message, at, cipher);
}

void ike2_set_message_codec() {
  IkeMessageCodec codec;
  codec.checkPayloadBody = ike2_check_payload_body;
  codec.takeFragment = ike2_take_fragment;
  codec.openProtected = ike2_open_protected;
  ike_set_message_codec(codec);
  ike_set_payload_printers(ike2_payload_printer);
}
