// The labelled fields of a certificate request: each yields one attribute (a subject DN attribute, a subject
// alternative name or an extension) through its setter; the value tables behind the drop-down fields; and the
// check-box-and-list row of the request's signer.
#pragma once

#include <uilogic/cert_records.h>

#include <tokenhub/types.h>
#include <widgetlib/epair.h>

#include <QStringList>
#include <QWidget>

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

class ECheckBox;
class EComboBox;
class QBoxLayout;
class QGroupBox;

class EPairAttr {
public:
  virtual ~EPairAttr() = default;
  virtual EPair* pair() = 0;
  virtual QString value() const = 0;
};

class EEditPairAttr : public EEditPair, public EPairAttr {
public:
  EEditPairAttr(const QString& text, QWidget* parent) : EEditPair(text, parent) {}
  EPair* pair() override { return this; }
  QString value() const override { return getEditText(); }
};

class ESpinPairAttr : public ESpinPair, public EPairAttr {
public:
  ESpinPairAttr(const QString& text, int minimum, int maximum, QWidget* parent)
      : ESpinPair(text, minimum, maximum, 1, parent) {}
  EPair* pair() override { return this; }
  QString value() const override { return QString::number(getValue()); }
};

// One row of a drop-down field's table: what the list shows and what the request carries.
struct AttrChoice {
  const char* text;
  const char* value;
};

// A drop-down field over a table. Not editable: the value of the current row. Editable: the value of the first
// row whose text equals the typed text, else the typed text itself.
class EComboPairAttr : public EComboPair, public EPairAttr {
public:
  // texts[i] shows values[i]. An editable list starts with an empty item.
  EComboPairAttr(const QString& text, const QStringList& shown, const QStringList& carried, bool editableList,
                 QWidget* parent);
  EPair* pair() override { return this; }
  QString value() const override;

private:
  QStringList texts;
  QStringList values;
  bool editable;
};

// The request the extension and alternative-name fields write into, or the subject DN text the subject fields
// append to.
struct RequestTarget {
  std::string* dn = nullptr;
  CertRequestInfo* request = nullptr;
};

class PairAttrList {
public:
  // Stores the value (UTF-8) into the target; non-zero when the value is malformed.
  using Setter = std::function<int(RequestTarget& target, const std::string& name, const std::string& value)>;
  using Refresher = std::function<void(EPairAttr& field, const PKCS11::TokenInfo& token, const CertRequestKeyInfo&)>;

  void add(const std::string& name, EPairAttr* field, Setter setter, Refresher refresher = {});
  size_t size() const { return entries.size(); }
  EPairAttr* field(size_t i) const { return entries[i].field; }
  // Runs the refresher of every field that has one.
  void refresh(const PKCS11::TokenInfo& token, const CertRequestKeyInfo& keyType);

  struct Entry {
    std::string name;
    EPairAttr* field;
  };
  std::vector<Entry> entries;
  std::vector<Setter> setters;
  std::vector<Refresher> refreshers;
};

extern const AttrChoice countryCodes[239];
extern const AttrChoice ekuValues[2];
extern const AttrChoice upnValues[2];

PairAttrList buildSubjectFields(QBoxLayout* layout, QWidget* parent);
PairAttrList buildAltNameFields(QBoxLayout* layout, QWidget* parent);
PairAttrList buildExtensionFields(QGroupBox* group);
// Runs the setters of the non-empty fields in order; on a malformed value shows "Attribute value malformed: %1"
// with the field's label and answers false.
bool collectAttrs(const PairAttrList& list, RequestTarget& target, QWidget* dialog);
// keyword=value normalised (quoted when only the quoted form normalises), appended after a comma.
int appendDnAttr(std::string& dn, const std::string& keyword, const std::string& value);
// Months of private key use: the daemon's lifetimes of imported keys for a GOST R 34.10 key, else 0.
void presetKeyUsagePeriod(EPairAttr& field, const PKCS11::TokenInfo& token, const CertRequestKeyInfo& keyType);

// A check box and a list side by side; the items' data are heap strings that the row owns.
class SignerRow : public QWidget {
public:
  SignerRow(const QString& text, QWidget* parent);
  ~SignerRow() override;
  SignerRow(const SignerRow&) = delete;
  SignerRow& operator=(const SignerRow&) = delete;
  ECheckBox* box() const { return check; }
  EComboBox* list() const { return combo; }
  void addItem(const QString& text, const std::string& subjectDn);
  // The current item's data, or null.
  const std::string* currentData() const;

private:
  ECheckBox* check;
  EComboBox* combo;
};
