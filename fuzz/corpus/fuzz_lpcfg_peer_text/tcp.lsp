ikepeer p ( protocol = TCP udp_port = 7 )
