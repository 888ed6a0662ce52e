#pragma once
// Permanent SAs: IPsec SAs requested from the IKE engine as soon as a policy is in force, one per filter whose
// first IPsec rule asks for them, rather than when the first packet needs one.
#include <lp_cfg/model.h>

#include <ike/helpers.h>

#include <string>
#include <vector>

// The selector a permanent SA is requested for: the list's first record reduced to its first address range,
// protocol and port (or ICMP) range; any address, protocol and port for an empty list.
IkeTrafficSelector lp_permanent_sa_selector(const std::vector<SelectorRecord>& list);
// The text of the request in the log: both selectors, the filter's and the rule's names.
std::string lp_permanent_sa_text(const IkeTrafficSelector& local, const IkeTrafficSelector& peer,
                                 const std::string& filterName, const std::string& ruleName);

// For the installed policy, under its lock taken shared here: writes message 430 per request and hands each to
// the event manager, whose pool thread asks the IKE engine (message 431 when the engine refuses).
void lp_create_permanent_sas();
// The same over the given filters; the caller keeps them unchanged meanwhile.
void lp_create_permanent_sas(const std::vector<LPCFG::cfg_filter_t*>& filters);
