#pragma once
// The usage texts of the legacy connection procedures: the catalogue's help texts and the formats of their
// bad-params load messages (the error text, then the whole option text).

#define FWPROC_GENERIC_IP_HELP                                                                                    \
  "for unmatched packets, set default filter action to drop them, then call next firewall procedure;\n"           \
  "for matched packets, if pass==0 then drop them immediately, else call next firewall procedure, at last apply " \
  "filter action;\n"                                                                                              \
  "for TCP or if accept_reply==1 - create dynamic filter to match and call next firewall procedures\n"            \
  "on reply and next request packets; parameters:\n"                                                              \
  "ip_{src,dst}{1,2}=x.x.x.x\n"                                                                                   \
  "p{1,2}=a\n"                                                                                                    \
  "accept_reply=1\n"                                                                                              \
  "pass=1\n"                                                                                                      \
  "session_timeout=120\n"

#define FWPROC_GENERIC_IP_BAD_PARAMS         \
  "bad params (%s): '%s', correct format:\n" \
  "ip_{src,dst}{1,2}=x.x.x.x\n"              \
  "p{1,2}=a\n"                               \
  "accept_reply=1\n"                         \
  "pass=1\n"                                 \
  "session_timeout=120\n"

#define FWPROC_IP_HELP                                                                                            \
  "for unmatched packets, set default filter action to drop them, then call next firewall procedure;\n"           \
  "for matched packets, if pass==0 then drop them immediately, else call next firewall procedure, at last apply " \
  "filter action;\n"                                                                                              \
  "if match_only==1 - match only output packets, if match_only==2 - match only input onces, if "                  \
  "match_only==3(default) - match packets in both directions;\n"                                                  \
  "for TCP or if accept_reply==1 - create dynamic filter to match and call next firewall procedures\n"            \
  "on reply and next request packets; parameters:\n"                                                              \
  "ip={a.a.a.a,n.n.n.n..m.m.m.m:5..6,q.q.q.q/"                                                                    \
  "d:TCP,f.f.f.f:UDP(800),f.f.f.f:17(80..90),f.f.f.f:ICMP(1..2),f.f.f.f:1(4(5..6))-g.g.g.g},{:1-}match_only=3\n"  \
  "accept_reply=1\n"                                                                                              \
  "pass=1\n"                                                                                                      \
  "session_timeout=120\n"

#define FWPROC_IP_BAD_PARAMS                                                                                     \
  "bad params (%s): '%s', correct format:\n"                                                                     \
  "ip={a.a.a.a,n.n.n.n..m.m.m.m:5..6,q.q.q.q/"                                                                   \
  "d:TCP,f.f.f.f:UDP(800),f.f.f.f:17(80..90),f.f.f.f:ICMP(1..2),f.f.f.f:1(4(5..6))-g.g.g.g},{:1-}match_only=3\n" \
  "accept_reply=1\n"                                                                                             \
  "pass=1\n"                                                                                                     \
  "session_timeout=120\n"

#define FWPROC_GENERIC_UDP_HELP                                                                                        \
  "for unmatched packets, set default filter action to drop them, then call next firewall procedure;\n"                \
  "for matched packets, if pass==0 then drop them immediately, else call next firewall procedure, at last apply "      \
  "filter action;\n"                                                                                                   \
  "if accept_reply==1 - create dynamic filter to match and call next firewall procedures\n"                            \
  "on reply and next request packets, if reply_from_any_port==1 then this dynamic filter will catch replies from any " \
  "UDP-service port;\n"                                                                                                \
  "parameters:\n"                                                                                                      \
  "ip_{src,dst}{1,2}=x.x.x.x\n"                                                                                        \
  "port_{src,dst}{1,2}=n\n"                                                                                            \
  "accept_reply=1\n"                                                                                                   \
  "pass=1\n"                                                                                                           \
  "reply_from_any_port=1\n"                                                                                            \
  "session_timeout=120\n"

#define FWPROC_GENERIC_UDP_BAD_PARAMS        \
  "bad params (%s): '%s', correct format:\n" \
  "ip_{src,dst}{1,2}=x.x.x.x\n"              \
  "port_{src,dst}{1,2}=n\n"                  \
  "accept_reply=1\n"                         \
  "pass=1\n"                                 \
  "reply_from_any_port=1\n"                  \
  "session_timeout=120\n"

#define FWPROC_UDP_HELP                                                                                                \
  "for unmatched packets, set default filter action to drop them, then call next firewall procedure;\n"                \
  "for matched packets, if pass==0 then drop them immediately, else call next firewall procedure, at last apply "      \
  "filter action;\n"                                                                                                   \
  "if match_only==1 - match only output packets, if match_only==2 - match only input onces, if "                       \
  "match_only==3(default) - match packets in both directions;\n"                                                       \
  "if accept_reply==1 - create dynamic filter to match and call next firewall procedures\n"                            \
  "on reply and next request packets, if reply_from_any_port==1 then this dynamic filter will catch replies from any " \
  "UDP-service port;\n"                                                                                                \
  "parameters:\n"                                                                                                      \
  "udp={a.a.a.a,n.n.n.n..m.m.m.m:80..90,c.c.c.c/d:80-h.h.h.h},{:8080..8081-}match_only=3\n"                            \
  "accept_reply=1\n"                                                                                                   \
  "pass=1\n"                                                                                                           \
  "reply_from_any_port=1\n"                                                                                            \
  "session_timeout=120\n"

#define FWPROC_UDP_BAD_PARAMS                                                               \
  "bad params (%s): '%s', correct format:\n"                                                \
  "udp={a.a.a.a,n.n.n.n..m.m.m.m:80..90,c.c.c.c/d:80-h.h.h.h},{:8080..8081-}match_only=3\n" \
  "accept_reply=1\n"                                                                        \
  "pass=1\n"                                                                                \
  "reply_from_any_port=1\n"                                                                 \
  "session_timeout=120\n"

#define FWPROC_GENERIC_TCP_HELP                                                                                   \
  "for unmatched packets, set default filter action to drop them, then call next firewall procedure;\n"           \
  "for matched packets, if pass==0 then drop them immediately, else call next firewall procedure, at last apply " \
  "filter action;\n"                                                                                              \
  "also create dynamic filter to match and call next firewall procedures on reply and next request packets;\n"    \
  "parameters:\n"                                                                                                 \
  "ip_{src,dst}{1,2}=x.x.x.x\n"                                                                                   \
  "port_{src,dst}{1,2}=n\n"                                                                                       \
  "pass=1\n"                                                                                                      \
  "estab_t=7200\n"                                                                                                \
  "syn_sent_t=120\n"                                                                                              \
  "syn_rcvd_t=60\n"                                                                                               \
  "fin_wait_t=120\n"                                                                                              \
  "time_wait_t=120\n"                                                                                             \
  "closing_t=20\n"                                                                                                \
  "close_wait_t=1800\n"                                                                                           \
  "last_ack_t=30\n"

#define FWPROC_GENERIC_TCP_BAD_PARAMS        \
  "bad params (%s): '%s', correct format:\n" \
  "ip_{src,dst}{1,2}=x.x.x.x\n"              \
  "port_{src,dst}{1,2}=n\n"                  \
  "pass=1\n"                                 \
  "estab_t=7200\n"                           \
  "syn_sent_t=120\n"                         \
  "syn_rcvd_t=60\n"                          \
  "fin_wait_t=120\n"                         \
  "time_wait_t=120\n"                        \
  "closing_t=20\n"                           \
  "close_wait_t=1800\n"                      \
  "last_ack_t=30\n"

#define FWPROC_TCP_HELP                                                                                           \
  "for unmatched packets, set default filter action to drop them, then call next firewall procedure;\n"           \
  "for matched packets, if pass==0 then drop them immediately, else call next firewall procedure, at last apply " \
  "filter action;\n"                                                                                              \
  "if match_only==1 - match only output packets, if match_only==2 - match only input onces, if "                  \
  "match_only==3(default) - match packets in both directions;\n"                                                  \
  "also create dynamic filter to match and call next firewall procedures on reply and next request packets;\n"    \
  "parameters:\n"                                                                                                 \
  "tcp={a.a.a.a,n.n.n.n..m.m.m.m:80..90,c.c.c.c/d:80-h.h.h.h},{:8080..8081-}match_only=3\n"                       \
  "pass=1\n"                                                                                                      \
  "estab_t=7200\n"                                                                                                \
  "syn_sent_t=120\n"                                                                                              \
  "syn_rcvd_t=60\n"                                                                                               \
  "fin_wait_t=120\n"                                                                                              \
  "time_wait_t=120\n"                                                                                             \
  "closing_t=20\n"                                                                                                \
  "close_wait_t=1800\n"                                                                                           \
  "last_ack_t=30\n"

#define FWPROC_TCP_BAD_PARAMS                                                               \
  "bad params (%s): '%s', correct format:\n"                                                \
  "tcp={a.a.a.a,n.n.n.n..m.m.m.m:80..90,c.c.c.c/d:80-h.h.h.h},{:8080..8081-}match_only=3\n" \
  "pass=1\n"                                                                                \
  "estab_t=7200\n"                                                                          \
  "syn_sent_t=120\n"                                                                        \
  "syn_rcvd_t=60\n"                                                                         \
  "fin_wait_t=120\n"                                                                        \
  "time_wait_t=120\n"                                                                       \
  "closing_t=20\n"                                                                          \
  "close_wait_t=1800\n"                                                                     \
  "last_ack_t=30\n"

#define FWPROC_FTP_WHERE                                                          \
  "where\n"                                                                       \
  "flags: 1 - allow active mode, 2 - allow passive mode, 3 - allow both modes;\n" \
  "control_port: FTP service control port,\n"                                     \
  "act_data_port: active-mode FTP service data port\n"

#define FWPROC_FTP_INTRO                                                                                    \
  "catch FTP packets on control connection and create dynamic filter to pass packets on data connection;\n" \
  "for unmatched packets, set default filter action to drop them, then call next firewall procedure;\n"     \
  "for matched packets, call next firewall procedure, at last apply filter action;\n"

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
#define FWPROC_GENERIC_FTP_BAD_PARAMS "bad params (%s): '%s', correct format:\n" FWPROC_GENERIC_FTP_PARAMS

#define FWPROC_FTP_HELP                                                                                        \
  FWPROC_FTP_INTRO                                                                                             \
  "if match_only==1 - match only output packets, if match_only==2 - match only input onces, if match_only==3(" \
  "default) - match packets in both directions;\n"                                                             \
  "parameters:\n" FWPROC_FTP_PARAMS FWPROC_FTP_WHERE
#define FWPROC_FTP_BAD_PARAMS "bad params (%s): '%s', correct format:\n" FWPROC_FTP_PARAMS

#define FWPROC_ICMP_PARAMS      \
  "ip_{src,dst}{1,2}=x.x.x.x\n" \
  "match_only=3\n"              \
  "icmp_{type,code}{1,2}=k\n"   \
  "accept_echo_reply=0\n"       \
  "pass=1\n"                    \
  "session_timeout=10\n"
#define FWPROC_ICMP_HELP                                                                                          \
  "for unmatched packets, set default filter action to drop them, then call next firewall procedure;\n"           \
  "for matched packets, if pass==0 then drop them immediately, else call next firewall procedure, at last apply " \
  "filter action;\n"                                                                                              \
  "if match_only==1 - match only output packets, if match_only==2 - match only input onces, if match_only==3("    \
  "default) - match packets in both directions;\n"                                                                \
  "if accept_echo_reply==1 - create dynamic filter to match and call next firewall procedures on reply and next " \
  "request packets;\n"                                                                                            \
  "parameters:\n" FWPROC_ICMP_PARAMS
#define FWPROC_ICMP_BAD_PARAMS "bad params (%s): '%s', correct format:\n" FWPROC_ICMP_PARAMS

#define FWPROC_ICMP_ECHO_PARAMS                   \
  "ip_{src,dst}=0.0.0.0[..255.255.255.255|/32]\n" \
  "match_only=3\n"
#define FWPROC_ICMP_ECHO_HELP                                                                                  \
  "for unmatched packets, set default filter action to drop them, then call next firewall procedure;\n"        \
  "if match_only==1 - match only output packets, if match_only==2 - match only input onces, if match_only==3(" \
  "default) - match packets in both directions;\n"                                                             \
  "parameters:\n" FWPROC_ICMP_ECHO_PARAMS
#define FWPROC_ICMP_ECHO_BAD_PARAMS "bad params (%s): '%s', correct format:\n" FWPROC_ICMP_ECHO_PARAMS

#define FWPROC_SIP_PARAMS       \
  "ip_{src,dst}{1,2}=x.x.x.x\n" \
  "sip_port=n\n"                \
  "data_port=n\n"               \
  "pass=1\n"                    \
  "sip_proto=n\n"               \
  "session_timeout=120\n"
#define FWPROC_SIP_HELP                                                                                             \
  "for unmatched packets, set default filter action to drop them, then call next firewall procedure;\n"             \
  "for matched packets, if pass==0 then drop them immediately, else call next firewall procedure, at last apply "   \
  "filter action;\n"                                                                                                \
  "sip_port - override default SIP port, data_port - use port from fw rule for RTP stream instead of parsing it;\n" \
  "sip_proto - explicitly specify SIP connection & transport proto (IPPROTO_TCP(6) or IPPROTO_UDP(17))\n"           \
  "parameters:\n" FWPROC_SIP_PARAMS
#define FWPROC_SIP_BAD_PARAMS "bad params (%s): '%s', correct format:\n" FWPROC_SIP_PARAMS
