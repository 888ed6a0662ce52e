// strongSwan's AES-CBC + HMAC-SHA-256 protected messages through our CBC reader: two charons in network namespaces
// negotiate aes256-sha256-modp2048 with a preshared key, the initiator takes an address and a DNS server from the
// responder's pool, then terminates. The SK keys come from the initiator's level-4 IKE log; every IKE_AUTH and
// INFORMATIONAL message verifies and decrypts, a flipped ICV octet is an integrity failure, and the Delete request
// re-encrypted by us (with a fresh random IV) decrypts in tshark with the same keys.
#include <ikev2/payloads/ike2_cp.h>
#include <ikev2/payloads/ike2_id_auth.h>
#include <ikev2/payloads/ike2_notify.h>
#include <ikev2/payloads/ike2_sk.h>
#include <ikev2/payloads/ike2_ts.h>
#include <ike/in_message.h>

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <set>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// The strongSwan run of these tests, kept in one place so that it can move onto the shared test harness.
namespace charon_run {

// Runs the command through the shell and returns its exit status, or -1 when the pipe can't be
// opened or the command was ended by a signal. The output is read to its end even when the caller
// passes no string, so a talkative command can't block on a full pipe before pclose waits for it.
int run(const std::string& command, std::string* output = nullptr) {
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return -1;
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof(buffer), pipe)) > 0)
    if (output != nullptr) output->append(buffer, n);
  const int status = pclose(pipe);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Relies on the shell's own "command -v", which exits with 0 when the name resolves; the output is
// dropped because the status alone decides.
bool have(const std::string& tool) { return run("command -v " + tool + " >/dev/null 2>&1") == 0; }

// Two namespaces, two charons with a PSK connection of the given IKE proposal; a pool on the responder; the
// initiator's level-4 IKE log in a/charon.log and the responder side's capture in cap.pcap.
const char* const kScript = R"SH(
set -u
D=$(pwd); A=vtcbA$$; B=vtcbB$$; P="$1"; M="${2:-psk}"
ip netns del $A 2>/dev/null; ip netns del $B 2>/dev/null
ip netns add $A && ip netns add $B && ip -n $A link add va type veth peer name vb netns $B &&
ip -n $A addr add 192.0.2.1/24 dev va && ip -n $B addr add 192.0.2.2/24 dev vb &&
ip -n $A link set va up && ip -n $B link set vb up && ip -n $A link set lo up && ip -n $B link set lo up || exit 2
for n in a b; do
  mkdir -p $n/run $n/swanctl
  if [ $n = a ]; then me=192.0.2.1; peer=192.0.2.2; id=a.vt; pid=b.vt; vips="vips = 0.0.0.0"; pools="";
    mine=psk; theirs=psk; [ $M = eap ] && mine=eap-md5
  else me=192.0.2.2; peer=192.0.2.1; id=b.vt; pid=a.vt; vips=""; pools="pools = p";
    mine=psk; theirs=psk; [ $M = eap ] && theirs=eap-md5; fi
  cat > $n/strongswan.conf <<EOC
charon {
  load = random nonce kdf aes sha1 sha2 md5 hmac gmp openssl attr eap-identity eap-md5 kernel-libipsec kernel-netlink socket-default vici
  retransmit_tries = 2
  retransmit_timeout = 1
  retransmit_base = 1.4
  plugins { vici { socket = unix://$D/$n/charon.vici } }
  filelog { log { path = $D/$n/charon.log
    default = 1
    ike = 4 } }
}
swanctl { socket = unix://$D/$n/charon.vici }
EOC
  cat > $n/swanctl/swanctl.conf <<EOC
connections { c { remote_addrs = $peer
  local_addrs = $me
  version = 2
  $vips
  $pools
  local { auth = $mine
    id = $id }
  remote { auth = $theirs
    id = $pid }
  proposals = $P
  children { c { esp_proposals = aes128gcm16
    local_ts = 10.9.0.0/24
    remote_ts = 10.8.0.0/24 } } } }
pools { p { addrs = 10.9.9.0/28
  dns = 10.9.0.53 } }
secrets { ike { id = b.vt
    secret = "wire45-preshared" }
  eap { id = a.vt
    secret = "wire45-eap" } }
EOC
done
ip netns exec $B timeout 25 tcpdump --immediate-mode -i vb -w cap.pcap udp >tcpdump.log 2>&1 &
TD=$!
ip netns exec $A unshare --mount --propagation private sh -c "mount --bind $D/a/run /run && exec env STRONGSWAN_CONF=$D/a/strongswan.conf /usr/lib/ipsec/charon" > a/charon.out 2>&1 &
CA=$!
ip netns exec $B unshare --mount --propagation private sh -c "mount --bind $D/b/run /run && exec env STRONGSWAN_CONF=$D/b/strongswan.conf /usr/lib/ipsec/charon" > b/charon.out 2>&1 &
CB=$!
i=0; while { [ ! -S a/charon.vici ] || [ ! -S b/charon.vici ]; } && [ $i -lt 100 ]; do sleep 0.1; i=$((i+1)); done
sleep 0.3
ip netns exec $B env STRONGSWAN_CONF=$D/b/strongswan.conf SWANCTL_DIR=$D/b/swanctl swanctl --load-all > b/swanctl.log 2>&1
ip netns exec $A env STRONGSWAN_CONF=$D/a/strongswan.conf SWANCTL_DIR=$D/a/swanctl swanctl --load-all > a/swanctl.log 2>&1
ip netns exec $A env STRONGSWAN_CONF=$D/a/strongswan.conf timeout 10 swanctl --initiate --child c --timeout 8 >> a/swanctl.log 2>&1
sleep 0.3
ip netns exec $A env STRONGSWAN_CONF=$D/a/strongswan.conf timeout 10 swanctl --terminate --ike c --timeout 5 >> a/swanctl.log 2>&1
sleep 0.5
kill $TD 2>/dev/null; wait $TD
kill $CA $CB 2>/dev/null; wait $CA; wait $CB
ip netns del $A; ip netns del $B
exit 0
)SH";

// The UDP payloads of an Ethernet pcap file, without the non-ESP marker; ESP (non-zero marker) is left out. The
// frame numbers (from 1) of the payloads kept go to `frames` when given.
std::vector<Bytes> read_pcap(const std::string& path, std::vector<uint32_t>* frames = nullptr) {
  std::ifstream in(path, std::ios::binary);
  const Bytes file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<Bytes> out;
  // A pcap file opens with a 24-octet global header. A missing file reads as empty and ends here
  // too, so the caller gets an empty list and no error.
  if (file.size() < 24) return out;
  size_t at = 24;
  uint32_t frame_number = 0;
  // `at` stays at or below the file size, so this unsigned subtraction can't wrap; each record
  // needs 16 octets of header before its data.
  while (file.size() - at >= 16) {
    // Counted before any filter, since tshark numbers each record of the file; counting kept
    // payloads instead would pair later messages with the wrong frame text.
    ++frame_number;
    // The captured length is read as little-endian. The top octet is widened to uint32_t first, so
    // that a value of 128 or more isn't shifted into the sign bit of an int.
    const uint32_t captured = file[at + 8] | file[at + 9] << 8 | file[at + 10] << 16 | uint32_t(file[at + 11]) << 24;
    at += 16;
    // A last record cut short by stopping the capture ends the walk; the payloads gathered so far
    // are still returned.
    if (file.size() - at < captured) break;
    const uint8_t* frame = file.data() + at;
    at += captured;
    // The least that can hold a UDP datagram is 14 octets of Ethernet, 20 of IPv4 and 8 of UDP, 42
    // together. EtherType 0x0800 is IPv4, so ARP and IPv6 frames drop out here.
    if (captured < 14 + 20 + 8 || frame[12] != 0x08 || frame[13] != 0x00) continue;
    const uint8_t* ip = frame + 14;
    // The low four bits count 32-bit words: a first octet of 0x45 gives 5 * 4 = 20 octets. With IP
    // options the header is longer, hence the second size check below.
    const size_t ihl = (ip[0] & 15) * 4u;
    if (ip[9] != 17 || captured < 14 + ihl + 8) continue;
    const uint8_t* udp = ip + ihl;
    // The UDP length includes its own 8-octet header, so a minimum of 12 leaves the four octets
    // that the marker test reads. Taking the size from here and not from the frame also keeps
    // Ethernet padding out of the payload.
    const size_t length = (udp[4] << 8 | udp[5]);
    if (length < 12 || 14 + ihl + length > captured) continue;
    const uint8_t* payload = udp + 8;
    size_t n = length - 8;
    // Decided by the destination port. On 4500 four zero octets stand before an IKE message, while
    // an ESP packet has its non-zero SPI in that place.
    const bool natt = (udp[2] << 8 | udp[3]) == 4500;
    if (natt) {
      if (payload[0] != 0 || payload[1] != 0 || payload[2] != 0 || payload[3] != 0) continue;
      payload += 4;
      n -= 4;
    }
    // 28 octets is the fixed IKE header. The tests index octets 16, 18 and 19 of each returned
    // payload without a check of their own and depend on this one.
    if (n < 28) continue;
    out.emplace_back(payload, payload + n);
    if (frames != nullptr) frames->push_back(frame_number);
  }
  return out;
}

// A key from charon's log: "<name> secret => N bytes @ ..." and hex dump lines "  0: AA BB ...".
Bytes log_key(const std::string& log, const std::string& name) {
  // Takes the first match in the log, so the keys are those of the first IKE SA. A name that isn't
  // logged gives an empty key, which the callers' size checks turn into a failure.
  const size_t at = log.find(name + " secret => ");
  if (at == std::string::npos) return {};
  // 11 is the length of " secret => ", so the number parsed is the N of "N bytes"; stoul stops at
  // the space after it.
  const size_t bytes = std::stoul(log.substr(at + name.size() + 11));
  Bytes key;
  std::istringstream lines(log.substr(at));
  std::string line;
  // Drops the rest of the announcing line, so that the loop starts at the first dump row.
  std::getline(lines, line);
  // One row is an offset, a colon and 1 to 16 upper-case octets separated by single spaces. A
  // 32-octet key therefore takes two rows, and the text column behind the octets stays out of the
  // match.
  const std::regex row(R"((\d+): ((?:[0-9A-F]{2} ){0,15}[0-9A-F]{2}))");
  while (key.size() < bytes && std::getline(lines, line)) {
    std::smatch m;
    // A line that is no dump row ends the key early. The result is then shorter than announced and
    // not padded, so callers must compare its size.
    if (!std::regex_search(line, m, row)) break;
    std::istringstream hex(m[2].str());
    for (std::string octet; hex >> octet && key.size() < bytes;)
      key.push_back(static_cast<uint8_t>(std::stoul(octet, nullptr, 16)));
  }
  return key;
}

// One datagram as a raw-IP pcap file, 192.0.2.1:500 to 192.0.2.2:500.
void write_pcap(const std::string& path, const Bytes& datagram) {
  // Little-endian pcap header: magic, version 2.4, zero time fields, a snapshot length of 65535
  // and link type 101, raw IP, which is why no Ethernet header is written below.
  Bytes pcap = {0xD4, 0xC3, 0xB2, 0xA1, 2, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 0, 0, 101, 0, 0, 0};
  // Each length includes its own header: a datagram of 100 octets gives a UDP length of 108 and an
  // IP length of 128.
  const uint32_t udp_length = 8 + static_cast<uint32_t>(datagram.size()), ip_length = 20 + udp_length;
  // Zero timestamps, then the captured and the original length, equal because nothing is cut. Just
  // the low 16 bits are written, which suits datagrams whose IP length fits in 65535, the bound of
  // the IP header as well.
  const uint8_t record[16] = {0,
                              0,
                              0,
                              0,
                              0,
                              0,
                              0,
                              0,
                              static_cast<uint8_t>(ip_length),
                              static_cast<uint8_t>(ip_length >> 8),
                              0,
                              0,
                              static_cast<uint8_t>(ip_length),
                              static_cast<uint8_t>(ip_length >> 8),
                              0,
                              0};
  pcap.insert(pcap.end(), record, record + 16);
  // IPv4 header without options followed by the UDP header; 0x01F4 is port 500 on both sides. Both
  // checksums stay zero, which for UDP over IPv4 means that none was computed.
  const uint8_t ip[28] = {0x45,
                          0,
                          static_cast<uint8_t>(ip_length >> 8),
                          static_cast<uint8_t>(ip_length),
                          0,
                          1,
                          0,
                          0,
                          64,
                          17,
                          0,
                          0,
                          192,
                          0,
                          2,
                          1,
                          192,
                          0,
                          2,
                          2,
                          0x01,
                          0xF4,
                          0x01,
                          0xF4,
                          static_cast<uint8_t>(udp_length >> 8),
                          static_cast<uint8_t>(udp_length),
                          0,
                          0};
  pcap.insert(pcap.end(), ip, ip + 28);
  pcap.insert(pcap.end(), datagram.begin(), datagram.end());
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(pcap.data()), static_cast<std::streamsize>(pcap.size()));
}

}  // namespace charon_run

// Lower-case digits without separators, the form in which tshark prints octet fields and in which
// the key table rows are built, so results can be compared as plain strings.
std::string hex(const Bytes& bytes) {
  std::string out;
  char t[3];
  for (uint8_t b : bytes) {
    std::snprintf(t, sizeof(t), "%02x", b);
    out += t;
  }
  return out;
}

// tshark -V text split by frame number.
std::map<uint32_t, std::string> tshark_frames(const std::string& text) {
  std::map<uint32_t, std::string> out;
  uint32_t current = 0;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    // A heading such as "Frame 7: 300 bytes on wire" starts at column 0 and gives 7, as strtoul
    // stops at the colon. Indented lines that mention a frame don't match.
    if (line.rfind("Frame ", 0) == 0) current = static_cast<uint32_t>(std::strtoul(line.c_str() + 6, nullptr, 10));
    // Text before the first heading belongs to no frame and is dropped, as `current` is still 0.
    if (current != 0) out[current] += line + "\n";
  }
  return out;
}

// Reads tshark's lines of one frame in order: the next "Payload: ..." line of a type, the next field's value.
class Shown {
public:
  // Keeps a reference, not a copy: the string must outlive the object. The tests pass entries of a
  // map that stays alive for the whole comparison, never a temporary.
  explicit Shown(const std::string& text) : text_(text) {}
  // Moves the cursor behind the next payload heading of this type and passes over other payloads
  // on the way. When none is left the text is used up, and every later search of this object fails
  // as well.
  bool payload(uint32_t type) {
    // The parentheses are part of the mark so that type 4 doesn't match a heading with "(41)".
    const std::string mark = "(" + std::to_string(type) + ")";
    for (std::string line; next(line);)
      if (line.rfind("Payload: ", 0) == 0 && line.find(mark) != std::string::npos) return true;
    return false;
  }
  // Returns what follows the prefix on the next matching line. The cursor only moves forward and
  // the search doesn't stop at the end of a payload, so fields must be asked for in the order
  // tshark prints them. A field that isn't found comes back as a text naming it, which makes the
  // failed comparison readable.
  std::string field(const std::string& prefix) {
    for (std::string line; next(line);)
      if (line.rfind(prefix, 0) == 0) return line.substr(prefix.size());
    return "<missing " + prefix + ">";
  }

private:
  // Gives the next line without its indentation, so that prefixes match at any nesting depth. A
  // last line without a newline is still returned, a blank one comes back empty, and false means
  // the end of the text.
  bool next(std::string& line) {
    if (at_ >= text_.size()) return false;
    const size_t end = text_.find('\n', at_);
    line = text_.substr(at_, end == std::string::npos ? std::string::npos : end - at_);
    at_ = end == std::string::npos ? text_.size() : end + 1;
    const size_t start = line.find_first_not_of(' ');
    line = start == std::string::npos ? "" : line.substr(start);
    return true;
  }
  const std::string& text_;
  size_t at_ = 0;
};

std::string ipv4(uint32_t a) {
  return std::to_string(a >> 24) + "." + std::to_string((a >> 16) & 255) + "." + std::to_string((a >> 8) & 255) + "." +
         std::to_string(a & 255);
}

bool ends_with(const std::string& s, const std::string& tail) {
  // The size test has to come first: with a longer tail the subtraction would wrap, and compare
  // throws for a position beyond the end.
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// Payload types of an inner chain.
std::vector<uint32_t> chain(const uint8_t* p, uint32_t length, uint8_t first) {
  std::vector<uint32_t> types;
  uint32_t at = 0;
  // Each payload header names the type of the payload after it, so the type of the first must come
  // from outside, here from the SK payload. Type 0 ends the chain.
  for (uint8_t next = first; next != 0 && length - at >= 4;) {
    const uint32_t n = uint32_t(p[at + 2]) << 8 | p[at + 3];
    // A length below 4 can't even cover the payload's own header, and 0 would keep the loop in
    // place; a length beyond the rest would lead out of the buffer. Both give an empty list.
    if (n < 4 || n > length - at) return {};
    types.push_back(next);
    next = p[at];
    at += n;
  }
  // Octets left over after the last payload also count as malformed. An empty chain gives the same
  // empty list, so the caller has to look at the length to tell the two apart. A single Delete of
  // 8 octets moves `at` from 0 to 8 and yields {42}.
  return at == length ? types : std::vector<uint32_t>{};
}

}  // namespace

// Runs in three stages that build on each other: open and tamper with each protected message,
// compare our payload readers with tshark, then seal the captured Delete again. The last two are
// left out without tshark, while the first needs just the capture and the logged keys.
TEST(Ike2SkCbcCapture, StrongSwanAes256Sha256Messages) {
  using namespace charon_run;
  // Creating network namespaces needs root, so an unsuited machine skips the test instead of
  // failing it.
  if (geteuid() != 0 || !have("ip") || !std::filesystem::exists("/usr/lib/ipsec/charon") || !have("swanctl") ||
      !have("tcpdump"))
    GTEST_SKIP() << "root, strongSwan's charon and swanctl and tcpdump are needed";
  // The process id keeps runs side by side apart; removing the directory first clears leftovers of
  // an earlier process with the same id, whose old log or capture would otherwise be read.
  const std::string dir = "/tmp/ike2_sk_cbc_" + std::to_string(getpid());
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  { std::ofstream(dir + "/run.sh") << kScript; }
  std::string output;
  // Status 2 means that the namespaces couldn't be set up. A failed negotiation still ends the
  // script with 0 and shows in the later checks of keys and message counts.
  ASSERT_EQ(run("cd " + dir + " && timeout 90 sh run.sh aes256-sha256-modp2048 2>&1", &output), 0) << output;
  std::string log;
  run("cat " + dir + "/a/charon.log", &log);
  const Bytes ei = log_key(log, "Sk_ei"), er = log_key(log, "Sk_er");
  const Bytes ai = log_key(log, "Sk_ai"), ar = log_key(log, "Sk_ar");
  const IkeAlgId cipher_id = 0x02002F00 | 32, integrity_id = 0x67005000;
  // The sizes must be settled before the ciphers are opened, because open gets bare pointers
  // together with a fixed length of 32.
  ASSERT_EQ(ei.size(), 32u) << log.substr(0, 3000);
  ASSERT_EQ(ai.size(), 32u);
  ASSERT_EQ(er.size(), 32u);
  ASSERT_EQ(ar.size(), 32u);
  // Messages of the initiator are read with SK_ei/SK_ai, the responder's with SK_er/SK_ar.
  auto from_initiator =
      Ike2ZpCbcHmacCipher::open(cipher_id, integrity_id, er.data(), ei.data(), 32, ar.data(), ai.data(), 32);
  // The first key of each pair is the sending one, the second the receiving one. This object thus
  // stands on the initiator's side: it opens what the responder sent with SK_er and SK_ar, and
  // seals with SK_ei and SK_ai, which the last part of the test uses.
  auto from_responder =
      Ike2ZpCbcHmacCipher::open(cipher_id, integrity_id, ei.data(), er.data(), 32, ai.data(), ar.data(), 32);
  ASSERT_NE(from_initiator, nullptr);
  ASSERT_NE(from_responder, nullptr);

  size_t auth = 0, informational = 0, tampered = 0, deletes = 0;
  Bytes delete_request;
  uint8_t delete_first = 0;
  for (const Bytes& d : read_pcap(dir + "/cap.pcap")) {
    // Octet 16 of the IKE header is the type of the first payload. The IKE_SA_INIT messages, sent
    // before there are keys, are passed over by this.
    if (d[16] != IKE2_PAYLOAD_SK) continue;
    // The Initiator flag tells which side set up the SA, not whether this is a request, so it
    // picks the key direction for requests and answers alike.
    const bool initiator = (d[19] & 0x08) != 0;
    Ike2SkCipher& cipher = initiator ? *from_initiator : *from_responder;
    // The ICV is the last 16 octets of the message, so 1 and 16 from the end are its last and its
    // first octet.
    for (size_t back : {size_t{1}, size_t{16}}) {
      Bytes flipped = d;
      flipped[flipped.size() - back] ^= 0x01;
      if (ike2_sk_open(flipped.data(), static_cast<uint32_t>(flipped.size()), 28, cipher).error == IKE2_ERR_INTEGRITY)
        ++tampered;
    }
    // Opening decrypts inside the buffer, as the plain payloads are read from `m` afterwards. The
    // captured datagram therefore has to stay untouched in `d`.
    Bytes m = d;
    const Ike2SkOpened o = ike2_sk_open(m.data(), static_cast<uint32_t>(m.size()), 28, cipher);
    ASSERT_EQ(o.error, 0u) << "exchange " << int(d[18]);
    ASSERT_EQ(o.status, 0u);
    const std::vector<uint32_t> types = chain(m.data() + o.innerOffset, o.innerLength, o.firstType);
    // An INFORMATIONAL answer may carry nothing at all; just for a non-empty content does an empty
    // list mean a broken chain.
    if (o.innerLength != 0) {
      EXPECT_FALSE(types.empty());
    }
    // Exchange type 35 is IKE_AUTH and 37 INFORMATIONAL. With a preshared key both sides send
    // their AUTH payload, type 39, in the single IKE_AUTH exchange, so request and answer are held
    // to the same two payload types.
    if (d[18] == 35) {
      ++auth;
      // The initiator's request asks for an address (CP); the answer carries it.
      EXPECT_NE(std::find(types.begin(), types.end(), 47u), types.end());
      EXPECT_NE(std::find(types.begin(), types.end(), 39u), types.end());
    } else if (d[18] == 37) {
      ++informational;
    }
    // Walks the payloads a second time for their positions; the lengths were already checked
    // against the buffer by chain().
    uint32_t at = o.innerOffset;
    for (uint32_t type : types) {
      const uint32_t n = uint32_t(m[at + 2]) << 8 | m[at + 3];
      if (type == IKE2_PAYLOAD_DELETE && initiator) {
        ++deletes;
        // Keeps the header and the plain inner payloads, leaving out the SK header, IV, padding
        // and ICV, so that the message can be sealed anew. The inner payloads start at octet 28 of
        // this copy.
        delete_request.assign(m.begin(), m.begin() + 28);
        delete_request.insert(delete_request.end(), m.begin() + o.innerOffset,
                              m.begin() + o.innerOffset + o.innerLength);
        delete_first = o.firstType;
      }
      at += n;
    }
  }
  // One request and one answer.
  EXPECT_EQ(auth, 2u);
  EXPECT_GE(informational, 2u);  // the Delete request and its answer at least
  // Two flipped copies per message, each of which must have been refused; fewer means that one was
  // accepted or failed with another error.
  EXPECT_EQ(tampered, 2 * (auth + informational));
  // Fatal on purpose: the last part of the test cuts `delete_request` at octet 28 and needs it to
  // be filled.
  ASSERT_EQ(deletes, 1u);

  // Our readers give for every IDi/IDr, AUTH, CP, TSi/TSr, N and D payload the values tshark shows with the keys.
  if (have("tshark")) {
    std::vector<uint32_t> frames;
    // The capture is read again with frame numbers, so that datagrams[k] and frames[k] belong
    // together.
    const std::vector<Bytes> datagrams = read_pcap(dir + "/cap.pcap", &frames);
    std::string table;
    for (const Bytes& d : datagrams) {
      if (d[16] != IKE2_PAYLOAD_SK) continue;
      // One row of tshark's key table: both SPIs, SK_ei, SK_er, the cipher's name, SK_ai, SK_ar
      // and the integrity algorithm's name. The SPIs come from a protected message because the
      // responder's is still zero in the first request of the SA.
      table = "uat:ikev2_decryption_table:" + hex(Bytes(d.begin(), d.begin() + 8)) + "," +
              hex(Bytes(d.begin() + 8, d.begin() + 16)) + "," + hex(ei) + "," + hex(er) +
              ",\"AES-CBC-256 [RFC3602]\"," + hex(ai) + "," + hex(ar) + ",\"HMAC_SHA2_256_128 [RFC4868]\"";
      break;
    }
    std::string all;
    // The row holds double quotes, hence the single quotes around the option. Error output is
    // dropped to keep it out of the text that is split into frames.
    run("tshark -r " + dir + "/cap.pcap -o '" + table + "' -V 2>/dev/null", &all);
    const std::map<uint32_t, std::string> shown_frames = tshark_frames(all);
    size_t compared = 0, cp_attributes = 0, selectors = 0;
    for (size_t k = 0; k < datagrams.size(); ++k) {
      Bytes m = datagrams[k];
      if (m[16] != IKE2_PAYLOAD_SK) continue;
      SCOPED_TRACE("frame " + std::to_string(frames[k]));
      const bool initiator = (m[19] & 0x08) != 0, response = (m[19] & 0x20) != 0;
      Ike2SkCipher& cipher = initiator ? *from_initiator : *from_responder;
      const Ike2SkOpened o = ike2_sk_open(m.data(), static_cast<uint32_t>(m.size()), 28, cipher);
      ASSERT_EQ(o.error, 0u);
      const auto found = shown_frames.find(frames[k]);
      ASSERT_NE(found, shown_frames.end());
      Shown shown(found->second);
      IkeInMessage reader(IkeEndpointRecord{0xC0000202, 500, 17, 0}, IkeEndpointRecord{0xC0000201, 500, 17, 0},
                          m.data(), static_cast<uint32_t>(m.size()));
      reader.conditionA |= IKE_MSG_HANDED_OVER;
      uint32_t at = o.innerOffset;
      for (uint32_t type : chain(m.data() + o.innerOffset, o.innerLength, o.firstType)) {
        const uint8_t* p = m.data() + at;
        const uint32_t n = uint32_t(p[2]) << 8 | p[3];
        // Advanced before the type is looked at, so that a skipped payload still moves the
        // position on; `p` keeps pointing at the current one.
        at += n;
        if (type == 33) continue;  // SA payloads belong to the first payload share
        // Our chain and tshark's text run in the same order, so one forward cursor is enough. If
        // tshark hadn't decrypted the frame there would be no such heading, and the test stops
        // here.
        ASSERT_TRUE(shown.payload(type)) << type;
        ++compared;
        switch (type) {
          case 35:
          case 36: {
            ASSERT_NE(ike2_parse_id_type(reader, p, n), 0u);
            EXPECT_TRUE(ends_with(shown.field("ID type: "), "(" + std::to_string(p[4]) + ")"));
            // Types 2 (FQDN) and 3 (mail address) hold readable text behind the 8 octets of
            // headers. For "a.vt" the payload has 12 octets and the text is octets 8 to 11.
            if (p[4] == 2 || p[4] == 3) {
              EXPECT_EQ(shown.field("Identification Data:"), std::string(p + 8, p + n));
            }
            break;
          }
          case 39: {
            ASSERT_TRUE(ike2_check_auth_payload(reader, p, n));
            EXPECT_TRUE(ends_with(shown.field("Authentication Method: "), "(" + std::to_string(p[4]) + ")"));
            // The method is octet 4 and three reserved octets follow, so the authentication data
            // starts at octet 8 and runs to the end of the payload.
            EXPECT_EQ(shown.field("Authentication Data: "), hex(Bytes(p + 8, p + n)));
            break;
          }
          case 47: {
            uint32_t flaws = 0, purpose = 0;
            ASSERT_EQ(ike2_check_cp_payload(p, n, false, flaws), 0u);
            Ike2CfgState state;
            // An answer is processed as the reply to a request, so the state must first look as if
            // that request had been sent; a request starts from a fresh state.
            if (response) {
              // The answer to the address request this side sent.
              state.sentType = IKE2_CFG_REQUEST;
              state.cls = 1;
            }
            ASSERT_EQ(ike2_process_cp_payload(state, p, n, !response, false, false, purpose), 0u);
            EXPECT_TRUE(ends_with(shown.field("Type: CFG_"), "(" + std::to_string(state.received.type) + ")"));
            for (const IkeCfgReceivedAttr& attribute : state.received.attributes) {
              EXPECT_EQ(shown.field("Length: "), std::to_string(attribute.value.size()));
              // For an empty attribute no value is asked for: the cursor would run on to the value
              // of a later attribute and spoil the comparisons after it.
              if (!attribute.value.empty()) {
                EXPECT_EQ(shown.field("Value: "), hex(attribute.value));
              }
              ++cp_attributes;
            }
            break;
          }
          case 44:
          case 45: {
            uint32_t flaws = 0;
            ASSERT_EQ(ike2_check_ts_payload(p, n, flaws), 0u);
            // Octet 4 holds the number of selectors and the first starts at octet 8. Each brings
            // its own length in its octets 2 and 3; an IPv4 selector has 16 octets, so a second
            // one would start at 24.
            for (uint32_t i = 0, offset = 8; i < p[4]; ++i) {
              IkeTrafficSelector ts{};
              Ike2TsResult error;
              ASSERT_TRUE(ike2_parse_ts(p + offset, n - offset, ts, error)) << error.code;
              offset += uint32_t(p[offset + 2]) << 8 | p[offset + 3];
              // Without a port protocol the reader keeps no ports: the whole range.
              const bool ports = ts.protocol == 6 || ts.protocol == 17 || ts.protocol == 132;
              EXPECT_EQ(shown.field("Start Port: "), std::to_string(ports ? ts.ports.low : 0));
              EXPECT_EQ(shown.field("End Port: "), std::to_string(ports ? ts.ports.high : 65535));
              EXPECT_EQ(shown.field("Starting Addr: "), ipv4(ts.first));
              EXPECT_EQ(shown.field("Ending Addr: "), ipv4(ts.second));
              ++selectors;
            }
            break;
          }
          case 41: {
            ASSERT_EQ(ike2_check_notify_payload(p, n), 0u);
            // The notify type is big-endian in octets 6 and 7, behind the protocol and the SPI
            // size; octets 0x40 0x00 give 16384.
            const uint32_t notify = uint32_t(p[6]) << 8 | p[7];
            EXPECT_TRUE(ends_with(shown.field("Notify Message Type: "), "(" + std::to_string(notify) + ")"));
            break;
          }
          case 42: {
            ASSERT_EQ(ike2_check_delete_payload(p, n), 0u);
            Ike2DeleteLists lists;
            uint32_t error = 0;
            ike2_process_delete_payload(p, lists, error);
            EXPECT_EQ(error, 0u);
            EXPECT_TRUE(ends_with(shown.field("Protocol ID: "), "(" + std::to_string(p[4]) + ")"));
            EXPECT_EQ(shown.field("Number of SPIs: "), std::to_string(uint32_t(p[6]) << 8 | p[7]));
            // Protocol 1 is the IKE SA itself. Its Delete lists no SPIs, as the SA is named by the
            // message header, so the reader reports it by a flag, which must stay unset for other
            // protocols.
            EXPECT_EQ(lists.ikeSeen, p[4] == 1);
            break;
          }
          // Other types have just been matched by their heading; they still count as compared.
          default:
            break;
        }
      }
    }
    // A lower bound, as charon decides how many notifies it adds; it keeps the loop from passing
    // without having compared anything.
    EXPECT_GE(compared, 15u);
    EXPECT_EQ(cp_attributes, 3u);  // the request's empty address, the answer's address and DNS server
    EXPECT_GE(selectors, 2u);      // the request's TSi and TSr at least
  }

  // The Delete request encrypted by us decrypts in tshark with the same keys.
  if (have("tshark")) {
    Bytes ours(delete_request.begin(), delete_request.begin() + 28);
    // The object that stands on the initiator's side is the right one here, because the Delete is
    // a request of the initiator and must be sealed with SK_ei and SK_ai.
    const uint32_t sk = ike2_sk_start(ours, 16, *from_responder);
    // The first octet of the SK payload names the first payload inside it; without it tshark
    // couldn't tell that a Delete follows. Inner payloads are appended next, and closing has to
    // come last since the ICV covers all before it.
    ours[sk] = delete_first;
    ours.insert(ours.end(), delete_request.begin() + 28, delete_request.end());
    ASSERT_EQ(ike2_sk_close(ours, sk, *from_responder), 0u);
    write_pcap(dir + "/ours.pcap", ours);
    const std::string table = "uat:ikev2_decryption_table:" + hex(Bytes(ours.begin(), ours.begin() + 8)) + "," +
                              hex(Bytes(ours.begin() + 8, ours.begin() + 16)) + "," + hex(ei) + "," + hex(er) +
                              ",\"AES-CBC-256 [RFC3602]\"," + hex(ai) + "," + hex(ar) +
                              ",\"HMAC_SHA2_256_128 [RFC4868]\"";
    std::string shown;
    // Error output is kept this time, because the text is only searched and is printed when a
    // check fails.
    run("tshark -r " + dir + "/ours.pcap -o '" + table + "' -V 2>&1", &shown);
    EXPECT_NE(shown.find("Payload: Delete (42)"), std::string::npos) << shown;
    EXPECT_NE(shown.find("Protocol ID: IKE (1)"), std::string::npos) << shown;
    // Asked for along with the next check: the absence of "[Incorrect]" alone would also hold if
    // tshark had shown no ICV at all.
    EXPECT_NE(shown.find("Checksum Data: "), std::string::npos) << shown;
    EXPECT_EQ(shown.find("[Incorrect]"), std::string::npos) << shown;
  }
  // Setting the variable to any value keeps the log and the captures for a look by hand. A fatal
  // failure returns before this line and leaves the directory as well.
  if (getenv("VT_KEEP_SCRATCH") == nullptr) std::filesystem::remove_all(dir);
}

// The same run with EAP-MD5 for the initiator: our EAP payload check passes charon's EAP payloads, and their code,
// identifier, length and type equal what tshark shows with the same keys.
TEST(Ike2SkCbcCapture, StrongSwanEapMd5Payloads) {
  using namespace charon_run;
  // tshark is a condition here, since the whole test is a comparison with it.
  if (geteuid() != 0 || !have("ip") || !std::filesystem::exists("/usr/lib/ipsec/charon") || !have("swanctl") ||
      !have("tcpdump") || !have("tshark"))
    GTEST_SKIP() << "root, strongSwan's charon and swanctl, tcpdump and tshark are needed";
  const std::string dir = "/tmp/ike2_sk_eap_" + std::to_string(getpid());
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  { std::ofstream(dir + "/run.sh") << kScript; }
  std::string output;
  // The second argument switches only the initiator's authentication to eap-md5 on both sides of
  // the configuration; the responder goes on proving itself with the preshared key.
  ASSERT_EQ(run("cd " + dir + " && timeout 90 sh run.sh aes256-sha256-modp2048 eap 2>&1", &output), 0) << output;
  std::string log;
  run("cat " + dir + "/a/charon.log", &log);
  const Bytes ei = log_key(log, "Sk_ei"), er = log_key(log, "Sk_er");
  const Bytes ai = log_key(log, "Sk_ai"), ar = log_key(log, "Sk_ar");
  ASSERT_EQ(ei.size(), 32u) << log.substr(0, 3000);
  ASSERT_EQ(ai.size(), 32u);
  const IkeAlgId cipher_id = 0x02002F00 | 32, integrity_id = 0x67005000;
  // As in the test above, the receiving keys are the second of each pair, so this object opens the
  // messages of the initiator.
  auto from_initiator =
      Ike2ZpCbcHmacCipher::open(cipher_id, integrity_id, er.data(), ei.data(), 32, ar.data(), ai.data(), 32);
  auto from_responder =
      Ike2ZpCbcHmacCipher::open(cipher_id, integrity_id, ei.data(), er.data(), 32, ai.data(), ar.data(), 32);
  ASSERT_NE(from_initiator, nullptr);
  ASSERT_NE(from_responder, nullptr);

  std::vector<uint32_t> frames;
  const std::vector<Bytes> datagrams = read_pcap(dir + "/cap.pcap", &frames);
  std::string table;
  for (const Bytes& d : datagrams) {
    if (d[16] != IKE2_PAYLOAD_SK) continue;
    // The row needs the responder's SPI, which is set in each protected message, so the first one
    // will do for the whole capture.
    table = "uat:ikev2_decryption_table:" + hex(Bytes(d.begin(), d.begin() + 8)) + "," +
            hex(Bytes(d.begin() + 8, d.begin() + 16)) + "," + hex(ei) + "," + hex(er) + ",\"AES-CBC-256 [RFC3602]\"," +
            hex(ai) + "," + hex(ar) + ",\"HMAC_SHA2_256_128 [RFC4868]\"";
    break;
  }
  std::string all;
  run("tshark -r " + dir + "/cap.pcap -o '" + table + "' -V 2>/dev/null", &all);
  const std::map<uint32_t, std::string> shown_frames = tshark_frames(all);
  size_t eap = 0;
  std::set<uint32_t> codes;
  for (size_t k = 0; k < datagrams.size(); ++k) {
    Bytes m = datagrams[k];
    // EAP travels inside IKE_AUTH, which then takes several rounds, so messages of other exchanges
    // can be passed over.
    if (m[16] != IKE2_PAYLOAD_SK || m[18] != 35) continue;
    SCOPED_TRACE("frame " + std::to_string(frames[k]));
    Ike2SkCipher& cipher = (m[19] & 0x08) != 0 ? *from_initiator : *from_responder;
    const Ike2SkOpened o = ike2_sk_open(m.data(), static_cast<uint32_t>(m.size()), 28, cipher);
    ASSERT_EQ(o.error, 0u);
    const auto found = shown_frames.find(frames[k]);
    ASSERT_NE(found, shown_frames.end());
    Shown shown(found->second);
    uint32_t at = o.innerOffset;
    for (uint32_t type : chain(m.data() + o.innerOffset, o.innerLength, o.firstType)) {
      const uint8_t* p = m.data() + at;
      const uint32_t n = uint32_t(p[2]) << 8 | p[3];
      at += n;
      // Skipped payloads don't touch the cursor; the next search by type passes over their text.
      if (type != IKE2_PAYLOAD_EAP) continue;
      ASSERT_EQ(ike2_check_eap_payload(p, n), 0u);
      ASSERT_TRUE(shown.payload(type));
      ++eap;
      codes.insert(p[4]);
      // The EAP packet starts at octet 4 of the payload: code, identifier, a two-octet length,
      // then the type at octet 8.
      EXPECT_TRUE(ends_with(shown.field("Code: "), "(" + std::to_string(p[4]) + ")"));
      EXPECT_EQ(shown.field("Id: "), std::to_string(p[5]));
      EXPECT_EQ(shown.field("Length: "), std::to_string(uint32_t(p[6]) << 8 | p[7]));
      // A success packet is just four octets, giving a payload of 8 without a type; octet 8 would
      // already lie outside it.
      if (n > 8) {
        EXPECT_TRUE(ends_with(shown.field("Type: "), "(" + std::to_string(p[8]) + ")"));
      }
    }
  }
  EXPECT_GE(eap, 3u);  // the MD5 challenge, its response and the success at least
  // The set holds a code once however often it occurs, so these ask for presence: 1 is a request,
  // 2 a response, 3 success.
  EXPECT_EQ(codes.count(1), 1u);
  EXPECT_EQ(codes.count(2), 1u);
  EXPECT_EQ(codes.count(3), 1u);
  if (getenv("VT_KEEP_SCRATCH") == nullptr) std::filesystem::remove_all(dir);
}
