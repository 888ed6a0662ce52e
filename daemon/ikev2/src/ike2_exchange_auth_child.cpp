// The first Child SA of IKE_AUTH, apart from the rest of the exchange so that programs that never install one do
// not link the SA database.
#include <ikev2/ike2_exchange_auth.h>

#include <ikev2/ike2_child_sa.h>
#include <ikev2/ike2_sa.h>

bool Ike2ExchangeAUTH::installChild() {
  install.responder = responder();
  install.exchangeFlags2 = flags2;
  install.features = enabledFeatures;
  install.newKeyExchange = false;
  install.keMethods = {};
  install.nonces = {nonces.data(), static_cast<uint32_t>(nonces.size()), initiatorNonceLength_};
  const uint32_t status = ike2_install_child_sas(keys(), install, nullptr, nullptr);
  if (status != 0) {
    setStatus(status, 0);
    return false;
  }
  flags |= install.exchangeFlags;
  return true;
}
