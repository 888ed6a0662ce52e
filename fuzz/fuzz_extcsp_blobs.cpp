// The key blobs of the CSP layer: every reader keeps its slices inside the blob and names only what it knows, and
// the imports through the layer (under a wrapping key, a derivation parent and a key pair) refuse or succeed
// without reading past the input. The first byte picks the parent of the import.
#include "bounds.h"

#include <extcsp/extcsp.h>

#include <vector>

#include "blobs.h"
#include "private_root.h"

namespace {

struct Parents {
  HCRYPTPROV prov = 0;
  HCRYPTKEY keys[4] = {};
  Parents() {
    CryptAcquireContextA(&prov, nullptr, nullptr, PROV_GOST_2012_256, CRYPT_VERIFYCONTEXT);
    CryptGenKey(prov, CALG_G28147, CRYPT_EXPORTABLE, &keys[0]);
    CryptGenKey(prov, CALG_G28147, CRYPT_EXPORTABLE, &keys[1]);
    const ALG_ID pro = CALG_PRO_EXPORT;
    CryptSetKeyParam(keys[1], KP_ALGID, reinterpret_cast<const BYTE*>(&pro), 0);
    CryptGenKey(prov, CALG_GR3412_2015_K, 0, &keys[2]);
    CryptGenKey(prov, CALG_DH_GR3410_12_256_EPHEM, 0, &keys[3]);
  }
};

}  // namespace

// The generator keeps its state in the variable-data folder: a tree of the process's own.
extern "C" int LLVMFuzzerInitialize(int*, char*** argv) {
  fuzz_root::enter(*argv);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 4096) return 0;
  static Parents parents;
  const std::vector<uint8_t> blob(data + 1, data + size);
  const uint32_t length = static_cast<uint32_t>(blob.size());
  const fuzz_bounds::Input in{blob.data(), blob.data() + blob.size()};

  extcsp::SimpleBlobView s;
  if (extcsp::read_simple_blob(blob.data(), length, &s) == 0) {
    FUZZ_REQUIRE(s.key_size == 32 || s.key_size == 64);
    in.slice(s.ukm, 8);
    in.slice(s.encrypted, s.key_size);
    in.slice(s.mac, 4);
  }
  extcsp::PublicBlobView p;
  if (extcsp::read_public_blob(blob.data(), length, &p) == 0) {
    FUZZ_REQUIRE(p.curve <= 8 && (p.coord == 32 || p.coord == 64));
    in.slice(p.xy_le, 2 * p.coord);
  }
  extcsp::KdfBlobView k;
  if (extcsp::read_kdf_blob(blob.data(), length, &k) == 0) {
    in.slice(k.seed, k.seed_length);
    in.slice(k.label, k.label_length);
  }
  extcsp::DivBlobView d;
  if (extcsp::read_div_blob(blob.data(), length, &d) == 0) in.slice(d.data, 4);

  HCRYPTKEY out = 0;
  if (CryptImportKey(parents.prov, blob.data(), length, parents.keys[data[0] % 4], data[0] & 0x80 ? 1 : 0, &out))
    CryptDestroyKey(out);
  CSP_DATA_DESC desc{length, 0, reinterpret_cast<uintptr_t>(blob.data())};
  if (length) CryptSetProvParam(parents.prov, PP_RANDOM, reinterpret_cast<const BYTE*>(&desc), 0);
  return 0;
}
