// Peer data of the IKEv2 mobility and recovery notifications: QCD tokens, message-ID synchronisation requests,
// redirect data, NO_NATS_ALLOWED, ticket notifications and (through a cipher that leaves the bytes as they are)
// the layout of a ticket record read from a file. The first byte picks the reader; the rest is its input.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "ikev2/ike2_mobike.h"
#include "ikev2/ike2_msgid_sync.h"
#include "ikev2/ike2_qcd.h"
#include "ikev2/ike2_redirect.h"
#include "ikev2/ike2_tickets.h"

namespace {

// Every operation returns 0 and leaves the buffer alone, so the ticket parser works on the
// fuzzer's own bytes as if they were already decrypted. The IV and ICV lengths are fixed; the
// block size is the only one that varies.
class PlainCipher : public Ike2TicketCipher {
public:
  explicit PlainCipher(uint32_t block) : block_(block) {}
  uint32_t ivLength() const override { return 16; }
  uint32_t icvLength() const override { return 12; }
  uint32_t blockSize() const override { return block_; }
  uint32_t deriveKeys(const std::array<uint8_t, 8>&, bool) override { return 0; }
  int32_t protect(uint8_t*, uint32_t, uint32_t) override { return 0; }
  int32_t unprotect(uint8_t*, uint32_t, uint32_t) override { return 0; }

private:
  uint32_t block_;
};

// Answers 0 for every name, so redirect data that names a host causes no real lookup and a run
// stays repeatable.
uint32_t no_resolver(const std::string&) { return 0; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t pick = data[0];
  // A one-byte input leaves this vector empty, so the readers also meet length 0, possibly with a
  // null pointer.
  std::vector<uint8_t> in(data + 1, data + size);
  // The remainder picks the case while single bits of the same byte serve as flags, so both depend
  // on one value: 0x02 and 0x14 both reach case 2, but only 0x14 has bit 0x10 set and passes a
  // nonce length of 16.
  switch (pick % 6) {
    case 0: {
      std::vector<Ike2QcdNotify> found;
      if (ike2_qcd_collect(41, in.data(), in.size(), found)) {
        // The tokens collected are compared with a fixed 20-octet one, and only when the collector
        // returned true.
        const std::vector<uint8_t> stored(20, 0xAB);
        (void)ike2_qcd_verify(stored, found.data(), found.size());
      }
      // The secrets parser gets the same bytes as text whether or not tokens were found. The view
      // carries its length because nothing terminates the bytes.
      Ike2QcdSecret secrets[IKE2_QCD_MAX_SECRETS];
      (void)ike2_qcd_parse_secrets(std::string_view(reinterpret_cast<const char*>(in.data()), in.size()), secrets);
      break;
    }
    case 1: {
      bool candidate = false;
      (void)ike2_mid_sync_outer_check(in.data(), in.size(), 16, 16, candidate);
      (void)ike2_mid_sync_shape(41, in.data(), in.size());
      uint32_t error = 0;
      (void)ike2_take_replay_counter_sync(in.data(), in.size(), error);
      (void)ike2_print_mid_sync_data(in.data(), in.size());
      (void)ike2_print_replay_counter_data(in.data(), in.size());
      break;
    }
    case 2: {
      const uint8_t nonce[16] = {};
      (void)ike2_take_redirect(in.data(), in.size(), nonce, pick & 0x10 ? 16 : 0, &no_resolver);
      (void)ike2_print_redirect(in.data(), in.size(), 3);
      (void)ike2_print_redirected_from(in.data(), in.size());
      break;
    }
    case 3: {
      (void)ike2_no_nats_check(in.data(), in.size(), {1, 2}, {3, 4});
      (void)ike2_print_no_nats(in.data(), in.size());
      (void)ike2_mobike_take_supported(true, true, in.data(), in.size());
      break;
    }
    case 4: {
      // The state is set as if a ticket had been requested, so the notification arrives in an
      // exchange that expects an answer.
      Ike2TicketExchangeState state;
      state.asked = true;
      state.state = IKE2_N_TICKET_REQUEST;
      uint32_t error = 0;
      (void)ike2_take_ticket_notify(IKE2_N_TICKET_LT_OPAQUE, true, in.data(), in.size(), state, error);
      break;
    }
    default: {
      // Remainder 5 lands here: 0x05 gives block size 1, which any length is a multiple of, and
      // 0x41 gives 16. The factory ignores the algorithms it is handed, so the record's contents
      // cannot change the cipher.
      const uint32_t block = pick & 0x40 ? 16 : 1;
      Ike2TicketRecord out;
      (void)ike2_ticket_parse(
          in, 0, [block](const Ike2TicketAlgs&) { return std::make_unique<PlainCipher>(block); }, out);
      break;
    }
  }
  return 0;
}
