// The texts that the certificates window and its dialogs show for the daemon's records and results.
#pragma once

#include <uilogic/cert_records.h>

#include <textutil/textutil.h>

#include <QString>
#include <QTextDocument>

#include <cstdint>

namespace certs {

// How one result is shown: its status word, its picture number and its message.
struct ResultText {
  QString status;
  int picture;
  QString message;
};

ResultText importCertResultText(uint32_t result);
ResultText importCrlResultText(uint32_t result);
// The message box of an export result: `error` false for the two successes.
QString exportResultText(uint32_t result, bool& error);

// Local date and time "dd.mm.yyyy hh:mm:ss"; the invalid-time form for no time.
QString timeText(PackedTime t);
// The public-key algorithm's name ("Unknown" when it has none) and, with a key length, " / " and the length.
QString certAlgorithmText(const CertInfo& cert);
// The signature algorithm's name, or "Unknown".
QString algorithmName(uint32_t alg);
// The CN of a DN, else its E, else the whole text.
QString dnDisplayName(const std::string& dn);
// A certificate in a list: the subject's display name, the key algorithm in brackets and " issued by " with the
// issuer's display name.
QString certificateName(const CertInfo& cert);
// The same after "(Expired) " or "(Not valid yet) " when the certificate is not valid now.
QString certificateLabel(const CertInfo& cert);

}  // namespace certs
