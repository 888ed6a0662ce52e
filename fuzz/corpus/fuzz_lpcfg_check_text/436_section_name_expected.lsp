header h ( )
netpeer ( ip = 1.1.1.1 )
