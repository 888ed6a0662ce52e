// Steering of the test PKCS#11 module. The tests reach these functions through dlsym on the module they load, so
// the steering acts on the very copy the token manager uses.
#pragma once

#include <p11vendor/vendor.h>

extern "C" {
// Forget every slot, session and setting; the module reads as uninitialised.
void p11d_reset(void);
// Module settings: "cryptoki_major", "cryptoki_minor", "getinfo_rv", "wait_mode" (0 block and poll, 1 only
// CKF_DONT_BLOCK, 2 neither), "mechlist_always_small", "reload_rv", "slot_count",
// "slotlist_rv", "slotlist_always_small".
void p11d_set(const char* key, unsigned long value);
// Module texts: "manufacturer", "description".
void p11d_set_text(const char* key, const char* value);
// Slot settings: "present", "token_flags", "slot_flags", "max_sessions" (0 no limit), "session_count",
// "max_session_count", "rw_session_count", "max_rw_session_count", "free_public", "total_public", "free_private",
// "total_private", "min_pin", "max_pin", "hw_major", "hw_minor", "fw_major", "fw_minor", "ext_flags",
// "ext_flags_rv", "parent" (answered when set), "max_attempts", "attempts_left" ("pin_counter_rv"), "tokeninfo_rv",
// "slotinfo_rv", "mechinfo_rv", "mechlist_rv".
void p11d_set_slot(unsigned long slot, const char* key, unsigned long value);
// Slot texts: "label", "serial", "model", "manufacturer", "slot_description", "slot_manufacturer".
void p11d_set_slot_text(unsigned long slot, const char* key, const char* value);
void p11d_add_mechanism(unsigned long slot, unsigned long type, unsigned long flags, unsigned long min_key,
                        unsigned long max_key);
// count mechanisms numbered from 0x80001000 upwards (vendor numbers the token manager does not know).
void p11d_fill_mechanisms(unsigned long slot, unsigned long count);
// A token appears in or leaves a slot, with a slot event.
void p11d_insert(unsigned long slot);
void p11d_remove(unsigned long slot);
// A slot text as the module keeps it ("" when unset; valid until the next change), and who is logged in (0 nobody,
// 1 user, 2 SO). Logins check the slot texts "user_pin" (default "1234") and "so_pin" (default "87654321");
// "login_rv" forces C_Login's answer, "init_delay_ms" slows C_InitToken, which keeps its label as "last_label".
const char* p11d_slot_text(unsigned long slot, const char* key);
unsigned long p11d_slot_login(unsigned long slot);
// How often an entry point was called since the reset; "uninitialised" counts the calls refused because the module
// was not initialised.
unsigned long p11d_calls(const char* function);
// Open sessions of a slot; the flags of the last C_OpenSession; uses of one handle by two threads at once.
unsigned long p11d_open_sessions(unsigned long slot);
unsigned long p11d_last_open_flags(void);
unsigned long p11d_overlaps(void);
// The key transport (vendor build): DES keys (CKM_DES_KEY_GEN), DES-CBC-PAD encryption, decryption, wrapping and
// unwrapping, and the key objects they make. What the calls were handed and gave back, as lower-case hex (a template
// as "type=value,..." with the types in hex): "generate_template", "des_key", "encrypt_iv", "encrypt_output",
// "decrypt_iv", "decrypt_output", "wrap_iv", "wrap_output", "unwrap_iv", "unwrap_input", "unwrap_template"; "" when
// that call was not made. The module settings "wrap_rv", "unwrap_rv", "encrypt_rv", "decrypt_rv" (the last two on
// the call that asks for the bytes, after the length) and "destroy_rv" force an answer (CKR_OK: none).
const char* p11d_recorded(const char* what);
// The key objects that exist now.
unsigned long p11d_objects(void);
}

// The signatures, for dlsym.
using p11d_reset_t = void (*)();
using p11d_set_t = void (*)(const char*, unsigned long);
using p11d_set_text_t = void (*)(const char*, const char*);
using p11d_set_slot_t = void (*)(unsigned long, const char*, unsigned long);
using p11d_set_slot_text_t = void (*)(unsigned long, const char*, const char*);
using p11d_add_mechanism_t = void (*)(unsigned long, unsigned long, unsigned long, unsigned long, unsigned long);
using p11d_fill_mechanisms_t = void (*)(unsigned long, unsigned long);
using p11d_slot_event_t = void (*)(unsigned long);
using p11d_calls_t = unsigned long (*)(const char*);
using p11d_count_t = unsigned long (*)(unsigned long);
using p11d_value_t = unsigned long (*)();
using p11d_slot_text_t = const char* (*)(unsigned long, const char*);
using p11d_recorded_t = const char* (*)(const char*);
