// The crypto plug-in manager: open request checks, the built-in and plug-in operations, registered module tables,
// provider references, live-instance look-ups and the two IOCTLs over their control buffer.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "plugin/zpm.h"
#include "tests/engine.h"

namespace sm = sievedrv_mod;
using Bytes = std::vector<uint8_t>;

namespace {

// A plug-in algorithm of the test: it keeps the key it was opened with and XORs with it.
int g_opens = 0;
int g_closes = 0;
int g_addrefs = 0;
int g_releases = 0;
// What t_open answers. Any value but 1 makes it return before it counts, stores the key or touches
// the instance, which stands in for a plug-in that refuses.
int32_t g_open_status = 1;
// A copy, because the request that held the parameters is a temporary and is gone by the time a
// test compares them.
Bytes g_last_key;

int32_t t_open(uint64_t, ZPAlgInstance* ctx, const ZPKeyDescriptor* params, uint32_t) {
  if (g_open_status != 1) return g_open_status;
  ++g_opens;
  const uint8_t* bytes = params ? zpm_param_bytes(*params) : nullptr;
  g_last_key = params ? Bytes(bytes, bytes + params->Length) : Bytes{};
  // The length is tested before bytes[0] is read. With null or empty parameters State is 0, and
  // t_forward then copies its input unchanged.
  ctx->State = params && params->Length ? bytes[0] : 0;
  return 1;
}
int32_t t_close(ZPAlgInstance*) {
  ++g_closes;
  return 1;
}
// XORs each byte with the low byte of State and ignores the room argument, so the output must hold
// at least b bytes. With State 0x5A, input 0, 1, 2 becomes 0x5A, 0x5B, 0x58.
int32_t t_forward(ZPAlgInstance* ctx, const void* a, uint32_t b, void* c, uint32_t*, const void*) {
  for (uint32_t i = 0; i < b; ++i)
    static_cast<uint8_t*>(c)[i] = static_cast<const uint8_t*>(a)[i] ^ uint8_t(ctx->State);
  return 1;
}
// The two callbacks count their calls and leave Refs alone, so the Refs values the tests expect
// have to come from the manager.
void t_addref(ZpmProvider*) { ++g_addrefs; }
void t_release(ZpmProvider*) { ++g_releases; }
ZpmProvider g_provider{.AddRef = t_addref, .Release = t_release};
// A real function address that is absent from kEntries; the tests put it in a request to get
// status 10.
void unlisted() {}

// The context t_key_open reports, set by the test to a live instance or to a value beside one.
uint64_t g_key_context = 0;
int32_t t_key_open(const uint8_t*, uint32_t, uint64_t* context, const uint8_t*) {
  *context = g_key_context;
  return 1;
}

// Whatever a request names has to be listed here, data as well as code: the provider object has
// its own entry, and so do the two functions it points to.
const uintptr_t kEntries[] = {reinterpret_cast<uintptr_t>(&t_open),    reinterpret_cast<uintptr_t>(&t_close),
                              reinterpret_cast<uintptr_t>(&t_forward), reinterpret_cast<uintptr_t>(&t_addref),
                              reinterpret_cast<uintptr_t>(&t_release), reinterpret_cast<uintptr_t>(&g_provider),
                              reinterpret_cast<uintptr_t>(&t_key_open)};
const ZpmModuleTable kTable = {"testmod", kEntries, sizeof kEntries / sizeof kEntries[0]};

// Ties the registration to a scope, so that a test left early by a failed ASSERT still unregisters
// the table and the next test starts without it.
struct Registered {
  Registered() { zpm_register_module(&kTable); }
  ~Registered() { zpm_unregister_module(&kTable); }
};

// Builds an open record: zeroed fixed part, then the parameters. Their length is stored in 16
// bits, so params must not exceed 65535 bytes. The eight name characters are copied without a
// terminator; the zero fill supplies it.
Bytes request(uint32_t type, uint32_t alg_flags, const ZPKernelAlgOps& ops, uint32_t open_flags, const Bytes& params) {
  Bytes r(sm::kZpOpenMinRecord + params.size(), 0);
  std::memcpy(r.data(), &type, 4);
  std::memcpy(r.data() + 56, "TEST-ALG", 8);
  std::memcpy(r.data() + 152, &alg_flags, 4);
  std::memcpy(r.data() + sm::kZpOpenOpsAt, &ops, sizeof ops);
  std::memcpy(r.data() + sm::kZpOpenFlagsAt, &open_flags, 4);
  const uint16_t k = uint16_t(params.size());
  std::memcpy(r.data() + sm::kZpOpenParamLenAt, &k, 2);
  // An empty vector may give a null data pointer, which memcpy must not get even for zero bytes.
  if (!params.empty()) std::memcpy(r.data() + sm::kZpOpenMinRecord, params.data(), params.size());
  return r;
}

// Auxiliary and backward stay 0, which the manager accepts as "not given". Without a provider the
// owner is 0 too, and no references are counted.
ZPKernelAlgOps plugin_ops(bool with_provider = true) {
  return {reinterpret_cast<uintptr_t>(&t_open),    0, reinterpret_cast<uintptr_t>(&t_close),
          reinterpret_cast<uintptr_t>(&t_forward), 0, with_provider ? reinterpret_cast<uintptr_t>(&g_provider) : 0};
}

// A stated length of 0 means the record's real size, so this helper cannot state zero itself.
int32_t open(const Bytes& r, uint64_t* ctx, uint32_t* flags = nullptr, size_t stated = 0) {
  uint32_t f = 0;
  return sm::zpm_open(sm::test::engine().plugins, r.data(), r.size(), uint32_t(stated ? stated : r.size()),
                      flags ? flags : &f, ctx);
}

TEST(Zpm, RequestLengths) {
  const Bytes ok = request(sm::kAlgNull, 0, {}, 0, {1, 2, 3});
  struct Case {
    const char* name;
    size_t supplied;
    uint32_t stated;
    int32_t status;
  } cases[] = {{"stated 209", ok.size(), 209, 3},
               {"stated past the bytes", ok.size(), uint32_t(ok.size() + 1), 3},
               {"parameters past the stated length", ok.size(), 212, 3},
               {"whole", ok.size(), uint32_t(ok.size()), 1}};
  // The supplied size stays the same in each case and only the stated length varies, so a refusal
  // comes from the stated length alone.
  for (const Case& c : cases) {
    uint32_t flags = 0;
    uint64_t ctx = 0;
    EXPECT_EQ(sm::zpm_open(sm::test::engine().plugins, ok.data(), c.supplied, c.stated, &flags, &ctx), c.status)
        << c.name;
    if (c.status == 1) {
      EXPECT_NE(ctx, 0u);
      EXPECT_EQ(sm::zpm_close(sm::test::engine().plugins, ctx), 1);
    }
  }
  EXPECT_EQ(sm::zpm_close(sm::test::engine().plugins, 0), 5);
  EXPECT_EQ(sm::zpm_close(sm::test::engine().plugins, 0x1234560), 5);
  // Shows that the three refused opens left no instance behind, besides the accepted one being
  // closed.
  EXPECT_EQ(sm::zpm_live_instances(sm::test::engine().plugins), 0u);
}

TEST(Zpm, NullAlgorithmTouchesNothing) {
  uint64_t ctx = 0;
  ASSERT_EQ(open(request(sm::kAlgNull, 0, {}, 0, {}), &ctx), 1);
  sm::zpm_instance* inst = sm::zpm_take(sm::test::engine().plugins, ctx);
  ASSERT_NE(inst, nullptr);
  EXPECT_EQ(sm::zpm_take(sm::test::engine().plugins, ctx), nullptr);  // one owner
  EXPECT_EQ(sm::zpm_forward(inst, nullptr, 0, nullptr, nullptr, nullptr), 1);
  EXPECT_EQ(inst->aux(&inst->base, nullptr), 2);
  // The instance has one holder from take to give-back; the close by context comes after it, and a
  // second close finds nothing and answers 5.
  sm::zpm_give_back(inst);
  EXPECT_EQ(sm::zpm_close(sm::test::engine().plugins, ctx), 1);
  EXPECT_EQ(sm::zpm_close(sm::test::engine().plugins, ctx), 5);
}

TEST(Zpm, PluginValuesMustBeRegistered) {
  ZPKernelAlgOps ops = plugin_ops();
  uint64_t ctx = 0;
  // No module lists them yet.
  EXPECT_EQ(open(request(900, 0x80, ops, 0, {7}), &ctx), 10);
  Registered reg;
  struct Case {
    const char* name;
    int slot;
    uintptr_t value;
  } cases[] = {
      {"open", 0, reinterpret_cast<uintptr_t>(&unlisted)},    {"auxiliary", 1, reinterpret_cast<uintptr_t>(&unlisted)},
      {"close", 2, reinterpret_cast<uintptr_t>(&unlisted)},   {"no close", 2, 0},
      {"forward", 3, reinterpret_cast<uintptr_t>(&unlisted)}, {"backward", 4, reinterpret_cast<uintptr_t>(&unlisted)},
      {"provider", 5, reinterpret_cast<uintptr_t>(&unlisted)}};
  for (const Case& c : cases) {
    ZPKernelAlgOps bad = ops;
    // Views the operations as six 64-bit words and spoils one per case: slot 2, the close, is at
    // byte 16. A zero there is refused, although a zero auxiliary or backward is accepted.
    reinterpret_cast<uint64_t*>(&bad)[c.slot] = c.value;
    EXPECT_EQ(open(request(900, 0x80, bad, 0, {7}), &ctx), 10) << c.name;
  }
  // A provider whose functions lie outside the tables.
  ZpmProvider stray{.AddRef = reinterpret_cast<void (*)(ZpmProvider*)>(&unlisted), .Release = nullptr};
  // The provider's own address is listed, so the refusal below is down to the functions it holds.
  const uintptr_t stray_entry[] = {reinterpret_cast<uintptr_t>(&stray)};
  const ZpmModuleTable stray_table = {"stray", stray_entry, 1};
  ASSERT_EQ(zpm_register_module(&stray_table), 1);
  EXPECT_EQ(zpm_register_module(&stray_table), 0);
  ZPKernelAlgOps with_stray = ops;
  with_stray.Owner = reinterpret_cast<uintptr_t>(&stray);
  EXPECT_EQ(open(request(900, 0x80, with_stray, 0, {7}), &ctx), 10);
  // Must happen before the test returns, since the table, its entry and the provider are all
  // locals.
  zpm_unregister_module(&stray_table);
  // No refused request got as far as t_open. The counter is not reset here, so this relies on no
  // plug-in open having succeeded earlier in the process.
  EXPECT_EQ(g_opens, 0);
  EXPECT_EQ(sm::zpm_live_instances(sm::test::engine().plugins), 0u);
}

TEST(Zpm, PluginOpenCloseAndProviderReferences) {
  Registered reg;
  // The counters and Refs are globals shared by the tests, so they are cleared before exact counts
  // are compared.
  g_opens = g_closes = g_addrefs = g_releases = 0;
  g_provider.Refs = 0;
  uint64_t a = 0, b = 0;
  uint32_t flags = 0;
  // Bit 7 clear on the second record: its close still gives back what its open took.
  ASSERT_EQ(open(request(900, 0x88, plugin_ops(), 8, {0x5A, 1, 2}), &a, &flags), 1);
  // Bit 3 comes back set when the algorithm's flags have it and the open asks for it: 0x88 with 8
  // here. The second open has it in 0x08 but asks with 0, and gets it clear.
  EXPECT_EQ(flags & 8, 8u);
  EXPECT_EQ(g_last_key, (Bytes{0x5A, 1, 2}));
  ASSERT_EQ(open(request(900, 0x08, plugin_ops(), 0, {0x11}), &b, &flags), 1);
  EXPECT_EQ(flags & 8, 0u);
  EXPECT_EQ(g_provider.Refs, 2u);
  EXPECT_EQ(g_addrefs, 2);
  sm::zpm_instance* inst = sm::zpm_take(sm::test::engine().plugins, a);
  ASSERT_NE(inst, nullptr);
  const uint8_t in[3] = {0, 1, 2};
  uint8_t out[3] = {};
  uint32_t room = 3;
  EXPECT_EQ(sm::zpm_forward(inst, in, 3, out, &room, nullptr), 1);
  EXPECT_EQ(out[0], 0x5A);
  EXPECT_EQ(sm::zpm_backward(inst, in, 3, out, &room, nullptr), 2);  // none given
  // Closes through the held pointer, with no give-back first. The other instance is closed by
  // context, and both ways drop the provider reference.
  EXPECT_EQ(sm::zpm_close_taken(inst), 1);
  EXPECT_EQ(sm::zpm_close(sm::test::engine().plugins, b), 1);
  EXPECT_EQ(g_provider.Refs, 0u);
  EXPECT_EQ(g_releases, 2);
  EXPECT_EQ(g_closes, 2);

  // A failed open frees the instance and takes no reference.
  g_open_status = 9;
  EXPECT_EQ(open(request(900, 0x88, plugin_ops(), 0, {1}), &a), 9);
  // Restored at once, because later tests open through the same function.
  g_open_status = 1;
  EXPECT_EQ(g_provider.Refs, 0u);
  EXPECT_EQ(sm::zpm_live_instances(sm::test::engine().plugins), 0u);
}

TEST(Zpm, MulticoreOnlyWhenSupported) {
  Registered reg;
  uint64_t ctx = 0;
  uint32_t flags = 0;
  // Not multicore, asked for it with parameters: refused.
  EXPECT_EQ(open(request(900, 0x80, plugin_ops(false), 8, {1}), &ctx, &flags), 2);
  // Without parameters no check is made and the flags stay as the record gives them.
  ASSERT_EQ(open(request(900, 0x80, plugin_ops(false), 8, {}), &ctx, &flags), 1);
  EXPECT_EQ(flags, 0x80u);
  EXPECT_EQ(sm::zpm_close(sm::test::engine().plugins, ctx), 1);
}

TEST(Zpm, KeyBlobEntries) {
  Registered reg;
  uint64_t ctx = 0, got = 0;
  ASSERT_EQ(open(request(900, 0x80, plugin_ops(false), 0, {1}), &ctx), 1);
  g_key_context = ctx;
  const uint8_t key[8] = {};
  EXPECT_EQ(
      sm::zpm_key_open(sm::test::engine().plugins, reinterpret_cast<uintptr_t>(&t_key_open), key, 8, key + 8, &got), 1);
  EXPECT_EQ(got, ctx);
  // The entry is looked up before its result counts: an unlisted one answers 10 and the context
  // left in got by the last call is cleared to 0.
  EXPECT_EQ(sm::zpm_key_open(sm::test::engine().plugins, reinterpret_cast<uintptr_t>(&unlisted), key, 8, key + 8, &got),
            10);
  EXPECT_EQ(got, 0u);
  // The entry itself still returns 1, but the context it reports is checked against the live
  // instances, so the call answers 5.
  g_key_context = ctx + 16;  // not an instance
  EXPECT_EQ(
      sm::zpm_key_open(sm::test::engine().plugins, reinterpret_cast<uintptr_t>(&t_key_open), key, 8, key + 8, &got), 5);
  EXPECT_EQ(sm::zpm_close(sm::test::engine().plugins, ctx), 1);
}

TEST(Zpm, ControlBuffer) {
  Registered reg;
  const Bytes rec = request(sm::kAlgLzs, 0, {}, 8, {0xAB, 0xCD});
  Bytes buf(8 + rec.size());
  const uint32_t stated = uint32_t(rec.size());
  std::memcpy(buf.data(), &stated, 4);
  std::memcpy(buf.data() + 8, rec.data(), rec.size());
  // A copy, because even the failing call writes a status into its buffer. Output room of 19 is
  // one byte short of the 20-byte reply.
  Bytes small = buf;
  uint32_t info = 99;
  EXPECT_NE(
      sm::zpm_ioctl(sm::test::engine().plugins, sm::kIoctlZpOpen, small.data(), uint32_t(small.size()), 19, &info),
      kapi::STATUS_SUCCESS);
  EXPECT_EQ(info, 0u);
  uint32_t status = 0;
  std::memcpy(&status, small.data() + 4, 4);
  EXPECT_EQ(status, 3u);

  ASSERT_EQ(sm::zpm_ioctl(sm::test::engine().plugins, sm::kIoctlZpOpen, buf.data(), uint32_t(buf.size()), 20, &info),
            kapi::STATUS_SUCCESS);
  EXPECT_EQ(info, 20u);
  uint32_t len = 0, flags = 0;
  uint64_t ctx = 0;
  std::memcpy(&len, buf.data(), 4);
  std::memcpy(&status, buf.data() + 4, 4);
  std::memcpy(&flags, buf.data() + 8, 4);
  std::memcpy(&ctx, buf.data() + 12, 8);
  // The length does not count its own four bytes: status 4, flags 4 and context 8 make 16, and
  // info reports 20.
  EXPECT_EQ(len, 16u);
  EXPECT_EQ(status, 1u);
  EXPECT_EQ(flags & 8, 8u);
  // The key bytes of the request do not stay behind in the buffer.
  EXPECT_EQ(buf[8 + sm::kZpOpenMinRecord], 0);
  EXPECT_EQ(buf[8 + sm::kZpOpenMinRecord + 1], 0);

  Bytes close(20, 0);
  std::memcpy(close.data() + 8, &ctx, 8);
  ASSERT_EQ(sm::zpm_ioctl(sm::test::engine().plugins, sm::kIoctlZpClose, close.data(), 16, 20, &info),
            kapi::STATUS_SUCCESS);
  EXPECT_EQ(info, 8u);
  std::memcpy(&status, close.data() + 4, 4);
  EXPECT_EQ(status, 1u);
  // The first reply covered 8 bytes, and the context lies after them at byte 8, so the same buffer
  // can be sent again. The IOCTL fails, yet the status 5 is still written.
  EXPECT_NE(sm::zpm_ioctl(sm::test::engine().plugins, sm::kIoctlZpClose, close.data(), 16, 20, &info),
            kapi::STATUS_SUCCESS);
  std::memcpy(&status, close.data() + 4, 4);
  EXPECT_EQ(status, 5u);
  EXPECT_EQ(sm::zpm_ioctl(sm::test::engine().plugins, 0x222198, close.data(), 16, 20, &info),
            kapi::STATUS_NOT_IMPLEMENTED);
  // Seven bytes of input do not even fill the 8-byte header that precedes the context.
  EXPECT_NE(sm::zpm_ioctl(sm::test::engine().plugins, sm::kIoctlZpClose, close.data(), 7, 20, &info),
            kapi::STATUS_SUCCESS);
}

}  // namespace
