header h ( )
http_filter hf ( rules = ( action = PASS header = ( ) ) )
