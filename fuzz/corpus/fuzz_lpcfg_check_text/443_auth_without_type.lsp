header h ( smc_ask = r )
rule_isakmp r ( keyman = ( auth_am = ( id_local = x ) ) )
