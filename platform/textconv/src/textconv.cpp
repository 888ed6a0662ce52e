// Code-page conversion over iconv. Each call opens its own iconv descriptors, so converter objects
// carry no mutable state and are safe to share between threads.
#include <textconv/textconv.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iconv.h>
#include <optional>
#include <strings.h>

struct textconv::page_t {
  uint32_t value;
  const char* name;        // canonical name reported to callers
  const char* iconv_name;  // name glibc's iconv knows the page by
  const char* aliases[4];  // further names accepted by get_codepage_value
  size_t unit;             // octets of one code unit: a replaced malformed sequence skips one
};

namespace {

const textconv::page_t* find_page(uint32_t value);

class iconv_handle {
public:
  iconv_handle(const char* to, const char* from) : h_(iconv_open(to, from)) {}
  ~iconv_handle() {
    if (ok()) iconv_close(h_);
  }
  iconv_handle(const iconv_handle&) = delete;
  iconv_handle& operator=(const iconv_handle&) = delete;
  bool ok() const { return h_ != reinterpret_cast<iconv_t>(-1); }
  // One iconv step; returns errno (0 on success).
  int step(const char*& in, size_t& in_left, char*& out, size_t& out_left) {
    char* ip = const_cast<char*>(in);
    size_t r = iconv(h_, &ip, &in_left, &out, &out_left);
    in = ip;
    return r == static_cast<size_t>(-1) ? errno : 0;
  }
  void reset() { iconv(h_, nullptr, nullptr, nullptr, nullptr); }

private:
  iconv_t h_;
};

// Length in octets of the one well-formed character at the start of the input; 0 when it is malformed.
// `dec` decodes the source page into UTF-32BE.
size_t char_length(iconv_handle& dec, const char* in, size_t len) {
  if (!dec.ok()) return 0;
  for (size_t n = 1; n <= len && n <= 8; ++n) {
    dec.reset();
    const char* ip = in;
    size_t il = n;
    char buf[16];
    char* op = buf;
    size_t ol = sizeof buf;
    int err = dec.step(ip, il, op, ol);
    if (err == 0 && il == 0 && op - buf == 4) return n;
    if (err == EILSEQ) return 0;
  }
  return 0;
}

// Output window: converting writes into [cur, cur + left); when the window is full, `full` either
// makes room (counting) or reports that output must stop (writing into the caller's buffer).
struct window_t {
  char* cur;
  size_t left;
  char* base;
  size_t cap;
  bool counting;
  size_t counted = 0;

  size_t used() const { return static_cast<size_t>(cur - base); }
  bool full() {
    if (!counting) return false;
    counted += used();
    cur = base;
    left = cap;
    return true;
  }
  size_t total() const { return counted + used(); }
};

// Converts the whole input; false when a page cannot be opened or, unless `replace_malformed`, when the input is
// malformed. With `replace_malformed` a malformed or cut sequence becomes "?" and the conversion goes on one code
// unit later.
bool run(const textconv::page_t* from, const textconv::page_t* to, const char* in, size_t len, window_t& w,
         bool replace_malformed) {
  iconv_handle cv(to->iconv_name, from->iconv_name);
  if (!cv.ok()) return false;
  // Opened at the first character iconv refuses and kept for the rest: a text full of bad octets would otherwise
  // open one decoder per octet.
  std::optional<iconv_handle> dec;
  // The replacement for characters the target page lacks, in the target's own encoding.
  char question[8];
  size_t question_len = 0;
  {
    iconv_handle q(to->iconv_name, "ASCII");
    const char* qi = "?";
    size_t ql = 1;
    char* qo = question;
    size_t qol = sizeof question;
    if (!q.ok() || q.step(qi, ql, qo, qol) != 0) return false;
    question_len = sizeof question - qol;
  }
  const char* ip = in;
  size_t il = len;
  while (il > 0) {
    int err = cv.step(ip, il, w.cur, w.left);
    if (err == 0) break;
    if (err == E2BIG) {
      if (!w.full()) return true;
      continue;
    }
    size_t n = 0;  // octets that the "?" stands for
    if (err == EILSEQ) {
      if (!dec) dec.emplace("UTF-32BE", from->iconv_name);
      n = char_length(*dec, ip, il);  // 0: malformed in the source page, else lacking in the target page
    } else if (err != EINVAL) {       // EINVAL: the input ends inside a character
      return false;
    }
    if (n == 0) {
      if (!replace_malformed) return false;
      n = std::min(from->unit, il);
    }
    while (w.left < question_len) {
      if (!w.full()) return true;
    }
    std::memcpy(w.cur, question, question_len);
    w.cur += question_len;
    w.left -= question_len;
    ip += n;
    il -= n;
  }
  // Flush any shift state (none of the known pages has one, but stay correct).
  while (cv.step(ip, il, w.cur, w.left) == E2BIG) {
    if (!w.full()) return true;
  }
  return true;
}

const textconv::page_t pages[] = {
    {2, "ucs-2be", "UCS-2BE", {"bmpstring", nullptr, nullptr, nullptr}, 2},
    {4, "ucs-4be", "UTF-32BE", {"universalstring", "utf-32be", nullptr, nullptr}, 4},
    {866, "cp866", "CP866", {"ibm866", "866", "csibm866", nullptr}, 1},
    {1200, "utf-16le", "UTF-16LE", {"utf16le", "unicode", nullptr, nullptr}, 2},
    {1251, "windows-1251", "CP1251", {"cp1251", "win1251", "cp-1251", nullptr}, 1},
    {20866, "koi8-r", "KOI8-R", {"koi8r", "cskoi8r", "koi8", nullptr}, 1},
    {65001, "utf-8", "UTF-8", {"utf8", nullptr, nullptr, nullptr}, 1},
};

const textconv::page_t* find_page(uint32_t value) {
  for (const auto& p : pages)
    if (p.value == value) return &p;
  return nullptr;
}

}  // namespace

textconv::textconv(uint32_t from_codepage, uint32_t to_codepage)
    : from_(find_page(from_codepage)), to_(find_page(to_codepage)) {}

size_t textconv::get_outsize(const void* in, size_t in_len) const {
  if (!valid() || in == nullptr || in_len == 0) return 0;
  char scratch[256];
  window_t w{scratch, sizeof scratch, scratch, sizeof scratch, true};
  if (!run(from_, to_, static_cast<const char*>(in), in_len, w, false)) return 0;
  return w.total();
}

namespace {

size_t convert_into(const textconv::page_t* from, const textconv::page_t* to, const void* in, size_t in_len, void* out,
                    size_t out_size, bool replace_malformed) {
  char* o = static_cast<char*>(out);
  window_t w{o, out_size, o, out_size, false};
  if (!run(from, to, static_cast<const char*>(in), in_len, w, replace_malformed)) return 0;
  size_t n = w.used();
  if (n < out_size) o[n] = '\0';
  return n;
}

}  // namespace

size_t textconv::convert_safe(const void* in, size_t in_len, void* out, size_t out_size) const {
  if (!valid() || in == nullptr || in_len == 0 || out == nullptr || out_size == 0) return 0;
  return convert_into(from_, to_, in, in_len, out, out_size, false);
}

size_t textconv::convert_replacing(const void* in, size_t in_len, void* out, size_t out_size) const {
  if (!valid() || in == nullptr || in_len == 0 || out == nullptr || out_size == 0) return 0;
  return convert_into(from_, to_, in, in_len, out, out_size, true);
}

const char* textconv::get_codepage_name(uint32_t codepage) {
  const page_t* p = find_page(codepage);
  return p ? p->name : "";
}

uint32_t textconv::get_codepage_value(const char* name) {
  if (name == nullptr || *name == '\0') return 0;
  for (const auto& p : pages) {
    if (strcasecmp(name, p.name) == 0) return p.value;
    for (const char* a : p.aliases)
      if (a != nullptr && strcasecmp(name, a) == 0) return p.value;
  }
  // A decimal number text names the page of that number, when it is a known one.
  char* end = nullptr;
  errno = 0;
  unsigned long v = std::strtoul(name, &end, 10);
  if (errno == 0 && end != name && *end == '\0' && name[0] >= '0' && name[0] <= '9' && v <= 0xFFFFFFFFul &&
      find_page(static_cast<uint32_t>(v)) != nullptr)
    return static_cast<uint32_t>(v);
  return 0;
}
