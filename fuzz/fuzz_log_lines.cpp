// The line reader of the log files (LogCharStream) over any file: the first byte chooses the window size, the
// second the caller's line buffer, the third the field count of parseLine; the rest is the file. Reading and
// skipping must cut the file at the same ends, never beyond it, and a line read again from its start must be the
// same; parseLine must stay inside the line.
#include <basecore/logstream.h>

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

struct MemoryFile {
  explicit MemoryFile(const uint8_t* data, size_t size) : fd(memfd_create("log", MFD_CLOEXEC)) {
    if (fd < 0) return;
    for (size_t done = 0; done < size;) {
      const ssize_t n = write(fd, data + done, size - done);
      if (n <= 0) {
        close(fd);
        fd = -1;
        return;
      }
      done += static_cast<size_t>(n);
    }
    path = "/proc/self/fd/" + std::to_string(fd);
  }
  ~MemoryFile() {
    if (fd >= 0) close(fd);
  }
  int fd;
  std::string path;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  const int window = data[0] >= 0xF0 ? 65536 : 1 + data[0] % 64;
  const int room = 1 + data[1] % 128;
  const int fields = 1 + data[2] % 8;
  MemoryFile file(data + 3, size - 3);
  if (file.fd < 0) return 0;
  const int64_t length = static_cast<int64_t>(size - 3);

  // The ends of the lines as the scanner skips them.
  std::vector<int64_t> ends;
  {
    LogCharStream scanner;
    check(scanner.open(file.path.c_str(), window, UTF8File::READ));
    check(scanner.getLastKnownStreamSize() == length);
    int64_t end = 0;
    while (scanner.scanLineStream(end)) {
      check(end > (ends.empty() ? 0 : ends.back()) && end <= length);
      ends.push_back(end);
    }
  }

  // The same ends as the reader reads the lines; each line parsed into fields that stay inside it.
  LogCharStream reader;
  check(reader.open(file.path.c_str(), window, UTF8File::READ));
  std::vector<char> line(static_cast<size_t>(room));
  std::vector<std::string> firsts;
  for (size_t i = 0;; ++i) {
    int count = -1;
    int64_t end = 0;
    if (!reader.readLineStream(line.data(), room, count, end)) {
      check(i == ends.size());
      check(count >= 0 && count <= room - 1);
      break;
    }
    check(i < ends.size() && end == ends[i]);
    check(count >= 0 && count <= room - 1 && line[static_cast<size_t>(count)] == '\0');
    firsts.emplace_back(line.data(), static_cast<size_t>(count));
    char* out[8] = {};
    check(LogCharStream::parseLine(fields, nullptr, out, line.data()));
    for (int f = 0; f < fields; ++f) {
      check(out[f] >= line.data() && out[f] <= line.data() + count);
      check(std::strlen(out[f]) <= static_cast<size_t>(count));
    }
  }

  // Back to the start of every line: the same bytes again.
  for (size_t i = 0; i < ends.size() && i < 64; ++i) {
    check(reader.setStreamPosition(i == 0 ? 0 : ends[i - 1]));
    int count = -1;
    int64_t end = 0;
    check(reader.readLineStream(line.data(), room, count, end));
    check(end == ends[i] && std::string(line.data(), static_cast<size_t>(count)) == firsts[i]);
  }
  return 0;
}
