// The printers of the SA command: the list form (one labelled line per field, indented by depth), the keyed form
// (every field to an output view with its key), the header rows of the keyed tables, the one-line form, and the
// keyed tree of IKE SAs with their bundles; and the value texts they compute from a row.
#pragma once

#include <monitor/sa_rows.h>
#include <monitor/sa_tables.h>
#include <monitor/xfmt_view.h>

#include <cstdint>
#include <string>
#include <vector>

// Value texts.
std::string mon_child_header_text(const CmdLineSaChildData& child);  // "(#<proto_id>)"
std::string mon_spi_pair_text(const CmdLineSaChildData& child);      // "<in> / <out>"
std::string mon_pmtu_text(const CmdLineSaChildData& child);          // empty for 0
// "On", "On (ESN)" or "Off", with the window size when on.
std::string mon_replay_text(const CmdLineAhSaData& ah);
std::string mon_replay_text(const CmdLineEspSaData& esp);
// "ESP + IPcomp(Tunnel) Initiator", " / TFC on" when traffic-flow confidentiality is on.
std::string mon_bundle_transform_text(const CmdLineIPsecSaData& bundle);
std::string mon_bundle_rule_text(const CmdLineIPsecSaData& bundle);      // "<filter>-><rule>"
std::string mon_bundle_selector_text(const CmdLineIPsecSaData& bundle);  // "<local> -- <peer>"
std::string mon_bundle_peer_text(const CmdLineIPsecSaData& bundle);
std::string mon_bundle_local_text(const CmdLineIPsecSaData& bundle);    // "?" without a local address
std::string mon_bundle_ike_cfg_text(const CmdLineIPsecSaData& bundle);  // empty without one

// The lines of an SA's text in the order every form walks them: the record's own heading (level 0, its kind and
// header value), then its block headings (empty value) and value lines, each with its level under the record.
class MonSaTextVisitor {
public:
  virtual ~MonSaTextVisitor() = default;
  virtual void heading(uint32_t level, const char* title, const std::string& value) = 0;
  virtual void row(uint32_t level, const char* key, const char* title, const std::string& value) = 0;
};
void mon_walk_ike_sa(MonSaTextVisitor& visitor, const CmdLineIkeSaData& ike);
void mon_walk_ah(MonSaTextVisitor& visitor, const CmdLineAhSaData& ah);
void mon_walk_esp(MonSaTextVisitor& visitor, const CmdLineEspSaData& esp);
void mon_walk_ipcomp(MonSaTextVisitor& visitor, const CmdLineIPcompSaData& ipcomp);
// The bundle's own record, then (withChildren) its AH, ESP and IPcomp records at the same level.
void mon_walk_bundle(MonSaTextVisitor& visitor, const CmdLineIPsecSaData& bundle, bool withChildren);

// The list form appended to `out`, values as they are (what the printers below write to a file or pipe).
void mon_ike_sa_list_text(std::string& out, uint32_t depth, const CmdLineIkeSaData& ike);
void mon_bundle_list_text(std::string& out, uint32_t depth, const CmdLineIPsecSaData& bundle);

// List form on standard output; depth is where the record's header stands and is given back unchanged.
void mon_print_ike_sa_list(uint32_t& depth, const CmdLineIkeSaData& ike);
void mon_print_bundle_list(uint32_t& depth, const CmdLineIPsecSaData& bundle);
void mon_print_ah_list(uint32_t& depth, const CmdLineAhSaData& ah);
void mon_print_esp_list(uint32_t& depth, const CmdLineEspSaData& esp);
void mon_print_ipcomp_list(uint32_t& depth, const CmdLineIPcompSaData& ipcomp);

// Keyed form: one row's fields into the item the caller opened; a bundle's children go into the bundle's item.
void mon_print_ike_sa_fields(ConsoleXfmtView& view, const CmdLineIkeSaData& ike);
void mon_print_bundle_fields(ConsoleXfmtView& view, const CmdLineIPsecSaData& bundle);
void mon_print_ah_fields(ConsoleXfmtView& view, const CmdLineAhSaData& ah);
void mon_print_esp_fields(ConsoleXfmtView& view, const CmdLineEspSaData& esp);
void mon_print_ipcomp_fields(ConsoleXfmtView& view, const CmdLineIPcompSaData& ipcomp);

// The three header cells of the keyed IKE SA and bundle tables (the caller begins and ends the row).
void mon_print_ike_sa_columns(ConsoleXfmtView& view);
void mon_print_bundle_columns(ConsoleXfmtView& view);

// One-line form on standard output, each value followed by a TAB, empty values left out; no line end.
void mon_print_ike_sa_line(const CmdLineIkeSaData& ike);
void mon_print_bundle_line(const CmdLineIPsecSaData& bundle);

// Every visible IKE SA of the nodes as an item holding its fields and, under "IPsec states", the bundles that
// count; with onlyWithChildren an IKE SA without a counting bundle is left out.
void mon_print_ike_tree_fields(ConsoleXfmtView& view, const std::vector<IkeSaNode*>& nodes, bool onlyWithChildren);
