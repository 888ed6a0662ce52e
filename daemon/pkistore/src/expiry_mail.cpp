/*
 * Fills an expiry notice from the CERTMON settings, renders it as a MIME message and sends it to
 * an SMTP server through libcurl. BuildExpiryMail gathers the data; SendExpiryMail then calls
 * ComposeMessage and lets curl pull the finished text through readMessageChunk. Both address lists
 * become envelope recipients, but only the To list is written into the headers. A transfer that
 * fails is logged and reported as false.
 */
#include <pkistore/expiry_mail.h>

#include "pki_shared.h"

#include <dirmap/dirmap.h>
#include <logsink/message.h>
#include <optstore/groups.h>
#include <optstore/listener.h>

#include <curl/curl.h>
#include <openssl/crypto.h>
#include <sys/random.h>

#include <cstring>
#include <ctime>

namespace CM {

namespace {

constexpr uint16_t kMsgMailFailed = 204;
constexpr long kExchangeSeconds = 60;

// 14 hyphens and 24 random decimal digits.
std::string boundary() {
  unsigned char random[24] = {};
  if (getrandom(random, sizeof random, 0) != static_cast<ssize_t>(sizeof random)) {
    for (unsigned char& c : random) c = static_cast<unsigned char>(std::rand());
  }
  std::string out(14, '-');
  // The remainder turns each byte into one digit, so 255 gives '5'. With the hyphens the boundary
  // is 38 characters long.
  for (unsigned char c : random) out += char('0' + c % 10);
  return out;
}

std::string dateLine() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char buf[128];
  const size_t n = std::strftime(buf, sizeof buf, "Date: %a, %d %b %Y %H:%M:%S %z\r\n", &tm);
  return std::string(buf, n);
}

// The message and how much of it curl has taken. offset never passes data.size(), which keeps the
// subtraction in readMessageChunk from wrapping.
struct Upload {
  size_t offset = 0;
  std::string data;
};

size_t readMessageChunk(char* dest, size_t size, size_t count, void* user) {
  auto* up = static_cast<Upload*>(user);
  const size_t n = size * count;
  if (size == 0 || count == 0 || n == 0) return 0;
  // A message of 10000 bytes read through a 4096-byte buffer goes out as 4096, 4096 and 1808
  // bytes; the next call returns 0, which curl takes as the end of the upload.
  const size_t len = std::min(n, up->data.size() - up->offset);
  std::memcpy(dest, up->data.data() + up->offset, len);
  up->offset += len;
  return len;
}

}  // namespace

// Wipes the characters before the string gives its memory back, which a plain destructor would not
// do.
ExpiryMail::~ExpiryMail() { OPENSSL_cleanse(password.data(), password.size()); }

// Splits at semicolons and puts each trimmed piece in angle brackets: "ann; ;bob;" gives <ann> and
// <bob>. Blank pieces are dropped, so a text without names leaves the list empty, and
// SendExpiryMail refuses an empty To list.
void ParseAddressList(const std::string& text, std::vector<std::string>& out) {
  out.clear();
  size_t start = 0;
  for (;;) {
    const size_t end = text.find(';', start);
    const std::string piece =
        TrimBlanks(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (!piece.empty()) out.push_back("<" + piece + ">");
    if (end == std::string::npos) break;
    start = end + 1;
  }
}

void BuildExpiryMail(ExpiryMail& mail, const std::string& body) {
  const ZOZIDUV::Server::CERTMON_t& s = ZOZIDUV::server.CERTMON;
  mail.server = s.SMTP_SERVER_ADDR.get();
  mail.port = s.SMTP_SERVER_PORT.get();
  mail.secure = s.SMTP_SSL.get();
  mail.user = s.SMTP_USER.get();
  mail.password = s.SMTP_PASSWORD.get();
  mail.sender = "<" + s.EMAIL_FROM.get() + ">";
  ParseAddressList(s.EMAIL_TO.get(), mail.to);
  ParseAddressList(s.EMAIL_BCC.get(), mail.bcc);
  mail.subject = s.EMAIL_SUBJECT.get();
  mail.body = body;
}

std::string ComposeMessage(const ExpiryMail& mail) {
  std::string m = "From: " + mail.sender + "\r\n";
  if (!mail.to.empty()) {
    m += "To: " + mail.to[0];
    // The first address is the To line and the others share one Cc line: three addresses give "To:
    // a", then "Cc: b, c". The line end is added after the loop because the last address leaves
    // its line open.
    for (size_t i = 1; i < mail.to.size(); ++i) m += (i == 1 ? "\r\nCc: " : ", ") + mail.to[i];
  }
  m += "\r\n";
  m += "Subject: " + mail.subject + "\r\n";
  m += dateLine();
  m += "MIME-Version: 1.0\r\n";
  if (!mail.body.empty()) {
    const std::string a = boundary();
    m += "Content-Type: multipart/alternative;\r\n\tboundary=\"" + a + "\"\r\n\r\n";
    m += "This is a multipart message in MIME format.\r\n";
    m += "--" + a + "\r\n";
    m += "Content-type: text/plain; charset=utf-8; format=flowed\r\n";
    m += "Content-transfer-encoding: 8bit\r\n\r\n";
    m += mail.body + "\r\n";
    m += "--" + a + "--\r\n\r\n";
  } else {
    m += "--" + boundary() + "\r\n";
    m += "Content-type: text/plain; charset=utf-8; format=flowed\r\n";
    m += "Content-transfer-encoding: 7bit\r\n\r\n\r\n\r\n";
  }
  return m;
}

bool SendExpiryMail(const ExpiryMail& mail) {
  if (mail.sender.empty() || mail.to.empty() || mail.server.empty()) return false;
  CurlGlobalInit();
  Upload upload;
  upload.data = ComposeMessage(mail);
  curl_slist* rcpt = nullptr;
  for (const std::string& a : mail.to) rcpt = curl_slist_append(rcpt, a.c_str());
  for (const std::string& a : mail.bcc) rcpt = curl_slist_append(rcpt, a.c_str());
  const std::string url =
      std::string(mail.secure ? "smtps://" : "smtp://") + mail.server + ":" + std::to_string(mail.port);
  const std::string agent = std::string(productName()) + "/" + productVersion() + "." + productBuild();
  char errors[CURL_ERROR_SIZE] = "";
  // Stays in place when curl_easy_init gives no handle, so that case takes the same logging path
  // as a failed transfer.
  CURLcode rc = CURLE_FAILED_INIT;
  if (CURL* curl = curl_easy_init()) {
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, 10L);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, kExchangeSeconds);
    curl_easy_setopt(curl, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(upload.data.size()));
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "smtp,smtps");
    if (!mail.user.empty()) {
      curl_easy_setopt(curl, CURLOPT_USERNAME, mail.user.c_str());
      curl_easy_setopt(curl, CURLOPT_PASSWORD, mail.password.c_str());
    }
    curl_easy_setopt(curl, CURLOPT_USERAGENT, agent.c_str());
    // Credentials only ever over TLS; without them, TLS when the server offers it.
    curl_easy_setopt(curl, CURLOPT_USE_SSL, mail.user.empty() ? long(CURLUSESSL_TRY) : long(CURLUSESSL_ALL));
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!mail.caFile.empty()) curl_easy_setopt(curl, CURLOPT_CAINFO, mail.caFile.c_str());
    curl_easy_setopt(curl, CURLOPT_SSL_SESSIONID_CACHE, 0L);
    // Keeps curl from using signals for its timeouts, which is unsuitable in a process with
    // several threads.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_MAIL_FROM, mail.sender.c_str());
    // curl keeps the pointer and does not copy the list, so it may be freed only after the
    // transfer, as is done below.
    curl_easy_setopt(curl, CURLOPT_MAIL_RCPT, rcpt);
    curl_easy_setopt(curl, CURLOPT_READFUNCTION, readMessageChunk);
    curl_easy_setopt(curl, CURLOPT_READDATA, &upload);
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errors);
    rc = curl_easy_perform(curl);
    curl_easy_cleanup(curl);
  }
  curl_slist_free_all(rcpt);
  if (rc == CURLE_OK) return true;
  std::string text = errors;
  if (!text.empty() && text.back() == '\n') text.pop_back();
  // curl does not fill the error buffer for every failure; the general text for the code stands in
  // then.
  if (text.empty()) text = curl_easy_strerror(rc);
  TLogMessage m(kMsgMailFailed);
  m.text(text);
  return false;
}

}  // namespace CM
