// The eleven built-in curve contexts: published parameter sets (RFC 4357 for the VuzaroPro and GOST
// R 34.10-2001 test sets, the TC 26 sets with the twisted Edwards ones in their Weierstrass form as in
// RFC 7836, the 512-bit example of GOST R 34.10-2012) and their one-time set-up.
#include <cipherkit/ec.h>

#include <cstring>
#include <mutex>
#include <string>

#include "ec_fast.h"
#include "ec_internal.h"

namespace {

struct ParamSet {
  const char* a;
  const char* b;
  const char* p;
  const char* q;
  uint8_t cofactor;
  const char* x;
  const char* y;
};

// 256-bit VuzaroPro-A (also XchA) and VuzaroPro-C (also XchB) are each used by two contexts.
const ParamSet kVuzaroProA = {"FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFD94",
                              "00000000000000000000000000000000000000000000000000000000000000A6",
                              "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFD97",
                              "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF6C611070995AD10045841B09B761B893",
                              1,
                              "0000000000000000000000000000000000000000000000000000000000000001",
                              "8D91E471E0989CDA27DF505A453F2B7635294F2DDF23E3B122ACC99C9E9F1E14"};

const ParamSet kVuzaroProB = {"8000000000000000000000000000000000000000000000000000000000000C96",
                              "3E1AF419A269A5F866A7D3C25C3DF80AE979259373FF2B182F49D4CE7E1BBC8B",
                              "8000000000000000000000000000000000000000000000000000000000000C99",
                              "800000000000000000000000000000015F700CFFF1A624E5E497161BCC8A198F",
                              1,
                              "0000000000000000000000000000000000000000000000000000000000000001",
                              "3FA8124359F96680B83D1C3EB2C070E5C545C9858D03ECFB744BF8D717717EFC"};

const ParamSet kVuzaroProC = {"9B9F605F5A858107AB1EC85E6B41C8AACF846E86789051D37998F7B9022D7598",
                              "000000000000000000000000000000000000000000000000000000000000805A",
                              "9B9F605F5A858107AB1EC85E6B41C8AACF846E86789051D37998F7B9022D759B",
                              "9B9F605F5A858107AB1EC85E6B41C8AA582CA3511EDDFB74F02F3A6598980BB9",
                              1,
                              "0000000000000000000000000000000000000000000000000000000000000000",
                              "41ECE55743711A8C3CBF3783CD08C0EE4D4DC440D4641A8F366E550DFDB3BB67"};

const ParamSet kTc26_256A = {"C2173F1513981673AF4892C23035A27CE25E2013BF95AA33B22C656F277E7335",
                             "295F9BAE7428ED9CCC20E7C359A9D41A22FCCD9108E17BF7BA9337A6F8AE9513",
                             "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFD97",
                             "400000000000000000000000000000000FD8CDDFC87B6635C115AF556C360C67",
                             4,
                             "91E38443A5E82C0D880923425712B2BB658B9196932E02C78B2582FE742DAA28",
                             "32879423AB1A0375895786C4BB46E9565FDE0B5344766740AF268ADB32322E5C"};

const ParamSet kTc26_512A = {
    "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF"
    "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFDC4",
    "E8C2505DEDFC86DDC1BD0B2B6667F1DA34B82574761CB0E879BD081CFD0B6265"
    "EE3CB090F30D27614CB4574010DA90DD862EF9D4EBEE4761503190785A71C760",
    "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF"
    "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFDC7",
    "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF"
    "27E69532F48D89116FF22B8D4E0560609B4B38ABFAD2B85DCACDB1411F10B275",
    1,
    "0000000000000000000000000000000000000000000000000000000000000000"
    "0000000000000000000000000000000000000000000000000000000000000003",
    "7503CFE87A836AE3A61B8816E25450E6CE5E1C93ACF1ABC1778064FDCBEFA921"
    "DF1626BE4FD036E93D75E6A50E3A41E98028FE5FC235F5B889A589CB5215F2A4"};

const ParamSet kTc26_512B = {
    "8000000000000000000000000000000000000000000000000000000000000000"
    "000000000000000000000000000000000000000000000000000000000000006C",
    "687D1B459DC841457E3E06CF6F5E2517B97C7D614AF138BCBF85DC806C4B289F"
    "3E965D2DB1416D217F8B276FAD1AB69C50F78BEE1FA3106EFB8CCBC7C5140116",
    "8000000000000000000000000000000000000000000000000000000000000000"
    "000000000000000000000000000000000000000000000000000000000000006F",
    "8000000000000000000000000000000000000000000000000000000000000001"
    "49A1EC142565A545ACFDB77BD9D40CFA8B996712101BEA0EC6346C54374F25BD",
    1,
    "0000000000000000000000000000000000000000000000000000000000000000"
    "0000000000000000000000000000000000000000000000000000000000000002",
    "1A8F7EDA389B094C2C071E3647A8940F3C123B697578C213BE6DD9E6C8EC7335"
    "DCB228FD1EDF4A39152CBCAAF8C0398828041055F94CEEEC7E21340780FE41BD"};

const ParamSet kTc26_512C = {
    "DC9203E514A721875485A529D2C722FB187BC8980EB866644DE41C68E1430645"
    "46E861C0E2C9EDD92ADE71F46FCF50FF2AD97F951FDA9F2A2EB6546F39689BD3",
    "B4C4EE28CEBC6C2C8AC12952CF37F16AC7EFB6A9F69F4B57FFDA2E4F0DE5ADE0"
    "38CBC2FFF719D2C18DE0284B8BFEF3B52B8CC7A5F5BF0A3C8D2319A5312557E1",
    "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF"
    "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFDC7",
    "3FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF"
    "C98CDBA46506AB004C33A9FF5147502CC8EDA9E7A769A12694623CEF47F023ED",
    4,
    "E2E31EDFC23DE7BDEBE241CE593EF5DE2295B7A9CBAEF021D385F7074CEA043A"
    "A27272A7AE602BF2A7B9033DB9ED3610C6FB85487EAE97AAC5BC7928C1950148",
    "F5CE40D95B5EB899ABBCCFF5911CB8577939804D6527378B8C108C3D2090FF9B"
    "E18E2D33E3021ED2EF32D85822423B6304F726AA854BAE07D0396E9A9ADDC40F"};

const ParamSet kTest256 = {"0000000000000000000000000000000000000000000000000000000000000007",
                           "5FBFF498AA938CE739B8E022FBAFEF40563F6E6A3472FC2A514C0CE9DAE23B7E",
                           "8000000000000000000000000000000000000000000000000000000000000431",
                           "8000000000000000000000000000000150FE8A1892976154C59CFC193ACCF5B3",
                           1,
                           "0000000000000000000000000000000000000000000000000000000000000002",
                           "08E2A8A0E65147D4BD6316030E16D19C85C97F0A9CA267122B96ABBCEA7E8FC8"};

const ParamSet kTest512 = {
    "0000000000000000000000000000000000000000000000000000000000000000"
    "0000000000000000000000000000000000000000000000000000000000000007",
    "1CFF0806A31116DA29D8CFA54E57EB748BC5F377E49400FDD788B649ECA1AC43"
    "61834013B2AD7322480A89CA58E0CF74BC9E540C2ADD6897FAD0A3084F302ADC",
    "4531ACD1FE0023C7550D267B6B2FEE80922B14B2FFB90F04D4EB7C09B5D2D15D"
    "F1D852741AF4704A0458047E80E4546D35B8336FAC224DD81664BBF528BE6373",
    "4531ACD1FE0023C7550D267B6B2FEE80922B14B2FFB90F04D4EB7C09B5D2D15D"
    "A82F2D7ECB1DBAC719905C5EECC423F1D86E25EDBE23C595D644AAF187E6E6DF",
    1,
    "24D19CC64572EE30F396BF6EBBFD7A6C5213B3B3D7057CC825F91093A68CD762"
    "FD60611262CD838DC6B60AA7EEE804E28BC849977FAC33B4B530F1B120248A9A",
    "2BB312A43BD2CE6E0D020613C857ACDDCFBF061E91E5F2C3F32447C259F39B2C"
    "83AB156D77F1496BF7EB3351E1EE4E43DC1A18B91B24640B6DBB92CB1ADD371E"};

// Index order of the contexts.
const ParamSet* const kSets[kEcCurveCount] = {&kVuzaroProA, &kVuzaroProB, &kVuzaroProC, &kVuzaroProA,
                                              &kVuzaroProC, &kTc26_256A,  &kTc26_512A,  &kTc26_512B,
                                              &kTc26_512C,  &kTest256,    &kTest512};

void append_hex(std::string& out, const char* hex) {
  for (size_t i = 0; hex[i] && hex[i + 1]; i += 2)
    out.push_back(static_cast<char>(std::stoul(std::string(hex + i, 2), nullptr, 16)));
}

// The parameter record: a, b, p, q, cofactor byte, x, y.
std::string make_record(const ParamSet& s) {
  std::string r;
  append_hex(r, s.a);
  append_hex(r, s.b);
  append_hex(r, s.p);
  append_hex(r, s.q);
  r.push_back(static_cast<char>(s.cofactor));
  append_hex(r, s.x);
  append_hex(r, s.y);
  return r;
}

ec_context_t g_contexts[kEcCurveCount];
uint32_t g_failed = 0;
std::once_flag g_once;
// Generator combs of the built-in contexts, built on first use (never freed, like the contexts).
ecf_comb* g_combs[kEcCurveCount];
std::once_flag g_comb_once[kEcCurveCount];

}  // namespace

void ec_curve_from_bytes(ec_curve_t* curve, const uint8_t* a, const uint8_t* b, const uint8_t* cofactor,
                         uint32_t cofactor_len, const uint8_t* p, uint32_t len) {
  std::memset(curve, 0, sizeof(*curve));
  bn_from_be_bytes(curve->a, a, len);
  bn_from_be_bytes(curve->b, b, len);
  bn_from_be_bytes(curve->cofactor, cofactor, cofactor_len);
  bn_modulus_from_bytes(&curve->p, p, len);
  uint32_t minus3[kBnMaxWords];
  bn_sub_word(minus3, curve->p.m, 3, curve->p.n);
  curve->a_is_minus3 = bn_cmp(minus3, curve->a, curve->p.n) == 0;
}

int ec_context_init(ec_context_t* ctx, const uint8_t* record, uint32_t field_len, uint32_t order_len) {
  if ((field_len != 32 && field_len != 64) || field_len != order_len) return 1;
  const uint32_t L = field_len;
  ctx->ready = 0;
  ec_curve_from_bytes(&ctx->curve, record, record + L, record + 4 * L, 1, record + 2 * L, L);
  ec_point_from_bytes(&ctx->g, record + 4 * L + 1, record + 5 * L + 1, L);
  bn_modulus_from_bytes(&ctx->q, record + 3 * L, L);
  if (ec_table_build(&ctx->g, &ctx->table, 11, 511, &ctx->curve) != 0) return 3;
  ctx->ready = 1;
  return 0;
}

int ec_context_init256(ec_context_t* ctx, const uint8_t* record) { return ec_context_init(ctx, record, 32, 32); }
int ec_context_init512(ec_context_t* ctx, const uint8_t* record) { return ec_context_init(ctx, record, 64, 64); }

uint32_t ec_contexts_init(int fast64) {
  std::call_once(g_once, [fast64] {
    bn_set_fast64(fast64);
    for (uint32_t i = 0; i < kEcCurveCount; ++i) {
      const std::string rec = make_record(*kSets[i]);
      const auto* bytes = reinterpret_cast<const uint8_t*>(rec.data());
      const int rc =
          (i <= 5 || i == 9) ? ec_context_init256(&g_contexts[i], bytes) : ec_context_init512(&g_contexts[i], bytes);
      if (rc != 0) ++g_failed;
    }
  });
  return g_failed;
}

const ec_context_t* gp_curve_context(int index) {
  if (index < 0 || index >= static_cast<int>(kEcCurveCount)) return nullptr;
  return g_contexts[index].ready ? &g_contexts[index] : nullptr;
}

const ecf_comb* ec_context_comb(const ec_context_t* X) {
  if (X < g_contexts || X >= g_contexts + kEcCurveCount || !X->ready) return nullptr;
  const size_t i = static_cast<size_t>(X - g_contexts);
  std::call_once(g_comb_once[i], [X, i] { g_combs[i] = ecf_comb_build(&X->g, &X->curve, &X->q); });
  return g_combs[i];
}
