// Starts a test program under a fresh private root, as vt_test/private_root.h does by starting the program a second
// time: made here, the root costs the large instrumented program one start instead of two. The program keeps the
// process id, so it owns the root and removes it when it ends.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s PROGRAM [ARGUMENT...]\n", argv[0]);
    return 2;
  }
  char root[] = "/tmp/vt_test_root_XXXXXX";
  const bool made = std::getenv("VT_TEST_ROOT_OWNER") == nullptr || std::getenv("VELTRAN_ROOT") == nullptr;
  if (made) {
    if (mkdtemp(root) == nullptr) {
      std::perror("mkdtemp");
      return 2;
    }
    chmod(root, 0755);
    setenv("VELTRAN_ROOT", root, 1);
    setenv("VT_TEST_ROOT_OWNER", std::to_string(getpid()).c_str(), 1);
  }
  execv(argv[1], argv + 1);
  std::perror(argv[1]);
  if (made) rmdir(root);
  return 127;
}
