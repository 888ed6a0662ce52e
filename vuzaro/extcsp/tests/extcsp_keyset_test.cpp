// Key containers through the Crypt* calls: providers, readers from the settings, creation and opening by name,
// PINs, user keys, signatures, certificates, extensions and deletion.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <vt_test/private_root.h>

#include <dirmap/dirmap.h>
#include <registry/registry.h>

#include "extcsp_test_util.h"

using namespace extcsp_test;
namespace fs = std::filesystem;

namespace {

// Folder paths behind the three configured readers; tests use them to look at a container directly
// on disk, past the Crypt* calls.
struct Readers {
  std::string registry, flash, card;
};

// REGISTRY and a card reader with their folders, FLASH without its medium.
Readers set_readers() {
  // The folders sit under the private root under one fixed name, so tests calling this share them.
  // Container names therefore differ from test to test, and the tests delete their containers at
  // the end.
  const std::string base = vt_test::privateRoot() + "/keyset-readers";
  Readers r{base + "/registry", base + "/flash", base + "/card"};
  fs::create_directories(r.registry);
  fs::create_directories(r.card);
  fs::create_directories(systemEtcDir());
  const std::string key = std::string(regKeyAgentParams()) + "\\ExtCsp\\Readers";
  std::string error;
  EXPECT_TRUE(registry::Store::update(
      registry::defaultPath(),
      [&](registry::Store& s) {
        // The value's name is the reader's name as it appears in a path such as \\.\REGISTRY\x,
        // and its data is that reader's folder. The flash path is registered although its folder
        // is not created, which is what the SCARD_W_REMOVED_CARD cases rely on.
        s.setValue(key, registry::Value{"REGISTRY", registry::REG_SZ, r.registry});
        s.setValue(key, registry::Value{"FLASH", registry::REG_SZ, r.flash});
        s.setValue(key, registry::Value{"Card 0", registry::REG_SZ, r.card});
        return true;
      },
      &error))
      << error;
  return r;
}

// Asks for the size first, then fills the buffer with the same flags. The reported length counts
// the closing zero, so one byte is cut off, and a length of 0 gives an empty string. A failure
// comes back as text starting with "<error", which the container enumeration uses as its end mark.
std::string text_param(HCRYPTPROV p, DWORD param, DWORD flags = 0) {
  DWORD n = 0;
  if (!CryptGetProvParam(p, param, nullptr, &n, flags)) return "<error " + std::to_string(GetLastError()) + ">";
  std::string out(n, '\0');
  if (!CryptGetProvParam(p, param, reinterpret_cast<BYTE*>(out.data()), &n, flags)) return "<error>";
  out.resize(n ? n - 1 : 0);
  return out;
}

// Wraps the PIN in a PIN_RECORD and sets it as a provider parameter. With PP_CHANGE_PIN as param
// the same record carries the new PIN. The result is returned unchecked, so callers can expect a
// refusal and then read GetLastError.
bool present_pin(HCRYPTPROV p, const char* pin, DWORD param = PP_PIN) {
  PIN_RECORD record{0, pin};
  return CryptSetProvParam(p, param, reinterpret_cast<const BYTE*>(&record), 0);
}

// The caller owns the returned handle and must destroy it before releasing p. The checks here are
// EXPECT, so a failure is recorded but the function still returns, with 0 if the hash could not be
// created. The algorithm has to fit the size of the key that will sign.
HCRYPTHASH hash_of(HCRYPTPROV p, const std::string& message, ALG_ID alg = CALG_GR3411_2012_256) {
  HCRYPTHASH h = 0;
  EXPECT_TRUE(CryptCreateHash(p, alg, 0, 0, &h));
  EXPECT_TRUE(CryptHashData(h, reinterpret_cast<const BYTE*>(message.data()), static_cast<DWORD>(message.size()), 0));
  return h;
}

// Returns an empty result when either the size query or the signing fails, so callers test for
// emptiness or size and then look at GetLastError. The hash stays the caller's.
Bytes sign(HCRYPTHASH h, DWORD spec) {
  DWORD n = 0;
  if (!CryptSignHashA(h, spec, nullptr, 0, nullptr, &n)) return {};
  Bytes out(n);
  if (!CryptSignHashA(h, spec, nullptr, 0, out.data(), &n)) return {};
  out.resize(n);
  return out;
}

TEST(ExtCspKeysets, EnumerateProviders) {
  std::vector<DWORD> types;
  // The loop has no upper bound of its own: it ends on the first index that fails, and that
  // failure must be ERROR_NO_MORE_ITEMS rather than some other error.
  for (DWORD i = 0;; ++i) {
    DWORD type = 0, n = 0;
    if (!CryptEnumProvidersA(i, nullptr, 0, &type, nullptr, &n)) {
      EXPECT_EQ(GetLastError(), ERROR_NO_MORE_ITEMS);
      break;
    }
    std::string name(n, '\0');
    ASSERT_TRUE(CryptEnumProvidersA(i, nullptr, 0, &type, name.data(), &n));
    // rfind with position 0 can match only at the start, so this is a prefix test; the closing
    // zero left at the end of name does not disturb it.
    EXPECT_EQ(name.rfind("Vuzaro-Pro", 0), 0u) << name;
    types.push_back(type);
  }
  // Compares whole vectors, so the order of enumeration counts as well as the set of types.
  EXPECT_EQ(types, (std::vector<DWORD>{PROV_GOST_2001_DH, PROV_GOST_2012_256, PROV_GOST_2012_512}));
}

TEST(ExtCspKeysets, ContainerLifeThroughCryptCalls) {
  const Readers readers = set_readers();
  // Each pass uses its own container, since the name ends with the type's number. The sizes
  // expected below double for the 512-bit type.
  for (const DWORD type : {PROV_GOST_2012_256, PROV_GOST_2012_512}) {
    const std::string name = "life-" + std::to_string(type);
    const std::string fqcn = "\\\\.\\REGISTRY\\" + name;
    HCRYPTPROV p = 0;
    ASSERT_TRUE(CryptAcquireContextA(&p, fqcn.c_str(), nullptr, type, CRYPT_NEWKEYSET)) << std::hex << GetLastError();
    HCRYPTPROV again = 0;
    // A second creation under the same name must be refused instead of replacing the container
    // that p has open.
    EXPECT_FALSE(CryptAcquireContextA(&again, fqcn.c_str(), nullptr, type, CRYPT_NEWKEYSET));
    EXPECT_EQ(GetLastError(), NTE_EXISTS);
    // The same container is reported in three forms: the bare name, the full \\.\reader\name path,
    // and reader\name without the leading part.
    EXPECT_EQ(text_param(p, PP_CONTAINER), name);
    EXPECT_EQ(text_param(p, PP_FQCN), fqcn);
    EXPECT_EQ(text_param(p, PP_UNIQUE_CONTAINER), "REGISTRY\\" + name);

    // The login proof reads only after a PIN; the first PIN of a new container becomes its PIN.
    DWORD state = 0, n = 4;
    EXPECT_FALSE(CryptGetProvParam(p, PP_VERSION_EX, reinterpret_cast<BYTE*>(&state), &n, 0));
    ASSERT_TRUE(present_pin(p, "1234"));
    ASSERT_TRUE(CryptGetProvParam(p, PP_VERSION_EX, reinterpret_cast<BYTE*>(&state), &n, 0));
    EXPECT_EQ(state, 1u);

    HCRYPTKEY user = 0;
    // A new container has no key pair, so this fails until CryptGenKey makes one.
    EXPECT_FALSE(CryptGetUserKey(p, AT_KEYEXCHANGE, &user));
    EXPECT_EQ(GetLastError(), NTE_NO_KEY);
    ASSERT_TRUE(CryptGenKey(p, AT_KEYEXCHANGE, 0, &user)) << std::hex << GetLastError();
    DWORD bits = 0;
    // n is both input and output in these calls, so it is set again before each new query.
    n = 4;
    ASSERT_TRUE(CryptGetKeyParam(user, KP_KEYLEN, reinterpret_cast<BYTE*>(&bits), &n, 0));
    // The length is that of the public key, two coordinates: 2 * 32 * 8 = 512 bits, or 2 * 64 * 8
    // = 1024 bits.
    EXPECT_EQ(bits, type == PROV_GOST_2012_512 ? 1024u : 512u);

    // A signature verifies under the user key and under its exported public key; a flipped byte does not.
    HCRYPTHASH h = hash_of(p, "message", type == PROV_GOST_2012_512 ? CALG_GR3411_2012_512 : CALG_GR3411_2012_256);
    const Bytes sig = sign(h, AT_KEYEXCHANGE);
    // A signature is two numbers of the key's size: 2 * 32 = 64 bytes, or 2 * 64 = 128.
    ASSERT_EQ(sig.size(), type == PROV_GOST_2012_512 ? 128u : 64u) << std::hex << GetLastError();
    EXPECT_TRUE(CryptVerifySignatureA(h, sig.data(), static_cast<DWORD>(sig.size()), user, nullptr, 0))
        << std::hex << GetLastError();
    n = 0;
    ASSERT_TRUE(CryptExportKey(user, 0, PUBLICKEYBLOB, 0, nullptr, &n));
    Bytes blob(n);
    ASSERT_TRUE(CryptExportKey(user, 0, PUBLICKEYBLOB, 0, blob.data(), &n));
    // The exported key goes into a separate context, so the verification below combines a hash
    // made in p with a key held by verifier. pub outlives the first p and is used again after the
    // container is reopened.
    HCRYPTPROV verifier = acquire(type);
    HCRYPTKEY pub = 0;
    ASSERT_TRUE(CryptImportKey(verifier, blob.data(), n, 0, 0, &pub)) << std::hex << GetLastError();
    EXPECT_TRUE(CryptVerifySignatureA(h, sig.data(), static_cast<DWORD>(sig.size()), pub, nullptr, 0));
    Bytes bad = sig;
    // Flips the lowest bit of one byte; the length stays right, so the refusal must come from the
    // signature check and not from a size check.
    bad[5] ^= 1;
    EXPECT_FALSE(CryptVerifySignatureA(h, bad.data(), static_cast<DWORD>(bad.size()), pub, nullptr, 0));
    EXPECT_EQ(GetLastError(), NTE_BAD_SIGNATURE);
    CryptDestroyHash(h);

    // Certificate and extension are kept in the container.
    const Bytes cert = {0x30, 0x03, 0x02, 0x01, 0x05};
    ASSERT_TRUE(CryptSetKeyParam(user, KP_CERTIFICATE, cert.data(), 0)) << std::hex << GetLastError();
    const Bytes ext_value = {1, 2, 3, 4};
    // The extension is an OID string, a zero second field and a counted value; the 4 must match
    // the size of ext_value, which the record only points to.
    CONTAINER_EXTENSION ext{"1.1.2.3.5.8", 0, {4, ext_value.data()}};
    ASSERT_TRUE(CryptSetProvParam(p, PP_CONTAINER_EXTENSION, reinterpret_cast<const BYTE*>(&ext), 0));
    // Key and context are let go before reopening, so the certificate and extension read back
    // below have to come from the stored container and not from these handles.
    CryptDestroyKey(user);
    ASSERT_TRUE(CryptReleaseContext(p, 0));

    // Opened again by its bare name: public key at once, the private key only after the PIN.
    ASSERT_TRUE(CryptAcquireContextA(&p, name.c_str(), nullptr, type, 0)) << std::hex << GetLastError();
    ASSERT_TRUE(CryptGetUserKey(p, AT_KEYEXCHANGE, &user));
    n = 0;
    ASSERT_TRUE(CryptGetKeyParam(user, KP_CERTIFICATE, nullptr, &n, 0));
    Bytes cert_back(n);
    ASSERT_TRUE(CryptGetKeyParam(user, KP_CERTIFICATE, cert_back.data(), &n, 0));
    EXPECT_EQ(cert_back, cert);
    n = 0;
    ASSERT_TRUE(CryptGetProvParam(p, PP_ENUM_CONTAINER_EXTENSION, nullptr, &n, CRYPT_FIRST));
    Bytes record(n);
    ASSERT_TRUE(CryptGetProvParam(p, PP_ENUM_CONTAINER_EXTENSION, record.data(), &n, CRYPT_FIRST));
    // The record is 8 bytes of header, the 4 bytes of the value, and the OID text with its closing
    // zero: "1.1.2.3.5.8" has 11 characters, so 12, giving 24 in all. That is why the value is
    // read at offset 8, its length at offset 4 and the OID at offset 12.
    ASSERT_EQ(n, 8u + 4u + 12u);
    EXPECT_EQ(record[4], 4);
    EXPECT_EQ(Bytes(record.begin() + 8, record.begin() + 12), ext_value);
    EXPECT_STREQ(reinterpret_cast<const char*>(record.data() + 12), "1.1.2.3.5.8");
    // Without CRYPT_FIRST the enumeration goes on from the last record; only one extension was
    // stored, so it must end here.
    EXPECT_FALSE(CryptGetProvParam(p, PP_ENUM_CONTAINER_EXTENSION, record.data(), &n, 0));
    EXPECT_EQ(GetLastError(), ERROR_NO_MORE_ITEMS);

    h = hash_of(p, "second", type == PROV_GOST_2012_512 ? CALG_GR3411_2012_512 : CALG_GR3411_2012_256);
    // Signing with no PIN presented fails with the same code as a wrong PIN, so the two cases
    // cannot be told apart by the error.
    EXPECT_TRUE(sign(h, AT_KEYEXCHANGE).empty());
    EXPECT_EQ(GetLastError(), SCARD_W_WRONG_CHV);
    EXPECT_FALSE(present_pin(p, "4321"));
    EXPECT_EQ(GetLastError(), SCARD_W_WRONG_CHV);
    ASSERT_TRUE(present_pin(p, "1234"));
    // Signs with the hash whose earlier signing was refused: the failed attempt must leave h
    // usable, and the wrong PIN must not block the right one.
    const Bytes sig2 = sign(h, AT_KEYEXCHANGE);
    ASSERT_FALSE(sig2.empty());
    // pub was exported before the container was closed, so this shows that the reopened container
    // still signs with the same private key.
    EXPECT_TRUE(CryptVerifySignatureA(h, sig2.data(), static_cast<DWORD>(sig2.size()), pub, nullptr, 0));
    CryptDestroyHash(h);

    // A PIN change holds for later contexts.
    ASSERT_TRUE(present_pin(p, "5678", PP_CHANGE_PIN)) << std::hex << GetLastError();
    HCRYPTPROV other = 0;
    // A second context is opened while p stays open, so the new PIN has to be seen through the
    // container and not only through the context that changed it.
    ASSERT_TRUE(CryptAcquireContextA(&other, fqcn.c_str(), nullptr, type, 0));
    EXPECT_FALSE(present_pin(other, "1234"));
    EXPECT_TRUE(present_pin(other, "5678"));

    // Listed by the readers; deleted through the context, then gone.
    bool listed = false;
    // Only the first pass carries CRYPT_FIRST, which starts the listing; later passes drop it so
    // that the listing moves on instead of starting over. CRYPT_FQCN makes the names comparable
    // with fqcn.
    for (DWORD flags = CRYPT_FIRST | CRYPT_FQCN;; flags = CRYPT_FQCN) {
      const std::string found = text_param(other, PP_ENUMCONTAINERS, flags);
      if (found.rfind("<error", 0) == 0) break;
      listed = listed || found == fqcn;
    }
    EXPECT_TRUE(listed);
    // The deletion goes through other while p and user are still open on the same container. Their
    // handles remain to be closed afterwards, keys before the contexts they belong to.
    ASSERT_TRUE(CryptSetProvParam(other, PP_DELETE_KEYSET, nullptr, 0));
    EXPECT_FALSE(CryptAcquireContextA(&again, fqcn.c_str(), nullptr, type, 0));
    EXPECT_EQ(GetLastError(), NTE_KEYSET_NOT_DEF);
    CryptDestroyKey(user);
    CryptDestroyKey(pub);
    CryptReleaseContext(other, 0);
    CryptReleaseContext(p, 0);
    CryptReleaseContext(verifier, 0);
  }
}

TEST(ExtCspKeysets, ReadersAndRefusals) {
  const Readers readers = set_readers();
  HCRYPTPROV p = 0;
  // Each row pairs a container path and flags with the exact error wanted. A known reader without
  // its folder differs from an unknown reader, and an empty name, ".." or a name with a slash is a
  // bad parameter, not a container that was not found. Two flags that contradict each other are
  // refused as flags.
  const struct {
    const char* container;
    DWORD flags, error;
  } refused[] = {
      {"\\\\.\\FLASH\\x", CRYPT_NEWKEYSET, SCARD_W_REMOVED_CARD},
      {"\\\\.\\FLASH\\x", 0, SCARD_W_REMOVED_CARD},
      {"\\\\.\\NOSUCH\\x", 0, NTE_BAD_KEYSET_PARAM},
      {"\\\\.\\REGISTRY\\", 0, NTE_BAD_KEYSET_PARAM},
      {"\\\\.\\REGISTRY\\..", 0, NTE_BAD_KEYSET_PARAM},
      {"\\\\.\\REGISTRY\\a/b", 0, NTE_BAD_KEYSET_PARAM},
      {"no such container", 0, NTE_KEYSET_NOT_DEF},
      {"x", CRYPT_NEWKEYSET | CRYPT_DELETEKEYSET, NTE_BAD_FLAGS},
  };
  for (const auto& r : refused) {
    EXPECT_FALSE(CryptAcquireContextA(&p, r.container, nullptr, PROV_GOST_2012_256, r.flags)) << r.container;
    EXPECT_EQ(GetLastError(), r.error) << r.container;
    // A refused call must leave no handle behind; p starts at 0 and every row is expected to fail,
    // so it has to be 0 each time.
    EXPECT_EQ(p, 0u);
  }
  // A container another process holds is busy for a PIN, and free again once let go.
  ASSERT_TRUE(CryptAcquireContextA(&p, "\\\\.\\REGISTRY\\busy", nullptr, PROV_GOST_2012_256, CRYPT_NEWKEYSET));
  {
    // The container is a filesystem entry named after it in the reader's folder. flock belongs to
    // the open file description, so a lock taken through this separate open conflicts with other
    // opens even inside the same process, and no second process is needed.
    const int fd = open((readers.registry + "/busy").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(flock(fd, LOCK_EX), 0);
    EXPECT_FALSE(present_pin(p, "1111"));
    EXPECT_EQ(GetLastError(), 170u);  // ERROR_BUSY
    // Closing the only descriptor of this open drops the lock, which lets the same PIN through
    // just below.
    close(fd);
  }
  EXPECT_TRUE(present_pin(p, "1111"));
  EXPECT_TRUE(CryptSetProvParam(p, PP_DELETE_KEYSET, nullptr, 0));
  CryptReleaseContext(p, 0);
  p = 0;

  // A card container: created in its reader, deleted with CRYPT_DELETEKEYSET.
  ASSERT_TRUE(CryptAcquireContextA(&p, "\\\\.\\Card 0\\card key", nullptr, PROV_GOST_2012_256, CRYPT_NEWKEYSET));
  EXPECT_TRUE(fs::exists(readers.card + "/card key"));
  CryptReleaseContext(p, 0);
  // Deletion by bare name: no reader is given, so the container has to be found among the
  // configured ones.
  ASSERT_TRUE(CryptAcquireContextA(&p, "card key", nullptr, PROV_GOST_2012_256, CRYPT_DELETEKEYSET));
  // p still held the released handle's value from above, so this checks that a deleting call sets
  // it to 0; there is no context to release.
  EXPECT_EQ(p, 0u);
  EXPECT_FALSE(fs::exists(readers.card + "/card key"));
}

// Returns the wait status from pclose, not a plain exit code, so callers only compare it with 0;
// -1 means the command could not be started. Output is appended to out, or dropped when out is
// null, and is read to its end before pclose so that the command cannot stall on a full pipe.
int run(const std::string& command, std::string* out) {
  FILE* pipe = popen((command + " 2>&1").c_str(), "r");
  if (pipe == nullptr) return -1;
  char buffer[512];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0)
    if (out) out->append(buffer, n);
  return pclose(pipe);
}

// The stream is a temporary, so the file is flushed and closed by the end of the statement and a
// command started next sees all of it. Earlier content is replaced, which the tests use to swap in
// a changed signature.
void write_file(const std::string& path, const Bytes& bytes) {
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// The SubjectPublicKeyInfo of a user key from its PUBLICKEYBLOB (the blob ends with x and y little-endian).
Bytes spki_of(const Bytes& blob, bool big) {
  const size_t coord = big ? 64 : 32;
  // Counting back from the end makes the length of the blob's header irrelevant, but the blob must
  // hold at least 2 * coord bytes.
  const Bytes xy(blob.end() - static_cast<long>(2 * coord), blob.end());
  // The key's OID, its curve (and for 256 bits its digest), then the BIT STRING around the OCTET STRING of x || y.
  Bytes out = big ? unhex("3081a0301706082a85030701010102300b06092a850307010201020303818400048180")
                  : unhex("3068302106082a85030701010101301506092a850307010201010106082a850307010102020343000440");
  // The prefixes carry fixed lengths, so exactly 64 or 128 bytes must follow them.
  out.insert(out.end(), xy.begin(), xy.end());
  return out;
}

// OpenSSL's GOST engine, when installed, verifies the container's signatures over the same message (s || r,
// big-endian), and not a changed one.
TEST(ExtCspKeysets, SignaturesVerifyWithOpenSsl) {
  std::string probe;
  if (run("openssl engine gost -t", &probe) != 0 || probe.find("available") == std::string::npos)
    GTEST_SKIP() << "OpenSSL's GOST engine is not installed";
  const Readers readers = set_readers();
  const std::string dir = vt_test::privateRoot() + "/openssl-check";
  fs::create_directories(dir);
  for (const DWORD type : {PROV_GOST_2012_256, PROV_GOST_2012_512}) {
    const bool big = type == PROV_GOST_2012_512;
    const std::string fqcn = "\\\\.\\REGISTRY\\openssl-" + std::to_string(type);
    HCRYPTPROV p = 0;
    ASSERT_TRUE(CryptAcquireContextA(&p, fqcn.c_str(), nullptr, type, CRYPT_NEWKEYSET));
    // The PIN is set before the key is made and used, as signing in a container needs it.
    ASSERT_TRUE(present_pin(p, "pin"));
    HCRYPTKEY user = 0;
    // This pair is made as AT_SIGNATURE, so the signing below has to name the same spec.
    ASSERT_TRUE(CryptGenKey(p, AT_SIGNATURE, 0, &user));
    DWORD n = 0;
    ASSERT_TRUE(CryptExportKey(user, 0, PUBLICKEYBLOB, 0, nullptr, &n));
    Bytes blob(n);
    ASSERT_TRUE(CryptExportKey(user, 0, PUBLICKEYBLOB, 0, blob.data(), &n));
    write_file(dir + "/pub.der", spki_of(blob, big));
    // The same bytes go to the file, which openssl digests itself because of -rawin, and to the
    // hash that the container signs.
    const std::string message = "signed by the container";
    write_file(dir + "/data.bin", Bytes(message.begin(), message.end()));
    HCRYPTHASH h = hash_of(p, message, big ? CALG_GR3411_2012_512 : CALG_GR3411_2012_256);
    const Bytes sig = sign(h, AT_SIGNATURE);
    ASSERT_FALSE(sig.empty());
    CryptDestroyHash(h);
    // The command names the signature file, not its content, so the one string serves both for the
    // good signature and, once sig.bin is overwritten, for the changed one.
    const std::string verify = "openssl pkeyutl -engine gost -verify -pubin -keyform DER -inkey " + dir +
                               "/pub.der -rawin -digest " + (big ? "md_gost12_512" : "md_gost12_256") + " -in " + dir +
                               "/data.bin -sigfile " + dir + "/sig.bin";
    write_file(dir + "/sig.bin", sig);
    std::string out;
    EXPECT_EQ(run(verify, &out), 0) << out;
    EXPECT_NE(out.find("Signature Verified Successfully"), std::string::npos) << out;
    Bytes bad = sig;
    // Changes one bit in the first half of the signature: 64 / 3 = 21 and 128 / 3 = 42, below 32
    // and 64.
    bad[sig.size() / 3] ^= 0x10;
    write_file(dir + "/sig.bin", bad);
    // run appends, so the text of the first check is cleared to keep it out of the failure
    // message.
    out.clear();
    EXPECT_NE(run(verify, &out), 0) << out;
    CryptDestroyKey(user);
    // The container is removed while its context is still open; left behind, it would make a later
    // CRYPT_NEWKEYSET under this name fail.
    CryptSetProvParam(p, PP_DELETE_KEYSET, nullptr, 0);
    CryptReleaseContext(p, 0);
  }
}

// Signatures of keys that OpenSSL's GOST engine made on each curve the layer's pairs take (CryptoPro A under both
// its names, tc26 256 A, tc26 512 A and C) verify under the bare public key imported from a PUBLICKEYBLOB, and a
// changed signature does not.
TEST(ExtCspKeysets, OpenSslSignaturesVerifyOnEveryCurve) {
  std::string probe;
  if (run("openssl engine gost -t", &probe) != 0 || probe.find("available") == std::string::npos)
    GTEST_SKIP() << "OpenSSL's GOST engine is not installed";
  // curve_oid is the complete DER element, tag and length included, so it can be placed in the
  // blob as it stands.
  struct Case {
    const char* algorithm;
    const char* paramset;
    const char* curve_oid;  // DER
  } cases[] = {
      {"gost2012_256", "A", "06072a850302022301"},       {"gost2012_256", "XA", "06072a850302022400"},
      {"gost2012_256", "TCA", "06092a8503070102010101"}, {"gost2012_512", "A", "06092a8503070102010201"},
      {"gost2012_512", "C", "06092a8503070102010203"},
  };
  const std::string dir = vt_test::privateRoot() + "/openssl-curves";
  fs::create_directories(dir);
  const std::string message = "signed by openssl";
  write_file(dir + "/data.bin", Bytes(message.begin(), message.end()));
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.algorithm) + " " + c.paramset);
    const bool big = std::string(c.algorithm) == "gost2012_512";
    // The three steps are joined with &&, so a failed one stops the rest and gives a status other
    // than 0. The files are reused by each case, which is why the streams are opened only after
    // the command has finished.
    const std::string make = std::string("openssl genpkey -engine gost -algorithm ") + c.algorithm +
                             " -pkeyopt paramset:" + c.paramset + " -out " + dir + "/key.pem && openssl pkey -engine " +
                             "gost -in " + dir + "/key.pem -pubout -outform DER -out " + dir + "/pub.der && " +
                             "openssl pkeyutl -engine gost -sign -inkey " + dir + "/key.pem -rawin -digest " +
                             (big ? "md_gost12_512" : "md_gost12_256") + " -in " + dir + "/data.bin -out " + dir +
                             "/sig.bin";
    std::string out;
    ASSERT_EQ(run(make, &out), 0) << out;
    std::ifstream spki_file(dir + "/pub.der", std::ios::binary), sig_file(dir + "/sig.bin", std::ios::binary);
    const Bytes spki((std::istreambuf_iterator<char>(spki_file)), std::istreambuf_iterator<char>());
    const Bytes sig((std::istreambuf_iterator<char>(sig_file)), std::istreambuf_iterator<char>());
    const size_t coord = big ? 64 : 32;
    // Guards the step back of 2 * coord bytes from the end of spki when the blob is built.
    ASSERT_GT(spki.size(), 2 * coord);
    ASSERT_EQ(sig.size(), 2 * coord);
    // The blob: its header, the curve's OID in a SEQUENCE, then x || y little-endian as the SPKI ends.
    const Bytes oid = unhex(c.curve_oid);
    Bytes blob = {PUBLICKEYBLOB, 0x20, 0, 0};
    // The bit count is 16 * coord, two coordinates of 8 bits a byte: 512 for 32 and 1024 for 64.
    // Both numbers are written lowest byte first, so 512 becomes 00 02 00 00.
    const uint32_t alg = big ? 0x2E3D : 0x2E49, bits = static_cast<uint32_t>(16 * coord);
    for (int i = 0; i < 4; ++i) blob.push_back(static_cast<uint8_t>(alg >> (8 * i)));
    blob.insert(blob.end(), {'M', 'A', 'G', '1'});
    for (int i = 0; i < 4; ++i) blob.push_back(static_cast<uint8_t>(bits >> (8 * i)));
    blob.push_back(0x30);
    // A single length byte is enough because the OID elements are 9 or 11 bytes, well under the
    // 128 where DER needs the long form.
    blob.push_back(static_cast<uint8_t>(oid.size()));
    blob.insert(blob.end(), oid.begin(), oid.end());
    blob.insert(blob.end(), spki.end() - static_cast<long>(2 * coord), spki.end());
    const DWORD type = big ? PROV_GOST_2012_512 : PROV_GOST_2012_256;
    HCRYPTPROV verifier = acquire(type);
    HCRYPTKEY pub = 0;
    ASSERT_TRUE(CryptImportKey(verifier, blob.data(), static_cast<DWORD>(blob.size()), 0, 0, &pub))
        << std::hex << GetLastError();
    // No container takes part here: hash and key both live in the verifier context, and no PIN is
    // presented.
    HCRYPTHASH h = hash_of(verifier, message, big ? CALG_GR3411_2012_512 : CALG_GR3411_2012_256);
    EXPECT_TRUE(CryptVerifySignatureA(h, sig.data(), static_cast<DWORD>(sig.size()), pub, nullptr, 0))
        << std::hex << GetLastError();
    Bytes bad = sig;
    bad[sig.size() / 3] ^= 0x10;
    EXPECT_FALSE(CryptVerifySignatureA(h, bad.data(), static_cast<DWORD>(bad.size()), pub, nullptr, 0));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(NTE_BAD_SIGNATURE));
    CryptDestroyHash(h);
    CryptDestroyKey(pub);
    CryptReleaseContext(verifier, 0);
  }
}

// A key OpenSSL's GOST engine made on a curve other than the usual one of its size (CryptoPro XchA, tc26 512 A)
// goes into a container as a PrivateKeyInfo; the container opened again tells its curve and checks its own
// signatures.
TEST(ExtCspKeysets, ImportedKeyKeepsItsCurve) {
  std::string probe;
  if (run("openssl engine gost -t", &probe) != 0 || probe.find("available") == std::string::npos)
    GTEST_SKIP() << "OpenSSL's GOST engine is not installed";
  // Only the reader settings and folders are needed; the returned paths are not used.
  set_readers();
  // curve is the dotted OID expected back from the reopened container, in the text form that
  // KP_SIGNATUREOID gives.
  struct Case {
    const char* algorithm;
    const char* paramset;
    const char* curve;
  } cases[] = {{"gost2012_256", "XA", "1.2.643.2.2.36.0"},
               {"gost2012_256", "TCA", "1.2.643.7.1.2.1.1.1"},
               {"gost2012_512", "A", "1.2.643.7.1.2.1.2.1"},
               {"gost2012_512", "C", "1.2.643.7.1.2.1.2.3"}};
  const std::string dir = vt_test::privateRoot() + "/openssl-import";
  fs::create_directories(dir);
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.algorithm) + " " + c.paramset);
    const bool big = std::string(c.algorithm) == "gost2012_512";
    std::string out;
    ASSERT_EQ(run(std::string("openssl genpkey -engine gost -algorithm ") + c.algorithm + " -pkeyopt paramset:" +
                      c.paramset + " -out " + dir + "/key.pem && openssl pkcs8 -engine gost -topk8 -nocrypt -in " +
                      dir + "/key.pem -outform DER -out " + dir + "/key.der",
                  &out),
              0)
        << out;
    std::ifstream in(dir + "/key.der", std::ios::binary);
    const Bytes info((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const DWORD type = big ? PROV_GOST_2012_512 : PROV_GOST_2012_256;
    // Algorithm and parameter set are both in the name, so no two cases share a container.
    const std::string fqcn = std::string("\\\\.\\REGISTRY\\import-") + c.algorithm + "-" + c.paramset;
    HCRYPTPROV p = 0;
    ASSERT_TRUE(CryptAcquireContextA(&p, fqcn.c_str(), nullptr, type, CRYPT_NEWKEYSET)) << std::hex << GetLastError();
    ASSERT_TRUE(present_pin(p, "pin"));
    HCRYPTKEY imported = 0;
    // The DER bytes are passed as they are, with no blob header and no wrapping key; -nocrypt
    // above keeps them unencrypted.
    ASSERT_TRUE(CryptImportKey(p, info.data(), static_cast<DWORD>(info.size()), 0, 0, &imported))
        << std::hex << GetLastError();
    // Both handles are closed so that the curve checked below must have been stored with the
    // container.
    CryptDestroyKey(imported);
    CryptReleaseContext(p, 0);

    ASSERT_TRUE(CryptAcquireContextA(&p, fqcn.c_str(), nullptr, type, 0)) << std::hex << GetLastError();
    // The PIN counts for one context only, so the reopened one needs it again before it can sign.
    ASSERT_TRUE(present_pin(p, "pin"));
    HCRYPTKEY user = 0;
    // The import was given no key spec, and the key is expected in the AT_KEYEXCHANGE place.
    ASSERT_TRUE(CryptGetUserKey(p, AT_KEYEXCHANGE, &user)) << std::hex << GetLastError();
    char oid[64] = {};
    DWORD n = sizeof oid;
    ASSERT_TRUE(CryptGetKeyParam(user, KP_SIGNATUREOID, reinterpret_cast<BYTE*>(oid), &n, 0));
    EXPECT_STREQ(oid, c.curve);
    HCRYPTHASH h = hash_of(p, "message", big ? CALG_GR3411_2012_512 : CALG_GR3411_2012_256);
    // Signing with the stored private key and verifying with the container's own user key shows
    // that both halves are used on the same curve.
    const Bytes sig = sign(h, AT_KEYEXCHANGE);
    ASSERT_EQ(sig.size(), big ? 128u : 64u) << std::hex << GetLastError();
    EXPECT_TRUE(CryptVerifySignatureA(h, sig.data(), static_cast<DWORD>(sig.size()), user, nullptr, 0))
        << std::hex << GetLastError();
    CryptDestroyHash(h);
    CryptDestroyKey(user);
    CryptSetProvParam(p, PP_DELETE_KEYSET, nullptr, 0);
    CryptReleaseContext(p, 0);
  }
}

}  // namespace
