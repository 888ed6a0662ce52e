header h ( )
filter f ( rules = ( ri ) )
rule_ipsec ri ( keyman = rule_isakmp( ) pfs = NOPFS pfs = params_pfs( ke = X ), NOPFS )
