#pragma once
// A device event as udevd sends it to its monitors (a "libudev" header, then KEY=VALUE\0 properties), so that a
// test running as root can stand in for udevd in a network namespace of its own.
#include <arpa/inet.h>
#include <linux/netlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace udev_test {

// MurmurHash2 with seed 0: the monitors' in-kernel filter compares these hashes of SUBSYSTEM and DEVTYPE.
inline uint32_t filter_hash(const std::string& s) {
  constexpr uint32_t m = 0x5bd1e995;
  size_t len = s.size();
  uint32_t h = static_cast<uint32_t>(len);
  const auto* d = reinterpret_cast<const unsigned char*>(s.data());
  for (; len >= 4; d += 4, len -= 4) {
    uint32_t k;
    std::memcpy(&k, d, 4);
    k *= m;
    k ^= k >> 24;
    k *= m;
    h = (h * m) ^ k;
  }
  switch (len) {
    case 3:
      h ^= uint32_t{d[2]} << 16;
      [[fallthrough]];
    case 2:
      h ^= uint32_t{d[1]} << 8;
      [[fallthrough]];
    case 1:
      h ^= d[0];
      h *= m;
  }
  h ^= h >> 13;
  h *= m;
  return h ^ (h >> 15);
}

using Properties = std::vector<std::pair<std::string, std::string>>;

// The message for these properties; the header's hashes are of the SUBSYSTEM and DEVTYPE among them. `magic`
// other than udev's makes a message that monitors must drop.
inline std::string message(const Properties& properties, uint32_t magic = 0xfeedcafe) {
  std::string body, subsystem, devtype;
  for (const auto& [key, value] : properties) {
    body += key + "=" + value;
    body.push_back('\0');
    if (key == "SUBSYSTEM") subsystem = value;
    if (key == "DEVTYPE") devtype = value;
  }
  uint32_t header[10] = {};  // prefix[8], magic, header size, properties offset and length, hashes, tag bloom
  std::memcpy(header, "libudev", 8);
  header[2] = htonl(magic);
  header[3] = header[4] = sizeof header;
  header[5] = static_cast<uint32_t>(body.size());
  header[6] = htonl(filter_hash(subsystem));
  header[7] = devtype.empty() ? 0 : htonl(filter_hash(devtype));
  return std::string(reinterpret_cast<const char*>(header), sizeof header) + body;
}

// An event of a device with the usual properties.
inline std::string event(const std::string& action, const std::string& devpath, const std::string& subsystem,
                         const std::string& devtype, unsigned seqnum) {
  Properties p = {{"ACTION", action}, {"DEVPATH", devpath}, {"SUBSYSTEM", subsystem}};
  if (!devtype.empty()) p.emplace_back("DEVTYPE", devtype);
  p.emplace_back("SEQNUM", std::to_string(seqnum));
  return message(p);
}

// Sends the messages to netlink group `group` (2: udev's, 1: the kernel's) of the calling thread's network
// namespace; false on the first that is not sent whole.
inline bool send_all(const std::vector<std::string>& messages, uint32_t group = 2) {
  const int fd = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_KOBJECT_UEVENT);
  if (fd < 0) return false;
  sockaddr_nl to{};
  to.nl_family = AF_NETLINK;
  to.nl_groups = group;
  bool ok = true;
  for (const std::string& m : messages)
    ok = ok && sendto(fd, m.data(), m.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) ==
                   static_cast<ssize_t>(m.size());
  close(fd);
  return ok;
}

}  // namespace udev_test
