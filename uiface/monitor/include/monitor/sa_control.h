// The monitor's single requests on IKE SAs and IPsec SA bundles over the cached "Monitor" session: delete, rekey,
// delete a bundle without Delete payloads, the details of one row at once, and delete all IKE SAs; their forms
// for the nodes of the SA tree and the walks over a table's nodes. With no "Monitor" session nothing is sent.
#pragma once

#include <monitor/sa_rows.h>
#include <monitor/sa_tables.h>

#include <cstdint>
#include <string>

// The IKE module's commands on one IKE SA and on all of them.
inline constexpr uint32_t kIkeDeleteCommand = 9;
inline constexpr uint32_t kIkeClearAllCommand = 10;
inline constexpr uint32_t kIkeRekeyCommand = 18;
// The IPsec SA module's commands on one bundle.
inline constexpr uint32_t kBundleDeleteCommand = 9;
inline constexpr uint32_t kBundleRekeyCommand = 18;
inline constexpr uint32_t kBundleDeleteNoDpCommand = 19;

// Sends one request on the "Monitor" session and drops the reply; true only for response code 0.
bool sendMonitorCommand(uint32_t module, uint32_t command, const std::string& payload);
// The same; on code 0 with a non-empty reply, `reader` gets a stream over it and `context`. A short reply may make
// the reader throw CommandStreamError, which reaches the caller.
bool queryMonitorCommand(void* context, uint32_t module, uint32_t command, const std::string& payload,
                         void (*reader)(CommandStreamIn& in, void* context));

// Requests on one row by its key; each gives sendMonitorCommand's result.
bool deleteIkeSa(const CmdLineIkeSaData& row);
bool rekeyIkeSa(const CmdLineIkeSaData& row);
bool deleteIpsecBundle(const CmdLineIPsecSaData& row);
bool rekeyIpsecBundle(const CmdLineIPsecSaData& row);
// Removes the bundle on this host only: the peer gets no Delete payload.
bool deleteIpsecBundleNoDP(const CmdLineIPsecSaData& row);

// The same for a node of the tree, sent only when the node counts (its row passed the rules; for a bundle, also
// its owner's row). The result is dropped; the argument is unused (the walks hand one over).
void deleteIkeSaNode(IkeSaNode* node, void* unused = nullptr);
void rekeyIkeSaNode(IkeSaNode* node, void* unused = nullptr);
void deleteIpsecSaNode(IpsecSaNode* node, void* unused = nullptr);
void rekeyIpsecSaNode(IpsecSaNode* node, void* unused = nullptr);

// Calls fn(node, arg) for every row of the table that has a node, in key order.
void forEachIkeSaNode(const MON::IKE::main_Table<CmdLineIkeSaData>& table, void (*fn)(IkeSaNode*, void*), void* arg);
void forEachIpsecSaNode(const MON::IPsec::main_Table<CmdLineIPsecSaData>& table, void (*fn)(IpsecSaNode*, void*),
                        void* arg);

// Asks for the details of one row now (key and revision) and reads a non-empty reply into it. False when there is
// no session or the daemon refused (it does not know the SA); true also after an empty reply, which leaves the
// row and its revision as they were. A short reply throws CommandStreamError.
bool fetchIkeSaDetails(CmdLineIkeSaData& row);
bool fetchIpsecBundleDetails(CmdLineIPsecSaData& row);

// Asks the daemon to delete every IKE SA; the policy-server SAs too when deletePmp is set.
void deleteAllIkeSas(bool deletePmp);
