// Configuration replies as a gateway may send them, taken by the IKE configuration client into a private
// resolver file under each mode, over two interfaces. Only nameserver lines of addresses and search lines of DNS names
// may appear besides the file's own lines, and once every record is released the file and the backups are as before.
#include <lp_cfg/ike_services.h>
#include <lp_cfg/ikecfg_client.h>
#include <query_stub.h>

#include "private_root.h"

#include <stdlib.h>

#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <optstore/listener.h>
#include <registry/registry.h>
#include <textutil/textutil.h>

namespace {

const char* const kOriginals[] = {
    "# by hand\nnameserver 192.0.2.1\nsearch home.example\noptions edns0\n",
    "options rotate\n",
};

struct Attr {
  uint16_t code;
  std::string bytes;
};

class ReplyQuery : public ike_test::QueryStub {
public:
  uint32_t receivedCount(uint32_t kind) const override {
    return kind == IKECFG_QUERY_ATTRIBUTE ? static_cast<uint32_t>(received.size()) : 0;
  }
  bool receivedValue(uint32_t kind, uint32_t index, IkeQueryValue& value) const override {
    if (kind != IKECFG_QUERY_ATTRIBUTE || index >= received.size()) return false;
    value.data = reinterpret_cast<const uint8_t*>(received[index].bytes.data());
    value.length = static_cast<uint16_t>(received[index].bytes.size());
    value.type = received[index].code;
    return true;
  }
  const void* storedValue(uint32_t kind) const override {
    return kind == IKECFG_QUERY_CHILD_ADDRESS ? &child : nullptr;
  }
  bool offerValue(uint32_t, const void*) override { return true; }
  bool offerTyped(uint32_t, uint32_t, const uint8_t*, uint32_t) override { return true; }

  std::vector<Attr> received;
  uint32_t child = 0;
};

// The private registry file; two interfaces share the resolver file, a third address has none.
class FuzzSystem final : public IkeCfgSystem {
public:
  std::string registry;
  std::string registry_path() override { return registry; }
  std::string interface_of(uint32_t address) override {
    return address == 0x0A000001 ? "eth0" : address == 0x0A000002 ? "wlan0" : "";
  }
};

// A private folder for the resolver file and the registry, removed at exit.
struct Paths {
  std::string folder, resolver, registry;
  FuzzSystem system;
  Paths() {
    folder = fuzz_root::makeScratchDir("fuzz_ikecfg");
    resolver = folder + "/resolv.conf";
    registry = folder + "/registry";
    ZOZIDUV::server.IKE.IKECFG_RESOLVER_FILE.set(resolver);
    ZOZIDUV::server.LOG.VERBOSE_MODE_ON.set(false);
    system.registry = registry;
    ikecfg_register_settings_callback(system);
  }
  ~Paths() {
    std::error_code ec;
    std::filesystem::remove_all(folder, ec);
  }
};

std::string read_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void write_text(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

bool domain_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' || c == ' '; }

// Every line is the original's, or a nameserver line of one address, or a search line of DNS names.
void check_lines(const std::string& text, const std::string& original) {
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.rfind("nameserver ", 0) == 0) {
      const std::string value = line.substr(11);
      if (ip4_from_str(value.c_str()) == 0 && value != "0.0.0.0") std::abort();
    } else if (line.rfind("search ", 0) == 0) {
      for (char c : line.substr(7))
        if (!domain_char(c)) std::abort();
    } else if (original.find(line + "\n") == std::string::npos) {
      std::abort();
    }
  }
}

size_t backup_count(const std::string& path) {
  registry::Store store(path);
  std::string error;
  if (!store.load(&error)) return 0;
  size_t n = 0;
  for (const auto& [lower, key] : store.keys()) n += key.values.size();
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const Paths paths;
  // First byte: mode (bits 0-1), IKE version 1 (bit 2), second original (bit 3). Then replies separated by a
  // 0xFF code byte; each attribute is a code byte, a length byte and that many bytes.
  if (size == 0) return 0;
  const uint8_t head = data[0];
  const std::string original = kOriginals[(head >> 3) & 1];
  write_text(paths.resolver, original);
  ZOZIDUV::server.IKE.IKECFG_DNS.set(int32_t(head & 3));
  ikecfg_settings_changed(false);

  std::vector<uint64_t> owners;
  ReplyQuery query;
  query.major = head & 4 ? 1 : 2;
  auto finish = [&] {
    query.ref.id = 0x100 + owners.size() % 3;
    query.child = 0x0A000001 + owners.size() % 3;
    querySetIkeCfgParams(query);
    owners.push_back(query.ref.id);
    check_lines(read_text(paths.resolver), original);
    query.received.clear();
  };
  static const uint16_t kCodes[] = {IKECFG_CODE_IP4_ADDRESS, IKECFG_CODE_IP4_DNS, IKECFG_CODE_DNS_DOMAIN, 2};
  size_t i = 1;
  while (i < size && owners.size() < 8) {
    const uint8_t code = data[i++];
    if (code == 0xFF) {
      finish();
      continue;
    }
    if (i >= size) break;
    size_t length = data[i++];
    if (length > size - i) length = size - i;
    query.received.push_back({kCodes[code % 4], std::string(reinterpret_cast<const char*>(data + i), length)});
    i += length;
  }
  finish();

  // Every reference dropped, then whatever a reply with no address left is cleared.
  for (uint64_t owner : owners) lpIkeCfgClientReleaseParams(owner, 0, "IKE SA removed", nullptr);
  if (!lp_ikecfg_records().empty()) std::abort();
  ike_cfg_client_clearall();
  if (read_text(paths.resolver) != original) std::abort();
  if (backup_count(paths.registry) != 0) std::abort();
  return 0;
}
