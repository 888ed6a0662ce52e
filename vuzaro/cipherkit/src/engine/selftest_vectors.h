// Known answers of the self-tests. Published examples: GOST R 34.12-2015 (RFC 8891, RFC 7801), the
// examples of GOST R 34.13-2015, RFC 5831 (GOST R 34.11-94, test parameter set), RFC 6986 (GOST R
// 34.11-2012), RFC 9058 (MGM), RFC 7091 (GOST R 34.10-2012). The VKO points were computed with
// libgcrypt from the inputs given here (run d: the keys of the RFC 7836 example).
#pragma once

#include <cstdint>

namespace selftest_vectors {

// Transformation t, each word t of the previous one; g[k](a) triples.
inline constexpr uint32_t kMagmaT[5] = {0xfdb97531, 0x2a196f34, 0xebd9f03a, 0xb039bb3d, 0x68695433};
inline constexpr uint32_t kMagmaG[4][3] = {{0x87654321, 0xfedcba98, 0xfdcbc20c},
                                           {0xfdcbc20c, 0x87654321, 0x7e791a4b},
                                           {0x7e791a4b, 0xfdcbc20c, 0xc76549ec},
                                           {0xc76549ec, 0x7e791a4b, 0x9791c849}};

inline constexpr const char* kMagmaKey = "ffeeddccbbaa99887766554433221100f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff";
inline constexpr const char* kMagmaBlockPlain = "fedcba9876543210";
inline constexpr const char* kMagmaBlockCipher = "4ee901e5c2d8ca3d";
// The library's own values for the GOST 28147-89 counter and MAC steps.
inline constexpr const char* kCtrCipher = "a1ffdc7a42145c75";
inline constexpr const char* kCtrGamma = "5f2366e234406e65";
inline constexpr const char* kImitCheck = "959039e3";

inline constexpr const char* kMagmaPlain = "92def06b3c130a59db54c704f8189d204a98fb2e67a8024c8912409b17b57e41";
inline constexpr const char* kMagmaEcb = "2b073f0494f372a0de70e715d3556e4811d8d9e9eacfbc1e7c68260996c67efb";
inline constexpr const char* kMagmaCtrIv = "12345678";
inline constexpr const char* kMagmaCtr = "4e98110c97b7b93c3e250d93d6e85d69136d868807b2dbef568eb680ab52a12d";
inline constexpr const char* kMagmaMac = "154e7210";

inline constexpr const char* kKuzKey = "8899aabbccddeeff0011223344556677fedcba98765432100123456789abcdef";
inline constexpr const char* kKuzRoundKeys =
    "8899aabbccddeeff0011223344556677fedcba98765432100123456789abcdef"
    "db31485315694343228d6aef8cc78c443d4553d8e9cfec6815ebadc40a9ffd04"
    "57646468c44a5e28d3e59246f429f1acbd079435165c6432b532e82834da581b"
    "51e640757e8745de705727265a0098b15a7925017b9fdd3ed72a91a22286f984"
    "bb44e25378c73123a5f32f73cdb6e51772e9dd7416bcf45b755dbaa88e4a4043";
inline constexpr const char* kKuzPlain =
    "1122334455667700ffeeddccbbaa998800112233445566778899aabbcceeff0a"
    "112233445566778899aabbcceeff0a002233445566778899aabbcceeff0a0011";
inline constexpr const char* kKuzEcb =
    "7f679d90bebc24305a468d42b9d4edcdb429912c6e0032f9285452d76718d08b"
    "f0ca33549d247ceef3f5a5313bd4b157d0b09ccde830b9eb3a02c4c5aa8ada98";
inline constexpr const char* kKuzCtrIv = "1234567890abcef0";
inline constexpr const char* kKuzCtr =
    "f195d8bec10ed1dbd57b5fa240bda1b885eee733f6a13e5df33ce4b33c45dee4"
    "a5eae88be6356ed3d5e877f13564a3a5cb91fab1f20cbab6d1c6d15820bdba73";
inline constexpr const char* kKuzMac = "336f4d296059fbe3";

// Digests in the byte order the hash functions write.
inline constexpr const char* kGost94Msg1 = "This is message, length=32 bytes";
inline constexpr const char* kGost94Msg2 = "Suppose the original message has length = 50 bytes";
inline constexpr const char* kGost94Digest1 = "b1c466d37519b82e8319819ff32595e047a28cb6f83eff1c6916a815a637fffa";
inline constexpr const char* kGost94Digest2 = "471aba57a60a770d3a76130635c1fbea4ef14de51f78b4ae57dd893b62f55208";
inline constexpr const char* kStreebogM1 = "012345678901234567890123456789012345678901234567890123456789012";
inline constexpr const char* kStreebogM2 =
    "d1e520e2e5f2f0e82c20d1f2f0e8e1eee6e820e2edf3f6e82c20e2e5fef2fa20f120eceef0ff20f1f2f0e5ebe0ece820ede020f5f0e0"
    "e1f0fbff20efebfaeafb20c8e3eef0e5e2fb";
inline constexpr const char* kStreebog256M1 = "9d151eefd8590b89daa6ba6cb74af9275dd051026bb149a452fd84e5e57b5500";
inline constexpr const char* kStreebog256M2 = "9dd2fe4e90409e5da87f53976d7405b0c0cac628fc669a741d50063c557e8f50";
inline constexpr const char* kStreebog512M1 =
    "1b54d01a4af5b9d5cc3d86d68d285462b19abc2475222f35c085122be4ba1ffa00ad30f8767b3a82384c6574f024c311e2a481332b08ef"
    "7f41797891c1646f48";
inline constexpr const char* kStreebog512M2 =
    "1e88e62226bfca6f9994f1f2d51569e0daf8475a3b0fe61a5300eee46d961376035fe83549ada2b8620fcd7c496ce5b33f0cb9dddc2b64"
    "60143b03dabac9fb28";

inline constexpr const char* kMgmAadKuz =
    "0202020202020202010101010101010104040404040404040303030303030303ea0505050505050505";
inline constexpr const char* kMgmPlainKuz =
    "1122334455667700ffeeddccbbaa998800112233445566778899aabbcceeff0a112233445566778899aabbcceeff0a002233445566778899"
    "aabbcceeff0a0011aabbcc";
inline constexpr const char* kMgmNonceKuz = "1122334455667700ffeeddccbbaa9988";
inline constexpr const char* kMgmCipherKuz =
    "a9757b8147956e9055b8a33de89f42fc8075d2212bf9fd5bd3f7069aadc16b39497ab15915a6ba85936b5d0ea9f6851cc60c14d4d3f883d0"
    "ab94420695c76deb2c7552";
inline constexpr const char* kMgmTagKuz = "cf5d656f40c34f5c46e8bb0e29fcdb4c";
inline constexpr const char* kMgmAadMagma =
    "01010101010101010202020202020202030303030303030304040404040404040505050505050505ea";
inline constexpr const char* kMgmPlainMagma =
    "ffeeddccbbaa998811223344556677008899aabbcceeff0a001122334455667799aabbcceeff0a001122334455667788aabbcceeff0a0011"
    "2233445566778899aabbcc";
inline constexpr const char* kMgmNonceMagma = "12def06b3c130a59";
inline constexpr const char* kMgmCipherMagma =
    "c795066c5f9ea03b85113342459185ae1f2e00d6bf2b785d940470b8bb9c8e7d9a5dd3731f7ddc70ec27cb0ace6fa57670f65c646abb75d5"
    "47aa37c3bcb5c34e03bb9c";
inline constexpr const char* kMgmTagMagma = "a7928069aa10fd10";

struct SignExample {
  const char* d;
  const char* e;
  const char* k;
  const char* q;    // x || y
  const char* sig;  // r || s
};
inline constexpr SignExample kSign256 = {"7a929ade789bb9be10ed359dd39a72c11b60961f49397eee1d19ce9891ec3b28",
                                         "2dfbc1b372d89a1188c09c52e0eec61fce52032ab1022e8e67ece6672b043ee5",
                                         "77105c9b20bcd3122823c8cf6fcc7b956de33814e95b7fe64fed924594dceab3",
                                         "7f2b49e270db6d90d8595bec458b50c58585ba1d4e9b788f6689dbd8e56fd80b"
                                         "26f1b489d6701dd185c8413a977b3cbbaf64d1c593d26627dffb101a87ff77da",
                                         "41aa28d2f1ab148280cd9ed56feda41974053554a42767b83ad043fd39dc0493"
                                         "01456c64ba4642a1653c235a98a60249bcd6d3f746b631df928014f6c5bf9c40"};
inline constexpr SignExample kSign512 = {
    "0ba6048aadae241ba40936d47756d7c93091a0e8514669700ee7508e508b102072e8123b2200a0563322dad2827e2714a2636b7bfd18aa"
    "dfc62967821fa18dd4",
    "3754f3cfacc9e0615c4f4a7c4d8dab531b09b6f9c170c533a71d147035b0c5917184ee536593f4414339976c647c5d5a407adedb1d560c"
    "4fc6777d2972075b8c",
    "0359e7f4b1410feacc570456c6801496946312120b39d019d455986e364f365886748ed7a44b3e794434006011842286212273a6d14cf7"
    "0ea3af71bb1ae679f1",
    "115dc5bc96760c7b48598d8ab9e740d4c4a85a65be33c1815b5c320c854621dd5a515856d13314af69bc5b924c8b4ddff75c45415c1d9d"
    "d9dd33612cd530efe137c7c90cd40b0f5621dc3ac1b751cfa0e2634fa0503b3d52639f5d7fb72afd61ea199441d943ffe7f0c70a2759a3"
    "cdb84c114e1f9339fdf27f35eca93677beec",
    "2f86fa60a081091a23dd795e1e3c689ee512a3c82ee0dcc2643c78eea8fcacd35492558486b20f1c9ec197c90699850260c93bcbcd9c5c"
    "3317e19344e173ae361081b394696ffe8e6585e7a9362d26b6325f56778aadbc081c0bfbe933d52ff5823ce288e8c4f362526080df7f70"
    "ce406a6eeb1f56919cb92a9853bde73e5b4a"};

struct VkoRun {
  int context;
  const char* d;
  const char* peer;  // x || y
  const char* ukm;
  const char* expected;  // x || y
};
// a, b: peers are the points C = kG of the signature examples; c, d share the RFC 7836 UKM.
inline constexpr VkoRun kVko[4] = {
    {9, "7a929ade789bb9be10ed359dd39a72c11b60961f49397eee1d19ce9891ec3b28",
     "41aa28d2f1ab148280cd9ed56feda41974053554a42767b83ad043fd39dc0493"
     "489c375a9941a3049e33b34361dd204172ad98c3e5916de27695d22a61fae46e",
     "5172be25f852a233",
     "2b357292b2c6671a9886d46a6c412dad84013545f2bf954627bda4e6c426618a"
     "04cb781f084ae9afab250f4061151220082fa9148be5341382cf524ae208ea0b"},
    {10,
     "0ba6048aadae241ba40936d47756d7c93091a0e8514669700ee7508e508b102072e8123b2200a0563322dad2827e2714a2636b7bfd18aa"
     "dfc62967821fa18dd4",
     "2f86fa60a081091a23dd795e1e3c689ee512a3c82ee0dcc2643c78eea8fcacd35492558486b20f1c9ec197c90699850260c93bcbcd9c5c"
     "3317e19344e173ae360eb488140f7e2f4e35cf220bdbc75ae44f26f9c7df52e82436bde80a91831da27c8100daa876f9adc0d28a82dd38"
     "26d4dc7f92e471da23e55e0ebb3927c85bd6",
     "0123456789abcdeffedcba9876543210",
     "0e80c68f7e1670266c2572a35dab97a48e54a65f8eda6d1e2da8b38b39b6c0b64718d5b00d9ac5b7fc90a16b967f31708751940f2c4a5c"
     "df5e6d4b80e94a4539423be76bb1b1144974e9f52c5bbb75ec2d772e0e6b92540805ca99b4c3f05f12f4770322d933a6a6fceb751b2e7f"
     "d9c1f331fd886974761e866ec13b2c024648"},
    {5, "1df129e43dab345b68f6a852f4162dc69f36b2f84717d08755cc5c44150bf928",
     "f7eced8f46cad94cf48339b0c2b509fb336b21dfdcea755aee4b640833c2a40b"
     "7ae61369caaea303053cd7c4c53fe56b77b66434c94aaf3881a1203724b02da9",
     "27c744853c60801d",
     "c6eb17bdb600fcdc317a78a682c3d1bcace5d629fd2b75f980ab51a878c44bc0"
     "4c1840fc2f9f070876de249a6d99c8c1cbee37da24d5dbc61220c8a48c6489eb"},
    {6,
     "67b63ca4ac8d2bb32618d89296c7476dbeb9f9048496f202b1902cf2ce41dbc2f847712d960483458d4b380867f426c7ca0ff5782702db"
     "c44ee8fc72d9ec90c9",
     "51a6d54ee932d176e87591121cce5f395cb2f2f147114d95f463c8a7ed74a9fc5ecd2325a35fb6387831ea66bc3d2aa42ede35872cc753"
     "72073a71b983e12f19793bde5bf72840ad22b02a363ae4772d4a52fc08ba1a20f7458a222a13bf98b53be002d1973f1e398ce46c17da6d"
     "00d9b6d0076f8284dcc42e599b4c413b8804",
     "27c744853c60801d",
     "3eff1cc2004f9c4933b518da9b793008c5bbf7086da25930f7c37059dfdfb78459ed495d5eec5da274a293b989aa39f08e37470f2003fc"
     "3ef972e8611b26b55f3f6a4173c881d02fc2fccc5654fde0f853b0b99477857ad017e79ed8f3fab8a297a7c4cc7a1b4515480b218c01ac"
     "534a9575e4a98ad0f3d7b10e92eaa1538e3b"},
};

}  // namespace selftest_vectors
