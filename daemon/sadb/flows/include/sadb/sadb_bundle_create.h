#pragma once
// Bundle creation: a negotiated Child SA becomes a bundle of up to three SA pairs, loaded into the engine, pushed
// onto the filter that asked for it and only then entered into the tables. Any failure kills what was loaded.
#include <sadb/export.h>
#include <sadb/filtdb_bundle.h>
#include <sadb/sadb_tables.h>

#include <ike/helpers.h>
#include <lpcfg/idref.h>

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

// The key material of one direction of one transform. The key is the inline 8 bytes when they are not 0, else the
// pointed-to bytes; the inline key is zeroed once the engine holds it.
struct lpsadb_crypto_context {
  uint64_t inline_key = 0;
  const uint8_t* key = nullptr;
  uint32_t key_length = 0;
  std::string name;  // the provider's
  uint32_t mode = 0;
  bool combined = false;
  uint32_t length1 = 0, length2 = 0;  // block and IV lengths
};

// The key-exchange id of a Child SA keyed from its IKE SA's key exchange (no PFS).
inline constexpr uint32_t LPSADB_KE_FROM_IKE_SA = 1;

// One protocol of the negotiated proposal. SPIs as stored (network order; IPcomp: the CPI's two bytes).
struct lpsadb_proposal_section {
  uint32_t out_spi = 0;  // the peer's
  uint32_t in_spi = 0;   // ours
  uint32_t rekey_of_spi = 0;
  // AH integrity, ESP encryption, IPcomp compression; ESP may add integrity as the second context.
  std::optional<lpsadb_crypto_context> in_first, in_second, out_first, out_second;
  uint32_t integ = 0, enc = 0, comp = 0;
  uint32_t ke = 0;  // 0 none, LPSADB_KE_FROM_IKE_SA, else the method's IkeAlgId
  std::array<uint32_t, 7> ake{};
  uint32_t esn = 0;
  uint32_t hard_seconds = 0;
  uint64_t hard_kbytes = 0, soft_kbytes = 0;
  // Exact byte limits; when hard_bytes is not 0 they stand in for the kilobyte ones.
  uint64_t hard_bytes = 0, soft_bytes = 0;
  uint32_t soft_seconds = 0;
};

struct lpsadb_proposal {
  lpsadb_proposal_section ah, esp, ipcomp;
};

// The IKE peer's identity as the bundle's owner records it.
struct lpsadb_peer_identity {
  uint64_t value = 0;
  std::string text;
};

// Mode flags beyond the encapsulation byte (sadb_tables.h has the others).
inline constexpr uint32_t LPSADB_MODE_ESP_80 = 0x400, LPSADB_MODE_ESP_100 = 0x800, LPSADB_MODE_SAF_800 = 0x1000;

// True: the bundle exists and its SAs are in the engine. False: nothing was created and every SA loaded on the way
// was killed. ikecfg_address: the address the IKE configuration gave us (host order, 0 none).
SADB_API bool sadbCreateSaBundle(const lpsadb_filter_ref& filter, uint32_t ipsec_rule, const void* ike_sa,
                                 const lpsadb_peer_identity& peer, uint64_t saref, const lpsadb_mode& mode,
                                 const IkeSelectorPair& selectors, lpsadb_proposal& proposal, uint32_t ikecfg_address,
                                 const idref* log_context);

// The front ends' IPsec SA listeners are told of each bundle added (its removal: lpsadb_set_sa_removed_listener).
// The listener runs with the SA database's lock held exclusively, once the bundle is in the tables: it must not
// take that lock, nor wait for anything that does.
SADB_API void lpsadb_set_sa_added_listener(std::function<void(const lpsadb_bundle&)> listener);
