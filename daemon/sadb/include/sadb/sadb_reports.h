#pragma once
// What the SA database writes for people and hands out for listings: the bundle and SA reports of the event log,
// the IKE engine's listings of an IKE SA's bundles, the SNMP walk over the SA pairs and the statistics.
#include <sadb/export.h>
#include <sadb/sadb_tables.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include <lpcfg/idref.h>

class TLogMessage;

// A text buffer with 1024 bytes of inline storage that grows onto the heap (to the new length plus 32).
class SADB_API lp_outbuf1k {
public:
  lp_outbuf1k() = default;
  lp_outbuf1k(const lp_outbuf1k&) = delete;
  lp_outbuf1k& operator=(const lp_outbuf1k&) = delete;

  void append(const void* bytes, size_t length);
  void append(std::string_view text) { append(text.data(), text.size()); }
  std::string_view view() const { return {heap_ ? heap_.get() : inline_, size_}; }
  size_t capacity() const { return capacity_; }

private:
  char inline_[1024];
  std::unique_ptr<char[]> heap_;
  size_t size_ = 0;
  size_t capacity_ = sizeof inline_;
};
SADB_API void lp_outbuf1k_append(lp_outbuf1k& writer, const void* bytes, size_t length);

// One text attribute: the local selectors, " -- ", the remote ones.
SADB_API void lpsadb_log_append_bundle_selectors(TLogMessage& message, const IkeSelectorPair& selectors);
SADB_API void lpsadb_log_sa_params_block(lp_outbuf1k& text, const lpsadb_sa_pair& pair);
SADB_API std::string lpsadb_mode_text(const lpsadb_bundle& bundle, const lpsadb_endpoint& peer);

// The reports' attributes into a message of the right id (the log functions make and send one).
SADB_API void lpsadb_build_bundle_created(TLogMessage& message, const lpsadb_bundle& bundle,
                                          const lpsadb_endpoint& peer, const idref& owner);
SADB_API void lpsadb_build_sa_pair_deleted(TLogMessage& message, const lpsadb_sa_pair& pair, uint32_t reason,
                                           const idref& owner, int64_t now);
SADB_API void lpsadb_build_bundle_deleted(TLogMessage& message, const lpsadb_bundle& bundle, const idref& owner);

// Messages 421, 425 and 426.
SADB_API void lpsadb_log_bundle_created(const lpsadb_bundle& bundle, const lpsadb_endpoint& peer, const idref& owner);
SADB_API void lpsadb_log_sa_pair_deleted(const lpsadb_sa_pair& pair, uint32_t reason, const idref& owner);
SADB_API void lpsadb_log_bundle_deleted(const lpsadb_bundle& bundle, const idref& owner);

// Listings for the IKE engine; each takes the table lock shared. Outputs are left as they were for an unknown saref
// or bundle id.
SADB_API void sadbGetBundleList(uint64_t saref, std::vector<uint32_t>& bundle_ids);
SADB_API bool sadbGetBundleParams(uint64_t saref, uint32_t bundle_id, IkeSelectorPair& selectors,
                                  lpsadb_filter_ref& filter, uint32_t& ipsec_rule);
// spis: AH SPIs, ESP SPIs, IPcomp CPIs.
SADB_API void sadbGetSaList(uint64_t saref, std::vector<uint32_t> (&spis)[3], const idref& owner);

// The SA pair after `index` (bundle id * 4 + slot; -1 for the first) in (bundle id, slot) order; a shared IPcomp
// pair only under its owning bundle. The caller holds the table lock shared.
SADB_API lpsadb_sa_pair* lpsadb_snmp_next_sa(lpsadb_db& db, int32_t index);
// The caller holds the table lock shared while it reads the record.
SADB_API const lpsadb_stats* lpsadb_get_stats();
