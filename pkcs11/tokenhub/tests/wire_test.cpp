// The wire forms of the provider and token records.
#include <tokenhub/wire.h>

#include <vt_test/depth.h>

#include <gtest/gtest.h>

#include <random>

namespace {

std::string Bytes(std::initializer_list<int> list) {
  std::string out;
  for (int b : list) out.push_back(static_cast<char>(b));
  return out;
}

TEST(Wire, ProviderInfoLayout) {
  PKCS11::ProviderInfo info;
  info.path = "/p";
  info.name = "n";
  info.cryptokiVersion = "2.40";
  info.pollInterval = 0x01020304;
  info.loaded = true;
  info.userModule = true;
  info.user = "bob";
  std::string payload;
  CommandStreamOut out(payload);
  PKCS11::WriteWire(out, info);
  EXPECT_EQ(payload, Bytes({2, 0, 0, 0, '/', 'p', 1, 0, 0, 0, 'n', 4, 0, 0, 0, '2', '.', '4', '0', 0,   0,   0,  0,
                            0, 0, 0, 0, 0,   0,   0, 0, 4, 3, 2,   1, 1, 0, 1, 3,   0,   0,   0,   'b', 'o', 'b'}));
  // A flag byte of 2 reads as false.
  payload[35] = 2;
  CommandStreamIn in(payload);
  PKCS11::ProviderInfo back;
  PKCS11::ReadWire(in, back);
  EXPECT_FALSE(back.loaded);
  EXPECT_TRUE(back.userModule);
  EXPECT_EQ(back.user, "bob");
  EXPECT_EQ(back.pollInterval, 0x01020304u);
}

TEST(Wire, TokenInfoLayout) {
  PKCS11::TokenInfo info;
  info.id = 0x1122334455667788;
  info.label = "L";
  info.serial = "S";
  info.flags = 0x126;
  std::string payload;
  CommandStreamOut out(payload);
  PKCS11::WriteWire(out, info);
  EXPECT_EQ(payload, Bytes({0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11, 1, 0, 0,   0,    'L', 0, 0,
                            0,    0,    0,    0,    0,    0,    1,    0,    0, 0, 'S', 0x26, 1,   0, 0}));
}

TEST(Wire, RandomRecordsRoundTripAndEveryTruncationThrows) {
  std::mt19937_64 rng(32);
  auto text = [&] {
    std::string s(rng() % 40, '\0');
    for (char& c : s) c = static_cast<char>(rng());
    return s;
  };
  const std::size_t cases = vt_test::cases(2000);
  for (std::size_t i = 0; i < cases; ++i) {
    PKCS11::ProviderInfo p;
    p.path = text();
    p.name = text();
    p.cryptokiVersion = text();
    p.libraryVersion = text();
    p.manufacturer = text();
    p.description = text();
    p.pollInterval = static_cast<uint32_t>(rng());
    p.loaded = rng() & 1;
    p.duplicate = rng() & 1;
    p.userModule = rng() & 1;
    p.user = text();
    PKCS11::TokenInfo t;
    t.id = rng();
    t.label = text();
    t.model = text();
    t.manufacturer = text();
    t.serial = text();
    t.flags = static_cast<uint32_t>(rng());
    std::string payload;
    CommandStreamOut out(payload);
    PKCS11::WriteWire(out, p);
    PKCS11::WriteWire(out, t);

    CommandStreamIn in(payload);
    PKCS11::ProviderInfo p2;
    PKCS11::TokenInfo t2;
    PKCS11::ReadWire(in, p2);
    PKCS11::ReadWire(in, t2);
    EXPECT_TRUE(p2.SameProvider(p));
    EXPECT_EQ(p2.description, p.description);
    EXPECT_EQ(p2.pollInterval, p.pollInterval);
    EXPECT_EQ(p2.duplicate, p.duplicate);
    EXPECT_EQ(t2.id, t.id);
    EXPECT_EQ(t2.label, t.label);
    EXPECT_EQ(t2.serial, t.serial);
    EXPECT_EQ(t2.flags, t.flags);

    const std::size_t cut = rng() % payload.size();
    CommandStreamIn shortIn(std::string_view(payload).substr(0, cut));
    EXPECT_THROW(
        {
          PKCS11::ReadWire(shortIn, p2);
          PKCS11::ReadWire(shortIn, t2);
        },
        const char*);
  }
}

}  // namespace
