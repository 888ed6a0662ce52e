// The kernel GOST plug-in in the kernel host: its control device answers there, and only the superuser (or the
// host's own user) may connect.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <kcrypt/abi.h>
#include <kdev/client.h>
#include <kernel/kapi.h>
#include <vt_test/private_root.h>
#include <vt_test/wait.h>
#include <wire/bytes.h>

namespace fs = std::filesystem;

namespace {

// Two children are forked: the first becomes the host, the second gives up its rights and tries
// the device. The parent keeps its own user and makes the accepted request in between.
TEST(KcryptHost, DeviceAnswersInTheHostAndRefusesOtherUsers) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to try another user";
  const std::string dev = kapi::device_folder() + "/kcrypt";
  const std::string out = vt_test::privateRoot() + "/khost.out";
  const pid_t host = fork();
  if (host == 0) {
    const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(fd, 1);
    dup2(fd, 2);
    const std::string arg = std::string("kcrypt=") + KCRYPT_MOD;
    execl(KHOST_PROGRAM, KHOST_PROGRAM, "--module", arg.c_str(), static_cast<char*>(nullptr));
    // Reached only when execl fails; _exit keeps the child from running on as a second copy of the
    // test.
    _exit(127);
  }
  ASSERT_GT(host, 0);
  // The device's path appearing is the sign that the host is ready.
  ASSERT_TRUE(vt_test::waitUntil([&] { return fs::exists(dev); }, std::chrono::seconds(60)));
  const int fd = kdev::connect_device(dev);
  ASSERT_GE(fd, 0);
  std::vector<uint8_t> buf;
  // Input length 4, capacity 544, then the input word 0; the whole reply is 544 + 8 = 552 bytes.
  wire::Writer(buf).u32le(4);
  wire::Writer(buf).u32le(544);
  wire::Writer(buf).u32le(0);
  uint8_t reply[600];
  uint32_t status = 0;
  size_t n = 0;
  ASSERT_EQ(
      kdev::transact(fd, kcrypt::kIoctlGetPluginConf, buf.data(), buf.size(), 552, reply, sizeof reply, &status, &n),
      kdev::Xfer::ok);
  EXPECT_EQ(status, kapi::STATUS_SUCCESS);
  EXPECT_EQ(n, 552u);
  EXPECT_STREQ(reinterpret_cast<const char*>(reply + 16), "kcrypt");
  ::close(fd);

  const pid_t other = fork();
  if (other == 0) {
    // The group goes first, because after setuid the process may no longer change it. Exit code 3
    // also fails the check below.
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(3);
    const int f = kdev::connect_device(dev);
    _exit(f >= 0 ? 1 : 0);
  }
  int st = 0;
  waitpid(other, &st, 0);
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << "another user reached the device";
  kill(host, SIGTERM);
  waitpid(host, &st, 0);
}

}  // namespace
