# encoding: UTF-8
header h (
  title = "Reference policy"
  version = "1"
  smc_ask = admin_rule
)

# Protect the office network.
filter f1 (
  peer = office
  local = netobj( ip = 192.168.0.0/16 )
  interfaces = eth0, wlan0
  rules = ( rule_ipsec( keyman = shared_rule group = MODP2048, ACCEPT pfs = INHERITED, NOPFS
                        bundles = ( proto_esp( transforms = params_esp( cipher = AES256 integrity = NONE ) ) ) ) ),
          ( main_ipsec )
  firewall = stateful<tcp udp>
  log_level = EVENTS
  multi_bundle_count = 2
)

filter f2 (
  peer = netobj( ip = 10.1.0.0..10.1.0.255 protocol = 6 port = 80, 443 )
  rules = ( PASS )
  schedule = workdays, ( date = 2020.01.01-2099.12.31 )
  refuse_tcp = TRUE
)

filter f3 ( peer = office peer_modified = netobj( ip = 172.16.0.1 ) rules = ( DROP ) )

http_filter web (
  local = netobj( ip = 192.168.1.0/24 )
  interfaces = eth0
  proxy = http_proxy( port = 3128 addr = 127.0.0.1 fake_addr = 10.0.0.2 )
  rules = http_rule( method = GET, POST host = "intranet.example" path = "/a", "/b"
                     header = hdr response = ( header = hdr action = DROP ) action = DROP ),
          ( action = redirect( ip = 10.0.0.80 port = 8080 ) ),
          ( action = ipsec( rule = main_ipsec ) ),
          ( action = PASS )
)

rule_ipsec main_ipsec (
  keyman = shared_rule
  tunnel = tunnel( remote = netip( ip = 203.0.113.1 ) local = gw df_bit = SET tos = 8 )
  tunnels = tunnel( tos = COPY )
  transport = PREFERRED
  group = ECP256
  pfs = params_pfs( ke = MODP3072, ACCEPT ake1 = MLKEM768 ), INHERITED, pfs_named
  bundles = ( proto_ah( transforms = ( integrity = SHA256 ) log_level = EVENTS ), esp, proto_ipcomp( transforms = ( compression = DEFLATE ) ) ),
            ( esp, )
  replay_window = 256
  enable_permanent_sa = FALSE
)

params_pfs pfs_named ( ke = MODP2048 )

proto_esp esp ( transforms = params_esp( cipher = AES128, ACCEPT, DES integrity = SHA1 expiry_time = 3600 expiry_traffic = 100000 ) multicore = TRUE )

netip gw ( ip = 198.51.100.1 )

http_header hdr ( name = "X-Trace" value = "1", "2" )

rule_isakmp shared_rule (
  remote = ikepeer( ip = 203.0.113.1 ),
           ikepeer( ip = 203.0.113.2 protocol = TCP tcp_port = 443 ),
           ikepeer( ip = 203.0.113.3 protocol = UDP-NAT-T natt_port = 4501 ),
           ikepeer( ip = 203.0.113.4 protocol = Udp-Nat-t/Tcp ),
           np600
  local = netpeer( ip = 192.168.0.1 )
  dpd_idle_time = 120
  keyman = ike_proposal
  peer_type = TORVEXA
  autopass = TRUE
)

netpeer np600 ( ip = 203.0.113.5 port = 600 protocol = UDP )

proto_ike ike_proposal (
  auth_am = auth_ike_key( secret = psk_office
                          id_local = ipsecid( name_ip = 192.168.0.1 )
                          id_remote = ipsecid( name_host = "gw.example" name_user = "vpn@example" ) )
  auth_mm = sign_entry
  transforms = common_ike, params_ike( cipher = KUZNYECHIK hash = STREEBOG256 group = GOST512 )
  ppk = ppk( ppk_id = id_fixed( id = "office-ppk" ) secret = ppk_key ), named_ppk
  internal_address = netip( ip = 10.255.0.1 )
  log_level = VERBOSE
)

auth_ike_sign_rsa sign_entry (
  id_local = ipsecid( name_dn = cert( x509s_dn = "C=RU, O=Example, CN=client" ) )
  id_remote = ipsecid( name_keyid = "0102AB", USER_SPECIFIC_DATA )
  cert_local = cert( cert_sn = "01ab" cert_md5 = "00112233445566778899aabbccddeeff"
                     cert_sha1 = "00112233445566778899AABBCCDDEEFF00112233" cert = X509 )
  cert_trust = cert( x509i_dn = "CN=Example CA, O=Example, C=RU" )
  send_cert = CHAIN
)

ppk named_ppk ( name = "opaque one" ppk_id = id_opaque( id = "op" ) secret = ppk_key2 )

params_ike common_ike (
  cipher = AES256, ACCEPT, AES128
  hash = SHA256, SHA1
  integrity = NONE
  group = MODP2048
  ke = ECP256
  ake1 = MLKEM768, NONE
  expiry_time = 86400
)

rule_isakmp admin_rule ( keyman = proto_ike( transforms = common_ike ) )

netobj office ( ip = 10.0.0.0/8, 10.1.2.3 protocol = 17 port = 500, 4500 )

schedule workdays ( days = MON, TUE, WED, THU, FRI start_time = 08:00 end_time = 18:00 )

header unused_header ( )
