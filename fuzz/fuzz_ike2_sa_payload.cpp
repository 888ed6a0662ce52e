// Received IKEv2 SA, KE, ID and AUTH payloads through their checks and readers: the first byte picks the features,
// the side and the protocols expected; the rest is the payload from its generic header, copied to an exact-size
// buffer so that a read past its end is caught.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "ikev2/payloads/ike2_id_auth.h"
#include "ikev2/payloads/ike2_ke_payload.h"
#include "ikev2/payloads/ike2_sa_payload.h"
#include "ike/in_message.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 0x10001) return 0;
  const uint8_t mode = data[0];
  const uint32_t length = static_cast<uint32_t>(size - 1);
  std::unique_ptr<uint8_t[]> payload(new uint8_t[length == 0 ? 1 : length]);
  std::copy(data + 1, data + size, payload.get());

  uint8_t header[28] = {};
  header[8] = 1;
  header[17] = 0x20;
  header[18] = 34;
  header[19] = (mode & 0x10) != 0 ? 0x20 : 0x08;
  header[27] = 28;
  IkeInMessage message(IkeEndpointRecord{0xC0A80002, 500, 17, 0}, IkeEndpointRecord{0xC0A80001, 500, 17, 0}, header,
                       28);
  message.conditionA |= IKE_MSG_HANDED_OVER;
  (void)message.checkHeader();  // any input: the readers below must stay safe either way
  message.features = mode & 1;
  if ((mode & 2) != 0) message.conditionA |= 0x80;
  (void)ike2_check_sa_payload(message, payload.get(), length);

  Ike2SaContext context;
  context.features = mode & 1;
  context.initiator = (mode & 4) != 0;
  context.hasKeState = (mode & 8) != 0;
  context.message = &message;
  std::vector<uint32_t> offered;
  context.keOffered = &offered;
  uint8_t spi[8] = {};
  if ((mode & 0x20) != 0) context.ikeSpi = spi;
  uint32_t counter = mode;
  context.rateTransform = [&](int32_t, uint32_t, IkeSaParams& candidate, uint32_t*) {
    counter = counter * 1103515245u + 12345u + candidate.values[SLOT_ENCRYPTION];
    return (counter >> 16) % 5 == 0 ? 255u : (counter >> 8) & 0x7F03u;
  };
  context.rateProtocolSet = [&](uint32_t protocols) { return protocols & 3; };
  context.log = [](uint32_t, const std::string&) {};
  IkeSaChoice choice;
  choice.expected = (mode & 0x40) != 0 ? SA_PROTO_AH | SA_PROTO_ESP : SA_PROTO_IKE;
  std::string text;
  ike2_process_sa_payload(context, payload.get(), length, choice, text);

  Ike2KeState state;
  state.method = (mode & 0x80) != 0 ? 0x0100A000 : 0;
  (void)ike2_process_ke_payload(message, state, (mode & 4) != 0, mode & 1, payload.get(), length);
  if (state.ownsBuffer && length > 8) {
    const uint32_t first = static_cast<uint32_t>(payload[2]) << 8 | payload[3];
    if (first < length)
      (void)ike2_process_ke_payload(message, state, false, mode & 1, payload.get() + first, length - first);
  }
  ike2_parse_id_type(message, payload.get(), length);
  uint32_t expected = (mode & 0x80) != 0 ? IKE_AUTH_RSA_SIG : 0;
  const uint8_t* view = nullptr;
  uint16_t view_length = 0;
  (void)ike2_parse_auth_payload(message, payload.get(), length, 32, (mode & 0x20) != 0, expected, view, view_length);
  return 0;
}
