// The IKE_SA_INIT decisions: NAT detection against Python's hashlib, the TCP and port-switch choices, the
// SIGNATURE_HASH_ALGORITHMS list, PUZZLE data, the nonce order, repeated requests and the next exchange type.
#include <ikev2/ike2_exchange.h>
#include <ikev2/ike2_exchange_init_decisions.h>
#include <vt_test/depth.h>
#include <vt_test/python.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <unistd.h>

namespace {

using Bytes = std::vector<uint8_t>;

// Two lowercase digits per byte, high nibble first, the form Python's hexdigest() prints, so the
// two strings can be compared directly.
std::string hex(const uint8_t* p, size_t n) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    out += digits[p[i] >> 4];
    out += digits[p[i] & 15];
  }
  return out;
}

// A vector fits the lists of payload bodies below and, unlike the array, can be shortened to make
// a malformed hash.
Bytes as_bytes(const std::array<uint8_t, 20>& a) { return Bytes(a.begin(), a.end()); }

// NAT_DETECTION hashes computed by Python's hashlib from the same SPIs, addresses and ports.
TEST(Ike2SaInitDecisions, NatDetectionHashAgreesWithPython) {
  const std::string python = vt_test::python();
  if (python.empty()) GTEST_SKIP() << "python3 is missing";
  // The fixed seed gives the same random cases in each run, so a failing one can be reproduced.
  std::mt19937_64 rng(220);
  struct Case {
    uint64_t spi_i, spi_r;
    uint32_t address;
    uint16_t port;
  };
  // Boundary rows come first: all zero, a zero responder SPI as in a first request, and all ones,
  // where a truncated or sign-extended field would change the hash.
  std::vector<Case> cases = {{0, 0, 0, 0},
                             {0x0102030405060708ull, 0, 0x0A000001, 500},
                             {~0ull, ~0ull, 0xFFFFFFFF, 65535},
                             {0x1111111111111111ull, 0x2222222222222222ull, 0xC0A80001, 4500}};
  const int n = vt_test::cases(2000);
  // Elements of a braced list are evaluated left to right, so the order of the rng() calls is
  // fixed; the casts keep the low 32 and 16 bits.
  for (int i = 0; i < n; ++i)
    cases.push_back({rng(), rng(), static_cast<uint32_t>(rng()), static_cast<uint16_t>(rng())});
  char input_path[] = "/tmp/ike2_nat_inputXXXXXX";
  // mkstemp creates the file and writes its name over the X's, so the path must be a writable
  // array. The descriptor is not needed, as the stream reopens the file by name.
  const int fd = mkstemp(input_path);
  ASSERT_GE(fd, 0);
  close(fd);
  {
    // The enclosing block closes and flushes the stream before Python starts; without it the
    // script could read a truncated file.
    std::ofstream input(input_path);
    for (const Case& c : cases) input << c.spi_i << ' ' << c.spi_r << ' ' << c.address << ' ' << c.port << '\n';
  }
  // '>QQIH' packs big-endian without padding: 8 + 8 + 4 + 2 = 22 bytes to hash. The script uses
  // single quotes only, because the shell command wraps it in double quotes.
  const std::string script =
      "import hashlib,struct,sys\n"
      "for line in open(sys.argv[1]):\n"
      "    i,r,a,p=map(int,line.split())\n"
      "    print(hashlib.sha1(struct.pack('>QQIH',i,r,a,p)).hexdigest())\n";
  const std::string command = python + " -c \"" + script + "\" " + input_path;
  FILE* pipe = popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string output;
  char buffer[4096];
  // Read to the end before pclose: at 41 bytes a line the digests can outgrow the pipe's buffer,
  // and Python would block on writing.
  for (size_t got; (got = fread(buffer, 1, sizeof(buffer), pipe)) > 0;) output.append(buffer, got);
  // A nonzero status means the script failed. EXPECT rather than ASSERT lets the test go on to
  // remove the temporary file.
  EXPECT_EQ(pclose(pipe), 0);
  std::remove(input_path);
  std::istringstream lines(output);
  size_t checked = 0;
  for (const Case& c : cases) {
    std::string expected;
    // Digests are paired with cases by position, so a missing line must stop the test.
    ASSERT_TRUE(std::getline(lines, expected));
    const auto hash = ike2_nat_detection_hash(c.spi_i, c.spi_r, c.address, c.port);
    ASSERT_EQ(hex(hash.data(), hash.size()), expected) << c.spi_i << " " << c.address << ":" << c.port;
    ++checked;
  }
  EXPECT_EQ(checked, cases.size());
}

TEST(Ike2SaInitDecisions, NatDetectionAndPortSwitchTable) {
  const uint64_t si = 0x1122334455667788ull, sr = 0x99AABBCCDDEEFF00ull;
  const uint32_t peer = 0xC0A80002, local = 0x0A000001;
  const Bytes peer_hash = as_bytes(ike2_nat_detection_hash(si, sr, peer, 500));
  const Bytes local_hash = as_bytes(ike2_nat_detection_hash(si, sr, local, 500));
  // A well-formed hash of an unrelated address, matching neither end.
  const Bytes other = as_bytes(ike2_nat_detection_hash(si, sr, 0x01020304, 500));
  // 19 correct bytes: a comparison of the common prefix alone would wrongly accept it.
  Bytes short_hash = peer_hash;
  short_hash.pop_back();
  struct Case {
    std::vector<Bytes> sources;
    Bytes destination;
    bool peerNat, selfNat;
  };
  // The peer counts as behind a NAT when no source hash matches, which includes an empty list;
  // this side does when the destination hash differs or is empty.
  const Case cases[] = {
      {{peer_hash}, local_hash, false, false},
      {{other, peer_hash}, local_hash, false, false},  // any of several source hashes
      {{other}, local_hash, true, false},
      {{}, local_hash, true, false},
      {{peer_hash}, other, false, true},
      {{peer_hash}, {}, false, true},
      {{short_hash}, local_hash, true, false},
      {{other}, other, true, true},
  };
  for (const Case& c : cases) {
    const Ike2NatResult r = ike2_nat_detect(si, sr, peer, 500, local, 500, c.sources, c.destination);
    EXPECT_EQ(r.peerBehindNat, c.peerNat);
    EXPECT_EQ(r.selfBehindNat, c.selfNat);
    // The switch happens on UDP away from the NAT-T port only.
    EXPECT_EQ(ike2_switch_to_natt(false, 500, 4500, r), c.peerNat || c.selfNat);
    EXPECT_FALSE(ike2_switch_to_natt(true, 500, 4500, r));
    EXPECT_FALSE(ike2_switch_to_natt(false, 4500, 4500, r));
  }
  // The peer's port counts: the same address from another port is a NAT.
  EXPECT_TRUE(ike2_nat_detect(si, sr, peer, 4500, local, 500, {peer_hash}, local_hash).peerBehindNat);
}

TEST(Ike2SaInitDecisions, TcpChoiceTable) {
  struct Case {
    Ike2TcpChoice choice;
    bool initiator;
    bool responderAnnounced;
    bool responder;
  };
  // Rows 2 and 3 differ only in the last flag, which lets the unequal values 1 and 2 pass; a 0 in
  // either place is refused even with that flag. The last row shows that the announcement binds
  // the responder's decision alone.
  const Case cases[] = {
      {{true, true, 1, 1, false}, true, true, true},   {{true, true, 1, 2, false}, false, true, false},
      {{true, true, 1, 2, true}, true, true, true},    {{true, true, 1, 0, true}, false, true, false},
      {{true, true, 0, 1, true}, false, true, false},  {{false, true, 1, 1, true}, false, true, false},
      {{true, false, 1, 1, false}, false, true, true},  // the responder has no TCP port to look at
      {{true, true, 1, 1, false}, true, false, false},  // nothing announced: nothing kept
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ike2_initiator_continues_over_tcp(c.choice), c.initiator);
    EXPECT_EQ(ike2_responder_continues_over_tcp(c.responderAnnounced, c.choice), c.responder);
  }
}

TEST(Ike2SaInitDecisions, SignatureHashListTable) {
  struct Case {
    std::vector<uint32_t> digests;
    bool ownPeer;
    Bytes data;
  };
  // Each id takes two big-endian bytes, in the order of the digests. ownPeer adds private ids:
  // GOST94 becomes 0xFDE8 (65000) and is dropped otherwise, while a Streebog digest keeps its
  // standard id and gets a private one right after it, such as 0, 7, 0xFD, 0xEA.
  const Case cases[] = {
      {{}, false, {}},
      {{IKE2_DIGEST_SHA256, IKE2_DIGEST_SHA1}, false, {0, 2, 0, 1}},
      {{IKE2_DIGEST_SHA512, IKE2_DIGEST_SHA384, IKE2_DIGEST_SHA256}, true, {0, 4, 0, 3, 0, 2}},
      {{IKE2_DIGEST_GOST94}, false, {}},
      {{IKE2_DIGEST_GOST94}, true, {0xFD, 0xE8}},
      {{IKE2_DIGEST_STREEBOG256, IKE2_DIGEST_STREEBOG512}, false, {0, 6, 0, 7}},
      {{IKE2_DIGEST_STREEBOG512, IKE2_DIGEST_GOST94, IKE2_DIGEST_STREEBOG256},
       true,
       {0, 7, 0xFD, 0xEA, 0xFD, 0xE8, 0, 6, 0xFD, 0xE9}},
      {{0x80000, 0x30000, IKE2_DIGEST_SHA1}, false, {0, 1}},  // MD5 and SHA-224 have no id
  };
  for (const Case& c : cases) {
    // Starts nonzero to prove that success clears it.
    uint32_t error = 1;
    EXPECT_EQ(ike2_signature_hash_data(c.digests, c.ownPeer, error), c.data);
    EXPECT_EQ(error, 0u);
  }
  // A list beyond what a Notify payload holds fails the build.
  uint32_t error = 0;
  // 40000 ids of two bytes make 80000 bytes, more than a 16-bit payload length can express.
  EXPECT_TRUE(ike2_signature_hash_data(std::vector<uint32_t>(40000, IKE2_DIGEST_SHA256), false, error).empty());
  EXPECT_EQ(error, ike_xchg_status(IKE2_XCHG_BUILD_FAILED, 1));

  // A valid list is non-empty and of even length, since each id takes two bytes: 8 holds four ids,
  // 3 would cut one in half.
  for (auto [length, result] : std::vector<std::pair<uint32_t, uint32_t>>{{0, 144}, {1, 144}, {2, 0}, {3, 144}, {8, 0}})
    EXPECT_EQ(ike2_check_signature_hash_data(length), result) << length;
}

TEST(Ike2SaInitDecisions, PuzzleNonceRepeatAndNextTypeTables) {
  // PRF 5 in two big-endian bytes, then difficulty 20. The trailing 9 is there for the length 4
  // case: exactly three bytes are accepted.
  const uint8_t puzzle[] = {0, 5, 20, 9};
  for (uint32_t length : {0u, 2u, 4u}) {
    uint16_t prf = 0;
    uint8_t difficulty = 0;
    EXPECT_EQ(ike2_read_puzzle(puzzle, length, prf, difficulty), IKE2_MSG_INVALID_PAYLOAD_LENGTH) << length;
  }
  uint16_t prf = 0;
  uint8_t difficulty = 0;
  EXPECT_EQ(ike2_read_puzzle(puzzle, 3, prf, difficulty), 0u);
  EXPECT_EQ(prf, 5);
  EXPECT_EQ(difficulty, 20);

  // Ni then Nr on both sides.
  const Bytes ni = {1, 1, 1}, nr = {2, 2};
  // Each side starts with its own nonce. The initiator appends the peer's and the responder puts
  // it in front, so both hold the same bytes for key derivation; the different lengths and values
  // expose a wrong order.
  Bytes initiator = ni, responder = nr;
  ike2_store_peer_nonce(initiator, nr.data(), 2, false);
  ike2_store_peer_nonce(responder, ni.data(), 3, true);
  EXPECT_EQ(initiator, (Bytes{1, 1, 1, 2, 2}));
  EXPECT_EQ(responder, initiator);

  const Bytes stored = {0x20, 0x21, 0x22, 0x23};
  // The longer request begins with all the stored bytes, so the length has to be compared too.
  const Bytes same = stored, changed = {0x20, 0x21, 0x22, 0x24}, longer = {0x20, 0x21, 0x22, 0x23, 0};
  EXPECT_EQ(ike2_init_repeats_request(stored, same.data(), 4), 2u);
  EXPECT_EQ(ike2_init_repeats_request(stored, changed.data(), 4), 0u);
  EXPECT_EQ(ike2_init_repeats_request(stored, longer.data(), 5), 0u);
  // With nothing stored there is no repeat, even for an empty request whose zero bytes would
  // trivially match.
  EXPECT_EQ(ike2_init_repeats_request({}, same.data(), 0), 0u);

  struct Next {
    uint8_t type;
    bool intermediate, pending, accepted;
  };
  // IKE_AUTH may follow unless an additional key exchange is pending; IKE_INTERMEDIATE needs the
  // intermediate flag, pending or not. Other exchange types are refused.
  const Next next[] = {
      {IKE2_TYPE_AUTH, false, false, true},
      {IKE2_TYPE_INTERMEDIATE, false, false, false},
      {IKE2_TYPE_AUTH, true, false, true},
      {IKE2_TYPE_INTERMEDIATE, true, false, true},
      {IKE2_TYPE_AUTH, true, true, false},
      {IKE2_TYPE_INTERMEDIATE, true, true, true},
      {IKE2_TYPE_CREATE_CHILD_SA, false, false, false},
      {IKE2_TYPE_SA_INIT, true, false, false},
  };
  for (const Next& c : next)
    EXPECT_EQ(ike2_init_accepts_next(c.type, c.intermediate, c.pending), c.accepted)
        << int(c.type) << c.intermediate << c.pending;
}

}  // namespace
