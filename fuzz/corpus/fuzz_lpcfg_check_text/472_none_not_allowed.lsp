header h ( smc_ask = r )
rule_isakmp r ( keyman = ( transforms = params_ike( cipher = NONE ) ) )
