header h ( smc_ask = r )
rule_isakmp r ( keyman = ( ppk = p1, p2 ) )
ppk p1 ( ppk_id = id_fixed( id = "same" ) secret = k1 )
ppk p2 ( ppk_id = id_fixed( id = "same" ) secret = k2 )
