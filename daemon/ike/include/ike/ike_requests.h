// Requests that run on an IKE SA beyond the base execution: the IPsec SA deletion and the phased IKE SA deletion,
// which takes the SA's IPsec SAs down in batches before the delete exchange of the SA itself.
#pragma once

#include <ike/engine_requests.h>
#include <ike/helpers.h>
#include <ike/ike_event.h>

#include <cstddef>
#include <cstdint>
#include <vector>

class IkeSa;

// SPIs per protocol index: 0 AH, 1 ESP, 2 IPcomp.
struct IkeSpiLists {
  std::vector<uint32_t> spis[3];
  size_t total() const { return spis[0].size() + spis[1].size() + spis[2].size(); }
};

// Most SPIs one delete exchange carries.
inline constexpr size_t IKE_DELETE_BATCH = 100;

// Splits the lists into batches of at most batch_size SPIs: each batch fills up from the first list, then the
// second, then the third, each going on where the previous batch stopped. No SPI gives no batch.
std::vector<IkeSpiLists> ike_spi_batches(const IkeSpiLists& all, size_t batch_size = IKE_DELETE_BATCH);

// Deletes IPsec SAs of the SA with the peer. Reasons 2 to 4 come from the SA database and are dropped silently
// when an SA they name is gone already or is being rekeyed or deleted; other reasons (7: the IKE SA goes) always
// run. The end of the SAs' lifetime (2) that finds our own rekey of them running or waiting waits for that rekey
// instead, and runs when the rekey ends without replacing them.
class IkeRequestDeleteIPsecSa final : public IkeRequest {
public:
  IkeRequestDeleteIPsecSa(uint32_t reason, IkeSpiLists spis) : reason_(reason), spis_(std::move(spis)) {}
  IkeEvent* clone() override;
  uint32_t kind() const override { return IKE_REQ_DELETE_IPSEC_SA; }
  uint32_t kindBit() const override { return 1u << (IKE_REQ_DELETE_IPSEC_SA - 0x81); }
  // Also while the IKE SA deletes its IPsec SAs first (phase 3): the batches that found the window taken start
  // then.
  bool isReadyFor(IkeSa* sa) const override;
  uint32_t defaultExchangeClass(IkeSa*) const override { return IKE_EXCHANGE_CLASS_INFORMATIONAL; }
  void execute(IkeSa* sa) override;
  bool concernsSpi(uint32_t protocol, uint32_t spi) const override;
  uint32_t reason() const { return reason_; }
  const IkeSpiLists& spis() const { return spis_; }

private:
  uint32_t reason_;
  IkeSpiLists spis_;
};

// Rekeys the bundle whose inbound SPIs are named (0: protocol absent). It starts only while every named IPsec SA
// is active in the SA database; once the rekey is done the old SAs are deleted with the parameter as the reason.
class IkeRequestRekeyIPsecSa final : public IkeRequest {
public:
  // The SA flag that lets the SA database's reasons 2 and 3 delete IPsec SAs.
  static constexpr uint16_t SA_FLAG_SADB_DELETES = 1u << 1;

  IkeRequestRekeyIPsecSa(uint32_t ipsec_rule, uint32_t parameter, const uint32_t (&spis)[3], const IkeBundleKey& key,
                         const IkeSelectorPair& selectors)
      : ipsecRule_(ipsec_rule),
        parameter_(parameter),
        spis_{spis[0], spis[1], spis[2]},
        key_(key),
        selectors_(selectors) {}
  IkeEvent* clone() override;
  uint32_t kind() const override { return IKE_REQ_REKEY_IPSEC_SA; }
  uint32_t kindBit() const override { return 1u << (IKE_REQ_REKEY_IPSEC_SA - 0x81); }
  uint32_t defaultExchangeClass(IkeSa*) const override { return IKE_EXCHANGE_CLASS_CREATE; }
  void execute(IkeSa* sa) override;
  bool onComplete(IkeExchange* exchange) override;
  bool concernsSpi(uint32_t protocol, uint32_t spi) const override { return protocol < 3 && spis_[protocol] == spi; }
  // Set by the exchange when the new SAs are in place even though the exchange failed afterwards.
  void markRekeyed() { rekeyed_ = true; }
  bool rekeyed() const { return rekeyed_; }

  uint32_t ipsecRule() const { return ipsecRule_; }
  uint32_t parameter() const { return parameter_; }
  const uint32_t (&spis() const)[3] { return spis_; }
  const IkeBundleKey& key() const { return key_; }
  const IkeSelectorPair& selectors() const { return selectors_; }

private:
  uint32_t ipsecRule_;
  uint32_t parameter_;
  uint32_t spis_[3];
  IkeBundleKey key_;
  IkeSelectorPair selectors_;
  bool rekeyed_ = false;
};

// How a rekey exchange ended: its IKE SA (null without exchange) and whether it succeeded.
struct IkeRekeyOutcome {
  IkeSa* sa = nullptr;
  bool succeeded = false;
};
// The end of a rekey (IkeRequestRekeyIPsecSa::onComplete): the old SAs' deletion queued on the SA, or rejected
// there when the SA is dying.
void ike_rekey_ipsec_sa_completed(const IkeRequestRekeyIPsecSa& request, const IkeRekeyOutcome& outcome);

// The phased deletion of an IKE SA (IkeRequestDeleteIkeSa::execute).
void ike_delete_ike_sa_execute(IkeRequestDeleteIkeSa& request, IkeSa* sa);
