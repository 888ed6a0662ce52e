// The resumed IKE SA's SKEYSEED.
#include <ikev2/ike2_exchange_resume_decisions.h>

#include <ike/crypto_adapter.h>

// The new key is the PRF keyed with old_skd over the label and then the nonces. It is handed back
// as an open PRF context rather than as bytes.
int32_t ike2_resumption_skeyseed(const Ike2Vuzaro& sa, const uint8_t* old_skd, uint32_t old_skd_length,
                                 const Ike2Nonces& nonces, uint64_t* out) {
  static const char kLabel[] = "Resumption";
  if (out == nullptr || old_skd == nullptr || old_skd_length == 0 || nonces.data == nullptr)
    return ZP_ERR_BAD_PARAMETERS;
  const IkeAlgId prf = sa.algs().prf;
  uint64_t context = 0, derived = 0;
  int32_t status = ike_zp_open_key_bytes(sa.provider(), prf, IKE2_CTX_PRF, 0, old_skd, old_skd_length, &context);
  // The label goes in without its terminating NUL, so ten bytes are mixed.
  if (status == 0) status = ike_zp_mix_data(context, kLabel, sizeof kLabel - 1);
  if (status == 0) status = ike_zp_mix_data(context, nonces.data, nonces.length);
  if (status == 0) status = ike_zp_prf_derive_key(context, &derived);
  ike_zp_close(&context);
  // SKEYSEED keys the new SA's PRF.
  uint64_t seed = 0;
  if (status == 0) status = ike_zp_open_key_bytes(sa.provider(), prf, IKE2_CTX_PRF, 0, nullptr, 0, &seed);
  if (status == 0) status = ike_zp_reinit(seed, derived);
  ike_zp_close(&derived);
  if (status != 0) {
    ike_zp_close(&seed);
    return status;
  }
  // Reached on success only, so a failure leaves the caller's handle as it was. The handle must be
  // initialised on entry.
  ike_zp_close(out);
  *out = seed;
  return 0;
}
