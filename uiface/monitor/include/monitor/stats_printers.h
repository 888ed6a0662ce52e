// Printers of the statistics records: one section of titled lines per record through an output view, and one
// summary line each for the IKE, IPsec and filter counts straight to the console. Each takes the record its
// request fetched (the request's current record) and prints nothing, heading included, when that is null.
#pragma once

#include <monitor/stats_records.h>
#include <monitor/text_object.h>
#include <monitor/xfmt_view.h>

#include <cstdint>
#include <cstdio>

// Section printers. A section starts with its heading (an empty field) when the view shows empty fields.
// The dispatcher text is read first: a malformed one throws MonTextError before anything is printed.
void mon_print_ipsec_dispatcher(ConsoleXfmtView& view, const MON::DispatcherText_t* current);
void mon_print_ikev2_sas(ConsoleXfmtView& view, const IkeInfo* current);
void mon_print_ikev2_exchanges(ConsoleXfmtView& view, const IkeInfo* current);
void mon_print_ike_messages(ConsoleXfmtView& view, const IkeInfo* current);
void mon_print_ike_errors(ConsoleXfmtView& view, const IkeInfo* current);
void mon_print_filtdb_cache(ConsoleXfmtView& view, const MON::_filth_stats* current);
void mon_print_em(ConsoleXfmtView& view, const MON::em_stats_t* current);

// Summary lines: "NAME:\t" then the items as "name: value" joined by ", ", then a line break. `printed` is reset
// and counts the items printed; items whose value is empty are left out. The line goes to standard output in the
// console's codeset, or unchanged to another stream (the structured views keep standard output for their text).
void mon_print_ike_counts(uint32_t& printed, const IkeInfo* current, FILE* stream = stdout);
void mon_print_ipsec_counts(uint32_t& printed, const MON::IPsecStatistics_t* current, FILE* stream = stdout);
void mon_print_filtdb_counts(uint32_t& printed, const MON::FiltDBStatistics_t* current, FILE* stream = stdout);

// A decimal counter text of the dispatcher: digits only, at least one, within 64 bits.
[[nodiscard]] bool mon_read_counter(MonTextRange text, uint64_t& value);
