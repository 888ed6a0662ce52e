#include <pkistore/crl_download.h>

#include <pkistore/cert_describe.h>
#include <pkistore/token_commands.h>

#include "pki_shared.h"

#include <logsink/message.h>
#include <optstore/groups.h>
#include <optstore/listener.h>
#include <textutil/textutil.h>
#include <wire/bytes.h>

#include <curl/curl.h>
#include <strings.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <map>
#include <mutex>
#include <span>

namespace CM {

namespace {

constexpr uint16_t kMsgCrlDeleted = 195;
constexpr uint16_t kMsgCrlImported = 196;
constexpr uint16_t kMsgDownloaded = 156;
constexpr uint16_t kMsgDownloadFailed = 157;
constexpr char kEntry[] = "\\\n\t  ";
constexpr char kProtocols[] = "http,https,ldap,ldaps";
constexpr char kCrlAttribute[] = "certificateRevocationList";
// Each download holds a thread of the daemon's shared pool, where IKE_AUTH checks the peer's chain before its
// signature: beyond this many at once a check gets no data at once.
constexpr unsigned kMaxDownloadsInFlight = 2;
// Failed points remembered at most, so that certificates naming many points cannot grow the map.
constexpr size_t kMaxFailedPoints = 256;

using Clock = std::chrono::steady_clock;

struct Body {
  std::string* out;
  bool tooBig = false;
};

size_t appendBody(char* data, size_t size, size_t count, void* user) {
  auto* body = static_cast<Body*>(user);
  const size_t n = size * count;
  if (body->out->size() + n > kMaxCrlDownload) {
    body->tooBig = true;
    return 0;  // ends the transfer with a write error
  }
  body->out->append(data, n);
  return n;
}

// The first and last six bytes of longer data, all of shorter.
std::string hexDump(const std::string& data) {
  std::string out;
  if (data.size() >= 12) {
    hex_append_upper(data.data(), 6, out, 0);
    out += "...";
    hex_append_upper(data.data() + data.size() - 6, 6, out, 0);
  } else {
    hex_append_upper(data.data(), data.size(), out, 0);
  }
  return out;
}

// The length of the DER element at the start of data, or 0 when it does not parse.
size_t derLength(const std::string& data) {
  wire::Reader r(reinterpret_cast<const uint8_t*>(data.data()), data.size());
  uint8_t len = 0;
  if (!r.skip(1) || !r.u8(len)) return 0;
  size_t content = len;
  if (len & 0x80) {
    const size_t bytes = len & 0x7F;
    std::span<const uint8_t> octets;
    if (bytes == 0 || bytes > 4 || !r.bytes(bytes, octets)) return 0;
    content = 0;
    for (uint8_t o : octets) content = content << 8 | o;
  }
  return content <= r.remaining() ? r.offset() + content : 0;
}

struct CrlCache {
  std::mutex lock;
  std::map<std::string, X509Crl*> entries;
  uint32_t lastMode = 0;
};

CrlCache& cache() {
  static CrlCache c;
  return c;
}

// Process-wide like the cache: the points whose download failed lately, each with when that stops counting (a
// point that failed costs its next check no wait), and the downloads under way. The lock is never held during one.
struct DownloadLimits {
  std::mutex lock;
  std::map<std::string, Clock::time_point> failedUntil;
  unsigned inFlight = 0;
};

DownloadLimits& limits() {
  static DownloadLimits l;
  return l;
}

bool recentlyFailed(const std::string& url) {
  DownloadLimits& l = limits();
  std::lock_guard<std::mutex> g(l.lock);
  auto it = l.failedUntil.find(url);
  if (it == l.failedUntil.end()) return false;
  if (Clock::now() < it->second) return true;
  l.failedUntil.erase(it);
  return false;
}

void rememberFailure(const std::string& url, Clock::duration window) {
  DownloadLimits& l = limits();
  std::lock_guard<std::mutex> g(l.lock);
  const Clock::time_point now = Clock::now();
  if (l.failedUntil.size() >= kMaxFailedPoints && l.failedUntil.count(url) == 0) {
    std::erase_if(l.failedUntil, [now](const auto& e) { return e.second <= now; });
    if (l.failedUntil.size() >= kMaxFailedPoints)
      l.failedUntil.erase(std::min_element(l.failedUntil.begin(), l.failedUntil.end(),
                                           [](const auto& a, const auto& b) { return a.second < b.second; }));
  }
  l.failedUntil[url] = now + window;
}

// A place among the downloads in flight, given back when it goes.
class DownloadSlot {
public:
  DownloadSlot() {
    DownloadLimits& l = limits();
    std::lock_guard<std::mutex> g(l.lock);
    held_ = l.inFlight < kMaxDownloadsInFlight;
    if (held_) ++l.inFlight;
  }
  ~DownloadSlot() {
    if (!held_) return;
    DownloadLimits& l = limits();
    std::lock_guard<std::mutex> g(l.lock);
    --l.inFlight;
  }
  DownloadSlot(const DownloadSlot&) = delete;
  DownloadSlot& operator=(const DownloadSlot&) = delete;
  bool held() const { return held_; }

private:
  bool held_ = false;
};

// 0 ms is no limit, as for curl.
bool downloadCrlMs(const char* url, std::string& out, std::string& contentType, long timeoutMs) {
  CurlGlobalInit();
  const bool ldap = strncasecmp(url, "ldap", 4) == 0 && (url[4] == ':' || ((url[4] | 0x20) == 's' && url[5] == ':'));
  CURL* curl = curl_easy_init();
  if (curl == nullptr) return false;
  char errors[CURL_ERROR_SIZE] = "";
  std::string raw;
  Body body{ldap ? &raw : &out};
  curl_easy_setopt(curl, CURLOPT_URL, url);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errors);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, appendBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, timeoutMs);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, timeoutMs);
  // The points come from peers' certificates: no local files, no other protocols, also after a redirect.
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, kProtocols);
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, kProtocols);
  curl_easy_setopt(curl, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(kMaxCrlDownload));
  const CURLcode rc = curl_easy_perform(curl);
  char* type = nullptr;
  if (curl_easy_getinfo(curl, CURLINFO_CONTENT_TYPE, &type) == CURLE_OK && type != nullptr) {
    contentType = type;
  }
  curl_easy_cleanup(curl);
  if (rc != CURLE_OK || body.tooBig) return false;
  if (ldap) {
    std::string value;
    if (ExtractLdapCrl(raw, value)) out += value;
  }
  return true;
}

// One point of a check within what is left of its time. False at once, as a failed download, for a point that
// failed lately, when the time is up or when enough downloads are under way. A failure, and a point the time ran out
// before, is remembered for the timeout's length: otherwise the next check would wait for the next point of the same
// unreachable host, and the one after that for the first again.
bool fetchPoint(const std::string& url, std::string& data, std::string& type, Clock::time_point deadline,
                uint32_t timeoutSeconds) {
  if (recentlyFailed(url)) return false;
  const auto window = std::chrono::seconds(timeoutSeconds);
  long leftMs = 0;
  if (timeoutSeconds != 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) {
      rememberFailure(url, window);
      return false;
    }
    leftMs = static_cast<long>(left);
  }
  DownloadSlot slot;
  if (!slot.held()) return false;
  if (downloadCrlMs(url.c_str(), data, type, leftMs) && !data.empty()) return true;
  rememberFailure(url, window);
  return false;
}

}  // namespace

bool ExtractLdapCrl(const std::string& text, std::string& out) {
  const size_t nameLen = sizeof kCrlAttribute - 1;
  size_t pos = 0;
  while (pos < text.size()) {
    const size_t line = text.find('\t', pos);
    if (line == std::string::npos) return false;
    size_t p = line + 1;
    pos = p;
    if (text.size() - p < nameLen || strncasecmp(text.data() + p, kCrlAttribute, nameLen) != 0) continue;
    p += nameLen;
    if (text.size() - p >= 7 && strncasecmp(text.data() + p, ";binary", 7) == 0) p += 7;
    if (text.compare(p, 3, ":: ") == 0) {
      p += 3;
      size_t end = text.find('\n', p);
      if (end == std::string::npos) end = text.size();
      out.clear();
      return CertEngine_DecodeBase64(text.data() + p, end - p, out) && !out.empty();
    }
    if (text.compare(p, 2, ": ") == 0) {
      p += 2;
      std::string rest = text.substr(p);
      // A raw value may hold line feeds: a DER value ends where its outer length says.
      size_t len = derLength(rest);
      if (len == 0) {
        len = rest.find('\n');
        if (len == std::string::npos) len = rest.size();
      }
      out = rest.substr(0, len);
      return !out.empty();
    }
  }
  return false;
}

bool DownloadCrl(const char* url, std::string& out, std::string& contentType, uint32_t timeoutSeconds) {
  return downloadCrlMs(url, out, contentType, static_cast<long>(timeoutSeconds) * 1000);
}

std::string CompleteCdpUrl(const std::string& cdp, const std::string& server, bool* completed) {
  if (completed) *completed = false;
  if (server.size() < 3) return cdp;
  size_t p = server.find("://");
  if (p == std::string::npos) return cdp;
  // The point needs an empty host: the prefix, then "/" at p + 3.
  if (cdp.size() < p + 4 || cdp[p + 3] != '/' || strncasecmp(cdp.data(), server.data(), p + 3) != 0) return cdp;
  if (completed) *completed = true;
  return server + cdp.substr(p + 3);
}

X509Crl* FetchCrlFromCdps(const X509Cert& cert, const X509Cert& issuer, const std::string& server, X509Crl* kept,
                          uint32_t timeoutSeconds, const TLogIdent& ident, const CertMessageHook& hook) {
  std::string report;
  unsigned n = 0;
  // One time limit for all the points: a peer's certificate naming many unreachable ones holds a thread no longer.
  const Clock::time_point deadline = Clock::now() + std::chrono::seconds(timeoutSeconds);
  for (const std::string& cdp : cert.extensions.crlUrls) {
    bool completed = false;
    const std::string url = CompleteCdpUrl(cdp, server, &completed);
    // The point comes from the certificate and the content type from its server: shown escaped, neither can
    // continue a record of the log nor start one.
    const std::string urlPart = " - " + elog::caller_text(url) + (completed ? "(modified)" : "");
    report += kEntry + std::to_string(++n) + ": ";
    std::string data, type;
    if (!fetchPoint(url, data, type, deadline, timeoutSeconds)) {
      report += "no data" + urlPart;
      continue;
    }
    const std::string dataPart = ", data[" + std::to_string(data.size()) + "]: " + hexDump(data);
    const std::string typePart = type.empty() ? std::string() : ", " + elog::caller_text(type);
    X509Crl* result = nullptr;
    if (kept != nullptr && (data == kept->der || data == kept->rawData)) {
      time_text_t loaded;
      report +=
          std::string("CRL not changed, first downloaded at: ") + time_format_local(kept->loadedAt, loaded) + urlPart;
      result = kept;
    } else {
      X509_CRL* parsed =
          data.size() <= UINT32_MAX ? CertEngine_CrlFromDer(data.data(), uint32_t(data.size())) : nullptr;
      if (parsed == nullptr) parsed = CertEngine_ParseCrl(data);
      if (parsed == nullptr) {
        report += "data malformed, X509 ASN.1 expected" + urlPart + dataPart + typePart;
        continue;
      }
      auto* crl = new X509Crl(parsed, true);
      const TokenVerifyResult verified = VerifyCrlSignature(*crl, issuer);
      if (verified != VerifyOk) {
        report += TokenVerifyResultText(verified) + urlPart + dataPart + typePart;
        X509Crl::Release(crl);
        continue;
      }
      // One key may serve two CA names (a CA renamed with its key): a CRL answers for its issuer's name only, as a
      // stored or cached one does.
      const std::string why = crl->info.issuer != cert.info.issuer ? "issuer mismatch" : CrlUnusableFor(*crl, cert);
      if (!why.empty()) {
        report += "CRL not usable: " + why + urlPart + dataPart + typePart;
        X509Crl::Release(crl);
        continue;
      }
      crl->source = url;
      crl->token.label = url;
      crl->loadedAt = static_cast<int64_t>(std::time(nullptr));
      crl->rawData = data;
      report += "ok" + urlPart + dataPart;
      result = crl;
    }
    TLogMessage m(kMsgDownloaded);
    ApplyLogIdent(m, ident);
    m.text(result->info.issuer).text(result->info.crlNumber).text(LocalTimeText(result->info.nextUpdate));
    CertTexts(m, cert);
    m.text(report);
    if (hook) hook(m);
    return result;
  }
  TLogMessage m(kMsgDownloadFailed);
  ApplyLogIdent(m, ident);
  CertTexts(m, cert);
  m.text(report);
  CertTexts(m, issuer);
  if (hook) hook(m);
  return nullptr;
}

X509Crl* CacheFind(const X509Cert& cert, const std::string& server) {
  CrlCache& c = cache();
  for (const std::string& cdp : cert.extensions.crlUrls) {
    const std::string url = CompleteCdpUrl(cdp, server, nullptr);
    std::lock_guard<std::mutex> g(c.lock);
    auto it = c.entries.find(url);
    if (it != c.entries.end()) {
      it->second->AddRef();
      return it->second;
    }
  }
  return nullptr;
}

void CachePut(X509Crl* replaced, X509Crl* fresh) {
  CrlCache& c = cache();
  std::lock_guard<std::mutex> g(c.lock);
  auto it = c.entries.find(fresh->source);
  if (it != c.entries.end() && it->second == fresh) {
    return;
  }
  fresh->AddRef();
  if (it != c.entries.end()) {
    X509Crl::Release(it->second);
    it->second = fresh;
  } else {
    c.entries.emplace(fresh->source, fresh);
  }
  if (replaced != nullptr && replaced->source != fresh->source) {
    auto old = c.entries.find(replaced->source);
    if (old != c.entries.end() && old->second == replaced) {
      X509Crl::Release(old->second);
      c.entries.erase(old);
    }
  }
}

namespace {

bool sameCrl(const X509Crl& crl, const PKCS11::TokenInfo& token, const CRLInfo& info) {
  return crl.token.id == token.id && crl.info.thisUpdate == info.thisUpdate && crl.info.nextUpdate == info.nextUpdate &&
         crl.info.signAlg == info.signAlg && crl.info.crlNumber == info.crlNumber && crl.info.issuer == info.issuer;
}

}  // namespace

bool CacheContains(const PKCS11::TokenInfo& token, const CRLInfo& info) {
  CrlCache& c = cache();
  std::lock_guard<std::mutex> g(c.lock);
  for (const auto& [url, crl] : c.entries) {
    if (sameCrl(*crl, token, info)) return true;
  }
  return false;
}

std::vector<X509Crl*> CacheCopy() {
  CrlCache& c = cache();
  std::lock_guard<std::mutex> g(c.lock);
  std::vector<X509Crl*> out;
  for (const auto& [url, crl] : c.entries) {
    crl->AddRef();
    out.push_back(crl);
  }
  return out;
}

bool CacheRemove(const PKCS11::TokenInfo& token, const CRLInfo& info) {
  CrlCache& c = cache();
  std::lock_guard<std::mutex> g(c.lock);
  for (auto it = c.entries.begin(); it != c.entries.end(); ++it) {
    const X509Crl& crl = *it->second;
    if (sameCrl(crl, token, info)) {
      X509Crl::Release(it->second);
      c.entries.erase(it);
      return true;
    }
  }
  return false;
}

void CacheClear() {
  CrlCache& c = cache();
  std::lock_guard<std::mutex> g(c.lock);
  for (auto& [url, crl] : c.entries) X509Crl::Release(crl);
  c.entries.clear();
  DownloadLimits& l = limits();
  std::lock_guard<std::mutex> h(l.lock);
  l.failedUntil.clear();
}

size_t CacheSize() {
  CrlCache& c = cache();
  std::lock_guard<std::mutex> g(c.lock);
  return c.entries.size();
}

void OnIkeSettingsChanged(bool before) {
  if (before) return;
  const uint32_t mode = ZOZIDUV::server.IKE.CRL_PROCESSING.get();
  if (mode == CRL_DISABLE) {
    CacheClear();
  } else {
    CrlCache& c = cache();
    std::lock_guard<std::mutex> g(c.lock);
    if (mode != c.lastMode) {
      for (auto& [url, crl] : c.entries) crl->refresh = true;
    }
  }
  std::lock_guard<std::mutex> g(cache().lock);
  cache().lastMode = mode;
}

uint32_t StoreCrlOnToken(CertDatabase& db, const PKCS11::TokenInfo& token, const X509Crl& crl) {
  bool present = false;
  std::vector<CRLInfo> stale;
  {
    CertDatabase::ReadLock hold(db);
    for (const X509Crl* held : db.Crls()) {
      if (held->token.label != token.label ||
          (held->info.signAlg & ~0x00FF0000u) != (crl.info.signAlg & ~0x00FF0000u) ||
          held->info.issuer != crl.info.issuer) {
        continue;
      }
      if (!present && held->der == crl.der) {
        present = true;
      } else if (held->info.nextUpdate <= crl.info.nextUpdate) {
        stale.push_back(held->info);
      }
    }
  }
  if (present && stale.empty()) return 2;
  uint32_t result;
  bool loginFailed = false;
  TokenObjectSource* source = db.Source();
  std::unique_ptr<TokenCommandSession> session =
      source != nullptr ? source->OpenForCommand(token, stale.empty() ? 0 : 2, nullptr, loginFailed) : nullptr;
  if (!session) {
    result = loginFailed ? 3 : 2;
  } else {
    std::string tokenText;
    DescribeToken(token, tokenText);
    for (const CRLInfo& info : stale) {
      session->DeleteCRLObject(info.label);
      std::string description;
      TLogMessage m(kMsgCrlDeleted);
      m.text(DescribeCrlInfo(info, description)).text(tokenText);
      db.PassMessage(m);
    }
    if (present) {
      result = 1;
    } else if (session->CreateCRLObject(NewObjectId(), crl.der)) {
      std::string description;
      TLogMessage m(kMsgCrlImported);
      m.text(DescribeCrlObject(crl, description)).text(tokenText);
      db.PassMessage(m);
      result = 0;
    } else {
      result = 2;
    }
  }
  session.reset();
  db.ScheduleCrlReload(&token);
  return result;
}

void InstallCrlDownloads(CertDatabase& db) {
  CrlSources& s = CrlSourcesInstance();
  s.cacheFind = CacheFind;
  s.cachePut = CachePut;
  s.fetch = [&db](const X509Cert& cert, const X509Cert& issuer, const std::string& server, X509Crl* kept,
                  uint32_t timeoutSeconds, const TLogIdent& ident) {
    return FetchCrlFromCdps(cert, issuer, server, kept, timeoutSeconds, ident,
                            [&db](TLogMessage& m) { db.PassMessage(m); });
  };
  s.storeOnToken = [&db](const PKCS11::TokenInfo& token, const X509Crl& crl) { StoreCrlOnToken(db, token, crl); };
}

}  // namespace CM
