// Wire forms of the driver's messages, as golden bytes, and read back by the daemon's own decoders.
#include <kernel_link/kcall.h>
#include <kernel_link/klog.h>
#include <sievedrv/log_layout.h>
#include <wire/bytes.h>
#include <vt_test/depth.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "core/interfaces.h"
#include "pcap/wire.h"

namespace sm = sievedrv_mod;
namespace kl = kernel_link;

namespace {

using Bytes = std::vector<uint8_t>;

// An IPv4 packet: header fields given, the rest of `extra` after the header.
Bytes packet(uint8_t proto, uint16_t frag, const Bytes& l4, uint8_t ihl = 5) {
  // The header length is given in 32-bit words, so 5 makes 20 bytes. The total length at bytes 2
  // and 3 is computed from both parts, high byte first: 12 bytes of UDP give 32. The word `frag`
  // goes in whole, flags and offset together, and the checksum stays zero.
  Bytes p(ihl * 4, 0);
  p[0] = uint8_t(0x40 | ihl);
  const uint32_t total = uint32_t(p.size() + l4.size());
  p[2] = uint8_t(total >> 8);
  p[3] = uint8_t(total);
  p[4] = 0xAB;
  p[5] = 0xCD;
  p[6] = uint8_t(frag >> 8);
  p[7] = uint8_t(frag);
  p[8] = 64;
  p[9] = proto;
  const uint8_t addrs[8] = {10, 0, 0, 1, 192, 0, 2, 7};
  std::memcpy(&p[12], addrs, 8);
  p.insert(p.end(), l4.begin(), l4.end());
  return p;
}

// 20 bytes is the longest summary; the returned count tells whether the transport part was
// written. `held` may be less than the packet's size, to act out a packet cut short.
Bytes summary_of(const Bytes& p, uint32_t held) {
  uint8_t s[20];
  const uint32_t n = sm::pkt_summary(p.data(), held, s);
  return Bytes(s, s + n);
}

// A summary is the two addresses, total length, identification and fragment word, then the header
// length in words and the protocol. Bit 7 of the header length byte says that four transport bytes
// follow: 0x85 goes with 20 bytes, 0x05 with 16.
TEST(Wire, PacketSummaries) {
  const Bytes udp = packet(17, 0, {0x30, 0x39, 0x00, 0x35, 0, 12, 0, 0, 1, 2, 3, 4});
  // These 12 bytes include the ports but not a whole 20-byte TCP header, so the summary stays in
  // its short form. 0x4000 is the don't-fragment flag.
  const Bytes tcp12 = packet(6, 0x4000, {0x01, 0xBB, 0xC0, 0x01, 0, 0, 0, 1, 0, 0, 0, 0});
  const Bytes tcp =
      packet(6, 0x4000, Bytes{0x01, 0xBB, 0xC0, 0x01, 0, 0, 0, 1, 0, 0, 0, 0, 0x50, 0x02, 0xFF, 0xFF, 0, 0, 0, 0});
  // The offset 0xB9 is 185 units of 8 bytes, or 1480. A later fragment carries no transport
  // header, so its first bytes must not be taken for ports.
  const Bytes second = packet(17, 0x00B9, {0x30, 0x39, 0x00, 0x35, 0, 12, 0, 0});
  // The four transport bytes are taken from two places: type and code from the start, the
  // identifier from bytes 4 and 5. The checksum 0x1234 between them is left out.
  const Bytes icmp = packet(1, 0, {8, 0, 0x12, 0x34, 0xBE, 0xEF, 0, 1});
  const Bytes esp = packet(50, 0, {0, 0, 0, 1, 0, 0, 0, 1});
  struct Case {
    const char* what;
    Bytes ip;
    uint32_t held;
    Bytes expect;
  };
  // With 27 bytes held, only seven of UDP's eight header bytes are there, which already gives the
  // short form. The length still reads 32, as it comes from the header and not from what is held.
  // Below 20 bytes nothing is read and the summary is 16 zero bytes.
  const Case cases[] = {
      {"UDP with ports", udp, uint32_t(udp.size()), {10,   0,    0, 1, 192,  0,  2,    7,    0,    32,
                                                     0xAB, 0xCD, 0, 0, 0x85, 17, 0x30, 0x39, 0x00, 0x35}},
      {"TCP with 12 bytes after the header",
       tcp12,
       uint32_t(tcp12.size()),
       {10, 0, 0, 1, 192, 0, 2, 7, 0, 32, 0xAB, 0xCD, 0x40, 0, 0x05, 6}},
      {"TCP with its header", tcp, uint32_t(tcp.size()), {10,   0,    0,    1, 192,  0, 2,    7,    0,    40,
                                                          0xAB, 0xCD, 0x40, 0, 0x85, 6, 0x01, 0xBB, 0xC0, 0x01}},
      {"second fragment",
       second,
       uint32_t(second.size()),
       {10, 0, 0, 1, 192, 0, 2, 7, 0, 28, 0xAB, 0xCD, 0x00, 0xB9, 0x05, 17}},
      {"ICMP type, code, identifier", icmp, uint32_t(icmp.size()), {10,   0,    0, 1, 192,  0, 2, 7, 0,    28,
                                                                    0xAB, 0xCD, 0, 0, 0x85, 1, 8, 0, 0xBE, 0xEF}},
      {"other protocol", esp, uint32_t(esp.size()), {10, 0, 0, 1, 192, 0, 2, 7, 0, 28, 0xAB, 0xCD, 0, 0, 0x05, 50}},
      {"UDP cut before its ports end", udp, 27, {10, 0, 0, 1, 192, 0, 2, 7, 0, 32, 0xAB, 0xCD, 0, 0, 0x05, 17}},
      {"under 20 bytes", udp, 19, Bytes(16, 0)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(summary_of(c.ip, c.held), c.expect) << c.what;
    // The daemon reads the same length from bytes 14 and 15.
    const Bytes s = summary_of(c.ip, c.held);
    EXPECT_EQ(kl::klog_summary_length(s.data()), s.size()) << c.what;
  }
}

TEST(Wire, HeaderBytesOfPolicyEvents) {
  // The data offset 0x80 stands for 8 words, so the TCP header is 32 bytes with its options.
  Bytes syn_l4 = {0x01, 0xBB, 0xC0, 0x01, 0, 0, 0, 1, 0, 0, 0, 0, 0x80, 0x02, 0xFF, 0xFF, 0, 0, 0, 0};
  syn_l4.resize(32, 1);  // 12 bytes of options
  const Bytes syn = packet(6, 0, syn_l4);
  Bytes ack_l4 = syn_l4;
  // Only the flags differ from the SYN. The SYN keeps its options, 20 + 32 = 52 bytes, while the
  // ACK stops after the fixed header at 40.
  ack_l4[13] = 0x10;
  const Bytes ack = packet(6, 0, ack_l4);
  const Bytes udp = packet(17, 0, {1, 2, 3, 4, 0, 12, 0, 0, 9, 9, 9, 9});
  const Bytes frag = packet(17, 0x0010, {1, 2, 3, 4, 0, 12, 0, 0});
  struct Case {
    const char* what;
    const Bytes& ip;
    uint32_t held;
    size_t expect;
  };
  const Case cases[] = {
      {"SYN with options", syn, uint32_t(syn.size()), 52},
      {"ACK", ack, uint32_t(ack.size()), 40},
      {"UDP", udp, uint32_t(udp.size()), 28},
      {"later fragment", frag, uint32_t(frag.size()), 20},
      {"cut short", syn, 30, 30},
  };
  for (const auto& c : cases) {
    const Bytes h = sm::pkt_header_bytes(c.ip.data(), c.held);
    EXPECT_EQ(h.size(), c.expect) << c.what;
    EXPECT_EQ(h, Bytes(c.ip.begin(), c.ip.begin() + h.size())) << c.what;
  }
  // Less than an IPv4 header gives 20 zero bytes instead of a shorter result, so the length can
  // exceed what was held.
  EXPECT_EQ(sm::pkt_header_bytes(syn.data(), 12), Bytes(20, 0));

  // disp_log 1: handle, interface id, flags, L, header bytes, N, name with NUL.
  sm::pkt_seg* seg = nullptr;
  std::memcpy(sm::pkt_alloc(&seg, 0, 0, uint32_t(udp.size()), 0), udp.data(), udp.size());
  // The descriptor lives on the stack and merely points to the segment, so the test frees the
  // segment itself at the end.
  sm::pkt_desc d;
  d.first = seg;
  d.flags = 5;
  d.iface = 3;
  // Numbers are little-endian, and only the low 32 bits of the 64-bit handle go out:
  // 0x5555555511223344 becomes 44 33 22 11. The length 28 is 20 bytes of IPv4 and 8 of UDP; the
  // four payload bytes are not logged.
  Bytes expect = {0x44, 0x33, 0x22, 0x11, 3, 0, 5, 0, 28, 0, 0, 0};
  expect.insert(expect.end(), udp.begin(), udp.begin() + 28);
  // The count includes the NUL, so "web" counts 4.
  expect.insert(expect.end(), {4, 0, 0, 0, 'w', 'e', 'b', 0});
  EXPECT_EQ(sm::disp_log_filt(0x5555555511223344ull, &d, seg, "web"), expect);
  for (uint32_t m = 0; m < 5; ++m) {
    const uint64_t counters[4] = {1, 2, 3, 4};
    // The position in this array is the method number given to the decoder. Methods 1 and 2 share
    // one form, so the same function builds both.
    const Bytes forms[5] = {sm::disp_log_no_flt(&d, seg), sm::disp_log_filt(7, &d, seg, "a"),
                            sm::disp_log_filt(0, &d, seg, "b"),
                            sm::disp_log_filt_drop_after_decap(7, &d, seg, "c", 0x1122, 0xC0FFEE),
                            sm::disp_log_del_dynfilter(7, 30, counters)};
    EXPECT_TRUE(kl::klog_decode(kl::KlogInterface::disp, m, forms[m].data(), forms[m].size()).has_value())
        << "disp_log " << m;
  }
  sm::pkt_free(seg);
}

TEST(Wire, BundleRequestsAndIkeStream) {
  const uint8_t sel[16] = {6, 0, 0, 0, 10, 0, 0, 1, 192, 0, 2, 7, 0x30, 0x39, 0, 80};
  const Bytes s = sm::fwrap_sfilt_bundle_request(0x0102030405060708ull, sel);
  // The 4 stands for the call word, which the returned bytes do not include: 8 bytes of reference
  // and 16 of selector make 24.
  ASSERT_EQ(s.size() + 4, 28u);
  EXPECT_EQ(Bytes(s.begin(), s.begin() + 8), (Bytes{8, 7, 6, 5, 4, 3, 2, 1}));
  EXPECT_EQ(Bytes(s.begin() + 8, s.end()), Bytes(sel, sel + 16));
  const Bytes d = sm::fwrap_dfilt_bundle_request(1, 2, 0xAABBCCDD, sel);
  // Two 8-byte numbers, a 4-byte one and the 16-byte selector.
  ASSERT_EQ(d.size(), 36u);
  EXPECT_EQ(Bytes(d.begin() + 16, d.begin() + 20), (Bytes{0xDD, 0xCC, 0xBB, 0xAA}));
  // ESP without its IPv4 header behind the reference; a header length past the packet gives nothing.
  Bytes esp = packet(50, 0, {0, 0, 1, 0, 0, 0, 0, 9, 0xEE});
  const Bytes p = sm::ike_sock_send_payload(0x42, esp.data(), uint32_t(esp.size()));
  ASSERT_EQ(p.size(), 8u + 9);
  EXPECT_EQ(Bytes(p.begin() + 8, p.end()), Bytes(esp.begin() + 20, esp.end()));
  // The low half of this byte now claims 15 words, a header of 60 bytes, while the packet has 29.
  esp[0] = 0x4F;
  EXPECT_TRUE(sm::ike_sock_send_payload(0x42, esp.data(), uint32_t(esp.size())).empty());
  // fw_log forms read back.
  const Bytes load = sm::fw_log_load_msg("proc", "file.fw", "loaded");
  EXPECT_TRUE(kl::klog_decode(kl::KlogInterface::fw, 0, load.data(), load.size()).has_value());
  // The method number settles how many texts are needed: three for method 1, two for method 2.
  const Bytes failed = sm::fw_log_texts(1, {"a", "b", "c"});
  EXPECT_TRUE(kl::klog_decode(kl::KlogInterface::fw, 1, failed.data(), failed.size()).has_value());
  const Bytes missing = sm::fw_log_texts(2, {"a", "b"});
  EXPECT_TRUE(kl::klog_decode(kl::KlogInterface::fw, 2, missing.data(), missing.size()).has_value());
}

// Event arguments with a distinct value in every field.
struct Distinct {
  uint8_t sel[32] = {};
  uint8_t sel2[32] = {};
  sm::LogArgs a;
  Distinct() {
    // Each 32-byte selector is made of two 16-byte halves that begin with the protocol. 6 in one
    // selector and 17 in the other make a mix-up of the two visible.
    sel[0] = 6;
    sel[16] = 6;
    sel2[0] = 17;
    sel2[16] = 17;
    a.r = 0x1122334455667788ull;
    a.filter = 0x0000000100000002ull;
    a.ff = 1;
    a.fn = "filter";
    a.sa = 0xAA;
    a.spi = 0xC0FFEE;
    a.sn = "sa";
    a.u4[0] = 1400;
    a.u4[1] = 2;
    a.u4[2] = 3;
    a.u4[3] = 4;
    a.u8 = 5;
    a.b1 = 3;
    a.t[0] = "proc";
    a.t[1] = "text";
    a.sel = sel;
    a.sel2 = sel2;
    a.spi4 = 0x01020304;
  }
};

// The callers as an engine makes them.
const sm::CallerState& callers() {
  // Built on first use, because the table below takes addresses inside it while the namespace's
  // own objects are being initialized.
  static const sm::CallerState c;
  return c;
}

// The events are listed by method number, with a null slot for a method the engine never sends.
struct EventTable {
  const sievedrv::LogRecord* const* events;
  uint32_t count;
  const sievedrv::LogInterface* layout;
  const kl::ImplInterface* daemon;
  kl::KlogInterface iface;
  const sm::WrapCaller* caller;
};
const EventTable kEventTables[] = {
    {sm::kDispInLog, sm::kDispInEvents, &sievedrv::kDispInLogInterface, &kl::disp_in_log, kl::KlogInterface::disp_in,
     &callers().disp_in_log},
    {sm::kDispOutLog, sm::kDispOutEvents, &sievedrv::kDispOutLogInterface, &kl::disp_out_log,
     kl::KlogInterface::disp_out, &callers().disp_out_log},
};

// The engine binds, and the daemon registers, every method under the number and name of its row.
TEST(Wire, CallerListsAndDaemonFollowTheRows) {
  struct Case {
    const sievedrv::LogInterface* layout;
    const sm::WrapCaller* caller;
    const kl::ImplInterface* daemon;
  };
  const Case cases[] = {
      {&sievedrv::kDispInLogInterface, &callers().disp_in_log, &kl::disp_in_log},
      {&sievedrv::kDispOutLogInterface, &callers().disp_out_log, &kl::disp_out_log},
      {&sievedrv::kDispLogInterface, &callers().disp_log, &kl::disp_log},
      {&sievedrv::kFwLogInterface, &callers().fw_log, &kl::fw_log},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.layout->name);
    EXPECT_STREQ(c.caller->name, c.layout->name);
    EXPECT_STREQ(c.daemon->name, c.layout->name);
    // The counts are fatal checks because the loop after them indexes both method lists with the
    // row's number.
    ASSERT_EQ(c.caller->method_count, c.layout->records.size());
    ASSERT_EQ(c.daemon->method_count, c.layout->records.size());
    for (const auto& r : c.layout->records) {
      EXPECT_STREQ(c.caller->methods[r.method].name, r.name);
      EXPECT_STREQ(c.daemon->methods[r.method].name, r.name);
    }
  }
}

// Every event the engine sends, written by its writer and walked by the daemon's reader: each field holds what the
// event gave it, and the daemon makes a message of the record.
TEST(Wire, EveryLogEventRoundTripsFieldByField) {
  using sievedrv::LogField;
  const Distinct d;
  const Bytes udp = packet(17, 0, {0x30, 0x39, 0x00, 0x35, 0, 12, 0, 0, 1, 2, 3, 4});
  const Bytes tcp12 = packet(6, 0, {1, 2, 3, 4, 0, 0, 0, 1, 0, 0, 0, 0});
  size_t sent = 0;
  for (const auto& t : kEventTables) {
    for (uint32_t m = 0; m < t.count; ++m) {
      const sievedrv::LogRecord* rec = t.events[m];
      if (!rec) continue;
      SCOPED_TRACE(rec->name);
      ++sent;
      // The two packets give a 20-byte and a 16-byte summary, so the fields behind it are read at
      // both possible positions.
      for (const Bytes* ip : {&udp, &tcp12}) {
        const Bytes s = summary_of(*ip, uint32_t(ip->size()));
        const Bytes bytes = sm::log_encode(rec, d.a, s.data(), uint32_t(s.size()));
        ASSERT_FALSE(bytes.empty());
        const auto f = kl::klog_read_fields(*rec, bytes.data(), bytes.size());
        ASSERT_TRUE(f.has_value());
        size_t values = 0, texts = 0, selectors = 0;
        for (size_t i = 0; i < rec->fields.size(); ++i) {
          const LogField k = rec->fields[i];
          const auto got = f->bytes[i];
          auto number = [&](uint64_t want) {
            // Fields are looked up by kind and occurrence, so this counts the fields of the same
            // kind before position i: the third value field gets 2.
            const size_t nth = size_t(std::count(rec->fields.begin(), rec->fields.begin() + i, k));
            EXPECT_EQ(f->number(k, nth), want) << i;
          };
          auto text = [&](std::string_view want) {
            EXPECT_EQ(std::string_view(reinterpret_cast<const char*>(got.data()), got.size()), want) << i;
          };
          switch (k) {
            case LogField::ref:
              number(d.a.r);
              break;
            case LogField::filter:
              number(d.a.filter);
              break;
            case LogField::filter_flags:
              number(d.a.ff);
              break;
            case LogField::filter_name:
              text(d.a.fn);
              break;
            case LogField::sa:
              number(d.a.sa);
              break;
            case LogField::sa_spi:
              number(d.a.spi);
              break;
            case LogField::sa_name:
              text(d.a.sn);
              break;
            case LogField::summary:
              EXPECT_EQ(Bytes(got.begin(), got.end()), s);
              break;
            case LogField::value:
              // The n-th value field of a record must hold the n-th number of the arguments; texts
              // and the two selectors are paired by order in the same way. The counters start over
              // for each record.
              number(d.a.u4[values++]);
              break;
            case LogField::count:
              number(d.a.u8);
              break;
            case LogField::code:
              number(d.a.b1);
              break;
            case LogField::text:
              text(d.a.t[texts++]);
              break;
            case LogField::selector:
              EXPECT_EQ(Bytes(got.begin(), got.end()),
                        selectors++ == 0 ? Bytes(d.sel, d.sel + 32) : Bytes(d.sel2, d.sel2 + 32));
              break;
            case LogField::spi:
              number(d.a.spi4);
              break;
            default:
              // Kinds that only other records use, such as the interface or packet flags, end up
              // here, so an event row that gains one fails until it is handled.
              ADD_FAILURE() << "field the events do not carry";
          }
        }
        EXPECT_TRUE(kl::klog_decode(t.iface, rec->method, bytes.data(), bytes.size()).has_value());
        // Cut short or one byte longer, the record is refused (a record with texts may carry more before its end).
        EXPECT_FALSE(kl::klog_read_fields(*rec, bytes.data(), bytes.size() - 1).has_value());
        // The added byte is 1, so it cannot pass for the NUL that ends a text.
        Bytes longer = bytes;
        longer.push_back(1);
        EXPECT_FALSE(kl::klog_read_fields(*rec, longer.data(), longer.size()).has_value());
      }
    }
  }
  // 85 events in all. Null slots are skipped silently, so without this count an event lost from a
  // table would go unnoticed.
  EXPECT_EQ(sent, 47u - 2 + 42 - 2);
}

// The policy events and firewall-procedure records, walked back.
TEST(Wire, PolicyAndProcedureRecordsRoundTrip) {
  using sievedrv::LogField;
  const Bytes udp = packet(17, 0, {1, 2, 3, 4, 0, 12, 0, 0, 9, 9, 9, 9});
  sm::pkt_seg* seg = nullptr;
  std::memcpy(sm::pkt_alloc(&seg, 0, 0, uint32_t(udp.size()), 0), udp.data(), udp.size());
  sm::pkt_desc d;
  d.first = seg;
  d.flags = 5;
  d.iface = 3;
  // The last counter needs more than 32 bits, which shows whether the record keeps all 64.
  const uint64_t counters[4] = {1, 2, 3, 0x1000000000ull};
  struct Case {
    uint32_t method;
    Bytes record;
  };
  const Case cases[] = {
      {0, sm::disp_log_no_flt(&d, seg)},
      {1, sm::disp_log_filt(0x77, &d, seg, "rule")},
      {2, sm::disp_log_filt(0x77, &d, seg, "rule")},
      {3, sm::disp_log_filt_drop_after_decap(0x77, &d, seg, "rule", 0x1122, 0xC0FFEE)},
      {4, sm::disp_log_del_dynfilter(0x77, 30, counters)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method);
    const auto f = kl::klog_read_fields(sievedrv::kDispLogRecords[c.method], c.record.data(), c.record.size());
    ASSERT_TRUE(f.has_value());
    // The first value is the filter's handle; method 0 reports that no filter matched, so it must
    // read 0.
    EXPECT_EQ(f->number(LogField::value), 0x77u * (c.method != 0));
    if (c.method == 4) {
      EXPECT_EQ(f->number(LogField::value, 1), 30u);
      // Four counters of 8 bytes each, so the last one starts at byte 24.
      const auto b = f->get(LogField::block);
      ASSERT_EQ(b.size(), 32u);
      EXPECT_EQ(wire::load_le64(b.data() + 24), counters[3]);
      // This record describes a filter and no packet, so the interface, flags and header checks
      // below do not apply to it.
      continue;
    }
    EXPECT_EQ(f->number(LogField::iface), 3u);
    EXPECT_EQ(f->number(LogField::packet_flags), 5u);
    const auto h = f->get(LogField::block);
    EXPECT_EQ(Bytes(h.begin(), h.end()), Bytes(udp.begin(), udp.begin() + 28));
    if (c.method >= 1) {
      EXPECT_EQ(f->text(LogField::counted_text), "rule");
    }
    if (c.method == 3) {
      EXPECT_EQ(f->number(LogField::sa), 0x1122u);
      EXPECT_EQ(f->number(LogField::sa_spi), 0xC0FFEEu);
    }
  }
  sm::pkt_free(seg);
  // The third text is longer than the writer allows: it is cut to 2000 characters, and the record
  // must still read back whole.
  const Bytes load = sm::fw_log_load_msg("rule", "proc", std::string(3000, 'x'));
  const auto f = kl::klog_read_fields(sievedrv::kFwLogRecords[0], load.data(), load.size());
  ASSERT_TRUE(f.has_value());
  EXPECT_EQ(f->text(LogField::text, 0), "rule");
  EXPECT_EQ(f->text(LogField::text, 1), "proc");
  EXPECT_EQ(f->text(LogField::text, 2), std::string(2000, 'x'));
  // A text count that is not the method's gives nothing.
  EXPECT_TRUE(sm::fw_log_texts(2, {"a", "b", "c"}).empty());
  EXPECT_TRUE(sm::fw_log_texts(3, {"a", "b"}).empty());
}

TEST(Wire, DynamicFilterFormLength) {
  uint8_t sel[32] = {};
  sm::LogArgs a;
  a.sel = sel;
  const Bytes udp = packet(17, 0, {0x30, 0x39, 0x00, 0x35, 0, 8, 0, 0});
  const Bytes esp = packet(50, 0, {0, 0, 0, 1});
  const sievedrv::LogRecord* symm = sm::kDispInLog[38];
  const sievedrv::LogRecord* asymm = sm::kDispInLog[39];
  // Makes sure that slot 38 is the event whose length is worked out below.
  ASSERT_STREQ(symm->name, "disp_in_log_fw_new_symm_dynfilter_wrapper");
  const Bytes s20 = summary_of(udp, uint32_t(udp.size())), s16 = summary_of(esp, uint32_t(esp.size()));
  // 82 bytes with the call word, 4 more with a transport part, 32 more with a second selector, plus the texts.
  EXPECT_EQ(4 + sm::log_encode(symm, a, s16.data(), 16).size(), 82u + 2);
  // The 2 is for the NULs of the two texts, both still empty.
  EXPECT_EQ(4 + sm::log_encode(symm, a, s20.data(), 20).size(), 86u + 2);
  a.fn = "parent";
  a.t[0] = "why";
  // "parent" takes 7 bytes and "why" 4 with their NULs, which makes 129. The second selector was
  // never set, yet its 32 bytes are still part of the form.
  EXPECT_EQ(4 + sm::log_encode(asymm, a, s20.data(), 20).size(), 86u + 32 + 7 + 4);
  // Never sent, or a record the events cannot fill: nothing.
  EXPECT_TRUE(sm::log_encode(sm::kDispInLog[6], a, s20.data(), 20).empty());
  EXPECT_TRUE(sm::log_encode(&sievedrv::kDispLogRecords[0], a, s20.data(), 20).empty());
}

// Random packets of any length: the summary never reads past what is held and always has a length the daemon
// agrees with.
TEST(Wire, SummariesOfRandomBytes) {
  // The fixed seed gives the same packets on each run, so a failure can be repeated.
  std::mt19937 rng(110);
  const size_t n = vt_test::cases(20000, 2000);
  for (size_t i = 0; i < n; ++i) {
    // Lengths run from 0 to 79, which covers packets too short for an IPv4 header as well as ones
    // with room for options. The first byte is random too, so the header length often contradicts
    // the size.
    Bytes p(rng() % 80);
    for (auto& b : p) b = uint8_t(rng());
    uint8_t s[20];
    const uint32_t len = sm::pkt_summary(p.data(), uint32_t(p.size()), s);
    ASSERT_TRUE(len == 16 || len == 20);
    ASSERT_EQ(kl::klog_summary_length(s), len);
    const Bytes h = sm::pkt_header_bytes(p.data(), uint32_t(p.size()));
    // The lower bound of 20 is for packets shorter than an IPv4 header, which give 20 zero bytes;
    // longer ones must not give more than they hold.
    ASSERT_LE(h.size(), std::max<size_t>(p.size(), 20));
  }
}

}  // namespace
