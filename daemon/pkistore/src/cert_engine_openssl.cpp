/*
 * Turns certificates, revocation lists and PKCS#7 bundles from DER, PEM or bare base64 into
 * OpenSSL objects, reads their fields into plain structs and strings, and encodes them again for
 * export. The parsers return raw pointers that the caller owns and gives back through the matching
 * free functions. The readers share a few converters for time, names, object identifiers and
 * algorithm codes, and much of the output goes through one encoding helper. Failed attempts are a
 * normal part of parsing, so many functions empty OpenSSL's per-thread error queue before they
 * return, which keeps stale errors away from later OpenSSL callers on the same thread.
 */
#include <pkistore/cert_engine.h>

#include <cipherutil/base64.h>
#include <derkit/oid_map.h>
#include <derkit/printable_dn.h>
#include <textutil/textutil.h>

#include <cstring>
#include <memory>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/pkcs7.h>
#include <openssl/x509v3.h>

namespace CM {
namespace {

struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;

// The BIO reads the caller's bytes in place, so they must outlive it. The length check matters
// because BIO_new_mem_buf takes an int and treats a negative length as a request to call strlen.
// An empty input is replaced by "" because a null buffer would be refused.
BioPtr memRead(const void* data, size_t len) {
  if (len > static_cast<size_t>(INT32_MAX)) {
    return nullptr;
  }
  return BioPtr(BIO_new_mem_buf(len ? data : "", static_cast<int>(len)));
}

// The pointer obtained here belongs to the BIO, so the text is copied before the BIO is freed.
std::string bioText(BIO* bio) {
  char* p = nullptr;
  long n = BIO_get_mem_data(bio, &p);
  return n > 0 && p ? std::string(p, static_cast<size_t>(n)) : std::string();
}

bool isWhite(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Cuts trailing white space and NUL bytes from [begin, end).
size_t trimTail(const char* begin, size_t n) {
  // NUL counts as trailing filler because a caller's length may include the terminator: "AB\n\0"
  // with n = 4 gives 2.
  while (n > 0 && (isWhite(begin[n - 1]) || begin[n - 1] == '\0')) {
    --n;
  }
  return n;
}

// Reads exactly two bytes, so the caller must have checked the length. out is written even when
// the range test fails: "13" with the range 1 to 12 stores 13 and returns false.
bool twoDigits(const unsigned char* p, int lo, int hi, int& out) {
  if (p[0] < '0' || p[0] > '9' || p[1] < '0' || p[1] > '9') {
    return false;
  }
  out = (p[0] - '0') * 10 + (p[1] - '0');
  return out >= lo && out <= hi;
}

// Encodes an OpenSSL object with its i2d function into out (replaced). The encoding may be a key in the clear
// (PKCS#8): OpenSSL's buffer is overwritten before it is freed.
template <typename T, typename F>
bool encode(const T* obj, F i2d, std::string& out) {
  if (obj == nullptr) {
    return false;
  }
  // A null output pointer makes the i2d function allocate the buffer itself. On failure out keeps
  // its former content.
  unsigned char* der = nullptr;
  int n = i2d(obj, &der);
  if (n <= 0 || der == nullptr) {
    return false;
  }
  out.assign(reinterpret_cast<const char*>(der), static_cast<size_t>(n));
  OPENSSL_clear_free(der, static_cast<size_t>(n));
  return true;
}

// Yields the identifier's content octets, without tag and length. The pointer leads into obj and
// is valid only as long as obj is.
bool objOctets(const ASN1_OBJECT* obj, const unsigned char*& data, size_t& len) {
  if (obj == nullptr) {
    return false;
  }
  data = OBJ_get0_data(obj);
  len = OBJ_length(obj);
  return data != nullptr && len > 0;
}

bool dottedOid(const ASN1_OBJECT* obj, std::string& out) {
  const unsigned char* data = nullptr;
  size_t len = 0;
  return objOctets(obj, data, len) && oid_asn_to_str_(data, data + len, out);
}

}  // namespace

PackedTime CertEngine_DecodeTime(const ASN1_TIME* t) {
  if (t == nullptr || t->data == nullptr) {
    return kPackedTimeAbsent;
  }
  const unsigned char* p = t->data;
  int year = 0;
  // The exact lengths admit one form for each type: 13 is YYMMDDHHMMSSZ and 15 is YYYYMMDDHHMMSSZ.
  // Times without seconds, with fractions or with a zone offset are reported as absent.
  if (t->type == V_ASN1_UTCTIME && t->length == 13) {
    if (!twoDigits(p, 0, 99, year)) {
      return kPackedTimeAbsent;
    }
    // Two-digit years pivot at 50: 49 becomes 2049 and 50 becomes 1950.
    year += year < 50 ? 2000 : 1900;
    p += 2;
  } else if (t->type == V_ASN1_GENERALIZEDTIME && t->length == 15) {
    int hi = 0, lo = 0;
    if (!twoDigits(p, 0, 99, hi) || !twoDigits(p + 2, 0, 99, lo)) {
      return kPackedTimeAbsent;
    }
    year = hi * 100 + lo;
    p += 4;
  } else {
    return kPackedTimeAbsent;
  }
  int mon = 0, day = 0, hour = 0, min = 0, sec = 0;
  // Once the year is skipped both forms have the same eleven bytes left, ten digits and the Z, so
  // p[10] is the last byte of the checked length. Second 60 is let through for leap seconds.
  if (!twoDigits(p, 1, 12, mon) || !twoDigits(p + 2, 1, 31, day) || !twoDigits(p + 4, 0, 23, hour) ||
      !twoDigits(p + 6, 0, 59, min) || !twoDigits(p + 8, 0, 60, sec) || p[10] != 'Z') {
    return kPackedTimeAbsent;
  }
  // The year sits highest and each smaller unit has its own byte below it, so two packed times
  // compare as integers in time order. Months count from 0: 5 March 2024 has 2024 above bit 40, 2
  // in the month byte and 5 in the day byte.
  return PackedTime(year) << 40 | PackedTime(mon - 1) << 32 | PackedTime(day) << 24 | PackedTime(hour) << 16 |
         PackedTime(min) << 8 | PackedTime(sec);
}

// d2i_X509 advances p past what it read, and p is not compared with the end, so bytes after the
// certificate are ignored. Errors stay on OpenSSL's queue on failure; CertEngine_ParseCert clears
// them after its own call.
X509* CertEngine_CertFromDer(const void* der, uint32_t len) {
  if (der == nullptr || len == 0 || len > static_cast<uint32_t>(INT32_MAX)) {
    return nullptr;
  }
  const unsigned char* p = static_cast<const unsigned char*>(der);
  return d2i_X509(nullptr, &p, static_cast<long>(len));
}

X509_CRL* CertEngine_CrlFromDer(const void* der, uint32_t len) {
  if (der == nullptr || len == 0 || len > static_cast<uint32_t>(INT32_MAX)) {
    return nullptr;
  }
  const unsigned char* p = static_cast<const unsigned char*>(der);
  return d2i_X509_CRL(nullptr, &p, static_cast<long>(len));
}

namespace {

// The PEM reader skips text ahead of the BEGIN line and stops after the first certificate. The
// error queue is emptied because callers use this as a trial, where finding no PEM is an ordinary
// outcome.
X509* pemCert(const char* text, size_t len) {
  BioPtr bio = memRead(text, len);
  if (!bio) {
    return nullptr;
  }
  X509* cert = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr);
  ERR_clear_error();
  return cert;
}

X509_CRL* pemCrl(const char* text, size_t len) {
  BioPtr bio = memRead(text, len);
  if (!bio) {
    return nullptr;
  }
  X509_CRL* crl = PEM_read_bio_X509_CRL(bio.get(), nullptr, nullptr, nullptr);
  ERR_clear_error();
  return crl;
}

}  // namespace

// Tries three readings in turn: the input as PEM, the trimmed input as base64 of DER, and the
// trimmed input with armour put around it. Null means that none of them gave a certificate;
// otherwise the caller owns the result.
X509* CertEngine_ParseCert(const void* data, uint32_t len) {
  if (data == nullptr || len == 0) {
    return nullptr;
  }
  const char* text = static_cast<const char*>(data);
  if (X509* cert = pemCert(text, len)) {
    return cert;
  }
  size_t start = 0;
  while (start < len && isWhite(text[start])) {
    ++start;
  }
  size_t n = trimTail(text + start, len - start);
  if (n == 0) {
    return nullptr;
  }
  const char* body = text + start;
  static const char kBegin[] = "-----BEGIN CERTIFICATE-----";
  // The sizeof includes the terminating NUL, hence the -1. The comparison ignores case, so armour
  // in lower case also ends the search here.
  if (n >= sizeof kBegin - 1 && strncasecmp(body, kBegin, sizeof kBegin - 1) == 0) {
    // Armour OpenSSL could not read is not tried again.
    return nullptr;
  }
  std::string der;
  // Text that decodes but holds no certificate is not final either: it falls through to the armour
  // attempt below, after the errors of the failed decoding are cleared.
  if (CertEngine_DecodeBase64(body, n, der)) {
    if (X509* cert = CertEngine_CertFromDer(der.data(), static_cast<uint32_t>(der.size()))) {
      return cert;
    }
    ERR_clear_error();
  }
  std::string pem = "-----BEGIN CERTIFICATE-----\n";
  // A body that already has line breaks keeps them. One long line is cut into PEM's usual 64
  // characters: 150 characters become lines of 64, 64 and 22.
  if (memchr(body, '\n', n) != nullptr) {
    pem.append(body, n);
    pem += '\n';
  } else {
    for (size_t i = 0; i < n; i += 64) {
      pem.append(body + i, std::min<size_t>(64, n - i));
      pem += '\n';
    }
  }
  pem += "-----END CERTIFICATE-----";
  return pemCert(pem.data(), pem.size());
}

// The size is checked before the cast, since a longer string would otherwise be cut to its length
// modulo 2^32.
X509* CertEngine_ParseCert(const std::string& data) {
  if (data.size() > UINT32_MAX) {
    return nullptr;
  }
  return CertEngine_ParseCert(data.data(), static_cast<uint32_t>(data.size()));
}

// Two attempts only: the text as PEM, then the text wrapped in CRL armour. Unlike the certificate
// parser it neither trims white space nor splits long lines. The caller owns the result.
X509_CRL* CertEngine_ParseCrl(const std::string& text) {
  if (X509_CRL* crl = pemCrl(text.data(), text.size())) {
    return crl;
  }
  static const char kBegin[] = "-----BEGIN X509 CRL-----";
  // The test for empty text must come first, because text[n - 1] below needs at least one
  // character.
  if (text.empty() || (text.size() >= sizeof kBegin - 1 && strncasecmp(text.data(), kBegin, sizeof kBegin - 1) == 0)) {
    return nullptr;
  }
  size_t n = text.size();
  // Drops a terminator counted into the string, which would otherwise end up inside the armour.
  if (text[n - 1] == '\0') {
    --n;
  }
  std::string pem = "-----BEGIN X509 CRL-----\n";
  pem.append(text, 0, n);
  pem += "\n-----END X509 CRL-----";
  return pemCrl(pem.data(), pem.size());
}

// Returns 0 on success and 1 on failure. DER is tried first, then PEM. Both vectors are appended
// to, and their new elements belong to the caller. Passing null for crls leaves the revocation
// lists in the container, to be freed with it.
uint32_t CertEngine_ParsePkcs7(const void* data, uint32_t len, std::vector<X509*>& certs,
                               std::vector<X509_CRL*>* crls) {
  if (data == nullptr || len == 0 || len > static_cast<uint32_t>(INT32_MAX)) {
    return 1;
  }
  const unsigned char* p = static_cast<const unsigned char*>(data);
  PKCS7* p7 = d2i_PKCS7(nullptr, &p, static_cast<long>(len));
  if (p7 == nullptr) {
    BioPtr bio = memRead(data, len);
    if (bio) {
      p7 = PEM_read_bio_PKCS7(bio.get(), nullptr, nullptr, nullptr);
    }
  }
  ERR_clear_error();
  if (p7 == nullptr) {
    return 1;
  }
  STACK_OF(X509)* bagCerts = nullptr;
  STACK_OF(X509_CRL)* bagCrls = nullptr;
  // Of the PKCS#7 types, these two carry certificates and CRLs. Any other type that parses still
  // returns 0 and adds nothing.
  int type = OBJ_obj2nid(p7->type);
  if (type == NID_pkcs7_signed && p7->d.sign != nullptr) {
    bagCerts = p7->d.sign->cert;
    bagCrls = p7->d.sign->crl;
  } else if (type == NID_pkcs7_signedAndEnveloped && p7->d.signed_and_enveloped != nullptr) {
    bagCerts = p7->d.signed_and_enveloped->cert;
    bagCrls = p7->d.signed_and_enveloped->crl;
  }
  // Popping from the end hands the certificates over last first.
  while (bagCerts != nullptr && sk_X509_num(bagCerts) > 0) {
    // Popping takes the certificate out of the container, so PKCS7_free below does not release it
    // and ownership moves to the vector.
    X509* c = sk_X509_pop(bagCerts);
    try {
      certs.push_back(c);
    } catch (...) {
      // When push_back throws, the popped object is in neither the container nor the vector, so it
      // has to be freed here. Those pushed earlier stay with the caller.
      X509_free(c);
      PKCS7_free(p7);
      throw;
    }
  }
  while (crls != nullptr && bagCrls != nullptr && sk_X509_CRL_num(bagCrls) > 0) {
    X509_CRL* c = sk_X509_CRL_pop(bagCrls);
    try {
      crls->push_back(c);
    } catch (...) {
      X509_CRL_free(c);
      PKCS7_free(p7);
      throw;
    }
  }
  PKCS7_free(p7);
  return 0;
}

// Accepts armoured or bare base64 and returns the decoded bytes in out. label is set only for
// armoured input; bare base64 leaves it as the caller passed it.
bool CertEngine_UnwrapPem(const char* text, size_t len, std::string& out, std::string& label) {
  if (text == nullptr) {
    return false;
  }
  size_t i = 0;
  while (i < len && isWhite(text[i])) {
    ++i;
  }
  std::string_view s(text, len);
  static constexpr std::string_view kBegin = "-----BEGIN ", kEnd = "-----END ", kDashes = "-----";
  // i never exceeds len, so substr cannot throw, even for input that is all white space.
  if (s.substr(i, kBegin.size()) == kBegin) {
    i += kBegin.size();
    while (i < len && isWhite(text[i])) {
      ++i;
    }
    size_t labelEnd = s.find(kDashes, i);
    if (labelEnd == std::string_view::npos) {
      return false;
    }
    std::string_view beginLabel = s.substr(i, labelEnd - i);
    size_t body = labelEnd + kDashes.size();
    while (body < len && isWhite(text[body])) {
      ++body;
    }
    // The search starts at body, so end is never below it and end - body cannot wrap around.
    size_t end = s.find(kEnd, body);
    if (end == std::string_view::npos) {
      return false;
    }
    size_t j = end + kEnd.size();
    while (j < len && isWhite(text[j])) {
      ++j;
    }
    size_t endLabelEnd = s.find(kDashes, j);
    // The END label must equal the BEGIN label exactly, case included. Only white space directly
    // ahead of either label is skipped.
    if (endLabelEnd == std::string_view::npos || s.substr(j, endLabelEnd - j) != beginLabel) {
      return false;
    }
    // Set before decoding, so a label can be filled in even when the function returns false.
    label.assign(beginLabel);
    return CertEngine_DecodeBase64(text + body, trimTail(text + body, end - body), out);
  }
  return CertEngine_DecodeBase64(text + i, trimTail(text + i, len - i), out);
}

bool CertEngine_DecodeBase64(const char* text, size_t len, std::string& out) {
  if (text == nullptr && len > 0) {
    return false;
  }
  if (len > UINT32_MAX - 1) {
    return false;
  }
  // The copy gives the decoder a terminated string. It is taken before out is overwritten, so text
  // may point into out.
  std::string src(text ? text : "", len);
  // Base64 yields at most three bytes for four characters, so len bytes are room enough; the real
  // count trims the string afterwards. After a false return out has no usable content.
  out.assign(len, '\0');
  int n = base64_decode(src.c_str(), reinterpret_cast<uint8_t*>(out.data()), static_cast<uint32_t>(len));
  if (n < 0) {
    return false;
  }
  out.resize(static_cast<size_t>(n));
  return true;
}

// Each of the four release functions accepts null, as OpenSSL's own do.
void CertEngine_FreeCert(X509* cert) { X509_free(cert); }
void CertEngine_FreeCrl(X509_CRL* crl) { X509_CRL_free(crl); }
void CertEngine_FreeRequest(X509_REQ* req) { X509_REQ_free(req); }
void CertEngine_FreeKey(EVP_PKEY* key) { EVP_PKEY_free(key); }

// The text is hexadecimal in upper case with two digits to a byte, and a leading minus for
// negative values: 1 gives "01" and 256 gives "0100". text is replaced on success and left alone
// on failure.
bool CertEngine_IntegerText(const ASN1_INTEGER* value, std::string& text) {
  if (value == nullptr) {
    return false;
  }
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio || i2a_ASN1_INTEGER(bio.get(), value) <= 0) {
    ERR_clear_error();
    return false;
  }
  text = bioText(bio.get());
  return true;
}

// Appends to text, so a caller that wants only this name clears it first. The name is encoded to
// DER because the printer works on that form. If encoding or printing fails, neither output is
// touched.
void CertEngine_NameText(const X509_NAME* name, std::string& text, std::string* cn) {
  std::string der;
  if (!encode(name, i2d_X509_NAME, der)) {
    ERR_clear_error();
    return;
  }
  std::string printable;
  if (!asn_dn_to_printable(der.data(), der.size(), printable, PRINTABLE_DN_ORDER_DIRECT, OID_MAP_HANDLE_DEFAULT_FILE)) {
    return;
  }
  text += printable;
  if (cn != nullptr) {
    printable_dn_get_attr(printable.c_str(), "CN", *cn, PRINTABLE_DN_GET_VALUE);
  }
}

// Appends to text. The name comes from the OID map if it has one, long name before short name, and
// otherwise from OpenSSL's own table in the same order. With no name found, every mode falls back
// to the dotted number.
bool CertEngine_OidText(const ASN1_OBJECT* oid, std::string& text, int mode) {
  if (oid == nullptr) {
    return false;
  }
  std::string name;
  if (mode != OID_TEXT_NUMBER) {
    const unsigned char* data = nullptr;
    size_t len = 0;
    const OIDdescr_t* d =
        objOctets(oid, data, len) ? oid_map_find_asn(OID_MAP_HANDLE_DEFAULT_FILE, data, len) : nullptr;
    if (d != nullptr && d->ln != nullptr && d->ln_len > 0) {
      name.assign(d->ln, d->ln_len);
    } else if (d != nullptr && d->sn != nullptr && d->sn_len > 0) {
      name.assign(d->sn, d->sn_len);
    } else if (int nid = OBJ_obj2nid(oid); nid != NID_undef) {
      const char* ln = OBJ_nid2ln(nid);
      const char* sn = OBJ_nid2sn(nid);
      if (ln != nullptr && *ln) {
        name = ln;
      } else if (sn != nullptr && *sn) {
        name = sn;
      }
    }
    if (mode == OID_TEXT_NAME && !name.empty()) {
      text += name;
      return true;
    }
  }
  // The last argument, 1, forces the dotted form even for identifiers OpenSSL can name.
  std::string dotted(1024, '\0');
  int n = OBJ_obj2txt(dotted.data(), static_cast<int>(dotted.size()), oid, 1);
  if (n <= 0) {
    ERR_clear_error();
    return false;
  }
  // OBJ_obj2txt returns the full length without the terminator, even when the buffer was too
  // small. A result of 1024 therefore does not fit 1024 bytes, and the second call gets 1025.
  if (static_cast<size_t>(n) >= dotted.size()) {
    dotted.assign(static_cast<size_t>(n) + 1, '\0');
    n = OBJ_obj2txt(dotted.data(), static_cast<int>(dotted.size()), oid, 1);
    if (n <= 0) {
      ERR_clear_error();
      return false;
    }
  }
  dotted.resize(static_cast<size_t>(n));
  if (mode == OID_TEXT_NAME_AND_NUMBER && !name.empty()) {
    text += name + " (" + dotted + ")";
  } else {
    text += dotted;
  }
  return true;
}

// Looks the identifier up as a key algorithm, then as a signature algorithm, then as a hash; the
// first non-zero code wins. 0 means the identifier is null, empty or in none of the tables.
pki_alg_t CertEngine_AlgOfAlgorithmId(const X509_ALGOR* alg) {
  if (alg == nullptr) {
    return 0;
  }
  const ASN1_OBJECT* obj = nullptr;
  int ptype = V_ASN1_UNDEF;
  const void* pval = nullptr;
  X509_ALGOR_get0(&obj, &ptype, &pval, alg);
  const unsigned char* data = nullptr;
  size_t len = 0;
  if (!objOctets(obj, data, len)) {
    return 0;
  }
  pki_alg_t code = PKI_OID_TO_KEY_ALG(data, len);
  if (code != 0) {
    return code;
  }
  code = PKI_OID_TO_CERT_SIGN_ALG(data, len);
  if (code == 2) {
    // Without parameters the result has the same layout as in the loop below, with 2 in the hash
    // position.
    if (ptype == V_ASN1_UNDEF || ptype == V_ASN1_NULL) {
      return 0x20002;
    }
    // RSASSA-PSS with parameters: the whole identifier names the hash when it is one of the known forms.
    std::string der;
    if (!encode(alg, i2d_X509_ALGOR, der)) {
      ERR_clear_error();
      return 2;
    }
    // The hash number goes above bit 16, so a match at hash 4 returns 0x40002. The whole DER must
    // be equal, so an unusual but valid set of parameters matches nothing and gives plain 2.
    for (pki_alg_t hash = 1; hash <= 0xFF; ++hash) {
      const PKI_OID& form = asn_form_ike_signalg(hash << 16 | 2);
      if (form.size == der.size() && form.data != nullptr && memcmp(form.data, der.data(), der.size()) == 0) {
        return hash << 16 | 2;
      }
    }
    return 2;
  }
  if (code == 0) {
    code = PKI_OID_TO_HASH_ALG(data, len);
  }
  return code;
}

namespace {

// Keys whose size is read from the key itself; the others have fixed sizes or none.
bool keySizedByItself(pki_alg_t alg) {
  // The mask leaves the top byte of the code out of the comparison.
  switch (alg & 0xFFFFFF) {
    case 1:
    case 3:
    case 17:
    case 0xC0012:
    case 0xC0013:
      return true;
    default:
      return false;
  }
}

}  // namespace

// Returns 0 when the size is unknown or the key cannot be decoded. Algorithms of fixed size never
// look at spki, so null may be passed for them; CertEngine_ReadCertInfo relies on this.
uint32_t CertEngine_KeyBits(pki_alg_t alg, const void* spki, uint32_t len) {
  if (keySizedByItself(alg)) {
    if (spki == nullptr || len == 0 || len > static_cast<uint32_t>(INT32_MAX)) {
      return 0;
    }
    const unsigned char* p = static_cast<const unsigned char*>(spki);
    EVP_PKEY* key = d2i_PUBKEY(nullptr, &p, static_cast<long>(len));
    if (key == nullptr) {
      ERR_clear_error();
      return 0;
    }
    int bits = EVP_PKEY_get_bits(key);
    EVP_PKEY_free(key);
    return bits > 0 ? static_cast<uint32_t>(bits) : 0;
  }
  switch (alg & 0xFFFFFF) {
    case 14:
    case 270:
    case 271:
      return 512;
    case 272:
      return 1024;
    default:
      return 0;
  }
}

// Returns false only for a null certificate. A field that cannot be read does not stop the others,
// and the error queue is emptied once at the end. subject and issuer are cleared first because
// CertEngine_NameText appends.
bool CertEngine_ReadCertInfo(const X509* cert, CertInfo& info) {
  if (cert == nullptr) {
    return false;
  }
  info.subject.clear();
  info.issuer.clear();
  CertEngine_NameText(X509_get_subject_name(cert), info.subject, nullptr);
  CertEngine_NameText(X509_get_issuer_name(cert), info.issuer, nullptr);
  if (const ASN1_INTEGER* serial = X509_get0_serialNumber(cert)) {
    CertEngine_IntegerText(serial, info.serial);
  }
  info.notBefore = CertEngine_DecodeTime(X509_get0_notBefore(cert));
  info.notAfter = CertEngine_DecodeTime(X509_get0_notAfter(cert));
  info.keyBits = 0;
  if (X509_PUBKEY* pub = X509_get_X509_PUBKEY(cert)) {
    X509_ALGOR* palg = nullptr;
    if (X509_PUBKEY_get0_param(nullptr, nullptr, nullptr, &palg, pub) == 1) {
      info.keyAlg = CertEngine_AlgOfAlgorithmId(palg);
    }
    // Fixed sizes first; then the key d2i_X509 decoded already, which spares decoding it a second time.
    info.keyBits = CertEngine_KeyBits(info.keyAlg, nullptr, 0);
    // The null call above gives 0 for keys that carry their own size, and only those are looked up
    // here. A fixed size, such as 512, skips both this step and the fallback.
    const EVP_PKEY* decoded = info.keyBits == 0 && keySizedByItself(info.keyAlg) ? X509_get0_pubkey(cert) : nullptr;
    if (decoded != nullptr && EVP_PKEY_get_bits(decoded) > 0) {
      info.keyBits = static_cast<uint32_t>(EVP_PKEY_get_bits(decoded));
    } else if (std::string spki; info.keyBits == 0 && encode(pub, i2d_X509_PUBKEY, spki)) {
      // Reached when no size is known yet, for instance when OpenSSL could not decode the key;
      // CertEngine_KeyBits then makes its own attempt from the encoding.
      info.keyBits = CertEngine_KeyBits(info.keyAlg, spki.data(), static_cast<uint32_t>(spki.size()));
    }
  }
  const X509_ALGOR* sig = nullptr;
  X509_get0_signature(nullptr, &sig, cert);
  info.signAlg = CertEngine_AlgOfAlgorithmId(sig);
  // X509_check_ca has other non-zero results for certificates that merely look like a CA, such as
  // self-signed version 1 ones. Only 1, a basicConstraints extension that says CA, counts here.
  // The cast is needed because OpenSSL takes a non-const pointer and caches extension data in the
  // object.
  info.isCA = X509_check_ca(const_cast<X509*>(cert)) == 1;
  // The encoded version counts from 0, so a v3 certificate stores 2 and reports 3.
  info.version = static_cast<uint32_t>(X509_get_version(cert) + 1);
  ERR_clear_error();
  return true;
}

namespace {

// The decoded extension is a new object that must be freed here. Null covers an extension that is
// absent, repeated or undecodable, and out then stays as it was.
bool crlExtNumber(const X509_CRL* crl, int nid, std::string& out) {
  auto* value = static_cast<ASN1_INTEGER*>(X509_CRL_get_ext_d2i(crl, nid, nullptr, nullptr));
  if (value == nullptr) {
    return false;
  }
  bool ok = CertEngine_IntegerText(value, out);
  ASN1_INTEGER_free(value);
  return ok;
}

}  // namespace

// Returns false only for a null CRL. An absent nextUpdate and one that cannot be decoded both read
// as kPackedTimeAbsent here; CertEngine_ReadCrlScope tells them apart.
bool CertEngine_ReadCrlInfo(const X509_CRL* crl, CRLInfo& info) {
  if (crl == nullptr) {
    return false;
  }
  info.issuer.clear();
  CertEngine_NameText(X509_CRL_get_issuer(crl), info.issuer, nullptr);
  info.thisUpdate = CertEngine_DecodeTime(X509_CRL_get0_lastUpdate(crl));
  const ASN1_TIME* next = X509_CRL_get0_nextUpdate(crl);
  info.nextUpdate = next ? CertEngine_DecodeTime(next) : kPackedTimeAbsent;
  const X509_ALGOR* sig = nullptr;
  X509_CRL_get0_signature(crl, nullptr, &sig);
  info.signAlg = CertEngine_AlgOfAlgorithmId(sig);
  info.crlNumber.clear();
  info.deltaCrlNumber.clear();
  // The results are ignored on purpose: both strings were just cleared, so an empty one says that
  // no number could be read.
  crlExtNumber(crl, NID_crl_number, info.crlNumber);
  crlExtNumber(crl, NID_delta_crl, info.deltaCrlNumber);
  ERR_clear_error();
  return true;
}

// Appends one element per entry in the CRL's order and keeps what out already held. A CRL without
// entries returns true and adds nothing.
bool CertEngine_ReadRevoked(const X509_CRL* crl, std::vector<RevokedEntry>& out) {
  if (crl == nullptr) {
    return false;
  }
  STACK_OF(X509_REVOKED)* list = X509_CRL_get_REVOKED(const_cast<X509_CRL*>(crl));
  int n = list ? sk_X509_REVOKED_num(list) : 0;
  for (int i = 0; i < n; ++i) {
    const X509_REVOKED* rev = sk_X509_REVOKED_value(list, i);
    RevokedEntry e;
    if (const ASN1_INTEGER* serial = X509_REVOKED_get0_serialNumber(rev)) {
      CertEngine_IntegerText(serial, e.serial);
    }
    e.revocationDate = CertEngine_DecodeTime(X509_REVOKED_get0_revocationDate(rev));
    if (auto* reason = static_cast<ASN1_ENUMERATED*>(X509_REVOKED_get_ext_d2i(rev, NID_crl_reason, nullptr, nullptr))) {
      long v = ASN1_ENUMERATED_get(reason);
      // long can be wider than 32 bits, so the range is checked before narrowing and a value
      // outside it becomes -1. An entry without a readable reason keeps the default of
      // RevokedEntry.
      e.reason = v >= INT32_MIN && v <= INT32_MAX ? static_cast<int32_t>(v) : -1;
      ASN1_ENUMERATED_free(reason);
    }
    out.push_back(std::move(e));
  }
  ERR_clear_error();
  return true;
}

namespace {

// The extensions whose meaning the revocation check knows: the issuing distribution point and the delta indicator
// limit what a CRL answers for (CrlScope); the number, the key identifier and the issuer's other names only name it.
bool crlExtensionKnown(int nid) {
  return nid == NID_crl_number || nid == NID_authority_key_identifier || nid == NID_issuer_alt_name ||
         nid == NID_issuing_distribution_point || nid == NID_delta_crl;
}

// Of an entry: the reason and the invalidity date. A certificate issuer (an indirect CRL's) is not known here.
bool entryExtensionKnown(int nid) { return nid == NID_crl_reason || nid == NID_invalidity_date; }

// Keeps the first finding only. An empty criticalUnhandled means that nothing was found, so an
// extension without printable text still needs a placeholder, or it would go unnoticed.
void noteCritical(X509_EXTENSION* x, CrlScope& scope) {
  if (!scope.criticalUnhandled.empty()) {
    return;
  }
  CertEngine_OidText(X509_EXTENSION_get_object(x), scope.criticalUnhandled, OID_TEXT_NAME);
  if (scope.criticalUnhandled.empty()) {
    scope.criticalUnhandled = "unknown extension";
  }
}

}  // namespace

// Collects what limits the CRL's authority. scope is reset before the null test, so a false return
// never leaves values from an earlier CRL behind.
bool CertEngine_ReadCrlScope(const X509_CRL* crl, CrlScope& scope) {
  scope = CrlScope{};
  if (crl == nullptr) {
    return false;
  }
  const ASN1_TIME* next = X509_CRL_get0_nextUpdate(crl);
  // The decoder returns the absent value for a missing time and for a malformed one, so the
  // pointer is tested as well: only a time that is present but does not decode sets the flag.
  scope.nextUpdateUnreadable = next != nullptr && CertEngine_DecodeTime(next) == kPackedTimeAbsent;
  for (int i = 0; i < X509_CRL_get_ext_count(crl); ++i) {
    X509_EXTENSION* x = X509_CRL_get_ext(crl, i);
    const int nid = OBJ_obj2nid(X509_EXTENSION_get_object(x));
    if (nid == NID_delta_crl) {
      scope.delta = true;
    }
    // An extension OpenSSL has no number for gets NID_undef, which is not in the known list, so it
    // is reported if critical. Non-critical unknown extensions are ignored.
    if (X509_EXTENSION_get_critical(x) && !crlExtensionKnown(nid)) {
      noteCritical(x, scope);
    }
  }
  STACK_OF(X509_REVOKED)* list = X509_CRL_get_REVOKED(const_cast<X509_CRL*>(crl));
  const int n = list ? sk_X509_REVOKED_num(list) : 0;
  // Entries are scanned only while nothing has been found, since noteCritical would drop a later
  // finding anyway. This spares walking a long list.
  for (int i = 0; i < n && scope.criticalUnhandled.empty(); ++i) {
    const X509_REVOKED* rev = sk_X509_REVOKED_value(list, i);
    for (int j = 0; j < X509_REVOKED_get_ext_count(rev); ++j) {
      X509_EXTENSION* x = X509_REVOKED_get_ext(rev, j);
      if (X509_EXTENSION_get_critical(x) && !entryExtensionKnown(OBJ_obj2nid(X509_EXTENSION_get_object(x)))) {
        noteCritical(x, scope);
        break;
      }
    }
  }
  int found = -1;
  // When the result is null, found gives the cause: -1 means the extension is absent, which is no
  // limit at all. Any other value means it is there but cannot be used, and that is recorded
  // below.
  auto* idp =
      static_cast<ISSUING_DIST_POINT*>(X509_CRL_get_ext_d2i(crl, NID_issuing_distribution_point, &found, nullptr));
  if (idp != nullptr) {
    // ASN1_BOOLEAN is an int that can be -1 for a field not set, so the flags are compared with >
    // 0 rather than tested for non-zero.
    scope.onlyUserCerts = idp->onlyuser > 0;
    scope.onlyCaCerts = idp->onlyCA > 0;
    scope.onlyAttributeCerts = idp->onlyattr > 0;
    scope.onlySomeReasons = idp->onlysomereasons != nullptr;
    scope.indirect = idp->indirectCRL > 0;
    if (const DIST_POINT_NAME* point = idp->distpoint; point != nullptr) {
      // Set for either kind of name, so a point given relative to the issuer, or one without URIs,
      // is marked as named while pointUrls stays empty.
      scope.pointNamed = true;
      // The bytes as the certificate's points are read: compared with them byte for byte.
      const GENERAL_NAMES* full = point->type == 0 ? point->name.fullname : nullptr;
      for (int i = 0; i < (full != nullptr ? sk_GENERAL_NAME_num(full) : 0); ++i) {
        const GENERAL_NAME* gn = sk_GENERAL_NAME_value(full, i);
        if (gn == nullptr || gn->type != GEN_URI) {
          continue;
        }
        const ASN1_IA5STRING* uri = gn->d.uniformResourceIdentifier;
        // The stored length is used, not a terminator, so a NUL inside the URI is kept. An empty
        // URI still adds an empty string, which leaves one element for each URI name.
        scope.pointUrls.emplace_back(uri != nullptr && uri->data != nullptr && uri->length > 0
                                         ? std::string(reinterpret_cast<const char*>(uri->data), size_t(uri->length))
                                         : std::string());
      }
    }
    ISSUING_DIST_POINT_free(idp);
  } else if (found != -1) {
    scope.idpUnreadable = true;  // -2: more than one; otherwise present but not decoded
  }
  ERR_clear_error();
  return true;
}

bool CertEngine_CertDer(const X509* cert, std::string& out) { return encode(cert, i2d_X509, out); }

// Encodes the signed part afresh from the fields instead of using the cached bytes, and marks that
// cache as modified, hence the non-const certificate. The data is public, so a plain free is
// enough, unlike in encode.
bool CertEngine_CertTbs(X509* cert, std::string& out) {
  if (cert == nullptr) {
    return false;
  }
  unsigned char* der = nullptr;
  int n = i2d_re_X509_tbs(cert, &der);
  if (n <= 0 || der == nullptr) {
    ERR_clear_error();
    return false;
  }
  out.assign(reinterpret_cast<const char*>(der), static_cast<size_t>(n));
  OPENSSL_free(der);
  return true;
}

// Returns true even for a null certificate; an empty out is what tells the caller there is no
// signature.
bool CertEngine_CertSignature(const X509* cert, std::string& out) {
  out.clear();
  const ASN1_BIT_STRING* sig = nullptr;
  if (cert != nullptr) {
    X509_get0_signature(&sig, nullptr, cert);
  }
  if (sig != nullptr && sig->data != nullptr && sig->length > 0) {
    out.assign(reinterpret_cast<const char*>(sig->data), static_cast<size_t>(sig->length));
  }
  return true;
}

bool CertEngine_CrlDer(const X509_CRL* crl, std::string& out) { return encode(crl, i2d_X509_CRL, out); }

// As with CertEngine_CertTbs, the signed part is encoded again from the fields and the object's
// cached encoding is marked as modified, so the CRL cannot be const.
bool CertEngine_CrlTbs(X509_CRL* crl, std::string& out) {
  if (crl == nullptr) {
    return false;
  }
  unsigned char* der = nullptr;
  int n = i2d_re_X509_CRL_tbs(crl, &der);
  if (n <= 0 || der == nullptr) {
    ERR_clear_error();
    return false;
  }
  out.assign(reinterpret_cast<const char*>(der), static_cast<size_t>(n));
  OPENSSL_free(der);
  return true;
}

// As for certificates, the result is true in every case and an empty out stands for no signature.
bool CertEngine_CrlSignature(const X509_CRL* crl, std::string& out) {
  out.clear();
  const ASN1_BIT_STRING* sig = nullptr;
  if (crl != nullptr) {
    X509_CRL_get0_signature(crl, &sig, nullptr);
  }
  if (sig != nullptr && sig->data != nullptr && sig->length > 0) {
    out.assign(reinterpret_cast<const char*>(sig->data), static_cast<size_t>(sig->length));
  }
  return true;
}

bool CertEngine_CertSubjectDer(const X509* cert, std::string& out) {
  return cert != nullptr && encode(X509_get_subject_name(cert), i2d_X509_NAME, out);
}

// The hash covers the whole SubjectPublicKeyInfo encoding, algorithm included, not just the key
// bits, and is returned as 20 raw bytes. Both outputs are written only after encoding and hashing
// succeed, so they always belong together.
bool CertEngine_CertSpki(const X509* cert, std::string& spki, std::string& spkiSha1) {
  if (cert == nullptr) {
    return false;
  }
  const X509_PUBKEY* pub = X509_get_X509_PUBKEY(cert);
  std::string der;
  unsigned char md[20];
  if (pub == nullptr || !encode(pub, i2d_X509_PUBKEY, der) || !CertEngine_Sha1(der.data(), der.size(), md)) {
    ERR_clear_error();
    return false;
  }
  spki = std::move(der);
  spkiSha1.assign(reinterpret_cast<const char*>(md), sizeof md);
  return true;
}

// out receives the private key unencrypted, so the caller must guard it. The intermediate
// structure is freed on both paths, as its free function accepts null.
bool CertEngine_KeyToPkcs8(const EVP_PKEY* key, std::string& out) {
  if (key == nullptr) {
    return false;
  }
  PKCS8_PRIV_KEY_INFO* p8 = EVP_PKEY2PKCS8(key);
  bool ok = p8 != nullptr && encode(p8, i2d_PKCS8_PRIV_KEY_INFO, out);
  PKCS8_PRIV_KEY_INFO_free(p8);
  ERR_clear_error();
  return ok;
}

// Appends the dotted number and reports failure only by leaving out unchanged. The object read
// here belongs to the certificate and must not be freed.
void CertEngine_CertKeyAlgOid(const X509* cert, std::string& out) {
  if (cert == nullptr) {
    return;
  }
  X509_PUBKEY* pub = X509_get_X509_PUBKEY(cert);
  ASN1_OBJECT* obj = nullptr;
  if (pub != nullptr && X509_PUBKEY_get0_param(&obj, nullptr, nullptr, nullptr, pub) == 1) {
    std::string dotted;
    if (dottedOid(obj, dotted)) {
      out += dotted;
    }
  }
}

// Reads the algorithm beside the signature, not the copy inside the signed part. It appends, and
// leaves out unchanged on failure, like CertEngine_CertKeyAlgOid.
void CertEngine_CertSignAlgOid(const X509* cert, std::string& out) {
  if (cert == nullptr) {
    return;
  }
  const X509_ALGOR* sig = nullptr;
  X509_get0_signature(nullptr, &sig, cert);
  if (sig == nullptr) {
    return;
  }
  const ASN1_OBJECT* obj = nullptr;
  X509_ALGOR_get0(&obj, nullptr, nullptr, sig);
  std::string dotted;
  if (dottedOid(obj, dotted)) {
    out += dotted;
  }
}

// Does the work of CertEngine_CertDer but answers with an export status and clears OpenSSL's
// errors on failure.
uint32_t CertEngine_ExportDer(const X509* cert, std::string& out) {
  std::string der;
  if (!encode(cert, i2d_X509, der)) {
    ERR_clear_error();
    return EXPORT_CERT_FAILED;
  }
  out = std::move(der);
  return EXPORT_CERT_WRITTEN;
}

uint32_t CertEngine_ExportPem(const X509* cert, std::string& out) {
  if (cert == nullptr) {
    return EXPORT_CERT_FAILED;
  }
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_X509(bio.get(), cert) != 1) {
    ERR_clear_error();
    return EXPORT_CERT_FAILED;
  }
  out = bioText(bio.get());
  return EXPORT_CERT_WRITTEN;
}

// Builds a signed-data container without signers, used only to carry certificates. Null pointers
// in certs are skipped, and an empty vector gives a container with no certificates. out is
// replaced only on success.
uint32_t CertEngine_ExportPkcs7(const std::vector<X509*>& certs, std::string& out) {
  PKCS7* p7 = PKCS7_new();
  // The order is fixed: the type must be set before content or certificates can be added. The &&
  // chain stops at the first step that fails.
  bool ok = p7 != nullptr && PKCS7_set_type(p7, NID_pkcs7_signed) == 1 && PKCS7_content_new(p7, NID_pkcs7_data) == 1;
  for (size_t i = 0; ok && i < certs.size(); ++i) {
    if (certs[i] != nullptr) {
      // The container takes its own reference, so PKCS7_free below drops only that one and the
      // caller still owns the certificates.
      ok = PKCS7_add_certificate(p7, certs[i]) == 1;
    }
  }
  std::string der;
  ok = ok && encode(p7, i2d_PKCS7, der);
  PKCS7_free(p7);
  ERR_clear_error();
  if (!ok) {
    return EXPORT_CERT_FAILED;
  }
  out = std::move(der);
  return EXPORT_CERT_WRITTEN;
}

// out must have room for 16 bytes. Empty input is valid and is passed as "" so that no null
// pointer reaches OpenSSL. False is returned if the digest is not available in the OpenSSL setup
// in use.
bool CertEngine_Md5(const void* data, size_t len, unsigned char out[16]) {
  unsigned int n = 0;
  bool ok = EVP_Digest(len ? data : "", len, out, &n, EVP_md5(), nullptr) == 1 && n == 16;
  ERR_clear_error();
  return ok;
}

// Same contract as CertEngine_Md5, with room for 20 bytes needed in out. CertEngine_CertSpki and
// CertEngine_Sha1Hex both build on it.
bool CertEngine_Sha1(const void* data, size_t len, unsigned char out[20]) {
  unsigned int n = 0;
  bool ok = EVP_Digest(len ? data : "", len, out, &n, EVP_sha1(), nullptr) == 1 && n == 20;
  ERR_clear_error();
  return ok;
}

// Hashes first and writes afterwards, so text is untouched when hashing fails.
bool CertEngine_Sha1Hex(const std::string& bytes, std::string& text, char separator) {
  unsigned char md[20];
  if (!CertEngine_Sha1(bytes.data(), bytes.size(), md)) {
    return false;
  }
  hex_append_upper(md, sizeof md, text, separator);
  return true;
}

}  // namespace CM
