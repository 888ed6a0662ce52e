// The single SA requests of the monitor over the cached "Monitor" session.
#include <monitor/sa_control.h>

#include <bridge/command_stream.h>
#include <ipclink/bridge_session.h>
#include <uilogic/sessions_pool.h>

namespace {

// An IKE SA is addressed by its 64-bit id, a bundle by its 32-bit group id, so the two payloads
// are not interchangeable.
std::string ikeKey(const CmdLineIkeSaData& row) {
  std::string payload;
  CommandStreamOut(payload).writeU64(row.ike_sa_id);
  return payload;
}

std::string bundleKey(const CmdLineIPsecSaData& row) {
  std::string payload;
  CommandStreamOut(payload).writeU32(row.group_id);
  return payload;
}

// Gives the untyped context of queryMonitorCommand its type back. Row must be the type of the
// object passed as context, because the cast checks nothing.
template <class Row>
void readRow(CommandStreamIn& in, void* context) {
  static_cast<Row*>(context)->read(in);
}

}  // namespace

// Returns false when there is no session or the command fails. True means only that the command
// went through: the reader runs just for a non-empty reply, so after an empty one the context is
// unchanged.
bool queryMonitorCommand(void* context, uint32_t module, uint32_t command, const std::string& payload,
                         void (*reader)(CommandStreamIn& in, void* context)) {
  BridgeSession* const session = SessionsPool::GetSession(SessionMonitor);
  if (session == nullptr) return false;
  std::string reply;
  if (!session->__SendCommand(static_cast<ModuleIdType>(module), command, payload.data(),
                              static_cast<uint32_t>(payload.size()), &reply))
    return false;
  if (reader != nullptr && !reply.empty()) {
    CommandStreamIn in(reply);
    reader(in, context);
  }
  return true;
}

bool sendMonitorCommand(uint32_t module, uint32_t command, const std::string& payload) {
  return queryMonitorCommand(nullptr, module, command, payload, nullptr);
}

bool deleteIkeSa(const CmdLineIkeSaData& row) {
  return sendMonitorCommand(MON::kIkeModule, kIkeDeleteCommand, ikeKey(row));
}

bool rekeyIkeSa(const CmdLineIkeSaData& row) {
  return sendMonitorCommand(MON::kIkeModule, kIkeRekeyCommand, ikeKey(row));
}

bool deleteIpsecBundle(const CmdLineIPsecSaData& row) {
  return sendMonitorCommand(MON::kIpsecModule, kBundleDeleteCommand, bundleKey(row));
}

bool rekeyIpsecBundle(const CmdLineIPsecSaData& row) {
  return sendMonitorCommand(MON::kIpsecModule, kBundleRekeyCommand, bundleKey(row));
}

bool deleteIpsecBundleNoDP(const CmdLineIPsecSaData& row) {
  return sendMonitorCommand(MON::kIpsecModule, kBundleDeleteNoDpCommand, bundleKey(row));
}

// Has the signature forEachIkeSaNode expects, so it can be passed there directly. Rows that are
// not visible are left alone.
void deleteIkeSaNode(IkeSaNode* node, void*) {
  if (node->row->visible) (void)deleteIkeSa(*node->row);  // the walks act on what they can; no result is shown
}

void rekeyIkeSaNode(IkeSaNode* node, void*) {
  if (node->row->visible) (void)rekeyIkeSa(*node->row);  // as above
}

// Bundles are chosen by mon_bundle_counts rather than by the visible flag alone, the same test the
// tree printer uses to list them.
void deleteIpsecSaNode(IpsecSaNode* node, void*) {
  if (mon_bundle_counts(*node)) (void)deleteIpsecBundle(*node->row);  // as above
}

void rekeyIpsecSaNode(IpsecSaNode* node, void*) {
  if (mon_bundle_counts(*node)) (void)rekeyIpsecBundle(*node->row);  // as above
}

void forEachIkeSaNode(const MON::IKE::main_Table<CmdLineIkeSaData>& table, void (*fn)(IkeSaNode*, void*), void* arg) {
  for (IkeSaNode* node : table.nodes()) fn(node, arg);
}

void forEachIpsecSaNode(const MON::IPsec::main_Table<CmdLineIPsecSaData>& table, void (*fn)(IpsecSaNode*, void*),
                        void* arg) {
  for (IpsecSaNode* node : table.nodes()) fn(node, arg);
}

// The payload is the key followed by the revision the row holds now. It is complete before the
// call, so the reader may overwrite the same row with the reply.
bool fetchIkeSaDetails(CmdLineIkeSaData& row) {
  std::string payload = ikeKey(row);
  CommandStreamOut(payload).writeU32(row.revision);
  return queryMonitorCommand(&row, MON::kIkeModule, MON::SaTableKind<CmdLineIkeSaData>::kDetailsCommand, payload,
                             readRow<CmdLineIkeSaData>);
}

bool fetchIpsecBundleDetails(CmdLineIPsecSaData& row) {
  std::string payload = bundleKey(row);
  CommandStreamOut(payload).writeU32(row.revision);
  return queryMonitorCommand(&row, MON::kIpsecModule, MON::SaTableKind<CmdLineIPsecSaData>::kDetailsCommand, payload,
                             readRow<CmdLineIPsecSaData>);
}

// The flag is sent inverted as a single byte: true gives 0 and false gives 1. The
// count-and-character constructor keeps the zero byte, which a C string would lose.
void deleteAllIkeSas(bool deletePmp) {
  std::string payload(1, deletePmp ? '\0' : '\1');
  (void)sendMonitorCommand(MON::kIkeModule, kIkeClearAllCommand, payload);  // the daemon's answer is not shown
}
