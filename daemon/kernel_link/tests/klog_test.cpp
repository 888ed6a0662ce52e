// Log records of the engine: texts of packets and selectors, and the message each record gives.
#include <gtest/gtest.h>
#include <kernel_link/klog.h>
#include <vt_test/depth.h>

#include <cstring>
#include <random>

namespace kernel_link {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes operator+(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}
Bytes str(const char* s) { return Bytes(s, s + std::strlen(s) + 1); }
Bytes le32(uint32_t v) { return {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)}; }
Bytes le64(uint64_t v) { return le32(uint32_t(v)) + le32(uint32_t(v >> 32)); }
Bytes zeros(size_t n) { return Bytes(n, 0); }

// Outbound TCP 10.0.0.1:1025 -> 10.0.0.2:80, 60 bytes.
const Bytes kTcp = {10, 0, 0, 1, 10, 0, 0, 2, 0, 60, 0x12, 0x34, 0x40, 0, 0x85, 6, 0x04, 0x01, 0, 80};
// ESP with the transport bit set: still a 16-byte summary.
const Bytes kEsp = {10, 0, 0, 1, 10, 0, 0, 2, 0, 60, 0, 1, 0, 0, 0x85, 50};
const Bytes kCtx = {1, 2, 3, 4, 5, 6, 7, 8};
const Bytes kSpi = {0x0A, 0x1B, 0x2C, 0x3D};

TEST(KlogText, PacketSummaries) {
  EXPECT_EQ(klog_packet_text(kTcp.data(), 20, false), "TCP 60 10.0.0.1:1025 => 10.0.0.2:80");
  EXPECT_EQ(klog_packet_text(kTcp.data(), 20, true), "TCP 60 10.0.0.2:80 <= 10.0.0.1:1025");
  const Bytes frag = {10, 0, 0, 1, 10, 0, 0, 2, 0x05, 0xDC, 0x12, 0x34, 0x20, 0, 0x86, 17, 0, 53, 0, 53};
  EXPECT_EQ(klog_packet_text(frag.data(), 20, false), "FRAG(UDP)[4660] 24/1500:0+ 10.0.0.1:53 => 10.0.0.2:53");
  const Bytes df = {1, 2, 3, 4, 5, 6, 7, 8, 0, 84, 0, 1, 0x40, 0, 0x85, 1, 8, 0, 0x12, 0x34};
  EXPECT_EQ(klog_packet_text(df.data(), 20, false), "ICMP 84 <8:4660> 1.2.3.4 => 5.6.7.8");
  const Bytes unreach = {1, 2, 3, 4, 5, 6, 7, 8, 0, 84, 0, 1, 0, 0, 0x85, 1, 3, 4, 0, 0};
  EXPECT_EQ(klog_packet_text(unreach.data(), 20, true), "ICMP 84 <3,4> 5.6.7.8 <= 1.2.3.4");
  const Bytes later = {1, 2, 3, 4, 5, 6, 7, 8, 0, 100, 0, 9, 0x00, 185, 5, 99};
  std::string name = klog_packet_text(later.data(), 16, false);
  EXPECT_TRUE(name.rfind("FRAG(", 0) == 0 && name.find(")[9] 100:1480 1.2.3.4 => 5.6.7.8") != std::string::npos)
      << name;
}

TEST(KlogText, PacketDumps) {
  Bytes syn = {0x45, 0, 0, 60, 0x12, 0x34, 0x40, 0, 128, 6, 0x1A, 0x2B, 10, 0, 0, 1, 10, 0, 0, 2};
  syn = syn + Bytes{0x04, 0x01, 0, 80, 0, 0, 0x03, 0xE8, 0, 0, 0, 0, 0xA0, 0x02, 0xFF, 0xFF, 0x3C, 0x4D, 0, 0} +
        Bytes{2, 4, 0x05, 0xB4, 3, 3, 8, 4, 2, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(klog_packet_dump(syn.data(), syn.size(), false),
            "TCP 60 10.0.0.1:1025 => 10.0.0.2:80\t IP[20]{id 4660, ttl 128, DF, sum 1A2B} TCP[40]{SYN, sum 3C4D, "
            "seq 1000, ack 0, win 65535, mss 1460, scale 8, SACK}");
  Bytes ack = syn;
  ack[33] = 0x10;
  EXPECT_EQ(klog_packet_dump(ack.data(), ack.size(), true),
            "TCP 60 10.0.0.2:80 <= 10.0.0.1:1025\t IP[20]{id 4660, ttl 128, DF, sum 1A2B} TCP[40]{ACK, sum 3C4D, "
            "seq 1000, ack 0, win 65535}");
  Bytes mf = {0x45, 0x10, 0x05, 0xDC, 0, 7, 0x20, 185, 64, 17, 0xAB, 0xCD, 1, 1, 1, 1, 2, 2, 2, 2, 0, 0, 0, 0};
  EXPECT_EQ(klog_packet_dump(mf.data(), mf.size(), false),
            "FRAG(UDP)[7] 1500:1480+ 1.1.1.1 => 2.2.2.2\t IP[20]{id 7, ttl 64, tos 10, MF off 1480, sum ABCD}");
  Bytes icmp = {0x45, 0, 0, 56, 0, 1, 0, 0, 64, 1, 0, 0, 9, 9, 9, 9, 8, 8, 8, 8};
  icmp = icmp + Bytes{3, 4, 0xBE, 0xEF, 0, 0, 0x05, 0xDC};
  EXPECT_EQ(klog_packet_dump(icmp.data(), icmp.size(), true),
            "ICMP 56 <3,4> 8.8.8.8 <= 9.9.9.9\t IP[20]{id 1, ttl 64, sum 0000} ICMP[8]{type 3, code 4, sum BEEF, "
            "mtu 1500}");
  Bytes udp = {0x45, 0, 0, 28, 0, 2, 0, 0, 64, 17, 0, 0, 9, 9, 9, 9, 8, 8, 8, 8, 0, 53, 0x30, 0x39, 0, 8, 0x12, 0x34};
  EXPECT_EQ(klog_packet_dump(udp.data(), udp.size(), false),
            "UDP 28 9.9.9.9:53 => 8.8.8.8:12345\t IP[20]{id 2, ttl 64, sum 0000} UDP[8]{sum 1234, len 8}");
  // Short input never reads beyond its end; long output stops at 262 characters.
  for (size_t n = 0; n < syn.size(); ++n) EXPECT_FALSE(klog_packet_dump(syn.data(), n, false).empty());
  Bytes opts = syn;
  opts.resize(20 + 60);
  opts[32] = 0xF0;
  std::fill(opts.begin() + 40, opts.end(), 0);
  for (size_t i = 20 + 20; i + 3 <= opts.size(); i += 3) opts[i] = 3, opts[i + 1] = 3, opts[i + 2] = 255;
  EXPECT_EQ(klog_packet_dump(opts.data(), opts.size(), false).size(), kDumpMax);
}

Bytes range(uint32_t a1, uint32_t a2, uint16_t p1, uint16_t p2, uint8_t t1, uint8_t t2, uint8_t pr1, uint8_t pr2) {
  return le32(a1) + Bytes{uint8_t(p1), uint8_t(p1 >> 8), t1, pr1} + le32(a2) +
         Bytes{uint8_t(p2), uint8_t(p2 >> 8), t2, pr2};
}

TEST(KlogText, SelectorRanges) {
  struct Case {
    Bytes r;
    const char* text;
  };
  const Case cases[] = {
      {range(0, 0xFFFFFFFF, 0, 0xFFFF, 0, 255, 0, 255), "ANY"},
      {range(0x0A000001, 0x0A0000FF, 80, 80, 0, 255, 6, 6), "10.0.0.1..10.0.0.255|TCP:80"},
      {range(0, 0xFFFFFFFF, 0, 0xFFFF, 8, 8, 1, 1), "ICMP[8(ECHO)]"},
      {range(0, 0xFFFFFFFF, 0x0400, 0x04FF, 3, 3, 1, 1), "ICMP[3(UNREACH),4(FRAG_NEEDED)]"},
      {range(0, 0xFFFFFFFF, 0, 0xFFFF, 3, 5, 1, 1), "ICMP[3..5(UNREACH,SOURCEQUENCH,REDIRECT)]"},
      {range(0xC0A80001, 0xC0A80001, 1000, 2000, 0, 255, 17, 17), "192.168.0.1|UDP:1000..2000"},
      {range(0, 0xFFFFFFFF, 0, 0xFFFF, 0, 255, 6, 17), "6..17"},
  };
  for (const auto& c : cases) EXPECT_EQ(klog_selector_range_text(c.r.data()), c.text);
  const Bytes pair = range(0x0A000001, 0x0A000001, 0, 0xFFFF, 0, 255, 0, 255) +
                     range(0x0A000002, 0x0A000002, 0, 0xFFFF, 0, 255, 0, 255);
  EXPECT_EQ(klog_selector_pair_text(pair.data(), 0), "(10.0.0.2|ANY<->10.0.0.1|ANY)");
  EXPECT_EQ(klog_selector_pair_text(pair.data(), 1), "(10.0.0.2|ANY->10.0.0.1|ANY)");
}

struct DecodeCase {
  const char* what;
  KlogInterface iface;
  uint32_t method;
  Bytes record;
  const char* context;  // null: refused
  const char* text;
};

std::vector<DecodeCase> decode_cases() {
  const Bytes flags_dyn = {1, 0};
  const Bytes flags_none = {0, 0};
  Bytes del = le32(5) + le32(30) + le32(64) + le64(10) + le64(20) + le64(1000) + le64(2000) + le64(1) + le64(2) +
              le64(100) + le64(200);
  Bytes fw_proc_last = zeros(8) + le32(7) + zeros(4) + kTcp + flags_none + str("rule") + str("proc");
  return {
      {"bad packet inbound", KlogInterface::disp_in, 1, zeros(8) + kTcp, "",
       "DRV\tDROP TCP 60 10.0.0.2:80 <= 10.0.0.1:1025. Invalid ip-packet"},
      {"24 bytes with a TCP transport bit", KlogInterface::disp_in, 1,
       zeros(8) + Bytes(kTcp.begin(), kTcp.begin() + 16), nullptr, nullptr},
      {"ESP keeps 16 bytes", KlogInterface::disp_in, 1, kCtx + kEsp, "0102030405060708",
       "DRV\tDROP ESP 60 10.0.0.2 <= 10.0.0.1. Invalid ip-packet"},
      {"one byte too many", KlogInterface::disp_in, 1, kCtx + kEsp + Bytes{0}, nullptr, nullptr},
      {"too many contexts in host order", KlogInterface::disp_in, 9, kCtx + le32(300) + kTcp, "0102030405060708",
       "DRV\tDROP TCP 60 10.0.0.2:80 <= 10.0.0.1:1025. Too many security contexts: 300"},
      {"action 18 inbound", KlogInterface::disp_in, 23,
       zeros(8) + le32(26) + zeros(4) + kTcp + flags_dyn + Bytes{18} + str("r1"), "",
       "DRV\tDROP TCP 60 10.0.0.2:80 <= 10.0.0.1:1025. IKE-CFG: failed to change packet destination "
       "address - rule \"r1(#1a)\""},
      {"action 18 outbound", KlogInterface::disp_out, 6,
       zeros(8) + le32(26) + zeros(4) + kTcp + flags_none + Bytes{18} + str("r1"), "",
       "DRV\tDROP TCP 60 10.0.0.1:1025 => 10.0.0.2:80. IKE-CFG: failed to change packet "
       "source address - rule \"r1\""},
      {"action 19", KlogInterface::disp_out, 6,
       zeros(8) + le32(26) + zeros(4) + kTcp + flags_none + Bytes{19} + str("r1"), nullptr, nullptr},
      {"action 200", KlogInterface::disp_out, 6,
       zeros(8) + le32(26) + zeros(4) + kTcp + flags_none + Bytes{200} + str("r1"), nullptr, nullptr},
      {"action 12 with procedure", KlogInterface::disp_in, 12,
       zeros(8) + le32(1) + zeros(4) + kEsp + flags_none + Bytes{12} + str("rule") + str("proc"), "",
       "DRV\tPASS ESP 60 10.0.0.2 <= 10.0.0.1. Packet passed, though no "
       "bundle found - rule \"rule\""},
      {"procedure action", KlogInterface::disp_out, 25,
       zeros(8) + le32(1) + zeros(4) + kEsp + flags_none + Bytes{6} + str("rule") + str("proc"), "",
       "DRV\tREINJECT ESP 60 10.0.0.1 => 10.0.0.2. Firewall procedure "
       "\"proc\" (rule \"rule\") action"},
      {"SPI as stored", KlogInterface::disp_in, 26, zeros(8) + kSpi + kEsp + str("sa one"), "",
       "DRV\tDROP ESP 60 10.0.0.2 <= 10.0.0.1. SA[0A1B2C3D] \"sa one\" - Integrity Check Value (ICV) mismatch"},
      {"procedure name at the last byte", KlogInterface::disp_in, 14, fw_proc_last, nullptr, nullptr},
      {"firewall message", KlogInterface::disp_out, 26,
       zeros(8) + le32(7) + zeros(4) + kTcp + flags_dyn + str("rule") + str("proc") + str("hello"), "",
       "DRV\tFW TCP 60 10.0.0.1:1025 => 10.0.0.2:80. Firewall "
       "procedure \"proc\" of rule \"rule(#7)\": hello"},
      {"soft traffic", KlogInterface::disp_out, 20, kCtx + kSpi + le64(5000000000ull) + str("sa"), "0102030405060708",
       "DRV\tSA[0A1B2C3D] \"sa\" - output traffic exceeded soft limit: 5000000000 bytes"},
      {"short soft traffic form", KlogInterface::disp_out, 20, kCtx + kSpi + str("sa"), "0102030405060708",
       "DRV\tSA[0A1B2C3D] \"sa\" - output traffic exceeded soft sequence numbers limit"},
      {"replay", KlogInterface::disp_in, 27, zeros(8) + kSpi + le32(10) + le32(3) + kEsp + str("s"), "",
       "DRV\tDROP ESP 60 10.0.0.2 <= 10.0.0.1. SA[0A1B2C3D] \"s\" - wrong sequence number 3 (possible replay "
       "attack, last packet has number 10)"},
      {"encapsulation kinds", KlogInterface::disp_in, 36, zeros(8) + kSpi + Bytes{8, 0, 4, 0} + kEsp + str("s"), "",
       "DRV\tDROP ESP 60 10.0.0.2 <= 10.0.0.1. SA[0A1B2C3D] \"s\" - different ESP ecapsulation types: SA type is TCP "
       "but packet type is NATT"},
      {"translated destination", KlogInterface::disp_in, 44, zeros(8) + kSpi + Bytes{192, 168, 1, 1} + kEsp + str("s"),
       "",
       "DRV\tIKECFG ESP 60 10.0.0.2 <= 10.0.0.1. SA[0A1B2C3D] \"s\" - packet destination address was translated "
       "from 192.168.1.1 to 10.0.0.2"},
      {"outer tunnel", KlogInterface::disp_in, 34,
       zeros(8) + kSpi + zeros(4) + Bytes{1, 1, 1, 1, 2, 2, 2, 2} + le32(5) + str("s"), "",
       "DRV\tDROP 2.2.2.2 <= 1.1.1.1. SA[0A1B2C3D] \"s\" - tunnel contains corrupted ip "
       "packet (error code 5)"},
      {"del dynfilter refused", KlogInterface::disp_in, 20, zeros(8) + kEsp + str("s"), nullptr, nullptr},
      {"no filter, whole packet", KlogInterface::disp, 0,
       le32(0) + Bytes{0, 0, 1, 0} + le32(28) +
           Bytes{0x45, 0, 0, 28, 0, 2, 0, 0, 64, 17, 0, 0, 9, 9, 9, 9, 8, 8, 8, 8, 0, 53, 0x30, 0x39, 0, 8, 0x12, 0x34},
       "",
       "DRV\tDROP UDP 28 8.8.8.8:12345 <= 9.9.9.9:53\t IP[20]{id 2, ttl 64, sum 0000} UDP[8]{sum 1234, len 8}. "
       "Filter not found"},
      {"drop after decap", KlogInterface::disp, 3,
       le32(0x1a) + Bytes{0, 0, 0, 0} + le32(20) +
           Bytes{0x45, 0, 0, 20, 0, 3, 0, 0, 64, 50, 0, 0, 9, 9, 9, 9, 8, 8, 8, 8} + le32(3) + str("rr") + zeros(8) +
           kSpi,
       "0000000000000000",
       "DRV\tDROP(after DECAP) ESP 20 9.9.9.9 => 8.8.8.8\t IP[20]{id 3, ttl 64, sum "
       "0000}. SA[0A1B2C3D] Rule \"rr(#1a)\" action"},
      {"deleted dynamic filter", KlogInterface::disp, 4, del, "",
       "DRV\tDynamic filter deleted (#5) ttl 30. Packets (bytes) in/out: 11(1100)/22(2200)"},
      {"empty counters", KlogInterface::disp, 4, le32(5) + le32(30) + le32(0), nullptr, nullptr},
      {"partial counters", KlogInterface::disp, 4, le32(5) + le32(30) + le32(16) + zeros(16), nullptr, nullptr},
      {"line feed in a procedure message", KlogInterface::fw, 0, str("rule") + str("proc") + str("a\nb"), "",
       "DRV\tFirewall procedure \"proc\" of rule \"rule\": a\\\nb"},
      {"procedure not found", KlogInterface::fw, 2, str("rule") + str("proc"), "",
       "DRV\tUnknown Firewall procedure \"proc\" of rule \"rule\""},
      {"strings run out", KlogInterface::fw, 1, str("rule") + str("proc"), nullptr, nullptr},
  };
}

TEST(KlogDecode, RecordsGiveTheirMessages) {
  for (const auto& c : decode_cases()) {
    SCOPED_TRACE(c.what);
    auto ev = klog_decode(c.iface, c.method, c.record.data(), c.record.size());
    if (!c.context) {
      EXPECT_FALSE(ev);
      continue;
    }
    ASSERT_TRUE(ev);
    EXPECT_EQ(ev->context, c.context);
    EXPECT_EQ(klog_event_text(*ev), c.text);
  }
}

// The procedure actions on the records that carry no procedure name keep the name's place, empty.
TEST(KlogDecode, ProcedureActionsWithoutAProcedureName) {
  const struct {
    uint8_t code;
    const char *verb, *what;
  } cases[] = {{3, "DROP", "Error in firewall procedure"},
               {4, "DROP", "Firewall procedure"},
               {5, "PASS", "Firewall procedure"},
               {6, "REINJECT", "Firewall procedure"}};
  for (const auto& c : cases) {
    for (const bool in : {true, false}) {
      SCOPED_TRACE(::testing::Message() << "code " << int(c.code) << (in ? " in" : " out"));
      const Bytes rec = zeros(8) + le32(26) + zeros(4) + kTcp + Bytes{1, 0, c.code} + str("r1");
      auto ev = klog_decode(in ? KlogInterface::disp_in : KlogInterface::disp_out, in ? 23 : 6, rec.data(), rec.size());
      ASSERT_TRUE(ev);
      const std::string packet = in ? "TCP 60 10.0.0.2:80 <= 10.0.0.1:1025" : "TCP 60 10.0.0.1:1025 => 10.0.0.2:80";
      EXPECT_EQ(klog_event_text(*ev),
                std::string("DRV\t") + c.verb + " " + packet + ". " + c.what + " \"\" (rule \"r1(#1a)\") action");
    }
  }
}

// The reader walks a record by its row and refuses what does not fit it, never reading past the end.
TEST(KlogDecode, RecordsWalkedByTheirRows) {
  using sievedrv::LogField;
  const auto& filt = sievedrv::kDispLogRecords[1];        // value, iface, packet_flags, block, counted_text
  const auto& del = sievedrv::kDispLogRecords[4];         // value, value, block
  const auto& not_found = sievedrv::kFwLogRecords[2];     // text, text
  const auto& auth = sievedrv::kDispInLogRecords[26];     // sa, sa_spi, summary, sa_name
  const auto& del_dyn = sievedrv::kDispInLogRecords[20];  // no fields
  const Bytes header = {0x45, 0, 0, 20, 0, 1, 0, 0, 64, 50, 0, 0, 1, 1, 1, 1, 2, 2, 2, 2};
  const Bytes good_filt = le32(7) + Bytes{3, 0, 1, 0} + le32(20) + header + le32(3) + str("rr");
  struct Case {
    const char* what;
    const sievedrv::LogRecord& record;
    Bytes bytes;
    bool ok;
  };
  const Case cases[] = {
      {"policy event", filt, good_filt, true},
      {"one byte more", filt, good_filt + Bytes{0}, false},
      {"one byte less", filt, Bytes(good_filt.begin(), good_filt.end() - 1), false},
      {"block longer than the record", filt, le32(7) + Bytes{3, 0, 1, 0} + le32(200) + header, false},
      {"empty counted text", filt, le32(7) + Bytes{3, 0, 1, 0} + le32(20) + header + le32(0), false},
      {"counted text without NUL", filt, le32(7) + Bytes{3, 0, 1, 0} + le32(20) + header + le32(2) + Bytes{'r', 'r'},
       false},
      {"counters", del, le32(1) + le32(2) + le32(32) + zeros(32), true},
      {"length field cut", del, le32(1) + le32(2) + Bytes{32, 0}, false},
      {"texts", not_found, str("rule") + str("proc"), true},
      {"more after the last text, NUL-ended", not_found, str("rule") + str("proc") + str("x"), true},
      {"more after the last text", not_found, str("rule") + str("proc") + Bytes{'x'}, false},
      {"second text without NUL", not_found, str("rule") + Bytes{'p'}, false},
      {"SA event", auth, kCtx + kSpi + kEsp + str("sa"), true},
      {"summary cut", auth, kCtx + kSpi + Bytes(kEsp.begin(), kEsp.begin() + 15), false},
      // Bytes 14 and 15 tell of a 20-byte summary: the name's bytes are not taken for its end.
      {"20-byte summary given 16", auth, kCtx + kSpi + Bytes(kTcp.begin(), kTcp.begin() + 16) + str("s"), false},
      {"no fields", del_dyn, str("x"), false},
      {"empty", auth, {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A copy of exactly the record's size, so that a read past it shows under the sanitizer.
    std::vector<uint8_t> exact(c.bytes);
    const auto f = klog_read_fields(c.record, exact.empty() ? nullptr : exact.data(), exact.size());
    EXPECT_EQ(f.has_value(), c.ok);
  }
  const auto f = klog_read_fields(filt, good_filt.data(), good_filt.size());
  ASSERT_TRUE(f);
  EXPECT_EQ(f->number(LogField::value), 7u);
  EXPECT_EQ(f->number(LogField::iface), 3u);
  EXPECT_EQ(f->number(LogField::packet_flags), 1u);
  EXPECT_EQ(f->get(LogField::block).size(), 20u);
  EXPECT_EQ(f->text(LogField::counted_text), "rr");
  // A field the row lacks reads as nothing.
  EXPECT_TRUE(f->get(LogField::sa).empty());
  EXPECT_EQ(f->number(LogField::value, 1), 0u);
}

TEST(KlogDecode, DynamicFilterSelectors) {
  const Bytes sel =
      range(0x0A000001, 0x0A000001, 0, 0xFFFF, 0, 255, 6, 6) + range(0x0A000002, 0x0A000002, 80, 80, 0, 255, 6, 6);
  Bytes block = kCtx + le32(0x10) + zeros(4) + le32(0x22) + zeros(4) + le32(60);
  Bytes rec = sel + block + kTcp + Bytes{1, 0} + str("rule") + str("proc");
  auto ev = klog_decode(KlogInterface::disp_out, 29, rec.data(), rec.size());
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->context, "0102030405060708");
  EXPECT_EQ(klog_event_text(*ev),
            "DRV\tFW TCP 60 10.0.0.1:1025 => 10.0.0.2:80. Firewall procedure \"proc\" of rule \"rule(#10)\": dynamic "
            "filter created (#22) with ttl 60 and selector for output and input packets "
            "(10.0.0.2|TCP:80<->10.0.0.1|TCP)");
}

TEST(KlogDecode, TrafficWatchPeriods) {
  struct Case {
    uint64_t dropped;
    uint32_t period;
    uint32_t next;
  };
  const Case cases[] = {{12000, 10, 5}, {500, 10, 5}, {50, 10, 15}, {0, 30, 30}, {0, 10, 15}, {150, 5, 5}};
  for (const auto& c : cases) {
    Bytes before(kDispStatSize), now(kDispStatSize);
    std::memcpy(now.data() + 176, le64(c.dropped).data(), 8);
    std::memcpy(now.data() + 104, le64(77).data(), 8);
    auto step = disp_traffic_watch_step(before.data(), now.data(), c.period);
    EXPECT_EQ(step.next_period, c.next) << c.dropped;
    EXPECT_EQ(bool(step.message), c.dropped != 0);
    if (c.dropped == 12000) {
      EXPECT_EQ(klog_event_text(*step.message),
                "DRV\tATTENTION: Too much network traffic in the last 10 seconds. Dropped packets rx/tx: 12000 / 0. "
                "Processed packets (bytes): 77 (0) / 0 (0)");
    }
  }
}

TEST(KlogDecode, MutatedRecordsNeverBreakTheDecoders) {
  std::mt19937 rng(621);
  auto cases = decode_cases();
  const KlogInterface ifaces[] = {KlogInterface::disp_in, KlogInterface::disp_out, KlogInterface::disp,
                                  KlogInterface::fw};
  for (size_t i = 0; i < vt_test::cases(50000); ++i) {
    Bytes rec = cases[rng() % cases.size()].record;
    int edits = int(rng() % 5);
    for (int e = 0; e < edits && !rec.empty(); ++e) {
      switch (rng() % 4) {
        case 0:
          rec[rng() % rec.size()] = uint8_t(rng());
          break;
        case 1:
          rec.resize(rng() % (rec.size() + 1));
          break;
        case 2:
          rec.push_back(uint8_t(rng()));
          break;
        default:
          rec[rng() % rec.size()] = 0;
      }
    }
    KlogInterface iface = ifaces[rng() % 4];
    uint32_t method = rng() % 50;
    auto ev = klog_decode(iface, method, rec.data(), rec.size());
    if (ev) {
      EXPECT_FALSE(klog_event_text(*ev).empty());
    }
  }
}

}  // namespace
}  // namespace kernel_link
