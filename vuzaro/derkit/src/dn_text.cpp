// DN text parsing and the operations on DN texts.
#include <derkit/printable_dn.h>

#include "dn_internal.h"

#include <algorithm>
#include <cstring>

namespace {
bool is_blank(char c) { return c == ' ' || c == '\t'; }
}  // namespace

namespace derkit_detail {

asn_dn_result_t dn_parse(const char* dn, std::vector<RDNdescr_t>& out) {
  if (dn == nullptr) return {};
  const char* p = dn;
  auto at = [dn](const char* q) { return static_cast<size_t>(q - dn); };
  while (is_blank(*p)) ++p;
  if (*p == '\0') return {};
  out.reserve(out.size() + 10);
  bool plus = false;
  for (;;) {
    const char* type = p;
    if (*p == '=') return {ASN_DN_ERROR_RDN_TYPE, at(p)};
    while (*p != '\0' && *p != '=' && !is_blank(*p)) ++p;
    const char* type_end = p;
    if (*p == '\0') return {ASN_DN_ERROR_RDN_TYPE, at(p)};
    while (is_blank(*p)) ++p;
    if (*p != '=') return {ASN_DN_ERROR_RDN_TYPE, at(p)};
    ++p;
    const char* value = p;
    bool quoted = false;
    while (*p != '\0') {
      if (*p == '\\') {
        ++p;
        if (*p == '\0') break;  // a trailing backslash is reported by the value conversion
        ++p;
        continue;
      }
      if (*p == '"') {
        quoted = !quoted;
      } else if (!quoted && (*p == ',' || *p == '+')) {
        break;
      }
      ++p;
    }
    if (quoted) return {ASN_DN_ERROR_RDN_VALUE, at(value)};
    out.push_back({type, type_end, value, p, plus});
    if (*p == '\0') return {};
    plus = *p == '+';
    ++p;
    while (is_blank(*p)) ++p;
    if (*p == '\0') return {ASN_DN_ERROR_RDN_TYPE, at(p)};
  }
}

}  // namespace derkit_detail

bool printable_dn_parse(const char* dn, std::vector<RDNdescr_t>& out) {
  return static_cast<bool>(derkit_detail::dn_parse(dn, out));
}

char* printable_dn_reverse(char* dn) {
  std::vector<RDNdescr_t> recs;
  if (!derkit_detail::dn_parse(dn, recs)) return nullptr;
  if (recs.size() < 2) return dn;
  // Reverse every RDN (with the blanks just before its type) in place, then the whole span: the
  // RDNs come out in reverse order while each keeps its own text.
  size_t i = 0;
  while (i < recs.size()) {
    size_t j = i + 1;
    while (j < recs.size() && recs[j].plus) ++j;
    char* begin = const_cast<char*>(recs[i].type);
    while (begin > dn && is_blank(begin[-1])) --begin;
    std::reverse(begin, const_cast<char*>(recs[j - 1].value_end));
    i = j;
  }
  std::reverse(dn, const_cast<char*>(recs.back().value_end));
  return dn;
}

bool printable_dn_contain_attrs(const char* dn, const char* pattern) {
  if (dn == nullptr || pattern == nullptr) return false;
  if (*dn == '\0') return *pattern == '\0';
  const char* d = dn;
  const char* p = pattern;
  const char* committed = pattern;
  bool matching = true;
  bool quoted = false;
  bool escaped = false;  // the DN character at d follows a backslash
  for (;;) {
    if (matching && *p == '\0') {
      if (*d == '\0' || (*d == ',' && !quoted && !escaped)) return true;
      // An empty pattern or a trailing comma leaves no item to look for further.
      if (p == committed) return false;
      // The pattern's last item is only the start of this RDN: look for it in the next ones.
      p = committed;
      matching = false;
    }
    if (*d == '\0') return *p == '\0';
    char c = *d;
    bool boundary = c == ',' && !quoted && !escaped;  // an RDN separator of the DN
    if (matching) {
      if (c == *p) {
        ++p;
        if (boundary) committed = p;
      } else {
        p = committed;
        // A difference at an RDN separator: the next RDN starts right after it, so matching
        // resumes there rather than skipping that RDN too.
        if (!boundary) matching = false;
      }
    } else if (boundary) {
      matching = true;
    }
    if (!escaped && c == '"') quoted = !quoted;
    escaped = !escaped && c == '\\';
    ++d;
  }
}

bool printable_dn_get_attr(const char* dn, const char* type, std::string& out, PrintableDnGetAttr what) {
  std::vector<RDNdescr_t> recs;
  if (type == nullptr || !derkit_detail::dn_parse(dn, recs)) return false;
  size_t tlen = std::strlen(type);
  for (const auto& r : recs) {
    if (static_cast<size_t>(r.type_end - r.type) != tlen || std::memcmp(r.type, type, tlen) != 0) continue;
    if (what == PRINTABLE_DN_GET_VALUE)
      out.append(r.value, r.value_end);
    else
      out.append(r.type, r.value_end);
    return true;
  }
  return false;
}

bool printable_dn_C_before_CN(const char* dn) {
  std::vector<RDNdescr_t> recs;
  if (!derkit_detail::dn_parse(dn, recs)) return false;
  bool seen_cn = false;
  for (const auto& r : recs) {
    std::string_view t(r.type, static_cast<size_t>(r.type_end - r.type));
    if (t == "CN") seen_cn = true;
    if (t == "C") return !seen_cn;
  }
  return true;
}
