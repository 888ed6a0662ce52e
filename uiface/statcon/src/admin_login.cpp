// The administrator login on the console, and the bridge failures that end the process.
#include "statcon.h"

#include <monitor/mon_lang.h>

#include <bridge/command_stream.h>
#include <bridge/ids.h>
#include <uilogic/console.h>

#include <openssl/crypto.h>

#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace {

enum LoginStatus : uint32_t { kLoggedIn = 1, kPasswordExpired = 2, kBlocked = 3 };

// How long a prompt waits for its line.
constexpr std::chrono::minutes kLineWait{5};

// A line of standard input without its line feed, kept in memory that is wiped whenever it is dropped.
class SecretLine {
public:
  SecretLine() = default;
  SecretLine(const SecretLine&) = delete;
  SecretLine& operator=(const SecretLine&) = delete;
  ~SecretLine() { wipe(); }

  // False when input ended, failed or stayed silent for kLineWait before a line feed. Read byte by byte from
  // the descriptor, so that no copy of the line stays behind in a stream buffer.
  bool read() {
    wipe();
    const auto deadline = std::chrono::steady_clock::now() + kLineWait;
    for (;;) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
      if (left <= 0) return false;
      pollfd p{STDIN_FILENO, POLLIN, 0};
      const int ready = ::poll(&p, 1, static_cast<int>(left));
      if (ready < 0 && errno == EINTR) continue;
      if (ready <= 0) return false;
      char c = 0;
      const ssize_t n = ::read(STDIN_FILENO, &c, 1);
      if (n < 0 && errno == EINTR) continue;
      if (n != 1) return false;
      if (c == '\n') return true;
      append(c);
    }
  }
  const char* data() const { return size_ ? buffer_.get() : ""; }
  uint32_t size() const { return static_cast<uint32_t>(size_); }

private:
  void append(char c) {
    if (size_ == capacity_) {
      const size_t bigger = capacity_ ? capacity_ * 2 : 64;
      std::unique_ptr<char[]> grown(new char[bigger]);
      if (size_) std::memcpy(grown.get(), buffer_.get(), size_);
      if (buffer_) OPENSSL_cleanse(buffer_.get(), capacity_);
      buffer_ = std::move(grown);
      capacity_ = bigger;
    }
    buffer_[size_++] = c;
  }
  void wipe() {
    if (buffer_) OPENSSL_cleanse(buffer_.get(), capacity_);
    size_ = 0;
  }

  std::unique_ptr<char[]> buffer_;
  size_t capacity_ = 0;
  size_t size_ = 0;
};

// The login request: login and password, each a u32 length and its bytes. Wiped when dropped.
class LoginRequest {
public:
  LoginRequest(const SecretLine& login, const SecretLine& password)
      : size_(8 + static_cast<size_t>(login.size()) + password.size()), bytes_(new char[size_]) {
    char* at = bytes_.get();
    at = put(at, login);
    put(at, password);
  }
  ~LoginRequest() { OPENSSL_cleanse(bytes_.get(), size_); }
  const char* data() const { return bytes_.get(); }
  uint32_t size() const { return static_cast<uint32_t>(size_); }

private:
  static char* put(char* at, const SecretLine& text) {
    const uint32_t n = text.size();
    for (int i = 0; i < 4; ++i) *at++ = static_cast<char>((n >> (8 * i)) & 0xFF);
    if (n) std::memcpy(at, text.data(), n);
    return at + n;
  }

  size_t size_;
  std::unique_ptr<char[]> bytes_;
};

std::atomic<bool> g_ending{false};

void endProcess(const char* text, int status) {
  // A failure met while the process is already ending (closing its sessions) changes nothing.
  if (g_ending.exchange(true)) return;
  cli_printf("%s", text);
  std::fflush(stdout);
  std::exit(status);
}

}  // namespace

bool CLI_AdminAuthHandler::handleAccessDenied(BridgeSession* session, ModuleIdType, uint32_t, const void*, uint32_t) {
  if (session == nullptr) return false;
  cli_printf("\n%s: ", mon_lang_str("login", "логин"));
  std::fflush(stdout);
  SecretLine login;
  if (!login.read()) return false;

  cli_printf("%s: ", mon_lang_str("password", "пароль"));
  std::fflush(stdout);
  SecretLine password;
  SetStdinEcho(false);
  const bool typed = password.read();
  SetStdinEcho(true);
  if (!typed) return false;

  const char* message = nullptr;
  {
    const LoginRequest request(login, password);
    std::string reply;
    if (!session->__SendCommand(MODULE_ADMIN_AUTH, 2, request.data(), request.size(), &reply)) {
      message = mon_lang_str("Login failed: can't send command to tunneld",
                             "Ошибка входа: не удалось послать команду к tunneld");
    } else {
      uint32_t status = 0;
      try {
        CommandStreamIn in(reply);
        status = in.readU32();
      } catch (const char*) {
        statcon_malformed_reply();
        return false;
      }
      switch (status) {
        case kLoggedIn:
          return true;
        case kBlocked:
          message = mon_lang_str("Admin login blocked", "Доступ заблокирован");
          break;
        case kPasswordExpired:
          message = mon_lang_str("Login expired", "Время действия пароля истекло");
          break;
        default:
          message = mon_lang_str("Admin login failed", "Сбой входа администратора");
          break;
      }
    }
  }
  cli_printf("%s\n", message);
  return false;
}

void statcon_bridge_error() {
  endProcess(
      mon_lang_str("tunneld command bridge read/write error\n", "ошибка чтения/записи при обращении к tunneld\n"),
      kStatconBridgeError);
}

void statcon_bridge_timeout() {
  endProcess(mon_lang_str("tunneld command bridge read/write timeout\n", "тайм-аут при обращении к tunneld\n"),
             kStatconBridgeTimeout);
}

void statcon_malformed_reply() { cli_printf("%s\n", "malformed reply from tunneld"); }
