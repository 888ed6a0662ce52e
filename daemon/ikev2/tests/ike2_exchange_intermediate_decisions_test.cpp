// IKE_INTERMEDIATE: IntAuth under the IKE SA's own prf against an independent Python computation of RFC 9242, and
// the order of the additional key exchanges before IKE_AUTH.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <unistd.h>
#include <vt_test/depth.h>
#include <vt_test/python.h>

#include "ike/crypto_adapter.h"
#include "ikev2/ike2_exchange.h"
#include "ikev2/ike2_vuzaro.h"
#include "ikev2/ike2_exchange_intermediate_decisions.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Two lowercase digits per byte, high nibble first (0xA5 gives a5), the form Python's bytes.hex()
// prints, so values can be compared as strings.
std::string hex(const Bytes& v) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (uint8_t b : v) {
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 15]);
  }
  return out;
}

Bytes random_bytes(std::mt19937& rng, size_t n) {
  Bytes v(n);
  for (auto& b : v) b = static_cast<uint8_t>(rng());
  return v;
}

// Returns what the command writes to standard output. The exit status is dropped and a failed
// popen gives an empty string, so callers notice a failed script by its missing lines.
std::string run(const std::string& command) {
  std::string out;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return out;
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof(buffer), pipe)) > 0) out.append(buffer, n);
  pclose(pipe);
  return out;
}

// A prf key handle over bytes, as SK_pi and SK_pr are held.
struct Key {
  // ASSERT_EQ returns from its function and cannot be used in a constructor, so a failed import is
  // recorded here and the test runs on.
  Key(uint32_t prf, const Bytes& bytes) {
    EXPECT_EQ(
        ike_zp_open_key_bytes(0, prf, IKE2_CTX_PRF, 0, bytes.data(), static_cast<uint32_t>(bytes.size()), &handle), 0);
  }
  ~Key() { ike_zp_close(&handle); }
  uint64_t handle = 0;
};

// Owns the bytes of one message. The head ends before the encrypted payload's own header, of which
// first and critical are the first two bytes; inner is the decrypted content.
struct Message {
  bool responder = false;
  Bytes head;
  uint8_t first = 0;
  uint8_t critical = 0;
  Bytes inner;
};

// An IKE_INTERMEDIATE message: header with random SPIs and a stale length, sometimes an unencrypted payload in
// front, and an SK payload or the first fragment of an SKF one.
Message random_message(std::mt19937& rng, bool responder, uint32_t message_id) {
  Message m;
  m.responder = responder;
  // Bytes 0 to 15 (the SPIs) and 24 to 27 (the length) stay random; the lines below set the rest.
  m.head = random_bytes(rng, 28);
  m.head[17] = 0x20;
  m.head[18] = IKE2_TYPE_INTERMEDIATE;
  m.head[19] = responder ? 0x20 : 0x08;
  // The message ID is big-endian: ID 2 becomes 0, 0, 0, 2 in bytes 20 to 23.
  for (int k = 0; k < 4; ++k) m.head[20 + k] = static_cast<uint8_t>(message_id >> (24 - 8 * k));
  const uint8_t protected_type = rng() % 4 == 0 ? 53 : 46;
  if (rng() % 3 == 0) {
    // The header names the front payload and that payload names the encrypted one, so the chain
    // must be followed to find where the head ends. The length counts the payload's own 4 bytes: a
    // 10-byte body gives 14.
    m.head[16] = 48;
    const Bytes body = random_bytes(rng, rng() % 40);
    const uint32_t length = static_cast<uint32_t>(4 + body.size());
    m.head.insert(m.head.end(), {protected_type, 0, static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length)});
    m.head.insert(m.head.end(), body.begin(), body.end());
  } else {
    m.head[16] = protected_type;
  }
  m.first = rng() % 2 ? 34 : 41;  // KE, or an error notification
  m.critical = static_cast<uint8_t>(rng() % 2 ? 0 : 0x80);
  // These 8 to 607 bytes form no valid payload chain, so IntAuth has to take the inner part as
  // opaque octets.
  m.inner = random_bytes(rng, 8 + rng() % 600);
  return m;
}

// The result points into m and copies nothing: m must outlive it, and resizing head or inner
// afterwards leaves it dangling.
Ike2IntAuthMessage view(const Message& m) {
  return {m.head.data(),  static_cast<uint32_t>(m.head.size()), m.first, m.critical,
          m.inner.data(), static_cast<uint32_t>(m.inner.size())};
}

// Collects all cases first, one JSON line each, then starts Python once and compares its output
// line by line with the stored results.
TEST(Ike2Intermediate, IntAuthMatchesIndependentComputation) {
  if (vt_test::python().empty()) GTEST_SKIP() << "no python3";
  struct Prf {
    uint32_t id;
    const char* python;
    size_t keyLength;
  };
  const Prf prfs[] = {{0x07005000, "sha256", 32}, {0x07005100, "sha384", 48}, {0x07005200, "sha512", 64}};
  // A fixed seed makes a failing case number reproducible.
  std::mt19937 rng(9242);
  std::string input;
  std::vector<std::string> expected;
  const size_t count = vt_test::cases(300, 10);
  for (size_t k = 0; k < count; ++k) {
    const Prf& prf = prfs[k % std::size(prfs)];
    Ike2Vuzaro sa;
    Ike2VuzaroAlgs algs;
    algs.encryption = 0x02002F20;
    algs.integrity = 0x67005000;
    algs.prf = prf.id;
    ASSERT_EQ(sa.openProviders(algs), 0);
    const Bytes ski = random_bytes(rng, prf.keyLength);
    const Bytes skr = random_bytes(rng, prf.keyLength);
    // Declared after sa, so the handles are closed before the SA goes, also when an ASSERT returns
    // early.
    const Key key_i(prf.id, ski), key_r(prf.id, skr);
    const Ike2IntAuthPrf prf_i = ike2_intauth_prf(sa, key_i.handle);
    const Ike2IntAuthPrf prf_r = ike2_intauth_prf(sa, key_r.handle);
    // One to three IKE_INTERMEDIATE exchanges (message IDs 1, 2, ...), then IKE_AUTH.
    const uint32_t exchanges = 1 + static_cast<uint32_t>(rng() % 3);
    // Carried through all exchanges of the case: each update chains onto the value before it,
    // separately for the two directions, so the messages must be fed in order.
    Ike2IntAuth values;
    std::ostringstream json;
    // IKE_AUTH takes the ID after the last exchange: three exchanges use 1 to 3 and auth_mid is 4.
    json << "{\"prf\":\"" << prf.python << "\",\"key_i\":\"" << hex(ski) << "\",\"key_r\":\"" << hex(skr)
         << "\",\"auth_mid\":" << exchanges + 1 << ",\"messages\":[";
    for (uint32_t x = 0; x < exchanges; ++x) {
      for (bool responder : {false, true}) {
        const Message m = random_message(rng, responder, x + 1);
        ASSERT_TRUE(
            ike2_intauth_update(responder ? values.responder : values.initiator, view(m), responder ? prf_r : prf_i));
        json << (x == 0 && !responder ? "" : ",") << "{\"dir\":\"" << (responder ? 'r' : 'i') << "\",\"head\":\""
             << hex(m.head) << "\",\"first\":" << int{m.first} << ",\"crit\":" << int{m.critical} << ",\"inner\":\""
             << hex(m.inner) << "\"}";
      }
    }
    json << "]}\n";
    input += json.str();
    // Three hex fields with single spaces between them, which must match the script's output line
    // exactly.
    expected.push_back(hex(values.initiator) + " " + hex(values.responder) + " " +
                       hex(ike2_intauth_for_auth(values, exchanges + 1)));
  }
  // mkstemp writes the final name into this array, so it cannot be a string literal. The script
  // reads the file as its standard input, because run() only reads from the child.
  char path[] = "/tmp/ike2-intauth-XXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, input.data(), input.size()), static_cast<ssize_t>(input.size()));
  close(fd);
  const std::string script = std::string(VT_SOURCE_DIR) + "/daemon/ikev2/tests/ike2_intauth_oracle.py";
  const std::string output = run(vt_test::python() + " " + script + " < " + path);
  // run() returns after pclose has waited for the child, so the file is no longer needed.
  unlink(path);
  std::istringstream lines(output);
  std::string line;
  size_t at = 0;
  for (; std::getline(lines, line); ++at) {
    // Stops surplus output lines from indexing past expected; the count check after the loop
    // catches missing ones, including no output at all.
    ASSERT_LT(at, expected.size());
    EXPECT_EQ(line, expected[at]) << "case " << at;
  }
  EXPECT_EQ(at, expected.size());
}

// An update either succeeds or leaves the running value as it was, whether the head is malformed
// or the prf fails.
TEST(Ike2Intermediate, MalformedMessagesLeaveIntAuthAlone) {
  std::mt19937 rng(43);
  Message good = random_message(rng, false, 1);
  // Drops the unencrypted payload random_message may have put in front; the next-payload byte must
  // then name SK directly again.
  good.head.resize(28);
  good.head[16] = 46;
  // Stands in for the prf. Its four-byte result can never equal the two-byte starting value, so a
  // replaced value always shows.
  auto counting = [](const Bytes& data, Bytes& out) {
    out.assign(data.begin(), data.begin() + 4);
    return true;
  };
  struct Case {
    const char* name;
    Bytes head;
    bool ok;
  };
  Bytes chained = good.head;
  chained[16] = 48;
  // Next payload 46, length 6: four header bytes and two of body, ending exactly at the head's
  // end, 28 + 6 = 34.
  chained.insert(chained.end(), {46, 0, 0, 6, 1, 2});
  Bytes overrun = chained;
  // Byte 31 is the low byte of that payload's length; with 7 it would end at 35, one past the
  // head.
  overrun[31] = 7;
  Bytes not_sk = good.head;
  // The header now announces a payload that is not SK, and the head ends before it.
  not_sk[16] = 34;
  const Case cases[] = {{"SK", good.head, true},
                        {"unencrypted payload first", chained, true},
                        {"short header", Bytes(27), false},
                        {"payload overruns the head", overrun, false},
                        {"no SK payload", not_sk, false}};
  for (const Case& c : cases) {
    Bytes running{9, 9};
    Ike2IntAuthMessage m = view(good);
    m.head = c.head.data();
    m.headLength = static_cast<uint32_t>(c.head.size());
    EXPECT_EQ(ike2_intauth_update(running, m, counting), c.ok) << c.name;
    // The value must change exactly when the message is accepted. The inner parentheses keep the
    // comma in the braces from splitting the macro's arguments.
    EXPECT_EQ(running == (Bytes{9, 9}), !c.ok) << c.name;
  }
  // A prf failure keeps the previous value.
  Bytes running{1};
  EXPECT_FALSE(ike2_intauth_update(running, view(good), [](const Bytes&, Bytes&) { return false; }));
  EXPECT_EQ(running, Bytes{1});
  // Without any IKE_INTERMEDIATE exchange there is nothing to add to IKE_AUTH, whatever its
  // message ID.
  EXPECT_TRUE(ike2_intauth_for_auth({}, 3).empty());
  // Random heads never read past what they declare.
  for (size_t k = 0; k < vt_test::cases(5000); ++k) {
    Bytes head = random_bytes(rng, 28 + rng() % 20);
    head[16] = static_cast<uint8_t>(rng() % 2 ? 46 : rng());
    Ike2IntAuthMessage m{head.data(), static_cast<uint32_t>(head.size()), 0, 0, nullptr, 0};
    const Bytes octets = ike2_intauth_octets(m);
    if (!octets.empty()) {
      // With no inner bytes, an accepted head yields itself plus the 4-byte header of the
      // encrypted payload: 28 bytes give 32.
      EXPECT_EQ(octets.size(), head.size() + 4);
    }
  }
}

TEST(Ike2Intermediate, AdditionalKeyExchangesBeforeIkeAuth) {
  Ike2AddKe addke;
  // ids is indexed by transform type, and 0 means that none was negotiated.
  addke.ids[6] = 35;  // ADDKE1
  addke.ids[8] = 36;  // ADDKE3, ADDKE2 none
  // Two IKE_INTERMEDIATE exchanges (types 6 and 8), then IKE_AUTH.
  EXPECT_EQ(ike2_next_addke(addke, 0), 6);
  // Type 7 has no id and is skipped. The second argument is the type just completed, 0 before the
  // first, and a result of 0 means that none is left.
  EXPECT_EQ(ike2_next_addke(addke, 6), 8);
  EXPECT_EQ(ike2_next_addke(addke, 8), 0);
  // current is the last key exchange completed. After 8 nothing is due, so both IKE_AUTH and a
  // further IKE_INTERMEDIATE are accepted.
  struct Case {
    uint8_t current;
    uint8_t type;
    bool accepted;
  };
  const Case cases[] = {
      {6, IKE2_TYPE_AUTH, false},         // ADDKE3 is still due
      {6, IKE2_TYPE_INTERMEDIATE, true},  //
      {8, IKE2_TYPE_AUTH, true},          //
      {8, IKE2_TYPE_INTERMEDIATE, true},  //
      {8, IKE2_TYPE_CREATE_CHILD_SA, false},
  };
  for (const Case& c : cases) EXPECT_EQ(ike2_intermediate_accepts(addke, c.current, c.type), c.accepted);
  Ike2AddKe none;
  EXPECT_EQ(ike2_next_addke(none, 0), 0);
  Ike2AddKe last;
  // Type 12 is the highest used here: the search must reach it and then end with 0.
  last.ids[12] = 1;
  EXPECT_EQ(ike2_next_addke(last, 0), 12);
  EXPECT_EQ(ike2_next_addke(last, 12), 0);
}

// ADDKE1 and ADDKE3 after IKE_SA_INIT: each IKE_INTERMEDIATE's secret rekeys the SA in both roles, and SK_d, SK_pi
// and SK_pr of every generation equal a Python computation of RFC 9370 (SKEYSEED(n) = prf(SK_d(n-1), SK(n) | Ni |
// Nr), the SK_* stream as after IKE_SA_INIT).
TEST(Ike2Intermediate, KeysFollowEachAdditionalKeyExchange) {
  if (vt_test::python().empty()) GTEST_SKIP() << "no python3";
  std::mt19937 rng(9370);
  const uint32_t prf = 0x07005000;  // HMAC-SHA-256
  // The nonces differ in length, so swapping them or splitting them at the wrong place changes the
  // keys.
  const Bytes ni = random_bytes(rng, 32), nr = random_bytes(rng, 24), gir = random_bytes(rng, 48);
  const Bytes spii = random_bytes(rng, 8), spir = random_bytes(rng, 8), probe = random_bytes(rng, 20);
  const std::vector<Bytes> secrets = {random_bytes(rng, 64), random_bytes(rng, 32)};
  Bytes nonces(ni);
  nonces.insert(nonces.end(), nr.begin(), nr.end());
  // Borrows nonces, which must stay unchanged while n is in use. The second length marks the
  // split: 56 bytes in all, the first 32 being Ni.
  const Ike2Nonces n{nonces.data(), static_cast<uint32_t>(nonces.size()), static_cast<uint32_t>(ni.size())};

  // Per role, per generation: SK_d, then prf(SK_pi, probe) and prf(SK_pr, probe).
  std::vector<std::vector<std::string>> seen(2);
  for (int responder = 0; responder < 2; ++responder) {
    Ike2Vuzaro sa;
    Ike2VuzaroAlgs algs;
    algs.encryption = 0x02002F20;
    algs.integrity = 0x67005000;
    algs.prf = prf;
    ASSERT_EQ(sa.openProviders(algs), 0);
    Ike2IkeKeyInput input;
    input.responder = responder != 0;
    // Each role sees its own SPI as local, yet the derivation must put the initiator's first in
    // both. memcpy keeps the bytes in wire order.
    std::memcpy(&input.localSpi, (responder ? spir : spii).data(), 8);
    std::memcpy(&input.remoteSpi, (responder ? spii : spir).data(), 8);
    uint64_t skp[2] = {};
    // A failed ASSERT leaves just this lambda, but the generation is then missing from seen and
    // the final comparison fails.
    const auto record = [&] {
      Bytes skd, mac_i, mac_r;
      ASSERT_EQ(sa.exportSkd(skd), 0);
      // The probe is passed as a 4-byte header and 16 bytes of body; the result must equal the prf
      // over all 20 bytes, as the script computes it.
      ASSERT_EQ(sa.computeMacedId(skp[0], probe.data(), probe.data() + 4, 16, mac_i), 0);
      ASSERT_EQ(sa.computeMacedId(skp[1], probe.data(), probe.data() + 4, 16, mac_r), 0);
      seen[responder].push_back(hex(skd) + " " + hex(mac_i) + " " + hex(mac_r));
    };
    uint64_t secret = 0, seed = 0;
    ASSERT_EQ(ike_zp_open_key_bytes(0, prf, IKE2_CTX_PRF, 0, gir.data(), static_cast<uint32_t>(gir.size()), &secret),
              0);
    ASSERT_EQ(sa.computeSkeyseed(secret, n, &seed), 0);
    ike_zp_close(&secret);
    ASSERT_EQ(sa.deriveIkeKeys(seed, input, n, &skp), 0);
    ike_zp_close(&seed);
    record();
    for (const Bytes& bytes : secrets) {
      ASSERT_EQ(
          ike_zp_open_key_bytes(0, prf, IKE2_CTX_PRF, 0, bytes.data(), static_cast<uint32_t>(bytes.size()), &secret),
          0);
      uint64_t next[2] = {};
      // Starts from the SK_d the SA holds now, so the secrets must be applied in order. The
      // handles in next belong to the caller, which closes the previous pair before taking them
      // over.
      ASSERT_EQ(ike2_intermediate_update_keys(sa, secret, n, input, &next), 0);
      ike_zp_close(&secret);
      ike_zp_close(&skp[0]);
      ike_zp_close(&skp[1]);
      skp[0] = next[0];
      skp[1] = next[1];
      record();
    }
    ike_zp_close(&skp[0]);
    ike_zp_close(&skp[1]);
    EXPECT_EQ(ike2_intermediate_update_keys(sa, 0, n, input, nullptr), ZP_ERR_BAD_PARAMETERS);
  }
  // Both roles must reach the same keys in every generation, before either is measured against
  // Python.
  EXPECT_EQ(seen[0], seen[1]);

  const std::string script =
      "import hmac,sys\n"
      "h=bytes.fromhex\n"
      "ni,nr,gir,si,sr,probe=(h(a) for a in sys.argv[1:7])\n"
      "prf=lambda k,d: hmac.new(k,d,'sha256').digest()\n"
      "def plus(k,s,n):\n"
      "  o,b,c=b'',b'',1\n"
      "  while len(o)<n: b=prf(k,b+s+bytes([c])); o+=b; c+=1\n"
      "  return o[:n]\n"
      "def keys(seed):\n"
      "  st=plus(seed,ni+nr+si+sr,7*32)\n"
      "  return st[0:32],st[160:192],st[192:224]\n"
      "d,pi,pr=keys(prf(ni+nr,gir))\n"
      "print(d.hex(),prf(pi,probe).hex(),prf(pr,probe).hex())\n"
      "for s in sys.argv[7:]:\n"
      "  d,pi,pr=keys(prf(d,h(s)+ni+nr))\n"
      "  print(d.hex(),prf(pi,probe).hex(),prf(pr,probe).hex())\n";
  // The shell gets the script inside double quotes, so it may contain no double quote, dollar sign
  // or backtick. It cuts seven 32-byte keys from the stream: SK_d at 0, SK_pi at 5 * 32 = 160,
  // SK_pr at 192.
  std::string command = vt_test::python() + " -c \"" + script + "\"";
  // The order must match the script's unpacking of argv[1:7]; the secrets follow from argv[7] on,
  // one generation each.
  for (const Bytes* b : {&ni, &nr, &gir, &spii, &spir, &probe}) command += " " + hex(*b);
  for (const Bytes& b : secrets) command += " " + hex(b);
  const std::string output = run(command);
  std::vector<std::string> expected;
  std::istringstream lines(output);
  for (std::string line; std::getline(lines, line);) expected.push_back(line);
  EXPECT_EQ(seen[0], expected) << output;
}

}  // namespace
