// The interface list: interfaces from getifaddrs, IPv4 addresses from the kernel's address dump, MTU
// and alias from its link dump, metrics from its route dump. All of it reads the calling thread's
// network namespace.
#include <basekit/netif.h>

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <linux/ethtool.h>
#include <linux/if_packet.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sockios.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <new>
#include <span>

#include <wire/hex.h>

namespace basekit {
namespace {

struct Ipv4Address {
  uint32_t address = 0;    // network byte order
  uint32_t broadcast = 0;  // address | host mask of its prefix length
};

struct LinkInfo {
  uint32_t mtu = 0;
  std::string alias;
};

class Fd {
public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

private:
  int fd_;
};

// Runs one rtnetlink dump and hands every answer message to each. Returns 0 or an errno value.
int netlinkDump(uint16_t type, const void* request, size_t requestSize,
                const std::function<void(const nlmsghdr*)>& each) {
  Fd sock(socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE));
  if (sock.get() < 0) return errno;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;

  std::vector<char> req(NLMSG_SPACE(requestSize), 0);
  auto* hdr = reinterpret_cast<nlmsghdr*>(req.data());
  hdr->nlmsg_len = static_cast<uint32_t>(NLMSG_LENGTH(requestSize));
  hdr->nlmsg_type = type;
  hdr->nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  hdr->nlmsg_seq = 1;
  std::memcpy(NLMSG_DATA(hdr), request, requestSize);
  if (sendto(sock.get(), req.data(), hdr->nlmsg_len, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0)
    return errno;

  std::vector<char> buf(64 * 1024);
  for (;;) {
    sockaddr_nl from{};
    socklen_t fromLen = sizeof from;
    ssize_t n = recvfrom(sock.get(), buf.data(), buf.size(), MSG_TRUNC, reinterpret_cast<sockaddr*>(&from), &fromLen);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (static_cast<size_t>(n) > buf.size()) return EMSGSIZE;
    if (from.nl_pid != 0) continue;  // only the kernel answers
    int len = static_cast<int>(n);
    // NLMSG_OK compares the header's unsigned length with the int it is given.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wsign-compare"
    for (auto* msg = reinterpret_cast<const nlmsghdr*>(buf.data()); NLMSG_OK(msg, len); msg = NLMSG_NEXT(msg, len)) {
      if (msg->nlmsg_seq != 1) continue;
      if (msg->nlmsg_type == NLMSG_DONE) return 0;
      if (msg->nlmsg_type == NLMSG_ERROR) {
        if (msg->nlmsg_len < NLMSG_LENGTH(sizeof(nlmsgerr))) return EPROTO;
        int code = -static_cast<const nlmsgerr*>(NLMSG_DATA(msg))->error;
        return code != 0 ? code : EPROTO;
      }
      each(msg);
    }
#pragma GCC diagnostic pop
  }
}

// Every attribute of a message whose fixed header has headerSize bytes.
void forEachAttribute(const nlmsghdr* msg, size_t headerSize, const std::function<void(const rtattr*)>& each) {
  if (msg->nlmsg_len < NLMSG_LENGTH(headerSize)) return;
  int len = static_cast<int>(msg->nlmsg_len - NLMSG_LENGTH(headerSize));
  auto* attr = reinterpret_cast<const rtattr*>(static_cast<const char*>(NLMSG_DATA(msg)) + NLMSG_ALIGN(headerSize));
  for (; RTA_OK(attr, len); attr = RTA_NEXT(attr, len)) each(attr);
}

bool readU32(const rtattr* attr, uint32_t& value) {
  if (RTA_PAYLOAD(attr) < sizeof value) return false;
  std::memcpy(&value, RTA_DATA(attr), sizeof value);
  return true;
}

int readLinks(std::map<uint32_t, LinkInfo>& links) {
  ifinfomsg request{};
  request.ifi_family = AF_UNSPEC;
  return netlinkDump(RTM_GETLINK, &request, sizeof request, [&](const nlmsghdr* msg) {
    if (msg->nlmsg_type != RTM_NEWLINK || msg->nlmsg_len < NLMSG_LENGTH(sizeof(ifinfomsg))) return;
    const auto* info = static_cast<const ifinfomsg*>(NLMSG_DATA(msg));
    LinkInfo& link = links[static_cast<uint32_t>(info->ifi_index)];
    forEachAttribute(msg, sizeof(ifinfomsg), [&](const rtattr* attr) {
      if (attr->rta_type == IFLA_MTU) readU32(attr, link.mtu);
      if (attr->rta_type == IFLA_IFALIAS)
        link.alias.assign(static_cast<const char*>(RTA_DATA(attr)),
                          strnlen(static_cast<const char*>(RTA_DATA(attr)), RTA_PAYLOAD(attr)));
    });
  });
}

// Every IPv4 address by the index of the interface that holds it, in the kernel's order. getifaddrs
// names an IPv4 address by its label, which is free text starting with the device name and may equal
// another interface's name, so only ifa_index says where an address belongs.
int readIpv4Addresses(std::map<uint32_t, std::vector<Ipv4Address>>& addresses) {
  ifaddrmsg request{};
  request.ifa_family = AF_INET;
  return netlinkDump(RTM_GETADDR, &request, sizeof request, [&](const nlmsghdr* msg) {
    if (msg->nlmsg_type != RTM_NEWADDR || msg->nlmsg_len < NLMSG_LENGTH(sizeof(ifaddrmsg))) return;
    const auto* info = static_cast<const ifaddrmsg*>(NLMSG_DATA(msg));
    if (info->ifa_family != AF_INET) return;
    uint32_t local = 0, peer = 0;
    bool haveLocal = false, havePeer = false;
    // IFA_LOCAL is this host's address; IFA_ADDRESS differs from it only on point-to-point links.
    forEachAttribute(msg, sizeof(ifaddrmsg), [&](const rtattr* attr) {
      if (attr->rta_type == IFA_LOCAL) haveLocal = readU32(attr, local);
      if (attr->rta_type == IFA_ADDRESS) havePeer = readU32(attr, peer);
    });
    if (!haveLocal && !havePeer) return;
    Ipv4Address entry;
    entry.address = haveLocal ? local : peer;
    // An IPv4 prefix is at most 32 bits; a longer one would shift past the word.
    const unsigned prefix = std::min<unsigned>(info->ifa_prefixlen, 32);
    const uint32_t hostMask = prefix == 0 ? 0xFFFFFFFFu : (uint32_t{1} << (32 - prefix)) - 1;
    entry.broadcast = entry.address | htonl(hostMask);
    addresses[info->ifa_index].push_back(entry);
  });
}

// The lowest metric of each interface's IPv4 default route in the main table.
int readDefaultRouteMetrics(std::map<uint32_t, uint32_t>& metrics) {
  rtmsg request{};
  request.rtm_family = AF_INET;
  return netlinkDump(RTM_GETROUTE, &request, sizeof request, [&](const nlmsghdr* msg) {
    if (msg->nlmsg_type != RTM_NEWROUTE || msg->nlmsg_len < NLMSG_LENGTH(sizeof(rtmsg))) return;
    const auto* route = static_cast<const rtmsg*>(NLMSG_DATA(msg));
    if (route->rtm_family != AF_INET || route->rtm_dst_len != 0 || route->rtm_type != RTN_UNICAST) return;
    uint32_t table = route->rtm_table, oif = 0, priority = 0;
    bool haveOif = false;
    forEachAttribute(msg, sizeof(rtmsg), [&](const rtattr* attr) {
      if (attr->rta_type == RTA_TABLE) readU32(attr, table);
      if (attr->rta_type == RTA_OIF) haveOif = readU32(attr, oif);
      if (attr->rta_type == RTA_PRIORITY) readU32(attr, priority);
    });
    if (table != RT_TABLE_MAIN || !haveOif) return;
    auto it = metrics.find(oif);
    if (it == metrics.end() || priority < it->second) metrics[oif] = priority;
  });
}

// The driver behind an interface ("dummy", "veth", "e1000e"...); empty when the kernel does not say.
std::string driverName(const char* name) {
  Fd sock(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (sock.get() < 0) return {};
  ethtool_drvinfo info{};
  info.cmd = ETHTOOL_GDRVINFO;
  ifreq req{};
  std::snprintf(req.ifr_name, sizeof req.ifr_name, "%s", name);
  req.ifr_data = reinterpret_cast<char*>(&info);
  if (ioctl(sock.get(), SIOCETHTOOL, &req) != 0) return {};
  return std::string(info.driver, strnlen(info.driver, sizeof info.driver));
}

std::string linkAddressText(const sockaddr_ll* ll) {
  const size_t n = std::min<size_t>(ll->sll_halen, sizeof ll->sll_addr);
  std::string text(n == 0 ? 0 : 3 * n - 1, '\0');
  wire::write_hex(std::span<const uint8_t>(ll->sll_addr, n), text.data(), wire::HexCase::Lower, ':');
  return text;
}

bool fail(NetInterfaceInfoError* err, uint32_t line, int error) {
  if (err != nullptr) *err = {line, error != 0 ? error : EIO};
  return false;
}

}  // namespace

bool CollectNetInterfaceInfo(std::vector<NetInterfaceInfo>& out, NetInterfaceInfoError* err) {
  ifaddrs* rawList = nullptr;
  if (getifaddrs(&rawList) != 0) return fail(err, kNetIfListInterfaces, errno);
  std::unique_ptr<ifaddrs, void (*)(ifaddrs*)> list(rawList, freeifaddrs);

  std::vector<NetInterfaceInfo> built;
  try {
    std::map<uint32_t, LinkInfo> links;
    if (int rc = readLinks(links); rc != 0) return fail(err, kNetIfReadLinks, rc);
    std::map<uint32_t, uint32_t> metrics;
    if (int rc = readDefaultRouteMetrics(metrics); rc != 0) return fail(err, kNetIfReadRoutes, rc);
    // Reading the addresses is part of listing the interfaces.
    std::map<uint32_t, std::vector<Ipv4Address>> addresses;
    if (int rc = readIpv4Addresses(addresses); rc != 0) return fail(err, kNetIfListInterfaces, rc);

    // Every interface has one AF_PACKET entry, in the kernel's order.
    for (const ifaddrs* it = list.get(); it != nullptr; it = it->ifa_next) {
      if (it->ifa_addr == nullptr || it->ifa_addr->sa_family != AF_PACKET) continue;
      if ((it->ifa_flags & IFF_LOOPBACK) || !(it->ifa_flags & IFF_UP) || !(it->ifa_flags & IFF_RUNNING)) continue;
      const auto* ll = reinterpret_cast<const sockaddr_ll*>(it->ifa_addr);
      NetInterfaceInfo info;
      info.name = it->ifa_name;
      info.hwAddress = linkAddressText(ll);
      info.ifIndex = static_cast<uint32_t>(ll->sll_ifindex);
      const LinkInfo& link = links[info.ifIndex];
      std::string driver = driverName(it->ifa_name);
      info.description =
          (link.alias.empty() ? info.name : link.alias) + " (" + (driver.empty() ? info.name : driver) + ")";
      info.mtu = link.mtu;
      auto metric = metrics.find(info.ifIndex);
      info.metric = metric != metrics.end() ? metric->second : 0;
      if (auto held = addresses.find(info.ifIndex); held != addresses.end()) {
        info.address.reserve(held->second.size());
        info.broadcast.reserve(held->second.size());
        for (const Ipv4Address& a : held->second) {
          info.address.push_back(a.address);
          info.broadcast.push_back(a.broadcast);
        }
      }
      built.insert(built.begin(), std::move(info));
    }
  } catch (const std::bad_alloc&) {
    return fail(err, kNetIfBuildRecords, ENOMEM);
  }
  out.insert(out.end(), std::make_move_iterator(built.begin()), std::make_move_iterator(built.end()));
  return true;
}

bool CollectNetInterfaceInfo(std::vector<NetInterfaceInfo>& out) { return CollectNetInterfaceInfo(out, nullptr); }

}  // namespace basekit
