#include <ike/request_texts.h>

#include <gtest/gtest.h>

#include <string>

TEST(IkeRequestTexts, FailureTextsByCode) {
  const struct {
    uint16_t code;
    const char* text;
  } cases[] = {{26, "IKE is clearing"},
               {86, "IKE Peer reported fatal error"},
               {94, "IKE SA deleted"},
               {104, "IKE Connection timeout"},
               {105, "IKE Peer reported error"},
               {115, "IKE Authentication failed"},
               {116, "IKE Authentication failed"},
               {0, "IKE Error"},
               {103, "IKE Error"},
               {117, "IKE Error"},
               {0xFFFF, "IKE Error"}};
  for (const auto& c : cases) EXPECT_EQ(std::string(ike_request_failure_text(c.code)), c.text) << c.code;
}
