// What the token's tests share: readers of the CSP layer under the test root and the containers every test
// starts with.
#pragma once

#include <gtest/gtest.h>
#include <vt_test/private_root.h>

#include <filesystem>
#include <string>

#include <dirmap/dirmap.h>
#include <extcsp/extcsp.h>
#include <registry/registry.h>

namespace emutoken1_test {

namespace fs = std::filesystem;

inline const std::string kPin = "container-pin";

struct Readers {
  std::string registry, hdimage, flash, card;
};

inline Readers& readers() {
  static Readers r = [] {
    const std::string base = vt_test::privateRoot() + "/emutoken1-readers";
    Readers out{base + "/registry", base + "/hdimage", base + "/flash", base + "/card"};
    for (const std::string& d : {out.registry, out.hdimage, out.flash, out.card}) fs::create_directories(d);
    fs::create_directories(systemEtcDir());
    const std::string key = std::string(regKeyAgentParams()) + "\\ExtCsp\\Readers";
    std::string error;
    registry::Store::update(
        registry::defaultPath(),
        [&](registry::Store& s) {
          s.setValue(key, registry::Value{"REGISTRY", registry::REG_SZ, out.registry});
          s.setValue(key, registry::Value{"HDIMAGE", registry::REG_SZ, out.hdimage});
          s.setValue(key, registry::Value{"FLASH", registry::REG_SZ, out.flash});
          s.setValue(key, registry::Value{"Card0", registry::REG_SZ, out.card});
          return true;
        },
        &error);
    return out;
  }();
  return r;
}

// A container with a 256-bit pair (or 512-bit for type 81) made through the layer, as another program would.
inline void make_container(const std::string& fqcn, const std::string& pin, DWORD type = PROV_GOST_2012_256) {
  HCRYPTPROV p = 0;
  ASSERT_TRUE(CryptAcquireContextA(&p, fqcn.c_str(), nullptr, type, CRYPT_NEWKEYSET | CRYPT_SILENT))
      << std::hex << GetLastError();
  const PIN_RECORD record{0, pin.c_str()};
  ASSERT_TRUE(CryptSetProvParam(p, PP_PIN, reinterpret_cast<const BYTE*>(&record), 0));
  HCRYPTKEY k = 0;
  ASSERT_TRUE(CryptGenKey(p, AT_KEYEXCHANGE, 0, &k)) << std::hex << GetLastError();
  CryptDestroyKey(k);
  CryptReleaseContext(p, 0);
}

// The containers every test starts with: one in REGISTRY, a 512-bit one in HDIMAGE and one on the card.
inline void fixture_containers() {
  static bool made = false;
  if (made) return;
  made = true;
  readers();
  make_container("\\\\.\\REGISTRY\\alpha", kPin);
  make_container("\\\\.\\HDIMAGE\\beta", kPin, PROV_GOST_2012_512);
  make_container("\\\\.\\Card0\\card_0042_serial1", kPin);
}

}  // namespace emutoken1_test
