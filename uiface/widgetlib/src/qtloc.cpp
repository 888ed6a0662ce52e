// Reading ".lng" files into QString slots, and the library's localization modules.
#include <widgetlib/qtloc.h>
#include <widgetlib/texts.h>

#include <basecore/lngloader.h>

#include <QCoreApplication>
#include <QDir>
#include <QLibraryInfo>
#include <QTranslator>

#include <memory>
#include <new>
#include <vector>

QTLocLoader::ErrorCode QTLocLoader::load(FILE* file, Localization& table) {
  lng_detail::ParsedFile parsed;
  // The shared reader checks the header, keeps every offset inside the block and the block NUL-ended.
  const auto code = static_cast<ErrorCode>(lng_detail::readLngFile(file, table.count, table.stamp, parsed));
  if (code != LOADED || parsed.count <= 0) return code;

  // Each string is its run up to the next offset: offsets that do not rise would give runs of no or negative length.
  const auto* offsets = parsed.offsets.get();
  if (offsets[0] != 0) return INVALID_DATA;
  for (int32_t i = 1; i < parsed.count; ++i)
    if (offsets[i] <= offsets[i - 1]) return INVALID_DATA;

  // Decode everything first, so that a failure leaves every slot as it was.
  std::vector<QString> decoded;
  try {
    decoded.reserve(size_t(parsed.count));
    const char* block = parsed.block.get();
    for (int32_t i = 0; i < parsed.count; ++i) {
      const size_t end = i + 1 < parsed.count ? offsets[i + 1] : parsed.size;
      decoded.push_back(QString::fromUtf8(block + offsets[i], int(end - offsets[i] - 1)));
    }
  } catch (const std::bad_alloc&) {
    return OUT_OF_MEMORY;
  }
  if (table.texts) {
    for (int32_t i = 0; i < parsed.count; ++i)
      if (table.texts[i]) table.texts[i]->swap(decoded[size_t(i)]);
  }
  return LOADED;
}

namespace Loc {

QTModule::QTModule(const char* name_, QTLocLoader::Localization& table_) : Module(name_, false), table(&table_) {}

int QTModule::loadFile(FILE* file) { return loader.load(file, *table); }

GUIModule::GUIModule() : QTModule("widgetlib", widgetlibLocalization) {}

QTLibModule::QTLibModule() = default;

bool QTLibModule::load(const char* folder, const char* language, std::string* error) {
  if (!language || std::string(language) != "rus") return true;
  static const QString kQtRussian = QStringLiteral("qt_ru");
  auto translator = std::make_unique<QTranslator>(QCoreApplication::instance());
  bool loaded = translator->load(kQtRussian, QLibraryInfo::location(QLibraryInfo::TranslationsPath));
  const QString canonical = QDir(QString::fromUtf8(folder ? folder : "")).canonicalPath();
  if (!loaded && !canonical.isEmpty()) loaded = translator->load(kQtRussian, canonical);
  if (loaded && QCoreApplication::installTranslator(translator.get())) {
    translator.release();  // the application object owns it now
    return true;
  }
  const QString shown = canonical + QDir::separator() + kQtRussian;
  makeError(shown.toUtf8().toStdString(), 0, error);
  return false;
}

}  // namespace Loc
