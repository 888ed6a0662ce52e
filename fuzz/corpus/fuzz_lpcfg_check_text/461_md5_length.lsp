header h ( smc_ask = r )
rule_isakmp r ( keyman = ( auth_am = auth_ike_sign( cert_local = cert( cert_md5 = "00112233445566778899aabbccddeeff00" ) ) ) )
