// Crafted IKEv2 datagrams for the admission tests.
#pragma once

#include <ike/in_message.h>

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

namespace ike2_test {

using Bytes = std::vector<uint8_t>;

struct Payload {
  uint8_t type;
  Bytes body;  // after the generic header
};

inline Bytes notify_body(uint16_t type, const Bytes& data, uint8_t protocol = 0, const Bytes& spi = {}) {
  Bytes b = {protocol, static_cast<uint8_t>(spi.size()), static_cast<uint8_t>(type >> 8), static_cast<uint8_t>(type)};
  b.insert(b.end(), spi.begin(), spi.end());
  b.insert(b.end(), data.begin(), data.end());
  return b;
}

struct Datagram {
  uint64_t spi_i = 0x1122334455667788ull;
  uint64_t spi_r = 0;
  uint8_t version = 0x20;
  uint8_t exchange = 34;
  uint8_t flags = 0x08;
  uint32_t message_id = 0;
  std::vector<Payload> payloads;

  Bytes bytes() const {
    Bytes out(28, 0);
    for (int i = 0; i < 8; ++i) {
      out[i] = static_cast<uint8_t>(spi_i >> (56 - 8 * i));
      out[8 + i] = static_cast<uint8_t>(spi_r >> (56 - 8 * i));
    }
    out[16] = payloads.empty() ? 0 : payloads[0].type;
    out[17] = version;
    out[18] = exchange;
    out[19] = flags;
    for (int i = 0; i < 4; ++i) out[20 + i] = static_cast<uint8_t>(message_id >> (24 - 8 * i));
    for (size_t n = 0; n < payloads.size(); ++n) {
      const size_t length = 4 + payloads[n].body.size();
      out.push_back(n + 1 < payloads.size() ? payloads[n + 1].type : 0);
      out.push_back(0);
      out.push_back(static_cast<uint8_t>(length >> 8));
      out.push_back(static_cast<uint8_t>(length));
      out.insert(out.end(), payloads[n].body.begin(), payloads[n].body.end());
    }
    const uint32_t total = static_cast<uint32_t>(out.size());
    for (int i = 0; i < 4; ++i) out[24 + i] = static_cast<uint8_t>(total >> (24 - 8 * i));
    return out;
  }
};

// An SA payload body of one IKE proposal with the transforms {type, id}.
inline Bytes sa_body(const std::vector<std::pair<uint8_t, uint16_t>>& transforms) {
  Bytes prop = {0, 0, 0, 0, 1, 1, 0, static_cast<uint8_t>(transforms.size())};
  for (size_t i = 0; i < transforms.size(); ++i) {
    const auto& [type, id] = transforms[i];
    const Bytes t = {static_cast<uint8_t>(i + 1 < transforms.size() ? 3 : 0),
                     0,
                     0,
                     8,
                     type,
                     0,
                     static_cast<uint8_t>(id >> 8),
                     static_cast<uint8_t>(id)};
    prop.insert(prop.end(), t.begin(), t.end());
  }
  prop[2] = static_cast<uint8_t>(prop.size() >> 8);
  prop[3] = static_cast<uint8_t>(prop.size());
  return prop;
}

// The usual IKE_SA_INIT request: SA (AES-CBC, HMAC-SHA-256 PRF and integrity, group 19), KE, Ni.
inline Datagram sa_init(const Bytes& nonce = Bytes(32, 0x5A)) {
  Datagram d;
  d.payloads.push_back({33, sa_body({{1, 12}, {2, 5}, {3, 12}, {4, 19}})});
  Bytes ke = {0, 19, 0, 0};
  ke.resize(4 + 64, 0x42);
  d.payloads.push_back({34, ke});
  d.payloads.push_back({40, nonce});
  return d;
}

// A received message over the bytes (kept by the holder); the header checks have run.
struct Received {
  Bytes bytes;
  std::unique_ptr<IkeInMessage> message;

  Received(Bytes b, IkeEndpointRecord peer = {0xC0000201, 500, 17, 0},
           IkeEndpointRecord local = {0xC0000202, 500, 17, 0}, IkeEngine* engine = nullptr)
      : bytes(std::move(b)) {
    message = std::make_unique<IkeInMessage>(peer, local, bytes.data(), static_cast<uint32_t>(bytes.size()), engine);
    message->conditionA |= IKE_MSG_HANDED_OVER;
    (void)message->checkHeader();
  }
  IkeInMessage& operator*() { return *message; }
  IkeInMessage* operator->() { return message.get(); }
};

}  // namespace ike2_test
