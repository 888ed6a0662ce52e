// Key container file: layout, validation, crash-safe commits, recovery and cross-process locking.
#include <cipherkit/key_container.h>
#include <cipherkit/pfx.h>
#include <gtest/gtest.h>
#include <vt_test/depth.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <random>
#include <thread>

#include "keystore_test_util.h"
#include "test_util.h"

using namespace cipherkit;
namespace fs = std::filesystem;

namespace {

struct TempFolder {
  std::string path;
  TempFolder() {
    char t[] = "/tmp/gpks-file-XXXXXX";
    path = mkdtemp(t);
  }
  ~TempFolder() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

// A security officer's part holding one certificate bag per number 1..count.
asn_bytes part_with(uint32_t count) {
  pkcs12_easy_t e;
  for (uint32_t i = 1; i <= count; ++i) {
    pkcs12_bag_t b;
    b.kind = PFX_BAG_CERT;
    b.value.assign(4, 0);
    std::memcpy(b.value.data(), &i, 4);
    e.plain.push_back(b);
  }
  kstest::DigestPbe pbe;
  asn_bytes der;
  asn_write_pkcs12_easy(e, &pbe, der);
  return der;
}

uint32_t bags_in(const GPContainerContents& c) {
  pkcs12_easy_t e;
  kstest::DigestPbe pbe;
  if (!asn_read_pkcs12_easy(c.so.data(), c.so.size(), &pbe, e)) return 0;
  return static_cast<uint32_t>(e.plain.size());
}

GPContainerContents contents_with(uint32_t count) {
  GPContainerContents c;
  c.so = part_with(count);
  return c;
}

// No default container may appear in these tests: a load that would need one fails.
const ContainerStore::DefaultMaker kNoDefault = [](asn_bytes&) { return false; };

}  // namespace

TEST(KeystoreContainerFile, HeaderAndIndexCodec) {
  GPContainerHeader h;
  h.len1 = 0x01020304;
  h.len2 = 5;
  h.user_failures = 3;
  h.user_last_failure = -2;
  h.so_failures = 7;
  h.so_last_failure = 0x1122334455667788;
  uint8_t bytes[kContainerHeaderSize];
  container_header_write(h, bytes);
  EXPECT_EQ(wire::load_le32(bytes), kContainerMagic);
  EXPECT_EQ(bytes[4], 0x04);
  EXPECT_EQ(bytes[28], 0x88);
  GPContainerHeader back;
  ASSERT_TRUE(container_header_parse(bytes, sizeof bytes, back));
  EXPECT_EQ(back.user_last_failure, -2);
  EXPECT_EQ(back.so_last_failure, h.so_last_failure);
  EXPECT_FALSE(container_header_parse(bytes, 35, back));

  std::vector<GPCertIndexEntry> entries(2);
  entries[0].key_id = 0x0102030405060708;
  entries[0].certificate = {1, 2, 3};
  entries[1].key_id = 9;
  asn_bytes index = cert_index_write(entries);
  ASSERT_EQ(index.size(), 12u + 3 + 12);
  // Trailing bytes shorter than an entry header are ignored; an entry cut short ends the index.
  asn_bytes trailing = index;
  trailing.insert(trailing.end(), 11, 0xEE);
  EXPECT_EQ(cert_index_parse(trailing.data(), trailing.size()).size(), 2u);
  asn_bytes cut = index;
  uint8_t head[12] = {1, 0, 0, 0, 0, 0, 0, 0, 100, 0, 0, 0};
  cut.insert(cut.end(), head, head + 12);
  cut.push_back(0);
  auto parsed = cert_index_parse(cut.data(), cut.size());
  ASSERT_EQ(parsed.size(), 2u);
  EXPECT_EQ(parsed[0].key_id, entries[0].key_id);
  EXPECT_EQ(parsed[0].certificate, entries[0].certificate);
}

TEST(KeystoreContainerFile, Validation) {
  asn_bytes good = container_join(contents_with(2));
  EXPECT_TRUE(container_is_valid(good));
  struct Case {
    const char* what;
    std::function<void(asn_bytes&)> change;
    bool valid;
  } cases[] = {
      {"35 bytes", [](asn_bytes& f) { f.resize(35); }, false},
      {"magic E6", [](asn_bytes& f) { f[0] = 0xE6; }, false},
      {"magic E7", [](asn_bytes& f) { f[0] = 0xE7; }, true},
      {"len2 one past the end", [](asn_bytes& f) { f[8] += 1; }, false},
      {"len1 huge", [](asn_bytes& f) { f[7] = 0xFF; }, false},
      {"no officer part",
       [](asn_bytes& f) {
         f.resize(36);
         std::memset(f.data() + 4, 0, 8);
       },
       false},
      {"damaged part", [](asn_bytes& f) { f[40] ^= 0xFF; }, false},
      {"index appended", [](asn_bytes& f) { f.insert(f.end(), 30, 1); }, true},
  };
  for (const auto& c : cases) {
    asn_bytes f = good;
    c.change(f);
    EXPECT_EQ(container_is_valid(f), c.valid) << c.what;
  }
}

TEST(KeystoreContainerFile, CommitKeepsBackupAndModes) {
  TempFolder dir;
  ContainerStore store(dir.path);
  ContainerStore::Hold hold(store);
  ASSERT_TRUE(hold.ok());
  GPContainerContents out;
  EXPECT_FALSE(store.load(hold, out, kNoDefault));  // empty folder, no default allowed

  bool made = false;
  ASSERT_TRUE(store.load(hold, out, [&](asn_bytes& f) {
    made = true;
    f = container_join(contents_with(1));
    return true;
  }));
  EXPECT_TRUE(made);
  ASSERT_TRUE(store.save(hold, contents_with(2)));
  ASSERT_TRUE(store.save(hold, contents_with(3)));
  GPContainerContents backup;
  ASSERT_TRUE(container_split(kstest::read_file(store.path(kContainerBackup)), backup));
  EXPECT_EQ(bags_in(backup), 2u);  // the version before the last save
  ASSERT_TRUE(store.load(hold, out, kNoDefault));
  EXPECT_EQ(bags_in(out), 3u);
  EXPECT_FALSE(fs::exists(store.path(kContainerCopy)));
  for (const char* name : {kContainerFile, kContainerBackup, kContainerLockFile}) {
    struct stat st;
    ASSERT_EQ(stat(store.path(name).c_str(), &st), 0) << name;
    EXPECT_EQ(st.st_mode & 0777, 0600u) << name;
  }
}

TEST(KeystoreContainerFile, DamagedContainerIsMovedAsideAndRecovered) {
  TempFolder dir;
  ContainerStore store(dir.path);
  {
    ContainerStore::Hold hold(store);
    GPContainerContents out;
    ASSERT_TRUE(store.load(hold, out, [](asn_bytes& f) {
      f = container_join(contents_with(1));
      return true;
    }));
    ASSERT_TRUE(store.save(hold, contents_with(5)));
    ASSERT_TRUE(store.save(hold, contents_with(6)));
  }
  // Damage the container behind the store's back: the next load keeps it aside and takes ".bak".
  asn_bytes damaged = kstest::read_file(store.path(kContainerFile));
  damaged[50] ^= 0xFF;
  kstest::write_file(store.path(kContainerFile), damaged);
  {
    ContainerStore::Hold hold(store);
    GPContainerContents out;
    ASSERT_TRUE(store.load(hold, out, kNoDefault));
    EXPECT_EQ(bags_in(out), 5u);
  }
  int aside = 0;
  for (const auto& e : fs::directory_iterator(dir.path)) {
    if (e.path().filename().string().rfind("csp_storage.pfx.damaged-", 0) == 0) {
      ++aside;
      EXPECT_EQ(kstest::read_file(e.path()), damaged);
    }
  }
  EXPECT_EQ(aside, 1);

  // A missing container comes back from ".bak" too; with neither, a failing default leaves no file.
  fs::remove(store.path(kContainerFile));
  {
    ContainerStore::Hold hold(store);
    GPContainerContents out;
    ASSERT_TRUE(store.load(hold, out, kNoDefault));
    EXPECT_EQ(bags_in(out), 5u);
  }
  fs::remove(store.path(kContainerFile));
  fs::remove(store.path(kContainerBackup));
  {
    ContainerStore::Hold hold(store);
    GPContainerContents out;
    EXPECT_FALSE(store.load(hold, out, kNoDefault));
    EXPECT_FALSE(fs::exists(store.path(kContainerFile)));
  }
}

// A container that cannot be read for a passing reason (here: no descriptor left) is neither damaged nor
// missing: the load fails and leaves every file as it was.
TEST(KeystoreContainerFile, TransientReadFailureTouchesNothing) {
  TempFolder dir;
  ContainerStore store(dir.path);
  {
    ContainerStore::Hold hold(store);
    GPContainerContents out;
    ASSERT_TRUE(store.load(hold, out, [](asn_bytes& f) {
      f = container_join(contents_with(1));
      return true;
    }));
    ASSERT_TRUE(store.save(hold, contents_with(5)));
    ASSERT_TRUE(store.save(hold, contents_with(6)));
  }
  const asn_bytes container = kstest::read_file(store.path(kContainerFile));
  const asn_bytes backup = kstest::read_file(store.path(kContainerBackup));
  bool made = false;
  const ContainerStore::DefaultMaker maker = [&](asn_bytes& f) {
    made = true;
    f = container_join(contents_with(9));
    return true;
  };
  auto load_starved = [&](bool& loaded) {
    ContainerStore::Hold hold(store);
    ASSERT_TRUE(hold.ok());
    GPContainerContents out;
    kstest::DescriptorsExhausted starved(0);
    if (!starved.ok()) GTEST_SKIP() << "cannot exhaust the descriptors here";
    loaded = store.load(hold, out, maker);
  };

  bool loaded = true;
  load_starved(loaded);
  if (IsSkipped()) return;
  EXPECT_FALSE(loaded);
  EXPECT_FALSE(made);
  EXPECT_EQ(kstest::read_file(store.path(kContainerFile)), container);
  EXPECT_EQ(kstest::read_file(store.path(kContainerBackup)), backup);
  EXPECT_TRUE(kstest::files_starting(dir.path, "csp_storage.pfx.damaged-").empty());
  EXPECT_FALSE(fs::exists(store.path(kContainerCopy)));
  {
    ContainerStore::Hold hold(store);
    GPContainerContents out;
    ASSERT_TRUE(store.load(hold, out, kNoDefault));
    EXPECT_EQ(bags_in(out), 6u);
  }

  // A missing container whose ".bak" cannot be read for such a reason gets no default in its place.
  fs::remove(store.path(kContainerFile));
  loaded = true;
  load_starved(loaded);
  EXPECT_FALSE(loaded);
  EXPECT_FALSE(made);
  EXPECT_FALSE(fs::exists(store.path(kContainerFile)));
  EXPECT_EQ(kstest::read_file(store.path(kContainerBackup)), backup);
  {
    ContainerStore::Hold hold(store);
    GPContainerContents out;
    ASSERT_TRUE(store.load(hold, out, kNoDefault));
    EXPECT_EQ(bags_in(out), 5u);
  }
}

// The writer is killed at random moments across many saves; every save it reported as done must be
// there afterwards, and the container must never need a default.
TEST(KeystoreContainerFile, CrashDuringSavesLosesNoCommittedVersion) {
  TempFolder dir;
  {
    ContainerStore store(dir.path);
    ContainerStore::Hold hold(store);
    GPContainerContents out;
    ASSERT_TRUE(store.load(hold, out, [](asn_bytes& f) {
      f = container_join(contents_with(1));
      return true;
    }));
  }
  std::mt19937 rng(12345);
  uint32_t committed = 1;
  int total_saves = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  int rounds = 0;
  const int wanted = static_cast<int>(vt_test::cases(60, 6));
  while (rounds < wanted && std::chrono::steady_clock::now() < deadline) {
    ++rounds;
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
      close(fds[0]);
      ContainerStore store(dir.path);
      for (uint32_t n = committed + 1;; ++n) {
        ContainerStore::Hold hold(store);
        GPContainerContents c;
        if (!store.load(hold, c, kNoDefault)) _exit(3);
        GPContainerContents next = contents_with(n);
        if (!store.save(hold, next)) _exit(4);
        if (write(fds[1], &n, sizeof n) != sizeof n) _exit(5);
      }
    }
    close(fds[1]);
    // Kill at a random moment after a random number of saves (start-up time varies with the load).
    for (uint32_t saves_left = 1 + rng() % 8; saves_left > 0; --saves_left) {
      uint32_t n;
      ASSERT_EQ(read(fds[0], &n, sizeof n), static_cast<ssize_t>(sizeof n));
      committed = n;
      ++total_saves;
    }
    std::this_thread::sleep_for(std::chrono::microseconds(rng() % 4000));
    kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status)) << "writer stopped by itself: " << WEXITSTATUS(status);
    uint32_t n;
    while (read(fds[0], &n, sizeof n) == sizeof n) {
      committed = n;
      ++total_saves;
    }
    close(fds[0]);

    ContainerStore store(dir.path);
    ContainerStore::Hold hold(store);
    GPContainerContents c;
    ASSERT_TRUE(store.load(hold, c, kNoDefault)) << "round " << rounds;
    uint32_t found = bags_in(c);
    // The save in flight when the writer died may or may not have landed.
    EXPECT_TRUE(found == committed || found == committed + 1) << found << " vs " << committed;
    committed = found;
  }
  EXPECT_GE(total_saves, rounds);
  RecordProperty("kills", rounds);
  RecordProperty("saves", total_saves);
  std::printf("%d kills across %d saves\n", rounds, total_saves);
  for (const auto& e : fs::directory_iterator(dir.path)) {
    EXPECT_EQ(e.path().filename().string().find("damaged"), std::string::npos) << e.path();
  }
}

// Two processes adding entries at the same time lose none: each cycle re-reads under the lock.
TEST(KeystoreContainerFile, ConcurrentWritersLoseNoUpdate) {
  TempFolder dir;
  {
    ContainerStore store(dir.path);
    ContainerStore::Hold hold(store);
    GPContainerContents out;
    ASSERT_TRUE(store.load(hold, out, [](asn_bytes& f) {
      f = container_join(contents_with(0));
      return true;
    }));
  }
  constexpr int kEach = 40;
  pid_t pids[2];
  fflush(nullptr);
  for (int w = 0; w < 2; ++w) {
    pids[w] = fork();
    if (pids[w] == 0) {
      ContainerStore store(dir.path);
      for (int i = 0; i < kEach; ++i) {
        ContainerStore::Hold hold(store);
        GPContainerContents c;
        if (!store.load(hold, c, kNoDefault)) _exit(3);
        // One more index entry per cycle, tagged with the writer.
        auto index = cert_index_parse(c.index.data(), c.index.size());
        GPCertIndexEntry e;
        e.key_id = static_cast<uint64_t>(w) << 32 | static_cast<uint64_t>(i);
        index.push_back(e);
        c.index = cert_index_write(index);
        if (!store.save(hold, c)) _exit(4);
      }
      _exit(0);
    }
  }
  for (pid_t pid : pids) {
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  ContainerStore store(dir.path);
  ContainerStore::Hold hold(store);
  GPContainerContents c;
  ASSERT_TRUE(store.load(hold, c, kNoDefault));
  EXPECT_EQ(cert_index_parse(c.index.data(), c.index.size()).size(), 2u * kEach);
}
