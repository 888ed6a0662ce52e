// A received datagram through the IKEv2 exchange base: the exchange-type and version check, and the payload
// lookup for every payload type (Notify by the types the chain carries), following each found payload to the
// next. The first byte picks the exchange's type and whether the message already holds an error; the second,
// the payload type looked up first; the rest is the message, in an exact-size buffer.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "bounds.h"
#include "ike/ike_engine.h"
#include "ike/in_message.h"
#include "ikev2/ike2_exchange.h"
#include "ikev2/ike2_sa.h"

namespace {

class FuzzExchange final : public Ike2Exchange {
public:
  FuzzExchange(Ike2Sa* sa, uint8_t type) : Ike2Exchange(sa, nullptr), type_(type) {}
  uint8_t wireType() const override { return type_; }
  uint8_t kind() const override { return IKE2_CLASS_INFO; }

private:
  uint8_t type_;
};

Ike2Sa& fuzz_sa() {
  static IkeEngine engine;
  static Ike2Sa* sa = [] {
    engine.random = [](void* out, uint32_t length) { std::memset(out, 0x5A, length); };
    IkeSaSetup setup;
    setup.local = IkeEndpoint{0x0A000001, 500, 17};
    setup.peer = IkeEndpoint{0x0A000002, 500, 17};
    return new Ike2Sa(setup, &engine);
  }();
  return *sa;
}

// Every payload the lookup hands out lies inside the message and starts a payload of the asked type.
void walk(const uint8_t* message, uint32_t length, uint8_t type, uint16_t notify_type) {
  const uint8_t* after = nullptr;
  for (uint32_t found = 0; found <= length / 5 + 1; ++found) {
    const uint8_t* payload = ike2_find_payload(message, length, type, notify_type, after);
    if (payload == nullptr) return;
    FUZZ_REQUIRE(payload >= message + IKE_HEADER_LENGTH && payload + 5 <= message + length);
    FUZZ_REQUIRE(payload > after || after == nullptr);
    const uint32_t payload_length = uint32_t(payload[2]) << 8 | payload[3];
    FUZZ_REQUIRE(payload_length >= 5 && payload + payload_length <= message + length);
    if (type == 41) FUZZ_REQUIRE((uint32_t(payload[6]) << 8 | payload[7]) == notify_type);
    after = payload;
  }
  FUZZ_REQUIRE(false);  // each payload is found once at most
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2 || size > 65538) return 0;
  const uint8_t control = data[0];
  const uint8_t first_type = data[1];
  const size_t length = size - 2;
  std::unique_ptr<uint8_t[]> datagram(new uint8_t[length == 0 ? 1 : length]);
  if (length != 0) std::memcpy(datagram.get(), data + 2, length);
  const auto message_length = static_cast<uint32_t>(length);

  Ike2Sa& sa = fuzz_sa();
  FuzzExchange exchange(&sa, static_cast<uint8_t>(33 + (control & 15)));
  IkeInMessage message(IkeEndpointRecord{0x0A000002, 500, 17, 0}, IkeEndpointRecord{0x0A000001, 500, 17, 0},
                       datagram.get(), message_length);
  message.conditionA |= IKE_MSG_HANDED_OVER;  // the buffer stays with the target
  const bool earlier_error = (control & 0x10) != 0;
  if (earlier_error) message.setError(IKE_MSG_PAYLOAD_MALFORMED, 0);
  const bool accepted = exchange.checkExchangeType(message);
  if (accepted) {
    FUZZ_REQUIRE(message_length >= IKE_HEADER_LENGTH && datagram[18] == exchange.wireType());
    FUZZ_REQUIRE(earlier_error || !message.hasError());
  } else {
    FUZZ_REQUIRE(message.hasError());
    if (earlier_error) FUZZ_REQUIRE(message.errorCode() == IKE_MSG_PAYLOAD_MALFORMED);
  }

  walk(datagram.get(), message_length, first_type, 0);
  // The types the chain names, and Notify by each type the chain's notifications carry.
  if (message_length >= IKE_HEADER_LENGTH) {
    for (uint32_t at = IKE_HEADER_LENGTH; at + 8 <= message_length && at < IKE_HEADER_LENGTH + 64; at += 4) {
      walk(datagram.get(), message_length, datagram[at], 0);
      walk(datagram.get(), message_length, 41, static_cast<uint16_t>(datagram[at + 6] << 8 | datagram[at + 7]));
    }
  }
  const uint8_t* through_exchange = exchange.findPayload(message, first_type, 0, nullptr);
  FUZZ_REQUIRE(through_exchange == ike2_find_payload(datagram.get(), message_length, first_type, 0, nullptr));
  return 0;
}
