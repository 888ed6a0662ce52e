#pragma once
// Server address lists: the free texts of the policy-server setting and of a gate's address, turned into IPv4
// endpoints with their ports. Host names are resolved while the "autopass dns" base filter lets the look-up pass.
#include <lp_cfg/model.h>
#include <policy/export.h>

#include <cstdint>
#include <string>
#include <vector>

struct idref;

// Peer mode: entries are dotted addresses, host names, "host:port", bracketed IPv6 texts, "host field = value ..."
// and parenthesised ikepeer values, separated by "," or ";" (plain forms also by blanks). HTTP mode: "host",
// "host:port" or "host#port" with the port defaulting to 3118.
// Appends what it finds to `endpoints`; true when at least one endpoint was appended. `error` (when given) gets a
// short text on failure, and in HTTP mode also when a bad port was replaced by the default.
POLICY_API bool server_address_list_parse(std::vector<LPCFG::ikepeer_t>& endpoints, const std::string& text,
                                          const idref* context, std::string* error, bool http);
// server_address_list_parse inside the "autopass dns" base filter (opened with the level, always withdrawn).
POLICY_API bool server_address_list_resolve(std::vector<LPCFG::ikepeer_t>& endpoints, const std::string& text,
                                            uint8_t logLevel, const idref* context, std::string* error, bool http);

// The IPv4 look-up of host names: the system resolver unless replaced (tests); false when the name does not
// resolve. Null restores the system resolver.
using server_address_resolver_t = bool (*)(const std::string& host, std::vector<uint32_t>& addresses);
POLICY_API void server_address_set_resolver(server_address_resolver_t resolver);
