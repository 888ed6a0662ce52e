#include <vt_test/strongswan.h>
#include <vt_test/wait.h>
#include <wire/bytes.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <sstream>
#include <utility>

extern char** environ;

namespace vt_test::strongswan {

namespace {

std::string quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
  return out + "'";
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Starts `argv` with standard output and error going to `out`; the child's pid, or -1.
pid_t spawn(const std::vector<std::string>& argv, const std::string& out) {
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  return rc == 0 ? pid : -1;
}

// SIGTERM, then SIGKILL when the process is still there after `grace`; reaps it.
void terminate(pid_t& pid, std::chrono::milliseconds grace) {
  if (pid <= 0) return;
  kill(pid, SIGTERM);
  int status = 0;
  const bool gone =
      waitUntil([&] { return waitpid(pid, &status, WNOHANG) == pid; }, grace, std::chrono::milliseconds(5));
  if (!gone) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
  }
  pid = -1;
}

std::atomic<unsigned> next_pair{0};

}  // namespace

int shell(const std::string& command, std::string* output) {
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return -1;
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof(buffer), pipe)) > 0)
    if (output != nullptr) output->append(buffer, n);
  const int status = pclose(pipe);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool have(const std::string& tool) { return shell("command -v " + quote(tool) + " >/dev/null 2>&1") == 0; }

std::string missing(std::initializer_list<const char*> tools) {
  if (geteuid() != 0) return "needs root for network namespaces";
  std::string absent;
  if (access(kCharon, X_OK) != 0) absent += std::string(" ") + kCharon;
  for (const char* tool : {"ip", "unshare", "swanctl"})
    if (!have(tool)) absent += std::string(" ") + tool;
  for (const char* tool : tools)
    if (!have(tool)) absent += std::string(" ") + tool;
  return absent.empty() ? "" : "missing:" + absent;
}

Scratch::Scratch(const std::string& prefix) : path_("/tmp/" + prefix + "_" + std::to_string(getpid())) {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
  std::filesystem::create_directories(path_, ec);
}

Scratch::~Scratch() {
  const char* keep = std::getenv("VT_KEEP_SCRATCH");
  if (keep != nullptr && std::string(keep) == "1") return;
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

NetnsPair::NetnsPair(const std::string& tag) {
  const std::string id = tag + std::to_string(getpid()) + "_" + std::to_string(next_pair++);
  a_ = "vtA" + id;
  b_ = "vtB" + id;
  const std::string a = quote(a_), b = quote(b_);
  shell("ip netns del " + a + " 2>/dev/null; ip netns del " + b + " 2>/dev/null");
  // No IPv6 on the link: its link-local address would come out of duplicate detection a second or more after the
  // link is up, at any moment of a loaded run, and charon reports every change of its addresses to its MOBIKE
  // peers with an INFORMATIONAL request, which then crossed a test's own address moves.
  const auto no_ipv6 = [](const std::string& ns) {
    return "ip netns exec " + ns + " sysctl -qw net.ipv6.conf.all.disable_ipv6=1";
  };
  ok_ = shell("ip netns add " + a + " && ip netns add " + b + " && ip -n " + a +
              " link add va type veth peer name vb netns " + b + " && " + no_ipv6(a) + " && " + no_ipv6(b) +
              " && ip -n " + a + " addr add 192.0.2.1/24 dev va && ip -n " + b +
              " addr add 192.0.2.2/24 dev vb && ip -n " + a + " link set va up && ip -n " + b +
              " link set vb up && ip -n " + a + " link set lo up && ip -n " + b + " link set lo up 2>&1") == 0;
}

NetnsPair::~NetnsPair() {
  shell("ip netns del " + quote(a_) + " 2>/dev/null; ip netns del " + quote(b_) + " 2>/dev/null");
}

int NetnsPair::runIn(const std::string& ns, const std::string& dir, const std::string& command,
                     std::string* output) const {
  return shell("cd " + quote(dir) + " && ip netns exec " + quote(ns) + " sh -c " + quote(command), output);
}

Charon::Charon(std::string ns, std::string dir) : ns_(std::move(ns)), dir_(std::move(dir)) {
  std::error_code ec;
  for (const char* sub : {"run", "swanctl/x509", "swanctl/x509ca", "swanctl/private"})
    std::filesystem::create_directories(dir_ + "/" + sub, ec);
}

Charon::~Charon() { stop(); }

void Charon::writeSwanctlConf(const std::string& text) const { std::ofstream(dir_ + "/swanctl/swanctl.conf") << text; }

bool Charon::launch() {
  if (pid_ > 0) return true;
  std::string conf = "charon {\n  load = " + options.plugins + "\n";
  if (!options.settings.empty()) conf += "  " + options.settings + "\n";
  conf += "  plugins { vici { socket = unix://" + dir_ + "/charon.vici } }\n";
  if (!options.log.empty()) conf += "  filelog { log { path = " + dir_ + "/charon.log\n    " + options.log + " } }\n";
  conf += "}\nswanctl { socket = unix://" + dir_ + "/charon.vici\n";
  if (!options.swanctlPlugins.empty()) conf += "  load = " + options.swanctlPlugins + "\n";
  conf += "}\n";
  std::ofstream(dir_ + "/strongswan.conf") << conf;
  std::error_code ec;
  std::filesystem::remove(dir_ + "/charon.vici", ec);
  // Its own /run holds the pid file, so charons side by side do not see each other's.
  pid_ = spawn({"ip", "netns", "exec", ns_, "unshare", "--mount", "--propagation", "private", "sh", "-c",
                "mount --bind " + quote(dir_ + "/run") +
                    " /run && exec env STRONGSWAN_CONF=" + quote(dir_ + "/strongswan.conf") + " " + kCharon},
               dir_ + "/charon.out");
  return pid_ > 0;
}

bool Charon::ready() {
  if (pid_ <= 0) return false;
  const auto running = [&] {
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return false;
    }
    return true;
  };
  // The socket comes before the plugins answer; a call through it is the real sign.
  std::string ignored;
  return waitUntil(
             [&] {
               struct stat st;
               return !running() || (stat((dir_ + "/charon.vici").c_str(), &st) == 0 &&
                                     swanctl("--stats 2>/dev/null", &ignored, 5) == 0);
             },
             std::chrono::seconds(20), std::chrono::milliseconds(20)) &&
         pid_ > 0;
}

bool Charon::start() { return launch() && ready(); }

bool startAll(std::initializer_list<Charon*> charons) {
  bool ok = true;
  for (Charon* c : charons) ok = c->launch() && ok;
  for (Charon* c : charons) ok = c->ready() && ok;
  return ok;
}

int Charon::swanctl(const std::string& args, std::string* output, int seconds) const {
  return shell("cd " + quote(dir_) + " && ip netns exec " + quote(ns_) + " env STRONGSWAN_CONF=" +
                   quote(dir_ + "/strongswan.conf") + " SWANCTL_DIR=" + quote(dir_ + "/swanctl") + " timeout " +
                   std::to_string(seconds) + " swanctl " + args + (output == nullptr ? " >>swanctl.log 2>&1" : ""),
               output);
}

void Charon::stop() { terminate(pid_, std::chrono::seconds(10)); }

std::string Charon::log() const { return readFile(dir_ + "/charon.log"); }

std::string Charon::tail(int lines) const {
  std::string out;
  for (const char* name : {"swanctl.log", "charon.log", "charon.out"})
    shell("cd " + quote(dir_) + " && [ -f " + name + " ] && echo '== " + name + "' && tail -n " +
              std::to_string(lines) + " " + name,
          &out);
  return out;
}

namespace {

// Makes the key of each holder (with its request) in the background, beside the authority's own if `ca_too`;
// then signs. RSA-3072 keys take a second or so each, so they are made side by side.
bool makeKeys(const std::string& dir, const std::vector<std::pair<const Charon*, std::string>>& holders, bool ca_too) {
  std::string script = "cd " + quote(dir) + " || exit 1\n";
  if (ca_too)
    script +=
        "openssl req -x509 -newkey rsa:3072 -nodes -keyout ca.key -out ca.pem -subj /CN=vt-ca -days 2 >/dev/null "
        "2>&1 &\n";
  for (const auto& [charon, name] : holders) {
    const std::string n = quote(name);
    script += "openssl req -newkey rsa:3072 -nodes -keyout " +
              quote(charon->dir() + "/swanctl/private/" + name + ".key") + " -out " + n + ".csr -subj /CN=" + n +
              " >/dev/null 2>&1 &\n";
  }
  script += "failed=0; for p in $(jobs -p); do wait $p || failed=1; done; [ $failed = 0 ] || exit 1\n";
  for (const auto& [charon, name] : holders) {
    const std::string s = quote(charon->dir() + "/swanctl"), n = quote(name);
    script += "printf 'subjectAltName=DNS:%s\\n' " + n + " > " + n + ".ext && openssl x509 -req -in " + n +
              ".csr -CA ca.pem -CAkey ca.key -CAcreateserial -out " + s + "/x509/" + n + ".pem -days 2 -extfile " + n +
              ".ext >/dev/null 2>&1 && cp ca.pem " + s + "/x509ca/ || exit 1\n";
  }
  return shell("bash -c " + quote(script)) == 0;
}

}  // namespace

TestCa::TestCa(std::string dir, const std::vector<std::pair<const Charon*, std::string>>& holders)
    : dir_(std::move(dir)) {
  ok_ = makeKeys(dir_, holders, true);
}

bool TestCa::issue(const Charon& charon, const std::string& name) const {
  return ok_ && makeKeys(dir_, {{&charon, name}}, false);
}

Capture::Capture(const std::string& ns, const std::string& iface, std::string file, const std::string& filter)
    : file_(std::move(file)) {
  const std::string log = file_ + ".log";
  pid_ = spawn({"ip", "netns", "exec", ns, "tcpdump", "--immediate-mode", "-U", "-i", iface, "-w", file_, filter}, log);
  if (pid_ <= 0) return;
  // tcpdump says so on standard error once the filter is attached.
  if (!waitUntil([&] { return readFile(log).find("listening on") != std::string::npos; }, std::chrono::seconds(10)))
    stop();
}

Capture::~Capture() { stop(); }

void Capture::stop() { terminate(pid_, std::chrono::seconds(5)); }

std::vector<UdpDatagram> readPcapUdp(const std::string& path) {
  const std::string text = readFile(path);
  const auto* file = reinterpret_cast<const uint8_t*>(text.data());
  const size_t size = text.size();
  std::vector<UdpDatagram> out;
  if (size < 24) return out;
  size_t at = 24;
  while (size - at >= 16) {
    const uint32_t captured = wire::load_le32(file + at + 8);
    at += 16;
    if (size - at < captured) break;
    const uint8_t* frame = file + at;
    at += captured;
    if (captured < 14 + 20 + 8 || frame[12] != 0x08 || frame[13] != 0x00) continue;
    const uint8_t* ip = frame + 14;
    const size_t ihl = (ip[0] & 15) * 4u;
    if (ip[9] != 17 || ihl < 20 || captured < 14 + ihl + 8) continue;
    const uint8_t* udp = ip + ihl;
    const size_t length = wire::load_be16(udp + 4);
    if (length < 8 || 14 + ihl + length > captured) continue;
    UdpDatagram d;
    d.source = wire::load_be32(ip + 12);
    d.destination = wire::load_be32(ip + 16);
    d.sourcePort = wire::load_be16(udp);
    d.destinationPort = wire::load_be16(udp + 2);
    d.payload.assign(udp + 8, udp + length);
    out.push_back(std::move(d));
  }
  return out;
}

std::vector<std::vector<uint8_t>> loggedDumps(const std::string& log, const std::string& label) {
  std::vector<std::vector<uint8_t>> out;
  const std::string mark = label + " => ";
  // Rows of the dump: "<offset>: AA BB ..." with up to 16 octets, then the printable column.
  const std::regex row(R"((\d+): ((?:[0-9A-Fa-f]{2} ){0,15}[0-9A-Fa-f]{2}))");
  std::istringstream in(log);
  for (std::string line; std::getline(in, line);) {
    const size_t at = line.find(mark);
    if (at == std::string::npos) continue;
    size_t want = 0;
    try {
      want = std::stoul(line.substr(at + mark.size()));
    } catch (const std::exception&) {
      continue;
    }
    std::vector<uint8_t> bytes;
    while (bytes.size() < want) {
      const auto before = in.tellg();
      if (!std::getline(in, line)) break;
      std::smatch m;
      if (!std::regex_search(line, m, row)) {
        in.seekg(before);
        break;
      }
      std::istringstream hex(m[2].str());
      for (std::string octet; bytes.size() < want && hex >> octet;)
        bytes.push_back(static_cast<uint8_t>(std::stoul(octet, nullptr, 16)));
    }
    out.push_back(std::move(bytes));
  }
  return out;
}

std::vector<uint8_t> loggedBytes(const std::string& log, const std::string& label) {
  auto all = loggedDumps(log, label);
  return all.empty() ? std::vector<uint8_t>{} : std::move(all.front());
}

}  // namespace vt_test::strongswan
