// Rendering of TTT entry streams and the registry of localization dictionaries.
//
// The entry stream may come from elsewhere (a saved Bag, a peer), so the renderer reads it
// through a bounds-checked cursor of its own and stops at the first malformed byte.
#include <basecore/ttt.h>

#include <basecore/charr.h>
#include <basecore/numtext.h>

#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstring>

IDLocLoader* TTT::dictionaries[LOC_DICTIONARY_COUNT] = {};
IDLocLoader::Localization* TTT::localizations[LOC_DICTIONARY_COUNT] = {};
const char** TTT::stringids[LOC_DICTIONARY_COUNT] = {};
void (*TTT::translate_custom_std_string)(const char*, std::string&) = nullptr;
void (*TTT::translate_custom_char_vector)(const char*, CharVector&) = nullptr;

namespace {

constexpr int kMaxPositional = 32;

// Read-only cursor over an entry stream; offsets are aligned from the start of the stream,
// exactly as Bag writes them.
class EntryReader {
public:
  EntryReader(const char* data, int32_t size) : data_(data), size_(size > 0 ? size : 0) {}

  bool atEnd() const { return pos_ >= size_; }

  bool i32(int32_t& v) { return fixed(&v, 4); }
  bool u32(uint32_t& v) { return fixed(&v, 4); }
  bool i64(int64_t& v) { return fixed(&v, 8); }
  bool u64(uint64_t& v) { return fixed(&v, 8); }
  bool f64(double& v) { return fixed(&v, 8); }

  // A NUL-terminated text at the cursor (unaligned); the cursor moves past its NUL.
  bool text(const char*& v) {
    if (pos_ >= size_) return false;
    const void* nul = memchr(data_ + pos_, 0, static_cast<size_t>(size_ - pos_));
    if (!nul) return false;
    v = data_ + pos_;
    pos_ = static_cast<int32_t>(static_cast<const char*>(nul) - data_) + 1;
    return true;
  }

  bool skip(int32_t n) {
    if (n < 0 || n > size_ - pos_) return false;
    pos_ += n;
    return true;
  }

private:
  bool fixed(void* v, int32_t width) {
    const int64_t start = (static_cast<int64_t>(pos_) + width - 1) & ~static_cast<int64_t>(width - 1);
    if (start + width > size_) return false;
    memcpy(v, data_ + start, static_cast<size_t>(width));
    pos_ = static_cast<int32_t>(start + width);
    return true;
  }

  const char* data_;
  int32_t size_;
  int32_t pos_ = 0;
};

// The text of one message through a table of loaders; null when it cannot be resolved.
const char* lookup(IDLocLoader* const* loaders, int32_t dictionary, int32_t index) {
  if (dictionary < 0 || dictionary >= LOC_DICTIONARY_COUNT || index < 0) return nullptr;
  const IDLocLoader* loader = loaders[dictionary];
  const IDLocLoader::Localization* description = TTT::localizations[dictionary];
  if (!loader || !description || !loader->loaded() || index >= description->count) return nullptr;
  return loader->text(index);
}

struct StdSink {
  std::string& out;
  void clear() { out.clear(); }
  void put(const char* p, size_t n) { out.append(p, n); }
  void custom(const char* argument) {
    if (TTT::translate_custom_std_string)
      TTT::translate_custom_std_string(argument, out);
    else
      out.append(argument);  // without a renderer the argument shows as it is
  }
};

struct CharVectorSink {
  CharVector& out;
  void clear() { out.truncate(); }
  void put(const char* p, size_t n) { out.append(p, n); }
  void custom(const char* argument) {
    if (TTT::translate_custom_char_vector)
      TTT::translate_custom_char_vector(argument, out);
    else
      out.append(argument, strlen(argument));
  }
};

// A typed argument of a %{n} directive.
struct TypedArg {
  int32_t tag;
  union {
    int64_t i;
    uint64_t u;
  };
  const char* text;
};

template <class Sink>
class Renderer {
public:
  Renderer(Sink& sink, EntryReader& in, IDLocLoader* const* loaders) : sink_(sink), in_(in), loaders_(loaders) {}

  // Renders one format with its arguments; false stops the translation.
  bool format(const char* f) {
    typedCount_ = 0;
    for (;;) {
      const char* pct = strchr(f, '%');
      if (!pct) {
        put(f);
        return true;
      }
      if (pct > f) sink_.put(f, static_cast<size_t>(pct - f));
      f = pct + 1;
      if (!directive(f)) return false;
    }
  }

private:
  void put(const char* s) { sink_.put(s, strlen(s)); }

  __attribute__((format(printf, 2, 3))) void emit(const char* fmt, ...) {
    char buf[64];
    va_list args;
    va_start(args, fmt);
    const int n = vsnprintf(buf, sizeof buf, fmt, args);
    va_end(args);
    if (n > 0) sink_.put(buf, static_cast<size_t>(n) < sizeof buf ? static_cast<size_t>(n) : sizeof buf - 1);
  }

  bool time(bool withClock) {
    uint32_t t;
    if (!in_.u32(t)) return false;
    char buf[256];
    buf[0] = 0;
    if (withClock)
      sprintf_date_time(static_cast<int64_t>(t), buf, sizeof buf);
    else
      sprintf_date(static_cast<int64_t>(t), buf, sizeof buf);
    // The date writers may cut their output without a NUL.
    sink_.put(buf, strnlen(buf, sizeof buf));
    return true;
  }

  bool wide(const char*& f) {  // after "%l" or "%ll"
    const char c = *f++;
    uint64_t v;
    if (c != 'd' && c != 'u' && c != 'x' && c != 'X') return false;
    if (!in_.u64(v)) return false;
    if (c == 'd')
      emit("%" PRId64, static_cast<int64_t>(v));
    else if (c == 'u')
      emit("%" PRIu64, v);
    else if (c == 'x')
      emit("%" PRIx64, v);
    else
      emit("%" PRIX64, v);
    return true;
  }

  bool positional(const char*& f) {  // after "%{"
    int n = 0, digits = 0;
    while (*f >= '0' && *f <= '9' && digits < 3) n = n * 10 + (*f++ - '0'), ++digits;
    if (digits == 0 || digits > 2 || *f++ != '}' || n < 1 || n > kMaxPositional) return false;
    while (typedCount_ < n) {
      TypedArg& a = typed_[typedCount_];
      if (!in_.i32(a.tag)) return false;
      bool ok;
      switch (a.tag) {
        case TTT::ARG_INT32: {
          int32_t v;
          ok = in_.i32(v);
          a.i = v;
          break;
        }
        case TTT::ARG_UINT32: {
          uint32_t v;
          ok = in_.u32(v);
          a.u = v;
          break;
        }
        case TTT::ARG_INT64:
          ok = in_.i64(a.i);
          break;
        case TTT::ARG_UINT64:
          ok = in_.u64(a.u);
          break;
        case TTT::ARG_TEXT:
          ok = in_.text(a.text);
          break;
        default:
          ok = false;
      }
      if (!ok) return false;
      ++typedCount_;
    }
    const TypedArg& a = typed_[n - 1];
    if (a.tag == TTT::ARG_TEXT)
      put(a.text);
    else if (a.tag == TTT::ARG_INT32 || a.tag == TTT::ARG_INT64)
      emit("%" PRId64, a.i);
    else
      emit("%" PRIu64, a.u);
    return true;
  }

  bool directive(const char*& f) {
    const char c = *f++;
    switch (c) {
      case '%':
        sink_.put("%", 1);
        return true;
      case 'd':
      case 'u':
      case 'x':
      case 'X': {
        uint32_t v;
        if (!in_.u32(v)) return false;
        if (c == 'd')
          emit("%" PRId32, static_cast<int32_t>(v));
        else if (c == 'u')
          emit("%" PRIu32, v);
        else if (c == 'x')
          emit("%" PRIx32, v);
        else
          emit("%" PRIX32, v);
        return true;
      }
      case 'l':
        if (*f == 'l') ++f;
        return wide(f);
      case 'f': {
        double v;
        if (!in_.f64(v)) return false;
        // "%f" of a huge value is long: format into a string of its own size.
        const int n = snprintf(nullptr, 0, "%f", v);
        if (n > 0) {
          std::string s(static_cast<size_t>(n) + 1, '\0');
          snprintf(s.data(), s.size(), "%f", v);
          sink_.put(s.data(), static_cast<size_t>(n));
        }
        return true;
      }
      case 'A': {
        uint32_t v;
        if (!in_.u32(v)) return false;
        emit("%u.%u.%u.%u", v >> 24, (v >> 16) & 0xFF, (v >> 8) & 0xFF, v & 0xFF);
        return true;
      }
      case 'D':
        return time(false);
      case 'T':
        return time(true);
      case 's':
      case 'C': {
        const char* s;
        if (!in_.text(s)) return false;
        if (c == 's')
          put(s);
        else
          sink_.custom(s);
        return true;
      }
      case 'i': {
        int32_t d, i;
        if (!in_.i32(d) || !in_.i32(i)) return false;
        const char* s = lookup(loaders_, d, i);
        if (!s) return false;
        put(s);
        return true;
      }
      case '{':
        return positional(f);
      default:
        return false;  // includes the end of the format
    }
  }

  Sink& sink_;
  EntryReader& in_;
  IDLocLoader* const* loaders_;
  TypedArg typed_[kMaxPositional];
  int typedCount_ = 0;
};

template <class Sink>
void render(const Bag& bag, Sink& sink, IDLocLoader* const* loaders) {
  sink.clear();
  EntryReader in(bag.getData(), bag.getSize());
  Renderer<Sink> renderer(sink, in, loaders);
  while (!in.atEnd()) {
    int32_t tag;
    if (!in.i32(tag)) return;
    const char* format = nullptr;
    switch (tag) {
      case TTT::DICT: {
        int32_t d, i;
        if (!in.i32(d) || !in.i32(i)) return;
        format = lookup(loaders, d, i);
        if (!format) return;
        break;
      }
      case TTT::RAW:
        if (!in.text(format)) return;
        break;
      case TTT::DATA: {
        int32_t n;
        if (!in.i32(n) || !in.skip(n)) return;
        continue;
      }
      default:
        return;
    }
    if (!renderer.format(format)) return;
  }
}

}  // namespace

void TTT::translate(std::string& out) const { translate(out, dictionaries); }
void TTT::translate(CharVector& out) const { translate(out, dictionaries); }

void TTT::translate(std::string& out, IDLocLoader** loaders) const {
  StdSink sink{out};
  render(bag, sink, loaders);
}

void TTT::translate(CharVector& out, IDLocLoader** loaders) const {
  CharVectorSink sink{out};
  render(bag, sink, loaders);
}

bool TTT::getIds(int* dictionary, int* index) const {
  if (dictionary) *dictionary = 0;
  if (index) *index = -1;
  EntryReader in(bag.getData(), bag.getSize());
  int32_t tag;
  if (!in.i32(tag)) return false;  // empty or shorter than a tag
  if (tag == DICT) {
    int32_t d, i;
    if (!in.i32(d) || !in.i32(i)) return false;
    if (dictionary) *dictionary = d;
    if (index) *index = i;
  } else if (tag == RAW) {
    const char* text;
    if (!in.text(text)) return false;
  }
  return true;
}

const char* TTT::get(LocDictionaryId dictionary, int index) { return lookup(dictionaries, dictionary, index); }

const char* TTP::get() const { return TTT::get(dictionary, index); }

const char* TTT::getStringID(LocDictionaryId dictionary, int index) {
  if (dictionary < 0 || dictionary >= LOC_DICTIONARY_COUNT || index < 0) return nullptr;
  const char** names = stringids[dictionary];
  const IDLocLoader::Localization* description = localizations[dictionary];
  if (!names || !description || index >= description->count) return nullptr;
  return names[index];
}

bool TTT::findByStringID(const char* name, LocDictionaryId& dictionary, int& index) {
  if (!name) name = "";
  for (int d = 0; d < LOC_DICTIONARY_COUNT; ++d) {
    const char** names = stringids[d];
    const IDLocLoader::Localization* description = localizations[d];
    if (!names || !description) continue;
    for (int i = 0; i < description->count; ++i) {
      if (names[i] && strcmp(names[i], name) == 0) {
        dictionary = static_cast<LocDictionaryId>(d);
        index = i;
        return true;
      }
    }
  }
  return false;
}
