#include <policy/credential_types.h>

namespace {

struct CredentialRow {
  uint32_t alg;  // bits 0-23: key algorithm and hash
  uint32_t type;
  const char* name;
};

constexpr CredentialRow kRows[] = {
    {1, LP_CREDENTIAL_RSA, "RSA"},
    {2, LP_CREDENTIAL_RSA, "RSA"},
    {3, LP_CREDENTIAL_DSA, "DSA"},
    {17, LP_CREDENTIAL_ECDSA, "ECDSA"},
    {0xC0012, 131, "Unknown"},
    {0xC0013, 132, "Unknown"},
    {14, LP_CREDENTIAL_GOST94, "GOST3410.94"},
    {270, LP_CREDENTIAL_GOST2001, "GOST3410.2001"},
    {271, LP_CREDENTIAL_GOST2012_256, "GOST3410.2012 (256)"},
    {272, LP_CREDENTIAL_GOST2012_512, "GOST3410.2012 (512)"},
};

}  // namespace

uint32_t lp_sign_alg_to_credential_type(uint32_t alg) {
  alg &= 0xFFFFFF;
  for (const CredentialRow& row : kRows) {
    if (row.alg == alg) return row.type;
  }
  return 0;
}

uint32_t lp_credential_type_to_key_alg(uint32_t type) {
  for (const CredentialRow& row : kRows) {
    if (row.type == type) return row.alg;
  }
  return 0;
}

const char* lp_credential_type_name(uint32_t type) {
  if (type == LP_CREDENTIAL_PSK) return "";
  for (const CredentialRow& row : kRows) {
    if (row.type == type) return row.name;
  }
  return "Unknown";
}
