// Asks the daemon of the private root ($VELTRAN_ROOT) for its IKE SA and IPsec SA bundle lists and details over the
// "Monitor" session and prints the decoded rows, one "kind key field=value" line per field; with a folder, also
// writes each reply as a hex file there (ike_list.hex, ike_details.hex, ipsec_list.hex, ipsec_details.hex; the
// details of the first SA of each list).
//   sa_rows_probe [FOLDER]
// Exit status 0, 1 when the daemon cannot be asked or a reply does not decode.
#include <monitor/sa_rows.h>

#include <bridge/command_stream.h>
#include <uilogic/sessions_pool.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

// Set once from the command line; while it is empty save() does nothing.
std::string g_folder;

// Writes 32 reply bytes, 64 digits, per line, and hex_fixture can read the result back because it
// skips the line breaks. The folder must exist already, as opening the file does not create it.
void save(const char* name, const std::string& reply) {
  if (g_folder.empty()) return;
  static const char kDigits[] = "0123456789abcdef";
  std::string hex;
  for (size_t i = 0; i < reply.size(); ++i) {
    // The unsigned type matters: a negative char would give a negative index into the digit table.
    // 0xA5 becomes 'a' and then '5'.
    const auto b = static_cast<unsigned char>(reply[i]);
    hex += kDigits[b >> 4];
    hex += kDigits[b & 0xF];
    if (i % 32 == 31) hex += '\n';
  }
  // Adds the last line break only where the loop has not just written one, so a 64-byte reply does
  // not end in a blank line; an empty reply gives a single line break.
  if (hex.empty() || hex.back() != '\n') hex += '\n';
  std::ofstream(g_folder + "/" + name) << hex;
}

// Line breaks inside a value are shown as \n, which keeps the promise of one output line per
// field.
void field(const char* kind, const std::string& key, const char* name, const std::string& value) {
  std::string shown;
  for (char c : value) shown += c == '\n' ? std::string("\\n") : std::string(1, c);
  std::printf("%s %s %s=%s\n", kind, key.c_str(), name, shown.c_str());
}

// Clearing the reply first means that no bytes of an earlier answer survive; the retry loop in
// ikeDetails depends on this to recognise an empty answer.
bool ask(BridgeSession* session, ModuleIdType module, int32_t command, const std::string& payload, std::string& reply) {
  reply.clear();
  return session->__SendCommand(module, command, payload.data(), static_cast<uint32_t>(payload.size()), &reply);
}

// The IKE SA's details; the daemon answers empty until the SA has written its record, so it is asked again for
// up to 20 seconds.
bool ikeDetails(BridgeSession* session, CmdLineIkeSaData& row, std::string& reply) {
  // The request is built once and can be repeated unchanged, since the row and its revision are
  // not touched until a reply is decoded.
  std::string payload;
  CommandStreamOut out(payload);
  out.writeU64(row.ike_sa_id);
  out.writeU32(row.revision);
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // The loop goes on only while the request succeeds with an empty reply; a refusal or the first
  // bytes end it. The deadline is tested after each request, so the daemon is asked at least once.
  while (ask(session, MODULE_IKE, 13, payload, reply) && reply.empty()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  // Reached with an empty reply when the daemon refused the request; there is nothing to decode
  // then.
  if (reply.empty()) return false;
  CommandStreamIn in(reply);
  row.read(in);
  return true;
}

void printIke(const CmdLineIkeSaData& r) {
  const std::string& k = r.ike_sa_id_str;
  field("ike", k, "type", r.type);
  field("ike", k, "role_mode", r.role_mode_str);
  field("ike", k, "state", r.state);
  field("ike", k, "spi", r.spi);
  field("ike", k, "local", r.local_ip_port);
  field("ike", k, "peer", r.peer_ip_port);
  field("ike", k, "peer_ip", r.peer_ip_str);
  field("ike", k, "peer_port", r.peer_port_str);
  field("ike", k, "id_remote", r.id_remote);
  field("ike", k, "rule", r.rule_name);
  field("ike", k, "cipher", r.algcipher);
  field("ike", k, "hash", r.alghash);
  field("ike", k, "dhgroup", r.dhgroup);
  field("ike", k, "integrity", r.algintegrity);
  field("ike", k, "prf", r.algprf);
  field("ike", k, "auth", r.auth_summary);
  field("ike", k, "nat", r.nat_traversal);
  field("ike", k, "features", r.features);
  field("ike", k, "created", r.created);
  field("ike", k, "msgs", r.msgsSentRecv);
}

void printChild(const char* kind, const std::string& key, const CmdLineSaChildData& c) {
  field(kind, key, "proto", c.proto);
  field(kind, key, "spi_in", c.spi_in);
  field(kind, key, "spi_out", c.spi_out);
  field(kind, key, "status", c.status);
  field(kind, key, "traffic", c.pkts_encap_decap);
  field(kind, key, "created", c.created);
  field(kind, key, "lifetime", c.lifetime);
  field(kind, key, "expire_traffic", c.expire_traffic);
}

// The child records are optional, so each is tested before it is followed. Their lines repeat the
// bundle's id as the key, which ties them to the bundle in the output.
void printBundle(const CmdLineIPsecSaData& r) {
  const std::string& k = r.idstr;
  field("bundle", k, "ike_saref", r.ike_saref_str);
  field("bundle", k, "mode", r.mode_str);
  field("bundle", k, "role", r.role_str);
  field("bundle", k, "peer", r.peer_ip_str);
  field("bundle", k, "peer_port", r.peer_port_str);
  field("bundle", k, "local", r.local_ip_str);
  field("bundle", k, "peer_id", r.peer_id);
  field("bundle", k, "local_id", r.local_id);
  field("bundle", k, "dhgroup", r.dhgroup);
  field("bundle", k, "main_spi", r.main_spi_str);
  field("bundle", k, "df_bit", r.df_bit);
  if (r.ah) printChild("ah", k, *r.ah);
  if (r.esp) {
    printChild("esp", k, *r.esp);
    field("esp", k, "transform", r.esp->transform);
    field("esp", k, "auth", r.esp->auth);
  }
  if (r.ipcomp) printChild("ipcomp", k, *r.ipcomp);
}

// Lists and details are taken in turn, IKE first. The first request that fails ends the run with
// status 1, and rows printed before it stay in the output. The comma in these returns discards the
// count from fprintf and yields 1.
int run(BridgeSession* session) {
  std::string reply;
  if (!ask(session, MODULE_IKE, 11, {}, reply)) return std::fprintf(stderr, "no IKE SA list\n"), 1;
  save("ike_list.hex", reply);
  std::vector<uint64_t> ikeIds, ikeGone;
  CommandStreamIn ikeList(reply);
  // The list reply also carries the ids that are gone; they have to be read but are not printed.
  readIkeSaListReply(ikeList, ikeIds, ikeGone);
  for (uint64_t id : ikeIds) {
    CmdLineIkeSaData row(id);
    if (!ikeDetails(session, row, reply))
      return std::fprintf(stderr, "no details of IKE SA %016llx\n", static_cast<unsigned long long>(id)), 1;
    // Only the first SA's reply is kept, and it is saved before the next pass overwrites the
    // shared buffer.
    if (id == ikeIds.front()) save("ike_details.hex", reply);
    printIke(row);
  }

  if (!ask(session, MODULE_IPSEC_SA, 14, {}, reply)) return std::fprintf(stderr, "no bundle list\n"), 1;
  save("ipsec_list.hex", reply);
  std::vector<uint32_t> bundleIds, bundlesGone;
  CommandStreamIn bundleList(reply);
  readIPsecSaListReply(bundleList, bundleIds, bundlesGone);
  for (uint32_t id : bundleIds) {
    CmdLineIPsecSaData row(id);
    std::string payload;
    // Each temporary stream appends to the same payload, so the id comes first and the revision
    // after it. Bundle ids are 4 bytes here, whereas IKE SA ids are 8.
    CommandStreamOut(payload).writeU32(id);
    CommandStreamOut(payload).writeU32(row.revision);
    // Bundles are asked once, without the waiting that ikeDetails does for an empty answer.
    if (!ask(session, MODULE_IPSEC_SA, 16, payload, reply))
      return std::fprintf(stderr, "no details of bundle %u\n", id), 1;
    if (id == bundleIds.front()) save("ipsec_details.hex", reply);
    CommandStreamIn in(reply);
    row.read(in);
    printBundle(row);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1) g_folder = argv[1];
  BridgeSession* session = SessionsPool::GetSession(SessionMonitor);
  if (session == nullptr) return std::fprintf(stderr, "the daemon cannot be reached\n"), 1;
  // Errors thrown as plain text while a reply is decoded end up here and turn into exit status 1
  // with the text on stderr.
  try {
    return run(session);
  } catch (const char* error) {
    std::fprintf(stderr, "%s\n", error);
    return 1;
  }
}
