#include "settings/zoziduv_table.h"

#include "catalogue.h"

#include <widgetlib/emessage.h>

#include <QAbstractItemView>
#include <QHeaderView>

#include <openssl/crypto.h>

#include <arpa/inet.h>

namespace {

using namespace ZOZIDUV::Client;

enum TypeCode : uint32_t {
  kBool = 0,
  kPort = 1,
  kNumber = 2,
  kAddress = 3,
  kEnum = 4,
  kString = 6,
  kQcd = 10,
};

const QString* kHeaders[] = {&tt::Name, &tt::Value, nullptr};

QString utf8(const std::string& text) { return QString::fromUtf8(text.data(), static_cast<int>(text.size())); }

QString enumName(const EnumParam& p) {
  for (const ZOZIDUV::Variant* v = p.variants; v && (v->text || v->storeName); ++v) {
    if (v->value == p.value) return v->text ? QString::fromUtf8(*v->text) : QString();
  }
  return {};
}

// The text after the marker names the off state; anything but exactly two parts is shown whole.
QStringList helpParts(const QString& help) { return help.split(QString::fromUtf8(BoolParam::HelpMarker())); }

bool parseUnsigned(const QString& text, quint64& out) {
  bool ok = false;
  out = text.toULongLong(&ok, 10);
  return ok && !text.startsWith('+') && !text.startsWith('-') && !text.contains(' ');
}

}  // namespace

QString ZOziduvTableModel::maskedSecret() { return QStringLiteral("********"); }

ZOziduvTableModel::ZOziduvTableModel(ParamGroup* group)
    : ETableModelEx(2, kHeaders), group_(group), params(group->params) {}

ZOziduvTableModel::~ZOziduvTableModel() = default;

QString ZOziduvTableModel::getCell(int row, int column) const {
  Param* p = param(row);
  if (column == 0) return QString::fromUtf8(p->labelText());
  switch (p->typeCode()) {
    case kBool:
      return static_cast<BoolParam*>(p)->value ? tt::Enabled : tt::Disabled;
    case kPort:
      return QString::number(static_cast<PortParam*>(p)->value);
    case kNumber:
      return QString::number(static_cast<UIntParam*>(p)->value);
    case kAddress:
    case kString:
      return utf8(static_cast<StStParam*>(p)->value);
    case kEnum:
      return enumName(*static_cast<EnumParam*>(p));
    case kQcd:
      // The secret itself is never shown: off, or a row of asterisks.
      return static_cast<QcdSParam*>(p)->value == "no" ? tt::No : maskedSecret();
    default:
      return {};
  }
}

QString ZOziduvTableModel::getCellToolTip(int row, int column) const {
  Param* p = param(row);
  const QString help = QString::fromUtf8(p->helpText());
  const bool boolean = p->typeCode() == kBool;
  if (column == 0) {
    if (help.isEmpty()) return QString::fromUtf8(p->labelText());
    QString shown = help;
    if (boolean)
      shown.replace(QString::fromUtf8(BoolParam::HelpMarker()), QString::fromUtf8(BoolParam::HelpMarkerReplaceBy()));
    return shown;
  }
  if (column == 1) {
    QString tip = getCell(row, column);
    if (help.isEmpty()) return tip;
    const QStringList parts = helpParts(help);
    if (boolean && parts.size() == 2) return tip + "\n\n" + parts[static_cast<BoolParam*>(p)->value ? 0 : 1];
    return tip + "\n\n" + help;
  }
  return help;
}

int ZOziduvTableModel::getCellType(int row, int column) const {
  if (column == 0) return CELL_TEXT;
  switch (param(row)->typeCode()) {
    case kBool:
      return CELL_CHECK_BOX;
    case kPort:
    case kNumber:
    case kAddress:
    case kString:
      return CELL_EDIT_BOX;
    case kEnum:
    case kQcd:
      return CELL_COMBO_BOX;
    default:
      return CELL_TEXT;
  }
}

bool ZOziduvTableModel::getCheckBox(int row, int) const {
  Param* p = param(row);
  return p->typeCode() == kBool && static_cast<BoolParam*>(p)->value;
}

void ZOziduvTableModel::setCheckBox(int row, int, bool on) {
  Param* p = param(row);
  if (p->typeCode() == kBool) static_cast<BoolParam*>(p)->value = on;
}

void ZOziduvTableModel::fillComboBox(int row, int, EComboBox* box) {
  Param* p = param(row);
  if (p->typeCode() == kEnum) {
    for (const ZOZIDUV::Variant* v = static_cast<EnumParam*>(p)->variants; v && (v->text || v->storeName); ++v)
      box->add(v->text ? QString::fromUtf8(*v->text) : QString());
  } else if (p->typeCode() == kQcd) {
    box->setEditable(true);
    box->add(tt::GenerateRandom);
    box->add(tt::No);
  }
}

void ZOziduvTableModel::setComboBox(int row, int, EComboBox* box) {
  Param* p = param(row);
  if (p->typeCode() == kEnum) {
    auto* e = static_cast<EnumParam*>(p);
    const int index = box->currentIndex();
    int i = 0;
    for (const ZOZIDUV::Variant* v = e->variants; v && (v->text || v->storeName); ++v, ++i) {
      if (i == index) {
        e->value = v->value;
        return;
      }
    }
    return;
  }
  if (p->typeCode() != kQcd) return;
  auto* q = static_cast<QcdSParam*>(p);
  const QString text = box->currentText();
  // The mask (or the store's placeholder) left as it was keeps the secret.
  if (text == maskedSecret() && q->value != "no") return;
  if (text.isEmpty() || text == "auto" || text == tt::GenerateRandom) {
    std::string fresh;
    QcdSParam::genAuto(fresh);
    if (!fresh.empty()) q->value = std::move(fresh);
  } else if (text == "no" || text == tt::No) {
    q->value = "no";
  } else if (QcdSParam::checkFormat(text.toStdString())) {
    q->value = text.toStdString();
  } else {
    EMessage::erro(box->parentWidget(), tt::InvalidQCDSecret);
  }
}

void ZOziduvTableModel::setEditBox(int row, int, EEditBox* edit, const QString& text) {
  Param* p = param(row);
  const QString prefix = tt::SpecifiedInvalidValueForParameterP1.arg(QString::fromUtf8(p->labelText()));
  QWidget* parent = edit ? edit->parentWidget() : nullptr;
  const auto numeric = [&](quint64 minimum, quint64 maximum, quint64& out) {
    if (!parseUnsigned(text, out)) {
      EMessage::erro(parent, prefix + tt::UnsignedDecimalIsExpected);
      return false;
    }
    if (out < minimum || out > maximum) {
      EMessage::erro(parent, prefix + tt::ValueMustBeBetweenP1AndP2.arg(minimum).arg(maximum));
      return false;
    }
    return true;
  };
  quint64 number = 0;
  switch (p->typeCode()) {
    case kPort: {
      auto* port = static_cast<PortParam*>(p);
      // A sign is still a number, only outside the range.
      if (text.startsWith('-') && parseUnsigned(text.mid(1), number)) {
        EMessage::erro(parent, prefix + tt::ValueMustBeBetweenP1AndP2.arg(port->minValue).arg(port->maxValue));
        return;
      }
      if (numeric(port->minValue, port->maxValue, number)) port->value = static_cast<unsigned short>(number);
      return;
    }
    case kNumber: {
      auto* n = static_cast<UIntParam*>(p);
      if (numeric(n->minValue, n->maxValue, number)) n->value = static_cast<unsigned int>(number);
      return;
    }
    case kAddress: {
      in_addr address{};
      const std::string raw = text.toStdString();
      if (inet_pton(AF_INET, raw.c_str(), &address) != 1 || address.s_addr == 0) {
        EMessage::erro(parent, prefix + tt::BadIPAddress);
        return;
      }
      static_cast<StStParam*>(p)->value = raw;
      return;
    }
    case kString:
      static_cast<StStParam*>(p)->value = text.toUtf8().toStdString();
      return;
    default:
      return;
  }
}

ZOziduvTable::ZOziduvTable(QWidget* parent, ParamGroup* group)
    : ETableEx(CELL_TEXT | CELL_CHECK_BOX | CELL_COMBO_BOX | CELL_EDIT_BOX, new ZOziduvTableModel(group), true, parent),
      model(static_cast<ZOziduvTableModel*>(getModel())) {
  setSelectionBehavior(QAbstractItemView::SelectItems);
  setSelectionMode(QAbstractItemView::SingleSelection);
  model->beforeChanges();
  bool loaded = false;
  try {
    loaded = group->load();
  } catch (const char*) {
    loaded = false;
  }
  if (!loaded) {
    EMessage::erro(parent, tt::CannotLoadLocalParametersForSp + QString::fromUtf8(group->name));
    setEnabled(false);
  }
  model->afterChanges();
  setEditTriggers(QAbstractItemView::DoubleClicked | QAbstractItemView::SelectedClicked |
                  QAbstractItemView::EditKeyPressed | QAbstractItemView::AnyKeyPressed);
  horizontalHeader()->setStretchLastSection(true);
}

bool ZOziduvTable::validate(const QString& tabTitle) {
  if (!isEnabled()) return true;
  ParamGroup* group = model->group();
  std::string now;
  {
    CommandStreamOut out(now);
    out.writeCString(group->name);
    group->save(out);
  }
  const bool unchanged = now == group->snapshot;
  OPENSSL_cleanse(now.data(), now.size());
  if (unchanged) return true;
  QString errors;
  for (const Constraint* c : group->constraints) {
    if (c->isViolated()) errors += tt::ErrorSp + utf8(c->message) + "\n";
  }
  if (errors.isEmpty()) return true;
  EMessage::erro(parentWidget(), tt::CanTChangeLocalParametersOnTab + tabTitle + "': \n" + errors);
  return false;
}

void ZOziduvTable::save() {
  if (!isEnabled()) return;
  bool ok = false;
  try {
    ok = model->group()->save();
  } catch (const char*) {
    ok = false;
  }
  if (!ok) EMessage::erro(parentWidget(), tt::CannotSaveLocalParametersForSp + QString::fromUtf8(model->group()->name));
}
