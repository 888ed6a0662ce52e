#pragma once
// Server address lists: the free texts of the policy-server setting and of a gate's address, turned into IPv4
// endpoints with their ports. Host names are resolved while the "autopass dns" base filter lets the look-up pass.
#include <lp_cfg/model.h>
#include <policy/export.h>
#include <policy/lp_services.h>

#include <cstdint>
#include <string>
#include <vector>

struct idref;

// Peer mode: entries are dotted addresses, host names, "host:port", bracketed IPv6 texts, "host field = value ..."
// and parenthesised ikepeer values, separated by "," or ";" (plain forms also by blanks). HTTP mode: "host",
// "host:port" or "host#port" with the port defaulting to 3118.
// Appends what it finds to `endpoints`; true when at least one endpoint was appended. `error` (when given) gets a
// short text on failure, and in HTTP mode also when a bad port was replaced by the default.
// Host names are looked up by `resolver`.
POLICY_API bool server_address_list_parse(std::vector<LPCFG::ikepeer_t>& endpoints, const std::string& text,
                                          LspHostResolver& resolver, const idref* context, std::string* error,
                                          bool http);
// server_address_list_parse inside the "autopass dns" base filter (opened with the level, always withdrawn).
POLICY_API bool server_address_list_resolve(std::vector<LPCFG::ikepeer_t>& endpoints, const std::string& text,
                                            LspHostResolver& resolver, uint8_t logLevel, const idref* context,
                                            std::string* error, bool http);

// The system resolver.
class POLICY_API SystemHostResolver final : public LspHostResolver {
public:
  bool resolve_ipv4(const std::string& host, std::vector<uint32_t>& addresses) override;
};
