// What the token session's source files share: curve sizes of the signature code and the DER element writer.
#include "session_internal.h"

#include <gtest/gtest.h>
#include <openssl/asn1.h>
#include <openssl/ec.h>
#include <openssl/objects.h>

#include <memory>
#include <vector>

namespace {

std::string OidElement(int nid) {
  const ASN1_OBJECT* oid = OBJ_nid2obj(nid);
  const int len = oid != nullptr ? i2d_ASN1_OBJECT(oid, nullptr) : 0;
  if (len <= 0) return {};
  std::string out(static_cast<std::size_t>(len), '\0');
  auto* p = reinterpret_cast<unsigned char*>(out.data());
  i2d_ASN1_OBJECT(oid, &p);
  return out;
}

// Every curve OpenSSL knows by name, asked twice (the second time from what was remembered): the named curves of
// the key-pair code come from the fixed table, the others from OpenSSL, and both agree with OpenSSL's order.
TEST(CurveOrderSize, AgreesWithOpenSsl) {
  std::vector<EC_builtin_curve> curves(EC_get_builtin_curves(nullptr, 0));
  ASSERT_GT(curves.size(), 5u);
  EC_get_builtin_curves(curves.data(), curves.size());
  std::size_t checked = 0;
  for (int pass = 0; pass < 2; ++pass) {
    for (const EC_builtin_curve& c : curves) {
      const std::string oid = OidElement(c.nid);
      if (oid.empty() || oid.size() > 64) continue;
      std::unique_ptr<EC_GROUP, decltype(&EC_GROUP_free)> group(EC_GROUP_new_by_curve_name(c.nid), EC_GROUP_free);
      ASSERT_TRUE(group);
      EXPECT_EQ(PKCS11::CurveOrderSize(oid.data(), oid.size()),
                static_cast<std::size_t>((EC_GROUP_order_bits(group.get()) + 7) / 8))
          << OBJ_nid2sn(c.nid);
      ++checked;
    }
  }
  EXPECT_GT(checked, 10u);
  for (const PKCS11::NamedCurve& curve : PKCS11::kNamedCurves) {
    const auto* p = curve.oid;
    ASN1_OBJECT* oid = d2i_ASN1_OBJECT(nullptr, &p, static_cast<long>(curve.oidSize));
    ASSERT_NE(oid, nullptr);
    const int nid = OBJ_obj2nid(oid);
    ASN1_OBJECT_free(oid);
    std::unique_ptr<EC_GROUP, decltype(&EC_GROUP_free)> group(EC_GROUP_new_by_curve_name(nid), EC_GROUP_free);
    ASSERT_TRUE(group) << curve.bits;
    EXPECT_EQ(static_cast<uint32_t>(EC_GROUP_get_degree(group.get())), curve.bits);
    EXPECT_EQ(curve.orderSize, static_cast<std::size_t>((EC_GROUP_order_bits(group.get()) + 7) / 8));
  }
}

TEST(CurveOrderSize, NoSizeForWhatIsNoNamedCurve) {
  const std::vector<std::string> cases = {
      "",
      std::string("\x06\x03\x2A\x03\x04", 5),                       // an OID of no curve
      std::string("\x06\x09\x2A\x85\x03\x07\x01\x02\x01\x02", 10),  // cut short
      std::string("\x30\x03\x02\x01\x01", 5),                       // no OID at all
      std::string(65, '\x06'),                                      // longer than any curve's OID
  };
  for (const std::string& c : cases) EXPECT_EQ(PKCS11::CurveOrderSize(c.data(), c.size()), 0u) << c.size();
}

// Each length form, read back by OpenSSL; the header is the shortest DER allows.
TEST(DerElement, LengthFormsReadBackByOpenSsl) {
  struct Case {
    std::size_t len;
    long header;
  };
  const Case cases[] = {{0, 2}, {1, 2}, {127, 2}, {128, 3}, {255, 3}, {256, 4}, {65535, 4}, {65536, 5}, {1 << 20, 5}};
  for (const Case& c : cases) {
    const std::string content(c.len, '\x5A');
    const std::string der = PKCS11::DerElement(0x04, content);
    ASSERT_EQ(der.size(), static_cast<std::size_t>(c.header) + c.len) << c.len;
    const auto* p = reinterpret_cast<const unsigned char*>(der.data());
    long len = 0;
    int tag = 0, cls = 0;
    const int ret = ASN1_get_object(&p, &len, &tag, &cls, static_cast<long>(der.size()));
    EXPECT_EQ(ret & 0x80, 0) << c.len;
    EXPECT_EQ(tag, V_ASN1_OCTET_STRING);
    EXPECT_EQ(cls, V_ASN1_UNIVERSAL);
    EXPECT_EQ(len, static_cast<long>(c.len));
    EXPECT_EQ(p - reinterpret_cast<const unsigned char*>(der.data()), c.header) << c.len;
    EXPECT_EQ(der.substr(static_cast<std::size_t>(c.header)), content);
  }
  // A constructed element around others keeps its tag and its content as given.
  EXPECT_EQ(PKCS11::DerElement(0x30, PKCS11::DerElement(0x05, "")), std::string("\x30\x02\x05\x00", 4));
}

}  // namespace
