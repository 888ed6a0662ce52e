// A folder of certificates, a CRL and PKCS#12 files made once per test program with the openssl command.
#pragma once

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <vt_test/wait.h>

namespace pki_test {

// The standard output of a shell command, with its error output too when withErrors; status gets pclose's result.
inline std::string capture(const std::string& cmd, int* status, bool withErrors) {
  std::string out;
  FILE* p = popen(("{ " + cmd + "; } " + (withErrors ? "2>&1" : "2>/dev/null")).c_str(), "r");
  if (p == nullptr) {
    return out;
  }
  std::array<char, 4096> buf;
  size_t n;
  while ((n = fread(buf.data(), 1, buf.size(), p)) > 0) {
    out.append(buf.data(), n);
  }
  int rc = pclose(p);
  if (status) {
    *status = rc;
  }
  return out;
}

inline std::string run(const std::string& cmd, int* status = nullptr) { return capture(cmd, status, false); }
inline std::string runWithErrors(const std::string& cmd, int* status = nullptr) { return capture(cmd, status, true); }

inline std::string readFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// A folder of files that a shell script makes, shared by the test processes of one build folder (CTest starts a
// process per test, and keys and certificates took most of each one's time): the first process to ask runs the
// script in a fresh folder under a lock and renames the folder into place; the others wait for the lock and then
// only read. The name carries the day and a hash of the script, so an edited script, and certificates whose
// validity counts from their making, are made anew. The folder, or "" when the script failed (its output in *log).
// The tests must not change the folder's files.
inline std::string sharedFiles(const std::string& name, const std::string& script, std::string* log = nullptr) {
  const std::string base = std::string(VT_BINARY_DIR) + "/test-files";
  std::filesystem::create_directories(base);
  const std::time_t now = std::time(nullptr);
  std::tm day{};
  gmtime_r(&now, &day);
  char stamp[16];
  std::strftime(stamp, sizeof stamp, "%Y%m%d", &day);
  char hash[24];
  std::snprintf(hash, sizeof hash, "%016zx", std::hash<std::string>{}(script));
  const std::string folder = base + "/" + name + "-" + stamp + "-" + hash;
  if (std::filesystem::is_directory(folder)) return folder;
  const int lock = open((base + "/" + name + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (lock < 0) {
    if (log) *log = "cannot open the lock file";
    return "";
  }
  // Another process may be making the files: its script ends well within this limit.
  const bool locked = vt_test::waitUntil([&] { return flock(lock, LOCK_EX | LOCK_NB) == 0; }, std::chrono::seconds(300),
                                         std::chrono::milliseconds(20));
  std::string result;
  if (!locked) {
    if (log) *log = "the lock was not released within five minutes";
  } else if (std::filesystem::is_directory(folder)) {
    result = folder;
  } else {
    std::string work = base + "/" + name + ".XXXXXX";
    if (mkdtemp(work.data()) != nullptr) {
      int rc = -1;
      const std::string out = runWithErrors("cd " + work + " && " + script, &rc);
      if (log) *log = out;
      if (rc == 0 && std::rename(work.c_str(), folder.c_str()) == 0) {
        result = folder;
      } else {
        std::filesystem::remove_all(work);
      }
    } else if (log) {
      *log = "cannot make a folder in " + base;
    }
  }
  close(lock);
  return result;
}

// Small RSA keys: they are made again by every test process. ca.pem (self-signed RSA CA), leaf.pem (signed by it, with
// a UPN), crit.pem (an unknown critical extension), crl.der (the CA's CRL revoking leaf), rsa.p12 (leaf, its key and
// the CA under "secret"), and with the GOST engine g.pem with g.ep8 (its key wrapped in GOST PBES2 under "pw").
class PkiFiles : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    char tmpl[] = "/tmp/pkiobj_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    const std::string& d = dir_;
    std::ofstream(d + "/ca.cnf") << "[ca]\ndefault_ca=CA_default\n[CA_default]\ndir=" << d
                                 << "\ndatabase=$dir/index.txt\ncrlnumber=$dir/crlnumber\ndefault_md=sha256\n"
                                    "default_crl_days=7\npolicy=p\n[p]\ncommonName=supplied\n";
    // An end-entity certificate: the default configuration would make every req -x509 certificate a CA.
    std::ofstream(d + "/leaf.cnf") << "[req]\ndistinguished_name=dn\n[dn]\n[leaf]\nbasicConstraints=CA:FALSE\n"
                                      "subjectAltName=otherName:1.3.6.1.4.1.311.20.2.3;UTF8:user@example.org\n";
    int rc = -1;
    run("cd " + d + " && touch index.txt && echo 1000 > crlnumber" +
            " && openssl req -x509 -nodes -newkey rsa:1024 -keyout ca.key -out ca.pem -subj '/O=Test/CN=Root CA'"
            " -days 30 -addext basicConstraints=critical,CA:true"
            " && openssl req -x509 -nodes -newkey rsa:1024 -keyout leaf.key -out leaf.pem -CA ca.pem -CAkey ca.key"
            " -subj '/O=Test/OU=Unit/CN=leaf' -days 5 -config leaf.cnf -extensions leaf"
            " && openssl req -x509 -nodes -newkey rsa:1024 -keyout crit.key -out crit.pem -subj /CN=crit -days 5"
            " -addext '1.2.3.4.5=critical,DER:05:00'"
            " && openssl ca -config ca.cnf -cert ca.pem -keyfile ca.key -revoke leaf.pem -crl_reason keyCompromise"
            " && openssl ca -config ca.cnf -cert ca.pem -keyfile ca.key -gencrl -out crl.pem"
            " && openssl crl -in crl.pem -outform DER -out crl.der"
            " && openssl pkcs12 -export -inkey leaf.key -in leaf.pem -certfile ca.pem -passout pass:secret"
            " -out rsa.p12",
        &rc);
    ASSERT_EQ(rc, 0);
    gost_ = run("openssl engine gost -t").find("available") != std::string::npos;
    if (gost_) {
      run("cd " + d +
              " && openssl req -x509 -engine gost -newkey gost2012_256 -pkeyopt paramset:A -nodes -keyout g.key"
              " -out g.pem -subj /CN=g -days 2 -config leaf.cnf -extensions leaf"
              " && openssl pkcs8 -engine gost -topk8 -v2 gost89 -in g.key -passout pass:pw -outform DER -out g.ep8",
          &rc);
      gost_ = rc == 0;
    }
  }
  static void TearDownTestSuite() { run("rm -rf " + dir_); }

  static std::string file(const std::string& name) { return readFile(dir_ + "/" + name); }

  static std::string dir_;
  static bool gost_;
};
inline std::string PkiFiles::dir_;
inline bool PkiFiles::gost_ = false;

}  // namespace pki_test
