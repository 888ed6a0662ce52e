// Resumption ticket records: build, parse and their files.
#include <wire/bytes.h>
#include <ikev2/ike2_tickets.h>

#include <ike/tickets.h>
#include <optstore/groups.h>
#include <optstore/listener.h>

#include <openssl/crypto.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace {

void push32(std::vector<uint8_t>& out, uint32_t v) {
  uint8_t b[4];
  wire::store_be32(b, v);
  out.insert(out.end(), b, b + 4);
}

void put_value(std::vector<uint8_t>& out, uint32_t v) {
  if (v < 128) {
    out.push_back(static_cast<uint8_t>(v));
  } else {
    out.push_back(static_cast<uint8_t>(0x80 | v >> 8));
    out.push_back(static_cast<uint8_t>(v));
  }
}

bool get_value(const uint8_t* data, size_t end, size_t& pos, uint32_t& v) {
  if (pos >= end) return false;
  if (data[pos] < 128) {
    v = data[pos++];
    return true;
  }
  if (end - pos < 2) return false;
  v = (static_cast<uint32_t>(data[pos] & 0x7F) << 8) | data[pos + 1];
  pos += 2;
  return true;
}

void wipe(std::vector<uint8_t>& v) {
  if (!v.empty()) OPENSSL_cleanse(v.data(), v.size());
  v.clear();
}

}  // namespace

const char* ike2_ticket_load_text(uint32_t code) {
  switch (code) {
    case IKE2_TICKET_OK:
      return "";
    case IKE2_TICKET_EXPIRED:
      return "Ticket expired";
    case IKE2_TICKET_INVALID_LENGTH:
      return "Invalid Ticket length";
    case IKE2_TICKET_INVALID_VERSION:
      return "Invalid Ticket Version";
    case IKE2_TICKET_INVALID_IKE_VERSION:
      return "Invalid IKE version in Ticket";
    case IKE2_TICKET_MALFORMED:
      return "Ticket malformed";
    case IKE2_TICKET_ICV_FAILED:
      return "ICV check failed for Ticket";
    case IKE2_TICKET_NO_RESUMPTION_KEY:
      return "Cannot open Resumption Key";
    case IKE2_TICKET_NO_KEYS:
      return "Cannot compute Resumption Keys";
    case IKE2_TICKET_DECRYPT_ERROR:
      return "Ticket decryption error";
    case IKE2_TICKET_PROVIDER_ERROR:
      return "Error opening crypto provider";
    case IKE2_TICKET_NOT_ACCEPTED:
      return "Invalid Ticket";
    case IKE2_TICKET_OTHER_RULE:
      return "Invalid ticket";
    default:
      return "Ticket malformed";
  }
}

bool ike2_ticket_put_field(std::vector<uint8_t>& out, uint32_t type, const uint8_t* data, size_t length) {
  if (length > IKE2_TICKET_FIELD_MAX || type > IKE2_TICKET_FIELD_MAX) return false;
  put_value(out, static_cast<uint32_t>(length));
  put_value(out, type);
  if (length != 0) out.insert(out.end(), data, data + length);
  return true;
}

bool ike2_ticket_get_field(const uint8_t* data, size_t end, size_t& pos, uint32_t& type, const uint8_t*& field,
                           size_t& length) {
  uint32_t n = 0;
  if (!get_value(data, end, pos, n) || !get_value(data, end, pos, type)) return false;
  if (n > end - pos) return false;
  field = data + pos;
  length = n;
  pos += n;
  return true;
}

uint32_t ike2_ticket_pad_length(size_t plaintext, uint32_t block_size) {
  if (block_size <= 1) return 0;
  return block_size - static_cast<uint32_t>(plaintext % block_size) - 1;
}

Ike2TicketBuild ike2_ticket_build(const Ike2TicketRecord& record, Ike2TicketCipher& cipher, std::vector<uint8_t>& out,
                                  std::string* reason) {
  auto fail = [&](Ike2TicketBuild code, const std::string& text) {
    if (reason) *reason = text;
    wipe(out);
    return code;
  };
  if (record.skd.empty()) return fail(Ike2TicketBuild::NoSkd, "Cannot get SKd");
  const uint32_t iv = cipher.ivLength();
  const uint32_t icv = cipher.icvLength();
  // Both buffers get their whole room before SK_d goes in: a vector that grows frees its old block unwiped. Each of
  // the four fields has a header of at most 4 bytes; the padding and its length byte take at most a block.
  const size_t fields = record.localId.size() + record.peerId.size() + record.skd.size() + record.ticket.size();
  const size_t room = IKE2_TICKET_FIXED_PLAIN + 4 * 4 + fields + std::max<uint32_t>(cipher.blockSize(), 1);
  std::vector<uint8_t> plain;
  plain.reserve(room);
  push32(plain, record.created);
  push32(plain, record.keyExchange);
  for (uint32_t a : record.additional) push32(plain, a);
  push32(plain, record.roleWords[0]);
  push32(plain, record.roleWords[1]);
  push32(plain, record.saExpiry);
  plain.push_back(record.reserved);
  if (!ike2_ticket_put_field(plain, record.localIdType, record.localId.data(), record.localId.size()) ||
      !ike2_ticket_put_field(plain, record.peerIdType, record.peerId.data(), record.peerId.size()) ||
      !ike2_ticket_put_field(plain, 0, record.skd.data(), record.skd.size()) ||
      !ike2_ticket_put_field(plain, 0, record.ticket.data(), record.ticket.size())) {
    wipe(plain);
    return fail(Ike2TicketBuild::Internal, "Internal error: (VUZARO, 00000000)");
  }
  uint32_t pad = ike2_ticket_pad_length(plain.size(), cipher.blockSize());
  for (uint32_t i = 0; i < pad; ++i) plain.push_back(static_cast<uint8_t>(i));
  plain.push_back(static_cast<uint8_t>(pad));

  uint32_t code = cipher.deriveKeys(record.keyId, true);
  if (code == IKE2_TICKET_NO_RESUMPTION_KEY) {
    wipe(plain);
    return fail(Ike2TicketBuild::NoResumptionKey, "Cannot open Resumption Key");
  }
  if (code != 0) {
    wipe(plain);
    return fail(Ike2TicketBuild::NoKeys, "Cannot compute Ticket Keys");
  }
  wipe(out);
  out.reserve(IKE2_TICKET_HEADER + iv + plain.size() + icv);
  out.assign(IKE2_TICKET_HEADER + iv, 0);
  out[0] = 1;
  out[1] = 2;
  wire::store_be32(&out[2], record.expiry);
  wire::store_be32(&out[6], record.algs.provider);
  wire::store_be32(&out[10], record.algs.encryption);
  wire::store_be32(&out[14], record.algs.integrity);
  wire::store_be32(&out[18], record.algs.prf);
  std::memcpy(&out[22], record.keyId.data(), 8);
  out.insert(out.end(), plain.begin(), plain.end());
  wipe(plain);
  uint32_t length = static_cast<uint32_t>(out.size());
  out.resize(out.size() + icv, 0);
  int32_t status = cipher.protect(out.data(), IKE2_TICKET_HEADER, length);
  if (status != 0) {
    char text[48];
    std::snprintf(text, sizeof text, "Internal error: (VUZARO, %08X)", static_cast<uint32_t>(status));
    return fail(Ike2TicketBuild::Internal, text);
  }
  return Ike2TicketBuild::Ok;
}

uint32_t ike2_ticket_parse(std::vector<uint8_t>& bytes, uint32_t now, const Ike2TicketCipherFactory& open,
                           Ike2TicketRecord& out) {
  out = Ike2TicketRecord{};
  if (bytes.size() < IKE2_TICKET_HEADER) return IKE2_TICKET_INVALID_LENGTH;
  if (bytes[0] != 1) return IKE2_TICKET_INVALID_VERSION;
  if (bytes[1] != 2) return IKE2_TICKET_INVALID_IKE_VERSION;
  out.expiry = wire::load_be32(&bytes[2]);
  if (out.expiry < now) return IKE2_TICKET_EXPIRED;
  out.algs.provider = wire::load_be32(&bytes[6]);
  out.algs.encryption = wire::load_be32(&bytes[10]);
  out.algs.integrity = wire::load_be32(&bytes[14]);
  out.algs.prf = wire::load_be32(&bytes[18]);
  std::memcpy(out.keyId.data(), &bytes[22], 8);
  std::unique_ptr<Ike2TicketCipher> cipher = open ? open(out.algs) : nullptr;
  if (!cipher) return IKE2_TICKET_PROVIDER_ERROR;
  const size_t iv = cipher->ivLength();
  const size_t icv = cipher->icvLength();
  if (bytes.size() < 80 + iv || bytes.size() - IKE2_TICKET_HEADER - iv < icv + 1) return IKE2_TICKET_INVALID_LENGTH;
  uint32_t code = cipher->deriveKeys(out.keyId, false);
  if (code != 0) return code == IKE2_TICKET_NO_RESUMPTION_KEY ? code : IKE2_TICKET_NO_KEYS;
  const size_t length = bytes.size() - icv;
  int32_t status = cipher->unprotect(bytes.data(), IKE2_TICKET_HEADER, static_cast<uint32_t>(length));
  if (status == -1) return IKE2_TICKET_ICV_FAILED;
  if (status != 0) return IKE2_TICKET_DECRYPT_ERROR;

  const size_t start = IKE2_TICKET_HEADER + iv;
  const uint8_t pad = bytes[length - 1];
  if (length - start < static_cast<size_t>(pad) + 1u + IKE2_TICKET_FIXED_PLAIN) return IKE2_TICKET_MALFORMED;
  const size_t end = length - pad - 1;
  const uint8_t* p = bytes.data();
  size_t pos = start;
  out.created = wire::load_be32(p + pos);
  out.keyExchange = wire::load_be32(p + pos + 4);
  for (size_t i = 0; i < 7; ++i) out.additional[i] = wire::load_be32(p + pos + 8 + 4 * i);
  out.roleWords[0] = wire::load_be32(p + pos + 36);
  out.roleWords[1] = wire::load_be32(p + pos + 40);
  out.saExpiry = wire::load_be32(p + pos + 44);
  out.reserved = p[pos + 48];
  pos += IKE2_TICKET_FIXED_PLAIN;
  std::vector<uint8_t>* fields[4] = {&out.localId, &out.peerId, &out.skd, &out.ticket};
  for (int i = 0; i < 4; ++i) {
    uint32_t type = 0;
    const uint8_t* data = nullptr;
    size_t n = 0;
    if (!ike2_ticket_get_field(p, end, pos, type, data, n) || type > 0xFF) {
      wipe(out.skd);
      return IKE2_TICKET_MALFORMED;
    }
    fields[i]->assign(data, data + n);
    if (i == 0) out.localIdType = static_cast<uint8_t>(type);
    if (i == 1) out.peerIdType = static_cast<uint8_t>(type);
  }
  return IKE2_TICKET_OK;
}

uint32_t ike2_ticket_check_rules(const std::vector<uint32_t>& accepting, uint32_t rule) {
  if (accepting.empty()) return IKE2_TICKET_NOT_ACCEPTED;
  for (uint32_t r : accepting)
    if (r == rule) return IKE2_TICKET_OK;
  return IKE2_TICKET_OTHER_RULE;
}

bool ike2_ticket_store(const IkeTicketFolder& folder, uint32_t peer, uint8_t sa_kind,
                       const std::vector<uint8_t>& record) {
  return ike_ticket_save(folder, peer, sa_kind, 0, record);
}

uint32_t ike2_ticket_take(const IkeTicketFolder& folder, uint32_t peer, uint8_t sa_kind, uint32_t now,
                          const Ike2TicketCipherFactory& open, Ike2TicketRecord& out, bool* found) {
  if (found) *found = false;
  if (!ZOZIDUV::server.IKE.RESUMPTION_ENABLED.get()) return IKE2_TICKET_NOT_ACCEPTED;
  std::vector<uint8_t> bytes;
  if (!ike_ticket_load(folder, peer, sa_kind, bytes)) return IKE2_TICKET_INVALID_LENGTH;
  if (found) *found = true;
  uint32_t code = ike2_ticket_parse(bytes, now, open, out);
  wipe(bytes);
  if (code != IKE2_TICKET_OK) wipe(out.skd);
  return code;
}

bool ike2_take_ticket_notify(uint16_t handler, bool resumption_feature, const uint8_t* payload, size_t length,
                             Ike2TicketExchangeState& state, uint32_t& error) {
  if (payload == nullptr || length < 8) return true;
  uint16_t type = static_cast<uint16_t>(wire::load_be16(payload + 6));
  if (type != handler) return false;
  if (!resumption_feature && !ZOZIDUV::server.IKE.RESUMPTION_ENABLED.get()) return false;
  if (payload[5] > 4 || length < 8u + payload[5]) return true;
  // We never issue tickets: a TICKET_REQUEST in an INFORMATIONAL is not ours to answer.
  if (type == IKE2_N_TICKET_REQUEST) return false;
  const size_t data = length - 8 - payload[5];
  if (!state.asked) return false;
  const uint16_t previous = state.state;
  if (type == IKE2_N_TICKET_LT_OPAQUE && data > 4) {
    state.ticket = payload + 8 + payload[5];
    state.ticketLength = data;
    state.state = type;
    return previous == IKE2_N_TICKET_REQUEST;
  }
  if ((type == IKE2_N_TICKET_ACK || type == IKE2_N_TICKET_NACK) && data == 0) {
    state.state = type;
    return previous == IKE2_N_TICKET_REQUEST;
  }
  if (error == 0) error = IKE2_TICKET_BAD_LENGTH;
  return true;
}
