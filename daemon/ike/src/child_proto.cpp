// Protocol records of a Child SA negotiation.
#include "ike/child_proto.h"

#include "ike/alg_vocab.h"
#include "ike/bindings.h"
#include "ike/crypto_adapter.h"

void ike_release_proposal_spis(const IkeChildProtos& records) {
  for (uint32_t i = 0; i < 3; ++i) {
    if (records[i].spi != 0) ike_fwd_release_spi(i, records[i].spi);
  }
}

void ike_child_keys_release(IkeChildProtos& records) {
  for (IkeChildProto& record : records) {
    for (uint64_t& key : record.keys) ike_zp_close(&key);
  }
}

bool ike_rotate_index(const IkeChildProtos& records, uint32_t& index, uint32_t& kind) {
  for (uint32_t i = index == 3 ? 0 : index + 1; i < 3; ++i) {
    if (records[i].transforms[i] != 0) {
      index = i;
      kind = i + 1;
      return true;
    }
  }
  return false;
}

uint32_t ike_transform_flag(uint32_t kind, uint32_t algorithm) {
  switch (kind) {
    case 1:
      return 64;
    case 2:
      return ike_cipher_is_aead(algorithm) ? 65 : 1;
    case 3:
      return 2;
    default:
      return 0;
  }
}
