header h ( title = "t"
  snmp_local = netpeer ( ip = 1.1.1.1 )
