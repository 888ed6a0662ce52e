header h ( )
filter f1 ( firewall = log<it's> rules = (PASS) )
filter block ( rules = (DROP) )
# isn't )
