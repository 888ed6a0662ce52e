// The exchange-type, role and encapsulation-mode operation sets of the SA tables.
#include <monitor/mon_lang.h>
#include <monitor/sa_operation_sets.h>

namespace MON {

namespace IKE {

// The language is read while the set is being built, so a later mon_set_lang does not alter the
// texts already handed to the base class.
ikemode_Operations::ikemode_Operations()
    : t_NamedValueOperationsSet(mon_lang_str("exchange type operations", "операции с типом обмена"),
                                mon_lang_str("equal", "равен"), mon_lang_str("not equal", "не равен")) {
  // The order decides which value a display-text prefix names first.
  addValue(IKE_EXCHANGE_SA_INIT, "INIT", "IKE SA Init");
  // For example, the prefix "IKE SA" fits Init, Resume and Auth and names Init, which is added
  // first; "In" fits Intermediate before Informational.
  addValue(IKE_EXCHANGE_SESSION_RESUME, "RESUME", "IKE SA Resume");
  addValue(IKE_EXCHANGE_INTERMEDIATE, "INT", "Intermediate");
  addValue(IKE_EXCHANGE_AUTH, "AUTH", "IKE SA Auth");
  addValue(IKE_EXCHANGE_CREATE_CHILD_SA, "CHILD", "Create Child SA");
  addValue(IKE_EXCHANGE_FOLLOWUP_KE, "FKE", "Followup KE");
  addValue(IKE_EXCHANGE_INFORMATIONAL, "INFO", "Informational");
}

ikerole_Operations::ikerole_Operations()
    : t_NamedValueOperationsSet(mon_lang_str("exchange role operations", "операции с ролью обмена"),
                                mon_lang_str("equal", "равняется"), mon_lang_str("not equal", "не равняется")) {
  // The short name is the same in both languages; only the display text follows the language
  // setting.
  addValue(IKE_ROLE_INITIATOR, "initiator", mon_lang_str("Initiator", "Инициатор"));
  addValue(IKE_ROLE_RESPONDER, "responder", mon_lang_str("Responder", "Ответчик"));
}

}  // namespace IKE

namespace IPsec {

ipsecmode_Operations::ipsecmode_Operations()
    : t_NamedValueOperationsSet(mon_lang_str("IPsec mode operations", "операции с режимом IPsec"),
                                mon_lang_str("equal", "равен"), mon_lang_str("not equal", "не равен")) {
  // This display text does not go through mon_lang_str, so it reads "None" in Russian as well.
  addValue(IPSEC_ENCAP_NONE, "none", "None");
  addValue(IPSEC_ENCAP_TUNNEL, "tunnel", mon_lang_str("Tunnel", "Туннельный"));
  addValue(IPSEC_ENCAP_TRANSPORT, "transport", mon_lang_str("Transport", "Транспортный"));
}

ipsecrole_Operations::ipsecrole_Operations()
    : t_NamedValueOperationsSet(mon_lang_str("exchange role operations", "операции с ролью обмена"),
                                mon_lang_str("equal", "равняется"), mon_lang_str("not equal", "не равняется")) {
  // The IPsec role is a plain 1 for the initiator and 0 for the responder, while the IKE set takes
  // its values from the IKE_ROLE constants. Swapping the two would mislabel every bundle.
  addValue(1, "initiator", mon_lang_str("Initiator", "Инициатор"));
  addValue(0, "responder", mon_lang_str("Responder", "Ответчик"));
}

}  // namespace IPsec
}  // namespace MON
