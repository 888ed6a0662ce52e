// Name tables of the SA rows' texts.
#include "monitor/mon_lang.h"
#include "monitor/sa_rows.h"

// Turns the numeric codes of an SA row into display text: signature algorithms, EAP methods,
// authentication methods, NAT traversal variants, log levels and statuses. The functions share no
// state, and each is one switch whose default gives a fallback text, so an unlisted code still
// shows something harmless to print. Texts with a Russian form go through mon_lang_str; the others
// are returned as plain literals.
const char* sigAlgName(uint32_t code) {
  switch (code) {
    // These two give an empty text, not "Unknown": code 1 shows nothing, while 127 falls to the
    // default.
    case 0:
    case 1:
      return "";
    case 128:
      return "RSA";
    case 129:
      return "DSA";
    case 130:
      return "ECDSA";
    case 131:
      return "Ed25519";
    case 132:
      return "Ed448";
    case 133:
      return mon_lang_str("GOST3410.94", "ГОСТ3410.94");
    case 134:
      return mon_lang_str("GOST3410.2001", "ГОСТ3410.2001");
    case 135:
      return mon_lang_str("GOST3410.2012(256)", "ГОСТ3410.2012(256)");
    case 136:
      return mon_lang_str("GOST3410.2012(512)", "ГОСТ3410.2012(512)");
    default:
      return "Unknown";
  }
}

// The text carries its own leading dash, so it can follow a name directly: "EAP" with the text for
// 13 reads "EAP-TLS". An unlisted code adds nothing.
const char* eapMethodSuffix(uint32_t code) {
  switch (code) {
    case 4:
      return "-MD5";
    case 5:
      return "-OTP";
    case 6:
      return "-GTC";
    case 13:
      return "-TLS";
    case 15:
      return "-SecurID";
    case 18:
      return "-SIM";
    case 21:
      return "-TTLS";
    case 23:
      return "-AKA";
    case 25:
      return "-PEAP";
    case 26:
      return "-MSEAP";
    case 29:
      return "-MSCHAPv2";
    case 47:
      return "-PSK";
    case 48:
      return "-SAKE";
    case 49:
      return "-IKEv2";
    case 50:
      return "-AKA'";
    case 51:
      return "-GPSK";
    case 52:
      return "-PWD";
    case 53:
      return "-EKEv1";
    // Codes from 257 up do not fit the one-byte EAP type, so they cannot clash with the method
    // numbers above.
    case 257:
      return "(PACE)";
    case 258:
      return "(AugPAKE)";
    case 259:
      return "(SPSK)";
    case 260:
      return "(SESPAKE)";
    default:
      return "";
  }
}

const char* authMethodName(uint32_t code) {
  switch (code) {
    case 1:
      return "EAP";
    case 2:
      return mon_lang_str("Preshared key", "Симметричный ключ");
    case 3:
      return mon_lang_str("Signature", "Подпись");
    case 4:
      return mon_lang_str("Public Key Encryption", "Шифрование с открытым ключом");
    case 5:
      return "Revised Public Key Encryption";
    case 6:
      // The trailing space belongs to the text, as in authMethodShort's "PAKE ": with the suffix
      // for 257 it reads "Secure Password Authentication (PACE)".
      return "Secure Password Authentication ";
    case 7:
      return "NULL";
    default:
      return "Unknown";
  }
}

// Switches on the same codes as authMethodName, so a code added to one needs its entry in the
// other.
const char* authMethodShort(uint32_t code) {
  switch (code) {
    case 1:
      return "EAP";
    case 2:
      return "PSK";
    case 3:
      return "Sig";
    case 4:
      return "PKE";
    case 5:
      return "RPKE";
    case 6:
      return "PAKE ";
    case 7:
      return "NULL";
    default:
      return "?";
  }
}

// Several codes share one text, so the text cannot be turned back into its code.
const char* nattVariantName(uint32_t code) {
  switch (code) {
    case 0:
      return mon_lang_str("Not supported", "Не поддерживается");
    case 2:
    case 7:
    case 8:
    case 9:
      return "draft-nat-t-ike-02/03";
    case 3:
    case 10:
    case 11:
      return "Old (draft-huttunen-esp-in-udp)";
    default:
      return "Unknown";
  }
}

const char* saLogLevelName(uint32_t level) {
  switch (level) {
    case 0:
      return mon_lang_str("Disabled", "Запрещен");
    case 1:
      return mon_lang_str("Events", "События");
    case 2:
      return mon_lang_str("Details", "Подробный");
    case 3:
      return mon_lang_str("Debug", "Отладочный");
    default:
      return mon_lang_str("UNDEFINED", "НЕОПРЕДЕЛЕН");
  }
}

const char* statusText(uint32_t status) {
  switch (status) {
    case 0:
      return mon_lang_str("Active", "Активное");
    case 1:
      return mon_lang_str("Deleting", "Удаление");
    case 2:
      return mon_lang_str("Deleted", "Удалено");
    default:
      return "???";
  }
}
