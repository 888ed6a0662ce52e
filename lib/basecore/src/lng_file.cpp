// Reading ".lng" files. The files come from disk and may be damaged or hostile: every number
// is checked before it is used, and nothing larger than what the file really holds is allocated.
#include <basecore/lngloader.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <vector>

#include <wire/bytes.h>

namespace lng_detail {
namespace {

using Code = IDLocLoader::ErrorCode;

constexpr int32_t kVersion = 1;
constexpr int32_t kEncodingUtf8 = 8;
constexpr size_t kChunk = 1u << 16;  // the text block is read in steps of this size

class NumberReader {
public:
  explicit NumberReader(FILE* f) : file(f) {}
  bool bigEndian = false;

  bool read(uint32_t& v) {
    unsigned char b[4];
    if (fread(b, 1, 4, file) != 4) return false;
    v = bigEndian ? wire::load_be32(b) : wire::load_le32(b);
    return true;
  }

  FILE* file;
};

// Bytes left in a seekable stream, or -1 when the stream cannot tell.
long bytesLeft(FILE* file) {
  const long here = ftell(file);
  if (here < 0 || fseek(file, 0, SEEK_END) != 0) return -1;
  const long end = ftell(file);
  if (fseek(file, here, SEEK_SET) != 0) return -1;
  return end >= here ? end - here : -1;
}

// Reads exactly n bytes. A length that the file cannot hold fails before anything is
// allocated; a stream that cannot tell its size is read in steps, growing as data arrives.
bool readBlock(FILE* file, uint32_t n, std::vector<char>& out) {
  out.clear();
  const long left = bytesLeft(file);
  if (left >= 0 && static_cast<unsigned long>(left) < n) return false;
  while (out.size() < n) {
    const size_t step = std::min<size_t>(kChunk, n - out.size());
    const size_t at = out.size();
    out.resize(at + step);
    if (fread(out.data() + at, 1, step, file) != step) return false;
  }
  return true;
}

Code parse(FILE* file, int32_t count, uint32_t stamp, ParsedFile& out) {
  NumberReader in(file);
  uint32_t v;

  if (!in.read(v)) return IDLocLoader::READ_ERROR;
  if (v != 0) return IDLocLoader::INVALID_DATA;

  char magic[4];
  if (fread(magic, 1, 4, file) != 4) return IDLocLoader::READ_ERROR;
  if (memcmp(magic, "LCLR", 4) == 0)
    in.bigEndian = false;
  else if (memcmp(magic, "RLCL", 4) == 0)
    in.bigEndian = true;
  else
    return IDLocLoader::INVALID_DATA;

  if (!in.read(v)) return IDLocLoader::READ_ERROR;
  if (v != uint32_t(kVersion)) return IDLocLoader::UNSUPPORTED_VERSION;
  if (!in.read(v)) return IDLocLoader::READ_ERROR;
  if (v != uint32_t(kEncodingUtf8)) return IDLocLoader::WRONG_ENCODING;
  if (!in.read(v)) return IDLocLoader::READ_ERROR;
  if (v != stamp) return IDLocLoader::STAMP_MISMATCH;
  if (!in.read(v)) return IDLocLoader::READ_ERROR;
  if (int32_t(v) != count) return IDLocLoader::INVALID_DATA;
  if (count <= 0) {
    out.count = 0;
    return IDLocLoader::LOADED;
  }

  uint32_t textLength;
  if (!in.read(textLength)) return IDLocLoader::READ_ERROR;
  if (int32_t(textLength) <= 0) return IDLocLoader::INVALID_DATA;

  std::unique_ptr<uint32_t[]> offsets(new uint32_t[size_t(count)]);
  for (int32_t i = 0; i < count; ++i)
    if (!in.read(offsets[i])) return IDLocLoader::READ_ERROR;

  std::vector<char> text;
  if (!readBlock(file, textLength, text)) return IDLocLoader::READ_ERROR;

  for (int32_t i = 0; i < count; ++i)
    if (offsets[i] >= textLength) return IDLocLoader::INVALID_DATA;
  if (text[textLength - 1] != 0) return IDLocLoader::INVALID_DATA;

  out.block.reset(new char[textLength]);
  memcpy(out.block.get(), text.data(), textLength);
  out.offsets = std::move(offsets);
  out.count = count;
  out.size = textLength;
  return IDLocLoader::LOADED;
}

}  // namespace

IDLocLoader::ErrorCode readLngFile(FILE* file, int32_t count, uint32_t stamp, ParsedFile& out) {
  if (!file) return IDLocLoader::NOT_ACCESSIBLE;
  try {
    return parse(file, count, stamp, out);
  } catch (const std::bad_alloc&) {
    return IDLocLoader::OUT_OF_MEMORY;
  }
}

}  // namespace lng_detail

IDLocLoader::~IDLocLoader() {
  delete[] table;
  delete[] block;
}

IDLocLoader::ErrorCode IDLocLoader::load(FILE* file, Localization& description) {
  lng_detail::ParsedFile parsed;
  const ErrorCode code = lng_detail::readLngFile(file, description.count, description.stamp, parsed);
  if (code != LOADED || parsed.count == 0) return code;

  char** newTable = new (std::nothrow) char*[size_t(parsed.count)];
  if (!newTable) return OUT_OF_MEMORY;
  char* newBlock = parsed.block.release();
  for (int32_t i = 0; i < parsed.count; ++i) newTable[i] = newBlock + parsed.offsets[i];

  delete[] table;
  delete[] block;
  block = newBlock;
  table = newTable;
  count = parsed.count;
  return LOADED;
}

IDLocLoader::ErrorCode CCLocLoader::load(FILE* file, Localization& description) {
  lng_detail::ParsedFile parsed;
  const IDLocLoader::ErrorCode code = lng_detail::readLngFile(file, description.count, description.stamp, parsed);
  if (code != IDLocLoader::LOADED || parsed.count == 0) return code;

  std::shared_ptr<char[]> newBlock(parsed.block.release());
  if (description.targets) {
    for (int32_t i = 0; i < parsed.count; ++i)
      if (description.targets[i]) *description.targets[i] = newBlock.get() + parsed.offsets[i];
  }
  block = std::move(newBlock);
  return IDLocLoader::LOADED;
}
