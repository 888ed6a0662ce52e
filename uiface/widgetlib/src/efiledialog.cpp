// The file dialogs with remembered folders and filters.
#include <widgetlib/efiledialog.h>
#include <widgetlib/emessage.h>
#include <widgetlib/esettings.h>
#include <widgetlib/texts.h>

#include <widgetlib/plain_text.h>

#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QWidget>

namespace {

// Runs the open, save and multiple-choice file dialogs through one method and remembers, per key,
// the last folder and name filter. Each public call passes its mode to run, which works out the
// starting folder and filter, shows the dialog, completes a saved name with the filter's
// extension, and stores folder and filter only once a choice stands. A cancelled dialog yields an
// empty result and leaves the settings as they were.
const QString kGroup = QStringLiteral("EFileDialog");

// The canonical form of a folder; a folder that does not exist keeps its cleaned form.
QString canonicalFolder(const QString& folder) {
  if (folder.isEmpty()) return QString();
  const QString canonical = QFileInfo(folder).canonicalFilePath();
  // canonicalFilePath returns an empty string for a missing path, so "/data/../tmp/new" becomes
  // "/tmp/new" by cleaning alone when it does not exist.
  return canonical.isEmpty() ? QDir::cleanPath(folder) : canonical;
}

}  // namespace

// Reads the first pattern only: "Text (*.txt *.log)" gives "txt" and "Archives (*.tar.gz)" gives
// "tar.gz". A filter without "(*." gives an empty string.
QString EFileDialog::filterExtension(const QString& filter) {
  const int mark = filter.indexOf(QStringLiteral("(*."));
  if (mark < 0) return QString();
  QString extension;
  for (int i = mark + 3; i < filter.size(); ++i) {
    const QChar c = filter[i];
    if (c == QLatin1Char(' ') || c == QLatin1Char(')')) break;
    extension += c;
  }
  // "(*.*)" stands for any name: it gives no extension to add.
  if (extension.contains(QLatin1Char('*')) || extension.contains(QLatin1Char('?'))) return QString();
  return extension;
}

QString EFileDialog::open(QWidget* parent, const QString& caption, const QString& filters, const QString& folder,
                          QString* selectedFilter, QString* file, const char* key) {
  return run(parent, caption, filters, folder, selectedFilter, file, key, Open).file;
}

QString EFileDialog::save(QWidget* parent, const QString& caption, const QString& filters, const QString& folder,
                          QString* selectedFilter, QString* file, const char* key) {
  return run(parent, caption, filters, folder, selectedFilter, file, key, Save).file;
}

QStringList EFileDialog::multi(QWidget* parent, const QString& caption, const QString& filters, const QString& folder,
                               QString* selectedFilter, QString* file, const char* key) {
  // The list holds all chosen files, while *file receives only the first.
  return run(parent, caption, filters, folder, selectedFilter, file, key, Multi).files;
}

EFileDialog::Result EFileDialog::run(QWidget* parent, const QString& caption, const QString& filters,
                                     const QString& folder, QString* selectedFilter, QString* file, const char* key,
                                     Method method) {
  Result result;
  QString folderKey;
  if (key != nullptr) {
    folderKey = QString::fromUtf8(key);
  } else {
    // Without a key the parent's class name tells the entries apart, as in "DirEStateDialog" and
    // "DirEStateDialog_Filter", so calls from the same class share a folder unless they pass keys.
    folderKey = QStringLiteral("Dir");
    if (parent) folderKey += QLatin1String(parent->metaObject()->className());
  }
  const QString filterKey = folderKey + QStringLiteral("_Filter");

  QString localFilter;
  // Refers to the caller's string if there is one, so the defaults below are written into it even
  // when the dialog is then cancelled.
  QString& filter = selectedFilter ? *selectedFilter : localFilter;
  {
    ESettings settings(kGroup);
    if (filter.isEmpty()) filter = settings.value(filterKey).toString();
    if (filter.isEmpty() && !filters.isEmpty()) {
      // The caller's filter wins, then the remembered one, then the first in the list: "Text
      // (*.txt);;All (*)" gives "Text (*.txt)".
      const int semicolon = filters.indexOf(QLatin1Char(';'));
      filter = semicolon < 0 ? filters : filters.left(semicolon);
    }
  }

  const bool suggested = file != nullptr && !file->isEmpty();
  QString start;
  QString suggestedName;
  if (suggested) {
    const QFileInfo info(*file);
    start = info.path();
    // A bare name such as "a.txt" has the path ".", which is no real wish for a folder; clearing
    // it lets the remembered folder apply.
    if (start == QStringLiteral(".")) start.clear();
    suggestedName = info.fileName();
  }
  if (start.isEmpty()) start = ESettings(kGroup).value(folderKey).toString();
  // The folder argument counts only while neither the suggested file nor the settings name one.
  if (start.isEmpty()) start = QDir::toNativeSeparators(canonicalFolder(folder));

  QString title = caption;
  if (title.isEmpty()) title = wltext::text(method == Save ? wltext::SaveToFile : wltext::OpenFile);
  QFileDialog dialog(parent, title, start, filters);
  dialog.setObjectName(QStringLiteral("EFileDialog"));
  if (!filter.isEmpty()) dialog.selectNameFilter(filter);
  switch (method) {
    case Open:
      dialog.setFileMode(QFileDialog::ExistingFile);
      break;
    case Multi:
      dialog.setFileMode(QFileDialog::ExistingFiles);
      break;
    case Save:
      dialog.setFileMode(QFileDialog::AnyFile);
      dialog.setAcceptMode(QFileDialog::AcceptSave);
      break;
  }
  if (!suggestedName.isEmpty()) dialog.selectFile(suggestedName);
  if (dialog.exec() != QDialog::Accepted) return result;
  const QStringList chosen = dialog.selectedFiles();
  if (chosen.isEmpty() || chosen.first().isEmpty()) return result;
  filter = dialog.selectedNameFilter();

  QString name = chosen.first();
  if (method == Save) {
    // A name without a dot gets the filter's extension: "report" becomes "report.txt", while
    // "notes.v2" stays. The dialog could only ask about overwriting the name as typed, so the
    // completed name needs its own question, and a refusal returns an empty result with nothing
    // stored.
    if (!QFileInfo(name).fileName().contains(QLatin1Char('.'))) {
      const QString extension = filterExtension(filter);
      if (!extension.isEmpty()) {
        name += QLatin1Char('.') + extension;
        // A file name may look like markup; the message box would render it so and drop the question's line break.
        const QString question = wltext::text(wltext::AlreadyExistsReplace).arg(QDir::toNativeSeparators(name));
        if (QFileInfo::exists(name) &&
            !EMessage::warn(parent, widgetlib_detail::shownAsWritten(question, Qt::WhiteSpaceNormal)))
          return result;
      }
    }
  }

  const QFileInfo info(name);
  // Only the folder is made canonical, since a file about to be saved may not exist yet and would
  // have no canonical path. *file therefore can differ from the returned name where links are
  // involved.
  const QString chosenFolder = canonicalFolder(info.absolutePath());
  if (file != nullptr) *file = chosenFolder + QLatin1Char('/') + info.fileName();
  ESettings settings(kGroup);
  settings.setValue(folderKey, chosenFolder);
  settings.setValue(filterKey, filter);
  if (method == Multi) {
    result.files = chosen;
  } else {
    result.file = name;
  }
  return result;
}
