// Received IKEv2 payload bodies of this share: TS (with the initiator's checks against fixed sent selectors),
// CP (structural check, then classification in every role), EAP, Notify, Delete, COOKIE, PPK_IDENTITY and PS.
// The first byte picks the reader and flags; the rest is one payload with its generic header, in an exact-size
// buffer whose length is the payload's.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "bounds.h"
#include "ikev2/payloads/ike2_cp.h"
#include "ikev2/payloads/ike2_notify.h"
#include "ikev2/payloads/ike2_ppk.h"
#include "ikev2/payloads/ike2_puzzle.h"
#include "ikev2/payloads/ike2_ts.h"

// Runs one payload through a structural check and, where that passes, through the readers that
// interpret it. The check comes first because the readers index into the body on the strength of
// it; a refusal ends the case. State objects are built afresh for each input, so nothing carries
// over between runs. Several cases then require that what was extracted could have fitted in the
// payload.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The cap lets the length exceed 65535, the most a payload header's 16-bit length field can
  // state, and keeps the cast to 32 bits lossless.
  if (size < 1 || size > 70000) return 0;
  const uint8_t control = data[0];
  const uint32_t length = static_cast<uint32_t>(size - 1);
  std::unique_ptr<uint8_t[]> payload(new uint8_t[length == 0 ? 1 : length]);
  if (length != 0) std::memcpy(payload.get(), data + 1, length);
  const uint8_t* p = payload.get();
  const bool flag = (control & 0x10) != 0;
  uint32_t flaws = 0;
  // The low three bits pick the case and the higher ones are reused by each: 0x71 selects case 1
  // with flag set and a sentType of 3.
  switch (control & 0x7) {
    case 0: {
      if (ike2_check_ts_payload(p, length, flaws) != 0) break;
      Ike2TsExchange x;
      x.responder = (control & 0x20) != 0;
      x.transportMode = (control & 0x40) != 0;
      x.carriesCp = (control & 0x80) != 0;
      x.sent.local = IkeTrafficSelector{1, 6, {0, 0}, 0x0A000001, 0, {}};
      x.sent.local.ports.low = x.sent.local.ports.high = 443;
      x.sent.remote = IkeTrafficSelector{2, 0, {0, 0}, 0x0A000000, 0x0AFFFFFF, {}};
      (void)ike2_process_ts_payload(x, p, length, flag);
      (void)ike2_process_ts_payload(x, p, length, !flag);
      break;
    }
    case 1: {
      if (ike2_check_cp_payload(p, length, flag, flaws) != 0) break;
      Ike2CfgState state;
      state.sentType = static_cast<uint8_t>((control >> 5) & 3);
      uint32_t purpose = 0;
      (void)ike2_process_cp_payload(state, p, length, (control & 0x80) != 0, flag, true, purpose);
      // No attribute value may be longer than the payload it came from, and the list must stay
      // within its limit even after a refused payload.
      for (const IkeCfgReceivedAttr& a : state.received.attributes) FUZZ_REQUIRE(a.value.size() <= length);
      FUZZ_REQUIRE(state.received.attributes.size() <= IKE2_CFG_MAX_ATTRIBUTES);
      break;
    }
    case 2:
      (void)ike2_check_eap_payload(p, length);
      break;
    case 3: {
      if (ike2_check_notify_payload(p, length) != 0) break;
      // Octets 4 and 5 are the protocol ID and SPI size after the generic header, readable here
      // because the check has passed.
      uint32_t error = 0, detail = 0;
      (void)ike2_protocol_kind(p[4], p[5], error, detail);
      std::vector<uint8_t> cookie;
      (void)ike2_process_cookie_notify(p, length, flag, cookie, flaws);
      FUZZ_REQUIRE(cookie.size() <= length);
      IkeIdentity id;
      // The identity is initialised before the reader and freed whatever it returns, so a refused
      // payload does not leak it.
      ike_id_init(id);
      int32_t unknown = 0;
      (void)ike2_process_ppk_identity(p, length, flag, id, unknown);
      ike_id_free(id);
      break;
    }
    case 4: {
      if (ike2_check_delete_payload(p, length) != 0) break;
      Ike2DeleteLists lists;
      uint32_t error = 0;
      // This reader takes no length, so it depends entirely on the check above.
      ike2_process_delete_payload(p, lists, error);
      // Each SPI takes 4 octets: a 16-octet payload has 8 left after its headers, so it can yield
      // two.
      FUZZ_REQUIRE((lists.ah.size() + lists.esp.size()) * 4 <= length);
      break;
    }
    default: {
      // Values 5 to 7 land here. The same buffer serves as both inputs of the verification.
      if (ike2_check_ps_payload(length) != 0 || length < 4) break;
      (void)ike2_puzzle_verify_auth(p, length, 2, 0, p, length, false);
      break;
    }
  }
  return 0;
}
