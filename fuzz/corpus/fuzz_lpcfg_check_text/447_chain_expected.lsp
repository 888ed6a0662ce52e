header h ( )
filter f ( rules = PASS )
