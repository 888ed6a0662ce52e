// T.61 (Teletex) octets to UTF-8: a single-octet table, non-spacing accents 0xC1-0xCF taken with
// the next octet, and per-accent tables of precomposed Latin letters.
#include "dn_internal.h"

#include <cstring>

namespace derkit_detail {

void append_utf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

namespace {

// Code point of each octet; 0 = outside the repertoire. Built once from the rows that differ from
// the identity mapping.
struct single_table {
  uint16_t cp[256];
  single_table() {
    for (unsigned i = 0; i < 256; ++i) cp[i] = static_cast<uint16_t>(i);
    const unsigned char outside[] = {0x00, 0x23, 0x24, 0x5C, 0x5E, 0x60, 0x7B, 0x7D, 0x7E, 0xA9, 0xAA,
                                     0xAC, 0xAD, 0xAE, 0xAF, 0xB9, 0xBA, 0xC0, 0xC9, 0xE5, 0xFF};
    for (unsigned char o : outside) cp[o] = 0;
    for (unsigned i = 0xD0; i <= 0xDF; ++i) cp[i] = 0;
    const struct {
      unsigned char octet;
      uint16_t cp;
    } rows[] = {
        {0xA4, 0x0024},
        {0xA6, 0x0023},
        {0xA8, 0x00A4},
        {0xB4, 0x00D7},
        {0xB8, 0x00F7},
        {0xE0, 0x2126},
        {0xE1, 0x00C6},
        {0xE2, 0x00D0},
        {0xE3, 0x00AA},
        {0xE4, 0x0126},
        {0xE6, 0x0132},
        {0xE7, 0x013F},
        {0xE8, 0x0141},
        {0xE9, 0x00D8},
        {0xEA, 0x0152},
        {0xEB, 0x00BA},
        {0xEC, 0x00DE},
        {0xED, 0x0166},
        {0xEE, 0x014A},
        {0xEF, 0x0149},
        {0xF0, 0x0138},
        {0xF1, 0x00E6},
        {0xF2, 0x0111},
        {0xF3, 0x00F0},
        {0xF4, 0x0127},
        {0xF5, 0x0131},
        {0xF6, 0x0133},
        {0xF7, 0x0140},
        {0xF8, 0x0142},
        {0xF9, 0x00F8},
        {0xFA, 0x0153},
        {0xFB, 0x00DF},
        {0xFC, 0x00FE},
        {0xFD, 0x0167},
        {0xFE, 0x014B},
        // Non-spacing accents on their own: the combining marks.
        {0xC1, 0x0300},
        {0xC2, 0x0301},
        {0xC3, 0x0302},
        {0xC4, 0x0303},
        {0xC5, 0x0304},
        {0xC6, 0x0306},
        {0xC7, 0x0307},
        {0xC8, 0x0308},
        {0xCA, 0x030A},
        {0xCB, 0x0327},
        {0xCC, 0x0332},
        {0xCD, 0x030B},
        {0xCE, 0x0328},
        {0xCF, 0x030C},
    };
    for (const auto& r : rows) cp[r.octet] = r.cp;
  }
};

const single_table single;

struct accent_t {
  unsigned char octet;
  uint16_t spacing;             // spacing form, 0 when none
  const char* bases;            // Latin base letters with a precomposed form ...
  const uint16_t* precomposed;  // ... and those forms, in the same order
};

const uint16_t grave[] = {0xC0, 0xC8, 0xCC, 0xD2, 0xD9, 0xE0, 0xE8, 0xEC, 0xF2, 0xF9};
const uint16_t acute[] = {0xC1, 0x106, 0xC9, 0xCD, 0x139, 0x143, 0xD3, 0x154, 0x15A, 0xDA, 0xDD, 0x179,
                          0xE1, 0x107, 0xE9, 0xED, 0x13A, 0x144, 0xF3, 0x155, 0x15B, 0xFA, 0xFD, 0x17A};
const uint16_t circumflex[] = {0xC2, 0x108, 0xCA, 0x11C, 0x124, 0xCE, 0x134, 0xD4, 0x15C, 0xDB, 0x174, 0x176,
                               0xE2, 0x109, 0xEA, 0x11D, 0x125, 0xEE, 0x135, 0xF4, 0x15D, 0xFB, 0x175, 0x177};
const uint16_t tilde[] = {0xC3, 0x128, 0xD1, 0xD5, 0x168, 0xE3, 0x129, 0xF1, 0xF5, 0x169};
const uint16_t macron[] = {0x100, 0x112, 0x12A, 0x14C, 0x16A, 0x101, 0x113, 0x12B, 0x14D, 0x16B};
const uint16_t breve[] = {0x102, 0x11E, 0x16C, 0x103, 0x11F, 0x16D};
const uint16_t dot_above[] = {0x10A, 0x116, 0x120, 0x130, 0x17B, 0x10B, 0x117, 0x121, 0x17C};
const uint16_t diaeresis[] = {0xC4, 0xCB, 0xCF, 0xD6, 0xDC, 0x178, 0xE4, 0xEB, 0xEF, 0xF6, 0xFC, 0xFF};
const uint16_t ring[] = {0xC5, 0x16E, 0xE5, 0x16F};
const uint16_t cedilla[] = {0xC7, 0x122, 0x136, 0x13B, 0x145, 0x156, 0x15E, 0x162,
                            0xE7, 0x123, 0x137, 0x13C, 0x146, 0x157, 0x15F, 0x163};
const uint16_t double_acute[] = {0x150, 0x170, 0x151, 0x171};
const uint16_t ogonek[] = {0x104, 0x118, 0x12E, 0x172, 0x105, 0x119, 0x12F, 0x173};
const uint16_t caron[] = {0x10C, 0x10E, 0x11A, 0x13D, 0x147, 0x158, 0x160, 0x164, 0x17D,
                          0x10D, 0x10F, 0x11B, 0x13E, 0x148, 0x159, 0x161, 0x165, 0x17E};

const accent_t accents[] = {
    {0xC1, 0x0060, "AEIOUaeiou", grave},
    {0xC2, 0x00B4,
     "ACEILNORSUYZacei"
     "lnorsuyz",
     acute},
    {0xC3, 0x005E,
     "ACEGHIJOSUWYacegh"
     "ijosuwy",
     circumflex},
    {0xC4, 0x007E, "AINOUainou", tilde},
    {0xC5, 0x00AF, "AEIOUaeiou", macron},
    {0xC6, 0x02D8, "AGUagu", breve},
    {0xC7, 0x02D9, "CEGIZcegz", dot_above},
    {0xC8, 0x00A8, "AEIOUYaeiouy", diaeresis},
    {0xCA, 0x02DA, "AUau", ring},
    {0xCB, 0x00B8, "CGKLNRSTcgklnrst", cedilla},
    {0xCC, 0, "", nullptr},
    {0xCD, 0x02DD, "OUou", double_acute},
    {0xCE, 0x02DB, "AEIUaeiu", ogonek},
    {0xCF, 0x02C7, "CDELNRSTZcdelnrstz", caron},
};

const accent_t* find_accent(unsigned char octet) {
  for (const auto& a : accents)
    if (a.octet == octet) return &a;
  return nullptr;
}

}  // namespace

bool t61_to_utf8(const unsigned char* data, size_t len, std::string& out) {
  for (size_t i = 0; i < len; ++i) {
    unsigned char o = data[i];
    uint32_t cp = single.cp[o];
    if (cp == 0) return false;
    const accent_t* a = (o >= 0xC1 && o <= 0xCF) ? find_accent(o) : nullptr;
    if (a == nullptr) {
      append_utf8(out, cp);
      continue;
    }
    if (i + 1 == len) {
      // An accent with nothing to take: its spacing form when it has one.
      if (a->spacing == 0) return false;
      append_utf8(out, a->spacing);
      continue;
    }
    unsigned char next = data[++i];
    if ((next == 0x00 || next == ' ') && a->spacing != 0) {
      append_utf8(out, a->spacing);
      continue;
    }
    const char* hit = (next != 0 && a->bases[0] != '\0') ? std::strchr(a->bases, next) : nullptr;
    if (hit != nullptr) {
      append_utf8(out, a->precomposed[hit - a->bases]);
      continue;
    }
    // No precomposed letter: the base first, then the combining mark.
    append_utf8(out, next);
    append_utf8(out, cp);
  }
  return true;
}

}  // namespace derkit_detail
