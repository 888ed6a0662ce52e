// AGStr: every change builds a new buffer of the new size, then frees the old one, so a failed
// allocation leaves the old text in place.
#include <basekit/agstr.h>

#include <strings.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cstddef>
#include <memory>
#include <new>
#include <string>

namespace {

char g_emptyText[1] = {0};

// A text of n bytes needs n + 1 with its terminator: a size for which that cannot be counted (an index of -1 from a
// failed Find among them) is an allocation that cannot be made, never a wrapped small one.
size_t with_terminator(size_t n) {
  if (n >= static_cast<size_t>(PTRDIFF_MAX)) throw std::bad_array_new_length();
  return n + 1;
}

size_t textLength(const char* text) { return text != nullptr ? std::strlen(text) : 0; }

// Position of needle in the first length bytes of haystack, from start on; npos when absent.
size_t findBytes(const char* haystack, size_t length, const char* needle, size_t needleLength, size_t start) {
  if (needleLength == 0 || start > length || length - start < needleLength) return std::string::npos;
  const void* hit = memmem(haystack + start, length - start, needle, needleLength);
  return hit != nullptr ? static_cast<size_t>(static_cast<const char*>(hit) - haystack) : std::string::npos;
}

}  // namespace

// ---- construction and assignment ----

AGStr::AGStr() = default;
AGStr::AGStr(const char* text) {
  if (text != nullptr) assign(text, std::strlen(text));
}
AGStr::AGStr(const AGStr& other) {
  if (!other.IsEmpty()) assign(other.buffer_, other.length_);
}
AGStr::AGStr(char c) { assign(&c, 1); }
AGStr::AGStr(int n) { AGStr::VarToString(n); }
AGStr::AGStr(unsigned int n) { AGStr::VarToString(n); }
AGStr::AGStr(double n) { AGStr::VarToString(n); }

AGStr::AGStr(const char* text, size_t count) {
  if (count == 0) return;
  std::unique_ptr<char[]> block(new char[with_terminator(count)]());
  if (text != nullptr) std::memcpy(block.get(), text, strnlen(text, count));
  buffer_ = block.release();
  length_ = count;
}

AGStr::~AGStr() { delete[] buffer_; }

AGStr& AGStr::operator=(const char* text) {
  if (text == nullptr) {
    clear();
    return *this;
  }
  assign(text, std::strlen(text));
  return *this;
}

AGStr& AGStr::operator=(const AGStr& other) {
  if (this == &other) return *this;
  if (other.buffer_ == nullptr)
    assign("", 0);
  else
    assign(other.buffer_, other.length_);
  return *this;
}

AGStr& AGStr::operator=(char c) {
  assign(&c, 1);
  return *this;
}
AGStr& AGStr::operator=(int n) {
  VarToString(n);
  return *this;
}
AGStr& AGStr::operator=(unsigned int n) {
  VarToString(n);
  return *this;
}
AGStr& AGStr::operator=(double n) {
  VarToString(n);
  return *this;
}

void AGStr::assign(const char* bytes, size_t length) {
  char* block = new char[with_terminator(length)];
  std::memcpy(block, bytes, length);
  block[length] = '\0';
  delete[] buffer_;
  buffer_ = block;
  length_ = length;
}

void AGStr::append(const char* bytes, size_t length) {
  if (length == 0) return;
  if (length > static_cast<size_t>(PTRDIFF_MAX) - length_) throw std::bad_array_new_length();
  char* block = new char[with_terminator(length_ + length)];
  if (length_ != 0) std::memcpy(block, buffer_, length_);
  std::memcpy(block + length_, bytes, length);  // bytes may be our own buffer: copied before the free
  block[length_ + length] = '\0';
  delete[] buffer_;
  buffer_ = block;
  length_ += length;
}

void AGStr::clear() {
  delete[] buffer_;
  buffer_ = nullptr;
  length_ = 0;
}

// ---- concatenation ----

AGStr& AGStr::operator+=(const AGStr& other) {
  if (!other.IsEmpty()) append(other.buffer_, other.length_);
  return *this;
}
AGStr& AGStr::operator+=(const char* text) { return *this += AGStr(text); }
AGStr& AGStr::operator+=(char c) { return *this += AGStr(c); }
AGStr& AGStr::operator+=(int n) { return *this += AGStr(n); }
AGStr& AGStr::operator+=(unsigned int n) { return *this += AGStr(n); }
AGStr& AGStr::operator+=(double n) { return *this += AGStr(n); }

AGStr AGStr::operator+(const AGStr& other) const {
  AGStr result(*this);
  result += other;
  return result;
}
AGStr AGStr::operator+(const char* text) const { return *this + AGStr(text); }
AGStr AGStr::operator+(char c) const { return *this + AGStr(c); }
AGStr AGStr::operator+(int n) const { return *this + AGStr(n); }
AGStr AGStr::operator+(unsigned int n) const { return *this + AGStr(n); }
AGStr AGStr::operator+(double n) const { return *this + AGStr(n); }

AGStr operator+(const char* text, const AGStr& s) { return AGStr(text) + s; }
AGStr operator+(char c, const AGStr& s) { return AGStr(c) + s; }
AGStr operator+(double n, const AGStr& s) { return AGStr(n) + s; }

void AGStr::toStr(AGStr& out) const { out += *this; }

// ---- access ----

size_t AGStr::GetLength() const { return buffer_ != nullptr ? length_ : 0; }
bool AGStr::IsEmpty() const { return buffer_ == nullptr || length_ == 0; }
AGStr::operator char*() { return buffer_ != nullptr ? buffer_ : g_emptyText; }
AGStr::operator const char*() const { return GetChar(); }
const char* AGStr::GetChar() const { return buffer_ != nullptr ? buffer_ : g_emptyText; }

char AGStr::operator[](size_t index) const {
  if (buffer_ == nullptr || index > length_) return 0;
  return buffer_[index];
}

char& AGStr::operator[](size_t index) {
  if (buffer_ == nullptr || index >= length_) GetBufferSetLength(with_terminator(index));
  return buffer_[index];
}

char* AGStr::GetBufferSetLength(size_t n) {
  if (n == 0) return nullptr;
  if (buffer_ != nullptr && n == length_) return buffer_;
  char* block = new char[with_terminator(n)];
  size_t kept = std::min(GetLength(), n);
  if (kept != 0) std::memcpy(block, buffer_, kept);
  std::memset(block + kept, ' ', n - kept);
  block[n] = '\0';
  delete[] buffer_;
  buffer_ = block;
  length_ = n;
  return buffer_;
}

void AGStr::SetLengthByBuffer() { length_ = textLength(buffer_); }

// ---- parts ----

AGStr AGStr::Mid(size_t start, size_t count) const {
  size_t length = GetLength();
  if (start >= length || count == 0) return AGStr();
  count = std::min(count, length - start);
  return AGStr(buffer_ + start, count);
}

AGStr AGStr::Mid(size_t start) const {
  size_t length = GetLength();
  return start >= length ? AGStr() : Mid(start, length - start);
}

AGStr AGStr::Left(size_t n) const { return n >= GetLength() ? *this : Mid(0, n); }
AGStr AGStr::Right(size_t n) const { return n >= GetLength() ? *this : Mid(GetLength() - n, n); }

AGStr AGStr::SpanIncluding(const char* set) const {
  if (IsEmpty()) return AGStr();
  return Left(std::strspn(buffer_, set != nullptr ? set : ""));
}

AGStr AGStr::SpanExcluding(const char* set) const {
  if (IsEmpty()) return AGStr();
  return Left(std::strcspn(buffer_, set != nullptr ? set : ""));
}

// ---- editing ----

void AGStr::MakeUpper() {
  for (size_t i = 0; i < GetLength() && buffer_[i] != '\0'; ++i)
    buffer_[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(buffer_[i])));
}

void AGStr::MakeLower() {
  for (size_t i = 0; i < GetLength() && buffer_[i] != '\0'; ++i)
    buffer_[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(buffer_[i])));
}

void AGStr::MakeReverse() {
  if (buffer_ != nullptr) std::reverse(buffer_, buffer_ + std::strlen(buffer_));
}

int AGStr::Replace(char oldChar, char newChar) {
  int count = 0;
  for (size_t i = 0; i < GetLength(); ++i) {
    if (buffer_[i] == oldChar) {
      buffer_[i] = newChar;
      ++count;
    }
  }
  return count;
}

int AGStr::Replace(const char* oldText, const char* newText) {
  size_t oldLength = textLength(oldText);
  if (oldLength == 0 || newText == nullptr || IsEmpty()) return 0;
  size_t newLength = std::strlen(newText);
  std::string out;
  int count = 0;
  size_t pos = 0;
  for (size_t hit; (hit = findBytes(buffer_, length_, oldText, oldLength, pos)) != std::string::npos;) {
    out.append(buffer_ + pos, hit - pos).append(newText, newLength);
    pos = hit + oldLength;
    ++count;
  }
  if (count == 0) return 0;
  out.append(buffer_ + pos, length_ - pos);
  assign(out.data(), out.size());
  return count;
}

int AGStr::Remove(char c) {
  if (IsEmpty()) return 0;
  std::string out(buffer_, length_);
  size_t before = out.size();
  out.erase(std::remove(out.begin(), out.end(), c), out.end());
  int count = static_cast<int>(before - out.size());
  if (count != 0) assign(out.data(), out.size());
  return count;
}

int AGStr::Remove(const char* text) {
  size_t removeLength = textLength(text);
  if (removeLength == 0 || IsEmpty()) return 0;
  std::string out;
  int count = 0;
  size_t pos = 0;
  for (size_t hit; (hit = findBytes(buffer_, length_, text, removeLength, pos)) != std::string::npos;) {
    out.append(buffer_ + pos, hit - pos);
    pos = hit + removeLength;
    ++count;
  }
  if (count == 0) return 0;
  out.append(buffer_ + pos, length_ - pos);
  assign(out.data(), out.size());
  return count;
}

int AGStr::Insert(size_t position, char c) {
  std::string out(GetChar(), GetLength());
  if (position > out.size()) out.resize(position, ' ');
  out.insert(out.begin() + static_cast<std::ptrdiff_t>(position), c);
  assign(out.data(), out.size());
  return static_cast<int>(length_);
}

int AGStr::Insert(size_t position, const char* text) {
  size_t insertLength = textLength(text);
  if (insertLength == 0) return static_cast<int>(GetLength());
  std::string out(GetChar(), GetLength());
  if (position > out.size()) out.resize(position, ' ');
  out.insert(position, text, insertLength);
  assign(out.data(), out.size());
  return static_cast<int>(length_);
}

int AGStr::Delete(size_t position, size_t count) {
  size_t length = GetLength();
  if (count == 0 || position >= length) return static_cast<int>(length);
  count = std::min(count, length - position);
  std::string out(buffer_, length);
  out.erase(position, count);
  assign(out.data(), out.size());
  return static_cast<int>(length_);
}

// ---- searching ----

int AGStr::Find(char c) const { return Find(c, 0); }
int AGStr::Find(const char* text) const { return Find(text, 0); }

int AGStr::Find(char c, size_t start) const {
  if (IsEmpty() || start >= length_) return -1;
  const void* hit = std::memchr(buffer_ + start, c, length_ - start);
  return hit != nullptr ? static_cast<int>(static_cast<const char*>(hit) - buffer_) : -1;
}

int AGStr::Find(const char* text, size_t start) const {
  if (IsEmpty() || text == nullptr || start >= length_) return -1;
  const char* hit = std::strstr(buffer_ + start, text);
  return hit != nullptr ? static_cast<int>(hit - buffer_) : -1;
}

int AGStr::ReverseFind(char c) const {
  if (IsEmpty()) return -1;
  const void* hit = memrchr(buffer_, c, length_);
  return hit != nullptr ? static_cast<int>(static_cast<const char*>(hit) - buffer_) : -1;
}

bool AGStr::Search(const char* pattern) { return Match(pattern, GetChar()); }

// ---- comparison ----

bool AGStr::operator!=(const char* text) const {
  bool nonEmpty = !IsEmpty();
  bool given = text != nullptr;
  if (!nonEmpty && !given) return false;
  if (nonEmpty != given) return true;
  return std::strcmp(buffer_, text) != 0;
}

bool AGStr::operator==(const char* text) const { return !(*this != text); }

int AGStr::CompareNoCase(const char* text) const {
  bool nonEmpty = !IsEmpty();
  bool given = text != nullptr;
  if (!nonEmpty && !given) return 0;
  if (nonEmpty != given) return 1;
  return strcasecmp(buffer_, text);
}

// ---- wildcard matching ----

bool AGStr::Match(const char* pattern, const char* text) {
  if (pattern == nullptr) pattern = "";
  if (text == nullptr) text = "";
  bool result = true;
  while (*pattern != '\0' && *text != '\0' && result) {
    if (*pattern == '*') {
      result = Scan(pattern, text);  // leaves both positions where matching goes on
      continue;
    }
    if (*pattern != '?') result = *pattern == *text;
    ++text;
    ++pattern;
  }
  while (result && *pattern == '*') ++pattern;
  return result && *pattern == '\0' && *text == '\0';
}

bool AGStr::Scan(const char*& pattern, const char*& text) {
  ++pattern;
  for (; *text != '\0' && (*pattern == '?' || *pattern == '*'); ++pattern)
    if (*pattern == '?') ++text;
  while (*pattern == '*') ++pattern;
  if (*text == '\0') return *pattern == '\0';
  if (*pattern == '\0') {  // a trailing '*' takes the rest of the text
    text += std::strlen(text);
    return true;
  }
  for (const char* at = text; *at != '\0'; ++at) {
    if ((*pattern == '?' || *at == *pattern) && Match(pattern, at)) {
      pattern += std::strlen(pattern);
      text = at + std::strlen(at);
      return true;
    }
  }
  return false;
}

// ---- formatting ----

int AGStr::Format(const char* format, va_list args) {
  if (format == nullptr) return 0;
  // One measuring pass gives the size the growing attempts would reach.
  va_list measure;
  va_copy(measure, args);
  int needed = std::vsnprintf(nullptr, 0, format, measure);
  va_end(measure);
  if (needed <= 0) {
    clear();
    return needed < 0 ? -1 : 0;
  }
  // The format or an argument may be our own text: it is freed only once the output is made.
  std::unique_ptr<char[]> block(new char[static_cast<size_t>(needed) + 1]);
  std::vsnprintf(block.get(), static_cast<size_t>(needed) + 1, format, args);
  clear();
  buffer_ = block.release();
  length_ = static_cast<size_t>(needed);
  return needed;
}

int AGStr::Format(const char* format, ...) {
  va_list args;
  va_start(args, format);
  int n = Format(format, args);
  va_end(args);
  return n;
}

AGStr TWFormat(const char* format, ...) {
  AGStr s;
  va_list args;
  va_start(args, format);
  s.Format(format, args);
  va_end(args);
  return s;
}

void AGStr::VarToString(double n) {
  char text[32];
  int written = std::snprintf(text, sizeof text, "%.16g", n);
  assign(text, static_cast<size_t>(std::clamp(written, 0, static_cast<int>(sizeof text) - 1)));
}

// ---- parsing ----

bool AGStr::NumericParse(void* target, char type) const {
  if (IsEmpty()) return false;
  const char* p = buffer_;
  while (*p == ' ' || *p == '\t') ++p;
  if (*p == '\0') return false;
  if (std::strchr("bCILS", type) != nullptr && *p == '-') return false;

  if (type == 'b') {
    static const struct {
      const char* word;
      bool value;
    } words[] = {{"true", true}, {"TRUE", true}, {"1", true}, {"false", false}, {"FALSE", false}, {"0", false}};
    for (const auto& w : words) {
      if (std::strcmp(p, w.word) == 0) {
        *static_cast<bool*>(target) = w.value;
        return true;
      }
    }
    return false;
  }

  char* end = nullptr;
  double value = std::strtod(p, &end);
  if (value == 0 && *p != '0') return false;
  if ((type == 'd' || type == 'f') && (*end == 'F' || *end == 'f')) ++end;
  if ((type == 'l' || type == 'L') && (*end == 'L' || *end == 'l')) ++end;

  auto inRange = [value](double lo, double hi) { return value >= lo && value <= hi; };
  switch (type) {
    case 'c':
      if (!inRange(-128, 127)) return false;
      *static_cast<char*>(target) = static_cast<char>(value);
      break;
    case 's':
      if (!inRange(-32767, 32767)) return false;
      *static_cast<short*>(target) = static_cast<short>(value);
      break;
    case 'i':
      if (!inRange(-2147483648.0, 2147483647.0)) return false;
      *static_cast<int*>(target) = static_cast<int>(value);
      break;
    case 'l':
      if (!inRange(-2147483648.0, 2147483647.0)) return false;
      *static_cast<long*>(target) = static_cast<long>(value);
      break;
    case 'f':
      if (!inRange(-3.402823466e38, 3.402823466e38)) return false;
      *static_cast<float*>(target) = static_cast<float>(value);
      break;
    case 'd':
      *static_cast<double*>(target) = value;
      break;
    case 'C':
      if (!inRange(0, 255)) return false;
      *static_cast<unsigned char*>(target) = static_cast<unsigned char>(value);
      break;
    case 'S':
      if (!inRange(0, 65535)) return false;
      *static_cast<unsigned short*>(target) = static_cast<unsigned short>(value);
      break;
    case 'I':
      if (!inRange(0, 4294967295.0)) return false;
      *static_cast<unsigned int*>(target) = static_cast<unsigned int>(value);
      break;
    case 'L':
      if (!inRange(0, 4294967295.0)) return false;
      *static_cast<unsigned long*>(target) = static_cast<unsigned long>(value);
      break;
    default:
      return false;
  }
  while (*end == ' ' || *end == '\t') ++end;
  return *end == '\0';
}

bool AGStr::GetVar(bool& out) const { return NumericParse(&out, 'b'); }
bool AGStr::GetVar(char& out) const { return NumericParse(&out, 'c'); }
bool AGStr::GetVar(short& out) const { return NumericParse(&out, 's'); }
bool AGStr::GetVar(int& out) const { return NumericParse(&out, 'i'); }
bool AGStr::GetVar(long& out) const { return NumericParse(&out, 'l'); }
bool AGStr::GetVar(float& out) const { return NumericParse(&out, 'f'); }
bool AGStr::GetVar(double& out) const { return NumericParse(&out, 'd'); }
bool AGStr::GetVar(unsigned char& out) const { return NumericParse(&out, 'C'); }
bool AGStr::GetVar(unsigned short& out) const { return NumericParse(&out, 'S'); }
bool AGStr::GetVar(unsigned int& out) const { return NumericParse(&out, 'I'); }
bool AGStr::GetVar(unsigned long& out) const { return NumericParse(&out, 'L'); }
