// emutoken1 loaded as its callers load it, over readers and key containers of the CSP layer under a test root:
// slots and tokens, login, objects, signatures and digests, key generation with child slots, certificates,
// destruction, slot events and a busy container.
#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <p11vendor/vendor.h>
#include <sys/file.h>
#include <unistd.h>
#include <vt_test/depth.h>
#include <vt_test/private_root.h>
#include <vt_test/python.h>
#include <vt_test/wait.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <dirmap/dirmap.h>
#include <extcsp/extcsp.h>
#include <registry/registry.h>

#include "template_driver.h"
#include "token_fixture.h"

namespace fs = std::filesystem;

namespace {

using emutoken1_test::kPin;
const std::string kKeygenPin = "90817263";
using Bytes = std::vector<uint8_t>;

using emutoken1_test::fixture_containers;
using emutoken1_test::make_container;
using emutoken1_test::readers;

struct Module {
  void* handle = nullptr;
  CK_FUNCTION_LIST_PTR f = nullptr;
  Module() {
    readers();
    handle = dlopen(EMUTOKEN1_PATH, RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) return;
    auto get = reinterpret_cast<CK_C_GetFunctionList>(dlsym(handle, "C_GetFunctionList"));
    if (get != nullptr && get(&f) != CKR_OK) f = nullptr;
  }
  template <typename T>
  T sym(const char* name) const {
    return reinterpret_cast<T>(dlsym(handle, name));
  }
};

Module& mod() {
  static Module m;
  return m;
}

std::string field(const unsigned char* data, size_t size) {
  return std::string(reinterpret_cast<const char*>(data), size);
}
std::string padded(const std::string& text, size_t size) { return text + std::string(size - text.size(), ' '); }
std::string trimmed(const unsigned char* data, size_t size) {
  std::string s = field(data, size);
  while (!s.empty() && s.back() == ' ') s.pop_back();
  return s;
}
CK_UTF8CHAR_PTR pin(const std::string& text) {
  return reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(text.data()));
}

// Hex of the first eight bytes after the reader's backslash, low half first.
std::string hex_serial(const std::string& name) {
  static const char digits[] = "0123456789abcdef";
  const size_t slash = name.find('\\');
  const std::string text = slash == std::string::npos ? name : name.substr(slash + 1);
  std::string out;
  for (size_t i = 0; i < text.size() && i < 8; ++i) {
    const uint8_t b = static_cast<uint8_t>(text[i]);
    out += digits[b & 15];
    out += digits[b >> 4];
  }
  return padded(out, 16);
}

class Emutoken1Test : public ::testing::Test {
protected:
  CK_FUNCTION_LIST_PTR f = nullptr;

  static void SetUpTestSuite() { fixture_containers(); }
  void SetUp() override {
    ASSERT_NE(mod().handle, nullptr) << dlerror();
    f = mod().f;
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(f->C_Initialize(nullptr), CKR_OK);
  }
  void TearDown() override {
    if (f != nullptr) {
      EXPECT_EQ(f->C_Finalize(nullptr), CKR_OK);
    }
  }

  std::vector<CK_SLOT_ID> present_slots() {
    CK_ULONG n = 0;
    EXPECT_EQ(f->C_GetSlotList(CK_TRUE, nullptr, &n), CKR_OK);
    std::vector<CK_SLOT_ID> ids(n);
    EXPECT_EQ(f->C_GetSlotList(CK_TRUE, ids.data(), &n), CKR_OK);
    ids.resize(n);
    return ids;
  }
  std::string label(CK_SLOT_ID id) {
    CK_TOKEN_INFO info;
    if (f->C_GetTokenInfo(id, &info) != CKR_OK) return "<none>";
    return trimmed(info.label, 32);
  }
  CK_SLOT_ID slot_labelled(const std::string& text) {
    for (CK_SLOT_ID id : present_slots())
      if (label(id) == text) return id;
    ADD_FAILURE() << "no token " << text;
    return CK_UNAVAILABLE_INFORMATION;
  }
  CK_SESSION_HANDLE open(CK_SLOT_ID id) {
    CK_SESSION_HANDLE h = 0;
    EXPECT_EQ(f->C_OpenSession(id, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &h), CKR_OK);
    return h;
  }
  std::vector<CK_OBJECT_HANDLE> find(CK_SESSION_HANDLE s, CK_OBJECT_CLASS cls) {
    CK_ATTRIBUTE t[] = {{CKA_CLASS, &cls, sizeof cls}};
    EXPECT_EQ(f->C_FindObjectsInit(s, t, 1), CKR_OK);
    std::vector<CK_OBJECT_HANDLE> out(16);
    CK_ULONG n = 0;
    EXPECT_EQ(f->C_FindObjects(s, out.data(), out.size(), &n), CKR_OK);
    EXPECT_EQ(f->C_FindObjectsFinal(s), CKR_OK);
    out.resize(n);
    return out;
  }
  Bytes attribute(CK_SESSION_HANDLE s, CK_OBJECT_HANDLE o, CK_ATTRIBUTE_TYPE type, CK_RV expect = CKR_OK) {
    CK_ATTRIBUTE a{type, nullptr, 0};
    EXPECT_EQ(f->C_GetAttributeValue(s, o, &a, 1), expect);
    if (expect != CKR_OK) return {};
    Bytes out(a.ulValueLen);
    a.pValue = out.data();
    EXPECT_EQ(f->C_GetAttributeValue(s, o, &a, 1), CKR_OK);
    out.resize(a.ulValueLen);
    return out;
  }
  Bytes sign(CK_SESSION_HANDLE s, CK_OBJECT_HANDLE key, CK_MECHANISM_TYPE mech, const Bytes& data) {
    CK_MECHANISM m{mech, nullptr, 0};
    EXPECT_EQ(f->C_SignInit(s, &m, key), CKR_OK);
    CK_ULONG n = 0;
    EXPECT_EQ(f->C_Sign(s, const_cast<uint8_t*>(data.data()), data.size(), nullptr, &n), CKR_OK);
    Bytes out(n);
    EXPECT_EQ(f->C_Sign(s, const_cast<uint8_t*>(data.data()), data.size(), out.data(), &n), CKR_OK);
    out.resize(n);
    return out;
  }
  CK_RV verify(CK_SESSION_HANDLE s, CK_OBJECT_HANDLE key, CK_MECHANISM_TYPE mech, const Bytes& data, Bytes sig) {
    CK_MECHANISM m{mech, nullptr, 0};
    EXPECT_EQ(f->C_VerifyInit(s, &m, key), CKR_OK);
    return f->C_Verify(s, const_cast<uint8_t*>(data.data()), data.size(), sig.data(), sig.size());
  }
  CK_RV reload() { return mod().sym<CK_C_ReloadSlotsRequest>("C_ReloadSlotsRequest")(0); }
};

TEST(Emutoken1Module, ExportsAndAnswersBeforeInitialize) {
  ASSERT_NE(mod().handle, nullptr) << dlerror();
  CK_FUNCTION_LIST_PTR f = mod().f;
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->version.major, 2);
  EXPECT_EQ(f->version.minor, 10);
  for (const char* name : {"C_InitializeUser", "C_RegisterLogCallback", "C_ReloadSlotsRequest", "C_GetTokenExtFlags",
                           "C_GetTokenParent", "C_GetRandomSeed", "C_SetRandomSeed"})
    EXPECT_NE(dlsym(mod().handle, name), nullptr) << name;
  CK_INFO info;
  EXPECT_EQ(f->C_GetInfo(&info), CKR_OK);
  EXPECT_EQ(info.cryptokiVersion.minor, 10);
  CK_ULONG n = 0;
  EXPECT_EQ(f->C_GetMechanismList(0, nullptr, &n), CKR_SLOT_ID_INVALID);
  CK_SESSION_HANDLE h;
  EXPECT_EQ(f->C_OpenSession(0, 0, nullptr, nullptr, &h), CKR_SESSION_PARALLEL_NOT_SUPPORTED);
  EXPECT_EQ(f->C_Finalize(nullptr), CKR_CRYPTOKI_NOT_INITIALIZED);
  EXPECT_EQ(f->C_InitToken(0, nullptr, 0, nullptr), CKR_FUNCTION_NOT_SUPPORTED);
  EXPECT_EQ(mod().sym<CK_C_ReloadSlotsRequest>("C_ReloadSlotsRequest")(0), CKR_OK);
  Bytes seed(31);
  EXPECT_EQ(f->C_SeedRandom(1, seed.data(), seed.size()), CKR_ARGUMENTS_BAD);
}

// A copy of the library under a name of its own loads as a second module, untouched by the tests before it.
CK_FUNCTION_LIST_PTR fresh_module() {
  static int copies = 0;
  const std::string path = vt_test::privateRoot() + "/emutoken1-fresh-" + std::to_string(++copies) + ".so";
  fs::copy_file(EMUTOKEN1_PATH, path, fs::copy_options::overwrite_existing);
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) return nullptr;
  auto get = reinterpret_cast<CK_C_GetFunctionList>(dlsym(handle, "C_GetFunctionList"));
  CK_FUNCTION_LIST_PTR f = nullptr;
  return get != nullptr && get(&f) == CKR_OK ? f : nullptr;
}

// A blocking wait in the thread; `done` tells when it returned.
struct Waiter {
  std::atomic<bool> done{false};
  std::atomic<CK_RV> rv{CKR_OK};
  std::thread thread;
  explicit Waiter(CK_FUNCTION_LIST_PTR f)
      : thread([this, f] {
          CK_SLOT_ID id = 0;
          rv = f->C_WaitForSlotEvent(0, &id, nullptr);
          done = true;
        }) {}
};

TEST(Emutoken1Module, WaitForSlotEventAnswersAtOnceWhileNotInitialised) {
  fixture_containers();
  CK_FUNCTION_LIST_PTR f = fresh_module();
  ASSERT_NE(f, nullptr) << dlerror();
  {
    Waiter w(f);
    const bool returned = vt_test::waitUntil([&] { return w.done.load(); }, std::chrono::milliseconds(2000));
    if (!returned) {
      // Set it free for the join: the end of a module wakes its waiters.
      EXPECT_EQ(f->C_Initialize(nullptr), CKR_OK);
      EXPECT_EQ(f->C_Finalize(nullptr), CKR_OK);
    }
    w.thread.join();
    EXPECT_TRUE(returned);
    EXPECT_EQ(w.rv.load(), CKR_CRYPTOKI_NOT_INITIALIZED);
  }
  CK_SLOT_ID id = 0;
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(f->C_WaitForSlotEvent(CKF_DONT_BLOCK, &id, nullptr), CKR_CRYPTOKI_NOT_INITIALIZED);
  // The calls before the start left nothing behind that would wake a waiter without an event.
  ASSERT_EQ(f->C_Initialize(nullptr), CKR_OK);
  Waiter w(f);
  EXPECT_FALSE(vt_test::waitUntil([&] { return w.done.load(); }, std::chrono::milliseconds(300)));
  ASSERT_EQ(f->C_Finalize(nullptr), CKR_OK);
  EXPECT_TRUE(vt_test::waitUntil([&] { return w.done.load(); }));
  w.thread.join();
  EXPECT_EQ(w.rv.load(), CKR_CRYPTOKI_NOT_INITIALIZED);
}

TEST_F(Emutoken1Test, ListsKeygenContainerAndCardSlotsWithLabelsAndSerials) {
  EXPECT_EQ(f->C_Initialize(nullptr), CKR_CRYPTOKI_ALREADY_INITIALIZED);
  CK_INFO info;
  ASSERT_EQ(f->C_GetInfo(&info), CKR_OK);
  EXPECT_EQ(field(info.manufacturerID, 32), padded("ORMEK-SOFT", 32));
  EXPECT_EQ(info.libraryVersion.major, 4);

  struct Row {
    std::string label;
    std::string serial;
    CK_FLAGS token_flags;
    bool removable;
  };
  const Row rows[] = {
      {"REGISTRY keygen", "41437621        ", 0x409, false},
      {"HDIMAGE keygen", "41437621        ", 0x409, false},
      {"FLASH keygen", "41437621        ", 0x409, true},
      {"REGISTRY\\alpha", hex_serial("REGISTRY\\alpha"), 0x40D, false},
      {"HDIMAGE\\beta", hex_serial("HDIMAGE\\beta"), 0x40D, false},
      // A card: labelled after the reader, numbered from the text after the media name's second '_'.
      {"card_0042_serial1", padded("serial1", 16), 0x40D, true},
  };
  const auto ids = present_slots();
  EXPECT_GE(ids.size(), std::size(rows));
  for (const Row& row : rows) {
    const CK_SLOT_ID id = slot_labelled(row.label);
    if (id == CK_UNAVAILABLE_INFORMATION) continue;
    CK_TOKEN_INFO t;
    ASSERT_EQ(f->C_GetTokenInfo(id, &t), CKR_OK);
    EXPECT_EQ(field(t.serialNumber, 16), row.serial) << row.label;
    EXPECT_EQ(t.flags, row.token_flags) << row.label;
    EXPECT_EQ(t.ulMaxPinLen, 1024u);
    CK_SLOT_INFO s;
    ASSERT_EQ(f->C_GetSlotInfo(id, &s), CKR_OK);
    EXPECT_EQ((s.flags & CKF_REMOVABLE_DEVICE) != 0, row.removable) << row.label;
  }
  // Buffer rules and slot checks.
  CK_ULONG n = ids.size() - 1;
  std::vector<CK_SLOT_ID> few(n);
  EXPECT_EQ(f->C_GetSlotList(CK_TRUE, few.data(), &n), CKR_BUFFER_TOO_SMALL);
  EXPECT_EQ(n, ids.size());
  CK_TOKEN_INFO t;
  EXPECT_EQ(f->C_GetTokenInfo(1000, &t), CKR_SLOT_ID_INVALID);
  CK_MECHANISM_TYPE mechs[7];
  n = 7;
  ASSERT_EQ(f->C_GetMechanismList(ids[0], mechs, &n), CKR_OK);
  EXPECT_EQ(mechs[0], CKM_GOSTR3411);
  EXPECT_EQ(mechs[6], CKM_GOSTR3410_512_KEY_PAIR_GEN);
  // Tokens present at the start raise no events.
  CK_SLOT_ID event = 0;
  EXPECT_EQ(f->C_WaitForSlotEvent(CKF_DONT_BLOCK, &event, nullptr), CKR_NO_EVENT);
  EXPECT_EQ(f->C_CloseSession(0x7777), CKR_OK);
  CK_SESSION_INFO si;
  EXPECT_EQ(f->C_GetSessionInfo(0, &si), CKR_SESSION_HANDLE_INVALID);
}

TEST_F(Emutoken1Test, LogsInSignsVerifiesAndDigests) {
  const CK_SLOT_ID id = slot_labelled("REGISTRY\\alpha");
  ASSERT_NE(id, CK_UNAVAILABLE_INFORMATION);
  const CK_SESSION_HANDLE s = open(id);
  EXPECT_TRUE(find(s, CKO_PRIVATE_KEY).empty());
  const auto pubs = find(s, CKO_PUBLIC_KEY);
  ASSERT_EQ(pubs.size(), 1u);
  EXPECT_EQ(f->C_Login(s, CKU_USER, pin("wrong"), 5), CKR_PIN_INCORRECT);
  // The PIN is ulPinLen bytes, up to an embedded NUL.
  const std::string with_nul = kPin + std::string(1, '\0') + "tail";
  ASSERT_EQ(f->C_Login(s, CKU_USER, pin(with_nul), with_nul.size()), CKR_OK);
  EXPECT_EQ(f->C_Login(s, CKU_USER, pin("any"), 3), CKR_USER_ALREADY_LOGGED_IN);
  const auto privs = find(s, CKO_PRIVATE_KEY);
  ASSERT_EQ(privs.size(), 1u);
  EXPECT_EQ(attribute(s, privs[0], CKA_ID), attribute(s, pubs[0], CKA_ID));
  EXPECT_EQ(attribute(s, pubs[0], CKA_VALUE).size(), 64u);
  attribute(s, privs[0], CKA_VALUE, CKR_ATTRIBUTE_SENSITIVE);
  const Bytes key_type = attribute(s, pubs[0], CKA_KEY_TYPE);
  CK_KEY_TYPE kt = 0;
  ASSERT_EQ(key_type.size(), sizeof kt);
  std::memcpy(&kt, key_type.data(), sizeof kt);
  EXPECT_EQ(kt, static_cast<CK_KEY_TYPE>(CKK_GOSTR3410));
  EXPECT_EQ(attribute(s, pubs[0], CKA_GOSTR3411_PARAMS),
            (Bytes{0x06, 0x08, 0x2A, 0x85, 0x03, 0x07, 0x01, 0x01, 0x02, 0x02}));
  CK_ATTRIBUTE not_after{CKA_VENDOR_KEY_NOT_AFTER, nullptr, 0};
  EXPECT_EQ(f->C_GetAttributeValue(s, pubs[0], &not_after, 1), CKR_OK);
  EXPECT_EQ(not_after.ulValueLen, 36u);

  const Bytes message = {'s', 'i', 'g', 'n', 'e', 'd'};
  for (CK_MECHANISM_TYPE mech : {CKM_GOSTR3410_WITH_GOSTR3411, CKM_GOSTR3410_WITH_GOSTR3411_12_256}) {
    Bytes sig = sign(s, privs[0], mech, message);
    ASSERT_EQ(sig.size(), 64u);
    EXPECT_EQ(verify(s, pubs[0], mech, message, sig), CKR_OK) << mech;
    sig[10] ^= 1;
    EXPECT_EQ(verify(s, pubs[0], mech, message, sig), CKR_SIGNATURE_INVALID) << mech;
  }
  // Raw: a ready 32-byte hash value, signed as it is.
  const Bytes value(32, 0x5A);
  CK_MECHANISM raw{CKM_GOSTR3410, nullptr, 0};
  ASSERT_EQ(f->C_SignInit(s, &raw, privs[0]), CKR_OK);
  Bytes short_value(31);
  CK_ULONG n = 64;
  Bytes out(64);
  EXPECT_EQ(f->C_Sign(s, short_value.data(), short_value.size(), out.data(), &n), CKR_ARGUMENTS_BAD);
  const Bytes raw_sig = sign(s, privs[0], CKM_GOSTR3410, value);
  EXPECT_EQ(verify(s, pubs[0], CKM_GOSTR3410, value, raw_sig), CKR_OK);
  CK_MECHANISM with_hash{CKM_GOSTR3410_WITH_GOSTR3411_12_256, nullptr, 0};
  EXPECT_EQ(f->C_VerifyInit(s, &with_hash, privs[0]), CKR_KEY_TYPE_INCONSISTENT);

  // Digests: a session without an operation refuses, sizes and short buffers.
  CK_MECHANISM digest{CKM_GOSTR3411_12_256, nullptr, 0};
  const CK_SESSION_HANDLE fresh = open(id);
  EXPECT_EQ(f->C_Digest(fresh, const_cast<uint8_t*>(message.data()), message.size(), nullptr, &n), CKR_ARGUMENTS_BAD);
  ASSERT_EQ(f->C_DigestInit(s, &digest), CKR_OK);
  n = 0;
  EXPECT_EQ(f->C_Digest(s, const_cast<uint8_t*>(message.data()), message.size(), nullptr, &n), CKR_OK);
  EXPECT_EQ(n, 32u);
  n = 31;
  EXPECT_EQ(f->C_Digest(s, const_cast<uint8_t*>(message.data()), message.size(), out.data(), &n), CKR_BUFFER_TOO_SMALL);
  EXPECT_EQ(n, 32u);
  CK_MECHANISM bad{CKM_SHA256, nullptr, 0};
  EXPECT_EQ(f->C_DigestInit(s, &bad), CKR_MECHANISM_INVALID);

  Bytes random(100);
  EXPECT_EQ(f->C_GenerateRandom(s, random.data(), random.size()), CKR_OK);
  Bytes seed(40, 7);
  EXPECT_EQ(f->C_SeedRandom(s, seed.data(), seed.size()), CKR_OK);

  // Logging out drops the private key objects; signing then needs a login.
  ASSERT_EQ(f->C_Logout(s), CKR_OK);
  EXPECT_TRUE(find(s, CKO_PRIVATE_KEY).empty());
  EXPECT_EQ(f->C_Logout(s), CKR_USER_NOT_LOGGED_IN);
}

// Signing with a null output answers the size every mechanism needs; a short buffer is refused with that size.
TEST_F(Emutoken1Test, SignatureLengthQueriesAnswerTheNeededSize) {
  const CK_SLOT_ID keygen = slot_labelled("REGISTRY keygen");
  ASSERT_NE(keygen, CK_UNAVAILABLE_INFORMATION);
  const CK_SESSION_HANDLE s = open(keygen);
  CK_MECHANISM gen{CKM_GOSTR3410_KEY_PAIR_GEN, nullptr, 0};
  const Bytes h256 = {0x06, 0x08, 0x2A, 0x85, 0x03, 0x07, 0x01, 0x01, 0x02, 0x02};
  const Bytes h512 = {0x06, 0x08, 0x2A, 0x85, 0x03, 0x07, 0x01, 0x01, 0x02, 0x03};
  struct Case {
    const Bytes* hash;
    CK_MECHANISM_TYPE mechanism;
    size_t input;  // 0: a message hashed by the token
    CK_ULONG size;
  };
  const Case cases[] = {{&h256, CKM_GOSTR3410_WITH_GOSTR3411, 0, 64},
                        {&h256, CKM_GOSTR3410_WITH_GOSTR3411_12_256, 0, 64},
                        {&h256, CKM_GOSTR3410, 32, 64},
                        {&h512, CKM_GOSTR3410_WITH_GOSTR3411_12_512, 0, 128},
                        {&h512, CKM_GOSTR3410_512, 64, 128}};
  CK_OBJECT_HANDLE keys[2][2] = {};
  for (int i = 0; i < 2; ++i) {
    const Bytes& hash = i == 0 ? h256 : h512;
    CK_BYTE id[] = {'q', static_cast<CK_BYTE>('0' + i)};
    CK_ATTRIBUTE pt[] = {{CKA_GOSTR3411_PARAMS, const_cast<uint8_t*>(hash.data()), hash.size()},
                         {CKA_ID, id, sizeof id}};
    CK_ATTRIBUTE vt[] = {{CKA_ID, id, sizeof id}};
    ASSERT_EQ(f->C_GenerateKeyPair(s, &gen, pt, 2, vt, 1, &keys[i][0], &keys[i][1]), CKR_OK);
  }
  for (const Case& c : cases) {
    const CK_OBJECT_HANDLE pub = keys[c.hash == &h512][0], priv = keys[c.hash == &h512][1];
    Bytes data = c.input != 0 ? Bytes(c.input, 0x3C) : Bytes{'l', 'e', 'n', 'g', 't', 'h'};
    CK_MECHANISM m{c.mechanism, nullptr, 0};
    ASSERT_EQ(f->C_SignInit(s, &m, priv), CKR_OK) << c.mechanism;
    CK_ULONG n = 0;
    ASSERT_EQ(f->C_Sign(s, data.data(), data.size(), nullptr, &n), CKR_OK) << c.mechanism;
    EXPECT_EQ(n, c.size) << c.mechanism;
    Bytes sig(c.size);
    n = c.size - 1;
    EXPECT_EQ(f->C_Sign(s, data.data(), data.size(), sig.data(), &n), CKR_BUFFER_TOO_SMALL) << c.mechanism;
    EXPECT_EQ(n, c.size) << c.mechanism;
    ASSERT_EQ(f->C_Sign(s, data.data(), data.size(), sig.data(), &n), CKR_OK) << c.mechanism;
    EXPECT_EQ(n, c.size) << c.mechanism;
    EXPECT_EQ(verify(s, pub, c.mechanism, data, sig), CKR_OK) << c.mechanism;
  }
}

TEST_F(Emutoken1Test, GeneratesKeyPairsIntoChildSlots) {
  const CK_SLOT_ID keygen = slot_labelled("REGISTRY keygen");
  ASSERT_NE(keygen, CK_UNAVAILABLE_INFORMATION);
  const CK_SESSION_HANDLE s = open(keygen);
  EXPECT_EQ(f->C_Logout(s), CKR_OK);
  CK_ULONG ext = 0;
  ASSERT_EQ(mod().sym<CK_C_GetTokenExtFlags>("C_GetTokenExtFlags")(keygen, &ext), CKR_OK);
  EXPECT_EQ(ext, 0xBu);

  CK_MECHANISM mech{CKM_GOSTR3410_KEY_PAIR_GEN, nullptr, 0};
  CK_OBJECT_HANDLE pub = 0, priv = 0;
  // The mechanism alone does not pick the key size.
  EXPECT_EQ(f->C_GenerateKeyPair(s, &mech, nullptr, 0, nullptr, 0, &pub, &priv), CKR_TEMPLATE_INCONSISTENT);
  const Bytes h256 = {0x06, 0x08, 0x2A, 0x85, 0x03, 0x07, 0x01, 0x01, 0x02, 0x02};
  const Bytes h512 = {0x06, 0x08, 0x2A, 0x85, 0x03, 0x07, 0x01, 0x01, 0x02, 0x03};
  struct Case {
    const Bytes* hash;
    size_t value;
    size_t signature;
    CK_MECHANISM_TYPE sign;
  };
  const Case cases[] = {{&h256, 64, 64, CKM_GOSTR3410_WITH_GOSTR3411_12_256},
                        {&h256, 64, 64, CKM_GOSTR3410_WITH_GOSTR3411_12_256},
                        {&h512, 128, 128, CKM_GOSTR3410_WITH_GOSTR3411_12_512}};
  std::vector<CK_SLOT_ID> children;
  for (const Case& c : cases) {
    CK_BYTE id[] = {'k', static_cast<CK_BYTE>('0' + children.size())};
    CK_ATTRIBUTE pt[] = {{CKA_GOSTR3411_PARAMS, const_cast<uint8_t*>(c.hash->data()), c.hash->size()},
                         {CKA_ID, id, sizeof id}};
    CK_ATTRIBUTE vt[] = {{CKA_ID, id, sizeof id}};
    // Two generations in the same second both succeed.
    ASSERT_EQ(f->C_GenerateKeyPair(s, &mech, pt, 2, vt, 1, &pub, &priv), CKR_OK);
    EXPECT_EQ(attribute(s, pub, CKA_VALUE).size(), c.value);
    EXPECT_EQ(attribute(s, priv, CKA_ID), Bytes(id, id + 2));
    const Bytes message = {1, 2, 3};
    const Bytes sig = sign(s, priv, c.sign, message);
    EXPECT_EQ(sig.size(), c.signature);
    EXPECT_EQ(verify(s, pub, c.sign, message, sig), CKR_OK);
    CK_SLOT_ID event = CK_UNAVAILABLE_INFORMATION;
    ASSERT_EQ(f->C_WaitForSlotEvent(CKF_DONT_BLOCK, &event, nullptr), CKR_OK);
    CK_SLOT_ID parent = 0;
    ASSERT_EQ(mod().sym<CK_C_GetTokenParent>("C_GetTokenParent")(event, &parent), CKR_OK);
    EXPECT_EQ(parent, keygen);
    children.push_back(event);
  }
  std::sort(children.begin(), children.end());
  EXPECT_EQ(std::unique(children.begin(), children.end()), children.end());
  // The children are tokens of their own, logged in with the keygen slot's PIN; the next pass keeps them.
  ASSERT_EQ(reload(), CKR_OK);
  for (CK_SLOT_ID child : children) {
    const CK_SESSION_HANDLE cs = open(child);
    EXPECT_EQ(find(cs, CKO_PRIVATE_KEY).size(), 1u) << child;
    EXPECT_EQ(f->C_Logout(cs), CKR_OK);
    EXPECT_EQ(f->C_Login(cs, CKU_USER, pin(kKeygenPin), kKeygenPin.size()), CKR_OK);
    EXPECT_EQ(f->C_CloseSession(cs), CKR_OK);
  }
  // Destroying a private key deletes its container: the REGISTRY token vanishes with an event.
  CK_SLOT_ID last = children.back();
  const CK_SESSION_HANDLE cs = open(last);
  const auto privs = find(cs, CKO_PRIVATE_KEY);
  ASSERT_EQ(privs.size(), 1u);
  ASSERT_EQ(f->C_DestroyObject(cs, privs[0]), CKR_OK);
  CK_SLOT_ID event = CK_UNAVAILABLE_INFORMATION;
  ASSERT_EQ(f->C_WaitForSlotEvent(CKF_DONT_BLOCK, &event, nullptr), CKR_OK);
  EXPECT_EQ(event, last);
  CK_TOKEN_INFO t;
  EXPECT_EQ(f->C_GetTokenInfo(last, &t), CKR_TOKEN_NOT_PRESENT);
  ASSERT_EQ(reload(), CKR_OK);
  EXPECT_EQ(f->C_GetTokenInfo(last, &t), CKR_TOKEN_NOT_PRESENT);
}

// A child token that vanished gives its slot id to the next new token, here one that another session generated:
// the session that made the first child must not reach the second one's keys through the old id.
TEST_F(Emutoken1Test, AVanishedChildSlotIdLeadsItsSessionNowhere) {
  const CK_SLOT_ID keygen = slot_labelled("REGISTRY keygen");
  const CK_SLOT_ID other_keygen = slot_labelled("HDIMAGE keygen");
  ASSERT_NE(keygen, CK_UNAVAILABLE_INFORMATION);
  ASSERT_NE(other_keygen, CK_UNAVAILABLE_INFORMATION);
  const CK_SESSION_HANDLE a = open(keygen);
  const CK_SESSION_HANDLE b = open(other_keygen);
  const Bytes h256 = {0x06, 0x08, 0x2A, 0x85, 0x03, 0x07, 0x01, 0x01, 0x02, 0x02};
  CK_ATTRIBUTE pt[] = {{CKA_GOSTR3411_PARAMS, const_cast<uint8_t*>(h256.data()), h256.size()}};
  CK_MECHANISM mech{CKM_GOSTR3410_KEY_PAIR_GEN, nullptr, 0};
  CK_OBJECT_HANDLE pub = 0, priv = 0;
  ASSERT_EQ(f->C_GenerateKeyPair(a, &mech, pt, 1, nullptr, 0, &pub, &priv), CKR_OK);
  CK_SLOT_ID gone = CK_UNAVAILABLE_INFORMATION;
  ASSERT_EQ(f->C_WaitForSlotEvent(CKF_DONT_BLOCK, &gone, nullptr), CKR_OK);
  ASSERT_EQ(f->C_DestroyObject(a, priv), CKR_OK);
  CK_SLOT_ID event = CK_UNAVAILABLE_INFORMATION;
  ASSERT_EQ(f->C_WaitForSlotEvent(CKF_DONT_BLOCK, &event, nullptr), CKR_OK);
  ASSERT_EQ(event, gone);

  CK_OBJECT_HANDLE pub2 = 0, priv2 = 0;
  ASSERT_EQ(f->C_GenerateKeyPair(b, &mech, pt, 1, nullptr, 0, &pub2, &priv2), CKR_OK);
  ASSERT_EQ(f->C_WaitForSlotEvent(CKF_DONT_BLOCK, &event, nullptr), CKR_OK);
  ASSERT_EQ(event, gone) << "the new token takes the vanished one's id";

  CK_ATTRIBUTE id{CKA_ID, nullptr, 0};
  EXPECT_EQ(f->C_GetAttributeValue(a, priv2, &id, 1), CKR_ARGUMENTS_BAD);
  CK_MECHANISM sm{CKM_GOSTR3410_WITH_GOSTR3411_12_256, nullptr, 0};
  EXPECT_EQ(f->C_SignInit(a, &sm, priv2), CKR_ARGUMENTS_BAD);
  EXPECT_EQ(f->C_DestroyObject(a, priv2), CKR_ARGUMENTS_BAD);
  // The other session's token and key are untouched.
  CK_TOKEN_INFO t;
  EXPECT_EQ(f->C_GetTokenInfo(gone, &t), CKR_OK);
  EXPECT_FALSE(sign(b, priv2, CKM_GOSTR3410_WITH_GOSTR3411_12_256, {1, 2, 3}).empty());
}

TEST_F(Emutoken1Test, StoresCertificatesAndDestroysThemAlone) {
  make_container("\\\\.\\REGISTRY\\certified", kPin);
  ASSERT_EQ(reload(), CKR_OK);
  CK_SLOT_ID id = slot_labelled("REGISTRY\\certified");
  ASSERT_NE(id, CK_UNAVAILABLE_INFORMATION);
  CK_SESSION_HANDLE s = open(id);
  ASSERT_EQ(f->C_Login(s, CKU_USER, pin(kPin), kPin.size()), CKR_OK);
  const auto pubs = find(s, CKO_PUBLIC_KEY);
  ASSERT_EQ(pubs.size(), 1u);
  Bytes key_id = attribute(s, pubs[0], CKA_ID);
  Bytes cert = {0x30, 0x06, 0x02, 0x01, 0x05, 0x02, 0x01, 0x07};
  CK_OBJECT_CLASS cls = CKO_CERTIFICATE;
  CK_BBOOL yes = CK_TRUE;
  CK_ATTRIBUTE t[] = {{CKA_CLASS, &cls, sizeof cls},
                      {CKA_TOKEN, &yes, 1},
                      {CKA_VALUE, cert.data(), cert.size()},
                      {CKA_ID, key_id.data(), key_id.size()}};
  CK_OBJECT_HANDLE handle = 0;
  ASSERT_EQ(f->C_CreateObject(s, t, 4, &handle), CKR_OK);
  EXPECT_NE(handle, 0u);
  Bytes other_id = {'x'};
  CK_ATTRIBUTE wrong[] = {{CKA_CLASS, &cls, sizeof cls},
                          {CKA_TOKEN, &yes, 1},
                          {CKA_VALUE, cert.data(), cert.size()},
                          {CKA_ID, other_id.data(), other_id.size()}};
  CK_OBJECT_HANDLE unused = 0;
  EXPECT_EQ(f->C_CreateObject(s, wrong, 4, &unused), CKR_ATTRIBUTE_VALUE_INVALID);
  // The certificate comes back after the module starts again.
  ASSERT_EQ(f->C_Finalize(nullptr), CKR_OK);
  ASSERT_EQ(f->C_Initialize(nullptr), CKR_OK);
  id = slot_labelled("REGISTRY\\certified");
  s = open(id);
  auto certs = find(s, CKO_CERTIFICATE);
  ASSERT_EQ(certs.size(), 1u);
  EXPECT_EQ(attribute(s, certs[0], CKA_VALUE), cert);
  ASSERT_EQ(f->C_Login(s, CKU_USER, pin(kPin), kPin.size()), CKR_OK);
  // Destroying the certificate keeps the key.
  ASSERT_EQ(f->C_DestroyObject(s, certs[0]), CKR_OK);
  EXPECT_TRUE(find(s, CKO_CERTIFICATE).empty());
  EXPECT_EQ(find(s, CKO_PRIVATE_KEY).size(), 1u);
  ASSERT_EQ(f->C_Finalize(nullptr), CKR_OK);
  ASSERT_EQ(f->C_Initialize(nullptr), CKR_OK);
  id = slot_labelled("REGISTRY\\certified");
  s = open(id);
  EXPECT_TRUE(find(s, CKO_CERTIFICATE).empty());
  EXPECT_EQ(find(s, CKO_PUBLIC_KEY).size(), 1u);
}

TEST_F(Emutoken1Test, RaisesSlotEventsForArrivalsAndRemovals) {
  CK_SLOT_ID event = 0;
  EXPECT_EQ(f->C_WaitForSlotEvent(CKF_DONT_BLOCK, &event, nullptr), CKR_NO_EVENT);
  std::atomic<bool> woke{false};
  std::atomic<CK_SLOT_ID> woken_slot{CK_UNAVAILABLE_INFORMATION};
  std::thread waiter([&] {
    CK_SLOT_ID id = 0;
    if (f->C_WaitForSlotEvent(0, &id, nullptr) == CKR_OK) woken_slot = id;
    woke = true;
  });
  make_container("\\\\.\\REGISTRY\\arrived", kPin);
  ASSERT_EQ(reload(), CKR_OK);
  EXPECT_TRUE(vt_test::waitUntil([&] { return woke.load(); }));
  waiter.join();
  const CK_SLOT_ID arrived = slot_labelled("REGISTRY\\arrived");
  EXPECT_EQ(woken_slot.load(), arrived);

  // The card folder goes: its slot reports the removal and its sessions close.
  const CK_SLOT_ID card = slot_labelled("card_0042_serial1");
  const CK_SESSION_HANDLE cs = open(card);
  const std::string moved = readers().card + ".away";
  fs::rename(readers().card, moved);
  ASSERT_EQ(reload(), CKR_OK);
  ASSERT_EQ(f->C_WaitForSlotEvent(CKF_DONT_BLOCK, &event, nullptr), CKR_OK);
  EXPECT_EQ(event, card);
  CK_SESSION_INFO si;
  EXPECT_EQ(f->C_GetSessionInfo(cs, &si), CKR_SESSION_HANDLE_INVALID);
  fs::rename(moved, readers().card);
  ASSERT_EQ(reload(), CKR_OK);
  ASSERT_EQ(f->C_WaitForSlotEvent(CKF_DONT_BLOCK, &event, nullptr), CKR_OK);
  EXPECT_EQ(label(event), "card_0042_serial1");

  // A reader of a new kind brings its keygen slot.
  const std::string fat12 = vt_test::privateRoot() + "/emutoken1-readers/fat12";
  fs::create_directories(fat12);
  std::string error;
  registry::Store::update(
      registry::defaultPath(),
      [&](registry::Store& st) {
        st.setValue(std::string(regKeyAgentParams()) + "\\ExtCsp\\Readers",
                    registry::Value{"FAT12", registry::REG_SZ, fat12});
        return true;
      },
      &error);
  ASSERT_EQ(reload(), CKR_OK);
  ASSERT_EQ(f->C_WaitForSlotEvent(CKF_DONT_BLOCK, &event, nullptr), CKR_OK);
  EXPECT_EQ(label(event), "FAT12 keygen");
  registry::Store::update(
      registry::defaultPath(),
      [&](registry::Store& st) {
        return st.deleteValue(std::string(regKeyAgentParams()) + "\\ExtCsp\\Readers", "FAT12");
      },
      &error);
  ASSERT_EQ(reload(), CKR_OK);
  ASSERT_EQ(f->C_WaitForSlotEvent(CKF_DONT_BLOCK, &event, nullptr), CKR_OK);
  CK_TOKEN_INFO gone;
  EXPECT_EQ(f->C_GetTokenInfo(event, &gone), CKR_TOKEN_NOT_PRESENT);

  // A blocked waiter learns of C_Finalize.
  std::atomic<CK_RV> result{CKR_OK};
  std::thread blocked([&] {
    CK_SLOT_ID id = 0;
    result = f->C_WaitForSlotEvent(0, &id, nullptr);
  });
  std::this_thread::yield();
  ASSERT_EQ(f->C_Finalize(nullptr), CKR_OK);
  blocked.join();
  // Either it saw the end, or a late event of the pass before it.
  EXPECT_TRUE(result == CKR_CRYPTOKI_NOT_INITIALIZED || result == CKR_OK);
  ASSERT_EQ(f->C_Initialize(nullptr), CKR_OK);
  fs::remove(readers().registry + "/arrived");
}

// An empty card keeps its name through the containers that C_Login (to prove the PIN) and C_SetRandomSeed make and
// delete again: the next pass still finds the same card, and its session stays.
TEST_F(Emutoken1Test, AnEmptyCardKeepsItsNameThroughProbeContainers) {
  const std::string folder = vt_test::privateRoot() + "/emutoken1-readers/card1";
  fs::create_directories(folder);
  const std::string key = std::string(regKeyAgentParams()) + "\\ExtCsp\\Readers";
  std::string error;
  registry::Store::update(
      registry::defaultPath(),
      [&](registry::Store& st) {
        st.setValue(key, registry::Value{"Card1", registry::REG_SZ, folder});
        return true;
      },
      &error);
  CK_SLOT_ID event = 0;
  auto drain = [&] {
    while (f->C_WaitForSlotEvent(CKF_DONT_BLOCK, &event, nullptr) == CKR_OK) {}
  };
  ASSERT_EQ(reload(), CKR_OK);
  drain();
  const CK_SLOT_ID card = slot_labelled("Card1");
  ASSERT_NE(card, CK_UNAVAILABLE_INFORMATION);
  auto serial = [&] {
    CK_TOKEN_INFO t{};
    EXPECT_EQ(f->C_GetTokenInfo(card, &t), CKR_OK);
    return field(t.serialNumber, 16);
  };
  const std::string before = serial();
  const CK_SESSION_HANDLE s = open(card);
  const std::string user_pin = "1234";
  CK_BYTE seed[32] = {7};
  struct Case {
    const char* what;
    std::function<CK_RV()> run;
  } cases[] = {
      {"C_Login", [&] { return f->C_Login(s, CKU_USER, pin(user_pin), user_pin.size()); }},
      {"C_SetRandomSeed", [&] { return mod().sym<CK_C_SetRandomSeed>("C_SetRandomSeed")(s, seed, sizeof seed); }},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(c.run(), CKR_OK) << c.what;
    EXPECT_EQ(label(card), "Card1") << c.what;
    EXPECT_EQ(serial(), before) << c.what;
    ASSERT_EQ(reload(), CKR_OK);
    EXPECT_EQ(f->C_WaitForSlotEvent(CKF_DONT_BLOCK, &event, nullptr), CKR_NO_EVENT) << c.what;
    EXPECT_EQ(label(card), "Card1") << c.what;
    EXPECT_EQ(serial(), before) << c.what;
    CK_SESSION_INFO si;
    EXPECT_EQ(f->C_GetSessionInfo(s, &si), CKR_OK) << c.what;
  }
  EXPECT_EQ(f->C_CloseSession(s), CKR_OK);
  registry::Store::update(
      registry::defaultPath(), [&](registry::Store& st) { return st.deleteValue(key, "Card1"); }, &error);
  ASSERT_EQ(reload(), CKR_OK);
  drain();
  fs::remove_all(folder);
}

TEST_F(Emutoken1Test, ARefusedFindObjectsInitEndsTheRunningSearch) {
  make_container("\\\\.\\REGISTRY\\searched", kPin);
  ASSERT_EQ(reload(), CKR_OK);
  const CK_SLOT_ID id = slot_labelled("REGISTRY\\searched");
  ASSERT_NE(id, CK_UNAVAILABLE_INFORMATION);
  const CK_SESSION_HANDLE s = open(id);
  ASSERT_EQ(f->C_Login(s, CKU_USER, pin(kPin), kPin.size()), CKR_OK);
  const auto pubs = find(s, CKO_PUBLIC_KEY);
  ASSERT_EQ(pubs.size(), 1u);
  Bytes key_id = attribute(s, pubs[0], CKA_ID);
  Bytes cert = {0x30, 0x06, 0x02, 0x01, 0x05, 0x02, 0x01, 0x07};
  CK_OBJECT_CLASS cls = CKO_CERTIFICATE;
  CK_BBOOL yes = CK_TRUE;
  CK_ATTRIBUTE t[] = {{CKA_CLASS, &cls, sizeof cls},
                      {CKA_TOKEN, &yes, 1},
                      {CKA_VALUE, cert.data(), cert.size()},
                      {CKA_ID, key_id.data(), key_id.size()}};
  CK_OBJECT_HANDLE made = 0;
  ASSERT_EQ(f->C_CreateObject(s, t, 4, &made), CKR_OK);

  CK_ATTRIBUTE certs[] = {{CKA_CLASS, &cls, sizeof cls}};
  ASSERT_EQ(f->C_FindObjectsInit(s, certs, 1), CKR_OK);
  CK_OBJECT_HANDLE found[16] = {};
  CK_ULONG n = 0;
  ASSERT_EQ(f->C_FindObjects(s, found, 1, &n), CKR_OK);
  ASSERT_EQ(n, 1u);
  EXPECT_EQ(found[0], made);
  CK_ATTRIBUTE bad[] = {{CKA_CLASS, nullptr, sizeof cls}};
  EXPECT_EQ(f->C_FindObjectsInit(s, bad, 1), CKR_ARGUMENTS_BAD);
  n = 99;
  EXPECT_EQ(f->C_FindObjects(s, found, 16, &n), CKR_ARGUMENTS_BAD);
  EXPECT_EQ(n, 99u);
  EXPECT_EQ(f->C_FindObjectsFinal(s), CKR_OK);
  fs::remove(readers().registry + "/searched");
}

TEST_F(Emutoken1Test, ChangesThePinOfTheFirstContainer) {
  make_container("\\\\.\\REGISTRY\\pinned", kPin);
  ASSERT_EQ(reload(), CKR_OK);
  const CK_SLOT_ID id = slot_labelled("REGISTRY\\pinned");
  ASSERT_NE(id, CK_UNAVAILABLE_INFORMATION);
  const CK_SESSION_HANDLE s = open(id);
  const std::string next = "next-pin";
  EXPECT_EQ(f->C_SetPIN(s, pin(kPin), kPin.size(), pin(next), next.size()), CKR_USER_NOT_LOGGED_IN);
  ASSERT_EQ(f->C_Login(s, CKU_USER, pin(kPin), kPin.size()), CKR_OK);
  EXPECT_EQ(f->C_SetPIN(s, pin("wrong"), 5, pin(next), next.size()), CKR_PIN_INVALID);
  EXPECT_EQ(f->C_SetPIN(s, pin(kPin), kPin.size(), pin(next), 0), CKR_PIN_INCORRECT);
  ASSERT_EQ(f->C_SetPIN(s, pin(kPin), kPin.size(), pin(next), next.size()), CKR_OK);
  ASSERT_EQ(f->C_Logout(s), CKR_OK);
  EXPECT_EQ(f->C_Login(s, CKU_USER, pin(kPin), kPin.size()), CKR_PIN_INCORRECT);
  EXPECT_EQ(f->C_Login(s, CKU_USER, pin(next), next.size()), CKR_OK);
  CK_ULONG flags = 0;
  ASSERT_EQ(mod().sym<CK_C_GetTokenExtFlags>("C_GetTokenExtFlags")(id, &flags), CKR_OK);
  EXPECT_EQ(flags, 0xAu);
  EXPECT_EQ(mod().sym<CK_C_GetTokenExtFlags>("C_GetTokenExtFlags")(10000, &flags), CKR_SLOT_ID_INVALID);
  CK_SLOT_ID parent = 0;
  EXPECT_EQ(mod().sym<CK_C_GetTokenParent>("C_GetTokenParent")(id, &parent), CKR_CANCEL);
}

// A session that used a container before the login, or before the PIN changed, signs afterwards; so does another
// session of the slot.
TEST_F(Emutoken1Test, SessionsSignAfterTheLoginAndAPinChange) {
  make_container("\\\\.\\REGISTRY\\signing", kPin);
  ASSERT_EQ(reload(), CKR_OK);
  const CK_SLOT_ID id = slot_labelled("REGISTRY\\signing");
  ASSERT_NE(id, CK_UNAVAILABLE_INFORMATION);
  const CK_SESSION_HANDLE s = open(id);
  const CK_SESSION_HANDLE other = open(id);
  const auto pubs = find(s, CKO_PUBLIC_KEY);
  ASSERT_EQ(pubs.size(), 1u);
  const CK_MECHANISM_TYPE mech = CKM_GOSTR3410_WITH_GOSTR3411_12_256;
  const Bytes message = {'b', 'e', 'f', 'o', 'r', 'e'};
  for (CK_SESSION_HANDLE h : {s, other}) {
    EXPECT_EQ(verify(h, pubs[0], mech, message, Bytes(64)), CKR_SIGNATURE_INVALID);
  }
  ASSERT_EQ(f->C_Login(s, CKU_USER, pin(kPin), kPin.size()), CKR_OK);
  const auto privs = find(s, CKO_PRIVATE_KEY);
  ASSERT_EQ(privs.size(), 1u);
  const std::string next = "changed-pin";
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round == 0 ? "after the login" : "after the PIN change");
    for (CK_SESSION_HANDLE h : {s, other}) {
      const Bytes sig = sign(h, privs[0], mech, message);
      ASSERT_EQ(sig.size(), 64u);
      EXPECT_EQ(verify(h, pubs[0], mech, message, sig), CKR_OK);
    }
    if (round == 0) {
      ASSERT_EQ(f->C_SetPIN(s, pin(kPin), kPin.size(), pin(next), next.size()), CKR_OK);
    }
  }
}

// The options file: its section gives the keygen slots' PIN; with `delayed` every use opens the container again.
TEST(Emutoken1Options, KeygenPinAndDelayedOpensFromTheOptionsFile) {
  ASSERT_NE(mod().handle, nullptr) << dlerror();
  fixture_containers();
  const std::string cfg = std::string(systemEtcDir()) + "pkcs11.cfg";
  std::ofstream(cfg) << "[other]\nkeygen_pin=1\n[VuzaroPro]\ndelayed=1\nenum_slots_on_init=1\nread_removable=1\n"
                     << "keygen_pin=4242\n";
  CK_FUNCTION_LIST_PTR f = mod().f;
  ASSERT_EQ(f->C_Initialize(nullptr), CKR_OK);
  CK_SLOT_ID ids[32];
  CK_ULONG n = 32;
  ASSERT_EQ(f->C_GetSlotList(CK_TRUE, ids, &n), CKR_OK);
  CK_SESSION_HANDLE s = 0;
  for (CK_ULONG i = 0; i < n && s == 0; ++i) {
    CK_TOKEN_INFO t;
    if (f->C_GetTokenInfo(ids[i], &t) == CKR_OK && trimmed(t.label, 32) == "REGISTRY keygen") {
      ASSERT_EQ(f->C_OpenSession(ids[i], CKF_SERIAL_SESSION, nullptr, nullptr, &s), CKR_OK);
    }
  }
  ASSERT_NE(s, 0u);
  const Bytes h256 = {0x06, 0x08, 0x2A, 0x85, 0x03, 0x07, 0x01, 0x01, 0x02, 0x02};
  CK_ATTRIBUTE pt[] = {{CKA_GOSTR3411_PARAMS, const_cast<uint8_t*>(h256.data()), h256.size()}};
  CK_MECHANISM mech{CKM_GOSTR3410_KEY_PAIR_GEN, nullptr, 0};
  CK_OBJECT_HANDLE pub = 0, priv = 0;
  ASSERT_EQ(f->C_GenerateKeyPair(s, &mech, pt, 1, nullptr, 0, &pub, &priv), CKR_OK);
  CK_SLOT_ID child = 0;
  ASSERT_EQ(f->C_WaitForSlotEvent(CKF_DONT_BLOCK, &child, nullptr), CKR_OK);
  // Signing works without held contexts.
  CK_MECHANISM sign{CKM_GOSTR3410_WITH_GOSTR3411_12_256, nullptr, 0};
  ASSERT_EQ(f->C_SignInit(s, &sign, priv), CKR_OK);
  uint8_t data[3] = {1, 2, 3}, sig[64];
  CK_ULONG length = sizeof sig;
  EXPECT_EQ(f->C_Sign(s, data, sizeof data, sig, &length), CKR_OK);
  CK_SESSION_HANDLE cs = 0;
  ASSERT_EQ(f->C_OpenSession(child, CKF_SERIAL_SESSION, nullptr, nullptr, &cs), CKR_OK);
  ASSERT_EQ(f->C_Logout(cs), CKR_OK);
  EXPECT_EQ(f->C_Login(cs, CKU_USER, pin("90817263"), 8), CKR_PIN_INCORRECT);
  EXPECT_EQ(f->C_Login(cs, CKU_USER, pin("4242"), 4), CKR_OK);
  EXPECT_EQ(f->C_Finalize(nullptr), CKR_OK);
  fs::remove(cfg);
}

// A user module: keygen labels end in " user"; without its options file it shows only REGISTRY containers.
TEST(Emutoken1UserModule, ShowsRegistryContainersAndUserKeygenSlots) {
  ASSERT_NE(mod().handle, nullptr) << dlerror();
  fixture_containers();
  CK_FUNCTION_LIST_PTR f = mod().f;
  auto start = mod().sym<CK_C_InitializeUser>("C_InitializeUser");
  ASSERT_EQ(start(nullptr), CKR_OK);
  EXPECT_EQ(f->C_Initialize(nullptr), CKR_CRYPTOKI_ALREADY_INITIALIZED);
  CK_SLOT_ID ids[32];
  CK_ULONG n = 32;
  ASSERT_EQ(f->C_GetSlotList(CK_TRUE, ids, &n), CKR_OK);
  std::vector<std::string> labels;
  for (CK_ULONG i = 0; i < n; ++i) {
    CK_TOKEN_INFO t;
    ASSERT_EQ(f->C_GetTokenInfo(ids[i], &t), CKR_OK);
    labels.push_back(trimmed(t.label, 32));
  }
  auto has = [&](const std::string& l) { return std::find(labels.begin(), labels.end(), l) != labels.end(); };
  EXPECT_TRUE(has("REGISTRY keygen user")) << ::testing::PrintToString(labels);
  EXPECT_TRUE(has("REGISTRY\\alpha")) << ::testing::PrintToString(labels);
  EXPECT_FALSE(has("HDIMAGE\\beta")) << ::testing::PrintToString(labels);
  EXPECT_FALSE(has("card_0042_serial1")) << ::testing::PrintToString(labels);
  EXPECT_EQ(f->C_Finalize(nullptr), CKR_OK);
}

std::mutex sections_lock;
std::vector<std::string> sections;
void keep_section(int, int, const char* section, const char*) {
  std::lock_guard<std::mutex> hold(sections_lock);
  sections.push_back(section);
}
std::string last_section() {
  std::lock_guard<std::mutex> hold(sections_lock);
  return sections.empty() ? std::string() : sections.back();
}

TEST(Emutoken1UserModule, LogCallbackGetsTheSectionOfTheUser) {
  ASSERT_NE(mod().handle, nullptr) << dlerror();
  fixture_containers();
  CK_FUNCTION_LIST_PTR f = mod().f;
  auto callback = mod().sym<CK_C_RegisterLogCallback>("C_RegisterLogCallback");
  ASSERT_EQ(callback(keep_section), CKR_OK);
  ASSERT_EQ(mod().sym<CK_C_InitializeUser>("C_InitializeUser")(nullptr), CKR_OK);
  EXPECT_EQ(f->C_InitToken(0, nullptr, 0, nullptr), CKR_FUNCTION_NOT_SUPPORTED);
  const char* user = curproc_userName();
  EXPECT_EQ(last_section(), std::string("VuzaroPro (") + (user ? user : "") + ")");
  EXPECT_EQ(f->C_Finalize(nullptr), CKR_OK);
  ASSERT_EQ(f->C_Initialize(nullptr), CKR_OK);
  EXPECT_EQ(f->C_InitToken(0, nullptr, 0, nullptr), CKR_FUNCTION_NOT_SUPPORTED);
  EXPECT_EQ(last_section(), "VuzaroPro");
  EXPECT_EQ(f->C_Finalize(nullptr), CKR_OK);
  EXPECT_EQ(callback(nullptr), CKR_OK);
}

// C_Finalize closes the log file: a file rotated away while the module stood still is not written any more, the
// next start's lines go to a new file at the same path.
TEST_F(Emutoken1Test, FinalizeClosesTheLogFile) {
  const std::string path = std::string(systemLogDir()) + "emutoken1.log";
  const CK_SESSION_HANDLE s = open(slot_labelled("REGISTRY keygen"));
  // Refused logins are logged whatever the debug option says.
  ASSERT_EQ(f->C_Login(s, CKU_USER, pin(kPin), kPin.size()), CKR_USER_ALREADY_LOGGED_IN);
  ASSERT_TRUE(fs::exists(path));
  ASSERT_EQ(f->C_Finalize(nullptr), CKR_OK);
  for (const auto& e : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    const fs::path target = fs::read_symlink(e.path(), ec);
    EXPECT_FALSE(!ec && target.filename() == "emutoken1.log") << e.path() << " -> " << target;
  }
  const std::string rotated = path + ".1";
  fs::rename(path, rotated);
  ASSERT_EQ(f->C_Initialize(nullptr), CKR_OK);
  const CK_SESSION_HANDLE s2 = open(slot_labelled("REGISTRY keygen"));
  ASSERT_EQ(f->C_Login(s2, CKU_USER, pin(kPin), kPin.size()), CKR_USER_ALREADY_LOGGED_IN);
  std::ifstream in(path);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_NE(text.find("C_Login(): already logged on token"), std::string::npos);
  fs::remove(rotated);
}

TEST_F(Emutoken1Test, ABusyContainerFailsInsteadOfHanging) {
  make_container("\\\\.\\HDIMAGE\\held", kPin);
  ASSERT_EQ(reload(), CKR_OK);
  const CK_SLOT_ID id = slot_labelled("HDIMAGE\\held");
  ASSERT_NE(id, CK_UNAVAILABLE_INFORMATION);
  const CK_SESSION_HANDLE s = open(id);
  const int fd = ::open((readers().hdimage + "/held").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(flock(fd, LOCK_EX), 0);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(f->C_Login(s, CKU_USER, pin(kPin), kPin.size()), CKR_PIN_INCORRECT);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, std::chrono::seconds(4));
  EXPECT_LT(took, std::chrono::seconds(15));
  close(fd);
  EXPECT_EQ(f->C_Login(s, CKU_USER, pin(kPin), kPin.size()), CKR_OK);
}

// Random templates, mechanisms and wrapped keys: the module answers each call without harm and stays usable.
TEST_F(Emutoken1Test, RandomTemplatesAndWrappedKeysAreAnsweredSafely) {
  const CK_SLOT_ID id = slot_labelled("REGISTRY\\alpha");
  const CK_SESSION_HANDLE s = open(id);
  ASSERT_EQ(f->C_Login(s, CKU_USER, pin(kPin), kPin.size()), CKR_OK);
  CK_OBJECT_CLASS cls = CKO_SECRET_KEY;
  CK_KEY_TYPE type = CKK_GOST28147;
  Bytes value(32, 0x33);
  CK_ATTRIBUTE t[] = {{CKA_CLASS, &cls, sizeof cls}, {CKA_KEY_TYPE, &type, sizeof type}, {CKA_VALUE, value.data(), 32}};
  CK_OBJECT_HANDLE cipher = 0;
  ASSERT_EQ(f->C_CreateObject(s, t, 3, &cipher), CKR_OK);
  value.resize(31);
  t[2].ulValueLen = 31;
  CK_OBJECT_HANDLE unused = 0;
  EXPECT_EQ(f->C_CreateObject(s, t, 3, &unused), CKR_GENERAL_ERROR);
  std::srand(58);
  for (size_t i = 0; i < vt_test::cases(3000); ++i) {
    Bytes input(static_cast<size_t>(std::rand() % 160));
    for (uint8_t& b : input) b = static_cast<uint8_t>(std::rand() % 4 == 0 ? std::rand() % 6 : std::rand());
    emutoken1_drive::drive(f, s, cipher, input.data(), input.size());
  }
  EXPECT_EQ(find(s, CKO_PUBLIC_KEY).size(), 1u);
  EXPECT_EQ(find(s, CKO_PRIVATE_KEY).size(), 1u);
}

// ---- Outside callers: pkcs11-tool and OpenSSL's GOST engine ----

std::string run(const std::string& command) {
  std::string out;
  FILE* pipe = popen((command + " 2>&1").c_str(), "r");
  if (pipe == nullptr) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, pipe)) > 0) out.append(buf, n);
  pclose(pipe);
  return out;
}

void write_file(const std::string& path, const Bytes& bytes) {
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}
Bytes read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The environment that lets an outside program load the sanitizer-built module.
std::string tool_env() {
  std::string env = "ASAN_OPTIONS=detect_leaks=0 ";
#ifdef EMUTOKEN1_ASAN_RUNTIME
  env += std::string("LD_PRELOAD=") + EMUTOKEN1_ASAN_RUNTIME + " ";
#endif
  return env;
}

bool gost_engine() { return run("openssl dgst -engine gost -md_gost12_256 /dev/null").find("=") != std::string::npos; }

Bytes der(uint8_t tag, const Bytes& content) {
  Bytes out = {tag};
  if (content.size() >= 0x80) out.push_back(0x81);
  out.push_back(static_cast<uint8_t>(content.size()));
  out.insert(out.end(), content.begin(), content.end());
  return out;
}
Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// The SubjectPublicKeyInfo of a 256-bit key on the layer's curve (tc26 256 A) from its CKA_VALUE.
Bytes spki256(const Bytes& value) {
  const Bytes key_oid = {0x06, 0x08, 0x2A, 0x85, 0x03, 0x07, 0x01, 0x01, 0x01, 0x01};
  const Bytes curve = {0x06, 0x09, 0x2A, 0x85, 0x03, 0x07, 0x01, 0x02, 0x01, 0x01, 0x01};
  const Bytes hash = {0x06, 0x08, 0x2A, 0x85, 0x03, 0x07, 0x01, 0x01, 0x02, 0x02};
  const Bytes algorithm = der(0x30, cat({key_oid, der(0x30, cat({curve, hash}))}));
  return der(0x30, cat({algorithm, der(0x03, cat({{0x00}, der(0x04, value)}))}));
}

// pkcs11-tool lists the slots; its signatures verify on the token and with OpenSSL's GOST engine over the hash the
// engine computes; the token's digests equal the engine's.
TEST_F(Emutoken1Test, Pkcs11ToolAndTheGostEngineAgreeWithTheToken) {
  if (std::string(PKCS11_TOOL).empty() || !fs::exists(PKCS11_TOOL)) GTEST_SKIP() << "no pkcs11-tool";
  const std::string tool = tool_env() + PKCS11_TOOL + std::string(" --module ") + EMUTOKEN1_PATH;
  std::string out = run(tool + " -L");
  EXPECT_NE(out.find("serial num         : 41437621"), std::string::npos) << out;
  for (const char* label :
       {"REGISTRY keygen", "HDIMAGE keygen", "FLASH keygen", "REGISTRY\\alpha", "HDIMAGE\\beta", "card_0042_serial1"})
    EXPECT_NE(out.find(std::string("token label        : ") + label), std::string::npos) << label << "\n" << out;

  const CK_SLOT_ID id = slot_labelled("REGISTRY\\alpha");
  const CK_SESSION_HANDLE s = open(id);
  ASSERT_EQ(f->C_Login(s, CKU_USER, pin(kPin), kPin.size()), CKR_OK);
  const auto pubs = find(s, CKO_PUBLIC_KEY);
  ASSERT_EQ(pubs.size(), 1u);
  const Bytes value = attribute(s, pubs[0], CKA_VALUE);
  const std::string dir = vt_test::privateRoot();
  write_file(dir + "/pub.der", spki256(value));
  const Bytes message = {'s', 'i', 'g', 'n', 'e', 'd', ' ', 'b', 'y', ' ', 't', 'o', 'o', 'l', '\n'};
  write_file(dir + "/message", message);
  const bool engine = gost_engine();
  struct Case {
    const char* mechanism;
    CK_MECHANISM_TYPE type;
    const char* md;
  };
  for (const Case& c : {Case{"GOSTR3410-WITH-GOSTR3411", CKM_GOSTR3410_WITH_GOSTR3411, "md_gost94"},
                        Case{"0xD4321008", CKM_GOSTR3410_WITH_GOSTR3411_12_256, "md_gost12_256"}}) {
    fs::remove(dir + "/sig");
    out = run(tool + " --token-label 'REGISTRY\\alpha' --login --pin " + kPin + " --sign -m " + c.mechanism + " -i " +
              dir + "/message -o " + dir + "/sig");
    Bytes sig = read_file(dir + "/sig");
    ASSERT_EQ(sig.size(), 64u) << out;
    EXPECT_EQ(verify(s, pubs[0], c.type, message, sig), CKR_OK) << c.mechanism;
    if (!engine) continue;
    run(std::string("openssl dgst -engine gost -") + c.md + " -binary -out " + dir + "/hash " + dir + "/message");
    const std::string check = "openssl pkeyutl -engine gost -verify -pubin -keyform DER -inkey " + dir +
                              "/pub.der -in " + dir + "/hash -sigfile " + dir + "/sig";
    EXPECT_NE(run(check).find("Signature Verified Successfully"), std::string::npos) << c.md << ": " << run(check);
    sig[5] ^= 0x40;
    write_file(dir + "/sig", sig);
    EXPECT_EQ(run(check).find("Signature Verified Successfully"), std::string::npos) << c.md;
    EXPECT_EQ(verify(s, pubs[0], c.type, message, sig), CKR_SIGNATURE_INVALID);

    CK_MECHANISM digest{c.type == CKM_GOSTR3410_WITH_GOSTR3411 ? CKM_GOSTR3411 : CKM_GOSTR3411_12_256, nullptr, 0};
    ASSERT_EQ(f->C_DigestInit(s, &digest), CKR_OK);
    Bytes hash(32);
    CK_ULONG n = hash.size();
    ASSERT_EQ(f->C_Digest(s, const_cast<uint8_t*>(message.data()), message.size(), hash.data(), &n), CKR_OK);
    EXPECT_EQ(hash, read_file(dir + "/hash")) << c.md;
  }
}

// A key from OpenSSL's GOST engine, its PKCS#8 encrypted with gost89 (CFB, key meshing) under the bytes of a
// CKK_GOST28147 object, unwraps into a new container and signs; the engine verifies the signature.
TEST_F(Emutoken1Test, UnwrapsAKeyTheGostEngineWrote) {
  if (!gost_engine()) GTEST_SKIP() << "no OpenSSL GOST engine";
  const std::string kek_hex = "8182838485868788898a8b8c8d8e8f909192939495969798999a9b9c9d9e9fa0";
  const std::string iv_hex = "0102030405060708";
  const CK_SLOT_ID keygen = slot_labelled("REGISTRY keygen");
  const CK_SESSION_HANDLE s = open(keygen);
  CK_OBJECT_CLASS cls = CKO_SECRET_KEY;
  CK_KEY_TYPE type = CKK_GOST28147;
  Bytes kek;
  for (size_t i = 0; i < kek_hex.size(); i += 2)
    kek.push_back(static_cast<uint8_t>(std::stoul(kek_hex.substr(i, 2), nullptr, 16)));
  CK_ATTRIBUTE t[] = {{CKA_CLASS, &cls, sizeof cls}, {CKA_KEY_TYPE, &type, sizeof type}, {CKA_VALUE, kek.data(), 32}};
  CK_OBJECT_HANDLE cipher = 0;
  ASSERT_EQ(f->C_CreateObject(s, t, 3, &cipher), CKR_OK);
  Bytes iv = {1, 2, 3, 4, 5, 6, 7, 8};
  CK_MECHANISM m{CKM_GOST28147_KEY_WRAP, iv.data(), iv.size()};
  // The key keeps the parameter set it came with: CryptoPro A shares its curve with XchA but is told as itself.
  const Bytes tc26_a = {0x06, 0x09, 0x2A, 0x85, 0x03, 0x07, 0x01, 0x02, 0x01, 0x01, 0x01};  // 1.2.643.7.1.2.1.1.1
  const Bytes cryptopro_a = {0x06, 0x07, 0x2A, 0x85, 0x03, 0x02, 0x02, 0x23, 0x01};         // 1.2.643.2.2.35.1
  struct Case {
    const char* paramset;
    const Bytes* oid;
  };
  for (const Case& c : {Case{"TCA", &tc26_a}, Case{"A", &cryptopro_a}}) {
    SCOPED_TRACE(c.paramset);
    const std::string dir = vt_test::privateRoot() + "/unwrap_" + c.paramset;
    fs::create_directories(dir);
    const std::string engine =
        "openssl genpkey -engine gost -algorithm gost2012_256 -pkeyopt paramset:" + std::string(c.paramset) + " -out " +
        dir + "/key.pem";
    std::string out = run(engine);
    ASSERT_TRUE(fs::exists(dir + "/key.pem")) << out;
    out =
        run("openssl pkcs8 -engine gost -topk8 -nocrypt -in " + dir + "/key.pem -outform DER -out " + dir + "/key.der");
    ASSERT_TRUE(fs::exists(dir + "/key.der")) << out;
    run("openssl pkey -engine gost -in " + dir + "/key.pem -pubout -outform DER -out " + dir + "/pub.der");
    // The engine's gost89 takes its parameter set from CRYPT_PARAMS: the token's keys use CryptoPro-A.
    out = run("CRYPT_PARAMS=id-Gost28147-89-CryptoPro-A-ParamSet openssl enc -engine gost -gost89 -K " + kek_hex +
              " -iv " + iv_hex + " -in " + dir + "/key.der -out " + dir + "/wrapped");
    const Bytes wrapped = read_file(dir + "/wrapped");
    ASSERT_FALSE(wrapped.empty()) << out;
    CK_BYTE id[] = {'w', 'r', 'a', static_cast<CK_BYTE>(c.paramset[0])};
    CK_ATTRIBUTE ut[] = {{CKA_ID, id, sizeof id}};
    CK_OBJECT_HANDLE priv = 0;
    CK_MECHANISM short_iv{CKM_GOST28147_KEY_WRAP, iv.data(), 7};
    EXPECT_EQ(f->C_UnwrapKey(s, &short_iv, cipher, const_cast<uint8_t*>(wrapped.data()), wrapped.size(), ut, 1, &priv),
              CKR_MECHANISM_PARAM_INVALID);
    Bytes damaged = wrapped;
    damaged[3] ^= 0x10;
    EXPECT_EQ(f->C_UnwrapKey(s, &m, cipher, damaged.data(), damaged.size(), ut, 1, &priv), CKR_GENERAL_ERROR);
    ASSERT_EQ(f->C_UnwrapKey(s, &m, cipher, const_cast<uint8_t*>(wrapped.data()), wrapped.size(), ut, 1, &priv),
              CKR_OK);
    EXPECT_EQ(attribute(s, priv, CKA_GOSTR3410_PARAMS), *c.oid);
    const Bytes message = {'u', 'n', 'w', 'r', 'a', 'p', 'p', 'e', 'd'};
    const Bytes sig = sign(s, priv, CKM_GOSTR3410_WITH_GOSTR3411_12_256, message);
    ASSERT_EQ(sig.size(), 64u);
    write_file(dir + "/message", message);
    write_file(dir + "/sig", sig);
    run("openssl dgst -engine gost -md_gost12_256 -binary -out " + dir + "/hash " + dir + "/message");
    const std::string check = "openssl pkeyutl -engine gost -verify -pubin -keyform DER -inkey " + dir +
                              "/pub.der -in " + dir + "/hash -sigfile " + dir + "/sig";
    EXPECT_NE(run(check).find("Signature Verified Successfully"), std::string::npos) << run(check);
  }
  // The next pass gives the containers tokens of their own under the keygen slot; the parameter set stays. A
  // certificate that comes after that pass finds the keygen slot empty and goes onto the new token, under the ID
  // the token's reading gave the key: the unwrapping caller's ID was kept in memory only.
  ASSERT_EQ(reload(), CKR_OK);
  EXPECT_EQ(label(keygen), "REGISTRY keygen");
  Bytes cert = {0x30, 0x06, 0x02, 0x01, 0x05, 0x02, 0x01, 0x07};
  CK_OBJECT_CLASS cert_class = CKO_CERTIFICATE;
  CK_BBOOL yes = CK_TRUE;
  const auto put_cert = [&](CK_SESSION_HANDLE session, Bytes id) {
    CK_ATTRIBUTE ct[] = {{CKA_CLASS, &cert_class, sizeof cert_class},
                         {CKA_TOKEN, &yes, 1},
                         {CKA_VALUE, cert.data(), cert.size()},
                         {CKA_ID, id.data(), id.size()}};
    CK_OBJECT_HANDLE unused = 0;
    return f->C_CreateObject(session, ct, 4, &unused);
  };
  EXPECT_EQ(put_cert(s, {'w', 'r', 'a', 'A'}), CKR_DEVICE_ERROR);
  std::vector<Bytes> params_seen;
  for (CK_SLOT_ID other : present_slots()) {
    CK_SLOT_ID parent = 0;
    if (mod().sym<CK_C_GetTokenParent>("C_GetTokenParent")(other, &parent) != CKR_OK || parent != keygen) continue;
    const CK_SESSION_HANDLE cs = open(other);
    const auto pubs = find(cs, CKO_PUBLIC_KEY);
    ASSERT_EQ(pubs.size(), 1u) << other;
    params_seen.push_back(attribute(cs, pubs[0], CKA_GOSTR3410_PARAMS));
    const Bytes key_id = attribute(cs, pubs[0], CKA_ID);
    EXPECT_EQ(put_cert(cs, {'w', 'r', 'a', 'A'}), CKR_ATTRIBUTE_VALUE_INVALID);
    EXPECT_EQ(put_cert(cs, key_id), CKR_OK);
    const auto certs = find(cs, CKO_CERTIFICATE);
    ASSERT_EQ(certs.size(), 1u);
    EXPECT_EQ(attribute(cs, certs[0], CKA_VALUE), cert);
  }
  std::sort(params_seen.begin(), params_seen.end());
  std::vector<Bytes> params_made = {tc26_a, cryptopro_a};
  std::sort(params_made.begin(), params_made.end());
  EXPECT_EQ(params_seen, params_made);
}

// python3-pykcs11 in a process of its own: C_WaitForSlotEvent reports an added container and a removed card (the
// checks are in pykcs11_events.py).
TEST(Emutoken1Tool, Pykcs11WaitsForSlotEvents) {
  const std::string python = vt_test::python();
  if (python.empty() || run(python + " -c 'import PyKCS11' && echo yes").find("yes") == std::string::npos)
    GTEST_SKIP() << "no python3-pykcs11";
  fixture_containers();
  std::string env = tool_env();
#ifdef EMUTOKEN1_STDCXX_RUNTIME
  // PyKCS11's wrapper throws C++ exceptions: the sanitizer runtime must find the C++ runtime loaded with it.
  env.insert(env.find(' ', env.find("LD_PRELOAD=")), std::string(":") + EMUTOKEN1_STDCXX_RUNTIME);
#endif
  const std::string script = std::string(VT_SOURCE_DIR) + "/pkcs11/emutoken1/tests/pykcs11_events.py";
  const std::string out = run(env + "timeout 120 " + python + " " + script + " " + EMUTOKEN1_PATH + " " +
                              readers().registry + " " + readers().card);
  EXPECT_NE(("\n" + out).find("\nPASS\n"), std::string::npos) << out;
  EXPECT_EQ(out.find("Sanitizer"), std::string::npos) << out;
}

// OpenSSL's pkcs11 engine maps only RSA and EC keys: asked for a container's GOST key it logs in, searches and ends
// with its clean not-found error.
TEST(Emutoken1Tool, OpensslPkcs11EngineEndsWithKeyNotFound) {
  const std::string engine = "/usr/lib/x86_64-linux-gnu/engines-3/pkcs11.so";
  if (!fs::exists(engine)) GTEST_SKIP() << "no pkcs11 engine";
  fixture_containers();
  const std::string cnf = vt_test::privateRoot() + "/openssl.cnf";
  std::ofstream(cnf) << "openssl_conf = init\n[init]\nengines = engines\n[engines]\npkcs11 = pkcs11_section\n"
                     << "[pkcs11_section]\nengine_id = pkcs11\ndynamic_path = " << engine
                     << "\nMODULE_PATH = " << EMUTOKEN1_PATH << "\nVERBOSE = 1\ninit = 0\n";
  const std::string out = run(tool_env() + "OPENSSL_CONF=" + cnf +
                              " openssl pkey -engine pkcs11 -inform ENGINE -pubout -in "
                              "'pkcs11:token=REGISTRY%5Calpha;type=private?pin-value=" +
                              kPin + "'");
  EXPECT_NE(out.find("object not found"), std::string::npos) << out;
  EXPECT_EQ(out.find("Sanitizer"), std::string::npos) << out;
  EXPECT_EQ(out.find("runtime error"), std::string::npos) << out;
}

}  // namespace
