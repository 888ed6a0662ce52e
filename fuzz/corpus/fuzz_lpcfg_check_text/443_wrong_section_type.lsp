header h ( update_schedule = p )
netpeer p ( ip = 1.1.1.1 )
