// Command-line arguments in UTF-8. Arguments arrive in the character set of the process locale;
// they are converted straight to UTF-8 (no 16-bit step, so nothing outside the BMP is lost) and
// copied unchanged when the locale already is UTF-8 or the conversion fails.
#include <basecore/utf8.h>

#include <basecore/chartables.h>
#include <basecore/vectors.h>

#include <cstring>
#include <iconv.h>
#include <langinfo.h>
#include <memory>

namespace {

char* convert_to_utf8(iconv_t cd, const char* arg, size_t len) {
  if (cd == reinterpret_cast<iconv_t>(-1)) return nullptr;
  iconv(cd, nullptr, nullptr, nullptr, nullptr);
  // At most four UTF-8 bytes per input byte for every single-byte and multi-byte set.
  size_t room = len * 4 + 1;
  std::unique_ptr<char[]> out(new char[room]);
  char* in = const_cast<char*>(arg);
  size_t inleft = len;
  char* outp = out.get();
  size_t outleft = room - 1;
  if (iconv(cd, &in, &inleft, &outp, &outleft) == static_cast<size_t>(-1) ||
      iconv(cd, nullptr, nullptr, &outp, &outleft) == static_cast<size_t>(-1))
    return nullptr;
  *outp = 0;
  return out.release();
}

}  // namespace

char** utf8args(int /*argc*/, char** argv, StringVector& list) {
  list.removeAll();
  if (!argv) return list.getData();
  const char* codeset = nl_langinfo(CODESET);
  bool is_utf8 = codeset && (std::strcmp(codeset, "UTF-8") == 0 || std::strcmp(codeset, "utf8") == 0);
  iconv_t cd = is_utf8 ? reinterpret_cast<iconv_t>(-1) : iconv_open("UTF-8", codeset ? codeset : "");
  for (char** arg = argv; *arg; ++arg) {
    size_t len = std::strlen(*arg);
    char* text = len && !is_utf8 ? convert_to_utf8(cd, *arg, len) : nullptr;
    list.append_steal(text ? text : strnew(*arg, len));
  }
  if (cd != reinterpret_cast<iconv_t>(-1)) iconv_close(cd);
  return list.getData();
}
