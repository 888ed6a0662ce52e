// A received IKE datagram through the reception checks: the header check, the payload-chain walk in a mode, the
// vendor-ID lookup of every Vendor ID payload, the CERT, CERTREQ and Nonce length checks and the CERT and CERTREQ
// item reader, and the error and flaw texts. The first byte picks the local port
// (500, the NAT-T port, a TCP connection) and the walk mode; the rest is the datagram, in an exact-size buffer.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "bounds.h"
#include "ike/cert_payloads.h"
#include "ikev2/payloads/ike2_sk_wire.h"
#include "ike/in_message.h"
#include "ike/vendor_ids.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 65536) return 0;
  // The walk checks IKEv2 payload bodies through the codec the daemon gives the engine.
  static const bool codec_given = (ike2_set_message_codec(), true);
  (void)codec_given;
  const uint8_t control = data[0];
  const size_t length = size - 1;
  std::unique_ptr<uint8_t[]> datagram(new uint8_t[length == 0 ? 1 : length]);
  if (length != 0) std::memcpy(datagram.get(), data + 1, length);
  static const uint16_t kPorts[] = {500, 4500, 443};
  const uint16_t port = kPorts[control % 3];
  static const uint32_t kModes[] = {0, 1, 2, 4};
  const uint32_t mode = kModes[(control >> 2) & 3];
  IkeInMessage message(IkeEndpointRecord{0x0A000002, 500, 17, 0},
                       IkeEndpointRecord{0x0A000001, port, static_cast<uint8_t>(port == 443 ? 6 : 17), 0},
                       datagram.get(), static_cast<uint32_t>(length));
  message.conditionA |= IKE_MSG_HANDED_OVER;
  message.text.verbosity = (control & 0x10) != 0 ? 3 : 0;
  bool ok = message.checkHeader();
  if (ok) {
    const uint8_t* h = message.header();
    const uint32_t declared = uint32_t(h[24]) << 24 | uint32_t(h[25]) << 16 | uint32_t(h[26]) << 8 | h[27];
    FUZZ_REQUIRE(declared >= IKE_HEADER_LENGTH && declared <= length - message.headerOffset());
    ok = message.parsePayloadChain(h[16], h + IKE_HEADER_LENGTH, declared - IKE_HEADER_LENGTH, mode, nullptr);
    // Every Vendor ID payload of the chain through the table's lookup and printer.
    uint32_t next = h[16], at = IKE_HEADER_LENGTH;
    while (next != 0 && declared - at >= 4) {
      const uint32_t payload_length = uint32_t(h[at + 2]) << 8 | h[at + 3];
      if (payload_length < 4 || payload_length > declared - at) break;
      const uint8_t* payload = h + at;
      if (next == 43) (void)ike_vid_text(payload + 4, payload_length - 4);
      if (next == 40) (void)ike_nonce_payload_length_ok(payload, payload_length);
      if ((next == 37 || next == 38) && ike_cert_payload_length_ok(payload, payload_length)) {
        const bool request = next == 38;
        const uint32_t data_length = payload_length - 5;
        (void)ike_certreq_payload_length_ok(payload, payload_length);
        // The reader's item split, as it makes it: one certificate, or 20-byte hashes.
        const int32_t index = ike_cert_encoding_index(payload[4]);
        if (index >= 0 && (!request || data_length % 20 == 0)) {
          IkeReceivedItems items;
          if (!request) {
            (void)items.add(payload + 5, static_cast<uint16_t>(data_length), static_cast<uint16_t>(index));  // capped
          } else {
            for (uint32_t i = 0; i < data_length; i += 20)
              (void)items.add(payload + 5 + i, 20, static_cast<uint16_t>(index));
          }
          for (uint32_t i = 0; i < items.size(); ++i) {
            FUZZ_REQUIRE(items[i].data >= payload + 5 && items[i].data + items[i].length <= payload + payload_length);
          }
        }
        (void)ike_cert_encoding_name(payload[4]);
      }
      next = h[at];
      at += payload_length;
    }
  }
  if (!ok) {
    FUZZ_REQUIRE(message.hasError());
    FUZZ_REQUIRE(message.errorCode() >= 120 && message.errorCode() <= 194);
    IkeLogText record;
    record.verbosity = 3;
    FUZZ_REQUIRE(!message.errorText(record).empty());
  } else {
    FUZZ_REQUIRE(!message.hasError());
  }
  message.flawsText(nullptr);
  return 0;
}
