// The exported vector instantiations, and the owning text vectors ArrayVector and StringVector.
#include <basecore/vectors.h>

#include <basecore/chartables.h>
#include <basecore/utf8.h>

#include "charr_length.h"

#include <cstring>

using basecore_detail::checked_length;
using basecore_detail::slice_length;
using basecore_detail::text_length;

template class SimpleVector<char>;
template class SimpleVector<bool>;
template class SimpleVector<char*>;
template class SimpleVector<ChPair>;

namespace basecore_detail {

int vector_capacity_for(int64_t needed) {
  int capacity = needed > INT32_MAX ? -1 : memory_recommend(needed);
  if (capacity < needed) throw std::bad_alloc();
  return capacity;
}

bool slices_equal(const ChPair& a, const ChPair& b) noexcept {
  return streq(a.begin, slice_length(a), b.begin, slice_length(b));
}

}  // namespace basecore_detail

namespace {

char* copy_text(const char* p, size_t n) {
  if (!p) return nullptr;
  checked_length(n);
  char* text = new char[n + 1];
  std::memcpy(text, p, n);
  text[n] = 0;
  return text;
}

char* copy_nul_text(const char* text) { return copy_text(text, text_length(text)); }

size_t element_length(const char* text) noexcept { return text_length(text); }

}  // namespace

// ---- ArrayVector ----

ArrayVector::ArrayVector(const ArrayVector& other, CopyFn copy) { init(other, copy); }

ArrayVector::~ArrayVector() { deallocateAR(); }

void ArrayVector::deallocateAR() noexcept {
  for (int i = 0; i < m_count; ++i) delete[] m_data[i];
  m_count = 0;
}

void ArrayVector::removeAll() noexcept {
  deallocateAR();
  deallocate();
}

void ArrayVector::init(const ArrayVector& other, CopyFn copy) {
  m_data = nullptr;
  m_count = m_capacity = 0;
  if (other.m_count <= 0) return;
  m_data = allocate(other.m_count);
  m_capacity = other.m_count;
  // The count grows with every copy made, so a failing copy leaves nothing unreleased.
  for (int i = 0; i < other.m_count; ++i) {
    m_data[i] = copy(other.m_data[i]);
    m_count = i + 1;
  }
}

void ArrayVector::assign(const ArrayVector& other, CopyFn copy) {
  ArrayVector fresh(other, copy);  // copy first: other may be this vector
  stealFrom(fresh);
}

void ArrayVector::stealFrom(ArrayVector& other) noexcept {
  if (&other == this) return;
  removeAll();
  SimpleVector<char*>::stealFrom(other);
}

void ArrayVector::append(char* text) {
  try {
    SimpleVector<char*>::append(text);
  } catch (...) {
    delete[] text;  // ownership was handed over
    throw;
  }
}

void ArrayVector::remove(int i) noexcept {
  if (i < 0 || i >= m_count) return;
  delete[] m_data[i];
  SimpleVector<char*>::remove(i);
}

void ArrayVector::removeRange(int from, int to) noexcept {
  if (!validRange(from, to)) return;
  for (int i = from; i < to; ++i) delete[] m_data[i];
  SimpleVector<char*>::removeRange(from, to);
}

void ArrayVector::cutTo(int n) noexcept {
  if (n < 0 || n >= m_count) return;
  for (int i = n; i < m_count; ++i) delete[] m_data[i];
  m_count = n;
}

void ArrayVector::pack() noexcept {
  int kept = 0;
  for (int i = 0; i < m_count; ++i)
    if (m_data[i]) m_data[kept++] = m_data[i];
  m_count = kept;
}

void ArrayVector::replace(int i, char* text) noexcept {
  if (i < 0 || i >= m_count) {
    delete[] text;  // ownership was handed over
    return;
  }
  delete[] m_data[i];
  m_data[i] = text;
}

void ArrayVector::insert(int i, char* text) {
  if (i < 0 || i > m_count) {
    delete[] text;
    return;
  }
  try {
    SimpleVector<char*>::insert(i, text);
  } catch (...) {
    delete[] text;
    throw;
  }
}

char** ArrayVector::insertPtr(int i, int n) {
  char** gap = SimpleVector<char*>::insertPtr(i, n);
  if (gap && n > 0) std::memset(static_cast<void*>(gap), 0, sizeof(char*) * size_t(n));
  return gap;
}

// ---- StringVector ----

StringVector::StringVector(const StringVector& other) : ArrayVector() { init(other); }
StringVector::StringVector(const ArrayVector& other) : ArrayVector() { init(other); }

void StringVector::init(const ArrayVector& other) { ArrayVector::init(other, copy_nul_text); }

StringVector& StringVector::operator=(const StringVector& other) {
  assign(other, copy_nul_text);
  return *this;
}

StringVector& StringVector::operator=(const ArrayVector& other) {
  assign(other, copy_nul_text);
  return *this;
}

void StringVector::append(const char* text) { ArrayVector::append(copy_nul_text(text)); }
void StringVector::append(const char* p, int length) {
  ArrayVector::append(copy_text(p, length > 0 ? size_t(length) : 0));
}
void StringVector::append(const char* b, const char* e) { ArrayVector::append(copy_text(b, slice_length(b, e))); }
void StringVector::append(const std::string& text) { ArrayVector::append(copy_text(text.data(), text.size())); }
void StringVector::append(const ChArr& text) { append(ChPair(text)); }  // a null ChArr gives a null element
void StringVector::append(const ChPair& slice) { ArrayVector::append(copy_text(slice.begin, slice_length(slice))); }
void StringVector::append(const CharVector& text) {
  ArrayVector::append(text.isNull() ? nullptr : copy_text(text, size_t(text.len())));
}

void StringVector::insert(int i, const char* text) {
  if (i >= 0 && i <= m_count) ArrayVector::insert(i, copy_nul_text(text));
}
void StringVector::insert(int i, const char* p, int length) {
  if (i >= 0 && i <= m_count) ArrayVector::insert(i, copy_text(p, length > 0 ? size_t(length) : 0));
}
void StringVector::insert(int i, const char* b, const char* e) {
  if (i >= 0 && i <= m_count) ArrayVector::insert(i, copy_text(b, slice_length(b, e)));
}

void StringVector::replace(int i, const char* text) {
  if (i >= 0 && i < m_count) ArrayVector::replace(i, copy_nul_text(text));
}
void StringVector::replace(int i, const char* p, int length) {
  if (i >= 0 && i < m_count) ArrayVector::replace(i, copy_text(p, length > 0 ? size_t(length) : 0));
}
void StringVector::replace(int i, const char* b, const char* e) {
  if (i >= 0 && i < m_count) ArrayVector::replace(i, copy_text(b, slice_length(b, e)));
}

void StringVector::null(int i) noexcept {
  if (i >= 0 && i < m_count) {
    delete[] m_data[i];
    m_data[i] = nullptr;
  }
}

void StringVector::append_steal(char* text) { ArrayVector::append(text); }

void StringVector::sort_lex() {
  sort([](const void* a, const void* b) {
    return strcmp0(*static_cast<char* const*>(a), *static_cast<char* const*>(b));
  });
}

int StringVector::ssearch(const ChPair& slice) const noexcept {
  for (int i = 0; i < m_count; ++i)
    if (streq(m_data[i], element_length(m_data[i]), slice.begin, slice_length(slice))) return i;
  return -1;
}

int StringVector::ssearch_i_ascii(const ChPair& slice) const noexcept {
  for (int i = 0; i < m_count; ++i)
    if (streq_i_ascii(m_data[i], element_length(m_data[i]), slice.begin, slice_length(slice))) return i;
  return -1;
}

int StringVector::ssearch_i_utf8(const ChPair& slice) const noexcept {
  size_t n = slice_length(slice);
  for (int i = 0; i < m_count; ++i) {
    const char* text = m_data[i];
    size_t length = element_length(text);
    if (length == n &&
        strcmp_i_utf8(text, text ? text + length : text, slice.begin, slice.begin ? slice.begin + n : slice.begin) == 0)
      return i;
  }
  return -1;
}

// ---- Exported holders ----

SimpleVector_bool_dummy::SimpleVector_bool_dummy() = default;
SimpleVector_bool_dummy::SimpleVector_bool_dummy(const SimpleVector_bool_dummy& other) : vector(other.vector) {}
SimpleVector_bool_dummy::SimpleVector_bool_dummy(SimpleVector_bool_dummy&& other) : vector(other.vector) {}
SimpleVector_bool_dummy& SimpleVector_bool_dummy::operator=(const SimpleVector_bool_dummy& other) {
  vector = other.vector;
  return *this;
}
SimpleVector_bool_dummy& SimpleVector_bool_dummy::operator=(SimpleVector_bool_dummy&& other) {
  vector = other.vector;
  return *this;
}
SimpleVector_bool_dummy::~SimpleVector_bool_dummy() = default;

StringVector_char_dummy::StringVector_char_dummy() = default;
StringVector_char_dummy::StringVector_char_dummy(const StringVector_char_dummy& other) : vector(other.vector) {}
StringVector_char_dummy::StringVector_char_dummy(StringVector_char_dummy&& other) : vector(other.vector) {}
StringVector_char_dummy& StringVector_char_dummy::operator=(const StringVector_char_dummy& other) {
  vector = other.vector;
  return *this;
}
StringVector_char_dummy& StringVector_char_dummy::operator=(StringVector_char_dummy&& other) {
  vector = other.vector;
  return *this;
}
StringVector_char_dummy::~StringVector_char_dummy() = default;

StructVector_ChPair_dummy::StructVector_ChPair_dummy() = default;
StructVector_ChPair_dummy::~StructVector_ChPair_dummy() = default;
