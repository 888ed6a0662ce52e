header h ( )
filter f ( rules = ( ri ) )
rule_ipsec ri ( keyman = rule_isakmp( ) bundles = ( proto_esp( transforms = ( cipher = AES ) ), proto_ah( ) ) )
