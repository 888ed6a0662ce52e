// ChPair: a non-owning view of text (two pointers into bytes someone else owns).
#pragma once

#include <basecore/export.h>
#include <cstdint>
#include <string>

class ChArr;
class CharVector;
struct PairTag;

class ChPair {
public:
  // The slice is [begin, end). The null slice has both null; an empty one has begin == end.
  // Members that change bytes (lw_ascii, replace, ...) must only be used on slices over writable memory.
  const char* begin = nullptr;
  const char* end = nullptr;

  ChPair() noexcept = default;
  ChPair(const char* text) noexcept;
  ChPair(const char* b, const char* e) noexcept : begin(b), end(e) {}
  ChPair(const char* p, int length) noexcept : begin(p), end(p ? p + length : p) {}
  ChPair(const ChArr& text) noexcept;
  ChPair(const std::string& text) noexcept : begin(text.data()), end(text.data() + text.size()) {}
  // explicit: CharVector also converts itself (operator ChPair), which copy-initialisation uses.
  explicit ChPair(const CharVector& text) noexcept;
  ChPair(const ChPair&) noexcept = default;
  ChPair(ChPair&&) noexcept = default;

  ChPair& operator=(const ChPair&) noexcept = default;
  ChPair& operator=(ChPair&&) noexcept = default;
  ChPair& operator=(const char* text) noexcept;
  ChPair& operator=(const ChArr& text) noexcept;
  ChPair& operator=(const std::string& text) noexcept;
  ChPair& operator=(const CharVector& text) noexcept;
  void assign(const char* b, const char* e) noexcept {
    begin = b;
    end = e;
  }
  void clear() noexcept { begin = end = nullptr; }

  int len() const noexcept { return static_cast<int>(end - begin); }
  bool empty() const noexcept { return begin == end; }
  BASECORE_API std::string std() const;
  std::string& std(std::string& out) const;

  // Comparison family (byte order, case-insensitive ASCII, case-insensitive UTF-8).
  int compare(const char* text) const noexcept;
  int compare(const char* b, const char* e) const noexcept;
  int compare(const char* p, int length) const noexcept;
  int compare(const ChArr& text) const noexcept;
  int compare(const std::string& text) const noexcept;
  int compare(const ChPair& other) const noexcept;
  BASECORE_API bool equal(const char* text) const noexcept;
  bool equal(const char* b, const char* e) const noexcept;
  bool equal(const char* p, int length) const noexcept;
  bool equal(const ChArr& text) const noexcept;
  bool equal(const std::string& text) const noexcept;
  bool equal(const ChPair& other) const noexcept;
  int compare_i_ascii(const char* text) const noexcept;
  int compare_i_ascii(const char* b, const char* e) const noexcept;
  int compare_i_ascii(const char* p, int length) const noexcept;
  int compare_i_ascii(const ChArr& text) const noexcept;
  int compare_i_ascii(const std::string& text) const noexcept;
  int compare_i_ascii(const ChPair& other) const noexcept;
  bool equal_i_ascii(const char* text) const noexcept;
  bool equal_i_ascii(const char* b, const char* e) const noexcept;
  bool equal_i_ascii(const char* p, int length) const noexcept;
  bool equal_i_ascii(const ChArr& text) const noexcept;
  bool equal_i_ascii(const std::string& text) const noexcept;
  bool equal_i_ascii(const ChPair& other) const noexcept;
  int compare_i_utf8(const char* text) const noexcept;
  int compare_i_utf8(const char* b, const char* e) const noexcept;
  int compare_i_utf8(const char* p, int length) const noexcept;
  int compare_i_utf8(const ChArr& text) const noexcept;
  int compare_i_utf8(const std::string& text) const noexcept;
  int compare_i_utf8(const ChPair& other) const noexcept;
  bool equal_i_utf8(const char* text) const noexcept;
  bool equal_i_utf8(const char* b, const char* e) const noexcept;
  bool equal_i_utf8(const char* p, int length) const noexcept;
  bool equal_i_utf8(const ChArr& text) const noexcept;
  bool equal_i_utf8(const std::string& text) const noexcept;
  bool equal_i_utf8(const ChPair& other) const noexcept;

  bool operator==(const ChPair& other) const noexcept { return equal(other); }
  bool operator==(const char* text) const noexcept { return equal(text); }
  bool operator==(const std::string& text) const noexcept { return equal(text); }
  bool operator!=(const ChPair& other) const noexcept { return !equal(other); }
  bool operator!=(const char* text) const noexcept { return !equal(text); }
  bool operator!=(const std::string& text) const noexcept { return !equal(text); }
  bool operator<(const ChPair& o) const noexcept { return compare(o) < 0; }
  bool operator<(const char* o) const noexcept { return compare(o) < 0; }
  bool operator<(const std::string& o) const noexcept { return compare(o) < 0; }
  bool operator>(const ChPair& o) const noexcept { return compare(o) > 0; }
  bool operator>(const char* o) const noexcept { return compare(o) > 0; }
  bool operator>(const std::string& o) const noexcept { return compare(o) > 0; }
  bool operator<=(const ChPair& o) const noexcept { return compare(o) <= 0; }
  bool operator<=(const char* o) const noexcept { return compare(o) <= 0; }
  bool operator<=(const std::string& o) const noexcept { return compare(o) <= 0; }
  bool operator>=(const ChPair& o) const noexcept { return compare(o) >= 0; }
  bool operator>=(const char* o) const noexcept { return compare(o) >= 0; }
  bool operator>=(const std::string& o) const noexcept { return compare(o) >= 0; }

  // Search; results point into the slice.
  const char* find(char ch) const noexcept;
  const char* find(const ChPair& pattern) const noexcept;
  const char* find(const char* pattern) const noexcept;
  const char* find(const ChArr& pattern) const noexcept;
  const char* find(const std::string& pattern) const noexcept;
  bool contains(char ch) const noexcept;
  bool contains(const ChPair& pattern) const noexcept;
  bool contains(const char* pattern) const noexcept;
  bool contains(const ChArr& pattern) const noexcept;
  bool contains(const std::string& pattern) const noexcept;
  const char* find_i_ascii(char ch) const noexcept;
  const char* find_i_ascii(const ChPair& pattern) const noexcept;
  const char* find_i_ascii(const char* pattern) const noexcept;
  const char* find_i_ascii(const ChArr& pattern) const noexcept;
  const char* find_i_ascii(const std::string& pattern) const noexcept;
  const char* find_i_utf8(char ch) const noexcept;
  const char* find_i_utf8(const ChPair& pattern) const noexcept;
  const char* find_i_utf8(const char* pattern) const noexcept;
  const char* find_i_utf8(const ChArr& pattern) const noexcept;
  const char* find_i_utf8(const std::string& pattern) const noexcept;
  bool hasPrefix(const ChPair& prefix) const noexcept;
  bool hasPrefix(const char* prefix) const noexcept;
  bool hasPrefix(const ChArr& prefix) const noexcept;
  bool hasPrefix(const std::string& prefix) const noexcept;
  bool hasPrefix_i_ascii(const ChPair& prefix) const noexcept;
  bool hasPrefix_i_ascii(const char* prefix) const noexcept;
  bool hasPrefix_i_ascii(const ChArr& prefix) const noexcept;
  bool hasPrefix_i_ascii(const std::string& prefix) const noexcept;
  bool hasPrefix_i_utf8(const ChPair& prefix) const noexcept;
  bool hasPrefix_i_utf8(const char* prefix) const noexcept;
  bool hasPrefix_i_utf8(const ChArr& prefix) const noexcept;
  bool hasPrefix_i_utf8(const std::string& prefix) const noexcept;

  // Change the bytes the slice points at.
  void lw_ascii() noexcept;
  void up_ascii() noexcept;
  void lw_utf8() noexcept;
  void up_utf8() noexcept;
  void replace(char from, char to) noexcept;

  // Narrow the slice (the bytes are not touched).
  ChPair& trimSpaces() noexcept;
  ChPair& trimWhite() noexcept;
  ChPair& trimEOLN() noexcept;
  ChPair& trimQuotes(char open, char close) noexcept;

  // Splitting: the slice itself is unchanged.
  bool split(ChPair& first, char ch, ChPair& rest) const noexcept;
  bool split_get(ChPair& first, char ch, ChPair& rest) const noexcept;
  bool split_line_get(ChPair& line, ChPair& rest) const noexcept;

  // Path parts (separators '/', ':' and '\\').
  ChPair findLastPathItem() const noexcept;
  ChPair findLastExtension() const noexcept;
  ChPair parsePath() const noexcept;

  // Getters: false on failure, the out-parameter is then untouched (getIP sets it to 0 first).
  bool getInt(int& value) const noexcept;
  bool getUInt(unsigned& value) const noexcept;
  bool getInt64(int64_t& value) const noexcept;
  bool getUInt64(uint64_t& value) const noexcept;
  bool getDouble(double& value) const noexcept;
  bool getIP(unsigned& value) const noexcept;

  // Parse members: throw TTT (dictionary 2) on failure.
  int parseInt(const int* min = nullptr, const int* max = nullptr) const;
  unsigned parseUInt(const unsigned* min = nullptr, const unsigned* max = nullptr) const;
  int64_t parseInt64(const int64_t* min = nullptr, const int64_t* max = nullptr) const;
  uint64_t parseUInt64(const uint64_t* min = nullptr, const uint64_t* max = nullptr) const;
  double parseDouble(const double* min = nullptr, const double* max = nullptr) const;
  unsigned parseEnum(const PairTag* table, unsigned excluded = 0) const;
  unsigned parseFlags(const PairTag* table, unsigned deprecated = 0, bool strict = true) const;
  unsigned parseIP() const;
  int64_t parseGMTTime() const;
  int64_t parseLocalTime() const;
  int64_t parseTime() const;
};
