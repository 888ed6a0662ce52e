// A ticket record is built from SK_d: no heap block that held SK_d in the clear goes back to the allocator unwiped
// on the way. This program replaces the global operator delete to look into every block freed during a build.
#include <gtest/gtest.h>
#include <ikev2/ike2_tickets.h>
#include <malloc.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

namespace {

constexpr uint8_t kSkdMark[8] = {0xD5, 0x5D, 0xA1, 0x1A, 0xC3, 0x3C, 0x99, 0x77};
volatile bool g_watch = false;
int g_freedWithSkd = 0;

void look_into(void* p) {
  if (!g_watch || p == nullptr) return;
  const size_t n = malloc_usable_size(p);
  const auto* b = static_cast<const uint8_t*>(p);
  for (size_t i = 0; i + sizeof kSkdMark <= n; ++i)
    if (std::memcmp(b + i, kSkdMark, sizeof kSkdMark) == 0) {
      ++g_freedWithSkd;
      return;
    }
}

// Encrypts nothing it need not: what the build hands it is all this test looks at.
struct PlainCipher final : Ike2TicketCipher {
  uint32_t iv, icv, block;
  PlainCipher(uint32_t i, uint32_t c, uint32_t b) : iv(i), icv(c), block(b) {}
  uint32_t ivLength() const override { return iv; }
  uint32_t icvLength() const override { return icv; }
  uint32_t blockSize() const override { return block; }
  uint32_t deriveKeys(const std::array<uint8_t, 8>&, bool) override { return 0; }
  int32_t protect(uint8_t* record, uint32_t offset, uint32_t length) override {
    for (uint32_t i = offset + iv; i < length; ++i) record[i] ^= 0x5A;
    return 0;
  }
  int32_t unprotect(uint8_t*, uint32_t, uint32_t) override { return 0; }
};

TEST(Ike2TicketWipe, NoBlockFreedDuringABuildHoldsSkd) {
  struct Row {
    uint32_t iv, icv, block;
    size_t ticket;
  } rows[] = {{16, 16, 16, 60}, {16, 12, 16, 200}, {8, 16, 1, 60}, {16, 32, 16, 5}, {12, 16, 1, 0}};
  for (const Row& row : rows) {
    SCOPED_TRACE(testing::Message() << "iv " << row.iv << " icv " << row.icv << " block " << row.block << " ticket "
                                    << row.ticket);
    Ike2TicketRecord r;
    r.expiry = 5000;
    r.algs = {0, 1, 2, 3};
    r.keyId = {1, 2, 3, 4, 5, 6, 7, 8};
    r.localIdType = 2;
    r.localId = {'r', 'o', 'a', 'd'};
    r.peerIdType = 1;
    r.peerId = {10, 0, 0, 2};
    r.skd.resize(32);
    for (size_t i = 0; i < r.skd.size(); ++i) r.skd[i] = kSkdMark[i % sizeof kSkdMark];
    r.ticket.assign(row.ticket, 0xA0);
    PlainCipher cipher(row.iv, row.icv, row.block);
    std::vector<uint8_t> out;
    g_freedWithSkd = 0;
    g_watch = true;
    const Ike2TicketBuild result = ike2_ticket_build(r, cipher, out);
    g_watch = false;
    EXPECT_EQ(result, Ike2TicketBuild::Ok);
    EXPECT_EQ(g_freedWithSkd, 0);
    std::fill(r.skd.begin(), r.skd.end(), 0);
  }
}

}  // namespace

void* operator new(size_t n) {
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept {
  look_into(p);
  std::free(p);
}
void operator delete(void* p, size_t) noexcept {
  look_into(p);
  std::free(p);
}
