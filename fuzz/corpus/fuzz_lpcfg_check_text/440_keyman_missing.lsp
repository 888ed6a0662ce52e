header h ( )
filter f ( rules = ( ri ) )
rule_ipsec ri ( transport = NONE )
