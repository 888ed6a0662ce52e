// Received INFORMATIONAL requests: the inner payload chain through the request reader (Delete, CP, Notify with
// COOKIE2, SWITCH_TO_IP_ADDRESS, REDIRECT, UPDATE_SA_ADDRESSES and NO_NATS_ALLOWED), then the responder's Delete
// handling against an SA table that knows every third SPI. Input: control byte (bit 0 REDIRECT negotiated), first
// payload type, then the chain.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "bounds.h"
#include "ikev2/ike2_mobike.h"
#include "ikev2/ike2_exchange_info_decisions.h"

namespace {

class Table final : public Ike2InfoSadb {
public:
  uint32_t deleteOutSa(uint32_t, uint32_t peer_spi, bool) override { return peer_spi % 3 == 0 ? peer_spi ^ 1 : 0; }
  uint32_t deleteInSa(uint32_t, uint32_t own_spi) override { return own_spi % 2 == 0 ? own_spi + 1 : 0; }
};

class Own final : public Ike2InfoOwnDeletes {
public:
  bool running() const override { return true; }
  bool lists(uint32_t, uint32_t spi) const override { return (spi & 4) != 0; }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  Ike2InfoContext context;
  context.redirectNegotiated = (data[0] & 1) != 0;
  std::vector<uint8_t> chain(data + 2, data + size);
  Ike2InfoReceived got;
  if (ike2_info_read_request(data[1], chain.data(), static_cast<uint32_t>(chain.size()), context, got) != 0) return 0;
  FUZZ_REQUIRE(got.errors.size() <= 4);
  Table table;
  Own own;
  const Ike2InfoDeleteOutcome outcome = ike2_info_respond_delete(got.deletes, table, own);
  FUZZ_REQUIRE(outcome.logs.size() <= 1);
  FUZZ_REQUIRE(outcome.response.esp.size() <= got.deletes.esp.size());
  ike2_info_finish_delete(got.deletes, outcome.response, 2, table);
  if (!got.switchNotify.empty()) {
    uint32_t next = 0;
    IkeEndpoint peer{1, 500, 17};
    IkeEndpoint switched{};
    ike2_info_switch_received(got.switchNotify.data(), static_cast<uint32_t>(got.switchNotify.size()), 1, next, peer,
                              switched);
  }
  if (got.noNatsSeen)
    ike2_no_nats_check(got.noNats.data(), got.noNats.size(), Ike2Ipv4Endpoint{1, 500}, Ike2Ipv4Endpoint{2, 4500});
  return 0;
}
