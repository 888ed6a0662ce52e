// Message-ID synchronisation: the values of both sides, the statuses 179 and 180, the request shapes and the
// printers.
#include <ikev2/ike2_msgid_sync.h>

#include <gtest/gtest.h>
#include <vt_test/depth.h>

#include <random>
#include <vector>

namespace {

// The three values travel as 32-bit big-endian numbers in the order nonce, expected send, expected
// receive.
TEST(Ike2MidSync, EncodeDecode) {
  Ike2MidSyncValues v{0x01020304, 0x0A0B0C0D, 0xFFFFFFFE};
  uint8_t data[12];
  ike2_mid_sync_encode(v, data);
  const uint8_t expected[12] = {1, 2, 3, 4, 0x0A, 0x0B, 0x0C, 0x0D, 0xFF, 0xFF, 0xFF, 0xFE};
  EXPECT_EQ(std::vector<uint8_t>(data, data + 12), std::vector<uint8_t>(expected, expected + 12));
  Ike2MidSyncValues back;
  // A failed decode would make the comparisons below meaningless, so the test stops here.
  ASSERT_TRUE(ike2_mid_sync_decode(data, 12, back));
  EXPECT_EQ(back.nonce, v.nonce);
  EXPECT_EQ(back.expectedSend, v.expectedSend);
  EXPECT_EQ(back.expectedRecv, v.expectedRecv);
  // The length must be exactly 12. A longer notification is refused as well, not cut.
  EXPECT_FALSE(ike2_mid_sync_decode(data, 11, back));
  EXPECT_FALSE(ike2_mid_sync_decode(data, 13, back));
  EXPECT_EQ(ike2_print_mid_sync_data(data, 12), "Nonce=01020304, Expected.Snd.MID=0A0B0C0D, Expected.Rcv.MID=FFFFFFFE");
  // Data of the wrong length is still printed, as plain hex, so a log shows what arrived.
  EXPECT_EQ(ike2_print_mid_sync_data(data, 3), "010203");
}

TEST(Ike2MidSync, InitiatorTable) {
  // Windows: own next 7 width 4, peer next 3 width 2: the request asks for 7+1024+4 and 3+1024+2.
  Ike2MidSyncWindows w{7, 4, 3, 2};
  // Receives the restart that goes with the values: a flag for each direction and the message ID
  // at which that window starts again.
  Ike2MidSyncRestart r;
  Ike2MidSyncValues sent = ike2_mid_sync_request_values(w, 0xCAFE, r);
  EXPECT_EQ(sent.expectedSend, 1035u);
  EXPECT_EQ(sent.expectedRecv, 1029u);
  // The request marks both windows for restart at the very values it sends. A response can later
  // replace them.
  EXPECT_TRUE(r.own && r.peer);
  EXPECT_EQ(r.ownAt, 1035u);
  EXPECT_EQ(r.peerAt, 1029u);
  // Near the top the jump goes to the top of the range instead of wrapping; below the highest synchronised ID
  // (0xFFFFFAFF) it is the plain sum.
  Ike2MidSyncValues high = ike2_mid_sync_request_values({0xFFFFFD00, 4, 0xFFFFF5FF, 256}, 1, r);
  // 0xFFFFFD00 + 1024 + 4 would pass 32 bits and come out as 0x104, a low ID that was already
  // used, so the result stays at the top.
  EXPECT_EQ(high.expectedSend, 0xFFFFFFFFu);
  // 0xFFFFF5FF + 1024 + 256 is exactly 0xFFFFFAFF, so this sum is kept unchanged.
  EXPECT_EQ(high.expectedRecv, 0xFFFFFAFFu);
  EXPECT_EQ(r.ownAt, 0xFFFFFFFFu);

  struct Case {
    const char* name;
    Ike2MidSyncValues peer;  // the response's values: EXPECTED_SEND is the peer's, EXPECTED_RECV ours
    uint32_t status;
    bool own;
    uint32_t ownAt;
    bool peerRestart;
    uint32_t peerAt;
  };
  // The request sent 1035 for our side and 1029 for the peer's. An equal answer changes nothing,
  // and a higher one restarts that window at the peer's value, up to 0xFFFFFAFF. A lower one is a
  // bad state, since it would go back behind what was already announced. The two directions are
  // judged separately, so 1100 for ours leaves the peer's window alone.
  const Case cases[] = {
      {"agreed", {0xCAFE, 1029, 1035}, 0, false, 0, false, 0},
      {"nonce differs", {0xCAFF, 1029, 1035}, IKE2_MID_SYNC_NONCE_MISMATCH, false, 0, false, 0},
      {"peer wants ours later", {0xCAFE, 1029, 1100}, 0, true, 1100, false, 0},
      {"peer sends later", {0xCAFE, 2000, 1035}, 0, false, 0, true, 2000},
      {"ours below sent", {0xCAFE, 1029, 1034}, IKE2_MID_SYNC_BAD_STATE, false, 0, false, 0},
      {"theirs below sent", {0xCAFE, 1028, 1035}, IKE2_MID_SYNC_BAD_STATE, false, 0, false, 0},
      {"ours at the highest", {0xCAFE, 1029, 0xFFFFFAFF}, 0, true, 0xFFFFFAFF, false, 0},
      {"ours above the highest", {0xCAFE, 1029, 0xFFFFFB00}, IKE2_MID_SYNC_BAD_STATE, false, 0, false, 0},
      {"theirs at the top", {0xCAFE, 0xFFFFFFFF, 1035}, IKE2_MID_SYNC_BAD_STATE, false, 0, false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new object for each row, so that a refused response can be seen to leave both flags and
    // both positions clear.
    Ike2MidSyncRestart got;
    EXPECT_EQ(ike2_mid_sync_take_response(sent, c.peer, got), c.status);
    // Bits 16 to 23 of a status carry its number: 179 for the nonce mismatch and 0x99 for a bad
    // state.
    EXPECT_EQ((c.status >> 16) & 0xFF, c.status == 0 ? 0u : c.status == IKE2_MID_SYNC_NONCE_MISMATCH ? 179u : 0x99u);
    EXPECT_EQ(got.own, c.own);
    EXPECT_EQ(got.ownAt, c.ownAt);
    EXPECT_EQ(got.peer, c.peerRestart);
    EXPECT_EQ(got.peerAt, c.peerAt);
  }
}

TEST(Ike2MidSync, ResponderTable) {
  struct Case {
    const char* name;
    Ike2MidSyncWindows w;
    Ike2MidSyncValues peer;
    uint32_t status;
    // The ID the responder will send next. It is left at 0 in refused rows, where it is not
    // compared.
    uint32_t nextSend;
  };
  // The peer's expected send must be above our 20, or the request is old. Our next ID becomes the
  // larger of our own next plus one and the peer's expected receive: 1034 beats 11, but 10 and 3
  // both lose to it. With our own next at 0xFFFFFFFF, adding one would wrap to 0, so that request
  // is refused even though the peer's values are fine.
  const Case cases[] = {
      {"fresh", {10, 1, 20, 1}, {7, 1045, 1034}, 0, 1034},
      {"expected send equals next", {10, 1, 20, 1}, {7, 20, 1034}, IKE2_MID_SYNC_OLD_REQUEST, 0},
      {"expected send below next", {10, 1, 20, 1}, {7, 19, 1034}, IKE2_MID_SYNC_OLD_REQUEST, 0},
      {"expected recv not above ours", {10, 1, 20, 1}, {7, 21, 10}, 0, 11},
      {"expected recv below ours", {10, 1, 20, 1}, {7, 21, 3}, 0, 11},
      // Values a window could not work at.
      {"expected recv at the highest", {10, 1, 20, 1}, {7, 21, 0xFFFFFAFF}, 0, 0xFFFFFAFF},
      {"expected recv at the top", {10, 1, 20, 1}, {7, 21, 0xFFFFFFFF}, IKE2_MID_SYNC_BAD_STATE, 0},
      {"expected send at the top", {10, 1, 20, 1}, {7, 0xFFFFFFFF, 1034}, IKE2_MID_SYNC_BAD_STATE, 0},
      {"ours at the top already", {0xFFFFFFFF, 1, 20, 1}, {7, 21, 3}, IKE2_MID_SYNC_BAD_STATE, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Ike2MidSyncValues reply;
    Ike2MidSyncRestart r;
    uint32_t status = ike2_mid_sync_take_request(c.w, c.peer, reply, r);
    EXPECT_EQ(status, c.status);
    // For a refused request neither the reply nor the positions are checked. What counts is that
    // no window restarts, since a replayed request must not move the message IDs.
    if (status != 0) {
      if (status == IKE2_MID_SYNC_OLD_REQUEST) {
        EXPECT_EQ((status >> 16) & 0xFF, 180u);
      }
      EXPECT_FALSE(r.own || r.peer);
      continue;
    }
    // The reply repeats the nonce, which the initiator compares with its own, and hands back the
    // peer's expected send as our expected receive.
    EXPECT_EQ(reply.nonce, c.peer.nonce);
    EXPECT_EQ(reply.expectedSend, c.nextSend);
    EXPECT_EQ(reply.expectedRecv, c.peer.expectedSend);
    // An accepted request restarts both windows, even if the peer's expected receive was below
    // ours.
    EXPECT_TRUE(r.own && r.peer);
    EXPECT_EQ(r.ownAt, c.nextSend);
    EXPECT_EQ(r.peerAt, c.peer.expectedSend);
  }
  // The two sides agree: the initiator takes the responder's reply without a further restart.
  Ike2MidSyncRestart r;
  // The windows 5 and 9 give a request for 1030 and 1034. The responder holds the same windows
  // mirrored, takes 1034 as its next ID because it is above 10, and answers with 1034 and 1030.
  // These equal the values sent.
  Ike2MidSyncValues sent = ike2_mid_sync_request_values({5, 1, 9, 1}, 42, r);
  Ike2MidSyncValues reply;
  ASSERT_EQ(ike2_mid_sync_take_request({9, 1, 5, 1}, sent, reply, r), 0u);
  ASSERT_EQ(ike2_mid_sync_take_response(sent, reply, r), 0u);
  // The same object still had both flags set by the calls above, so the response function has to
  // clear them itself when the sides agree.
  EXPECT_FALSE(r.own || r.peer);
}

// Builds one Notify payload without an SPI: an 8-byte header and then filler. The length field
// covers both, so 12 bytes of data give 20.
std::vector<uint8_t> notify(uint8_t next, uint8_t protocol, uint16_t type, size_t data) {
  size_t length = 8 + data;
  std::vector<uint8_t> p = {next,     0, static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length),
                            protocol, 0, static_cast<uint8_t>(type >> 8),   static_cast<uint8_t>(type)};
  p.resize(length, 0x11);
  return p;
}

TEST(Ike2MidSync, ShapeTable) {
  struct N {
    uint8_t protocol;
    uint16_t type;
    // Number of data bytes. Their content is filler, since the shape depends on the types, lengths
    // and order.
    size_t data;
  };
  struct Case {
    const char* name;
    std::vector<N> notifies;
    Ike2MidSyncShape shape;
  };
  const uint16_t M = IKE2_N_IKEV2_MESSAGE_ID_SYNC, R = IKE2_N_IPSEC_REPLAY_COUNTER_SYNC;
  // Valid is one message-ID notification of 12 bytes, alone or with one replay counter of 4 bytes
  // on either side. Anything more, anything of another size or a protocol other than 0 makes the
  // whole request invalid.
  const Case cases[] = {
      {"message IDs alone", {{0, M, 12}}, Ike2MidSyncShape::MidOnly},
      {"message IDs then replay counter", {{0, M, 12}, {0, R, 4}}, Ike2MidSyncShape::MidThenReplay},
      {"replay counter then message IDs", {{0, R, 4}, {0, M, 12}}, Ike2MidSyncShape::ReplayThenMid},
      {"two message-ID notifications", {{0, M, 12}, {0, M, 12}}, Ike2MidSyncShape::Invalid},
      {"replay counter alone", {{0, R, 4}}, Ike2MidSyncShape::Invalid},
      {"8-byte replay delta", {{0, M, 12}, {0, R, 8}}, Ike2MidSyncShape::Invalid},
      {"short message IDs", {{0, M, 11}}, Ike2MidSyncShape::Invalid},
      {"protocol 1", {{1, M, 12}}, Ike2MidSyncShape::Invalid},
      {"a third notification", {{0, M, 12}, {0, R, 4}, {0, 16384, 0}}, Ike2MidSyncShape::Invalid},
      {"other notification", {{0, 16384, 0}}, Ike2MidSyncShape::Invalid},
      {"nothing", {}, Ike2MidSyncShape::Invalid},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> chain;
    for (size_t i = 0; i < c.notifies.size(); ++i) {
      // Each payload names the type of the one after it: 41, a Notify, while another follows and 0
      // in the last.
      auto p =
          notify(i + 1 < c.notifies.size() ? 41 : 0, c.notifies[i].protocol, c.notifies[i].type, c.notifies[i].data);
      chain.insert(chain.end(), p.begin(), p.end());
    }
    // The type of the first payload is not in the chain itself, so it is passed separately, as 0
    // when there is none.
    EXPECT_EQ(ike2_mid_sync_shape(c.notifies.empty() ? 0 : 41, chain.data(), chain.size()), c.shape);
  }
  // Not a Notify first.
  auto p = notify(0, 0, M, 12);
  // The bytes are those of the valid single notification. Just the type given for the first
  // payload differs.
  EXPECT_EQ(ike2_mid_sync_shape(40, p.data(), p.size()), Ike2MidSyncShape::Invalid);
}

// A 28-byte IKE header followed by one SK payload. The header's own length field stays 0, and the
// first row below still passes, so the check goes by the datagram size it is given. Of the message
// ID just the highest and lowest bytes are written, which is enough for the IDs 0 and 1 used here.
std::vector<uint8_t> datagram(uint8_t first, uint8_t exchange, uint32_t id, uint8_t inner, size_t sk_body) {
  std::vector<uint8_t> d(28, 0);
  d[16] = first;
  d[17] = 0x20;
  d[18] = exchange;
  d[20] = static_cast<uint8_t>(id >> 24);
  d[23] = static_cast<uint8_t>(id);
  // The payload length includes the 4-byte payload header, so a body of 33 gives 37.
  size_t sk = 4 + sk_body;
  // The first byte of the SK header names the first payload inside it. It is readable before
  // decryption, which lets the check tell a Notify from a Delete.
  d.push_back(inner);
  d.push_back(0);
  d.push_back(static_cast<uint8_t>(sk >> 8));
  d.push_back(static_cast<uint8_t>(sk));
  d.resize(28 + sk, 0x55);
  return d;
}

TEST(Ike2MidSync, OuterCheckTable) {
  struct Case {
    const char* name;
    std::vector<uint8_t> d;
    bool ok;
    // Separate from ok: a message can pass the check and still not be a synchronisation request,
    // as with another exchange type or a Delete inside.
    bool candidate;
  };
  // IV 16, ICV 16: the SK body needs 33 bytes.
  const Case cases[] = {
      {"candidate", datagram(46, 37, 0, 41, 33), true, true},
      {"too short for IV, ICV and a byte", datagram(46, 37, 0, 41, 32), false, false},
      {"message ID 1", datagram(46, 37, 1, 41, 40), false, false},
      {"not SK first", datagram(41, 37, 0, 41, 40), false, false},
      {"CREATE_CHILD_SA", datagram(46, 36, 0, 41, 40), true, false},
      {"Delete first inside", datagram(46, 37, 0, 42, 40), true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts as true, so the rows that expect false show that the function writes it on refusal
    // too.
    bool candidate = true;
    EXPECT_EQ(ike2_mid_sync_outer_check(c.d.data(), c.d.size(), 16, 16, candidate), c.ok);
    EXPECT_EQ(candidate, c.candidate);
  }
  // The same datagram passes in the first row, so the missing last byte is the sole reason for the
  // refusal.
  auto d = datagram(46, 37, 0, 41, 33);
  bool candidate = false;
  EXPECT_FALSE(ike2_mid_sync_outer_check(d.data(), d.size() - 1, 16, 16, candidate));  // SK longer than the datagram
}

TEST(Ike2MidSync, ReplayCounterTable) {
  struct Case {
    size_t data;
    uint32_t result;
    uint32_t error;
  };
  // The result is 0 both for a 4-byte counter and for a bad length. A caller has to look at the
  // error to tell them apart.
  const Case cases[] = {{4, 0, 0}, {8, 4, 0}, {0, 0, IKE2_MID_SYNC_BAD_LENGTH}, {6, 0, IKE2_MID_SYNC_BAD_LENGTH}};
  for (const auto& c : cases) {
    auto p = notify(0, 0, IKE2_N_IPSEC_REPLAY_COUNTER_SYNC, c.data);
    uint32_t error = 0;
    EXPECT_EQ(ike2_take_replay_counter_sync(p.data(), p.size(), error), c.result) << c.data;
    EXPECT_EQ(error, c.error) << c.data;
  }
  uint32_t error = 0;
  // Six bytes cannot hold the 8-byte Notify header. Such a payload is passed over with no error,
  // unlike a whole one with a bad data length.
  const uint8_t broken[6] = {};
  EXPECT_EQ(ike2_take_replay_counter_sync(broken, sizeof broken, error), 0u);
  EXPECT_EQ(error, 0u);
  // Eight bytes are one big-endian number, 1 * 2^32 + 2 = 4294967298. With length 4 just the first
  // word is read, giving 1, and length 3 falls back to hex.
  const uint8_t esn[8] = {0, 0, 0, 1, 0, 0, 0, 2};
  EXPECT_EQ(ike2_print_replay_counter_data(esn, 8), "ESN.Delta=4294967298");
  EXPECT_EQ(ike2_print_replay_counter_data(esn, 4), "SN.Delta=1");
  EXPECT_EQ(ike2_print_replay_counter_data(esn, 3), "000000");
}

// The first argument is printed as the initiator value and the second as the responder value, both
// padded to eight hex digits. The backslashes and tabs belong to the text.
TEST(Ike2MidSync, Report) {
  EXPECT_EQ(ike2_mid_sync_report(0x40A, 0x3FF),
            "Message IDs synchronized \\\n\tNext value to be used as Initiator:\t0000040A \\\n\tNext value expected as "
            "Responder:\t000003FF");
}

TEST(Ike2MidSync, RandomChains) {
  // A fixed seed, so a failure can be repeated.
  std::mt19937 rng(6311);
  for (size_t i = 0; i < vt_test::cases(20000); ++i) {
    // Lengths run from 0 to 99, so empty input and input shorter than the fixed headers both
    // occur.
    std::vector<uint8_t> d(rng() % 100);
    // About a third of the bytes are forced to 41, the Notify type, so that more chains are
    // followed past their first payload.
    for (auto& b : d) b = static_cast<uint8_t>(rng() % 3 == 0 ? 41 : rng());
    (void)ike2_mid_sync_shape(41, d.data(), d.size());
    bool candidate = false;
    (void)ike2_mid_sync_outer_check(d.data(), d.size(), rng() % 20, rng() % 20, candidate);
    // The results are discarded. The loop is there to show bad memory access or a hang, best seen
    // with a sanitizer.
    uint32_t error = 0;
    (void)ike2_take_replay_counter_sync(d.data(), d.size(), error);
    (void)ike2_print_mid_sync_data(d.data(), d.size());
  }
}

}  // namespace
