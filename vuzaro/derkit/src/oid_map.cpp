// OID maps: entries in insertion order with three indexes (by DER octets, dotted text, short name);
// under each key the first entry inserted is the one found.
#include <derkit/oid_map.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string_view>
#include <vector>

namespace {

char ascii_upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

// Keys order by length first, then by content.
struct by_octets {
  bool operator()(std::string_view a, std::string_view b) const {
    if (a.size() != b.size()) return a.size() < b.size();
    return a < b;
  }
};

struct by_name_nocase {
  bool operator()(std::string_view a, std::string_view b) const {
    if (a.size() != b.size()) return a.size() < b.size();
    for (size_t i = 0; i < a.size(); ++i) {
      unsigned char x = static_cast<unsigned char>(ascii_upper(a[i]));
      unsigned char y = static_cast<unsigned char>(ascii_upper(b[i]));
      if (x != y) return x < y;
    }
    return false;
  }
};

struct entry_t {
  OIDdescr_t d;
  std::unique_ptr<char[]> block;
};

bool is_blank(char c) { return c == ' ' || c == '\t'; }
bool is_eol(char c) { return c == '\n' || c == '\r'; }

}  // namespace

struct oid_map_t {
  std::vector<std::unique_ptr<entry_t>> entries;
  std::map<std::string_view, const OIDdescr_t*, by_octets> by_asn;
  std::map<std::string_view, const OIDdescr_t*, by_octets> by_str;
  std::map<std::string_view, const OIDdescr_t*, by_name_nocase> by_sn;

  void clear() {
    by_asn.clear();
    by_str.clear();
    by_sn.clear();
    entries.clear();
  }

  void add(const unsigned char* asn, size_t asn_len, std::string_view str, std::string_view sn, std::string_view ln) {
    auto e = std::make_unique<entry_t>();
    size_t size = asn_len + str.size() + 1 + sn.size() + 1 + ln.size() + 1;
    e->block = std::make_unique<char[]>(size);
    char* p = e->block.get();
    std::memcpy(p, asn, asn_len);
    e->d.asn = reinterpret_cast<const unsigned char*>(p);
    e->d.asn_len = asn_len;
    p += asn_len;
    auto put_text = [&p](std::string_view t, bool upper) {
      char* start = p;
      for (char c : t) *p++ = upper ? ascii_upper(c) : c;
      *p++ = '\0';
      return start;
    };
    e->d.str = put_text(str, false);
    e->d.str_len = str.size();
    e->d.sn = put_text(sn, true);
    e->d.sn_len = sn.size();
    e->d.ln = put_text(ln, false);
    e->d.ln_len = ln.size();
    const OIDdescr_t* d = &e->d;
    entries.push_back(std::move(e));
    by_asn.emplace(std::string_view(reinterpret_cast<const char*>(d->asn), asn_len), d);
    by_str.emplace(std::string_view(d->str, d->str_len), d);
    by_sn.emplace(std::string_view(d->sn, d->sn_len), d);
  }

  // Map text, line by line: "<dotted OID> = <short name>[, <long name>]". Lines that do not have
  // this form add nothing; there is no comment character as such.
  void parse(const char* text, size_t len) {
    if (text == nullptr) return;
    const char* p = text;
    const char* end = text + len;
    auto skip_blanks = [&] {
      while (p < end && is_blank(*p)) ++p;
    };
    auto skip_line = [&] {
      while (p < end && !is_eol(*p)) ++p;
    };
    while (p < end) {
      while (p < end && is_eol(*p)) ++p;
      skip_blanks();
      const char* oid_begin = p;
      while (p < end && ((*p >= '0' && *p <= '9') || *p == '.')) ++p;
      const char* oid_end = p;
      if (p == end) break;
      skip_blanks();
      if (p == end) break;
      if (*p != '=') {
        skip_line();
        continue;
      }
      ++p;
      skip_blanks();
      const char* sn_begin = p;
      while (p < end && !is_blank(*p) && !is_eol(*p) && *p != ',' && *p != '=') ++p;
      const char* sn_end = p;
      skip_blanks();
      const char* ln_begin = p;
      const char* ln_end = p;
      if (p < end && *p == ',') {
        ++p;
        skip_blanks();
        ln_begin = p;
        skip_line();
        ln_end = p;
        while (ln_end > ln_begin && is_blank(ln_end[-1])) --ln_end;
      } else {
        skip_line();
      }
      unsigned char asn[512];
      size_t n = oid_str_to_asn_(oid_begin, oid_end, asn);
      if (n == 0) continue;
      add(asn, n, std::string_view(oid_begin, static_cast<size_t>(oid_end - oid_begin)),
          std::string_view(sn_begin, static_cast<size_t>(sn_end - sn_begin)),
          std::string_view(ln_begin, static_cast<size_t>(ln_end - ln_begin)));
    }
  }
};

namespace {

const char builtin_text[] =
    "2.5.4.3 = CN, commonName\n"
    "2.5.4.4 = SN, surName\n"
    "2.5.4.6 = C, countryName\n"
    "2.5.4.7 = L, localityName\n"
    "2.5.4.8 = ST, stateName\n"
    "2.5.4.8 = S, stateName\n"
    "2.5.4.9 = STREET, streetAddress\n"
    "2.5.4.10 = O, organizationName\n"
    "2.5.4.11 = OU, organizationalUnitName\n"
    "2.5.4.12 = T, title\n"
    "2.5.4.20 = TEL, telephoneNumber\n"
    "2.5.4.23 = FAX, facsimileNumber\n"
    "2.5.4.41 = NQ, nameQualifier\n"
    "2.5.4.42 = GN, givenName\n"
    "2.5.4.43 = I, initials\n"
    "2.5.4.44 = GQ, generationQualifier\n"
    "2.5.4.46 = DNQ, dnQualifier\n"
    "2.5.4.65 = PS, pseudonym\n"
    "0.9.2342.19200300.100.1.1 = UID, uid\n"
    "0.9.2342.19200300.100.1.3 = MBOX, rfc822Mailbox\n"
    "0.9.2342.19200300.100.1.25 = DC, domainComponent\n"
    "1.2.840.113549.1.9.1 = E, emailAddress\n"
    "1.3.6.1.4.1.42.2.11.2.1 = SUNIP, ipAddress\n";

oid_map_t builtin_map;
oid_map_t default_file_map;

// Both default maps hold the built-in entries from library load on.
struct default_maps_init {
  default_maps_init() {
    builtin_map.parse(builtin_text, sizeof builtin_text - 1);
    default_file_map.parse(builtin_text, sizeof builtin_text - 1);
  }
} default_maps_init_instance;

// The configuration folder may be named by any UTF-8 path whose UTF-16 form, terminator included,
// has at most 4096 units.
bool path_fits(const char* path) {
  size_t units = 1;
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(path); *p; ++p) {
    if ((*p & 0xC0) != 0x80) ++units;  // one unit per character
    if (*p >= 0xF0) ++units;           // characters beyond the BMP take a surrogate pair
  }
  return units <= 4096;
}

// Only a regular file of a sane size is read: a folder or a FIFO in its place must not stop or hold the program
// that starts with it; anything else leaves the built-in names.
bool read_whole_file(const std::string& path, std::string& text) {
  constexpr off_t kMaxFileSize = 1 << 20;
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return false;
  struct stat st;
  bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size <= kMaxFileSize;
  if (ok) {
    text.resize(static_cast<size_t>(st.st_size));
    size_t done = 0;
    while (done < text.size()) {
      const ssize_t n = ::read(fd, text.data() + done, text.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    ok = done == text.size();
  }
  ::close(fd);
  return ok;
}

}  // namespace

const oid_map_handle_t OID_MAP_HANDLE_DEFAULT = {&builtin_map};
const oid_map_handle_t OID_MAP_HANDLE_DEFAULT_FILE = {&default_file_map};

oid_map_handle_t oid_map_parse(const char* text, size_t len) {
  auto m = std::make_unique<oid_map_t>();
  m->parse(text, len);
  return {m.release()};
}

void oid_map_release(oid_map_handle_t map) {
  if (map.map == nullptr || map.map == &builtin_map || map.map == &default_file_map) return;
  delete map.map;
}

const OIDdescr_t* oid_map_find_asn(oid_map_handle_t map, const unsigned char* asn, size_t len) {
  if (map.map == nullptr || (asn == nullptr && len != 0)) return nullptr;
  auto it = map.map->by_asn.find(std::string_view(reinterpret_cast<const char*>(asn), len));
  return it == map.map->by_asn.end() ? nullptr : it->second;
}

const OIDdescr_t* oid_map_find_str(oid_map_handle_t map, const char* str, size_t len) {
  if (map.map == nullptr || (str == nullptr && len != 0)) return nullptr;
  auto it = map.map->by_str.find(std::string_view(str, len));
  return it == map.map->by_str.end() ? nullptr : it->second;
}

const OIDdescr_t* oid_map_find_sn(oid_map_handle_t map, const char* sn, size_t len) {
  if (map.map == nullptr || (sn == nullptr && len != 0)) return nullptr;
  auto it = map.map->by_sn.find(std::string_view(sn, len));
  return it == map.map->by_sn.end() ? nullptr : it->second;
}

void set_oid_default_file_dir(const char* dir) {
  default_file_map.clear();
  default_file_map.parse(builtin_text, sizeof builtin_text - 1);
  if (dir == nullptr) return;
  std::string path = std::string(dir) + "vpnoids.cfg";
  if (!path_fits(path.c_str())) return;
  std::string text;
  if (!read_whole_file(path, text)) return;
  // The file's entries come after the built-in ones, so they only add new OIDs and short names.
  default_file_map.parse(text.data(), text.size());
}
