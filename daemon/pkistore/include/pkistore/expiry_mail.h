// The notice mail of the expiry monitor: a record filled from the CERTMON settings, composed as a MIME message and
// sent to one SMTP server through libcurl.
#pragma once

#include <pkistore/export.h>

#include <cstdint>
#include <string>
#include <vector>

namespace CM {

struct ExpiryMail {
  uint16_t port = 465;
  bool secure = true;
  std::string server;
  std::string user;
  std::string password;
  std::string sender;
  std::vector<std::string> to;
  std::vector<std::string> bcc;
  std::string subject;
  std::string body;
  // The CA file the server's certificate must chain to; empty: the system's store.
  std::string caFile;

  ~ExpiryMail();
};

// Split at ";", blanks and tabs trimmed, empty pieces dropped, each as "<" piece ">".
PKISTORE_API void ParseAddressList(const std::string& text, std::vector<std::string>& out);
PKISTORE_API void BuildExpiryMail(ExpiryMail& mail, const std::string& body);
PKISTORE_API std::string ComposeMessage(const ExpiryMail& mail);
// False without a message when sender, recipients or server are missing; false after message 204 when the
// exchange fails.
PKISTORE_API bool SendExpiryMail(const ExpiryMail& mail);

}  // namespace CM
