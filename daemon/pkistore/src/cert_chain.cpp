/*
 * Extends a certificate towards its root and judges whether the result ends in trust.
 * BuildCertChain repeatedly asks FindIssuer for the issuer of the chain's last certificate, source
 * by source, under the database's read lock. FindIssuer narrows the candidates by key algorithm,
 * token and IsIssuerOf, then ranks them by validity time. Certificates are reference counted: each
 * one appended gains a reference, which ReleaseCerts gives back.
 */
#include <pkistore/cert_chain.h>

#include <ctime>

namespace CM {

PackedTime PackedTimeNow() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  // Each field below the year fits its 8 bits, so comparing two values as numbers compares the
  // times. The month counts from 0: 5 March 2024 10:20:30 UTC packs as 2024, 2, 5, 10, 20, 30.
  return PackedTime(tm.tm_year + 1900) << 40 | PackedTime(tm.tm_mon) << 32 | PackedTime(tm.tm_mday) << 24 |
         PackedTime(tm.tm_hour) << 16 | PackedTime(tm.tm_min) << 8 | PackedTime(tm.tm_sec);
}

bool IsIssuerOf(const X509Cert& issuer, const X509Cert& cert) {
  if (issuer.x509 == nullptr || cert.x509 == nullptr) {
    return false;
  }
  // A present authority key identifier decides alone, even against equal names; names are compared
  // only when there is none.
  if (!cert.extensions.authorityKeyIdHex.empty()) {
    return issuer.extensions.subjectKeyIdHex == cert.extensions.authorityKeyIdHex;
  }
  return issuer.info.subject == cert.info.issuer;
}

void ReleaseCerts(std::vector<X509Cert*>& certs) {
  for (X509Cert* cert : certs) {
    X509Cert::Release(cert);
  }
  certs.clear();
}

namespace {

bool validAt(const X509Cert& cert, PackedTime when) {
  return cert.info.notBefore != kPackedTimeAbsent && cert.info.notAfter != kPackedTimeAbsent &&
         cert.info.notBefore <= when && when <= cert.info.notAfter;
}

}  // namespace

X509Cert* FindIssuer(const std::vector<X509Cert*>& list, const X509Cert& cert, const PKCS11::TokenInfo* skipToken) {
  // Bits 0-15 name the key on both sides (an Edwards key's code carries its fixed hash as well); a certificate
  // signed with RSASSA-PSS has an RSA issuer.
  pki_alg_t signKey = cert.info.signAlg & 0xFFFFu;
  if (signKey == 2) {
    signKey = 1;
  }
  const PackedTime now = PackedTimeNow();
  X509Cert* first = nullptr;
  X509Cert* best = nullptr;
  int bestRank = 0;
  for (X509Cert* candidate : list) {
    if ((candidate->info.keyAlg & 0xFFFFu) != signKey) {
      continue;
    }
    if (skipToken != nullptr && candidate->token.id != 0 && candidate->token.id == skipToken->id) {
      continue;
    }
    if (!IsIssuerOf(*candidate, cert)) {
      continue;
    }
    if (first == nullptr) {
      first = candidate;
    }
    // A CA renewed with the same key has an expired and a current certificate that both verify: the current one
    // makes the chain valid. Of the keys a re-keyed CA had, the one current when the certificate was issued; of
    // several alike, the latest.
    const int rank = (validAt(*candidate, now) ? 2 : 0) + (validAt(*candidate, cert.info.notBefore) ? 1 : 0);
    // An issuer valid at issue but expired now ranks 1, its renewal valid only now ranks 2 and
    // wins, and one valid at both times ranks 3. Requiring a rank above 0 also keeps best from
    // being read while it is null.
    if (rank > 0 && (rank > bestRank || (rank == bestRank && candidate->info.notBefore > best->info.notBefore))) {
      best = candidate;
      bestRank = rank;
    }
  }
  return best != nullptr ? best : first;
}

namespace {

bool trusted(const X509Cert& cert) { return cert.info.state == CertKindTrusted; }

}  // namespace

ChainResult BuildCertChain(const CertDatabase& db, std::vector<X509Cert*>& chain, const std::vector<X509Cert*>& extra,
                           uint32_t flags) {
  if (chain.empty()) {
    return ChainIssuerMissing;
  }
  // Points into the certificate object and not into the vector, so it stays valid when the chain
  // grows.
  const PKCS11::TokenInfo* skipToken = (flags & ChainOtherTokens) != 0 ? &chain.front()->token : nullptr;
  CertDatabase::ReadLock hold(db);
  for (;;) {
    const X509Cert& last = *chain.back();
    // Tested before the length limit, so a chain of exactly kMaxChainLength certificates may still
    // end in a self-signed one.
    if (last.selfSigned || ((flags & ChainStopAtTrusted) != 0 && trusted(last))) {
      break;
    }
    if (chain.size() >= kMaxChainLength) {
      return trusted(last) ? ChainIssuerMissingTrusted : ChainIssuerMissing;
    }
    X509Cert* issuer = nullptr;
    if ((flags & ChainTrustedFirst) != 0) {
      issuer = FindIssuer(db.Store(CertStore::Trusted), last, skipToken);
    }
    if (issuer == nullptr) {
      issuer = FindIssuer(extra, last, skipToken);
    }
    if (issuer == nullptr && (flags & ChainOtherAfter) != 0) {
      issuer = FindIssuer(db.Store(CertStore::Other), last, skipToken);
    }
    if (issuer == nullptr && (flags & ChainPersonalLast) != 0) {
      issuer = FindIssuer(db.Store(CertStore::Personal), last, skipToken);
    }
    if (issuer == nullptr) {
      return trusted(last) ? ChainIssuerMissingTrusted : ChainIssuerMissing;
    }
    for (const X509Cert* held : chain) {
      // Two tokens can hold the same certificate as separate objects, so the DER is compared
      // besides the pointer.
      if (held == issuer || held->der == issuer->der) {
        return ChainLoop;
      }
    }
    // The reference keeps the issuer alive after the read lock goes. A failure return leaves the
    // partial chain and its references to the caller.
    issuer->AddRef();
    chain.push_back(issuer);
  }
  size_t firstTrusted = 0;
  while (firstTrusted < chain.size() && !trusted(*chain[firstTrusted])) {
    ++firstTrusted;
  }
  if (firstTrusted == chain.size()) {
    return ChainUntrustedRoot;
  }
  // Above the first trusted certificate nothing untrusted may follow: other, trusted, trusted
  // passes, while other, trusted, other gives ChainUntrustedRoot.
  for (size_t i = firstTrusted; i < chain.size(); ++i) {
    if (!trusted(*chain[i])) {
      return ChainUntrustedRoot;
    }
  }
  return ChainTrusted;
}

}  // namespace CM
