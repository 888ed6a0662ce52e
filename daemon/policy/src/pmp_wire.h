#pragma once
// The policy-server attributes as an IKE query carries them: their codes, the writers of the offered ones,
// the send flag, header prefixes and the log lines under a request's reference.
#include <ike/ike_query.h>
#include <lpcfg/idref.h>
#include <textutil/textutil.h>

#include "lsp_log.h"

#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <string>
#include <string_view>

namespace pmp_wire {

// Local attribute codes of the policy-server attributes.
enum : uint16_t {
  A_BODY = 1,
  A_BODY_LAST = 2,
  A_POSITION = 3,
  A_HASH = 4,
  A_CODE = 5,
  A_MESSAGE = 6,
  A_COOKIE = 8,
  A_VERSION = 9,
  A_AGENT = 10,
  A_HEADER = 11,
};
inline constexpr uint32_t kAttrKind = 22;
inline constexpr uint32_t kSendKind = 21;

// A configuration payload, its 8-byte header included, ends at 65,535 bytes, and so does the message that carries
// it with the IKE header, the encryption's own bytes and (over UDP) the datagram's headers; a first message the
// engine cannot write ends the session before anything is sent. Its payload (the header, and 4 bytes and the
// value of each attribute) is kept to this much, which leaves the rest room.
inline constexpr size_t kFirstMessageLimit = 0xFFFF - 1024;
inline constexpr size_t kPayloadHeader = 8;
inline constexpr size_t kAttrHeader = 4;
// What a server hands over to be sent back later ("JK.Cookie", "pmp-cmd-id=") goes out in messages to every server
// until it changes; a value longer than this (room for a signed session token, far below what one message holds)
// is none a server needs, and is not used.
inline constexpr size_t kMaxEchoedValue = 8192;
// The server's own text that the client logs and reports back in "LSP.Message".
inline constexpr size_t kMaxServerText = 512;

// The text cut to at most max bytes, never inside a UTF-8 character.
inline void cutText(std::string& text, size_t max) {
  if (text.size() > max) text.resize(utf8_cut(text.data(), max));
}

// A policy hash as the client computes and sends it: 32 upper-case hexadecimal digits.
inline bool isPolicyHash(const char* data, size_t length) {
  if (length != 32) return false;
  for (size_t i = 0; i < length; ++i)
    if (!((data[i] >= '0' && data[i] <= '9') || (data[i] >= 'A' && data[i] <= 'F'))) return false;
  return true;
}

inline void put(IkeQuery& query, uint16_t code, const void* data, size_t length) {
  // Lengths travel in 16 bits; longer values are cut by the writer's contract, so never offered.
  if (length > 0xFFFF) return;
  query.offerTyped(kAttrKind, code, static_cast<const uint8_t*>(data), static_cast<uint32_t>(length));
}
inline void putText(IkeQuery& query, uint16_t code, const std::string& text) {
  put(query, code, text.data(), text.size());
}
inline void putU16(IkeQuery& query, uint16_t code, uint16_t value) {
  const uint8_t be[2] = {static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value)};
  put(query, code, be, 2);
}
inline void putU32(IkeQuery& query, uint16_t code, uint32_t value) {
  const uint8_t be[4] = {static_cast<uint8_t>(value >> 24), static_cast<uint8_t>(value >> 16),
                         static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value)};
  put(query, code, be, 4);
}
// Marks the exchange's message as one to send.
inline void setSend(IkeQuery& query) {
  static const uint8_t one = 1;
  query.offerValue(kSendKind, &one);
}

// The text starts with the prefix, letters compared without case.
inline bool startsNoCase(const char* data, size_t length, const char* prefix) {
  const size_t n = std::strlen(prefix);
  if (length < n) return false;
  for (size_t i = 0; i < n; ++i)
    if (std::tolower(static_cast<unsigned char>(data[i])) != std::tolower(static_cast<unsigned char>(prefix[i])))
      return false;
  return true;
}
inline bool startsNoCase(const std::string& text, const char* prefix) {
  return startsNoCase(text.data(), text.size(), prefix);
}

inline void logTexts(uint16_t id, const idref& ident, std::initializer_list<std::string_view> texts) {
  LspLogMessage m(id);
  lp_log_set_idref(m, ident);
  for (std::string_view t : texts) m.text(t);
}

}  // namespace pmp_wire
