/*
 * Assembles the help text and the bad-params format of each procedure from adjacent string
 * literals, which the compiler joins. Shared sentences come first, then a PARAMS block per
 * procedure that is used twice: near the end of its HELP text and after FWPROC_LEGACY_BAD in its
 * BAD_PARAMS format. One edit to a PARAMS block therefore changes both. The BAD_PARAMS texts are
 * printf formats, so a percent sign in a PARAMS block would be read as a conversion and has to be
 * doubled, which would then show doubled in the help.
 */
#pragma once
// The usage texts of the legacy list's procedures: the catalogue's help texts and the formats of their bad-params
// load messages (the error text, then the whole option text).

#define FWPROC_LEGACY_BAD "bad params (%s): '%s', correct format:\n"
#define FWPROC_LEGACY_UNMATCHED \
  "for unmatched packets, set default filter action to drop them, then call next firewall procedure;\n"
#define FWPROC_LEGACY_MATCHED                                                                                     \
  "for matched packets, if pass==0 then drop them immediately, else call next firewall procedure, at last apply " \
  "filter action;\n"
// The values combine as bits: 1 for output, 2 for input, 1+2=3 for both. A help text includes this
// sentence exactly when its PARAMS block lists match_only.
#define FWPROC_LEGACY_MATCH_ONLY                                                                               \
  "if match_only==1 - match only output packets, if match_only==2 - match only input onces, if match_only==3(" \
  "default) - match packets in both directions;\n"
// Names a macro defined only below; this works because macros are expanded where they are used,
// not where they are defined.
#define FWPROC_LEGACY_TCP_TIMEOUTS "pass=1\n" FWPROC_LEGACY_TCP_LIFETIMES
// FWPROC_FTP_PARAMS spells out the same eight lines instead of using this macro, so a default
// changed here must be changed there too. The pass line is kept out of this part and added by
// FWPROC_LEGACY_TCP_TIMEOUTS.
#define FWPROC_LEGACY_TCP_LIFETIMES \
  "estab_t=7200\n"                  \
  "syn_sent_t=120\n"                \
  "syn_rcvd_t=60\n"                 \
  "fin_wait_t=120\n"                \
  "time_wait_t=120\n"               \
  "closing_t=20\n"                  \
  "close_wait_t=1800\n"             \
  "last_ack_t=30\n"
// Ends with the "parameters:" heading, so it has to be the last piece before a PARAMS block; the
// UDP and TCP counterparts below end the same way.
#define FWPROC_LEGACY_IP_REPLY                                                                         \
  "for TCP or if accept_reply==1 - create dynamic filter to match and call next firewall procedures\n" \
  "on reply and next request packets; parameters:\n"
#define FWPROC_LEGACY_UDP_REPLY                                                                               \
  "if accept_reply==1 - create dynamic filter to match and call next firewall procedures\n"                   \
  "on reply and next request packets, if reply_from_any_port==1 then this dynamic filter will catch replies " \
  "from any UDP-service port;\nparameters:\n"
// States no accept_reply condition, in line with the TCP PARAMS blocks, which list no such option.
#define FWPROC_LEGACY_TCP_ALSO                                                                                 \
  "also create dynamic filter to match and call next firewall procedures on reply and next request packets;\n" \
  "parameters:\n"
// Begins with the brace that closes the list opened in FWPROC_UDP_PARAMS and FWPROC_TCP_PARAMS, so
// it cannot be used alone. For example "udp={...80-h.h.h.h" followed by this gives
// "udp={...80-h.h.h.h},{:8080..8081-}match_only=3".
#define FWPROC_LEGACY_PAIRS_TAIL "},{:8080..8081-}match_only=3\n"

#define FWPROC_GENERIC_IP_PARAMS "ip_{src,dst}{1,2}=x.x.x.x\np{1,2}=a\naccept_reply=1\npass=1\nsession_timeout=120\n"
// The literal is split in the middle of an element: "f.f.f.f:" and "1(4(5..6))-g.g.g.g" join into
// one. A space or newline added at the split would show up inside the sample.
#define FWPROC_IP_PARAMS                                                                                            \
  "ip={a.a.a.a,n.n.n.n..m.m.m.m:5..6,q.q.q.q/d:TCP,f.f.f.f:UDP(800),f.f.f.f:17(80..90),f.f.f.f:ICMP(1..2),f.f.f.f:" \
  "1(4(5..6))-g.g.g.g},{:1-}match_only=3\naccept_reply=1\npass=1\nsession_timeout=120\n"
#define FWPROC_GENERIC_UDP_PARAMS                                      \
  "ip_{src,dst}{1,2}=x.x.x.x\nport_{src,dst}{1,2}=n\naccept_reply=1\n" \
  "pass=1\nreply_from_any_port=1\nsession_timeout=120\n"
#define FWPROC_UDP_PARAMS                                                              \
  "udp={a.a.a.a,n.n.n.n..m.m.m.m:80..90,c.c.c.c/d:80-h.h.h.h" FWPROC_LEGACY_PAIRS_TAIL \
  "accept_reply=1\npass=1\nreply_from_any_port=1\nsession_timeout=120\n"
// The pass option is not visible here; it comes in through FWPROC_LEGACY_TCP_TIMEOUTS, ahead of
// the lifetimes.
#define FWPROC_GENERIC_TCP_PARAMS "ip_{src,dst}{1,2}=x.x.x.x\nport_{src,dst}{1,2}=n\n" FWPROC_LEGACY_TCP_TIMEOUTS
#define FWPROC_TCP_PARAMS \
  "tcp={a.a.a.a,n.n.n.n..m.m.m.m:80..90,c.c.c.c/d:80-h.h.h.h" FWPROC_LEGACY_PAIRS_TAIL FWPROC_LEGACY_TCP_TIMEOUTS

#define FWPROC_GENERIC_IP_HELP \
  FWPROC_LEGACY_UNMATCHED FWPROC_LEGACY_MATCHED FWPROC_LEGACY_IP_REPLY FWPROC_GENERIC_IP_PARAMS
// Takes two string arguments, in the order set by FWPROC_LEGACY_BAD; the PARAMS part adds no
// conversions of its own.
#define FWPROC_GENERIC_IP_BAD_PARAMS FWPROC_LEGACY_BAD FWPROC_GENERIC_IP_PARAMS
#define FWPROC_IP_HELP \
  FWPROC_LEGACY_UNMATCHED FWPROC_LEGACY_MATCHED FWPROC_LEGACY_MATCH_ONLY FWPROC_LEGACY_IP_REPLY FWPROC_IP_PARAMS
#define FWPROC_IP_BAD_PARAMS FWPROC_LEGACY_BAD FWPROC_IP_PARAMS
#define FWPROC_GENERIC_UDP_HELP \
  FWPROC_LEGACY_UNMATCHED FWPROC_LEGACY_MATCHED FWPROC_LEGACY_UDP_REPLY FWPROC_GENERIC_UDP_PARAMS
#define FWPROC_GENERIC_UDP_BAD_PARAMS FWPROC_LEGACY_BAD FWPROC_GENERIC_UDP_PARAMS
#define FWPROC_UDP_HELP \
  FWPROC_LEGACY_UNMATCHED FWPROC_LEGACY_MATCHED FWPROC_LEGACY_MATCH_ONLY FWPROC_LEGACY_UDP_REPLY FWPROC_UDP_PARAMS
#define FWPROC_UDP_BAD_PARAMS FWPROC_LEGACY_BAD FWPROC_UDP_PARAMS
#define FWPROC_GENERIC_TCP_HELP \
  FWPROC_LEGACY_UNMATCHED FWPROC_LEGACY_MATCHED FWPROC_LEGACY_TCP_ALSO FWPROC_GENERIC_TCP_PARAMS
#define FWPROC_GENERIC_TCP_BAD_PARAMS FWPROC_LEGACY_BAD FWPROC_GENERIC_TCP_PARAMS
#define FWPROC_TCP_HELP \
  FWPROC_LEGACY_UNMATCHED FWPROC_LEGACY_MATCHED FWPROC_LEGACY_MATCH_ONLY FWPROC_LEGACY_TCP_ALSO FWPROC_TCP_PARAMS
#define FWPROC_TCP_BAD_PARAMS FWPROC_LEGACY_BAD FWPROC_TCP_PARAMS

// Explains the options after they are listed, so it follows the PARAMS block. Only the two FTP
// help texts carry it; the bad-params formats stop at the option list.
#define FWPROC_FTP_WHERE                                                          \
  "where\n"                                                                       \
  "flags: 1 - allow active mode, 2 - allow passive mode, 3 - allow both modes;\n" \
  "control_port: FTP service control port,\n"                                     \
  "act_data_port: active-mode FTP service data port\n"

// Already contains the sentence on unmatched packets, so the FTP help texts must not add it again.
// It has its own sentence for matched packets because the FTP options include no pass. The
// "parameters:" heading is left to the users, which lets FWPROC_FTP_HELP put the match_only
// sentence in between.
#define FWPROC_FTP_INTRO                                                                       \
  "catch FTP packets on control connection and create dynamic filter to pass packets on data " \
  "connection;\n" FWPROC_LEGACY_UNMATCHED                                                      \
  "for matched packets, call next firewall procedure, at last apply filter action;\n"

// The last line is a formula rather than a number: with control_port=21 it gives 20.
#define FWPROC_GENERIC_FTP_PARAMS \
  "ip_{src,dst}{1,2}=x.x.x.x\n"   \
  "flags=3\n"                     \
  "control_port=21\n"             \
  "act_data_port=control_port-1\n"

#define FWPROC_FTP_PARAMS                                             \
  "ip={a.a.a.a,n.n.n.n..m.m.m.m:5..6,q.q.q.q/d-g.g.g.g},{a.a.a.a-}\n" \
  "match_only=3\n"                                                    \
  "flags=3\n"                                                         \
  "control_port=21\n"                                                 \
  "act_data_port=control_port-1\n"                                    \
  "estab_t=7200\n"                                                    \
  "syn_sent_t=120\n"                                                  \
  "syn_rcvd_t=60\n"                                                   \
  "fin_wait_t=120\n"                                                  \
  "time_wait_t=120\n"                                                 \
  "closing_t=20\n"                                                    \
  "close_wait_t=1800\n"                                               \
  "last_ack_t=30\n"

#define FWPROC_GENERIC_FTP_HELP FWPROC_FTP_INTRO "parameters:\n" FWPROC_GENERIC_FTP_PARAMS FWPROC_FTP_WHERE
#define FWPROC_GENERIC_FTP_BAD_PARAMS FWPROC_LEGACY_BAD FWPROC_GENERIC_FTP_PARAMS

#define FWPROC_FTP_HELP    \
  FWPROC_FTP_INTRO         \
  FWPROC_LEGACY_MATCH_ONLY \
  "parameters:\n" FWPROC_FTP_PARAMS FWPROC_FTP_WHERE
#define FWPROC_FTP_BAD_PARAMS FWPROC_LEGACY_BAD FWPROC_FTP_PARAMS

// Differs from the IP and UDP blocks in its sample values: the reply option is shown as 0 and the
// session timeout as 10 instead of 120.
#define FWPROC_ICMP_PARAMS      \
  "ip_{src,dst}{1,2}=x.x.x.x\n" \
  "match_only=3\n"              \
  "icmp_{type,code}{1,2}=k\n"   \
  "accept_echo_reply=0\n"       \
  "pass=1\n"                    \
  "session_timeout=10\n"
// The reply sentence is written out here because the option is called accept_echo_reply, so the
// shared accept_reply wording does not fit.
#define FWPROC_ICMP_HELP                                                                                          \
  FWPROC_LEGACY_UNMATCHED                                                                                         \
  FWPROC_LEGACY_MATCHED                                                                                           \
  FWPROC_LEGACY_MATCH_ONLY                                                                                        \
  "if accept_echo_reply==1 - create dynamic filter to match and call next firewall procedures on reply and next " \
  "request packets;\n"                                                                                            \
  "parameters:\n" FWPROC_ICMP_PARAMS
#define FWPROC_ICMP_BAD_PARAMS FWPROC_LEGACY_BAD FWPROC_ICMP_PARAMS

// The square brackets and the bar are notation: a single address, optionally followed by either a
// range end or a prefix length.
#define FWPROC_ICMP_ECHO_PARAMS                   \
  "ip_{src,dst}=0.0.0.0[..255.255.255.255|/32]\n" \
  "match_only=3\n"
// Leaves out the shared sentence on matched packets, since that one speaks of pass and this block
// has no such option.
#define FWPROC_ICMP_ECHO_HELP \
  FWPROC_LEGACY_UNMATCHED     \
  FWPROC_LEGACY_MATCH_ONLY    \
  "parameters:\n" FWPROC_ICMP_ECHO_PARAMS
#define FWPROC_ICMP_ECHO_BAD_PARAMS FWPROC_LEGACY_BAD FWPROC_ICMP_ECHO_PARAMS

#define FWPROC_SIP_PARAMS       \
  "ip_{src,dst}{1,2}=x.x.x.x\n" \
  "sip_port=n\n"                \
  "data_port=n\n"               \
  "pass=1\n"                    \
  "sip_proto=n\n"               \
  "session_timeout=120\n"
// Describes sip_port, data_port and sip_proto ahead of the option list, unlike the FTP texts,
// which explain theirs after it.
#define FWPROC_SIP_HELP                                                                                             \
  FWPROC_LEGACY_UNMATCHED                                                                                           \
  FWPROC_LEGACY_MATCHED                                                                                             \
  "sip_port - override default SIP port, data_port - use port from fw rule for RTP stream instead of parsing it;\n" \
  "sip_proto - explicitly specify SIP connection & transport proto (IPPROTO_TCP(6) or IPPROTO_UDP(17))\n"           \
  "parameters:\n" FWPROC_SIP_PARAMS
#define FWPROC_SIP_BAD_PARAMS FWPROC_LEGACY_BAD FWPROC_SIP_PARAMS
