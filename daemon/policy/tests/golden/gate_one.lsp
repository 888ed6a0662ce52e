# encoding: UTF-8
header header(title="IPsec Gate")


auth_ike_sign auth_1
(
		id_local = (name_dn = USER_SPECIFIC_DATA)
)

rule_isakmp ike_1
(
		remote = ikepeer(ip = 127.0.0.2)
		keyman = ( auth_mm = auth_1 transforms = params_ike( cipher = AES-CBC-256 prf = SHA1-HMAC group = DH-MODP-2048 ) )
		autopass = 1
)

proto_ah ah_1( transforms = params_ah( integrity = SHA1-HMAC96 ))
proto_esp esp_1( transforms = params_esp( cipher = AES-CBC-256 integrity = SHA1-HMAC96 ))

rule_ipsec ipsec_1
(
		tunnels = ( remote = (ip = 127.0.0.2) )
		keyman = ike_1
		bundles = (ah_1, esp_1)
)

filter filt_1
(
		rules = (ipsec_1)
)

