// The peer's CERT payloads: the first byte chooses one DER certificate or a PKCS#7 bag, the rest is the payload.
// Whatever is taken must carry the received kind, and the verification over it (identity taken from the
// certificate, no revocation check) must answer without fault or leak.
#include "bounds.h"

#include <pkistore/cert_database.h>
#include <pkistore/ike_peer_verify.h>

#include <openssl/err.h>

#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) {
    return 0;
  }
  std::vector<CM::X509Cert*> received;
  const bool bag = (data[0] & 1) != 0;
  const bool ok = bag ? CM::VCertsListAddRawPKCS7(received, data + 1, size - 1, CM::DefaultLogIdent())
                      : CM::VCertsListAddRawX509(received, data + 1, size - 1, CM::DefaultLogIdent());
  FUZZ_REQUIRE(bag || ok == !received.empty());
  for (const CM::X509Cert* cert : received) {
    FUZZ_REQUIRE(cert->info.state == CM::CertKindIncome);
    FUZZ_REQUIRE(cert->x509 != nullptr);
  }
  CM::PeerAuthSection section;
  section.name = "fuzz";
  section.noMapIdRemote = true;
  CM::X509Cert* accepted =
      CM::IkeVerifyPeerCertificate(section, CM::PeerIdentity{}, received, 0, "", CM::DefaultLogIdent());
  // Nothing is trusted here, so nothing can be accepted.
  FUZZ_REQUIRE(accepted == nullptr);
  for (CM::X509Cert* cert : received) {
    CM::X509Cert::Release(cert);
  }
  // A rejected DER leaves its reasons in OpenSSL's error queue of the thread, which frees an old entry only when a
  // later error takes its place. libFuzzer took those unbalanced allocations for possible leaks and scanned the
  // whole heap after nearly every input; emptied here, an input frees what it allocated.
  ERR_clear_error();
  return 0;
}
