// The installation of a CREATE_CHILD_SA responder's Child SA, apart from the rest of the exchange so that programs
// that never install one do not link the SA database.
#include <ikev2/ike2_exchange_child.h>

#include <ike/alg_vocab.h>
#include <ikev2/ike2_child_sa.h>
#include <ikev2/ike2_sa.h>

#include <algorithm>

bool Ike2ExchangeCHILD::installChild() {
  install.responder = responder();
  install.exchangeFlags2 = flags2;
  install.features = enabledFeatures;
  // A Child SA request's peer may answer without the key exchange we offered: no PFS then.
  const bool pfs = ke_.method != 0 && ke_.peerValue != nullptr;
  install.newKeyExchange = pfs;
  install.keMethods = {};
  if (pfs) {
    // Additional key exchanges share the key exchange's numbers (transform type 4).
    constexpr uint32_t kKeyExchangeType = 4;
    install.keMethods[0] = ike_iana_to_alg(kKeyExchangeType, keMethods_[IKE2_KE_INDEX_KE], true);
    for (size_t i = 1; i < install.keMethods.size(); ++i) {
      const uint16_t method = keMethods_[IKE2_KE_INDEX_FIRST_ADD + i - 1];
      install.keMethods[i] = method != 0 ? ike_iana_to_alg(kKeyExchangeType, method, true) : 0;
    }
  }
  install.nonces = {nonces.data(), static_cast<uint32_t>(nonces.size()), static_cast<uint32_t>(niLength_)};
  // A rekey's old SAs become "Rekeyed", so that a later rekey of them is refused with CHILD_SA_NOT_FOUND.
  if (purpose() == IKE2_PURPOSE_REKEY_CHILD_SA) std::copy(rekeyIn_, rekeyIn_ + 3, install.rekeyOf);
  const uint32_t status = ike2_install_child_sas(ikeSa()->vuzaro(), install, pfs ? &ke_ : nullptr, &addSecrets_);
  if (status != 0) {
    setStatus(status, 0);
    return false;
  }
  flags |= install.exchangeFlags;
  return true;
}
