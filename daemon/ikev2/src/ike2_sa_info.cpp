// What an IKEv2 SA adds to the engine's information record and to its creation report.
#include <ike/ike_sa.h>
#include <ikev2/ike2_sa.h>

#include <mutex>
#include <shared_mutex>

namespace {

// Information record feature bits.
inline constexpr uint32_t INFO_FRAGMENTATION = 0x2;
inline constexpr uint32_t INFO_MOBIKE = 0x100;
inline constexpr uint32_t INFO_REDIRECT = 0x200;
inline constexpr uint32_t INFO_MID_SYNC = 0x400;
inline constexpr uint32_t INFO_SN_SYNC = 0x800;
inline constexpr uint32_t INFO_QCD = 0x1000;
inline constexpr uint32_t INFO_RESUMPTION = 0x2000;

}  // namespace

void Ike2Sa::getInfo(IkeSaInfoRecord& record) {
  const uint32_t sa_flags = saFlags();
  uint32_t bits = 0;
  if ((sa_flags & IKE2_SA_FRAGMENTATION) != 0) bits |= INFO_FRAGMENTATION;
  if ((sa_flags & IKE2_SA_MOBIKE) != 0) bits |= INFO_MOBIKE;
  if ((sa_flags & IKE2_SA_REDIRECT) != 0) bits |= INFO_REDIRECT;
  if ((sa_flags & IKE2_SA_MID_SYNC) != 0) bits |= INFO_MID_SYNC;
  if ((sa_flags & IKE2_SA_SN_SYNC) != 0) bits |= INFO_SN_SYNC;
  if (!peerQcdToken.empty()) bits |= INFO_QCD;
  if ((sa_flags & IKE2_SA_RESUMPTION) != 0) bits |= INFO_RESUMPTION;
  record.features |= bits;
  // The suite itself comes from the negotiated values the base writes.
  IkeSa::getInfo(record);
}

void Ike2Sa::describe(std::string& text) {
  text += " \\\n\tWindow size:\t" + std::to_string(peerWindow.size()) + " (in), " + std::to_string(ownWindow.size()) +
          " (out)";
  text += " \\\n\tFeatures:\t";
  const uint32_t sa_flags = saFlags();
  bool first = true;
  auto word = [&](const char* name) {
    if (!first) text += ", ";
    first = false;
    text += name;
  };
  if ((sa_flags & IKE2_SA_MOBIKE) != 0) word("MOBIKE");
  if ((sa_flags & IKE2_SA_REDIRECT) != 0) word("Redirect");
  if ((sa_flags & IKE2_SA_MID_SYNC) != 0) word("MID Sync");
  if ((sa_flags & IKE2_SA_SN_SYNC) != 0) word("SN Sync");
  if ((sa_flags & IKE2_SA_FRAGMENTATION) != 0) {
    word("IKEv2 Fragmentation");
    if ((sa_flags & IKE2_SA_FRAGMENTING) != 0) text += " (active)";
  }
  if (!peerQcdToken.empty()) word("QCD");
  if ((sa_flags & IKE2_SA_RESUMPTION) != 0) {
    word("Resumption");
    if (ticketReceived) text += " (ticket received)";
  }
}
