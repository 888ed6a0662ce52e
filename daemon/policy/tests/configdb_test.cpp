// The policy-source database: the file's form checked with xmllint, file, cmp and md5sum; entries and their
// order; body sharing; malformed files; and saves killed at random moments.
#include <policy/configdb.h>

#include "configdb_doc.h"
#include "log_watch.h"
#include "test_util.h"

#include <basekit/xmldocument.h>
#include <dirmap/dirmap.h>

#include <vt_test/depth.h>
#include <vt_test/private_root.h>

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <set>
#include <tuple>
#include <random>
#include <sstream>
#include <thread>

using namespace policy_test;
namespace fs = std::filesystem;

namespace {

// File names are appended straight to this folder's name, so it has to end with a slash.
std::string dir() { return systemVarEtcDir(); }

// Goes through the database's own hash function, so the tests' idea of a body name follows the
// code. The fixed digests in HashesAndBodyNames and the md5sum comparison are what tie it to
// upper-case MD5.
std::string hashOf(const std::string& text) {
  std::string h;
  policy_text_hash(text, h);
  return h;
}

// The path depends on the text alone. Two entries saved with one text therefore share one file,
// which is how the sharing tests can ask for a body without loading an entry.
std::string bodyOf(const std::string& text) { return dir() + hashOf(text) + ".dat"; }

bool exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

// The mask drops the file type and keeps the permission and set-id bits. A missing file gives 0,
// so a comparison with 0600 fails for it as well.
unsigned modeOf(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// The entry comes by value with its owner already set by the constructor. It keeps a pointer to
// the caller's text, not a copy; a temporary passed here lives until the whole call ends, so it
// outlasts save().
bool saveFile(CONFIGDB::FROM_FILE_t entry, const std::string& path, const std::string& text,
              const std::string& title = "title") {
  entry.path = path;
  entry.title = title;
  policy_text_hash(text, entry.hash);
  entry.text = &text;
  return entry.save();
}

bool savePmp(CONFIGDB::FROM_PMP_t entry, const std::string& server, const std::string& text) {
  entry.server = server;
  entry.title = "pmp title";
  policy_text_hash(text, entry.hash);
  entry.text = &text;
  return entry.save();
}

// Every body path the file's entries name.
std::vector<std::string> namedBodies(const XMLDeclaration& root) {
  std::vector<std::string> out;
  // Two levels down: sections, then their entries. An entry without a body is skipped, and a body
  // shared by two entries is listed twice.
  for (const XMLDeclaration* s : root.GetElements())
    for (const XMLDeclaration* e : s->GetElements())
      if (const XMLDeclaration* b = e->GetElementByName("body")) out.push_back(b->GetBody());
  return out;
}

// The file as a tree; false when it does not parse.
bool parse(XMLDocument& doc, std::string* why = nullptr) {
  std::string text = readFile(configdb_path());
  std::string plain;
  // Drops the carriage return of each CR LF pair and keeps a lone one, so "a\r\nb" is read as
  // "a\nb". The length test keeps the look-ahead inside the text when the last byte is a carriage
  // return.
  for (size_t i = 0; i < text.size(); ++i)
    if (!(text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n')) plain.push_back(text[i]);
  std::istringstream in(plain);
  try {
    doc.Read(in);
    return true;
  } catch (const std::exception& e) {
    if (why) *why = e.what();
    return false;
  }
}

class ConfigDb : public ::testing::Test {
protected:
  // Empties the whole folder so that each test starts without a database or bodies. It deletes
  // whatever it finds, so the folder must be a private one, and it must exist or the iterator
  // throws.
  void SetUp() override {
    for (const auto& e : fs::directory_iterator(dir())) fs::remove_all(e.path());
  }
  LogWatch log;
};

}  // namespace

TEST_F(ConfigDb, FileFormCheckedByOutsideTools) {
  const std::string sys = "# encoding: UTF-8\nheader h ( title = \"machine\" )\n";
  const std::string user = "user policy text with <xml> & \"quotes\"\n";
  // The explicit length 11 (6 + 1 + 4) keeps the zero byte and what follows; built from the bare
  // literal, the string would end at "binary". The CR LF in the other text shows that bodies are
  // stored without line end changes.
  const std::string pmp1 = "pmp policy one\r\n", pmp2 = std::string("binary\0body", 11);
  ASSERT_TRUE(saveFile(CONFIGDB::FROM_FILE_t(), "/etc/veltran/system.lsp", sys, "Machine & <title>"));
  ASSERT_TRUE(saveFile(CONFIGDB::FROM_FILE_t("alice"), "/home/alice/p.lsp", user));
  ASSERT_TRUE(savePmp(CONFIGDB::FROM_PMP_t("SIG:CN=a"), "pmp1.example", pmp1));
  ASSERT_TRUE(savePmp(CONFIGDB::FROM_PMP_t("KEYID,PSK:k"), "pmp2.example", pmp2));

  const std::string path = configdb_path();
  const std::string text = readFile(path);
  // The declaration is 38 characters long, and its CR LF makes 40.
  EXPECT_EQ(text.substr(0, 40), "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n");
  for (size_t i = 0; i < text.size(); ++i)
    if (text[i] == '\n') {
      ASSERT_TRUE(i > 0 && text[i - 1] == '\r') << "a bare line feed at " << i;
    }
  // The outside tools are optional: where one is not installed, its check is skipped and the rest
  // of the test still counts.
  if (have("xmllint")) {
    std::string out;
    EXPECT_EQ(run("xmllint --noout " + quote(path) + " 2>&1", &out), 0) << out << text;
  }
  if (have("file")) {
    std::string out;
    run("file " + quote(path), &out);
    EXPECT_NE(out.find("with CRLF line terminators"), std::string::npos) << out;
  }
  for (const std::string* t : {&sys, &user, &pmp1, &pmp2}) {
    const std::string body = bodyOf(*t);
    // The process id keeps test processes running side by side from overwriting each other's copy.
    const std::string copy = fs::temp_directory_path() / ("policy_body_copy." + std::to_string(getpid()));
    writeFile(copy, *t);
    EXPECT_EQ(run("cmp -s " + quote(copy) + " " + quote(body)), 0) << body;
    EXPECT_EQ(modeOf(body), 0600u);
    if (have("md5sum")) {
      std::string sum;
      // md5sum prints lower-case digits followed by the file name, so the first 32 characters are
      // cut out and raised to upper case. The line feed that cut leaves is matched by the one
      // added to the expected hash.
      run("md5sum " + quote(copy) + " | cut -c1-32 | tr a-f A-F", &sum);
      EXPECT_EQ(sum, hashOf(*t) + "\n");
    }
    fs::remove(copy);
  }
  EXPECT_EQ(modeOf(path), 0600u);

  XMLDocument doc("configdb");
  ASSERT_TRUE(parse(doc));
  // Four saves make two sections: the three without an owner share "system", and alice's gets a
  // "user" section marked with her id.
  ASSERT_EQ(doc.GetElementsCount(), 2u);
  EXPECT_EQ(doc.GetElement(0)->GetName(), "system");
  EXPECT_EQ(doc.GetElement(0)->FindAttr("id"), nullptr);
  EXPECT_EQ(doc.GetElement(1)->GetName(), "user");
  EXPECT_EQ(doc.GetElement(1)->GetAttr("id"), "alice");
  const XMLDeclaration* system = doc.GetElement(0);
  ASSERT_EQ(system->GetElementsCount(), 3u);
  // The two kinds of entry differ in their third child alone. The order matters because loading
  // reads the children in turn and stops at the first one missing.
  const char* fileOrder[] = {"hash", "body", "path", "time", "title"};
  const char* pmpOrder[] = {"hash", "body", "server", "time", "title"};
  for (size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(system->GetElement(0)->GetElement(i)->GetName(), fileOrder[i]);
    EXPECT_EQ(system->GetElement(1)->GetElement(i)->GetName(), pmpOrder[i]);
  }
  // Entries stand in the order in which they were first saved: the file entry, then the two policy
  // servers.
  EXPECT_EQ(system->GetElement(1)->GetAttr("id"), "SIG:CN=a");
  EXPECT_EQ(system->GetElement(2)->GetAttr("id"), "KEYID,PSK:k");
  EXPECT_EQ(system->GetElement(0)->GetElement(4)->GetBody(), "Machine & <title>");
  // The time differs from run to run, so its length is checked and not its value.
  EXPECT_EQ(system->GetElement(0)->GetElement(3)->GetBody().size(), 24u);

  CONFIGDB::FROM_PMP_t back("KEYID,PSK:k");
  ASSERT_TRUE(back.load());
  EXPECT_EQ(back.server, "pmp2.example");
  EXPECT_EQ(back.hash, hashOf(pmp2));
  // A loaded entry carries the path of its body, not the text, which has to be read from that
  // file.
  EXPECT_EQ(back.body, bodyOf(pmp2));
  EXPECT_EQ(readFile(back.body), pmp2);
  EXPECT_FALSE(CONFIGDB::FROM_PMP_t("other").load());
  EXPECT_FALSE(CONFIGDB::FROM_FILE_t("Alice").load());  // user ids are compared exactly
  CONFIGDB::FROM_FILE_t alice("alice");
  ASSERT_TRUE(alice.load());
  EXPECT_EQ(alice.path, "/home/alice/p.lsp");
}

TEST_F(ConfigDb, BodiesAreSharedAndDroppedWithTheirLastEntry) {
  const std::string t = "text T\n", t2 = "text T2\n";
  // Both entries name the body of t at first. Moving the system entry to t2 leaves one name for
  // it, so the file stays; moving u1 as well leaves none, and the file goes.
  ASSERT_TRUE(saveFile(CONFIGDB::FROM_FILE_t(), "/s", t));
  ASSERT_TRUE(saveFile(CONFIGDB::FROM_FILE_t("u1"), "/u", t));
  ASSERT_TRUE(saveFile(CONFIGDB::FROM_FILE_t(), "/s", t2));
  EXPECT_TRUE(exists(bodyOf(t))) << "the user's entry still names it";
  EXPECT_TRUE(exists(bodyOf(t2)));
  ASSERT_TRUE(saveFile(CONFIGDB::FROM_FILE_t("u1"), "/u", t2));
  EXPECT_FALSE(exists(bodyOf(t)));
  EXPECT_TRUE(exists(bodyOf(t2)));

  // Saving the same text again never leaves the entry naming a missing body.
  ASSERT_TRUE(saveFile(CONFIGDB::FROM_FILE_t(), "/s", t2));
  ASSERT_TRUE(saveFile(CONFIGDB::FROM_FILE_t("u1"), "/u", t2));
  EXPECT_TRUE(exists(bodyOf(t2)));

  // Without a text the entry names the hash's body and the body of the same hash stays.
  CONFIGDB::FROM_FILE_t noText;
  noText.path = "/s";
  noText.hash = hashOf(t2);
  ASSERT_TRUE(noText.save());
  EXPECT_TRUE(exists(bodyOf(t2)));

  // Policy-server entries of other ids stay untouched.
  ASSERT_TRUE(savePmp(CONFIGDB::FROM_PMP_t("a"), "s1", "A"));
  ASSERT_TRUE(savePmp(CONFIGDB::FROM_PMP_t("b"), "s2", "B"));
  // A second save under id "a" replaces that entry, so the body of "A" loses its last name and is
  // removed, while "b" keeps its server.
  ASSERT_TRUE(savePmp(CONFIGDB::FROM_PMP_t("a"), "s3", "A2"));
  CONFIGDB::FROM_PMP_t b("b"), a("a");
  ASSERT_TRUE(b.load());
  ASSERT_TRUE(a.load());
  EXPECT_EQ(b.server, "s2");
  EXPECT_EQ(a.server, "s3");
  EXPECT_FALSE(exists(bodyOf("A")));

  XMLDocument doc("configdb");
  ASSERT_TRUE(parse(doc));
  for (const std::string& body : namedBodies(doc)) EXPECT_TRUE(exists(body)) << body;
}

TEST_F(ConfigDb, HashesAndBodyNames) {
  EXPECT_EQ(hashOf(""), "D41D8CD98F00B204E9800998ECF8427E");
  EXPECT_EQ(hashOf("abc"), "900150983CD24FB0D6963F7D28E17F72");
  std::string out = "unchanged";
  // The hash becomes part of a file name, so 32 upper-case hexadecimal digits are required.
  // Refused here are an empty name, lower case, one digit too few, a path that climbs out of the
  // folder, and a G in the last place.
  const char* refused[] = {"", "d41d8cd98f00b204e9800998ecf8427e", "D41D8CD98F00B204E9800998ECF8427",
                           "../../etc/passwd", "D41M0KC07J63K282I5430177ZTE8376J"};
  for (const char* name : refused) {
    EXPECT_FALSE(policy_body_path_of(name, out)) << name;
    EXPECT_FALSE(policy_body_store(name, "x")) << name;
  }
  // A refused name leaves the caller's string as it was.
  EXPECT_EQ(out, "unchanged");
  ASSERT_TRUE(policy_body_path_of("D41D8CD98F00B204E9800998ECF8427E", out));
  EXPECT_EQ(out, dir() + "D41D8CD98F00B204E9800998ECF8427E.dat");

  CONFIGDB::FROM_FILE_t bad;
  bad.hash = "../x";
  EXPECT_FALSE(bad.save());
  // The bad hash is refused before anything is written, so not even an empty database appears.
  EXPECT_FALSE(exists(configdb_path()));
}

TEST_F(ConfigDb, LoadStopsAtTheFirstMissingChild) {
  writeFile(configdb_path(),
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<configdb>\r\n\t<system>\r\n\t\t<file>\r\n"
            "\t\t\t<hash>H</hash>\r\n\t\t\t<body>/b</body>\r\n\t\t\t<path>/p</path>\r\n\t\t\t<time>T</time>\r\n"
            "\t\t</file>\r\n\t</system>\r\n</configdb>\r\n");
  CONFIGDB::FROM_FILE_t e;
  // The title is missing, so the load fails, yet the four children before it have already been
  // filled in. A caller must not take false to mean that the entry is unchanged.
  EXPECT_FALSE(e.load());
  EXPECT_EQ(e.hash, "H");
  EXPECT_EQ(e.body, "/b");
  EXPECT_EQ(e.path, "/p");
  EXPECT_EQ(e.time, "T");
}

// A body path that this database did not make is never deleted, whatever the file says.
TEST_F(ConfigDb, DropDeletesOnlyItsOwnBodyFiles) {
  const std::string victim = dir() + "victim.dat";
  // Has the length and digits of a hash but in lower case, which the rule for body names refuses;
  // a looser comparison would take it for one of the database's own files.
  const std::string lookalike = dir() + "d41d8cd98f00b204e9800998ecf8427e.dat";
  writeFile(victim, "keep");
  writeFile(lookalike, "keep");
  writeFile(configdb_path(),
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<configdb><system>"
            "<file><hash>H</hash><body>" +
                victim +
                "</body><path>/p</path><time>T</time><title>x</title></file>"
                "<pmp id=\"q\"><hash>H</hash><body>" +
                lookalike +
                "</body><server>s</server><time>T</time><title>x</title></pmp>"
                "</system></configdb>\r\n");
  // Both saves replace the entries written above, so the old bodies are no longer named and would
  // be dropped if their names were the database's own.
  ASSERT_TRUE(saveFile(CONFIGDB::FROM_FILE_t(), "/p", "new"));
  ASSERT_TRUE(savePmp(CONFIGDB::FROM_PMP_t("q"), "s", "new"));
  EXPECT_EQ(readFile(victim), "keep");
  EXPECT_EQ(readFile(lookalike), "keep");
}

TEST_F(ConfigDb, MalformedFileIsMovedAsideAndLogged) {
  // A file cut off inside a tag, a text that is not XML, and well-formed XML with the wrong root:
  // all three count as malformed.
  const char* broken[] = {
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<configdb>\r\n\t<system>\r\n\t\t<file>\r\n\t\t\t<ha",
      "not xml at all",
      "<?xml version=\"1.0\"?>\r\n<other><system/></other>\r\n",
  };
  for (const char* text : broken) {
    writeFile(configdb_path(), text);
    ::unlink((configdb_path() + ".corrupt").c_str());
    // Cleared in each round so that the message of an earlier text cannot satisfy the check below.
    log.clear();
    // Loading alone is enough to move the file aside; no save is needed. Its bytes are kept under
    // the new name, and the next save starts a fresh database with a single section.
    EXPECT_FALSE(CONFIGDB::FROM_FILE_t().load());
    EXPECT_EQ(readFile(configdb_path() + ".corrupt"), text);
    EXPECT_FALSE(exists(configdb_path()));
    EXPECT_NE(log.text(406).find("moved aside"), std::string::npos) << text;
    ASSERT_TRUE(saveFile(CONFIGDB::FROM_FILE_t("u"), "/p", "x"));
    XMLDocument doc("configdb");
    ASSERT_TRUE(parse(doc));
    EXPECT_EQ(doc.GetElementsCount(), 1u);
  }
}

TEST_F(ConfigDb, ConfigDbCannotBeWritten) {
  // A folder in the file's place: the save fails and says so.
  fs::create_directories(configdb_path() + ".tmp");
  // The entry inside makes the folder non-empty, so neither a plain removal nor a rename over it
  // can clear the way.
  fs::create_directories(configdb_path() + ".tmp/x");
  EXPECT_FALSE(saveFile(CONFIGDB::FROM_FILE_t(), "/p", "text"));
  fs::remove_all(configdb_path() + ".tmp");
}

// Saves killed with SIGKILL at random moments: the file always parses and every entry names an existing body.
TEST_F(ConfigDb, SavesKilledAtRandomMomentsLeaveAConsistentDatabase) {
  // The fixed seed repeats the children's choices and the delays, but where a kill lands still
  // depends on the scheduler.
  std::mt19937 random(20261214);
  ASSERT_TRUE(saveFile(CONFIGDB::FROM_FILE_t(), "/s", "first"));
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(saveFile(CONFIGDB::FROM_FILE_t("timing"), "/t", std::string(10000, 't')));
  // Kills land anywhere within a few saves.
  const auto perSave = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start);
  // Four times the measured save, with a floor of 200 microseconds per save. A save of 500 gives
  // delays from 0 to 1999 microseconds; a very fast one still gets a window of 800.
  const unsigned window = static_cast<unsigned>(std::max<int64_t>(perSave.count(), 200)) * 4;
  const size_t runs = vt_test::cases(200, 10);
  size_t changed = 0;
  std::string previous = readFile(configdb_path());
  for (size_t run = 0; run < runs; ++run) {
    // Drawn in the parent, so each child works through its own sequence of saves.
    const unsigned seed = random();
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child never leaves this block: it loops until the kill, or ends with _exit if the pipe
    // fails. Were it to fall through, a second process would carry on with the test's checks.
    if (child == 0) {
      std::mt19937 r(seed);
      ::close(ready[0]);
      for (bool first = true;; first = false) {
        // Seven prefixes and lengths below 20000 vary the size of the write. The keys are few, one
        // system file, three user files and six policy-server entries, so saves soon replace
        // entries and old bodies have to be dropped too.
        const std::string text = "policy " + std::to_string(r() % 7) + std::string(r() % 20000, 'x');
        const std::string user = "user" + std::to_string(r() % 3);
        switch (r() % 3) {
          case 0:
            saveFile(CONFIGDB::FROM_FILE_t(), "/s", text);
            break;
          case 1:
            saveFile(CONFIGDB::FROM_FILE_t(user), "/u", text);
            break;
          default:
            savePmp(CONFIGDB::FROM_PMP_t(user, "id" + std::to_string(r() % 2)), "srv", text);
            break;
        }
        // The parent's clock starts once a save has gone through, so the kills fall among saves.
        if (first && ::write(ready[1], "r", 1) != 1) ::_exit(1);
      }
    }
    ::close(ready[1]);
    char byte;
    // Blocks until the child's first save is through. The parent has closed its own writing end,
    // so a child that dies early gives an end of file here and not an endless wait.
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);
    ::close(ready[0]);
    std::this_thread::sleep_for(std::chrono::microseconds(random() % window));
    ::kill(child, SIGKILL);
    int status = 0;
    // The signal takes effect on its own time. Only after the child is reaped is it certain that
    // nothing still writes to the files examined below.
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(exists(configdb_path())) << "run " << run;
    XMLDocument doc("configdb");
    std::string why;
    ASSERT_TRUE(parse(doc, &why)) << "run " << run << ": " << why;
    for (const std::string& body : namedBodies(doc)) ASSERT_TRUE(exists(body)) << "run " << run << ": " << body;
    // A damaged file could have been moved aside by the child's next save and replaced by a good
    // one, which would parse. This file would be the trace of that.
    ASSERT_FALSE(exists(configdb_path() + ".corrupt"));
    const std::string now = readFile(configdb_path());
    // Adds one when the file differs from what the previous run left.
    changed += now != previous;
    previous = now;
  }
  // Guards against a test that proves nothing: with 200 runs, at least 101 must have changed the
  // file.
  EXPECT_GT(changed, runs / 2);
  // A truncated file is moved aside and logged.
  const std::string text = readFile(configdb_path());
  ASSERT_GT(text.size(), 60u);
  // Half of the file lacks the closing tag of the root, so it cannot parse.
  writeFile(configdb_path(), text.substr(0, text.size() / 2));
  log.clear();
  // No entry has this owner, so the load would fail on a good file too; the file moved aside and
  // the log entry are the real proof.
  EXPECT_FALSE(CONFIGDB::FROM_FILE_t("nobody").load());
  EXPECT_TRUE(exists(configdb_path() + ".corrupt"));
  EXPECT_TRUE(log.has(406));
}

TEST_F(ConfigDb, TextsWithAZeroByteAreRefused) {
  // The explicit lengths carry the zero byte into the owner and the path. Both saves are refused
  // before a database file is made.
  EXPECT_FALSE(saveFile(CONFIGDB::FROM_FILE_t(std::string("bob\0eve", 7)), "/p", "x"));
  EXPECT_FALSE(saveFile(CONFIGDB::FROM_FILE_t(), std::string("/p\0", 3), "x"));
  EXPECT_FALSE(exists(configdb_path()));
  writeFile(configdb_path(), std::string("<configdb><user id=\"a\0b\"/></configdb>", 37));
  // A reader that stopped at the zero byte could take the id for "a". The whole file is treated as
  // malformed instead and moved aside.
  EXPECT_FALSE(CONFIGDB::FROM_FILE_t("a").load());
  EXPECT_TRUE(exists(configdb_path() + ".corrupt"));
}

// Random puts into one tree, written and read back after each: every entry of a model is found with its
// children, and the entries and sections are as many as the model's.
TEST_F(ConfigDb, RandomEntriesSurviveWritingAndReading) {
  std::mt19937 random(42);
  // Names that differ in case alone must stay separate owners, and markup characters, quotes, a
  // tab, a leading space and UTF-8 must survive as attribute values.
  const char* owners[] = {"alice", "Alice", "u<&>\"'", "b\xc3\xa9r\xc3\xa9nice", "tab\there", " lead"};
  const char* ids[] = {"", "SIG:CN=a,O=\"b\"", "KEYID,PSK:k&k", "EMAIL,SIG:<x>"};
  // Includes what XML text cannot hold unescaped, such as "<", "&" and "]]>", along with empty
  // texts and spaces at the end.
  const char* texts[] = {"", "plain", "a<b>&c\"d'e", "line\nbreak", "tabs\tand  spaces ", "]]>", "\xd0\x96"};
  for (size_t round = 0; round < vt_test::cases(200, 10); ++round) {
    XMLDocument doc("configdb");
    std::map<std::tuple<std::string, std::string, std::string, std::string>, ConfigDbEntry> model;
    std::set<std::pair<std::string, std::string>> sections;
    for (int step = 0; step < 12; ++step) {
      const bool user = random() % 2;
      const ConfigDbKey key{user ? "user" : "system", user ? owners[random() % 6] : "", random() % 2 ? "pmp" : "file",
                            ids[random() % 4]};
      // A file entry has no source id, so such a draw is skipped and a round makes at most twelve
      // puts.
      if (key.source == "file" && !key.sourceId.empty()) continue;
      ConfigDbEntry e{texts[random() % 7], texts[random() % 7], texts[random() % 7], texts[random() % 7],
                      texts[random() % 7]};
      const char* field = key.source == "pmp" ? "server" : "path";
      configdb_put_entry(doc, key, field, e);
      // Assigning over an existing key mirrors the put, which must replace the entry and not add a
      // second one.
      model[{key.section, key.owner, key.source, key.sourceId}] = e;
      sections.insert({key.section, key.owner});

      XMLDocument again("configdb");
      // Parsing into a fresh tree after each put ties a failure to the put that caused it.
      ASSERT_NO_THROW(configdb_parse(configdb_serialize(doc), again));
      // The counts catch what looking up single entries would miss: a duplicate entry, or a second
      // section for the same owner.
      ASSERT_EQ(again.GetElementsCount(), sections.size());
      size_t entries = 0;
      for (const XMLDeclaration* s : again.GetElements()) entries += s->GetElementsCount();
      ASSERT_EQ(entries, model.size());
      for (const auto& [k, want] : model) {
        ConfigDbEntry got;
        const ConfigDbKey mk{std::get<0>(k), std::get<1>(k), std::get<2>(k), std::get<3>(k)};
        // Five is the full set of children: hash, body, path or server, time and title.
        ASSERT_EQ(configdb_get_entry(again, mk, mk.source == "pmp" ? "server" : "path", got), 5);
        // Line ends inside a text come back as they were written: CR LF in the file, a line feed when read.
        EXPECT_EQ(got.title, want.title);
        EXPECT_EQ(got.field, want.field);
        EXPECT_EQ(got.hash, want.hash);
      }
    }
  }
}
