header h ( )
filter f ( firewall = <a> )
