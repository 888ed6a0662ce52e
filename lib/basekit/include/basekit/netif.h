// The machine's network interfaces that are up (loopback excluded), with their IPv4 addresses.
#pragma once

#include <basekit/export.h>

#include <cstdint>
#include <string>
#include <vector>

struct NetInterfaceInfo {
  std::string name;                 // the kernel's interface name
  std::string hwAddress;            // link-layer address "aa:bb:cc:dd:ee:ff"; empty when the link has none
  std::string description;          // friendly name (the interface alias, else the name) and " (driver)"
  std::vector<uint32_t> address;    // IPv4 addresses in the kernel's order, network byte order
  std::vector<uint32_t> broadcast;  // address | host mask of its prefix, one per address, network byte order
  uint32_t mtu = 0;
  uint32_t ifIndex = 0;
  uint32_t metric = 0;  // metric of the interface's IPv4 default route (main table); 0 without one
};

// Which step failed (line) and its errno (error).
struct NetInterfaceInfoError {
  uint32_t line;
  int32_t error;
};

namespace basekit {

enum NetInterfaceInfoStep : uint32_t {
  kNetIfListInterfaces = 1,  // getifaddrs
  kNetIfReadLinks = 2,       // rtnetlink link dump (MTU, alias)
  kNetIfReadRoutes = 3,      // rtnetlink route dump (metric)
  kNetIfBuildRecords = 4,    // memory for the records
};

// Appends one record per interface that is up and not a loopback, the last interface the kernel
// lists first. On failure nothing is appended and the result is false.
BASEKIT_API bool CollectNetInterfaceInfo(std::vector<NetInterfaceInfo>& out);
BASEKIT_API bool CollectNetInterfaceInfo(std::vector<NetInterfaceInfo>& out, NetInterfaceInfoError* err);

}  // namespace basekit
