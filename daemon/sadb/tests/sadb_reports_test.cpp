// The SA database's reports, listings, SNMP walk and the owner-reference text.
#include <sadb/sadb_reports.h>

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <ctime>

#include <logsink/message.h>

#include "sadb_test_util.h"

#include <span>

#include <wire/hex.h>

namespace {

using namespace sadb_test;

// Tables are emptied before and after each test, so bundles and counts from one test can't leak
// into the next.
class SadbReports : public ::testing::Test {
protected:
  void SetUp() override {
    // The deletion report prints a calendar time. With UTC fixed, 1700000000 reads 2023.11.14
    // 22:13:20 on every host, and tzset makes the C library take up the changed variable.
    setenv("TZ", "UTC", 1);
    tzset();
    reset_tables();
  }
  void TearDown() override { reset_tables(); }

  // Leaves the message unconsumed, so attrs_of can still be called on it afterwards; the reverse
  // order is not used.
  static std::string text_of(TLogMessage& m) {
    std::string out;
    m.getText(out);
    return out;
  }
  // The attributes as written: texts as they are, binary as upper-case hex, numbers in decimal, times as "t" and
  // the seconds. The message is consumed.
  static std::vector<std::string> attrs_of(TLogMessage& m) {
    using T = elog::message_t::attr_t;
    std::vector<std::string> out;
    for (const T* a : m.attrs) {
      const auto* b = a->bytes();
      switch (a->type) {
        case T::TYPE_TEXT:
          out.emplace_back(reinterpret_cast<const char*>(b), a->size);
          break;
        case T::TYPE_BYTES: {
          out.push_back("0x" + wire::to_hex(std::span<const uint8_t>(b, a->size), wire::HexCase::Upper));
          break;
        }
        case T::TYPE_INT32: {
          int32_t v;
          // Copied rather than read through a cast pointer, since the attribute's bytes need not
          // be aligned for the integer.
          std::memcpy(&v, b, 4);
          out.push_back("i32:" + std::to_string(v));
          break;
        }
        case T::TYPE_INT64:
        case T::TYPE_TIME: {
          int64_t v;
          std::memcpy(&v, b, 8);
          out.push_back((a->type == T::TYPE_TIME ? "t:" : "i64:") + std::to_string(v));
          break;
        }
        default:
          // An unexpected type still yields an entry, so it shows up as a mismatch instead of
          // shortening the list unnoticed.
          out.push_back("type " + std::to_string(a->type));
      }
    }
    m.id = TLogMessage::kConsumed;
    return out;
  }
};

IkeTrafficSelector ts(uint8_t kind, uint8_t protocol, uint32_t first, uint32_t second, uint16_t lo, uint16_t hi) {
  IkeTrafficSelector s{};
  s.kind = kind;
  s.protocol = protocol;
  s.first = first;
  s.second = second;
  s.ports.low = lo;
  s.ports.high = hi;
  return s;
}

TEST_F(SadbReports, OwnerReferenceText) {
  // The first two fields of the reference print lowest byte first, so 0x04030201 becomes 01020304.
  // The third is the level, with 0xFFFF read as -1. The fourth selects the text: 1 gives the first
  // number, 2 gives both, and 0 or 3 give nothing. The fifth adds ",I" for 1 and ",R" for 2, but
  // only where there is text.
  struct Row {
    idref ref;
    int32_t level;
    const char* text;
  } rows[] = {
      {{0x8877665544332211ull, 0, 2, 1, 0}, 2, "1122334455667788"},
      {{0x8877665544332211ull, 0x04030201, 0xFFFF, 2, 0}, -1, "1122334455667788.01020304"},
      {{0x8877665544332211ull, 0x04030201, 1, 2, 1}, 1, "1122334455667788.01020304,I"},
      {{0x00000000000000ABull, 0x10, 3, 2, 2}, 3, "AB00000000000000.10000000,R"},
      {{0x8877665544332211ull, 5, 0, 0, 1}, 0, ""},
      {{0x8877665544332211ull, 5, 0, 3, 1}, 0, ""},
  };
  for (const auto& r : rows) {
    TLogMessage m(409);
    // A context that already has text shows that the reference is appended and doesn't replace it.
    m.context = "ctx:";
    lp_log_set_idref(m, r.ref);
    EXPECT_EQ(m.level, r.level);
    EXPECT_EQ(m.context, std::string("ctx:") + r.text);
    m.id = TLogMessage::kConsumed;
  }
}

// ESP with IPcomp in UDP-encapsulated tunnel mode, as an initiator with an IKE-CFG address.
std::unique_ptr<lpsadb_bundle> sample_bundle() {
  // Bits 1, 2 and 3 of the mask ask for an AH, ESP and IPcomp pair. Reports number the pairs as
  // bundle id times 4 plus that bit, so bundle 7 has ESP #30 and IPcomp #31.
  auto b = make_bundle(7, 1u << 2 | 1u << 3);
  b->mode.flags = 17 | LPSADB_MODE_QUIET_FAILURE | LPSADB_MODE_TFC;
  b->mode.remote = {0x0A000002, 4500, 17};
  b->ikecfg_address = 0x0A010005;
  b->selectors.local = ts(1, 0, 0x0A010005, 0, 0, 0);
  // The full port range prints no port, only ":tcp", while the single port below prints ":udp:53".
  // Protocol 0 adds no suffix at all.
  b->selectors.remote = ts(2, 6, 0xC0A80000, 0xC0A800FF, 0, 65535);
  b->selectors.further_remote = {ts(1, 17, 0xC0A80101, 0, 53, 53)};
  b->filter_name = "office";
  b->rule_name = "rule1 (multibundle)";
  b->ke_text = "MODP2048";
  b->extra_ke[0] = {36, "ML-KEM-768"};
  // An entry with an empty name must add nothing, not even a "+": the expected text ends at
  // ML-KEM-768.
  b->extra_ke[3] = {1, ""};
  lpsadb_sa_pair& esp = *b->esp;
  esp.in.spi = htonl(0x11223344);
  esp.out.spi = htonl(0x55667788);
  esp.integ_text = "HMAC-SHA256-128";
  esp.alg_text = "AES-CBC(256 bit)";
  // These two bits appear in the report as "(multicore)" after the cipher and "(ESN)" after the
  // replay service.
  esp.in.flags = LPSADB_SAF_MULTICORE | 0x20000000;
  esp.in.hard_bytes = 1024 * 1000;
  // The extra 1000 bytes are less than one kB and are dropped: the report shows 1000(800) kB.
  esp.in.soft_bytes = 1024 * 800 + 1000;
  esp.in.hard_lifetime = 3600;
  esp.in.soft_lifetime = 3000;
  esp.in.replay_window = 64;
  esp.bundle_name = "bundle-esp";
  esp.rekey_of_spi = htonl(0xAABBCCDD);
  lpsadb_sa_pair& ipc = *b->ipcomp;
  // A CPI is 16 bits wide, so it is stored with htons and printed with four hex digits, where an
  // SPI has eight.
  ipc.in.spi = htons(0x1234);
  ipc.out.spi = htons(0x5678);
  ipc.alg_text = "Deflate";
  ipc.bundle_name = "bundle-ipcomp";
  ipc.rekey_of_spi = htons(0x0F0E);
  return b;
}

TEST_F(SadbReports, BundleCreated) {
  auto b = sample_bundle();
  TLogMessage m(421);
  // The whole report is built from the bundle's fields in the fixed order below. IPcomp gets no
  // authentication or replay lines, but its unset limits still print as 0(0).
  lpsadb_build_bundle_created(m, *b, b->mode.remote, idref{0x01, 0, 0xFFFF, 1, 0});
  EXPECT_EQ(m.context, "0100000000000000");
  EXPECT_EQ(m.level, -1);
  const std::vector<std::string> expected = {
      "i32:7",
      "10.1.0.5 -- 192.168.0.0-192.168.0.255:tcp, 192.168.1.1:udp:53",
      "Tunnel with UDP-encapsulation (10.0.0.2:4500) Initiator, IKE-CFG client: 10.1.0.5, TFC on",
      "office",
      "rule1 (multibundle)",
      "MODP2048+ML-KEM-768",
      "\tESP params (#30): \\\n"
      "\t\tSPI(in/out): \t11223344/55667788 \\\n"
      "\t\tAuthentication: \tHMAC-SHA256-128 \\\n"
      "\t\tEncryption: \tAES-CBC(256 bit) (multicore) \\\n"
      "\t\tExpire traffic: \t1000(800) kB \\\n"
      "\t\tLife time: \t3600(3000) sec \\\n"
      "\t\tRule: \tbundle-esp \\\n"
      "\t\tAnti-Replay Service: \tOn (ESN), window size: 64 \\\n"
      "\t\tRekey from SA with SPI: AABBCCDD \\\n"
      "\tIPcomp params (#31): \\\n"
      "\t\tCPI(in/out): \t1234/5678 \\\n"
      "\t\tCompression: \tDeflate \\\n"
      "\t\tExpire traffic: \t0(0) kB \\\n"
      "\t\tLife time: \t0(0) sec \\\n"
      "\t\tRule: \tbundle-ipcomp \\\n"
      "\t\tRekey from SA with CPI: 0F0E",
  };
  EXPECT_EQ(attrs_of(m), expected);
}

TEST_F(SadbReports, ModeTexts) {
  auto b = make_bundle(1, 1u << 2);
  // The low two bits give the mode, 1 for tunnel and 2 for transport; 0x10, 0x20 and 0x30 give
  // UDP, old UDP and TCP encapsulation. So 49, or 0x31, is a TCP-encapsulated tunnel, and 0x40 has
  // no mode and leaves a leading space. 0x100 makes the initiator. A zero peer address drops the
  // parentheses, a zero port only the ":port".
  struct Row {
    uint32_t flags;
    lpsadb_endpoint peer;
    uint32_t ikecfg;
    const char* text;
  } rows[] = {
      {2, {0x0A000002, 500, 17}, 0, "Transport Responder"},
      {1, {0x0A000002, 0, 17}, 0, "Tunnel (10.0.0.2) Responder"},
      {49 | 0x100, {0x0A000002, 4500, 6}, 0, "Tunnel (TCP encapsulated) (10.0.0.2:4500) Initiator"},
      {34 | 0x2000,
       {0x0A000002, 4500, 17},
       0x01020304,
       "Transport with old UDP-encapsulation Responder, IKE-CFG client: 1.2.3.4, TFC on"},
      {50, {0, 0, 0}, 0, "Transport (TCP encapsulated) Responder"},
      {18, {0, 0, 0}, 0, "Transport with UDP-encapsulation Responder"},
      {33, {0x7F000001, 1, 17}, 0, "Tunnel with old UDP-encapsulation (127.0.0.1:1) Responder"},
      {0x40, {0, 0, 0}, 0, " Responder"},
  };
  for (const auto& r : rows) {
    b->mode.flags = r.flags;
    b->ikecfg_address = r.ikecfg;
    EXPECT_EQ(lpsadb_mode_text(*b, r.peer), r.text);
  }
}

TEST_F(SadbReports, SaPairDeleted) {
  auto b = sample_bundle();
  b->esp->created = 1700000000;
  b->esp->rekeyed_to_spi = htonl(0x0000BEEF);
  b->esp->final_out = std::make_unique<lpsadb_counters_out>();
  b->esp->final_in = std::make_unique<lpsadb_counters_in>();
  // Outbound counters: 10 packets at index 0, 3 errors at index 2, 1500 bytes at index 6 and the
  // path MTU at index 7.
  uint64_t out[8] = {10, 0, 3, 0, 0, 0, 1500, 1400};
  // Inbound counters: 20 packets at index 0 and 2500 bytes at index 8. Indexes 2 and 5 are the
  // "ce" and "le" errors, 1 + 2 giving the total of 3.
  uint64_t in[10] = {20, 0, 1, 0, 0, 2, 0, 0, 2500, 0};
  std::copy(std::begin(out), std::end(out), b->esp->final_out->c);
  std::copy(std::begin(in), std::end(in), b->esp->final_in->c);
  TLogMessage m(425);
  // The life time is the last argument less the creation time, here 100 seconds, shown beside the
  // hard limit of 3600.
  lpsadb_build_sa_pair_deleted(m, *b->esp, LPSADB_DEL_TIME_EXPIRED, idref{2, 3, 2, 2, 2}, 1700000100);
  EXPECT_EQ(m.level, 2);
  EXPECT_EQ(m.context, "0200000000000000.03000000,R");
  EXPECT_EQ(text_of(m),
            "LPSADB\tIPsec SA deleted: \\\n"
            "\tESP (#30): \tSPI(in/out)=11223344/55667788 \\\n"
            "\tPackets (Bytes) encap/decap: \t10 (1500) / 20 (2500), expire traffic: 1000 kB "
            "\tIn/Out errors: 3(ce: 1, le: 2) / 3, PMTU: 1400 \\\n"
            "\tCreated: \t2023.11.14 22:13:20, Life time: 100 (exp. 3600) sec. \\\n"
            "\tReason: \tTimeExpired, rekey to SA with SPI: 0000BEEF");
  // The same report as separate attributes: SPIs are raw bytes in network order, and the times and
  // numbers keep their types.
  EXPECT_EQ(attrs_of(m),
            (std::vector<std::string>{"ESP", "i32:30", "SPI", "0x11223344", "0x55667788", "10 (1500) / 20 (2500)",
                                      "i64:1000", "3(ce: 1, le: 2) / 3, PMTU: 1400", "t:1700000000", "i64:100",
                                      "i32:3600", "TimeExpired, rekey to SA with SPI: 0000BEEF"}));

  // Nothing delivered by the engine: dashes and no path MTU.
  b->ipcomp->created = 1700000000;
  b->ipcomp->in.hard_lifetime = 60;
  b->ipcomp->rekeyed_to_spi = htons(0x0102);
  TLogMessage n(425);
  // 99 is no known reason and prints as Unknown. An empty reference leaves the context empty.
  lpsadb_build_sa_pair_deleted(n, *b->ipcomp, 99, idref{}, 1700000005);
  EXPECT_EQ(n.context, "");
  EXPECT_EQ(attrs_of(n),
            (std::vector<std::string>{"IPcomp", "i32:31", "CPI", "0x1234", "0x5678", "- / -", "i64:0", "- / -",
                                      "t:1700000000", "i64:5", "i32:60", "Unknown, rekey to SA with CPI: 0102"}));

  // Counters without errors or path MTU.
  b->esp->rekeyed_to_spi = 0;
  std::fill(std::begin(b->esp->final_in->c), std::end(b->esp->final_in->c), 0);
  b->esp->final_out->c[2] = 0;
  // Only the low 32 bits count as path MTU. They are zero here, so no PMTU is printed although the
  // 64-bit counter is not zero.
  b->esp->final_out->c[7] = 0xFFFFFFFF00000000ull;
  TLogMessage k(425);
  lpsadb_build_sa_pair_deleted(k, *b->esp, LPSADB_DEL_DPD, idref{}, 1700000000);
  const auto attrs = attrs_of(k);
  ASSERT_EQ(attrs.size(), 12u);
  EXPECT_EQ(attrs[5], "10 (1500) / 0 (0)");
  EXPECT_EQ(attrs[7], "0 / 0");
  EXPECT_EQ(attrs[11], "DPD");
}

TEST_F(SadbReports, BundleDeleted) {
  auto b = make_bundle(7, 1u << 1 | 1u << 2 | 1u << 3);
  b->filter_name = "office";
  b->rule_name = "rule1";
  b->delete_reason = LPSADB_DEL_DELETE_PAYLOAD;
  TLogMessage m(426);
  lpsadb_build_bundle_deleted(m, *b, idref{});
  // All pairs share one attribute, in the order AH, ESP, IPcomp. The test bundles number their
  // SPIs as id times 16 plus the slot, and 8 more for outbound: 7 * 16 + 1 is 0x71, then 0x79.
  EXPECT_EQ(attrs_of(m), (std::vector<std::string>{"i32:7",
                                                   " \\\n\tAH params (#29):\tSPI(in/out)=00000071/00000079"
                                                   " \\\n\tESP params (#30):\tSPI(in/out)=00000072/0000007A"
                                                   " \\\n\tIPcomp params (#31):\tCPI(in/out)=0073/007B",
                                                   "office", "rule1", "DeletePayload"}));
}

TEST_F(SadbReports, BundleListingsForAnIkeSa) {
  // The ids go in out of numeric order, so the lists below also show that insertion order is kept.
  insert(make_bundle(5, 1u << 2 | 1u << 3), owner_of(40));
  insert(make_bundle(3, 1u << 1 | 1u << 2), owner_of(40));
  lpsadb_bundle* half = insert(make_bundle(4, 1u << 2 | 1u << 3), owner_of(40));
  insert(make_bundle(6, 1u << 2), owner_of(41));
  // Bundle 4's ESP pair is alive, its IPcomp pair half dead.
  half->ipcomp->out_dead = 1;

  std::vector<uint32_t> ids{1};
  sadbGetBundleList(40, ids);
  // The call appends, so the 1 stays in front. Bundle 4 is left out since one of its pairs is half
  // dead, and bundle 6 belongs to another IKE SA.
  EXPECT_EQ(ids, (std::vector<uint32_t>{1, 5, 3}));
  sadbGetBundleList(99, ids);
  EXPECT_EQ(ids.size(), 3u);

  // One list per protocol, AH, ESP and IPcomp in that order, filled with inbound SPIs in network
  // order.
  std::vector<uint32_t> spis[3];
  sadbGetSaList(40, spis, idref{});
  EXPECT_EQ(spis[0], (std::vector<uint32_t>{htonl(3 * 16 + 1)}));
  // Bundle 4 counts here although the bundle list skips it: this listing judges each inbound SA by
  // itself.
  EXPECT_EQ(spis[1], (std::vector<uint32_t>{htonl(5 * 16 + 2), htonl(3 * 16 + 2), htonl(4 * 16 + 2)}));
  // The half-dead IPcomp pair's inbound SA is still alive.
  EXPECT_EQ(spis[2], (std::vector<uint32_t>{htons(5 * 16 + 3), htons(4 * 16 + 3)}));
  half->ipcomp->in_dead = 1;
  for (auto& v : spis) v.clear();
  sadbGetSaList(40, spis, idref{});
  EXPECT_EQ(spis[2], (std::vector<uint32_t>{htons(5 * 16 + 3)}));
  // An unknown saref appends nothing and leaves the earlier results in place.
  sadbGetSaList(77, spis, idref{});
  EXPECT_EQ(spis[2].size(), 1u);

  lpsadb_bundle* six = lpsadb_find_bundle(6);
  six->filter = {9, 1, 0x55};
  six->ipsec_rule = 12;
  six->selectors.local = ts(1, 6, 0x0A000001, 0, 80, 80);
  six->selectors.further_remote = {ts(2, 0, 1, 2, 0, 0)};
  IkeSelectorPair sel{};
  lpsadb_filter_ref filter;
  uint32_t rule = 0;
  // Found by id even under another IKE SA's saref.
  ASSERT_TRUE(sadbGetBundleParams(40, 6, sel, filter, rule));
  EXPECT_EQ(filter, (lpsadb_filter_ref{9, 1, 0x55}));
  EXPECT_EQ(rule, 12u);
  EXPECT_EQ(sel.local.ports.low, 80);
  ASSERT_EQ(sel.further_remote.size(), 1u);
  EXPECT_EQ(sel.further_remote[0].second, 2u);
  // There is no bundle 8. The marker value shows that a failed lookup leaves the caller's rule
  // untouched.
  rule = 77;
  EXPECT_FALSE(sadbGetBundleParams(41, 8, sel, filter, rule));
  EXPECT_EQ(rule, 77u);
}

TEST_F(SadbReports, SnmpWalkReturnsEachPairOnce) {
  lpsadb_shared_guard guard;
  {
    lpsadb_shared_guard g;
    lpsadb_lock_shared(g);
    // -1 asks for the first pair, and empty tables give null.
    EXPECT_EQ(lpsadb_snmp_next_sa(lpsadb_tables(), -1), nullptr);
  }
  lpsadb_bundle* b2 = insert(make_bundle(2, 1u << 1 | 1u << 3), owner_of(50));
  auto shared_user = make_bundle(3, 1u << 2);
  // Bundle 3 uses bundle 2's IPcomp pair.
  shared_user->ipcomp = b2->ipcomp;
  // Each user of a shared pair also joins the owner's ring. The ring node lives inside the heap
  // object, so moving the unique_ptr into the tables afterwards doesn't change its address.
  lpsadb_ring_join(&b2->ipcomp_ring, &shared_user->ipcomp_ring);
  insert(std::move(shared_user), owner_of(50));
  // A bundle with no pair of its own: it adds nothing to the walk, and the search has to go on
  // past it to bundle 7.
  auto only_shared = std::make_unique<lpsadb_bundle>();
  only_shared->id = 4;
  only_shared->ipcomp = b2->ipcomp;
  lpsadb_ring_join(&b2->ipcomp_ring, &only_shared->ipcomp_ring);
  insert(std::move(only_shared), owner_of(50));
  insert(make_bundle(7, 1u << 2 | 1u << 3), owner_of(51));

  // Held over the walk and the statistics, because the returned pointers are read after the calls
  // that produced them.
  lpsadb_lock_shared(guard);
  std::vector<std::string> walk;
  int32_t index = -1;
  // Five pairs are expected. The cap of 20 turns a walk that repeats itself into a failed
  // comparison instead of an endless loop.
  for (int guard_count = 0; guard_count < 20; ++guard_count) {
    lpsadb_sa_pair* p = lpsadb_snmp_next_sa(lpsadb_tables(), index);
    if (!p) break;
    const uint32_t slot = p->in.protocol == LPSADB_PROTO_AH ? 1 : p->in.protocol == LPSADB_PROTO_ESP ? 2 : 3;
    // The next index comes from the pair's owning bundle and slot, the way an SNMP walk passes
    // back the last index it was given.
    index = int32_t(lpsadb_pair_id(p->bundle->id, slot));
    walk.push_back(std::to_string(p->bundle->id) + lpsadb_proto_name(p->in.protocol));
  }
  EXPECT_EQ(walk, (std::vector<std::string>{"2AH", "2IPcomp", "3ESP", "7ESP", "7IPcomp"}));
  EXPECT_EQ(lpsadb_snmp_next_sa(lpsadb_tables(), int32_t(lpsadb_pair_id(7, 3))), nullptr);
  EXPECT_EQ(lpsadb_snmp_next_sa(lpsadb_tables(), int32_t(lpsadb_pair_id(100, 1))), nullptr);
  // An index between bundles starts at the next one.
  EXPECT_EQ(lpsadb_snmp_next_sa(lpsadb_tables(), int32_t(lpsadb_pair_id(5, 3))), lpsadb_find_bundle(7)->esp);
  const lpsadb_stats* stats = lpsadb_get_stats();
  // Bundles 2, 3, 4 and 7. The IPcomp pair that three of them use counts once, which with bundle
  // 7's makes two.
  EXPECT_EQ(stats->bundles_now, 4u);
  EXPECT_EQ(stats->ipcomp_pairs, 2u);
  EXPECT_EQ(stats->esp_pairs, 2u);
  EXPECT_EQ(stats->ah_pairs, 1u);
  guard.unlock();
}

TEST_F(SadbReports, OutputBufferGrowsBeyondItsInlineBytes) {
  lp_outbuf1k buffer;
  std::string expected;
  // The numbers 0 to 299 with a comma each take 20 + 270 + 800 = 1090 bytes, just over the inline
  // 1024. The text must survive the move to a larger buffer in mid-run.
  for (int i = 0; i < 300; ++i) {
    const std::string piece = std::to_string(i) + ",";
    lp_outbuf1k_append(buffer, piece.data(), piece.size());
    expected += piece;
  }
  EXPECT_EQ(buffer.view(), expected);
  EXPECT_GT(buffer.capacity(), 1024u);
  lp_outbuf1k small;
  small.append("abc");
  EXPECT_EQ(small.view(), "abc");
  EXPECT_EQ(small.capacity(), 1024u);
}

}  // namespace
