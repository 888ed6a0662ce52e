// The INFORMATIONAL exchange (class 11) as the IKEv2 SA runs it: its message layout, the SK protection of its
// messages with the SA's keys, the protected notifications that other parts of the SA send through it, and its
// registration with the SA's exchange factory.
#pragma once

#include <ike/ike_event.h>
#include <ikev2/ike2_exchange_info_decisions.h>

#include <cstdint>
#include <memory>
#include <vector>

class IkeSa;
class Ike2Sa;
class IkeEngine;
class Ike2SkCipher;
struct IkePayloadEntry;

// Where an exchange deletes IPsec SAs: made for each delete, with the delete reason.
using Ike2InfoSadbSource = std::unique_ptr<Ike2InfoSadb> (*)(IkeSa& sa, uint32_t reason);

// Registers the exchange for class 11 and the dispatch's peer notifier.
void ike2_register_info_exchange();
// Takes both away again.
void ike2_unregister_info_exchange();
// The SA tables of the deletes of the engine's SAs (the daemon's: ike2_info_sadb_tables); unset, a delete finds no
// SA.
void ike2_info_set_sadb_source(IkeEngine& engine, Ike2InfoSadbSource source);

// The reception hook's cipher (IkeReceiveHooks::skCipher) of an IKEv2 SA: null for other SAs and before the keys.
Ike2SkCipher* ike2_sa_sk_cipher(IkeSa& sa);

// The peer's additional addresses (RFC 4555 3.6) of an exchange with message ID `message_id`: ADDITIONAL_IP4_ADDRESS
// values (host order) in message order, and whether NO_ADDITIONAL_ADDRESSES came. The list of the newest exchange
// replaces the SA's (peerExtraAddresses, 4 bytes each, host order), without the unspecified, multicast and broadcast
// addresses, which no peer is reached at; a list of an older exchange changes nothing.
void ike2_take_additional_addresses(Ike2Sa& sa, uint32_t message_id, const std::vector<uint32_t>& received,
                                    bool no_additional_addresses);

// The payload layout of the exchange: the request's section starts at 0, the response's at
// IKE2_INFO_RESPONSE_SECTION, and IKE2_INFO_FINAL_SECTION holds the hooks that end the exchange.
const IkePayloadEntry* ike2_info_table();
extern const uint32_t IKE2_INFO_RESPONSE_SECTION;
extern const uint32_t IKE2_INFO_FINAL_SECTION;

// A notification for the peer in an INFORMATIONAL request of its own (mode 2).
class Ike2RequestNotifyPeer final : public IkeRequest {
public:
  static constexpr uint32_t kNoChildSa = UINT32_MAX;
  Ike2RequestNotifyPeer(uint16_t type, std::vector<uint8_t> data) : type_(type), data_(std::move(data)) {}
  // About a Child SA: its protocol index (0 AH, 1 ESP) and SPI as the SA tables hold it.
  Ike2RequestNotifyPeer(uint16_t type, std::vector<uint8_t> data, uint32_t protocol_index, uint32_t spi)
      : type_(type), data_(std::move(data)), protocolIndex_(protocol_index), spi_(spi) {}
  IkeEvent* clone() override;
  void execute(IkeSa* sa) override;
  uint32_t kind() const override { return IKE_REQ_NOTIFY_PEER; }
  uint32_t kindBit() const override { return 1u << (IKE_REQ_NOTIFY_PEER - 0x81); }
  uint32_t defaultExchangeClass(IkeSa*) const override { return IKE_EXCHANGE_CLASS_INFORMATIONAL; }
  uint16_t type() const { return type_; }
  const std::vector<uint8_t>& data() const { return data_; }
  uint32_t protocolIndex() const { return protocolIndex_; }
  uint32_t spi() const { return spi_; }

private:
  uint16_t type_;
  std::vector<uint8_t> data_;
  uint32_t protocolIndex_ = kNoChildSa;
  uint32_t spi_ = 0;
};

// Tells the peer of an established IKEv2 SA about a Child SA SPI (the SA tables' form) in an INFORMATIONAL
// exchange of its own: INVALID_SPI (11) for ESP or AH with an SPI this host does not hold, INVALID_SELECTORS (39)
// for a packet its selectors do not cover. False when nothing is posted: another SA version or type, or the
// engine's allowance of such answers (`limit` a second, shared with the INVALID_SPI hints outside any SA) is used.
bool ike2_post_child_notify(IkeSa& sa, uint16_t type, uint32_t protocol_index, uint32_t spi, uint32_t limit);
