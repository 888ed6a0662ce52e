// The certificate, token and interface controllers against the daemon in a private root and a network namespace
// of the test's own, with a SoftHSM2 token: what they read and change is compared with what openssl, pkcs11-tool
// and ip say.
#include <uilogic/certs_controller.h>
#include <uilogic/interf_controller.h>
#include <uilogic/sessions_pool.h>
#include <uilogic/tokens_controller.h>

#include <ipclink/tuning.h>
#include <vt_test/tunneld_root.h>

#include <algorithm>
#include <chrono>
#include <set>
#include <sstream>

using namespace tunneld_test;
using namespace std::chrono_literals;

namespace {

// The user PIN given to the token when the suite creates it. The tests log in and import with the
// same one, so the two uses must agree.
constexpr char kPin[] = "1234";

// Runs a shell command; its standard output, and its exit status in `status`.
std::string shellOut(const std::string& command, int* status = nullptr) {
  std::string out;
  FILE* pipe = popen(command.c_str(), "r");
  // On this path `status` is left as it was. Callers therefore start it at -1, so that a shell
  // which could not be started does not look like success.
  if (!pipe) return out;
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
  // pclose waits for the shell and returns its wait status, from which exitCode takes the exit
  // code. The output is read to its end first, since closing the pipe early could kill a command
  // that is still writing.
  const int s = pclose(pipe);
  if (status) *status = exitCode(s);
  return out;
}

// A network namespace holding a veth pair with three IPv4 addresses, both ends up.
class Netns {
public:
  // The process id in the name keeps test programs that run at the same time apart.
  Netns() : name_("uilc" + std::to_string(getpid())) {
    const std::string n = " -n " + name_ + " ";
    int status = -1;
    // The first delete clears a namespace left under the same name, and the semicolon after it
    // lets it fail when there is none. From there on the commands are joined by &&, so the status
    // is zero only if each step worked. The interface uia gets two addresses and uib one, which
    // gives the address test both a joined list and a single entry.
    shellOut("ip netns del " + name_ + " 2>/dev/null; ip netns add " + name_ + " && ip" + n + "link set lo up && ip" +
                 n + "link add uia type veth peer name uib && ip" + n + "addr add 192.168.200.1/24 dev uia && ip" + n +
                 "addr add 10.200.0.1/16 dev uia && ip" + n + "addr add 172.30.0.2/24 dev uib && ip" + n +
                 "link set uia up && ip" + n + "link set uib up",
             &status);
    ok_ = status == 0;
  }
  // Removing the name frees the namespace, and the veth pair with it, once no process runs inside.
  // The daemon has to be gone before that.
  ~Netns() { shellOut("ip netns del " + name_ + " 2>/dev/null"); }
  // A copy would delete the namespace in its destructor while the original still uses it.
  Netns(const Netns&) = delete;
  Netns& operator=(const Netns&) = delete;
  bool ok() const { return ok_; }
  const std::string& name() const { return name_; }

private:
  std::string name_;
  bool ok_ = false;
};

// Stands for an uninitialised token on both sides of the comparison. Such tokens have nothing to
// tell them apart, so they are compared by their number.
constexpr char kUninitialised[] = "(uninitialised)";

// Strips spaces at both ends and gives an empty string for text that is all spaces. For "  t1 "
// the first other character is at 2 and the last at 3, so two characters are taken from 2.
std::string trimmed(const std::string& text) {
  const size_t first = text.find_first_not_of(' ');
  return first == std::string::npos ? std::string() : text.substr(first, text.find_last_not_of(' ') - first + 1);
}

// The tokens of pkcs11-tool's slot list: label, model, manufacturer and serial of each initialised one, and a mark
// for each uninitialised one.
std::multiset<std::string> listedTokens(const std::string& listing) {
  // A multiset, so that two equal entries on one side do not match a single one on the other.
  std::multiset<std::string> tokens;
  std::istringstream lines(listing);
  // These outlive the loop pass because the listing spreads a token over several lines: label,
  // model and manufacturer are remembered until the serial number line completes the entry.
  std::string line, label, model, manufacturer;
  // Looks for the key in the current line and stores what follows the next colon, trimmed: "
  // token label        : t1" gives "t1". A line without the key leaves the value alone, which
  // keeps what earlier lines supplied.
  auto field = [&line](const char* key, std::string& value) {
    const size_t at = line.find(key);
    if (at == std::string::npos) return false;
    value = trimmed(line.substr(line.find(':', at) + 1));
    return true;
  };
  while (std::getline(lines, line)) {
    std::string serial, state;
    if (field("token label", label) || field("token model", model) || field("token manufacturer", manufacturer)) {
      continue;
    }
    // The serial number line closes a token, so the entry is put together here from the remembered
    // fields, as "label|model|manufacturer|serial".
    if (field("serial num", serial)) tokens.insert(label + "|" + model + "|" + manufacturer + "|" + serial);
    if (field("token state", state) && state == "uninitialized") tokens.insert(kUninitialised);
  }
  return tokens;
}

// The same of the daemon's list; a token without label and serial is one not initialised yet.
std::multiset<std::string> daemonTokens(const std::vector<PKCS11::TokenInfo>& list) {
  std::multiset<std::string> tokens;
  for (const PKCS11::TokenInfo& t : list) {
    // PKCS#11 pads its text fields with blanks, so a field of blanks counts as empty too.
    if (trimmed(t.label).empty() && trimmed(t.serial).empty()) {
      tokens.insert(kUninitialised);
      continue;
    }
    // Put in as received, without trimming, while the fields of the tool's listing are trimmed.
    // Padding left in the daemon's fields would therefore make the two sets differ.
    tokens.insert(t.label + "|" + t.model + "|" + t.manufacturer + "|" + t.serial);
  }
  return tokens;
}

// One namespace, one daemon and one token serve the whole suite, and the tests depend on their
// order. Those that add a certificate, a preshared key or a CRL delete it again, because they
// expect exact list sizes; the last test stops the daemon for good and uses a file made by the
// first.
class Controllers : public ::testing::Test {
protected:
  // Leaves early without reporting when something is missing; SetUp repeats the checks and gives
  // the reason for each test. The token, the environment and the wrapper are all prepared before
  // start(), so that the daemon comes up inside the namespace with the token already in its store.
  static void SetUpTestSuite() {
    if (geteuid() != 0 || softTokenToolsMissing()) return;
    netns_ = new Netns;
    if (!netns_->ok()) return;
    root_ = new Root;
    makeSoftToken(*root_, "t1", kPin);
    setenv("VELTRAN_ROOT", root_->path.c_str(), 1);
    // pkcs11-tool of the test sees the same token store.
    setenv("SOFTHSM2_CONF", (root_->path + "/hsm/softhsm2.conf").c_str(), 1);
    root_->wrapper = {"ip", "netns", "exec", netns_->name()};
    root_->start();
    // Kept rather than asserted, so that each test can fail in SetUp with the daemon's output as
    // its message.
    started_ = root_->waitStarted();
  }
  // The order matters: first the sessions of this process are closed, then the daemon's root goes,
  // and last the namespace the daemon was running in. After an early return from set-up the
  // pointers are null, and deleting them does nothing.
  static void TearDownTestSuite() {
    for (SessionId_t id : {SessionCommon, SessionCertificates, SessionTokens, SessionMonitor})
      SessionsPool::CloseSession(id);
    delete root_;
    root_ = nullptr;
    delete netns_;
    netns_ = nullptr;
  }
  // The checks follow the order of set-up, and each one guards the next. Without root or the tools
  // netns_ is null, and without a namespace root_ is null, so neither may be touched before the
  // earlier check has passed.
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "the daemon in a private root needs root";
    if (softTokenToolsMissing()) GTEST_SKIP() << "softhsm2, pkcs11-tool or openssl missing";
    ASSERT_TRUE(netns_->ok()) << "no network namespace";
    ASSERT_TRUE(started_) << root_->daemonOut();
  }

  static std::string hsm() { return root_->path + "/hsm"; }
  static std::string pkcs11Tool() { return std::string("pkcs11-tool --module ") + kSoftHsm; }

  // The one token of the store, as the daemon lists it.
  static PKCS11::TokenInfo theToken() {
    std::vector<PKCS11::TokenInfo> tokens;
    VpnTokensController tokensController;
    // EXPECT and not ASSERT, because the fatal form returns without a value and cannot be used in
    // a function that returns one. If t1 is not found, the test is marked as failed and goes on
    // with an empty TokenInfo.
    EXPECT_TRUE(tokensController.EnumProviderTokens(nullptr, tokens));
    for (const PKCS11::TokenInfo& t : tokens)
      if (t.label == "t1") return t;
    ADD_FAILURE() << "token t1 not listed";
    return {};
  }

  static Netns* netns_;
  static Root* root_;
  static bool started_;
};

Netns* Controllers::netns_ = nullptr;
Root* Controllers::root_ = nullptr;
bool Controllers::started_ = false;

// Follows one certificate through its life: parsed from a file, imported by its number, listed,
// exported, examined and deleted. Later steps use the rows that earlier ones returned, hence the
// many ASSERTs.
TEST_F(Controllers, APkcs12FileIsImportedListedExportedAndDeleted) {
  // "set -e" makes the first failing openssl command the result of the whole script. The last
  // command writes the certificate once more in plain PEM form, as the reference for the export
  // below.
  const RunResult made = root_->runTool(
      {"sh", "-c",
       "set -e; cd " + hsm() +
           "; openssl req -x509 -nodes -newkey rsa:2048 -keyout p.key -out p.pem -subj '/O=Front/CN=Controller Import'"
           " -days 30 -addext basicConstraints=CA:false"
           "; openssl pkcs12 -export -inkey p.key -in p.pem -out p.p12 -passout pass:pw"
           "; openssl x509 -in p.pem -out p.x509.pem"});
  ASSERT_EQ(exitCode(made.status), 0) << made.out;

  VpnCertsSilentController certs;
  std::vector<PKCS11::TokenInfo> tokens;
  std::vector<CertImportOption> options;
  std::vector<CRLInfo> crls;
  // A wrong password has a result of its own, apart from the general error, and does not hinder
  // the next attempt with the right one.
  EXPECT_EQ(certs.ParseCertFile((hsm() + "/p.p12").c_str(), "wrong", tokens, options, crls),
            ParseCertFilePasswordError);
  ASSERT_EQ(certs.ParseCertFile((hsm() + "/p.p12").c_str(), "pw", tokens, options, crls), ParseCertFileOk);
  ASSERT_EQ(options.size(), 1u);
  EXPECT_TRUE(crls.empty());
  EXPECT_NE(options[0].info.subject.find("Controller Import"), std::string::npos) << options[0].info.subject;
  ASSERT_FALSE(options[0].tokens.empty());
  // options[0].tokens holds positions in the `tokens` list, not tokens, so the position is checked
  // against the list before it is used.
  ASSERT_LT(options[0].tokens[0], tokens.size());
  const PKCS11::TokenInfo target = tokens[options[0].tokens[0]];
  EXPECT_EQ(target.label, "t1");
  // The call names no file: 0 is the position of the certificate in the last parse. The same
  // import again reports that the certificate exists, and 7 is an error because the parse gave a
  // single option.
  ASSERT_EQ(certs.ImportCertificate(target, 0, CertImportPersonal, false, kPin), ImportCertOk);
  EXPECT_EQ(certs.ImportCertificate(target, 0, CertImportPersonal, false, kPin), ImportCertAlreadyExist);
  EXPECT_EQ(certs.ImportCertificate(target, 7, CertImportPersonal, false, kPin), ImportCertError);

  std::vector<CertInfo> listed;
  std::vector<PKCS11::TokenInfo> holders;
  ASSERT_TRUE(certs.EnumCertificates(0, listed, holders));
  ASSERT_EQ(listed.size(), 1u);
  ASSERT_EQ(holders.size(), 1u);
  EXPECT_EQ(holders[0].label, "t1");
  EXPECT_EQ(listed[0].subject, options[0].info.subject);
  EXPECT_EQ(listed[0].serial, options[0].info.serial);
  EXPECT_EQ(listed[0].kind, CertKindPersonal);
  // Both vectors still hold the row of the previous call. That they are empty afterwards shows
  // that the call replaces their contents instead of adding to them.
  ASSERT_TRUE(certs.EnumCertificates(1, listed, holders));
  EXPECT_TRUE(listed.empty());
  EXPECT_TRUE(holders.empty());

  // Listed again because the call before emptied the vectors, and the export needs the certificate
  // with its holder.
  ASSERT_TRUE(certs.EnumCertificates(0, listed, holders));
  std::string pem;
  ASSERT_EQ(certs.ExportCertificate(holders[0], listed[0], CertExportPem, "", false, false, pem), ExportCertOk);
  { std::ofstream(hsm() + "/exported.pem", std::ios::binary) << pem; }
  EXPECT_EQ(system(("cmp -s " + hsm() + "/exported.pem " + hsm() + "/p.x509.pem").c_str()), 0)
      << pem << "\n"
      << readFile(hsm() + "/p.x509.pem");

  // A PKCS#12 export with an empty password has to fail, name the password in its reason and leave
  // the output string as it was, which the preset text makes visible.
  std::string why, data = "untouched";
  EXPECT_EQ(certs.ExportCertificate(holders[0], listed[0], CertExportPkcs12, "", false, true, data, &why),
            ExportCertError);
  EXPECT_NE(why.find("password"), std::string::npos) << why;
  EXPECT_EQ(data, "untouched");

  // Works on a copy, so that the subject after the call can be compared with the one from the
  // list.
  CertInfo details = listed[0];
  CertExtentions extensions;
  std::string text;
  ASSERT_TRUE(certs.GetCertDetails(holders[0], details, extensions, text));
  EXPECT_EQ(details.subject, listed[0].subject);
  // A SHA-1 digest has 20 bytes, which makes 40 hexadecimal digits without separators.
  EXPECT_EQ(extensions.sha1Fingerprint.size(), 40u) << extensions.sha1Fingerprint;
  std::vector<PKCS11::TokenInfo> chainTokens;
  std::vector<CertInfo> chain;
  ASSERT_TRUE(certs.GetCertChain(holders[0], listed[0], chainTokens, chain));
  // A self-signed certificate is its own issuer, so the chain ends with the certificate itself.
  ASSERT_EQ(chain.size(), 1u);
  EXPECT_EQ(chainTokens.size(), 1u);
  EXPECT_EQ(chain[0].serial, listed[0].serial);

  // Self-signed and not trusted: the daemon says why it fails.
  std::string verdict;
  EXPECT_FALSE(certs.VerifyCert(holders[0], listed[0], 0, verdict));
  EXPECT_FALSE(verdict.empty());

  ASSERT_TRUE(certs.DeleteCertificate(holders[0], listed[0]));
  ASSERT_TRUE(certs.EnumCertificates(0, listed, holders));
  EXPECT_TRUE(listed.empty());
}

TEST_F(Controllers, PresharedKeysAndCrlsGoOnTheTokenAndAway) {
  const PKCS11::TokenInfo token = theToken();
  VpnTokensController tokens;
  ASSERT_TRUE(tokens.TokenLogin(token, kPin, true, nullptr));
  VpnCertsSilentController certs;
  std::vector<PresharedKeyInfo> keys;
  std::vector<PKCS11::TokenInfo> holders;
  ASSERT_TRUE(certs.CreatePresharedKey(token, "ui-key", "0123456789abcdef"));
  // The name alone decides: a second key called "ui-key" is refused even though its value differs,
  // and the list below still has one entry.
  EXPECT_FALSE(certs.CreatePresharedKey(token, "ui-key", "another value"));
  ASSERT_TRUE(certs.EnumPresharedKeys(keys, holders));
  ASSERT_EQ(keys.size(), 1u);
  ASSERT_EQ(holders.size(), 1u);
  EXPECT_EQ(keys[0].name, "ui-key");
  EXPECT_EQ(holders[0].label, "t1");
  ASSERT_TRUE(certs.DeletePresharedKey(holders[0], keys[0]));
  ASSERT_TRUE(certs.EnumPresharedKeys(keys, holders));
  EXPECT_TRUE(keys.empty());

  // Builds a small CA just to sign a CRL. The empty index.txt means that nothing is revoked, and
  // the number in crlnumber is the one expected from the parse below. The doubled backslashes
  // leave the \n for the shell's printf to turn into line ends.
  const RunResult made = root_->runTool(
      {"sh", "-c",
       "set -e; cd " + hsm() +
           "; mkdir -p ca; cd ca; : > index.txt; echo 01 > crlnumber"
           "; printf '[ca]\\ndefault_ca=d\\n[d]\\ndatabase=index.txt\\ncrlnumber=crlnumber\\ndefault_md=sha256\\n"
           "default_crl_days=30\\n' > ca.cnf"
           "; openssl req -x509 -nodes -newkey rsa:2048 -keyout ca.key -out ca.pem -subj '/CN=Controller CRL CA' -days "
           "30"
           "; openssl ca -batch -config ca.cnf -gencrl -keyfile ca.key -cert ca.pem -out ca.crl"});
  ASSERT_EQ(exitCode(made.status), 0) << made.out;
  std::vector<PKCS11::TokenInfo> parsedTokens;
  std::vector<CertImportOption> options;
  std::vector<CRLInfo> parsed;
  ASSERT_EQ(certs.ParseCertFile((hsm() + "/ca/ca.crl").c_str(), "", parsedTokens, options, parsed), ParseCertFileOk);
  EXPECT_TRUE(options.empty());
  ASSERT_EQ(parsed.size(), 1u);
  EXPECT_NE(parsed[0].issuer.find("Controller CRL CA"), std::string::npos) << parsed[0].issuer;
  EXPECT_EQ(parsed[0].crlNumber, "01");
  // As with certificates, 0 is the position in the CRL list of the last parse.
  ASSERT_EQ(certs.ImportCRL(token, 0), ImportCRLOk);
  std::vector<CRLInfo> crls;
  ASSERT_TRUE(certs.EnumCRLs(crls, holders));
  ASSERT_EQ(crls.size(), 1u);
  ASSERT_EQ(holders.size(), 1u);
  EXPECT_EQ(crls[0].issuer, parsed[0].issuer);
  EXPECT_FALSE(crls[0].objectId.empty());
  ASSERT_TRUE(certs.DeleteCRL(holders[0], crls[0]));
  ASSERT_TRUE(certs.EnumCRLs(crls, holders));
  EXPECT_TRUE(crls.empty());
  // The login was made at the start of the test and is given up here, so that the following tests
  // do not begin with a logged-in token.
  EXPECT_TRUE(tokens.TokenLogout(token));
}

// An empty file, a missing one and a folder share the read error. It differs from
// ParseCertFileError, which the last test gets for a readable file when the daemon cannot be
// reached.
TEST_F(Controllers, MissingAndEmptyFilesAreNotSent) {
  VpnCertsSilentController certs;
  std::vector<PKCS11::TokenInfo> tokens;
  std::vector<CertImportOption> options;
  std::vector<CRLInfo> crls;
  const std::string empty = hsm() + "/empty.cer";
  std::ofstream(empty).close();
  EXPECT_EQ(certs.ParseCertFile(empty.c_str(), "", tokens, options, crls), ParseCertFileReadError);
  EXPECT_EQ(certs.ParseCertFile((hsm() + "/none.cer").c_str(), "", tokens, options, crls), ParseCertFileReadError);
  EXPECT_EQ(certs.ParseCertFile(hsm().c_str(), "", tokens, options, crls), ParseCertFileReadError);
}

TEST_F(Controllers, TheTokenListMatchesPkcs11Tool) {
  int status = -1;
  const std::string listing = shellOut(pkcs11Tool() + " -L 2>&1", &status);
  ASSERT_EQ(status, 0) << listing;
  VpnTokensController controller;
  std::vector<PKCS11::ProviderInfo> providers;
  ASSERT_TRUE(controller.EnumProviders(providers));
  ASSERT_EQ(providers.size(), 1u);
  EXPECT_EQ(providers[0].path, kSoftHsm);
  std::vector<PKCS11::TokenInfo> all, ofProvider;
  // A null provider asks for the tokens of all providers. With a single provider loaded, asking
  // for that one has to give the same set.
  ASSERT_TRUE(controller.EnumProviderTokens(nullptr, all));
  ASSERT_TRUE(controller.EnumProviderTokens(providers[0], ofProvider));
  const std::multiset<std::string> daemon = daemonTokens(all);
  // The comparison covers uninitialised tokens as well, through their common mark, so a slot
  // missing on either side is noticed.
  EXPECT_EQ(daemon, listedTokens(listing)) << listing;
  EXPECT_EQ(daemon.count("t1|SoftHSM v2|SoftHSM project|" + theToken().serial), 1u);
  EXPECT_EQ(daemonTokens(ofProvider), daemon);

  VpnCertsSilentController certs;
  std::vector<PKCS11::TokenInfo> viaCerts;
  ASSERT_TRUE(certs.GetTokensList(viaCerts));
  EXPECT_EQ(viaCerts.size(), all.size());
}

TEST_F(Controllers, TheTokenDetailsGiveItsPinLengths) {
  const PKCS11::TokenInfo token = theToken();
  PKCS11::TokenExtendedInfo info;
  ASSERT_TRUE(requestTokenExtendedInfo(token, info));
  // SoftHSM2's PIN lengths, as pkcs11-tool shows them.
  int status = -1;
  const std::string listing = shellOut(pkcs11Tool() + " -L 2>&1", &status);
  ASSERT_EQ(status, 0) << listing;
  // The daemon's numbers are put into the exact wording and spacing of the tool's line: 4 and 255
  // would be searched for as "pin min/max        : 4/255".
  EXPECT_NE(
      listing.find("pin min/max        : " + std::to_string(info.minPinLen) + "/" + std::to_string(info.maxPinLen)),
      std::string::npos)
      << listing;
  EXPECT_GT(info.maxPinLen, 0u);
  EXPECT_FALSE(info.slotDescription.empty());
  PKCS11::TokenInfo unknown = token;
  unknown.serial = "no such token";
  PKCS11::TokenExtendedInfo none;
  none.slotDescription = "kept";
  // Either answer is accepted for a serial number no token has, but a call that fails must leave
  // the caller's structure as it was.
  EXPECT_TRUE(requestTokenExtendedInfo(unknown, none) || none.slotDescription == "kept");
}

TEST_F(Controllers, AWrongPinFillsBothTextsOfTheMessage) {
  const PKCS11::TokenInfo token = theToken();
  VpnTokensController controller;
  // Both texts are preset, so that one the call did not fill can be recognised.
  PinStateMessage message{"unset", "unset"};
  EXPECT_FALSE(controller.TokenLogin(token, "9999", false, &message));
  // SoftHSM2 keeps no count of PIN tries, so the token's state words are empty: both are taken from the reply.
  EXPECT_NE(message.russian, "unset");
  EXPECT_NE(message.english, "unset");
  // The message is optional: a null pointer gives the same refusal. The right PIN is still
  // accepted after these two wrong tries.
  EXPECT_FALSE(controller.TokenLogin(token, "9999", false, nullptr));
  EXPECT_TRUE(controller.TokenLogin(token, kPin, false, nullptr));
  EXPECT_TRUE(controller.TokenLogout(token));
}

TEST_F(Controllers, TheInterfaceAddressesAreThoseIpLists) {
  InterfController controller;
  std::vector<NetInterfaceInfo> interfaces;
  // The table is read at the daemon's start and then every second.
  ASSERT_TRUE(vt_test::waitUntil(
      [&] {
        // Emptied before each attempt, so that rows from an earlier one are not counted. The two
        // rows waited for are uia and uib; the loopback interface is up too but is not part of the
        // result.
        interfaces.clear();
        return controller.getInterfaces(interfaces) && interfaces.size() == 2;
      },
      20s));
  std::set<std::string> names;
  for (const NetInterfaceInfo& info : interfaces) {
    names.insert(info.name);
    int status = -1;
    const std::string listed = shellOut(
        "ip -n " + netns_->name() + " -4 -o addr show dev " + info.name + " | awk '{print $4}' | cut -d/ -f1", &status);
    ASSERT_EQ(status, 0);
    std::string expected;
    std::istringstream lines(listed);
    for (std::string line; std::getline(lines, line);) expected += (expected.empty() ? "" : ", ") + line;
    std::string text;
    InterfController::getLocalAddresses(info, text);
    EXPECT_EQ(text, expected) << info.name;
  }
  EXPECT_EQ(names, (std::set<std::string>{"uia", "uib"}));
}

TEST_F(Controllers, ACertificateRequestIsMadeOnTheToken) {
  const PKCS11::TokenInfo token = theToken();
  VpnCertsSilentController certs;
  std::vector<CertRequestKeyInfo> keyTypes;
  ASSERT_TRUE(certs.GetCertRequestKeyInfo(token, keyTypes));
  // Both lists must have entries, since the request below takes the smallest key size and the
  // first hash from them without a further check.
  const auto rsa = std::find_if(keyTypes.begin(), keyTypes.end(), [](const CertRequestKeyInfo& k) {
    return k.keyAlg == 1 && !k.keyBits.empty() && !k.hashAlgs.empty();
  });
  ASSERT_NE(rsa, keyTypes.end());
  // The key pair is made under the user's login, which the daemon keeps from here.
  VpnTokensController tokens;
  ASSERT_TRUE(tokens.TokenLogin(token, kPin, true, nullptr));
  CertRequestInfo request;
  request.keyAlg = rsa->keyAlg;
  // The smallest size offered is the quickest to generate.
  request.keyBits = *std::min_element(rsa->keyBits.begin(), rsa->keyBits.end());
  request.hashAlg = rsa->hashAlgs[0];
  request.subject = "CN=Controller Request";
  std::string text;
  const uint32_t result = certs.MakeCertRequest(token, request, text);
  ASSERT_EQ(result, MakeCertRequestOk) << text;
  std::ofstream(hsm() + "/request.pem", std::ios::binary) << text;
  int status = -1;
  // With -verify openssl checks the request's signature against the public key inside it, which
  // shows that the token signed with the matching private key.
  const std::string shown = shellOut("openssl req -in " + hsm() + "/request.pem -noout -verify -subject 2>&1", &status);
  EXPECT_EQ(status, 0) << shown;
  EXPECT_NE(shown.find("Controller Request"), std::string::npos) << shown;
}

// Last: the daemon goes away.
TEST_F(Controllers, WithTheDaemonStoppedEveryCallFailsQuickly) {
  // Fetched while the daemon still answers; the calls below need a plausible token to pass.
  const PKCS11::TokenInfo token = theToken();
  CertInfo cert;
  cert.subject = "CN=none";
  // Created before the stop, and `after` once it is done, so the loop covers both a controller
  // that has seen the daemon running and one that has not.
  VpnCertsSilentController before;
  root_->stop();
  bridge::tuning::setConnectWaitMs(300);
  // The wait is a setting of the whole process, so the destructor puts it back however the test is
  // left.
  struct Restore {
    ~Restore() { bridge::tuning::setConnectWaitMs(10000); }
  } restore;
  // Made by the first test and still in the folder. The file has to be readable: without it
  // ParseCertFile would end with the read error before turning to the daemon.
  const std::string file = hsm() + "/p.p12";

  VpnCertsSilentController after;
  VpnTokensController tokens;
  InterfController interfaces;
  for (VpnCertsController* certs :
       {static_cast<VpnCertsController*>(&before), static_cast<VpnCertsController*>(&after)}) {
    const auto start = std::chrono::steady_clock::now();
    std::vector<PKCS11::TokenInfo> tokenList;
    std::vector<CertImportOption> options;
    std::vector<CRLInfo> crls;
    std::vector<CertInfo> certList;
    std::vector<PresharedKeyInfo> keys;
    std::vector<CertRequestKeyInfo> keyTypes;
    CertExtentions extensions;
    std::string text;
    EXPECT_EQ(certs->ParseCertFile(file.c_str(), "pw", tokenList, options, crls), ParseCertFileError);
    EXPECT_EQ(certs->ImportCertificate(token, 0, CertImportPersonal, false, kPin), ImportCertError);
    EXPECT_EQ(certs->ImportCRL(token, 0), ImportCRLError);
    EXPECT_EQ(certs->ExportCertificate(token, cert, CertExportPem, "", false, false, text), ExportCertError);
    EXPECT_EQ(certs->MakeCertRequest(token, CertRequestInfo{}, text), MakeCertRequestError);
    EXPECT_FALSE(certs->DeleteCertificate(token, cert));
    EXPECT_FALSE(certs->GetCertRequestKeyInfo(token, keyTypes));
    EXPECT_FALSE(certs->EnumPresharedKeys(keys, tokenList));
    EXPECT_FALSE(certs->CreatePresharedKey(token, "k", "v"));
    EXPECT_FALSE(certs->DeletePresharedKey(token, PresharedKeyInfo{"k"}));
    EXPECT_FALSE(certs->EnumCRLs(crls, tokenList));
    EXPECT_FALSE(certs->DeleteCRL(token, CRLInfo{}));
    EXPECT_FALSE(certs->GetCertChain(token, cert, tokenList, certList));
    EXPECT_FALSE(certs->GetCertDetails(token, cert, extensions, text));
    EXPECT_FALSE(certs->VerifyCert(token, cert, 0, text));
    EXPECT_FALSE(certs->ReloadAll(false));
    EXPECT_FALSE(certs->EnumCertificates(0, certList, tokenList));
    EXPECT_FALSE(certs->GetTokensList(tokenList));
    // The 18 calls above at 0.3 s each come to 5.4 s, so the limit holds even if every one of them
    // waits in full.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  }

  const auto start = std::chrono::steady_clock::now();
  std::vector<PKCS11::ProviderInfo> providers;
  std::vector<PKCS11::TokenInfo> tokenList;
  PKCS11::ProviderInfo provider;
  // Set beforehand to show that a failed load clears it, so a caller does not mistake the failure
  // for a provider loaded twice.
  provider.duplicate = true;
  EXPECT_FALSE(tokens.EnumProviders(providers));
  EXPECT_FALSE(tokens.EnumProviderTokens(nullptr, tokenList));
  EXPECT_FALSE(tokens.TokenLogin(token, kPin, false, nullptr));
  EXPECT_FALSE(tokens.TokenLogout(token));
  EXPECT_FALSE(tokens.TokenInitialize(token, "t", "12345678", kPin, false));
  EXPECT_FALSE(tokens.TokenChangePassword(token, kPin, "4321", false, false));
  EXPECT_FALSE(tokens.ProviderLoad(provider));
  EXPECT_FALSE(provider.duplicate);
  EXPECT_FALSE(tokens.ProviderUnload(provider));
  EXPECT_FALSE(tokens.ProviderLevelUp(provider));
  EXPECT_FALSE(tokens.ReloadAll());
  EXPECT_FALSE(tokens.InitTokenRNG(token, "seed"));
  PKCS11::TokenExtendedInfo details;
  details.slotDescription = "kept";
  EXPECT_FALSE(requestTokenExtendedInfo(token, details));
  EXPECT_EQ(details.slotDescription, "kept");
  // Starts with one row, because a failed read must leave the caller's previous table in place.
  std::vector<NetInterfaceInfo> table(1);
  EXPECT_FALSE(interfaces.getInterfaces(table));
  EXPECT_EQ(table.size(), 1u);
  // One connect attempt (0.3 s here) per call at most.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 15s);
}

}  // namespace
