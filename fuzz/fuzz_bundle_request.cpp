// The packet engine's bundle requests (static 24 bytes, dynamic 36 bytes, any other size refused as the channel
// does) and the IKE engine's drop bundles, against an installed policy, one parent bundle in the tables and a reload
// flag the input sets. Nothing may crash, hang or leak.
// What it reaches: the decoding of the selectors, the parent-bundle lookup of dynamic requests, the refusal of a
// request while no IKE engine runs and the drop bundle pushed for it, and the drop bundles' single-flow checks, filter
// names and ranges. No filter is pushed to an engine and no IKE engine runs, so every filter lookup finds nothing and
// the choice of rule and the hand-over to the IKE engine are not reached (the flow tests and the flows benchmark
// drive those through pushed filters).
#include <sadb/sadb_bundle_request.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include <lp_cfg/installed.h>
#include <lp_cfg/lp_cfg.h>

namespace {

void install_once() {
  static const bool done = [] {
    const std::string text =
        "# encoding: UTF-8\nheader h ( title = \"t\" )\n"
        "filter fOne ( peer = netobj( ip = 10.1.0.0/16 ) rules = ( rOne ) )\n"
        "rule_ipsec rOne ( keyman = ikeA bundles = ( proto_esp( transforms = params_esp( "
        "cipher = AES-CBC-256 integrity = SHA2.256-HMAC128 ) ) ) )\n"
        "rule_isakmp ikeA ( remote = ikepeer( ip = 203.0.113.1 ) keyman = proto_ike( "
        "auth_mm = auth_ike_key( secret = k1 ) transforms = params_ike( cipher = AES-CBC-128 "
        "prf = SHA2.256-HMAC ke = DH-MODP-2048 ) ) )\n";
    std::string collector;
    if (LPCFG::lsp_t* lsp = lpcfg_load_lsp(text.data(), text.size(), nullptr, &collector))
      LPCFG::lsp_install(lsp, nullptr);
    auto b = std::make_unique<lpsadb_bundle>();
    b->id = 3;
    b->ipsec_rule = 1;
    lpsadb_owner owner;
    owner.saref = 9;
    lpsadb_exclusive_guard guard;
    lpsadb_lock_exclusive(guard);
    lpsadb_insert_bundle(std::move(b), owner);
    return true;
  }();
  (void)done;
}

uint64_t u64(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  install_once();
  if (size < 1) return 0;
  if (data[0] & 1)
    lpsadb_set_reload_in_progress();
  else
    lpsadb_clear_reload_in_progress();
  const uint8_t kind = data[0] >> 1;
  ++data;
  --size;
  if (size == 24) {
    lpsadb_on_bundle_request(u64(data), lpsadb_decode_driver_selector(data + 8));
  } else if (size == 36) {
    uint32_t index;
    std::memcpy(&index, data + 16, 4);
    lpsadb_on_dynamic_bundle_request(u64(data), u64(data + 8), index, lpsadb_decode_driver_selector(data + 20));
  } else if (size >= 48 && (kind & 1)) {
    // Two selector items, a filter reference and the flags.
    IkeTrafficSelector local, remote;
    std::memcpy(&local, data, 16);
    std::memcpy(&remote, data + 16, 16);
    lpsadb_filter_ref ref;
    std::memcpy(&ref.filter_id, data + 32, 4);
    std::memcpy(&ref.second, data + 40, 8);
    lpsadb_push_drop_bundle(ref, local, remote, kind & 2, kind & 4, nullptr);
  }
  lpsadb_clear_reload_in_progress();
  return 0;
}
