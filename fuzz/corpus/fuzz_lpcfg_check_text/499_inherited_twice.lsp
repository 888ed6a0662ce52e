header h ( )
filter f ( rules = ( ri ) )
rule_ipsec ri ( keyman = rule_isakmp( ) pfs = INHERITED, INHERITED )
