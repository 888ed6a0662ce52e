// A datagram for no known IKE SA through the responder's admission: the checks, the half-open limit, the COOKIE
// and puzzle replies, and the same datagram sent back with the COOKIE it drew. The first byte picks the half-open
// limit, the puzzle policy, the transport and whether the peer runs this system; the rest is the datagram. The bytes
// after the header also go through the signature AUTH reader, the hash list reader and the printers.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "bounds.h"
#include "ike/in_message.h"
#include "ikev2/ike2_admission.h"
#include "ikev2/ike2_sig_auth.h"

namespace {

class FuzzHost : public Ike2AdmissionHost {
public:
  Settings values;
  bool own = false;
  std::vector<uint8_t> reply;
  uint32_t created = 0;

  Settings settings() override { return values; }
  Pending findBeingCreated(IkeInMessage&, uint64_t, uint64_t, IkeSa*&) override { return Pending::None; }
  void checkLivenessOfSpi(IkeInMessage&, uint32_t) override {}
  bool accepting(IkeInMessage&) override { return true; }
  uint32_t halfOpenCount() override { return created; }
  bool checkPayloadChain(IkeInMessage& message) override {
    const uint8_t* h = message.header();
    const uint32_t declared = uint32_t(h[24]) << 24 | uint32_t(h[25]) << 16 | uint32_t(h[26]) << 8 | h[27];
    return message.parsePayloadChain(h[16], h + IKE_HEADER_LENGTH, declared - IKE_HEADER_LENGTH, IKE_CHAIN_OUTER,
                                     nullptr);
  }
  bool sendUnprotectedError(IkeInMessage&, uint32_t, uint8_t) override { return true; }
  bool send(IkeInMessage&, const uint8_t* bytes, uint32_t length) override {
    FUZZ_REQUIRE(length >= 64);
    reply.assign(bytes, bytes + length);
    return true;
  }
  IkeSa* createResponderSa(IkeInMessage&, uint32_t, uint32_t) override {
    ++created;
    return nullptr;
  }
  void log(uint32_t, const std::string& text) override { FUZZ_REQUIRE(!text.empty()); }
  void countIgnored() override {}
  void countCookieReply() override {}
  bool ownProduct(IkeInMessage&) override { return own; }
};

Ike2CookieSecrets& secrets() {
  static Ike2CookieSecrets s(nullptr, nullptr, [] { return 300u; });
  return s;
}

void admit(FuzzHost& host, std::vector<uint8_t>& bytes, bool tcp) {
  IkeInMessage message(IkeEndpointRecord{0x0A000002, 500, 17, 0},
                       IkeEndpointRecord{0x0A000001, 500, static_cast<uint8_t>(tcp ? 6 : 17), 0}, bytes.data(),
                       static_cast<uint32_t>(bytes.size()));
  message.conditionA |= IKE_MSG_HANDED_OVER;
  if (!message.checkHeader()) return;
  Ike2Admission admission(host, secrets());
  FUZZ_REQUIRE(admission.accept(message) == nullptr);
}

void readers(const uint8_t* data, size_t size) {
  uint32_t kind = 0, error = 0;
  const uint8_t *alg = nullptr, *signature = nullptr;
  size_t alg_length = 0, signature_length = 0;
  if (ike2_take_signature_auth(data, size, kind, alg, alg_length, signature, signature_length, {0x40000}, nullptr,
                               error)) {
    FUZZ_REQUIRE(alg >= data && signature + signature_length <= data + size);
    FUZZ_REQUIRE(alg + alg_length == signature);
  }
  std::vector<uint32_t> digests;
  ike2_take_hash_algorithms(data, size, digests, size % 2 == 0);
  IkeLogText log;
  log.verbosity = 3;
  (void)ike2_print_signature_alg_id(data, size, log);
  ike2_print_hash_algorithms(data, size, log, true);
  ike2_print_ticket_lifetime(data, size, log, false);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 65536) return 0;
  const uint8_t control = data[0];
  std::vector<uint8_t> bytes(data + 1, data + size);
  FuzzHost host;
  host.values.maxHalfOpen = (control & 1) != 0 ? 0 : 64;
  host.values.puzzlesPolicy = (control & 2) != 0 ? 2 : 0;
  host.values.puzzlesDifficulty = control >> 5;
  host.own = (control & 8) != 0;
  const bool tcp = (control & 4) != 0;
  admit(host, bytes, tcp);
  if (host.reply.size() >= 64 && bytes.size() >= IKE_HEADER_LENGTH) {
    // The request again with the COOKIE it drew in front of its payloads.
    std::vector<uint8_t> again(bytes.begin(), bytes.begin() + IKE_HEADER_LENGTH);
    const uint8_t first = again[16];
    again[16] = 41;
    again.insert(again.end(), host.reply.begin() + IKE_HEADER_LENGTH, host.reply.begin() + 64);
    again[IKE_HEADER_LENGTH] = first;
    again.insert(again.end(), bytes.begin() + IKE_HEADER_LENGTH, bytes.end());
    const uint32_t total = static_cast<uint32_t>(again.size());
    for (int i = 0; i < 4; ++i) again[24 + i] = static_cast<uint8_t>(total >> (24 - 8 * i));
    host.reply.clear();
    admit(host, again, tcp);
  }
  if (bytes.size() > IKE_HEADER_LENGTH) readers(bytes.data() + IKE_HEADER_LENGTH, bytes.size() - IKE_HEADER_LENGTH);
  return 0;
}
