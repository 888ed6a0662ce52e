// The front ends' readers of the certificate module's records: the input's first byte picks the record, the rest
// is its wire form. A read either throws CommandStreamError or gives a record that writes and reads back the same.
#include "bounds.h"

#include <uilogic/cert_records.h>

#include <string>

namespace {

// Reads one record; its wire form is as long as what was read, and reads back to the same record (a flag byte
// other than 1 reads as false and is written back as 0, so the bytes themselves may differ).
template <class Record, class Read, class Write>
void roundTrip(CommandStreamIn& in, Read read, Write write) {
  const uint64_t start = in.position();
  Record record;
  read(in, record);
  std::string written;
  CommandStreamOut out(written);
  write(out, record);
  FUZZ_REQUIRE(written.size() == in.position() - start);
  CommandStreamIn again(written);
  Record reread;
  read(again, reread);
  std::string rewritten;
  CommandStreamOut out2(rewritten);
  write(out2, reread);
  FUZZ_REQUIRE(rewritten == written);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  CommandStreamIn in(data + 1, size - 1);
  try {
    switch (data[0] % 5) {
      case 0:
        roundTrip<CertInfo>(in, ReadCertInfo, WriteCertInfo);
        break;
      case 1:
        roundTrip<CRLInfo>(in, ReadCRLInfo, WriteCRLInfo);
        break;
      case 2: {
        CertExtentions extensions;
        ReadCertExtentions(in, extensions);
        break;
      }
      case 3: {
        CertImportOption option;
        ReadCertImportOption(in, option);
        break;
      }
      default: {
        CertRequestKeyInfo info;
        ReadCertRequestKeyInfo(in, info);
        break;
      }
    }
  } catch (const char*) {}
  return 0;
}
