#include <pkistore/cert_request.h>

#include <pkistore/cert_engine.h>

#include "pki_shared.h"

#include <derkit/oid_map.h>
#include <derkit/printable_dn.h>

#include <algorithm>
#include <memory>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/pkcs7.h>
#include <openssl/x509v3.h>

namespace CM {
namespace {

// Texts from a request description may come from a policy server: control characters are refused.
bool plainText(const std::string& s) {
  return std::none_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; });
}

bool pushExt(STACK_OF(X509_EXTENSION) * exts, X509_EXTENSION* ext) {
  if (ext == nullptr) {
    return false;
  }
  if (sk_X509_EXTENSION_push(exts, ext) <= 0) {
    X509_EXTENSION_free(ext);
    return false;
  }
  return true;
}

X509_EXTENSION* keyUsageExt() {
  ASN1_BIT_STRING* bits = ASN1_BIT_STRING_new();
  bool ok = bits && ASN1_BIT_STRING_set_bit(bits, 0, 1) && ASN1_BIT_STRING_set_bit(bits, 2, 1);
  X509_EXTENSION* ext = ok ? X509V3_EXT_i2d(NID_key_usage, 1, bits) : nullptr;
  ASN1_BIT_STRING_free(bits);
  return ext;
}

// Item by item: each must be a name or dotted OID that OpenSSL knows.
X509_EXTENSION* extKeyUsageExt(const std::string& value, bool& ok) {
  ok = plainText(value);
  EXTENDED_KEY_USAGE* eku = sk_ASN1_OBJECT_new_null();
  size_t pos = 0;
  while (ok && eku != nullptr && pos <= value.size()) {
    size_t comma = value.find(',', pos);
    std::string item = TrimBlanks(value.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos));
    ASN1_OBJECT* obj = item.empty() ? nullptr : OBJ_txt2obj(item.c_str(), 0);
    if (obj == nullptr || sk_ASN1_OBJECT_push(eku, obj) <= 0) {
      ASN1_OBJECT_free(obj);
      ok = false;
    }
    if (comma == std::string::npos) {
      break;
    }
    pos = comma + 1;
  }
  X509_EXTENSION* ext = ok && eku ? X509V3_EXT_i2d(NID_ext_key_usage, 0, eku) : nullptr;
  ok = ok && eku != nullptr && ext != nullptr;
  sk_ASN1_OBJECT_pop_free(eku, ASN1_OBJECT_free);
  return ext;
}

bool addName(GENERAL_NAMES* names, int type, const std::string& value) {
  GENERAL_NAME* gn = nullptr;
  if (type == GEN_IPADD) {
    ASN1_OCTET_STRING* ip = a2i_IPADDRESS(value.c_str());
    if (ip == nullptr) {
      return false;
    }
    gn = GENERAL_NAME_new();
    if (gn == nullptr) {
      ASN1_OCTET_STRING_free(ip);
      return false;
    }
    GENERAL_NAME_set0_value(gn, GEN_IPADD, ip);
  } else if (type == GEN_OTHERNAME) {
    ASN1_TYPE* v = ASN1_TYPE_new();
    ASN1_UTF8STRING* s = ASN1_UTF8STRING_new();
    gn = GENERAL_NAME_new();
    if (!v || !s || !gn || !ASN1_STRING_set(s, value.data(), int(value.size()))) {
      ASN1_TYPE_free(v);
      ASN1_UTF8STRING_free(s);
      GENERAL_NAME_free(gn);
      return false;
    }
    ASN1_TYPE_set(v, V_ASN1_UTF8STRING, s);
    if (!GENERAL_NAME_set0_othername(gn, OBJ_nid2obj(NID_ms_upn), v)) {
      ASN1_TYPE_free(v);
      GENERAL_NAME_free(gn);
      return false;
    }
  } else {
    ASN1_IA5STRING* s = ASN1_IA5STRING_new();
    gn = GENERAL_NAME_new();
    if (!s || !gn || !ASN1_STRING_set(s, value.data(), int(value.size()))) {
      ASN1_IA5STRING_free(s);
      GENERAL_NAME_free(gn);
      return false;
    }
    GENERAL_NAME_set0_value(gn, type, s);
  }
  if (sk_GENERAL_NAME_push(names, gn) <= 0) {
    GENERAL_NAME_free(gn);
    return false;
  }
  return true;
}

// subjectAltName from the four names in the order IP, DNS, e-mail, UPN; ext stays null when there are none.
bool altNamesExt(const CertRequestInfo& info, X509_EXTENSION*& ext) {
  ext = nullptr;
  const struct {
    int type;
    const std::string* value;
  } items[] = {
      {GEN_IPADD, &info.ipAddress}, {GEN_DNS, &info.dnsName}, {GEN_EMAIL, &info.email}, {GEN_OTHERNAME, &info.upn}};
  GENERAL_NAMES* names = sk_GENERAL_NAME_new_null();
  bool ok = names != nullptr;
  for (const auto& item : items) {
    if (ok && !item.value->empty()) {
      ok = plainText(*item.value) && addName(names, item.type, *item.value);
    }
  }
  if (ok && sk_GENERAL_NAME_num(names) > 0) {
    ext = X509V3_EXT_i2d(NID_subject_alt_name, 0, names);
    ok = ext != nullptr;
  }
  sk_GENERAL_NAME_pop_free(names, GENERAL_NAME_free);
  return ok;
}

X509_EXTENSION* keyPeriodExt(int32_t months) {
  time_t now = time(nullptr);
  PKEY_USAGE_PERIOD* period = PKEY_USAGE_PERIOD_new();
  X509_EXTENSION* ext = nullptr;
  if (period != nullptr) {
    period->notBefore = ASN1_GENERALIZEDTIME_set(nullptr, now);
    period->notAfter = ASN1_GENERALIZEDTIME_set(nullptr, CertEngine_AddMonths(now, months));
    if (period->notBefore && period->notAfter) {
      ext = X509V3_EXT_i2d(NID_private_key_usage_period, 0, period);
    }
  }
  PKEY_USAGE_PERIOD_free(period);
  return ext;
}

bool addExtensions(X509_REQ* req, const CertRequestInfo& info) {
  STACK_OF(X509_EXTENSION)* exts = sk_X509_EXTENSION_new_null();
  bool ok = exts != nullptr && pushExt(exts, keyUsageExt());
  if (ok && !info.extKeyUsage.empty()) {
    bool ekuOk = false;
    X509_EXTENSION* eku = extKeyUsageExt(info.extKeyUsage, ekuOk);
    ok = ekuOk && pushExt(exts, eku);
  }
  if (ok) {
    X509_EXTENSION* san = nullptr;
    ok = altNamesExt(info, san) && (san == nullptr || pushExt(exts, san));
  }
  if (ok && info.keyValidityMonths > 0) {
    ok = pushExt(exts, keyPeriodExt(info.keyValidityMonths));
  }
  ok = ok && X509_REQ_add_extensions(req, exts) == 1;
  sk_X509_EXTENSION_pop_free(exts, X509_EXTENSION_free);
  return ok;
}

}  // namespace

time_t CertEngine_AddMonths(time_t now, int32_t months) {
  struct tm t;
  if (gmtime_r(&now, &t) == nullptr) {
    return now;
  }
  months = std::clamp(months, 0, kMaxKeyValidityMonths);
  t.tm_mon += months;
  // timegm normalises an overflowing day (31 January + 1 month = 3 March, or 2 March in a leap year).
  return timegm(&t);
}

X509_REQ* CertEngine_NewRequest(const CertRequestInfo& info) {
  std::string der;
  if (!printable_to_asn_dn(info.subject.c_str(), der, OID_MAP_HANDLE_DEFAULT_FILE)) {
    return nullptr;
  }
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  X509_NAME* name = d2i_X509_NAME(nullptr, &p, static_cast<long>(der.size()));
  X509_REQ* req = X509_REQ_new();
  bool ok = name && req && X509_REQ_set_version(req, 0) == 1 && X509_REQ_set_subject_name(req, name) == 1 &&
            addExtensions(req, info);
  X509_NAME_free(name);
  ERR_clear_error();
  if (!ok) {
    X509_REQ_free(req);
    return nullptr;
  }
  return req;
}

bool CertEngine_SetRequestKey(X509_REQ* req, const void* spki, uint32_t len) {
  if (req == nullptr || spki == nullptr || len == 0 || len > static_cast<uint32_t>(INT32_MAX)) {
    return false;
  }
  const unsigned char* p = static_cast<const unsigned char*>(spki);
  X509_PUBKEY* src = d2i_X509_PUBKEY(nullptr, &p, static_cast<long>(len));
  X509_PUBKEY* dst = X509_REQ_get_X509_PUBKEY(req);
  bool ok = false;
  ASN1_OBJECT* obj = nullptr;
  const unsigned char* bits = nullptr;
  int bitsLen = 0;
  X509_ALGOR* alg = nullptr;
  if (src && dst && X509_PUBKEY_get0_param(&obj, &bits, &bitsLen, &alg, src) == 1 && bits && bitsLen > 0) {
    const ASN1_OBJECT* aobj = nullptr;
    int ptype = V_ASN1_UNDEF;
    const void* pval = nullptr;
    X509_ALGOR_get0(&aobj, &ptype, &pval, alg);
    unsigned char* bitsCopy = static_cast<unsigned char*>(OPENSSL_memdup(bits, static_cast<size_t>(bitsLen)));
    ASN1_OBJECT* objCopy = OBJ_dup(obj);
    void* paramCopy = nullptr;
    bool paramOk = true;
    if (ptype == V_ASN1_SEQUENCE || ptype == V_ASN1_OBJECT) {
      paramCopy = ptype == V_ASN1_SEQUENCE ? static_cast<void*>(ASN1_STRING_dup(static_cast<const ASN1_STRING*>(pval)))
                                           : static_cast<void*>(OBJ_dup(static_cast<const ASN1_OBJECT*>(pval)));
      paramOk = paramCopy != nullptr;
    } else if (ptype != V_ASN1_NULL) {
      ptype = V_ASN1_UNDEF;
    }
    if (bitsCopy && objCopy && paramOk && X509_PUBKEY_set0_param(dst, objCopy, ptype, paramCopy, bitsCopy, bitsLen)) {
      ok = true;
    } else {
      OPENSSL_free(bitsCopy);
      ASN1_OBJECT_free(objCopy);
      if (ptype == V_ASN1_SEQUENCE) {
        ASN1_STRING_free(static_cast<ASN1_STRING*>(paramCopy));
      } else if (ptype == V_ASN1_OBJECT) {
        ASN1_OBJECT_free(static_cast<ASN1_OBJECT*>(paramCopy));
      }
    }
  }
  X509_PUBKEY_free(src);
  ERR_clear_error();
  return ok;
}

bool CertEngine_RequestTbs(X509_REQ* req, std::string& out) {
  if (req == nullptr) {
    return false;
  }
  unsigned char* der = nullptr;
  int n = i2d_re_X509_REQ_tbs(req, &der);
  if (n <= 0 || der == nullptr) {
    ERR_clear_error();
    return false;
  }
  out.assign(reinterpret_cast<const char*>(der), static_cast<size_t>(n));
  OPENSSL_free(der);
  return true;
}

bool CertEngine_SetAlgorithmId(X509_ALGOR* alg, pki_alg_t code) {
  if (alg == nullptr) {
    return false;
  }
  if ((code & 0xFF0000) != 0 && (code & 0xFF) != 0) {
    const PKI_OID& form = asn_form_ike_signalg(code);
    if (form.data == nullptr || form.size == 0) {
      return false;
    }
    const unsigned char* p = form.data;
    X509_ALGOR* decoded = d2i_X509_ALGOR(nullptr, &p, static_cast<long>(form.size));
    bool ok = decoded != nullptr && X509_ALGOR_copy(alg, decoded) == 1;
    X509_ALGOR_free(decoded);
    ERR_clear_error();
    return ok;
  }
  const PKI_OID& oid = (code & 0xFFFF) == 0 ? PKI_HASH_ALG_TO_OID(code) : PKI_KEY_ALG_TO_OID(code);
  if (oid.data == nullptr || oid.size == 0 || oid.size > 127) {
    return false;
  }
  std::string der;
  der += '\x06';
  der += static_cast<char>(oid.size);
  der.append(reinterpret_cast<const char*>(oid.data), oid.size);
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  ASN1_OBJECT* obj = d2i_ASN1_OBJECT(nullptr, &p, static_cast<long>(der.size()));
  if (obj == nullptr) {
    ERR_clear_error();
    return false;
  }
  pki_alg_t key = code & ~pki_alg_t(0xFF0000);
  int ptype = key == 3 || key == 17 ? V_ASN1_UNDEF : V_ASN1_NULL;
  if (X509_ALGOR_set0(alg, obj, ptype, nullptr) != 1) {
    ASN1_OBJECT_free(obj);
    ERR_clear_error();
    return false;
  }
  return true;
}

bool CertEngine_SetRequestSignature(X509_REQ* req, pki_alg_t alg, const void* sig, uint32_t len) {
  if (req == nullptr || (sig == nullptr && len > 0) || len > static_cast<uint32_t>(INT32_MAX)) {
    return false;
  }
  X509_ALGOR* algor = X509_ALGOR_new();
  ASN1_BIT_STRING* bits = ASN1_BIT_STRING_new();
  bool ok = algor && bits && CertEngine_SetAlgorithmId(algor, alg) && X509_REQ_set1_signature_algo(req, algor) == 1 &&
            ASN1_BIT_STRING_set(bits, static_cast<unsigned char*>(const_cast<void*>(sig)), static_cast<int>(len)) == 1;
  X509_ALGOR_free(algor);
  if (ok) {
    bits->flags &= ~(ASN1_STRING_FLAG_BITS_LEFT | 0x07);
    bits->flags |= ASN1_STRING_FLAG_BITS_LEFT;
    X509_REQ_set0_signature(req, bits);
  } else {
    ASN1_BIT_STRING_free(bits);
  }
  ERR_clear_error();
  return ok;
}

bool CertEngine_RequestPem(const X509_REQ* req, std::string& out) {
  if (req == nullptr) {
    return false;
  }
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
  if (!bio || PEM_write_bio_X509_REQ(bio.get(), req) != 1) {
    ERR_clear_error();
    return false;
  }
  char* p = nullptr;
  long n = BIO_get_mem_data(bio.get(), &p);
  out.assign(p && n > 0 ? p : "", n > 0 ? static_cast<size_t>(n) : 0);
  return true;
}

bool CertEngine_RequestDer(const X509_REQ* req, std::string& out) {
  if (req == nullptr) {
    return false;
  }
  unsigned char* der = nullptr;
  int n = i2d_X509_REQ(req, &der);
  if (n <= 0 || der == nullptr) {
    ERR_clear_error();
    return false;
  }
  out.assign(reinterpret_cast<const char*>(der), static_cast<size_t>(n));
  OPENSSL_free(der);
  return true;
}

X509_REQ* CertEngine_ParseRequest(const void* data, size_t len) {
  if (data == nullptr || len == 0) {
    return nullptr;
  }
  std::string der, label;
  const unsigned char* p = static_cast<const unsigned char*>(data);
  size_t n = len;
  if (CertEngine_UnwrapPem(static_cast<const char*>(data), len, der, label) && !der.empty()) {
    p = reinterpret_cast<const unsigned char*>(der.data());
    n = der.size();
  }
  if (n > static_cast<size_t>(INT32_MAX)) {
    return nullptr;
  }
  X509_REQ* req = d2i_X509_REQ(nullptr, &p, static_cast<long>(n));
  ERR_clear_error();
  return req;
}

bool CertEngine_ReadRequest(const X509_REQ* req, CertRequestInfo& info, std::string* spki) {
  if (req == nullptr) {
    return false;
  }
  info.subject.clear();
  CertEngine_NameText(X509_REQ_get_subject_name(req), info.subject, nullptr);
  const X509_ALGOR* sig = nullptr;
  X509_REQ_get0_signature(req, nullptr, &sig);
  pki_alg_t code = CertEngine_AlgOfAlgorithmId(sig);
  info.hashAlg = code & ~pki_alg_t(0xFFFF);
  info.keyAlg = code & ~pki_alg_t(0xFF0000);
  std::string keyDer;
  if (X509_PUBKEY* pub = X509_REQ_get_X509_PUBKEY(const_cast<X509_REQ*>(req))) {
    X509_ALGOR* palg = nullptr;
    info.keyAlg =
        X509_PUBKEY_get0_param(nullptr, nullptr, nullptr, &palg, pub) == 1 ? CertEngine_AlgOfAlgorithmId(palg) : 0;
    unsigned char* der = nullptr;
    int n = i2d_X509_PUBKEY(pub, &der);
    if (n > 0 && der != nullptr) {
      keyDer.assign(reinterpret_cast<const char*>(der), static_cast<size_t>(n));
    }
    OPENSSL_free(der);
  }
  info.keyBits = CertEngine_KeyBits(info.keyAlg, keyDer.data(), static_cast<uint32_t>(keyDer.size()));
  STACK_OF(X509_EXTENSION)* exts = X509_REQ_get_extensions(const_cast<X509_REQ*>(req));
  for (int i = 0; i < sk_X509_EXTENSION_num(exts); ++i) {
    X509_EXTENSION* ext = sk_X509_EXTENSION_value(exts, i);
    int nid = OBJ_obj2nid(X509_EXTENSION_get_object(ext));
    if (nid == NID_subject_alt_name) {
      auto* names = static_cast<GENERAL_NAMES*>(X509V3_EXT_d2i(ext));
      // The same rules as for certificates: the last name of each kind.
      info.ipAddress.clear();
      info.email.clear();
      info.dnsName.clear();
      info.upn.clear();
      for (int j = 0; j < sk_GENERAL_NAME_num(names); ++j) {
        const GENERAL_NAME* gn = sk_GENERAL_NAME_value(names, j);
        auto bytes = [](const ASN1_STRING* s) {
          return s && s->data && s->length > 0 ? std::string(reinterpret_cast<const char*>(s->data), size_t(s->length))
                                               : std::string();
        };
        if (gn->type == GEN_IPADD) {
          info.ipAddress = bytes(gn->d.iPAddress);
        } else if (gn->type == GEN_EMAIL) {
          info.email = bytes(gn->d.rfc822Name);
        } else if (gn->type == GEN_DNS) {
          info.dnsName = bytes(gn->d.dNSName);
        } else if (gn->type == GEN_OTHERNAME && gn->d.otherName &&
                   OBJ_obj2nid(gn->d.otherName->type_id) == NID_ms_upn && gn->d.otherName->value &&
                   gn->d.otherName->value->type == V_ASN1_UTF8STRING) {
          info.upn = bytes(gn->d.otherName->value->value.utf8string);
        }
      }
      GENERAL_NAMES_free(names);
    } else if (nid == NID_ext_key_usage) {
      auto* eku = static_cast<EXTENDED_KEY_USAGE*>(X509V3_EXT_d2i(ext));
      CertEngine_OidListText(eku, info.extKeyUsage, OID_TEXT_NUMBER);
      EXTENDED_KEY_USAGE_free(eku);
    }
  }
  sk_X509_EXTENSION_pop_free(exts, X509_EXTENSION_free);
  if (spki != nullptr && !keyDer.empty()) {
    *spki = std::move(keyDer);
  }
  ERR_clear_error();
  return true;
}

bool CertEngine_SignedRequestEnvelope(X509* signer, pki_alg_t keyAlg, pki_alg_t hashAlg, const std::string& requestDer,
                                      const std::string& signature, std::string& out) {
  if (signer == nullptr || requestDer.size() > static_cast<size_t>(INT32_MAX) ||
      signature.size() > static_cast<size_t>(INT32_MAX)) {
    return false;
  }
  PKCS7* p7 = PKCS7_new();
  PKCS7_SIGNER_INFO* si = PKCS7_SIGNER_INFO_new();
  bool ok = p7 && si && PKCS7_set_type(p7, NID_pkcs7_signed) == 1 && PKCS7_content_new(p7, NID_pkcs7_data) == 1 &&
            ASN1_INTEGER_set(p7->d.sign->version, 1) == 1 && PKCS7_add_certificate(p7, signer) == 1;
  ok = ok &&
       ASN1_OCTET_STRING_set(p7->d.sign->contents->d.data, reinterpret_cast<const unsigned char*>(requestDer.data()),
                             static_cast<int>(requestDer.size())) == 1;
  ok = ok && ASN1_INTEGER_set(si->version, 1) == 1 &&
       X509_NAME_set(&si->issuer_and_serial->issuer, X509_get_issuer_name(signer)) == 1;
  if (ok) {
    ASN1_INTEGER_free(si->issuer_and_serial->serial);
    si->issuer_and_serial->serial = ASN1_INTEGER_dup(X509_get0_serialNumber(signer));
    ok = si->issuer_and_serial->serial != nullptr;
  }
  ok = ok && CertEngine_SetAlgorithmId(si->digest_alg, hashAlg) &&
       CertEngine_SetAlgorithmId(si->digest_enc_alg, keyAlg) &&
       ASN1_OCTET_STRING_set(si->enc_digest, reinterpret_cast<const unsigned char*>(signature.data()),
                             static_cast<int>(signature.size())) == 1;
  // The bag's digest algorithm list names the signer's digest.
  if (ok) {
    X509_ALGOR* md = X509_ALGOR_dup(si->digest_alg);
    ok = md != nullptr && sk_X509_ALGOR_push(p7->d.sign->md_algs, md) > 0;
    if (!ok) {
      X509_ALGOR_free(md);
    }
  }
  if (ok) {
    ok = sk_PKCS7_SIGNER_INFO_push(p7->d.sign->signer_info, si) > 0;
    if (ok) {
      si = nullptr;
    }
  }
  std::string text;
  if (ok) {
    std::unique_ptr<BIO, decltype(&BIO_free_all)> b64(BIO_push(BIO_new(BIO_f_base64()), BIO_new(BIO_s_mem())),
                                                      BIO_free_all);
    ok = b64 && i2d_PKCS7_bio(b64.get(), p7) == 1 && BIO_flush(b64.get()) == 1;
    char* p = nullptr;
    long n = ok ? BIO_get_mem_data(BIO_next(b64.get()), &p) : 0;
    ok = ok && n > 0 && p != nullptr;
    if (ok) {
      text = "-----BEGIN NEW CERTIFICATE REQUEST-----\n";
      text.append(p, static_cast<size_t>(n));
      if (text.back() != '\n') {
        text += '\n';
      }
      text += "-----END NEW CERTIFICATE REQUEST-----\n";
    }
  }
  PKCS7_SIGNER_INFO_free(si);
  PKCS7_free(p7);
  ERR_clear_error();
  if (!ok) {
    return false;
  }
  out = std::move(text);
  return true;
}

uint32_t CertEngine_ReadSignedRequest(const void* data, size_t len, CertRequestInfo& info, std::string* spki,
                                      SignedRequestSigner* signer) {
  if (data == nullptr || len == 0) {
    return 1;
  }
  std::string der, label;
  const unsigned char* p = static_cast<const unsigned char*>(data);
  size_t n = len;
  if (CertEngine_UnwrapPem(static_cast<const char*>(data), len, der, label) && !der.empty()) {
    p = reinterpret_cast<const unsigned char*>(der.data());
    n = der.size();
  }
  if (n > static_cast<size_t>(INT32_MAX)) {
    return 1;
  }
  PKCS7* p7 = d2i_PKCS7(nullptr, &p, static_cast<long>(n));
  ERR_clear_error();
  if (p7 == nullptr) {
    return 1;
  }
  if (OBJ_obj2nid(p7->type) == NID_pkcs7_signed && p7->d.sign != nullptr) {
    PKCS7_SIGNED* sd = p7->d.sign;
    PKCS7* content = sd->contents;
    if (content != nullptr && OBJ_obj2nid(content->type) == NID_pkcs7_data && content->d.data != nullptr &&
        content->d.data->length > 0) {
      if (X509_REQ* req =
              CertEngine_ParseRequest(content->d.data->data, static_cast<size_t>(content->d.data->length))) {
        CertEngine_ReadRequest(req, info, spki);
        X509_REQ_free(req);
      }
    }
    PKCS7_SIGNER_INFO* si =
        sk_PKCS7_SIGNER_INFO_num(sd->signer_info) > 0 ? sk_PKCS7_SIGNER_INFO_value(sd->signer_info, 0) : nullptr;
    if (signer != nullptr && si != nullptr && ASN1_INTEGER_get(si->version) == 1 && si->issuer_and_serial != nullptr) {
      signer->issuer.clear();
      CertEngine_NameText(si->issuer_and_serial->issuer, signer->issuer, nullptr);
      CertEngine_IntegerText(si->issuer_and_serial->serial, signer->serial);
      signer->digestAlg = CertEngine_AlgOfAlgorithmId(si->digest_alg);
      signer->signAlg = CertEngine_AlgOfAlgorithmId(si->digest_enc_alg);
      signer->signature.assign(
          si->enc_digest && si->enc_digest->data ? reinterpret_cast<const char*>(si->enc_digest->data) : "",
          si->enc_digest && si->enc_digest->length > 0 ? size_t(si->enc_digest->length) : 0);
      X509* found =
          X509_find_by_issuer_and_serial(sd->cert, si->issuer_and_serial->issuer, si->issuer_and_serial->serial);
      if (found != nullptr && X509_up_ref(found) == 1) {
        X509_free(signer->certificate);
        signer->certificate = found;
      }
    }
  }
  PKCS7_free(p7);
  ERR_clear_error();
  return 0;
}

namespace {

pki_alg_t algFromText(const std::string& text, pki_alg_t (*convert)(const void*, size_t)) {
  if (text.empty() || text.find('\0') != std::string::npos) {
    return 0;
  }
  if (pki_alg_t code = PKI_STR_TO_ALG(text.c_str())) {
    return code;
  }
  unsigned char oid[512];
  if (size_t n = oid_str_to_asn_(text.data(), text.data() + text.size(), oid)) {
    return convert(oid, n);
  }
  if (const OIDdescr_t* d = oid_map_find_sn(OID_MAP_HANDLE_DEFAULT_FILE, text.data(), text.size())) {
    return convert(d->asn, static_cast<size_t>(d->asn_len));
  }
  ASN1_OBJECT* obj = OBJ_txt2obj(text.c_str(), 0);
  ERR_clear_error();
  pki_alg_t code = 0;
  if (obj != nullptr && OBJ_length(obj) > 0) {
    code = convert(OBJ_get0_data(obj), OBJ_length(obj));
  }
  ASN1_OBJECT_free(obj);
  return code;
}

}  // namespace

pki_alg_t CertEngine_HashAlgFromText(const std::string& text) { return algFromText(text, PKI_OID_TO_HASH_ALG); }

pki_alg_t CertEngine_KeyAlgFromText(const std::string& text) { return algFromText(text, PKI_OID_TO_KEY_ALG); }

}  // namespace CM
