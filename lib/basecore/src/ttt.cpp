// Building TTT entry streams: messages, raw texts, data entries and their arguments.
#include <basecore/ttt.h>

#include <basecore/bag.h>
#include <basecore/charr.h>
#include <basecore/chpair.h>

#include <cstring>

namespace {

const char* textOf(const char* text) { return text ? text : ""; }

}  // namespace

TTT::ParamSource::~ParamSource() = default;

// ---- construction and assignment ----

TTT::TTT() = default;
TTT::TTT(LocDictionaryId dictionary, int index) { append(dictionary, index); }
TTT::TTT(const TTP& message) { append(message.dictionary, message.index); }
TTT::TTT(const char* text) { *this <= text; }
TTT::TTT(const std::string& text) { *this <= text; }
TTT::TTT(const ChArr& text) { *this <= text; }
TTT::TTT(const CharVector& text) { *this <= text; }
TTT::TTT(const ChPair& text) { *this <= text; }
TTT::TTT(const TTT& other) : TTT(other.bag) {}
TTT::TTT(const Bag& entries) {
  if (entries.getSize() > 0) bag.putData(entries.getData(), entries.getSize());
}
TTT::TTT(const char* bytes, int length) {
  if (bytes && length > 0) bag.putData(bytes, length);
}
TTT::~TTT() = default;

TTT& TTT::operator=(const TTP& message) {
  assign(message.dictionary, message.index);
  return *this;
}
TTT& TTT::operator=(const char* text) {
  clear();
  return *this <= text;
}
TTT& TTT::operator=(const std::string& text) {
  clear();
  return *this <= text;
}
TTT& TTT::operator=(const ChArr& text) {
  clear();
  return *this <= text;
}
TTT& TTT::operator=(const CharVector& text) {
  clear();
  return *this <= text;
}
TTT& TTT::operator=(const ChPair& text) {
  clear();
  return *this <= text;
}
TTT& TTT::operator=(const TTT& other) { return *this = other.bag; }
TTT& TTT::operator=(const Bag& entries) {
  if (&entries == &bag) return *this;
  // Copy first: the source may be part of this object's own data.
  Bag copy;
  if (entries.getSize() > 0) copy.putData(entries.getData(), entries.getSize());
  bag.stealFrom(copy);
  bag.toEnd();
  return *this;
}

void TTT::assign(LocDictionaryId dictionary, int index) {
  clear();
  append(dictionary, index);
}

void TTT::clear() { bag.clear(); }

void TTT::stealFrom(TTT& other) { stealFrom(other.bag); }

void TTT::stealFrom(Bag& other) {
  if (&other == &bag) return;
  bag.stealFrom(other);
  bag.toEnd();  // appends go after the adopted entries
}

// ---- entries ----

void TTT::putEntry(int32_t tag) {
  bag.toEnd();
  bag.putLong(tag);
}

void TTT::putRaw(const char* text, size_t length) {
  putEntry(RAW);
  if (length) bag.putData(text, static_cast<int>(length));
  bag.putChar(0);
}

void TTT::putArgText(const char* text, size_t length) {
  bag.toEnd();
  bag.putLong(ARG_TEXT);
  if (length) bag.putData(text, static_cast<int>(length));
  bag.putChar(0);
}

TTT& TTT::append(LocDictionaryId dictionary, int index) {
  putEntry(DICT);
  bag.putLong(dictionary);
  bag.putLong(index);
  return *this;
}

TTT& TTT::operator<=(const TTP& message) { return append(message.dictionary, message.index); }
TTT& TTT::operator<=(const char* text) {
  putRaw(textOf(text), strlen(textOf(text)));
  return *this;
}
TTT& TTT::operator<=(const std::string& text) {
  // Like every raw text, it ends at its first NUL when rendered.
  putRaw(text.data(), text.size());
  return *this;
}
TTT& TTT::operator<=(const ChArr& text) {
  putRaw(text.asCharPtr(), static_cast<size_t>(text.len()));
  return *this;
}
TTT& TTT::operator<=(const CharVector& text) {
  putRaw(text(), static_cast<size_t>(text.len()));
  return *this;
}
TTT& TTT::operator<=(const ChPair& text) {
  putRaw(text.begin, static_cast<size_t>(text.len()));
  return *this;
}
TTT& TTT::operator<=(char text) {
  putRaw(&text, 1);
  return *this;
}
TTT& TTT::operator<=(const TTT& other) { return *this <= other.bag; }
TTT& TTT::operator<=(const Bag& other) {
  const int n = other.getSize();
  if (n <= 0) return *this;
  if (&other == &bag) {
    Bag copy(other);
    return *this <= copy;
  }
  bag.toEnd();
  bag.putDataAligned(other.getData(), n, 4);
  return *this;
}
TTT& TTT::operator<=(int) { return *this; }

void TTT::putSpecial(const void* data, int length) {
  if (length < 0 || (length > 0 && !data)) length = 0;
  putEntry(DATA);
  bag.putLong(length);
  if (length) bag.putData(data, length);
}

// ---- untyped arguments ----

TTT& TTT::operator<(char c) {
  bag.toEnd();
  bag.putChar(c);
  bag.putChar(0);
  return *this;
}
TTT& TTT::operator<(const ChPair& text) {
  bag.toEnd();
  if (text.len() > 0) bag.putData(text.begin, text.len());
  bag.putChar(0);
  return *this;
}
TTT& TTT::operator<(const ParamSource* source) { return *this < (source ? source->text() : ""); }
TTT& TTT::operator<(const TTP& message) {
  bag.toEnd();
  bag.putLong(message.dictionary);
  bag.putLong(message.index);
  return *this;
}
TTT& TTT::operator<(const BagTime& time) {
  bag.toEnd();
  bag << time;
  return *this;
}
TTT& TTT::operator<(int value) {
  bag.toEnd();
  bag.putLong(value);
  return *this;
}
TTT& TTT::operator<(unsigned value) {
  bag.toEnd();
  bag.putULong(value);
  return *this;
}
TTT& TTT::operator<(int64_t value) {
  bag.toEnd();
  bag.putLongLong(value);
  return *this;
}
TTT& TTT::operator<(uint64_t value) {
  bag.toEnd();
  bag.putULongLong(value);
  return *this;
}
TTT& TTT::operator<(double value) {
  bag.toEnd();
  bag.putDouble(value);
  return *this;
}
TTT& TTT::operator<(const char* text) {
  bag.toEnd();
  bag.putString(textOf(text));
  return *this;
}
TTT& TTT::operator<(const ChArr& text) { return *this < text.asCharPtr(); }
TTT& TTT::operator<(const std::string& text) {
  bag.toEnd();
  bag.putString(text);
  return *this;
}
TTT& TTT::operator<(const CharVector& text) {
  bag.toEnd();
  bag.putString(text);
  return *this;
}

// ---- typed arguments ----

TTT& TTT::operator<<(int value) {
  bag.toEnd();
  bag.putLong(ARG_INT32);
  bag.putLong(value);
  return *this;
}
TTT& TTT::operator<<(unsigned value) {
  bag.toEnd();
  bag.putLong(ARG_UINT32);
  bag.putULong(value);
  return *this;
}
TTT& TTT::operator<<(int64_t value) {
  bag.toEnd();
  bag.putLong(ARG_INT64);
  bag.putLongLong(value);
  return *this;
}
TTT& TTT::operator<<(uint64_t value) {
  bag.toEnd();
  bag.putLong(ARG_UINT64);
  bag.putULongLong(value);
  return *this;
}
TTT& TTT::operator<<(const char* text) {
  putArgText(textOf(text), strlen(textOf(text)));
  return *this;
}
TTT& TTT::operator<<(const std::string& text) {
  putArgText(text.data(), text.size());
  return *this;
}
TTT& TTT::operator<<(const ChArr& text) {
  putArgText(text.asCharPtr(), static_cast<size_t>(text.len()));
  return *this;
}
TTT& TTT::operator<<(const ChPair& text) {
  putArgText(text.begin, static_cast<size_t>(text.len()));
  return *this;
}
TTT& TTT::operator<<(const CharVector& text) {
  putArgText(text(), static_cast<size_t>(text.len()));
  return *this;
}

// ---- storing ----

void TTT::save(Bag& target) const { target << bag; }

void TTT::load(Bag& source) {
  Bag block;
  source >> block;  // throws Bag::Exception on a short source; the content stays then
  bag.stealFrom(block);
  bag.toEnd();
}

Bag& TTT::getData() {
  bag.toEnd();
  return bag;
}
