// The stubs' requests as the engine double records them, the replies they accept, and the callbacks they handle.
#include <engine_double.h>

#include <gtest/gtest.h>
#include <kernel_link/kcall_callbacks.h>
#include <kernel_link/kcall_stubs.h>
#include <optstore/listener.h>
#include <registry/registry.h>
#include <sys/stat.h>
#include <vt_test/private_root.h>

#include <arpa/inet.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>

namespace kernel_link {
namespace {

using kernel_link_test::EngineDouble;
using kernel_link_test::to_hex;
using Bytes = std::vector<uint8_t>;

// Takes two digits per byte; an odd digit at the end is dropped, and text that is not hex makes
// stoul throw, which fails the test.
Bytes from_hex(const std::string& h) {
  Bytes b;
  for (size_t i = 0; i + 1 < h.size(); i += 2) b.push_back(uint8_t(std::stoul(h.substr(i, 2), nullptr, 16)));
  return b;
}

// The left side is taken by value and extended, so the operands of the caller stay as they were.
Bytes operator+(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// The text must not decode to more bytes than a Range16 holds, because the copy goes by the length
// of the text. kR1 and kR2 give 16 bytes; a shorter text would leave zeros at the end.
Range16 range(const char* hex) {
  Range16 r{};
  Bytes b = from_hex(hex);
  std::copy(b.begin(), b.end(), r.begin());
  return r;
}

// 10.0.0.1 TCP any port .. 10.0.0.1 TCP; 10.0.0.2 TCP 80 .. 10.0.0.2 TCP 80 (host-order addresses).
const char* kR1 =
    "0100000a00000006"
    "0100000affff0006";
// One end of a range is 8 bytes: 0200000a is 0x0A000002 in little-endian order, 5000 is port 80,
// then a zero byte and protocol 6.
const char* kR2 =
    "0200000a50000006"
    "0200000a50000006";

// Connects the kcall stubs to an engine double in a temporary folder. The double keeps the calls
// it gets and gives back the replies a test scripts; last and count read that record. The
// settings, bindings and connection are process-wide, so SetUp and TearDown put them in place and
// take them away around each test.
class StubsTest : public ::testing::Test {
protected:
  void SetUp() override {
    char tmpl[] = "/tmp/kstubXXXXXX";
    dir_ = mkdtemp(tmpl);
    mkdir((dir_ + "/dev").c_str(), 0700);
    dbl_ = std::make_unique<EngineDouble>(dir_ + "/dev/SIEVEDRV");
    // The double has to listen before kcall_init_at connects to it at the end of SetUp.
    ASSERT_TRUE(dbl_->start());
    // kcall_ldef_set keeps the policy in the registry file, here the private root's.
    std::filesystem::create_directories(std::filesystem::path(registry::defaultPath()).parent_path());
    {
      // These values have to be in place before kcall_init_at, since the engine parameters are
      // sent at start and the first test compares that record with them.
      auto& pcap = ZOZIDUV::server.PCAP;
      // The guard ends with this block, so the lock is no longer held while kcall_init_at runs.
      ZOZIDUV::Server::Guard g(pcap.lock());
      pcap.THREADS_MASK.value = "0xF, 3";
      pcap.PKT_QUEUE.value = 1000;
      pcap.PKT_ORDER.value = 1;
      pcap.FCACHE_LINES.value = 4096;
      pcap.FCACHE_ICMP.value = true;
      pcap.FCACHE_ALWAYS_INVALIDATE.value = 0;
      pcap.FWD_PKT_NO_QUEUE.value = false;
      pcap.PKT_LIST.value = 2;
    }
    uint32_t error = 0;
    ASSERT_TRUE(kcall_init_at(dir_ + "/dev/SIEVEDRV", nullptr, &error)) << error;
  }
  void TearDown() override {
    // The connection is closed before the double goes away, and the folder is removed last because
    // the double's path lies in it.
    kcall_fini();
    // Empty bindings replace those a test has set, whose lambdas refer to local variables of that
    // test; the next test must not find them.
    kcall_set_bindings({});
    dbl_.reset();
    std::filesystem::remove_all(dir_);
  }
  // Hex of the payload of the last call of the method, and how many calls it had.
  std::string last(const std::string& method, size_t* count = nullptr, uint32_t* capacity = nullptr) {
    // An empty result can mean no call or a call without payload; the count tells them apart. When
    // the method was not called, capacity keeps the value the caller gave it.
    std::string hex;
    size_t n = 0;
    for (const auto& c : dbl_->calls()) {
      if (c.method != method) continue;
      hex = to_hex(c.payload);
      if (capacity) *capacity = c.capacity;
      ++n;
    }
    if (count) *count = n;
    return hex;
  }
  size_t count(const std::string& method) {
    size_t n = 0;
    last(method, &n);
    return n;
  }

  std::string dir_;
  std::unique_ptr<EngineDouble> dbl_;
};

TEST_F(StubsTest, EngineParametersAreSentAtStartAndOnChange) {
  uint32_t capacity = 0;
  EXPECT_EQ(last("pcap_zoziduv_set_wrapper", nullptr, &capacity),
            "03000000"
            "0f000000"
            "000000000000000000000000000000000000000000000000"  // THREADS_MASK "0xF, 3": the last word is word 0
            "e8030000"
            "01000000"
            "00100000"
            "08000000"  // PKT_QUEUE, PKT_ORDER, FCACHE_LINES, FCACHE_LINE_SIZE (the engine's 8: 0 turns the cache off)
            "01000000"
            "00000000"
            "00000000"
            "02000000");  // FCACHE_ICMP, ..._ALWAYS_INVALIDATE, FWD_..., PKT_LIST
  // The record fills its capacity exactly: 32 bytes of mask and eight 4-byte numbers make 64.
  EXPECT_EQ(capacity, 64u);
  // A notification with true sends nothing and the next one with false sends the record again, so
  // the count goes from one to two just once.
  ZOZIDUV::server.PCAP.notifyChange(true);
  EXPECT_EQ(count("pcap_zoziduv_set_wrapper"), 1u);
  ZOZIDUV::server.PCAP.notifyChange(false);
  EXPECT_EQ(count("pcap_zoziduv_set_wrapper"), 2u);
}

// The processor mask as the front ends' check reads the text: processor n is bit n of word n / 32.
TEST_F(StubsTest, ThreadsMaskTextsBecomeTheProcessorsTheyName) {
  // The mask is eight 32-bit words, little-endian, written as 64 digits. In "1,3" bits 1 and 3
  // give 0x0a. In "x1,ffffffff" the last part is word 0 and x1 is word 1. In the dotted text the
  // first of eight parts is word 7, so 0x80000000 there is processor 255.
  const struct {
    const char* text;
    std::string mask;
  } rows[] = {
      {"1,3", "0a000000" + std::string(56, '0')},
      {"0-2", "07000000" + std::string(56, '0')},
      {"x1,ffffffff", "ffffffff01000000" + std::string(48, '0')},
      {"0x80000000.0.0.0.0.0.0.0", std::string(56, '0') + "00000080"},
      // Processor 256 is beyond the record's 256 bits.
      {"255-256", std::string(56, '0') + "00000080"},
      {"ALL", std::string(64, '0')},
      {"1 ", std::string(64, '0')},  // no processor list: every processor
  };
  for (const auto& row : rows) {
    {
      auto& pcap = ZOZIDUV::server.PCAP;
      // The lock is held just for the assignment and let go before notifyChange, which makes the
      // stub send the new value.
      ZOZIDUV::Server::Guard g(pcap.lock());
      pcap.THREADS_MASK.value = row.text;
    }
    ZOZIDUV::server.PCAP.notifyChange(false);
    EXPECT_EQ(last("pcap_zoziduv_set_wrapper").substr(0, 64), row.mask) << '"' << row.text << '"';
  }
}

TEST_F(StubsTest, EspSaAddRecordsBothWays) {
  SelectorBlock sel{1, {range(kR1), range(kR2)}};
  lpsadb_sa_params in;
  // The engine answers with flags of its own, and the stub writes them back into this structure.
  // The reply bytes 20 80 00 10 are 0x10008020 in little-endian order, so bit 0x8000 is new after
  // the call.
  in.flags = 0x10000020;  // 32-bit sequence numbers, UDP encapsulation kind 8
  in.protocol = 50;
  in.log_level = 1;
  in.sa_index = 7;
  in.spi = 0x11223344;
  in.selectors = &sel;
  in.name = "sa1";
  in.dpd_idle = 30;
  in.ike_sa_ref = 0x0102030405060708;
  in.peer_address = 0x0100000A;
  in.local_address = 0x0200000A;
  in.peer_port = 0x9411;
  in.local_port = 0x9411;
  in.soft_lifetime = 3000;
  in.hard_lifetime = 3600;
  in.replay_window = 64;
  in.transform[0] = 16, in.transform[1] = 8, in.transform[2] = 12;
  in.blob1 = Bytes(8, 0xAA);
  dbl_->set_reply("viz_sa", "viz_sadb_add_sa_wrapper", {0x20, 0x80, 0, 0x10});
  ASSERT_TRUE(kcall_viz_sadb_add_sa(in));
  EXPECT_EQ(in.flags, 0x10008020u);
  uint32_t capacity = 0;
  // Lengths stand before variable parts: 03000000 and the three letters of sa1, 08000000 and the
  // eight bytes of blob1, then a zero length for the empty blob2. The selector block is marked by
  // 01 and begins with its range count, 2, followed by its first member, 1. The three transform
  // values take 16 bits apiece.
  EXPECT_EQ(last("viz_sadb_add_sa_wrapper", nullptr, &capacity),
            "32"
            "00"
            "40000000"
            "20000010"
            "07000000"
            "44332211"
            "1e000000"
            "0807060504030201"
            "0a000001"
            "0a000002"
            "1194"
            "1194"
            "b80b0000"
            "100e0000"
            "0000000000000000"
            "0000000000000000"
            "01"
            "01"
            "03000000"
            "736131"
            "0807060504030201"
            "00"
            "00000000"
            "00000000"
            "00000000"
            "01"
            "02000000"
            "01000000"
            "0100000a00000006"
            "0100000affff0006"
            "0200000a50000006"
            "0200000a50000006"
            "1000"
            "0800"
            "0c00"
            "08000000"
            "aaaaaaaaaaaaaaaa"
            "00000000");
  EXPECT_EQ(capacity, kSaAddCapacity);

  // A copy, so its selectors pointer is still set. With the flags given here the second byte of
  // the record becomes 01 and the mark of the selector block 00, and no ranges are sent.
  lpsadb_sa_params out = in;
  out.flags = 0x10000001;
  out.tos = 0x10;
  out.spi = 0x55667788;
  out.blob2 = Bytes(4, 0xBB);
  dbl_->set_reply("viz_sa", "viz_sadb_add_sa_wrapper", {1, 0, 0, 0x10});
  ASSERT_TRUE(kcall_viz_sadb_add_sa(out));
  EXPECT_EQ(out.flags, 0x10000001u);
  EXPECT_EQ(last("viz_sadb_add_sa_wrapper"),
            "32"
            "01"
            "40000000"
            "01000010"
            "07000000"
            "88776655"
            "1e000000"
            "0807060504030201"
            "0a000001"
            "0a000002"
            "1194"
            "1194"
            "b80b0000"
            "100e0000"
            "0000000000000000"
            "0000000000000000"
            "01"
            "01"
            "03000000"
            "736131"
            "0807060504030201"
            "10"
            "00000000"
            "00000000"
            "00000000"
            "00"
            "1000"
            "0800"
            "0c00"
            "08000000"
            "aaaaaaaaaaaaaaaa"
            "04000000"
            "bbbbbbbb");

  // Refused without a call: another protocol, a record over the capacity; and a reply of the wrong size.
  const size_t before = count("viz_sadb_add_sa_wrapper");
  lpsadb_sa_params bad = in;
  bad.protocol = 52;
  EXPECT_FALSE(kcall_viz_sadb_add_sa(bad));
  // The structure holds a pointer into this string, so the string has to live until the call is
  // made.
  std::string long_name(8300, 'n');
  bad = in;
  bad.name = long_name.c_str();
  EXPECT_FALSE(kcall_viz_sadb_add_sa(bad));
  EXPECT_EQ(count("viz_sadb_add_sa_wrapper"), before);
  // Here the call does go out, and it is the three-byte answer that is refused: the flags need
  // four bytes.
  dbl_->set_reply("viz_sa", "viz_sadb_add_sa_wrapper", {1, 0, 0});
  EXPECT_FALSE(kcall_viz_sadb_add_sa(in));
}

TEST_F(StubsTest, StaticFilterIsSentAgainWhenTheEngineNeedsMoreRoom) {
  StaticFilter f;
  f.handle = 1;
  f.flags = 2;
  f.kind = 5;
  f.log_level = 1;
  f.local = {range(kR1)};
  f.remote = {range(kR2)};
  f.name = "f1";
  f.procedures = {"proc a"};
  // A block is two 4-byte numbers and two 16-byte ranges, 40 bytes together. The first number
  // counts the ranges and the second says how many of them belong to the first side.
  const std::string block = std::string(
                                "02000000"
                                "01000000") +
                            kR1 + kR2;
  // The leading number is the length of the whole answer with itself included: 4 + 40 + 40 = 84 =
  // 0x54.
  Bytes second = from_hex("54000000" + block + block);
  // An answer of four bytes that claims 200 (0xc8) tells the stub that the result did not fit, and
  // 200 is the capacity it has to offer the second time.
  dbl_->queue_reply("filt", "filt_push_static_filter_wrapper", from_hex("c8000000"));
  dbl_->queue_reply("filt", "filt_push_static_filter_wrapper", second);
  auto result = kcall_filt_push_static_filter(2, f, false);
  ASSERT_TRUE(result);
  EXPECT_EQ(result->outbound.first, 1u);
  ASSERT_EQ(result->inbound.ranges.size(), 2u);
  EXPECT_FALSE(result->copy_request);
  std::vector<std::pair<uint32_t, std::string>> sent;
  for (const auto& c : dbl_->calls())
    if (c.method == "filt_push_static_filter_wrapper") sent.push_back({c.capacity, to_hex(c.payload)});
  // The text "proc a" has six letters but is sent with length 8, followed by two zero bytes, while
  // the filter name f1 goes with its bare length of 2.
  const std::string record = std::string(
                                 "02"
                                 "0100000000000000"
                                 "02000000"
                                 "05"
                                 "01"
                                 "02000000"
                                 "01000000") +
                             kR1 + kR2 +
                             "02000000"
                             "6631"
                             "01"
                             "08000000"
                             "70726f6320610000";
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0], std::make_pair(512u, record));
  // The second request carries the same record, byte for byte; only the capacity changes, from 512
  // to the 200 the engine asked for.
  EXPECT_EQ(sent[1], std::make_pair(200u, record));
  // A second answer that still does not agree with its length is nothing.
  dbl_->queue_reply("filt", "filt_push_static_filter_wrapper", from_hex("c8000000"));
  // Two answers are queued because one push uses up to two. The second again claims 200 bytes and
  // has four, so the push ends without a result.
  dbl_->queue_reply("filt", "filt_push_static_filter_wrapper", from_hex("c8000000"));
  EXPECT_FALSE(kcall_filt_push_static_filter(2, f, true));
}

TEST_F(StubsTest, BundleInterfacesPolicyAndSmallCalls) {
  // The record has the handle, a pair count of 1, the outbound id 3, the inbound id 4, the
  // selector block and the bundle value 0 at the end.
  Bundle b{{3}, {4}, {1, {range(kR1), range(kR2)}}, 0};
  ASSERT_TRUE(kcall_sfilt_push_bundle(0x55, b));
  EXPECT_EQ(last("sfilt_push_bundle_wrapper"), std::string("5500000000000000"
                                                           "01000000"
                                                           "03000000"
                                                           "04000000"
                                                           "02000000"
                                                           "01000000") +
                                                   kR1 + kR2 + "00000000");
  // An interface without addresses is sent too, with an address count of zero, so lo still appears
  // in the record.
  ASSERT_TRUE(kcall_niid_update({{"eth0", {0x0A000001}}, {"lo", {}}}));
  EXPECT_EQ(last("niid_update_wrapper"),
            "02000000"
            "01000000"
            "0100000a"
            "04000000"
            "65746830"
            "00000000"
            "02000000"
            "6c6f");
  ASSERT_TRUE(kcall_ldef_set(2));
  EXPECT_EQ(last("ldef_set_wrapper"), "02000000");
  // The private root's registry file.
  registry::Store store(registry::defaultPath());
  // A new Store reads the file back, which proves that kcall_ldef_set wrote the policy to disk as
  // well as sending it to the engine.
  ASSERT_TRUE(store.load(nullptr));
  const registry::Value* v = store.find(kEngineParametersKey, kDefaultPolicyValue);
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(v->type, uint32_t(registry::REG_DWORD));
  // The length is given because the value contains zero bytes; as a plain C string it would end
  // after the first byte.
  EXPECT_EQ(v->data, std::string("\x02\0\0\0", 4));

  struct Stat {
    size_t size;
    bool ok;
  };
  // One byte too few and one too many are both refused, so a reply has to match the 192 bytes of
  // the caller's buffer exactly.
  for (Stat s : {Stat{191, false}, Stat{193, false}, Stat{192, true}}) {
    dbl_->set_reply("disp_stat", "disp_stat_get_wrapper", Bytes(s.size, 7));
    uint8_t out[192] = {};
    EXPECT_EQ(kcall_disp_stat_get(out), s.ok) << s.size;
  }
  // An age of 0xFFFFFFFF is not passed on as it is: this stub gives 0x7FFFFFFF and the next one
  // 0x7FFFFFFE. Small ages come through unchanged, as the 5 and the 9 in the next test show.
  dbl_->set_reply("viz_sa", "viz_out_sadb_get_esp_udp_traffic_timestamp_wrapper", {0xFF, 0xFF, 0xFF, 0xFF});
  uint32_t age = 0;
  ASSERT_TRUE(kcall_viz_out_get_esp_udp_traffic_timestamp(1, 2, 3, 4, &age));
  EXPECT_EQ(age, 0x7FFFFFFFu);
  dbl_->set_reply("viz_sa", "viz_out_sadb_get_saref_traffic_timestamp_wrapper", {0xFF, 0xFF, 0xFF, 0xFF});
  ASSERT_TRUE(kcall_viz_out_get_saref_traffic_timestamp(9, &age));
  EXPECT_EQ(age, 0x7FFFFFFEu);
  dbl_->set_reply("sa_stat", "viz_in_sa_stat_get_wrapper", Bytes(79, 1));
  uint8_t stat[80];
  EXPECT_FALSE(kcall_viz_in_sa_stat_get(1, stat));
  dbl_->set_reply("kmain", "kmain_drv_ver_wrapper", {'v', '1'});
  EXPECT_FALSE(kcall_kmain_log_driver_version());
}

// The remaining stubs, one row each: the request as the engine records it (payload and capacity, from the record
// formats), the reply the engine gives, and what the stub makes of it.
TEST_F(StubsTest, EveryOtherStubSendsItsRecordAndReadsItsReply) {
  // Shared by the statistics rows, so it has to hold the largest reply they accept, 120 bytes.
  uint8_t out[128] = {};
  // Both input and output of the loopback call: the bytes 00 to 0f are sent, and the reply
  // replaces them.
  uint8_t key[16];
  for (int i = 0; i < 16; ++i) key[i] = uint8_t(i);
  uint64_t a = 0, b = 0;
  uint32_t value = 0;
  const Bytes header = {0x45, 0, 0, 0x1C};
  const Bytes small_packet = {0xAA, 0xBB, 0xCC};
  // With the 4-byte header and the 4 bytes at the end this makes a record of 4108 bytes, more than
  // the 4084 a small packet is sent with, so the capacity has to grow to the size of the record.
  const Bytes big_packet(4100, 0x5A);
  const Bundle bundle{{9, 8}, {7, 6}, {0, {range(kR2)}}, 0x11};
  // The last byte differs from the others, so a stub that copied one byte less than the 80 would
  // be noticed.
  const Bytes stat80 = Bytes(79, 3) + Bytes{0x80};
  const Bytes loopback_reply = from_hex(
      "f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff"
      "0100000000000000"
      "0200000000000000");
  // The rows share the variables above through the lambdas, and the loop runs them in order: send,
  // compare the request, then run check on what the stub left in those variables.
  struct Row {
    const char* method;
    std::optional<Bytes> reply;  // the engine's reply; none: an empty one
    std::function<bool()> call;  // the stub; a stub without a result gives true
    bool result;
    std::string payload;
    uint32_t capacity;
    std::function<void()> check;  // what the stub made of the reply
  };
  const Row rows[] = {
      {"system_log_level_set_wrapper", {}, [] { return kcall_klog_set_system_log_level(3); }, true, "03", 1, {}},
      {"verbose_log_level_change_wrapper",
       {},
       [] { return kcall_klog_set_verbose_log_level(1) == 1; },
       true,
       "01",
       1,
       {}},
      {"ike_sock_recv_wrapper",
       {},
       [&] { return kcall_ike_sock_recv(header.data(), header.size(), small_packet.data(), small_packet.size()); },
       true,
       "4500001c"
       "aabbcc"
       "00000000",
       4084,
       {}},
      {"ike_sock_recv_wrapper",
       {},
       [&] { return kcall_ike_sock_recv(header.data(), header.size(), big_packet.data(), big_packet.size()); },
       true,
       "4500001c" + to_hex(big_packet) + "00000000",
       4 + 4100 + 4,
       {}},
      {"viz_sa_kill_wrapper", {}, [] { return kcall_viz_sa_kill(7); }, true, "07000000", 4, {}},
      {"viz_sadb_stop_dpd_wrapper",
       {},
       [] { return kcall_viz_sadb_stop_dpd(0x0102030405060708); },
       true,
       "0807060504030201",
       8,
       {}},
      // Addresses and ports in network byte order: 10.0.0.1:4500 and 192.168.1.2:4501, NAT-T, flag 1.
      {"viz_sadb_update_encap_wrapper",
       {},
       [] {
         // The payload is 8 + 4 + 4 + 2 + 2 + 1 + 1 = 22 bytes, equal to the capacity; addresses
         // and ports go out in the byte order they are given in.
         return kcall_viz_sadb_update_encap(0x1122, htonl(0x0A000001), htonl(0xC0A80102), htons(4500), htons(4501), 8,
                                            1);
       },
       true,
       "2211000000000000"
       "0a000001"
       "c0a80102"
       "1194"
       "1195"
       "08"
       "01",
       22,
       {}},
      {"viz_out_sadb_get_esp_udp_traffic_timestamp_wrapper", Bytes{5, 0, 0, 0},
       [&] {
         return kcall_viz_out_get_esp_udp_traffic_timestamp(htonl(0x0A000001), htonl(0x0A000002), htons(4500),
                                                            htons(4500), &value);
       },
       true,
       "0a000001"
       "0a000002"
       "1194"
       "1194",
       12, [&] { EXPECT_EQ(value, 5u); }},
      {"viz_sadb_clear_wrapper", {}, [] { return kcall_viz_sadb_clear(); }, true, "", 0, {}},
      {"viz_out_sadb_get_saref_traffic_timestamp_wrapper", Bytes{9, 0, 0, 0},
       [&] { return kcall_viz_out_get_saref_traffic_timestamp(0xABCDEF, &value); }, true, "efcdab0000000000", 8,
       [&] { EXPECT_EQ(value, 9u); }},
      {"viz_sadb_check_may_rekey_wrapper",
       Bytes{1},
       [] { return kcall_viz_sadb_check_may_rekey(5); },
       true,
       "05000000",
       4,
       {}},
      {"viz_sadb_check_may_rekey_wrapper",
       Bytes{0},
       [] { return kcall_viz_sadb_check_may_rekey(6); },
       false,
       "06000000",
       4,
       {}},
      {"viz_in_sa_stat_get_wrapper", stat80, [&] { return kcall_viz_in_sa_stat_get(1, out); }, true, "01000000", 72,
       [&] { EXPECT_EQ(to_hex(Bytes(out, out + 80)), to_hex(stat80)); }},
      {"viz_out_sa_stat_get_wrapper", Bytes(64, 4), [&] { return kcall_viz_out_sa_stat_get(2, out); }, true, "02000000",
       56, [&] { EXPECT_EQ(to_hex(Bytes(out, out + 64)), to_hex(Bytes(64, 4))); }},
      {"viz_out_sa_stat_get_wrapper",
       Bytes(65, 4),
       [&] { return kcall_viz_out_sa_stat_get(2, out); },
       false,
       "02000000",
       56,
       {}},
      {"filt_activate_tmp_filters_wrapper",
       {},
       [] { return kcall_filt_activate_tmp_filters(), true; },
       true,
       "",
       0,
       {}},
      {"filt_kill_tmp_filters_wrapper", {}, [] { return kcall_filt_kill_tmp_filters(), true; }, true, "", 0, {}},
      {"sfilt_kill_by_handle_wrapper",
       {},
       [] { return kcall_sfilt_kill_by_handle(0x55), true; },
       true,
       "5500000000000000",
       8,
       {}},
      {"dfilt_kill_by_handle_request_wrapper",
       {},
       [] { return kcall_dfilt_kill_by_handle_request(0x66), true; },
       true,
       "6600000000000000",
       8,
       {}},
      {"dfilt_kill_by_handle_wrapper",
       {},
       [] { return kcall_dfilt_kill_by_handle(0x77), true; },
       true,
       "7700000000000000",
       8,
       {}},
      // Handle, two SA pairs (the outbound ids in order, then the inbound ones), the selector block (one range, no
      // source side), the bundle value.
      {"dfilt_push_bundle_wrapper",
       {},
       [&] { return kcall_dfilt_push_bundle(0x88, bundle); },
       true,
       std::string("8800000000000000"
                   "02000000"
                   "09000000"
                   "08000000"
                   "07000000"
                   "06000000"
                   "01000000"
                   "00000000") +
           kR2 + "11000000",
       8200,
       {}},
      {"fw_loopback_get_orig_info", loopback_reply, [&] { return kcall_fw_loopback_get_orig_info(key, &a, &b); }, true,
       "000102030405060708090a0b0c0d0e0f", 24,
       [&] {
         // The first 16 bytes of the reply go to the key, the next two 8-byte little-endian
         // numbers to a and b.
         EXPECT_EQ(to_hex(Bytes(key, key + 16)), "f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff");
         EXPECT_EQ(a, 1u);
         EXPECT_EQ(b, 2u);
       }},
      {"sfilt_stat_get_wrapper", stat80, [&] { return kcall_sfilt_stat_get(0x99, out); }, true, "9900000000000000", 72,
       [&] { EXPECT_EQ(to_hex(Bytes(out, out + 80)), to_hex(stat80)); }},
      {"dfilt_stat_get_wrapper",
       Bytes(81, 1),
       [&] { return kcall_dfilt_stat_get(0x9A, out); },
       false,
       "9a00000000000000",
       72,
       {}},
      {"filth_stats_get_wrapper", Bytes(120, 6), [&] { return kcall_filth_stats_get(out); }, true, "", 112,
       [&] { EXPECT_EQ(to_hex(Bytes(out, out + 120)), to_hex(Bytes(120, 6))); }},
      {"filth_stats_get_wrapper", Bytes(119, 6), [&] { return kcall_filth_stats_get(out); }, false, "", 112, {}},
      {"ldef_get_wrapper", Bytes{2, 0, 0, 0}, [&] { return kcall_ldef_get(&value); }, true, "", 0,
       [&] { EXPECT_EQ(value, 2u); }},
      {"ldef_get_wrapper", Bytes{2, 0, 0}, [&] { return kcall_ldef_get(&value); }, false, "", 0, {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.method);
    // A reply is scripted under an interface and a method, and the rows name just the method, so
    // the interface is looked up in the double's own list. The lambda lets a match leave both
    // loops at once.
    const std::string iface = [&] {
      for (const auto& i : kernel_link_test::default_engine_interfaces())
        for (const auto& m : i.methods)
          if (m == row.method) return i.name;
      return std::string();
    }();
    ASSERT_FALSE(iface.empty());
    dbl_->set_reply(iface, row.method, row.reply.value_or(Bytes{}));
    // The buffer is shared, so without this a check could pass on bytes that an earlier row had
    // left there.
    std::memset(out, 0, sizeof out);
    // Some methods have several rows and the double keeps its record of calls, so one new call is
    // what to look for, not a total of one.
    const size_t before = count(row.method);
    EXPECT_EQ(row.call(), row.result);
    uint32_t capacity = 0;
    size_t calls = 0;
    EXPECT_EQ(last(row.method, &calls, &capacity), row.payload);
    // This holds for the rows that expect false as well: their request does go out, and the stub
    // refuses the reply.
    EXPECT_EQ(calls, before + 1);
    // The capacity is what the request offers and need not equal the reply size. The statistics
    // rows offer 72 for a reply of 80 bytes, 56 for 64 and 112 for 120.
    EXPECT_EQ(capacity, row.capacity);
    // Calling an empty std::function would throw, and many rows have no check.
    if (row.check) row.check();
  }
}

TEST_F(StubsTest, ARenameWaitsForTheConfirmationOfThePreviousOne) {
  ASSERT_TRUE(kcall_viz_sadb_ike_sa_ref_update(1, 2));
  // This is accepted and returns true, but it starts from the reference that the first rename is
  // still about to create, so it is kept back and the engine has seen one call so far.
  ASSERT_TRUE(kcall_viz_sadb_ike_sa_ref_update(2, 3));
  EXPECT_EQ(count("viz_sadb_ike_sa_ref_update_wrapper"), 1u);
  EXPECT_EQ(last("viz_sadb_ike_sa_ref_update_wrapper"),
            "0100000000000000"
            "0200000000000000");
  // Atomic because the callback can store the value on another thread while this one is polling
  // it.
  std::atomic<uint64_t> told{0};
  KcallBindings b;
  b.sa_ref_updated = [&](uint64_t r) { told = r; };
  kcall_set_bindings(b);
  // The confirmation names the old reference, 1. It lets the waiting rename from 2 to 3 go out,
  // and the binding is told the same reference.
  ASSERT_TRUE(dbl_->inject("sa_app", "viz_ike_sa_ref_updated_wrapper", from_hex("0100000000000000")));
  ASSERT_TRUE(dbl_->wait_for([&] { return count("viz_sadb_ike_sa_ref_update_wrapper") == 2; }));
  EXPECT_EQ(last("viz_sadb_ike_sa_ref_update_wrapper"),
            "0200000000000000"
            "0300000000000000");
  EXPECT_TRUE(dbl_->wait_for([&] { return told == 1; }));
  // The rename from 2 to 3 has been sent but not confirmed, so one chain is still open.
  EXPECT_EQ(kcall_rename_chains(), 1u);
}

TEST_F(StubsTest, CallbacksCheckTheirPayloads) {
  // Guards events, which the callbacks fill while the test thread waits and then reads.
  std::mutex mu;
  std::vector<std::string> events;
  auto note = [&](std::string s) {
    std::lock_guard lock(mu);
    events.push_back(std::move(s));
  };
  KcallBindings b;
  b.sfilt_bundle_request = [&](uint64_t ref, const uint8_t*) { note("bundle " + std::to_string(ref)); };
  b.soft_expired = [&](SoftExpiry k, uint64_t, const std::vector<SaEntry>&, const std::vector<SaEntry>&,
                       const SelectorBlock&, uint32_t) { note("soft " + std::to_string(int(k))); };
  b.hard_expired = [&](HardExpiry k, uint64_t, uint32_t, uint16_t, const std::vector<SaEntry>&,
                       const std::vector<SaEntry>&) { note("hard " + std::to_string(int(k))); };
  b.invalid_spi = [&](uint32_t, uint16_t, uint32_t, uint16_t, uint8_t proto, uint32_t) {
    note("spi " + std::to_string(proto));
  };
  b.ike_send_raw = [&](uint64_t ref, const uint8_t*, size_t n) {
    note("send " + std::to_string(ref) + " " + std::to_string(n));
  };
  // After this binding returns 0 for handle 42 the stub asks the engine to kill that filter; the
  // test waits for this call below.
  b.dfilt_info = [&](const DynamicFilterInfo& i) {
    note("info " + std::to_string(i.handle));
    return 0;
  };
  kcall_set_bindings(b);
  // A hard report: ref, index, 1 in, 1 out, entries, empty block, address, port, flags, events, spare.
  auto hard = [](uint8_t event_bits) {
    return from_hex(
               "0900000000000000"
               "07000000"
               "01000000"
               "01000000"
               "0100000032000000"
               "0200000032000000"
               "0000000000000000"
               "00000000"
               "0000"
               "00") +
           Bytes{event_bits, 0};
  };
  // The 8-byte number after the first ten bytes is the handle: 2a is 42, the value expected both
  // in the event and in the kill request.
  Bytes info = from_hex(
                   "01000000"
                   "03"
                   "02"
                   "00000000"
                   "2a00000000000000"
                   "0000000000000000") +
               Bytes(65, 0);
  struct Inject {
    const char* iface;
    const char* method;
    Bytes payload;
  };
  // Of the three bundle requests just the one with 24 bytes may get through. It is all zeros and
  // gives reference 0, whereas the bytes of the other two would show up as a huge reference.
  const Inject injects[] = {
      {"fwrap", "sfilt_bundle_request_wrapper", Bytes(23, 1)},
      {"fwrap", "sfilt_bundle_request_wrapper", Bytes(25, 1)},
      {"fwrap", "sfilt_bundle_request_wrapper", Bytes(24, 0)},
      {"sa_app", "viz_group_hard_expired_wrapper", hard(0x44)},
      {"sa_app", "viz_group_hard_expired_wrapper", hard(0x01)},
      {"sa_app", "viz_invalid_spi_wrapper",
       from_hex("44332211"
                "01020304"
                "05060708"
                "9411"
                "9411"
                "03")},
      {"ike_sock_send", "ike_sock_send_wrapper", from_hex("0500000000000000")},
      {"fwrap", "dfilt_info_wrapper", info},
  };
  for (const auto& i : injects) ASSERT_TRUE(dbl_->inject(i.iface, i.method, i.payload)) << i.method;
  // The kill request follows from the last injected call, so waiting for it gives the earlier
  // callbacks time to finish before events is compared.
  ASSERT_TRUE(dbl_->wait_for([&] { return count("dfilt_kill_by_handle_wrapper") == 1; }));
  // Taken after the wait and not before, because a callback needs this mutex to note its event.
  std::lock_guard lock(mu);
  // The invalid SPI report carries protocol byte 3, which reaches the binding as 255. The send
  // request has a reference and no data, and is still passed on with length 0.
  const std::vector<std::string> want = {"bundle 0", "soft 2", "hard 1", "hard 0", "spi 255", "send 5 0", "info 42"};
  EXPECT_EQ(events, want);
  EXPECT_EQ(last("dfilt_kill_by_handle_wrapper"), "2a00000000000000");
}

}  // namespace
}  // namespace kernel_link
