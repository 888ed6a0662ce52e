#pragma once
// Shared by the IKE configuration client's records and its DNS settings.
#include <lp_cfg/ikecfg_client.h>

#include <logsink/message.h>

#include <cstdint>
#include <string>
#include <vector>

using IkecfgLogMessage = TLogMessage;

// Message `id` with one text, under the identity when given.
void ikecfg_log(uint16_t id, const std::string& text, const idref* identity);
bool ikecfg_verbose();
// The 8 bytes of the key in memory order, upper-case hex.
std::string ikecfg_key_text(uint64_t key);

// New record: takes the received DNS settings and fills the record's texts (record-table lock held); true when the
// resolver file is to be rewritten, which lp_ike_cfg_client_dns_apply does once that lock is released.
bool lp_ike_cfg_client_dns_setnew(IkeQuery& query, uint32_t orig_addr, std::string& dns, std::string& domains,
                                  std::string& ifname, const idref* identity);
void lp_ike_cfg_client_dns_apply(const std::string& ifname, const idref* identity);

// What a removed record held of the DNS settings.
struct IkeCfgDnsHold {
  std::string ifname;
  std::string dns;
  std::string domains;
};
// Records removed: takes their DNS settings back out, rewriting the resolver file at most once.
void lp_ike_cfg_client_dns_release(const std::vector<IkeCfgDnsHold>& holds, const idref* identity);
