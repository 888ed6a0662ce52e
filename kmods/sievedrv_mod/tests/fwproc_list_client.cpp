// Asks the packet driver of the kernel host for entries of its firewall-procedure catalogue over the device, as the
// daemon would: one line per asked pair, "<list> <entry> <text>" (the text up to its NUL, line feeds as "\n") or
// "<list> <entry> failed". For the end-to-end tests; the daemon must not be attached.
//   fwproc_list_client LIST ENTRY [LIST ENTRY]...
#include <kdev/frame.h>
#include <kernel_link/kcall.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

kernel_link::CallingMethod kMethods[] = {{"list_fw_procs_wrapper", 0}};
kernel_link::CallingInterface kFwrun = {"fwrun", kMethods, 1};

bool number(const char* text, uint32_t* out) {
  char* end = nullptr;
  const unsigned long v = std::strtoul(text, &end, 10);
  if (!*text || *end || v > 0xFFFFFFFFul) return false;
  *out = uint32_t(v);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3 || argc % 2 == 0) {
    std::fprintf(stderr, "usage: fwproc_list_client LIST ENTRY [LIST ENTRY]...\n");
    return 2;
  }
  kernel_link::KcallChannel channel;
  uint32_t err = 0;
  if (!channel.init(
          kernel_link::kcall_device_path(), {}, [](kernel_link::KcallChannel*, uint32_t) {}, &err)) {
    std::fprintf(stderr, "fwproc_list_client: the device did not attach us (error %u)\n", err);
    return 1;
  }
  if (!channel.bind_interface(kFwrun)) {
    std::fprintf(stderr, "fwproc_list_client: the driver has no fwrun interface\n");
    channel.fini();
    return 1;
  }
  int status = 0;
  for (int i = 1; i + 1 < argc; i += 2) {
    uint32_t list = 0, entry = 0;
    if (!number(argv[i], &list) || !number(argv[i + 1], &entry)) {
      std::fprintf(stderr, "fwproc_list_client: not a number: %s %s\n", argv[i], argv[i + 1]);
      status = 2;
      break;
    }
    kernel_link::CallBuffer buf(4096);
    uint8_t req[8];
    kdev::put_u32(req, list);
    kdev::put_u32(req + 4, entry);
    if (!buf.set_payload(req, sizeof(req)) || !channel.call(kFwrun, 0, buf)) {
      std::printf("%u %u failed\n", list, entry);
      continue;
    }
    const char* text = reinterpret_cast<const char*>(buf.reply());
    const char* end = text + std::min(buf.reply_length(), buf.capacity() + 8);
    std::string line;
    for (const char* p = text; p < end && *p; ++p) line += *p == '\n' ? std::string("\\n") : std::string(1, *p);
    std::printf("%u %u %s\n", list, entry, line.c_str());
  }
  channel.fini();
  return status;
}
