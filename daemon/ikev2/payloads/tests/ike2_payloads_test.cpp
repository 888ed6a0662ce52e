// IKEv2 SA, KE, ID and AUTH payloads: proposal sets, the structural checks, validation with its texts, the choice
// by ratings, building (decoded by tshark), KE splitting and gathering, ID and AUTH reading and writing.
#include <ike/alg_vocab.h>
#include <ike/crypto_adapter.h>
#include <ikev2/payloads/ike2_id_auth.h>
#include <ikev2/payloads/ike2_ke_payload.h>
#include <ikev2/payloads/ike2_proposals.h>
#include <ikev2/payloads/ike2_sa_payload.h>
#include <ikev2/payloads/ike2_sk_wire.h>
#include <ike/in_message.h>
#include <vt_test/depth.h>
#include <wire/bytes.h>

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// Algorithm ids used below.
constexpr IkeAlgId kAesCbc = 0x02002F00, kAesGcm16 = 0x64002F00, k3Des = 0x02000318, kChaCha = 0x6800F020;
constexpr IkeAlgId kSha256Prf = 0x07005000, kSha384Prf = 0x07005100, kSha256Integ = 0x67005000;
// In a key exchange id the low byte is clear and the next two hold a slot of their own. The ids
// map to the wire through the codec, so wire method 14 is expected back as kModp2048 and 31 as
// kX25519.
constexpr IkeAlgId kModp2048 = 0x01006300, kEcp256 = 0x01007400, kEcp384 = 0x01007500, kX25519 = 0x0100A000;

// One transform as sa_payload() writes it. Nothing is checked here, so a test can state
// combinations that a well-behaved peer would not send, such as a Key Length on 3DES.
struct T {
  uint8_t type;
  uint16_t id;
  // The value -1 writes no Key Length attribute. Any value from 0 up writes one, so 0 would give
  // an attribute that holds zero, not a missing one.
  int keylen = -1;
  // Raw bytes placed after the Key Length attribute and counted in the transform's length. They
  // let a test write an attribute whose own length field is wrong while the lengths around it stay
  // right.
  Bytes attrs = {};
};
// One proposal as sa_payload() writes it. The number goes out as given, so tests can repeat, skip
// or start it anywhere; the last/more byte follows from the position in the list instead.
struct P {
  uint8_t number;
  uint8_t protocol;
  std::vector<T> transforms;
  Bytes spi = {};
};

// Writes a complete SA payload: the four-byte generic header, then the proposals with their
// transforms. Lengths are filled in once the bytes they cover exist. A single proposal with
// ike_gcm() takes 4 + 8 + 12 + 8 + 8 = 40 bytes, and the tests that patch fixed offsets depend on
// this layout.
Bytes sa_payload(const std::vector<P>& proposals) {
  Bytes out = {0, 0, 0, 0};
  for (size_t i = 0; i < proposals.size(); ++i) {
    const P& p = proposals[i];
    Bytes spi = p.spi;
    // Non-IKE proposals get a default four-byte SPI so that most tests need not give one. An SPI
    // of four zero bytes is not empty and is kept, which is how the SPI 0 cases are written.
    if (spi.empty() && p.protocol != 1) spi = {0x11, 0x22, 0x33, 0x44};
    // An offset is kept, not a pointer, because the insertions that follow may move the vector's
    // storage.
    const size_t at = out.size();
    // More proposals are announced by 2 and the last one by 0. The length bytes stay zero until
    // the transforms are written, and the transform count has one byte, so a proposal can hold 255
    // transforms at most.
    out.insert(out.end(), {static_cast<uint8_t>(i + 1 < proposals.size() ? 2 : 0), 0, 0, 0, p.number, p.protocol,
                           static_cast<uint8_t>(spi.size()), static_cast<uint8_t>(p.transforms.size())});
    out.insert(out.end(), spi.begin(), spi.end());
    for (size_t k = 0; k < p.transforms.size(); ++k) {
      const T& t = p.transforms[k];
      const size_t t_at = out.size();
      // Transforms use 3 for more and 0 for last, unlike the 2 of the proposals. The id is written
      // high byte first.
      out.insert(out.end(), {static_cast<uint8_t>(k + 1 < p.transforms.size() ? 3 : 0), 0, 0, 0, t.type, 0,
                             static_cast<uint8_t>(t.id >> 8), static_cast<uint8_t>(t.id)});
      // The high bit in 0x80 marks an attribute that holds its value in place, and 0x0E is type
      // 14, Key Length. A key length of 256 gives the bytes 80 0E 01 00.
      if (t.keylen >= 0)
        out.insert(out.end(), {0x80, 0x0E, static_cast<uint8_t>(t.keylen >> 8), static_cast<uint8_t>(t.keylen)});
      out.insert(out.end(), t.attrs.begin(), t.attrs.end());
      // The transform's length covers its eight-byte header and its attributes: 8 without a Key
      // Length, 12 with one.
      wire::store_be16(out.data() + t_at + 2, static_cast<uint16_t>(out.size() - t_at));
    }
    // The proposal's length covers its header, the SPI and the transforms, so it can be written
    // only after the inner loop.
    wire::store_be16(out.data() + at + 2, static_cast<uint16_t>(out.size() - at));
  }
  // The total includes the generic header itself. The first byte, the next payload type, stays 0,
  // so a walk over the chain ends after this payload.
  wire::store_be16(out.data() + 2, static_cast<uint16_t>(out.size()));
  return out;
}

// A received message that is only a header, for the checks that record errors and flaws in it.
struct Msg {
  // This must be declared before m: members are constructed in declaration order, and m is built
  // from the storage of this vector.
  Bytes bytes;
  IkeInMessage m;
  // The response flag changes only the flags byte of the header. The features word is given to the
  // message as it is; in these tests 1 stands for a peer that sent the own vendor ID.
  explicit Msg(bool response = false, uint32_t features = 0)
      : bytes(28, 0),
        m(IkeEndpointRecord{0xC0A80002, 500, 17, 0}, IkeEndpointRecord{0xC0A80001, 500, 17, 0}, init(bytes, response),
          28) {
    m.conditionA |= IKE_MSG_HANDED_OVER;
    m.features = features;
    // This is an EXPECT because a fatal assertion returns from the function, which a constructor
    // does not allow.
    EXPECT_TRUE(m.checkHeader());
  }
  // Fills a 28-byte IKEv2 header: a responder SPI that is not zero, version 2.0, exchange 34
  // (IKE_SA_INIT), the response or the initiator flag, and the length 28. It is static because it
  // runs while m is still being constructed.
  static uint8_t* init(Bytes& b, bool response) {
    b[8] = 1;
    b[17] = 0x20;
    b[18] = 34;
    b[19] = response ? 0x20 : 0x08;
    b[27] = 28;
    return b.data();
  }
};

// Common transform lists.
std::vector<T> ike_gcm() { return {{1, 20, 256}, {2, 5}, {4, 19}}; }
// A plain cipher needs an integrity transform (type 3), which the AEAD list above leaves out. PRF
// 5 is shared by both lists; the key length and the group differ, so a test can tell which list
// was chosen.
std::vector<T> ike_cbc() { return {{1, 12, 128}, {2, 5}, {3, 12}, {4, 14}}; }

// A processing context that accepts every combination unless the rater says otherwise, and records the log.
struct SaRun {
  // The context goes in and the choice comes out, but processing also writes results into the
  // context, such as childSpi, ipcompChosen and internalCode. Tests therefore look at both after a
  // run.
  Ike2SaContext ctx;
  IkeSaChoice choice;
  std::vector<std::pair<uint32_t, std::string>> log;
  // Holds the candidates in the order in which they were rated, refused ones included. Its size
  // shows how far the search went before it stopped.
  std::vector<IkeSaParams> rated;
  std::string error;
  uint32_t status = 0;
  // Tests replace this before the run to play the local policy. By default a candidate is rated 0,
  // the best rating, so the first combination formed is taken.
  std::function<uint32_t(const IkeSaParams&)> rate = [](const IkeSaParams&) { return 0u; };

  // The defaults describe a responder reading an IKE proposal. With initiator set, the same
  // payload is treated as a reply, which has stricter rules and other status codes.
  explicit SaRun(uint16_t expected = SA_PROTO_IKE, bool initiator = false) {
    choice.expected = expected;
    ctx.initiator = initiator;
    // IKE runs have KE state from the start. A child run has none, so its KE and AKE values come
    // out as NONE until a test sets the flag.
    ctx.hasKeState = expected == SA_PROTO_IKE;
    // The callbacks hold this, so a SaRun has to stay where it was constructed. A copy would go on
    // writing to the log of the object it was copied from.
    ctx.log = [this](uint32_t id, const std::string& text) { log.emplace_back(id, text); };
    ctx.rateTransform = [this](int32_t, uint32_t, IkeSaParams& candidate, uint32_t*) {
      // The candidate is recorded before it is rated, and rate is looked up at the time of the
      // call, so a test may assign it after construction.
      rated.push_back(candidate);
      return rate(candidate);
    };
  }
  // Runs the processing once and keeps the status for later checks. The log and the rated list are
  // not cleared, so tests use a new SaRun for a new payload.
  uint32_t operator()(const Bytes& payload) {
    status = ike2_process_sa_payload(ctx, payload.data(), static_cast<uint32_t>(payload.size()), choice, error);
    return status;
  }
  // Filters the log by message id and keeps the order, because several tests compare the whole
  // list and not just whether a text occurs.
  std::vector<std::string> texts(uint32_t id) const {
    std::vector<std::string> out;
    for (const auto& [i, t] : log)
      if (i == id) out.push_back(t);
    return out;
  }
};

// The given text ends in the word that " ignored" refers to. Ending in "Transform" names one
// dropped transform, ending in "Proposal" names the proposal.
std::string ignored(const std::string& text) { return "IKE\tWhile parsing SA Payload: " + text + " ignored"; }

}  // namespace

// --- Proposal sets ---

TEST(Ike2ProposalSet, ValuesAreOrderedWithoutDuplicatesAndProposalsCloseAndGroup) {
  // The second argument is the set's default closing value, which the test reads back further down
  // as 5.
  IkeSaSingleProposal set(nullptr, 5);
  // The low byte of a cipher id carries the key length: 0x20 is 32 bytes, so this is AES with 256
  // bits. AES with 128 bits is the same id with 0x10.
  EXPECT_TRUE(set.add(SA_PROTO_IKE, SLOT_ENCRYPTION, kAesCbc | 0x20, false));
  EXPECT_TRUE(set.add(SA_PROTO_IKE, SLOT_ENCRYPTION, k3Des, false));
  // Adding a value that is already there reports success but stores nothing, so the count below
  // stays at 2.
  EXPECT_TRUE(set.add(SA_PROTO_IKE, SLOT_ENCRYPTION, kAesCbc | 0x20, false));
  EXPECT_EQ(set.count(SA_PROTO_IKE, SLOT_ENCRYPTION, 0), 2u);
  bool more = false;
  EXPECT_EQ(ike_proposal_get_transform(set, SA_PROTO_IKE, SLOT_ENCRYPTION, 0, 0, &more), kAesCbc | 0x20);
  EXPECT_TRUE(more);
  // The last value clears the more flag, so a caller can step through a slot without asking for
  // its count. Asking one past the end gives 0 instead of an error.
  EXPECT_EQ(ike_proposal_get_transform(set, SA_PROTO_IKE, SLOT_ENCRYPTION, 0, 1, &more), k3Des);
  EXPECT_FALSE(more);
  EXPECT_EQ(ike_proposal_get_transform(set, SA_PROTO_IKE, SLOT_ENCRYPTION, 0, 2, &more), 0u);
  // Closing with 0 stores the default closing value; the next addition opens proposal 2.
  EXPECT_TRUE(set.closeProposal(SA_PROTO_IKE, 0));
  EXPECT_EQ(set.get(SA_PROTO_IKE, SLOT_CLOSE, 0, 0), 5u);
  EXPECT_TRUE(set.add(SA_PROTO_IKE, SLOT_ENCRYPTION, kChaCha, false));
  EXPECT_EQ(set.proposalCount(SA_PROTO_IKE), 2u);
  EXPECT_EQ(set.get(SA_PROTO_IKE, SLOT_ENCRYPTION, 1, 0), kChaCha);
  // A unique slot takes one value only.
  EXPECT_TRUE(set.add(SA_PROTO_IKE, SLOT_LIFE_SECONDS, 3600, true));
  // The refusal is told by the return value alone, so callers that add a value to a unique slot
  // have to look at it.
  EXPECT_FALSE(set.add(SA_PROTO_IKE, SLOT_LIFE_SECONDS, 7200, true));
  EXPECT_EQ(set.protocols(), SA_PROTO_IKE);

  // A group 1 proposal goes between groups 0 and 2; group 2 keeps its values.
  IkeSaSingleProposal child(nullptr, 0);
  child.add(SA_PROTO_AH, SLOT_INTEGRITY, kSha256Integ, false);
  child.add(SA_PROTO_IPCOMP, SLOT_IPCOMP_VALUES, 0x01100100, false);
  child.add(SA_PROTO_ESP, SLOT_ENCRYPTION, kAesGcm16 | 0x20, false);
  EXPECT_EQ(child.get(SA_PROTO_IPCOMP, SLOT_IPCOMP_VALUES, 0, 0), 0x01100100u);
  EXPECT_EQ(child.get(SA_PROTO_ESP, SLOT_ENCRYPTION, 0, 0), kAesGcm16 | 0x20);
  EXPECT_EQ(child.get(SA_PROTO_AH, SLOT_INTEGRITY, 0, 0), kSha256Integ);
  EXPECT_EQ(child.proposalCount(SA_PROTO_ESP), 1u);

  // Moving when changed: an equal set is cleared, a different one moved.
  IkeSaSingleProposal a(nullptr, 0), b(nullptr, 0), c(nullptr, 0);
  for (IkeSaSingleProposal* s : {&a, &b}) s->add(SA_PROTO_ESP, SLOT_ENCRYPTION, kAesCbc | 0x10, false);
  // The return value tells whether the target changed. The source is emptied in both cases, so a
  // caller must not go on using it after the call.
  EXPECT_FALSE(ike_proposal_set_move_if_changed(a, b, SA_PROTO_ESP));
  EXPECT_EQ(a.protocols(), 0u);
  c.add(SA_PROTO_ESP, SLOT_ENCRYPTION, kAesCbc | 0x20, false);
  // The two sets differ only in the key length byte, 0x20 against 0x10, and that is enough to
  // count as changed.
  EXPECT_TRUE(ike_proposal_set_move_if_changed(c, b, SA_PROTO_ESP));
  EXPECT_EQ(b.get(SA_PROTO_ESP, SLOT_ENCRYPTION, 0, 0), kAesCbc | 0x20);
  EXPECT_EQ(c.protocols(), 0u);
}

TEST(Ike2ProposalSet, RatingAgainstOwnProposalsTakesAeadWithoutIntegrityAndNamesRefusedSlots) {
  // One rule listing AES-GCM-16 and AES-CBC with one integrity algorithm, for IKE and for ESP.
  IkeSaSingleProposal own(nullptr, 0);
  for (uint32_t protocol : {SA_PROTO_IKE, SA_PROTO_ESP}) {
    own.add(protocol, SLOT_ENCRYPTION, kAesGcm16 | 0x20, false);
    own.add(protocol, SLOT_ENCRYPTION, kAesCbc | 0x20, false);
    own.add(protocol, SLOT_INTEGRITY, kSha256Integ, false);
    // The ESP rule holds the value 1, NONE, in the PRF slot, and the ESP candidates below carry
    // the same value so that this slot does not decide the rating.
    own.add(protocol, SLOT_PRF, protocol == SA_PROTO_IKE ? kSha256Prf : 1u, false);
    if (protocol == SA_PROTO_IKE) own.add(protocol, SLOT_KE, kEcp256, false);
  }
  for (uint32_t protocol : {SA_PROTO_IKE, SA_PROTO_ESP}) {
    SCOPED_TRACE(protocol);
    IkeSaParams c;
    c.values[SLOT_PRF] = protocol == SA_PROTO_IKE ? kSha256Prf : 1u;
    c.values[SLOT_KE] = protocol == SA_PROTO_IKE ? kEcp256 : 1u;
    // The AEAD cipher without integrity (absent, or NONE) fits; the plain one needs the integrity listed.
    for (uint32_t none : {0u, 1u}) {
      c.values[SLOT_ENCRYPTION] = kAesGcm16 | 0x20;
      c.values[SLOT_INTEGRITY] = none;
      // A rating of 0 means that the candidate fits. Both an absent integrity (0) and an explicit
      // NONE (1) have to pass, because a peer may leave the transform out or send NONE.
      EXPECT_EQ(ike_proposal_rate(own, protocol, c, true), 0u);
      c.values[SLOT_ENCRYPTION] = kAesCbc | 0x20;
      // The set does hold this cipher, so no slot bit is set and the rating is the bare 255. Only
      // the combination with a missing integrity is refused.
      EXPECT_EQ(ike_proposal_rate(own, protocol, c, true), 255u) << "no slot of its own is refused";
    }
    // With the integrity algorithm listed in the rule, the same AES-CBC candidate fits, which
    // shows that the refusal above came from the integrity slot's value alone.
    c.values[SLOT_INTEGRITY] = kSha256Integ;
    EXPECT_EQ(ike_proposal_rate(own, protocol, c, true), 0u);
    // Values no proposal holds are named by their slot's bit.
    c.values[SLOT_ENCRYPTION] = k3Des;
    c.values[SLOT_INTEGRITY] = 0x47001400;
    // The low byte holds the refusal 255, and the bits from 8 up name the slots whose value is not
    // held: slot n sets bit 8 + n. The KE slot, 5, thus sets 0x2000. The selection code uses these
    // bits to skip candidates.
    EXPECT_EQ(ike_proposal_rate(own, protocol, c, true),
              255u | 1u << (8 + SLOT_ENCRYPTION) | 1u << (8 + SLOT_INTEGRITY));
  }
  IkeSaParams prf;
  prf.values[SLOT_ENCRYPTION] = kAesGcm16 | 0x20;
  prf.values[SLOT_PRF] = kSha384Prf;
  prf.values[SLOT_KE] = kModp2048;
  // The cipher is one the rule holds, so its bit stays clear, while the PRF and the KE method are
  // both named in one rating.
  EXPECT_EQ(ike_proposal_rate(own, SA_PROTO_IKE, prf, true), 255u | 1u << (8 + SLOT_PRF) | 1u << (8 + SLOT_KE));
}

TEST(Ike2ProposalSet, StorageLimitsRefuseAdditions) {
  IkeSaSingleProposal set(nullptr, 0);
  uint32_t added = 0;
  while (set.add(SA_PROTO_ESP, SLOT_ENCRYPTION, added + 1, false)) ++added;
  // The storage can take 511 steps of 128 bytes, 65408 in all; one more step would be 65536 and
  // over the limit. At four bytes a value that makes 16352 values before the addition is refused.
  EXPECT_EQ(added, 65408u / 4);  // the value storage grows in 128-byte steps up to 65535 bytes
  // Each round stores one value and then closes the proposal, so this set grows by many short
  // proposals where the one above grew by a single long list.
  IkeSaSingleProposal records(nullptr, 0);
  uint32_t proposals = 0;
  while (records.add(SA_PROTO_IKE, SLOT_KE, 1, false) && records.closeProposal(SA_PROTO_IKE, 1)) ++proposals;
  EXPECT_EQ(records.proposalCount(SA_PROTO_IKE), 1820u);
}

TEST(Ike2ProposalSet, KeyLengthEncodingAndProtocolHelpers) {
  for (const auto& [bits, byte] :
       std::vector<std::pair<uint32_t, uint32_t>>{{128, 0x10}, {256, 0x20}, {1024, 0x84}, {2040, 0x87}, {1032, 0x84}}) {
    // Shorter lengths are stored in bytes: 128 / 8 = 0x10. The long ones here set the high bit and
    // count whole units of 256 bits: 1024 / 256 = 4 gives 0x84, and 2040 gives 7 and 0x87.
    // Rounding down makes 1032 share 0x84 with 1024.
    EXPECT_EQ(ike2_keylen_encode(bits), byte) << bits;
  }
  // Decoding gives the rounded value, so 1032 would come back as 1024. Lengths that are not a
  // multiple of 256 do not survive the long form.
  EXPECT_EQ(ike2_keylen_decode(0x84), 1024u);
  EXPECT_EQ(ike2_keylen_decode(0x20), 256u);
  EXPECT_EQ(ike2_protocol_id_of_index(0), 2);
  EXPECT_EQ(ike2_protocol_id_of_index(1), 3);
  EXPECT_EQ(ike2_protocol_id_of_index(3), 1);
  // Index 2 has no protocol id of its own and gives 0, so a caller must not put that result into a
  // proposal as it is.
  EXPECT_EQ(ike2_protocol_id_of_index(2), 0);
  // An index of 4 means refused. The reason is recorded in the message: for 147 the detail is the
  // SPI size found, for 154 it is the protocol id.
  struct Row {
    uint8_t id, spi;
    uint32_t index, error, detail;
  };
  for (const Row& r : std::vector<Row>{{0, 0, 3, 0, 0},
                                       {1, 0, 3, 0, 0},
                                       {2, 4, 0, 0, 0},
                                       {3, 4, 1, 0, 0},
                                       {3, 8, 4, 147, 8},
                                       {1, 8, 4, 147, 8},
                                       {9, 4, 4, 154, 9}}) {
    // Each row gets a new message, because the error is recorded in the message and must not carry
    // over to the next row.
    Msg msg;
    EXPECT_EQ(ike2_protocol_index_of_id(msg.m, r.id, r.spi), r.index) << int(r.id);
    EXPECT_EQ(msg.m.errorCode(), r.error) << int(r.id);
    if (r.error != 0) {
      EXPECT_EQ(msg.m.detail(), r.detail);
    }
  }
}

// --- Structural check ---

namespace {
// The chain walk checks the bodies through the codec the daemon gives the engine.
const bool codec_given = (ike2_set_message_codec(), true);
}  // namespace

TEST(Ike2SaCheck, TableOfCodesAndFlaws) {
  // The three numbers are what the check records in the message: an error code, a detail that says
  // what was found, and flaws. A flaw alone does not refuse the payload, so ok can be true while
  // flaws is not 0.
  struct Row {
    const char* name;
    Bytes payload;
    bool response;
    bool ok;
    uint32_t error, detail, flaws;
  };
  Bytes bad_last = sa_payload({{1, 1, ike_gcm()}});
  // Byte 4 is the last/more byte of the first proposal, right behind the generic header. It may be
  // 0 or 2, so 1 is refused and reported as the detail.
  bad_last[4] = 1;
  Bytes bad_tlast = sa_payload({{1, 1, ike_gcm()}});
  // Byte 12 is the same field of the first transform: 4 bytes of generic header and 8 of proposal
  // header come before it. The 2 that proposals use is wrong here, and the detail 0x102 has 0x100
  // added to tell a transform from a proposal.
  bad_tlast[12] = 2;
  // The lengths all agree with the nine SPI bytes, so the size of the SPI is the one thing the
  // check can object to.
  Bytes big_spi = sa_payload({{1, 3, {{1, 12, 128}, {5, 0}}, Bytes(9, 1)}});
  Bytes zero_count = sa_payload({{1, 1, ike_gcm()}});
  // Byte 11 is the transform count of the first proposal, at 4 + 7. The transforms themselves are
  // still there.
  zero_count[11] = 0;
  Bytes more_at_end = sa_payload({{1, 1, ike_gcm()}});
  more_at_end[more_at_end.size() - 8] = 3;  // the last transform says more, the count is used up
  // Without the high bit the attribute has a length field. It claims 8 bytes of value where 1
  // follows, so it runs past its transform. The transform is 8 + 5 = 13 bytes long, which is the
  // detail reported.
  Bytes bad_attr = sa_payload({{1, 1, {{1, 12, -1, {0x00, 0x0E, 0x00, 0x08, 1}}, {2, 5}, {3, 12}, {4, 14}}}});
  Bytes reserved = sa_payload({{1, 1, ike_gcm()}});
  // Byte 13 is the reserved byte next to the transform's last/more field. A value there is
  // recorded as a flaw and the payload is still accepted.
  reserved[13] = 1;
  // A request that starts at number 2 has a flaw, while a reply may start there because it repeats
  // the number it chose. A gap between two numbers is refused, with both numbers packed into the
  // detail: 1 then 3 gives 0x0103. The four-byte payload is refused by the return value alone,
  // with no code recorded.
  const std::vector<Row> rows = {
      {"valid", sa_payload({{1, 1, ike_gcm()}, {2, 1, ike_cbc()}}), false, true, 0, 0, 0},
      {"first number 2", sa_payload({{2, 1, ike_gcm()}}), false, true, 0, 0, IKE_FLAW_PROPOSAL_NUMBERING},
      {"response from 2", sa_payload({{2, 1, ike_gcm()}}), true, true, 0, 0, 0},
      {"numbers 1, 3", sa_payload({{1, 1, ike_gcm()}, {3, 1, ike_gcm()}}), false, false, 149, 0x0103, 0},
      {"first number 0", sa_payload({{0, 1, ike_gcm()}}), false, false, 149, 0, 0},
      {"proposal last/more 1", bad_last, false, false, 146, 1, 0},
      {"transform last/more 2", bad_tlast, false, false, 146, 0x102, 0},
      {"SPI size 9", big_spi, false, false, 147, 9, 0},
      {"no transforms", zero_count, false, false, 150, 0, 0},
      {"more past the count", more_at_end, false, false, 146, 0x103, 0},
      {"attribute past the transform", bad_attr, false, false, 152, 13, 0},
      {"reserved byte", reserved, false, true, 0, 0, IKE_FLAW_RESERVED_BITS},
      {"short", Bytes{0, 0, 0, 4}, false, false, 0, 0, 0},
  };
  for (const Row& r : rows) {
    Msg msg(r.response);
    EXPECT_EQ(ike2_check_sa_payload(msg.m, r.payload.data(), static_cast<uint32_t>(r.payload.size())), r.ok) << r.name;
    EXPECT_EQ(msg.m.errorCode(), r.error) << r.name;
    EXPECT_EQ(msg.m.detail(), r.detail) << r.name;
    EXPECT_EQ(msg.m.flaws(), r.flaws) << r.name;
  }
}

namespace {

// A message holding one payload of `type` after the header, walked as the engine walks it.
uint32_t walk_error(uint32_t type, const Bytes& payload) {
  // Puts the payload behind a header of its own and takes it through the chain walk. The result is
  // the recorded error code, with 0 for a payload that was accepted. The message length is taken
  // from the bytes given, so it is right even when the payload's own length field is not.
  Bytes bytes(28, 0);
  bytes[8] = 1;
  bytes[16] = static_cast<uint8_t>(type);
  bytes[17] = 0x20;
  bytes[18] = 34;
  bytes[19] = 0x08;
  bytes.insert(bytes.end(), payload.begin(), payload.end());
  const uint32_t size = static_cast<uint32_t>(bytes.size());
  bytes[24] = static_cast<uint8_t>(size >> 24);
  bytes[25] = static_cast<uint8_t>(size >> 16);
  bytes[26] = static_cast<uint8_t>(size >> 8);
  bytes[27] = static_cast<uint8_t>(size);
  IkeInMessage m(IkeEndpointRecord{0xC0A80002, 500, 17, 0}, IkeEndpointRecord{0xC0A80001, 500, 17, 0}, bytes.data(),
                 size);
  m.conditionA |= IKE_MSG_HANDED_OVER;
  // Header errors are moved up by 1000 so that they cannot be taken for one of the payload codes
  // that the tests accept.
  if (!m.checkHeader()) return 1000 + m.errorCode();
  (void)m.parsePayloadChain(type, bytes.data() + 28, size - 28, IKE_CHAIN_OUTER, nullptr);  // told by errorCode()
  return m.errorCode();
}

// Length fields of a well-formed SA payload: the generic header, then each proposal and transform.
std::vector<size_t> length_fields(const Bytes& sa) {
  // Collects the offsets by following the lengths it reads, without checking them, so it may be
  // given only payloads known to be well formed: a length of zero would keep a loop from moving
  // on. For the 40-byte payload with ike_gcm() the result is 2, 6, 14, 26 and 34.
  std::vector<size_t> out = {2};
  size_t at = 4;
  while (at + 8 <= sa.size()) {
    out.push_back(at + 2);
    const size_t size = size_t(sa[at + 2]) << 8 | sa[at + 3];
    // The SPI size at offset 6 of the proposal has to be added to reach the first transform, since
    // IKE proposals here have none and ESP ones have four bytes.
    size_t t = at + 8 + sa[at + 6];
    while (t + 8 <= at + size) {
      out.push_back(t + 2);
      t += size_t(sa[t + 2]) << 8 | sa[t + 3];
    }
    at += size;
  }
  return out;
}

}  // namespace

TEST(Ike2SaCheck, CutPayloadsAndLengthsOffByOneAreRefused) {
  // The codes that count as a precise refusal. Which one is given depends on where the cut or the
  // wrong length falls, so the test accepts the set instead of one code for each position.
  const std::set<uint32_t> specific = {144, 146, 147, 149, 150, 152};
  const std::vector<Bytes> samples = {
      sa_payload({{1, 1, ike_gcm()}, {2, 1, ike_cbc()}}),
      sa_payload({{1, 3, {{1, 12, 256}, {3, 12}, {5, 0}, {5, 1}}}, {2, 3, {{1, 20, 128}, {5, 0}}}}),
  };
  for (const Bytes& sa : samples) {
    // The untouched sample has to pass first. Otherwise the refusals below could come from the
    // sample and not from the change made to it.
    ASSERT_EQ(walk_error(33, sa), 0u);
    // Starts at 4 to keep the generic header and stops one byte before the full size, so every
    // copy is truly cut.
    for (size_t cut = 4; cut < sa.size(); ++cut) {
      Bytes p(sa.begin(), sa.begin() + static_cast<long>(cut));
      // The payload's own length is corrected to the cut size. The outer lengths then agree, and
      // the fault has to be found inside, in the proposals and transforms.
      wire::store_be16(p.data() + 2, static_cast<uint16_t>(cut));
      const uint32_t error = walk_error(33, p);
      EXPECT_TRUE(specific.count(error)) << "cut at " << cut << ": " << error;
    }
    for (size_t field : length_fields(sa)) {
      for (int delta : {-1, 1}) {
        Bytes p = sa;
        // Only this one field is changed and the bytes stay as they are, so an inner length now
        // disagrees with the one around it.
        wire::store_be16(p.data() + field, static_cast<uint16_t>(wire::load_be16(p.data() + field) + delta));
        const uint32_t error = walk_error(33, p);
        // Code 123 is allowed here as well, because the field changed may be the payload's own
        // length, which then no longer matches the size of the message. In the loop above the two
        // always agree.
        EXPECT_TRUE(specific.count(error) || error == 123) << "field " << field << " " << delta << ": " << error;
      }
    }
  }
  // KE needs more than 10 bytes, ID 8, AUTH 9; an EAP message is as long as its payload says less the header.
  EXPECT_EQ(walk_error(34, Bytes{0, 0, 0, 10, 0, 14, 0, 0, 1, 2}), 144u);
  EXPECT_EQ(walk_error(34, Bytes{0, 0, 0, 11, 0, 14, 0, 0, 1, 2, 3}), 0u);
  EXPECT_EQ(walk_error(39, Bytes{0, 0, 0, 8, 2, 0, 0, 0}), 144u);
  EXPECT_EQ(walk_error(35, Bytes{0, 0, 0, 8, 2, 0, 0, 0}), 0u);
  // The payload has 13 bytes, which leaves 13 - 4 = 9 for the EAP message. Its length field says
  // 200 here and is refused; the next line says 9 and passes.
  EXPECT_EQ(walk_error(48, Bytes{0, 0, 0, 13, 2, 1, 0, 200, 1, 'a', 'b', 'c', 'd'}), 144u);
  EXPECT_EQ(walk_error(48, Bytes{0, 0, 0, 13, 2, 1, 0, 9, 1, 'a', 'b', 'c', 'd'}), 0u);
}

// --- Validation ---

TEST(Ike2SaValidation, EdgeCasesGiveTheirCodesAndTexts) {
  // Each row is one payload with the protocols the caller expects, the features word of the peer
  // and the outcome. The list of texts is compared as a whole, so an extra or a missing log line
  // fails the row too.
  struct Row {
    const char* name;
    Bytes payload;
    uint16_t expected;
    uint32_t features;
    uint32_t status;
    std::vector<std::string> texts;  // message 94 texts in order
    bool chosen;
  };
  // A refused transform need not cost the proposal: where another one of its type remains, as with
  // key lengths 2048, 136 and 256 together, processing goes on with that one. The proposal falls
  // when a required type is left without a transform. Length 2048 is passed over without a text,
  // while 136 gets one. In the row with a missing Key Length the text speaks of the proposal, yet
  // the second AES-CBC transform is still chosen.
  const std::vector<Row> rows = {
      {"GCM without integrity",
       sa_payload({{1, 1, {{1, 20, 256}, {2, 5}, {3, 0}, {4, 19}}}}),
       SA_PROTO_IKE,
       0,
       0,
       {},
       true},
      {"GCM with SHA1-96",
       sa_payload({{1, 1, {{1, 20, 256}, {2, 5}, {3, 2}, {4, 19}}}}),
       SA_PROTO_IKE,
       0,
       IKE2_SA_NO_PROPOSAL,
       {ignored("Proposal 1 (IKE): Transform Type <Integrity> is prohibited here. Proposal")},
       false},
      {"ESP NULL without integrity",
       sa_payload({{1, 3, {{1, 11}, {5, 0}}}}),
       SA_PROTO_ESP,
       0,
       IKE2_SA_NO_PROPOSAL,
       {ignored("Proposal 1 (ESP): Mandatory Transform Type <Integrity> is not found. Proposal")},
       false},
      {"AES-CBC without Key Length",
       sa_payload({{1, 3, {{1, 12}, {1, 12, 128}, {3, 12}, {5, 0}}}}),
       SA_PROTO_ESP,
       0,
       0,
       {ignored("Proposal 1 (ESP): Mandatory Attribute Type <Key.Len> is not found. Proposal")},
       true},
      {"3DES with Key Length",
       sa_payload({{1, 3, {{1, 3, 192}, {3, 12}, {5, 0}}}}),
       SA_PROTO_ESP,
       0,
       IKE2_SA_NO_PROPOSAL,
       {ignored("Proposal 1 (ESP): Attribute Type <Key.Len> is prohibited here. Transform"),
        ignored("Proposal 1 (ESP): Mandatory Transform Type <Encryption> is not found. Proposal")},
       false},
      {"Key Length 2048 silently, 136 error 21",
       sa_payload({{1, 3, {{1, 12, 2048}, {1, 12, 136}, {1, 12, 256}, {3, 12}, {5, 0}}}}),
       SA_PROTO_ESP,
       0,
       0,
       {ignored("Proposal 1 (ESP): Invalid Value (136) for Attribute Type <Key.Len>. Transform")},
       true},
      {"private cipher without the own vendor ID",
       sa_payload({{1, 3, {{1, 65535}, {1, 12, 128}, {3, 12}, {5, 0}}}}),
       SA_PROTO_ESP,
       0,
       0,
       {ignored("Proposal 1 (ESP): Invalid Transform ID (65535) for Transform Type <Encryption>. Transform")},
       true},
      {"private cipher with it", sa_payload({{1, 3, {{1, 65535}, {3, 12}, {5, 0}}}}), SA_PROTO_ESP, 1, 0, {}, true},
      {"unsupported and NULL in IKE",
       sa_payload({{1, 1, {{1, 22}, {1, 11}, {1, 12, 128}, {2, 5}, {3, 12}, {4, 14}}}}),
       SA_PROTO_IKE,
       0,
       0,
       {ignored("Proposal 1 (IKE): Unsupported Transform ID <AES-XTS> for Transform Type <Encryption>. Transform"),
        ignored("Proposal 1 (IKE): Transform ID <NULL> is prohibited for Transform Type <Encryption> here. "
                "Transform")},
       true},
      {"invalid transform type",
       sa_payload({{1, 1, {{1, 12, 128}, {2, 5}, {3, 12}, {4, 14}, {13, 1}}}}),
       SA_PROTO_IKE,
       0,
       IKE2_SA_NO_PROPOSAL,
       {ignored("Proposal 1 (IKE): Invalid Transform Type (13). Proposal")},
       false},
      {"attribute on a PRF",
       sa_payload({{1, 1, {{1, 12, 128}, {2, 5, 128}, {2, 2}, {3, 12}, {4, 14}}}}),
       SA_PROTO_IKE,
       0,
       0,
       {ignored("Proposal 1 (IKE): Invalid Attribute Type (14) for Transform Type <PRF>. Transform")},
       true},
      {"AKE1 without IKE_INTERMEDIATE",
       sa_payload({{1, 1, {{1, 20, 256}, {2, 5}, {4, 19}, {6, 31}}}}),
       SA_PROTO_IKE,
       0,
       IKE2_SA_NO_PROPOSAL,
       {ignored("Proposal 1 (IKE): Transform Type <AKE1> cannot be used, because <Intermediate> exchange is not "
                "negotiated. Proposal")},
       false},
      {"AH and ESP inappropriate for IKE",
       sa_payload({{1, 3, {{1, 12, 128}, {3, 12}, {5, 0}}}}),
       SA_PROTO_IKE,
       0,
       IKE2_SA_NO_PROPOSAL,
       {ignored("Proposal 1 (ESP): Inappropriate or duplicated Protocol <ESP>. Proposal")},
       false},
      {"protocol 9",
       sa_payload({{1, 9, {{1, 12, 128}}}}),
       SA_PROTO_ESP,
       0,
       IKE2_SA_NO_PROPOSAL,
       {ignored("Proposal 1 (9): Invalid Protocol (9). Proposal")},
       false},
      {"ESP SPI size 2",
       sa_payload({{1, 3, {{1, 12, 128}, {3, 12}, {5, 0}}, {1, 2}}}),
       SA_PROTO_ESP,
       0,
       IKE2_SA_NO_PROPOSAL,
       {ignored("Proposal 1 (ESP): Invalid SPI Size (2) for Protocol <ESP>. Proposal")},
       false},
      {"ESP SPI 0 passed over for the next proposal",
       sa_payload({{1, 3, {{1, 12, 128}, {3, 12}, {5, 0}}, {0, 0, 0, 0}}, {2, 3, {{1, 12, 128}, {3, 12}, {5, 0}}}}),
       SA_PROTO_ESP,
       0,
       0,
       {ignored("Proposal 1 (ESP): Invalid SPI (0) for Protocol <ESP>. Proposal")},
       true},
      {"AH SPI 0",
       sa_payload({{1, 2, {{3, 12}, {5, 0}}, {0, 0, 0, 0}}}),
       SA_PROTO_AH,
       0,
       IKE2_SA_NO_PROPOSAL,
       {ignored("Proposal 1 (AH): Invalid SPI (0) for Protocol <AH>. Proposal")},
       false},
      {"AH and ESP sharing a number without the own vendor ID",
       sa_payload({{1, 2, {{3, 12}, {5, 0}}}, {1, 3, {{1, 12, 128}, {3, 12}, {5, 0}}}}),
       SA_PROTO_AH | SA_PROTO_ESP,
       0,
       IKE2_SA_SHARED_NUMBER,
       {},
       false},
      {"AH and ESP sharing a number with it",
       sa_payload({{1, 2, {{3, 12}, {5, 0}}}, {1, 3, {{1, 12, 128}, {3, 12}, {5, 0}}}}),
       SA_PROTO_AH | SA_PROTO_ESP,
       1,
       0,
       {},
       true},
  };
  for (const Row& r : rows) {
    SaRun run(r.expected);
    run.ctx.features = r.features;
    Msg msg;
    // Child rows run with a null message, so the processing has to manage without one. IKE rows
    // are given a message whose condition bits are unset, which is why AKE1 is refused there.
    run.ctx.message = r.expected == SA_PROTO_IKE ? &msg.m : nullptr;
    EXPECT_EQ(run(r.payload), r.status) << r.name;
    EXPECT_EQ(run.texts(IKE2_MSG_PROPOSAL_IGNORED), r.texts) << r.name;
    // The number 0 means that nothing was chosen, which works because valid proposals are numbered
    // from 1.
    EXPECT_EQ(run.choice.proposalNumber != 0, r.chosen) << r.name;
  }
}

TEST(Ike2SaValidation, AkeNeedsIntermediateAndARealKe) {
  Msg msg;
  // This bit lets the additional key exchanges be used. With it set, the proposal below is
  // accepted, although the same one is refused in the table above.
  msg.m.conditionA |= 0x80;
  SaRun run;
  run.ctx.message = &msg.m;
  EXPECT_EQ(run(sa_payload({{1, 1, {{1, 20, 256}, {2, 5}, {4, 19}, {6, 31}}}})), 0u);
  EXPECT_EQ(run.choice.block[0].values[SLOT_AKE1], kX25519);
  EXPECT_EQ(run.choice.block[0].values[SLOT_KE], kEcp256);
  SaRun none;
  none.ctx.message = &msg.m;
  // Transform id 0 for type 4 is NONE. An additional exchange needs a real first one to build on,
  // so the proposal falls even with the condition bit set.
  EXPECT_EQ(none(sa_payload({{1, 1, {{1, 20, 256}, {2, 5}, {4, 0}, {6, 31}}}})), IKE2_SA_NO_PROPOSAL);
  EXPECT_EQ(none.texts(IKE2_MSG_PROPOSAL_IGNORED).back(),
            ignored("Proposal 1 (IKE): Transform Type <AKE1> cannot be used, because Transform <KE> is either not "
                    "present or is <NONE>. Proposal"));
}

TEST(Ike2SaValidation, MixedAeadAndPlainCiphersAreReportedAndTheFirstClassKept) {
  SaRun run;
  // The cipher class is settled by the first usable cipher, here AES-GCM. The integrity transform
  // meant for AES-CBC then stands in an AEAD proposal and makes the whole proposal fail.
  EXPECT_EQ(run(sa_payload({{1, 1, {{1, 20, 256}, {1, 12, 256}, {2, 5}, {3, 12}, {4, 19}}}})), IKE2_SA_NO_PROPOSAL);
  // Integrity follows the first (AEAD) cipher, so the SHA2-256 integrity is prohibited.
  EXPECT_EQ(run.texts(IKE2_MSG_PROPOSAL_DETAILS),
            std::vector<std::string>{
                "IKE\tWhile parsing SA Payload: Proposal 1 (IKE): Both Encryption and AEAD algorithms are mixed in "
                "one Proposal."});
  SaRun plain;
  // The same transforms with the ciphers swapped are accepted: AES-CBC comes first, so the
  // integrity transform is required and AES-GCM is left out.
  EXPECT_EQ(plain(sa_payload({{1, 1, {{1, 12, 256}, {1, 20, 256}, {2, 5}, {3, 12}, {4, 19}}}})), 0u);
  EXPECT_EQ(plain.choice.block[0].values[SLOT_ENCRYPTION], kAesCbc | 0x20);
  // The dropped cipher must not reach the rater at all. Looking only at the final choice would not
  // show that it had been tried.
  for (const IkeSaParams& p : plain.rated) EXPECT_NE(p.values[SLOT_ENCRYPTION], kAesGcm16 | 0x20);
  // An AEAD cipher that is skipped (a Key Length it does not have, or none) leaves the plain cipher before it
  // with its integrity transform.
  for (const T& gcm : {T{1, 20, 64}, T{1, 20}}) {
    SaRun skipped;
    EXPECT_EQ(skipped(sa_payload({{1, 1, {{1, 12, 128}, gcm, {2, 5}, {3, 12}, {4, 19}}}})), 0u) << skipped.error;
    // The low byte 0x10 is the 128-bit key of the plain cipher, so the skipped AES-GCM did not
    // settle the class.
    EXPECT_EQ(skipped.choice.block[0].values[SLOT_ENCRYPTION], kAesCbc | 0x10);
    EXPECT_EQ(skipped.choice.block[0].values[SLOT_INTEGRITY], kSha256Integ);
  }
}

TEST(Ike2SaValidation, InitiatorRepliesWithSecondTransformsOrRepeatedMethodsEnd) {
  SaRun two(SA_PROTO_IKE, true);
  // A reply has to name one transform of a type. Two key lengths of one cipher count as two
  // transforms and end the negotiation, where a responder would simply pick one.
  EXPECT_EQ(two(sa_payload({{1, 1, {{1, 20, 256}, {1, 20, 128}, {2, 5}, {4, 19}}}})), IKE2_SA_AMBITIOUS_REPLY);
  SaRun groups(SA_PROTO_IKE, true);
  // Two proposals in a reply are refused in the same way, even if their contents are equal.
  EXPECT_EQ(groups(sa_payload({{1, 1, ike_gcm()}, {2, 1, ike_gcm()}})), IKE2_SA_AMBITIOUS_REPLY);
  Msg msg;
  msg.m.conditionA |= 0x80;
  SaRun repeated(SA_PROTO_IKE, true);
  repeated.ctx.message = &msg.m;
  // AKE1 repeats group 19 of the KE transform. An initiator gets a status of its own for this,
  // while a responder passes over such a pair and tries the next candidate.
  EXPECT_EQ(repeated(sa_payload({{1, 1, {{1, 20, 256}, {2, 5}, {4, 19}, {6, 19}}}})), IKE2_SA_KE_REPEATED);
  SaRun refused(SA_PROTO_IKE, true);
  refused.rate = [](const IkeSaParams&) { return 255u; };
  // The same refusal by the policy gives IKE2_SA_NO_PROPOSAL to a responder. For an initiator it
  // means that the peer answered with something that was not wanted, so there is no further
  // candidate to try.
  EXPECT_EQ(refused(sa_payload({{1, 1, ike_gcm()}})), IKE2_SA_REPLY_REFUSED);
  EXPECT_EQ(refused.texts(IKE2_MSG_REPLY_MISMATCH),
            std::vector<std::string>{"IKE\tReturned parameters don't match sent parameters"});
  // A Child SA reply naming SPI 0 gives no SA to send with.
  SaRun zero_spi(SA_PROTO_ESP, true);
  EXPECT_EQ(zero_spi(sa_payload({{1, 3, {{1, 12, 128}, {3, 12}, {5, 0}}, {0, 0, 0, 0}}})), IKE2_SA_REPLY_REFUSED);
  EXPECT_EQ(zero_spi.texts(IKE2_MSG_PROPOSAL_IGNORED),
            std::vector<std::string>{ignored("Proposal 1 (ESP): Invalid SPI (0) for Protocol <ESP>. Proposal")});
  // A reply answers from the offer: a number it never sent, or transforms its proposal of that number did not
  // hold, are refused; NONE for a kind the offer left out (Integrity beside an AEAD cipher) names nothing new.
  const Bytes offer = sa_payload({{1, 1, ike_gcm()}, {2, 1, ike_cbc()}});
  // Processes a reply with the offer at hand and returns the status. On a refusal it also checks
  // that the mismatch text was logged once, so the callers below need to compare only the status.
  const auto from_offer = [&offer](const Bytes& reply) {
    SaRun run(SA_PROTO_IKE, true);
    // The context gets a pointer and a length, so the offer has to live through the run. It does,
    // since it is declared outside the lambda.
    run.ctx.offer = offer.data();
    run.ctx.offerLength = static_cast<uint32_t>(offer.size());
    run(reply);
    if (run.status == IKE2_SA_REPLY_REFUSED) {
      EXPECT_EQ(run.texts(IKE2_MSG_REPLY_MISMATCH),
                std::vector<std::string>{"IKE\tReturned parameters don't match sent parameters"});
    }
    return run.status;
  };
  EXPECT_EQ(from_offer(sa_payload({{3, 1, ike_gcm()}})), IKE2_SA_REPLY_REFUSED);
  // Number 2 was offered with AES-CBC, so AES-GCM is refused under it even though proposal 1 did
  // offer AES-GCM. The transforms are matched within the proposal of that number.
  EXPECT_EQ(from_offer(sa_payload({{2, 1, ike_gcm()}})), IKE2_SA_REPLY_REFUSED);
  // The cipher and the number are right but the key has 128 bits where 256 were offered, so the
  // key length is part of the match.
  EXPECT_EQ(from_offer(sa_payload({{1, 1, {{1, 20, 128}, {2, 5}, {4, 19}}}})), IKE2_SA_REPLY_REFUSED);
  EXPECT_EQ(from_offer(sa_payload({{1, 1, ike_gcm()}})), 0u);
  EXPECT_EQ(from_offer(sa_payload({{1, 1, {{1, 20, 256}, {2, 5}, {3, 0}, {4, 19}}}})), 0u);
  EXPECT_EQ(from_offer(sa_payload({{2, 1, ike_cbc()}})), 0u);
  // The reply to an IKE SA rekey names the IKE SA's algorithms; INTEG NONE beside its AEAD cipher is no other one.
  for (const uint16_t prf : {uint16_t{5}, uint16_t{6}}) {
    SaRun rekey(SA_PROTO_IKE, true);
    uint8_t spi[8] = {};
    // Giving the SPI makes this a rekey, and the proposal in the reply then carries an SPI of
    // eight bytes.
    rekey.ctx.ikeSpi = spi;
    // The values that the reply is compared with. No integrity algorithm is entered beside the
    // AEAD cipher, although the reply names NONE for it.
    rekey.ctx.currentAlgs[2] = kAesGcm16 | 0x20;
    rekey.ctx.currentAlgs[4] = kSha256Prf;
    rekey.ctx.currentAlgs[5] = kEcp256;
    // PRF 5 is the one in use and is accepted. PRF 6 is refused even though the default rater
    // accepts it, so the comparison with the current algorithms is made apart from the rating.
    EXPECT_EQ(rekey(sa_payload({{1, 1, {{1, 20, 256}, {2, prf}, {3, 0}, {4, 19}}, Bytes(8, 0x77)}})),
              prf == 5 ? 0u : IKE2_SA_REPLY_REFUSED);
  }
  SaRun accepted(SA_PROTO_IKE, true);
  // No offer is set in this context, so the reply is judged by the rater alone.
  EXPECT_EQ(accepted(sa_payload({{1, 1, ike_gcm()}})), 0u);
  EXPECT_EQ(accepted.choice.block[0].values[SLOT_ENCRYPTION], kAesGcm16 | 0x20);
  EXPECT_EQ(accepted.choice.block[0].values[SLOT_PRF], kSha256Prf);
  EXPECT_EQ(accepted.choice.block[0].values[SLOT_KE], kEcp256);
}

// --- Selection ---

TEST(Ike2SaSelection, OdometerTieBreaksAndProtocolSetRatings) {
  // Encryption A (AES-CBC-128), B (AES-CBC-256) and KE X (ECP-256), Y (MODP-2048): the policy accepts only (B, X)
  // and (A, Y); the Encryption candidate advances first, so (B, X) is found first.
  SaRun odometer;
  // The policy is built so that neither the first cipher with the first group nor a choice made
  // slot by slot would do. It shows which slot moves first.
  odometer.rate = [](const IkeSaParams& p) {
    const uint32_t e = p.values[SLOT_ENCRYPTION], k = p.values[SLOT_KE];
    return (e == (kAesCbc | 0x20) && k == kEcp256) || (e == (kAesCbc | 0x10) && k == kModp2048) ? 0u : 255u;
  };
  EXPECT_EQ(odometer(sa_payload({{1, 1, {{1, 12, 128}, {1, 12, 256}, {2, 5}, {3, 12}, {4, 19}, {4, 14}}}})), 0u);
  EXPECT_EQ(odometer.choice.block[0].values[SLOT_ENCRYPTION], kAesCbc | 0x20);
  EXPECT_EQ(odometer.choice.block[0].values[SLOT_KE], kEcp256);
  // The first candidate is AES-CBC-128 with ECP-256, rated 255. The second is AES-CBC-256 with
  // ECP-256, rated 0, and there the search ends before MODP-2048 is tried.
  ASSERT_EQ(odometer.rated.size(), 2u);
  EXPECT_EQ(odometer.rated[0].values[SLOT_ENCRYPTION], kAesCbc | 0x10);

  // Two proposals rated 0: the first is chosen and the second never rated.
  SaRun ties;
  EXPECT_EQ(ties(sa_payload({{1, 1, ike_gcm()}, {2, 1, ike_cbc()}})), 0u);
  EXPECT_EQ(ties.choice.proposalNumber, 1);
  // A rating of 0 cannot be beaten, so the search stops at once.
  EXPECT_EQ(ties.rated.size(), 1u);

  // Child SA groups rated by protocol set: AH+ESP 3, ESP 1; the later ESP group wins.
  SaRun child(SA_PROTO_AH | SA_PROTO_ESP);
  child.ctx.features = 1;
  // A lower rating is better here too. The value 3 as a protocol set means AH and ESP together.
  child.ctx.rateProtocolSet = [](uint32_t protocols) { return protocols == 3 ? 3u : 1u; };
  EXPECT_EQ(child(sa_payload({{1, 2, {{3, 12}, {5, 0}}},
                              {1, 3, {{1, 12, 128}, {3, 12}, {5, 0}}, {0xAA, 0xBB, 0xCC, 0xDD}},
                              {2, 3, {{1, 20, 256}, {5, 1}}, {0x01, 0x02, 0x03, 0x04}}})),
            0u);
  // Group 1 is rated 3 and group 2 is rated 1, so the later group replaces the earlier choice.
  // Unlike a rating of 0, a 3 does not end the search.
  EXPECT_EQ(child.choice.proposalNumber, 2);
  EXPECT_EQ(child.choice.chosen, SA_PROTO_ESP);
  // ESN values are stored one above their wire id, so id 0 is held as 1 and id 1 as 2.
  EXPECT_EQ(child.choice.block[1].values[SLOT_ESN], 2u);
  // The peer's SPI of the winning ESP block is stored, read high byte first, and not the AABBCCDD
  // of the group that lost. Entry 0 belongs to AH and entry 1 to ESP.
  EXPECT_EQ(child.ctx.childSpi[1], 0x01020304u);
  // Without a KE payload the child's KE and AKE values are NONE.
  EXPECT_EQ(child.choice.block[1].values[SLOT_KE], 1u);

  // KE X with AKE1 X is never rated.
  Msg msg;
  msg.m.conditionA |= 0x80;
  SaRun twice;
  twice.ctx.message = &msg.m;
  // The first AKE1 candidate is group 19, the same as the KE method, so the responder goes on to
  // group 31.
  EXPECT_EQ(twice(sa_payload({{1, 1, {{1, 20, 256}, {2, 5}, {4, 19}, {6, 19}, {6, 31}}}})), 0u);
  for (const IkeSaParams& p : twice.rated) EXPECT_NE(p.values[SLOT_AKE1], p.values[SLOT_KE]);
  EXPECT_EQ(twice.choice.block[0].values[SLOT_AKE1], kX25519);

  // A refused slot excludes its candidate: bit 8 + 5 (KE) moves the search to the next KE.
  SaRun bits;
  // 0x2000 is bit 13, which names slot 5, the KE slot. The low byte holds 7 and not 255, so the
  // slot bit is enough to drop the candidate.
  bits.rate = [](const IkeSaParams& p) { return p.values[SLOT_KE] == kEcp256 ? 0x2000u | 7u : 0u; };
  EXPECT_EQ(bits(sa_payload({{1, 1, {{1, 20, 256}, {1, 20, 128}, {2, 5}, {4, 19}, {4, 20}}}})), 0u);
  EXPECT_EQ(bits.choice.block[0].values[SLOT_KE], kEcp384);
  // The order is 256 bits with ECP-256, then 256 bits with ECP-384. Without the exclusion the
  // 128-bit cipher would have been tried with ECP-256 in between, which makes three.
  EXPECT_EQ(bits.rated.size(), 2u);

  // Nothing acceptable: message 97 per block and message 99 with the offer.
  SaRun none;
  none.rate = [](const IkeSaParams&) { return 255u; };
  EXPECT_EQ(none(sa_payload({{1, 1, ike_gcm()}})), IKE2_SA_NO_PROPOSAL);
  EXPECT_EQ(none.texts(IKE2_MSG_REJECTED_BY_POLICY),
            std::vector<std::string>{"IKE\tWhile parsing SA Payload: Proposal 1 (IKE) rejected by Local Policy"});
  ASSERT_EQ(none.texts(IKE2_MSG_NO_PROPOSAL_CHOSEN).size(), 1u);
  EXPECT_NE(none.texts(IKE2_MSG_NO_PROPOSAL_CHOSEN)[0].find("IKE\tNo Proposal chosen from the following:"),
            std::string::npos);

  // A failing rating is an internal error LP 199.
  SaRun failing;
  failing.rate = [](const IkeSaParams&) { return 0x80000000u; };
  // The status is 0 although nothing was agreed. A caller has to look at internalCode as well
  // before it uses the choice.
  EXPECT_EQ(failing(sa_payload({{1, 1, ike_gcm()}})), 0u);
  EXPECT_EQ(failing.ctx.internalCode, 199u);
}

TEST(Ike2SaSelection, TheSearchIsBoundedAndPassesOverRepeatsAndExcludedCandidates) {
  // Repeated identical transforms are one candidate: a proposal of 255 of them is rated once.
  std::vector<T> repeated;
  // 85 rounds of three make 255 transforms, the most that the one-byte count can announce.
  for (int n = 0; n < 85; ++n) repeated.insert(repeated.end(), {T{1, 20, 256}, T{2, 6}, T{4, 19}});
  SaRun repeats;
  repeats.rate = [](const IkeSaParams&) { return 255u; };
  EXPECT_EQ(repeats(sa_payload({{1, 1, repeated}})), IKE2_SA_NO_PROPOSAL);
  EXPECT_EQ(repeats.rated.size(), 1u);

  // A refused ESN excludes its candidate: the search goes to the next ESN at once instead of forming every
  // combination of the kinds before it (3 ciphers, 7 integrity algorithms, KE and seven AKEs of 17 groups each).
  const uint16_t groups[17] = {1, 2, 5, 14, 15, 16, 17, 18, 19, 20, 21, 25, 26, 31, 32, 33, 34};
  std::vector<T> many = {{1, 12, 128}, {1, 12, 192}, {1, 12, 256}, {3, 1},  {3, 2},
                         {3, 6},       {3, 7},       {3, 12},      {3, 13}, {3, 14}};
  // Kind 0 is the KE slot, type 4, and kinds 1 to 7 are the additional exchanges, types 6 to 12.
  // Each list starts one group later than the one before, so the first combination already has
  // eight different groups and can be rated at once.
  for (uint8_t kind = 0; kind < 8; ++kind)
    for (int g = 0; g < 17; ++g)
      many.push_back(T{static_cast<uint8_t>(kind == 0 ? 4 : 5 + kind), groups[(g + kind) % 17]});
  many.insert(many.end(), {T{5, 0}, T{5, 1}});
  SaRun esn(SA_PROTO_ESP);
  // This keeps the KE and AKE transforms of a child proposal in the search. Without it they would
  // be NONE, and there would be little to skip.
  esn.ctx.hasKeState = true;
  esn.rate = [](const IkeSaParams&) { return 255u | 1u << (8 + SLOT_ESN); };
  // Trying the kinds before ESN in full would mean 3 x 7 x 17 to the power of 8, more than 10 to
  // the power of 11 combinations, before the second ESN value came up.
  EXPECT_EQ(esn(sa_payload({{1, 3, many}})), IKE2_SA_NO_PROPOSAL);
  // One rating for each ESN value. The cipher is the same in both, so the search moved the refused
  // slot and left the earlier ones at their first candidates.
  ASSERT_EQ(esn.rated.size(), 2u);
  EXPECT_EQ(esn.rated[1].values[SLOT_ESN], 2u);
  EXPECT_EQ(esn.rated[1].values[SLOT_ENCRYPTION], esn.rated[0].values[SLOT_ENCRYPTION]);

  // Distinct values the policy refuses without naming a slot: the combinations of one payload are bounded.
  std::vector<T> distinct;
  // Three ids with three key lengths give 9 ciphers. With 6 PRFs and 17 groups that makes 9 x 6 x
  // 17 = 918 combinations in one proposal.
  for (uint16_t icv : {18, 19, 20})
    for (int bits : {128, 192, 256}) distinct.push_back(T{1, icv, bits});
  for (uint16_t prf : {1, 2, 5, 6, 7, 9}) distinct.push_back(T{2, prf});
  for (uint16_t g : groups) distinct.push_back(T{4, g});
  std::vector<P> proposals;
  for (uint8_t n = 1; n <= 5; ++n) proposals.push_back(P{n, 1, distinct});  // 5 x 918 combinations
  SaRun bounded;
  bounded.rate = [](const IkeSaParams&) { return 255u; };
  EXPECT_EQ(bounded(sa_payload(proposals)), IKE2_SA_NO_PROPOSAL);
  // The bound counts over the whole payload. Four proposals use 4 x 918 = 3672, so the search ends
  // 424 combinations into the fifth, and the result is the same as for a search that found
  // nothing.
  EXPECT_EQ(bounded.rated.size(), 4096u);
}

TEST(Ike2SaSelection, IpcompIsChosenFromTheCandidatesByTheirRatings) {
  // Candidates (compression value, peer's CPI); the rater gives IPComp its own ratings by compression value.
  struct Case {
    const char* name;
    bool initiator;
    // The candidate index in the context before the run, where 0xFFFF means none. For an initiator
    // it is what was requested earlier; a responder has the field set by the run.
    uint16_t requested;
    std::vector<std::pair<uint32_t, uint32_t>> ratings;  // compression value -> rating
    uint16_t chosen;
    // An initiator's request is rated once under index -1. A responder's candidates are rated
    // under their own positions, and a rating of 0 ends the round, so index 1 is missing in that
    // case.
    std::vector<int32_t> indexes;  // rating indexes asked for IPComp
  } cases[] = {
      {"lowest wins", false, 0xFFFF, {{2, 5}, {3, 1}}, 1, {0, 1}},
      {"first on ties", false, 0xFFFF, {{2, 4}, {3, 4}}, 0, {0, 1}},
      {"zero stops", false, 0xFFFF, {{2, 0}, {3, 0}}, 0, {0}},
      {"none acceptable", false, 0xFFFF, {{2, 255}, {3, 0x80000000u}}, 0xFFFF, {0, 1}},
      {"initiator keeps its request", true, 1, {{2, 0}, {3, 255}}, 1, {-1}},
      {"initiator without a request", true, 0xFFFF, {{2, 0}, {3, 0}}, 0xFFFF, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SaRun run(SA_PROTO_ESP, c.initiator);
    // Entry values[0] is the compression value and values[1] the peer's CPI. The two entries
    // differ in both, so the copy checked at the end shows which one was taken.
    std::vector<Ike2SaContext::IpcompEntry> candidates(2);
    candidates[0].values[0] = 2;
    candidates[0].values[1] = 0x1111;
    candidates[1].values[0] = 3;
    candidates[1].values[1] = 0x2222;
    // The context only points to the list, so it has to outlive the run.
    run.ctx.ipcompCandidates = &candidates;
    run.ctx.ipcompChosen = c.requested;
    // The initiator's transform byte comes from its request; a responder's 0 becomes 1.
    run.ctx.ipcompTransform = c.initiator ? 2 : 0;
    std::vector<int32_t> indexes;
    std::vector<uint32_t> sets;
    // Records the protocol sets asked about, to show that IPComp is settled before the set is
    // rated.
    run.ctx.rateProtocolSet = [&](uint32_t protocols) {
      sets.push_back(protocols);
      return 1u;
    };
    // This replaces the callback of SaRun, so nothing is added to run.rated in this test. The ESP
    // transforms are rated 0, which leaves the outcome to the IPComp ratings.
    run.ctx.rateTransform = [&](int32_t index, uint32_t protocols, IkeSaParams& p, uint32_t*) -> uint32_t {
      if (p.protocol != SA_PROTO_IPCOMP) return 0;
      EXPECT_EQ(protocols, uint32_t{SA_PROTO_IPCOMP});
      EXPECT_EQ(p.values[0], c.initiator ? 2u : 1u);
      indexes.push_back(index);
      for (const auto& [value, rating] : c.ratings)
        if (p.values[SLOT_IPCOMP_VALUES] == value) return rating;
      return 255;
    };
    // ESP is agreed in every case, also where no compression is acceptable. IPComp is an addition
    // and its refusal does not cost the SA.
    ASSERT_EQ(run(sa_payload({{1, 3, {{1, 12, 128}, {3, 12}, {5, 0}}}})), 0u);
    // In the case where the initiator keeps its request, the rating was 255 and the request still
    // stands: the rating under index -1 does not withdraw it.
    EXPECT_EQ(run.ctx.ipcompChosen, c.chosen);
    EXPECT_EQ(indexes, c.indexes);
    const uint32_t bit = c.chosen != 0xFFFF ? uint32_t{SA_PROTO_IPCOMP} : 0u;
    EXPECT_EQ(run.choice.chosen, SA_PROTO_ESP | bit);
    // The set is rated once, and it holds the IPComp bit exactly when a candidate was chosen.
    EXPECT_EQ(sets, std::vector<uint32_t>{SA_PROTO_ESP | bit});
    if (c.chosen != 0xFFFF) {
      EXPECT_EQ(run.ctx.ipcompValues[0], candidates[c.chosen].values[0]);
      EXPECT_EQ(run.ctx.ipcompValues[1], candidates[c.chosen].values[1]);
    }
    if (!c.initiator) {
      EXPECT_EQ(run.ctx.ipcompTransform, 1u);
    }
  }

  // Without a choice the offer's text starts with the IPComp candidates.
  SaRun none(SA_PROTO_ESP);
  std::vector<Ike2SaContext::IpcompEntry> candidates(2);
  candidates[0].values[0] = 2;
  candidates[1].values[0] = 0x1F;
  none.ctx.ipcompCandidates = &candidates;
  none.rate = [](const IkeSaParams&) { return 255u; };
  EXPECT_EQ(none(sa_payload({{1, 3, {{1, 12, 128}, {3, 12}, {5, 0}}}})), IKE2_SA_NO_PROPOSAL);
  // The compression value is printed in hexadecimal, 0x1F as 1F, and a value without a name shows
  // the fallback given to ike_compression_name(). The brackets are part of the expected text.
  const std::string offer =
      "IPCOMP{2:Compression=" + std::string(ike_compression_name(2, "UNKNOWN")) + "}1F:Compression=UNKNOWN}";
  EXPECT_EQ(ike2_ipcomp_offer_text(candidates), offer);
  // The comparison that follows uses rfind with position 0, which tests whether the text starts
  // with the offer. What comes after the IPComp part is left open.
  ASSERT_EQ(none.texts(IKE2_MSG_NO_PROPOSAL_CHOSEN).size(), 1u);
  EXPECT_EQ(
      none.texts(IKE2_MSG_NO_PROPOSAL_CHOSEN)[0].rfind("IKE\tNo Proposal chosen from the following:\\\n\t" + offer, 0),
      0u)
      << none.texts(IKE2_MSG_NO_PROPOSAL_CHOSEN)[0];
  EXPECT_EQ(none.ctx.ipcompChosen, 0xFFFF);
}

TEST(Ike2SaSelection, BundledBlocksMustAgreeOnKeMethods) {
  SaRun run(SA_PROTO_AH | SA_PROTO_ESP);
  run.ctx.features = 1;
  // Both settings are needed to reach the check: features 1 allows AH and ESP to share a number,
  // and the KE state keeps their KE transforms from being treated as NONE.
  run.ctx.hasKeState = true;
  EXPECT_EQ(run(sa_payload({{1, 2, {{3, 12}, {4, 14}, {5, 0}}}, {1, 3, {{1, 12, 128}, {3, 12}, {4, 19}, {5, 0}}}})),
            IKE2_SA_NO_PROPOSAL);
  EXPECT_EQ(run.texts(IKE2_MSG_PROPOSAL_IGNORED).back(),
            ignored("Proposal 1 (ESP): Proposed Key Exchange Methods differ in bundled Proposals. Proposal"));
  SaRun same(SA_PROTO_AH | SA_PROTO_ESP);
  same.ctx.features = 1;
  same.ctx.hasKeState = true;
  EXPECT_EQ(same(sa_payload({{1, 2, {{3, 12}, {4, 14}, {5, 0}}}, {1, 3, {{1, 12, 128}, {3, 12}, {4, 14}, {5, 0}}}})),
            0u);
  // With the same group in both blocks the two protocols are chosen together, and each block holds
  // the KE method.
  EXPECT_EQ(same.choice.chosen, SA_PROTO_AH | SA_PROTO_ESP);
  EXPECT_EQ(same.choice.block[0].values[SLOT_KE], kModp2048);
  EXPECT_EQ(same.choice.block[1].values[SLOT_KE], kModp2048);
}

// --- Building ---

namespace {

// The proposals of a built payload as (number, protocol, [(type, id, key length or -1)]).
struct Seen {
  // The SPI is left out, so comparing two of these says nothing about it. The defaulted comparison
  // lets whole lists be checked with one EXPECT_EQ.
  uint8_t number;
  uint8_t protocol;
  std::vector<std::tuple<uint8_t, uint16_t, int>> transforms;
  bool operator==(const Seen&) const = default;
};
// Reads a built payload without using the code under test, so an error shared by writer and reader
// would still show. It trusts the lengths and expects the payload to start at the first byte.
std::vector<Seen> read_back(const Bytes& sa) {
  std::vector<Seen> out;
  size_t at = 4;
  while (at + 8 <= sa.size()) {
    Seen s{sa[at + 4], sa[at + 5], {}};
    const size_t size = size_t(sa[at + 2]) << 8 | sa[at + 3];
    size_t t = at + 8 + sa[at + 6];
    while (t + 8 <= at + size) {
      const size_t t_size = size_t(sa[t + 2]) << 8 | sa[t + 3];
      // A transform of 12 bytes has one four-byte attribute, which is taken for the Key Length
      // without looking at its type. Any other size gives -1.
      const int keylen = t_size == 12 ? int(sa[t + 10]) << 8 | sa[t + 11] : -1;
      s.transforms.emplace_back(sa[t + 4], uint16_t(sa[t + 6] << 8 | sa[t + 7]), keylen);
      t += t_size;
    }
    out.push_back(s);
    at += size;
  }
  return out;
}

}  // namespace

TEST(Ike2SaBuild, AeadAndPlainCiphersGoToSeparateProposalsAndKeyLengthsAreWritten) {
  IkeSaSingleProposal set(nullptr, 0);
  for (IkeAlgId e : {kAesGcm16 | 0x20, kAesCbc | 0x20}) set.add(SA_PROTO_IKE, SLOT_ENCRYPTION, e, false);
  set.add(SA_PROTO_IKE, SLOT_PRF, kSha384Prf, false);
  set.add(SA_PROTO_IKE, SLOT_INTEGRITY, kSha256Integ, false);
  set.add(SA_PROTO_IKE, SLOT_KE, kEcp384, false);
  set.add(SA_PROTO_IKE, SLOT_KE, kModp2048, false);
  // Closing with 0 ends the one proposal of this policy. It still becomes two on the wire, since
  // an AEAD cipher and a plain one cannot share a proposal with an integrity transform.
  set.closeProposal(SA_PROTO_IKE, 0);
  Ike2SaContext ctx;
  ctx.hasKeState = true;
  std::vector<std::pair<uint32_t, std::string>> log;
  ctx.log = [&](uint32_t id, const std::string& text) { log.emplace_back(id, text); };
  IkeSaChoice choice;
  Bytes out;
  // With a set, the builder writes an offer. Further down it is called with a null set and then
  // writes the answer held in the choice.
  ASSERT_TRUE(ike2_build_sa_payload(ctx, &set, choice, out)) << ctx.internalCode;
  // The proposals are numbered as they are written. The PRF and both groups are repeated in each,
  // while the integrity transform goes only to the plain cipher.
  const std::vector<Seen> expected = {
      {1, 1, {{1, 20, 256}, {2, 6, -1}, {4, 20, -1}, {4, 14, -1}}},
      {2, 1, {{1, 12, 256}, {2, 6, -1}, {3, 12, -1}, {4, 20, -1}, {4, 14, -1}}},
  };
  EXPECT_EQ(read_back(out), expected);
  // AES-CBC-256's Key Length attribute.
  const Bytes attr = {0x80, 0x0E, 0x01, 0x00};
  EXPECT_NE(std::search(out.begin(), out.end(), attr.begin(), attr.end()), out.end());
  // Our own payload passes our check and validation.
  Msg msg;
  EXPECT_TRUE(ike2_check_sa_payload(msg.m, out.data(), static_cast<uint32_t>(out.size())));
  SaRun run;
  // The payload is read back as a responder would read it. The choice found here is the input for
  // the answer built below.
  EXPECT_EQ(run(out), 0u);
  EXPECT_EQ(run.choice.block[0].values[SLOT_ENCRYPTION], kAesGcm16 | 0x20);

  // A responder writes the chosen proposal under its number.
  Ike2SaContext responder;
  responder.hasKeState = true;
  Bytes answer;
  ASSERT_TRUE(ike2_build_sa_payload(responder, nullptr, run.choice, answer));
  // The answer has one transform of each type. The group is 20, the first of the two offered, and
  // no integrity is written beside the AEAD cipher.
  EXPECT_EQ(read_back(answer), (std::vector<Seen>{{1, 1, {{1, 20, 256}, {2, 6, -1}, {4, 20, -1}}}}));
  run.choice.proposalNumber = 4;
  // The builder appends to the vector, so it has to be emptied first. Otherwise byte 8 would still
  // belong to the earlier answer.
  answer.clear();
  ASSERT_TRUE(ike2_build_sa_payload(responder, nullptr, run.choice, answer));
  // Byte 8 is the proposal number, at offset 4 of the first proposal behind the four-byte generic
  // header.
  EXPECT_EQ(answer[8], 4);
  // The initiator accepts that answer.
  SaRun initiator(SA_PROTO_IKE, true);
  // No offer was set for this run, so number 4 is not compared with anything that was sent.
  EXPECT_EQ(initiator(answer), 0u);
}

TEST(Ike2SaBuild, ChildBundlesPrivateCiphersAndDroppedProposals) {
  IkeSaSingleProposal set(nullptr, 0);
  set.add(SA_PROTO_AH, SLOT_INTEGRITY, kSha256Integ, false);
  set.add(SA_PROTO_AH, SLOT_ESN, 1, false);
  set.closeProposal(SA_PROTO_AH, 0);
  set.add(SA_PROTO_ESP, SLOT_ENCRYPTION, kAesCbc | 0x10, false);
  set.add(SA_PROTO_ESP, SLOT_INTEGRITY, kSha256Integ, false);
  // The order of adding is the order of preference and is kept on the wire: the stored values 2
  // and 1 go out as the ids 1 and 0.
  set.add(SA_PROTO_ESP, SLOT_ESN, 2, false);
  set.add(SA_PROTO_ESP, SLOT_ESN, 1, false);
  set.closeProposal(SA_PROTO_ESP, 0);
  // A second ESP proposal with only a private GOST cipher: skipped toward another peer, and dropped.
  set.add(SA_PROTO_ESP, SLOT_ENCRYPTION, 0x02004020, false);
  set.add(SA_PROTO_ESP, SLOT_INTEGRITY, kSha256Integ, false);
  set.add(SA_PROTO_ESP, SLOT_ESN, 1, false);
  set.closeProposal(SA_PROTO_ESP, 0);
  Ike2SaContext ctx;
  // The builder needs the SPIs before it can write child proposals. Entry 0 goes to AH and entry 1
  // to ESP.
  ctx.childSpi[0] = 0x0A0B0C0D;
  ctx.childSpi[1] = 0x01020304;
  std::vector<std::pair<uint32_t, std::string>> log;
  ctx.log = [&](uint32_t id, const std::string& text) { log.emplace_back(id, text); };
  IkeSaChoice choice;
  Bytes out;
  ASSERT_TRUE(ike2_build_sa_payload(ctx, &set, choice, out)) << ctx.internalCode;
  // The first AH and the first ESP proposal form a bundle and share number 1. The proposal that
  // lost its cipher leaves no trace in the payload.
  EXPECT_EQ(read_back(out), (std::vector<Seen>{{1, 2, {{3, 12, -1}, {5, 0, -1}}},
                                               {1, 3, {{1, 12, 128}, {3, 12, -1}, {5, 1, -1}, {5, 0, -1}}}}));
  std::vector<uint32_t> ids;
  for (const auto& [id, text] : log) ids.push_back(id);
  // First the cipher is skipped, then the proposal is found to lack a required transform. The
  // second entry is read by position below, so the order matters.
  EXPECT_EQ(ids, (std::vector<uint32_t>{IKE2_MSG_ALG_SKIPPED, IKE2_MSG_CANNOT_FORM}));
  EXPECT_EQ(log[1].second, "IKE\tCannot form Proposal #2 (ESP) - no mandatory Transform(s): Encryption");
  // Toward a peer of this system the private cipher is written.
  IkeSaSingleProposal again(nullptr, 0);
  // This set is left without a closing call, and its proposal is written all the same.
  again.add(SA_PROTO_ESP, SLOT_ENCRYPTION, 0x02004020, false);
  again.add(SA_PROTO_ESP, SLOT_INTEGRITY, kSha256Integ, false);
  again.add(SA_PROTO_ESP, SLOT_ESN, 1, false);
  // With features at 1 the same cipher is written under the private id 65535, without a Key
  // Length.
  ctx.features = 1;
  out.clear();
  ASSERT_TRUE(ike2_build_sa_payload(ctx, &again, choice, out));
  EXPECT_EQ(read_back(out), (std::vector<Seen>{{1, 3, {{1, 65535, -1}, {3, 12, -1}, {5, 0, -1}}}}));
  // IKE and child protocols in one set: LP 401.
  again.add(SA_PROTO_IKE, SLOT_ENCRYPTION, kAesCbc | 0x10, false);
  Ike2SaContext mixed;
  out.clear();
  // IKE proposals and child proposals belong to different exchanges, so a set that holds both is
  // refused as an internal error and not narrowed to one of them.
  EXPECT_FALSE(ike2_build_sa_payload(mixed, &again, choice, out));
  EXPECT_EQ(mixed.internalCode, 401u);
}

TEST(Ike2SaBuild, IpcompTransformValuesAndTheResponderCpi) {
  // Initiator: the IPComp group's transform values set the exchange's transform byte; 0 is LP 100, a second
  // different value LP 407.
  struct Case {
    const char* name;
    // The inner lists go into slot 0 of one IPComp proposal each, so a conflict can be tested
    // within a proposal and across two.
    std::vector<std::vector<uint32_t>> values;  // per IPComp proposal
    uint32_t code;
    uint8_t transform;
  } cases[] = {
      {"one value", {{2}}, 0, 2},           {"the same value twice", {{2}, {2}}, 0, 2},
      {"a zero value", {{2}, {0}}, 100, 2}, {"two values", {{2, 3}}, 407, 2},
      {"no IPComp proposal", {}, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    IkeSaSingleProposal set(nullptr, 0);
    set.add(SA_PROTO_ESP, SLOT_ENCRYPTION, kAesCbc | 0x10, false);
    set.add(SA_PROTO_ESP, SLOT_INTEGRITY, kSha256Integ, false);
    set.add(SA_PROTO_ESP, SLOT_ESN, 1, false);
    set.closeProposal(SA_PROTO_ESP, 0);
    for (const std::vector<uint32_t>& proposal : c.values) {
      // The values share one slot. Two different ones are both kept by the set, and the conflict
      // comes up when the payload is built.
      for (uint32_t v : proposal) set.add(SA_PROTO_IPCOMP, 0, v, false);
      set.add(SA_PROTO_IPCOMP, SLOT_IPCOMP_VALUES, 2, false);
      set.closeProposal(SA_PROTO_IPCOMP, 0);
    }
    std::vector<Ike2SaContext::IpcompEntry> candidates;
    Ike2SaContext ctx;
    ctx.ipcompCandidates = &candidates;
    IkeSaChoice choice;
    // The marker byte serves two checks: a successful build appends behind it, and a failed one
    // leaves the vector as it was.
    Bytes out = {0xEE};
    const bool built = ike2_build_sa_payload(ctx, &set, choice, out);
    EXPECT_EQ(built, c.code == 0);
    EXPECT_EQ(ctx.internalCode, c.code);
    // In the failing cases the byte holds 2, the first value met, because it is set before the
    // later value is found to be wrong. Callers must not read it as a result without looking at
    // the return value.
    EXPECT_EQ(ctx.ipcompTransform, c.transform);
    if (built) {
      // The marker is cut off before reading. IPComp does not show up as a proposal of its own,
      // only the ESP one is in the payload.
      EXPECT_EQ(read_back(Bytes(out.begin() + 1, out.end())),
                (std::vector<Seen>{{1, 3, {{1, 12, 128}, {3, 12, -1}, {5, 0, -1}}}}));
    } else {
      EXPECT_EQ(out, Bytes{0xEE});
    }
  }

  // Responder: the chosen entry's CPI comes from an existing inbound IPComp SA, else it is drawn.
  struct Cpi {
    const char* name;
    // The value 0 means that no inbound SA was found, and for the drawn CPI that none was free. In
    // that last case the payload is still built, with a CPI of 0.
    uint32_t existing;
    uint32_t drawn;
    uint32_t cpi;
    int draws;
  } cpis[] = {
      {"existing SA", 0x1234, 0x4321, 0x1234, 0},
      {"drawn", 0, 0x4321, 0x4321, 1},
      {"none found", 0, 0, 0, 1},
  };
  for (const Cpi& c : cpis) {
    SCOPED_TRACE(c.name);
    std::vector<Ike2SaContext::IpcompEntry> candidates(2);
    candidates[1].values[0] = 2;
    candidates[1].values[1] = 0x7777;
    Ike2SaContext ctx;
    ctx.ipcompCandidates = &candidates;
    // The second entry is chosen, so a builder that took the first one would hand over the wrong
    // CPI to the lookup.
    ctx.ipcompChosen = 1;
    ctx.childSpi[1] = 0x01020304;
    int draws = 0;
    ctx.findInboundCpi = [&](const Ike2SaContext::IpcompEntry& entry) {
      EXPECT_EQ(entry.values[1], 0x7777u);
      return c.existing;
    };
    ctx.drawCpi = [&] {
      ++draws;
      return c.drawn;
    };
    IkeSaChoice choice;
    choice.expected = SA_PROTO_ESP;
    // The IPComp bit in the chosen protocols is what makes the builder look for a CPI.
    choice.chosen = SA_PROTO_ESP | SA_PROTO_IPCOMP;
    choice.proposalNumber = 3;
    choice.block[1].protocol = SA_PROTO_ESP;
    choice.block[1].values[SLOT_ENCRYPTION] = kAesCbc | 0x10;
    choice.block[1].values[SLOT_INTEGRITY] = kSha256Integ;
    choice.block[1].values[SLOT_ESN] = 1;
    Bytes out;
    ASSERT_TRUE(ike2_build_sa_payload(ctx, nullptr, choice, out)) << ctx.internalCode;
    EXPECT_EQ(read_back(out), (std::vector<Seen>{{3, 3, {{1, 12, 128}, {3, 12, -1}, {5, 0, -1}}}}));
    EXPECT_EQ(ctx.ipcompCpi, c.cpi);
    // The CPI is stored both in the context and in the chosen entry, while the other entry keeps
    // its 0.
    EXPECT_EQ(candidates[1].cpi, c.cpi);
    EXPECT_EQ(candidates[0].cpi, 0u);
    // With an existing SA nothing may be drawn; in the other cases one draw is made, and a failed
    // draw is not repeated.
    EXPECT_EQ(draws, c.draws);
  }
}

// --- KE payloads ---

TEST(Ike2Ke, LargeValuesAreSplitAndGatheredBack) {
  // 70000 bytes do not fit in one payload, whose length field has 16 bits, so the value has to be
  // split.
  Bytes value(70000);
  for (size_t i = 0; i < value.size(); ++i) value[i] = static_cast<uint8_t>(i * 7 + 3);
  Bytes chain;
  ike2_write_ke_payloads(14, value.data(), static_cast<uint32_t>(value.size()), chain);
  // The extra 16 bytes are the two KE headers of 8 bytes each.
  ASSERT_EQ(chain.size(), 70000u + 16);
  EXPECT_EQ(chain[0], 34);  // the first part is followed by a KE payload
  EXPECT_EQ(size_t(chain[2]) << 8 | chain[3], 61440u + 8);
  // The second payload starts right after the first: 61440 bytes of value and a header of 8. What
  // is left for it is 70000 - 61440 = 8560.
  const size_t second = 61448;
  EXPECT_EQ(chain[second], 0);
  EXPECT_EQ(size_t(chain[second + 2]) << 8 | chain[second + 3], 8560u + 8);
  // The method is repeated in the second part. This is the low byte of its 16-bit field, and the
  // reader compares it across the parts.
  EXPECT_EQ(chain[second + 5], 14);

  Msg msg;
  Ike2KeState state;
  const uint32_t total = static_cast<uint32_t>(chain.size());
  // The first call gets the rest of the chain, not just its own payload. From it the total is
  // known at once, but the value stays null until the last part is in, so peerValue tells whether
  // gathering is complete.
  ASSERT_TRUE(ike2_process_ke_payload(msg.m, state, false, 0, chain.data(), total));
  EXPECT_EQ(state.peerTotal, 70000u);
  EXPECT_EQ(state.peerValue, nullptr);
  // The parts have to be given in chain order, each with the bytes that remain from there on.
  ASSERT_TRUE(ike2_process_ke_payload(msg.m, state, false, 0, chain.data() + second, total - second));
  ASSERT_NE(state.peerValue, nullptr);
  EXPECT_EQ(Bytes(state.peerValue, state.peerValue + state.peerTotal), value);
  EXPECT_EQ(state.method, kModp2048);
  // One more KE payload would write past the counted total.
  EXPECT_FALSE(ike2_process_ke_payload(msg.m, state, false, 0, chain.data() + second, total - second));
  EXPECT_EQ(msg.m.errorCode(), 174u);
}

TEST(Ike2Ke, MethodsAndIdsAreChecked) {
  struct Row {
    const char* name;
    Bytes chain;
    bool initiator;
    // The method in the state before the call: what an initiator proposed, or 0 for a responder,
    // which takes the method from the peer.
    IkeAlgId proposed;
    bool ok;
    uint32_t error;
    IkeAlgId method;
  };
  Bytes two;
  const Bytes a(32, 1), b(56, 2);
  ike2_write_ke_payloads(31, a.data(), 32, two);
  // The writer ends its chain with 0, so the first payload is linked to the second by hand. The
  // two then look like parts of one value whose ids disagree.
  two[0] = 34;
  ike2_write_ke_payloads(32, b.data(), 56, two);
  Bytes one;
  ike2_write_ke_payloads(14, b.data(), 56, one);
  Bytes zero;
  ike2_write_ke_payloads(0, b.data(), 56, zero);
  // The id is from the private range and is accepted with features at 0. It is stored as
  // 0xFF000000 with the id shifted up by 8: 65342 is 0xFF3E, which gives 0xFFFF3E00.
  Bytes gost;
  ike2_write_ke_payloads(65342, b.data(), 56, gost);
  const std::vector<Row> rows = {
      {"ids 31 then 32", two, false, 0, false, 174, 0},
      {"id 0", zero, false, 0, false, 174, 0},
      {"initiator proposed X25519, got MODP-2048", one, true, kX25519, false, 113, kX25519},
      {"initiator got what it proposed", one, true, kModp2048, true, 0, kModp2048},
      {"private id without the own vendor ID", gost, false, 0, true, 0, 0xFF000000u | 65342u << 8},
  };
  for (const Row& r : rows) {
    Msg msg;
    Ike2KeState state;
    // In the refused initiator row the state keeps X25519, so the peer's answer does not replace
    // what was proposed.
    state.method = r.proposed;
    EXPECT_EQ(
        ike2_process_ke_payload(msg.m, state, r.initiator, 0, r.chain.data(), static_cast<uint32_t>(r.chain.size())),
        r.ok)
        << r.name;
    EXPECT_EQ(msg.m.errorCode(), r.error) << r.name;
    EXPECT_EQ(state.method, r.method) << r.name;
  }
  Msg msg;
  EXPECT_EQ(msg.m.notification(), 0u);
  Ike2KeState mismatch;
  mismatch.method = kX25519;
  EXPECT_FALSE(ike2_process_ke_payload(msg.m, mismatch, true, 0, one.data(), static_cast<uint32_t>(one.size())));
  // The mismatch also sets a notification in the message, where a new message has 0.
  EXPECT_EQ(msg.m.notification(), 14u);
}

namespace {

// The bytes of a derived secret (the adapter's key blob has a 24-byte header).
Bytes secret_bytes(uint64_t key) {
  // The blob is asked for twice: first with a null buffer for its length, then for the bytes. On a
  // failure the result is empty, so two failures would compare as equal and a caller has to check
  // the size too.
  uint32_t length = 0;
  if (ike_zp_export_keyblob(key, nullptr, &length) != 0 || length < 24) return {};
  Bytes blob(length);
  if (ike_zp_export_keyblob(key, blob.data(), &length) != 0) return {};
  return Bytes(blob.begin() + 24, blob.end());
}

}  // namespace

TEST(Ike2Ke, BothSidesDeriveTheSameSecretThroughTheAdapter) {
  for (IkeAlgId method : {kX25519, kEcp256, kModp2048}) {
    SCOPED_TRACE(method);
    Ike2KeState initiator, responder;
    initiator.method = method;
    Bytes request;
    // The method must be set before an initiator builds its payload. The state keeps what is
    // needed to derive the secret once the answer is in.
    ASSERT_EQ(ike2_build_ke_payload(initiator, true, 0, request).code, 0u);
    Msg m1, m2;
    // Left at 0, the responder takes the method from the request, which the check below confirms.
    responder.method = 0;
    ASSERT_TRUE(ike2_process_ke_payload(m1.m, responder, false, 0, request.data(), uint32_t(request.size())));
    EXPECT_EQ(responder.method, method);
    Bytes answer;
    // On the responder's side this also derives the secret, because the peer's value is already
    // there. The request therefore has to be processed before the answer is built.
    const Ike2KeBuildResult built = ike2_build_ke_payload(responder, false, 0, answer);
    ASSERT_EQ(built.code, 0u) << built.detail;
    ASSERT_TRUE(ike2_process_ke_payload(m2.m, initiator, true, 0, answer.data(), uint32_t(answer.size())));
    // The initiator derives in a step of its own, after the answer has been processed.
    EXPECT_EQ(ike2_ke_derive(initiator), 0);
    EXPECT_NE(initiator.secret, 0u);
    EXPECT_NE(responder.secret, 0u);
    EXPECT_EQ(secret_bytes(initiator.secret), secret_bytes(responder.secret));
    // Guards the comparison above, which two empty results would pass.
    EXPECT_GE(secret_bytes(initiator.secret).size(), 32u);
  }
}

// --- ID and AUTH payloads ---

TEST(Ike2IdAuth, IdPayloadsAreWrittenAndRead) {
  // The kind is the daemon's own number for the type, with 0 for a refusal. In the refused rows
  // the detail is the type from the payload, for a wrong length as well as for an unsupported
  // type.
  struct Row {
    uint8_t type;
    size_t length;
    uint32_t kind, error, detail;
  };
  // The address types need their exact size, 4 and 16 bytes, while the others here take the length
  // as it comes; type 11 is accepted even without data.
  for (const Row& r : std::vector<Row>{{1, 4, 3, 0, 0},
                                       {1, 5, 0, 144, 1},
                                       {5, 16, 4, 0, 0},
                                       {5, 4, 0, 144, 5},
                                       {2, 11, 5, 0, 0},
                                       {3, 9, 6, 0, 0},
                                       {9, 30, 7, 0, 0},
                                       {10, 3, 8, 0, 0},
                                       {11, 0, 2, 0, 0},
                                       {4, 8, 0, 163, 4},
                                       {12, 8, 0, 163, 12},
                                       {0, 8, 0, 163, 0}}) {
    Bytes p = {0, 0, 0, 0, r.type, 0, 0, 0};
    // The vector is extended to the length under test, and the new bytes get a filler, as the data
    // itself is not judged here.
    p.resize(8 + r.length, 0x41);
    wire::store_be16(p.data() + 2, static_cast<uint16_t>(p.size()));
    Msg msg;
    EXPECT_EQ(ike2_parse_id_type(msg.m, p.data(), static_cast<uint32_t>(p.size())), r.kind) << int(r.type);
    EXPECT_EQ(msg.m.errorCode(), r.error) << int(r.type);
    EXPECT_EQ(msg.m.detail(), r.detail) << int(r.type);
  }
  uint8_t fqdn[] = "vpn.example";
  // Kind 5 is written as type 2, the reverse of the table above. The length 11 leaves out the
  // terminating zero of the array.
  IkeIdentity id{fqdn, 11, 5, {}, 0};
  Bytes out;
  Ike2BuildStatus status;
  ASSERT_TRUE(ike2_build_id_payload(id, out, status));
  EXPECT_EQ(out, (Bytes{0, 0, 0, 19, 2, 0, 0, 0, 'v', 'p', 'n', '.', 'e', 'x', 'a', 'm', 'p', 'l', 'e'}));
  // Kind 3 is an IPv4 address and needs 4 bytes, so 5 are refused and given as the detail. A bad
  // kind has a code of its own below.
  IkeIdentity wrong{fqdn, 5, 3, {}, 0};
  EXPECT_FALSE(ike2_build_id_payload(wrong, out, status));
  EXPECT_EQ(status.code, 602u);
  EXPECT_EQ(status.detail, 5u);
  IkeIdentity ppk{fqdn, 5, 10, {}, 0};
  EXPECT_FALSE(ike2_build_id_payload(ppk, out, status));
  EXPECT_EQ(status.code, 601u);
}

TEST(Ike2IdAuth, AuthMethodsAreWrittenAndChecked) {
  // Writing: the private GOST method only toward a peer of this system.
  Ike2AuthContext context;
  context.prfLength = 32;
  // The callback stands for the PRF and fills as many bytes as prfLength says. It must not write
  // more than that, because the length is what the builder makes room for.
  context.computeMic = [](const uint8_t*, uint32_t, const IkeIdentity*, uint32_t, uint8_t* out) {
    std::fill(out, out + 32, 0x5A);
    return 0;
  };
  Bytes signature(200, 0x33);
  Bytes out;
  size_t auth_at = 0;
  Ike2BuildStatus status;
  // A signature is delivered through ike2_auth_signature_ready(), which adds it to the same
  // vector. The callback therefore refers to out and status of the enclosing test. Here it is
  // called right inside sign.
  context.sign = [&](const uint8_t*, uint32_t, uint32_t, uint16_t) {
    return ike2_auth_signature_ready(out, auth_at, signature.data(), 200, status);
  };
  const uint8_t octets[4] = {1, 2, 3, 4};
  ike2_build_auth_payload(context, out, octets, 4, nullptr, IKE_AUTH_GOST2012_256_SIG, 1, status);
  EXPECT_EQ(status.category, 98u);
  EXPECT_EQ(status.code, 405u);
  // A refused method leaves the vector untouched, with no half-written payload in it.
  EXPECT_TRUE(out.empty());
  context.features = 1;
  // The status still holds the failure from the call above, and failed() should speak about the
  // next call alone.
  status = {};
  ike2_build_auth_payload(context, out, octets, 4, nullptr, IKE_AUTH_GOST2012_256_SIG, 1, status);
  EXPECT_FALSE(status.failed());
  // Eight bytes of header and 200 of signature. Byte 4 holds the method number 232.
  ASSERT_EQ(out.size(), 208u);
  EXPECT_EQ(out[4], 232);
  EXPECT_EQ(size_t(out[2]) << 8 | out[3], 208u);
  // The shared-key code: method 2 with the PRF's length; a resumed SA writes it for a signature method too.
  for (bool resumed : {false, true}) {
    out.clear();
    context.resumed = resumed;
    ike2_build_auth_payload(context, out, octets, 4, nullptr, resumed ? IKE_AUTH_RSA_SIG : IKE_AUTH_PSK, 1, status);
    // 8 bytes of header and 32 of PRF output. No signature is involved, even where the resumed SA
    // was given an RSA method.
    ASSERT_EQ(out.size(), 40u);
    EXPECT_EQ(out[4], 2);
  }
  context.resumed = false;
  out.clear();
  // A word that names no known method has code 404, while a known one that may not be written here
  // has 405, as the next block shows.
  ike2_build_auth_payload(context, out, octets, 4, nullptr, 0x05000000, 1, status);
  EXPECT_EQ(status.code, 404u);
  // The methods only taken on receipt are not written by this codec.
  status = {};
  out.clear();
  ike2_build_auth_payload(context, out, octets, 4, nullptr, IKE_AUTH_ECDSA_SIG, 1, status);
  EXPECT_EQ(status.code, 405u);
  EXPECT_EQ(ike2_auth_word_of_method(14, true), 0u);

  // Reading.
  struct Row {
    const char* name;
    uint8_t method;
    size_t data;
    uint32_t features;
    bool resumed;
    // This goes in as the method expected, with 0 for no demand, and comes back as the method
    // taken.
    uint32_t expected;
    bool ok;
    uint32_t error;
    uint32_t word;  // taken on success
  };
  // The RSA row expects the method word with 0x12 in its low bits and still matches, so those bits
  // are not part of the comparison. A shared key needs exactly the 32 bytes of the PRF. After a
  // resumption it is accepted in place of the signature that was expected.
  for (const Row& r : std::vector<Row>{
           {"RSA", 1, 256, 0, false, IKE_AUTH_RSA_SIG | 0x12, true, 0, IKE_AUTH_RSA_SIG},
           {"PSK", 2, 32, 0, false, 0, true, 0, IKE_AUTH_PSK},
           {"PSK one short", 2, 31, 0, false, 0, false, 144, 0},
           // Signatures that IKE_AUTH verifies with its own AUTH data: ECDSA and the RFC 7427 form.
           {"ECDSA P-384", 10, 96, 0, false, 0, true, 0, IKE_AUTH_ECDSA_SIG},
           {"digital signature", 14, 64, 0, false, 0, true, 0, IKE_AUTH_DIGITAL_SIG},
           {"method 12", 12, 64, 0, false, 0, false, 175, 0},
           {"method 13", 13, 64, 0, false, 0, false, 175, 0},
           {"method 200", 200, 64, 1, false, 0, false, 175, 0},
           {"method 232 without the own vendor ID", 232, 64, 0, false, 0, false, 175, 0},
           {"method 232 with it", 232, 64, 1, false, 0, true, 0, IKE_AUTH_GOST2012_256_SIG},
           {"not the expected method", 3, 64, 0, false, IKE_AUTH_RSA_SIG, false, 175, 0},
           {"PSK where a signature was expected, resumed", 2, 32, 0, true, IKE_AUTH_RSA_SIG, true, 0, IKE_AUTH_PSK},
           {"PSK where a signature was expected", 2, 32, 0, false, IKE_AUTH_RSA_SIG, false, 175, 0},
       }) {
    Bytes p = {0, 0, 0, 0, r.method, 0, 0, 0};
    p.resize(8 + r.data, 0x77);
    wire::store_be16(p.data() + 2, static_cast<uint16_t>(p.size()));
    Msg msg(false, r.features);
    // A copy is passed because the call overwrites it with the result, and the row itself is
    // constant.
    uint32_t expected = r.expected;
    const uint8_t* data = nullptr;
    uint16_t length = 0;
    EXPECT_EQ(ike2_parse_auth_payload(msg.m, p.data(), static_cast<uint32_t>(p.size()), 32, r.resumed, expected, data,
                                      length),
              r.ok)
        << r.name;
    EXPECT_EQ(msg.m.errorCode(), r.error) << r.name;
    if (r.ok) {
      EXPECT_EQ(expected, r.word) << r.name;
      EXPECT_EQ(length, r.data) << r.name;
      // The data is a pointer into the payload, behind its 8-byte header, and not a copy. It is
      // valid as long as the payload's bytes are.
      EXPECT_EQ(data, p.data() + 8) << r.name;
    }
  }
}

// --- Random payloads ---

TEST(Ike2Random, MutatedPayloadsNeverReadOutsideAndCheckedOnesProcess) {
  // The fixed seed makes the generator deliver the same numbers in each run.
  std::mt19937 rng(44);
  // The seeds are valid or nearly so, which lets a small change reach the deeper checks. Random
  // bytes alone would mostly be turned away at the first field.
  const std::vector<Bytes> seeds = {
      sa_payload({{1, 1, ike_gcm()}, {2, 1, ike_cbc()}}),
      sa_payload({{1, 2, {{3, 12}, {5, 0}}}, {1, 3, {{1, 12, 128}, {3, 12}, {5, 0}}}, {2, 3, {{1, 20, 256}, {5, 1}}}}),
      sa_payload({{1, 1, {{1, 20, 256}, {1, 12, 2048}, {2, 5}, {4, 19}, {6, 31}, {6, 19}, {3, 0}}}}),
  };
  const size_t n = vt_test::cases(20000, 200);
  for (size_t i = 0; i < n; ++i) {
    Bytes p = seeds[rng() % seeds.size()];
    const int edits = 1 + static_cast<int>(rng() % 4);
    for (int e = 0; e < edits; ++e) {
      switch (rng() % 4) {
        case 0:
          p[rng() % p.size()] = static_cast<uint8_t>(rng());
          break;
        case 1:
          // The new size lies between 4 and the old size plus 3, so a payload may also grow by a
          // few zero bytes. Keeping at least four bytes means that the remainders by p.size()
          // never divide by zero.
          p.resize(4 + rng() % p.size());
          break;
        case 2:
          p.insert(p.begin() + static_cast<long>(rng() % p.size()), static_cast<uint8_t>(rng()));
          break;
        default:
          // Flipping one bit keeps a field close to its old value, which finds limits that a
          // wholly random byte would rarely hit.
          p[rng() % p.size()] ^= static_cast<uint8_t>(1u << (rng() % 8));
      }
    }
    // An exact-size heap copy, so that a read past the end is caught.
    std::unique_ptr<uint8_t[]> copy(new uint8_t[p.size()]);
    std::copy(p.begin(), p.end(), copy.get());
    const uint32_t size = static_cast<uint32_t>(p.size());
    Msg msg(rng() % 2 == 0, rng() % 2);
    // Half of the messages allow the additional key exchanges, so both ways through the AKE
    // handling are reached.
    msg.m.conditionA |= rng() % 2 ? 0x80 : 0;
    (void)ike2_check_sa_payload(msg.m, copy.get(), size);  // any input: read safely is what counts
    // Processing runs whatever the check above returned, for both protocol sets and in both roles.
    // The outcome is not compared.
    for (uint16_t expected : {uint16_t{SA_PROTO_IKE}, uint16_t{SA_PROTO_AH | SA_PROTO_ESP}}) {
      for (bool initiator : {false, true}) {
        SaRun run(expected, initiator);
        run.ctx.features = msg.m.features;
        run.ctx.message = &msg.m;
        // One in three ratings is a refusal and the others are 0 to 3, so the search sometimes
        // stops, sometimes goes on and sometimes finds something better.
        run.rate = [&](const IkeSaParams&) { return static_cast<uint32_t>(rng() % 3 == 0 ? 255 : rng() % 4); };
        // Called directly and not through run(), because the exact-size copy has to be read here.
        // The operator takes a vector, whose storage may be larger than its contents.
        ike2_process_sa_payload(run.ctx, copy.get(), size, run.choice, run.error);
      }
    }
    Ike2KeState state;
    (void)ike2_process_ke_payload(msg.m, state, false, msg.m.features, copy.get(), size);  // any input
    ike2_parse_id_type(msg.m, copy.get(), size);
    uint32_t expected = 0;
    const uint8_t* data = nullptr;
    uint16_t length = 0;
    (void)ike2_parse_auth_payload(msg.m, copy.get(), size, 32, false, expected, data, length);  // any input
  }
}

// --- tshark decodes what we build ---

namespace {

bool have(const char* tool) {
  // The shell answers with exit code 0 when the tool is found, and its output is thrown away.
  return std::system((std::string("command -v ") + tool + " >/dev/null 2>&1").c_str()) == 0;
}

// Returns what the command printed, or nothing if it could not be started. The exit code is
// dropped, so a failing tool shows up as text that the test looks for and does not find.
std::string run_text(const std::string& command) {
  std::string out;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return out;
  char buffer[4096];
  for (size_t n; (n = fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, n);
  pclose(pipe);
  return out;
}

// An IKE message of the given exchange type over a chain of (type, payload) whose next-payload bytes are linked.
Bytes ike_message(uint8_t exchange, std::vector<std::pair<uint8_t, Bytes>> chain) {
  // The chain is taken by value because its first bytes are rewritten. For SA, KE and nonce the
  // header names 33, and the payloads then name 34, 40 and 0.
  Bytes m(28, 0);
  for (int i = 0; i < 8; ++i) m[i] = static_cast<uint8_t>(0x11 * (i + 1));
  // In IKE_SA_INIT (34) the first message has no responder SPI yet. Later exchanges need one, and
  // their message ID is 1.
  if (exchange != 34) m[8] = 0x42;
  m[16] = chain.empty() ? 0 : chain[0].first;
  m[17] = 0x20;
  m[18] = exchange;
  m[19] = 0x08;
  if (exchange != 34) m[23] = 1;
  for (size_t i = 0; i < chain.size(); ++i) {
    Bytes& p = chain[i].second;
    p[0] = i + 1 < chain.size() ? chain[i + 1].first : 0;
    m.insert(m.end(), p.begin(), p.end());
  }
  const uint32_t size = static_cast<uint32_t>(m.size());
  // The total length goes into bytes 24 to 27, high byte first, once the whole chain has been
  // added.
  for (int i = 0; i < 4; ++i) m[24 + i] = static_cast<uint8_t>(size >> (24 - 8 * i));
  return m;
}

// A pcap file of UDP datagrams to port 500.
void write_pcap(const std::string& path, const std::vector<Bytes>& datagrams) {
  std::ofstream f(path, std::ios::binary);
  // The numbers are written in the byte order of the machine. Readers take the order from the
  // magic number, which is written in the same way.
  auto le32 = [&](uint32_t v) { f.write(reinterpret_cast<const char*>(&v), 4); };
  auto le16 = [&](uint16_t v) { f.write(reinterpret_cast<const char*>(&v), 2); };
  le32(0xA1B2C3D4);
  le16(2);
  le16(4);
  le32(0);
  le32(0);
  // The capture limit is above the largest IP packet, so no record counts as cut.
  le32(65535 + 64);
  le32(101);  // raw IPv4
  uint32_t second = 1;
  for (const Bytes& d : datagrams) {
    // An IPv4 header without options. Its length and checksum are zero for now, and the checksum
    // has to be zero while the sum is formed.
    Bytes ip = {0x45, 0, 0, 0, 0, 1, 0, 0, 64, 17, 0, 0, 192, 168, 0, 1, 192, 168, 0, 2};
    const uint32_t total = static_cast<uint32_t>(20 + 8 + d.size());
    ip[2] = static_cast<uint8_t>(total >> 8);
    ip[3] = static_cast<uint8_t>(total);
    uint32_t sum = 0;
    // The header is added up as 16-bit words, and the carries are folded back before the
    // complement is stored.
    for (size_t i = 0; i < 20; i += 2) sum += uint32_t(ip[i]) << 8 | ip[i + 1];
    while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
    ip[10] = static_cast<uint8_t>(~sum >> 8);
    ip[11] = static_cast<uint8_t>(~sum);
    const uint32_t udp_length = static_cast<uint32_t>(8 + d.size());
    // Both ports are 0x01F4, which is 500. A UDP checksum of 0 is allowed over IPv4 and means that
    // none was computed.
    Bytes udp = {0x01, 0xF4, 0x01, 0xF4, static_cast<uint8_t>(udp_length >> 8), static_cast<uint8_t>(udp_length), 0, 0};
    le32(second++);
    le32(0);
    // The captured and the original length are equal, as the whole packet is stored.
    le32(total);
    le32(total);
    f.write(reinterpret_cast<const char*>(ip.data()), 20);
    f.write(reinterpret_cast<const char*>(udp.data()), 8);
    f.write(reinterpret_cast<const char*>(d.data()), static_cast<std::streamsize>(d.size()));
  }
}

}  // namespace

TEST(Ike2Tshark, BuiltPayloadsDecodeWithTheirTransformsIdsAndAuthMethod) {
  if (!have("tshark")) GTEST_SKIP() << "tshark is needed";
  // IKE_SA_INIT: the policy's set with an AEAD and a plain cipher, an X25519 KE payload and a nonce.
  IkeSaSingleProposal set(nullptr, 0);
  for (IkeAlgId e : {kAesGcm16 | 0x20, kAesCbc | 0x20}) set.add(SA_PROTO_IKE, SLOT_ENCRYPTION, e, false);
  set.add(SA_PROTO_IKE, SLOT_PRF, kSha384Prf, false);
  set.add(SA_PROTO_IKE, SLOT_INTEGRITY, kSha256Integ, false);
  set.add(SA_PROTO_IKE, SLOT_KE, kX25519, false);
  set.add(SA_PROTO_IKE, SLOT_KE, kModp2048, false);
  Ike2SaContext ctx;
  ctx.hasKeState = true;
  IkeSaChoice choice;
  Bytes sa;
  ASSERT_TRUE(ike2_build_sa_payload(ctx, &set, choice, sa));
  Ike2KeState ke;
  ke.method = kX25519;
  Bytes ke_payload;
  ASSERT_EQ(ike2_build_ke_payload(ke, true, 0, ke_payload).code, 0u);
  // A nonce payload of 4 bytes of header and 32 of nonce, which is why its length is given as 36.
  Bytes nonce = {0, 0, 0, 36};
  nonce.resize(36, 0x4E);
  const Bytes init = ike_message(34, {{33, sa}, {34, ke_payload}, {40, nonce}});
  // IKE_AUTH-shaped, in the clear: IDi, AUTH (shared key), an ESP SA for the child.
  uint8_t fqdn[] = "client.vt";
  IkeIdentity id{fqdn, 9, 5, {}, 0};
  Bytes idi;
  Ike2BuildStatus status;
  ASSERT_TRUE(ike2_build_id_payload(id, idi, status));
  Ike2AuthContext auth_context;
  // 48 bytes is the output length of the SHA-384 PRF offered above.
  auth_context.prfLength = 48;
  auth_context.computeMic = [](const uint8_t*, uint32_t, const IkeIdentity*, uint32_t, uint8_t* out) {
    std::fill(out, out + 48, 0xA5);
    return 0;
  };
  Bytes auth;
  const uint8_t octets[3] = {1, 2, 3};
  ike2_build_auth_payload(auth_context, auth, octets, 3, nullptr, IKE_AUTH_PSK, 1, status);
  ASSERT_FALSE(status.failed());
  IkeSaSingleProposal child(nullptr, 0);
  child.add(SA_PROTO_ESP, SLOT_ENCRYPTION, kAesCbc | 0x20, false);
  child.add(SA_PROTO_ESP, SLOT_INTEGRITY, kSha256Integ, false);
  child.add(SA_PROTO_ESP, SLOT_ESN, 2, false);
  Ike2SaContext child_ctx;
  // An SPI that is easy to find in the decoded text, where it is looked for as c0ffee01.
  child_ctx.childSpi[1] = 0xC0FFEE01;
  Bytes child_sa;
  ASSERT_TRUE(ike2_build_sa_payload(child_ctx, &child, choice, child_sa));
  const Bytes auth_message = ike_message(35, {{35, idi}, {39, auth}, {33, child_sa}});

  // The process id keeps runs at the same time from writing to one file.
  const std::string path = "/tmp/ike2_payloads_" + std::to_string(getpid()) + ".pcap";
  write_pcap(path, {init, auth_message});
  // Both options tie port 500 to the ISAKMP decoder whatever the local settings are. The error
  // output is joined in, so a complaint from tshark appears in the failure message.
  const std::string text = run_text("tshark -o isakmp.udp.port:500 -d udp.port==500,isakmp -r " + path + " -V 2>&1");
  // Removed before the checks, so that a failing one does not leave the file behind.
  std::filesystem::remove(path);
  EXPECT_EQ(text.find("Malformed"), std::string::npos) << text;
  for (const char* line :
       {"Proposal number: 1", "Proposal number: 2", "Transform ID (ENCR): AES-GCM with a 16 octet ICV (20)",
        "Transform ID (ENCR): ENCR_AES_CBC (12)", "Key Length: 256", "Transform ID (PRF): PRF_HMAC_SHA2_384 (6)",
        "Transform ID (INTEG): AUTH_HMAC_SHA2_256_128 (12)", "Transform ID (D-H): Curve25519 (31)",
        "Transform ID (D-H): 2048 bit MODP group (14)", "DH Group #: Curve25519 (31)",
        "Transform ID (ESN): Extended Sequence Numbers (1)", "ID type: FQDN (2)", "Identification Data:client.vt",
        "Authentication Method: Shared Key Message Integrity Code (2)", "SPI: c0ffee01"}) {
    // The text is a second opinion on the wire format, since tshark shares no code with the
    // readers used in the other tests.
    EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
  }
  // The AEAD proposal has no integrity transform: one INTEG line, in the plain proposal.
  size_t integ = 0;
  // Each search starts one character after the last hit, so the same occurrence is not counted
  // twice.
  for (size_t at = text.find("Transform ID (INTEG)"); at != std::string::npos;
       at = text.find("Transform ID (INTEG)", at + 1))
    ++integ;
  EXPECT_EQ(integ, 2u);  // one in proposal 2 of IKE_SA_INIT, one in the ESP proposal
}
