// The generator: health test vectors, seeding, the saved 420-byte state, provider states and a FIPS
// 140-2 run of rngtest over the output.
#include <poll.h>
#include <sys/random.h>
#include <sys/stat.h>

#include <chrono>
#include <csignal>
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <regex>
#include <thread>
#include <vector>
#include <vt_test/depth.h>

#include <cipherkit/key_container.h>

#include "../src/engine/bytes.h"
#include "gp_test_env.h"
#include "test_util.h"

namespace {

std::vector<uint8_t> read_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), {});
}

void write_file(const std::string& path, const std::vector<uint8_t>& bytes, mode_t mode) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  chmod(path.c_str(), mode);
}

std::vector<uint8_t> provider_state(GPProvHandle p) {
  std::vector<uint8_t> s(GP_PP_RANDOM_SIZE);
  uint32_t n = GP_PP_RANDOM_SIZE;
  EXPECT_EQ(GPGetProvParam(p, PP_Random, s.data(), &n), GP_OK);
  return s;
}

std::vector<uint8_t> gen(GPProvHandle p, uint32_t n) {
  std::vector<uint8_t> out(n);
  EXPECT_EQ(GPGenRandom(p, n, out.data()), GP_OK);
  return out;
}

std::vector<uint8_t> bytes32(std::initializer_list<uint8_t> head, uint8_t fill) {
  std::vector<uint8_t> b(32, fill);
  std::copy(head.begin(), head.end(), b.begin());
  return b;
}

TEST(GpRng, HealthTestVectors) {
  uint8_t b[32];
  EXPECT_EQ(gp_rng_health_test(b, 1), -3);
  EXPECT_EQ(b[0], 0x04);
  EXPECT_EQ(b[31], 31 ^ 0x55);
  EXPECT_EQ(gp_rng_health_test(b, 2), -4);
  EXPECT_EQ(b[1], 0x37);

  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
    int result;
  };
  std::vector<uint8_t> alternating = bytes32({0x46, 0xE0}, 0x55);
  const Case cases[] = {
      {"all zero", std::vector<uint8_t>(32, 0), -4},
      {"0x2E then zeros", bytes32({0x2E}, 0x00), -1},  // every pattern, but only four ones
      {"too many ones", bytes32({0x46}, 0xFF), -1},
      {"too many transitions", alternating, -2},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> v = c.bytes;
    EXPECT_EQ(gp_rng_health_test(v.data(), 0), c.result) << c.what;
    EXPECT_EQ(v, c.bytes) << "mode 0 leaves the bytes alone";
  }
  int passed = 0;
  for (int i = 0; i < 1000; ++i) {
    uint8_t r[32];
    ASSERT_EQ(getrandom(r, sizeof r, 0), 32);
    passed += gp_rng_health_test(r, 0) == 0;
  }
  EXPECT_GE(passed, 980);
}

// The health test as its rules read, bit by bit, against the library's word-wise one on inputs drawn
// to reach every outcome (sparse, dense, long runs, alternating stretches).
int health_by_the_rules(const uint8_t* bytes) {
  auto b = [bytes](int i) { return (bytes[((i + 256) % 256) >> 3] >> (7 - (((i + 256) % 256) & 7))) & 1; };
  uint32_t seen = 0;
  for (int i = 0; i < 256; ++i) seen |= 1u << (b(i - 1) << 2 | b(i) << 1 | b(i + 1));
  if (seen != 0xFF) return -4;
  int ones = 0;
  for (int i = 0; i < 256; ++i) ones += b(i);
  if (ones < 100 || ones > 156) return -1;
  std::vector<int> pos{0};
  for (int i = 0; i < 255; ++i)
    if (b(i) != b(i + 1)) pos.push_back(i);
  const int transitions = static_cast<int>(pos.size()) - 1;
  if (transitions < 100 || transitions > 156) return -2;
  for (size_t k = 1; k < pos.size(); ++k)
    if (pos[k] - pos[k - 1] >= 25) return -3;
  return 0;
}

TEST(GpRng, HealthTestAgreesWithItsRules) {
  std::mt19937_64& g = cktest::rng();
  int outcomes[5] = {};
  for (int n = 0; n < static_cast<int>(vt_test::cases(40000)); ++n) {
    uint8_t v[32];
    const int kind = n % 5;
    for (auto& byte : v) {
      const uint64_t r = g();
      byte = kind == 1   ? uint8_t(r & (r >> 8))
             : kind == 2 ? uint8_t(r | (r >> 8) | (r >> 16))
             : kind == 4 ? 0x55
                         : uint8_t(r);
    }
    if (kind >= 3) {  // a long run somewhere, and some noise
      const int at = int(g() % 28);
      std::memset(v + at, g() & 1 ? 0xFF : 0x00, 1 + g() % 4);
      v[g() % 32] = uint8_t(g());
      v[g() % 32] = uint8_t(g());
    }
    const int expected = health_by_the_rules(v);
    ASSERT_EQ(gp_rng_health_test(v, 0), expected) << cktest::to_hex(v, 32);
    ++outcomes[-expected];
  }
  for (int o = 0; o < 5; ++o) EXPECT_GT(outcomes[o], 0) << "outcome -" << o << " never reached";
}

// The state of a fresh library: seeded from the kernel, saved at once as 420 bytes, 0600, magic first.
TEST(GpRng, StateFileAfterStart) {
  gptest::init();
  const std::string path = gptest::state_file();
  ASSERT_FALSE(path.empty());
  if (geteuid() == 0)
    EXPECT_EQ(path, gptest::root() + "/var/lib/veltran/RandomValue");
  else
    EXPECT_EQ(path, gptest::root() + "/user/veltran/RandomValue");
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_uid, geteuid());
  std::vector<uint8_t> before = read_file(path);
  ASSERT_EQ(before.size(), 420u);
  EXPECT_EQ(cipherkit::load_le32(before.data()), GP_RANDOM_FILE_MAGIC);
  EXPECT_NE(std::vector<uint8_t>(before.begin() + 4, before.begin() + 164), std::vector<uint8_t>(160, 0));

  // Each provider seeding advances the global generator and stores it again.
  gptest::Provider p;
  const std::vector<uint8_t> after = read_file(path);
  ASSERT_EQ(after.size(), 420u);
  EXPECT_NE(after, before);
  EXPECT_TRUE(std::equal(after.begin() + 4, after.begin() + 164, before.begin() + 4));  // same keys
  struct stat st2 {};
  ASSERT_EQ(stat(path.c_str(), &st2), 0);
  EXPECT_EQ(st2.st_mode & 0777, 0600u);
  // No temporary file left beside it.
  int files = 0;
  for (auto& e : std::filesystem::directory_iterator(std::filesystem::path(path).parent_path()))
    files += !!e.is_regular_file();
  EXPECT_EQ(files, 1);
}

// The saved state never holds a draw's output: right after a provider is seeded that output is the
// provider's key, and the file (or a copy of it) would give away all that the provider draws afterwards.
TEST(GpRng, SavedStateHoldsNoProviderKey) {
  const std::string exported = gptest::root() + "/provider.bin";
  ASSERT_EQ(gptest::in_child([&exported] {
              if (GPInit(1, 1, nullptr) != GP_OK) return 1;
              gptest::Provider p;
              write_file(exported, provider_state(p), 0600);
              return 0;
            }),
            0);
  const std::vector<uint8_t> file = read_file(gptest::state_file());
  const std::vector<uint8_t> provider = read_file(exported);
  ASSERT_EQ(file.size(), 420u);
  ASSERT_EQ(provider.size(), size_t{GP_PP_RANDOM_SIZE});
  for (size_t s = 0; s < 2; ++s) {
    const uint8_t* output = file.data() + 4 + GP_RANDOM_STATE_SIZE * s + offsetof(GPRandomState, output);
    EXPECT_EQ(std::vector<uint8_t>(output, output + 32), std::vector<uint8_t>(32, 0)) << "state " << s;
    GPRandomState from_file{};
    gp_rng_set_key(&from_file, output);
    EXPECT_NE(std::memcmp(from_file.round_keys, provider.data() + GP_RANDOM_STATE_SIZE * s, 160), 0) << "state " << s;
  }
  // A restart still takes the file: the counters go on from it (a fresh start would begin from zero).
  const int rc = gptest::in_child([&file] {
    if (GPInit(1, 1, nullptr) != GP_OK) return 1;
    uint32_t ready = 0, n = 4;
    if (GPGetProvParam(nullptr, PP_RandomReady, &ready, &n) != GP_OK || ready != 1) return 2;
    const std::vector<uint8_t> now = read_file(gptest::state_file());
    return now.size() == 420 && now[4 + 175] > file[4 + 175] && now[212 + 175] > file[212 + 175] ? 0 : 3;
  });
  EXPECT_EQ(rc, 0);
}

// n bytes from fd, waiting 30 seconds at most; fewer when the writer went or the time ran out.
std::vector<uint8_t> read_within(int fd, size_t n) {
  std::vector<uint8_t> out(n);
  size_t done = 0;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (done < n) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    pollfd pfd{fd, POLLIN, 0};
    if (left.count() <= 0 || poll(&pfd, 1, static_cast<int>(left.count())) <= 0) break;
    const ssize_t r = read(fd, out.data() + done, n - done);
    if (r <= 0) break;
    done += static_cast<size_t>(r);
  }
  out.resize(done);
  return out;
}

// A forked child goes on from copies of its parent's generator states. Its draws must still be its own,
// and so must those of a provider it opens after starting the library again (as a token module does in
// C_Initialize), or parent and child would sign with the same nonces. A state the child hands in with
// PP_Random before its first draw is still taken as it is.
TEST(GpRng, ForkedChildDrawsItsOwn) {
  gptest::init();
  gptest::Provider p, given;
  gen(p, 32);
  const std::vector<uint8_t> block = provider_state(given);
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  fflush(nullptr);
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    close(fds[0]);
    uint8_t drawn[96];
    GPProvHandle q = nullptr;
    const bool ok = GPSetProvParam(given, PP_Random, block.data(), GP_PP_RANDOM_SIZE) == GP_OK &&
                    GPGenRandom(given, 32, drawn + 64) == GP_OK && GPGenRandom(p, 32, drawn) == GP_OK &&
                    GPCloseProvider(p) == GP_OK && GPInit(1, 1, nullptr) == GP_OK &&
                    GPOpenProvider(nullptr, &q) == GP_OK && GPGenRandom(q, 32, drawn + 32) == GP_OK &&
                    write(fds[1], drawn, sizeof drawn) == static_cast<ssize_t>(sizeof drawn);
    _exit(ok ? 0 : 1);
  }
  close(fds[1]);
  const std::vector<uint8_t> mine = gen(p, 32);
  gptest::Provider fresh;
  const std::vector<uint8_t> mine_fresh = gen(fresh, 32);
  const std::vector<uint8_t> mine_given = gen(given, 32);
  const std::vector<uint8_t> theirs = read_within(fds[0], 96);
  close(fds[0]);
  if (theirs.size() != 96) kill(pid, SIGKILL);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  ASSERT_EQ(theirs.size(), 96u);
  EXPECT_NE(mine, std::vector<uint8_t>(theirs.begin(), theirs.begin() + 32));
  EXPECT_NE(mine_fresh, std::vector<uint8_t>(theirs.begin() + 32, theirs.begin() + 64));
  EXPECT_EQ(mine_given, std::vector<uint8_t>(theirs.begin() + 64, theirs.end()));
}

TEST(GpRng, ProvidersGetDifferentStates) {
  gptest::init();
  gptest::Provider a, b;
  EXPECT_NE(provider_state(a), provider_state(b));
  EXPECT_NE(gen(a, 64), gen(b, 64));
  // States A and B of one provider differ as well.
  const std::vector<uint8_t> s = provider_state(a);
  EXPECT_FALSE(std::equal(s.begin(), s.begin() + 208, s.begin() + 208));
}

// A state moved with PP_Random draws the same bytes; 33 bytes take two draws, the second one's tail lost.
TEST(GpRng, StateTransferAndDrawCount) {
  gptest::init();
  gptest::Provider p, q;
  const std::vector<uint8_t> s = provider_state(p);
  ASSERT_EQ(GPSetProvParam(q, PP_Random, s.data(), GP_PP_RANDOM_SIZE), GP_OK);
  const std::vector<uint8_t> from_p = gen(p, 33);
  EXPECT_EQ(from_p, gen(q, 33));
  EXPECT_EQ(provider_state(p), provider_state(q));
  // Reset both to s: 33 bytes then 32 on one equal 64 then 32 on the other in the last draw.
  ASSERT_EQ(GPSetProvParam(p, PP_Random, s.data(), GP_PP_RANDOM_SIZE), GP_OK);
  ASSERT_EQ(GPSetProvParam(q, PP_Random, s.data(), GP_PP_RANDOM_SIZE), GP_OK);
  gen(p, 33);
  const std::vector<uint8_t> q64 = gen(q, 64);
  EXPECT_EQ(gen(p, 32), gen(q, 32));
  EXPECT_TRUE(std::equal(from_p.begin(), from_p.end(), q64.begin()));
  // The draws come from state A: state B is unchanged by GPGenRandom.
  const std::vector<uint8_t> after = provider_state(p);
  EXPECT_TRUE(std::equal(after.begin() + 208, after.end(), s.begin() + 208));

  uint8_t b[4];
  EXPECT_EQ(GPGenRandom(p, 0, b), GP_ERR_INVALID_ARG);
  EXPECT_EQ(GPGenRandom(p, 4, nullptr), GP_ERR_INVALID_ARG);
  EXPECT_EQ(GPGenRandom(nullptr, 4, b), GP_ERR_INVALID_HANDLE);
}

TEST(GpRng, InitRandomRules) {
  gptest::init();
  std::vector<uint8_t> seed(64);
  ASSERT_EQ(getrandom(seed.data(), seed.size(), 0), 64);
  EXPECT_EQ(GPInitRandom(seed.data(), 63), GP_ERR_INVALID_ARG);
  EXPECT_EQ(GPInitRandom(nullptr, 64), GP_ERR_INVALID_ARG);
  std::vector<uint8_t> zero_half = seed;
  std::fill(zero_half.begin(), zero_half.begin() + 32, 0);
  const std::vector<uint8_t> file_before = read_file(gptest::state_file());
  EXPECT_EQ(GPInitRandom(zero_half.data(), 64), GP_ERR_INIT_RANDOM);
  EXPECT_EQ(read_file(gptest::state_file()), file_before);  // refused before anything changed
  // 0x98 0x37 repeated lacks a pattern too.
  std::vector<uint8_t> periodic = seed;
  for (int i = 32; i < 64; i += 2) periodic[i] = 0x98, periodic[i + 1] = 0x37;
  EXPECT_EQ(GPInitRandom(periodic.data(), 64), GP_ERR_INIT_RANDOM);

  // Sparse material is accepted as long as every pattern occurs in each half.
  std::vector<uint8_t> sparse(64, 0);
  sparse[0] = sparse[32] = 0x2E;
  EXPECT_EQ(GPInitRandom(sparse.data(), 64), GP_OK);

  gptest::Provider before;
  const std::vector<uint8_t> old_state = provider_state(before);
  ASSERT_EQ(GPInitRandom(seed.data(), 100), GP_OK);  // bytes past 64 ignored
  std::vector<uint8_t> file = read_file(gptest::state_file());
  ASSERT_EQ(file.size(), 420u);
  // The new global state's round keys are the key schedules of the two seed halves.
  GPRandomState expect_a{}, expect_b{};
  gp_rng_set_key(&expect_a, seed.data());
  gp_rng_set_key(&expect_b, seed.data() + 32);
  EXPECT_EQ(std::memcmp(file.data() + 4, expect_a.round_keys, 160), 0);
  EXPECT_EQ(std::memcmp(file.data() + 212, expect_b.round_keys, 160), 0);
  EXPECT_EQ(provider_state(before), old_state);  // providers seeded earlier keep their states
  gptest::Provider after;
  EXPECT_EQ(gen(after, 32).size(), 32u);
}

// The library start loads a stored state only when it is exactly ours: 420 bytes, the magic, owned by
// this user and private.
TEST(GpRng, StoredStateLoadRules) {
  GPRandomState known{};
  uint8_t key[32];
  for (int i = 0; i < 32; ++i) key[i] = static_cast<uint8_t>(i * 37 + 11);
  gp_rng_set_key(&known, key);
  known.counter[15] = 0x40;
  std::vector<uint8_t> good(420);
  cipherkit::store_le32(good.data(), GP_RANDOM_FILE_MAGIC);
  std::memcpy(good.data() + 4, &known, 208);
  std::memcpy(good.data() + 212, &known, 208);

  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
    mode_t mode;
    bool loaded;
  };
  std::vector<uint8_t> short_file(good.begin(), good.end() - 1);
  std::vector<uint8_t> bad_magic = good;
  bad_magic[0] ^= 1;
  const Case cases[] = {{"good", good, 0600, true},
                        {"419 bytes", short_file, 0600, false},
                        {"other magic", bad_magic, 0600, false},
                        {"readable by others", good, 0644, false}};
  for (const Case& c : cases) {
    const int rc = gptest::in_child([&c] {
      const std::string path = gptest::state_file();
      write_file(path, c.bytes, c.mode);
      if (GPInit(1, 1, nullptr) != GP_OK) return 10;
      const std::vector<uint8_t> now = read_file(path);
      if (now.size() != 420 || cipherkit::load_le32(now.data()) != GP_RANDOM_FILE_MAGIC) return 11;
      struct stat st {};
      if (stat(path.c_str(), &st) != 0 || (st.st_mode & 0777) != 0600) return 12;
      // A loaded state is re-keyed with fresh bytes but goes on from its counter (0x40 here); a fresh
      // state starts from zero.
      const bool same_keys = std::memcmp(now.data() + 4, c.bytes.data() + 4, 160) == 0;
      const bool continued = now[4 + 160 + 14] == 0 && now[4 + 160 + 15] >= 0x40;
      return !same_keys && continued == c.loaded ? 0 : 13;
    });
    EXPECT_EQ(rc, 0) << c.what;
  }
}

// Two processes starting from one stored state draw different values.
TEST(GpRng, OneStoredStateTwoProcessesDiffer) {
  GPRandomState known{};
  uint8_t key[32];
  for (int i = 0; i < 32; ++i) key[i] = static_cast<uint8_t>(i * 53 + 7);
  gp_rng_set_key(&known, key);
  std::vector<uint8_t> stored(420);
  cipherkit::store_le32(stored.data(), GP_RANDOM_FILE_MAGIC);
  std::memcpy(stored.data() + 4, &known, 208);
  std::memcpy(stored.data() + 212, &known, 208);
  std::vector<uint8_t> outputs[2];
  for (auto& out : outputs) {
    const std::string file = gptest::root() + "/drawn.bin";
    ASSERT_EQ(gptest::in_child([&] {
                write_file(gptest::state_file(), stored, 0600);
                if (GPInit(1, 0, nullptr) != GP_OK) return 1;
                gptest::Provider p;
                write_file(file, gen(p, 64), 0600);
                return 0;
              }),
              0);
    out = read_file(file);
  }
  ASSERT_EQ(outputs[0].size(), 64u);
  EXPECT_NE(outputs[0], outputs[1]);
}

// Two runs from fresh folders never start from the same state.
TEST(GpRng, FreshStartsDiffer) {
  std::vector<uint8_t> outputs[2];
  for (auto& out : outputs) {
    const std::string file = gptest::root() + "/fresh.bin";
    std::filesystem::remove_all(gptest::root() + "/var");
    std::filesystem::remove_all(gptest::root() + "/user");
    ASSERT_EQ(gptest::in_child([&file] {
                if (GPInit(1, 0, nullptr) != GP_OK) return 1;
                gptest::Provider p;
                write_file(file, gen(p, 64), 0600);
                return 0;
              }),
              0);
    out = read_file(file);
  }
  ASSERT_EQ(outputs[0].size(), 64u);
  EXPECT_NE(outputs[0], outputs[1]);
}

// With no place to store the state the generator cannot seed providers; once GPInitRandom succeeds a
// provider opened before is seeded at its first draw, and two threads racing to seed it both succeed.
TEST(GpRng, UnstorableStateAndSeedingRace) {
  const int rc = gptest::in_child([] {
    const std::string path = gptest::state_file();
    const std::string folder = std::filesystem::path(path).parent_path();
    const std::string blocker = std::filesystem::path(folder).parent_path();
    std::filesystem::create_directories(std::filesystem::path(blocker).parent_path());
    std::filesystem::remove_all(blocker);
    write_file(blocker, {1}, 0600);  // a file where a folder should be
    if (GPInit(1, 1, nullptr) != GP_OK) return 1;
    uint32_t ready = 9, n = 4;
    if (GPGetProvParam(nullptr, PP_RandomReady, &ready, &n) != GP_OK || ready != 0) return 2;
    GPProvHandle p = nullptr;
    if (GPOpenProvider(nullptr, &p) != GP_OK) return 3;  // opens unseeded
    uint8_t b[16];
    if (GPGenRandom(p, 16, b) != GP_ERR_RND_NOT_INITIALIZED) return 4;
    GPKeyHandle* k = nullptr;
    if (GPGenKey(p, 1, &k) != GP_ERR_RND_NOT_INITIALIZED) return 5;
    std::vector<uint8_t> seed(64);
    if (getrandom(seed.data(), 64, 0) != 64) return 6;
    if (GPInitRandom(seed.data(), 64) != GP_ERR_INIT_RANDOM) return 7;  // cannot be stored
    std::filesystem::remove(blocker);
    if (GPInitRandom(seed.data(), 64) != GP_OK) return 8;
    n = 4;
    if (GPGetProvParam(p, PP_RandomReady, &ready, &n) != GP_OK || ready != 0) return 9;
    GPStatus r[2] = {};
    std::thread t1([&] { r[0] = GPGenRandom(p, 16, b); });
    uint8_t b2[16];
    std::thread t2([&] { r[1] = GPGenRandom(p, 16, b2); });
    t1.join();
    t2.join();
    if (r[0] != GP_OK || r[1] != GP_OK) return 10;
    if (std::memcmp(b, b2, 16) == 0) return 11;
    return GPCloseProvider(p) == GP_OK ? 0 : 12;
  });
  EXPECT_EQ(rc, 0);
}

// FIPS 140-2 over 20 MB of GPGenRandom output at full test depth, 2 MB at least (rngtest of rng-tools5).
// The tests fail a good source now and then (about one block in a thousand), so a small number of
// failed blocks is allowed: the mean and four standard deviations and a margin, 23 of 8000 blocks.
TEST(GpRng, Fips140Of20MB) {
  if (std::system("command -v rngtest >/dev/null 2>&1") != 0) GTEST_SKIP() << "rngtest (rng-tools5) missing";
  gptest::init();
  gptest::Provider p;
  const uint32_t kBlocks = static_cast<uint32_t>(vt_test::cases(8000, 800));  // of 20000 bits each
  const double mean_failures = kBlocks / 1000.0;
  const int allowed = static_cast<int>(mean_failures + 4 * std::sqrt(mean_failures) + 4);
  const std::string report = gptest::root() + "/rngtest.txt";
  const std::string cmd = "rngtest -c " + std::to_string(kBlocks) + " 2>" + report + " >/dev/null";
  FILE* pipe = popen(cmd.c_str(), "w");
  ASSERT_NE(pipe, nullptr);
  // rngtest skips the first 32 bits as a priming word.
  std::vector<uint8_t> chunk(1 << 16);
  uint64_t total = 0;
  const uint64_t wanted = uint64_t(kBlocks) * 2500 + 4;
  while (total < wanted) {
    ASSERT_EQ(GPGenRandom(p, static_cast<uint32_t>(chunk.size()), chunk.data()), GP_OK);
    const size_t n = static_cast<size_t>(std::min<uint64_t>(chunk.size(), wanted - total));
    if (fwrite(chunk.data(), 1, n, pipe) != n) break;
    total += n;
  }
  pclose(pipe);
  std::ifstream f(report);
  const std::string text((std::istreambuf_iterator<char>(f)), {});
  std::smatch m;
  ASSERT_TRUE(std::regex_search(text, m, std::regex("FIPS 140-2 successes: ([0-9]+)"))) << text;
  const int successes = std::stoi(m[1]);
  ASSERT_TRUE(std::regex_search(text, m, std::regex("FIPS 140-2 failures: ([0-9]+)"))) << text;
  const int failures = std::stoi(m[1]);
  EXPECT_EQ(successes + failures, static_cast<int>(kBlocks)) << text;
  EXPECT_LE(failures, allowed) << text;
}

// The state folder is made 0700 with its parents and taken as it is when it exists; a link or a file in its place is
// refused. Each case in a child with its own tree, so the process's own state stays where it is.
TEST(GpRng, StateFolderIsMadeOrRefused) {
  enum Place { kNothing, kFolder, kLink, kFile };
  for (Place place : {kNothing, kFolder, kLink, kFile}) {
    const int rc = gptest::in_child([place] {
      const std::string base = gptest::root() + "/folder-case-" + std::to_string(place);
      setenv("VELTRAN_ROOT", base.c_str(), 1);
      setenv("XDG_DATA_HOME", (base + "/user").c_str(), 1);
      const std::string path = gp_rng_state_path();
      const std::string folder = std::filesystem::path(path).parent_path();
      if (path.empty() || folder.rfind(base + "/", 0) != 0) return 1;
      std::error_code ec;
      std::filesystem::create_directories(std::filesystem::path(folder).parent_path(), ec);
      if (place == kFolder && mkdir(folder.c_str(), 0700) != 0) return 2;
      if (place == kLink && (mkdir((base + "/elsewhere").c_str(), 0700) != 0 ||
                             symlink((base + "/elsewhere").c_str(), folder.c_str()) != 0))
        return 2;
      if (place == kFile) write_file(folder, {1, 2, 3}, 0600);
      const std::string made = gp_rng_make_state_folder();
      struct stat st {};
      if (place == kLink || place == kFile) return made.empty() && lstat(folder.c_str(), &st) == 0 ? 0 : 3;
      if (made != folder || lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return 4;
      return (st.st_mode & 0777) == 0700 ? 0 : 5;
    });
    EXPECT_EQ(rc, 0) << "case " << place;
  }
}

// The machine's key container sits in the folder of the generator state, whatever program opens it.
TEST(GpRng, MachineContainerBesideTheState) {
  // The library starts once per process and a child inherits that start.
  if (gp_initialized()) GTEST_SKIP() << "the library was started in this process already";
  const int rc = gptest::in_child([] {
    if (GPInit(2, 1, nullptr) != GP_OK) return 1;
    const std::string folder = std::filesystem::path(gp_rng_state_path()).parent_path();
    if (folder.empty() || cipherkit::gp_storage_folder() != folder) return 2;
    struct stat st {};
    return lstat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && (st.st_mode & 0777) == 0700 ? 0 : 3;
  });
  EXPECT_EQ(rc, 0);
}

}  // namespace
