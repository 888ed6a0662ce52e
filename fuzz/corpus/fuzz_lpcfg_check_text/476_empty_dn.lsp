header h ( smc_ask = r )
rule_isakmp r ( keyman = ( auth_am = auth_ike_sign( cert_trust = cert( x509s_dn = "" ) ) ) )
