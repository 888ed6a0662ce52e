// A front end's answer to the local certificate question: a flag byte, then the chosen certificate's description.
// A read either throws or gives a description that is written back as exactly the bytes read (up to flag bytes
// other than 0 and 1, which read as false).
#include <pkistore/ike_local_select.h>

#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string payload(reinterpret_cast<const char*>(data), size);
  CommandStreamIn in(payload);
  CM::CertInfo chosen;
  size_t start = 0;
  try {
    in.readU8();
    start = in.position();
    CM::ReadCertInfoWire(in, chosen);
  } catch (const char*) {
    return 0;
  }
  std::string written;
  CommandStreamOut out(written);
  CM::WriteCertInfoWire(out, chosen);
  if (written.size() != in.position() - start) std::abort();
  for (size_t i = 0; i < written.size(); ++i) {
    const char read = payload[start + i];
    if (written[i] != read && !(written[i] == 0 && read != 1)) std::abort();
  }
  return 0;
}
