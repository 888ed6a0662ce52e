// The proxy table's field registry, reply decoding and row texts.
#include <monitor/proxy_table.h>

#include <textutil/textutil.h>

namespace MON::PROXY {

Validators::Validators() {
  for (const FieldInfo* field :
       std::initializer_list<const FieldInfo*>{&laddr, &lport, &raddr, &rport, &logid, &rule_name})
    add(*field);
}

// The reply holds a 32-bit count and that many 64-bit keys, optionally followed by a second block
// of the same shape for removed keys.
ListReply decode_list(const std::string& reply) {
  CommandStreamIn in(reply);
  ListReply out;
  for (uint32_t n = in.readU32(); n > 0; --n) out.keys.push_back(in.readU64());
  // A reply that ends after the first block is valid and leaves the removed list empty.
  if (in.remaining() > 0)
    for (uint32_t n = in.readU32(); n > 0; --n) out.removed.push_back(in.readU64());
  return out;
}

std::string item_request(const container_t& row) {
  std::string payload;
  CommandStreamOut out(payload);
  out.writeU64(row.key);
  out.writeU32(row.generation);
  return payload;
}

// The fields must be read in exactly this order, since each read starts where the last one
// stopped. The key is not part of the reply and stays as it was.
void decode_item(container_t& row, const std::string& reply) {
  CommandStreamIn in(reply);
  row.session_ref = in.readU64();
  row.laddr = in.readU32();
  row.lport = in.readU16();
  row.raddr = in.readU32();
  row.rport = in.readU16();
  row.logid = in.readString();
  row.rule_name = in.readString();
  // A generation that wraps to 0 becomes 1, so item_request never sends 0 for a row decoded here.
  if (++row.generation == 0) row.generation = 1;
}

std::vector<std::pair<std::string, std::string>> row_texts(const container_t& row) {
  const auto dotted = [](uint32_t a) {
    // The longest dotted address takes 15 characters plus the terminator.
    char buf[16];
    return std::string(ip4_to_str(a, buf));
  };
  const Validators registry;
  return {
      {registry.laddr.fieldTitle(), dotted(row.laddr)}, {registry.lport.fieldTitle(), std::to_string(row.lport)},
      {registry.raddr.fieldTitle(), dotted(row.raddr)}, {registry.rport.fieldTitle(), std::to_string(row.rport)},
      {registry.logid.fieldTitle(), row.logid},         {registry.rule_name.fieldTitle(), row.rule_name},
  };
}

}  // namespace MON::PROXY
