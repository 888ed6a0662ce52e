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

// Certificate times are compared as the calendar fields they carry, read as local time, so the due test and the
// day count agree with the validity text, which prints those fields unconverted.
PackedTime packFields(const std::tm& tm) {
  return PackedTime(tm.tm_year + 1900) << 40 | PackedTime(tm.tm_mon) << 32 | PackedTime(tm.tm_mday) << 24 |
         PackedTime(tm.tm_hour) << 16 | PackedTime(tm.tm_min) << 8 | PackedTime(tm.tm_sec);
}

PackedTime packLocal(std::time_t t) {
  std::tm tm{};
  localtime_r(&t, &tm);
  return packFields(tm);
}

std::tm unpackFields(PackedTime t) {
  std::tm tm{};
  tm.tm_year = int(t >> 40) - 1900;
  tm.tm_mon = int((t >> 32) & 0xFF);
  tm.tm_mday = int((t >> 24) & 0xFF);
  tm.tm_hour = int((t >> 16) & 0xFF);
  tm.tm_min = int((t >> 8) & 0xFF);
  tm.tm_sec = int(t & 0xFF);
  return tm;
}

std::string validityText(PackedTime t) {
  const std::tm tm = unpackFields(t);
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
  const ZOZIDUV::Server::CERTMON_t& settings = ZOZIDUV::server.CERTMON;
  const PackedTime endOfTodayPacked = packLocal(endOfToday);
  const PackedTime threshold = packLocal(endOfToday + std::time_t(settings.DAYS_TO_EXPIRE.get()) * kDay);
  for (const X509Cert* cert : certs) {
    if (!settings.ENABLE.get()) return;
    // An unreadable time is treated as absent, which packs above every threshold, so it is never due.
    const PackedTime certEnd = packed_time_valid(cert->info.notAfter) ? cert->info.notAfter : kPackedTimeAbsent;
    const PackedTime keyEndRaw = EffectivePrivKeyExpireTime(*cert);
    const PackedTime keyEnd = packed_time_valid(keyEndRaw) ? keyEndRaw : kPackedTimeAbsent;
    if (certEnd > threshold && keyEnd > threshold) continue;
    const bool certFirst = certEnd < keyEnd;
    const PackedTime earlier = certFirst ? certEnd : keyEnd;
    const std::string validity = validityText(earlier);
    uint32_t days = 0;
    if (earlier > endOfTodayPacked) {
      std::tm end = unpackFields(earlier);
      end.tm_isdst = -1;
      const std::time_t left = std::mktime(&end) - endOfToday;
      // Truncated: an end less than a whole day after tonight counts as expired.
      if (left > 0) days = uint32_t(left / kDay);
    }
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
