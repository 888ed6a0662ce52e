#pragma once
// The PAM conversation of an administrator login: what the daemon answers to the prompts of PAM modules.
#include <security/pam_appl.h>

struct PamConversation {
  const char* user;
  const char* password;
};

// Hidden prompts get the password, visible ones the user name, messages no text. Replies are heap copies that
// PAM frees; on failure nothing is left allocated.
int pam_converse(int count, const pam_message** messages, pam_response** responses, void* data);
