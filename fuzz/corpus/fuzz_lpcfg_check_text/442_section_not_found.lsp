header h (
  snmp_remote = p1, p2
)
netpeer p1 ( ip = 1.1.1.1 )
