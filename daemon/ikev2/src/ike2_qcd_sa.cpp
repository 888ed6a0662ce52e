// The QCD tokens an IKE SA hands out in its exchanges and keeps from its peer.
#include <wire/bytes.h>
#include <ikev2/payloads/ike2_wire_types.h>
#include <ikev2/payloads/ike2_notify.h>
#include <ike/ike_sa.h>
#include <ike/in_message.h>
#include <ike/notify_names.h>
#include <ike/out_message.h>
#include <ikev2/ike2_errors.h>
#include <ikev2/ike2_qcd.h>
#include <ikev2/ike2_sa.h>
#include <optstore/groups.h>
#include <optstore/listener.h>

#include <cstring>
#include <string>

namespace {

// An SPI as it stands in the IKE header.

}  // namespace

static_assert(IKE2_QCD_TOKEN_LENGTH == 20, "ike2_errors.h names the token's length");

// Puts the two SPIs in IKE header order before hashing. The responder flag being clear means this
// side created the SA, so its local SPI is the initiator's. Both ends of the SA thus name the same
// SPI first.
bool ike2_qcd_sa_token(Ike2Sa& sa, uint8_t (&token)[IKE2_QCD_TOKEN_LENGTH]) {
  const bool created_here = (sa.flags() & IKE_SA_RESPONDER) == 0;
  const uint64_t initiator = created_here ? sa.localSpi() : sa.peerSpi();
  const uint64_t responder = created_here ? sa.peerSpi() : sa.localSpi();
  uint8_t spi_i[8], spi_r[8];
  wire::store_be64(spi_i, initiator);
  wire::store_be64(spi_r, responder);
  return ike2_qcd_own_token(ZOZIDUV::server.IKE.QCD_SECRET.get(), spi_i, spi_r, token);
}

// Having no token to send is success, and the message goes out without the notify. False means
// that the notify found no room in the message.
bool ike2_write_qcd_token(Ike2Sa& sa, IkeOutMessage& message) {
  uint8_t token[IKE2_QCD_TOKEN_LENGTH];
  if (!ike2_qcd_sa_token(sa, token)) return true;
  uint8_t* room = ike2_build_notify(message, IKE2_N_QCD_TOKEN, sizeof token);
  if (room == nullptr) return false;
  std::memcpy(room, token, sizeof token);
  return true;
}

// The payload's length field is taken as it stands, so the caller must have checked that the
// payload lies inside the message. A length of 28 without SPI gives the 20 bytes from offset 8.
void ike2_take_qcd_token(Ike2Sa& sa, IkeInMessage& message, const uint8_t* payload) {
  const uint32_t length = wire::load_be16(payload + 2);
  const uint32_t start = 8u + payload[5];
  // A header and SPI longer than the payload count as no data, instead of wrapping to a huge
  // length.
  const uint32_t data_length = length > start ? length - start : 0;
  if (!ike2_qcd_peer_token_length_ok(data_length)) {
    message.setError(IKE_MSG_PAYLOAD_MALFORMED, IKE_NOTIFY_MALFORMED, IKE2_PAYLOAD_NOTIFY);
    return;
  }
  // Replaces an earlier token. The malformed case returned above and left that one in place.
  sa.peerQcdToken.assign(payload + start, payload + length);
}
