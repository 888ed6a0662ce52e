/*
 * Turns daemon result codes and certificate fields into the texts and icons shown to the user. The
 * result functions are plain mappings with an error as fallback, so an unlisted code still
 * produces a message. The naming functions build on each other: dnDisplayName picks a short name
 * from a distinguished name, certificateName combines subject, algorithm and issuer, and
 * certificateLabel puts the validity state in front. Nothing is kept between calls.
 */
#include "certs/cert_texts.h"

#include "catalogue.h"
#include "images.h"

#include <derkit/pki_alg.h>
#include <derkit/printable_dn.h>

#include <QDateTime>

#include <limits>

namespace certs {

// Gives the status word, icon and message for one imported certificate. A code without a case is
// shown as an error, so a new success or warning code needs its own entry.
ResultText importCertResultText(uint32_t result) {
  const QString& error = tt::Error;
  const QString& warning = tt::Warning;
  switch (result) {
    case ImportCertOk:
      return {tt::Success, img::kActionComplete16, tt::CertificateImported};
    case ImportCertAlreadyExist:
      return {warning, img::kActionWarning16, tt::CertificateAlreadyExists};
    case ImportCertError:
      return {error, img::kActionError16, tt::CanTCreateCertificateObjectOnToken};
    case ImportCertErrorPrivKey:
      return {error, img::kActionError16, tt::CanTCreatePrivateKeyObjectOnToken};
    case ImportCertErrorPubKey:
      return {error, img::kActionError16, tt::CanTCreatePublicKeyObjectOnToken};
    case ImportCertErrorLogin:
      return {error, img::kActionError16, tt::FailedToLoginOnTokenWrongUserPINCodeOrOp};
    case ImportCertErrorLoginSO:
      return {error, img::kActionError16, tt::FailedToLoginOnTokenAsSOWrongSOPINCodeOr};
    case ImportCertErrorOpenTokenSession:
      return {error, img::kActionError16, tt::FailToOpenTokenSession};
    case ImportCertErrorNotPersonal:
      return {error, img::kActionError16, tt::CanTImportCertificateAsPersonal};
    case ImportCertErrorNotTrusted:
      return {error, img::kActionError16, tt::CanTImportCertificateAsTrusted};
    case ImportCertErrorUnknownCriticalExtension:
      return {error, img::kActionError16, tt::CertificateContainUnknownCriticalExtensi};
    case ImportCertErrorUnknownKeyAlg:
      return {error, img::kActionError16, tt::UnknownPublicKeyAlgorithm};
    case ImportCertErrorUnknownSignAlg:
      return {error, img::kActionError16, tt::UnknownSignatureAlgorithm};
    case ImportCertErrorInvalidTime:
      return {error, img::kActionError16, tt::InvalidValidityTimeFormat};
    case ImportCertErrorInvalidValidFrom:
      return {error, img::kActionError16, tt::InvalidValidFromFormat};
    case ImportCertErrorInvalidValidTo:
      return {error, img::kActionError16, tt::InvalidValidToFormat};
    case ImportCertWarningTrustedNotCA:
      return {warning, img::kActionWarning16, tt::NotCACertificateImportedAsTrusted};
    default:  // unsupported key length, empty subject or issuer, anything newer
      return {error, img::kActionError16, tt::UnknownError};
  }
}

ResultText importCrlResultText(uint32_t result) {
  switch (result) {
    case ImportCRLOk:
      return {tt::Success, img::kActionComplete16, tt::CRLImported};
    // A CRL that is already there counts as a warning, not as a failed import.
    case 1:
      return {tt::Warning, img::kActionWarning16, tt::CRLAlreadyExists};
    case ImportCRLErrorLogin:
      return {tt::Error, img::kActionError16, tt::FailedToLoginOnTokenWrongUserPINCodeOrOp};
    default:
      return {tt::Error, img::kActionError16, tt::UnknownError};
  }
}

// Two codes mean success: 0 when certificate and key were exported, ExportCertOk for the
// certificate alone. The error flag is set before the switch and is true for any other code,
// including those that reach the default.
QString exportResultText(uint32_t result, bool& error) {
  error = result != 0 && result != ExportCertOk;
  switch (result) {
    case 0:
      return tt::CertificateAndKeyExportWereSuccessful;
    case ExportCertOk:
      return tt::CertificateExportWasSuccessful;
    case ExportCertNotFound:
      return tt::CertificateWasNotFound;
    case ExportCertUnsupportedFormat:
      return tt::ExportErrorUnsupportedFileFormat;
    case ExportCertErrorPrivKey:
      return tt::ExportErrorPrivateKeyIsnTMarkedAsExtract;
    case ExportCertErrorLogin:
      return tt::ExportErrorFailedToLoginOnTokenWrongUser;
    default:
      return tt::ExportError;
  }
}

// Uses local time for any year, unlike certParameterTime, which switches to GMT for some.
QString timeText(PackedTime t) {
  std::string text;
  packed_time_append_local(t, text);
  return QString::fromUtf8(text.c_str());
}

QString algorithmName(uint32_t alg) {
  // Held in a named variable because PKI_ALG_TO_STR may hand back this very pointer, which must
  // stay valid until fromUtf8 has copied the text.
  const QByteArray unknown = QString(tt::Unknown).toUtf8();
  return QString::fromUtf8(PKI_ALG_TO_STR(alg, unknown.constData()));
}

QString certAlgorithmText(const CertInfo& cert) {
  QString text = algorithmName(cert.keyAlg);
  // A size of 2048 appends " / 2048"; 0 leaves the name alone.
  if (cert.keyBits != 0) text += QStringLiteral(" / ") + QString::number(cert.keyBits);
  return text;
}

// Tries CN, then E, and falls back to the whole text: "CN=Gate 1,O=Lab" gives "Gate 1", while
// "O=Lab" is returned unchanged.
QString dnDisplayName(const std::string& dn) {
  // An attribute that is there but empty names nothing: the next one does.
  for (const char* type : {"CN", "E"}) {
    std::string value;
    if (printable_dn_get_attr(dn.c_str(), type, value, PRINTABLE_DN_GET_VALUE) && !value.empty())
      return QString::fromUtf8(value.c_str());
  }
  return QString::fromUtf8(dn.c_str());
}

QString certificateName(const CertInfo& cert) {
  QString name = dnDisplayName(cert.subject);
  // The null fallback makes an unknown algorithm detectable, so the parentheses are left out
  // instead of holding a placeholder.
  if (const char* alg = PKI_ALG_TO_STR(static_cast<pki_alg_t>(cert.keyAlg), nullptr))
    name += " (" + QString::fromUtf8(alg) + ")";
  if (!cert.issuer.empty()) name += tt::SpIssuedBySp + dnDisplayName(cert.issuer);
  return name;
}

QString certificateLabel(const CertInfo& cert) {
  // Now in the packing of the certificates' validity bounds.
  const QDateTime utc = QDateTime::currentDateTimeUtc();
  const QDate d = utc.date();
  const QTime t = utc.time();
  // This value stays if the clock gives no usable date. No start time is later than it, so nothing
  // is marked as not yet valid, while an end time below it counts as expired.
  PackedTime now = std::numeric_limits<PackedTime>::max();
  // The year takes the bits from 40 up, hence the limit of 24 bits, and the month is stored from
  // zero. 5 March 2024, 06:07:08 packs as 2024, 2, 5, 6, 7, 8. With the largest unit on top,
  // comparing the integers compares the times.
  if (d.isValid() && d.year() >= 0 && d.year() < (1 << 24))
    now = static_cast<PackedTime>(d.year()) << 40 | static_cast<PackedTime>(d.month() - 1) << 32 |
          static_cast<PackedTime>(d.day()) << 24 | static_cast<PackedTime>(t.hour()) << 16 |
          static_cast<PackedTime>(t.minute()) << 8 | static_cast<PackedTime>(t.second());
  QString label;
  if (cert.validFrom != kNoPackedTime && cert.validFrom > now) label = tt::NotValidYetSp;
  // Checked second, so expired wins if both conditions hold. The comparisons are strict: a
  // certificate is still unmarked in the very second of either bound.
  if (cert.validTo != kNoPackedTime && cert.validTo < now) label = tt::ExpiredSp;
  return label + certificateName(cert);
}

}  // namespace certs
