// The IKE configuration client's DNS settings: assigned servers and domains merged into the resolver file by the
// IKECFG_DNS mode, reference-counted, with the original values and lines backed up in the registry until they are
// restored.
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <functional>
#include <map>
#include <atomic>
#include <mutex>
#include <optional>
#include <vector>

#include <basecore/utf8file.h>
#include <ike/ike_query.h>
#include <ike/log_text.h>
#include <optstore/listener.h>
#include <registry/registry.h>
#include <textutil/textutil.h>

#include "ikecfg_internal.h"
#include "ikecfg_resolver.h"

namespace {

using namespace ikecfg;

const char* const kPrefix = "[IKECFG_CLIENT] ";
const std::string kParamsKey = "SYSTEM\\CurrentControlSet\\Services\\Tcpip\\Parameters";
const std::string kInterfacesKey = kParamsKey + "\\Interfaces";

struct DnsServerEntry {
  uint32_t address = 0;
  uint32_t count = 0;
  bool marked = false;  // the original list has it already
};

struct DnsDomainEntry {
  std::string domain;
  uint32_t count = 0;
  bool marked = false;
};

struct IkeCfgIfDns {
  std::vector<DnsServerEntry> servers;
  bool dhcp = false;
};

// There is one resolver file for every interface: its original server list is captured once, like the search
// list, and backed up under the interface whose change captured it.
struct IkeCfgSystemState {
  std::mutex lock;
  std::map<std::string, IkeCfgIfDns> interfaces;
  std::vector<std::string> orig_servers;  // the original items
  // The file's lines the originals were read from, put back as they were; none when a backup of an older
  // version (or an unreadable file) gave only the items.
  std::optional<std::vector<std::string>> orig_server_lines;
  // What this daemon last wrote over the originals, by part; none before the first write (or from an older
  // version's backup).
  std::optional<std::string> written_servers;
  bool servers_saved = false;
  std::string servers_backup_if;
  std::vector<DnsDomainEntry> domains;
  std::string orig_search_list;
  std::optional<std::vector<std::string>> orig_search_lines;
  std::optional<std::string> written_search;
  bool search_list_saved = false;
  uint32_t mode = IKECFG_DNS_ENABLE_BEFORE;
  bool callback_registered = false;
};

IkeCfgSystemState& state() {
  static IkeCfgSystemState s;
  return s;
}

std::atomic<IkeCfgSystem*> g_system{nullptr};

IkeCfgSystem& ikecfg_system() {
  static MachineIkeCfgSystem machine;
  IkeCfgSystem* s = g_system.load();
  return s != nullptr ? *s : machine;
}

std::string registry_path() { return ikecfg_system().registry_path(); }

void log4(const std::string& text, const idref* identity) { ikecfg_log(4, kPrefix + text, identity); }

uint32_t current_mode() { return uint32_t(ZOZIDUV::server.IKE.IKECFG_DNS.get()); }

// ---- Lists ----

bool contains(const std::vector<std::string>& items, const std::string& item) {
  return std::find(items.begin(), items.end(), item) != items.end();
}

// A DNS name a gateway may add to the search list: letters, digits, hyphens and dots, 253 characters at most.
bool valid_domain(const std::string& d) {
  if (d.empty() || d.size() > 253 || d.front() == '.' || d.find("..") != std::string::npos) return false;
  for (char c : d)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '.') return false;
  return true;
}

// ---- The resolver file ----

std::string resolver_path() { return ZOZIDUV::server.IKE.IKECFG_RESOLVER_FILE.get(); }

bool read_resolver(ResolverText& out) {
  std::string text;
  try {
    UTF8File::load(resolver_path().c_str(), text, 1u << 20);
  } catch (const TTT&) {
    return false;
  }
  out = resolver_parse(text);
  return true;
}

// Writes the file through a temporary file and a rename; never through a symbolic link.
bool write_resolver(const ResolverText& r, std::string* error) {
  const std::string path = resolver_path();
  struct stat st {};
  if (lstat(path.c_str(), &st) == 0) {
    if (S_ISLNK(st.st_mode)) {
      *error = "is a symbolic link";
      return false;
    }
    if (!S_ISREG(st.st_mode)) {
      *error = "is not a regular file";
      return false;
    }
  }
  try {
    UTF8File::safe_save(path.c_str(), resolver_render(r));
  } catch (const TTT&) {
    *error = std::string("can't write: ") + std::strerror(errno);
    return false;
  }
  return true;
}

// A part's originals to put back: the value, the file's lines it was read from (none from an older version's
// backup) and what this daemon last wrote over it (none when not known).
struct Backup {
  std::string text;
  std::optional<std::vector<std::string>> lines;
  std::optional<std::string> written;
};

// Someone else rewrote the part since this daemon did (a DHCP client on a new network, an administrator): the
// originals would put the old network's values over the new ones, so only the assigned items leave the file.
bool restore_part(ResolverText& r, ResolverPart part, const Backup& b) {
  const bool servers = part == ResolverPart::servers;
  const std::string now = servers ? resolver_name_servers(r) : resolver_search_list(r);
  if (b.written && *b.written != now) {
    const auto orig = split_items(b.text);
    std::vector<std::string> assigned;
    for (const auto& i : split_items(*b.written))
      if (!contains(orig, i)) assigned.push_back(i);
    if (ikecfg_verbose())
      ikecfg_log(0,
                 std::string(kPrefix) + "the resolver file's " + (servers ? "servers" : "search list") +
                     " changed since written, kept: " + now + ", less: " + join_items(assigned),
                 nullptr);
    return resolver_remove(r, part, assigned);
  }
  if (b.lines) return resolver_restore(r, part, *b.lines);
  return servers ? resolver_merge(r, b.text, std::nullopt) : resolver_merge(r, std::nullopt, b.text);
}

// Rewrites the file with new server and search values (nullopt: that part stays), or puts a part's originals back
// where they are given.
bool set_resolver_values(const std::optional<std::string>& servers, const std::optional<std::string>& search,
                         std::string* error, const Backup* servers_orig = nullptr,
                         const Backup* search_orig = nullptr) {
  ResolverText r;
  if (!read_resolver(r)) {
    *error = "can't read " + resolver_path();
    return false;
  }
  bool changed = false;
  if (servers_orig)
    changed = restore_part(r, ResolverPart::servers, *servers_orig) || changed;
  else if (servers)
    changed = resolver_merge(r, servers, std::nullopt) || changed;
  if (search_orig)
    changed = restore_part(r, ResolverPart::search, *search_orig) || changed;
  else if (search)
    changed = resolver_merge(r, std::nullopt, search) || changed;
  return !changed || write_resolver(r, error);
}

// ---- Registry values of the backups ----

std::string interface_key(const std::string& ifname) { return kInterfacesKey + "\\" + ifname; }

// A backup: the original value and, beside it under the name + "Lines", the file's lines it was read from (each
// followed by a NUL), and under the name with "Written" for "Orig" the value this daemon last wrote in its place.
// Backups of older versions have the value only, or the value and its lines.
const char* const kLinesSuffix = "Lines";

std::string written_name(const std::string& backup_name) {
  return backup_name.substr(0, backup_name.rfind("Orig")) + "Written";
}

std::optional<Backup> backup_in(const registry::Store& store, const std::string& key, const std::string& name) {
  const registry::Value* v = store.find(key, name);
  if (!v || v->type != registry::REG_SZ) return std::nullopt;
  Backup b{v->data, std::nullopt, std::nullopt};
  const registry::Value* written = store.find(key, written_name(name));
  if (written && written->type == registry::REG_SZ) b.written = written->data;
  const registry::Value* lines = store.find(key, name + kLinesSuffix);
  if (lines && lines->type == registry::REG_MULTI_SZ) {
    b.lines.emplace();
    const std::string& d = lines->data;
    for (size_t at = 0; at < d.size();) {
      const size_t end = std::min(d.find('\0', at), d.size());
      b.lines->push_back(d.substr(at, end - at));
      at = end + 1;
    }
  }
  return b;
}

std::optional<Backup> read_backup(const std::string& key, const std::string& name) {
  registry::Store store(registry_path());
  std::string error;
  if (!store.load(&error)) return std::nullopt;
  return backup_in(store, key, name);
}

bool write_backup(const std::string& key, const std::string& name, const std::string& text,
                  const std::optional<std::vector<std::string>>& lines) {
  // A line with a NUL of its own cannot be kept: the value alone is backed up then.
  std::string multi;
  bool keep_lines = lines.has_value();
  if (lines)
    for (const auto& l : *lines) {
      keep_lines = keep_lines && l.find('\0') == std::string::npos;
      multi += l + '\0';
    }
  std::string error;
  return registry::Store::update(
      registry_path(),
      [&](registry::Store& s) {
        s.setValue(key, {name, registry::REG_SZ, text});
        if (keep_lines)
          s.setValue(key, {name + kLinesSuffix, registry::REG_MULTI_SZ, multi});
        else
          s.deleteValue(key, name + kLinesSuffix);
        // Nothing is written over these originals yet.
        s.deleteValue(key, written_name(name));
        return true;
      },
      &error);
}

bool write_written(const std::string& key, const std::string& backup_name, const std::string& text) {
  std::string error;
  return registry::Store::update(
      registry_path(),
      [&](registry::Store& s) {
        s.setValue(key, {written_name(backup_name), registry::REG_SZ, text});
        return true;
      },
      &error);
}

void delete_backup(const std::string& key, const std::string& name) {
  std::string error;
  // A backup left behind holds what the file has again: the next start restores it, changing nothing.
  (void)registry::Store::update(
      registry_path(),
      [&](registry::Store& s) {
        const bool value = s.deleteValue(key, name);
        const bool lines = s.deleteValue(key, name + kLinesSuffix);
        return s.deleteValue(key, written_name(name)) || lines || value;
      },
      &error);
}

// The interfaces' keys, as first written.
std::vector<std::string> interface_subkeys(const registry::Store& store) {
  std::string prefix = kInterfacesKey + "\\";
  std::transform(prefix.begin(), prefix.end(), prefix.begin(), [](unsigned char c) { return char(std::tolower(c)); });
  std::vector<std::string> subkeys;
  for (const auto& [lower, key] : store.keys())
    if (lower.size() > prefix.size() && lower.compare(0, prefix.size(), prefix) == 0 &&
        lower.find('\\', prefix.size()) == std::string::npos)
      subkeys.push_back(key.path);
  return subkeys;
}

// The servers' backup left by a restore that failed, and the interface it is kept under.
std::optional<Backup> read_servers_backup(std::string& ifname) {
  registry::Store store(registry_path());
  std::string error;
  if (!store.load(&error)) return std::nullopt;
  for (const auto& key : interface_subkeys(store))
    if (auto b = backup_in(store, key, "NameServerVpnOrig")) {
      ifname = key.substr(kInterfacesKey.size() + 1);
      return b;
    }
  return std::nullopt;
}

// ---- Apply and restore ----

void remark_servers(IkeCfgSystemState& st) {
  for (auto& [name, ifd] : st.interfaces)
    for (auto& s : ifd.servers) s.marked = contains(st.orig_servers, ike_ipv4_text(s.address));
}

bool any_server(const IkeCfgSystemState& st) {
  for (const auto& [name, ifd] : st.interfaces)
    if (!ifd.servers.empty()) return true;
  return false;
}

void remark_domains(IkeCfgSystemState& st) {
  const auto orig = split_items(st.orig_search_list);
  for (auto& d : st.domains) d.marked = contains(orig, d.domain);
}

std::string merge(uint32_t mode, const std::vector<std::string>& originals, const std::vector<std::string>& assigned) {
  std::vector<std::string> items;
  if (mode == IKECFG_DNS_ENABLE_AFTER) items = originals;
  items.insert(items.end(), assigned.begin(), assigned.end());
  if (mode == IKECFG_DNS_ENABLE_BEFORE) items.insert(items.end(), originals.begin(), originals.end());
  return join_items(items);
}

// Writes the merged settings; ifname is the interface whose change asks for it (empty: none).
void set_system_settings_(uint32_t mode, const std::string& ifname, const idref* identity) {
  auto& st = state();
  // Capture the originals once, and back them up before the first change. A backup still there (its restore
  // failed) holds the originals, the file what was merged into them: the capture is the backup's, kept until a
  // write puts it back.
  if (!st.search_list_saved && !st.domains.empty()) {
    ResolverText r;
    st.orig_search_list.clear();
    st.orig_search_lines.reset();
    st.written_search.reset();
    const auto backup = read_backup(kParamsKey, "SearchListVpnOrig");
    if (backup) {
      st.orig_search_list = backup->text;
      st.orig_search_lines = backup->lines;
      st.written_search = backup->written;
    } else if (read_resolver(r)) {
      st.orig_search_list = resolver_search_list(r);
      st.orig_search_lines = r.lines;
    } else {
      log4("get_system_settings_: can't read reg key: " + kParamsKey + "\\SearchList", identity);
    }
    st.search_list_saved = true;
    remark_domains(st);
    const bool all = std::all_of(st.domains.begin(), st.domains.end(), [](const auto& d) { return d.marked; });
    if (!backup && !all) {
      if (!write_backup(kParamsKey, "SearchListVpnOrig", st.orig_search_list, st.orig_search_lines))
        log4("get_system_settings_: can't backup reg key: " + kParamsKey + "\\SearchList" +
                 ", value: " + st.orig_search_list,
             identity);
    } else if (!backup) {
      st.search_list_saved = false;
      st.orig_search_list.clear();
      st.orig_search_lines.reset();
      st.written_search.reset();
    }
  }
  if (!st.servers_saved && any_server(st) && !ifname.empty()) {
    ResolverText r;
    std::string text, backup_if;
    st.orig_server_lines.reset();
    st.written_servers.reset();
    const auto backup = read_servers_backup(backup_if);
    if (backup) {
      text = backup->text;
      st.orig_server_lines = backup->lines;
      st.written_servers = backup->written;
    } else if (read_resolver(r)) {
      text = resolver_name_servers(r);
      st.orig_server_lines = r.lines;
    } else {
      log4("get_system_settings_: can't read reg key: " + interface_key(ifname) + "\\NameServer", identity);
    }
    st.orig_servers = split_items(text);
    st.servers_saved = true;
    remark_servers(st);
    bool all = true;
    for (const auto& [name, ifd] : st.interfaces)
      for (const auto& s : ifd.servers) all = all && s.marked;
    if (backup) {
      st.servers_backup_if = backup_if;
    } else if (!all) {
      st.servers_backup_if = ifname;
      if (!write_backup(interface_key(ifname), "NameServerVpnOrig", text, st.orig_server_lines))
        log4("get_system_settings_: can't backup reg key: " + interface_key(ifname) + "\\NameServer" +
                 ", value: " + text,
             identity);
    } else {
      st.servers_saved = false;
      st.orig_servers.clear();
      st.orig_server_lines.reset();
      st.written_servers.reset();
    }
  }

  // The nameserver lines: the original servers with every interface's assigned ones, each once.
  uint32_t flags = 0;
  std::string server_text, search_text;
  bool restore_servers = false, restore_search = false;
  std::vector<std::string> assigned;
  for (const auto& [name, ifd] : st.interfaces)
    for (const auto& s : ifd.servers)
      if (!s.marked && !contains(assigned, ike_ipv4_text(s.address))) assigned.push_back(ike_ipv4_text(s.address));
  if (assigned.empty()) {
    flags |= 1;
    if (!st.servers_saved) {
      flags |= 8;
    } else {
      server_text = join_items(st.orig_servers);
      restore_servers = true;
    }
  } else {
    server_text = merge(mode, st.orig_servers, assigned);
  }
  std::vector<std::string> assigned_domains;
  for (const auto& d : st.domains)
    if (!d.marked) assigned_domains.push_back(d.domain);
  if (assigned_domains.empty()) {
    flags |= 2;
    if (st.search_list_saved) {
      search_text = join_items(split_items(st.orig_search_list));
      restore_search = true;
    } else {
      flags |= 16;
    }
  } else {
    search_text = merge(mode, split_items(st.orig_search_list), assigned_domains);
  }
  if (ikecfg_verbose()) {
    std::string hex;
    hex_append_upper(&flags, sizeof flags, hex, 0);
    ikecfg_log(406,
               std::string(kPrefix) + "set_system_settings_ (" + std::to_string(mode) + "): ifname: " + ifname +
                   ", dns: " + server_text + ", dom:" + search_text + ", flags:" + hex,
               identity);
  }
  const bool write_servers = !(flags & 8);
  std::optional<std::string> servers, search;
  if (write_servers) servers = server_text;
  if (!(flags & 16)) search = search_text;
  std::string error;
  const Backup servers_orig{server_text, st.orig_server_lines, st.written_servers};
  const Backup search_orig{search_text, st.orig_search_lines, st.written_search};
  if ((servers || search) && !set_resolver_values(servers, search, &error, restore_servers ? &servers_orig : nullptr,
                                                  restore_search ? &search_orig : nullptr)) {
    if (search)
      log4("set_system_settings_: can't write reg key: " + kParamsKey + "\\SearchList" + ", value: " + search_text +
               " (" + error + ")",
           identity);
    if (servers)
      log4("set_system_settings_: can't write reg key: " + interface_key(ifname) + "\\NameServer" +
               ", value: " + server_text + " (" + error + ")",
           identity);
    // The captures and their backups stay: the next apply writes the originals again.
    return;
  }
  // A capture goes, with its backup, only once its originals are written back. Beside a capture that stays goes
  // what the file holds now: a restore that finds something else there knows the file was rewritten since.
  if (restore_search) {
    delete_backup(kParamsKey, "SearchListVpnOrig");
    st.search_list_saved = false;
    st.orig_search_list.clear();
    st.orig_search_lines.reset();
    st.written_search.reset();
  } else if (search && st.search_list_saved) {
    st.written_search = search_text;
    if (!write_written(kParamsKey, "SearchListVpnOrig", search_text))
      log4("set_system_settings_: can't write reg key: " + kParamsKey + "\\SearchListVpnWritten", identity);
  }
  if (restore_servers) {
    delete_backup(interface_key(st.servers_backup_if), "NameServerVpnOrig");
    st.servers_saved = false;
    st.orig_servers.clear();
    st.orig_server_lines.reset();
    st.written_servers.reset();
    st.servers_backup_if.clear();
  } else if (servers && st.servers_saved) {
    st.written_servers = server_text;
    if (!write_written(interface_key(st.servers_backup_if), "NameServerVpnOrig", server_text))
      log4("set_system_settings_: can't write reg key: " + interface_key(st.servers_backup_if) +
               "\\NameServerVpnWritten",
           identity);
  }
}

void restore_log(bool at_start, const std::string& text) {
  if (at_start)
    ikecfg_log(7, kPrefix + text, nullptr);
  else if (ikecfg_verbose())
    ikecfg_log(0, kPrefix + text, nullptr);
}

void restore_system_settings_os_(bool at_start) {
  if (const auto backup = read_backup(kParamsKey, "SearchListVpnOrig")) {
    std::string error;
    const std::string path = kParamsKey + "\\SearchListVpnOrig";
    if (set_resolver_values(std::nullopt, std::nullopt, &error, nullptr, &*backup)) {
      restore_log(at_start, "Restore System settings from reg key: " + path + ", value: " + backup->text);
      delete_backup(kParamsKey, "SearchListVpnOrig");
    } else {
      log4("Can't Restore System settings from reg key: " + path + ", value: " + backup->text, nullptr);
    }
  }
  registry::Store store(registry_path());
  std::string error;
  if (!store.load(&error)) {
    log4("restore_system_settings_os_: can't open reg key " + kInterfacesKey, nullptr);
    return;
  }
  const std::vector<std::string> subkeys = interface_subkeys(store);
  if (ikecfg_verbose())
    ikecfg_log(0,
               std::string(kPrefix) + "restore_system_settings_os_: " + kInterfacesKey +
                   ", enum_subkeys: " + std::to_string(subkeys.size()),
               nullptr);
  for (const auto& key : subkeys) {
    const auto backup = backup_in(store, key, "NameServerVpnOrig");
    if (!backup) continue;
    const std::string path = key + "\\NameServerVpnOrig";
    if (set_resolver_values(std::nullopt, std::nullopt, &error, &*backup)) {
      restore_log(at_start, "Restore System settings from reg key: " + path + ", value: " + backup->text);
      delete_backup(key, "NameServerVpnOrig");
    } else {
      log4("Can't Restore System settings from reg key: " + path + ", value: " + backup->text, nullptr);
    }
  }
}

void restore_system_settings_(bool at_start) {
  restore_system_settings_os_(at_start);
  auto& st = state();
  for (auto& [name, ifd] : st.interfaces) ifd.dhcp = false;
  st.servers_saved = false;
  st.orig_servers.clear();
  st.orig_server_lines.reset();
  st.written_servers.reset();
  st.servers_backup_if.clear();
  remark_servers(st);
  // The search list's backup is gone too (or kept by a failed write, which the next capture takes).
  st.search_list_saved = false;
  st.orig_search_list.clear();
  st.orig_search_lines.reset();
  st.written_search.reset();
  remark_domains(st);
}

std::string interface_of(uint32_t address) { return ikecfg_system().interface_of(address); }

}  // namespace

std::string MachineIkeCfgSystem::registry_path() { return registry::defaultPath(); }

std::string MachineIkeCfgSystem::interface_of(uint32_t address) {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return {};
  std::string name;
  for (ifaddrs* i = list; i; i = i->ifa_next) {
    if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET || !i->ifa_name) continue;
    const auto* sin = reinterpret_cast<const sockaddr_in*>(i->ifa_addr);
    if (ntohl(sin->sin_addr.s_addr) == address) {
      name = i->ifa_name;
      break;
    }
  }
  freeifaddrs(list);
  return name;
}

bool lp_ike_cfg_client_dns_setnew(IkeQuery& query, uint32_t orig_addr, std::string& dns, std::string& domains,
                                  std::string& ifname, const idref* identity) {
  const bool v2 = query.majorVersion() == 2;
  const uint32_t count = query.receivedCount(IKECFG_QUERY_ATTRIBUTE);
  bool any = false;
  for (uint32_t i = 0; i < count; ++i) {
    IkeQueryValue v;
    if (!query.receivedValue(IKECFG_QUERY_ATTRIBUTE, i, v)) continue;
    if (v.type == IKECFG_CODE_IP4_DNS || (v2 && v.type == IKECFG_CODE_DNS_DOMAIN)) any = true;
  }
  if (!any) return false;
  ifname = interface_of(orig_addr);
  if (ifname.empty()) {
    log4("lp_ike_cfg_client_dns_setnew: can't find interface name, ifaddr: " + ike_ipv4_text(orig_addr), identity);
    return false;
  }
  auto& st = state();
  std::lock_guard lock(st.lock);
  IkeCfgIfDns& ifd = st.interfaces[ifname];
  const uint32_t mode = st.mode;
  if (mode == IKECFG_DNS_DISABLE && ikecfg_verbose())
    ikecfg_log(406, std::string(kPrefix) + "lp_ike_cfg_client_dns_setnew received DNS settings ignored", identity);
  bool apply = false;
  const uint8_t accepted = 1;
  for (uint32_t i = 0; i < count; ++i) {
    IkeQueryValue v;
    if (!query.receivedValue(IKECFG_QUERY_ATTRIBUTE, i, v) || v.type != IKECFG_CODE_IP4_DNS || v.length != 4 || !v.data)
      continue;
    uint32_t net;
    std::memcpy(&net, v.data, 4);
    const uint32_t address = ntohl(net);
    auto it = std::find_if(ifd.servers.begin(), ifd.servers.end(), [&](const auto& s) { return s.address == address; });
    // A server the file has already is left out of the record, so it holds no count either: a count nobody
    // releases would keep the server once the file's own list has changed.
    if (it != ifd.servers.end()) {
      if (it->marked) continue;
      ++it->count;
    } else {
      if (contains(st.orig_servers, ike_ipv4_text(address))) continue;
      ifd.servers.push_back({address, 1, false});
      if (mode != IKECFG_DNS_DISABLE) apply = true;
    }
    dns += (dns.empty() ? "" : ",") + ike_ipv4_text(address);
    if (mode != IKECFG_DNS_DISABLE) query.offerTyped(IKECFG_QUERY_ACCEPT, 0, &accepted, i);
  }
  if (v2) {
    const auto orig = split_items(st.orig_search_list);
    for (uint32_t i = 0; i < count; ++i) {
      IkeQueryValue v;
      if (!query.receivedValue(IKECFG_QUERY_ATTRIBUTE, i, v) || v.type != IKECFG_CODE_DNS_DOMAIN || v.length == 0 ||
          !v.data)
        continue;
      const std::string domain(reinterpret_cast<const char*>(v.data), v.length);
      if (!valid_domain(domain)) {
        // The gateway's text goes into the resolver file: anything but a DNS name could add lines to it.
        std::string shown;
        for (char c : domain) shown += std::isprint(static_cast<unsigned char>(c)) ? c : '?';
        log4("lp_ike_cfg_client_dns_setnew: malformed domain skipped: " + shown, identity);
        continue;
      }
      auto it = std::find_if(st.domains.begin(), st.domains.end(), [&](const auto& d) { return d.domain == domain; });
      if (it != st.domains.end()) {
        if (it->marked) continue;
        ++it->count;
      } else {
        if (st.search_list_saved && contains(orig, domain)) continue;
        st.domains.push_back({domain, 1, false});
        if (mode != IKECFG_DNS_DISABLE) apply = true;
      }
      domains += (domains.empty() ? "" : ",") + domain;
      if (mode != IKECFG_DNS_DISABLE) query.offerTyped(IKECFG_QUERY_ACCEPT, 0, &accepted, i);
    }
  }
  return apply;
}

void lp_ike_cfg_client_dns_apply(const std::string& ifname, const idref* identity) {
  auto& st = state();
  std::lock_guard lock(st.lock);
  // The mode may have changed since the settings were taken; a disabled mode has put the file back already.
  if (st.mode != IKECFG_DNS_DISABLE) set_system_settings_(st.mode, ifname, identity);
}

void lp_ike_cfg_client_dns_release(const std::vector<IkeCfgDnsHold>& holds, const idref* identity) {
  auto& st = state();
  std::lock_guard lock(st.lock);
  bool apply = false;
  std::string apply_if;  // the last interface whose release changes the file
  for (const auto& hold : holds) {
    if (hold.dns.empty() && hold.domains.empty()) continue;
    IkeCfgIfDns& ifd = st.interfaces[hold.ifname];
    bool changed = false;
    for (const auto& item : split_items(hold.dns)) {
      const uint32_t address = ip4_from_str(item.c_str());
      if (address == 0 && item != "0.0.0.0") continue;
      auto it =
          std::find_if(ifd.servers.begin(), ifd.servers.end(), [&](const auto& s) { return s.address == address; });
      if (it == ifd.servers.end()) continue;
      if (it->count) --it->count;
      if (it->count == 0) {
        if (!it->marked) changed = true;
        ifd.servers.erase(it);
      }
    }
    for (const auto& item : split_items(hold.domains)) {
      auto it = std::find_if(st.domains.begin(), st.domains.end(), [&](const auto& d) { return d.domain == item; });
      if (it == st.domains.end()) continue;
      if (it->count) --it->count;
      if (it->count == 0) {
        if (!it->marked) changed = true;
        st.domains.erase(it);
      }
    }
    if (ifd.servers.empty()) st.interfaces.erase(hold.ifname);
    if (changed) {
      apply = true;
      apply_if = hold.ifname;
    }
  }
  if (apply && st.mode != IKECFG_DNS_DISABLE) set_system_settings_(st.mode, apply_if, identity);
}

void ikecfg_register_settings_callback(IkeCfgSystem& system) {
  g_system.store(&system);
  auto& st = state();
  const uint32_t mode = current_mode();
  {
    std::lock_guard lock(st.lock);
    st.mode = mode;
    restore_system_settings_(true);
  }
  auto& group = ZOZIDUV::server.IKE;
  ZOZIDUV::Server::Guard g(group.lock());
  std::lock_guard lock(st.lock);
  if (st.callback_registered) return;
  group.changeCallbacks.emplace_back(ikecfg_settings_changed);
  st.callback_registered = true;
}

void ikecfg_unregister_settings_callback() {
  auto& group = ZOZIDUV::server.IKE;
  ZOZIDUV::Server::Guard g(group.lock());
  auto& list = group.changeCallbacks;
  list.erase(std::remove_if(list.begin(), list.end(),
                            [](const std::function<void(bool)>& f) {
                              auto* target = f.target<void (*)(bool)>();
                              return target && *target == ikecfg_settings_changed;
                            }),
             list.end());
  auto& st = state();
  std::lock_guard lock(st.lock);
  st.callback_registered = false;
}

void ikecfg_settings_changed(bool before) {
  if (before) return;
  auto& st = state();
  std::lock_guard lock(st.lock);
  const uint32_t mode = current_mode();
  if (mode == st.mode) return;
  if (mode != IKECFG_DNS_DISABLE) {
    for (const auto& [name, ifd] : st.interfaces) set_system_settings_(mode, name, nullptr);
    if (st.interfaces.empty() && !st.domains.empty()) set_system_settings_(mode, "", nullptr);
  } else {
    restore_system_settings_(false);
  }
  st.mode = mode;
}
