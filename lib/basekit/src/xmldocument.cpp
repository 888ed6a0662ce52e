// The document: hash-protected writing, and loading and saving files.
#include "xmlhash.h"

#include <basekit/xmldocument.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iostream>
#include <random>
#include <sstream>

XMLDocument::XMLDocument(const std::string& rootName) : XMLDeclaration(rootName) {}

bool XMLDocument::Write(std::ostream& out, unsigned level) {
  if (!m_hashProtected) return XMLDeclaration::Write(out, level);
  // The digest covers the tree without "Hash"; the attribute lives only while writing, and
  // it is the appended one that goes again, not a "Hash" the caller may have set.
  PutAttr("Hash", xmlTreeDigestHex(*this));
  struct RemoveAppended {
    tag& t;
    ~RemoveAppended() { t.attributes.pop_back(); }
  } removeAppended{*m_tag};
  return XMLDeclaration::Write(out, level);
}

bool XMLDocument::Load(const char* path) {
  // Binary: bytes are read as they are, line ends included.
  std::ifstream in;
  if (path) in.open(path, std::ios::in | std::ios::binary);
  if (!in.is_open()) {
    std::cerr << "WARNING: Can`t open " << GetName() << " file [" << (path ? path : "") << "] for reading" << std::endl;
    return false;
  }
  try {
    Read(in);
  } catch (const std::exception& e) {
    EraseAll();
    std::cerr << "PARSE ERROR: [" << path << "] : " << e.what() << std::endl;
    return false;
  }
  return true;
}

namespace {

// Writes all bytes, retrying short writes; errno is set on failure.
bool writeAll(int fd, const std::string& data) {
  size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

std::string folderOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// A fresh file beside the target, created exclusively (never through a planted link).
int createTempBeside(const std::string& path, std::string& tempPath) {
  std::random_device random;
  for (int attempt = 0; attempt < 16; ++attempt) {
    std::ostringstream name;
    name << path << '.' << std::hex << random() << random() << ".tmp";
    tempPath = name.str();
    const int fd = ::open(tempPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  return -1;
}

}  // namespace

bool XMLDocument::Save(const char* path, bool) {
  const std::string target = path ? path : "";
  std::string tempPath;
  const int fd = target.empty() ? -1 : createTempBeside(target, tempPath);
  if (fd < 0) {
    std::cerr << "ERROR: Can`t open " << GetName() << " file [" << target << "] for writing" << std::endl;
    return false;
  }

  // An existing file keeps its permissions and, where allowed, its owner.
  struct stat old {};
  if (::stat(target.c_str(), &old) == 0 && S_ISREG(old.st_mode)) {
    if (::fchmod(fd, old.st_mode & 07777) != 0) {}
    if ((old.st_uid != ::geteuid() || old.st_gid != ::getegid()) && ::fchown(fd, old.st_uid, old.st_gid) != 0) {}
  }

  std::ostringstream text;
  int error = 0;
  if (!Write(text, 1))
    error = ENOMEM;
  else if (!writeAll(fd, text.str()) || ::fsync(fd) != 0)
    error = errno;
  if (::close(fd) != 0 && error == 0) error = errno;
  if (error == 0 && ::rename(tempPath.c_str(), target.c_str()) != 0) error = errno;
  if (error != 0) {
    ::unlink(tempPath.c_str());
    std::cerr << "ERROR: Can`t write " << GetName() << " file [" << target << "]: " << std::strerror(error)
              << std::endl;
    return false;
  }
  // The rename itself must survive a crash too.
  const int folder = ::open(folderOf(target).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folder >= 0) {
    ::fsync(folder);
    ::close(folder);
  }
  return true;
}
