// One SA parameter record as the engine's SA add record.
#include <sadb/sadb_tables.h>

#include <cstring>

#include <kernel_link/kcall_stubs.h>

namespace {

std::vector<uint8_t> blob_bytes(const lpsadb_blob& b) {
  if (!b.data || b.length == 0) return {};
  return std::vector<uint8_t>(b.data, b.data + b.length);
}

}  // namespace

uint32_t lpsadb_engine_sa_flags(uint32_t flags) {
  // Ours mark the encapsulation with 0x10 (TCP stream), 0x20 (UDP) and 0x40 (UDP with the non-ESP marker); the
  // engine reads the kind itself from the same bits (2 to 6): 4, 8 and 16.
  const uint32_t kind = (flags & LPSADB_SAF_TCP_ENCAP)       ? 4
                        : (flags & LPSADB_SAF_UDP_ENCAP)     ? 8
                        : (flags & LPSADB_SAF_OLD_UDP_ENCAP) ? 16
                                                             : 0;
  return (flags & ~0x7Cu) | kind;
}

bool lpsadb_fill_add_record(const lpsadb_sa_params& p, kernel_link::lpsadb_sa_params& rec,
                            kernel_link::SelectorBlock& selectors) {
  if (p.protocol != LPSADB_PROTO_AH && p.protocol != LPSADB_PROTO_ESP && p.protocol != LPSADB_PROTO_IPCOMP)
    return false;
  const bool outbound = (p.flags & 3) != 0;
  rec = kernel_link::lpsadb_sa_params{};
  rec.flags = lpsadb_engine_sa_flags(p.flags);
  rec.protocol = p.protocol;
  rec.tos = p.tunnel_entry;
  rec.log_level = uint8_t(p.log_level > 3 ? 3 : p.log_level);
  rec.sa_index = p.sa_index;
  rec.spi = p.spi;
  rec.name = p.bundle_name ? p.bundle_name->c_str() : "";
  rec.dpd_idle = p.dpd_idle;
  rec.ike_sa_ref = p.saref;
  // The peer sends what comes in and receives what goes out.
  if (outbound) {
    rec.peer_address = p.dst_address, rec.peer_port = p.dst_port;
    rec.local_address = p.src_address, rec.local_port = p.src_port;
  } else {
    rec.peer_address = p.src_address, rec.peer_port = p.src_port;
    rec.local_address = p.dst_address, rec.local_port = p.dst_port;
  }
  rec.soft_lifetime = p.soft_lifetime;
  rec.hard_lifetime = p.hard_lifetime;
  rec.soft_bytes = p.soft_bytes;
  rec.hard_bytes = p.hard_bytes;
  rec.inner_address = p.ikecfg_address;
  rec.prenat_source = p.orig_src;
  rec.prenat_destination = p.orig_dst;
  rec.replay_window = p.replay_window;
  switch (p.protocol) {
    case LPSADB_PROTO_AH:
      rec.transform[0] = p.icv_length;
      rec.blob1 = blob_bytes(p.integ_key);
      break;
    case LPSADB_PROTO_ESP:
      rec.transform[0] = p.block_length;
      rec.transform[1] = p.iv_length;
      rec.transform[2] = p.icv_length;
      rec.blob1 = blob_bytes(p.enc_key);
      if (p.flags & LPSADB_SAF_SEPARATE_INTEG) rec.blob2 = blob_bytes(p.integ_key);
      break;
    default:
      rec.blob1 = blob_bytes(p.context);
      break;
  }
  selectors = kernel_link::SelectorBlock{};
  if (!outbound && p.selectors) {
    // Ours keep the remote side first; the engine reads the local side first.
    const auto& list = *p.selectors;
    const size_t remote = list.remote_count <= list.ranges.size() ? list.remote_count : list.ranges.size();
    selectors.first = uint32_t(list.ranges.size() - remote);
    selectors.ranges.reserve(list.ranges.size());
    for (size_t i = remote; i < list.ranges.size(); ++i) selectors.ranges.push_back(lpsadb_range_bytes(list.ranges[i]));
    for (size_t i = 0; i < remote; ++i) selectors.ranges.push_back(lpsadb_range_bytes(list.ranges[i]));
    rec.selectors = &selectors;
  }
  return true;
}

bool lpsadb_add_sa(lpsadb_sa_params& p) {
  kernel_link::lpsadb_sa_params rec;
  kernel_link::SelectorBlock selectors;
  if (!lpsadb_fill_add_record(p, rec, selectors)) return false;
  const bool ok = kernel_link::kcall_viz_sadb_add_sa(rec);
  // Key copies in the record do not outlive the call.
  if (!rec.blob1.empty()) explicit_bzero(rec.blob1.data(), rec.blob1.size());
  if (!rec.blob2.empty()) explicit_bzero(rec.blob2.data(), rec.blob2.size());
  if (ok) p.flags = (p.flags & ~LPSADB_SAF_MULTICORE) | (rec.flags & LPSADB_SAF_MULTICORE);
  return ok;
}
