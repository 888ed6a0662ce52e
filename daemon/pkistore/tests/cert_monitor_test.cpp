// The expiry monitor at fixed instants (UTC as local time unless a case names its zone): the check time, the due
// certificates and their messages at the edges of the threshold, templates and the notice mails.
#include <pkistore/cert_monitor.h>

#include "pki_fixture.h"

#include <logsink/message.h>
#include <optstore/groups.h>
#include <optstore/listener.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

namespace {

using namespace CM;
using pki_test::PkiFiles;

PackedTime packed(unsigned year, unsigned month1, unsigned day, unsigned h, unsigned m, unsigned s) {
  return PackedTime(year) << 40 | PackedTime(month1 - 1) << 32 | PackedTime(day) << 24 | PackedTime(h) << 16 |
         PackedTime(m) << 8 | PackedTime(s);
}

std::time_t utc(int year, int month1, int day, int h, int m, int s) {
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month1 - 1;
  tm.tm_mday = day;
  tm.tm_hour = h;
  tm.tm_min = m;
  tm.tm_sec = s;
  return timegm(&tm);
}

std::time_t local(int year, int month1, int day, int h, int m, int s) {
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month1 - 1;
  tm.tm_mday = day;
  tm.tm_hour = h;
  tm.tm_min = m;
  tm.tm_sec = s;
  tm.tm_isdst = -1;
  return std::mktime(&tm);
}

void useZone(const char* zone) {
  setenv("TZ", zone, 1);
  tzset();
}

struct Seen {
  uint16_t id;
  std::vector<std::string> texts;
};

class CertMonitorTest : public PkiFiles {
protected:
  void SetUp() override {
    const char* zone = std::getenv("TZ");
    savedZone_ = zone ? std::optional<std::string>(zone) : std::nullopt;
    useZone("UTC");
    SetExpiryMessageHook([this](TLogMessage& m) {
      Seen s{m.id, {}};
      for (const auto* a : m.attrs) {
        if (a->type == elog::message_t::attr_t::TYPE_UINT32) {
          uint32_t v;
          std::memcpy(&v, a->bytes(), 4);
          s.texts.push_back(std::to_string(v));
        } else {
          s.texts.emplace_back(reinterpret_cast<const char*>(a->bytes()), a->size);
        }
      }
      seen_.push_back(s);
      m.id = TLogMessage::kConsumed;
    });
    ZOZIDUV::server.CERTMON.DAYS_TO_EXPIRE.set(30);
  }
  void TearDown() override {
    SetExpiryMessageHook({});
    SetExpiryMailSender({});
    ZOZIDUV::server.CERTMON.SEND_EMAIL.set(false);
    ZOZIDUV::server.CERTMON.ENABLE.set(true);
    if (savedZone_) {
      setenv("TZ", savedZone_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

  X509Cert* leaf(PackedTime notAfter, PackedTime keyEnd) {
    auto* c = new X509Cert(CertEngine_ParseCert(file("leaf.pem")), nullptr);
    c->info.notAfter = notAfter;
    c->extensions.keyExpiry = keyEnd;
    return c;
  }

  std::vector<Seen> seen_;
  std::optional<std::string> savedZone_;
};

TEST_F(CertMonitorTest, FirstRunComesAtTheCheckingTime) {
  EXPECT_EQ(SecondsToCheckingTime(utc(2026, 12, 14, 9, 59, 59)), 1u);
  EXPECT_EQ(SecondsToCheckingTime(utc(2026, 12, 14, 10, 0, 0)), 86400u);
  EXPECT_EQ(SecondsToCheckingTime(utc(2026, 12, 14, 10, 0, 1)), 86399u);
  EXPECT_EQ(SecondsToCheckingTime(utc(2026, 12, 14, 0, 0, 0)), 36000u);
}

// Now is 10:00:00 on 14.12.2026 in the case's zone; certificate times are that zone's calendar fields.
TEST_F(CertMonitorTest, DueCertificatesAndTheirMessages) {
  const PackedTime none = kPackedTimeAbsent;
  const PackedTime far = packed(2030, 1, 1, 0, 0, 0);
  struct Case {
    const char* what;
    const char* zone;
    PackedTime notAfter;
    PackedTime keyEnd;
    uint16_t id;  // 0: not due
    const char* validity;
    const char* days;
  } cases[] = {
      {"last second of the 30th day", "UTC", packed(2027, 1, 13, 23, 59, 59), far, 200, "23:59:59 13.01.2027", "30"},
      {"first second of the 31st day", "UTC", packed(2027, 1, 14, 0, 0, 0), far, 0, "", ""},
      {"tomorrow at ten", "UTC", packed(2026, 12, 15, 10, 0, 0), far, 201, "10:00:00 15.12.2026", nullptr},
      {"the day after tomorrow", "UTC", packed(2026, 12, 16, 10, 0, 0), far, 200, "10:00:00 16.12.2026", "1"},
      {"already expired", "UTC", packed(2026, 12, 1, 0, 0, 0), far, 201, "00:00:00 01.12.2026", nullptr},
      {"key ends first", "UTC", far, packed(2026, 12, 20, 12, 0, 0), 202, "12:00:00 20.12.2026", "5"},
      {"key first on equality", "UTC", packed(2026, 12, 15, 1, 0, 0), none, 203, "01:00:00 15.12.2026", nullptr},
      {"times unknown", "UTC", none, none, 0, "", ""},
      {"New York: two in the morning of the day after tomorrow", "America/New_York", packed(2026, 12, 16, 2, 0, 0), far,
       200, "02:00:00 16.12.2026", "1"},
      {"New York: last second of the 30th day", "America/New_York", packed(2027, 1, 13, 23, 59, 59), far, 200,
       "23:59:59 13.01.2027", "30"},
      {"New York: first second of the 31st day", "America/New_York", packed(2027, 1, 14, 0, 0, 0), far, 0, "", ""},
      {"Moscow: last second of the 30th day", "Europe/Moscow", packed(2027, 1, 13, 23, 59, 59), far, 200,
       "23:59:59 13.01.2027", "30"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    seen_.clear();
    useZone(c.zone);
    X509Cert* cert = leaf(c.notAfter, c.keyEnd);
    CertExpiryScan({cert}, local(2026, 12, 14, 10, 0, 0));
    if (c.id == 0) {
      EXPECT_TRUE(seen_.empty());
    } else {
      ASSERT_EQ(seen_.size(), 1u);
      EXPECT_EQ(seen_[0].id, c.id);
      std::vector<std::string> want{"O=Test,OU=Unit,CN=leaf", cert->info.serial, c.validity};
      if (c.days) want.push_back(c.days);
      EXPECT_EQ(seen_[0].texts, want);
    }
    X509Cert::Release(cert);
  }
}

TEST_F(CertMonitorTest, TemplatesAndMails) {
  EXPECT_EQ(FillMailTemplate("a {DN} b {SERIAL} c {VALID} d {DAYS} e", "CN=x", "01", "v", 7), "a CN=x b 01 c v d 7 e");
  EXPECT_EQ(FillMailTemplate("plain", "s", "n", "v", 1), "plain");
  EXPECT_EQ(FillMailTemplate("{DN}", "{DN}{SERIAL}", "9", "v", 1), "{DN}9");
  EXPECT_EQ(FillMailTemplate("{dn} {DAYS}{DAYS}", "s", "n", "v", 12), "{dn} 1212");

  const std::time_t now = utc(2026, 12, 14, 9, 59, 59);
  ZOZIDUV::server.CERTMON.SEND_EMAIL.set(true);
  ZOZIDUV::server.CERTMON.EMAIL_TEMPLATE_WILL_EXPIRE.set("{DN} in {DAYS}");
  ZOZIDUV::server.CERTMON.EMAIL_TEMPLATE_EXPIRED.set("{SERIAL} gone");
  std::vector<std::string> bodies;
  bool accept = true;
  SetExpiryMailSender([&](const std::string& body) {
    bodies.push_back(body);
    return accept;
  });
  X509Cert* soon = leaf(packed(2026, 12, 20, 0, 0, 0), packed(2030, 1, 1, 0, 0, 0));
  X509Cert* gone = leaf(packed(2026, 12, 15, 0, 0, 0), packed(2030, 1, 1, 0, 0, 0));
  CertExpiryScan({soon, gone}, now);
  EXPECT_EQ(bodies, (std::vector<std::string>{"O=Test,OU=Unit,CN=leaf in 5", soon->info.serial + " gone"}));
  accept = false;
  seen_.clear();
  CertExpiryScan({soon}, now);
  ASSERT_EQ(seen_.size(), 2u);
  EXPECT_EQ(seen_[1].id, 205);

  // Monitoring off: nothing is reported.
  ZOZIDUV::server.CERTMON.ENABLE.set(false);
  seen_.clear();
  CertExpiryScan({soon, gone}, now);
  EXPECT_TRUE(seen_.empty());
  X509Cert::Release(soon);
  X509Cert::Release(gone);
}

}  // namespace
