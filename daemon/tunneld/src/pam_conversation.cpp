// The PAM conversation of an administrator login.
#include "pam_conversation.h"

#include <cstdlib>
#include <cstring>

int pam_converse(int count, const pam_message** messages, pam_response** responses, void* data) {
  if (count <= 0 || count > PAM_MAX_NUM_MSG || !messages || !responses || !data) return PAM_CONV_ERR;
  const auto* c = static_cast<const PamConversation*>(data);
  auto* replies = static_cast<pam_response*>(std::calloc(static_cast<size_t>(count), sizeof(pam_response)));
  if (!replies) return PAM_BUF_ERR;
  for (int i = 0; i < count; ++i) {
    const pam_message* m = messages[i];
    if (!m) continue;
    const char* answer = nullptr;
    if (m->msg_style == PAM_PROMPT_ECHO_OFF)
      answer = c->password;
    else if (m->msg_style == PAM_PROMPT_ECHO_ON)
      answer = c->user;
    if (!answer) continue;
    replies[i].resp = strdup(answer);
    if (!replies[i].resp) {
      for (int k = 0; k < i; ++k) {
        if (replies[k].resp) {
          explicit_bzero(replies[k].resp, std::strlen(replies[k].resp));
          std::free(replies[k].resp);
        }
      }
      std::free(replies);
      return PAM_BUF_ERR;
    }
  }
  *responses = replies;
  return PAM_SUCCESS;
}
