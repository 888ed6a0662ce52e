#include <ike/request_texts.h>

const char* ike_request_failure_text(uint16_t code) {
  switch (code) {
    case 26:
      return "IKE is clearing";
    case 86:
      return "IKE Peer reported fatal error";
    case 94:
      return "IKE SA deleted";
    case 104:
      return "IKE Connection timeout";
    case 105:
      return "IKE Peer reported error";
    case 115:
    case 116:
      return "IKE Authentication failed";
    default:
      return "IKE Error";
  }
}
