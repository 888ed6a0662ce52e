// The statistics readers over replies written the way the daemon writes them: sizes, offsets, byte order, and the
// replies each refuses.
#include <monitor/stats_printers.h>
#include <monitor/stats_records.h>

#include <bridge/command_stream.h>
#include <wire/bytes.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

// Module 4 command 4: the four list sizes as u64.
std::string filtdbCountsReply(uint64_t a, uint64_t b, uint64_t c, uint64_t d) {
  // Four u64 values make a 32-byte reply, the size that both the filter counts and the event
  // manager queues are read from.
  std::string reply;
  CommandStreamOut out(reply);
  for (const uint64_t v : {a, b, c, d}) out.writeU64(v);
  return reply;
}

// Module 3 command 5: four u32 counts and the u64 of bundles created.
std::string ipsecCountsReply(uint32_t esp, uint32_t ah, uint32_t ipcomp, uint32_t bundles) {
  std::string reply;
  CommandStreamOut out(reply);
  out.writeU32(esp);
  out.writeU32(ah);
  out.writeU32(ipcomp);
  out.writeU32(bundles);
  // This fills the last eight of the 24 bytes. SaCountsAndTheIkeRecord asserts only the four
  // counts before it, but the reader refuses a reply of any other length.
  out.writeU64(0x1122334455667788u);
  return reply;
}

// Module 4 command 5: the packet engine's cache record.
std::string cacheReply() {
  // The fields below end at 16 + 8 * 12 = 112, so the last eight bytes stay zero. They still have
  // to be sent, because a reply of 119 or 121 bytes is refused.
  uint8_t out[120] = {};
  wire::store_le32(out, 1024);
  wire::store_le32(out + 4, 8);
  out[8] = 1;
  out[9] = 2;
  wire::store_le16(out + 10, 192);
  wire::store_le16(out + 12, 32);
  wire::store_le16(out + 14, 56);
  // Slot i lies at offset 16 + 8 * i and holds 1 in its top byte and i in its lowest. A value read
  // from a wrong slot, in the wrong byte order or cut to 32 bits would therefore compare unequal.
  for (uint64_t i = 0; i < 12; ++i) wire::store_le64(out + 16 + 8 * i, 0x0100000000000000u + i);
  return std::string(reinterpret_cast<const char*>(out), sizeof out);
}

TEST(StatsRecords, FilterCountsShowTheLowHalfOfEachSlot) {
  MON::FiltDBStatistics_t counts;
  // The last slot has a bit set above the low 32, so 0x100000005 must come out as 5.
  ASSERT_TRUE(MON::mon_read_stats(filtdbCountsReply(0, 12, 3, 0x100000005u), counts));
  EXPECT_EQ(counts.alt, 0u);
  EXPECT_EQ(counts.main, 12u);
  EXPECT_EQ(counts.dynamic, 3u);
  EXPECT_EQ(counts.deleted, 5u);
}

TEST(StatsRecords, SaCountsAndTheIkeRecord) {
  MON::IPsecStatistics_t sas;
  ASSERT_TRUE(MON::mon_read_stats(ipsecCountsReply(1, 2, 3, 4), sas));
  EXPECT_EQ(sas.esp, 1u);
  EXPECT_EQ(sas.ah, 2u);
  EXPECT_EQ(sas.ipcomp, 3u);
  EXPECT_EQ(sas.bundles, 4u);

  // The IKE listener sends its record's bytes as they are.
  IkeInfo sent{};
  // Neighbouring words differ, word 0 being 7 and word 1 being 0x01010108, so a shifted or partial
  // copy fails the memcmp.
  for (size_t i = 0; i < IkeInfo::kWords; ++i) sent.words[i] = static_cast<uint32_t>(i * 0x01010101u + 7);
  IkeInfo read{};
  ASSERT_TRUE(MON::mon_read_stats(std::string(reinterpret_cast<const char*>(&sent), sizeof sent), read));
  EXPECT_EQ(std::memcmp(&sent, &read, sizeof sent), 0);
}

TEST(StatsRecords, CacheRecordFieldsAndDerivedSizes) {
  MON::_filth_stats s;
  ASSERT_TRUE(MON::mon_read_stats(cacheReply(), s));
  EXPECT_EQ(s.lineFactor, 1024u);
  EXPECT_EQ(s.entriesPerLine, 8u);
  EXPECT_EQ(s.lineMultiplier, 1u);
  EXPECT_EQ(s.processors, 2u);
  EXPECT_EQ(s.fixedSize, 192u);
  EXPECT_EQ(s.lineSize, 32u);
  EXPECT_EQ(s.entrySize, 56u);
  const uint64_t base = 0x0100000000000000u;
  EXPECT_EQ(s.validityTag, base);
  EXPECT_EQ(s.allocatedEntries, base + 1);
  EXPECT_EQ(s.liveEntries, base + 2);
  EXPECT_EQ(s.deadEntries, base + 3);
  EXPECT_EQ(s.deadReused, base + 4);
  EXPECT_EQ(s.lineReused, base + 5);
  EXPECT_EQ(s.fullLines, base + 6);
  EXPECT_EQ(s.emptyLines, base + 7);
  EXPECT_EQ(s.found, base + 8);
  EXPECT_EQ(s.inNotFound, base + 10);  // the slot between is not read
  EXPECT_EQ(s.outNotFound, base + 11);
  EXPECT_EQ(s.lines(), 2048u);
  // With 8 entries of 56 bytes and a 32-byte line part, a line takes 480 bytes; 2048 lines and the
  // fixed 192 give 983232.
  EXPECT_EQ(s.maxBytes(), (8u * 56 + 32) * 2048 + 192);
}

// This reader differs from those in RepliesOfAnotherSizeAreRefusedAndLeaveTheRecord: surplus bytes
// are ignored, and a short reply throws instead of returning false.
TEST(StatsRecords, EventManagerQueues) {
  std::string reply;
  CommandStreamOut out(reply);
  for (const uint64_t v : {5u, 6u, 7u, 8u}) out.writeU64(v);
  out.writeU32(99);  // a longer reply is read as far as the record goes
  MON::em_stats_t em;
  ASSERT_TRUE(MON::mon_read_stats(reply, em));
  EXPECT_EQ(em.taskQueue, 5u);
  EXPECT_EQ(em.udpQueue, 6u);
  EXPECT_EQ(em.timerQueue, 7u);
  EXPECT_EQ(em.waitingTimers, 8u);

  MON::em_stats_t kept;
  // A mark the reply does not contain, its first value being 5, so the last check shows that a
  // failed read stored nothing here. The 31 bytes passed are one short of the four u64 values.
  kept.taskQueue = 42;
  try {
    (void)MON::mon_read_stats(std::string_view(reply).substr(0, 31), kept);
    ADD_FAILURE() << "a short reply was read";
  } catch (const char* error) {
    // The stream throws a plain C string, so it is caught by pointer and compared by content.
    EXPECT_STREQ(error, CommandStreamError);
  }
  EXPECT_EQ(kept.taskQueue, 42u);
}

TEST(StatsRecords, RepliesOfAnotherSizeAreRefusedAndLeaveTheRecord) {
  const std::string ike(sizeof(IkeInfo), '\1');
  // One byte short and one byte long, around the exact sizes of 32, 24, sizeof(IkeInfo) and 120.
  for (const int delta : {-1, 1}) {
    SCOPED_TRACE(delta);
    MON::FiltDBStatistics_t counts;
    // 77 is neither a default of zero nor the 2 the reply carries for this field.
    counts.main = 77;
    std::string filt = filtdbCountsReply(1, 2, 3, 4);
    filt.resize(filt.size() + delta, '\0');
    EXPECT_FALSE(MON::mon_read_stats(filt, counts));
    EXPECT_EQ(counts.main, 77u);

    MON::IPsecStatistics_t sas;
    std::string ipsec = ipsecCountsReply(1, 2, 3, 4);
    ipsec.resize(ipsec.size() + delta, '\0');
    EXPECT_FALSE(MON::mon_read_stats(ipsec, sas));
    // The reply carries 1 here, so 0 means the refused bytes were not copied.
    EXPECT_EQ(sas.esp, 0u);

    IkeInfo info{};
    // Every byte sent is 1, so even a partial copy into the first word would show.
    EXPECT_FALSE(MON::mon_read_stats(std::string(ike.size() + delta, '\1'), info));
    EXPECT_EQ(info.words[0], 0u);

    MON::_filth_stats cache;
    std::string c = cacheReply();
    c.resize(c.size() + delta, '\0');
    EXPECT_FALSE(MON::mon_read_stats(c, cache));
    EXPECT_EQ(cache.lineFactor, 0u);
  }
}

TEST(StatsRecords, DispatcherTextIsTakenWhole) {
  std::string reply = "{ \"disp\": {} }";
  MON::DispatcherText_t text;
  // The braces and quotes come back untouched; nothing is parsed here.
  ASSERT_TRUE(MON::mon_read_stats(reply, text));
  EXPECT_EQ(text.text, "{ \"disp\": {} }");
}

TEST(StatsRecords, CounterTextsAreCheckedDecimals) {
  const struct {
    const char* text;
    bool ok;
    uint64_t value;
  } cases[] = {
      {"0", true, 0},
      {"1234567", true, 1234567},
      {"18446744073709551615", true, UINT64_MAX},
      {"18446744073709551616", false, 0},
      {"", false, 0},
      {"12a", false, 0},
      {"-1", false, 0},
      {"+1", false, 0},
      {" 1", false, 0},
      {"1.5", false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // 99 is not the value of any case, so a refused text that still wrote its result would be
    // noticed.
    uint64_t value = 99;
    EXPECT_EQ(mon_read_counter(c.text, value), c.ok);
    EXPECT_EQ(value, c.ok ? c.value : 99u);
  }
}

}  // namespace
