// Ticket files and the resumption key: names, one use per ticket, no symlink followed, no oversized file read,
// and a save killed at any moment leaves a whole ticket.
#include "cm_services_table.h"

#include <ike/crypto_adapter.h>
#include <ike/tickets.h>

#include <gtest/gtest.h>

#include <vt_test/depth.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

namespace {

namespace fs = std::filesystem;

class Tickets : public ::testing::Test {
protected:
  void SetUp() override {
    char pattern[] = "/tmp/ike-tickets-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    folder = pattern;
    files.set(folder);
  }
  void TearDown() override { fs::remove_all(folder); }
  IkeTicketFolder files;
  std::string path(uint32_t peer, uint8_t kind) const { return folder + "/" + ike_ticket_file_name(peer, kind); }
  std::vector<uint8_t> contents(const std::string& file) const {
    std::ifstream in(file, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
  }
  std::string folder;
};

TEST_F(Tickets, FileNames) {
  EXPECT_EQ(ike_ticket_file_name(0xC0A80001, 1), "ticket_01c0a80001");
  EXPECT_EQ(ike_ticket_file_name(0, 0xAB), "ticket_ab00000000");
  EXPECT_EQ(ike_ticket_file_name(0xFFFFFFFF, 2), "ticket_02ffffffff");
}

// Without a folder from the engine's start no ticket is written or read, not even in the working folder.
TEST_F(Tickets, NoFolderKeepsNoTicket) {
  const fs::path before = fs::current_path();
  fs::current_path(folder);
  files.set("");
  std::vector<uint8_t> ticket;
  EXPECT_FALSE(ike_ticket_save(files, 0x0A000002, 1, 3600, {1, 2, 3}));
  EXPECT_FALSE(ike_ticket_load(files, 0x0A000002, 1, ticket));
  EXPECT_TRUE(fs::is_empty(folder));
  fs::current_path(before);
}

TEST_F(Tickets, SavedPrivatelyAndUsedOnce) {
  const uint32_t peer = 0x0A000002;
  ASSERT_TRUE(ike_ticket_save(files, peer, 1, 3600, {1, 2, 3}));
  ASSERT_TRUE(ike_ticket_save(files, peer, 1, 3600, {4, 5, 6, 7}));  // the later one replaces it
  ASSERT_TRUE(ike_ticket_save(files, peer, 2, 3600, {}));            // another kind, empty
  struct stat st;
  ASSERT_EQ(stat(path(peer, 1).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  // Only the two tickets: no temporary file is left behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 2);

  std::vector<uint8_t> ticket;
  ASSERT_TRUE(ike_ticket_load(files, peer, 1, ticket));
  EXPECT_EQ(ticket, (std::vector<uint8_t>{4, 5, 6, 7}));
  EXPECT_FALSE(fs::exists(path(peer, 1)));
  EXPECT_FALSE(ike_ticket_load(files, peer, 1, ticket));
  EXPECT_EQ(ticket, (std::vector<uint8_t>{4, 5, 6, 7})) << "a failed load leaves the buffer alone";
  ASSERT_TRUE(ike_ticket_load(files, peer, 2, ticket));
  EXPECT_TRUE(ticket.empty());
  EXPECT_FALSE(ike_ticket_load(files, 0x0A000003, 1, ticket));
}

TEST_F(Tickets, LimitsAndLinks) {
  const uint32_t peer = 0x0A000009;
  std::vector<uint8_t> ticket;
  // The largest ticket goes both ways; one byte more is refused on either side.
  const std::vector<uint8_t> largest(IKE_TICKET_MAX, 0x5A);
  ASSERT_TRUE(ike_ticket_save(files, peer, 1, 0, largest));
  ASSERT_TRUE(ike_ticket_load(files, peer, 1, ticket));
  EXPECT_EQ(ticket, largest);
  EXPECT_FALSE(ike_ticket_save(files, peer, 1, 0, std::vector<uint8_t>(IKE_TICKET_MAX + 1)));
  std::ofstream(path(peer, 1), std::ios::binary) << std::string(IKE_TICKET_MAX + 1, 'x');
  EXPECT_FALSE(ike_ticket_load(files, peer, 1, ticket));

  // A link at the ticket's name is not followed when reading, and saving replaces the link, not its target.
  const std::string target = folder + "/target";
  std::ofstream(target) << "secret";
  ASSERT_EQ(symlink(target.c_str(), path(peer, 2).c_str()), 0);
  EXPECT_FALSE(ike_ticket_load(files, peer, 2, ticket));
  EXPECT_TRUE(fs::is_symlink(path(peer, 2))) << "a link that is no ticket stays";
  ASSERT_TRUE(ike_ticket_save(files, peer, 2, 0, {9}));
  EXPECT_FALSE(fs::is_symlink(path(peer, 2)));
  EXPECT_EQ(contents(target), (std::vector<uint8_t>{'s', 'e', 'c', 'r', 'e', 't'}));
  // A folder that cannot be written: the save says so.
  files.set(folder + "/missing");
  EXPECT_FALSE(ike_ticket_save(files, peer, 1, 0, {1}));
}

TEST_F(Tickets, KilledSavesLeaveAWholeTicket) {
  const uint32_t peer = 0x0A00000B;
  const std::vector<uint8_t> first(40000, 0x11), second(30000, 0x22);
  ASSERT_TRUE(ike_ticket_save(files, peer, 1, 0, first));
  for (size_t round = 0; round < vt_test::cases(20, 3); ++round) {
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      for (size_t i = 0;; ++i)
        (void)ike_ticket_save(files, peer, 1, 0, i % 2 == 0 ? first : second);  // the parent reads
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20 + 7 * round % 30));
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    const std::vector<uint8_t> left = contents(path(peer, 1));
    EXPECT_TRUE(left == first || left == second) << "round " << round << ": " << left.size() << " bytes";
  }
}

TEST_F(Tickets, ResumptionKey) {
  CM::ClearPresharedKeys();
  EXPECT_FALSE(ike_resumption_key_present());
  uint64_t slot = 0;
  EXPECT_FALSE(ike_open_resumption_key(0, 0x07005000, &slot));
  EXPECT_EQ(slot, 0u);
  CM::SetPresharedKey(IKE_RESUMPTION_KEY_NAME, "resumption secret");
  EXPECT_TRUE(ike_resumption_key_present());
  ASSERT_TRUE(ike_open_resumption_key(0, 0x07005000, &slot));
  EXPECT_NE(slot, 0u);
  ike_zp_close(&slot);
  CM::ClearPresharedKeys();
}

}  // namespace
