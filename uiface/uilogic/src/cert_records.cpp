/*
 * Turns certificate, CRL and request records into the flat byte form that the front end and the
 * daemon exchange, and back. Fields go one after another with nothing to name them, so the order
 * of the statements is the format itself: a field added, dropped or moved on one side shifts the
 * meaning of all that follow. Readers fill the caller's record as they go, so a stream that throws
 * midway leaves it partly replaced.
 */
#include <uilogic/cert_records.h>

void WriteCertInfo(CommandStreamOut& out, const CertInfo& info) {
  out.writeString(info.objectId);
  out.writeString(info.serial);
  out.writeString(info.subject);
  out.writeString(info.issuer);
  out.writeU64(info.validFrom);
  out.writeU64(info.validTo);
  out.writeU32(info.keyAlg);
  out.writeU32(info.signAlg);
  out.writeBool(info.isCA);
  out.writeU32(info.version);
  out.writeU32(info.keyBits);
  out.writeU32(info.kind);
}

// Mirrors WriteCertInfo field for field. A change here also has to reach that writer and the
// controller's kMinCertInfo, which counts the same fields.
void ReadCertInfo(CommandStreamIn& in, CertInfo& info) {
  in.readString(info.objectId);
  in.readString(info.serial);
  in.readString(info.subject);
  in.readString(info.issuer);
  info.validFrom = in.readU64();
  info.validTo = in.readU64();
  info.keyAlg = in.readU32();
  info.signAlg = in.readU32();
  info.isCA = in.readBool();
  info.version = in.readU32();
  info.keyBits = in.readU32();
  info.kind = in.readU32();
}

void WriteCRLInfo(CommandStreamOut& out, const CRLInfo& info) {
  out.writeString(info.objectId);
  out.writeString(info.issuer);
  out.writeU64(info.thisUpdate);
  out.writeU64(info.nextUpdate);
  out.writeU32(info.signAlg);
  out.writeString(info.crlNumber);
  out.writeString(info.deltaCrlIndicator);
}

// Mirrors WriteCRLInfo; kMinCRLInfo in the controller counts these same fields.
void ReadCRLInfo(CommandStreamIn& in, CRLInfo& info) {
  in.readString(info.objectId);
  in.readString(info.issuer);
  info.thisUpdate = in.readU64();
  info.nextUpdate = in.readU64();
  info.signAlg = in.readU32();
  in.readString(info.crlNumber);
  in.readString(info.deltaCrlIndicator);
}

void ReadCertExtentions(CommandStreamIn& in, CertExtentions& ext) {
  // The order of this list is the order on the wire, so it cannot be sorted or regrouped for
  // looks.
  for (std::string* text :
       {&ext.md5Fingerprint, &ext.sha1Fingerprint, &ext.subjectAltName, &ext.issuerAltName, &ext.keyUsage,
        &ext.authorityKeyId, &ext.subjectKeyId, &ext.privateKeyUsagePeriod, &ext.certificatePolicies,
        &ext.policyMappings, &ext.nameConstraints, &ext.policyConstraints, &ext.extendedKeyUsage, &ext.basicConstraints,
        &ext.authorityInfoAccess, &ext.crlDistributionPoints}) {
    in.readString(*text);
  }
  // The closing 8 is the least one pair can take, two empty strings of a 4-byte length each. With
  // 20 bytes left, at most two pairs can follow.
  in.readList(
      ext.otherExtensions,
      [](CommandStreamIn& s, std::pair<std::string, std::string>& other) {
        s.readString(other.first);
        s.readString(other.second);
      },
      8);
  ext.privateKeyValidTo = in.readU64();
  in.readString(ext.extendedKeyUsageOids);
}

// A nested record: a whole CertInfo first, then the mode and a counted list.
void ReadCertImportOption(CommandStreamIn& in, CertImportOption& option) {
  ReadCertInfo(in, option.info);
  option.mode = in.readU32();
  in.readList(option.tokens);
}

void ReadCertRequestKeyInfo(CommandStreamIn& in, CertRequestKeyInfo& info) {
  info.keyAlg = in.readU32();
  in.readList(info.keyBits);
  in.readList(info.hashAlgs);
}

void WriteCertRequestInfo(CommandStreamOut& out, const CertRequestInfo& info) {
  out.writeU32(info.keyAlg);
  out.writeU32(info.keyBits);
  out.writeU32(info.hashAlg);
  out.writeU32(info.privateKeyUsageMonths);
  // Six strings in wire order, placed between the numbers above and the exportable flag below.
  for (const std::string* text :
       {&info.subject, &info.ipAddress, &info.email, &info.dnsName, &info.upn, &info.extendedKeyUsage}) {
    out.writeString(*text);
  }
  out.writeBool(info.exportable);
  out.writeString(info.seed);
  out.writeString(info.signer);
  out.writeU32(info.requestForm);
  // The form carries the period twice; the daemon keeps the last copy.
  out.writeU32(info.privateKeyUsageMonths);
}
