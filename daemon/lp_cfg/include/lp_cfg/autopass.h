#pragma once
// The selector sets that let IKE traffic of autopass IKE rules through the packet filter before any SA exists:
// one builder for IKE over UDP, one for IKE over TCP, and the peer collectors they use.
#include <lp_cfg/model.h>

#include <cstdint>
#include <vector>

// The settings and engine values the builders read.
struct lpcfg_autopass_settings_t {
  bool ikeClient = true;       // act as client only: per-peer sets
  int32_t iketcpEnabled = 1;   // 0: IKE over TCP off
  int32_t redirectPolicy = 0;  // with redirectExtip: the standard ports from any address
  int32_t redirectExtip = 0;
  uint16_t ikePort = 500;  // the engine's UDP ports in use
  uint16_t nattPort = 4500;
  uint16_t tcpPort = 4500;  // the local port of IKE over TCP
};

// The current values: the IKE settings, each read under its own lock, and the engine's ports.
lpcfg_autopass_settings_t lpcfg_autopass_settings();

// Over the installed policy's IKE rules and the current settings; the caller holds the installed policy's lock
// shared. False, with the sets untouched, when no rule is autopass (or, for TCP, IKE over TCP is off).
bool netset_build_ike_udp_autopass(std::vector<SelectorRecord>& peers, std::vector<SelectorRecord>& locals);
bool netset_build_ike_tcp_autopass(std::vector<SelectorRecord>& set0, std::vector<SelectorRecord>& set1,
                                   std::vector<SelectorRecord>& peers, std::vector<SelectorRecord>& locals);

// The same over the given rules and values.
bool netset_build_ike_udp_autopass(const std::vector<LPCFG::rule_isakmp_t*>& rules,
                                   const lpcfg_autopass_settings_t& settings, std::vector<SelectorRecord>& peers,
                                   std::vector<SelectorRecord>& locals);
bool netset_build_ike_tcp_autopass(const std::vector<LPCFG::rule_isakmp_t*>& rules,
                                   const lpcfg_autopass_settings_t& settings, std::vector<SelectorRecord>& set0,
                                   std::vector<SelectorRecord>& set1, std::vector<SelectorRecord>& peers,
                                   std::vector<SelectorRecord>& locals);

// Adds the peer addresses of the filter and of the filters expanded from it after it; true as soon as the set
// covers every address.
bool netrange_set_add_filter_peers(const LPCFG::cfg_filter_t& filter, NetRangeSet& set);
// Adds the peers the IPsec rule can protect traffic with: tunnel far ends and, in transport mode, the peers of
// its filters. Whether the set then covers every address.
bool netrange_set_add_rule_peers(const LPCFG::rule_ipsec_t& rule, NetRangeSet& set);
