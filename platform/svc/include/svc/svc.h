#pragma once
// The service list: which driver modules the kernel host loads and which user services exist. One service a
// line, "NAME TYPE START PATH": TYPE is "driver" (a module of the kernel host) or "user" (a child process),
// START is "auto" (at start), "demand" (on request) or "disabled"; PATH is the rest of the line. Blank lines
// and lines starting with '#' are comments.
#include <string>
#include <string_view>
#include <vector>

namespace svc {

enum class Type { driver, user };
enum class Start { automatic, demand, disabled };

struct Service {
  std::string name;
  Type type = Type::driver;
  Start start = Start::demand;
  std::string path;
  bool operator==(const Service&) const = default;
};

// A service name: 1 to 64 letters, digits, '_' or '-'. Names a control device too.
bool valid_name(std::string_view name);

// systemEtcDir() + "services".
std::string defaultPath();
// The registry key of a service: "SYSTEM\CurrentControlSet\Services\NAME".
std::string serviceKey(const std::string& name);

// False with the line and reason for a malformed text or a name given twice (names compare without case).
bool parse(std::string_view text, std::vector<Service>& out, std::string* error);
std::string serialize(const std::vector<Service>& services);
// A missing file is an empty list. Refused when the file is no regular file or is writable by others than
// its owner, or when the owner is neither root nor this process's user.
bool load(const std::string& path, std::vector<Service>& out, std::string* error);
// Temporary file, fsync, rename, fsync of the folder; mode 0644. Refused, with the file left as it was, for an
// entry that would not read back as written: a bad name, a path not absolute, with a control character or
// ending in a blank, a name given twice.
bool save(const std::string& path, const std::vector<Service>& services, std::string* error);

const Service* find(const std::vector<Service>& services, std::string_view name);

// The packet driver's entry: "SIEVEDRV", started at once, from the library folder beside the program folder.
Service packetDriver();
// Puts the packet driver's entry at the head of a list that does not name it: whatever else a list holds (plug-ins
// installed later), the kernel host must load the packet driver, and first.
void keepPacketDriver(std::vector<Service>& services);

}  // namespace svc
