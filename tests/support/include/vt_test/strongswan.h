#pragma once
// strongSwan's charon as a real peer in network namespaces, for tests that run as root.
//
//   if (auto why = vt_test::strongswan::missing({"tcpdump"}); !why.empty()) GTEST_SKIP() << why;
//   vt_test::strongswan::Scratch dir("ike_capture");            // /tmp/ike_capture_<pid>, removed at the end
//   vt_test::strongswan::NetnsPair ns("cap");                   // va 192.0.2.1 in ns.a(), vb 192.0.2.2 in ns.b()
//   ASSERT_TRUE(ns.ok());
//   vt_test::strongswan::Charon a(ns.a(), dir.path() + "/a"), b(ns.b(), dir.path() + "/b");
//   vt_test::strongswan::TestCa ca(dir.path(), {{&a, "a.vt"}, {&b, "b.vt"}});  // certificates, if wanted
//   b.options.log = "default = 1\n    ike = 4";                // filelog levels; the log is b.log()
//   a.writeSwanctlConf("connections { c { ... } }");
//   vt_test::strongswan::Capture cap(ns.b(), "vb", dir.path() + "/cap.pcap");
//   ASSERT_TRUE(vt_test::strongswan::startAll({&a, &b}) && a.loadAll() && b.loadAll());
//   a.swanctl("--initiate --child c --timeout 8");
//   cap.stop();  // the file is complete now
//   auto sk_ei = vt_test::strongswan::loggedBytes(a.log(), "Sk_ei secret");
//   for (const auto& d : vt_test::strongswan::readPcapUdp(dir.path() + "/cap.pcap")) ...
//
// Everything started is stopped, and the namespaces removed, by the destructors.
#include <sys/types.h>

#include <cstdint>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

namespace vt_test::strongswan {

inline constexpr const char* kCharon = "/usr/lib/ipsec/charon";

// Runs `command` with sh; its exit status, or -1 when it did not exit normally. Standard output is appended to
// `output` when given.
int shell(const std::string& command, std::string* output = nullptr);

// Whether `tool` is on the PATH.
bool have(const std::string& tool);

// Why a charon test cannot run here, or "" when it can: root, charon and swanctl, and every one of `tools`.
std::string missing(std::initializer_list<const char*> tools = {});

// A fresh folder /tmp/<prefix>_<pid>; removed with the object unless VT_KEEP_SCRATCH=1 is set (to look into).
class Scratch {
public:
  explicit Scratch(const std::string& prefix);
  ~Scratch();
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;
  const std::string& path() const { return path_; }

private:
  std::string path_;
};

// Two network namespaces joined by a veth pair: va with 192.0.2.1/24 in a(), vb with 192.0.2.2/24 in b(), and lo
// up in both. The names hold `tag` and the process id, so programs running side by side do not meet.
class NetnsPair {
public:
  explicit NetnsPair(const std::string& tag);
  ~NetnsPair();
  NetnsPair(const NetnsPair&) = delete;
  NetnsPair& operator=(const NetnsPair&) = delete;
  bool ok() const { return ok_; }
  const std::string& a() const { return a_; }
  const std::string& b() const { return b_; }
  // Runs `command` with sh inside namespace a() or b(), in folder `dir`.
  int runIn(const std::string& ns, const std::string& dir, const std::string& command,
            std::string* output = nullptr) const;

private:
  std::string a_, b_;
  bool ok_ = false;
};

struct CharonOptions {
  // The charon plugins to load.
  std::string plugins =
      "random nonce kdf aes sha1 sha2 hmac gcm openssl kernel-libipsec kernel-netlink socket-default vici";
  // More lines for the charon section, e.g. "retransmit_tries = 2\n  send_vendor_id = yes".
  std::string settings;
  // Levels of the file log (charon.log in the folder), e.g. "default = 1\n    ike = 4"; empty for no file log.
  std::string log = "default = 1";
  // The plugins swanctl loads; empty for its own default.
  std::string swanctlPlugins;
};

// One charon in namespace `ns`, with everything of its own in `dir`: strongswan.conf, swanctl/ (swanctl.conf,
// x509/, x509ca/, private/), run/ (bound over /run in a private mount namespace), charon.vici, charon.log,
// charon.out. Settings are written by start(); change `options` before.
class Charon {
public:
  Charon(std::string ns, std::string dir);
  ~Charon();
  Charon(const Charon&) = delete;
  Charon& operator=(const Charon&) = delete;

  CharonOptions options;
  const std::string& dir() const { return dir_; }
  const std::string& ns() const { return ns_; }
  void writeSwanctlConf(const std::string& text) const;
  // Writes strongswan.conf, starts charon and waits until it answers on its vici socket.
  bool start();
  // start() in two halves, so that several charons come up side by side (see startAll).
  bool launch();
  bool ready();
  // Runs swanctl with `args` against this charon (bounded by `seconds`); its exit status.
  int swanctl(const std::string& args, std::string* output = nullptr, int seconds = 15) const;
  bool loadAll() const { return swanctl("--load-all") == 0; }
  // Stops charon (SIGTERM, then SIGKILL after a while) and waits for it.
  void stop();
  std::string log() const;
  // The last lines of swanctl.log, charon.log and charon.out, for failure messages.
  std::string tail(int lines = 20) const;

private:
  std::string ns_, dir_;
  pid_t pid_ = -1;
};

// Starts the charons together; whether all answer.
bool startAll(std::initializer_list<Charon*> charons);

// A throwaway RSA-3072 certificate authority made with openssl in `dir`. The `holders` get their certificates at
// once (keys made side by side), as if by issue().
class TestCa {
public:
  explicit TestCa(std::string dir, const std::vector<std::pair<const Charon*, std::string>>& holders = {});
  bool ok() const { return ok_; }
  // Issues a key and certificate for `name` (CN and subjectAltName DNS:name) into the charon's swanctl folder
  // (private/<name>.key, x509/<name>.pem), with the authority's certificate in x509ca/.
  bool issue(const Charon& charon, const std::string& name) const;

private:
  std::string dir_;
  bool ok_ = false;
};

// tcpdump writing the packets of `iface` in namespace `ns` that match `filter` to `file`. Waits until it listens.
class Capture {
public:
  Capture(const std::string& ns, const std::string& iface, std::string file, const std::string& filter = "udp");
  ~Capture();
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;
  bool ok() const { return pid_ > 0; }
  // Stops tcpdump and waits for it, so the file is complete.
  void stop();

private:
  std::string file_;
  pid_t pid_ = -1;
};

struct UdpDatagram {
  uint32_t source = 0, destination = 0;  // IPv4 addresses
  uint16_t sourcePort = 0, destinationPort = 0;
  std::vector<uint8_t> payload;
};

// The UDP datagrams over IPv4 of an Ethernet pcap file, in order; a truncated record ends the list.
std::vector<UdpDatagram> readPcapUdp(const std::string& path);

// The byte dumps charon logs at level 4 after "<label> => N bytes @ ...", one per occurrence, in order: e.g.
// "Sk_ei secret" or "shared Diffie Hellman secret".
std::vector<std::vector<uint8_t>> loggedDumps(const std::string& log, const std::string& label);
// The first of them, or an empty vector.
std::vector<uint8_t> loggedBytes(const std::string& log, const std::string& label);

}  // namespace vt_test::strongswan
