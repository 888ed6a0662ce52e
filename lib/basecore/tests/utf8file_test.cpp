// UTF8File and ZFindFile on real files: line reading, load limits, messages that name the path and
// the system's reason, blocks, direction changes, folder listing, and safe_save under SIGKILL.
#include "docs_child.h"

#include <basecore/bag.h>
#include <basecore/lng.h>
#include <basecore/ttt.h>
#include <basecore/utf8file.h>

#include <gtest/gtest.h>
#include <vt_test/depth.h>

#include <csignal>
#include <cstdlib>
#include <set>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

struct TempDir {
  std::string path;
  TempDir() {
    char t[] = "/tmp/utf8file-XXXXXX";
    path = mkdtemp(t);
  }
  ~TempDir() { std::system(("rm -rf " + path).c_str()); }
  std::string operator/(const std::string& name) const { return path + "/" + name; }
};

// Child role: saves two contents in turn, forever, until killed.
const bool kSaverChild = [] {
  const char* role = getenv("BC_DOCS_CHILD");
  if (!role || strncmp(role, "saver:", 6) != 0) return false;
  const std::string path = role + 6;
  const std::string contents[] = {std::string(300000, 'A'), std::string(200000, 'B')};
  for (unsigned i = 0;; ++i) UTF8File::safe_save(path.c_str(), contents[i % 2]);
}();

TEST(UTF8File, SafeSaveSurvivesSigkill) {
  TempDir dir;
  const std::string path = dir / "state.bin";
  UTF8File::save(path.c_str(), std::string(300000, 'A'));
  // Kill times cycle through nine offsets; every one is tried at any depth.
  for (int round = 0; round < int(vt_test::cases(25, 9)); ++round) {
    const pid_t child = spawnChild("saver:" + path);
    ASSERT_GT(child, 0);
    usleep(20000 + 7000 * (round % 9));
    kill(child, SIGKILL);
    waitChild(child);
    std::string content;
    UTF8File::load(path.c_str(), content, 1 << 20);
    ASSERT_TRUE(content == std::string(300000, 'A') || content == std::string(200000, 'B')) << content.size();
  }
  UTF8File::safe_save(path.c_str(), std::string("new"));
  std::string content;
  UTF8File::load(path.c_str(), content, 100);
  EXPECT_EQ("new", content);
}

// The non-throwing form: the file gets the mode asked for whatever the umask or the old file had, and a failure
// names its step and the system's reason and leaves no temporary file behind.
TEST(UTF8File, SafeSaveWithModeReportsTheFailedStep) {
  TempDir dir;
  mkdir((dir / "folder").c_str(), 0700);
  UTF8File::save((dir / "wide").c_str(), std::string("old"));
  chmod((dir / "wide").c_str(), 0666);
  struct Case {
    std::string name;
    unsigned mode;
    UTF8File::SaveStep step;
    int err;
  };
  const Case cases[] = {
      {"fresh", 0644, UTF8File::SaveStep::none, 0},
      {"wide", 0600, UTF8File::SaveStep::none, 0},
      {"missing/file", 0600, UTF8File::SaveStep::open, ENOENT},
      {"folder", 0600, UTF8File::SaveStep::rename, EISDIR},
  };
  const mode_t old_mask = umask(077);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir / c.name;
    const UTF8File::SaveResult r = UTF8File::safe_save(path.c_str(), "new", 3, c.mode);
    EXPECT_EQ(r.step, c.step);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(bool(r), c.step == UTF8File::SaveStep::none);
    EXPECT_NE(access(r.temp.c_str(), F_OK), 0);
    if (c.step == UTF8File::SaveStep::none) {
      std::string content;
      UTF8File::load(path.c_str(), content, 100);
      EXPECT_EQ(content, "new");
      struct stat st {};
      ASSERT_EQ(stat(path.c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 07777, c.mode);
    }
  }
  umask(old_mask);
  EXPECT_EQ(UTF8File::safe_save("", "x", 1, 0600).step, UTF8File::SaveStep::open);
}

TEST(UTF8File, ReadLineTable) {
  TempDir dir;
  struct Case {
    std::string bytes;
    int size;
    std::vector<std::pair<std::string, bool>> lines;  // text, eof
  };
  const Case cases[] = {
      {"a\r\nb", 16, {{"a", false}, {"b", true}, {"", true}}},
      {"0123456789\nxy\n", 4, {{"012", false}, {"xy", false}, {"", true}}},
      {"", 8, {{"", true}}},
      {"\n\n", 8, {{"", false}, {"", false}, {"", true}}},
  };
  for (const Case& c : cases) {
    const std::string path = dir / "lines";
    UTF8File::save(path.c_str(), c.bytes);
    UTF8File f(true);
    ASSERT_TRUE(f.open(path, UTF8File::READ));
    for (const auto& [text, eof] : c.lines) {
      char buffer[32];
      bool atEnd = false;
      ASSERT_TRUE(f.readLine(buffer, c.size, &atEnd));
      EXPECT_EQ(text, buffer) << c.bytes;
      EXPECT_EQ(eof, atEnd) << c.bytes;
    }
  }
}

std::string translated(const TTT& t) {
  static Loc::Loader loader;
  static const bool loaded = [] {
    loader.addModule(new Loc::BasecoreModule());
    const char* build = getenv("VT_BINARY_DIR");
    std::string error;
    return loader.load((std::string(build ? build : VT_BINARY_DIR) + "/lib/").c_str(), "eng", &error);
  }();
  EXPECT_TRUE(loaded);
  std::string out;
  t.translate(out);
  return out;
}

int idOf(const TTT& t) {
  int d, id;
  t.getIds(&d, &id);
  return id;
}

TEST(UTF8File, LoadLimitsAndMessages) {
  TempDir dir;
  const std::string ten = dir / "ten", empty = dir / "empty";
  UTF8File::save(ten.c_str(), std::string(10, 'x'));
  UTF8File::save(empty.c_str(), nullptr, 0);
  struct Case {
    std::string path;
    uint64_t limit;
    int id;  // -1: loads
  };
  const Case cases[] = {
      {ten, 10, -1},
      {ten, 9, LCA__Too_big_file},
      {ten, uint64_t(-1), LCA__Too_big_file},
      {empty, 0, -1},
      {dir / "missing", 100, LCA__Cannot_open_file},
      {dir.path, 100, -2},
  };
  for (const Case& c : cases) {
    for (int form = 0; form < 4; ++form) {
      int id = -1;
      try {
        ArrayHolder<char> a;
        Bag bag;
        std::string s;
        CharVector v;
        const uint64_t n = form == 0   ? UTF8File::load(c.path.c_str(), a, c.limit, true)
                           : form == 1 ? UTF8File::load(c.path.c_str(), bag, c.limit, false)
                           : form == 2 ? UTF8File::load(c.path.c_str(), s, c.limit)
                                       : UTF8File::load(c.path.c_str(), v, c.limit);
        if (form == 0) {
          EXPECT_EQ(0, a.get()[n]);
        }
      } catch (const TTT& e) {
        id = idOf(e);
        EXPECT_NE(std::string::npos, translated(e).find("Path: " + c.path)) << translated(e);
      }
      if (c.id != -2) {
        EXPECT_EQ(c.id, id) << c.path << " form " << form;
      } else {
        EXPECT_NE(-1, id);  // a folder is no file
      }
    }
  }
  try {
    UTF8File::load((dir / "missing").c_str(), *std::make_unique<std::string>(), 10);
  } catch (const TTT& e) {
    EXPECT_EQ("Cannot open file\nPath: " + (dir / "missing") + "\nSystem diagnostic: No such file or directory",
              translated(e));
  }
  const std::string longPath = dir.path + "/" + std::string(5000, 'p');
  EXPECT_THROW(UTF8File::save(longPath.c_str(), std::string("x")), TTT);
  UTF8File quiet(longPath, false);
  EXPECT_FALSE(quiet.open(UTF8File::WRITE));
  UTF8File::Info info;
  try {
    UTF8File::info((dir / "missing").c_str(), info, true);
    FAIL();
  } catch (const TTT& e) {
    EXPECT_EQ(LCA__Could_not_get_information_for, idOf(e));
    EXPECT_NE(std::string::npos, translated(e).find("No such file")) << translated(e);
  }
}

TEST(UTF8File, BlocksDirectionAndPathOperations) {
  TempDir dir;
  const std::string path = dir / "f";
  UTF8File f(true);
  ASSERT_TRUE(f.open(path, UTF8File::WRITE));
  Bag empty, full;
  full.putStringNZ("hello");
  EXPECT_TRUE(f.push(empty));
  EXPECT_TRUE(f.push(full));
  EXPECT_TRUE(f.write(int64_t(-2)));
  EXPECT_TRUE(f.writef("%s-%d", "x", 5));
  EXPECT_TRUE(f.close());

  ASSERT_TRUE(f.open(path, UTF8File::UPDATE));
  EXPECT_EQ(4 + 4 + 5 + 8 + 3, f.size());
  Bag a, b;
  a.putStringNZ("old");
  EXPECT_TRUE(f.pop(a));
  EXPECT_EQ(0, a.getSize());
  EXPECT_TRUE(f.pop(b));
  EXPECT_EQ("hello", std::string(b.getData(), 5));
  EXPECT_TRUE(f.write(int64_t(7)));  // goes where the read stopped
  EXPECT_TRUE(f.seek(-8, 1));
  int64_t v = 0;
  EXPECT_TRUE(f.read(v));
  EXPECT_EQ(7, v);
  EXPECT_EQ(24, f.checkSize(24));
  EXPECT_THROW(f.checkSize(23), TTT);
  EXPECT_THROW(f.pop(b), TTT);  // "x-5" is no block
  f.clear();

  // A block length beyond the file never allocates.
  const uint32_t huge[] = {0x7FFFFFF0u};
  UTF8File::save(path.c_str(), huge, sizeof huge);
  UTF8File g(path, false);
  ASSERT_TRUE(g.open(UTF8File::READ));
  EXPECT_FALSE(g.pop(b));

  UTF8File sub(dir / "sub", true);
  EXPECT_TRUE(sub.mkdir());
  EXPECT_TRUE(sub.mkdir());
  EXPECT_TRUE(UTF8File::exist(dir / "sub"));
  EXPECT_FALSE(UTF8File::exist(""));
  EXPECT_TRUE(sub.rmdir());
  EXPECT_TRUE(sub.rmdir());
  UTF8File gone(dir / "gone", true);
  EXPECT_TRUE(gone.remove());
  UTF8File moved(path, true);
  EXPECT_TRUE(moved.rename(dir / "moved"));
  EXPECT_STREQ((dir / "moved").c_str(), moved.getPath());
  EXPECT_THROW(moved.rename(dir / "no/such/folder"), TTT);
}

TEST(UTF8File, FolderListingByKind) {
  TempDir dir;
  UTF8File::save((dir / "a.txt").c_str(), std::string("1"));
  UTF8File::save((dir / ".hidden").c_str(), std::string("22"));
  UTF8File sub(dir / "sub", true);
  sub.mkdir();
  auto list = [](const std::string& folder, bool dirs) {
    std::set<std::string> names;
    ZFindFile find(folder.c_str());
    find.allowDirs(dirs);
    while (find.next()) names.insert(std::string(find.getName()) + (find.isDirectory() ? "/" : ""));
    return names;
  };
  const std::set<std::string> files = {".hidden", "a.txt"};
  const std::set<std::string> all = {".hidden", "a.txt", "sub/"};
  for (const std::string& form : {dir.path, dir.path + "/", dir.path + "/*"}) {
    EXPECT_EQ(files, list(form, false)) << form;
    EXPECT_EQ(all, list(form, true)) << form;
  }
  EXPECT_EQ(std::set<std::string>{"a.txt"}, list(dir.path + "/*.txt", false));
  // A folder whose name holds wildcard characters is listed itself, not taken as a pattern.
  UTF8File odd(dir / "a[1]", true);
  odd.mkdir();
  UTF8File::save((dir / "a[1]/inner.txt").c_str(), std::string("3"));
  UTF8File::save((dir / "a1").c_str(), std::string("4"));
  for (const std::string& form : {dir / "a[1]", dir / "a[1]/", dir / "a[1]/*"})
    EXPECT_EQ(std::set<std::string>{"inner.txt"}, list(form, true)) << form;
  EXPECT_EQ(std::set<std::string>{"a1"}, list(dir.path + "/a[0-9]", false));
  ZFindFile hidden(dir.path.c_str());
  hidden.setFilter(0x02, 0x10);
  ASSERT_TRUE(hidden.next());
  EXPECT_STREQ(".hidden", hidden.getName());
  EXPECT_EQ(2, hidden.getSize());
  EXPECT_FALSE(hidden.next());
  ZFindFile none((dir / "missing").c_str());
  EXPECT_FALSE(none.next());
}

}  // namespace
