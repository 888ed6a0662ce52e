// SA references, typed log events and text records.
#include <cstdarg>
#include <cstring>

#include <gtest/gtest.h>
#include <logsink/message.h>

#include "ike/log_records.h"

namespace {

// Covers three parts of the log record code: the text of an SA reference, the typed attributes
// that a signature draws from a variable argument list, and the text record that collects appended
// pieces. The helper stands in for a variadic caller, turning its trailing arguments into the
// va_list that ike_log_build reads.
void build(TLogMessage& message, const IkeSaRef& ref, uint32_t signature, unsigned id, ...) {
  va_list args;
  // The id is declared unsigned because va_start needs a last named parameter that default
  // promotion leaves unchanged; a uint16_t would not qualify.
  va_start(args, id);
  ike_log_build(message, ref, signature, static_cast<uint16_t>(id), args);
  va_end(args);
}

TEST(IkeLogRecords, ReferenceText) {
  uint64_t spi;
  const uint8_t bytes[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  std::memcpy(&spi, bytes, 8);
  const IkeSaRef ref = ike_make_sa_ref(spi, 2, 1, 3, 1);
  EXPECT_EQ(ref.kind, 2);
  EXPECT_EQ(ref.role, 2);
  EXPECT_EQ(ike_sa_ref_text(ref), "0102030405060708.00000001,R");
  IkeSaRef bare = ref;
  // Kind 2 prints the SPI, number and role, kind 1 the SPI alone, and kind 0 nothing.
  bare.kind = 1;
  EXPECT_EQ(ike_sa_ref_text(bare), "0102030405060708");
  const IkeSaRef v1 = ike_make_sa_ref(spi, 1, 1, 3, 0);
  EXPECT_EQ(v1.kind, 0);
  EXPECT_EQ(v1.spi, 0u);
  EXPECT_EQ(ike_sa_ref_text(v1), "");
}

TEST(IkeLogRecords, SignatureAttributes) {
  const IkeSaRef ref = ike_make_sa_ref(0, 2, 9, 2, 0);
  {
    TLogMessage message(1, TLogMessage::kNeverWrite);
    build(message, ref, 0, 600);
    EXPECT_EQ(message.id, 600);
    EXPECT_EQ(message.level, 2);
    EXPECT_EQ(message.context, "0000000000000000.00000009,I");
    EXPECT_TRUE(message.attrs.empty());
    // Building replaced the level with 2, so the never-write level is put back before the message
    // is destroyed.
    message.level = TLogMessage::kNeverWrite;
  }
  {
    TLogMessage message(1, TLogMessage::kNeverWrite);
    const int rule = 0;
    // The signature is read one hex digit per argument from the lowest: 1 is 7u, 2 is 8u, 4 and 4
    // are the strings, 3 is the 64-bit value, 5 the rule and 6 the null pointer.
    build(message, ref, 0x6534421, 601, 7u, 8u, "a", "b", uint64_t{1} << 40, &rule, nullptr);
    using T = elog::message_t::attr_t;
    ASSERT_EQ(message.attrs.size(), 7u);
    const T::type_t types[] = {T::TYPE_UINT32, T::TYPE_INT32, T::TYPE_TEXT, T::TYPE_TEXT,
                               T::TYPE_INT64,  T::TYPE_TEXT,  T::TYPE_TEXT};
    for (size_t i = 0; i < 7; ++i) EXPECT_EQ(message.attrs[i]->type, types[i]) << i;
    auto text = [&](size_t i) {
      return std::string(reinterpret_cast<const char*>(message.attrs[i]->bytes()), message.attrs[i]->size);
    };
    EXPECT_EQ(text(2), "a");
    EXPECT_EQ(text(5), "ike-rule");
    EXPECT_EQ(text(6), "unknown");
    message.level = TLogMessage::kNeverWrite;
  }
}

TEST(IkeLogRecords, TextRecord) {
  // With log_level left at its default, appended text is dropped.
  IkeTextRecord off;
  ike_report_append(off, "ignored");
  EXPECT_EQ(off.text, "");
  IkeTextRecord on;
  on.log_level = 1;
  ike_report_append(on, "one ");
  ike_report_append(on, "two");
  EXPECT_EQ(on.text, "one two");
}

}  // namespace
