/*
 * Makes and checks the signatures that authenticate an IKE exchange, leaving the cryptography to
 * token sessions. The first pair of functions works on a hash the caller has already computed, the
 * Ike2 pair on the data itself with an algorithm code that also names the hash. Such a code has
 * the key type in its low 16 bits and the hash in the 8 bits above. Tokens deal in DER signatures
 * for DSA and EC, while the peer may use two fixed-width numbers side by side, so the result is
 * converted after signing and the input before verifying. A set shared by all threads under a
 * mutex remembers which token and algorithm pairs must digest first and sign second.
 */
#include <pkistore/ike_sign.h>

#include <pkistore/cert_database.h>
#include <pkistore/cert_describe.h>
#include <pkistore/token_sign.h>
#include <pkistore/token_sources.h>

#include <derkit/oid_map.h>

#include <logsink/message.h>
#include <optstore/groups.h>
#include <optstore/listener.h>
#include <tokenhub/manager.h>
#include <tokenhub/token_session.h>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/x509.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <set>
#include <utility>
#include <vector>

namespace CM {

namespace {

using PKCS11::TokenSession;

constexpr pki_alg_t kKeyDsa = 3;
constexpr pki_alg_t kKeyEc = 17;
constexpr pki_alg_t kKeyRsa = 1;
constexpr pki_alg_t kKeyPss = 2;
constexpr pki_alg_t kKeyGost2001 = 0x10E;
constexpr pki_alg_t kKeyGost2012_256 = 0x10F;
constexpr pki_alg_t kKeyGost2012_512 = 0x110;
constexpr size_t kGostSignatureBytes = 64;
// Separates the detail lines of a message.
const char* const kSep = "\\\n\t";

// Drops the hash bits so that codes can be compared by key type: 0x9010E gives 0x10E.
pki_alg_t keyPart(pki_alg_t alg) { return alg & 0xFFFF; }

std::string algName(pki_alg_t alg) { return PKI_ALG_TO_STR(alg, "unknown"); }

// One message through the identity, its attributes texts; the database's message hook sees it first.
void write(uint16_t id, const TLogIdent& ident, std::initializer_list<std::string> texts) {
  TLogMessage m(id);
  ApplyLogIdent(m, ident);
  for (const std::string& t : texts) {
    m.text(t);
  }
  CertDatabase::instance().PassMessage(m);
}

// Gives null instead of a session that is not valid, so callers need to test only the pointer.
std::unique_ptr<TokenSession> openSession(const PKCS11::TokenInfo& token, TokenSession::OpenType type) {
  auto session = std::make_unique<TokenSession>(token, type, nullptr, nullptr);
  if (!session->IsValid()) {
    return nullptr;
  }
  return session;
}

// A bounded DER element reader: tag, definite length, content.
struct Der {
  // On success p stands behind the element just read, so calls in a row walk through siblings.
  // After a failure p may be left inside an element, so the reader must not be used again.
  const unsigned char* p;
  const unsigned char* end;

  bool next(unsigned char tag, const unsigned char*& content, size_t& len) {
    if (end - p < 2 || *p != tag) return false;
    ++p;
    size_t n = *p++;
    if (n & 0x80) {
      const size_t bytes = n & 0x7F;
      // A count of zero is the indefinite form, which is refused; more bytes than a size_t holds
      // would overflow n.
      if (bytes == 0 || bytes > sizeof(size_t) || static_cast<size_t>(end - p) < bytes) return false;
      n = 0;
      for (size_t i = 0; i < bytes; ++i) n = (n << 8) | *p++;
      // Definite form in fewest bytes only.
      if (n < 0x80 || (bytes > 1 && (n >> (8 * (bytes - 1))) == 0)) return false;
    }
    // Compares the length with the bytes that remain rather than adding it to p, which could run
    // past the buffer for a huge n.
    if (static_cast<size_t>(end - p) < n) return false;
    content = p;
    len = n;
    p += n;
    return true;
  }
};

void appendLength(std::string& out, size_t n) {
  if (n < 0x80) {
    out.push_back(static_cast<char>(n));
    return;
  }
  std::string bytes;
  while (n) {
    // Bytes go in at the front because the lowest comes off first: 300 gives 2C, then 01 before
    // it, and is written as 82 01 2C.
    bytes.insert(bytes.begin(), static_cast<char>(n & 0xFF));
    n >>= 8;
  }
  out.push_back(static_cast<char>(0x80 | bytes.size()));
  out += bytes;
}

std::string derInteger(const unsigned char* p, size_t n) {
  while (n > 0 && *p == 0) {
    ++p;
    --n;
  }
  std::string content;
  // A leading zero keeps a number with its top bit set from reading as negative, so 90 is written
  // as 02 02 00 90. Zero itself becomes 02 01 00; testing n first also avoids reading beyond the
  // input.
  if (n == 0 || (*p & 0x80)) content.push_back('\0');
  content.append(reinterpret_cast<const char*>(p), n);
  std::string out(1, '\x02');
  appendLength(out, content.size());
  return out + content;
}

// The hash code of the DigestInfo in a decrypted RSA block; the OID's content octets in oid.
bool readDigestInfoAlg(const std::string& block, std::string& oid, pki_alg_t& hash) {
  Der top{reinterpret_cast<const unsigned char*>(block.data()),
          reinterpret_cast<const unsigned char*>(block.data()) + block.size()};
  const unsigned char* c;
  size_t n;
  // The outer sequence must fill the whole block, so padding or trailing bytes make it fail.
  if (!top.next(0x30, c, n) || top.p != top.end) return false;
  Der info{c, c + n};
  const unsigned char* a;
  size_t an;
  if (!info.next(0x30, a, an)) return false;
  Der alg{a, a + an};
  const unsigned char* o;
  size_t on;
  if (!alg.next(0x06, o, on) || on == 0) return false;
  oid.assign(reinterpret_cast<const char*>(o), on);
  // An OID without a known hash still returns true with hash 0, which lets the caller report it
  // apart from a block that does not parse. The digest value itself is not looked at.
  hash = PKI_OID_TO_HASH_ALG(o, on);
  return true;
}

std::string dottedOid(const std::string& oid) {
  std::string text;
  const auto* p = reinterpret_cast<const unsigned char*>(oid.data());
  if (!oid_asn_to_str_(p, p + oid.size(), text)) return "?";
  return text;
}

// Tokens (by their run-time id) and signature codes whose one-step mechanism failed where digest-then-sign then
// worked: later signatures go the second way at once instead of failing and logging each time.
std::mutex g_twoStepLock;
std::set<std::pair<uint64_t, pki_alg_t>> g_twoStep;

// Stands between TokenSign and the session to notice whether signing with the full algorithm code
// failed. Calls with another code, such as a plain signature over a finished digest, pass straight
// through and are not counted.
class OneStepFilter : public TokenCryptoSession {
public:
  OneStepFilter(TokenCryptoSession& inner, pki_alg_t alg, bool skip) : inner_(inner), alg_(alg), skip_(skip) {}
  bool Sign(const std::string& keyId, pki_alg_t alg, const std::string& data, std::string& signature) override {
    if (alg != alg_) return inner_.Sign(keyId, alg, data, signature);
    // A skipped attempt looks like a failure to TokenSign but does not set oneStepFailed, which
    // records only what the token itself answered.
    if (skip_) return false;
    const bool ok = inner_.Sign(keyId, alg, data, signature);
    oneStepFailed = !ok;
    return ok;
  }
  bool Digest(pki_alg_t hash, const std::string& data, std::string& digest) override {
    return inner_.Digest(hash, data, digest);
  }
  bool Verify(pki_alg_t alg, const std::string& spki, const std::string& data, const std::string& signature) override {
    return inner_.Verify(alg, spki, data, signature);
  }
  bool oneStepFailed = false;

private:
  // Held by reference, so no call may go through the filter once the session is gone; reading
  // oneStepFailed is still fine.
  TokenCryptoSession& inner_;
  pki_alg_t alg_;
  bool skip_;
};

// The token's DER signature as the caller wants it; false when it does not parse.
bool toIkeForm(const X509Cert& cert, std::string& signature) {
  std::string raw;
  // On failure the signature keeps the token's DER bytes, because the swap comes last.
  if (!SignatureDerToRaw(signature, SignatureOrderBytes(cert.spki), raw)) return false;
  signature.swap(raw);
  return true;
}

}  // namespace

bool SignatureDerToRaw(const std::string& der, size_t orderBytes, std::string& raw) {
  Der top{reinterpret_cast<const unsigned char*>(der.data()),
          reinterpret_cast<const unsigned char*>(der.data()) + der.size()};
  const unsigned char* c;
  size_t n;
  if (!top.next(0x30, c, n) || top.p != top.end) return false;
  Der seq{c, c + n};
  const unsigned char* ints[2];
  size_t lens[2];
  for (int i = 0; i < 2; ++i) {
    // Both numbers must be present and not negative. The zeros that DER puts in front are stripped
    // next, so that only the value counts towards the width.
    if (!seq.next(0x02, ints[i], lens[i]) || lens[i] == 0 || (ints[i][0] & 0x80)) return false;
    while (lens[i] > 1 && ints[i][0] == 0) {
      ++ints[i];
      --lens[i];
    }
  }
  if (seq.p != seq.end) return false;
  // Without a known order the longer number sets the width. With 32 bytes, the values 01 and 90
  // become 31 zeros, 01, 31 zeros, 90; a number wider than that is refused.
  const size_t width = orderBytes ? orderBytes : std::max(lens[0], lens[1]);
  if (lens[0] > width || lens[1] > width) return false;
  std::string out;
  for (int i = 0; i < 2; ++i) {
    out.append(width - lens[i], '\0');
    out.append(reinterpret_cast<const char*>(ints[i]), lens[i]);
  }
  raw.swap(out);
  return true;
}

bool SignatureRawToDer(const std::string& raw, std::string& der) {
  // The two numbers have equal widths, so an odd length cannot be split. For example, 01 90 gives
  // 30 07 02 01 01 02 02 00 90.
  if (raw.empty() || raw.size() % 2 != 0) return false;
  const size_t half = raw.size() / 2;
  const auto* p = reinterpret_cast<const unsigned char*>(raw.data());
  const std::string body = derInteger(p, half) + derInteger(p + half, half);
  std::string out(1, '\x30');
  appendLength(out, body.size());
  der = out + body;
  return true;
}

bool ReverseGostSignature(std::string& signature) {
  if (signature.size() != kGostSignatureBytes) return false;
  // Reversing all 64 bytes also swaps the two 32-byte halves. Doing it twice restores the input,
  // so signing and verifying share this function.
  std::reverse(signature.begin(), signature.end());
  return true;
}

// Gives the byte length of one signature number for an EC or DSA key, and 0 when the key does not
// decode, is of another type or has an unknown curve. SignatureDerToRaw takes that 0 as a request
// to use the longer number's width.
size_t SignatureOrderBytes(const std::string& spki) {
  const auto* p = reinterpret_cast<const unsigned char*>(spki.data());
  EVP_PKEY* key = d2i_PUBKEY(nullptr, &p, static_cast<long>(spki.size()));
  if (key == nullptr) return 0;
  size_t bytes = 0;
  if (EVP_PKEY_is_a(key, "EC")) {
    char name[80];
    size_t len = 0;
    if (EVP_PKEY_get_group_name(key, name, sizeof name, &len) == 1) {
      // The group name may be an OpenSSL short name, a NIST name such as P-256 or other text
      // OpenSSL knows, so three lookups are tried in turn.
      int nid = OBJ_sn2nid(name);
      if (nid == NID_undef) nid = EC_curve_nist2nid(name);
      if (nid == NID_undef) nid = OBJ_txt2nid(name);
      EC_GROUP* group = nid == NID_undef ? nullptr : EC_GROUP_new_by_curve_name(nid);
      if (group != nullptr) {
        // The order, not the field, bounds the signature numbers: 32 bytes for P-256 and 66 for
        // P-521.
        bytes = static_cast<size_t>(BN_num_bytes(EC_GROUP_get0_order(group)));
        EC_GROUP_free(group);
      }
    }
  } else if (EVP_PKEY_is_a(key, "DSA")) {
    BIGNUM* q = nullptr;
    if (EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_FFC_Q, &q) == 1) {
      bytes = static_cast<size_t>(BN_num_bytes(q));
    }
    // OpenSSL allocates q for the caller, who must free it; BN_free accepts null if the lookup
    // failed.
    BN_free(q);
  }
  EVP_PKEY_free(key);
  return bytes;
}

// The caller must provide 16 bytes at out; its size is not passed and cannot be checked here.
bool IkeCalculateMD5(const void* data, uint64_t length, void* out) {
  return CertEngine_Md5(data, static_cast<size_t>(length), static_cast<unsigned char*>(out));
}

// As with MD5, the room at out is the caller's duty, here 20 bytes.
bool IkeCalculateSHA1(const void* data, uint64_t length, void* out) {
  return CertEngine_Sha1(data, static_cast<size_t>(length), static_cast<unsigned char*>(out));
}

bool IkeSign(const X509Cert* cert, const std::string& hash, std::string& signature, const TLogIdent& ident) {
  if (cert == nullptr) return false;
  // A private key can be used only after login, hence the session type; verification below opens
  // its sessions without one.
  std::unique_ptr<TokenSession> session = openSession(cert->token, TokenSession::Login);
  if (!session) {
    write(5, ident,
          {"Can't open private session on token", kSep, "[token] ", TokenLabelText(cert->token), kSep, "[cert] ",
           cert->info.subject});
    return false;
  }
  if (!session->Sign(cert->info.keyAlg, cert->info.label, hash, signature)) {
    write(5, ident,
          {"Can't ike sign on token", kSep, "[token] ", TokenLabelText(cert->token), kSep, "[private key] ",
           algName(cert->info.keyAlg)});
    return false;
  }
  const pki_alg_t key = keyPart(cert->info.keyAlg);
  // DSA leaves as two plain numbers and GOST R 34.10-2001 in reversed byte order; other key types
  // go out as the token produced them. IkeVerify undoes both steps.
  if (key == kKeyDsa) return toIkeForm(*cert, signature);
  if (key == kKeyGost2001) return ReverseGostSignature(signature);
  return true;
}

// The signature is rewritten in place into the form the tokens expect, so a caller that still
// needs the bytes as received must keep a copy.
bool IkeVerify(const X509Cert* cert, const std::string& hash, std::string& signature, const TLogIdent& ident) {
  if (cert == nullptr) return false;
  const pki_alg_t alg = cert->info.keyAlg;
  std::vector<PKCS11::TokenInfo> tokens;
  PKCS11::Manager::Instance().EnumTokens(tokens, nullptr, alg);
  // A user-session module answers as its user's front end wants, so it never vouches for a peer's signature, whatever
  // its place in the list.
  std::erase_if(tokens, [](const PKCS11::TokenInfo& t) { return (t.flags & PKCS11::TOKEN_USER_MODULE) != 0; });
  if (tokens.empty()) {
    write(5, ident, {"Can't find tokens for ike verify", kSep, "[peer cert key alg] ", algName(alg)});
    return false;
  }
  // A GOST R 34.10-2001 signature of another length cannot be the peer's; it is left as it came and fails.
  if (keyPart(alg) == kKeyDsa) {
    std::string der;
    if (!SignatureRawToDer(signature, der)) return false;
    signature.swap(der);
  } else if (keyPart(alg) == kKeyGost2001) {
    ReverseGostSignature(signature);
  }
  for (const PKCS11::TokenInfo& token : tokens) {
    std::unique_ptr<TokenSession> session = openSession(token, TokenSession::NoLogin);
    if (!session) {
      write(2, ident, {"Can't open public session on token", kSep, "[token] ", TokenLabelText(token)});
      // Only a session that cannot be opened leads on to the next token. The first one that opens
      // gives the verdict, and a failed check there ends the search.
      continue;
    }
    if (session->Verify(alg, cert->spki, hash, signature)) return true;
    TLogMessage m(5);
    ApplyLogIdent(m, ident);
    m.text("Can't ike verify on token")
        .text(kSep)
        .text("[token] ")
        .text(TokenLabelText(token))
        .text(kSep)
        .text("[public key] ");
    m.alg(alg);
    CertDatabase::instance().PassMessage(m);
    return false;
  }
  write(5, ident, {"Can't open public session for ike verify", kSep, "[peer cert key alg] ", algName(alg)});
  return false;
}

// Completes the key algorithm with a hash. DSA and the GOST keys have a fixed one and ignore
// wanted; others take it from wanted, or from the certificate's own signature when wanted is 0.
// Key 17 with 0x20000 wanted gives 0x20011.
pki_alg_t Ike2GetSignAlg(const X509Cert* cert, pki_alg_t wanted) {
  if (cert == nullptr) return 0;
  const pki_alg_t k = cert->info.keyAlg;
  switch (keyPart(k)) {
    case kKeyDsa:
      return k | 0x20000;
    case kKeyGost2001:
      return k | 0x90000;
    case kKeyGost2012_256:
      return k | 0xA0000;
    case kKeyGost2012_512:
      return k | 0xB0000;
    default:
      break;
  }
  if (wanted == 0) return k | (cert->info.signAlg & 0xFF0000);
  return k | (wanted & 0xFFFFFF);
}

bool Ike2CheckHashAlg(const X509Cert* cert, pki_alg_t alg) {
  return cert != nullptr && PKCS11::Manager::Instance().IsTokenSupportMechanism(cert->token, alg, 0);
}

bool Ike2Sign(const X509Cert* cert, pki_alg_t alg, const std::string& data, std::string& signature, bool raw,
              const TLogIdent& ident) {
  if (cert == nullptr) return false;
  bool loginFailed = false;
  std::unique_ptr<TokenCryptoSession> session =
      DefaultTokenCryptoSource().OpenCryptoLogin(cert->token, TokenSession::Login, &loginFailed);
  if (!session) {
    write(4, ident,
          {std::string("Ike2Sign: Can't open private session on token") + kSep + "[token] " +
           TokenLabelText(cert->token) + kSep + "[cert] " + cert->info.subject + kSep + "[key alg] " +
           algName(cert->info.keyAlg)});
    return false;
  }
  const std::pair<uint64_t, pki_alg_t> route{cert->token.id, alg};
  bool skip;
  {
    // The lock is held only for the lookup, not while the token signs, which may be slow. Two
    // threads may then learn the same pair at once, which a set absorbs.
    std::lock_guard<std::mutex> g(g_twoStepLock);
    skip = g_twoStep.count(route) != 0;
  }
  OneStepFilter filter(*session, alg, skip);
  const uint32_t result = TokenSign(filter, cert->info.label, alg, data, signature);
  // Closes the token session as soon as the signature is done; from here on only the filter's flag
  // is read.
  session.reset();
  // The pair is remembered only if the signature succeeded in the end. When both ways fail the
  // cause may lie elsewhere, so the one-step way stays open for the next call.
  if (result == SignOk && filter.oneStepFailed) {
    std::lock_guard<std::mutex> g(g_twoStepLock);
    g_twoStep.insert(route);
  }
  if (result != SignOk) {
    write(4, ident,
          {std::string(result == SignDigestFailed ? "Ike2Sign: can't form digest" : "Ike2Sign: can't form sign") +
           kSep + "[token] " + TokenLabelText(cert->token) + kSep + "[cert] " + cert->info.subject + kSep +
           "[sign alg] " + algName(alg)});
    return false;
  }
  const pki_alg_t key = keyPart(cert->info.keyAlg);
  if (raw && (key == kKeyDsa || key == kKeyEc)) return toIkeForm(*cert, signature);
  return true;
}

// As in IkeVerify, the signature may be rewritten in place, here from raw to DER for DSA and EC
// keys.
bool Ike2Verify(const X509Cert* cert, pki_alg_t alg, const std::string& data, std::string& signature, bool raw,
                const TLogIdent& ident) {
  if (cert == nullptr) return false;
  const pki_alg_t keyAlg = cert->info.keyAlg;
  const std::string& subject = cert->info.subject;
  pki_alg_t a = alg;
  // A code without hash bits names only the key type, so the hash has to be found before anything
  // can be verified.
  if (a <= 0xFFFF) {
    pki_alg_t hash = 0;
    bool fromCert = true;
    switch (keyPart(a)) {
      case kKeyRsa: {
        // If no token can recover the block, the signature is parsed as it came; when that gives
        // no hash, the certificate's is used further down.
        std::string block = signature;
        std::vector<PKCS11::TokenInfo> tokens;
        PKCS11::Manager::Instance().EnumTokens(tokens, nullptr, a);
        for (const PKCS11::TokenInfo& token : tokens) {
          std::unique_ptr<TokenSession> session = openSession(token, TokenSession::NoLogin);
          std::string out;
          // RSA signatures of the PKCS#1 v1.5 kind carry the hash's OID inside, so recovering the
          // block with the public key tells which hash the peer used.
          if (session && session->VerifyDecrypt(a, cert->spki, signature, &out)) {
            block = out;
            break;
          }
        }
        std::string oid;
        pki_alg_t found = 0;
        if (!readDigestInfoAlg(block, oid, found)) {
          write(7, ident,
                {"CM::Ike2Verify: can't parse rsa sign buffer, peer cert: " + subject +
                 ", key alg: " + algName(keyAlg) + ", auth alg: " + algName(a)});
        } else if (found == 0) {
          write(7, ident,
                {"CM::Ike2Verify: undefined digest oid: " + dottedOid(oid) + ", peer cert: " + subject +
                 ", key alg: " + algName(keyAlg) + ", auth alg: " + algName(a)});
        } else {
          hash = found;
          fromCert = false;
        }
        break;
      }
      case kKeyDsa:
        hash = 0x20000;
        fromCert = false;
        break;
      case kKeyGost2001:
        hash = 0x90000;
        fromCert = false;
        break;
      case kKeyGost2012_256:
        hash = 0xA0000;
        fromCert = false;
        break;
      case kKeyGost2012_512:
        hash = 0xB0000;
        fromCert = false;
        break;
      default:
        break;
    }
    // Used for key types without a fixed hash, such as EC, and for RSA when no known digest was
    // found: key 17 with a certificate signed under 0x20011 gives 0x20011.
    if (fromCert) hash = cert->info.signAlg & 0xFF0000;
    a |= hash & 0xFFFFFF;
  }
  if ((a & 0xFF) == 0 || (a & 0xFF0000) == 0) {
    write(7, ident,
          {"CM::Ike2Verify: not sign alg:" + algName(a) + ", peer cert: " + subject + ", key alg: " + algName(keyAlg)});
  }
  pki_alg_t k = a & 0xFF00FFFF;
  // PSS signatures are made with ordinary RSA keys, so for the comparison with the certificate's
  // key the code 0x20002 is first cut to 2 and then taken as 1.
  if (k == kKeyPss) k = kKeyRsa;
  if ((k & 0xFFFFFF) != (keyAlg & 0xFFFFFF)) {
    write(7, ident,
          {"CM::Ike2Verify: incompatible sign alg:" + algName(k) + ", peer cert: " + subject +
           ", key alg: " + algName(keyAlg) + ", auth alg: " + algName(a)});
  }
  if (raw && (keyPart(a) == kKeyDsa || keyPart(a) == kKeyEc)) {
    std::string der;
    if (!SignatureRawToDer(signature, der)) {
      write(4, ident,
            {"CM::Ike2Verify failed: Invalid signature, peer cert: " + subject + ", key alg: " + algName(keyAlg) +
             ", sign alg: " + algName(a)});
      return false;
    }
    signature.swap(der);
  }
  const TokenVerifyResult result = TokenVerify(DefaultTokenCryptoSource(), a, cert->spki, data, signature, nullptr);
  if (result == VerifyOk) {
    if (ZOZIDUV::server.LOG.VERBOSE_MODE_ON.get()) {
      write(
          0, ident,
          {"CM::Ike2Verify ok, peer cert: " + subject + ", key alg: " + algName(keyAlg) + ", sign alg: " + algName(a)});
    }
    return true;
  }
  // This text stands for any result that has no case of its own below.
  const char* reason = "Can't verify signature";
  switch (result) {
    case VerifyDigestError:
      reason = "Digest error";
      break;
    case VerifyBadSignature:
      reason = "Invalid signature";
      break;
    case VerifyNoToken:
      reason = "No token to verify signature";
      break;
    case VerifyNoSession:
      reason = "Can't open token to verify signature";
      break;
    default:
      break;
  }
  write(4, ident,
        {std::string("CM::Ike2Verify failed: ") + reason + ", peer cert: " + subject + ", key alg: " + algName(keyAlg) +
         ", sign alg: " + algName(a)});
  return false;
}

}  // namespace CM
