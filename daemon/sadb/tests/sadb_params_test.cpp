// One SA parameter record as the engine's SA add record, and its way to the engine double.
#include <sadb/sadb_tables.h>

#include <arpa/inet.h>
#include <engine_double.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include <kernel_link/kcall_stubs.h>

namespace {

using kernel_link::Range16;

IkeTrafficSelector single(uint32_t address, uint8_t protocol, uint16_t port) {
  IkeTrafficSelector s{};
  s.kind = 1;
  s.protocol = protocol;
  s.first = address;
  s.ports.low = s.ports.high = port;
  return s;
}

// Copies the range's raw 16 bytes, so that a driver range can be compared with an entry of the
// selector block by plain equality.
Range16 bytes_of(const lpsadb_driver_range& r) {
  Range16 out;
  std::memcpy(out.data(), &r, 16);
  return out;
}

// Parameters whose pointers lead back into the same object: in refers to list, name, enc and
// integ. A copy of in shares those buffers, so the Sample must outlive the copies the tests make
// of it.
struct Sample {
  std::string name = "bundle-esp";
  uint8_t enc[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  uint8_t integ[4] = {0xA1, 0xA2, 0xA3, 0xA4};
  IkeSelectorPair selectors{};
  lpsadb_selector_list list;
  lpsadb_sa_params in;

  Sample() {
    selectors.local = single(0x0A000001, 6, 80);
    selectors.remote = single(0xC0A80001, 6, 0);
    selectors.further_remote = {single(0xC0A80002, 0, 0)};
    // The selectors must be complete before this call, because the list is built from them here
    // and in only points to the result.
    list = lpsadb_build_selector_list(selectors);
    in.flags = 0x10000020 | LPSADB_SAF_SEPARATE_INTEG;
    in.protocol = LPSADB_PROTO_ESP;
    in.tunnel_entry = 0x10;
    in.log_level = 7;
    // 8 * 5 + 4 is 44, the index expected in the record.
    in.sa_index = 8 * 5 + 4;
    in.spi = htonl(0x11223344);
    in.selectors = &list;
    in.bundle_name = &name;
    in.src_address = htonl(0xC0A80001);
    in.src_port = htons(4500);
    in.dst_address = htonl(0x0A000001);
    in.dst_port = htons(4501);
    in.ikecfg_address = htonl(0x0A0A0A0A);
    in.dpd_idle = 30;
    in.saref = 0x0102030405060708;
    in.orig_src = 1, in.orig_dst = 2;
    in.soft_lifetime = 3000, in.hard_lifetime = 3600;
    in.soft_bytes = 1 << 20, in.hard_bytes = 2 << 20;
    in.block_length = 16, in.iv_length = 8, in.icv_length = 12;
    in.enc_key = {enc, sizeof enc};
    in.integ_key = {integ, sizeof integ};
    in.replay_window = 64;
  }
};

TEST(SadbParams, InboundRecordTakesThePeerFromTheSource) {
  Sample s;
  kernel_link::lpsadb_sa_params rec;
  kernel_link::SelectorBlock block;
  ASSERT_TRUE(lpsadb_fill_add_record(s.in, rec, block));
  EXPECT_EQ(rec.flags, s.in.flags);
  EXPECT_EQ(rec.protocol, 50);
  EXPECT_EQ(rec.tos, 0x10);
  // The level is not passed through as it is: 7 goes in and 3 is expected.
  EXPECT_EQ(rec.log_level, 3);
  EXPECT_EQ(rec.sa_index, 44u);
  EXPECT_EQ(rec.spi, s.in.spi);
  EXPECT_STREQ(rec.name, "bundle-esp");
  EXPECT_EQ(rec.dpd_idle, 30u);
  EXPECT_EQ(rec.ike_sa_ref, s.in.saref);
  EXPECT_EQ(rec.peer_address, s.in.src_address);
  EXPECT_EQ(rec.peer_port, s.in.src_port);
  EXPECT_EQ(rec.local_address, s.in.dst_address);
  EXPECT_EQ(rec.local_port, s.in.dst_port);
  EXPECT_EQ(rec.inner_address, s.in.ikecfg_address);
  EXPECT_EQ(rec.prenat_source, 1u);
  EXPECT_EQ(rec.prenat_destination, 2u);
  EXPECT_EQ(rec.hard_bytes, uint64_t(2 << 20));
  EXPECT_EQ(rec.replay_window, 64u);
  // For ESP the three transform bytes are block length, IV length and ICV length, in that order.
  EXPECT_EQ(rec.transform[0], 16);
  EXPECT_EQ(rec.transform[1], 8);
  EXPECT_EQ(rec.transform[2], 12);
  EXPECT_EQ(rec.blob1, std::vector<uint8_t>(std::begin(s.enc), std::end(s.enc)));
  EXPECT_EQ(rec.blob2, std::vector<uint8_t>(std::begin(s.integ), std::end(s.integ)));
  // Local side first for the engine.
  ASSERT_EQ(rec.selectors, &block);
  // The count is 1 for the one local range at index 0. The two remote ranges follow at indexes 1
  // and 2.
  EXPECT_EQ(block.first, 1u);
  ASSERT_EQ(block.ranges.size(), 3u);
  EXPECT_EQ(block.ranges[0], bytes_of(lpsadb_selector_to_range(s.selectors.local)));
  EXPECT_EQ(block.ranges[1], bytes_of(lpsadb_selector_to_range(s.selectors.remote)));
  EXPECT_EQ(block.ranges[2], bytes_of(lpsadb_selector_to_range(s.selectors.further_remote[0])));
}

TEST(SadbParams, OutboundAndOtherProtocols) {
  Sample s;
  lpsadb_sa_params out = s.in;
  // Bit 0 is also set here, unlike in the sample. With these flags the peer comes from the
  // destination, no selectors are attached and blob2 stays empty.
  out.flags = 0x10000021;  // no separate integrity key
  kernel_link::lpsadb_sa_params rec;
  kernel_link::SelectorBlock block;
  ASSERT_TRUE(lpsadb_fill_add_record(out, rec, block));
  EXPECT_EQ(rec.peer_address, out.dst_address);
  EXPECT_EQ(rec.peer_port, out.dst_port);
  EXPECT_EQ(rec.local_address, out.src_address);
  EXPECT_EQ(rec.local_port, out.src_port);
  EXPECT_EQ(rec.selectors, nullptr);
  EXPECT_TRUE(rec.blob2.empty());

  // AH has no cipher, so the ICV length moves to transform[0] and the integrity key to blob1. The
  // record is refilled in place, so transform[1] and the name must be overwritten, not left from
  // the ESP run.
  lpsadb_sa_params ah = s.in;
  ah.protocol = LPSADB_PROTO_AH;
  ah.icv_length = 12;
  ah.bundle_name = nullptr;
  ASSERT_TRUE(lpsadb_fill_add_record(ah, rec, block));
  EXPECT_EQ(rec.transform[0], 12);
  EXPECT_EQ(rec.transform[1], 0);
  EXPECT_EQ(rec.blob1, std::vector<uint8_t>(std::begin(s.integ), std::end(s.integ)));
  EXPECT_STREQ(rec.name, "");

  // The copy still carries both ESP keys, yet for IPcomp only the context may reach the record, in
  // blob1.
  lpsadb_sa_params ipc = s.in;
  ipc.protocol = LPSADB_PROTO_IPCOMP;
  // A CPI has 16 bits but sits in the 32-bit spi field. On a little-endian host htons(0x1234) is
  // stored as 12 34 00 00.
  ipc.spi = htons(0x1234);
  uint8_t context[8] = {9, 9, 9, 9, 9, 9, 9, 9};
  ipc.context = {context, 8};
  ASSERT_TRUE(lpsadb_fill_add_record(ipc, rec, block));
  EXPECT_EQ(rec.blob1, std::vector<uint8_t>(8, 9));
  EXPECT_TRUE(rec.blob2.empty());
  const auto bytes = kernel_link::kcall_sa_add_record(rec);
  ASSERT_TRUE(bytes.has_value());
  // The CPI goes as its two bytes followed by two zero bytes.
  const uint8_t cpi[4] = {0x12, 0x34, 0, 0};
  EXPECT_NE(std::search(bytes->begin(), bytes->end(), std::begin(cpi), std::end(cpi)), bytes->end());

  lpsadb_sa_params bad = s.in;
  // 49 and 109 lie just outside ESP's 50 and IPcomp's 108, so a plain range check with loose ends
  // would show up here.
  for (uint8_t p : {0, 17, 49, 109}) {
    bad.protocol = p;
    EXPECT_FALSE(lpsadb_fill_add_record(bad, rec, block)) << int(p);
  }
}

TEST(SadbParams, AddedThroughTheEngineDoubleKeepsTheMulticoreFlag) {
  // mkdtemp writes the final name into this buffer, so it has to be a writable array.
  char tmpl[] = "/tmp/sadbXXXXXX";
  const std::string dir = mkdtemp(tmpl);
  mkdir((dir + "/dev").c_str(), 0700);
  auto dbl = std::make_unique<kernel_link_test::EngineDouble>(dir + "/dev/SIEVEDRV");
  ASSERT_TRUE(dbl->start());
  uint32_t error = 0;
  ASSERT_TRUE(kernel_link::kcall_init_at(dir + "/dev/SIEVEDRV", nullptr, &error)) << error;

  Sample s;
  // The second reply byte decides the flag: 0x80 sets it in the caller's parameters, 0 clears it
  // again.
  dbl->set_reply("viz_sa", "viz_sadb_add_sa_wrapper", {0x20, 0x80, 0, 0x90});
  EXPECT_TRUE(lpsadb_add_sa(s.in));
  EXPECT_EQ(s.in.flags, 0x10000020u | LPSADB_SAF_SEPARATE_INTEG | LPSADB_SAF_MULTICORE);
  dbl->set_reply("viz_sa", "viz_sadb_add_sa_wrapper", {0x20, 0, 0, 0x90});
  EXPECT_TRUE(lpsadb_add_sa(s.in));
  EXPECT_EQ(s.in.flags & LPSADB_SAF_MULTICORE, 0u);
  // One byte short of a full reply: the add fails, and the 0x80 in it must not set the flag.
  dbl->set_reply("viz_sa", "viz_sadb_add_sa_wrapper", {0x20, 0x80, 0});
  EXPECT_FALSE(lpsadb_add_sa(s.in));
  EXPECT_EQ(s.in.flags & LPSADB_SAF_MULTICORE, 0u);

  // What the engine got is the record built here.
  kernel_link::lpsadb_sa_params rec;
  kernel_link::SelectorBlock block;
  // The flag was clear before and after the third call, so a record rebuilt now matches what that
  // call sent.
  ASSERT_TRUE(lpsadb_fill_add_record(s.in, rec, block));
  std::string last;
  for (const auto& c : dbl->calls())
    if (c.method == "viz_sadb_add_sa_wrapper") last = kernel_link_test::to_hex(c.payload);
  EXPECT_EQ(last, kernel_link_test::to_hex(*kernel_link::kcall_sa_add_record(rec)));

  // The link is closed while the double still exists. The directory with the device path goes
  // last.
  kernel_link::kcall_fini();
  dbl.reset();
  std::filesystem::remove_all(dir);
}

}  // namespace
