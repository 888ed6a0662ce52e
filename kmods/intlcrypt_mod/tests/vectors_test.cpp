// The international algorithms and the driver's transforms: published vectors (RFC 3602 ESP packets, RFC 3686
// AES-CTR, RFC 4868 HMAC-SHA-2 authenticators, the RFC 8439 ChaCha20-Poly1305 AEAD example laid out as an ESP packet
// with extended sequence numbers, the RFC 7634 ESP example), the transform rules (block sizes, padding, sequence
// limits, AH options, TFC), round trips, and our outbound ESP opened by Python's cryptography package.
#include <vt_test/depth.h>
#include <vt_test/python.h>

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "core/pkt.h"
#include "intlcrypt.h"
#include "ipsec/xform.h"
#include "plugin/deflate.h"
#include "plugin/zpm.h"
#include "tests/engine.h"

#include <wire/hex.h>

namespace sm = sievedrv_mod;
using Bytes = std::vector<uint8_t>;

namespace {

// Characters that are not hex digits are dropped, so a vector may hold spaces between its fields:
// "ae68 52" gives the three bytes ae, 68 and 52. The bytes come from digit pairs, and a lone last
// digit is ignored without an error. An empty string gives an empty vector.
Bytes hex(const std::string& text) {
  Bytes out;
  std::string digits;
  for (char c : text)
    if (std::isxdigit(static_cast<unsigned char>(c))) digits += c;
  for (size_t i = 0; i + 1 < digits.size(); i += 2)
    out.push_back(uint8_t(std::stoul(digits.substr(i, 2), nullptr, 16)));
  return out;
}

// The tests compare long byte strings through this, so that a mismatch is printed as hex text
// rather than as a list of numbers.
std::string to_hex(const Bytes& b) { return wire::to_hex(b); }

// Ties the module's registration to a scope. A test declares it before its SAs and instances:
// locals go in reverse order, so the instances are closed while the module is still registered.
// Declared after an SA, it would unregister the module first.
struct Registered {
  Registered() { zpm_register_module(&intlcrypt::module_table()); }
  ~Registered() { zpm_unregister_module(&intlcrypt::module_table()); }
};

// The match is exact and case-sensitive, hence the spelling "Chacha20-Poly1305" throughout the
// tests. The pointer returned is to the module's own entry, not a copy, and it is null for an
// unknown name.
const intlcrypt::AlgEntry* find_alg(const char* name) {
  for (size_t i = 0; i < intlcrypt::alg_count(); ++i)
    if (std::strcmp(intlcrypt::alg_at(i).record.Name, name) == 0) return &intlcrypt::alg_at(i);
  return nullptr;
}

// Opens the algorithm through the plug-in manager, as the daemon's ZP_K2U_Open would, and takes the instance.
sm::zpm_instance* open_alg(const char* name, const Bytes& key, uint32_t open_flags = 8) {
  const intlcrypt::AlgEntry* a = find_alg(name);
  if (!a) return nullptr;
  // The request is a fixed-size record with the key bytes straight after it. Bytes that are not
  // written below stay zero, because the vector starts out zero-filled.
  Bytes req(sm::kZpOpenMinRecord + key.size());
  std::memcpy(req.data(), &a->record, sizeof a->record);
  std::memcpy(req.data() + sm::kZpOpenOpsAt, &a->ops, sizeof a->ops);
  std::memcpy(req.data() + sm::kZpOpenFlagsAt, &open_flags, 4);
  // The length field has 16 bits, so a key must be shorter than 65536 bytes. For the counter-mode
  // ciphers the key passed here ends with the salt: 36 bytes for AES-GCM are 32 of key and 4 of
  // salt.
  const uint16_t k = uint16_t(key.size());
  std::memcpy(req.data() + sm::kZpOpenParamLenAt, &k, 2);
  std::memcpy(req.data() + sm::kZpOpenMinRecord, key.data(), key.size());
  uint32_t flags = 0;
  uint64_t ctx = 0;
  if (sm::zpm_open(sm::test::engine().plugins, req.data(), req.size(), uint32_t(req.size()), &flags, &ctx) != 1)
    return nullptr;
  // The open yields a context number, and taking it turns that number into the instance itself.
  // The caller then owns the instance and must close it, either with zpm_close_taken or by handing
  // it to an SA that is released later.
  return sm::zpm_take(sm::test::engine().plugins, ctx);
}

// A packet buffer holding an IPv4 header (protocol `proto`) and the payload.
sm::pkt_seg* make_packet(uint8_t proto, const Bytes& payload, const Bytes& options = {}) {
  sm::pkt_seg* seg = nullptr;
  // The header length is stored in 4-byte units, so the options must come to a multiple of 4
  // bytes. Eight bytes of options give a 28-byte header and a first byte of 0x47, against 0x45
  // without options.
  const uint32_t hl = 20 + uint32_t(options.size());
  uint8_t* ip = sm::pkt_alloc(&seg, 64, 0, hl + uint32_t(payload.size()), 64);
  if (!ip) return nullptr;
  const uint32_t total = hl + uint32_t(payload.size());
  const uint8_t head[20] = {uint8_t(0x40 | hl / 4),
                            0,
                            uint8_t(total >> 8),
                            uint8_t(total),
                            0x12,
                            0x34,
                            0x40,
                            0,
                            64,
                            proto,
                            0,
                            0,
                            192,
                            0,
                            2,
                            1,
                            198,
                            51,
                            100,
                            2};
  std::memcpy(ip, head, 20);
  if (!options.empty()) std::memcpy(ip + 20, options.data(), options.size());
  // The checksum is summed over the options too, while its own two bytes are still zero. Carries
  // above 16 bits are folded back in until none is left, and the complement is stored. Options
  // must therefore be in place before this step.
  uint32_t sum = 0;
  for (uint32_t i = 0; i < hl; i += 2) sum += uint32_t(ip[i] << 8 | ip[i + 1]);
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  ip[10] = uint8_t(~sum >> 8);
  ip[11] = uint8_t(~sum);
  if (!payload.empty()) std::memcpy(ip + hl, payload.data(), payload.size());
  return seg;
}

// The length is taken from the IP header's total length field, not from the buffer, so a transform
// that failed to update the field would show up in the comparisons. The result is a copy and stays
// valid after the packet is freed.
Bytes packet_bytes(const sm::pkt_seg* seg) {
  const uint8_t* ip = seg->ip();
  const uint32_t total = uint32_t(ip[2] << 8 | ip[3]);
  return Bytes(ip, ip + total);
}

// Summing the header with its stored checksum included gives 0xFFFF when the checksum is right, so
// the field need not be cleared first. The header length comes from the packet, which covers
// headers with options.
bool header_checksum_ok(const Bytes& p) {
  const uint32_t hl = (p[0] & 15) * 4u;
  uint32_t sum = 0;
  for (uint32_t i = 0; i < hl; i += 2) sum += uint32_t(p[i] << 8 | p[i + 1]);
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return sum == 0xFFFF;
}

// Owns an SA together with its replay window. sa.window points at window, which in turn uses the
// storage of bits, so an object must stay where it was set up and not be copied. The destructor
// body runs before the members go, so the release still finds the window alive.
struct Sa {
  sm::xf_sa sa{};
  std::vector<uint32_t> bits;
  sm::replay_window window{};
  ~Sa() { sm::xf_release(&sa); }
};

// An ESP SA over already opened instances. Arrangement: 0 encryption only, 1 combined, 2 separate integrity.
bool make_esp(Sa& s, bool inbound, uint32_t arrangement, uint32_t seq_bits, sm::zpm_instance* cipher,
              sm::zpm_instance* auth, uint16_t block, uint16_t iv, uint16_t icv, uint32_t spi, uint32_t w = 64) {
  // The SA takes over both instances before xf_init is called. When xf_init refuses the
  // parameters, the Sa destructor still closes them, and a caller has nothing to clean up after a
  // false result.
  s.sa.proto = sm::kProtoEsp;
  s.sa.inbound = inbound;
  s.sa.flags = seq_bits | arrangement << sm::kSaArrangementShift;
  s.sa.spi = spi;
  s.sa.block = block;
  s.sa.iv_len = iv;
  s.sa.icv_len = icv;
  s.sa.cipher = cipher;
  s.sa.auth = auth;
  // Only a receiver that checks sequence numbers needs a window. Its width w is in bits and must
  // be a multiple of 32: the default 64 takes two words. The words are allocated before
  // replay_init is given their address, and resizing bits later would leave that address stale.
  if (inbound && seq_bits) {
    s.bits.assign(w / 32, 0);
    sm::replay_init(&s.window, w, s.bits.data());
    s.sa.window = &s.window;
  }
  return sm::xf_init(&s.sa);
}

// Selects the path a vector takes. esp_in goes through a whole inbound SA, while the other three
// call the opened instance directly and so check the algorithm without the ESP transform around
// it.
enum class Use { esp_in, ctr_span, mac, aead_span };

// The strings are hex and pass through hex(), so spaces in them only mark fields. For a MAC the
// length of want also sets the truncation: 32 digits ask SHA2.256-HMAC for a 16-byte ICV.
struct Vector {
  const char* name;
  Use use;
  const char* alg;
  const char* key;    // key and salt
  const char* data;   // ESP packet, or the span, or the MAC input
  const char* want;   // inner payload, plaintext, or ICV
  const char* extra;  // CTR: the IV to make on send ("" for none); AEAD: the tag
  uint8_t next;       // ESP: next header
};

// clang-format off
const Vector kVectors[] = {
    // RFC 3602 section 4, cases 5 to 8: ESP packets with AES-CBC and no integrity.
    {"RFC 3602 case 5", Use::esp_in, "AES-CBC", "90d382b410eeba7ad938c46cec1a82bf",
     "0000432100000001e96e8c08ab465763fd098d45dd3ff893f663c25d325c18c6a9453e194e120849a4870b66cc6b9965330013b4898dc856"
     "a4699e523a55db080b59ec3a8e4b7e52775b07d1db34ed9c538ab50c551b874aa269add047ad2d5913ac19b7cfbad4a6",
     "08000ebda70a00008e9c083db95b070008090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f202122232425262728292a2b2c2d2e2f"
     "3031323334353637", "", 1},
    {"RFC 3602 case 6", Use::esp_in, "AES-CBC", "90d382b410eeba7ad938c46cec1a82bf",
     "000043210000000869d08df7d203329db093fc4924e5bd80f51995881ec4e0c4488987ce742e8109689bb379d2d750c0d915dca346a89f75",
     "0800b5e8a80a0500a69c083d0b660e00777777777777777777777777", "", 1},
    {"RFC 3602 case 7", Use::esp_in, "AES-CBC", "0123456789abcdef0123456789abcdef",
     "0000876500000002f4e765244f6407adf13dc1380f673f37773b5241a4c449225e4f3ce5ed611b0c237ca96cf74a93013c1b0ea1a0cf70f8"
     "e4ecaec78ac53aad7a0f022b859243c647752e94a859352b8a4d4d2decd136e5c177f132ad3fbfb2201ac9904c74ee0a109e0ca1e4dfe9d5"
     "a100b842f1c22f0d",
     "45000054090400004001f988c0a87b03c0a87bc808009f76a90a0100b49c083d02a2040008090a0b0c0d0e0f101112131415161718191a1b"
     "1c1d1e1f202122232425262728292a2b2c2d2e2f3031323334353637", "", 4},
    {"RFC 3602 case 8", Use::esp_in, "AES-CBC", "0123456789abcdef0123456789abcdef",
     "000087650000000585d47224b5f3dd5d2101d4ea8dffab2215b92683819596a8047232cc00f7048fe45318e11f8a0f62ede3c3fc61203bb5"
     "0f980a08c9843fd3a1b06d5c07ff9639b7eb7dfb3512e5de435e7207ed971ef3d2726d9b5ef6affc6d17a0decbb13892",
     "45000044090c00004001f990c0a87b03c0a87bc80800d63caa0a0200c69c083da3de0300ffffffffffffffffffffffffffffffffffffffff"
     "ffffffffffffffffffffffff", "", 4},
    // RFC 3686 section 6, test vectors 1 to 3 (key, then the 4-byte nonce; the span is SPI, sequence, IV, data).
    {"RFC 3686 vector 1", Use::ctr_span, "AES-CTR", "ae6852f8121067cc4bf7a5765577f39e 00000030",
     "0000000000000000 0000000000000000 e4095d4fb7a7b3792d6175a3261311b8", "53696e676c6520626c6f636b206d7367",
     "0000000000000000", 0},
    {"RFC 3686 vector 2", Use::ctr_span, "AES-CTR", "7e24067817fae0d743d6ce1f32539163 006cb6db",
     "0000000000000000 c0543b59da48d90b 5104a106168a72d9790d41ee8edad388eb2e1efc46da57c8fce630df9141be28",
     "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f", "", 0},
    {"RFC 3686 vector 3", Use::ctr_span, "AES-CTR", "7691be035e5020a8ac6e618529f9a0dc 00e0017b",
     "0000000000000000 27777f3f4a1786f0 c1cf48a89f2ffdd9cf4652e9efdb72d74540a42bde6d7836d59a5ceaaef3105325b2072f",
     "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f20212223", "", 0},
    // RFC 4868 section 2.7.2, the first authenticator case of each hash.
    {"RFC 4868 AUTH256-1", Use::mac, "SHA2.256-HMAC", "0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b",
     "4869205468657265", "198a607eb44bfbc69903a0f1cf2bbdc5", "", 0},
    {"RFC 4868 AUTH384-1", Use::mac, "SHA2.384-HMAC",
     "0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b",
     "4869205468657265", "b6a8d5636f5c6a7224f9977dcf7ee6c7fb6d0c48cbdee973", "", 0},
    {"RFC 4868 AUTH512-1", Use::mac, "SHA2.512-HMAC",
     "0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b"
     "0b0b0b0b0b0b0b0b",
     "4869205468657265", "637edc6e01dce7e6742a99451aae82df23da3e92439e590e43e761b33e910fb8", "", 0},
    // RFC 8439 section 2.8: the associated data are an ESN SA's SPI 50515253, high half c0c1c2c3 and low half
    // c4c5c6c7; the nonce is the salt 07000000 and the IV 4041424344454647.
    {"RFC 8439 2.8 as ESP", Use::aead_span, "Chacha20-Poly1305",
     "808182838485868788898a8b8c8d8e8f909192939495969798999a9b9c9d9e9f 07000000",
     "50515253c0c1c2c3c4c5c6c7 4041424344454647"
     "d31a8d34648e60db7b86afbc53ef7ec2a4aded51296e08fea9e2b5a736ee62d63dbea45e8ca9671282fafb69da92728b1a71de0a9e060b29"
     "05d6a5b67ecd3b3692ddbd7f2d778b8c9803aee328091b58fab324e4fad675945585808b4831d7bc3ff4def08e4b7a9de576d26586cec64b"
     "6116",
     "4c616469657320616e642047656e746c656d656e206f662074686520636c617373206f66202739393a204966204920636f756c64206f6666"
     "657220796f75206f6e6c79206f6e652074697020666f7220746865206675747572652c2073756e73637265656e20776f756c642062652069"
     "742e",
     "1ae10b594f09e26a7e902ecbd0600691", 0},
};
// clang-format on

TEST(Intlcrypt, PublishedVectors) {
  Registered reg;
  for (const Vector& v : kVectors) {
    // The vectors share one loop body, so the trace adds the vector's name to any failure inside
    // it.
    SCOPED_TRACE(v.name);
    const Bytes key = hex(v.key);
    sm::zpm_instance* inst = open_alg(v.alg, key);
    ASSERT_NE(inst, nullptr);
    const Bytes data = hex(v.data);
    const Bytes want = hex(v.want);
    switch (v.use) {
      case Use::esp_in: {
        // The SA is built from the packet itself: its SPI is the first four bytes, in network
        // order. Block and IV are both 16 bytes for AES-CBC, and the ICV length is 0 because these
        // packets have no integrity check.
        Sa s;
        ASSERT_TRUE(make_esp(s, true, 0, sm::kSaSeq32, inst, nullptr, 16, 16, 0,
                             uint32_t(data[0] << 24 | data[1] << 16 | data[2] << 8 | data[3])));
        sm::pkt_seg* pkt = make_packet(50, data);
        sm::xf_report report{};
        ASSERT_EQ(sm::xf_apply_in(&s.sa, &pkt, 0, &report, 0), sm::kXfOk);
        const Bytes out = packet_bytes(pkt);
        // Byte 9 of the IPv4 header is the protocol. The inbound transform must replace 50 with
        // the next header found in the ESP trailer, 1 or 4 here, and must then correct the header
        // checksum.
        EXPECT_EQ(out[9], v.next);
        EXPECT_TRUE(header_checksum_ok(out));
        EXPECT_EQ(to_hex(Bytes(out.begin() + 20, out.end())), to_hex(want));
        // The same packet again is a replay.
        sm::pkt_free(pkt);
        // The buffer is built anew because the transform works on the packet it is given: after
        // the first pass pkt held the opened packet, not the ESP one.
        pkt = make_packet(50, data);
        EXPECT_EQ(sm::xf_apply_in(&s.sa, &pkt, 0, &report, 0), sm::kXfReplay);
        sm::pkt_free(pkt);
        continue;  // the SA closes the instance
      }
      case Use::ctr_span: {
        Bytes buf = data;
        // Decryption is done in place, so the span points at a copy and data stays intact for the
        // comparison on send. The 16 in the control word is where the body starts: 4 bytes of SPI,
        // 4 of sequence number and 8 of IV.
        ZpmEspSpan span{buf.data(), uint32_t(buf.size()), nullptr, 0, 0, 0};
        uint32_t ctrl = zpm_esp_control(0, 0, false, 16);
        ASSERT_EQ(sm::zpm_backward(inst, &span, kZpmEspCombined, nullptr, &ctrl, nullptr), 1);
        EXPECT_EQ(to_hex(Bytes(buf.begin() + 16, buf.end())), to_hex(want));
        // Only a vector whose IV is all zeros can be checked on send, since the instance picks the
        // IV itself and cannot be told one. This also shows that the decryption just done did not
        // use up the first IV.
        if (*v.extra) {
          // On send the IV comes from the instance's own counter: its first IV is this vector's.
          Bytes send(16, 0);
          send.insert(send.end(), want.begin(), want.end());
          span = ZpmEspSpan{send.data(), uint32_t(send.size()), nullptr, 0, 0, 0};
          ASSERT_EQ(sm::zpm_forward(inst, &span, kZpmEspEncrypt, nullptr, &ctrl, nullptr), 1);
          EXPECT_EQ(to_hex(send), to_hex(data));
        }
        break;
      }
      case Use::mac: {
        uint8_t icv[64] = {};
        uint32_t len = uint32_t(want.size());
        // len is both input and output: it goes in as the wanted ICV length and is read back for
        // the comparison. With an output buffer the call computes the ICV. With a null output and
        // an expected value, as below, it verifies instead.
        ASSERT_EQ(sm::zpm_forward(inst, data.data(), uint32_t(data.size()), icv, &len, nullptr), 1);
        EXPECT_EQ(to_hex(Bytes(icv, icv + len)), to_hex(want));
        EXPECT_EQ(sm::zpm_forward(inst, data.data(), uint32_t(data.size()), nullptr, &len, want.data()), 1);
        Bytes bad = want;
        bad[0] ^= 1;
        // A mismatch is reported as 15, distinct from the 1 of success. One flipped bit in the
        // first byte is enough.
        EXPECT_EQ(sm::zpm_forward(inst, data.data(), uint32_t(data.size()), nullptr, &len, bad.data()), 15);
        break;
      }
      case Use::aead_span: {
        Bytes buf = data;
        Bytes tag = hex(v.extra);
        ZpmEspSpan span{buf.data(), uint32_t(buf.size()), tag.data(), uint32_t(tag.size()), 0, 0};
        // The body starts at byte 20: 12 bytes of associated data (SPI and both sequence halves),
        // then 8 bytes of IV. The 16 is the tag length. The tag lies in its own buffer because it
        // does not follow the ciphertext in this vector.
        uint32_t ctrl = zpm_esp_control(3, 16, false, 20);
        // The forged copy must be taken before the genuine span is opened, as that overwrites buf
        // with plaintext. Byte 30 lies in the ciphertext, ten bytes past its start. Trying the
        // forgery first also shows that a failed tag leaves the instance usable.
        Bytes forged = buf;
        forged[30] ^= 0x80;
        ZpmEspSpan forged_span{forged.data(), uint32_t(forged.size()), tag.data(), uint32_t(tag.size()), 0, 0};
        EXPECT_EQ(sm::zpm_backward(inst, &forged_span, kZpmEspCombined, nullptr, &ctrl, nullptr), 15);
        ASSERT_EQ(sm::zpm_backward(inst, &span, kZpmEspCombined, nullptr, &ctrl, nullptr), 1);
        EXPECT_EQ(to_hex(Bytes(buf.begin() + 20, buf.end())), to_hex(want));
        break;
      }
    }
    // Reached for the vectors that used the instance directly. The esp_in case leaves by continue,
    // and closing there as well would close the instance twice.
    EXPECT_EQ(sm::zpm_close_taken(inst), 1);
  }
  // The plug-in table is shared by the tests of this program, so an instance leaked here would
  // also upset the same count in later tests.
  EXPECT_EQ(sm::zpm_live_instances(sm::test::engine().plugins), 0u);
  EXPECT_EQ(intlcrypt::open_instances(), 0u);
}

// RFC 7634 appendix A: a whole tunnel-mode ESP packet with ChaCha20-Poly1305 (SPI 01020304, sequence 5), opened by the
// inbound transform with the key and salt of the example.
TEST(Intlcrypt, Rfc7634EspExample) {
  Registered reg;
  sm::zpm_instance* inst =
      open_alg("Chacha20-Poly1305", hex("808182838485868788898a8b8c8d8e8f909192939495969798999a9b9c9d9e9f a0a1a2a3"));
  ASSERT_NE(inst, nullptr);
  Sa s;
  // Arrangement 1 is combined mode: no separate MAC instance, an 8-byte IV carried in the packet
  // and a 16-byte tag at its end. The 4-byte block only sets the alignment of the body.
  ASSERT_TRUE(make_esp(s, true, 1, sm::kSaSeq32, inst, nullptr, 4, 8, 16, 0x01020304));
  const Bytes esp =
      hex("0102030400000005 1011121314151617"
          "24039428b97f417e3c13753a4f05087b67c352e6a7fab1b982d466ef407ae5c614ee8099d52844eb61aa95dfab4c02f72aa71e7c4c"
          "4f64c9befe2facc638e8f3cbec163fac469b502773f6fb94e664da9165b82829f641e0 76aaa8266b7fb0f7b11b369907e1ad43");
  Bytes forged = esp;
  // The last byte belongs to the tag. This forgery has the same sequence number as the genuine
  // packet and goes first, so a window that moved before the tag was checked would make the
  // genuine packet fail as a replay.
  forged.back() ^= 1;
  sm::xf_report report{};
  sm::pkt_seg* pkt = make_packet(50, forged);
  EXPECT_NE(sm::xf_apply_in(&s.sa, &pkt, 0, &report, 0), sm::kXfOk);
  sm::pkt_free(pkt);
  pkt = make_packet(50, esp);
  ASSERT_EQ(sm::xf_apply_in(&s.sa, &pkt, 0, &report, 0), sm::kXfOk);
  const Bytes out = packet_bytes(pkt);
  sm::pkt_free(pkt);
  // The next header 4 stands for IPv4 inside IPv4, which is how tunnel mode shows. The expected
  // bytes are therefore a whole inner packet, 0x54 or 84 bytes long by its own header.
  EXPECT_EQ(out[9], 4);
  EXPECT_EQ(to_hex(Bytes(out.begin() + 20, out.end())),
            "45000054a6f200004001e778c6336405c000020508005b7a3a080000553bec100007362708090a0b0c0d0e0f1011121314151617"
            "18191a1b1c1d1e1f202122232425262728292a2b2c2d2e2f3031323334353637");
}

// A built-in compressor instance of the plug-in manager.
sm::zpm_instance* open_builtin(uint32_t type) {
  // The request holds only the algorithm number in its first four bytes and zeros elsewhere: no
  // key and no module operations. The compressors belong to the plug-in manager, so no Registered
  // object is needed.
  Bytes req(sm::kZpOpenMinRecord, 0);
  std::memcpy(req.data(), &type, 4);
  uint32_t flags = 0;
  uint64_t ctx = 0;
  if (sm::zpm_open(sm::test::engine().plugins, req.data(), req.size(), uint32_t(req.size()), &flags, &ctx) != 1)
    return nullptr;
  return sm::zpm_take(sm::test::engine().plugins, ctx);
}

// One generator output gives one byte, its low eight bits. The callers seed the generator with
// constants, so a failing run can be repeated with the same keys and payloads. Adding a draw
// changes the data of the later rounds.
Bytes random_bytes(std::mt19937& rng, size_t n) {
  Bytes b(n);
  for (auto& v : b) v = uint8_t(rng());
  return b;
}

TEST(Transforms, EspBlockSizes) {
  Registered reg;
  // The accepted sizes are the least common multiple with 4, the alignment ESP needs: 0 and 1
  // settle at 4, 6 becomes 12 and 16 stays. For 130 and 255 it would be 260 and 1020, more than
  // the one-byte pad length can serve, and both are refused.
  struct Case {
    uint16_t block;
    uint16_t settled;  // 0: refused
  } cases[] = {{0, 4}, {1, 4}, {6, 12}, {16, 16}, {130, 0}, {255, 0}};
  for (const Case& c : cases) {
    Sa s;
    const bool ok = make_esp(s, false, 0, sm::kSaSeq32, open_alg("AES-CTR", Bytes(20, 1)), nullptr, c.block, 8, 0, 1);
    EXPECT_EQ(ok, c.settled != 0) << c.block;
    if (ok) {
      // xf_init writes the settled size back into the SA, so later code must read sa.block and not
      // the value it passed in.
      EXPECT_EQ(s.sa.block, c.settled) << c.block;
    }
  }
  {
    // Separate integrity wants an ICV of at most 32 bytes, and with ESN at least 4; IVs come in 4-byte steps.
    Sa a, b;
    // The first SA asks for ESN with a zero-length ICV. The high sequence half is not sent, so
    // without an ICV nothing would confirm the receiver's guess of it. The second has a 6-byte IV,
    // which is no multiple of 4.
    EXPECT_FALSE(make_esp(a, false, 2, sm::kSaSeqEsn, open_alg("AES-CBC", Bytes(16, 1)),
                          open_alg("SHA1-HMAC", Bytes(20, 2)), 16, 16, 0, 1));
    EXPECT_FALSE(make_esp(b, false, 0, sm::kSaSeq32, open_alg("AES-CBC", Bytes(16, 1)), nullptr, 16, 6, 0, 1));
  }
  // A refused SA's instances close with it.
  EXPECT_EQ(sm::zpm_live_instances(sm::test::engine().plugins), 0u);
}

// An inbound AES-CTR ESP packet (no integrity) whose trailer the test writes itself.
Bytes esp_with_trailer(const Bytes& key, uint32_t spi, uint32_t seq, const Bytes& payload, const Bytes& pad,
                       uint8_t next) {
  // The cipher instance is used directly because the outbound transform would write correct
  // padding itself. Counter mode encrypts any length, so the trailer need not end on a block
  // boundary.
  sm::zpm_instance* enc = open_alg("AES-CTR", key);
  Bytes esp = {uint8_t(spi >> 24), uint8_t(spi >> 16), uint8_t(spi >> 8), uint8_t(spi),
               uint8_t(seq >> 24), uint8_t(seq >> 16), uint8_t(seq >> 8), uint8_t(seq)};
  // Makes room for the 8-byte IV after the 8-byte ESP header. The zeros are placeholders, as the
  // encrypting call puts the IV it used there.
  esp.resize(16, 0);
  esp.insert(esp.end(), payload.begin(), payload.end());
  esp.insert(esp.end(), pad.begin(), pad.end());
  esp.push_back(uint8_t(pad.size()));
  esp.push_back(next);
  ZpmEspSpan span{esp.data(), uint32_t(esp.size()), nullptr, 0, 0, seq};
  uint32_t ctrl = zpm_esp_control(0, 0, false, 16);
  EXPECT_EQ(sm::zpm_forward(enc, &span, kZpmEspEncrypt, nullptr, &ctrl, nullptr), 1);
  sm::zpm_close_taken(enc);
  return esp;
}

TEST(Transforms, EspPaddingCheck) {
  Registered reg;
  const Bytes key(20, 7);
  Sa s;
  ASSERT_TRUE(make_esp(s, true, 0, sm::kSaSeq32, open_alg("AES-CTR", key), nullptr, 4, 8, 0, 0x1234));
  // Padding must count up from 1, and a body need not be aligned to be accepted. The 20-byte
  // payload with three pad bytes and the two trailer bytes makes 25, and without padding 22, yet
  // both pass. The pad 2, 1 gives an even 24 and is refused for its contents.
  struct Case {
    const char* name;
    Bytes pad;
    int result;
  } cases[] = {{"1, 2, 3", {1, 2, 3}, sm::kXfOk},
               {"1, 2, 4", {1, 2, 4}, sm::kXfShort},
               {"none", {}, sm::kXfOk},
               {"2, 1", {2, 1}, sm::kXfShort}};
  uint32_t seq = 1;
  const Bytes payload = {0x45, 0, 0, 20, 1, 2, 3, 4, 64, 17, 0, 0, 10, 0, 0, 1, 10, 0, 0, 2};
  for (const Case& c : cases) {
    // Each packet takes a new sequence number. With a repeated one the replay window could refuse
    // the packet, and the result would say nothing about its padding.
    Bytes esp = esp_with_trailer(key, 0x1234, seq++, payload, c.pad, 4);
    sm::pkt_seg* pkt = make_packet(50, esp);
    const uint64_t before = s.sa.bytes;
    EXPECT_EQ(sm::xf_apply_in(&s.sa, &pkt, 0, nullptr, 0), c.result) << c.name;
    if (c.result == sm::kXfOk) {
      const Bytes out = packet_bytes(pkt);
      EXPECT_EQ(Bytes(out.begin() + 20, out.end()), payload) << c.name;
    } else {
      // The packet was decrypted before its padding could be judged, so this checks that the byte
      // count is raised only after the last check has passed.
      EXPECT_EQ(s.sa.bytes, before) << c.name;
    }
    // The caller keeps ownership of the buffer whatever the result, so it is freed on both paths.
    sm::pkt_free(pkt);
  }
  // A packet shorter than the least ESP packet (no payload, pad length 0 and next header only) is refused.
  Bytes esp = esp_with_trailer(key, 0x1234, seq++, {}, {}, 4);
  sm::pkt_seg* pkt = make_packet(50, esp);
  EXPECT_EQ(sm::xf_apply_in(&s.sa, &pkt, 0, nullptr, 0), sm::kXfShort);
  sm::pkt_free(pkt);
}

TEST(Transforms, SequenceLimits) {
  Registered reg;
  // start is the last number used, and a packet takes the next one. With 32-bit numbers 0xFFFFFEFF
  // is the last that may be used: starting there fails and stays put, starting one below returns
  // the soft result and advances. The soft range begins when the new number reaches 0xDC3CB8FF.
  // ESN has its hard limit at the matching place in 64 bits, and without sequence numbers the
  // counter runs on.
  struct Case {
    uint32_t bits;
    uint64_t start;
    int result;
    uint64_t after;
  } cases[] = {{sm::kSaSeq32, 0xFFFFFEFFull, sm::kXfHardSeq, 0xFFFFFEFFull},
               {sm::kSaSeq32, 0xFFFFFEFEull, sm::kXfSoftSeq, 0xFFFFFEFFull},
               {sm::kSaSeq32, 0xDC3CB8FEull, sm::kXfSoftSeq, 0xDC3CB8FFull},
               {sm::kSaSeq32, 0xDC3CB8FDull, sm::kXfOk, 0xDC3CB8FEull},
               {sm::kSaSeqEsn, 0xFFFFFFFFFFFFFEFFull, sm::kXfHardSeq, 0xFFFFFFFFFFFFFEFFull},
               {sm::kSaSeqEsn, 0xFFFFFEFFull, sm::kXfOk, 0xFFFFFF00ull},
               {0, 0xFFFFFFFFFFull, sm::kXfOk, 0x10000000000ull}};
  for (const Case& c : cases) {
    for (bool ah : {false, true}) {
      Sa s;
      if (ah) {
        // The AH SA is filled in by hand because make_esp only builds ESP. AH has no cipher, just
        // the MAC instance, here cut to a 12-byte ICV.
        s.sa.proto = sm::kProtoAh;
        s.sa.flags = c.bits;
        s.sa.icv_len = 12;
        s.sa.auth = open_alg("SHA1-HMAC", Bytes(20, 3));
        ASSERT_TRUE(sm::xf_init(&s.sa));
      } else {
        ASSERT_TRUE(make_esp(s, false, 1, c.bits, open_alg("AES-GCM", Bytes(36, 4)), nullptr, 0, 8, 16, 9));
      }
      // The counter is set after xf_init, so that the initialisation cannot overwrite the starting
      // point.
      s.sa.seq = c.start;
      sm::pkt_seg* pkt = make_packet(17, Bytes(40, 0xAB));
      const Bytes before = packet_bytes(pkt);
      EXPECT_EQ(sm::xf_apply_out(&s.sa, &pkt, 0, nullptr, 0), c.result) << std::hex << c.start << " ah " << ah;
      EXPECT_EQ(s.sa.seq.load(), c.after);
      if (c.result == sm::kXfHardSeq) {
        // At the hard limit the packet must come back byte for byte as it went in, so the check
        // for the limit has to precede any change to the buffer.
        EXPECT_EQ(packet_bytes(pkt), before);
      }
      sm::pkt_free(pkt);
    }
  }
}

// Packets 2^32 apart carry the same low sequence half. An SA without sequence numbers (its seq still counts) and
// an encryption-only ESN SA show nothing else of the number, yet their IVs must differ: a counter-mode IV used
// twice under one key gives the keystream (and for GCM the authentication key) away.
TEST(Transforms, CounterModeIvsDifferAcrossTheSequenceWrap) {
  Registered reg;
  struct Case {
    const char* cipher;
    uint32_t key_len;
    uint32_t arrangement;
    uint16_t icv;
  } cases[] = {{"AES-GCM", 36, 1, 16},
               {"AES-CCM", 19, 3, 16},
               {"Chacha20-Poly1305", 36, 1, 16},
               {"AES-CTR", 20, 0, 0},
               {"AES-CTR", 20, 2, 16}};
  for (const Case& c : cases) {
    for (uint32_t seq_bits : {0u, sm::kSaSeqEsn}) {
      SCOPED_TRACE(std::string(c.cipher) + " arrangement " + std::to_string(c.arrangement) +
                   (seq_bits ? " ESN" : " no sequence numbers"));
      const Bytes key(c.key_len, 0x4C), mkey(32, 0x4D);
      // Opens a new instance at each call. Both SAs close what they hold, so they cannot share one
      // MAC instance. For the other arrangements the result is null.
      const auto mac = [&] { return c.arrangement == 2 ? open_alg("SHA2.256-HMAC", mkey) : nullptr; };
      Sa out, in;
      ASSERT_TRUE(make_esp(out, false, c.arrangement, seq_bits, open_alg(c.cipher, key), mac(), 4, 8, c.icv, 9));
      ASSERT_TRUE(make_esp(in, true, c.arrangement, seq_bits, open_alg(c.cipher, key), mac(), 4, 8, c.icv, 9));
      Bytes ivs[2];
      for (int i = 0; i < 2; ++i) {
        // The packets get the numbers 1 and 0x100000001, whose low halves are both 1. An IV built
        // from the low half alone would be the same in both.
        out.sa.seq = i == 0 ? 0 : 0x100000000ull;
        const Bytes payload(40, uint8_t(0x11 * (i + 1)));
        sm::pkt_seg* pkt = make_packet(17, payload);
        ASSERT_EQ(sm::xf_apply_out(&out.sa, &pkt, 0, nullptr, 0), sm::kXfOk);
        const Bytes wire = packet_bytes(pkt);
        sm::pkt_free(pkt);
        // The IV follows 20 bytes of IPv4 header and 8 bytes of ESP header, so it is bytes 28 to
        // 35 of the packet. It is saved before the receiver changes anything.
        ivs[i].assign(wire.begin() + 28, wire.begin() + 36);
        if (seq_bits) continue;  // an ESN receiver would need its window at the far epoch
        // The receiver takes the IV from the packet: the peer opens whatever unique IV we chose.
        std::memcpy(sm::pkt_alloc(&pkt, 32, 0, uint32_t(wire.size()), 32), wire.data(), wire.size());
        ASSERT_EQ(sm::xf_apply_in(&in.sa, &pkt, 0, nullptr, 0), sm::kXfOk);
        const Bytes got = packet_bytes(pkt);
        EXPECT_EQ(Bytes(got.begin() + 20, got.end()), payload);
        sm::pkt_free(pkt);
      }
      EXPECT_NE(to_hex(ivs[0]), to_hex(ivs[1]));
    }
  }
  EXPECT_EQ(sm::zpm_live_instances(sm::test::engine().plugins), 0u);
}

TEST(Transforms, AhMutableOptions) {
  Registered reg;
  const Bytes key(20, 0x33);
  Sa out, in;
  // Both SAs have the same SPI and key but separate MAC instances. Only the receiver gets a
  // window, of 64 bits in two words.
  for (Sa* s : {&out, &in}) {
    s->sa.proto = sm::kProtoAh;
    s->sa.inbound = s == &in;
    s->sa.flags = sm::kSaSeq32;
    s->sa.icv_len = 12;
    s->sa.spi = 0x51;
    s->sa.auth = open_alg("SHA1-HMAC", key);
    if (s == &in) {
      s->bits.assign(2, 0);
      sm::replay_init(&s->window, 64, s->bits.data());
      s->sa.window = &s->window;
    }
    ASSERT_TRUE(sm::xf_init(&s->sa));
  }
  // Loose source route (131) is mutable: changed in transit, the ICV still holds; so do TTL and TOS.
  const Bytes lsrr = {131, 7, 4, 10, 0, 0, 9, 0};
  const Bytes payload = {1, 2, 3, 4, 5, 6, 7, 8, 9};
  sm::pkt_seg* pkt = make_packet(17, payload, lsrr);
  ASSERT_EQ(sm::xf_apply_out(&out.sa, &pkt, 0, nullptr, 0), sm::kXfOk);
  Bytes sent = packet_bytes(pkt);
  EXPECT_EQ(sent[9], 51);
  EXPECT_TRUE(header_checksum_ok(sent));
  sm::pkt_free(pkt);
  // An immutable field changed: the ICV fails and nothing is counted.
  sm::pkt_seg* rx = nullptr;
  Bytes forged = sent;
  forged[16] ^= 1;  // destination address
  std::memcpy(sm::pkt_alloc(&rx, 32, 0, uint32_t(forged.size()), 32), forged.data(), forged.size());
  // The forgery carries the sequence number of the genuine packet and is tried first. The genuine
  // one is accepted below only if a failed ICV leaves the replay window alone.
  EXPECT_EQ(sm::xf_apply_in(&in.sa, &rx, 0, nullptr, 0), sm::kXfStatus15);
  EXPECT_EQ(in.sa.bytes.load(), 0u);
  sm::pkt_free(rx);
  // The header checksum is not updated after these three edits, so it no longer fits, and the
  // packet must still be accepted: the checksum is itself a mutable field that the ICV leaves out.
  sent[8] = 17;    // TTL
  sent[1] = 0x10;  // TOS
  sent[22] = 8;    // the route's pointer moved on
  std::memcpy(sm::pkt_alloc(&rx, 32, 0, uint32_t(sent.size()), 32), sent.data(), sent.size());
  ASSERT_EQ(sm::xf_apply_in(&in.sa, &rx, 0, nullptr, 0), sm::kXfOk);
  Bytes got = packet_bytes(rx);
  EXPECT_EQ(got[9], 17);
  // The AH header has been removed and the IP options kept, so the payload starts at byte 28,
  // right after the 20-byte header and the 8 bytes of options.
  EXPECT_EQ(Bytes(got.begin() + 28, got.end()), payload);
  // The SA counts the whole packet as it was received, with the IP header, options and AH, and not
  // only the payload.
  EXPECT_EQ(in.sa.bytes.load(), sent.size() - 0u);
  sm::pkt_free(rx);
  // Option number 3 with type byte 3 (copied flag missing) is refused.
  sm::xf_report report{};
  // The type byte 131 used above is 128, the copied flag, plus option number 3. Here the flag is
  // missing. The refusal comes on the way out, and the report's status tells this cause from
  // others that share the result code.
  pkt = make_packet(17, payload, {3, 7, 4, 10, 0, 0, 9, 0});
  EXPECT_EQ(sm::xf_apply_out(&out.sa, &pkt, 0, &report, 0), sm::kXfIcv);
  EXPECT_EQ(report.status, 101u);
  sm::pkt_free(pkt);
}

TEST(Transforms, TrafficFlowPadding) {
  Registered reg;
  // A 980-byte payload with its two trailer bytes makes 982 and gets only ordinary padding, to
  // 992. The 80-byte payload would need just 96, but is grown to 784. The other terms are the IPv4
  // header, ESP header, IV and ICV, giving totals of 1052 and 844.
  struct Case {
    uint32_t payload;
    uint32_t grown;  // IPv4 total after ESP with AES-CBC and HMAC-SHA-256-128
  } cases[] = {{980, 20 + 8 + 16 + 992 + 16}, {80, 20 + 8 + 16 + 784 + 16}};
  for (const Case& c : cases) {
    Sa s;
    ASSERT_TRUE(make_esp(s, false, 2, sm::kSaSeq32, open_alg("AES-CBC", Bytes(32, 1)),
                         open_alg("SHA2.256-HMAC", Bytes(32, 2)), 16, 16, 16, 7));
    // The flag is set after xf_init, so this also relies on the transform reading it for each
    // packet rather than fixing the choice at initialisation.
    s.sa.flags |= sm::kSaTfc;
    sm::pkt_seg* pkt = make_packet(17, Bytes(c.payload, 0x5A));
    ASSERT_EQ(sm::xf_apply_out(&s.sa, &pkt, 0, nullptr, 0), sm::kXfOk);
    EXPECT_EQ(packet_bytes(pkt).size(), c.grown) << c.payload;
    sm::pkt_free(pkt);
  }
}

// One cipher setup for the round-trip tests. key_len includes the salt where there is one: 19 for
// AES-CCM is 16 of key and 3 of salt. A null mac marks a combined cipher, and mac_key is then 0.
struct Suite {
  const char* name;
  const char* cipher;
  uint32_t key_len;
  const char* mac;
  uint32_t mac_key;
  uint32_t arrangement;
  uint16_t block, iv, icv;
};
// ProcessorContextsAreMadeOnFirstUse picks entries 0 and 4 by index and expects context counts
// that fit exactly those suites. Add new entries at the end, or adjust the indexes there.
const Suite kSuites[] = {
    {"AES-GCM-256", "AES-GCM", 36, nullptr, 0, 1, 4, 8, 16},
    {"AES-GCM-128 ICV 8", "AES-GCM", 20, nullptr, 0, 1, 4, 8, 8},
    {"ChaCha20-Poly1305", "Chacha20-Poly1305", 36, nullptr, 0, 1, 4, 8, 16},
    {"AES-CCM-128", "AES-CCM", 19, nullptr, 0, 3, 4, 8, 16},
    {"AES-CBC + HMAC-SHA-256", "AES-CBC", 32, "SHA2.256-HMAC", 32, 2, 16, 16, 16},
    {"AES-CTR + HMAC-SHA-512", "AES-CTR", 36, "SHA2.512-HMAC", 64, 2, 4, 8, 32},
    {"3DES + HMAC-SHA-1-96", "3DES-CBC", 24, "SHA1-HMAC", 20, 2, 8, 8, 12},
};

TEST(Transforms, EspRoundTripsAndForgeries) {
  Registered reg;
  std::mt19937 rng(31);
  const size_t rounds = vt_test::cases(200, 10);
  for (const Suite& su : kSuites) {
    for (uint32_t seq_bits : {sm::kSaSeq32, sm::kSaSeqEsn}) {
      SCOPED_TRACE(std::string(su.name) + (seq_bits == sm::kSaSeqEsn ? " ESN" : ""));
      const Bytes ckey = random_bytes(rng, su.key_len), mkey = random_bytes(rng, su.mac_key);
      Sa out, in;
      ASSERT_TRUE(make_esp(out, false, su.arrangement, seq_bits, open_alg(su.cipher, ckey),
                           su.mac ? open_alg(su.mac, mkey) : nullptr, su.block, su.iv, su.icv, 0xC0DE));
      ASSERT_TRUE(make_esp(in, true, su.arrangement, seq_bits, open_alg(su.cipher, ckey),
                           su.mac ? open_alg(su.mac, mkey) : nullptr, su.block, su.iv, su.icv, 0xC0DE));
      if (seq_bits == sm::kSaSeqEsn) {
        // Start just below an epoch boundary so the high half changes on the way.
        out.sa.seq = 0xFFFFFFF0ull;
        // The receiver works out the missing high half from the top of its window, so it must
        // start where the sender does. From 0xFFFFFFF0 the first packet is 0xFFFFFFF1 and the
        // sixteenth 0x100000000. Both values are set after make_esp, whose replay_init would reset
        // the window.
        in.window.top = 0xFFFFFFF0u;
      }
      for (size_t r = 0; r < rounds; ++r) {
        // Lengths run from 0 to 1399 bytes, so empty payloads and all remainders of the block size
        // can occur.
        const Bytes payload = random_bytes(rng, rng() % 1400);
        const uint32_t cpu = rng() % 4;
        sm::pkt_seg* pkt = make_packet(6, payload);
        ASSERT_EQ(sm::xf_apply_out(&out.sa, &pkt, 0, nullptr, cpu), sm::kXfOk);
        Bytes wire = packet_bytes(pkt);
        sm::pkt_free(pkt);
        ASSERT_TRUE(header_checksum_ok(wire));
        ASSERT_EQ(wire[9], 50);
        if (rng() % 4 == 0) {
          // A forged ICV or ciphertext: refused, and the SA's byte count does not move.
          Bytes forged = wire;
          // The flipped byte is one of the last icv bytes, which hold the ICV. The 44 narrows the
          // choice for very short packets: a 48-byte packet with an 8-byte ICV leaves the last 4.
          // No packet here is as short as 44 bytes, so the modulus is not zero.
          forged[forged.size() - 1 - rng() % std::min<size_t>(su.icv, forged.size() - 44)] ^= 0x40;
          std::memcpy(sm::pkt_alloc(&pkt, 32, 0, uint32_t(forged.size()), 32), forged.data(), forged.size());
          const uint64_t counted = in.sa.bytes;
          EXPECT_EQ(sm::xf_apply_in(&in.sa, &pkt, 0, nullptr, cpu), sm::kXfStatus15);
          EXPECT_EQ(in.sa.bytes, counted);
          sm::pkt_free(pkt);
        }
        // The genuine packet follows its forgery with the same sequence number and must still
        // open. It is copied from wire into a new buffer for each attempt, because the transform
        // changes the buffer in place.
        std::memcpy(sm::pkt_alloc(&pkt, 32, 0, uint32_t(wire.size()), 32), wire.data(), wire.size());
        ASSERT_EQ(sm::xf_apply_in(&in.sa, &pkt, 0, nullptr, cpu), sm::kXfOk) << r;
        const Bytes got = packet_bytes(pkt);
        sm::pkt_free(pkt);
        ASSERT_EQ(got[9], 6);
        ASSERT_TRUE(header_checksum_ok(got));
        ASSERT_EQ(Bytes(got.begin() + 20, got.end()), payload);
        // And once more: a replay.
        std::memcpy(sm::pkt_alloc(&pkt, 32, 0, uint32_t(wire.size()), 32), wire.data(), wire.size());
        // The packet is authentic and differs from the accepted one in nothing, so only the window
        // can refuse it. The result must be the replay code and not the ICV failure.
        ASSERT_EQ(sm::xf_apply_in(&in.sa, &pkt, 0, nullptr, cpu), sm::kXfReplay);
        sm::pkt_free(pkt);
      }
    }
  }
  EXPECT_EQ(sm::zpm_live_instances(sm::test::engine().plugins), 0u);
}

// The smallest ESP packets: every payload whose body pads to one cipher block (an empty UDP datagram or an ICMP
// echo without data in transport mode, over AES-CBC) goes out through our outbound SA and in through our inbound.
TEST(Transforms, OneBlockBodiesRoundTrip) {
  Registered reg;
  std::mt19937 rng(12);
  for (const Suite& su : kSuites) {
    SCOPED_TRACE(su.name);
    const Bytes ckey = random_bytes(rng, su.key_len), mkey = random_bytes(rng, su.mac_key);
    Sa out, in;
    ASSERT_TRUE(make_esp(out, false, su.arrangement, sm::kSaSeq32, open_alg(su.cipher, ckey),
                         su.mac ? open_alg(su.mac, mkey) : nullptr, su.block, su.iv, su.icv, 0xB10C));
    ASSERT_TRUE(make_esp(in, true, su.arrangement, sm::kSaSeq32, open_alg(su.cipher, ckey),
                         su.mac ? open_alg(su.mac, mkey) : nullptr, su.block, su.iv, su.icv, 0xB10C));
    // The two trailer bytes share the block with the payload, so the lengths run from 0 to 14 for
    // AES-CBC, 0 to 6 for 3DES and 0 to 2 for the 4-byte suites. The bound uses the block size
    // that xf_init settled on.
    for (uint32_t len = 0; len + 2 <= out.sa.block; ++len) {
      const Bytes payload = random_bytes(rng, len);
      sm::pkt_seg* pkt = make_packet(17, payload);
      ASSERT_EQ(sm::xf_apply_out(&out.sa, &pkt, 0, nullptr, 0), sm::kXfOk);
      const Bytes wire = packet_bytes(pkt);
      sm::pkt_free(pkt);
      // The body must take exactly one block, with no extra block of padding. For AES-CBC with
      // HMAC-SHA-256 that is 20 + 8 + 16 + 16 + 16 = 76 bytes at every length tried.
      ASSERT_EQ(wire.size(), 20u + 8 + su.iv + out.sa.block + su.icv) << len;
      std::memcpy(sm::pkt_alloc(&pkt, 32, 0, uint32_t(wire.size()), 32), wire.data(), wire.size());
      ASSERT_EQ(sm::xf_apply_in(&in.sa, &pkt, 0, nullptr, 0), sm::kXfOk) << len;
      const Bytes got = packet_bytes(pkt);
      EXPECT_EQ(Bytes(got.begin() + 20, got.end()), payload) << len;
      sm::pkt_free(pkt);
    }
  }
  EXPECT_EQ(sm::zpm_live_instances(sm::test::engine().plugins), 0u);
}

// An instance holds no cipher context until a packet needs one: each processor slot makes its own on its first
// use in a direction (an SA that carries nothing costs the engine no OpenSSL state), and packets sealed on one
// processor open on any other.
TEST(Transforms, ProcessorContextsAreMadeOnFirstUse) {
  Registered reg;
  std::mt19937 rng(7);
  // The expected number of contexts after one packet each way. A combined cipher needs one per
  // direction. AES-CBC with a MAC needs three to seal but two to open, since the receiver reads
  // the IV from the packet and generates none.
  struct Case {
    const Suite& suite;
    uint32_t sealing;  // contexts the first packet out makes: the cipher's, the CBC IV generator's, the MAC's
    uint32_t opening;  // and the first packet in
  };
  for (const Case& k : {Case{kSuites[0], 1, 1}, Case{kSuites[4], 3, 2}}) {
    const Suite& su = k.suite;
    SCOPED_TRACE(su.name);
    // Counts are compared with this starting value rather than with zero, so contexts held
    // elsewhere in the process do not disturb the test.
    const uint32_t before = intlcrypt::open_contexts();
    {
      const Bytes ckey = random_bytes(rng, su.key_len), mkey = random_bytes(rng, su.mac_key);
      Sa out, in;
      ASSERT_TRUE(make_esp(out, false, su.arrangement, sm::kSaSeq32, open_alg(su.cipher, ckey),
                           su.mac ? open_alg(su.mac, mkey) : nullptr, su.block, su.iv, su.icv, 0xFACE));
      ASSERT_TRUE(make_esp(in, true, su.arrangement, sm::kSaSeq32, open_alg(su.cipher, ckey),
                           su.mac ? open_alg(su.mac, mkey) : nullptr, su.block, su.iv, su.icv, 0xFACE));
      // Opening the instances and running xf_init on both SAs must not have created any context
      // yet.
      EXPECT_EQ(intlcrypt::open_contexts(), before);
      // Seals on one processor slot and opens on another. A failed ASSERT inside the lambda leaves
      // only the lambda, so the counts after it are still checked and may then fail as a
      // consequence.
      const auto round_trip = [&](uint32_t seal_cpu, uint32_t open_cpu) {
        const Bytes payload = random_bytes(rng, 100 + rng() % 200);
        sm::pkt_seg* pkt = make_packet(17, payload);
        ASSERT_EQ(sm::xf_apply_out(&out.sa, &pkt, 0, nullptr, seal_cpu), sm::kXfOk);
        const Bytes wire = packet_bytes(pkt);
        sm::pkt_free(pkt);
        std::memcpy(sm::pkt_alloc(&pkt, 32, 0, uint32_t(wire.size()), 32), wire.data(), wire.size());
        ASSERT_EQ(sm::xf_apply_in(&in.sa, &pkt, 0, nullptr, open_cpu), sm::kXfOk);
        const Bytes got = packet_bytes(pkt);
        EXPECT_EQ(Bytes(got.begin() + 20, got.end()), payload);
        sm::pkt_free(pkt);
      };
      round_trip(0, 0);
      EXPECT_EQ(intlcrypt::open_contexts(), before + k.sealing + k.opening);
      // The same processor again makes nothing (the MAC's slot is the calling thread's processor, which may move).
      round_trip(0, 0);
      if (su.mac == nullptr) {
        EXPECT_EQ(intlcrypt::open_contexts(), before + k.sealing + k.opening);
      }
      // All 64 pairs of slots are tried on the same two SAs. The sequence numbers keep rising from
      // one packet to the next, so the receiver's window accepts each of them.
      for (uint32_t seal = 0; seal < 8; ++seal)
        for (uint32_t open = 0; open < 8; ++open) round_trip(seal, open);
    }
    // The SAs' instances went, and their contexts with them.
    EXPECT_EQ(intlcrypt::open_contexts(), before);
  }
  EXPECT_EQ(sm::zpm_live_instances(sm::test::engine().plugins), 0u);
}

// Python's cryptography package decrypts our AES-GCM-256 and ChaCha20-Poly1305 ESP packets.
TEST(Transforms, OutboundEspOpensInPython) {
  const std::string py = vt_test::python();
  if (py.empty() || std::system((py + " -c 'import cryptography' 2>/dev/null").c_str()) != 0)
    GTEST_SKIP() << "python3 with the cryptography package is missing";
  Registered reg;
  std::mt19937 rng(8);
  // The process number in the name keeps test programs running at the same time from overwriting
  // each other's files. The two ciphers reuse the same names one after the other.
  const std::string base = (std::filesystem::temp_directory_path() / ("vt_esp_" + std::to_string(getpid()))).string();
  for (const char* cipher : {"AES-GCM", "Chacha20-Poly1305"}) {
    SCOPED_TRACE(cipher);
    const Bytes key = random_bytes(rng, 36);
    Sa out;
    ASSERT_TRUE(make_esp(out, false, 1, sm::kSaSeqEsn, open_alg(cipher, key), nullptr, 4, 8, 16, 0xABCD0001));
    // The next packet takes 0x1FFFFFFFF, so its high half is 1. The script has that half fixed as
    // 00000001, because it is not in the packet. A different start, or a second packet, would need
    // a different value there.
    out.sa.seq = 0x1FFFFFFFEull;
    const Bytes payload = random_bytes(rng, 333);
    sm::pkt_seg* pkt = make_packet(4, payload);
    ASSERT_EQ(sm::xf_apply_out(&out.sa, &pkt, 0, nullptr, 0), sm::kXfOk);
    const Bytes wire = packet_bytes(pkt);
    sm::pkt_free(pkt);
    {
      std::ofstream f(base + ".esp", std::ios::binary);
      f.write(reinterpret_cast<const char*>(wire.data() + 20), std::streamsize(wire.size() - 20));
    }
    const std::string algo = std::strcmp(cipher, "AES-GCM") == 0 ? "AESGCM" : "ChaCha20Poly1305";
    // Both classes are used in the same way, so only the imported name differs. The associated
    // data are the SPI, the high half and the low half. The nonce is the 4-byte salt and the
    // 8-byte IV, and the rest is ciphertext with the tag. The script then strips the padding and
    // keeps the next header byte. A wrong tag raises an exception, which makes the exit status
    // nonzero.
    const std::string script =
        "import sys\n"
        "from cryptography.hazmat.primitives.ciphers.aead import " +
        algo +
        " as A\n"
        "k=bytes.fromhex(sys.argv[1]); e=open(sys.argv[2],'rb').read()\n"
        "aad=e[0:4]+bytes.fromhex('00000001')+e[4:8]\n"
        "p=A(k[:32]).decrypt(k[32:]+e[8:16],e[16:],aad)\n"
        "n=p[-2]; open(sys.argv[3],'wb').write(p[:len(p)-2-n]+bytes([p[-1]]))\n";
    {
      std::ofstream f(base + ".py");
      f << script;
    }
    const std::string cmd = py + " " + base + ".py " + to_hex(key) + " " + base + ".esp " + base + ".out";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    std::ifstream f(base + ".out", std::ios::binary);
    const Bytes plain((std::istreambuf_iterator<char>(f)), {});
    Bytes want = payload;
    // The script appends the next header to the payload, and it must be the protocol number given
    // to make_packet.
    want.push_back(4);
    EXPECT_EQ(plain, want);
  }
  for (const char* ext : {".esp", ".py", ".out"}) std::filesystem::remove(base + ext);
}

TEST(Transforms, IpcompBothWaysAndBombs) {
  for (uint32_t type : {sm::kAlgDeflate, sm::kAlgLzs}) {
    SCOPED_TRACE(type);
    Sa out, in;
    for (Sa* s : {&out, &in}) {
      s->sa.proto = sm::kProtoIpcomp;
      s->sa.inbound = s == &in;
      s->sa.spi = 0x4242;
      s->sa.comp = open_builtin(type);
      ASSERT_TRUE(sm::xf_init(&s->sa));
    }
    Bytes text;
    // The phrase has 18 characters and the index wraps there, so the string's closing zero byte is
    // not copied. The repetition is what lets 1400 bytes shrink below the 400 checked for.
    for (int i = 0; i < 1400; ++i) text.push_back(uint8_t("compressible text "[i % 18]));
    sm::pkt_seg* pkt = make_packet(17, text);
    ASSERT_EQ(sm::xf_apply_out(&out.sa, &pkt, 0, nullptr, 0), sm::kXfOk);
    const Bytes wire = packet_bytes(pkt);
    EXPECT_EQ(wire[9], 108);
    EXPECT_LT(wire.size(), 400u);
    EXPECT_EQ(out.sa.comp_packets.load(), 1u);
    // The sender's buffer goes straight to the receiver without being copied, so the outbound
    // transform must leave a packet the inbound one can work on directly.
    ASSERT_EQ(sm::xf_apply_in(&in.sa, &pkt, 0, nullptr, 0), sm::kXfOk);
    const Bytes back = packet_bytes(pkt);
    EXPECT_EQ(back[9], 17);
    EXPECT_TRUE(header_checksum_ok(back));
    EXPECT_EQ(Bytes(back.begin() + 20, back.end()), text);
    sm::pkt_free(pkt);
    // Incompressible: sent unchanged, no counter moves.
    std::mt19937 rng(2);
    const Bytes noise = random_bytes(rng, 600);
    pkt = make_packet(17, noise);
    ASSERT_EQ(sm::xf_apply_out(&out.sa, &pkt, 0, nullptr, 0), sm::kXfOk);
    // The protocol stays 17 and not 108, so no IPComp header was added. The result is still
    // success, since data that do not shrink are an ordinary case and not a failure.
    EXPECT_EQ(packet_bytes(pkt)[9], 17);
    EXPECT_EQ(out.sa.comp_packets.load(), 1u);
    sm::pkt_free(pkt);
  }
  // A deflate bomb: 2 MiB of zeros in a few kilobytes. Refused, and the work buffer never passes 64 KiB.
  Sa in;
  in.sa.proto = sm::kProtoIpcomp;
  in.sa.inbound = true;
  in.sa.comp = open_builtin(sm::kAlgDeflate);
  ASSERT_TRUE(sm::xf_init(&in.sa));
  sm::deflate_state st{};
  const Bytes zeros(2 << 20, 0);
  Bytes bomb(8192);
  // len goes in as the room in the output buffer and comes back as the compressed size, to which
  // the buffer is then cut.
  uint32_t len = uint32_t(bomb.size());
  ASSERT_EQ(sm::deflate_compress(&st, zeros.data(), uint32_t(zeros.size()), bomb.data(), &len), 1);
  sm::deflate_release(&st);
  bomb.resize(len);
  // The IPComp header is written by hand: the next header, a zero flags byte and the two bytes of
  // the CPI. The compressed data follow it directly.
  Bytes payload = {17, 0, 0x42, 0x42};
  payload.insert(payload.end(), bomb.begin(), bomb.end());
  sm::pkt_seg* pkt = make_packet(108, payload);
  EXPECT_EQ(sm::xf_apply_in(&in.sa, &pkt, 0, nullptr, 0), sm::kXfNoBuffer);
  // The packet was handled on processor 0, so its work buffer is entry 0. The limit must stop the
  // output while it grows, since checking the size after full inflation would already have taken
  // the memory.
  EXPECT_LE(in.sa.work[0].len, sm::kIpcompMaxOutput);
  sm::pkt_free(pkt);
}

}  // namespace
