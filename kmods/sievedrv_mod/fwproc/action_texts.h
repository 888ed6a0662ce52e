#pragma once
// The usage texts of the selector- and header-driven procedures: the catalogue's help texts and the formats of
// their bad-params load messages (the error text, then the option text).

#define FWPROC_LOG_PACKET_BAD_PARAMS           \
  "bad params (%s): \"%s\", correct format:\n" \
  "msg_level={EVENTS,DETAILS,VERBOSE}\n"       \
  "text=string\n"

#define FWPROC_SEL_ACTION_BAD_PARAMS                             \
  "bad params (%s): \"%s\", correct format:\n"                   \
  "ip_{src,dst}=[0.0.0.0[..255.255.255.255|/32]][:0[..65535]]\n" \
  "p=0[..255]|{TCP,UDP,ICMP}\n"                                  \
  "icmp=0[:0[..255]|..255]\n"                                    \
  "echo_{in,out}=0|1\n"                                          \
  "match={PASS,DROP,NEXT[n],NEXT{_PASS,_DROP}[n],SKIP,STOP}\n"   \
  "else={PASS,DROP,NEXT[n],NEXT{_PASS,_DROP}[n],SKIP,STOP}\n"

#define FWPROC_RANGE_ACTION_BAD_PARAMS                                                                           \
  "bad params (%s): '%s', correct format:\n"                                                                     \
  "ip={a.a.a.a,n.n.n.n..m.m.m.m:5..6,q.q.q.q/"                                                                   \
  "d:TCP,f.f.f.f:UDP(800),f.f.f.f:17(80..90),f.f.f.f:ICMP(1..2),f.f.f.f:1(4(5..6))-g.g.g.g},{:1-}match_only=3\n" \
  "match={PASS,DROP,NEXT[n],NEXT{_PASS,_DROP}[n],SKIP,STOP}\n"                                                   \
  "else={PASS,DROP,NEXT[n],NEXT{_PASS,_DROP}[n],SKIP,STOP}\n"

#define FWPROC_IPH_ACTION_BAD_PARAMS                           \
  "bad params (%s): \"%s\", correct format:\n"                 \
  "ihl=5[..15]\n"                                              \
  "dscp=0[..63]\n"                                             \
  "ecn=0[..3]\n"                                               \
  "tos=x\n"                                                    \
  "len=20[..65535]\n"                                          \
  "id=0[..65535]\n"                                            \
  "flags=[[RS,DF,MF]]:[RS,DF,MF]\n"                            \
  "offs=0[..8191]\n"                                           \
  "ttl=0[..255]\n"                                             \
  "option_copy=0|1\n"                                          \
  "option_class=0[..3]\n"                                      \
  "option_number=0[..31]\n"                                    \
  "option_type=y\n"                                            \
  "option_length=2[..40]\n"                                    \
  "match={PASS,DROP,NEXT[n],NEXT{_PASS,_DROP}[n],SKIP,STOP}\n" \
  "else={PASS,DROP,NEXT[n],NEXT{_PASS,_DROP}[n],SKIP,STOP}\n"

#define FWPROC_TCPH_ACTION_BAD_PARAMS                                                       \
  "bad params (%s): \"%s\", correct format:\n"                                              \
  "th_off=5[..15]\n"                                                                        \
  "tcp_flags=[[FIN,SYN,RST,PSH,ACK,URG,ECE,CWR,NS]]:[FIN,SYN,RST,PSH,ACK,URG,ECE,CWR,NS]\n" \
  "option_kind=0[..255]\n"                                                                  \
  "option_length=2[..40]\n"                                                                 \
  "match={PASS,DROP,NEXT[n],NEXT{_PASS,_DROP}[n],SKIP,STOP}\n"                              \
  "else={PASS,DROP,NEXT[n],NEXT{_PASS,_DROP}[n],SKIP,STOP}\n"

namespace sievedrv_mod {

inline constexpr const char kLogPacketHelp[] =
    "log packet with specified message text, parameters:\n"
    "msg_level={EVENTS,DETAILS,VERBOSE}\n"
    "text=string\n"
    "where:\n"
    "EVENTS  - packet will be logged only if filter log level is EVENTS, DETAILS or VERBOSE\n"
    "DETAILS - packet will be logged only if filter log level is DETAILS or VERBOSE\n"
    "VERBOSE - packet will be logged only if filter log level is VERBOSE\n"
    "text - arbitrary log message text\n"
    "NOTE: default msg_level value is EVENTS\n";

inline constexpr const char kSelActionHelp[] =
    "apply an action to IPv4 packet matched/unmatched by packet selector, parameters:\n"
    "ip_{src,dst}=[0.0.0.0[..255.255.255.255|/32]][:0[..65535]]\n"
    "p=0[..255]|{TCP,UDP,ICMP}\n"
    "icmp=0[:0[..255]|..255]\n"
    "echo_{in,out}=0|1\n"
    "match={PASS,DROP,NEXT[n],NEXT{_PASS,_DROP}[n],SKIP,STOP}\n"
    "else={PASS,DROP,NEXT[n],NEXT{_PASS,_DROP}[n],SKIP,STOP}\n"
    "where:\n"
    "ip_{src,dst} - IPv4 source or destination address or x.x.x.x..y.y.y.y range, or x.x.x.x/s subnet\n"
    "[:n[..m]] - TCP/UDP source or destination port or n..m port range\n"
    "p - IP-protocol or a..b protocol range, or protocol number or name\n"
    "icmp - ICMP type k with ICMP code range k:x..y or ICMP type range k..t\n"
    "echo_{in,out} - match input or output ICMP_ECHO message and corresponding ICMP_ECHOREPLY reply\n"
    "NOTE: if ports are specified, p must be TCP or UDP, if p is not specified, then assume it's TCP\n"
    "NOTE: if icmp is specified, p must be ICMP, if p is not specified, assume it's ICMP\n"
    "NOTE: if either echo_in or echo_out is specified, p must be ICMP, if p is not specified, then assume it's ICMP\n"
    "PASS - pass packet\n"
    "DROP - drop packet\n"
    "NEXT[n] - call next fw-proc, if n - 16-bit unsigned interger is specified, then skip n fw-procs\n"
    "NEXT{_PASS,_DROP}[n] - same as NEXT[n] but change default action to {PASS,DROP} the packet\n"
    "SKIP - same as NEXT1 - skip next fw-proc\n"
    "STOP - stop calling fw-procs and apply default action: pass or drop the packet\n"
    "NOTE: default action value of 'match' or 'else' is NEXT\n";

inline constexpr const char kRangeActionHelp[] =
    "apply an action to IPv4 packet matched/unmatched by packet selector, parameters:\n"
    "ip={a.a.a.a,n.n.n.n..m.m.m.m:5..6,q.q.q.q/"
    "d:TCP,f.f.f.f:UDP(800),f.f.f.f:17(80..90),f.f.f.f:ICMP(1..2),f.f.f.f:1(4(5..6))-g.g.g.g},{:1-}match_only=3\n"
    "match={PASS,DROP,NEXT[n],NEXT{_PASS,_DROP}[n],SKIP,STOP}\n"
    "else={PASS,DROP,NEXT[n],NEXT{_PASS,_DROP}[n],SKIP,STOP}\n"
    "where:\n"
    "ip - list of pairs of lists of ranges of IPv4 source or destination addresses with protocols and TCP/UDP ports "
    "(or ICMP types and codes)\n"
    "match_only - match packets direction: 1 - match only output packets, 2 - match only input onces, 3(default) - "
    "match packets in both directions\n"
    "PASS - pass packet\n"
    "DROP - drop packet\n"
    "NEXT[n] - call next fw-proc, if n - 16-bit unsigned interger is specified, then skip n fw-procs\n"
    "NEXT{_PASS,_DROP}[n] - same as NEXT[n] but change default action to {PASS,DROP} the packet\n"
    "SKIP - same as NEXT1 - skip next fw-proc\n"
    "STOP - stop calling fw-procs and apply default action: pass or drop the packet\n"
    "NOTE: default action value of 'match' or 'else' is NEXT\n";

inline constexpr const char kIphActionHelp[] =
    "apply an action to a packet matched/unmatched by IPv4 header fields, parameters:\n"
    "ihl=5[..15]\n"
    "dscp=0[..63]\n"
    "ecn=0[..3]\n"
    "tos=x\n"
    "len=20[..65535]\n"
    "id=0[..65535]\n"
    "flags=[[RS,DF,MF]]:[RS,DF,MF]\n"
    "offs=0[..8191]\n"
    "ttl=0[..255]\n"
    "option_copy=0|1\n"
    "option_class=0[..3]\n"
    "option_number=0[..31]\n"
    "option_type=y\n"
    "option_length=2[..40]\n"
    "match={PASS,DROP,NEXT[n],NEXT{_PASS,_DROP}[n],SKIP,STOP}\n"
    "else={PASS,DROP,NEXT[n],NEXT{_PASS,_DROP}[n],SKIP,STOP}\n"
    "where:\n"
    "ihl   - internet header length (number of 32-bit words)\n"
    "dscp  - differentiated services code point\n"
    "ecn   - explicit congestion notification\n"
    "tos   - type of service (combination of dscp, ecn)\n"
    "len   - IP packet length\n"
    "id    - IP identification number\n"
    "flags - [m]:n IP-flags mask and flags that should be 'on' after applying mask, full mask if m is not specified\n"
    "offs  - IP datagram offset (number of 8-byte blocks)\n"
    "ttl   - time to live\n"
    "option_copy   - IP option copy flag, 1 bit\n"
    "option_class  - IP option class, 2 bits\n"
    "option_number - IP option number, 5 bits\n"
    "option_type   - IP option type (combination of option_copy, option_class, option_number)\n"
    "option_length - IP option length\n"
    "PASS - pass packet\n"
    "DROP - drop packet\n"
    "NEXT[n] - call next fw-proc, if n - 16-bit unsigned interger is specified, then skip n fw-procs\n"
    "NEXT{_PASS,_DROP}[n] - same as NEXT[n] but change default action to {PASS,DROP} the packet\n"
    "SKIP - same as NEXT1 - skip next fw-proc\n"
    "STOP - stop calling fw-procs and apply default action: pass or drop the packet\n"
    "NOTE: default action of 'match' or 'else' is NEXT\n";

inline constexpr const char kTcphActionHelp[] =
    "apply an action to a packet matched/unmatched by TCP header fields, parameters:\n"
    "th_off=5[..15]\n"
    "tcp_flags=[[FIN,SYN,RST,PSH,ACK,URG,ECE,CWR,NS]]:[FIN,SYN,RST,PSH,ACK,URG,ECE,CWR,NS]\n"
    "option_kind=0[..255]\n"
    "option_length=2[..40]\n"
    "match={PASS,DROP,NEXT[n],NEXT{_PASS,_DROP}[n],SKIP,STOP}\n"
    "else={PASS,DROP,NEXT[n],NEXT{_PASS,_DROP}[n],SKIP,STOP}\n"
    "where:\n"
    "th_off - full TCP header length (with options) (number of 32-bit words)\n"
    "tcp_flags - [m]:n TCP-flags mask and flags that should be 'on' after applying mask, full mask if m is not "
    "specified\n"
    "option_kind   - TCP option kind\n"
    "option_length - TCP option length\n"
    "PASS - pass packet\n"
    "DROP - drop packet\n"
    "NEXT[n] - call next fw-proc, if n - 16-bit unsigned interger is specified, then skip n fw-procs\n"
    "NEXT{_PASS,_DROP}[n] - same as NEXT[n] but change default action to {PASS,DROP} the packet\n"
    "SKIP - same as NEXT1 - skip next fw-proc\n"
    "STOP - stop calling fw-procs and apply default action: pass or drop the packet\n"
    "NOTE: default action of 'match' or 'else' is NEXT\n";

}  // namespace sievedrv_mod
