// The settings groups with their keys, defaults, ranges and value tables. Labels and help texts are the library's
// translated texts, or English texts held here that stay English in every language.
#include <uilogic/client_groups.h>
#include <uilogic/texts.h>

#include <cstdio>

namespace ZOZIDUV::Client {

namespace {

// The named pointers in this block exist because a parameter takes the address of a text pointer
// for its label and its help, so a string literal cannot be passed in their place. This one is
// shared by the parameters that bring no help of their own, and stands for the label as well in
// LSP_GATE and in USER's LSP_GATES. Editing it would alter all of them at once.
const char* const en_empty = "";
const char* const en_Accept_Redirects_to_IP_addresses_not_listed_in_LSP =
    "Accept Redirects to IP addresses not listed in LSP";
const char* const en_Act_as_client_only = "Act as client only";
const char* const en_Administrators_group_name = "Administrators group name";
const char* const en_Allow_IPsec_over_TCP = "Allow IPsec over TCP";
// One string carries both meanings of the VERIFY_DOWNLOADS flag, with "%else%" between them: the
// hash is always required, or it is checked only when update.ini has one. Keep the marker and the
// order of the two halves when rewording.
const char* const en_Verify_downloads_help =
    "Always check hash from update.ini (fails if it does not contain hash) %else% Do verification only if update.ini "
    "contain hash";
const char* const en_Always_invalidate_filters_hash_table_when_create_delete_filters =
    "Always invalidate filters hash table when create/delete filters";
const char* const en_BCC = "BCC";
const char* const en_CMS_sign_cert = "CMS sign cert";
// The default named in this text repeats the "ALL" that PCAP's constructor gives THREADS_MASK, so
// the two have to change together.
const char* const en_CPUs_on_which_to_spawn_threads_by_default_ALL_max_64 =
    "CPUs on which to spawn threads, by default ALL (max 64)";
const char* const en_CRL_timeout = "CRL timeout";
const char* const en_Days_to_expire = "Days to expire";
const char* const en_Don_t_use_pkt_queue_for_forwarded_packets = "Don't use pkt queue for forwarded packets";
const char* const en_Download_path = "Download path";
const char* const en_Email_subject = "Email subject";
const char* const en_Enable_SNMP_log = "Enable SNMP log";
const char* const en_Enable_disable_email_notification = "Enable/disable email notification";
const char* const en_Enable_disable_expired_certificates_keys_monitoring =
    "Enable/disable expired certificates/keys monitoring";
const char* const en_Enable_disable_pkt_list = "Enable/disable pkt list";
const char* const en_Enable_disable_pkt_order = "Enable/disable pkt order";
const char* const en_Enable_monitoring = "Enable monitoring";
const char* const en_Everyday_time_to_check = "Everyday time to check";
const char* const en_Expire_mail_template = "'Expire' mail template";
const char* const en_Expire_template = "'Expire' template";
const char* const en_From = "From";
const char* const en_HTTP_addr = "HTTP addr";
// Unlike the short label above, this help gives 0 a special meaning for the address, as the port's
// help does for the port.
const char* const en_HTTP_addr_0_use_local_addr = "HTTP addr, 0 - use local addr";
const char* const en_HTTP_port = "HTTP port";
// The special meaning of 0 is the reason HTTP_LISTEN_PORT accepts a range starting at 0, where
// SMTP_SERVER_PORT starts at 1.
const char* const en_HTTP_port_0_use_dynamic_port = "HTTP port, 0 - use dynamic port";
const char* const en_Hidden_copy = "Hidden copy";
// The 512 here is typed by hand and repeats the default of PKT_QUEUE in PCAP's constructor; a
// change of one needs a change of the other.
const char* const en_Input_packet_queue_size_default_512 = "Input packet queue size, default 512";
const char* const en_Logon_on = "Logon on";
const char* const en_Maximum_allowed_number_of_Redirects_while_establishing_IKE_SA =
    "Maximum allowed number of Redirects while establishing IKE SA";
// The default of FCACHE_LINES keeps to this rule: 8192 is 2 to the power of 13.
const char* const en_Maximum_number_of_lines_in_filters_hash_table_must_be_the_power_of_2 =
    "Maximum number of lines in filters hash table, must be the power of 2 ";
const char* const en_Notify_if_cert_key_will_expire_in_this_amount_of_days_or_earlier =
    "Notify if cert/key will expire in this amount of days (or earlier)";
// Short labels such as this one are paired with a longer help that names the SMTP server, since
// the label alone would not tell whose password is meant.
const char* const en_Password = "Password";
const char* const en_Receiver_s_email = "Receiver's email";
const char* const en_Redirects_processing_policy = "Redirects processing policy";
const char* const en_Redirects_to_IP_addresses_not_listed_in_LSP = "Redirects to IP addresses not listed in LSP";
const char* const en_SMTP_server = "SMTP server";
const char* const en_SMTP_server_address = "SMTP server address";
const char* const en_SMTP_server_password = "SMTP server password";
const char* const en_SMTP_server_port = "SMTP server port";
const char* const en_SMTP_server_username = "SMTP server username";
const char* const en_SNMP_log_verbose = "SNMP log verbose";
const char* const en_SNMP_log_verbose_kernel = "SNMP log verbose kernel";
const char* const en_SSL_TLS = "SSL/TLS";
const char* const en_Send_SNMP_traps_for_verbose_events = "Send SNMP traps for verbose events";
const char* const en_Send_SNMP_traps_for_verbose_events_from_kernel = "Send SNMP traps for verbose events from kernel";
const char* const en_Send_email = "Send email";
const char* const en_Sender_s_email = "Sender's email";
const char* const en_Subject = "Subject";
const char* const en_Time_of_the_day_to_check_if_some_certs_keys_expired =
    "Time of the day to check if some certs/keys expired";
const char* const en_To = "To";
const char* const en_Trusted_token = "Trusted token";
const char* const en_Update_URI = "Update URI";
const char* const en_Use_filters_cache_for_ICMP_packets = "Use filters cache for ICMP packets";
const char* const en_Use_mixed_transport_mode = "Use mixed transport mode";
const char* const en_Username = "Username";
const char* const en_Wait_token_timeout = "Wait token timeout";
const char* const en_Will_expire_mail_template = "'Will expire' mail template";
const char* const en_Will_expire_template = "'Will expire' template";
// From here on the texts are the settings' own lower-case names, used as labels in PCAP and for
// the PKCS#11 entries of LOGON. PCAP puts the readable explanation in the help instead.
const char* const en_fcache_always_invalidate = "fcache_always_invalidate";
const char* const en_fcache_icmp = "fcache_icmp";
const char* const en_fcache_lines = "fcache_lines";
const char* const en_fwd_pkt_no_queue = "fwd_pkt_no_queue";
const char* const en_pkcs11_module = "pkcs11_module";
const char* const en_pkcs11_slotid = "pkcs11_slotid";
const char* const en_pkcs11_tokenid = "pkcs11_tokenid";
const char* const en_pkt_list = "pkt_list";
const char* const en_pkt_order = "pkt_order";
const char* const en_pkt_queue = "pkt_queue";
const char* const en_threads_mask = "threads_mask";
}  // namespace

using namespace uilogic::txt;

// The pattern here holds for the other groups too: the base gets the group name, and each
// parameter gets its label, its help, its key and then, where given, a default followed by either
// a minimum and maximum or a table of variants. SESSION_EXPTIME thus starts from 10 and ranges
// from 0 to 86400. The group name is the first thing written into both the load request and the
// save payload, so changing that string asks the settings store for another group.
ADMIN::ADMIN()
    : ParamGroup("ADMIN"),
      SESSION_EXPTIME(&txt_expire_time, &en_empty, "SESSION_EXPTIME", 10, 0, 86400),
      LOGIN_ON_SAVE_TOKEN_PASSWORD(&txt_Ask_administrator_password_on_token_password_saving, &en_empty,
                                   "LOGIN_ON_SAVE_TOKEN_PASSWORD", true),
      ADMIN_GROUP(&en_Administrators_group_name, &en_Administrators_group_name, "ADMIN_GROUP", "admin"),
      CMS_SIGN_CERT(&en_CMS_sign_cert, &en_CMS_sign_cert, "CMS_SIGN_CERT") {
  // This order is the wire order. ParamGroup::payload() writes the group name and then the values
  // one after another without their keys, and load() reads the reply in the same sequence. A moved
  // entry makes values of the same type change places with no error reported, and one of another
  // type shifts everything read after it. A parameter left out is neither loaded nor sent, and
  // save() does not notice that it changed, because it compares payloads.
  params = {&SESSION_EXPTIME, &LOGIN_ON_SAVE_TOKEN_PASSWORD, &ADMIN_GROUP, &CMS_SIGN_CERT};
}

// Monitoring is on by default but e-mail is off, so the mail settings matter only once SEND_EMAIL
// is set. The defaults for port and encryption belong together: 465 is the usual port for SMTP
// with TLS from the first byte, which fits SMTP_SSL being true. Port 0 is outside the range, and
// DAYS_TO_EXPIRE accepts 1 to 366 with 30 as its start. The user name, password, addresses,
// subject and templates are given no default here.
CERTMON::CERTMON()
    : ParamGroup("CERTMON"),
      ENABLE(&en_Enable_monitoring, &en_Enable_disable_expired_certificates_keys_monitoring, "ENABLE", true),
      DAYS_TO_EXPIRE(&en_Days_to_expire, &en_Notify_if_cert_key_will_expire_in_this_amount_of_days_or_earlier,
                     "DAYS_TO_EXPIRE", 30, 1, 366),
      CHECKING_TIME(&en_Everyday_time_to_check, &en_Time_of_the_day_to_check_if_some_certs_keys_expired,
                    "CHECKING_TIME", 36000),
      SEND_EMAIL(&en_Send_email, &en_Enable_disable_email_notification, "SEND_EMAIL", false),
      SMTP_SERVER_ADDR(&en_SMTP_server, &en_SMTP_server_address, "SMTP_SERVER_ADDR", "127.0.0.1"),
      SMTP_SERVER_PORT(&en_SMTP_server_port, &en_SMTP_server_port, "SMTP_SERVER_PORT", 465, 1, 65535),
      SMTP_SSL(&en_SSL_TLS, &en_SSL_TLS, "SMTP_SSL", true),
      SMTP_USER(&en_Username, &en_SMTP_server_username, "SMTP_USER"),
      SMTP_PASSWORD(&en_Password, &en_SMTP_server_password, "SMTP_PASSWORD"),
      EMAIL_FROM(&en_From, &en_Sender_s_email, "EMAIL_FROM"),
      EMAIL_TO(&en_To, &en_Receiver_s_email, "EMAIL_TO"),
      EMAIL_BCC(&en_BCC, &en_Hidden_copy, "EMAIL_BCC"),
      EMAIL_SUBJECT(&en_Subject, &en_Email_subject, "EMAIL_SUBJECT"),
      EMAIL_TEMPLATE_WILL_EXPIRE(&en_Will_expire_template, &en_Will_expire_mail_template, "EMAIL_TEMPLATE_WILL_EXPIRE"),
      EMAIL_TEMPLATE_EXPIRED(&en_Expire_template, &en_Expire_mail_template, "EMAIL_TEMPLATE_EXPIRED") {
  // SMTP_PASSWORD travels among these values, so the payload and the snapshot kept for comparison
  // both contain it. That is why ParamGroup builds payloads in wiped strings and wipes the
  // snapshot before replacing it and on destruction.
  params = {&ENABLE,
            &DAYS_TO_EXPIRE,
            &CHECKING_TIME,
            &SEND_EMAIL,
            &SMTP_SERVER_ADDR,
            &SMTP_SERVER_PORT,
            &SMTP_SSL,
            &SMTP_USER,
            &SMTP_PASSWORD,
            &EMAIL_FROM,
            &EMAIL_TO,
            &EMAIL_BCC,
            &EMAIL_SUBJECT,
            &EMAIL_TEMPLATE_WILL_EXPIRE,
            &EMAIL_TEMPLATE_EXPIRED};
}

// Parameters with a variants table take the default as a value to be sent, not as a position in
// the table, which is why numbers such as 10 and 512 appear next to 0 and 1. CRL_TIMEOUT starts at
// 0, which by its help means the IKE exchange timeout applies, so with the defaults here that is
// the 60 of EXCHANGE_TIMEOUT. QCD_SECRET has no default here and differs from the other texts in
// holding a list of secrets, of which only the newest is edited.
IKE::IKE()
    : ParamGroup("IKE"),
      IKE_CLIENT(&en_Act_as_client_only, &en_Act_as_client_only, "IKE_CLIENT", true),
      IKETCP_ENABLED(&en_Allow_IPsec_over_TCP, &en_Allow_IPsec_over_TCP, "IKETCP_ENABLED", 1, IKETCP_MODE_VARIANTS),
      MIXED_TRANSPORT_MODE(&en_Use_mixed_transport_mode, &en_Use_mixed_transport_mode, "MIXED_TRANSPORT_MODE", 0,
                           MIXED_TRANSPORT_VARIANTS),
      EXCHANGE_TIMEOUT(&txt_Time_to_complete_exchange_sec, &txt_Time_to_complete_exchange_5_600_sec, "EXCHANGE_TIMEOUT",
                       60, 5, 300),
      SHORT_EXCHANGE_TIMEOUT(&txt_Shortened_time_to_complete_exchange,
                             &txt_Shortened_time_to_complete_exchange_3_60_sec, "SHORT_EXCHANGE_TIMEOUT", 5, 3, 20),
      MAX_HALFOPEN(&txt_Max_half_open_states, &txt_Maximum_number_of_unacknowledged_IKE_SA_requests_0_256,
                   "MAX_HALFOPEN", 64, 0, 256),
      WNDSIZE_INITIATOR(&txt_Initiate_no_more_exchanges, &txt_Initiator_s_Message_ID_window_size_1_16,
                        "WNDSIZE_INITIATOR", 4, 1, 16),
      WNDSIZE_RESPONDER(&txt_Respond_to_no_more_exchanges, &txt_Responder_s_Message_ID_Window_size_1_16,
                        "WNDSIZE_RESPONDER", 4, 1, 16),
      SOLVE_PUZZLES(&txt_Honor_puzzles, &txt_Honor_puzzles_by_Initiator, "SOLVE_PUZZLES", true),
      PUZZLES_POLICY(&txt_Puzzles_policy, &txt_Puzzles_policy_for_Responder, "PUZZLES_POLICY", 0,
                     PUZZLES_POLICY_VARIANTS),
      PUZZLES_DIFFICULTY(&txt_Puzzles_difficulty_bits, &txt_Puzzles_difficulty_0_31_bits, "PUZZLES_DIFFICULTY", 16, 0,
                         31),
      SERVERS_POLICY(&txt_Servers_selecting_policy, &txt_Servers_selecting_policy, "SERVERS_POLICY", 1,
                     SERVERS_POLICY_VARIANTS),
      TRY_USE_EXISTING_IP(&txt_Try_to_re_use_existing_SA_s_IP_for_new_SAs,
                          &txt_Try_to_re_use_existing_SA_s_IP_for_new_SAs, "TRY_USE_EXISTING_IP", false),
      NATT_POLICY(&txt_NAT_traversal_policy, &txt_NAT_Traversal_policy, "NATT_POLICY", 1, NATT_POLICY_VARIANTS),
      REDIRECT_POLICY(&en_Redirects_processing_policy, &en_Redirects_processing_policy, "REDIRECT_POLICY", 2,
                      REDIRECT_POLICY_VARIANTS),
      REDIRECT_CHAIN(&en_Maximum_allowed_number_of_Redirects_while_establishing_IKE_SA,
                     &en_Maximum_allowed_number_of_Redirects_while_establishing_IKE_SA, "REDIRECT_CHAIN", 5, 1, 16),
      REDIRECT_EXTIP(&en_Redirects_to_IP_addresses_not_listed_in_LSP,
                     &en_Accept_Redirects_to_IP_addresses_not_listed_in_LSP, "REDIRECT_EXTIP", 2,
                     REDIRECT_EXTIP_VARIANTS),
      ERRNTF_POLICY(&txt_Sending_unprotected_error_notifications, &txt_Sending_unprotected_Error_Notifications_policy,
                    "ERRNTF_POLICY", 10, ERRNTF_POLICY_VARIANTS),
      IKE2_FRAGMENTATION(&txt_IKEv2_fragmentation, &txt_IKEv2_Fragmentation_Status, "IKE2_FRAGMENTATION", 1,
                         IKE2_FRAGM_VARIANTS),
      IKE2_LIFETIME_JITTER(&txt_IKEv2_SA_lifetime_jitter, &txt_Jitter_IKEv2_SA_Lifetime_by_random_value,
                           "IKE2_LIFETIME_JITTER", true),
      RESUMPTION_ENABLED(&txt_IKEv2_Resumption, &txt_IKEv2_Resumption_Status, "RESUMPTION_ENABLED", true),
      MOBIKE_ENABLED(&txt_MOBIKE, &txt_MOBIKE_status, "MOBIKE_ENABLED", true),
      QCD_SECRET(&txt_QCD_Secret, &txt_QCD_Secret_help, "QCD_SECRET"),
      DPD_IDLE_TIME(&txt_DPD_Idle_Time_sec, &txt_DPD_Idle_Time_0_600_sec, "DPD_IDLE_TIME", 30, 0, 600),
      NATKA_INTERVAL(&txt_NAT_Keep_alive_interval_sec, &txt_NAT_keepalive_messages_interval_1_60_sec, "NATKA_INTERVAL",
                     20, 1, 60),
      IPSEC_PROV_TRAFFIC(&txt_IPsec_SA_provision_traffic_KB, &txt_IPsec_SA_provision_traffic_0_16384_kB,
                         "IPSEC_PROV_TRAFFIC", 2048, 0, 16384),
      IPSEC_DELAYED_DELETE_IN_SA(&txt_IPsec_SA_removal_delay_sec, &txt_IPsec_SA_removal_delay_0_60_sec,
                                 "IPSEC_DELAYED_DELETE_IN_SA", 5, 0, 60),
      IPSEC_ANTI_REPLAY_WINDOW(&txt_IPsec_SA_anti_replay_window, &txt_IPsec_anti_replay_window_help,
                               "IPSEC_ANTI_REPLAY_WINDOW", 512, ANTI_REPLAY_WINDOW_SIZE_VARIANTS),
      IPSEC_TFC_PADDING(&txt_TFC_Padding, &txt_Traffic_Flow_Confidentiality_Padding, "IPSEC_TFC_PADDING", 0,
                        TFC_PADDING_VARIANTS),
      PERSISTENT_SA(&txt_Initiate_Persistent_IPsec_SAs_on_LSP_reload,
                    &txt_After_reload_LSP_initiate_all_IKE_SAs_discribed_in_LSP, "PERSISTENT_SA", false),
      IKECFG_DNS(&txt_IKE_CFG_configure_DNS_servers, &txt_IKE_CFG_configure_DNS_servers, "IKECFG_DNS", 2,
                 IKECFG_DNS_MODE_VARIANTS),
      CRL_PROCESSING(&txt_CRL_processing, &txt_Enable_CRL_processing, "CRL_PROCESSING", 0, CRL_PROC_VARIANTS),
      CRL_TIMEOUT(&en_CRL_timeout, &txt_Time_to_complete_download_CRL_0_use_IKE_exchange_timeout, "CRL_TIMEOUT", 0, 0,
                  600) {
  // Writing QCD_SECRET can change its own list: with "D4:D3:D2:D1" loaded and "D5" entered, the
  // write pushes the new secret to the front and cuts the list to "D5:D4:D3:D2". Writing the same
  // value again adds nothing, because it already equals the newest entry. This matters since
  // load() and save() both build a payload from this list, and a save repeated after a failed send
  // must not push the secret twice.
  params = {&IKE_CLIENT,
            &IKETCP_ENABLED,
            &MIXED_TRANSPORT_MODE,
            &EXCHANGE_TIMEOUT,
            &SHORT_EXCHANGE_TIMEOUT,
            &MAX_HALFOPEN,
            &WNDSIZE_INITIATOR,
            &WNDSIZE_RESPONDER,
            &SOLVE_PUZZLES,
            &PUZZLES_POLICY,
            &PUZZLES_DIFFICULTY,
            &SERVERS_POLICY,
            &TRY_USE_EXISTING_IP,
            &NATT_POLICY,
            &REDIRECT_POLICY,
            &REDIRECT_CHAIN,
            &REDIRECT_EXTIP,
            &ERRNTF_POLICY,
            &IKE2_FRAGMENTATION,
            &IKE2_LIFETIME_JITTER,
            &RESUMPTION_ENABLED,
            &MOBIKE_ENABLED,
            &QCD_SECRET,
            &DPD_IDLE_TIME,
            &NATKA_INTERVAL,
            &IPSEC_PROV_TRAFFIC,
            &IPSEC_DELAYED_DELETE_IN_SA,
            &IPSEC_ANTI_REPLAY_WINDOW,
            &IPSEC_TFC_PADDING,
            &PERSISTENT_SA,
            &IKECFG_DNS,
            &CRL_PROCESSING,
            &CRL_TIMEOUT};
}

// The application and kernel log levels share one table and one default, but are separate
// settings. MAX_LOG_SIZE starts at 10 * 1024 * 1024 = 10485760, and its maximum is the largest
// unsigned 32-bit number. SYSLOG_PROTO's 17 is the IP protocol number of UDP, and 65001 is the
// Windows code page number of UTF-8, used on both sides of the encoding pair, so source and target
// agree by default. SYSLOG_PUT_MSG_LEN concerns TCP only, by its label, and is off to match the
// UDP default.
LOG::LOG()
    : ParamGroup("LOG"),
      LOG_LEVEL(&txt_Log_Level, &en_empty, "LOG_LEVEL", 1, LOG_LEVEL_VARIANTS),
      LOG_LEVEL_KERNEL(&txt_Log_Level_kernel, &en_empty, "LOG_LEVEL_KERNEL", 1, LOG_LEVEL_VARIANTS),
      FILELOG_ON(&txt_File_Log, &en_empty, "FILELOG_ON", true),
      MAX_LOG_SIZE(&txt_Max_Log_Size, &en_empty, "MAX_LOG_SIZE", 10485760, 0, 4294967295u, true),
      BACKUP_DEPTH(&txt_Backup_Depth, &en_empty, "BACKUP_DEPTH", 5, 0, 1000),
      SYSLOG_ON(&txt_SysLog, &en_empty, "SYSLOG_ON", false),
      DESTINATION(&txt_Destination, &en_empty, "DESTINATION", "127.0.0.1"),
      SYSLOG_PROTO(&txt_Protocol, &en_empty, "SYSLOG_PROTO", 17, SYSLOG_PROTO_VARIANTS),
      SYSLOG_PUT_MSG_LEN(&txt_Put_msg_len_when_use_tcp, &en_empty, "SYSLOG_PUT_MSG_LEN", false),
      ENCODING_FROM(&txt_Encoding_from, &en_empty, "ENCODING_FROM", 65001, ENCODINGS_VARIANTS),
      ENCODING_TO(&txt_Encoding_to, &en_empty, "ENCODING_TO", 65001, ENCODINGS_VARIANTS),
      FACILITY(&txt_Facility, &en_empty, "FACILITY", 0, 0, 7),
      LANGUAGE(&txt_Language, &en_empty, "LANGUAGE", 0, LOG_LANGUAGE_VARIANTS),
      WALL_ON(&txt_Broadcast_messages_to_terminals_from_tunneld, &en_empty, "WALL_ON", true),
      VERBOSE_MODE_ON(&txt_Debug_mode_for_application_level, &en_empty, "VERBOSE_MODE_ON", false),
      VERBOSE_MODE_ON_KERNEL(&txt_Debug_mode_for_kernel_level, &en_empty, "VERBOSE_MODE_ON_KERNEL", false),
      SYSLOG_SINGLELINE(&txt_Remove_new_line_symbols_from_messages, &en_empty, "SYSLOG_SINGLELINE", false),
      EXPAND_LSP_FILTERS(&txt_Expand_LSP_filters, &en_empty, "EXPAND_LSP_FILTERS", false),
      SNMP_ON(&en_Enable_SNMP_log, &en_empty, "SNMP_ON", true),
      SNMP_VERBOSE(&en_SNMP_log_verbose, &en_Send_SNMP_traps_for_verbose_events, "SNMP_VERBOSE", true),
      SNMP_VERBOSE_KERNEL(&en_SNMP_log_verbose_kernel, &en_Send_SNMP_traps_for_verbose_events_from_kernel,
                          "SNMP_VERBOSE_KERNEL", false) {
  // Many neighbours here are plain flags of equal size, such as VERBOSE_MODE_ON and
  // VERBOSE_MODE_ON_KERNEL. Swapping two of them would still give a readable stream, with the
  // application setting applied to the kernel and the reverse, so compare any edit with the order
  // the settings store uses.
  params = {&LOG_LEVEL,
            &LOG_LEVEL_KERNEL,
            &FILELOG_ON,
            &MAX_LOG_SIZE,
            &BACKUP_DEPTH,
            &SYSLOG_ON,
            &DESTINATION,
            &SYSLOG_PROTO,
            &SYSLOG_PUT_MSG_LEN,
            &ENCODING_FROM,
            &ENCODING_TO,
            &FACILITY,
            &LANGUAGE,
            &WALL_ON,
            &VERBOSE_MODE_ON,
            &VERBOSE_MODE_ON_KERNEL,
            &SYSLOG_SINGLELINE,
            &EXPAND_LSP_FILTERS,
            &SNMP_ON,
            &SNMP_VERBOSE,
            &SNMP_VERBOSE_KERNEL};
}

// CRL_PROCESSING and CRL_TIMEOUT use the same keys as in IKE but are independent settings with
// other defaults, 2 and 10 instead of 0 and 0; the group name sent first keeps them apart. By the
// help texts a CRL_TIMEOUT of 0 here falls back to IKE's CRL_TIMEOUT, and a 0 there to the IKE
// exchange timeout: with both at 0 and EXCHANGE_TIMEOUT at 60, the 60 decides. The PKCS#11 entries
// are given no defaults here.
LOGON::LOGON()
    : ParamGroup("LOGON"),
      LOGON_ON(&en_Logon_on, &en_empty, "LOGON_ON", false),
      TRUSTED_TOKEN(&en_Trusted_token, &en_empty, "TRUSTED_TOKEN"),
      CRL_PROCESSING(&txt_CRL_processing, &txt_Enable_CRL_processing, "CRL_PROCESSING", 2, CRL_PROC_VARIANTS),
      CRL_TIMEOUT(&en_CRL_timeout, &txt_Time_to_complete_download_CRL_0_use_CRL_timeout_from_IKE_params, "CRL_TIMEOUT",
                  10, 0, 600),
      CRL_STORE_ON_TOKEN(&txt_Store_downloaded_CRL_on_token, &en_empty, "CRL_STORE_ON_TOKEN",
                         "Trusted Certificates token"),
      TOKEN_REMOVE_CMD(&txt_Command_to_execute_when_token_removed, &en_empty, "TOKEN_REMOVE_CMD"),
      WAIT_TOKEN_TIMEOUT(&en_Wait_token_timeout, &en_empty, "WAIT_TOKEN_TIMEOUT", 10, 0, 3600),
      PKCS11_MODULE(&en_pkcs11_module, &en_empty, "PKCS11_MODULE"),
      PKCS11_SLOTID(&en_pkcs11_slotid, &en_empty, "PKCS11_SLOTID"),
      PKCS11_TOKENID(&en_pkcs11_tokenid, &en_empty, "PKCS11_TOKENID") {
  // The sequence runs along each row, not down the aligned columns: CRL_STORE_ON_TOKEN is followed
  // by TOKEN_REMOVE_CMD. When the list is laid out anew, keep that reading order.
  params = {&LOGON_ON,         &TRUSTED_TOKEN,      &CRL_PROCESSING, &CRL_TIMEOUT,   &CRL_STORE_ON_TOKEN,
            &TOKEN_REMOVE_CMD, &WAIT_TOKEN_TIMEOUT, &PKCS11_MODULE,  &PKCS11_SLOTID, &PKCS11_TOKENID};
}

// The entries share en_empty as label and help and are given no defaults, so neither this group's
// texts nor its starting values tell them apart; only the key and the position in the list do.
LSP_GATE::LSP_GATE()
    : ParamGroup("LSP_GATE"),
      GATE_ADDRESS(&en_empty, &en_empty, "GATE_ADDRESS"),
      CERT_SUBJECT(&en_empty, &en_empty, "CERT_SUBJECT"),
      DST_SELECTOR(&en_empty, &en_empty, "DST_SELECTOR") {
  params = {&GATE_ADDRESS, &CERT_SUBJECT, &DST_SELECTOR};
}

// The limits matter more than the wording of some helps: PKT_ORDER accepts 0 to 2, PKT_LIST 0 to
// 128 and FCACHE_ALWAYS_INVALIDATE 0 to 7, so these are numbers and not flags, even where the help
// speaks of enabling. The check threadsMaskMalformed gets this group while it is still under
// construction, and its constructor reads the label of THREADS_MASK. That parameter must therefore
// be declared before the check in the class, as members are built in order of declaration, not in
// the order written here.
PCAP::PCAP()
    : ParamGroup("PCAP"),
      PKT_QUEUE(&en_pkt_queue, &en_Input_packet_queue_size_default_512, "PKT_QUEUE", 512, 0, 4294967295u),
      THREADS_MASK(&en_threads_mask, &en_CPUs_on_which_to_spawn_threads_by_default_ALL_max_64, "THREADS_MASK", "ALL"),
      FCACHE_LINES(&en_fcache_lines, &en_Maximum_number_of_lines_in_filters_hash_table_must_be_the_power_of_2,
                   "FCACHE_LINES", 8192, 0, 4294967295u),
      FCACHE_ICMP(&en_fcache_icmp, &en_Use_filters_cache_for_ICMP_packets, "FCACHE_ICMP", false),
      FCACHE_ALWAYS_INVALIDATE(&en_fcache_always_invalidate,
                               &en_Always_invalidate_filters_hash_table_when_create_delete_filters,
                               "FCACHE_ALWAYS_INVALIDATE", 0, 0, 7),
      PKT_ORDER(&en_pkt_order, &en_Enable_disable_pkt_order, "PKT_ORDER", 1, 0, 2),
      PKT_LIST(&en_pkt_list, &en_Enable_disable_pkt_list, "PKT_LIST", 0, 0, 128),
      FWD_PKT_NO_QUEUE(&en_fwd_pkt_no_queue, &en_Don_t_use_pkt_queue_for_forwarded_packets, "FWD_PKT_NO_QUEUE", false),
      threadsMaskMalformed(this) {
  // The check object is not listed here, since it has no value to load or send; it belongs in the
  // constraints below.
  params = {&PKT_QUEUE, &THREADS_MASK, &FCACHE_LINES,    &FCACHE_ICMP, &FCACHE_ALWAYS_INVALIDATE,
            &PKT_ORDER, &PKT_LIST,     &FWD_PKT_NO_QUEUE};
  // The list gets a pointer to a member of this same object, so the entry is valid just as long as
  // the group is. Neither load() nor save() consults the constraints, so whoever edits the values
  // has to evaluate them before saving.
  constraints.push_back(&threadsMaskMalformed);
}

// SYSTEM_LSP_SOURCE chooses from the same table as USER's LSP_SOURCE. PMP_LOGLEVEL and
// DDP_LOGLEVEL share a label and a table yet start at 1 and 0, so in code that handles both, tell
// them apart by key and not by label. PMP_TIMEOUT has a minimum of 5, so 0 is not available as an
// "off" value, unlike the CRL timeouts, where 0 has a meaning.
POLICY::POLICY()
    : ParamGroup("POLICY"),
      SYSTEM_LSP_SOURCE(&txt_Source, &en_empty, "SYSTEM_LSP_SOURCE", 0, LSP_SOURCE_VARIANTS),
      SYSTEM_LSP_FROM_FILE(&txt_File, &en_empty, "SYSTEM_LSP_FROM_FILE"),
      PMP_SERVERS(&txt_PMP_Servers, &en_empty, "PMP_SERVERS"),
      PMP_LOGLEVEL(&txt_Log_Level, &en_empty, "PMP_LOGLEVEL", 1, LOG_LEVEL_VARIANTS),
      PMP_AUTH(&txt_PMP_auth_method, &en_empty, "PMP_AUTH", 0, PMP_AUTH_VARIANTS),
      PMP_IDTYPE(&txt_Preshared_Key_Id_Type, &en_empty, "PMP_IDTYPE", 0, PMP_ID_TYPE_VARIANTS),
      PMP_IDDATA(&txt_Preshared_Key_Id_Data, &en_empty, "PMP_IDDATA"),
      LOCAL_CERT_SUBJECT(&txt_Subject, &en_empty, "LOCAL_CERT_SUBJECT"),
      PSK_NAME(&txt_Preshared_Key_Name, &en_empty, "PSK_NAME"),
      PMP_TIMEOUT(&txt_Timeout, &en_empty, "PMP_TIMEOUT", 10, 5, 4294967295u),
      DDP_LOGLEVEL(&txt_Log_Level, &en_empty, "DDP_LOGLEVEL", 0, LOG_LEVEL_VARIANTS) {
  // PMP_TIMEOUT comes after the certificate subject and the preshared key name in this group,
  // while USER sends it before them. The two lists look alike but cannot be exchanged.
  params = {&SYSTEM_LSP_SOURCE, &SYSTEM_LSP_FROM_FILE, &PMP_SERVERS, &PMP_LOGLEVEL, &PMP_AUTH,    &PMP_IDTYPE,
            &PMP_IDDATA,        &LOCAL_CERT_SUBJECT,   &PSK_NAME,    &PMP_TIMEOUT,  &DDP_LOGLEVEL};
}

// Software and hardware tokens have separate lifetimes, 15 and 36 by default, though they share
// one help text; a change to that text has to stay true for both. The upper limit is the largest
// unsigned 32-bit number, so in practice only the type bounds the value.
PRIVKEY::PRIVKEY()
    : ParamGroup("PRIVKEY"),
      LIFETIME_IMPORTED_SW(&txt_Validity_of_private_keys_on_software_tokens, &txt_Private_key_validity_period_help,
                           "LIFETIME_IMPORTED_SW", 15, 0, 4294967295u),
      LIFETIME_IMPORTED_HW(&txt_Validity_of_private_keys_on_hardware_tokens, &txt_Private_key_validity_period_help,
                           "LIFETIME_IMPORTED_HW", 36, 0, 4294967295u) {
  params = {&LIFETIME_IMPORTED_SW, &LIFETIME_IMPORTED_HW};
}

// The default port 0 leaves the choice of port to run time, as its help explains; 65535 is the
// highest TCP port number. The address is a text parameter without a default here, so the 0 its
// help mentions is something to be entered and not a number with a checked range.
PROXY::PROXY()
    : ParamGroup("PROXY"),
      HTTP_LISTEN_PORT(&en_HTTP_port, &en_HTTP_port_0_use_dynamic_port, "HTTP_LISTEN_PORT", 0, 0, 65535),
      HTTP_LISTEN_ADDR(&en_HTTP_addr, &en_HTTP_addr_0_use_local_addr, "HTTP_LISTEN_ADDR") {
  params = {&HTTP_LISTEN_PORT, &HTTP_LISTEN_ADDR};
}

// VERIFY_DOWNLOADS starts as true, the stricter of the two cases in its help: a download whose
// update.ini has no hash then counts as failed. The path and the URI are given no defaults here.
UPDATE::UPDATE()
    : ParamGroup("UPDATE"),
      DOWNLOAD_PATH(&en_Download_path, &en_Download_path, "DOWNLOAD_PATH"),
      UPDATE_URI(&en_Update_URI, &en_Update_URI, "UPDATE_URI"),
      VERIFY_DOWNLOADS(&txt_Always_verify_downloaded_files, &en_Verify_downloads_help, "VERIFY_DOWNLOADS", true) {
  params = {&DOWNLOAD_PATH, &UPDATE_URI, &VERIFY_DOWNLOADS};
}

// The PMP settings mirror those of POLICY, with the same tables, defaults and timeout range, so a
// change of limits there usually needs the same change here. The keys are not all the same,
// though: the certificate subject and key name are PMP_CERT_SUBJECT and PMP_PSK_NAME here, but
// LOCAL_CERT_SUBJECT and PSK_NAME in POLICY.
USER::USER()
    : ParamGroup("USER"),
      NAME(&txt_name, &en_empty, "NAME"),
      LSP_SOURCE(&txt_Source, &en_empty, "LSP_SOURCE", 0, LSP_SOURCE_VARIANTS),
      LSP_FILE(&txt_File, &en_empty, "LSP_FILE"),
      PMP_SERVERS(&txt_PMP_Servers, &en_empty, "PMP_SERVERS"),
      PMP_LOGLEVEL(&txt_Log_Level, &en_empty, "PMP_LOGLEVEL", 1, LOG_LEVEL_VARIANTS),
      PMP_AUTH(&txt_PMP_auth_method, &en_empty, "PMP_AUTH", 0, PMP_AUTH_VARIANTS),
      PMP_IDTYPE(&txt_Preshared_Key_Id_Type, &en_empty, "PMP_IDTYPE", 0, PMP_ID_TYPE_VARIANTS),
      PMP_IDDATA(&txt_Preshared_Key_Id_Data, &en_empty, "PMP_IDDATA"),
      PMP_TIMEOUT(&txt_Timeout, &en_empty, "PMP_TIMEOUT", 10, 5, 4294967295u),
      PMP_CERT_SUBJECT(&txt_Subject, &en_empty, "PMP_CERT_SUBJECT"),
      PMP_PSK_NAME(&txt_Preshared_Key_Name, &en_empty, "PMP_PSK_NAME"),
      LSP_GATES(&en_empty, &en_empty, "LSP_GATES") {
  // PMP_TIMEOUT stands before the certificate subject here, unlike in POLICY, and LSP_GATES closes
  // the payload. Read the rows from left to right when comparing with the constructor.
  params = {&NAME,       &LSP_SOURCE, &LSP_FILE,    &PMP_SERVERS,      &PMP_LOGLEVEL, &PMP_AUTH,
            &PMP_IDTYPE, &PMP_IDDATA, &PMP_TIMEOUT, &PMP_CERT_SUBJECT, &PMP_PSK_NAME, &LSP_GATES};
}
// The message is composed once, when the group is built, and not when the check fails. It
// therefore holds the label as it was at that moment; as this label is one of the fixed English
// texts, a change of language does not make it stale.
PCAP::Error875::Error875(PCAP* owner) : Error<PCAP>(owner) {
  char text[2048];
  // Passing the buffer size makes snprintf cut an overlong result at 2047 characters plus the
  // terminating NUL, so a longer label can shorten the message but not overrun the buffer. The
  // text is a format string: a literal percent sign added to it must be doubled.
  std::snprintf(text, sizeof text,
                "Param malformed: '%s'Multiple CPUs can be provided as a comma-separated list with no space: 0,1. "
                "Ranges of CPUs are specified with -: 0-2.",
                owner->THREADS_MASK.labelText());
  message = text;
}

// True means the value is bad, the reverse of what checkFormat() returns. The owner's current
// value is parsed anew on each call, so the answer follows edits without any reset, and the parsed
// CPU set is dropped because only success counts. A list such as "0,1" or a range such as "0-2" is
// the form the message asks for.
bool PCAP::Error875::isViolated() const { return !CPUsParam::checkFormat(owner()->THREADS_MASK.value); }

}  // namespace ZOZIDUV::Client
