/*
 * Turns what the user enters into a subject DN text and the members of a CertRequestInfo. The
 * three build functions create the widgets and register each in a PairAttrList with a setter, and
 * the months field with a refresher too. refresh() hands the token and key type to the refreshers,
 * while collectAttrs() walks the list in order and gives non-empty values to their setters, which
 * write through a RequestTarget. That target must point at a DN string for the subject fields and
 * at a request for the others. SignerRow stands apart and ties list items to subject DNs.
 */
#include "certs/request_fields.h"

#include "catalogue.h"

#include <derkit/oid_map.h>
#include <derkit/printable_dn.h>
#include <uilogic/client_groups.h>
#include <widgetlib/ecombo.h>
#include <widgetlib/einputs.h>
#include <widgetlib/emessage.h>

#include <QBoxLayout>
#include <QGroupBox>
#include <QHBoxLayout>

// The empty first row lets the user leave the country out, because collectAttrs skips empty
// values. Adding a row means changing the size here, in the header and in both column() calls of
// buildSubjectFields. Two rows may carry the same code, as with GB, since the lookup goes from row
// to code.
const AttrChoice countryCodes[239] = {
    {"", ""},
    {"Afghanistan (AF)", "AF"},
    {"Albania (AL)", "AL"},
    {"Algeria (DZ)", "DZ"},
    {"American Samoa (AS)", "AS"},
    {"Andorra (AD)", "AD"},
    {"Angola (AO)", "AO"},
    {"Anguilla (AI)", "AI"},
    {"Antarctica (AQ)", "AQ"},
    {"Antigua, Barbuda (AG)", "AG"},
    {"Argentina (AR)", "AR"},
    {"Armenia (AM)", "AM"},
    {"Aruba (AW)", "AW"},
    {"Australia (AU)", "AU"},
    {"Austria (AT)", "AT"},
    {"Azerbaidjan (AZ)", "AZ"},
    {"Bahamas (BS)", "BS"},
    {"Bahrain (BH)", "BH"},
    {"Bangladesh (BD)", "BD"},
    {"Barbados (BB)", "BB"},
    {"Belgium (BE)", "BE"},
    {"Belize (BZ)", "BZ"},
    {"Benin (BJ)", "BJ"},
    {"Bermuda (BM)", "BM"},
    {"Bielorussia (BY)", "BY"},
    {"Bolivia (BO)", "BO"},
    {"Bosnia-Herzegovina (BA)", "BA"},
    {"Botswana (BW)", "BW"},
    {"Bouvet Island (BV)", "BV"},
    {"Brazil (BR)", "BR"},
    {"British Indian, Terr. (IO)", "IO"},
    {"Brunei Darussalam (BN)", "BN"},
    {"Bulgaria (BG)", "BG"},
    {"Burkina Faso (BF)", "BF"},
    {"Burundi (BI)", "BI"},
    {"Buthan (BT)", "BT"},
    {"Cambodia (KH)", "KH"},
    {"Cameroon (CM)", "CM"},
    {"Canada (CA)", "CA"},
    {"Cape Verde (CV)", "CV"},
    {"Cayman Islands (KY)", "KY"},
    {"Central African Rep. (CF)", "CF"},
    {"Chad (TD)", "TD"},
    {"Chile (CL)", "CL"},
    {"China (CN)", "CN"},
    {"Christmas Island (CX)", "CX"},
    {"Cocos Island (CC)", "CC"},
    {"Colombia (CO)", "CO"},
    {"Comoros (KM)", "KM"},
    {"Congo (CG)", "CG"},
    {"Cook Islands (CK)", "CK"},
    {"Costa Rica (CR)", "CR"},
    {"Croatia (HR)", "HR"},
    {"Cuba (CU)", "CU"},
    {"Cyprus (CY)", "CY"},
    {"Czech Republic (CZ)", "CZ"},
    {"Czechoslovakia (CS)", "CS"},
    {"Denmark (DK)", "DK"},
    {"Djibouti (DJ)", "DJ"},
    {"Dominica (DM)", "DM"},
    {"Dominican Republic (DO)", "DO"},
    {"East Timor (TP)", "TP"},
    {"Ecuador (EC)", "EC"},
    {"Egypt (EG)", "EG"},
    {"El Salvador (SV)", "SV"},
    {"Equatorial Guinea (GQ)", "GQ"},
    {"Estonia (EE)", "EE"},
    {"Ethiopia (ET)", "ET"},
    {"Falkland Island (FK)", "FK"},
    {"Faroe Islands (FO)", "FO"},
    {"Fiji (FJ)", "FJ"},
    {"Finland (FI)", "FI"},
    {"France (FR)", "FR"},
    {"France, European Terr. (FX)", "FX"},
    {"French Southern Terr. (TF)", "TF"},
    {"Gabon (GA)", "GA"},
    {"Gambia (GM)", "GM"},
    {"Georgia (GE)", "GE"},
    {"Germany, Deutschland (DE)", "DE"},
    {"Ghana (GH)", "GH"},
    {"Gibraltar (GI)", "GI"},
    {"Great Britain, UK (GB)", "GB"},
    {"Greece (GR)", "GR"},
    {"Greenland (GL)", "GL"},
    {"Grenada (GD)", "GD"},
    {"Guadeloupe (GP)", "GP"},
    {"Guam (GU)", "GU"},
    {"Guatemala (GT)", "GT"},
    {"Guinea (GN)", "GN"},
    {"Guinea Bissau (GW)", "GW"},
    {"Guyana (GF)", "GF"},
    {"Guyana (GY)", "GY"},
    {"Haiti (HT)", "HT"},
    {"Heard & McDonald Island (HM)", "HM"},
    {"Honduras (HN)", "HN"},
    {"Hong Kong (HK)", "HK"},
    {"Hungary (HU)", "HU"},
    {"Iceland (IS)", "IS"},
    {"India (IN)", "IN"},
    {"Indonesia (ID)", "ID"},
    {"Iran (IR)", "IR"},
    {"Iraq (IQ)", "IQ"},
    {"Ireland (IE)", "IE"},
    {"Israel (IL)", "IL"},
    {"Italy (IT)", "IT"},
    {"Ivory Coast (CI)", "CI"},
    {"Jamaica (JM)", "JM"},
    {"Japan (JP)", "JP"},
    {"Jordan (JO)", "JO"},
    {"Kazachstan (KZ)", "KZ"},
    {"Kenya (KE)", "KE"},
    {"Kirgistan (KG)", "KG"},
    {"Kiribati (KI)", "KI"},
    {"Korea North (KP)", "KP"},
    {"Korea South (KR)", "KR"},
    {"Kuwait (KW)", "KW"},
    {"Laos (LA)", "LA"},
    {"Latvia (LV)", "LV"},
    {"Lebanon (LB)", "LB"},
    {"Lesotho (LS)", "LS"},
    {"Liberia (LR)", "LR"},
    {"Libya (LY)", "LY"},
    {"Liechtenstein (LI)", "LI"},
    {"Lithuania (LT)", "LT"},
    {"Luxembourg (LU)", "LU"},
    {"Macau (MO)", "MO"},
    {"Madagascar (MG)", "MG"},
    {"Malawi (MW)", "MW"},
    {"Malaysia (MY)", "MY"},
    {"Maldives (MV)", "MV"},
    {"Mali (ML)", "ML"},
    {"Malta (MT)", "MT"},
    {"Marshall Islands (MH)", "MH"},
    {"Martinique (MQ)", "MQ"},
    {"Mauritania (MR)", "MR"},
    {"Mauritius (MU)", "MU"},
    {"Mexico (MX)", "MX"},
    {"Micronesia (FM)", "FM"},
    {"Moldavia (MD)", "MD"},
    {"Monaco (MC)", "MC"},
    {"Mongolia (MN)", "MN"},
    {"Montserrat (MS)", "MS"},
    {"Morocco (MA)", "MA"},
    {"Mozambique (MZ)", "MZ"},
    {"Myanmar (MM)", "MM"},
    {"Namibia (NA)", "NA"},
    {"Nauru (NR)", "NR"},
    {"Nepal (NP)", "NP"},
    {"Netherland Antilles (AN)", "AN"},
    {"Netherlands (NL)", "NL"},
    {"Neutral Zone (NT)", "NT"},
    {"New Caledonia (NC)", "NC"},
    {"New Zealand (NZ)", "NZ"},
    {"Nicaragua (NI)", "NI"},
    {"Niger (NE)", "NE"},
    {"Nigeria (NG)", "NG"},
    {"Niue (NU)", "NU"},
    {"Norfolk Island (NF)", "NF"},
    {"Northern Mariana Island (MP)", "MP"},
    {"Norway (NO)", "NO"},
    {"Oman (OM)", "OM"},
    {"Pakistan (PK)", "PK"},
    {"Palau (PW)", "PW"},
    {"Panama (PA)", "PA"},
    {"Papua New Guinea (PG)", "PG"},
    {"Paraguay (PY)", "PY"},
    {"Peru (PE)", "PE"},
    {"Philippines (PH)", "PH"},
    {"Pitcairn (PN)", "PN"},
    {"Poland (PL)", "PL"},
    {"Polynesia (PF)", "PF"},
    {"Portugal (PT)", "PT"},
    {"Puerto Rico (PR)", "PR"},
    {"Qatar (QA)", "QA"},
    {"Reunion (RE)", "RE"},
    {"Romania (RO)", "RO"},
    {"Российская Федерация (RU)", "RU"},
    {"Rwanda (RW)", "RW"},
    {"Saint Lucia (LC)", "LC"},
    {"Samoa (WS)", "WS"},
    {"San Marino (SM)", "SM"},
    {"Saudi Arabia (SA)", "SA"},
    {"Senegal (SN)", "SN"},
    {"Seychelles (SC)", "SC"},
    {"Sierra Leone (SL)", "SL"},
    {"Singapore (SG)", "SG"},
    {"Slovakia (SK)", "SK"},
    {"Slovenia (SI)", "SI"},
    {"Solomon Islands (SB)", "SB"},
    {"Somalia (SO)", "SO"},
    {"South Africa (ZA)", "ZA"},
    {"Soviet Union (SU)", "SU"},
    {"Spain (ES)", "ES"},
    {"Sri Lanka (LK)", "LK"},
    {"St. Helena (SH)", "SH"},
    {"St. Pierre & Miquelon (PM)", "PM"},
    {"St. Tome and Principe (ST)", "ST"},
    {"St.Vincent & Grenadines (VC)", "VC"},
    {"Sudan (SD)", "SD"},
    {"Suriname (SR)", "SR"},
    {"Svalbard & Jan Mayen Island (SJ)", "SJ"},
    {"Swaziland (SZ)", "SZ"},
    {"Sweden (SE)", "SE"},
    {"Switzerland (CH)", "CH"},
    {"Syria (SY)", "SY"},
    {"Tadjikistan (TJ)", "TJ"},
    {"Taiwan (TW)", "TW"},
    {"Tanzania (TZ)", "TZ"},
    {"Thailand (TH)", "TH"},
    {"Togo (TG)", "TG"},
    {"Tokelau (TK)", "TK"},
    {"Tonga (TO)", "TO"},
    {"Trinidad & Tobago (TT)", "TT"},
    {"Tunisia (TN)", "TN"},
    {"Turkey (TR)", "TR"},
    {"Turkmenistan (TM)", "TM"},
    {"Turks & Caicos Islands (TC)", "TC"},
    {"Tuvalu (TV)", "TV"},
    {"US Minor Outlying Island (UM)", "UM"},
    {"Uganda (UG)", "UG"},
    {"Ukraine (UA)", "UA"},
    {"United Arab Emirates (AE)", "AE"},
    {"United Kingdom (GB)", "GB"},
    {"United States (US)", "US"},
    {"Uruguay (UY)", "UY"},
    {"Uzbekistan (UZ)", "UZ"},
    {"Vanuatu (VU)", "VU"},
    {"Vatican City State (VA)", "VA"},
    {"Venezuela (VE)", "VE"},
    {"Vietnam (VN)", "VN"},
    {"Virgin Islands, British (VG)", "VG"},
    {"Virgin Islands, US (VI)", "VI"},
    {"Wallis & Futuna Islands (WF)", "WF"},
    {"Western Sahara (EH)", "EH"},
    {"Yemen (YE)", "YE"},
    {"Yugoslavia (YU)", "YU"},
    {"Zaire (ZR)", "ZR"},
    {"Zambia (ZM)", "ZM"},
    {"Zimbabwe (ZW)", "ZW"},
};

// Row order matters: buildExtensionFields shows the first text from here but replaces the second
// with a translated one, while both OIDs are taken from this table by position.
const AttrChoice ekuValues[2] = {
    {"IKE/IPsec", "1.3.6.1.5.5.7.3.17"},
    {"Smart Card Login", "1.3.6.1.4.1.311.20.2.2"},
};

// Text and value are equal, so picking a row and typing the same name give the same result.
const AttrChoice upnValues[2] = {
    {"user@localhost", "user@localhost"},
    {"administrator@localhost", "administrator@localhost"},
};

namespace {

// The low byte of the GOST R 34.10 key algorithms (94, 2001, 2012 with 256- and 512-bit keys).
bool isGostKey(uint32_t keyAlg) {
  const uint32_t low = keyAlg & 0xff;
  // Only the low byte is compared, so 0x000e and 0xaa0e both match, each having 14 there.
  return low == 14 || low == 15 || low == 16;
}

// A token in a hardware slot.
constexpr uint32_t kHardwareSlot = 0x400;

std::string utf8(const QString& text) {
  // The byte array is kept in a local because constData() points into it until the string has
  // copied the bytes.
  const QByteArray bytes = text.toUtf8();
  return std::string(bytes.constData(), static_cast<size_t>(bytes.size()));
}

// Makes a setter that stores the value unchanged in one string member of the request. It ignores
// the attribute name and reports success for any text, so these fields are not checked for form
// here.
PairAttrList::Setter requestSetter(std::string CertRequestInfo::*field) {
  return [field](RequestTarget& target, const std::string&, const std::string& value) {
    target.request->*field = value;
    return 0;
  };
}

// Extracts the texts or the values of a table. Two calls over the same table give lists of equal
// length and order, which EComboPairAttr relies on. The literals are read as UTF-8 because one
// country name is in Cyrillic.
QStringList column(const AttrChoice* table, size_t rows, bool values) {
  QStringList out;
  for (size_t i = 0; i < rows; ++i) out << QString::fromUtf8(values ? table[i].value : table[i].text);
  return out;
}

}  // namespace

// Both lists must have the same length, since value() uses a position found in one to index the
// other.
EComboPairAttr::EComboPairAttr(const QString& text, const QStringList& shown, const QStringList& carried,
                               bool editableList, QWidget* parent)
    : EComboPair(text, parent), texts(shown), values(carried), editable(editableList) {
  EComboBox* box = getWidget();
  box->setEditable(editable);
  // This empty item comes first, so in an editable list table row i sits at position i + 1.
  // value() therefore matches editable lists by text and not by position.
  if (editable) box->add(QString(), -1);
  for (int i = 0; i < texts.size(); ++i) box->add(texts[i], i);
}

QString EComboPairAttr::value() const {
  if (!editable) {
    // Without the empty item, the position in the list is the table row: position 2 of the country
    // list is Albania and gives AL. No current row gives an empty value.
    const int row = getCurrentIndex();
    return row >= 0 && row < values.size() ? values[row] : QString();
  }
  const QString typed = getWidget()->currentText();
  for (int i = 0; i < texts.size(); ++i) {
    if (texts[i] == typed) return values[i];
  }
  return typed;
}

// The three vectors grow together, so index i means the same field in each of them. The list keeps
// a plain pointer and does not delete the field, so it must not be used once the widget is gone.
void PairAttrList::add(const std::string& name, EPairAttr* field, Setter setter, Refresher refresher) {
  // Later fields are bound to the first one. The test has to come before the push, or the first
  // field would be bound to itself.
  if (!entries.empty()) field->pair()->bind(entries.front().field->pair());
  entries.push_back({name, field});
  setters.push_back(std::move(setter));
  refreshers.push_back(std::move(refresher));
}

void PairAttrList::refresh(const PKCS11::TokenInfo& token, const CertRequestKeyInfo& keyType) {
  for (size_t i = 0; i < entries.size(); ++i) {
    // An empty std::function throws when called, so fields registered without a refresher are
    // passed over.
    if (refreshers[i]) refreshers[i](*entries[i].field, token, keyType);
  }
}

// Tries the value as typed, then in quotes. The DN is touched only after one form has normalised,
// so a failure, reported as 1, leaves it as it was.
int appendDnAttr(std::string& dn, const std::string& keyword, const std::string& value) {
  std::string normalised;
  if (!static_cast<bool>(
          printable_dn_normalize_r(keyword + "=" + value, normalised, nullptr, OID_MAP_HANDLE_DEFAULT_FILE))) {
    // A value that already opens with a quote was tried in quoted form above; wrapping it again
    // would only nest the quotes.
    if (!value.empty() && value[0] == '"') return 1;
    // Drops whatever the failed attempt may have left. If O=A, B is refused, the next call tries
    // O="A, B".
    normalised.clear();
    if (!static_cast<bool>(printable_dn_normalize_r(keyword + "=\"" + value + "\"", normalised, nullptr,
                                                    OID_MAP_HANDLE_DEFAULT_FILE))) {
      return 1;
    }
  }
  // The comma goes between attributes only: an empty DN takes CN=Ann as it is, and a following
  // O=Acme makes it CN=Ann,O=Acme.
  if (!dn.empty()) dn += ',';
  dn += normalised;
  return 0;
}

// Stops at the first malformed value. Setters that ran before it have already written, so after
// false the target is partly filled and should not be used.
bool collectAttrs(const PairAttrList& list, RequestTarget& target, QWidget* dialog) {
  for (size_t i = 0; i < list.entries.size(); ++i) {
    const QString value = list.entries[i].field->value();
    // An empty field leaves its part of the target untouched. A spin field yields at least "0", so
    // its setter runs even for zero.
    if (value.isEmpty()) continue;
    if (list.setters[i](target, list.entries[i].name, utf8(value)) != 0) {
      QString label = list.entries[i].field->pair()->getLabelText();
      // Field labels end in a colon that would look wrong inside the message, so "City:" is
      // reported as "City".
      if (label.endsWith(QLatin1Char(':'))) label.chop(1);
      EMessage::erro(dialog, tt::AttributeValueMalformedP1.arg(label));
      return false;
    }
  }
  return true;
}

// Serves as the refresher of the months field, so each refresh replaces a number the user typed
// there. A field of another type is left alone.
void presetKeyUsagePeriod(EPairAttr& field, const PKCS11::TokenInfo& token, const CertRequestKeyInfo& keyType) {
  auto* spin = dynamic_cast<ESpinPairAttr*>(&field);
  if (!spin) return;
  if (!isGostKey(keyType.keyAlg)) {
    spin->setValue(0);
    return;
  }
  // These defaults, in months, stand when the settings cannot be loaded: 36 for a token with the
  // hardware slot flag, 15 for one without.
  uint32_t software = 15, hardware = 36;
  ZOZIDUV::Client::PRIVKEY settings;
  bool loaded = false;
  // load() can fail by returning false or by throwing a const char*. Both end in the same state,
  // and the settings' members are then not read.
  try {
    loaded = settings.load();
  } catch (const char*) {
    loaded = false;
  }
  if (loaded) {
    software = settings.LIFETIME_IMPORTED_SW.value;
    hardware = settings.LIFETIME_IMPORTED_HW.value;
  }
  spin->setValue(static_cast<int>((token.flags & kHardwareSlot) != 0 ? hardware : software));
}

// The order here is the order on screen and, through collectAttrs, the order of the attributes in
// the DN text, with the country last.
PairAttrList buildSubjectFields(QBoxLayout* layout, QWidget* parent) {
  PairAttrList list;
  // The lambda captures nothing and gets the keyword as its name argument, so one setter serves
  // all subject fields. It dereferences target.dn, which must be set.
  const auto setter = [](RequestTarget& target, const std::string& name, const std::string& value) {
    return appendDnAttr(*target.dn, name, value);
  };
  const std::pair<const QString*, const char*> fields[] = {
      {&tt::EMailEColon, "E"},       {&tt::CommonNameCNColon, "CN"}, {&tt::SurnameSNColon, "SN"},
      {&tt::GivenNameGNColon, "GN"}, {&tt::UnitOUColon, "OU"},       {&tt::OrganisationOColon, "O"},
      {&tt::LocalityLColon, "L"},    {&tt::StateSTColon, "ST"},
  };
  for (const auto& [label, keyword] : fields) {
    auto* field = new EEditPairAttr(*label, parent);
    layout->addWidget(field);
    list.add(keyword, field, setter);
  }
  auto* country = new EComboPairAttr(tt::CountryCodeCColon, column(countryCodes, 239, false),
                                     column(countryCodes, 239, true), false, parent);
  // The text must match its countryCodes row exactly. With this preset the DN carries C=RU unless
  // the user picks another row or the empty one.
  country->setCurrentText(QStringLiteral("Российская Федерация (RU)"));
  layout->addWidget(country);
  list.add("C", country, setter);
  return list;
}

// The names are left empty because requestSetter ignores them; the member pointer alone decides
// where a value goes.
PairAttrList buildAltNameFields(QBoxLayout* layout, QWidget* parent) {
  PairAttrList list;
  const std::pair<const QString*, std::string CertRequestInfo::*> fields[] = {
      {&tt::IPAddressColon, &CertRequestInfo::ipAddress},
      {&tt::DNSColon, &CertRequestInfo::dnsName},
      {&tt::EMailColon, &CertRequestInfo::email},
  };
  for (const auto& [label, member] : fields) {
    auto* field = new EEditPairAttr(*label, parent);
    layout->addWidget(field);
    list.add("", field, requestSetter(member));
  }
  auto* upn = new EComboPairAttr(tt::UPNColon, column(upnValues, 2, false), column(upnValues, 2, true), true, parent);
  // Position 0 is the empty item of an editable list, so no UPN is requested until the user picks
  // or types one.
  upn->setCurrentIndex(0);
  layout->addWidget(upn);
  list.add("", upn, requestSetter(&CertRequestInfo::upn));
  return list;
}

PairAttrList buildExtensionFields(QGroupBox* group) {
  PairAttrList list;
  // The cast gives null when the group has no box layout. The fields then remain unplaced children
  // of the group but are still registered and collected.
  auto* layout = qobject_cast<QBoxLayout*>(group->layout());
  // The second text is translated while its OID stays fixed, so value() compares against the text
  // in the user's language.
  auto* eku = new EComboPairAttr(tt::ExtendedKeyUsageColon, {QString::fromUtf8(ekuValues[0].text), tt::SmartCardLogin},
                                 column(ekuValues, 2, true), true, group);
  // Equals the first shown text, so value() maps the preset to that row's OID.
  eku->setCurrentText(QStringLiteral("IKE/IPsec"));
  // The upper limit is the largest 32-bit signed integer, so every value in range also fits the
  // request's unsigned member.
  auto* months = new ESpinPairAttr(tt::PrivateKeyUsagePeriodMonthColon, 0, 2147483647, group);
  if (layout) {
    layout->addWidget(eku);
    layout->addWidget(months);
  }
  list.add("", eku, requestSetter(&CertRequestInfo::extendedKeyUsage));
  list.add(
      "", months,
      [](RequestTarget& target, const std::string&, const std::string& value) {
        // The text comes from the spin field as plain digits within its range, so std::stoul has
        // nothing to reject and the cast loses nothing.
        target.request->privateKeyUsageMonths = static_cast<uint32_t>(std::stoul(value));
        return 0;
      },
      presetKeyUsagePeriod);
  return list;
}

SignerRow::SignerRow(const QString& text, QWidget* parent)
    : QWidget(parent), check(new ECheckBox(text, this)), combo(new EComboBox(this)) {
  auto* row = new QHBoxLayout(this);
  row->setSpacing(4);
  row->setContentsMargins(0, 0, 0, 0);
  row->addWidget(check);
  // The stretch factor gives the spare width to the list, while the check box keeps its own size.
  row->addWidget(combo, 1);
}

// The list holds the strings as void pointers and cannot free them itself. This body runs before
// QWidget destroys its children, so the list is still readable. Items must come from addItem,
// since the data of each one is deleted as a std::string.
SignerRow::~SignerRow() {
  for (int i = 0; i < combo->count(); ++i) delete static_cast<std::string*>(combo->getData(i));
}

void SignerRow::addItem(const QString& text, const std::string& subjectDn) {
  combo->add(nullptr, text, static_cast<void*>(new std::string(subjectDn)));
}

// The string still belongs to the row; a caller that needs it after the row is gone must copy it.
const std::string* SignerRow::currentData() const { return static_cast<const std::string*>(combo->getCurrentData()); }
