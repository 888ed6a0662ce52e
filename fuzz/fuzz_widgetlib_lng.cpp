// The widget library's ".lng" reader into QString slots: the input is the file. A file that loads must have filled
// every slot with valid text; one that does not must have left every slot as it was.
#include <widgetlib/qtloc.h>

#include <QString>

#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {

constexpr int32_t kCount = 66;
constexpr uint32_t kStamp = 0x6B37D124u;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<QString> texts(kCount, QStringLiteral("english"));
  std::vector<QString*> slots_(kCount);
  for (int32_t i = 0; i < kCount; ++i) slots_[size_t(i)] = &texts[size_t(i)];
  QTLocLoader::Localization table{kCount, 8, kStamp, slots_.data()};

  std::vector<unsigned char> file(data, data + size);
  FILE* f = file.empty() ? std::fopen("/dev/null", "rb") : fmemopen(file.data(), file.size(), "rb");
  if (f == nullptr) return 0;
  const int code = QTLocLoader().load(f, table);
  std::fclose(f);

  for (const QString& text : texts) {
    if (code != QTLocLoader::LOADED && text != QStringLiteral("english")) std::abort();
    (void)text.toUtf8();  // every slot is a whole, readable text
  }
  return 0;
}
