// Resumption key and ticket files.
#include <ike/tickets.h>

#include <ike/cm_services.h>
#include <ike/crypto_adapter.h>

#include <secret/secret_string.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>

namespace {

constexpr uint32_t USAGE_PRF = 5;

bool write_all(int fd, const uint8_t* data, size_t size) {
  while (size > 0) {
    const ssize_t n = write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

bool read_all(int fd, uint8_t* data, size_t size) {
  while (size > 0) {
    const ssize_t n = read(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

bool ike_resumption_key_present() {
  secret::SecretString key;
  return CM::GetPresharedKeyByName(IKE_RESUMPTION_KEY_NAME, key.str());
}

bool ike_open_resumption_key(uint64_t provider, uint32_t algorithm, uint64_t* slot) {
  secret::SecretString key;
  if (!CM::GetPresharedKeyByName(IKE_RESUMPTION_KEY_NAME, key.str())) return false;
  return ike_zp_open_key_bytes(provider, algorithm, USAGE_PRF, 0, key.data(), static_cast<uint32_t>(key.size()),
                               slot) == 0;
}

std::string IkeTicketFolder::get() const {
  std::lock_guard<std::mutex> guard(lock_);
  return folder_;
}

void IkeTicketFolder::set(const std::string& folder) {
  std::lock_guard<std::mutex> guard(lock_);
  folder_ = folder.empty() || folder.back() == '/' ? folder : folder + "/";
}

std::string ike_ticket_file_name(uint32_t peer, uint8_t sa_kind) {
  char name[32];
  std::snprintf(name, sizeof name, "ticket_%02x%08x", sa_kind, peer);
  return name;
}

bool ike_ticket_save(const IkeTicketFolder& files, uint32_t peer, uint8_t sa_kind, uint32_t,
                     const std::vector<uint8_t>& ticket) {
  const std::string folder = files.get();
  if (ticket.size() > IKE_TICKET_MAX || folder.empty()) return false;
  const std::string path = folder + ike_ticket_file_name(peer, sa_kind);
  // Written beside the ticket and renamed over it: a reader sees the old ticket or the new one, never a part.
  std::string temporary = path + ".XXXXXX";
  const int fd = mkostemp(temporary.data(), O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = fchmod(fd, 0600) == 0 && write_all(fd, ticket.data(), ticket.size()) && fsync(fd) == 0;
  ok = close(fd) == 0 && ok;
  ok = ok && rename(temporary.c_str(), path.c_str()) == 0;
  if (!ok) unlink(temporary.c_str());
  return ok;
}

bool ike_ticket_load(const IkeTicketFolder& files, uint32_t peer, uint8_t sa_kind, std::vector<uint8_t>& ticket) {
  const std::string folder = files.get();
  if (folder.empty()) return false;
  const std::string path = folder + ike_ticket_file_name(peer, sa_kind);
  const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return false;
  struct stat st {};
  bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && static_cast<uint64_t>(st.st_size) <= IKE_TICKET_MAX;
  std::vector<uint8_t> bytes;
  if (ok) {
    bytes.resize(static_cast<size_t>(st.st_size));
    ok = read_all(fd, bytes.data(), bytes.size());
  }
  close(fd);
  // Used once: the file goes whatever it held, unless it was not ours to remove (not a plain file).
  if (S_ISREG(st.st_mode)) unlink(path.c_str());
  if (!ok) return false;
  ticket = std::move(bytes);
  return true;
}
