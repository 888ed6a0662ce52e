#include <pkistore/cert_engine.h>

#include <textutil/textutil.h>

#include <cstring>
#include <memory>

#include <openssl/bio.h>
#include <openssl/err.h>

namespace CM {
namespace {

void hexPairs(const unsigned char* data, int len, std::string& out, char separator) {
  if (data != nullptr && len > 0) {
    hex_append_upper(data, static_cast<size_t>(len), out, separator);
  }
}

std::string stringBytes(const ASN1_STRING* s) {
  if (s == nullptr || s->data == nullptr || s->length <= 0) {
    return {};
  }
  return std::string(reinterpret_cast<const char*>(s->data), static_cast<size_t>(s->length));
}

// The value of an otherName as UTF-8; false when it is no string.
bool otherNameUtf8(const ASN1_TYPE* value, std::string& out) {
  if (value == nullptr) {
    return false;
  }
  switch (value->type) {
    case V_ASN1_UTF8STRING:
    case V_ASN1_PRINTABLESTRING:
    case V_ASN1_IA5STRING:
    case V_ASN1_BMPSTRING:
    case V_ASN1_UNIVERSALSTRING:
    case V_ASN1_T61STRING:
    case V_ASN1_VISIBLESTRING:
      break;
    default:
      return false;
  }
  unsigned char* utf8 = nullptr;
  int n = ASN1_STRING_to_UTF8(&utf8, value->value.asn1_string);
  if (n < 0) {
    ERR_clear_error();
    return false;
  }
  out.assign(reinterpret_cast<const char*>(utf8), static_cast<size_t>(n));
  OPENSSL_free(utf8);
  return true;
}

void namesText(const GENERAL_NAMES* names, std::string& text, AltSubject* alt) {
  int n = names ? sk_GENERAL_NAME_num(names) : 0;
  for (int i = 0; i < n; ++i) {
    const GENERAL_NAME* gn = sk_GENERAL_NAME_value(names, i);
    if (i > 0) {
      text += ',';
    }
    CertEngine_GeneralNameText(gn, text);
    if (alt == nullptr || gn == nullptr) {
      continue;
    }
    switch (gn->type) {
      case GEN_IPADD:
        alt->ipAddress = stringBytes(gn->d.iPAddress);
        break;
      case GEN_DNS:
        alt->dnsName = stringBytes(gn->d.dNSName);
        break;
      case GEN_EMAIL:
        alt->email = stringBytes(gn->d.rfc822Name);
        break;
      case GEN_OTHERNAME:
        if (gn->d.otherName != nullptr && OBJ_obj2nid(gn->d.otherName->type_id) == NID_ms_upn) {
          std::string upn;
          if (otherNameUtf8(gn->d.otherName->value, upn) && !upn.empty()) {
            alt->upn = std::move(upn);
          }
        }
        break;
      default:
        break;
    }
  }
}

void keyUsage(const ASN1_BIT_STRING* bits, CertExtentions& ext) {
  unsigned low = bits && bits->length > 0 ? bits->data[0] : 0;
  unsigned high = bits && bits->length > 1 && (bits->data[1] & 0x80) ? 1 : 0;
  ext.keyUsageFlags = static_cast<uint16_t>(high << 8 | low);
  static const struct {
    unsigned mask;
    const char* label;
  } kLabels[] = {{0x01, "Encipher Only, "},   {0x02, "CRL Sign, "},          {0x04, "Certificate Sign, "},
                 {0x08, "Key Agreement, "},   {0x10, "Data Encipherment, "}, {0x20, "Key Encipherment, "},
                 {0x40, "Non Repudiation, "}, {0x80, "Digital Signature, "}};
  std::string text;
  for (const auto& l : kLabels) {
    if (low & l.mask) {
      text += l.label;
    }
  }
  if (high) {
    text += "Decipher Only, ";
  }
  if (!text.empty()) {
    text.resize(text.size() - 2);
  }
  ext.keyUsageText += text;
}

void privateKeyPeriod(const PKEY_USAGE_PERIOD* period, CertExtentions& ext) {
  ext.privateKeyNotBefore = period->notBefore ? CertEngine_DecodeTime(period->notBefore) : kPackedTimeAbsent;
  ext.privateKeyNotAfter = period->notAfter ? CertEngine_DecodeTime(period->notAfter) : kPackedTimeAbsent;
  ext.privateKeyUsagePeriodText += "notBefore=";
  packed_time_append_local(ext.privateKeyNotBefore, ext.privateKeyUsagePeriodText);
  ext.privateKeyUsagePeriodText += ", notAfter=";
  packed_time_append_local(ext.privateKeyNotAfter, ext.privateKeyUsagePeriodText);
}

void basicConstraints(const BASIC_CONSTRAINTS* bc, CertExtentions& ext) {
  ext.basicConstraints.isCA = bc->ca != 0;
  if (bc->pathlen == nullptr) {
    ext.basicConstraints.pathLen = -1;
  } else {
    long v = ASN1_INTEGER_get(bc->pathlen);
    ext.basicConstraints.pathLen =
        ext.basicConstraints.isCA && bc->pathlen->type == V_ASN1_INTEGER && v >= 0 && v <= INT32_MAX
            ? static_cast<int32_t>(v)
            : 0;
    ERR_clear_error();
  }
  if (ext.basicConstraints.isCA) {
    ext.basicConstraintsText += "Subject Type=CA, Path Length Constraint=";
    ext.basicConstraintsText +=
        ext.basicConstraints.pathLen < 0 ? std::string("None") : std::to_string(ext.basicConstraints.pathLen);
  }
}

void policies(const CERTIFICATEPOLICIES* pols, CertExtentions& ext) {
  int n = sk_POLICYINFO_num(pols);
  for (int i = 0; i < n; ++i) {
    const POLICYINFO* pi = sk_POLICYINFO_value(pols, i);
    if (pi == nullptr || pi->policyid == nullptr) {
      continue;
    }
    if (i != 0) {
      ext.policiesText += '\n';
    }
    ext.policiesText += "[" + std::to_string(i + 1) + "] Certificate Policy:\n    Policy Identifier=";
    CertEngine_OidText(pi->policyid, ext.policiesText, OID_TEXT_NAME);
  }
}

void authorityKeyId(const AUTHORITY_KEYID* akid, CertExtentions& ext) {
  if (akid->keyid != nullptr) {
    hexPairs(akid->keyid->data, akid->keyid->length, ext.authorityKeyIdHex, ' ');
  }
  ext.authorityKeyIdText += ext.authorityKeyIdHex;
  if (akid->issuer != nullptr) {
    if (!ext.authorityKeyIdText.empty()) {
      ext.authorityKeyIdText += ", ";
    }
    ext.authorityKeyIdText += "authorityCertIssuer: ";
    namesText(akid->issuer, ext.authorityKeyIdText, nullptr);
  }
  if (akid->serial != nullptr) {
    if (!ext.authorityKeyIdText.empty()) {
      ext.authorityKeyIdText += ", ";
    }
    ext.authorityKeyIdText += "authorityCertSerialNumber: ";
    hexPairs(akid->serial->data, akid->serial->length, ext.authorityKeyIdText, '\0');
  }
}

void crlPoints(const CRL_DIST_POINTS* points, CertExtentions& ext) {
  int n = sk_DIST_POINT_num(points);
  for (int i = 0; i < n; ++i) {
    const DIST_POINT* dp = sk_DIST_POINT_value(points, i);
    if (dp == nullptr || dp->distpoint == nullptr || dp->distpoint->type != 0) {
      continue;
    }
    ext.crlDistributionPointsText += (i == 0 ? "" : "\n");
    ext.crlDistributionPointsText += "[" + std::to_string(i + 1) + "] CRL Distribution Point";
    const GENERAL_NAMES* full = dp->distpoint->name.fullname;
    int m = full ? sk_GENERAL_NAME_num(full) : 0;
    for (int j = 0; j < m; ++j) {
      const GENERAL_NAME* gn = sk_GENERAL_NAME_value(full, j);
      if (gn != nullptr && gn->type == GEN_URI) {
        std::string uri = stringBytes(gn->d.uniformResourceIdentifier);
        ext.crlDistributionPointsText += "\n    URI=" + uri;
        ext.crlUrls.push_back(std::move(uri));
      }
    }
  }
}

void extKeyUsage(const EXTENDED_KEY_USAGE* eku, CertExtentions& ext) {
  static const unsigned char kIke[] = {0x2B, 0x06, 0x01, 0x05, 0x05, 0x07, 0x03, 0x11};
  static const unsigned char kLogon[] = {0x2B, 0x06, 0x01, 0x04, 0x01, 0x82, 0x37, 0x14, 0x02, 0x02};
  CertEngine_OidListText(eku, ext.extKeyUsageOids, OID_TEXT_NUMBER);
  CertEngine_OidListText(eku, ext.extKeyUsageNames, OID_TEXT_NAME_AND_NUMBER);
  ext.ekuFlags &= ~EKU_IPSEC_IKE;
  int n = sk_ASN1_OBJECT_num(eku);
  for (int i = 0; i < n; ++i) {
    const ASN1_OBJECT* o = sk_ASN1_OBJECT_value(eku, i);
    const unsigned char* d = OBJ_get0_data(o);
    size_t len = OBJ_length(o);
    if (!(ext.ekuFlags & EKU_IPSEC_IKE) && len == sizeof kIke && memcmp(d, kIke, len) == 0) {
      ext.ekuFlags |= EKU_IPSEC_IKE;
    } else if (!(ext.ekuFlags & EKU_SMARTCARD_LOGON) && len == sizeof kLogon && memcmp(d, kLogon, len) == 0) {
      ext.ekuFlags |= EKU_SMARTCARD_LOGON;
    }
  }
}

void infoAccess(const AUTHORITY_INFO_ACCESS* aia, CertExtentions& ext) {
  int n = sk_ACCESS_DESCRIPTION_num(aia);
  for (int i = 0; i < n; ++i) {
    const ACCESS_DESCRIPTION* ad = sk_ACCESS_DESCRIPTION_value(aia, i);
    ext.authorityInfoAccessText += "[" + std::to_string(i + 1) + "] Access Description\n   accessMethod: ";
    if (ad != nullptr) {
      CertEngine_OidText(ad->method, ext.authorityInfoAccessText, OID_TEXT_NAME);
    }
    ext.authorityInfoAccessText += "\n   accessLocation: ";
    if (ad != nullptr) {
      CertEngine_GeneralNameText(ad->location, ext.authorityInfoAccessText);
    }
    if (i + 1 < n) {
      ext.authorityInfoAccessText += '\n';
    }
  }
}

void nameConstraints(const NAME_CONSTRAINTS* nc, CertExtentions& ext) {
  if (nc->permittedSubtrees != nullptr) {
    ext.nameConstraintsText += "permittedSubtrees: ";
    CertEngine_SubtreesText(nc->permittedSubtrees, ext.nameConstraintsText);
  }
  if (nc->excludedSubtrees != nullptr) {
    ext.nameConstraintsText += "excludedSubtrees: ";
    CertEngine_SubtreesText(nc->excludedSubtrees, ext.nameConstraintsText);
  }
}

// Each printed line loses its leading part up to its second run of colons.
std::string reducePrinted(const std::string& s) {
  std::string out;
  size_t pos = 0, n = s.size();
  auto colonRun = [&](size_t p) {
    while (p < n && s[p] == ':') {
      ++p;
    }
    return p;
  };
  while (pos < n) {
    size_t p = s.find(':', pos);
    if (p != std::string::npos) {
      p = colonRun(p);
    }
    if (p == std::string::npos || p >= n) {
      out.append(s, pos);
      break;
    }
    p = s.find(':', p + 1);
    if (p != std::string::npos) {
      p = colonRun(p);
    }
    if (p == std::string::npos || p >= n) {
      out.append(s, pos);
      break;
    }
    if (s[p] == ' ') {
      ++p;
    }
    size_t e = s.find('\n', p);
    if (e == std::string::npos) {
      out.append(s, p);
      break;
    }
    while (e < n && s[e] == '\n') {
      ++e;
    }
    out.append(s, p, e - p);
    pos = e;
  }
  return out;
}

// OpenSSL's printed text of an extension into out; false when OpenSSL cannot print it.
bool printExtension(X509_EXTENSION* x, unsigned long flag, int indent, std::string& out) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
  if (!bio || X509V3_EXT_print(bio.get(), x, flag, indent) != 1) {
    return false;
  }
  char* p = nullptr;
  long len = BIO_get_mem_data(bio.get(), &p);
  out = len > 0 && p ? std::string(p, static_cast<size_t>(len)) : std::string();
  return true;
}

// OpenSSL's own text of an extension, without the line end; empty when it has none.
std::string printedText(X509_EXTENSION* x) {
  std::string text;
  printExtension(x, 0, 0, text);
  ERR_clear_error();
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) {
    text.pop_back();
  }
  return text;
}

void otherExtension(X509_EXTENSION* x, CertExtentions& ext) {
  OtherExtension other;
  CertEngine_OidText(X509_EXTENSION_get_object(x), other.name, OID_TEXT_NAME);
  if (other.name.empty()) {
    other.name = "unknown extension";
  }
  if (X509_EXTENSION_get_critical(x)) {
    if (ext.firstCriticalOther.empty()) {
      ext.firstCriticalOther = other.name;
    }
    other.name += "(critical)";
  }
  std::string printed;
  if (printExtension(x, X509V3_EXT_PARSE_UNKNOWN, 4, printed)) {
    other.value = reducePrinted(printed);
  } else {
    const ASN1_OCTET_STRING* data = X509_EXTENSION_get_data(x);
    if (data != nullptr) {
      hexPairs(data->data, data->length, other.value, '\0');
    }
  }
  ERR_clear_error();
  ext.otherExtensions.push_back(std::move(other));
}

// Frees what X509V3_EXT_d2i made, by the extension's own method.
void freeDecoded(X509_EXTENSION* x, void* decoded) {
  const X509V3_EXT_METHOD* m = X509V3_EXT_get(x);
  if (m == nullptr || decoded == nullptr) {
    return;
  }
  if (m->it != nullptr) {
    ASN1_item_free(static_cast<ASN1_VALUE*>(decoded), ASN1_ITEM_ptr(m->it));
  } else if (m->ext_free != nullptr) {
    m->ext_free(decoded);
  }
}

}  // namespace

void CertEngine_GeneralNameText(const GENERAL_NAME* gn, std::string& text) {
  if (gn == nullptr) {
    return;
  }
  switch (gn->type) {
    case GEN_OTHERNAME:
      text += "OTHERNAME=";
      if (gn->d.otherName != nullptr) {
        CertEngine_OidText(gn->d.otherName->type_id, text, OID_TEXT_NAME);
        text += ": ";
        std::string value;
        if (otherNameUtf8(gn->d.otherName->value, value)) {
          text += value;
        }
      }
      break;
    case GEN_EMAIL:
      text += "EMAIL=" + stringBytes(gn->d.rfc822Name);
      break;
    case GEN_DNS:
      text += "DNS=" + stringBytes(gn->d.dNSName);
      break;
    case GEN_X400:
      text += "X400=";
      break;
    case GEN_DIRNAME:
      text += "DIRNAME=";
      CertEngine_NameText(gn->d.directoryName, text, nullptr);
      break;
    case GEN_EDIPARTY:
      text += "EDIPARTY=";
      break;
    case GEN_URI:
      text += "URI=" + stringBytes(gn->d.uniformResourceIdentifier);
      break;
    case GEN_IPADD: {
      text += "IP=";
      const ASN1_OCTET_STRING* ip = gn->d.iPAddress;
      if (ip != nullptr && ip->length == 4) {
        char buf[16];
        snprintf(buf, sizeof buf, "%d.%d.%d.%d", ip->data[0], ip->data[1], ip->data[2], ip->data[3]);
        text += buf;
      } else if (ip != nullptr) {
        hexPairs(ip->data, ip->length, text, ':');
      }
      break;
    }
    case GEN_RID:
      text += "RID=";
      CertEngine_OidText(gn->d.registeredID, text, OID_TEXT_NAME);
      break;
    default:
      break;
  }
}

void CertEngine_SubtreesText(const STACK_OF(GENERAL_SUBTREE) * subtrees, std::string& text) {
  int n = subtrees ? sk_GENERAL_SUBTREE_num(subtrees) : 0;
  bool first = true;
  for (int i = 0; i < n; ++i) {
    const GENERAL_SUBTREE* st = sk_GENERAL_SUBTREE_value(subtrees, i);
    std::string one;
    if (st != nullptr) {
      CertEngine_GeneralNameText(st->base, one);
    }
    if (one.empty()) {
      continue;
    }
    if (!first) {
      text += ", ";
    }
    text += one;
    first = false;
  }
}

void CertEngine_OidListText(const STACK_OF(ASN1_OBJECT) * oids, std::string& text, int mode) {
  int n = oids ? sk_ASN1_OBJECT_num(oids) : 0;
  for (int i = 0; i < n; ++i) {
    if (i > 0) {
      text += ", ";
    }
    CertEngine_OidText(sk_ASN1_OBJECT_value(oids, i), text, mode);
  }
}

void CertEngine_ReadExtensions(const X509* cert, CertExtentions& ext) {
  if (cert == nullptr) {
    return;
  }
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (X509_digest(cert, EVP_md5(), md, &len) == 1) {
    hexPairs(md, static_cast<int>(len), ext.md5Fingerprint, '\0');
  }
  if (X509_digest(cert, EVP_sha1(), md, &len) == 1) {
    hexPairs(md, static_cast<int>(len), ext.sha1Fingerprint, '\0');
  }
  ERR_clear_error();
  int count = X509_get_ext_count(cert);
  for (int i = 0; i < count; ++i) {
    X509_EXTENSION* x = X509_get_ext(cert, i);
    if (x == nullptr) {
      continue;
    }
    // Present even when it cannot be read: it then allows nothing.
    if (OBJ_obj2nid(X509_EXTENSION_get_object(x)) == NID_key_usage) ext.hasKeyUsage = true;
    void* decoded = X509V3_EXT_d2i(x);
    ERR_clear_error();
    if (decoded == nullptr) {
      otherExtension(x, ext);
      continue;
    }
    switch (OBJ_obj2nid(X509_EXTENSION_get_object(x))) {
      case NID_subject_key_identifier: {
        auto* id = static_cast<const ASN1_OCTET_STRING*>(decoded);
        hexPairs(id->data, id->length, ext.subjectKeyIdHex, ' ');
        break;
      }
      case NID_key_usage:
        keyUsage(static_cast<const ASN1_BIT_STRING*>(decoded), ext);
        break;
      case NID_private_key_usage_period:
        privateKeyPeriod(static_cast<const PKEY_USAGE_PERIOD*>(decoded), ext);
        break;
      case NID_subject_alt_name:
        namesText(static_cast<const GENERAL_NAMES*>(decoded), ext.subjectAltNameText, &ext);
        break;
      case NID_issuer_alt_name:
        namesText(static_cast<const GENERAL_NAMES*>(decoded), ext.issuerAltNameText, nullptr);
        break;
      case NID_basic_constraints:
        basicConstraints(static_cast<const BASIC_CONSTRAINTS*>(decoded), ext);
        break;
      case NID_certificate_policies:
        policies(static_cast<const CERTIFICATEPOLICIES*>(decoded), ext);
        break;
      case NID_authority_key_identifier:
        authorityKeyId(static_cast<const AUTHORITY_KEYID*>(decoded), ext);
        break;
      case NID_crl_distribution_points:
        crlPoints(static_cast<const CRL_DIST_POINTS*>(decoded), ext);
        break;
      case NID_ext_key_usage:
        extKeyUsage(static_cast<const EXTENDED_KEY_USAGE*>(decoded), ext);
        break;
      case NID_info_access:
        infoAccess(static_cast<const AUTHORITY_INFO_ACCESS*>(decoded), ext);
        break;
      case NID_policy_constraints:
        ext.policyConstraintsText += printedText(x);
        break;
      case NID_name_constraints:
        nameConstraints(static_cast<const NAME_CONSTRAINTS*>(decoded), ext);
        break;
      case NID_policy_mappings:
        ext.policyMappingsText += printedText(x);
        break;
      default:
        otherExtension(x, ext);
        break;
    }
    freeDecoded(x, decoded);
  }
}

}  // namespace CM
