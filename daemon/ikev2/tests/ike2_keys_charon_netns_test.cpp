// Our derivations against strongSwan's: two charons in network namespaces set up a PSK IKE SA and a Child SA, rekey
// the Child SA (with PFS) and the IKE SA. From the shared secrets that the initiator logs and the nonces and SPIs of
// the captured messages (the encrypted ones opened with our own keys), we must reproduce every SKEYSEED, SK_* key and
// ESP key that it logged, and the AUTH value of its IKE_AUTH request. One run per proposal: PRF HMAC-SHA-256, -384
// and -512 with AES-CBC and HMAC, and AES-GCM.
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cm_services_table.h"
#include "ike/alg_vocab.h"
#include "ike/crypto_adapter.h"
#include "ikev2/ike2_vuzaro.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Runs a shell command and returns its exit status, or -1 when the pipe cannot be opened or the
// command ended by a signal. What it prints is appended to output, so text already there stays.
int run(const std::string& command, std::string* output = nullptr) {
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return -1;
  char buffer[4096];
  size_t n;
  // The pipe is read to its end even when nobody wants the text: closing it early could end the
  // command with SIGPIPE and change the status that callers compare with 0.
  while ((n = fread(buffer, 1, sizeof(buffer), pipe)) > 0) {
    if (output != nullptr) output->append(buffer, n);
  }
  const int status = pclose(pipe);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool have(const std::string& tool) { return run("command -v " + tool + " >/dev/null 2>&1") == 0; }

std::string hex(const Bytes& v) {
  std::string s;
  char t[3];
  for (uint8_t b : v) {
    std::snprintf(t, sizeof(t), "%02x", b);
    s += t;
  }
  return s;
}

// Exports a key in two calls, the first for the length and the second for the bytes, and drops the
// 24 bytes in front of the key. What remains is compared directly with the octets that charon
// logs.
Bytes key_bytes(uint64_t key) {
  // Handle 0 means that the object holds no such key, so the result is empty and nothing is
  // exported.
  if (key == 0) return {};
  uint32_t length = 0;
  EXPECT_EQ(ike_zp_export_keyblob(key, nullptr, &length), 0);
  Bytes blob(length);
  EXPECT_EQ(ike_zp_export_keyblob(key, blob.data(), &length), 0);
  return Bytes(blob.begin() + 24, blob.end());
}

// Every value that charon dumped, by name in logging order: "NN[IKE] <name> => N bytes @ ..." followed by rows
// "NN[IKE]    0: AA BB ..." of the same thread.
std::map<std::string, std::vector<Bytes>> log_values(const std::string& log) {
  std::map<std::string, std::vector<Bytes>> out;
  // The name is matched lazily up to the first " => ", and groups 1 to 3 are the thread, the name
  // and the announced length.
  const std::regex head(R"(^(\d+)\[(?:IKE|CHD)\] (.+?) => (\d+) bytes @)");
  const std::regex row(R"(^(\d+)\[(?:IKE|CHD)\] +\d+: ((?:[0-9A-F]{2} ?)+))");
  std::istringstream lines(log);
  std::string line;
  struct Open {
    std::string name;
    size_t length;
    Bytes value;
  };
  // Lines of different threads can interleave, so each thread has its own unfinished value. A new
  // head line of the same thread replaces one that was never completed.
  std::map<std::string, Open> open;  // by thread
  while (std::getline(lines, line)) {
    std::smatch m;
    if (std::regex_search(line, m, head)) {
      Open o{m[2].str(), std::stoul(m[3].str()), {}};
      // An empty value has no rows to complete it, so it is recorded here. Otherwise it would be
      // missing from the counts and shift the index of later values.
      if (o.length == 0) {
        out[o.name].push_back({});
      } else {
        open[m[1].str()] = o;
      }
      continue;
    }
    if (std::regex_search(line, m, row)) {
      auto it = open.find(m[1].str());
      if (it == open.end()) continue;
      std::istringstream octets(m[2].str());
      for (std::string o; octets >> o && it->second.value.size() < it->second.length;) {
        it->second.value.push_back(static_cast<uint8_t>(std::stoul(o, nullptr, 16)));
      }
      // Only a complete value is recorded. With 16 octets to a row, a 20-byte value stays open
      // after the first row and is stored when the second brings its 4 octets. A truncated dump is
      // left out, and the tests on the number of values notice it.
      if (it->second.value.size() == it->second.length) {
        out[it->second.name].push_back(it->second.value);
        open.erase(it);
      }
    }
  }
  return out;
}

// The IKE messages of an Ethernet capture, without the non-ESP marker.
std::vector<Bytes> read_pcap(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  const Bytes file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<Bytes> out;
  // A classic pcap file starts with a 24-byte header. Each record then has a 16-byte header with
  // the captured length at offset 8, read here as little-endian.
  size_t at = 24;
  while (file.size() >= at + 16) {
    const uint32_t captured = file[at + 8] | file[at + 9] << 8 | file[at + 10] << 16 | uint32_t(file[at + 11]) << 24;
    at += 16;
    if (file.size() - at < captured) break;
    const uint8_t* frame = file.data() + at;
    // The position moves past the frame before the filters below, so that each continue goes on
    // with the next record.
    at += captured;
    // An Ethernet header (14), the smallest IPv4 header (20) and a UDP header (8) must fit, and
    // the EtherType must be IPv4.
    if (captured < 14 + 20 + 8 || frame[12] != 0x08 || frame[13] != 0x00) continue;
    const uint8_t* ip = frame + 14;
    // The header length counts 32-bit words: a first byte of 0x45 gives 5 * 4 = 20 bytes. With IP
    // options it is longer, so the frame size is checked again with the real value.
    const size_t ihl = (ip[0] & 15) * 4u;
    if (ip[9] != 17 || captured < 14 + ihl + 8) continue;
    const uint8_t* udp = ip + ihl;
    // The UDP length includes its own 8-byte header. It sets the end of the payload, not the
    // captured length, because short Ethernet frames carry padding.
    const size_t length = (udp[4] << 8 | udp[5]);
    if (length < 8 + 28 || 14 + ihl + length > captured) continue;
    const uint8_t* payload = udp + 8;
    size_t n = length - 8;
    // On the NAT traversal port IKE follows four zero bytes. Without them the payload starts with
    // the initiator's SPI, which is not zero.
    if (std::memcmp(payload, "\0\0\0\0", 4) == 0) {
      payload += 4;
      n -= 4;
    }
    const uint32_t stated = uint32_t(payload[24]) << 24 | payload[25] << 16 | payload[26] << 8 | payload[27];
    // Version 2.0 and a header length equal to the payload size tell IKE messages from other UDP
    // traffic.
    if (n >= 28 && payload[17] == 0x20 && stated == n) out.emplace_back(payload, payload + n);
  }
  return out;
}

// The type is not in a payload's own header: it comes from the header before it. The body is a
// copy and does not depend on the message buffer.
struct Payload {
  uint8_t type;
  Bytes body;  // after the generic header
};

// Follows the chain of generic payload headers. With first = 33 and a header of 28 00 00 2C, it
// adds type 33 with a 40-byte body, then reads the next header as type 40 (0x28).
std::vector<Payload> payloads(const uint8_t* p, size_t length, uint8_t first) {
  std::vector<Payload> out;
  size_t at = 0;
  for (uint8_t next = first; next != 0 && length - at >= 4;) {
    const size_t n = size_t(p[at + 2]) << 8 | p[at + 3];
    // A length below 4 would not move past its own header, and 0 would loop forever. A malformed
    // chain gives an empty list, never a partial one.
    if (n < 4 || n > length - at) return {};
    out.push_back({next, Bytes(p + at + 4, p + at + n)});
    next = p[at];
    at += n;
  }
  return out;
}

// Returns the first payload of the type, or null. The pointer goes into the list, so it is valid
// only while that list lives unchanged.
const Payload* find(const std::vector<Payload>& list, uint8_t type) {
  for (const auto& p : list) {
    if (p.type == type) return &p;
  }
  return nullptr;
}

// Holds a logged shared secret as a key handle for the length of a scope. The algorithm ID is the
// same in every run, whatever the PRF of the proposal.
struct Secret {
  explicit Secret(const Bytes& bytes) {
    EXPECT_EQ(ike_zp_open_key_bytes(0, 0x07005000, IKE2_CTX_PRF, 0, bytes.data(), static_cast<uint32_t>(bytes.size()),
                                    &handle),
              0);
  }
  ~Secret() { ike_zp_close(&handle); }
  uint64_t handle = 0;
};

// An IKE SA as each end sees it: index 0 the initiator's object, 1 the responder's.
struct IkeSa {
  Ike2Vuzaro side[2];
  // First index the end, second the key: 0 is SK_pi and 1 is SK_pr at both ends. The destructor
  // closes these handles.
  uint64_t skp[2][2] = {};
  Bytes spii, spir;
  ~IkeSa() {
    for (auto& s : skp) {
      for (uint64_t& k : s) ike_zp_close(&k);
    }
  }
  // Opens a message of this SA into its inner payloads; false when it does not verify.
  bool open(const Bytes& d, std::vector<Payload>& inner) {
    inner.clear();
    // Byte 16 of the IKE header is the first payload type, and 46 is the Encrypted payload.
    if (d[16] != 46) return false;
    // This flag marks the original initiator of the IKE SA, not the sender of a request. A message
    // with it set is read by the responder's object, which holds the matching receiving keys.
    const bool fromInitiator = (d[19] & 0x08) != 0;
    Ike2Vuzaro& reader = side[fromInitiator ? 1 : 0];
    // Decryption works in place, so it gets a copy and the captured message stays as it was.
    Bytes m = d;
    const uint32_t length = static_cast<uint32_t>(m.size()) - reader.icvLength();
    // The IV starts at 32: 28 bytes of IKE header and 4 of the Encrypted payload's generic header.
    // The length given ends before the ICV.
    if (reader.unprotectInbound(m.data(), 32, length) != 0) return false;
    const uint32_t start = 32 + reader.ivLength();
    // The last decrypted byte is the pad length. With 48 bytes of plaintext and a pad length of 7,
    // the inner payloads take 48 - 7 - 1 = 40.
    const uint32_t pad = m[length - 1];
    if (length < start + pad + 1) return false;
    inner = payloads(m.data() + start, length - start - pad - 1, d[28]);
    // Byte 28 names the first inner payload. When it is 0 the message is validly empty; otherwise
    // an empty list means that the chain was malformed.
    return d[28] == 0 || !inner.empty();
  }
};

// The strings configure charon and the IDs configure our side, so both must describe the same
// suite. An integrity ID of 0 means combined mode without integrity keys.
struct Proposal {
  const char* name;
  const char* ike;
  const char* esp;
  IkeAlgId encryption, integrity, prf, espEncryption, espIntegrity;
};

// GoogleTest finds this by the argument's type and prints the name instead of the raw bytes of the
// parameter.
void PrintTo(const Proposal& p, std::ostream* os) { *os << p.name; }

class Ike2KeysCharon : public ::testing::TestWithParam<Proposal> {};

// The keys of the first SA come from IKE_SA_INIT, then the capture is read in order. The response
// that rekeys the IKE SA supplies the second SA's keys, which must exist before any message with
// its SPI is opened.
TEST_P(Ike2KeysCharon, OurDerivationsReproduceCharonsKeys) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root for network namespaces";
  if (access("/usr/lib/ipsec/charon", X_OK) != 0 || !have("swanctl") || !have("tcpdump") || !have("ip"))
    GTEST_SKIP() << "strongSwan's charon and swanctl, tcpdump and iproute2 are needed";
  const Proposal& p = GetParam();
  // The suffix keeps the two SHA-256 runs apart: both have 0x5000 in the low PRF bits, giving
  // names that end in "20480c" and "20480g".
  const std::string dir = "/tmp/ike2_keys_charon_" + std::to_string(getpid()) + "_" + std::to_string(p.prf & 0xFFFF) +
                          (p.integrity == 0 ? "g" : "c");
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  const std::string script = std::string(VT_SOURCE_DIR) + "/daemon/ikev2/tests/charon_rekey_pair.sh";
  std::string output;
  ASSERT_EQ(run("cd " + dir + " && IKEP=" + p.ike + " ESPP=" + p.esp + " timeout 100 sh " + script + " 2>&1", &output),
            0)
      << output;
  std::string log;
  run("cat " + dir + "/a/charon.log", &log);
  auto logged = log_values(log);
  const std::vector<Bytes> messages = read_pcap(dir + "/cap.pcap");
  ASSERT_FALSE(messages.empty());

  Ike2VuzaroAlgs algs;
  algs.encryption = p.encryption;
  algs.integrity = p.integrity;
  algs.prf = p.prf;
  // The order must match the array of our handles in derive, which pairs them by index.
  const char* const kSkNames[] = {"Sk_d secret",  "Sk_ai secret", "Sk_ar secret", "Sk_ei secret",
                                  "Sk_er secret", "Sk_pi secret", "Sk_pr secret"};
  // One value from the initial IKE SA and one from its rekey. These checks also make the later
  // indexing by n valid.
  ASSERT_EQ(logged["SKEYSEED"].size(), 2u) << log.substr(0, 3000);
  ASSERT_EQ(logged["shared Diffie Hellman secret"].size(), 2u);
  // The fourth character is 'a' only for SK_ai and SK_ar, which must be absent from the log with
  // AES-GCM.
  for (const char* name : kSkNames)
    ASSERT_EQ(logged[name].size(), p.integrity == 0 && name[3] == 'a' ? 0u : 2u) << name;

  // Derives an IKE SA's keys at both ends and compares them with the n-th logged set.
  const auto derive = [&](IkeSa& sa, size_t n, const Bytes& nonces, uint32_t niLength, const IkeSa* old) {
    Secret gir(logged["shared Diffie Hellman secret"][n]);
    const Ike2Nonces ns{nonces.data(), static_cast<uint32_t>(nonces.size()), niLength};
    for (uint32_t s = 0; s < 2; ++s) {
      ASSERT_EQ(sa.side[s].openProviders(algs), 0);
      uint64_t skeyseed = 0;
      // The first SA starts from the nonces and the shared secret alone. A rekey also needs SK_d
      // of the old SA, taken from the same end's object.
      if (old == nullptr) {
        ASSERT_EQ(sa.side[s].computeSkeyseed(gir.handle, ns, &skeyseed), 0);
      } else {
        ASSERT_EQ(sa.side[s].computeRekeySkeyseed(old->side[s], gir.handle, ns, {}, &skeyseed), 0);
      }
      EXPECT_EQ(hex(key_bytes(skeyseed)), hex(logged["SKEYSEED"][n])) << "SKEYSEED " << n;
      Ike2IkeKeyInput input;
      input.responder = s == 1;
      // Local and remote change places at the responder. The bytes are copied as they stand on the
      // wire, without conversion to host order.
      std::memcpy(&input.localSpi, (s == 0 ? sa.spii : sa.spir).data(), 8);
      std::memcpy(&input.remoteSpi, (s == 0 ? sa.spir : sa.spii).data(), 8);
      ASSERT_EQ(sa.side[s].deriveIkeKeys(skeyseed, input, ns, &sa.skp[s]), 0);
      ike_zp_close(&skeyseed);
    }
    // The initiator's object holds its sending keys at index 0.
    const Ike2Vuzaro& i = sa.side[0];
    const uint64_t ours[] = {i.skd(),     i.integrity(0), i.integrity(1), i.cipher(0),
                             i.cipher(1), sa.skp[0][0],   sa.skp[0][1]};
    for (size_t k = 0; k < 7; ++k) {
      // Nothing is logged for SK_ai and SK_ar in combined mode, so there is no n-th value to
      // compare.
      if (logged[kSkNames[k]].size() <= n) continue;
      EXPECT_EQ(hex(key_bytes(ours[k])), hex(logged[kSkNames[k]][n])) << kSkNames[k] << " " << n;
    }
    EXPECT_EQ(key_bytes(sa.side[1].cipher(1)), key_bytes(i.cipher(0)));
  };

  // IKE_SA_INIT: SPIs and nonces in the clear.
  const Bytes* init_request = nullptr;
  const Bytes* init_response = nullptr;
  for (const Bytes& d : messages) {
    // Exchange 34 is IKE_SA_INIT and flag 0x20 marks a response. The last request wins, since an
    // initiator may have to repeat it and AUTH covers the one that was accepted.
    if (d[18] == 34 && (d[19] & 0x20) == 0) init_request = &d;
    // A response with a zero responder SPI, such as a request for a cookie, sets up no SA and is
    // passed over.
    if (d[18] == 34 && (d[19] & 0x20) != 0 && std::any_of(d.begin() + 8, d.begin() + 16, [](uint8_t b) { return b; }))
      init_response = &d;
  }
  ASSERT_TRUE(init_request != nullptr && init_response != nullptr);
  const auto req = payloads(init_request->data() + 28, init_request->size() - 28, (*init_request)[16]);
  const auto resp = payloads(init_response->data() + 28, init_response->size() - 28, (*init_response)[16]);
  ASSERT_TRUE(find(req, 40) && find(resp, 40));
  const Bytes ni = find(req, 40)->body, nr = find(resp, 40)->body;
  Bytes nonces = ni;
  nonces.insert(nonces.end(), nr.begin(), nr.end());
  IkeSa first;
  // Both SPIs are taken from the response, because the responder's is still zero in the request.
  first.spii.assign(init_response->begin(), init_response->begin() + 8);
  first.spir.assign(init_response->begin() + 8, init_response->begin() + 16);
  derive(first, 0, nonces, static_cast<uint32_t>(ni.size()), nullptr);

  // IKE_AUTH request: opened with our keys; its AUTH is prf(prf(PSK, pad), message 1 | Nr | prf(SK_pi, IDi')).
  CM::SetPresharedKey("charon", "shared secret of the test");
  // The counters prove that each branch below ran. Without them a capture that lacks a rekey would
  // pass unnoticed.
  size_t auths = 0, child_rekeys = 0, ike_rekeys = 0, opened = 0, opened_second = 0;
  std::vector<Payload> rekey_request;
  IkeSa second;
  Ike2ChildSaRecords initial_child;
  for (const Bytes& d : messages) {
    if (d[18] == 34) continue;
    const bool request = (d[19] & 0x20) == 0;
    // The initiator's SPI decides which IKE SA a message belongs to.
    if (!std::equal(d.begin(), d.begin() + 8, first.spii.begin())) {
      // Messages of the rekeyed IKE SA (its Delete at the end) open with its keys.
      std::vector<Payload> inner;
      ASSERT_FALSE(second.spii.empty());
      ASSERT_TRUE(std::equal(d.begin(), d.begin() + 8, second.spii.begin()));
      ASSERT_TRUE(second.open(d, inner)) << "exchange " << int(d[18]);
      ++opened_second;
      continue;
    }
    std::vector<Payload> inner;
    ASSERT_TRUE(first.open(d, inner)) << "exchange " << int(d[18]);
    ++opened;
    // Exchange 35 is IKE_AUTH. Among the payload types, 35 is the initiator's ID and 39 is AUTH.
    if (d[18] == 35 && request) {
      const Payload* id = find(inner, 35);
      const Payload* auth = find(inner, 39);
      ASSERT_TRUE(id && auth);
      ASSERT_EQ(auth->body[0], 2);  // shared key MAC
      std::vector<uint8_t> maced;
      // The first 4 bytes of the ID body, its type and reserved bytes, are passed apart from the
      // identity. The key is the responder's own copy of SK_pi.
      ASSERT_EQ(first.side[1].computeMacedId(first.skp[1][0], id->body.data(), id->body.data() + 4,
                                             static_cast<uint32_t>(id->body.size() - 4), maced),
                0);
      Ike2AuthInput input;
      // The entries point into the request, the nonce and the MACed ID without copying, so these
      // must outlive the verification.
      input.octets = {{init_request->data(), static_cast<uint32_t>(init_request->size())},
                      {nr.data(), static_cast<uint32_t>(nr.size())},
                      {maced.data(), static_cast<uint32_t>(maced.size())}};
      bool matches = false;
      // The MAC follows 4 bytes of method and reserved space. A wrong MAC still returns 0 and
      // shows only in matches, so both are checked.
      ASSERT_EQ(first.side[1].verifyAuth({IKE2_CRED_NAMED_PSK, "charon", 0}, input, 0, auth->body.data() + 4,
                                         static_cast<uint32_t>(auth->body.size() - 4), &matches),
                0);
      EXPECT_TRUE(matches);
      ++auths;
    }
    // Kept until the response arrives, because deriving the new keys takes the nonces and SPIs of
    // both messages.
    if (d[18] == 36 && request) rekey_request = inner;
    if (d[18] == 36 && !request) {
      const Payload* sa_req = find(rekey_request, 33);
      const Payload* sa_resp = find(inner, 33);
      ASSERT_TRUE(sa_req && sa_resp && find(rekey_request, 40) && find(inner, 40));
      Bytes n2 = find(rekey_request, 40)->body;
      const uint32_t ni2 = static_cast<uint32_t>(n2.size());
      const Bytes& nr2 = find(inner, 40)->body;
      n2.insert(n2.end(), nr2.begin(), nr2.end());
      // Byte 5 of the SA body is the protocol of its first proposal: 1 is IKE. Byte 6 is the SPI
      // size, and the SPI itself starts at byte 8.
      if (sa_resp->body[5] == 1) {
        // The IKE SA's rekey: SPIs from the proposals, SKEYSEED from the old SK_d.
        ASSERT_EQ(sa_req->body[6], 8);
        second.spii.assign(sa_req->body.begin() + 8, sa_req->body.begin() + 16);
        second.spir.assign(sa_resp->body.begin() + 8, sa_resp->body.begin() + 16);
        derive(second, 1, n2, ni2, &first);
        ++ike_rekeys;
      } else {
        // The Child SA's rekey with PFS: KEYMAT = prf+(SK_d, g^ir | Ni | Nr).
        ASSERT_EQ(logged["DH secret"].size(), 1u);
        // This secret belongs to the Child SA's own key exchange and is logged under another name
        // than those of the IKE SAs.
        Secret gir(logged["DH secret"][0]);
        ASSERT_EQ(logged["seed"].size(), 2u);
        Bytes seed = logged["DH secret"][0];
        seed.insert(seed.end(), n2.begin(), n2.end());
        // Comparing the seed by itself tells a wrong input from a wrong expansion when the keys
        // below differ.
        EXPECT_EQ(hex(logged["seed"][1]), hex(seed));
        Ike2ChildSaRecords records;
        records[IKE2_CHILD_ESP].first = p.espEncryption;
        records[IKE2_CHILD_ESP].second = p.espIntegrity;
        ASSERT_EQ(first.side[0].deriveChildKeys(records, gir.handle, {n2.data(), static_cast<uint32_t>(n2.size()), ni2},
                                                nullptr, false, {}),
                  0);
        const auto& keys = records[IKE2_CHILD_ESP].keys;
        // The first index is the direction, 0 for outbound, and the second is 0 for encryption and
        // 1 for integrity. Entry 1 in the log is the rekeyed Child SA.
        EXPECT_EQ(hex(key_bytes(keys[0][0])), hex(logged["encryption initiator key"].at(1)));
        EXPECT_EQ(hex(key_bytes(keys[1][0])), hex(logged["encryption responder key"].at(1)));
        if (p.espIntegrity != 0) {
          EXPECT_EQ(hex(key_bytes(keys[0][1])), hex(logged["integrity initiator key"].at(1)));
          EXPECT_EQ(hex(key_bytes(keys[1][1])), hex(logged["integrity responder key"].at(1)));
        }
        ++child_rekeys;
      }
    }
  }
  EXPECT_EQ(auths, 1u);
  EXPECT_EQ(child_rekeys, 1u);
  EXPECT_EQ(ike_rekeys, 1u);
  // IKE_AUTH and the two rekeys make six messages; at least two more, such as a Delete and its
  // answer, must open with the old keys.
  EXPECT_GE(opened, 8u);
  EXPECT_GE(opened_second, 2u);
  // The first Child SA: KEYMAT = prf+(SK_d, Ni | Nr) of IKE_SA_INIT's nonces, as the responder derives it too.
  ASSERT_GE(logged["seed"].size(), 1u);
  EXPECT_EQ(hex(logged["seed"][0]), hex(nonces));
  for (uint32_t s = 0; s < 2; ++s) {
    Ike2ChildSaRecords records;
    records[IKE2_CHILD_ESP].first = p.espEncryption;
    records[IKE2_CHILD_ESP].second = p.espIntegrity;
    // A shared secret of 0 means no PFS, so only the nonces go into the seed.
    ASSERT_EQ(first.side[s].deriveChildKeys(
                  records, 0, {nonces.data(), static_cast<uint32_t>(nonces.size()), static_cast<uint32_t>(ni.size())},
                  nullptr, s == 1, {}),
              0);
    // Index 0 is outbound: the initiator's key for the initiator, the responder's for the responder.
    const auto& keys = records[IKE2_CHILD_ESP].keys;
    // At s = 0 the initiator's key is outbound, keys[0]; at s = 1 the responder receives with it,
    // so it is keys[1]. The responder's key is at s ^ 1.
    EXPECT_EQ(hex(key_bytes(keys[s][0])), hex(logged["encryption initiator key"].at(0)));
    EXPECT_EQ(hex(key_bytes(keys[s ^ 1][0])), hex(logged["encryption responder key"].at(0)));
    if (p.espIntegrity != 0) {
      EXPECT_EQ(hex(key_bytes(keys[s][1])), hex(logged["integrity initiator key"].at(0)));
      EXPECT_EQ(hex(key_bytes(keys[s ^ 1][1])), hex(logged["integrity responder key"].at(0)));
    }
  }
  CM::ClearPresharedKeys();
  // After a failure the directory stays, with charon's log and the capture to look into.
  if (!HasFailure()) std::filesystem::remove_all(dir);
}

// In three of the rows the IKE and ESP key sizes or IDs tell the two apart only where they differ,
// as in Sha512Cbc with AES-256 for IKE and AES-128 for ESP. The names become part of the test
// names, so they may hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Proposals, Ike2KeysCharon,
    ::testing::Values(Proposal{"Sha256Cbc", "aes128-sha256-prfsha256-modp2048", "aes128-sha256-modp2048", 0x02002F10,
                               0x67005000, 0x07005000, 0x02002F10, 0x67005000},
                      Proposal{"Sha384Cbc", "aes256-sha384-prfsha384-modp2048", "aes256-sha384-modp2048", 0x02002F20,
                               0xA7005100, 0x07005100, 0x02002F20, 0xA7005100},
                      Proposal{"Sha512Cbc", "aes256-sha512-prfsha512-modp2048", "aes128-sha512-modp2048", 0x02002F20,
                               0xC7005200, 0x07005200, 0x02002F10, 0xC7005200},
                      Proposal{"Sha256Gcm", "aes256gcm16-prfsha256-modp2048", "aes128gcm16-modp2048", 0x64002F20, 0,
                               0x07005000, 0x64002F10, 0}),
    [](const ::testing::TestParamInfo<Proposal>& param_info) { return std::string(param_info.param.name); });

}  // namespace
