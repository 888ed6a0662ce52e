#include <pkistore/cert_monitor.h>

#include <pkistore/cert_database.h>
#include <pkistore/expiry_mail.h>

#include <logsink/message.h>
#include <notifyhub/notifyhub.h>
#include <optstore/groups.h>
#include <optstore/listener.h>
#include <textutil/textutil.h>

#include <cstdint>
#include <mutex>

namespace CM {

namespace {

constexpr uint16_t kMsgWillExpire = 200;
constexpr uint16_t kMsgExpired = 201;
constexpr uint16_t kMsgKeyWillExpire = 202;
constexpr uint16_t kMsgKeyExpired = 203;
constexpr uint16_t kMsgMailFailed = 205;
constexpr std::time_t kDay = 86400;

struct MonitorHooks {
  std::mutex lock;
  ExpiryMailSender sender;
  CertMessageHook messageHook;
};

MonitorHooks& hooks() {
  static MonitorHooks h;
  return h;
}

void pass(TLogMessage& m) {
  CertMessageHook hook;
  {
    std::lock_guard<std::mutex> g(hooks().lock);
    hook = hooks().messageHook;
  }
  if (hook) hook(m);
}

// Days since 1970-01-01 of a civil date.
int64_t daysFromCivil(int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

int64_t localDayNumber(std::time_t t) {
  std::tm tm{};
  localtime_r(&t, &tm);
  return daysFromCivil(tm.tm_year + 1900, unsigned(tm.tm_mon + 1), unsigned(tm.tm_mday));
}

std::string validityText(PackedTime t) {
  std::tm tm{};
  tm.tm_year = int(t >> 40) - 1900;
  tm.tm_mon = int((t >> 32) & 0xFF);
  tm.tm_mday = int((t >> 24) & 0xFF);
  tm.tm_hour = int((t >> 16) & 0xFF);
  tm.tm_min = int((t >> 8) & 0xFF);
  tm.tm_sec = int(t & 0xFF);
  char buf[128] = "";
  std::strftime(buf, sizeof buf, "%H:%M:%S %d.%m.%Y", &tm);
  return buf;
}

void replaceAll(std::string& text, const std::string& key, const std::string& value) {
  for (size_t at = text.find(key); at != std::string::npos; at = text.find(key, at + value.size())) {
    text.replace(at, key.size(), value);
  }
}

void armTimer(uint64_t seconds);

void onExpiryTimer(em_call_t* call) {
  if (call->stop != 0) return;
  std::vector<X509Cert*> personal = CertDatabase::instance().CopyStore(CertStore::Personal);
  CertExpiryScan(personal);
  for (X509Cert* cert : personal) X509Cert::Release(cert);
  if (ZOZIDUV::server.CERTMON.ENABLE.get()) armTimer(kDay);
}

void armTimer(uint64_t seconds) { EM_SetTimer(EM_TIMER_ONCE, seconds, onExpiryTimer, 0); }

// The position of our hook in the CERTMON group's change callbacks, so that stop removes only ours.
size_t g_certmonHook = SIZE_MAX;

}  // namespace

void SetExpiryMailSender(ExpiryMailSender sender) {
  std::lock_guard<std::mutex> g(hooks().lock);
  hooks().sender = std::move(sender);
}

void SetExpiryMessageHook(CertMessageHook hook) {
  std::lock_guard<std::mutex> g(hooks().lock);
  hooks().messageHook = std::move(hook);
}

uint64_t SecondsToCheckingTime(std::time_t now) {
  std::tm tm{};
  localtime_r(&now, &tm);
  const int64_t current = (int64_t(tm.tm_hour) * 60 + tm.tm_min) * 60 + tm.tm_sec;
  // Read through its base: the time-of-day class is not exported.
  const ZOZIDUV::Server::SimpleParam<uint64_t, 9>& checkingTime = ZOZIDUV::server.CERTMON.CHECKING_TIME;
  const int64_t t = int64_t(checkingTime.get() % kDay);
  return static_cast<uint64_t>(t > current ? t - current : t - current + kDay);
}

std::string FillMailTemplate(const std::string& text, const std::string& subject, const std::string& serial,
                             const std::string& validity, uint32_t days) {
  std::string out = text;
  replaceAll(out, "{DN}", subject);
  replaceAll(out, "{SERIAL}", serial);
  replaceAll(out, "{VALID}", validity);
  replaceAll(out, "{DAYS}", std::to_string(days));
  return out;
}

void CertExpiryScan(const std::vector<X509Cert*>& certs) { CertExpiryScan(certs, std::time(nullptr)); }

void CertExpiryScan(const std::vector<X509Cert*>& certs, std::time_t now) {
  std::tm tm{};
  localtime_r(&now, &tm);
  tm.tm_hour = 23;
  tm.tm_min = 59;
  tm.tm_sec = 59;
  const std::time_t endOfToday = std::mktime(&tm);
  const int64_t today = localDayNumber(now);
  const ZOZIDUV::Server::CERTMON_t& settings = ZOZIDUV::server.CERTMON;
  const std::time_t threshold = endOfToday + std::time_t(settings.DAYS_TO_EXPIRE.get()) * kDay;
  for (const X509Cert* cert : certs) {
    if (!settings.ENABLE.get()) return;
    const PackedTime certEndPacked = cert->info.notAfter;
    const PackedTime keyEndPacked = EffectivePrivKeyExpireTime(*cert);
    const bool certKnown = packed_time_valid(certEndPacked);
    const bool keyKnown = packed_time_valid(keyEndPacked);
    const std::time_t certEnd = packed_time_to_time_t(certEndPacked);
    const std::time_t keyEnd = packed_time_to_time_t(keyEndPacked);
    if ((!certKnown || certEnd > threshold) && (!keyKnown || keyEnd > threshold)) continue;
    const bool certFirst = certKnown && (!keyKnown || certEnd < keyEnd);
    const std::time_t earlier = certFirst ? certEnd : keyEnd;
    const std::string validity = validityText(certFirst ? certEndPacked : keyEndPacked);
    // Whole days after the end of today, counted between local midnights.
    const uint32_t days = earlier <= endOfToday ? 0 : uint32_t(localDayNumber(earlier + 1) - today - 1);
    {
      const uint16_t id =
          certFirst ? (days > 0 ? kMsgWillExpire : kMsgExpired) : (days > 0 ? kMsgKeyWillExpire : kMsgKeyExpired);
      TLogMessage m(id);
      m.text(cert->info.subject).text(cert->info.serial).text(validity);
      if (days > 0) m.u32(days);
      pass(m);
    }
    if (settings.SEND_EMAIL.get()) {
      const std::string tmpl =
          days > 0 ? settings.EMAIL_TEMPLATE_WILL_EXPIRE.get() : settings.EMAIL_TEMPLATE_EXPIRED.get();
      const std::string body = FillMailTemplate(tmpl, cert->info.subject, cert->info.serial, validity, days);
      ExpiryMailSender sender;
      {
        std::lock_guard<std::mutex> g(hooks().lock);
        sender = hooks().sender;
      }
      bool sent;
      if (sender) {
        sent = sender(body);
      } else {
        ExpiryMail mail;
        BuildExpiryMail(mail, body);
        sent = SendExpiryMail(mail);
      }
      if (!sent) {
        TLogMessage m(kMsgMailFailed);
        m.text(cert->info.subject).text(cert->info.serial);
        pass(m);
      }
    }
  }
}

void CertMonitorInit() {
  std::vector<std::function<void(bool)>>& callbacks = ZOZIDUV::server.CERTMON.changeCallbacks;
  g_certmonHook = callbacks.size();
  callbacks.push_back(OnCertmonChanged);
  if (ZOZIDUV::server.CERTMON.ENABLE.get()) armTimer(SecondsToCheckingTime(std::time(nullptr)));
}

// Without the hook a later settings change would arm the timer of a stopped monitor again.
void CertMonitorFinit() {
  std::vector<std::function<void(bool)>>& callbacks = ZOZIDUV::server.CERTMON.changeCallbacks;
  if (g_certmonHook < callbacks.size()) {
    callbacks.erase(callbacks.begin() + static_cast<std::ptrdiff_t>(g_certmonHook));
  }
  g_certmonHook = SIZE_MAX;
  EM_DelTimer(onExpiryTimer);
}

void OnCertmonChanged(bool before) {
  if (before) return;
  EM_DelTimer(onExpiryTimer);
  if (ZOZIDUV::server.CERTMON.ENABLE.get()) armTimer(SecondsToCheckingTime(std::time(nullptr)));
}

}  // namespace CM
