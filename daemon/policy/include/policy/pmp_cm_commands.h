#pragma once
// The policy server's certificate commands served by the certificate manager: a certificate request made on a
// token, the personal certificates as a PKCS#7 bag, and certificate files imported.
#include <policy/lp_services.h>

class PmpPkistoreCertCommands final : public PmpCertCommands {
public:
  bool export_certs(std::string& pkcs7) override;
  bool make_cert_request(const std::string& description, std::string& out, const idref& ident) override;
  bool import_certs(const std::string& data, const std::string& password, std::string& error) override;
};
