// Readers of ".lng" localization files: the texts of one module in one language.
#pragma once

#include <basecore/export.h>

#include <cstdint>
#include <cstdio>
#include <memory>

// Loads a localization file into a table of texts addressed by index (the dictionaries of TTT).
class BASECORE_API IDLocLoader {
public:
  // What a dictionary expects of its file.
  struct Localization {
    int32_t count;     // number of texts
    int32_t encoding;  // 8: UTF-8
    uint32_t stamp;    // ties the file to the build of its string id table
  };

  // Result of a load (the reason texts are added by Loc::Module::makeError).
  enum ErrorCode : int {
    LOADED = 0,
    NOT_ACCESSIBLE = 1,
    INVALID_DATA = 2,
    UNSUPPORTED_VERSION = 3,
    WRONG_ENCODING = 4,
    STAMP_MISMATCH = 5,
    READ_ERROR = 6,
    OUT_OF_MEMORY = 7,
  };

  IDLocLoader() = default;
  ~IDLocLoader();
  IDLocLoader(const IDLocLoader&) = delete;
  IDLocLoader& operator=(const IDLocLoader&) = delete;

  // Reads the file; on any failure the previously loaded texts stay in place.
  ErrorCode load(FILE* file, Localization& description);

  bool loaded() const { return table != nullptr; }
  // Number of texts actually held (0 when nothing is loaded).
  int32_t loadedCount() const { return table ? count : 0; }
  // Text i, or null when i is outside the loaded table.
  const char* text(int32_t i) const { return (table && i >= 0 && i < count) ? table[i] : nullptr; }

private:
  char* block = nullptr;   // owned text block
  char** table = nullptr;  // owned: count pointers into the block
  // Kept so that a table loaded for one description is never indexed past its end
  // when it is used through a description of another size.
  int32_t count = 0;
};

// Loads a localization file straight into program variables (const char* globals).
class BASECORE_API CCLocLoader {
public:
  struct Localization {
    int32_t count;
    int32_t encoding;
    uint32_t stamp;
    const char*** targets;  // count addresses of variables; text i goes to *targets[i]
  };

  // Copies share the loaded block: the variables stay valid while any copy lives.
  IDLocLoader::ErrorCode load(FILE* file, Localization& description);

private:
  std::shared_ptr<char[]> block;
};

namespace lng_detail {

// A parsed localization file: a text block ending with NUL and offsets that lie inside it.
struct ParsedFile {
  std::unique_ptr<char[]> block;
  std::unique_ptr<uint32_t[]> offsets;
  int32_t count = 0;
  uint32_t size = 0;  // bytes in the block
};

// The shared reader behind both loaders; never reads past what the file holds.
BASECORE_API IDLocLoader::ErrorCode readLngFile(FILE* file, int32_t count, uint32_t stamp, ParsedFile& out);

}  // namespace lng_detail
