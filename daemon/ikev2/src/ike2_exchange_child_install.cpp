// The installation of a CREATE_CHILD_SA responder's Child SA, apart from the rest of the exchange so that programs
// that never install one do not link the SA database.
#include <ikev2/ike2_exchange_child.h>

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
