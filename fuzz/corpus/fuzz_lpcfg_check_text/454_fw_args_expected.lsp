header h ( )
filter f ( firewall = stateful )
