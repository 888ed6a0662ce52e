header h ( )
http_filter hf ( rules = ( method = GET ) )
