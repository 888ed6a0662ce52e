header h ( smc_ask = r )
rule_isakmp r ( dpd_retries = 11 )
