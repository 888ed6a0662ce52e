// lngwrite <source.txt> <output.lng>
//
// Writes a little-endian ".lng" localization file from a dictionary source:
//   # comment lines and blank lines are ignored
//   stamp = 0xB81A2C30            (once, before the texts)
//   NAME = text                   (one text per line, in dictionary order)
// Inside a text, \n, \t and \\ stand for a line feed, a TAB and a backslash. The output is
// written to a temporary file and renamed, so a failed build never leaves a half-written file.
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <string>
#include <vector>

namespace {

constexpr uint32_t kVersion = 1;
constexpr uint32_t kEncodingUtf8 = 8;

[[noreturn]] void fail(const std::string& where, const std::string& what) {
  fprintf(stderr, "lngwrite: %s: %s\n", where.c_str(), what.c_str());
  exit(1);
}

bool unescape(const std::string& in, std::string& out) {
  out.clear();
  for (size_t i = 0; i < in.size(); ++i) {
    if (in[i] != '\\') {
      out += in[i];
      continue;
    }
    if (++i == in.size()) return false;
    switch (in[i]) {
      case 'n':
        out += '\n';
        break;
      case 't':
        out += '\t';
        break;
      case '\\':
        out += '\\';
        break;
      default:
        return false;
    }
  }
  return out.find('\0') == std::string::npos;
}

void putU32(std::string& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out += char((v >> (8 * i)) & 0xFF);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: lngwrite <source.txt> <output.lng>\n");
    return 2;
  }
  const std::string sourcePath = argv[1], outputPath = argv[2];
  std::ifstream source(sourcePath, std::ios::binary);
  if (!source) fail(sourcePath, strerror(errno));

  bool haveStamp = false;
  uint32_t stamp = 0;
  std::vector<std::string> texts;
  std::set<std::string> names;
  std::string line;
  for (int lineNo = 1; std::getline(source, line); ++lineNo) {
    const std::string where = sourcePath + ":" + std::to_string(lineNo);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || line[0] == '#') continue;
    const size_t eq = line.find(" = ");
    if (eq == std::string::npos || eq == 0) fail(where, "expected 'NAME = text'");
    const std::string key = line.substr(0, eq), value = line.substr(eq + 3);
    if (key == "stamp") {
      char* end = nullptr;
      errno = 0;
      const unsigned long v = strtoul(value.c_str(), &end, 0);
      if (haveStamp || !texts.empty() || errno || *end || v > 0xFFFFFFFFul) fail(where, "bad stamp");
      stamp = uint32_t(v);
      haveStamp = true;
      continue;
    }
    if (!haveStamp) fail(where, "the stamp must come first");
    if (!names.insert(key).second) fail(where, "duplicate name " + key);
    std::string text;
    if (!unescape(value, text)) fail(where, "bad escape sequence");
    texts.push_back(text);
  }
  if (!haveStamp) fail(sourcePath, "no stamp");

  std::string block;
  std::vector<uint32_t> offsets;
  for (const std::string& text : texts) {
    offsets.push_back(uint32_t(block.size()));
    block += text;
    block += '\0';
  }

  std::string out;
  putU32(out, 0);
  out += "LCLR";
  putU32(out, kVersion);
  putU32(out, kEncodingUtf8);
  putU32(out, stamp);
  putU32(out, uint32_t(texts.size()));
  if (!texts.empty()) {
    putU32(out, uint32_t(block.size()));
    for (uint32_t o : offsets) putU32(out, o);
    out += block;
  }

  const std::string temp = outputPath + ".tmp";
  FILE* f = fopen(temp.c_str(), "wb");
  if (!f) fail(temp, strerror(errno));
  const bool written = fwrite(out.data(), 1, out.size(), f) == out.size();
  if (fclose(f) != 0 || !written) {
    remove(temp.c_str());
    fail(temp, "write failed");
  }
  if (rename(temp.c_str(), outputPath.c_str()) != 0) fail(outputPath, strerror(errno));
  return 0;
}
