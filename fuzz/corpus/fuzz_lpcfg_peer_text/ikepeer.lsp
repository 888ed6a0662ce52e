ikepeer p ( ip = 10.0.0.1 protocol = UDP-NAT-T/TCP natt_port = 4501 tcp_port = 443 )
