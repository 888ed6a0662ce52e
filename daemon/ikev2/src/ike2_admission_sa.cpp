// The IKEv2 SA as the admission's responder SA.
#include <ikev2/ike2_admission_sa.h>

#include <ike/in_message.h>
#include <ikev2/ike2_sa.h>

namespace {

IkeEndpoint endpoint_of(const IkeEndpointRecord& record) {
  IkeEndpoint e;
  e.address = record.address;
  e.port = record.port;
  e.protocol = record.protocol == 6 ? 6 : 17;
  return e;
}

}  // namespace

IkeSa* ike2_admission_new_responder_sa(IkeEngine& engine, IkeInMessage& message, uint32_t creating_class,
                                       uint32_t puzzle) {
  Ike2Sa* sa = ike2_new_responder_sa(&engine, message.header()[17], static_cast<uint8_t>(creating_class),
                                     message.initiatorSpi(), endpoint_of(message.localEndpoint()),
                                     endpoint_of(message.peerEndpoint()), message.headerOffset());
  // The solved puzzle goes with the SA: its IKE_SA_INIT decides whether IKE_AUTH must solve one too.
  if (sa != nullptr) sa->handedOnWord = puzzle;
  return sa;
}

void ike2_admission_use_ike2_sa(IkeEngine& engine) {
  ike2_engine_admission_host(engine).setFactory(&ike2_admission_new_responder_sa);
}
