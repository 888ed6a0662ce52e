# encoding: UTF-8
netpeer p ( ip = 10.1.1.1 port = 500 protocol = tcp )
