// Key container sessions and records through the GP* interface: the container's life across a
// restart, the login limit and lock-out, and processes sharing one container. Each phase that needs a
// fresh library runs in its own child process (the library starts once per process).
#include <cipherkit/gp.h>
#include <cipherkit/gp_storage.h>
#include <cipherkit/key_container.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "gp_test_env.h"
#include "keystore/keystore_internal.h"
#include "keystore_test_util.h"

using namespace cipherkit;

namespace {

const std::string kDefault = "90817263";
const std::string kSoPin = "officer passphrase";
const std::string kUserPin = "user passphrase";

const uint8_t* u8(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }
uint32_t n32(const std::string& s) { return static_cast<uint32_t>(s.size()); }

std::string container_folder() { return gptest::root() + "/user/ORMEK+/Common"; }
std::string container_path() { return container_folder() + "/csp_storage.pfx"; }

GPContainerHeader file_header() {
  GPContainerHeader h;
  asn_bytes f = kstest::read_file(container_path());
  container_header_parse(f.data(), f.size(), h);
  return h;
}

// The identifiers of the stored pairs, in enumeration order, with the certificate length of each.
std::vector<std::pair<uint64_t, uint32_t>> enumerate(GPProvHandle p) {
  std::vector<std::pair<uint64_t, uint32_t>> out;
  GPKeyHandle* prev = nullptr;
  for (;;) {
    GPKeyHandle* next = nullptr;
    GPStatus st = GPEnumKeys(p, prev, &next);
    if (prev) GPDestroyKey(prev);
    if (st != GP_OK) {
      EXPECT_EQ(st, static_cast<GPStatus>(GP_ERR_NO_MORE_OBJECTS));
      EXPECT_EQ(next, nullptr);
      break;
    }
    uint32_t cert_len = 0;
    EXPECT_EQ(GPGetKeyParam(next, KP_certificate, nullptr, &cert_len), static_cast<GPStatus>(GP_OK));
    out.emplace_back(gp_stored(next)->id, cert_len);
    prev = next;
  }
  return out;
}

// Any status mismatch in a child ends it with a code that names the step.
#define CHILD_EXPECT(step, expr) \
  do {                           \
    if (!(expr)) return (step);  \
  } while (0)

}  // namespace

TEST(KeystoreSession, ContainerLifeAcrossRestart) {
  const std::string ids_file = gptest::root() + "/ids";
  int rc = gptest::in_child([&] {
    if (GPInit(1, 1, nullptr) != GP_OK) return 1;
    gptest::Provider p;
    // Empty folder: the security officer initialises the container with the default passphrase.
    CHILD_EXPECT(2, GPStorageInit(p, u8(kDefault), n32(kDefault)) == GP_OK);
    uint32_t must = 0;
    CHILD_EXPECT(3, GPStoragePassphraseMustChange(p, GP_ROLE_SO, &must) == GP_OK && must == 1);
    CHILD_EXPECT(4, GPStorageLogin(p, GP_ROLE_USER, u8(kDefault), n32(kDefault)) == GP_ERR_NOT_LOGGED_IN);
    CHILD_EXPECT(
        5, GPStorageChangePassphrase(p, GP_ROLE_SO, u8(kDefault), n32(kDefault), u8(kSoPin), n32(kSoPin)) == GP_OK);
    CHILD_EXPECT(6, GPStoragePassphraseMustChange(p, GP_ROLE_SO, &must) == GP_OK && must == 0);
    CHILD_EXPECT(7, GPStorageInitUserPassphrase(p, u8(kUserPin), n32(kUserPin)) == GP_OK);
    GPKeyHandle* enumerated = nullptr;
    CHILD_EXPECT(8, GPEnumKeys(p, nullptr, &enumerated) == GP_ERR_NO_MORE_OBJECTS && enumerated == nullptr);

    // Three key pairs in the user part, one of them with a certificate; one certificate entry in the
    // security officer's part.
    const std::string cert = "a certificate's DER bytes";
    GPBlob cert_blob{u8(cert), n32(cert)};
    std::ofstream ids(ids_file);
    for (int32_t alg :
         {GP_KEYPAIR_STORED_GOST2012_256, GP_KEYPAIR_STORED_GOST2012_512, GP_KEYPAIR_STORED_GOST2012_256}) {
      GPKeyHandle* k = nullptr;
      CHILD_EXPECT(10, GPGenKeyPair(p, alg, 0, &k) == GP_OK);
      if (alg == GP_KEYPAIR_STORED_GOST2012_512)
        CHILD_EXPECT(11, GPSetKeyParam(k, KP_certificate, &cert_blob) == GP_OK);
      ids << gp_stored(k)->id << "\n";
      GPDestroyKey(k);
    }
    GPKeyHandle* so_entry = nullptr;
    CHILD_EXPECT(12, GPGenKeyPair(p, GP_KEYPAIR_STORED_GOST2012_256, GP_KEYPAIR_TRUSTED, &so_entry) == GP_OK);
    CHILD_EXPECT(13, GPSetKeyParam(so_entry, KP_certificate, &cert_blob) == GP_OK);
    ids << gp_stored(so_entry)->id << "\n";
    GPDestroyKey(so_entry);
    return 0;
  });
  ASSERT_EQ(rc, 0);

  // Folder 0700, files 0600; both parts parse, and OpenSSL lists the user part's plain bags.
  struct stat st;
  ASSERT_EQ(stat(container_folder().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(stat(container_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  GPContainerContents c;
  ASSERT_TRUE(container_split(kstest::read_file(container_path()), c));
  EXPECT_FALSE(c.user.empty());
  EXPECT_EQ(cert_index_parse(c.index.data(), c.index.size()).size(), 1u);
  if (kstest::have_openssl()) {
    for (auto* part : {&c.user, &c.so}) {
      std::string f = gptest::root() + "/part.der";
      kstest::write_file(f, *part);
      std::string parsed = kstest::asn1parse_deep(f);
      EXPECT_EQ(parsed.find("Error"), std::string::npos) << parsed;
      for (const char* name : {"GOST R 34.11-2012 with 512 bit hash", "certBag", "localKeyID", "friendlyName"}) {
        EXPECT_NE(parsed.find(name), std::string::npos) << name;
      }
      // Only the user part has encrypted contents (the private keys).
      if (part == &c.user) {
        for (const char* name : {"PBES2", "PBKDF2", "HMAC GOST 34.11-2012 512 bit", "kuznyechik-ctr-acpkm", "keyBag"}) {
          EXPECT_NE(parsed.find(name), std::string::npos) << name;
        }
      }
    }
    if (kstest::have_gost_engine()) {
      std::string f = gptest::root() + "/user.pfx";
      kstest::write_file(f, c.user);
      std::string info =
          kstest::run("openssl pkcs12 -engine gost -info -nomacver -noenc -passin pass:x -in " + f + " 2>&1");
      // OpenSSL lists the bags in order and stops at the first value it cannot turn into a key (the
      // public-key bag holds no private key for it).
      for (const char* line :
           {"MAC: GOST R 34.11-2012 with 512 bit hash, Iteration 2000", "PKCS7 Data", "Key bag", "localKeyID:"}) {
        EXPECT_NE(info.find(line), std::string::npos) << line << "\n" << info;
      }
    }
  }

  // Restart: a fresh process lists the same set, and the passphrases still open their roles.
  rc = gptest::in_child([&] {
    if (GPInit(1, 1, nullptr) != GP_OK) return 1;
    gptest::Provider p;
    std::vector<uint64_t> stored;
    std::ifstream ids(ids_file);
    for (uint64_t id; ids >> id;) stored.push_back(id);
    auto listed = enumerate(p);
    CHILD_EXPECT(2, listed.size() == 4 && stored.size() == 4);
    for (size_t i = 0; i < 4; ++i) CHILD_EXPECT(3, listed[i].first == stored[i]);
    CHILD_EXPECT(4, listed[1].second != 0 && listed[3].second != 0 && listed[0].second == 0);
    CHILD_EXPECT(5, GPStorageLogin(p, GP_ROLE_USER, u8(kUserPin), n32(kUserPin)) == GP_OK);
    CHILD_EXPECT(6, GPStorageLogin(p, GP_ROLE_SO, u8(kSoPin), n32(kSoPin)) == GP_OK);
    // With the user logged in, the private keys are there.
    GPKeyHandle* first = nullptr;
    CHILD_EXPECT(7, GPEnumKeys(p, nullptr, &first) == GP_OK);
    uint32_t priv = 0;
    CHILD_EXPECT(8, GPGetKeyParam(first, KP_private, nullptr, &priv) == GP_OK);
    uint32_t priv_len = 0;
    CHILD_EXPECT(9, GPGetKeyParam(first, KP_private, &priv_len, &priv) == GP_OK && priv_len == 32);
    // Deleting with both roles logged in removes the pair from the listing.
    CHILD_EXPECT(10, GPDeleteKeyPair(first) == GP_OK);
    GPDestroyKey(first);
    CHILD_EXPECT(11, enumerate(p).size() == 3);
    return 0;
  });
  EXPECT_EQ(rc, 0);
}

TEST(KeystoreSession, LoginLimitAndLockOut) {
  const std::string wrong = "wrong";
  int rc = gptest::in_child([&] {
    if (GPInit(1, 1, nullptr) != GP_OK) return 1;
    gptest::Provider p;
    uint32_t limit = 3, block = 2;
    CHILD_EXPECT(2, GPSetProvParam(nullptr, PP_LoginAttempt, &limit, 4) == GP_OK);
    CHILD_EXPECT(3, GPSetProvParam(nullptr, PP_BlockTime, &block, 4) == GP_OK);
    // The default container is made at the first login; its user part opens with the default.
    CHILD_EXPECT(4, GPStorageLogin(p, GP_ROLE_USER, u8(kDefault), n32(kDefault)) == GP_OK);
    uint32_t must = 0;
    CHILD_EXPECT(5, GPStoragePassphraseMustChange(p, GP_ROLE_USER, &must) == GP_OK && must == 1);
    for (int i = 0; i < 3; ++i) {
      CHILD_EXPECT(6, GPStorageLogin(p, GP_ROLE_USER, u8(wrong), n32(wrong)) == GP_ERR_NOT_LOGGED_IN);
    }
    // Locked: even the right passphrase is refused, and the count stays at the limit.
    CHILD_EXPECT(7, GPStorageLogin(p, GP_ROLE_USER, u8(kDefault), n32(kDefault)) == GP_ERR_PIN_LOCKED);
    CHILD_EXPECT(8, file_header().user_failures == 3);
    // The earlier session is still usable meanwhile.
    CHILD_EXPECT(9, gp_storage_check_key(gp_prov(p), GP_ROLE_USER, gp_prov(p)->session_keys[0]));
    // The officer is not affected.
    CHILD_EXPECT(10, GPStorageLogin(p, GP_ROLE_SO, u8(kDefault), n32(kDefault)) == GP_OK);
    std::this_thread::sleep_for(std::chrono::milliseconds(3100));
    // After the period a wrong passphrase is counted no further and locks again at once.
    CHILD_EXPECT(11, GPStorageLogin(p, GP_ROLE_USER, u8(wrong), n32(wrong)) == GP_ERR_NOT_LOGGED_IN);
    CHILD_EXPECT(12, GPStorageLogin(p, GP_ROLE_USER, u8(kDefault), n32(kDefault)) == GP_ERR_PIN_LOCKED);
    CHILD_EXPECT(13, file_header().user_failures == 3);
    std::this_thread::sleep_for(std::chrono::milliseconds(3100));
    CHILD_EXPECT(14, GPStorageLogin(p, GP_ROLE_USER, u8(kDefault), n32(kDefault)) == GP_OK);
    CHILD_EXPECT(15, file_header().user_failures == 0 && file_header().user_last_failure == 0);
    // Two failures now, left in the file for the next process.
    CHILD_EXPECT(16, GPStorageLogin(p, GP_ROLE_USER, u8(wrong), n32(wrong)) == GP_ERR_NOT_LOGGED_IN);
    CHILD_EXPECT(17, GPStorageLogin(p, GP_ROLE_USER, u8(wrong), n32(wrong)) == GP_ERR_NOT_LOGGED_IN);
    // With limit and period 0 a wrong passphrase locks for the rest of that second only.
    limit = 0;
    block = 0;
    GPSetProvParam(nullptr, PP_LoginAttempt, &limit, 4);
    GPSetProvParam(nullptr, PP_BlockTime, &block, 4);
    CHILD_EXPECT(18, GPStorageLogin(p, GP_ROLE_SO, u8(wrong), n32(wrong)) == GP_ERR_NOT_LOGGED_IN);
    GPStatus st = GPStorageLogin(p, GP_ROLE_SO, u8(kDefault), n32(kDefault));
    CHILD_EXPECT(19, st == GP_ERR_PIN_LOCKED || st == GP_OK);  // GP_OK only across a second boundary
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    CHILD_EXPECT(20, GPStorageLogin(p, GP_ROLE_SO, u8(kDefault), n32(kDefault)) == GP_OK);
    return 0;
  });
  ASSERT_EQ(rc, 0);

  // A restart keeps the counters (the limit and period are set again by the host).
  rc = gptest::in_child([&] {
    if (GPInit(1, 1, nullptr) != GP_OK) return 1;
    gptest::Provider p;
    CHILD_EXPECT(2, gp_global_context()->login[0].failures == 2);
    uint32_t limit = 2, block = 60;
    GPSetProvParam(nullptr, PP_LoginAttempt, &limit, 4);
    GPSetProvParam(nullptr, PP_BlockTime, &block, 4);
    CHILD_EXPECT(3, GPStorageLogin(p, GP_ROLE_USER, u8(kDefault), n32(kDefault)) == GP_ERR_PIN_LOCKED);
    // Initialising the user passphrase needs the officer's session, and is refused while he is locked.
    CHILD_EXPECT(4, GPStorageInitUserPassphrase(p, u8(kUserPin), n32(kUserPin)) == GP_ERR_NOT_LOGGED_IN);
    CHILD_EXPECT(5, file_header().so_failures == 0);
    return 0;
  });
  EXPECT_EQ(rc, 0);
}

// A new passphrase leaves no copy of the container under the old one: a container damaged afterwards does not
// bring the old passphrase back.
TEST(KeystoreSession, AChangedPassphraseLeavesNoOldCopy) {
  const std::string next = "next passphrase";
  int rc = gptest::in_child([&] {
    if (GPInit(1, 1, nullptr) != GP_OK) return 1;
    gptest::Provider p;
    CHILD_EXPECT(2, GPStorageInit(p, u8(kDefault), n32(kDefault)) == GP_OK);
    CHILD_EXPECT(3, GPStorageInitUserPassphrase(p, u8(kUserPin), n32(kUserPin)) == GP_OK);
    CHILD_EXPECT(4, GPStorageLogin(p, GP_ROLE_USER, u8(kUserPin), n32(kUserPin)) == GP_OK);
    CHILD_EXPECT(5,
                 GPStorageChangePassphrase(p, GP_ROLE_USER, u8(kUserPin), n32(kUserPin), u8(next), n32(next)) == GP_OK);
    CHILD_EXPECT(6, !std::filesystem::exists(container_path() + ".bak"));
    {
      std::fstream file(container_path(), std::ios::in | std::ios::out | std::ios::binary);
      file.seekp(0);
      file.put('\0');
    }
    CHILD_EXPECT(7, GPStorageLogin(p, GP_ROLE_USER, u8(kUserPin), n32(kUserPin)) != GP_OK);
    return 0;
  });
  EXPECT_EQ(rc, 0);
}

// The counters in the file are another process's word, or a file writer's: a failure time far ahead locks, one far
// back does not, and neither overflows the lock test.
TEST(KeystoreSession, FailureTimesFromTheFileNeverOverflow) {
  int rc = gptest::in_child([&] {
    if (GPInit(1, 1, nullptr) != GP_OK) return 1;
    gptest::Provider p;
    uint32_t limit = 3, block = 60;
    GPSetProvParam(nullptr, PP_LoginAttempt, &limit, 4);
    GPSetProvParam(nullptr, PP_BlockTime, &block, 4);
    CHILD_EXPECT(2, GPStorageLogin(p, GP_ROLE_USER, u8(kDefault), n32(kDefault)) == GP_OK);
    GPLoginPolicy user = gp_global_context()->login[0];
    const GPLoginPolicy so = gp_global_context()->login[1];
    user.failures = 3;
    user.last_failure = INT64_MAX;
    CHILD_EXPECT(3, gp_storage_write_counters(gp_prov(p), &user, &so));
    CHILD_EXPECT(4, GPStorageLogin(p, GP_ROLE_USER, u8(kDefault), n32(kDefault)) == GP_ERR_PIN_LOCKED);
    user.last_failure = INT64_MIN;
    CHILD_EXPECT(5, gp_storage_write_counters(gp_prov(p), &user, &so));
    CHILD_EXPECT(6, GPStorageLogin(p, GP_ROLE_USER, u8(kDefault), n32(kDefault)) == GP_OK);
    return 0;
  });
  EXPECT_EQ(rc, 0);
}

TEST(KeystoreSession, ArgumentChecks) {
  // An empty new passphrase is refused before anything else, even before GPInit.
  EXPECT_EQ(GPStorageChangePassphrase(nullptr, 1, nullptr, 0, nullptr, 0), static_cast<GPStatus>(GP_ERR_INVALID_ARG));
  EXPECT_EQ(GPStorageLogin(nullptr, 1, u8(kDefault), 8), static_cast<GPStatus>(GP_ERR_NOT_INITIALIZED));
  gptest::init();
  gptest::Provider p;
  EXPECT_EQ(GPStorageLogin(nullptr, 1, u8(kDefault), 8), static_cast<GPStatus>(GP_ERR_INVALID_HANDLE));
  EXPECT_EQ(GPStorageLogin(p, 1, nullptr, 8), static_cast<GPStatus>(GP_ERR_INVALID_ARG));
  EXPECT_EQ(GPStorageLogin(p, 1, u8(kDefault), 0), static_cast<GPStatus>(GP_ERR_INVALID_ARG));
  GPKeyHandle* out = nullptr;
  EXPECT_EQ(GPEnumKeys(p, nullptr, nullptr), static_cast<GPStatus>(GP_ERR_INVALID_ARG));
  EXPECT_EQ(GPDeleteKeyPair(nullptr), static_cast<GPStatus>(GP_ERR_INVALID_HANDLE));
  GPKeyHandle* secret = nullptr;
  ASSERT_EQ(GPGenKey(p, GP_CIPHER_KUZNYECHIK, &secret), static_cast<GPStatus>(GP_OK));
  EXPECT_EQ(GPEnumKeys(p, secret, &out), static_cast<GPStatus>(GP_ERR_INVALID_HANDLE));
  EXPECT_EQ(GPDeleteKeyPair(secret), static_cast<GPStatus>(GP_ERR_INVALID_HANDLE));
  GPDestroyKey(secret);
  uint32_t must = 0;
  EXPECT_EQ(GPStoragePassphraseMustChange(p, GP_ROLE_USER, &must), static_cast<GPStatus>(GP_ERR_NOT_LOGGED_IN));
}

TEST(KeystoreSession, ConfiguredDefaultPassphrase) {
  const std::string configured = "site default";
  gptest::init();
  ASSERT_EQ(GPStorageSetDefaultPassphrase(u8(configured), n32(configured)), static_cast<GPStatus>(GP_OK));
  gptest::Provider p;
  uint32_t limit = 5;
  ASSERT_EQ(GPSetProvParam(nullptr, PP_LoginAttempt, &limit, 4), static_cast<GPStatus>(GP_OK));
  EXPECT_EQ(GPStorageLogin(p, GP_ROLE_SO, u8(kDefault), n32(kDefault)), static_cast<GPStatus>(GP_ERR_NOT_LOGGED_IN));
  EXPECT_EQ(GPStorageLogin(p, GP_ROLE_SO, u8(configured), n32(configured)), static_cast<GPStatus>(GP_OK));
  uint32_t must = 0;
  EXPECT_EQ(GPStoragePassphraseMustChange(p, GP_ROLE_SO, &must), static_cast<GPStatus>(GP_OK));
  EXPECT_EQ(must, 1u);
}

// A login while the container cannot be opened (no descriptor left beyond the lock's) fails without
// moving the container aside or bringing back ".bak": the passphrase just set still opens it afterwards.
TEST(KeystoreSession, TransientReadFailureKeepsContainer) {
  // A fresh default container; the folder stays (a library started in this process already knows it).
  for (const std::string& name : kstest::files_starting(container_folder(), "csp_storage.pfx")) {
    std::error_code ec;
    std::filesystem::remove(container_folder() + "/" + name, ec);
  }
  int rc = gptest::in_child([&] {
    if (GPInit(1, 1, nullptr) != GP_OK) return 1;
    gptest::Provider p;
    uint32_t limit = 5;  // the failed attempt below must not lock the officer out
    CHILD_EXPECT(2, GPSetProvParam(nullptr, PP_LoginAttempt, &limit, 4) == GP_OK);
    CHILD_EXPECT(
        3, GPStorageChangePassphrase(p, GP_ROLE_SO, u8(kDefault), n32(kDefault), u8(kSoPin), n32(kSoPin)) == GP_OK);
    // The change keeps no copy under the old passphrase; the login's save of the counters keeps the new one.
    CHILD_EXPECT(11, GPStorageLogin(p, GP_ROLE_SO, u8(kSoPin), n32(kSoPin)) == GP_OK);
    const asn_bytes container = kstest::read_file(container_path());
    const asn_bytes backup = kstest::read_file(container_path() + ".bak");
    CHILD_EXPECT(4, !container.empty() && !backup.empty());
    GPStatus starved_login;
    {
      kstest::DescriptorsExhausted starved(1);
      if (!starved.ok()) return 100;
      starved_login = GPStorageLogin(p, GP_ROLE_SO, u8(kSoPin), n32(kSoPin));
    }
    CHILD_EXPECT(5, starved_login == GP_ERR_NOT_LOGGED_IN);
    CHILD_EXPECT(6, kstest::read_file(container_path()) == container);
    CHILD_EXPECT(7, kstest::read_file(container_path() + ".bak") == backup);
    CHILD_EXPECT(8, kstest::files_starting(container_folder(), "csp_storage.pfx.damaged-").empty());
    CHILD_EXPECT(9, GPStorageLogin(p, GP_ROLE_SO, u8(kSoPin), n32(kSoPin)) == GP_OK);
    CHILD_EXPECT(10, GPStorageLogin(p, GP_ROLE_SO, u8(kDefault), n32(kDefault)) == GP_ERR_NOT_LOGGED_IN);
    return 0;
  });
  if (rc == 100) GTEST_SKIP() << "cannot exhaust the descriptors here";
  EXPECT_EQ(rc, 0);
}

// Two processes storing key pairs into one container at the same time lose none.
TEST(KeystoreSession, TwoProcessesStoringPairsLoseNone) {
  ASSERT_EQ(gptest::in_child([&] {
              if (GPInit(1, 1, nullptr) != GP_OK) return 1;
              gptest::Provider p;
              CHILD_EXPECT(2, GPStorageInit(p, u8(kDefault), n32(kDefault)) == GP_OK);
              CHILD_EXPECT(3, GPStorageInitUserPassphrase(p, u8(kUserPin), n32(kUserPin)) == GP_OK);
              return 0;
            }),
            0);
  constexpr int kEach = 3;
  auto writer = [&] {
    if (GPInit(1, 1, nullptr) != GP_OK) return 1;
    gptest::Provider p;
    CHILD_EXPECT(2, GPStorageLogin(p, GP_ROLE_USER, u8(kUserPin), n32(kUserPin)) == GP_OK);
    for (int i = 0; i < kEach; ++i) {
      GPKeyHandle* k = nullptr;
      CHILD_EXPECT(3, GPGenKeyPair(p, GP_KEYPAIR_STORED_GOST2012_256, 0, &k) == GP_OK);
      GPDestroyKey(k);
    }
    return 0;
  };
  gptest::root();
  fflush(nullptr);
  pid_t a = fork();
  if (a == 0) _exit(writer());
  pid_t b = fork();
  if (b == 0) _exit(writer());
  for (pid_t pid : {a, b}) {
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
  EXPECT_EQ(gptest::in_child([&] {
              if (GPInit(1, 1, nullptr) != GP_OK) return 1;
              gptest::Provider p;
              return enumerate(p).size() == 2u * kEach ? 0 : 2;
            }),
            0);
}

// The record rules of the two parts: what survives a re-keyed user part, certificate entries of the
// security officer, and deletion by the roles that are logged in.
TEST(KeystoreSession, RecordRules) {
  gptest::init();
  gptest::Provider p;
  ASSERT_EQ(GPStorageInit(p, u8(kDefault), n32(kDefault)), static_cast<GPStatus>(GP_OK));
  ASSERT_EQ(GPStorageInitUserPassphrase(p, u8(kUserPin), n32(kUserPin)), static_cast<GPStatus>(GP_OK));
  const std::string cert = "certificate";
  GPBlob cert_blob{u8(cert), n32(cert)};

  GPKeyHandle* user_pair = nullptr;
  ASSERT_EQ(GPGenKeyPair(p, GP_KEYPAIR_STORED_GOST2012_256, 0, &user_pair), static_cast<GPStatus>(GP_OK));
  GPKeyHandle* bare = nullptr;  // an officer entry without certificate
  ASSERT_EQ(GPGenKeyPair(p, GP_KEYPAIR_STORED_GOST2012_256, GP_KEYPAIR_TRUSTED, &bare), static_cast<GPStatus>(GP_OK));
  GPKeyHandle* certified = nullptr;
  ASSERT_EQ(GPGenKeyPair(p, GP_KEYPAIR_STORED_GOST2012_256, GP_KEYPAIR_TRUSTED, &certified),
            static_cast<GPStatus>(GP_OK));
  ASSERT_EQ(GPSetKeyParam(certified, KP_certificate, &cert_blob), static_cast<GPStatus>(GP_OK));
  const uint64_t user_id = gp_stored(user_pair)->id, bare_id = gp_stored(bare)->id, cert_id = gp_stored(certified)->id;

  // Enumeration lists the user's pair and the certified officer entry; storing an officer entry drops
  // the earlier one without certificate.
  auto listed = enumerate(p);
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0].first, user_id);
  EXPECT_EQ(listed[1].first, cert_id);
  EXPECT_EQ(gp_storage_find_pair(gp_prov(p), bare_id), nullptr);

  // A certificate changed in the index: skipped by enumeration, found without certificate.
  {
    GPContainerContents c;
    ASSERT_TRUE(container_split(kstest::read_file(container_path()), c));
    auto index = cert_index_parse(c.index.data(), c.index.size());
    ASSERT_EQ(index.size(), 1u);
    index[0].certificate.back() ^= 1;
    c.index = cert_index_write(index);
    kstest::write_file(container_path(), container_join(c));
    EXPECT_EQ(enumerate(p).size(), 1u);
    GPStoredKeyPair* r = gp_storage_find_pair(gp_prov(p), cert_id);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->certificate, nullptr);
    EXPECT_EQ(r->part, 1u);
    gp_stored_record_free(gp_prov(p), r);
  }

  // Deleting with only the user logged in removes user-part bags, not the officer's entries.
  GPStorageLogout(p, GP_ROLE_SO);
  ASSERT_EQ(GPDeleteKeyPair(user_pair), static_cast<GPStatus>(GP_OK));
  EXPECT_EQ(gp_storage_find_pair(gp_prov(p), user_id), nullptr);
  ASSERT_EQ(GPDeleteKeyPair(certified), static_cast<GPStatus>(GP_OK));
  GPStoredKeyPair* still = gp_storage_find_pair(gp_prov(p), cert_id);
  EXPECT_NE(still, nullptr);
  gp_stored_record_free(gp_prov(p), still);

  // Re-initialising the user passphrase without the user's key keeps public data, drops private keys.
  GPKeyHandle* second = nullptr;
  ASSERT_EQ(GPGenKeyPair(p, GP_KEYPAIR_STORED_GOST2012_512, 0, &second), static_cast<GPStatus>(GP_OK));
  const uint64_t second_id = gp_stored(second)->id;
  GPStorageLogout(p, GP_ROLE_USER);
  ASSERT_EQ(GPStorageLogin(p, GP_ROLE_SO, u8(kDefault), n32(kDefault)), static_cast<GPStatus>(GP_OK));
  const std::string new_pin = "another user passphrase";
  ASSERT_EQ(GPStorageInitUserPassphrase(p, u8(new_pin), n32(new_pin)), static_cast<GPStatus>(GP_OK));
  GPStoredKeyPair* kept = gp_storage_find_pair(gp_prov(p), second_id);
  ASSERT_NE(kept, nullptr);
  EXPECT_EQ(kept->public_length, 128u);
  EXPECT_EQ(kept->private_key, nullptr);
  EXPECT_EQ(kept->curve, 8u);
  gp_stored_record_free(gp_prov(p), kept);
  for (GPKeyHandle* k : {user_pair, bare, certified, second}) GPDestroyKey(k);
}
