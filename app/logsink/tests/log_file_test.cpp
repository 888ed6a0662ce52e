// The log file: line format, index, rotation and backup numbering, rotation that cannot move the file.
#include "test_support.h"

#include "../src/backup_names.h"
#include "../src/log_file.h"

#include <logsink/catalogue.h>
#include <logsink/message.h>

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <ctime>
#include <filesystem>
#include <regex>
#include <set>
#include <thread>

using namespace logsink_test;
namespace fs = std::filesystem;

namespace {

const std::regex kLine(
    R"(^\d{4}\.\d{2}\.\d{2} \d{2}:\d{2}:\d{2}\.\d{6}\t[^\t]*\t\t(ERROR|WARN|NOTICE|INFO)\t[A-Z_0-9]+\t.*$)");

elog::level_names_t testLevels() { return {"DETAILS", "off", "UNKNOWN", "off"}; }

// A fresh folder of its own for each test, with the log file "bin_log.txt" in it.
class LogFileTest : public ::testing::Test {
protected:
  void SetUp() override {
    folder_ = logDir() + ::testing::UnitTest::GetInstance()->current_test_info()->name() + "/";
    fs::remove_all(folder_);
    fs::create_directories(folder_);
    path_ = folder_ + "bin_log.txt";
    elog::catalogue_start(0);
    elog::set_global_log_level(2);
    file_.set_level_names(testLevels);
  }
  void write(const std::string& text, uint32_t id = 13, const char* context = "") {
    const uint64_t now_us = static_cast<uint64_t>(::time(nullptr)) * 1000000u + 123456u;
    file_.write_message(elog::make_flags(id, 0, 2, 0), now_us, context, text.data(), text.size());
  }
  std::set<std::string> backups() {
    std::set<std::string> names;
    for (auto& e : fs::directory_iterator(folder_))
      if (e.path().extension() == ".bak") names.insert(e.path().filename());
    return names;
  }
  std::string folder_, path_;
  elog::log_file_t file_;
};

std::string name(uint32_t n) { return elog::backup_path("bin_log", n); }

}  // namespace

TEST(BackupNames, WhichFilesCountAsBackups) {
  struct Row {
    const char* file;
    bool counts;
    uint32_t number;
  } rows[] = {
      {"bin_log_7.bak", true, 7},
      {"bin_log_0000000003.bak", true, 3},
      {"bin_log_x.bak", false, 0},
      {"bin_log_.bak", false, 0},
      {"bin_log_4294967295.bak", true, 4294967295u},
      {"bin_log_4294967296.bak", false, 0},
      {"bin_log_7.bak.old", false, 0},
      {"bin_log_7.BAK", false, 0},
      {"other_7.bak", false, 0},
      {"bin_log_+7.bak", false, 0},
      {"bin_log-7.bak", false, 0},
  };
  for (auto& r : rows) {
    uint32_t n = 0;
    EXPECT_EQ(elog::parse_backup_name(r.file, "bin_log", n), r.counts) << r.file;
    if (r.counts) {
      EXPECT_EQ(n, r.number) << r.file;
    }
  }
}

TEST(BackupNames, NextNumberAndDeletions) {
  using B = std::vector<elog::backup_file_t>;
  struct Row {
    B found;
    uint32_t depth;
    uint32_t next;
    std::vector<std::string> removed;
  } rows[] = {
      {{}, 5, 0, {}},
      {{{0, "a0"}, {1, "a1"}, {2, "a2"}, {3, "a3"}, {4, "a4"}}, 5, 5, {"a0"}},
      {{{7, "bin_log_7.bak"}, {3, "bin_log_0000000003.bak"}}, 5, 8, {}},
      {{{4294967294u, "h4"}, {4294967295u, "h5"}, {0, "l0"}, {1, "l1"}}, 3, 2, {"h4", "h5"}},
      // The depth lowered from 5 to 3 after a wrap: the newest (3) stays and the next number is above it.
      {{{4294967295u, "h"}, {0, "b0"}, {1, "b1"}, {2, "b2"}, {3, "b3"}}, 3, 4, {"h", "b0", "b1"}},
      {{{4294967295u, "h"}, {0, "b0"}, {2, "b2"}}, 2, 3, {"h", "b0"}},  // b1 deleted by hand: b2 is still the newest
      {{{4294967294u, "h4"}, {4294967295u, "h5"}}, 3, 0, {}},
      {{{4294967293u, "h3"}, {4294967294u, "h4"}, {4294967295u, "h5"}}, 3, 0, {"h3"}},
      {{{1, "a"}, {2, "b"}}, 0, 0, {"a", "b"}},
      {{{5, "first"}, {5, "second"}, {6, "six"}}, 2, 7, {"second"}},
      {{{9, "a"}}, 1, 10, {"a"}},
  };
  for (auto& r : rows) {
    const elog::backup_plan_t plan = elog::plan_backups(r.found, r.depth);
    EXPECT_EQ(plan.next, r.next);
    EXPECT_EQ(plan.remove, r.removed);
  }
}

TEST_F(LogFileTest, LinesFollowTheFormatAndTheIndex) {
  ASSERT_TRUE(file_.open(5, 10485760, path_));
  write("IKE\tfirst", 13, "1A2B");
  write("IKE\tmulti \\\n\tline");
  write("LP\tthird");
  file_.flush();
  const std::string content = readFile(path_);
  const auto lines = splitLines(content);
  ASSERT_EQ(lines.size(), 4u);  // the continuation adds a physical line
  EXPECT_TRUE(std::regex_match(lines[0], kLine)) << lines[0];
  EXPECT_NE(lines[0].find(".123456\t1A2B\t\tNOTICE\tIKE\tfirst"), std::string::npos);
  std::lock_guard<std::mutex> g(file_.lock());
  ASSERT_EQ(file_.published_count_locked(), 3u);
  std::string line;
  ASSERT_EQ(file_.fetch_line_locked(1, line), elog::log_file_t::FETCH_OK);
  EXPECT_EQ(line, lines[1] + "\n" + lines[2] + "\n");
  ASSERT_EQ(file_.fetch_line_locked(0, line), elog::log_file_t::FETCH_OK);
  EXPECT_EQ(line, lines[0] + "\n");
  EXPECT_EQ(file_.fetch_line_locked(3, line), elog::log_file_t::FETCH_BEYOND);
  EXPECT_TRUE(line.empty());
}

TEST_F(LogFileTest, ReopeningIndexesTheExistingLinesAndPublishesOnlyFlushedOnes) {
  ASSERT_TRUE(file_.open(5, 10485760, path_));
  write("IKE\tone \\\n\tcontinued");
  write("IKE\ttwo");
  file_.close();
  ASSERT_TRUE(file_.open(5, 10485760, path_));
  write("IKE\tthree");
  {
    std::lock_guard<std::mutex> g(file_.lock());
    EXPECT_EQ(file_.published_count_locked(), 2u);  // the third is not flushed yet
  }
  file_.flush();
  std::lock_guard<std::mutex> g(file_.lock());
  EXPECT_EQ(file_.published_count_locked(), 3u);
  std::string line;
  ASSERT_EQ(file_.fetch_line_locked(2, line), elog::log_file_t::FETCH_OK);
  EXPECT_NE(line.find("IKE\tthree\n"), std::string::npos);
  struct stat st;
  ASSERT_EQ(stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(LogFileTest, SixRotationsWithDepthFiveKeepBackupsOneToFive) {
  ASSERT_TRUE(file_.open(5, 10485760, path_));
  for (int i = 0; i < 6; ++i) {
    write("IKE\tbefore rotation " + std::to_string(i));
    ASSERT_TRUE(file_.rotate_if_not_empty());
  }
  EXPECT_EQ(backups(), (std::set<std::string>{name(1), name(2), name(3), name(4), name(5)}));
  write("IKE\tone more");
  ASSERT_TRUE(file_.rotate_if_not_empty());
  EXPECT_TRUE(fs::exists(folder_ + name(6)));
  EXPECT_FALSE(fs::exists(folder_ + name(1)));
}

TEST_F(LogFileTest, MessagesAroundARotation) {
  ASSERT_TRUE(file_.open(3, 10485760, path_));
  write("IKE\tpayload");
  ASSERT_TRUE(file_.rotate_if_not_empty());
  file_.flush();
  const auto old_lines = splitLines(readFile(folder_ + name(0)));
  ASSERT_EQ(old_lines.size(), 2u);
  EXPECT_TRUE(std::regex_match(old_lines[1], kLine));
  EXPECT_NE(old_lines[1].find("\t\tINFO\tSYSTEM\tCreating event log backup"), std::string::npos);
  const auto new_lines = splitLines(readFile(path_));
  ASSERT_EQ(new_lines.size(), 2u);
  EXPECT_NE(
      new_lines[0].find("\t\tNOTICE\tSYSTEM\tEvent log was backed up to file " + folder_ + name(0) + ". VPN service: "),
      std::string::npos);
  EXPECT_NE(new_lines[1].find("SYSTEM\tApplication log level: DETAILS (verbose mode: off). Kernel log level: "
                              "UNKNOWN (verbose mode: off)"),
            std::string::npos);
  for (auto& l : new_lines) EXPECT_TRUE(std::regex_match(l, kLine)) << l;
  std::lock_guard<std::mutex> g(file_.lock());
  EXPECT_EQ(file_.published_count_locked(), 2u);
}

TEST_F(LogFileTest, TheMaximumSizeRotatesAndLevelOneLeavesOutMessage32) {
  elog::set_global_log_level(1);
  ASSERT_TRUE(file_.open(2, 150, path_));
  write("IKE\t" + std::string(100, 'a'));
  EXPECT_TRUE(backups().empty());
  write("IKE\t" + std::string(100, 'b'));  // passes 150 bytes: rotated
  EXPECT_EQ(backups(), (std::set<std::string>{name(0)}));
  EXPECT_EQ(splitLines(readFile(folder_ + name(0))).size(), 2u);
  file_.flush();
  EXPECT_EQ(splitLines(readFile(path_)).size(), 2u);  // 33 and 25
}

TEST_F(LogFileTest, DepthZeroDeletesTheFileAndEveryBackup) {
  for (uint32_t n : {1u, 2u}) close(::open((folder_ + name(n)).c_str(), O_CREAT | O_WRONLY, 0600));
  ASSERT_TRUE(file_.open(0, 10485760, path_));
  write("IKE\tgone");
  ASSERT_TRUE(file_.rotate_if_not_empty());
  EXPECT_TRUE(backups().empty());
  file_.flush();
  const auto lines = splitLines(readFile(path_));
  ASSERT_EQ(lines.size(), 1u);  // no message 32 or 33, only 25
  EXPECT_NE(lines[0].find("Application log level"), std::string::npos);
}

TEST_F(LogFileTest, WrapAroundOfBackupNumbers) {
  for (uint32_t n : {4294967294u, 4294967295u, 0u, 1u})
    close(::open((folder_ + name(n)).c_str(), O_CREAT | O_WRONLY, 0600));
  ASSERT_TRUE(file_.open(3, 10485760, path_));
  write("IKE\tx");
  ASSERT_TRUE(file_.rotate_if_not_empty());
  EXPECT_EQ(backups(), (std::set<std::string>{name(0), name(1), name(2)}));
}

// A folder the writer may not change: the file can be neither renamed nor copied. It must keep its lines and go on
// growing, and the rotation must succeed once the folder is writable again. Runs as an unprivileged user.
TEST_F(LogFileTest, RotationThatCannotMoveTheFileKeepsAppending) {
  const pid_t child = fork();
  if (child == 0) {
    if (geteuid() == 0) {
      if (chown(folder_.c_str(), 65534, 65534) != 0) _exit(77);
      if (setgid(65534) != 0 || setuid(65534) != 0) _exit(77);
    }
    elog::log_file_t file;
    file.set_level_names(testLevels);
    if (!file.open(3, 200, path_)) _exit(10);
    const uint64_t t = static_cast<uint64_t>(::time(nullptr)) * 1000000u;
    auto put = [&](const std::string& s) {
      file.write_message(elog::make_flags(13, 0, 2, 0), t, "", s.data(), s.size());
    };
    chmod(folder_.c_str(), 0500);
    for (int i = 0; i < 5; ++i) put("IKE\t" + std::string(80, char('a' + i)));
    file.flush();
    const auto lines = splitLines(readFile(path_));
    if (lines.size() != 6)  // five lines and one message 32 of the failed attempt
      _exit(11);
    {
      std::lock_guard<std::mutex> g(file.lock());
      if (file.published_count_locked() != 6) _exit(12);
    }
    chmod(folder_.c_str(), 0700);
    std::this_thread::sleep_for(elog::log_file_t::kRotationRetry + std::chrono::milliseconds(100));
    put("IKE\tafter");
    if (!fs::exists(folder_ + name(0)) || splitLines(readFile(folder_ + name(0))).size() < 7) _exit(13);
    _exit(0);
  }
  int status = 0;
  waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "cannot change to an unprivileged user";
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST_F(LogFileTest, PathsThatCannotBeUsed) {
  EXPECT_FALSE(file_.open(5, 100, ""));
  EXPECT_FALSE(file_.open(5, 100, folder_ + ".hidden"));  // no name before the last '.'
  EXPECT_FALSE(file_.open(5, 100, folder_ + "missing/bin_log.txt"));
  EXPECT_FALSE(file_.is_open());
  // A symlink planted under the log file's name is not followed.
  fs::create_symlink("/tmp/elsewhere_logsink", path_);
  EXPECT_FALSE(file_.open(5, 100, path_));
}

TEST_F(LogFileTest, AMessageEndingInABackslashDoesNotSwallowTheNextLine) {
  ASSERT_TRUE(file_.open(5, 10485760, path_));
  write("IKE\tpath C:\\");
  write("IKE\tnext");
  file_.flush();
  const auto lines = splitLines(readFile(path_));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("\tIKE\tpath C:\\x5C"), std::string::npos) << lines[0];
  // Reopened, the file is indexed as the writer indexed it: two lines, the first on its own.
  file_.close();
  ASSERT_TRUE(file_.open(5, 10485760, path_));
  std::lock_guard<std::mutex> g(file_.lock());
  ASSERT_EQ(file_.published_count_locked(), 2u);
  std::string line;
  ASSERT_EQ(file_.fetch_line_locked(0, line), elog::log_file_t::FETCH_OK);
  EXPECT_EQ(line, lines[0] + "\n");
}

namespace {

// Security records of the catalogue: an administrator's login, and a refusal any client can cause.
constexpr uint32_t kLogin = 694;
constexpr uint32_t kRefusal = 706;

bool holds(const std::string& path, const std::string& text) { return readFile(path).find(text) != std::string::npos; }

}  // namespace

// A flood of records through many rotations: the newest backup with a security record stays beyond the depth,
// through a reopening as after a restart too, until a newer one takes its place; refusals that a client causes do
// not move it along, a login does.
TEST_F(LogFileTest, RotationKeepsTheNewestBackupWithSecurityRecords) {
  const uint32_t depth = 2;
  auto flood = [&](elog::log_file_t& file, int lines, const std::string& tag) {
    const uint64_t t = static_cast<uint64_t>(::time(nullptr)) * 1000000u;
    for (int i = 0; i < lines; ++i) {
      const std::string text = "IKE\t" + tag + " " + std::to_string(i) + std::string(60, 'f');
      file.write_message(elog::make_flags(13, 0, 2, 0), t, "", text.data(), text.size());
      if (i % 7 == 0) {  // a client's refusals all along the flood
        const std::string refusal = "ADMIN\trefused " + tag + std::to_string(i);
        file.write_message(elog::make_flags(kRefusal, 0, 0, 0), t, "", refusal.data(), refusal.size(), true);
      }
    }
  };
  auto backupHolding = [&](const std::string& text) {
    for (const std::string& b : backups())
      if (holds(folder_ + b, text)) return b;
    return std::string();
  };

  ASSERT_TRUE(file_.open(depth, 1000, path_));
  write("ADMIN\tAdministrator login: OK, name: 'root'", kLogin);
  flood(file_, 300, "first");
  const std::string kept = backupHolding("name: 'root'");
  ASSERT_FALSE(kept.empty()) << "the login's backup is gone";
  EXPECT_EQ(backups().size(), depth + 1);
  uint32_t number = 0;
  ASSERT_TRUE(file_.kept_backup(number));
  EXPECT_EQ(name(number), kept);
  EXPECT_FALSE(holds(path_, "name: 'root'"));
  // A refusal by root or the daemon itself is evidence too; the flood's numbers went far past the depth.
  uint32_t newest = 0;
  for (const std::string& b : backups()) {
    uint32_t n = 0;
    ASSERT_TRUE(elog::parse_backup_name(b, "bin_log", n));
    newest = std::max(newest, n);
  }
  EXPECT_GT(newest, 20u);

  // Reopened, as after a restart: the same backup stays through the next flood.
  file_.close();
  {
    elog::log_file_t reopened;
    reopened.set_level_names(testLevels);
    ASSERT_TRUE(reopened.open(depth, 1000, path_));
    ASSERT_TRUE(reopened.kept_backup(number));
    EXPECT_EQ(name(number), kept);
    flood(reopened, 300, "second");
    EXPECT_TRUE(fs::exists(folder_ + kept));
    EXPECT_EQ(backups().size(), depth + 1);

    // A login written into a fresh file just before a restart: that file is kept once it becomes a backup.
    ASSERT_TRUE(reopened.rotate_if_not_empty());
    const uint64_t t = static_cast<uint64_t>(::time(nullptr)) * 1000000u;
    const std::string login = "ADMIN\tAdministrator login: OK, name: 'second-admin'";
    reopened.write_message(elog::make_flags(kLogin, 0, 2, 0), t, "", login.data(), login.size(), true);
  }
  elog::log_file_t again;
  again.set_level_names(testLevels);
  ASSERT_TRUE(again.open(depth, 1000, path_));
  EXPECT_TRUE(again.holds_security_records());
  flood(again, 300, "third");
  const std::string second = backupHolding("name: 'second-admin'");
  EXPECT_FALSE(second.empty()) << "the second login's backup is gone";
  EXPECT_FALSE(fs::exists(folder_ + kept)) << "the older backup is kept no more";
  EXPECT_EQ(backups().size(), depth + 1);
}

// Depth 0 keeps nothing, security records or not; the wrap-around of the numbers keeps the kept backup as well.
TEST_F(LogFileTest, SecurityBackupsAndTheBackupNumbers) {
  ASSERT_TRUE(file_.open(0, 10485760, path_));
  for (uint32_t n : {1u, 2u}) close(::open((folder_ + name(n)).c_str(), O_CREAT | O_WRONLY, 0600));
  write("ADMIN\tAdministrator login: OK", kLogin);
  ASSERT_TRUE(file_.rotate_if_not_empty());
  EXPECT_TRUE(backups().empty());
  uint32_t number = 0;
  EXPECT_FALSE(file_.kept_backup(number));
  file_.close();

  for (uint32_t n : {4294967293u, 4294967294u}) close(::open((folder_ + name(n)).c_str(), O_CREAT | O_WRONLY, 0600));
  ASSERT_TRUE(file_.open(3, 10485760, path_));
  write("ADMIN\tAdministrator login: OK", kLogin);
  ASSERT_TRUE(file_.rotate_if_not_empty());  // backup 4294967295 holds the login
  ASSERT_TRUE(file_.kept_backup(number));
  EXPECT_EQ(number, 4294967295u);
  for (int i = 0; i < 4; ++i) {
    write("IKE\tafter " + std::to_string(i));
    ASSERT_TRUE(file_.rotate_if_not_empty());
  }
  // Numbers went on at 0, 1, 2 and 3; the depth holds besides the kept backup.
  EXPECT_EQ(backups(), (std::set<std::string>{name(4294967295u), name(1), name(2), name(3)}));
}

// A limit on the file size fails writes as a full disk does. Lines that cannot be written are counted, the file keeps
// whole lines only, and the first line that can be written again is preceded by the number lost.
TEST_F(LogFileTest, LinesLostWhileTheFileCannotBeWrittenAreToldOfAfterwards) {
  const pid_t child = fork();
  if (child == 0) {
    signal(SIGXFSZ, SIG_IGN);
    elog::log_file_t file;
    file.set_level_names(testLevels);
    if (!file.open(5, 10485760, path_)) _exit(10);
    const uint64_t t = static_cast<uint64_t>(::time(nullptr)) * 1000000u;
    auto put = [&](const std::string& s) {
      file.write_message(elog::make_flags(13, 0, 2, 0), t, "", s.data(), s.size());
    };
    put("IKE\tbefore");
    const uint64_t full = file.size_written() + 40;  // the next line fits only in part
    rlimit limit{full, full};
    rlimit old{};
    if (getrlimit(RLIMIT_FSIZE, &old) != 0) _exit(11);
    limit.rlim_max = old.rlim_max;
    if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(12);
    for (int i = 0; i < 5; ++i) put("IKE\tlost " + std::string(60, char('a' + i)));
    if (file.lines_lost() != 5) _exit(13);
    if (setrlimit(RLIMIT_FSIZE, &old) != 0) _exit(14);
    put("IKE\tafter");
    file.flush();
    const auto lines = splitLines(readFile(path_));
    if (lines.size() != 3) _exit(15);
    if (lines[0].find("\tIKE\tbefore") == std::string::npos) _exit(16);
    if (lines[1].find("\tWARN\tSYSTEM\tATTENTION: 5 log messages have been lost because the log file could not be "
                      "written") == std::string::npos)
      _exit(17);
    if (lines[2].find("\tIKE\tafter") == std::string::npos) _exit(18);
    if (file.lines_lost() != 0) _exit(19);
    std::lock_guard<std::mutex> g(file.lock());
    if (file.published_count_locked() != 3) _exit(20);
    _exit(0);
  }
  int status = 0;
  waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}
