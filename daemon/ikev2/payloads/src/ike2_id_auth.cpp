#include "ikev2/payloads/ike2_id_auth.h"

#include "ike/in_message.h"

#include <wire/bytes.h>
#include <cstring>

namespace {

constexpr uint32_t kErrorIdType = 163;
constexpr uint32_t kErrorAuthMethod = 175;

struct IdRow {
  uint16_t kind;
  uint8_t type;
};
constexpr IdRow kIdRows[] = {{2, 11}, {3, 1}, {4, 5}, {5, 2}, {6, 3}, {7, 9}, {8, 10}};

struct AuthRow {
  uint32_t method;
  uint32_t word;
  bool priv;
  // Taken on receipt only: IKE_AUTH writes these methods with their own AUTH data (RFC 7427, RFC 4754).
  bool receiveOnly;
};
constexpr AuthRow kAuthRows[] = {
    {1, IKE_AUTH_RSA_SIG, false, false},           {2, IKE_AUTH_PSK, false, false},
    {3, IKE_AUTH_DSS_SIG, false, false},           {9, IKE_AUTH_ECDSA_SIG, false, true},
    {10, IKE_AUTH_ECDSA_SIG, false, true},         {11, IKE_AUTH_ECDSA_SIG, false, true},
    {14, IKE_AUTH_DIGITAL_SIG, false, true},       {201, IKE_AUTH_GOST94_SIG, true, false},
    {202, IKE_AUTH_GOST2001_SIG, true, false},     {232, IKE_AUTH_GOST2012_256_SIG, true, false},
    {235, IKE_AUTH_GOST2012_512_SIG, true, false},
};

// The method word of a received AUTH method; 0 when it is not accepted.
uint32_t received_word_of_method(uint32_t method, bool own) {
  for (const AuthRow& row : kAuthRows)
    if (row.method == method && (own || !row.priv)) return row.word;
  return 0;
}

void header(std::vector<uint8_t>& out, uint32_t size, uint8_t first) {
  out.insert(out.end(), {0, 0, static_cast<uint8_t>(size >> 8), static_cast<uint8_t>(size), first, 0, 0, 0});
}

}  // namespace

bool ike2_check_id_payload(IkeInMessage& message, const uint8_t* payload, uint32_t length) {
  if (payload == nullptr || length < 8) return false;
  if (payload[5] != 0 || payload[6] != 0 || payload[7] != 0) message.addFlaws(IKE_FLAW_RESERVED_BITS);
  return true;
}

bool ike2_check_auth_payload(IkeInMessage& message, const uint8_t* payload, uint32_t length) {
  if (payload == nullptr || length < 9) return false;
  if (payload[5] != 0 || payload[6] != 0 || payload[7] != 0) message.addFlaws(IKE_FLAW_RESERVED_BITS);
  return true;
}

uint32_t ike2_id_type_of_kind(uint32_t kind) {
  for (const IdRow& row : kIdRows)
    if (row.kind == kind) return row.type;
  return 0;
}

bool ike2_build_id_payload(const IkeIdentity& identity, std::vector<uint8_t>& out, Ike2BuildStatus& status) {
  const uint32_t type = ike2_id_type_of_kind(identity.kind);
  if (type == 0) {
    status = {98, 601, identity.kind};
    return false;
  }
  if ((type == 1 && identity.length != 4) || (type == 5 && identity.length != 16)) {
    status = {98, 602, identity.length};
    return false;
  }
  if (identity.length != 0 && identity.data == nullptr) {
    status = {98, 602, identity.length};
    return false;
  }
  header(out, 8u + identity.length, static_cast<uint8_t>(type));
  if (identity.length != 0) out.insert(out.end(), identity.data, identity.data + identity.length);
  return true;
}

uint32_t ike2_parse_id_type(IkeInMessage& message, const uint8_t* payload, uint32_t length) {
  if (payload == nullptr || length < 8) {
    message.setError(IKE_MSG_BAD_PAYLOAD_LENGTH, IKE_NOTIFY_MALFORMED, 35);
    return 0;
  }
  const uint32_t type = payload[4];
  const uint32_t data_length = length - 8;
  for (const IdRow& row : kIdRows) {
    if (row.type != type) continue;
    if ((type == 1 && data_length != 4) || (type == 5 && data_length != 16)) {
      message.setError(IKE_MSG_BAD_PAYLOAD_LENGTH, IKE_NOTIFY_MALFORMED, type);
      return 0;
    }
    return row.kind;
  }
  message.setError(kErrorIdType, IKE_NOTIFY_MALFORMED, type);
  return 0;
}

uint32_t ike2_auth_method_of_word(uint32_t word, bool own) {
  for (const AuthRow& row : kAuthRows)
    if (!row.receiveOnly && (row.word >> 16) == (word >> 16) && (own || !row.priv)) return row.method;
  return 0;
}

uint32_t ike2_auth_word_of_method(uint32_t method, bool own) {
  for (const AuthRow& row : kAuthRows)
    if (!row.receiveOnly && row.method == method && (own || !row.priv)) return row.word;
  return 0;
}

void ike2_build_auth_payload(Ike2AuthContext& context, std::vector<uint8_t>& out, const uint8_t* signed_octets,
                             uint32_t length, const IkeIdentity* peer, uint32_t word, uint16_t cookie,
                             Ike2BuildStatus& status) {
  const uint32_t cls = word >> 24;
  const bool own = (context.features & 1) != 0;
  uint32_t method = 2;
  if (cls != 1 && !context.resumed) {
    if (cls != 2 && cls != 3) {
      status = {98, 404, cls};
      return;
    }
    method = ike2_auth_method_of_word(word, own);
    if (method == 0) {
      status = {98, 405, word};
      return;
    }
  }
  if (method == 2) {
    const uint32_t size = 8 + context.prfLength;
    const size_t at = out.size();
    header(out, size, 2);
    out.resize(at + size);
    const int32_t rc =
        context.computeMic ? context.computeMic(signed_octets, length, peer, word, out.data() + at + 8) : -1;
    if (rc != 0) status = {102, 213, static_cast<uint32_t>(rc)};
    return;
  }
  header(out, 8, static_cast<uint8_t>(method));
  if (!context.sign || !context.sign(signed_octets, length, word, cookie)) status = {98, 405, word};
}

bool ike2_auth_signature_ready(std::vector<uint8_t>& out, size_t auth_at, const uint8_t* data, uint32_t length,
                               Ike2BuildStatus& status) {
  if (auth_at + 8 > out.size() || (data == nullptr && length != 0)) return false;
  const size_t size = out.size() - auth_at + length;
  if (size > 65535) {
    status = {97, 1, static_cast<uint32_t>(size)};
    return false;
  }
  out.insert(out.end(), data, data + length);
  out[auth_at + 2] = static_cast<uint8_t>(size >> 8);
  out[auth_at + 3] = static_cast<uint8_t>(size);
  return true;
}

bool ike2_parse_auth_payload(IkeInMessage& message, const uint8_t* payload, uint32_t length, uint32_t prf_length,
                             bool resumed, uint32_t& expected, const uint8_t*& data, uint16_t& data_length) {
  if (payload == nullptr || length < 8 || wire::load_be16(payload + 2) != length) {
    message.setError(IKE_MSG_BAD_PAYLOAD_LENGTH, IKE_NOTIFY_MALFORMED, 39);
    return false;
  }
  const uint32_t method = payload[4];
  const uint32_t word = received_word_of_method(method, (message.features & 1) != 0);
  if (word == 0) {
    message.setError(kErrorAuthMethod, IKE_NOTIFY_MALFORMED, method);
    return false;
  }
  if (method == 2 && length - 8 != prf_length) {
    message.setError(IKE_MSG_BAD_PAYLOAD_LENGTH, IKE_NOTIFY_MALFORMED, 39);
    return false;
  }
  if (expected != 0 && (expected & ~0xFFu) != word && !(resumed && (word >> 24) == 2)) {
    message.setError(kErrorAuthMethod, IKE_NOTIFY_MALFORMED, method);
    return false;
  }
  expected = word;
  data = payload + 8;
  data_length = static_cast<uint16_t>(length - 8);
  return true;
}
