header h ( snmp_local = p )
netpeer p (
  ip = 1.1.1.1
  "port" = 1
)
