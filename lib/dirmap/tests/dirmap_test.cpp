// dirmap: the folder map under VELTRAN_ROOT, the product substitution and the permission functions.
#include <dirmap/dirmap.h>

#include "probe_runner.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace fs = std::filesystem;
using dirmap_test::runProbe;

namespace {

// A private scratch tree per test (random name: no fixed names in a shared folder).
class DirmapScratch : public ::testing::Test {
protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "dirmap-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    root = tmpl;
    fs::create_directories(root + "/run");
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
  std::vector<std::string> env(const std::string& dataHome) const {
    std::vector<std::string> e = {"VELTRAN_ROOT=" + root, "HOME=" + root + "/home"};
    if (!dataHome.empty()) e.push_back("XDG_DATA_HOME=" + dataHome);
    return e;
  }
  static mode_t modeOf(const std::string& path) {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
  }
  static uid_t ownerOf(const std::string& path) {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0 ? st.st_uid : static_cast<uid_t>(-1);
  }
  std::string root;
};

std::string probeFolder() {
  std::string probe = DIRMAP_PROBE;
  return probe.substr(0, probe.rfind('/') + 1);
}

// The probe lies in the build tree's tests/: its libraries are in lib/ beside that folder.
std::string probeLibFolder() {
  const std::string folder = probeFolder();
  return folder.substr(0, folder.rfind('/', folder.size() - 2) + 1) + "lib/";
}

std::string effectiveUserName() {
  passwd* pw = getpwuid(geteuid());
  return pw != nullptr ? pw->pw_name : "";
}

using DirmapFolders = DirmapScratch;

TEST_F(DirmapFolders, EveryFolderFollowsTheMapUnderTheRoot) {
  auto r = runProbe(env(root + "/data"), {"show"});
  ASSERT_EQ(r.status, 0);
  const std::string v = "ORMEK+", p = "VELTRAN Client";
  const std::map<std::string, std::string> expected = {
      {"agentBinDir", probeFolder()},
      {"agentLibDir", probeLibFolder()},
      {"agentEtcDir", root + "/etc/veltran/"},
      {"systemEtcDir", root + "/etc/veltran/"},
      {"systemVarDir", root + "/var/lib/veltran/"},
      {"systemVarEtcDir", root + "/var/lib/veltran/"},
      {"agentHelpDir", root + "/usr/share/doc/veltran/help/"},
      {"systemLogDir", root + "/var/log/veltran/"},
      {"systemTmpDir", root + "/run/veltran/"},
      {"agentTmpDir", root + "/run/veltran/" + v + "/" + p + "/"},
      {"userDataBaseDir_utf8", root + "/data/" + v + "/"},
      {"userDataDir_utf8", root + "/data/" + v + "/" + p + "/"},
      {"userDataCommonDir_utf8", root + "/data/" + v + "/Common/"},
  };
  for (const auto& [name, path] : expected) {
    EXPECT_EQ(r.values[name], path) << name;
    EXPECT_EQ(r.values[name].back(), '/') << name;
  }
  EXPECT_EQ(r.values["regKeyAgentParams"], "SOFTWARE\\ORMEK+\\VELTRAN Client");
  EXPECT_EQ(r.values["productSpecs"], "CLIENT 6.80.22757.23777 Linux/amd64");
  EXPECT_EQ(r.values["curproc_userName"], effectiveUserName());
  EXPECT_TRUE(fs::is_empty(root) || !fs::exists(root + "/run/veltran")) << "nothing is created at load";
}

TEST_F(DirmapFolders, PerUserBaseFallsBackToHomeWhenDataHomeIsNotAbsolute) {
  for (std::string dataHome : {std::string(), std::string("relative/share")}) {
    auto r = runProbe(env(dataHome), {"show"});
    ASSERT_EQ(r.status, 0);
    EXPECT_EQ(r.values["userDataDir_utf8"], root + "/home/.local/share/ORMEK+/VELTRAN Client/") << dataHome;
  }
}

TEST_F(DirmapFolders, ForWriteFoldersArePrivateAndMadeAgainAfterRemoval) {
  auto r = runProbe(env(root + "/data"), {"tmpwrite", "userwrite", "rm-tmp", "tmpwrite"});
  ASSERT_EQ(r.status, 0);
  const std::string tmp = root + "/run/veltran/ORMEK+/VELTRAN Client/";
  EXPECT_EQ(r.values["agentTmpDirForWrite"], tmp);
  EXPECT_TRUE(fs::is_directory(tmp)) << "made again after rm-tmp";
  for (const std::string& dir : {root + "/run/veltran", root + "/run/veltran/ORMEK+", tmp})
    EXPECT_EQ(modeOf(dir), 0700u) << dir;
  const std::string user = root + "/data/ORMEK+/VELTRAN Client/";
  EXPECT_EQ(r.values["userDataDirForWrite_utf8"], user);
  EXPECT_EQ(r.values["userDataCommonDirForWrite_utf8"], root + "/data/ORMEK+/Common/");
  EXPECT_EQ(r.values["userLogDir_utf8"], user + "log/");
  EXPECT_TRUE(fs::is_directory(user));
  EXPECT_TRUE(fs::is_directory(root + "/data/ORMEK+/Common"));
  EXPECT_FALSE(fs::exists(user + "log")) << "the log folder itself is not created";
}

TEST_F(DirmapFolders, ForWriteFoldersAreMadeWithTheMissingLevelsOfTheDataHome) {
  fs::create_directory(root + "/home");
  const struct {
    const char* what;
    std::string dataHome, firstNew, base;
  } cases[] = {
      {"home without .local", "", root + "/home/.local", root + "/home/.local/share"},
      {"data home under a missing folder", root + "/missing/data", root + "/missing", root + "/missing/data"},
  };
  for (const auto& c : cases) {
    auto r = runProbe(env(c.dataHome), {"userwrite", "show"});
    ASSERT_EQ(r.status, 0) << c.what;
    const std::string user = c.base + "/ORMEK+/VELTRAN Client/";
    EXPECT_EQ(r.values["userDataDirForWrite_utf8"], user) << c.what;
    EXPECT_EQ(r.values["userDataDir_utf8"], user) << c.what;
    EXPECT_EQ(r.values["userDataCommonDirForWrite_utf8"], r.values["userDataCommonDir_utf8"]) << c.what;
    EXPECT_EQ(r.values["userLogDir_utf8"], user + "log/") << c.what;
    for (const std::string& dir : {c.firstNew, c.base, c.base + "/ORMEK+", user, c.base + "/ORMEK+/Common/"})
      EXPECT_EQ(modeOf(dir), 0700u) << c.what << ": " << dir;
  }
}

// Folder creation fails silently: the path is still given, and a later call makes the folders once it can.
TEST_F(DirmapFolders, ForWriteGivesThePathWhenTheFoldersCannotBeMadeAndTriesAgain) {
  const std::string blocker = root + "/blocker", user = blocker + "/data/ORMEK+/VELTRAN Client/";
  std::ofstream(blocker) << "a file where the data home's parent should be";
  auto r = runProbe(env(blocker + "/data"), {"userwrite"});
  ASSERT_EQ(r.status, 0);
  EXPECT_EQ(r.values["userDataDirForWrite_utf8"], user);
  EXPECT_EQ(r.values["userLogDir_utf8"], user + "log/");
  r = runProbe(env(blocker + "/data"), {"userwrite", "unlink", blocker, "userwrite"});
  ASSERT_EQ(r.status, 0);
  EXPECT_EQ(r.values["userDataDirForWrite_utf8"], user);
  EXPECT_TRUE(fs::is_directory(user));
  EXPECT_TRUE(fs::is_directory(blocker + "/data/ORMEK+/Common"));
}

TEST_F(DirmapFolders, ForWriteRefusesAPlantedVendorSymlink) {
  fs::create_directories(root + "/data");
  fs::create_directories(root + "/elsewhere");
  fs::create_directory_symlink(root + "/elsewhere", root + "/data/ORMEK+");
  auto r = runProbe(env(root + "/data"), {"userwrite"});
  ASSERT_EQ(r.status, 0);
  EXPECT_EQ(r.values["userDataDirForWrite_utf8"], "");
  EXPECT_EQ(r.values["userLogDir_utf8"], "");
  EXPECT_TRUE(fs::is_empty(root + "/elsewhere"));
}

TEST_F(DirmapFolders, TemporaryFolderRefusesAPlantedSymlinkAndAForeignOrOpenFolder) {
  fs::create_directories(root + "/elsewhere");
  fs::create_directories(root + "/run/veltran");
  fs::permissions(root + "/run/veltran", fs::perms::owner_all);
  fs::create_directory_symlink(root + "/elsewhere", root + "/run/veltran/ORMEK+");
  auto r = runProbe(env(""), {"tmpwrite"});
  ASSERT_EQ(r.status, 0);
  EXPECT_EQ(r.values["agentTmpDirForWrite"], "");
  EXPECT_TRUE(fs::is_empty(root + "/elsewhere"));

  fs::remove(root + "/run/veltran/ORMEK+");
  fs::create_directory(root + "/run/veltran/ORMEK+");
  fs::permissions(root + "/run/veltran/ORMEK+", fs::perms::owner_all | fs::perms::others_all);
  r = runProbe(env(""), {"tmpwrite"});
  EXPECT_EQ(r.values["agentTmpDirForWrite"], "") << "a folder others may write is refused";

  if (geteuid() != 0) GTEST_SKIP() << "a folder of another owner needs root to set up";
  fs::permissions(root + "/run/veltran/ORMEK+", fs::perms::owner_all);
  ASSERT_EQ(chown((root + "/run/veltran/ORMEK+").c_str(), 65534, 65534), 0);
  r = runProbe(env(""), {"tmpwrite"});
  EXPECT_EQ(r.values["agentTmpDirForWrite"], "");
  EXPECT_FALSE(fs::exists(root + "/run/veltran/ORMEK+/VELTRAN Client"));
}

TEST_F(DirmapFolders, ProductSubstitutionNeedsTheWholeMarkerAndKeepsTheRegistryKey) {
  auto before = runProbe(env(root + "/data"), {"show"});
  auto good = runProbe(env(root + "/data"), {"rename", "show"});
  auto bad = runProbe(env(root + "/data"), {"rename-bad", "show"});
  EXPECT_EQ(good.values["productName"], "Other Product");
  EXPECT_EQ(good.values["vendorShortName"], "OtherVendor");
  EXPECT_EQ(good.values["regKeyAgentParams"], "SOFTWARE\\ORMEK+\\VELTRAN Client");
  EXPECT_EQ(good.values["agentTmpDir"], root + "/run/veltran/OtherVendor/Other Product/");
  EXPECT_EQ(bad.values, before.values);
}

// Texts built before the substitution keep the names they were built with.
TEST(DirmapInProcess, TextsBuiltBeforeASubstitutionKeepTheOldNames) {
  std::string userDir = userDataDir_utf8();
  const char* oldProduct = productName();
  setProductAndVendorShortName("X", "Y", DIRMAP_PRODUCT_MARKER);
  EXPECT_STREQ(productName(), "X");
  EXPECT_EQ(std::string(userDataDir_utf8()), userDir);
  EXPECT_EQ(std::string(oldProduct), "VELTRAN Client") << "an older pointer stays valid";
  setProductAndVendorShortName(oldProduct, "ORMEK+", DIRMAP_PRODUCT_MARKER);
}

using DirmapPermissions = DirmapScratch;

TEST_F(DirmapPermissions, FileFunctionsCreateWithTheirModeWhateverTheUmask) {
  mode_t old = umask(0077);
  EXPECT_TRUE(agent_fs_chmod_rw_usr((root + "/a").c_str()));
  EXPECT_TRUE(agent_fs_chmod_rw_usr_r_oth((root + "/b").c_str()));
  umask(0);
  EXPECT_TRUE(agent_fs_mkdir_if_not_exist_rwx_usr((root + "/d").c_str()));
  umask(0022);
  EXPECT_TRUE(agent_fs_mkdir_if_not_exist_inherit((root + "/e").c_str()));
  umask(old);
  EXPECT_EQ(modeOf(root + "/a"), 0600u);
  EXPECT_EQ(modeOf(root + "/b"), 0644u);
  EXPECT_EQ(modeOf(root + "/d"), 0700u);
  EXPECT_EQ(modeOf(root + "/e"), 0755u);
  EXPECT_EQ(ownerOf(root + "/a"), geteuid());
  EXPECT_EQ(fs::file_size(root + "/a"), 0u);
}

TEST_F(DirmapPermissions, ExistingEntriesKeepTheirModeAndContent) {
  std::ofstream(root + "/f") << "keep";
  fs::permissions(root + "/f", fs::perms(0640));
  fs::create_directory(root + "/d");
  fs::permissions(root + "/d", fs::perms(0751));
  EXPECT_TRUE(agent_fs_chmod_rw_usr((root + "/f").c_str()));
  EXPECT_TRUE(agent_fs_chmod_rw_usr_r_oth((root + "/f").c_str()));
  EXPECT_TRUE(agent_fs_chmod_bak_rw_usr((root + "/f").c_str(), (root + "/d").c_str()));
  EXPECT_TRUE(agent_fs_mkdir_if_not_exist_rwx_usr((root + "/d").c_str()));
  EXPECT_EQ(modeOf(root + "/f"), 0640u);
  EXPECT_EQ(fs::file_size(root + "/f"), 4u);
  EXPECT_EQ(modeOf(root + "/d"), 0751u);
}

TEST_F(DirmapPermissions, SymlinksAndImpossiblePathsAreReportedAsFailures) {
  fs::create_symlink(root + "/target", root + "/dangling");
  std::ofstream(root + "/existing") << "x";
  fs::create_symlink(root + "/existing", root + "/link");
  fs::create_directory(root + "/dir");
  fs::create_directory_symlink(root + "/dir", root + "/dirlink");
  const struct {
    const char* what;
    bool (*fn)(const char*);
    std::string path;
  } cases[] = {
      {"dangling symlink", agent_fs_chmod_rw_usr, root + "/dangling"},
      {"symlink to a file", agent_fs_chmod_rw_usr_r_oth, root + "/link"},
      {"folder in place of the file", agent_fs_chmod_rw_usr, root + "/dir"},
      {"missing parent folder", agent_fs_chmod_rw_usr, root + "/none/f"},
      {"symlink to a folder", agent_fs_mkdir_if_not_exist_rwx_usr, root + "/dirlink"},
      {"file in place of the folder", agent_fs_mkdir_if_not_exist_inherit, root + "/existing"},
      {"null path", agent_fs_chmod_rw_usr, ""},
  };
  for (const auto& c : cases) EXPECT_FALSE(c.fn(c.path.empty() ? nullptr : c.path.c_str())) << c.what;
  EXPECT_FALSE(fs::exists(root + "/target")) << "nothing is created through a symlink";
  EXPECT_EQ(fs::file_size(root + "/existing"), 1u);
}

TEST_F(DirmapPermissions, BackupCopiesTheModelOwnerAndModeOrFallsBackToOwnerOnly) {
  std::ofstream(root + "/model") << "m";
  fs::permissions(root + "/model", fs::perms(0640));
  uid_t owner = geteuid();
  if (geteuid() == 0) {
    owner = 65534;
    ASSERT_EQ(chown((root + "/model").c_str(), owner, 65534), 0);
  }
  EXPECT_TRUE(agent_fs_chmod_bak_rw_usr((root + "/copy").c_str(), (root + "/model").c_str()));
  EXPECT_EQ(modeOf(root + "/copy"), 0640u);
  EXPECT_EQ(ownerOf(root + "/copy"), owner);
  EXPECT_TRUE(agent_fs_chmod_bak_rw_usr((root + "/lone").c_str(), (root + "/no-model").c_str()));
  EXPECT_EQ(modeOf(root + "/lone"), 0600u);
}

TEST_F(DirmapPermissions, PrivateFolderRefusesOpenFolders) {
  fs::create_directory(root + "/open");
  fs::permissions(root + "/open", fs::perms(0777));
  EXPECT_FALSE(agent_fs_private_dir((root + "/open").c_str()));
  EXPECT_TRUE(agent_fs_private_dir((root + "/new").c_str()));
  EXPECT_EQ(modeOf(root + "/new"), 0700u);
}

// Missing levels are made (the new last one with its exact mode, whatever the umask); what exists stays as it is; a
// link at the last level, or a file on the way, is a failure that creates nothing behind it.
TEST_F(DirmapPermissions, FolderPathMakesMissingLevelsAndNeverEndsOnALink) {
  const mode_t umaskBefore = umask(0077);
  EXPECT_TRUE(agent_fs_mkdir_path((root + "/a/b/c/").c_str(), 0700));
  umask(umaskBefore);
  EXPECT_EQ(modeOf(root + "/a"), 0755u);
  EXPECT_EQ(modeOf(root + "/a/b"), 0755u);
  EXPECT_EQ(modeOf(root + "/a/b/c"), 0700u);
  fs::permissions(root + "/a/b", fs::perms(0750));
  EXPECT_TRUE(agent_fs_mkdir_path((root + "/a/b").c_str(), 0700));
  EXPECT_EQ(modeOf(root + "/a/b"), 0750u);

  fs::create_directory(root + "/elsewhere");
  fs::create_directory_symlink(root + "/elsewhere", root + "/link");
  std::ofstream(root + "/file") << "x";
  errno = 0;
  EXPECT_FALSE(agent_fs_mkdir_path((root + "/link").c_str(), 0700));
  EXPECT_NE(errno, 0);
  EXPECT_FALSE(agent_fs_mkdir_path((root + "/file/sub").c_str(), 0700));
  EXPECT_FALSE(agent_fs_mkdir_path("relative/path", 0700));
  EXPECT_FALSE(agent_fs_mkdir_path((root + "/a/../b").c_str(), 0700));
  EXPECT_FALSE(fs::exists(root + "/b"));
  // A system level that is a link (the root's own prefix here) is taken as it is.
  EXPECT_TRUE(agent_fs_mkdir_path((root + "/link/sub").c_str(), 0700));
  EXPECT_TRUE(fs::is_directory(root + "/elsewhere/sub"));
}

}  // namespace
