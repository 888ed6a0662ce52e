// Slot labels and serial numbers from container names.
#include <gtest/gtest.h>

#include "../src/slot_names.h"

using namespace emutoken1;

namespace {

TEST(Emutoken1SlotNames, SerialsAndLabels) {
  struct Row {
    bool card;
    const char* name;
    const char* label;
    const char* serial;
  };
  const Row rows[] = {
      // Other slots: the whole name as label, hex_serial of the part after the first '\'.
      {false, "REGISTRY\\c1", "REGISTRY\\c1", "3613            "},
      {false, "AB", "AB", "1424            "},
      {false, "\\\\.\\HDIMAGE\\key", "\\\\.\\HDIMAGE\\key", "c5e2c5844494d414"},
      {false, "HDIMAGE\\abcdefghij", "HDIMAGE\\abcdefghij", "1626364656667686"},
      {false, "", "", "                "},
      // Smart cards: the label after the first '\'; the serial from the media part.
      {true, "Reader 0\\rutoken_2b3c4d5e\\key", "rutoken_2b3c4d5e\\key", "2b3c4d5e        "},
      {true, "Reader 0\\card_ab_0123456789abcdefXYZ", "card_ab_0123456789abcdefXYZ", "0123456789abcdef"},
      {true, "Reader 0\\plain", "plain", "07c61696e6      "},
      {true, "nomedia", "nomedia", "e6f6d656469616  "},
      {true, "R\\_", "_", "                "},
  };
  for (const Row& r : rows) {
    const SlotName n = slot_name(r.card, r.name);
    EXPECT_EQ(n.label, r.label) << r.name;
    EXPECT_EQ(n.serial.size(), 16u) << r.name;
    EXPECT_EQ(n.serial, r.serial) << r.name;
  }
}

TEST(Emutoken1SlotNames, CreatedContainersDifferInOneSecond) {
  const std::string first = new_container_name("REGISTRY", 0x1'0000'0005ull);
  const std::string second = new_container_name("REGISTRY", 0x1'0000'0005ull);
  EXPECT_NE(first, second);
  EXPECT_EQ(first.rfind("\\\\.\\REGISTRY\\5-", 0), 0u) << first;
  EXPECT_EQ(second.rfind("\\\\.\\REGISTRY\\5-", 0), 0u) << second;
}

}  // namespace
