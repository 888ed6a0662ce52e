// A serial looked up in a CRL of 100,000 entries: LookupRevokedEntry (a binary search of the sorted serial texts,
// with its log message) beside OpenSSL's X509_CRL_get0_by_serial; CrlLookupVsOpenssl reports the time ratio (ours /
// OpenSSL's).
#include <pkistore/crl_check.h>

#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <chrono>

namespace {

constexpr long kEntries = 100000;

struct Fixture {
  CM::X509Crl* crl = nullptr;
  CM::X509Cert* cert = nullptr;
  ASN1_INTEGER* serial = nullptr;

  Fixture() {
    EVP_PKEY* key = EVP_RSA_gen(1024);
    X509_CRL* raw = X509_CRL_new();
    X509_NAME* name = X509_NAME_new();
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("Bench CA"), -1, -1, 0);
    X509_CRL_set_version(raw, 1);
    X509_CRL_set_issuer_name(raw, name);
    ASN1_TIME* now = ASN1_TIME_set(nullptr, time(nullptr));
    ASN1_TIME* next = ASN1_TIME_set(nullptr, time(nullptr) + 86400);
    X509_CRL_set1_lastUpdate(raw, now);
    X509_CRL_set1_nextUpdate(raw, next);
    for (long i = 0; i < kEntries; ++i) {
      X509_REVOKED* entry = X509_REVOKED_new();
      ASN1_INTEGER* s = ASN1_INTEGER_new();
      ASN1_INTEGER_set(s, 1000000 + i * 7);
      X509_REVOKED_set_serialNumber(entry, s);
      X509_REVOKED_set_revocationDate(entry, now);
      X509_CRL_add0_revoked(raw, entry);
      ASN1_INTEGER_free(s);
    }
    X509_CRL_sign(raw, key, EVP_sha256());
    crl = new CM::X509Crl(raw, true);

    // A certificate whose serial is not on the list.
    X509* x = X509_new();
    serial = ASN1_INTEGER_new();
    ASN1_INTEGER_set(serial, 3);
    X509_set_serialNumber(x, serial);
    X509_set_issuer_name(x, name);
    X509_set_subject_name(x, name);
    X509_set1_notBefore(x, now);
    X509_set1_notAfter(x, next);
    X509_set_pubkey(x, key);
    X509_sign(x, key, EVP_sha256());
    cert = new CM::X509Cert(x, nullptr);
    ASN1_TIME_free(now);
    ASN1_TIME_free(next);
    X509_NAME_free(name);
    EVP_PKEY_free(key);
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void ours() {
  benchmark::DoNotOptimize(CM::LookupRevokedEntry(*fixture().crl, *fixture().cert, CM::DefaultLogIdent()));
}

void openssl() {
  X509_REVOKED* entry = nullptr;
  benchmark::DoNotOptimize(X509_CRL_get0_by_serial(fixture().crl->crl, &entry, fixture().serial));
}

void LookupRevokedEntry100k(benchmark::State& state) {
  fixture();  // built outside the timing
  for (auto _ : state) ours();
}

void OpensslGet0BySerial100k(benchmark::State& state) {
  fixture();
  for (auto _ : state) openssl();
}

void CrlLookupVsOpenssl(benchmark::State& state) {
  using clock = std::chrono::steady_clock;
  clock::duration a{}, b{};
  for (auto _ : state) {
    auto t0 = clock::now();
    ours();
    auto t1 = clock::now();
    openssl();
    auto t2 = clock::now();
    a += t1 - t0;
    b += t2 - t1;
  }
  state.counters["ratio"] = b.count() > 0 ? double(a.count()) / double(b.count()) : 0.0;
}

BENCHMARK(LookupRevokedEntry100k)->Unit(benchmark::kMicrosecond);
BENCHMARK(OpensslGet0BySerial100k)->Unit(benchmark::kMicrosecond);
BENCHMARK(CrlLookupVsOpenssl)->Unit(benchmark::kMicrosecond);

}  // namespace
