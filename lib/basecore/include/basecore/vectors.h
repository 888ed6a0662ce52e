// The library's plain vectors. Elements are moved with memory copies and never constructed or
// destroyed one by one; capacities follow memory_recommend(); indices and counts are 32-bit.
// Instantiated (and exported) for SimpleVector<char>, <bool>, <char*> and <ChPair>,
// ArrayVector, StringVector and StructVector<ChPair>.
#pragma once

#include <basecore/charr.h>
#include <basecore/chpair.h>
#include <basecore/export.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <type_traits>

namespace basecore_detail {
// memory_recommend() as an element count; throws std::bad_alloc past the 32-bit limit so that
// no write can ever pass the array.
BASECORE_API int vector_capacity_for(int64_t needed);
// Byte-wise equality of two slices, for SimpleVector<ChPair>::ssearch.
bool slices_equal(const ChPair& a, const ChPair& b) noexcept;
}  // namespace basecore_detail

template <class T>
class SimpleVector {
  static_assert(std::is_trivially_copyable_v<T>, "elements are moved as bytes");

public:
  using CompareFn = int (*)(const void*, const void*);

  SimpleVector() noexcept = default;
  SimpleVector(const SimpleVector& other) { init(other); }
  ~SimpleVector() { deallocate(); }
  SimpleVector& operator=(const SimpleVector& other) {
    if (this != &other) {
      deallocate();
      init(other);
    }
    return *this;
  }

  void removeAll() noexcept { deallocate(); }
  int getCount() const noexcept { return m_count; }
  int getAllocateCount() const noexcept { return m_count; }
  bool isEmpty() const noexcept { return m_count == 0; }
  T* begin() const noexcept { return m_data; }
  T* getData() const noexcept { return m_data; }
  T* end() const noexcept { return m_data + m_count; }
  T* getDataEnd() const noexcept { return m_data + m_count; }
  T* ptr(int i) const noexcept { return m_data + i; }
  T& operator[](int i) noexcept { return m_data[i]; }
  T operator[](int i) const noexcept { return m_data[i]; }

  T subst(int i, T value) noexcept {
    T old = m_data[i];
    m_data[i] = value;
    return old;
  }

  void expand(int n) {
    if (m_capacity >= n) return;
    int capacity = basecore_detail::vector_capacity_for(n);
    T* data = allocate(capacity);
    if (m_count) copyElements(data, m_data, m_count);
    delete[] m_data;
    m_data = data;
    m_capacity = capacity;
  }

  T* prepare(int n) {
    if (n < 0) throw std::bad_alloc();
    if (m_capacity < n) {
      T* data = allocate(n);
      delete[] m_data;
      m_data = data;
      m_capacity = n;
    }
    m_count = n;
    return m_data;
  }

  void append(T value) {
    expand(grownCount(1));
    m_data[m_count++] = value;
  }

  T* appendPtr(int n) {
    expand(grownCount(n));
    T* first = m_data + m_count;
    m_count += n;
    return first;
  }

  T* append0(int n) {
    T* first = appendPtr(n);
    if (n > 0) std::memset(static_cast<void*>(first), 0, sizeof(T) * n);
    return first;
  }

  void insert(int i, T value) {
    if (i < 0 || i > m_count) return;
    *insertPtr(i, 1) = value;
  }

  T* insertPtr(int i, int n) {
    if (i < 0 || i > m_count) return nullptr;
    expand(grownCount(n));
    if (n > 0) moveElements(m_data + i + n, m_data + i, m_count - i);
    m_count += n;
    return m_data + i;
  }

  void remove(int i) noexcept {
    if (i < 0 || i >= m_count) return;
    moveElements(m_data + i, m_data + i + 1, m_count - i - 1);
    --m_count;
  }

  void removeRange(int from, int to) noexcept {
    if (!validRange(from, to)) return;
    moveElements(m_data + from, m_data + to, m_count - to);
    m_count -= to - from;
  }

  void moveRangeTo(int from, int to, SimpleVector& other, int at) {
    if (!validRange(from, to) || at < 0 || at > other.m_count || &other == this) return;
    T* gap = other.insertPtr(at, to - from);
    copyElements(gap, m_data + from, to - from);
    removeRange(from, to);
  }

  void moveRangeTo(int from, int to, SimpleVector& other) { moveRangeTo(from, to, other, other.m_count); }

  void stealFrom(SimpleVector& other) noexcept {
    if (&other == this) return;
    deallocate();
    m_data = other.m_data;
    m_count = other.m_count;
    m_capacity = other.m_capacity;
    other.m_data = nullptr;
    other.m_count = other.m_capacity = 0;
  }

  void stealFrom(T*& array, int count, int capacity) noexcept {
    if (array == m_data) return;
    deallocate();
    m_data = array;
    m_count = count;
    m_capacity = capacity;
    array = nullptr;
  }

  void cutTo(int n) noexcept {
    if (n >= 0 && n <= m_count) m_count = n;
  }

  void sort(CompareFn cmp) {
    if (m_count >= 2) std::qsort(m_data, m_count, sizeof(T), cmp);
  }

  void sort(CompareFn cmp, int from, int to) {
    if (from < 0 || to > m_count || to - from < 2) return;
    std::qsort(m_data + from, to - from, sizeof(T), cmp);
  }

  int ssearch(const T& value) const noexcept {
    for (int i = 0; i < m_count; ++i) {
      if constexpr (std::is_same_v<T, ChPair>) {
        if (basecore_detail::slices_equal(m_data[i], value)) return i;
      } else if (m_data[i] == value) {
        return i;
      }
    }
    return -1;
  }

  int bsearch(const T& key, CompareFn cmp) const {
    int low = 0, high = m_count - 1;
    while (low <= high) {
      int mid = low + (high - low) / 2;
      int r = cmp(&key, &m_data[mid]);
      if (r < 0)
        high = mid - 1;
      else if (r > 0)
        low = mid + 1;
      else
        return mid;
    }
    return -1;
  }

protected:
  void init(const SimpleVector& other) {
    m_data = nullptr;
    m_count = m_capacity = 0;
    if (other.m_count <= 0) return;
    m_data = allocate(other.m_count);
    m_capacity = m_count = other.m_count;
    copyElements(m_data, other.m_data, m_count);
  }

  void deallocate() noexcept {
    delete[] m_data;
    m_data = nullptr;
    m_count = m_capacity = 0;
  }

  // count + n, refusing negative additions and anything past the 32-bit limit.
  int grownCount(int n) const {
    int64_t total = int64_t(m_count) + n;
    if (n < 0 || total > INT32_MAX) throw std::bad_alloc();
    return int(total);
  }

  bool validRange(int from, int to) const noexcept { return from >= 0 && from < m_count && from < to && to <= m_count; }

  static T* allocate(int n) {
    // new T[] value-initialises ChPair (null slices); plain types stay as they are.
    return new T[size_t(n)];
  }
  static void copyElements(T* to, const T* from, int n) noexcept {
    if (n > 0) std::memcpy(static_cast<void*>(to), static_cast<const void*>(from), sizeof(T) * size_t(n));
  }
  static void moveElements(T* to, const T* from, int n) noexcept {
    if (n > 0) std::memmove(static_cast<void*>(to), static_cast<const void*>(from), sizeof(T) * size_t(n));
  }

  T* m_data = nullptr;
  int m_count = 0;
  int m_capacity = 0;
};

extern template class SimpleVector<char>;
extern template class SimpleVector<bool>;
extern template class SimpleVector<char*>;
extern template class SimpleVector<ChPair>;

// An owning vector of object pointers: the elements it drops (removeAll, remove, removeRange, destruction) are
// deleted. SimpleVector's own remove and removeRange, called through the base, take elements out without deleting.
template <class T>
class ObjectVector : public SimpleVector<T*> {
public:
  ObjectVector() noexcept = default;
  ObjectVector(const ObjectVector&) = delete;
  ObjectVector& operator=(const ObjectVector&) = delete;
  ~ObjectVector() { deleteRange(0, this->getCount()); }

  void removeAll() noexcept {
    deleteRange(0, this->getCount());
    SimpleVector<T*>::removeAll();
  }
  void remove(int i) noexcept {
    if (i < 0 || i >= this->getCount()) return;
    delete (*this)[i];
    SimpleVector<T*>::remove(i);
  }
  void removeRange(int from, int to) noexcept {
    if (from < 0 || to > this->getCount() || from >= to) return;
    deleteRange(from, to);
    SimpleVector<T*>::removeRange(from, to);
  }

private:
  void deleteRange(int from, int to) noexcept {
    for (int i = from; i < to; ++i) delete (*this)[i];
  }
};

template <class T>
class StructVector;

// ArrayVector and StringVector exist for char only, so they are plain classes.
// A vector of heap texts (new[] arrays) that it owns: every non-null element is released with delete[].
class ArrayVector : public SimpleVector<char*> {
public:
  using CopyFn = char* (*)(const char*);

  ArrayVector() noexcept = default;
  ArrayVector(const ArrayVector& other, CopyFn copy);
  ArrayVector(const ArrayVector&) = delete;
  ArrayVector& operator=(const ArrayVector&) = delete;
  ~ArrayVector();

  void removeAll() noexcept;
  void assign(const ArrayVector& other, CopyFn copy);
  void stealFrom(ArrayVector& other) noexcept;

  // Takes ownership of the text (no copy).
  void append(char* text);
  void remove(int i) noexcept;
  void removeRange(int from, int to) noexcept;
  void cutTo(int n) noexcept;
  void pack() noexcept;
  void replace(int i, char* text) noexcept;
  void insert(int i, char* text);
  char** insertPtr(int i, int n);

  char* operator[](int i) const noexcept { return m_data[i]; }
  char** getData() const noexcept { return m_data; }

protected:
  void deallocateAR() noexcept;
  void init(const ArrayVector& other, CopyFn copy);
};

// An ArrayVector whose texts are always copies made by the vector itself (null elements allowed).
class StringVector : public ArrayVector {
public:
  StringVector() noexcept = default;
  StringVector(const StringVector& other);
  StringVector(const ArrayVector& other);
  StringVector& operator=(const StringVector& other);
  StringVector& operator=(const ArrayVector& other);

  void append(const char* text);
  void append(const char* p, int length);
  void append(const char* b, const char* e);
  void append(const std::string& text);
  void append(const ChArr& text);
  void append(const ChPair& slice);
  void append(const CharVector& text);
  StringVector& operator<<(const ChArr& text) {
    append(text);
    return *this;
  }
  StringVector& operator<<(const ChPair& slice) {
    append(slice);
    return *this;
  }

  void insert(int i, const char* text);
  void insert(int i, const char* p, int length);
  void insert(int i, const char* b, const char* e);
  void replace(int i, const char* text);
  void replace(int i, const char* p, int length);
  void replace(int i, const char* b, const char* e);
  void null(int i) noexcept;
  // Appends the heap text itself (no copy); the vector releases it with delete[].
  void append_steal(char* text);

  void sort_lex();
  int ssearch(const ChPair& slice) const noexcept;
  int ssearch_i_ascii(const ChPair& slice) const noexcept;
  int ssearch_i_utf8(const ChPair& slice) const noexcept;

protected:
  void init(const ArrayVector& other);
};

template <>
class StructVector<ChPair> : public SimpleVector<ChPair> {
public:
  void insert(int i, const ChPair& value) { SimpleVector<ChPair>::insert(i, value); }
  void append(const ChPair& value) { SimpleVector<ChPair>::append(value); }
  int ssearch(const ChPair& value) const noexcept { return SimpleVector<ChPair>::ssearch(value); }
  ChPair& operator[](int i) noexcept { return m_data[i]; }
  const ChPair& operator[](int i) const noexcept { return m_data[i]; }
};

// Exported holders that make the instantiations available to other libraries.
class SimpleVector_bool_dummy {
public:
  SimpleVector_bool_dummy();
  SimpleVector_bool_dummy(const SimpleVector_bool_dummy& other);
  SimpleVector_bool_dummy(SimpleVector_bool_dummy&& other);
  SimpleVector_bool_dummy& operator=(const SimpleVector_bool_dummy& other);
  SimpleVector_bool_dummy& operator=(SimpleVector_bool_dummy&& other);
  ~SimpleVector_bool_dummy();
  SimpleVector<bool> vector;
};

class StringVector_char_dummy {
public:
  StringVector_char_dummy();
  StringVector_char_dummy(const StringVector_char_dummy& other);
  StringVector_char_dummy(StringVector_char_dummy&& other);
  StringVector_char_dummy& operator=(const StringVector_char_dummy& other);
  StringVector_char_dummy& operator=(StringVector_char_dummy&& other);
  ~StringVector_char_dummy();
  StringVector vector;
};

class StructVector_ChPair_dummy {
public:
  StructVector_ChPair_dummy();
  ~StructVector_ChPair_dummy();
  StructVector<ChPair> vector;
};
