// Readers and key containers: reader kinds, the container file (round trip, strict reading, random damage),
// crash-safe storage, readers from the settings, and the pair under the PIN (sealed, opened, PIN changed).
#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <vt_test/depth.h>
#include <vt_test/private_root.h>

#include <dirmap/dirmap.h>
#include <registry/registry.h>

// cipherkit first: the Crypt* parameter macros would otherwise rename its constants.
#include <cipherkit/gp.h>

#include "../src/containers.h"
#include "../src/primitives.h"

using namespace extcsp;
namespace fs = std::filesystem;

namespace {

Reader make_reader(const std::string& name, bool create = true) {
  static int counter = 0;
  const std::string folder = vt_test::privateRoot() + "/readers/" + name + "-" + std::to_string(++counter);
  if (create) fs::create_directories(folder);
  return Reader{name, folder, reader_kind(name)};
}

ContainerFile sample_file() {
  ContainerFile f;
  f.key_spec = 2;
  f.pkcs8 = {0x30, 0x03, 0x02, 0x01, 0x00};
  f.public_key.assign(64, 0x11);
  f.certificate = {0x30, 0x00};
  f.param_set = "1.2.643.2.2.35.1";
  f.extensions.push_back({"1.1.2.3.5.8", 0, {1, 2, 3}});
  f.extensions.push_back({"1.2.643.2.2.37.3.10", 1, {9}});
  return f;
}

// The file with a record added before its digest, and the digest made again.
std::vector<uint8_t> with_record(const std::vector<uint8_t>& file, const uint8_t* record, size_t length) {
  std::vector<uint8_t> out(file.begin(), file.end() - 37);
  out.insert(out.end(), record, record + length);
  uint8_t digest[32];
  extcsp::streebog(256, out.data(), out.size(), digest);
  const uint8_t head[] = {0xFF, 32, 0, 0, 0};
  out.insert(out.end(), head, head + 5);
  out.insert(out.end(), digest, digest + 32);
  return out;
}

bool same(const ContainerFile& a, const ContainerFile& b) {
  if (a.key_spec != b.key_spec || a.pkcs8 != b.pkcs8 || a.public_key != b.public_key ||
      a.certificate != b.certificate || a.pin_salt != b.pin_salt || a.pin_check != b.pin_check ||
      a.param_set != b.param_set || a.extensions.size() != b.extensions.size())
    return false;
  for (size_t i = 0; i < a.extensions.size(); ++i)
    if (a.extensions[i].oid != b.extensions[i].oid || a.extensions[i].critical != b.extensions[i].critical ||
        a.extensions[i].data != b.extensions[i].data)
      return false;
  return true;
}

TEST(ExtCspReaders, KindFromName) {
  struct Row {
    const char* name;
    ReaderKind kind;
    bool removable;
    bool keygen;
  };
  const Row rows[] = {
      {"REGISTRY", ReaderKind::Registry, false, true},
      {"registry\\c1", ReaderKind::Registry, false, true},
      {"HDIMAGE", ReaderKind::HdImage, false, true},
      {"HdImage2", ReaderKind::HdImage, false, true},
      {"FAT12_0", ReaderKind::Fat12, true, true},
      {"FLASH", ReaderKind::Flash, true, true},
      {"Aktiv Co. Rutoken", ReaderKind::SmartCard, true, false},
      {"", ReaderKind::SmartCard, true, false},
      {"REGISTR", ReaderKind::SmartCard, true, false},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(reader_kind(r.name), r.kind) << r.name;
    EXPECT_EQ(reader_removable(r.kind), r.removable) << r.name;
    EXPECT_EQ(reader_has_keygen(r.kind), r.keygen) << r.name;
  }
}

TEST(ExtCspReaders, FromSettings) {
  fs::create_directories(systemEtcDir());
  const std::string key = std::string(regKeyAgentParams()) + "\\ExtCsp\\Readers";
  std::string error;
  ASSERT_TRUE(registry::Store::update(
      registry::defaultPath(),
      [&](registry::Store& s) {
        s.setValue(key, registry::Value{"REGISTRY", registry::REG_SZ, "/var/x/registry/"});
        s.setValue(key, registry::Value{"FLASH", registry::REG_SZ, "/media/flash"});
        s.setValue(key, registry::Value{"relative", registry::REG_SZ, "not/absolute"});
        s.setValue(key, registry::Value{"a/b", registry::REG_SZ, "/slash/in/name"});
        s.setValue(key, registry::Value{"number", registry::REG_DWORD, std::string(4, '\0')});
        return true;
      },
      &error))
      << error;
  std::vector<Reader> readers = configured_readers();
  std::sort(readers.begin(), readers.end(), [](const Reader& a, const Reader& b) { return a.name < b.name; });
  ASSERT_EQ(readers.size(), 2u);
  EXPECT_EQ(readers[0].name, "FLASH");
  EXPECT_EQ(readers[0].folder, "/media/flash");
  EXPECT_EQ(readers[0].kind, ReaderKind::Flash);
  EXPECT_EQ(readers[1].folder, "/var/x/registry");
  EXPECT_EQ(readers[1].kind, ReaderKind::Registry);
  registry::Store::update(
      registry::defaultPath(), [&](registry::Store& s) { return s.deleteKey(key); }, &error);
}

TEST(ExtCspContainerFile, RoundTripAndStrictReading) {
  const ContainerFile f = sample_file();
  const std::vector<uint8_t> bytes = encode_container(f);
  ContainerFile back;
  ASSERT_TRUE(decode_container(bytes.data(), bytes.size(), back));
  EXPECT_TRUE(same(f, back));

  // Every proper prefix fails: nothing is read from a torn file.
  for (size_t n = 0; n < bytes.size(); ++n) EXPECT_FALSE(decode_container(bytes.data(), n, back)) << n;

  struct Bad {
    const char* what;
    void (*edit)(ContainerFile&);
  };
  const Bad bad[] = {
      {"pair without public key", [](ContainerFile& c) { c.public_key.clear(); }},
      {"pair without kind", [](ContainerFile& c) { c.key_spec = 0; }},
      {"public key of odd size", [](ContainerFile& c) { c.public_key.resize(65); }},
      {"PIN salt without its check value", [](ContainerFile& c) { c.pin_salt.assign(16, 7); }},
      {"PIN check value of odd size",
       [](ContainerFile& c) {
         c.pin_salt.assign(16, 7);
         c.pin_check.assign(31, 1);
       }},
      {"extension OID not dotted", [](ContainerFile& c) { c.extensions[0].oid = "1..2"; }},
      {"extension OID text", [](ContainerFile& c) { c.extensions[0].oid = "abc"; }},
      {"parameter set not an OID", [](ContainerFile& c) { c.param_set = "1.2.x"; }},
  };
  for (const Bad& b : bad) {
    ContainerFile c = sample_file();
    b.edit(c);
    const std::vector<uint8_t> enc = encode_container(c);
    EXPECT_FALSE(decode_container(enc.data(), enc.size(), back)) << b.what;
  }
  // A repeated field and an unknown record fail even under a good digest.
  const uint8_t cert[] = {4, 2, 0, 0, 0, 0x30, 0x00};
  const std::vector<uint8_t> twice = with_record(bytes, cert, sizeof cert);
  EXPECT_FALSE(decode_container(twice.data(), twice.size(), back));
  const uint8_t rec[] = {99, 1, 0, 0, 0, 0};
  const std::vector<uint8_t> unknown = with_record(bytes, rec, sizeof rec);
  EXPECT_FALSE(decode_container(unknown.data(), unknown.size(), back));
  // The control: the same splice of a new extension reads.
  const uint8_t ext[] = {5, 11, 0, 0, 0, 0, 0, 0, 0, 3, 0, 0, 0, '1', '.', '2'};
  const std::vector<uint8_t> more = with_record(bytes, ext, sizeof ext);
  ASSERT_TRUE(decode_container(more.data(), more.size(), back));
  EXPECT_EQ(back.extensions.size(), 3u);
}

TEST(ExtCspContainerFile, DigestAgreesWithOpenSsl) {
  // An empty container whose trailing digest OpenSSL's GOST engine made (md_gost12_256 of the bytes before it).
  const std::string made_by_openssl =
      "58435350434e5401ff200000001a99605fd1c377c33fa73603cff73ad7e3229626b599e7f8793d60414ebf846b";
  std::vector<uint8_t> bytes;
  for (size_t i = 0; i + 1 < made_by_openssl.size(); i += 2)
    bytes.push_back(static_cast<uint8_t>(std::stoul(made_by_openssl.substr(i, 2), nullptr, 16)));
  ContainerFile back;
  ASSERT_TRUE(decode_container(bytes.data(), bytes.size(), back));
  EXPECT_TRUE(back.pkcs8.empty() && back.pin_check.empty() && back.extensions.empty());
  EXPECT_EQ(encode_container(back), bytes);
}

TEST(ExtCspContainerFile, RandomDamageNeverCrashes) {
  const std::vector<uint8_t> bytes = encode_container(sample_file());
  std::mt19937 rng(58);
  const size_t n = vt_test::cases(20000, 200);
  for (size_t i = 0; i < n; ++i) {
    std::vector<uint8_t> m = bytes;
    const int edits = 1 + static_cast<int>(rng() % 4);
    for (int e = 0; e < edits; ++e) {
      switch (rng() % 3) {
        case 0:
          m[rng() % m.size()] ^= static_cast<uint8_t>(1u << (rng() % 8));
          break;
        case 1:
          m.resize(rng() % (m.size() + 1));
          if (m.empty()) m.push_back(0);
          break;
        default:
          m.insert(m.begin() + static_cast<long>(rng() % m.size()), static_cast<uint8_t>(rng()));
      }
    }
    ContainerFile out;
    if (decode_container(m.data(), m.size(), out)) {
      // What reads back writes back to the same bytes.
      EXPECT_EQ(encode_container(out), m);
    }
  }
}

TEST(ExtCspContainerStore, CreateLoadSaveDelete) {
  const Reader r = make_reader("HDIMAGE");
  ContainerFile f = sample_file();
  ASSERT_EQ(create_container(r, "c1", f), 0u);
  EXPECT_EQ(create_container(r, "c1", f), kNteExists);
  struct stat st;
  ASSERT_EQ(stat((r.folder + "/c1").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  ContainerFile back;
  ASSERT_EQ(load_container(r, "c1", back), 0u);
  EXPECT_TRUE(same(f, back));
  f.certificate = {0x30, 0x03, 0x01, 0x01, 0xFF};
  ASSERT_EQ(save_container(r, "c1", f), 0u);
  ASSERT_EQ(load_container(r, "c1", back), 0u);
  EXPECT_TRUE(same(f, back));
  EXPECT_EQ(save_container(r, "absent", f), NTE_KEYSET_NOT_DEF);

  // A temporary file left by a crash, a symlink and a folder are not containers.
  std::ofstream(r.folder + "/.tmp-abcdef") << "half";
  fs::create_symlink(r.folder + "/c1", r.folder + "/link");
  fs::create_directory(r.folder + "/sub");
  ASSERT_EQ(create_container(r, "c2", f), 0u);
  std::vector<std::string> names;
  ASSERT_EQ(list_containers(r, names), 0u);
  EXPECT_EQ(names, (std::vector<std::string>{"c1", "c2"}));
  EXPECT_EQ(load_container(r, "link", back), kNteKeysetEntryBad);

  std::ofstream(r.folder + "/junk") << "not a container";
  EXPECT_EQ(load_container(r, "junk", back), kNteKeysetEntryBad);

  for (const char* name : {"", ".hidden", "a/b", "..", "tab\tname"}) {
    EXPECT_EQ(load_container(r, name, back), kNteBadKeysetParam) << name;
    EXPECT_EQ(create_container(r, name, f), kNteBadKeysetParam) << name;
  }
  EXPECT_EQ(delete_container(r, "c1"), 0u);
  EXPECT_EQ(delete_container(r, "c1"), NTE_KEYSET_NOT_DEF);
  EXPECT_EQ(load_container(r, "c1", back), NTE_KEYSET_NOT_DEF);
}

TEST(ExtCspContainerStore, HeldContainerIsBusy) {
  const Reader r = make_reader("HDIMAGE");
  const ContainerFile f = sample_file();
  ASSERT_EQ(create_container(r, "held", f), 0u);
  const int fd = open((r.folder + "/held").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(flock(fd, LOCK_EX), 0);
  ContainerFile back;
  EXPECT_EQ(load_container(r, "held", back), kErrorBusy);
  EXPECT_EQ(save_container(r, "held", f), kErrorBusy);
  EXPECT_EQ(delete_container(r, "held"), kErrorBusy);
  // A reader's shared hold lets other readers in but keeps writers out.
  ASSERT_EQ(flock(fd, LOCK_SH), 0);
  EXPECT_EQ(load_container(r, "held", back), 0u);
  EXPECT_EQ(save_container(r, "held", f), kErrorBusy);
  close(fd);
  EXPECT_EQ(save_container(r, "held", f), 0u);
  EXPECT_EQ(delete_container(r, "held"), 0u);
}

TEST(ExtCspContainerStore, AbsentMedium) {
  const Reader card = make_reader("Card reader 0", false);
  const Reader flash = make_reader("FLASH", false);
  const Reader hd = make_reader("HDIMAGE", false);
  std::vector<std::string> names;
  ContainerFile f;
  EXPECT_EQ(reader_present(card), kScardRemovedCard);
  EXPECT_EQ(list_containers(card, names), kScardRemovedCard);
  EXPECT_EQ(load_container(flash, "c", f), kScardRemovedCard);
  EXPECT_EQ(create_container(flash, "c", sample_file()), kScardRemovedCard);
  EXPECT_EQ(reader_present(hd), NTE_KEYSET_NOT_DEF);
  EXPECT_EQ(load_container(hd, "c", f), NTE_KEYSET_NOT_DEF);
  fs::create_directories(card.folder);
  EXPECT_EQ(reader_present(card), 0u);
  EXPECT_EQ(list_containers(card, names), 0u);
  EXPECT_TRUE(names.empty());
}

TEST(ExtCspContainerPin, PairUnderPin) {
  struct Row {
    int32_t alg;
    size_t public_size;
  };
  const Row rows[] = {{GP_KEYPAIR_GOST2012_256, 64}, {GP_KEYPAIR_GOST2012_512, 128}};
  const Reader r = make_reader("REGISTRY");
  int index = 0;
  for (const Row& row : rows) {
    GPKeyHandle* pair = nullptr;
    ASSERT_EQ(generate_pair(row.alg, &pair), 0u);
    ContainerFile f;
    ASSERT_EQ(seal_pair(f, pair, 1, "12345678"), 0u);
    EXPECT_EQ(f.public_key.size(), row.public_size);
    GPDestroyKey(pair);
    const std::string name = "pair" + std::to_string(++index);
    ASSERT_EQ(create_container(r, name, f), 0u);

    ContainerFile back;
    ASSERT_EQ(load_container(r, name, back), 0u);
    GPKeyHandle* opened = nullptr;
    ASSERT_EQ(open_pair(back, "12345678", &opened), 0u);
    ASSERT_NE(opened, nullptr);
    GPDestroyKey(opened);
    EXPECT_EQ(check_pin(back, "12345678"), 0u);
    for (const char* wrong : {"", "1234567", "123456789", "87654321"})
      EXPECT_EQ(check_pin(back, wrong), kScardWrongChv) << wrong;

    ASSERT_EQ(change_pin(back, "12345678", "new pin"), 0u);
    ASSERT_EQ(save_container(r, name, back), 0u);
    ASSERT_EQ(load_container(r, name, back), 0u);
    EXPECT_EQ(check_pin(back, "12345678"), kScardWrongChv);
    EXPECT_EQ(check_pin(back, "new pin"), 0u);
    EXPECT_EQ(change_pin(back, "wrong", "other"), kScardWrongChv);
    EXPECT_EQ(check_pin(back, "new pin"), 0u);
  }
  GPKeyHandle* none = nullptr;
  EXPECT_EQ(generate_pair(99, &none), NTE_BAD_ALGID);
  // The PKCS#8 envelope holds Streebog-hashed pairs only: a 34.11-94 pair is refused, not sealed wrongly.
  GPKeyHandle* old = nullptr;
  ASSERT_EQ(generate_pair(GP_KEYPAIR_GOST2001, &old), 0u);
  ContainerFile f;
  EXPECT_EQ(seal_pair(f, old, 2, "pin"), NTE_BAD_KEY);
  EXPECT_TRUE(f.pkcs8.empty());
  GPDestroyKey(old);
}

TEST(ExtCspContainerPin, EmptyContainerProvesPin) {
  const Reader r = make_reader("FAT12");
  ContainerFile f;
  ASSERT_EQ(set_pin(f, "0000"), 0u);
  ASSERT_EQ(create_container(r, "empty", f), 0u);
  ContainerFile back;
  ASSERT_EQ(load_container(r, "empty", back), 0u);
  EXPECT_EQ(check_pin(back, "0000"), 0u);
  EXPECT_EQ(check_pin(back, "0001"), kScardWrongChv);
  GPKeyHandle* key = nullptr;
  EXPECT_EQ(open_pair(back, "0000", &key), NTE_NO_KEY);
  ASSERT_EQ(change_pin(back, "0000", "1111"), 0u);
  EXPECT_EQ(check_pin(back, "1111"), 0u);
  EXPECT_EQ(check_pin(back, "0000"), kScardWrongChv);
}

}  // namespace
