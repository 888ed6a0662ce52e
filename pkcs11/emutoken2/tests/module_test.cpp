// emutoken2 loaded as its callers load it: by path, through C_GetFunctionList, and by pkcs11-tool.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <p11vendor/vendor.h>
#include <vt_test/depth.h>
#include <vt_test/private_root.h>
#include <vt_test/python.h>
#include <vt_test/staged_folder.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>
#include <span>

#include <wire/hex.h>

namespace {

// The module reports this slot alone: C_GetSlotList answers a count of 1. The tests pass 2 where
// they need a slot number that must be refused.
constexpr CK_SLOT_ID kSlot = 1;
// SetUp gives this PIN to C_InitToken and then to the security officer's login, and the
// pkcs11-tool commands pass the same text as --so-pin. It has to be a PIN the token accepts before
// a test has changed anything.
const std::string kDefaultSoPin = "90817263";
const std::string kUserPin = "user-pin-1";

// The options file goes below the test's private root, so a run neither reads nor overwrites the
// machine's own configuration.
std::string etcDir() { return vt_test::privateRoot() + "/etc/veltran"; }

// The module is loaded once per process: its options are read once, at its first call.
struct Module {
  // A failed load leaves handle or f null instead of reporting an error, since a constructor
  // cannot end a test. Each test that goes through mod() therefore checks them before its first
  // call.
  void* handle = nullptr;
  CK_FUNCTION_LIST_PTR f = nullptr;

  // The options file must exist before the first call into the module, so it is written ahead of
  // dlopen. The stream is a temporary and closes at the end of its statement, which puts the text
  // on disk in time.
  Module() {
    std::filesystem::create_directories(etcDir());
    // Two sections set max_attempts: 9 under [other] and 0x3 under [CSP token]. The PIN lock test
    // expects a lock after three wrong PINs, so it also shows that the section is respected and
    // that a hexadecimal value is understood. blocking_period and debug serve the lock test and
    // the log test.
    std::ofstream(etcDir() + "/pkcs11.cfg") << "[other]\nmax_attempts=9\n[CSP token]\ndebug=1\nmax_attempts=0x3\n"
                                               "blocking_period=2\n";
    // RTLD_NOW makes an unresolved symbol fail here, as a null handle, and not in the middle of a
    // test. RTLD_LOCAL keeps the module's symbols out of the global scope, so they are reached
    // through this handle.
    handle = dlopen(EMUTOKEN2_PATH, RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) return;
    auto get = reinterpret_cast<CK_C_GetFunctionList>(dlsym(handle, "C_GetFunctionList"));
    // A missing C_GetFunctionList leaves f at its initial null, and a failing one sets it back to
    // null, so a single null check covers both cases.
    if (get != nullptr && get(&f) != CKR_OK) f = nullptr;
  }
  // Looks up exports that have no place in the standard function list. The result is null when the
  // name is missing, and T is not checked against the real signature, so the caller must name the
  // matching function type.
  template <typename T>
  T sym(const char* name) const {
    return reinterpret_cast<T>(dlsym(handle, name));
  }
};

// The function-local static is built at the first call, and later callers in this process get the
// same loaded module. A changed options file therefore has no effect on tests that run afterwards.
Module& mod() {
  static Module m;
  return m;
}

// PKCS#11 text fields have a fixed width and no terminating zero, so the size is passed in and the
// padding becomes part of the result. Comparisons have to go through padded().
std::string field(const unsigned char* data, size_t size) {
  return std::string(reinterpret_cast<const char*>(data), size);
}
// Fills with spaces up to the field width: the 8 characters of "18042017" get 8 spaces in a field
// of 16. The text must not be longer than size, because the unsigned subtraction would wrap to a
// huge count.
std::string padded(const std::string& text, size_t size) { return text + std::string(size - text.size(), ' '); }

// PKCS#11 takes non-const pointers even for input, hence the const_cast. The pointer carries
// neither length nor ownership: pass the size beside it and keep the string alive until the call
// returns. The digest test uses it for messages too.
CK_UTF8CHAR_PTR pin(const std::string& text) {
  return reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(text.data()));
}

// A fresh token for each test: the container is initialised with the default SO PIN and gets a user PIN.
class Emutoken2Test : public ::testing::Test {
protected:
  // Stays null when SetUp stops before taking it from mod(). TearDown still runs then and uses the
  // null to skip C_Finalize.
  CK_FUNCTION_LIST_PTR f = nullptr;

  // The order is fixed by the module's own rules: C_InitToken is refused while a session exists,
  // C_InitPIN needs the security officer logged in, and that login needs a read-write session
  // because a read-only one blocks it.
  void SetUp() override {
    ASSERT_NE(mod().handle, nullptr) << dlerror();
    f = mod().f;
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(f->C_Initialize(nullptr), CKR_OK);
    // Every test starts from a freshly initialised token: an earlier one may have changed the PIN or left objects.
    ASSERT_EQ(f->C_InitToken(kSlot, pin(kDefaultSoPin), kDefaultSoPin.size(), nullptr), CKR_OK);
    CK_SESSION_HANDLE s = open(CKF_RW_SESSION);
    ASSERT_EQ(f->C_Login(s, CKU_SO, pin(kDefaultSoPin), kDefaultSoPin.size()), CKR_OK);
    ASSERT_EQ(f->C_InitPIN(s, pin(kUserPin), kUserPin.size()), CKR_OK);
    // Closing the last session also ends the officer's login and frees handle 1. A test body thus
    // starts logged out, and its first open() returns 1.
    ASSERT_EQ(f->C_CloseSession(s), CKR_OK);
  }
  // Sessions left open by a test go with C_Finalize, so tests need not close them. A test that
  // finalizes in its body must initialize again before it ends, or the check here fails with
  // CKR_CRYPTOKI_NOT_INITIALIZED.
  void TearDown() override {
    if (f != nullptr) {
      EXPECT_EQ(f->C_Finalize(nullptr), CKR_OK);
    }
  }
  // CKF_SERIAL_SESSION is added for the caller because the module refuses a session without it.
  // With no argument the session is read-only. A failed open is recorded as a test failure and
  // yields 0, which the module refuses as a handle.
  CK_SESSION_HANDLE open(CK_FLAGS extra = 0) {
    CK_SESSION_HANDLE h = 0;
    EXPECT_EQ(f->C_OpenSession(kSlot, CKF_SERIAL_SESSION | extra, nullptr, nullptr, &h), CKR_OK);
    return h;
  }
  // The state combines the session's own read-write flag with the login of the whole token, so it
  // can change through a call made on another session.
  CK_STATE state(CK_SESSION_HANDLE h) {
    CK_SESSION_INFO info{};
    EXPECT_EQ(f->C_GetSessionInfo(h, &info), CKR_OK);
    return info.state;
  }
};

// A plain TEST and not the fixture, since SetUp would initialize the module. When other tests ran
// earlier in the process, this one depends on their C_Finalize having put the module back into the
// uninitialized state.
TEST(Emutoken2Module, ExportsTheStandardAndVendorNamesAndRefusesCallsBeforeInitialize) {
  ASSERT_NE(mod().handle, nullptr) << dlerror();
  CK_FUNCTION_LIST_PTR f = mod().f;
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->version.major, 2);
  EXPECT_EQ(f->version.minor, 40);
  // These are looked up with dlsym because the vendor names are not members of the standard
  // function list. C_Initialize and C_WaitForSlotEvent show that standard names are exported
  // beside it.
  for (const char* name : {"C_InitializeUser", "C_RegisterLogCallback", "C_GetTokenExtFlags", "C_GetRandomSeed",
                           "C_SetRandomSeed", "C_Initialize", "C_WaitForSlotEvent"}) {
    EXPECT_NE(dlsym(mod().handle, name), nullptr) << name;
  }
  // These two names must stay unexported: a lookup that finds either of them fails the test.
  for (const char* name : {"C_ReloadSlotsRequest", "C_GetTokenParent"}) EXPECT_EQ(dlsym(mod().handle, name), nullptr);

  CK_INFO info;
  CK_ULONG count = 0;
  CK_SESSION_HANDLE h;
  EXPECT_EQ(f->C_GetInfo(&info), CKR_CRYPTOKI_NOT_INITIALIZED);
  EXPECT_EQ(f->C_GetSlotList(CK_TRUE, nullptr, &count), CKR_CRYPTOKI_NOT_INITIALIZED);
  EXPECT_EQ(f->C_GetMechanismList(kSlot, nullptr, &count), CKR_CRYPTOKI_NOT_INITIALIZED);
  EXPECT_EQ(f->C_OpenSession(kSlot, CKF_SERIAL_SESSION, nullptr, nullptr, &h), CKR_CRYPTOKI_NOT_INITIALIZED);
  EXPECT_EQ(f->C_GetFunctionStatus(1), CKR_CRYPTOKI_NOT_INITIALIZED);
  EXPECT_EQ(f->C_Finalize(nullptr), CKR_CRYPTOKI_NOT_INITIALIZED);
  // C_WaitForSlotEvent and C_GetFunctionList answer the same way whatever the module's state, so
  // they do not return CKR_CRYPTOKI_NOT_INITIALIZED like the calls above them.
  EXPECT_EQ(f->C_WaitForSlotEvent(0, nullptr, nullptr), CKR_FUNCTION_NOT_SUPPORTED);
  EXPECT_EQ(f->C_GetFunctionList(nullptr), CKR_ARGUMENTS_BAD);
}

TEST_F(Emutoken2Test, DescribesTheLibrarySlotAndToken) {
  EXPECT_EQ(f->C_Initialize(nullptr), CKR_CRYPTOKI_ALREADY_INITIALIZED);
  CK_INFO info;
  ASSERT_EQ(f->C_GetInfo(&info), CKR_OK);
  EXPECT_EQ(field(info.manufacturerID, 32), padded("ORMEK-SOFT", 32));
  EXPECT_EQ(field(info.libraryDescription, 32), padded("By using internal CSP", 32));
  EXPECT_EQ(info.libraryVersion.major, 1);
  EXPECT_EQ(info.libraryVersion.minor, 1);

  CK_ULONG count = 0;
  CK_SLOT_ID slots[2] = {0, 0};
  // count goes in as 0 with a real buffer, so the one slot does not fit. The refusal still writes
  // the needed count, 1, and the caller can retry with it.
  EXPECT_EQ(f->C_GetSlotList(CK_FALSE, slots, &count), CKR_BUFFER_TOO_SMALL);
  EXPECT_EQ(count, 1u);
  count = 2;
  ASSERT_EQ(f->C_GetSlotList(CK_TRUE, slots, &count), CKR_OK);
  EXPECT_EQ(count, 1u);
  EXPECT_EQ(slots[0], kSlot);
  EXPECT_EQ(f->C_GetSlotList(CK_TRUE, slots, nullptr), CKR_ARGUMENTS_BAD);

  CK_SLOT_INFO slot;
  EXPECT_EQ(f->C_GetSlotInfo(kSlot, nullptr), CKR_ARGUMENTS_BAD);
  EXPECT_EQ(f->C_GetSlotInfo(2, &slot), CKR_SLOT_ID_INVALID);
  ASSERT_EQ(f->C_GetSlotInfo(kSlot, &slot), CKR_OK);
  EXPECT_EQ(field(slot.slotDescription, 64), padded("ORMEK-SOFT CSP", 64));
  EXPECT_EQ(slot.flags, CKF_TOKEN_PRESENT);

  CK_TOKEN_INFO token;
  EXPECT_EQ(f->C_GetTokenInfo(2, &token), CKR_SLOT_ID_INVALID);
  // Two sessions are opened ahead of C_GetTokenInfo so that ulSessionCount has a known value, 2.
  // The read-write count is reported as unavailable, not as 0, although neither session is
  // read-write.
  CK_SESSION_HANDLE a = open(), b = open();
  ASSERT_EQ(f->C_GetTokenInfo(kSlot, &token), CKR_OK);
  EXPECT_EQ(field(token.label, 32), padded("ORMEK-SOFT CSP token", 32));
  EXPECT_EQ(field(token.model, 16), padded("InternalVuzaro", 16));
  EXPECT_EQ(field(token.serialNumber, 16), padded("18042017", 16));
  // 0x40D is 0x400 + 0x8 + 0x4 + 0x1: token initialized, user PIN initialized, login required and
  // random generator present. The user PIN bit is there because SetUp has run C_InitPIN. The
  // pkcs11-dump test expects the same four flags by name.
  EXPECT_EQ(token.flags, 0x40Du);
  EXPECT_EQ(token.ulSessionCount, 2u);
  EXPECT_EQ(token.ulRwSessionCount, CK_UNAVAILABLE_INFORMATION);
  EXPECT_EQ(token.ulTotalPrivateMemory, CK_UNAVAILABLE_INFORMATION);
  EXPECT_EQ(token.ulMaxPinLen, 1024u);
  EXPECT_EQ(token.firmwareVersion.minor, 2);
  // The module fills the 16 bytes of utcTime with the value 0x13, not with digits or spaces, and
  // the pkcs11-dump test looks for the same bytes in escaped form.
  EXPECT_EQ(field(token.utcTime, 16), std::string(16, '\x13'));
  EXPECT_EQ(f->C_CloseSession(a), CKR_OK);
  EXPECT_EQ(f->C_CloseSession(b), CKR_OK);
}

TEST_F(Emutoken2Test, ListsSevenMechanisms) {
  // One place fewer than the seven mechanisms, to get the refusal together with the needed count.
  // The array has eight places, so the second call has room to spare.
  CK_ULONG count = 6;
  std::array<CK_MECHANISM_TYPE, 8> list{};
  EXPECT_EQ(f->C_GetMechanismList(kSlot, list.data(), &count), CKR_BUFFER_TOO_SMALL);
  EXPECT_EQ(count, 7u);
  count = list.size();
  ASSERT_EQ(f->C_GetMechanismList(kSlot, list.data(), &count), CKR_OK);
  // The order counts as well as the content: std::equal compares position by position, so moving a
  // mechanism in the module's table fails here. The eighth place of list is not compared.
  const std::array<CK_MECHANISM_TYPE, 7> expected = {0x1210,     0xD4321012, 0xD4321013, 0x1201,
                                                     0xD4321006, 0x1200,     0xD4321005};
  EXPECT_TRUE(std::equal(expected.begin(), expected.end(), list.begin()));
  struct Case {
    CK_MECHANISM_TYPE type;
    CK_RV rv;
    CK_FLAGS flags;
  };
  // 0x1202 and CKM_RSA_PKCS are missing from the list above and must be refused. For the others
  // the flags are compared for equality, so an extra flag fails as much as a missing one.
  for (const Case& c : {Case{0x1200, CKR_OK, CKF_GENERATE_KEY_PAIR}, Case{0xD4321005, CKR_OK, CKF_GENERATE_KEY_PAIR},
                        Case{0x1201, CKR_OK, CKF_SIGN | CKF_VERIFY}, Case{0xD4321006, CKR_OK, CKF_SIGN | CKF_VERIFY},
                        Case{0x1210, CKR_OK, CKF_DIGEST}, Case{0xD4321013, CKR_OK, CKF_DIGEST},
                        Case{0x1202, CKR_MECHANISM_INVALID, 0}, Case{CKM_RSA_PKCS, CKR_MECHANISM_INVALID, 0}}) {
    CK_MECHANISM_INFO info{};
    EXPECT_EQ(f->C_GetMechanismInfo(kSlot, c.type, &info), c.rv) << std::hex << c.type;
    if (c.rv == CKR_OK) {
      EXPECT_EQ(info.flags, c.flags) << std::hex << c.type;
    }
  }
  CK_MECHANISM_INFO info;
  EXPECT_EQ(f->C_GetMechanismInfo(2, 0x1210, &info), CKR_SLOT_ID_INVALID);
}

TEST_F(Emutoken2Test, SessionHandlesAreReusedPlaces) {
  // The handles count up from 1 because SetUp closed its session and its place is free again. The
  // numbers below hold as long as SetUp leaves no session open.
  CK_SESSION_HANDLE a = open(), b = open(), c = open();
  EXPECT_EQ(a, 1u);
  EXPECT_EQ(b, 2u);
  EXPECT_EQ(c, 3u);
  ASSERT_EQ(f->C_CloseSession(b), CKR_OK);
  CK_SESSION_INFO info;
  // A place that was used and closed answers CKR_SESSION_CLOSED, while a number that has had no
  // session answers CKR_SESSION_HANDLE_INVALID. 0 falls in the second group, so it can stand for
  // no session.
  EXPECT_EQ(f->C_GetSessionInfo(b, &info), CKR_SESSION_CLOSED);
  EXPECT_EQ(f->C_CloseSession(b), CKR_SESSION_CLOSED);
  EXPECT_EQ(f->C_GetSessionInfo(9000, &info), CKR_SESSION_HANDLE_INVALID);
  EXPECT_EQ(f->C_GetSessionInfo(0, &info), CKR_SESSION_HANDLE_INVALID);
  // The freed place 2 is taken before a new one is added, so a stale copy of b would now name this
  // new session.
  EXPECT_EQ(open(), 2u);
  CK_SESSION_HANDLE h;
  EXPECT_EQ(f->C_OpenSession(2, CKF_SERIAL_SESSION, nullptr, nullptr, &h), CKR_SLOT_ID_INVALID);
  EXPECT_EQ(f->C_OpenSession(kSlot, 0, nullptr, nullptr, &h), CKR_SESSION_PARALLEL_NOT_SUPPORTED);
  EXPECT_EQ(f->C_OpenSession(kSlot, CKF_SERIAL_SESSION, nullptr, nullptr, nullptr), CKR_ARGUMENTS_BAD);
  // More than the 64 records made at first use: the table grows.
  std::vector<CK_SESSION_HANDLE> many;
  // Places 1 to 3 are in use, so the 70 new sessions get 4 to 73 and the last handle must be 73.
  // That is past the first 64 records and would fail if growing the table renumbered or skipped
  // places.
  for (int i = 0; i < 70; ++i) many.push_back(open());
  EXPECT_EQ(many.back(), 73u);
  EXPECT_EQ(f->C_CloseAllSessions(2), CKR_SLOT_ID_INVALID);
  // This closes the 73 sessions at once, including a. The wrong slot number before it must leave
  // them open.
  EXPECT_EQ(f->C_CloseAllSessions(kSlot), CKR_OK);
  EXPECT_EQ(f->C_GetSessionInfo(a, &info), CKR_SESSION_CLOSED);
}

TEST_F(Emutoken2Test, LoginStateBelongsToTheToken) {
  CK_SESSION_HANDLE rw = open(CKF_RW_SESSION), ro = open();
  EXPECT_EQ(state(rw), CKS_RW_PUBLIC_SESSION);
  EXPECT_EQ(state(ro), CKS_RO_PUBLIC_SESSION);
  // The refusal comes from the other session: ro exists, and a read-only session cannot take part
  // in an officer's login. It comes before the PIN counts, since the same call succeeds below once
  // ro is closed.
  EXPECT_EQ(f->C_Login(rw, CKU_SO, pin(kDefaultSoPin), kDefaultSoPin.size()), CKR_SESSION_READ_ONLY_EXISTS);
  EXPECT_EQ(f->C_Login(0, CKU_USER, pin(kUserPin), kUserPin.size()), CKR_ARGUMENTS_BAD);
  EXPECT_EQ(f->C_Login(rw, CKU_USER, nullptr, 4), CKR_ARGUMENTS_BAD);
  EXPECT_EQ(f->C_Logout(rw), CKR_USER_NOT_LOGGED_IN);
  // The login is made through ro and then observed on both sessions, and the logout further down
  // also goes through ro. Login and logout act on the token, not on the session that carries them.
  ASSERT_EQ(f->C_Login(ro, CKU_USER, pin(kUserPin), kUserPin.size()), CKR_OK);
  EXPECT_EQ(state(rw), CKS_RW_USER_FUNCTIONS);
  EXPECT_EQ(state(ro), CKS_RO_USER_FUNCTIONS);
  CK_ULONG flags = 0;
  EXPECT_EQ(mod().sym<CK_C_GetTokenExtFlags>("C_GetTokenExtFlags")(kSlot, &flags), CKR_OK);
  // The extended flags tell only whether the generator is seeded; the login shows in the session states.
  EXPECT_EQ(flags, 0u);
  EXPECT_EQ(f->C_Login(rw, CKU_USER, pin(kUserPin), kUserPin.size()), CKR_USER_ALREADY_LOGGED_IN);
  ASSERT_EQ(f->C_Logout(ro), CKR_OK);
  ASSERT_EQ(f->C_CloseSession(ro), CKR_OK);

  ASSERT_EQ(f->C_Login(rw, CKU_SO, pin(kDefaultSoPin), kDefaultSoPin.size()), CKR_OK);
  EXPECT_EQ(state(rw), CKS_RW_SO_FUNCTIONS);
  CK_SESSION_HANDLE h;
  // The mirror image of the refusal above: while the officer is logged in, a read-only session
  // cannot be opened. A read-write one can, as the next open() shows.
  EXPECT_EQ(f->C_OpenSession(kSlot, CKF_SERIAL_SESSION, nullptr, nullptr, &h), CKR_SESSION_READ_WRITE_SO_EXISTS);
  CK_SESSION_HANDLE rw2 = open(CKF_RW_SESSION);
  EXPECT_EQ(f->C_Login(rw2, CKU_USER, pin(kUserPin), kUserPin.size()), CKR_USER_ALREADY_LOGGED_IN);
  // Closing every session forgets the login.
  ASSERT_EQ(f->C_CloseSession(rw2), CKR_OK);
  ASSERT_EQ(f->C_CloseSession(rw), CKR_OK);
  // The new session is public although no C_Logout was called: rw2 and rw were the last two
  // sessions, and the officer's login went with them.
  EXPECT_EQ(state(open()), CKS_RO_PUBLIC_SESSION);
}

TEST_F(Emutoken2Test, PinOperations) {
  CK_SESSION_HANDLE rw = open(CKF_RW_SESSION);
  // Initializing the token is refused while a session exists, even with the right PIN. SetUp
  // therefore calls C_InitToken before it opens its session.
  EXPECT_EQ(f->C_InitToken(kSlot, pin(kDefaultSoPin), kDefaultSoPin.size(), nullptr), CKR_SESSION_EXISTS);
  EXPECT_EQ(f->C_InitPIN(rw, pin(kUserPin), kUserPin.size()), CKR_USER_NOT_LOGGED_IN);
  // In a read-write session without a login the answer is CKR_SESSION_READ_ONLY, so the code alone
  // does not mean that the session was opened read-only. The same kind of call succeeds below
  // after the user's login.
  EXPECT_EQ(f->C_SetPIN(rw, pin(kUserPin), kUserPin.size(), pin("x"), 1), CKR_SESSION_READ_ONLY);
  EXPECT_EQ(f->C_SetPIN(rw, nullptr, 1, pin("x"), 1), CKR_PIN_INVALID);
  // A null PIN gives CKR_PIN_INVALID and a length of 0 gives CKR_PIN_LEN_RANGE. A zero session
  // handle is reported as bad arguments, unlike C_GetSessionInfo, which calls it an invalid
  // handle.
  EXPECT_EQ(f->C_SetPIN(rw, pin(kUserPin), 0, pin("x"), 1), CKR_PIN_LEN_RANGE);
  EXPECT_EQ(f->C_SetPIN(0, pin(kUserPin), 1, pin("x"), 1), CKR_ARGUMENTS_BAD);

  const std::string other = "second-pin";
  ASSERT_EQ(f->C_Login(rw, CKU_USER, pin(kUserPin), kUserPin.size()), CKR_OK);
  ASSERT_EQ(f->C_SetPIN(rw, pin(kUserPin), kUserPin.size(), pin(other), other.size()), CKR_OK);
  ASSERT_EQ(f->C_Logout(rw), CKR_OK);
  EXPECT_EQ(f->C_Login(rw, CKU_USER, pin(other), other.size()), CKR_OK);
  // Puts kUserPin back through the session that is logged in with the second PIN. The length check
  // that follows needs kUserPin to be the valid PIN again.
  ASSERT_EQ(f->C_SetPIN(rw, pin(other), other.size(), pin(kUserPin), kUserPin.size()), CKR_OK);
  ASSERT_EQ(f->C_Logout(rw), CKR_OK);
  // The PIN is its length in bytes, not a C string.
  EXPECT_EQ(f->C_Login(rw, CKU_USER, pin(kUserPin + "zz"), kUserPin.size()), CKR_OK);
  ASSERT_EQ(f->C_Logout(rw), CKR_OK);
}

TEST_F(Emutoken2Test, WrongPinsLockTheRoleForTheBlockingPeriod) {
  CK_SESSION_HANDLE rw = open(CKF_RW_SESSION);
  const std::string wrong = "wrong";
  // The three rounds match max_attempts=0x3 in the options file that Module writes. Each of them
  // still answers CKR_PIN_INCORRECT; the lock shows at the fourth attempt, which is refused
  // although its PIN is right.
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(f->C_Login(rw, CKU_USER, pin(wrong), wrong.size()), CKR_PIN_INCORRECT) << i;
  }
  EXPECT_EQ(f->C_Login(rw, CKU_USER, pin(kUserPin), kUserPin.size()), CKR_PIN_LOCKED);
  // The security officer's count is apart.
  ASSERT_EQ(f->C_Login(rw, CKU_SO, pin(kDefaultSoPin), kDefaultSoPin.size()), CKR_OK);
  ASSERT_EQ(f->C_Logout(rw), CKR_OK);
  // The wait must outlast blocking_period=2 from the options file, so a change to one of the
  // values needs a look at the other. The login after it shows that the lock ends by itself.
  std::this_thread::sleep_for(std::chrono::milliseconds(3100));
  EXPECT_EQ(f->C_Login(rw, CKU_USER, pin(kUserPin), kUserPin.size()), CKR_OK);
  ASSERT_EQ(f->C_Logout(rw), CKR_OK);
}

TEST_F(Emutoken2Test, DigestsMatchTheStandardVectors) {
  // GOST R 34.11-2012 example 1 (63 digits), the digest as the byte string that OpenSSL prints.
  const std::string m1 = "012345678901234567890123456789012345678901234567890123456789012";
  struct Case {
    CK_MECHANISM_TYPE mechanism;
    std::string message;
    std::string hex;
  };
  // The expected values are lower-case hexadecimal text in the order in which the module returns
  // the bytes: 64 characters for the 32-byte digest, 128 for the 64-byte one. C++ joins the
  // adjacent literals of the second into one string.
  const Case cases[] = {
      {CKM_GOSTR3411_12_256, m1, "9d151eefd8590b89daa6ba6cb74af9275dd051026bb149a452fd84e5e57b5500"},
      {CKM_GOSTR3411_12_512, m1,
       "1b54d01a4af5b9d5cc3d86d68d285462b19abc2475222f35c085122be4ba1ffa00ad30f8767b3a82384c6574f024c311e2a481332b08ef7"
       "f"
       "41797891c1646f48"},
  };
  CK_SESSION_HANDLE s = open();
  for (const Case& c : cases) {
    CK_MECHANISM mechanism{c.mechanism, nullptr, 0};
    ASSERT_EQ(f->C_DigestInit(s, &mechanism), CKR_OK);
    CK_ULONG length = 0;
    // A null output pointer asks for the length and leaves the operation active. So does the
    // short-buffer refusal below, which is why three C_Digest calls can follow one C_DigestInit.
    ASSERT_EQ(f->C_Digest(s, pin(c.message), c.message.size(), nullptr, &length), CKR_OK);
    ASSERT_EQ(length * 2, c.hex.size());
    std::vector<CK_BYTE> out(length);
    // One byte short, 31 for a 32-byte digest, and kept in its own variable so that length still
    // holds the real size for the last call.
    CK_ULONG small = length - 1;
    EXPECT_EQ(f->C_Digest(s, pin(c.message), c.message.size(), out.data(), &small), CKR_BUFFER_TOO_SMALL);
    ASSERT_EQ(f->C_Digest(s, pin(c.message), c.message.size(), out.data(), &length), CKR_OK);
    const std::string hex = wire::to_hex(std::span<const uint8_t>(out.data(), out.size()));
    EXPECT_EQ(hex, c.hex) << std::hex << c.mechanism;
  }
  CK_MECHANISM rsa{CKM_RSA_PKCS, nullptr, 0};
  EXPECT_EQ(f->C_DigestInit(s, &rsa), CKR_MECHANISM_INVALID);
  EXPECT_EQ(f->C_DigestInit(s, nullptr), CKR_MECHANISM_PARAM_INVALID);
  CK_ULONG length = 64;
  EXPECT_EQ(f->C_Digest(s, nullptr, 0, nullptr, nullptr), CKR_ARGUMENTS_BAD);
  // A fresh session is used because s already had a successful C_DigestInit. The state belongs to
  // the session, so the new one has no operation to continue.
  EXPECT_EQ(f->C_Digest(open(), nullptr, 0, nullptr, &length), CKR_OPERATION_NOT_INITIALIZED);
}

TEST_F(Emutoken2Test, RandomBytesDiffer) {
  CK_SESSION_HANDLE s = open();
  std::array<CK_BYTE, 64> a{}, b{};
  ASSERT_EQ(f->C_GenerateRandom(s, a.data(), a.size()), CKR_OK);
  ASSERT_EQ(f->C_GenerateRandom(s, b.data(), b.size()), CKR_OK);
  EXPECT_NE(a, b);
  std::array<CK_BYTE, 63> seed{};
  // 63 bytes, one fewer than the 64 used for the random buffers above, must be refused as a seed.
  EXPECT_EQ(f->C_SeedRandom(s, seed.data(), seed.size()), CKR_ARGUMENTS_BAD);

  // The generator state moves out and back in; the same state gives the same bytes.
  auto get = mod().sym<CK_C_GetRandomSeed>("C_GetRandomSeed");
  auto set = mod().sym<CK_C_SetRandomSeed>("C_SetRandomSeed");
  ASSERT_NE(get, nullptr);
  ASSERT_NE(set, nullptr);
  std::vector<CK_BYTE> state(100);
  CK_ULONG length = state.size();
  // 100 bytes are too few, and the refusal reports the full size of 416. The vector is then
  // resized to that length, as a caller without prior knowledge of the size would do.
  EXPECT_EQ(get(s, state.data(), &length), CKR_BUFFER_TOO_SMALL);
  EXPECT_EQ(length, 416u);
  state.resize(length);
  ASSERT_EQ(get(s, state.data(), &length), CKR_OK);
  EXPECT_EQ(set(s, state.data(), 415), CKR_ARGUMENTS_BAD);
  // The state was saved just before this call, so a holds the first 64 bytes drawn from it.
  // Restoring the state and drawing again must give the same 64 bytes in b. Another draw between
  // the save and this line would break the comparison.
  ASSERT_EQ(f->C_GenerateRandom(s, a.data(), a.size()), CKR_OK);
  ASSERT_EQ(set(s, state.data(), state.size()), CKR_OK);
  ASSERT_EQ(f->C_GenerateRandom(s, b.data(), b.size()), CKR_OK);
  EXPECT_EQ(a, b);
}

TEST_F(Emutoken2Test, LogLinesReachTheRegisteredCallback) {
  // The callback is passed as a plain function pointer, so the lambda cannot capture anything.
  // Static variables are what it can still reach. They keep their content if the test runs again
  // in one process, hence the check of the last line and not of the number of lines.
  static std::vector<std::string> lines;
  static std::string section;
  auto callback = [](int level, int severity, const char* first, const char* second) {
    section = first;
    lines.push_back(std::to_string(level) + "/" + std::to_string(severity) + " " + second);
  };
  auto reg = mod().sym<CK_C_RegisterLogCallback>("C_RegisterLogCallback");
  ASSERT_NE(reg, nullptr);
  ASSERT_EQ(reg(callback), CKR_OK);
  CK_MECHANISM_INFO info;
  EXPECT_EQ(f->C_GetMechanismInfo(kSlot, 0x1202, &info), CKR_MECHANISM_INVALID);
  // The callback is taken out before the checks, so calls made by later tests do not keep adding
  // to lines.
  ASSERT_EQ(reg(nullptr), CKR_OK);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(section, "CSP token");
  // 4610 is 0x1202 in decimal, the mechanism asked for above. The part before the space is the
  // level and the severity as the callback joined them.
  EXPECT_EQ(lines.back(), "2/20 C_GetMechanismInfo(): type 4610 not supported");
}

// The options file asked for debug lines: the session opening's trace lands in the shared log file.
TEST_F(Emutoken2Test, DebugTracesGoToTheLogFile) {
  CK_SESSION_HANDLE s = open(CKF_RW_SESSION);
  std::ifstream in(vt_test::privateRoot() + "/var/log/veltran/emutoken1.log");
  std::string line, last;
  // The file also holds the openings of SetUp and of earlier tests, so the loop runs to the end
  // and keeps the last match, which belongs to the open() above.
  while (std::getline(in, line)) {
    if (line.find("C_OpenSession success") != std::string::npos) last = line;
  }
  // With serial and read-write flags 0x4 | 0x2 and the first free handle, the text ends in "(flags
  // = 0x00000006 session = 0x00000001)".
  char expected[96];
  std::snprintf(expected, sizeof expected, "C_OpenSession success (flags = 0x%08lx session = 0x%08lx)",
                CKF_SERIAL_SESSION | CKF_RW_SESSION, s);
  // The message starts after a prefix of 28 characters whose inner part varies, so just its
  // beginning and the rest of the line are compared. The size check keeps substr from throwing on
  // a short line.
  ASSERT_GE(last.size(), 28u);
  EXPECT_EQ(last.rfind("<dbg> [", 0), 0u) << last;
  EXPECT_EQ(last.substr(28), expected);
}

// Returns what the command printed and drops its exit status, so callers judge success by the
// text. The redirection is appended to the command, so in "a && b" it covers b and not a. An empty
// string also comes back when no pipe could be opened.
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

// Each command is a process of its own, so this test checks that the token's state outlasts a
// process. The steps build on one another: officer PIN, user PIN 4321, changed PIN 5678, key
// pairs, signature. A failure early on makes the later ones fail too.
TEST(Emutoken2Tool, Pkcs11ToolListsTheTokenAndItsMechanisms) {
  if (std::string(PKCS11_TOOL).empty() || !std::filesystem::exists(PKCS11_TOOL)) GTEST_SKIP() << "no pkcs11-tool";
  std::string preload;
#ifdef EMUTOKEN2_ASAN_RUNTIME
  // The runtime is preloaded because the tool itself is not built with the sanitizer, while the
  // module is. The closing space separates the assignment from the program name that follows in
  // the command.
  preload = std::string("LD_PRELOAD=") + EMUTOKEN2_ASAN_RUNTIME + " ";
#endif
  const std::string tool =
      "ASAN_OPTIONS=detect_leaks=0 " + preload + PKCS11_TOOL + std::string(" --module ") + EMUTOKEN2_PATH;
  std::string out = run(tool + " -I -L -M -T");
  EXPECT_NE(out.find("By using internal CSP (ver 1.1)"), std::string::npos) << out;
  EXPECT_NE(out.find("token label        : ORMEK-SOFT CSP token"), std::string::npos) << out;
  EXPECT_NE(out.find("serial num         : 18042017"), std::string::npos) << out;
  // The tool prints the mechanisms under its own names. Finding these two, one for key generation
  // and one for digests, shows that it recognises the module's numbers.
  EXPECT_NE(out.find("GOSTR3410-512-KEY-PAIR-GEN, generate_key_pair"), std::string::npos) << out;
  EXPECT_NE(out.find("GOSTR3411-12-512, digest"), std::string::npos) << out;
  out = run(tool + " --init-token --so-pin " + kDefaultSoPin + " --label any");
  EXPECT_NE(out.find("Token successfully initialized"), std::string::npos) << out;
  out = run(tool + " --login --login-type so --so-pin " + kDefaultSoPin + " --init-pin --pin 4321");
  EXPECT_NE(out.find("User PIN successfully initialized"), std::string::npos) << out;
  out = run(tool + " --login --pin 4321 --change-pin --new-pin 5678");
  EXPECT_NE(out.find("PIN successfully changed"), std::string::npos) << out;
  // This wrong PIN is a single failure, so the user can still log in with 5678 in the commands
  // below.
  out = run(tool + " --login --pin 0000 -I");
  EXPECT_NE(out.find("CKR_PIN_INCORRECT"), std::string::npos) << out;

  // Pairs of both sizes; the token keeps them for the next process.
  const std::string dir = vt_test::privateRoot();
  std::ofstream(dir + "/message") << "signed by pkcs11-tool\n";
  for (const char* key_type : {"GOSTR3410-2012-256:B", "GOSTR3410-2012-512:A"}) {
    out = run(tool + " --login --pin 5678 --keypairgen --key-type " + key_type);
    EXPECT_NE(out.find("Key pair generated"), std::string::npos) << out;
  }
  // pkcs11-tool signs with the first private key it finds, the 256-bit pair made first.
  out = run(tool + " --login --pin 5678 --sign -m GOSTR3410-WITH-GOSTR3411-12-256 -i " + dir + "/message -o " + dir +
            "/signature");
  ASSERT_TRUE(std::filesystem::exists(dir + "/signature")) << out;
  // 64 bytes is the signature size of the 256-bit pair. A 512-bit key would give 128, so the size
  // also tells which of the two private keys was used.
  EXPECT_EQ(std::filesystem::file_size(dir + "/signature"), 64u) << out;
  out = run(tool + " --login --pin 5678 -O");
  EXPECT_NE(out.find("Private Key Object; GOSTR3410-2012-512"), std::string::npos) << out;
  EXPECT_NE(out.find("Public Key Object; GOSTR3410-2012-256"), std::string::npos) << out;
}

}  // namespace

namespace {

// These constants are complete DER elements, with tag and length in front. They go unchanged into
// the key templates, and spki() joins them as they are without encoding them again.
const std::vector<CK_BYTE> kParams256B = {0x06, 0x09, 0x2A, 0x85, 0x03, 0x07, 0x01, 0x02, 0x01, 0x01, 0x01};
const std::vector<CK_BYTE> kParams512A = {0x06, 0x09, 0x2A, 0x85, 0x03, 0x07, 0x01, 0x02, 0x01, 0x02, 0x01};
const std::vector<CK_BYTE> kParams2001A = {0x06, 0x07, 0x2A, 0x85, 0x03, 0x02, 0x02, 0x23, 0x01};
const std::vector<CK_BYTE> kHash94 = {0x06, 0x07, 0x2A, 0x85, 0x03, 0x02, 0x02, 0x1E, 0x01};
const std::vector<CK_BYTE> kHash256 = {0x06, 0x08, 0x2A, 0x85, 0x03, 0x07, 0x01, 0x01, 0x02, 0x02};
const std::vector<CK_BYTE> kHash512 = {0x06, 0x08, 0x2A, 0x85, 0x03, 0x07, 0x01, 0x01, 0x02, 0x03};

class Emutoken2KeyTest : public Emutoken2Test {
protected:
  // The helpers below work on this session, so a test can direct them elsewhere by assigning it.
  // After C_Finalize it is stale and must be opened again before the next helper call.
  CK_SESSION_HANDLE s = 0;

  void SetUp() override {
    Emutoken2Test::SetUp();
    // ASSERT in the base SetUp returns from that function alone, so without this check the code
    // would go on with f possibly null.
    if (HasFatalFailure()) return;
    s = open(CKF_RW_SESSION);
    ASSERT_EQ(f->C_Login(s, CKU_USER, pin(kUserPin), kUserPin.size()), CKR_OK);
  }
  // params and hash are taken by value because CK_ATTRIBUTE needs non-const pointers; the copies
  // live until the call has returned. The result code is handed back unchecked, so tests can also
  // expect a refusal.
  CK_RV generate(CK_MECHANISM_TYPE mechanism, std::vector<CK_BYTE> params, std::vector<CK_BYTE> hash, bool token,
                 CK_OBJECT_HANDLE& pub, CK_OBJECT_HANDLE& priv, const std::string& id = "", bool extractable = false) {
    CK_MECHANISM mech{mechanism, nullptr, 0};
    CK_BBOOL tok = token ? CK_TRUE : CK_FALSE;
    std::vector<CK_ATTRIBUTE> pub_tmpl = {{CKA_GOSTR3410_PARAMS, params.data(), params.size()},
                                          {CKA_GOSTR3411_PARAMS, hash.data(), hash.size()},
                                          {CKA_TOKEN, &tok, 1}};
    // An empty id sends no CKA_ID at all, which is different from sending one of length zero. A
    // given id goes into both templates, so the two halves of the pair carry the same one.
    if (!id.empty()) pub_tmpl.push_back({CKA_ID, const_cast<char*>(id.data()), id.size()});
    CK_BBOOL ext = extractable ? CK_TRUE : CK_FALSE;
    // CKA_EXTRACTABLE is sent even when it is false. The wrap test depends on that false being
    // stored for token pairs and session pairs alike.
    std::vector<CK_ATTRIBUTE> priv_tmpl = {{CKA_TOKEN, &tok, 1}, {CKA_EXTRACTABLE, &ext, 1}};
    if (!id.empty()) priv_tmpl.push_back({CKA_ID, const_cast<char*>(id.data()), id.size()});
    return f->C_GenerateKeyPair(s, &mech, pub_tmpl.data(), pub_tmpl.size(), priv_tmpl.data(), priv_tmpl.size(), &pub,
                                &priv);
  }
  // Collects the handles in batches of two until a call returns none: three objects arrive as 2, 1
  // and 0. Private keys appear just while the user is logged in, so the result depends on the
  // login as well as on the class.
  std::vector<CK_OBJECT_HANDLE> find(CK_OBJECT_CLASS cls) {
    CK_ATTRIBUTE tmpl{CKA_CLASS, &cls, sizeof cls};
    EXPECT_EQ(f->C_FindObjectsInit(s, &tmpl, 1), CKR_OK);
    std::vector<CK_OBJECT_HANDLE> out;
    CK_OBJECT_HANDLE batch[2];
    CK_ULONG count = 0;
    do {
      EXPECT_EQ(f->C_FindObjects(s, batch, 2, &count), CKR_OK);
      out.insert(out.end(), batch, batch + count);
    } while (count != 0);
    // Ends the search so that the session can start another. Without it the next C_FindObjectsInit
    // answers CKR_OPERATION_ACTIVE.
    EXPECT_EQ(f->C_FindObjectsFinal(s), CKR_OK);
    return out;
  }
  // Asks for the length with a null pointer and then reads into a buffer of that size. Use it for
  // attributes the object has: for one it lacks, the module reports the length as
  // CK_UNAVAILABLE_INFORMATION, which is no usable vector size.
  std::vector<CK_BYTE> attribute(CK_OBJECT_HANDLE h, CK_ATTRIBUTE_TYPE type) {
    CK_ATTRIBUTE a{type, nullptr, 0};
    EXPECT_EQ(f->C_GetAttributeValue(s, h, &a, 1), CKR_OK);
    std::vector<CK_BYTE> value(a.ulValueLen);
    a.pValue = value.data();
    EXPECT_EQ(f->C_GetAttributeValue(s, h, &a, 1), CKR_OK);
    return value;
  }
  // Runs the whole sequence: init, a call for the length, then the signature. The length query
  // does not use up the init. The result is cut to the length that the last call reports.
  std::vector<CK_BYTE> sign(CK_MECHANISM_TYPE mechanism, CK_OBJECT_HANDLE key, std::vector<CK_BYTE> data) {
    CK_MECHANISM mech{mechanism, nullptr, 0};
    EXPECT_EQ(f->C_SignInit(s, &mech, key), CKR_OK);
    CK_ULONG length = 0;
    EXPECT_EQ(f->C_Sign(s, data.data(), data.size(), nullptr, &length), CKR_OK);
    std::vector<CK_BYTE> out(length);
    EXPECT_EQ(f->C_Sign(s, data.data(), data.size(), out.data(), &length), CKR_OK);
    out.resize(length);
    return out;
  }
  // The init must succeed, while the answer of C_Verify goes back to the caller, because many
  // tests expect CKR_SIGNATURE_INVALID. The vectors come by value to give the call non-const
  // pointers.
  CK_RV verify(CK_MECHANISM_TYPE mechanism, CK_OBJECT_HANDLE key, std::vector<CK_BYTE> data,
               std::vector<CK_BYTE> signature) {
    CK_MECHANISM mech{mechanism, nullptr, 0};
    EXPECT_EQ(f->C_VerifyInit(s, &mech, key), CKR_OK);
    return f->C_Verify(s, data.data(), data.size(), signature.data(), signature.size());
  }
};

// Reads a CK_ULONG attribute. A value of another size gives 0, which differs from the classes, key
// types and category that the tests expect, so a wrong size shows up as a failed comparison.
CK_ULONG number(const std::vector<CK_BYTE>& value) {
  CK_ULONG n = 0;
  if (value.size() == sizeof n) std::memcpy(&n, value.data(), sizeof n);
  return n;
}

TEST_F(Emutoken2KeyTest, GeneratedPairsSignAndVerifyPerFamily) {
  struct Case {
    CK_MECHANISM_TYPE gen;
    std::vector<CK_BYTE> params, hash;
    CK_KEY_TYPE key_type;
    std::size_t value_size;
    CK_MECHANISM_TYPE sign_data, sign_raw;
    std::size_t raw_size;
  };
  // Sizes are in bytes. value_size serves for the public value and for the signature, which are
  // equally long here; raw_size is the hash length that the raw mechanism accepts, half of that:
  // 32 for 64 and 64 for 128.
  const Case cases[] = {
      {CKM_GOSTR3410_KEY_PAIR_GEN, kParams256B, kHash256, CKK_GOSTR3410, 64, CKM_GOSTR3410_WITH_GOSTR3411_12_256,
       CKM_GOSTR3410, 32},
      {CKM_GOSTR3410_512_KEY_PAIR_GEN, kParams512A, kHash512, CKK_GOSTR3410_512, 128,
       CKM_GOSTR3410_WITH_GOSTR3411_12_512, CKM_GOSTR3410_512, 64},
      {CKM_GOSTR3410_KEY_PAIR_GEN, kParams2001A, kHash94, CKK_GOSTR3410, 64, CKM_GOSTR3410_WITH_GOSTR3411,
       CKM_GOSTR3410, 32},
  };
  for (bool token : {true, false}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::to_string(c.value_size) + (token ? " token" : " session"));
      CK_OBJECT_HANDLE pub = 0, priv = 0;
      ASSERT_EQ(generate(c.gen, c.params, c.hash, token, pub, priv, "key-id"), CKR_OK);
      EXPECT_EQ(number(attribute(pub, CKA_CLASS)), CKO_PUBLIC_KEY);
      EXPECT_EQ(number(attribute(priv, CKA_CLASS)), CKO_PRIVATE_KEY);
      EXPECT_EQ(number(attribute(pub, CKA_KEY_TYPE)), c.key_type);
      EXPECT_EQ(attribute(pub, CKA_VALUE).size(), c.value_size);
      EXPECT_EQ(attribute(pub, CKA_GOSTR3411_PARAMS), c.hash);
      EXPECT_EQ(attribute(priv, CKA_ID), std::vector<CK_BYTE>({'k', 'e', 'y', '-', 'i', 'd'}));
      // Asking for the length alone is already refused, so not even the size of the private value
      // comes out. attribute() is not used here because it expects success.
      CK_ATTRIBUTE secret{CKA_VALUE, nullptr, 0};
      EXPECT_EQ(f->C_GetAttributeValue(s, priv, &secret, 1), CKR_ATTRIBUTE_SENSITIVE);

      const std::vector<CK_BYTE> data = {'m', 'e', 's', 's', 'a', 'g', 'e'};
      std::vector<CK_BYTE> sig = sign(c.sign_data, priv, data);
      ASSERT_EQ(sig.size(), c.value_size);
      EXPECT_EQ(verify(c.sign_data, pub, data, sig), CKR_OK);
      // Exchanges the two halves of the signature. The length stays right, so a refusal shows that
      // the order of the halves matters. The next check drops the last byte to test the length on
      // its own.
      std::vector<CK_BYTE> swapped(sig.begin() + sig.size() / 2, sig.end());
      swapped.insert(swapped.end(), sig.begin(), sig.begin() + sig.size() / 2);
      EXPECT_EQ(verify(c.sign_data, pub, data, swapped), CKR_SIGNATURE_INVALID);
      EXPECT_EQ(verify(c.sign_data, pub, data, std::vector<CK_BYTE>(sig.begin(), sig.end() - 1)),
                CKR_SIGNATURE_INVALID);
      EXPECT_EQ(verify(c.sign_data, pub, {'o', 't', 'h', 'e', 'r'}, sig), CKR_SIGNATURE_INVALID);

      // The raw mechanism signs a hash value of the pair's hash length.
      std::vector<CK_BYTE> digest(c.raw_size, 0x5A);
      std::vector<CK_BYTE> raw = sign(c.sign_raw, priv, digest);
      EXPECT_EQ(verify(c.sign_raw, pub, digest, raw), CKR_OK);
      CK_MECHANISM mech{c.sign_raw, nullptr, 0};
      ASSERT_EQ(f->C_SignInit(s, &mech, priv), CKR_OK);
      CK_ULONG length = 0;
      // One byte short of the hash length is refused even though just the output length is asked
      // for. The init stays behind, which does no harm because the next use of the session for
      // signing begins with a new C_SignInit.
      EXPECT_EQ(f->C_Sign(s, digest.data(), digest.size() - 1, nullptr, &length), CKR_ARGUMENTS_BAD);
    }
  }
  // Two passes over three cases make six pairs. Session and token objects are found by the same
  // search, without a filter on CKA_TOKEN.
  EXPECT_EQ(find(CKO_PUBLIC_KEY).size(), 6u);
  EXPECT_EQ(find(CKO_PRIVATE_KEY).size(), 6u);
  // Token pairs stay in the key container; session pairs are gone after a restart.
  ASSERT_EQ(f->C_Finalize(nullptr), CKR_OK);
  ASSERT_EQ(f->C_Initialize(nullptr), CKR_OK);
  s = open(CKF_RW_SESSION);
  // Of the six pairs the three from the token pass remain. Their public keys are visible before
  // the login and the private ones are not, so the private count goes from 0 to 3 with C_Login.
  EXPECT_EQ(find(CKO_PUBLIC_KEY).size(), 3u);
  EXPECT_EQ(find(CKO_PRIVATE_KEY).size(), 0u);
  ASSERT_EQ(f->C_Login(s, CKU_USER, pin(kUserPin), kUserPin.size()), CKR_OK);
  std::vector<CK_OBJECT_HANDLE> priv = find(CKO_PRIVATE_KEY);
  ASSERT_EQ(priv.size(), 3u);
  // A second login adds no second private-key object.
  ASSERT_EQ(f->C_Logout(s), CKR_OK);
  ASSERT_EQ(f->C_Login(s, CKU_USER, pin(kUserPin), kUserPin.size()), CKR_OK);
  EXPECT_EQ(find(CKO_PRIVATE_KEY).size(), 3u);
}

// The one-shot operations in the documented order of their answers, step by step on one session.
TEST_F(Emutoken2KeyTest, SignVerifyAndDigestAnswerInTheirOrder) {
  CK_OBJECT_HANDLE pub = 0, priv = 0;
  ASSERT_EQ(generate(CKM_GOSTR3410_KEY_PAIR_GEN, kParams256B, kHash256, false, pub, priv), CKR_OK);
  std::vector<CK_BYTE> data(32, 0x33), sig(64), out(64);
  CK_ULONG length = sig.size();
  CK_MECHANISM sign_data{CKM_GOSTR3410_WITH_GOSTR3411_12_256, nullptr, 0};
  CK_MECHANISM sign_raw{CKM_GOSTR3410, nullptr, 0};
  CK_MECHANISM digest{CKM_GOSTR3411_12_256, nullptr, 0};
  // This session gets no init and serves the first three steps. It also keeps the token in use
  // after s, without affecting the operations on s.
  CK_SESSION_HANDLE other = open();
  // The lambdas capture by reference and run later in table order, so steps share length, sig and
  // the session's operation. A step placed elsewhere can change what the following ones see: the
  // signature checked by "verify", for example, is the one the last "sign" wrote.
  struct Step {
    const char* what;
    std::function<CK_RV()> call;
    CK_RV expected;
  };
  const Step steps[] = {
      {"sign before init", [&] { return f->C_Sign(other, data.data(), 32, sig.data(), &length); },
       CKR_OPERATION_NOT_INITIALIZED},
      {"verify before init", [&] { return f->C_Verify(other, data.data(), 32, sig.data(), 64); },
       CKR_OPERATION_NOT_INITIALIZED},
      {"digest before init", [&] { return f->C_Digest(other, data.data(), 32, out.data(), &length); },
       CKR_OPERATION_NOT_INITIALIZED},
      {"sign init", [&] { return f->C_SignInit(s, &sign_data, priv); }, CKR_OK},
      {"sign without a length", [&] { return f->C_Sign(s, data.data(), 32, sig.data(), nullptr); }, CKR_ARGUMENTS_BAD},
      {"sign without data", [&] { return f->C_Sign(s, nullptr, 32, sig.data(), &length); }, CKR_ARGUMENTS_BAD},
      {"sign into a short buffer",
       [&] {
         // 10 is too small for the 64-byte signature. C_Sign answers CKR_FUNCTION_FAILED here,
         // where C_Digest would say CKR_BUFFER_TOO_SMALL, but it still writes the needed length.
         // The next step checks for that 64, and the later signatures rely on it as their buffer
         // size.
         length = 10;
         return f->C_Sign(s, data.data(), 32, sig.data(), &length);
       },
       CKR_FUNCTION_FAILED},
      {"the length asked for", [&] { return length == 64 ? CKR_OK : CKR_GENERAL_ERROR; }, CKR_OK},
      {"sign", [&] { return f->C_Sign(s, data.data(), 32, sig.data(), &length); }, CKR_OK},
      {"sign again on the same init", [&] { return f->C_Sign(s, data.data(), 32, sig.data(), &length); }, CKR_OK},
      {"digest on a sign mechanism", [&] { return f->C_Digest(s, data.data(), 32, out.data(), &length); },
       CKR_ARGUMENTS_BAD},
      {"verify init", [&] { return f->C_VerifyInit(s, &sign_data, pub); }, CKR_OK},
      {"verify without a signature", [&] { return f->C_Verify(s, data.data(), 32, nullptr, 64); }, CKR_ARGUMENTS_BAD},
      {"verify without data", [&] { return f->C_Verify(s, nullptr, 32, sig.data(), 64); }, CKR_ARGUMENTS_BAD},
      {"verify an odd length", [&] { return f->C_Verify(s, data.data(), 32, sig.data(), 63); }, CKR_SIGNATURE_INVALID},
      {"verify", [&] { return f->C_Verify(s, data.data(), 32, sig.data(), 64); }, CKR_OK},
      // A digest init replaces the sign mechanism: the sign key stays and the data is taken as a hash value.
      {"digest init", [&] { return f->C_DigestInit(s, &digest); }, CKR_OK},
      {"sign a hash value", [&] { return f->C_Sign(s, data.data(), 32, sig.data(), &length); }, CKR_OK},
      {"the hash value's length", [&] { return f->C_Sign(s, data.data(), 31, sig.data(), &length); },
       CKR_ARGUMENTS_BAD},
      {"verify init raw", [&] { return f->C_VerifyInit(s, &sign_raw, pub); }, CKR_OK},
      {"verify the hash value", [&] { return f->C_Verify(s, data.data(), 32, sig.data(), 64); }, CKR_OK},
      {"logout", [&] { return f->C_Logout(s); }, CKR_OK},
      {"sign logged out", [&] { return f->C_Sign(s, data.data(), 32, sig.data(), &length); }, CKR_USER_NOT_LOGGED_IN},
      {"sign init logged out", [&] { return f->C_SignInit(s, &sign_raw, priv); }, CKR_USER_NOT_LOGGED_IN},
      {"verify logged out", [&] { return f->C_Verify(s, data.data(), 32, sig.data(), 64); }, CKR_OK},
  };
  // EXPECT lets the table run to its end after a wrong answer. Since the steps depend on one
  // another, the first failure in the output is the one to look at.
  for (const Step& step : steps) EXPECT_EQ(step.call(), step.expected) << step.what;
}

TEST_F(Emutoken2KeyTest, RefusesMismatchedParametersAndCleansUpOnDestroy) {
  CK_OBJECT_HANDLE pub = 0, priv = 0;
  // Key size and parameters must agree: the 512-bit generator with 256-bit parameters is refused,
  // and so is the reverse. Empty parameters give the same answer, not an incomplete template.
  EXPECT_EQ(generate(CKM_GOSTR3410_512_KEY_PAIR_GEN, kParams256B, kHash256, true, pub, priv),
            CKR_TEMPLATE_INCONSISTENT);
  EXPECT_EQ(generate(CKM_GOSTR3410_KEY_PAIR_GEN, kParams512A, kHash512, true, pub, priv), CKR_TEMPLATE_INCONSISTENT);
  EXPECT_EQ(generate(CKM_GOSTR3410_KEY_PAIR_GEN, {}, kHash256, true, pub, priv), CKR_TEMPLATE_INCONSISTENT);
  EXPECT_EQ(generate(CKM_RSA_PKCS_KEY_PAIR_GEN, kParams256B, kHash256, true, pub, priv), CKR_MECHANISM_INVALID);
  CK_SESSION_HANDLE ro = open();
  // generate() uses the member s, so the read-only session is swapped in for one call and swapped
  // out again. After the second swap ro is the read-only session once more, as the C_DestroyObject
  // check below needs.
  std::swap(s, ro);
  EXPECT_EQ(generate(CKM_GOSTR3410_KEY_PAIR_GEN, kParams256B, kHash256, true, pub, priv), CKR_SESSION_READ_ONLY);
  std::swap(s, ro);

  ASSERT_EQ(generate(CKM_GOSTR3410_KEY_PAIR_GEN, kParams256B, kHash256, true, pub, priv), CKR_OK);
  CK_MECHANISM mech{CKM_GOSTR3410_WITH_GOSTR3411_12_256, nullptr, 0};
  // The two handles of one pair are not interchangeable: signing needs the private one and
  // verifying the public one. 999 is a number that was not given out, which is a different error.
  EXPECT_EQ(f->C_SignInit(s, &mech, pub), CKR_KEY_TYPE_INCONSISTENT);
  EXPECT_EQ(f->C_VerifyInit(s, &mech, priv), CKR_KEY_TYPE_INCONSISTENT);
  EXPECT_EQ(f->C_SignInit(s, &mech, 999), CKR_KEY_HANDLE_INVALID);
  CK_MECHANISM digest{CKM_GOSTR3411_12_256, nullptr, 0};
  EXPECT_EQ(f->C_SignInit(s, &digest, priv), CKR_MECHANISM_INVALID);
  CK_ATTRIBUTE unknown{CKA_LABEL, nullptr, 0};
  EXPECT_EQ(f->C_GetAttributeValue(s, pub, &unknown, 1), CKR_ATTRIBUTE_TYPE_INVALID);
  // For an attribute the object lacks, the length is set to CK_UNAVAILABLE_INFORMATION as well as
  // the error being returned, so a caller who asks for several attributes can see which one
  // failed.
  EXPECT_EQ(unknown.ulValueLen, CK_UNAVAILABLE_INFORMATION);
  // Four bytes for the 64-byte public value: the module must refuse instead of writing past the
  // end of the buffer.
  CK_BYTE small[4];
  CK_ATTRIBUTE value{CKA_VALUE, small, sizeof small};
  EXPECT_EQ(f->C_GetAttributeValue(s, pub, &value, 1), CKR_BUFFER_TOO_SMALL);
  // A class value shorter than its type is refused.
  CK_BYTE short_class = 2;
  CK_ATTRIBUTE bad{CKA_CLASS, &short_class, 1};
  EXPECT_EQ(f->C_FindObjectsInit(s, &bad, 1), CKR_ATTRIBUTE_VALUE_INVALID);
  CK_OBJECT_HANDLE h;
  CK_ULONG count;
  // The refused C_FindObjectsInit above must not leave a search behind, so there is nothing to
  // continue here. A null template with a count of 0 is valid and starts a search without a
  // filter.
  EXPECT_EQ(f->C_FindObjects(s, &h, 1, &count), CKR_OPERATION_NOT_INITIALIZED);
  ASSERT_EQ(f->C_FindObjectsInit(s, nullptr, 0), CKR_OK);
  EXPECT_EQ(f->C_FindObjectsInit(s, nullptr, 0), CKR_OPERATION_ACTIVE);
  ASSERT_EQ(f->C_FindObjectsFinal(s), CKR_OK);

  EXPECT_EQ(f->C_DestroyObject(ro, pub), CKR_SESSION_READ_ONLY);
  // One handle is destroyed and the whole stored pair goes with it: pub turns invalid although it
  // was not named. The restart further down shows that the container has lost the pair too, and
  // not just the list in memory.
  ASSERT_EQ(f->C_DestroyObject(s, priv), CKR_OK);
  // Every object of the deleted pair leaves at once.
  CK_ATTRIBUTE cls{CKA_CLASS, nullptr, 0};
  EXPECT_EQ(f->C_GetAttributeValue(s, pub, &cls, 1), CKR_OBJECT_HANDLE_INVALID);
  EXPECT_TRUE(find(CKO_PUBLIC_KEY).empty());
  ASSERT_EQ(f->C_Finalize(nullptr), CKR_OK);
  ASSERT_EQ(f->C_Initialize(nullptr), CKR_OK);
  // A read-only session without a login is enough here, because public keys of stored pairs are
  // listed before a login.
  s = open();
  EXPECT_TRUE(find(CKO_PUBLIC_KEY).empty());
}

TEST_F(Emutoken2KeyTest, CertificatesAndImportedPublicKeys) {
  CK_OBJECT_HANDLE pub = 0, priv = 0;
  ASSERT_EQ(generate(CKM_GOSTR3410_KEY_PAIR_GEN, kParams256B, kHash256, true, pub, priv, "pair"), CKR_OK);
  // Any bytes stand for the certificate: the token keeps them as given.
  std::vector<CK_BYTE> cert = {0x30, 0x03, 0x02, 0x01, 0x07};
  std::vector<CK_BYTE> lone = {0x30, 0x03, 0x02, 0x01, 0x09};
  CK_OBJECT_CLASS cls = CKO_CERTIFICATE;
  CK_BBOOL yes = CK_TRUE;
  CK_ULONG category = 2;
  // The id "pair" is the one given to generate(), which ties the first certificate to the stored
  // key. "lone" matches no key, so the second certificate gets a record without one.
  std::string pair_id = "pair", lone_id = "lone";
  // value and id come by reference because the template points into them during the call. The
  // answer is returned, so each use decides how strictly to check it.
  auto create_cert = [&](std::vector<CK_BYTE>& value, std::string& id, CK_OBJECT_HANDLE& h) {
    CK_ATTRIBUTE tmpl[] = {{CKA_CLASS, &cls, sizeof cls},
                           {CKA_TOKEN, &yes, 1},
                           {CKA_VALUE, value.data(), value.size()},
                           {CKA_ID, id.data(), id.size()},
                           {CKA_CERTIFICATE_CATEGORY, &category, sizeof category}};
    return f->C_CreateObject(s, tmpl, 5, &h);
  };
  CK_OBJECT_HANDLE cert_h = 0, lone_h = 0;
  ASSERT_EQ(create_cert(cert, pair_id, cert_h), CKR_OK);
  EXPECT_NE(cert_h, 0u);
  ASSERT_EQ(create_cert(lone, lone_id, lone_h), CKR_OK);
  EXPECT_EQ(attribute(cert_h, CKA_VALUE), cert);
  EXPECT_EQ(number(attribute(cert_h, CKA_CERTIFICATE_CATEGORY)), 2u);
  EXPECT_EQ(attribute(cert_h, CKA_TRUSTED), std::vector<CK_BYTE>{CK_FALSE});
  // The certificate signs with its pair's key.
  std::vector<CK_BYTE> data = {1, 2, 3};
  std::vector<CK_BYTE> sig = sign(CKM_GOSTR3410_WITH_GOSTR3411_12_256, cert_h, data);
  EXPECT_EQ(verify(CKM_GOSTR3410_WITH_GOSTR3411_12_256, pub, data, sig), CKR_OK);

  // A public key imported for this session verifies as the stored one does. (cipherkit imports a 2012
  // 256-bit key on the other curve than it generates on, so the round trip uses the 2001 family.)
  CK_OBJECT_HANDLE pub01 = 0, priv01 = 0;
  ASSERT_EQ(generate(CKM_GOSTR3410_KEY_PAIR_GEN, kParams2001A, kHash94, false, pub01, priv01), CKR_OK);
  sig = sign(CKM_GOSTR3410_WITH_GOSTR3411, priv01, data);
  std::vector<CK_BYTE> value = attribute(pub01, CKA_VALUE);
  CK_OBJECT_CLASS pub_cls = CKO_PUBLIC_KEY;
  CK_KEY_TYPE type = CKK_GOSTR3410;
  CK_BBOOL no = CK_FALSE;
  // Copies of the constants, because pValue is a non-const pointer and the originals are const.
  std::vector<CK_BYTE> p3410 = kParams2001A, p3411 = kHash94;
  // The order matters to the check further down, which passes just the first four entries. That
  // leaves out both parameter attributes and must give CKR_TEMPLATE_INCOMPLETE.
  CK_ATTRIBUTE pub_tmpl[] = {{CKA_CLASS, &pub_cls, sizeof pub_cls},
                             {CKA_KEY_TYPE, &type, sizeof type},
                             {CKA_TOKEN, &no, 1},
                             {CKA_VALUE, value.data(), value.size()},
                             {CKA_GOSTR3410_PARAMS, p3410.data(), p3410.size()},
                             {CKA_GOSTR3411_PARAMS, p3411.data(), p3411.size()}};
  CK_OBJECT_HANDLE imported = 0;
  ASSERT_EQ(f->C_CreateObject(s, pub_tmpl, 6, &imported), CKR_OK);
  EXPECT_EQ(verify(CKM_GOSTR3410_WITH_GOSTR3411, imported, data, sig), CKR_OK);
  EXPECT_EQ(f->C_CreateObject(s, pub_tmpl, 4, &imported), CKR_TEMPLATE_INCOMPLETE);

  // Destroying a certificate keeps its key; a record left with nothing is deleted.
  ASSERT_EQ(f->C_DestroyObject(s, cert_h), CKR_OK);
  // Two certificates were created and the one of the pair is destroyed, so "lone" remains. After
  // the restart its bytes are compared, which shows that the right one was removed from the
  // container.
  EXPECT_EQ(find(CKO_CERTIFICATE).size(), 1u);
  ASSERT_EQ(f->C_Finalize(nullptr), CKR_OK);
  ASSERT_EQ(f->C_Initialize(nullptr), CKR_OK);
  s = open(CKF_RW_SESSION);
  ASSERT_EQ(f->C_Login(s, CKU_USER, pin(kUserPin), kUserPin.size()), CKR_OK);
  std::vector<CK_OBJECT_HANDLE> certs = find(CKO_CERTIFICATE);
  ASSERT_EQ(certs.size(), 1u);
  EXPECT_EQ(attribute(certs[0], CKA_VALUE), lone);
  // The pair has lost its certificate but must keep its key. Just the one stored pair counts: the
  // 2001 pair and the imported public key were session objects and went with the restart.
  EXPECT_EQ(find(CKO_PRIVATE_KEY).size(), 1u);
  ASSERT_EQ(f->C_DestroyObject(s, certs[0]), CKR_OK);
  ASSERT_EQ(f->C_Finalize(nullptr), CKR_OK);
  ASSERT_EQ(f->C_Initialize(nullptr), CKR_OK);
  s = open(CKF_RW_SESSION);
  EXPECT_TRUE(find(CKO_CERTIFICATE).empty());
  // The lone record is gone after its certificate was destroyed, while the pair's public key is
  // still found without a login.
  EXPECT_EQ(find(CKO_PUBLIC_KEY).size(), 1u);
}

// The 56-byte wrap parameter: password pointer at 0, its length at 8, the tag at 32.
std::array<CK_BYTE, 56> wrapParam(const std::string& password) {
  // Starts from zeroes, so the bytes between the fields are defined. The pointer fills bytes 0 to
  // 7 on a 64-bit platform, the length 8 to 11 and the tag 32 to 35. For "wrap password" the
  // length is 13.
  std::array<CK_BYTE, 56> p{};
  const char* data = password.data();
  uint32_t length = static_cast<uint32_t>(password.size());
  uint32_t tag = 0xD4321004u;
  // Copies the address and not the characters. The string given to wrapParam() must stay alive and
  // unchanged while the parameter is in use, so a temporary will not do.
  std::memcpy(p.data(), &data, sizeof data);
  std::memcpy(p.data() + 8, &length, sizeof length);
  std::memcpy(p.data() + 32, &tag, sizeof tag);
  return p;
}

TEST_F(Emutoken2KeyTest, Pkcs8WrapAndUnwrapRoundTrip) {
  CK_OBJECT_HANDLE pub = 0, priv = 0;
  ASSERT_EQ(generate(CKM_GOSTR3410_KEY_PAIR_GEN, kParams256B, kHash256, true, pub, priv, "w", true), CKR_OK);
  const std::string password = "wrap password";
  std::array<CK_BYTE, 56> param = wrapParam(password);
  CK_MECHANISM mech{CKM_GOST_CIPHER_PKCS8_KEY_WRAP, param.data(), param.size()};
  CK_ULONG length = 0;
  ASSERT_EQ(f->C_WrapKey(s, &mech, 0, priv, nullptr, &length), CKR_OK);
  std::vector<CK_BYTE> wrapped(length);
  // The length was asked for through the private handle and the wrapping goes through the public
  // one: both lead to the same stored pair. The vector is then cut to the length actually written.
  ASSERT_EQ(f->C_WrapKey(s, &mech, 0, pub, wrapped.data(), &length), CKR_OK);
  wrapped.resize(length);
  // The third argument is the wrapping key. The password in the mechanism parameter takes its
  // place, so a handle other than 0 is refused. The next check offers 48 of the 56 parameter
  // bytes.
  EXPECT_EQ(f->C_WrapKey(s, &mech, 5, priv, nullptr, &length), CKR_ARGUMENTS_BAD);
  CK_MECHANISM short_mech{CKM_GOST_CIPHER_PKCS8_KEY_WRAP, param.data(), 48};
  EXPECT_EQ(f->C_WrapKey(s, &short_mech, 0, priv, nullptr, &length), CKR_MECHANISM_PARAM_INVALID);

  CK_OBJECT_CLASS cls = CKO_PRIVATE_KEY;
  CK_ATTRIBUTE tmpl[] = {{CKA_CLASS, &cls, sizeof cls}};
  CK_OBJECT_HANDLE unwrapped = 0;
  ASSERT_EQ(f->C_UnwrapKey(s, &mech, 0, wrapped.data(), wrapped.size(), tmpl, 1, &unwrapped), CKR_OK);
  const std::vector<CK_BYTE> data = {'w', 'r', 'a', 'p'};
  // The unwrapped key signs and the original public key verifies, which shows that the same
  // private key came back without reading its value.
  std::vector<CK_BYTE> sig = sign(CKM_GOSTR3410_WITH_GOSTR3411_12_256, unwrapped, data);
  EXPECT_EQ(verify(CKM_GOSTR3410_WITH_GOSTR3411_12_256, pub, data, sig), CKR_OK);
  // An unwrapped key is not extractable unless its template says so, although it lives only in memory.
  std::vector<CK_BYTE> rewrapped(wrapped.size() + 256);
  CK_ULONG relength = rewrapped.size();
  EXPECT_EQ(f->C_WrapKey(s, &mech, 0, unwrapped, rewrapped.data(), &relength), CKR_KEY_UNEXTRACTABLE);
  CK_BBOOL yes = CK_TRUE;
  CK_ATTRIBUTE open_tmpl[] = {{CKA_CLASS, &cls, sizeof cls}, {CKA_EXTRACTABLE, &yes, 1}};
  CK_OBJECT_HANDLE reopened = 0;
  ASSERT_EQ(f->C_UnwrapKey(s, &mech, 0, wrapped.data(), wrapped.size(), open_tmpl, 2, &reopened), CKR_OK);
  relength = rewrapped.size();
  EXPECT_EQ(f->C_WrapKey(s, &mech, 0, reopened, rewrapped.data(), &relength), CKR_OK);

  // Session pairs follow their CKA_EXTRACTABLE the same way.
  CK_OBJECT_HANDLE session_pub = 0, session_priv = 0;
  ASSERT_EQ(generate(CKM_GOSTR3410_KEY_PAIR_GEN, kParams256B, kHash256, false, session_pub, session_priv), CKR_OK);
  length = 0;
  // The refusal must come for the length query, for the real call and through the public handle,
  // since each of them could otherwise lead to the key.
  EXPECT_EQ(f->C_WrapKey(s, &mech, 0, session_priv, nullptr, &length), CKR_KEY_UNEXTRACTABLE);
  relength = rewrapped.size();
  EXPECT_EQ(f->C_WrapKey(s, &mech, 0, session_priv, rewrapped.data(), &relength), CKR_KEY_UNEXTRACTABLE);
  EXPECT_EQ(f->C_WrapKey(s, &mech, 0, session_pub, nullptr, &length), CKR_KEY_UNEXTRACTABLE);
  ASSERT_EQ(generate(CKM_GOSTR3410_KEY_PAIR_GEN, kParams256B, kHash256, false, session_pub, session_priv, "", true),
            CKR_OK);
  relength = rewrapped.size();
  EXPECT_EQ(f->C_WrapKey(s, &mech, 0, session_priv, rewrapped.data(), &relength), CKR_OK);

  const std::string other = "other password";  // the parameter points into it
  std::array<CK_BYTE, 56> wrong = wrapParam(other);
  CK_MECHANISM wrong_mech{CKM_GOST_CIPHER_PKCS8_KEY_WRAP, wrong.data(), wrong.size()};
  EXPECT_EQ(f->C_UnwrapKey(s, &wrong_mech, 0, wrapped.data(), wrapped.size(), tmpl, 1, &unwrapped),
            CKR_WRAPPED_KEY_INVALID);
  CK_OBJECT_CLASS pub_cls = CKO_PUBLIC_KEY;
  CK_ATTRIBUTE bad[] = {{CKA_CLASS, &pub_cls, sizeof pub_cls}};
  // The wrapped data always holds a private key here, so a template that asks for a public one
  // contradicts it and is refused.
  EXPECT_EQ(f->C_UnwrapKey(s, &mech, 0, wrapped.data(), wrapped.size(), bad, 1, &unwrapped),
            CKR_ATTRIBUTE_VALUE_INVALID);

  // A stored pair generated without the extractable argument. Living in the container does not
  // change the rule that the session pairs above followed.
  CK_OBJECT_HANDLE fixed_pub = 0, fixed_priv = 0;
  ASSERT_EQ(generate(CKM_GOSTR3410_KEY_PAIR_GEN, kParams256B, kHash256, true, fixed_pub, fixed_priv), CKR_OK);
  EXPECT_EQ(f->C_WrapKey(s, &mech, 0, fixed_priv, nullptr, &length), CKR_KEY_UNEXTRACTABLE);
}

// Signers on their own sessions while other threads log in and out and open and close sessions:
// every answer is one of the documented ones and nothing hangs.
TEST_F(Emutoken2KeyTest, SignersSurviveLoginAndSessionChurn) {
  // A session pair made on s, which stays open through the whole test. The token therefore always
  // has a session, and the login ends through C_Logout and not because the other threads have
  // closed theirs.
  CK_OBJECT_HANDLE pub = 0, priv = 0;
  ASSERT_EQ(generate(CKM_GOSTR3410_KEY_PAIR_GEN, kParams256B, kHash256, false, pub, priv), CKR_OK);
  const std::size_t rounds = vt_test::cases(400, 20);
  std::atomic<int> unexpected{0};
  std::atomic<int> signatures{0};
  // The answers that can arise when a login, logout or close falls between two calls of another
  // thread. Anything else counts as unexpected, for instance a general error or a failed
  // signature.
  auto allowed = [](CK_RV rv) {
    return rv == CKR_OK || rv == CKR_USER_NOT_LOGGED_IN || rv == CKR_USER_ALREADY_LOGGED_IN ||
           rv == CKR_SESSION_CLOSED || rv == CKR_OPERATION_NOT_INITIALIZED || rv == CKR_KEY_HANDLE_INVALID;
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      CK_SESSION_HANDLE own = 0;
      if (f->C_OpenSession(kSlot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &own) != CKR_OK) {
        ++unexpected;
        return;
      }
      const std::vector<CK_BYTE> data = {'x'};
      for (std::size_t i = 0; i < rounds; ++i) {
        CK_MECHANISM mech{CKM_GOSTR3410_WITH_GOSTR3411_12_256, nullptr, 0};
        CK_RV rv = f->C_SignInit(own, &mech, priv);
        // A logout by the other group is repaired here by logging in again. Several signers may
        // try at once, so CKR_USER_ALREADY_LOGGED_IN is fine. The round is used up without a
        // signature.
        if (rv == CKR_USER_NOT_LOGGED_IN) {
          rv = f->C_Login(own, CKU_USER, pin(kUserPin), kUserPin.size());
          if (!allowed(rv)) ++unexpected;
          continue;
        }
        if (!allowed(rv)) ++unexpected;
        std::array<CK_BYTE, 64> sig{};
        CK_ULONG length = sig.size();
        rv = f->C_Sign(own, const_cast<CK_BYTE*>(data.data()), data.size(), sig.data(), &length);
        if (rv == CKR_OK) ++signatures;
        if (!allowed(rv)) ++unexpected;
      }
      f->C_CloseSession(own);
    });
  }
  for (int t = 0; t < 2; ++t) {
    // t is captured by value because the loop changes it while the thread runs. The other
    // variables may be captured by reference, as the threads are joined before those go out of
    // scope.
    threads.emplace_back([&, t] {
      for (std::size_t i = 0; i < rounds; ++i) {
        CK_SESSION_HANDLE h = 0;
        if (f->C_OpenSession(kSlot, CKF_SERIAL_SESSION, nullptr, nullptr, &h) != CKR_OK) ++unexpected;
        CK_SESSION_INFO info;
        if (!allowed(f->C_GetSessionInfo(h, &info))) ++unexpected;
        // Just one of the two threads logs out, and in one round of eight: 400 rounds give 50
        // logouts, 20 rounds give 3. The signers thus get time to sign between interruptions. The
        // logout affects the whole token, although h is a fresh read-only session.
        if (t == 0 && i % 8 == 0) {
          CK_RV rv = f->C_Logout(h);
          if (!allowed(rv)) ++unexpected;
        }
        if (!allowed(f->C_CloseSession(h))) ++unexpected;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(unexpected.load(), 0);
  // Without this check the test would also pass if the signers were refused in every round.
  EXPECT_GT(signatures.load(), 0);
}

// The objects of a stored pair share one key handle, and reading a record that holds no private key makes
// cipherkit fetch it again through that handle: readers and signers on their own sessions must take turns.
TEST_F(Emutoken2KeyTest, ContainerObjectsReadFromManyThreads) {
  CK_OBJECT_HANDLE pub = 0, priv = 0;
  ASSERT_EQ(generate(CKM_GOSTR3410_KEY_PAIR_GEN, kParams256B, kHash256, true, pub, priv, "pair"), CKR_OK);
  // 600 bytes of filler stand for the certificate. The id matches the pair's, so the certificate
  // is stored in the same record as the key, which is what makes reading it involve the key
  // handle.
  std::vector<CK_BYTE> cert(600, 0x30);
  CK_OBJECT_CLASS cert_cls = CKO_CERTIFICATE;
  CK_BBOOL yes = CK_TRUE;
  std::string id = "pair";
  CK_ATTRIBUTE cert_tmpl[] = {{CKA_CLASS, &cert_cls, sizeof cert_cls},
                              {CKA_TOKEN, &yes, 1},
                              {CKA_VALUE, cert.data(), cert.size()},
                              {CKA_ID, id.data(), id.size()}};
  CK_OBJECT_HANDLE cert_h = 0;
  ASSERT_EQ(f->C_CreateObject(s, cert_tmpl, 4, &cert_h), CKR_OK);
  // Loaded again from the container, before anyone logs in: the pair's record comes without its private key.
  ASSERT_EQ(f->C_Finalize(nullptr), CKR_OK);
  ASSERT_EQ(f->C_Initialize(nullptr), CKR_OK);
  s = open();
  std::vector<CK_OBJECT_HANDLE> certs = find(CKO_CERTIFICATE);
  ASSERT_EQ(certs.size(), 1u);
  // Handles are given out anew after the restart, so the old cert_h must be replaced. The threads
  // compare against this one.
  cert_h = certs[0];

  const std::size_t rounds = vt_test::cases(20, 2);
  std::atomic<int> failed{0};
  // Runs the work on four threads with a session each and returns after they have finished. The
  // work may therefore refer to the caller's variables, but what it writes must be atomic or its
  // own.
  auto on_own_session = [&](const std::function<void(CK_SESSION_HANDLE, int)>& work) {
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&, t] {
        CK_SESSION_HANDLE own = 0;
        if (f->C_OpenSession(kSlot, CKF_SERIAL_SESSION, nullptr, nullptr, &own) != CKR_OK) {
          ++failed;
          return;
        }
        work(own, t);
        f->C_CloseSession(own);
      });
    }
    for (std::thread& thread : threads) thread.join();
  };
  // Half the threads read the certificate's value, half search for it (each search reads the record too).
  on_own_session([&](CK_SESSION_HANDLE own, int t) {
    std::vector<CK_BYTE> buffer(1000);
    for (std::size_t i = 0; i < rounds; ++i) {
      if (t % 2 == 0) {
        // The attribute is built anew in each round, because the call overwrites ulValueLen: 1000
        // goes in and 600 must come out.
        CK_ATTRIBUTE value{CKA_VALUE, buffer.data(), buffer.size()};
        if (f->C_GetAttributeValue(own, cert_h, &value, 1) != CKR_OK || value.ulValueLen != cert.size()) ++failed;
        continue;
      }
      CK_ATTRIBUTE cls{CKA_CLASS, &cert_cls, sizeof cert_cls};
      CK_OBJECT_HANDLE found = 0;
      CK_ULONG count = 0;
      // The chain stops at the first failing call. The handle is compared too: sessions must see
      // the certificate under the same number that the main thread found.
      if (f->C_FindObjectsInit(own, &cls, 1) != CKR_OK || f->C_FindObjects(own, &found, 1, &count) != CKR_OK ||
          f->C_FindObjectsFinal(own) != CKR_OK || count != 1 || found != cert_h) {
        ++failed;
      }
    }
  });
  EXPECT_EQ(failed.load(), 0);

  // The first signatures after the login each fetch the record with its private key.
  ASSERT_EQ(f->C_Login(s, CKU_USER, pin(kUserPin), kUserPin.size()), CKR_OK);
  std::vector<CK_OBJECT_HANDLE> keys = find(CKO_PRIVATE_KEY);
  ASSERT_EQ(keys.size(), 1u);
  // This phase comes after the login on s, which holds for the threads' sessions as well. They
  // sign without logging in themselves and through read-only sessions.
  on_own_session([&](CK_SESSION_HANDLE own, int) {
    CK_MECHANISM mech{CKM_GOSTR3410_WITH_GOSTR3411_12_256, nullptr, 0};
    CK_BYTE data[] = {'d'};
    std::array<CK_BYTE, 64> sig{};
    CK_ULONG length = sig.size();
    if (f->C_SignInit(own, &mech, keys[0]) != CKR_OK ||
        f->C_Sign(own, data, sizeof data, sig.data(), &length) != CKR_OK || length != sig.size()) {
      ++failed;
    }
  });
  EXPECT_EQ(failed.load(), 0);
}

// A user and the security officer logging in at the same moment: one of them wins, and the other one's role
// is not left logged in to the key container, where it would outlive the winner's logout.
TEST_F(Emutoken2KeyTest, ConcurrentLoginsLeaveOnlyTheWinnerLoggedIn) {
  CK_OBJECT_HANDLE pub = 0, priv = 0;
  // The pair is stored and extractable, so C_WrapKey can be refused for the missing login alone.
  // That turns it into a probe of the container's own login state, separate from the module's.
  ASSERT_EQ(generate(CKM_GOSTR3410_KEY_PAIR_GEN, kParams256B, kHash256, true, pub, priv, "x", true), CKR_OK);
  ASSERT_EQ(f->C_Logout(s), CKR_OK);
  const std::string password = "wrap password";
  std::array<CK_BYTE, 56> param = wrapParam(password);
  CK_MECHANISM mech{CKM_GOST_CIPHER_PKCS8_KEY_WRAP, param.data(), param.size()};
  CK_ULONG length = 0;
  // cipherkit itself refuses the export while the user is not logged in to the key container.
  ASSERT_EQ(f->C_WrapKey(s, &mech, 0, pub, nullptr, &length), CKR_USER_NOT_LOGGED_IN);

  for (std::size_t round = 0; round < vt_test::cases(30, 3); ++round) {
    // Each thread writes its own element and the main thread reads them after the join, so no lock
    // is needed.
    std::array<CK_RV, 2> answers{};
    std::vector<std::thread> threads;
    for (int t = 0; t < 2; ++t) {
      threads.emplace_back([&, t] {
        CK_SESSION_HANDLE own = 0;
        // Read-write sessions for both threads, since an existing read-only session would have the
        // officer's login refused for another reason. A failed open stays in answers and fails the
        // counts below.
        answers[t] = f->C_OpenSession(kSlot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &own);
        if (answers[t] != CKR_OK) return;
        // The security officer starts first, the user while the officer's PIN is still being checked.
        if (t == 0) {
          answers[t] = f->C_Login(own, CKU_SO, pin(kDefaultSoPin), kDefaultSoPin.size());
        } else {
          std::this_thread::sleep_for(std::chrono::milliseconds(5));
          answers[t] = f->C_Login(own, CKU_USER, pin(kUserPin), kUserPin.size());
        }
      });
    }
    for (std::thread& thread : threads) thread.join();
    // Which role wins may differ from round to round. The rule is that one login succeeds and the
    // other is told that somebody is already logged in.
    EXPECT_EQ(std::count(answers.begin(), answers.end(), CKR_OK), 1) << answers[0] << " " << answers[1];
    EXPECT_EQ(std::count(answers.begin(), answers.end(), CKR_USER_ALREADY_LOGGED_IN), 1);
    ASSERT_EQ(f->C_Logout(s), CKR_OK);
    // C_Logout has ended the winner's login. If the loser's role were still logged in to the
    // container, this wrap would succeed. The public handle is used, as it was for the same probe
    // before the first round.
    EXPECT_EQ(f->C_WrapKey(s, &mech, 0, pub, nullptr, &length), CKR_USER_NOT_LOGGED_IN) << "round " << round;
    EXPECT_EQ(f->C_CloseAllSessions(kSlot), CKR_OK);
    // C_CloseAllSessions also closed s, and the next round needs it for the logout and the probe.
    s = open(CKF_RW_SESSION);
  }
}

std::string hexOf(const std::vector<CK_BYTE>& bytes) {
  return wire::to_hex(std::span<const uint8_t>(bytes.data(), bytes.size()));
}

// The stream is a temporary, so the file is complete and closed when the function returns and
// openssl can read it right after. An existing file is replaced, which the tests use to alter a
// message or signature.
void writeFile(const std::string& path, const std::vector<CK_BYTE>& bytes) {
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

// Digests an empty input and looks for the "=" that openssl prints before the result. It starts a
// process at each call, so tests ask once at the beginning.
bool gostEngine() { return run("openssl dgst -engine gost -md_gost12_256 /dev/null").find("=") != std::string::npos; }

// DER of a length.
std::vector<CK_BYTE> derLength(std::size_t n) {
  // Short form below 128: a length of 64 is the single byte 40 in hexadecimal. The longer forms
  // put 81 or 82 first, so 128 becomes 81 80 and 600 becomes 82 02 58. Two length bytes reach
  // 65535, far above the keys built here.
  if (n < 0x80) return {static_cast<CK_BYTE>(n)};
  if (n < 0x100) return {0x81, static_cast<CK_BYTE>(n)};
  return {0x82, static_cast<CK_BYTE>(n >> 8), static_cast<CK_BYTE>(n)};
}

// Puts tag and length before the content, so calls can be nested from the inside out. der(0x04,
// value) with a 64-byte value gives 04 40 and the value, 66 bytes.
std::vector<CK_BYTE> der(CK_BYTE tag, const std::vector<CK_BYTE>& content) {
  std::vector<CK_BYTE> out = {tag};
  std::vector<CK_BYTE> length = derLength(content.size());
  out.insert(out.end(), length.begin(), length.end());
  out.insert(out.end(), content.begin(), content.end());
  return out;
}

std::vector<CK_BYTE> cat(std::initializer_list<std::vector<CK_BYTE>> parts) {
  std::vector<CK_BYTE> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// The SubjectPublicKeyInfo of a GOST public key from its CKA_VALUE (each coordinate least significant byte first).
std::vector<CK_BYTE> spki(const std::vector<CK_BYTE>& keyOid, const std::vector<CK_BYTE>& curveOid,
                          const std::vector<CK_BYTE>& hashOid, const std::vector<CK_BYTE>& value) {
  // The algorithm holds the key OID and an inner sequence of curve and hash OID. For a 256-bit key
  // that is 10 bytes plus a sequence of 21, so 33 bytes with its own header.
  std::vector<CK_BYTE> algorithm = der(0x30, cat({keyOid, der(0x30, cat({curveOid, hashOid}))}));
  // The leading zero byte of a BIT STRING says that no bits are unused. The key value is wrapped
  // in an OCTET STRING inside it. With a 64-byte value the bit string takes 69 bytes and the
  // complete result 104.
  std::vector<CK_BYTE> bits = cat({{0x00}, der(0x04, value)});
  return der(0x30, cat({algorithm, der(0x03, bits)}));
}

TEST_F(Emutoken2Test, DigestsEqualTheGostEngine) {
  if (!gostEngine()) GTEST_SKIP() << "no OpenSSL GOST engine";
  CK_SESSION_HANDLE s = open();
  const std::string file = vt_test::privateRoot() + "/digest.in";
  struct Case {
    CK_MECHANISM_TYPE mechanism;
    const char* md;
  };
  // A fixed seed repeats the same messages on each run, so a failure can be reproduced. The
  // lengths run from 0 to 299 and so cover empty input and several blocks.
  std::srand(7);
  for (std::size_t i = 0; i < vt_test::cases(30, 3); ++i) {
    std::vector<CK_BYTE> data(static_cast<std::size_t>(std::rand() % 300));
    for (CK_BYTE& b : data) b = static_cast<CK_BYTE>(std::rand());
    writeFile(file, data);
    for (const Case& c : {Case{CKM_GOSTR3411, "md_gost94"}, Case{CKM_GOSTR3411_12_256, "md_gost12_256"},
                          Case{CKM_GOSTR3411_12_512, "md_gost12_512"}}) {
      CK_MECHANISM mechanism{c.mechanism, nullptr, 0};
      ASSERT_EQ(f->C_DigestInit(s, &mechanism), CKR_OK);
      // 64 bytes hold the longest of the three digests. The call reports the real length, and the
      // vector is cut to it before the comparison.
      std::vector<CK_BYTE> out(64);
      CK_ULONG length = out.size();
      ASSERT_EQ(f->C_Digest(s, data.data(), data.size(), out.data(), &length), CKR_OK);
      out.resize(length);
      std::string expected = run(std::string("openssl dgst -engine gost -") + c.md + " -r " + file);
      // The last line is "<hex> *<file>"; an engine notice may come before it.
      std::size_t line = expected.rfind('\n', expected.size() >= 2 ? expected.size() - 2 : 0);
      // The search for the newline starts before the final one. In "x\nab *f\n" it finds position
      // 1, the last line starts at 2, and the text up to the space is "ab". With a single line
      // nothing is found and the start is 0.
      line = line == std::string::npos ? 0 : line + 1;
      EXPECT_EQ(expected.substr(line, expected.find(' ', line) - line), hexOf(out)) << c.md << ": " << expected;
    }
  }
}

TEST_F(Emutoken2KeyTest, SignaturesVerifyWithTheGostEngine) {
  if (!gostEngine()) GTEST_SKIP() << "no OpenSSL GOST engine";
  const std::vector<CK_BYTE> key256 = {0x06, 0x08, 0x2A, 0x85, 0x03, 0x07, 0x01, 0x01, 0x01, 0x01};
  const std::vector<CK_BYTE> key512 = {0x06, 0x08, 0x2A, 0x85, 0x03, 0x07, 0x01, 0x01, 0x01, 0x02};
  struct Case {
    CK_MECHANISM_TYPE gen, sign;
    std::vector<CK_BYTE> params, hash, keyOid, curveOid;
    const char* md;
  };
  // curveOid is kept apart from params because they differ for the first case: the pair is
  // generated with kParams256B but described to OpenSSL with kParams2001A. In the second case both
  // are kParams512A.
  const Case cases[] = {
      {CKM_GOSTR3410_KEY_PAIR_GEN, CKM_GOSTR3410_WITH_GOSTR3411_12_256, kParams256B, kHash256, key256, kParams2001A,
       "md_gost12_256"},
      {CKM_GOSTR3410_512_KEY_PAIR_GEN, CKM_GOSTR3410_WITH_GOSTR3411_12_512, kParams512A, kHash512, key512, kParams512A,
       "md_gost12_512"},
  };
  const std::string dir = vt_test::privateRoot();
  for (const Case& c : cases) {
    CK_OBJECT_HANDLE pub = 0, priv = 0;
    ASSERT_EQ(generate(c.gen, c.params, c.hash, false, pub, priv), CKR_OK);
    const std::vector<CK_BYTE> data = {'s', 'i', 'g', 'n', 'e', 'd'};
    std::vector<CK_BYTE> sig = sign(c.sign, priv, data);
    // OpenSSL gets the public key as a file built from the attributes the module reports, so this
    // also checks the byte order and layout of CKA_VALUE.
    writeFile(dir + "/pub.der", spki(c.keyOid, c.curveOid, c.hash, attribute(pub, CKA_VALUE)));
    writeFile(dir + "/data", data);
    writeFile(dir + "/sig", sig);
    // The command names files and not their contents, so the same string serves again after the
    // signature file has been rewritten.
    const std::string verify_cmd = std::string("openssl dgst -engine gost -") + c.md + " -keyform DER -verify " + dir +
                                   "/pub.der -signature " + dir + "/sig " + dir + "/data";
    EXPECT_NE(run(verify_cmd).find("Verified OK"), std::string::npos) << c.md << ": " << run(verify_cmd);
    // Exchanges the halves in place. The signature keeps its length but must no longer verify,
    // which shows that the success above was not independent of the order.
    std::swap_ranges(sig.begin(), sig.begin() + sig.size() / 2, sig.begin() + sig.size() / 2);
    writeFile(dir + "/sig", sig);
    EXPECT_EQ(run(verify_cmd).find("Verified OK"), std::string::npos) << c.md;
  }
}

// The environment that lets an outside program load the sanitizer-built module.
std::string toolEnv() {
  // A prefix for a shell command: each assignment ends in a space, so the program name can follow
  // directly. The Python test searches this text for the space after LD_PRELOAD, so the format
  // matters there too.
  std::string env = "ASAN_OPTIONS=detect_leaks=0 ";
#ifdef EMUTOKEN2_ASAN_RUNTIME
  env += std::string("LD_PRELOAD=") + EMUTOKEN2_ASAN_RUNTIME + " ";
#endif
  return env;
}

// A signature that pkcs11-tool makes through the module verifies with OpenSSL's GOST engine, against the public key
// read back from the token in this process.
TEST(Emutoken2Tool, Pkcs11ToolSignaturesVerifyWithTheGostEngine) {
  if (std::string(PKCS11_TOOL).empty() || !std::filesystem::exists(PKCS11_TOOL)) GTEST_SKIP() << "no pkcs11-tool";
  if (!gostEngine()) GTEST_SKIP() << "no OpenSSL GOST engine";
  const std::string tool = toolEnv() + PKCS11_TOOL + std::string(" --module ") + EMUTOKEN2_PATH;
  const std::string dir = vt_test::privateRoot();
  // Initializing the token removes objects that earlier tests left, so the key found below is the
  // one generated here. The output of these two commands is not checked; if they fail, the key
  // generation fails visibly.
  run(tool + " --init-token --so-pin " + kDefaultSoPin + " --label any");
  run(tool + " --login --login-type so --so-pin " + kDefaultSoPin + " --init-pin --pin 4321");
  std::string out = run(tool + " --login --pin 4321 --keypairgen --key-type GOSTR3410-2012-256:B");
  ASSERT_NE(out.find("Key pair generated"), std::string::npos) << out;
  const std::vector<CK_BYTE> message = {'t', 'o', 'o', 'l', '\n'};
  writeFile(dir + "/message", message);
  out = run(tool + " --login --pin 4321 --sign -m GOSTR3410-WITH-GOSTR3411-12-256 -i " + dir + "/message -o " + dir +
            "/signature");
  ASSERT_TRUE(std::filesystem::exists(dir + "/signature")) << out;

  ASSERT_NE(mod().f, nullptr);
  CK_FUNCTION_LIST_PTR f = mod().f;
  // There is no fixture here, so the test initializes the module itself. It does so after the
  // tool's processes have ended and so reads a container that another process has written.
  ASSERT_EQ(f->C_Initialize(nullptr), CKR_OK);
  CK_SESSION_HANDLE s = 0;
  // No login is needed, as a stored public key can be found and read without one.
  ASSERT_EQ(f->C_OpenSession(kSlot, CKF_SERIAL_SESSION, nullptr, nullptr, &s), CKR_OK);
  CK_OBJECT_CLASS cls = CKO_PUBLIC_KEY;
  CK_ATTRIBUTE tmpl{CKA_CLASS, &cls, sizeof cls};
  CK_OBJECT_HANDLE pub = 0;
  CK_ULONG count = 0;
  ASSERT_EQ(f->C_FindObjectsInit(s, &tmpl, 1), CKR_OK);
  ASSERT_EQ(f->C_FindObjects(s, &pub, 1, &count), CKR_OK);
  ASSERT_EQ(f->C_FindObjectsFinal(s), CKR_OK);
  ASSERT_EQ(count, 1u);
  std::vector<CK_BYTE> value(64);
  CK_ATTRIBUTE a{CKA_VALUE, value.data(), value.size()};
  ASSERT_EQ(f->C_GetAttributeValue(s, pub, &a, 1), CKR_OK);
  ASSERT_EQ(a.ulValueLen, 64u);
  // Leaves the module uninitialized, as the fixture's SetUp and the test of the uninitialized
  // state expect to find it.
  EXPECT_EQ(f->C_Finalize(nullptr), CKR_OK);

  // The 2012 256-bit key OID; the curve is the one cipherkit generates set B on.
  const std::vector<CK_BYTE> key256 = {0x06, 0x08, 0x2A, 0x85, 0x03, 0x07, 0x01, 0x01, 0x01, 0x01};
  writeFile(dir + "/pub.der", spki(key256, kParams2001A, kHash256, value));
  const std::string verify = "openssl dgst -engine gost -md_gost12_256 -keyform DER -verify " + dir +
                             "/pub.der -signature " + dir + "/signature " + dir + "/message";
  out = run(verify);
  EXPECT_NE(out.find("Verified OK"), std::string::npos) << out;
  // Same length, with the last byte changed from a newline to "!". The unchanged signature must
  // then fail, so the success above did depend on the message.
  writeFile(dir + "/message", {'t', 'o', 'o', 'l', '!'});
  EXPECT_EQ(run(verify).find("Verified OK"), std::string::npos);
}

// OpenSSL's pkcs11 engine maps only RSA and EC keys: asked for the token's GOST key it logs in, searches and ends with
// its clean not-found error.
TEST(Emutoken2Tool, OpensslPkcs11EngineEndsWithKeyNotFound) {
  const std::string engine = "/usr/lib/x86_64-linux-gnu/engines-3/pkcs11.so";
  if (!std::filesystem::exists(engine) || std::string(PKCS11_TOOL).empty()) GTEST_SKIP() << "no pkcs11 engine";
  std::string preload;
#ifdef EMUTOKEN2_ASAN_RUNTIME
  preload = std::string("LD_PRELOAD=") + EMUTOKEN2_ASAN_RUNTIME + " ";
#endif
  const std::string env = "ASAN_OPTIONS=detect_leaks=0 " + preload;
  const std::string tool = env + PKCS11_TOOL + std::string(" --module ") + EMUTOKEN2_PATH;
  run(tool + " --init-token --so-pin " + kDefaultSoPin + " --label any");
  run(tool + " --login --login-type so --so-pin " + kDefaultSoPin + " --init-pin --pin 4321");
  std::string out = run(tool + " --login --pin 4321 --keypairgen --key-type GOSTR3410-2012-256:B");
  ASSERT_NE(out.find("Key pair generated"), std::string::npos) << out;
  const std::string cnf = vt_test::privateRoot() + "/openssl.cnf";
  // The configuration names the engine's shared object first and then the commands for it, because
  // the engine has to be loaded before it can take MODULE_PATH. OPENSSL_CONF is set for the one
  // command and leaves the system's file alone.
  std::ofstream(cnf) << "openssl_conf = init\n[init]\nengines = engines\n[engines]\npkcs11 = pkcs11_section\n"
                     << "[pkcs11_section]\nengine_id = pkcs11\ndynamic_path = " << engine
                     << "\nMODULE_PATH = " << EMUTOKEN2_PATH << "\nVERBOSE = 1\ninit = 0\n";
  // The URI stands in single quotes because the shell would otherwise act on ";" and "?". %20
  // stands for the spaces in the token's label, and the PIN travels in the URI so that nothing is
  // prompted for.
  out = run(env + "OPENSSL_CONF=" + cnf +
            " openssl pkey -engine pkcs11 -inform ENGINE -pubout -in "
            "'pkcs11:token=ORMEK-SOFT%20CSP%20token;type=private?pin-value=4321'");
  // The command is expected to fail, and this text tells the expected failure from others such as
  // a module that did not load. The two checks after it catch a crash or undefined behaviour
  // reported on the way.
  EXPECT_NE(out.find("object not found"), std::string::npos) << out;
  EXPECT_EQ(out.find("Sanitizer"), std::string::npos) << out;
  EXPECT_EQ(out.find("runtime error"), std::string::npos) << out;
}

// p11-kit reads a user's module files only for a program that does not run as root: the module, its build-tree
// libraries and a home holding one module file are staged for nobody, and the user configuration keeps the system's
// modules out.
TEST(Emutoken2Tool, P11KitListsTheModuleFromItsModuleFile) {
  if (!std::filesystem::exists("/usr/bin/p11-kit")) GTEST_SKIP() << "no p11-kit";
  vt_test::StagedFolder staged;
  const std::string dir = staged.path();
  // With the project's libraries that the module was linked against, found where the loader finds them.
  const std::string module =
      staged.addProgram(EMUTOKEN2_PATH, std::filesystem::path(EMUTOKEN2_PATH).parent_path().string());
  const std::string home = dir + "/home", root = dir + "/root";
  std::filesystem::create_directories(home + "/.config/pkcs11/modules");
  std::filesystem::create_directories(root);
  std::ofstream(home + "/.config/pkcs11/pkcs11.conf") << "user-config: only\n";
  // The file's name without its extension becomes the module's name in the listing, which is why
  // the check below looks for "emutoken2-test: " followed by the path.
  std::ofstream(home + "/.config/pkcs11/modules/emutoken2-test.module") << "module: " << module << "\n";
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir)) {
    // Must follow the creation of the files and come before the command runs. The other user has
    // to read the module and its configuration and also to create files below root, hence the open
    // directories.
    chmod(entry.path().c_str(), entry.is_directory() ? 0777 : 0644);
  }
  // When the tests do not run as root there is no need to change the user, and the prefix stays
  // empty.
  const std::string user = geteuid() == 0 ? "setpriv --reuid nobody --regid nogroup --clear-groups " : "";
  std::string debug;
#ifdef EMUTOKEN2_ASAN_RUNTIME
  // Under the preloaded sanitizer runtime p11-kit stops at exit, in its library destructor, on glibc's locale lock
  // (with or without this module); with its configuration trace on it does not.
  debug = "P11_KIT_DEBUG=conf ";
#endif
  // The assignments follow "env", after the change of user, so they reach p11-kit and not setpriv.
  // The timeout turns a hang into missing output, which the checks below report.
  const std::string out = run("cd " + dir + " && " + user + "env HOME=" + home + " VELTRAN_ROOT=" + root +
                              " LD_LIBRARY_PATH=" + dir + " " + debug + toolEnv() + "timeout 60 p11-kit list-modules");
  EXPECT_NE(out.find("emutoken2-test: " + module), std::string::npos) << out;
  EXPECT_NE(out.find("library-description: By using internal CSP"), std::string::npos) << out;
  EXPECT_NE(out.find("library-manufacturer: ORMEK-SOFT"), std::string::npos) << out;
  EXPECT_NE(out.find("token: ORMEK-SOFT CSP token"), std::string::npos) << out;
  EXPECT_NE(out.find("model: InternalVuzaro"), std::string::npos) << out;
  EXPECT_NE(out.find("serial-number: 18042017"), std::string::npos) << out;
  EXPECT_NE(out.find("firmware-version: 1.2"), std::string::npos) << out;
  EXPECT_EQ(out.find("Sanitizer"), std::string::npos) << out;
}

// pkcs11-dump reads the provider, slot and token records and, after a login, every object's attributes.
TEST(Emutoken2Tool, Pkcs11DumpShowsTheRecordsAndObjects) {
  if (!std::filesystem::exists("/usr/bin/pkcs11-dump") || std::string(PKCS11_TOOL).empty()) {
    GTEST_SKIP() << "no pkcs11-dump";
  }
  const std::string module = EMUTOKEN2_PATH;
  const std::string tool = toolEnv() + PKCS11_TOOL + std::string(" --module ") + module;
  run(tool + " --init-token --so-pin " + kDefaultSoPin + " --label any");
  run(tool + " --login --login-type so --so-pin " + kDefaultSoPin + " --init-pin --pin 4321");
  // A 512-bit pair on purpose: its key type is a vendor number that pkcs11-dump does not know, so
  // the dump must show it in hexadecimal. The check near the end looks for that.
  std::string out = run(tool + " --login --pin 4321 --keypairgen --key-type GOSTR3410-2012-512:A");
  ASSERT_NE(out.find("Key pair generated"), std::string::npos) << out;
  const std::string dump = toolEnv() + "timeout 60 pkcs11-dump ";
  out = run(dump + "info " + module);
  EXPECT_NE(out.find("cryptokiVersion: 2.40"), std::string::npos) << out;
  EXPECT_NE(out.find("manufacturerID: " + padded("ORMEK-SOFT", 32)), std::string::npos) << out;
  EXPECT_NE(out.find("libraryVersion: 1.1"), std::string::npos) << out;
  EXPECT_NE(out.find("libraryDescription: " + padded("By using internal CSP", 32)), std::string::npos) << out;
  out = run(dump + "slotlist " + module);
  // The line starts with the slot number, the same 1 as kSlot, then a tab and the description
  // padded to its full 64 characters.
  EXPECT_NE(out.find("1\t" + padded("ORMEK-SOFT CSP", 64)), std::string::npos) << out;
  // The arguments after the module are the slot and the user PIN. With the login the private key
  // is listed as well, which the CKO_PRIVATE_KEY check needs.
  out = run(dump + "dump " + module + " 1 4321");
  EXPECT_EQ(out.find("Fatal"), std::string::npos) << out;
  EXPECT_NE(out.find("label: " + padded("ORMEK-SOFT CSP token", 32)), std::string::npos) << out;
  EXPECT_NE(out.find("model: " + padded("InternalVuzaro", 16)), std::string::npos) << out;
  EXPECT_NE(out.find("serialNumber: " + padded("18042017", 16)), std::string::npos) << out;
  EXPECT_NE(out.find("flags: CKF_RNG,CKF_LOGIN_REQUIRED,CKF_USER_PIN_INITIALIZED,CKF_TOKEN_INITIALIZED"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("firmwareVersion: 001.002"), std::string::npos) << out;
  std::string utc;
  // The dump shows these bytes as escapes, so the test builds the visible text: a backslash,
  // "x13", sixteen times over, 64 characters in all.
  for (int i = 0; i < 16; ++i) utc += "\\x13";
  EXPECT_NE(out.find("utcTime: " + utc), std::string::npos) << out;
  EXPECT_NE(out.find("CKA_CLASS: CKO_PUBLIC_KEY"), std::string::npos) << out;
  EXPECT_NE(out.find("CKA_CLASS: CKO_PRIVATE_KEY"), std::string::npos) << out;
  EXPECT_NE(out.find("CKA_KEY_TYPE: Unknown CK_KEY_TYPE d4321003"), std::string::npos) << out;
  EXPECT_EQ(out.find("Sanitizer"), std::string::npos) << out;
}

// python3-pykcs11 drives the module per family, with OpenSSL's GOST engine as the other signer and hasher; a second
// process finds what the first one stored (the checks are in pykcs11_check.py).
TEST(Emutoken2Tool, Pykcs11PerFamilyAndAcrossARestart) {
  const std::string python = vt_test::python();
  // The word is printed just when the import succeeded, because of the "&&". An empty interpreter
  // path is caught first, so no command without a program is run.
  if (python.empty() || run(python + " -c 'import PyKCS11' && echo yes").find("yes") == std::string::npos) {
    GTEST_SKIP() << "no python3-pykcs11";
  }
  if (!gostEngine()) GTEST_SKIP() << "no OpenSSL GOST engine";
  std::string env = toolEnv();
#ifdef EMUTOKEN2_STDCXX_RUNTIME
  // PyKCS11's wrapper throws C++ exceptions: the sanitizer runtime must find the C++ runtime loaded with it.
  env.insert(env.find(' ', env.find("LD_PRELOAD=")), std::string(":") + EMUTOKEN2_STDCXX_RUNTIME);
#endif
  // Both phases get the same folder, so the second process can use files that the first one left
  // there.
  const std::string work = vt_test::privateRoot() + "/pykcs11";
  std::filesystem::create_directories(work);
  const std::string script = std::string(VT_SOURCE_DIR) + "/pkcs11/emutoken2/tests/pykcs11_check.py";
  // The order is essential: "after" looks for what "before" stored, and the two run as separate
  // processes with no token initialization between them.
  for (const char* phase : {"before", "after"}) {
    const std::string out =
        run(env + "timeout 300 " + python + " " + script + " " + EMUTOKEN2_PATH + " " + work + " " + phase);
    // PASS must stand on a line of its own, so the word inside a longer message does not count.
    // The script's whole output is shown when it is missing.
    EXPECT_NE(out.find("\nPASS\n"), std::string::npos) << phase << ":\n" << out;
    EXPECT_EQ(out.find("Sanitizer"), std::string::npos) << out;
  }
}

// Templates from an attacker: random types, lengths and missing values never crash the module and every answer is a
// PKCS#11 refusal or success.
TEST_F(Emutoken2KeyTest, RandomTemplatesAreAnsweredSafely) {
  CK_OBJECT_HANDLE pub = 0, priv = 0;
  ASSERT_EQ(generate(CKM_GOSTR3410_KEY_PAIR_GEN, kParams256B, kHash256, false, pub, priv), CKR_OK);
  const CK_ATTRIBUTE_TYPE types[] = {CKA_CLASS,
                                     CKA_TOKEN,
                                     CKA_PRIVATE,
                                     CKA_VALUE,
                                     CKA_KEY_TYPE,
                                     CKA_ID,
                                     CKA_SUBJECT,
                                     CKA_TRUSTED,
                                     CKA_CERTIFICATE_CATEGORY,
                                     CKA_GOSTR3410_PARAMS,
                                     CKA_GOSTR3411_PARAMS,
                                     CKA_EXTRACTABLE,
                                     CKA_LABEL,
                                     CKA_VENDOR_KEY_NOT_AFTER};
  std::srand(35);
  // Gives a number from 0 to n - 1, so n must not be 0. With the fixed seed above, a failing round
  // comes back at the same place in the next run.
  auto pick = [](std::size_t n) { return static_cast<std::size_t>(std::rand()) % n; };
  for (std::size_t round = 0; round < vt_test::cases(2000, 100); ++round) {
    const std::size_t count = pick(5);
    // Both vectors get their final size before pointers are taken. Each buffer is filled before
    // its address goes into the template, as a later resize could move it.
    std::vector<std::vector<CK_BYTE>> buffers(count);
    std::vector<CK_ATTRIBUTE> tmpl(count);
    for (std::size_t i = 0; i < count; ++i) {
      tmpl[i].type = types[pick(std::size(types))];
      // Kinds 0 and 1 take valid parameter values, so that some templates get past the first
      // checks. Kind 2 makes values of 0 to 2 bytes, around the size of a boolean, and the other
      // three make 0 to 139 bytes.
      const std::size_t kind = pick(6);
      if (kind == 0) {
        buffers[i] = kParams256B;
      } else if (kind == 1) {
        buffers[i] = kHash256;
      } else {
        buffers[i].resize(pick(kind == 2 ? 3 : 140));
        // Three bytes in four are 0, 1 or 2, which favours small numbers such as booleans and
        // classes. The rest may take other values.
        for (CK_BYTE& b : buffers[i]) b = static_cast<CK_BYTE>(pick(4) == 0 ? std::rand() : pick(3));
      }
      tmpl[i].pValue = pick(10) == 0 ? nullptr : buffers[i].data();
      // A null pointer still gets a claimed length of 0 to 2, so the module also meets a length
      // without data. A real buffer states its true size, which keeps the test itself from causing
      // a read past the end.
      tmpl[i].ulValueLen = tmpl[i].pValue == nullptr ? pick(3) : buffers[i].size();
    }
    CK_ATTRIBUTE* data = count == 0 ? nullptr : tmpl.data();
    CK_OBJECT_HANDLE h = 0;
    CK_RV rv = f->C_FindObjectsInit(s, data, count);
    if (rv == CKR_OK) {
      CK_OBJECT_HANDLE found[4];
      CK_ULONG n = 0;
      EXPECT_EQ(f->C_FindObjects(s, found, 4, &n), CKR_OK);
      // The search must be ended in the same round, or the next C_FindObjectsInit would answer
      // CKR_OPERATION_ACTIVE and the templates would no longer be examined.
      EXPECT_EQ(f->C_FindObjectsFinal(s), CKR_OK);
    }
    rv = f->C_CreateObject(s, data, count, &h);
    // Objects made by a lucky template are removed so that they do not pile up over the rounds.
    // The comparison protects the pair that the final check signs with.
    if (rv == CKR_OK && h != pub && h != priv) f->C_DestroyObject(s, h);
    CK_MECHANISM mech{pick(2) ? CKM_GOSTR3410_KEY_PAIR_GEN : CKM_GOSTR3410_512_KEY_PAIR_GEN, nullptr, 0};
    CK_OBJECT_HANDLE a = 0, b = 0;
    // One template serves for both halves of the pair. Destroying b, the private key, removes the
    // public key too, as the destroy test shows.
    if (f->C_GenerateKeyPair(s, &mech, data, count, data, count, &a, &b) == CKR_OK) {
      f->C_DestroyObject(s, b);
    }
    // Reads: the caller's lengths are the buffers' own.
    for (CK_ATTRIBUTE& attr : tmpl) attr.pValue = pick(2) ? nullptr : attr.pValue;
    // The answer is ignored, since with random types it may be a success or one of several
    // refusals. A null pValue asks for a length and the others let the module write into the
    // buffers.
    f->C_GetAttributeValue(s, pick(2) ? pub : priv, data, count);
  }
  // The generated pair still signs.
  const std::vector<CK_BYTE> msg = {'o', 'k'};
  EXPECT_EQ(verify(CKM_GOSTR3410_WITH_GOSTR3411_12_256, pub, msg, sign(CKM_GOSTR3410_WITH_GOSTR3411_12_256, priv, msg)),
            CKR_OK);
}

}  // namespace
