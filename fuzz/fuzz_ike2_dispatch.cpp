// A received datagram through an IKEv2 SA's dispatch, then through the error rules of the exchange it found.
// The first byte picks the SA's state, the peer window's width and the ID the peer window expects next; the
// second, whether the window's slots hold finished exchanges with stored replies and (bit 0x40) whether the SA has
// keys that leave the SK payload as it is, with message-ID synchronisation negotiated; the rest is the message.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "bounds.h"
#include "ike/bindings.h"
#include "ikev2/payloads/ike2_sk.h"
#include "ikev2/payloads/ike2_sk_wire.h"
#include "ike/ike_engine.h"
#include "ike/in_message.h"
#include "ike/out_message.h"
#include "ikev2/ike2_dispatch.h"
#include "ikev2/ike2_exchange.h"
#include "ikev2/ike2_sa.h"

namespace {

class FuzzExchange final : public Ike2Exchange {
public:
  FuzzExchange(Ike2Sa* sa, uint8_t type, uint8_t cls) : Ike2Exchange(sa, nullptr), type_(type), class_(cls) {}
  uint8_t wireType() const override { return type_; }
  uint8_t kind() const override { return class_; }

private:
  uint8_t type_;
  uint8_t class_;
};

template <uint8_t Type, uint8_t Class>
Ike2Exchange* make(Ike2Sa& sa, IkeRequest*) {
  return new FuzzExchange(&sa, Type, Class);
}

// Keys that verify every ICV but one ending in 0xFF and leave the bytes as they are, so that the synchronisation
// test walks the fuzzer's inner payloads.
class PlainCipher final : public Ike2SkCipher {
public:
  uint32_t blockSize() const override { return 8; }
  uint32_t ivLength() const override { return 8; }
  uint32_t icvLength() const override { return 8; }
  int32_t encrypt(uint8_t*, uint32_t, uint32_t) override { return 0; }
  int32_t decrypt(uint8_t* message, uint32_t, uint32_t length) override { return message[length - 1] == 0xFF ? -1 : 0; }
};

PlainCipher g_plain;
bool g_keys = false;
Ike2SkCipher* sa_cipher(IkeSa&) { return g_keys ? &g_plain : nullptr; }

bool count_send(const IkeEndpointRecord&, const IkeEndpointRecord&, const uint8_t*, uint16_t) { return true; }

IkeEngine& fuzz_engine() {
  static IkeEngine engine;
  static bool ready = [] {
    engine.random = [](void* out, uint32_t length) { std::memset(out, 0x5A, length); };
    engine.logLevel = 3;
    engine.log = [](uint32_t, const std::string&) {};
    Ike2Sa::registerExchange(IKE2_CLASS_INIT, &make<IKE2_TYPE_SA_INIT, IKE2_CLASS_INIT>);
    Ike2Sa::registerExchange(IKE2_CLASS_CHILD, &make<IKE2_TYPE_CREATE_CHILD_SA, IKE2_CLASS_CHILD>);
    Ike2Sa::registerExchange(IKE2_CLASS_INFO, &make<IKE2_TYPE_INFORMATIONAL, IKE2_CLASS_INFO>);
    Ike2Sa::registerExchange(IKE2_CLASS_FOLLOWUP_KE, &make<IKE2_TYPE_FOLLOWUP_KE, IKE2_CLASS_FOLLOWUP_KE>);
    ike_send_set_hooks(IkeSendHooks{count_send, ike2_fragment_saved, ike_transport_tcp_connect});
    IkeReceiveHooks receive;
    receive.skCipher = &sa_cipher;
    ike2_set_message_codec();
    ike_receive_set_hooks(receive);
    return true;
  }();
  (void)ready;
  return engine;
}

Ike2Sa& fuzz_sa() {
  static Ike2Sa* sa = [] {
    IkeSaSetup setup;
    setup.local = IkeEndpoint{0x0A000001, 500, 17};
    setup.peer = IkeEndpoint{0x0A000002, 500, 17};
    setup.flags = 0x07;
    return new Ike2Sa(setup, &fuzz_engine());
  }();
  return *sa;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2 || size > 65538) return 0;
  const uint8_t control = data[0];
  const uint8_t slots = data[1];
  const size_t length = size - 2;
  std::unique_ptr<uint8_t[]> datagram(new uint8_t[length == 0 ? 1 : length]);
  if (length != 0) std::memcpy(datagram.get(), data + 2, length);

  static const uint8_t states[] = {0x13, 0x20, 0x23, 0xC7, 0xF7, 0x27, 0x10, 0xF7};
  Ike2Sa& sa = fuzz_sa();
  sa.setState(states[control & 7]);
  g_keys = (slots & 0x40) != 0;
  sa.setSaFlags(g_keys ? (sa.saFlags() | IKE2_SA_MID_SYNC) : (sa.saFlags() & ~IKE2_SA_MID_SYNC));
  sa.peerWindow.resetWindow();
  sa.ownWindow.resetWindow();
  if ((control & 0x08) != 0) sa.peerWindow.resizeWindow(4, false);
  sa.peerWindow.lowest = sa.peerWindow.next = (control >> 4) & 3;
  sa.ownWindow.lowest = sa.ownWindow.next = (control >> 6) & 3;
  // Finished requests with stored replies below the expected ID.
  for (uint32_t id = 0; id < sa.peerWindow.next && (slots & (1u << id)) != 0; ++id) {
    Ike2WindowSlot& slot = sa.peerWindow.slotOf(id);
    slot.messageId = id;
    FuzzExchange writer(&sa, IKE2_TYPE_INFORMATIONAL, IKE2_CLASS_INFO);
    if (!slot.out.reset(writer, writer.cursor)) return 0;
  }

  IkeInMessage message(IkeEndpointRecord{0x0A000002, 500, 17, 0}, IkeEndpointRecord{0x0A000001, 500, 17, 0},
                       datagram.get(), static_cast<uint32_t>(length));
  message.conditionA |= IKE_MSG_HANDED_OVER;  // the buffer stays with the target
  const uint32_t running_before = sa.peerWindow.count;
  IkeExchange* found = sa.messageInput(message);
  if (found == nullptr) {
    FUZZ_REQUIRE(sa.peerWindow.count == running_before);
  } else {
    FUZZ_REQUIRE(length >= IKE_HEADER_LENGTH);
    FUZZ_REQUIRE(found->messageId() == message.messageId());
    FUZZ_REQUIRE(!message.isResponse());
    FUZZ_REQUIRE(sa.peerWindow.count == running_before + 1);
    // A synchronisation request is served in the last-reply slot in any established state.
    if (found->slot() == &sa.peerWindow.lastReplySlot())
      FUZZ_REQUIRE(found->kind() == IKE2_CLASS_INFO && message.messageId() == 0 && message.skDecrypted);
    else
      FUZZ_REQUIRE(ike2_responder_class(message.exchangeType(), sa.state()) == found->kind());
    auto* exchange = static_cast<Ike2Exchange*>(found);
    if ((slots & 0x80) != 0) message.setError(IKE_MSG_PAYLOAD_MALFORMED, slots & 0x3F);
    message.setState(slots >> 4 & 7);
    (void)exchange->acceptMessage(message);
    (void)exchange->invalidMessage(message);
    IkeExchange::destroy(exchange);
  }
  sa.peerWindow.resetWindow();
  return 0;
}
