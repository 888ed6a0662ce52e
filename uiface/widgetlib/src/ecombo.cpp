// Combo boxes over the list box's item model: choices by id or data, batches, type-ahead, and the kept history.
#include <widgetlib/ecombo.h>
#include <widgetlib/esettings.h>

#include <QApplication>
#include <QCompleter>
#include <QKeyEvent>
#include <QLineEdit>
#include <QToolTip>

#include <algorithm>
#include <vector>

// Fills, searches and selects in a combo box whose rows are EBoxItem objects in one EBoxModel,
// shared by the box and its popup list. Lookups by id, data or text end in choose, which selects
// the row and also notes it, so that endChanges can select it again after a batch. Key presses on
// the closed box and, through the event filter, on the open list meet in processSearch, which
// keeps the typed prefix in searchText. EComboState builds an editable box on this, which loads
// its texts from the settings when made and writes them back when destroyed.
EEnumerator::~EEnumerator() = default;

QString EEnumerator::getMultiText() { return {}; }

EComboBoxListView::EComboBoxListView(QWidget* parent) : QListView(parent) {}

EComboBox::EComboBox(QWidget* parent) : QComboBox(parent), list(new EComboBoxListView) {
  list->setWordWrap(false);
  list->setWrapping(false);
  list->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  setView(list);  // the combo box owns the list from here
  boxModel = new EBoxModel(list);
  setModel(boxModel);
  // Qt calls the filter installed last first, so installing after setView lets eventFilter see the
  // list's keys ahead of the combo box's own popup handling.
  list->installEventFilter(this);
}

EComboBox::~EComboBox() {
  // The base class deletes the list only after this body has run, so the filter goes first and no
  // event of the list reaches eventFilter while the model is being deleted.
  list->removeEventFilter(this);
  delete boxModel;
}

void EComboBox::add(const QString& text) { boxModel->append(new EBoxItem(nullptr, text, nullptr)); }
void EComboBox::add(const QString& text, int id) { boxModel->append(new EBoxItem(nullptr, text, id)); }
void EComboBox::add(const QPixmap* picture, const QString& text, void* userData) {
  boxModel->append(new EBoxItem(picture, text, userData));
}
void EComboBox::add(const QPixmap* picture, const QString& text, int id) {
  boxModel->append(new EBoxItem(picture, text, id));
}
void EComboBox::add(EEnumerator& e, bool sorted) { addFrom(e, sorted, false); }
void EComboBox::addId(EEnumerator& e, bool sorted) { addFrom(e, sorted, true); }

// Collects the enumerator's items in a vector of its own before touching the model, so they reach
// the box in one append inside one batch.
void EComboBox::addFrom(EEnumerator& e, bool sorted, bool withIds) {
  beginChanges();
  ObjectVector<EBoxItem> added;
  while (e.next()) {
    added.append(withIds ? new EBoxItem(e.getPicture(), e.getText(), e.getId())
                         : new EBoxItem(e.getPicture(), e.getText(), e.getData()));
  }
  // Sorting covers only the new items: rows already in the box keep their places ahead of them.
  // The comparison gets the addresses of two vector elements, each itself a pointer, hence the
  // double dereference.
  if (sorted) {
    added.sort([](const void* a, const void* b) {
      return (*static_cast<EBoxItem* const*>(a))
          ->getText()
          .compare((*static_cast<EBoxItem* const*>(b))->getText(), Qt::CaseInsensitive);
    });
  }
  boxModel->appendSteal(added);
  endChanges();
}

void EComboBox::insert(int index, const QString& text) {
  boxModel->insert(index, new EBoxItem(nullptr, text, nullptr));
}
void EComboBox::insert(int index, const QStringList& texts) { boxModel->insert(index, texts); }
void EComboBox::remove(int index) { boxModel->remove(index); }
void EComboBox::clear() { boxModel->removeAll(); }
void EComboBox::sort() { boxModel->sort(0, Qt::AscendingOrder); }

void EComboBox::choose(int index) {
  rememberedIndex = index;
  QComboBox::setCurrentIndex(index);
}

void EComboBox::setCurrentIndex(int index) { choose(index); }

int EComboBox::setCurrentId(int id) {
  // The index goes to choose unchecked, so a negative one clears the selection, whereas
  // setCurrentData leaves the old selection alone in that case.
  const int index = findId(id);
  choose(index);
  return index;
}

int EComboBox::setCurrentData(const void* userData) {
  const int index = findData(userData);
  if (index >= 0) choose(index);
  return index;
}

// Takes the first row whose text matches exactly, case included. Without a match an editable box
// just shows the text in its field, while a fixed one loses its selection through choose(-1); both
// return -1.
int EComboBox::setCurrentText(const QString& text) {
  int index = -1;
  for (int i = 0; i < boxModel->count() && index < 0; ++i) {
    if (boxModel->item(i)->getText() == text) index = i;
  }
  if (index < 0 && isEditable()) {
    setEditText(text);
    return -1;
  }
  choose(index);
  return index;
}

int EComboBox::getCurrentId() const {
  const int index = currentIndex();
  return index < 0 ? -1 : boxModel->item(index)->getId();
}

void* EComboBox::getCurrentData() const {
  const int index = currentIndex();
  return index < 0 ? nullptr : boxModel->item(index)->getData();
}

int EComboBox::findId(int id) const { return boxModel->findId(id); }
int EComboBox::findData(const void* userData) const { return boxModel->findData(userData); }
int EComboBox::getId(int index) const { return boxModel->item(index)->getId(); }
void EComboBox::setId(int index, int id) { boxModel->item(index)->setId(id); }
void* EComboBox::getData(int index) const { return boxModel->item(index)->getData(); }
void EComboBox::setData(int index, void* userData) { boxModel->item(index)->setData(userData); }

void EComboBox::beginChanges() {
  // -2 means that nothing was chosen during the batch. -1 cannot serve for that, as it is a real
  // choice that clears the selection.
  rememberedIndex = -2;
  boxModel->beginChanges();
}

void EComboBox::endChanges() {
  boxModel->endChanges();
  // The model finishes first, so the remembered index is applied to the final rows. With no choice
  // made in the batch the selection is left to the model and Qt.
  if (rememberedIndex != -2) QComboBox::setCurrentIndex(rememberedIndex);
}

void EComboBox::fixWidth(int width) {
  setFixedWidth(width);
  list->setFixedWidth(width);
  list->updateGeometry();
}

void EComboBox::resizeEvent(QResizeEvent* event) {
  QComboBox::resizeEvent(event);
  list->setFixedWidth(width());
  list->updateGeometry();
}

// Hears each change of the index, whether made by the user or by code; activated, used below,
// comes from the user's own choice in the box. The unique connection keeps a repeated call from
// running the slot twice per change.
void EComboBox::setSlotForChangeSelection(QObject* receiver, const char* slot) {
  connect(this, SIGNAL(currentIndexChanged(int)), receiver, slot, Qt::UniqueConnection);
}

void EComboBox::setSlotForUserChangeSelection(QObject* receiver, const char* slot) {
  connect(this, SIGNAL(activated(int)), receiver, slot, Qt::UniqueConnection);
}

void EComboBox::setSlotForChangeText(QObject* receiver, const char* slot) {
  connect(this, SIGNAL(editTextChanged(QString)), receiver, slot, Qt::UniqueConnection);
}

void EComboBox::showToolTip(const QString& text) {
  QPoint at = mapToGlobal(QPoint(0, 0));
  // With the popup open the tip moves up by two box heights: for a box 24 pixels high at y 300 it
  // is asked for at y 252.
  if (list->isVisible()) at.ry() -= 2 * height();
  QToolTip::showText(at, text, this);
}

// Returns true when the key was used up by the search and false when the caller should let it
// continue. For rows "Berlin" and "Boston", B finds row 0, then o makes "Bo" and finds row 1; a
// following x beeps and leaves the prefix at "Bo", so the next key extends the last prefix that
// matched.
bool EComboBox::processSearch(QKeyEvent* event) {
  if (event->type() != QEvent::KeyPress) return false;
  if (event->key() == Qt::Key_Backspace) {
    if (!searchText.isEmpty()) {
      searchText.chop(1);
      showToolTip(searchText);
    }
    event->accept();
    return true;
  }
  if (event->key() == Qt::Key_Escape) {
    // Without a search to cancel, Escape is passed on, so it can still close the dialog around the
    // box.
    if (searchText.isEmpty()) return false;
    searchText.clear();
    showToolTip(searchText);
    event->accept();
    return true;
  }
  // Keys without a printable character (Return, Enter, Tab...) are no search: they go on to the box and its dialog.
  if (event->text().isEmpty() || !event->text().at(0).isPrint()) return false;
  const QString candidate = searchText + event->text();
  int found = -1;
  for (int i = 0; i < boxModel->count() && found < 0; ++i) {
    const QString& text = boxModel->item(i)->getText();
    if (!text.isEmpty() && text.startsWith(candidate, Qt::CaseInsensitive)) found = i;
  }
  if (found >= 0) {
    if (list->isVisible()) {
      // In an open popup the search only moves the list's highlight; the box keeps its selection
      // until the user confirms.
      list->setCurrentIndex(boxModel->index(found, 0));
    } else {
      choose(found);
    }
    searchText = candidate;
  } else {
    QApplication::beep();
  }
  event->accept();
  if (!searchText.isEmpty()) showToolTip(searchText);
  return true;
}

void EComboBox::keyPressEvent(QKeyEvent* event) {
  if (!isEditable() && processSearch(event)) return;
  QComboBox::keyPressEvent(event);
}

void EComboBox::focusOutEvent(QFocusEvent* event) {
  searchText.clear();
  QComboBox::focusOutEvent(event);
}

// Handles the keys of the open list. Unlike keyPressEvent it does not ask isEditable, so
// type-ahead in the popup works for editable boxes too.
bool EComboBox::eventFilter(QObject* watched, QEvent* event) {
  if (watched != list) return QComboBox::eventFilter(watched, event);
  switch (event->type()) {
    case QEvent::KeyPress: {
      auto* key = static_cast<QKeyEvent*>(event);
      if (key->key() == Qt::Key_Escape) {
        // Escape works in two steps: the first press drops the typed prefix, the next one closes
        // the popup.
        if (!searchText.isEmpty()) {
          searchText.clear();
          QToolTip::hideText();
        } else {
          hidePopup();
        }
        key->accept();
        return true;
      }
      const bool alt = key->modifiers() & Qt::AltModifier;
      if ((alt && (key->key() == Qt::Key_Up || key->key() == Qt::Key_Down)) ||
          (key->key() == Qt::Key_F4 && key->modifiers() == Qt::NoModifier)) {
        hidePopup();
        key->accept();
        return true;
      }
      // Return and Enter must pass through, since the popup's own handling of them makes the
      // highlighted row the selection.
      if (key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter) return false;
      return processSearch(key);
    }
    case QEvent::Show:
    case QEvent::Hide:
      searchText.clear();
      return false;
    case QEvent::ShortcutOverride:
      // Claiming the override makes Qt deliver Escape as a plain key press to the case above.
      // Otherwise a shortcut such as the one in EDialog could take it and close the whole dialog.
      if (static_cast<QKeyEvent*>(event)->key() == Qt::Key_Escape) {
        event->accept();
        return true;
      }
      return false;
    default:
      return false;
  }
}

// The parent only supplies its class name for the settings group; the box itself starts without a
// parent. Boxes with the same parent class and key share one history, and renaming that class
// leaves the old history behind.
EComboState::EComboState(QWidget* parent, const QString& historyKey)
    : EComboBox(nullptr),
      group(QStringLiteral("EComboStatePair_") + QLatin1String(parent ? parent->metaObject()->className() : "")),
      key(historyKey) {
  setMaxCount(kMaxItems);
  setEditable(true);
  // Only setEditText changes the history: Qt's own insert on Return would find no room in the item model, select
  // the missing row and empty the field before activateText is seen. Its completer would also swap a typed text
  // for a stored one that differs only in case, and the history keeps those apart.
  setInsertPolicy(QComboBox::NoInsert);
  if (QCompleter* typed = completer()) typed->setCaseSensitivity(Qt::CaseSensitive);
  ESettings settings(group);
  ESettingsReadArray history(settings, key);
  // The box keeps kMaxItems texts: a longer history in the file (a damaged one) is not read past them.
  while (!history.end() && history.getIndex() < kMaxItems)
    m()->append(new EBoxItem(nullptr, history.read().toString(), nullptr));
}

// Runs before the base destructor deletes the model, so the items can still be read.
EComboState::~EComboState() {
  ESettings settings(group);
  ESettingsWriteArray history(settings, key);
  for (int i = 0; i < std::min(m()->count(), kMaxItems); ++i) history.write(m()->item(i)->getText());
}

// Shows the text and moves it to the top of the history. With rows A, B, C, the text C is removed
// from row 2 and inserted at row 0, giving C, A, B; a new text D pushes the last row out once
// maxCount is exceeded. An empty text is shown but not stored.
void EComboState::setEditText(const QString& text) {
  if (maxCount() == 0 || text.isEmpty()) {
    QComboBox::setEditText(text);
    return;
  }
  int found = -1;
  for (int i = 0; i < m()->count() && found < 0; ++i) {
    if (m()->item(i)->getText() == text) found = i;
  }
  if (found != 0) {
    if (found > 0) m()->remove(found);
    m()->insert(0, new EBoxItem(nullptr, text, nullptr));
    while (m()->count() > maxCount()) m()->remove(m()->count() - 1);
  }
  setCurrentIndex(0);
}

void EComboState::setSlotForActivateText(QObject* receiver, const char* slot) {
  connect(this, SIGNAL(activateText()), receiver, slot, Qt::UniqueConnection);
}

void EComboState::keyPressEvent(QKeyEvent* event) {
  if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
    // The event is not passed on and stays accepted, so Return here does not press the dialog's
    // default button.
    emit activateText();
    return;
  }
  EComboBox::keyPressEvent(event);
}

void EComboState::showEvent(QShowEvent* event) { EComboBox::showEvent(event); }
