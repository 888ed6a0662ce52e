// Layout of the key container file: header, parts and certificate index.
#include <cipherkit/key_container.h>
#include <cipherkit/pfx.h>

#include <algorithm>
#include <cstring>

#include <wire/bytes.h>

namespace cipherkit {

namespace {

void wipe(asn_bytes& b) {
  if (!b.empty()) std::memset(b.data(), 0, b.size());
}

}  // namespace

bool container_header_parse(const uint8_t* data, size_t length, GPContainerHeader& out) {
  if (data == nullptr || length < kContainerHeaderSize) return false;
  out.magic = wire::load_le32(data);
  out.len1 = wire::load_le32(data + 4);
  out.len2 = wire::load_le32(data + 8);
  out.user_failures = wire::load_le32(data + 12);
  out.user_last_failure = static_cast<int64_t>(wire::load_le64(data + 16));
  out.so_failures = wire::load_le32(data + 24);
  out.so_last_failure = static_cast<int64_t>(wire::load_le64(data + 28));
  return true;
}

void container_header_write(const GPContainerHeader& h, uint8_t out[kContainerHeaderSize]) {
  wire::store_le32(out, h.magic);
  wire::store_le32(out + 4, h.len1);
  wire::store_le32(out + 8, h.len2);
  wire::store_le32(out + 12, h.user_failures);
  wire::store_le64(out + 16, static_cast<uint64_t>(h.user_last_failure));
  wire::store_le32(out + 24, h.so_failures);
  wire::store_le64(out + 28, static_cast<uint64_t>(h.so_last_failure));
}

std::vector<GPCertIndexEntry> cert_index_parse(const uint8_t* data, size_t length) {
  std::vector<GPCertIndexEntry> entries;
  size_t pos = 0;
  while (length - pos >= 12) {
    uint64_t id = wire::load_le64(data + pos);
    uint32_t n = wire::load_le32(data + pos + 8);
    pos += 12;
    if (length - pos < n) break;  // an entry cut short ends the index
    GPCertIndexEntry e;
    e.key_id = id;
    e.certificate.assign(data + pos, data + pos + n);
    entries.push_back(std::move(e));
    pos += n;
  }
  return entries;
}

asn_bytes cert_index_write(const std::vector<GPCertIndexEntry>& entries) {
  asn_bytes out;
  for (const auto& e : entries) {
    uint8_t head[12];
    wire::store_le64(head, e.key_id);
    wire::store_le32(head + 8, static_cast<uint32_t>(e.certificate.size()));
    out.insert(out.end(), head, head + sizeof head);
    out.insert(out.end(), e.certificate.begin(), e.certificate.end());
  }
  return out;
}

GPContainerContents::~GPContainerContents() {
  // The parts are protected, but the decrypted views of them never live here; wiping is cheap anyway.
  wipe(user);
  wipe(so);
}

bool container_split(const asn_bytes& file, GPContainerContents& out) {
  GPContainerHeader h;
  if (!container_header_parse(file.data(), file.size(), h)) return false;
  if (h.magic != kContainerMagic && h.magic != kContainerMagicOld) return false;
  uint64_t end = kContainerHeaderSize + static_cast<uint64_t>(h.len1) + h.len2;
  if (end > file.size()) return false;
  out.header = h;
  const uint8_t* p = file.data() + kContainerHeaderSize;
  out.user.assign(p, p + h.len1);
  out.so.assign(p + h.len1, p + h.len1 + h.len2);
  out.index.assign(file.begin() + static_cast<std::ptrdiff_t>(end), file.end());
  return true;
}

asn_bytes container_join(const GPContainerContents& c) {
  GPContainerHeader h = c.header;
  h.len1 = static_cast<uint32_t>(c.user.size());
  h.len2 = static_cast<uint32_t>(c.so.size());
  // Sized once and filled in place: g++ 12 sees a false out-of-bounds copy in insert's growth path once the
  // header writer is inlined.
  asn_bytes file(kContainerHeaderSize + c.user.size() + c.so.size() + c.index.size());
  container_header_write(h, file.data());
  uint8_t* at = file.data() + kContainerHeaderSize;
  at = std::copy(c.user.begin(), c.user.end(), at);
  at = std::copy(c.so.begin(), c.so.end(), at);
  std::copy(c.index.begin(), c.index.end(), at);
  return file;
}

bool container_is_valid(const asn_bytes& file) {
  GPContainerContents c;
  if (!container_split(file, c)) return false;
  VuzaroPFXNull null_pbe;
  if (!c.user.empty()) {
    pkcs12_easy_t user;
    if (!asn_read_pkcs12_easy(c.user.data(), c.user.size(), &null_pbe, user)) return false;
  }
  pkcs12_easy_t so;
  return !c.so.empty() && asn_read_pkcs12_easy(c.so.data(), c.so.size(), &null_pbe, so);
}

}  // namespace cipherkit
