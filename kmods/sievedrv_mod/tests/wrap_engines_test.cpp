// Two engines' daemon channels in one process: each keeps its interfaces (and the context their handlers get),
// its open channels, its attached daemon and the sends of the callers registered in it.
#include <kdev/frame.h>
#include <kernel/kapi.h>
#include <sievedrv/wrap.h>

#include <gtest/gtest.h>

#include <cstring>
#include <iterator>
#include <string>
#include <vector>

#include "core/wrap.h"

namespace sm = sievedrv_mod;

namespace {

using Bytes = std::vector<uint8_t>;

// An engine as the channel sees it: its state, the context its probe interface carries, its attach counters.
struct Engine {
  sm::WrapState ws;
  uint32_t tag = 0;
  int connected = 0;
  int disconnected = 0;
  sm::WrapCaller caller{nullptr, "probe_app", kProbeApp, 1, 0xDEADBEEF, nullptr};
  kapi::KFile writer;
  kapi::KFile reader;

  static constexpr sm::WrapCallerMethod kProbeApp[] = {{"probe_event_wrapper", 0}};
};

// probe.tag_wrapper: answers the tag of the engine whose context it got.
int tag_wrapper(void* ctx, sm::WrapChannel*, uint8_t* buf, uint32_t, uint64_t total) {
  if (sm::wrap_payload_length(buf) != 0 || total < 8) return 0;
  kdev::put_u32(buf + 4, static_cast<const Engine*>(ctx)->tag);
  kdev::put_u32(buf, 4);
  return 1;
}
constexpr sm::WrapMethod kProbeMethods[] = {{"tag_wrapper", 0, tag_wrapper}};
constexpr sm::WrapInterface kProbe = {"probe", 1, kProbeMethods};
constexpr sm::WrapMethod kKernWrapMethods[] = {{"set_daemon_wrapper", 0, sm::wrap_set_daemon}};
constexpr sm::WrapInterface kKernWrap = {"kern_wrap", 1, kKernWrapMethods};

struct Call {
  uint32_t status = 0xFFFFFFFF;
  Bytes reply;
};
Call call(Engine& e, uint32_t word, const Bytes& payload, uint32_t capacity) {
  Bytes buf(sievedrv::kCallHeaderSize + capacity);
  kdev::put_u32(buf.data(), word);
  kdev::put_u32(buf.data() + 4, uint32_t(payload.size()));
  kdev::put_u32(buf.data() + 8, capacity);
  if (!payload.empty()) std::memcpy(buf.data() + 12, payload.data(), payload.size());
  uint32_t info = 0;
  Call c;
  c.status =
      sm::wrap_ioctl(e.ws, &e.writer, kdev::kIoctlCall, buf.data(), uint32_t(buf.size()), uint32_t(buf.size()), &info);
  if (c.status == 0 && info >= 4) c.reply.assign(buf.begin() + 4, buf.begin() + info);
  return c;
}
uint32_t pending(Engine& e) {
  uint8_t b[4] = {};
  uint32_t info = 0;
  if (sm::wrap_ioctl(e.ws, &e.reader, kdev::kIoctlPendingSize, b, 0, 4, &info) != 0 || info != 4) return ~0u;
  return kdev::get_u32(b);
}

void start(Engine& e, uint32_t tag, uint64_t channel_id) {
  e.tag = tag;
  ASSERT_TRUE(sm::wrap_init(
      e.ws, [](void* ctx) { ++static_cast<Engine*>(ctx)->disconnected; },
      [](void* ctx) { ++static_cast<Engine*>(ctx)->connected; }, &e));
  ASSERT_TRUE(sm::wrap_register_interface(e.ws, &kKernWrap, &e.ws));
  ASSERT_TRUE(sm::wrap_register_interface(e.ws, &kProbe, &e));
  sm::wrap_register_caller(e.ws, &e.caller);
  e.writer.pid = e.reader.pid = 1;
  uint8_t id[8];
  kdev::put_u64(id, channel_id);
  uint32_t info = 0;
  ASSERT_EQ(sm::wrap_ioctl(e.ws, &e.writer, kdev::kIoctlRegisterWriter, id, 8, 0, &info), 0u);
  ASSERT_EQ(sm::wrap_ioctl(e.ws, &e.reader, kdev::kIoctlPairReader, id, 8, 0, &info), 0u);
}

TEST(WrapEngines, EachEngineKeepsItsInterfacesChannelsAndDaemon) {
  Engine a, b;
  // The same channel id in both: each engine has its own list of channels.
  start(a, 0xA, 7);
  start(b, 0xB, 7);
  ASSERT_EQ(sm::wrap_interface_count(a.ws), 2u);
  ASSERT_TRUE(sm::wrap_register_interface(b.ws, &kProbe, &b));
  EXPECT_EQ(sm::wrap_interface_count(a.ws), 2u);
  EXPECT_EQ(sm::wrap_interface_count(b.ws), 3u);

  // Each engine's handlers get that engine's context.
  for (Engine* e : {&a, &b}) {
    const Call r = call(*e, sievedrv::call_word(1, 0, false), {}, 4);
    ASSERT_EQ(r.status, 0u);
    ASSERT_EQ(r.reply.size(), 4u);
    EXPECT_EQ(kdev::get_u32(r.reply.data()), e->tag);
  }

  // The daemon binds its side and attaches to A only.
  sievedrv::WrapInterfaceInfo info;
  info.index = 5;
  info.name = "probe_app";
  info.methods.push_back({"probe_event_wrapper", 0});
  const Bytes bind = sievedrv::encode_interface_info(info);
  for (Engine* e : {&a, &b}) ASSERT_EQ(call(*e, sievedrv::WRAP_CTL_BIND, bind, sievedrv::kCtlCapacity).status, 0u);
  ASSERT_EQ(call(a, sievedrv::call_word(0, 0, false), {}, 0).status, 0u);
  EXPECT_TRUE(sm::wrap_daemon_attached(a.ws));
  EXPECT_FALSE(sm::wrap_daemon_attached(b.ws));
  EXPECT_TRUE(sm::wrap_caller_attached(&a.caller));
  EXPECT_FALSE(sm::wrap_caller_attached(&b.caller));
  EXPECT_EQ(a.connected, 1);
  EXPECT_EQ(b.connected, 0);

  // A caller's send goes to the daemon of its own engine; B has none and drops its own.
  for (Engine* e : {&a, &b}) {
    sm::WrapMessage* m = sm::wrap_message_alloc(1);
    ASSERT_NE(m, nullptr);
    sm::wrap_message_payload(m)[0] = uint8_t(e->tag);
    sm::wrap_call_daemon(&e->caller, 0, m, false);
  }
  EXPECT_EQ(pending(b), 0u);
  ASSERT_EQ(pending(a), 5u);
  uint8_t got[8] = {};
  uint32_t n = 0;
  ASSERT_EQ(sm::wrap_read(&a.reader, got, sizeof(got), &n), 0u);
  ASSERT_EQ(n, 5u);
  EXPECT_EQ(kdev::get_u32(got), sievedrv::call_word(5, 0, false));
  EXPECT_EQ(got[4], 0xA);

  // Then B's daemon attaches too, and its sends reach it alone.
  ASSERT_EQ(call(b, sievedrv::call_word(0, 0, false), {}, 0).status, 0u);
  sm::WrapMessage* m = sm::wrap_message_alloc(1);
  ASSERT_NE(m, nullptr);
  sm::wrap_message_payload(m)[0] = 0xB;
  sm::wrap_call_daemon(&b.caller, 0, m, false);
  EXPECT_EQ(pending(a), 0u);
  EXPECT_EQ(pending(b), 5u);

  // A's daemon goes: B's stays attached.
  sm::wrap_cleanup(&a.writer);
  sm::wrap_cleanup(&a.reader);
  EXPECT_EQ(a.disconnected, 1);
  EXPECT_FALSE(sm::wrap_daemon_attached(a.ws));
  EXPECT_TRUE(sm::wrap_daemon_attached(b.ws));
  EXPECT_EQ(b.disconnected, 0);
  sm::wrap_cleanup(&b.writer);
  sm::wrap_cleanup(&b.reader);
  EXPECT_EQ(b.disconnected, 1);
  sm::wrap_fini(a.ws);
  sm::wrap_fini(b.ws);
  // Unregistered, a caller reaches no engine.
  EXPECT_FALSE(sm::wrap_caller_attached(&a.caller));
}

}  // namespace
