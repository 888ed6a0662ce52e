/*
 * Builds the editor for one policy source: a combo of source kinds above a stack that holds one
 * page per kind. A page fills its widgets from the settings record in its constructor and marks
 * itself current if the record is of its kind. On OK the shown page alone checks its input and
 * writes it into the record through apply, where an empty return means success and other text is
 * the error to show. A page that can't read its certificate or key list clears its valid flag, and
 * the dialog then stops building. In certificate combos the row id is an index into the page's
 * certificate vector, apart from special ids for the "any" and error rows.
 */
#include "policy/lsp_edit_dialog.h"

#include "catalogue.h"
#include "certs/cert_texts.h"

#include <trayapp/window_registry.h>

#include <derkit/pki_alg.h>
#include <derkit/printable_dn.h>
#include <dirmap/dirmap.h>
#include <textutil/textutil.h>
#include <uilogic/certs_controller.h>
#include <uilogic/variants.h>
#include <widgetlib/ecombo.h>
#include <widgetlib/efiledialog.h>
#include <widgetlib/elayouts.h>
#include <widgetlib/emessage.h>
#include <widgetlib/epair.h>
#include <widgetlib/etexteditor.h>

#include <QStackedWidget>

#include <limits>

namespace {

constexpr int kTextEditorOptions = 14;  // save and save-as, find, go-to-line, encoding; no open command
constexpr int kMinTimeout = 5;
constexpr int kTimeoutStep = 10;

// These numbers are written to the record as idType and also serve as combo ids and as keys into
// the variant table for the names, so renumbering them would change the meaning of stored
// settings.
enum IdType : int { kIdKey = 0, kIdIp = 1, kIdDns = 2, kIdEmail = 3, kIdDn = 4, kIdKeyHex = 5 };

// The size is passed along, so a text with an embedded zero byte is not cut short there.
QString utf8(const std::string& text) { return QString::fromUtf8(text.data(), static_cast<int>(text.size())); }
std::string toUtf8(const QString& text) { return text.toUtf8().toStdString(); }

QString idTypeName(int type) { return QString::fromUtf8(ZOZIDUV::PMP_ID_TYPE_VARIANTS[0].getName(type, "")); }

// A stored value the box does not offer (a default of another page, an older setting) selects the first item: a
// box left blank would hand -1 on as the value.
void selectIdOrFirst(EComboPair* pair, int id) {
  // A negative result means that no row has this id. The count check leaves an empty box alone.
  if (pair->setCurrentId(id) < 0 && pair->count() > 0) pair->setCurrentIndex(0);
}

// The table has no length; it ends at the entry where both text and storeName are null.
void addLogLevels(EComboPair* pair, uint32_t selected) {
  for (const ZOZIDUV::Variant* v = ZOZIDUV::LOG_LEVEL_VARIANTS; v->text || v->storeName; ++v)
    pair->add(QString::fromUtf8(*v->text), v->value);
  selectIdOrFirst(pair, static_cast<int>(selected));
}

// The attribute's value, or an empty text.
QString dnAttribute(const std::string& dn, const char* type) {
  std::string value;
  if (!printable_dn_get_attr(dn.c_str(), type, value, PRINTABLE_DN_GET_VALUE)) return {};
  return utf8(value);
}

// The controller reports some failures by throwing a C string; these become false here, so the
// pages have a single failure path. On success certs[i] and tokens[i] are used as a pair.
bool fetchCertificates(std::vector<CertInfo>& certs, std::vector<PKCS11::TokenInfo>& tokens) {
  try {
    VpnCertsController controller;
    return controller.EnumCertificates(0, certs, tokens);
  } catch (const char*) {
    return false;
  }
}

void runCertDetails(QWidget* parent, const std::vector<CertInfo>& certs, const std::vector<PKCS11::TokenInfo>& tokens,
                    int id) {
  // The same id indexes both vectors, so it is checked against both. Special rows must have ids
  // outside that range, and for them nothing opens.
  if (id < 0 || static_cast<size_t>(id) >= certs.size() || static_cast<size_t>(id) >= tokens.size()) return;
  // The details dialog is reached through a function obtained at run time; if there is none, the
  // click does nothing.
  if (trayapp::CertDetailsDialog dialog = trayapp::certDetailsDialog()) dialog(parent, tokens[id], certs[id]);
}

// The subject of the chosen certificate, empty for any personal certificate; false on an error row.
bool chosenSubject(EComboPair* combo, const std::vector<CertInfo>& certs, std::string& subject, QString& error) {
  const int id = combo->getCurrentId();
  // The label of the error row is itself the message, so it can be returned as the error text.
  if (id == kErrorRowId) {
    error = combo->getCurrentText();
    return false;
  }
  // Cleared first, so that a row without a certificate of its own yields an empty subject, which
  // the record reads as "any personal certificate".
  subject.clear();
  if (id >= 0 && static_cast<size_t>(id) < certs.size()) subject = certs[id].subject;
  return true;
}

// Drops the error row once another row is chosen; while it is selected it stays, since it explains
// what is wrong. Both places that add it append it last, so taking it out does not shift the
// selected row.
void removeErrorRow(EComboPair* combo) {
  if (combo->getCurrentId() == kErrorRowId) return;
  const int index = combo->getWidget()->findId(kErrorRowId);
  if (index >= 0) combo->getWidget()->remove(index);
}

}  // namespace

QString certificateLabel(const CertInfo& cert) { return certs::certificateLabel(cert); }

// Selects the row whose subject equals wanted. Row ids are positions in certs, not row numbers:
// for a CA certificate followed by personal A and B, with allowAny, the rows are "any", A with id
// 1 and B with id 2. The vector must therefore keep its order as long as the combo is in use.
void fillCertificateCombo(EComboPair* combo, const std::vector<CertInfo>& certs, const std::string& wanted,
                          bool allowAny) {
  bool found = false;
  if (allowAny) {
    combo->add(tt::AnyPersonalCertificate, kAnyCertificateId);
    // An empty subject is how "any" is stored, so it counts as found and the error row is not
    // added.
    if (wanted.empty()) {
      combo->setCurrentIndex(combo->count() - 1);
      found = true;
    }
  }
  for (size_t i = 0; i < certs.size(); ++i) {
    if (certs[i].kind != CertKindPersonal) continue;
    combo->add(certificateLabel(certs[i]), static_cast<int>(i));
    // With several certificates of the same subject the first one wins.
    if (!found && certs[i].subject == wanted) {
      combo->setCurrentIndex(combo->count() - 1);
      found = true;
    }
  }
  // Reached when the stored certificate is gone, and also for an empty subject where "any" is not
  // allowed. The user then has to pick a certificate, because chosenSubject refuses this row.
  if (!found) {
    combo->add(tt::ErrorPolicyRefersToNonExistentCertificat, kErrorRowId);
    combo->setCurrentIndex(combo->count() - 1);
  }
}

LSPEditPageNone::LSPEditPageNone(QWidget* parent, const LSPcmd::LSPsettings_t& settings) : LSPEditPage(parent) {
  current = settings.sourceKind == 0;
}

QString LSPEditPageNone::apply(LSPcmd::LSPsettings_t& settings) {
  // Only the kind changes; the file name, server and gate fields stay in the record.
  settings.sourceKind = 0;
  return {};
}

LSPEditPageDDP::LSPEditPageDDP(QWidget* parent, EPair* bindTo, const LSPcmd::LSPsettings_t& settings)
    : LSPEditPage(parent) {
  // This is the only page of its mode, so it is current whatever sourceKind says.
  current = true;
  auto* box = new EVBoxLayout(this);
  policyPair = new EComboPair(tt::PolicyColon, this);
  policyPair->add(tt::PassAll, LSPcmd::kDdpPassAll);
  policyPair->add(tt::DropAllExceptDHCP, LSPcmd::kDdpDropAllExceptDhcp);
  policyPair->add(tt::DropAll, LSPcmd::kDdpDropAll);
  selectIdOrFirst(policyPair, static_cast<int>(settings.ddpMode));
  logPair = new EComboPair(tt::LogLevelColon, this);
  addLogLevels(logPair, settings.ddpLogLevel);
  for (EPair* p : {static_cast<EPair*>(policyPair), static_cast<EPair*>(logPair)}) {
    p->bind(bindTo);
    box->addWidget(p);
  }
  box->addStretch(1);
}

// The driver's policy has fields of its own, so sourceKind is left alone. The casts rely on
// selectIdOrFirst having selected a row: an id of -1 would be stored as 4294967295.
QString LSPEditPageDDP::apply(LSPcmd::LSPsettings_t& settings) {
  settings.ddpMode = static_cast<uint32_t>(policyPair->getCurrentId());
  settings.ddpLogLevel = static_cast<uint32_t>(logPair->getCurrentId());
  return {};
}

// Page for a policy read from a file, sourceKind 1. The dialog passes a different historyKey for
// the machine's and the user's policy.
LSPEditPageFile::LSPEditPageFile(QWidget* parent, EPair* bindTo, const QString& historyKey,
                                 const LSPcmd::LSPsettings_t& settings)
    : LSPEditPage(parent) {
  current = settings.sourceKind == 1;
  auto* box = new EVBoxLayout(this);
  auto* row = new EHBoxLayout();
  pathPair = new EComboStatePair(tt::PathColon, historyKey, this);
  pathPair->bind(bindTo);
  pathPair->setEditText(utf8(settings.fileName));
  row->addWidget(pathPair, 1);
  auto* browse = new EButton("...", this);
  browse->setSlotForClick(this, SLOT(onFileBrowse()));
  row->addWidget(browse);
  box->addLayout(row);
  auto* edit = new EButton(tt::EditDots, this);
  edit->setSlotForClick(this, SLOT(onFileEdit()));
  box->addWidget(edit, 0, Qt::AlignRight);
  box->addStretch(1);
}

void LSPEditPageFile::onFileBrowse() {
  // Static, so the filter chosen last is offered again by later calls, also from another instance
  // of the page.
  static QString selectedFilter;
  QString preselected = pathPair->getCurrentText();
  const QString chosen = EFileDialog::open(this, tt::LoadFromFileDots, tt::AllFilesAllFiles,
                                           QString::fromUtf8(agentBinDir()), &selectedFilter, &preselected, nullptr);
  // An empty result leaves the path as it was.
  if (!chosen.isEmpty()) pathPair->setEditText(chosen);
}

void LSPEditPageFile::onFileEdit() {
  ETextEditor editor(this, tt::Policy, QString::fromUtf8(agentBinDir()), kTextEditorOptions);
  if (!editor.openFile(pathPair->getCurrentText())) return;
  // Text that has just been loaded must not count as edited.
  editor.setWindowModified(false);
  editor.setWindowModality(Qt::WindowModal);
  editor.exec();
  // The editor offers save-as, so the file may now have another name; the page follows it.
  if (!editor.getFilePath().isEmpty()) pathPair->setEditText(editor.getFilePath());
}

QString LSPEditPageFile::apply(LSPcmd::LSPsettings_t& settings) {
  const QString path = pathPair->getCurrentText();
  // Checked before the first write, so a refusal leaves the record unchanged. Apart from this the
  // path is taken as typed.
  if (path.isEmpty()) return tt::FilePathMustBeSpecified;
  settings.sourceKind = 1;
  settings.fileName = toUtf8(path);
  return {};
}

// Creates the server, log level and timeout fields that the certificate and key pages share. The
// widgets belong to the page, and the page's own apply reads them back.
void LspServerFields::build(QWidget* page, QBoxLayout* box, EPair* bindTo, const LSPcmd::LspSourceRecord& source) {
  servers = new EEditPair(tt::PolicyServerSColon, page);
  servers->setEditText(utf8(source.servers));
  logLevel = new EComboPair(tt::LogLevelColon, page);
  addLogLevels(logLevel, source.logLevel);
  timeout = new ESpinPair(tt::Timeout, kMinTimeout, std::numeric_limits<int>::max(), kTimeoutStep, page);
  timeout->getWidget()->setSuffix(tt::SpSec);
  // The stored timeout is unsigned. Without the cap a value above 2147483647 would turn negative
  // in the cast, 4294967295 becoming -1; with it the box is given 2147483647.
  timeout->setValue(static_cast<int>(std::min<uint32_t>(source.timeout, std::numeric_limits<int>::max())));
  // The three widgets have different types, so each is cast to the common base to share one loop.
  for (EPair* p : {static_cast<EPair*>(servers), static_cast<EPair*>(logLevel), static_cast<EPair*>(timeout)}) {
    p->bind(bindTo);
    box->addWidget(p);
  }
}

LSPEditPageCert::LSPEditPageCert(QWidget* parent, EPair* bindTo, bool allowAny, const LSPcmd::LSPsettings_t& settings)
    : LSPEditPage(parent) {
  // sourceKind 2 covers both the certificate and the key page; authMethod tells them apart.
  current = settings.sourceKind == 2 && settings.source.authMethod == LSPcmd::kAuthSignature;
  if (!fetchCertificates(certs, tokens)) {
    EMessage::erro(parent, tt::CannotGetCertificateList);
    // The widgets below are never created in this case, so addPage has to test valid before it
    // uses the page.
    valid = false;
    return;
  }
  // The key page writes the same idType field. A type saved with a preshared key is not carried
  // over; the certificate page then starts with the subject DN.
  rememberedIdType =
      settings.source.authMethod == LSPcmd::kAuthSignature ? static_cast<int>(settings.source.idType) : kIdDn;
  // The store's default type (a key id) is no type of a certificate.
  if (rememberedIdType != kIdDns && rememberedIdType != kIdEmail && rememberedIdType != kIdIp) rememberedIdType = kIdDn;
  auto* box = new EVBoxLayout(this);
  auto* row = new EHBoxLayout();
  certPair = new EComboPair(tt::CertificateColon, this);
  certPair->bind(bindTo);
  fillCertificateCombo(certPair, certs, settings.source.certSubject, allowAny);
  row->addWidget(certPair, 1);
  details = new EButton(tt::DetailsDots, this);
  row->addWidget(details);
  box->addLayout(row);
  server.build(this, box, bindTo, settings.source);
  auto* group = new EGroupBox(tt::IKEId, new EVGroupBoxLayout(), this);
  typePair = new EComboPair(tt::TypeColon, group);
  valuePair = new EEditPair(tt::ValueColon, group);
  // The value comes from the certificate and can't be typed in.
  valuePair->getWidget()->setReadOnly(true);
  valuePair->bind(typePair);
  group->addWidget(typePair);
  group->addWidget(valuePair);
  box->addWidget(group);
  box->addStretch(1);

  // Called by hand to fill the type list for the initial certificate, and before the slots are
  // connected, so that building the page does not pass for a user's choice.
  onCertSelected();
  certPair->setSlotForChangeSelection(this, SLOT(onCertSelected()));
  typePair->setSlotForChangeSelection(this, SLOT(onIdTypeSelected()));
  details->setSlotForClick(this, SLOT(onCertDetails()));
}

// Rebuilds the list of IKE id types from what the chosen certificate contains. The cached texts
// are emptied first, so that no value of the previous certificate remains if the new one lacks it
// or can't be read.
void LSPEditPageCert::onCertSelected() {
  typePair->setEnabled(true);
  subjectText.clear();
  ipText.clear();
  dnsText.clear();
  emailText.clear();
  details->setEnabled(false);
  const int id = certPair->getCurrentId();
  if (id != kErrorRowId) removeErrorRow(certPair);
  // Rebuilding the list must not count as a choice of type: onIdTypeSelected would then overwrite
  // rememberedIdType with a passing value.
  typePair->beginChanges();
  typePair->clear();
  if (id >= 0 && static_cast<size_t>(id) < certs.size()) {
    subjectText = utf8(certs[id].subject);
    // A copy is handed to the controller, so the entry in certs, whose subject apply stores, stays
    // as it was listed.
    CertInfo described = certs[id];
    CertExtentions extensions;
    std::string text;
    bool ok = false;
    try {
      ok = VpnCertsController().GetCertDetails(tokens[id], described, extensions, text);
    } catch (const char*) {
      // A failure here is not fatal: the subject is already known, so the DN type can still be
      // offered, but the details button stays disabled.
      ok = false;
    }
    if (ok) {
      ipText = dnAttribute(extensions.subjectAltName, "IP");
      dnsText = dnAttribute(extensions.subjectAltName, "DNS");
      emailText = dnAttribute(extensions.subjectAltName, "EMAIL");
      details->setEnabled(true);
    }
    valuePair->setVisible(true);
    // Only types for which the certificate has a value are offered.
    if (!subjectText.isEmpty()) typePair->add(idTypeName(kIdDn), kIdDn);
    if (!dnsText.isEmpty()) typePair->add(idTypeName(kIdDns), kIdDns);
    if (!emailText.isEmpty()) typePair->add(idTypeName(kIdEmail), kIdEmail);
    if (!ipText.isEmpty()) typePair->add(idTypeName(kIdIp), kIdIp);
    // If the remembered type is missing, the first one is shown but not remembered. With DNS
    // remembered, a certificate without a DNS name shows DN, and the next one that has a DNS name
    // shows DNS again.
    selectIdOrFirst(typePair, rememberedIdType);
  } else {
    valuePair->setVisible(false);
    if (id == kAnyCertificateId) {
      // With "any" the certificate is not known yet, so all four types are offered and the value
      // field is hidden. The error row gets no types at all.
      for (int type : {kIdDn, kIdDns, kIdEmail, kIdIp}) typePair->add(idTypeName(type), type);
      selectIdOrFirst(typePair, rememberedIdType);
    }
  }
  typePair->endChanges();
  // False, because this selection was made by the code and must not replace the type the user
  // chose.
  updateIdValue(false);
}

void LSPEditPageCert::onIdTypeSelected() { updateIdValue(true); }

void LSPEditPageCert::updateIdValue(bool remember) {
  if (remember) rememberedIdType = typePair->getCurrentId();
  valuePair->clearText();
  // Without types, or on a row with a negative id, there is no certificate to take a value from,
  // so the field stays empty.
  if (typePair->count() == 0 || certPair->getCurrentId() < 0) return;
  switch (typePair->getCurrentId()) {
    case kIdIp:
      valuePair->setEditText(ipText);
      break;
    case kIdDns:
      valuePair->setEditText(dnsText);
      break;
    case kIdEmail:
      valuePair->setEditText(emailText);
      break;
    case kIdDn:
      valuePair->setEditText(subjectText);
      break;
    default:
      break;
  }
}

void LSPEditPageCert::onCertDetails() { runCertDetails(this, certs, tokens, certPair->getCurrentId()); }

QString LSPEditPageCert::apply(LSPcmd::LSPsettings_t& settings) {
  const QString servers = server.servers->getEditText();
  if (servers.isEmpty()) return tt::ServerAddressMustBeSpecified;
  std::string subject;
  QString error;
  if (!chosenSubject(certPair, certs, subject, error)) return error;
  // Catches a certificate that offered no type at all, which leaves the type box empty. The record
  // is written only after this last check.
  if (typePair->getCurrentId() < 0) return tt::IKEIdValueMustBeSpecified;
  settings.sourceKind = 2;
  settings.source.authMethod = LSPcmd::kAuthSignature;
  settings.source.idType = static_cast<uint32_t>(typePair->getCurrentId());
  // The certificate supplies the value, so only the type is stored. Clearing also removes an id
  // that the key page may have saved earlier.
  settings.source.idValue.clear();
  settings.source.servers = toUtf8(servers);
  settings.source.logLevel = static_cast<uint32_t>(server.logLevel->getCurrentId());
  settings.source.certSubject = subject;
  settings.source.timeout = static_cast<uint32_t>(server.timeout->getValue());
  return {};
}

LSPEditPageKey::LSPEditPageKey(QWidget* parent, EPair* bindTo, const LSPcmd::LSPsettings_t& settings)
    : LSPEditPage(parent) {
  current = settings.sourceKind == 2 && settings.source.authMethod == LSPcmd::kAuthPresharedKey;
  // The key list is needed only while the combo is filled, so it is local, unlike the certificate
  // page's vectors; apply works from the row text.
  std::vector<PresharedKeyInfo> keys;
  std::vector<PKCS11::TokenInfo> tokens;
  bool ok = false;
  try {
    ok = VpnCertsController().EnumPresharedKeys(keys, tokens);
  } catch (const char*) {
    ok = false;
  }
  if (!ok) {
    EMessage::erro(parent, tt::CannotGetPreSharedKeyList);
    valid = false;
    return;
  }
  auto* box = new EVBoxLayout(this);
  keyPair = new EComboPair(tt::KeyColon, this);
  keyPair->bind(bindTo);
  int match = -1;
  for (const PresharedKeyInfo& key : keys) {
    // Key rows all have id 0, which only sets them apart from the error row. A key is identified
    // by its name, so the selection below goes by row index.
    keyPair->add(utf8(key.name), 0);
    if (match < 0 && key.name == settings.source.pskName) match = keyPair->count() - 1;
  }
  if (match >= 0) {
    keyPair->setCurrentIndex(match);
  } else if (!keys.empty()) {
    keyPair->add(tt::ErrorPolicyRefersToNonExistentKey, kErrorRowId);
    // A policy with no key name yet starts on the first key, and the onKeySelected call at the end
    // of the constructor removes the error row again. A name that is set but not in the list
    // selects the error row.
    keyPair->setCurrentIndex(settings.source.pskName.empty() ? 0 : keyPair->count() - 1);
  } else {
    // With no keys this is the only row, and apply refuses it with this text.
    keyPair->add(tt::ErrorDatabaseDoesNotContainPreSharedKeys, kErrorRowId);
    keyPair->setCurrentIndex(keyPair->count() - 1);
  }
  box->addWidget(keyPair);
  server.build(this, box, bindTo, settings.source);
  auto* group = new EGroupBox(tt::IKEId, new EVGroupBoxLayout(), this);
  typePair = new EComboPair(tt::TypeColon, group);
  for (int type : {kIdIp, kIdDns, kIdKey, kIdKeyHex}) typePair->add(idTypeName(type), type);
  // A type this page does not offer, such as the DN saved by the certificate page, falls back to
  // the first one, the IP address.
  selectIdOrFirst(typePair, static_cast<int>(settings.source.idType));
  valuePair = new EEditPair(tt::ValueColon, group);
  valuePair->setEditText(utf8(settings.source.idValue));
  valuePair->bind(typePair);
  group->addWidget(typePair);
  group->addWidget(valuePair);
  box->addWidget(group);
  box->addStretch(1);
  keyPair->setSlotForChangeSelection(this, SLOT(onKeySelected()));
  // Needed once by hand, to drop an error row that was added above but not selected.
  onKeySelected();
}

void LSPEditPageKey::onKeySelected() { removeErrorRow(keyPair); }

// Checks everything first and writes the record only at the end, so a refused input changes
// nothing in it. certSubject is not touched.
QString LSPEditPageKey::apply(LSPcmd::LSPsettings_t& settings) {
  const QString servers = server.servers->getEditText();
  if (servers.isEmpty()) return tt::ServerAddressMustBeSpecified;
  if (keyPair->getCurrentId() == kErrorRowId) return keyPair->getCurrentText();
  const QString name = keyPair->getCurrentText();
  const int type = typePair->getCurrentId();
  if (type < 0) return tt::IKEIdValueMustBeSpecified;
  QString value = valuePair->getEditText();
  // An empty id is allowed for the two key types, where it is derived from the key's name; the
  // other types need a typed value.
  if (value.isEmpty()) {
    if (type == kIdKey) {
      value = name;
    } else if (type == kIdKeyHex) {
      for (const QChar c : name) {
        // Latin-1 has one byte per character up to 0xFF. A character above that would be replaced
        // in the conversion, and the hex text would stand for a different name.
        if (c.unicode() > 0xFF) return tt::KeyNameOutsideLatin1;
      }
      // Two hex digits per character: the name "key1" gives "6b657931".
      value = QString::fromLatin1(name.toLatin1().toHex());
    } else {
      return tt::IKEIdValueMustBeSpecified;
    }
  }
  settings.sourceKind = 2;
  settings.source.authMethod = LSPcmd::kAuthPresharedKey;
  settings.source.pskName = toUtf8(name);
  settings.source.idType = static_cast<uint32_t>(type);
  settings.source.idValue = toUtf8(value);
  settings.source.servers = toUtf8(servers);
  settings.source.logLevel = static_cast<uint32_t>(server.logLevel->getCurrentId());
  settings.source.timeout = static_cast<uint32_t>(server.timeout->getValue());
  return {};
}

// Fields of one gate. The certificate ids index the page's list, which lets LSPEditPageGate::apply
// look them up in its own vector.
LSPGateParamsView::LSPGateParamsView(QWidget* parent, EPair* bindTo, const std::vector<CertInfo>& certList,
                                     const std::vector<PKCS11::TokenInfo>& tokenList, const LSPcmd::LspGate& gate)
    : QWidget(parent), certs(certList), tokens(tokenList) {
  auto* box = new EVBoxLayout(this);
  addressPair = new EEditPair(tt::GateAddressColon, this);
  addressPair->setEditText(utf8(gate.address));
  addressPair->bind(bindTo);
  box->addWidget(addressPair);
  auto* row = new EHBoxLayout();
  certPair = new EComboPair(tt::CertificateColon, this);
  certPair->bind(bindTo);
  // Unlike the certificate page, a gate may always use any personal certificate.
  fillCertificateCombo(certPair, certs, gate.certSubject, true);
  row->addWidget(certPair, 1);
  auto* details = new EButton(tt::DetailsDots, this);
  details->setSlotForClick(this, SLOT(onCertDetails()));
  row->addWidget(details);
  box->addLayout(row);
  destinationPair = new EEditPair(tt::DestinationColon, this);
  destinationPair->setEditText(utf8(gate.selector));
  destinationPair->bind(bindTo);
  box->addWidget(destinationPair);
}

void LSPGateParamsView::onCertDetails() { runCertDetails(this, certs, tokens, certPair->getCurrentId()); }

LSPEditPageGate::LSPEditPageGate(QWidget* parent, EPair* bindTo, const LSPcmd::LSPsettings_t& settings)
    : LSPEditPage(parent) {
  current = settings.sourceKind == 5;
  if (!fetchCertificates(certs, tokens)) {
    EMessage::erro(parent, tt::CannotGetCertificateList);
    valid = false;
    return;
  }
  auto* box = new EVBoxLayout(this);
  // Works on a copy, so the blank gate added for display does not get into the record just by
  // opening the page.
  std::vector<LSPcmd::LspGate> gates = settings.gates;
  // The page has no command to add a gate, so without this an empty list would leave nothing to
  // fill in.
  if (gates.empty()) gates.emplace_back();
  for (const LSPcmd::LspGate& gate : gates) {
    views.push_back(new LSPGateParamsView(this, bindTo, certs, tokens, gate));
    box->addWidget(views.back());
  }
  box->addStretch(1);
}

QString LSPEditPageGate::apply(LSPcmd::LSPsettings_t& settings) {
  settings.gates.clear();
  for (LSPGateParamsView* view : views) {
    const QString address = view->addressPair->getEditText();
    // One gate without an address refuses the whole page. The destination may stay empty and is
    // stored that way.
    if (address.isEmpty()) return tt::ServerAddressMustBeSpecified;
    LSPcmd::LspGate gate;
    QString error;
    if (!chosenSubject(view->certPair, certs, gate.certSubject, error)) return error;
    gate.address = toUtf8(address);
    gate.selector = toUtf8(view->destinationPair->getEditText());
    settings.gates.push_back(std::move(gate));
  }
  // Set only after every gate has passed its checks.
  settings.sourceKind = 5;
  return {};
}

// The mode is the number of the policy tree entry: 1 for the driver default, 2 for the machine's
// policy, 3 for the user's. Other modes get no pages, and built is set only if the whole
// construction succeeds.
LSPEditDialog::LSPEditDialog(QWidget* parent, int mode, LSPcmd::LSPsettings_t& settings)
    : EStateDialog(parent, "LSPEditDialog"), record(settings) {
  setWindowTitle(tt::PolicyOptions);
  auto* root = new EVRootBoxLayout(this);
  auto* row = new EHBoxLayout();
  source = new EComboPair(tt::SourceColon, this);
  row->addWidget(source, 1);
  root->addLayout(row);
  stack = new QStackedWidget(this);
  root->addWidget(stack, 1);
  root->addWidget(new EButtonPanelOKCancel(this));
  // Row n of the combo shows page n of the stack, so the two must be filled in the same order,
  // which addPage sees to.
  connect(source->getWidget(), QOverload<int>::of(&QComboBox::currentIndexChanged), stack,
          &QStackedWidget::setCurrentIndex);

  const LSPcmd::LSPsettings_t& r = settings;
  bool ok = true;
  if (mode == 1) {
    ok = addPage(new LSPEditPageDDP(this, source, r), tt::Driver);
  } else if (mode == 2) {
    // The chain stops at the first page that fails, and the pages after it are not even created.
    // If the certificate list can't be read, the key page does not add a second error message.
    ok = addPage(new LSPEditPageNone(this, r), tt::DefaultDriverPolicy) &&
         addPage(new LSPEditPageFile(this, source, "SystemFile", r), tt::File) &&
         addPage(new LSPEditPageCert(this, source, false, r), tt::PMPServerCertificate) &&
         addPage(new LSPEditPageKey(this, source, r), tt::PMPServerKey);
  } else if (mode == 3) {
    ok = addPage(new LSPEditPageNone(this, r), tt::None) &&
         addPage(new LSPEditPageFile(this, source, "UserFile", r), tt::File) &&
         addPage(new LSPEditPageCert(this, source, true, r), tt::PMPServerCertificate) &&
         addPage(new LSPEditPageGate(this, source, r), tt::IPsecGate);
  } else {
    ok = false;
  }
  if (!ok) return;
  EState::loadState();
  built = true;
}

// Takes over the page: a valid one goes into the stack, an invalid one is deleted and ends the
// building. The failing page has already shown its own message.
bool LSPEditDialog::addPage(LSPEditPage* page, const QString& title) {
  if (!page->valid) {
    delete page;
    return false;
  }
  stack->addWidget(page);
  source->add(title, stack->count() - 1);
  // The first current page wins; the property on the stack records that the choice is made. If no
  // page matches the record, the first row and page remain selected, as Qt selects the first one
  // added.
  if (page->current && !stack->property("chosen").toBool()) {
    stack->setProperty("chosen", true);
    source->setCurrentIndex(stack->count() - 1);
    stack->setCurrentIndex(stack->count() - 1);
  }
  return true;
}

LSPEditPage* LSPEditDialog::shownPage() const { return qobject_cast<LSPEditPage*>(stack->currentWidget()); }

// Input on pages that are not shown is dropped. On an error the dialog stays open with the fields
// as they are, so the user can correct them.
void LSPEditDialog::accept() {
  LSPEditPage* page = shownPage();
  // The stack is empty if no page could be built, and then there is nothing to apply.
  if (!page) return;
  const QString error = page->apply(record);
  if (!error.isEmpty()) {
    EMessage::erro(this, error);
    return;
  }
  EStateDialog::accept();
}
