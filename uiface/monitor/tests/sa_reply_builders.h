// Details replies of the IKE and IPsec modules written field by field, as the daemon writes them.
#pragma once

#include <monitor/sa_rows.h>
#include <monitor/selector_texts.h>

#include <bridge/command_stream.h>

#include <array>
#include <string>
#include <utility>
#include <vector>

// Test code changes the public fields and then calls bytes(). Fields left alone go out as zeros,
// empty strings or the defaults set here.
struct IkeReplyBuilder {
  IkeSaInfoBlock info{};
  IkeSaCounterBlock counters{};
  std::array<std::string, 6> texts;  // EAP and IKE identities (local, remote), PPK id, rule
  uint32_t keyLength = 0;
  using Entry = std::pair<std::string, std::string>;  // name, detail
  Entry cipher{"AES-CBC", ""}, hash, integrity, prf;
  // All eight slots are always written, the unused ones as two empty strings, because the reply
  // carries no count for them.
  std::array<Entry, 8> keyExchange;

  IkeReplyBuilder() {
    info.ike_version = 2;
    info.state_code = 8;
    info.local_transport = 17;
    info.peer_transport = 17;
  }

  // The two blocks are copied as they lie in memory, so their struct layout is also the reply
  // layout; changing a member of either changes the bytes sent. The strings and numbers after them
  // go through the command stream.
  std::string bytes() const {
    std::string reply(reinterpret_cast<const char*>(&info), sizeof info);
    reply.append(reinterpret_cast<const char*>(&counters), sizeof counters);
    CommandStreamOut out(reply);
    for (const std::string& t : texts) out.writeString(t);
    out.writeU32(keyLength);
    const auto entry = [&out](const Entry& e) {
      out.writeString(e.first);
      out.writeString(e.second);
    };
    // The sending order is not the declaration order: the key exchange entries stand between hash
    // and integrity. Swapping calls would still yield a well-formed reply, only with names in the
    // wrong fields.
    entry(cipher);
    entry(hash);
    for (const Entry& e : keyExchange) entry(e);
    entry(integrity);
    entry(prf);
    return reply;
  }
};

// One AH, ESP or IPcomp record; the kind's own fields follow the shared ones in the full form.
struct ChildReplyBuilder {
  uint32_t protoId = 1;
  std::string proto = "ESP";
  uint32_t spiIn = 0x11223344, spiOut = 0x55667788, rekeySpi = 0;
  uint64_t created = 0;
  uint64_t lifetime = 0;
  uint64_t shownLimit = 0, mainLimit = 0;
  uint32_t logLevel = 1;
  bool sendIn = true, sendOut = true;
  SaInStats in{};
  SaOutStats out{};
  uint32_t statusIn = 0, statusOut = 0;
  uint32_t saFlags = 0;
  // AH: replay window, auth. ESP: flags2, replay window, transform, auth, endpoints. IPcomp: compression.
  uint32_t replayWindow = 64;
  std::string text1 = "AES", text2 = "HMAC";
  SaEndpoints encap{};

  // Kind 'a' is AH, 'e' is ESP and anything else is IPcomp. The short form leaves out what
  // identifies the SA and its limits, and keeps the lifetime, the counters and the two status
  // words.
  void write(CommandStreamOut& o, char kind, bool full) const {
    if (full) {
      o.writeU32(protoId);
      o.writeString(proto);
      o.writeU32(spiIn);
      o.writeU32(spiOut);
      o.writeU32(rekeySpi);
      o.writeU64(created);
    }
    o.writeU64(lifetime);
    if (full) {
      o.writeU64(shownLimit);
      o.writeU64(mainLimit);
      o.writeU32(logLevel);
    }
    // A presence byte precedes each counter block. With sendIn false only the 0 goes out, and the
    // outbound presence byte follows at once.
    o.writeU8(sendIn ? 1 : 0);
    if (sendIn) o.target().append(reinterpret_cast<const char*>(&in), sizeof in);
    o.writeU8(sendOut ? 1 : 0);
    if (sendOut) o.target().append(reinterpret_cast<const char*>(&out), sizeof out);
    o.writeU32(statusIn);
    o.writeU32(statusOut);
    // The short form ends here, so it is the same for all three kinds.
    if (!full) return;
    o.writeU32(saFlags);
    if (kind == 'a') {
      o.writeU32(replayWindow);
      o.writeString(text1);
    } else if (kind == 'e') {
      o.writeU32(0);
      o.writeU32(replayWindow);
      o.writeString(text1);
      o.writeString(text2);
      o.target().append(reinterpret_cast<const char*>(&encap), sizeof encap);
    } else {
      o.writeString(text1);
    }
  }
};

// By default the bundle carries one ESP record and neither AH nor IPcomp.
struct BundleReplyBuilder {
  uint64_t ikeSaref = 0x0102030405060708;
  std::string ikeIdRemote = "peer.example";
  SaEndpoints endpoints{};
  std::vector<MonTrafficSelector> peerSelectors, localSelectors;
  uint32_t cfgClient = 0;
  std::string dhgroup = "MODP-2048", filter = "f1", rule = "r1";
  uint32_t dfBit = 0;
  uint16_t tos = 0xFF00;
  // Presence bytes as sent (1 = a record follows) and the records.
  uint8_t ahPresent = 0, espPresent = 1, ipcompPresent = 0;
  ChildReplyBuilder ah, esp, ipcomp;

  // The child defaults describe ESP, so the other two kinds get their own names; text1 is the
  // compression name for IPcomp.
  BundleReplyBuilder() {
    ah.proto = "AH";
    ipcomp.proto = "IPCOMP";
    ipcomp.text1 = "Deflate";
  }

  // Writes through the stream and direct appends go to the same string, so the statement order is
  // the byte order. The short form is the IKE reference, the endpoints and the child records in
  // their short form.
  std::string bytes(bool full) const {
    std::string reply;
    CommandStreamOut o(reply);
    o.writeU64(ikeSaref);
    if (full) o.writeString(ikeIdRemote);
    reply.append(reinterpret_cast<const char*>(&endpoints), sizeof endpoints);
    if (full) {
      // Peer selectors come first, then local ones, each list as a count and 16 raw bytes per
      // selector. An empty list is just the count 0.
      for (const auto* list : {&peerSelectors, &localSelectors}) {
        o.writeU32(static_cast<uint32_t>(list->size()));
        for (const MonTrafficSelector& s : *list) reply.append(reinterpret_cast<const char*>(s.bytes), 16);
      }
      o.writeU32(cfgClient);
      o.writeString(dhgroup);
      o.writeString(filter);
      o.writeString(rule);
      o.writeU32(dfBit);
      o.writeU16(tos);
    }
    o.writeU8(ahPresent);
    // A record follows only the value 1. Any other value, such as 2, is sent bare, which lets a
    // test try a presence byte that is neither 0 nor 1.
    if (ahPresent == 1) ah.write(o, 'a', full);
    o.writeU8(espPresent);
    if (espPresent == 1) esp.write(o, 'e', full);
    o.writeU8(ipcompPresent);
    if (ipcompPresent == 1) ipcomp.write(o, 'c', full);
    return reply;
  }
};
