// The machine identity: the MAC address of a defined network interface.
#include <dirmap/dirmap.h>

#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <net/if_arp.h>

#include <climits>
#include <cstdio>
#include <mutex>
#include <string>

namespace {

// The Ethernet interface with the lowest index whose address is not all zero; loopback excluded.
// getifaddrs reads the calling thread's network namespace (no sysfs view involved).
std::string machineId() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return {};
  const sockaddr_ll* best = nullptr;
  for (const ifaddrs* it = list; it != nullptr; it = it->ifa_next) {
    if (it->ifa_addr == nullptr || it->ifa_addr->sa_family != AF_PACKET || (it->ifa_flags & IFF_LOOPBACK)) continue;
    const auto* ll = reinterpret_cast<const sockaddr_ll*>(it->ifa_addr);
    if (ll->sll_hatype != ARPHRD_ETHER || ll->sll_halen != 6) continue;
    bool zero = true;
    for (int i = 0; i < 6; ++i) zero = zero && ll->sll_addr[i] == 0;
    if (zero) continue;
    if (best == nullptr || ll->sll_ifindex < best->sll_ifindex) best = ll;
  }
  std::string id;
  if (best != nullptr) {
    char text[32];
    const unsigned char* a = best->sll_addr;
    std::snprintf(text, sizeof text, "MAC:%02X-%02X-%02X-%02X-%02X-%02X", a[0], a[1], a[2], a[3], a[4], a[5]);
    id = text;
  }
  freeifaddrs(list);
  return id;
}

}  // namespace

extern "C" const char* agentMachineId(void) {
  static std::once_flag once;
  static std::string id;
  std::call_once(once, [] { id = machineId(); });
  return id.c_str();
}
