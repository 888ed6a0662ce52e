// The key container file: header, split into parts, certificate index and the validity check. A split file
// must join back to the same bytes, and an index must write back to what it read.
#include "bounds.h"

#include <cipherkit/key_container.h>

#include <cstdlib>
#include <cstring>
#include <vector>

using namespace cipherkit;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const asn_bytes file(data, data + size);

  GPContainerHeader header;
  if (container_header_parse(file.data(), file.size(), header)) {
    uint8_t written[kContainerHeaderSize];
    container_header_write(header, written);
    FUZZ_REQUIRE(std::memcmp(written, file.data(), kContainerHeaderSize) == 0);
  }

  GPContainerContents parts;
  if (container_split(file, parts)) {
    const asn_bytes joined = container_join(parts);
    GPContainerContents again;
    FUZZ_REQUIRE(container_split(joined, again));
    FUZZ_REQUIRE(again.user == parts.user && again.so == parts.so && again.index == parts.index);
    const std::vector<GPCertIndexEntry> entries = cert_index_parse(parts.index.data(), parts.index.size());
    const asn_bytes index = cert_index_write(entries);
    const std::vector<GPCertIndexEntry> reread = cert_index_parse(index.data(), index.size());
    FUZZ_REQUIRE(reread.size() == entries.size());
    for (size_t i = 0; i < entries.size(); ++i)
      FUZZ_REQUIRE(reread[i].key_id == entries[i].key_id && reread[i].certificate == entries[i].certificate);
  }
  container_is_valid(file);
  cert_index_parse(file.data(), file.size());
  return 0;
}
