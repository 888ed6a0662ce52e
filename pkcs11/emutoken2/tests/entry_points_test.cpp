// Every entry point of emutoken2 against its documented first answers: before initialisation, for the refused
// functions, and for session handles that are 0, unknown or closed. Each row is one call with otherwise valid
// arguments, so the answer comes from the test the row is about.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <p11vendor/vendor.h>
#include <vt_test/private_root.h>

#include <array>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace {

// Loads the token library once per process and compares the return codes, and for the refused
// functions the log lines too, with expected values. Rows hold lambdas that take the function
// list, a fresh set of arguments and, where it matters, a session handle, so one table can be
// replayed in several module states. The loaded library outlives a test, so the fixture registers
// the log callback in SetUp and finalises the module in TearDown; a test therefore starts
// uninitialised and has to initialise for itself. Captured log lines go to a process-wide list,
// which must be cleared before the call whose output is compared.
constexpr CK_SLOT_ID kSlot = 1;
const std::string kSoPin = "90817263";
const std::string kUserPin = "entry-pin";

// Loading failures don't throw: handle or f simply stays null, and the fixture's SetUp turns that
// into a test failure. The library is not closed again, so pointers taken from it stay valid for
// the rest of the process.
struct Module {
  void* handle = nullptr;
  CK_FUNCTION_LIST_PTR f = nullptr;
  Module() {
    // RTLD_NOW makes an unresolved symbol fail here rather than in the middle of a test.
    // RTLD_LOCAL keeps the module's symbols out of the global scope, so they are reached through
    // dlsym on this handle.
    handle = dlopen(EMUTOKEN2_PATH, RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) return;
    auto get = reinterpret_cast<CK_C_GetFunctionList>(dlsym(handle, "C_GetFunctionList"));
    // A failed call may still have written to f, so it is reset; a null f is the one sign of
    // failure that SetUp has to test.
    if (get != nullptr && get(&f) != CKR_OK) f = nullptr;
  }
  // Gives access to exported functions that are called outside the standard function list, such as
  // C_RegisterLogCallback. T must be the matching function pointer type, since the cast checks
  // nothing, and the result is null when the name is not exported.
  template <typename T>
  T sym(const char* name) const {
    return reinterpret_cast<T>(dlsym(handle, name));
  }
};

// The function-local static loads the library on first use and then returns the same instance, so
// module state carries over from one test to the next unless it is finalised.
Module& mod() {
  static Module m;
  return m;
}

// PKCS #11 takes PINs through non-const pointers, hence the const_cast; the characters must not be
// written through it. The pointer carries no length, so callers pass text.size() beside it, and it
// is valid only while the string lives.
CK_UTF8CHAR_PTR pin(const std::string& text) {
  return reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(text.data()));
}

// The module's log lines, as "level/severity text", through its callback.
std::vector<std::string>& lines() {
  // Shared by all tests in the process. Lines pile up until someone calls clear(), so a comparison
  // is only meaningful for calls made since then.
  static std::vector<std::string> all;
  return all;
}
// The text is copied into a string of its own, so the module's buffer need not outlive the
// callback. Level 2 and severity 10 with the text "x" are stored as "2/10 x"; the third argument
// is dropped.
void record(int level, int severity, const char*, const char* text) {
  lines().push_back(std::to_string(level) + "/" + std::to_string(severity) + " " + text);
}

// Arguments that pass every test but the one a row is about.
struct Args {
  CK_INFO info{};
  CK_SLOT_INFO slot_info{};
  CK_TOKEN_INFO token_info{};
  CK_SESSION_INFO session_info{};
  CK_MECHANISM_INFO mechanism_info{};
  std::array<CK_SLOT_ID, 4> slots{};
  std::array<CK_MECHANISM_TYPE, 8> mechanisms{};
  // Passed by address as an in/out value, so a call may change it; a row that needs the starting
  // value needs a fresh Args.
  CK_ULONG count = 8;
  // Also in/out. The 256 announced to the module is less than the 512 bytes buffer really has.
  CK_ULONG length = 256;
  CK_ULONG flags = 0;
  std::array<CK_BYTE, 512> buffer{};
  std::array<CK_BYTE, 512> data{};
  CK_OBJECT_HANDLE object = 0;
  // The size has to match the maximum of 4 that the C_FindObjects row passes.
  CK_OBJECT_HANDLE objects[4] = {0, 0, 0, 0};
  CK_OBJECT_HANDLE second = 0;
  CK_MECHANISM digest{CKM_GOSTR3411_12_256, nullptr, 0};
  CK_MECHANISM sign{CKM_GOSTR3410_WITH_GOSTR3411_12_256, nullptr, 0};
  CK_MECHANISM generate{CKM_GOSTR3410_KEY_PAIR_GEN, nullptr, 0};
  CK_MECHANISM encrypt{CKM_GOST28147, nullptr, 0};
  std::array<CK_BYTE, 56> wrap_param{};
  // The length must equal the size of wrap_param. The pointer is filled in by the constructor.
  CK_MECHANISM wrap{CKM_GOST_CIPHER_PKCS8_KEY_WRAP, nullptr, 56};
  CK_OBJECT_CLASS private_class = CKO_PRIVATE_KEY;
  // Points at private_class in the same object. A copied Args would still point into its source,
  // which is why rows take Args by reference.
  CK_ATTRIBUTE class_attribute{CKA_CLASS, &private_class, sizeof private_class};
  // A null value pointer asks C_GetAttributeValue for the length only, so no output storage is
  // needed.
  CK_ATTRIBUTE read_attribute{CKA_CLASS, nullptr, 0};

  Args() {
    const uint32_t tag = 0xD4321004u;
    // Fills bytes 32 to 35 of the 56 and leaves the rest zero. memcpy writes the value in host
    // byte order and needs no alignment of the byte array.
    std::memcpy(wrap_param.data() + 32, &tag, sizeof tag);
    wrap.pParameter = wrap_param.data();
  }
};

struct Row {
  // Compared literally as the start of the expected log line, so it must match the module's
  // spelling: C_EncryptInit is logged without parentheses, the other rows with them.
  const char* name;
  std::function<CK_RV(CK_FUNCTION_LIST_PTR, Args&)> call;
};

// The 30 refused functions and the name each one logs.
std::vector<Row> refusedRows() {
  // The lambdas capture the handle by value because they outlive this function. No session is
  // opened for it: the refusal is expected to come whether or not the handle is valid.
  auto h = CK_SESSION_HANDLE{1};
  return {
      {"C_EncryptInit", [=](auto f, Args& a) { return f->C_EncryptInit(h, &a.encrypt, 1); }},
      {"C_Encrypt()", [=](auto f, Args& a) { return f->C_Encrypt(h, a.data.data(), 8, a.buffer.data(), &a.length); }},
      {"C_EncryptUpdate()",
       [=](auto f, Args& a) { return f->C_EncryptUpdate(h, a.data.data(), 8, a.buffer.data(), &a.length); }},
      {"C_EncryptFinal()", [=](auto f, Args& a) { return f->C_EncryptFinal(h, a.buffer.data(), &a.length); }},
      {"C_DecryptInit()", [=](auto f, Args& a) { return f->C_DecryptInit(h, &a.encrypt, 1); }},
      {"C_Decrypt()", [=](auto f, Args& a) { return f->C_Decrypt(h, a.data.data(), 8, a.buffer.data(), &a.length); }},
      {"C_DecryptUpdate()",
       [=](auto f, Args& a) { return f->C_DecryptUpdate(h, a.data.data(), 8, a.buffer.data(), &a.length); }},
      {"C_DecryptFinal()", [=](auto f, Args& a) { return f->C_DecryptFinal(h, a.buffer.data(), &a.length); }},
      {"C_SignUpdate()", [=](auto f, Args& a) { return f->C_SignUpdate(h, a.data.data(), 8); }},
      {"C_SignFinal()", [=](auto f, Args& a) { return f->C_SignFinal(h, a.buffer.data(), &a.length); }},
      {"C_SignRecoverInit()", [=](auto f, Args& a) { return f->C_SignRecoverInit(h, &a.sign, 1); }},
      {"C_SignRecover()",
       [=](auto f, Args& a) { return f->C_SignRecover(h, a.data.data(), 32, a.buffer.data(), &a.length); }},
      {"C_VerifyUpdate()", [=](auto f, Args& a) { return f->C_VerifyUpdate(h, a.data.data(), 8); }},
      {"C_VerifyFinal()", [=](auto f, Args& a) { return f->C_VerifyFinal(h, a.buffer.data(), 64); }},
      {"C_VerifyRecoverInit()", [=](auto f, Args& a) { return f->C_VerifyRecoverInit(h, &a.sign, 1); }},
      {"C_VerifyRecover()",
       [=](auto f, Args& a) { return f->C_VerifyRecover(h, a.data.data(), 64, a.buffer.data(), &a.length); }},
      {"C_DigestUpdate()", [=](auto f, Args& a) { return f->C_DigestUpdate(h, a.data.data(), 8); }},
      {"C_DigestKey()", [=](auto f, Args&) { return f->C_DigestKey(h, 1); }},
      {"C_DigestFinal()", [=](auto f, Args& a) { return f->C_DigestFinal(h, a.buffer.data(), &a.length); }},
      {"C_DigestEncryptUpdate()",
       [=](auto f, Args& a) { return f->C_DigestEncryptUpdate(h, a.data.data(), 8, a.buffer.data(), &a.length); }},
      {"C_DecryptDigestUpdate()",
       [=](auto f, Args& a) { return f->C_DecryptDigestUpdate(h, a.data.data(), 8, a.buffer.data(), &a.length); }},
      {"C_SignEncryptUpdate()",
       [=](auto f, Args& a) { return f->C_SignEncryptUpdate(h, a.data.data(), 8, a.buffer.data(), &a.length); }},
      {"C_DecryptVerifyUpdate()",
       [=](auto f, Args& a) { return f->C_DecryptVerifyUpdate(h, a.data.data(), 8, a.buffer.data(), &a.length); }},
      {"C_GenerateKey()",
       [=](auto f, Args& a) { return f->C_GenerateKey(h, &a.encrypt, &a.class_attribute, 1, &a.object); }},
      {"C_DeriveKey()",
       [=](auto f, Args& a) { return f->C_DeriveKey(h, &a.encrypt, 1, &a.class_attribute, 1, &a.object); }},
      {"C_GetOperationState()", [=](auto f, Args& a) { return f->C_GetOperationState(h, a.buffer.data(), &a.length); }},
      {"C_SetOperationState()", [=](auto f, Args& a) { return f->C_SetOperationState(h, a.buffer.data(), 16, 0, 0); }},
      {"C_CopyObject()", [=](auto f, Args& a) { return f->C_CopyObject(h, 1, &a.class_attribute, 1, &a.object); }},
      {"C_SetAttributeValue()", [=](auto f, Args& a) { return f->C_SetAttributeValue(h, 1, &a.class_attribute, 1); }},
      {"C_GetObjectSize()", [=](auto f, Args& a) { return f->C_GetObjectSize(h, 1, &a.length); }},
  };
}

// Calls that take a session handle, with the answer for handle 0: CKR_ARGUMENTS_BAD for the calls that test it
// first, CKR_SESSION_HANDLE_INVALID for the rest.
struct SessionRow {
  const char* name;
  // The handle is a parameter, not a capture, so the same row can be run with 1 before
  // initialisation and later with 0, 9000 and a closed handle.
  std::function<CK_RV(CK_FUNCTION_LIST_PTR, Args&, CK_SESSION_HANDLE)> call;
  // Only the answer for handle 0 differs between rows; the answers for unknown and closed handles
  // are the same for the whole table and are written in the test.
  CK_RV zero;
};

std::vector<SessionRow> sessionRows() {
  // A new row must choose one of these two by what its function really tests first. Choosing
  // wrongly fails only the handle 0 check.
  const CK_RV bad = CKR_ARGUMENTS_BAD, invalid = CKR_SESSION_HANDLE_INVALID;
  return {
      {"C_CloseSession", [](auto f, Args&, auto h) { return f->C_CloseSession(h); }, bad},
      {"C_GetSessionInfo", [](auto f, Args& a, auto h) { return f->C_GetSessionInfo(h, &a.session_info); }, invalid},
      {"C_Login", [](auto f, Args&, auto h) { return f->C_Login(h, CKU_USER, pin(kUserPin), kUserPin.size()); }, bad},
      {"C_Logout", [](auto f, Args&, auto h) { return f->C_Logout(h); }, bad},
      {"C_InitPIN", [](auto f, Args&, auto h) { return f->C_InitPIN(h, pin(kUserPin), kUserPin.size()); }, invalid},
      {"C_SetPIN", [](auto f, Args&, auto h) { return f->C_SetPIN(h, pin(kUserPin), 2, pin(kUserPin), 3); }, bad},
      {"C_CreateObject", [](auto f, Args& a, auto h) { return f->C_CreateObject(h, &a.class_attribute, 1, &a.object); },
       bad},
      {"C_DestroyObject", [](auto f, Args&, auto h) { return f->C_DestroyObject(h, 1); }, bad},
      {"C_GetAttributeValue",
       [](auto f, Args& a, auto h) { return f->C_GetAttributeValue(h, 1, &a.read_attribute, 1); }, bad},
      {"C_FindObjectsInit", [](auto f, Args&, auto h) { return f->C_FindObjectsInit(h, nullptr, 0); }, invalid},
      {"C_FindObjects", [](auto f, Args& a, auto h) { return f->C_FindObjects(h, a.objects, 4, &a.count); }, bad},
      {"C_FindObjectsFinal", [](auto f, Args&, auto h) { return f->C_FindObjectsFinal(h); }, invalid},
      {"C_DigestInit", [](auto f, Args& a, auto h) { return f->C_DigestInit(h, &a.digest); }, invalid},
      {"C_Digest", [](auto f, Args& a, auto h) { return f->C_Digest(h, a.data.data(), 8, a.buffer.data(), &a.length); },
       invalid},
      {"C_SignInit", [](auto f, Args& a, auto h) { return f->C_SignInit(h, &a.sign, 1); }, bad},
      {"C_Sign", [](auto f, Args& a, auto h) { return f->C_Sign(h, a.data.data(), 8, a.buffer.data(), &a.length); },
       bad},
      {"C_VerifyInit", [](auto f, Args& a, auto h) { return f->C_VerifyInit(h, &a.sign, 1); }, bad},
      {"C_Verify", [](auto f, Args& a, auto h) { return f->C_Verify(h, a.data.data(), 8, a.buffer.data(), 64); }, bad},
      {"C_GenerateKeyPair",
       [](auto f, Args& a, auto h) {
         // Empty templates are enough, because the handle has to be rejected before they matter.
         // The two outputs, public key handle first, need separate variables.
         return f->C_GenerateKeyPair(h, &a.generate, nullptr, 0, nullptr, 0, &a.object, &a.second);
       },
       bad},
      {"C_WrapKey", [](auto f, Args& a, auto h) { return f->C_WrapKey(h, &a.wrap, 0, 1, nullptr, &a.length); },
       invalid},
      {"C_UnwrapKey",
       [](auto f, Args& a, auto h) {
         // The unwrapping key handle is 0 and the wrapped data is 64 zero bytes, so the row also
         // expects the session to be judged before the key or the data.
         return f->C_UnwrapKey(h, &a.wrap, 0, a.data.data(), 64, &a.class_attribute, 1, &a.object);
       },
       invalid},
      {"C_SeedRandom", [](auto f, Args& a, auto h) { return f->C_SeedRandom(h, a.data.data(), 64); }, invalid},
      {"C_GenerateRandom", [](auto f, Args& a, auto h) { return f->C_GenerateRandom(h, a.buffer.data(), 16); },
       invalid},
      {"C_GetRandomSeed",
       [](auto, Args& a, auto h) { return mod().sym<CK_C_GetRandomSeed>("C_GetRandomSeed")(h, nullptr, &a.length); },
       invalid},
      {"C_SetRandomSeed",
       [](auto, Args& a, auto h) { return mod().sym<CK_C_SetRandomSeed>("C_SetRandomSeed")(h, a.buffer.data(), 416); },
       invalid},
  };
}

class Emutoken2EntryPoints : public ::testing::Test {
protected:
  // Stays null when the library did not load, which TearDown relies on to know whether there is
  // anything to finalise.
  CK_FUNCTION_LIST_PTR f = nullptr;
  CK_C_RegisterLogCallback reg = nullptr;

  // A fatal failure here skips the test body, but GoogleTest still runs TearDown, so the members
  // are assigned step by step and may be left null.
  void SetUp() override {
    ASSERT_NE(mod().handle, nullptr) << dlerror();
    f = mod().f;
    ASSERT_NE(f, nullptr);
    reg = mod().sym<CK_C_RegisterLogCallback>("C_RegisterLogCallback");
    ASSERT_NE(reg, nullptr);
    // Registered before C_Initialize, so that log lines written in the uninitialised state are
    // caught as well.
    ASSERT_EQ(reg(record), CKR_OK);
  }
  void TearDown() override {
    // Removing the callback first keeps anything logged by C_Finalize out of the shared list.
    if (reg != nullptr) reg(nullptr);
    // The result is ignored on purpose: a test may end with the module never initialised, and then
    // an error is the expected answer.
    if (f != nullptr) f->C_Finalize(nullptr);
  }
  // A container with both PINs set.
  void initialiseToken() {
    // Must be called while the module is uninitialised, and leaves it initialised. An ASSERT
    // returns only from this helper, so callers have to check HasFatalFailure() before going on.
    ASSERT_EQ(f->C_Initialize(nullptr), CKR_OK);
    // Comes before any session is opened, because PKCS #11 refuses to initialise a token that has
    // open sessions.
    ASSERT_EQ(f->C_InitToken(kSlot, pin(kSoPin), kSoPin.size(), nullptr), CKR_OK);
    CK_SESSION_HANDLE s = 0;
    // Read/write is required: a security officer cannot log in on a read-only session, and
    // C_InitPIN works only after that login.
    ASSERT_EQ(f->C_OpenSession(kSlot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &s), CKR_OK);
    ASSERT_EQ(f->C_Login(s, CKU_SO, pin(kSoPin), kSoPin.size()), CKR_OK);
    ASSERT_EQ(f->C_InitPIN(s, pin(kUserPin), kUserPin.size()), CKR_OK);
    // Closing the last session also ends the login, so the caller starts with no session and
    // nobody logged in.
    ASSERT_EQ(f->C_CloseSession(s), CKR_OK);
  }
};

TEST_F(Emutoken2EntryPoints, RefusedFunctionsLogTheirNameWhateverTheState) {
  // The order matters: the false pass relies on the state SetUp leaves, and nothing in the loop
  // finalises the module again.
  for (bool initialised : {false, true}) {
    if (initialised) {
      initialiseToken();
      if (HasFatalFailure()) return;
    }
    for (const Row& row : refusedRows()) {
      // Made anew for each row, so a length or handle changed by one call cannot reach the next.
      Args args;
      lines().clear();
      EXPECT_EQ(row.call(f, args), CKR_FUNCTION_NOT_SUPPORTED) << row.name << " initialised " << initialised;
      // Comparing the whole list catches a missing line and an extra one alike. For the row
      // "C_Encrypt()" it must be exactly "2/10 C_Encrypt(): function not supported".
      EXPECT_EQ(lines(), std::vector<std::string>{"2/10 " + std::string(row.name) + ": function not supported"})
          << row.name;
    }
    // The token never comes or goes: no event to wait for, and nothing to log.
    lines().clear();
    CK_SLOT_ID slot = 0;
    // Flags 0 ask for a blocking wait, so this also shows that the refusal comes at once instead
    // of hanging the test.
    EXPECT_EQ(f->C_WaitForSlotEvent(0, &slot, nullptr), CKR_FUNCTION_NOT_SUPPORTED);
    EXPECT_EQ(f->C_WaitForSlotEvent(CKF_DONT_BLOCK, nullptr, nullptr), CKR_FUNCTION_NOT_SUPPORTED);
    EXPECT_TRUE(lines().empty());
  }
}

TEST_F(Emutoken2EntryPoints, EverythingElseNeedsAnInitialisedModule) {
  Args a;
  CK_SESSION_HANDLE h = 1;
  // The calls run while the list is being built, in the order written, and all of them must come
  // before the first C_Initialize below.
  std::vector<std::pair<const char*, CK_RV>> answers = {
      {"C_Finalize", f->C_Finalize(nullptr)},
      {"C_GetInfo", f->C_GetInfo(&a.info)},
      {"C_GetSlotList", f->C_GetSlotList(CK_TRUE, a.slots.data(), &a.count)},
      {"C_GetSlotInfo", f->C_GetSlotInfo(kSlot, &a.slot_info)},
      {"C_GetTokenInfo", f->C_GetTokenInfo(kSlot, &a.token_info)},
      {"C_GetMechanismList", f->C_GetMechanismList(kSlot, a.mechanisms.data(), &a.count)},
      {"C_GetMechanismInfo", f->C_GetMechanismInfo(kSlot, CKM_GOSTR3411, &a.mechanism_info)},
      {"C_InitToken", f->C_InitToken(kSlot, pin(kSoPin), kSoPin.size(), nullptr)},
      {"C_OpenSession", f->C_OpenSession(kSlot, CKF_SERIAL_SESSION, nullptr, nullptr, &h)},
      {"C_CloseAllSessions", f->C_CloseAllSessions(kSlot)},
      {"C_GetFunctionStatus", f->C_GetFunctionStatus(1)},
      {"C_CancelFunction", f->C_CancelFunction(1)},
  };
  // Handle 1 is not 0, so the rows that reject 0 early cannot hide the initialisation test behind
  // CKR_ARGUMENTS_BAD.
  for (const SessionRow& row : sessionRows()) answers.emplace_back(row.name, row.call(f, a, 1));
  for (const auto& [name, rv] : answers) EXPECT_EQ(rv, CKR_CRYPTOKI_NOT_INITIALIZED) << name;

  // The calls that need no initialisation.
  CK_FUNCTION_LIST_PTR list = nullptr;
  EXPECT_EQ(f->C_GetFunctionList(&list), CKR_OK);
  // The list obtained through the table must be the very same pointer that the exported function
  // returned at load time.
  EXPECT_EQ(list, f);
  EXPECT_EQ(f->C_GetFunctionList(nullptr), CKR_ARGUMENTS_BAD);
  EXPECT_EQ(reg(record), CKR_OK);
  auto ext = mod().sym<CK_C_GetTokenExtFlags>("C_GetTokenExtFlags");
  ASSERT_NE(ext, nullptr);
  EXPECT_EQ(ext(kSlot, nullptr), CKR_ARGUMENTS_BAD);

  // C_InitializeUser is C_Initialize with the user's folder for the container; either holds the other off.
  auto init_user = mod().sym<CK_C_InitializeUser>("C_InitializeUser");
  ASSERT_NE(init_user, nullptr);
  ASSERT_EQ(f->C_Initialize(nullptr), CKR_OK);
  EXPECT_EQ(init_user(nullptr), CKR_CRYPTOKI_ALREADY_INITIALIZED);
  EXPECT_EQ(f->C_Initialize(nullptr), CKR_CRYPTOKI_ALREADY_INITIALIZED);
  // Both calls answered CKR_CRYPTOKI_NOT_INITIALIZED above, so the state test comes before this
  // fixed answer.
  EXPECT_EQ(f->C_GetFunctionStatus(1), CKR_FUNCTION_NOT_PARALLEL);
  EXPECT_EQ(f->C_CancelFunction(1), CKR_FUNCTION_NOT_PARALLEL);
  // Seeded at initialisation: no extended flag, and a login never shows in them.
  CK_ULONG flags = 0xFF;
  EXPECT_EQ(ext(kSlot, &flags), CKR_OK);
  EXPECT_EQ(flags, 0u);
  EXPECT_EQ(ext(77, &flags), CKR_OK);  // the slot is not looked at
}

TEST_F(Emutoken2EntryPoints, SessionHandlesZeroUnknownAndClosed) {
  initialiseToken();
  if (HasFatalFailure()) return;
  CK_SESSION_HANDLE open = 0, closed = 0;
  // Kept open during the whole table, so a row that wrongly resolved its handle to a live session
  // would leave traces the checks at the end can see.
  ASSERT_EQ(f->C_OpenSession(kSlot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &open), CKR_OK);
  ASSERT_EQ(f->C_OpenSession(kSlot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &closed), CKR_OK);
  // Closed handles are expected to be told apart from handles never issued: this one must answer
  // CKR_SESSION_CLOSED, while 9000 answers CKR_SESSION_HANDLE_INVALID.
  ASSERT_EQ(f->C_CloseSession(closed), CKR_OK);
  for (const SessionRow& row : sessionRows()) {
    // One Args serves all three calls, which is enough because each of them is expected to be
    // refused over its handle.
    Args a;
    EXPECT_EQ(row.call(f, a, 0), row.zero) << row.name << " on handle 0";
    EXPECT_EQ(row.call(f, a, 9000), CKR_SESSION_HANDLE_INVALID) << row.name << " on an unknown handle";
    EXPECT_EQ(row.call(f, a, closed), CKR_SESSION_CLOSED) << row.name << " on a closed handle";
  }
  // The one open session was left as it was: nobody logged in, no search under way.
  CK_SESSION_INFO info{};
  ASSERT_EQ(f->C_GetSessionInfo(open, &info), CKR_OK);
  // Login state is shared by all sessions of an application, so a C_Login row that had succeeded
  // with the correct user PIN would show here as a user state.
  EXPECT_EQ(info.state, CKS_RW_PUBLIC_SESSION);
  // This answer means no search is active, so the C_FindObjectsInit row did not start one on the
  // open session.
  EXPECT_EQ(f->C_FindObjectsFinal(open), CKR_OPERATION_NOT_INITIALIZED);
}

TEST_F(Emutoken2EntryPoints, SlotsAndNullPointers) {
  // The token is not set up here, so the expected answers must not depend on its contents or PINs.
  ASSERT_EQ(f->C_Initialize(nullptr), CKR_OK);
  Args a;
  CK_SESSION_HANDLE h = 0;
  struct Case {
    const char* name;
    CK_RV rv, expected;
  };
  // Rows with two wrong arguments pin down which test comes first. Slot 2 with a null pointer
  // gives CKR_ARGUMENTS_BAD from C_GetSlotInfo but CKR_SLOT_ID_INVALID from C_GetMechanismList.
  // C_OpenSession checks slot, then pointer, then flags: with flags 0 and a null handle pointer
  // the pointer decides. C_GetSessionInfo gets handle 1 with no session open, yet the null pointer
  // is reported.
  const Case cases[] = {
      {"C_GetInfo null", f->C_GetInfo(nullptr), CKR_ARGUMENTS_BAD},
      {"C_GetSlotList null count", f->C_GetSlotList(CK_FALSE, a.slots.data(), nullptr), CKR_ARGUMENTS_BAD},
      {"C_GetSlotInfo null before slot", f->C_GetSlotInfo(2, nullptr), CKR_ARGUMENTS_BAD},
      {"C_GetSlotInfo slot 2", f->C_GetSlotInfo(2, &a.slot_info), CKR_SLOT_ID_INVALID},
      {"C_GetSlotInfo slot 0", f->C_GetSlotInfo(0, &a.slot_info), CKR_SLOT_ID_INVALID},
      {"C_GetTokenInfo null before slot", f->C_GetTokenInfo(2, nullptr), CKR_ARGUMENTS_BAD},
      {"C_GetTokenInfo slot 2", f->C_GetTokenInfo(2, &a.token_info), CKR_SLOT_ID_INVALID},
      {"C_GetMechanismList slot before null", f->C_GetMechanismList(2, nullptr, nullptr), CKR_SLOT_ID_INVALID},
      {"C_GetMechanismList null count", f->C_GetMechanismList(kSlot, nullptr, nullptr), CKR_ARGUMENTS_BAD},
      {"C_GetMechanismInfo slot before null", f->C_GetMechanismInfo(2, CKM_GOSTR3411, nullptr), CKR_SLOT_ID_INVALID},
      {"C_GetMechanismInfo null", f->C_GetMechanismInfo(kSlot, CKM_GOSTR3411, nullptr), CKR_ARGUMENTS_BAD},
      {"C_GetMechanismInfo wrap mechanism",
       f->C_GetMechanismInfo(kSlot, CKM_GOST_CIPHER_PKCS8_KEY_WRAP, &a.mechanism_info), CKR_MECHANISM_INVALID},
      {"C_OpenSession slot before null", f->C_OpenSession(2, CKF_SERIAL_SESSION, nullptr, nullptr, nullptr),
       CKR_SLOT_ID_INVALID},
      {"C_OpenSession null before flags", f->C_OpenSession(kSlot, 0, nullptr, nullptr, nullptr), CKR_ARGUMENTS_BAD},
      {"C_OpenSession parallel", f->C_OpenSession(kSlot, CKF_RW_SESSION, nullptr, nullptr, &h),
       CKR_SESSION_PARALLEL_NOT_SUPPORTED},
      {"C_CloseAllSessions slot 2", f->C_CloseAllSessions(2), CKR_SLOT_ID_INVALID},
      {"C_InitToken slot 2", f->C_InitToken(2, pin(kSoPin), kSoPin.size(), nullptr), CKR_SLOT_ID_INVALID},
      {"C_GetSessionInfo null", f->C_GetSessionInfo(1, nullptr), CKR_ARGUMENTS_BAD},
  };
  // The calls were already made while the array was filled, so a mismatch here does not stop the
  // later ones from running.
  for (const Case& c : cases) EXPECT_EQ(c.rv, c.expected) << c.name;
  CK_ULONG count = 0;
  // A null list asks only for the number of slots. One is expected, which agrees with slots 0 and
  // 2 being rejected above.
  EXPECT_EQ(f->C_GetSlotList(CK_FALSE, nullptr, &count), CKR_OK);
  EXPECT_EQ(count, 1u);
}

}  // namespace
