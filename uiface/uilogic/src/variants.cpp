// The value tables. Most display texts are slots of the library's localization module; the few that stay in English
// whatever the language are held here.
#include <uilogic/texts.h>
#include <uilogic/variants.h>

namespace ZOZIDUV {

namespace {

// Texts with the en_ prefix never change with the language. They are held as pointer variables,
// not as arrays, because a row stores the address of a pointer, just as it does for the txt_
// slots, and the lookups can then read both kinds the same way.
const char* en_ALWAYS = "ALWAYS";
const char* en_AUTO = "AUTO";
const char* en_Accept_Redirects_only_to_IP_addresses_from_LSP = "Accept Redirects only to IP addresses from LSP";
const char* en_Accept_Redirects_to_any_IP_address = "Accept Redirects to any IP address";
const char* en_Accept_Redirects_to_any_IP_address_only_from_authenticated_servers =
    "Accept Redirects to any IP address only from authenticated servers";
const char* en_Always_process_Redirects = "Always process Redirects";
const char* en_Force = "Force";
const char* en_GATE = "GATE";
const char* en_HTTP = "HTTP";
const char* en_OFF = "OFF";
const char* en_Process_Redirects_only_after_server_authentication =
    "Process Redirects only after server authentication";
const char* en_Start_from_NAT_T_port = "Start from NAT-T port";
const char* en_Start_from_NAT_T_port_force_UDP_encapsulation = "Start from NAT-T port & force UDP encapsulation";

}  // namespace

using namespace uilogic::txt;

// A row holds the value, the address of the text pointer and a symbolic name. Since the text is
// reached through its slot at each lookup, a table needs no rebuilding when a slot is given
// another text. Value 3 is the one row here, so getName returns the caller's fallback for 0, 1 or
// 2.
const Variant IKE1_STATUS_VARIANTS[] = {
    {3, &txt_Enabled, "IKE_STATUS_ENABLED"},
    {0, nullptr, nullptr},
};
const Variant IKE2_STATUS_VARIANTS[] = {
    {3, &txt_Enabled, "IKE_STATUS_ENABLED"},
    {0, nullptr, nullptr},
};
// The closing row also carries the value 0, but the lookups stop at its null text pointer before
// comparing values. So 0 finds the Disabled row, and a table without that closing row would be
// read past its end.
const Variant IKE2_FRAGM_VARIANTS[] = {
    {0, &txt_Disabled, "IKE2_FRAGM_DISABLED"},
    {1, &txt_Auto, "IKE2_FRAGM_AUTO"},
    {2, &txt_Always, "IKE2_FRAGM_ALWAYS"},
    {0, nullptr, nullptr},
};
// From 2 up, the value is the number of servers tried in parallel. The values have gaps: 3 has no
// row and yields the fallback.
const Variant SERVERS_POLICY_VARIANTS[] = {
    {0, &txt_Use_first_server_only, "SERVERS_POLICY_FIRST"},
    {1, &txt_Try_servers_sequentially, "SERVERS_POLICY_SEQ"},
    {2, &txt_Try_up_to_2_servers_in_parallel, "SERVERS_POLICY_PAR2"},
    {4, &txt_Try_up_to_4_servers_in_parallel, "SERVERS_POLICY_PAR4"},
    {8, &txt_Try_up_to_8_servers_in_parallel, "SERVERS_POLICY_PAR8"},
    {0, nullptr, nullptr},
};
// Value 1 has no row, so the position in the table is not the value: the row at index 1 holds 2.
const Variant PUZZLES_POLICY_VARIANTS[] = {
    {0, &txt_Never, "PUZZLES_POLICY_NEVER"},
    {2, &txt_Always_INIT_and_AUTH, "PUZZLES_POLICY_ALWAYS"},
    {3, &txt_Always_INIT_only, "PUZZLES_POLICY_ALWAYS_INIT"},
    {4, &txt_Under_attack, "PUZZLES_POLICY_AUTO"},
    {0, nullptr, nullptr},
};
const Variant MOBIKE_RRCHECK_VARIANTS[] = {
    {0, &txt_Don_t_do, "0"},
    {1, &txt_Do_in_case_UDP_only, "1"},
    {2, &txt_Do_always, "2"},
    {0, nullptr, nullptr},
};
// Positive values are the rate per second, while 0 and -1 are the two extremes. Because -1 is a
// real value here, a caller of getValue that passes -1 as fallback cannot tell an unknown text
// from the last row.
const Variant ERRNTF_POLICY_VARIANTS[] = {
    {0, &txt_Never_send, "ERRNTF_POLICY_NEVER"},
    {1, &txt_Limit_rate_to_1_per_second, "ERRNTF_POLICY_1"},
    {10, &txt_Limit_rate_to_10_per_second, "ERRNTF_POLICY_10"},
    {100, &txt_Limit_rate_to_100_per_second, "ERRNTF_POLICY_100"},
    {-1, &txt_Always_send_not_recommended, "ERRNTF_POLICY_ALWAYS"},
    {0, nullptr, nullptr},
};
// The symbolic column writes the size as a multiple of 32, and the product must equal the value:
// "4*32" stands beside 128.
const Variant ANTI_REPLAY_WINDOW_SIZE_VARIANTS[] = {
    {0, &txt_anti_replay_disabled, "0"},
    {32, &txt_32, "1*32"},
    {64, &txt_64, "2*32"},
    {128, &txt_128, "4*32"},
    {256, &txt_256, "8*32"},
    {512, &txt_512, "16*32"},
    {1024, &txt_1024, "32*32"},
    {2048, &txt_2048, "64*32"},
    {0, nullptr, nullptr},
};
const Variant TFC_PADDING_VARIANTS[] = {
    {0, &txt_Off, "TFC_PADDING_OFF"},
    {1, &txt_On, "TFC_PADDING_ON"},
    {0, nullptr, nullptr},
};
const Variant IKECFG_DNS_MODE_VARIANTS[] = {
    {0, &txt_Disable, "IKECFG_DNS_DISABLE"},
    {1, &txt_Enable, "IKECFG_DNS_ENABLE"},
    {2, &txt_Enable_apply_before_system, "IKECFG_DNS_ENABLE_BEFORE"},
    {3, &txt_Enable_apply_after_system, "IKECFG_DNS_ENABLE_AFTER"},
    {0, nullptr, nullptr},
};
const Variant CRL_PROC_VARIANTS[] = {
    {0, &txt_Disabled, "CRL_DISABLE"},
    {1, &txt_Enabled_revoke_also_if_CRL_not_available, "CRL_ENABLE"},
    {2, &txt_Enabled_don_t_revoke_if_CRL_not_available, "CRL_ENABLE_SOFT"},
    {0, nullptr, nullptr},
};
const Variant LOG_LEVEL_VARIANTS[] = {
    {0, &txt_Disabled, "_LL_DISABLED"}, {1, &txt_Events, "_LL_EVENTS"}, {2, &txt_Details, "_LL_DETAILS"},
    {3, &txt_Debug, "_LL_VERBOSE"},     {0, nullptr, nullptr},
};
const Variant LOG_LANGUAGE_VARIANTS[] = {
    {0, &txt_English, "LOG_LANG_ENG"},
    {1, &txt_Russian, "LOG_LANG_RUS"},
    {0, nullptr, nullptr},
};
// The values are code page numbers, far apart and unsorted, so they have to be searched for and
// cannot serve as an index.
const Variant ENCODINGS_VARIANTS[] = {
    {20866, &txt_KOI8_R, "TEXTCONV_KOI8R"},
    {866, &txt_DOS_866, "TEXTCONV_DOS"},
    {1251, &txt_Win_1251, "TEXTCONV_1251"},
    {65001, &txt_UTF_8, "TEXTCONV_UTF8"},
    {0, nullptr, nullptr},
};
const Variant SYSLOG_PROTO_VARIANTS[] = {
    {17, &txt_udp, "IPPROTO_UDP"},
    {6, &txt_tcp, "IPPROTO_TCP"},
    {0, nullptr, nullptr},
};
// Value 5 stands second, next to the other key ID row. Both lookups scan from the top, so the row
// order has no effect on which value is found.
const Variant PMP_ID_TYPE_VARIANTS[] = {
    {0, &txt_Key_ID, "PMPID_KEY_ID"},
    {5, &txt_Key_ID_hex, "PMPID_KEY_ID_HEX"},
    {1, &txt_IP, "PMPID_IP"},
    {2, &txt_DNS, "PMPID_DNS"},
    {3, &txt_E_mail, "PMPID_EMAIL"},
    {4, &txt_DN, "PMPID_DN"},
    {0, nullptr, nullptr},
};
const Variant PMP_AUTH_VARIANTS[] = {
    {0, &txt_Signature, "PMPAUTH_SIG"},
    {1, &txt_Preshared_key, "PMPAUTH_PSK"},
    {0, nullptr, nullptr},
};
// This table mixes both kinds of text: after a change of language the first two rows can read
// differently while Force stays as it is.
const Variant IKETCP_MODE_VARIANTS[] = {
    {0, &txt_Off, "0"},
    {1, &txt_On, "1"},
    {2, &en_Force, "2"},
    {0, nullptr, nullptr},
};
// The values combine as sums: 65 is 64 + 1, 129 is 128 + 1, and 193 is 128 + 64 + 1, the port and
// the forced encapsulation together. Lookup compares the whole number, so 64 or 128 without the 1
// gives the fallback.
const Variant NATT_POLICY_VARIANTS[] = {
    {0, &txt_Disabled, "NATT_POLICY_DISABLED"},
    {1, &txt_Autodetect, "NATT_POLICY_STD"},
    {65, &en_Start_from_NAT_T_port, "NATT_POLICY_STD_PORT"},
    {129, &txt_Forced_UDP_Encapsulation, "NATT_POLICY_STD_FORCE"},
    {193, &en_Start_from_NAT_T_port_force_UDP_encapsulation, "NATT_POLICY_STD_PORT_FORCE"},
    {0, nullptr, nullptr},
};
const Variant REDIRECT_POLICY_VARIANTS[] = {
    {0, &txt_Redirects_disabled, "REDIRECT_DISABLED"},
    {1, &en_Process_Redirects_only_after_server_authentication, "REDIRECT_AUTH"},
    {2, &en_Always_process_Redirects, "REDIRECT_ALWAYS"},
    {0, nullptr, nullptr},
};
const Variant LSP_SOURCE_VARIANTS[] = {
    {0, &txt_DDP, "SOURCE_DDP"},  {1, &txt_File, "SOURCE_FILE"}, {2, &txt_PMP, "SOURCE_PMP"},
    {3, &txt_VORK, "SOURCE_PXN"}, {4, &en_HTTP, "SOURCE_HTTP"},  {5, &en_GATE, "SOURCE_GATE"},
    {0, nullptr, nullptr},
};
// getValue ignores ASCII case, so "auto" finds 2 as well as "AUTO" does.
const Variant MIXED_TRANSPORT_VARIANTS[] = {
    {0, &en_OFF, "MIXED_TRANSPORT_OFF"},
    {1, &en_ALWAYS, "MIXED_TRANSPORT_ALWAYS"},
    {2, &en_AUTO, "MIXED_TRANSPORT_AUTO"},
    {0, nullptr, nullptr},
};
// The text for 2 is the beginning of the text for 1. They stay distinct because the comparison
// requires both strings to end together: after "address" one has its terminator and the other a
// space, so row 1 is passed over and 2 is returned.
const Variant REDIRECT_EXTIP_VARIANTS[] = {
    {0, &en_Accept_Redirects_only_to_IP_addresses_from_LSP, "REDIRECT_EXTIP_NEVER"},
    {1, &en_Accept_Redirects_to_any_IP_address_only_from_authenticated_servers, "REDIRECT_EXTIP_AUTH"},
    {2, &en_Accept_Redirects_to_any_IP_address, "REDIRECT_EXTIP_ALWAYS"},
    {0, nullptr, nullptr},
};

}  // namespace ZOZIDUV
