// The state report (command 2), decoded by an independent Python reader, and the policy view (command 9).
#include <policy/configdb.h>
#include <policy/lp_module.h>
#include <policy/lsp_load_control.h>

#include "test_util.h"

#include <dirmap/dirmap.h>
#include <optstore/groups.h>

#include <vt_test/private_root.h>
#include <vt_test/python.h>
#include <vt_test/wait.h>

#include <gtest/gtest.h>

#include <filesystem>

using namespace policy_test;
namespace fs = std::filesystem;

namespace {

// Reads the reply with struct and prints one field a line: numbers in decimal, texts as Python reprs of bytes.
const char* kDecoder = R"PY(
import struct, sys
data = open(sys.argv[1], 'rb').read()
pos = 0
def u(fmt):
    global pos
    v = struct.unpack_from('<' + fmt, data, pos)[0]
    pos += struct.calcsize(fmt)
    return v
def text():
    global pos
    n = u('I')
    v = data[pos:pos + n]
    if len(v) != n:
        raise SystemExit('text runs past the end')
    pos += n
    return repr(v)
request = ['I', 't', 't', 't', 'I', 'I', 'I', 'I', 't', 't', 't', 'I', 'I']
info = ['Q', 'B', 'B', 'B', 'B', 't', 't', 't', 't', 'I', 't', 't', 't', 'I', 't']
fields = []
for f in request + request + info:
    fields.append(text() if f == 't' else str(u(f)))
if pos != len(data):
    raise SystemExit('%d bytes left over' % (len(data) - pos))
print('\n'.join(fields))
)PY";

// Splits a reply payload into its fields, one string each. The script exits with an error when a
// text runs past the end or bytes remain after the last field, so a payload longer or shorter than
// the expected layout gives an empty result. Callers must assert the size before they index into
// it.
std::vector<std::string> decode(const std::string& payload) {
  const std::string dir = fs::temp_directory_path() / "policy_report_XXXXXX";
  // mkdtemp replaces the XXXXXX in place, so it needs a writable string.
  std::string tmpl = dir;
  if (!mkdtemp(tmpl.data())) return {};
  writeFile(tmpl + "/decode.py", kDecoder);
  writeFile(tmpl + "/reply.bin", payload);
  std::string out;
  // The decoder's error text goes to stderr; merging it into stdout puts it in out, where the
  // failure below can print it.
  const int rc = run(vt_test::python() + " " + tmpl + "/decode.py " + tmpl + "/reply.bin 2>&1", &out);
  fs::remove_all(tmpl);
  if (rc != 0) {
    ADD_FAILURE() << out;
    return {};
  }
  std::vector<std::string> lines;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

class Report : public ::testing::Test {
protected:
  // Policy bodies and entries are kept as files in this directory, which outlives a test.
  // Leftovers could satisfy a lookup that a later test expects to fail, so the contents go while
  // the directory itself stays.
  void SetUp() override {
    for (const auto& e : fs::directory_iterator(systemVarEtcDir())) fs::remove_all(e.path());
  }
  // Overwrites all five fields on each call, so an omitted argument puts back its default instead
  // of keeping the value of an earlier call. The rest of the active record is left alone.
  void setActive(uint32_t kind, const std::string& hash, uint32_t ddp = 2, const std::string& user = "",
                 const LspSourceRecord& source = {}) {
    control.updateActive([&](LSPinfo_t& a) {
      a.request.kind = kind;
      a.request.ddp_kind = ddp;
      a.request.user_id = user;
      a.request.source = source;
      a.hash = hash;
    });
  }
  // A null viewer is root and sees everything; otherwise it points to the name of the calling
  // user. The payload starts as "stale", so a view that wrote nothing would not pass for one that
  // returned an empty text.
  std::string view(const std::string* viewer = nullptr) {
    std::string payload = "stale";
    control.viewCurrent(payload, viewer);
    return payload;
  }
  // Must stay declared before control, which is constructed from it: members are built in this
  // order and destroyed in reverse.
  KernelDriverPolicy driver;
  LspLoadControl control{driver};
};

}  // namespace

// The reply of command 2 built from what an activation left, read back field by field in the wire order.
TEST_F(Report, PolicyInfoPayloadDecodedByPython) {
  if (vt_test::python().empty()) GTEST_SKIP() << "python3 is missing";
  const std::string policy = "# encoding: UTF-8\nheader h ( title = \"Office\" )\n";
  const std::string file = systemVarEtcDir() + std::string("office.lsp");
  writeFile(file, policy);

  // Takes the place of the real file loader and fills the active record with known values, so
  // every expected field below can be traced to an assignment here or to alice's settings.
  control.loaders.user_file = [&](const LSPrequest_t& r, std::string& text, std::string&) {
    control.updateActive([&](LSPinfo_t& a) {
      a.request = r;
      // Eight different bytes, so a swapped or shortened 64-bit field would decode to another
      // number.
      a.activated_at = 0x0102030405060708ull;
      a.from_configdb = 1;
      a.pmp_connected = 0;
      a.title = "Office";
      policy_text_hash(text, a.hash);
      a.cert = LspCertRecord{"cert text", 0x80, "second", "third"};
      a.cert_status = 3;
      a.cert_status_detail = "2026.01.01";
    });
    control.completeOk();
    return true;
  };
  ASSERT_TRUE(control.startThread());
  ZOZIDUV::Server::USER_t alice;
  alice.LSP_SOURCE.set(1);
  alice.LSP_FILE.set(file);
  alice.PMP_SERVERS.set("pmp.example");
  alice.PMP_TIMEOUT.set(25);
  std::string text = policy;
  ASSERT_TRUE(control.activateUser("alice's session", "alice", alice, text, "user request")) << text;

  LSPinfo_t active;
  LSPrequest_t latest;
  control.getPolicyInfo(active, latest);
  std::string payload;
  lsp_policy_info_payload(latest, active, "alice", payload);
  const std::vector<std::string> own = decode(payload);
  // The layout is 13 fields of the latest request, 13 of the active request and 15 of state. The
  // indexes below rest on that: 0 to 12, 13 to 25, and 26 to 40.
  ASSERT_EQ(own.size(), 13u + 28u) << payload.size();
  // Kind 5 follows from LSP_SOURCE 1, and 25 is PMP_TIMEOUT. The second field, the user id, is
  // empty because this payload is built for alice, the owner of the request.
  const std::vector<std::string> expectRequest = {
      "5", "b''", "b'" + file + "'", "b'pmp.example'", "1", "0", "0", "0", "b''", "b''", "b''", "25", "2"};
  for (size_t i = 0; i < 13; ++i) {
    EXPECT_EQ(own[i], expectRequest[i]) << "request field " << i + 1;
    EXPECT_EQ(own[13 + i], expectRequest[i]) << "active field " << i + 1;
  }
  const std::vector<std::string> expectInfo = {std::to_string(0x0102030405060708ull),
                                               "1",
                                               "0",
                                               "1",
                                               "0",  // idle again by now? checked below
                                               "b'Office'",
                                               "",
                                               "b''",
                                               "b'cert text'",
                                               "128",
                                               "b'second'",
                                               "b'third'",
                                               "b''",
                                               "3",
                                               "b'2026.01.01'"};
  // Entry 4 is the loading flag, which depends on timing, and entry 6 is the hash, which is
  // computed outside the code under test. Both get their own checks after the loop, as own[30] and
  // own[32].
  for (size_t i = 0; i < expectInfo.size(); ++i) {
    if (i == 4 || i == 6) continue;
    EXPECT_EQ(own[26 + i], expectInfo[i]) << "field " << 14 + i;
  }
  // The activation may return while the worker is still finishing, so either value is right here;
  // the next test pins the flag down.
  EXPECT_TRUE(own[30] == "0" || own[30] == "1");
  std::string sum;
  // The file holds the same bytes as the text given to the loader, so md5sum checks
  // policy_text_hash independently. The hash is written as 32 upper-case hex digits, hence the tr.
  ASSERT_EQ(run("md5sum " + quote(file) + " | cut -c1-32 | tr a-f A-F", &sum), 0);
  // Drops the newline that ends the command's output.
  sum.pop_back();
  EXPECT_EQ(own[32], "b'" + sum + "'");

  // Another user's session sees the name.
  std::string other;
  lsp_policy_info_payload(latest, active, "bob", other);
  const std::vector<std::string> theirs = decode(other);
  ASSERT_EQ(theirs.size(), 41u);
  EXPECT_EQ(theirs[1], "b'alice'");
  EXPECT_EQ(theirs[14], "b'alice'");
  control.stop();
}

// Holds the worker inside a loader to observe the state in the middle of a load: the flag is set
// and the old result still stands. Once the loader returns, the flag falls and the result is
// empty.
TEST_F(Report, LoadingFlagWhileTheWorkerRuns) {
  std::mutex m;
  std::condition_variable cv;
  bool entered = false, release = false;
  control.loaders.ddp = [&](const LSPrequest_t&, std::string&, std::string&) {
    std::unique_lock<std::mutex> g(m);
    entered = true;
    cv.notify_all();
    // The wait gives up the mutex, so the test can set release. The predicate covers a spurious
    // wakeup and a release that came before the wait.
    cv.wait(g, [&] { return release; });
    return true;
  };
  control.updateActive([](LSPinfo_t& a) { a.result = "previous result"; });
  ASSERT_TRUE(control.startThread());
  ASSERT_TRUE(control.activateDdp("s", "r"));
  {
    std::unique_lock<std::mutex> g(m);
    // Without this step the state could be read before the worker has reached the loader. The time
    // limit turns a worker that never starts into a failure.
    ASSERT_TRUE(cv.wait_for(g, std::chrono::seconds(10), [&] { return entered; }));
  }
  LSPinfo_t active;
  LSPrequest_t latest;
  control.getPolicyInfo(active, latest);
  EXPECT_EQ(active.loading, 1);
  EXPECT_EQ(active.result, "previous result");
  {
    std::lock_guard<std::mutex> g(m);
    release = true;
  }
  cv.notify_all();
  // The flag is cleared on the worker's side some time after the loader returns, so it is polled.
  // Each poll refreshes active, and the check after it reads the last copy.
  EXPECT_TRUE(vt_test::waitUntil([&] {
    control.getPolicyInfo(active, latest);
    return active.loading == 0;
  }));
  EXPECT_EQ(active.result, "");
  // The loader refers to this function's mutex, condition variable and flags, while control
  // belongs to the fixture and outlives them. The worker has to stop before they go.
  control.stop();
}

// Walks through the places a view takes its text from, by kind. The steps build on each other:
// entries saved early stay in the store for the later checks.
TEST_F(Report, ViewOfTheActivePolicy) {
  EXPECT_EQ(view(), "DDP: PASS ALL");
  setActive(0, "", 0);
  EXPECT_EQ(view(), "DDP: DROP ALL");
  setActive(0, "", 1);
  EXPECT_EQ(view(), "DDP: DROP ALL");

  // The body of the active hash first, then the stored entry of the active source.
  const std::string text = "stored policy\n";
  std::string hash;
  policy_text_hash(text, hash);
  // Only the body is stored, with no entry for any source. The view with the hash therefore
  // succeeds, and the one with an empty hash has nothing to fall back on.
  ASSERT_TRUE(policy_body_store(hash, text));
  setActive(2, hash);
  EXPECT_EQ(view(), text);
  setActive(2, "");
  EXPECT_EQ(view(), "Can't load security policy from config DB");

  CONFIGDB::FROM_FILE_t system;
  system.path = "/s";
  system.hash = hash;
  // The record keeps a pointer to the text, so the string must stay alive until save() has run.
  system.text = &text;
  ASSERT_TRUE(system.save());
  // The active hash is still empty, so this text can only come from the entry just saved.
  EXPECT_EQ(view(), text);

  const std::string userText = "user policy\n";
  CONFIGDB::FROM_FILE_t user("carol");
  user.path = "/u";
  policy_text_hash(userText, user.hash);
  user.text = &userText;
  ASSERT_TRUE(user.save());
  setActive(5, "", 2, "carol");
  EXPECT_EQ(view(), userText);
  // Entries are kept by user: carol's is in the store, but dave must not be given it.
  setActive(5, "", 2, "dave");
  EXPECT_EQ(view(), "Can't load security policy from config DB");

  LspSourceRecord source;
  source.id_type = PMPID_EMAIL;
  source.auth = PMPAUTH_SIG;
  source.cert_subject = "CN=machine";
  const std::string pmpText = "from the server\n";
  // The machine's policy-server entry is stored under the identity text of its source. The active
  // request has to carry the same id type, authentication and subject to find it again.
  CONFIGDB::FROM_PMP_t pmp(lsp_pmp_identity_text(source));
  pmp.server = "pmp";
  policy_text_hash(pmpText, pmp.hash);
  pmp.text = &pmpText;
  ASSERT_TRUE(pmp.save());
  setActive(3, "", 2, "", source);
  EXPECT_EQ(view(), pmpText);

  // A user's policy-server entry is found under the active certificate subject.
  const std::string userPmpText = "user's server policy\n";
  CONFIGDB::FROM_PMP_t userPmp("erin", "CN=erin");
  userPmp.server = "pmp";
  policy_text_hash(userPmpText, userPmp.hash);
  userPmp.text = &userPmpText;
  ASSERT_TRUE(userPmp.save());
  LspSourceRecord erin;
  erin.cert_subject = "CN=erin";
  setActive(6, "", 2, "erin", erin);
  EXPECT_EQ(view(), userPmpText);

  // An entry whose body is gone.
  fs::remove(userPmp.body.empty() ? systemVarEtcDir() + userPmp.hash + ".dat" : userPmp.body);
  // The entry is still in the store but its text can't be read, which gives the same message as a
  // missing entry.
  EXPECT_EQ(view(), "Can't load security policy from config DB");

  control.setGateText("generated gate policy");
  // The hash names a stored body, yet kind 7 shows the gate text: for this kind the gate text
  // wins.
  setActive(7, hash);
  EXPECT_EQ(view(), "generated gate policy");
  setActive(4, hash);
  EXPECT_EQ(view(), text);
  // Kind 4 has no stored entry to fall back on, so without a hash it gives a different error from
  // the other kinds.
  setActive(4, "");
  EXPECT_EQ(view(), "Internal error");
}

// A caller who is no administrator sees the driver's default policy and a policy of its own user; the text of the
// system policy and of another user's policy (stored readable by root only) comes back empty.
TEST_F(Report, ViewOfTheActivePolicyForAUserWhoIsNoAdministrator) {
  const std::string text = "# a policy with a preshared key\n";
  std::string hash;
  policy_text_hash(text, hash);
  // With the body in place each stored kind has a text to show, so an empty view in the table
  // means it was withheld, not that it was missing.
  ASSERT_TRUE(policy_body_store(hash, text));
  control.setGateText("generated gate policy");
  // nobody is a viewer without a name, which is not the null viewer: it gets no root rights and
  // must not see the system policy either.
  const std::string carol = "carol", dave = "dave", nobody;
  struct Row {
    uint32_t kind;
    std::string user;
    const std::string* viewer;
    std::string seen;
  } rows[] = {
      {0, "", &carol, "DDP: PASS ALL"}, {2, "", &carol, ""},     {2, "", &nobody, ""},
      {2, "", nullptr, text},           {3, "", &carol, ""},     {4, "", &carol, ""},
      {5, "carol", &carol, text},       {5, "carol", &dave, ""}, {5, "carol", nullptr, text},
      {6, "carol", &carol, text},       {6, "dave", &carol, ""}, {7, "carol", &carol, "generated gate policy"},
      {7, "carol", &dave, ""},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(std::to_string(r.kind) + " of '" + r.user + "' viewed by " +
                 (r.viewer ? "'" + *r.viewer + "'" : "root"));
    setActive(r.kind, hash, 2, r.user);
    EXPECT_EQ(view(r.viewer), r.seen);
  }
}
