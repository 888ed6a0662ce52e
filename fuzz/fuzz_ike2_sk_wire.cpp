// Received messages with SK and SKF payloads executed on an IKE SA whose cipher comes through the reception hook:
// fragment collection by the exchange, the reassembled message walked again, the SK payload opened and its inner
// chain walked. The cipher is a pass-through with the suite's sizes, so that the framing behind a successful
// integrity check is reached; the first byte picks the sizes, whether the check passes and the local port.
// Input: control byte, then messages, each a 2-octet length and that many octets, in exact-size buffers.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "bounds.h"
#include "ikev2/payloads/ike2_sk.h"
#include "ikev2/payloads/ike2_sk_wire.h"
#include "ike/in_message.h"
#include "ike/neighbours.h"
#include "msg_test_sa.h"
#include "service_doubles.h"

namespace {

using namespace ike_msg_test;

class PassThrough final : public Ike2SkCipher {
public:
  uint32_t blockSize() const override { return block; }
  uint32_t ivLength() const override { return iv; }
  uint32_t icvLength() const override { return icv; }
  int32_t encrypt(uint8_t*, uint32_t, uint32_t) override { return 0; }
  int32_t decrypt(uint8_t* message, uint32_t iv_offset, uint32_t length) override {
    FUZZ_REQUIRE(iv_offset + iv + icv <= length);
    uint8_t sum = 0;
    for (uint32_t i = 0; i < length; ++i) sum = static_cast<uint8_t>(sum + message[i]);
    if (!verifies) return -1;
    return sum == 0xFF && icv == 0 ? 7 : 0;
  }
  uint32_t block = 1, iv = 0, icv = 0;
  bool verifies = true;
};

PassThrough g_cipher;
Ike2SkCipher* sa_cipher(IkeSa&) { return &g_cipher; }

// The SA keeps the exchange that receives the messages, so that fragments meet.
class KeepingSa : public MsgTestSa {
public:
  using MsgTestSa::MsgTestSa;
  bool settleExchange(IkeExchange* exchange) override {
    if (exchange == next) return false;
    return MsgTestSa::settleExchange(exchange);
  }
};

struct World {
  IkeEngine engine;
  MsgTestSa* sa[2] = {};
  uint64_t draw = 0x4545;
  World() {
    ike_doubles::real_data_blocks() = true;
    engine.state = IKE_ENGINE_ENABLED;
    engine.random = [this](void* out, uint32_t length) {
      uint64_t value = ++draw;
      std::memcpy(out, &value, length < 8 ? length : 8);
    };
    quiet_sadb(engine);
    IkeReceiveHooks hooks;
    hooks.skCipher = &sa_cipher;
    ike2_set_message_codec();
    ike_receive_set_hooks(hooks);
    for (int i = 0; i < 2; ++i) {
      IkeSaSetup setup;
      setup.peer = IkeEndpoint{0x0A000002, static_cast<uint16_t>(i == 0 ? 500 : 4500), 17};
      setup.local = IkeEndpoint{0x0A000001, static_cast<uint16_t>(i == 0 ? 500 : 4500), 17};
      setup.peer_spi = 0xA0A1A2A3A4A5A6A7ull;
      sa[i] = static_cast<MsgTestSa*>(ike_engine_add_sa(engine, new KeepingSa(setup, &engine), setup.peer, nullptr));
      sa[i]->setState(0xF7);
    }
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 200000) return 0;
  static World world;
  static const uint32_t kBlocks[] = {1, 4, 8, 16};
  static const uint32_t kIvs[] = {0, 8, 12, 16};
  static const uint32_t kIcvs[] = {0, 12, 16, 32};
  const uint8_t control = data[0];
  g_cipher.block = kBlocks[control & 3];
  g_cipher.iv = kIvs[(control >> 2) & 3];
  g_cipher.icv = kIcvs[(control >> 4) & 3];
  g_cipher.verifies = (control & 0x40) == 0;
  const bool natt = (control & 0x80) != 0;
  MsgTestSa* sa = world.sa[natt ? 1 : 0];
  auto* exchange = new NoteExchange(sa, nullptr, 11, 37, nullptr);
  sa->next = exchange;
  size_t at = 1;
  while (size - at >= 2) {
    const size_t length = std::min<size_t>(size - at - 2, static_cast<size_t>(data[at]) << 8 | data[at + 1]);
    at += 2;
    const size_t total = length + (natt ? 4 : 0);
    auto* block = ike_neighbours().dataBlocks.EM_AllocateData(static_cast<uint32_t>(total == 0 ? 1 : total));
    if (natt) std::memset(block, 0, 4);
    if (length != 0) std::memcpy(block + (natt ? 4 : 0), data + at, length);
    at += length;
    const uint16_t port = natt ? 4500 : 500;
    IkeInMessage message(IkeEndpointRecord{0x0A000002, port, 17, 0}, IkeEndpointRecord{0x0A000001, port, 17, 0}, block,
                         static_cast<uint32_t>(total));
    if (!message.checkHeader()) continue;
    message.execute(sa);
    FUZZ_REQUIRE(!message.hasError() || (message.errorCode() >= 120 && message.errorCode() <= 194));
    FUZZ_REQUIRE(message.length() >= message.headerOffset() + IKE_HEADER_LENGTH);
  }
  ike_doubles::reset();
  IkeExchange::destroy(exchange);
  sa->next = nullptr;
  return 0;
}
