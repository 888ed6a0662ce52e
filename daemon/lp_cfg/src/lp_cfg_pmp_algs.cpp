// The policy server's algorithm suites: "policy_server_algs.xml" read into IKE proposals for the policy-server
// rules, and into section texts of the policy language for gate policies.
#include <lp_cfg/pmp.h>

#include "lp_cfg_pmp_internal.h"

#include <basekit/xmldocument.h>
#include <dirmap/dirmap.h>
#include <logsink/message.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <sstream>

namespace lpcfg_pmp {

namespace {

// The sink used unless a test swaps the pointer below. The context is optional, and without one
// the message carries no reference to a policy object.
void writeToEventLog(uint16_t id, const std::string& text, const idref* context) {
  TLogMessage m(id);
  if (context) lp_log_set_idref(m, *context);
  if (!text.empty()) m.text(text);
}

}  // namespace

log_sink_t logSink = writeToEventLog;

void log(uint16_t id, const std::string& text, const idref* context) { logSink(id, text, context); }

}  // namespace lpcfg_pmp

namespace {

constexpr uint16_t kMsgLoadError = 616;
constexpr uint16_t kMsgLoadWarning = 617;

constexpr const char* kRootName = "policy_server_algs";
// The expiry_time warning in pmpalgs_load spells this number out, so the two must change together.
constexpr uint32_t kDefaultExpiryTime = 28800;
// Equals AUTO in both value tables below. readEnum returns it for a missing element as well as for
// an unknown word.
constexpr uint32_t kSendAuto = 3;
// 4 << 20 is 4194304 bytes; a file of exactly that size is still accepted.
constexpr off_t kMaxFileSize = 4 << 20;

struct method_name_t {
  uint32_t method;
  const char* name;
};

// Keyed by the low 24 bits of a method. Each name is also the word looked for in an element's auth
// attribute, so renaming one changes which elements match.
constexpr method_name_t kMethodNames[] = {
    {0, "auth_ike_key"},
    {1, "auth_ike_sign_rsa"},
    {3, "auth_ike_sign_dsa"},
    {14, "auth_ike_sign_gost"},
    {17, "auth_ike_sign_ecdsa"},
    {270, "auth_ike_sign_gost2001"},
    {271, "auth_ike_sign_gost2012_256"},
    {272, "auth_ike_sign_gost2012_512"},
};

struct enum_value_t {
  const char* name;
  uint32_t value;
};

// Words are compared exactly, case included. CHAIN is accepted for send_cert only.
constexpr enum_value_t kSendCertValues[] = {{"ALWAYS", 1}, {"AUTO", 3}, {"NEVER", 0}, {"CHAIN", 2}};
constexpr enum_value_t kSendRequestValues[] = {{"ALWAYS", 1}, {"AUTO", 3}, {"NEVER", 0}};

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

void warn(const std::string& text) { lpcfg_pmp::log(kMsgLoadWarning, text); }

// joined is kept apart from none so that pmpalgs_auth_matches can warn about a badly separated
// list, yet stay silent when the method is simply not listed.
enum class occurrence_t { none, joined, separated };

// Where the name occurs in a comma-separated list: between commas (blanks aside) at some place, only joined to
// other characters, or nowhere. The first properly separated occurrence counts, so a name that begins a longer
// one ("auth_ike_sign_gost" in "auth_ike_sign_gost2001") is still found when it is listed after it.
occurrence_t findListedName(const std::string& list, const char* name) {
  const size_t length = std::strlen(name);
  occurrence_t found = occurrence_t::none;
  // The search resumes one character after each hit, not after the whole name, so no later
  // occurrence is passed over.
  for (size_t at = list.find(name); at != std::string::npos; at = list.find(name, at + 1)) {
    bool clean = true;
    // Walks back from the hit to the previous comma or the start of the list; anything but blanks
    // on the way means the hit is the tail of some other word.
    for (size_t i = at; i > 0 && list[i - 1] != ','; --i) {
      if (!isBlank(list[i - 1])) {
        clean = false;
        break;
      }
    }
    for (size_t i = at + length; clean && i < list.size() && list[i] != ','; ++i)
      if (!isBlank(list[i])) clean = false;
    if (clean) return occurrence_t::separated;
    // Only remembered, since a later hit may still be a proper one. In "auth_ike_sign_gost2001,
    // auth_ike_sign_gost" the hit at 0 runs into "2001" and is joined; the hit at 24 has a blank
    // and a comma before it and the end after it, so the answer is separated.
    found = occurrence_t::joined;
  }
  return found;
}

// A decimal number as the C library reads it (leading blanks and a sign allowed), the whole body and within
// 32 bits, signed or not; a negative value is kept as its 32-bit pattern.
bool readNumber(const std::string& body, uint32_t& out) {
  // Without this check an empty body would pass as 0, because strtoll would stop at its start,
  // which is also its end.
  if (body.empty()) return false;
  // strtoll sets errno on overflow but does not clear it on success, so a stale ERANGE would
  // reject a good number.
  errno = 0;
  char* end = nullptr;
  const long long value = std::strtoll(body.c_str(), &end, 10);
  // Comparing with the full size rejects trailing characters such as "100s", a body of blanks
  // alone, and an embedded null byte.
  if (end != body.c_str() + body.size() || errno == ERANGE) return false;
  if (value < INT32_MIN || value > static_cast<long long>(UINT32_MAX)) return false;
  // Written on success only, so a caller's default survives a failure. "-1" is stored as
  // 4294967295; "4294967296" has already been refused.
  out = static_cast<uint32_t>(value);
  return true;
}

// A missing element gives AUTO silently, while a present but unknown word gives AUTO with the
// caller's warning.
uint32_t readEnum(const XMLDeclaration& root, const char* element, const enum_value_t* values, size_t count,
                  const char* warning) {
  const XMLDeclaration* e = root.GetElementByName(element);
  if (!e) return kSendAuto;
  for (size_t i = 0; i < count; ++i)
    if (e->GetBody() == values[i].name) return values[i].value;
  warn(warning);
  return kSendAuto;
}

// One proposal from an "ike" element, appended to the list before it is filled.
void buildProposal(LPCFG::alg_table_t& table, const XMLDeclaration& ike, uint32_t expiryTime, uint32_t expiryTraffic,
                   std::vector<LPCFG::params_ike_t*>& proposals) {
  // Both attributes are checked before anything is allocated, so a failure here leaves the list as
  // it was.
  const std::string cipher = ike.GetAttr("cipher");
  const std::string group = ike.GetAttr("group");
  if (cipher.empty()) throw pmpalgs_error("invalid value for <ike>, cipher attr not defined");
  if (group.empty()) throw pmpalgs_error("invalid value for <ike>, group attr not defined");

  auto owned = std::make_unique<LPCFG::params_ike_t>();
  owned->expiry_time = expiryTime;
  owned->expiry_traffic = expiryTraffic;
  LPCFG::params_ike_t& p = *owned;
  // The pointer is released only after push_back succeeds, so a failed push_back still frees the
  // proposal. From then on the list's owner must delete it, even when a later throw leaves it half
  // filled; pmpalgs_make_pmp_rules does so through its guard.
  proposals.push_back(owned.get());
  owned.release();

  // The number passed to pmpalgs_alg_list is the algorithm kind: 0 cipher, 1 hash, 2 prf, 3
  // integrity, 4 for both the group and the ake lists.
  pmpalgs_alg_list(table, cipher, 0, p.cipher.algs);
  if (p.cipher.algs.empty()) throw pmpalgs_error("invalid value for <ike>, cipher attr empty or malformed");
  pmpalgs_alg_list(table, ike.GetAttr("hash"), 1, p.hash.algs);
  pmpalgs_alg_list(table, ike.GetAttr("prf"), 2, p.prf.algs);
  pmpalgs_alg_list(table, ike.GetAttr("integrity"), 3, p.integrity.algs);
  // Must run before the prf check below, so that an element written with hashes and no prf can get
  // its PRF list here.
  LPCFG::alg_table_derive_prf_mac(table, p.hash.algs, p.prf.algs, p.integrity.algs);
  if (p.prf.algs.empty()) throw pmpalgs_error("invalid value for <ike>, prf attr empty or malformed");
  // ake1 to ake7 go to slots 0 to 6. An absent one leaves its slot empty and does not shift the
  // others, so ake3 alone fills p.ake[2].
  for (int n = 1; n <= 7; ++n) {
    const std::string name = "ake" + std::to_string(n);
    const std::string value = ike.GetAttr(name);
    if (value.empty()) continue;
    pmpalgs_alg_list(table, value, 4, p.ake[n - 1].algs);
    if (p.ake[n - 1].algs.empty()) throw pmpalgs_error("invalid value for <ike>, " + name + " attr malformed");
  }
  pmpalgs_alg_list(table, group, 4, p.group.algs);
  if (p.group.algs.empty()) throw pmpalgs_error("invalid value for <ike>, group attr empty or malformed");
}

// The params_ike section text of an "ike" element; present attributes are copied as they are.
void appendIkeItem(const XMLDeclaration& ike, std::string& out) {
  // Pointers are used here to tell an absent attribute, which is left out of the text, from one
  // that is present.
  const std::string* cipher = ike.FindAttr("cipher");
  const std::string* group = ike.FindAttr("group");
  const std::string* prf = ike.FindAttr("prf");
  const std::string* hash = ike.FindAttr("hash");
  const std::string* integrity = ike.FindAttr("integrity");
  if (!cipher || cipher->empty()) throw pmpalgs_error("invalid value for <ike>, cipher attr not defined");
  if (!group || group->empty()) throw pmpalgs_error("invalid value for <ike>, group attr not defined");
  // Either a prf or a hash list is enough. All checks come before the first write to out, so a
  // refused element adds no partial section.
  if ((!prf || prf->empty()) && (!hash || hash->empty()))
    throw pmpalgs_error("invalid value for <ike>, prf attr not defined");

  // The text collects over many calls. One element gives, for example, "params_ike( cipher = C prf
  // = P group = G )", and the next is joined to it with a comma.
  if (!out.empty()) out += ", ";
  out += "params_ike( cipher = ";
  out += *cipher;
  if (prf) {
    out += " prf = ";
    out += *prf;
    // An integrity list belongs to a written PRF; with hashes alone it is derived from them.
    if (integrity) {
      out += " integrity = ";
      out += *integrity;
    }
  }
  if (hash) {
    out += " hash = ";
    out += *hash;
  }
  out += " group = ";
  out += *group;
  // The ake values are copied without being parsed, unlike in buildProposal, which splits them
  // into algorithms.
  for (int n = 1; n <= 7; ++n) {
    const std::string name = "ake" + std::to_string(n);
    if (const std::string* value = ike.FindAttr(name)) {
      out += " " + name + " = ";
      out += *value;
    }
  }
  out += " )";
}

// Sorts the children of one element into three independent lists by protocol, so one element may
// add to all of them. Other child names are ignored.
void appendIpsecItems(const XMLDeclaration& ipsec, std::string& ah, std::string& esp, std::string& ipcomp) {
  for (const XMLDeclaration* child : ipsec.GetElements()) {
    // An empty element would otherwise produce a section with no content.
    if (child->GetBody().empty()) continue;
    std::string* out;
    const char* section;
    if (child->NameEqual("esp")) {
      out = &esp;
      section = "params_esp( ";
    } else if (child->NameEqual("ah")) {
      out = &ah;
      section = "params_ah( ";
    } else if (child->NameEqual("ipcomp")) {
      out = &ipcomp;
      section = "params_ipcomp( ";
    } else {
      continue;
    }
    if (!out->empty()) *out += ", ";
    *out += section;
    *out += child->GetBody();
    *out += " )";
  }
}

// The whole of a regular file. A FIFO or device in its place would block the reader or never end, and a file
// beyond any real suite list is refused rather than read into memory.
bool readSmallFile(const std::string& path, std::string& out) {
  // O_NONBLOCK lets the open of a FIFO without a writer return at once, so that the type check
  // below is reached.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return false;
  // Closes the descriptor on every way out, including the throw for an oversized file.
  struct closer_t {
    int fd;
    ~closer_t() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  // Asked of the open descriptor, not of the path, so the file checked is the same one that is
  // read.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return false;
  // Thrown so that the log names the size; a plain false would be reported by pmpalgs_read_file as
  // a file that can't be opened.
  if (st.st_size > kMaxFileSize)
    throw pmpalgs_error("file '" + path + "' is larger than " + std::to_string(kMaxFileSize) + " bytes");
  char buffer[8192];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    // A read interrupted by a signal is repeated, not taken for a failure.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    out.append(buffer, static_cast<size_t>(n));
    // The file grew while it was read.
    if (out.size() > static_cast<size_t>(kMaxFileSize)) return false;
  }
}

// Message 616 for whatever abandoned the file.
void logFault() {
  // Rethrows the exception being handled in order to sort it by type. Call this only from inside a
  // catch block: with no active exception, the bare throw ends the process.
  try {
    throw;
  } catch (const XMLParserError& e) {
    lpcfg_pmp::log(kMsgLoadError, std::string("invalid xml format: ") + e.what());
  } catch (const pmpalgs_error& e) {
    lpcfg_pmp::log(kMsgLoadError, e.what());
  } catch (...) {
    lpcfg_pmp::log(kMsgLoadError, "internal error");
  }
}

}  // namespace

// No separator is added, so the directory text must end with its own.
std::string pmpalgs_path() { return std::string(systemEtcDir()) + "policy_server_algs.xml"; }

// The top byte is ignored: 0x01000001 is looked up as 1 and gives auth_ike_sign_rsa. An unlisted
// method gives null, which callers must check.
const char* pmpalgs_auth_name(uint32_t method) {
  for (const method_name_t& m : kMethodNames)
    if (m.method == (method & 0xFFFFFFu)) return m.name;
  return nullptr;
}

// A non-empty secret makes the entry a key entry whatever its method says. The method is compared
// whole here, without the 24-bit mask.
bool pmpalgs_is_signature_entry(const LPCFG::auth_ike_t& entry) {
  return entry.secret.empty() && entry.method != LPCFG::kNoSignatureAlg;
}

const char* pmpalgs_entry_kind(const LPCFG::auth_ike_t& entry) {
  if (!pmpalgs_is_signature_entry(entry)) return "auth_ike_key";
  const uint32_t alg = entry.method & 0xFFFFFFu;
  // Zero is excluded because the table lists it as the key method, which is no signature.
  return alg != 0 && pmpalgs_auth_name(alg) ? "auth_ike_sign" : "unknown auth alg";
}

void pmpalgs_read_file(XMLDocument& document) {
  const std::string path = pmpalgs_path();
  std::string text;
  if (!readSmallFile(path, text)) throw pmpalgs_error("Can`t open file '" + path + "' for reading");
  std::istringstream in(text);
  // The text is complete in memory before parsing starts, so read errors and XML errors are
  // reported separately.
  document.Read(in);
  if (document.GetName() != kRootName)
    throw pmpalgs_error("invalid xml format: root element 'policy_server_algs' was not found");
  if (document.GetElementsCount() == 0) throw pmpalgs_error("no ciphersuites found");
}

// An empty attribute places no restriction and matches even a method that has no name. Otherwise
// an unnamed method matches nothing.
bool pmpalgs_auth_matches(const std::string& attribute, uint32_t method) {
  if (attribute.empty()) return true;
  const char* name = pmpalgs_auth_name(method);
  if (!name) return false;
  switch (findListedName(attribute, name)) {
    case occurrence_t::separated:
      return true;
    case occurrence_t::joined:
      warn("invalid value for <ike>, auth attr malformed");
      return false;
    case occurrence_t::none:
      break;
  }
  return false;
}

// One matching method is enough. With no methods even an empty attribute fails here, though
// pmpalgs_make_policy keeps elements with no auth attribute without asking.
bool pmpalgs_auth_matches_any(const std::string& attribute, const std::vector<uint32_t>& methods) {
  if (methods.empty()) return false;
  for (uint32_t method : methods)
    if (pmpalgs_auth_matches(attribute, method)) return true;
  return false;
}

// Appends to the list without clearing it. "a, b," gives two entries: the blank before b is
// skipped, and the final comma leaves nothing to read. Text that is empty or all blanks adds none,
// which is how buildProposal detects a malformed attribute.
void pmpalgs_alg_list(LPCFG::alg_table_t& table, const std::string& text, uint32_t kind,
                      std::vector<LPCFG::alg_t*>& list) {
  size_t pos = 0;
  for (;;) {
    while (pos < text.size() && isBlank(text[pos])) ++pos;
    if (pos >= text.size()) return;
    const size_t comma = text.find(',', pos);
    const size_t end = comma == std::string::npos ? text.size() : comma;
    list.push_back(LPCFG::alg_table_add(table, text.substr(pos, end - pos), kind, 0));
    if (comma == std::string::npos) return;
    pos = comma + 1;
  }
}

// Throws on a bad file or element. Proposals are appended, and those added before the throw remain
// in the list for the caller to delete.
void pmpalgs_load(LPCFG::alg_table_t& table, LPCFG::auth_ike_t& entry, std::vector<LPCFG::params_ike_t*>& proposals,
                  bool& crlProcessing, std::string& crlSource) {
  uint32_t expiryTime = kDefaultExpiryTime;
  uint32_t expiryTraffic = 0;
  // Reset before the file is read, so a throw leaves CRL processing off and the source empty.
  crlProcessing = false;
  crlSource.clear();

  XMLDocument document(kRootName);
  pmpalgs_read_file(document);

  if (const XMLDeclaration* e = document.GetElementByName("crl_processing")) {
    if (e->GetBody() == "ENABLED")
      crlProcessing = true;
    else if (e->GetBody() != "DISABLED")
      warn("invalid value for crl_processing, must be DISABLE|ENABLE. CRL processing will be disabled for PMP");
  }
  // The source is passed on only when processing is enabled; otherwise it stays empty even if the
  // file names one.
  if (crlProcessing)
    if (const XMLDeclaration* e = document.GetElementByName("crl_source")) crlSource = e->GetBody();
  if (const XMLDeclaration* e = document.GetElementByName("expiry_time"))
    if (!readNumber(e->GetBody(), expiryTime)) {
      expiryTime = kDefaultExpiryTime;
      warn("invalid expiry_time value, default(28800 sec.) will be used");
    }
  if (const XMLDeclaration* e = document.GetElementByName("expiry_traffic"))
    if (!readNumber(e->GetBody(), expiryTraffic)) {
      expiryTraffic = 0;
      warn("invalid expiry_traffic value, default(unlimited) will be used");
    }

  const bool signature = pmpalgs_is_signature_entry(entry);
  if (signature) {
    entry.send_cert = readEnum(document, "send_cert", kSendCertValues, std::size(kSendCertValues),
                               "invalid value for send_cert, must be ALWAYS|AUTO|NEVER|CHAIN. dafault value(AUTO) "
                               "will be used");
    entry.send_request = readEnum(document, "send_request", kSendRequestValues, std::size(kSendRequestValues),
                                  "invalid value for send_request, must be ALWAYS|AUTO|NEVER. dafault value(AUTO) "
                                  "will be used");
  } else {
    // Zero is NEVER in both tables. A key entry has no certificate to send, so the file's two
    // settings are not read.
    entry.send_cert = 0;
    entry.send_request = 0;
  }

  // A key entry always looks for method 0, auth_ike_key, whatever its own method field holds.
  const uint32_t method = signature ? entry.method : 0;
  for (const XMLDeclaration* child : document.GetElements()) {
    if (!child->NameEqual("ike")) continue;
    // Elements for other methods are skipped before they are parsed, so a mistake in one of them
    // does not stop the load. The expiry values are shared by all proposals.
    if (pmpalgs_auth_matches(child->GetAttr("auth"), method))
      buildProposal(table, *child, expiryTime, expiryTraffic, proposals);
  }
}

bool pmpalgs_load_for_rules(LPCFG::alg_table_t& table, LPCFG::auth_ike_t& entry,
                            std::vector<LPCFG::params_ike_t*>& proposals) {
  try {
    // These rules have no use for the CRL settings, so both results are dropped.
    bool crlProcessing = false;
    std::string crlSource;
    pmpalgs_load(table, entry, proposals, crlProcessing, crlSource);
  } catch (...) {
    logFault();
    return false;
  }
  // A well-formed file with no element for this method raises nothing, so the empty list is
  // reported here.
  if (proposals.empty()) {
    lpcfg_pmp::log(kMsgLoadError,
                   std::string("missing <ike> transforms sections with auth method: ") + pmpalgs_entry_kind(entry));
    return false;
  }
  return true;
}

// Text is appended to the four outputs as elements are read. On false they may hold sections from
// before the fault and should be discarded; true with nothing added means that no element matched.
bool pmpalgs_make_policy(const std::vector<uint32_t>& methods, std::string& ike, std::string& ah, std::string& esp,
                         std::string& ipcomp) {
  try {
    XMLDocument document("");
    pmpalgs_read_file(document);
    for (const XMLDeclaration* child : document.GetElements()) {
      const bool isIke = child->NameEqual("ike");
      if (!isIke && !child->NameEqual("ipsec")) continue;
      const std::string* auth = child->FindAttr("auth");
      // The filter covers both ike and ipsec elements, and a filtered element is not checked any
      // further.
      if (auth && !pmpalgs_auth_matches_any(*auth, methods)) continue;
      if (isIke)
        appendIkeItem(*child, ike);
      else
        appendIpsecItems(*child, ah, esp, ipcomp);
    }
  } catch (...) {
    logFault();
    return false;
  }
  return true;
}
