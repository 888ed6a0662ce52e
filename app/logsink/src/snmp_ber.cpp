// BER encoding of SNMPv2c trap messages.
#include "snmp_ber.h"

namespace elog::snmp {

void append_tlv(std::string& out, uint8_t tag, const std::string& contents) {
  out.push_back(static_cast<char>(tag));
  const size_t n = contents.size();
  if (n < 0x80) {
    out.push_back(static_cast<char>(n));
  } else {
    std::string length;
    for (size_t v = n; v; v >>= 8) length.insert(length.begin(), static_cast<char>(v & 0xFF));
    out.push_back(static_cast<char>(0x80 | length.size()));
    out += length;
  }
  out += contents;
}

std::string encode_integer(int64_t value) {
  std::string bytes;
  for (int i = 7; i >= 0; --i) bytes.push_back(static_cast<char>((static_cast<uint64_t>(value) >> (8 * i)) & 0xFF));
  // Drop leading bytes that only repeat the sign of the next one.
  size_t start = 0;
  while (start < 7) {
    const uint8_t b = static_cast<uint8_t>(bytes[start]);
    const uint8_t next = static_cast<uint8_t>(bytes[start + 1]);
    if ((b == 0x00 && !(next & 0x80)) || (b == 0xFF && (next & 0x80)))
      ++start;
    else
      break;
  }
  return bytes.substr(start);
}

std::string encode_unsigned(uint64_t value) {
  std::string bytes;
  do {
    bytes.insert(bytes.begin(), static_cast<char>(value & 0xFF));
    value >>= 8;
  } while (value);
  if (static_cast<uint8_t>(bytes[0]) & 0x80) bytes.insert(bytes.begin(), '\0');
  return bytes;
}

namespace {
void append_base128(std::string& out, uint64_t v) {
  std::string groups;
  groups.push_back(static_cast<char>(v & 0x7F));
  for (v >>= 7; v; v >>= 7) groups.insert(groups.begin(), static_cast<char>(0x80 | (v & 0x7F)));
  out += groups;
}
}  // namespace

bool encode_oid(const std::vector<uint32_t>& arcs, std::string& contents) {
  contents.clear();
  if (arcs.size() < 2 || arcs[0] > 2 || (arcs[0] < 2 && arcs[1] >= 40)) return false;
  append_base128(contents, static_cast<uint64_t>(arcs[0]) * 40 + arcs[1]);
  for (size_t i = 2; i < arcs.size(); ++i) append_base128(contents, arcs[i]);
  return true;
}

namespace {
std::string oid_tlv(const std::vector<uint32_t>& arcs) {
  std::string contents, out;
  encode_oid(arcs, contents);
  append_tlv(out, kTagOid, contents);
  return out;
}

std::string binding(const std::vector<uint32_t>& name, uint8_t tag, const std::string& value) {
  std::string body = oid_tlv(name);
  append_tlv(body, tag, value);
  std::string out;
  append_tlv(out, kTagSequence, body);
  return out;
}
}  // namespace

std::string encode_trap(const std::string& community, uint32_t trap_code, const std::string& text) {
  std::string oid_value;
  encode_oid({1, 3, 6, 1, 4, 1, 47731, 0, trap_code}, oid_value);
  std::string bindings = binding({1, 3, 6, 1, 2, 1, 1, 3, 0}, kTagTimeTicks, encode_unsigned(0));
  bindings += binding({1, 3, 6, 1, 6, 3, 1, 1, 4, 1, 0}, kTagOid, oid_value);
  bindings += binding({1, 3, 6, 1, 4, 1, 47731, 1, 8, 1, 18}, kTagOctetString, text);

  std::string pdu;
  append_tlv(pdu, kTagInteger, encode_integer(1));  // request id
  append_tlv(pdu, kTagInteger, encode_integer(0));  // error status
  append_tlv(pdu, kTagInteger, encode_integer(0));  // error index
  append_tlv(pdu, kTagSequence, bindings);

  std::string message;
  append_tlv(message, kTagInteger, encode_integer(1));  // version: SNMPv2c
  append_tlv(message, kTagOctetString, community);
  append_tlv(message, kTagTrapV2, pdu);
  std::string out;
  append_tlv(out, kTagSequence, message);
  return out;
}

}  // namespace elog::snmp
